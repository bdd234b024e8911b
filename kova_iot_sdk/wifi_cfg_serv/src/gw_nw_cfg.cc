// Network configuration: provisioning start, credentials and token, the
// station connect that hands over to activation, the low-power windows and
// the resets. Every change of gw_wsm happens on "cmmod": the entry points
// of other threads post what they were given. The join itself (the radio's
// association and the DHCP client) runs on a thread of its own.
#include "gw_nw_cfg.h"

#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "airkiss_bc.h"
#include "cloud_api.h"
#include "gw_active.h"
#include "gw_cntl.h"
#include "gw_nw_cfg_reset.h"
#include "gw_nw_cfg_test_hooks.h"
#include "gw_upgrade.h"
#include "http_inf.h"
#include "kova/op_ret.h"
#include "lan_protocol.h"
#include "log_mask.h"
#include "log_seq.h"
#include "log_serv.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"
#include "wf_nw_cfg_radio.h"

namespace {

constexpr uint16_t kNoMsg = 65535;

std::atomic<gw_reset_handler> g_reset_handler{nullptr};
std::atomic<uint32_t> g_url_starts{0};
// Timer messages this component created (the device-delete one may come
// from the control block's start-up).
bool g_tm_own[GW_TM_MSG_NUM];

gw_cntl *gw() { return get_gw_cntl(); }

// What an entry point hands to "cmmod" with the network-connected message.
struct nc_update {
    uint8_t set_creds;  // ssid, passwd and nc_tp replace the current ones
    uint8_t nc_tp;
    uint8_t user_cfg;   // stop smart config / AP config first, as the state asks
    int32_t wk_mode;    // the work mode when the user's credentials came
    uint8_t modify;     // router change after activation: only when stat is 2; saved
    uint8_t set_token;
    uint8_t has_random;
    uint8_t random;
    char ssid[WF_CFG_SSID_MAX + 1];
    char passwd[WF_CFG_PASSWD_MAX + 1];
    char token[GW_TOKEN_MAX + 1];
};

// Smart config stop that starts the engine again: a decoder delivered a
// result that cannot be used, and provisioning goes on.
constexpr uint8_t kSmtRestart = 1;

template <size_t N>
void put_text(char (&dst)[N], const char *src, size_t len) {
    std::memset(dst, 0, N);
    if (!src) return;
    if (len > N - 1) len = N - 1;
    std::memcpy(dst, src, len);
}

size_t text_len(const char *s, size_t max) { return s ? strnlen(s, max + 1) : 0; }

// Tokens end up in JSON bodies and URL queries: letters and digits only.
bool token_ok(const char *t) {
    for (; *t; ++t) {
        if (!std::isalnum(static_cast<unsigned char>(*t))) return false;
    }
    return true;
}

// -2 null or bad characters, -1 over 16 characters.
op_ret check_token(const char *token) {
    if (!token) return OPRT_INVALID_PARM;
    if (std::strlen(token) > GW_TOKEN_MAX) return OPRT_COM_ERROR;
    if (!token_ok(token)) {
        PR_ERR("token holds characters other than letters and digits");
        return OPRT_INVALID_PARM;
    }
    return OPRT_OK;
}

// A pass phrase the station could not join with is refused where it comes
// in, before anything is stopped, kept or stored.
bool passwd_usable(const char *passwd, size_t len) {
    if (wf_sta_passwd_usable(passwd, len)) return true;
    PR_ERR("pass phrase refused: the station cannot join with it");
    return false;
}

const char *masked(const char *secret) { return secret && *secret ? "********" : "(none)"; }

op_ret post(int idx, const void *data = nullptr, uint32_t len = 0) {
    const uint16_t id = gw()->msgs[idx];
    if (id == kNoMsg) return OPRT_COM_ERROR;
    op_ret r = data ? cmmod_post_msg_copy(id, data, len) : cmmod_post_msg(id, nullptr, 0);
    if (r != OPRT_OK) PR_ERR("cmmod_post_msg error:%d", r);
    return r;
}

bool windows_apply() { return gw()->cfg_mthd == GW_CFG_LOW_POWER || gw()->cfg_mthd == GW_CFG_SPECIAL; }

void stop_windows() {
    gw_cntl *g = gw();
    op_ret r = cmmod_stop_tm_msg(g->tm_msgs[GW_TM_SHORT]);
    if (r != OPRT_OK) PR_ERR("cmmod_stop_tm_msg tmm_short error:%d", r);
    r = cmmod_stop_tm_msg(g->tm_msgs[GW_TM_LONG]);
    if (r != OPRT_OK) PR_ERR("cmmod_stop_tm_msg tmm_long error:%d", r);
}

// The provisioning access point: the configured one, or "Velmorise" with
// the last two bytes of the MAC address.
op_ret wf_ap_config() {
    const gw_bi &bi = gw()->gw_bi;
    WfApCfg cfg;
    std::memset(&cfg, 0, sizeof cfg);
    const char *base = bi.ap_ssid[0] ? bi.ap_ssid : GW_AP_DEFAULT_SSID;
    // The suffix takes 5 of the 32 characters: a longer name is cut first.
    put_text(cfg.ssid, base, strnlen(base, WF_SSID_MAX_LEN - 5));
    if (bi.ap_ssid[0] && bi.ap_passwd[0]) {
        put_text(cfg.passwd, bi.ap_passwd, strnlen(bi.ap_passwd, WF_PASSWD_MAX_LEN));
        cfg.p_len = static_cast<uint8_t>(std::strlen(cfg.passwd));
        cfg.md = 3;
    }
    uint8_t mac[6] = {};
    int r = wf_get_mac(WWM_SOFTAP, mac);
    if (r != OPRT_OK) return r;
    const size_t n = std::strlen(cfg.ssid);
    std::snprintf(cfg.ssid + n, sizeof cfg.ssid - n, "-%02X%02X", mac[4], mac[5]);
    cfg.s_len = static_cast<uint8_t>(std::strlen(cfg.ssid));
    return wf_start_ap(&cfg);
}

// ---- Message handlers ------------------------------------------------------------------

void free_msg(msg_data_t *msg) {
    if (msg && msg->data) Free(msg->data);
}

void low_power_cb(msg_data_t *msg) {
    free_msg(msg);
    int r = wf_wk_mode_set(0);
    if (r != OPRT_OK) PR_ERR("wf_wk_mode_set err:%d", r);
}

void smt_cfg_start_cb(msg_data_t *msg) {
    free_msg(msg);
    op_ret r = wf_nw_cfg_start(__nw_cfg_fin_cb);
    if (r != OPRT_OK) PR_ERR("wf_nw_cfg_start err:%d", r);
}

void smt_cfg_stop() {
    wf_nw_cfg_stop();
    PR_NOTICE("stop smt cfg mthd:%d", gw()->cfg_mthd);
    if (windows_apply()) {
        PR_NOTICE("lowpower or special mode stop tmm_short and tmm_long timer");
        stop_windows();
    }
}

void smt_cfg_stop_cb(msg_data_t *msg) {
    const bool restart = msg && msg->data && msg->len == 1 && *static_cast<uint8_t *>(msg->data) == kSmtRestart;
    free_msg(msg);
    if (!restart) {
        smt_cfg_stop();
        return;
    }
    PR_NOTICE("sniffer result refused: smart config goes on");
    wf_nw_cfg_stop();
    op_ret r = wf_nw_cfg_start(__nw_cfg_fin_cb);
    if (r != OPRT_OK) PR_ERR("wf_nw_cfg_start err:%d", r);
}

void ap_cfg_start_cb(msg_data_t *msg) {
    free_msg(msg);
    int r = wf_wk_mode_set(WWM_SOFTAP);
    if (r != OPRT_OK) {
        PR_ERR("wf_wk_mode_set error:%d", r);
        return;
    }
    r = wf_ap_config();
    if (r != OPRT_OK) {
        PR_ERR("__wf_ap_config error:%d", r);
        return;
    }
    r = lan_ap_nw_cfg_start(__gw_ap_nw_cfg_proc);
    if (r != OPRT_OK) PR_ERR("lan_ap_nw_cfg_start error:%d", r);
}

void ap_cfg_stop() {
    // The unencrypted credential listener goes with the access point, and
    // first: a failing radio call must not leave it open.
    lan_ap_nw_cfg_stop();
    int r = wf_stop_ap();
    if (r != OPRT_OK) {
        PR_ERR("wf_ap_stop error:%d", r);
        return;
    }
    PR_NOTICE("stop smt cfg mthd:%d", gw()->cfg_mthd);
    if (windows_apply()) stop_windows();
}

void ap_cfg_stop_cb(msg_data_t *msg) {
    free_msg(msg);
    ap_cfg_stop();
}

void wf_reset_cb(msg_data_t *msg) {
    free_msg(msg);
    PR_DEBUG("wifi reset message: nothing to do");
}

// The token split: region (2), token (8), registration key (4); a short
// token is taken as far as it goes.
void split_token(gw_wsm &w, const char *t) {
    const size_t n = std::strlen(t);
    auto part = [&](size_t from, size_t len) { return from >= n ? 0 : (n - from < len ? n - from : len); };
    put_text(w.region, t, part(0, 2));
    put_text(w.token, n > 2 ? t + 2 : "", part(2, 8));
    put_text(w.reg_key, n > 10 ? t + 10 : "", part(10, 4));
}

// Applies what an entry point posted; false drops the connect.
bool apply_update(const nc_update &u) {
    gw_cntl *g = gw();
    gw_wsm &w = g->gw_wsm;
    if (u.modify && w.stat != 2) {
        PR_ERR("router change refused: device not activated (stat %d)", w.stat);
        return false;
    }
    if (u.user_cfg) {
        if (w.nc_tp == NC_TP_SMT_CFG || (w.nc_tp > NC_TP_AP_CFG && w.md == 1) || u.wk_mode == 0) {
            PR_NOTICE("smart cfg stop");
            smt_cfg_stop();
        }
        if (w.nc_tp == NC_TP_AP_CFG) {
            PR_NOTICE("ap cfg stop");
            ap_cfg_stop();
        }
    }
    if (u.set_creds || u.modify) {
        put_text(w.ssid, u.ssid, std::strlen(u.ssid));
        put_text(w.passwd, u.passwd, std::strlen(u.passwd));
    }
    if (u.set_creds) w.nc_tp = u.nc_tp;
    if (u.set_token) {
        if (w.nc_tp == NC_TP_WX_DONE) {
            if (u.has_random) w.random = u.random;
            put_text(w.token, "wx", 2);
            std::memset(w.region, 0, sizeof w.region);
            std::memset(w.reg_key, 0, sizeof w.reg_key);
        } else {
            split_token(w, u.token);
        }
        PR_NOTICE("region:%s token:%s regkey:%s", w.region, masked(w.token), masked(w.reg_key));
    }
    return true;
}

// A router change on trial: the network the station was on. Its record
// stays stored until the new network is joined.
struct old_net {
    char ssid[WF_CFG_SSID_MAX + 1];
    char passwd[WF_CFG_PASSWD_MAX + 1];
};

// ---- The join ------------------------------------------------------------------------------
//
// The station connect waits on the outside world: the radio's association,
// then the DHCP client, up to about two minutes while the router is still
// booting after a power cut. "cmmod" runs the timers, the phone's and the
// cloud's DP commands and the LAN reports, and must not wait for it: the
// join runs on a thread of its own ("nw_join"), which "cmmod" hands one
// join at a time and whose result comes back to "cmmod" as a message. The
// messages that change the connection (credentials, provisioning starts
// and stops, resets) wait while a join is under way and then run in the
// order they came, so they see the station as they did when the join held
// "cmmod".

// A message that came while a join was under way, with its data.
struct Parked {
    msg_callback cb;
    void *data;
    uint32_t len;
};

enum JoinStep : uint8_t { kJoinFirst, kJoinBack };

struct Joiner {
    std::mutex mu;  // everything below
    std::condition_variable cv;
    std::thread thr;
    bool stop = false;
    // The join handed to the thread and not yet taken by it.
    bool has_req = false;
    char ssid[WF_CFG_SSID_MAX + 1] = {};
    char passwd[WF_CFG_PASSWD_MAX + 1] = {};
    // The generation of the last join handed over; a result of an older one
    // (the component released meanwhile) is not taken.
    uint32_t gen = 0;
    bool has_result = false;
    int result = 0;
    uint32_t result_gen = 0;
    uint16_t done_msg = kNoMsg;
    // "cmmod"'s side: a join handed over whose result it has not taken yet,
    // which step of the connect it is, the router change on trial, and the
    // messages that wait for it.
    bool busy = false;
    JoinStep step = kJoinFirst;
    bool has_old = false;
    old_net old{};
    std::deque<Parked> parked;

