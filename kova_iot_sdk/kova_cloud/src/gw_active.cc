// Activation and cloud start-up: each step is a timer message or message on
// "cmmod" and starts the next one. The steps' cloud calls run on the work
// queue; what follows a call runs on "cmmod" once its answer is there.
#include "gw_active.h"
#include "gw_active_test_hooks.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board.h"
#include "cloud_api.h"
#include "cloud_calls.h"
#include "cloud_storage.h"
#include "gw_cntl.h"
#include "gw_nw_cfg.h"
#include "gw_upgrade.h"
#include "ipc_cloud_api.h"
#include "kova/op_ret.h"
#include "lan_protocol.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "timer_task.h"
#include "uni_log.h"
#include "uni_time.h"
#include "uni_work_queue.h"
#include "ws_db.h"

// ---- Cloud calls off "cmmod" -----------------------------------------------------------------

namespace {

struct Call {
    CloudCallStep step;
    uint32_t gen;
    CloudCallWork work;
    CloudCallDone done;
    op_ret r = OPRT_COM_ERROR;
    cJSON *res = nullptr;
    std::string key{};  // of a call that waits for its step
    CloudCallDropped dropped{};  // a call whose done never comes
};

struct Calls {
    std::mutex mu;  // everything below
    std::condition_variable cv;
    // A release moves the generation on: what an older call brings is dropped.
    uint32_t gen = 0;
    unsigned running = 0;  // handed to the work queue and not back
    bool busy[kCallSteps] = {};
    std::deque<Call *> finished;  // waiting for "cmmod"
    // Calls asked for while one of their step was under way, in the order
    // asked.
    std::deque<Call *> waiting[kCallSteps];
    uint16_t msg = GW_MSG_NONE;
    // What follows a call runs on "cmmod" now (its thread): a release waits
    // for it, as for a timer message's callback.
    bool in_done = false;
    std::thread::id done_thread;
    // Released: no call starts until the steps are set up again.
    bool closed = false;
};
// Reached by the work queue's threads, which outlive everything: never
// destroyed.
Calls &g_calls = *new Calls;

// Not under the lock: a dropped call's own dropped runs here.
void drop(Call *c) {
    cJSON_Delete(c->res);
    if (c->dropped) c->dropped();
    delete c;
}

void call_work(void *arg);
void calls_done_cb(msg_data_t *);

// Under the lock: hands the call to the work queue (false: there is none).
bool hand_locked(Call *c) {
    if (g_calls.msg == GW_MSG_NONE) {
        uint16_t id = GW_MSG_NONE;
        if (cmmod_get_free_msgid(&id) == OPRT_OK && cmmod_reg_msgcb(id, calls_done_cb) == OPRT_OK) g_calls.msg = id;
    }
    if (g_calls.msg == GW_MSG_NONE) return false;
    c->gen = g_calls.gen;
    g_calls.busy[c->step] = true;
    ++g_calls.running;
    if (ko_work_queue_add(call_work, c) == OPRT_OK) return true;
    g_calls.busy[c->step] = false;
    --g_calls.running;
    return false;
}

// Without a work queue the call runs here, as it did.
void run_here(Call *c) {
    PR_NOTICE("cloud call of step %d runs here: no work queue", int(c->step));
    c->r = c->work(&c->res);
    c->done(c->r, c->res);
    delete c;
}

// On "cmmod", no call of the step under way: the first call that waits
// starts.
void start_waiting(CloudCallStep step) {
    for (;;) {
        Call *c;
        {
            std::lock_guard<std::mutex> lk(g_calls.mu);
            auto &w = g_calls.waiting[step];
            if (g_calls.closed || g_calls.busy[step] || w.empty()) return;
            c = w.front();
            w.pop_front();
            if (hand_locked(c)) return;
        }
        run_here(c);
    }
}

// On "cmmod": the calls whose answers came, in the order they came.
void calls_done_cb(msg_data_t *) {
    for (;;) {
        Call *c;
        {
            std::lock_guard<std::mutex> lk(g_calls.mu);
            if (g_calls.finished.empty()) return;
            c = g_calls.finished.front();
            g_calls.finished.pop_front();
            g_calls.busy[c->step] = false;
            g_calls.in_done = true;
            g_calls.done_thread = std::this_thread::get_id();
        }
        const CloudCallStep step = c->step;
        c->done(c->r, c->res);
        delete c;
        {
            std::lock_guard<std::mutex> lk(g_calls.mu);
            g_calls.in_done = false;
            g_calls.cv.notify_all();
        }
        start_waiting(step);
    }
}

void call_work(void *arg) {
    auto *c = static_cast<Call *>(arg);
    c->r = c->work(&c->res);
    std::unique_lock<std::mutex> lk(g_calls.mu);
    --g_calls.running;
    bool handed = false;
    if (c->gen == g_calls.gen && g_calls.msg != GW_MSG_NONE) {
        g_calls.finished.push_back(c);
        handed = cmmod_post_msg(g_calls.msg, nullptr, 0) == OPRT_OK;
        if (!handed) {
            PR_ERR("cloud call of step %d not handed back", int(c->step));
            g_calls.finished.pop_back();
        }
    }
    if (handed) {
        // Woken under the lock: a release that then frees what it waited
        // for finds the wake done.
        g_calls.cv.notify_all();
        return;
    }
    if (c->gen == g_calls.gen) g_calls.busy[c->step] = false;
    // Counted as under way until dropped: a release waits for its dropped.
    ++g_calls.running;
    lk.unlock();
    drop(c);
    lk.lock();
    --g_calls.running;
    g_calls.cv.notify_all();
}

}  // namespace

