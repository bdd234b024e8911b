// The video message's media object codec.
#include "vmsg_codec.h"

#include <cstring>

#include "kova_media_frame_header.h"
#include "openssl_aes.h"
#include <kova/byte_order.h>

using kova::load_le32;
using kova::store_le32;

namespace vmsg {

// Builds the media object that a video message is sent as: a fixed head followed by records, each
// a frame header and its data. The caller reserves the head's space, adds frames with
// append_record and packs the head last, because it holds the key frame count. Nothing is kept
// between calls; the buffer and its fill level belong to the caller.
Head head_from_info(const StreamMediaInfo &info, uint32_t msg_type, uint32_t key_frames,
                    const uint8_t iv[kIvLen]) {
    Head h{};
    h.version = 1;
    // For audio-only messages the video fields stay 0 from the initialisation above.
    if (msg_type != kAudioOnly) {
        h.video_codec = info.video_codec[MEDIA_CHANNEL_MAIN_VIDEO];
        h.video_fps = info.video_fps[MEDIA_CHANNEL_MAIN_VIDEO];
        h.width = info.video_width[MEDIA_CHANNEL_MAIN_VIDEO];
        h.height = info.video_height[MEDIA_CHANNEL_MAIN_VIDEO];
        h.key_frames = key_frames;
    }
    h.audio_codec = info.audio_codec[MEDIA_CHANNEL_AUDIO];
    h.audio_bits = info.audio_databits[MEDIA_CHANNEL_AUDIO];
    h.audio_channels = info.audio_channel[MEDIA_CHANNEL_AUDIO];
    h.audio_rate = info.audio_sample[MEDIA_CHANNEL_AUDIO];
    std::memcpy(h.iv, iv, kIvLen);
    return h;
}

namespace {

}  // namespace

void pack_head(const Head &h, uint8_t out[kHeadSize]) {
    // The order of this table is the format: word i lies at byte 4 * i, so width, at index 3, is
    // at byte 12. unpack_head must list the fields in the same order.
    const uint32_t w[10] = {h.version,   h.video_codec, h.video_fps,  h.width,          h.height,
                            h.key_frames, h.audio_codec, h.audio_bits, h.audio_channels, h.audio_rate};
    for (int i = 0; i < 10; ++i) store_le32(out + 4 * i, w[i]);
    std::memcpy(out + kIvOffset, h.iv, kIvLen);
}

// On a null pointer or short input it returns false and leaves the head untouched. The version is
// read but not checked.
bool unpack_head(const uint8_t *in, size_t len, Head *h) {
    if (in == nullptr || h == nullptr || len < kHeadSize) return false;
    uint32_t *w[10] = {&h->version,   &h->video_codec, &h->video_fps,  &h->width,          &h->height,
                       &h->key_frames, &h->audio_codec, &h->audio_bits, &h->audio_channels, &h->audio_rate};
    for (int i = 0; i < 10; ++i) *w[i] = load_le32(in + 4 * i);
    std::memcpy(h->iv, in + kIvOffset, kIvLen);
    return true;
}

int append_record(uint8_t *buf, size_t cap, size_t *used, uint32_t type, const uint8_t *data, uint32_t size,
                  uint64_t ts_ms, uint64_t pts, const uint8_t key[kKeyLen], const uint8_t iv[kIvLen]) {
    if (buf == nullptr || used == nullptr || (data == nullptr && size > 0)) return -2;
    // Computed in 64 bits: a frame size near 4 GiB must not wrap the check.
    if (uint64_t{*used} + size + kRecordOverhead >= cap) return -1;
    MediaFrameHeader fh{type, size, ts_ms, pts};
    uint8_t *rec = buf + *used;
    uint8_t *body = rec + MEDIA_FRAME_HEADER_SIZE;
    if (type == MEDIA_FRAME_TYPE_I || type == MEDIA_FRAME_TYPE_AUDIO) {
        uint32_t out_len = 0;
        // Gives the cipher a valid pointer for an empty frame, whose data may be null.
        static const uint8_t kNone[1] = {0};
        if (OpensslAES_CBC128_encrypt(size ? data : kNone, size, body, &out_len, key, iv) != 0) return -2;
        // The header must carry the encrypted length, since a reader steps to the next record by
        // it.
        fh.size = out_len;
    } else if (size > 0) {
        std::memcpy(body, data, size);
    }
    // The header and the fill level come last, so a failed encryption leaves used unchanged and
    // the next record overwrites the attempt.
    media_frame_header_encode(&fh, rec);
    *used += MEDIA_FRAME_HEADER_SIZE + fh.size;
    return 0;
}

}  // namespace vmsg