    // A join under way ends first (at most the join's own bound: the
    // association and the DHCP client's tries).
    ~Joiner() { halt(); }

    void halt() {
        std::thread t;
        {
            std::lock_guard<std::mutex> lk(mu);
            stop = true;
            t = std::move(thr);
        }
        cv.notify_all();
        if (t.joinable()) t.join();
        std::lock_guard<std::mutex> lk(mu);
        stop = false;
        has_req = has_result = busy = has_old = false;
        std::memset(passwd, 0, sizeof passwd);
        std::memset(old.passwd, 0, sizeof old.passwd);
        ++gen;
        for (Parked &p : parked)
            if (p.data) Free(p.data);
        parked.clear();
    }
};

Joiner g_join;

// The join tunes the radio: a hop of the provisioning that ended before it
// may still be in its channel tool, and its channel would land on the
// joined network. The join waits for it (the join waits for the radio
// anyway).
int join_radio(const char *ssid, const char *passwd) {
    wf_nw_cfg_wait_hop_tools();
    return wf_set_station_connect(ssid, passwd);
}

void join_loop() {
    pthread_setname_np(pthread_self(), "nw_join");
    std::unique_lock<std::mutex> lk(g_join.mu);
    for (;;) {
        g_join.cv.wait(lk, [] { return g_join.stop || g_join.has_req; });
        if (g_join.stop) return;
        char ssid[sizeof g_join.ssid];
        char passwd[sizeof g_join.passwd];
        std::memcpy(ssid, g_join.ssid, sizeof ssid);
        std::memcpy(passwd, g_join.passwd, sizeof passwd);
        std::memset(g_join.passwd, 0, sizeof g_join.passwd);
        const uint32_t gen = g_join.gen;
        g_join.has_req = false;
        lk.unlock();
        const int r = join_radio(ssid, passwd);
        std::memset(passwd, 0, sizeof passwd);
        lk.lock();
        if (gen != g_join.gen) continue;
        g_join.result = r;
        g_join.result_gen = gen;
        g_join.has_result = true;
        if (g_join.done_msg == kNoMsg || cmmod_post_msg(g_join.done_msg, nullptr, 0) != OPRT_OK)
            PR_ERR("join result of %s not handed back", ssid);
    }
}

void join_finished(int r);

// Hands the join of the network in gw_wsm to the join thread; "cmmod" goes
// on with its other work.
void join_start(JoinStep step, const old_net *old) {
    const gw_wsm &w = gw()->gw_wsm;
    {
        std::lock_guard<std::mutex> lk(g_join.mu);
        g_join.busy = true;
        g_join.step = step;
        g_join.has_old = old != nullptr;
        if (old) g_join.old = *old;
        put_text(g_join.ssid, w.ssid, strnlen(w.ssid, WF_CFG_SSID_MAX));
        put_text(g_join.passwd, w.passwd, strnlen(w.passwd, WF_CFG_PASSWD_MAX));
        ++g_join.gen;
        g_join.has_req = true;
        if (!g_join.thr.joinable()) {
            try {
                g_join.thr = std::thread(join_loop);
            } catch (const std::system_error &e) {
                PR_ERR("join thread not started (%s): the join runs here", e.what());
                g_join.has_req = false;
                std::memset(g_join.passwd, 0, sizeof g_join.passwd);
            }
        }
        if (g_join.has_req) {
            g_join.cv.notify_all();
            return;
        }
    }
    join_finished(join_radio(w.ssid, w.passwd));
}

// The rest of the connect once the station is joined or has given up:
// the router change's outcome, the LAN agent and the hand-over to
// activation.
void join_tail(int r, JoinStep step, const old_net *old) {
    gw_cntl *g = gw();
    gw_wsm &w = g->gw_wsm;
    if (step == kJoinFirst && old && r == OPRT_OK) {
        PR_NOTICE("router change: %s joined, stored", log_text(w.ssid).c_str());
        lan_router_change_result(1);
        op_ret s = wd_gw_wsm_write(&w);
        if (s != OPRT_OK) PR_ERR("wd_gw_wsm_write error:%d", s);
    } else if (step == kJoinFirst && old && old->ssid[0]) {
        PR_ERR("router change: %s not joined (%d), back to %s", log_text(w.ssid).c_str(), r,
               log_text(old->ssid).c_str());
        lan_router_change_result(0);
        put_text(w.ssid, old->ssid, std::strlen(old->ssid));
        put_text(w.passwd, old->passwd, std::strlen(old->passwd));
        join_start(kJoinBack, nullptr);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(g_join.mu);
        g_join.busy = false;
    }
    if (r == WF_STA_NOT_JOINED) {
        PR_ERR("wf_station_connect has not found router(%s)", log_text(w.ssid).c_str());
    } else if (r != OPRT_OK) {
        PR_ERR("wf_station_connect error:%d", r);
        return;
    }
    r = lan_pro_cntl_init(0);
    if (r != OPRT_OK) {
        PR_ERR("lan_pro_cntl_init error:%d", r);
        return;
    }
    PR_NOTICE("gw_wsm stat:%d", w.stat);
    if (w.stat >= 2 && g->gw_ai.hs_psk[0]) {
        post(GW_MSG_ACTIVED);
        return;
    }
    if (w.stat >= 2) PR_NOTICE("http_psk_url is NULL. get new url from cloud...");
    r = cmmod_start_tm_msg(g->tm_msgs[GW_TM_URL_CFG], GW_NW_CFG_URL_DELAY_MS, 0);
    if (r != OPRT_OK) {
        PR_ERR("cmmod_start_tm_msg error:%d", r);
        return;
    }
    ++g_url_starts;
}

// The messages that waited for the join, in order, until one of them
// starts another join.
void replay_parked() {
    for (;;) {
        Parked p;
        {
            std::lock_guard<std::mutex> lk(g_join.mu);
            if (g_join.busy || g_join.parked.empty()) return;
            p = g_join.parked.front();
            g_join.parked.pop_front();
        }
        msg_data_t m{0, p.data, p.len};
        p.cb(&m);
    }
}

void join_finished(int r) {
    JoinStep step;
    bool has_old;
    old_net old;
    {
        std::lock_guard<std::mutex> lk(g_join.mu);
        step = g_join.step;
        has_old = g_join.has_old;
        old = g_join.old;
        std::memset(g_join.old.passwd, 0, sizeof g_join.old.passwd);
        g_join.has_old = false;
    }
    join_tail(r, step, has_old ? &old : nullptr);
    std::memset(old.passwd, 0, sizeof old.passwd);
    replay_parked();
}

void join_done_cb(msg_data_t *msg) {
    free_msg(msg);
    int r;
    {
        std::lock_guard<std::mutex> lk(g_join.mu);
        if (!g_join.has_result || !g_join.busy || g_join.result_gen != g_join.gen) return;
        g_join.has_result = false;
        r = g_join.result;
    }
    join_finished(r);
}

// A message that changes the connection: it waits while a join is under
// way.
template <msg_callback F>
void in_order(msg_data_t *msg) {
    {
        std::lock_guard<std::mutex> lk(g_join.mu);
        if (g_join.busy) {
            g_join.parked.push_back({F, msg ? msg->data : nullptr, msg ? msg->len : 0});
            if (msg) msg->data = nullptr;
            return;
        }
    }
    F(msg);
}

// The station connect. With a router change on trial (old set), the new
// network is stored once it is joined; one not joined within the
// connect's own bound (the radio's association and the DHCP client's
// tries) gives way to the old network, whose record was never replaced.
// The join runs on the join thread; the rest follows when its result is
// back (join_tail).
void net_conn(const old_net *old = nullptr) {
    gw_cntl *g = gw();
    int r;
    // Provisioning is over, whichever way the credentials came: no datagram
    // on the LAN may replace them from now on.
    lan_ap_nw_cfg_stop();
    if (g->sta_ap) {
        r = wf_wk_mode_set(4);
        if (r == OPRT_OK) r = wf_ap_config();
        if (r != OPRT_OK) {
            PR_ERR("__wf_ap_config error:%d", r);
            return;
        }
    } else if ((r = wf_wk_mode_set(WWM_STATION)) != OPRT_OK) {
        PR_ERR("wf_wk_mode_set error:%d", r);
        return;
    }
    if (post(GW_MSG_SMT_CFG_STOP) != OPRT_OK) return;
    gw_wsm &w = g->gw_wsm;
    w.nc_tp = NC_TP_CONNECT;
    join_start(kJoinFirst, old);
}

void net_conn_cb(msg_data_t *msg) {
    bool go = true;
    old_net old;
    bool modify = false;
    if (msg && msg->data && msg->len == sizeof(nc_update)) {
        const nc_update &u = *static_cast<nc_update *>(msg->data);
        const gw_wsm &w = gw()->gw_wsm;
        modify = u.modify;
        put_text(old.ssid, w.ssid, strnlen(w.ssid, WF_CFG_SSID_MAX));
        put_text(old.passwd, w.passwd, strnlen(w.passwd, WF_CFG_PASSWD_MAX));
        go = apply_update(u);
    }
    free_msg(msg);
    if (go) net_conn(modify ? &old : nullptr);
    std::memset(old.passwd, 0, sizeof old.passwd);
}

// ---- Reset -------------------------------------------------------------------------------

op_ret wf_reset(uint8_t target, bool keep) {
    gw_cntl *g = gw();
    gw_wsm stored;
    const gw_wsm *st = nullptr;
    if (g->cfg_mthd == GW_CFG_SPECIAL) {
        std::memset(&stored, 0, sizeof stored);
        op_ret r = wd_gw_wsm_read(&stored);
        if (r != OPRT_OK) return r;
        st = &stored;
    }
    gw_nw_reset_state s{g->cfg_mthd, g->start_mode, g->gw_wsm.nc_tp, g->gw_wsm.md, g->gw_wsm.stat};
    op_ret r = gw_nw_cfg_reset_choose(&s, target, keep ? 1 : 0, st ? st->nc_tp : 0, st ? st->stat : 0);
    if (r != OPRT_OK) return r;
    g->gw_wsm.nc_tp = s.nc_tp;
    g->gw_wsm.md = s.md;
    g->gw_wsm.stat = s.stat;
    return OPRT_OK;
}

op_ret gw_reset(uint8_t type, uint8_t new_stat) {
    gw_cntl *g = gw();
    PR_NOTICE("gw reset called. tp:%d stat:%d", type, new_stat);
    if (g->app_cbs.gw_status_cb) g->app_cbs.gw_status_cb(0);
    if (get_gw_nw_status() == 2 && type == 0 && g->cfg_mthd != GW_CFG_SPECIAL) {
        op_ret r = http_gw_reset();
        if (r != OPRT_OK) PR_ERR("gw_reset_by_gwid error:%d", r);
    }
    static const uint8_t kTarget[4] = {1, 0, 2, 2};
    const uint8_t target = g->start_mode < 4 ? kTarget[g->start_mode] : 0;
    op_ret r = wf_reset(target, type == 1);
    if (r != OPRT_OK) {
        PR_ERR("__wf_reset error:%d", r);
        return r;
    }
    gw_wsm &w = g->gw_wsm;
    if (!(g->cfg_mthd == GW_CFG_SPECIAL && type != 1)) {
        std::memset(w.ssid, 0, sizeof w.ssid);
        std::memset(w.passwd, 0, sizeof w.passwd);
        std::memset(w.token, 0, sizeof w.token);
        std::memset(w.region, 0, sizeof w.region);
        std::memset(w.reg_key, 0, sizeof w.reg_key);
        w.random = 0;
        w.stat = new_stat;
    }
    r = wd_gw_wsm_write(&w);
    if (r != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write error:%d", r);
        return r;
    }
    PR_NOTICE("ipc db info reset");
    if (gw_reset_handler h = g_reset_handler.load()) h(type);
    if (new_stat == 0) {
        r = wd_dev_if_delete_all();
        if (r != OPRT_OK) PR_ERR("wd_dev_if_delete_all error:%d", r);
    }
    return OPRT_OK;
}

uint8_t msg_type(msg_data_t *msg) {
    const uint8_t t = msg && msg->data && msg->len >= 1 ? *static_cast<uint8_t *>(msg->data) : 0;
    free_msg(msg);
    return t;
}

void reset_done(int cb_type) {
    gw_cntl *g = gw();
    if (g->app_cbs.gw_reset_cb) g->app_cbs.gw_reset_cb(cb_type);
    uni_system_reset_hook();
}

void unactive_cb(msg_data_t *msg) {
    const uint8_t t = msg_type(msg);
    op_ret r = gw_reset(t, 1);
    if (r != OPRT_OK) {
        PR_ERR("__gw_reset error:%d", r);
        return;
    }
    reset_done(t ? 1 : 2);
}

void unregister_cb(msg_data_t *msg) {
    const uint8_t t = msg_type(msg);
    op_ret r = gw_reset(t, 0);
    if (r != OPRT_OK) {
        PR_ERR("__gw_reset error:%d", r);
        return;
    }
    reset_done(t ? 3 : 0);
}

// ---- Provisioning windows ------------------------------------------------------------------

// The windows write the stored record from the one in memory: they wait
// for a join under way too (a router change on trial is stored only once
// joined).
void short_window(msg_data_t *) {
    gw_cntl *g = gw();
    gw_wsm stored;
    std::memset(&stored, 0, sizeof stored);
    op_ret r = wd_gw_wsm_read(&stored);
    if (r != OPRT_OK) {
        PR_ERR("wd_gw_wsm_read error:%d", r);
        return;
    }
    gw_wsm next = g->gw_wsm;
    next.stat = stored.stat;
    if (g->cfg_mthd == GW_CFG_LOW_POWER) {
        PR_NOTICE("short timer timeout,set wifi mode as a lowpower mode after the device power on next");
        next.nc_tp = NC_TP_NONE;
    } else {
        PR_NOTICE("short timer timeout,set wifi mode as a normal mode after the device power on next");
        next.nc_tp = next.md ? NC_TP_SMT_DONE : NC_TP_NONE;
    }
    next.md = 0;
    r = wd_gw_wsm_write(&next);
    if (r != OPRT_OK) PR_ERR("wd_gw_wsm_write error:%d", r);
}

void long_window(msg_data_t *) {
    gw_cntl *g = gw();
    gw_wsm &w = g->gw_wsm;
    lan_ap_nw_cfg_stop();  // the provisioning window has closed
    if (w.nc_tp == NC_TP_SMT_CFG && post(GW_MSG_SMT_CFG_STOP) != OPRT_OK) return;
    if (w.nc_tp == NC_TP_AP_CFG && post(GW_MSG_AP_CFG_STOP) != OPRT_OK) return;
    if (g->cfg_mthd == GW_CFG_LOW_POWER) {
        PR_NOTICE("long timer timeout,set wifi mode as a lowpower mode");
        post(GW_MSG_LOW_POWER);
        return;
    }
    PR_NOTICE("long timer timeout,set wifi mode as a normal mode");
    gw_wsm stored;
    std::memset(&stored, 0, sizeof stored);
    op_ret r = wd_gw_wsm_read(&stored);
    if (r != OPRT_OK) {
        PR_ERR("wd_gw_wsm_read error:%d", r);
        return;
    }
    if (stored.stat < 2) {
        post(GW_MSG_LOW_POWER);
        return;
    }
    if (w.nc_tp == NC_TP_SMT_CFG) w.nc_tp = NC_TP_SMT_DONE;
    else if (w.nc_tp == NC_TP_AP_CFG) w.nc_tp = NC_TP_AP_DONE;
    w.stat = stored.stat;
    w.md = 0;
    r = wd_gw_wsm_write(&w);
    if (r != OPRT_OK) PR_ERR("wd_gw_wsm_write error:%d", r);
    post(GW_MSG_NET_CONN);
}

void tmm_short_cb(tm_msg *) { in_order<short_window>(nullptr); }

void tmm_long_cb(tm_msg *) { in_order<long_window>(nullptr); }

void tmm_conn_mon_cb(tm_msg *) { PR_TRACE("connection monitor"); }

// ---- Start ---------------------------------------------------------------------------------

struct MsgDef {
    int idx;
    msg_callback cb;
};
// The messages that change the connection wait for a join under way
// (in_order); activation's do not.
const MsgDef kMsgs[GW_MSG_NUM] = {
    {GW_MSG_LOW_POWER, in_order<low_power_cb>},
    {GW_MSG_SMT_CFG_START, in_order<smt_cfg_start_cb>},
    {GW_MSG_SMT_CFG_STOP, in_order<smt_cfg_stop_cb>},
    {GW_MSG_AP_CFG_START, in_order<ap_cfg_start_cb>},
    {GW_MSG_AP_CFG_STOP, in_order<ap_cfg_stop_cb>},
    {GW_MSG_WF_RESET, in_order<wf_reset_cb>},
    {GW_MSG_NET_CONN, in_order<net_conn_cb>},
    {GW_MSG_ACTIVED, __gw_actived_cb},
    {GW_MSG_UPGRD_INFO, __get_upgrd_if_cb},
    {GW_MSG_UPLOAD_LOG, __gw_upload_log_cb},
    {GW_MSG_UNREGISTER, in_order<unregister_cb>},
    {GW_MSG_UNACTIVE, in_order<unactive_cb>},
};

struct TmDef {
    int idx;
    tm_msg_cb cb;
};
const TmDef kTms[GW_TM_MSG_NUM] = {
    {GW_TM_URL_CFG, __tmm_get_url_cfg_cb}, {GW_TM_REGISTER, __tmm_gw_register_cb},
    {GW_TM_ACTV, __tmm_gw_actv_cb},        {GW_TM_IF_SYNC, __tmm_gw_if_sync_cb},
    {GW_TM_RST_LOG, __gw_rst_log__cb},     {GW_TM_SILENT_UG, __gw_fw_ug__cb},
    {GW_TM_DYN_CFG, __gw_ug_cfg_cb},       {GW_TM_DEV_DELETE, __tmm_dev_delete},
    {GW_TM_SHORT, tmm_short_cb},           {GW_TM_LONG, tmm_long_cb},
    {GW_TM_CONN_MON, tmm_conn_mon_cb},     {GW_TM_UG_OUTCOME, __gw_ug_outcome_cb},
};

void release_all() {
    gw_cntl *g = gw();
    g_join.halt();
    gw_actv_calls_release();
    uint16_t done;
    {
        std::lock_guard<std::mutex> lk(g_join.mu);
        done = g_join.done_msg;
        g_join.done_msg = kNoMsg;
    }
    if (done != kNoMsg) cmmod_unreg_msgcb(done);
    for (uint16_t &id : g->msgs) {
        if (id != kNoMsg) cmmod_unreg_msgcb(id);
        id = kNoMsg;
    }
    gw_upgrd_checks_released();
    for (int i = 0; i < GW_TM_MSG_NUM; ++i) {
        if (g_tm_own[i] && g->tm_msgs[i]) {
            cmmod_release_tm_msg(g->tm_msgs[i]);
            g->tm_msgs[i] = nullptr;
        }
        g_tm_own[i] = false;
    }
    if (g->nc_log_seq) {
        delete_log_seq(static_cast<log_seq *>(g->nc_log_seq));
        g->nc_log_seq = nullptr;
    }
}

op_ret register_all() {
    gw_actv_calls_open();
    gw_cntl *g = gw();
    for (uint16_t &id : g->msgs) id = kNoMsg;
    op_ret r = cmmod_init();
    if (r != OPRT_OK) return r;
    for (const MsgDef &m : kMsgs) {
        uint16_t id = kNoMsg;
        r = cmmod_get_free_msgid(&id);
        if (r == OPRT_OK) r = cmmod_reg_msgcb(id, m.cb);
        if (r != OPRT_OK) return r;
        g->msgs[m.idx] = id;
    }
    {
        uint16_t id = kNoMsg;
        r = cmmod_get_free_msgid(&id);
        if (r == OPRT_OK) r = cmmod_reg_msgcb(id, join_done_cb);
        if (r != OPRT_OK) return r;
        std::lock_guard<std::mutex> lk(g_join.mu);
        g_join.done_msg = id;
    }
    for (const TmDef &t : kTms) {
        if (g->tm_msgs[t.idx]) continue;
        r = cmmod_cr_tm_msg_hand(t.cb, nullptr, &g->tm_msgs[t.idx]);
        if (r != OPRT_OK) return r;
        g_tm_own[t.idx] = true;
    }
    log_seq *ls = nullptr;
    r = create_log_seq("def", log_serv_handle_err_log_seq_cb, &ls);
    if (r != OPRT_OK) return r;
    g->nc_log_seq = ls;
    return http_log_seq_init(log_serv_handle_err_log_seq_cb);
}

// The start dispatch on nc_tp and md: the message to post (-1 none). The
// state is settled before anything is posted, since "cmmod" may take the
// message at once.
int dispatch_start() {
    gw_wsm &w = gw()->gw_wsm;
    const uint8_t nc = w.nc_tp;
    auto demote = [&] {
        if (w.stat == 2) w.stat = 1;
    };
    if (nc == NC_TP_NONE) return GW_MSG_LOW_POWER;
    if (nc == NC_TP_SMT_CFG) return demote(), GW_MSG_SMT_CFG_START;
    if (nc == NC_TP_AP_CFG) return demote(), GW_MSG_AP_CFG_START;
    if (nc > NC_TP_CONNECT) return -1;
    if (w.md == 0) return GW_MSG_NET_CONN;
    if (w.md == 1) return w.nc_tp = NC_TP_SMT_CFG, demote(), GW_MSG_SMT_CFG_START;
    if (w.md == 2) return w.nc_tp = NC_TP_AP_CFG, demote(), GW_MSG_AP_CFG_START;
    return -1;
}

// Credentials of a provisioning method, checked; false: not usable.
bool update_from_result(uint8_t nc_tp, const WifiCfgResult *rec, nc_update &u) {
    std::memset(&u, 0, sizeof u);
    if (!rec || nc_tp < NC_TP_SMT_DONE || nc_tp > NC_TP_WX_DONE) return false;
    // A decoder's lengths are not trusted beyond the fields.
    const size_t s_len = strnlen(rec->ssid, rec->s_len < WF_CFG_SSID_MAX ? rec->s_len : WF_CFG_SSID_MAX);
    const size_t p_len = strnlen(rec->passwd, rec->p_len < WF_CFG_PASSWD_MAX ? rec->p_len : WF_CFG_PASSWD_MAX);
    if (s_len == 0) {
        PR_ERR("provisioning result without SSID");
        return false;
    }
    if (!passwd_usable(rec->passwd, p_len)) return false;
    put_text(u.ssid, rec->ssid, s_len);
    put_text(u.passwd, rec->passwd, p_len);
    u.set_creds = 1;
    u.nc_tp = nc_tp;
    u.set_token = 1;
    if (nc_tp == NC_TP_WX_DONE) return true;
    const size_t t_len = strnlen(rec->token, rec->t_len < WF_CFG_TOKEN_MAX ? rec->t_len : WF_CFG_TOKEN_MAX);
    put_text(u.token, rec->token, t_len);
    return check_token(u.token) == OPRT_OK;
}

op_ret nw_cfg_fin_proc(uint8_t nc_tp, const WifiCfgResult *rec, nc_update &u) {
    if (!update_from_result(nc_tp, rec, u)) return OPRT_INVALID_PARM;
    return post(GW_MSG_NET_CONN, &u, sizeof u);
}

}  // namespace

