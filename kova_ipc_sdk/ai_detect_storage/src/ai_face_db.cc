// The face database: one file per face under the database path, holding the
// feature vector encrypted with AES-128-ECB (PKCS#7) under the first 16
// characters of the device's local key, and nothing else.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ai_face_codec.h"
#include "ai_face_test_hooks.h"
#include "aes_codec.h"
#include "board/board.h"
#include "kova_ipc_ai_face.h"
#include "uni_log.h"
#include "ws_db.h"

namespace {

// Process-wide state; the public database calls other than init test inited before anything else.
// Init fills it and the test reset clears it. feature_len fixes both the accepted file size and
// the number of bytes read from or written to the caller's buffers.
struct Db {
    char path[128] = {};
    int32_t feature_len = 0;
    uint8_t key[16] = {};
    bool inited = false;
};
Db g_db;

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct AesFree {
    void operator()(uint8_t *p) const { aes_free_data(p); }
};
using AesBuf = std::unique_ptr<uint8_t, AesFree>;

// Joins without checking, so callers run id_ok first; with path /d and id 12 the file is /d/12.
std::string face_file(const char *id) { return std::string(g_db.path) + "/" + id; }

// The cipher text of a feature: PKCS#7 always adds 1..16 bytes.
long cipher_len(int32_t feature_len) { return (static_cast<long>(feature_len) / 16 + 1) * 16; }

// Measures the file by seeking to its end, then rewinds to read it. A file above max is refused
// before memory is taken for it; an empty one gives OK with an empty vector and is left to the
// decode step.
op_ret read_all(FILE *f, std::vector<uint8_t> *out, long max) {
    if (std::fseek(f, 0, SEEK_END) != 0) return OPRT_AI_FACE_FILE;
    const long size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) return OPRT_AI_FACE_FILE;
    if (size > max) return OPRT_LOCAL_AI_FACE_FEATURE_LEN;
    out->resize(static_cast<size_t>(size));
    if (size > 0 && std::fread(out->data(), 1, out->size(), f) != out->size()) return OPRT_AI_FACE_FILE;
    return OPRT_OK;
}

}  // namespace

// g_db is written only after the checks, the directory and the activation record have all
// succeeded, so a failed repeat call leaves the earlier database in use. A directory made on the
// way stays behind.
extern "C" op_ret kova_ipc_ai_face_db_init(const char *path, int32_t feature_len) {
    if (path == nullptr || feature_len <= 0) {
        PR_ERR("pPath error");
        return OPRT_COM_ERROR;
    }
    if (std::strlen(path) > AI_FACE_DB_PATH_MAX || path[0] == '\0') {
        PR_ERR("path %s featureLen %d invalid", path, feature_len);
        return OPRT_COM_ERROR;
    }
    DIR *dir = board_opendir(path);
    if (dir != nullptr) {
        closedir(dir);
    } else {
        PR_NOTICE("Open dir failed...mkdir %s", path);
        if (board_mkdir(path, 0755) != 0) {
            PR_ERR("mkdir error");
            return OPRT_AI_FACE_FILE;
        }
        PR_NOTICE("mkdir ok");
    }
    gw_ai ai{};
    const op_ret r = wd_gw_actv_if_read(&ai);
    if (r != OPRT_OK) {
        PR_ERR("wd_gw_actv_if_read fail:%d", r);
        return r;
    }
    // A device that is not activated has no local key to protect the faces.
    if (strnlen(ai.lckey, sizeof ai.lckey) < sizeof g_db.key) {
        PR_ERR("the local key is shorter than %zu characters", sizeof g_db.key);
        return OPRT_COM_ERROR;
    }
    // Sixteen raw characters without a terminator: the field is an AES-128 key, not a string.
    std::memcpy(g_db.key, ai.lckey, sizeof g_db.key);
    std::snprintf(g_db.path, sizeof g_db.path, "%s", path);
    g_db.feature_len = feature_len;
    g_db.inited = true;
    PR_DEBUG("face database at %s, feature length %d", g_db.path, feature_len);
    return OPRT_OK;
}

