// Activation, the cloud start-up and the firmware upgrade's handlers of the
// network configuration: not built yet. A handler logs and drops its
// message; a stopped chain stays stopped.
#include "iot_pending.h"
#include "mem_pool.h"
#include "uni_log.h"

namespace {
void drop(msg_data_t *msg, const char *what) {
    PR_ERR("not there yet: %s", what);
    if (msg && msg->data) Free(msg->data);
}
}  // namespace

extern "C" op_ret gw_upload_log(const char *uuid, uint32_t) {
    if (!uuid) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: log upload not done");
    return OPRT_COM_ERROR;
}

extern "C" void __tmm_get_url_cfg_cb(tm_msg *) { PR_ERR("not there yet: no URL configuration"); }
extern "C" void __tmm_gw_register_cb(tm_msg *) { PR_ERR("not there yet: no registration"); }
extern "C" void __tmm_gw_actv_cb(tm_msg *) { PR_ERR("not there yet: no activation"); }
extern "C" void __tmm_gw_if_sync_cb(tm_msg *) { PR_ERR("not there yet: no versions sync"); }
extern "C" void __gw_rst_log__cb(tm_msg *) { PR_ERR("not there yet: no reset log"); }
extern "C" void __gw_fw_ug__cb(tm_msg *) { PR_ERR("not there yet: no silent upgrade check"); }
extern "C" void __gw_ug_cfg_cb(tm_msg *) { PR_ERR("not there yet: no dynamic configuration"); }
extern "C" void __gw_actived_cb(msg_data_t *msg) { drop(msg, "no cloud start-up"); }
extern "C" void __get_upgrd_if_cb(msg_data_t *msg) { drop(msg, "no upgrade information"); }
extern "C" void __gw_upload_log_cb(msg_data_t *msg) { drop(msg, "no log upload"); }
