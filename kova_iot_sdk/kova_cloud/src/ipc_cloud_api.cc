// The camera's cloud API requests: one API name, version and small JSON
// body each, posted through the public IoT post; the skill text; the camera
// log report.
#include "ipc_cloud_api.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cloud_api.h"
#include "gw_cntl.h"
#include "kova_tls.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"

namespace {

// Read once per call by httpc_ipc_fill_skill; atomic, so it can be registered on one thread while
// another builds the skill text. Null means no callback, and video_num is then 0.
std::atomic<httpc_ipc_video_num_fn> g_video_num{nullptr};

std::mutex g_log_up_lock;  // httpc_ipc_log_up_lock: the report buffer
// Null until httpc_ipc_log_report_init succeeds, then kept for later reports. Touch it only with
// g_log_up_lock held.
char *g_log_buf = nullptr;
// The report and the "t" the post adds to it.
constexpr uint32_t kLogBufSize = IPC_LOG_REPORT_SIZE + 32;

const char *gw_id() { return get_gw_cntl()->gw_if.id; }

// The escaped form of a caller's text, for a JSON string value.
std::string esc(const char *in) {
    std::string out(std::strlen(in) * 6 + 1, '\0');
    int n = cloud_json_escape(in, &out[0], out.size());
    // A negative count becomes an empty string; cast straight to size_t it would ask for a huge
    // length.
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
}

// Returns true for a null pointer, after logging its name. In the callers' || chains the first
// null ends the check, so one call logs one name.
bool missing(const void *p, const char *what) {
    if (p) return false;
    PR_ERR("%s is null", what);
    return true;
}

// The public IoT post (kova_iot_httpc_common_post) without its object, so
// that these requests do not pull in the whole public API.
op_ret common_post(const char *api, const char *ver, const char *gw, char *data, uint32_t size, void **result) {
    kova_tls_set_load_cert(1);
    return httpc_gw_common_post(api, ver, nullptr, gw, data, size, nullptr, result);
}

// A body copied into a buffer with room for the post's "t", which the post
// writes in place; buf is null when memory ran out.
struct PostBody {
    // The 30 extra bytes hold the terminator and the room for "t". For example, {"type":1} is 10
    // characters, so size is 40: 10 of text, 1 terminator, 29 spare.
    explicit PostBody(const std::string &body)
        : size(uint32_t(body.size() + 30)), buf(static_cast<char *>(Malloc(size))) {
        if (buf) std::memcpy(buf, body.c_str(), body.size() + 1);
        else PR_ERR("Malloc Fail.");
    }
    ~PostBody() {
        if (buf) Free(buf);
    }
    // The destructor frees buf, so a copy would free the same memory twice.
    PostBody(const PostBody &) = delete;
    PostBody &operator=(const PostBody &) = delete;
    // Must stay declared before buf: members are initialised in declaration order, and buf's
    // Malloc reads size.
    const uint32_t size;
    char *const buf;
};

// Posts body (may be empty: no body) with room for the post's "t".
op_ret post(const char *gw, const char *api, const char *ver, const std::string &body, cJSON **result) {
    PostBody b(body);
    // This return, like the argument checks in the callers, leaves *result as it was, so a caller
    // should set it to null beforehand.
    if (!b.buf) return OPRT_MALLOC_FAILED;
    void *res = nullptr;
    // An empty body is passed on as a null pointer, though the buffer was still allocated. Without
    // a result pointer no reply is requested.
    op_ret r = common_post(api, ver, gw, body.empty() ? nullptr : b.buf, b.size, result ? &res : nullptr);
    // Written even when the post returned an error, so it may be null. A reply stored here belongs
    // to the caller, who deletes it with cJSON_Delete.
    if (result) *result = static_cast<cJSON *>(res);
    else cJSON_Delete(static_cast<cJSON *>(res));
    return r;
}

op_ret post_caller(const char *gw, const char *api, const char *ver, const char *msg, cJSON **result) {
    // The null check on msg must come before post(), whose std::string parameter can't be built
    // from a null pointer. A null result is accepted and drops the reply.
    if (missing(gw, "gw_id") || missing(msg, "msg")) return OPRT_INVALID_PARM;
    return post(gw, api, ver, msg, result);
}

bool append(char *buf, size_t size, size_t &len, const std::string &piece) {
    // The 1 is for the terminator. With size 16 and len 10, a 5-character piece just fits and a
    // 6-character one is refused, leaving buf and len unchanged.
    if (len + piece.size() + 1 > size) return false;
    std::memcpy(buf + len, piece.c_str(), piece.size() + 1);
    len += piece.size();
    return true;
}

// Returns a pointer into path, not a copy. A backslash counts as separator only when there is no
// slash at all, so "a/b\c.cc" gives "b\c.cc".
const char *file_name(const char *path) {
    if (!path) return "Null";
    const char *s = std::strrchr(path, '/');
    if (s) return s + 1;
    s = std::strrchr(path, '\\');
    return s ? s + 1 : path;
}

}  // namespace

