// Cloud timer tasks: fetched from the cloud when they changed (on the work
// queue), kept in memory and under "timer_arr", checked every 15 s on
// "cmmod" and run as DP commands of source 2.
#include "timer_task.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include "cloud_api.h"
#include "gw_cntl.h"
#include "kova/op_ret.h"
#include "log_seq.h"
#include "log_serv.h"
#include "mem_pool.h"
#include "smart_frame.h"
#include "timer_task_test_hooks.h"
#include "uni_log.h"
#include "uni_msg_queue.h"
#include "uni_time.h"
#include "uni_work_queue.h"
#include "ws_db.h"

namespace {

constexpr uint32_t kTickMs = 15000;
constexpr uint32_t kPage = 6;
// The tick counter: past kUpdateTick an update runs (about every 25 min);
// a protocol-13 request sets kRequestTick so it runs two ticks later; a
// failure sets kRetryTick, so the next try comes 10 minutes later.
constexpr uint32_t kUpdateTick = 99;
constexpr uint32_t kRequestTick = 98;
constexpr uint32_t kRetryTick = 60;
constexpr char kKey[] = "timer_arr";

constexpr uint8_t ST_FREE = 0;
constexpr uint8_t ST_ARMED = 1;
constexpr uint8_t ST_FIRED = 2;

struct TimerEntry {
    uint8_t state;
    uint8_t hour;
    uint8_t minute;
    uint8_t loop;
    // The minute (posix minutes of the time timers are read in) a repeating
    // timer last ran in, 0 for never: kept with the timer, so a station
    // that restarts within that minute does not run it again.
    uint32_t fired_min;
    char *id;
    union {
        uint32_t mask;  // repeating: Sunday 0x40 .. Saturday 0x01
        struct {
            uint16_t year;
            uint8_t month;
            uint8_t day;
        } date;
    } when;
    char *dps;
};

struct TimerTasks {
    std::mutex mu;  // the array (the tick and the test hooks)
    bool inited = false;
    TimerEntry *arr = nullptr;
    uint32_t cap = 0;
    uint32_t step = 0;
    uint32_t cnt = 0;
    uint32_t last_fetch = 0;
    std::atomic<bool> update_req{false};
    std::atomic<uint32_t> tick{0};
    tm_msg *tm = nullptr;
    log_seq *ls = nullptr;
    // A fetch handed to the work queue and not finished; a reset moves the
    // generation on, and what an older fetch brought is dropped.
    bool fetching = false;
    uint32_t gen = 0;
    std::condition_variable fetch_cv;
};

TimerTasks g;

char *dup_text(const char *s) {
    const size_t n = std::strlen(s) + 1;
    char *d = static_cast<char *>(Malloc(n));
    if (d) std::memcpy(d, s, n);
    return d;
}

void free_entry(TimerEntry &e) {
    Free(e.id);
    Free(e.dps);
    std::memset(&e, 0, sizeof e);
}

void drop_all() {
    for (uint32_t i = 0; i < g.cap; ++i)
        if (g.arr[i].state != ST_FREE) free_entry(g.arr[i]);
    g.cnt = 0;
}

// A free slot, growing the array by its step when it is full.
TimerEntry *free_slot() {
    for (uint32_t i = 0; i < g.cap; ++i)
        if (g.arr[i].state == ST_FREE) return &g.arr[i];
    const uint32_t cap = g.cap + g.step;
    auto *arr = static_cast<TimerEntry *>(Malloc(cap * sizeof(TimerEntry)));
    if (!arr) {
        PR_ERR("malloc fails %u", cap);
        return nullptr;
    }
    std::memset(arr, 0, cap * sizeof(TimerEntry));
    std::memcpy(arr, g.arr, g.cap * sizeof(TimerEntry));
    Free(g.arr);
    g.arr = arr;
    TimerEntry *slot = &g.arr[g.cap];
    g.cap = cap;
    return slot;
}

// Takes a checked entry's texts into a free slot.
bool add_entry(const TimerEntry &e, const char *id, const char *dps) {
    TimerEntry *slot = free_slot();
    if (!slot) return false;
    char *i = dup_text(id);
    char *d = dup_text(dps);
    if (!i || !d) {
        Free(i);
        Free(d);
        return false;
    }
    *slot = e;
    slot->state = ST_ARMED;
    slot->id = i;
    slot->dps = d;
    ++g.cnt;
    return true;
}

bool two_digits(const char *s, uint32_t *v) {
    if (s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
    *v = static_cast<uint32_t>((s[0] - '0') * 10 + (s[1] - '0'));
    return true;
}

bool date_sound(uint32_t y, uint32_t m, uint32_t d) { return y <= 0xFFFF && m >= 1 && m <= 12 && d >= 1 && d <= 31; }

// ---- The stored form ----------------------------------------------------------------------

bool num_in(const cJSON *obj, const char *name, uint32_t max, uint32_t *out) {
    const cJSON *n = cJSON_GetObjectItem(obj, name);
    if (!cJSON_IsNumber(n) || n->valuedouble < 0 || n->valuedouble > max) return false;
    *out = static_cast<uint32_t>(n->valuedouble);
    return true;
}

// One stored element, checked; a bad one is skipped.
void load_item(const cJSON *it) {
    uint32_t hour, min, loop, y, m, d, fired = 0;
    const char *dps = cJSON_GetStringValue(cJSON_GetObjectItem(it, "dps"));
    const char *id = cJSON_GetStringValue(cJSON_GetObjectItem(it, "id"));
    if (!cJSON_IsObject(it) || !num_in(it, "hour", 23, &hour) || !num_in(it, "min", 59, &min) ||
        !num_in(it, "loop", 1, &loop) || !num_in(it, "y", 0xFFFF, &y) || !num_in(it, "m", 12, &m) ||
        !num_in(it, "d", 31, &d) || !dps || !id || (!loop && !date_sound(y, m, d))) {
        PR_ERR("stored timer item invalid, skipped");
        return;
    }
    TimerEntry e{};
    e.hour = static_cast<uint8_t>(hour);
    e.minute = static_cast<uint8_t>(min);
    e.loop = static_cast<uint8_t>(loop);
    if (loop && num_in(it, "fired", UINT32_MAX, &fired)) e.fired_min = fired;
    if (loop) {
        e.when.mask = y & 0x7F;
    } else {
        e.when.date.year = static_cast<uint16_t>(y);
        e.when.date.month = static_cast<uint8_t>(m);
        e.when.date.day = static_cast<uint8_t>(d);
    }
    if (add_entry(e, id, dps)) PR_DEBUG("read timer:%s", id);
}

void load_from_disk() {
    uint8_t *val = nullptr;
    uint32_t len = 0;
    if (wd_common_read(kKey, &val, &len) != OPRT_OK) {
        PR_NOTICE("no timer task in local db");
        return;
    }
    const std::string text(reinterpret_cast<char *>(val), strnlen(reinterpret_cast<char *>(val), len));
    wd_common_free_data(val);
    cJSON *root = cJSON_Parse(text.c_str());
    if (!root) {
        PR_ERR("json parse fail.%s", text.c_str());
        return;
    }
    uint32_t last = 0;
    if (num_in(root, "lastFetchTime", UINT32_MAX, &last)) g.last_fetch = last;
    uint32_t cnt = 0;
    const cJSON *arr = cJSON_GetObjectItem(root, "arr");
    if (!num_in(root, "cnt", UINT32_MAX, &cnt) || !cJSON_IsArray(arr)) {
        PR_ERR("get cnt info error");
        cJSON_Delete(root);
        return;
    }
    // The record's count may disagree with its array: read what is there.
    uint32_t i = 0;
    for (const cJSON *it = arr->child; it && i < cnt; it = it->next, ++i) load_item(it);
    cJSON_Delete(root);
}

cJSON *stored_form() {
    cJSON *root = cJSON_CreateObject();
    if (!root) return nullptr;
    cJSON_AddNumberToObject(root, "lastFetchTime", g.last_fetch);
    cJSON_AddNumberToObject(root, "cnt", g.cnt);
    cJSON *arr = cJSON_AddArrayToObject(root, "arr");
    for (uint32_t i = 0; arr && i < g.cap; ++i) {
        const TimerEntry &e = g.arr[i];
        if (e.state == ST_FREE) continue;
        cJSON *it = cJSON_CreateObject();
        cJSON_AddNumberToObject(it, "hour", e.hour);
        cJSON_AddNumberToObject(it, "min", e.minute);
        cJSON_AddNumberToObject(it, "loop", e.loop);
        cJSON_AddNumberToObject(it, "y", e.loop ? e.when.mask : e.when.date.year);
        cJSON_AddNumberToObject(it, "m", e.loop ? 0 : e.when.date.month);
        cJSON_AddNumberToObject(it, "d", e.loop ? 0 : e.when.date.day);
        cJSON_AddStringToObject(it, "dps", e.dps);
        cJSON_AddStringToObject(it, "id", e.id);
        if (e.loop && e.fired_min) cJSON_AddNumberToObject(it, "fired", e.fired_min);
        cJSON_AddItemToArray(arr, it);
    }
    return root;
}

void write_to_disk() {
    cJSON *root = stored_form();
    char *text = root ? cJSON_PrintUnformatted(root) : nullptr;
    cJSON_Delete(root);
    if (!text) {
        PR_ERR("create cjson fail");
        return;
    }
    PR_DEBUG("TIMER:%s", text);
    op_ret r = wd_common_write(kKey, reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(std::strlen(text)));
    if (r != OPRT_OK) PR_ERR("wd_common_write err:%d", r);
    cJSON_free(text);
}

// ---- Cloud update ---------------------------------------------------------------------------

// A timer as the cloud sent it, checked, before it replaces the set.
struct Fetched {
    TimerEntry e;
    std::string id;
    std::string dps;
};

// One element of the cloud's "timers": "time" "HH:MM", "loops" mask or 0,
// "date" "YYYYMMDD", "dps" object, "id" text. Bad items are skipped.
void take_cloud_item(const cJSON *it, std::vector<Fetched> &out) {
    const char *time = cJSON_GetStringValue(cJSON_GetObjectItem(it, "time"));
    const char *id = cJSON_GetStringValue(cJSON_GetObjectItem(it, "id"));
    const cJSON *dps = cJSON_GetObjectItem(it, "dps");
    const cJSON *loops = cJSON_GetObjectItem(it, "loops");
    uint32_t hour = 0, min = 0;
    if (!time || std::strlen(time) != 5 || time[2] != ':' || !two_digits(time, &hour) ||
        !two_digits(time + 3, &min) || hour > 23 || min > 59 || !id || !cJSON_IsObject(dps) ||
        !cJSON_IsNumber(loops) || loops->valuedouble < 0 || loops->valuedouble > 0x7F) {
        PR_ERR("timer item invalid, skipped");
        return;
    }
    TimerEntry e{};
    e.hour = static_cast<uint8_t>(hour);
    e.minute = static_cast<uint8_t>(min);
    const uint32_t mask = static_cast<uint32_t>(loops->valuedouble);
    if (mask) {
        e.loop = 1;
        e.when.mask = mask;
    } else {
        const char *date = cJSON_GetStringValue(cJSON_GetObjectItem(it, "date"));
        uint32_t y1, y2, m, d;
        if (!date || std::strlen(date) != 8 || !two_digits(date, &y1) || !two_digits(date + 2, &y2) ||
            !two_digits(date + 4, &m) || !two_digits(date + 6, &d) || !date_sound(y1 * 100 + y2, m, d)) {
            PR_ERR("timer date invalid, skipped");
            return;
        }
        e.when.date.year = static_cast<uint16_t>(y1 * 100 + y2);
        e.when.date.month = static_cast<uint8_t>(m);
        e.when.date.day = static_cast<uint8_t>(d);
    }
    char *text = cJSON_PrintUnformatted(dps);
    if (!text) return;
    out.push_back({e, id, text});
    cJSON_free(text);
}

void retry_later() {
    g.tick = kRetryTick;
    g.update_req = false;
}

bool fetch_pages(uint32_t count, std::vector<Fetched> &out) {
    for (uint32_t off = 0; off < count; off += kPage) {
        PR_DEBUG("update timer content: %u - %u", off, kPage);
        cJSON *res = nullptr;
        op_ret r = http_gw_get_timer(off, kPage, &res);
        const cJSON *timers = res ? cJSON_GetObjectItem(res, "timers") : nullptr;
        if (r != OPRT_OK || !cJSON_IsArray(timers)) {
            PR_ERR("Get Timer Item Fails %d %u \r\n", r, off);
            cJSON_Delete(res);
            return false;
        }
        for (const cJSON *it = timers->child; it; it = it->next) take_cloud_item(it, out);
        cJSON_Delete(res);
    }
    return true;
}

void check_due();

// The fetch from the cloud. It runs on the work queue: the cloud's answers
// (up to the exchange's bound each, a page at a time) are awaited there,
// never on "cmmod", whose tick runs the timers in their minute meanwhile.
// The set is replaced under the lock once everything came.
void fetch(uint32_t gen) {
    uint32_t last_fetch;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        last_fetch = g.last_fetch;
    }
    cJSON *res = nullptr;
    op_ret r = http_gw_get_timer_cnt(last_fetch, &res);
    uint32_t fetch = 0, count = 0;
    const bool has_fetch = r == OPRT_OK && num_in(res, "lastFetchTime", UINT32_MAX, &fetch);
    const bool has_count = r == OPRT_OK && num_in(res, "count", UINT32_MAX, &count);
    cJSON_Delete(res);
    const bool fetch_all = has_fetch && fetch != last_fetch && has_count && count <= TIMER_TASK_CLOUD_MAX;
    std::vector<Fetched> items;
    const bool fetched = fetch_all && fetch_pages(count, items);
    std::lock_guard<std::mutex> lk(g.mu);
    if (gen != g.gen) return;
    if (r != OPRT_OK) {
        PR_ERR("get timer cnt fail");
        return retry_later();
    }
    if (!has_fetch) {
        PR_ERR("get timer cnt NO lastFetchTime ");
        return retry_later();
    }
    if (fetch == last_fetch) {
        PR_DEBUG("timer query time equal. skip:%u", fetch);
        g.tick = 0;
        g.update_req = false;
        return;
    }
    PR_DEBUG("timer query time NOT equal %u %u begin update", fetch, last_fetch);
    if (!has_count) {
        PR_ERR("get timer cnt NO count ");
        return retry_later();
    }
    if (count > TIMER_TASK_CLOUD_MAX) {
        PR_ERR("timer cnt %u > MAX %d", count, TIMER_TASK_CLOUD_MAX);
        return retry_later();
    }
    PR_DEBUG("reset local timer task. write_disk:%d", 1);
    // A repeating timer the cloud still holds keeps the minute it last ran
    // in: a fetch within that minute does not run it again.
    std::map<std::string, uint32_t> fired;
    for (uint32_t i = 0; i < g.cap; ++i)
        if (g.arr[i].state != ST_FREE && g.arr[i].loop && g.arr[i].fired_min) fired[g.arr[i].id] = g.arr[i].fired_min;
    drop_all();
    g.last_fetch = 0;
    for (const Fetched &f : items) add_entry(f.e, f.id.c_str(), f.dps.c_str());
    for (uint32_t i = 0; i < g.cap; ++i) {
        TimerEntry &e = g.arr[i];
        if (e.state == ST_FREE || !e.loop) continue;
        const auto it = fired.find(e.id);
        if (it != fired.end()) e.fired_min = it->second;
    }
    if (!fetched) {
        write_to_disk();
        retry_later();
    } else {
        g.last_fetch = fetch;
        write_to_disk();
        g.tick = 0;
        g.update_req = false;
    }
    // A timer the fetch brought in its minute runs now, as at a tick.
    if (g.cnt > 0) check_due();
}

void fetch_work(void *arg) {
    const auto gen = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    fetch(gen);
    // Woken under the lock: a waiter that then ends the component finds
    // the wake done.
    std::lock_guard<std::mutex> lk(g.mu);
    if (gen == g.gen) g.fetching = false;
    g.fetch_cv.notify_all();
}

// Under the lock: whether a fetch is to start now (one at a time).
bool fetch_due(uint32_t tick) {
    if (g.fetching || get_gw_nw_status() != 2 || !(tick > kUpdateTick || g.update_req)) return false;
    if (get_gw_cntl()->gw_wsm.stat < 2) {
        PR_NOTICE("not registered. skip:%u", g.tick.load());
        return false;
    }
    g.fetching = true;
    return true;
}

// ---- Running a timer ------------------------------------------------------------------------

void upload_log(void *arg) {
    char *text = static_cast<char *>(arg);
    op_ret r = http_upload_timer_log(text);
    if (r != OPRT_OK) PR_ERR("upload timer log fail %d", r);
    Free(text);
}

struct DueTimer {
    std::string id;
    std::string dps;
};

void execute(const DueTimer &e) {
    PR_DEBUG("execute timer task: %s", e.id.c_str());
    if (e.dps.empty()) {
        PR_ERR("pTimer->dps_info is NULL");
        return;
    }
    cJSON *dps = cJSON_Parse(e.dps.c_str());
    cJSON *cmd = cJSON_CreateObject();
    if (!dps || !cmd) {
        PR_ERR("timer dps invalid: %s", e.id.c_str());
        cJSON_Delete(dps);
        cJSON_Delete(cmd);
        return;
    }
    cJSON_AddItemToObject(cmd, "dps", dps);
    if (get_gw_ext_stat() == GW_EXT_GW_UPGRADE) {
        PR_NOTICE("gateway at upgrade status. skip upload timer log");
    } else {
        cJSON_AddStringToObject(cmd, "id", e.id.c_str());
        cJSON_AddNumberToObject(cmd, "time", uni_sum_time_get_posix());
        char *text = cJSON_PrintUnformatted(cmd);
        char *copy = text ? dup_text(text) : nullptr;
        cJSON_free(text);
        if (copy) {
            PR_DEBUG("upload timer log:%s", copy);
            if (ko_work_queue_add(upload_log, copy) != OPRT_OK) {
                PR_ERR("queue timer log fail");
                Free(copy);
            }
        }
    }
    const sf_gw_dev_cmd rec{DP_CMD_TIMER, cmd};
    op_ret r = send_gw_dev_cmd(&rec);
    if (r != OPRT_OK) {
        PR_ERR("execute timer fails %d", r);
        cJSON_Delete(cmd);
    }
}

// A timer runs at its minute of the real time only: while the clock counts
// from 1970 (a start with the cloud away and no dated order from the indoor
// unit yet) no timer runs and none is armed again. What ran is stored
// before it is carried out (a fired repeating timer with its minute, a
// single one removed), so a restart within the minute does not run it twice.
void check_due() {
    if (!uni_time_is_known()) {
        PR_DEBUG("time not known yet, timers wait");
        return;
    }
    const uint32_t posix = uni_sum_time_get_posix();
    const uint32_t minute = posix / 60;
    uni_posix_tm tm{};
    uni_gmtime_r(&posix, &tm);
    const uint32_t today = 0x40u >> tm.tm_wday;
    std::vector<DueTimer> due;
    for (uint32_t i = 0; i < g.cap; ++i) {
        TimerEntry &e = g.arr[i];
        if (e.state == ST_FREE) continue;
        const bool now = e.hour == tm.tm_hour && e.minute == tm.tm_min;
        if (e.loop) {
            if (!(now && (e.when.mask & today))) {
                e.state = ST_ARMED;
            } else if (e.state == ST_ARMED) {
                e.state = ST_FIRED;
                if (e.fired_min == minute) continue;  // ran in this minute before a restart
                PR_NOTICE("loop timer trigger %u %d:%d. %s", e.when.mask, tm.tm_hour, tm.tm_min, e.id);
                e.fired_min = minute;
                due.push_back({e.id, e.dps ? e.dps : ""});
            }
        } else if (now && e.when.date.year == tm.tm_year + 1900 && e.when.date.month == tm.tm_mon + 1 &&
                   e.when.date.day == tm.tm_mday) {
            PR_NOTICE("single timer trigger %d-%d-%d %d:%d. %s", e.when.date.year, e.when.date.month,
                      e.when.date.day, tm.tm_hour, tm.tm_min, e.id);
            due.push_back({e.id, e.dps ? e.dps : ""});
            free_entry(e);
            --g.cnt;
            PR_DEBUG("Delete Timer Task. cnt:%u", g.cnt);
        }
    }
    if (due.empty()) return;
    write_to_disk();
    for (const DueTimer &d : due) execute(d);
}

void on_tick(tm_msg *) {
    const uint32_t tick = ++g.tick;
    PR_DEBUG("timer task query, update cnt:%u", tick);
    uint32_t gen = 0;
    bool start = false;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        if (g.cnt > 0) check_due();
        start = fetch_due(tick);
        gen = g.gen;
    }
    if (start && ko_work_queue_add(fetch_work, reinterpret_cast<void *>(static_cast<uintptr_t>(gen))) != OPRT_OK) {
        PR_ERR("timer fetch not queued: fetched here");
        fetch_work(reinterpret_cast<void *>(static_cast<uintptr_t>(gen)));
    }
}

