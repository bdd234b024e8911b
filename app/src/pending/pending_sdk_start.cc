// SDK start thread and device identity: not built yet.
#include "app_log.h"
#include "app_pending.h"

#include <pthread.h>

extern "C" void *IpcSdkThread(void *arg) {
    (void)arg;
    pthread_detach(pthread_self());
    APP_ERR("not there yet: the SDK is not started, the device stays offline");
    fflush(stdout);
    return nullptr;
}

// Nothing has filled SdkDeviceConfig, so status frames carry 0 for the
// version digits, as they do on the device before the SDK thread runs.
extern "C" const char *SdkDeviceConfigVersion(void) { return nullptr; }