bool cloud_call_start(CloudCallStep step, CloudCallWork work, CloudCallDone done) {
    auto *c = new Call{step, 0, std::move(work), std::move(done)};
    {
        std::lock_guard<std::mutex> lk(g_calls.mu);
        if (g_calls.busy[step] || g_calls.closed) {
            PR_DEBUG("cloud call of step %d under way or released: not started", int(step));
            delete c;
            return false;
        }
        if (hand_locked(c)) return true;
    }
    run_here(c);
    return true;
}

bool cloud_call_queue(CloudCallStep step, const std::string &key, CloudCallWork work, CloudCallDone done,
                      CloudCallDropped dropped) {
    Call *here = nullptr;  // to run here: there is no work queue
    {
        std::lock_guard<std::mutex> lk(g_calls.mu);
        if (g_calls.closed) {
            PR_DEBUG("cloud calls released: call of step %d not started", int(step));
            return false;
        }
        auto &w = g_calls.waiting[step];
        // Calls that wait go first (one whose step's answer was not handed
        // back waits for no one).
        if (g_calls.busy[step] || !w.empty()) {
            Call *same = nullptr;
            for (Call *c : w)
                if (c->key == key) same = c;
            if (same) {
                same->work = std::move(work);
                same->done = std::move(done);
                same->dropped = std::move(dropped);
            } else if (w.size() >= kCallWaitMax) {
                PR_ERR("%u cloud calls of step %d wait: one more is refused", kCallWaitMax, int(step));
                return false;
            } else {
                w.push_back(new Call{step, 0, std::move(work), std::move(done)});
                w.back()->key = key;
                w.back()->dropped = std::move(dropped);
            }
            if (g_calls.busy[step]) return true;
        } else {
            here = new Call{step, 0, std::move(work), std::move(done)};
            here->dropped = std::move(dropped);
            if (hand_locked(here)) return true;
        }
    }
    if (here) run_here(here);
    else start_waiting(step);
    return true;
}

void cloud_calls_release() {
    std::deque<Call *> left;
    uint16_t msg;
    {
        std::unique_lock<std::mutex> lk(g_calls.mu);
        ++g_calls.gen;
        g_calls.closed = true;
        const bool on_done_thread = g_calls.in_done && g_calls.done_thread == std::this_thread::get_id();
        if (!g_calls.cv.wait_for(lk, std::chrono::minutes(5), [&] {
                return g_calls.running == 0 && (on_done_thread || !g_calls.in_done);
            }))
            PR_ERR("cloud calls still under way: %u", g_calls.running);
        left.swap(g_calls.finished);
        for (auto &w : g_calls.waiting) {
            left.insert(left.end(), w.begin(), w.end());
            w.clear();
        }
        for (bool &b : g_calls.busy) b = false;
        msg = g_calls.msg;
        g_calls.msg = GW_MSG_NONE;
    }
    for (Call *c : left) drop(c);
    if (msg != GW_MSG_NONE) cmmod_unreg_msgcb(msg);
}

extern "C" void gw_actv_calls_release(void) { cloud_calls_release(); }

extern "C" void gw_actv_calls_open(void) {
    std::lock_guard<std::mutex> lk(g_calls.mu);
    g_calls.closed = false;
}

