// The data-point engine: commands in, reports out, re-sending of values
// the cloud did not confirm.
#include "smart_frame.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base64_codec.h"
#include "codec_json.h"
#include "gw_cntl.h"
#include "kova/op_ret.h"
#include "lan_protocol.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "smart_frame_test_hooks.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "board/board.h"
#include "uni_time.h"

// The MQTT layer reads report blocks as its own record of the same layout.
static_assert(sizeof(sf_rfc_data) == sizeof(mqc_rept_data) && offsetof(sf_rfc_data, sn) == offsetof(mqc_rept_data, serial_no) &&
                  offsetof(sf_rfc_data, len) == offsetof(mqc_rept_data, len) &&
                  offsetof(sf_rfc_data, data) == offsetof(mqc_rept_data, data),
              "report block layouts differ");

namespace {

// Default delay in milliseconds before sf_dp_sync_run looks again for values that still have to go
// out.
constexpr uint32_t kSyncMs = 2000;
// Budget for the length estimate in pack_values, not an exact limit on the text. A device with
// more to send is spread over several runs.
constexpr uint32_t kSyncMaxLen = 300;
// Publish time-outs in seconds: this one for the re-sending run, the next for
// sf_obj_dp_report_async.
constexpr uint32_t kSyncTimeoutS = 10;
constexpr uint32_t kAsyncTimeoutS = 6;
// A synchronous report whose completion never comes (a layer that lost it)
// gives up this long after its own time-out.
constexpr uint32_t kSyncGraceS = 60;

// The engine's one shared state. The serial number has its own sn_set mark because
// sf_get_serial_no may be called before smart_frame_init, and a repeated init must not draw a new
// start. While sync_tm is null, start_sync does nothing.
struct Engine {
    bool inited = false;
    std::mutex mu;  // init, serial number
    bool sn_set = false;
    uint32_t sn = 0;
    uint16_t msg_id = 0;
    tm_msg *sync_tm = nullptr;
};
Engine g_sf;

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// Takes ownership of a cJSON tree, so the early returns below need no clean-up of their own. A
// null tree is allowed, and the callers test for it.
JsonPtr json(cJSON *j) { return JsonPtr(j, cJSON_Delete); }

// Gives "" when cJSON cannot print. Since even an empty object prints as "{}", build_output can
// take an empty string as a failure.
std::string print(const cJSON *j) {
    char *t = cJSON_PrintUnformatted(j);
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
}

const char *own_id() { return get_gw_cntl()->gw_if.id; }

// ---- Values -----------------------------------------------------------------------

int enum_index(const dp_desc &d, const char *text) {
    // For an enum DP lmt_a is the number of names, and the stored value is an index into them.
    // Empty slots are passed over, and -1 means no match.
    if (!text || !d.enum_names) return -1;
    for (int32_t i = 0; i < d.lmt_a; ++i)
        if (d.enum_names[i] && std::strcmp(d.enum_names[i], text) == 0) return static_cast<int>(i);
    return -1;
}


// The value check shared by reports and commands: what the schema allows
// for an object DP.
bool check_obj_value(const dp_desc &d, const cJSON *v) {
    // The limits change meaning with the property type: lmt_a and lmt_b are the lowest and highest
    // number for a value, lmt_a is the longest length for a text and the count of names for an
    // enum.
    switch (d.prop_tp) {
    case DP_PROP_BOOL:
        if (cJSON_IsBool(v)) return true;
        PR_ERR("bool check fail %d", d.id);
        return false;
    case DP_PROP_VALUE: {
        long long n = 0;
        if (cJSON_GetWholeNumber(v, d.lmt_a, d.lmt_b, &n) == 0) return true;
        PR_ERR("value check fail %d %g %d %d", d.id, cJSON_IsNumber(v) ? cJSON_GetNumberValue(v) : 0.0, d.lmt_a, d.lmt_b);
        return false;
    }
    case DP_PROP_STR: {
        const char *s = cJSON_GetStringValue(v);
        // The length is in bytes, so a UTF-8 character outside ASCII counts more than once. A text
        // that passes here is not cut by store_value, which copies at most lmt_a bytes.
        if (s && std::strlen(s) <= static_cast<size_t>(d.lmt_a)) return true;
        PR_ERR("str check fail %d %s %d", d.id, s ? s : "(not a text)", d.lmt_a);
        return false;
    }
    case DP_PROP_ENUM:
        if (enum_index(d, cJSON_GetStringValue(v)) >= 0) return true;
        PR_ERR("enum check fail %d", d.id);
        if (cJSON_GetStringValue(v)) PR_ERR("enum check fail %s", cJSON_GetStringValue(v));
        return false;
    case DP_PROP_BITMAP: {
        long long n = 0;
        // A bitmap may use all 32 bits, so the range is that of an unsigned word. lmt_a appears in
        // the log line below but does not limit the value.
        if (cJSON_GetWholeNumber(v, 0, 0xFFFFFFFFLL, &n) == 0) return true;
        PR_ERR("bitmap check fail %d %g %d", d.id, cJSON_IsNumber(v) ? cJSON_GetNumberValue(v) : -1.0, d.lmt_a);
        return false;
    }
    default:
        PR_ERR("dp_cntl->dp_desc.prop_tp %d", d.prop_tp);
        return false;
    }
}

// __check_dp_type
bool check_dp_type(const dp_cntl &dp, const cJSON *v, int filter) {
    // The filter says which kind of report is being built. A mismatch refuses this DP alone:
    // build_output skips it and goes on with the others.
    const dp_desc &d = dp.desc;
    if (d.mode == DP_MODE_OTHER) {
        PR_ERR("DP ID:%d Verify Fails %d %d %d %d", d.id, d.mode, d.type, d.prop_tp, filter);
        return false;
    }
    if (d.type == DP_TYPE_OBJ) {
        if (filter != DP_FILTER_OBJ && filter != DP_FILTER_STAT) {
            PR_ERR("obj filter type invalid %d", filter);
            return false;
        }
        return check_obj_value(d, v);
    }
    if (d.type == DP_TYPE_RAW) {
        // Raw values are only required to be texts here. Their content is not decoded on the way
        // out.
        if (filter != DP_FILTER_RAW || !cJSON_IsString(v)) {
            PR_ERR("raw filter invalid %d", filter);
            return false;
        }
        return true;
    }
    if (d.type == 2) PR_ERR("file not support");
    else PR_ERR("dp_cntl->dp_desc.type %d", d.type);
    return false;
}

// The value as stored: what a report or command carries, for comparison.
int32_t value_word(const dp_desc &d, const cJSON *v) {
    // Expects a value that check_obj_value has accepted. The conversions do no range check of
    // their own, and an unknown enum name would come out as -1.
    switch (d.prop_tp) {
    case DP_PROP_BOOL: return cJSON_IsTrue(v) ? 1 : 0;
    case DP_PROP_ENUM: return enum_index(d, cJSON_GetStringValue(v));
    // The steps through 64 and then 32 unsigned bits keep the top bit, as a direct cast of a
    // double above INT32_MAX to int32_t is undefined. 4294967295 is stored as -1, and add_value
    // turns it back.
    case DP_PROP_BITMAP: return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(cJSON_GetNumberValue(v))));
    default: return static_cast<int32_t>(cJSON_GetNumberValue(v));
    }
}

