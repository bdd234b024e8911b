// The notification module: object uploads of event pictures and media, the
// upload messages and the doorbell picture's presigned address as raw DPs.
#include "notification.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "kova_ipc_random.h"
#include "log_serv.h"
#include "mem_pool.h"
#include "notification_test_hooks.h"
#include "notify_codec.h"
#include "notify_state.h"
#include "ring_time.h"
#include "board/board.h"
#include "uni_log.h"
#include "uni_time.h"

namespace {

// The detection configuration is read again after this long, seconds.
constexpr uint32_t kConfigRefreshS = 600;
// Counted without the terminator, so every key buffer here is kKeyLen + 1 bytes.
constexpr size_t kKeyLen = 16;

// Used only under the callers' notification lock.
struct Control {
    // Turns 1 only after both the configuration and the CA were obtained. A later refresh that
    // fails leaves it at 1 with the old init_time, so the next call finds the age expired and
    // tries again.
    uint32_t inited = 0;
    uint32_t init_time = 0;  // monotonic second of the last configuration
    // Shared between the steps of one upload: the PUT is handed this struct and message_pack then
    // takes the path from its object_key. Another upload between the two steps would list the
    // wrong object, so the lock has to span both.
    notify_storage st{};
};
Control g_ctl;

// Null selects the real backend. Atomic because backend() reads it without taking a lock.
std::atomic<const notify_backend *> g_backend{nullptr};

// Guards the creation of g_seq. Once created, the sequence is kept and handed out to all callers.
std::mutex g_seq_mu;
log_seq *g_seq = nullptr;

// The whole record is zeroed first, so a text written by put_text needs no terminator of its own.
log_seq_rec make_rec(uint8_t number, uint8_t type) {
    log_seq_rec r;
    std::memset(&r, 0, sizeof r);
    r.seq = number;
    r.type = type;
    return r;
}

// Copies at most one byte less than the array holds; the last byte stays zero from make_rec.
// Longer text is cut and null becomes an empty string.
void put_text(log_seq_rec &r, const char *text) {
    std::strncpy(r.val.str, text ? text : "", sizeof r.val.str - 1);
}

// The error goes in before the reset, so the records gathered up to it are still in the sequence
// when it is filed. Without a sequence the error is dropped silently.
void insert_error(const log_seq_rec &r) {
    log_seq *ls = kova_notify::seq();
    if (ls == nullptr) return;
    insert_error_log_seq(ls, &r);
    reset_log_seq(ls);
}

// The storage fields are fixed arrays. The length is bounded by cap, so a field that fills its
// array without a terminator is not read past its end.
std::string field(const char *s, size_t cap) { return std::string(s, strnlen(s, cap)); }

kova_notify::StorageRef storage_ref(const notify_storage &st) {
    kova_notify::StorageRef s;
    s.provider = field(st.provider, sizeof st.provider);
    s.ak = field(st.ak, sizeof st.ak);
    s.sk = field(st.sk, sizeof st.sk);
    s.token = field(st.token, sizeof st.token);
    s.bucket = field(st.bucket, sizeof st.bucket);
    s.endpoint = field(st.endpoint, sizeof st.endpoint);
    s.region = field(st.region, sizeof st.region);
    s.object_key = field(st.object_key, sizeof st.object_key);
    return s;
}

// 16 lower-case hex characters from the CTR-DRBG.
op_ret make_random_key(char out[kKeyLen + 1]) {
    // On failure out is left without a terminator from here, so callers pass a zeroed buffer and
    // give up on the error.
    const op_ret r = kova_ipc_random_hex(out, kKeyLen);
    if (r != OPRT_OK) return r;
    out[kKeyLen] = '\0';
    return OPRT_OK;
}

// The object's name. A doorbell picture stored plain keeps "<time>.<suffix>",
// the file name its ring announces. Every other object (a motion picture,
// an event's files) is listed by its path in its own message: its name
// also carries eight random hex characters, so that two events of the same
// second (a motion notice beside a press, two units of one event) never
// store over each other's object.
std::string object_name(uint32_t time, const char *suffix, bool announced_name) {
    // With time 1700000000 and suffix "jpeg" the announced name is "1700000000.jpeg"; any other
    // object becomes something like "1700000000_1a2b3c4d.jpeg".
    std::string name = std::to_string(time);
    if (!announced_name) {
        // Stands in when the random source fails: the first failure gives "00000001", the next
        // "00000002". The count is shared by all calls but starts over with the process, so it
        // separates names within one run only.
        static std::atomic<uint32_t> fallback{0};
        char tag[9] = {0};
        if (kova_ipc_random_hex(tag, 8) != OPRT_OK) std::snprintf(tag, sizeof tag, "%08x", fallback.fetch_add(1) + 1);
        name += "_";
        name += std::string(tag, 8);
    }
    return name + "." + suffix;
}

// Makes g_ctl.st usable for an upload: returns at once while the last load is fresh, otherwise
// fetches the configuration and then the CA for the host it names. It writes g_ctl, so the caller
// must hold the notification lock.
op_ret content_check_init() {
    // The configuration's age, on the monotonic clock.
    const uint32_t now = static_cast<uint32_t>(board_monotonic_ms() / 1000);
    // Recorded before the check, so on the first call, with init_time still 0, the value is the
    // clock itself and not a real age.
    kova_notify::rec_int(212, static_cast<int32_t>(now - g_ctl.init_time));
    // With init_time 1000, a call at second 1599 reuses the configuration (age 599) and one at
    // 1600 loads it again. A clock reading below init_time also forces a load.
    if (g_ctl.inited == 1 && now >= g_ctl.init_time && now - g_ctl.init_time < kConfigRefreshS) return OPRT_OK;
    PR_NOTICE("cloud config Not Inited");
    const notify_backend &be = kova_notify::backend();
    // Loads straight into the shared struct. If the CA step below then fails, st already holds the
    // new values while inited and init_time keep their old ones.
    op_ret r = be.get_config(&g_ctl.st);
    if (r != OPRT_OK) {
        PR_ERR("cloud_get_detect_storage_config fail, ret %d", r);
        kova_notify::rec_str(211, "get_cfg_err");
        return r;
    }
    const notify_storage &st = g_ctl.st;
    // The CA is requested for the host the upload will address. For azure that is the ak followed
    // directly by the endpoint, with no dot added; otherwise bucket "b1" and endpoint "ep.test"
    // give "b1.ep.test".
    std::string host = std::strcmp(st.provider, "azure") == 0 ? field(st.ak, sizeof st.ak) + field(st.endpoint, sizeof st.endpoint)
                                                              : field(st.bucket, sizeof st.bucket) + "." +
                                                                    field(st.endpoint, sizeof st.endpoint);
    r = be.require_ca(host.c_str(), NOTIFY_CA_TYPE);
    if (r != OPRT_OK) {
        PR_ERR("require ca fail, ret %d", r);
        kova_notify::rec_str(211, "get_ca_err");
        return r;
    }
    // Set last, so a failure in either step above is retried by the next call. The time was taken
    // before the fetches, so their duration counts towards the age.
    g_ctl.inited = 1;
    g_ctl.init_time = now;
    PR_NOTICE("cloud config Init Success");
    return OPRT_OK;
}

// Lists the object stored last: the path is not a parameter but comes from g_ctl.st.object_key, so
// this must directly follow a successful PUT. A null key marks a picture stored plain.
op_ret message_pack(const char *key, NotificationUploadMsg *msg) {
    if (msg == nullptr) {
        PR_ERR("input is null");
        return OPRT_COM_ERROR;
    }
    const notify_storage &st = g_ctl.st;
    const int r = kova_notify::message_pack(msg, field(st.bucket, sizeof st.bucket), key,
                                            field(st.object_key, sizeof st.object_key));
    if (r != 0) {
        PR_ERR("message full or a name too long (bucket, path)");
        return OPRT_COM_ERROR;
    }
    // Success means an entry was added, so count is at least 1 and count - 1 is the new entry's
    // index.
    PR_DEBUG("Add Obj %s To Msg[%d]", msg->file[msg->count - 1].path, msg->count - 1);
    return OPRT_OK;
}

// Encrypts the picture under a fresh key (returned in key) and uploads it.
// *enc_failed tells an encryption failure from a PUT failure.
op_ret put_encrypted(const char *name, const char *content_type, const uint8_t *data, uint32_t size,
                     char key[kKeyLen + 1], bool *enc_failed) {
    const notify_backend &be = kova_notify::backend();
    *enc_failed = true;
    // *enc_failed is still true here, so a failed key draw is reported as an encryption failure
    // and nothing is uploaded.
    op_ret r = make_random_key(key);
    if (r != OPRT_OK) return r;
    uint8_t *enc = nullptr;
    uint32_t enc_len = 0;
    r = be.encrypt(data, size, &enc, &enc_len, key);
    if (r != OPRT_OK) return r;
    *enc_failed = false;
    r = be.put(&g_ctl.st, name, content_type, enc, enc_len);
    // The encrypted copy belongs to this function once encrypt succeeds and is released whether or
    // not the PUT worked. Any backend, a test one included, must therefore allocate it with
    // malloc.
    std::free(enc);
    return r;
}

// The configuration's msg_type is a mask: 1 admits pictures, 2 audio, 4 media. A value of 5 takes
// jpeg, png and media but refuses pcm. Meaningful only after content_check_init has filled st.
bool has_bit(uint32_t bit) { return (g_ctl.st.msg_type & bit) != 0; }

}  // namespace