// Encrypts before opening, so an encoder error leaves a stored feature as it was. The wb+ open
// then truncates, so adding an existing id replaces its feature.
extern "C" op_ret kova_ipc_ai_face_db_add(const char *face_id, const uint8_t *feature) {
    if (!g_db.inited) {
        PR_ERR("OPRT_LOCAL_AI_FACE_NOT_INIT");
        return OPRT_LOCAL_AI_FACE_NOT_INIT;
    }
    if (!kova_ai_face::id_ok(face_id) || feature == nullptr) {
        PR_ERR("pFace_id pData error");
        return OPRT_COM_ERROR;
    }
    uint8_t *enc = nullptr;
    uint32_t enc_len = 0;
    const op_ret r = aes128_ecb_encode(feature, static_cast<uint32_t>(g_db.feature_len), &enc, &enc_len, g_db.key);
    AesBuf own(enc);
    if (r != OPRT_OK || enc == nullptr) {
        PR_ERR("aes128_ecb_encode fail:%d", r);
        return r != OPRT_OK ? r : OPRT_COM_ERROR;
    }
    PR_DEBUG("encoded_data_len %u", enc_len);
    const std::string file = face_file(face_id);
    File f(board_fopen(file.c_str(), "wb+"));
    if (!f) {
        PR_ERR("open fail\n");
        return OPRT_AI_FACE_FILE;
    }
    const bool written = std::fwrite(enc, 1, enc_len, f.get()) == enc_len;
    // Buffered bytes may be written out only at close, so its result counts as part of the write.
    // release() keeps the deleter from closing the file a second time.
    const bool closed = std::fclose(f.release()) == 0;
    if (!written || !closed) {
        // A part-written feature would read back as another face: drop it.
        PR_ERR("write %s fail", file.c_str());
        board_remove(file.c_str());
        return OPRT_AI_FACE_FILE;
    }
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_ai_face_db_delete(const char *face_id) {
    if (!g_db.inited) {
        PR_ERR("OPRT_LOCAL_AI_FACE_NOT_INIT");
        return OPRT_LOCAL_AI_FACE_NOT_INIT;
    }
    if (!kova_ai_face::id_ok(face_id)) {
        PR_ERR("pFace_id error");
        return OPRT_COM_ERROR;
    }
    const std::string file = face_file(face_id);
    // Absence is tested apart from removal, so deleting twice succeeds, while a file that exists
    // and cannot be removed is an error.
    if (board_access(file.c_str(), F_OK) != 0) {
        PR_DEBUG("(access(base,F_OK)) != 0 \n");
        return OPRT_OK;
    }
    if (board_remove(file.c_str()) != 0) {
        PR_ERR("kocam_ai_face_cfg_func delete failed, face_id = %s \n", face_id);
        return OPRT_COM_ERROR;
    }
    PR_DEBUG("kocam_ai_face_cfg_func delete ok face_id = %s \n", face_id);
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_ai_face_db_read(const char *face_id, uint8_t *feature) {
    if (!g_db.inited) {
        PR_ERR("OPRT_LOCAL_AI_FACE_NOT_INIT");
        return OPRT_LOCAL_AI_FACE_NOT_INIT;
    }
    if (!kova_ai_face::id_ok(face_id) || feature == nullptr) {
        PR_ERR("pFace_id pData error");
        return OPRT_COM_ERROR;
    }
    const std::string file = face_file(face_id);
    File f(board_fopen(file.c_str(), "rb+"));
    if (!f) {
        PR_ERR("open %s fail\n", file.c_str());
        return OPRT_AI_FACE_FILE;
    }
    std::vector<uint8_t> data;
    // The cap follows from the padding: a 128-byte feature is stored as (128 / 16 + 1) * 16 = 144
    // bytes, a 100-byte one as 112. Larger files give -2014 here; shorter ones go on to the length
    // check after decryption.
    op_ret r = read_all(f.get(), &data, cipher_len(g_db.feature_len));
    if (r == OPRT_LOCAL_AI_FACE_FEATURE_LEN) PR_ERR("decode feature len error");
    if (r != OPRT_OK) return r;
    uint8_t *dec = nullptr;
    uint32_t dec_len = 0;
    r = aes128_ecb_decode(data.data(), static_cast<uint32_t>(data.size()), &dec, &dec_len, g_db.key);
    AesBuf own(dec);
    if (r != OPRT_OK || dec == nullptr) {
        PR_ERR("aes128_ecb_decode fail. %d", r);
        return r != OPRT_OK ? r : OPRT_COM_ERROR;
    }
    // With feature_len 128, 144 decrypted bytes ending in 16 bytes of padding give 128 and pass. A
    // stored 96-byte feature fits under the size cap but gives 96 and is refused, before the
    // caller's buffer is touched.
    const int plain = aes_pkcs7_unpad_len(dec, dec_len);
    if (plain != g_db.feature_len) {
        PR_ERR("decode feature len error");
        return OPRT_LOCAL_AI_FACE_FEATURE_LEN;
    }
    std::memcpy(feature, dec, static_cast<size_t>(plain));
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_ai_face_get_db_path(char *path) {
    if (!g_db.inited) {
        PR_ERR("OPRT_LOCAL_AI_FACE_NOT_INIT");
        return OPRT_LOCAL_AI_FACE_NOT_INIT;
    }
    if (path == nullptr) {
        PR_ERR("pPath error");
        return OPRT_COM_ERROR;
    }
    // The caller's buffer must hold 128 bytes, which cannot be checked here; the stored path has
    // at most 120 characters, so it is not cut.
    std::snprintf(path, 128, "%s", g_db.path);
    return OPRT_OK;
}

// Clears the key too, and the database calls answer -2013 until the next init.
void ai_face_db_test_reset() { g_db = Db{}; }
