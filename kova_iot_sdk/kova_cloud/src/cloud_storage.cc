// Object storage: the storage configurations read from the cloud, the CA
// list of the storage hosts, one signed PUT per object, and the picture
// encryption with a random IV and the cloud's picture key.
#include "cloud_storage.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base64_codec.h"
#include "board/board.h"
#include "cloud_api.h"
#include "cloud_storage_priv.h"
#include "cloud_storage_test_hooks.h"
#include "gw_cntl.h"
#include "http_inf.h"
#include "kova_tls.h"
#include "log_mask.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"

namespace {

constexpr int kCaTries = 3;
constexpr uint32_t kDefaultEventSecs = 300;

// ---- CA list ----

struct CaEntry {
    char host[256];
    // An entry has three states: free (len 0, no cert), reserved (len 1, no cert) and held (cert
    // set, len its DER size). The search for a free slot goes by len, while find_held goes by
    // cert.
    uint8_t *cert;  // malloc'd DER; null while the entry is only reserved
    uint32_t len;   // 0: free
    uint32_t type;
};

// Guards g_ca. It is released while a certificate is fetched, since every cloud_load_ca call takes
// it and would otherwise wait for the network.
std::mutex g_ca_lock;  // cloud_ca_lock
CaEntry g_ca[CLOUD_CA_SLOTS];
// Asked by cloud_load_ca only when the list has no entry for the host. It is atomic because it is
// set and read outside g_ca_lock.
std::atomic<op_ret (*)(mbedtls_x509_crt *, const char *)> g_fallback_ca{nullptr};

// ---- Picture key and IVs ----

std::mutex g_en_lock;  // cloud_en_lock
// Sixteen characters and a NUL, meaningful only while g_pic_key_set is true. Both are read and
// written under g_en_lock.
char g_pic_key[17];
bool g_pic_key_set = false;


// Call with g_ca_lock held. It also works on a reserved entry, because freeing a null pointer does
// nothing. The reset sets len to 0, which makes the slot available again.
void free_entry(CaEntry &e) {
    std::free(e.cert);
    e = CaEntry{};
}

// A certificate belongs to the host name; an address may carry ":port".
std::string host_name(const char *host) {
    std::string h(host);
    // Only a colon followed by nothing but digits is taken as a port: "host:8443" becomes "host",
    // while "host:" and "host:abc" stay as they are. The functions that look up or store an entry
    // all use this form, so the same host matches with or without its port.
    const size_t colon = h.rfind(':');
    if (colon != std::string::npos && colon + 1 < h.size() &&
        h.find_first_not_of("0123456789", colon + 1) == std::string::npos)
        h.resize(colon);
    return h;
}

// Call with g_ca_lock held; the index is reliable only until the lock is released. Reserved
// entries are skipped because they have no certificate yet. The comparison is exact, including
// letter case.
int find_held(const std::string &name) {
    for (uint32_t i = 0; i < CLOUD_CA_SLOTS; ++i)
        if (g_ca[i].cert && name == g_ca[i].host) return int(i);
    return -1;
}

// Fetches the host's certificate (Base64 of DER) from the cloud: 0 and the
// decoded bytes, or -803.
op_ret fetch_ca(const std::string &name, int slot, std::vector<uint8_t> &der) {
    cJSON *res = nullptr;
    op_ret r = OPRT_COM_ERROR;
    for (int i = 0; i < kCaTries; ++i) {
        // Drops whatever a failed attempt left in `res` before the pointer is reused. On the first
        // pass it is null, which cJSON_Delete accepts.
        cJSON_Delete(res);
        res = nullptr;
        r = httpc_iot_certificate_get_v10(name.c_str(), &res);
        if (r == OPRT_OK) break;
        PR_ERR("certificate get failed %d ca_list[%d]", r, slot);
    }
    if (r != OPRT_OK) {
        PR_ERR("get certificate fail 3 times,so we do return");
        return OPRT_CJSON_MISSING;
    }
    // The reply is itself the JSON string, not an object around it. A null reply, another type and
    // an empty text are all refused here.
    if (!cJSON_IsString(res) || !res->valuestring[0]) {
        cJSON_Delete(res);
        PR_ERR("can not get json data from server\n");
        return OPRT_CJSON_MISSING;
    }
    // The decoded bytes are fewer than the Base64 characters, so the text length is enough room.
    // The text belongs to `res`, so decoding has to come before the delete, and the vector is then
    // cut to the real size.
    der.resize(std::strlen(res->valuestring));
    const int n = uni_base64_decode(res->valuestring, der.data());
    cJSON_Delete(res);
    if (n <= 0) {
        PR_ERR("certificate of %s is not Base64", name.c_str());
        return OPRT_CJSON_MISSING;
    }
    der.resize(size_t(n));
    return OPRT_OK;
}

// Uses std::malloc because the list releases certificates with std::free. fetch_ca succeeds only
// with at least one byte, so the size is not zero. The caller owns the result, or gets null when
// memory runs out.
uint8_t *copy_der(const std::vector<uint8_t> &der) {
    auto *p = static_cast<uint8_t *>(std::malloc(der.size()));
    if (p) std::memcpy(p, der.data(), der.size());
    else PR_ERR("fail to malloc %u for ca", unsigned(der.size()));
    return p;
}

// ---- Configurations ----

bool order_code(const char *code) {
    static const char *const kOrder[] = {"ORDER_EXPIRED", "CAMERA_STORAGE_ORDER_UNNORMAL",
                                         "CAMERA_STORAGE_ORDER_NOT_EXISTED", "ORDER_NOT_EXISTED"};
    for (const char *c : kOrder)
        if (strcasecmp(c, code) == 0) return true;
    return false;
}

// Turns the cloud's text code into a return code. The four order codes, matched without regard to
// case, share OPRT_STORAGE_ORDER, so callers can tell an order problem from other errors.
op_ret map_error(const char *code) {
    PR_ERR("errorCode:%s", code);
    return order_code(code) ? OPRT_STORAGE_ORDER : cloud_error_code(code, 0, 0);
}

// Copies a text member: 1 copied, 0 missing, -1 too long.
int take(const cJSON *obj, const char *name, char (&dst)[CLOUD_CFG_TEXT]) {
    // The destination is passed as a reference to an array, so a buffer of another size does not
    // compile. A member that is not a string counts as missing, and dst is then left unchanged.
    const cJSON *v = cJSON_GetObjectItem(obj, name);
    if (!cJSON_IsString(v)) return 0;
    // The longest text that fits is CLOUD_CFG_TEXT - 1 characters plus the NUL. Longer ones are
    // refused, since a shortened key or path would be used as if it were complete. The value
    // itself is kept out of the log.
    if (std::strlen(v->valuestring) >= CLOUD_CFG_TEXT) {
        PR_ERR("invalid key value %s for key %s", "(too long)", name);
        return -1;
    }
    std::snprintf(dst, sizeof dst, "%s", v->valuestring);
    return 1;
}

// Paths are optional for every kind: without pathConfig, or without one of its members, the record
// keeps the path it had. Only a text that is too long fails the reply.
op_ret take_paths(const cJSON *res, int kind, cloud_storage_cfg &c) {
    const cJSON *pc = cJSON_GetObjectItem(res, "pathConfig");
    if (!cJSON_IsObject(pc)) return OPRT_OK;
    struct Row {
        const char *name;
        char (*dst)[CLOUD_CFG_TEXT];
    };
    const Row storage[] = {{"mediaStor", &c.media_path}, {"log", &c.log_path}, {"detect", &c.detect_path}};
    const Row detect[] = {{"log", &c.log_path}, {"detect", &c.detect_path}};
    const Row preset[] = {{"preset", &c.preset_path}};
    // The table and its row count are chosen by two separate expressions. A row added to a table
    // needs its count changed in the next line, or it is never read.
    const Row *rows = kind == CLOUD_CFG_STORAGE ? storage : kind == CLOUD_CFG_DETECT ? detect : preset;
    const size_t n = kind == CLOUD_CFG_STORAGE ? 3 : kind == CLOUD_CFG_DETECT ? 2 : 1;
    for (size_t i = 0; i < n; ++i) {
        const int t = take(pc, rows[i].name, *rows[i].dst);
        if (t < 0) return OPRT_CJSON_MISSING;
        if (t == 0) PR_DEBUG("fail to get value for key %s", rows[i].name);
    }
    return OPRT_OK;
}

op_ret storage_cfg_get(const char *type, cJSON **res) {
    gw_cntl *g = get_gw_cntl();
    std::string json = std::string("{\"type\":\"") + type + "\"}";
    std::vector<char> buf(json.begin(), json.end());
    // The request gets a writable buffer and its whole size, not just the JSON length.
    // {"type":"Motion"} is 17 characters, so 49 bytes are passed, with zeros after the text.
    buf.resize(json.size() + 32, '\0');
    char err[64] = "";
    kova_tls_set_load_cert(1);
    op_ret r = iot_common_post_ex(http_url(), "kova.device.storage.config.get", "3.0", nullptr, g->gw_ai.key,
                                  g->gw_if.id, buf.data(), uint32_t(buf.size()), nullptr, res, err, sizeof err);
    // An error text that starts with "HTTP " keeps the return code of the call. Any other text is
    // taken as the cloud's error code and mapped. With no text the code also stays as it is.
    if (r != OPRT_OK && err[0] && std::strncmp(err, "HTTP ", 5) != 0) r = map_error(err);
    return r;
}

// Shared by the storage and detection requests. The reply is deleted whether or not parsing
// worked, which is fine because the parser copies what it keeps. On failure the caller's record is
// unchanged.
op_ret get_cfg(cloud_storage_cfg *cfg, const char *type, int kind, int event_duration) {
    if (!cfg) return OPRT_INVALID_PARM;
    cJSON *res = nullptr;
    op_ret r = storage_cfg_get(type, &res);
    if (r == OPRT_OK) r = cloud_storage_cfg_parse(cfg, res, kind, event_duration);
    cJSON_Delete(res);
    return r;
}

// ---- PUT ----

int add_put_headers(http_session *s, void *arg, int) {
    // The HTTP client hands back the record passed with the request. set_object has by then stored
    // the object key and content type in it, so the headers are built from the current upload. Any
    // header that cannot be added ends the callback with -1.
    auto *cfg = static_cast<cloud_storage_cfg *>(arg);
    if (!s || !cfg) {
        PR_ERR("invalid param");
        return -1;
    }
    PR_DEBUG("config->provider = %s.\n", cfg->provider);
    std::vector<cloud_http_header> h(CLOUD_PUT_HEADERS);
    const int n = cloud_put_headers(cfg, uni_time_get_posix(), h.data(), CLOUD_PUT_HEADERS);
    for (int i = 0; i < n; ++i)
        if (http_add_header(s, h[size_t(i)].name, h[size_t(i)].value) != 0) return -1;
    return 0;
}

op_ret after_put(http_inf_cb_ctx *ctx, void *, http_session *, http_inf_read_fn) {
    // Only 200 and 201 count as stored. Every other status, including 204 or a redirect, is
    // reported as a refusal.
    if (ctx->status == 200 || ctx->status == 201) return OPRT_OK;
    PR_ERR("OSS Put Fail.%d\n", ctx->status);
    return OPRT_STORAGE_PUT_REFUSED;
}

// The result points into the record itself, so it is valid only as long as `cfg` is and changes
// when the record is parsed again.
const char *path_of(const cloud_storage_cfg *cfg, uint32_t idx) {
    switch (idx) {
        case CLOUD_PATH_MEDIA: return cfg->media_path;
        case CLOUD_PATH_LOG: return cfg->log_path;
        case CLOUD_PATH_DETECT: return cfg->detect_path;
        case CLOUD_PATH_PRESET: return cfg->preset_path;
        case CLOUD_PATH_FACE: return cfg->face_path;
        default: return nullptr;
    }
}

// Sets the object key and content type of the upload: -2 when too long.
op_ret set_object(cloud_storage_cfg *cfg, const char *path, const char *name, const char *content_type) {
    char key[CLOUD_CFG_KEY + 1];
    const int n = std::snprintf(key, sizeof key, "%s/%s", path, name);
    // Both lengths are tested before either field is written, so a refusal leaves the record's
    // previous object unchanged. For path "/log" and name "a.txt" the key is "/log/a.txt".
    if (n < 0 || size_t(n) >= CLOUD_CFG_KEY || std::strlen(content_type) >= CLOUD_CFG_TEXT) {
        PR_ERR("object key or content type too long");
        return OPRT_INVALID_PARM;
    }
    std::memcpy(cfg->object_key, key, size_t(n) + 1);
    std::snprintf(cfg->content_type, sizeof cfg->content_type, "%s", content_type);
    return OPRT_OK;
}

// ---- Picture key and IV ----

op_ret picture_key(char key[17]) {
    // The lock is held across the request, so callers that arrive together wait for one fetch
    // instead of each starting their own. A failure leaves g_pic_key_set false, and the next call
    // tries again.
    std::lock_guard<std::mutex> lock(g_en_lock);
    if (!g_pic_key_set) {
        cJSON *res = nullptr;
        op_ret r = httpc_iot_cloud_storage_encrypt_key_get(&res);
        if (r != OPRT_OK) {
            cJSON_Delete(res);
            return r;
        }
        const cJSON *k = cJSON_GetObjectItem(res, "encryptKey");
        if (!cJSON_IsString(k)) {
            cJSON_Delete(res);
            PR_ERR("fail to get value for encryptKey");
            return OPRT_CJSON_MISSING;
        }
        // An AES-128 key: a shorter text would be read past its end.
        if (std::strlen(k->valuestring) != 16) {
            cJSON_Delete(res);
            PR_ERR("invalid key value for encryptKey");
            return OPRT_CJSON_MISSING;
        }
        // The 17th byte is the NUL. The text must be copied before `res` is deleted, because it
        // belongs to that object.
        std::memcpy(g_pic_key, k->valuestring, 17);
        g_pic_key_set = true;
        cJSON_Delete(res);
    }
    // The caller gets its own copy, so it can go on using the key after the lock is released.
    std::memcpy(key, g_pic_key, 17);
    return OPRT_OK;
}

op_ret random_iv(char iv[16]) {
    static const char kHex[] = "0123456789abcdef";
    unsigned char b[16];
    // Without random bytes there is no IV, so the caller has to give up the picture rather than
    // encrypt it with a fixed one.
    if (kova_tls_random(b, sizeof b) != OPRT_OK) {
        PR_ERR("random source not seeded");
        return OPRT_COM_ERROR;
    }
    // One random byte gives one text character from its low four bits: 0x3a & 15 is 10, which
    // gives 'a'. No NUL is written, so the caller must provide one if it prints the IV.
    for (int i = 0; i < 16; ++i) iv[i] = kHex[b[i] & 15];
    return OPRT_OK;
}

}  // namespace

