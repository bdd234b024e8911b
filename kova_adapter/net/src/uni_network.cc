// IPv4 socket wrappers, the errno translation and the DNS cache.
#include "uni_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <resolv.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "board/board.h"
#include "uni_time.h"

// Searched from the top, first match wins. On Linux EAGAIN and EWOULDBLOCK are the same number, so
// both come out as -4.
extern "C" const unw_errno_pair unw_errno_trans[UNW_ERRNO_TRANS_NUM] = {
    {EINTR, -2},         {EBADF, -3},          {EAGAIN, -4},         {EFAULT, -5},        {EBUSY, -6},
    {EINVAL, -7},        {ENFILE, -8},         {EMFILE, -9},         {ENOSPC, -10},       {EPIPE, -11},
    {EWOULDBLOCK, -12},  {ENOTSOCK, -13},      {ENOPROTOOPT, -14},   {EADDRINUSE, -15},   {EADDRNOTAVAIL, -16},
    {ENETDOWN, -17},     {ENETUNREACH, -18},   {ENETRESET, -19},     {ECONNRESET, -20},   {ENOBUFS, -21},
    {EISCONN, -22},      {ENOTCONN, -23},      {ETIMEDOUT, -24},     {ECONNREFUSED, -25}, {EHOSTDOWN, -26},
    {EHOSTUNREACH, -27}, {ENOMEM, -28},        {EMSGSIZE, -29},
};

namespace {

// Added to an invalid descriptor, so the result differs from the -1 of a failed system call:
// descriptor -1 gives -3001. On its own it reports a null argument or a failed lookup.
constexpr int kBadFdBase = -3000;

sockaddr_in make_addr(uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    return sa;
}

// Takes codes already translated by unw_get_errno, not raw errno values.
bool is_retry(int code) { return code == UNW_EINTR || code == UNW_EAGAIN || code == UNW_EWOULDBLOCK; }

// An empty name marks a free slot, which is why clearing an entry means zeroing it.
struct dns_cache_entry {
    char name[UNW_DNS_NAME_MAX + 1];
    uint32_t addr;
};

// The lock guards all the other members. inited only governs use of the cache: lookups work before
// it is set, just without storing anything.
struct dns_cache {
    std::mutex lock;
    bool inited = false;
    dns_cache_entry entries[UNW_DNS_CACHE_NUM] = {};
    unw_gethostbyname_fn external = nullptr;
    unw_gethostbyname_fn resolver = nullptr;
};

// Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
// static objects are set up.
dns_cache &cache() {
    static dns_cache c;
    return c;
}

// Names go through the board, which on the host board answers the local
// names itself and sends nothing to a resolver.
int system_resolve(const char *host, uint32_t *addr) { return board_resolve(host, addr); }

// Names match whole and without regard to case: a cached name never answers
// a longer one that merely starts with it.
bool name_eq(const char *stored, const char *host) { return stored[0] != '\0' && strcasecmp(stored, host) == 0; }

// Stores a resolved name; the caller holds the lock. Another thread may have
// stored the same name meanwhile: then that entry is refreshed.
void cache_store(dns_cache &c, const char *host, uint32_t addr) {
    // A longer name would be cut when stored and could then never match itself, so it stays
    // uncached.
    if (strlen(host) > UNW_DNS_NAME_MAX) return;
    int free_slot = -1;
    // All slots are checked for the name before a free one is used, or a name could end up in two.
    // The last free slot seen wins, so an empty cache fills from 7 downwards.
    for (int i = 0; i < UNW_DNS_CACHE_NUM; ++i) {
        if (name_eq(c.entries[i].name, host)) {
            c.entries[i].addr = addr;
            return;
        }
        if (c.entries[i].name[0] == '\0') free_slot = i;
    }
    // Nothing is evicted: with all eight slots taken, a new name is resolved afresh each time
    // until an entry is cleared.
    if (free_slot < 0) return;
    printf("store dns info to position %d for %s 0x%08x\n", free_slot, host, addr);
    snprintf(c.entries[free_slot].name, sizeof c.entries[free_slot].name, "%s", host);
    c.entries[free_slot].addr = addr;
}

}  // namespace

