// The application's log colours and thread naming.
#include "app_log.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// Picks colours for the log macros and announces threads; stdout is tested once, so later
// redirection changes nothing.
extern "C" const char *AppLogColour(const char *escape) {
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal ? escape : "";
}

extern "C" void AppThreadStart(const char *name) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
    APP_LINE("\033[32m", name, "PID = %u", static_cast<unsigned>(syscall(SYS_gettid)));
    // Output to a pipe or file is block-buffered and would otherwise appear late.
    fflush(stdout);
}