// ---- Choice of the next provisioning method on a reset (pure) -----------------------------

extern "C" op_ret gw_nw_cfg_reset_choose(gw_nw_reset_state *s, uint8_t target, uint8_t keep, uint8_t stored_nc_tp,
                                         uint8_t stored_stat) {
    if (!s) return OPRT_INVALID_PARM;
    if (s->cfg_mthd > 3) return OPRT_COM_ERROR;
    auto pick = [&](uint8_t nc) -> uint8_t {
        if (target == 0) return NC_TP_SMT_CFG;
        if (target == 1) return NC_TP_AP_CFG;
        return (nc == NC_TP_SMT_CFG || (nc > NC_TP_AP_CFG && s->start_mode == 2)) ? NC_TP_AP_CFG : NC_TP_SMT_CFG;
    };
    if (s->cfg_mthd != GW_CFG_SPECIAL) {
        s->nc_tp = pick(s->nc_tp);
        return OPRT_OK;
    }
    s->stat = stored_stat;
    s->nc_tp = stored_nc_tp;
    if (keep || stored_nc_tp <= NC_TP_AP_CFG) {
        s->nc_tp = pick(stored_nc_tp);
        s->md = 0;
        return OPRT_OK;
    }
    // A connected device keeps its network; md arms the method of the next power-on.
    if (target == 0) s->md = 1;
    else if (target == 1) s->md = 2;
    else s->md = (s->md == 1 || (s->md == 0 && s->start_mode == 2)) ? 2 : 1;
    return OPRT_OK;
}

