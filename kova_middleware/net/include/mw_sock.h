/* The socket calls the HTTP client and the TLS adapter use, over the SDK's
 * socket layer and its DNS cache. Results: bytes, 0, or the negative codes
 * below (the socket layer's codes). Addresses are in host order. */
#ifndef KOVA_MW_SOCK_H
#define KOVA_MW_SOCK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MW_SOCK_ERR (-1)
#define MW_SOCK_EINTR (-2)
#define MW_SOCK_EAGAIN (-4)   /* try again */
#define MW_SOCK_ENOMEM (-28)  /* no memory */

/* IPv4 address from a host name, through the DNS cache. */
int mw_sock_gethostbyname(const char *host, uint32_t *addr);
/* IPv4 address from dotted text. */
int mw_sock_str2addr(const char *text, uint32_t *addr);
/* Forgets the DNS cache's entry for host. */
void mw_sock_dns_clear(const char *host);
int mw_sock_create_tcp(void);
int mw_sock_connect(int fd, uint32_t addr, uint16_t port);
/* A connect that waits at most ms, in a poll that a shutdown of the socket
 * from another thread ends at once (before the connect began too). */
int mw_sock_connect_within(int fd, uint32_t addr, uint16_t port, uint32_t ms);
int mw_sock_set_timeout(int fd, uint32_t ms);
/* >0 readable, 0 time-out, <0 error. */
int mw_sock_wait_readable(int fd, uint32_t ms);
int mw_sock_send(int fd, const void *buf, size_t len);
/* Bytes received, 0 when the peer closed, or a negative code. */
int mw_sock_recv(int fd, void *buf, size_t len);
/* 1 when the descriptor is in non-blocking mode, 0 when blocking. */
int mw_sock_get_nonblock(int fd);
int mw_sock_set_block(int fd, int block);
void mw_sock_close(int fd);
/* Ends both directions of a connection (also one still connecting): a call
 * blocked on it in another thread returns at once. The descriptor stays
 * open. */
void mw_sock_shutdown(int fd);
/* errno of the last failed call on this thread. */
int mw_sock_errno(void);

#ifdef __cplusplus
}
#endif

#endif
