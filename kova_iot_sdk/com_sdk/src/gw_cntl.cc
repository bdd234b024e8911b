// The gateway control block: start-up from the local database, the
// extended status and the network status with its poll.
#include "gw_cntl.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "cloud_api.h"
#include "cloud_frame.h"
#include "crc_calc.h"
#include "gw_cntl_test_hooks.h"
#include "kova/op_ret.h"
#include "log_serv.h"
#include "mqc_app.h"
#include "sys_timer.h"
#include "gw_active.h"
#include "gw_nw_cfg.h"
#include "kova_tls.h"
#include "log_seq.h"
#include "uni_log.h"
#include "uni_string.h"
#include "uni_time.h"
#include "woken_worker.h"

namespace {

gw_cntl g_gw;

constexpr char kPv[] = "2.2";
constexpr char kBv[] = "30.01";
constexpr char kLpv[] = "3.3";
constexpr char kCadv[] = "1.0.1";
constexpr char kCdv[] = "1.0.0";
constexpr uint16_t kNoMsg = 65535;
constexpr uint32_t kDevMapBuckets = 5;
constexpr uint8_t kLsTypePrev = 10;
constexpr uint8_t kLsTypeNow = 11;

// The poll's previous value, the last reported one and the "router"
// sequence are shared by the poll's thread, the MQTT thread and callers of
// get_wf_gw_nw_status.
std::mutex g_stat_mu;
uint8_t g_prev_stat = 0;
uint8_t g_reported = 255;

template <size_t N>
void copy_text(char (&dst)[N], const char *src) {
    std::memset(dst, 0, N);
    if (src) std::strncpy(dst, src, N - 1);
}

bool same_text(const char *a, const char *b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }

void gw_status(int status) {
    if (g_gw.app_cbs.gw_status_cb) g_gw.app_cbs.gw_status_cb(status);
}

void release_block() {
    if (g_gw.mutex) ReleaseMutex(g_gw.mutex);
    if (g_gw.dev_mutex) ReleaseMutex(g_gw.dev_mutex);
    if (g_gw.dev_map) hashmap_free(g_gw.dev_map);
    g_gw.mutex = nullptr;
    g_gw.dev_mutex = nullptr;
    g_gw.dev_map = nullptr;
}

struct InitArgs {
    const gw_init_rec *rec;
    const char *pk;
    const char *sw_ver;
    const char *dev_sw_ver;
    uint8_t tp;
    const gw_attr_s *attr;
    uint8_t attr_num;
};

// Step 11: back to the factory state; the stored activation is kept.
op_ret reset_factory(const InitArgs &a) {
    PR_NOTICE("enter reset factory\r\n");
    gw_if &di = g_gw.gw_if;
    std::memset(&di, 0, sizeof di);
    copy_text(di.pk, a.pk);
    copy_text(di.pv, kPv);
    copy_text(di.lpv, kLpv);
    copy_text(di.bv, kBv);
    copy_text(di.cadv, kCadv);
    copy_text(di.cdv, kCdv);
    copy_text(di.swv, a.sw_ver);
    di.abi = a.rec->abi;
    if (a.rec->abi < 2) {
        if (a.dev_sw_ver) copy_text(di.dev_swv, a.dev_sw_ver);
        di.dtp = a.tp;
    }
    if (a.rec->abi != 0) {
        di.attr_num = a.attr_num;
        for (uint8_t i = 0; i < a.attr_num; ++i) di.attr[i] = a.attr[i];
    }
    op_ret r = wd_gw_desc_if_write(&di);
    if (r != OPRT_OK) {
        PR_ERR("wd_gw_desc_if_write error");
        return r;
    }
    gw_wsm &wsm = g_gw.gw_wsm;
    std::memset(&wsm, 0, sizeof wsm);
    if (g_gw.cfg_mthd == 0 || g_gw.cfg_mthd == 3)
        wsm.nc_tp = (g_gw.start_mode == 0 || g_gw.start_mode == 2) ? 2 : 1;
    r = wd_gw_wsm_write(&wsm);
    if (r != OPRT_OK) return r;
    gw_ai ai;
    r = wd_gw_actv_if_read(&ai);
    if (r == OPRT_KVS_NOT_FOUND) {
        // Cleared under the lock the cloud calls read the URLs with.
        gw_cloud_urls_lock();
        std::memset(&g_gw.gw_ai, 0, sizeof g_gw.gw_ai);
        gw_cloud_urls_unlock();
        r = wd_gw_actv_if_write(&g_gw.gw_ai);
        if (r != OPRT_OK) {
            PR_ERR("wd_gw_actv_if_write err:%d", r);
            return r;
        }
    }
    r = wd_dev_if_delete_all();
    if (r != OPRT_OK) return r;
    gw_status(2);
    return OPRT_OK;
}

// Steps 7-10: true when the stored state fits the inputs; false asks for
// the factory reset. A failure to write the zero activation record aborts.
bool stored_state_fits(const InitArgs &a, op_ret &abort_code) {
    abort_code = OPRT_OK;
    gw_wsm &wsm = g_gw.gw_wsm;
    if (wd_gw_wsm_read(&wsm) != OPRT_OK) {
        PR_ERR("wd_gw_wsm_read err");
        std::memset(&wsm, 0, sizeof wsm);
    }
    PR_DEBUG("gw_cntl.gw_wsm.stat:%d", wsm.stat);
    PR_DEBUG("gw_cntl.gw_wsm.nc_tp:%d", wsm.nc_tp);
    PR_DEBUG("gw_cntl.gw_wsm.md:%d", wsm.md);
    const uint8_t m = g_gw.cfg_mthd;
    if (m == 0 || m == 1 || m == 3) {
        if (wsm.nc_tp > 2 && !wsm.ssid[0] && !wsm.token[0]) {
            PR_ERR("token invalid,go to reset fac");
            return false;
        }
        if ((m == 0 || m == 3) && wsm.nc_tp == 0) {
            PR_ERR("wifi config method do't fit");
            return false;
        }
        if (wsm.md != 0) {
            PR_ERR("wifi config method do't fit");
            return false;
        }
    }
    gw_if &di = g_gw.gw_if;
    if (wd_gw_desc_if_read(&di) != OPRT_OK) return false;
    PR_DEBUG("gw_cntl.gw_if.abi:%d input:%d", di.abi, a.rec->abi);
    PR_DEBUG("gw_cntl.gw_if.product_key:%s, input:%s", di.pk, a.pk);
    PR_DEBUG("gw_cntl.gw_if.tp:%d, input:%d", di.dtp, a.tp);
    if (di.abi != a.rec->abi || !same_text(di.pk, a.pk) || di.dtp != a.tp) {
        PR_ERR("abi/pid/tp invalid");
        return false;
    }
    if (a.rec->abi != 0) {
        if (di.attr_num != a.attr_num) {
            PR_ERR("attr_num change,gw_if.attr_num:%d attr_num:%d", di.attr_num, a.attr_num);
            return false;
        }
        for (uint8_t i = 0; i < a.attr_num; ++i) {
            if (di.attr[i].tp != a.attr[i].tp) {
                PR_ERR("attribute type check fail. idx:%d tp:%d input:%d", i, di.attr[i].tp, a.attr[i].tp);
                return false;
            }
        }
    }
    gw_ai &ai = g_gw.gw_ai;
    op_ret r = wd_gw_actv_if_read(&ai);
    if (r != OPRT_OK) {
        std::memset(&ai, 0, sizeof ai);
        op_ret w = wd_gw_actv_if_write(&ai);
        if (w != OPRT_OK) {
            PR_ERR("wd_gw_actv_if_write err:%d", w);
            abort_code = w;
            return false;
        }
        if (r == OPRT_KVS_NOT_FOUND) {
            PR_ERR("device do't find err:%d", r);
            return false;
        }
    }
    // Only what the device cannot work without counts as broken: its keys,
    // an API address and a broker address (plain or TLS). A missing time
    // zone or a TLS-only broker is a valid record.
    const bool api = ai.h_url[0] || ai.hs_url[0];
    const bool broker = ai.mq_url[0] || ai.mqs_url[0];
    if (wsm.stat >= 2 && (!ai.key[0] || !ai.lckey[0] || !api || !broker)) {
        PR_ERR("key/url invalid");
        return false;
    }
    return true;
}

// Step 10: versions; false asks for the factory reset.
bool versions_fit(const InitArgs &a) {
    gw_if &di = g_gw.gw_if;
    const bool active = g_gw.gw_wsm.stat >= 2;
    if (!same_text(di.pv, kPv) || !same_text(di.bv, kBv) || !same_text(di.swv, a.sw_ver) ||
        !same_text(di.lpv, kLpv)) {
        copy_text(di.pv, kPv);
        copy_text(di.bv, kBv);
        copy_text(di.swv, a.sw_ver);
        copy_text(di.lpv, kLpv);
        if (active) di.sync = 1;
    }
    if (a.rec->abi >= 2) return true;  // gateway start-up: not used by this system
    if (active && __gw_single_dev_bind() != OPRT_OK) return false;
    if (!same_text(di.dev_swv, a.dev_sw_ver) || !same_text(di.cadv, kCadv) || !same_text(di.cdv, kCdv)) {
        copy_text(di.dev_swv, a.dev_sw_ver);
        copy_text(di.cadv, kCadv);
        copy_text(di.cdv, kCdv);
        if (g_gw.gw_wsm.stat > 1) di.sync = 1;
    }
    return true;
}

op_ret finish(op_ret r) {
    if (r != OPRT_OK) {
        PR_ERR("ERR_EXIT is Jumped!!!!");
        release_block();
        return r;
    }
    r = gw_nw_cfg_start();
    if (r != OPRT_OK) {
        PR_ERR("gw_nw_cfg_start err:%d", r);
        return r;
    }
    g_gw.inited = 1;
    return OPRT_OK;
}

void router_drop(uint8_t prev, uint8_t now) {
    log_seq *ls = nullptr;
    // A drop is an error of the network: its handler sends it to the online
    // log service.
    op_ret r = create_log_seq("router", log_serv_handle_err_log_seq_cb, &ls);
    if (r != OPRT_OK) {
        PR_ERR("create_log_seq err %d", r);
        return;
    }
    log_seq_rec rec;
    std::memset(&rec, 0, sizeof rec);
    rec.seq = 1;
    rec.type = kLsTypePrev;
    rec.val.u = prev;
    insert_log_seq(ls, &rec);
    rec.seq = 2;
    rec.type = kLsTypeNow;
    rec.val.u = now;
    insert_error_log_seq(ls, &rec);
    delete_log_seq(ls);
}

}  // namespace

