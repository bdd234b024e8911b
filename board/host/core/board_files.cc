// Host board: file calls at device paths, mapped under the board root.
#include "board/board.h"
#include "board/board_host.h"
#include "board/board_simdev.h"
#include "board_host_internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <sstream>

// Carries out file calls written with device paths on the host: a path is mapped by
// board_host_map() and the result goes to the matching libc call, whose return value and errno
// reach the caller. When the mapping is refused, the macro returns the given failure value before
// that call is made. Calls on descriptors and mappings are first offered to the board_simdev
// functions, and only what those decline reaches the kernel. The file helpers at the end take host
// paths that are already mapped; the statfs pair keeps its figures through them.
#define MAP_OR_FAIL(dev, var, fail) \
    std::string var;                \
    if (!board_host_map((dev), var)) return fail

extern "C" FILE *board_fopen(const char *path, const char *mode) {
    MAP_OR_FAIL(path, p, nullptr);
    // A null mode becomes "e" alone, which fopen rejects because a mode must start with r, w or a;
    // "r" becomes "re".
    return std::fopen(p.c_str(), (std::string(mode ? mode : "") + "e").c_str());  // close-on-exec
}

extern "C" int board_open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    // Null is refused here because path[0] is read below, before the mapping could reject it.
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    std::string norm;
    // The simulated devices see the folded name, so "/dev//x" and "/dev/x" are the same device to
    // them; relative paths go straight to the mapping.
    if (path[0] == '/' && board_host_normalise(path, norm)) {
        int fd = board_simdev_open(norm.c_str(), flags);
        // -2 means the path is not a simulated device; any other value, -1 included, is the final
        // answer.
        if (fd != -2) return fd;
    }
    MAP_OR_FAIL(path, p, -1);
    return ::open(p.c_str(), flags | O_CLOEXEC, mode);
}

extern "C" int board_close(int fd) {
    int r = 0;
    // True means the descriptor was a simulated one and r holds the result, so the kernel's close
    // must not run as well.
    if (board_simdev_close(fd, &r)) return r;
    return ::close(fd);
}

extern "C" DIR *board_opendir(const char *path) {
    MAP_OR_FAIL(path, p, nullptr);
    return ::opendir(p.c_str());
}

extern "C" int board_stat(const char *path, struct stat *st) {
    MAP_OR_FAIL(path, p, -1);
    return ::stat(p.c_str(), st);
}

extern "C" int board_lstat(const char *path, struct stat *st) {
    MAP_OR_FAIL(path, p, -1);
    return ::lstat(p.c_str(), st);
}

extern "C" int board_access(const char *path, int mode) {
    MAP_OR_FAIL(path, p, -1);
    return ::access(p.c_str(), mode);
}

extern "C" int board_mkdir(const char *path, mode_t mode) {
    MAP_OR_FAIL(path, p, -1);
    return ::mkdir(p.c_str(), mode);
}

