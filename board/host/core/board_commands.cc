// Host board: shell tools. Commands arrive in their device form; they are
// logged as such, their absolute paths mapped under the board root, and run
// with the stand-in tools first on PATH so that no real device tool is
// reached.
#include "board/board.h"
#include "board/board_host.h"
#include "board_host_internal.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex g_cmd_mu;
std::mutex g_popen_mu;
std::map<FILE *, pid_t> g_popen_children;

// A command's output as read through board_popen: every copy of the board
// root taken out, as a single pass of "s#ROOT##g" over it would (text left
// where a copy was taken out is not searched again). Done here rather than
// by a sed behind the command: each process started costs the machine the
// station runs on.
struct RootFilter {
    int fd = -1;
    std::string root;
    std::string text;  // read and not yet handed over
    size_t ready = 0;  // text[0, ready) is final
    size_t from = 0;   // no copy of the root starts in text[ready, from)
    bool eof = false;
};

// Takes out the copies of the root found whole, and marks what no later
// read can change.
void root_filter_settle(RootFilter &f) {
    const size_t n = f.root.size();
    if (n == 0) {
        f.ready = f.text.size();
        return;
    }
    size_t at;
    while ((at = f.text.find(f.root, f.from)) != std::string::npos) {
        f.text.erase(at, n);
        f.from = at;
    }
    // A copy may still begin in the last n - 1 bytes.
    const size_t tail = f.eof ? 0 : std::min(f.text.size(), n - 1);
    f.ready = std::max(f.ready, f.text.size() - tail);
    f.from = std::max(f.from, f.ready);
}

ssize_t root_filter_read(void *cookie, char *buf, size_t size) {
    auto *f = static_cast<RootFilter *>(cookie);
    while (f->ready == 0 && !f->eof) {
        char chunk[4096];
        const ssize_t r = ::read(f->fd, chunk, sizeof chunk);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0)
            f->eof = true;
        else
            f->text.append(chunk, static_cast<size_t>(r));
        root_filter_settle(*f);
    }
    const size_t n = std::min(size, f->ready);
    std::memcpy(buf, f->text.data(), n);
    f->text.erase(0, n);
    f->ready -= n;
    f->from -= n;
    return static_cast<ssize_t>(n);
}

int root_filter_close(void *cookie) {
    auto *f = static_cast<RootFilter *>(cookie);
    const int r = ::close(f->fd);
    delete f;
    return r;
}

FILE *root_filter_open(int fd, const std::string &root) {
    auto *f = new RootFilter;
    f->fd = fd;
    f->root = root;
    cookie_io_functions_t io{};
    io.read = root_filter_read;
    io.close = root_filter_close;
    FILE *fp = ::fopencookie(f, "r", io);
    if (!fp) delete f;
    return fp;
}

bool path_start(const std::string &s, size_t i) {
    if (s[i] != '/') return false;
    if (i == 0) return true;
    char prev = s[i - 1];
    return prev == ' ' || prev == '\t' || prev == '>' || prev == '<' || prev == '=' ||
           prev == '"' || prev == '\'' || prev == ';' || prev == '|' || prev == '&' ||
           prev == '(' || prev == '`';
}

bool path_char(char c) {
    return c != ' ' && c != '\t' && c != '\n' && c != '"' && c != '\'' && c != ';' &&
           c != '|' && c != '&' && c != '>' && c != '<' && c != ')' && c != '`';
}

void log_command(const char *cmd) {
    std::lock_guard<std::mutex> lk(g_cmd_mu);
    std::string path = board_host_command_log();
    FILE *f = std::fopen(path.c_str(), "ae");
    if (!f) {
        std::string dir = path.substr(0, path.rfind('/'));
        board_host_make_dirs(dir);
        f = std::fopen(path.c_str(), "ae");
    }
    if (f) {
        std::fprintf(f, "%s\n", cmd);
        std::fclose(f);
    }
}

std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// The environment prefix every command runs with: the stand-in tools come
// first on PATH, and the tools learn the root and their own folder (device
// copies of a tool, such as /dev/flashcp, hand over to it through it).
std::string env_prefix() {
    const char *path = std::getenv("PATH");
    const std::string bin = board_host_bin_dir();
    return "PATH=" + shell_quote(bin + ":" + (path ? path : "/usr/bin:/bin")) +
           " KOVA_BOARD_ROOT=" + shell_quote(board_root()) + " KOVA_BOARD_BIN=" + shell_quote(bin) +
           " ; export PATH KOVA_BOARD_ROOT KOVA_BOARD_BIN ; ";
}