// Compares against the last stored value. A text DP without a buffer never compares equal, so its
// reports are not filtered out as unchanged.
bool same_value(const dp_cntl &dp, const cJSON *v) {
    if (dp.desc.prop_tp == DP_PROP_STR) {
        const char *s = cJSON_GetStringValue(v);
        return s && dp.desc.str_val && std::strcmp(dp.desc.str_val, s) == 0;
    }
    return dp.val == value_word(dp.desc, v);
}

// Overwrites the DP's stored value in place, so the caller must hold the device lock, as
// build_output does.
void store_value(dp_cntl &dp, const cJSON *v) {
    if (dp.desc.prop_tp == DP_PROP_STR) {
        const char *s = cJSON_GetStringValue(v);
        if (s && dp.desc.str_val) {
            // The text buffer needs lmt_a + 1 bytes: strncpy fills lmt_a of them, padding with
            // zeros, and the terminator goes in the one after. Without that line a text of exactly
            // lmt_a bytes would have no end.
            std::strncpy(dp.desc.str_val, s, static_cast<size_t>(dp.desc.lmt_a));
            dp.desc.str_val[dp.desc.lmt_a] = '\0';
        }
        return;
    }
    dp.val = value_word(dp.desc, v);
}

// Writes the stored value, not the one received, so the text shows what store_value kept. Enums go
// out as names. The callers hold the device lock while str_val is read.
void add_value(cJSON *out, const dp_cntl &dp) {
    char key[8];
    std::snprintf(key, sizeof key, "%u", dp.desc.id);
    const dp_desc &d = dp.desc;
    switch (d.prop_tp) {
    case DP_PROP_BOOL: cJSON_AddBoolToObject(out, key, dp.val ? 1 : 0); break;
    case DP_PROP_STR: cJSON_AddStringToObject(out, key, d.str_val ? d.str_val : ""); break;
    case DP_PROP_ENUM:
        // An index outside the names, such as the -1 of enum_index, goes out as an empty text and
        // does not read past the table.
        cJSON_AddStringToObject(out, key,
                                dp.val >= 0 && dp.val < d.lmt_a && d.enum_names ? d.enum_names[dp.val] : "");
        break;
    // Going through uint32_t undoes the signed storage: a stored -1 is written as 4294967295.
    case DP_PROP_BITMAP: cJSON_AddNumberToObject(out, key, static_cast<double>(static_cast<uint32_t>(dp.val))); break;
    default: cJSON_AddNumberToObject(out, key, dp.val); break;
    }
}

// Turns a member name into a DP id. The whole name must be a number from 0 to 255: "12" gives 12,
// while "12a" fails on the rest of the text and "256" on the range. *id is left alone on failure.
bool dp_id_of(const char *name, uint8_t *id) {
    if (!name || !*name) return false;
    char *end = nullptr;
    long v = std::strtol(name, &end, 10);
    if (*end || v < 0 || v > 255) return false;
    *id = static_cast<uint8_t>(v);
    return true;
}

// Wall-clock time, used to stamp command records. It can jump when the clock is set, so it is not
// used for windows.
uint32_t now_s() { return uni_time_get_posix(); }
// Flow-control windows are durations: seconds on the monotonic clock.
uint32_t mono_s() { return static_cast<uint32_t>(board_monotonic_ms() / 1000); }

// ---- Flow control, status -----------------------------------------------------------

// __check_dp_flow_ctl: true when the DP may be sent.
bool check_flow(const dp_cntl &dp) {
    // Only reads the counters; count_flow raises them once a report is confirmed. With a window of
    // 60 s started at 100 and a limit of 3, three confirmed sends block the DP at 159 (59 < 60, 3
    // >= 3) and it is free again at 160. The unsigned subtraction stays right when the seconds
    // wrap.
    const uint32_t now = mono_s();
    if (now - dp.flow_start < dp.flow_win && dp.flow_cnt >= dp.flow_lmt) {
        PR_NOTICE("Flow Ctrl. DP ID:%d flow check:%d  curr_t:%u first_t:%u send:%d lmt:%d ", dp.desc.id, 0, now,
                  dp.flow_start, dp.flow_cnt, dp.flow_lmt);
        return false;
    }
    return true;
}

// __set_dp_flow_ctl
void count_flow(dp_cntl &dp) {
    const uint32_t now = mono_s();
    if (now - dp.flow_start < dp.flow_win) {
        ++dp.flow_cnt;
        PR_DEBUG("update flow check send cnt %d dpID:%d", dp.flow_cnt, dp.desc.id);
    } else {
        // The first confirmed send after a window has run out opens the next one and counts as its
        // first. Windows therefore start with traffic, not at fixed times.
        dp.flow_start = now;
        dp.flow_cnt = 1;
        PR_DEBUG("new flow check timezone.curr_t:%u dpID:%d", now, dp.desc.id);
    }
}

// Sets pv_stat of every DP of a report text ({"dps":{...}[,"cid":..]}).
void set_pv_stat(const char *report, uint8_t stat, bool count) {
    // The report text itself is the list of what to update, so a callback needs nothing but the
    // text that was sent. The device lock is taken here, and the callers in this engine have
    // released it before.
    auto root = json(cJSON_Parse(report));
    cJSON *dps = cJSON_GetObjectItem(root.get(), "dps");
    if (!cJSON_IsObject(dps)) return;
    // A text without "cid" is about the station itself, as add_devid_time leaves the member out in
    // that case. cid is then null in the lookup below.
    const char *cid = cJSON_GetStringValue(cJSON_GetObjectItem(root.get(), "cid"));
    gw_dev_lock();
    for (cJSON *m = dps->child; m; m = m->next) {
        uint8_t id = 0;
        dp_cntl *dp = dp_id_of(m->string, &id) ? __get_dev_dp_cntl_unlock(cid, id) : nullptr;
        if (!dp) {
            PR_ERR("dp_cntl is null");
            break;
        }
        dp->pv_stat = stat;
        // Flow control counts confirmed deliveries. Failed attempts, and states set without an
        // outcome from MQTT, do not use up the DP's allowance.
        if (stat == DP_PV_CONFIRMED && count) count_flow(*dp);
    }
    gw_dev_unlock();
}