// Waits (bounded by the fetch's own exchanges) until no fetch runs.
void wait_fetch(std::unique_lock<std::mutex> &lk) {
    g.fetch_cv.wait_for(lk, std::chrono::minutes(5), [] { return !g.fetching; });
}

}  // namespace

extern "C" op_ret timer_task_init(uint32_t capacity) {
    if (capacity == 0) return OPRT_INVALID_PARM;
    std::lock_guard<std::mutex> lk(g.mu);
    if (g.inited) return OPRT_OK;
    g.arr = static_cast<TimerEntry *>(Malloc(capacity * sizeof(TimerEntry)));
    if (!g.arr) {
        PR_ERR("malloc fails %u", capacity);
        return OPRT_MALLOC_FAILED;
    }
    std::memset(g.arr, 0, capacity * sizeof(TimerEntry));
    g.cap = capacity;
    g.step = capacity;
    g.cnt = 0;
    op_ret r = create_log_seq("timer", log_serv_handle_err_log_seq_cb, &g.ls);
    if (r != OPRT_OK) PR_ERR("create log seq <timer> fail..%d", r);
    r = cmmod_cr_tm_msg_hand(on_tick, nullptr, &g.tm);
    if (r != OPRT_OK) {
        PR_ERR("cmmod_cr_tm_msg_hand fail.%d", r);
    } else if ((r = cmmod_start_tm_msg(g.tm, kTickMs, 1)) != OPRT_OK) {
        PR_ERR("tm_msg start TIMEID[%u] err %d", g.tm->timer_id, r);
        cmmod_release_tm_msg(g.tm);
        g.tm = nullptr;
    }
    if (r != OPRT_OK) {
        if (g.ls) delete_log_seq(g.ls);
        g.ls = nullptr;
        Free(g.arr);
        g.arr = nullptr;
        g.cap = 0;
        return OPRT_COM_ERROR;
    }
    g.update_req = true;
    load_from_disk();
    g.inited = true;
    return OPRT_OK;
}

