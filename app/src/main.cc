// The station program: runs the start-up order, then sleeps in 10-second
// steps for ever. It ends only when the integrity check fails.
#include "app_startup.h"
#include "board/board.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    // Each log line reaches the log file whole and at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (RunStartup() != 0) std::exit(0);
    for (;;) board_sleep_ms(10000);
}
