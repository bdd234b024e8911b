// The public kova_iot_* calls: start-up entry points, DP composition and
// reports, the banner and the thin forwarders.
#include "kova_iot_api.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "adapter_platform.h"
#include "cloud_api.h"
#include "gw_cntl.h"
#include "gw_nw_cfg.h"
#include "gw_upgrade.h"
#include "kova/op_ret.h"
#include "log_serv.h"
#include "mqc_app.h"
#include "smart_frame.h"
#include "kova_tls.h"
#include "kv_storage.h"
#include "mem_pool.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_work_queue.h"

namespace {

// The database key: a constant of this program mixed with the build
// target, the same on every start of one build.
constexpr uint8_t kDbKeyBase[16] = {0x4B, 0x6F, 0x76, 0x61, 0x44, 0x6F, 0x6F, 0x72,
                                    0x53, 0x74, 0x61, 0x74, 0x69, 0x6F, 0x6E, 0x31};
// This table is used whole for one build target, with no mixing; db_key picks between it and
// kDbKeyBase.
constexpr uint8_t kDbKeyRts[16] = {0x72, 0x74, 0x73, 0x33, 0x39, 0x30, 0x33, 0x2D,
                                   0x6B, 0x6F, 0x76, 0x61, 0x2D, 0x64, 0x62, 0x31};

// Fills all 16 bytes of key in every case. The target "rts3903" gets its own table, and any other
// target is folded into kDbKeyBase byte by byte. The result goes straight to ws_db_init, so a
// change here hands the database another key for the same target.
void db_key(const char *target, uint8_t key[16]) {
    if (target && std::strcmp(target, "rts3903") == 0) {
        std::memcpy(key, kDbKeyRts, 16);
        return;
    }
    // A null target and an empty one both give n = 0, which leaves kDbKeyBase unchanged and keeps
    // the modulo below from dividing by zero.
    const size_t n = target ? std::strlen(target) : 0;
    // The target's characters repeat until 16 bytes are covered: with a target of 5 characters,
    // byte 7 is mixed with target[2]. Characters after the 16th have no effect.
    for (size_t i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(kDbKeyBase[i] ^ (n ? target[i % n] : 0));
}

// N comes from the array itself, so the size cannot disagree with the field. A text longer than N
// - 1 is cut, and a null one gives an empty field.
template <size_t N>
void copy_text(char (&dst)[N], const char *src) {
    // strncpy writes no terminator when the text fills its N - 1 bytes; the zero in the last byte
    // comes from here.
    std::memset(dst, 0, N);
    if (src) std::strncpy(dst, src, N - 1);
}

// The poll runs a shell tool: the timer thread only wakes the poll's own.
void nw_stat_timer_cb(uint16_t, void *) { gw_nw_stat_poll_wake(); }

// One record's DP text ("\"<id>\":<value>"), checked against its DP; the
// caller holds the device lock.
op_ret compose_one(const char *dev_id, const obj_dp_rec &r, uint32_t idx, std::string *out) {
    // The lookup result is used until the end of this function, which is why the caller's lock
    // must cover the whole call and not just the lookup.
    dp_cntl *dp = __get_dev_dp_cntl_unlock(dev_id, r.dpid);
    if (!dp) {
        PR_ERR("devid:%s dparr[%u]:%d not find", dev_id ? dev_id : "", idx, r.dpid);
        return OPRT_DP_NOT_FOUND;
    }
    if (r.type != dp->desc.prop_tp) {
        PR_ERR("dparr[%u] type not match.%d %d", idx, r.type, dp->desc.prop_tp);
        return OPRT_DP_TYPE_MISMATCH;
    }
    // The switch below takes every type it does not name for an enum and indexes enum_names with
    // it, so a type past the last known one has to stop here even when the DP declares it.
    if (r.type > DP_PROP_BITMAP) {
        PR_ERR("dparr[%u] type invalid %d", idx, r.type);
        return OPRT_COM_ERROR;
    }
    // For an enum lmt_a is the number of names: 3 allows the values 0, 1 and 2. The sign is tested
    // before the cast, since -1 would turn into 4294967295 and let nearly any index through.
    if (r.type == DP_PROP_ENUM && (dp->desc.lmt_a <= 0 || r.value.dp_enum >= static_cast<uint32_t>(dp->desc.lmt_a))) {
        PR_ERR("dparr[%u] enum value not match.%u %d", idx, r.value.dp_enum, dp->desc.lmt_a);
        return OPRT_DP_ENUM_RANGE;
    }
    // With a null out the record is only checked; __dp_data_composition uses this for its first
    // pass.
    if (!out) return OPRT_OK;
    *out += "\"" + std::to_string(r.dpid) + "\":";
    const char *text = nullptr;
    switch (r.type) {
    // Only the value 1 is reported as true; any other number gives false.
    case DP_PROP_BOOL: *out += r.value.dp_bool == 1 ? "true" : "false"; return OPRT_OK;
    case DP_PROP_VALUE: *out += std::to_string(r.value.dp_value); return OPRT_OK;
    case DP_PROP_BITMAP: *out += std::to_string(r.value.dp_bitmap); return OPRT_OK;
    // A null string is reported as an empty text, not as an error.
    case DP_PROP_STR: text = r.value.dp_str ? r.value.dp_str : ""; break;
    default: text = dp->desc.enum_names[r.value.dp_enum]; break;
    }
    // Texts are JSON-escaped: a quote or backslash stays part of the value.
    cJSON *s = cJSON_CreateString(text);
    // When creating the string fails, quoted stays null as well, so one test below covers both
    // failures; cJSON_Delete accepts null. By then out already holds the DP's id, so the caller
    // must drop the text after an error.
    char *quoted = s ? cJSON_PrintUnformatted(s) : nullptr;
    cJSON_Delete(s);
    if (!quoted) return OPRT_MALLOC_FAILED;
    *out += quoted;
    // The printed text belongs to cJSON's allocator and goes back through cJSON_free, not through
    // Free.
    cJSON_free(quoted);
    return OPRT_OK;
}

// Copies the text with its terminator into a Malloc block, because the composed texts leave this
// module as plain pointers that are released with Free. Returns null when there is no memory.
char *to_malloc(const std::string &s) {
    char *p = static_cast<char *>(Malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Turns the compiler's date and time texts into one sortable stamp. They are those of this source
// file's compilation, so the stamp moves only when this file is compiled again.
std::string build_banner() {
    static const char *months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char *date = __DATE__;  // "Mmm dd yyyy"
    // The position in the list gives the month: "Mar" is found at offset 6, and 6 / 3 + 1 = 3.
    int month = static_cast<int>((std::strstr(months, std::string(date, 3).c_str()) - months) / 3) + 1;
    // The compiler pads a one-digit day with a blank, which atoi skips: "Jan  5 2030" gives day 5
    // from offset 4 and year 2030 from offset 7.
    int day = std::atoi(date + 4), year = std::atoi(date + 7);
    int hh = 0, mm = 0, ss = 0;
    std::sscanf(__TIME__, "%d:%d:%d", &hh, &mm, &ss);
    char build[96];
    std::snprintf(build, sizeof build, "%04d_%02d_%02d_%02d_%02d_%02d", year, month, day, hh, mm, ss);
    return std::string("<KOVA IPC SDK V:4.8.6 >\r\n") +
           "< KOVA IOT SDK V:4.1.1 BS:30.01_PT:2.2_LAN:3.3_CAD:1.0.1_CD:1.0.0 >\r\n" +
           "IPC DEFS < ENABLE_ECHO_SHOW:0 ENABLE_CHROMECAST:0 ENABLE_CLOUD_STORAGE:1 >'\r\n" + "< BUILD AT:" + build +
           " BY kova FOR linux_wifi_wired AT arm-buildroot-linux-uclibcgnueabihf-soc >\r\n";
}

// Shared answer of the subdevice calls at the end of the file: they log, do nothing else and fail.
op_ret not_built() {
    PR_ERR("ENABLE_SUBDEVICE is not enabled when build");
    return OPRT_COM_ERROR;
}

}  // namespace

// ---- Start-up --------------------------------------------------------------------------

extern "C" op_ret kova_iot_init_params(const char *fs_storage_path, const kova_iot_init_param *p) {
    // The steps run in a fixed order and the first failure ends the start-up with its code. Steps
    // that already succeeded are not undone here.
    op_ret r = adapter_platform_init();
    if (r != OPRT_OK) {
        PR_ERR("adapter_platform_init err %d", r);
        return r;
    }
    // The argument wins over the path in the parameter record, which is looked at only when the
    // argument is null. An empty argument is not null and is passed on as it is.
    const char *path = fs_storage_path;
    if (!path && p && p->storage_path[0]) path = p->storage_path;
    if (!path) {
        PR_ERR("NULL fs_storge_path");
        PR_ERR("db init fails %d", OPRT_INVALID_PARM);
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("init fs. Path: %s ", path);
    uint8_t key[16];
    db_key(p ? p->build_target : nullptr, key);
    r = ws_db_init(path, key, sizeof key);
    if (r != OPRT_OK) {
        PR_ERR("db init fails %d", r);
        return r;
    }
    r = smart_frame_init();
    if (r != OPRT_OK) {
        PR_ERR("smart frame init fails %d", r);
        return r;
    }
    r = log_serv_init(p ? p->build_target : nullptr, path);
    if (r != OPRT_OK) {
        PR_ERR("log_serv_init err %d", r);
        return r;
    }
    r = ko_work_queue_init();
    if (r != OPRT_OK) {
        PR_ERR("ko_work_queue init fails %d", r);
        return r;
    }
    r = kova_tls_init();
    // As the last step it needs no early return: its error is logged and returned by the line
    // below.
    if (r != OPRT_OK) PR_ERR("kova tls init fails %d", r);
    return r;
}

// Stores the device's identity, and resets the stored state only when that identity differs from
// the stored one. Calling it with the same values on every start therefore writes nothing and
// keeps the device as it was. The SSID and password may be null and then count as empty.
extern "C" op_ret kova_iot_set_gw_base_if(const char *uuid, const char *auth_key, const char *ap_ssid,
                                          const char *ap_passwd) {
    if (!uuid || !*uuid || !auth_key || !*auth_key) return OPRT_INVALID_PARM;
    gw_bi now;
    std::memset(&now, 0, sizeof now);
    // The comparison below uses these cut copies, not the arguments, so a text too long for its
    // field still equals what an earlier call stored.
    copy_text(now.uuid, uuid);
    copy_text(now.auth_key, auth_key);
    copy_text(now.ap_ssid, ap_ssid);
    copy_text(now.ap_passwd, ap_passwd);
    gw_bi stored;
    std::memset(&stored, 0, sizeof stored);
    // A failed read counts as no stored identity: the region and test flag then stay zero and the
    // write goes ahead.
    if (wd_gw_base_if_read(&stored) == OPRT_OK) {
        // Only the identity decides: the stored region and test flag stay.
        if (!std::strcmp(stored.uuid, now.uuid) && !std::strcmp(stored.auth_key, now.auth_key) &&
            !std::strcmp(stored.ap_ssid, now.ap_ssid) && !std::strcmp(stored.ap_passwd, now.ap_passwd))
            return OPRT_OK;
        std::memcpy(now.country_code, stored.country_code, sizeof now.country_code);
        now.prod_test = stored.prod_test;
    }
    op_ret r = wd_gw_base_if_write(&now);
    if (r != OPRT_OK) return r;
    // A new identity starts from an all-zero state record and without the stored device records of
    // the old one.
    gw_wsm wsm;
    std::memset(&wsm, 0, sizeof wsm);
    r = wd_gw_wsm_write(&wsm);
    if (r != OPRT_OK) return r;
    return wd_dev_if_delete_all();
}

// Fills the start record from the two mode arguments and passes it to gw_cntl_init. Only cbs, pk
// and fw_ver are checked for null here; mcu_ver goes on unchecked.
extern "C" op_ret kova_iot_wf_mcu_dev_init(uint8_t cfg_mthd, uint8_t start_mode, const gw_app_cbs *cbs,
                                           const char *pk, const char *fw_ver, const char *mcu_ver) {
    if (!cbs || !pk || !fw_ver) return OPRT_INVALID_PARM;
    gw_init_rec rec{0, cfg_mthd, 0, start_mode};
    gw_cntl &g = *get_gw_cntl();
    // In place before the start-up so a factory reset's status 2 reaches
    // the application.
    if (!g.inited) g.app_cbs = *cbs;
    // The addresses are compared, not the texts: the SoC variant passes fw_ver twice and gets 0,
    // while equal version texts in two buffers give 1.
    op_ret r = gw_cntl_init(&rec, pk, fw_ver, mcu_ver, mcu_ver == fw_ver ? 0 : 1, nullptr, 0);
    // When the control was already initialised the copy above was skipped, so the new callbacks
    // take effect here, and only after a success.
    if (r == OPRT_OK) g.app_cbs = *cbs;
    return r;
}

extern "C" op_ret kova_iot_wf_soc_dev_init(uint8_t cfg_mthd, uint8_t start_mode, const gw_app_cbs *cbs,
                                           const char *pk, const char *fw_ver) {
    return kova_iot_wf_mcu_dev_init(cfg_mthd, start_mode, cbs, pk, fw_ver, fw_ver);
}

// The timer is made on the first call and kept. A later call replaces the callback and restarts
// the same timer with the new interval.
extern "C" op_ret kova_iot_reg_get_wf_nw_stat_cb_params(gw_nw_stat_cb cb, uint32_t interval_s) {
    if (!cb) return OPRT_INVALID_PARM;
    gw_cntl &g = *get_gw_cntl();
    PR_NOTICE("register wifi network monitor. interval:%u", interval_s);
    if (g.nw_stat_timer == 0) {
        op_ret r = system_timer_init();
        if (r == OPRT_OK) r = sys_add_timer(nw_stat_timer_cb, nullptr, &g.nw_stat_timer);
        if (r != OPRT_OK) {
            // Zero means no timer yet, so after a failure the next call tries to create it again.
            g.nw_stat_timer = 0;
            return r;
        }
    }
    g.nw_stat_cb = cb;
    // Seconds become milliseconds in 32 bits, so the interval must not exceed 4294967 s; 5 s gives
    // 5000.
    return sys_start_timer(g.nw_stat_timer, interval_s * 1000, 1);
}

// Points into the live control record, not at a copy: the caller must not free it, and sees later
// changes of the id.
extern "C" const char *kova_iot_get_gw_id(void) { return get_gw_cntl()->gw_if.id; }

// This is the state number itself, not a yes or no; the LAN agent uses the local key only at 2.
extern "C" uint8_t kova_iot_get_gw_active(void) { return get_gw_cntl()->gw_wsm.stat; }

// Built on the first call and kept for the life of the program, so the returned pointer stays
// valid and is not freed by the caller.
extern "C" const char *kova_iot_get_sdk_banner(void) {
    static const std::string banner = build_banner();
    return banner.c_str();
}

// ---- DP composition and reports ---------------------------------------------------------

extern "C" op_ret __dp_data_composition(const char *dev_id, const obj_dp_rec *recs, uint32_t cnt, char **dp_json,
                                        char **time_json) {
    // time_json may be null when the caller wants no times; the other arguments are required, and
    // cnt must be at least 1 for the comma replacement below.
    if (!recs || cnt == 0 || !dp_json) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    // The records are read under the device lock: an unbind and its
    // deferred release cannot take them away meanwhile.
    gw_dev_lock();
    // Two passes: the first checks every record and notes whether any has a time, the second
    // builds the text. A bad last record is thus found before any text is composed.
    op_ret r = OPRT_OK;
    bool any_time = false;
    for (uint32_t i = 0; i < cnt && r == OPRT_OK; ++i) {
        r = compose_one(dev_id, recs[i], i, nullptr);
        any_time |= recs[i].time_stamp != 0;
    }
    std::string dps = "{", times = "{";
    for (uint32_t i = 0; i < cnt && r == OPRT_OK; ++i) {
        r = compose_one(dev_id, recs[i], i, &dps);
        // Each record leaves a comma behind, and the last one is overwritten with the closing
        // brace: {"1":true,"2":5, becomes {"1":true,"2":5}.
        dps += ",";
        if (recs[i].time_stamp) times += "\"" + std::to_string(recs[i].dpid) + "\":" + std::to_string(recs[i].time_stamp) + ",";
    }
    // From here on only the composed strings are used, so the allocations and logging below do not
    // hold up other users of the device lock.
    gw_dev_unlock();
    // On any error the caller's output pointers are left untouched.
    if (r != OPRT_OK) return r;
    dps.back() = '}';
    char *dp_out = to_malloc(dps);
    char *time_out = nullptr;
    if (!dp_out) {
        PR_ERR("malloc fail %zu", dps.size());
        return OPRT_MALLOC_FAILED;
    }
    // any_time must be checked first: without a stamped record times is a lone opening brace,
    // which the replacement would overwrite.
    if (time_json && any_time) {
        times.back() = '}';
        time_out = to_malloc(times);
        if (!time_out) {
            PR_ERR("malloc fail %zu", times.size());
            Free(dp_out);
            return OPRT_MALLOC_FAILED;
        }
        PR_DEBUG("dp time:%s", time_out);
    }
    PR_DEBUG("dp compo:%s", dp_out);
    *dp_json = dp_out;
    // Null here means that no record had a time. On success the caller owns both texts and
    // releases them with Free.
    if (time_json) *time_json = time_out;
    return OPRT_OK;
}

// Passes no place for times, so time stamps in the records are dropped on this path;
// dev_report_dp_stat_sync is the one that sends them.
extern "C" op_ret dev_report_dp_json_async(const char *dev_id, const obj_dp_rec *recs, uint32_t cnt,
                                           uint32_t flags) {
    char *json = nullptr;
    op_ret r = __dp_data_composition(dev_id, recs, cnt, &json, nullptr);
    if (r != OPRT_OK) {
        PR_ERR("dp composition fail.ret:%d", r);
        return r;
    }
    r = sf_obj_dp_report_async(dev_id, json, flags);
    if (r != OPRT_OK) PR_ERR("dp report async fail.ret:%d", r);
    // The text is freed whether or not the report was accepted.
    Free(json);
    return r;
}

extern "C" op_ret dev_report_dp_stat_sync(const char *dev_id, const obj_dp_rec *recs, uint32_t cnt,
                                          uint32_t timeout_s, uint32_t flags) {
    char *json = nullptr, *times = nullptr;
    op_ret r = __dp_data_composition(dev_id, recs, cnt, &json, &times);
    if (r != OPRT_OK) {
        PR_ERR("dp composition fail.ret:%d", r);
        return r;
    }
    r = sf_stat_dp_report_sync(dev_id, json, times, timeout_s, flags);
    Free(json);
    if (times) Free(times);
    return r;
}

// Raw data goes on without passing through __dp_data_composition, so none of its type and range
// checks apply here.
extern "C" op_ret dev_report_dp_raw_sync(const char *dev_id, uint8_t dp_id, const uint8_t *data, uint32_t len,
                                         uint32_t timeout_s) {
    return sf_raw_dp_report_sync(dev_id, dp_id, data, len, timeout_s);
}

extern "C" op_ret dev_report_dp_raw_sync_with_time(const char *dev_id, uint8_t dp_id, const uint8_t *data,
                                                   uint32_t len, uint32_t timeout_s, const char *time_text) {
    return sf_raw_dp_report_sync_with_time(dev_id, dp_id, data, len, timeout_s, time_text);
}

// Returns the description inside the DP's own record, or null for an unknown DP; the caller must
// not free it.
extern "C" const dp_desc *kova_iot_get_dp_prop(const char *dev_id, uint8_t dp_id) {
    dp_cntl *dp = get_dev_dp_cntl(dev_id, dp_id);
    return dp ? &dp->desc : nullptr;
}

// ---- Forwarders ---------------------------------------------------------------------------

extern "C" op_ret kova_iot_wf_gw_unactive(void) {
    op_ret r = gw_unactive(0);
    if (r != OPRT_OK) PR_ERR("gw_unactive error");
    return r;
}

// Accepts only 2 and 3, stored as start_mode 0 and 1. Any other number is refused before anything
// changes.
extern "C" op_ret iot_wf_gw_unactive_custom_mode(uint32_t mode) {
    PR_NOTICE("gw unactive with specific mode:%u", mode);
    if (mode != 2 && mode != 3) {
        PR_ERR("wifi mode invalid:%u only support ap first/smart first", mode);
        return OPRT_COM_ERROR;
    }
    // Set before the call below, so the unactivation runs with the new start mode in place. It is
    // not put back if that call fails.
    get_gw_cntl()->start_mode = mode == 2 ? 0 : 1;
    return kova_iot_wf_gw_unactive();
}

extern "C" op_ret kova_iot_wifi_user_cfg(const char *ssid, const char *passwd, const char *token) {
    return gw_wifi_user_cfg(ssid, passwd, token);
}

extern "C" op_ret kova_iot_httpc_common_post(const char *api, const char *ver, const char *uuid, const char *dev_id,
                                             char *data, uint32_t size, const char *other, void **result) {
    // Turned on before the request goes out and not turned off again here; the JSON variant below
    // does the same.
    kova_tls_set_load_cert(1);
    return httpc_gw_common_post(api, ver, uuid, dev_id, data, size, other, result);
}

extern "C" op_ret kova_iot_httpc_post_json(const char *api, const char *ver, const char *uuid, const char *dev_id,
                                           const char *data, const char *other, void **result) {
    kova_tls_set_load_cert(1);
    return httpc_common_post(api, ver, uuid, dev_id, data, other, result);
}

extern "C" op_ret kova_iot_upgrade_gw(const fw_ug *ug, ug_data_cb data_cb, ug_notify_cb notify_cb, void *user_arg,
                                      uint32_t auto_rept, uint32_t buf_size) {
    // The order differs from this call's own: user_arg comes before notify_cb.
    return gw_upgrade_start(nullptr, ug, data_cb, user_arg, notify_cb, auto_rept, buf_size);
}

extern "C" void kova_iot_upgrade_gw_not_burned(void) { gw_upgrade_not_burned(); }

extern "C" op_ret kova_iot_dev_upgd_progress_rept(uint32_t percent, const char *dev_id, uint8_t channel) {
    // The channel number is converted by gw_upgrd_tp_chg first; callers pass the unconverted one.
    return mqc_upgd_progress_rept_v41(percent, dev_id, gw_upgrd_tp_chg(channel));
}

extern "C" op_ret kova_iot_mqc_app_reg_cb(uint32_t protocol, mqc_proto_cb handler) {
    return mqc_app_register_cb(protocol, handler);
}

extern "C" op_ret kova_iot_mqc_get_wakeup_data(uint8_t *buf, uint32_t *size) { return mqc_get_wakeup_data(buf, size); }
extern "C" op_ret kova_iot_mqc_book_wakeup_topic(void) { return mqc_book_wakeup_topic(); }
extern "C" op_ret kova_iot_mqc_book_additional_topic(const char *topic) { return mqc_book_additional_topic(topic); }
extern "C" int kova_iot_mqc_get_socket_fd(void) { return mqc_get_socket_fd(); }
extern "C" op_ret kova_iot_mqc_prot_data_rept_seq(uint32_t protocol, const char *data) {
    return mqc_prot_data_rept_seq(protocol, data);
}
extern "C" op_ret kova_iot_mqc_send_msg_with_topic(const char *topic, uint32_t protocol, const char *data) {
    return mqc_send_mqtt_msg_with_topic(topic, protocol, data);
}

extern "C" op_ret kova_iot_set_log_attr(uint32_t level) { return uni_log_set_level(level); }
extern "C" op_ret kova_iot_set_log_file(FILE *stream) { return uni_log_set_file(stream); }
extern "C" op_ret kova_iot_set_log_ms_flag(uint32_t flag) { return uni_log_set_ms_flag(flag); }
extern "C" op_ret kova_iot_kv_write(const char *key, const uint8_t *value, uint32_t len) {
    return kvs_write(key, value, len);
}
extern "C" op_ret kova_iot_kv_read(const char *key, uint8_t **value, uint32_t *len) {
    return kvs_read(key, value, len);
}
extern "C" op_ret kova_iot_kv_free(uint8_t *value) { return kvs_free_data(value); }
extern "C" op_ret kova_iot_serialize(const ws_db_field *fields, uint32_t cnt, char **out, uint32_t *out_len) {
    return __ko_serialize(fields, cnt, out, out_len);
}
extern "C" op_ret kova_iot_deserialize(const char *text, ws_db_field *fields, uint32_t cnt) {
    return __ko_deserialize(text, fields, cnt);
}

// The calls from here on take no arguments and fail through not_built, so a program that names
// them still links and gets an error at run time.
extern "C" op_ret kova_iot_upgrade_dev_notify(void) { return not_built(); }
extern "C" op_ret kova_iot_gw_bind_dev_attr(void) { return not_built(); }
extern "C" op_ret kova_iot_gw_subdevice_update_versions(void) { return not_built(); }
extern "C" op_ret kova_iot_gw_unbind_dev(void) { return not_built(); }
extern "C" op_ret kova_iot_dev_online_stat_update(void) { return not_built(); }
extern "C" op_ret kova_iot_sys_mag_hb_init(void) { return not_built(); }
extern "C" op_ret kova_iot_set_dev_hb_timeout_cfg(void) { return not_built(); }
extern "C" op_ret kova_iot_fresh_dev_hb(void) { return not_built(); }
// Pointer results have no room for an error code, so null stands for the failure here and in the
// call below.
extern "C" void *kova_iot_get_dev_if(void) {
    not_built();
    return nullptr;
}
extern "C" void *kova_iot_dev_traversal(void) {
    not_built();
    return nullptr;
}
