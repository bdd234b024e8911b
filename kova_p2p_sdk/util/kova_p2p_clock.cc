// The transport's clock (the board's monotonic clock) and its condition
// variables on the monotonic clock.
#include "kova_p2p_misc.h"

#include <pthread.h>

#include <ctime>

#include "board/board.h"

extern "C" {

/* The board clock, so that tests can drive every timer of the transport. */
uint64_t kova_p2p_misc_now_ms(void) { return board_monotonic_ms(); }

int kova_p2p_misc_time_elapsed(uint64_t start, uint32_t timeout) {
    uint64_t d = kova_p2p_misc_now_ms() - start;
    if (d > 4294967295ull) return 1;
    return (uint32_t)d >= timeout;
}

void kova_p2p_cond_init(pthread_cond_t *cond) {
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &ca);
    pthread_condattr_destroy(&ca);
}

int kova_p2p_cond_wait_ms(pthread_cond_t *cond, pthread_mutex_t *mutex, uint32_t timeout_ms) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(cond, mutex, &ts);
}

}  // extern "C"
