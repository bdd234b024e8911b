// The recording index the phone app browses: which days of a month hold
// recordings, and which finished recordings a day holds (times in UTC).
#include "app_device_state.h"
#include "app_log.h"
#include "app_sdk_time.h"
#include "app_record.h"
#include "board/board.h"
#include "compat_mp4_box.h"
#include "record_codec.h"
#include "record_internal.h"
#include "record_test_hooks.h"
#include "uni_time.h"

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

constexpr int64_t kHour = 3600;
// Zone offsets come in quarter hours and lie within -12:00..+14:00, a
// summer hour included. A file's own offset (its local name less the UTC
// start it holds) may be off by the seconds between reading the clock for
// the name and for the file, and by the seconds the name moved on to a free
// one.
constexpr int64_t kZoneStep = 900;
constexpr int64_t kZoneMin = -12 * kHour, kZoneMax = 15 * kHour;
constexpr int64_t kNameSlack = 120;
// The MP4 epoch (1904-01-01) in posix seconds, negated.
constexpr uint64_t kMp4EpochDelta = 2082844800ull;
// A "moov" larger than this is not read for its start.
constexpr uint64_t kMaxMoovBytes = 8u << 20;

bool in_summer_time(int64_t utc) {
    uint32_t in = 0;
    return utc > 0 && utc <= UINT32_MAX && AppSdkCheckInDls(static_cast<uint32_t>(utc), &in) == 0 && in != 0;
}

// The offset of a local time by the zone the station has now and its
// summer-time table at that time: a recording made in summer is an hour
// ahead of one made after summer ended.
int64_t table_offset(int64_t local) {
    const int64_t now_utc = static_cast<int64_t>(uni_time_get_frame_ms() / 1000u);
    const int64_t zone = DeviceState.local_time_offset.load() - (in_summer_time(now_utc) ? kHour : 0);
    return in_summer_time(local - zone - kHour) ? zone + kHour : zone;
}

// The UTC start a recording holds in its "mvhd" (posix seconds); false
// when the file has no readable movie box.
bool file_utc_start(const std::string &path, int64_t *utc) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(board_fopen(path.c_str(), "rb"), fclose);
    struct stat st;
    if (!f || fstat(fileno(f.get()), &st) != 0 || st.st_size <= 0) return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t at = 0;
    while (at + 8 <= size) {
        uint8_t head[16];
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof head, size - at));
        kova_mp4::BoxHeader h;
        if (fseeko(f.get(), static_cast<off_t>(at), SEEK_SET) != 0 || fread(head, 1, want, f.get()) != want ||
            !kova_mp4::parse_box_header(head, want, size - at, &h))
            return false;
        if (std::memcmp(h.type, "moov", 4) != 0) {
            at += h.size;
            continue;
        }
        const uint64_t n = h.size - h.header;
        if (n > kMaxMoovBytes) return false;
        std::vector<uint8_t> moov(static_cast<size_t>(n));
        kova_mp4::Movie movie;
        std::string err;
        if (fseeko(f.get(), static_cast<off_t>(at + h.header), SEEK_SET) != 0 ||
            fread(moov.data(), 1, moov.size(), f.get()) != moov.size() ||
            !kova_mp4::parse_moov(moov.data(), moov.size(), size, &movie, &err) ||
            movie.creation_time <= kMp4EpochDelta)
            return false;
        *utc = static_cast<int64_t>(movie.creation_time - kMp4EpochDelta);
        return true;
    }
    return false;
}

// The offset in force when the recording named for `local` was made. A
// file that holds its UTC start tells it, through any change of zone or
// summer time since; one that does not (or that an older writer stamped
// with the local clock, which reads as offset 0) is placed by the zone
// now and the summer-time table.
int64_t offset_when_made(const std::string &path, int64_t local) {
    const int64_t table = table_offset(local);
    int64_t utc = 0;
    if (!file_utc_start(path, &utc)) return table;
    const int64_t own = local - utc;
    const int64_t zone = (own >= 0 ? own + kZoneStep / 2 : own - kZoneStep / 2) / kZoneStep * kZoneStep;
    if (own - zone > kNameSlack || zone - own > kNameSlack || zone < kZoneMin || zone > kZoneMax) return table;
    if (zone == 0 && table != 0) return table;
    return zone;
}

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
            const int64_t local = LocalSeconds(q->year, q->month, q->day, t.start);
            const int64_t offset = offset_when_made(std::string(dir) + e->d_name, local);
            const int64_t start = local - offset;
            const int64_t end = LocalSeconds(q->year, q->month, q->day, t.end) - offset;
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
