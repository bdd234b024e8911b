// The station program: runs the start-up order, then sleeps in 10-second
// steps for ever.
#include "board/board.h"

#include <cstdio>

int main() {
    std::printf("\033[34m[%s] station starting on board root %s\n\033[0m", __func__, board_root());
    std::fflush(stdout);
    for (;;) board_sleep_ms(10000);
}
