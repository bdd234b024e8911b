// The radio between the provisioning engine and the station's join.
#ifndef KOVA_WF_NW_CFG_RADIO_H
#define KOVA_WF_NW_CFG_RADIO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Waits until no hop's channel tool runs. A stop leaves a hop whose tool
 * hangs to end alone, and its channel lands when the tool ends: the radio's
 * next owner calls this, on the thread that waits for the radio anyway,
 * before it tunes the radio. */
void wf_nw_cfg_wait_hop_tools(void);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_WF_NW_CFG_RADIO_H */
