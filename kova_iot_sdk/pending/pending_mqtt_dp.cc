// DP reports of the MQTT application layer: not built yet. Offline.
#include "iot_pending.h"
#include "uni_log.h"

extern "C" op_ret mqc_dp_rept_async(share_data *block, uint32_t, mqc_rept_cb, void *) {
    if (!block) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: DP report refused, MQTT offline");
    return OPRT_MQTT_OFFLINE;
}

extern "C" op_ret mqc_obj_dp_query(share_data *block) {
    if (!block) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: DP answer refused, MQTT offline");
    return OPRT_MQTT_OFFLINE;
}
