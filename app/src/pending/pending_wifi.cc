// Wi-Fi station and access-point start of the network layer: not built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int StartWifiStation(void) {
    APP_ERR("not there yet: Wi-Fi station not started");
    return -1;
}

extern "C" int WifiStartAccessPoint(void) {
    APP_ERR("not there yet: access point not started");
    return -1;
}

// Nothing has started or stopped an access point, so no mode is remembered.
extern "C" uint32_t WifiRememberedMode(void) { return 0; }