namespace {

constexpr uint32_t kStepMs = 1000;
constexpr uint32_t kRstLogMs = 5000;
constexpr uint32_t kNoNetTries = 80;
constexpr uint8_t kUrlTries = 9;
constexpr uint8_t kActvTries = 19;
constexpr uint8_t kUgCfgTries = 20;
constexpr uint32_t kBackoffMax = 300000;
constexpr uint32_t kSyncBackoffFrom = 10;  // versions sync: 1 s pace for 10 tries
constexpr uint32_t kRstBackoffFrom = 10;
constexpr char kLogFile[] = "/tmp/kova.log";

// Retry counters, touched only on cmmod.
uint32_t g_nonet_cnt = 0;
uint32_t g_url_fail = 0;
uint32_t g_actv_fail = 0;
uint32_t g_ugcfg_fail = 0;
uint32_t g_sync_fail = 0;
uint32_t g_rst_fail = 0;

gw_cntl *gw() { return get_gw_cntl(); }

tm_msg *tm_of(int slot) { return gw()->tm_msgs[slot]; }

void start_tm(int slot, uint32_t ms) {
    tm_msg *tm = tm_of(slot);
    op_ret r = tm ? cmmod_start_tm_msg(tm, ms, 0) : OPRT_COM_ERROR;
    if (r != OPRT_OK) PR_ERR("cmmod_start_tm_msg error:%d", r);
}

void post_actived() {
    const uint16_t id = gw()->msgs[GW_MSG_ACTIVED];
    op_ret r = id == GW_MSG_NONE ? OPRT_COM_ERROR : cmmod_post_msg(id, nullptr, 0);
    if (r != OPRT_OK) PR_ERR("cmmod_post_msg error:%d", r);
}

// The cloud answered: a chain that was waiting out an outage is normal again.
void cloud_reached() {
    if (get_gw_ext_stat() == GW_EXT_CLOUD_UNREACHABLE) set_gw_ext_stat(GW_EXT_NORMAL);
}

// After the counted tries: the cloud is marked unreachable and the step
// waits longer each time.
void retry_later(tm_msg *tm, uint32_t over, uint32_t base_ms) {
    if (get_gw_ext_stat() != GW_EXT_CLOUD_UNREACHABLE) set_gw_ext_stat(GW_EXT_CLOUD_UNREACHABLE);
    const uint32_t ms = gw_actv_backoff_ms(over, base_ms);
    PR_NOTICE("cloud step retries in %u ms", ms);
    cmmod_start_tm_msg(tm, ms, 0);
}

template <size_t N>
void copy_text(char (&dst)[N], const char *src) {
    std::memset(dst, 0, N);
    if (src) std::snprintf(dst, N, "%s", src);
}

const char *str_of(const cJSON *obj, const char *name, size_t min_len, size_t max_len) {
    const cJSON *v = cJSON_GetObjectItem(obj, name);
    if (!cJSON_IsString(v)) return nullptr;
    const size_t n = std::strlen(v->valuestring);
    return n >= min_len && n <= max_len ? v->valuestring : nullptr;
}

// The schema comes as a JSON text; an array is taken in its printed form.
std::string schema_text(const cJSON *res) {
    const cJSON *s = cJSON_GetObjectItem(res, "schema");
    if (cJSON_IsString(s)) return s->valuestring;
    if (cJSON_IsArray(s)) {
        char *t = cJSON_PrintUnformatted(s);
        std::string out = t ? t : "";
        cJSON_free(t);
        return out;
    }
    return {};
}

// Steps 3-8 of activation with the cloud's answer; false stops the chain.
// A refused answer leaves nothing behind: the block's description and keys
// are what they were, and the records written for it are put back.
bool take_activation(cJSON *res) {
    gw_cntl *g = gw();
    const char *dev_id = str_of(res, "devId", 1, sizeof g->gw_if.id - 1);
    // The keys are AES keys: a shorter one would be zero-padded in silence.
    const char *sec = str_of(res, "secKey", 16, 16);
    const char *lck = str_of(res, "localKey", 16, 16);
    const char *sid = str_of(res, "schemaId", 1, sizeof g->gw_if.s_id - 1);
    const std::string schema = schema_text(res);
    if (!dev_id || !sec || !lck || !sid || schema.empty()) {
        PR_ERR("__ko_httpc_err_proc error:%d", __ko_httpc_err_proc(res));
        return false;
    }
    const gw_if old_if = g->gw_if;
    const gw_ai old_ai = g->gw_ai;
    bool desc_written = false, schema_written = false;
    auto refuse = [&](const char *what, op_ret r) {
        PR_ERR("%s error:%d", what, r);
        if (schema_written && std::strcmp(old_if.s_id, g->gw_if.s_id) != 0) wd_dev_schema_delete(g->gw_if.s_id);
        g->gw_if = old_if;
        gw_cloud_urls_lock();
        g->gw_ai = old_ai;
        gw_cloud_urls_unlock();
        if (desc_written) wd_gw_desc_if_write(&g->gw_if);
        return false;
    };
    // The device id is set before the first bind, so that no record with
    // an empty id is made.
    copy_text(g->gw_if.id, dev_id);
    if (g->gw_if.abi < 2) {
        copy_text(g->gw_if.s_id, sid);
        op_ret r = __gw_single_dev_bind();
        if (r != OPRT_OK) return refuse("__gw_single_dev_bind", r);
    }
    op_ret r = wd_gw_desc_if_write(&g->gw_if);
    if (r != OPRT_OK) return refuse("wd_gw_desc_if_write", r);
    desc_written = true;
    if (g->gw_if.abi < 2) {
        r = wd_dev_schema_write(g->gw_if.s_id, schema.c_str());
        if (r != OPRT_OK) return refuse("wd_dev_schema_write", r);
        schema_written = true;
        ddi d{};
        copy_text(d.id, g->gw_if.id);
        copy_text(d.sw_ver, g->gw_if.swv);
        copy_text(d.s_id, g->gw_if.s_id);
        copy_text(d.pk, g->gw_if.pk);
        d.tp = g->gw_if.dtp;
        d.bind = 1;
        r = __gw_lc_bind_device(&d, schema.c_str());
        if (r != OPRT_OK) return refuse("__gw_lc_bind_device", r);
    }
    // The keys go into a copy: the block holds them only once they are stored.
    gw_ai ai = g->gw_ai;
    copy_text(ai.key, sec);
    copy_text(ai.lckey, lck);
    r = wd_gw_actv_if_write(&ai);
    if (r != OPRT_OK) return refuse("wd_gw_actv_if_write", r);
    gw_cloud_urls_lock();
    g->gw_ai = ai;
    gw_cloud_urls_unlock();
    iot_http_active_parse_skill_cb(cJSON_GetObjectItem(res, "skillResult"));
    // The schema record of an earlier schema id is not needed any more.
    if (old_if.s_id[0] && std::strcmp(old_if.s_id, g->gw_if.s_id) != 0) wd_dev_schema_delete(old_if.s_id);
    set_gw_active(2);
    return true;
}

// The skill text after a versions sync. It is built for insertion into a
// JSON string (quotes behind a backslash); the skill call escapes its text
// itself, so the plain form goes.
void send_skill() {
    char skill[256] = "";
    if (httpc_ipc_fill_skill(skill, sizeof skill) != OPRT_OK) return;
    std::string plain;
    for (const char *p = skill; *p; ++p)
        if (!(p[0] == '\\' && p[1] == '"')) plain.push_back(*p);
    op_ret r = http_dev_update_skill(nullptr, plain.c_str());
    if (r != OPRT_OK) PR_ERR("http_dev_update_skill error:%d", r);
}

struct MsgDef {
    int slot;
    msg_callback cb;
};
struct TmDef {
    int slot;
    tm_msg_cb cb;
};
const MsgDef kMsgs[] = {
    {GW_MSG_ACTIVED, __gw_actived_cb}, {GW_MSG_UPGRD_INFO, __get_upgrd_if_cb}, {GW_MSG_UPLOAD_LOG, __gw_upload_log_cb}};
const TmDef kTms[] = {{GW_TM_URL_CFG, __tmm_get_url_cfg_cb}, {GW_TM_REGISTER, __tmm_gw_register_cb},
                      {GW_TM_ACTV, __tmm_gw_actv_cb},      {GW_TM_IF_SYNC, __tmm_gw_if_sync_cb},
                      {GW_TM_RST_LOG, __gw_rst_log__cb},     {GW_TM_SILENT_UG, __gw_fw_ug__cb},
                      {GW_TM_DYN_CFG, __gw_ug_cfg_cb},     {GW_TM_UG_OUTCOME, __gw_ug_outcome_cb}};

}  // namespace

