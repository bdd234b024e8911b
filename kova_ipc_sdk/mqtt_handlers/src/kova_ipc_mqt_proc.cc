// The camera's MQTT protocol handlers and their callback slots. The slots
// are set once at start-up and read on the MQTT thread: atomics, so a late
// setter is seen whole.
#include "kova_ipc_mqt_proc.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>

#include "gw_cntl.h"
#include "mqc_app.h"
#include "uni_log.h"

namespace {

// Turns cloud messages into typed callback calls. iot_register_extra_mqt_cb registers parse
// functions by protocol number, and each one receives a message root. A parser reads "data" and
// its members through the member, text and object helpers, which give null for anything missing or
// of the wrong type, so lookups can be chained without checks in between. It then loads its
// callback from g_slots and calls it with no lock held. What a parser returns when its slot is
// empty differs from one to the next, so check that before changing any of them.
struct Slots {
    std::atomic<kova_ipc_url_cb> echo_show{nullptr};
    std::atomic<kova_ipc_cs_order_cb> cs_order{nullptr};
    std::atomic<kova_ipc_cs_event_cb> cs_event{nullptr};
    std::atomic<kova_ipc_url_cb> chromecast{nullptr};
    std::atomic<kova_ipc_doorbell_status_cb> doorbell{nullptr};
    std::atomic<kova_ipc_rtc_msg_cb> rtc{nullptr};
    std::atomic<kova_ipc_ai_detect_storage_cb> ai_detect{nullptr};
    std::atomic<kova_ipc_ai_data_sync_cb> ai_sync{nullptr};
    std::atomic<kova_ipc_wifi_migrate_cb> wifi_migrate{nullptr};
    std::atomic<kova_ipc_moto_msg_cb> moto{nullptr};
};
Slots g_slots;

// A member of an object, or null when the object is not one.
cJSON *member(const cJSON *obj, const char *name) {
    // A null obj also gives null, since cJSON_IsObject is false for it. Keys match regardless of
    // case, and of duplicate keys the first one wins.
    return cJSON_IsObject(obj) ? cJSON_GetObjectItem(obj, name) : nullptr;
}

// A text member; null when missing or not a text (a number is not read as
// text).
const char *text(const cJSON *obj, const char *name) {
    const cJSON *m = member(obj, name);
    return cJSON_IsString(m) && m->valuestring ? m->valuestring : nullptr;
}

// Gives null for an array or a scalar too, so a "data" that arrives as a text containing JSON is
// refused, not parsed.
cJSON *object(const cJSON *obj, const char *name) {
    cJSON *m = member(obj, name);
    return cJSON_IsObject(m) ? m : nullptr;
}

// Owns a cJSON print.
struct Printed {
    char *p;
    explicit Printed(char *t) : p(t) {}
    // Runs on every way out of the parser, so early returns need no cleanup. Copying is deleted
    // because a second owner would free the same text again.
    ~Printed() { cJSON_free(p); }
    Printed(const Printed &) = delete;
    Printed &operator=(const Printed &) = delete;
};

// Fills a fixed array and keeps it terminated: at most N - 1 characters are copied and the rest
// stays zero. A longer text is cut without notice, so a 40-character SSID put into ssid[33] keeps
// its first 32. A null src leaves the array empty.
template <size_t N>
void put(char (&dst)[N], const char *src) {
    std::memset(dst, 0, N);
    if (src) std::strncpy(dst, src, N - 1);
}

// ---- Protocol 300 ----

void order(const char *action, const char *mode) {
    // The pointer is loaded once into a local, so the callback tested is the one called even if a
    // setter stores another in between.
    if (kova_ipc_cs_order_cb cb = g_slots.cs_order.load())
        cb(action, mode);
    else
        PR_ERR("cloud storage callback is not registered");
}

void ai_detect(const char *action, const char *mode) {
    if (kova_ipc_ai_detect_storage_cb cb = g_slots.ai_detect.load())
        cb(action, mode);
    else
        PR_ERR("ai_detect_storage_cb callback is not registered");
}

// A mode member: its text, the default when missing, null when present but
// not a text.
bool mode_of(const cJSON *data, const char *name, const char *dflt, const char **out) {
    // text alone gives null both for a missing member and for a wrong type, so presence is tested
    // first. Without "storeMode" the order goes on with "max"; with "storeMode": 3, or a JSON
    // null, this returns false and the order is refused.
    const cJSON *m = member(data, name);
    if (!m) {
        *out = dflt;
        return true;
    }
    *out = text(data, name);
    return *out != nullptr;
}

// ---- Wi-Fi migrate ----

op_ret migrate_fields(int kind, const cJSON *inner, const char *tid, wifi_migrate_req &req) {
    // Checks everything before writing anything, so a refused request leaves req untouched. List
    // and info requests need only devId; a connect request needs all four texts.
    const char *dev = text(inner, "devId");
    if (kind != WIFI_MIGRATE_CONNECT) {
        if (!dev) {
            PR_ERR("devId_json is null");
            return OPRT_INVALID_PARM;
        }
    } else if (!dev || !text(inner, "ssid") || !text(inner, "pwd") || !text(inner, "iv")) {
        PR_ERR("devId or ssid or passwd iv is null");
        return OPRT_INVALID_PARM;
    }
    put(req.dev_id, dev);
    put(req.tid, tid);
    // For the other kinds ssid, pwd and iv are not written and stay empty, because the caller
    // zeroes req first.
    if (kind == WIFI_MIGRATE_CONNECT) {
        put(req.ssid, text(inner, "ssid"));
        put(req.pwd, text(inner, "pwd"));
        put(req.iv, text(inner, "iv"));
    }
    return OPRT_OK;
}

}  // namespace