extern "C" gw_cntl *get_gw_cntl(void) { return &g_gw; }

extern "C" op_ret gw_cntl_init(const gw_init_rec *rec, const char *pk, const char *sw_ver, const char *dev_sw_ver,
                               uint8_t tp, const gw_attr_s *attr, uint8_t attr_num) {
    if (!rec || !pk || !sw_ver) {
        PR_ERR("Invalid Param. gw init fails");
        return OPRT_INVALID_PARM;
    }
    if (rec->abi < 2 && tp > 1) return OPRT_INVALID_PARM;
    if (!uni_is_ipv4_str(sw_ver)) {
        PR_ERR("sw_ver:%s", sw_ver);
        return OPRT_INVALID_PARM;
    }
    if (dev_sw_ver && !uni_is_ipv4_str(dev_sw_ver)) {
        PR_ERR("dev_sw_ver:%s", dev_sw_ver);
        return OPRT_INVALID_PARM;
    }
    if (g_gw.inited == 1) return OPRT_OK;
    const gw_app_cbs cbs = g_gw.app_cbs;  // installed by the entry point around this call
    std::memset(&g_gw, 0, sizeof g_gw);
    g_gw.app_cbs = cbs;
    for (uint16_t &m : g_gw.msgs) m = kNoMsg;
    g_gw.sta_ap = rec->sta_ap;
    g_gw.cfg_mthd = rec->cfg_mthd;
    g_gw.start_mode = rec->start_mode;
    if (rec->abi != 0) {
        if (attr_num > GW_ATTR_LMT || (attr_num && !attr)) {
            PR_ERR("attr_num[%d] out of limit,limit is %d", attr_num, GW_ATTR_LMT);
            return OPRT_INVALID_PARM;
        }
        for (uint8_t i = 0; i < attr_num; ++i) {
            if (!uni_is_ipv4_str(attr[i].ver)) {
                PR_ERR("invalid version format[%d]:%s", i, attr[i].ver);
                return OPRT_INVALID_PARM;
            }
        }
    }
    op_ret r = CreateMutexAndInit(&g_gw.mutex);
    if (r == OPRT_OK) r = CreateMutexAndInit(&g_gw.dev_mutex);
    if (r != OPRT_OK) {
        PR_ERR("CreateMutexAndInit fail %d", r);
        return finish(r);
    }
    g_gw.dev_map = hashmap_new(kDevMapBuckets, nullptr, nullptr);
    if (!g_gw.dev_map) {
        PR_ERR("malloc hashmap error");
        return finish(OPRT_MALLOC_FAILED);
    }
    if (cmmod_init() == OPRT_OK) cmmod_cr_tm_msg_hand(__tmm_dev_delete, nullptr, &g_gw.tm_msgs[GW_TM_DEV_DELETE]);
    r = wd_gw_base_if_read(&g_gw.gw_bi);
    if (r != OPRT_OK) {
        if (r == OPRT_RD_FLASH_ERROR) g_gw.ext_stat = GW_EXT_NO_IDENTITY;
        PR_ERR("wd_gw_base_if_read fail %d", r);
        return finish(OPRT_GW_IDENTITY_INVALID);
    }
    if (!g_gw.gw_bi.uuid[0] || !g_gw.gw_bi.auth_key[0]) {
        PR_ERR("uuid authkey invalid");
        g_gw.ext_stat = GW_EXT_NO_IDENTITY;
        return finish(OPRT_GW_IDENTITY_INVALID);
    }
    kova_tls_set_uuid_authkey(g_gw.gw_bi.uuid, g_gw.gw_bi.auth_key);
    g_gw.serial_no = uni_system_get_serial_no();
    PR_DEBUG("serial_no:%s", g_gw.serial_no ? g_gw.serial_no : "");
    const char *cc = g_gw.gw_bi.country_code;
    const bool known_cc = !strcmp(cc, "CN") || !strcmp(cc, "US") || !strcmp(cc, "JP") || !strcmp(cc, "EU");
    wf_set_country_code(known_cc ? cc : "CN");
    cloud_frame_bind_gw(g_gw.gw_if.pv, g_gw.gw_if.lpv, g_gw.gw_ai.lckey);
    if (g_gw.gw_bi.prod_test) {
        g_gw.ext_stat = GW_EXT_PROD_TEST;
        PR_NOTICE("enter success_proc");
        return finish(OPRT_OK);
    }
    g_gw.ext_stat = GW_EXT_NORMAL;
    const InitArgs a{rec, pk, sw_ver, dev_sw_ver, tp, attr, attr_num};
    op_ret abort_code = OPRT_OK;
    bool fits = stored_state_fits(a, abort_code);
    if (abort_code != OPRT_OK) return finish(abort_code);
    if (fits) fits = versions_fit(a);
    if (!fits) {
        r = reset_factory(a);
        return finish(r);
    }
    // The stored zone and summer time, before the network is joined: an
    // offline start reads the indoor unit's clock and names events in them.
    gw_load_stored_zone(g_gw.gw_ai.time_z, g_gw.gw_ai.s_time_z);
    PR_NOTICE("enter success_proc");
    return finish(OPRT_OK);
}

