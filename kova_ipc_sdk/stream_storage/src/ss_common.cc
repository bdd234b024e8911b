// Shared pieces of stream storage: the state record, its log sequence,
// event and slice names, the slice walker and the ".info" file.
#include <cjson/cJSON.h>
#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "log_seq.h"
#include "log_serv.h"
#include "mem_pool.h"
#include "ss_file_ops.h"
#include "ss_state.h"
#include "uni_log.h"
#include "uni_time.h"

namespace kova_ss {
namespace {

// Holds what the rest of stream storage shares: the one state record, its log sequence, and the
// mapping between times, directory names and files on the card. A start time becomes a local date,
// then a day folder, in which event directories are matched by their parsed names. Slices are
// listed by number and walked record by record to find how much of a file is whole. The ".info"
// file is written and read here too. The log sequence has its own mutex and drops records while it
// is closed.
std::mutex g_seq_mu;
log_seq *g_seq = nullptr;

log_seq_rec make_rec(uint8_t number, uint8_t type) {
    log_seq_rec r;
    // The zeroed record also gives str_rec its terminator: strncpy fills at most all but the last
    // byte, so a long text is cut but still ends.
    std::memset(&r, 0, sizeof r);
    r.seq = number;
    r.type = type;
    return r;
}

void insert(const log_seq_rec &r, bool error) {
    std::lock_guard<std::mutex> lk(g_seq_mu);
    if (g_seq == nullptr) return;
    if (!error) {
        insert_log_seq(g_seq, &r);
        return;
    }
    // The mutex is held during this call and is not recursive, so whatever runs inside it on this
    // thread must not call the rec_ or err_ functions.
    insert_error_log_seq(g_seq, &r);
    // An error record freezes the sequence until reset: reset it so that
    // the next failure is recorded and uploaded as well.
    reset_log_seq(g_seq);
}

log_seq_rec str_rec(uint8_t number, const char *text) {
    log_seq_rec r = make_rec(number, LS_TP_STR);
    std::strncpy(r.val.str, text ? text : "", sizeof r.val.str - 1);
    return r;
}

void seq_error_cb(log_seq *ls, uint32_t, uint8_t) {
    char *text = nullptr;
    if (make_log_seq_string(ls, &text) != OPRT_OK || text == nullptr) return;
    log_serv_upload_custom_seq_log(text);
    // The text was made for this callback, which has to free it after the upload call.
    Free(text);
}

}  // namespace

SsMgr &mgr() {
    // Built on first use, which the language makes thread-safe; later calls return the same
    // record.
    static SsMgr m;
    return m;
}

std::mutex &api_mutex() {
    static std::mutex mu;
    return mu;
}

void rec_int(uint8_t n, int32_t v) {
    log_seq_rec r = make_rec(n, LS_TP_INT);
    r.val.i = v;
    insert(r, false);
}
void rec_time(uint8_t n, uint32_t t) {
    log_seq_rec r = make_rec(n, LS_TP_TIME);
    r.val.time = t;
    insert(r, false);
}
void rec_str(uint8_t n, const char *text) { insert(str_rec(n, text), false); }
void err_int(uint8_t n, int32_t v) {
    log_seq_rec r = make_rec(n, LS_TP_INT);
    r.val.i = v;
    insert(r, true);
}
void err_time(uint8_t n, uint32_t t) {
    log_seq_rec r = make_rec(n, LS_TP_TIME);
    r.val.time = t;
    insert(r, true);
}
void err_str(uint8_t n, const char *text) { insert(str_rec(n, text), true); }

void log_seq_open() {
    std::lock_guard<std::mutex> lk(g_seq_mu);
    // A second open keeps the running sequence, so its records are not lost and nothing leaks.
    if (g_seq != nullptr) return;
    op_ret r = create_log_seq("stream_stg", seq_error_cb, &g_seq);
    if (r != OPRT_OK) {
        PR_ERR("create log seq <http> fail..%d", r);
        g_seq = nullptr;
    }
}

void log_seq_close() {
    std::lock_guard<std::mutex> lk(g_seq_mu);
    if (g_seq) delete_log_seq(g_seq);
    g_seq = nullptr;
}

LocalDate local_date(uint32_t t) {
    uni_posix_tm tm{};
    // Falls back to UTC when no local time can be had, so a date always comes out.
    if (uni_local_time_get_custom(t, &tm) != OPRT_OK) uni_gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string day_dir_of_date(int year, int month, int day) {
    return day_dir_of_date(mgr().dcim_path, year, month, day);
}

std::string day_dir_of_date(const std::string &dcim, int year, int month, int day) {
    // Noon of the date, as UTC: days out of the month's range roll over.
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    // timegm normalises the fields: 2024, 3, 0 becomes 2024/02/29, and 2023, 12, 32 becomes
    // 2024/01/01. Callers rely on this when they step a day back or forward.
    const time_t t = timegm(&tm);
    struct tm d {};
    gmtime_r(&t, &d);
    char buf[32];
    snprintf(buf, sizeof buf, "/%04d/%02d/%02d", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
    return dcim + buf;
}

std::string day_dir_of(uint32_t t) {
    const LocalDate d = local_date(t);
    return day_dir_of_date(d.year, d.month, d.day);
}

bool find_event(const std::string &day, uint32_t start, std::string *name, uint32_t *dur) {
    std::vector<DirEntry> entries;
    if (mgr().dcim_path.empty() || ops().list(day.c_str(), &entries) != 0) return false;
    for (const auto &e : entries) {
        uint32_t s, d;
        if (!e.is_dir || !parse_event_name(e.name, &s, &d) || s != start) continue;
        // A duration of 0 marks an event still running or cut short. The number of its last slice
        // stands in: with 0000, 0010 and 0020 it is 20, the start of that slice and so not the
        // full length.
        if (d == 0) {
            auto sl = list_slices(day + "/" + e.name);
            d = sl.empty() ? 0 : sl.back();
        }
        *name = e.name;
        *dur = d;
        return true;
    }
    return false;
}

namespace {
// The day folders an event starting at t may lie in: its local date's
// first, then the calendar days before and after it.
std::vector<std::string> folders_of_start(const std::string &dcim, uint32_t t) {
    const LocalDate d = local_date(t);
    std::vector<std::string> out;
    // The shift may give day 0 or 32; day_dir_of_date rolls it into the neighbouring month.
    for (int shift : {0, -1, 1}) out.push_back(day_dir_of_date(dcim, d.year, d.month, d.day + shift));
    return out;
}
}  // namespace

bool locate_event(uint32_t start, std::string *day, std::string *name, uint32_t *dur) {
    for (const std::string &d : folders_of_start(mgr().dcim_path, start)) {
        // find_event writes name and dur only on a match, so a failed search leaves the caller's
        // values alone.
        if (find_event(d, start, name, dur)) {
            *day = d;
            return true;
        }
    }
    return false;
}

bool free_event_start(const std::string &dcim, uint32_t t, uint32_t window, const std::string &self,
                      uint32_t *start) {
    // Tries t up to t + window - 1: from 100 with a window of 3 that is 100, 101 and 102. The
    // second condition ends the search if s wraps past the 32-bit maximum.
    for (uint32_t s = t; s - t < window && s >= t; ++s) {
        bool taken = false;
        for (const std::string &d : folders_of_start(dcim, s)) {
            std::vector<DirEntry> entries;
            // A day folder that cannot be listed, such as one not made yet, counts as holding no
            // events.
            if (ops().list(d.c_str(), &entries) != 0) continue;
            for (const auto &e : entries) {
                uint32_t es, dur;
                // self is the full path of the caller's own event directory, which must not block
                // its own start time.
                if (e.is_dir && parse_event_name(e.name, &es, &dur) && es == s && d + "/" + e.name != self) {
                    taken = true;
                }
            }
        }
        if (!taken) {
            *start = s;
            return true;
        }
    }
    return false;
}

bool parse_u32(const std::string &s, uint32_t *out) {
    // Ten digits cannot overflow the 64-bit sum; the check after the loop then refuses values such
    // as 4294967296.
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool parse_event_name(const std::string &name, uint32_t *start, uint32_t *duration) {
    // Ten digits, an underscore and four digits: "1700000000_0060" gives start 1700000000 and
    // duration 60. On failure start may already be written, so use neither value then.
    if (name.size() != 15 || name[10] != '_') return false;
    return parse_u32(name.substr(0, 10), start) && parse_u32(name.substr(11), duration);
}

bool parse_slice_name(const std::string &name, uint32_t *number) {
    static const char kExt[] = ".media";
    // sizeof counts the terminator, hence the - 1: the length must be 4 + 6 = 10, as in
    // "0010.media".
    if (name.size() != 4 + sizeof kExt - 1 || name.compare(4, std::string::npos, kExt) != 0) return false;
    return parse_u32(name.substr(0, 4), number);
}

std::vector<uint32_t> list_slices(const std::string &event_dir) {
    std::vector<DirEntry> entries;
    std::vector<uint32_t> out;
    if (ops().list(event_dir.c_str(), &entries) != 0) return out;
    for (const auto &e : entries) {
        uint32_t n;
        if (!e.is_dir && parse_slice_name(e.name, &n)) out.push_back(n);
    }
    // Directory order is not guaranteed, and find_event takes the last element as the latest
    // slice.
    std::sort(out.begin(), out.end());
    return out;
}

std::string slice_file(const std::string &event_dir, uint32_t number) {
    char name[24];
    // %04u pads but does not cut: a number above 9999 would make a name that parse_slice_name
    // refuses.
    snprintf(name, sizeof name, "/%04u.media", number);
    return event_dir + name;
}

SliceScan scan_slice(const std::string &path, uint32_t max_frame) {
    SliceScan s;
    s.file_size = file_size(path.c_str());
    // readable stays false here and on a failed open, which tells such a file from an empty one.
    if (s.file_size < 0) return s;
    void *f = ops().open(path.c_str(), "rb");
    if (f == nullptr) return s;
    s.readable = true;
    long off = 0;
    uint8_t head[MEDIA_FRAME_HEADER_SIZE];
    while (s.file_size - off >= MEDIA_FRAME_HEADER_SIZE) {
        // Seeks from head to head and never reads the frame data, so memory use does not grow with
        // the frame size.
        if (ops().seek(f, off, SEEK_SET) != 0) break;
        if (ops().read(head, sizeof head, f) != sizeof head) break;
        MediaFrameHeader h;
        media_frame_header_decode(head, sizeof head, &h);
        bool type_ok = h.type == 0 || h.type == 1 || h.type == 3;
        // An unknown type or an oversized frame means the bytes are no record head, and nothing
        // after them can be located.
        if (!type_ok || h.size > max_frame) break;
        long end = off + MEDIA_FRAME_HEADER_SIZE + static_cast<long>(h.size);
        // The last record may be cut short. In a 200-byte file, a first frame of 100 bytes ends at
        // 124; a second of 80 would end at 228, so whole_bytes stays 124 and records 1.
        if (end > s.file_size) break;
        off = end;
        s.records++;
        s.last = h;
        s.have_last = true;
    }
    s.whole_bytes = off;
    ops().close(f);
    return s;
}

int write_info(const std::string &event_dir, uint32_t event_type, uint32_t codec) {
    std::unique_ptr<cJSON, void (*)(cJSON *)> root(cJSON_CreateObject(), cJSON_Delete);
    if (!root) {
        PR_ERR("create cJSON failed");
        return -1;
    }
    cJSON_AddNumberToObject(root.get(), "version", 1);
    cJSON_AddNumberToObject(root.get(), "eventType", event_type);
    cJSON_AddNumberToObject(root.get(), "codec", codec);
    std::unique_ptr<char, void (*)(void *)> text(cJSON_Print(root.get()), cJSON_free);
    if (!text) {
        PR_ERR("create cJSON failed");
        return -1;
    }
    PR_DEBUG("type[%u] version[%d]", event_type, 1);
    PR_DEBUG("cjsonStr [%s]", text.get());
    // Written under a temporary name and renamed, so that a power loss
    // leaves either no ".info" (recovery writes it) or a whole one.
    const std::string tmp = event_dir + "/.info.tmp";
    const std::string fin = event_dir + "/.info";
    void *f = ops().open(tmp.c_str(), "wb");
    if (f == nullptr) {
        PR_ERR("info %s open failed", tmp.c_str());
        return -1;
    }
    const size_t len = strlen(text.get());
    bool ok = ops().write(text.get(), len, f) == len;
    // Synced before the rename, or the new name could reach the card ahead of the data. The sync
    // stands first in the condition so it runs even after a short write.
    ok = ops().sync(f) == 0 && ok;
    ops().close(f);
    if (!ok || ops().rename(tmp.c_str(), fin.c_str()) != 0) {
        PR_ERR("info %s write failed, errno %d", fin.c_str(), errno);
        ops().unlink(tmp.c_str());
        return -1;
    }
    // Makes the rename itself last through a power loss; its result does not change the return
    // value.
    ops().sync_dir(event_dir.c_str());
    return 0;
}

bool read_info(const std::string &event_dir, uint32_t *event_type, uint32_t *codec) {
    const std::string path = event_dir + "/.info";
    void *f = ops().open(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buf[512];
    // One byte is kept free for the terminator that cJSON_Parse needs, so at most 511 bytes are
    // read.
    size_t n = ops().read(buf, sizeof buf - 1, f);
    ops().close(f);
    buf[n] = '\0';
    std::unique_ptr<cJSON, void (*)(cJSON *)> root(cJSON_Parse(buf), cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) return false;
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(root.get(), "eventType");
    const cJSON *c = cJSON_GetObjectItemCaseSensitive(root.get(), "codec");
    if (!cJSON_IsNumber(t) || !cJSON_IsNumber(c)) return false;
    // Checked before the casts, because converting a negative or too large double to uint32_t is
    // undefined. The outputs are written only after every check has passed.
    if (t->valuedouble < 0 || c->valuedouble < 0 || t->valuedouble > 1e6 || c->valuedouble > 1e6) return false;
    *event_type = static_cast<uint32_t>(t->valuedouble);
    *codec = static_cast<uint32_t>(c->valuedouble);
    return true;
}

}  // namespace kova_ss
