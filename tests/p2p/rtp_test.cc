// RTP header writer and reader, RTCP parser, generic NACK and the
// receive-side sequence tracker.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kova_p2p_rtp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// For both 0 and 0xFFFFFFFF the init must pick another SSRC, and a different one on each call,
// which the set proves by holding two entries after two rounds. The starting sequence number stays
// below 32768, the lower half of the 16-bit range, and the extended counter starts equal to it.
TEST(Rtp, InitReplacesUnusableSsrcAndStartsLow) {
    for (uint32_t ssrc : {0u, 0xFFFFFFFFu}) {
        std::set<uint32_t> seen;
        for (int i = 0; i < 2; ++i) {
            kova_p2p_rtp_session s;
            kova_p2p_rtp_session_init(&s, 96, ssrc);
            // The first byte is cast before the shift because a byte of 0x80 or more moved up by
            // 24 would not fit a signed int.
            uint32_t got = (uint32_t)s.hdr[8] << 24 | s.hdr[9] << 16 | s.hdr[10] << 8 | s.hdr[11];
            EXPECT_NE(got, 0u);
            EXPECT_NE(got, 0xFFFFFFFFu);
            seen.insert(got);
            EXPECT_LT(kova_p2p_rtp_get_seq(s.hdr), 32768);
            EXPECT_EQ(s.out_extseq, kova_p2p_rtp_get_seq(s.hdr));
            EXPECT_EQ(s.hdr[0], 0x80);
            EXPECT_EQ(s.hdr[1], 96);
            EXPECT_EQ(kova_p2p_rtp_get_timestamp(s.hdr), 0u);
        }
        EXPECT_EQ(seen.size(), 2u);
    }
    kova_p2p_rtp_session s;
    // A payload type wider than seven bits is cut down: 96 + 128 = 224, and 224 & 0x7F = 96. An
    // SSRC other than the two replaced values goes into bytes 8 to 11 unchanged, in network order.
    kova_p2p_rtp_session_init(&s, 96 + 128, 0x11223344);
    EXPECT_EQ(s.out_pt, 96u);
    EXPECT_EQ(Bytes(s.hdr + 8, s.hdr + 12), (Bytes{0x11, 0x22, 0x33, 0x44}));
}

// All calls share one session, so each expectation depends on the calls before it. The encoder
// advances the stored sequence number before writing: starting from 65534, the first real packet
// carries 65535, the next 0 and the last 1.
TEST(Rtp, EncodeWritesHeaderAndZeroLengthMovesOnlyTheTimestamp) {
    kova_p2p_rtp_session s;
    kova_p2p_rtp_session_init_opts(&s, 1 | 2 | 4 | 8, 96, 0xCAFEBABE, 65534, 1000);
    uint8_t hdr[12];
    // Starts nonzero so that the check for 0 shows the encoder wrote the length itself.
    uint32_t len = 99;
    // Nothing to send: the clock moves, the sequence does not.
    kova_p2p_rtp_encode_rtp(&s, -1, 0, 0, 3600, hdr, &len);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(kova_p2p_rtp_get_seq(s.hdr), 65534);
    EXPECT_EQ(kova_p2p_rtp_get_timestamp(s.hdr), 4600u);
    struct Row {
        int pt, marker;
        uint32_t inc;
        // Bytes 4 to 7 follow the timestamp: 1000 + 3600 = 4600 is 0x11F8, and another 3600 gives
        // 8200, 0x2008. A payload type of -1 means the session's own 96, while 97 in the last row
        // overrides it for that packet.
        Bytes want;
    } rows[] = {
        {-1, 0, 0, {0x80, 96, 0xFF, 0xFF, 0, 0, 0x11, 0xF8, 0xCA, 0xFE, 0xBA, 0xBE}},
        {-1, 1, 3600, {0x80, 0x80 | 96, 0x00, 0x00, 0, 0, 0x20, 0x08, 0xCA, 0xFE, 0xBA, 0xBE}},  // 16-bit wrap
        {97, 0, 0, {0x80, 97, 0x00, 0x01, 0, 0, 0x20, 0x08, 0xCA, 0xFE, 0xBA, 0xBE}},
    };
    for (auto &r : rows) {
        ASSERT_EQ(kova_p2p_rtp_encode_rtp(&s, r.pt, r.marker, 100, r.inc, hdr, &len), 0);
        EXPECT_EQ(len, 12u);
        EXPECT_EQ(Bytes(hdr, hdr + 12), r.want);
    }
    // Nothing is asserted here; the call only has to run to its end on a valid header.
    kova_p2p_rtp_dump_rtp_hdr(hdr);
}