namespace kova_notify {

const notify_backend &backend() {
    // Loaded once, so the null test and the use see the same pointer even if a test swaps the
    // backend in between.
    const notify_backend *b = g_backend.load();
    return b ? *b : *notify_real_backend();
}

// Null when the sequence could not be created, since notify_log_seq_init leaves the handle
// untouched on failure. The recorders below then do nothing, so logging never makes an upload
// fail.
log_seq *seq() {
    log_seq *ls = nullptr;
    notify_log_seq_init(&ls);
    return ls;
}

void rec_int(uint8_t number, int32_t value) {
    log_seq *ls = seq();
    if (ls == nullptr) return;
    log_seq_rec r = make_rec(number, LS_TP_INT);
    r.val.i = value;
    insert_log_seq(ls, &r);
}

void rec_time(uint8_t number, uint32_t posix) {
    log_seq *ls = seq();
    if (ls == nullptr) return;
    log_seq_rec r = make_rec(number, LS_TP_TIME);
    r.val.time = posix;
    insert_log_seq(ls, &r);
}

void rec_str(uint8_t number, const char *text) {
    log_seq *ls = seq();
    if (ls == nullptr) return;
    log_seq_rec r = make_rec(number, LS_TP_STR);
    put_text(r, text);
    insert_log_seq(ls, &r);
}

// Unlike rec_int, this goes through insert_error, which clears the sequence afterwards: use it for
// the record that ends a failed run, not for a step within one.
void err_int(uint8_t number, int32_t value) {
    log_seq_rec r = make_rec(number, LS_TP_INT);
    r.val.i = value;
    insert_error(r);
}

void err_str(uint8_t number, const char *text) {
    log_seq_rec r = make_rec(number, LS_TP_STR);
    put_text(r, text);
    insert_error(r);
}

// Gives other units the same check the uploads make, under the same condition: the notification
// lock must be held.
op_ret storage_config_ready() { return content_check_init(); }

}  // namespace kova_notify

