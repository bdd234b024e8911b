// The cloud-layer calls the SDK start-up and the report calls hand on to,
// gathered in one table so tests can record their order and script their
// results. The real table forwards to subsystem 4.
#ifndef KOVA_IPC_API_BACKEND_H
#define KOVA_IPC_API_BACKEND_H

#include <stdint.h>

#include "gw_nw_cfg.h"
#include "kova_iot_api.h"
#include "mqc_app.h"

// Describes the cloud-layer calls as a record of function pointers, so the public API reaches them
// through one replaceable table. The API picks a table at each call: one set by a test, else the
// real one. Results come back as the cloud layer's own codes, and the API decides which of them
// end a call and which are only logged.
struct cJSON;

// The real table is filled by position, so a member added or moved here needs the same change
// there.
typedef struct {
    op_ret (*iot_init_params)(const char *fs_storage_path, const kova_iot_init_param *p);
    op_ret (*log_report_init)(void);
    op_ret (*set_gw_base_if)(const char *uuid, const char *auth_key, const char *ap_ssid, const char *ap_passwd);
    op_ret (*wf_soc_dev_init)(uint8_t cfg_mthd, uint8_t start_mode, const gw_app_cbs *cbs, const char *pk,
                              const char *fw_ver);
    op_ret (*reg_nw_stat_cb)(gw_nw_stat_cb cb, uint32_t interval_s);
    op_ret (*lan_pro_cntl_init)(int mode);
    op_ret (*wifi_user_cfg)(const char *ssid, const char *passwd, const char *token);
    void (*set_camera_hooks)(mqc_permit_hook permit, mqc_extra_rows_hook extra_rows);
    void (*set_reset_handler)(gw_reset_handler handler);
    op_ret (*dp_json_async)(const char *dev_id, const obj_dp_rec *recs, uint32_t cnt, uint32_t flags);
    op_ret (*dp_stat_sync)(const char *dev_id, const obj_dp_rec *recs, uint32_t cnt, uint32_t timeout_s,
                           uint32_t flags);
    op_ret (*dp_raw_sync)(const char *dev_id, uint8_t dp_id, const uint8_t *data, uint32_t len,
                          uint32_t timeout_s);
    op_ret (*upgd_progress_rept)(uint32_t percent, const char *dev_id, uint8_t channel);
    // The caller owns *result and releases it with cJSON_Delete, also after an error.
    op_ret (*get_timer_cnt)(uint32_t last_fetch, struct cJSON **result);
    op_ret (*dev_token_create)(struct cJSON **result);
    op_ret (*thing_config_start)(const char *ssid, const char *passwd, const char *token, uint32_t timeout_s);
    op_ret (*prot_data_rept_seq)(uint32_t protocol, const char *data);
} ipc_api_backend;

const ipc_api_backend *ipc_api_real_backend(void);

#endif
