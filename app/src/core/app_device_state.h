/*
 * DeviceState: the application's one shared state record, and the online
 * flag. The record is not locked as a whole; each field has one writer
 * thread or is a plain flag, so the fields are atomics (relaxed) and the
 * threads that read them see whole values.
 */
#ifndef APP_DEVICE_STATE_H
#define APP_DEVICE_STATE_H

#include "app_indoor_frame.h"

#include <atomic>
#include <cstdint>
#include <mutex>

/* Indicator states shown by the indoor unit (argument 2 of status frames). */
enum IndicatorState : uint32_t {
    INDICATOR_STARTING = 0,
    INDICATOR_WIFI_OFF = 1,
    INDICATOR_CLOUD_ONLINE = 2,
    INDICATOR_CONFIGURING = 3,
    INDICATOR_DOWNLOADING = 4,
    INDICATOR_CLOUD_OFFLINE = 7,
};

enum { SERIAL_PORT_COUNT = 3, SERIAL_INDOOR_PORT = 2 };

/* One serial port: its descriptor (-1 when not open) and receive state. The
 * receive state is touched only by the command-loop thread. */
struct SerialPortState {
    std::atomic<int> fd{-1};
    IndoorRxState rx{};
};

struct VideoProfileRequest {
    std::atomic<uint8_t> requested{0};
    std::atomic<uint8_t> current{0};
};

struct DeviceStateRecord {
    std::atomic<int32_t> talk_queue_id{0};
    std::atomic<int32_t> indoor_cmd_queue_id{0};
    std::atomic<int32_t> mp4_ctrl_queue_id{0};
    std::atomic<int32_t> card_event_queue_id{0};
    std::atomic<uint8_t> sd_driver_loaded{0};
    std::atomic<uint32_t> indicator_state{0};
    std::atomic<uint32_t> sd_state{0};
    std::atomic<uint32_t> card_operation_done{0};
    std::atomic<uint8_t> wifi_enabled{0};
    std::atomic<uint8_t> speaker_active{0};
    /* 0 idle, 2 MP4 recording, 4 playback browsing, 5 and 6 card upgrade */
    std::atomic<uint8_t> activity_mode{0};
    std::atomic<uint32_t> alarm_on{0};
    std::atomic<uint8_t> live_viewer_count{0};
    std::atomic<uint8_t> live_flag{0};
    /* year (full), month, day, hour, minute, second */
    std::atomic<uint32_t> command_date[6]{};
    /* waits before video starts after a door powers on, in 10 ms ticks */
    std::atomic<uint32_t> door_open_wait[2]{};
    std::atomic<uint8_t> indoor_audio_flag{0};
    std::atomic<uint8_t> mac_byte[2]{};  /* MAC bytes 4 and 5 */
    SerialPortState serial_port[SERIAL_PORT_COUNT];
    std::mutex network_mutex;
    std::atomic<int32_t> local_time_offset{0};
    /* frame size, quality and rate codes */
    VideoProfileRequest video_profile[3];
};

extern DeviceStateRecord DeviceState;

/* Set to 1 by the network-status callback on the first cloud-online status
 * and never cleared. */
extern std::atomic<uint32_t> g_device_online;

/* Start-up defaults: both door-open waits 300, no live viewer, live flag 0,
 * activity mode 0. */
void DeviceStateDefaults();

/* True when the online flag is 1. */
bool IsDeviceOnline();

#endif /* APP_DEVICE_STATE_H */
