/*
 * Broadcast-length decoder: the platform's own length coding, which carries
 * the pass phrase, the binding token and the SSID in the lengths of UDP
 * broadcast frames (guide sequence with steps 2, 3, 4, a data-CRC field, a
 * magic field and groups of four data bytes with a CRC-8 each). Pure: it
 * keeps its state and calls the lock and finish callbacks it was given.
 *
 * Results as airkiss_bc.h.
 */
#ifndef KOVA_BLEN_BC_H
#define KOVA_BLEN_BC_H

#include <stdint.h>

#include "wf_basic_intf.h"
#include "wf_nw_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* -2 without a callback; -3 without memory; clears the state. */
op_ret blen_bc_init(WF_NW_CFG_LOCK_CB lock_cb, WF_NW_CFG_FIN_CB fin_cb, const ApScanRecord *aps, uint32_t ap_cnt);
/* One broadcast data frame of a direction (source 0 or 1). */
op_ret __blen_bc_hd_parse(const uint8_t *sa, const uint8_t *bssid, uint16_t len, uint8_t channel, uint8_t source);
/* One driver record (signal, record type, length, channel). */
op_ret __mimo_blen_bc_hd_parse(int8_t rssi, uint32_t type, uint8_t unused, uint16_t len, uint8_t channel);
void blen_bc_uninit(void);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_BLEN_BC_H */