// ---- Public calls ----------------------------------------------------------------------------

extern "C" op_ret gw_nw_cfg_start(void) {
    op_ret r = register_all();
    if (r != OPRT_OK) {
        PR_ERR("gw_nw_cfg_start register error:%d", r);
        release_all();
        return r;
    }
    const int msg = dispatch_start();
    gw_cntl *g = gw();
    const uint8_t nc = g->gw_wsm.nc_tp;
    const bool windows = windows_apply() && (g->gw_wsm.md != 0 || nc == NC_TP_SMT_CFG || nc == NC_TP_AP_CFG);
    if (msg >= 0) {
        r = post(msg);
        if (r != OPRT_OK) return r;
    }
    if (windows) {
        r = cmmod_start_tm_msg(g->tm_msgs[GW_TM_SHORT], GW_NW_CFG_SHORT_MS, 0);
        if (r == OPRT_OK) r = cmmod_start_tm_msg(g->tm_msgs[GW_TM_LONG], GW_NW_CFG_LONG_MS, 0);
        if (r != OPRT_OK) PR_ERR("cmmod_start_tm_msg error:%d", r);
    }
    return OPRT_OK;
}

extern "C" void __nw_cfg_fin_cb(int type, const WifiCfgResult *result) {
    PR_NOTICE("Sniffer Finish %d  ssid:%s passwd:%s", type, log_text(result ? result->ssid : "").c_str(),
              masked(result ? result->passwd : nullptr));
    nc_update u;
    const uint8_t nc_tp = type == WF_NW_CFG_AIRKISS ? NC_TP_WX_DONE : NC_TP_SMT_DONE;
    if (!update_from_result(nc_tp, result, u)) {
        PR_ERR("__gw_nw_cfg_fin_proc error:%d", OPRT_INVALID_PARM);
        const uint8_t restart = kSmtRestart;
        post(GW_MSG_SMT_CFG_STOP, &restart, 1);
        return;
    }
    if (nc_tp == NC_TP_WX_DONE) {
        const int rnd = ak_bc_get_random();
        u.has_random = rnd >= 0;
        u.random = static_cast<uint8_t>(rnd >= 0 ? rnd : 0);
    }
    if (post(GW_MSG_SMT_CFG_STOP) != OPRT_OK) return;
    op_ret r = post(GW_MSG_NET_CONN, &u, sizeof u);
    if (r != OPRT_OK) PR_ERR("__gw_nw_cfg_fin_proc error:%d", r);
}

