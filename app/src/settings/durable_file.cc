// Whole-file replacement that a power cut cannot leave empty. Flash file
// systems write data back late, while a rename can reach the storage first:
// without the sync before it, a cut just after the rename leaves a file of
// zero bytes (a setting read as 0, a new random MAC). The folder's sync
// makes the rename itself last.
#include "app_durable_file.h"
#include "app_durable_file_test_hooks.h"
#include "app_log.h"
#include "board/board.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

int real_open(const char *path) { return board_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

ssize_t real_write(int fd, const void *data, size_t len) {
    ssize_t n;
    do {
        n = ::write(fd, data, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

int real_sync(int fd) { return ::fsync(fd); }

int real_close(int fd) { return board_close(fd); }

int real_sync_dir(const char *dir) {
    const int fd = board_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int r = ::fsync(fd);
    const int saved = errno;
    board_close(fd);
    errno = saved;
    return r;
}

const DurableFileOps kRealOps = {real_open, real_write, real_sync, real_close, board_rename, real_sync_dir,
                                 board_unlink};
std::atomic<const DurableFileOps *> g_ops{&kRealOps};

bool write_all(const DurableFileOps &ops, int fd, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = ops.write(fd, data, len);
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The new content under the temporary name, on the storage.
bool write_synced(const DurableFileOps &ops, const char *tmp, const void *data, size_t len) {
    const int fd = ops.open(tmp);
    if (fd < 0) return false;
    bool ok = write_all(ops, fd, static_cast<const char *>(data), len) && ops.sync(fd) == 0;
    const int saved = errno;
    ok = ops.close(fd) == 0 && ok;
    if (!ok && errno == 0) errno = saved;
    return ok;
}

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void DurableFileSetOps(const DurableFileOps *ops) { g_ops.store(ops ? ops : &kRealOps); }

extern "C" int DurableFileReplace(const char *path, const void *data, size_t len) {
    if (!path || !*path || (!data && len > 0)) {
        errno = EINVAL;
        return -1;
    }
    const DurableFileOps &ops = *g_ops.load();
    const std::string tmp = std::string(path) + ".new";
    errno = 0;
    if (!write_synced(ops, tmp.c_str(), data, len) || ops.rename(tmp.c_str(), path) != 0) {
        const int saved = errno;
        APP_ERR("%s not written: %s", path, std::strerror(saved));
        ops.unlink(tmp.c_str());
        errno = saved;
        return -1;
    }
    if (ops.sync_dir(folder_of(path).c_str()) != 0) {
        const int saved = errno;
        APP_ERR("%s written, its folder not synced: %s", path, std::strerror(saved));
        errno = saved;
        return -1;
    }
    return 0;
}

extern "C" int DurableFileRemove(const char *path) {
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    const DurableFileOps &ops = *g_ops.load();
    int r = 0, saved = 0;
    for (const std::string &p : {std::string(path) + ".new", std::string(path)}) {
        errno = 0;
        if (ops.unlink(p.c_str()) != 0 && errno != ENOENT) {
            saved = errno;
            APP_ERR("%s not removed: %s", p.c_str(), std::strerror(saved));
            r = -1;
        }
    }
    errno = saved;
    return r;
}
