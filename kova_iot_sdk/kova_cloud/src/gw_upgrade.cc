// Firmware upgrade: the offer from the cloud, handed to the application,
// and the download thread with its percent reports and digest check.
#include "gw_upgrade.h"
#include "gw_upgrade_test_hooks.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "cloud_api.h"
#include "cloud_calls.h"
#include "gw_active.h"
#include "gw_nw_cfg.h"
#include "log_mask.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_thread.h"
#include "uni_time.h"
#include "kv_storage.h"
#include "ws_db.h"

namespace {

constexpr uint32_t kPercentTimerMs = 2000;
constexpr uint32_t kSilentRetryMs = 5000;
constexpr uint32_t kSilentNoneMs = 21600000;  // 6 h
constexpr uint32_t kSilentNextMs = 7200000;   // 2 h
constexpr uint32_t kMaxPercent = 98;

// {device channel, cloud type}
constexpr uint8_t kTpChg[5][2] = {{0, 0}, {1, 9}, {2, 3}, {3, 4}, {4, 1}};

struct UgMag {
    uint32_t auto_rept;
    ug_data_cb data_cb;
    ug_notify_cb notify_cb;
    void *user_arg;
    thrd_handle thread;
    fw_ug ug;
    char dev_id[26];
    uint32_t buf_size;
    uint16_t timer;
    bool has_timer;
    std::atomic<uint32_t> percent;
    // Last report: uptime seconds and percent.
    uint32_t rept_sec;
    uint32_t rept_percent;
    bool reported;
};

std::mutex g_mu;
UgMag *g_ug = nullptr;  // set by the starter, cleared by the thread

// What keeps the upgrade state: the download (while g_ug is set) and the
// checks asked for and not ended (posted to "cmmod", waiting for the cloud
// or its answer, or their offer being handed to the application). Read by
// the state's owner under its own lock, so kept apart from g_mu; each is
// counted before the upgrade state is written and uncounted before the
// state's end is asked for.
std::atomic<bool> g_downloading{false};
std::atomic<int> g_checks_under_way{0};

// Never below none: a check that ends after a release forgot the count.
void uncount_check() {
    int n = g_checks_under_way.load();
    while (n > 0 && !g_checks_under_way.compare_exchange_weak(n, n - 1)) {
    }
}

int upgrade_under_way() { return g_downloading.load() || g_checks_under_way.load() > 0 ? 1 : 0; }

// Before anything is counted: from then on no other state replaces the
// upgrade state while one is under way.
void keep_upgrade_state() { gw_set_upgrade_busy_cb(upgrade_under_way); }

// A check counted under way until it ends: once, when its end is told, or
// when whatever held it is dropped unasked (a later check of the same
// device and type took its place).
class CheckUnderWay {
public:
    CheckUnderWay() = default;  // takes over the count its asker made
    CheckUnderWay(const CheckUnderWay &) = delete;
    CheckUnderWay &operator=(const CheckUnderWay &) = delete;
    ~CheckUnderWay() { end(); }
    void end() {
        if (!ended_.exchange(true)) uncount_check();
    }

private:
    std::atomic<bool> ended_{false};
};

// ---- The end of an upgrade, for the cloud ----------------------------------------------
//
// An upgrade the cloud was told of ("downloading") is remembered in the
// store until the cloud has taken its end: a power cut or a restart in the
// middle, or the restart into the new firmware, would otherwise leave the
// cloud's status at "downloading" until its next offer.

constexpr char kOutcomeKey[] = "gw_ug_end";
constexpr uint32_t kOutcomeOfflineMs = 5000;
constexpr uint32_t kOutcomeNowMs = 10;
constexpr uint32_t kOutcomeRetryMs = 30000;
constexpr uint32_t kOutcomeRetryMaxMs = 1800000;  // 30 min

struct Outcome {
    uint8_t tp = 0;    // the cloud's firmware type
    char sub[26] = {}; // sub-device id, empty for the device itself
    char ver[21] = {}; // the version offered
    char from[21] = {}; // the version the device ran when the upgrade started
    uint8_t st = 0;    // the status to tell; 0 while the upgrade has not ended
};

std::mutex g_out_mu;           // the stored record and the two below
bool g_downloaded_here = false; // a download ended well in this run: the next start ends it,
                                // unless the application says its image is not burned
uint32_t g_out_fails = 0;       // reports refused in a row

bool same_outcome(const Outcome &a, const Outcome &b) {
    return a.tp == b.tp && a.st == b.st && std::strcmp(a.sub, b.sub) == 0 && std::strcmp(a.ver, b.ver) == 0 &&
           std::strcmp(a.from, b.from) == 0;
}

// The stored record; false when there is none. One that cannot be read
// is dropped (logged): nothing could be told of it.
bool load_outcome(Outcome &o) {
    uint8_t *v = nullptr;
    uint32_t len = 0;
    if (wd_common_read(kOutcomeKey, &v, &len) != OPRT_OK || !v) return false;
    cJSON *js = cJSON_ParseWithLength(reinterpret_cast<const char *>(v), len);
    wd_common_free_data(v);
    const cJSON *tp = cJSON_GetObjectItem(js, "tp"), *st = cJSON_GetObjectItem(js, "st");
    const cJSON *sub = cJSON_GetObjectItem(js, "sub"), *ver = cJSON_GetObjectItem(js, "ver");
    // A record without "from" tells no starting version.
    const cJSON *from = cJSON_GetObjectItem(js, "from");
    const bool ok = cJSON_IsNumber(tp) && tp->valuedouble >= 0 && tp->valuedouble <= 255 && cJSON_IsNumber(st) &&
                    (st->valueint == 0 || st->valueint == UG_STAT_SUCCESS || st->valueint == UG_STAT_FAILED) &&
                    cJSON_IsString(sub) && std::strlen(sub->valuestring) < sizeof o.sub && cJSON_IsString(ver) &&
                    std::strlen(ver->valuestring) < sizeof o.ver &&
                    (!from || (cJSON_IsString(from) && std::strlen(from->valuestring) < sizeof o.from));
    if (ok) {
        o = Outcome{};
        o.tp = uint8_t(tp->valueint);
        o.st = uint8_t(st->valueint);
        std::snprintf(o.sub, sizeof o.sub, "%s", sub->valuestring);
        std::snprintf(o.ver, sizeof o.ver, "%s", ver->valuestring);
        if (from) std::snprintf(o.from, sizeof o.from, "%s", from->valuestring);
    }
    cJSON_Delete(js);
    if (!ok) {
        PR_ERR("stored upgrade end unreadable: dropped");
        kvs_delete(kOutcomeKey);
    }
    return ok;
}

void save_outcome(const Outcome &o) {
    cJSON *js = cJSON_CreateObject();
    cJSON_AddNumberToObject(js, "tp", o.tp);
    cJSON_AddStringToObject(js, "sub", o.sub);
    cJSON_AddStringToObject(js, "ver", o.ver);
    cJSON_AddStringToObject(js, "from", o.from);
    cJSON_AddNumberToObject(js, "st", o.st);
    char *t = cJSON_PrintUnformatted(js);
    cJSON_Delete(js);
    const op_ret r = t ? wd_common_write(kOutcomeKey, reinterpret_cast<const uint8_t *>(t), uint32_t(std::strlen(t)))
                       : OPRT_MALLOC_FAILED;
    cJSON_free(t);
    if (r != OPRT_OK) PR_ERR("upgrade end not stored: %d", r);
}

void arm_outcome(uint32_t ms) {
    tm_msg *tm = get_gw_cntl()->tm_msgs[GW_TM_UG_OUTCOME];
    if (!tm || cmmod_start_tm_msg(tm, ms, 0) != OPRT_OK) PR_ERR("upgrade end report not scheduled");
}

// Tells the cloud the end o holds; forgets it once taken, else tries again
// after a growing pause.
void tell_outcome(const Outcome &o) {
    const op_ret r = o.sub[0] ? http_dev_upgrd_stat_update(o.sub, o.tp, o.st) : http_gw_upgrd_stat_update(o.tp, o.st);
    std::lock_guard<std::mutex> lk(g_out_mu);
    if (r == OPRT_OK) {
        PR_NOTICE("upgrade to %s: status %u told to the cloud", o.ver, o.st);
        g_out_fails = 0;
        Outcome now;
        if (load_outcome(now) && same_outcome(now, o)) kvs_delete(kOutcomeKey);
        return;
    }
    PR_ERR("upgrade status %u not reported: %d; tried again later", o.st, r);
    uint64_t ms = kOutcomeRetryMs;
    for (uint32_t i = 0; i < g_out_fails && ms < kOutcomeRetryMaxMs; ++i) ms *= 2;
    ++g_out_fails;
    arm_outcome(ms > kOutcomeRetryMaxMs ? kOutcomeRetryMaxMs : uint32_t(ms));
}

// The download ended in failure: the cloud hears it now, or later.
void end_failed(const UgMag *m) {
    Outcome o;
    o.tp = gw_upgrd_tp_chg(m->ug.tp);
    std::snprintf(o.sub, sizeof o.sub, "%s", m->dev_id);
    std::snprintf(o.ver, sizeof o.ver, "%s", m->ug.sw_ver);
    o.st = UG_STAT_FAILED;
    {
        std::lock_guard<std::mutex> lk(g_out_mu);
        save_outcome(o);
    }
    tell_outcome(o);
}

uint32_t uptime_s() {
    uint32_t s = 0, ms = 0;
    uni_get_system_time(&s, &ms);
    return s;
}

void report_percent(UgMag *m, uint32_t percent) {
    const uint8_t ctp = gw_upgrd_tp_chg(m->ug.tp);
    PR_DEBUG("mqtt report download percent:%u", percent);
    op_ret r = mqc_upgd_progress_rept_v41(percent, m->dev_id[0] ? m->dev_id : nullptr, ctp);
    if (r != OPRT_OK) PR_ERR("mqc_upgd_progress_rept_v41 err:%d", r);
}

void percent_timer_cb(uint16_t, void *arg) {
    auto *m = static_cast<UgMag *>(arg);
    if (m->auto_rept != 1) return;
    report_percent(m, m->percent.load());
    sys_start_timer(m->timer, kPercentTimerMs, SYS_TIMER_ONCE);
}

op_ret sdk_data_cb(void *arg, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len, uint32_t *remain) {
    auto *m = static_cast<UgMag *>(arg);
    const uint32_t percent = gw_upgrd_percent(offset, total);
    m->percent.store(percent);
    const uint32_t now = uptime_s();
    const bool due = !m->reported || now - m->rept_sec >= 5 || percent >= m->rept_percent + 30 ||
                     percent < m->rept_percent || (percent == kMaxPercent && now != m->rept_sec);
    if (due) {
        m->reported = true;
        m->rept_sec = now;
        m->rept_percent = percent;
        PR_DEBUG("percent %u offset:%u total:%u report:%u", percent, offset, total, m->auto_rept);
        if (m->auto_rept == 1) {
            report_percent(m, percent);
            if (m->has_timer) sys_start_timer(m->timer, kPercentTimerMs, SYS_TIMER_ONCE);
        }
    }
    return m->data_cb(&m->ug, total, offset, data, len, remain, m->user_arg);
}

// Stops the percent timer for good; returns once its callback is not
// running, so the manager may be freed after.
void drop_timer(UgMag *m) {
    if (!m->has_timer) return;
    sys_delete_timer(m->timer);
    m->has_timer = false;
}

void upgrade_thread(void *arg) {
    auto *m = static_cast<UgMag *>(arg);
    PR_NOTICE("download begin, set upgrade status %d", UG_STAT_DOWNLOADING);
    const uint8_t ctp = gw_upgrd_tp_chg(m->ug.tp);
    {
        // Remembered before the cloud hears of it: whatever ends the
        // download, the cloud hears that end.
        Outcome o;
        o.tp = ctp;
        std::snprintf(o.sub, sizeof o.sub, "%s", m->dev_id);
        std::snprintf(o.ver, sizeof o.ver, "%s", m->ug.sw_ver);
        if (!m->dev_id[0]) std::snprintf(o.from, sizeof o.from, "%s", get_gw_cntl()->gw_if.swv);
        std::lock_guard<std::mutex> lk(g_out_mu);
        save_outcome(o);
        g_downloaded_here = false;
    }
    bool downloaded = false;  // the device's own image, whole and checked
    op_ret r = m->dev_id[0] ? http_dev_upgrd_stat_update(m->dev_id, ctp, UG_STAT_DOWNLOADING)
                            : http_gw_upgrd_stat_update(ctp, UG_STAT_DOWNLOADING);
    if (r != OPRT_OK)
        PR_ERR("update upgrade-status fails %d %s, continue to download file", r, log_masked_url(m->ug.fw_url).c_str());
    PR_DEBUG("set download buf size:%u", m->buf_size);
    if (m->has_timer) sys_start_timer(m->timer, kPercentTimerMs, SYS_TIMER_ONCE);
    uint8_t digest[32];
    const char *key = get_gw_cntl()->gw_ai.key;
    r = httpc_get_file_v10(m->ug.fw_url, m->buf_size, sdk_data_cb, m, m->ug.file_size,
                           reinterpret_cast<const uint8_t *>(key), uint32_t(strnlen(key, 16)), digest);
    if (r != OPRT_OK) {
        PR_ERR("downlaod file fails %d %s", r, log_masked_url(m->ug.fw_url).c_str());
        drop_timer(m);
        m->notify_cb(&m->ug, r, m->user_arg);
        end_failed(m);
    } else {
        char hex[65];
        for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
        // Both are keyed with the device secret: neither is logged.
        PR_DEBUG("target file hmac:%s", m->ug.fw_hmac[0] ? "***" : "");
        drop_timer(m);
        if (std::strncmp(hex, m->ug.fw_hmac, 64) != 0) {
            PR_ERR("file hmac check fail.");
            m->notify_cb(&m->ug, OPRT_COM_ERROR, m->user_arg);
            end_failed(m);
        } else {
            PR_NOTICE("file hmac check success.");
            {
                // The device's new firmware ends the upgrade when it runs (the
                // next start tells the cloud); a sub-device's end is its
                // application's to tell.
                std::lock_guard<std::mutex> lk(g_out_mu);
                if (m->dev_id[0]) kvs_delete(kOutcomeKey);
                else g_downloaded_here = downloaded = true;
            }
            m->notify_cb(&m->ug, OPRT_OK, m->user_arg);
        }
    }
    thrd_handle self = m->thread;
    {
        // The state and the download end together: a check that finds the
        // download running leaves the state to this end.
        std::lock_guard<std::mutex> lk(g_mu);
        g_ug = nullptr;
        g_downloading = false;
        set_gw_ext_stat(GW_EXT_NORMAL);  // kept while a check is under way
    }
    if (downloaded) {
        // The application turned the image down while it was handed over:
        // its end is told now that no download runs.
        std::lock_guard<std::mutex> lk(g_out_mu);
        if (!g_downloaded_here) arm_outcome(kOutcomeNowMs);
    }
    Free(m);
    DeleteThrdHandle(self);
}

bool is_hex64(const char *s) {
    if (std::strlen(s) != 64) return false;
    for (const char *p = s; *p; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// After the application was offered firmware: a download it did not start
// (declined, or its file could not be made) must not leave the upgrade
// state, in which every cloud message is dropped. The state's owner keeps
// it while a download or another check is under way.
void after_offer() {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_ug) set_gw_ext_stat(GW_EXT_NORMAL);
}

void offer_to_app(gw_upgrd_req *req) {
    // An offer during a download would have the application prepare its
    // file again (and so cut the one being written).
    if (gw_upgrade_running()) {
        PR_NOTICE("upgrade is running: offer of %s not passed on", req->ug.sw_ver);
        return;
    }
    gw_cntl *g = get_gw_cntl();
    if (req->cid[0]) {
        if (g->app_cbs.dev_ug_cb) g->app_cbs.dev_ug_cb(req->cid, &req->ug);
    } else if (g->app_cbs.gw_ug_cb) {
        g->app_cbs.gw_ug_cb(&req->ug);
    }
    after_offer();
}

}  // namespace

extern "C" uint32_t gw_upgrd_percent(uint32_t offset, uint32_t total) {
    uint32_t p;
    if (total > 42949671u) p = (offset / 100) / (total / 10000 + 1);
    else p = uint32_t(uint64_t(offset) * 100 / (uint64_t(total) + 1));
    return p > kMaxPercent ? kMaxPercent : p;
}

extern "C" uint8_t gw_upgrd_tp_chg(uint8_t channel) {
    for (const auto &p : kTpChg)
        if (p[0] == channel) return p[1];
    return UG_TP_NONE;
}

extern "C" uint8_t gw_upgrd_tp_from_cloud(uint8_t cloud_tp) {
    for (const auto &p : kTpChg)
        if (p[1] == cloud_tp) return p[0];
    return UG_TP_NONE;
}

extern "C" int gw_upgrade_running(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_ug != nullptr;
}

extern "C" op_ret gw_upgrd_parse_offer(const cJSON *res, uint8_t cloud_tp, fw_ug *ug) {
    if (!res || !ug) return OPRT_INVALID_PARM;
    const cJSON *url = cJSON_GetObjectItem(res, "url");
    const cJSON *https = cJSON_GetObjectItem(res, "httpsUrl");
    const cJSON *size = cJSON_GetObjectItem(res, "size");
    const cJSON *hmac = cJSON_GetObjectItem(res, "hmac");
    const cJSON *ver = cJSON_GetObjectItem(res, "version");
    if (!cJSON_IsString(url) || !cJSON_IsString(hmac) || !cJSON_IsString(ver)) return OPRT_CJSON_MISSING;
    // "size" comes as decimal text or as a number.
    unsigned long long n = 0;
    if (cJSON_IsNumber(size)) {
        if (size->valuedouble < 0 || size->valuedouble > 4294967295.0) return OPRT_CJSON_MISSING;
        n = static_cast<unsigned long long>(size->valuedouble);
    } else if (cJSON_IsString(size)) {
        const char *s = size->valuestring;
        if (!*s || std::strspn(s, "0123456789") != std::strlen(s) || std::strlen(s) > 10) return OPRT_CJSON_MISSING;
        n = std::strtoull(s, nullptr, 10);
        if (n > 4294967295ull) return OPRT_CJSON_MISSING;
    } else {
        return OPRT_CJSON_MISSING;
    }
    if (!is_hex64(hmac->valuestring)) {
        PR_ERR("hmac of the offer is not 64 hex characters");
        return OPRT_CJSON_MISSING;
    }
    const char *u = cJSON_IsString(https) && https->valuestring[0] ? https->valuestring : url->valuestring;
    if (std::strlen(u) >= sizeof ug->fw_url) return OPRT_CJSON_MISSING;
    std::memset(ug, 0, sizeof *ug);
    std::snprintf(ug->fw_hmac, sizeof ug->fw_hmac, "%s", hmac->valuestring);
    std::snprintf(ug->sw_ver, sizeof ug->sw_ver, "%s", ver->valuestring);
    std::snprintf(ug->fw_url, sizeof ug->fw_url, "%s", u);
    if (u != url->valuestring) PR_DEBUG("TLS MODE:%d set to https url", 4);
    ug->file_size = uint32_t(n);
    ug->tp = gw_upgrd_tp_from_cloud(cloud_tp);
    PR_DEBUG("fw_hmac: %s", ug->fw_hmac[0] ? "***" : "");
    PR_DEBUG("sw_ver: %s", ug->sw_ver);
    PR_DEBUG("fw_url: %s", log_masked_url(ug->fw_url).c_str());
    PR_DEBUG("file_size: %u", ug->file_size);
    PR_DEBUG("cloud ug_mag->tp:%d local:%d", cloud_tp, ug->tp);
    return OPRT_OK;
}

extern "C" op_ret gw_upgrade_start(const char *dev_id, const fw_ug *ug, ug_data_cb data_cb, void *arg,
                                   ug_notify_cb notify_cb, uint32_t auto_rept, uint32_t buf_size) {
    if (!ug || !data_cb || !notify_cb) return OPRT_INVALID_PARM;
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_ug) {
        PR_ERR("upgrade is running");
        return OPRT_COM_ERROR;
    }
    auto *m = static_cast<UgMag *>(Malloc(sizeof(UgMag)));
    if (!m) return OPRT_MALLOC_FAILED;
    new (m) UgMag{};
    m->auto_rept = auto_rept;
    m->data_cb = data_cb;
    m->notify_cb = notify_cb;
    m->user_arg = arg;
    m->ug = *ug;
    if (dev_id) std::snprintf(m->dev_id, sizeof m->dev_id, "%s", dev_id);
    m->buf_size = buf_size ? buf_size : UG_DEFAULT_BUF;
    op_ret r = sys_add_timer(percent_timer_cb, m, &m->timer);
    if (r != OPRT_OK) {
        PR_ERR("sys_add_timer err:%d", r);
        Free(m);
        return r;
    }
    m->has_timer = true;
    // The download keeps the upgrade state until it ends, however late the
    // application starts it after the offer.
    keep_upgrade_state();
    g_ug = m;
    g_downloading = true;
    set_gw_ext_stat(m->dev_id[0] ? GW_EXT_DEV_UPGRADE : GW_EXT_GW_UPGRADE);
    const thrd_param param{3072, 2, "gw_upgrade_func"};
    r = CreateAndStart(&m->thread, nullptr, nullptr, upgrade_thread, m, &param);
    if (r != OPRT_OK) {
        PR_ERR("CreateAndStart err:%d", r);
        g_ug = nullptr;
        g_downloading = false;
        drop_timer(m);
        Free(m);
        set_gw_ext_stat(GW_EXT_NORMAL);
        return r;
    }
    return OPRT_OK;
}