extern "C" uint32_t gw_actv_backoff_ms(uint32_t n, uint32_t base_ms) {
    uint64_t ms = base_ms ? base_ms : kStepMs;
    for (uint32_t i = 0; i < n && ms < kBackoffMax; ++i) ms *= 2;
    return ms > kBackoffMax ? kBackoffMax : uint32_t(ms);
}

extern "C" op_ret gw_actv_msgs_init(void) {
    op_ret r = cmmod_init();
    if (r != OPRT_OK) return r;
    gw_actv_calls_open();
    gw_cntl *g = gw();
    for (const MsgDef &m : kMsgs) {
        if (g->msgs[m.slot] != GW_MSG_NONE && g->msgs[m.slot] != 0) continue;
        uint16_t id = 0;
        r = cmmod_get_free_msgid(&id);
        if (r == OPRT_OK) r = cmmod_reg_msgcb(id, m.cb);
        if (r != OPRT_OK) {
            gw_actv_msgs_release();
            return r;
        }
        g->msgs[m.slot] = id;
    }
    for (const TmDef &t : kTms) {
        if (g->tm_msgs[t.slot]) continue;
        r = cmmod_cr_tm_msg_hand(t.cb, nullptr, &g->tm_msgs[t.slot]);
        if (r != OPRT_OK) {
            gw_actv_msgs_release();
            return r;
        }
    }
    return OPRT_OK;
}

