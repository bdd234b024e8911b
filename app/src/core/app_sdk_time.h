/*
 * Cloud time of the camera services for the application (app_sdk_time.cc,
 * alone in its file so that tests can put their own two calls in its
 * place).
 */
#ifndef APP_SDK_TIME_H
#define APP_SDK_TIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forward to kova_ipc_get_service_time_force (UTC posix seconds, zone offset
 * in seconds) and kova_ipc_check_in_dls (1 inside a daylight-saving
 * interval). 0 or the call's negative result. */
int AppSdkGetServiceTime(uint32_t *utc, int32_t *zone);
int AppSdkCheckInDls(uint32_t utc, uint32_t *in_dls);

#ifdef __cplusplus
}
#endif

#endif /* APP_SDK_TIME_H */
