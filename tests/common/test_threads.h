// The threads of this process as the kernel shows them: one found by its
// name, and the times a thread went to sleep and was woken.
#ifndef KOVA_TEST_THREADS_H
#define KOVA_TEST_THREADS_H

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kova_test {

// The id of a thread of this process with that name; -1 when none has it.
inline pid_t thread_named(const std::string &name) {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(e.path() / "comm");
        std::string n;
        if (std::getline(comm, n) && n == name) return static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    }
    return -1;
}

// The times the thread went to sleep and was woken; -1 when it is gone.
inline long voluntary_switches(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    return -1;
}

}  // namespace kova_test

#endif
