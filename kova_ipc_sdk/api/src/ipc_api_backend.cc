// The real cloud-layer table of the SDK public API.
#include "ipc_api_backend.h"

#include "cloud_api.h"
#include "ipc_cloud_api.h"
#include "lan_protocol.h"
#include "thing_config.h"

namespace {


// Fills the table with the linked cloud-layer functions by position, so the entries must stay in
// the member order of ipc_api_backend; two neighbours of the same signature could be swapped
// without an error from the compiler.
const ipc_api_backend kReal = {
    kova_iot_init_params,
    httpc_ipc_log_report_init,
    kova_iot_set_gw_base_if,
    kova_iot_wf_soc_dev_init,
    kova_iot_reg_get_wf_nw_stat_cb_params,
    lan_pro_cntl_init,
    gw_wifi_user_cfg,
    mqc_set_camera_hooks,
    gw_set_reset_handler,
    dev_report_dp_json_async,
    dev_report_dp_stat_sync,
    dev_report_dp_raw_sync,
    kova_iot_dev_upgd_progress_rept,
    http_gw_get_timer_cnt,
    http_get_dev_token_create,
    thing_config_start,
    mqc_prot_data_rept_seq,
};

}  // namespace

const ipc_api_backend *ipc_api_real_backend(void) { return &kReal; }
