// Overlay status icons: not built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int ShowBitmapItem(int item, uint16_t refresh, uint16_t display) {
    APP_ERR("not there yet: icon %d not shown (refresh %u, display %u)", item, refresh, display);
    return -1;
}

extern "C" int HideBitmapItem(int item) {
    APP_ERR("not there yet: icon %d not hidden", item);
    return -1;
}

extern "C" int OsdItemShown(int item) {
    (void)item;
    return 0;  // no icon can have been shown
}

extern "C" int OsdInit(void) {
    APP_ERR("not there yet: no overlay regions");
    return -1;
}
