/*
 * Calls the cloud connectivity makes into parts that later work builds.
 * Each group lives in its own file here; until the real part replaces it,
 * a call logs that it is not there yet and fails as the absent service
 * would (MQTT: offline). Tests that need other answers define these calls
 * themselves.
 */
#ifndef KOVA_IOT_PENDING_H
#define KOVA_IOT_PENDING_H

#define OPRT_MQTT_OFFLINE (-916)

#include <stdint.h>

#include "gw_cntl.h"
#include "kova/op_ret.h"

struct cJSON;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- MQTT client and application layer (pending_mqtt.cc) ---- */
/* 1 while the cloud MQTT session is up. */
int get_mqc_conn_stat(void);
/* Offline: -916 (or -2 for bad arguments, -1 no socket). */
op_ret mqc_get_wakeup_data(uint8_t *buf, uint32_t *size);
op_ret mqc_book_wakeup_topic(void);
op_ret mqc_book_additional_topic(const char *topic);
int mqc_get_socket_fd(void);
op_ret mqc_prot_data_rept_seq(uint32_t protocol, const char *data);
op_ret mqc_send_mqtt_msg_with_topic(const char *topic, uint32_t protocol, const char *data);
op_ret mqc_upgd_progress_rept_v41(uint32_t percent, const char *dev_id, uint8_t cloud_tp);
/* A handler of one protocol number; 0 means handled. */
typedef op_ret (*mqc_proto_cb)(struct cJSON *root);
op_ret mqc_app_register_cb(uint32_t protocol, mqc_proto_cb handler);

/* ---- DP reports of the MQTT layer (pending_mqtt_dp.cc) ---- */
/* Completion of a QoS-1 publication: 0 on PUBACK, else the failure. */
typedef void (*mqc_rept_cb)(op_ret result, void *arg);
/* Protocol 4, QoS 1, with the serial number and text of the report block
 * (share_data over sf_rfc_data). The caller keeps its user of the block:
 * the layer copies what it sends. On 0 the callback runs later, once. */
op_ret mqc_dp_rept_async(share_data *block, uint32_t timeout_s, mqc_rept_cb cb, void *arg);
/* Protocol 4, QoS 0, from the report block; the caller keeps its user. */
op_ret mqc_obj_dp_query(share_data *block);

/* ---- Online log service (pending_online_log.cc) ---- */
op_ret log_serv_init(const char *build_target, const char *storage_path);

/* ---- Network configuration (pending_net_cfg.cc) ---- */
op_ret gw_nw_cfg_start(void);
op_ret gw_unactive(uint8_t type);
op_ret gw_wifi_user_cfg(const char *ssid, const char *passwd, const char *token);
/* A binding token, and new router credentials, from a LAN app. */
op_ret gw_user_token_bind(const char *token);
op_ret gw_wifi_modify(const char *ssid, const char *passwd);

/* ---- Cloud HTTPS API client (pending_cloud_api.cc) ---- */
/* Not reachable yet: -1, *result untouched. */
op_ret httpc_gw_common_post(const char *api, const char *ver, const char *uuid, const char *dev_id, char *data,
                            uint32_t size, const char *other, void **result);
/* Firmware upgrade: not reachable yet (-1). */
op_ret gw_upgrade_start(const char *dev_id, const fw_ug *ug, ug_data_cb data_cb, void *arg, ug_notify_cb notify_cb,
                        uint32_t auto_rept, uint32_t buf_size);
/* The cloud's firmware type of a device channel. */
uint8_t gw_upgrd_tp_chg(uint8_t channel);
op_ret httpc_common_post(const char *api, const char *ver, const char *uuid, const char *dev_id, const char *data,
                         const char *other, void **result);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_IOT_PENDING_H */
