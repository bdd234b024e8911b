// Host board: the board root and the mapping of device paths under it.
#include "board/board.h"
#include "board/board_host.h"
#include "board_host_internal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Keeps the board root and turns device paths into host paths beneath it. board_root() settles the
// root on first use from the environment or a default, and board_set_root() replaces it, both
// under this mutex. board_host_map() wraps board_map_path(), which folds the path first and only
// then decides whether it stays the machine's own or goes under the root, so that the decision
// rests on the final name.
std::mutex g_root_mu;
// The root in use: absolute, no trailing '/'. Every root ever set is kept,
// so the text board_root() handed to a thread stays readable after tests
// move the root on.
const std::string *g_root = nullptr;
// Clearing this alone makes the next board_root() read the environment again; g_root keeps its old
// value until then.
bool g_root_set = false;

// Callers hold g_root_mu. A deque leaves its elements in place as it grows, where a vector would
// move them and break pointers already handed out. The list is never deleted, so those pointers
// also last through exit.
const std::string *keep_root(std::string root) {
    static std::deque<std::string> *roots = new std::deque<std::string>;
    for (const std::string &r : *roots)
        if (r == root) return &r;
    roots->push_back(std::move(root));
    return &roots->back();
}

// Fixes a relative root to the current working folder, so a later chdir does not move it. If
// getcwd fails the path is returned as given.
std::string absolute_of(const char *p) {
    if (p[0] == '/') return p;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return p;
    return std::string(cwd) + "/" + p;
}

std::string strip_trailing(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool starts_with(const char *s, const char *prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Paths that stay the machine's own on the host board.
bool is_pass_through(const char *p) {
    static const char *const exact[] = {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random",
                                        "/dev/tty", "/dev/ptmx"};
    for (const char *e : exact)
        if (std::strcmp(p, e) == 0) return true;
    if (starts_with(p, "/dev/pts/") || starts_with(p, "/proc/self/") ||
        std::strcmp(p, "/proc/self") == 0)
        return true;
    if (starts_with(p, "/proc/")) {
        const char *q = p + 6;
        if (*q >= '0' && *q <= '9') {
            while (*q >= '0' && *q <= '9') ++q;
            // Only a whole number counts as a process folder: "/proc/12" and "/proc/12/stat" pass,
            // while "/proc/12x" and "/proc/mounts" go under the root.
            return *q == '/' || *q == '\0';
        }
    }
    return false;
}

}  // namespace

extern "C" const char *board_root(void) {
    std::lock_guard<std::mutex> lk(g_root_mu);
    if (!g_root_set) {
        const char *env = std::getenv("KOVA_BOARD_ROOT");
        g_root = keep_root(strip_trailing(absolute_of(env && *env ? env : "run/board")));
        g_root_set = true;
    }
    return g_root->c_str();
}

extern "C" void board_set_root(const char *root) {
    {
        std::lock_guard<std::mutex> lk(g_root_mu);
        if (root && *root) {
            g_root = keep_root(strip_trailing(absolute_of(root)));
            g_root_set = true;
        } else {
            g_root_set = false;
        }
    }
    // Runs after the lock is released, because board_root() takes the same non-recursive mutex.
    // After a null or empty root it settles the default at once.
    board_root();
}

// Normalises an absolute device path ("." and ".." folded, repeated '/'
// removed). Returns false when ".." would climb above "/".
bool board_host_normalise(const char *dev_path, std::string &out) {
    std::vector<std::string> parts;
    const char *p = dev_path;
    while (*p) {
        while (*p == '/') ++p;
        const char *s = p;
        while (*p && *p != '/') ++p;
        std::string comp(s, p);
        if (comp.empty() || comp == ".") continue;
        // Folding works on the text alone: "/a/link/../b" becomes "/a/b" wherever link points. On
        // a refusal out is left unchanged.
        if (comp == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(comp);
    }
    out.clear();
    for (auto &c : parts) out += "/" + c;
    if (out.empty()) out = "/";
    return true;
}

extern "C" int board_map_path(const char *dev_path, char *out, size_t out_size) {
    if (!dev_path || !out || out_size == 0) {
        errno = EINVAL;
        return -1;
    }
    std::string mapped;
    if (dev_path[0] != '/') {
        // A relative path stays relative, but it may not climb out either.
        std::string norm;
        if (!board_host_normalise((std::string("/") + dev_path).c_str(), norm)) {
            errno = EACCES;
            return -1;
        }
        // The folded form serves only for the check; the caller's own text is kept and resolves
        // against the working folder.
        mapped = dev_path;
    } else {
        std::string norm;
        if (!board_host_normalise(dev_path, norm)) {
            errno = EACCES;
            return -1;
        }
        if (is_pass_through(norm.c_str()))
            mapped = norm;
        else
            mapped = std::string(board_root()) + (norm == "/" ? "" : norm);
    }
    // The extra byte is for the terminating zero. A path that does not fit is refused rather than
    // cut, since a cut path would name another file.
    if (mapped.size() + 1 > out_size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(out, mapped.c_str(), mapped.size() + 1);
    return 0;
}

bool board_host_map(const char *dev_path, std::string &out) {
    // The buffer limits a mapped path to 4095 characters, root included.
    char buf[BOARD_PATH_MAX];
    if (board_map_path(dev_path, buf, sizeof buf) != 0) return false;
    out = buf;
    return true;
}

std::string board_host_state_path(const std::string &rel) {
    return std::string(board_root()) + "/.board/" + rel;
}