// Arms the timer message whose handler is dp_sync_cb. Before smart_frame_init has made that timer
// there is nothing to arm, and the call has no effect.
void start_sync(uint32_t ms = kSyncMs) {
    if (g_sf.sync_tm) cmmod_start_tm_msg(g_sf.sync_tm, ms, 0);
}

// ---- Report texts and blocks ------------------------------------------------------

// __sf_add_devid_time_to_dpstr
std::string add_devid_time(const std::string &dps, const char *dev_id, const char *time_text) {
    // Puts the envelope together by hand around an already printed object. Values {"1":true} of
    // sub-device "abc" with time text 5 become {"dps":{"1":true},"cid":"abc","t":5}.
    std::string s = "{\"dps\":" + dps;
    if (dev_id && strcasecmp(dev_id, own_id()) != 0) {
        auto id = json(cJSON_CreateString(dev_id));  // quoted and escaped
        s += ",\"cid\":" + print(id.get());
    }
    // The time text goes in without quotes or escaping, so the caller must pass something that is
    // a JSON value by itself, such as plain digits.
    if (time_text && *time_text) s += std::string(",\"t\":") + time_text;
    return s + "}";
}

// Gives back one user of a shared block; the caller must not touch the block through that user
// afterwards.
void release_block(share_data *b) {
    if (b) ShareDataDecRef(b);
}

// ---- The report core ----------------------------------------------------------------

struct Report {
    // Null stands for the station itself. The pointers in this struct are borrowed and must stay
    // valid until report_core returns; what outlives the call is copied into the block.
    const char *cid;
    bool lan;
    int filter;
    const char *dps;
    const char *time_text;
    // Sends a value even if it equals the stored one. Type checks and flow control still apply.
    bool force;
    uint32_t timeout_s;
    // Runs only if MQTT accepted the publication. With a null arg the callback receives the text
    // block and must release one user of it, as async_report_cb does.
    mqtt_pub_cb cb;
    void *arg;
};

void async_report_cb(op_ret result, void *arg);

