/* Thin IPv4 socket layer: addresses and ports in host order, system errors
 * translated to the SDK's socket codes, and an eight-entry DNS cache. */
#ifndef KOVA_UNI_NETWORK_H
#define KOVA_UNI_NETWORK_H

#include <stdint.h>
#include <sys/select.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int sys_errno;
    int code;
} unw_errno_pair;

#define UNW_ERRNO_TRANS_NUM 28
extern const unw_errno_pair unw_errno_trans[UNW_ERRNO_TRANS_NUM];

/* Codes callers treat as "try again". */
#define UNW_EINTR (-2)
#define UNW_EAGAIN (-4)
#define UNW_EWOULDBLOCK (-12)

#define UNW_TRANS_TCP 0
#define UNW_TRANS_UDP 1

#define UNW_SET_RECV_TMOUT 0
#define UNW_SET_SEND_TMOUT 1

#define UNW_DNS_CACHE_NUM 8
#define UNW_DNS_NAME_MAX 127

typedef int (*unw_gethostbyname_fn)(const char *host, uint32_t *addr);

int unw_get_errno(void);
int unw_socket_create(int type);
int unw_connect(int fd, uint32_t addr, uint16_t port);
/* unw_connect that ends within timeout_ms (monotonic) however the path
 * behaves (SYNs dropped included): 0 connected, -1 refused, failed or out
 * of time (errno ETIMEDOUT then). The socket's blocking mode is kept. */
int unw_connect_timeout(int fd, uint32_t addr, uint16_t port, uint32_t timeout_ms);
int unw_bind(int fd, uint32_t addr, uint16_t port);
int unw_socket_bind(int fd, const char *ip);
int unw_listen(int fd, int backlog);
int unw_accept(int fd, uint32_t *addr, uint16_t *port);
int unw_send(int fd, const void *buf, uint32_t len);
int unw_recv(int fd, void *buf, uint32_t len);
int unw_send_to(int fd, const void *buf, uint32_t len, uint32_t addr, uint16_t port);
int unw_recvfrom(int fd, void *buf, uint32_t len, uint32_t *addr, uint16_t *port);
/* Receives exactly nd_size bytes. Retries on "try again" until the socket's
 * receive time-out (when one is set) passes without data; then -2. */
int unw_recv_nd_size(int fd, void *buf, uint32_t buf_size, uint32_t nd_size);
int unw_select(int maxfd, fd_set *readfds, fd_set *writefds, fd_set *errorfds, uint32_t ms);
int unw_set_block(int fd, int block);
int unw_get_nonblock(int fd);
int unw_set_timeout(int fd, int ms, int type);
int unw_set_reuse(int fd);
int unw_disable_nagle(int fd);
int unw_set_broadcast(int fd);
int unw_set_keepalive(int fd, int enable, uint32_t idle, uint32_t intr, uint32_t cnt);
int unw_set_cloexec(int fd);
/* The address of a dotted IPv4 text in host order; 0 for a null or invalid
 * text (never the broadcast address). */
uint32_t unw_str2addr(const char *ip);
/* The same with an explicit status: 0, or -1 for a null or invalid text. */
int unw_str2addr_chk(const char *ip, uint32_t *addr);

int unw_dns_cache_init(void);
int unw_gethostbyname(const char *host, uint32_t *addr);
int unw_clear_dns_cache(const char *host);
int unw_clear_all_dns_cache(void);
/* Replaces the whole cache with an outside resolver. */
int unw_register_gethostbyname(unw_gethostbyname_fn fn);
/* The resolver the cache asks on a miss (NULL: the system's, IPv4 only). */
void unw_set_dns_resolver(unw_gethostbyname_fn fn);
int unw_tcp_connect_host(int *fd, const char *host, uint16_t port, int retries, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
