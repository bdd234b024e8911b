// The station program: runs the start-up order, then sleeps in 10-second
// steps for ever. It ends only when the integrity check fails, or when it
// is told to stop.
#include "app_startup.h"
#include "app_talk_loop.h"
#include "board/board.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// The message queues outlive the process; a stopped station takes them
// along, so nothing it had queued is found by whoever comes next.
void on_stop(int sig) {
    TalkQueuesRemoveForStop();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    // Each log line reaches the log file whole and at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGTERM, on_stop);
    std::signal(SIGINT, on_stop);
    if (RunStartup() != 0) std::exit(0);
    for (;;) board_sleep_ms(10000);
}