// Steps 1-5: checks, filters and the output object; fills dev_id. Returns
// the output text ("" when nothing is to be sent) or an error.
op_ret build_output(const Report &r, std::string &out, std::string &dev_id) {
    const char *id = r.cid ? r.cid : own_id();
    // Held until the output object is complete, because the loop reads and changes DP records and
    // the value texts they point to. Each early return has to unlock first.
    gw_dev_lock();
    dev_cntl *dev = __get_dev_cntl_unlock(id);
    if (!dev) {
        gw_dev_unlock();
        PR_ERR("devID:%s Not Find", id);
        return OPRT_KVS_NOT_FOUND;
    }
    if (!dev->attach || !dev->dp) {
        gw_dev_unlock();
        PR_ERR("devID:%s Not Bind", id);
        return OPRT_DEV_NOT_BIND;
    }
    // Copied while locked, since the id is still needed for the envelope after the unlock. It is
    // the spelling from the device list, not the caller's.
    dev_id = dev->dev_if.id;
    auto in = json(cJSON_Parse(r.dps));
    auto outj = json(cJSON_CreateObject());
    if (!cJSON_IsObject(in.get()) || !outj) {
        gw_dev_unlock();
        PR_ERR("Json Fails");
        PR_ERR("dp verify fails %d", OPRT_CR_CJSON_ERR);
        return OPRT_CR_CJSON_ERR;
    }
    for (cJSON *m = in->child; m; m = m->next) {
        uint8_t dpid = 0;
        dp_cntl *dp = dp_id_of(m->string, &dpid) ? __get_dev_dp_cntl_unlock(dev_id.c_str(), dpid) : nullptr;
        if (!dp) {
            PR_ERR("DP ID:%s Not Find", m->string ? m->string : "?");
            continue;
        }
        // A DP that is unknown, of the wrong kind or over its flow limit is left out, and the rest
        // of the report goes on.
        if (!check_dp_type(*dp, m, r.filter) || !check_flow(*dp)) continue;
        if (dp->desc.type == DP_TYPE_RAW) {
            // A raw value is copied straight to the output and not stored, so there is nothing to
            // compare it with and a repeated value is sent again. It also means pack_values cannot
            // rebuild it later.
            cJSON_AddItemToObject(outj.get(), m->string, cJSON_Duplicate(m, 1));
            dp->pv_stat = DP_PV_PENDING;
            continue;
        }
        // Reasons to send an unchanged value. A pending state is not among them: the same value
        // reported again while the first is still in flight is dropped.
        const bool need_update = dp->pv_stat == DP_PV_NEVER || dp->pv_stat == DP_PV_RESEND || dp->desc.trig_t == 1 ||
                                 r.force || r.filter == DP_FILTER_STAT;
        if (!need_update && same_value(*dp, m)) {
            PR_DEBUG("dp<%d> check. need_update:%d pv_stat:%d trig_t:%d filter_type:%d force_send:%d", dpid,
                     need_update, dp->pv_stat, dp->desc.trig_t, r.filter, r.force);
            continue;
        }
        // The value is stored and marked pending before anything has left. If sending then fails,
        // report_failed has to correct the state, or the DP would look as if it were still in
        // flight.
        store_value(*dp, m);
        dp->pv_stat = DP_PV_PENDING;
        add_value(outj.get(), *dp);
    }
    gw_dev_unlock();
    // All DPs were filtered out. This is a success with an empty text, which report_core passes on
    // with *sent still false.
    if (!outj->child) {
        PR_DEBUG("Need NOT Send");
        PR_DEBUG("nothing to send");
        out.clear();
        return OPRT_OK;
    }
    out = print(outj.get());
    if (out.empty()) {
        PR_ERR("cJson print fails");
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("Need Send %s", out.c_str());
    return OPRT_OK;
}

// Step 10: a report that could not leave.
void report_failed(int filter, const std::string &text) {
    PR_NOTICE("Update Local DP Status");
    // Object values are stored in the DP, so marking them and arming the timer is enough for
    // sf_dp_sync_run to send them again.
    if (filter == DP_FILTER_OBJ) {
        set_pv_stat(text.c_str(), DP_PV_RESEND, false);
        start_sync();
    } else {
        // Other kinds are not handed to the timer. report_sync and sf_raw_dp_report_send overwrite
        // this state afterwards with the one that fits their own retry rule.
        set_pv_stat(text.c_str(), DP_PV_CONFIRMED, false);
    }
}

// __sf_dp_report_aysnc. *accepted tells whether MQTT took the publication
// (its callback will then run once).
op_ret report_core(const Report &r, bool *sent, bool *accepted, std::string *text_out) {
    *sent = false;
    *accepted = false;
    std::string out, dev_id;
    op_ret ret = build_output(r, out, dev_id);
    // OPRT_OK with *sent false means nothing needed sending. A caller that waits for the callback
    // has to look at *accepted, not at the return value.
    if (ret != OPRT_OK || out.empty()) return ret;
    *sent = true;
    const std::string text = add_devid_time(out, dev_id.c_str(), r.time_text);
    // Handed out before the publication, because a callback may need the text before this function
    // has returned.
    if (text_out) *text_out = text;
    const uint8_t nw = get_gw_nw_status();
    if (nw == 0) {
        PR_ERR("Net Invalid  %d", nw);
        report_failed(r.filter, text);
        return OPRT_NETWORK_INVALID;
    }
    // Two users from the start: one for the LAN path, one for the MQTT path. Each path must use up
    // its own exactly once, on every way out.
    share_data *blk = sf_mk_rfc_msg_data(text.c_str(), 2);
    if (!blk) {
        PR_ERR("cr_rfc_data fails :%d", OPRT_MALLOC_FAILED);
        report_failed(r.filter, text);
        return OPRT_MALLOC_FAILED;
    }
    if (r.lan) {
        PR_DEBUG("Enable Lan Send");
        op_ret lr = lan_dp_sata_report(blk, 4);  // takes the LAN path's user
        // A LAN problem is logged but does not change the result. Having no app connected is a
        // normal case.
        if (lr != OPRT_OK && lr != OPRT_LAN_NO_CLIENT) PR_ERR("lan_dp_sata_report error:%d", lr);
    } else {
        // Without the LAN path its user would never be given back and the block would stay
        // allocated.
        release_block(blk);
    }
    void *arg = r.arg;
    if (!arg) {
        // Taken before the publish call, as the callback may run and release it before that call
        // returns. A full run counts 2, 1 after the LAN path, 2 here, 1 after the MQTT path and 0
        // after the callback.
        ShareDataIncRef(blk);  // the callback's user
        arg = blk;
    }
    ret = mqc_dp_rept_async(blk, r.timeout_s, r.cb, arg);
    if (ret != OPRT_OK) {
        PR_ERR("mqtt async send fail %d", ret);
        if (!r.arg) release_block(blk);  // the callback will not run
    } else {
        *accepted = true;
    }
    release_block(blk);  // the MQTT path's user
    if (ret != OPRT_OK) report_failed(r.filter, text);
    return ret;
}

// __sf_obj_dp_report_async_cb
void async_report_cb(op_ret result, void *arg) {
    auto *blk = static_cast<share_data *>(arg);
    PR_DEBUG("mqtt async dp cb %d", result);
    if (!blk) return;
    // The block holds the whole report text, and set_pv_stat finds the device and its DPs from it.
    const auto *d = static_cast<const sf_rfc_data *>(blk->data);
    if (result == OPRT_OK) {
        set_pv_stat(d->data, DP_PV_CONFIRMED, true);
    } else {
        set_pv_stat(d->data, DP_PV_RESEND, false);
        start_sync();
    }
    // Gives back the user that report_core took for this callback, so the text must not be used
    // below this line.
    release_block(blk);
}

// The completion a synchronous report waits for; shared with the callback,
// which may come after the waiter gave up.
struct SyncWait {
    // Guards done and result, which the MQTT callback writes and the waiting caller reads.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The starting value is also the answer when the waiter gives up: a completion that never came
    // reads as a time-out.
    op_ret result = OPRT_MQTT_PUBACK_TIMEOUT;
};

// arg is a shared_ptr on the heap, the callback's own share of the SyncWait. A late completion
// therefore still writes to live memory after report_sync has returned.
void sync_report_cb(op_ret result, void *arg) {
    auto *holder = static_cast<std::shared_ptr<SyncWait> *>(arg);
    {
        std::lock_guard<std::mutex> lk((*holder)->mu);
        (*holder)->result = result;
        (*holder)->done = true;
    }
    (*holder)->cv.notify_all();
    delete holder;
}

// __sf_dp_report_sync
op_ret report_sync(const char *cid, int filter, const char *dps, const char *time_text, uint32_t timeout_s,
                   uint32_t retransmit) {
    auto wait = std::make_shared<SyncWait>();
    // A second share for the callback. Once MQTT has accepted the report, sync_report_cb deletes
    // it; otherwise the branch below does.
    auto *holder = new std::shared_ptr<SyncWait>(wait);
    Report r{cid, true, filter, dps, time_text, true, timeout_s, sync_report_cb, holder};
    bool sent = false, accepted = false;
    std::string text;
    op_ret ret = report_core(r, &sent, &accepted, &text);
    if (!accepted) {
        // The callback never runs: nothing to wait for. The core already
        // marked what could not leave.
        delete holder;
        // For raw and state reports this replaces the confirmed state that report_failed has just
        // set, so that the DP does not count as delivered.
        if (!sent) PR_ERR("sync to report dp fail. %d", ret);
        else if (filter != DP_FILTER_OBJ && !retransmit) set_pv_stat(text.c_str(), DP_PV_NEVER, false);
        else if (filter != DP_FILTER_OBJ) set_pv_stat(text.c_str(), DP_PV_RESEND, false);
        // May be OPRT_OK although nothing went out, when each DP was filtered out.
        return ret;
    }
    {
        std::unique_lock<std::mutex> lk(wait->mu);
        // MQTT should report its own time-out first, so this wait is longer: a time-out of 10 s
        // waits up to 70 s. The sum is made in 64 bits so that a very large timeout_s cannot wrap
        // to a short wait.
        const auto limit = std::chrono::seconds(static_cast<int64_t>(timeout_s) + kSyncGraceS);
        // The condition covers a callback that finished before the wait began, as well as wake-ups
        // without cause.
        if (!wait->cv.wait_for(lk, limit, [&] { return wait->done; })) PR_ERR("report completion lost");
        ret = wait->result;
    }
    PR_DEBUG("report finish %d", ret);
    if (ret == OPRT_OK) {
        set_pv_stat(text.c_str(), DP_PV_CONFIRMED, true);
    } else if (filter == DP_FILTER_OBJ) {
        set_pv_stat(text.c_str(), DP_PV_RESEND, false);
        start_sync();
    } else {
        // Both states let the same value be sent again. They differ in queries and packs of known
        // values, where a DP marked as never reported is left out and one marked for re-sending is
        // included.
        set_pv_stat(text.c_str(), retransmit ? DP_PV_RESEND : DP_PV_NEVER, false);
    }
    return ret;
}

// The DPs text of one raw value ({"<id>":"<Base64>"}).
op_ret raw_dps(uint8_t dpid, const uint8_t *data, uint32_t len, std::string &dps) {
    if (!data && len) return OPRT_INVALID_PARM;
    // Base64 takes 4 characters for each started group of 3 bytes, plus the terminator: 4 bytes
    // need 4 * 2 + 1 = 9. The cast keeps the sum from wrapping for lengths near the 32-bit limit.
    std::vector<char> b64(4 * ((static_cast<size_t>(len) + 2) / 3) + 1);
    uni_base64_encode(data, b64.data(), len);
    auto o = json(cJSON_CreateObject());
    char key[8];
    std::snprintf(key, sizeof key, "%u", dpid);
    if (!o || !cJSON_AddStringToObject(o.get(), key, b64.data())) return OPRT_MALLOC_FAILED;
    dps = print(o.get());
    return OPRT_OK;
}

// Shared by both synchronous raw calls. It blocks until the outcome is known or the wait in
// report_sync runs out.
op_ret raw_report(const char *cid, uint8_t dpid, const uint8_t *data, uint32_t len, uint32_t timeout_s,
                  const char *time_text) {
    std::string dps;
    const op_ret r = raw_dps(dpid, data, len, dps);
    if (r != OPRT_OK) return r;
    // Raw DPs are sent again after a failure (retransmit 1).
    return report_sync(cid, DP_FILTER_RAW, dps.c_str(), time_text, timeout_s, 1);
}

static_assert(OPRT_DP_CONN_REPLACED == OPRT_MQTT_CONN_REPLACED, "the MQTT layer's code, passed on");

// A raw report published once and kept by MQTT until its PUBACK: its
// outcome updates the DP's state, then tells the caller.
struct RawSent {
    // The caller's callback, which may be null. Once MQTT accepts the report, this record belongs
    // to raw_sent_cb, which deletes it; until then sf_raw_dp_report_send owns it.
    sf_raw_dp_done then;
    void *arg;
    std::string text;  // the report as it went (set before it is published)
};

void raw_sent_cb(op_ret result, void *arg) {
    auto *s = static_cast<RawSent *>(arg);
    // The state is updated before the caller is told, so a callback that looks at the DP or
    // reports again finds the outcome already recorded.
    set_pv_stat(s->text.c_str(), result == OPRT_OK ? DP_PV_CONFIRMED : DP_PV_RESEND, result == OPRT_OK);
    if (s->then) s->then(result, s->arg);
    delete s;
}

// ---- Commands -----------------------------------------------------------------------

struct CmdTarget {
    std::string id;       // the DP list's device id
    // Points into the command's JSON, so it is valid only until gw_dev_cmd_cb deletes that tree.
    const char *cid;      // null for the device itself
};

// Step 1: the device a command names.
bool command_target(const cJSON *data, CmdTarget &t) {
    // "devId" wins over "cid" when both are present. A command that names neither is meant for the
    // station.
    const char *named = cJSON_GetStringValue(cJSON_GetObjectItem(data, "devId"));
    if (!named) named = cJSON_GetStringValue(cJSON_GetObjectItem(data, "cid"));
    t.cid = nullptr;
    t.id = own_id();
    // Naming the station by its own id, in any letter case, is the same as naming nothing: cid
    // stays null.
    if (named && strcasecmp(named, own_id()) != 0) {
        gw_dev_lock();
        // Only whether the device exists is kept. Its pointer is not carried out of the lock, and
        // later steps look it up again by id.
        const bool known = __get_dev_cntl_unlock(named) != nullptr;
        gw_dev_unlock();
        if (!known) {
            PR_ERR("can't find device");
            return false;
        }
        t.cid = named;
        t.id = named;
    }
    return true;
}

// Hands one raw value to the application. The record and its bytes are freed on return, so the
// application must copy what it wants to keep.
void call_raw(const CmdTarget &t, uint8_t cmd_tp, uint8_t dtt_tp, uint8_t dpid, const char *b64) {
    gw_app_cbs &cbs = get_gw_cntl()->app_cbs;
    const size_t n = std::strlen(b64);
    // Decoded bytes are fewer than the Base64 characters they come from, so room for the text's
    // length plus one is enough.
    auto *rec = static_cast<raw_dp_cmd *>(std::calloc(1, sizeof(raw_dp_cmd) + n + 1));
    if (!rec) {
        PR_ERR("malloc error");
        return;
    }
    const int len = uni_base64_decode(b64, rec->data);
    if (len < 0) {
        PR_ERR("raw dp %d: value is not Base64, dropped", dpid);
    } else if (cbs.dev_raw_dp_cb) {
        rec->cmd_tp = cmd_tp;
        rec->dtt_tp = dtt_tp;
        rec->cid = t.cid;
        rec->dpid = dpid;
        rec->len = static_cast<uint32_t>(len);
        cbs.dev_raw_dp_cb(rec);
    }
    std::free(rec);
}

// Steps 3-6 for a command whose target is known.
op_ret handle_command(uint8_t cmd_tp, cJSON *data) {
    CmdTarget t;
    if (!command_target(data, t)) return OPRT_COM_ERROR;
    const cJSON *ct = cJSON_GetObjectItem(data, "ctype");
    uint8_t dtt_tp = 0;
    // A missing "ctype", or one outside 0 to 3, leaves the type at 0, and the command is still
    // carried out.
    if (cJSON_IsNumber(ct)) {
        long long v = 0;
        if (cJSON_GetWholeNumber(ct, 0, 3, &v) == 0) dtt_tp = static_cast<uint8_t>(v);
        else PR_ERR("dp transfer type error type is :%g", cJSON_GetNumberValue(ct));
    }
    cJSON *dps = cJSON_GetObjectItem(data, "dps");
    if (!cJSON_IsObject(dps)) {
        PR_ERR("dps value not in json");
        return OPRT_CJSON_GET_ERR;
    }
    struct Raw {
        uint8_t id;
        const char *b64;
    };
    // Values are gathered under the lock and delivered after it. The application may report from
    // inside its callback, and building a report takes the same lock.
    std::vector<Raw> raws;
    std::vector<obj_dp_rec> recs;
    // Ids of the object DPs whose commanded value is the one already stored. A DP that was never
    // reported does not count, as its stored value is not yet known to anyone.
    std::vector<uint8_t> known;
    const uint32_t now = now_s();
    gw_dev_lock();
    for (cJSON *m = dps->child; m;) {
        // Read first, because an entry with an unknown id is removed from the list and freed
        // below.
        cJSON *next = m->next;
        uint8_t id = 0;
        dp_cntl *dp = dp_id_of(m->string, &id) ? __get_dev_dp_cntl_unlock(t.id.c_str(), id) : nullptr;
        if (!dp) {
            PR_ERR("DP ID %s Invalid", m->string ? m->string : "?");
            cJSON_Delete(cJSON_DetachItemViaPointer(dps, m));
        } else if (dp->desc.type == DP_TYPE_RAW) {
            if (cJSON_IsString(m)) raws.push_back({id, cJSON_GetStringValue(m)});
            else PR_ERR("raw dp %d: value is not a text, dropped", id);
        } else if (dp->desc.type == DP_TYPE_OBJ) {
            // A value the schema does not allow is dropped, not handed on
            // as 0, false or the first enum name.
            if (!check_obj_value(dp->desc, m)) {
                PR_ERR("dp %d: command value refused, dropped", id);
            } else {
                obj_dp_rec r{};
                r.dpid = id;
                r.type = dp->desc.prop_tp;
                r.time_stamp = now;
                // The text stays in the command's JSON, so the application may read it only during
                // its callback.
                if (dp->desc.prop_tp == DP_PROP_STR) r.value.dp_str = cJSON_GetStringValue(m);
                else r.value.dp_value = value_word(dp->desc, m);
                recs.push_back(r);
                if (dp->pv_stat != DP_PV_NEVER && same_value(*dp, m)) known.push_back(id);
            }
        }
        m = next;
    }
    gw_dev_unlock();
    // Raw values go out first, one call each. The object values follow together in a single
    // record.
    for (const Raw &r : raws) call_raw(t, cmd_tp, dtt_tp, r.id, r.b64);
    if (recs.empty()) return OPRT_OK;
    auto *cmd = static_cast<obj_dp_cmd *>(std::calloc(1, obj_dp_cmd_size(static_cast<uint32_t>(recs.size()))));
    if (!cmd) {
        PR_ERR("malloc error obj_dp_cnt:%u", static_cast<unsigned>(recs.size()));
        return OPRT_MALLOC_FAILED;
    }
    cmd->cmd_tp = cmd_tp;
    cmd->dtt_tp = dtt_tp;
    cmd->cid = t.cid;
    cmd->dps_cnt = static_cast<uint32_t>(recs.size());
    std::memcpy(cmd->dps, recs.data(), recs.size() * sizeof(obj_dp_rec));
    // True when the command changes nothing. One new value among several is enough to make it
    // false, and then no answer is sent from here.
    const bool all_known = known.size() == recs.size();
    auto answer = [&] {
        op_ret a = __sf_response_query_obj_dp(t.id.c_str(), known.data(), static_cast<uint32_t>(known.size()));
        if (a != OPRT_OK) PR_ERR("sf_obj_dp_qry_dpid error:%d  %d %d", a, cmd_tp, dtt_tp);
    };
    void (*cb)(const void *) = get_gw_cntl()->app_cbs.dev_obj_dp_cb;
    // The stored values are reported back before the application sees the command, except for
    // transfer type 3. With DP 1 already true, a command {"1":true} of type 0 is answered and then
    // handed on; with type 3 it is handed on first, and the answer reads the values as the
    // callback left them.
    if (all_known && dtt_tp != 3) answer();
    if (cb) cb(cmd);
    if (all_known && dtt_tp == 3) answer();
    std::free(cmd);
    return OPRT_OK;
}

// __sf_gw_dev_cmd_cb
void gw_dev_cmd_cb(msg_data_t *msg) {
    if (!msg || !msg->data) return;
    sf_gw_dev_cmd rec;
    // The record is copied out so that the message buffer can be freed at once. The JSON tree it
    // points to is separate and stays alive.
    std::memcpy(&rec, msg->data, sizeof rec);
    Free(msg->data);
    PR_DEBUG("Rev Cmd %u", rec.tp);
    op_ret r = handle_command(static_cast<uint8_t>(rec.tp), rec.cmd_js);
    if (r != OPRT_OK) PR_ERR("__smt_frm_cmd_prep error:%d", r);
    // The queue passed ownership of the tree to this function. It must be the last step, since the
    // target id and text values handed to the application point into it.
    cJSON_Delete(rec.cmd_js);
}

// ---- Synchronisation ------------------------------------------------------------------

// __tmm_dp_sync_cb
void dp_sync_cb(tm_msg *) { sf_dp_sync_run(); }

// __sf_pack_local_obj_data, on a locked list.
std::string pack_values(dev_cntl &dev, uint32_t max_len, bool *complete, bool reset_flow, bool all_known) {
    auto out = json(cJSON_CreateObject());
    uint32_t est = 0;
    *complete = true;
    for (uint8_t i = 0; out && i < dev.dp_num; ++i) {
        dp_cntl &dp = dev.dp[i];
        const dp_desc &d = dp.desc;
        // The re-sending run takes values marked for sending again and those still pending;
        // build_output then drops a pending one whose value is unchanged, unless the DP is set to
        // go out each time. With all_known set, whatever was reported at least once is taken.
        const bool wanted = all_known ? dp.pv_stat != DP_PV_NEVER
                                      : dp.pv_stat == DP_PV_RESEND || dp.pv_stat == DP_PV_PENDING;
        if (d.mode == DP_MODE_OTHER || d.type != DP_TYPE_OBJ || d.stat != 0 || !wanted) {
            PR_DEBUG("Skip DP ID %d", d.id);
            continue;
        }
        add_value(out.get(), dp);
        // Clears the count so that check_flow does not hold back the re-send that follows.
        if (reset_flow) dp.flow_cnt = 0;
        // A rough share for id, quotes, separators and a short value; text and enum contents are
        // added below.
        est += 10;
        if (d.prop_tp == DP_PROP_STR && d.str_val) est += static_cast<uint32_t>(std::strlen(d.str_val));
        if (d.prop_tp == DP_PROP_ENUM && dp.val >= 0 && dp.val < d.lmt_a && d.enum_names)
            est += static_cast<uint32_t>(std::strlen(d.enum_names[dp.val]));
        // Tested after the DP was added, so the text may pass the limit but a long value cannot
        // block progress for good. With a limit of 300 and DPs at 10 each, the 30th ends the pack.
        // It is incomplete if the list goes on, even when the remaining DPs would be skipped.
        if (max_len && est >= max_len) {
            PR_DEBUG("reach MaxLen %u %u", est, max_len);
            *complete = i + 1 >= dev.dp_num;
            break;
        }
    }
    if (!out || !out->child) {
        PR_DEBUG("Nothing To Pack");
        return "";
    }
    return print(out.get());
}

}  // namespace