extern "C" {

// Here and in the setters below, a new callback replaces the earlier one and null removes it. A
// message being handled at that moment may still reach the old callback.
void kova_ipc_set_echo_show_cb(kova_ipc_url_cb cb) { g_slots.echo_show = cb; }
void kova_ipc_set_cloud_storage_order_cb(kova_ipc_cs_order_cb cb) { g_slots.cs_order = cb; }
void kova_ipc_set_cloud_storage_event_cb(kova_ipc_cs_event_cb cb) { g_slots.cs_event = cb; }
void kova_ipc_set_chromecast_cb(kova_ipc_url_cb cb) { g_slots.chromecast = cb; }
void kova_ipc_set_doorbell_status_cb(kova_ipc_doorbell_status_cb cb) { g_slots.doorbell = cb; }
void kova_ipc_set_rtc_msg_cb(kova_ipc_rtc_msg_cb cb) { g_slots.rtc = cb; }
void kova_ipc_set_ai_detect_storage_cb(kova_ipc_ai_detect_storage_cb cb) { g_slots.ai_detect = cb; }
void kova_ipc_set_local_ai_data_sync_cb(kova_ipc_ai_data_sync_cb cb) { g_slots.ai_sync = cb; }
void kova_ipc_set_wifi_migrate_cb(kova_ipc_wifi_migrate_cb cb) { g_slots.wifi_migrate = cb; }
void kova_ipc_set_moto_msg_cb(kova_ipc_moto_msg_cb cb) { g_slots.moto = cb; }

op_ret kova_ipc_3rd_party_streaming_parse(cJSON *root) {
    // A missing "data" needs no test of its own: text gives null for a null object, so it ends in
    // the same refusal as a missing protocol or url.
    const cJSON *data = object(root, "data");
    const char *proto = text(data, "protocol");
    const char *url = text(data, "url");
    if (!proto || !url) return OPRT_INVALID_PARM;
    if (std::strcmp(proto, "EchoShow") == 0) {
        if (kova_ipc_url_cb cb = g_slots.echo_show.load()) {
            PR_DEBUG("===============rtsp url:%s\n", url);
            cb(url);
        } else {
            PR_ERR("echo show callback is not registered");
        }
        return OPRT_OK;
    }
    if (std::strcmp(proto, "ChromeCast") == 0) {
        if (kova_ipc_url_cb cb = g_slots.chromecast.load()) {
            PR_DEBUG("===============rtmp url:%s", url);
            cb(url);
        } else {
            PR_ERR("chromecast callback is not registered");
        }
        return OPRT_OK;
    }
    // An unknown protocol name is refused, whereas a known one without a callback counts as
    // handled.
    return OPRT_INVALID_PARM;
}

op_ret kova_ipc_cloud_storage_order_request_parse(cJSON *root) {
    const cJSON *data = object(root, "data");
    const char *action = text(data, "action");
    if (!action) return OPRT_INVALID_PARM;
    PR_DEBUG("get cloud storage req");
    PR_DEBUG("action:%s\n", action);
    const char *mode = nullptr;
    if (std::strcmp(action, "abort") == 0) {
        // Any storeMode in the message is ignored for an abort; the callback gets "max".
        order("abort", "max");
    } else if (std::strcmp(action, "store") == 0) {
        if (!mode_of(data, "storeMode", "max", &mode)) return OPRT_INVALID_PARM;
        PR_DEBUG("storeMode:%s\n", mode);
        order("store", mode);
    } else if (std::strcmp(action, "ai") == 0) {
        if (!mode_of(data, "mode", "pic", &mode)) return OPRT_INVALID_PARM;
        PR_DEBUG("aiMode:%s\n", mode);
        ai_detect("ai", mode);
    } else if (std::strcmp(action, "aiAbort") == 0) {
        if (!mode_of(data, "mode", "", &mode)) return OPRT_INVALID_PARM;
        PR_DEBUG("aiAbortMode:%s\n", mode);
        ai_detect("aiAbort", mode);
    }
    // An action that matches no branch is ignored and still answered with success.
    return OPRT_OK;
}

op_ret kova_ipc_cloud_storage_event_request_parse(cJSON *root) {
    PR_DEBUG("cloud storage event remote trigger");
    // Tested before the message is looked at, so with no callback installed even a malformed
    // message gives -2005 and not -2.
    kova_ipc_cs_event_cb cb = g_slots.cs_event.load();
    if (!cb) {
        PR_ERR("cloud storage event callback is not registered");
        return OPRT_CLOUD_STORAGE_NOT_INIT;
    }
    const cJSON *data = object(root, "data");
    if (!data) {
        PR_ERR("data null");
        return OPRT_INVALID_PARM;
    }
    const char *action = text(data, "action");
    if (!action) {
        PR_ERR("action null");
        return OPRT_INVALID_PARM;
    }
    // A duration that is not a whole number of seconds an int can hold is
    // refused rather than converted (the conversion would be undefined).
    const cJSON *dur = member(data, "duration");
    // NAN stands for a missing or non-numeric duration, so the isfinite test refuses it together
    // with infinities. Both int limits are exact in a double: 2147483647 passes and 2147483648 is
    // refused. Negative values pass.
    const double d = cJSON_IsNumber(dur) ? dur->valuedouble : NAN;
    if (!std::isfinite(d) || d < INT_MIN || d > INT_MAX) {
        PR_ERR("duration null");
        return OPRT_INVALID_PARM;
    }
    // Only its presence is checked; ext may be of any JSON type and is printed back to compact
    // text for the callback.
    const cJSON *ext = member(data, "ext");
    if (!ext) {
        PR_ERR("ext null");
        return OPRT_INVALID_PARM;
    }
    const int duration = static_cast<int>(d);
    PR_DEBUG("action:%s, duration:%d\n", action, duration);
    Printed ext_text(cJSON_PrintUnformatted(ext));
    if (!ext_text.p) return OPRT_MALLOC_FAILED;
    cb(action, duration, ext_text.p);
    return OPRT_OK;
}

op_ret kova_ipc_local_ai_data_sync_parse(cJSON *root) {
    const cJSON *data = object(root, "data");
    const char *action = text(data, "action");
    if (!action) return OPRT_INVALID_PARM;
    kova_ipc_ai_data_sync_cb cb = g_slots.ai_sync.load();
    // With no callback the message counts as handled before faceIds or the action's value is
    // checked; only a missing action was refused by then.
    if (!cb) return OPRT_OK;
    PR_DEBUG("action:%s\n", action);
    if (std::strcmp(action, "add") == 0 || std::strcmp(action, "delete") == 0) {
        const cJSON *ids = member(data, "faceIds");
        if (!ids) return OPRT_INVALID_PARM;
        // A raw pointer and not a Printed, whose destructor would free the text after the callback
        // had taken it over.
        char *t = cJSON_Print(ids);
        if (!t) return OPRT_MALLOC_FAILED;
        cb(action, t);  // the callback owns the text
        return OPRT_OK;
    }
    if (std::strcmp(action, "update") == 0) {
        // An update carries no ids, so the callback has to accept a null second argument.
        cb("update", nullptr);
        return OPRT_OK;
    }
    return OPRT_INVALID_PARM;
}

op_ret kova_ipc_doorbell_status_parse(cJSON *root) {
    PR_DEBUG("doorbell_status changed trigger");
    const cJSON *data = object(root, "data");
    const char *type = text(data, "type");
    if (!type) return OPRT_INVALID_PARM;
    kova_ipc_doorbell_status_cb cb = g_slots.doorbell.load();
    if (!cb) {
        PR_ERR("doorbell status callback is not registered");
        return OPRT_OK;
    }
    PR_DEBUG("action:%s\n", type);
    // Other types are accepted and ignored before the inner object is read, so they need not carry
    // one.
    if (std::strcmp(type, "ac_doorbell") != 0) return OPRT_OK;
    const cJSON *inner = object(data, "data");
    const char *event = text(inner, "event");
    if (!event) return OPRT_INVALID_PARM;
    // The event comes from the inner "data", but the text handed on is the outer object, with its
    // type.
    Printed t(cJSON_PrintUnformatted(data));
    if (!t.p) return OPRT_MALLOC_FAILED;
    PR_DEBUG("event:%s, data:%s\n", event, t.p);
    cb(event, t.p);
    return OPRT_OK;
}

op_ret kova_ipc_rtc_msg_parse(cJSON *root) {
    if (!root) {
        PR_ERR("root_json is null");
        return OPRT_COM_ERROR;
    }
    const cJSON *data = object(root, "data");
    if (!data) {
        PR_ERR("data failed");
        return OPRT_COM_ERROR;
    }
    // Printed before the slot is read, so a failed allocation is reported even when no callback is
    // installed.
    Printed t(cJSON_PrintUnformatted(data));
    if (!t.p) return OPRT_MALLOC_FAILED;
    // The length leaves out the terminator. The callback's own int result is dropped, so a message
    // it rejects is still answered with 0.
    if (kova_ipc_rtc_msg_cb cb = g_slots.rtc.load())
        cb(get_gw_cntl()->gw_if.id, t.p, static_cast<uint32_t>(std::strlen(t.p)));
    return OPRT_OK;
}

op_ret kova_ipc_moto_msg_parse(cJSON *root) {
    if (!root) {
        PR_ERR("root_json is null");
        return OPRT_COM_ERROR;
    }
    cJSON *data = object(root, "data");
    if (!data) {
        PR_ERR("data failed");
        return OPRT_COM_ERROR;
    }
    // The callback gets a pointer into root's tree, not a copy. GetMotoInstance installs the
    // module bus here; its dispatch returns nothing, so a message that no module took also gives
    // 0.
    if (kova_ipc_moto_msg_cb cb = g_slots.moto.load()) cb(data);
    return OPRT_OK;
}

op_ret kova_ipc_wifi_migrate_parse(cJSON *root) {
    PR_DEBUG("wifi migrate trigger");
    const cJSON *data = object(root, "data");
    if (!data) {
        PR_ERR("data_json is null");
        return OPRT_INVALID_PARM;
    }
    const char *req_type = text(data, "reqType");
    if (!req_type) {
        PR_ERR("reqType_json is null");
        return OPRT_INVALID_PARM;
    }
    const char *tid = text(data, "tId");
    if (!tid) {
        PR_ERR("tid_json is null");
        return OPRT_INVALID_PARM;
    }
    kova_ipc_wifi_migrate_cb cb = g_slots.wifi_migrate.load();
    // A missing callback is a refusal here, not a handled message as in
    // kova_ipc_doorbell_status_parse.
    if (!cb) {
        PR_ERR("wifi migrate callback is not registered");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("reqType:%s", req_type);
    const cJSON *inner = object(data, "data");
    if (!inner) {
        PR_ERR("json is null");
        return OPRT_INVALID_PARM;
    }
    // Set by each branch that goes on. An unknown reqType returns 0, but only once tId, the
    // callback and the inner object were found.
    int kind;
    if (std::strcmp(req_type, "wifiList") == 0)
        kind = WIFI_MIGRATE_LIST;
    else if (std::strcmp(req_type, "wifiInfo") == 0)
        kind = WIFI_MIGRATE_INFO;
    else if (std::strcmp(req_type, "wifiConnect") == 0)
        kind = WIFI_MIGRATE_CONNECT;
    else
        return OPRT_OK;
    wifi_migrate_req req{};
    op_ret r = migrate_fields(kind, inner, tid, req);
    if (r != OPRT_OK) return r;
    // The password and IV are secrets: the log shows the device and SSID.
    PR_DEBUG("devId:%s, ssid:%s", req.dev_id, req.ssid);
    // Passed by value, so the callback's copy does not depend on the JSON tree or on this frame.
    cb(kind, req);
    std::memset(&req, 0, sizeof req);
    return OPRT_OK;
}

void iot_register_extra_mqt_cb(void) {
    // A new protocol needs one row in the table below. short_log only selects which of two error
    // texts is logged.
    struct Row {
        uint32_t protocol;
        mqc_proto_cb handler;
        bool short_log;
    };
    static const Row kRows[] = {
        {PRO_3RD_PARTY_STREAMING_REQ, kova_ipc_3rd_party_streaming_parse, false},
        {PRO_CLOUD_STORAGE_ORDER_REQ, kova_ipc_cloud_storage_order_request_parse, false},
        {PRO_CLOUD_STORAGE_EVENT_REQ, kova_ipc_cloud_storage_event_request_parse, false},
        {PRO_AI_DATA_SYNC, kova_ipc_local_ai_data_sync_parse, false},
        {PRO_DOORBELL_STATUS_REQ, kova_ipc_doorbell_status_parse, false},
        {PRO_RTC_SIGNALLING, kova_ipc_rtc_msg_parse, true},
        {PRO_MOTO_MSG, kova_ipc_moto_msg_parse, true},
    };
    for (const Row &row : kRows) {
        // The log is the only trace of a refusal: this function returns nothing, and the closing
        // notice is printed either way.
        op_ret r = mqc_app_register_cb(row.protocol, row.handler);
        if (r == OPRT_OK) continue;
        if (row.short_log)
            PR_ERR("err: %d, id: %u", r, row.protocol);
        else
            PR_ERR("iot_mqc_app_register_cb err err:%d id:%u", r, row.protocol);
    }
    PR_NOTICE("iot_register_extra_mqt_cb done");
}

}  // extern "C"
