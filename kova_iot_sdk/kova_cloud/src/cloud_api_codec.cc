// The cloud API's wire forms, apart from any I/O: the query signature, the
// encrypted form body, the signed and encrypted answer and the error table.
#include <cjson/cJSON.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "aes_codec.h"
#include "base64_codec.h"
#include "cloud_api.h"
#include "codec_json.h"
#include "digest_md5.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_string.h"

namespace {

// Builds and opens the texts exchanged with the cloud: it signs query parameters, encrypts the
// JSON body into a hex form field, and turns an answer back into cJSON. An answer passes through
// cloud_answer_open first, which checks its MD5 signature before decode_result decrypts it, and
// then through cloud_answer_outcome, which yields either the detached result or a code from the
// error tables. The same key text serves both the signature, where it is used whole, and the
// cipher, where aes_key cuts or pads it to 16 bytes. Decrypted text is logged only after
// cloud_mask_secrets has replaced the values of listed members.
void md5_hex(const std::string &text, char out[33]) {
    uni_md5_ctx ctx;
    uint8_t d[16];
    uni_md5_init(&ctx);
    uni_md5_update(&ctx, reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()));
    uni_md5_final(&ctx, d);
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
}

// The AES key: the first 16 bytes of the key text, zero-padded.
void aes_key(const char *key, uint8_t out[16]) {
    std::memset(out, 0, 16);
    // The strnlen bound keeps the copy within the 16-byte array: "abc" gives three bytes and
    // leaves thirteen zeros, a 20-character key loses its last four.
    if (key) std::memcpy(out, key, strnlen(key, 16));
}

struct ErrRow {
    const char *text;
    op_ret code;
};

// errorCode texts, compared ignoring case. EXPIRE is handled apart: its
// code depends on "errorMsg".
constexpr ErrRow kErrors[] = {
    {"DEV_ID_ILLEGAL", OPRT_DEV_ID_ILLEGAL},
    {"DEVICE_HAS_RESET_FACTORY", OPRT_DEV_RESET_FACTORY},
    {"GATEWAY_NOT_EXISTS", OPRT_GW_NOT_EXISTS},
    {"DEVICE_ALREADY_BIND", OPRT_DEV_ALREADY_BIND},
    {"REMOTE_API_RUN_UNKNOW_FAILED", OPRT_REMOTE_API_FAILED},
    {"DEVICE_REMOVED", OPRT_DEVICE_REMOVED},
    {"API_OR_API_VERSION_WRONG", OPRT_API_VERSION_WRONG},
    {"signature error", OPRT_SIGNATURE_ERROR},
    {"DEVICE_IS_NOT_WRONG", OPRT_DEVICE_IS_NOT_WRONG},
    {"WORK_NO_ALREADY_EXIST", OPRT_WORK_NO_EXISTS},
};

// Used when the storage flag is set. The order texts share one code here, and DEVICE_ALREADY_BIND
// maps to OPRT_COM_ERROR instead of OPRT_DEV_ALREADY_BIND, so the two tables cannot simply be
// merged.
constexpr ErrRow kStorageErrors[] = {
    {"ORDER_EXPIRED", OPRT_STORAGE_ORDER},
    {"CAMERA_STORAGE_ORDER_UNNORMAL", OPRT_STORAGE_ORDER},
    {"CAMERA_STORAGE_ORDER_NOT_EXISTED", OPRT_STORAGE_ORDER},
    {"ORDER_NOT_EXISTED", OPRT_STORAGE_ORDER},
    {"GATEWAY_NOT_EXISTS", OPRT_GW_NOT_EXISTS},
    {"DEVICE_ALREADY_BIND", OPRT_COM_ERROR},
    {"REMOTE_API_RUN_UNKNOW_FAILED", OPRT_REMOTE_API_FAILED},
    {"DEVICE_REMOVED", OPRT_DEVICE_REMOVED},
    {"API_OR_API_VERSION_WRONG", OPRT_API_VERSION_WRONG},
    {"signature error", OPRT_SIGNATURE_ERROR},
    {"DEVICE_IS_NOT_WRONG", OPRT_DEVICE_IS_NOT_WRONG},
    {"WORK_NO_ALREADY_EXIST", OPRT_WORK_NO_EXISTS},
};

// Members whose values never reach a log line.
constexpr const char *kSecretNames[] = {"token", "secKey", "localKey", "password", "passwd", "p2pKey",
                                        "encryptKey", "crcKey", "wakeupServerKey", "initStr", "key",
                                        "accessKey", "secretKey", "sessionToken", "ak", "sk",
                                        "hmac", "authKey", "auth_key", "psk", "icePassword", "aesKey"};

