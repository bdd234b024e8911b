// A program started with posix_spawn, its standard input and output as
// pipes to the caller and its standard error in a file. posix_spawn shares
// the caller's memory until the exec, where a fork would write-protect every
// page of the caller: a caller that measures its own CPU time (a benchmark)
// would pay for the copy-on-write faults of its next writes. The caller ends
// the program by its pid; closing the input pipe is the end of its input.
#ifndef KOVA_TEST_SPAWN_H
#define KOVA_TEST_SPAWN_H

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace kova_test {

struct Spawned {
    pid_t pid = -1;
    int in = -1;   // the writing end of the program's standard input
    int out = -1;  // the reading end of its standard output (-1: into err_file too)
};

// argv[0] is the program's path. Both pipe ends kept here are close-on-exec,
// so that later programs do not hold them open. pid -1 when it could not be
// started (nothing is left open then).
inline Spawned spawn_piped(const std::vector<std::string> &argv, bool pipe_out, const std::string &err_file) {
    Spawned s;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0) return s;
    if (pipe_out && ::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return s;
    }
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (pipe_out) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    else posix_spawn_file_actions_adddup2(&fa, 2, 1);
    const int rc = ::posix_spawn(&s.pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (pipe_out) ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        if (pipe_out) ::close(out[0]);
        s.pid = -1;
        return s;
    }
    s.in = in[1];
    s.out = pipe_out ? out[0] : -1;
    return s;
}

}  // namespace kova_test

#endif
