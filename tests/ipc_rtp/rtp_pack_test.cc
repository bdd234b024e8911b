// RTP packers: the Annex-B scanner, H.264 / H.265 packets and fragments by
// unit length, the AAC and G.711 / PCM packets, ADTS headers, per-client
// state and bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "rtp_test_util.h"
#include "test_bytes.h"

using namespace rtp_test;
using kova_test::hex;
using kova_test::unhex;

namespace {

// Sequence counters and fragment timestamps live in the library between calls, keyed by client.
// Tests that expect an exact first number, such as 1 for video, depend on the reset before each of
// them.
class RtpPack : public ::testing::Test {
protected:
    void SetUp() override { kova_ipc_rtp_reset_for_test(); }
};

// Fills the unit with a byte pattern whose neighbours differ by 7 modulo 256, so no start code can
// appear in the filler. The pattern repeats every 256 bytes and 1250 is not a multiple of that, so
// a swapped or shifted fragment changes the rebuilt unit. The length must be at least 1, because
// the first header byte is written unconditionally.
Bytes nal_of(uint32_t len, uint8_t h0, uint8_t h1 = 0x01) {
    Bytes b(len);
    for (uint32_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    b[0] = h0;
    if (len > 1) b[1] = h1;
    return b;
}

// ---------------------------------------------------------------- scanner

TEST_F(RtpPack, ScannerSplitsAFrameIntoItsUnitsWithTheirStartCodes) {
    const Bytes frame = unhex("00000001 67 4d 00 1f  00000001 68 ee 3c 80  000001 65 88 84 00 33 ff");
    // Each pair is an offset and a length that includes the start code. The first unit has 4 + 4
    // bytes, the second the same, and the third starts at 16 with 3 + 6 = 9 bytes.
    const auto units = walk(frame);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0], std::make_pair(0, 8));
    EXPECT_EQ(units[1], std::make_pair(8, 8));
    EXPECT_EQ(units[2], std::make_pair(16, 9));
    // The type is the low five bits of the header byte: 0x67 gives 7, 0x68 gives 8 and 0x65 gives
    // 5.
    const uint32_t want_type[] = {7, 8, 5};
    const uint32_t want_sc[] = {4, 4, 3};
    // The unit record holds a writable pointer, so the const frame is copied first.
    Bytes copy = frame;
    for (size_t i = 0; i < units.size(); ++i) {
        P2pNalUnit nal{};
        ASSERT_EQ(kova_ipc_get_annexb_nalu(&nal, copy.data() + units[i].first, units[i].second), 0);
        EXPECT_EQ(nal.type, want_type[i]);
        EXPECT_EQ(nal.start_code_len, want_sc[i]);
        EXPECT_EQ(nal.len, static_cast<uint32_t>(units[i].second) - want_sc[i]);
        // The NRI bits are kept in place rather than shifted down: 0x67 & 0x60 is 0x60, not 3.
        EXPECT_EQ(nal.nri, 0x60u);
        EXPECT_EQ(nal.forbidden_bit, 0u);
        // The record points into the caller's buffer just past the start code. Nothing is copied,
        // so the buffer must outlive the record.
        EXPECT_EQ(nal.data, copy.data() + units[i].first + want_sc[i]);
    }
}

TEST_F(RtpPack, ScannerCases) {
    // The offset is where the first start code begins, or -1 when there is none. The length runs
    // from there to the next code or to the end of the data. Codes are looked for only at
    // positions below size - 4: in the 12-byte two-unit case the limit is 8, so the code at 7 ends
    // the first unit after 7 bytes, while in the 10-byte case the limit is 6 and the code at 6
    // goes unnoticed.
    struct Case {
        const char *name;
        const char *hex;
        int offset;
        int nal_len;
    } cases[] = {
        {"leading garbage before a 3-byte code", "aa bb 000001 41 01 02 03 04 05", 2, 9},
        {"4-byte code wins over the 3-byte code in it", "00000001 41 01 02 03 04", 0, 9},
        {"no start code", "01 02 03 04 05 06 07 08 09", -1, 0},
        {"start code only in the last four bytes", "11 22 33 44 000001 41", -1, 0},
        {"zeros without the 01", "00 00 00 00 00 00 00 00", -1, 0},
        {"second code inside the last four bytes is not seen", "000001 41 02 03 000001 41", 0, 10},
        {"two units, the second starting at limit - 1", "000001 41 02 03 04 000001 41 05", 0, 7},
        {"length 4", "00000001", -1, 0},
    };
    for (const auto &c : cases) {
        const Bytes b = unhex(c.hex);
        // A value the scanner cannot produce, so a found unit whose length was never written fails
        // the comparison below.
        int nal_len = -7;
        EXPECT_EQ(kova_ipc_get_nal_offset(b.data(), static_cast<int>(b.size()), &nal_len), c.offset) << c.name;
        if (c.offset >= 0) {
            EXPECT_EQ(nal_len, c.nal_len) << c.name;
        }
    }
}

