// MP4 recording: not built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int Mp4Init(void) {
    APP_ERR("not there yet: no MP4 control, no Mp4ProcessThread");
    return -1;
}

extern "C" void MP4RecordStop(void) { APP_ERR("not there yet: no recording to stop"); }
