// Settings files and data-point table: not built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" void ReportUnlockState(int door, int state) {
    APP_ERR("not there yet: unlock state %d of door %d not reported", state, door);
}

extern "C" void ResponedDoorbell(int door, int state) {
    APP_ERR("not there yet: door %d state %d not reported", door, state);
}
