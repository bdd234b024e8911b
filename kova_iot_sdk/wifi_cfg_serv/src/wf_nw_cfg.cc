// The radio-provisioning engine: channel hopping over the access points'
// channels, the feed of classified frames to the three decoders, the lock on
// a phone's channel and address, and the restart after 30 s without
// progress. One engine lock serialises the sniffer thread (frames), the hop
// worker and the "cmmod" thread (time-out), so a restart never clears a
// decoder while a frame is inside it. A hop sets the channel through a shell
// tool: the hop timer only wakes the hop worker, which runs the tool with no
// lock held, so neither the system timer's other timers nor the engine's
// other threads wait for it.
#include "wf_nw_cfg.h"
#include "wf_nw_cfg_radio.h"
#include "wf_nw_cfg_test_hooks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "airkiss_bc.h"
#include "blen_bc.h"
#include "ez_mc.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_msg_queue.h"
#include "wf_basic_intf.h"
#include "wf_sniffer_intf.h"
#include "woken_worker.h"

namespace {

constexpr uint32_t kTimeoutMs = 30000;
constexpr uint8_t kMaxChannel = 14;
// Access points learned from beacons; the air may hold any number of them,
// the list keeps the first ones.
constexpr size_t kMaxBeaconNodes = 64;

struct BeaconNode {
    uint8_t bssid[6];
    uint8_t channel;
};

struct Engine {
    uint8_t chan_idx = 0;
    uint8_t chans[kMaxChannel]{};
    uint8_t chan_cnt = 0;
    uint8_t cur_channel = 0;
    uint8_t locked_chan = 0;
    uint8_t kind = 0;
    bool src_filter = false;
    uint8_t locked_sa[6]{};
    bool seq_seen[2]{};
    uint16_t last_seq[2]{};
    uint16_t hop_timer = 0;
    bool hop_timer_added = false;
    // The channel sets asked so far; a hop whose tool ran while another set
    // was asked cannot tell which landed last.
    uint32_t chan_sets = 0;
    // A hop's tool runs: frames heard meanwhile may be of either channel.
    bool hopping = false;
    uint32_t gen = 0;  // the engine's run (g_gen at its start)
    tm_msg *timeout = nullptr;
    WF_NW_CFG_FIN_CB fin_cb = nullptr;
    std::vector<ApScanRecord> aps;
    std::vector<BeaconNode> beacons;
    bool stopping = false;
    bool finished = false;
    bool fin_pending = false;
    int fin_type = 0;
    WifiCfgResult fin_result{};
    uint32_t bc_fed = 0;
    uint32_t inits = 0;
    uint32_t progress = 0;
};

std::mutex g_mu;
std::unique_ptr<Engine> g_eng;
// Timer callbacks and stop waiting for the engine lock. The sniffer thread
// takes the lock for every frame; on a busy channel it would get it again
// and again before a waiting timer thread, so frames arriving while
// someone waits are dropped (a hop or a restart makes them stale anyway).
std::atomic<int> g_waiting{0};

// The engine lock for timer callbacks and stop.
std::unique_lock<std::mutex> lock_first() {
    g_waiting.fetch_add(1);
    std::unique_lock<std::mutex> lk(g_mu);
    g_waiting.fetch_sub(1);
    return lk;
}

// The engine lock for a frame, unless a timer or stop waits for it.
bool lock_frame(std::unique_lock<std::mutex> &lk) {
    if (g_waiting.load() > 0) return false;
    lk = std::unique_lock<std::mutex>(g_mu);
    return true;
}
std::atomic<uint32_t> g_dwell_ms{400};
// Runs of the engine, so a hop begun in one never acts on the next.
uint32_t g_gen = 0;  // g_mu
std::atomic<uint32_t> g_hop_runs{0};

bool valid_channel(uint8_t ch) { return ch >= 1 && ch <= kMaxChannel; }

bool bssid_zero(const uint8_t *b) {
    static const uint8_t zero[6] = {};
    return std::memcmp(b, zero, 6) == 0;
}

// The engine when it runs and is not being stopped or done; the caller
// holds g_mu.
Engine *active() {
    Engine *e = g_eng.get();
    return (e && !e->stopping && !e->finished) ? e : nullptr;
}

void add_channel(Engine &e, uint8_t ch) {
    for (uint8_t i = 0; i < e.chan_cnt; ++i)
        if (e.chans[i] == ch) return;
    if (e.chan_cnt < kMaxChannel) e.chans[e.chan_cnt++] = ch;
}

void restart_timeout(Engine &e) {
    ++e.progress;
    cmmod_stop_tm_msg(e.timeout);
    cmmod_start_tm_msg(e.timeout, kTimeoutMs, 0);
}

// ---- Callbacks the decoders call (on the sniffer thread, g_mu held) ----

void fin_cb(int type, const WifiCfgResult *result) {
    Engine *e = active();
    if (!e || !result) return;
    e->finished = true;
    e->fin_pending = true;
    e->fin_type = type;
    e->fin_result = *result;
    sys_stop_timer(e->hop_timer);
    cmmod_stop_tm_msg(e->timeout);
}

// The phone may be heard on a neighbouring channel: a known access point's
// own channel wins.
uint8_t known_channel(const Engine &e, const uint8_t *bssid) {
    for (const ApScanRecord &r : e.aps)
        if (std::memcmp(r.bssid, bssid, 6) == 0) return r.channel;
    for (const BeaconNode &n : e.beacons)
        if (std::memcmp(n.bssid, bssid, 6) == 0) return n.channel;
    return 0;
}

void lock_chan_cb(uint8_t kind, const uint8_t *sa, const uint8_t *bssid, uint8_t channel) {
    Engine *e = active();
    if (!e) return;
    if (channel == 0) {
        PR_ERR("channel error");
        return;
    }
    PR_NOTICE("lock channel cb %d channel:%d", kind, channel);
    sys_stop_timer(e->hop_timer);
    uint8_t ch = channel;
    if (bssid) {
        PR_NOTICE("lock BSSID  %02X-%02X-%02X-%02X-%02X-%02X", bssid[0], bssid[1], bssid[2], bssid[3], bssid[4],
                  bssid[5]);
        const uint8_t known = known_channel(*e, bssid);
        if (valid_channel(known) && known != ch) {
            PR_NOTICE("BSSID In Param Reset channel:%d", known);
            ch = known;
        }
        PR_NOTICE("current channel:%d", ch);
    }
    e->locked_chan = ch;
    ++e->chan_sets;
    op_ret r = wf_set_channel(ch);
    if (r != OPRT_OK) {
        PR_ERR("wf_set_cur_channel error");
        return;
    }
    e->cur_channel = ch;
    if (kind == WF_NW_CFG_BLEN || kind == WF_NW_CFG_AIRKISS) e->kind = kind;
    if (sa) {
        std::memcpy(e->locked_sa, sa, 6);
        e->src_filter = true;
    }
    cmmod_start_tm_msg(e->timeout, kTimeoutMs, 0);
}

// ---- Frame callbacks (sniffer thread) ---------------------------------------

// Calls the finish callback, once, after the engine lock is released.
void deliver(std::unique_lock<std::mutex> &lk) {
    Engine *e = g_eng.get();
    if (!e || !e->fin_pending) return;
    e->fin_pending = false;
    WF_NW_CFG_FIN_CB cb = e->fin_cb;
    const int type = e->fin_type;
    const WifiCfgResult result = e->fin_result;
    lk.unlock();
    if (cb) cb(type, &result);
}

// The channel a frame was heard on; 0 when it is not for the decoders.
// While a hop's tool runs the radio may be on either channel: a frame
// through a known access point is that access point's (where a lock goes
// anyway), others are dropped. A tool slower than the dwell keeps the hops
// running back to back, and the phone is still heard.
uint8_t frame_channel(const Engine &e, const uint8_t *sa, const uint8_t *bssid) {
    if (e.locked_chan && e.src_filter && std::memcmp(sa, e.locked_sa, 6) != 0) return 0;
    if (e.locked_chan) return e.locked_chan;
    if (e.hopping) {
        const uint8_t known = bssid ? known_channel(e, bssid) : 0;
        return valid_channel(known) ? known : 0;
    }
    if (e.cur_channel) return e.cur_channel;
    uint8_t ch = 0;
    op_ret r = wf_get_curr_channel(&ch);
    if (r != OPRT_OK) {
        PR_ERR("wf_get_cur_channel err:%d", r);
        return 0;
    }
    return ch;
}

void bc_sniffer_cb(const uint8_t *, const uint8_t *sa, const uint8_t *bssid, uint16_t len, uint8_t dir,
                   uint16_t seq) {
    std::unique_lock<std::mutex> lk;
    if (!lock_frame(lk)) return;
    Engine *e = active();
    if (!e || dir > 1) return;
    const uint8_t ch = frame_channel(*e, sa, bssid);
    if (!ch) return;
    if (e->seq_seen[dir] && !wf_nw_cfg_seq_newer(e->last_seq[dir], seq)) return;
    e->seq_seen[dir] = true;
    e->last_seq[dir] = seq;
    ++e->bc_fed;
    op_ret r = OPRT_COM_ERROR;
    if (e->kind != WF_NW_CFG_AIRKISS) r = __blen_bc_hd_parse(sa, bssid, len, ch, dir);
    if (e->kind != WF_NW_CFG_BLEN) r = ak_bc_parse(sa, bssid, len, ch, dir);
    if (r == OPRT_WF_NW_CFG_PROGRESS && active()) restart_timeout(*e);
    deliver(lk);
}

void mc_sniffer_cb(const uint8_t *da, const uint8_t *sa, const uint8_t *bssid, uint16_t len) {
    std::unique_lock<std::mutex> lk;
    if (!lock_frame(lk)) return;
    Engine *e = active();
    if (!e) return;
    const uint8_t ch = frame_channel(*e, sa, bssid);
    if (!ch) return;
    op_ret r = __ez_mc_data_parse(da, sa, bssid, len, ch);
    if (r == OPRT_WF_NW_CFG_PROGRESS && active() && e->locked_chan) restart_timeout(*e);
    deliver(lk);
}

void mimo_sniffer_cb(const WfMimoRecord *rec) {
    std::unique_lock<std::mutex> lk;
    if (!lock_frame(lk)) return;
    Engine *e = active();
    if (!e || !rec) return;
    if (e->locked_chan && rec->channel != e->locked_chan) {
        PR_DEBUG("Channel is not match %d %d!!!", rec->channel, e->locked_chan);
        return;
    }
    if (!e->locked_chan && e->hopping) return;
    const uint8_t ch = e->locked_chan ? e->locked_chan : e->cur_channel;
    op_ret r = OPRT_COM_ERROR;
    if (e->kind != WF_NW_CFG_AIRKISS) r = __mimo_blen_bc_hd_parse(rec->rssi, rec->type, 0, rec->len, ch);
    if (e->kind != WF_NW_CFG_BLEN) r = __mimo_ak_bc_hd_parse(rec->rssi, rec->type, 0, rec->len, ch);
    if (r == OPRT_WF_NW_CFG_PROGRESS && active()) restart_timeout(*e);
    deliver(lk);
}

void beacon_info_cb(const char *, uint8_t, const uint8_t *bssid, uint8_t channel) {
    std::unique_lock<std::mutex> lk;
    if (!lock_frame(lk)) return;
    Engine *e = active();
    if (!e || e->locked_chan) return;
    if (!bssid) {
        PR_ERR("bssid is NULL...");
        return;
    }
    if (!valid_channel(channel)) {
        PR_DEBUG("channel is error... %d", channel);
        return;
    }
    bool known = false;
    for (ApScanRecord &r : e->aps)
        if (std::memcmp(r.bssid, bssid, 6) == 0) r.channel = channel, known = true;
    for (BeaconNode &n : e->beacons)
        if (std::memcmp(n.bssid, bssid, 6) == 0) n.channel = channel, known = true;
    if (!known && e->beacons.size() < kMaxBeaconNodes) {
        BeaconNode n;
        std::memcpy(n.bssid, bssid, 6);
        n.channel = channel;
        e->beacons.push_back(n);
    }
    add_channel(*e, channel);
}

// ---- Hopping and time-out -----------------------------------------------------

// Hops' channel tools under way, whether their engine still runs or not.
std::mutex g_tools_mu;
std::condition_variable g_tools_cv;
uint32_t g_hop_tools = 0;  // g_tools_mu

op_ret hop_tool(uint8_t ch) {
    {
        std::lock_guard<std::mutex> lk(g_tools_mu);
        ++g_hop_tools;
    }
    const op_ret r = wf_set_channel(ch);
    {
        std::lock_guard<std::mutex> lk(g_tools_mu);
        --g_hop_tools;
    }
    g_tools_cv.notify_all();
    return r;
}

// One hop, on the hop worker: the next channel is taken under the engine
// lock and set with none held. Another set asked while the tool ran (a lock
// on a phone's channel, a restart, or a new run after a stop that left this
// hop to end alone) may have landed first; then the channel the engine now
// wants is set again, until no other set comes meanwhile, so the radio ends
// where the engine thinks it is. Setting again counts as no set: a new
// run's own hops go on beside it.
void hop_once() {
    std::unique_lock<std::mutex> lk = lock_first();
    Engine *e = active();
    if (!e || e->locked_chan || e->chan_cnt == 0) return;
    const uint32_t gen = e->gen;
    e->chan_idx = static_cast<uint8_t>((e->chan_idx + 1) % e->chan_cnt);
    const uint8_t ch = e->chans[e->chan_idx];
    const uint32_t sets = ++e->chan_sets;
    e->hopping = true;
    lk.unlock();
    const op_ret r = hop_tool(ch);
    lk = lock_first();
    e = active();
    if (!e) return;
    if (e->gen == gen) {
        e->hopping = false;
        if (e->chan_sets == sets) {
            if (r != OPRT_OK) {
                PR_ERR("wf_set_cur_channel[%d] err:%d", ch, r);
                return;
            }
            e->cur_channel = ch;
            PR_DEBUG("Set New Channel %d", ch);
            return;
        }
    }
    for (;;) {
        const uint8_t want = e->locked_chan ? e->locked_chan : e->cur_channel;
        if (!valid_channel(want)) return;
        const uint32_t seen = e->chan_sets;
        lk.unlock();
        const op_ret again = hop_tool(want);
        if (again != OPRT_OK) PR_ERR("wf_set_cur_channel[%d] again err:%d", want, again);
        lk = lock_first();
        e = active();
        if (!e || e->chan_sets == seen) return;
    }
}

void hop_job() {
    hop_once();
    g_hop_runs.fetch_add(1);
}

WokenWorker &hopper() {
    static WokenWorker &w = *new WokenWorker("wf_hop", hop_job);  // its thread may outlive exit
    return w;
}

// A stop waits this long for a hop under way; one that takes longer finds
// the engine gone and does nothing more.
constexpr std::chrono::milliseconds kHopStopWait{5000};

// On the system timer's thread: only wakes the hop worker.
void chan_change_time_cb(uint16_t, void *) { hopper().wake(); }

void scan_channels(Engine &e) {
    ApScanRecord *list = nullptr;
    uint32_t cnt = 0;
    op_ret r = wf_all_ap_scan(&list, &cnt);
    if (r == OPRT_OK && list && cnt > 0) {
        PR_NOTICE("sta search all ap and num: %u", cnt);
        for (uint32_t i = 0; i < cnt; ++i) {
            const ApScanRecord &a = list[i];
            if (valid_channel(a.channel) && !bssid_zero(a.bssid)) {
                PR_DEBUG("channel:%02d bssid:%02x-%02x-%02x-%02x-%02x-%02x ssid:%s", a.channel, a.bssid[0],
                         a.bssid[1], a.bssid[2], a.bssid[3], a.bssid[4], a.bssid[5], a.ssid);
                add_channel(e, a.channel);
            } else {
                PR_DEBUG("index:%u invaild param, channel:%d, bssid:%02x-%02x-%02x-%02x-%02x-%02x", i, a.channel,
                         a.bssid[0], a.bssid[1], a.bssid[2], a.bssid[3], a.bssid[4], a.bssid[5]);
            }
            e.aps.push_back(a);
        }
    }
    if (list) wf_release_ap_list(list);
    if (e.chan_cnt == 0)
        for (uint8_t ch = 1; ch <= kMaxChannel; ++ch) e.chans[e.chan_cnt++] = ch;
}

// (Re-)initialisation; g_mu held.
op_ret nw_cfg_init(Engine &e) {
    ++e.inits;
    op_ret r = wf_sta_disconnect_ap();
    if (r == OPRT_OK) r = wf_wk_mode_set(WWM_STATION);
    if (r != OPRT_OK) return r;
    sys_stop_timer(e.hop_timer);
    cmmod_stop_tm_msg(e.timeout);
    e.chan_idx = e.chan_cnt = e.locked_chan = e.kind = e.cur_channel = 0;
    e.src_filter = false;
    e.hopping = false;
    e.seq_seen[0] = e.seq_seen[1] = false;
    e.aps.clear();
    e.beacons.clear();
    scan_channels(e);
    const ApScanRecord *aps = e.aps.empty() ? nullptr : e.aps.data();
    const uint32_t ap_cnt = static_cast<uint32_t>(e.aps.size());
    if ((r = ez_mc_init(lock_chan_cb, fin_cb)) != OPRT_OK || (r = ak_bc_init(lock_chan_cb, fin_cb, aps, ap_cnt)) ||
        (r = blen_bc_init(lock_chan_cb, fin_cb, aps, ap_cnt)))
        return r;
    r = wf_sniffer_start(bc_sniffer_cb, mc_sniffer_cb, mimo_sniffer_cb, beacon_info_cb);
    if (r != OPRT_OK) return r;
    ++e.chan_sets;
    r = wf_set_channel(e.chans[0]);
    if (r != OPRT_OK) return r;
    e.cur_channel = e.chans[0];
    return sys_start_timer(e.hop_timer, g_dwell_ms.load(), SYS_TIMER_CYCLE);
}

void wifi_nw_cfg_timeout_cb(tm_msg *) {
    std::unique_lock<std::mutex> lk = lock_first();
    Engine *e = active();
    if (!e) return;
    PR_NOTICE("wifi network config timeout,then init and config again -->>");
    op_ret r = nw_cfg_init(*e);
    if (r != OPRT_OK) PR_ERR("__wf_nw_cfg_init error:%d", r);
    PR_NOTICE("wifi network config timeout,then init and config again <<--");
}

}  // namespace