extern "C" void httpc_ipc_set_video_num_fn(httpc_ipc_video_num_fn fn) { g_video_num.store(fn); }

extern "C" op_ret httpc_ipc_oss_storage_cfg_get_v10(const char *gw, const char *msg, cJSON **result) {
    if (missing(gw, "gw_id") || missing(result, "result")) return OPRT_INVALID_PARM;
    // A null msg is allowed here: it turns into an empty string, which post() sends as no body.
    return post(gw, "kova.device.ipc.storage.config.get", "1.0", msg ? msg : "", result);
}
extern "C" op_ret http_ipc_oss_storage_cfg_get(const char *msg, cJSON **result) {
    return httpc_ipc_oss_storage_cfg_get_v10(gw_id(), msg, result);
}

extern "C" op_ret httpc_ipc_p2p_cfg_get_v20(const char *gw, int type, cJSON **result) {
    if (missing(gw, "gw_id") || missing(result, "result")) return OPRT_INVALID_PARM;
    return post(gw, "kova.device.ipc.p2p.config.get", "2.0", "{\"type\":" + std::to_string(type) + "}", result);
}
extern "C" op_ret http_ipc_p2p_cfg_get(int type, cJSON **result) {
    return httpc_ipc_p2p_cfg_get_v20(gw_id(), type, result);
}

extern "C" op_ret httpc_ipc_p2p_passwd_update_v10(const char *gw, const char *passwd) {
    if (missing(gw, "gw_id") || missing(passwd, "p2p_passwd")) return OPRT_INVALID_PARM;
    // The password goes escaped: a quote in it must not end the value.
    const std::string body = "{\"password\":\"" + esc(passwd) + "\"}";
    // The limit covers the whole escaped body. The fixed part {"password":""} takes 15 characters,
    // which leaves 112 for the password, and characters that escaping lengthens use up more of
    // them.
    if (body.size() > 127) {
        PR_ERR("p2p password too long");
        return OPRT_INVALID_PARM;
    }
    return post(gw, "kova.device.ipc.password.update", "1.0", body, nullptr);
}
extern "C" op_ret http_ipc_p2p_passwd_update(const char *passwd) {
    return httpc_ipc_p2p_passwd_update_v10(gw_id(), passwd);
}

namespace {
// Indexed by the kind argument of both notify functions: 0 is start, 1 is stop, 2 is event. Keep
// the order and the 0 to 2 range checks in step with it.
const char *const kNotifyApis[] = {"kova.device.ipc.media.storage.notify.upload.start",
                                   "kova.device.ipc.media.storage.notify.upload.stop",
                                   "kova.device.ipc.media.storage.report.event"};
}  // namespace

