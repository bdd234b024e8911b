// A file-call table for the stream-storage tests: counts every call, can
// cut power at call N (a write there lands half, every later call fails as
// on a dead card), and journals the size of each slice at every successful
// sync, which is what a power loss must never take back.
#ifndef KOVA_SS_FAULT_OPS_H
#define KOVA_SS_FAULT_OPS_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "ss_file_ops.h"
#include "ss_test_hooks.h"

namespace ss_test {

struct FaultState {
    long calls = 0;
    long cut_at = -1;   // power lost at this call (1-based), -1 never
    bool dead = false;
    int journal_fd = -1;  // "<device path> <size>\n" per successful sync
    std::string fail_op;  // this call fails (once per call) without a power cut
    std::map<void *, std::string> open_paths;
    std::map<std::string, long> synced;
};

inline FaultState &fault() {
    static FaultState s;
    return s;
}

// True when the call goes on; false when the card is gone.
inline bool fault_step() {
    FaultState &s = fault();
    if (s.dead) {
        errno = EIO;
        return false;
    }
    ++s.calls;
    return true;
}

inline bool fault_cut_now() {
    FaultState &s = fault();
    if (s.cut_at > 0 && s.calls == s.cut_at) {
        s.dead = true;
        errno = EIO;
        return true;
    }
    return false;
}

#define SS_FAULT_PASS(name, ...)                                                \
    if (!fault_step() || fault_cut_now() || fault().fail_op == #name) {          \
        errno = EIO;                                                             \
        return -1;                                                               \
    }                                                                            \
    return kova_ss::board_file_ops().name(__VA_ARGS__);

inline const kova_ss::FileOps &fault_ops() {
    using kova_ss::board_file_ops;
    static const kova_ss::FileOps ops = {
        [](const char *path, const char *mode) -> void * {
            if (!fault_step() || fault_cut_now() || fault().fail_op == "open") return nullptr;
            void *f = board_file_ops().open(path, mode);
            if (f) fault().open_paths[f] = path;
            return f;
        },
        [](void *buf, size_t n, void *f) -> size_t {
            if (!fault_step() || fault_cut_now()) return 0;
            return board_file_ops().read(buf, n, f);
        },
        [](const void *buf, size_t n, void *f) -> size_t {
            if (!fault_step()) return 0;
            if (fault_cut_now()) {
                // Half the bytes reach the card before the power goes.
                size_t w = board_file_ops().write(buf, n / 2, f);
                fflush(static_cast<FILE *>(f));
                errno = EIO;
                return w;
            }
            if (fault().fail_op == "write") {
                errno = ENOSPC;
                return board_file_ops().write(buf, n / 3, f);
            }
            return board_file_ops().write(buf, n, f);
        },
        [](void *f, long off, int whence) -> int { SS_FAULT_PASS(seek, f, off, whence) },
        [](void *f) -> int {
            if (!fault_step() || fault_cut_now() || fault().fail_op == "sync") {
                errno = EIO;
                return -1;
            }
            int r = board_file_ops().sync(f);
            FaultState &s = fault();
            if (r == 0 && s.open_paths.count(f)) {
                long size = ftell(static_cast<FILE *>(f));
                const std::string &p = s.open_paths[f];
                s.synced[p] = size;
                if (s.journal_fd >= 0) {
                    std::string line = p + " " + std::to_string(size) + "\n";
                    (void)!write(s.journal_fd, line.data(), line.size());
                }
            }
            return r;
        },
        [](void *f) -> int {
            fault().open_paths.erase(f);
            // The handle is released either way; nothing buffered is left
            // (every write is followed by a sync, or was the cut).
            int r = board_file_ops().close(f);
            if (!fault_step()) return -1;
            return r;
        },
        [](const char *path) -> int { SS_FAULT_PASS(mkdirs, path) },
        [](const char *from, const char *to) -> int { SS_FAULT_PASS(rename, from, to) },
        [](const char *path) -> int { SS_FAULT_PASS(unlink, path) },
        [](const char *path) -> int { SS_FAULT_PASS(rmdir, path) },
        [](const char *path, long len) -> int { SS_FAULT_PASS(truncate, path, len) },
        [](const char *path, struct stat *st) -> int { SS_FAULT_PASS(stat, path, st) },
        [](const char *path, std::vector<kova_ss::DirEntry> *out) -> int { SS_FAULT_PASS(list, path, out) },
        [](const char *path) -> int { SS_FAULT_PASS(sync_dir, path) },
    };
    return ops;
}

inline void fault_reset() {
    FaultState &s = fault();
    int fd = s.journal_fd;
    s = FaultState{};
    s.journal_fd = fd;
}

}  // namespace ss_test

#endif