extern "C" op_ret __gw_ap_nw_cfg_proc(const char *ssid, const char *passwd, const char *token) {
    if (!ssid || !token) return OPRT_INVALID_PARM;
    if (!passwd) passwd = "";
    WifiCfgResult rec;
    std::memset(&rec, 0, sizeof rec);
    put_text(rec.ssid, ssid, strnlen(ssid, WF_CFG_SSID_MAX));
    rec.s_len = static_cast<uint8_t>(std::strlen(rec.ssid));
    put_text(rec.passwd, passwd, strnlen(passwd, WF_CFG_PASSWD_MAX));
    rec.p_len = static_cast<uint8_t>(std::strlen(rec.passwd));
    put_text(rec.token, token, strnlen(token, WF_CFG_TOKEN_MAX));
    rec.t_len = static_cast<uint8_t>(std::strlen(rec.token));
    // Credentials are taken only while the station is the provisioning
    // access point; in any other mode a datagram on the LAN is not a user.
    int mode = 0;
    if (wf_wk_mode_get(&mode) != OPRT_OK || mode != WWM_SOFTAP) {
        PR_ERR("ap provisioning data refused: not in access point mode");
        return OPRT_COM_ERROR;
    }
    nc_update u;
    // Checked before the access point goes: a bad frame leaves it listening.
    if (std::strlen(ssid) > WF_CFG_SSID_MAX || std::strlen(passwd) > WF_CFG_PASSWD_MAX ||
        check_token(token) != OPRT_OK || !update_from_result(NC_TP_AP_DONE, &rec, u)) {
        PR_ERR("ap provisioning data refused");
        return OPRT_INVALID_PARM;
    }
    int r = wf_stop_ap();
    if (r != OPRT_OK) {
        PR_ERR("wf_ap_stop err:%d", r);
        return r;
    }
    if (windows_apply()) stop_windows();
    r = nw_cfg_fin_proc(NC_TP_AP_DONE, &rec, u);
    if (r != OPRT_OK) {
        PR_ERR("__gw_nw_cfg_fin_proc err:%d", r);
        return r;
    }
    lan_ap_nw_cfg_stop();
    return OPRT_OK;
}

