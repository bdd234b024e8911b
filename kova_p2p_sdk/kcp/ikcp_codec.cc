// The KCP segment header on the wire: 24 bytes, little-endian, in the
// order conv, cmd, frg, wnd, ts, sn, una, len.
#include "ikcp_codec.h"

#include <kova/byte_order.h>

using kova::load_le16;
using kova::load_le32;
using kova::store_le16;
using kova::store_le32;

// Out must have room for 24 bytes. The fields are written as given, without checks, and the
// returned position is where the payload or a following header goes.
uint8_t *kcp_segment_encode(const kcp_segment *h, uint8_t *out) {
    store_le32(out, h->conv);
    out[4] = h->cmd;
    out[5] = h->frg;
    store_le16(out + 6, h->wnd);
    store_le32(out + 8, h->ts);
    store_le32(out + 12, h->sn);
    store_le32(out + 16, h->una);
    store_le32(out + 20, h->len);
    return out + IKCP_OVERHEAD;
}

kcp_segment kcp_segment_decode(const uint8_t *in) {
    kcp_segment h;
    h.conv = load_le32(in);
    h.cmd = in[4];
    h.frg = in[5];
    h.wnd = load_le16(in + 6);
    h.ts = load_le32(in + 8);
    h.sn = load_le32(in + 12);
    h.una = load_le32(in + 16);
    h.len = load_le32(in + 20);
    return h;
}

uint32_t kcp_segment_conv(const uint8_t *in) { return load_le32(in); }
uint8_t kcp_segment_cmd(const uint8_t *in) { return in[4]; }
uint32_t kcp_segment_sn(const uint8_t *in) { return load_le32(in + 12); }

// The conversation is compared first, so a foreign segment gives KCP_SEGMENT_OTHER_CONV whatever
// its length or command. payload_left excludes the header itself.
kcp_segment_fault kcp_segment_check(const kcp_segment *h, uint32_t conv, size_t payload_left) {
    if (h->conv != conv) return KCP_SEGMENT_OTHER_CONV;
    if (h->len > payload_left) return KCP_SEGMENT_TRUNCATED;
    if (h->cmd < IKCP_CMD_PUSH || h->cmd > IKCP_CMD_WINS) return KCP_SEGMENT_BAD_CMD;
    return KCP_SEGMENT_OK;
}

// Called repeatedly, it walks a datagram: with 60 bytes left and len 10, *left becomes 26, enough
// for one more header.
int kcp_datagram_next(const uint8_t **data, size_t *left, uint32_t conv, kcp_segment *h, const uint8_t **payload) {
    if (*left < IKCP_OVERHEAD) return 0;
    *h = kcp_segment_decode(*data);
    // Cannot wrap, as the check above ensures a whole header is left.
    size_t after = *left - IKCP_OVERHEAD;
    kcp_segment_fault f = kcp_segment_check(h, conv, after);
    // A refusal leaves *payload untouched, but *h already holds the refused header.
    if (f != KCP_SEGMENT_OK) return f;
    *payload = *data + IKCP_OVERHEAD;
    *data += IKCP_OVERHEAD + h->len;
    *left = after - h->len;
    return 1;
}