namespace {
std::atomic<gw_upgrade_busy_cb> g_upgrade_busy{nullptr};
}  // namespace

extern "C" void gw_set_upgrade_busy_cb(gw_upgrade_busy_cb cb) { g_upgrade_busy.store(cb); }

extern "C" void set_gw_ext_stat(uint8_t stat) {
    const bool upgrade = stat == GW_EXT_GW_UPGRADE || stat == GW_EXT_DEV_UPGRADE;
    bool kept = false;
    if (g_gw.mutex) MutexLock(g_gw.mutex);
    // Read under the lock: an upgrade counts itself under way before it
    // writes its state, so a state written here either comes before the
    // upgrade's or is not written.
    const gw_upgrade_busy_cb busy = g_upgrade_busy.load();
    if (!upgrade && busy && busy()) kept = true;
    else g_gw.ext_stat = stat;
    const uint8_t now = g_gw.ext_stat;
    if (g_gw.mutex) MutexUnLock(g_gw.mutex);
    if (kept) PR_NOTICE("gw ext_stat %d kept while an upgrade is under way: %d not set", now, stat);
    else PR_NOTICE("set gw ext_stat:%d", stat);
}

extern "C" uint8_t get_gw_ext_stat(void) {
    if (g_gw.mutex) MutexLock(g_gw.mutex);
    uint8_t s = g_gw.ext_stat;
    if (g_gw.mutex) MutexUnLock(g_gw.mutex);
    PR_TRACE("get gw ext_stat:%d", s);
    return s;
}

