// Runs the p2p_probe service tool from a test.
#ifndef KOVA_P2P_PROBE_RUN_H
#define KOVA_P2P_PROBE_RUN_H

#include <string>
#include <vector>

#include "../iot_transport/transport_test_util.h"

namespace kova_test {

// Runs p2p_probe to its end (at most 30 s); its output.
inline std::string run_probe(const std::vector<std::string> &args, int *status) {
    tt::TempDir dir;
    std::vector<std::string> argv = {std::string(KOVA_BINARY_DIR) + "/tools/p2p_probe/p2p_probe"};
    argv.insert(argv.end(), args.begin(), args.end());
    // cargs points into the strings of argv, so argv must not change until the spawn is done.
    std::vector<char *> cargs;
    for (auto &a : argv) cargs.push_back(const_cast<char *>(a.c_str()));
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output goes to a file, so the child cannot stall on a full pipe while this function
    // just polls.
    posix_spawn_file_actions_addopen(&fa, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(0, posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), environ));
    posix_spawn_file_actions_destroy(&fa);
    *status = -1;
    // 3000 polls of 10 ms make the 30 s limit.
    for (int i = 0; i < 3000 && pid > 0; ++i) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            // Marks the child as reaped, so the kill below is skipped.
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid > 0) {
        // The blocking waitpid reaps the killed child, and *status keeps its -1.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return dir.read("out");
}

}  // namespace kova_test

#endif
