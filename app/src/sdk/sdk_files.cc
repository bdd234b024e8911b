// Small whole-file reads of the snapshot pictures, and the wait for a
// picture that was asked for.
#include "board/board.h"
#include "sdk_internal.h"
#include "sdk_ports.h"

#include <sys/stat.h>

#include <cstdio>

namespace {

constexpr uint32_t kPicturePollMs = 20;

}  // namespace

long ReadSmallFile(const char *path, uint8_t *buf, uint32_t capacity, uint32_t limit) {
    FILE *f = board_fopen(path, "rb");
    if (!f) return -1;
    // The size is taken from the file that is open: the name may meanwhile
    // stand for a newer picture of another size.
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        return -1;
    }
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) >= limit ||
        static_cast<unsigned long long>(st.st_size) > capacity) {
        std::fclose(f);
        return -2;
    }
    const size_t want = static_cast<size_t>(st.st_size);
    size_t n = std::fread(buf, 1, want, f);
    // A file that is shorter or longer than its size said is being written
    // in place: only a whole one is used.
    const bool whole = n == want && std::fgetc(f) == EOF && !std::ferror(f);
    std::fclose(f);
    return whole ? static_cast<long>(n) : -1;
}

bool WaitForPicture(uint64_t ticket, uint32_t budget_ms) {
    SdkPorts &p = AppSdkPorts();
    const uint64_t end = board_monotonic_ms() + budget_ms;
    while (p.picture_written() < ticket) {
        if (board_monotonic_ms() >= end) return false;
        board_sleep_ms(kPicturePollMs);
    }
    return true;
}