// Reads errno, so it must be called right after the failed call. Values outside the table map to
// -100 - errno: EACCES, 13 on Linux, gives -113.
extern "C" int unw_get_errno(void) {
    int e = errno;
    for (const unw_errno_pair &p : unw_errno_trans) {
        if (p.sys_errno == e) return p.code;
    }
    return -100 - e;
}

// Any type other than UNW_TRANS_TCP gives a UDP socket. Close-on-exec is set at creation, leaving
// no gap in which a forked child could inherit the descriptor.
extern "C" int unw_socket_create(int type) {
    if (type == UNW_TRANS_TCP) return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

extern "C" int unw_connect(int fd, uint32_t addr, uint16_t port) {
    if (fd < 0) return fd + kBadFdBase;
    sockaddr_in sa = make_addr(addr, port);
    return connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

// Switches the socket to non-blocking, starts the connect and polls for its outcome. Every path
// after the switch leads through the end of the function, where the original flags are put back.
extern "C" int unw_connect_timeout(int fd, uint32_t addr, uint16_t port, uint32_t timeout_ms) {
    if (fd < 0) return fd + kBadFdBase;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    sockaddr_in sa = make_addr(addr, port);
    int r = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    if (r != 0 && errno == EINPROGRESS) {
        // The wait is a duration: the monotonic clock bounds it, and a
        // signal does not start it again.
        const uint64_t end = board_monotonic_ms() + timeout_ms;
        // Failure is the default from here on; only a clean SO_ERROR turns it into success.
        r = -1;
        for (;;) {
            const uint64_t now = board_monotonic_ms();
            if (now >= end) {
                errno = ETIMEDOUT;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            // Only the time still left is waited for. After 300 of 1000 ms a signal leads to a
            // further wait of 700, not 1000.
            const int n = poll(&p, 1, static_cast<int>(end - now));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            // A poll that ran out goes back to the clock check, the one place that sets ETIMEDOUT.
            if (n == 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            // A failed connect makes the socket writable too, so POLLOUT alone proves nothing;
            // SO_ERROR holds the real outcome.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                r = 0;
            } else {
                errno = err != 0 ? err : ECONNREFUSED;
            }
            break;
        }
    }
    // Restoring the flags may change errno, which the caller needs to tell a time-out from a
    // refusal.
    const int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return r == 0 ? 0 : -1;
}

extern "C" int unw_bind(int fd, uint32_t addr, uint16_t port) {
    if (fd < 0) return fd + kBadFdBase;
    sockaddr_in sa = make_addr(addr, port);
    // Through the board: the host board keeps the station's address local.
    return board_bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

// Binds to port 0, which lets the system choose a free port; only the local address is fixed.
extern "C" int unw_socket_bind(int fd, const char *ip) {
    if (ip == nullptr) return kBadFdBase;
    if (fd < 0) return fd + kBadFdBase;
    uint32_t addr;
    if (unw_str2addr_chk(ip, &addr) != 0) return -1;
    return unw_bind(fd, addr, 0) == 0 ? 0 : -1;
}

extern "C" int unw_listen(int fd, int backlog) {
    if (fd < 0) return fd + kBadFdBase;
    return listen(fd, backlog);
}

// addr and port may be null when the peer does not matter. The caller owns the returned
// descriptor.
extern "C" int unw_accept(int fd, uint32_t *addr, uint16_t *port) {
    if (fd < 0) return fd + kBadFdBase;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int c = accept4(fd, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_CLOEXEC);
    if (c < 0) return -1;
    if (addr != nullptr) *addr = ntohl(sa.sin_addr.s_addr);
    if (port != nullptr) *port = ntohs(sa.sin_port);
    return c;
}

extern "C" int unw_send(int fd, const void *buf, uint32_t len) {
    if (fd < 0) return fd + kBadFdBase;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process. Fewer than len bytes may be taken.
    return static_cast<int>(send(fd, buf, len, MSG_NOSIGNAL));
}

extern "C" int unw_recv(int fd, void *buf, uint32_t len) {
    if (fd < 0) return fd + kBadFdBase;
    return static_cast<int>(recv(fd, buf, len, 0));
}

extern "C" int unw_send_to(int fd, const void *buf, uint32_t len, uint32_t addr, uint16_t port) {
    if (fd < 0) return fd + kBadFdBase;
    sockaddr_in sa = make_addr(addr, port);
    // Through the board: broadcasts and multicasts stay on the host board.
    return static_cast<int>(board_sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
}

extern "C" int unw_recvfrom(int fd, void *buf, uint32_t len, uint32_t *addr, uint16_t *port) {
    if (fd < 0) return fd + kBadFdBase;
    sockaddr_in sa{};
    socklen_t slen = sizeof sa;
    int n = static_cast<int>(recvfrom(fd, buf, len, 0, reinterpret_cast<sockaddr *>(&sa), &slen));
    // The sender is filled in only when data arrived; after an error or an empty datagram addr and
    // port keep their old values.
    if (n > 0) {
        if (addr != nullptr) *addr = ntohl(sa.sin_addr.s_addr);
        if (port != nullptr) *port = ntohs(sa.sin_port);
    }
    return n;
}

// Returns nd_size once everything is there, -1 for a bad buffer, and -2 for an error, end of
// stream or time-out. Bytes received before a -2 stay in buf, but their number is not reported.
extern "C" int unw_recv_nd_size(int fd, void *buf, uint32_t buf_size, uint32_t nd_size) {
    if (buf == nullptr || buf_size < nd_size) return -1;
    if (nd_size == 0) return 0;
    if (fd < 0) return fd + kBadFdBase;
    // "Try again" is retried, but not for ever: once the socket's receive
    // time-out passes with nothing received the call gives up, so a silent
    // peer cannot hold the caller.
    timeval tv{};
    socklen_t tl = sizeof tv;
    // 0 stands for no time-out, and then retrying has no time limit. A socket time-out of 2.5 s
    // gives 2500.
    uint64_t limit_ms = 0;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tl) == 0)
        limit_ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    auto *p = static_cast<uint8_t *>(buf);
    uint32_t got = 0;
    uint32_t last_data = uni_system_get_tick();
    while (got < nd_size) {
        int n = unw_recv(fd, p + got, nd_size - got);
        if (n > 0) {
            got += static_cast<uint32_t>(n);
            // Restarted with each piece of data, so the limit applies to silence and not to the
            // whole transfer.
            last_data = uni_system_get_tick();
            continue;
        }
        if (n < 0 && is_retry(unw_get_errno())) {
            // The unsigned 32-bit difference survives a wrap of the tick: from 0xFFFFFFF0 to
            // 0x00000010 gives 32.
            if (limit_ms != 0 && static_cast<uint32_t>(uni_system_get_tick() - last_data) >= limit_ms) return -2;
            // A non-blocking socket returns at once, so without the pause this loop would spin.
            uni_system_sleep(10);
            continue;
        }
        return -2;  // error or end of stream before the need was met
    }
    return static_cast<int>(got);
}

// maxfd is the highest descriptor plus one, as select wants it. ms 0 waits without limit rather
// than polling; 1500 becomes 1 s and 500000 us.
extern "C" int unw_select(int maxfd, fd_set *readfds, fd_set *writefds, fd_set *errorfds, uint32_t ms) {
    if (maxfd < 1) return maxfd + kBadFdBase;
    if (ms == 0) return select(maxfd, readfds, writefds, errorfds, nullptr);
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    return select(maxfd, readfds, writefds, errorfds, &tv);
}

extern "C" int unw_set_block(int fd, int block) {
    if (fd < 0) return fd + kBadFdBase;
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return -1;
    // Only the value 1 selects blocking mode. The other status flags are carried over.
    fl = block == 1 ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl) < 0 ? -1 : 0;
}

// Tells whether the call that just failed would have blocked: 1 needs both a non-blocking
// descriptor and EAGAIN still in errno. Call it straight after the failure.
extern "C" int unw_get_nonblock(int fd) {
    if (fd < 0) return -1;
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || (fl & O_NONBLOCK) == 0) return 0;
    return errno == EAGAIN ? 1 : 0;
}

// 0 ms removes the time-out, since the socket options take zero as none. Any type other than
// UNW_SET_RECV_TMOUT sets the send side.
extern "C" int unw_set_timeout(int fd, int ms, int type) {
    if (fd < 0) return fd + kBadFdBase;
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    int opt = type == UNW_SET_RECV_TMOUT ? SO_RCVTIMEO : SO_SNDTIMEO;
    return setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0 ? 0 : -1;
}

namespace {
int set_int_opt(int fd, int level, int opt, int v) {
    if (fd < 0) return fd + kBadFdBase;
    return setsockopt(fd, level, opt, &v, sizeof v) == 0 ? 0 : -1;
}
}  // namespace

extern "C" int unw_set_reuse(int fd) { return set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1); }
// Small writes then go out at once instead of waiting for earlier data to be acknowledged.
extern "C" int unw_disable_nagle(int fd) { return set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1); }
extern "C" int unw_set_broadcast(int fd) { return set_int_opt(fd, SOL_SOCKET, SO_BROADCAST, 1); }

