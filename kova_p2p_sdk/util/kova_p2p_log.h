/* The transport's own levelled logger (standard error) and the address
 * classes used by the address probe and the STUN sockets. */
#ifndef KOVA_P2P_LOG_H
#define KOVA_P2P_LOG_H

#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { KOVA_P2P_LOG_TRACE = 0, KOVA_P2P_LOG_DEBUG, KOVA_P2P_LOG_INFO, KOVA_P2P_LOG_WARN,
       KOVA_P2P_LOG_ERROR, KOVA_P2P_LOG_FATAL };

typedef void (*kova_p2p_log_lock_fn)(void *udata, int lock);

void kova_p2p_log_set_level(int level);
int kova_p2p_log_get_level(void);
void kova_p2p_log_set_quiet(int quiet);
void kova_p2p_log_set_lock(kova_p2p_log_lock_fn fn, void *udata);
void kova_p2p_log_set_fp(FILE *fp);
void kova_p2p_log_print(int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Error lines caused by outside input, one per datagram or message, are
 * printed at most once a second per limiter; the lines held back are
 * counted. kova_p2p_log_limit_pass says whether a line may go now and
 * gives the count held back before it (then reset). */
typedef struct kova_p2p_log_limit {
    uint64_t last_ms;
    uint32_t held;
} kova_p2p_log_limit;
int kova_p2p_log_limit_pass(kova_p2p_log_limit *l, uint64_t now_ms, uint32_t *held);

/* A bounded, printable excerpt of outside bytes for a log line: at most
 * `most` bytes of the input, printable ASCII as it is and every other byte
 * (control and escape characters included) as \xHH, then "...(N bytes)"
 * when the input is longer. Always terminated; returns out. */
char *kova_p2p_log_excerpt(const void *data, size_t len, size_t most, char *out, size_t out_size);

/* 1 loopback, 2 link-local, 3 unspecified, 4 any other address. */
enum { KOVA_P2P_ADDR_LOOPBACK = 1, KOVA_P2P_ADDR_LINK_LOCAL = 2, KOVA_P2P_ADDR_UNSPECIFIED = 3,
       KOVA_P2P_ADDR_OTHER = 4 };
int kova_p2p_addr_class(const struct sockaddr *addr);

#ifdef __cplusplus
}
#endif

#define P2P_LOGT(src, ...) kova_p2p_log_print(KOVA_P2P_LOG_TRACE, src, __LINE__, __VA_ARGS__)
#define P2P_LOGD(src, ...) kova_p2p_log_print(KOVA_P2P_LOG_DEBUG, src, __LINE__, __VA_ARGS__)
#define P2P_LOGI(src, ...) kova_p2p_log_print(KOVA_P2P_LOG_INFO, src, __LINE__, __VA_ARGS__)
#define P2P_LOGW(src, ...) kova_p2p_log_print(KOVA_P2P_LOG_WARN, src, __LINE__, __VA_ARGS__)
#define P2P_LOGE(src, ...) kova_p2p_log_print(KOVA_P2P_LOG_ERROR, src, __LINE__, __VA_ARGS__)
#define P2P_LOGF(src, ...) kova_p2p_log_print(KOVA_P2P_LOG_FATAL, src, __LINE__, __VA_ARGS__)

/* Internal faults (a corrupted guard word, an impossible state) stop the
 * process naming the condition and the source. */
#define KOVA_P2P_ASSERT(src, cond)                                                         \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "%s:%d: assertion failed: %s\n", src, __LINE__, #cond);       \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

#endif