// ---- Configurations ---------------------------------------------------------------------

extern "C" op_ret cloud_storage_cfg_parse(cloud_storage_cfg *cfg, const cJSON *res, int kind, int event_duration) {
    if (!cfg || !cJSON_IsObject(res)) return OPRT_INVALID_PARM;
    const cJSON *code = cJSON_GetObjectItem(res, "errorCode");
    // A reply can be a valid object and still carry an error, so this is looked at before any
    // setting is read.
    if (cJSON_IsString(code)) return map_error(code->valuestring);
    // Parsed into a copy: a bad reply leaves the caller's record as it was.
    std::vector<cloud_storage_cfg> copy(1, *cfg);
    // Everything below writes to `c` only. Because it starts as a copy of the caller's record,
    // members that the reply leaves out keep their earlier values.
    cloud_storage_cfg &c = copy[0];
    const cJSON *tok = cJSON_GetObjectItem(res, "token");
    if (!cJSON_IsString(tok)) {
        PR_ERR("fail to get value for key token");
        return OPRT_CJSON_MISSING;
    }
    if (std::strlen(tok->valuestring) >= CLOUD_CFG_TOKEN) {
        PR_ERR("invalid key value for key token");
        return OPRT_CJSON_MISSING;
    }
    std::snprintf(c.token, sizeof c.token, "%s", tok->valuestring);
    const bool storage = kind == CLOUD_CFG_STORAGE;
    if (storage && event_duration == 1) {
        const cJSON *v = cJSON_GetObjectItem(res, "videoLongestTime");
        if (!cJSON_IsNumber(v)) PR_DEBUG("fail to get value for key videoLongestTime");
        // Only a number above 0 and below 86400 is accepted: 600 is kept, while 0, 86400 or a
        // missing member gives 300 seconds. Testing the double first keeps the conversion to
        // uint32_t in range.
        c.event_duration = cJSON_IsNumber(v) && v->valuedouble > 0 && v->valuedouble < 86400
                               ? uint32_t(v->valuedouble)
                               : kDefaultEventSecs;
        PR_DEBUG("GET VIDEOLAST TIME :%u", c.event_duration);
    }
    struct Row {
        const char *name;
        char (*dst)[CLOUD_CFG_TEXT];
    };
    const Row rows[] = {{"ak", &c.ak},         {"sk", &c.sk},         {"expiration", &c.expiration},
                        {"bucket", &c.bucket}, {"endpoint", &c.endpoint}, {"region", &c.region},
                        {"provider", &c.provider}, {"mode", &c.store_mode}};
    for (const Row &r : rows) {
        // Only the storage reply is expected to have "mode", so for the other kinds store_mode
        // stays unchanged.
        if (!storage && std::strcmp(r.name, "mode") == 0) continue;
        const int t = take(res, r.name, *r.dst);
        if (t < 0) return OPRT_CJSON_MISSING;
        if (t == 0) {
            PR_ERR("fail to get value for key %s", r.name);
            // Storage replies must contain every row. Detection and preset replies may leave some
            // out, and the record then keeps its earlier text. A text that is too long fails for
            // all kinds.
            if (storage) return OPRT_CJSON_MISSING;
        }
    }
    op_ret r = take_paths(res, kind, c);
    if (r != OPRT_OK) return r;
    if (kind == CLOUD_CFG_DETECT) {
        // A number in the reply wins. Otherwise an earlier non-zero type is kept, and a record
        // that never had one gets 1.
        const cJSON *mt = cJSON_GetObjectItem(res, "msgType");
        if (cJSON_IsNumber(mt)) c.msg_type = uint32_t(mt->valueint);
        else if (c.msg_type == 0) c.msg_type = 1;
    }
    PR_TRACE("provider:%s bucket:%s endpoint:%s region:%s expiration:%s media:%s log:%s detect:%s", c.provider,
             c.bucket, c.endpoint, c.region, c.expiration, c.media_path, c.log_path, c.detect_path);
    *cfg = c;
    return OPRT_OK;
}

