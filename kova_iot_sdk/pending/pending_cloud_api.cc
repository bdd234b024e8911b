// Cloud HTTPS API client: not built yet. Requests fail before anything is sent.
#include "iot_pending.h"
#include "uni_log.h"

extern "C" op_ret httpc_gw_common_post(const char *api, const char *, const char *, const char *, char *, uint32_t,
                                       const char *, void **) {
    PR_ERR("not there yet: cloud API %s not called", api ? api : "");
    return OPRT_COM_ERROR;
}

extern "C" op_ret httpc_common_post(const char *api, const char *, const char *, const char *, const char *,
                                    const char *, void **) {
    PR_ERR("not there yet: cloud API %s not called", api ? api : "");
    return OPRT_COM_ERROR;
}
