/*
 * Hands out memory in two ways and handles counted strings. A block pool cuts slabs into equal
 * blocks, each behind a header that leads back to its slab, so a block is returned by its address
 * alone. Message buffer queues draw on such a pool, charge accounted buffers a fixed amount
 * against a capacity, and pass them from append to pop or read. The guarded pool instead allocates
 * all its nodes up front and checks marker words around a node on allocation and free. A queue's
 * mutex is taken before its block pool's, and that pool must outlive the queue.
 */
#include "kova_p2p_pool.h"

#include <cstdlib>
#include <cstring>

#include "kova_p2p_lock.h"
#include "kova_p2p_log.h"
#include "kova/sanitizers.h"

#define POOL_SRC "src/kova_pool"

namespace {

using kova_p2p::Lock;

// Lies at the start of its own allocation with its blocks behind it, so one free releases them
// all. A slab is on the pool's list exactly while its free_list is not null.
struct Slab {
    kova_p2p_link link;
    void *free_list; /* first free block header */
    uint32_t handed_out;
    uint32_t count;
    kova_p2p_block_pool *pool;
};

// Lies directly before the memory the caller gets. slab must survive while the block is out, since
// give_back finds the pool through it.
struct BlockHdr {
    BlockHdr *next_free;
    Slab *slab;
};

static_assert(sizeof(BlockHdr) % 8 == 0, "block header keeps 8-byte alignment");

// Works for any non-zero m, not only powers of two: round_up(116, 8) is 123 / 8 * 8 = 120.
uint32_t round_up(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }
constexpr uint32_t kSlabHdr = (sizeof(Slab) + 7) / 8 * 8;

// Changes p->total, so the caller holds the pool's mutex. The slab is not linked here; that is
// left to take.
Slab *new_slab(kova_p2p_block_pool *p) {
    auto *raw = static_cast<uint8_t *>(kova_p2p_zmalloc(p->slab_size));
    if (!raw) return nullptr;
    auto *s = reinterpret_cast<Slab *>(raw);
    s->pool = p;
    s->count = p->per_slab;
    BlockHdr *prev = nullptr;
    // Runs from the last block to the first, so that the finished free list starts at the lowest
    // address.
    for (uint32_t i = p->per_slab; i-- > 0;) {
        auto *b = reinterpret_cast<BlockHdr *>(raw + kSlabHdr + (size_t)i * p->stride);
        b->slab = s;
        b->next_free = prev;
        prev = b;
    }
    s->free_list = prev;
    p->total += p->per_slab;
    return s;
}

}  // namespace