namespace {

// The Wi-Fi work mode as last read (-1: never). Reading it runs a shell
// tool; the network poll reads it every few seconds on its own thread,
// and the reachability other threads ask for (the MQTT client before it
// connects, DP reports, the command module's timers) uses what it read,
// or the mode the station set itself since (an access point started for
// provisioning, the station mode after it), at once.
std::mutex g_mode_mu;
int g_mode_seen = -1;       // g_mode_mu
uint32_t g_sets_seen = 0;   // g_mode_mu: the mode sets counted before that read

int read_mode(op_ret *r) {
    const uint32_t sets = wf_wk_mode_sets(nullptr);
    int mode = 0;
    *r = wf_wk_mode_get(&mode);
    if (*r == OPRT_OK) {
        std::lock_guard<std::mutex> lk(g_mode_mu);
        g_mode_seen = mode;
        g_sets_seen = sets;
    }
    return mode;
}

// The mode as last read or, when the station set it since, as set (-1:
// neither read nor set).
int mode_as_seen() {
    int set = 0;
    const uint32_t sets = wf_wk_mode_sets(&set);
    std::lock_guard<std::mutex> lk(g_mode_mu);
    if (sets != g_sets_seen) return set;
    return g_mode_seen;
}

// The status the gateway's own state gives, whatever the network (true).
bool status_of_ext(uint8_t ext, uint8_t *status) {
    if (ext == GW_EXT_NO_IDENTITY) return *status = GNS_AP_CFG, true;
    if (ext == GW_EXT_CLOUD_UNREACHABLE) return *status = GNS_CLOUD_UNREACHABLE, true;
    if (ext == GW_EXT_ALREADY_BOUND) return *status = GNS_ALREADY_BOUND, true;
    return false;
}

op_ret status_of(int mode, uint8_t ext, uint8_t *status);

}  // namespace

