/*
 * The online log service: the device's remote diagnostics. It uploads the
 * failure texts of log sequences over MQTT ("log/log_seq/<id>") and keeps
 * them in up to 16 files of 1024 bytes under the storage path while the
 * cloud is unreachable; it publishes an hourly run-state record
 * ("log/runstat/<id>"); it saves the build target once as a device
 * property; and it serves the cloud's protocol-55 requests that, for a
 * limited time, change the SDK log level ("localLog"), copy the log output
 * to a UDP broadcast port ("lanLog") or to "log/realtime/<id>"
 * ("mqttRLog"). Its timed work runs on the shared module "cmmod".
 */
#ifndef KOVA_LOG_SERV_H
#define KOVA_LOG_SERV_H

#include <stdint.h>

#include "kova/op_ret.h"
#include "log_seq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

/* Files of stored failure texts and the longest one. */
#define LOG_SERV_FILE_MAX 16
#define LOG_SERV_FILE_SIZE 1024

/* Once, from the IoT SDK start-up: build target (may be null) and storage
 * path (at most 64 characters; with or without a trailing '/'). Later calls
 * return 0 and change nothing. */
op_ret log_serv_init(const char *build_target, const char *storage_path);
/* The cloud's protocol-55 request (the whole message; its "data" member
 * holds "reqType" and an inner "data"). -2 for null, -803 when a member is
 * missing or of the wrong type, -1 for a refused request, else 0. */
op_ret log_serv_handle_mqtt_req(struct cJSON *root);
/* Error callback of log sequences: every fifth repetition (0, 5, 10, ...)
 * of a failure is rendered and posted for upload. */
void log_serv_handle_err_log_seq_cb(log_seq *ls, uint32_t err_time, uint8_t repeat);
/* Error callback of the network-configuration sequences ("ap_cfg",
 * "smt_cfg"): the rendered text is appended to "<storage>/net_cfg_log" and
 * uploaded once the cloud is reachable. Other names are ignored. */
void log_serv_handle_netcfg_err_log_seq_cb(log_seq *ls, uint32_t err_time, uint8_t repeat);
/* Posts a copy of a failure text for upload; -2 for null. */
op_ret log_serv_upload_custom_seq_log(const char *text);
/* Publish a text at QoS 0 on the real-time / run-state topic: -2 for an
 * empty text, -1 before the topics are known, -916 while MQTT is offline. */
op_ret log_serv_upload_custom_realtime_log(const char *text);
op_ret log_serv_upload_custom_runstat_log(const char *text);
/* The "cmmod" message id whose callback uploads a failure text (the
 * message data is a Malloc'ed NUL-ended text, which the callback frees). */
uint16_t log_serv_get_err_log_msg_id(void);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_LOG_SERV_H */
