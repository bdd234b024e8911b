/* The P2P media session server: phone apps open sessions over the P2P
 * transport, log in on channel 0, and drive live view, playback, download
 * and talk-back with framed commands. Everything a phone asks for reaches
 * the application as a numbered TransferEvent through one callback. */
#ifndef KOVA_IPC_P2P_H
#define KOVA_IPC_P2P_H

#include <stdint.h>

#include "kova/media_types.h"
#include "kova_media_frame_header.h"

#ifdef __cplusplus
extern "C" {
#endif

#define P2P_MAX_SESSIONS 30
#define P2P_CHANNELS 4

typedef enum {
    TRANS_LIVE_VIDEO_START = 0,
    TRANS_LIVE_VIDEO_STOP = 1,
    TRANS_LIVE_AUDIO_START = 2,
    TRANS_LIVE_AUDIO_STOP = 3,
    TRANS_LIVE_VIDEO_CLARITY_SET = 4,
    TRANS_LIVE_VIDEO_CLARITY_QUERY = 5,
    TRANS_LIVE_LOAD_ADJUST = 6,
    TRANS_PLAYBACK_LOAD_ADJUST = 7,
    TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY = 8,
    TRANS_PLAYBACK_QUERY_DAY_TS = 9,
    TRANS_PLAYBACK_START_TS = 10,
    TRANS_PLAYBACK_PAUSE = 11,
    TRANS_PLAYBACK_RESUME = 12,
    TRANS_PLAYBACK_MUTE = 13,
    TRANS_PLAYBACK_UNMUTE = 14,
    TRANS_PLAYBACK_STOP = 15,
    TRANS_SPEAKER_START = 16,
    TRANS_SPEAKER_STOP = 17,
    TRANS_ABILITY_QUERY = 18,
    TRANS_DOWNLOAD_START = 19,
    TRANS_DOWNLOAD_STOP = 20,
    TRANS_DOWNLOAD_PAUSE = 21,
    TRANS_DOWNLOAD_RESUME = 22,
    TRANS_DOWNLOAD_CANCLE = 23,
    TRANS_STREAMING_VIDEO_START = 100,
    TRANS_STREAMING_VIDEO_STOP = 101,
} TransferEvent;

/* Talk-back audio from a phone, handed to the received-audio callback. */
typedef struct {
    uint32_t codec;       /* media codec code, 100..109 */
    uint32_t sample_rate; /* Hz */
    uint32_t data_bits;   /* 8 or 16 */
    uint32_t channels;    /* 0 mono, 1 stereo */
    uint8_t *data;
    uint32_t length;
} P2pTalkFrame;

/* args: a short array of u32 built by the raiser (client first for most
 * events); the application may write into it where an event asks for an
 * answer. A non-zero result of TRANS_SPEAKER_START refuses the talk-back. */
typedef int (*TransferEventCb)(TransferEvent event, void *args);
typedef void (*TransferRecvAudioCb)(const P2pTalkFrame *frame, int unused);
typedef void (*TransferRecvVideoCb)(const void *frame, int unused);

/* The start record, filled once by the application (host-sized: it holds
 * pointers; only the media description's layout is fixed). */
typedef struct {
    TransferRecvVideoCb on_recv_video_cb;
    TransferRecvAudioCb on_recv_audio_cb;
    uint32_t audio_codec;       /* talk-back codec, media codec code */
    uint32_t audio_sample;      /* Hz */
    uint32_t audio_databits;    /* 8 or 16 */
    uint32_t audio_channel;     /* 0 mono, 1 stereo */
    TransferEventCb on_event_cb;
    uint32_t reserved;
    uint32_t max_client_num;    /* 1..30; larger is taken as 30 */
    StreamMediaInfo media_info;
    uint32_t def_live_mode;     /* the application leaves it 0 */
} P2pTransferInitParam;

/* 0; -2 null record or a missing received-audio or event callback; -1
 * already initialised or the talk-back receiver could not start; -3 no
 * memory for the session table; the auth read's error when the P2P
 * parameters cannot be read; the creation error of the watchdog. */
int kova_ipc_tranfser_init(const P2pTransferInitParam *param);
/* Stops the listener and every session and frees the table. 0, or -1 when
 * not initialised. */
int kova_ipc_tranfser_quit(void);
/* Closes every session (reason 9). 0, or -1 when not initialised. */
int kova_ipc_p2p_stream_close(void);
/* Closes every session (reason 11) and keeps the mode: while it is 1, phone
 * sessions are refused at once (WebRTC sessions are not). 0 or -1. */
int kova_ipc_tranfser_secret_mode(uint32_t mode);
/* 1 while a phone's session holds the client's slot (from its acceptance
 * to the end of its clean-up), else 0 (also when not initialised). */
int kova_ipc_p2p_client_connected(uint32_t client);
/* Nothing in the system calls these three. */
void kova_ipc_p2p_media_pause(void);
void kova_ipc_p2p_media_resume(void);
void kova_ipc_p2p_media_deinit(void);

/* ---- Live and playback media ---- */

/* A video frame of a playback: codec (the media description's video codec;
 * 4 is H.265, all others H.264), frame type (1 key frame), Annex-B data,
 * size, pts and timestamp (the frame time of the phone's media header, ms).
 * The playback hands both times in milliseconds. */
typedef struct P2pVideoFrame {
    uint32_t codec;
    uint32_t frame_type;
    uint8_t *data;
    uint32_t size;
    uint64_t pts;
    uint64_t timestamp;
} P2pVideoFrame;
/* An audio frame: codec (101..109), sample rate (Hz), data bits, channels
 * (0 mono), data, size, pts and timestamp. */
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

/* Frames of an SD playback to a session client. 0 sent (or nothing to send
 * while the playback is paused or muted); -1 not initialised, a free slot, or
 * the frame could not be sent; -2 a client outside the table, a null frame,
 * a frame too big; -6 the slot is not streaming. */
int kova_ipc_playback_send_video_frame(int client, const P2pVideoFrame *frame);
int kova_ipc_playback_send_audio_frame(int client, const P2pAudioFrame *frame);
/* One audio frame to every session that streams live audio: the last send
 * result, 0 when there is none; -1 not initialised, -2 a null frame. Live
 * audio normally comes from the ring buffer. */
int kova_ipc_live_send_audio_frame(const P2pAudioFrame *frame);

/* ---- Playback, download and talk-back ---------------------------------- */

/* Record of event 8 (month query): the application sets bit d of days for
 * every day d of the month that holds recordings. */
typedef struct P2pMonthQueryRecord {
    uint32_t client, year, month, days;
} P2pMonthQueryRecord;
/* Record of event 9 (day query): the application hands over the day's list
 * (malloc'd, freed by the server with free()): count u32, then per
 * recording 12 bytes {0, start time, end time}; null when there is none. */
typedef struct P2pDayQueryRecord {
    uint32_t client, year, month, day;
    uint8_t *list;
} P2pDayQueryRecord;

/* The end of a played fragment, UTC posix seconds. */
typedef struct {
    uint32_t start_time;
    uint32_t end_time;
} PbFragmentEnd;

/* Download status values: 100 complete (the phone gets the finished
 * message); 2 failed, a slice is missing (the phone gets the failure
 * message). Others change nothing. */
#define SS_DL_STATUS_FAILED 2
#define SS_DL_STATUS_COMPLETE 100

/* Tells the phone that a played fragment ended. 0; -2 for a client beyond
 * the table, a null record or a slot that is not playing back. */
int kova_ipc_playback_send_fragment_end(uint32_t client, const PbFragmentEnd *fragment);
/* Ends a client's playback (also one that could not start) and tells the
 * phone. 0; -2 for a client beyond the table; -1 when not initialised. */
int kova_ipc_playback_send_finish(int client);
/* One downloaded frame (24-byte record head and its data) to the phone on
 * channel 3. 0; -2 null arguments or a client beyond the table; -1 not
 * initialised, no session, no download started, a frame larger than the
 * download buffer, or the send failed (the phone has been told). */
int kova_ipc_4_app_download_data(uint32_t client, const MediaFrameHeader *head, const uint8_t *data);
/* The download's end: SS_DL_STATUS_COMPLETE or SS_DL_STATUS_FAILED. 0 or
 * the errors of kova_ipc_4_app_download_data. */
int kova_ipc_4_app_download_status(uint32_t client, int status);

#ifdef __cplusplus
}
#endif

#endif
