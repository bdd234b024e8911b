/*
 * Calls the cloud connectivity makes into parts that later work builds.
 * Each group lives in its own file here; until the real part replaces it,
 * a call logs that it is not there yet and fails as the absent service
 * would (MQTT: offline). Tests that need other answers define these calls
 * themselves.
 */
#ifndef KOVA_IOT_PENDING_H
#define KOVA_IOT_PENDING_H

#include <stdint.h>

#include "gw_cntl.h"
#include "gw_nw_cfg.h"
#include "log_seq.h"
#include "kova/op_ret.h"
#include "mqc_app.h"
#include "smart_frame.h"
#include "cloud_api.h"
#include "gw_active.h"
#include "gw_upgrade.h"


#endif /* KOVA_IOT_PENDING_H */
