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

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Network bring-up and Wi-Fi hardware layer (pending_network.cc) ---- */
/* Start-up step: MAC file, Wi-Fi module detection, wired or Wi-Fi start and
 * the watcher thread NetStatusDetThread. 0 or -1. */
int NetworkBringUp(void);
/* 1 when the wired link was up at start-up (or since), else 0. */
int IsWiredMode(void);

/* ---- MP4 recording (pending_mp4.cc) ---- */
/* Lock and the thread Mp4ProcessThread. 0 or -1. */
int Mp4Init(void);
void MP4RecordStop(void);
/* 1 while a recording runs (the capture threads then hand it samples). */
int IsMp4Recording(void);
/* Writers called by the encoder thread with the pack's time stamp: one
 * H.264 NAL unit with its start code and NAL type; one JPEG picture. */
void Mp4WriteH264(const uint8_t *nal, uint32_t len, uint32_t nal_type, uint64_t pts);
void Mp4WriteJpeg(const uint8_t *picture, uint32_t len, uint64_t pts);
/* A recording (kind 0) or picture-store (kind 1) name from the local time
 * now: day directory, file name with its extension. 0 or -1. */
typedef struct MediaPathRecord {
    char directory[64];
    char file_name[48];
    char extension[8];
} MediaPathRecord;
int BuildMediaPath(uint32_t kind, MediaPathRecord *record);

/* ---- Audio capture, talk-back and ring tones (pending_audio.cc) ---- */
int AudioInit(void);
/* Microphone level for the video profile type. */
void SetMicLevelForProfile(void);

/* ---- SD card (pending_card.cc) ---- */
/* The SD mutex and the thread CardPlugEventThread. 0 or -1. */
int CardPlugEventThreadStart(void);

/* ---- SDK start thread and device identity (pending_sdk_start.cc) ---- */
/* Thread body started by main with default attributes; detaches itself. */
void *IpcSdkThread(void *arg);
/* The firmware version text of SdkDeviceConfig ("2.2.16"), or NULL while
 * the SDK start thread has not filled the record. */
const char *SdkDeviceConfigVersion(void);

/* ---- Cloud time of the camera services (pending_sdk_time.cc) ---- */
/* Forward to kova_ipc_get_service_time_force (UTC posix seconds, zone offset
 * in seconds) and kova_ipc_check_in_dls (1 inside a daylight-saving
 * interval). 0 or the call's negative result. */
int AppSdkGetServiceTime(uint32_t *utc, int32_t *zone);
int AppSdkCheckInDls(uint32_t utc, uint32_t *in_dls);

/* ---- Device command loop (pending_command_loop.cc) ---- */
/* Posts an IndoorCmdMsg that the command loop sends later as a status
 * frame. 0 or -1. */
int PostIndoorCmd(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3);
/* Takes one posted IndoorCmdMsg without waiting and sends it. */
void FlushIndoorCmdQueue(void);
/* The command table: handles one frame fetched from the indoor unit. */
void HandleIndoorCommand(const IndoorFrame *frame);

/* ---- Settings files and data-point table (pending_settings.cc) ---- */
/* When online, reports the unlock data point of a door (241 for door 0,
 * 242 for door 1) with the state. */
void ReportUnlockState(int door, int state);

#ifdef __cplusplus
}
#endif

#endif /* APP_PENDING_H */