extern "C" {

// A size of 0 becomes 1, so that null can only mean that the allocation failed.
void *kova_p2p_zmalloc(size_t size) { return calloc(1, size ? size : 1); }
void kova_p2p_free(void *p) { free(p); }

// want is a minimum for each slab, not a limit for the pool. No slab is allocated until the first
// take.
kova_p2p_block_pool *kova_p2p_block_pool_create(uint32_t block_size, uint32_t want) {
    if (block_size == 0 || want == 0) return nullptr;
    auto *p = static_cast<kova_p2p_block_pool *>(kova_p2p_zmalloc(sizeof(kova_p2p_block_pool)));
    if (!p) return nullptr;
    kova_p2p_link_init(&p->slabs);
    pthread_mutex_init(&p->mutex, nullptr);
    p->block_size = block_size;
    p->stride = round_up(block_size + (uint32_t)sizeof(BlockHdr), 8);
    // The space gained by rounding is turned into more blocks. With a 16-byte block header and a
    // 40-byte slab header, block_size 100 and want 30 give a stride of 120, 3640 bytes rounded up
    // to 4096, and 4056 / 120 = 33 blocks.
    p->slab_size = round_up(p->stride * want + kSlabHdr, 4096);
    p->per_slab = (p->slab_size - kSlabHdr) / p->stride;
    return p;
}

// Grows by one slab when no listed slab has a free block. A reused block keeps its old contents;
// only a fresh slab is zeroed.
void *kova_p2p_block_pool_take(kova_p2p_block_pool *p) {
    if (!p) return nullptr;
    Lock l(&p->mutex);
    if (kova_p2p_link_empty(&p->slabs)) {
        Slab *s = new_slab(p);
        if (!s) return nullptr;
        kova_p2p_link_add_head(&p->slabs, &s->link);
    }
    Slab *s = KOVA_P2P_CONTAINER(p->slabs.next, Slab, link);
    auto *b = static_cast<BlockHdr *>(s->free_list);
    s->free_list = b->next_free;
    s->handed_out++;
    // A slab with nothing left leaves the list, which is why take can use the first slab without
    // searching.
    if (!s->free_list) kova_p2p_link_del(&s->link);
    p->used++;
    b->next_free = nullptr;
    return b + 1;
}

void kova_p2p_block_pool_give_back(void *block) {
    if (!block) return;
    BlockHdr *b = static_cast<BlockHdr *>(block) - 1;
    Slab *s = b->slab;
    kova_p2p_block_pool *p = s->pool;
    Lock l(&p->mutex);
    // An empty free_list means that take unlinked the slab when it gave out the last block. This
    // must be tested before the block is pushed, or the slab would stay off the list.
    if (!s->free_list) kova_p2p_link_add_head(&p->slabs, &s->link);
    b->next_free = static_cast<BlockHdr *>(s->free_list);
    s->free_list = b;
    s->handed_out--;
    p->used--;
}

uint32_t kova_p2p_block_pool_used(kova_p2p_block_pool *p) {
    if (!p) return 0;
    Lock l(&p->mutex);
    return p->used;
}

// Every block must be back and no other thread may use the pool. Only then are all slabs on the
// list, as a slab without free blocks is not linked.
void kova_p2p_block_pool_destroy(kova_p2p_block_pool *p) {
    if (!p) return;
    while (!kova_p2p_link_empty(&p->slabs)) {
        Slab *s = KOVA_P2P_CONTAINER(p->slabs.next, Slab, link);
        kova_p2p_link_del(&s->link);
        free(s);
    }
    pthread_mutex_destroy(&p->mutex);
    free(p);
}

/* ---- message buffers ---- */

uint32_t kova_p2p_mbuf_area_size(const kova_p2p_mbuf_queue *q) {
    return q->pool->block_size - (uint32_t)sizeof(kova_p2p_mbuf);
}

// The pool is borrowed, not owned. Its blocks must be larger than the kova_p2p_mbuf header, or no
// byte would be left for data.
kova_p2p_mbuf_queue *kova_p2p_mbuf_queue_create(uint32_t capacity, kova_p2p_block_pool *pool) {
    if (!pool || pool->block_size <= sizeof(kova_p2p_mbuf)) return nullptr;
    auto *q = static_cast<kova_p2p_mbuf_queue *>(kova_p2p_zmalloc(sizeof(kova_p2p_mbuf_queue)));
    if (!q) return nullptr;
    kova_p2p_link_init(&q->list);
    pthread_mutex_init(&q->mutex, nullptr);
    q->capacity = capacity;
    q->pool = pool;
    return q;
}

// size includes the headroom: size 100 with headroom 20 puts data 20 bytes into the area and sets
// len to 80. The new buffer is not on the queue's list until it is appended.
static kova_p2p_mbuf *mbuf_alloc(kova_p2p_mbuf_queue *q, uint32_t size, uint32_t headroom,
                                 bool accounted) {
    if (!q || headroom > size || size > kova_p2p_mbuf_area_size(q)) return nullptr;
    Lock l(&q->mutex);
    // Compares the charge before this buffer is added, so the last one admitted may take accounted
    // past capacity.
    if (accounted && q->accounted >= q->capacity) return nullptr;
    void *blk = kova_p2p_block_pool_take(q->pool);
    if (!blk) return nullptr;
    auto *b = static_cast<kova_p2p_mbuf *>(blk);
    kova_p2p_link_init(&b->link);
    b->queue = q;
    b->area = reinterpret_cast<uint8_t *>(b + 1);
    b->data = b->area + headroom;
    b->len = size - headroom;
    b->acct = KOVA_P2P_MBUF_ACCOUNT;
    // Bit 0 marks a buffer that was never charged, so that releasing it does not lower accounted.
    b->flags = accounted ? 0 : 1;
    if (accounted) q->accounted += KOVA_P2P_MBUF_ACCOUNT;
    return b;
}

kova_p2p_mbuf *kova_p2p_mbuf_alloc(kova_p2p_mbuf_queue *q, uint32_t size, uint32_t headroom) {
    return mbuf_alloc(q, size, headroom, true);
}
kova_p2p_mbuf *kova_p2p_mbuf_alloc_unaccounted(kova_p2p_mbuf_queue *q, uint32_t size,
                                               uint32_t headroom) {
    return mbuf_alloc(q, size, headroom, false);
}
kova_p2p_mbuf *kova_p2p_mbuf_alloc_copy(kova_p2p_mbuf_queue *q, const void *data, uint32_t len,
                                        uint32_t headroom) {
    // Should len + headroom wrap around 32 bits, the sum is smaller than headroom and mbuf_alloc
    // refuses it.
    kova_p2p_mbuf *b = mbuf_alloc(q, len + headroom, headroom, true);
    if (b && len) memcpy(b->data, data, len);
    return b;
}

// For buffers that are not on a list, such as popped ones. The charge goes back to the queue that
// allocated the buffer, so that queue must still exist.
void kova_p2p_mbuf_free(kova_p2p_mbuf *b) {
    if (!b) return;
    kova_p2p_mbuf_queue *q = b->queue;
    Lock l(&q->mutex);
    if (!(b->flags & 1)) q->accounted -= b->acct;
    kova_p2p_block_pool_give_back(b);
}

uint32_t kova_p2p_mbuf_queue_free_space(kova_p2p_mbuf_queue *q) {
    Lock l(&q->mutex);
    // accounted can exceed capacity, and the plain difference would then wrap to a huge number.
    return q->capacity > q->accounted ? q->capacity - q->accounted : 0;
}
uint32_t kova_p2p_mbuf_queue_accounted(kova_p2p_mbuf_queue *q) {
    Lock l(&q->mutex);
    return q->accounted;
}
uint32_t kova_p2p_mbuf_queue_above_320k(kova_p2p_mbuf_queue *q) {
    Lock l(&q->mutex);
    return q->accounted > 320000u ? q->accounted - 320000u : 0;
}
void kova_p2p_mbuf_queue_close(kova_p2p_mbuf_queue *q) {
    Lock l(&q->mutex);
    q->closed = 1;
}
// Closed is reported as -1, not 1.
int kova_p2p_mbuf_queue_is_closed(kova_p2p_mbuf_queue *q) {
    Lock l(&q->mutex);
    return q->closed ? -1 : 0;
}

// Releases only the buffers still listed. Popped ones must be freed before, because freeing them
// locks this queue's mutex.
void kova_p2p_mbuf_queue_destroy(kova_p2p_mbuf_queue *q) {
    if (!q) return;
    {
        // The inner scope releases the mutex before it is destroyed below.
        Lock l(&q->mutex);
        q->closed = 1;
        while (!kova_p2p_link_empty(&q->list)) {
            kova_p2p_link *n = q->list.next;
            kova_p2p_link_del(n);
            kova_p2p_block_pool_give_back(KOVA_P2P_CONTAINER(n, kova_p2p_mbuf, link));
        }
    }
    pthread_mutex_destroy(&q->mutex);
    free(q);
}

// Takes n bytes back from the headroom without moving data. With 16 bytes in front, prepending 12
// leaves 4, and a further 8 returns null and changes nothing. Bytes dropped by consume count as
// headroom again.
uint8_t *kova_p2p_mbuf_prepend(kova_p2p_mbuf *b, uint32_t n) {
    if ((uint32_t)(b->data - b->area) < n) return nullptr;
    b->data -= n;
    b->len += n;
    return b->data;
}
uint8_t *kova_p2p_mbuf_consume(kova_p2p_mbuf *b, uint32_t n) {
    if (b->len < n) return nullptr;
    b->data += n;
    b->len -= n;
    return b->data;
}
uint8_t *kova_p2p_mbuf_trim(kova_p2p_mbuf *b, uint32_t n) {
    if (b->len < n) return nullptr;
    b->len -= n;
    return b->data;
}

// On -1 the caller still owns b. The length is counted now, so size changes belong before this
// call. b should come from this same queue, since read takes its charge off q.
int kova_p2p_mbuf_queue_append(kova_p2p_mbuf_queue *q, kova_p2p_mbuf *b) {
    Lock l(&q->mutex);
    if (q->closed) return -1;
    kova_p2p_link_add_tail(&q->list, &b->link);
    q->appended += b->len;
    return 0;
}

// The caller now owns the buffer. Its charge stays on the queue until kova_p2p_mbuf_free, so
// popping alone makes no room for new buffers.
kova_p2p_mbuf *kova_p2p_mbuf_queue_pop(kova_p2p_mbuf_queue *q) {
    Lock l(&q->mutex);
    if (q->closed || kova_p2p_link_empty(&q->list)) return nullptr;
    kova_p2p_link *n = q->list.next;
    kova_p2p_link_del(n);
    auto *b = KOVA_P2P_CONTAINER(n, kova_p2p_mbuf, link);
    q->taken += b->len;
    return b;
}

// Reads from the first buffer only: with 100 and 50 bytes queued, asking for 120 returns 100, and
// the next call returns 50. 0 comes from an empty queue, but also from an empty buffer, which is
// then released.
int kova_p2p_mbuf_queue_read(kova_p2p_mbuf_queue *q, void *dst, uint32_t len) {
    Lock l(&q->mutex);
    if (q->closed) return -1;
    if (kova_p2p_link_empty(&q->list)) return 0;
    auto *b = KOVA_P2P_CONTAINER(q->list.next, kova_p2p_mbuf, link);
    uint32_t n = len < b->len ? len : b->len;
    memcpy(dst, b->data, n);
    kova_p2p_mbuf_consume(b, n);
    q->taken += n;
    if (b->len == 0) {
        kova_p2p_link_del(&b->link);
        // Done here rather than through kova_p2p_mbuf_free, which would lock the mutex this
        // function already holds.
        if (!(b->flags & 1)) q->accounted -= b->acct;
        kova_p2p_block_pool_give_back(b);
    }
    return (int)n;
}

int kova_p2p_mbuf_queue_empty_or_closed(kova_p2p_mbuf_queue *q) {
    Lock l(&q->mutex);
    return q->closed || kova_p2p_link_empty(&q->list);
}
uint64_t kova_p2p_mbuf_queue_total_appended(kova_p2p_mbuf_queue *q) {
    Lock l(&q->mutex);
    return q->appended;
}
uint64_t kova_p2p_mbuf_queue_total_taken(kova_p2p_mbuf_queue *q) {
    Lock l(&q->mutex);
    return q->taken;
}

/* ---- guarded pool ---- */

struct kova_p2p_memory_pool {
    uint32_t size;
    uint32_t count;
    uint32_t free_count;
    kova_p2p_link free_list;
    kova_p2p_link used_list;
    pthread_mutex_t mutex;
};

namespace {
constexpr uint32_t kPrefix = 0x12345678u;
constexpr uint32_t kSuffix = 0x87654321u;
constexpr uint64_t kTailCanary = 0x5A17C0DEFEEDFACEull;
// Header directly before the user area. suffix is its last member, so a write running backwards
// out of the area reaches the markers before pool and link.
struct PoolNode {
    kova_p2p_link link;
    uint32_t size;
    kova_p2p_memory_pool *pool;
    uint32_t prefix;
    uint32_t suffix;
};

/* Right behind each node's user area lies a canary word, checked whenever
 * the node changes hands: a write past the area is caught at the latest on
 * free. In an AddressSanitizer build the canary and a red zone behind it
 * are also poisoned, so such a write is caught at the instruction that
 * makes it. */
#ifdef KOVA_ASAN_BUILD
extern "C" void __asan_poison_memory_region(void const volatile *addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
constexpr size_t kRedZone = 32;
void poison(void *a, size_t n) { __asan_poison_memory_region(a, n); }
void unpoison(void *a, size_t n) { __asan_unpoison_memory_region(a, n); }
#else
constexpr size_t kRedZone = 0;
void poison(void *, size_t) {}
void unpoison(void *, size_t) {}
#endif

// With a 40-byte PoolNode, size 100 needs 148 bytes with the canary and rounds up to 152, plus the
// red zone. A multiple of 8 keeps the next header aligned.
size_t node_stride(uint32_t size) { return (sizeof(PoolNode) + size + sizeof(uint64_t) + 7) / 8 * 8 + kRedZone; }
PoolNode *node_of(void *data) { return static_cast<PoolNode *>(data) - 1; }
uint8_t *user_end(PoolNode *n) { return reinterpret_cast<uint8_t *>(n + 1) + n->size; }
uint8_t *tail_of(PoolNode *n) { return user_end(n); }

/* Poisons everything from the end of the user area to the next node. */
void guard_tail(PoolNode *n) {
    uint64_t c = kTailCanary;
    // The canary follows the user area without padding and may be unaligned, hence memcpy rather
    // than a direct store.
    memcpy(tail_of(n), &c, sizeof c);
    poison(user_end(n), node_stride(n->size) - sizeof(PoolNode) - n->size);
}

bool tail_intact(PoolNode *n) {
    uint8_t *t = tail_of(n);
    // The canary itself is poisoned in a sanitizer build, so it is opened for this one read and
    // closed again.
    unpoison(t, sizeof(uint64_t));
    uint64_t c;
    memcpy(&c, t, sizeof c);
    poison(t, sizeof(uint64_t));
    return c == kTailCanary;
}

void check_node(PoolNode *node) {
    KOVA_P2P_ASSERT(POOL_SRC, node != ((void *)0));
    KOVA_P2P_ASSERT(POOL_SRC, node->prefix == 0x12345678);
    KOVA_P2P_ASSERT(POOL_SRC, node->suffix == 0x87654321);
    KOVA_P2P_ASSERT(POOL_SRC, tail_intact(node));
}
}  // namespace

// The pool and its nodes share one allocation that never grows; when all count nodes are out,
// allocate returns null.
kova_p2p_memory_pool *kova_p2p_memory_pool_create(uint32_t count, uint32_t size) {
    size_t stride = node_stride(size);
    size_t head = (sizeof(kova_p2p_memory_pool) + 7) / 8 * 8;
    auto *raw = static_cast<uint8_t *>(kova_p2p_zmalloc(head + stride * count));
    if (!raw) return nullptr;
    auto *p = reinterpret_cast<kova_p2p_memory_pool *>(raw);
    p->size = size;
    p->count = count;
    p->free_count = count;
    kova_p2p_link_init(&p->free_list);
    kova_p2p_link_init(&p->used_list);
    pthread_mutex_init(&p->mutex, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        auto *n = reinterpret_cast<PoolNode *>(raw + head + i * stride);
        n->size = size;
        n->pool = p;
        n->prefix = kPrefix;
        n->suffix = kSuffix;
        guard_tail(n);
        kova_p2p_link_add_tail(&p->free_list, &n->link);
    }
    return p;
}

void *kova_p2p_memory_pool_allocate(kova_p2p_memory_pool *p) {
    if (!p) return nullptr;
    Lock l(&p->mutex);
    if (kova_p2p_link_empty(&p->free_list)) return nullptr;
    auto *node = KOVA_P2P_CONTAINER(p->free_list.next, PoolNode, link);
    // The node was free until now, so a damaged marker here points to a write made after its last
    // check.
    check_node(node);
    kova_p2p_link_del(&node->link);
    kova_p2p_link_add_tail(&p->used_list, &node->link);
    p->free_count--;
    return node + 1;
}

void kova_p2p_memory_pool_free(void *data) {
    if (!data) return;
    PoolNode *node = node_of(data);
    // The markers are checked before node->pool is used, as a damaged header could hold a wrong
    // pointer.
    check_node(node);
    kova_p2p_memory_pool *p = node->pool;
    Lock l(&p->mutex);
    kova_p2p_link_del(&node->link);
    // Freed nodes join the tail while allocate takes from the head, so a node is reused as late as
    // possible.
    kova_p2p_link_add_tail(&p->free_list, &node->link);
    p->free_count++;
}

void kova_p2p_memory_pool_destroy(kova_p2p_memory_pool *p) {
    if (!p) return;
    KOVA_P2P_ASSERT(POOL_SRC, kova_p2p_link_empty(&p->used_list));
    pthread_mutex_destroy(&p->mutex);
    // Covers the same length that create allocated, lifting the poison from every tail before the
    // memory goes back to the allocator.
    unpoison(p, ((sizeof(kova_p2p_memory_pool) + 7) / 8 * 8) + node_stride(p->size) * p->count);
    free(p);
}

uint32_t kova_p2p_memory_pool_free_count(kova_p2p_memory_pool *p) {
    if (!p) return 0;
    Lock l(&p->mutex);
    return p->free_count;
}

uint32_t kova_p2p_memory_pool_node_size(const kova_p2p_memory_pool *p) { return p ? p->size : 0; }

/* ---- counted strings ---- */

void kova_p2p_str_dup(kova_p2p_str_t *s, const char *text, uint32_t len) {
    s->ptr = nullptr;
    s->len = 0;
    if (len == 0 || !text) return;
    s->ptr = static_cast<char *>(malloc(len + 1));
    if (!s->ptr) return;
    memcpy(s->ptr, text, len);
    s->ptr[len] = 0;
    s->len = len;
}
void kova_p2p_str_free(char *ptr, uint32_t len) {
    // A zero length means nothing is owned, matching str_dup, which leaves ptr null in that case.
    if (len) free(ptr);
}
// Orders by length first and by bytes only for equal lengths, so "b" comes before "aa". Good for
// equality, but not alphabetical.
int kova_p2p_str_cmp(const kova_p2p_str_t *a, const kova_p2p_str_t *b) {
    if (a->len != b->len) return (int)a->len - (int)b->len;
    return a->len ? memcmp(a->ptr, b->ptr, a->len) : 0;
}

}  // extern "C"