extern "C" int wf_nw_cfg_seq_newer(uint16_t last, uint16_t seq) {
    return (static_cast<uint16_t>(last - seq) & 0x800) ? 1 : 0;
}

extern "C" op_ret wf_nw_cfg_start(WF_NW_CFG_FIN_CB cb) {
    if (!cb) return OPRT_INVALID_PARM;
    op_ret r;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (g_eng) return OPRT_OK;
        g_eng.reset(new (std::nothrow) Engine);
        if (!g_eng) return OPRT_MALLOC_FAILED;
        Engine &e = *g_eng;
        e.fin_cb = cb;
        e.gen = ++g_gen;
        r = sys_add_timer(chan_change_time_cb, nullptr, &e.hop_timer);
        if (r == OPRT_OK) {
            e.hop_timer_added = true;
            r = cmmod_cr_tm_msg_hand(wifi_nw_cfg_timeout_cb, nullptr, &e.timeout);
        }
        if (r == OPRT_OK) r = nw_cfg_init(e);
    }
    if (r != OPRT_OK) {
        PR_ERR("wf_nw_cfg_start err:%d", r);
        wf_nw_cfg_stop();
    }
    return r;
}

extern "C" op_ret wf_nw_cfg_stop(void) {
    if (wf_sniffer_in_callback()) {
        PR_ERR("wf_nw_cfg_stop on the sniffer thread: it cannot wait for itself");
        return OPRT_COM_ERROR;
    }
    uint16_t hop = 0;
    bool hop_added = false;
    tm_msg *timeout = nullptr;
    {
        std::unique_lock<std::mutex> lk = lock_first();
        if (!g_eng) return OPRT_OK;
        g_eng->stopping = true;
        hop = g_eng->hop_timer;
        hop_added = g_eng->hop_timer_added;
        timeout = g_eng->timeout;
    }
    // Neither lock is held here: the timers' callbacks and the sniffer
    // thread may be waiting for it, and these calls wait for them.
    wf_sniffer_stop();
    if (hop_added) sys_delete_timer(hop);
    hopper().stop(kHopStopWait);
    if (timeout) cmmod_release_tm_msg(timeout);
    std::lock_guard<std::mutex> lk(g_mu);
    ez_mc_uninit();
    ak_bc_uninit();
    blen_bc_uninit();
    g_eng.reset();
    return OPRT_OK;
}

