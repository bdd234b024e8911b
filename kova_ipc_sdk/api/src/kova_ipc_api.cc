// The SDK's public calls: start-up of the cloud layer and thin calls for
// time, identity, data points, upgrade progress, Wi-Fi hand-over and logs.
#include "kova_ipc_api.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "board/board.h"
#include "cloud_api.h"
#include "gw_cntl.h"
#include "gw_upgrade.h"
#include "ipc_api_backend.h"
#include "ipc_api_test_hooks.h"
#include "ipc_meminfo.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_p2p_common.h"
#include "log_seq.h"
#include "mqc_app.h"
#include "notification.h"
#include "uni_log.h"
#include "uni_time.h"
#include "wf_nw_cfg.h"

namespace {

// The build target the cloud layer reports for this firmware.
constexpr const char *kBuildTarget = "arm-buildroot-linux-uclibcgnueabihf-soc";
// Credentials of Wi-Fi mode 2. Nothing in this device starts that mode.
constexpr const char *kUserCfgText = "kova";
constexpr uint32_t kNwStatIntervalS = 5;
constexpr uint32_t kDwellMinMs = 100;
constexpr uint32_t kDwellMaxMs = 2000;
// The three text limits count bytes without the terminating zero, so a buffer for such a text
// needs one more, as the token buffer of kova_ipc_thing_config_start has.
constexpr size_t kSsidMax = 32;
constexpr size_t kPasswdMax = 64;
constexpr size_t kTokenMax = 63;
constexpr uint32_t kProtoP2pStartup = 303;
constexpr uint32_t kProtoLivingMsg = 305;

// Null stands for the real table, so nothing has to be installed before the first call.
std::atomic<const ipc_api_backend *> g_backend{nullptr};
// Filled by kova_ipc_init_sdk and read by kova_ipc_start_sdk, and later by on_gw_status whenever
// the gateway reports. Its contents therefore have to stay in place once the gateway runs.
IpcSdkInitParam g_param;
log_seq *g_notify_seq = nullptr;
// Last sent upgrade progress: posix seconds in the high half, percent in
// the low half, so both change together.
std::atomic<uint64_t> g_progress{0};
// 1 once credentials were accepted by kova_ipc_direct_connect; kova_ipc_qrcode_recon_init puts it
// back to 0.
std::atomic<uint32_t> g_direct_connected{0};

// Loads the pointer afresh on each use, so a table set by a test takes effect from the next
// cloud-layer call on.
const ipc_api_backend &be() {
    const ipc_api_backend *b = g_backend.load();
    return b ? *b : *ipc_api_real_backend();
}

// The cloud layer counts months from 0 and years from 1900, the public record uses plain numbers:
// month 0 and year 124 become 1 and 2024.
void to_sdk_time(const uni_posix_tm &in, IpcSdkTime *out) {
    out->tm_sec = in.tm_sec;
    out->tm_min = in.tm_min;
    out->tm_hour = in.tm_hour;
    out->tm_mday = in.tm_mday;
    out->tm_mon = in.tm_mon + 1;
    out->tm_year = in.tm_year + 1900;
    out->tm_wday = in.tm_wday;
}

// The search stops at the field's size, so a field filled to its last byte is recognised without
// reading into the next one.
bool terminated(const char *field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// Has to pass before a field is used as a C string. The reserved bytes are left out because they
// are not text.
bool record_texts_terminated(const IpcSdkInitParam &p) {
    return terminated(p.storage_path, sizeof p.storage_path) && terminated(p.product_key, sizeof p.product_key) &&
           terminated(p.uuid, sizeof p.uuid) && terminated(p.auth_key, sizeof p.auth_key) &&
           terminated(p.firmware_version, sizeof p.firmware_version) &&
           terminated(p.device_name, sizeof p.device_name);
}

// Copies a text into a record field; false (and the field untouched) when
// it does not fit whole.
bool copy_text(char *dst, size_t size, const char *src) {
    // The length search is bounded by the field, and a length equal to size already means there is
    // no room for the zero. With size 4, "abc" gives 3 and is copied as 4 bytes, while "abcd"
    // gives 4 and is refused.
    const size_t n = strnlen(src, size);
    if (n >= size) return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

// The gateway's status callback gets an int; the application's takes the
// status byte.
void on_gw_status(int status) {
    if (g_param.net_status_cb) g_param.net_status_cb(static_cast<uint8_t>(status));
}

// Points into the gateway's own record and is not a copy: the caller must neither free nor change
// it.
const char *device_id() { return get_gw_cntl()->gw_if.id; }

// A text member of a credential object, or null when missing, not text,
// empty or longer than max.
const char *text_member(const cJSON *obj, const char *name, size_t max) {
    const cJSON *item = cJSON_GetObjectItem(obj, name);
    // cJSON_IsString is false for a null item, so a missing member needs no check of its own.
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return nullptr;
    const size_t n = std::strlen(item->valuestring);
    if (n == 0 || n > max) return nullptr;
    return item->valuestring;
}

// Reads an enum index written as decimal text; false for anything else.
bool parse_enum_text(const char *text, uint32_t *out) {
    // strtoul would skip leading blanks and take a sign, so the first character must be a digit.
    // This refuses "", " 3" and "-1".
    if (text == nullptr || *text < '0' || *text > '9') return false;
    // strtoul sets errno on overflow but never clears it, so an old value would make a good number
    // look bad.
    errno = 0;
    char *end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    // Each test catches another case: "3x" stops before the end of the text, and 4294967296 fails
    // by errno where long has 32 bits and by the comparison where it has 64.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFul) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Shared first step of the report calls that take a typed value: turns the untyped pointer into an
// engine record. After an error the record is incomplete and must not be sent. A null value or an
// unknown type gives -1, a bad enum text gives -2.
op_ret make_dp_rec(uint8_t dp_id, uint32_t type, const void *value, obj_dp_rec *rec) {
    if (value == nullptr) {
        PR_ERR("input error");
        return OPRT_COM_ERROR;
    }
    std::memset(rec, 0, sizeof *rec);
    rec->dpid = dp_id;
    switch (type) {
    case IPC_DP_TYPE_BOOL:
        // Reads a full 32-bit word, so value has to point to an aligned uint32_t; the address of a
        // one-byte bool would make it read past the variable.
        rec->value.dp_bool = static_cast<int32_t>(*static_cast<const uint32_t *>(value));
        break;
    case IPC_DP_TYPE_VALUE:
        // The word is taken as signed: 0xFFFFFFFF is reported as -1.
        rec->value.dp_value = static_cast<int32_t>(*static_cast<const uint32_t *>(value));
        break;
    case IPC_DP_TYPE_STRING:
        // Only the pointer is stored, so the caller's text has to stay valid while the record is
        // in use.
        rec->value.dp_str = static_cast<const char *>(value);
        break;
    case IPC_DP_TYPE_ENUM:
        if (!parse_enum_text(static_cast<const char *>(value), &rec->value.dp_enum)) {
            PR_ERR("enum value is not a number");
            return OPRT_INVALID_PARM;
        }
        break;
    case IPC_DP_TYPE_BITMAP:
        rec->value.dp_bitmap = *static_cast<const uint32_t *>(value);
        break;
    default:
        PR_ERR("type[%u] not support", type);
        return OPRT_COM_ERROR;
    }
    // Reached only for the types 0 to 4, so narrowing to a byte loses nothing.
    rec->type = static_cast<uint8_t>(type);
    return OPRT_OK;
}

// Whether a progress report goes out now, given the last one sent.
// Times are monotonic seconds counted from 1; 0 is "never reported".
bool progress_due(uint32_t now, uint32_t percent, uint32_t last_time, uint32_t last_percent) {
    // Both times are whole seconds, so a difference above 1 means 2 or more.
    if (last_time == 0 || now - last_time > 1) return true;
    // Within the spacing, after 50 was sent, 57 is dropped (not above 50 + 7), while 58 passes,
    // and so does 49, as when a download starts over. Near the end each step counts: 96 passes
    // after 95, but a second 95 does not.
    return percent > last_percent + 7 || percent < last_percent || (percent > 94 && percent > last_percent);
}

}  // namespace

void ipc_api_test_set_backend(const ipc_api_backend *b) { g_backend.store(b); }

// Leaves the backend table and the log sequence as they are; a test that set its own table has to
// take it back with ipc_api_test_set_backend(nullptr).
void ipc_api_test_reset(void) {
    std::memset(&g_param, 0, sizeof g_param);
    g_progress.store(0);
    g_direct_connected.store(0);
}

// ---- Start-up ----

extern "C" op_ret kova_ipc_init_sdk(const IpcSdkInitParam *param) {
    // Null pointers, unterminated texts and a path that is too long are all refused before g_param
    // is touched, so a bad record leaves an earlier one intact.
    if (param == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    if (!record_texts_terminated(*param)) {
        PR_ERR("input text not terminated");
        return OPRT_INVALID_PARM;
    }
    // The cloud layer's record holds 63 characters of the path where the
    // start record holds 64: a cut path would put the cloud layer's files
    // in another folder than the key-value files.
    if (strnlen(param->storage_path, sizeof param->storage_path) >= sizeof(kova_iot_init_param::storage_path)) {
        PR_ERR("storage path longer than %zu characters", sizeof(kova_iot_init_param::storage_path) - 1);
        return OPRT_INVALID_PARM;
    }
    std::memset(&g_param, 0, sizeof g_param);
    std::memcpy(&g_param, param, sizeof g_param);

    kova_iot_init_param p;
    // Fields not set below reach the cloud layer as zero.
    std::memset(&p, 0, sizeof p);
    if (!copy_text(p.build_target, sizeof p.build_target, kBuildTarget) ||
        !copy_text(p.storage_path, sizeof p.storage_path, g_param.storage_path))
        return OPRT_INVALID_PARM;  // both fit: checked above and by their sizes
    // The only cloud-layer step whose error ends the start-up. The two log steps after it are
    // helpers: their errors are logged and the call still returns 0.
    op_ret r = be().iot_init_params(g_param.storage_path, &p);
    if (r != OPRT_OK) {
        PR_ERR("kova_iot_init err %d", r);
        return r;
    }
    r = be().log_report_init();
    if (r != OPRT_OK) PR_ERR("httpc_ipc_log_report_init err %d", r);
    r = notify_log_seq_init(&g_notify_seq);
    if (r != OPRT_OK) PR_ERR("notify_log_seq_init err %d", r);
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_start_sdk(int wifi_mode, const char *token) {
    // The identity goes to the cloud layer whatever the mode.
    be().set_gw_base_if(g_param.uuid, g_param.auth_key, nullptr, nullptr);
    // Tested after the identity was handed on, so a call with a bad mode returns -2 but has still
    // set the identity.
    if (wifi_mode < IPC_WIFI_MODE_SMART_CFG || wifi_mode > IPC_WIFI_MODE_USER_CFG) {
        PR_ERR("kova sdk wifi mode is err %d", wifi_mode);
        return OPRT_INVALID_PARM;
    }
    // The camera's MQTT handlers, the P2P password check before connecting
    // and the camera's part of a reset, in place before the gateway can
    // connect.
    be().set_camera_hooks(iot_permit_mqtt_connect_cb, iot_register_extra_mqt_cb);
    be().set_reset_handler(iot_gw_reset_cb);

    // Static, so that the address given to the gateway stays valid after this function returns. A
    // second start would rewrite the same record.
    static gw_app_cbs cbs;
    std::memset(&cbs, 0, sizeof cbs);
    // The adapter is installed only if the application has a callback. The other members are
    // passed on directly, so a null one stays null.
    cbs.gw_status_cb = g_param.net_status_cb ? on_gw_status : nullptr;
    cbs.gw_ug_cb = g_param.upgrade_cb;
    cbs.gw_reset_cb = g_param.reset_cb;
    cbs.dev_obj_dp_cb = g_param.dp_cmd_cb;
    cbs.dev_raw_dp_cb = g_param.raw_dp_cmd_cb;
    cbs.dev_dp_query_cb = g_param.dp_query_cb;
    cbs.dev_ug_cb = nullptr;

    // 1 for smart config alone; the access point mode and the mode with given credentials both
    // start with 0.
    const uint8_t start_mode = wifi_mode == IPC_WIFI_MODE_SMART_CFG ? 1 : 0;
    op_ret r = be().wf_soc_dev_init(0, start_mode, &cbs, g_param.product_key, g_param.firmware_version);
    if (r != OPRT_OK) {
        PR_ERR("kova_iot_wf_soc_dev_init err %d", r);
        return r;
    }
    // The status poll calls the application's function directly, without on_gw_status, so the
    // application can hear a status by both ways. An error here is logged and the start goes on.
    r = be().reg_nw_stat_cb(g_param.net_status_cb, kNwStatIntervalS);
    if (r != OPRT_OK) PR_ERR("kova_iot_reg_get_wf_nw_stat_cb_params err %d", r);
    // The gateway is already started at this point, so an error returned from here does not mean
    // that nothing is running.
    r = be().lan_pro_cntl_init(0);
    if (r != OPRT_OK) {
        PR_ERR("lan_pro_cntl_init error:%d", r);
        return r;
    }
    // Credentials come last, once the gateway and the LAN agent have started.
    if (wifi_mode == IPC_WIFI_MODE_USER_CFG) be().wifi_user_cfg(kUserCfgText, kUserCfgText, token);
    return OPRT_OK;
}

// ---- Time and identity ----

extern "C" op_ret kova_ipc_get_service_time(uint32_t *time_utc, int32_t *zone) {
    if (time_utc == nullptr || zone == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    *time_utc = uni_time_get_posix();
    *zone = 0;
    // The zone was preset to 0, so the caller reads a defined value even if this call sets none.
    uni_get_time_zone_seconds(zone);
    PR_DEBUG("ipc get service time %u %d", *time_utc, *zone);
    // The result tells only whether the clock is synced: time and zone are already written, also
    // when -1 is returned.
    return uni_time_check_sync() == OPRT_OK ? OPRT_OK : OPRT_COM_ERROR;
}

extern "C" op_ret kova_ipc_get_service_time_force(uint32_t *time_utc, int32_t *zone) {
    op_ret r = kova_ipc_get_service_time(time_utc, zone);
    // Only -1 means "clock not set". Success and the -2 for null pointers leave here, which is why
    // the code below may use both pointers without testing them again.
    if (r != OPRT_COM_ERROR) return r;
    PR_NOTICE("no service time now, force sync");
    cJSON *result = nullptr;
    r = be().get_timer_cnt(0, &result);
    // The answer itself is not read, because the request is made for its effect on the clock.
    // cJSON_Delete accepts null, so this also fits a failed request that returned no object.
    cJSON_Delete(result);
    if (r != OPRT_OK) {
        PR_ERR("force sync of service time failed %d", r);
        return r;
    }
    // The second reading decides the result, so -1 is still possible if the answer did not set the
    // clock.
    r = kova_ipc_get_service_time(time_utc, zone);
    PR_NOTICE("got service time %u %d", *time_utc, *zone);
    return r;
}

extern "C" op_ret kova_ipc_get_utc_time(uint32_t *time_utc) {
    if (time_utc == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    *time_utc = uni_time_get_posix();
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_get_utc_tm(IpcSdkTime *tm) {
    if (tm == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    uni_posix_tm t;
    uni_get_utc_tm(&t);
    to_sdk_time(t, tm);
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_get_local_time(uint32_t posix, IpcSdkTime *tm) {
    if (tm == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    uni_posix_tm t;
    const op_ret r = uni_local_time_get_custom(posix, &t);
    // On an error *tm keeps its old contents.
    if (r != OPRT_OK) return r;
    to_sdk_time(t, tm);
    return OPRT_OK;
}

// The local-time conversion already adds the daylight-saving hour inside an
// interval; adding it here as well would put the clock two hours ahead.
extern "C" op_ret kova_ipc_get_local_time_dls(IpcSdkTime *tm) { return kova_ipc_get_local_time(0, tm); }

extern "C" op_ret kova_ipc_check_in_dls(uint32_t posix, uint32_t *in_dls) {
    if (in_dls == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    *in_dls = uni_is_in_sum_zone(posix) ? 1u : 0u;
    return OPRT_OK;
}

// Source 3 sets the clock without marking it as taken from the cloud.
extern "C" op_ret kova_ipc_set_service_time(uint32_t posix) { return uni_time_set_posix(posix, 3); }

// *len is the buffer size on entry and the id's length on return. With an id of 20 characters, 20
// is enough because no zero is added; the caller has to use the length and not treat buf as a C
// string.
extern "C" op_ret kova_ipc_get_device_id(char *buf, int32_t *len) {
    if (buf == nullptr || len == nullptr) {
        PR_ERR("buf or len is null");
        return OPRT_INVALID_PARM;
    }
    const char *id = device_id();
    // Bounded by the field's size, so an id that fills the field without a zero is still measured
    // correctly.
    const size_t n = strnlen(id, sizeof get_gw_cntl()->gw_if.id);
    // The sign is tested first because the cast would turn -1 into a huge size that passes the
    // comparison.
    if (*len < 0 || static_cast<size_t>(*len) < n) {
        PR_ERR("buf not enough");
        return OPRT_INVALID_PARM;
    }
    std::memcpy(buf, id, n);
    *len = static_cast<int32_t>(n);
    return OPRT_OK;
}

extern "C" const char *kova_ipc_get_sdk_info(void) { return kova_iot_get_sdk_banner(); }

extern "C" int kova_ipc_get_register_status(void) { return get_gw_cntl()->gw_wsm.stat; }

// 1 when the network status is "cloud" (7, or 8 beside an access point):
// the MQTT session is up, the station holds an address, and no state of the
// gateway's own stands for the network. Read with the Wi-Fi work mode as
// the network poll last read it: no shell tool runs on the caller's thread.
// With the session up, reachability 2 is exactly those two statuses.
extern "C" int kova_ipc_get_mqtt_status(void) {
    // Without a session the answer is 0, whatever the gateway's states say.
    if (get_mqc_conn_stat() == 0) return 0;
    const uint8_t ext = get_gw_ext_stat();
    if (ext == GW_EXT_NO_IDENTITY || ext == GW_EXT_CLOUD_UNREACHABLE || ext == GW_EXT_ALREADY_BOUND) return 0;
    return get_gw_nw_status() == 2 ? 1 : 0;
}

extern "C" op_ret kova_ipc_get_free_ram(uint32_t *kilobytes) {
    if (kilobytes == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    FILE *f = board_fopen("/proc/meminfo", "r");
    if (f == nullptr) {
        PR_ERR("open /proc/meminfo fail");
        return OPRT_COM_ERROR;
    }
    char text[4096];
    // One byte is kept back for the zero set below. A failed read gives n = 0, and the empty text
    // is then refused by the parser, so it ends as -1 too.
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    ipc_meminfo info;
    if (ipc_meminfo_parse(text, &info) != OPRT_OK) {
        PR_ERR("/proc/meminfo not understood");
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("total is %lu", static_cast<unsigned long>(info.total_kb));
    PR_DEBUG("mfree is %lu", static_cast<unsigned long>(info.free_kb));
    PR_DEBUG("cached is %lu", static_cast<unsigned long>(info.cached_kb));
    // Added in 64 bits and then capped, so an oversized sum shows as the largest 32-bit value and
    // does not wrap to a small one. Free 20000 and cached 15000 give 35000.
    const uint64_t sum = info.free_kb + info.cached_kb;
    *kilobytes = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
    return OPRT_OK;
}

// ---- Data points ----

extern "C" op_ret kova_ipc_dp_report(const char *dev_id, uint8_t dp_id, uint32_t type, const void *value,
                                     uint32_t cnt) {
    obj_dp_rec rec;
    const op_ret r = make_dp_rec(dp_id, type, value, &rec);
    if (r != OPRT_OK) return r;
    // The closing 1 is the only difference from kova_ipc_dp_report_async, which passes 0 and so
    // lets the engine drop unchanged values.
    return be().dp_json_async(dev_id, &rec, cnt, 1);
}

extern "C" op_ret kova_ipc_dp_report_async(const char *dev_id, uint8_t dp_id, uint32_t type, const void *value,
                                           uint32_t cnt) {
    obj_dp_rec rec;
    const op_ret r = make_dp_rec(dp_id, type, value, &rec);
    if (r != OPRT_OK) return r;
    return be().dp_json_async(dev_id, &rec, cnt, 0);
}

extern "C" op_ret kova_ipc_dp_report_sync(const char *dev_id, uint8_t dp_id, uint32_t type, const void *value,
                                          uint32_t cnt, uint32_t timeout_s) {
    obj_dp_rec rec;
    const op_ret r = make_dp_rec(dp_id, type, value, &rec);
    if (r != OPRT_OK) return r;
    return be().dp_stat_sync(dev_id, &rec, cnt, timeout_s, 1);
}

extern "C" op_ret kova_ipc_dp_report_raw_sync(const char *dev_id, uint8_t dp_id, const uint8_t *data,
                                              uint32_t len, uint32_t timeout_s) {
    // Nothing is checked here: pointer and length go on as given, and the cloud layer's code is
    // the result.
    return be().dp_raw_sync(dev_id, dp_id, data, len, timeout_s);
}

// ---- Firmware upgrade ----

extern "C" op_ret kova_ipc_firmware_upgrade_start(const fw_ug *fw, ug_data_cb data_cb, ug_notify_cb notify_cb,
                                                  void *arg) {
    // No automatic progress reports; the downloader's default buffer.
    return kova_iot_upgrade_gw(fw, data_cb, notify_cb, arg, 0, 0);
}

extern "C" void kova_ipc_firmware_not_burned(void) { kova_iot_upgrade_gw_not_burned(); }

extern "C" op_ret kova_ipc_upgrade_progress_report(uint32_t percent) {
    if (percent > 100) {
        PR_ERR("invalid percent %u.", percent);
        return OPRT_COM_ERROR;
    }
    // The spacing of reports is a duration, on the monotonic clock.
    const uint32_t now = static_cast<uint32_t>(board_monotonic_ms() / 1000) + 1;
    // Time and percent are claimed as one value before anything is sent, so of several threads
    // reporting the same step only the one whose exchange succeeds sends it.
    uint64_t last = g_progress.load();
    for (;;) {
        if (!progress_due(now, percent, static_cast<uint32_t>(last >> 32), static_cast<uint32_t>(last)))
            return OPRT_OK;
        const uint64_t next = (static_cast<uint64_t>(now) << 32) | percent;
        // When the exchange fails, last receives the value now stored, and the loop judges the
        // report again against it.
        if (g_progress.compare_exchange_weak(last, next)) break;
    }
    PR_NOTICE("mqtt report download percent:%u", percent);
    // A null device id means this device. The step is already recorded, so a failed send is not
    // repeated, and the next report is measured against it.
    const op_ret r = be().upgd_progress_rept(percent, nullptr, gw_upgrd_tp_chg(0));
    if (r != OPRT_OK) PR_ERR("kova_iot_dev_upgd_progress_rept err:%d", r);
    // 0 is also returned for dropped and for failed reports, so the caller cannot tell from it
    // whether the cloud was told.
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_upgrade_progress_status(const char *dev_id, uint8_t channel, uint8_t status) {
    if (channel > 4) {
        PR_ERR("invalid channel %u", channel);
        return OPRT_INVALID_PARM;
    }
    // The channel number is translated to the cloud's upgrade type first; both branches below send
    // the translated value.
    const uint8_t tp = gw_upgrd_tp_chg(channel);
    if (dev_id == nullptr) {
        PR_NOTICE("send gw upgrade status to app [%d]", status);
        return http_gw_upgrd_stat_update(tp, status);
    }
    PR_NOTICE("send devId[%s] upgrade status to app [%d]", dev_id, status);
    return http_dev_upgrd_stat_update(dev_id, tp, status);
}

// ---- Wi-Fi and MQTT ----

extern "C" op_ret kova_ipc_qrcode_recon_init(void) {
    g_direct_connected.store(0);
    set_gw_ext_stat(GW_EXT_PROD_TEST);
    PR_NOTICE("wifi QRcode_connect flag clear:%u", g_direct_connected.load());
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_direct_connect(const char *json, int source) {
    if (source != 0 || json == nullptr) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    // The text carries the Wi-Fi password: only its size is logged.
    PR_DEBUG("Rev: %zu bytes", std::strlen(json));
    PR_DEBUG("Source:%d", source);
    // Comes before parsing, so once credentials were accepted any further text is answered with 0,
    // even if it is not JSON.
    if (g_direct_connected.load() == 1) return OPRT_OK;
    cJSON *root = cJSON_Parse(json);
    if (root == nullptr) {
        PR_ERR("cJSON_Parse error");
        return OPRT_IPC_JSON_PARSE_ERR;
    }
    // Both pointers refer to text inside root, so root is released only after the credentials were
    // handed on.
    const char *ssid = text_member(root, "s", kSsidMax);
    const char *token = text_member(root, "t", kTokenMax);
    // Not read with text_member, which returns null for a missing, an empty and an unusable
    // password alike. Here the first two mean an open network, and the third has to refuse the
    // whole text.
    const cJSON *p = cJSON_GetObjectItem(root, "p");
    const char *passwd = nullptr;
    bool ok = ssid != nullptr && token != nullptr;
    if (p != nullptr) {
        // A present password must be text that fits; an empty one means none.
        if (!cJSON_IsString(p) || p->valuestring == nullptr || std::strlen(p->valuestring) > kPasswdMax)
            ok = false;
        else if (p->valuestring[0] != '\0')
            passwd = p->valuestring;
    }
    if (!ok) {
        PR_ERR("data format error");
        cJSON_Delete(root);
        return OPRT_IPC_JSON_FORMAT_ERR;
    }
    PR_DEBUG("Parse ssid:%s token:***", ssid);
    if (passwd) PR_DEBUG("Parse passwd:***");
    // Last use of the three texts; after the delete that follows they must not be touched, not
    // even for logging.
    const op_ret r = be().wifi_user_cfg(ssid, passwd, token);
    cJSON_Delete(root);
    // Refused credentials (a pass phrase the station cannot join with) leave
    // the next code shown to be taken.
    if (r != OPRT_OK) {
        PR_ERR("wifi user cfg refused:%d", r);
        return r;
    }
    // Set only after success, so failures of parsing, format or configuration can all be tried
    // again without kova_ipc_qrcode_recon_init.
    g_direct_connected.store(1);
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_thing_config_start(const char *ssid, const char *passwd, int need_token,
                                              uint32_t timeout_s) {
    gw_cntl *g = get_gw_cntl();
    char token[kTokenMax + 1] = {0};
    if (need_token) {
        cJSON *res = nullptr;
        const op_ret r = be().dev_token_create(&res);
        if (r != OPRT_OK) {
            PR_ERR("fail to get token, ret %d", r);
            cJSON_Delete(res);
            return r;
        }
        // cJSON_GetObjectItem returns null for a null object, so an answer without a body ends in
        // the same branch as one without a token.
        const cJSON *t = cJSON_GetObjectItem(res, "token");
        if (!cJSON_IsString(t) || t->valuestring == nullptr) {
            PR_ERR("no token returned");
            cJSON_Delete(res);
            return OPRT_IPC_JSON_PARSE_ERR;
        }
        // The token sent out is the region followed by the cloud's token: "AB" and "1234" give
        // "AB1234". The precision limits the read to the field's size, so the region needs no
        // terminating zero.
        std::snprintf(token, sizeof token, "%.*s%s", static_cast<int>(sizeof g->gw_wsm.region),
                      g->gw_wsm.region, t->valuestring);
        cJSON_Delete(res);
    } else {
        // Without a fresh token the one stored in the gateway's record is used, again read no
        // further than its field.
        std::snprintf(token, sizeof token, "%.*s", static_cast<int>(sizeof g->gw_wsm.token), g->gw_wsm.token);
    }
    // Name and password are replaced as a pair: with a null ssid, a password given by the caller
    // is ignored.
    if (ssid == nullptr) {
        ssid = g->gw_wsm.ssid;
        passwd = g->gw_wsm.passwd;
    }
    PR_NOTICE("ready to broadcast with ssid %s passwd *** token ***", ssid);
    return be().thing_config_start(ssid, passwd, token, timeout_s);
}

extern "C" op_ret kova_ipc_set_channel_dwell_time(uint32_t ms) {
    // Both limits are allowed: 100 and 2000 pass, 99 and 2001 are refused and leave the setting
    // unchanged.
    if (ms < kDwellMinMs || ms > kDwellMaxMs) return OPRT_IPC_DWELL_TIME_ERR;
    wf_nw_wifi_switch_signal_channel_time_set(ms);
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_get_heartbeat_data(uint8_t *arr, uint32_t *len) {
    if (arr == nullptr || len == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // *len is the room in arr on entry and the number of bytes written on return.
    if (*len < 2) {
        PR_ERR("the size of arr is too small  %u < 2", *len);
        return OPRT_INVALID_PARM;
    }
    arr[0] = 0xF0;
    arr[1] = 0x00;
    *len = 2;
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_get_wakeup_data(uint8_t *buf, uint32_t *len) { return mqc_get_wakeup_data(buf, len); }

extern "C" op_ret kova_ipc_book_wakeup_topic(void) { return mqc_book_wakeup_topic(); }

extern "C" int kova_ipc_get_mqtt_socket_fd(void) { return mqc_get_socket_fd(); }

extern "C" op_ret kova_ipc_mqtt_report_data(uint32_t protocol, const char *json) {
    return be().prot_data_rept_seq(protocol, json);
}

extern "C" op_ret kova_ipc_report_living_msg(int32_t error_code, int32_t extra) {
    (void)extra;
    cJSON *obj = cJSON_CreateObject();
    char *text = nullptr;
    // Each step returns null when memory runs out, which ends the chain and leaves text null, so
    // one test below covers all failures.
    if (obj != nullptr && cJSON_AddStringToObject(obj, "type", "echo_chrome_warn") != nullptr &&
        cJSON_AddStringToObject(obj, "devId", device_id()) != nullptr &&
        cJSON_AddNumberToObject(obj, "error_code", error_code) != nullptr)
        text = cJSON_PrintUnformatted(obj);
    // The printed text is a separate allocation, so the object can go first. Deleting null is
    // allowed.
    cJSON_Delete(obj);
    if (text == nullptr) {
        PR_ERR("report fail, no memory");
        return OPRT_OK;
    }
    const op_ret r = be().prot_data_rept_seq(kProtoLivingMsg, text);
    if (r != OPRT_OK) PR_ERR("report fail, %d %s %d %s", r, device_id(), error_code, text);
    // Text printed by cJSON is released with cJSON_free, which matches the allocator cJSON was set
    // up with. It has to follow the error log, which still prints it.
    cJSON_free(text);
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_report_p2p_msg(void) {
    cJSON *obj = cJSON_CreateObject();
    char *text = nullptr;
    if (obj != nullptr && cJSON_AddStringToObject(obj, "cmd", "startup_notify") != nullptr)
        text = cJSON_PrintUnformatted(obj);
    cJSON_Delete(obj);
    // Only a message that could not be built gives -1. A failed send is logged and still returns
    // 0.
    if (text == nullptr) {
        PR_ERR("failed");
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("report p2p buff %s", text);
    const op_ret r = be().prot_data_rept_seq(kProtoP2pStartup, text);
    if (r != OPRT_OK) PR_ERR("report fail, %d  %s", r, text);
    cJSON_free(text);
    return OPRT_OK;
}

// ---- Log settings ----

extern "C" op_ret kova_ipc_log_setting(uint32_t level, FILE *stream, uint32_t ms_flag) {
    PR_DEBUG("---kova_ipc_log_setting begin---");
    // The three settings are applied in turn, and an error in one does not keep the next from
    // being tried. The first two errors show up in the log; the returned value is that of the
    // millisecond flag.
    op_ret r = uni_log_set_level(level);
    if (r != OPRT_OK) PR_ERR("---kova_iot_set_log_attr error--- %d", r);
    r = uni_log_set_file(stream);
    if (r != OPRT_OK) PR_ERR("---kova_iot_set_log_file error--- %d", r);
    r = uni_log_set_ms_flag(ms_flag);
    PR_DEBUG("---kova_ipc_log_setting end---");
    return r;
}

extern "C" op_ret kova_ipc_set_log_attr(uint32_t level) { return uni_log_set_level(level); }
