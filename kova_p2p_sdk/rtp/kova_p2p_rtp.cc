/* RTP header writer and reader, RTCP one-packet parser, generic NACK
 * expansion and the receive-side sequence tracker. */
#include "kova_p2p_rtp.h"

#include <cstring>
#include <vector>

#include "kova_p2p_log.h"
#include "kova_p2p_misc.h"
#include <kova/byte_order.h>

using kova::load_be16;
using kova::load_be32;
using kova::store_be16;
using kova::store_be32;

#define RTP_SRC "src/kova_rtp"
#define RTCP_SRC "src/kova_rtcp"

namespace {

// The limits split the 16-bit distance from max_seq into three bands: 1 to 2999 is progress, 65437
// to 65535 (1 to 99 behind) is a late packet, and 3000 to 65436 is a jump that is believed only
// after a second packet.
constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 100;
constexpr uint32_t kMinSequential = 2;
constexpr uint32_t kSeqMod = 65536;

/* 0 and 0xFFFFFFFF are not usable as an SSRC here: 0 means "not chosen". */
uint32_t usable_ssrc(uint32_t ssrc) {
    while (ssrc == 0 || ssrc == 0xFFFFFFFFu) ssrc = kova_p2p_misc_rand_u32();
    return ssrc;
}

}  // namespace