using namespace kova_notify;

// Handed to create_log_seq as the sequence's callback. It renders the sequence as text, uploads it
// and returns the text to the pool with Free; err_time and repeat are not used.
extern "C" void log_notify_err_log_seq_cb(log_seq *ls, uint32_t err_time, uint8_t repeat) {
    char *text = nullptr;
    if (make_log_seq_string(ls, &text) != OPRT_OK || text == nullptr) {
        PR_ERR("err log is NULL");
        return;
    }
    log_serv_upload_custom_seq_log(text);
    Free(text);
}

// Creates the sequence on the first call and returns the same one afterwards. The lock is held
// through the creation, so two first callers cannot create two. handle may be null when only the
// creation is wanted.
extern "C" op_ret notify_log_seq_init(log_seq **handle) {
    std::lock_guard<std::mutex> lk(g_seq_mu);
    if (g_seq == nullptr) {
        const op_ret r = create_log_seq("notify", log_notify_err_log_seq_cb, &g_seq);
        if (r != OPRT_OK) {
            PR_ERR("create log seq <http> fail..%d", r);
            // Keeps the pointer null after a failure, so the next call tries the creation again.
            g_seq = nullptr;
            return r;
        }
    }
    if (handle) *handle = g_seq;
    return OPRT_OK;
}

