// A downloaded firmware image that will not be burned: the SDK tells the
// cloud the upgrade failed. Alone in its file so that the indoor unit's
// commands reach it without the rest of the SDK glue.
#include "app_sdk.h"
#include "sdk_ports.h"

extern "C" void CloudUpgradeNotBurned(void) { AppSdkPorts().firmware_not_burned(); }
