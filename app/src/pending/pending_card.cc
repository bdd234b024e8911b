// SD card management: not built yet.
#include "app_log.h"
#include "app_pending.h"

// The thread start reports -1, while connect and disconnect return nothing, so their callers learn
// of the refusal only from the log.
extern "C" int CardPlugEventThreadStart(void) {
    APP_ERR("not there yet: no CardPlugEventThread");
    return -1;
}

extern "C" void ConnectSDCard(void) { APP_ERR("not there yet: card driver not loaded, no card connected"); }

extern "C" void DisconnectSDCard(void) { APP_ERR("not there yet: card not handed over"); }
