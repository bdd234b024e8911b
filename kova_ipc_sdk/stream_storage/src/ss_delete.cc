// Deleting the oldest event when the card runs low: a walk down DCIM's
// year, month and day directories to the oldest event, with a skip table so
// that a directory that cannot be removed does not stall every later walk.
#include <errno.h>

#include <algorithm>
#include <cstdio>

#include "board/board.h"
#include "kova_stream_storage.h"
#include "ss_file_ops.h"
#include "ss_state.h"
#include "uni_log.h"
#include "uni_time.h"

namespace kova_ss {
namespace {

constexpr int kDepths = 4;  // year, month, day, event
constexpr uint32_t kFailsBeforeParentSkip = 4;
constexpr int kRemoveAttempts = 10;

struct Level {
    int64_t threshold = -1;  // numbers not above it are passed over
    int64_t min_seen = -1;
    uint32_t fails = 0;
};
Level g_lv[kDepths];
std::mutex g_delete_mu;

void clear_below(int depth, bool thresholds) {
    for (int d = depth + 1; d < kDepths; ++d) {
        g_lv[d].min_seen = -1;
        g_lv[d].fails = 0;
        if (thresholds) g_lv[d].threshold = -1;
    }
}

void make_skip(int depth, uint32_t number) {
    g_lv[depth].threshold = number;
    clear_below(depth, true);
    if (depth == 0) return;
    Level &parent = g_lv[depth - 1];
    if (++parent.fails > kFailsBeforeParentSkip) {
        PR_ERR("Can't remove! Skip dir happend!! deep-name : %d-%lld\n", depth - 1,
               static_cast<long long>(parent.min_seen));
        parent.threshold = parent.min_seen;
        parent.fails = 0;
        g_lv[depth].threshold = -1;
    }
}

bool remove_with_retry(const std::string &path, bool dir) {
    for (int i = 0; i < kRemoveAttempts; ++i) {
        int r = dir ? ops().rmdir(path.c_str()) : ops().unlink(path.c_str());
        if (r == 0 || errno == ENOENT) return true;
        board_sleep_us(100);
    }
    return false;
}

// The entry with the smallest number above the level's threshold. Above
// the event level only directories with plain numbers count (a picture
// file named by digits must not stop the walk); event directories count by
// their start. false when none is left.
bool oldest_entry(const std::string &dir, int depth, std::string *name, uint32_t *number) {
    std::vector<DirEntry> entries;
    if (ops().list(dir.c_str(), &entries) != 0) return false;
    bool found = false;
    for (const auto &e : entries) {
        if (!e.is_dir) continue;
        uint32_t n, dur;
        bool ok = depth < 3 ? parse_u32(e.name, &n) : parse_event_name(e.name, &n, &dur);
        if (!ok || static_cast<int64_t>(n) <= g_lv[depth].threshold) continue;
        if (!found || n < *number) {
            *number = n;
            *name = e.name;
            found = true;
        }
    }
    return found;
}

int delete_event(const std::string &dir, uint32_t start) {
    SsMgr &m = mgr();
    // UTC, as the event names are.
    const uint32_t now = static_cast<uint32_t>(uni_time_get_frame_ms() / 1000);
    if ((now >= start && now - start <= m.max_event_duration.load()) || m.open_event_start.load() == start) {
        PR_NOTICE("current time %u, delete %s dir, should NOT happend", now, dir.c_str());
        return 5;
    }
    const std::string name = dir.substr(dir.find_last_of('/') + 1);
    if (event_in_use_by_slots(name)) {
        PR_NOTICE("dir %s is opened for pb, can NOT be deleted now", dir.c_str());
        return 5;
    }
    PR_NOTICE("remove dir %s", dir.c_str());
    std::vector<DirEntry> entries;
    bool ok = ops().list(dir.c_str(), &entries) == 0;
    for (const auto &e : entries) {
        const std::string p = dir + "/" + e.name;
        PR_DEBUG("delete file %s", p.c_str());
        if (!remove_with_retry(p, e.is_dir)) ok = false;
    }
    if (ok && remove_with_retry(dir, true)) return 4;
    make_skip(3, start);
    return 6;
}

}  // namespace

void delete_reset() {
    std::lock_guard<std::mutex> lk(g_delete_mu);
    for (auto &l : g_lv) l = Level{};
}

}  // namespace kova_ss

using namespace kova_ss;

extern "C" int kova_ipc_ss_delete_oldest_event(void) {
    SsMgr &m = mgr();
    if (m.init_state.load() != 2) {
        PR_ERR("storage not inited");
        return 5;
    }
    if (!path_writable(m.dcim_path)) {
        PR_ERR("path not writable");
        return 5;
    }
    std::lock_guard<std::mutex> lk(g_delete_mu);
    static const char *const kOpenLog[] = {"open root dir:%s", "open year sub:%s", "open month sub:%s",
                                           "open day sub:%s"};
    std::string path = m.dcim_path;
    std::vector<DirEntry> probe;
    for (int depth = 0; depth < kDepths; ++depth) {
        PR_DEBUG(kOpenLog[depth], path.c_str());
        if (ops().list(path.c_str(), &probe) != 0) {
            if (depth == 0) return 5;
            make_skip(depth - 1, static_cast<uint32_t>(g_lv[depth - 1].min_seen));
            return 6;
        }
        std::string name;
        uint32_t number = 0;
        if (!oldest_entry(path, depth, &name, &number)) {
            if (depth == 0) return 0;
            PR_NOTICE("remove empty dir %s", path.c_str());
            if (ops().rmdir(path.c_str()) == 0) {
                clear_below(depth - 1, true);
                return depth;
            }
            PR_ERR("remove empty dir %s failed!\n", path.c_str());
            make_skip(depth - 1, static_cast<uint32_t>(g_lv[depth - 1].min_seen));
            return 6;
        }
        if (g_lv[depth].min_seen != static_cast<int64_t>(number)) {
            g_lv[depth].min_seen = number;
            g_lv[depth].fails = 0;
            clear_below(depth, true);
        }
        path += "/" + name;
        if (depth == 3) return delete_event(path, number);
    }
    return 0;
}

extern "C" int kova_ipc_ss_delete_all_files(void) {
    SsMgr &m = mgr();
    if (m.init_state.load() != 2) {
        PR_ERR("stream storage not inited");
        return -1;
    }
    const uint32_t mode = m.write_mode.load();
    kova_ipc_ss_set_write_mode(0);
    board_sleep_ms(500);
    int r = 0;
    // Bounded: persistent failures end the loop instead of spinning.
    for (int i = 0; i < 100000; ++i) {
        r = kova_ipc_ss_delete_oldest_event();
        if (r == 5 || r == 0) break;
    }
    board_sleep_ms(500);
    kova_ipc_ss_set_write_mode(mode);
    return r;
}
