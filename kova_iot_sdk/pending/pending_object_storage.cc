// Object-storage upload: not built yet. Nothing is uploaded.
#include "iot_pending.h"
#include "uni_log.h"

extern "C" op_ret cloud_get_detect_storage_config(cloud_storage_cfg_pending *cfg) {
    if (!cfg) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: no object-storage configuration");
    return OPRT_COM_ERROR;
}
