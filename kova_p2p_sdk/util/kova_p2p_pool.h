/* Block pools, message-buffer queues, the guarded memory pool and the small
 * allocation and counted-string helpers of the transport. */
#ifndef KOVA_P2P_POOL_H
#define KOVA_P2P_POOL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Intrusive doubly linked list head / node. */
typedef struct kova_p2p_link {
    /* In an initialised list neither pointer is null. The head and its nodes form one ring, and a
       node outside a list points to itself, so the helpers below need no end-of-list checks. */
    struct kova_p2p_link *prev;
    struct kova_p2p_link *next;
} kova_p2p_link;

typedef struct kova_p2p_block_pool {
    kova_p2p_link slabs; /* slabs that still have a free block */
    pthread_mutex_t mutex;
    uint32_t used;
    uint32_t total;
    uint32_t stride;
    uint32_t per_slab;
    uint32_t slab_size;
    uint32_t block_size;
} kova_p2p_block_pool;

kova_p2p_block_pool *kova_p2p_block_pool_create(uint32_t block_size, uint32_t per_slab_wanted);
void *kova_p2p_block_pool_take(kova_p2p_block_pool *pool);
/* The pool is not an argument and has to be found from the block pointer itself, so pass back
   exactly the pointer that kova_p2p_block_pool_take returned. */
void kova_p2p_block_pool_give_back(void *block);
void kova_p2p_block_pool_destroy(kova_p2p_block_pool *pool);
uint32_t kova_p2p_block_pool_used(kova_p2p_block_pool *pool);

/* Every buffer is charged this many bytes against its queue's capacity. */
#define KOVA_P2P_MBUF_ACCOUNT 1600u

typedef struct kova_p2p_mbuf_queue {
    kova_p2p_link list;
    pthread_mutex_t mutex;
    uint32_t accounted;
    /* In bytes, but spent per buffer rather than per payload byte: at 1600 a buffer, a capacity of
       16000 is used up by ten accounted buffers, however short their data. */
    uint32_t capacity;
    kova_p2p_block_pool *pool;
    uint32_t closed;
    /* The two running totals are 64 bits wide, so they do not wrap in practice as a 32-bit byte
       count would after 4 GiB. */
    uint64_t appended;
    uint64_t taken;
} kova_p2p_mbuf_queue;

typedef struct kova_p2p_mbuf {
    kova_p2p_link link;
    kova_p2p_mbuf_queue *queue;
    uint8_t *area;
    uint8_t *data;
    uint32_t len;
    uint32_t acct;
    uint32_t flags; /* bit 0: not accounted */
} kova_p2p_mbuf;

/* Bytes a buffer can hold after its header, headroom included. */
uint32_t kova_p2p_mbuf_area_size(const kova_p2p_mbuf_queue *q);

kova_p2p_mbuf_queue *kova_p2p_mbuf_queue_create(uint32_t capacity, kova_p2p_block_pool *pool);
void kova_p2p_mbuf_queue_destroy(kova_p2p_mbuf_queue *q);
kova_p2p_mbuf *kova_p2p_mbuf_alloc(kova_p2p_mbuf_queue *q, uint32_t size, uint32_t headroom);
kova_p2p_mbuf *kova_p2p_mbuf_alloc_unaccounted(kova_p2p_mbuf_queue *q, uint32_t size, uint32_t headroom);
kova_p2p_mbuf *kova_p2p_mbuf_alloc_copy(kova_p2p_mbuf_queue *q, const void *data, uint32_t len,
                                        uint32_t headroom);