extern "C" void gw_actv_msgs_release(void) {
    // Calls under way end first; their results are dropped.
    cloud_calls_release();
    gw_cntl *g = gw();
    for (const TmDef &t : kTms) {
        if (g->tm_msgs[t.slot]) cmmod_release_tm_msg(g->tm_msgs[t.slot]);
        g->tm_msgs[t.slot] = nullptr;
    }
    for (const MsgDef &m : kMsgs) {
        if (g->msgs[m.slot] != GW_MSG_NONE) cmmod_unreg_msgcb(g->msgs[m.slot]);
        g->msgs[m.slot] = GW_MSG_NONE;
    }
    gw_upgrd_checks_released();
    g_nonet_cnt = g_url_fail = g_actv_fail = g_ugcfg_fail = g_sync_fail = g_rst_fail = 0;
}

extern "C" op_ret __ko_httpc_err_proc(const cJSON *result) {
    char *t = result ? cJSON_PrintUnformatted(result) : nullptr;
    if (!t) {
        PR_ERR("cJSON_PrintUnformatted error");
        return OPRT_MALLOC_FAILED;
    }
    char *masked = cloud_mask_secrets(t);
    PR_ERR("data format error:%s", masked ? masked : "");
    Free(masked);
    cJSON_free(t);
    return OPRT_COM_ERROR;
}

extern "C" uint32_t set_gw_active(uint32_t state) {
    if (state != 2) return state;
    // An activated station takes no credentials from the LAN.
    lan_ap_nw_cfg_stop();
    gw_cntl *g = gw();
    g->gw_wsm.stat = 2;
    if (g->cfg_mthd == 2) g->gw_wsm.md = 0;
    op_ret r = wd_gw_wsm_write(&g->gw_wsm);
    if (r != OPRT_OK) {
        PR_ERR("wd_gw_wsm_write error:%d", r);
        return state;
    }
    if (g->app_cbs.gw_status_cb) g->app_cbs.gw_status_cb(1);
    return state;
}

// ---- The chain ----------------------------------------------------------------------------

extern "C" op_ret gw_load_sum_time_zone_tbl(const char *text) { return gw_sum_zone_text_set(text); }

namespace {

void url_done(op_ret r) {
    gw_cntl *g = gw();
    tm_msg *tm = tm_of(GW_TM_URL_CFG);
    if (!tm) return;
    if (r != OPRT_OK) {
        if (++g_url_fail <= kUrlTries) cmmod_start_tm_msg(tm, kStepMs, 0);
        else retry_later(tm, g_url_fail - kUrlTries, kStepMs);
        return;
    }
    g_url_fail = 0;
    cloud_reached();
    if (g->gw_wsm.stat == 0) start_tm(GW_TM_REGISTER, 0);
    else if (g->gw_wsm.stat == 1) start_tm(GW_TM_ACTV, 0);
    else post_actived();
}

void actv_done(op_ret r, cJSON *res) {
    tm_msg *tm = tm_of(GW_TM_ACTV);
    if (!tm) {
        cJSON_Delete(res);
        return;
    }
    if (r != OPRT_OK) {
        cJSON_Delete(res);
        PR_ERR("gw_active error:%d", r);
        if (r == OPRT_DEV_ID_ILLEGAL) {
            // A refusal like the others: registering again waits out a
            // growing pause, so a cloud that keeps refusing is not hammered.
            const uint32_t ms = gw_actv_backoff_ms(++g_actv_fail, kStepMs);
            PR_NOTICE("actived failed,wifi module start to register");
            PR_NOTICE("cloud step retries in %u ms", ms);
            start_tm(GW_TM_REGISTER, ms);
        } else if (r == OPRT_CLOUD_OTHER) {
            PR_ERR("http_gw_active service verify fail, unactive and restart");
            if (gw_unactive(0) != OPRT_OK) PR_ERR("gw_unactive error");
        } else if (++g_actv_fail > kActvTries) {
            retry_later(tm, g_actv_fail - kActvTries, kStepMs);
        } else if (r == OPRT_DEV_ALREADY_BIND) {
            set_gw_ext_stat(GW_EXT_ALREADY_BOUND);
        } else {
            cmmod_start_tm_msg(tm, kStepMs, 0);
        }
        return;
    }
    g_actv_fail = 0;
    cloud_reached();
    const bool ok = take_activation(res);
    cJSON_Delete(res);
    if (ok) post_actived();
}

}  // namespace

