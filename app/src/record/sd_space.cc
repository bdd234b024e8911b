// The card's free-space clean-up before each recording, and the card
// format of the card thread.
#include "app_device_state.h"
#include "app_log.h"
#include "app_record.h"
#include "app_sd_card.h"
#include "board/board.h"
#include "record_codec.h"
#include "record_internal.h"
#include "sd_card_internal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace record {

namespace {

constexpr uint64_t kRecordingRoomKb = 307200;
constexpr uint64_t kPictureRoomKb = 102400;
// Files deleted at most per call: the clean-up runs at a recording's start.
constexpr size_t kDeletePerCall = 30;

std::atomic<bool> g_formatting{false};

struct DirCloser {
    void operator()(DIR *d) const {
        if (d) closedir(d);
    }
};

struct Day {
    DayName date;
    std::string path;
};

struct Victim {
    uint32_t time = 0;  // seconds of the day
    std::string path;
};

bool is_dir(const std::string &path) {
    struct stat st;
    return board_stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string &path) {
    struct stat st;
    return board_stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool older(const DayName &a, const DayName &b) {
    if (a.year != b.year) return a.year < b.year;
    if (a.month != b.month) return a.month < b.month;
    return a.day < b.day;
}

// Every day directory not yet given up in this call.
std::vector<Day> day_dirs(const char *base, const std::set<std::string> &skip) {
    std::vector<Day> days;
    std::unique_ptr<DIR, DirCloser> d(board_opendir(base));
    if (!d) return days;
    while (const dirent *e = readdir(d.get())) {
        Day day;
        if (!ParseDayName(e->d_name, &day.date)) continue;
        day.path = std::string(base) + "/" + e->d_name;
        if (skip.count(day.path) || !is_dir(day.path)) continue;
        APP_INFO_AS("FreeSize", "%s", e->d_name);
        days.push_back(std::move(day));
    }
    return days;
}

// The files of a day directory the clean-up may delete, oldest first. An
// unfinished recording (one the recovery could not finish yet, for want of
// room for its index) is kept: its frames are whole and the recovery
// finishes it once room is made; *kept counts them.
bool list_victims(const std::string &dir, const char *ext, bool recordings, std::vector<Victim> *out, size_t *kept) {
    std::unique_ptr<DIR, DirCloser> d(board_opendir(dir.c_str()));
    if (!d) return false;
    while (const dirent *e = readdir(d.get())) {
        Victim v;
        v.path = dir + "/" + e->d_name;
        bool finished = true;
        if (!ParseFileStart(e->d_name, ext, recordings, &v.time, &finished) || !is_regular(v.path)) continue;
        if (!finished) {
            APP_INFO_AS("FreeSize", "this file cannot play yet: kept");
            ++*kept;
            continue;
        }
        out->push_back(std::move(v));
    }
    std::stable_sort(out->begin(), out->end(), [](const Victim &a, const Victim &b) { return a.time < b.time; });
    return true;
}

// Removes a whole day directory; false when it is still there.
bool remove_dir(const std::string &path) {
    char cmd[160];
    std::snprintf(cmd, sizeof cmd, "rm %s -rf", path.c_str());
    board_system(cmd);
    return !is_dir(path);
}

bool free_kb(uint64_t *kb) {
    struct statfs st;
    if (board_statfs(kMountPoint, &st) != 0) {
        APP_ERR("~ %s", strerror(errno));
        RemountSD();
        if (board_statfs(kMountPoint, &st) != 0) return false;
    }
    const uint64_t frag = st.f_frsize ? st.f_frsize : st.f_bsize;
    *kb = static_cast<uint64_t>(st.f_bfree) * frag / 1024;
    return true;
}

}  // namespace

}  // namespace record

using namespace record;

extern "C" int FreeSize(int mode) {
    if (mode != 0 && mode != 1) return -1;
    const bool recordings = mode == 0;
    const uint64_t room = recordings ? kRecordingRoomKb : kPictureRoomKb;
    const char *base = recordings ? kDvrDir : kDcimDir;
    const char *ext = recordings ? ".mp4" : ".jpg";
    if (CheckSDCardState() != SD_STATE_USABLE) {
        APP_ERR("SD Card abnormal");
        return -1;
    }
    uint64_t kb = 0;
    if (!free_kb(&kb)) return -1;
    if (kb > room) return 0;

    size_t deleted = 0;
    // Directories that could not be removed: never picked again in this call.
    std::set<std::string> given_up;
    for (;;) {
        std::vector<Day> days = day_dirs(base, given_up);
        if (days.empty()) break;
        const Day &oldest =
            *std::min_element(days.begin(), days.end(), [](const Day &a, const Day &b) { return older(a.date, b.date); });
        APP_INFO_AS("FreeSize", "Oldest Dir Name = %s", oldest.path.c_str());
        std::vector<Victim> files;
        size_t kept = 0;
        if (!list_victims(oldest.path, ext, recordings, &files, &kept)) {
            APP_ERR("fail to open dir %s", oldest.path.c_str());
            return -1;
        }
        if (files.empty()) {
            // a day holding only unfinished recordings stays
            if (kept > 0 || !remove_dir(oldest.path)) given_up.insert(oldest.path);
            continue;
        }
        const size_t n = std::min(files.size(), kDeletePerCall);
        for (size_t i = 0; i < n; ++i) {
            APP_INFO_AS("FreeSize", "Delete %s", files[i].path.c_str());
            if (board_unlink(files[i].path.c_str()) != 0)
                APP_ERR("%s not deleted: %s", files[i].path.c_str(), strerror(errno));
        }
        deleted += n;
        if (files.size() > n) break;
        if (kept > 0 || !remove_dir(oldest.path)) given_up.insert(oldest.path);
        APP_INFO_AS("FreeSize", "Delete %zu File", n);
        if (deleted >= kDeletePerCall) break;
    }
    sync();
    return 0;
}

extern "C" int FormatSDCard(void) {
    const int state = CheckSDCardState();
    if (state == SD_STATE_NO_DEVICE || state == SD_STATE_UNKNOWN) return state;
    g_formatting.store(true);
    StopPlayback();
    if (IsMp4Recording()) MP4RecordStop();
    // Unmount, mkfs.vfat and mount, each checked, under the SD mutex (the
    // card thread must not remount while the card is formatted).
    const int r = SdCardFormatCommand();
    g_formatting.store(false);
    return r == 0 ? 0 : -1;
}
