// Cloud time of the camera services: not built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int AppSdkGetServiceTime(uint32_t *utc, int32_t *zone) {
    (void)utc;
    (void)zone;
    APP_ERR("not there yet: no cloud time");
    return -1;
}

extern "C" int AppSdkCheckInDls(uint32_t utc, uint32_t *in_dls) {
    (void)utc;
    (void)in_dls;
    APP_ERR("not there yet: no daylight-saving table");
    return -1;
}
