/*
 * SD stream storage: records the main video channel and the audio channel
 * of the media ring buffer onto the SD card, one directory per event
 *
 *   <base>/DCIM/YYYY/MM/DD/<start posix s>_<duration s, 4 digits>/
 *       .info        {"version":1,"eventType":N,"codec":N}
 *       0000.media   slices of about ten seconds: MediaFrameHeader + data
 *       0010.media   named by their start, seconds after the event start
 *
 * (an event still running, or cut by a power loss before recovery, ends in
 * "_0000"); watches the card (data point 110) and deletes the oldest events
 * when space runs low; and reads the recordings back for playback and
 * download in ten slots.
 */
#ifndef KOVA_STREAM_STORAGE_H
#define KOVA_STREAM_STORAGE_H

#include <stdint.h>

#include "kova/media_types.h"
#include "kova_media_frame_header.h"
#include "kova_ss_card_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Recording -------------------------------------------------------- */

#define SS_WRITE_MODE_NONE 0
#define SS_WRITE_MODE_EVENT 1
#define SS_WRITE_MODE_ALL 2

/* Recording status (kova_ipc_ss_get_status). */
#define SS_STATUS_IDLE 0
#define SS_STATUS_START 1
#define SS_STATUS_RECORDING 2
#define SS_STATUS_STOP 3
#define SS_STATUS_RESTART 4
#define SS_STATUS_PATH_ERR 5

/* Starts the disk monitor for the card at base_path; the recorder itself
 * starts once the card is writable. 0; -2 null/empty path or video codec of
 * channel 0 above 98; -1 already initialised or the thread failed. */
int kova_ipc_ss_init(const char *base_path, const StreamMediaInfo *info, uint32_t max_events_per_day);
/* Called by the disk monitor when the card is writable: makes DCIM, brings
 * back events a power loss left unfinished, sizes the buffer and starts the
 * recording thread (once). 0, -1, -2. */
int __kova_ipc_ss_init_real(const char *base_path, const StreamMediaInfo *info);
/* Stops everything: threads joined, buffer freed. */
void kova_ipc_ss_uninit(void);

/* 0 off, 1 events only, 2 continuous. 0; -1 not ready; -2 mode above 2. */
int kova_ipc_ss_set_write_mode(uint32_t mode);
uint32_t kova_ipc_ss_get_status(void);
int kova_ipc_ss_start_event(void);
int kova_ipc_ss_stop_event(void);
int kova_ipc_ss_start_event_by_type(uint32_t type);
int kova_ipc_ss_stop_event_by_type(uint32_t type);
/* Seconds recorded before the start request, 0..9. */
int kova_ipc_ss_set_pre_record_time(uint32_t secs);
/* Longest event, 0..600 s. */
int kova_ipc_ss_set_max_event_duration(uint32_t secs);

/* ---- Disk monitor --------------------------------------------------------- */

/* 1, 2, 3 an empty year, month or day directory removed; 4 an event
 * deleted; 5 nothing may be deleted now; 6 file-system error; 0 nothing
 * left to delete. */
int kova_ipc_ss_delete_oldest_event(void);
int kova_ipc_ss_delete_all_files(void);

/* ---- Playback and download -------------------------------------------------- */

#define SS_PB_SLOTS 10

/* One recorded event of a day query. */
typedef struct {
    uint32_t type;
    uint32_t start; /* posix s */
    uint32_t end;   /* posix s */
} SsPbEvent;

/* A day's list (malloc'd by kova_ipc_pb_query_by_day). */
typedef struct {
    uint32_t count;
    SsPbEvent events[];
} SsPbDayList;

/* A fragment of a recording as the phone asks for it. */
typedef struct {
    uint32_t channel;
    uint32_t start; /* posix s */
    uint32_t end;   /* posix s */
} SsPbFragment;

typedef void (*ss_pb_end_cb)(uint32_t slot, uint32_t a, uint32_t b);
/* The frame's type has 0x100 added for an H.265 event; timestamp is the
 * record's posix ms, pts its us. */
typedef void (*ss_pb_frame_cb)(uint32_t slot, const MediaFrame *frame);

/* Bit d (1..31) set for each recorded day of the month. Always 0. */
int kova_ipc_pb_query_by_month(uint32_t year, uint32_t month, uint32_t *day_bits);
/* The events of one day: 0; -2 null out or slot above 9; -3 no memory; -1
 * more event directories than the events a day may hold. Free with
 * kova_ipc_pb_query_free_ts_arr. */
int kova_ipc_pb_query_by_day(uint32_t slot, uint32_t year, uint32_t month, uint32_t day, SsPbDayList **out);
int kova_ipc_pb_query_free_ts_arr(SsPbDayList *list);

int kova_ipc_ss_pb_start(uint32_t slot, ss_pb_end_cb end_cb, ss_pb_frame_cb video_cb, ss_pb_frame_cb audio_cb);
int kova_ipc_ss_pb_seek(uint32_t slot, const SsPbFragment *fragment, uint32_t time);
/* 0 mute, 1 unmute, 2 pause, 3 resume. */
int kova_ipc_ss_pb_set_status(uint32_t slot, uint32_t status);
int kova_ipc_ss_pb_stop(uint32_t slot);
int kova_ipc_ss_pb_stop_all(void);

#define SS_DL_START 1
#define SS_DL_STOP 2
#define SS_DL_PAUSE 3
#define SS_DL_RESUME 4
#define SS_DL_CANCEL 5

/* Chooses the event that starts at request->start for the slot's download.
 * 0; -1 null request or no such event; -2 bad slot or a download running. */
int kova_ipc_ss_donwload_pre(uint32_t slot, const SsPbFragment *request);
int kova_ipc_ss_download_set_status(uint32_t slot, uint32_t state);
/* Called on the download's thread when a download ends by itself (sent
 * whole, or failed), after the peer was told; not for a stop or cancel.
 * Installed once at start-up; null for none. */
typedef void (*ss_download_end_cb)(uint32_t slot);
void kova_ipc_ss_download_set_end_cb(ss_download_end_cb cb);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_STREAM_STORAGE_H */
