// Stand-ins for the two camera cloud API requests the P2P credentials make,
// built on the real HTTPS API client, so the credentials meet the cloud
// emulator. They stand first on the link line; the library's placeholders
// (which only log "not there yet") are then not linked.
#include "cloud_api.h"
#include "gw_cntl.h"
#include "ipc_pending.h"

#include <cjson/cJSON.h>

#include <cstdio>

extern "C" op_ret http_ipc_p2p_cfg_get(int type, cJSON **result) {
    if (!result) return OPRT_INVALID_PARM;
    char body[64];
    std::snprintf(body, sizeof body, "{\"type\":%d}", type);
    return httpc_gw_common_post("kova.device.ipc.p2p.config.get", "2.0", nullptr, get_gw_cntl()->gw_if.id, body,
                                sizeof body, nullptr, reinterpret_cast<void **>(result));
}

extern "C" op_ret http_ipc_p2p_passwd_update(const char *passwd) {
    if (!passwd) return OPRT_INVALID_PARM;
    char body[160];
    std::snprintf(body, sizeof body, "{\"password\":\"%s\"}", passwd);
    cJSON *result = nullptr;
    op_ret r = httpc_gw_common_post("kova.device.ipc.password.update", "1.0", nullptr, get_gw_cntl()->gw_if.id, body,
                                    sizeof body, nullptr, reinterpret_cast<void **>(&result));
    cJSON_Delete(result);
    return r;
}