// ---- Public calls ---------------------------------------------------------------------

extern "C" size_t obj_dp_cmd_size(uint32_t cnt) { return sizeof(obj_dp_cmd) + cnt * sizeof(obj_dp_rec); }

// May be called again: after a success it does nothing, and after a failure it starts over, since
// inited is set only at the end.
extern "C" op_ret smart_frame_init(void) {
    std::lock_guard<std::mutex> lk(g_sf.mu);
    if (g_sf.inited) {
        PR_DEBUG("smart frame has been inited");
        return OPRT_OK;
    }
    op_ret r = system_timer_init();
    if (r != OPRT_OK) {
        PR_ERR("system_timer_init fails %d", r);
        return r;
    }
    r = cmmod_init();
    if (r != OPRT_OK) {
        PR_ERR("cmmod_init fails %d", r);
        return r;
    }
    // A random start from 0 to 65535. It is drawn here and not through sf_get_serial_no, because
    // that function locks the same mutex, which is not recursive.
    if (!g_sf.sn_set) {
        g_sf.sn = uni_system_random_u32() % 65536u;
        g_sf.sn_set = true;
        PR_DEBUG("first serial number: %u", g_sf.sn);
    }
    uint16_t id = 0;
    r = cmmod_get_free_msgid(&id);
    if (r != OPRT_OK) {
        PR_ERR("cmmod_get_free_msgid fails %d %d", r, id);
        return r;
    }
    r = cmmod_reg_msgcb(id, gw_dev_cmd_cb);
    if (r != OPRT_OK) {
        PR_ERR("cmmod_reg_msgcb fails %d %d", r, id);
        return r;
    }
    r = cmmod_cr_tm_msg_hand(dp_sync_cb, nullptr, &g_sf.sync_tm);
    if (r != OPRT_OK) {
        PR_ERR("cmmod_cr_tm_msg_hand fails %d %d", r, id);
        // Without the timer the engine is not usable, so the registered command handler is taken
        // back before the failure is returned.
        cmmod_unreg_msgcb(id);
        return r;
    }
    g_sf.msg_id = id;
    g_sf.inited = true;
    return OPRT_OK;
}