TEST(Rtp, TimestampAndSequenceAccessors) {
    uint8_t h[12] = {0x80, 0};
    EXPECT_EQ(kova_p2p_rtp_set_timestamp(h, 0x01020304), 0);
    EXPECT_EQ(Bytes(h + 4, h + 8), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(kova_p2p_rtp_get_timestamp(h), 0x01020304u);
    // With a null header the setter reports -1 and the getters return all ones. A real header can
    // hold those same values, so a caller cannot use them alone to detect a missing header.
    EXPECT_EQ(kova_p2p_rtp_set_timestamp(nullptr, 1), -1);
    EXPECT_EQ(kova_p2p_rtp_get_timestamp(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(kova_p2p_rtp_get_seq(nullptr), 65535);
}

// The payload offset is 12 bytes, plus 4 per CSRC, plus 4 and 4 per word for an extension. Two
// CSRCs give 12 + 8 = 20, and a one-word extension gives 12 + 4 + 4 = 20. A valid padding count in
// the last byte shortens the payload, so 4 bytes ending in 2 leave 2, but a count larger than the
// payload leaves the length as it is.
TEST(Rtp, DecodeTable) {
    struct Row {
        const char *name;
        Bytes pkt;
        int rc;
        uint32_t payload_off, payload_len, ext_words;
    } rows[] = {
        {"plain", {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xAA, 0xBB}, 0, 12, 2, 0},
        {"two CSRC", {0x82, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 1, 1, 1, 1, 2, 2, 2, 2, 0xAA}, 0, 20, 1, 0},
        {"extension of one word",
         {0x90, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0, 1, 9, 9, 9, 9, 0xAA, 0xBB, 0xCC},
         0, 20, 3, 1},
        {"padding 2", {0xA0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xAA, 0xBB, 0, 2}, 0, 12, 2, 0},
        {"padding above payload kept", {0xA0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xAA, 9}, 0, 12, 2, 0},
        {"padding bit, no payload", {0xA0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2}, 0, 12, 0, 0},
        {"version 1", {0x40, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2}, KOVA_P2P_RTP_ERR_VERSION, 0, 0, 0},
        {"short", {0x80, 0, 0, 1, 0, 0}, KOVA_P2P_RTP_ERR_SHORT, 0, 0, 0},
        {"CSRC past the end", {0x8F, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4}, KOVA_P2P_RTP_ERR_SHORT, 0, 0, 0},
        {"extension header past the end", {0x90, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE},
         KOVA_P2P_RTP_ERR_SHORT, 0, 0, 0},
        {"extension words past the end",
         {0x90, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0xFF, 0xFF, 1, 2, 3, 4}, KOVA_P2P_RTP_ERR_SHORT, 0, 0,
         0},
    };
    for (auto &r : rows) {
        const uint8_t *hdr = nullptr, *pl = nullptr;
        uint32_t plen = 0;
        // Left uninitialised, so a successful decode has to fill it even without an extension: a
        // null header pointer and a length of 0.
        kova_p2p_rtp_ext ext;
        int rc = kova_p2p_rtp_decode_rtp(nullptr, r.pkt.data(), (uint32_t)r.pkt.size(), &hdr, &ext, &pl, &plen);
        EXPECT_EQ(rc, r.rc) << r.name;
        // On an error only the return code is part of the contract tested here; the output
        // pointers are not looked at.
        if (rc != 0) continue;
        EXPECT_EQ(hdr, r.pkt.data()) << r.name;
        EXPECT_EQ(pl - r.pkt.data(), (long)r.payload_off) << r.name;
        EXPECT_EQ(plen, r.payload_len) << r.name;
        EXPECT_EQ(ext.len, r.ext_words) << r.name;
        EXPECT_EQ(ext.hdr != nullptr, (r.pkt[0] & 0x10) != 0) << r.name;
    }
}

// The decision needs version 2, at least four bytes and a known packet type in the second byte.
// RTP shares that byte between marker and payload type, so a marked packet of type 72 would also
// read as 200; such payload types cannot share a port with RTCP.
TEST(Rtcp, IsRtcp) {
    struct Row {
        Bytes b;
        int want;
    } rows[] = {
        {{0x80, 0, 0, 1}, 0},        // RTP, payload type 0
        {{0x80, 96, 0, 1}, 0},       // RTP, payload type 96
        {{0x80, 200, 0, 6}, 1},      // sender report, as SRTCP carries it
        {{0x81, 205, 0, 3}, 1},      // generic NACK
        {{0x80, 192, 0, 1}, 1},      // FIR (RFC 2032)
        {{0x80, 195, 0, 1}, 1},      // IJ
        {{0x80, 208, 0, 1}, 0},
        {{0x40, 200, 0, 6}, 0},      // version 1
        {{0x80, 200, 0}, 0},         // too short
    };
    for (auto &r : rows) EXPECT_EQ(kova_p2p_rtcp_is_rtcp(r.b.data(), (uint32_t)r.b.size()), r.want);
}

// A successful parse returns the size of the whole packet, (length + 1) * 4, so a caller can step
// through a compound. With length 2 and padding 4 that is 12 bytes: 4 of header, 4 of payload and
// 4 of padding. Unlike the RTP decoder, this parser rejects a padding count that exceeds the
// payload.
TEST(Rtcp, ParseTable) {
    struct Row {
        const char *name;
        Bytes b;
        int rc;
        uint32_t payload_len, padding;
    } rows[] = {
        {"receiver report, no blocks", {0x80, 201, 0, 1, 1, 2, 3, 4}, 8, 4, 0},
        {"compound: first packet only", {0x80, 201, 0, 1, 1, 2, 3, 4, 0x81, 202, 0, 0}, 8, 4, 0},
        {"padding 4", {0xA0, 201, 0, 2, 1, 2, 3, 4, 0, 0, 0, 4}, 12, 4, 4},
        {"padding with no payload", {0xA0, 201, 0, 0}, -1, 0, 0},
        {"padding above the payload", {0xA0, 201, 0, 1, 1, 2, 3, 9}, -1, 0, 0},
        {"padding count 0", {0xA0, 201, 0, 1, 1, 2, 3, 0}, -1, 0, 0},
        {"length past the buffer", {0x80, 201, 0, 2, 1, 2, 3, 4}, -1, 0, 0},
        {"version not 2", {0xC0, 201, 0, 1, 1, 2, 3, 4}, -1, 0, 0},
        {"too little data", {0x80, 201, 0}, -1, 0, 0},
    };
    for (auto &r : rows) {
        kova_p2p_rtcp_hdr h{};
        kova_p2p_rtcp_payload p{};
        // A nonzero start shows that the parser stores 0 for packets without padding.
        uint32_t pad = 77;
        int rc = kova_p2p_rtcp_parse(r.b.data(), (uint32_t)r.b.size(), &h, &p, &pad);
        EXPECT_EQ(rc, r.rc) << r.name;
        if (rc < 0) continue;
        EXPECT_EQ(h.type, r.b[1]) << r.name;
        // Comparing one byte is enough because the high length byte is 0 in every row that parses.
        EXPECT_EQ(h.length, r.b[3]) << r.name;
        EXPECT_EQ(p.data, r.b.data() + 4) << r.name;
        EXPECT_EQ(p.len, r.payload_len) << r.name;
        EXPECT_EQ(pad, r.padding) << r.name;
    }
}

std::vector<uint16_t> nack(const Bytes &payload, int *rc, kova_p2p_rtcp_ssrc_pair *pair = nullptr) {
    // The extra element keeps the buffer non-empty even if the computed room is zero.
    std::vector<uint16_t> list(kova_p2p_rtcp_nack_list_room((uint32_t)payload.size()) + 1);
    *rc = kova_p2p_rtcp_parse_nack(payload.data(), (uint32_t)payload.size(), pair, list.data());
    // The return code is the number of entries written. Clamping a negative one to 0 matters,
    // since resize would take it as a huge unsigned size.
    list.resize(*rc > 0 ? *rc : 0);
    return list;
}

// Bit i of the BLP stands for PID + i + 1, so 0x0005 after 100 adds 101 and 103. The sum wraps at
// 16 bits: 65535 with bit 15 gives 65551 - 65536 = 15. Results keep the order of discovery, which
// is why 102 from a second entry comes after 103.
TEST(Rtcp, GenericNack) {
    struct Row {
        const char *name;
        Bytes payload;
        int rc;
        std::vector<uint16_t> seqs;
    } rows[] = {
        {"PID 100 BLP 0x0005", {0, 0, 0, 1, 0, 0, 0, 2, 0, 100, 0x00, 0x05}, 3, {100, 101, 103}},
        {"duplicates once", {0, 0, 0, 1, 0, 0, 0, 2, 0, 100, 0x00, 0x05, 0, 101, 0x00, 0x01}, 4, {100, 101, 103, 102}},
        {"across the wrap", {0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0x80, 0x00}, 2, {65535, 15}},
        {"all 17", {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0xFF, 0xFF}, 17,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"trailing partial entry ignored", {0, 0, 0, 1, 0, 0, 0, 2, 0, 7, 0, 0, 0, 9}, 1, {7}},
        {"too small", {0, 0, 0, 1, 0, 0, 0, 2, 0, 100, 0}, -1, {}},
    };
    for (auto &r : rows) {
        int rc = 0;
        kova_p2p_rtcp_ssrc_pair pair{};
        auto seqs = nack(r.payload, &rc, &pair);
        EXPECT_EQ(rc, r.rc) << r.name;
        EXPECT_EQ(seqs, r.seqs) << r.name;
        if (rc > 0) {
            EXPECT_EQ(pair.sender_ssrc, 1u);
            EXPECT_EQ(pair.media_ssrc, 2u);
        }
    }
}

TEST(Rtcp, HeaderWriter) {
    uint8_t h[4];
    kova_p2p_rtcp_write_hdr(h, 1, 205, 3);
    EXPECT_EQ(Bytes(h, h + 4), (Bytes{0x81, 205, 0, 3}));
}

// The steps run on one session, so their order is part of the test. A duplicate, a late packet and
// a changed SSRC are flagged yet still counted, whereas the BAD steps leave the count alone. The
// jump to 10000 is refused at first; 10001 directly after it confirms the new position and
// restarts tracking, with the received count carrying on from 5 to 6.
TEST(RtpTracker, ProbationInOrderJumpRestartAndWrap) {
    kova_p2p_rtp_session s{};
    kova_p2p_rtp_session_init(&s, 0, 1);
    auto pkt = [](uint16_t seq, uint32_t ssrc, uint8_t pt) {
        Bytes h{0x80, pt, (uint8_t)(seq >> 8), (uint8_t)seq, 0, 0, 0, 0,
                (uint8_t)(ssrc >> 24), (uint8_t)(ssrc >> 16), (uint8_t)(ssrc >> 8), (uint8_t)ssrc};
        return h;
    };
    struct Step {
        uint16_t seq;
        uint32_t ssrc;
        uint8_t pt;
        uint32_t flags;
        uint32_t received;
    } steps[] = {
        {65534, 7, 0, KOVA_P2P_RTP_SEQ_PROBATION, 1},
        {65535, 7, 0, 0, 2},
        {0, 7, 0, 0, 3},                                           // wrap
        {0, 7, 0, KOVA_P2P_RTP_SEQ_DUP, 4},
        {65500, 7, 0, KOVA_P2P_RTP_SEQ_ORDER, 5},                  // late
        {10000, 7, 0, KOVA_P2P_RTP_SEQ_BAD | KOVA_P2P_RTP_SEQ_ORDER, 5},
        {10001, 7, 0, KOVA_P2P_RTP_SEQ_PROBATION | KOVA_P2P_RTP_SEQ_RESTART, 6},
        {10002, 8, 0, KOVA_P2P_RTP_SEQ_BAD_SSRC, 7},
        {10003, 8, 8, KOVA_P2P_RTP_SEQ_BAD | KOVA_P2P_RTP_SEQ_BAD_PT, 7},
    };
    for (auto &st : steps) {
        Bytes h = pkt(st.seq, st.ssrc, st.pt);
        EXPECT_EQ(kova_p2p_rtp_session_update(&s, h.data(), 1), st.flags) << st.seq;
        EXPECT_EQ(s.received, st.received) << st.seq;
    }
    EXPECT_EQ(s.cycles, 0u);  // the restart began a new count
}

}  // namespace
