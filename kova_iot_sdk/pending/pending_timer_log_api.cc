// Cloud API calls of the timer tasks and the online log service: the HTTPS
// API client is not built yet. Requests fail before anything is sent.
#include "iot_pending.h"
#include "uni_log.h"

extern "C" op_ret http_gw_get_timer_cnt(uint32_t, cJSON **) {
    PR_ERR("not there yet: timer count not asked");
    return OPRT_COM_ERROR;
}

extern "C" op_ret http_gw_get_timer(uint32_t, uint32_t, cJSON **) {
    PR_ERR("not there yet: timers not fetched");
    return OPRT_COM_ERROR;
}

extern "C" op_ret http_upload_timer_log(const char *text) {
    if (!text) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: timer log not uploaded");
    return OPRT_COM_ERROR;
}

extern "C" op_ret http_gw_property_save(const char *text) {
    if (!text) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: property not saved");
    return OPRT_COM_ERROR;
}
