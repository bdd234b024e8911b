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

struct cJSON;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Activation and cloud start-up (pending_activation.cc) ----
 * Also the handlers of gw_nw_cfg.h that activation and firmware upgrade
 * implement. */
/* Uploads the device's logs for the cloud's request uuid. */
op_ret gw_upload_log(const char *uuid, uint32_t len);

/* ---- Cloud HTTPS API client (pending_cloud_api.cc) ---- */
/* Asks the cloud to reset the device (a factory reset found locally). */
op_ret http_gw_reset(void);
/* Not reachable yet: -1, *result untouched. */
op_ret httpc_gw_common_post(const char *api, const char *ver, const char *uuid, const char *dev_id, char *data,
                            uint32_t size, const char *other, void **result);
/* Firmware upgrade: not reachable yet (-1). */
op_ret gw_upgrade_start(const char *dev_id, const fw_ug *ug, ug_data_cb data_cb, void *arg, ug_notify_cb notify_cb,
                        uint32_t auto_rept, uint32_t buf_size);
/* The cloud's firmware type of a device channel. */
uint8_t gw_upgrd_tp_chg(uint8_t channel);
/* The cloud's deletion status of the device: 0 active, 1 not activated,
 * 2 deleted. */
op_ret http_gw_get_delete_status(uint32_t *status);
/* Asks the cloud for the upgrade offer; on success the request is the
 * receiver's, which frees it with Free (it is made with Malloc, zeroed). */
typedef struct {
    fw_ug ug;
    uint8_t tp;   /* the cloud's firmware type */
    char cid[26]; /* sub-device id, empty for the device itself */
} gw_upgrd_req;
op_ret gw_get_upgrd_if(gw_upgrd_req *req);
/* Loads the summer-time table from its JSON text ([[start,end],...]). */
op_ret gw_load_sum_time_zone_tbl(const char *text);
op_ret httpc_common_post(const char *api, const char *ver, const char *uuid, const char *dev_id, const char *data,
                         const char *other, void **result);

/* ---- Cloud API calls of the timer tasks and the online log service
 * (pending_timer_log_api.cc) ----
 * On success a result out pointer receives the answer's "result" object,
 * which the caller deletes. */
/* "kova.device.timer.count": {"count","lastFetchTime"}. */
op_ret http_gw_get_timer_cnt(uint32_t last_fetch_time, struct cJSON **result);
/* "kova.device.timer.get": {"timers":[...]} of one page. */
op_ret http_gw_get_timer(uint32_t offset, uint32_t limit, struct cJSON **result);
/* "kova.device.timer.log.upload" with the caller's JSON object text. */
op_ret http_upload_timer_log(const char *text);
/* "kova.device.property.save" with the caller's JSON object text. */
op_ret http_gw_property_save(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_IOT_PENDING_H */