// idle and intr are in seconds, cnt is a number of probes. Every option is tried even after one
// has failed, and a single failure makes the result -1.
extern "C" int unw_set_keepalive(int fd, int enable, uint32_t idle, uint32_t intr, uint32_t cnt) {
    if (fd < 0) return fd + kBadFdBase;
    int r = 0;
    r |= set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, enable);
    r |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle));
    r |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(intr));
    r |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(cnt));
    return r == 0 ? 0 : -1;
}

extern "C" int unw_set_cloexec(int fd) {
    if (fd < 0) return fd + kBadFdBase;
    int fl = fcntl(fd, F_GETFD, 0);
    if (fl < 0) return -1;
    return fcntl(fd, F_SETFD, fl | FD_CLOEXEC) < 0 ? -1 : 0;
}

// inet_pton accepts only the full four-part form, so "10.0.0" is rejected. *addr is written on
// success alone.
extern "C" int unw_str2addr_chk(const char *ip, uint32_t *addr) {
    in_addr a{};
    if (ip == nullptr || addr == nullptr || inet_pton(AF_INET, ip, &a) != 1) return -1;
    *addr = ntohl(a.s_addr);
    return 0;
}

extern "C" uint32_t unw_str2addr(const char *ip) {
    uint32_t a = 0;
    return unw_str2addr_chk(ip, &a) == 0 ? a : 0;
}

