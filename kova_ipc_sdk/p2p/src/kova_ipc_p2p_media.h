// The private header in front of every RTP packet on a session's media
// channels (1 video, 2 audio), little-endian:
//   0 request id u32 | 4 reserved 0 | 8 frame time ms u64 | 16 extension
//   length u32 (8 or 0) | 20 reserved 0 | [24 kind u16, then three u16:
//   width, height, fps for a video key frame (kind 1); sample-rate, channel
//   and data-bits codes for audio (kind 2)] | RTP packet length u32.
// 36 bytes with the extension, 28 without. Pure codec.
#pragma once

#include <cstddef>
#include <cstdint>

#define P2P_MEDIA_HEADER_LEN 28
#define P2P_MEDIA_HEADER_EXT_LEN 36
#define P2P_MEDIA_KIND_VIDEO_KEY 1
#define P2P_MEDIA_KIND_AUDIO 2

struct P2pMediaHeader {
    uint32_t req_id = 0;
    uint64_t time_ms = 0;
    bool ext = false;  // the 8-byte extension follows
    uint16_t kind = 0;
    uint16_t v[3] = {};
};

// Writes the header with rtp_len as its last word into out (room for 36
// bytes); its length (28 or 36).
size_t p2p_media_header_encode(const P2pMediaHeader &h, uint32_t rtp_len, uint8_t *out);
// Sets the RTP length word of an encoded header of header_len bytes.
void p2p_media_header_set_len(uint8_t *out, size_t header_len, uint32_t rtp_len);
