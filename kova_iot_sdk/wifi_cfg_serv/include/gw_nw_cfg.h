/*
 * Network configuration: the first-start provisioning state machine of the
 * gateway control block (gw_cntl.h).
 *
 * At start-up it chooses smart config (the radio engine of wf_nw_cfg.h),
 * the access-point method (the device's own access point and the LAN
 * agent's UDP listener) or low power; it takes the router credentials and
 * the binding token from whichever method delivers them, joins the router
 * and hands over to activation (the URL-config timer or the activated
 * message). It also runs the two provisioning windows of the low-power and
 * special methods and the resets (unactive, unregister) that put the
 * device back into provisioning.
 *
 * Every handler runs on the "cmmod" thread. The entry points that other
 * threads call (gw_wifi_user_cfg, gw_user_token_bind, gw_wifi_modify,
 * gw_unactive, gw_unregister) only check their input and post a message
 * that carries a copy of it; gw_wsm is written on "cmmod" only. The join
 * itself (wf_set_station_connect: the association and the DHCP client)
 * runs on a thread of its own, so "cmmod" goes on running timers and
 * commands meanwhile; the messages that change the connection wait for
 * it and then run in the order they came.
 *
 * The twelve messages and eleven timer messages of gw_cntl (msgs[],
 * tm_msgs[]) are registered and created by gw_nw_cfg_start; the indexes
 * below name them. Their handlers that belong to activation and firmware
 * upgrade are declared at the end of this header and implemented there.
 */
#ifndef KOVA_GW_NW_CFG_H
#define KOVA_GW_NW_CFG_H

#include <stdint.h>

#include "kova/op_ret.h"
#include "uni_msg_queue.h"
#include "wf_nw_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- gw_cntl.msgs[] ---- */
#define GW_MSG_LOW_POWER 0
#define GW_MSG_SMT_CFG_START 1
#define GW_MSG_SMT_CFG_STOP 2
#define GW_MSG_AP_CFG_START 3
#define GW_MSG_AP_CFG_STOP 4
#define GW_MSG_WF_RESET 5
#define GW_MSG_NET_CONN 6
#define GW_MSG_ACTIVED 7
#define GW_MSG_UPGRD_INFO 8
#define GW_MSG_UPLOAD_LOG 9
#define GW_MSG_UNREGISTER 10
#define GW_MSG_UNACTIVE 11

/* ---- gw_cntl.tm_msgs[] (GW_TM_DEV_DELETE, 7, is in gw_cntl.h) ---- */
#define GW_TM_URL_CFG 0
#define GW_TM_REGISTER 1
#define GW_TM_ACTV 2
#define GW_TM_IF_SYNC 3
#define GW_TM_RST_LOG 4
#define GW_TM_SILENT_UG 5
#define GW_TM_DYN_CFG 6
#define GW_TM_SHORT 8
#define GW_TM_LONG 9
#define GW_TM_CONN_MON 10
#define GW_TM_UG_OUTCOME 11 /* the end of a firmware upgrade, told to the cloud */

/* Provisioning windows of the low-power and special methods. */
#define GW_NW_CFG_SHORT_MS 10000
#define GW_NW_CFG_LONG_MS 180000
/* Delay of the URL-config step after the station connect. */
#define GW_NW_CFG_URL_DELAY_MS 1000

/* gw_wsm.nc_tp */
#define NC_TP_NONE 0
#define NC_TP_SMT_CFG 1
#define NC_TP_AP_CFG 2
#define NC_TP_SMT_DONE 3
#define NC_TP_AP_DONE 4
#define NC_TP_WX_DONE 5
#define NC_TP_CONNECT 6

/* gw_cntl.cfg_mthd */
#define GW_CFG_NORMAL 0
#define GW_CFG_LOW_POWER 1
#define GW_CFG_SPECIAL 2
#define GW_CFG_NORMAL2 3

/* The default provisioning access point: "Velmorise-" and bytes 4 and 5
 * of the station MAC address. */
#define GW_AP_DEFAULT_SSID "Velmorise"

/* A binding token as the phone delivers it: region (2), token (8),
 * registration key (4); letters and digits only. */
#define GW_TOKEN_MAX 16

/* Registers the messages, creates the timer messages and the log
 * sequences, then starts provisioning by gw_wsm.nc_tp and md. Called once
 * by gw_cntl_init. */
op_ret gw_nw_cfg_start(void);
/* Credentials the user gives directly (QR code, wired start). -2 for a
 * null ssid or token, an SSID over 32 or a password over 64 characters, a
 * password the station cannot join with (wf_sta_passwd_usable), or a token
 * that is not letters and digits. */
op_ret gw_wifi_user_cfg(const char *ssid, const char *passwd, const char *token);
/* A binding token (also a LAN app's token frame): -2 for null or
 * characters other than letters and digits, -1 over 16 characters. A
 * token under 14 characters is taken as far as it goes. */
op_ret gw_user_token_bind(const char *token);
/* New router credentials after activation (LAN app): -2 for a null,
 * empty or too long ssid, or a password the station cannot join with, -1
 * unless the device is activated. The network the station was on stays
 * stored until the new one is joined; one not joined within the connect's
 * bound gives way to it again. */
op_ret gw_wifi_modify(const char *ssid, const char *passwd);
/* Reset types of the cloud: 1 asked by the cloud, 0 found deleted or
 * refused. Both post their message; the reset runs on "cmmod". */
op_ret gw_unactive(uint8_t type);
op_ret gw_unregister(uint8_t type);

/* The camera's clean-up on a reset (P2P records), run with the reset type
 * before the stored device records go. The camera services install it at
 * start-up; NULL removes it. */
typedef int (*gw_reset_handler)(int type);
void gw_set_reset_handler(gw_reset_handler handler);

/* The finish callback given to the radio engine, and the access-point
 * listener's (LAN agent). Both may run on foreign threads. */
void __nw_cfg_fin_cb(int type, const WifiCfgResult *result);
op_ret __gw_ap_nw_cfg_proc(const char *ssid, const char *passwd, const char *token);

/* ---- Handlers of activation and firmware upgrade ----
 * Registered by gw_nw_cfg_start; implemented by the cloud start-up. Each
 * timer-message callback receives its own handle to restart itself; each
 * message callback owns msg->data and frees it. */
void __tmm_get_url_cfg_cb(tm_msg *tm);
void __tmm_gw_register_cb(tm_msg *tm);
void __tmm_gw_actv_cb(tm_msg *tm);
void __tmm_gw_if_sync_cb(tm_msg *tm);
void __gw_rst_log__cb(tm_msg *tm);
void __gw_fw_ug__cb(tm_msg *tm);
void __gw_ug_cfg_cb(tm_msg *tm);
void __gw_actived_cb(msg_data_t *msg);
void __get_upgrd_if_cb(msg_data_t *msg);
void __gw_upload_log_cb(msg_data_t *msg);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_GW_NW_CFG_H */
