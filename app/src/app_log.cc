// Thread naming for the application's threads.
#include "app_log.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// Names and announces the thread that calls it, flushing so the line shows even when stdout is
// buffered.
extern "C" void AppThreadStart(const char *name) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
    printf("\033[32m[%s] PID = %u\n\033[0m", name, static_cast<unsigned>(syscall(SYS_gettid)));
    fflush(stdout);
}
