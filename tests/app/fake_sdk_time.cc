// Fakes for app_sdk_time.cc: the cloud time of the camera services.
#include "app_sdk_time.h"
#include "fake_calls.h"

extern "C" {

int AppSdkGetServiceTime(uint32_t *utc, int32_t *zone) {
    fake::record_call("AppSdkGetServiceTime");
    fake::CloudTime t = fake::cloud_time();
    *utc = t.utc;
    *zone = t.zone;
    return t.result;
}

int AppSdkCheckInDls(uint32_t utc, uint32_t *in_dls) {
    fake::record_call("AppSdkCheckInDls %u", utc);
    fake::CloudTime t = fake::cloud_time();
    *in_dls = t.in_dls;
    return t.dls_result;
}

}  // extern "C"
