// Video pipeline and encoder thread: not built yet.
#include "app_log.h"
#include "app_pending.h"

// Each call logs and changes nothing; the three that return a value give -1, the key-frame and
// capture-slot requests return nothing.
extern "C" int SysInit(void) {
    APP_ERR("not there yet: no media system, overlay or encoder thread");
    return -1;
}

extern "C" int SetVideoDynamicsInfo(int during_recording) {
    APP_ERR("not there yet: video profile %d not applied", during_recording);
    return -1;
}

extern "C" int VideoInit(void) {
    APP_ERR("not there yet: no video pipeline");
    return -1;
}

extern "C" void RequestKeyFrames(void) { APP_ERR("not there yet: no encoder to ask for key frames"); }

// Slot 0 is logged as A and any other value, 2 or -1 included, as B.
extern "C" void CaptureSlotSetPending(int slot) {
    APP_ERR("not there yet: capture slot %c not raised", slot == 0 ? 'A' : 'B');
}
