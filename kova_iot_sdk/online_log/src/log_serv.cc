// The online log service: failure texts of log sequences to the cloud (kept
// in files while offline), the hourly run-state record, the build target as
// a device property, and the cloud's protocol-55 requests.
#include "log_serv.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "board/board.h"
#include "cloud_api.h"
#include "gw_cntl.h"
#include "kova/op_ret.h"
#include "kv_storage.h"
#include "log_seq.h"
#include "log_serv_test_hooks.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "uni_log.h"
#include "uni_msg_queue.h"
#include "uni_network.h"
#include "uni_thread.h"
#include "uni_time.h"
#include "uni_work_queue.h"
#include "woken_worker.h"

namespace {

constexpr size_t kPathMax = 64;
constexpr size_t kTopicMax = 44;
constexpr size_t kTargetMax = 47;
constexpr size_t kStatRecSize = 64;
constexpr uint32_t kSyncMs = 5000;
constexpr uint32_t kRunStatMs = 3600000;
constexpr uint32_t kPropertyMs = 1000;
constexpr uint32_t kPropertyRetryLimit = 50;
constexpr uint32_t kPubTimeoutS = 0;  // the MQTT client's default
constexpr uint32_t kLevelMax = LOG_LEVEL_TRACE;
// A request's period becomes a millisecond timer: longer periods are cut to
// what the timer can count.
constexpr uint32_t kMaxPeriodS = UINT32_MAX / 1000;
// Real-time lines waiting for their publication; more are dropped.
constexpr size_t kRtQueueMax = 64;
constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr char kNetCfgName[] = "net_cfg_log";
constexpr char kEnvKey[] = "em_sys_env";

enum TmIndex { TM_LOCAL_LEVEL, TM_LAN_LOG, TM_MQTT_LOG, TM_RUNSTAT, TM_PROPERTY, TM_SYNC, TM_NUM };

struct Counters {
    uint32_t max = 0;
    uint32_t last = 0;
    uint32_t first = 0;
};

struct LogServ {
    std::mutex init_mu;
    bool inited = false;
    std::string dir;  // the storage path as given
    std::string target;
    tm_msg *tm[TM_NUM] = {};
    std::atomic<uint16_t> msg_id{0};
    std::mutex upload_mu;  // MQTT uploads of failure texts
    std::mutex file_mu;    // the counters and the files
    Counters cnt;
    std::mutex topic_mu;
    std::string rt_topic, seq_topic, stat_topic;
    // Remote control.
    std::mutex ctl_mu;
    int32_t saved_level = -1;
    std::atomic<int> udp_fd{-1};
    std::atomic<uint16_t> udp_port{0};
    uint32_t prop_retry = 1;
};

LogServ g;

// Real-time lines: the sink queues them, a worker publishes them, so the
// sink never waits for the MQTT client while the logger is locked. The
// worker lives as long as the process, so its queue is never destroyed.
struct RtQueue {
    std::mutex start_mu;  // never taken by the sink: starting a thread logs
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool worker = false;
    bool busy = false;  // a line is being published
};

RtQueue &rtq() {
    static RtQueue *q = new RtQueue;
    return *q;
}

// Set on the real-time worker's thread: its own publications' output is
// not published again.
thread_local bool t_rt_worker = false;

// The property save: it waits for the cloud on the work queue, and its
// result comes back to "cmmod" as a message. Reached by the work queue's
// threads, which outlive everything: never destroyed.
struct PropSave {
    std::mutex mu;  // everything below
    std::condition_variable cv;
    bool busy = false;     // handed over, its result not taken on "cmmod"
    bool running = false;  // on the work queue
    uint32_t gen = 0;      // a reset moves it on: an older result is dropped
    bool has_result = false;
    op_ret result = OPRT_OK;
    uint16_t msg = 0;
};

PropSave &prop() {
    static PropSave *p = new PropSave;
    return *p;
}

// ---- Helpers ------------------------------------------------------------------------------

cJSON *get_num(const cJSON *obj, const char *name) {
    cJSON *m = cJSON_GetObjectItem(obj, name);
    return cJSON_IsNumber(m) ? m : nullptr;
}

cJSON *get_str(const cJSON *obj, const char *name) {
    cJSON *m = cJSON_GetObjectItem(obj, name);
    return cJSON_IsString(m) && m->valuestring ? m : nullptr;
}

cJSON *get_obj(const cJSON *obj, const char *name) {
    cJSON *m = cJSON_GetObjectItem(obj, name);
    return cJSON_IsObject(m) ? m : nullptr;
}

// A JSON number as a u32 (negative, fractional or too large: false).
bool as_u32(const cJSON *n, uint32_t *out) {
    if (!n || n->valuedouble < 0 || n->valuedouble > 4294967295.0) return false;
    const double d = n->valuedouble;
    if (d != static_cast<double>(static_cast<uint32_t>(d))) return false;
    *out = static_cast<uint32_t>(d);
    return true;
}

std::string seq_file(uint32_t n) { return g.dir + "logseq" + std::to_string(n); }
std::string stat_file() { return g.dir + "log_seq_stat"; }
std::string netcfg_file() { return g.dir + "/" + kNetCfgName; }

void start_tm(TmIndex i, uint32_t ms, uint32_t cyclic) {
    if (!g.tm[i]) return;
    op_ret r = cmmod_start_tm_msg(g.tm[i], ms, cyclic);
    if (r != OPRT_OK) PR_ERR("start tm msg %d fail. %d", i, r);
}

// ---- Topics -------------------------------------------------------------------------------

bool topics_ready() {
    std::lock_guard<std::mutex> lk(g.topic_mu);
    if (!g.seq_topic.empty()) return true;
    gw_cntl *gw = get_gw_cntl();
    char id[sizeof gw->gw_if.id + 1];
    std::snprintf(id, sizeof id, "%.*s", static_cast<int>(sizeof gw->gw_if.id), gw->gw_if.id);
    if (!id[0]) return false;
    char t[kTopicMax + 1];
    std::snprintf(t, sizeof t, "log/realtime/%s", id);
    g.rt_topic = t;
    std::snprintf(t, sizeof t, "log/log_seq/%s", id);
    g.seq_topic = t;
    std::snprintf(t, sizeof t, "log/runstat/%s", id);
    g.stat_topic = t;
    PR_DEBUG("mqtt log topic init %s", id);
    return true;
}

std::string topic(std::string LogServ::*which) {
    if (!topics_ready()) return {};
    std::lock_guard<std::mutex> lk(g.topic_mu);
    return g.*which;
}

// ---- Counters -----------------------------------------------------------------------------

// Counters that cannot describe the files (a damaged record) would walk
// missing files on every sync: anything out of range starts over.
bool counters_sound(const Counters &c) {
    if (c.max > LOG_SERV_FILE_MAX) return false;
    if (c.max == 0) return c.first == 0 && c.last == 0;
    return c.first <= UINT32_MAX - (c.max - 1) && c.last == c.first + c.max - 1;
}

void save_counters() {
    char rec[kStatRecSize] = {};
    std::snprintf(rec, sizeof rec, "{\"max\":%u,\"last\":%u,\"first\":%u}", g.cnt.max, g.cnt.last, g.cnt.first);
    FILE *f = board_fopen(stat_file().c_str(), "r+");
    if (!f) f = board_fopen(stat_file().c_str(), "w+");
    if (!f) {
        PR_ERR("log stats open fail %s", stat_file().c_str());
        return;
    }
    bool ok = std::fwrite(rec, 1, sizeof rec, f) == sizeof rec && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    std::fclose(f);
    if (!ok) PR_ERR("log stats write fail");
    PR_DEBUG("****************write ufstat. %s", rec);
}

void load_counters() {
    g.cnt = Counters{};
    FILE *f = board_fopen(stat_file().c_str(), "r+");
    if (!f) {
        PR_NOTICE("log stats open fail,creat it\n");
        save_counters();
        return;
    }
    char rec[kStatRecSize + 1] = {};
    size_t n = std::fread(rec, 1, kStatRecSize, f);
    std::fclose(f);
    if (n == 0) {
        PR_ERR("log stats ufread fail.");
        return;
    }
    cJSON *js = cJSON_Parse(rec);
    if (!js) {
        PR_ERR("parse log seq fail.%s", rec);
        return;
    }
    Counters c;
    bool ok = as_u32(get_num(js, "max"), &c.max) && as_u32(get_num(js, "last"), &c.last) &&
              as_u32(get_num(js, "first"), &c.first);
    cJSON_Delete(js);
    if (!ok) {
        PR_ERR("parse log seq fail.");
        return;
    }
    if (!counters_sound(c)) {
        PR_ERR("log stats out of range. max:%u first:%u last:%u reset", c.max, c.first, c.last);
        save_counters();
        return;
    }
    g.cnt = c;
    PR_DEBUG("read from uf. max:%u first:%u last:%u", c.max, c.first, c.last);
}

// ---- Files of failure texts -----------------------------------------------------------------

constexpr op_ret kFileOpenErr = -1001;
constexpr op_ret kFileWriteErr = -1000;
constexpr op_ret kFileFull = -999;
constexpr op_ret kFileAbsent = -7;

// Appends the text and its '/' when the file stays within 1024 bytes.
op_ret write_log_file(const std::string &path, const char *text) {
    FILE *f = board_fopen(path.c_str(), "a");
    if (!f) {
        PR_ERR("fopen error");
        return kFileOpenErr;
    }
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    const size_t len = std::strlen(text);
    if (size < 0 || static_cast<size_t>(size) + len + 1 > LOG_SERV_FILE_SIZE) {
        PR_NOTICE("file %s is out of range %ld %zu", path.c_str(), size, len + 1);
        std::fclose(f);
        return kFileFull;
    }
    PR_DEBUG("write log buf : %s", text);
    bool ok = std::fwrite(text, 1, len, f) == len && std::fputc('/', f) == '/' && std::fflush(f) == 0 &&
              fsync(fileno(f)) == 0;
    std::fclose(f);
    if (!ok) {
        PR_ERR("ufwrite err %zu %ld", len, size);
        return kFileWriteErr;
    }
    return OPRT_OK;
}

// Reads a whole file of texts: its final '/' becomes the end of the text.
// Empty, oversized or badly ended files are deleted.
op_ret read_log_file(const std::string &path, std::string *out) {
    FILE *f = board_fopen(path.c_str(), "rb");
    if (!f) {
        PR_DEBUG("has no %s file", path.c_str());
        return kFileAbsent;
    }
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    if (size <= 0 || size > static_cast<long>(LOG_SERV_FILE_SIZE)) {
        std::fclose(f);
        PR_ERR("file %s length is not right %ld", path.c_str(), size);
        board_remove(path.c_str());
        return OPRT_COM_ERROR;
    }
    std::string buf(static_cast<size_t>(size), '\0');
    const size_t n = std::fread(&buf[0], 1, buf.size(), f);
    std::fclose(f);
    if (n != buf.size()) {
        PR_ERR("read file %s not right %zu %ld", path.c_str(), n, size);
        return OPRT_COM_ERROR;
    }
    if (buf.back() != '/') {
        PR_ERR("file %s end char is not right", path.c_str());
        board_remove(path.c_str());
        return OPRT_COM_ERROR;
    }
    buf.pop_back();
    *out = std::move(buf);
    return OPRT_OK;
}

// Keeps a text that could not be uploaded.
void save_text(const char *text) {
    std::lock_guard<std::mutex> lk(g.file_mu);
    op_ret r = write_log_file(seq_file(g.cnt.last), text);
    if (r == OPRT_OK) {
        if (g.cnt.max == 0) {
            g.cnt.max = 1;
            g.cnt.first = g.cnt.last;
            save_counters();
        }
        return;
    }
    if (r != kFileFull) {
        PR_ERR("write file %s failed %d", seq_file(g.cnt.last).c_str(), r);
        return;
    }
    if (g.cnt.max >= LOG_SERV_FILE_MAX) {
        PR_ERR("local max log_seq reach max.%u", g.cnt.max);
        return;
    }
    PR_NOTICE("file %s is full,open another one", seq_file(g.cnt.last).c_str());
    const std::string next = seq_file(g.cnt.last + 1);
    r = write_log_file(next, text);
    if (r != OPRT_OK) {
        PR_ERR("__write_log_file rewrite failed %d", r);
        return;
    }
    g.cnt.max += 1;
    g.cnt.last += 1;
    PR_DEBUG("write log_seq. name:%s max:%u last:%u", next.c_str(), g.cnt.max, g.cnt.last);
    save_counters();
}

// ---- Uploads ------------------------------------------------------------------------------

// ---- Acknowledged uploads -------------------------------------------------------------------
// Failure texts and stored files go at QoS 1, one at a time, in the order
// they came. The broker's acknowledgement (or the client's time-out) comes
// back to "cmmod" as a message, and what follows it (the file dropped, the
// text kept in a file) runs there: nothing on "cmmod" waits for the broker.

enum UpKind { kUpText, kUpNetcfg, kUpFile };

struct Upload {
    UpKind kind = kUpText;
    std::string text;
    std::string path;
};

// Reached by the MQTT client's completions: never destroyed.
struct Uploads {
    std::mutex mu;  // everything below
    uint32_t gen = 0;  // a reset moves it on: an older completion is dropped
    bool has_result = false;
    op_ret result = OPRT_OK;
    uint16_t msg = 0;
    bool in_flight = false;
    Upload cur;
    std::deque<std::string> waiting;  // failure texts behind the upload in flight
};

Uploads &ups() {
    static Uploads *u = new Uploads;
    return *u;
}

void on_pub_acked(op_ret result, void *arg) {
    const auto gen = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    Uploads &u = ups();
    std::lock_guard<std::mutex> lk(u.mu);
    if (gen != u.gen || !u.in_flight) return;
    u.result = result;
    u.has_result = true;
    if (!u.msg || cmmod_post_msg(u.msg, nullptr, 0) != OPRT_OK) PR_ERR("log seq upload result not handed back");
}

// Starts the publication; its completion comes later (OPRT_OK), or it was
// not sent (the error).
op_ret begin_upload(Upload up) {
    std::lock_guard<std::mutex> ulk(g.upload_mu);
    const std::string t = topic(&LogServ::seq_topic);
    if (up.text.empty()) {
        PR_ERR("runstat log invalid");
        return OPRT_INVALID_PARM;
    }
    if (t.empty()) {
        PR_ERR("logseq_topic topic is NULL");
        return OPRT_COM_ERROR;
    }
    if (!get_mqc_conn_stat()) return OPRT_MQTT_OFFLINE;
    Uploads &u = ups();
    uint32_t gen;
    {
        std::lock_guard<std::mutex> lk(u.mu);
        u.in_flight = true;
        u.has_result = false;
        u.cur = up;
        gen = u.gen;
    }
    op_ret r = mqc_custom_pub_async(reinterpret_cast<const uint8_t *>(up.text.data()),
                                    static_cast<uint32_t>(up.text.size()), t.c_str(), 1, kPubTimeoutS, on_pub_acked,
                                    reinterpret_cast<void *>(static_cast<uintptr_t>(gen)));
    if (r != OPRT_OK) {
        std::lock_guard<std::mutex> lk(u.mu);
        u.in_flight = false;
    }
    return r;
}

op_ret publish_qos0(const char *text, std::string LogServ::*which, const char *name) {
    if (!text || !*text) {
        PR_ERR("runstat log invalid");
        return OPRT_INVALID_PARM;
    }
    const std::string t = topic(which);
    if (t.empty()) {
        PR_ERR("%s topic is NULL", name);
        return OPRT_COM_ERROR;
    }
    if (!get_mqc_conn_stat()) return OPRT_MQTT_OFFLINE;
    return mqc_custom_pub_async(reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(std::strlen(text)),
                                t.c_str(), 0, kPubTimeoutS, nullptr, nullptr);
}

// A failure text's upload ended: kept in a file when it did not go.
void text_done(const std::string &s, op_ret r) {
    if (r == OPRT_OK) {
        PR_DEBUG("upload log_seq success.%s", s.c_str());
        return;
    }
    PR_NOTICE("upload log seq fail. %d save to uf", r);
    if (!s.empty()) save_text(s.c_str());
    start_tm(TM_SYNC, kSyncMs, 0);
}

// The message callback: one failure text to upload, else to keep.
void on_err_log_msg(msg_data_t *msg) {
    char *text = static_cast<char *>(msg->data);
    if (!text) return;
    // The poster's text ends within its length; never read past it.
    const std::string s(text, strnlen(text, msg->len));
    Free(text);
    msg->data = nullptr;
    {
        Uploads &u = ups();
        std::lock_guard<std::mutex> lk(u.mu);
        if (u.in_flight) {
            u.waiting.push_back(s);
            return;
        }
    }
    op_ret r = begin_upload({kUpText, s, {}});
    if (r != OPRT_OK) text_done(s, r);
}

op_ret post_text(const char *text) {
    if (g.msg_id == 0) {
        PR_ERR("log serv not started");
        return OPRT_COM_ERROR;
    }
    const size_t len = std::strlen(text) + 1;
    char *copy = static_cast<char *>(Malloc(len));
    if (!copy) return OPRT_MALLOC_FAILED;
    std::memcpy(copy, text, len);
    op_ret r = cmmod_post_msg(g.msg_id, copy, static_cast<uint32_t>(len));
    if (r != OPRT_OK) {
        Free(copy);
        PR_ERR("post err log fail. %d", r);
    }
    return r;
}

// ---- Stored-log sync ------------------------------------------------------------------------

void drop_first() {
    board_remove(seq_file(g.cnt.first).c_str());
    g.cnt.first += 1;
    g.cnt.max -= 1;
    save_counters();
}

// One step of the sync: the network configuration's file, then the stored
// files oldest first, each once the one before was acknowledged.
void sync_walk(bool netcfg_done) {
    std::string text;
    if (!netcfg_done && read_log_file(netcfg_file(), &text) == OPRT_OK) {
        op_ret r = begin_upload({kUpNetcfg, text, netcfg_file()});
        if (r == OPRT_OK) return;
        PR_NOTICE("upload loq seq %s fail %d. try next time", kNetCfgName, r);
        start_tm(TM_SYNC, kSyncMs, 0);
        return;
    }
    std::unique_lock<std::mutex> fk(g.file_mu);
    PR_DEBUG("%u  %u", g.cnt.first, g.cnt.max);
    while (g.cnt.max != 0) {
        const std::string path = seq_file(g.cnt.first);
        op_ret r = read_log_file(path, &text);
        if (r != OPRT_OK) {
            PR_ERR("read log file failed. %s %d fir:%u max:%u", path.c_str(), r, g.cnt.first, g.cnt.max);
            drop_first();
            continue;
        }
        fk.unlock();
        r = begin_upload({kUpFile, text, path});
        if (r == OPRT_OK) return;
        PR_NOTICE("upload loq seq %s fail %d. try next time", path.c_str(), r);
        fk.lock();
        save_counters();
        fk.unlock();
        start_tm(TM_SYNC, kSyncMs, 0);
        return;
    }
    PR_DEBUG("all log seq uploaded");
    g.cnt = Counters{};
    save_counters();
}

void on_sync(tm_msg *) {
    if (!get_mqc_conn_stat()) {
        start_tm(TM_SYNC, kSyncMs, 0);
        return;
    }
    {
        Uploads &u = ups();
        std::lock_guard<std::mutex> lk(u.mu);
        if (u.in_flight) {
            // A sync under way goes on by itself; a text's upload is let
            // through first.
            if (u.cur.kind == kUpText) start_tm(TM_SYNC, kSyncMs, 0);
            return;
        }
    }
    sync_walk(false);
}

// The failure texts that waited, in order, while nothing is in flight.
void serve_waiting() {
    Uploads &u = ups();
    for (;;) {
        std::string s;
        {
            std::lock_guard<std::mutex> lk(u.mu);
            if (u.in_flight || u.waiting.empty()) return;
            s = std::move(u.waiting.front());
            u.waiting.pop_front();
        }
        op_ret r = begin_upload({kUpText, s, {}});
        if (r != OPRT_OK) text_done(s, r);
    }
}

// On "cmmod": the broker acknowledged the upload in flight, or it failed.
void on_pub_done(msg_data_t *) {
    Uploads &u = ups();
    op_ret r;
    Upload up;
    {
        std::lock_guard<std::mutex> lk(u.mu);
        if (!u.has_result) return;
        u.has_result = u.in_flight = false;
        r = u.result;
        up = std::move(u.cur);
    }
    switch (up.kind) {
    case kUpText:
        text_done(up.text, r);
        break;
    case kUpNetcfg:
        if (r != OPRT_OK) {
            PR_NOTICE("upload loq seq %s fail %d. try next time", kNetCfgName, r);
            start_tm(TM_SYNC, kSyncMs, 0);
            break;
        }
        {
            // A text added while this one was on its way stays for the next
            // sync.
            std::string now;
            if (read_log_file(up.path, &now) == OPRT_OK && now == up.text) board_remove(up.path.c_str());
        }
        PR_DEBUG("upolad net_cfg log: %s", up.text.c_str());
        sync_walk(true);
        break;
    case kUpFile: {
        std::unique_lock<std::mutex> fk(g.file_mu);
        if (r != OPRT_OK) {
            PR_NOTICE("upload loq seq %s fail %d. try next time", up.path.c_str(), r);
            save_counters();
            fk.unlock();
            start_tm(TM_SYNC, kSyncMs, 0);
            break;
        }
        uni_log_print_raw("%d upolad net_cfg log: %s  %u  %u\r\n", __LINE__, up.text.c_str(), g.cnt.first, g.cnt.max);
        if (g.cnt.max != 0 && seq_file(g.cnt.first) == up.path) drop_first();
        fk.unlock();
        sync_walk(true);
        break;
    }
    }
    serve_waiting();
}

// ---- Run state and property --------------------------------------------------------------------

// On the run-state worker: reading the signal runs a shell tool, which may
// take long.
void runstat_round() {
    int8_t rssi = 0;
    gw_get_rssi(&rssi);
    cJSON *js = cJSON_CreateObject();
    if (!js) return;
    cJSON_AddNumberToObject(js, "time", uni_time_get_posix());
    cJSON_AddNumberToObject(js, "sum-t", uni_sum_time_get_posix());
    cJSON_AddNumberToObject(js, "mem", -1);
    cJSON_AddNumberToObject(js, "rssi", rssi);
    char *text = cJSON_PrintUnformatted(js);
    cJSON_Delete(js);
    if (!text) return;
    PR_DEBUG("runstat:%s", text);
    op_ret r = log_serv_upload_custom_runstat_log(text);
    if (r != OPRT_OK) PR_NOTICE("runstat upload fail %d", r);
    cJSON_free(text);
}

WokenWorker &runstat_worker() {
    static WokenWorker &w = *new WokenWorker("log_runstat", runstat_round);  // its thread may outlive exit
    return w;
}

// A reset waits this long for a record under way.
constexpr std::chrono::milliseconds kRunstatStopWait{5000};

// On "cmmod": the record is made on the run-state worker, so the command
// module's other messages never wait for the tool.
void on_runstat(tm_msg *) { runstat_worker().wake(); }

std::string property_text() {
    cJSON *inner = cJSON_CreateObject();
    cJSON_AddStringToObject(inner, "embed_sys_env", g.target.c_str());
    char *t = cJSON_PrintUnformatted(inner);
    cJSON_Delete(inner);
    if (!t) return {};
    cJSON *outer = cJSON_CreateObject();
    cJSON_AddStringToObject(outer, "value", t);
    cJSON_free(t);
    char *o = cJSON_PrintUnformatted(outer);
    cJSON_Delete(outer);
    std::string s = o ? o : "";
    cJSON_free(o);
    return s;
}

// The save's outcome on "cmmod": the target stored, or asked again after
// a growing pause.
void property_done(op_ret r) {
    if (r == OPRT_OK) {
        uint8_t rec[kTargetMax + 1] = {};
        std::memcpy(rec, g.target.data(), g.target.size());
        r = kvs_write(kEnvKey, rec, sizeof rec);
        if (r != OPRT_OK) PR_ERR("save env fail %d", r);
        g.prop_retry = 1;
        return;
    }
    // The pause grows to its cap and stays there: the save goes on until
    // the cloud takes it.
    g.prop_retry = std::min(g.prop_retry + 2, kPropertyRetryLimit);
    const uint32_t next = (uni_system_random_u32() % g.prop_retry + 1) * 1000;
    PR_ERR("http_gw_property_save error:%d next:%u %u", r, next, g.prop_retry);
    start_tm(TM_PROPERTY, next, 0);
}

struct PropJob {
    uint32_t gen;
    std::string text;
};

void property_work(void *arg) {
    auto *job = static_cast<PropJob *>(arg);
    const op_ret r = http_gw_property_save(job->text.c_str());
    PropSave &p = prop();
    std::lock_guard<std::mutex> lk(p.mu);
    p.running = false;
    if (job->gen == p.gen) {
        p.result = r;
        p.has_result = true;
        if (!p.msg || cmmod_post_msg(p.msg, nullptr, 0) != OPRT_OK) {
            PR_ERR("property save result not handed back");
            p.has_result = p.busy = false;
        }
    }
    delete job;
    // Woken under the lock: a reset that then goes on finds the wake done.
    p.cv.notify_all();
}

void on_property_done(msg_data_t *) {
    PropSave &p = prop();
    op_ret r;
    {
        std::lock_guard<std::mutex> lk(p.mu);
        if (!p.has_result) return;
        p.has_result = p.busy = false;
        r = p.result;
    }
    property_done(r);
}

void on_property(tm_msg *) {
    if (get_gw_nw_status() < 2) {
        start_tm(TM_PROPERTY, kPropertyMs, 0);
        return;
    }
    uint8_t *val = nullptr;
    uint32_t len = 0;
    if (kvs_read(kEnvKey, &val, &len) == OPRT_OK) {
        const std::string env(reinterpret_cast<char *>(val), strnlen(reinterpret_cast<char *>(val), len));
        kvs_free_data(val);
        PR_DEBUG("load env success %s", env.c_str());
        if (env == g.target) {
            PR_DEBUG("env %s same. need not to update", env.c_str());
            return;
        }
    } else {
        PR_DEBUG("load env fail. maybe not exist.");
    }
    const std::string text = property_text();
    PR_DEBUG("update property:%s", text.c_str());
    if (text.empty()) return property_done(OPRT_MALLOC_FAILED);
    PropSave &p = prop();
    {
        std::lock_guard<std::mutex> lk(p.mu);
        if (p.busy) {
            PR_DEBUG("property save under way");
            return;
        }
        if (p.msg) {
            auto *job = new PropJob{p.gen, text};
            p.busy = p.running = true;
            if (ko_work_queue_add(property_work, job) == OPRT_OK) return;
            p.busy = p.running = false;
            delete job;
        }
    }
    PR_NOTICE("property saved here: no work queue");
    property_done(http_gw_property_save(text.c_str()));
}

// Waits for a save under way (bounded by its exchange) and drops its result.
void property_halt() {
    PropSave &p = prop();
    std::unique_lock<std::mutex> lk(p.mu);
    ++p.gen;
    if (!p.cv.wait_for(lk, std::chrono::minutes(5), [&] { return !p.running; })) PR_ERR("property save still under way");
    p.busy = p.has_result = false;
}

// ---- Sinks ----------------------------------------------------------------------------------
// Both run inside the logger with its lock held: they never log, and never
// wait for anything that may itself be waiting for the logger.

void lan_log_sink(const char *text) {
    const int fd = g.udp_fd.load();
    if (fd < 0 || !text) return;
    unw_send_to(fd, text, static_cast<uint32_t>(std::strlen(text) + 1), kBroadcast, g.udp_port.load());
}

void mqtt_log_sink(const char *text) {
    if (!text || t_rt_worker) return;
    RtQueue &q = rtq();
    {
        std::lock_guard<std::mutex> lk(q.mu);
        if (q.lines.size() >= kRtQueueMax) return;
        q.lines.emplace_back(text);
    }
    q.cv.notify_one();
}

void rt_worker(void *) {
    t_rt_worker = true;
    RtQueue &q = rtq();
    for (;;) {
        std::string line;
        {
            std::unique_lock<std::mutex> lk(q.mu);
            q.cv.wait(lk, [&] { return !q.lines.empty(); });
            line = std::move(q.lines.front());
            q.lines.pop_front();
            q.busy = true;
        }
        log_serv_upload_custom_realtime_log(line.c_str());
        {
            std::lock_guard<std::mutex> lk(q.mu);
            q.busy = false;
        }
        q.cv.notify_all();
    }
}

op_ret start_rt_worker() {
    RtQueue &q = rtq();
    std::lock_guard<std::mutex> lk(q.start_mu);
    if (q.worker) return OPRT_OK;
    thrd_handle th = nullptr;
    const thrd_param param{16 * 1024, 0, "log_realtime"};
    op_ret r = CreateAndStart(&th, nullptr, nullptr, rt_worker, nullptr, &param);
    if (r == OPRT_OK) q.worker = true;
    return r;
}

// ---- Request time-outs ----------------------------------------------------------------------

void on_local_level_timeout(tm_msg *) {
    std::lock_guard<std::mutex> lk(g.ctl_mu);
    if (g.saved_level < 0) return;
    const uint32_t level = static_cast<uint32_t>(g.saved_level);
    g.saved_level = -1;
    uni_log_set_level(level);
    PR_NOTICE("timeout. restore log level:%u", level);
}

void close_udp() {
    const int fd = g.udp_fd.exchange(-1);
    if (fd < 0) {
        PR_DEBUG("udp log fd is closed. %d", fd);
        return;
    }
    close(fd);
    PR_DEBUG("close udp log fd");
}

void on_lan_log_timeout(tm_msg *) {
    uni_log_del_output("lanLog");
    PR_NOTICE("timeout. close udp log");
    close_udp();
}

void on_mqtt_log_timeout(tm_msg *) {
    uni_log_del_output("mqttRLog");
    PR_NOTICE("timeout. close mqtt log");
}

// ---- Protocol 55 ----------------------------------------------------------------------------

void answer(const char *req_type, bool ok) {
    cJSON *js = cJSON_CreateObject();
    cJSON_AddStringToObject(js, "reqType", req_type);
    cJSON *d = cJSON_AddObjectToObject(js, "data");
    cJSON_AddBoolToObject(d, "ret", ok);
    char *text = cJSON_PrintUnformatted(js);
    cJSON_Delete(js);
    if (!text) return;
    op_ret r = mqc_prot_data_rept(PRO_LOG_SERV, text, 0, 0, nullptr, nullptr);
    if (r != OPRT_OK) PR_ERR("log serv answer fail %d", r);
    cJSON_free(text);
}

// The request's period in milliseconds, 0 when it is already over.
uint32_t period_ms(uint32_t ts, uint32_t now) {
    if (ts <= now) return 0;
    uint32_t s = ts - now;
    if (s > kMaxPeriodS) s = kMaxPeriodS;
    return s * 1000;
}

op_ret req_local_log(const cJSON *inner, uint32_t now) {
    uint32_t level = 0, ts = 0;
    if (!as_u32(get_num(inner, "level"), &level) || !as_u32(get_num(inner, "ts"), &ts)) {
        PR_ERR("level ts not in json");
        return OPRT_JSON_MEMBER_MISSING;
    }
    const uint32_t ms = period_ms(ts, now);
    if (ms == 0) {
        PR_ERR("eff:%u <= curr:%u . time invalid", ts, now);
        answer("localLog", false);
        return OPRT_COM_ERROR;
    }
    if (level > kLevelMax) {
        PR_ERR("log level %u out of range", level);
        answer("localLog", false);
        return OPRT_INVALID_PARM;
    }
    {
        std::lock_guard<std::mutex> lk(g.ctl_mu);
        if (g.saved_level < 0) {
            uint32_t cur = 0;
            uni_log_get_level(&cur);
            g.saved_level = static_cast<int32_t>(cur);
            PR_DEBUG("get default log level:%u", cur);
        }
        uni_log_set_level(level);
    }
    PR_NOTICE("set log level:%u eff:%u curr:%u", level, ts, now);
    start_tm(TM_LOCAL_LEVEL, ms, 0);
    answer("localLog", true);
    return OPRT_OK;
}

op_ret req_lan_log(const cJSON *inner, uint32_t now) {
    uint32_t port = 0, ts = 0;
    if (!as_u32(get_num(inner, "port"), &port) || !as_u32(get_num(inner, "ts"), &ts)) {
        PR_ERR("port ts not in json");
        return OPRT_JSON_MEMBER_MISSING;
    }
    const uint32_t ms = period_ms(ts, now);
    if (ms == 0) {
        PR_ERR("eff:%u <= curr:%u . time invalid", ts, now);
        answer("lanLog", false);
        return OPRT_COM_ERROR;
    }
    if (port == 0 || port > 65535) {
        PR_ERR("udp log port %u invalid", port);
        answer("lanLog", false);
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("udp log port:%u eff:%u curr:%u", port, ts, now);
    g.udp_port = static_cast<uint16_t>(port);
    if (g.udp_fd.load() < 0) {
        int fd = unw_socket_create(UNW_TRANS_UDP);
        if (fd < 0 || unw_set_broadcast(fd) < 0 || unw_set_block(fd, 0) < 0) {
            if (fd >= 0) close(fd);
            PR_ERR("open udp log fd fail %d", unw_get_errno());
            answer("lanLog", false);
            return OPRT_COM_ERROR;
        }
        int expected = -1;
        if (!g.udp_fd.compare_exchange_strong(expected, fd)) close(fd);
        PR_DEBUG("open udp log fd:%d", g.udp_fd.load());
    } else {
        PR_DEBUG("udp log fd is opened. %d", g.udp_fd.load());
    }
    uni_log_add_output("lanLog", lan_log_sink);
    start_tm(TM_LAN_LOG, ms, 0);
    answer("lanLog", true);
    return OPRT_OK;
}

op_ret req_mqtt_log(const cJSON *inner, uint32_t now) {
    uint32_t ts = 0;
    if (!as_u32(get_num(inner, "ts"), &ts)) {
        PR_ERR("ts not in json");
        return OPRT_JSON_MEMBER_MISSING;
    }
    const uint32_t ms = period_ms(ts, now);
    if (ms == 0) {
        PR_ERR("eff:%u <= curr:%u . time invalid", ts, now);
        answer("mqttRLog", false);
        return OPRT_COM_ERROR;
    }
    PR_NOTICE("mqtt log open eff:%u curr:%u", ts, now);
    topics_ready();
    op_ret r = start_rt_worker();
    if (r != OPRT_OK) {
        PR_ERR("real-time log worker fail %d", r);
        answer("mqttRLog", false);
        return r;
    }
    uni_log_add_output("mqttRLog", mqtt_log_sink);
    start_tm(TM_MQTT_LOG, ms, 0);
    answer("mqttRLog", true);
    return OPRT_OK;
}

void release_all() {
    for (tm_msg *&t : g.tm) {
        if (t) cmmod_release_tm_msg(t);
        t = nullptr;
    }
    const uint16_t id = g.msg_id.exchange(0);
    if (id) cmmod_unreg_msgcb(id);
    property_halt();
    uint16_t pid;
    {
        std::lock_guard<std::mutex> lk(prop().mu);
        pid = prop().msg;
        prop().msg = 0;
    }
    if (pid) cmmod_unreg_msgcb(pid);
    uint16_t uid;
    {
        Uploads &u = ups();
        std::lock_guard<std::mutex> lk(u.mu);
        // An upload in flight is let go: its completion finds another
        // generation.
        ++u.gen;
        u.in_flight = u.has_result = false;
        u.waiting.clear();
        uid = u.msg;
        u.msg = 0;
    }
    if (uid) cmmod_unreg_msgcb(uid);
}

}  // namespace

// ---- Public calls -----------------------------------------------------------------------------

extern "C" op_ret log_serv_init(const char *build_target, const char *storage_path) {
    if (!storage_path || std::strlen(storage_path) > kPathMax) {
        PR_ERR("storage path invalid");
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lk(g.init_mu);
    if (g.inited) return OPRT_OK;
    static const tm_msg_cb cbs[TM_NUM] = {on_local_level_timeout, on_lan_log_timeout, on_mqtt_log_timeout,
                                          on_runstat,             on_property,        on_sync};
    op_ret r = OPRT_OK;
    for (int i = 0; i < TM_NUM && r == OPRT_OK; ++i) {
        r = cmmod_cr_tm_msg_hand(cbs[i], nullptr, &g.tm[i]);
        if (r != OPRT_OK) PR_ERR("create tm msg fail. %d", r);
    }
    uint16_t id = 0;
    if (r == OPRT_OK) {
        r = cmmod_get_free_msgid(&id);
        if (r != OPRT_OK) PR_ERR("cmmod_get_free_msgid fail. %d", r);
    }
    if (r == OPRT_OK) {
        r = cmmod_reg_msgcb(id, on_err_log_msg);
        if (r != OPRT_OK) PR_ERR("cmmod_reg_msgcb fail. %d", r);
    }
    uint16_t uid = 0;
    if (r == OPRT_OK) r = cmmod_get_free_msgid(&uid);
    if (r == OPRT_OK) r = cmmod_reg_msgcb(uid, on_pub_done);
    if (r == OPRT_OK) {
        std::lock_guard<std::mutex> uk(ups().mu);
        ups().msg = uid;
    }
    uint16_t pid = 0;
    if (r == OPRT_OK) r = cmmod_get_free_msgid(&pid);
    if (r == OPRT_OK) r = cmmod_reg_msgcb(pid, on_property_done);
    if (r == OPRT_OK) {
        std::lock_guard<std::mutex> pk(prop().mu);
        prop().msg = pid;
    } else if (pid) {
        PR_ERR("property message not registered. %d", r);
    }
    if (r != OPRT_OK) {
        release_all();
        return r;
    }
    g.dir = storage_path;
    g.msg_id = id;
    {
        std::lock_guard<std::mutex> fk(g.file_mu);
        load_counters();
    }
    start_tm(TM_SYNC, kSyncMs, 0);
    start_tm(TM_RUNSTAT, kRunStatMs, 1);
    if (build_target) {
        g.target.assign(build_target, strnlen(build_target, kTargetMax));
        g.prop_retry = 1;
        start_tm(TM_PROPERTY, kPropertyMs, 0);
    }
    g.inited = true;
    PR_NOTICE("log serv init success");
    return OPRT_OK;
}

extern "C" op_ret log_serv_handle_mqtt_req(cJSON *root) {
    if (!root) {
        PR_ERR("input invalid");
        return OPRT_INVALID_PARM;
    }
    cJSON *data = get_obj(root, "data");
    if (!data) {
        PR_ERR("data not in json");
        return OPRT_JSON_MEMBER_MISSING;
    }
    cJSON *type = get_str(data, "reqType");
    if (!type) {
        PR_ERR("reqType not in json");
        return OPRT_JSON_MEMBER_MISSING;
    }
    const char *req = type->valuestring;
    const bool known = !std::strcmp(req, "localLog") || !std::strcmp(req, "lanLog") || !std::strcmp(req, "mqttRLog");
    if (!known) {
        op_ret r = mqc_prot_data_rept(PRO_LOG_SERV, "not support", 0, 0, nullptr, nullptr);
        if (r != OPRT_OK) PR_ERR("log serv answer fail %d", r);
        return OPRT_OK;
    }
    cJSON *inner = get_obj(data, "data");
    if (!inner) {
        PR_ERR("data not in json");
        return OPRT_JSON_MEMBER_MISSING;
    }
    const uint32_t now = uni_time_get_posix();
    if (!std::strcmp(req, "localLog")) return req_local_log(inner, now);
    if (!std::strcmp(req, "lanLog")) return req_lan_log(inner, now);
    return req_mqtt_log(inner, now);
}

extern "C" void log_serv_handle_err_log_seq_cb(log_seq *ls, uint32_t, uint8_t repeat) {
    if (!ls || repeat % 5 != 0) return;
    char *text = nullptr;
    if (make_log_seq_string(ls, &text) != OPRT_OK || !text) {
        PR_ERR("err log is NULL");
        return;
    }
    // The text goes to the message callback, which frees it.
    const uint32_t len = static_cast<uint32_t>(std::strlen(text) + 1);
    op_ret r = g.msg_id ? cmmod_post_msg(g.msg_id, text, len) : OPRT_COM_ERROR;
    if (r != OPRT_OK) {
        PR_ERR("post err log fail. %d", r);
        Free(text);
    }
}

extern "C" void log_serv_handle_netcfg_err_log_seq_cb(log_seq *ls, uint32_t, uint8_t) {
    if (!ls) return;
    PR_DEBUG("write %s log ", ls->name);
    if (std::strcmp(ls->name, "ap_cfg") != 0 && std::strcmp(ls->name, "smt_cfg") != 0) return;
    char *text = nullptr;
    if (make_log_seq_string(ls, &text) != OPRT_OK || !text) {
        PR_ERR("err log is NULL");
        return;
    }
    op_ret r;
    {
        std::lock_guard<std::mutex> lk(g.file_mu);
        r = write_log_file(netcfg_file(), text);
    }
    Free(text);
    if (r == OPRT_OK)
        PR_NOTICE("%s write succ", kNetCfgName);
    else
        PR_ERR("%s write failed %d", kNetCfgName, r);
}

extern "C" op_ret log_serv_upload_custom_seq_log(const char *text) {
    if (!text) {
        PR_ERR("seq log is null");
        return OPRT_INVALID_PARM;
    }
    return post_text(text);
}

extern "C" op_ret log_serv_upload_custom_realtime_log(const char *text) {
    return publish_qos0(text, &LogServ::rt_topic, "realtime_topic");
}

extern "C" op_ret log_serv_upload_custom_runstat_log(const char *text) {
    return publish_qos0(text, &LogServ::stat_topic, "runstat_topic");
}

extern "C" uint16_t log_serv_get_err_log_msg_id(void) { return g.msg_id; }

// ---- Test hooks -------------------------------------------------------------------------------

namespace {
std::mutex g_drain_mu;
std::condition_variable g_drain_cv;
bool g_drained = false;
void on_drain(msg_data_t *) {
    std::lock_guard<std::mutex> lk(g_drain_mu);
    g_drained = true;
    g_drain_cv.notify_all();
}
// Returns once "cmmod" has handled everything posted before.
void drain_cmmod() {
    uint16_t id = 0;
    if (cmmod_get_free_msgid(&id) != OPRT_OK || cmmod_reg_msgcb(id, on_drain) != OPRT_OK) return;
    {
        std::lock_guard<std::mutex> lk(g_drain_mu);
        g_drained = false;
    }
    if (cmmod_post_msg(id, nullptr, 0) == OPRT_OK) {
        std::unique_lock<std::mutex> lk(g_drain_mu);
        g_drain_cv.wait_for(lk, std::chrono::seconds(30), [] { return g_drained; });
    }
    cmmod_unreg_msgcb(id);
}
}  // namespace

extern "C" void log_serv_reset_for_test(void) {
    on_lan_log_timeout(nullptr);
    on_mqtt_log_timeout(nullptr);
    on_local_level_timeout(nullptr);
    {
        RtQueue &q = rtq();
        std::unique_lock<std::mutex> lk(q.mu);
        q.lines.clear();
        q.cv.wait_for(lk, std::chrono::seconds(30), [&] { return !q.busy; });
    }
    std::lock_guard<std::mutex> lk(g.init_mu);
    // A property save under way ends first; its result is dropped.
    property_halt();
    // Nothing new is posted or falls due, then what is queued runs out,
    // then the handles go.
    const uint16_t id = g.msg_id.exchange(0);
    if (id) cmmod_unreg_msgcb(id);
    for (tm_msg *t : g.tm)
        if (t) cmmod_stop_tm_msg(t);
    drain_cmmod();
    runstat_worker().stop(kRunstatStopWait);
    release_all();
    {
        std::lock_guard<std::mutex> tk(g.topic_mu);
        g.rt_topic.clear();
        g.seq_topic.clear();
        g.stat_topic.clear();
    }
    {
        std::lock_guard<std::mutex> fk(g.file_mu);
        g.cnt = Counters{};
    }
    g.inited = false;
}

extern "C" void log_serv_counters_for_test(uint32_t *max, uint32_t *first, uint32_t *last) {
    std::lock_guard<std::mutex> lk(g.file_mu);
    *max = g.cnt.max;
    *first = g.cnt.first;
    *last = g.cnt.last;
}