// Draws the random start on first use, so it works before smart_frame_init. Only the start is
// below 65536; the number then rises by one per call and wraps at 32 bits.
extern "C" uint32_t sf_get_serial_no(void) {
    std::lock_guard<std::mutex> lk(g_sf.mu);
    if (!g_sf.sn_set) {
        g_sf.sn = uni_system_random_u32() % 65536u;
        g_sf.sn_set = true;
        PR_DEBUG("first serial number: %u", g_sf.sn);
    }
    return g_sf.sn++;
}

// Builds a block of serial number, length and text, with users as its starting reference count.
// Each user must be given back once, or the block is never freed. Null when there is no text or no
// memory.
extern "C" share_data *sf_mk_rfc_msg_data(const char *text, uint32_t users) {
    if (!text) return nullptr;
    const uint32_t len = static_cast<uint32_t>(std::strlen(text));
    std::vector<uint8_t> buf(sizeof(sf_rfc_data) + len + 1);
    auto *d = reinterpret_cast<sf_rfc_data *>(buf.data());
    d->sn = sf_get_serial_no();
    // The length leaves out the terminator, although it is copied too: set_pv_stat reads the data
    // as a C string.
    d->len = len;
    std::memcpy(d->data, text, len + 1);
    return CreateShareDataAndInit(buf.data(), static_cast<uint32_t>(buf.size()), 1, users);
}