extern "C" void __tmm_get_url_cfg_cb(tm_msg *tm) {
    gw_cntl *g = gw();
    if (get_gw_nw_status() == 0) {
        PR_NOTICE("net work unavailable cnt %u", g_nonet_cnt);
        if (++g_nonet_cnt > kNoNetTries) retry_later(tm, g_nonet_cnt - kNoNetTries, kStepMs);
        else cmmod_start_tm_msg(tm, kStepMs, 0);
        return;
    }
    g_nonet_cnt = 0;
    if (!g->gw_wsm.token[0] && g->gw_wsm.stat < 2) return;  // nothing to activate with
    PR_DEBUG("get url cfg cb called");
    // The call fills a copy of the record; the answer is stored here on
    // "cmmod", under the lock the URL readers on other threads take.
    auto ai = std::make_shared<gw_ai>();
    gw_cloud_urls_lock();
    *ai = g->gw_ai;
    gw_cloud_urls_unlock();
    cloud_call_start(
        kCallChain, [ai](cJSON **) { return http_gw_cloud_url_get(ai.get()); },
        [ai](op_ret r, cJSON *res) {
            cJSON_Delete(res);
            if (r == OPRT_OK) gw_cloud_urls_store(ai.get());
            url_done(r);
        });
}

extern "C" void __tmm_gw_register_cb(tm_msg *tm) {
    if (get_gw_nw_status() == 0) {
        cmmod_start_tm_msg(tm, kStepMs, 0);
        return;
    }
    gw()->gw_wsm.stat = 1;
    start_tm(GW_TM_ACTV, 0);
}

extern "C" void __tmm_gw_actv_cb(tm_msg *tm) {
    if (get_gw_nw_status() == 0) {
        cmmod_start_tm_msg(tm, kStepMs, 0);
        return;
    }
    cloud_call_start(kCallChain, [](cJSON **res) { return http_gw_active_v41(res); }, actv_done);
}

extern "C" void __gw_actived_cb(msg_data_t *) {
    gw_cntl *g = gw();
    if (g->app_cbs.gw_status_cb) g->app_cbs.gw_status_cb(3);
    op_ret r = timer_task_init(10);
    if (r != OPRT_OK) {
        PR_ERR("timer_task_init fails %d", r);
        return;
    }
    r = mqc_app_init(nullptr);
    if (r != OPRT_OK) {
        PR_ERR("mqc_app_init error:%d %d", r, 0);
        return;
    }
    if (g->gw_if.sync == 1) start_tm(GW_TM_IF_SYNC, kStepMs);
    // Loaded at the start already; a record the activation just wrote is new.
    gw_load_stored_zone(g->gw_ai.time_z, g->gw_ai.s_time_z);
    const struct {
        int slot;
        uint32_t ms;
    } starts[] = {{GW_TM_RST_LOG, 10000}, {GW_TM_SILENT_UG, 15000}, {GW_TM_DYN_CFG, 10000}, {GW_TM_UG_OUTCOME, 1000}};
    for (const auto &s : starts) {
        tm_msg *tm = tm_of(s.slot);
        if (!tm || cmmod_start_tm_msg(tm, s.ms, 0) != OPRT_OK) {
            PR_ERR("tm_msg start TIMEID[%d] err", s.slot);
            return;
        }
    }
}

namespace {

// The versions sync's outcome on "cmmod".
void sync_done(op_ret r) {
    tm_msg *tm = tm_of(GW_TM_IF_SYNC);
    if (!tm) return;
    if (r != OPRT_OK) {
        // A permanent refusal must not turn into a call every second.
        ++g_sync_fail;
        cmmod_start_tm_msg(tm, g_sync_fail < kSyncBackoffFrom ? kStepMs
                                                              : gw_actv_backoff_ms(g_sync_fail - kSyncBackoffFrom + 1,
                                                                                   kStepMs),
                           0);
        return;
    }
    g_sync_fail = 0;
    gw_cntl *g = gw();
    g->gw_if.sync = 0;
    r = wd_gw_desc_if_write(&g->gw_if);
    if (r != OPRT_OK) PR_ERR("wd_gw_desc_if_write error:%d", r);
    PR_DEBUG("gateway versions update <<--");
}

}  // namespace

extern "C" void __tmm_gw_if_sync_cb(tm_msg *) {
    if (get_gw_nw_status() != 2) return sync_done(OPRT_COM_ERROR);
    PR_DEBUG("gateway versions update -->>");
    // The versions, then the skill, on the work queue.
    cloud_call_start(
        kCallSync,
        [](cJSON **) {
            op_ret r = http_gw_update_version_v41();
            if (r != OPRT_OK) PR_ERR("http_gw_update_version_v41 error:%d", r);
            else send_skill();
            return r;
        },
        [](op_ret r, cJSON *res) {
            cJSON_Delete(res);
            sync_done(r);
        });
}

namespace {
void dyn_cfg_done(op_ret r, cJSON *res);
}  // namespace

