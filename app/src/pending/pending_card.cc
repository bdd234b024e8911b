// SD card management: not built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int CardPlugEventThreadStart(void) {
    APP_ERR("not there yet: no CardPlugEventThread");
    return -1;
}