// Compares the whole name, ignoring case: "LOCALKEY" matches, "localKey2" does not.
bool is_secret(const std::string &name) {
    for (const char *s : kSecretNames)
        if (strcasecmp(s, name.c_str()) == 0) return true;
    return false;
}

// Decodes "result": Base64 of whole AES blocks with valid padding, then JSON.
op_ret decode_result(const char *b64, const char *key, cJSON **out) {
    const size_t n = std::strlen(b64);
    if (n == 0 || n % 4 != 0 || n > CLOUD_ANSWER_MAX) return OPRT_COM_ERROR;
    // Sized for the longest decoding of n characters. 24 characters reserve 18 bytes; with "==" at
    // the end they decode to 16, which is one AES block and passes the check below.
    std::string bin(n / 4 * 3, '\0');
    int len = uni_base64_decode(b64, reinterpret_cast<uint8_t *>(&bin[0]));
    if (len <= 0 || len % 16 != 0) return OPRT_COM_ERROR;
    uint8_t k[16];
    aes_key(key, k);
    uint8_t *plain = nullptr;
    uint32_t plain_len = 0;
    if (aes128_ecb_decode(reinterpret_cast<const uint8_t *>(bin.data()), uint32_t(len), &plain, &plain_len, k) !=
        OPRT_OK)
        return OPRT_COM_ERROR;
    int unpadded = aes_pkcs7_unpad_len(plain, plain_len);
    if (unpadded < 0) {
        Free(plain);
        return OPRT_COM_ERROR;
    }
    // PKCS#7 padding is at least one byte long, so this index falls on a padding byte inside the
    // buffer. The terminator is needed because the masking below takes a C string.
    plain[unpadded] = '\0';
    char *masked = cloud_mask_secrets(reinterpret_cast<char *>(plain));
    PR_DEBUG("Decode Rev:%s", masked ? masked : "");
    Free(masked);
    *out = cJSON_ParseWithLength(reinterpret_cast<char *>(plain), size_t(unpadded));
    Free(plain);
    return *out ? OPRT_OK : OPRT_COM_ERROR;
}

}  // namespace

// Sorts the caller's array in place, so the parameters stay in key order afterwards. With b=2, a=1
// and the key K the signed text is "a=1||b=2||K"; the sort makes the signature independent of the
// order in which they were added.
extern "C" void cloud_query_sign(cloud_param *params, size_t n, const char *key, char sign[33]) {
    std::sort(params, params + n, [](const cloud_param &a, const cloud_param &b) {
        return uni_strcmp(a.key, b.key) < 0;
    });
    std::string text;
    for (size_t i = 0; i < n; ++i) text.append(params[i].key).append("=").append(params[i].value).append("||");
    text.append(key ? key : "");
    md5_hex(text, sign);
}

// On success the caller owns *body, a pool block to be given back with Free; on failure *body is
// left untouched.
extern "C" op_ret cloud_body_encode(const char *json, const char *key, char **body) {
    if (!json || !body) return OPRT_INVALID_PARM;
    uint8_t k[16];
    aes_key(key, k);
    uint8_t *enc = nullptr;
    uint32_t enc_len = 0;
    op_ret r = aes128_ecb_encode(reinterpret_cast<const uint8_t *>(json), uint32_t(std::strlen(json)), &enc,
                                 &enc_len, k);
    if (r != OPRT_OK) return r;
    // Room for "data=", two hex digits per encrypted byte and the terminator: 16 bytes need 5 + 32
    // + 1 = 38.
    auto *out = static_cast<char *>(Malloc(5 + 2 * size_t(enc_len) + 1));
    if (!out) {
        Free(enc);
        return OPRT_MALLOC_FAILED;
    }
    std::memcpy(out, "data=", 5);
    uni_hex2str(out + 5, enc, enc_len);
    Free(enc);
    *body = out;
    return OPRT_OK;
}

// Adds the member "t" to a JSON object text in its own buffer. An empty text becomes a new object;
// otherwise the closing brace must be the very last character, so trailing white space is refused.
extern "C" op_ret cloud_params_add_time(char *json, size_t size, uint32_t t) {
    if (!json || size == 0) return OPRT_INVALID_PARM;
    const size_t len = strnlen(json, size);
    if (len == 0) {
        if (size < 22) return OPRT_COM_ERROR;
        std::snprintf(json, size, "{\"t\":%u}", t);
        return OPRT_OK;
    }
    // A buffer without a terminator gives len == size and is refused here, before the subtraction.
    // The longest addition, a comma, "t": and ten digits with the brace, is 16 characters and
    // starts on the old brace, so 20 spare bytes are enough.
    if (len >= size || size - len < 20) {
        PR_ERR("left size too small.%u %u", unsigned(len), unsigned(size));
        return OPRT_COM_ERROR;
    }
    if (json[len - 1] != '}') return OPRT_INVALID_PARM;
    // An empty object gets no comma.
    const bool empty = len >= 2 && json[len - 2] == '{';
    // Writing starts on the old closing brace, which the format puts back: {"a":1} with t = 5
    // becomes {"a":1,"t":5}, and {} becomes {"t":5}.
    std::snprintf(json + len - 1, size - len + 1, "%s\"t\":%u}", empty ? "" : ",", t);
    return OPRT_OK;
}

