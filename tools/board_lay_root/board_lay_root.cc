// Lays a fresh host-board root: board_lay_root DIR
#include "board/board_host.h"

#include <cstdio>
#include <cstring>

// Hands DIR to board_host_lay_root and exits 0 on success, 1 if that fails, 2 for --help or a
// wrong argument count.
int main(int argc, char **argv) {
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: board_lay_root DIR\n");
        return 2;
    }
    if (board_host_lay_root(argv[1]) != 0) {
        std::perror("board_lay_root");
        return 1;
    }
    return 0;
}
