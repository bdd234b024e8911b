// The topic message queue: entries of a topic and bytes, read whole or in
// parts, with blocking, non-blocking and timed reads.
#include "kova_p2p_misc.h"

#include <pthread.h>

#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "kova_p2p_log.h"

#define MISC_SRC "src/kova_misc"

extern "C" {

// All fields are guarded by mutex. One condition variable serves every kind of wait, so a woken
// reader has to look at entries and closed again.
struct kova_p2p_msg_queue {
    struct Entry {
        uint32_t topic;
        std::vector<uint8_t> data;
        // Bytes already handed out by partial reads. It stays below data.size() for an entry that
        // holds data, because the read that reaches the end removes the entry.
        size_t off;
    };
    std::deque<Entry> entries;
    // Unread bytes over all entries, not their count. It can be 0 while entries is not empty,
    // since an empty message is queued too.
    uint32_t total = 0;
    uint32_t closed = 0;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

kova_p2p_msg_queue *kova_p2p_msg_queue_create(void) {
    auto *q = new (std::nothrow) kova_p2p_msg_queue();
    if (!q) return nullptr;
    pthread_mutex_init(&q->mutex, nullptr);
    kova_p2p_cond_init(&q->cond);
    return q;
}

// No thread may still be using or waiting on the queue. Nothing is woken here, so blocked readers
// have to be released with close and be gone first.
void kova_p2p_msg_queue_destroy(kova_p2p_msg_queue *q) {
    if (!q) return;
    if (q->total) P2P_LOGW(MISC_SRC, "destroy msg, remain size = %d\n", (int)q->total);
    pthread_mutex_destroy(&q->mutex);
    pthread_cond_destroy(&q->cond);
    delete q;
}

// Entries still queued become unreadable at once, because the readers test closed before they look
// at entries. Their memory stays until destroy.
void kova_p2p_msg_queue_close(kova_p2p_msg_queue *q) {
    pthread_mutex_lock(&q->mutex);
    q->closed = 1;
    // Every blocked reader must see the close, not only one.
    pthread_cond_broadcast(&q->cond);
    pthread_mutex_unlock(&q->mutex);
}

uint32_t kova_p2p_msg_queue_size(kova_p2p_msg_queue *q) {
    pthread_mutex_lock(&q->mutex);
    uint32_t t = q->total;
    pthread_mutex_unlock(&q->mutex);
    return t;
}

// Returns the size queued, or -1 once closed. 0 means refused (204801 bytes, null data with a
// size, no memory) but also an accepted empty message, so the two look alike to the caller.
int kova_p2p_msg_queue_put(kova_p2p_msg_queue *q, uint32_t topic, const void *data, uint32_t size) {
    if (size > KOVA_P2P_MSG_MAX || (!data && size)) return 0;
    kova_p2p_msg_queue::Entry e;
    e.topic = topic;
    e.off = 0;
    try {
        // The copy is made before the lock is taken, so that a large message does not hold up the
        // readers.
        e.data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    } catch (...) {
        return 0;
    }
    pthread_mutex_lock(&q->mutex);
    if (q->closed) {
        pthread_mutex_unlock(&q->mutex);
        return -1;
    }
    q->entries.push_back(std::move(e));
    q->total += size;
    pthread_cond_signal(&q->cond);
    pthread_mutex_unlock(&q->mutex);
    return (int)size;
}

int kova_p2p_msg_queue_take_all(kova_p2p_msg_queue *q, kova_p2p_msg_queue *into) {
    if (!q || !into || q == into) return -1;
    std::deque<kova_p2p_msg_queue::Entry> taken;
    uint32_t total;
    // The two queues are never locked together: the entries leave the source
    // under its lock and join the caller's list under the caller's lock.
    pthread_mutex_lock(&q->mutex);
    if (q->closed) {
        pthread_mutex_unlock(&q->mutex);
        return -1;
    }
    // From this swap until the second lock is released, the entries belong to neither queue and
    // the source no longer counts them.
    taken.swap(q->entries);
    total = q->total;
    q->total = 0;
    pthread_cond_broadcast(&q->cond);
    pthread_mutex_unlock(&q->mutex);
    pthread_mutex_lock(&into->mutex);
    for (auto &e : taken) into->entries.push_back(std::move(e));
    into->total += total;
    // Moving from the elements does not shrink taken, so the test still sees entries that carry no
    // bytes.
    if (total || !taken.empty()) pthread_cond_broadcast(&into->cond);
    pthread_mutex_unlock(&into->mutex);
    return 0;
}

/* mode: 0 wait, 1 try, 2 timed. Called with the mutex held. */
static int take_locked(kova_p2p_msg_queue *q, uint32_t *topic, void *buf, uint32_t *len) {
    auto &e = q->entries.front();
    if (topic) *topic = e.topic;
    size_t rest = e.data.size() - e.off;
    uint32_t n;
    if (rest > *len) {
        n = *len;
        memcpy(buf, e.data.data() + e.off, n);
        e.off += n;
    } else {
        n = (uint32_t)rest;
        if (n) memcpy(buf, e.data.data() + e.off, n);
        q->entries.pop_front();
        *len = n;
    }
    q->total -= n;
    pthread_cond_signal(&q->cond);
    return (int)n;
}

static int get_common(kova_p2p_msg_queue *q, uint32_t *topic, void *buf, uint32_t *len, int mode,
                      uint32_t timeout_ms) {
    pthread_mutex_lock(&q->mutex);
    int rc;
    if (mode == 2 && q->entries.empty() && !q->closed) kova_p2p_cond_wait_ms(&q->cond, &q->mutex, timeout_ms);
    while (mode == 0 && q->entries.empty() && !q->closed) pthread_cond_wait(&q->cond, &q->mutex);
    // Tested before entries, so a closed queue gives -1 even when data is left.
    if (q->closed) {
        rc = -1;
    } else if (q->entries.empty()) {
        // Only the timed read clears *len on an empty queue; a try leaves the buffer size there,
        // so its caller must go by the return value.
        if (mode == 2) *len = 0;
        rc = 0;
    } else {
        rc = take_locked(q, topic, buf, len);
    }
    pthread_mutex_unlock(&q->mutex);
    return rc;
}

int kova_p2p_msg_queue_get(kova_p2p_msg_queue *q, uint32_t *topic, void *buf, uint32_t *len) {
    return get_common(q, topic, buf, len, 0, 0);
}
int kova_p2p_msg_queue_try_get(kova_p2p_msg_queue *q, uint32_t *topic, void *buf, uint32_t *len) {
    return get_common(q, topic, buf, len, 1, 0);
}
int kova_p2p_msg_queue_timed_get(kova_p2p_msg_queue *q, uint32_t *topic, void *buf, uint32_t *len,
                                 uint32_t timeout_ms) {
    return get_common(q, topic, buf, len, 2, timeout_ms);
}

}  // extern "C"
