/*
 * Calls the camera services make into parts that later work builds. Each
 * group lives in its own file here; until the real part replaces it, a call
 * logs that it is not there yet and fails as the absent service would.
 */
#ifndef KOVA_IPC_PENDING_H
#define KOVA_IPC_PENDING_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

/* ---- Camera cloud APIs (pending_camera_cloud_apis.cc) ---- */
/* "kova.device.ipc.p2p.config.get" 2.0 with {"type":<type>}: the answer's
 * result, the caller's to delete. */
op_ret http_ipc_p2p_cfg_get(int type, struct cJSON **result);
/* "kova.device.ipc.password.update" 1.0 with {"password":"<passwd>"}. */
op_ret http_ipc_p2p_passwd_update(const char *passwd);

#ifdef __cplusplus
}
#endif

#endif
