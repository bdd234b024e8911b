/*
 * Media records shared by the capture side and every media consumer: the
 * channel description handed to each SDK initialisation, one encoded frame,
 * the codec and frame-type codes, and the cloud-storage crypto callbacks.
 */
#ifndef KOVA_MEDIA_TYPES_H
#define KOVA_MEDIA_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Channels 0..7 carry video, 9..15 audio; 8 is never a media channel. */
#define MEDIA_CHANNEL_COUNT 16
#define MEDIA_VIDEO_CHANNEL_COUNT 8
#define MEDIA_CHANNEL_MAIN_VIDEO 0
#define MEDIA_CHANNEL_SUB_VIDEO 1
#define MEDIA_CHANNEL_AUDIO 9
#define MEDIA_FIRST_AUDIO_CHANNEL 9

/* Frame types: the type word of MediaFrame and of RingBufferNode. */
#define MEDIA_FRAME_TYPE_P 0     /* video frame that is not a key frame */
#define MEDIA_FRAME_TYPE_I 1     /* key frame: SPS, PPS and an IDR slice */
#define MEDIA_FRAME_TYPE_AUDIO 3

/* Video codec codes. */
#define MEDIA_VIDEO_CODEC_H264 2
#define MEDIA_VIDEO_CODEC_H265 4

/* Audio codec codes. */
#define MEDIA_AUDIO_CODEC_PCM 101   /* 16-bit linear PCM */
#define MEDIA_AUDIO_CODEC_AAC 103
#define MEDIA_AUDIO_CODEC_G711U 105 /* G.711 mu-law */

/*
 * The media description: 152 little-endian u32 words. It is copied whole
 * into other records (the P2P transfer's start record among them), so its
 * layout is fixed.
 */
typedef struct {
    uint32_t channel_enable[16]; /* 1 = channel in use, by channel number */
    uint32_t video_fps[8];
    uint32_t video_gop[8];
    uint32_t video_bitrate[8]; /* kbit/s */
    uint32_t video_width[8];
    uint32_t video_height[8];
    uint32_t video_freq[8]; /* clock rate of the video time base, Hz */
    uint32_t video_codec[8];
    uint32_t audio_codec[16]; /* by channel number 0..15 */
    uint32_t audio_fps[16];
    uint32_t audio_sample[16]; /* Hz */
    uint32_t audio_databits[16];
    uint32_t audio_channel[16]; /* 0 mono, 1 stereo */
} StreamMediaInfo;

/* One encoded frame handed by a capture thread to the ring buffer. */
typedef struct {
    uint32_t type;      /* MEDIA_FRAME_TYPE_* */
    uint8_t *data;      /* owned by the caller, copied during the append */
    uint32_t size;      /* bytes */
    uint64_t pts;       /* microseconds since 1970, wall clock at capture */
    uint64_t timestamp; /* the same value as pts; only logged */
} MediaFrame;

/* The application's part of the cloud-storage initialisation. */
typedef struct {
    int (*encrypt_init)(void);
    int (*encrypt)(const uint8_t *in, int in_len, uint8_t *out, int *out_len, const uint8_t *key,
                   uint8_t *iv);
    void *reserved; /* neither set by the application nor read */
    int (*encrypt_uninit)(void);
} CloudStorageCryptoCbs;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(StreamMediaInfo) == 608, "StreamMediaInfo is 152 u32 words");
#else
_Static_assert(sizeof(StreamMediaInfo) == 608, "StreamMediaInfo is 152 u32 words");
#endif

#endif
