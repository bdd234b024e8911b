// The recording index the phone app browses: which days of a month hold
// recordings, and which finished recordings a day holds (times in UTC).
#include "app_device_state.h"
#include "app_log.h"
#include "app_record.h"
#include "board/board.h"
#include "record_codec.h"
#include "record_internal.h"
#include "record_test_hooks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace record {

namespace {

// Longest a recording may be and still be listed (they stop at 65 s).
constexpr uint32_t kMaxListedSeconds = 120;

std::mutex g_index_mu;
std::vector<IndexEntry> g_index;

struct DirCloser {
    void operator()(DIR *d) const {
        if (d) closedir(d);
    }
};

int64_t utc_of(int64_t local) { return local - DeviceState.local_time_offset.load(); }

bool is_regular(const std::string &dir, const dirent *e) {
    if (e->d_type == DT_REG) return true;
    if (e->d_type != DT_UNKNOWN) return false;
    struct stat st;
    return board_stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<IndexEntry> DayIndexForTest() {
    std::lock_guard<std::mutex> lk(g_index_mu);
    return g_index;
}

bool FindIndexEntry(uint32_t start, uint32_t end, IndexEntry *out) {
    std::lock_guard<std::mutex> lk(g_index_mu);
    for (const IndexEntry &e : g_index)
        if (e.start == start && e.end == end) {
            *out = e;
            return true;
        }
    return false;
}

}  // namespace record

using namespace record;

extern "C" void SeekFileByMonth(MonthQuery *q) {
    if (!q) return;
    std::unique_ptr<DIR, DirCloser> d(board_opendir(kDvrDir));
    if (!d) {
        APP_ERR("fail to open dir");
        return;
    }
    errno = 0;
    while (const dirent *e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        APP_INFO("d_type = %d", e->d_type);
        DayName day;
        if (!ParseDayName(e->d_name, &day)) continue;
        if (static_cast<uint32_t>(day.year) != q->year || static_cast<uint32_t>(day.month) != q->month) continue;
        struct stat st;
        if (board_stat((std::string(kDvrDir) + "/" + e->d_name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        q->day_bits |= 1u << day.day;
    }
    if (errno != 0) APP_ERR("fail to read dir");
}

extern "C" int SeekFileInfoByDate(DayQuery *q) {
    if (!q) return -1;
    q->result = nullptr;
    std::vector<IndexEntry> found;
    char dir[64];
    std::snprintf(dir, sizeof dir, "%s/DVR/%04u%02u%02u/", kMountPoint, q->year, q->month, q->day);
    APP_INFO("Open %s", dir);
    std::unique_ptr<DIR, DirCloser> d(board_opendir(dir));
    if (!d) {
        APP_ERR("fail to open dir %s", dir);
    } else {
        // One pass: a file made while the directory is read is either taken
        // whole or not at all, never past the end of the index.
        while (const dirent *e = readdir(d.get())) {
            if (!is_regular(dir, e)) continue;
            RecordingTimes t;
            if (!ParseRecordingName(e->d_name, ".mp4", &t)) continue;
            if (t.end <= t.start || t.end - t.start >= kMaxListedSeconds) continue;
            const int64_t start = utc_of(LocalSeconds(q->year, q->month, q->day, t.start));
            const int64_t end = utc_of(LocalSeconds(q->year, q->month, q->day, t.end));
            if (start <= 0 || end <= 0 || end > UINT32_MAX) continue;
            if (found.size() >= kMaxDayFiles) {
                APP_ERR("more than %zu recordings in %s: the rest are not listed", kMaxDayFiles, dir);
                break;
            }
            IndexEntry entry;
            entry.start = static_cast<uint32_t>(start);
            entry.end = static_cast<uint32_t>(end);
            entry.year = static_cast<int>(q->year);
            entry.month = static_cast<int>(q->month);
            entry.day = static_cast<int>(q->day);
            entry.file_name = e->d_name;
            found.push_back(std::move(entry));
        }
    }
    std::sort(found.begin(), found.end(),
              [](const IndexEntry &a, const IndexEntry &b) { return a.start < b.start; });
    for (size_t i = 0; i < found.size(); ++i) found[i].index = static_cast<uint32_t>(i);

    const size_t bytes = 4 + 12 * found.size();
    auto *block = static_cast<uint8_t *>(calloc(1, bytes));
    if (!block) return -1;
    uint32_t count = static_cast<uint32_t>(found.size());
    std::memcpy(block, &count, 4);
    for (size_t i = 0; i < found.size(); ++i) {
        const uint32_t row[3] = {0, found[i].start, found[i].end};
        std::memcpy(block + 4 + 12 * i, row, sizeof row);
    }
    q->result = block;
    {
        std::lock_guard<std::mutex> lk(g_index_mu);
        g_index = std::move(found);
    }
    if (count == 0) return -1;
    APP_INFO("PlayFileCount = %u", count);
    return 0;
}