// Returns the block's size in bytes, not an op_ret: 0 is the failure, and *msg is then left
// unchanged.
extern "C" uint32_t notification_message_malloc(int32_t count, NotificationUploadMsg **msg) {
    if (msg == nullptr || count < 1 || count > 64) {
        PR_ERR("notification_message_malloc error. count:%d", count);
        return 0;
    }
    rec_int(200, count);
    // Header and entries share one block, so a single Free releases both. The limit of 64 entries
    // keeps the size small.
    const size_t size = sizeof(NotificationUploadMsg) + static_cast<size_t>(count) * sizeof(NotificationUploadFile);
    auto *m = static_cast<NotificationUploadMsg *>(Malloc(size));
    if (m == nullptr) {
        PR_ERR("notification_message_malloc error. size:%zu", size);
        rec_int(201, static_cast<int32_t>(size));
        return 0;
    }
    std::memset(m, 0, size);
    m->capacity = count;
    // The entries start right behind the header. A bytewise copy of the message would still point
    // into this block, and dies with it.
    m->file = reinterpret_cast<NotificationUploadFile *>(m + 1);
    PR_DEBUG("notification malloc size:%zu", size);
    rec_int(202, static_cast<int32_t>(size));
    *msg = m;
    return static_cast<uint32_t>(size);
}

extern "C" op_ret notification_message_free(NotificationUploadMsg *msg) {
    if (msg == nullptr) {
        PR_ERR("input is null");
        return OPRT_COM_ERROR;
    }
    Free(msg);
    return OPRT_OK;
}

