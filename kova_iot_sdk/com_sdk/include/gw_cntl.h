/*
 * The gateway control block: the one record every cloud component reads
 * the device's identity, state, keys, URLs and device list from; the
 * start-up that fills it from the local database; the network status the
 * application is given; and the device list with its DP schema.
 *
 * The device list (dev_list, dev_map, dev_num and every dev_cntl/dp_cntl
 * in it) is guarded by dev_mutex: a reader holds gw_dev_lock() while it
 * uses a record, or copies what it needs out under it. Unbound records are
 * released by a timer only under the same lock, so a locked reader never
 * sees one go.
 */
#ifndef KOVA_GW_CNTL_H
#define KOVA_GW_CNTL_H

#include <stddef.h>
#include <stdint.h>

#include "kova/op_ret.h"
#include "uni_hashmap.h"
#include "uni_msg_queue.h"
#include "uni_thread.h"
#include "wf_basic_intf.h"
#include "ws_db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ---- */
#define OPRT_KVS_NOT_FOUND (-901)
#define OPRT_DP_ENUM_RANGE (-903)
#define OPRT_DP_PROP_TYPE (-920)
#define OPRT_DP_SCHEMA_INVALID (-929)
#define OPRT_GW_IDENTITY_INVALID (-936)
#define OPRT_DP_NOT_FOUND (-944)
#define OPRT_DP_TYPE_MISMATCH (-945)

/* ---- Extended status ---- */
#define GW_EXT_NO_IDENTITY 0
#define GW_EXT_PROD_TEST 1
#define GW_EXT_NORMAL 2
#define GW_EXT_GW_UPGRADE 3
#define GW_EXT_DEV_UPGRADE 4
#define GW_EXT_CLOUD_UNREACHABLE 6
#define GW_EXT_P2P_PWD_FAIL 7
#define GW_EXT_ALREADY_BOUND 8

/* ---- Network status given to the application ---- */
#define GNS_UNCONNECTED 0
#define GNS_SMART_CFG 1
#define GNS_AP_CFG 2
#define GNS_AP_ONLY 3
#define GNS_STA_AP_NO_CLOUD 4
#define GNS_STA_NO_IP 5
#define GNS_LAN_ONLY 6
#define GNS_CLOUD 7
#define GNS_STA_AP_CLOUD 8
#define GNS_CLOUD_UNREACHABLE 9
#define GNS_P2P_PWD_FAIL 10
#define GNS_MQTT_ONLINE 11
#define GNS_MQTT_OFFLINE 12
#define GNS_ALREADY_BOUND 13

/* ---- DP schema records ---- */
#define DP_PROP_BOOL 0
#define DP_PROP_VALUE 1
#define DP_PROP_STR 2
#define DP_PROP_ENUM 3
#define DP_PROP_BITMAP 4

#define DP_TYPE_OBJ 0
#define DP_TYPE_RAW 1

#define DP_MODE_RW 0
#define DP_MODE_OTHER 1
#define DP_MODE_RO 2

/* Objects a schema may hold, and the longest text of one object. */
#define DP_SCHEMA_MAX_OBJS 254
#define DP_SCHEMA_OBJ_MAX_LEN 1023

typedef struct {
    uint8_t id;
    uint8_t mode;
    uint8_t passive;
    uint8_t type;
    uint8_t prop_tp;
    uint8_t trig_t;
    uint8_t stat;
    int32_t lmt_a;     /* value: min; string, bitmap: maxlen; enum: count of names */
    int32_t lmt_b;     /* value: max */
    char *str_val;     /* string: maxlen + 1 bytes */
    char **enum_names; /* enum: the range names */
    uint16_t scale;    /* value */
} dp_desc;

typedef struct {
    dp_desc desc;
    /* Value and report state, kept by the DP engine. */
    int32_t val;
    uint8_t pv_stat;
    uint8_t need_update;
    uint16_t flow_win;   /* seconds, 60 at bind */
    uint16_t flow_lmt;   /* reports per window, 200 at bind */
    uint16_t flow_cnt;
    uint32_t flow_start;
} dp_cntl;

#define DEV_STATE_WORDS 8
#define DEV_STATE_BIND_TIME 0 /* the state word holding the bind time */

typedef struct dev_cntl {
    struct dev_cntl *next;
    ddi dev_if;
    uint32_t attach;
    uint32_t passive;
    uint32_t state[DEV_STATE_WORDS];
    uint8_t deleted;
    uint8_t dp_num;
    dp_cntl *dp; /* dp_num entries in schema order */
} dev_cntl;

/* ---- Control block ---- */

typedef struct {
    uint8_t abi;
    uint8_t cfg_mthd;
    uint32_t sta_ap;
    uint8_t start_mode;
} gw_init_rec;

/* Firmware offered by the cloud. */
typedef struct {
    uint8_t tp; /* firmware channel of the device */
    char fw_url[256];
    char fw_md5[33];
    char sw_ver[21];
    uint32_t file_size;
    char fw_hmac[65];
} fw_ug;

/* Download callbacks: data (ug, total size, offset, data, length, out
 * bytes left unconsumed, user argument); notify (ug, result, user
 * argument): 0 success, -1 digest mismatch, other download errors. */
