/*
 * Radio provisioning ("smart config"): the network-config engine.
 *
 * With the Wi-Fi interface in monitor mode the engine hops over the channels
 * where access points were found, classifies the captured 802.11 frames
 * (wf_sniffer_intf.h) and feeds them to the three provisioning decoders:
 * the AirKiss broadcast decoder (airkiss_bc.h), the EZ multicast decoder
 * (ez_mc.h) and the broadcast-length decoder (blen_bc.h). When a decoder
 * recognises a phone's guide sequence the engine locks the channel (and the
 * phone's address); a locked decode that makes no progress for 30 s starts
 * everything again from a fresh scan. The first decoder to finish hands the
 * credentials to the finish callback given to wf_nw_cfg_start, once.
 *
 * Threads: frames are classified and decoded on the sniffer thread of the
 * Wi-Fi hooks, the hop timer runs on the system timer thread, the 30-s
 * time-out on the "cmmod" thread; one engine lock serialises them. The
 * finish callback runs on the sniffer thread without the engine lock held;
 * it must not call wf_nw_cfg_stop itself (that call waits for the sniffer
 * thread to end): post the work to another thread.
 */
#ifndef KOVA_WF_NW_CFG_H
#define KOVA_WF_NW_CFG_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A frame moved a locked decode on: the engine restarts its 30-s time-out. */
#define OPRT_WF_NW_CFG_PROGRESS (-931)

/* Which decoder delivered a result (finish callback) or asked for a lock. */
#define WF_NW_CFG_EZ 0
#define WF_NW_CFG_BLEN 1
#define WF_NW_CFG_AIRKISS 2

#define WF_CFG_SSID_MAX 32
#define WF_CFG_PASSWD_MAX 64
#define WF_CFG_TOKEN_MAX 16

/* The credentials a decoder (or the access-point method) delivers. Texts
 * are zero-filled; the AirKiss decoder leaves the token empty. */
typedef struct {
    char ssid[WF_CFG_SSID_MAX + 1];
    uint8_t s_len;
    char passwd[WF_CFG_PASSWD_MAX + 1];
    uint8_t p_len; /* 0: open network */
    char token[WF_CFG_TOKEN_MAX + 1];
    uint8_t t_len;
} WifiCfgResult;

/* The finish callback: type WF_NW_CFG_EZ, _BLEN or _AIRKISS; the record is
 * valid during the call only. */
typedef void (*WF_NW_CFG_FIN_CB)(int type, const WifiCfgResult *result);

/* The lock callback every decoder is given: the decoder kind, the phone's
 * address (or NULL), the access point's BSSID (or NULL) and the channel
 * the guide was heard on. */
typedef void (*WF_NW_CFG_LOCK_CB)(uint8_t kind, const uint8_t *sa, const uint8_t *bssid, uint8_t channel);

/* Starts the engine: -2 without a callback, 0 when it already runs, -3
 * without memory; otherwise scans, starts the sniffer and the hopping and
 * returns 0, or stops again and returns the failure. */
op_ret wf_nw_cfg_start(WF_NW_CFG_FIN_CB fin_cb);
/* Stops the sniffer, the timers and the decoders and frees the engine. 0;
 * -1 when called on the sniffer thread (from a finish callback). */
op_ret wf_nw_cfg_stop(void);
/* Time spent on each channel while hopping (400 ms until changed). */
void wf_nw_wifi_switch_signal_channel_time_set(uint32_t ms);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_WF_NW_CFG_H */