// A repeated call returns -1 and keeps the stored entries.
extern "C" int unw_dns_cache_init(void) {
    dns_cache &c = cache();
    std::lock_guard<std::mutex> lk(c.lock);
    if (c.inited) return -1;
    memset(c.entries, 0, sizeof c.entries);
    c.inited = true;
    return 0;
}

// Asks the external function if one is registered, else the cache and, on a miss, the resolver,
// whose answer is then stored. Failures are not stored, so the next call asks again.
extern "C" int unw_gethostbyname(const char *host, uint32_t *addr) {
    if (host == nullptr || addr == nullptr) return kBadFdBase;
    dns_cache &c = cache();
    unw_gethostbyname_fn resolver;
    unw_gethostbyname_fn external;
    bool use_cache;
    {
        // The callbacks are copied under the lock and called without it, so they may use the cache
        // functions themselves.
        std::lock_guard<std::mutex> lk(c.lock);
        external = c.external;
        use_cache = c.inited && external == nullptr;
        if (use_cache) {
            for (const dns_cache_entry &e : c.entries) {
                if (name_eq(e.name, host)) {
                    *addr = e.addr;
                    return 0;
                }
            }
        }
        resolver = c.resolver != nullptr ? c.resolver : system_resolve;
    }
    if (external != nullptr) return external(host, addr);
    // The lookup runs without the cache lock: one slow name must not hold up
    // every other lookup.
    uint32_t a = 0;
    if (resolver(host, &a) != 0) {
        printf("gethostbyname error %d\n", errno);
        // Makes the system resolver read its configuration again, so that a later lookup can use
        // changed name servers. This call still fails.
        if (res_init() == 0)
            printf("call kova_hal_net_res_init\n");
        else
            printf("res init failed %d\n", errno);
        return kBadFdBase;
    }
    *addr = a;
    if (use_cache) {
        std::lock_guard<std::mutex> lk(c.lock);
        cache_store(c, host, a);
    }
    return 0;
}

