// The event notification calls of the camera SDK's public API.
#include "kova_ipc_notify.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "mem_pool.h"
#include "notification.h"
#include "notify_codec.h"
#include "notify_state.h"
#include "board/board.h"
#include "uni_log.h"
#include "uni_time.h"

extern "C" const char NotificationName[NOTIFICATION_NAME_NUM][NOTIFICATION_NAME_LEN] = {
    "ipc_motion",      "ipc_doorbell",  "ipc_dev_link",     "ipc_passby",          "ipc_linger",  "ipc_leave_msg",
    "ipc_connected",   "ipc_unconnected", "ipc_refuse",     "ipc_human",           "ipc_cat",     "ipc_car",
    "ipc_baby_cry",    "ipc_bang",      "ipc_face",         "ipc_antibreak",       "",            "ipc_io_alarm",
    "ipc_low_battery", "ipc_doorbell_to_154", "cover",      "ipc_full_battery",    "ipc_io_alarm_2"};

using namespace kova_notify;

namespace {

// Serialises picture notifications from the allocation of the upload
// message to its release (uploads and retries included).
std::mutex notify_mutex;

constexpr uint32_t kThrottleS = 60;
constexpr uint32_t kRefusalsPerRecord = 5;
constexpr int kMotionAttempts = 2;
constexpr int kDoorbellAttempts = 3;
constexpr int kGenericAttempts = 3;

// The time of the last call (refused calls count too, so calls closer than
// 60 s apart are refused for as long as they keep coming) and the refusals
// in a row.
struct Throttle {
    std::atomic<uint32_t> last{0};
    std::atomic<uint32_t> refused{0};
};
Throttle g_motion, g_generic;

// True when the call is refused; every fifth refusal in a row is recorded.
// The spacing of notifications is a duration: seconds on the monotonic
// clock, which a time-set does not move.
uint32_t mono_s() { return static_cast<uint32_t>(board_monotonic_ms() / 1000); }

bool throttled(Throttle &t, uint32_t now, uint8_t record) {
    const uint32_t last = t.last.exchange(now);
    const uint32_t apart = now > last ? now - last : last - now;
    if (apart >= kThrottleS) {
        t.refused = 0;
        return false;
    }
    if (t.refused.fetch_add(1) + 1 >= kRefusalsPerRecord) {
        t.refused = 0;
        err_str(record, "too_fast");
    }
    return true;
}

const char *content_text(uint32_t type) {
    static const char *const kText[] = {"media", "jpeg", "png", "pcm"};
    return type <= NOTIFICATION_CONTENT_PCM ? kText[type] : nullptr;
}

const char *picture_text(uint32_t type) {
    return type == NOTIFICATION_CONTENT_JPEG || type == NOTIFICATION_CONTENT_PNG ? content_text(type) : nullptr;
}

struct MsgFree {
    void operator()(NotificationUploadMsg *m) const { notification_message_free(m); }
};
using UploadMsg = std::unique_ptr<NotificationUploadMsg, MsgFree>;

UploadMsg alloc_msg(int32_t files) {
    NotificationUploadMsg *m = nullptr;
    if (notification_message_malloc(files, &m) == 0) return UploadMsg();
    return UploadMsg(m);
}

void clear_msg(NotificationUploadMsg *m) {
    m->count = 0;
    std::memset(m->bucket, 0, sizeof m->bucket);
    std::memset(m->file, 0, static_cast<size_t>(m->capacity) * sizeof(NotificationUploadFile));
}

std::string bounded(const char *s, size_t cap) { return std::string(s, strnlen(s, cap)); }

op_ret check_generic(const NotificationMessage *msg) {
    if (msg->unit_count < 1 || msg->unit_count > NOTIFICATION_UNIT_MAX) {
        PR_ERR("unit count %u is invalid", msg->unit_count);
        err_str(20, "count_err");
        return OPRT_INVALID_PARM;
    }
    if (msg->name >= NOTIFICATION_NAME_NUM) {
        PR_ERR("name %u is invalid", msg->name);
        err_str(20, "name_err");
        return OPRT_INVALID_PARM;
    }
    for (uint32_t i = 0; i < msg->unit_count; ++i) {
        if (msg->unit[i].type > NOTIFICATION_CONTENT_PCM) {
            PR_ERR("type is invalid.%u", msg->unit[i].type);
            err_str(20, "type_err");
            return OPRT_INVALID_PARM;
        }
    }
    return OPRT_OK;
}

}  // namespace