extern "C" op_ret httpc_ipc_cloud_storage_event_notify_v10(const char *gw, int kind, const char *msg,
                                                           cJSON **result) {
    if (kind < 0 || kind > 2) {
        PR_ERR("unknown notify kind %d", kind);
        return OPRT_INVALID_PARM;
    }
    if (missing(gw, "gw_id") || missing(msg, "cloud_msg")) return OPRT_INVALID_PARM;
    return post(gw, kNotifyApis[kind], "1.0", msg, result);
}
extern "C" op_ret http_ipc_cloud_storage_event_notify(int kind, const char *msg, cJSON **result) {
    return httpc_ipc_cloud_storage_event_notify_v10(gw_id(), kind, msg, result);
}
extern "C" op_ret http_ipc_cloud_storage_event_notify_ex(int kind, const char *msg, cJSON **result, char *err,
                                                         size_t err_size) {
    // Cleared before any check, so a caller that gets an early error reads an empty string and not
    // old memory.
    if (err && err_size) err[0] = '\0';
    if (kind < 0 || kind > 2) {
        PR_ERR("unknown notify kind %d", kind);
        return OPRT_INVALID_PARM;
    }
    if (missing(gw_id(), "gw_id") || missing(msg, "cloud_msg")) return OPRT_INVALID_PARM;
    // The same buffer as in post(), but used directly because iot_common_post_ex also takes err
    // and err_size. An empty msg is sent here as an empty string, not as a null body.
    PostBody b(msg);
    if (!b.buf) return OPRT_MALLOC_FAILED;
    gw_cntl *g = get_gw_cntl();
    kova_tls_set_load_cert(1);
    cJSON *res = nullptr;
    const op_ret r = iot_common_post_ex(http_url(), kNotifyApis[kind], "1.0", nullptr, g->gw_ai.key, g->gw_if.id, b.buf,
                                        b.size, nullptr, result ? &res : nullptr, err, err_size);
    if (result) *result = res;
    else cJSON_Delete(res);
    return r;
}

extern "C" op_ret httpc_ipc_get_self_oss_info_v10(const char *gw, int with_video, cJSON **result) {
    if (missing(gw, "gw_id") || missing(result, "result")) return OPRT_INVALID_PARM;
    // The flag travels as a quoted string, "true" or "false", not as a JSON boolean.
    return post(gw, "kova.device.storage.config.get", "1.0",
                std::string("{\"withVideoDataStorage\":\"") + (with_video ? "true" : "false") + "\"}", result);
}

extern "C" op_ret httpc_ipc_storage_config_get_v2(const char *gw, int kind, cJSON **result) {
    // Only 0 (HumanDetect) and 1 (Preset) are accepted; without this check any other kind would be
    // sent as Preset.
    if (kind != 0 && kind != 1) return OPRT_INVALID_PARM;
    if (missing(gw, "gw_id") || missing(result, "result")) return OPRT_INVALID_PARM;
    return post(gw, "kova.device.storage.config.get", "2.0",
                std::string("{\"type\":\"") + (kind == 0 ? "HumanDetect" : "Preset") + "\"}", result);
}
extern "C" op_ret http_ipc_preset_storage_config_get(cJSON **result) {
    return httpc_ipc_storage_config_get_v2(gw_id(), 1, result);
}

extern "C" op_ret http_ipc_detect_storage_config_get(cJSON **result) {
    if (missing(result, "result")) return OPRT_INVALID_PARM;
    // Unlike its neighbours this doesn't go through post(): it hands the type "Motion" to
    // http_get_self_oss_info and passes no gateway id.
    return http_get_self_oss_info("Motion", result);
}

extern "C" op_ret httpc_ipc_ai_config_get_v1(const char *gw, cJSON **result) {
    if (missing(gw, "gw_id") || missing(result, "result")) return OPRT_INVALID_PARM;
    return post(gw, "kova.device.ai.config.get", "1.0", "", result);
}

