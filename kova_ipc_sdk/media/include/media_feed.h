/*
 * The application's media description and its feed of the ring buffer:
 * the one StreamMediaInfo of the process with its defaults, the creation of
 * the ring-buffer channels from it, and the append of captured frames.
 */
#ifndef KOVA_MEDIA_FEED_H
#define KOVA_MEDIA_FEED_H

#include <stdint.h>

#include "kova/media_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The process's media description: filled once by InitMediaInfo before any
 * SDK initialisation reads it, only read afterwards. */
extern StreamMediaInfo g_stream_media_info;

/* Zeroes g_stream_media_info and sets the defaults: channel 0 main video
 * (25 fps, GOP 25, 1024 kbit/s, 1280x720, 90 kHz, H.264), channel 1 sub video
 * (the same at 512 kbit/s, 640x360), channel 9 audio (PCM, 25 fps, 8000 Hz,
 * 16 bits, mono). */
void InitMediaInfo(void);

/* Creates a ring-buffer channel for every enabled channel, once per process.
 * 0, or -3 when a channel cannot be created (the next call tries again). */
int InitRingBuffer(void);

/* Appends one captured frame to the channel; the ring buffer's result. The
 * frame's pts (the wall clock at its capture) gives its timestamp in the
 * ring buffer (kova_ipc_ring_buffer_append_captured). */
int PutFrameToRingBuffer(uint32_t channel, const MediaFrame *frame);
/* The same for a stand-in frame (the stored black picture): viewers get
 * it, the card and cloud recordings pass it over. It is stamped with the
 * time of its append. */
int PutStandInFrameToRingBuffer(uint32_t channel, const MediaFrame *frame);
/* Starts cloud storage with g_stream_media_info and software AES-128-CBC
 * callbacks, once the device is online. Always 0 (a failure is logged). */
int InitCloudStorage(void);

#ifdef __cplusplus
}
#endif

#endif
