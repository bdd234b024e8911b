// The media object of a video message: a 56-byte little-endian head, then
// records of a 24-byte frame header and the frame's bytes. Key frames and
// audio are AES-128-CBC encrypted (PKCS#7) under the message's key; other
// video frames are stored as they are. Pure code, no I/O.
#ifndef KOVA_VMSG_CODEC_H
#define KOVA_VMSG_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "kova/media_types.h"

namespace vmsg {

constexpr size_t kHeadSize = 56;
constexpr size_t kIvOffset = 40;
constexpr size_t kIvLen = 16;
constexpr size_t kKeyLen = 16;
// Room one record may take beyond the frame's size: header and padding.
constexpr size_t kRecordOverhead = 24 + 16;

// Message types.
constexpr uint32_t kVideoAudio = 0;
constexpr uint32_t kVideoOnly = 1;
constexpr uint32_t kAudioOnly = 2;

struct Head {
    uint32_t version;  // 1
    uint32_t video_codec;
    uint32_t video_fps;
    uint32_t width;
    uint32_t height;
    uint32_t key_frames;
    uint32_t audio_codec;
    uint32_t audio_bits;
    uint32_t audio_channels;
    uint32_t audio_rate;
    uint8_t iv[kIvLen];
};

// The head of a message of the given type from the media description
// (video words 0 for audio-only messages).
Head head_from_info(const StreamMediaInfo &info, uint32_t msg_type, uint32_t key_frames,
                    const uint8_t iv[kIvLen]);
void pack_head(const Head &h, uint8_t out[kHeadSize]);
// false when fewer than 56 bytes are given.
bool unpack_head(const uint8_t *in, size_t len, Head *h);

// Appends one record at buf[*used] (capacity cap): encrypted for key
// frames and audio, plain for other video frames. 0 with *used advanced;
// -1 when it would not fit (nothing written); -2 when the cipher fails.
int append_record(uint8_t *buf, size_t cap, size_t *used, uint32_t type, const uint8_t *data, uint32_t size,
                  uint64_t ts_ms, uint64_t pts, const uint8_t key[kKeyLen], const uint8_t iv[kIvLen]);

}  // namespace vmsg

#endif