extern "C" op_ret httpc_ipc_ai_config_get_v2(const char *gw, int type, cJSON **result) {
    if (missing(gw, "gw_id") || missing(result, "result")) return OPRT_INVALID_PARM;
    return post(gw, "kova.device.ai.config.get", "2.0", "{\"type\":" + std::to_string(type) + "}", result);
}
extern "C" op_ret http_ipc_ai_config_get(cJSON **result) { return httpc_ipc_ai_config_get_v2(gw_id(), 1, result); }

extern "C" op_ret httpc_ipc_ai_storage_config_get_v2(const char *gw, cJSON **result) {
    if (missing(gw, "gw_id") || missing(result, "result")) return OPRT_INVALID_PARM;
    return post(gw, "kova.device.storage.config.get", "2.0", "{\"type\":\"Ai\"}", result);
}
extern "C" op_ret http_ipc_ai_storage_config_get(cJSON **result) {
    return httpc_ipc_ai_storage_config_get_v2(gw_id(), result);
}

// The reply of this report is not handed back (the result pointer is only
// required).
extern "C" op_ret httpc_ipc_ai_detect_msg_report_v1(const char *gw, const char *msg, cJSON **result) {
    if (missing(result, "result")) return OPRT_INVALID_PARM;
    // The null result makes post() drop the reply, so the caller's *result keeps whatever value it
    // had.
    return post_caller(gw, "kova.device.ai.detect.result.report", "1.0", msg, nullptr);
}
extern "C" op_ret http_ipc_ai_detect_msg_report(const char *msg, cJSON **result) {
    return httpc_ipc_ai_detect_msg_report_v1(gw_id(), msg, result);
}

extern "C" op_ret httpc_ipc_preset_set(const char *gw, int kind, const char *msg, cJSON **result) {
    // Indexed by kind: 0 adds, 1 deletes, 2 lists. The http_ipc_preset_* wrappers pass these
    // numbers.
    static const char *const kApis[] = {"kova.device.ipc.memory.point.add", "kova.device.ipc.memory.point.delete",
                                        "kova.device.ipc.memory.point.list"};
    if (kind < 0 || kind > 2) {
        PR_ERR("unknown preset kind %d", kind);
        return OPRT_INVALID_PARM;
    }
    if (missing(gw, "gw_id") || missing(msg, "preset_msg")) return OPRT_INVALID_PARM;
    // The message is logged only through masked_text; keep the raw text out of the log.
    PR_DEBUG("interface %s, message %s", kApis[kind], masked_text(msg).c_str());
    // Only the add request uses version 2.0; delete and list use 1.0.
    return post(gw, kApis[kind], kind == 0 ? "2.0" : "1.0", msg, result);
}
extern "C" op_ret http_ipc_preset_add(const char *msg, cJSON **result) {
    return httpc_ipc_preset_set(gw_id(), 0, msg, result);
}
extern "C" op_ret http_ipc_preset_delete(const char *msg, cJSON **result) {
    return httpc_ipc_preset_set(gw_id(), 1, msg, result);
}
extern "C" op_ret http_ipc_preset_list(const char *msg, cJSON **result) {
    return httpc_ipc_preset_set(gw_id(), 2, msg, result);
}

extern "C" op_ret httpc_ipc_ai_face_storage_config_get_v3(const char *gw, cJSON **result) {
    if (missing(gw, "gw_id") || missing(result, "result")) return OPRT_INVALID_PARM;
    return post(gw, "kova.device.storage.config.get", "3.0", "{\"type\":\"FaceDetect\"}", result);
}
extern "C" op_ret http_ipc_ai_face_storage_config_get(cJSON **result) {
    return httpc_ipc_ai_face_storage_config_get_v3(gw_id(), result);
}

