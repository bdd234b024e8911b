// Everything the SDK glue of the application calls outside itself, as one
// table: the camera SDK's calls and the application's own devices (indoor
// unit, overlay, audio, recording, video). The table starts with the real
// functions; tests put recorders in their place (app_sdk_test_hooks.h).
#ifndef APP_SDK_PORTS_H
#define APP_SDK_PORTS_H

#include "app_record.h"
#include "app_sdk.h"
#include "gw_cntl.h"
#include "kova_ipc_api.h"
#include "kova_ipc_p2p.h"
#include "kova_stream_storage.h"
#include "kova/media_types.h"

#include <cstdint>

struct SdkPorts {
    // ---- Camera SDK ----
    int (*init_sdk)(const IpcSdkInitParam *param);
    int (*start_sdk)(int mode, const char *token);
    int (*set_log_attr)(int level);
    const char *(*sdk_banner)();
    int (*get_service_time_force)(uint32_t *utc, int32_t *zone);
    int (*upload_skills)();
    int (*firmware_upgrade_start)(const fw_ug *fw, ug_data_cb data_cb, ug_notify_cb notify_cb, void *arg);
    int (*upgrade_progress_report)(uint32_t percent);
    // The downloaded image will not be burned; returns at once.
    void (*firmware_not_burned)();
    // A doorbell press made at the given time (UTC seconds).
    int (*notify_door_bell_press)(uint32_t kind, const uint8_t *data, uint32_t size, uint32_t type, uint32_t pressed);
    // The picture of a press rung without one (kind 0, no data), once written.
    int (*notify_door_bell_picture)(const uint8_t *data, uint32_t size, uint32_t type, uint32_t pressed);
    int (*notify_motion_detect)(const uint8_t *data, uint32_t size, uint32_t type);
    // Waits at most wait_ms for the door reports not out yet: 1 once none is left.
    int (*settle_notifications)(uint32_t wait_ms);
    int (*tranfser_init)(const P2pTransferInitParam *param);
    // A WebRTC viewer's request for a key frame reaches this one.
    void (*set_key_frame_request)(void (*request)(void));
    int (*video_msg_init)(const StreamMediaInfo *info, uint32_t type, uint32_t duration);
    int (*ss_pb_set_status)(uint32_t slot, uint32_t status);
    int (*ss_pb_stop)(uint32_t slot);
    int (*ss_download_pre)(uint32_t slot, const SsPbFragment *request);
    int (*ss_download_set_status)(uint32_t slot, uint32_t status);
    // A download that ends by itself (sent whole or failed) reaches this one.
    void (*set_download_end)(void (*ended)(uint32_t slot));
    int (*download_status)(uint32_t client, int status);
    int (*playback_send_finish)(int client);
    // 1 while a phone's session holds the client's slot.
    int (*p2p_client_connected)(uint32_t client);
    int (*init_cloud_storage)();
    void (*init_media_info)();
    int (*init_ring_buffer)();
    int (*init_stream_storage)(const char *path);
    // ---- Indoor unit ----
    int (*post_indoor_cmd)(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3);
    int (*send_indoor_status)(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3);
    void (*set_indicator_event)(int event);
    int (*send_server_time)();
    // ---- Overlay, audio, video ----
    int (*show_item)(int item, uint16_t refresh, uint16_t display);
    int (*hide_item)(int item);
    void (*set_speaker_volume)(uint8_t quiet);
    int (*audio_path)(int path);
    int (*send_frame_to_ao)(const uint8_t *pcm, uint32_t len);
    uint8_t (*ring_tone_playing)();
    uint32_t (*video_profile_type)();
    int (*set_video_dynamics)(int type);
    void (*capture_picture)(uint16_t kind);
    // Tickets of the automatic picture (slot 0): requests made so far, and
    // the latest request whose picture is written whole.
    uint64_t (*picture_requests)();
    uint64_t (*picture_written)();
    // ---- Recording and playback ----
    int (*post_mp4_ctrl)(uint8_t order, uint8_t feedback, uint8_t disconnect, uint8_t fourth);
    int (*mp4_recording)();
    void (*seek_month)(MonthQuery *query);
    int (*seek_day)(DayQuery *query);
    int (*start_playback)(uint32_t play_time, uint32_t file_start, uint32_t file_end, uint8_t client);
    void (*stop_playback)();
    // A phone's own orders: only its own playback is stopped, paused or resumed.
    void (*stop_playback_of)(uint8_t client);
    void (*pause_playback)(uint8_t client);
    void (*resume_playback)(uint8_t client);
    // A playback that ends without its phone's stop reaches this one.
    void (*set_playback_end)(void (*ended)(uint8_t client));
    // ---- Settings ----
    void (*load_channel_names)();
    void (*report_initial_dps)();
    void (*responed_doorbell)(int door, int state);
    // ---- Threads and power ----
    // Starts a detached thread with default attributes: 0 or the error.
    int (*start_thread)(void *(*body)(void *));
    void (*restart_board)(const char *reason);
};

// The table in use.
SdkPorts &AppSdkPorts();

#endif  // APP_SDK_PORTS_H
