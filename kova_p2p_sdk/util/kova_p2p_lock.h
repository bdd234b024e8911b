/* Scoped hold of a pthread mutex for the transport's own sources. */
#ifndef KOVA_P2P_LOCK_H
#define KOVA_P2P_LOCK_H

#include <pthread.h>

namespace kova_p2p {

/* Locks the mutex for the guard's lifetime. */
struct Lock {
    explicit Lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    pthread_mutex_t *m_;
};

}  // namespace kova_p2p

#endif
