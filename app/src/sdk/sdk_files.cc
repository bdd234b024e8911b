// Small whole-file reads of the snapshot pictures.
#include "board/board.h"
#include "sdk_internal.h"

#include <sys/stat.h>

#include <cstdio>

long ReadSmallFile(const char *path, uint8_t *buf, uint32_t capacity, uint32_t limit) {
    struct stat st;
    if (board_stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) >= limit ||
        static_cast<unsigned long long>(st.st_size) > capacity)
        return -2;
    FILE *f = board_fopen(path, "rb");
    if (!f) return -1;
    size_t n = std::fread(buf, 1, static_cast<size_t>(st.st_size), f);
    std::fclose(f);
    // A picture still being written is shorter than its stat said: use what
    // is there only when it is whole.
    if (n != static_cast<size_t>(st.st_size)) return -1;
    return static_cast<long>(n);
}