// The descriptors handed to the shell are close-on-exec in this process,
// so that a shell another thread starts meanwhile inherits none of them; in
// the child each becomes its target, kept across exec (a dup2 onto itself
// clears the flag). The shell is started with posix_spawn, not fork: a fork
// of this process (its threads drawing and encoding pictures) would mark
// every page of it copy-on-write, and the writes after it fault page by
// page, which costs the station frames on a busy machine.
pid_t spawn_shell(const std::string &line, int pipe_fd_child, int child_fd_target) {
    posix_spawn_file_actions_t fa;
    if (::posix_spawn_file_actions_init(&fa) != 0) return -1;
    int r = 0;
    if (pipe_fd_child >= 0) r = ::posix_spawn_file_actions_adddup2(&fa, pipe_fd_child, child_fd_target);
    pid_t pid = -1;
    if (r == 0) {
        std::string sh = "sh", c = "-c", text = line;
        char *argv[] = {sh.data(), c.data(), text.data(), nullptr};
        r = ::posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, environ);
    }
    ::posix_spawn_file_actions_destroy(&fa);
    if (r != 0) {
        errno = r;
        return -1;
    }
    return pid;
}

}  // namespace

extern "C" const char *board_host_bin_dir(void) {
    const char *env = std::getenv("KOVA_BOARD_BIN");
    if (env && *env) return env;
    return KOVA_BOARD_HOST_BIN;
}

extern "C" const char *board_host_tools_log(void) {
    static thread_local std::string path;
    path = std::string(board_root()) + "/run/tools.log";
    return path.c_str();
}

extern "C" const char *board_host_command_log(void) {
    static thread_local std::string path;
    path = std::string(board_root()) + "/run/commands.log";
    return path.c_str();
}

bool board_host_map_command(const char *cmd, std::string &out) {
    std::string s(cmd);
    out.clear();
    size_t i = 0;
    while (i < s.size()) {
        if (path_start(s, i)) {
            size_t j = i;
            while (j < s.size() && path_char(s[j])) ++j;
            std::string mapped;
            if (!board_host_map(s.substr(i, j - i).c_str(), mapped)) return false;
            out += mapped;
            i = j;
        } else {
            out += s[i++];
        }
    }
    return true;
}

extern "C" int board_system(const char *cmd) {
    if (!cmd) return 1;  // a shell is available
    log_command(cmd);
    std::string mapped;
    if (!board_host_map_command(cmd, mapped)) {
        errno = EACCES;
        return -1;
    }
    pid_t pid = spawn_shell(env_prefix() + mapped, -1, -1);
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

extern "C" FILE *board_popen(const char *cmd, const char *mode) {
    if (!cmd || !mode || (mode[0] != 'r' && mode[0] != 'w')) {
        errno = EINVAL;
        return nullptr;
    }
    log_command(cmd);
    std::string mapped;
    if (!board_host_map_command(cmd, mapped)) {
        errno = EACCES;
        return nullptr;
    }
    bool reading = mode[0] == 'r';
    // The line break lets a command end in a "#" comment.
    const std::string line = env_prefix() + "( " + mapped + "\n)";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    int child_end = reading ? fds[1] : fds[0];
    int parent_end = reading ? fds[0] : fds[1];
    pid_t pid = spawn_shell(line, child_end, reading ? 1 : 0);
    ::close(child_end);
    if (pid < 0) {
        ::close(parent_end);
        return nullptr;
    }
    // Paths in the output read as the device would print them: the root
    // is taken out as the output is read.
    FILE *fp = reading ? root_filter_open(parent_end, board_root()) : ::fdopen(parent_end, "w");
    if (!fp) {
        ::close(parent_end);
        ::waitpid(pid, nullptr, 0);
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(g_popen_mu);
    g_popen_children[fp] = pid;
    return fp;
}

extern "C" int board_pclose(FILE *fp) {
    pid_t pid;
    {
        std::lock_guard<std::mutex> lk(g_popen_mu);
        auto it = g_popen_children.find(fp);
        if (it == g_popen_children.end()) {
            errno = ECHILD;
            return -1;
        }
        pid = it->second;
        g_popen_children.erase(it);
    }
    std::fclose(fp);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

extern "C" int board_host_set_tool_fault(const char *tool, int exit_status) {
    if (!tool || !*tool || std::strchr(tool, '/')) {
        errno = EINVAL;
        return -1;
    }
    std::string f = board_host_state_path(std::string("fail/") + tool);
    if (exit_status == 0) {
        ::unlink(f.c_str());
        return 0;
    }
    return board_host_write_file(f, std::to_string(exit_status) + "\n") ? 0 : -1;
}
