/*
 * The streaming-gateway client. On a cloud request (module "wg" of the
 * module bus) it connects to a streaming gateway over TCP, proves itself in
 * a mutual HMAC-SHA256 challenge, and then sends the selected ring-buffer
 * channels (reader user 15) as encrypted, signed frames while it receives
 * commands and talk-back audio. One thread, "streamer", does all network
 * work; callers only post requests.
 */
#ifndef KOVA_TSTREAMER_H
#define KOVA_TSTREAMER_H

#include <stdint.h>

#include "kova/media_types.h"
#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

/* Events raised through the event callback, record {3} (the channel). */
#define TSTREAMER_EVENT_SPEAKER_START 16
#define TSTREAMER_EVENT_SPEAKER_STOP 17
#define TSTREAMER_EVENT_STREAM_START 100
#define TSTREAMER_EVENT_STREAM_STOP 101
#define TSTREAMER_EVENT_CHANNEL 3

/* Stream types of the mask (gateway command 5, the request's streamType). */
#define TSTREAMER_STREAM_AUDIO 1 /* ring channel 9 */
#define TSTREAMER_STREAM_MAIN 2  /* ring channel 0 */
#define TSTREAMER_STREAM_SUB 4   /* ring channel 1 */
#define TSTREAMER_STREAM_THIRD 8 /* ring channel 2 */

/* Status values. */
#define TSTREAMER_IDLE 0
#define TSTREAMER_CONNECT 1
#define TSTREAMER_DISCONNECT 2
#define TSTREAMER_CONNECTED 3
#define TSTREAMER_VERIFIED 4
#define TSTREAMER_WAITING 5
#define TSTREAMER_STREAMING 6

#define OPRT_TSTREAMER_BUSY (-938)

/* Talk-back audio as handed to the audio callback (with kind 3). */
typedef struct {
    uint32_t codec;
    uint32_t sample_rate;
    uint32_t data_bits;
    uint32_t channels;
    uint8_t *data;
    uint32_t size;
} TStreamerTalkFrame;

typedef int (*tstreamer_event_cb)(int event, void *record);
typedef void (*tstreamer_audio_cb)(void *frame, int kind);

/* The operation table, in slot order. */
typedef struct {
    void (*SetMediaSetting)(const StreamMediaInfo *info);
    void (*FillCloudGwSkills)(void);
    void (*SetServerAddress)(const char *host, uint32_t port);
    int (*StartStreaming)(void);
    /* Asks the thread to end the session and waits (at most 3 s) until it
     * is idle. 0, or -1 when it did not get there in time. */
    int (*StopStreaming)(void);
    void (*PauseStreaming)(void);
    void (*ResumeStreaming)(void);
    void (*RegisterCallBack)(tstreamer_event_cb event_cb, tstreamer_audio_cb audio_cb);
    int (*SendMotoMessage)(const char *json);
} TStreamerOps;

/* The instance, created once (with its thread); null when its buffers
 * cannot be allocated. */
TStreamerOps *GetTStreamerInstance(void);

/* The module-bus handler of "wg": a start or stop request. 0, or -2 for a
 * message that is not one (a member missing, of the wrong type or longer
 * than its field). */
int ProcessMqttMessage(struct cJSON *msg);

/* The current status (TSTREAMER_*). */
uint32_t TStreamerGetStatus(void);

#ifdef __cplusplus
}
#endif

#endif