void kova_p2p_mbuf_free(kova_p2p_mbuf *b);
uint32_t kova_p2p_mbuf_queue_free_space(kova_p2p_mbuf_queue *q);
uint32_t kova_p2p_mbuf_queue_accounted(kova_p2p_mbuf_queue *q);
uint32_t kova_p2p_mbuf_queue_above_320k(kova_p2p_mbuf_queue *q);
void kova_p2p_mbuf_queue_close(kova_p2p_mbuf_queue *q);
int kova_p2p_mbuf_queue_is_closed(kova_p2p_mbuf_queue *q);
uint8_t *kova_p2p_mbuf_prepend(kova_p2p_mbuf *b, uint32_t n);
uint8_t *kova_p2p_mbuf_consume(kova_p2p_mbuf *b, uint32_t n);
uint8_t *kova_p2p_mbuf_trim(kova_p2p_mbuf *b, uint32_t n);
int kova_p2p_mbuf_queue_append(kova_p2p_mbuf_queue *q, kova_p2p_mbuf *b);
kova_p2p_mbuf *kova_p2p_mbuf_queue_pop(kova_p2p_mbuf_queue *q);
int kova_p2p_mbuf_queue_read(kova_p2p_mbuf_queue *q, void *dst, uint32_t len);
int kova_p2p_mbuf_queue_empty_or_closed(kova_p2p_mbuf_queue *q);
uint64_t kova_p2p_mbuf_queue_total_appended(kova_p2p_mbuf_queue *q);
uint64_t kova_p2p_mbuf_queue_total_taken(kova_p2p_mbuf_queue *q);

/* Guarded pool of equal nodes. */
typedef struct kova_p2p_memory_pool kova_p2p_memory_pool;
kova_p2p_memory_pool *kova_p2p_memory_pool_create(uint32_t count, uint32_t size);
void *kova_p2p_memory_pool_allocate(kova_p2p_memory_pool *pool);
void kova_p2p_memory_pool_free(void *data);
void kova_p2p_memory_pool_destroy(kova_p2p_memory_pool *pool);
uint32_t kova_p2p_memory_pool_free_count(kova_p2p_memory_pool *pool);
/* Bytes each node offers its user. */
uint32_t kova_p2p_memory_pool_node_size(const kova_p2p_memory_pool *pool);

void *kova_p2p_zmalloc(size_t size);
void kova_p2p_free(void *p);

typedef struct {
    char *ptr;
    uint32_t len;
} kova_p2p_str_t;
void kova_p2p_str_dup(kova_p2p_str_t *s, const char *text, uint32_t len);
/* Takes the pointer by value and so cannot clear the caller's kova_p2p_str_t. Its ptr and len keep
   their old values and must be reset before the record is used again. */
void kova_p2p_str_free(char *ptr, uint32_t len);
int kova_p2p_str_cmp(const kova_p2p_str_t *a, const kova_p2p_str_t *b);

/* List helpers. */
static inline void kova_p2p_link_init(kova_p2p_link *h) { h->prev = h->next = h; }
/* Also true for a node that was initialised or deleted and is in no list, so it can serve as a
   test for "not linked". */
static inline int kova_p2p_link_empty(const kova_p2p_link *h) { return h->next == h; }
/* n must not be in a list, as its old neighbours would keep pointing to it. The old tail is
   reached through h->prev, which is therefore overwritten last. With an empty list h->prev is h
   itself, so the same four steps leave h and n pointing to each other. */
static inline void kova_p2p_link_add_tail(kova_p2p_link *h, kova_p2p_link *n) {
    n->prev = h->prev;
    n->next = h;
    h->prev->next = n;
    h->prev = n;
}
/* The mirror of the tail insert: h->next still names the old first node until the last step. */
static inline void kova_p2p_link_add_head(kova_p2p_link *h, kova_p2p_link *n) {
    n->next = h->next;
    n->prev = h;
    h->next->prev = n;
    h->next = n;
}
/* Head and node share one type and the ring has no special ends, so inserting behind a node is the
   same operation as inserting behind the head. */
static inline void kova_p2p_link_add_after(kova_p2p_link *pos, kova_p2p_link *n) {
    kova_p2p_link_add_head(pos, n);
}
/* Needs no list head, but n must be linked or initialised: a zeroed node would be followed through
   null pointers. */
static inline void kova_p2p_link_del(kova_p2p_link *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    /* Pointing n to itself makes a second delete harmless, since it then rewrites n's own
       pointers. It also means a loop that deletes nodes must save n->next beforehand. */
    n->prev = n->next = n;
}

#ifdef __cplusplus
}
#endif

/* Steps back from a member to the record around it. ptr must really point to that member of such a
   record, as the cast hides any mistake from the compiler. */
#define KOVA_P2P_CONTAINER(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

#endif
