// The table of outside calls, starting with the real functions.
#include "app_sdk_test_hooks.h"
#include "sdk_ports.h"

#include "app_audio.h"
#include "app_sdk.h"
#include "app_channel.h"
#include "app_flash_guard.h"
#include "app_gpio.h"
#include "app_record.h"
#include "app_sd_card.h"
#include "app_serial_link.h"
#include "app_settings.h"
#include "app_talk_loop.h"
#include "board/board.h"
#include "kova_ipc_notify.h"
#include "kova_ipc_p2p.h"
#include "kova_ipc_video_msg.h"
#include "kova_stream_storage.h"
#include "media_feed.h"
#include "osd/app_osd.h"
#include "kova_ipc_skill.h"
#include "kova_ipc_webrtc.h"
#include "video/app_video.h"
#include "video/app_video_internal.h"

#include <pthread.h>

#include <string>

namespace {

// Fills one table by value. Functions whose signature matches a field exactly are assigned
// directly, so a changed signature stops the build here; the others go through small lambdas that
// adapt types or add steps. The lambdas capture nothing, since only such a lambda converts to the
// plain function pointers SdkPorts holds. The empty braces null each entry first, so a field added
// to SdkPorts but not assigned here stays null and crashes when called.
SdkPorts make_real() {
    SdkPorts p{};
    // The folder name is appended to storage_path as it stands, so the path must end with a slash:
    // "/DeviceInfo/kova/" gives "/DeviceInfo/kova/held_rings", the folder that the factory reset's
    // wipe removes. The rings step runs whatever the SDK's init returned, and the caller gets the
    // init's result.
    p.init_sdk = [](const IpcSdkInitParam *param) -> int {
        const int r = kova_ipc_init_sdk(param);
        // Rings not out when the station last stopped ring now, late, with
        // their own press times; new ones are kept beside the SDK's files.
        kova_ipc_notify_keep_rings((std::string(param->storage_path) + "held_rings").c_str());
        return r;
    };
    p.start_sdk = [](int mode, const char *token) -> int { return kova_ipc_start_sdk(mode, token); };
    // The cast keeps the bits, so a negative level would arrive as a huge one: -1 becomes
    // 4294967295.
    p.set_log_attr = [](int level) -> int { return kova_ipc_set_log_attr(static_cast<uint32_t>(level)); };
    p.sdk_banner = kova_ipc_get_sdk_info;
    p.get_service_time_force = [](uint32_t *utc, int32_t *zone) -> int {
        return kova_ipc_get_service_time_force(utc, zone);
    };
    p.upload_skills = [] { return static_cast<int>(kova_ipc_upload_skills()); };
    p.firmware_upgrade_start = [](const fw_ug *fw, ug_data_cb d, ug_notify_cb n, void *arg) -> int {
        return kova_ipc_firmware_upgrade_start(fw, d, n, arg);
    };
    p.upgrade_progress_report = [](uint32_t percent) -> int { return kova_ipc_upgrade_progress_report(percent); };
    p.firmware_not_burned = [] { kova_ipc_firmware_not_burned(); };
    p.notify_door_bell_press = [](uint32_t kind, const uint8_t *data, uint32_t size, uint32_t type,
                                  uint32_t pressed) -> int {
        return kova_ipc_notify_door_bell_ring_at(kind, data, size, type, pressed);
    };
    p.notify_door_bell_picture = [](const uint8_t *data, uint32_t size, uint32_t type, uint32_t pressed) -> int {
        return kova_ipc_notify_door_bell_picture_at(data, size, type, pressed);
    };
    p.notify_motion_detect = [](const uint8_t *data, uint32_t size, uint32_t type) -> int {
        return kova_ipc_notify_motion_detect(data, size, type);
    };
    p.settle_notifications = [](uint32_t wait_ms) -> int { return kova_ipc_notify_settle(wait_ms); };
    p.tranfser_init = kova_ipc_tranfser_init;
    p.set_key_frame_request = kova_ipc_webrtc_set_key_frame_request;
    p.video_msg_init = kova_ipc_video_msg_init;
    p.ss_pb_set_status = kova_ipc_ss_pb_set_status;
    p.ss_pb_stop = kova_ipc_ss_pb_stop;
    p.ss_download_pre = kova_ipc_ss_donwload_pre;
    p.ss_download_set_status = kova_ipc_ss_download_set_status;
    p.set_download_end = kova_ipc_ss_download_set_end_cb;
    p.download_status = kova_ipc_4_app_download_status;
    p.playback_send_finish = kova_ipc_playback_send_finish;
    p.p2p_client_connected = kova_ipc_p2p_client_connected;
    p.init_cloud_storage = InitCloudStorage;
    p.init_media_info = InitMediaInfo;
    p.init_ring_buffer = InitRingBuffer;
    p.init_stream_storage = InitStreamStorage;
    p.post_indoor_cmd = PostIndoorCmd;
    p.send_indoor_status = SendIndoorStatusFrame;
    p.set_indicator_event = SetIndicatorEvent;
    p.send_server_time = SendServerTime;
    p.show_item = ShowBitmapItem;
    p.hide_item = HideBitmapItem;
    p.set_speaker_volume = SetSpeakerVolume;
    p.audio_path = Per_CtrAudioChannel;
    p.send_frame_to_ao = SendFrameToAo;
    p.ring_tone_playing = IsRingTonePlaying;
    // The profile is loaded at each call, so a change made after the table was built is seen.
    p.video_profile_type = [] { return video::g_profile.type.load(); };
    p.set_video_dynamics = SetVideoDynamicsInfo;
    p.capture_picture = CapturePicture;
    // Both counters are bound to slot 0, the one MotionPass captures into with capture_picture(0).
    // It reads this count before asking: with 7 requests made, its own picture is ticket 8.
    p.picture_requests = [] { return CaptureSlotRequests(0); };
    p.picture_written = [] { return CaptureSlotWritten(0); };
    p.post_mp4_ctrl = PostMp4Ctrl;
    p.mp4_recording = IsMp4Recording;
    p.seek_month = SeekFileByMonth;
    p.seek_day = SeekFileInfoByDate;
    p.start_playback = StartPlayback;
    p.stop_playback = StopPlayback;
    p.stop_playback_of = StopPlaybackOf;
    p.pause_playback = PausePlayback;
    p.resume_playback = ResumePlayback;
    p.set_playback_end = SetPlaybackEndCallback;
    p.load_channel_names = LoadChannelNames;
    p.report_initial_dps = ReportInitialDps;
    p.responed_doorbell = ResponedDoorbell;
    // The thread starts joinable and its handle is dropped here, so nobody can join it: the body
    // has to detach itself, as thread_md_proc does first. The body's argument is null. A failure
    // comes back as pthread_create's own error number, not through errno.
    p.start_thread = [](void *(*body)(void *)) {
        pthread_t t;
        return pthread_create(&t, nullptr, body, nullptr);
    };
    // The order matters: everything that must finish does so before the reboot call, which comes
    // last. A factory reset has already settled the door reports and held the flash when it gets
    // here, so on that path both waits are entered a second time.
    p.restart_board = [](const char *reason) {
        DoorReportsSettleForRestart();  // a press just before rings once, not lost nor twice
        FlashHoldForRestart();  // never in the middle of a flash write
        // the running recording is closed and named before the process goes
        MP4RecordStopForExit(MP4_EXIT_CLOSE_MS);
        board_reboot(reason);
    };
    return p;
}

}  // namespace

// Each call builds a new table, so a caller may change its copy without touching the one in use,
// or assign it back to undo replaced entries.
SdkPorts SdkRealPorts() { return make_real(); }

// Built on the first call, which the language makes safe when several threads arrive together. The
// reference lets a replaced entry reach all later callers, but the entries are plain pointers
// without a lock: replace them before other threads call through the table.
SdkPorts &AppSdkPorts() {
    static SdkPorts ports = make_real();
    return ports;
}