// Names the object, checks the configuration, stores the picture and lists it in msg. The steps
// depend on each other in that order, and each failure leaves its own text under record 210.
extern "C" op_ret notification_content_upload_from_buffer(uint32_t time, const char *suffix, const uint8_t *data,
                                                          uint32_t size, int encrypt, NotificationUploadMsg *msg) {
    if (data == nullptr || suffix == nullptr || msg == nullptr || size == 0) {
        PR_ERR("notification_content_upload_from_buffer illegal input");
        rec_str(210, "param_err");
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("notification from buffer. suffix:%s data_len:%u", suffix, size);
    const std::string name = object_name(time, suffix, !encrypt);
    const std::string content_type = std::string("image/") + suffix;
    op_ret r = content_check_init();
    if (r != OPRT_OK) {
        PR_ERR("notification_content_upload_from_buffer init failed:%d", r);
        rec_str(210, "content_err");
        return OPRT_NOTIFY_INIT_FAILED;
    }
    char key[kKeyLen + 1] = {0};
    if (encrypt) {
        bool enc_failed = false;
        r = put_encrypted(name.c_str(), content_type.c_str(), data, size, key, &enc_failed);
        // Encryption errors return their own code, while a failed PUT is mapped to
        // OPRT_NOTIFY_PUT_FAILED below.
        if (enc_failed) {
            rec_str(210, "enpic_err");
            return r;
        }
    } else {
        r = backend().put(&g_ctl.st, name.c_str(), content_type.c_str(), data, size);
    }
    if (r != OPRT_OK) {
        PR_ERR("notification_content_upload_from_buffer put failed:%d", r);
        rec_str(210, "put_fail");
        return OPRT_NOTIFY_PUT_FAILED;
    }
    // The object is already stored at this point; if msg is full it stays there without being
    // listed.
    r = message_pack(encrypt ? key : nullptr, msg);
    if (r != OPRT_OK) {
        PR_ERR("__message_pack error:%d", r);
        rec_str(210, "pack_err");
        return OPRT_NOTIFY_PACK_FAILED;
    }
    PR_DEBUG("notification_content_upload_from_buffer success");
    return OPRT_OK;
}

extern "C" op_ret notification_content_upload_from_buffer_generic(uint32_t time, const char *suffix,
                                                                  const uint8_t *data, uint32_t size, const char *key,
                                                                  NotificationUploadMsg *msg) {
    if (data == nullptr || suffix == nullptr || msg == nullptr || size == 0) {
        PR_ERR("%s illegal input", __func__);
        rec_str(215, "param_err");
        return OPRT_INVALID_PARM;
    }
    const bool picture = std::strcmp(suffix, "jpeg") == 0 || std::strcmp(suffix, "png") == 0;
    const bool media = std::strcmp(suffix, "media") == 0, audio = std::strcmp(suffix, "pcm") == 0;
    // A picture gets a fresh key below, so a key passed with one is ignored. Media and audio are
    // uploaded as they come, and without the key the receiver could not be told how to open them.
    if ((media || audio) && key == nullptr) {
        PR_ERR("%s illegal input: media without its key", __func__);
        rec_str(215, "param_err");
        return OPRT_INVALID_PARM;
    }
    op_ret r = content_check_init();
    if (r != OPRT_OK) {
        PR_ERR("notification_content_upload_from_buffer init failed:%d", r);
        rec_str(215, "content_err");
        return OPRT_NOTIFY_INIT_FAILED;
    }
    if (!picture && !media && !audio) {
        PR_ERR("unsupported type %s", suffix);
        return OPRT_NOTIFY_CONTENT_UNSUPPORTED;
    }
    // Has to come after content_check_init, because the permitted kinds are part of the
    // configuration.
    if ((picture && !has_bit(1)) || (audio && !has_bit(2)) || (media && !has_bit(4))) {
        PR_ERR("%s not support", picture ? "picture" : audio ? "audio" : "video");
        return OPRT_NOTIFY_CONTENT_UNSUPPORTED;
    }
    const std::string name = object_name(time, suffix, false);
    // Zeroed and one byte longer than the copy below can fill, so the key stays terminated; a
    // caller's key beyond 16 characters is cut to its first 16.
    char file_key[kKeyLen + 1] = {0};
    if (picture) {
        const std::string content_type = std::string("image/") + suffix;
        rec_int(216, 1);
        bool enc_failed = false;
        r = put_encrypted(name.c_str(), content_type.c_str(), data, size, file_key, &enc_failed);
        if (enc_failed) {
            rec_str(215, "enpic_err");
            return r;
        }
    } else {
        rec_int(216, 0);
        // Media and audio arrive encrypted; their key is the caller's.
        std::memcpy(file_key, key, strnlen(key, kKeyLen));
        r = backend().put(&g_ctl.st, name.c_str(), "media/av", data, size);
    }
    if (r != OPRT_OK) {
        PR_ERR("notification_content_upload_from_buffer put failed:%d", r);
        rec_str(215, "put_fail");
        return OPRT_NOTIFY_PUT_FAILED;
    }
    r = message_pack(file_key, msg);
    if (r != OPRT_OK) {
        PR_ERR("__message_pack error:%d", r);
        rec_str(215, "pack_err");
        return OPRT_NOTIFY_PACK_FAILED;
    }
    PR_DEBUG("notification_content_upload_from_buffer_generic success");
    return OPRT_OK;
}

namespace {

// record is the log number of the calling entry point, 220 or 221, so a failed send can be told
// apart in the log. time_text may be null.
op_ret send_text(uint8_t record, uint8_t dp_id, const std::string &text, uint32_t timeout_s, const char *time_text) {
    PR_DEBUG("notify DP:%u timeout:%u len:%zu", dp_id, timeout_s, text.size());
    const op_ret r = backend().raw_dp(dp_id, reinterpret_cast<const uint8_t *>(text.data()),
                                      static_cast<uint32_t>(text.size()), timeout_s, time_text);
    if (r != OPRT_OK) {
        PR_ERR("notification_message_upload failed:%d", r);
        rec_int(record, r);
        return r;
    }
    PR_DEBUG("notification_message_upload success");
    return OPRT_OK;
}

}  // namespace

extern "C" op_ret notification_message_upload_with_time(uint8_t dp_id, const NotificationUploadMsg *msg,
                                                        uint32_t timeout_s, uint32_t time) {
    if (msg == nullptr) {
        PR_ERR("notification_message_upload hava nothing to report");
        rec_str(220, "msg_null");
        return OPRT_COM_ERROR;
    }
    // The text is built in std::string, which can throw. The exception is turned into a return
    // code here because it must not leave a C function.
    try {
        const std::string text = upload_msg_text(*msg);
        if (text.empty()) {
            PR_ERR("notification message lists no file");
            rec_str(220, "msg_empty");
            return OPRT_INVALID_PARM;
        }
        const std::string t = std::to_string(time);
        // t lives until send_text returns, so the pointer stays valid for the call. Time 0 means
        // no time and passes null.
        return send_text(220, dp_id, text, timeout_s, time ? t.c_str() : nullptr);
    } catch (const std::bad_alloc &) {
        PR_ERR("notification_message_upload malloc failed");
        rec_str(220, "malloc_err");
        return OPRT_MALLOC_FAILED;
    }
}

extern "C" op_ret notification_message_upload(uint8_t dp_id, const NotificationUploadMsg *msg, uint32_t timeout_s) {
    return notification_message_upload_with_time(dp_id, msg, timeout_s, 0);
}

extern "C" op_ret notification_message_upload_generic(uint8_t dp_id, const NotificationUploadMsg *msg,
                                                      uint32_t timeout_s, const char *cmd, const char *with,
                                                      const char *type, const char *extra) {
    if (msg == nullptr) {
        PR_ERR("notification_message_upload hava nothing to report");
        rec_str(221, "msg_null");
        return OPRT_COM_ERROR;
    }
    try {
        // The text builder takes type before with, the reverse of this function's parameters;
        // swapping them would still compile. Null cmd, type and with become empty strings, but
        // extra is passed on as it is, null included.
        const std::string text =
            upload_msg_generic_text(*msg, cmd ? cmd : "", type ? type : "", with ? with : "", extra);
        if (text.empty()) {
            PR_ERR("notification message lists no file or its extra members are not JSON");
            rec_str(221, "msg_empty");
            return OPRT_INVALID_PARM;
        }
        return send_text(221, dp_id, text, timeout_s, nullptr);
    } catch (const std::bad_alloc &) {
        PR_ERR("notification_message_upload malloc failed");
        rec_str(221, "malloc_err");
        return OPRT_MALLOC_FAILED;
    }
}

// The message is ignored: what is sent is the address of the last object in g_ctl.st, so a picture
// must have been uploaded before.
extern "C" op_ret notification_snapshot_message_upload(uint8_t dp_id, const NotificationUploadMsg *,
                                                       uint32_t timeout_s) {
    return kova_notify::snapshot_send(dp_id, g_ctl.st, timeout_s, 0);
}

// Returns a copy, which later uploads and configuration loads do not change. It holds the storage
// credentials, so it must not be logged.
notify_storage kova_notify::last_storage() { return g_ctl.st; }

namespace {

// Signs the picture's address and sends it as the raw DP through send.
template <typename Send>
op_ret send_address(const notify_storage &st, uint32_t time, Send send) {
    if (st.object_key[0] == '\0') {
        PR_ERR("no picture uploaded");
        rec_str(13, "no_object");
        return OPRT_INVALID_PARM;
    }
    // Declared outside the try because send receives pointers into both strings; they are valid
    // only until this function returns.
    std::string url, when;
    try {
        // Signed now, so that the address is valid when the phone opens it.
        url = snapshot_url(uni_time_get_posix(), storage_ref(st));
        if (time) when = std::to_string(time);
    } catch (const std::bad_alloc &) {
        PR_ERR("Malloc Fail");
        rec_str(13, "malloc_url");
        return OPRT_MALLOC_FAILED;
    }
    // The address carries the storage token: its length only is logged.
    PR_DEBUG("snapshot address of %zu bytes", url.size());
    const op_ret r = send(reinterpret_cast<const uint8_t *>(url.data()), static_cast<uint32_t>(url.size()),
                          time ? when.c_str() : nullptr);
    // NOTIFY_BELL_SENT counts as success but is returned unchanged, so the caller can tell it from
    // OPRT_OK.
    if (r != OPRT_OK && r != NOTIFY_BELL_SENT) {
        PR_ERR("snapshot_message_upload failed:%d", r);
        rec_str(13, "upload_err");
        return r;
    }
    PR_DEBUG("snapshot_message_upload success");
    return r;
}

}  // namespace

op_ret kova_notify::snapshot_send(uint8_t dp_id, const notify_storage &st, uint32_t timeout_s, uint32_t time) {
    return send_address(st, time, [&](const uint8_t *data, uint32_t len, const char *when) {
        return backend().raw_dp(dp_id, data, len, timeout_s, when);
    });
}

// If the address cannot be built, the error is returned and done is not called.
op_ret kova_notify::snapshot_send_once(uint8_t dp_id, const notify_storage &st, uint32_t wait_s, uint32_t time,
                                       notify_bell_done done, void *arg) {
    return send_address(st, time, [&](const uint8_t *data, uint32_t len, const char *when) {
        const notify_backend &be = backend();
        // raw_dp_send is optional in a backend. Without it the plain raw_dp is used with its fixed
        // timeout, and wait_s has no effect.
        if (be.raw_dp_send) return be.raw_dp_send(dp_id, data, len, when, wait_s, done, arg);
        const op_ret r = be.raw_dp(dp_id, data, len, NOTIFY_DP_TIMEOUT_S, when);
        // On this path done runs on the calling thread before the function returns, so it must not
        // take a lock the caller holds. On failure it is not called; the return value is the only
        // report.
        if (r == OPRT_OK && done) done(OPRT_OK, arg);
        return r;
    });
}

void notify_throttle_reset();  // kova_ipc_notify.cc

// Only the pointer is kept, so the backend must outlive its use. Null brings the real one back.
extern "C" void notify_test_set_backend(const notify_backend *b) { g_backend.store(b); }

extern "C" void notify_test_reset(void) {
    notify_test_clear_held();
    // Clears inited and the object key too, so the next upload loads the configuration again and a
    // snapshot sent before it is refused. The backend set by the test stays in place.
    g_ctl = Control{};
    ring_time_test_reset();
    notify_throttle_reset();
    if (log_seq *ls = seq()) {
        reset_log_seq(ls);
        MutexLock(ls->lock);
        // Zeroing alone would look like an error with record number 0, so seq is set to 0xFF
        // afterwards. Both happen under the sequence's own lock.
        std::memset(&ls->last_err, 0, sizeof ls->last_err);
        ls->last_err.seq = 0xFF;  // no error recorded
        ls->repeat = 0;
        MutexUnLock(ls->lock);
    }
}
