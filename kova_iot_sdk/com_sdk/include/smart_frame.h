/*
 * The data-point engine: DP commands from the cloud, the LAN apps and the
 * cloud timers are checked against the schema and handed to the
 * application; the application's reports are checked, change-filtered,
 * flow-limited and sent by MQTT and to the LAN clients; values that were
 * not confirmed are sent again by a synchronisation timer.
 *
 * The in-process records below keep their fields in this order; their
 * sizes follow the host's pointers (allocate them with the *_size calls).
 */
#ifndef KOVA_SMART_FRAME_H
#define KOVA_SMART_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "kova/op_ret.h"
#include "uni_msg_queue.h"

struct cJSON;

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_NETWORK_INVALID (-906)
#define OPRT_DEV_NOT_BIND (-910)
#define OPRT_MQTT_PUBACK_TIMEOUT (-926)
#define OPRT_LAN_NO_CLIENT (-940)

/* Where a command came from. */
#define DP_CMD_LAN 0
#define DP_CMD_MQ 1
#define DP_CMD_TIMER 2

/* pv_stat of a DP. */
#define DP_PV_NEVER 0
#define DP_PV_RESEND 1
#define DP_PV_PENDING 2
#define DP_PV_CONFIRMED 3

/* Report filters. */
#define DP_FILTER_OBJ 0
#define DP_FILTER_RAW 1
#define DP_FILTER_STAT 2

/* One object data point. */
typedef struct {
    uint8_t dpid;
    uint8_t type; /* DP_PROP_* */
    union {
        int32_t dp_value;
        uint32_t dp_enum; /* index into the DP's names */
        const char *dp_str;
        int32_t dp_bool; /* 1 true, anything else false */
        uint32_t dp_bitmap;
    } value;
    uint32_t time_stamp; /* posix seconds, 0 for none */
} obj_dp_rec;

/* An object DP command: entries of obj_dp_rec (string values point into
 * the command, valid during the callback). */
typedef struct {
    uint8_t cmd_tp;
    uint8_t dtt_tp; /* "ctype" 0..3 */
    const char *cid; /* sub-device id, null for the device itself */
    uint32_t dps_cnt;
    obj_dp_rec dps[];
} obj_dp_cmd;

/* A raw DP command: the Base64-decoded value. */
typedef struct {
    uint8_t cmd_tp;
    uint8_t dtt_tp;
    const char *cid;
    uint8_t dpid;
    uint32_t len;
    uint8_t data[];
} raw_dp_cmd;

/* A DP query: the queried device and the asked ids. */
typedef struct {
    const char *cid;
    uint32_t cnt;
    uint8_t dpid[];
} dp_query_rec;

/* What a report block's shared data holds. */
typedef struct {
    uint32_t sn;
    uint32_t len; /* of data, without the NUL */
    char data[];
} sf_rfc_data;

/* What send_gw_dev_cmd posts: the source and a JSON command object that
 * the engine owns from then on. */
typedef struct {
    uint32_t tp;
    struct cJSON *cmd_js;
} sf_gw_dev_cmd;

size_t obj_dp_cmd_size(uint32_t cnt);

op_ret smart_frame_init(void);
/* Queues the command to the common module; on success the engine owns
 * rec->cmd_js, else the caller keeps it. */
op_ret send_gw_dev_cmd(const sf_gw_dev_cmd *rec);

/* force_send: 1 sends values that did not change. */
op_ret sf_obj_dp_report_async(const char *cid, const char *dps, uint32_t force_send);
/* Statistics report; waits for the cloud's answer. retransmit 1 keeps
 * a failed report's DPs for the synchronisation. */
op_ret sf_stat_dp_report_sync(const char *cid, const char *dps, const char *time_text, uint32_t timeout_s,
                              uint32_t retransmit);
op_ret sf_raw_dp_report_sync(const char *cid, uint8_t dpid, const uint8_t *data, uint32_t len, uint32_t timeout_s);
op_ret sf_raw_dp_report_sync_with_time(const char *cid, uint8_t dpid, const uint8_t *data, uint32_t len,
                                       uint32_t timeout_s, const char *time_text);
/* The raw DP published once at QoS 1 and kept by MQTT until the broker's
 * PUBACK on the connection it went on: 0 once it went out, an error when
 * it never did. cb (may be null) hears the outcome once, on the MQTT
 * thread, only when it went out: 0 acknowledged, -926 the broker answered
 * what went after it (it has this one) or the session was released, -961
 * (OPRT_DP_CONN_REPLACED) that connection was replaced before the PUBACK:
 * it is not sent again with the bytes it had (a signed value in it may have
 * aged), the caller publishes it anew if it still matters. time_text may
 * be null. */
#define OPRT_DP_CONN_REPLACED (-961)
typedef void (*sf_raw_dp_done)(op_ret result, void *arg);
op_ret sf_raw_dp_report_send(const char *cid, uint8_t dpid, const uint8_t *data, uint32_t len,
                             const char *time_text, sf_raw_dp_done cb, void *arg);

/* Hands a query to the application's query callback: once per text of
 * cid_arr, or once with the device's own id without it. */
op_ret sf_respone_obj_dp_query(struct cJSON *cid_arr, struct cJSON *dpid_arr);

/* The JSON of a device's object DP values: with all_known 0 only those not
 * confirmed yet (pv_stat 1, 2), else every value reported at least once.
 * Stops after the DP that brings the length estimate to max_len (0: no
 * limit); *complete tells whether every DP was visited. With add_devid the
 * text is wrapped as {"dps":...[,"cid":...]}. reset_flow clears the
 * windows' counts. Returns a Malloc'd text (Free), or null when nothing
 * was packed. */
char *__sf_pack_local_obj_data(const char *dev_id, uint32_t max_len, int add_devid, int *complete, int reset_flow,
                               int all_known);
/* Reports the current values of the listed DPs (those reported at least
 * once) to the LAN clients and as a protocol-4 answer. */
op_ret __sf_response_query_obj_dp(const char *dev_id, const uint8_t *ids, uint32_t cnt);

/* Starts the synchronisation timer (2 s, once); the MQTT layer calls it
 * when the session comes up. */
void sf_dp_sync_start(void);

uint32_t sf_get_serial_no(void);

/* A report block: {serial number, length, text}, users as given. */
share_data *sf_mk_rfc_msg_data(const char *text, uint32_t users);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_SMART_FRAME_H */
