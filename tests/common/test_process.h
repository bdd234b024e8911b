// Child processes and shell commands for the tests that drive real peers
// (the cloud emulator, the test gateway, ffmpeg): a child's output goes to
// a file and it is stopped by its pid; waits are bounded. Beside them, the
// files such peers read and write: whole files as bytes, a scratch folder.
#ifndef KOVA_TEST_PROCESS_H
#define KOVA_TEST_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// A file's bytes; empty when it cannot be read. Read in blocks: a byte at
// a time costs minutes of processor time over the recording tests' files in
// the sanitizer builds.
inline std::vector<uint8_t> read_bytes(const std::string &path) {
    std::vector<uint8_t> out;
    std::ifstream f(path, std::ios::binary);
    std::vector<char> block(1 << 16);
    while (f.read(block.data(), static_cast<std::streamsize>(block.size())) || f.gcount() > 0)
        out.insert(out.end(), block.data(), block.data() + f.gcount());
    return out;
}

// Writes b as the whole file; false when it could not be written.
inline bool write_bytes(const std::string &path, const std::vector<uint8_t> &b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
}

// A scratch folder under /tmp, removed with the object.
class TempDir {
public:
    explicit TempDir(const char *prefix = "kova-test") {
        std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
        const char *d = ::mkdtemp(tmpl.data());
        dir_ = d ? d : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    bool ok() const { return !dir_.empty(); }
    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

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

// Runs a command to its end: its exit status (-1 when it did not exit by
// itself), its output (standard error included) in *out when asked.
inline int run_status(const std::string &cmd, std::string *out = nullptr) {
    int st = -1;
    std::string text = run(cmd, &st);
    if (out) *out = std::move(text);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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
    // It has ended (left to be reaped by stop(), so its pid is not reused).
    bool ended() {
        siginfo_t si{};
        return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               si.si_pid == pid_;
    }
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