extern "C" op_ret gw_get_upgrd_if(gw_upgrd_req *req) {
    if (!req) return OPRT_INVALID_PARM;
    const uint16_t id = get_gw_cntl()->msgs[GW_MSG_UPGRD_INFO];
    if (id == GW_MSG_NONE) {
        PR_ERR("upgrade info message not registered");
        return OPRT_COM_ERROR;
    }
    // Counted from here: the check is under way until its end is told
    // (or the messages are released), and the state is its kind whatever
    // was written between the cloud's order and here.
    keep_upgrade_state();
    g_checks_under_way.fetch_add(1);
    set_gw_ext_stat(req->cid[0] ? GW_EXT_DEV_UPGRADE : GW_EXT_GW_UPGRADE);
    const op_ret r = cmmod_post_msg(id, req, sizeof *req);
    if (r != OPRT_OK) {
        uncount_check();
        after_offer();
    }
    return r;
}

extern "C" void gw_upgrd_checks_released(void) {
    // Checks posted and not taken by "cmmod" were dropped with the
    // messages: none is under way now. A state no check held is left as
    // it is.
    if (g_checks_under_way.exchange(0) > 0) after_offer();
}

namespace {

// On the work queue: the cloud's offer for the check, into req->ug; a check
// that brings none tells the cloud the upgrade failed.
op_ret ask_upgrd_if(gw_upgrd_req *req) {
    cJSON *res = nullptr;
    op_ret r;
    if (req->cid[0]) {
        r = http_get_dev_upgrd_if(req->cid, req->tp, &res);
        if (r != OPRT_OK) PR_ERR("http_device_check_upgrade_info_by_devid %s error:%d", req->cid, r);
    } else {
        r = http_get_gw_upgrd_if(req->tp, &res);
        if (r != OPRT_OK) PR_ERR("http_gw_check_upgrade_info error:%d", r);
    }
    if (r == OPRT_OK) {
        r = gw_upgrd_parse_offer(res, req->tp, &req->ug);
        if (r != OPRT_OK) PR_ERR("__ko_httpc_err_proc error:%d", __ko_httpc_err_proc(res));
    }
    cJSON_Delete(res);
    if (r != OPRT_OK) {
        if (req->cid[0]) http_dev_upgrd_stat_update(req->cid, req->tp, UG_STAT_FAILED);
        else http_gw_upgrd_stat_update(req->tp, UG_STAT_FAILED);
    }
    return r;
}

// On "cmmod": the check's offer goes to the application.
void upgrd_if_done(op_ret r, gw_upgrd_req *req) {
    if (r == OPRT_OK) {
        PR_DEBUG("ug_mag->dev_id:%s", req->cid);
        offer_to_app(req);
    } else {
        after_offer();
    }
}

}  // namespace

