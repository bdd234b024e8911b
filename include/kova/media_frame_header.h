/*
 * The 24-byte little-endian header in front of every frame in SD ".media"
 * slices, cloud slices and video-message media. The record below holds the
 * fields; the pack and unpack helpers give the stored byte layout whatever
 * the host's byte order.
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
    uint32_t type;      /* MEDIA_FRAME_TYPE_* */
    uint32_t size;      /* bytes of frame data that follow */
    uint64_t timestamp; /* posix ms at which the frame entered the ring buffer */
    uint64_t pts;       /* the capture thread's presentation time, us */
} MediaFrameHeader;

/* Writes the 24 stored bytes of hdr to out. */
static inline void media_frame_header_pack(const MediaFrameHeader *hdr, uint8_t out[MEDIA_FRAME_HEADER_SIZE]) {
    const uint64_t words[4] = {hdr->type, hdr->size, hdr->timestamp, hdr->pts};
    const int widths[4] = {4, 4, 8, 8};
    size_t pos = 0;
    for (int w = 0; w < 4; ++w) {
        for (int i = 0; i < widths[w]; ++i) out[pos++] = (uint8_t)(words[w] >> (8 * i));
    }
}

/* Reads the 24 stored bytes at in into hdr. */
static inline void media_frame_header_unpack(const uint8_t in[MEDIA_FRAME_HEADER_SIZE], MediaFrameHeader *hdr) {
    uint64_t words[4] = {0, 0, 0, 0};
    const int widths[4] = {4, 4, 8, 8};
    size_t pos = 0;
    for (int w = 0; w < 4; ++w) {
        for (int i = 0; i < widths[w]; ++i) words[w] |= (uint64_t)in[pos++] << (8 * i);
    }
    hdr->type = (uint32_t)words[0];
    hdr->size = (uint32_t)words[1];
    hdr->timestamp = words[2];
    hdr->pts = words[3];
}

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(MediaFrameHeader) == MEDIA_FRAME_HEADER_SIZE, "MediaFrameHeader is 24 bytes");
static_assert(offsetof(MediaFrameHeader, timestamp) == 8 && offsetof(MediaFrameHeader, pts) == 16,
              "MediaFrameHeader field offsets");
#else
_Static_assert(sizeof(MediaFrameHeader) == MEDIA_FRAME_HEADER_SIZE, "MediaFrameHeader is 24 bytes");
#endif

#endif