extern "C" op_ret get_wf_gw_nw_status(uint8_t *status) {
    if (!status) return OPRT_INVALID_PARM;
    const uint8_t ext = get_gw_ext_stat();
    if (status_of_ext(ext, status)) return OPRT_OK;
    op_ret r = OPRT_OK;
    const int mode = read_mode(&r);
    if (r != OPRT_OK) return r;
    return status_of(mode, ext, status);
}

namespace {

// The status from the work mode and what the station and MQTT tell now.
op_ret status_of(int mode, uint8_t ext, uint8_t *status) {
    op_ret r = OPRT_OK;
    const uint8_t nc_tp = g_gw.gw_wsm.nc_tp;
    uint8_t now;
    bool no_address = false;
    if (mode == 0 || nc_tp == 0) {
        now = GNS_UNCONNECTED;
    } else if (nc_tp == 1 || mode == WWM_SNIFFER) {
        now = GNS_SMART_CFG;
    } else if ((mode == 3 || mode == 4) && nc_tp == 2) {
        now = GNS_AP_CFG;
    } else if (mode == 3) {
        now = GNS_AP_ONLY;
    } else {
        int st = 0;
        r = wf_get_station_status(&st);
        if (r != OPRT_OK) return r;
        const bool mqtt = get_mqc_conn_stat() != 0;
        if (st == WSS_GOT_IP) {
            if (mode == 4) now = mqtt ? GNS_STA_AP_CLOUD : GNS_STA_AP_NO_CLOUD;
            else now = mqtt ? GNS_CLOUD : (ext == GW_EXT_P2P_PWD_FAIL ? GNS_P2P_PWD_FAIL : GNS_LAN_ONLY);
        } else {
            now = mode == 4 ? GNS_AP_ONLY : GNS_STA_NO_IP;
            no_address = true;
        }
    }
    std::lock_guard<std::mutex> lk(g_stat_mu);
    if (no_address && g_prev_stat > GNS_LAN_ONLY) router_drop(g_prev_stat, now);
    g_prev_stat = now;
    *status = now;
    return OPRT_OK;
}

// get_wf_gw_nw_status with the work mode as last read: no shell tool runs
// on the caller's thread. Before the poll's first read (its tool may hang)
// the radio counts as a station, as the Wi-Fi hook takes it when it cannot
// read the mode, unless the station set a mode itself.
op_ret status_as_seen(uint8_t *status) {
    int mode = mode_as_seen();
    if (mode < 0) mode = WWM_STATION;
    const uint8_t ext = get_gw_ext_stat();
    if (status_of_ext(ext, status)) return OPRT_OK;
    return status_of(mode, ext, status);
}

}  // namespace

