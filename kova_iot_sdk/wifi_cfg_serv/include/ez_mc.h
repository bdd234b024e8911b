/*
 * EZ multicast decoder: the SSID, the password (AES-128-CBC) and the token
 * carried in the group addresses of IPv4 multicast frames, as seen in the
 * destination MAC 01:00:5E:D3:D4:D5. Pure: it keeps its state and calls the
 * lock and finish callbacks it was given.
 *
 * Results: 0 header complete or decode finished, -931 progress in the
 * header search, -1 frame not used (or a field still incomplete or its CRC
 * wrong), -2 no state, a missing address or a channel outside 1..14.
 */
#ifndef KOVA_EZ_MC_H
#define KOVA_EZ_MC_H

#include <stdint.h>

#include "wf_nw_cfg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* -2 without both callbacks; -3 without memory; clears the state. */
op_ret ez_mc_init(WF_NW_CFG_LOCK_CB lock_cb, WF_NW_CFG_FIN_CB fin_cb);
/* One multicast data frame. */
op_ret __ez_mc_data_parse(const uint8_t *da, const uint8_t *sa, const uint8_t *bssid, uint16_t len, uint8_t channel);
void ez_mc_uninit(void);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_EZ_MC_H */
