/* Face database and face pictures: a local database of face feature
 * vectors (one AES-128-ECB encrypted file per face under the database
 * path, keyed with the first 16 characters of the device's local key), and
 * the cloud side of face recognition: face and scene picture uploads with
 * the reports of recognised and new faces, and the download of the
 * pictures of acquaintances enrolled in the cloud.
 *
 * Face ids of the database are file names: 1 to 15 characters, no "/",
 * not "." or "..". No lock: the calls run on the caller's thread and are
 * not meant to run concurrently. */
#ifndef KOVA_IPC_AI_FACE_H
#define KOVA_IPC_AI_FACE_H

#include <stdint.h>

#include "kova/op_ret.h"
#include "kova_ipc_mqt_proc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_LOCAL_AI_FACE_NOT_INIT (-2013)
#define OPRT_LOCAL_AI_FACE_FEATURE_LEN (-2014)
/* A file that cannot be opened or a directory that cannot be made. */
#define OPRT_AI_FACE_FILE (-7)
/* An upload or the storage set-up failed. */
#define OPRT_AI_FACE_UPLOAD (-5)

#define AI_FACE_DB_PATH_MAX 120u
#define AI_FACE_ID_MAX 15u
#define AI_FACE_PIC_MAX 131072u

/* One detected face as the caller describes it. */
typedef struct {
    uint32_t reserved; /* not read */
    int32_t score;
    int32_t face_id;
    const uint8_t *face_pic;
    uint32_t face_size;
    const uint8_t *scene_pic;
    uint32_t scene_size;
} AiFaceReport;

/* A downloaded acquaintance picture, valid during the callback only. */
typedef struct {
    int32_t face_id;
    uint8_t pic[AI_FACE_PIC_MAX];
    uint32_t len;
} AiFacePicture;

typedef void (*kova_ipc_ai_face_pic_cb)(const AiFacePicture *pic);

/* ---- Face database ---- */

/* 0; -1 bad path or length; -7 the directory cannot be made; -1 when the
 * device has no local key of 16 characters; the activation record's read
 * error. */
op_ret kova_ipc_ai_face_db_init(const char *path, int32_t feature_len);
/* Writes feature_len bytes of feature under face_id: 0; -1 bad input;
 * -2013; the encoder's error; -7 the file cannot be written. */
op_ret kova_ipc_ai_face_db_add(const char *face_id, const uint8_t *feature);
/* 0 whether or not the file existed; -1 bad id or the file cannot be
 * removed; -2013. */
op_ret kova_ipc_ai_face_db_delete(const char *face_id);
/* Reads feature_len bytes into feature: 0; -1 bad input; -7 no such file;
 * the decoder's error; -2014 when the stored feature has another length;
 * -2013. */
op_ret kova_ipc_ai_face_db_read(const char *face_id, uint8_t *feature);
/* path: 128 bytes. 0; -1 no output; -2013. */
op_ret kova_ipc_ai_face_get_db_path(char *path);

/* ---- Face pictures ---- */

/* Creates the "ai_face" log sequence, installs sync_cb as the protocol-304
 * (face data sync) callback and keeps pic_cb for downloaded pictures. */
op_ret kova_ipc_ai_face_detect_storage_init(kova_ipc_ai_data_sync_cb sync_cb, kova_ipc_ai_face_pic_cb pic_cb);
op_ret kova_ipc_ai_face_detect_log_init(void);
/* Reads the face picture storage configuration and the CA of its host:
 * 0 or the failure. */
op_ret kova_ipc_ai_face_update_path(void);
/* Uploads the face and scene pictures (encrypted with the cloud's picture
 * key) under face_name and scene_name: 0; -1 bad input; -5 an upload
 * failed; the encryption's error. */
op_ret kova_ipc_ai_face_upload_pic(const AiFaceReport *report, const char *face_name, const char *scene_name);
/* A recognised face: pictures and report. 0, -1 bad input, -2013, -5, or
 * the request's error. */
op_ret kova_ipc_ai_face_signed_report(const AiFaceReport *report);
/* A new face: pictures and report; *face_id gets the cloud's new id. 0,
 * -1 bad input or no whole decimal id in the reply, -2013, -5, or the
 * request's error. */
op_ret kova_ipc_ai_face_new_report(const AiFaceReport *report, int32_t *face_id);
/* Downloads the pictures of the enrolled faces that have no feature file
 * and hands each to the picture callback: 0 (single failures are logged
 * and skipped), -1 no usable list, -2013, or the request's error. */
op_ret kova_ipc_ai_face_update_cloud_face(void);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_IPC_AI_FACE_H */
