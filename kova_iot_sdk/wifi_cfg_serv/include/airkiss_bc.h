/*
 * AirKiss broadcast decoder: the SSID and pass phrase carried in the lengths
 * of UDP broadcast frames (a guide sequence, a magic field, a prefix field
 * and groups of data bytes, each with a CRC-8). Pure: it keeps its state
 * and calls the lock and finish callbacks it was given, nothing else.
 *
 * Results: 0 a stage or the whole decode finished, OPRT_WF_NW_CFG_PROGRESS
 * (-931) the frame moved a locked decode on, -1 the frame was not used, -2
 * no state or a channel outside 1..14.
 */
#ifndef KOVA_AIRKISS_BC_H
#define KOVA_AIRKISS_BC_H

#include <stdint.h>

#include "wf_basic_intf.h"
#include "wf_nw_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* -2 without a callback; -3 without memory; clears the state. */
op_ret ak_bc_init(WF_NW_CFG_LOCK_CB lock_cb, WF_NW_CFG_FIN_CB fin_cb, const ApScanRecord *aps, uint32_t ap_cnt);
/* One broadcast data frame; dir WF_DIR_TO_AP or WF_DIR_FROM_AP. */
op_ret ak_bc_parse(const uint8_t *sa, const uint8_t *bssid, uint16_t len, uint8_t channel, uint8_t dir);
/* One driver record (signal, record type, length, channel). */
op_ret __mimo_ak_bc_hd_parse(int8_t rssi, uint32_t type, uint8_t unused, uint16_t len, uint8_t channel);
/* The random byte the phone sent, once the decode has finished; else -1.
 * The engine keeps the decoder until it stops or restarts, so the finish
 * callback may read it. */
int ak_bc_get_random(void);
void ak_bc_uninit(void);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_AIRKISS_BC_H */