// The record is copied but the JSON tree it points to is not. After OPRT_OK the tree belongs to
// gw_dev_cmd_cb, which deletes it; when the arguments or the engine's state are refused here, it
// stays with the caller.
extern "C" op_ret send_gw_dev_cmd(const sf_gw_dev_cmd *rec) {
    if (!rec || !rec->cmd_js) return OPRT_INVALID_PARM;
    if (!g_sf.inited) return OPRT_COM_ERROR;
    return cmmod_post_msg_copy(g_sf.msg_id, rec, sizeof *rec);
}

// Returns without waiting for the cloud, and the outcome reaches the DP state through
// async_report_cb. OPRT_OK may also mean that no value needed sending. Only a force_send of
// exactly 1 forces.
extern "C" op_ret sf_obj_dp_report_async(const char *cid, const char *dps, uint32_t force_send) {
    if (!dps) return OPRT_INVALID_PARM;
    Report r{cid, true, DP_FILTER_OBJ, dps, nullptr, force_send == 1, kAsyncTimeoutS, async_report_cb, nullptr};
    bool sent = false, accepted = false;
    return report_core(r, &sent, &accepted, nullptr);
}

// Blocks the caller for up to timeout_s plus the grace time. retransmit chooses the state after a
// failure: to be sent again, or as if never reported.
extern "C" op_ret sf_stat_dp_report_sync(const char *cid, const char *dps, const char *time_text, uint32_t timeout_s,
                                         uint32_t retransmit) {
    if (!dps) return OPRT_INVALID_PARM;
    return report_sync(cid, DP_FILTER_STAT, dps, time_text, timeout_s, retransmit);
}

extern "C" op_ret sf_raw_dp_report_sync(const char *cid, uint8_t dpid, const uint8_t *data, uint32_t len,
                                        uint32_t timeout_s) {
    return raw_report(cid, dpid, data, len, timeout_s, nullptr);
}

extern "C" op_ret sf_raw_dp_report_sync_with_time(const char *cid, uint8_t dpid, const uint8_t *data, uint32_t len,
                                                  uint32_t timeout_s, const char *time_text) {
    return raw_report(cid, dpid, data, len, timeout_s, time_text);
}

// Returns without waiting. The callback runs if, and only if, this returns OPRT_OK; after an error
// the caller still owns whatever arg points to.
extern "C" op_ret sf_raw_dp_report_send(const char *cid, uint8_t dpid, const uint8_t *data, uint32_t len,
                                        const char *time_text, sf_raw_dp_done cb, void *arg) {
    std::string dps;
    op_ret ret = raw_dps(dpid, data, len, dps);
    if (ret != OPRT_OK) return ret;
    auto *s = new RawSent{cb, arg, std::string()};
    Report r{cid, true, DP_FILTER_RAW, dps.c_str(), time_text, true, MQTT_QOS1_THIS_CONNECTION, raw_sent_cb, s};
    bool sent = false, accepted = false;
    ret = report_core(r, &sent, &accepted, &s->text);
    if (accepted) return OPRT_OK;
    // It never went out: no outcome comes.
    if (sent) set_pv_stat(s->text.c_str(), DP_PV_RESEND, false);
    delete s;
    PR_ERR("raw dp %u not sent: %d", dpid, ret);
    // A report dropped by its checks or by flow control comes back as OPRT_OK with nothing
    // published. It is turned into an error here, or the caller would wait for a callback that
    // does not come.
    return ret != OPRT_OK ? ret : OPRT_COM_ERROR;
}