extern "C" op_ret httpc_ipc_ai_face_all_get_v2(const char *gw, cJSON **result) {
    if (missing(gw, "gw_id") || missing(result, "result")) return OPRT_INVALID_PARM;
    // The gateway id is used twice: as the sender of the post and, escaped, as devId in the body.
    return post(gw, "kova.device.ai.face.aquaintance.sample.get", "2.0", "{\"v\":2,\"devId\":\"" + esc(gw) + "\"}",
                result);
}

extern "C" op_ret httpc_ipc_ai_face_signed_report_v2(const char *gw, const char *msg, cJSON **result) {
    if (missing(result, "result")) return OPRT_INVALID_PARM;
    return post_caller(gw, "kova.device.ai.face.report", "2.0", msg, nullptr);
}

extern "C" op_ret httpc_ipc_ai_new_face_report_v2(const char *gw, const char *msg, cJSON **result) {
    return post_caller(gw, "kova.device.ai.face.new.stranger.report", "2.0", msg, result);
}

// Kind 0 fetches and ignores msg, kind 1 needs a result pointer but leaves it unwritten, and kind
// 2 hands the reply back. Any other kind posts nothing and returns OPRT_OK.
extern "C" op_ret http_ipc_ai_face_report(int kind, const char *msg, cJSON **result) {
    switch (kind) {
        case 0: return httpc_ipc_ai_face_all_get_v2(gw_id(), result);
        case 1: return httpc_ipc_ai_face_signed_report_v2(gw_id(), msg, result);
        case 2: return httpc_ipc_ai_new_face_report_v2(gw_id(), msg, result);
        default: return OPRT_OK;
    }
}

extern "C" op_ret http_gw_ipc_custom_msg(const char *api, const char *ver, const char *msg, cJSON **result) {
    if (!api || !ver || !msg) {
        PR_ERR("NULL input");
        return OPRT_INVALID_PARM;
    }
    return post(gw_id(), api, ver, msg, result);
}

// ---- Skill text ---------------------------------------------------------------------------

extern "C" op_ret httpc_ipc_fill_skill(char *buf, size_t size) {
    if (!buf || size == 0) return OPRT_INVALID_PARM;
    const size_t start = strnlen(buf, size);
    // No terminator was found within size, so there is no known end to append at.
    if (start == size) return OPRT_INVALID_PARM;
    // Loaded once, so the null check and the call use the same pointer even if another thread
    // changes it in between.
    httpc_ipc_video_num_fn fn = g_video_num.load();
    const int video_num = fn ? fn() : 0;
    size_t len = start;
    // The output itself contains a backslash before each quote, so the text can sit inside a JSON
    // string value. A video_num of 2 gives ,\"video_num\":2.
    const std::string pieces[] = {"{\\\"localStorage\\\":1", ",\\\"cloudStorage\\\":1", ",\\\"webrtc\\\":3",
                                  ",\\\"video_num\\\":" + std::to_string(video_num),
                                  ",\\\"sdk_version\\\":\\\"4.8.6\\\"}"};
    for (const std::string &p : pieces) {
        if (!append(buf, size, len, p)) {
            // Cuts the text back to what the caller passed in, so a failure never leaves half an
            // object behind.
            buf[start] = '\0';
            PR_ERR("skill buf is not enough");
            return OPRT_INVALID_PARM;
        }
    }
    return OPRT_OK;
}

extern "C" op_ret httpc_ipc_get_active_skill_param(char **out) {
    if (!out) return OPRT_INVALID_PARM;
    constexpr size_t kSize = 256;
    auto *buf = static_cast<char *>(Malloc(kSize));
    if (!buf) return OPRT_MALLOC_FAILED;
    std::snprintf(buf, kSize, "{\\\"type\\\":%d,\\\"skill\\\":", 4);
    // One byte is held back for the closing brace. The text may reach 254 characters plus
    // terminator, and the strcat below then fills the 256 bytes exactly.
    op_ret r = httpc_ipc_fill_skill(buf, kSize - 1);
    if (r != OPRT_OK) {
        Free(buf);
        return r;
    }
    // On success the buffer passes to the caller, who releases it with Free; on failure *out isn't
    // written.
    std::strcat(buf, "}");
    *out = buf;
    return OPRT_OK;
}