// The scanner reads whole blocks at a time; a plain byte loop is the
// reference. Random frames with start codes planted at every alignment,
// near block edges and near the end.
int reference_nal_offset(const Bytes &d, int *nal_len) {
    const int L = static_cast<int>(d.size());
    if (L <= 3) return -1;
    // Stopping before size - 4 keeps the look-ahead to i + 3 inside the data, and it fixes the
    // rule that a code starting in the last four bytes is not reported.
    const int limit = L - 4;
    auto code = [&](int i) {
        // The longer code has to be tested first so that its length is returned as 4. With 00 00
        // 00 01 the three-byte form would match only one position later.
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) return 4;
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return 3;
        return 0;
    };
    int i = 0, sc = 0;
    for (; i < limit; ++i)
        if ((sc = code(i)) != 0) break;
    // The length is left untouched when no unit is found, so callers may read it only after a
    // result of 0 or more.
    if (i >= limit) return -1;
    *nal_len = L - i;
    // The search for the next unit resumes behind the whole start code. Starting at i + 1 would
    // find the 00 00 01 inside a four-byte code and report a unit of length 1.
    for (int j = i + sc; j < limit; ++j)
        if (code(j)) {
            *nal_len = j - i;
            break;
        }
    return i;
}

TEST_F(RtpPack, ScannerAgreesWithAByteLoop) {
    // The fixed seed makes the rounds repeat on each run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        // Lengths from 1 upwards also exercise inputs too short to hold a unit. The last 1000
        // rounds go up to 9000 bytes so that the scan crosses many blocks.
        const size_t len = 1 + rng() % (round < 2000 ? 1500 : 9000);
        Bytes d(len);
        // Random bytes (every other round dense with 0, 1, 2), planted codes.
        const bool dense = round % 2 == 0;
        // Setting bit 4 keeps a byte from being 0 or 1, so in the sparse rounds start codes come
        // from the planting alone. In the dense rounds about a quarter of the bytes are 0, 1 or 2,
        // which yields near misses and long zero runs.
        for (auto &b : d) b = static_cast<uint8_t>(dense && rng() % 4 == 0 ? rng() % 3 : rng() | 0x10);
        const int plants = static_cast<int>(rng() % 4);
        // The length check also keeps len - 3 above zero, which the modulo below needs.
        for (int k = 0; k < plants && len > 4; ++k) {
            size_t at = rng() % (len - 3);
            // Moves the code to within two bytes of a multiple of 512, so that it can straddle the
            // edge. For example, 700 rounds down to 512 and lands on 1022 to 1025, around 1024.
            if (rng() % 3 == 0) at = (at & ~size_t{511}) + 510 + rng() % 4;  // block edges
            // The block-edge step can push the position past the end. Clamping puts the code at
            // len - 4, the first position that the scan leaves out.
            if (at + 4 > len) at = len - 4;
            d[at] = 0;
            d[at + 1] = 0;
            // Picks the three-byte or the four-byte form. A later plant may overwrite part of an
            // earlier one, which does no harm because the expected result is computed from the
            // finished bytes.
            if (rng() % 2) {
                d[at + 2] = 1;
            } else {
                d[at + 2] = 0;
                d[at + 3] = 1;
            }
        }
        int want_len = -1, got_len = -1;
        const int want = reference_nal_offset(d, &want_len);
        const int got = kova_ipc_get_nal_offset(d.data(), static_cast<int>(len), &got_len);
        ASSERT_EQ(got, want) << "round " << round << " len " << len;
        // The lengths are compared only when a unit was found, since the reference does not set
        // one otherwise.
        if (want >= 0) {
            ASSERT_EQ(got_len, want_len) << "round " << round << " len " << len;
        }
    }
}

