/*
 * The public face of the camera SDK towards the device application: the
 * start record and the two start-up calls that bring up the cloud layer,
 * and thin calls for cloud time and identity, data-point reports, firmware
 * upgrade progress, Wi-Fi hand-over, MQTT helpers and log settings. The
 * event-notification calls live in kova_ipc_notify.h.
 *
 * Results are op_ret values: 0 success, -1 failure, -2 invalid parameter,
 * -3 out of memory, or the called cloud-layer function's own code.
 * kova_ipc_init_sdk runs once, then kova_ipc_start_sdk; every other call
 * assumes both have run.
 */
#ifndef KOVA_IPC_API_H
#define KOVA_IPC_API_H

#include <stdint.h>
#include <stdio.h>

#include "gw_cntl.h" /* fw_ug, ug_data_cb, ug_notify_cb */
#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the Wi-Fi hand-over calls. */
#define OPRT_IPC_JSON_PARSE_ERR (-802)  /* not parsed, or no token returned */
#define OPRT_IPC_JSON_FORMAT_ERR (-803) /* members missing or unusable */
#define OPRT_IPC_DWELL_TIME_ERR (-4)

/* Wi-Fi modes of kova_ipc_start_sdk. */
#define IPC_WIFI_MODE_SMART_CFG 0
#define IPC_WIFI_MODE_AP_CFG 1
#define IPC_WIFI_MODE_USER_CFG 2

/* Text field sizes of the start record (terminating zero included). */
#define IPC_STORAGE_PATH_LEN 65
#define IPC_PRODUCT_KEY_LEN 17
#define IPC_UUID_LEN 26
#define IPC_AUTH_KEY_LEN 33
#define IPC_INIT_RESERVED_LEN 26
#define IPC_FW_VERSION_LEN 21
#define IPC_DEVICE_NAME_LEN 36

/* Data-point value types of kova_ipc_dp_report. */
#define IPC_DP_TYPE_BOOL 0   /* value points to a u32 */
#define IPC_DP_TYPE_VALUE 1  /* value points to a u32 (signed value) */
#define IPC_DP_TYPE_STRING 2 /* value is the text */
#define IPC_DP_TYPE_ENUM 3   /* value is the decimal text of the enum index */
#define IPC_DP_TYPE_BITMAP 4 /* value points to a u32 */

/* Application callbacks of the start record. The DP command and query
 * records are the DP engine's obj_dp_cmd, raw command and query records,
 * valid during the call only. The network status is the one-byte value of
 * the gateway (GNS_*). */
typedef void (*ipc_dp_cmd_cb)(const void *cmd);
typedef void (*ipc_dp_query_cb)(const void *query);
typedef void (*ipc_net_status_cb)(uint8_t status);
typedef void (*ipc_upgrade_cb)(const fw_ug *fw);
typedef void (*ipc_reset_cb)(int type);
typedef void (*ipc_restart_cb)(void);

/* The start record the application fills (zeroed first) and hands to
 * kova_ipc_init_sdk, which keeps a copy. Text fields are zero-terminated.
 * An in-memory record: its size follows the pointer width (sizeof). */
typedef struct {
    char storage_path[IPC_STORAGE_PATH_LEN]; /* SDK key-value files, cloud-layer storage */
    char product_key[IPC_PRODUCT_KEY_LEN];   /* 16 characters */
    char uuid[IPC_UUID_LEN];                 /* at most 25 characters */
    char auth_key[IPC_AUTH_KEY_LEN];         /* 32 characters */
    uint8_t reserved[IPC_INIT_RESERVED_LEN]; /* left zero */
    char firmware_version[IPC_FW_VERSION_LEN];
    char device_name[IPC_DEVICE_NAME_LEN];   /* "kova_ipc"; not read by the SDK */
    ipc_dp_cmd_cb dp_cmd_cb;                 /* object DP commands */
    ipc_dp_cmd_cb raw_dp_cmd_cb;             /* raw DP commands; may be null */
    ipc_dp_query_cb dp_query_cb;             /* DP queries */
    ipc_net_status_cb net_status_cb;         /* gateway status and the 5-s status poll */
    ipc_upgrade_cb upgrade_cb;               /* firmware offered */
    ipc_reset_cb reset_cb;                   /* device reset asked for */
    ipc_restart_cb restart_cb;               /* kept; nothing in the SDK calls it */
    uint32_t reserved_a;
    uint32_t reserved_b;
} IpcSdkInitParam;

/* Calendar record of the time calls: month 1..12, full year. */
typedef struct {
    int32_t tm_sec;
    int32_t tm_min;
    int32_t tm_hour;
    int32_t tm_mday; /* 1..31 */
    int32_t tm_mon;  /* 1..12 */
    int32_t tm_year; /* e.g. 2024 */
    int32_t tm_wday; /* 0 Sunday .. 6 */
} IpcSdkTime;

/* ---- Start-up ---- */

/* Copies the record, starts the cloud layer's parameters, prepares the
 * online-log buffer and the "notify" log sequence. 0, -2 for null, or the
 * cloud layer's error. */
op_ret kova_ipc_init_sdk(const IpcSdkInitParam *param);
/* Hands the identity on, then starts the gateway (mode 0 smart config,
 * 1 access point, 2 the given credentials), the 5-s network status poll
 * and the LAN agent, and installs the camera's MQTT and reset hooks. 0, -2
 * for a mode above 2, or the failing call's error. */
op_ret kova_ipc_start_sdk(int wifi_mode, const char *token);

/* ---- Time and identity ---- */

/* Posix seconds and zone offset (seconds). 0 when the clock was set from
 * the cloud, else -1; -2 for a null pointer. */