extern "C" uint8_t get_gw_nw_status(void) {
    uint8_t s = 0;
    if (status_as_seen(&s) != OPRT_OK) return 0;
    // 9 and 13 count as reachable: activation retries rely on it.
    if (s == GNS_UNCONNECTED || s == GNS_SMART_CFG || s == GNS_STA_NO_IP) return 0;
    if (s == GNS_AP_CFG || s == GNS_AP_ONLY || s == GNS_STA_AP_NO_CLOUD || s == GNS_LAN_ONLY) return 1;
    return 2;
}

namespace {

// The poll's reports and the MQTT link's reach the application one at a
// time, in the order of the link states they tell: a poll reads the link
// with this held, so a status it found with the link up is never reported
// after the link's own "offline" (nor the other way round).
std::mutex g_report_mu;

std::atomic<void (*)(uint8_t)> g_before_report{nullptr};

// The status found with the link as it is now: the MQTT link may have come
// or gone since the poll read it, while its tool ran.
uint8_t with_link_now(uint8_t s) {
    const bool mqtt = get_mqc_conn_stat() != 0;
    switch (s) {
    case GNS_CLOUD:
    case GNS_LAN_ONLY:
    case GNS_P2P_PWD_FAIL:
        if (mqtt) return GNS_CLOUD;
        return get_gw_ext_stat() == GW_EXT_P2P_PWD_FAIL ? GNS_P2P_PWD_FAIL : GNS_LAN_ONLY;
    case GNS_STA_AP_CLOUD:
    case GNS_STA_AP_NO_CLOUD:
        return mqtt ? GNS_STA_AP_CLOUD : GNS_STA_AP_NO_CLOUD;
    default:
        return s;
    }
}

void poll_once() {
    uint8_t s = 0;
    op_ret r = get_wf_gw_nw_status(&s);
    if (r != OPRT_OK) {
        PR_ERR("get_wf_gw_nw_status error:%d", r);
        return;
    }
    if (auto hook = g_before_report.load()) hook(s);
    std::lock_guard<std::mutex> report(g_report_mu);
    s = with_link_now(s);
    gw_nw_stat_cb cb;
    {
        std::lock_guard<std::mutex> lk(g_stat_mu);
        if (s == g_reported) return;
        g_reported = s;
        cb = g_gw.nw_stat_cb;
    }
    PR_NOTICE("wifi netstat changed to:%d  -->>", s);
    if (cb) cb(s);
    PR_NOTICE("wifi netstat changed to:%d  <<--", s);
}

std::atomic<uint32_t> g_polls_done{0};

// The network poll reads the Wi-Fi work mode through a shell tool and calls
// the application's status callback; either may take long (a tool slow
// under load, or one that hangs). It runs on a thread of its own, which its
// timer wakes.
WokenWorker &poller() {
    static WokenWorker &w = *new WokenWorker("nw_poll", gw_nw_stat_poll);  // its thread may outlive exit
    return w;
}

// A stop waits this long for a poll under way.
constexpr std::chrono::milliseconds kPollStopWait{5000};

}  // namespace

