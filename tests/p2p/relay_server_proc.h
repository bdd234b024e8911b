// The test relay server (tools/relay/relay_server.py) as a child process:
// one-shot subcommands whose output is captured, and a serving instance on
// loopback with free ports, ended by its pid when the object goes.
#ifndef KOVA_TEST_RELAY_SERVER_PROC_H
#define KOVA_TEST_RELAY_SERVER_PROC_H

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace relay_test {

inline std::string server_script() { return std::string(KOVA_SOURCE_DIR) + "/tools/relay/relay_server.py"; }

// Starts python3 with the arguments; its stdout comes back through *out_fd.
inline pid_t spawn_server(const std::vector<std::string> &args, int *out_fd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> all = {"/usr/bin/python3", server_script()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (r != 0) {
        close(fds[0]);
        return -1;
    }
    *out_fd = fds[0];
    return pid;
}

// Reads up to the first newline (or end of output) within timeout_ms.
inline std::string read_line(int fd, int timeout_ms) {
    std::string s;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0 || c == '\n') break;
        s += c;
    }
    return s;
}

// Runs a one-shot subcommand and returns its first output line.
inline std::string run_tool(const std::vector<std::string> &args) {
    int fd = -1;
    pid_t pid = spawn_server(args, &fd);
    if (pid < 0) return "";
    std::string line = read_line(fd, 20000);
    close(fd);
    int st = 0;
    waitpid(pid, &st, 0);
    return line;
}

class RelayServer {
public:
    RelayServer(const std::vector<std::string> &sessions, const std::vector<std::string> &faults = {}) {
        std::vector<std::string> args = {"serve"};
        for (auto &s : sessions) args.insert(args.end(), {"--session", s});
        for (auto &f : faults) args.insert(args.end(), {"--fault", f});
        pid_ = spawn_server(args, &fd_);
        if (pid_ < 0) return;
        std::string line = read_line(fd_, 20000);
        cJSON *j = cJSON_Parse(line.c_str());
        auto port = [&](const char *k) {
            cJSON *v = cJSON_GetObjectItem(j, k);
            return cJSON_IsNumber(v) ? v->valueint : 0;
        };
        tcp4 = port("tcp4");
        udp4 = port("udp4");
        tcp6 = port("tcp6");
        udp6 = port("udp6");
        cJSON_Delete(j);
    }
    ~RelayServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    RelayServer(const RelayServer &) = delete;
    RelayServer &operator=(const RelayServer &) = delete;
    bool ok() const { return pid_ > 0 && tcp4 > 0 && udp4 > 0; }
    int tcp4 = 0, udp4 = 0, tcp6 = 0, udp6 = 0;

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

}  // namespace relay_test

#endif
