// Device board: the seam's calls are the system's own.
#include "board/board.h"
#include "board_common.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netdb.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

// Implements the board calls directly on Linux system calls, so paths, clocks and devices are the
// real ones and the root is the empty string. Many functions pass their arguments straight through
// and leave errno as the system set it. The others add a little work: splitting times into seconds
// and a remainder, keeping errno across a cleanup close, or turning a returned error code into
// errno. The clock readers share one nanosecond helper, while the serial setup and the wakeable
// wait go through the common board code.
extern "C" const char *board_root(void) { return ""; }
// Ignored, as is board_set_clock below: paths and time here cannot be redirected.
extern "C" void board_set_root(const char *) {}

extern "C" int board_map_path(const char *dev_path, char *out, size_t out_size) {
    if (!dev_path || !out) {
        errno = EINVAL;
        return -1;
    }
    size_t n = std::strlen(dev_path);
    // The terminator needs room too: a 5-character path takes a 6-byte buffer. A path that does
    // not fit is refused whole and out stays untouched.
    if (n + 1 > out_size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(out, dev_path, n + 1);
    return 0;
}

extern "C" FILE *board_fopen(const char *p, const char *m) {
    return std::fopen(p, (std::string(m ? m : "") + "e").c_str());  // close-on-exec
}
extern "C" int board_open(const char *p, int flags, ...) {
    mode_t mode = 0;
    // The third argument is read only with O_CREAT, since callers may omit it otherwise and
    // reading an absent variadic argument is undefined.
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return ::open(p, flags | O_CLOEXEC, mode);
}
extern "C" int board_close(int fd) { return ::close(fd); }
extern "C" DIR *board_opendir(const char *p) { return ::opendir(p); }
extern "C" int board_stat(const char *p, struct stat *st) { return ::stat(p, st); }
extern "C" int board_lstat(const char *p, struct stat *st) { return ::lstat(p, st); }
extern "C" int board_access(const char *p, int m) { return ::access(p, m); }
extern "C" int board_mkdir(const char *p, mode_t m) { return ::mkdir(p, m); }
extern "C" int board_mkdirs(const char *p, mode_t m) {
    std::string s(p), cur;
    // Starting at 1 keeps a leading slash from yielding an empty first path: "/a/b" makes "/a",
    // then "/a/b". An empty string makes nothing and returns 0.
    for (size_t i = 1; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '/') {
            cur = s.substr(0, i);
            // EEXIST lets the walk pass over parents that are already there. Another error stops
            // it, leaving the directories made so far.
            if (::mkdir(cur.c_str(), m) != 0 && errno != EEXIST) return -1;
        }
    }
    return 0;
}
extern "C" int board_unlink(const char *p) { return ::unlink(p); }
// Unlike board_unlink, this also removes an empty directory.
extern "C" int board_remove(const char *p) { return std::remove(p); }
extern "C" int board_rename(const char *a, const char *b) { return std::rename(a, b); }
extern "C" int board_rmdir(const char *p) { return ::rmdir(p); }
extern "C" int board_truncate(const char *p, off_t l) { return ::truncate(p, l); }
extern "C" int board_chmod(const char *p, mode_t m) { return ::chmod(p, m); }
extern "C" int board_statfs(const char *p, struct statfs *st) { return ::statfs(p, st); }
extern "C" key_t board_ftok(const char *p, int id) { return ::ftok(p, id); }
extern "C" void *board_dlopen(const char *p, int f) { return ::dlopen(p, f); }

extern "C" int board_system(const char *cmd) { return ::system(cmd); }
extern "C" FILE *board_popen(const char *cmd, const char *mode) { return ::popen(cmd, mode); }
// Streams from board_popen must end here, not in fclose, so that the child is waited for and its
// status returned.
extern "C" int board_pclose(FILE *fp) { return ::pclose(fp); }

// The sync comes first because the reboot call does not flush file data itself. If the reboot is
// refused, the process exits with status 1, so control does not return to the caller.
extern "C" void board_reboot(const char *) {
    ::sync();
    ::reboot(RB_AUTOBOOT);
    ::_exit(1);
}