op_ret kova_ipc_get_service_time(uint32_t *time_utc, int32_t *zone);
/* As above; when the clock is not set yet, asks the cloud once (its
 * answer sets the clock) and reads again. The request's error if it
 * failed. */
op_ret kova_ipc_get_service_time_force(uint32_t *time_utc, int32_t *zone);
op_ret kova_ipc_get_utc_time(uint32_t *time_utc);
op_ret kova_ipc_get_utc_tm(IpcSdkTime *tm);
/* Local calendar time of posix (0 = now). */
op_ret kova_ipc_get_local_time(uint32_t posix, IpcSdkTime *tm);
/* Local calendar time now, carrying the daylight-saving hour once when now
 * lies in a daylight-saving interval. */
op_ret kova_ipc_get_local_time_dls(IpcSdkTime *tm);
/* *in_dls = 1 inside a daylight-saving interval, else 0. */
op_ret kova_ipc_check_in_dls(uint32_t posix, uint32_t *in_dls);
/* Sets the SDK clock; it is not marked as synced with the cloud. */
op_ret kova_ipc_set_service_time(uint32_t posix);
/* Copies the device id without a terminating zero and sets *len to its
 * length; -2 for null pointers or when *len is below the id's length. */
op_ret kova_ipc_get_device_id(char *buf, int32_t *len);
/* The cloud layer's banner text. */
const char *kova_ipc_get_sdk_info(void);
/* The activation state of the gateway. */
int kova_ipc_get_register_status(void);
/* 1 while the cloud is reachable (network status 7 or 8), else 0. */
int kova_ipc_get_mqtt_status(void);
/* Free plus cached memory, kilobytes, from "/proc/meminfo"; -1 when it
 * cannot be read. */
op_ret kova_ipc_get_free_ram(uint32_t *kilobytes);

/* ---- Data points ---- */

/* One object DP of this device (dev_id null) or a sub-device, value read
 * by type (IPC_DP_TYPE_*); cnt is handed on. -1 for an unknown type or a
 * null value. dp_report sends at once, _async lets the engine filter
 * unchanged values, _sync waits for the cloud up to timeout_s. */
op_ret kova_ipc_dp_report(const char *dev_id, uint8_t dp_id, uint32_t type, const void *value, uint32_t cnt);
op_ret kova_ipc_dp_report_async(const char *dev_id, uint8_t dp_id, uint32_t type, const void *value,
                                uint32_t cnt);
op_ret kova_ipc_dp_report_sync(const char *dev_id, uint8_t dp_id, uint32_t type, const void *value, uint32_t cnt,
                               uint32_t timeout_s);
op_ret kova_ipc_dp_report_raw_sync(const char *dev_id, uint8_t dp_id, const uint8_t *data, uint32_t len,
                                   uint32_t timeout_s);

/* ---- Firmware upgrade ---- */

op_ret kova_ipc_firmware_upgrade_start(const fw_ug *fw, ug_data_cb data_cb, ug_notify_cb notify_cb, void *arg);
/* The downloaded image will not be burned (turned down when handed over,
 * or its burn refused): the cloud hears the upgrade failed. Returns at
 * once; the report is made on the SDK's own thread. */
void kova_ipc_firmware_not_burned(void);
/* Download progress 0..100 (-1 above); reports closer than 2 s to the last
 * sent one are dropped unless the percent rose by more than 7, fell, or
 * rose above 94. */
op_ret kova_ipc_upgrade_progress_report(uint32_t percent);
/* Upgrade status of this device (dev_id null) or a sub-device; channel
 * 0..4. */
op_ret kova_ipc_upgrade_progress_status(const char *dev_id, uint8_t channel, uint8_t status);

/* ---- Wi-Fi and MQTT ---- */

/* Lets kova_ipc_direct_connect act again. */
op_ret kova_ipc_qrcode_recon_init(void);
/* Credentials from a QR code or the app: {"s":ssid,"t":token[,"p":pwd]};
 * source must be 0. Acts once until kova_ipc_qrcode_recon_init; -802 not
 * JSON, -803 members missing, not text or too long; credentials the Wi-Fi
 * configuration refuses are answered with its error and not counted. */
op_ret kova_ipc_direct_connect(const char *json, int source);
/* Starts broadcast provisioning; a null ssid takes the stored one. With
 * need_token a fresh binding token is asked from the cloud. */
op_ret kova_ipc_thing_config_start(const char *ssid, const char *passwd, int need_token, uint32_t timeout_s);
/* 100..2000 ms, else -4. */
op_ret kova_ipc_set_channel_dwell_time(uint32_t ms);
/* The two heartbeat bytes F0 00; -2 for null or *len below 2. */
op_ret kova_ipc_get_heartbeat_data(uint8_t *arr, uint32_t *len);
op_ret kova_ipc_get_wakeup_data(uint8_t *buf, uint32_t *len);
op_ret kova_ipc_book_wakeup_topic(void);
int kova_ipc_get_mqtt_socket_fd(void);
op_ret kova_ipc_mqtt_report_data(uint32_t protocol, const char *json);
/* Protocol 305 {"type":"echo_chrome_warn","devId":..,"error_code":..};
 * always 0. */
op_ret kova_ipc_report_living_msg(int32_t error_code, int32_t extra);
/* Protocol 303 {"cmd":"startup_notify"}; 0, or -1 when it cannot be
 * made. */
op_ret kova_ipc_report_p2p_msg(void);

/* ---- Log settings ---- */

op_ret kova_ipc_log_setting(uint32_t level, FILE *stream, uint32_t ms_flag);
op_ret kova_ipc_set_log_attr(uint32_t level);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_IPC_API_H */
