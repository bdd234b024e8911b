// Fakes for the placeholders the countdown actions reach: pending_network.cc,
// pending_mp4.cc, pending_video.cc, pending_command_loop.cc,
// pending_settings.cc and pending_overlay.cc.
#include "app_pending.h"
#include "fake_pending.h"

using fake::record_call;

extern "C" {

// pending_network.cc
int NetworkBringUp(void) {
    record_call("NetworkBringUp");
    return -1;
}
int IsWiredMode(void) { return 0; }

// pending_mp4.cc
int Mp4Init(void) {
    record_call("Mp4Init");
    return -1;
}
void MP4RecordStop(void) { record_call("MP4RecordStop"); }

// pending_video.cc
int SysInit(void) {
    record_call("SysInit");
    return -1;
}
int SetVideoDynamicsInfo(int r) {
    record_call("SetVideoDynamicsInfo %d", r);
    return -1;
}
int VideoInit(void) {
    record_call("VideoInit");
    return -1;
}
void RequestKeyFrames(void) { record_call("RequestKeyFrames"); }
void CaptureSlotSetPending(int slot) { record_call("CaptureSlotSetPending %d", slot); }

// pending_command_loop.cc
int PostIndoorCmd(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3) {
    record_call("PostIndoorCmd %u %u %u %u", cmd, a1, a2, a3);
    return 0;
}
void FlushIndoorCmdQueue(void) {}
void HandleIndoorCommand(const IndoorFrame *f) { record_call("HandleIndoorCommand %u", f->b[1]); }

// pending_settings.cc
void ReportUnlockState(int door, int state) { record_call("ReportUnlockState %d %d", door, state); }

// pending_overlay.cc
int ShowBitmapItem(int item, uint16_t refresh, uint16_t display) {
    record_call("ShowBitmapItem %d %u %u", item, refresh, display);
    return 0;
}
int HideBitmapItem(int item) {
    record_call("HideBitmapItem %d", item);
    return 0;
}
int OsdItemShown(int item) { return fake::icon_shown(item) ? 1 : 0; }

}  // extern "C"
