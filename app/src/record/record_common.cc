#include "record_internal.h"

#include "board/board.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace record {

struct tm LocalNow() {
    const time_t now = static_cast<time_t>(board_wall_ms() / 1000u);
    struct tm t;
    std::memset(&t, 0, sizeof t);
    gmtime_r(&now, &t);
    return t;
}

int64_t LocalSeconds(int year, int month, int day, uint32_t seconds_of_day) {
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    // the clock has no zone rules of its own: its calendar is taken as UTC
    return static_cast<int64_t>(timegm(&t)) + seconds_of_day;
}

int SyncPath(const char *path) {
    const int fd = board_open(path, O_RDONLY);
    if (fd < 0) return -1;
    const int r = fsync(fd);
    board_close(fd);
    return r;
}

}  // namespace record
