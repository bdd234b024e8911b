// The motion trigger's raise, alone here so that the command loop's tests
// can stand in for it.
#include "app_sdk.h"
#include "sdk_internal.h"

extern "C" void RaiseMotionTrigger(void) { g_motion_trigger.store(1); }
