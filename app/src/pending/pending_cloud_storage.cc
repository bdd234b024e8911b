// The cloud-storage uploader: not built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int InitCloudStorage(void) {
    APP_ERR("not there yet: no cloud storage");
    return -1;
}
