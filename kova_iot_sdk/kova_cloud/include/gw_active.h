/*
 * Activation and cloud start-up: the message-module chain URL configuration
 * -> registration -> activation -> activated, which starts the cloud
 * services (MQTT layer, time zone, summer time, timers) and the periodic
 * steps (versions sync, reset log, silent upgrade check, dynamic
 * configuration); and the log upload the cloud asks for.
 *
 * Failing network or cloud steps retry: first at the usual pace, then, after
 * the counted tries, with a back-off growing to 5 minutes while ext_stat
 * says the cloud cannot be reached (6); a success sets it back to 2. A
 * device bound elsewhere (ext_stat 8) and an activation answer without its
 * keys stop the chain.
 */
#ifndef KOVA_GW_ACTIVE_H
#define KOVA_GW_ACTIVE_H

#include <stdint.h>

#include "kova/op_ret.h"
#include "gw_nw_cfg.h"
#include "uni_msg_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

/* The slots of gw_cntl's message and timer-message tables are named in
 * gw_nw_cfg.h, which registers them at start-up. */
#define GW_MSG_NONE 65535

/* The largest part of the log file an upload reads (its end). */
#define GW_LOG_UPLOAD_MAX (256u * 1024u)

/* Registers the messages and creates the timer messages of activation and
 * the firmware upgrade in gw_cntl's tables (those not there yet). */
op_ret gw_actv_msgs_init(void);
/* Unregisters and releases what gw_actv_msgs_init made. */
void gw_actv_msgs_release(void);
/* Waits for the activation steps' cloud calls under way (each bounded by
 * its exchange's time-out) and drops their results. */
void gw_actv_calls_release(void);
/* Lets the steps' cloud calls start again after a release (the steps are
 * set up again). */
void gw_actv_calls_open(void);

void __tmm_get_url_cfg_cb(tm_msg *tm);
void __tmm_gw_register_cb(tm_msg *tm);
void __tmm_gw_actv_cb(tm_msg *tm);
void __gw_actived_cb(msg_data_t *msg);
void __tmm_gw_if_sync_cb(tm_msg *tm);
void __gw_ug_cfg_cb(tm_msg *tm);
void __gw_rst_log__cb(tm_msg *tm);
void __gw_upload_log_cb(msg_data_t *msg);

uint32_t set_gw_active(uint32_t state);
op_ret gw_load_sum_time_zone_tbl(const char *text);
/* Parses the cloud's summer-time table text and gives it to the clock
 * services (what gw_load_sum_time_zone_tbl does). */
op_ret gw_sum_zone_text_set(const char *text);
/* Gives the clock services the zone ("+08:00") and summer-time table (the
 * cloud's JSON text) of the activation record; an empty text is skipped.
 * Run as soon as the record is read at the start, before anything reads
 * local time, whether the network comes or not. */
void gw_load_stored_zone(const char *time_z, const char *s_time_z);
op_ret gw_upload_log(const char *uuid, uint32_t len);
op_ret __ko_httpc_err_proc(const struct cJSON *result);

/* The pause before retry n (1: first retry after the counted tries) of a
 * step whose usual pace is base_ms: doubling, at most 300,000 ms. */
uint32_t gw_actv_backoff_ms(uint32_t n, uint32_t base_ms);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_GW_ACTIVE_H */
