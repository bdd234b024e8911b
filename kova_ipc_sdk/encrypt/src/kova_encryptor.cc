// The media encryptor's instance, its key sources and its two operations.
// Two locks: the outer one serialises the creation and the key check (which
// may wait for the cloud); the inner one only guards the key and its flag,
// so Encrypt and Decrypt see a whole key even while a check replaces it.
#include "kova_encryptor.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <mutex>
#include <string>

#include "cloud_api.h"
#include "digest_md5.h"
#include "kova_encryptor_test_hooks.h"
#include "kova_ipc_random.h"
#include "kv_storage.h"
#include "uni_log.h"

namespace {

std::mutex g_lock;      // creation and CheckAndUpdateEncKey
std::mutex g_key_lock;  // key and has_key
Encryptor g_enc{};

// Keys are never logged, not even in part: only whether there is one.
std::string masked(const char *key) { return key && key[0] ? "****************" : ""; }

void set_key(const char *key16) {
    std::lock_guard<std::mutex> lk(g_key_lock);
    std::memset(g_enc.key, 0, sizeof g_enc.key);
    std::memcpy(g_enc.key, key16, ENC_KEY_LEN);
    g_enc.has_key = 1;
}

// The key and whether one is held, copied under the key lock.
bool copy_key(unsigned char out[ENC_KEY_LEN]) {
    std::lock_guard<std::mutex> lk(g_key_lock);
    if (!g_enc.has_key) return false;
    std::memcpy(out, g_enc.key, ENC_KEY_LEN);
    return true;
}

// The stored key when the record holds at least 16 characters.
bool read_stored_key(char out[ENC_KEY_LEN]) {
    uint8_t *v = nullptr;
    uint32_t len = 0;
    op_ret r = kvs_read(ENC_KEY_RECORD, &v, &len);
    bool ok = r == OPRT_OK && v && strnlen(reinterpret_cast<const char *>(v), len) >= ENC_KEY_LEN;
    if (ok) std::memcpy(out, v, ENC_KEY_LEN);
    if (v) kvs_free_data(v);
    if (!ok) PR_ERR("read local cloud encrypt key fails ..%d", r != OPRT_OK ? r : OPRT_COM_ERROR);
    return ok;
}

bool ensure_key(unsigned char key[ENC_KEY_LEN]) {
    if (copy_key(key)) return true;
    PR_NOTICE("no encrypt key, update");
    return UpdateEncryptInfo() == OPRT_OK && copy_key(key);
}

int op_encrypt(const unsigned char *in, uint32_t len, unsigned char *out, uint32_t *out_len,
               unsigned char iv[ENC_IV_LEN]) {
    unsigned char key[ENC_KEY_LEN];
    if (!iv || !ensure_key(key)) return OPRT_COM_ERROR;
    // A fresh IV for every call, from the CSPRNG: two IVs never repeat by
    // construction of the clock, as a time-seeded generator's would.
    if (kova_ipc_random_hex(reinterpret_cast<char *>(iv), ENC_IV_LEN) != OPRT_OK) return OPRT_COM_ERROR;
    int r = OpensslAES_CBC128_encrypt(in, len, out, out_len, key, iv);
    std::memset(key, 0, sizeof key);
    return r == 0 ? OPRT_OK : r;
}

int op_decrypt(const unsigned char *in, uint32_t len, unsigned char *out, uint32_t *out_len,
               const unsigned char iv[ENC_IV_LEN]) {
    unsigned char key[ENC_KEY_LEN];
    if (!ensure_key(key)) return OPRT_COM_ERROR;
    // A frame that does not decrypt to whole, well padded blocks is
    // reported: its length would otherwise be left unset for a caller that
    // was told all went well.
    int r = OpensslAES_CBC128_decrypt(in, len, out, out_len, key, iv);
    std::memset(key, 0, sizeof key);
    return r == 0 ? OPRT_OK : r;
}

void md5_hex(const char *text, uint32_t len, char out[33]) {
    uni_md5_ctx ctx;
    uint8_t d[16];
    uni_md5_init(&ctx);
    uni_md5_update(&ctx, reinterpret_cast<const uint8_t *>(text), len);
    uni_md5_final(&ctx, d);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kHex[d[i] >> 4];
        out[2 * i + 1] = kHex[d[i] & 0x0F];
    }
    out[32] = '\0';
}

