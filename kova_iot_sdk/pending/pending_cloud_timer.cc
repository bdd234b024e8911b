// Cloud timer tasks: not built yet.
#include "iot_pending.h"
#include "uni_log.h"

extern "C" op_ret cloud_timer_update_req(void) {
    PR_ERR("not there yet: no cloud timers to fetch");
    return OPRT_COM_ERROR;
}
