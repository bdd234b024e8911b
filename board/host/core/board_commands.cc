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

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex g_cmd_mu;
std::mutex g_popen_mu;
struct PopenChild {
    pid_t pid;
    int status_fd;  // the command's exit status arrives here (-1: none)
};
std::map<FILE *, PopenChild> g_popen_children;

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
pid_t spawn_shell(const std::string &line, int pipe_fd_child, int child_fd_target, int status_fd = -1) {
    posix_spawn_file_actions_t fa;
    if (::posix_spawn_file_actions_init(&fa) != 0) return -1;
    int r = 0;
    if (pipe_fd_child >= 0) r = ::posix_spawn_file_actions_adddup2(&fa, pipe_fd_child, child_fd_target);
    if (r == 0 && status_fd >= 0) r = ::posix_spawn_file_actions_adddup2(&fa, status_fd, 3);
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
    std::string line = env_prefix();
    int status_fds[2] = {-1, -1};
    if (reading) {
        // Paths in the output read as the device would print them. The
        // output passes through sed, so the command's own exit status comes
        // back on a separate pipe (descriptor 3 of the shell).
        std::string root = board_root();
        std::string esc;
        for (char c : root) {
            if (std::strchr("\\^$.*[]#&/", c)) esc += '\\';
            esc += c;
        }
        if (::pipe2(status_fds, O_CLOEXEC) != 0) return nullptr;
        // The line break lets a command end in a "#" comment.
        line += "{ ( " + mapped + "\n) 3>&- ; echo $? >&3 ; } | sed -e " + shell_quote("s#" + esc + "##g") +
                " 3>&-";
    } else {
        line += "( " + mapped + "\n)";
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (status_fds[0] >= 0) {
            ::close(status_fds[0]);
            ::close(status_fds[1]);
        }
        return nullptr;
    }
    int child_end = reading ? fds[1] : fds[0];
    int parent_end = reading ? fds[0] : fds[1];
    pid_t pid = spawn_shell(line, child_end, reading ? 1 : 0, status_fds[1]);
    ::close(child_end);
    if (status_fds[1] >= 0) ::close(status_fds[1]);
    if (pid < 0) {
        ::close(parent_end);
        if (status_fds[0] >= 0) ::close(status_fds[0]);
        return nullptr;
    }
    FILE *fp = ::fdopen(parent_end, reading ? "r" : "w");
    if (!fp) {
        ::close(parent_end);
        if (status_fds[0] >= 0) ::close(status_fds[0]);
        ::waitpid(pid, nullptr, 0);
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(g_popen_mu);
    g_popen_children[fp] = PopenChild{pid, status_fds[0]};
    return fp;
}

extern "C" int board_pclose(FILE *fp) {
    PopenChild child;
    {
        std::lock_guard<std::mutex> lk(g_popen_mu);
        auto it = g_popen_children.find(fp);
        if (it == g_popen_children.end()) {
            errno = ECHILD;
            return -1;
        }
        child = it->second;
        g_popen_children.erase(it);
    }
    std::fclose(fp);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0) {
        if (errno != EINTR) {
            if (child.status_fd >= 0) ::close(child.status_fd);
            return -1;
        }
    }
    if (child.status_fd >= 0) {
        // The shell has ended; a background command that kept descriptor 3
        // open would block this read, so it does not wait.
        char buf[16] = {0};
        int fl = ::fcntl(child.status_fd, F_GETFL);
        ::fcntl(child.status_fd, F_SETFL, fl | O_NONBLOCK);
        ssize_t n = ::read(child.status_fd, buf, sizeof buf - 1);
        ::close(child.status_fd);
        if (n > 0 && buf[0] >= '0' && buf[0] <= '9') status = (std::atoi(buf) & 0xff) << 8;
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
