// Data-point reports of the application through the camera SDK. Alone here
// so that tests can stand in for it.
#include "app_log.h"
#include "app_sdk_dp.h"
#include "kova_ipc_api.h"

extern "C" int AppSdkDpReport(uint8_t dpid, uint32_t type, uint32_t value, const char *text) {
    switch (type) {
    case DP_TYPE_BOOL:
    case DP_TYPE_VALUE:
    case DP_TYPE_BITMAP: return kova_ipc_dp_report(nullptr, dpid, type, &value, 1);
    case DP_TYPE_STRING:
    case DP_TYPE_ENUM:
        if (!text) {
            APP_ERR("DP %u (type %u) without its text not reported", dpid, type);
            return -2;
        }
        return kova_ipc_dp_report(nullptr, dpid, type, text, 1);
    default: APP_ERR("DP %u of type %u not reported", dpid, type); return -2;
    }
}
