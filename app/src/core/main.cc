// The station program: runs the start-up order, then sleeps in 10-second
// steps for ever. It ends only when the integrity check fails, or when it
// is told to stop.
#include "record/app_record.h"
#include "app_startup.h"
#include "talk/app_talk_loop.h"
#include "board/board.h"

#include <pthread.h>
#include <semaphore.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// The stop signals are handed to one thread: ending the recording needs
// locks and files, which a handler may not touch. The signals stay
// unblocked, so the tools the station starts get them as usual.
sem_t g_stop_sem;
volatile sig_atomic_t g_stop_sig = 0;

void on_stop(int sig) {
    g_stop_sig = sig;
    sem_post(&g_stop_sem);  // async-signal-safe
}

void *stop_signal_thread(void *) {
    while (sem_wait(&g_stop_sem) != 0) {
    }
    const int sig = g_stop_sig;
    // The running recording is closed and named before the process goes;
    // the message queues outlive the process, and a stopped station takes
    // them along, so nothing it had queued is found by whoever comes next.
    MP4RecordStopForExit(MP4_EXIT_CLOSE_MS);
    TalkQueuesRemoveForStop();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return nullptr;
}

void take_stop_signals() {
    pthread_t t;
    if (sem_init(&g_stop_sem, 0, 0) != 0 || pthread_create(&t, nullptr, stop_signal_thread, nullptr) != 0) {
        std::perror("stop signal thread");
        return;
    }
    pthread_detach(t);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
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