extern "C" void gw_nw_stat_poll(void) {
    poll_once();
    g_polls_done.fetch_add(1);
}

extern "C" void gw_nw_stat_poll_wake(void) { poller().wake(); }

extern "C" op_ret gw_mqtt_stat_notify(int connected) {
    std::lock_guard<std::mutex> report(g_report_mu);
    gw_nw_stat_cb cb;
    {
        std::lock_guard<std::mutex> lk(g_stat_mu);
        cb = g_gw.nw_stat_cb;
    }
    if (cb) cb(connected ? GNS_MQTT_ONLINE : GNS_MQTT_OFFLINE);
    return OPRT_OK;
}

extern "C" op_ret gw_get_ip(WifiIpInfo *ip) {
    if (!ip) {
        PR_ERR("NULL input");
        return OPRT_INVALID_PARM;
    }
    uint8_t s = 0;
    op_ret r = get_wf_gw_nw_status(&s);
    if (r != OPRT_OK) PR_ERR("get_wf_gw_nw_status error:%d", r);
    r = wf_get_ip(0, ip);
    if (r != OPRT_OK) PR_ERR("get ip fails:%d wf:%d", r, 0);
    return r;
}

extern "C" op_ret gw_get_rssi(int8_t *rssi) {
    if (!rssi) return OPRT_INVALID_PARM;
    op_ret r = wf_get_conn_ap_rssi(rssi);
    if (r != OPRT_OK) {
        PR_ERR("wf_station_get_conn_ap_rssi error:%d", r);
        return r;
    }
    PR_DEBUG("Get Rssi:%d", *rssi);
    return OPRT_OK;
}

extern "C" op_ret gw_local_key_crc(uint32_t *crc) {
    if (!crc) return OPRT_INVALID_PARM;
    *crc = crc32_calc(reinterpret_cast<const uint8_t *>(g_gw.gw_ai.lckey),
                      static_cast<uint16_t>(strnlen(g_gw.gw_ai.lckey, sizeof g_gw.gw_ai.lckey)));
    return OPRT_OK;
}

extern "C" uint32_t gw_is_fk(void) { return g_gw.is_fk; }

// ---- Test hooks -------------------------------------------------------------------------

extern "C" void gw_cntl_reset_for_test(void) {
    gw_dev_list_free_for_test();
    if (g_gw.tm_msgs[GW_TM_DEV_DELETE]) cmmod_release_tm_msg(g_gw.tm_msgs[GW_TM_DEV_DELETE]);
    if (g_gw.nw_stat_timer) sys_delete_timer(g_gw.nw_stat_timer);
    poller().stop(kPollStopWait);
    g_before_report.store(nullptr);
    release_block();
    std::memset(&g_gw, 0, sizeof g_gw);
    {
        std::lock_guard<std::mutex> mode_lk(g_mode_mu);
        g_mode_seen = -1;
        g_sets_seen = wf_wk_mode_sets(nullptr);
    }
    std::lock_guard<std::mutex> lk(g_stat_mu);
    g_prev_stat = 0;
    g_reported = 255;
    g_polls_done.store(0);
}

extern "C" uint32_t gw_nw_stat_polls_for_test(void) { return g_polls_done.load(); }

extern "C" void gw_nw_stat_set_before_report_for_test(void (*hook)(uint8_t status)) { g_before_report.store(hook); }