extern "C" void __gw_ug_cfg_cb(tm_msg *tm) {
    if (get_gw_nw_status() < 2) {
        if (cmmod_start_tm_msg(tm, 5000, 0) != OPRT_OK) PR_ERR("tm_msg start timerID[%d] err", GW_TM_DYN_CFG);
        return;
    }
    cloud_call_start(kCallDynCfg, [](cJSON **res) { return httpc_dynamic_cfg_get(res); }, dyn_cfg_done);
}

namespace {

// The dynamic configuration on "cmmod": the zone and summer-time table
// stored, then acknowledged (on the work queue).
void dyn_cfg_done(op_ret r, cJSON *res) {
    tm_msg *tm = tm_of(GW_TM_DYN_CFG);
    if (!tm) {
        cJSON_Delete(res);
        return;
    }
    if (r != OPRT_OK) {
        cJSON_Delete(res);
        PR_ERR("op_ret:%d", r);
        // A random 5 to 10 minutes for the first tries, then twice that: the
        // configuration is asked for until the cloud gives it.
        uint8_t b = 0;
        uni_system_random_bytes(&b, 1, 6);
        const uint32_t min = (b + 5u) * (++g_ugcfg_fail < kUgCfgTries ? 1u : 2u);
        PR_DEBUG("next_min:%u", min);
        cmmod_start_tm_msg(tm, min * 60000u, 0);
        return;
    }
    g_ugcfg_fail = 0;
    if (!cJSON_IsObject(res) || !res->child) {
        PR_DEBUG("__gw_ug_cfg_cb get nothing");
        cJSON_Delete(res);
        return;
    }
    gw_cntl *g = gw();
    const cJSON *cfg = cJSON_GetObjectItem(res, "config");
    if (cJSON_IsObject(cfg)) {
        const cJSON *tz = cJSON_GetObjectItem(cfg, "stdTimeZone");
        if (cJSON_IsString(tz)) {
            copy_text(g->gw_ai.time_z, tz->valuestring);
            PR_DEBUG("timezone:%s", g->gw_ai.time_z);
            r = __get_time_zone(g->gw_ai.time_z);
            if (r != OPRT_OK) {
                PR_ERR("uni_set_time_zone error:%d zone:%s", r, g->gw_ai.time_z);
                cJSON_Delete(res);
                return;
            }
        } else {
            PR_DEBUG("has no stdTimeZone");
        }
        const cJSON *dst = cJSON_GetObjectItem(cfg, "dstIntervals");
        if (dst) {
            char *t = cJSON_PrintUnformatted(dst);
            if (t && std::strlen(t) < sizeof g->gw_ai.s_time_z) {
                // The table in force changes only when the new one loads.
                if (gw_load_sum_time_zone_tbl(t) == OPRT_OK) copy_text(g->gw_ai.s_time_z, t);
                PR_DEBUG("timezone:%s", t);
            }
            cJSON_free(t);
        } else {
            PR_DEBUG("has no dstIntervals");
        }
    }
    r = wd_gw_actv_if_write(&g->gw_ai);
    if (r != OPRT_OK) PR_ERR("wd_gw_actv_if_write error:%d", r);
    const cJSON *ack = cJSON_GetObjectItem(res, "ackId");
    if (cJSON_IsString(ack)) {
        PR_DEBUG("ackid:%s", ack->valuestring);
        std::string id = ack->valuestring;
        cloud_call_start(
            kCallDynAck,
            [id](cJSON **) {
                op_ret a = httpc_dynamic_cfg_ack(id.c_str());
                PR_DEBUG("httpc_dynamic_cfg_ack op_ret:%d", a);
                return a;
            },
            [](op_ret, cJSON *r2) { cJSON_Delete(r2); });
    } else {
        PR_DEBUG("has no ackId");
    }
    cJSON_Delete(res);
}

}  // namespace

namespace {

void rst_log_done(op_ret r) {
    tm_msg *tm = tm_of(GW_TM_RST_LOG);
    if (!tm) return;
    if (r != OPRT_OK) {
        ++g_rst_fail;
        cmmod_start_tm_msg(tm, g_rst_fail < kRstBackoffFrom ? kRstLogMs
                                                            : gw_actv_backoff_ms(g_rst_fail - kRstBackoffFrom + 1,
                                                                                 kRstLogMs),
                           0);
        return;
    }
    g_rst_fail = 0;
    PR_DEBUG("http_put_rst_log finish");
}

}  // namespace

extern "C" void __gw_rst_log__cb(tm_msg *) {
    if (get_gw_nw_status() != 2) return rst_log_done(OPRT_COM_ERROR);
    const char *reason = uni_system_get_reset_reason();
    std::string text = reason ? reason : "";
    cloud_call_start(
        kCallRstLog,
        [text](cJSON **) {
            op_ret r = http_put_rst_log(text.c_str());
            if (r != OPRT_OK) PR_ERR("http_put_rst_log err:%d", r);
            return r;
        },
        [](op_ret r, cJSON *res) {
            cJSON_Delete(res);
            rst_log_done(r);
        });
}

