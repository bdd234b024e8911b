// Cloud timer tasks: not built yet.
#include "iot_pending.h"
#include "uni_log.h"

extern "C" op_ret cloud_timer_update_req(void) {
    PR_ERR("not there yet: no cloud timers to fetch");
    return OPRT_COM_ERROR;
}

// The absent timer service keeps no timers: start-up goes on without them.
extern "C" op_ret timer_task_init(uint32_t n) {
    PR_ERR("not there yet: no cloud timer tasks (room for %u)", n);
    return OPRT_OK;
}
