// Fakes for the placeholders the countdown actions and the command table
// reach: pending_network.cc, pending_mp4.cc, pending_sdk_dp.cc,
// pending_sdk_storage.cc, pending_sd_record.cc, pending_overlay.cc, pending_card.cc, pending_audio.cc,
// pending_sdk_callbacks.cc and pending_wifi.cc.
#include "app_pending.h"
#include "fake_pending.h"

#include <pthread.h>

using fake::record_call;

extern "C" {

// pending_network.cc
int NetworkBringUp(void) {
    // The text is stored before any wait, so a test that holds this call can already see it in the
    // list while the caller is still blocked here.
    record_call("NetworkBringUp");
    return -1;
}
int IsWiredMode(void) { return fake::wired() ? 1 : 0; }

// pending_mp4.cc
int Mp4Init(void) {
    record_call("Mp4Init");
    return -1;
}
void MP4RecordStop(void) { record_call("MP4RecordStop"); }
int IsMp4Recording(void) { return fake::recording() ? 1 : 0; }
// Only the length and the type reach the text. The data pointer and the 64-bit argument are
// dropped, so tests can match sizes but not content.
void Mp4WriteH264(const uint8_t *, uint32_t len, uint32_t type, uint64_t) {
    record_call("Mp4WriteH264 %u %u", len, type);
}
void Mp4WriteJpeg(const uint8_t *, uint32_t len, uint64_t) { record_call("Mp4WriteJpeg %u", len); }
int BuildMediaPath(uint32_t kind, MediaPathRecord *) {
    // The caller's record is not written, so after this -1 it holds whatever the caller put there.
    record_call("BuildMediaPath %u", kind);
    return -1;
}

// pending_sdk_dp.cc
int AppSdkDpReport(uint8_t dpid, uint32_t type, uint32_t value, const char *text) {
    // A null text is written as "-", because a null pointer must not be given to %s: (5, 1, 2,
    // null) is recorded as "AppSdkDpReport 5 1 2 -".
    record_call("AppSdkDpReport %u %u %u %s", dpid, type, value, text ? text : "-");
    return 0;
}

// pending_sdk_storage.cc
int AppSsSetWriteMode(int mode) {
    record_call("AppSsSetWriteMode %d", mode);
    return 0;
}
int AppSsPbStopAll(void) {
    record_call("AppSsPbStopAll");
    return 0;
}

// pending_sd_record.cc
int FormatSDCard(void) {
    record_call("FormatSDCard");
    return 0;
}

// pending_overlay.cc
int OsdInit(void) {
    record_call("OsdInit");
    return -1;
}
int ShowBitmapItem(int item, uint16_t refresh, uint16_t display) {
    record_call("ShowBitmapItem %d %u %u", item, refresh, display);
    return 0;
}
int HideBitmapItem(int item) {
    record_call("HideBitmapItem %d", item);
    return 0;
}
// Answers from the table that fake::set_icon_shown fills, items 0 to 7; any other item counts as
// hidden. The query is not recorded, so it adds nothing to the order of calls.
int OsdItemShown(int item) { return fake::icon_shown(item) ? 1 : 0; }


// pending_card.cc
int CardPlugEventThreadStart(void) {
    record_call("CardPlugEventThreadStart");
    return -1;
}
void ConnectSDCard(void) { record_call("ConnectSDCard"); }
void DisconnectSDCard(void) { record_call("DisconnectSDCard"); }

// pending_audio.cc
int AudioInit(void) {
    record_call("AudioInit");
    return -1;
}
void SetMicLevelForProfile(void) {}
int PlayRingTone(uint32_t index, uint8_t volume) {
    record_call("PlayRingTone %u %u", index, volume);
    return 0;
}

// pending_sdk_callbacks.cc
void IPC_APP_reset_system_cb(int kind) { record_call("IPC_APP_reset_system_cb %d", kind); }
void *SendImageThread(void *) {
    // A detached thread gives back its resources when it ends, so no one may join it. This comes
    // before record_call, which can block for as long as a test holds the call.
    pthread_detach(pthread_self());
    record_call("SendImageThread");
    return nullptr;
}
void RaiseMotionTrigger(void) { record_call("RaiseMotionTrigger"); }

// pending_wifi.cc
int StartWifiStation(void) {
    record_call("StartWifiStation");
    return 0;
}
int WifiStartAccessPoint(void) {
    record_call("WifiStartAccessPoint");
    return 0;
}
uint32_t WifiRememberedMode(void) { return fake::wifi_mode(); }

}  // extern "C"
