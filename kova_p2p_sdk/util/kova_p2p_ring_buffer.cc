// The byte ring buffer.
#include "kova_p2p_misc.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kova_p2p_log.h"

#define MISC_SRC "src/kova_misc"

extern "C" {

// The stored bytes start at rd and run for count bytes, wrapping at the end of store, so wr equals
// (rd + count) modulo the capacity. The count is kept separately because rd == wr holds both for
// an empty and for a full buffer.
struct circle_buffer {
    std::vector<uint8_t> store;
    uint32_t count = 0;
    uint32_t rd = 0;
    uint32_t wr = 0;
    uint32_t closed = 0;
    uint64_t pushed = 0;
    uint64_t popped = 0;
    pthread_mutex_t mutex;
};

namespace {
// Holds the mutex for a scope, so the early returns below unlock it as well.
struct CbLock {
    explicit CbLock(circle_buffer *c) : c_(c) { pthread_mutex_lock(&c_->mutex); }
    ~CbLock() { pthread_mutex_unlock(&c_->mutex); }
    CbLock(const CbLock &) = delete;
    CbLock &operator=(const CbLock &) = delete;
    circle_buffer *c_;
};
}  // namespace

// A capacity of 0 is refused because the positions are computed modulo the capacity. The mutex is
// initialised last, so the failure path can delete the record without destroying a mutex.
circle_buffer *circle_buffer_create(uint32_t capacity) {
    if (capacity == 0) return nullptr;
    auto *c = new (std::nothrow) circle_buffer();
    if (!c) return nullptr;
    try {
        c->store.resize(capacity);
    } catch (...) {
        delete c;
        return nullptr;
    }
    pthread_mutex_init(&c->mutex, nullptr);
    return c;
}

// No other thread may still be using the buffer or waiting for its mutex.
void circle_buffer_destroy(circle_buffer *c) {
    if (!c) return;
    pthread_mutex_destroy(&c->mutex);
    delete c;
}

// From here on push and pop return -1, even if bytes are left. Those can still be counted and
// peeked at, and nothing here reopens the buffer.
void circle_buffer_close(circle_buffer *c) {
    CbLock l(c);
    c->closed = 1;
}
int circle_buffer_is_closed(circle_buffer *c) {
    CbLock l(c);
    return c->closed ? -1 : 0;
}
uint32_t circle_buffer_size(circle_buffer *c) {
    CbLock l(c);
    return c->count;
}
uint32_t circle_buffer_space(circle_buffer *c) {
    CbLock l(c);
    return (uint32_t)c->store.size() - c->count;
}
uint64_t circle_buffer_pushed_total(circle_buffer *c) {
    CbLock l(c);
    return c->pushed;
}
uint64_t circle_buffer_popped_total(circle_buffer *c) {
    CbLock l(c);
    return c->popped;
}

// Consumes nothing and also works after closing. With capacity 8, rd 6 and count 5, the first part
// is the 2 bytes at offset 6 and the second the 3 bytes at offset 0. The pointers lead into the
// store and outlive the lock, so they are good only until those bytes are popped and overwritten.
int circle_buffer_peek(circle_buffer *c, uint8_t **p1, uint32_t *l1, uint8_t **p2, uint32_t *l2) {
    CbLock l(c);
    uint32_t cap = (uint32_t)c->store.size();
    uint32_t first = std::min(c->count, cap - c->rd);
    *p1 = c->store.data() + c->rd;
    *l1 = first;
    *p2 = c->store.data();
    *l2 = c->count - first;
    return (int)c->count;
}

// Stores what fits and returns that number, so the caller must handle the rest. With capacity 8,
// wr 6 and count 3, a push of 7 takes 5: 2 bytes at offset 6 and 3 at offset 0, leaving wr 3 and
// count 8. The optional outputs tell where the bytes went; they stay untouched when the result is
// -1.
int circle_buffer_push_back(circle_buffer *c, const void *data, uint32_t len, uint8_t **p1, uint32_t *l1,
                            uint8_t **p2, uint32_t *l2) {
    CbLock l(c);
    if (c->closed) return -1;
    if (p1) *p1 = nullptr;
    if (l1) *l1 = 0;
    if (p2) *p2 = nullptr;
    if (l2) *l2 = 0;
    if (!data || len == 0) return 0;
    uint32_t cap = (uint32_t)c->store.size();
    uint32_t n = std::min(len, cap - c->count);
    uint32_t first = std::min(n, cap - c->wr);
    const auto *src = static_cast<const uint8_t *>(data);
    memcpy(c->store.data() + c->wr, src, first);
    if (p1) *p1 = c->store.data() + c->wr;
    if (l1) *l1 = first;
    if (n > first) {
        memcpy(c->store.data(), src + first, n - first);
        if (p2) *p2 = c->store.data();
        if (l2) *l2 = n - first;
    }
    c->wr = (c->wr + n) % cap;
    c->count += n;
    c->pushed += n;
    return (int)n;
}

// Removes up to len bytes, in two steps when they wrap; a null out discards them instead of
// copying.
int circle_buffer_pop_front(circle_buffer *c, void *out, int len) {
    CbLock l(c);
    if (c->closed) return -1;
    if (len <= 0) return 0;
    uint32_t cap = (uint32_t)c->store.size();
    uint32_t n = std::min((uint32_t)len, c->count);
    uint32_t first = std::min(n, cap - c->rd);
    auto *dst = static_cast<uint8_t *>(out);
    if (dst) memcpy(dst, c->store.data() + c->rd, first);
    // If the data wraps, this brings rd to 0, where the second step goes on.
    c->rd = (c->rd + first) % cap;
    c->count -= first;
    KOVA_P2P_ASSERT(MISC_SRC, (c->rd + c->count) % cap == c->wr);
    if (n > first) {
        if (dst) memcpy(dst + first, c->store.data() + c->rd, n - first);
        c->rd = (c->rd + n - first) % cap;
        c->count -= n - first;
        KOVA_P2P_ASSERT(MISC_SRC, (c->rd + c->count) % cap == c->wr);
    }
    c->popped += n;
    return (int)n;
}

}  // extern "C"
