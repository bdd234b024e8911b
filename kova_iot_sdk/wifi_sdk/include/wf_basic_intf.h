/*
 * Wi-Fi basic interface: the only way the cloud layer reaches the Wi-Fi
 * hardware. Every call checks its pointer arguments and forwards to the
 * application's hardware hooks, which the application installs with
 * wf_set_hwl_ops before the SDK starts (the SDK never links the
 * application).
 *
 * Results: the hook's result (0 success, -1 a tool could not run, -2 a
 * missing or bad argument), -2 for a missing pointer argument (the hook is
 * not called), -1 when no hooks are installed.
 */
#ifndef KOVA_WF_BASIC_INTF_H
#define KOVA_WF_BASIC_INTF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Work modes of the radio. */
typedef enum {
    WWM_SNIFFER = 1, /* monitor mode, radio provisioning */
    WWM_STATION = 2,
    WWM_SOFTAP = 3,
} WF_WK_MD_E;

/* The station status the hooks report: the station holds an address. */
#define WSS_GOT_IP 6

/* Access points kept by one scan. */
#define WF_SCAN_MAX_AP 20
#define WF_SSID_MAX_LEN 32
#define WF_PASSWD_MAX_LEN 64

/* One access point of a scan (43 bytes). */
typedef struct {
    uint8_t channel;
    int8_t rssi; /* signal in percent */
    uint8_t bssid[6];
    char ssid[WF_SSID_MAX_LEN + 1]; /* zero-terminated */
    uint8_t s_len;
    uint8_t resv;
} ApScanRecord;

/* Addresses of an interface as dotted text, zero-filled (48 bytes). */
typedef struct {
    char ip[16];
    char mask[16];
    char gw[16];
} WifiIpInfo;

/* What the SDK asks of its own access point: SSID first. */
typedef struct {
    char ssid[WF_SSID_MAX_LEN + 1];
    uint8_t s_len;
    char passwd[WF_PASSWD_MAX_LEN + 1];
    uint8_t p_len;
    uint8_t md; /* security: 0 open, 3 with password */
} WfApCfg;

/* Receives each captured 802.11 frame (without its radiotap header). */
typedef void (*wf_sniffer_cb)(const uint8_t *frame, uint16_t len);

/* The application's hardware hooks. */
typedef struct {
    int (*all_ap_scan)(ApScanRecord **list, uint32_t *count);
    int (*release_ap_list)(ApScanRecord *list);
    int (*set_channel)(uint8_t channel);
    int (*get_curr_channel)(uint8_t *channel);
    int (*set_sniffer)(int on, wf_sniffer_cb cb);
    int (*get_ip)(int mode, WifiIpInfo *ip);
    int (*get_mac)(int mode, uint8_t *mac);
    int (*wk_mode_set)(int mode);
    int (*wk_mode_get)(int *mode);
    int (*set_station_connect)(const char *ssid, const char *passwd);
    int (*sta_disconnect_ap)(void);
    int (*get_conn_ap_rssi)(int8_t *rssi);
    int (*get_station_status)(int *status);
    int (*start_ap)(const WfApCfg *cfg);
    int (*stop_ap)(void);
    int (*set_country_code)(const char *code);
} HwlWfOps;

/* set_station_connect's result when the station did not join the network
 * within the connect's own bound (no access point of that name, the
 * access point refused the pass phrase, or no address came). */
#define WF_STA_NOT_JOINED (-1006)

/* Whether the station can join with this pass phrase (len bytes): none (an
 * open network), 8 to 63 printable ASCII characters, or 64 hex digits (the
 * key itself). Every path that takes a network's pass phrase asks this
 * before it keeps or uses it. */
int wf_sta_passwd_usable(const char *passwd, size_t len);

/* Installs (copies) the hooks; NULL removes them. */
void wf_set_hwl_ops(const HwlWfOps *ops);

int wf_all_ap_scan(ApScanRecord **list, uint32_t *count);
int wf_release_ap_list(ApScanRecord *list);
int wf_set_channel(uint8_t channel);
int wf_get_curr_channel(uint8_t *channel);
int wf_set_sniffer(int on, wf_sniffer_cb cb);
int wf_get_ip(int mode, WifiIpInfo *ip);
int wf_get_mac(int mode, uint8_t *mac);
int wf_wk_mode_set(int mode);
int wf_wk_mode_get(int *mode);
/* How many times the work mode was set through wf_wk_mode_set, and the mode
 * it was set to last (mode untouched while none was): what the station
 * changed itself is known without asking the radio. */
uint32_t wf_wk_mode_sets(int *mode);
int wf_set_station_connect(const char *ssid, const char *passwd);
int wf_sta_disconnect_ap(void);
int wf_get_conn_ap_rssi(int8_t *rssi);
int wf_get_station_status(int *status);
int wf_start_ap(const WfApCfg *cfg);
int wf_stop_ap(void);
int wf_set_country_code(const char *code);

/* The sniffer callback last switched on with success (NULL before). */
wf_sniffer_cb wf_get_sniffer_cb(void);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_WF_BASIC_INTF_H */
