// Orders and the media key: the storage configuration and the storage type
// it gives, order changes (protocol 300), the group start and stop messages,
// the media key with its MD5 in the key-value store, the slice duration.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cs_codec.h"
#include "cs_state.h"
#include "uni_log.h"
#include "uni_time.h"
#include "uni_work_queue.h"
#include "ws_db.h"

namespace kova_cs {

namespace {

// Holds the media key, its MD5 and the length of each. The lengths are fields of their own, so
// that a reader can check them before it fetches the binary values.
const char kKeyRecord[] = "md5_encrypt_key";
const char kSliceRecord[] = "storage_restriction";

// The host whose CA the uploads need.
std::string storage_host(const cloud_storage_cfg &c) {
    char host[256];
    // For "azure" the ak and the endpoint are joined with nothing between them, so any dot must
    // come with the endpoint; elsewhere the dot is added here, as bucket "b" and endpoint "e.com"
    // give "b.e.com".
    if (std::strcmp(c.provider, "azure") == 0)
        std::snprintf(host, sizeof host, "%s%s", c.ak, c.endpoint);
    else
        std::snprintf(host, sizeof host, "%s.%s", c.bucket, c.endpoint);
    return host;
}

// Leaves cfg alone: a caller that wants the next order to count as a change has to alter
// store_mode itself.
void storage_off() {
    st().storage_type = CS_STORAGE_NONE;
    st().last_fail_time = age_stamp();
}

}  // namespace

// A new configuration is read into a copy and put in place under the upload
// lock, so that an upload never sees a half-written one.
op_ret update_config() {
    State &s = st();
    const uint32_t now = uni_time_get_posix();
    rec_time(70, now);
    auto cfg = std::make_unique<cloud_storage_cfg>();
    const op_ret r = backend().get_config(cfg.get());
    if (r == OPRT_CS_ORDER_EXPIRED || r == OPRT_CS_REMOTE_FAILED) {
        PR_ERR("order expire or remote server error");
        {
            std::lock_guard<std::mutex> lk(s.upload_lock);
            // "max" so that any order message that follows differs from it.
            std::snprintf(s.cfg.store_mode, sizeof s.cfg.store_mode, "max");
        }
        storage_off();
        err_int(71, r);
        return OPRT_CS_STORAGE_OFF;
    }
    // Any other failure keeps the old configuration and storage type in force; only the failure
    // time is noted.
    if (r != OPRT_OK) {
        PR_ERR("fail to get cloud config ret %d", r);
        s.last_fail_time = age_stamp();
        return r;
    }
    PR_NOTICE("store mode update to %s", cfg->store_mode);
    rec_str(72, cfg->store_mode);
    const uint32_t type = storage_type_of(cfg->store_mode);
    // A duration of 0 keeps the event limit already set.
    if (cfg->event_duration != 0) s.event_limit_s = cfg->event_duration;
    {
        std::lock_guard<std::mutex> lk(s.upload_lock);
        s.cfg = *cfg;
    }
    // The field may fill its array without a NUL, so it is parsed from a copy whose last byte is
    // forced to 0.
    char text[sizeof cfg->expiration];
    std::memcpy(text, cfg->expiration, sizeof text);
    text[sizeof text - 1] = 0;
    uint32_t until = 0;
    // 0 stands for credentials whose end is not known.
    s.cred_expires = parse_expiration(text, &until) ? until : 0;
    // Set only once the new configuration is in place, so that whoever sees storage switched on
    // does not go on with the previous bucket or credentials.
    s.storage_type = type;
    if (type == CS_STORAGE_NONE) {
        s.last_fail_time = age_stamp();
        return OPRT_CS_STORAGE_OFF;
    }
    s.last_cfg_time = age_stamp();
    rec_str(73, cfg->provider);
    // The configuration and the storage type are already in force here; a CA that cannot be had is
    // returned as an error but undoes neither.
    const op_ret ca = backend().require_ca(storage_host(*cfg).c_str(), CLOUD_CA_STORAGE);
    if (ca != OPRT_OK) {
        PR_ERR("update cloud storage config fail");
        return ca;
    }
    err_none(74);
    return OPRT_OK;
}

// Returns 0 when the current key stays in use, OPRT_CS_NEW_KEY when key_out holds a new one, and
// another value on failure. *refusal has a meaning only on failure and may be passed as null.
int start_notify(uint32_t start, uint32_t slice_s, const char *key_md5, char key_out[17], StartRefusal *refusal) {
    StartRefusal ignored;
    if (refusal == nullptr) refusal = &ignored;
    *refusal = StartRefusal::kFault;
    // Room for the largest sizes, rates and frame rates (a 255-character
    // text would cut them into invalid JSON).
    char msg[512];
    // The same start would give the same oversized message again, so a retry cannot help.
    if (start_message(msg, sizeof msg, start, st().media, slice_s, key_md5) < 0) {
        *refusal = StartRefusal::kFinal;
        return OPRT_INVALID_PARM;
    }
    rec_time(30, start);
    cJSON *result = nullptr;
    // Stays empty unless the backend fills in an answer, and an empty text is what start_refusal
    // takes as no answer at all.
    char refused[64] = "";
    const op_ret r = backend().notify(0, msg, &result, refused, sizeof refused);
    if (r != OPRT_OK || result == nullptr) {
        PR_ERR("httpc_ipc_cloud_storage_event_notify fail!");
        err_int(31, r);
        cJSON_Delete(result);
        // a success without its result is a reply without what a start needs
        *refusal = start_refusal(refused, r == OPRT_OK);
        if (refused[0] != '\0') PR_ERR("group start %u refused: %s", start, refused);
        return -803;
    }
    int why = 0, len = 0;
    const int got = parse_start_reply(result, key_out, &why, &len);
    cJSON_Delete(result);
    // why is 0 for both good outcomes, with or without a new key, so this touches only replies
    // that lack a usable key field.
    if (why != 0) *refusal = start_refusal(nullptr, true);
    switch (why) {
    case 32:
        PR_ERR("fail to get value for key needUpdate");
        err_int(32, got);
        return got;
    case 33:
        PR_ERR("fail to get value for key encryptKey");
        err_none(33);
        return got;
    case 34:
        PR_ERR("invalid key value for key encryptKey");
        err_int(34, len);
        return got;
    default:
        break;
    }
    if (got == 0) {
        err_none(36);
        return 0;
    }
    err_none(35);
    return OPRT_CS_NEW_KEY;
}

// The reply's content is not needed, only freed; both times are recorded whether or not the cloud
// took the message, and the caller learns the outcome from the return value.
op_ret stop_notify(uint32_t start, uint32_t end) {
    char msg[64];
    stop_message(msg, sizeof msg, start, end);
    cJSON *result = nullptr;
    const op_ret r = backend().notify(1, msg, &result, nullptr, 0);
    cJSON_Delete(result);
    rec_time(37, start);
    err_time(38, end);
    return r;
}

op_ret update_md5_encrypt_key(const uint8_t key[16], char md5_out[33]) {
    if (key == nullptr || md5_out == nullptr) {
        PR_ERR("input is null or the len is bigger than 48");
        return OPRT_INVALID_PARM;
    }
    // Done before the save, so md5_out is valid even when the store cannot be written and an error
    // is returned.
    key_md5_hex(key, md5_out);
    uint8_t md5[32], k[16];
    // Only the 32 hex digits are stored, without the NUL; the check compares 32 bytes accordingly.
    std::memcpy(md5, md5_out, 32);
    std::memcpy(k, key, 16);
    int32_t md5_len = 32, key_len = 16;
    const ws_db_field f[] = {{"md5_value", WS_DB_BINARY, md5, 32},
                             {"md5_len", WS_DB_INT32, &md5_len, 4},
                             {"encrypt_key_value", WS_DB_BINARY, k, 16},
                             {"encrypt_key_len", WS_DB_INT32, &key_len, 4}};
    if (__ko_db_serialize_save(kKeyRecord, f, 4) != OPRT_OK) {
        PR_ERR("write key_key file failed.");
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("new encrypt key and md5 saved");
    return OPRT_OK;
}

// The stored lengths are checked before anything is read into buffers of
// the fixed sizes.
op_ret check_md5_encrypt_key(uint8_t key_out[16], char md5_out[33]) {
    int32_t md5_len = 0, key_len = 0;
    ws_db_field lens[] = {{"md5_len", WS_DB_INT32, &md5_len, 4}, {"encrypt_key_len", WS_DB_INT32, &key_len, 4}};
    op_ret r = __ko_db_deserialize_restore(kKeyRecord, lens, 2);
    if (r == OPRT_OK && (md5_len != 32 || key_len != 16)) {
        PR_ERR("len error md5_len %d, encrypt_key_len %d", md5_len, key_len);
        r = OPRT_INVALID_PARM;
    }
    uint8_t md5[32] = {}, key[16] = {};
    if (r == OPRT_OK) {
        ws_db_field vals[] = {{"md5_value", WS_DB_BINARY, md5, 32}, {"encrypt_key_value", WS_DB_BINARY, key, 16}};
        r = __ko_db_deserialize_restore(kKeyRecord, vals, 2);
        if (r != OPRT_OK) PR_ERR("read key_key file failed.");
    }
    if (r == OPRT_OK) {
        // The MD5 is worked out again from the stored key, so a record damaged in either value is
        // refused. The caller gets the calculated text because, unlike the stored one, it ends in
        // a NUL.
        char calc[33];
        key_md5_hex(key, calc);
        if (std::memcmp(calc, md5, 32) != 0) {
            PR_ERR("MD5 check failed!");
            r = OPRT_COM_ERROR;
        } else {
            PR_NOTICE("encrypt key and md5 check pass, use current encrypt key");
            std::memcpy(key_out, key, 16);
            std::memcpy(md5_out, calc, 33);
            return OPRT_OK;
        }
    }
    PR_NOTICE("__check_md5_encrypt_key fail, need update from server");
    // Four characters can never equal a 32-digit MD5, so this text matches no real key. key_out is
    // left untouched on this path.
    std::snprintf(md5_out, 33, "0000");
    return r != OPRT_OK ? r : OPRT_COM_ERROR;
}

// Tries the stored value, then the cloud, then the key-frame interval. A cloud answer is saved and
// so settles later calls; the key-frame fallback is not, so the next call asks the cloud again.
uint32_t get_storage_slice_duration(const StreamMediaInfo &m) {
    int32_t stored = 0;
    ws_db_field f[] = {{"slice_duration", WS_DB_INT32, &stored, 4}};
    if (__ko_db_deserialize_restore(kSliceRecord, f, 1) == OPRT_OK && slice_valid(stored)) {
        PR_NOTICE("case 1 read slice duration from db %d", stored);
        return static_cast<uint32_t>(stored);
    }
    auto cfg = std::make_unique<cloud_storage_cfg>();
    if (backend().get_restriction(cfg.get()) == OPRT_OK) {
        // An out-of-range answer is replaced before it is saved: 2 from the cloud becomes 10, and
        // 10 is what later calls read. A value above the int32 range turns negative in the cast
        // and is replaced too.
        const uint32_t d = slice_from_cloud(static_cast<int32_t>(cfg->slice_len));
        if (d != cfg->slice_len) PR_NOTICE("slice duration %u is too small or too large, use default %u", cfg->slice_len, d);
        int32_t v = static_cast<int32_t>(d);
        ws_db_field w[] = {{"slice_duration", WS_DB_INT32, &v, 4}};
        if (__ko_db_serialize_save(kSliceRecord, w, 1) != OPRT_OK) PR_ERR("write slice_duration failed.");
        PR_NOTICE("case 2 get slice duration from cloud %u", d);
        return d;
    }
    const uint32_t d = slice_from_gop(m.video_gop[0], m.video_fps[0]);
    PR_NOTICE("case 3 use default slice duration %u", d);
    return d;
}

namespace {

// Counts order changes worked through, including those that changed nothing or whose configuration
// could not be fetched.
std::atomic<uint32_t> g_orders_done{0};

// Holds copies of the texts, since the work runs after the callback that received them has
// returned.
struct OrderWork {
    std::string action, mode;
    PendingWork pending;
};

void order_change(const OrderWork &w);

void order_change_work(void *arg) {
    // Takes over the object the callback released, so it is freed on every way out.
    std::unique_ptr<OrderWork> w(static_cast<OrderWork *>(arg));
    CutBinding cut;
    order_change(*w);
    ++g_orders_done;
}

void order_change(const OrderWork &ow) {
    const OrderWork *w = &ow;
    State &s = st();
    rec_str(12, w->mode.c_str());
    // Any action but "store" switches storage off without asking the cloud. The mode "max" then
    // makes a later "store" order count as new, even one with the mode used before.
    if (w->action != "store") {
        {
            std::lock_guard<std::mutex> lk(s.upload_lock);
            std::snprintf(s.cfg.store_mode, sizeof s.cfg.store_mode, "max");
        }
        s.storage_type = CS_STORAGE_NONE;
        err_none(14);
    } else {
        bool same;
        {
            std::lock_guard<std::mutex> lk(s.upload_lock);
            same = w->mode == s.cfg.store_mode;
        }
        if (same) {
            PR_NOTICE("keep going");
            err_none(13);
            return;
        }
        // The result is not needed, as the storage type is set inside. After a passing failure
        // store_mode is still the old one, so the same order sent again is not taken for a repeat
        // and fetches once more.
        update_config();
        PR_NOTICE("new cloud type -> %u", s.storage_type.load());
    }
    PR_NOTICE("order change done");
}

}  // namespace

// Runs on the MQTT client's thread: the work, which asks the cloud for the
// new configuration, goes to the work queue.
void order_change_callback(const char *action, const char *store_mode) {
    PR_NOTICE("receive cloud storage message from server[action:%s store_mode:%s]", action ? action : "",
              store_mode ? store_mode : "");
    rec_str(10, action);
    if (!st().inited) {
        PR_ERR("not inited, just return");
        err_none(11);
        return;
    }
    auto w = std::make_unique<OrderWork>();
    w->action = action ? action : "";
    w->mode = store_mode ? store_mode : "";
    // Ownership passes only when the queue accepts the work; otherwise the unique_ptr frees it.
    // Once accepted, the work may already have run and deleted the object, so nothing but
    // release() may follow.
    if (ko_work_queue_add(order_change_work, w.get()) != OPRT_OK) {
        PR_ERR("order change not queued");
        return;
    }
    w.release();
}

}  // namespace kova_cs

// A caller can compare two readings to see that an order has been worked through; the count does
// not tell whether it succeeded.
extern "C" uint32_t cloud_storage_cs_orders_done(void) { return kova_cs::g_orders_done; }
