/*
 * Network bring-up and the Wi-Fi hardware layer: the MAC file, the wired or
 * Wi-Fi decision with the Wi-Fi driver, the watcher NetStatusDetThread that
 * restarts the station when the link kind changes, and the hooks (hwl_wf_*)
 * through which the cloud SDK's Wi-Fi basic interface drives the radio. All
 * of it runs shell tools through the board.
 *
 * Hook results: 0 success, -1 a tool could not be started, -2 a missing or
 * refused argument.
 */
#ifndef APP_NETWORK_H
#define APP_NETWORK_H

#include "wf_basic_intf.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up step: installs the Wi-Fi hooks in the SDK, sets up the MAC file,
 * decides wired or Wi-Fi (loading the Wi-Fi driver), starts the watcher
 * thread. 0, or -1 when the watcher cannot start. */
int NetworkBringUp(void);
/* 1 when the wired link was up at start-up (or since), else 0. */
int IsWiredMode(void);
/* Wired link state of "eth0": 1 up, 0 down, -1 the query failed. */
int hwl_bnw_station_conn(void);
/* Used by the indoor unit's Wi-Fi switch: restarts the station into Wi-Fi
 * when a station SSID is stored; otherwise nothing. */
void StartWifiStation(void);
/* Starts the access point with the remembered access-point name (also the
 * indoor unit's Wi-Fi switch): writes the hostapd and DHCP server files,
 * runs udhcpd and hostapd; remembered Wi-Fi mode 3. 0 or -1. */
int StartAccessPoint(void);
/* The remembered Wi-Fi mode (WWM_STATION, WWM_SOFTAP, ...; 0 none yet). */
uint32_t WifiRememberedMode(void);
/* Prints "Exec Cmd:%s" and runs the command line; board_system's result. */
int HwlExec(const char *cmd);

int hwl_wf_all_ap_scan(ApScanRecord **list, uint32_t *count);
int hwl_wf_release_ap_list(ApScanRecord *list);
int hwl_wf_set_channel(uint8_t channel);
int hwl_wf_get_curr_channel(uint8_t *channel);
int hwl_wf_set_sniffer(int on, wf_sniffer_cb cb);
int hwl_wf_get_ip(int mode, WifiIpInfo *ip);
int hwl_wf_get_mac(int mode, uint8_t *mac);
int hwl_wf_wk_mode_set(int mode);
int hwl_wf_wk_mode_get(int *mode);
int hwl_wf_set_station_connect(const char *ssid, const char *passwd);
int hwl_wf_sta_disconnect_ap(void);
int hwl_wf_get_conn_ap_rssi(int8_t *rssi);
int hwl_wf_get_station_status(int *status);
int hwl_wf_start_ap(const WfApCfg *cfg);
int hwl_wf_stop_ap(void);
int hwl_wf_set_country_code(const char *code);

#ifdef __cplusplus
}
#endif

#endif /* APP_NETWORK_H */
