/*
 * The cloud MQTT application layer: the device's command channel. After
 * activation it keeps one MQTT session with the broker named in the
 * activation record, opens every received frame, checks its envelope
 * {"protocol","t","data"} and hands it to the handler registered for its
 * protocol number; it offers the publishing calls (framed and plain) and
 * reports MQTT up (11) and down (12) to the network-status callback.
 */
#ifndef KOVA_MQC_APP_H
#define KOVA_MQC_APP_H

#include <stdint.h>

#include "kova/op_ret.h"
#include "mqtt_client.h"
#include "uni_msg_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef OPRT_MQTT_OFFLINE
#define OPRT_MQTT_OFFLINE (-916)
#endif
#define OPRT_JSON_MEMBER_MISSING (-803)

/* Rows of the protocol dispatch table. */
#define MQC_PROTO_MAX 20

/* MQTT protocol numbers of this layer. */
#define PRO_DATA_PUSH 4
#define PRO_CMD 5
#define PRO_GW_RESET 11
#define PRO_TIMER_UG_INF 13
#define PRO_UPGD_REQ 15
#define PRO_UPGE_PUSH 16
#define PRO_DEV_LINE_STAT 22
#define PRO_DEV_LINE_STAT_ANSWER 23
#define PRO_MQ_ACK 26
#define PRO_QUERY_DP 31
#define PRO_SUMMER_TABLE 41
#define PRO_DOOR_BELL 43
#define PRO_LOG_NOTIFY 45
#define PRO_THING_CONFIG 51
#define PRO_LOG_SERV 55
#define PRO_RTC_REQ 302
#define PRO_DOOR_BELL_ANSWER 308

struct cJSON;

/* A handler of one protocol number, given the parsed root object of the
 * message (owned by the layer); 0 means handled. */
typedef op_ret (*mqc_proto_cb)(struct cJSON *root);

typedef struct {
    uint32_t protocol;
    mqc_proto_cb handler;
} mqc_proto_handler;

/* What a DP report block (share_data) carries: its serial number, the text
 * length (without the NUL) and the report text with its NUL. */
typedef struct {
    uint32_t serial_no;
    uint32_t len;
    char data[];
} mqc_rept_data;

/* ---- Hooks of the camera services ----
 * The camera services sit above this layer and install their part at
 * start-up: permit is asked before every connection attempt (0 go on,
 * anything else wait: a P2P password must be registered first); extra_rows
 * registers the camera's protocol handlers when the layer starts. Unset
 * (null): connecting is permitted and no extra rows are registered. */
typedef int (*mqc_permit_hook)(void);
typedef void (*mqc_extra_rows_hook)(void);
void mqc_set_camera_hooks(mqc_permit_hook permit, mqc_extra_rows_hook extra_rows);

/* ---- Start-up and registration ---- */

/* Once activated: -1 when not activated or no broker URL, 0 when started
 * or already started, the client's code when the session cannot be made. */
op_ret mqc_app_init(void *unused);
/* Appends a row; -2 for a null handler or with 20 rows present. */
op_ret mqc_app_register_cb(uint32_t protocol, mqc_proto_cb handler);
/* 1 while the cloud MQTT session is up. */
int get_mqc_conn_stat(void);

/* ---- Framed publications on "smart/device/out/<devId>" ----
 * All return -916 while the session is not up; nothing is ever queued. */
op_ret mqc_prot_data_rept(uint32_t protocol, const char *data, uint8_t qos, uint32_t timeout_s, mqtt_pub_cb cb,
                          void *arg);
op_ret mqc_prot_data_rept_seq(uint32_t protocol, const char *data);
/* Protocol 4 at QoS 1 (report) or QoS 0 (query answer); blk->data is an
 * mqc_rept_data. The block's users stay the caller's. */
op_ret mqc_dp_rept_async(share_data *blk, uint32_t timeout_s, mqtt_pub_cb cb, void *arg);
op_ret mqc_obj_dp_query(share_data *blk);
op_ret mqc_send_mqtt_msg_with_topic(const char *topic, uint32_t protocol, const char *data);
/* Peer-to-peer signalling (protocol 302): data is a JSON object text. */
op_ret mqc_p2p_data_rept_v41(const char *dev_id, const char *data, uint32_t len);
/* Protocol 43 at QoS 1, waiting for the broker's acknowledgement: 0 once
 * the PUBACK came (also after a reconnection that sent it again), -926 when
 * none came within timeout_s (0: 15 s); -2 for a missing or unusable text. */
op_ret mqc_door_bell_press_sync(const char *etype, uint32_t time, const char *suffix, uint32_t timeout_s);
/* The same without waiting: cb hears the outcome (not called when the
 * publication is refused, which never reached the broker). */
op_ret mqc_door_bell_press_async(const char *etype, uint32_t time, const char *suffix, uint32_t timeout_s,
                                 mqtt_pub_cb cb, void *arg);
/* mqc_door_bell_press_sync with the 15-s time-out. */
op_ret mqc_door_bell_press_generic(const char *etype, uint32_t time, const char *suffix);
/* Protocol 308 with the JSON object text as data; -2 when it is longer
 * than 127 characters or not a JSON object. */
op_ret mqc_door_bell_answer(const char *text);
/* Protocol 45; -2 for a missing text or a log URL (path "/" file) longer
 * than 127 characters. */
op_ret mqc_log_notify(const char *uuid, const char *bucket, const char *path, const char *file, const char *suffix);

/* ---- Plain publications ---- */

/* {"protocol":16,"data":{"progress":"<percent>","firmwareType":<tp>[,"cid":..]}}
 * at QoS 1; -2 for a percent above 100. */
op_ret mqc_upgd_progress_rept_v41(uint32_t percent, const char *dev_id, uint8_t cloud_tp);
op_ret mqc_custom_pub_async(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout_s,
                            mqtt_pub_cb cb, void *arg);
/* QoS 1 only (-2 for QoS 0, which never completes): waits for the PUBACK
 * (0) or for the time-out (-926). */
op_ret mqc_custom_pub_sync(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout_s);

/* ---- Low power ---- */

/* 9 bytes: '0', 7, 0, 1, 'w', CRC-32 of the local key (big-endian); -2 for
 * a missing buffer or a size below 9. */
op_ret mqc_get_wakeup_data(uint8_t *buf, uint32_t *size);
op_ret mqc_book_wakeup_topic(void);
/* The session's socket, -1 while offline. */
int mqc_get_socket_fd(void);
op_ret mqc_book_additional_topic(const char *topic);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_MQC_APP_H */
