// Camera cloud APIs: not built yet. Nothing reaches the cloud; the calls
// fail as an unreachable cloud would.
#include "ipc_pending.h"
#include "uni_log.h"

extern "C" op_ret http_ipc_p2p_cfg_get(int, cJSON **result) {
    if (result) *result = nullptr;
    PR_ERR("not there yet: no P2P configuration from the cloud");
    return OPRT_COM_ERROR;
}

extern "C" op_ret http_ipc_p2p_passwd_update(const char *passwd) {
    if (!passwd) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: P2P password not registered");
    return OPRT_COM_ERROR;
}