extern "C" op_ret cloud_timer_update_req(void) {
    g.tick = kRequestTick;
    g.update_req = false;
    return OPRT_OK;
}

// ---- Test hooks -------------------------------------------------------------------------------

extern "C" void timer_task_reset_for_test(void) {
    tm_msg *tm = nullptr;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        tm = g.tm;
        g.tm = nullptr;
    }
    if (tm) cmmod_release_tm_msg(tm);
    std::unique_lock<std::mutex> lk(g.mu);
    wait_fetch(lk);
    ++g.gen;
    g.fetching = false;
    if (g.arr) drop_all();
    Free(g.arr);
    g.arr = nullptr;
    g.cap = g.step = g.cnt = 0;
    g.last_fetch = 0;
    g.tick = 0;
    g.update_req = false;
    if (g.ls) delete_log_seq(g.ls);
    g.ls = nullptr;
    g.inited = false;
}

extern "C" void timer_task_state_for_test(uint32_t *cap, uint32_t *cnt, uint32_t *last_fetch, uint32_t *tick,
                                          int *update_req) {
    std::lock_guard<std::mutex> lk(g.mu);
    *cap = g.cap;
    *cnt = g.cnt;
    *last_fetch = g.last_fetch;
    *tick = g.tick;
    *update_req = g.update_req ? 1 : 0;
}

extern "C" void timer_task_run_tick_for_test(void) {
    on_tick(nullptr);
    std::unique_lock<std::mutex> lk(g.mu);
    wait_fetch(lk);
}
