/*
 * The camera's cloud API requests: each names one API with its version,
 * builds a small JSON body and posts it with the device id through
 * kova_iot_httpc_common_post; the reply's "result" (where one is asked
 * for) belongs to the caller (cJSON_Delete). Also the capability ("skill")
 * text sent at activation and version sync, and the camera log report.
 *
 * Results: 0; -2 missing device id, input or unknown kind; -3 no memory;
 * else the post's result. Wrappers without an id take the gateway's.
 */
#ifndef KOVA_IPC_CLOUD_API_H
#define KOVA_IPC_CLOUD_API_H

#include <stddef.h>
#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

#define IPC_LOG_REPORT_SIZE 5120u
#define OPRT_IPC_LOG_FORMAT (-1003)

/* The camera services install the count of initialised video channels of
 * the ring buffer at start-up (null: 0 channels). */
typedef int (*httpc_ipc_video_num_fn)(void);
void httpc_ipc_set_video_num_fn(httpc_ipc_video_num_fn fn);

op_ret httpc_ipc_oss_storage_cfg_get_v10(const char *gw_id, const char *msg, struct cJSON **result);
op_ret http_ipc_oss_storage_cfg_get(const char *msg, struct cJSON **result);
op_ret httpc_ipc_p2p_cfg_get_v20(const char *gw_id, int type, struct cJSON **result);
op_ret http_ipc_p2p_cfg_get(int type, struct cJSON **result);
op_ret httpc_ipc_p2p_passwd_update_v10(const char *gw_id, const char *passwd);
op_ret http_ipc_p2p_passwd_update(const char *passwd);
/* kind 0 upload start, 1 upload stop, 2 event report. */
op_ret httpc_ipc_cloud_storage_event_notify_v10(const char *gw_id, int kind, const char *msg,
                                                struct cJSON **result);
op_ret http_ipc_cloud_storage_event_notify(int kind, const char *msg, struct cJSON **result);
/* As http_ipc_cloud_storage_event_notify; a failure's refusal goes to err
 * (err_size bytes, may be null) as iot_common_post_ex gives it. */
op_ret http_ipc_cloud_storage_event_notify_ex(int kind, const char *msg, struct cJSON **result, char *err,
                                              size_t err_size);
op_ret httpc_ipc_get_self_oss_info_v10(const char *gw_id, int with_video, struct cJSON **result);
/* kind 0 "HumanDetect", 1 "Preset". */
op_ret httpc_ipc_storage_config_get_v2(const char *gw_id, int kind, struct cJSON **result);
op_ret http_ipc_preset_storage_config_get(struct cJSON **result);
op_ret http_ipc_detect_storage_config_get(struct cJSON **result);
op_ret httpc_ipc_ai_config_get_v1(const char *gw_id, struct cJSON **result);
op_ret httpc_ipc_ai_config_get_v2(const char *gw_id, int type, struct cJSON **result);
op_ret http_ipc_ai_config_get(struct cJSON **result);
op_ret httpc_ipc_ai_storage_config_get_v2(const char *gw_id, struct cJSON **result);
op_ret http_ipc_ai_storage_config_get(struct cJSON **result);
op_ret httpc_ipc_ai_detect_msg_report_v1(const char *gw_id, const char *msg, struct cJSON **result);
op_ret http_ipc_ai_detect_msg_report(const char *msg, struct cJSON **result);
/* kind 0 add, 1 delete, 2 list. */
op_ret httpc_ipc_preset_set(const char *gw_id, int kind, const char *msg, struct cJSON **result);
op_ret http_ipc_preset_add(const char *msg, struct cJSON **result);
op_ret http_ipc_preset_delete(const char *msg, struct cJSON **result);
op_ret http_ipc_preset_list(const char *msg, struct cJSON **result);
op_ret httpc_ipc_ai_face_storage_config_get_v3(const char *gw_id, struct cJSON **result);
op_ret http_ipc_ai_face_storage_config_get(struct cJSON **result);
op_ret httpc_ipc_ai_face_all_get_v2(const char *gw_id, struct cJSON **result);
op_ret httpc_ipc_ai_face_signed_report_v2(const char *gw_id, const char *msg, struct cJSON **result);
op_ret httpc_ipc_ai_new_face_report_v2(const char *gw_id, const char *msg, struct cJSON **result);
/* kind 0 all samples, 1 signed report, 2 new stranger. */
op_ret http_ipc_ai_face_report(int kind, const char *msg, struct cJSON **result);
op_ret http_gw_ipc_custom_msg(const char *api, const char *ver, const char *msg, struct cJSON **result);

/* ---- Skill text ---- */

/* Appends the skill text to the text in buf (size bytes in all): 0, or -2
 * when it does not fit (buf unchanged). */
op_ret httpc_ipc_fill_skill(char *buf, size_t size);
/* "{\"type\":4,\"skill\":<skill>}" in a Malloc'd text (caller frees). */
op_ret httpc_ipc_get_active_skill_param(char **out);
/* The activation answer's "skillResult" (may be null): logged. */
void iot_http_active_parse_skill_cb(const struct cJSON *skill_result);

/* ---- Camera log report ---- */

op_ret httpc_ipc_log_report_init(void);
/* type 1 camera log with a prefix, 2 P2P log, other plain; -1 when the
 * JSON exceeds IPC_LOG_REPORT_SIZE characters. */
op_ret httpc_ipc_log_report(const char *path, int line, const char *func, int type, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif

#endif /* KOVA_IPC_CLOUD_API_H */
