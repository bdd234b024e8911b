// P2P credentials over the key-value store and the camera cloud APIs.
#include "kova_ipc_p2p_common.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud_api.h"
#include "gw_cntl.h"
#include "ipc_cloud_api.h"
#include "kova_ipc_random.h"
#include "kv_storage.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"

namespace {

// Once a password is known to be registered in this run, connecting is
// permitted without asking again; the counter holds the hook's failed
// registrations in a row.
std::atomic<uint32_t> g_permit{0};
// Counts from 0 and is read before each increment, so the first failure sees 0. It returns to 0
// after a successful registration in the connect hook or on a device reset.
std::atomic<uint32_t> g_fail_cnt{0};

// With 20 tries and a 500 ms pause between them, a failing run sleeps 19 times, about 9.5 s, plus
// the time the cloud calls take.
constexpr uint32_t kGetPwTries = 20;
constexpr uint32_t kGetPwPauseMs = 500;
constexpr uint32_t kHookFailLimit = 20;
constexpr uint32_t kCfgRetryMs = 1000;

// A stored text up to its first NUL; empty when absent.
std::string read_text(const char *key, op_ret *rc = nullptr) {
    uint8_t *v = nullptr;
    uint32_t len = 0;
    op_ret r = kvs_read(key, &v, &len);
    std::string s;
    // The length is bounded by len, so a value stored without a NUL is not read past its end.
    // "abc" stored with its NUL has len 4 and gives three characters; a lone NUL gives an empty
    // string, the same as a missing key.
    if (r == OPRT_OK && v) s.assign(reinterpret_cast<const char *>(v), strnlen(reinterpret_cast<const char *>(v), len));
    if (v) kvs_free_data(v);
    if (rc) *rc = r;
    return s;
}

// len is what gets stored, so callers count the terminating NUL in it.
op_ret write_text(const char *key, const char *text, uint32_t len) {
    return kvs_write(key, reinterpret_cast<const uint8_t *>(text), len);
}

// Passwords are never logged, not even in part: only whether there is one.
std::string masked(const std::string &pw) { return pw.empty() ? "" : "******"; }

// "ad" and six hexadecimal digits of 24 bits from the CSPRNG. A password
// taken from the clock could be guessed from the registration time.
bool make_password(char out[P2P_PASSWD_LEN + 1]) {
    // Bytes 01, 02, 03 become 0x010203 and the text "ad010203". The %06x keeps leading zeros, so
    // the length is the same for every value.
    uint8_t b[3];
    if (kova_ipc_random_bytes(b, sizeof b) != OPRT_OK) return false;
    const unsigned v = unsigned(b[0]) << 16 | unsigned(b[1]) << 8 | b[2];
    std::snprintf(out, P2P_PASSWD_LEN + 1, "ad%06x", v);
    return true;
}

op_ret store_password(const char pw[P2P_PASSWD_LEN + 1]) {
    op_ret r = write_text(P2P_PWD_KEY, pw, P2P_PASSWD_LEN + 1);
    if (r != OPRT_OK) PR_ERR("write %s fails %d", P2P_PWD_KEY, r);
    return r;
}

// A new password registered with the cloud; false when either step fails.
bool new_registered_password(char pw[P2P_PASSWD_LEN + 1], op_ret *rc) {
    // Without random bytes there is no password to offer, so the cloud is not called and rc
    // carries a general error.
    if (!make_password(pw)) {
        *rc = OPRT_COM_ERROR;
        return false;
    }
    PR_NOTICE("p2p passwd change to %s", masked(pw).c_str());
    *rc = http_ipc_p2p_passwd_update(pw);
    return *rc == OPRT_OK;
}

// N comes from the destination array, so longer text is cut to N - 1 characters. The last byte is
// never written: the destination must be zeroed beforehand to end in a NUL. A missing or
// non-string member leaves it untouched.
template <size_t N>
void copy_member(char (&dst)[N], const cJSON *obj, const char *name) {
    const cJSON *m = cJSON_GetObjectItem(obj, name);
    if (cJSON_IsString(m) && m->valuestring) std::strncpy(dst, m->valuestring, N - 1);
}

// On OPRT_OK the caller owns *out and must release it with cJSON_Delete. On any error there is
// nothing to release.
op_ret load_auth_json(cJSON **out) {
    op_ret rc = OPRT_OK;
    const std::string s = read_text(P2P_AUTH_INFO_KEY, &rc);
    // Covers a failed read, a missing key and the empty text a reset leaves behind.
    if (s.empty()) {
        PR_ERR("read p2p_auth_info fails ..%d", rc != OPRT_OK ? rc : OPRT_COM_ERROR);
        return OPRT_COM_ERROR;
    }
    char *shown = cloud_mask_secrets(s.c_str());
    PR_DEBUG("load str:%s", shown ? shown : "");
    Free(shown);
    *out = cJSON_Parse(s.c_str());
    // One test catches both a parse failure, where the pointer is null, and valid JSON of another
    // kind such as an array. cJSON_Delete accepts null, so both can share the cleanup.
    if (!cJSON_IsObject(*out)) {
        cJSON_Delete(*out);
        *out = nullptr;
        PR_ERR("parse json fails");
        return OPRT_CJSON_PARSE;
    }
    return OPRT_OK;
}

}  // namespace

