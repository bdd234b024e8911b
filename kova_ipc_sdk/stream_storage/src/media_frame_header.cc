// The 24-byte little-endian record head of slices and media objects.
#include "kova_media_frame_header.h"

namespace {

void put_le(uint8_t *p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

extern "C" void media_frame_header_encode(const MediaFrameHeader *h, uint8_t out[MEDIA_FRAME_HEADER_SIZE]) {
    put_le(out, h->type, 4);
    put_le(out + 4, h->size, 4);
    put_le(out + 8, h->ts_ms, 8);
    put_le(out + 16, h->pts_us, 8);
}

extern "C" int media_frame_header_decode(const uint8_t *in, size_t len, MediaFrameHeader *h) {
    if (in == nullptr || h == nullptr || len < MEDIA_FRAME_HEADER_SIZE) return -1;
    h->type = static_cast<uint32_t>(get_le(in, 4));
    h->size = static_cast<uint32_t>(get_le(in + 4, 4));
    h->ts_ms = get_le(in + 8, 8);
    h->pts_us = get_le(in + 16, 8);
    return 0;
}
