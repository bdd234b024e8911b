/*
 * Replaces the durable-file operations with ones that count and log their steps in one shared
 * state and fail with EIO from a chosen step on. Bytes written to an open descriptor are held in
 * that state until a sync copies them to the host file, and finished renames are queued until
 * their target's folder is synced. install() must come first, as it clears the state and hands
 * over the table; power_off() then drops the held bytes and keeps or undoes the queued renames.
 */
#include "power_cut_files.h"

#include "app_durable_file_test_hooks.h"
#include "board/board.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

namespace power_cut {
namespace {

struct Rename {
    std::string from, to;
    std::optional<std::string> old_to;  // what `to` held before, if anything
};

struct State {
    std::mutex mu;
    int cut_at = 0;
    int count = 0;
    // Not rewound by install(), so a descriptor left from an earlier run is no longer in `open`
    // and gives EBADF.
    int next_fd = 1000;
    std::map<int, std::pair<std::string, std::string>> open;  // fd -> path, unsynced data
    std::vector<Rename> renames;                               // not yet made lasting
    std::vector<std::string> trace;
};
State &st() {
    static State s;
    return s;
}

std::string host(const std::string &path) {
    char h[1024];
    return board_map_path(path.c_str(), h, sizeof h) == 0 ? std::string(h) : std::string();
}

// Gives nullopt for a file that cannot be opened but an empty string for an empty one; power_off()
// needs the difference to put the old state back.
std::optional<std::string> read_host(const std::string &path) {
    std::ifstream in(host(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_host(const std::string &path, const std::string &bytes) {
    std::ofstream(host(path), std::ios::binary | std::ios::trunc) << bytes;
}

// Counts a step; true when the power is gone by it.
bool dead(State &s, const std::string &what) {
    // Counted and logged before the decision, so the failing step is in the trace too. With cut_at
    // 3, steps 1 and 2 pass, and step 3 and those after it fail.
    ++s.count;
    s.trace.push_back(what);
    if (s.cut_at == 0 || s.count < s.cut_at) return false;
    errno = EIO;
    return true;
}

int cut_open(const char *path) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    if (dead(s, std::string("open ") + path)) return -1;
    write_host(path, "");  // the name exists at once, its data does not
    const int fd = s.next_fd++;
    s.open[fd] = {path, ""};
    return fd;
}

using OpenFile = std::map<int, std::pair<std::string, std::string>>::iterator;

// A step on an open descriptor: counted as "<what> <path>"; -1 when the
// power is gone by it (cut runs first) or the descriptor is unknown, else
// what step() gives.
template <typename Step, typename Cut>
auto fd_step(int fd, const char *what, Step step, Cut cut) -> decltype(step(std::declval<OpenFile>())) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    const OpenFile it = s.open.find(fd);
    const bool known = it != s.open.end();
    if (dead(s, std::string(what) + " " + (known ? it->second.first : "?"))) {
        // Later steps fail as well but must not touch the files: the power went at one step.
        if (known && s.count == s.cut_at) cut(it);
        return -1;
    }
    if (!known) {
        errno = EBADF;
        return -1;
    }
    return step(it);
}

ssize_t cut_write(int fd, const void *data, size_t len) {
    return fd_step(
        fd, "write",
        [&](OpenFile it) -> ssize_t {
            it->second.second.append(static_cast<const char *>(data), len);
            return static_cast<ssize_t>(len);
        },
        [](OpenFile) {});
}

int cut_sync(int fd) {
    return fd_step(
        fd, "sync",
        [](OpenFile it) {
            // The whole buffer since the open is written, as a sync does not empty it. A cut at
            // this step stores size / 2 bytes, so 5 held bytes leave 2.
            write_host(it->second.first, it->second.second);
            return 0;
        },
        // Torn: half of the data reached the storage.
        [](OpenFile it) { write_host(it->second.first, it->second.second.substr(0, it->second.second.size() / 2)); });
}

int cut_close(int fd) {
    return fd_step(
        fd, "close",
        [](OpenFile it) {
            // fd_step() already holds the mutex here, so it must not be locked again.
            st().open.erase(it);  // unsynced data stays unsynced
            return 0;
        },
        [](OpenFile) {});
}

int cut_rename(const char *from, const char *to) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    if (dead(s, std::string("rename ") + from + " " + to)) return -1;
    // Read first, since the rename puts other content under `to`.
    Rename r{from, to, read_host(to)};
    if (board_rename(from, to) != 0) return -1;
    s.renames.push_back(r);
    return 0;
}

// "/a/b" gives "/a" and "/b" gives "/"; cut_sync_dir() compares the result with its folder as
// text.
std::string folder_of(const std::string &p) {
    const size_t slash = p.rfind('/');
    return slash == 0 ? "/" : p.substr(0, slash);
}

int cut_sync_dir(const char *dir) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    if (dead(s, std::string("sync_dir ") + dir)) return -1;
    std::vector<Rename> left;
    for (const Rename &r : s.renames)
        if (folder_of(r.to) != dir) left.push_back(r);
    s.renames.swap(left);
    return 0;
}

int cut_unlink(const char *path) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    if (dead(s, std::string("unlink ") + path)) return -1;
    return board_unlink(path);
}

const DurableFileOps kCutOps = {cut_open, cut_write, cut_sync, cut_close, cut_rename, cut_sync_dir, cut_unlink};

}  // namespace

void install(int cut_at) {
    State &s = st();
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.cut_at = cut_at;
        s.count = 0;
        s.open.clear();
        s.renames.clear();
        s.trace.clear();
    }
    DurableFileSetOps(&kCutOps);
}

void uninstall() { DurableFileSetOps(nullptr); }

int steps() {
    std::lock_guard<std::mutex> lk(st().mu);
    return st().count;
}

void power_off(bool keep_renames) {
    uninstall();
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    s.open.clear();
    if (!keep_renames) {
        // Newest first: after A to B and B to C, C must go back to B before B can go back to A.
        for (auto r = s.renames.rbegin(); r != s.renames.rend(); ++r) {
            board_rename(r->to.c_str(), r->from.c_str());
            if (r->old_to) write_host(r->to, *r->old_to);
        }
    }
    s.renames.clear();
}

std::vector<std::string> trace() {
    std::lock_guard<std::mutex> lk(st().mu);
    return st().trace;
}

}  // namespace power_cut
