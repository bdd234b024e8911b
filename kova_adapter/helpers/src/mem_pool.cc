// Fixed-size block partitions in front of the system allocator.
#include "mem_pool.h"

#include <pthread.h>
#include <string.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "uni_list.h"

#include <kova/sanitizers.h>

#if defined(KOVA_ASAN_BUILD)
#include <sanitizer/asan_interface.h>
// Free pool blocks are poisoned, so that a use after Free is reported in
// sanitizer builds as it would be for the system allocator.
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

// Serves small allocations from partitions of equal-sized blocks and falls back to the system
// allocator when none fits or all are used up. Each partition threads its free blocks into a list
// stored in the blocks themselves and mirrors it in a bitmap. Free finds the owner by address
// range, so callers need not give a size. One mutex guards creation and teardown of the pool,
// another its partitions, and the pool pointer is published atomically. Searches follow table
// order, so rows should go from small to large.
extern "C" const mem_part_table_t mem_part_table[MEM_PARTITION_NUM] = {{16, 64}, {32, 32}, {64, 32}, {256, 8}};

namespace {

// The logger's print, once the logger has started (the pool sits below it).
mem_pool_report_fn g_report = nullptr;

// Loads the callback once, so the null test and the call use the same function even if it is
// replaced meanwhile. Text beyond 255 characters is cut. Callers hold no pool lock here, so the
// callback may itself call Malloc or Free.
__attribute__((format(printf, 5, 6))) void report(int raw, const char *file, int line, const char *func,
                                                  const char *fmt, ...) {
    mem_pool_report_fn fn = __atomic_load_n(&g_report, __ATOMIC_ACQUIRE);
    if (fn == nullptr) return;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    fn(raw, file, line, func, text);
}

// A macro, so that the reported line and function are those of the failing call and not of report.
#define POOL_ERR(fmt, ...) report(0, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define POOL_RAW(fmt, ...) report(1, nullptr, 0, nullptr, fmt, ##__VA_ARGS__)

// The length of pMemFreeList, memNFree and the number of set bits in free_map must agree; pool_get
// and pool_put change all three together under the pool lock.
struct mem_partition {
    uni_list_head node;
    uint8_t *begin;
    uint8_t *end;
    void *pMemFreeList;
    uint32_t memBlkSize;
    uint32_t memNBlks;
    uint32_t memNFree;
    // One bit per block, set while the block is free: a second Free of the
    // same block is recognised instead of linking it into the list twice.
    uint8_t *free_map;
};

struct pool_mgr {
    uint32_t cnt;
    uni_list_head parts;
    pthread_mutex_t lock;
};

// The pool's own lock is a plain pthread mutex: the SDK mutex handles are
// themselves allocated with Malloc.
pool_mgr *g_pool = nullptr;
// Kept outside pool_mgr because it covers the creation and destruction of that object. It is taken
// before the pool's own lock, never after it.
pthread_mutex_t g_pool_guard = PTHREAD_MUTEX_INITIALIZER;

// Only outside sends the pointer on to the system allocator; the two error results leave the
// memory alone.
enum class free_result { ok, outside, double_free, misaligned };

// Block 10 is bit 2 of byte 1.
bool bit_get(const uint8_t *m, uint32_t i) { return (m[i / 8] >> (i % 8)) & 1u; }
void bit_set(uint8_t *m, uint32_t i, bool v) {
    if (v)
        m[i / 8] = static_cast<uint8_t>(m[i / 8] | (1u << (i % 8)));
    else
        m[i / 8] = static_cast<uint8_t>(m[i / 8] & ~(1u << (i % 8)));
}

// Also cleans up a half-built partition: calloc left its pointers null, which free accepts. The
// region is unpoisoned first, because the system allocator takes it back.
void free_partition(mem_partition *p) {
    if (p->begin != nullptr) POOL_UNPOISON(p->begin, static_cast<size_t>(p->memBlkSize) * p->memNBlks);
    std::free(p->begin);
    std::free(p->free_map);
    std::free(p);
}

// The caller holds the lock. Blocks still in use are freed along with their partition. The safe
// loop is needed because each node lies inside the memory being released.
void release_locked(pool_mgr *m) {
    uni_list_head *pos, *n;
    uni_list_for_each_safe(pos, n, &m->parts) {
        uni_list_del(pos);
        free_partition(uni_list_entry(pos, mem_partition, node));
    }
}

// The partition is linked into the pool only when complete, so a failure here leaves the list
// unchanged. Sizes are not rounded, so blk_size also decides block alignment: 24-byte blocks start
// at offsets 0, 24 and 48.
int add_partition(pool_mgr *m, uint32_t blk_size, uint32_t blk_cnt) {
    // A free block holds the address of the next one, so it must fit a pointer.
    if (blk_size < sizeof(void *) || blk_cnt < 2) return OPRT_INVALID_PARM;
    auto *p = static_cast<mem_partition *>(std::calloc(1, sizeof(mem_partition)));
    if (p == nullptr) return OPRT_MALLOC_FAILED;
    size_t bytes = static_cast<size_t>(blk_size) * blk_cnt;
    p->begin = static_cast<uint8_t *>(std::malloc(bytes));
    // Rounded up to whole bytes: 8 blocks need 1 byte, 9 need 2.
    p->free_map = static_cast<uint8_t *>(std::calloc((blk_cnt + 7) / 8, 1));
    if (p->begin == nullptr || p->free_map == nullptr) {
        free_partition(p);
        return OPRT_MALLOC_FAILED;
    }
    // Inclusive end, matching the greater-than test in pool_put.
    p->end = p->begin + bytes - 1;
    p->memBlkSize = blk_size;
    p->memNBlks = blk_cnt;
    p->memNFree = blk_cnt;
    // Chain the blocks in address order.
    for (uint32_t i = 0; i < blk_cnt; ++i) {
        void *next = i + 1 < blk_cnt ? p->begin + static_cast<size_t>(i + 1) * blk_size : nullptr;
        memcpy(p->begin + static_cast<size_t>(i) * blk_size, &next, sizeof next);
        bit_set(p->free_map, i, true);
    }
    p->pMemFreeList = p->begin;
    // Only after the links are written, as they lie inside the blocks being poisoned.
    POOL_POISON(p->begin, bytes);
    uni_list_add_tail(&p->node, &m->parts);
    ++m->cnt;
    return OPRT_OK;
}

// Takes the first partition in list order with large enough blocks and one free. With the default
// table, 20 bytes skip the 16-byte blocks and get a 32-byte one, or a 64-byte one if those are
// used up; 300 bytes fit nowhere and give null.
void *pool_get(pool_mgr *m, size_t size) {
    uni_list_head *pos;
    uni_list_for_each(pos, &m->parts) {
        mem_partition *p = uni_list_entry(pos, mem_partition, node);
        if (p->memBlkSize < size || p->pMemFreeList == nullptr) continue;
        auto *blk = static_cast<uint8_t *>(p->pMemFreeList);
        // Must come before the next line's read, since the link sits in the poisoned block.
        POOL_UNPOISON(blk, p->memBlkSize);
        void *next;
        memcpy(&next, blk, sizeof next);
        p->pMemFreeList = next;
        --p->memNFree;
        bit_set(p->free_map, static_cast<uint32_t>((blk - p->begin) / p->memBlkSize), false);
        return blk;
    }
    return nullptr;
}

// Returns a block to the partition whose address range holds it. The block goes to the front of
// the list, so the one freed last is handed out first.
free_result pool_put(pool_mgr *m, void *ptr) {
    auto *a = static_cast<uint8_t *>(ptr);
    uni_list_head *pos;
    uni_list_for_each(pos, &m->parts) {
        mem_partition *p = uni_list_entry(pos, mem_partition, node);
        if (a < p->begin || a > p->end) continue;
        size_t off = static_cast<size_t>(a - p->begin);
        // An address 20 bytes into a partition of 16-byte blocks leaves remainder 4, so it is not
        // a block start.
        if (off % p->memBlkSize != 0) return free_result::misaligned;
        uint32_t idx = static_cast<uint32_t>(off / p->memBlkSize);
        if (bit_get(p->free_map, idx) || p->memNFree >= p->memNBlks) return free_result::double_free;
        // The link is written before the block is poisoned again.
        memcpy(a, &p->pMemFreeList, sizeof(void *));
        POOL_POISON(a, p->memBlkSize);
        p->pMemFreeList = a;
        ++p->memNFree;
        bit_set(p->free_map, idx, true);
        return free_result::ok;
    }
    return free_result::outside;
}

}  // namespace