extern "C" op_ret kova_ipc_p2p_get_auth_param(P2pAuthParam *param) {
    if (!param) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    cJSON *js = nullptr;
    op_ret r = load_auth_json(&js);
    if (r != OPRT_OK) return r;
    // Cleared only once the configuration is loaded, so a failure leaves the caller's struct as it
    // was. The copies below rely on these zeros for their terminators.
    std::memset(param, 0, sizeof *param);
    copy_member(param->init_str, js, "initStr");
    copy_member(param->crc_key, js, "crcKey");
    copy_member(param->p2p_key, js, "p2pKey");
    copy_member(param->p2p_id, js, "p2pId");
    copy_member(param->wakeup_key, js, "wakeupServerKey");
    const cJSON *list = cJSON_GetObjectItem(js, "wakeupServerList");
    if (cJSON_IsArray(list)) {
        int i = 0;
        // The index advances for non-string entries too, so each server keeps its position in the
        // list; entries after the third are ignored.
        for (const cJSON *e = list->child; e && i < 3; e = e->next, ++i)
            if (cJSON_IsString(e) && e->valuestring) std::strncpy(param->wakeup_servers[i], e->valuestring, 29);
    }
    const cJSON *type = cJSON_GetObjectItem(js, "type");
    // The range is checked on the double before the cast, because converting an out-of-range
    // double to an integer is undefined. A missing, negative or too large value gives 2.
    param->type = cJSON_IsNumber(type) && type->valuedouble >= 0 && type->valuedouble <= UINT32_MAX
                      ? static_cast<uint32_t>(type->valuedouble)
                      : 2;
    cJSON_Delete(js);
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_p2p_get_id(char *id) {
    if (!id) {
        PR_ERR("input error");
        return OPRT_INVALID_PARM;
    }
    cJSON *js = nullptr;
    op_ret r = load_auth_json(&js);
    if (r != OPRT_OK) return r;
    // All 30 bytes are copied out whatever the ID's length, so the caller's buffer must hold at
    // least 30.
    char buf[30] = {};
    copy_member(buf, js, "p2pId");
    std::memcpy(id, buf, sizeof buf);
    cJSON_Delete(js);
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_get_p2p_auth(p2p_auth_rec *rec) {
    if (!rec) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    std::memset(rec, 0, sizeof *rec);
    // Without the password no login can be checked: the caller learns it
    // and gets no record to check against.
    const op_ret r = kova_ipc_p2p_get_pw(rec->passwd);
    if (r != OPRT_OK || rec->passwd[0] == '\0') {
        PR_ERR("p2p passwd read failed, logins are refused");
        std::memset(rec, 0, sizeof *rec);
        return r != OPRT_OK ? r : OPRT_COM_ERROR;
    }
    std::strncpy(rec->user, P2P_LOGIN_USER, sizeof rec->user - 1);
    std::strncpy(rec->local_key, get_gw_cntl()->gw_ai.lckey, sizeof rec->local_key - 1);
    return OPRT_OK;
}

// Returns the stored password, or else registers a new one, which can block through all the tries.
// pw needs P2P_PASSWD_LEN + 1 bytes and is written only on success.
extern "C" op_ret kova_ipc_p2p_get_pw(char *pw) {
    if (!pw) return OPRT_INVALID_PARM;
    const std::string stored = read_text(P2P_PWD_KEY);
    if (!stored.empty()) {
        PR_DEBUG("get p2p passwd = %s", masked(stored).c_str());
        std::memset(pw, 0, P2P_PASSWD_LEN + 1);
        std::strncpy(pw, stored.c_str(), P2P_PASSWD_LEN);
        return OPRT_OK;
    }
    for (uint32_t i = 1; i <= kGetPwTries; ++i) {
        char fresh[P2P_PASSWD_LEN + 1] = {};
        op_ret rc = OPRT_OK;
        // Each try makes a different password. Registration comes before storing, because the
        // connect hook takes any stored password as already registered.
        if (new_registered_password(fresh, &rc)) {
            std::memcpy(pw, fresh, sizeof fresh);
            store_password(fresh);
            return OPRT_OK;
        }
        PR_ERR("passwd update failed [%u]", i);
        if (i < kGetPwTries) uni_system_sleep(kGetPwPauseMs);
    }
    PR_ERR("p2p passwd update failed");
    return OPRT_COM_ERROR;
}

extern "C" op_ret kova_ipc_p2p_update_pw(const char *pw) {
    if (!pw) return OPRT_INVALID_PARM;
    PR_NOTICE("p2p passwd report %s", masked(pw).c_str());
    op_ret r = http_ipc_p2p_passwd_update(pw);
    if (r != OPRT_OK) PR_ERR("passwd update failed");
    return r;
}

extern "C" op_ret kova_ipc_get_p2p_auth_proc(void) {
    cJSON *result = nullptr;
    op_ret r = http_ipc_p2p_cfg_get(P2P_TYPE_CUR, &result);
    // A missing result is an error whatever r says; past this point result is owned here and
    // deleted on each path.
    if (!result) {
        PR_ERR("get p2p auth failed %d", r);
        return OPRT_COM_ERROR;
    }
    if (r == OPRT_OK) {
        char *text = cJSON_PrintUnformatted(result);
        if (!text) {
            r = OPRT_MALLOC_FAILED;
        } else {
            char *shown = cloud_mask_secrets(text);
            PR_DEBUG("SY P2P AUTH:%s", shown ? shown : "");
            Free(shown);
            r = write_text(P2P_AUTH_INFO_KEY, text, static_cast<uint32_t>(std::strlen(text) + 1));
            if (r != OPRT_OK) PR_ERR("write %s fails %d", P2P_AUTH_INFO_KEY, r);
            cJSON_free(text);
        }
    }
    cJSON_Delete(result);
    return r;
}

extern "C" op_ret kova_ipc_check_p2p_auth_update(void) {
    PR_DEBUG("check p2p auth update or not");
    const std::string info = read_text(P2P_AUTH_INFO_KEY);
    const std::string type = read_text(P2P_TYPE_KEY);
    // Both must match: a configuration fetched for another type is fetched again.
    if (!info.empty() && type == std::to_string(P2P_TYPE_CUR)) {
        PR_DEBUG("no need update p2p_auth_info from service");
        return OPRT_OK;
    }
    PR_NOTICE("update p2p_auth_info from service, type %d", P2P_TYPE_CUR);
    // The session server cannot start without the configuration: this
    // waits for the cloud as long as it takes.
    for (uint32_t n = 1; kova_ipc_get_p2p_auth_proc() != OPRT_OK; ++n) {
        if (n % 5 == 0) PR_ERR("get p2p auth retry cnt[%u]", n);
        uni_system_sleep(kCfgRetryMs);
    }
    PR_NOTICE("get p2p auth info from service");
    const std::string t = std::to_string(P2P_TYPE_CUR);
    // Written only after the configuration is stored, so an interruption in between leaves the
    // type unmatched and the next check fetches again.
    op_ret r = write_text(P2P_TYPE_KEY, t.c_str(), static_cast<uint32_t>(t.size() + 1));
    if (r != OPRT_OK) PR_ERR("write %s fails %d", P2P_TYPE_KEY, r);
    return OPRT_OK;
}

// Returns 0 to permit the connection and -1 to refuse it. Unlike kova_ipc_p2p_get_pw, it makes one
// registration attempt per call and does not sleep.
extern "C" int iot_permit_mqtt_connect_cb(void) {
    if (g_permit.load()) return 0;
    const std::string stored = read_text(P2P_PWD_KEY);
    if (!stored.empty()) {
        PR_DEBUG("get p2p passwd = %s", masked(stored).c_str());
        g_permit = 1;
        return 0;
    }
    char pw[P2P_PASSWD_LEN + 1] = {};
    op_ret rc = OPRT_OK;
    if (new_registered_password(pw, &rc)) {
        store_password(pw);
        g_permit = 1;
        g_fail_cnt = 0;
        set_gw_ext_stat(GW_EXT_NORMAL);
        return 0;
    }
    const uint32_t before = g_fail_cnt.fetch_add(1);
    PR_ERR("passwd update failed %u\n", before);
    g_permit = 0;
    // before excludes the current failure, so with a limit of 20 the state is set from the 22nd
    // failure in a row, when before is 21.
    if (before > kHookFailLimit) set_gw_ext_stat(GW_EXT_P2P_PWD_FAIL);
    return -1;
}

extern "C" int iot_gw_reset_cb(int) {
    PR_DEBUG("__begin");
    // The next connection must register a new password first.
    g_permit = 0;
    g_fail_cnt = 0;
    // Emptying a key is enough, since read_text treats a lone NUL as absent. The three writes are
    // independent: one failing does not stop the others.
    if (write_text(P2P_AUTH_INFO_KEY, "", 1) != OPRT_OK) PR_ERR("reset  p2p_auth_info failed");
    if (write_text(P2P_PWD_KEY, "", 1) != OPRT_OK) PR_ERR("reset  p2p_pwd failed");
    if (write_text(P2P_TYPE_KEY, "", 1) != OPRT_OK) PR_ERR("reset  p2p_type failed");
    return 0;
}

extern "C" void kova_ipc_p2p_reboot(void) {
    PR_ERR("p2p unlike error ,reboot system");
    // The stored credentials are emptied before the application's reset callback runs, and also
    // when none is set.
    iot_gw_reset_cb(0);
    gw_cntl *gw = get_gw_cntl();
    if (gw->app_cbs.gw_reset_cb) gw->app_cbs.gw_reset_cb(2);
}
