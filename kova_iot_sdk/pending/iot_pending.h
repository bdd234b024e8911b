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

struct cJSON;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Object-storage upload (pending_object_storage.cc) ---- */
/* The storage configuration for device logs; its record comes with the
 * object storage. Not reachable yet: -1. */
typedef struct {
    char bucket[64];
    char path[128];
} cloud_storage_cfg_pending;
op_ret cloud_get_detect_storage_config(cloud_storage_cfg_pending *cfg);

/* ---- Camera cloud APIs (pending_camera_cloud.cc) ---- */
/* The activation answer's "skillResult" (may be null). */
void iot_http_active_parse_skill_cb(const struct cJSON *skill_result);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_IOT_PENDING_H */