// On OPRT_OK the caller owns *answer and must delete it; on any failure after the parameter check
// it is null.
extern "C" op_ret cloud_answer_open(const char *text, const char *key, cJSON **answer) {
    if (!text || !answer) return OPRT_INVALID_PARM;
    *answer = nullptr;
    cJSON *root = cJSON_Parse(text);
    if (!root || !cJSON_IsObject(root)) {
        PR_ERR("json parse fail. Rev:%.128s", text);
        cJSON_Delete(root);
        return OPRT_CJSON_PARSE;
    }
    cJSON *e = cJSON_GetObjectItem(root, "e");
    // Here the parsed root itself is handed out. An answer that merely lacks "e" does not take
    // this branch when a key is given.
    if ((e && cJSON_IsFalse(e)) || !key || !key[0]) {
        if (e) PR_DEBUG("response has e:false,by pass decode");
        *answer = root;
        return OPRT_OK;
    }
    PR_DEBUG("decode key NOT null");
    cJSON *t = cJSON_GetObjectItem(root, "t");
    cJSON *sign = cJSON_GetObjectItem(root, "sign");
    cJSON *res = cJSON_GetObjectItem(root, "result");
    // "t" goes into the signed text as an integer: only a whole number that
    // a double holds exactly counts; anything else is refused as missing.
    long long tv = 0;
    const bool t_ok = cJSON_GetWholeNumber(t, 0, 9007199254740992LL, &tv) == 0;
    const char *miss = !t_ok ? "t" : !cJSON_IsString(sign) ? "sign" : !cJSON_IsString(res) ? "result" : nullptr;
    if (miss) {
        PR_ERR("json get %s fail.", miss);
        cJSON_Delete(root);
        return OPRT_CJSON_MISSING;
    }
    char want[33];
    char tnum[24];
    std::snprintf(tnum, sizeof tnum, "%lld", tv);
    // The signature covers the Base64 text as received, not the decrypted content, so it can be
    // checked before any decoding. For t = 5 the signed text is "result=<Base64>||t=5||<key>".
    md5_hex(std::string("result=") + res->valuestring + "||t=" + tnum + "||" + key, want);
    if (std::strcmp(want, sign->valuestring) != 0) {
        // Signatures are not logged: the expected one is derived from the key.
        PR_ERR("sign is not right (%zu characters received)", std::strlen(sign->valuestring));
        cJSON_Delete(root);
        return OPRT_COM_ERROR;
    }
    cJSON *inner = nullptr;
    op_ret r = decode_result(res->valuestring, key, &inner);
    // The root owns the string behind res, so it can go only after decode_result has returned.
    cJSON_Delete(root);
    if (r != OPRT_OK) {
        PR_ERR("decode content fail. %d", r);
        return r;
    }
    // Decrypted text may be valid JSON yet an array or a number; callers look up members, so only
    // an object is passed on.
    if (!cJSON_IsObject(inner)) {
        cJSON_Delete(inner);
        PR_ERR("decode content fail. %d", OPRT_COM_ERROR);
        return OPRT_COM_ERROR;
    }
    *answer = inner;
    return OPRT_OK;
}

extern "C" op_ret cloud_error_code(const char *code, int has_msg, int storage) {
    if (!code) return OPRT_CJSON_MISSING;
    // For storage calls EXPIRE is not special: it goes to their table, has no row there and ends
    // as OPRT_CLOUD_OTHER.
    if (!storage && strcasecmp(code, "EXPIRE") == 0) return has_msg ? OPRT_DEV_RESET_FACTORY : OPRT_CJSON_MISSING;
    if (storage) {
        for (const ErrRow &r : kStorageErrors)
            if (strcasecmp(r.text, code) == 0) return r.code;
        return OPRT_CLOUD_OTHER;
    }
    for (const ErrRow &r : kErrors)
        if (strcasecmp(r.text, code) == 0) return r.code;
    return OPRT_CLOUD_OTHER;
}

