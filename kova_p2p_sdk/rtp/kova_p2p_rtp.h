/* RTP and RTCP packets of browser sessions (RFC 3550, RFC 4585 generic
 * NACK): the RTP sending context and header writer, the header reader, the
 * RTCP packet test and one-packet parser, the NACK expansion and the
 * receive-side sequence tracker. Pure code: bytes in, records out. */
#ifndef KOVA_P2P_RTP_H
#define KOVA_P2P_RTP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVA_P2P_RTP_HDR_LEN 12
/* decode results besides 0 */
#define KOVA_P2P_RTP_ERR_VERSION 120122
#define KOVA_P2P_RTP_ERR_SHORT 120125

/* Receive-side tracker status flags. */
enum {
    KOVA_P2P_RTP_SEQ_BAD = 1,
    KOVA_P2P_RTP_SEQ_BAD_PT = 2,
    KOVA_P2P_RTP_SEQ_BAD_SSRC = 4,
    KOVA_P2P_RTP_SEQ_DUP = 8,
    KOVA_P2P_RTP_SEQ_ORDER = 16,
    KOVA_P2P_RTP_SEQ_PROBATION = 32,
    KOVA_P2P_RTP_SEQ_RESTART = 64,
};

typedef struct kova_p2p_rtp_session {
    uint8_t hdr[KOVA_P2P_RTP_HDR_LEN]; /* header template, network order */
    uint16_t max_seq;
    uint32_t cycles;
    uint32_t base_seq;
    uint32_t bad_seq;
    uint32_t probation;
    uint32_t out_pt;
    uint32_t out_extseq;
    uint32_t peer_ssrc;
    uint32_t received;
} kova_p2p_rtp_session;

typedef struct {
    const uint8_t *hdr;  /* the 4-byte extension header, null without one */
    const uint8_t *data; /* the extension words */
    uint32_t len;        /* length in 32-bit words */
} kova_p2p_rtp_ext;

typedef struct {
    uint8_t version;
    uint8_t padding;
    uint8_t count; /* report count or feedback format */
    uint8_t type;
    uint16_t length; /* in 32-bit words, without the header; host order */
} kova_p2p_rtcp_hdr;

typedef struct {
    const uint8_t *data;
    uint32_t len;
} kova_p2p_rtcp_payload;

typedef struct {
    uint32_t sender_ssrc;
    uint32_t media_ssrc;
} kova_p2p_rtcp_ssrc_pair;

int kova_p2p_rtp_session_init(kova_p2p_rtp_session *ses, int default_pt, uint32_t ssrc);
/* Options bits: 1 payload type given, 2 SSRC given, 4 sequence number
 * given, 8 timestamp given. */
int kova_p2p_rtp_session_init_opts(kova_p2p_rtp_session *ses, uint32_t options, int pt, uint32_t ssrc,
                                   uint16_t seq, uint32_t timestamp);
int kova_p2p_rtp_encode_rtp(kova_p2p_rtp_session *ses, int pt, int marker, uint32_t payload_len,
                            uint32_t ts_inc, uint8_t *out_hdr, uint32_t *out_len);
int kova_p2p_rtp_decode_rtp(kova_p2p_rtp_session *ses, const uint8_t *pkt, uint32_t len, const uint8_t **out_hdr,
                            kova_p2p_rtp_ext *out_ext, const uint8_t **out_payload, uint32_t *out_payload_len);
int kova_p2p_rtp_decode_rtp2(kova_p2p_rtp_session *ses, const uint8_t *pkt, uint32_t len, const uint8_t **out_hdr,
                             const uint8_t **out_payload, uint32_t *out_payload_len);
uint32_t kova_p2p_rtp_get_timestamp(const uint8_t *hdr);
int kova_p2p_rtp_set_timestamp(uint8_t *hdr, uint32_t timestamp);
uint16_t kova_p2p_rtp_get_seq(const uint8_t *hdr);
void kova_p2p_rtp_dump_rtp_hdr(const uint8_t *hdr);

int kova_p2p_rtcp_is_rtcp(const uint8_t *data, uint32_t len);
int kova_p2p_rtcp_parse(const uint8_t *data, uint32_t len, kova_p2p_rtcp_hdr *out_hdr,
                        kova_p2p_rtcp_payload *out_payload, uint32_t *out_padding);
/* The list must hold 17 numbers per FCI entry: ((len - 8) / 4) * 17. */
int kova_p2p_rtcp_parse_nack(const uint8_t *payload, uint32_t len, kova_p2p_rtcp_ssrc_pair *out_pair,
                             uint16_t *out_list);
/* Room in numbers that parse_nack may write for a payload of len bytes. */
uint32_t kova_p2p_rtcp_nack_list_room(uint32_t len);
void kova_p2p_rtcp_write_hdr(uint8_t *hdr, uint8_t count, uint8_t type, uint16_t length);

void kova_p2p_rtp_seq_init(kova_p2p_rtp_session *ses, uint16_t seq);
/* Returns the status flags; *diff gets the packets counted. */
uint32_t kova_p2p_rtp_seq_update(kova_p2p_rtp_session *ses, uint16_t seq, int32_t *diff);
uint32_t kova_p2p_rtp_session_update(kova_p2p_rtp_session *ses, const uint8_t *hdr, int check_pt);

#ifdef __cplusplus
}
#endif
#endif
