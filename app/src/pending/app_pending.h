/*
 * Calls the station program makes into parts of the application and of the
 * camera services that are not built yet. Each lives in a small file of its
 * own group here; until its real implementation replaces it, it prints in
 * the error form that it is not there yet and reports failure (or does
 * nothing, where doing nothing is the truth: there is nothing queued to
 * flush, no version known yet). None of them pretends to succeed.
 */
#ifndef APP_PENDING_H
#define APP_PENDING_H

#include "app_indoor_frame.h"
#include "app_network.h" /* network bring-up is built; callers found it here */
#include "app_record.h"  /* and MP4 recording, the recording index and playback */
#include "app_sd_card.h" /* so is the SD card */
#include "app_audio.h"   /* and the audio */
#include "kova/media_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Playback frames to a phone session (pending_playback.cc) ---- */
/* A video frame: codec (2 H.264), frame type (1 key frame), data, size,
 * pts and timestamp. */
typedef struct P2pVideoFrame {
    uint32_t codec;
    uint32_t frame_type;
    uint8_t *data;
    uint32_t size;
    uint64_t pts;
    uint64_t timestamp;
} P2pVideoFrame;
/* An audio frame: codec (101 PCM), sample rate, data bits, channels (0
 * mono), data, size, pts and timestamp. */
typedef struct P2pAudioFrame {
    uint32_t codec;
    uint32_t sample_rate;
    uint32_t data_bits;
    uint32_t channels;
    uint8_t *data;
    uint32_t size;
    uint64_t pts;
    uint64_t timestamp;
} P2pAudioFrame;
/* Frames of a playback to a session client, and the playback's end. 0 or
 * the session's negative result. */
int kova_ipc_playback_send_video_frame(int client, const P2pVideoFrame *frame);
int kova_ipc_playback_send_audio_frame(int client, const P2pAudioFrame *frame);
int kova_ipc_playback_send_finish(int client);

/* ---- SDK start thread and device identity (pending_sdk_start.cc) ---- */
/* Thread body started by main with default attributes; detaches itself. */
void *IpcSdkThread(void *arg);
/* The firmware version text of SdkDeviceConfig ("2.2.16"), or NULL while
 * the SDK start thread has not filled the record. */
const char *SdkDeviceConfigVersion(void);

/* ---- Cloud time of the camera services (app_sdk_time.cc) ---- */
/* Forward to kova_ipc_get_service_time_force (UTC posix seconds, zone offset
 * in seconds) and kova_ipc_check_in_dls (1 inside a daylight-saving
 * interval). 0 or the call's negative result. */
int AppSdkGetServiceTime(uint32_t *utc, int32_t *zone);
int AppSdkCheckInDls(uint32_t utc, uint32_t *in_dls);

/* ---- Data points of the cloud (pending_sdk_dp.cc) ---- */
/* DP value types. */
enum { DP_TYPE_BOOL = 0, DP_TYPE_VALUE = 1, DP_TYPE_STRING = 2, DP_TYPE_ENUM = 3, DP_TYPE_BITMAP = 4 };
/* One DP entry of a command as the DP engine hands it over: id, type and
 * the value (a number, or the text of string and enum entries). */
typedef struct obj_dp_rec {
    uint8_t dpid;
    uint8_t type;
    uint32_t value;
    const char *text;
} obj_dp_rec;
/* A command: its entries. */
typedef struct obj_dp_cmd {
    uint32_t cnt;
    const obj_dp_rec *dps;
} obj_dp_cmd;
/* A query: the ids asked for. */
typedef struct dp_query_rec {
    uint32_t cnt;
    const uint8_t *dpid;
} dp_query_rec;
/* Forward to kova_ipc_dp_report with no sub-device and a count of 1: bool
 * and value DPs carry `value`, enum and string DPs `text`. 0 or the call's
 * negative result. */
int AppSdkDpReport(uint8_t dpid, uint32_t type, uint32_t value, const char *text);

/* ---- SD stream storage (pending_sdk_storage.cc) ---- */
/* Forward to kova_ipc_ss_set_write_mode (0 none, 1 events, 2 continuous)
 * and kova_ipc_ss_pb_stop_all. 0 or the call's negative result. */
int AppSsSetWriteMode(int mode);
int AppSsPbStopAll(void);
/* Starts stream storage on the card's base path with the media description
 * and the most events a day keeps. 0, -1 or -2. */
int kova_ipc_ss_init(const char *base_path, const StreamMediaInfo *info, uint32_t max_events);

/* ---- SDK callbacks of the application (pending_sdk_callbacks.cc) ---- */
/* Factory reset: answers command 3, wipes the settings and reboots. */
void IPC_APP_reset_system_cb(int kind);
/* Thread body (detaches itself): the doorbell notification with a snapshot
 * after a call. */
void *SendImageThread(void *arg);
/* Raises the motion trigger that thread_md_proc acts on. */
void RaiseMotionTrigger(void);


#ifdef __cplusplus
}
#endif

#endif /* APP_PENDING_H */