// Makes each leading folder in turn: "/a/b" gives "" (skipped), "/a" and then "/a/b".
static int mkdirs_real(const std::string &p, mode_t mode) {
    std::string cur;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        cur = p.substr(0, j);
        if (!cur.empty() && ::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return -1;
        i = j + 1;
    }
    struct stat st;
    // mkdir reports EEXIST for a plain file too, so the finished path is checked to be a folder.
    // An empty path also fails here, as stat sets ENOENT.
    if (::stat(p.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

extern "C" int board_mkdirs(const char *path, mode_t mode) {
    MAP_OR_FAIL(path, p, -1);
    return mkdirs_real(p, mode);
}

extern "C" int board_unlink(const char *path) {
    MAP_OR_FAIL(path, p, -1);
    return ::unlink(p.c_str());
}

extern "C" int board_remove(const char *path) {
    MAP_OR_FAIL(path, p, -1);
    return std::remove(p.c_str());
}

extern "C" int board_rename(const char *from, const char *to) {
    MAP_OR_FAIL(from, a, -1);
    MAP_OR_FAIL(to, b, -1);
    return std::rename(a.c_str(), b.c_str());
}

extern "C" int board_rmdir(const char *path) {
    MAP_OR_FAIL(path, p, -1);
    return ::rmdir(p.c_str());
}

extern "C" int board_truncate(const char *path, off_t len) {
    MAP_OR_FAIL(path, p, -1);
    return ::truncate(p.c_str(), len);
}

extern "C" int board_chmod(const char *path, mode_t mode) {
    MAP_OR_FAIL(path, p, -1);
    return ::chmod(p.c_str(), mode);
}

// Flattens a mount point into a single file name: "/mnt/sdcard" becomes "statfs/_mnt_sdcard" and
// "/" becomes "statfs/_".
static std::string statfs_key(const std::string &norm) {
    std::string k = norm;
    for (char &c : k)
        if (c == '/') c = '_';
    return "statfs/" + k;
}

extern "C" int board_host_set_statfs(const char *mount_point, uint64_t total_kb, uint64_t free_kb) {
    std::string norm;
    if (!mount_point || !board_host_normalise(mount_point, norm)) {
        errno = EINVAL;
        return -1;
    }
    std::string f = board_host_state_path(statfs_key(norm));
    // A total of zero drops the record, so board_statfs() stops using it. Dropping one that was
    // never set succeeds as well.
    if (total_kb == 0) {
        ::unlink(f.c_str());
        return 0;
    }
    std::ostringstream os;
    os << total_kb << " " << free_kb << "\n";
    return board_host_write_file(f, os.str()) ? 0 : -1;
}

extern "C" int board_statfs(const char *path, struct statfs *st) {
    MAP_OR_FAIL(path, p, -1);
    std::string norm;
    // The mapping above has already refused null, so path[0] can be read.
    if (path[0] == '/' && board_host_normalise(path, norm)) {
        // The longest mount point with set figures that holds the path.
        std::string probe = norm;
        // "/mnt/sdcard/x" is tried first, then "/mnt/sdcard", "/mnt" and "/". A record that does
        // not hold two numbers is passed over and the walk goes on upwards.
        for (;;) {
            std::string text;
            if (board_host_read_file(board_host_state_path(statfs_key(probe)), text)) {
                unsigned long long total = 0, fr = 0;
                if (std::sscanf(text.c_str(), "%llu %llu", &total, &fr) == 2) {
                    if (::statfs(p.c_str(), st) != 0) return -1;  // no such path
                    // With 1024-byte blocks the stored kilobyte figures serve directly as block
                    // counts: a total of 2048 reads as 2 MiB.
                    st->f_bsize = 1024;
                    st->f_frsize = 1024;
                    st->f_blocks = total;
                    st->f_bfree = fr;
                    st->f_bavail = fr;
                    return 0;
                }
            }
            if (probe == "/") break;
            size_t k = probe.rfind('/');
            // For a top-level name such as "/mnt" the last '/' is at 0, and cutting there would
            // leave an empty string instead of "/".
            probe = k == 0 ? "/" : probe.substr(0, k);
        }
    }
    return ::statfs(p.c_str(), st);
}

extern "C" key_t board_ftok(const char *path, int proj_id) {
    // ftok builds the key from the file's inode and device, so the mapped file must exist.
    MAP_OR_FAIL(path, p, -1);
    return ::ftok(p.c_str(), proj_id);
}

extern "C" void *board_dlopen(const char *path, int flags) {
    // Null asks for the main program's own handle; the mapping would refuse it.
    if (!path) return ::dlopen(nullptr, flags);
    if (path[0] != '/') {
        // A bare library name: the host board's own libraries come first.
        const char *dir = std::getenv("KOVA_BOARD_LIBDIR");
        // Only a name without '/' is looked for in this folder. A relative path such as "lib/x.so"
        // goes to the loader as it stands.
        if (dir && *dir && !std::strchr(path, '/')) {
            std::string cand = std::string(dir) + "/" + path;
            if (::access(cand.c_str(), R_OK) == 0) return ::dlopen(cand.c_str(), flags);
        }
        return ::dlopen(path, flags);
    }
    MAP_OR_FAIL(path, p, nullptr);
    return ::dlopen(p.c_str(), flags);
}

extern "C" int board_ioctl(int fd, unsigned long request, void *arg) {
    int r = 0;
    if (board_simdev_ioctl(fd, request, arg, &r)) return r;
    return ::ioctl(fd, request, arg);
}

extern "C" void *board_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset) {
    void *r = nullptr;
    // A true return means the call was taken, whatever r then holds; the kernel is not asked a
    // second time.
    if (board_simdev_mmap(addr, len, prot, flags, fd, offset, &r)) return r;
    return ::mmap(addr, len, prot, flags, fd, offset);
}

extern "C" int board_munmap(void *addr, size_t len) {
    int r = 0;
    if (board_simdev_munmap(addr, len, &r)) return r;
    return ::munmap(addr, len);
}

bool board_host_make_dirs(const std::string &path) { return mkdirs_real(path, 0755) == 0; }

bool board_host_write_file(const std::string &path, const std::string &text) {
    size_t k = path.rfind('/');
    // A bare file name, or a file directly under "/", has no parent folder to make.
    if (k != std::string::npos && k > 0 && mkdirs_real(path.substr(0, k), 0755) != 0) return false;
    // The text goes to a neighbour file that is then renamed over the target, so a reader finds
    // the old content or the new, not a half-written file. The same folder keeps the rename within
    // one file system.
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) return false;
        f << text;
        // Flushing before the rename brings out write errors such as a full disk while the old
        // file is still in place.
        if (!f.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool board_host_read_file(const std::string &path, std::string &text) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream os;
    // An empty file sets the fail bit on os, yet str() is still empty and the result true, so
    // callers can tell it from a file that cannot be opened.
    os << f.rdbuf();
    text = os.str();
    return true;
}