extern "C" void wf_nw_wifi_switch_signal_channel_time_set(uint32_t ms) {
    g_dwell_ms.store(ms);
    PR_NOTICE("wifi signal channel switch time: %u", ms);
}

extern "C" void wf_nw_cfg_wait_hop_tools(void) {
    std::unique_lock<std::mutex> lk(g_tools_mu);
    g_tools_cv.wait(lk, [] { return g_hop_tools == 0; });
}

extern "C" uint32_t wf_nw_cfg_hop_runs_for_test(void) { return g_hop_runs.load(); }

extern "C" int wf_nw_cfg_test_view(WfNwCfgView *v) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!v || !g_eng) return -1;
    const Engine &e = *g_eng;
    std::memset(v, 0, sizeof *v);
    v->running = e.stopping ? 0 : 1;
    std::memcpy(v->chans, e.chans, sizeof v->chans);
    v->chan_cnt = e.chan_cnt;
    v->locked_chan = e.locked_chan;
    v->kind = e.kind;
    v->filter = e.src_filter ? 1 : 0;
    std::memcpy(v->sa, e.locked_sa, 6);
    v->cur_channel = e.cur_channel;
    v->beacons = static_cast<uint32_t>(e.beacons.size());
    v->bc_fed = e.bc_fed;
    v->inits = e.inits;
    v->progress = e.progress;
    v->finished = e.finished ? 1 : 0;
    return 0;
}
