// Bringing back the events a power loss or crash left unfinished: an event
// directory still named "<start>_0000" gets its torn slice tails cut, its
// ".info" rewritten when it is missing, and the name of its real duration,
// taken from the last whole record.
#include <errno.h>

#include <algorithm>
#include <cstdio>

#include "ss_file_ops.h"
#include "ss_state.h"
#include "ss_test_hooks.h"
#include "uni_log.h"

namespace kova_ss {
namespace {

std::vector<std::string> numbered_dirs(const std::string &path) {
    std::vector<DirEntry> entries;
    std::vector<std::string> out;
    if (ops().list(path.c_str(), &entries) != 0) return out;
    for (const auto &e : entries) {
        uint32_t n;
        if (e.is_dir && parse_u32(e.name, &n)) out.push_back(e.name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Cuts every slice back to its whole records; the last record's time in
// posix ms (0 when the event holds none).
uint64_t repair_slices(const std::string &dir) {
    uint64_t last_ms = 0;
    for (uint32_t n : list_slices(dir)) {
        const std::string path = slice_file(dir, n);
        SliceScan s = scan_slice(path, kScanMaxFrame);
        if (!s.readable) continue;
        if (s.whole_bytes < s.file_size) {
            PR_WARN("cut torn tail of %s at %ld (size %ld)", path.c_str(), s.whole_bytes, s.file_size);
            if (s.whole_bytes == 0) {
                ops().unlink(path.c_str());
                continue;
            }
            ops().truncate(path.c_str(), s.whole_bytes);
        }
        if (s.have_last) last_ms = std::max(last_ms, s.last.ts_ms);
    }
    return last_ms;
}

bool recover_one(const std::string &dcim, const std::string &day, const std::string &name, uint32_t start,
                 uint32_t codec) {
    const std::string dir = day + "/" + name;
    ops().unlink((dir + "/.info.tmp").c_str());
    const uint64_t last_ms = repair_slices(dir);
    struct stat st;
    if (ops().stat((dir + "/.info").c_str(), &st) != 0) write_info(dir, 0, codec);
    const uint32_t last = static_cast<uint32_t>(last_ms / 1000);
    // Another event of the same second (one the clock going back let start
    // in it) keeps its name: this one takes the next free second.
    uint32_t named = start;
    if (!free_event_start(dcim, start, last > start ? last - start : 1, dir, &named)) {
        PR_ERR("recover: no free name for %s", dir.c_str());
        return false;
    }
    uint32_t dur = last > named ? last - named : 0;
    dur = std::min<uint32_t>(dur, 9999);
    if (dur == 0) return false;  // shorter than a second: keeps its name
    char fin[32];
    snprintf(fin, sizeof fin, "/%u_%04u", named, dur);
    const std::string to = day + fin;
    if (ops().rename(dir.c_str(), to.c_str()) != 0) {
        PR_ERR("recover: rename %s to %s fail, errno %d", dir.c_str(), to.c_str(), errno);
        return false;
    }
    ops().sync_dir(day.c_str());
    PR_NOTICE("recovered event %s as %s", dir.c_str(), to.c_str());
    return true;
}

}  // namespace

int recover_events(const char *dcim_path, uint32_t codec) {
    int renamed = 0;
    const std::string dcim = dcim_path;
    for (const auto &y : numbered_dirs(dcim)) {
        const std::string yp = dcim + "/" + y;
        for (const auto &mo : numbered_dirs(yp)) {
            const std::string mp = yp + "/" + mo;
            for (const auto &d : numbered_dirs(mp)) {
                const std::string dp = mp + "/" + d;
                std::vector<DirEntry> events;
                if (ops().list(dp.c_str(), &events) != 0) continue;
                for (const auto &e : events) {
                    uint32_t start, dur;
                    if (!e.is_dir || !parse_event_name(e.name, &start, &dur) || dur != 0) continue;
                    // the event being written is not cut from under its writer
                    if (start == mgr().open_event_start.load()) continue;
                    if (recover_one(dcim, dp, e.name, start, codec)) ++renamed;
                }
            }
        }
    }
    return renamed;
}

}  // namespace kova_ss
