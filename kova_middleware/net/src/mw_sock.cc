// The middleware's socket calls over the SDK's socket layer (IPv4, DNS
// cache). Failures come back as the socket layer's codes.
#include "mw_sock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "uni_network.h"

namespace {

// The code of a failed call; ENOBUFS counts as "no memory" like ENOMEM, so
// callers retry both alike.
int failure() {
    if (errno == ENOBUFS) return MW_SOCK_ENOMEM;
    int code = unw_get_errno();
    if (code == UNW_EWOULDBLOCK) return MW_SOCK_EAGAIN;
    return code < 0 ? code : MW_SOCK_ERR;
}

}  // namespace

extern "C" int mw_sock_gethostbyname(const char *host, uint32_t *addr) {
    if (host == nullptr || addr == nullptr) return MW_SOCK_ERR;
    return unw_gethostbyname(host, addr) == 0 ? 0 : MW_SOCK_ERR;
}

extern "C" int mw_sock_str2addr(const char *text, uint32_t *addr) {
    if (text == nullptr || addr == nullptr) return MW_SOCK_ERR;
    return unw_str2addr_chk(text, addr) == 0 ? 0 : MW_SOCK_ERR;
}

extern "C" void mw_sock_dns_clear(const char *host) {
    if (host != nullptr) unw_clear_dns_cache(host);
}

extern "C" int mw_sock_create_tcp(void) {
    int fd = unw_socket_create(UNW_TRANS_TCP);
    if (fd < 0) return failure();
    unw_set_cloexec(fd);
    return fd;
}

extern "C" int mw_sock_connect(int fd, uint32_t addr, uint16_t port) {
    return unw_connect(fd, addr, port) == 0 ? 0 : failure();
}

extern "C" int mw_sock_connect_within(int fd, uint32_t addr, uint16_t port, uint32_t ms) {
    return unw_connect_timeout(fd, addr, port, ms) == 0 ? 0 : failure();
}

extern "C" int mw_sock_set_timeout(int fd, uint32_t ms) {
    if (unw_set_timeout(fd, int(ms), UNW_SET_RECV_TMOUT) != 0) return failure();
    if (unw_set_timeout(fd, int(ms), UNW_SET_SEND_TMOUT) != 0) return failure();
    return 0;
}

extern "C" int mw_sock_wait_readable(int fd, uint32_t ms) {
    if (fd < 0 || fd >= FD_SETSIZE) return MW_SOCK_ERR;
    // A zero time-out would wait without end in select.
    if (ms == 0) ms = 1;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        int r = unw_select(fd + 1, &rd, nullptr, nullptr, ms);
        if (r >= 0) return r;
        if (errno != EINTR) return failure();
    }
}

extern "C" int mw_sock_send(int fd, const void *buf, size_t len) {
    for (;;) {
        int n = unw_send(fd, buf, uint32_t(len));
        if (n >= 0) return n;
        if (errno != EINTR) return failure();
    }
}

extern "C" int mw_sock_recv(int fd, void *buf, size_t len) {
    for (;;) {
        int n = unw_recv(fd, buf, uint32_t(len));
        if (n >= 0) return n;
        if (errno != EINTR) return failure();
    }
}

// The descriptor's own flag: the socket layer's answer also depends on the
// last errno, which would restore the wrong mode after a receive.
extern "C" int mw_sock_get_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl < 0 ? MW_SOCK_ERR : ((fl & O_NONBLOCK) ? 1 : 0);
}

extern "C" int mw_sock_set_block(int fd, int block) { return unw_set_block(fd, block ? 1 : 0) == 0 ? 0 : MW_SOCK_ERR; }

extern "C" void mw_sock_close(int fd) {
    if (fd >= 0) close(fd);
}

extern "C" void mw_sock_shutdown(int fd) {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

extern "C" int mw_sock_errno(void) { return errno; }