extern "C" op_ret gw_user_token_bind(const char *token) {
    op_ret r = check_token(token);
    if (r != OPRT_OK) return r;
    nc_update u;
    std::memset(&u, 0, sizeof u);
    u.set_token = 1;
    put_text(u.token, token, std::strlen(token));
    return post(GW_MSG_NET_CONN, &u, sizeof u);
}

extern "C" op_ret gw_wifi_user_cfg(const char *ssid, const char *passwd, const char *token) {
    PR_NOTICE("token:%s", masked(token));
    PR_NOTICE("ssid:%s", log_text(ssid).c_str());
    PR_NOTICE("passwd:%s", masked(passwd));
    int mode = 0;
    int r = wf_wk_mode_get(&mode);
    if (r != OPRT_OK) return r;
    if (!ssid || !token) return OPRT_INVALID_PARM;
    if (std::strlen(ssid) > WF_CFG_SSID_MAX || text_len(passwd, WF_CFG_PASSWD_MAX) > WF_CFG_PASSWD_MAX) {
        PR_ERR("ssid or passwd too long");
        return OPRT_INVALID_PARM;
    }
    if (!passwd_usable(passwd, text_len(passwd, WF_CFG_PASSWD_MAX))) return OPRT_INVALID_PARM;
    r = check_token(token);
    if (r != OPRT_OK) return r;
    nc_update u;
    std::memset(&u, 0, sizeof u);
    u.user_cfg = 1;
    u.wk_mode = mode;
    u.set_creds = 1;
    u.nc_tp = NC_TP_CONNECT;
    put_text(u.ssid, ssid, std::strlen(ssid));
    put_text(u.passwd, passwd, text_len(passwd, WF_CFG_PASSWD_MAX));
    u.set_token = 1;
    put_text(u.token, token, std::strlen(token));
    return post(GW_MSG_NET_CONN, &u, sizeof u);
}

