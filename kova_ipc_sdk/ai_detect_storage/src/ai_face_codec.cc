/*
 * Checks what comes from the cloud or the caller, turns it into plain values, and builds the
 * report texts sent back, without network or file access. Replies arrive as cJSON trees that stay
 * the caller's, and the values needed are copied out of them. The first member that is refused
 * ends a parse with an error code, so outputs are to be used only on success. Face ids from the
 * cloud pass one digit check, whether they came as JSON numbers or as text.
 */
#include "ai_face_codec.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "uni_log.h"

namespace kova_ai_face {

namespace {

struct JsonDeleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
struct TextDeleter {
    void operator()(char *t) const { cJSON_free(t); }
};

// N is taken from the destination array and counts the terminator, so a char[32] accepts at most
// 31 characters. A missing member is OK and leaves dst untouched, so the caller must have cleared
// it; one that is present but null, a number or too long is kJsonBad.
template <size_t N>
op_ret copy_optional(char (&dst)[N], const cJSON *result, const char *name) {
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(result, name);
    if (m == nullptr) {
        PR_NOTICE("no %s in the face storage config", name);
        return OPRT_OK;
    }
    if (!cJSON_IsString(m) || std::strlen(m->valuestring) >= N) {
        PR_ERR("invalid value for key %s", name);
        return kJsonBad;
    }
    std::memcpy(dst, m->valuestring, std::strlen(m->valuestring) + 1);
    return OPRT_OK;
}

std::string print(cJSON *obj) {
    std::unique_ptr<cJSON, JsonDeleter> own(obj);
    std::unique_ptr<char, TextDeleter> t(cJSON_PrintUnformatted(obj));
    return t ? std::string(t.get()) : std::string();
}

// Digits only: a sign, a space, a point or an exponent is refused, while leading zeros pass, so
// "007" gives 7. *out is written only on success.
bool whole_decimal(const char *s, int32_t *out) {
    if (s == nullptr || *s == '\0') return false;
    for (const char *p = s; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    // The 64-bit parse leaves room to see values past int32: 2147483647 passes, 2147483648 fails
    // the range test, and a text too long for long long sets errno.
    if (errno != 0 || *end != '\0' || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

bool id_ok(const char *id) {
    if (id == nullptr) return false;
    // Looks at 16 bytes at most. Reaching 16 means too long; below that a terminator was found, so
    // the string calls that follow stay inside the id.
    const size_t n = strnlen(id, kIdMax + 1);
    if (n == 0 || n > kIdMax) return false;
    if (std::strchr(id, '/') != nullptr) return false;
    return std::strcmp(id, ".") != 0 && std::strcmp(id, "..") != 0;
}

// Copies member by member, so a failure halfway leaves cfg part-filled and it must not be used
// then. Of the top-level members only token is required.
op_ret cfg_parse(cloud_storage_cfg *cfg, const cJSON *result) {
    if (cfg == nullptr || !cJSON_IsObject(result)) return kJsonBad;
    const cJSON *token = cJSON_GetObjectItemCaseSensitive(result, "token");
    if (!cJSON_IsString(token) || std::strlen(token->valuestring) >= sizeof cfg->token) {
        PR_ERR("fail to get value for key token");
        return kJsonBad;
    }
    std::memcpy(cfg->token, token->valuestring, std::strlen(token->valuestring) + 1);
    op_ret r = OPRT_OK;
    if ((r = copy_optional(cfg->ak, result, "ak")) != OPRT_OK) return r;
    if ((r = copy_optional(cfg->sk, result, "sk")) != OPRT_OK) return r;
    if ((r = copy_optional(cfg->expiration, result, "expiration")) != OPRT_OK) return r;
    if ((r = copy_optional(cfg->bucket, result, "bucket")) != OPRT_OK) return r;
    if ((r = copy_optional(cfg->endpoint, result, "endpoint")) != OPRT_OK) return r;
    if ((r = copy_optional(cfg->region, result, "region")) != OPRT_OK) return r;
    if ((r = copy_optional(cfg->provider, result, "provider")) != OPRT_OK) return r;
    if ((r = copy_optional(cfg->face_mode, result, "mode")) != OPRT_OK) return r;
    const cJSON *paths = cJSON_GetObjectItemCaseSensitive(result, "pathConfig");
    // Without pathConfig the reply is accepted and face_path keeps what the caller put there; once
    // pathConfig exists, a usable face text in it is required.
    if (paths == nullptr) return OPRT_OK;
    const cJSON *face = cJSON_GetObjectItemCaseSensitive(paths, "face");
    if (!cJSON_IsString(face)) {
        PR_ERR("fail to get value for key path");
        return kJsonBad;
    }
    if (std::strlen(face->valuestring) >= sizeof cfg->face_path) {
        PR_ERR("invalid key value %s for key path", face->valuestring);
        return kJsonBad;
    }
    std::memcpy(cfg->face_path, face->valuestring, std::strlen(face->valuestring) + 1);
    return OPRT_OK;
}

std::string signed_text(const std::string &face_path, const std::string &face_name, const std::string &scene_name,
                        int32_t face_id) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "v", 0);
    cJSON_AddStringToObject(o, "face", (face_path + "/" + face_name).c_str());
    cJSON_AddStringToObject(o, "scene", (face_path + "/" + scene_name).c_str());
    cJSON_AddNumberToObject(o, "sampleVersion", 0);
    cJSON_AddNumberToObject(o, "faceId", face_id);
    return print(o);
}

std::string new_text(const std::string &face_path, const std::string &face_name, const std::string &scene_name,
                     int32_t score) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "angle", 0);
    cJSON_AddNumberToObject(o, "v", 0);
    cJSON_AddStringToObject(o, "face", (face_path + "/" + face_name).c_str());
    cJSON_AddStringToObject(o, "scene", (face_path + "/" + scene_name).c_str());
    // The score travels as text, so 87 is sent as "87", whereas signed_text sends its face id as a
    // number.
    cJSON_AddStringToObject(o, "scores", std::to_string(score).c_str());
    cJSON_AddStringToObject(o, "feature", "10");
    cJSON_AddNumberToObject(o, "sampleVersion", 0);
    return print(o);
}

op_ret parse_new_id(const cJSON *result, int32_t *id) {
    if (result == nullptr || id == nullptr) return OPRT_COM_ERROR;
    if (cJSON_IsString(result)) return whole_decimal(result->valuestring, id) ? OPRT_OK : OPRT_COM_ERROR;
    if (!cJSON_IsNumber(result)) return OPRT_COM_ERROR;
    // Printing the number and checking its digits refuses what a cast would quietly change: 12.5
    // prints with a point and -3 with a sign, so both fail.
    std::unique_ptr<char, TextDeleter> t(cJSON_PrintUnformatted(result));
    return t && whole_decimal(t.get(), id) ? OPRT_OK : OPRT_COM_ERROR;
}

op_ret parse_entry(const cJSON *item, Download *out, const char **why) {
    static const char *dummy;
    if (why == nullptr) why = &dummy;
    const cJSON *path = cJSON_GetObjectItemCaseSensitive(item, "path");
    if (!cJSON_IsString(path) || path->valuestring[0] == '\0' || std::strlen(path->valuestring) > kAddressMax) {
        *why = "cur path error";
        return OPRT_COM_ERROR;
    }
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(item, "id");
    int32_t id_value = 0;
    if (!cJSON_IsNumber(id) || parse_new_id(id, &id_value) != OPRT_OK) {
        *why = "cur id error";
        return OPRT_COM_ERROR;
    }
    const cJSON *enc = cJSON_GetObjectItemCaseSensitive(item, "encryption");
    if (!cJSON_IsObject(enc)) {
        *why = "cur encryption error";
        return OPRT_COM_ERROR;
    }
    const cJSON *key = cJSON_GetObjectItemCaseSensitive(enc, "key");
    out->encrypted = false;
    out->key.clear();
    // No key member means a plain picture, though the encryption object itself must be there. A
    // key that is not 16 characters long rejects the entry instead of letting it pass as plain.
    if (key != nullptr) {
        if (!cJSON_IsString(key) || std::strlen(key->valuestring) != kKeyLen) {
            *why = "cur key error";
            return OPRT_COM_ERROR;
        }
        out->key = key->valuestring;
        out->encrypted = true;
    }
    out->id = id_value;
    out->address = path->valuestring;
    return OPRT_OK;
}

bool split_address(const std::string &address, std::string *host, std::string *url) {
    std::string rest = address;
    // At most one scheme is stripped and the result gets https whichever was given. For h/a.jpg
    // the host is h; without a slash the whole rest is the host.
    for (const char *scheme : {"https://", "http://"})
        if (rest.compare(0, std::strlen(scheme), scheme) == 0) {
            rest = rest.substr(std::strlen(scheme));
            break;
        }
    const size_t slash = rest.find('/');
    const std::string h = rest.substr(0, slash);
    if (h.empty() || h.size() > kHostMax) return false;
    *host = h;
    *url = "https://" + rest;
    return true;
}

}  // namespace kova_ai_face
