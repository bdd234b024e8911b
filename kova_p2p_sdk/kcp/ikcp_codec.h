/* The KCP segment codec: the 24-byte segment header as it travels (little-
 * endian) <-> its record, and the checks a received header passes before
 * its segment is used. Pure: no state, no I/O. Internal header of the
 * transport. */
#ifndef KOVA_IKCP_CODEC_H
#define KOVA_IKCP_CODEC_H

#include <stddef.h>
#include <stdint.h>

#define IKCP_CMD_PUSH 81
#define IKCP_CMD_ACK 82
#define IKCP_CMD_WASK 83
#define IKCP_CMD_WINS 84
#define IKCP_OVERHEAD 24

/* One segment header in wire order, followed by len payload bytes. */
struct kcp_segment {
    uint32_t conv;
    uint8_t cmd;
    uint8_t frg;
    uint16_t wnd;
    uint32_t ts, sn, una, len;
};

/* Why a received header is refused; the values are ikcp_input's results. */
enum kcp_segment_fault {
    KCP_SEGMENT_OK = 0,
    KCP_SEGMENT_OTHER_CONV = -1, /* another conversation's segment */
    KCP_SEGMENT_TRUNCATED = -2,  /* its payload runs past the datagram */
    KCP_SEGMENT_BAD_CMD = -3,    /* not one of the four commands */
};

/* Writes the header's 24 bytes at out; returns the byte after them. */
uint8_t *kcp_segment_encode(const kcp_segment *h, uint8_t *out);
/* Reads the header from the 24 bytes at in. */
kcp_segment kcp_segment_decode(const uint8_t *in);
/* Single fields of a header, each read from its own bytes only. */
uint32_t kcp_segment_conv(const uint8_t *in);
uint8_t kcp_segment_cmd(const uint8_t *in);
uint32_t kcp_segment_sn(const uint8_t *in);
/* Checks a decoded header against the receiving conversation and the bytes
 * left after the header in its datagram. */
kcp_segment_fault kcp_segment_check(const kcp_segment *h, uint32_t conv, size_t payload_left);

/* Takes the next segment of a received datagram. Returns 1 with the header
 * in *h, *payload pointing at its h->len payload bytes and *data and *left
 * moved past the segment; 0 once fewer bytes than a header are left (such a
 * tail is ignored); or the kcp_segment_fault of a refused header, with
 * *data and *left where they were. */
int kcp_datagram_next(const uint8_t **data, size_t *left, uint32_t conv, kcp_segment *h, const uint8_t **payload);

#endif