int op_check(const char *key_md5) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g_enc.inited) {
        PR_ERR("check encrypt key fail, because encryptor not init");
        return OPRT_COM_ERROR;
    }
    unsigned char key[ENC_KEY_LEN];
    if (copy_key(key)) {
        char hex[33];
        md5_hex(reinterpret_cast<const char *>(key), ENC_KEY_LEN, hex);
        std::memset(key, 0, sizeof key);
        if (key_md5 && std::strncmp(hex, key_md5, 32) == 0 && strnlen(key_md5, 33) == 32) {
            PR_DEBUG("CHECK cloud enc key success");
            return OPRT_OK;
        }
        PR_ERR("cloud encrypt key MD5 check failed!\r\n");
    }
    PR_NOTICE("CHECK cloud enc key fail, update from cloud");
    op_ret r = UpdateEncryptInfo();
    // A failed fetch keeps the key held before in use.
    std::lock_guard<std::mutex> kl(g_key_lock);
    g_enc.has_key = 1;
    return r;
}

void fill_ops() {
    g_enc.Encrypt = op_encrypt;
    g_enc.Decrypt = op_decrypt;
    g_enc.OpensslAES_CBC128_encrypt = OpensslAES_CBC128_encrypt;
    g_enc.CheckAndUpdateEncKey = op_check;
    g_enc.lock = &g_lock;
}

}  // namespace

extern "C" op_ret UpdateEncryptInfo(void) {
    cJSON *result = nullptr;
    op_ret r = httpc_iot_cloud_storage_encrypt_key_get(&result);
    if (r != OPRT_OK) {
        if (result) cJSON_Delete(result);
        PR_ERR("get cloud storage encrypt key fail, ret:%d", r);
        return r;
    }
    const cJSON *k = cJSON_GetObjectItem(result, "encryptKey");
    if (!cJSON_IsString(k) || !k->valuestring) {
        PR_ERR("fail to get value for encryptKey");
        r = OPRT_CJSON_MISSING;
    } else if (std::strlen(k->valuestring) != ENC_KEY_LEN) {
        // A shorter key would be padded with zeros into a weaker one, a
        // longer one cut: both are refused.
        PR_ERR("invalid key value for encryptKey");
        r = OPRT_CJSON_MISSING;
    } else {
        char rec[ENC_KEY_LEN + 1] = {};
        std::memcpy(rec, k->valuestring, ENC_KEY_LEN);
        set_key(rec);
        op_ret w = kvs_write(ENC_KEY_RECORD, reinterpret_cast<const uint8_t *>(rec), sizeof rec);
        if (w != OPRT_OK) PR_ERR("write %s fails %d", ENC_KEY_RECORD, w);
        PR_NOTICE("encryptKey [%s]", masked(rec).c_str());
        std::memset(rec, 0, sizeof rec);
    }
    cJSON_Delete(result);
    return r;
}

extern "C" Encryptor *GetEncryptorInstance(void) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_enc.inited) return &g_enc;
    {
        std::lock_guard<std::mutex> kl(g_key_lock);
        std::memset(&g_enc, 0, sizeof g_enc);
    }
    fill_ops();
    char stored[ENC_KEY_LEN];
    if (read_stored_key(stored)) {
        set_key(stored);
        std::memset(stored, 0, sizeof stored);
    } else if (UpdateEncryptInfo() != OPRT_OK) {
        return &g_enc;
    }
    {
        std::lock_guard<std::mutex> kl(g_key_lock);
        PR_NOTICE("use key :%s", masked(g_enc.key).c_str());
    }
    g_enc.inited = 1;
    return &g_enc;
}

extern "C" void encryptor_test_reset(void) {
    std::lock_guard<std::mutex> lk(g_lock);
    std::lock_guard<std::mutex> kl(g_key_lock);
    std::memset(&g_enc, 0, sizeof g_enc);
}
