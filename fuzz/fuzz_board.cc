// The board calls the codecs under fuzzing reach (clock, sleep and random),
// for fuzz targets, which are built apart from the board library.
#include <errno.h>
#include <stdio.h>
#include <sys/random.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

extern "C" uint64_t board_monotonic_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

extern "C" uint64_t board_monotonic_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

extern "C" int board_random(void *buf, size_t len) {
    return getrandom(buf, len, 0) == (ssize_t)len ? 0 : -1;
}

extern "C" void board_sleep_ms(uint32_t ms) {
    struct timespec ts = {(time_t)(ms / 1000u), (long)(ms % 1000u) * 1000000L};
    nanosleep(&ts, nullptr);
}

extern "C" uint64_t board_wall_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// The device clock, which the SDK clock reads to keep the frame clock's
// offset. Weak: a target that fixes the clock brings its own.
extern "C" __attribute__((weak)) uint64_t board_wall_ms(void) { return board_wall_ns() / 1000000u; }

extern "C" __attribute__((weak)) int board_set_wall_ms(uint64_t) { return 0; }

// Waits are slept in slices of at most 10 ms; a wake is seen after one.
extern "C" void board_wait_ms(uint32_t *, uint32_t, uint32_t ms) { board_sleep_ms(ms < 10u ? ms : 10u); }

extern "C" void board_wake(uint32_t *word) { __atomic_add_fetch(word, 1u, __ATOMIC_RELEASE); }

// Files: the clock services keep the last known time in a file; a fuzz
// target stores nothing, so every file is missing and every write refused.
extern "C" __attribute__((weak)) FILE *board_fopen(const char *, const char *) {
    errno = ENOENT;
    return nullptr;
}

extern "C" __attribute__((weak)) int board_open(const char *, int, ...) {
    errno = EROFS;
    return -1;
}

extern "C" __attribute__((weak)) int board_rename(const char *, const char *) {
    errno = EROFS;
    return -1;
}

extern "C" __attribute__((weak)) int board_unlink(const char *) {
    errno = ENOENT;
    return -1;
}
