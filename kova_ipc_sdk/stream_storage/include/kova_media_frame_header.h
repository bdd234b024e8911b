/*
 * The 24-byte record head in front of every frame of an SD slice file, a
 * cloud slice and a video-message object:
 *
 *   offset 0  u32 frame type (0 video, 1 key frame, 3 audio)
 *   offset 4  u32 size of the frame data that follows, bytes
 *   offset 8  u64 time the frame entered the ring buffer, posix ms
 *   offset 16 u64 capture presentation time, us
 *
 * all little-endian, records back to back without padding. A pure codec:
 * bytes to record and back, nothing else.
 */
#ifndef KOVA_MEDIA_FRAME_HEADER_H
#define KOVA_MEDIA_FRAME_HEADER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MEDIA_FRAME_HEADER_SIZE 24

typedef struct {
    uint32_t type;  /* MEDIA_FRAME_TYPE_* */
    uint32_t size;  /* bytes of frame data after the header */
    uint64_t ts_ms; /* posix ms at ring-buffer append */
    uint64_t pts_us;
} MediaFrameHeader;

/* Writes the 24 bytes of h to out. */
void media_frame_header_encode(const MediaFrameHeader *h, uint8_t out[MEDIA_FRAME_HEADER_SIZE]);
/* Reads a header from in (len bytes available): 0, or -1 when fewer than 24
 * bytes are given. Values are not judged here. */
int media_frame_header_decode(const uint8_t *in, size_t len, MediaFrameHeader *h);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_MEDIA_FRAME_HEADER_H */
