// The board's file opening for fuzz targets that must write no files (the
// KCP trace of the debugging conversation): every open fails.
#include <cerrno>
#include <cstdio>

extern "C" FILE *board_fopen(const char *, const char *) {
    errno = EACCES;
    return nullptr;
}
