// Fakes for what the countdown actions and the command table reach: the DP
// report (sdk/sdk_dp_report.cc), sdk/app_sdk_storage.cc, the overlay, the
// audio, the SDK callbacks that stand alone in their files for this
// (sdk/sdk_reset.cc, sdk/sdk_doorbell_press.cc, sdk/sdk_motion_trigger.cc);
// and the MP4 recording and card format.
#include "app_audio.h"
#include "app_record.h"
#include "app_sdk.h"
#include "app_sdk_dp.h"
#include "app_sdk_storage.h"
#include "board/board.h"
#include "fake_calls.h"
#include "kova/media_types.h"
#include "kova_stream_storage.h"

#include <atomic>


using fake::record_call;

namespace fake {
namespace {
std::atomic<bool> g_report_reads_network{false};
}
void set_report_reads_network(bool on) { g_report_reads_network.store(on); }
bool report_reads_network() { return g_report_reads_network.load(); }
}  // namespace fake

extern "C" {

// The MP4 recording (app/src/record/mp4_record.cc), every call of it: the
// command loop's tests see its orders, not files.
int Mp4Init(void) {
    record_call("Mp4Init");
    return -1;
}
int MP4RecordStart(void) {
    record_call("MP4RecordStart");
    return -1;
}
void MP4RecordStop(void) { record_call("MP4RecordStop"); }
void Mp4ReleaseCard(int feedback) { record_call("Mp4ReleaseCard %d", feedback); }
int MP4RecordStopForExit(uint32_t ms) {
    record_call("MP4RecordStopForExit %u", ms);
    return 0;
}
int IsMp4Recording(void) { return fake::recording() ? 1 : 0; }
void Mp4WriteH264(const uint8_t *, uint32_t len, uint32_t type, uint64_t) {
    record_call("Mp4WriteH264 %u %u", len, type);
}
void Mp4WriteJpeg(const uint8_t *, uint32_t len, uint64_t) { record_call("Mp4WriteJpeg %u", len); }
void Mp4WriteAac(const uint8_t *, uint32_t len) { record_call("Mp4WriteAac %u", len); }
void Mp4WritePcm(const uint8_t *, uint32_t len) { record_call("Mp4WritePcm %u", len); }
int BuildMediaPath(uint32_t kind, MediaPathRecord *) {
    record_call("BuildMediaPath %u", kind);
    return -1;
}

// sdk/sdk_dp_report.cc: when asked, the report reads the network state
// through a shell tool first, as the SDK's report does.
int AppSdkDpReport(uint8_t dpid, uint32_t type, uint32_t value, const char *text) {
    if (fake::report_reads_network()) board_system("iwconfig wlan0");
    record_call("AppSdkDpReport %u %u %u %s", dpid, type, value, text ? text : "-");
    return 0;
}

// sdk/app_sdk_storage.cc
int AppSsSetWriteMode(int mode) {
    record_call("AppSsSetWriteMode %d", mode);
    return 0;
}
int AppSsPbStopAll(void) {
    record_call("AppSsPbStopAll");
    return 0;
}
int kova_ipc_ss_init(const char *base_path, const StreamMediaInfo *, uint32_t max_events) {
    record_call("kova_ipc_ss_init %s %u", base_path ? base_path : "-", max_events);
    return 0;
}

// The card format (app/src/record/sd_space.cc; nothing here calls the
// clean-up beside it).
int FormatSDCard(void) {
    record_call("FormatSDCard");
    return fake::format_result();
}

// The overlay (osd/osd_bitmap.cc)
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
int OsdItemShown(int item) { return fake::icon_shown(item) ? 1 : 0; }
// The overlay's rebuild pair (the program's own overlay is not linked
// into these tests: the fakes above stand in for all of it).
uint32_t OsdHideForRebuild(void) { return 0; }
void OsdShowAgain(uint32_t) {}


// The audio (audio/audio_init.cc, audio/ring_tone.cc)
int AudioInit(void) {
    record_call("AudioInit");
    return -1;
}
void SetMicLevelForProfile(void) { fake::checkpoint("SetMicLevelForProfile"); }  // within a video rebuild
int PlayRingTone(uint32_t index, uint8_t volume) {
    record_call("PlayRingTone %u %u", index, volume);
    return 0;
}

// sdk/sdk_reset.cc, sdk/sdk_doorbell_press.cc, sdk/sdk_motion_trigger.cc
void IPC_APP_reset_system_cb(int kind) { record_call("IPC_APP_reset_system_cb %d", kind); }
void CloudUpgradeNotBurned(void) { record_call("CloudUpgradeNotBurned"); }
int FactoryResetFinishPending(void) { return 0; }
void DoorbellPressed(void) { record_call("DoorbellPressed"); }
void DoorReportsSettleForRestart(void) { record_call("DoorReportsSettleForRestart"); }
void RaiseMotionTrigger(void) { record_call("RaiseMotionTrigger"); }
int PhoneBrowsing(void) {
    if (!fake::phone_browsing()) return 0;
    record_call("PhoneBrowsing");
    return 1;
}

}  // extern "C"

// sdk/sdk_reset.cc (C++ linkage)
void SdkResetSetStepHook(void (*)(int)) {}
