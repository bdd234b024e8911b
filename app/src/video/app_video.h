/*
 * The camera's video path: sensor, video input, one video-processing
 * channel with three output ports and three encoder channels (0 main
 * H.264, 1 sub H.264, 2 JPEG pictures), the encoder thread that hands every
 * encoded frame on (ring buffer, MP4 writer, snapshot files), and the video
 * profile that the indoor unit and recording change at run time.
 */
#ifndef APP_VIDEO_H
#define APP_VIDEO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Media system, overlay, profile defaults and the encoder thread. Once. */
int SysInit(void);
/* Applies the requested frame-size, quality and rate codes with profile
 * type 0 (live) or 1 (recording) and rebuilds the pipeline. 0, or -1 when
 * the frame-size code names no sensor size. */
int SetVideoDynamicsInfo(int type);
/* Builds the pipeline; 0 or the first failing media-interface code. A
 * pipeline that already stands is left as it is (0). */
int VideoInit(void);
/* Takes the pipeline down in reverse order. */
void VideoDeinit(void);
/* Rebuilds the pipeline while the encoder thread feeds black frames. */
void VideoRestart(void);
/* Asks encoder channels 0 and 1 for an immediate key frame. */
void RequestKeyFrames(void);
/* 0: automatic picture to "/dev/demo_snapshot.jpg"; otherwise a picture
 * into the picture store. The encoder thread writes it with the next JPEG
 * once the slot's countdown has run out. */
void CapturePicture(uint16_t kind);
/* Sets the pending flag of capture slot 0 (A, automatic pictures) or 1 (B,
 * pictures of the picture store). */
void CaptureSlotSetPending(int slot);
/* The outcome of the slot's last request: 0 none yet, 1 waiting for its
 * picture, 2 written whole, -1 the write failed. */
int CaptureSlotResult(int slot);
/* Requests the slot has had so far (each request's number is its ticket),
 * and the ticket of the latest request whose picture is written whole. A
 * reader that notes the first before it asks has its new picture once the
 * second has passed the noted number. */
uint64_t CaptureSlotRequests(int slot);
uint64_t CaptureSlotWritten(int slot);
/* Called by the encoder thread with each picture it has just put in place
 * (its path and bytes), before the picture counts as written and before
 * the next one can replace it; null: none. */
typedef void (*SnapshotWrittenHook)(const char *path, const uint8_t *data, size_t size);
void SetSnapshotWrittenHook(SnapshotWrittenHook hook);

/* Appends the stored black key frame of channel 0 or 1 to the ring buffer
 * when the device is online. */
void PutBlackFrame(uint32_t channel);

/* 1 while the card or the cloud records from the ring buffer (continuous
 * recording, or an event being recorded): the ring then carries the
 * scene and the sound, online or not, viewer or not. */
int RingRecordersActive(void);

#ifdef __cplusplus
}
#endif

#endif /* APP_VIDEO_H */