// The value 1 asks for "MediaStor" and also lets the parser set the event duration. Any other
// value asks for "Motion" and leaves that member as it was.
extern "C" op_ret cloud_get_storage_config(cloud_storage_cfg *cfg, int event_duration) {
    return get_cfg(cfg, event_duration == 1 ? "MediaStor" : "Motion", CLOUD_CFG_STORAGE, event_duration);
}

// Sends the same "Motion" type as cloud_get_storage_config but parses it as the detection kind,
// which tolerates missing members, skips the media path and reads msgType.
extern "C" op_ret cloud_get_detect_storage_config(cloud_storage_cfg *cfg) {
    return get_cfg(cfg, "Motion", CLOUD_CFG_DETECT, 0);
}

// The JSON comes from the caller and stays the caller's: it is neither changed nor deleted here.
extern "C" op_ret cloud_set_preset_storage_config(cloud_storage_cfg *cfg, const cJSON *json) {
    if (!cfg || !json) return OPRT_INVALID_PARM;
    return cloud_storage_cfg_parse(cfg, json, CLOUD_CFG_PRESET, 0);
}

extern "C" op_ret cloud_get_storage_restriction_config(cloud_storage_cfg *cfg) {
    if (!cfg) return OPRT_INVALID_PARM;
    cJSON *res = nullptr;
    op_ret r = http_get_restriction_config(&res);
    if (r != OPRT_OK) {
        cJSON_Delete(res);
        return r;
    }
    const cJSON *st = cJSON_GetObjectItem(res, "storage");
    // cJSON_GetObjectItem returns null for a null object, so this lookup may come before the test
    // of `st`.
    const cJSON *mtu = cJSON_GetObjectItem(st, "mtu");
    if (!cJSON_IsObject(st)) {
        PR_ERR("fail to get storage restriction config");
        r = OPRT_CJSON_MISSING;
    } else if (!cJSON_IsNumber(mtu)) {
        PR_ERR("fail to get value for key mtu");
        r = OPRT_CJSON_MISSING;
    } else if (mtu->valuedouble < 1 || mtu->valuedouble > 86400) {
        PR_ERR("invalid key value %d for key mtu", mtu->valueint);
        r = OPRT_CJSON_MISSING;
    } else {
        // The only member written, and only for a value from 1 to 86400. Every error path above
        // leaves the record unchanged.
        cfg->slice_len = uint32_t(mtu->valuedouble);
    }
    cJSON_Delete(res);
    return r;
}