// The caller keeps answer, and also owns *result once it is detached; each needs its own delete.
// Success without a "result" member returns OPRT_OK with *result null.
extern "C" op_ret cloud_answer_outcome(cJSON *answer, cJSON **result, char *err_code, size_t err_size) {
    // Both outputs are cleared before the first return, so a caller never reads stale values after
    // a failure.
    if (err_code && err_size) err_code[0] = '\0';
    if (result) *result = nullptr;
    if (!answer) return OPRT_INVALID_PARM;
    cJSON *ok = cJSON_GetObjectItem(answer, "success");
    if (cJSON_IsTrue(ok)) {
        if (result) *result = cJSON_DetachItemFromObject(answer, "result");
        return OPRT_OK;
    }
    cJSON *code = cJSON_GetObjectItem(answer, "errorCode");
    if (!cJSON_IsString(code)) return OPRT_CJSON_MISSING;
    PR_ERR("errorCode:%s", code->valuestring);
    if (err_code && err_size) std::snprintf(err_code, err_size, "%s", code->valuestring);
    cJSON *msg = cJSON_GetObjectItem(answer, "errorMsg");
    if (cJSON_IsString(msg)) PR_ERR("errorMsg:%s", msg->valuestring);
    // The mere presence of "errorMsg" counts, whatever its type; it matters only for EXPIRE.
    return cloud_error_code(code->valuestring, msg != nullptr, 0);
}

// Returns the length without the terminator, or -1. After a -1 for lack of room, out holds an
// unterminated part and must not be read as a string. Bytes from 0x80 up pass unchanged, so UTF-8
// survives.
extern "C" int cloud_json_escape(const char *in, char *out, size_t out_size) {
    if (!in || !out || out_size == 0) return -1;
    size_t w = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p; ++p) {
        char buf[8];
        size_t n;
        if (*p == '"' || *p == '\\') {
            buf[0] = '\\';
            buf[1] = char(*p);
            n = 2;
        } else if (*p < 0x20) {
            n = size_t(std::snprintf(buf, sizeof buf, "\\u%04x", *p));
        } else {
            buf[0] = char(*p);
            n = 1;
        }
        // The extra 1 keeps a place for the terminator at every step: a single quote character
        // becomes two, so it needs an out_size of at least 3.
        if (w + n + 1 > out_size) return -1;
        std::memcpy(out + w, buf, n);
        w += n;
    }
    out[w] = '\0';
    return int(w);
}

// Walks the text once: every string that follows a member name which is
// secret (its key followed by ':') is replaced. Works on any text, also
// when it is not valid JSON, and never grows past the original.
extern "C" char *cloud_mask_secrets(const char *text) {
    if (!text) return nullptr;
    std::string s(text), out;
    out.reserve(s.size());
    std::string last_key;
    bool mask_next = false;
    for (size_t i = 0; i < s.size();) {
        // Escaped quotes (JSON inside a JSON text) count as quotes.
        size_t q = 0;
        if (s[i] == '"') q = 1;
        else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') q = 2;
        if (!q) {
            // Only spaces and colons may stand between a secret name and its value. Another
            // character, such as a comma, ends the wait, so that a later unrelated string is not
            // masked.
            if (s[i] != ' ' && s[i] != ':') mask_next = false;
            out.push_back(s[i++]);
            continue;
        }
        // A quoted string: find its end with the same quote form.
        size_t start = i + q, end = start;
        while (end < s.size()) {
            // Skips the escaped character, so \" does not end the string. A backslash at the very
            // end moves end past the text, which is why the uses of end below are clamped.
            if (q == 1 && s[end] == '\\') {
                end += 2;
                continue;
            }
            if (q == 1 && s[end] == '"') break;
            if (q == 2 && s[end] == '\\' && end + 1 < s.size() && s[end + 1] == '"') break;
            ++end;
        }
        std::string body = s.substr(start, std::min(end, s.size()) - start);
        size_t after = std::min(s.size(), end + q);
        out.append(s, i, q);
        out.append(mask_next ? std::string("***") : body);
        out.append(s, std::min(end, s.size()), after - std::min(end, s.size()));
        size_t j = after;
        while (j < s.size() && s[j] == ' ') ++j;
        // A string counts as a name only if a colon follows. In {"token":"abc","n":"x"} the colon
        // after "token" arms the mask, "abc" becomes ***, and the comma after it leaves "n" and
        // "x" as they are.
        const bool is_key = j < s.size() && s[j] == ':';
        mask_next = is_key && is_secret(body);
        i = after;
    }
    // Sized from the built text, since *** can be longer than the value it replaces. The caller
    // gives the block back with Free.
    auto *m = static_cast<char *>(Malloc(out.size() + 1));
    if (m) std::memcpy(m, out.c_str(), out.size() + 1);
    return m;
}

// Gives the masked text as a std::string, so callers have nothing to free; a null text or a failed
// allocation gives an empty string.
std::string masked_text(const char *text) {
    char *m = cloud_mask_secrets(text);
    std::string out = m ? m : "";
    Free(m);
    return out;
}