extern "C" {

// Builds the header template that encode_rtp later patches and copies out. An ssrc of 0 or
// 0xFFFFFFFF is replaced by a random one. Clearing the struct also leaves bad_seq at 0, which
// session_update reads as "no packet seen yet".
int kova_p2p_rtp_session_init(kova_p2p_rtp_session *ses, int default_pt, uint32_t ssrc) {
    P2P_LOGD(RTP_SRC, "kova_p2p_rtp_session_init: ses=%p, default_pt=%d, ssrc=0x%x\n", (void *)ses, default_pt, ssrc);
    ssrc = usable_ssrc(ssrc);
    memset(ses, 0, sizeof *ses);
    ses->out_pt = (uint32_t)default_pt & 127u;
    // The random start stays below 32768, so at least 32768 packets go out before the 16-bit
    // sequence field wraps.
    ses->out_extseq = kova_p2p_misc_rand_u32() & 0x7FFFu;
    ses->hdr[0] = 0x80;  // version 2, no padding, no extension, no CSRC
    ses->hdr[1] = (uint8_t)ses->out_pt;
    store_be16(ses->hdr + 2, (uint16_t)ses->out_extseq);
    store_be32(ses->hdr + 4, 0);
    store_be32(ses->hdr + 8, ssrc);
    return 0;
}

int kova_p2p_rtp_session_init_opts(kova_p2p_rtp_session *ses, uint32_t options, int pt, uint32_t ssrc, uint16_t seq,
                                   uint32_t timestamp) {
    // An option bit that is not set passes 0 on: payload type 0, or an SSRC chosen at random.
    kova_p2p_rtp_session_init(ses, (options & 1) ? pt : 0, (options & 2) ? ssrc : 0);
    if (options & 4) {
        // encode_rtp increments before it writes, so the first packet sent carries seq + 1. The
        // timestamp below likewise gets the first ts_inc added before use.
        ses->out_extseq = seq;
        store_be16(ses->hdr + 2, seq);
    }
    if (options & 8) store_be32(ses->hdr + 4, timestamp);
    return 0;
}

int kova_p2p_rtp_encode_rtp(kova_p2p_rtp_session *ses, int pt, int marker, uint32_t payload_len, uint32_t ts_inc,
                            uint8_t *out_hdr, uint32_t *out_len) {
    // The clock advances even when there is no payload. A call with payload_len 0 and ts_inc 160
    // therefore sends nothing and uses no sequence number, but the next packet's timestamp
    // includes the gap.
    store_be32(ses->hdr + 4, load_be32(ses->hdr + 4) + ts_inc);
    if (payload_len == 0) {
        if (out_len) *out_len = 0;
        return 0;
    }
    uint32_t type = pt < 0 ? ses->out_pt : (uint32_t)pt & 127u;
    ses->hdr[1] = (uint8_t)((marker ? 0x80 : 0) | type);
    // The counter is 32 bits wide and only its low half goes into the header, so it keeps counting
    // when the field wraps from 65535 to 0.
    ses->out_extseq++;
    store_be16(ses->hdr + 2, (uint16_t)ses->out_extseq);
    if (out_hdr) memcpy(out_hdr, ses->hdr, KOVA_P2P_RTP_HDR_LEN);
    if (out_len) *out_len = KOVA_P2P_RTP_HDR_LEN;
    return 0;
}

// The returned pointers point into pkt, so they live only as long as the caller's buffer. On an
// error only out_ext has been written, with an empty extension.
int kova_p2p_rtp_decode_rtp(kova_p2p_rtp_session *ses, const uint8_t *pkt, uint32_t len, const uint8_t **out_hdr,
                            kova_p2p_rtp_ext *out_ext, const uint8_t **out_payload, uint32_t *out_payload_len) {
    (void)ses;
    if (out_ext) *out_ext = kova_p2p_rtp_ext{nullptr, nullptr, 0};
    if (!pkt || len < KOVA_P2P_RTP_HDR_LEN) return KOVA_P2P_RTP_ERR_SHORT;
    if ((pkt[0] >> 6) != 2) return KOVA_P2P_RTP_ERR_VERSION;
    // The low four bits count CSRC entries of 4 bytes: with two of them the header is 12 + 8 = 20
    // bytes long.
    uint32_t hlen = KOVA_P2P_RTP_HDR_LEN + 4u * (pkt[0] & 0x0Fu);
    kova_p2p_rtp_ext ext{nullptr, nullptr, 0};
    if (pkt[0] & 0x10) {
        // The extension's own 4-byte header must be inside the packet before its length field is
        // read. The check after this block then covers the extension words and the CSRC list.
        if (hlen + 4 > len) return KOVA_P2P_RTP_ERR_SHORT;
        ext.hdr = pkt + hlen;
        ext.len = load_be16(pkt + hlen + 2);
        ext.data = pkt + hlen + 4;
        hlen += 4 + 4u * ext.len;
    }
    if (hlen > len) return KOVA_P2P_RTP_ERR_SHORT;
    uint32_t plen = len - hlen;
    if ((pkt[0] & 0x20) && plen > 0) {
        // The last byte counts the padding including itself. A count larger than what follows the
        // header is ignored and the payload keeps its full length.
        uint32_t pad = pkt[len - 1];
        if (pad <= plen) plen -= pad;
    }
    if (out_hdr) *out_hdr = pkt;
    if (out_ext) *out_ext = ext;
    if (out_payload) *out_payload = pkt + hlen;
    if (out_payload_len) *out_payload_len = plen;
    return 0;
}

int kova_p2p_rtp_decode_rtp2(kova_p2p_rtp_session *ses, const uint8_t *pkt, uint32_t len, const uint8_t **out_hdr,
                             const uint8_t **out_payload, uint32_t *out_payload_len) {
    return kova_p2p_rtp_decode_rtp(ses, pkt, len, out_hdr, nullptr, out_payload, out_payload_len);
}

uint32_t kova_p2p_rtp_get_timestamp(const uint8_t *hdr) { return hdr ? load_be32(hdr + 4) : 0xFFFFFFFFu; }

int kova_p2p_rtp_set_timestamp(uint8_t *hdr, uint32_t timestamp) {
    if (!hdr) return -1;
    store_be32(hdr + 4, timestamp);
    return 0;
}

uint16_t kova_p2p_rtp_get_seq(const uint8_t *hdr) { return hdr ? load_be16(hdr + 2) : 65535; }

void kova_p2p_rtp_dump_rtp_hdr(const uint8_t *hdr) {
    if (!hdr) return;
    char text[128];
    snprintf(text, sizeof text, "%u %u %u %u %u %u %u %u %u", hdr[0] >> 6, (hdr[0] >> 5) & 1u, (hdr[0] >> 4) & 1u,
             hdr[0] & 0x0Fu, hdr[1] >> 7, hdr[1] & 0x7Fu, load_be16(hdr + 2), load_be32(hdr + 4), load_be32(hdr + 8));
    P2P_LOGT(RTP_SRC, "rtp: %s\n", text);
}

// Tells RTCP from RTP on a shared port by the second byte. In RTP that byte is the marker bit plus
// the payload type, so a marked packet of type 72 also reads as 200; payload types 72 to 79 would
// be mistaken for RTCP.
int kova_p2p_rtcp_is_rtcp(const uint8_t *data, uint32_t len) {
    if (!data || len < 4 || (data[0] >> 6) != 2) return 0;
    uint8_t t = data[1];
    return t == 192 || t == 195 || (t >= 200 && t <= 207);
}

int kova_p2p_rtcp_parse(const uint8_t *data, uint32_t len, kova_p2p_rtcp_hdr *out_hdr,
                        kova_p2p_rtcp_payload *out_payload, uint32_t *out_padding) {
    if (!data || len < 4) {
        P2P_LOGE(RTCP_SRC, "Too little data for RTCP\n");
        return -1;
    }
    if ((data[0] >> 6) != 2) {
        P2P_LOGE(RTCP_SRC, "Invalid RTCP header: Version must be %d\n", 2);
        return -1;
    }
    uint32_t words = load_be16(data + 2);
    // The length field counts 32-bit words after the first one: a value of 7 means 28 bytes here
    // and 32 for the whole packet.
    uint32_t plen = words * 4;
    if (len < plen + 4) {
        P2P_LOGE(RTCP_SRC, "Buffer too small (%u bytes) to fit an rtcp packet with a header and payload %u bytes.\n",
                 len, plen);
        return -1;
    }
    uint32_t padding = 0;
    if (data[0] & 0x20) {
        if (plen == 0) {
            P2P_LOGE(RTCP_SRC, "Invalid RTCP header: Padding bit set but 0 payload size specified.\n");
            return -1;
        }
        padding = data[4 + plen - 1];
        // The padding count includes its own byte, so 0 is as malformed as a count beyond the
        // payload.
        if (padding == 0 || padding > plen) {
            P2P_LOGE(RTCP_SRC, "Invalid RTCP header: padding bytes (%u), while packet payload size is %u bytes.\n",
                     padding, plen);
            return -1;
        }
        plen -= padding;
    }
    if (out_hdr) {
        out_hdr->version = 2;
        out_hdr->padding = (data[0] >> 5) & 1u;
        out_hdr->count = data[0] & 0x1Fu;
        out_hdr->type = data[1];
        out_hdr->length = (uint16_t)words;
    }
    if (out_payload) *out_payload = kova_p2p_rtcp_payload{data + 4, plen};
    if (out_padding) *out_padding = padding;
    // Header, payload and padding together make 4 * (words + 1) bytes, which is the offset of the
    // next packet in a compound buffer.
    return (int)(plen + 4 + padding);
}

uint32_t kova_p2p_rtcp_nack_list_room(uint32_t len) {
    if (len < 12) return 0;
    // After the two SSRCs (8 bytes) each 4-byte entry names one sequence number and up to 16
    // following ones. A len of 16 has two entries and needs room for 34 numbers.
    uint64_t room = (uint64_t)((len - 8) / 4) * 17;
    return room < kSeqMod ? (uint32_t)room : kSeqMod;  // a number appears at most once
}

// Takes the payload as kova_p2p_rtcp_parse delivers it, without the RTCP header. out_list may be
// null to get only the count; otherwise it needs the room that nack_list_room returns.
int kova_p2p_rtcp_parse_nack(const uint8_t *payload, uint32_t len, kova_p2p_rtcp_ssrc_pair *out_pair,
                             uint16_t *out_list) {
    if (!payload || len < 12) {
        P2P_LOGE(RTCP_SRC, "Payload length %u is too small for a Nack.\n", len);
        return -1;
    }
    if (out_pair) *out_pair = kova_p2p_rtcp_ssrc_pair{load_be32(payload), load_be32(payload + 4)};
    uint32_t entries = (len - 8) / 4;
    // One bit per sequence number keeps duplicates out in constant time.
    std::vector<uint8_t> seen(kSeqMod / 8, 0);
    int count = 0;
    auto add = [&](uint16_t seq) {
        if (seen[seq >> 3] & (1u << (seq & 7))) return;
        seen[seq >> 3] |= (uint8_t)(1u << (seq & 7));
        P2P_LOGD(RTCP_SRC, "lost packet seq=%u\n", seq);
        if (out_list) out_list[count] = seq;
        count++;
    };
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t *fci = payload + 8 + 4 * i;
        uint16_t pid = load_be16(fci);
        uint16_t blp = load_be16(fci + 2);
        // An entry with pid 100 and blp 0x0005 yields 100, 101 and 103: bit b stands for pid + 1 +
        // b, and the cast wraps past 65535.
        add(pid);
        for (int b = 0; b < 16; ++b)
            if (blp & (1u << b)) add((uint16_t)(pid + 1 + b));
    }
    return count;
}

