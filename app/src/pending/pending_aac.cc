// The AAC encoder of the audio capture: not built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int InitAACEncoder(void) {
    APP_ERR("not there yet: no AAC encoder");
    return -1;
}

extern "C" void CloseAACEncoder(void) { APP_ERR("not there yet: no AAC encoder to close"); }
