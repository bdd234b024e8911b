// Data-point reports of the camera services: not built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int AppSdkDpReport(uint8_t dpid, uint32_t type, uint32_t value, const char *text) {
    APP_ERR("not there yet: DP %u (type %u, %u, %s) not reported", dpid, type, value, text ? text : "");
    return -1;
}