// ---- CA list ------------------------------------------------------------------------------

extern "C" op_ret cloud_require_new_ca(const char *host, uint32_t ca_type) {
    if (!host || !host[0]) {
        PR_ERR("input null");
        return OPRT_INVALID_PARM;
    }
    const std::string name = host_name(host);
    // The host field holds 255 characters and a NUL. A longer name would be cut when stored, and
    // find_held would then never match it.
    if (name.empty() || name.size() >= sizeof g_ca[0].host) return OPRT_INVALID_PARM;
    PR_DEBUG("require CA for url %s", name.c_str());
    // The TLS adapter asks the list from the first storage host on.
    static std::once_flag installed;
    std::call_once(installed, cloud_storage_ca_install);
    int slot = -1;
    {
        std::lock_guard<std::mutex> lock(g_ca_lock);
        // A host already held needs no request, and its stored type is not changed by this call.
        if (find_held(name) >= 0) {
            PR_DEBUG("CA exist for url already");
            return OPRT_OK;
        }
        for (uint32_t i = 0; i < CLOUD_CA_SLOTS && slot < 0; ++i)
            if (g_ca[i].len == 0) slot = int(i);
        if (slot < 0) {
            PR_ERR("can not store more CA");
            return OPRT_COM_ERROR;
        }
        // With the lock released, len 1 keeps other callers from taking this slot, and the null
        // cert hides it from find_held. Every path after this must either fill the entry or free
        // it.
        g_ca[slot].len = 1;  // reserved while the certificate is fetched
    }
    std::vector<uint8_t> der;
    op_ret r = fetch_ca(name, slot, der);
    std::lock_guard<std::mutex> lock(g_ca_lock);
    CaEntry &e = g_ca[slot];
    if (r != OPRT_OK) {
        // Gives the reservation back; otherwise each failed fetch would use up a slot for good.
        free_entry(e);
        return r;
    }
    e.cert = copy_der(der);
    if (!e.cert) {
        free_entry(e);
        return OPRT_MALLOC_FAILED;
    }
    e.len = uint32_t(der.size());
    std::snprintf(e.host, sizeof e.host, "%s", name.c_str());
    e.type = ca_type;
    PR_DEBUG("new CA stored for i:%d url %s", slot, e.host);
    // One certificate is held once, under the host stored last.
    for (uint32_t i = 0; i < CLOUD_CA_SLOTS; ++i) {
        CaEntry &o = g_ca[i];
        // Free and reserved entries are skipped because their cert is null. Equal lengths are
        // required before the memcmp below, so it reads within both buffers.
        if (int(i) == slot || !o.cert || o.type != e.type || o.len != e.len) continue;
        if (std::memcmp(o.cert, e.cert, e.len) != 0) continue;
        PR_DEBUG("we find the same ca in list:%d,url:%s ca_type:%u i:%u", slot, o.host, o.type, i);
        // If hosts A and B have the same certificate and type, storing B frees A's entry. A is
        // then not found until it is required again.
        free_entry(o);
    }
    return OPRT_OK;
}

