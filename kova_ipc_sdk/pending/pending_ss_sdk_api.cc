// The SDK public API as stream storage sees it: not built yet.
#include "pending_ss_sdk_api.h"

#include "uni_log.h"

extern "C" int pending_ss_report_dp110(int value) {
    PR_ERR("not there yet: data point 110 = %d not reported", value);
    return -1;
}

extern "C" int pending_ss_enable_local_storage_skill(void) {
    PR_ERR("not there yet: local-storage skill not registered");
    return -1;
}
