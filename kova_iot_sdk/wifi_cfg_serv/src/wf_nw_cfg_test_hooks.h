/* Test-only view of the provisioning engine. Not for production code. */
#ifndef KOVA_WF_NW_CFG_TEST_HOOKS_H
#define KOVA_WF_NW_CFG_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t running;
    uint8_t chans[14];
    uint8_t chan_cnt;
    uint8_t locked_chan;
    uint8_t kind;
    uint8_t filter;
    uint8_t sa[6];
    uint8_t cur_channel;
    uint32_t beacons;     /* nodes in the beacon list */
    uint32_t bc_fed;      /* broadcast frames handed to the decoders */
    uint32_t inits;       /* runs of the (re-)initialisation */
    uint32_t progress;    /* time-out restarts by decoder progress */
    uint8_t finished;     /* a decoder has its result */
} WfNwCfgView;

/* 0 and a snapshot while the engine runs; -1 otherwise. */
int wf_nw_cfg_test_view(WfNwCfgView *v);
/* Runs of the hop worker so far, whether they hopped or not (a run whose
 * engine was locked or gone counts too); a run counts once its channel is
 * set. */
uint32_t wf_nw_cfg_hop_runs_for_test(void);
/* The per-direction sequence rule: 1 when seq is newer than last (modulo
 * 4096, within half the space). */
int wf_nw_cfg_seq_newer(uint16_t last, uint16_t seq);

#ifdef __cplusplus
}
#endif

#endif
