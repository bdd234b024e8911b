// Face pictures: the face storage configuration and its CA, encrypted face
// and scene picture uploads with the reports of recognised and new faces,
// and the download of the acquaintances' pictures.
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ai_face_codec.h"
#include "ai_face_test_hooks.h"
#include "board/board.h"
#include "cloud_api.h"
#include "cloud_storage.h"
#include "ipc_cloud_api.h"
#include "kova_ipc_ai_face.h"
#include "log_seq.h"
#include "log_serv.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"

using namespace kova_ai_face;

namespace {

// A storage configuration the cloud reports as absent (no order).
constexpr op_ret kNoStorage = -2002;

// cfg is replaced only by a successful storage_config_get; the uploads and report texts read it.
// inited guards the two reports and the cloud update, while the path update and the picture upload
// run without it.
struct State {
    bool inited = false;
    cloud_storage_cfg cfg{};
    kova_ipc_ai_data_sync_cb sync_cb = nullptr;
    kova_ipc_ai_face_pic_cb pic_cb = nullptr;
};
State g_st;
// Null until the log is set up; the step recorders do nothing until then, so the picture code also
// works without a log.
log_seq *g_seq = nullptr;

struct JsonDeleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

log_seq_rec make_rec(uint8_t number) {
    log_seq_rec r;
    std::memset(&r, 0, sizeof r);
    r.seq = number;
    return r;
}

// Step numbers are grouped by operation: 11 to 15 new face, 21 to 24 recognised face, 31 to 33
// cloud list, 41 to 44 picture download, 51 to 53 path update, 61 to 66 configuration, 71 to 75
// upload. The highest of a group marks its failure.
void rec_int(uint8_t number, int32_t v) {
    if (g_seq == nullptr) return;
    log_seq_rec r = make_rec(number);
    r.type = LS_TP_INT;
    r.val.i = v;
    insert_log_seq(g_seq, &r);
}

// Ends a run of steps: the record goes in as an error, then the sequence is reset. Nested calls
// record on their own level, so a failed configuration fetch during a signed report gives 66, then
// 53, then 24.
void rec_err(uint8_t number, int32_t v) {
    if (g_seq == nullptr) return;
    log_seq_rec r = make_rec(number);
    r.type = LS_TP_INT;
    r.val.i = v;
    insert_error_log_seq(g_seq, &r);
    reset_log_seq(g_seq);
}

// The storage host: "<bucket>.<endpoint>", for azure "<account><endpoint>".
std::string storage_host(const cloud_storage_cfg &c) {
    if (std::strcmp(c.provider, "azure") == 0) return std::string(c.ak) + c.endpoint;
    return std::string(c.bucket) + "." + c.endpoint;
}

op_ret storage_config_get() {
    rec_int(61, 0);
    cJSON *raw = nullptr;
    const op_ret r = http_ipc_ai_face_storage_config_get(&raw);
    Json result(raw);
    if (r != OPRT_OK) {
        PR_ERR("get config fail, ret:%d", r);
        rec_err(66, r);
        return r;
    }
    if (!result) {
        PR_ERR("get config fail, result is null");
        rec_err(66, kJsonBad);
        return kJsonBad;
    }
    rec_int(62, 0);
    // A fresh record: nothing of an older configuration is kept.
    auto cfg = std::make_unique<cloud_storage_cfg>();
    std::memset(cfg.get(), 0, sizeof *cfg);
    // cfg_parse may stop halfway; working on a scratch record keeps the last good configuration in
    // g_st. Optional members the reply lacks stay empty from the memset.
    const op_ret p = cfg_parse(cfg.get(), result.get());
    if (p != OPRT_OK) {
        rec_err(66, p);
        return p;
    }
    g_st.cfg = *cfg;
    rec_int(65, 0);
    return OPRT_OK;
}

// Both pictures are required, even for a recognised face; score and face_id are not judged.
bool report_ok(const AiFaceReport *r) {
    return r != nullptr && r->face_pic != nullptr && r->face_size > 0 && r->scene_pic != nullptr &&
           r->scene_size > 0;
}

// Encryption errors go back unchanged, but an upload error becomes -5 and its own code is kept
// only in the step 75 record. step tells the face picture (72) from the scene (73) in the log,
// with the encrypted size as its value.
op_ret upload_one(const uint8_t *pic, uint32_t size, const char *name, uint8_t step) {
    uint8_t *enc = nullptr;
    uint32_t enc_len = 0;
    op_ret r = cloud_encrypt_pic_with_random_iv(pic, size, &enc, &enc_len, nullptr);
    std::unique_ptr<uint8_t, FreeDeleter> own(enc);
    if (r != OPRT_OK) {
        PR_ERR("encrypt picture %s fail %d", name, r);
        rec_err(75, r);
        return r;
    }
    rec_int(step, static_cast<int32_t>(enc_len));
    r = cloud_put_data_to_file(&g_st.cfg, "https", CLOUD_PATH_FACE, name, "image/jpeg", enc, enc_len);
    if (r != OPRT_OK) {
        PR_ERR("fail to upload file %s", name);
        rec_err(75, r);
        return OPRT_AI_FACE_UPLOAD;
    }
    return OPRT_OK;
}

struct Names {
    char face[32];
    char scene[32];
};

// The shared time ties the pair together: t = 100 gives face_100.jpg and scene_100.jpg. The
// largest 32-bit t makes a scene name of 20 characters, within the 32-byte fields.
Names names_at(uint32_t t) {
    Names n;
    std::snprintf(n.face, sizeof n.face, "face_%u.jpg", t);
    std::snprintf(n.scene, sizeof n.scene, "scene_%u.jpg", t);
    return n;
}

// Folds any failure, absent storage included, into -5; the underlying code is in the records of
// the path update.
op_ret path_update_for_report() {
    const op_ret r = kova_ipc_ai_face_update_path();
    if (r != OPRT_OK) PR_ERR("update_path_flag have not finish");
    return r != OPRT_OK ? OPRT_AI_FACE_UPLOAD : OPRT_OK;
}

// A face has a local file when the database knows it; without a database
// no face is known locally.
bool face_known(int32_t id) {
    char base[128];
    if (kova_ipc_ai_face_get_db_path(base) != OPRT_OK) return false;
    // Matches only when features are stored under the decimal text of the cloud's id: id 42 looks
    // for the file 42. Its existence is enough; the content is not decrypted.
    const std::string file = std::string(base) + "/" + std::to_string(id);
    const bool known = board_access(file.c_str(), F_OK) == 0;
    if (known)
        PR_DEBUG("(access(base,F_OK)) == 0  face_id = %d \n", id);
    else
        PR_DEBUG("(access(base,F_OK)) != 0  face_id = %d \n", id);
    return known;
}

// Prepares the host's CA, fetches over HTTPS, decrypts if the entry carries a key, and hands the
// picture on. The callback runs on this thread and pic is freed right after it, so a receiver has
// to copy what it keeps.
op_ret download_pic(const Download &d) {
    std::unique_ptr<AiFacePicture, FreeDeleter> pic(static_cast<AiFacePicture *>(std::malloc(sizeof(AiFacePicture))));
    std::unique_ptr<uint8_t, FreeDeleter> buf(static_cast<uint8_t *>(std::malloc(AI_FACE_PIC_MAX)));
    if (!pic || !buf) {
        PR_ERR("Malloc failed!");
        return OPRT_COM_ERROR;
    }
    rec_int(41, static_cast<int32_t>(AI_FACE_PIC_MAX));
    std::string host, url;
    if (!split_address(d.address, &host, &url)) {
        PR_ERR("bad picture address of face %d", d.id);
        rec_err(44, OPRT_COM_ERROR);
        return OPRT_COM_ERROR;
    }
    op_ret r = cloud_require_new_ca(host.c_str(), CLOUD_CA_FACE);
    if (r != OPRT_OK) {
        PR_ERR("downlaod file fails %d %s", r, host.c_str());
        rec_err(44, r);
        return r;
    }
    rec_int(42, 0);
    // Pictures above the buffer are refused by the download itself.
    httpc_pic got{buf.get(), AI_FACE_PIC_MAX, 0};
    r = httpc_get_pic(url.c_str(), &got);
    if (r != OPRT_OK) {
        PR_ERR("download file fails %d %s", r, host.c_str());
        rec_err(44, r);
        return r;
    }
    if (d.encrypted) {
        uint8_t *plain = nullptr;
        uint32_t plain_len = 0;
        r = cloud_decrypt_pic_with_random_iv(got.buf, got.len, &plain, &plain_len, d.key.c_str());
        std::unique_ptr<uint8_t, FreeDeleter> own(plain);
        rec_int(43, r);
        // The copy target holds 131072 bytes, so a longer plain text is refused even when
        // decryption succeeded. r is OPRT_OK in that case, which is why OPRT_COM_ERROR takes its
        // place below.
        if (r != OPRT_OK || plain_len > AI_FACE_PIC_MAX) {
            PR_ERR("decrypt picture of face %d fail %d", d.id, r);
            rec_err(44, r != OPRT_OK ? r : OPRT_COM_ERROR);
            return r != OPRT_OK ? r : OPRT_COM_ERROR;
        }
        std::memcpy(pic->pic, plain, plain_len);
        pic->len = plain_len;
    } else {
        std::memcpy(pic->pic, got.buf, got.len);
        pic->len = got.len;
    }
    pic->face_id = d.id;
    // A missing callback is no error: the picture is dropped and the result is still OPRT_OK.
    if (g_st.pic_cb != nullptr) g_st.pic_cb(pic.get());
    return OPRT_OK;
}

void log_ai_face_detect_err_log_seq_cb(log_seq *ls, uint32_t, uint8_t) {
    char *text = nullptr;
    if (make_log_seq_string(ls, &text) != OPRT_OK || text == nullptr) {
        PR_ERR("err log is NULL");
        return;
    }
    log_serv_upload_custom_seq_log(text);
    Free(text);
}

}  // namespace

