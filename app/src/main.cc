// The station program: runs the start-up order, then sleeps in 10-second
// steps for ever. It ends only when the integrity check fails, or when it
// is told to stop.
#include "record/app_record.h"
#include "app_startup.h"
#include "app_talk_loop.h"
#include "board/board.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// The stop signals, taken by one thread rather than a handler: ending the
// recording needs locks and files, which a handler may not touch.
void *stop_signal_thread(void *arg) {
    const sigset_t *set = static_cast<const sigset_t *>(arg);
    int sig = 0;
    while (sigwait(set, &sig) != 0) {
    }
    // The running recording is closed and named before the process goes;
    // the message queues outlive the process, and a stopped station takes
    // them along, so nothing it had queued is found by whoever comes next.
    MP4RecordStopForExit(MP4_EXIT_CLOSE_MS);
    TalkQueuesRemoveForStop();
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, set, nullptr);
    std::raise(sig);
    return nullptr;
}

// Blocks the stop signals in every thread (all are made after this) and
// starts the one that takes them.
void take_stop_signals() {
    static sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t t;
    if (pthread_create(&t, nullptr, stop_signal_thread, &set) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        std::perror("stop signal thread");
        return;
    }
    pthread_detach(t);
}

}  // namespace

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    // Each log line reaches the log file whole and at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    take_stop_signals();
    if (RunStartup() != 0) std::exit(0);
    for (;;) board_sleep_ms(10000);
}