void kova_p2p_rtcp_write_hdr(uint8_t *hdr, uint8_t count, uint8_t type, uint16_t length) {
    hdr[0] = (uint8_t)(0x80 | (count & 0x1F));
    hdr[1] = type;
    store_be16(hdr + 2, length);
}

void kova_p2p_rtp_seq_init(kova_p2p_rtp_session *ses, uint16_t seq) {
    // Starting one behind makes the first packet look in sequence. seq_update then takes probation
    // from 2 to 1 on it, and to 0 on the next consecutive packet.
    ses->max_seq = (uint16_t)(seq - 1);
    ses->cycles = 0;
    ses->base_seq = seq;
    // 65537 cannot equal a 16-bit sequence number, so no restart is pending.
    ses->bad_seq = kSeqMod + 1;
    ses->probation = kMinSequential;
}

uint32_t kova_p2p_rtp_seq_update(kova_p2p_rtp_session *ses, uint16_t seq, int32_t *diff) {
    int32_t d = 0;
    uint32_t flags = 0;
    uint16_t delta = (uint16_t)(seq - ses->max_seq);
    if (ses->probation) {
        if (seq == (uint16_t)(ses->max_seq + 1)) {
            ses->probation--;
            ses->max_seq = seq;
            flags = ses->probation ? KOVA_P2P_RTP_SEQ_PROBATION : 0;
            d = 1;
        } else {
            flags = KOVA_P2P_RTP_SEQ_BAD | (seq == ses->max_seq ? KOVA_P2P_RTP_SEQ_DUP : KOVA_P2P_RTP_SEQ_ORDER);
            // The packet that broke the run counts as the first of a new one, so one consecutive
            // packet after it ends the probation.
            ses->probation = kMinSequential - 1;
            ses->max_seq = seq;
        }
    } else if (delta == 0) {
        flags = KOVA_P2P_RTP_SEQ_DUP;
    } else if (delta < kMaxDropout) {
        // A forward step to a smaller number means a wrap: from 65534 to 1 the delta is 3, and
        // cycles grows by 65536.
        if (seq < ses->max_seq) ses->cycles += kSeqMod;
        ses->max_seq = seq;
        d = delta;
    } else if (delta > kSeqMod - kMaxMisorder) {
        flags = KOVA_P2P_RTP_SEQ_ORDER;
    } else if (seq == ses->bad_seq) {
        // Two packets in sequence after a jump: the sender restarted.
        flags = KOVA_P2P_RTP_SEQ_PROBATION | KOVA_P2P_RTP_SEQ_RESTART;
        ses->base_seq = seq;
        ses->max_seq = seq;
        ses->cycles = 0;
        ses->bad_seq = kSeqMod + 1;
        d = 1;
    } else {
        // A jump leaves max_seq alone and only remembers the number expected next. With max_seq
        // 1000, packet 5000 is reported bad; if 5001 follows, the branch above restarts the
        // tracker there.
        flags = KOVA_P2P_RTP_SEQ_BAD | KOVA_P2P_RTP_SEQ_ORDER;
        ses->bad_seq = (uint32_t)((seq + 1) & (kSeqMod - 1));
    }
    if (diff) *diff = d;
    return flags;
}

