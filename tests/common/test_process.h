// Child processes and shell commands for the tests that drive real peers
// (the cloud emulator, the test gateway, ffmpeg): a child's output goes to
// a file and it is stopped by its pid; waits are bounded.
#ifndef KOVA_TEST_PROCESS_H
#define KOVA_TEST_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kova_test {

// Whether f holds within ms milliseconds (checked every 20 ms, and once at
// the end).
inline bool wait_until(const std::function<bool()> &f, int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

// A file's bytes; empty when it cannot be read.
inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

// Runs a command to its end: its output (standard error included), and its
// wait status in *status when asked.
inline std::string run(const std::string &cmd, int *status = nullptr) {
    FILE *p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = ::pclose(p);
    if (status) *status = st;
    return out;
}

// A child process with its output in a file and nothing on its input.
// Stopped by its pid: SIGTERM, then SIGKILL after ten seconds.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::string &out) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            std::vector<char *> a;
            for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Waits for the end: its exit status, or -1 after the time (or when it
    // did not exit by itself).
    int wait(int ms) {
        int st = 0;
        const bool done = wait_until([&] { return pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) == pid_; }, ms);
        if (!done) return -1;
        if (pid_ > 0) pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace kova_test

#endif
