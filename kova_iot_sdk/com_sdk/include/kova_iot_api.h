/*
 * The public calls of the cloud connectivity (kova_iot_*): start-up,
 * identity, network status, DP reports, logging, key-value storage and the
 * SDK banner.
 */
#ifndef KOVA_IOT_API_H
#define KOVA_IOT_API_H

#include <stdint.h>
#include <stdio.h>

#include "gw_cntl.h"
#include "mqc_app.h"
#include "kova/op_ret.h"
#include "smart_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    char build_target[48];
    char storage_path[64];
} kova_iot_init_param;

op_ret kova_iot_init_params(const char *fs_storage_path, const kova_iot_init_param *p);
op_ret kova_iot_set_gw_base_if(const char *uuid, const char *auth_key, const char *ap_ssid, const char *ap_passwd);
op_ret kova_iot_wf_soc_dev_init(uint8_t cfg_mthd, uint8_t start_mode, const gw_app_cbs *cbs, const char *pk,
                                const char *fw_ver);
op_ret kova_iot_wf_mcu_dev_init(uint8_t cfg_mthd, uint8_t start_mode, const gw_app_cbs *cbs, const char *pk,
                                const char *fw_ver, const char *mcu_ver);
op_ret kova_iot_reg_get_wf_nw_stat_cb_params(gw_nw_stat_cb cb, uint32_t interval_s);
const char *kova_iot_get_gw_id(void);
uint8_t kova_iot_get_gw_active(void);

/* Unactive: back to provisioning (type 0); the custom mode first sets the
 * start mode (2 access point first, 3 smart config first; others -1). */
op_ret kova_iot_wf_gw_unactive(void);
op_ret iot_wf_gw_unactive_custom_mode(uint32_t mode);
op_ret kova_iot_wifi_user_cfg(const char *ssid, const char *passwd, const char *token);

/* Cloud API calls: the TLS certificate flag is set, then the HTTPS client
 * posts; *result is the answer's JSON (cJSON), freed by the caller. */
op_ret kova_iot_httpc_common_post(const char *api, const char *ver, const char *uuid, const char *dev_id, char *data,
                                  uint32_t size, const char *other, void **result);
op_ret kova_iot_httpc_post_json(const char *api, const char *ver, const char *uuid, const char *dev_id,
                                const char *data, const char *other, void **result);

/* Firmware upgrade of the device itself, and its progress report. */
op_ret kova_iot_upgrade_gw(const fw_ug *ug, ug_data_cb data_cb, ug_notify_cb notify_cb, void *user_arg,
                           uint32_t auto_rept, uint32_t buf_size);
op_ret kova_iot_dev_upgd_progress_rept(uint32_t percent, const char *dev_id, uint8_t channel);
/* The image the device downloaded will not be burned: the cloud hears the
 * upgrade failed (on the SDK's timer thread; this returns at once). */
void kova_iot_upgrade_gw_not_burned(void);

/* MQTT utilities of the cloud session. */
op_ret kova_iot_mqc_app_reg_cb(uint32_t protocol, mqc_proto_cb handler);
op_ret kova_iot_mqc_get_wakeup_data(uint8_t *buf, uint32_t *size);
op_ret kova_iot_mqc_book_wakeup_topic(void);
op_ret kova_iot_mqc_book_additional_topic(const char *topic);
int kova_iot_mqc_get_socket_fd(void);
op_ret kova_iot_mqc_prot_data_rept_seq(uint32_t protocol, const char *data);
op_ret kova_iot_mqc_send_msg_with_topic(const char *topic, uint32_t protocol, const char *data);

/* The SDK banner, four lines each ended by "\r\n". */
const char *kova_iot_get_sdk_banner(void);

/* Composes the DP JSON ({"<id>":<value>,...}) and, when time_json is
 * given and some record has a time, the time JSON. Both are Malloc'd;
 * the caller frees them with Free. -2 bad input, -944 a DP the schema
 * lacks, -945 a type that is not the DP's, -903 an enum index out of
 * range, -3 no memory. */
op_ret __dp_data_composition(const char *dev_id, const obj_dp_rec *recs, uint32_t cnt, char **dp_json,
                             char **time_json);
op_ret dev_report_dp_json_async(const char *dev_id, const obj_dp_rec *recs, uint32_t cnt, uint32_t flags);
op_ret dev_report_dp_stat_sync(const char *dev_id, const obj_dp_rec *recs, uint32_t cnt, uint32_t timeout_s,
                               uint32_t flags);
op_ret dev_report_dp_raw_sync(const char *dev_id, uint8_t dp_id, const uint8_t *data, uint32_t len,
                              uint32_t timeout_s);
op_ret dev_report_dp_raw_sync_with_time(const char *dev_id, uint8_t dp_id, const uint8_t *data, uint32_t len,
                                        uint32_t timeout_s, const char *time_text);

/* The property part of a DP, or null. */
const dp_desc *kova_iot_get_dp_prop(const char *dev_id, uint8_t dp_id);

op_ret kova_iot_set_log_attr(uint32_t level);
op_ret kova_iot_set_log_file(FILE *stream);
op_ret kova_iot_set_log_ms_flag(uint32_t flag);
op_ret kova_iot_kv_write(const char *key, const uint8_t *value, uint32_t len);
op_ret kova_iot_kv_read(const char *key, uint8_t **value, uint32_t *len);
op_ret kova_iot_kv_free(uint8_t *value);
op_ret kova_iot_serialize(const ws_db_field *fields, uint32_t cnt, char **out, uint32_t *out_len);
op_ret kova_iot_deserialize(const char *text, ws_db_field *fields, uint32_t cnt);

/* Sub-device calls: not part of this build (-1 or null). */
op_ret kova_iot_upgrade_dev_notify(void);
op_ret kova_iot_gw_bind_dev_attr(void);
op_ret kova_iot_gw_subdevice_update_versions(void);
op_ret kova_iot_gw_unbind_dev(void);
op_ret kova_iot_dev_online_stat_update(void);
op_ret kova_iot_sys_mag_hb_init(void);
op_ret kova_iot_set_dev_hb_timeout_cfg(void);
op_ret kova_iot_fresh_dev_hb(void);
void *kova_iot_get_dev_if(void);
void *kova_iot_dev_traversal(void);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_IOT_API_H */
