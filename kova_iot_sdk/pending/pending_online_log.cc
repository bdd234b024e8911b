// Online log service: not built yet.
#include "iot_pending.h"
#include "uni_log.h"

extern "C" op_ret log_serv_init(const char *, const char *) {
    PR_ERR("not there yet: no online log service; failure logs stay local");
    return OPRT_COM_ERROR;
}