// Passes a query on to the application, once per named device, or once for the station when no
// list of ids is given. An empty list of ids makes no call and still succeeds.
extern "C" op_ret sf_respone_obj_dp_query(cJSON *cid_arr, cJSON *dpid_arr) {
    if (!cJSON_IsArray(dpid_arr)) {
        PR_ERR("pDpIdArr is NULL");
        return OPRT_INVALID_PARM;
    }
    std::vector<uint8_t> ids;
    for (const cJSON *e = dpid_arr->child; e; e = e->next) {
        const double v = cJSON_GetNumberValue(e);
        if (cJSON_IsNumber(e) && v >= 0 && v <= 255) ids.push_back(static_cast<uint8_t>(v));
        else PR_ERR("query: dp id not a number in 0..255, skipped");
    }
    PR_DEBUG("dpid cnt< %u >:", static_cast<unsigned>(ids.size()));
    std::vector<uint8_t> buf(sizeof(dp_query_rec) + ids.size());
    // One record, reused for each device with only cid changed. It lives in the local buffer, so
    // the application must copy what it needs before returning.
    auto *q = reinterpret_cast<dp_query_rec *>(buf.data());
    q->cnt = static_cast<uint32_t>(ids.size());
    if (!ids.empty()) std::memcpy(q->dpid, ids.data(), ids.size());
    void (*cb)(const void *) = get_gw_cntl()->app_cbs.dev_dp_query_cb;
    if (cJSON_IsArray(cid_arr)) {
        for (const cJSON *c = cid_arr->child; c; c = c->next) {
            const char *cid = cJSON_GetStringValue(c);
            if (!cid) continue;
            PR_DEBUG("query cid:%s", cid);
            q->cid = cid;
            if (cb) cb(q);
        }
        return OPRT_OK;
    }
    if (!get_gw_dev_cntl()) {
        PR_ERR("get_gw_dev_cntl err");
        return OPRT_COM_ERROR;
    }
    q->cid = own_id();
    if (cb) cb(q);
    return OPRT_OK;
}

// Returns a text that the caller must release with Free, or null when the device is unknown,
// nothing qualifies or memory runs out. *complete is 0 only when the length limit ended the pack
// early.
extern "C" char *__sf_pack_local_obj_data(const char *dev_id, uint32_t max_len, int add_devid, int *complete,
                                          int reset_flow, int all_known) {
    bool done = true;
    std::string s;
    std::string id;
    gw_dev_lock();
    dev_cntl *dev = __get_dev_cntl_unlock(dev_id ? dev_id : own_id());
    if (dev && dev->dp) {
        id = dev->dev_if.id;
        s = pack_values(*dev, max_len, &done, reset_flow != 0, all_known != 0);
    }
    gw_dev_unlock();
    if (complete) *complete = done ? 1 : 0;
    if (s.empty()) return nullptr;
    if (add_devid) s = add_devid_time(s, id.c_str(), nullptr);
    auto *out = static_cast<char *>(Malloc(s.size() + 1));
    if (out) std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// Sends stored values over LAN and MQTT without touching their report state or flow counters. It
// takes the device lock, so handle_command calls it after unlocking.
extern "C" op_ret __sf_response_query_obj_dp(const char *dev_id, const uint8_t *ids, uint32_t cnt) {
    if (!ids && cnt) return OPRT_INVALID_PARM;
    auto out = json(cJSON_CreateObject());
    if (!out) {
        PR_ERR("create json fails");
        return OPRT_CR_CJSON_ERR;
    }
    std::string id;
    gw_dev_lock();
    dev_cntl *dev = __get_dev_cntl_unlock(dev_id ? dev_id : own_id());
    if (dev) id = dev->dev_if.id;
    for (uint32_t i = 0; dev && i < cnt; ++i) {
        dp_cntl *dp = __get_dev_dp_cntl_unlock(id.c_str(), ids[i]);
        if (!dp) {
            PR_ERR("dp id Invalid %d", ids[i]);
        } else if (dp->desc.type != DP_TYPE_OBJ || dp->desc.mode == DP_MODE_OTHER || dp->pv_stat == DP_PV_NEVER) {
            PR_DEBUG("dp id %d Skip", ids[i]);
        } else {
            add_value(out.get(), *dp);
        }
    }
    gw_dev_unlock();
    // After the unlock dev serves only as a found mark and is not followed; the id was copied for
    // that reason.
    if (!dev) return OPRT_KVS_NOT_FOUND;
    // If all DPs were skipped, the answer still goes out, with an empty "dps" object.
    const std::string text = add_devid_time(print(out.get()), id.c_str(), nullptr);
    // One user for the LAN path, which takes its own, and one released here after the MQTT call.
    share_data *blk = sf_mk_rfc_msg_data(text.c_str(), 2);
    if (!blk) {
        PR_ERR("json print fails");
        return OPRT_MALLOC_FAILED;
    }
    op_ret lr = lan_dp_sata_report(blk, 4);
    if (lr != OPRT_OK && lr != OPRT_LAN_NO_CLIENT) PR_ERR("lan_dp_sata_report error:%d", lr);
    op_ret r = mqc_obj_dp_query(blk);
    if (r != OPRT_OK) PR_ERR("mqc_obj_dp_query error:%d", r);
    release_block(blk);
    return r;
}

extern "C" void sf_dp_sync_start(void) { start_sync(); }

extern "C" void sf_dp_sync_stop_for_test(void) {
    if (g_sf.sync_tm) cmmod_stop_tm_msg(g_sf.sync_tm);
}

extern "C" void sf_dp_sync_run(void) {
    const uint8_t nw = get_gw_nw_status();
    // Asks for more than report_core, which refuses only status 0. Below 2 the run just arms
    // itself again, so it keeps polling until the connection is there.
    if (nw < 2) {
        PR_DEBUG("NetWork Unavailable. schedule again, %d", nw);
        start_sync();
        return;
    }
    // The ids are copied first, because packing and reporting take the device lock themselves. A
    // device removed in the meantime is simply not found.
    std::vector<std::string> ids;
    gw_dev_lock();
    for (dev_cntl *d = get_gw_cntl()->dev_list; d; d = d->next)
        if (!d->deleted) ids.emplace_back(d->dev_if.id);
    gw_dev_unlock();
    for (const std::string &id : ids) {
        PR_DEBUG("Start To Sync Dev:%s", id.c_str());
        int complete = 1;
        char *packed = __sf_pack_local_obj_data(id.c_str(), kSyncMaxLen, 0, &complete, 1, 0);
        // Another run takes up the rest. Values confirmed by then drop out of the pack, which
        // makes room for those further down the list.
        if (!complete) {
            PR_DEBUG("DP Msg Too Long, schedule again");
            start_sync();
        }
        if (!packed) continue;
        // Goes to MQTT only, and without force: the values come from the store, so those marked
        // for re-sending pass because of their state.
        Report r{id.c_str(), false, DP_FILTER_OBJ, packed, nullptr, false, kSyncTimeoutS, async_report_cb, nullptr};
        bool sent = false, accepted = false;
        op_ret ret = report_core(r, &sent, &accepted, nullptr);
        Free(packed);
        // Being offline needs no extra start here, as report_failed has already marked the values
        // and armed the timer.
        if (ret != OPRT_OK && ret != OPRT_MQTT_OFFLINE) {
            PR_ERR("__sf_dp_report_aysnc fail %d, schedule again", ret);
            start_sync();
        } else {
            PR_DEBUG("sync result:%d", ret);
        }
    }
    PR_DEBUG("Sync Finish");
}