extern "C" void iot_http_active_parse_skill_cb(const cJSON *skill_result) {
    if (!skill_result) {
        PR_DEBUG("no skill_result return");
        return;
    }
    const cJSON *id = cJSON_GetObjectItem(skill_result, "p2pId");
    // The id is only logged, not stored. A missing or non-string p2pId prints as empty, and
    // skill_result stays the caller's to delete.
    PR_DEBUG("skillResult p2pId:[%s]", cJSON_IsString(id) ? id->valuestring : "");
}

// ---- Camera log report --------------------------------------------------------------------

extern "C" op_ret httpc_ipc_log_report_init(void) {
    std::lock_guard<std::mutex> lock(g_log_up_lock);
    // Repeated calls keep the first buffer. After a failed Malloc the pointer is still null, so a
    // later call tries again.
    if (g_log_buf) return OPRT_OK;
    g_log_buf = static_cast<char *>(Malloc(kLogBufSize));
    return g_log_buf ? OPRT_OK : OPRT_MALLOC_FAILED;
}

extern "C" op_ret httpc_ipc_log_report(const char *path, int line, const char *, int type, const char *fmt, ...) {
    // Held until the post returns, because the post writes its "t" into the shared buffer. Reports
    // from several threads therefore wait for each other.
    std::lock_guard<std::mutex> lock(g_log_up_lock);
    // The buffer is null until httpc_ipc_log_report_init has succeeded, so that call must come
    // first.
    if (!g_log_buf || !fmt) return OPRT_INVALID_PARM;
    std::memset(g_log_buf, 0, kLogBufSize);
    // Longer text is cut to IPC_LOG_REPORT_SIZE characters by vsnprintf, not refused.
    char msg[IPC_LOG_REPORT_SIZE + 1];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // Covers both a formatting error (negative) and an empty message (zero); neither is posted.
    if (n <= 0) return OPRT_IPC_LOG_FORMAT;
    std::string text;
    if (type == 1) {
        uni_posix_tm tm{};
        uni_local_time_get(&tm);
        char prefix[128];
        std::snprintf(prefix, sizeof prefix, "[%02d-%02d %02d:%02d:%02d %s][%s:%d] ", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, "KOVA", file_name(path), line);
        text = prefix;
    }
    text += msg;
    cJSON *obj = cJSON_CreateObject();
    if (!obj) return OPRT_MALLOC_FAILED;
    // For types other than 1 and 2 the object carries no "type" key, only "data".
    if (type == 1) cJSON_AddStringToObject(obj, "type", "ipc_log");
    else if (type == 2) cJSON_AddStringToObject(obj, "type", "kova_p2p_log");
    cJSON_AddStringToObject(obj, "data", text.c_str());
    char *json = cJSON_PrintUnformatted(obj);
    cJSON_Delete(obj);
    if (!json) return OPRT_MALLOC_FAILED;
    const size_t len = std::strlen(json);
    // Checked on the finished JSON, since the prefix, the keys and the escapes all add length. A
    // message that fitted msg can still be refused here.
    if (len > IPC_LOG_REPORT_SIZE) {
        cJSON_free(json);
        return OPRT_COM_ERROR;
    }
    // Text and terminator take at most IPC_LOG_REPORT_SIZE + 1 bytes, so at least 31 of the
    // buffer's bytes stay free for "t".
    std::memcpy(g_log_buf, json, len + 1);
    cJSON_free(json);
    // Calls common_post directly, because g_log_buf already has the spare room that post() would
    // allocate a copy for. The reply isn't requested.
    return common_post("kova.device.log.report", "1.0", gw_id(), g_log_buf, kLogBufSize, nullptr);
}
