// Network bring-up: not built yet.
#include "app_log.h"
#include "app_pending.h"

// Bring-up fails with -1, but the wired query has no error value: its 0 reads as not wired.
extern "C" int NetworkBringUp(void) {
    APP_ERR("not there yet: no network bring-up, no NetStatusDetThread");
    return -1;
}

extern "C" int IsWiredMode(void) {
    APP_ERR("not there yet: wired mode unknown, reported as not wired");
    return 0;
}