extern "C" op_ret kova_ipc_ai_face_detect_log_init(void) {
    // Repeat calls keep the existing sequence; a failed create leaves g_seq null, so the next call
    // tries again.
    if (g_seq != nullptr) return OPRT_OK;
    const op_ret r = create_log_seq("ai_face", log_ai_face_detect_err_log_seq_cb, &g_seq);
    if (r != OPRT_OK) {
        PR_ERR("create log seq <http> fail..%d", r);
        g_seq = nullptr;
    }
    return r;
}

extern "C" op_ret kova_ipc_ai_face_detect_storage_init(kova_ipc_ai_data_sync_cb sync_cb,
                                                       kova_ipc_ai_face_pic_cb pic_cb) {
    const op_ret r = kova_ipc_ai_face_detect_log_init();
    if (r != OPRT_OK) return r;
    // Not a failure: going through rec_err also resets the sequence, so later steps start a new
    // run.
    rec_err(1, 0);
    g_st.sync_cb = sync_cb;
    g_st.pic_cb = pic_cb;
    kova_ipc_set_local_ai_data_sync_cb(sync_cb);
    g_st.inited = true;
    return OPRT_OK;
}

// Loads g_st.cfg first, because the host whose CA is needed is built from it. If the CA step
// fails, the new configuration stays in place.
extern "C" op_ret kova_ipc_ai_face_update_path(void) {
    rec_int(51, 0);
    op_ret r = storage_config_get();
    if (r != OPRT_OK) {
        // Absent storage skips the error print, but is still recorded and returned as a failure.
        if (r != kNoStorage) PR_ERR("fail to get ai detect config ret %d", r);
        rec_err(53, r);
        return r;
    }
    const std::string host = storage_host(g_st.cfg);
    r = cloud_require_new_ca(host.c_str(), CLOUD_CA_FACE);
    if (r != OPRT_OK) {
        PR_ERR("update ai detect config fail");
        rec_err(53, r);
        return r;
    }
    rec_int(52, 0);
    return OPRT_OK;
}

