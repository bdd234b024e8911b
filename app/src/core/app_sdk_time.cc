// Cloud time of the camera services for the application: the SDK's service
// time (asking the cloud once when the clock was never set from it) and its
// daylight-saving test. Nothing else lives in this file, so tests can put
// their own two calls in its place.
#include "app_sdk_time.h"
#include "kova_ipc_api.h"

extern "C" int AppSdkGetServiceTime(uint32_t *utc, int32_t *zone) {
    return kova_ipc_get_service_time_force(utc, zone);
}

extern "C" int AppSdkCheckInDls(uint32_t utc, uint32_t *in_dls) { return kova_ipc_check_in_dls(utc, in_dls); }
