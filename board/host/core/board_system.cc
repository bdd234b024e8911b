// Host board: reboot, clocks, serial ports, SD card, Ethernet
// link, message-queue keys and thread scheduling.
#include "board/board.h"
#include "board/board_host.h"
#include "board_common.h"
#include "board_host_internal.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// ---- Power -----------------------------------------------------------------

extern "C" void board_reboot(const char *reason) {
    std::string log = std::string(board_root()) + "/run/reboot.log";
    std::string dir = log.substr(0, log.rfind('/'));
    board_host_make_dirs(dir);
    FILE *f = std::fopen(log.c_str(), "ae");
    if (f) {
        // The device clock keeps the station's local time: the line shows it
        // as a date a person reads, not as a count.
        const uint64_t ms = board_wall_ms();
        const time_t secs = static_cast<time_t>(ms / 1000u);
        struct tm tm {};
        char when[32] = "?";
        // The count already stands for local time, so it is formatted with gmtime_r; localtime_r
        // would apply the time zone on top.
        if (gmtime_r(&secs, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        std::fprintf(f, "%s.%03u (device clock) reboot %s\n", when, static_cast<unsigned>(ms % 1000u),
                     reason ? reason : "");
        // fflush hands the line to the kernel and fsync then puts it on disk, in that order,
        // before the process ends.
        std::fflush(f);
        ::fsync(fileno(f));
        std::fclose(f);
    }
    // _exit runs no exit handlers and flushes no streams, so output still buffered elsewhere in
    // the process is written out here.
    std::fflush(nullptr);
    ::_exit(BOARD_REBOOT_EXIT_STATUS);
}

// ---- Clocks ----------------------------------------------------------------

namespace {

// Guards g_clock_ops. The atomic flag beside it lets the usual case, no replaced clock, go without
// the lock.
std::mutex g_clock_mu;
board_clock_ops g_clock_ops;
std::atomic<bool> g_clock_replaced{false};
// Signed nanoseconds added to the machine's real-time clock; zero until board_set_wall_ms() stores
// a difference.
std::atomic<int64_t> g_wall_offset_ns{0};

uint64_t real_ns(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Copies the operations out, so callbacks run with the mutex released and may call the clock
// functions themselves. A call under way keeps using its copy after the clock is changed, so ctx
// must outlive such calls.
bool replaced(board_clock_ops &ops) {
    if (!g_clock_replaced.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lk(g_clock_mu);
    ops = g_clock_ops;
    return true;
}

}  // namespace

extern "C" void board_set_clock(const board_clock_ops *ops) {
    std::lock_guard<std::mutex> lk(g_clock_mu);
    if (ops) {
        g_clock_ops = *ops;
        // Set after the copy, with release order, so a thread that sees the flag also finds the
        // operations filled in.
        g_clock_replaced.store(true, std::memory_order_release);
    } else {
        // A thread may have seen the flag just before this and be waiting for the lock. It then
        // copies null operations, and since callers test each pointer before use, it falls back to
        // the real clock.
        g_clock_ops = board_clock_ops{};
        g_clock_replaced.store(false, std::memory_order_release);
    }
}

extern "C" uint64_t board_monotonic_ns(void) {
    board_clock_ops ops;
    if (replaced(ops) && ops.monotonic_ns) return ops.monotonic_ns(ops.ctx);
    return real_ns(CLOCK_MONOTONIC);
}

extern "C" uint64_t board_monotonic_us(void) { return board_monotonic_ns() / 1000u; }
extern "C" uint64_t board_monotonic_ms(void) { return board_monotonic_ns() / 1000000u; }

extern "C" uint64_t board_wall_ns(void) {
    board_clock_ops ops;
    if (replaced(ops) && ops.wall_ns) return ops.wall_ns(ops.ctx);
    // A negative offset works through unsigned wrap-around: 5000 plus the cast of -2000 gives
    // 3000.
    return real_ns(CLOCK_REALTIME) + static_cast<uint64_t>(g_wall_offset_ns.load());
}

extern "C" uint64_t board_wall_ms(void) { return board_wall_ns() / 1000000u; }

extern "C" int board_set_wall_ms(uint64_t posix_ms) {
    board_clock_ops ops;
    if (replaced(ops) && ops.set_wall_ms) return ops.set_wall_ms(ops.ctx, posix_ms);
    // The machine's clock is never changed: the host board keeps an offset.
    int64_t want = static_cast<int64_t>(posix_ms) * 1000000;
    // Stores the difference to the real clock: asking for 5 s while the machine says 8 s keeps -3
    // s. The board's clock runs on from there, and the monotonic clock is not affected.
    g_wall_offset_ns.store(want - static_cast<int64_t>(real_ns(CLOCK_REALTIME)));
    return 0;
}

extern "C" void board_sleep_us(uint64_t us) {
    board_clock_ops ops;
    if (replaced(ops) && ops.sleep_ns) {
        ops.sleep_ns(ops.ctx, us * 1000u);
        return;
    }
    struct timespec ts;
    // 1500000 us splits into 1 s and 500000000 ns; tv_nsec has to stay below one second or
    // nanosleep refuses it.
    ts.tv_sec = static_cast<time_t>(us / 1000000u);
    ts.tv_nsec = static_cast<long>((us % 1000000u) * 1000u);
    // On a signal nanosleep writes the time left into ts, so the next round sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

extern "C" void board_sleep_ms(uint32_t ms) { board_sleep_us(static_cast<uint64_t>(ms) * 1000u); }

// Callers must loop and check their condition again. With a clock that has only sleep_ns, a 250 ms
// wait returns after 10 ms without word having been looked at.
extern "C" void board_wait_ms(uint32_t *word, uint32_t seen, uint32_t ms) {
    board_clock_ops ops;
    if (replaced(ops)) {
        if (ops.wait_ns) {
            ops.wait_ns(ops.ctx, static_cast<uint64_t>(ms) * 1000000u, word, seen);
            return;
        }
        if (ops.sleep_ns) {
            // A clock that cannot be woken is slept on in short slices, so a
            // wake is seen within one.
            ops.sleep_ns(ops.ctx, static_cast<uint64_t>(ms < 10u ? ms : 10u) * 1000000u);
            return;
        }
    }
    board_futex_wait_ms(word, seen, ms);
}

extern "C" void board_wake(uint32_t *word) {
    // The futex is woken even under a replaced clock, because a thread may have begun a real wait
    // before the clock was replaced or because it has no wait of its own.
    board_futex_wake(word);
    board_clock_ops ops;
    if (replaced(ops) && ops.wake) ops.wake(ops.ctx);
}

// ---- Serial ports ------------------------------------------------------------

extern "C" int board_serial_open(const char *dev_path, int baud) {
    // Zero marks a baud rate without a matching speed; it is refused before the port is opened.
    speed_t speed = board_serial_speed(baud);
    if (!speed) {
        errno = EINVAL;
        return -1;
    }
    std::string p;
    if (!board_host_map(dev_path, p)) return -1;
    // O_NOCTTY keeps the port from becoming the process's controlling terminal, through which a
    // hang-up would signal the process.
    int fd = ::open(p.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (board_serial_set_line(fd, speed) != 0) {
        // close may change errno, so the cause of the failure is saved across it.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Plays a serial port with a pseudo-terminal. The device path becomes a link to the slave, which
// board_serial_open() then opens like a real port. The returned master is the far end of the line,
// and the caller owns and closes it.
extern "C" int board_host_serial_create(const char *dev_path) {
    std::string link;
    if (!board_host_map(dev_path, link)) return -1;
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    char name[256];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return -1;
    }
    // Raw from the start so nothing is echoed or translated before the
    // station opens its end.
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The line settings belong to the pseudo-terminal, so they remain after this descriptor is
    // closed while the master stays open. A failure here does not stop the creation.
    if (slave >= 0) {
        board_serial_set_line(slave, B115200);
        ::close(slave);
    }
    // symlink needs the parent folder and fails on an existing name, so the folder is made and a
    // link from an earlier run removed first.
    board_host_make_dirs(link.substr(0, link.rfind('/')));
    ::unlink(link.c_str());
    if (::symlink(name, link.c_str()) != 0) {
        ::close(master);
        return -1;
    }
    return master;
}

// ---- SD card -----------------------------------------------------------------

extern "C" int board_sd_present(void) { return board_access("/dev/mmcblk0", F_OK) == 0 ? 1 : 0; }

namespace {

// Taken before MountTableLock, so the threads of this process queue here and only one at a time
// tries for the lock folder.
std::mutex g_mount_mu;

// The mount table is shared with the mount and umount stand-ins, which run
// as other processes: both sides take this lock folder (made atomically).
// Bounded: a lock left by a killed tool is broken after about two seconds.
class MountTableLock {
public:
    MountTableLock() : path_(board_host_state_path("mounts.lock")) {
        // 800 tries with 5 ms between them make about 4 s. At try 400, after about 2 s, the folder
        // is removed once, and the next try can take it.
        for (int i = 0; i < 800; ++i) {
            if (::mkdir(path_.c_str(), 0700) == 0) {
                held_ = true;
                return;
            }
            // On a root without its state folder the lock cannot be made at all; the folder is
            // created here and the next round tries again.
            if (errno == ENOENT) board_host_make_dirs(board_host_state_path(""));
            if (i == 400) ::rmdir(path_.c_str());
            struct timespec ts{0, 5000000};
            nanosleep(&ts, nullptr);
        }
    }
    ~MountTableLock() {
        // Only a lock this object made is removed; after a timeout the folder belongs to another
        // holder.
        if (held_) ::rmdir(path_.c_str());
    }
    MountTableLock(const MountTableLock &) = delete;
    MountTableLock &operator=(const MountTableLock &) = delete;

private:
    std::string path_;
    bool held_ = false;
};

std::vector<std::string> read_lines(const std::string &path) {
    std::string text;
    std::vector<std::string> lines;
    // A missing table reads as an empty one, so the first mount on a root needs no preparation.
    if (!board_host_read_file(path, text)) return lines;
    std::istringstream is(text);
    std::string l;
    while (std::getline(is, l))
        if (!l.empty()) lines.push_back(l);
    return lines;
}

// Counts from zero: in "/dev/mmcblk0p1 /mnt/sdcard vfat" field 1 is "/mnt/sdcard". A line with too
// few fields gives an empty string.
std::string field(const std::string &line, int n) {
    std::istringstream is(line);
    std::string f;
    for (int i = 0; i <= n; ++i)
        if (!(is >> f)) return "";
    return f;
}

}  // namespace

extern "C" int board_mount(const char *source, const char *target, const char *fstype, unsigned long flags,
                           const void *data) {
    (void)data;
    // norm is the device path written to the table; mapped is the host folder behind it, used to
    // check that the mount point exists. A mount here is only a table entry, and the kernel is not
    // asked to mount anything.
    std::string norm, mapped;
    if (!source || !*source || !target || !board_host_normalise(target, norm) || !board_host_map(target, mapped)) {
        errno = EINVAL;
        return -1;
    }
    std::string src(source), type(fstype && *fstype ? fstype : "auto");
    // The table is split on white space: names holding any are refused.
    if (src.find_first_of(" \t\n") != std::string::npos || type.find_first_of(" \t\n") != std::string::npos ||
        norm.find_first_of(" \t\n") != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    // Only sources under /dev/ need a node; a name such as "tmpfs" passes without one.
    if (src.rfind("/dev/", 0) == 0 && board_access(source, F_OK) != 0) {
        errno = ENODEV;  // no card in the slot
        return -1;
    }
    struct stat st;
    if (::stat(mapped.c_str(), &st) != 0) return -1;  // ENOENT: no mount point
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (type == "auto") {
        // The card's file system, as the kernel would detect it.
        std::string fs_text;
        type = board_host_read_file(board_host_state_path("sd/fstype"), fs_text) ? field(fs_text, 0) : "";
        // A missing or blank state file leaves the type empty, which would shift the fields of the
        // table line.
        if (type.empty()) type = "vfat";
    }
    // Reading the table, checking it and writing it back must be one step; otherwise two mounts at
    // once could each write a table without the other's line.
    std::lock_guard<std::mutex> lk(g_mount_mu);
    MountTableLock table_lock;
    std::string table = std::string(board_root()) + "/proc/mounts";
    auto lines = read_lines(table);
    // A target already listed is refused whatever its source, so this call adds no second line for
    // it.
    for (auto &l : lines)
        if (field(l, 1) == norm) {
            errno = EBUSY;
            return -1;
        }
    std::string text;
    for (auto &l : lines) text += l + "\n";
    text += board_host_mount_line(src, norm, type, (flags & MS_RDONLY) != 0);
    return board_host_write_file(table, text) ? 0 : -1;
}

extern "C" int board_umount(const char *target) {
    std::string norm;
    if (!target || !board_host_normalise(target, norm)) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lk(g_mount_mu);
    MountTableLock table_lock;
    std::string table = std::string(board_root()) + "/proc/mounts";
    auto lines = read_lines(table);
    std::string text;
    bool found = false;
    for (auto &l : lines) {
        // Only the first line for the target is dropped. The match is on field 1, so passing the
        // source device instead ends in EINVAL.
        if (!found && field(l, 1) == norm) {
            found = true;
            continue;
        }
        text += l + "\n";
    }
    if (!found) {
        errno = EINVAL;
        return -1;
    }
    return board_host_write_file(table, text) ? 0 : -1;
}

// One line of the mount table, in the kernel's form: the options begin with
// "rw," or "ro," (readers look for "ro,"). The mount stand-in writes the
// same form.
std::string board_host_mount_line(const std::string &source, const std::string &target, const std::string &fstype,
                                  bool read_only) {
    // The line brings its own newline, so callers append it to the table text as it is.
    return source + " " + target + " " + fstype + (read_only ? " ro,relatime 0 0\n" : " rw,relatime 0 0\n");
}

// Records the card's state and then brings the device nodes into line with it. The nodes exist
// only when the card is in and the kdrv_sdmmc driver is listed; in any other case both are
// removed. board_sd_present() looks only at the first node.
extern "C" int board_host_set_sd_card(int inserted) {
    if (!board_host_write_file(board_host_state_path("sd/inserted"), inserted ? "1\n" : "0\n")) return -1;
    std::string modules;
    // The result is not needed: without a modules file the text stays empty, which counts as no
    // driver.
    board_host_read_file(board_host_state_path("modules"), modules);
    bool driver = false;
    std::istringstream is(modules);
    for (std::string l; std::getline(is, l);)
        if (field(l, 0) == "kdrv_sdmmc") driver = true;
    const std::string dev = std::string(board_root()) + "/dev/";
    for (const char *node : {"mmcblk0", "mmcblk0p1"}) {
        if (inserted && driver) {
            // The nodes are empty plain files, as their presence is what board_access() tests. A
            // node that is already gone is no error below.
            if (!board_host_write_file(dev + node, "")) return -1;
        } else if (::unlink((dev + node).c_str()) != 0 && errno != ENOENT) {
            return -1;
        }
    }
    return 0;
}

// ---- Network -------------------------------------------------------------------

extern "C" int board_eth_link(const char *ifname) {
    // The name becomes a folder in the state path, as in "net/eth0/carrier", so it may not hold a
    // separator.
    if (!ifname || !*ifname || std::strchr(ifname, '/')) {
        errno = EINVAL;
        return -1;
    }
    std::string text;
    if (!board_host_read_file(board_host_state_path(std::string("net/") + ifname + "/carrier"), text)) {
        errno = ENODEV;
        return -1;
    }
    // An interface taken down ("ifconfig eth0 down") reports no link, as
    // the driver does; a cable in place shows again once it is up.
    std::string up;
    if (board_host_read_file(board_host_state_path(std::string("net/") + ifname + "/up"), up) &&
        std::atoi(up.c_str()) == 0)
        return 0;
    return std::atoi(text.c_str()) ? 1 : 0;
}

extern "C" int board_host_set_eth_link(const char *ifname, int up) {
    if (!ifname || !*ifname || std::strchr(ifname, '/')) {
        errno = EINVAL;
        return -1;
    }
    // Writing the file also creates the "net/<ifname>" folder, which is what board_packet_socket()
    // looks for to decide that the interface exists.
    return board_host_write_file(board_host_state_path(std::string("net/") + ifname + "/carrier"),
                                 up ? "1\n" : "0\n")
               ? 0
               : -1;
}

namespace {

std::mutex g_packet_mu;
// Entries are never erased, so both ends stay open for the life of the process and callers receive
// duplicates.
std::map<std::string, std::pair<int, int>> g_packet_pairs;  // ifname -> (capture end, feeding end)

// The two ends for an interface, made on first use.
bool packet_pair(const std::string &ifname, std::pair<int, int> &ends) {
    std::lock_guard<std::mutex> lk(g_packet_mu);
    auto it = g_packet_pairs.find(ifname);
    if (it == g_packet_pairs.end()) {
        int sv[2];
        // Datagram sockets keep message boundaries: one write on the feeding end is one read on
        // the capture end.
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        it = g_packet_pairs.emplace(ifname, std::make_pair(sv[0], sv[1])).first;
    }
    ends = it->second;
    return true;
}

// Allows at most 15 characters, the length Linux allows for interface names. "." and ".." pass the
// character test but would name other folders, so they are refused separately.
bool valid_ifname(const char *ifname) {
    if (!ifname || !*ifname || std::strlen(ifname) >= 16) return false;
    for (const char *p = ifname; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-' && *p != '.') return false;
    return std::strcmp(ifname, ".") != 0 && std::strcmp(ifname, "..") != 0;
}

}  // namespace

extern "C" int board_packet_socket(const char *ifname) {
    if (!valid_ifname(ifname)) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (::stat(board_host_state_path(std::string("net/") + ifname).c_str(), &st) != 0) {
        errno = ENODEV;  // no such interface on the board (no Wi-Fi driver loaded)
        return -1;
    }
    std::pair<int, int> ends;
    if (!packet_pair(ifname, ends)) return -1;
    // The caller owns this duplicate and may close it freely. Duplicates share one queue, so two
    // captures on an interface divide the datagrams between them instead of each seeing all.
    return ::fcntl(ends.first, F_DUPFD_CLOEXEC, 0);
}

extern "C" int board_host_packet_peer(const char *ifname) {
    if (!valid_ifname(ifname)) {
        errno = EINVAL;
        return -1;
    }
    // The interface need not exist yet: its feeding end can be taken early, and what is written
    // waits in the socket until a capture reads it.
    std::pair<int, int> ends;
    if (!packet_pair(ifname, ends)) return -1;
    return ::fcntl(ends.second, F_DUPFD_CLOEXEC, 0);
}

// ---- System V keys -------------------------------------------------------------

extern "C" key_t board_host_msg_key_of(long pid, int n) {
    const char *env = std::getenv("KOVA_BOARD_MSGKEY_BASE");
    // Base 0 accepts decimal, 0x and octal text. The process ID plays no part here, so processes
    // with the same setting get the same keys.
    if (env && *env) return static_cast<key_t>(std::strtol(env, nullptr, 0)) + n;
    // The low 16 bits of pid land in bits 8 to 23: pid 0x1234 with n = 2 gives 0x4B123402. That
    // leaves n the range 0 to 255 before it runs into the keys of the next pid.
    return static_cast<key_t>(0x4B000000 | ((pid & 0xFFFF) << 8)) + n;
}

extern "C" key_t board_msg_key(int n) {
    // Read once, so a child forked after the first call goes on using its parent's keys.
    static const long pid = ::getpid();
    return board_host_msg_key_of(pid, n);
}

// ---- Scheduling ------------------------------------------------------------------

extern "C" int board_thread_set_rr(int priority) {
    struct sched_param sp;
    std::memset(&sp, 0, sizeof sp);
    sp.sched_priority = priority;
    // Applies to the calling thread only. The pthread call returns its error number instead of
    // setting errno, so it is copied there below.
    int r = pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
    if (r != 0) {
        errno = r;
        return -1;
    }
    return 0;
}
