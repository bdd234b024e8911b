// Network configuration: not built yet.
#include "iot_pending.h"
#include "uni_log.h"

// Turns down provisioning, credential, token and reset requests with OPRT_COM_ERROR, after null
// checks on the required strings. No message is posted and no credentials are stored, so a failed
// call leaves the configuration as it was.
extern "C" op_ret gw_nw_cfg_start(void) {
    PR_ERR("not there yet: network configuration does not start");
    return OPRT_COM_ERROR;
}

extern "C" op_ret gw_unactive(uint8_t type) {
    PR_ERR("not there yet: unactive (type %u) not done", type);
    return OPRT_COM_ERROR;
}

extern "C" op_ret gw_wifi_user_cfg(const char *ssid, const char *, const char *token) {
    // The password is not checked, so a null one passes; only ssid and token are required.
    if (!ssid || !token) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: user Wi-Fi configuration not done");
    return OPRT_COM_ERROR;
}

extern "C" op_ret gw_user_token_bind(const char *token) {
    if (!token) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: binding token not taken");
    return OPRT_COM_ERROR;
}

extern "C" op_ret gw_wifi_modify(const char *ssid, const char *) {
    if (!ssid) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: router change not done");
    return OPRT_COM_ERROR;
}

extern "C" op_ret gw_unregister(uint8_t type) {
    PR_ERR("not there yet: unregister (type %u) not done", type);
    return OPRT_COM_ERROR;
}

extern "C" op_ret thing_config_mqc_handle(cJSON *) {
    // The JSON is neither read nor freed, so a null pointer is harmless here.
    PR_ERR("not there yet: no Wi-Fi credential sender");
    return OPRT_COM_ERROR;
}