// The check asks the cloud on the work queue; its offer comes back to
// "cmmod". A check asked for while one is under way follows it: one per
// device and firmware type, the latest.
extern "C" void __get_upgrd_if_cb(msg_data_t *msg) {
    auto *req = static_cast<gw_upgrd_req *>(msg ? msg->data : nullptr);
    if (!req) return;
    auto ask = std::make_shared<gw_upgrd_req>(*req);
    Free(req);
    auto held = std::make_shared<CheckUnderWay>();
    const std::string key = std::string(ask->cid, strnlen(ask->cid, sizeof ask->cid)) + "/" + std::to_string(ask->tp);
    if (!cloud_call_queue(
            kCallUpgrdIf, key, [ask, held](cJSON **) { return ask_upgrd_if(ask.get()); },
            [ask, held](op_ret r, cJSON *res) {
                cJSON_Delete(res);
                held->end();
                upgrd_if_done(r, ask.get());
            },
            [held] {
                held->end();
                after_offer();
            })) {
        PR_ERR("firmware check of %s not started", key.c_str());
        held->end();
        after_offer();
    }
}

namespace {

// The silent check's answer on "cmmod".
void silent_ug_done(op_ret r, cJSON *res) {
    tm_msg *tm = get_gw_cntl()->tm_msgs[GW_TM_SILENT_UG];
    if (!tm) {
        cJSON_Delete(res);
        return;
    }
    if (r != OPRT_OK) {
        cJSON_Delete(res);
        PR_ERR("post msg error:%d", r);
        cmmod_start_tm_msg(tm, kSilentNoneMs, 0);
        return;
    }
    if (!cJSON_IsObject(res) || !res->child) {
        PR_NOTICE("silent get gw firmware,no firmware available");
        cJSON_Delete(res);
        cmmod_start_tm_msg(tm, kSilentNoneMs, 0);
        return;
    }
    const cJSON *type = cJSON_GetObjectItem(res, "type");
    gw_upgrd_req req{};
    const bool type_ok = cJSON_IsNumber(type) && type->valuedouble >= 0 && type->valuedouble <= 255;
    req.tp = type_ok ? uint8_t(type->valueint) : 0;
    if (!type_ok || gw_upgrd_parse_offer(res, req.tp, &req.ug) != OPRT_OK) {
        PR_ERR("http_get_self_fm_ug_info failed");
        cJSON_Delete(res);
        cmmod_start_tm_msg(tm, kSilentNoneMs, 0);
        return;
    }
    cJSON_Delete(res);
    PR_NOTICE("silent get gw firmware");
    keep_upgrade_state();
    g_checks_under_way.fetch_add(1);
    set_gw_ext_stat(GW_EXT_GW_UPGRADE);
    offer_to_app(&req);
    uncount_check();
    after_offer();
    cmmod_start_tm_msg(tm, kSilentNextMs, 0);
    PR_NOTICE("silent get gw firmware finish");
}

}  // namespace

