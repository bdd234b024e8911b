/* The camera's MQTT protocol handlers: one handler per protocol number,
 * registered with the cloud MQTT application layer when it starts. Each
 * reads the message's "data" object, checks the type of every member it
 * uses and hands what matters to the callback its owner installed; it does
 * no work of its own, since it runs on the MQTT client's thread.
 *
 * Results: 0 handled (also when no callback is installed or the message is
 * ignored); -2 a member missing or of the wrong type; -1 no root or no
 * "data" (302, 312); -2005 a recording event before cloud storage is up.
 * Texts handed to a callback are valid during the call only, except the
 * face ids of protocol 304, which the callback owns (cJSON_free). */
#ifndef KOVA_IPC_MQT_PROC_H
#define KOVA_IPC_MQT_PROC_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

#define OPRT_CLOUD_STORAGE_NOT_INIT (-2005)

/* Protocol numbers of the camera services. */
#define PRO_CLOUD_STORAGE_ORDER_REQ 300
#define PRO_3RD_PARTY_STREAMING_REQ 301
#define PRO_RTC_SIGNALLING 302
#define PRO_AI_DATA_SYNC 304
#define PRO_CLOUD_STORAGE_EVENT_REQ 307
#define PRO_DOORBELL_STATUS_REQ 308
#define PRO_MOTO_MSG 312

/* Wi-Fi migrate request kinds and record. */
#define WIFI_MIGRATE_INFO 0
#define WIFI_MIGRATE_CONNECT 1
#define WIFI_MIGRATE_LIST 2

typedef struct {
    char dev_id[26];
    char ssid[33];
    char pwd[129];
    char tid[33];
    char iv[17];
} wifi_migrate_req;

typedef void (*kova_ipc_url_cb)(const char *url);
typedef void (*kova_ipc_cs_order_cb)(const char *action, const char *store_mode);
typedef void (*kova_ipc_cs_event_cb)(const char *action, int duration_s, const char *ext);
typedef void (*kova_ipc_doorbell_status_cb)(const char *event, const char *data);
typedef int (*kova_ipc_rtc_msg_cb)(const char *dev_id, const char *text, uint32_t len);
typedef void (*kova_ipc_ai_detect_storage_cb)(const char *action, const char *mode);
/* face_ids: formatted JSON text the callback frees with cJSON_free, or null. */
typedef void (*kova_ipc_ai_data_sync_cb)(const char *action, char *face_ids);
typedef void (*kova_ipc_wifi_migrate_cb)(int kind, wifi_migrate_req req);
/* The message's "data" object itself, valid during the call only. */
typedef void (*kova_ipc_moto_msg_cb)(struct cJSON *data);

void kova_ipc_set_echo_show_cb(kova_ipc_url_cb cb);
void kova_ipc_set_cloud_storage_order_cb(kova_ipc_cs_order_cb cb);
void kova_ipc_set_cloud_storage_event_cb(kova_ipc_cs_event_cb cb);
void kova_ipc_set_chromecast_cb(kova_ipc_url_cb cb);
void kova_ipc_set_doorbell_status_cb(kova_ipc_doorbell_status_cb cb);
void kova_ipc_set_rtc_msg_cb(kova_ipc_rtc_msg_cb cb);
void kova_ipc_set_ai_detect_storage_cb(kova_ipc_ai_detect_storage_cb cb);
void kova_ipc_set_local_ai_data_sync_cb(kova_ipc_ai_data_sync_cb cb);
void kova_ipc_set_wifi_migrate_cb(kova_ipc_wifi_migrate_cb cb);
void kova_ipc_set_moto_msg_cb(kova_ipc_moto_msg_cb cb);

/* Registers the seven handlers (301, 300, 307, 304, 308, 302, 312); a
 * refused one is logged and the others are still registered. Installed as
 * the MQTT layer's extra-rows hook (mqc_set_camera_hooks). */
void iot_register_extra_mqt_cb(void);

op_ret kova_ipc_3rd_party_streaming_parse(struct cJSON *root);
op_ret kova_ipc_cloud_storage_order_request_parse(struct cJSON *root);
op_ret kova_ipc_cloud_storage_event_request_parse(struct cJSON *root);
op_ret kova_ipc_local_ai_data_sync_parse(struct cJSON *root);
op_ret kova_ipc_doorbell_status_parse(struct cJSON *root);
op_ret kova_ipc_rtc_msg_parse(struct cJSON *root);
op_ret kova_ipc_moto_msg_parse(struct cJSON *root);
/* Registered under no protocol number. */
op_ret kova_ipc_wifi_migrate_parse(struct cJSON *root);

#ifdef __cplusplus
}
#endif

#endif
