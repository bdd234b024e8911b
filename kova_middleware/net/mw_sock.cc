// POSIX sockets for the middleware; name resolution through the system
// resolver. Only IPv4, as the cloud endpoints are.
#include "mw_sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace {

// Turns errno into the negative codes of mw_sock.h, so it has to run before another call can
// overwrite errno. Values without a code of their own, such as ECONNREFUSED, become MW_SOCK_ERR.
int map_errno(int e) {
    if (e == EAGAIN || e == EWOULDBLOCK) return MW_SOCK_EAGAIN;
    if (e == EINTR) return MW_SOCK_EINTR;
    if (e == ENOMEM || e == ENOBUFS) return MW_SOCK_ENOMEM;
    return MW_SOCK_ERR;
}

}  // namespace

extern "C" int mw_sock_gethostbyname(const char *host, uint32_t *addr) {
    if (host == nullptr || addr == nullptr) return MW_SOCK_ERR;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast of ai_addr to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return MW_SOCK_ERR;
    *addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return 0;
}

extern "C" int mw_sock_str2addr(const char *text, uint32_t *addr) {
    if (text == nullptr || addr == nullptr) return MW_SOCK_ERR;
    in_addr a{};
    // inet_pton returns 0 for malformed text and a negative value for a bad family, so only 1
    // means success.
    if (inet_pton(AF_INET, text, &a) != 1) return MW_SOCK_ERR;
    *addr = a.s_addr;
    return 0;
}

extern "C" void mw_sock_dns_clear(const char *) {}

extern "C" int mw_sock_create_tcp(void) {
    // Setting close-on-exec at creation leaves no gap in which another thread's fork and exec
    // could inherit the socket.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd >= 0 ? fd : map_errno(errno);
}

extern "C" int mw_sock_connect(int fd, uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    return connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : map_errno(errno);
}

extern "C" int mw_sock_set_timeout(int fd, uint32_t ms) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us; 0 ms turns the time-out off. An expired wait surfaces
    // from send or recv as MW_SOCK_EAGAIN.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return map_errno(errno);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return map_errno(errno);
    return 0;
}

extern "C" int mw_sock_wait_readable(int fd, uint32_t ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, int(ms));
    } while (r < 0 && errno == EINTR);
    // A hangup or socket error also counts as ready, and the receive that follows reports it.
    return r < 0 ? map_errno(errno) : r;
}

extern "C" int mw_sock_send(int fd, const void *buf, size_t len) {
    ssize_t n;
    do {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and by default end the process. The count returned may be less than len.
        n = send(fd, buf, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? int(n) : map_errno(errno);
}

extern "C" int mw_sock_recv(int fd, void *buf, size_t len) {
    ssize_t n;
    do {
        n = recv(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? int(n) : map_errno(errno);
}

extern "C" int mw_sock_get_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl < 0 ? MW_SOCK_ERR : ((fl & O_NONBLOCK) ? 1 : 0);
}

extern "C" int mw_sock_set_block(int fd, int block) {
    // The current flags are read first so that only O_NONBLOCK changes.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return MW_SOCK_ERR;
    fl = block ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl) == 0 ? 0 : MW_SOCK_ERR;
}

extern "C" void mw_sock_close(int fd) {
    // A negative code from a failed mw_sock_create_tcp can be passed here and is ignored.
    if (fd >= 0) close(fd);
}

extern "C" int mw_sock_errno(void) { return errno; }