// The check asks the cloud on the work queue; its answer comes back to
// "cmmod".
extern "C" void __gw_fw_ug__cb(tm_msg *tm) {
    if (get_gw_nw_status() < 2) {
        cmmod_start_tm_msg(tm, kSilentRetryMs, 0);
        return;
    }
    cloud_call_start(kCallSilentUg, [](cJSON **res) { return http_get_self_fw_ug_info(nullptr, res); }, silent_ug_done);
}

extern "C" void __gw_ug_outcome_cb(tm_msg *tm) {
    if (get_gw_nw_status() < 2) {
        cmmod_start_tm_msg(tm, kOutcomeOfflineMs, 0);
        return;
    }
    Outcome o;
    {
        std::lock_guard<std::mutex> lk(g_out_mu);
        if (!load_outcome(o)) return;
        if (o.st == 0) {
            // A download under way, or one that ended well in this run,
            // tells its own end.
            if (gw_upgrade_running() || g_downloaded_here) return;
            // Left by the run before, or an image this run downloaded and
            // will not burn: the device runs the version offered (and not
            // the one it ran when the upgrade started: an offer of the
            // running version is not proven by a restart), or the upgrade
            // was cut short (power cut, restart, a burn refused or that did
            // not take).
            const char *swv = get_gw_cntl()->gw_if.swv;
            const bool runs = !o.sub[0] && std::strcmp(o.ver, swv) == 0 && std::strcmp(o.from, swv) != 0;
            o.st = runs ? UG_STAT_SUCCESS : UG_STAT_FAILED;
            PR_NOTICE("upgrade to %s %s", o.ver, runs ? "runs" : "was cut short");
            save_outcome(o);
        }
    }
    tell_outcome(o);
}

extern "C" void gw_upgrade_not_burned(void) {
    std::lock_guard<std::mutex> lk(g_out_mu);
    if (!g_downloaded_here) return;  // no image of this run waits for its burn
    g_downloaded_here = false;
    PR_NOTICE("the downloaded firmware is not burned: the upgrade failed");
    // The report runs on the timer's thread; a download still handing its
    // image over arms it when it ends.
    if (!gw_upgrade_running()) arm_outcome(kOutcomeNowMs);
}

extern "C" void gw_upgrade_restart_for_test(void) {
    std::lock_guard<std::mutex> lk(g_out_mu);
    g_downloaded_here = false;
    g_out_fails = 0;
}