// Replaces the bytes of an entry that already exists; its host and type stay. A host that is not
// in the list is an error here and is not added. Until the new certificate has been fetched and
// copied, the old one stays in use.
extern "C" op_ret cloud_replace_ca(const char *host) {
    if (!host || !host[0]) return OPRT_INVALID_PARM;
    const std::string name = host_name(host);
    PR_DEBUG("replace CA for url %s", name.c_str());
    int slot;
    {
        std::lock_guard<std::mutex> lock(g_ca_lock);
        slot = find_held(name);
    }
    if (slot < 0) {
        PR_ERR("can not find the replace CA");
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("find the replace CA");
    std::vector<uint8_t> der;
    // Runs without the lock, so the slot number found above is used only for the log message
    // inside the fetch.
    op_ret r = fetch_ca(name, slot, der);
    if (r != OPRT_OK) return r;
    std::lock_guard<std::mutex> lock(g_ca_lock);
    slot = find_held(name);  // the list may have changed meanwhile
    if (slot < 0) {
        PR_ERR("can not find the replace CA");
        return OPRT_COM_ERROR;
    }
    // The copy is made before the old bytes are freed, so running out of memory leaves the
    // previous certificate usable.
    uint8_t *cert = copy_der(der);
    if (!cert) return OPRT_MALLOC_FAILED;
    std::free(g_ca[slot].cert);
    g_ca[slot].cert = cert;
    g_ca[slot].len = uint32_t(der.size());
    PR_DEBUG("replace CA success! stored for i:%d url %s", slot, g_ca[slot].host);
    return OPRT_OK;
}

// Returns 1 when the host's certificate is held and 0 otherwise, a reservation counting as not
// held. `info` may be null when only the answer matters, and it is not written on a miss.
extern "C" int cloud_find_ca(const char *host, cloud_ca_info *info) {
    if (!host) return 0;
    const std::string name = host_name(host);
    std::lock_guard<std::mutex> lock(g_ca_lock);
    const int i = find_held(name);
    if (i < 0) return 0;
    if (info) {
        std::snprintf(info->host, sizeof info->host, "%s", g_ca[i].host);
        info->length = g_ca[i].len;
        info->ca_type = g_ca[i].type;
    }
    return 1;
}

extern "C" op_ret cloud_load_ca(mbedtls_x509_crt *chain, const char *host) {
    if (!chain || !host) return OPRT_INVALID_PARM;
    const std::string name = host_name(host);
    // Parsed under the lock: a replacement cannot free the bytes meanwhile.
    {
        std::lock_guard<std::mutex> lock(g_ca_lock);
        const int i = find_held(name);
        // mbedtls makes its own copy of the DER bytes, so the entry may be replaced or freed once
        // the lock is released. Its result is returned as it is, with 0 for success.
        if (i >= 0) return mbedtls_x509_crt_parse_der(chain, g_ca[i].cert, g_ca[i].len);
    }
    // The lock is already released here, so a fallback loader may itself use the CA list without
    // blocking on it.
    auto fallback = g_fallback_ca.load();
    return fallback ? fallback(chain, host) : OPRT_TLS_NO_CACHED_CA;
}

extern "C" void cloud_storage_set_fallback_ca(op_ret (*load)(mbedtls_x509_crt *, const char *)) {
    g_fallback_ca.store(load);
}

// Registers the lookup and the replacement together, so the TLS adapter can load a host's
// certificate and also renew it.
extern "C" void cloud_storage_ca_install(void) { kova_tls_set_ca_cache(cloud_load_ca, cloud_replace_ca); }

extern "C" void cloud_storage_reset_for_test(void) {
    {
        // The two locks are taken one after the other and never held together, so no lock order
        // arises between them. The fallback loader is not reset.
        std::lock_guard<std::mutex> lock(g_ca_lock);
        for (CaEntry &e : g_ca) free_entry(e);
    }
    std::lock_guard<std::mutex> lock(g_en_lock);
    g_pic_key_set = false;
    std::memset(g_pic_key, 0, sizeof g_pic_key);
}

// ---- Upload -------------------------------------------------------------------------------

extern "C" op_ret cloud_put_data_to_file(cloud_storage_cfg *cfg, const char *scheme, uint32_t path_idx,
                                         const char *name, const char *content_type, const uint8_t *data,
                                         uint32_t size) {
    if (!scheme || !cfg || !name || !content_type || !data || size == 0 || path_idx > CLOUD_PATH_FACE) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    const char *path = path_of(cfg, path_idx);
    char url[CLOUD_URL_MAX + 1];
    op_ret r = cloud_put_url(cfg, scheme, path, name, url, sizeof url);
    if (r != OPRT_OK) return r;
    http_url_h *h = http_url_h_create(0, 10);
    if (!h) {
        PR_ERR("create http handle fails");
        return OPRT_COM_ERROR;
    }
    r = http_url_h_set_base(h, url);
    // Runs only after the URL has been accepted. The header callback reads the object key from
    // `cfg`, so it must be set before the request starts.
    if (r == OPRT_OK) r = set_object(cfg, path, name, content_type);
    if (r != OPRT_OK) {
        // The handle is freed on each way out from here on, as it holds the URL text used by the
        // request.
        Free(h);
        return OPRT_INVALID_PARM;
    }
    // A monotonic clock keeps the measured time right when the wall clock is set during the
    // upload.
    const uint64_t t0 = board_monotonic_ms();
    r = http_inf_client_put_custom(h->text, after_put, data, size, add_put_headers, cfg, nullptr);
    const uint64_t cost = board_monotonic_ms() - t0;
    if (r != OPRT_OK) {
        PR_ERR("HTTPS PUT fail:%s,size %u,ret %d", cfg->object_key, size, r);
        Free(h);
        // Every failure of the request comes back as -5; the original code is only in the log.
        return -5;
    }
    PR_DEBUG("HTTPS PUT %s done,size %u cost %llu ms", cfg->object_key, size, (unsigned long long)cost);
    Free(h);
    return OPRT_OK;
}

// Uploads one piece of a larger file. With provider "oss" the pieces are appended to a single
// object, and with "s3" each piece becomes an object of its own. Any other provider is refused
// before a URL is built. The record is changed on the way, so one `cfg` must not serve two uploads
// at once.
extern "C" op_ret cloud_append_post_data_to_file(cloud_storage_cfg *cfg, const char *scheme, uint32_t path_idx,
                                                 const char *name, const char *content_type, const uint8_t *data,
                                                 uint32_t size, uint32_t position, uint32_t seq) {
    if (!scheme || !cfg || !name || !content_type || !data || size == 0 || path_idx > CLOUD_PATH_FACE) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    const char *path = path_of(cfg, path_idx);
    const bool oss = std::strcmp(cfg->provider, "oss") == 0;
    if (!oss && std::strcmp(cfg->provider, "s3") != 0) {
        PR_ERR("config->provider = %s.\n", cfg->provider);
        return OPRT_INVALID_PARM;
    }
    char object[CLOUD_CFG_KEY];
    // The number becomes part of the object name. For name "rec_" and seq 3, "oss" gives "rec_1"
    // for every piece and "s3" gives "rec_3".
    const int on = std::snprintf(object, sizeof object, "%s%u", name, oss ? 1u : seq);
    if (on < 0 || size_t(on) >= sizeof object) return OPRT_INVALID_PARM;
    char url[CLOUD_URL_MAX + 1];
    op_ret r = cloud_put_url(cfg, scheme, path, object, url, sizeof url);
    if (r != OPRT_OK) return r;
    std::string full = url;
    // The position must equal the number of bytes already in the object. The third piece of 102400
    // bytes therefore goes out with position=204800.
    if (oss) full += "?append&position=" + std::to_string(position);
    // The length is tested again because the query was added after cloud_put_url had checked its
    // own buffer. The object key is set from the bare object name, without the query.
    if (full.size() > CLOUD_URL_MAX || set_object(cfg, path, object, content_type) != OPRT_OK)
        return OPRT_INVALID_PARM;
    cfg->append_pos = position;
    PR_DEBUG("url = %s.\n", log_masked_url(full.c_str()).c_str());
    // Appending is a POST and a whole object is a PUT. Headers, status check and data are the same
    // for both.
    r = oss ? http_inf_client_post_custom(full.c_str(), after_put, data, size, add_put_headers, cfg, nullptr)
            : http_inf_client_put_custom(full.c_str(), after_put, data, size, add_put_headers, cfg, nullptr);
    if (r != OPRT_OK) {
        PR_ERR("HTTP Put Content Fails: %d", r);
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("Final PUT:%s\n", log_masked_url(full.c_str()).c_str());
    return OPRT_OK;
}

// Sends a file piece by piece and returns the numbers of the uploaded objects as text in seq_list.
// A file of 1200000 bytes goes out as 512000, 512000 and 176000 bytes, which gives "1,2,3" for
// "s3" and "1" for "oss".
extern "C" op_ret post_file_to_oss(cloud_storage_cfg *cfg, int https, uint32_t path_idx, const char *file_path,
                                   const char *name, const char *content_type, char *seq_list, size_t seq_size) {
    op_ret r = OPRT_OK;
    auto fail = [&](op_ret code, const char *what) {
        PR_ERR("%s", what);
        PR_ERR("oss_put_object_from_file failed:%d\n", code);
        return code;
    };
    if (!cfg || !file_path || !name || !content_type || !seq_list || seq_size == 0)
        return fail(-1, "Input Is Invalid");
    if (board_access(file_path, F_OK) != 0) return fail(-2, "File Not Exist");
    const int fd = board_open(file_path, O_RDONLY);
    if (fd < 0) return fail(-3, "File Open Fails");
    struct stat st {};
    const uint32_t total = fstat(fd, &st) == 0 ? uint32_t(st.st_size) : 0;
    // Files of 1 MiB (1048576 bytes) or more use the larger piece, which keeps the number of
    // requests down; smaller files need less memory. The buffer is allocated once and reused for
    // each piece.
    const uint32_t piece = total >= 1024u * 1024u ? 512000u : 102400u;
    std::vector<uint8_t> buf;
    buf.resize(piece);
    uint32_t pos = 0, seq = 0;
    std::string list;
    const char *scheme = https ? "https" : "http";
    while (pos < total) {
        // pread takes the offset explicitly, and `pos` grows by what was really read. A short read
        // thus makes a smaller piece, and the next one starts exactly where it ended.
        const ssize_t got = pread(fd, buf.data(), piece, off_t(pos));
        if (got <= 0) break;
        ++seq;
        PR_DEBUG("pos:%u total size:%u actual_read:%d", pos, total, int(got));
        r = cloud_append_post_data_to_file(cfg, scheme, path_idx, name, content_type, buf.data(), uint32_t(got), pos,
                                           seq);
        if (r != OPRT_OK) {
            // The descriptor is closed before the error return. Pieces sent earlier stay on the
            // server, and seq_list is not written.
            board_close(fd);
            PR_ERR("oss_put_object_from_file put object failed=[%d] ", r);
            return fail(-5, "put failed");
        }
        pos += uint32_t(got);
        if (!list.empty()) list += ",";
        list += std::to_string(seq);
    }
    board_close(fd);
    PR_DEBUG("sque:%u.", seq);
    // All pieces went into the single object numbered 1, so the list of piece numbers is replaced.
    if (std::strcmp(cfg->provider, "oss") == 0) list = "1";
    // The size is only tested once the uploads are done, so the caller has to plan for the longest
    // list. Nine pieces give "1,2,3,4,5,6,7,8,9", which is 17 characters and needs 18 bytes.
    if (list.size() + 1 > seq_size) return fail(-1, "Input Is Invalid");
    std::memcpy(seq_list, list.c_str(), list.size() + 1);
    return OPRT_OK;
}

namespace {

struct AiHeaders {
    const char *gw_id, *sign_method, *sign, *session_id, *detect_type;
    // The largest uint64_t has 20 digits, so the text and its NUL fit.
    char t[24];
};

int ai_head(http_session *s, void *arg, int) {
    // The pointers are borrowed from the arguments of post_data_to_ai_server and must stay valid
    // until the request has ended. A null value leaves its header out instead of sending it empty.
    auto *h = static_cast<AiHeaders *>(arg);
    const std::pair<const char *, const char *> rows[] = {{"gw_id", h->gw_id},           {"sign_method", h->sign_method},
                                                          {"t", h->t},                   {"sign", h->sign},
                                                          {"SessionId", h->session_id}, {"detect_type", h->detect_type}};
    for (const auto &r : rows)
        if (r.second && http_add_header(s, r.first, r.second) != 0) return -1;
    return 0;
}

op_ret ai_after_post(http_inf_cb_ctx *ctx, void *, http_session *, http_inf_read_fn) {
    // The body is read by its declared length, which a chunked answer does not have.
    if (ctx->chunked) {
        PR_ERR("chunked err");
        return OPRT_COM_ERROR;
    }
    // The sign is tested before the cast, since a negative length would turn into a huge unsigned
    // one. The upper limit bounds the allocation that follows.
    if (ctx->content_len < 0 || uint32_t(ctx->content_len) > CLOUD_ANSWER_MAX) return OPRT_HTTP_RECV_ERR;
    PR_DEBUG("Malloc Buffer Size:%d", ctx->content_len + 1);
    std::string text(size_t(ctx->content_len), '\0');
    size_t got = 0;
    while (got < text.size()) {
        // One read may return only part of the body, so the loop goes on behind what has arrived.
        // A result of 0 before the end means the answer was cut short, and a negative one is a
        // receive error.
        const int n = ctx->read(ctx, reinterpret_cast<uint8_t *>(&text[got]), uint32_t(text.size() - got));
        if (n <= 0) {
            const op_ret r = n < 0 ? OPRT_HTTP_RECV_ERR : OPRT_HTTP_CONTENT_SHORT;
            PR_ERR("http rev data fail.%d", r);
            return r;
        }
        got += size_t(n);
    }
    PR_DEBUG("####post result:%s\n", masked_text(text.c_str()).c_str());
    // std::string keeps a NUL behind its contents, as cJSON_Parse needs. An answer of length 0
    // gives an empty text and ends as a parse error.
    cJSON *root = cJSON_Parse(text.c_str());
    if (!root) {
        PR_ERR("json parse fail. Rev:%s", masked_text(text.c_str()).c_str());
        return OPRT_CJSON_PARSE;
    }
    auto **out = static_cast<cJSON **>(ctx->out);
    // Detaching takes "result" out of the tree, so it survives the delete below and belongs to the
    // caller. If the member is missing, *out becomes null and the call still succeeds.
    if (out) *out = cJSON_DetachItemFromObject(root, "result");
    cJSON_Delete(root);
    return OPRT_OK;
}

}  // namespace

extern "C" op_ret post_data_to_ai_server(const char *url, uint64_t time, const char *gw_id, const char *sign_method,
                                         const char *sign, const char *session_id, const char *detect_type,
                                         const uint8_t *data, uint32_t len, cJSON **result) {
    // A "pic_stop" message may be sent without picture data; for every other type an empty body is
    // refused.
    const bool stop = detect_type && std::strcmp(detect_type, "pic_stop") == 0;
    if (!url || ((!data || len == 0) && !stop)) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    AiHeaders h{gw_id, sign_method, sign, session_id, detect_type, {}};
    std::snprintf(h.t, sizeof h.t, "%llu", (unsigned long long)time);
    // Cleared before the request, so the caller finds null when the request fails before an answer
    // is parsed.
    if (result) *result = nullptr;
    // A stop message with a null pointer is sent with length 0, whatever `len` says.
    op_ret r = http_inf_client_post(url, ai_after_post, data, data ? len : 0, ai_head, &h, nullptr, result);
    if (r != OPRT_OK) PR_ERR("Post Data Return Fail.%d", r);
    return r;
}

// ---- Pictures -----------------------------------------------------------------------------

extern "C" op_ret cloud_encrypt_pic_with_random_iv(const uint8_t *pic, uint32_t size, uint8_t **out,
                                                   uint32_t *out_len, const char *key) {
    if (!pic || size == 0 || !out || !out_len) {
        PR_ERR("input null");
        return OPRT_INVALID_PARM;
    }
    if (size > CLOUD_PIC_MAX) {
        PR_ERR("invalid size >= %d-16-head size", 307200);
        return OPRT_INVALID_PARM;
    }
    char k[17];
    // Without a key the cloud's picture key is used, which may cost a request the first time. A
    // given key must have exactly 16 characters, and the 17 bytes copied include its NUL.
    if (!key) {
        op_ret r = picture_key(k);
        if (r != OPRT_OK) return r;
    } else if (std::strlen(key) == 16) {
        std::memcpy(k, key, 17);
    } else {
        return OPRT_INVALID_PARM;
    }
    // Zero-filled with one byte to spare, because random_iv writes 16 characters without a NUL and
    // the log prints the IV as text. Each picture gets a new IV.
    char iv[17] = {};
    if (random_iv(iv) != OPRT_OK) return OPRT_COM_ERROR;
    op_ret r = cloud_pic_encrypt(pic, size, k, iv, out, out_len);
    if (r == OPRT_OK) PR_DEBUG("en with key[***] iv[%s], size %u to %u", iv, size, *out_len);
    return r;
}

// Chooses the key just as the encryption does. A picture encrypted with a null key needs null here
// too, and one encrypted with a caller's key needs that same 16-character text.
extern "C" op_ret cloud_decrypt_pic_with_random_iv(const uint8_t *enc, uint32_t size, uint8_t **out,
                                                   uint32_t *out_len, const char *key) {
    if (!enc || size == 0 || !out || !out_len) {
        PR_ERR("input null");
        return OPRT_INVALID_PARM;
    }
    char k[17];
    if (!key) {
        op_ret r = picture_key(k);
        if (r != OPRT_OK) return r;
    } else if (std::strlen(key) == 16) {
        PR_DEBUG("use local key\n");
        std::memcpy(k, key, 17);
    } else {
        return OPRT_INVALID_PARM;
    }
    op_ret r = cloud_pic_decrypt_with_key(enc, size, k, out, out_len);
    if (r == OPRT_OK) PR_DEBUG("de with key[***] size %u to %u", size, *out_len);
    return r;
}
