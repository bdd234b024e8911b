/* The choice of the next provisioning method on a reset, apart from the
 * state it reads and writes (pure). */
#ifndef KOVA_GW_NW_CFG_RESET_H
#define KOVA_GW_NW_CFG_RESET_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t cfg_mthd;
    uint8_t start_mode;
    uint8_t nc_tp; /* in: the current one; out: the next one */
    uint8_t md;
    uint8_t stat;
} gw_nw_reset_state;

/* target: 0 smart config, 1 access point, 2 alternate (from start_mode
 * 0->1, 1->0, 2->2, 3->2); keep: the reset keeps nothing of the network
 * (type 1). In special mode (cfg_mthd 2) the stored nc_tp and stat come
 * in and replace the current ones. -1 for cfg_mthd above 3. */
op_ret gw_nw_cfg_reset_choose(gw_nw_reset_state *s, uint8_t target, uint8_t keep, uint8_t stored_nc_tp,
                              uint8_t stored_stat);

#ifdef __cplusplus
}
#endif

#endif
