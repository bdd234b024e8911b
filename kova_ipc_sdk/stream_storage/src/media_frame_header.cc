// The 24-byte little-endian record head of slices and media objects.
#include "kova_media_frame_header.h"

#include <kova/byte_order.h>

using kova::load_le32;
using kova::load_le64;
using kova::store_le32;
using kova::store_le64;

// Turns a frame's record head into fixed little-endian bytes and back, field by field, so struct
// padding and the processor's byte order never reach the stored data.
extern "C" void media_frame_header_encode(const MediaFrameHeader *h, uint8_t out[MEDIA_FRAME_HEADER_SIZE]) {
    store_le32(out, h->type);
    store_le32(out + 4, h->size);
    store_le64(out + 8, h->ts_ms);
    store_le64(out + 16, h->pts_us);
}

extern "C" int media_frame_header_decode(const uint8_t *in, size_t len, MediaFrameHeader *h) {
    // A refused input leaves h untouched, so check the result first.
    if (in == nullptr || h == nullptr || len < MEDIA_FRAME_HEADER_SIZE) return -1;
    h->type = load_le32(in);
    h->size = load_le32(in + 4);
    h->ts_ms = load_le64(in + 8);
    h->pts_us = load_le64(in + 16);
    return 0;
}