TEST_F(RtpPack, ScannerAndUnitRecordRefuseBadArguments) {
    const Bytes b = unhex("00000001 65 01 02 03 04");
    int n = 0;
    EXPECT_EQ(kova_ipc_get_nal_offset(nullptr, 9, &n), -1);
    EXPECT_EQ(kova_ipc_get_nal_offset(b.data(), 9, nullptr), -1);
    // The buffer is 9 bytes long; only the stated length is too short here, and the next call
    // makes it negative.
    EXPECT_EQ(kova_ipc_get_nal_offset(b.data(), 3, &n), -1);
    EXPECT_EQ(kova_ipc_get_nal_offset(b.data(), -5, &n), -1);

    Bytes copy = b;
    P2pNalUnit nal{};
    EXPECT_EQ(kova_ipc_get_annexb_nalu(nullptr, copy.data(), 9), -1);
    EXPECT_EQ(kova_ipc_get_annexb_nalu(&nal, nullptr, 9), -1);
    EXPECT_EQ(kova_ipc_get_annexb_nalu(&nal, copy.data(), 3), -1);
    EXPECT_EQ(kova_ipc_get_annexb_nalu(&nal, copy.data() + 1, 8), 0);  // 00 00 01: a 3-byte code
    EXPECT_EQ(kova_ipc_get_annexb_nalu(&nal, copy.data() + 2, 7), -1);  // 00 01 ..: none
    // A 4-byte start code with nothing behind it: no header byte to read.
    EXPECT_EQ(kova_ipc_get_annexb_nalu(&nal, copy.data(), 4), -1);
    // Above the largest frame (307200 with no ring buffer).
    Bytes big(KOVA_IPC_RTP_DEFAULT_FRAME_MAX + 1, 0x11);
    // The size limit includes the start code and is inclusive. The same buffer is refused at
    // 307201 bytes and accepted at 307200.
    big[0] = big[1] = big[2] = 0;
    big[3] = 1;
    EXPECT_EQ(kova_ipc_get_annexb_nalu(&nal, big.data(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(kova_ipc_get_annexb_nalu(&nal, big.data(), static_cast<int>(big.size()) - 1), 0);
}

// ------------------------------------------------------------------ H.264

struct VideoCase {
    uint32_t len;                    // NAL unit length without start code
    std::vector<uint32_t> payloads;  // payload bytes per packet (single: whole unit)
};

// A unit of up to 1251 bytes travels whole. A longer one loses its header byte and the rest is cut
// into pieces of 1250: 3000 bytes leave 2999, which gives 1250 + 1250 + 499.
TEST_F(RtpPack, H264PacketsByUnitLength) {
    const VideoCase cases[] = {
        {2, {2}},
        {1250, {1250}},
        {1251, {1251}},  // one single-NAL packet of 1263 bytes, never a lone first fragment
        {1252, {1250, 1}},
        {2501, {1250, 1250}},
        {2502, {1250, 1250, 1}},
        {3000, {1250, 1250, 499}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        Unit u(nal_of(c.len, 0x65));
        const auto pkts = pack_unit(Video::H264, u.nal, 0x1122334455667788ull, 3);
        ASSERT_EQ(pkts.size(), c.payloads.size());
        // The cases share the counter of client 3, so the numbers are checked relative to the
        // first packet of each unit.
        const uint16_t first_seq = seq_of(pkts[0]);
        Bytes rebuilt;
        for (size_t i = 0; i < pkts.size(); ++i) {
            const Bytes &p = pkts[i];
            EXPECT_EQ(p[0], 0x80);
            EXPECT_EQ(pt_of(p), 96);
            EXPECT_EQ(seq_of(p), static_cast<uint16_t>(first_seq + i));
            // The RTP timestamp is the low 32 bits of the 64-bit input, so 0x1122334455667788
            // becomes 0x55667788.
            EXPECT_EQ(be32_at(p, 4), 0x55667788u) << "every packet of a unit carries its first timestamp";
            EXPECT_EQ(be32_at(p, 8), 10u);
            // The marker is set only on the last packet of a unit, which for a single packet means
            // on that one.
            EXPECT_EQ(marker_of(p), i + 1 == pkts.size());
            EXPECT_LE(p.size(), static_cast<size_t>(KOVA_IPC_RTP_PACKET_MAX));
            if (pkts.size() == 1) {
                EXPECT_EQ(p.size(), c.len + 12u);
                rebuilt.assign(p.begin() + 12, p.end());
            } else {
                // A fragment adds 14 bytes: the 12-byte RTP header, the FU indicator and the FU
                // header.
                EXPECT_EQ(p.size(), c.payloads[i] + 14u);
                // The FU indicator keeps the NRI bits of the unit and replaces its type with 28
                // (FU-A): 0x60 | 28 is 0x7C.
                EXPECT_EQ(p[12], 0x7C);
                // The FU header carries the original type 5 together with a start bit 0x80 or an
                // end bit 0x40, which gives 0x85, 0x05 and 0x45.
                const uint8_t want_fu = i == 0 ? 0x85 : (i + 1 == pkts.size() ? 0x45 : 0x05);
                EXPECT_EQ(p[13], want_fu);
                // The unit's own header byte is not part of any fragment payload. A receiver
                // restores it from the NRI bits and the type, 0x60 | 5, so the test puts it back
                // before comparing.
                if (i == 0) rebuilt.push_back(0x65);
                rebuilt.insert(rebuilt.end(), p.begin() + 14, p.end());
            }
        }
        EXPECT_EQ(rebuilt, Bytes(u.annexb.begin() + 4, u.annexb.end()));
    }
}

TEST_F(RtpPack, H264HeaderIsRebuiltWithoutTheForbiddenBit) {
    Unit u(nal_of(20, 0xE1));  // forbidden bit set, NRI 3, type 1
    const auto pkts = pack_unit(Video::H264, u.nal, 5, 0);
    ASSERT_EQ(pkts.size(), 1u);
    // The header is put together from NRI and type alone: 0x60 | 1 is 0x61, and the 0x80 of the
    // input is gone.
    EXPECT_EQ(pkts[0][12], 0x61);
}

TEST_F(RtpPack, H264SequenceStartsAtOneAndWrapsPerClient) {
    Unit u(nal_of(10, 0x41));
    // Packs one single-packet unit and returns its sequence number. An empty result throws in at()
    // instead of reading past the vector.
    auto one = [&](uint32_t client) { return seq_of(pack_unit(Video::H264, u.nal, 1, client).at(0)); };
    EXPECT_EQ(one(0), 1);
    EXPECT_EQ(one(0), 2);
    EXPECT_EQ(one(29), 1);
    // Two numbers are already used, so these calls take 3 to 65534. The next packet gets 65535,
    // and the one after it wraps to 0, not back to 1.
    for (int i = 0; i < 65532; ++i) one(0);
    EXPECT_EQ(one(0), 65535);
    EXPECT_EQ(one(0), 0);
    // Client 29 continues from its own 1, untouched by the wrap of client 0.
    EXPECT_EQ(one(29), 2);
}

// ------------------------------------------------------------------ H.265

TEST_F(RtpPack, H265PacketsByUnitLength) {
    const VideoCase cases[] = {
        {2, {2}},
        {1252, {1252}},
        {1253, {1250, 1}},
        {2502, {1250, 1250}},
        {4000, {1250, 1250, 1250, 248}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        Unit u(nal_of(c.len, 0x26, 0x01));  // IDR_W_RADL
        const auto pkts = pack_unit(Video::H265, u.nal, 0xABCDEF0123ull, 4);
        ASSERT_EQ(pkts.size(), c.payloads.size());
        const uint16_t first_seq = seq_of(pkts[0]);
        Bytes rebuilt;
        for (size_t i = 0; i < pkts.size(); ++i) {
            const Bytes &p = pkts[i];
            EXPECT_EQ(pt_of(p), 95);
            EXPECT_EQ(seq_of(p), static_cast<uint16_t>(first_seq + i));
            EXPECT_EQ(be32_at(p, 4), 0xCDEF0123u);
            EXPECT_EQ(be32_at(p, 8), 10u);
            EXPECT_EQ(marker_of(p), i + 1 == pkts.size());
            if (pkts.size() == 1) {
                EXPECT_EQ(p.size(), c.len + 12u);
                rebuilt.assign(p.begin() + 12, p.end());
            } else {
                // The overhead is 15 bytes here: the RTP header, the two-byte payload header and
                // one FU header byte.
                EXPECT_EQ(p.size(), c.payloads[i] + 15u);
                // The payload header has type 49, the fragmentation unit, in bits 1 to 6: 49 << 1
                // is 0x62. The second byte, with the low layer id bits and the temporal id, passes
                // through unchanged.
                EXPECT_EQ(p[12], 0x62);
                EXPECT_EQ(p[13], 0x01);
                // The original type moves into the FU header: 0x26 >> 1 is 19, or 0x13, joined by
                // the start bit 0x80 or the end bit 0x40.
                const uint8_t want_fu = i == 0 ? 0x93 : (i + 1 == pkts.size() ? 0x53 : 0x13);
                EXPECT_EQ(p[14], want_fu);
                // Both header bytes have to be restored, because the fragment payload starts
                // behind them.
                if (i == 0) rebuilt = {0x26, 0x01};
                rebuilt.insert(rebuilt.end(), p.begin() + 15, p.end());
            }
        }
        EXPECT_EQ(rebuilt, Bytes(u.annexb.begin() + 4, u.annexb.end()));
    }
}

TEST_F(RtpPack, H265PayloadHeaderKeepsForbiddenBitAndLayerId) {
    Unit u(nal_of(3000, 0x81 | (1 << 1), 0xF9));  // F set, type 1, layer id high bit set, TID 1
    const auto pkts = pack_unit(Video::H265, u.nal, 0, 5);
    ASSERT_EQ(pkts.size(), 3u);
    // Only the six type bits are replaced. The forbidden bit 0x80 and the top layer id bit 0x01
    // survive, unlike in H.264, where the forbidden bit is dropped.
    EXPECT_EQ(pkts[0][12], 0x81 | (49 << 1));
    EXPECT_EQ(pkts[0][13], 0xF9);
    EXPECT_EQ(pkts[0][14], 0x81);
}

// ------------------------------------------------- modes, bounds, clients

TEST_F(RtpPack, VideoPackersRefuseCallsThatWouldBreakAUnit) {
    // 1251 and 1252 bytes are the largest units that still fit one packet in H.264 and H.265, so a
    // first fragment of either would never be followed by a last one.
    Unit small(nal_of(1251, 0x65));
    Unit big(nal_of(3000, 0x65));
    Unit small5(nal_of(1252, 0x26, 0x01));
    Unit one(nal_of(1, 0x65));
    // These types either are no real unit type or are what RTP uses for aggregates and fragments.
    // Sent as they are, a receiver would take the packet apart as something else.
    Unit type0(nal_of(20, 0x60));
    Unit type24(nal_of(20, 0x78));
    Unit type28(nal_of(3000, 0x7C));
    Unit type48(nal_of(20, 48 << 1, 0x01));
    Unit type49(nal_of(3000, 49 << 1, 0x01));
    struct Case {
        const char *name;
        bool h265;
        const P2pNalUnit *nal;
        // The offset counts from the byte behind the unit header, so a 3000-byte H.264 unit has
        // 2999 bytes to send. A middle fragment at 1749 would end at exactly 2999 and leave the
        // last one empty. Modes 0 to 3 are single, first, middle and last. The capacity must hold
        // the whole packet: a full fragment needs 1250 + 14 = 1264, so 1263 is refused.
        uint32_t offset, mode, cap, client;
    } cases[] = {
        {"lone first fragment of a unit that fits one packet", false, &small.nal, 0, 1, 1342, 0},
        {"lone first fragment (H.265)", true, &small5.nal, 0, 1, 1342, 0},
        {"offset with a single packet", false, &small.nal, 1, 0, 1342, 0},
        {"offset with a first fragment", false, &big.nal, 1250, 1, 1342, 0},
        {"last fragment at offset 0", false, &big.nal, 0, 3, 1342, 0},
        {"last fragment at the end", false, &big.nal, 2999, 3, 1342, 0},
        {"middle fragment past the end", false, &big.nal, 2500, 2, 1342, 0},
        {"middle fragment that leaves nothing for the last", false, &big.nal, 1749, 2, 1342, 0},
        {"middle fragment at offset 0", false, &big.nal, 0, 2, 1342, 0},
        {"unknown mode", false, &big.nal, 0, 4, 1342, 0},
        {"unknown mode (H.265)", true, &big.nal, 0, 7, 1342, 0},
        {"unit of one byte", false, &one.nal, 0, 0, 1342, 0},
        {"unit of one byte (H.265)", true, &one.nal, 0, 0, 1342, 0},
        {"buffer too small for a fragment", false, &big.nal, 0, 1, 1263, 0},
        {"buffer too small for a single packet", false, &small.nal, 0, 0, 1262, 0},
        {"client past the session table", false, &small.nal, 0, 0, 1342, P2P_MAX_SESSIONS},
        {"client past the session table (H.265)", true, &small5.nal, 0, 0, 1342, P2P_MAX_SESSIONS},
        {"huge client", false, &small.nal, 0, 0, 1342, 0xFFFFFFFFu},
        {"H.264 type 0", false, &type0.nal, 0, 0, 1342, 0},
        {"H.264 type 24 (read as STAP-A)", false, &type24.nal, 0, 0, 1342, 0},
        {"H.264 type 28 (read as FU-A)", false, &type28.nal, 0, 1, 1342, 0},
        {"H.265 type 48 (read as an aggregate)", true, &type48.nal, 0, 0, 1342, 0},
        {"H.265 type 49 (read as a fragment)", true, &type49.nal, 0, 1, 1342, 0},
    };
    for (const auto &c : cases) {
        Bytes pkt(KOVA_IPC_RTP_BUF_LEN, 0);
        // A nonzero start value shows that a refused call sets the length to 0 itself.
        uint32_t len = 99;
        auto pack = c.h265 ? kova_ipc_pack_h265_rtp_pack : kova_ipc_pack_h264_rtp_pack;
        EXPECT_EQ(pack(c.nal, c.offset, c.mode, pkt.data(), &len, c.cap, 1, c.client), -1) << c.name;
        EXPECT_EQ(len, 0u) << c.name;
    }
    // Nothing refused took a sequence number.
    Unit u(nal_of(10, 0x41));
    EXPECT_EQ(seq_of(pack_unit(Video::H264, u.nal, 1, 0).at(0)), 1);
    // Client 0 has just used number 1 for H.264 and still gets 1 here, so each codec has its own
    // counter.
    EXPECT_EQ(seq_of(pack_unit(Video::H265, small5.nal, 1, 0).at(0)), 1);
    // The last client of the table packs.
    EXPECT_EQ(pack_unit(Video::H264, u.nal, 1, P2P_MAX_SESSIONS - 1).size(), 1u);

    Bytes pkt(KOVA_IPC_RTP_BUF_LEN);
    uint32_t len = 0;
    // Only the data pointer differs from a valid record, so nothing else can cause the refusal.
    P2pNalUnit no_data = u.nal;
    no_data.data = nullptr;
    EXPECT_EQ(kova_ipc_pack_h264_rtp_pack(nullptr, 0, 0, pkt.data(), &len, 1342, 0, 0), -1);
    EXPECT_EQ(kova_ipc_pack_h264_rtp_pack(&u.nal, 0, 0, nullptr, &len, 1342, 0, 0), -1);
    EXPECT_EQ(kova_ipc_pack_h264_rtp_pack(&u.nal, 0, 0, pkt.data(), nullptr, 1342, 0, 0), -1);
    EXPECT_EQ(kova_ipc_pack_h264_rtp_pack(&no_data, 0, 0, pkt.data(), &len, 1342, 0, 0), -1);
    EXPECT_EQ(kova_ipc_pack_h265_rtp_pack(nullptr, 0, 0, pkt.data(), &len, 1342, 0, 0), -1);
    EXPECT_EQ(kova_ipc_pack_h265_rtp_pack(&no_data, 0, 0, pkt.data(), &len, 1342, 0, 0), -1);
}

TEST_F(RtpPack, PacketCountsMatchTheFragments) {
    // Above one byte the count is the length less the header byte, divided by 1250 and rounded up.
    // For 307196, the largest frame less a four-byte start code, 307195 / 1250 rounds up to 246.
    const std::pair<uint32_t, uint32_t> h264[] = {{0, 0}, {1, 0}, {2, 1}, {1251, 1}, {1252, 2},
                                                   {2501, 2}, {2502, 3}, {307196, 246}};
    for (auto [len, n] : h264) EXPECT_EQ(kova_ipc_h264_rtp_packet_count(len), n) << len;
    // Two header bytes are taken off here, so 2502 still needs two packets and 2503 needs three. A
    // unit of 2 bytes is only a header and still counts as one packet.
    const std::pair<uint32_t, uint32_t> h265[] = {{0, 0}, {1, 0}, {2, 1}, {1252, 1}, {1253, 2}, {2502, 2}, {2503, 3}};
    for (auto [len, n] : h265) EXPECT_EQ(kova_ipc_h265_rtp_packet_count(len), n) << len;
}

TEST_F(RtpPack, ClientsKeepTheirOwnCountersAndFragmentTimestamps) {
    Unit a(nal_of(3000, 0x65));
    Unit b(nal_of(2600, 0x41));
    // Client 0 and client 17 fragment a unit each, interleaved packet by
    // packet, as two video threads do.
    auto step = [](Video v, const P2pNalUnit &nal, uint32_t i, uint32_t n, uint64_t pts, uint32_t client) {
        // Derives the mode from the position. This suits only units of two or more packets, since
        // with n = 1 it would ask for a lone first fragment.
        const uint32_t mode = i == 0 ? 1 : (i + 1 == n ? 3 : 2);
        Bytes p(KOVA_IPC_RTP_BUF_LEN);
        uint32_t len = 0;
        auto pack = v == Video::H264 ? kova_ipc_pack_h264_rtp_pack : kova_ipc_pack_h265_rtp_pack;
        EXPECT_EQ(pack(&nal, i * 1250, mode, p.data(), &len, KOVA_IPC_RTP_PACKET_MAX, pts, client), 0);
        p.resize(len);
        return p;
    };
    Unit a5(nal_of(3000, 0x26, 0x01));
    Unit b5(nal_of(2600, 0x02, 0x01));
    // The counters are not reset between the two passes, and yet the second one starts at 1 again
    // for the same clients, because H.264 and H.265 count separately.
    for (Video v : {Video::H264, Video::H265}) {
        const P2pNalUnit &na = v == Video::H264 ? a.nal : a5.nal;
        const P2pNalUnit &nb = v == Video::H264 ? b.nal : b5.nal;
        for (uint32_t i = 0; i < 3; ++i) {
            // The input time grows with each fragment, but the packets must keep the value given
            // with the first one. If the two clients shared that stored value, client 0 would show
            // the time of client 17 from its second fragment on.
            Bytes pa = step(v, na, i, 3, 1000000 + i, 0);
            Bytes pb = step(v, nb, i, 3, 2000000 + i, 17);
            EXPECT_EQ(be32_at(pa, 4), 1000000u);
            EXPECT_EQ(be32_at(pb, 4), 2000000u);
            EXPECT_EQ(seq_of(pa), i + 1);
            EXPECT_EQ(seq_of(pb), i + 1);
        }
    }
}

// --------------------------------------------------------------------- AAC

TEST_F(RtpPack, AacPacketCarriesOneAuHeader) {
    Bytes au(300);
    for (size_t i = 0; i < au.size(); ++i) au[i] = static_cast<uint8_t>(i);
    for (uint32_t k = 0; k < 2; ++k) {
        Bytes pkt(KOVA_IPC_RTP_BUF_LEN, 0xEE);
        uint32_t len = 0;
        ASSERT_EQ(kova_ipc_pack_aac_rtp(au.data(), 300, &len, pkt.data(), 6), 0);
        ASSERT_EQ(len, 316u);
        pkt.resize(len);
        // The second byte is the marker bit with payload type 97, 0x80 | 97 = 0xE1. The last four
        // bytes are the AU header section: 0x0010 says that 16 bits of headers follow, and 0x0960
        // is the size 300 shifted left by the three index bits.
        EXPECT_EQ(hex(pkt.data(), 16), "80e1000" + std::to_string(k) + "00000000" + "0000000" + std::to_string(k) +
                                           "00100960");
        EXPECT_EQ(Bytes(pkt.begin() + 16, pkt.end()), au);
    }
}

TEST_F(RtpPack, AacPayloadLimits) {
    Bytes au(2000, 0x5A);
    struct Case {
        uint32_t n;
        int rc;
        uint32_t len;
    } cases[] = {{0, 0, 16}, {1, 0, 17}, {1326, 0, 1342}, {1327, -1, 0}, {1378, -1, 0}, {1416, -1, 0}, {1417, -1, 0}};
    for (const auto &c : cases) {
        Bytes pkt(KOVA_IPC_RTP_BUF_LEN);
        uint32_t len = 77;
        EXPECT_EQ(kova_ipc_pack_aac_rtp(au.data(), c.n, &len, pkt.data(), 0), c.rc) << c.n;
        EXPECT_EQ(len, c.len) << c.n;
        if (c.rc == 0) {
            // Reads the size back from the 13 bits above the three index bits of the AU header.
            EXPECT_EQ(((pkt[14] << 8) | pkt[15]) >> 3, static_cast<int>(c.n));
        }
    }
    Bytes pkt(KOVA_IPC_RTP_BUF_LEN);
    uint32_t len = 0;
    // Null pointers return -2, while a client outside the table returns -1, so callers can tell
    // them apart.
    EXPECT_EQ(kova_ipc_pack_aac_rtp(nullptr, 10, &len, pkt.data(), 0), -2);
    EXPECT_EQ(kova_ipc_pack_aac_rtp(au.data(), 10, nullptr, pkt.data(), 0), -2);
    EXPECT_EQ(kova_ipc_pack_aac_rtp(au.data(), 10, &len, nullptr, 0), -2);
    EXPECT_EQ(kova_ipc_pack_aac_rtp(au.data(), 10, &len, pkt.data(), P2P_MAX_SESSIONS), -1);
    EXPECT_EQ(len, 0u);
}

// -------------------------------------------------------------------- ADTS

TEST_F(RtpPack, AdtsHeaderWrittenAndParsed) {
    uint8_t h[9] = {};
    ASSERT_EQ(kova_ipc_comb_adts_header(1, 4, 2, 307, h), 0);
    // 307 = 0b0_0001_0011_0011: length bits split over bytes 3..5.
    EXPECT_EQ(hex(h, 7), "fff95080267ffc");
    EXPECT_EQ(h[0], 0xFF);
    // 0xF9 holds the low four sync bits, the ID bit 1, layer 0 and the bit that says no CRC
    // follows.
    EXPECT_EQ(h[1], 0xF9);
    // Profile, sampling index and the top bit of the channel count share this byte; the other two
    // channel bits open the next one.
    EXPECT_EQ(h[2], (1 << 6) | (4 << 2) | 0);
    EXPECT_EQ(h[3], (2 << 6) | 0);
    // The 13-bit length is spread over three bytes: 307 >> 11 is 0 for byte 3, 307 >> 3 is 38
    // here, and the remaining 3 sits in the top bits of byte 5. The ones below it and in byte 6
    // are the buffer fullness 0x7FF.
    EXPECT_EQ(h[4], 307 >> 3);
    EXPECT_EQ(h[5], ((307 & 7) << 5) | 0x1F);
    EXPECT_EQ(h[6], 0xFC);
    AdtsInfo info;
    ASSERT_EQ(kova_ipc_parse_adts_header(h, &info), 0);
    EXPECT_EQ(info.syncword, 0xFFFu);
    EXPECT_EQ(info.id, 1u);
    EXPECT_EQ(info.layer, 0u);
    EXPECT_EQ(info.protection_absent, 1u);
    EXPECT_EQ(info.profile, 1u);
    EXPECT_EQ(info.sf_index, 4u);
    EXPECT_EQ(info.channel_configuration, 2u);
    EXPECT_EQ(info.aac_frame_length, 307u);
    EXPECT_EQ(info.adts_buffer_fullness, 0x7FFu);
    EXPECT_EQ(info.number_of_raw_data_blocks, 0u);
    EXPECT_EQ(kova_ipc_adts_header_len(&info), 7u);
    EXPECT_EQ(kova_ipc_show_adts_info(&info), 0);
    EXPECT_EQ(kova_ipc_show_adts_info(nullptr), -2);
}

TEST_F(RtpPack, AdtsHeadersThatAreNoFrame) {
    struct Case {
        const char *name;
        const char *hex;
        int rc;
    } cases[] = {
        {"no sync byte", "fe f1 50 80 26 7f fc", -1},
        {"half a sync word", "ff e1 50 80 26 7f fc", -1},
        {"frame length 0", "ff f1 50 80 00 1f fc", -1},
        {"frame length 6", "ff f1 50 80 00 df fc", -1},
        {"frame length 7", "ff f1 50 80 00 ff fc", 0},
        {"with CRC, frame length 8", "ff f0 50 80 01 1f fc 00 00", -1},
        {"with CRC, frame length 9", "ff f0 50 80 01 3f fc 00 00", 0},
        {"largest frame length", "ff f1 50 83 ff ff fc", 0},
    };
    for (const auto &c : cases) {
        const Bytes b = unhex(c.hex);
        AdtsInfo info;
        // Filling the record with junk first means that a field the parser leaves unset does not
        // pass as zero.
        memset(&info, 0xAB, sizeof info);
        EXPECT_EQ(kova_ipc_parse_adts_header(b.data(), &info), c.rc) << c.name;
        if (c.rc == 0) {
            // A caller that steps by the frame length relies on this: an accepted frame covers at
            // least its own header, so the position moves on.
            EXPECT_GE(info.aac_frame_length, kova_ipc_adts_header_len(&info)) << c.name;
        }
    }
    AdtsInfo info;
    const Bytes b = unhex("ff f1 50 80 26 7f fc");
    EXPECT_EQ(kova_ipc_parse_adts_header(nullptr, &info), -2);
    EXPECT_EQ(kova_ipc_parse_adts_header(b.data(), nullptr), -2);

    uint8_t h[7];
    // Each call breaks one field limit: two bits for the profile, four for the sampling index,
    // three for the channels and 13 for the length. A length of 6 would not even cover the header.
    EXPECT_EQ(kova_ipc_comb_adts_header(4, 4, 2, 100, h), -1);
    EXPECT_EQ(kova_ipc_comb_adts_header(1, 16, 2, 100, h), -1);
    EXPECT_EQ(kova_ipc_comb_adts_header(1, 4, 8, 100, h), -1);
    EXPECT_EQ(kova_ipc_comb_adts_header(1, 4, 2, 6, h), -1);
    EXPECT_EQ(kova_ipc_comb_adts_header(1, 4, 2, 8192, h), -1);
    EXPECT_EQ(kova_ipc_comb_adts_header(1, 4, 2, 100, nullptr), -1);
}

// An ADTS stream made by ffmpeg is walked frame by frame with the parser:
// the frames tile the file and their count is ffprobe's.
TEST_F(RtpPack, AdtsParserWalksAnFfmpegStream) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string aac = dir.path("tone.aac");
    // The test needs ffmpeg and ffprobe on the machine and fails without them; it does not skip.
    ASSERT_EQ(run_status("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=1000:sample_rate=16000:duration=1 -ac 1 "
                         "-c:a aac -b:a 32k -f adts " + aac + " 2>&1"),
              0);
    const Bytes file = read_bytes(aac);
    ASSERT_GT(file.size(), 100u);
    size_t pos = 0, frames = 0;
    // Enough bytes for a header without CRC must remain before the parser reads. The loop ends
    // because an accepted frame moves the position by 7 or more.
    while (pos + 7 <= file.size()) {
        AdtsInfo info;
        ASSERT_EQ(kova_ipc_parse_adts_header(file.data() + pos, &info), 0) << pos;
        EXPECT_EQ(info.sf_index, 8u);  // 16000 Hz
        EXPECT_EQ(info.channel_configuration, 1u);
        EXPECT_EQ(info.profile, 1u);  // AAC LC
        pos += info.aac_frame_length;
        ++frames;
    }
    // Equality catches both leftover bytes and a last frame that claims to reach past the end of
    // the file.
    EXPECT_EQ(pos, file.size());
    std::string count;
    ASSERT_EQ(run_status("ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=nb_read_packets -of "
                         "csv=p=0 " + aac, &count),
              0);
    // ffprobe ends its output with a newline, so the expected text gets one as well.
    EXPECT_EQ(std::to_string(frames) + "\n", count);
}

// ------------------------------------------------------------- G.711 / PCM

TEST_F(RtpPack, PcmPacketsByCode) {
    Bytes data(320);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xFF - i);
    // Code 133 maps to payload type 0 and 134 to 8, the static RTP types for PCMU and PCMA. The
    // other codes tried here share the dynamic type 99.
    const std::pair<uint32_t, uint8_t> codes[] = {{133, 0}, {134, 8}, {129, 99}, {131, 99}, {0, 99}};
    uint16_t seq = 0;
    for (auto [code, pt] : codes) {
        Bytes pkt(KOVA_IPC_RTP_BUF_LEN, 0xEE);
        uint32_t len = 0;
        ASSERT_EQ(kova_ipc_pack_pcm_rtp(data.data(), 320, code, &len, pkt.data(), KOVA_IPC_RTP_PACKET_MAX,
                                        0x123456789ull, 8),
                  0);
        ASSERT_EQ(len, 332u);
        pkt.resize(len);
        EXPECT_EQ(pkt[0], 0x80);
        EXPECT_EQ(pkt[1], pt) << "marker never set";
        // The sequence runs on across the codes, because client 8 has one counter for them; its
        // first packet is number 1.
        EXPECT_EQ(seq_of(pkt), ++seq);
        EXPECT_EQ(be32_at(pkt, 4), 0x23456789u);
        EXPECT_EQ(be32_at(pkt, 8), 11u);
        EXPECT_EQ(Bytes(pkt.begin() + 12, pkt.end()), data);
    }
}

TEST_F(RtpPack, PcmPayloadLimits) {
    Bytes data(2000, 0x33);
    // Two limits apply, the given capacity and a fixed 1342 bytes per packet. A payload of 1331
    // needs 1343 bytes and is refused even when the buffer has 1378. With 320 bytes the capacity
    // decides: 332 is exactly enough and 331 is not.
    struct Case {
        uint32_t n, cap;
        int rc;
        uint32_t len;
    } cases[] = {
        {0, 1342, 0, 12},      {1330, 1342, 0, 1342}, {1331, 1342, -1, 0}, {1331, 1378, -1, 0},
        {1414, 1378, -1, 0},   {320, 331, -1, 0},     {320, 332, 0, 332},  {0, 11, -1, 0},
    };
    for (const auto &c : cases) {
        Bytes pkt(std::max<uint32_t>(c.cap, 12));
        uint32_t len = 77;
        EXPECT_EQ(kova_ipc_pack_pcm_rtp(data.data(), c.n, 133, &len, pkt.data(), c.cap, 0, 1), c.rc)
            << c.n << " in " << c.cap;
        EXPECT_EQ(len, c.len) << c.n << " in " << c.cap;
    }
    Bytes pkt(KOVA_IPC_RTP_BUF_LEN);
    uint32_t len = 0;
    EXPECT_EQ(kova_ipc_pack_pcm_rtp(nullptr, 10, 133, &len, pkt.data(), 1342, 0, 0), -2);
    EXPECT_EQ(kova_ipc_pack_pcm_rtp(data.data(), 10, 133, nullptr, pkt.data(), 1342, 0, 0), -2);
    EXPECT_EQ(kova_ipc_pack_pcm_rtp(data.data(), 10, 133, &len, nullptr, 1342, 0, 0), -2);
    EXPECT_EQ(kova_ipc_pack_pcm_rtp(data.data(), 10, 133, &len, pkt.data(), 1342, 0, P2P_MAX_SESSIONS), -1);
    // The refusals took no sequence number.
    ASSERT_EQ(kova_ipc_pack_pcm_rtp(data.data(), 10, 133, &len, pkt.data(), 1342, 0, 0), 0);
    // This is the low byte of the sequence number. It is the first one for client 0, as the
    // earlier packets here went to client 1.
    EXPECT_EQ(pkt[3], 1);
}

TEST_F(RtpPack, NalContextOwnsAFrameBuffer) {
    P2pNalUnit *ctx = kova_ipc_nal_ctx_create();
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->data, nullptr);
    // In a fresh context the length field holds the capacity of the buffer rather than the size of
    // a unit.
    EXPECT_EQ(ctx->len, static_cast<uint32_t>(KOVA_IPC_RTP_DEFAULT_FRAME_MAX));
    // Writing the last byte checks that the buffer really is as long as the field says, which a
    // memory checker would catch otherwise.
    ctx->data[ctx->len - 1] = 1;
    kova_ipc_nal_ctx_destroy(ctx);
    kova_ipc_nal_ctx_destroy(nullptr);
    // Pins the sizes of both structures, so a field added or a type changed in a way that alters
    // the layout fails here.
    EXPECT_EQ(sizeof(P2pNalUnit), 32u);
    EXPECT_EQ(sizeof(AdtsInfo), 15u * 4u);
}

}  // namespace
