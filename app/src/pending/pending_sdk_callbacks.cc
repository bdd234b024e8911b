// SDK callbacks of the application (reset, doorbell notification, motion
// trigger): not built yet.
#include "app_log.h"
#include "app_pending.h"

#include <pthread.h>

extern "C" void IPC_APP_reset_system_cb(int kind) {
    APP_ERR("not there yet: factory reset (kind %d) not done", kind);
}

extern "C" void *SendImageThread(void *arg) {
    (void)arg;
    pthread_detach(pthread_self());
    APP_ERR("not there yet: no doorbell notification sent");
    return nullptr;
}

extern "C" void RaiseMotionTrigger(void) { APP_ERR("not there yet: no motion thread to trigger"); }
