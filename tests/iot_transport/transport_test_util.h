// Helpers for the transport tests: hex, loopback sockets, and peer
// processes (mosquitto, openssl s_server, python3) started and stopped by pid.
#ifndef KOVA_TRANSPORT_TEST_UTIL_H
#define KOVA_TRANSPORT_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_bytes.h"

// Gives transport tests what they need to talk to a real peer: a loopback port, a scratch
// directory and a child process. A test typically picks a port, writes the peer's files into the
// directory, spawns the peer, then polls until it accepts a connection. Sockets are handed back as
// plain descriptors that the caller closes, while the directory and the child are cleaned up by
// destructors. Declare the directory before the process, so that reverse destruction stops the
// child before its files are removed.
extern char **environ;

namespace tt {

using kova_test::hex;
using kova_test::unhex;

// A free loopback TCP port (bound to 0 and released).
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose an unused port; getsockname below reads back which one.
    a.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

// Returns a connected descriptor the caller must close, or -1 when the connection fails.
inline int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Retries a connection for up to timeout_ms while a server starts.
inline int wait_connect(int port, int timeout_ms = 5000) {
    // The default 5000 gives 250 tries with a 20 ms pause after each failure; a timeout under 20
    // gives none and returns -1.
    for (int i = 0; i < timeout_ms / 20; ++i) {
        int fd = connect_loopback(port);
        if (fd >= 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char t[] = "/tmp/kova-iot-XXXXXX";
        const char *d = mkdtemp(t);
        path_ = d ? d : "";
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &text) const {
        std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
        f << text;
    }
    std::string read(const std::string &name) const {
        std::ifstream f(file(name), std::ios::binary);
        std::ostringstream os;
        os << f.rdbuf();
        return os.str();
    }

private:
    std::string path_;
};

// A child process; ended by its pid when the object goes.
class Process {
public:
    Process() = default;
    explicit Process(const std::vector<std::string> &argv, const std::string &out_file = "/dev/null") {
        start(argv, out_file);
    }
    ~Process() { stop(); }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool start(const std::vector<std::string> &argv, const std::string &out_file = "/dev/null") {
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // File actions run in the order added, so stderr follows stdout into out_file only because
        // this comes after the open.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // posix_spawn does not search PATH, so argv[0] must be a path to the executable.
        int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
        return pid_ > 0;
    }
    bool running() {
        if (pid_ <= 0) return false;
        int st;
        // WNOHANG returns 0 while the child lives. A match means it has been reaped, so the pid is
        // dropped to keep stop() from signalling a reused number.
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Allows about 2 s (100 x 20 ms) for a clean exit before SIGKILL.
        for (int i = 0; i < 100; ++i) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        int st;
        // Blocks until the killed child is reaped, leaving no zombie.
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace tt

#endif