typedef op_ret (*ug_data_cb)(const fw_ug *ug, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len,
                             uint32_t *remain, void *arg);
typedef void (*ug_notify_cb)(const fw_ug *ug, int result, void *arg);

/* Application callbacks; each may be empty. Command and query records of
 * the DP engine are passed as opaque pointers. */
typedef struct {
    void (*gw_status_cb)(int status);
    void (*gw_ug_cb)(const fw_ug *fw);
    void (*gw_reset_cb)(int type);
    void (*dev_obj_dp_cb)(const void *cmd);
    void (*dev_raw_dp_cb)(const void *cmd);
    void (*dev_dp_query_cb)(const void *query);
    void (*dev_ug_cb)(const char *dev_id, const fw_ug *fw);
} gw_app_cbs;

typedef void (*gw_nw_stat_cb)(uint8_t status);

#define GW_TM_MSG_NUM 12
#define GW_TM_DEV_DELETE 7 /* index of the device-delete timer message */
#define GW_MSG_NUM 12
#define GW_EXT_CB_NUM 7

typedef struct {
    mutex_handle mutex;
    const char *serial_no;
    uint8_t cfg_mthd;
    uint32_t sta_ap;
    uint8_t start_mode;
    uint8_t ext_stat;
    uint32_t is_fk;
    uint32_t inited;
    void *nc_log_seq;
    gw_bi gw_bi;
    gw_wsm gw_wsm;
    gw_if gw_if;
    gw_ai gw_ai;
    mutex_handle dev_mutex;
    uint32_t dev_num;
    dev_cntl *dev_list;
    hashmap *dev_map;
    gw_app_cbs app_cbs;
    void *ext_cbs[GW_EXT_CB_NUM];
    tm_msg *tm_msgs[GW_TM_MSG_NUM];
    uint16_t msgs[GW_MSG_NUM];
    uint16_t nw_stat_timer;
    gw_nw_stat_cb nw_stat_cb;
} gw_cntl;

/* ---- 4.101 ---- */

op_ret gw_cntl_init(const gw_init_rec *rec, const char *pk, const char *sw_ver, const char *dev_sw_ver, uint8_t tp,
                    const gw_attr_s *attr, uint8_t attr_num);
gw_cntl *get_gw_cntl(void);
/* While a firmware check or a download is under way (the upgrade module
 * says so through the callback it installs), the upgrade state lasts: a
 * state other than an upgrade state is then not written (a log line says
 * so), whoever asks. */
void set_gw_ext_stat(uint8_t stat);
uint8_t get_gw_ext_stat(void);
/* Installed by the upgrade module before it starts a check or a download:
 * nonzero while one is under way. */
typedef int (*gw_upgrade_busy_cb)(void);
void gw_set_upgrade_busy_cb(gw_upgrade_busy_cb cb);
op_ret get_wf_gw_nw_status(uint8_t *status);
/* 0 no network, 1 LAN only, 2 cloud reachable. With the Wi-Fi work mode
 * as get_wf_gw_nw_status (the network poll) last read it: no shell tool
 * runs once it was read once. */
uint8_t get_gw_nw_status(void);
op_ret gw_mqtt_stat_notify(int connected);
op_ret gw_get_ip(WifiIpInfo *ip);
op_ret gw_get_rssi(int8_t *rssi);
op_ret gw_local_key_crc(uint32_t *crc);
uint32_t gw_is_fk(void);
/* The cyclic poll's body: reports the status when it changed. It runs a
 * shell tool and the application's callback, so the poll's timer only
 * wakes the poll's own thread with gw_nw_stat_poll_wake. */
void gw_nw_stat_poll(void);
/* Asks the poll's thread (started on the first ask) for one poll; a poll
 * under way is followed by one more at most. Returns at once. */
void gw_nw_stat_poll_wake(void);

/* ---- 4.109 ---- */

/* The device list's lock. */
void gw_dev_lock(void);
void gw_dev_unlock(void);
op_ret gw_lc_bind_device_pk(const ddi *dev_if, uint32_t attach);
op_ret __gw_lc_bind_device(const ddi *dev_if, const char *schema);
op_ret __gw_single_dev_bind(void);
/* Looks a record up; the pointer is only safe under gw_dev_lock(). */
dev_cntl *get_dev_cntl(const char *id);
dev_cntl *get_gw_dev_cntl(void);
/* A DP of a device (null id: the device itself); under gw_dev_lock(). */
dp_cntl *get_dev_dp_cntl(const char *id, uint8_t dp_id);
dev_cntl *__get_dev_cntl_unlock(const char *id);
dp_cntl *__get_dev_dp_cntl_unlock(const char *id, uint8_t dp_id);
op_ret __gw_lc_unbind_device_unlock(const char *id);
/* The device-delete timer's body: releases unbound records. */
void __tmm_dev_delete(tm_msg *tm);

/* Schema scanner (no I/O): the (start, end) offsets of each top-level
 * object, braces inside strings not counted. Returns the object count, or
 * -929 for no object, more than max objects, an object longer than
 * DP_SCHEMA_OBJ_MAX_LEN or unbalanced braces. */
int dp_schema_scan(const char *text, size_t len, size_t (*spans)[2], size_t max);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_GW_CNTL_H */
