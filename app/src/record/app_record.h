/*
 * MP4 recording to the SD card, the recording index the phone app browses,
 * MP4 playback to a phone session, and the card's free-space clean-up and
 * format.
 *
 * Recordings live in "/mnt/sdcard/DVR/YYYYMMDD/". While one is written its
 * file is named by its local start time, "HHMMSS.mp4"; only once it is
 * whole on the card (closed, synced) does it get its final name
 * "HHMMSS_HHMMSS.mp4" (start and end). A file still named "HHMMSS.mp4" is
 * a recording that never finished (a power cut, a crash, a card pulled):
 * it is never listed. Each time the card becomes usable the control thread
 * finishes every such file from the journal in its media data, up to its
 * last whole sample, stepping over records damaged on the card, and gives
 * it the name its close would have given; a file without a single picture
 * (H.264 or JPEG) is deleted. One that cannot be read stays and is the
 * first the clean-up deletes.
 */
#ifndef APP_RECORD_H
#define APP_RECORD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Recording ----------------------------------------------------------- */

/* Starts the MP4 control thread Mp4ProcessThread. 0 or -1. */
int Mp4Init(void);
/* Opens a new recording (free space, day directory, file, the JPEG, AAC and
 * "priv" tracks; the H.264 track follows with the first key frame). 0, or
 * -1 when one runs already or the card has no room or no file. */
int MP4RecordStart(void);
/* Ends the recording that runs (if any): the file is closed, synced and
 * given its final name before this returns, when the card is usable. */
void MP4RecordStop(void);
/* Frees the card of readers and writers before it is taken away: a phone's
 * playback stops, and a running recording ends as a stop order ends it
 * (closed and named, activity mode back to idle, and with feedback the
 * indoor unit told with command 37). Returns once both are done. */
void Mp4ReleaseCard(int feedback);
/* Ends the running recording before the process goes (a reboot, a reset,
 * a stop signal): as MP4RecordStop, but waits at most within_ms for the
 * close, so that a card that hangs never holds the way out. 0 when the
 * recording (if any) was closed in time, -1 when not. */
int MP4RecordStopForExit(uint32_t within_ms);
/* How long the ways out wait for a recording's close: long enough for a
 * close on a slow card or a busy machine to finish (it ends at once when
 * the close does), bounded so that a card that hangs never holds the way
 * out. */
#define MP4_EXIT_CLOSE_MS 30000u
/* 1 while a recording runs (the capture threads then hand it samples). */
int IsMp4Recording(void);

/* Writers, called by the capture threads (the video ones with the pack's
 * capture time in microseconds: a picture lasts until the next one's
 * capture, the last one of a file the profile's frame time; 0 when none is
 * known, and the picture then lasts the frame time). Each takes the record
 * lock and writes only while a recording runs. The JPEG pictures and the
 * sound are written from the H.264 parameter sets on; the H.264 track
 * begins with the first key frame (a recording stopped before it keeps its
 * JPEG pictures and sound, without an H.264 track).
 * One H.264 NAL unit with its start code and its NAL type. */
void Mp4WriteH264(const uint8_t *nal, uint32_t len, uint32_t nal_type, uint64_t pts);
/* One JPEG picture of the picture channel. */
void Mp4WriteJpeg(const uint8_t *picture, uint32_t len, uint64_t pts);
/* One AAC frame with its ADTS header. */
void Mp4WriteAac(const uint8_t *frame, uint32_t len);
/* One captured PCM frame (16-bit mono, 8000 Hz). */
void Mp4WritePcm(const uint8_t *pcm, uint32_t len);

/* A recording (kind 0: "/mnt/sdcard/DVR", "mp4") or picture-store (kind 1:
 * "/mnt/sdcard/DCIM", "BMP") name from the local time now: day directory,
 * file name "HHMMSS.<extension>", extension. 0 or -1 (other kinds). */
typedef struct MediaPathRecord {
    char directory[64];
    char file_name[48];
    char extension[8];
} MediaPathRecord;
int BuildMediaPath(uint32_t kind, MediaPathRecord *record);

/* ---- Recording index ------------------------------------------------------ */

/* Month query: bit d of day_bits is OR-ed in for every day directory d of
 * that month under "/mnt/sdcard/DVR". */
typedef struct MonthQuery {
    uint32_t client;
    uint32_t year, month;
    uint32_t day_bits;
} MonthQuery;
void SeekFileByMonth(MonthQuery *query);

/* Day query: result is a malloc'd block (free()): file count (u32), then
 * per recording three u32: 0, start, end (UTC posix seconds). A day with no
 * recording gives count 0. 0, or -1 (no directory, no recording, no
 * memory). The index it builds stays until the next day query. */
typedef struct DayQuery {
    uint32_t client;
    uint32_t year, month, day;
    uint8_t *result;
} DayQuery;
int SeekFileInfoByDate(DayQuery *query);

/* ---- Playback --------------------------------------------------------------- */

/* Plays the indexed recording with exactly this start and end (UTC posix
 * seconds) to a session client from play_time on: from the key frame at or
 * before one second earlier, by the frames' own times; each frame and
 * sound frame stamped with the file's start plus its own time in the file.
 * 0, or -1 when the day index holds no such recording. */
int StartPlayback(uint32_t play_time, uint32_t file_start, uint32_t file_end, uint8_t client);
void StopPlayback(void);
/* A phone's stop, pause and resume: they reach the playback only while it
 * is that client's (another phone's start may have ended its playback). */
void StopPlaybackOf(uint8_t client);
void PausePlayback(uint8_t client);
void ResumePlayback(uint8_t client);
/* Called with the client whose playback ended without its own stop order:
 * played to its end (after the phone was told), or stopped for another
 * start. Installed once at start-up; null for none. */
typedef void (*PlaybackEndCb)(uint8_t client);
void SetPlaybackEndCallback(PlaybackEndCb cb);

/* ---- Card space and format ---------------------------------------------------- */

/* Makes room: with less than 300 MiB (mode 0, recordings) or 100 MiB (mode
 * 1, pictures) free, deletes the oldest files (unfinished recordings first).
 * 0, or -1 (no usable card, no figures, other modes). */
int FreeSize(int mode);
/* Formats the card (playback and recording stopped first). The mount
 * command's status, or the card state 5 or 0 when there is no card. */
int FormatSDCard(void);

#ifdef __cplusplus
}
#endif

#endif /* APP_RECORD_H */