void notify_throttle_reset() {
    for (Throttle *t : {&g_motion, &g_generic}) {
        t->last = 0;
        t->refused = 0;
    }
}

extern "C" op_ret kova_ipc_notify_motion_detect(const uint8_t *data, uint32_t size, uint32_t type) {
    if (data == nullptr || size == 0) {
        PR_ERR("invalid input");
        err_str(1, "snap_null");
        return OPRT_INVALID_PARM;
    }
    if (size > NOTIFY_MOTION_PIC_MAX) {
        PR_ERR("notification content len is too big, 150KB max");
        err_str(1, "snap_large");
        return OPRT_INVALID_PARM;
    }
    const char *suffix = picture_text(type);
    if (suffix == nullptr) {
        PR_ERR("unsupported notify data type %u", type);
        err_int(1, static_cast<int32_t>(type));
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("size:%u type: %u", size, type);
    rec_int(2, static_cast<int32_t>(size));
    const uint32_t now = uni_time_get_posix();
    if (throttled(g_motion, mono_s(), 1)) {
        PR_NOTICE("notify EVENT_ADD_SPACE_TIME hasn't reach,should return");
        return OPRT_COM_ERROR;
    }
    std::lock_guard<std::mutex> lk(notify_mutex);
    UploadMsg msg = alloc_msg(1);
    if (!msg) {
        PR_ERR("malloc notification message failed");
        err_str(1, "malloc_err");
        return OPRT_COM_ERROR;
    }
    rec_time(3, now);
    op_ret r = OPRT_COM_ERROR;
    for (int attempt = 0; attempt < kMotionAttempts; ++attempt) {
        clear_msg(msg.get());
        r = notification_content_upload_from_buffer(now, suffix, data, size, 1, msg.get());
        if (r == OPRT_OK) r = notification_message_upload_with_time(NOTIFY_DP_MOTION, msg.get(), NOTIFY_DP_TIMEOUT_S, 0);
        if (r == OPRT_OK) return OPRT_OK;
    }
    err_str(1, "upload_err");
    return r;
}

extern "C" op_ret kova_ipc_notify_door_bell_press_generic(uint32_t kind, const uint8_t *data, uint32_t size,
                                                          uint32_t type) {
    if (kind > 1) {
        PR_ERR("invalid input");
        err_str(10, "doorbell_err");
        return OPRT_INVALID_PARM;
    }
    const char *suffix = picture_text(type);
    if (kind == 0 && suffix == nullptr) {
        PR_ERR("unsupported notify data type %u", type);
        err_str(10, "type_err");
        return OPRT_INVALID_PARM;
    }
    const char *etype = kind == 0 ? "doorbell" : "ac_doorbell";
    PR_NOTICE("size:%u type %u", size, type);
    rec_int(11, static_cast<int32_t>(size));
    const uint32_t now = uni_time_get_posix();
    rec_time(14, now);
    // The press is announced first, picture or not: the phone rings at once.
    op_ret r = backend().door_bell(etype, now, suffix ? suffix : "");
    if (r != OPRT_OK) {
        err_str(10, "mq43_err");
        return r;
    }
    PR_NOTICE("send mq done");
    if (kind == 1) return OPRT_OK;
    if (data == nullptr || size == 0) {
        PR_ERR("invalid input: the press has no picture");
        err_str(10, "snap_err");
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lk(notify_mutex);
    UploadMsg msg = alloc_msg(1);
    if (!msg) {
        PR_ERR("malloc notification message failed");
        err_str(10, "malloc_msg_err");
        return OPRT_COM_ERROR;
    }
    for (int attempt = 0; attempt < kDoorbellAttempts; ++attempt) {
        clear_msg(msg.get());
        r = notification_content_upload_from_buffer(now, suffix, data, size, 0, msg.get());
        if (r == OPRT_OK) break;
    }
    if (r != OPRT_OK) {
        err_str(10, "upload_err");
        return r;
    }
    PR_NOTICE("send snap done");
    r = notification_snapshot_message_upload(NOTIFY_DP_DOORBELL, msg.get(), NOTIFY_DP_TIMEOUT_S);
    if (r != OPRT_OK) err_str(10, "up_msg_err");
    PR_NOTICE("send dp done");
    return r;
}

extern "C" op_ret kova_ipc_notify_generic(const NotificationMessage *msg) {
    if (msg == nullptr) {
        PR_ERR("param is null");
        err_str(20, "notify_null");
        return OPRT_COM_ERROR;
    }
    op_ret r = check_generic(msg);
    if (r != OPRT_OK) return r;
    const uint32_t now = uni_time_get_posix();
    if (msg->name == 0 && throttled(g_generic, mono_s(), 20)) {
        PR_NOTICE("EVENT_ADD_SPACE_TIME hasn't reaching");
        return OPRT_COM_ERROR;
    }
    std::lock_guard<std::mutex> lk(notify_mutex);
    UploadMsg up = alloc_msg(static_cast<int32_t>(msg->unit_count));
    if (!up) {
        PR_ERR("notification_message_malloc failed");
        err_str(20, "malloc_err");
        return OPRT_COM_ERROR;
    }
    rec_time(22, now);
    bool last_failed = false;
    for (uint32_t i = 0; i < msg->unit_count; ++i) {
        const NotificationUnit &u = msg->unit[i];
        const std::string key = bounded(u.key, sizeof u.key);
        for (int attempt = 0; attempt < kGenericAttempts; ++attempt) {
            r = notification_content_upload_from_buffer_generic(now, content_text(u.type), u.data, u.size,
                                                                key.c_str(), up.get());
            if (r == OPRT_OK) break;
        }
        last_failed = r != OPRT_OK;
        if (last_failed) err_str(20, "upload_err");
    }
    if (last_failed) return r;
    const std::string type = bounded(msg->type, sizeof msg->type), with = bounded(msg->with, sizeof msg->with);
    r = notification_message_upload_generic(NOTIFY_DP_GENERIC, up.get(), NOTIFY_DP_TIMEOUT_S, NotificationName[msg->name],
                                            with.c_str(), type.c_str(), msg->extra);
    if (r != OPRT_OK) err_str(20, "up_msg_err");
    return r;
}

extern "C" op_ret kova_ipc_notify_with_event(const uint8_t *data, uint32_t size, uint32_t type, uint32_t name) {
    if (data == nullptr || size == 0) {
        PR_ERR("param error, buffer error");
        err_str(21, "snap_err");
        return OPRT_INVALID_PARM;
    }
    if (type > NOTIFICATION_CONTENT_PCM) {
        PR_ERR("param error, type error");
        err_str(21, "type_err");
        return OPRT_INVALID_PARM;
    }
    if (name >= NOTIFICATION_NAME_NUM) {
        PR_ERR("param error, name error");
        err_str(21, "name_err");
        return OPRT_INVALID_PARM;
    }
    auto *msg = static_cast<NotificationMessage *>(Malloc(sizeof(NotificationMessage)));
    if (msg == nullptr) {
        PR_ERR("NOTIFYCATION MALLOC FAILED");
        err_str(21, "malloc_err");
        return OPRT_MALLOC_FAILED;
    }
    std::memset(msg, 0, sizeof *msg);
    msg->unit_count = 1;
    msg->name = name;
    std::strcpy(msg->type, "image");
    std::strcpy(msg->with, "resources");
    msg->unit[0].data = data;
    msg->unit[0].size = size;
    msg->unit[0].type = type;
    const op_ret r = kova_ipc_notify_generic(msg);
    Free(msg);
    return r;
}

extern "C" op_ret kova_ipc_notify_with_padding(NotificationMessage *msg, const NotificationPadding *padding) {
    if (msg == nullptr) return OPRT_INVALID_PARM;
    if (padding == nullptr) return kova_ipc_notify_generic(msg);
    std::string fragment;
    try {
        fragment = padding_fragment(msg->extra, *padding);
    } catch (const std::bad_alloc &) {
        PR_ERR("malloc padding failed");
        return OPRT_MALLOC_FAILED;
    }
    const char *previous = msg->extra;
    msg->extra = fragment.c_str();
    const op_ret r = kova_ipc_notify_generic(msg);
    msg->extra = previous;
    return r;
}
