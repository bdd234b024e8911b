// The KCP segment header on the wire: 24 bytes, little-endian, in the
// order conv, cmd, frg, wnd, ts, sn, una, len.
#include "ikcp_codec.h"

namespace {

uint8_t *put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v & 0xFF);
    p[1] = (uint8_t)(v >> 8);
    return p + 2;
}
uint8_t *put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)((v >> (8 * i)) & 0xFF);
    return p + 4;
}
uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

uint8_t *kcp_segment_encode(const kcp_segment *h, uint8_t *out) {
    uint8_t *p = put32(out, h->conv);
    *p++ = h->cmd;
    *p++ = h->frg;
    p = put16(p, h->wnd);
    p = put32(p, h->ts);
    p = put32(p, h->sn);
    p = put32(p, h->una);
    return put32(p, h->len);
}

kcp_segment kcp_segment_decode(const uint8_t *in) {
    kcp_segment h;
    h.conv = get32(in);
    h.cmd = in[4];
    h.frg = in[5];
    h.wnd = get16(in + 6);
    h.ts = get32(in + 8);
    h.sn = get32(in + 12);
    h.una = get32(in + 16);
    h.len = get32(in + 20);
    return h;
}

uint32_t kcp_segment_conv(const uint8_t *in) { return get32(in); }
uint8_t kcp_segment_cmd(const uint8_t *in) { return in[4]; }
uint32_t kcp_segment_sn(const uint8_t *in) { return get32(in + 12); }

kcp_segment_fault kcp_segment_check(const kcp_segment *h, uint32_t conv, size_t payload_left) {
    if (h->conv != conv) return KCP_SEGMENT_OTHER_CONV;
    if (h->len > payload_left) return KCP_SEGMENT_TRUNCATED;
    if (h->cmd < IKCP_CMD_PUSH || h->cmd > IKCP_CMD_WINS) return KCP_SEGMENT_BAD_CMD;
    return KCP_SEGMENT_OK;
}

int kcp_datagram_next(const uint8_t **data, size_t *left, uint32_t conv, kcp_segment *h, const uint8_t **payload) {
    if (*left < IKCP_OVERHEAD) return 0;
    *h = kcp_segment_decode(*data);
    size_t after = *left - IKCP_OVERHEAD;
    kcp_segment_fault f = kcp_segment_check(h, conv, after);
    if (f != KCP_SEGMENT_OK) return f;
    *payload = *data + IKCP_OVERHEAD;
    *data += IKCP_OVERHEAD + h->len;
    *left = after - h->len;
    return 1;
}
