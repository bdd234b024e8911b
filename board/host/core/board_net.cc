// Host board: datagram sends. Broadcasts and multicasts stay on the
// machine: they go to 127.0.0.1 at their port, and their destinations are
// logged in run/datagrams.log under the root.
#include "board/board.h"
#include "board_host_internal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Steers IPv4 sends and binds so that traffic meant for many receivers can be exercised on one
// machine. board_sendto() passes single-host destinations through and logs the others before it
// redirects them, while board_bind() moves addresses the machine does not hold to loopback, where
// the redirected datagrams arrive. Inside the test namespace both leave addresses alone.
// Interfaces and namespace are looked up afresh when needed, so changes take effect at once.
bool is_interface_broadcast(in_addr_t addr) {
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs *i = list; i && !found; i = i->ifa_next) {
        // The broadcast address shares its storage with the peer address of a point-to-point link,
        // so the flag must confirm which of the two it is.
        if (!i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST)) continue;
        found = reinterpret_cast<const sockaddr_in *>(i->ifa_broadaddr)->sin_addr.s_addr == addr;
    }
    ::freeifaddrs(list);
    return found;
}

// Broadcast (limited or an interface's directed one) or multicast.
bool leaves_for_many(const sockaddr_in &sa) {
    const uint32_t a = ntohl(sa.sin_addr.s_addr);
    if (a == 0xFFFFFFFFu || (a & 0xF0000000u) == 0xE0000000u) return true;
    return is_interface_broadcast(sa.sin_addr.s_addr);
}

// True inside the namespace a test made and named in KOVA_BOARD_NETNS: the
// process's own network namespace is that bind-mounted one, never the
// machine's.
bool in_test_namespace() {
    const char *name = std::getenv("KOVA_BOARD_NETNS");
    // The name must be a single entry under /run/netns/, so separators and ".." are refused.
    if (!name || !*name || std::strchr(name, '/') || std::strcmp(name, "..") == 0) return false;
    struct stat named, own;
    const std::string path = std::string("/run/netns/") + name;
    if (::stat(path.c_str(), &named) != 0 || ::stat("/proc/self/ns/net", &own) != 0) return false;
    // Device and inode together identify a namespace. When either stat fails the process counts as
    // outside, and sends stay on loopback.
    return named.st_dev == own.st_dev && named.st_ino == own.st_ino;
}

// An address one of the machine's interfaces holds.
bool is_local_address(in_addr_t addr) {
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs *i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        found = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == addr;
    }
    ::freeifaddrs(list);
    return found;
}

std::mutex g_log_mu;

void log_datagram(const sockaddr_in &sa, size_t len) {
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    const std::string dir = std::string(board_root()) + "/run";
    std::lock_guard<std::mutex> lk(g_log_mu);
    board_host_make_dirs(dir);
    FILE *f = std::fopen((dir + "/datagrams.log").c_str(), "ae");
    // A log that cannot be opened is skipped; the datagram is still sent.
    if (!f) return;
    std::fprintf(f, "%s:%u %zu\n", ip, static_cast<unsigned>(ntohs(sa.sin_port)), len);
    std::fclose(f);
}

}  // namespace

extern "C" ssize_t board_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *dest,
                                socklen_t dest_len) {
    // Other families, short addresses and the null destination of a connected socket go to the
    // kernel as they are.
    if (!dest || dest->sa_family != AF_INET || dest_len < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return ::sendto(fd, buf, len, flags, dest, dest_len);
    sockaddr_in sa;
    // The copy avoids relying on the caller's alignment and lets the address be changed without
    // touching the caller's.
    std::memcpy(&sa, dest, sizeof sa);
    if (!leaves_for_many(sa)) return ::sendto(fd, buf, len, flags, dest, dest_len);
    // Logged before the redirect, so the line shows the destination the caller asked for.
    log_datagram(sa, len);
    if (in_test_namespace()) return ::sendto(fd, buf, len, flags, dest, dest_len);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd, buf, len, flags, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
}

extern "C" int board_bind(int fd, const struct sockaddr *addr, socklen_t len) {
    if (!addr || addr->sa_family != AF_INET || len < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return ::bind(fd, addr, len);
    sockaddr_in sa;
    std::memcpy(&sa, addr, sizeof sa);
    const uint32_t a = ntohl(sa.sin_addr.s_addr);
    if (a == INADDR_ANY || (a >> 24) == 127 || in_test_namespace() || is_local_address(sa.sin_addr.s_addr))
        return ::bind(fd, addr, len);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
}

// The result is in host byte order (0x7F000001), so it needs htonl before it goes into a
// sockaddr_in. On -1 *addr is left unchanged.
extern "C" int board_resolve(const char *host, uint32_t *addr) {
    if (!host || !addr) return -1;
    static const char kLocal[] = "localhost";
    const size_t n = std::strlen(host), k = sizeof kLocal - 1;
    // Names compare without case; a trailing dot names the same host.
    std::string h(host, n && host[n - 1] == '.' ? n - 1 : n);
    for (char &c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The length test asks for at least one character before the suffix: "a.localhost" has 11,
    // more than 10, while ".localhost" has exactly 10 and fails.
    const bool local = h == kLocal || (h.size() > k + 1 && h.compare(h.size() - k - 1, k + 1, ".localhost") == 0);
    if (!local) return -1;
    *addr = INADDR_LOOPBACK;
    return 0;
}
