/*
 * The video message: a visitor who rings and gets no answer leaves a short
 * message. The next seconds of video and audio (or audio only) are taken
 * from the ring buffer (reader user 4), key frames and audio encrypted under
 * a fresh key, and sent with a snapshot picture as the notification
 * "ipc_leave_msg". The module also relays the phone app's doorbell answers
 * (protocol 308) to the application and echoes an "accept..." back.
 */
#ifndef KOVA_IPC_VIDEO_MSG_H
#define KOVA_IPC_VIDEO_MSG_H

#include <stdint.h>

#include "kova/media_types.h"
#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message types. */
#define VIDEO_MSG_VIDEO_AUDIO 0
#define VIDEO_MSG_VIDEO_ONLY 1
#define VIDEO_MSG_AUDIO_ONLY 2

#define VIDEO_MSG_PIC_BUF_SIZE 102400 /* a picture must be smaller */
#define VIDEO_MSG_MAX_SECS 10         /* video messages */
#define VIDEO_MSG_MAX_AUDIO_SECS 15   /* audio-only messages */
#define VIDEO_MSG_HEAD_SIZE 56

/* The application's handler of the phone's doorbell answers ("accept...",
 * "reject", ...), valid during the call only. */
typedef void (*kova_ipc_doorbell_answer_cb)(const char *action);

/* Installs the application's handler (null removes it); set at start-up. */
void kova_ipc_set_app_doorbell_handler(kova_ipc_doorbell_answer_cb cb);

/* 0; -2 null description, type above 2 or (video types) main bit rate above
 * 2048 kbit/s; -1 already initialised or the thread cannot be made; -3 no
 * memory. A duration outside 1..10 (1..15 for audio only) becomes 10 (15). */
op_ret kova_ipc_video_msg_init(const StreamMediaInfo *info, uint32_t type, uint32_t duration_s);
/* Starts a message with the picture (copied; below 102400 bytes, not needed
 * for audio-only messages). 0; -1 not initialised, a bad picture or a
 * message already being recorded. */
op_ret kova_ipc_leave_video_msg(const uint8_t *pic, uint32_t size);
/* Ends the thread (a message being recorded is dropped) and frees all. 0. */
op_ret kova_ipc_video_msg_uninit(void);

/* The MQTT doorbell-status handler's callback (installed by init). */
void __doorbell_status_change_callback(const char *action, const char *extra);

#ifdef __cplusplus
}
#endif

#endif