// ---- Log upload ---------------------------------------------------------------------------

namespace {

// On the work queue: the end of the board's log goes to the log path of
// the notification storage; the requesting uuid learns its object name over
// MQTT.
op_ret upload_log(const std::string &uuid, const std::string &dev_id) {
    int fd = board_open(kLogFile, O_RDONLY);
    if (fd < 0) {
        PR_ERR(board_access(kLogFile, F_OK) != 0 ? "no log file exist" : "fail to open file:%s", kLogFile);
        return OPRT_COM_ERROR;
    }
    // Only the end of a long log goes: it holds the recent lines.
    struct stat st {};
    off_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
    off_t from = size > off_t(GW_LOG_UPLOAD_MAX) ? size - off_t(GW_LOG_UPLOAD_MAX) : 0;
    std::string raw(size_t(size - from), '\0');
    ssize_t got = raw.empty() ? 0 : pread(fd, &raw[0], raw.size(), from);
    board_close(fd);
    raw.resize(got > 0 ? size_t(got) : 0);
    // A cut inside a line leaves that line out: its start (a quote of a
    // text) is not there to be read.
    if (from > 0) {
        const size_t nl = raw.find('\n');
        raw.erase(0, nl == std::string::npos ? raw.size() : nl + 1);
    }
    // Each line is masked alone: a line with a quote of its own hides no
    // secret in the lines after it.
    std::string text;
    text.reserve(raw.size());
    for (size_t at = 0; at < raw.size();) {
        const size_t nl = raw.find('\n', at);
        const size_t end = nl == std::string::npos ? raw.size() : nl + 1;
        char *masked = cloud_mask_secrets(raw.substr(at, end - at).c_str());
        if (masked) text += masked;
        Free(masked);
        at = end;
    }

    std::vector<cloud_storage_cfg> cfgs(1);
    cloud_storage_cfg &cfg = cfgs[0];
    op_ret r = cloud_get_detect_storage_config(&cfg);
    if (r != OPRT_OK) {
        PR_ERR("cloud_get_storage_config error: %d.", r);
        return r;
    }
    const bool azure = std::strcmp(cfg.provider, "azure") == 0;
    const std::string host = azure ? std::string(cfg.ak) + cfg.endpoint : std::string(cfg.bucket) + "." + cfg.endpoint;
    r = cloud_require_new_ca(host.c_str(), CLOUD_CA_LOG);
    if (r != OPRT_OK) {
        PR_ERR("require ca fail, ret %d", r);
        return r;
    }
    uni_posix_tm tm{};
    uni_local_time_get(&tm);
    char name[128];
    std::snprintf(name, sizeof name, "%s_%d%02d%02d%02d%02d%02d.log", dev_id.c_str(), tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const uint32_t len = uint32_t(text.size());
    // An empty log still makes an object: the request is answered.
    r = cloud_put_data_to_file(&cfg, "https", CLOUD_PATH_LOG, name, "application/txt",
                               reinterpret_cast<const uint8_t *>(len ? text.c_str() : "\n"), len ? len : 1);
    if (r != OPRT_OK) {
        PR_ERR("fail to upload log file ret: %d.", r);
        return r;
    }
    r = mqc_log_notify(uuid.c_str(), cfg.bucket, cfg.log_path, name, "log");
    if (r != OPRT_OK) PR_ERR("mqc_log_notify error:%d", r);
    return r;
}

}  // namespace

extern "C" op_ret gw_upload_log(const char *uuid, uint32_t len) {
    if (!uuid) return OPRT_INVALID_PARM;
    const uint16_t id = gw()->msgs[GW_MSG_UPLOAD_LOG];
    if (id == GW_MSG_NONE) return OPRT_COM_ERROR;
    std::string copy(uuid, strnlen(uuid, len));
    return cmmod_post_msg_copy(id, copy.c_str(), uint32_t(copy.size() + 1));
}

// The upload runs on the work queue; an upload asked for while one is under
// way follows it (one per uuid).
extern "C" void __gw_upload_log_cb(msg_data_t *msg) {
    if (!msg || !msg->data) {
        PR_ERR("Param is null.");
        return;
    }
    const std::string uuid = static_cast<const char *>(msg->data);
    Free(msg->data);
    const std::string dev_id = gw()->gw_if.id;
    if (!cloud_call_queue(
            kCallLogUpload, uuid, [uuid, dev_id](cJSON **) { return upload_log(uuid, dev_id); },
            [](op_ret, cJSON *res) { cJSON_Delete(res); }))
        PR_ERR("log upload for %s not started", uuid.c_str());
}

extern "C" int gw_actv_take_answer_for_test(cJSON *result) { return take_activation(result) ? 0 : -1; }