// A name that is not stored also gives 0; -1 means a null host or a cache not yet set up.
extern "C" int unw_clear_dns_cache(const char *host) {
    dns_cache &c = cache();
    std::lock_guard<std::mutex> lk(c.lock);
    if (!c.inited || host == nullptr) return -1;
    for (dns_cache_entry &e : c.entries) {
        if (name_eq(e.name, host)) {
            printf("clean dns info for %s\n", host);
            memset(&e, 0, sizeof e);
            // One hit is enough, because cache_store keeps each name at most once.
            break;
        }
    }
    return 0;
}

extern "C" int unw_clear_all_dns_cache(void) {
    dns_cache &c = cache();
    std::lock_guard<std::mutex> lk(c.lock);
    if (!c.inited) return -1;
    memset(c.entries, 0, sizeof c.entries);
    return 0;
}

// Null goes back to the cache. Its entries are kept meanwhile and answer again afterwards.
extern "C" int unw_register_gethostbyname(unw_gethostbyname_fn fn) {
    printf("register extern gethostbyname\n");
    dns_cache &c = cache();
    std::lock_guard<std::mutex> lk(c.lock);
    c.external = fn;
    return 0;
}

// Names already stored are still answered from the cache; the new resolver sees only the misses.
extern "C" void unw_set_dns_resolver(unw_gethostbyname_fn fn) {
    dns_cache &c = cache();
    std::lock_guard<std::mutex> lk(c.lock);
    c.resolver = fn;
}

// Resolves, creates the socket, then connects once. On success the caller owns *fd, which keeps
// the send time-out; on failure *fd is -1 once the arguments have been accepted.
extern "C" int unw_tcp_connect_host(int *fd, const char *host, uint16_t port, int retries, int timeout_ms) {
    if (fd == nullptr || host == nullptr) return -1;
    *fd = -1;
    uint32_t addr = 0;
    // A dotted address is recognised by its form, not by its first character
    // ("1cloud.example.com" is a name).
    if (unw_str2addr_chk(host, &addr) != 0 && unw_gethostbyname(host, &addr) != 0) {
        unw_clear_dns_cache(host);
        printf("Socket creation for %s:%d failed\n", host, port);
        return -1;
    }
    int s = -1;
    // retries counts the extra attempts to create the socket, not to connect: 2 means up to three
    // attempts with a second between them. A negative value makes none and ends in failure.
    for (int i = 0; i <= retries; ++i) {
        s = unw_socket_create(UNW_TRANS_TCP);
        if (s >= 0) break;
        if (i < retries) uni_system_sleep(1000);
    }
    if (s < 0) {
        printf("Unable to create socket\n");
        unw_clear_dns_cache(host);
        printf("Socket creation for %s:%d failed\n", host, port);
        return -1;
    }
    *fd = s;
    // Set before connecting because on Linux the send time-out also bounds a blocking connect.
    unw_set_timeout(s, timeout_ms, UNW_SET_SEND_TMOUT);
    printf("Connecting .. %s:%d\n", host, port);
    if (unw_connect(s, addr, port) != 0) {
        printf("tcp connect failed %s:%d errno=%d\n", host, port, errno);
        close(s);
        // -1, not 0: descriptor 0 belongs to someone else.
        *fd = -1;
        // The stored address may be out of date, so the next attempt resolves the name anew.
        unw_clear_dns_cache(host);
        return -1;
    }
    printf("Connected .. sockfd: %d\n", s);
    return 0;
}