// Needs a configuration in g_st, which the report calls load just before. The face goes first: if
// it fails the scene is not tried, and if the scene fails the face has already been uploaded.
extern "C" op_ret kova_ipc_ai_face_upload_pic(const AiFaceReport *report, const char *face_name,
                                              const char *scene_name) {
    if (!report_ok(report) || face_name == nullptr || scene_name == nullptr) {
        PR_ERR("bad face report or names");
        return OPRT_COM_ERROR;
    }
    rec_int(71, static_cast<int32_t>(report->face_size));
    op_ret r = upload_one(report->face_pic, report->face_size, face_name, 72);
    if (r != OPRT_OK) return r;
    r = upload_one(report->scene_pic, report->scene_size, scene_name, 73);
    if (r != OPRT_OK) return r;
    rec_int(74, 0);
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_ai_face_signed_report(const AiFaceReport *report) {
    if (!g_st.inited) return OPRT_LOCAL_AI_FACE_NOT_INIT;
    if (!report_ok(report)) {
        PR_ERR("bad face report");
        return OPRT_COM_ERROR;
    }
    const uint32_t t = uni_time_get_posix();
    rec_int(21, static_cast<int32_t>(t));
    op_ret r = path_update_for_report();
    if (r != OPRT_OK) {
        rec_err(24, r);
        return r;
    }
    const Names n = names_at(t);
    r = kova_ipc_ai_face_upload_pic(report, n.face, n.scene);
    if (r != OPRT_OK) {
        PR_ERR(" signed face picture upload failed ret:%d\n", r);
        rec_err(24, r);
        return r;
    }
    rec_int(22, 0);
    const std::string text = signed_text(g_st.cfg.face_path, n.face, n.scene, report->face_id);
    cJSON *raw = nullptr;
    // Sent only after both uploads succeeded, so the report does not name a picture that failed to
    // upload.
    r = http_ipc_ai_face_report(1, text.c_str(), &raw);
    Json reply(raw);
    if (r != OPRT_OK) {
        PR_ERR("signed face message upload failed ret:%d\n", r);
        rec_err(24, r);
        return r;
    }
    rec_int(23, 0);
    PR_DEBUG("face_signed_report end");
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_ai_face_new_report(const AiFaceReport *report, int32_t *face_id) {
    if (!g_st.inited) return OPRT_LOCAL_AI_FACE_NOT_INIT;
    if (face_id == nullptr) {
        PR_ERR("face_id param is null");
        return OPRT_COM_ERROR;
    }
    if (!report_ok(report)) {
        PR_ERR("bad face report");
        return OPRT_COM_ERROR;
    }
    const uint32_t t = uni_time_get_posix();
    rec_int(11, static_cast<int32_t>(t));
    op_ret r = path_update_for_report();
    if (r != OPRT_OK) {
        rec_err(15, r);
        return r;
    }
    const Names n = names_at(t);
    // Uses the face_path just loaded; built before the path update, it could name an older path
    // than the one the pictures go to.
    const std::string text = new_text(g_st.cfg.face_path, n.face, n.scene, report->score);
    r = kova_ipc_ai_face_upload_pic(report, n.face, n.scene);
    if (r != OPRT_OK) {
        PR_ERR("new face picture upload failed  ret:%d\n", r);
        rec_err(15, r);
        return r;
    }
    rec_int(12, 0);
    cJSON *raw = nullptr;
    r = http_ipc_ai_face_report(2, text.c_str(), &raw);
    Json reply(raw);
    if (r != OPRT_OK) {
        PR_ERR("new face message upload failed ret:%d\n", r);
        rec_err(15, r);
        return r;
    }
    rec_int(13, 0);
    int32_t id = 0;
    // A null reply fails here as well. *face_id is written only after this check, so on failure
    // the caller's value is unchanged, although the report request itself succeeded.
    if (parse_new_id(reply.get(), &id) != OPRT_OK) {
        PR_ERR("the new face id is not a whole decimal number");
        rec_err(15, OPRT_COM_ERROR);
        return OPRT_COM_ERROR;
    }
    *face_id = id;
    PR_DEBUG("kova_ipc_ai_face_new_report id:%d\n", id);
    rec_int(14, id);
    PR_DEBUG("face_new_report end");
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_ai_face_update_cloud_face(void) {
    if (!g_st.inited) return OPRT_LOCAL_AI_FACE_NOT_INIT;
    PR_DEBUG("kova_ipc_ai_face_get_all_url\n");
    cJSON *raw = nullptr;
    const op_ret r = http_ipc_ai_face_report(0, nullptr, &raw);
    Json result(raw);
    if (r != OPRT_OK) {
        PR_ERR("http fail");
        rec_err(33, r);
        return r;
    }
    if (!result) {
        PR_ERR("kova_ipc_ai_face_get_all_url fail\n");
        rec_err(33, OPRT_COM_ERROR);
        return OPRT_COM_ERROR;
    }
    rec_int(31, 0);
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(result.get(), "acquaintance");
    if (!cJSON_IsArray(list)) {
        PR_ERR("acquaintance is error\n");
        return OPRT_COM_ERROR;
    }
    rec_int(32, cJSON_GetArraySize(list));
    if (cJSON_GetArraySize(list) == 0) PR_DEBUG("client_list = NULL");
    int seq = 0;
    // Bad entries and failed downloads are logged and passed over, so one of them does not cost
    // the rest.
    for (const cJSON *item = list->child; item != nullptr; item = item->next, ++seq) {
        PR_DEBUG("get child seq:%d", seq);
        Download d;
        const char *why = "";
        if (parse_entry(item, &d, &why) != OPRT_OK) {
            PR_ERR("%s", why);
            continue;
        }
        PR_DEBUG("path len:%zu id: %d", d.address.size(), d.id);
        PR_DEBUG("face_download_para.encrypt %d", d.encrypted ? 1 : 0);
        // A face is tried again on later calls until a feature file exists under its id, since the
        // download itself stores none.
        if (face_known(d.id)) continue;
        if (download_pic(d) != OPRT_OK) PR_ERR("kova_ipc_ai_face_pic_download failed!\n");
    }
    return OPRT_OK;
}

// Leaves g_seq alone, so the next storage init reuses the log sequence. Clearing the database
// state as well makes face_known answer false until the next database init.
extern "C" void ai_face_test_reset(void) {
    g_st.inited = false;
    std::memset(&g_st.cfg, 0, sizeof g_st.cfg);
    g_st.sync_cb = nullptr;
    g_st.pic_cb = nullptr;
    kova_ipc_set_local_ai_data_sync_cb(nullptr);
    ai_face_db_test_reset();
}