// The first call creates the pool; a later one appends its rows behind the existing partitions. A
// new pool stays invisible to Malloc until all its rows are built.
extern "C" op_ret mem_pool_init(const mem_part_table_t *table, uint32_t cnt) {
    if (table == nullptr || cnt == 0) return OPRT_INVALID_PARM;
    pthread_mutex_lock(&g_pool_guard);
    pool_mgr *m = g_pool;
    bool fresh = m == nullptr;
    if (fresh) {
        m = static_cast<pool_mgr *>(std::calloc(1, sizeof(pool_mgr)));
        if (m == nullptr) {
            pthread_mutex_unlock(&g_pool_guard);
            return OPRT_MALLOC_FAILED;
        }
        if (pthread_mutex_init(&m->lock, nullptr) != 0) {
            std::free(m);
            pthread_mutex_unlock(&g_pool_guard);
            return OPRT_MEM_PARTITION_NOT_FOUND;
        }
        uni_list_init(&m->parts);
    }
    pthread_mutex_lock(&m->lock);
    op_ret ret = OPRT_OK;
    // Stops at the first row that fails.
    for (uint32_t i = 0; i < cnt && ret == OPRT_OK; ++i) ret = add_partition(m, table[i].blk_size, table[i].blk_cnt);
    if (ret != OPRT_OK) release_locked(m);
    pthread_mutex_unlock(&m->lock);
    if (ret != OPRT_OK) {
        // A failing row releases the whole pool.
        if (!fresh) __atomic_store_n(&g_pool, static_cast<pool_mgr *>(nullptr), __ATOMIC_RELEASE);
        pthread_mutex_destroy(&m->lock);
        std::free(m);
    } else if (fresh) {
        // The release store pairs with the acquire loads in Malloc and Free, so a thread that sees
        // the pointer also sees the finished partitions.
        __atomic_store_n(&g_pool, m, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_pool_guard);
    return ret;
}

extern "C" op_ret mem_pool_default_init(void) { return mem_pool_init(mem_part_table, MEM_PARTITION_NUM); }

// Callers must have returned their blocks first, since the memory behind them goes too. Without a
// pool this does nothing; afterwards Malloc uses the system allocator.
extern "C" void mem_pool_release(void) {
    pthread_mutex_lock(&g_pool_guard);
    pool_mgr *m = g_pool;
    if (m != nullptr) {
        __atomic_store_n(&g_pool, static_cast<pool_mgr *>(nullptr), __ATOMIC_RELEASE);
        pthread_mutex_lock(&m->lock);
        release_locked(m);
        pthread_mutex_unlock(&m->lock);
        pthread_mutex_destroy(&m->lock);
        std::free(m);
    }
    pthread_mutex_unlock(&g_pool_guard);
}

// Copies the figures under the lock, so they are consistent with each other. A missing pool and an
// index past the end give the same error.
extern "C" op_ret mem_pool_get_partition(uint32_t idx, mem_partition_info *info) {
    if (info == nullptr) return OPRT_INVALID_PARM;
    pool_mgr *m = __atomic_load_n(&g_pool, __ATOMIC_ACQUIRE);
    if (m == nullptr) return OPRT_INVALID_PARM;
    pthread_mutex_lock(&m->lock);
    op_ret ret = OPRT_INVALID_PARM;
    uint32_t i = 0;
    uni_list_head *pos;
    uni_list_for_each(pos, &m->parts) {
        if (i++ != idx) continue;
        mem_partition *p = uni_list_entry(pos, mem_partition, node);
        info->begin = p->begin;
        info->end = p->end;
        info->pMemFreeList = p->pMemFreeList;
        info->memBlkSize = p->memBlkSize;
        info->memNBlks = p->memNBlks;
        info->memNFree = p->memNFree;
        ret = OPRT_OK;
        break;
    }
    pthread_mutex_unlock(&m->lock);
    return ret;
}

// Passing null silences the pool again.
extern "C" void mem_pool_set_report(mem_pool_report_fn fn) { __atomic_store_n(&g_report, fn, __ATOMIC_RELEASE); }

// Runs until the index has no partition. The lock is taken anew for each one, so figures of
// different partitions may come from different moments.
extern "C" void mem_pool_show(void) {
    mem_partition_info info;
    for (uint32_t i = 0; mem_pool_get_partition(i, &info) == OPRT_OK; ++i) {
        POOL_RAW("mem partition index:%u\r\n", i);
        POOL_RAW("begin:%p\r\n", info.begin);
        POOL_RAW("end:%p\r\n", info.end);
        POOL_RAW("pMemFreeList:%p\r\n", info.pMemFreeList);
        POOL_RAW("memBlkSize:%u\r\n", info.memBlkSize);
        POOL_RAW("memNBlks:%u\r\n", info.memNBlks);
        POOL_RAW("memNFree:%u\r\n", info.memNFree);
        POOL_RAW("***********************************\r\n");
    }
}

// Works before the pool exists and after it is released, using the system allocator alone. A zero
// size still gets a block while one is free.
extern "C" void *Malloc(size_t size) {
    pool_mgr *m = __atomic_load_n(&g_pool, __ATOMIC_ACQUIRE);
    if (m != nullptr) {
        pthread_mutex_lock(&m->lock);
        void *p = pool_get(m, size);
        pthread_mutex_unlock(&m->lock);
        if (p != nullptr) return p;
    }
    void *p = std::malloc(size);
    if (p == nullptr) POOL_ERR("SysMalloc failed size:0x%zx", size);
    return p;
}

extern "C" void Free(void *ptr) {
    if (ptr == nullptr) return;
    pool_mgr *m = __atomic_load_n(&g_pool, __ATOMIC_ACQUIRE);
    // Without a pool the pointer can only belong to the system allocator, hence this starting
    // value.
    free_result r = free_result::outside;
    if (m != nullptr) {
        pthread_mutex_lock(&m->lock);
        r = pool_put(m, ptr);
        pthread_mutex_unlock(&m->lock);
    }
    switch (r) {
    case free_result::ok:
        return;
    case free_result::outside:
        std::free(ptr);
        return;
    case free_result::double_free:
        // A pool address never reaches the system allocator.
        POOL_ERR("Free: block %p is already free, ignored", ptr);
        return;
    case free_result::misaligned:
        POOL_ERR("Free: %p is inside a pool partition but not a block, ignored", ptr);
        return;
    }
}
