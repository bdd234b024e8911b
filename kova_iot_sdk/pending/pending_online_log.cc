// Online log service: not built yet.
#include "iot_pending.h"
#include "uni_log.h"

// Refuses to start the log service or serve its requests, and leaves log sequences untouched.
extern "C" op_ret log_serv_init(const char *, const char *) {
    PR_ERR("not there yet: no online log service; failure logs stay local");
    return OPRT_COM_ERROR;
}

extern "C" op_ret log_serv_handle_mqtt_req(cJSON *root) {
    if (!root) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: online log request not served");
    return OPRT_COM_ERROR;
}

extern "C" void log_serv_handle_err_log_seq_cb(log_seq *ls, uint32_t, uint8_t) {
    // A null sequence is logged with an empty name instead of being dereferenced.
    PR_ERR("not there yet: log sequence %s stays local", ls ? ls->name : "");
}