uint32_t kova_p2p_rtp_session_update(kova_p2p_rtp_session *ses, const uint8_t *hdr, int check_pt) {
    uint32_t flags = 0;
    // bad_seq is never 0 once the tracker has started.
    bool first = ses->bad_seq == 0;
    uint32_t ssrc = load_be32(hdr + 8);
    if (first) {
        ses->peer_ssrc = ssrc;
    } else if (ssrc != ses->peer_ssrc) {
        flags |= KOVA_P2P_RTP_SEQ_BAD_SSRC;
        ses->peer_ssrc = ssrc;
    }
    // Leaves before the tracker is started, so when the very first packet has the wrong payload
    // type, the next one is still handled as the first.
    if (check_pt && (hdr[1] & 0x7Fu) != ses->out_pt) return flags | KOVA_P2P_RTP_SEQ_BAD | KOVA_P2P_RTP_SEQ_BAD_PT;
    uint16_t seq = load_be16(hdr + 2);
    if (first) kova_p2p_rtp_seq_init(ses, seq);
    flags |= kova_p2p_rtp_seq_update(ses, seq, nullptr);
    bool bad = (flags & KOVA_P2P_RTP_SEQ_BAD) && !(flags & KOVA_P2P_RTP_SEQ_RESTART);
    // Late and duplicate packets carry no BAD flag once probation is over, so they count as
    // received too.
    if (!bad) ses->received++;
    return flags;
}

}  // extern "C"