extern "C" op_ret gw_wifi_modify(const char *ssid, const char *passwd) {
    if (!ssid) return OPRT_INVALID_PARM;
    // Refused before anything is kept: the station could not join it.
    if (!ssid[0] || std::strlen(ssid) > WF_CFG_SSID_MAX || text_len(passwd, WF_CFG_PASSWD_MAX) > WF_CFG_PASSWD_MAX ||
        !passwd_usable(passwd, text_len(passwd, WF_CFG_PASSWD_MAX)))
        return OPRT_INVALID_PARM;
    // Checked again on "cmmod", where stat is written.
    if (__atomic_load_n(&gw()->gw_wsm.stat, __ATOMIC_RELAXED) != 2) return OPRT_COM_ERROR;
    nc_update u;
    std::memset(&u, 0, sizeof u);
    u.modify = 1;
    put_text(u.ssid, ssid, std::strlen(ssid));
    put_text(u.passwd, passwd, text_len(passwd, WF_CFG_PASSWD_MAX));
    return post(GW_MSG_NET_CONN, &u, sizeof u);
}

extern "C" op_ret gw_unactive(uint8_t type) { return post(GW_MSG_UNACTIVE, &type, 1); }

extern "C" op_ret gw_unregister(uint8_t type) { return post(GW_MSG_UNREGISTER, &type, 1); }

extern "C" void gw_set_reset_handler(gw_reset_handler handler) { g_reset_handler.store(handler); }

// ---- Test hooks ---------------------------------------------------------------------------

extern "C" void gw_nw_cfg_release_for_test(void) {
    wf_nw_cfg_stop();
    lan_ap_nw_cfg_stop();
    release_all();
    g_url_starts = 0;
}

extern "C" uint32_t gw_nw_cfg_url_starts_for_test(void) { return g_url_starts.load(); }

extern "C" int gw_nw_cfg_joining_for_test(void) {
    std::lock_guard<std::mutex> lk(g_join.mu);
    return g_join.busy || !g_join.parked.empty() ? 1 : 0;
}

extern "C" void gw_nw_cfg_split_token_for_test(const char *token, char region[3], char tok[9], char reg_key[5]) {
    gw_wsm w;
    std::memset(&w, 0, sizeof w);
    split_token(w, token);
    std::memcpy(region, w.region, 3);
    std::memcpy(tok, w.token, 9);
    std::memcpy(reg_key, w.reg_key, 5);
}
