// SD stream storage of the camera services: not built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int AppSsSetWriteMode(int mode) {
    APP_ERR("not there yet: stream-storage write mode %d not set", mode);
    return -1;
}

extern "C" int AppSsPbStopAll(void) {
    APP_ERR("not there yet: no SD playback to stop");
    return -1;
}