static uint64_t clk(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    // Widened before multiplying, so the product is computed in 64 bits even where time_t is 32
    // bits.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
extern "C" uint64_t board_monotonic_ns(void) { return clk(CLOCK_MONOTONIC); }
extern "C" uint64_t board_monotonic_us(void) { return board_monotonic_ns() / 1000u; }
extern "C" uint64_t board_monotonic_ms(void) { return board_monotonic_ns() / 1000000u; }
extern "C" uint64_t board_wall_ns(void) { return clk(CLOCK_REALTIME); }
extern "C" uint64_t board_wall_ms(void) { return board_wall_ns() / 1000000u; }
extern "C" int board_set_wall_ms(uint64_t ms) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(ms / 1000u);
    // 1500 ms becomes 1 s and 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000u) * 1000u);
    return ::settimeofday(&tv, nullptr);
}
extern "C" void board_sleep_us(uint64_t us) {
    struct timespec ts{static_cast<time_t>(us / 1000000u), static_cast<long>((us % 1000000u) * 1000u)};
    // An interrupted nanosleep writes the time left back into ts, so the loop sleeps only the rest
    // instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
extern "C" void board_sleep_ms(uint32_t ms) { board_sleep_us(static_cast<uint64_t>(ms) * 1000u); }
// seen must be the value of word read before the caller checked its condition. board_wake
// increments the word, so a wake that lands between that check and the wait makes the wait return
// at once.
extern "C" void board_wait_ms(uint32_t *word, uint32_t seen, uint32_t ms) { board_futex_wait_ms(word, seen, ms); }
extern "C" void board_wake(uint32_t *word) { board_futex_wake(word); }
extern "C" void board_set_clock(const board_clock_ops *) {}

extern "C" int board_serial_open(const char *dev_path, int baud) {
    speed_t speed = board_serial_speed(baud);
    if (!speed) {
        errno = EINVAL;
        return -1;
    }
    // Opened without waiting for carrier; blocking again once CLOCAL is set.
    int fd = ::open(dev_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (board_serial_set_line(fd, speed) != 0) {
        // close may overwrite errno, so the line setup's error is kept for the caller.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

extern "C" int board_sd_present(void) { return ::access("/dev/mmcblk0", F_OK) == 0; }
extern "C" int board_mount(const char *s, const char *t, const char *f, unsigned long fl, const void *d) {
    return ::mount(s, t, f, fl, d);
}
extern "C" int board_umount(const char *t) { return ::umount(t); }

extern "C" int board_eth_link(const char *ifname) {
    // The socket carries no traffic; it only gives the ioctl a descriptor to work on.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    struct ethtool_value ev{ETHTOOL_GLINK, 0};
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // The zeroed struct and the limit of IFNAMSIZ - 1 keep the name terminated; a longer one is
    // cut.
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char *>(&ev);
    int r = ::ioctl(s, SIOCETHTOOL, &ifr);
    ::close(s);
    // 1 is link up, 0 link down, -1 a failed query.
    return r < 0 ? -1 : (ev.data ? 1 : 0);
}

extern "C" int board_packet_socket(const char *ifname) {
    // The protocol is given in network byte order; ETH_P_ALL asks for frames of every protocol,
    // with their link-layer headers.
    int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (s < 0) return -1;
    if (::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, ifname, static_cast<socklen_t>(std::strlen(ifname) + 1)) != 0) {
        int e = errno;
        ::close(s);
        errno = e;
        return -1;
    }
    return s;
}

extern "C" ssize_t board_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *dest,
                                socklen_t dest_len) {
    return ::sendto(fd, buf, len, flags, dest, dest_len);
}

extern "C" int board_bind(int fd, const struct sockaddr *addr, socklen_t len) { return ::bind(fd, addr, len); }

extern "C" int board_resolve(const char *host, uint32_t *addr) {
    if (!host || !addr) return -1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -1;
    int rc = -1;
    for (addrinfo *ai = res; ai && rc != 0; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
        *addr = ntohl(reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr);
        rc = 0;
    }
    ::freeaddrinfo(res);
    return rc;
}

extern "C" key_t board_msg_key(int n) { return 0x1234 + n; }

extern "C" int board_ioctl(int fd, unsigned long req, void *arg) { return ::ioctl(fd, req, arg); }
extern "C" void *board_mmap(void *a, size_t l, int p, int f, int fd, off_t o) { return ::mmap(a, l, p, f, fd, o); }
extern "C" int board_munmap(void *a, size_t l) { return ::munmap(a, l); }

extern "C" int board_thread_set_rr(int prio) {
    struct sched_param sp{};
    sp.sched_priority = prio;
    // The pthread call returns its error code instead of setting errno, so the code is copied
    // there to match the other board calls. Only the calling thread is changed.
    int r = pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
    if (r) {
        errno = r;
        return -1;
    }
    return 0;
}
