// Audio capture and output: not built yet.
#include "app_log.h"
#include "app_pending.h"

// Each call only logs an error and touches no sound state; the two that return a value give -1, so
// callers see failure.
extern "C" int AudioInit(void) {
    APP_ERR("not there yet: no audio input, output or capture thread");
    return -1;
}

extern "C" void SetMicLevelForProfile(void) { APP_ERR("not there yet: microphone level not set"); }

extern "C" int PlayRingTone(uint32_t index, uint8_t volume) {
    APP_ERR("not there yet: ring tone %u (volume %u) not played", index, volume);
    return -1;
}
