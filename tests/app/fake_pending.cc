// Fakes for the placeholders the countdown actions reach: pending_network.cc,
// pending_mp4.cc, pending_command_loop.cc,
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
int IsMp4Recording(void) { return 0; }
void Mp4WriteH264(const uint8_t *, uint32_t len, uint32_t type, uint64_t) {
    record_call("Mp4WriteH264 %u %u", len, type);
}
void Mp4WriteJpeg(const uint8_t *, uint32_t len, uint64_t) { record_call("Mp4WriteJpeg %u", len); }
int BuildMediaPath(uint32_t kind, MediaPathRecord *) {
    record_call("BuildMediaPath %u", kind);
    return -1;
}

// pending_command_loop.cc
int PostIndoorCmd(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3) {
    record_call("PostIndoorCmd %u %u %u %u", cmd, a1, a2, a3);
    return 0;
}
void FlushIndoorCmdQueue(void) {}
void HandleIndoorCommand(const IndoorFrame *f) { record_call("HandleIndoorCommand %u", f->b[1]); }

// pending_settings.cc
void ReportUnlockState(int door, int state) { record_call("ReportUnlockState %d %d", door, state); }

}  // extern "C"
