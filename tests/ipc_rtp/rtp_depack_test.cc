// The phone's RTP depacketizer: RTP header, H.264 / H.265 / AAC / G.711
// payloads from hand-made packets, sequence gaps, bad packets; and streams
// made by ffmpeg packed by the station's packers, depacketized and decoded
// again (units byte for byte, decoded pictures equal).
#include <gtest/gtest.h>

#include <algorithm>

#include "rtp_depack.h"
#include "rtp_test_util.h"
#include "test_bytes.h"

using namespace rtp_test;
using kova_test::unhex;
using rtp_depack::Codec;
using rtp_depack::Depacketizer;
using rtp_depack::RtpHeader;
using rtp_depack::Status;

namespace {

// An RTP packet: fixed header (seq, timestamp, marker, PT 96) + payload.
Bytes rtp(uint16_t seq, const Bytes &payload, uint32_t ts = 1000, bool marker = false, uint8_t pt = 96) {
    // 0x80 is version 2 with no padding, no extension and no CSRC entries, so the payload starts
    // at byte 12. Fields wider than a byte go high byte first, and the SSRC is 10. The marker
    // shares a byte with the payload type: marker set with PT 97 gives 0xE1.
    Bytes p = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | pt), static_cast<uint8_t>(seq >> 8),
               static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
               static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0, 0, 0, 10};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes annexb(std::initializer_list<Bytes> units) {
    // Gives the expected side of the comparisons: the depacketizer puts a 4-byte start code before
    // each H.264 or H.265 unit, whatever kind of packet carried it.
    Bytes out;
    for (const auto &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Every 3-byte start code of an Annex-B stream made a 4-byte one.
Bytes four_byte_start_codes(const Bytes &in) {
    Bytes out;
    for (size_t i = 0; i < in.size(); ++i) {
        // The test for a zero before the match keeps a code that is already four bytes long from
        // growing. In 00 00 00 01 the pattern matches at the second byte, but the byte before it
        // is 0, so nothing is added. At i == 0 there is no earlier byte to look at, and the order
        // of the || keeps in[i - 1] from being read.
        if (i + 2 < in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1 && (i == 0 || in[i - 1] != 0))
            out.push_back(0);
        out.push_back(in[i]);
    }
    return out;
}

TEST(RtpDepack, RtpHeaderFields) {
    // CSRC count 1, extension of one word, padding of 3 bytes, marker, PT 97.
    const Bytes p = unhex("b1e1 1234 89abcdef 0000000a  11111111  bede0001 22222222  aabbcc 000003");
    RtpHeader h;
    std::string err;
    ASSERT_TRUE(rtp_depack::parse_rtp_header(p.data(), p.size(), &h, &err)) << err;
    EXPECT_TRUE(h.padding);
    EXPECT_TRUE(h.extension);
    EXPECT_EQ(h.csrc_count, 1);
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.payload_type, 97);
    EXPECT_EQ(h.seq, 0x1234);
    EXPECT_EQ(h.timestamp, 0x89abcdefu);
    EXPECT_EQ(h.ssrc, 10u);
    // 12 bytes of fixed header, 4 of CSRC, 4 of extension header and 4 of extension data make 24.
    // The packet is 30 bytes long and its last byte, 3, counts the padding including itself, which
    // leaves 30 - 24 - 3 = 3 bytes of payload.
    EXPECT_EQ(h.payload_offset, 24u);
    EXPECT_EQ(h.payload_len, 3u);
}

// Each bad header goes through the parser alone and then through a new depacketizer, so that both
// are held to the same rules: the parser has to leave a reason in err, and push has to refuse the
// packet without writing any output.
TEST(RtpDepack, RtpHeadersRefused) {
    struct Case {
        const char *name;
        const char *hex;
    } cases[] = {
        {"empty", ""},
        {"eleven bytes", "8060 0001 00000000 000000"},
        {"version 1", "4060 0001 00000000 0000000a 41"},
        {"version 0", "0060 0001 00000000 0000000a 41"},
        {"CSRC list past the end", "8260 0001 00000000 0000000a 11111111"},
        {"extension header past the end", "9060 0001 00000000 0000000a bede"},
        {"extension words past the end", "9060 0001 00000000 0000000a bede0002 00000000"},
        {"padding count 0", "a060 0001 00000000 0000000a 4100"},
        {"padding longer than the payload", "a060 0001 00000000 0000000a 4105"},
    };
    for (const auto &c : cases) {
        const Bytes p = unhex(c.hex);
        RtpHeader h;
        std::string err;
        EXPECT_FALSE(rtp_depack::parse_rtp_header(p.data(), p.size(), &h, &err)) << c.name;
        EXPECT_FALSE(err.empty()) << c.name;
        Depacketizer d(Codec::H264);
        std::vector<uint8_t> out;
        EXPECT_EQ(d.push(p.data(), p.size(), &out), Status::kRefused) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
    RtpHeader h;
    // A null packet is refused even with a length that would hold a fixed header. The call also
    // leaves out the error string, which is optional.
    EXPECT_FALSE(rtp_depack::parse_rtp_header(nullptr, 12, &h));
    Depacketizer d(Codec::H264);
    const Bytes ok = rtp(1, {0x41, 1});
    // The packet itself is well formed here, so the missing output vector is the only cause for
    // refusal.
    EXPECT_EQ(d.push(ok.data(), ok.size(), nullptr), Status::kRefused);
}

// One depacketizer takes the three H.264 packet forms in turn, with sequence numbers 100 to 104
// running on without a break, so the counters at the end cover the whole run.
TEST(RtpDepack, H264SingleAggregatedAndFragmentedUnits) {
    Depacketizer d(Codec::H264);
    std::vector<uint8_t> out;
    // Single NAL unit packet.
    Bytes p = rtp(100, {0x67, 0x42, 0x00, 0x1f});
    ASSERT_EQ(d.push(p.data(), p.size(), &out), Status::kOk);
    // STAP-A with two units.
    p = rtp(101, unhex("18 0002 68ce 0003 06 05 ff"));
    ASSERT_EQ(d.push(p.data(), p.size(), &out), Status::kOk);
    // FU-A in three pieces of an IDR slice (NRI 3).
    for (const auto &[seq, fu] : std::vector<std::pair<uint16_t, const char *>>{
             {102, "7c85 aabb"}, {103, "7c05 cc"}, {104, "7c45 ddee"}}) {
        // The pieces share timestamp 2000, as fragments of one unit must. The FU header bytes 85,
        // 05 and 45 mean start, middle and end of a type 5 unit. The unit's own header byte is not
        // sent; it is rebuilt from the NRI bits of 7c (0x60) and the type 5, giving the 65
        // expected below.
        p = rtp(seq, unhex(fu), 2000, seq == 104);
        ASSERT_EQ(d.push(p.data(), p.size(), &out), Status::kOk) << d.error();
    }
    EXPECT_EQ(out, annexb({unhex("6742001f"), unhex("68ce"), unhex("06 05 ff"), unhex("65 aabb cc ddee")}));
    // One single unit, two from the STAP-A and one from the three fragments: a fragmented unit
    // counts once, however many packets it took.
    EXPECT_EQ(d.units(), 4u);
    EXPECT_EQ(d.gaps(), 0u);
    EXPECT_EQ(d.refused(), 0u);
}

TEST(RtpDepack, H264PacketsRefused) {
    struct Case {
        const char *name;
        std::vector<const char *> payloads;  // the last one is refused
    } cases[] = {
        {"empty payload", {""}},
        {"type 0", {"00 11"}},
        {"STAP-B", {"19 0000 0002 4101"}},
        {"MTAP16", {"1a 00"}},
        {"MTAP24", {"1b 00"}},
        {"FU-B", {"1d 85 00 00 11"}},
        {"type 30", {"1e 00"}},
        {"type 31", {"1f 00"}},
        {"FU-A without its header", {"7c"}},
        {"FU-A start and end together", {"7c c5 11"}},
        {"FU-A reserved bit", {"7c a5 11"}},
        {"FU-A middle without a start", {"7c 05 11"}},
        {"FU-A end without a start", {"7c 45 11"}},
        {"STAP-A size past the packet", {"18 0005 4101"}},
        {"STAP-A size of zero", {"18 0000"}},
        {"STAP-A with half a size", {"18 0002 4101 00"}},
        {"STAP-A empty", {"18"}},
    };
    for (const auto &c : cases) {
        Depacketizer d(Codec::H264);
        std::vector<uint8_t> out;
        uint16_t seq = 7;
        for (size_t i = 0; i < c.payloads.size(); ++i) {
            const Bytes p = rtp(seq++, unhex(c.payloads[i]));
            // Only the last payload of a case is expected to be refused; payloads before it would
            // set up state and have to pass.
            const Status want = i + 1 == c.payloads.size() ? Status::kRefused : Status::kOk;
            EXPECT_EQ(d.push(p.data(), p.size(), &out), want) << c.name;
        }
        // This matters most for the STAP-A with half a size: its first unit, 4101, is complete,
        // yet it must not come out either. An aggregation packet is delivered whole or not at all.
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_FALSE(d.error().empty()) << c.name;
    }
}

// The sequence numbers 1 and 2 follow each other, so no gap explains the refusal: the change of
// timestamp from 100 to 200 alone does. The unit begun by the first packet is counted as dropped,
// and none of its bytes reach the output.
TEST(RtpDepack, FragmentOfAnotherTimestampEndsTheUnit) {
    Depacketizer d(Codec::H264);
    std::vector<uint8_t> out;
    Bytes p = rtp(1, unhex("7c85 11"), 100);
    ASSERT_EQ(d.push(p.data(), p.size(), &out), Status::kOk);
    p = rtp(2, unhex("7c45 22"), 200);
    EXPECT_EQ(d.push(p.data(), p.size(), &out), Status::kRefused);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(d.dropped_units(), 1u);
}

// Packets made by the station's packer, one lost: the unit it belonged to is
// dropped whole, the gap counted, and the next unit passes.
TEST(RtpDepack, GapDropsTheUnitBeingRebuilt) {
    kova_ipc_rtp_reset_for_test();
    Bytes big(3000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
    // The fill pattern leaves 0 in the first byte, which is no valid NAL header. 0x65 makes the
    // unit an IDR slice that the packer can fragment.
    big[0] = 0x65;
    Unit u(big);
    Unit small(Bytes{0x41, 0x9a, 0x02});
    auto pkts = pack_unit(Video::H264, u.nal, 90000, 2);
    ASSERT_EQ(pkts.size(), 3u);
    // Packed straight after the big unit and before anything is pushed, so its sequence number
    // follows the last fragment's. The only hole the depacketizer sees is then the one made by
    // leaving out pkts[1].
    const auto after = pack_unit(Video::H264, small.nal, 93600, 2);
    Depacketizer d(Codec::H264);
    std::vector<uint8_t> out;
    ASSERT_EQ(d.push(pkts[0].data(), pkts[0].size(), &out), Status::kOk);
    // The end fragment returns kOk although its unit can't be completed: after a gap this is
    // expected loss, not a malformed packet. The same fragment with no gap before it is refused,
    // as the H.264 refusal cases show.
    ASSERT_EQ(d.push(pkts[2].data(), pkts[2].size(), &out), Status::kOk);  // the middle one lost
    ASSERT_EQ(d.push(after[0].data(), after[0].size(), &out), Status::kOk);
    EXPECT_EQ(out, annexb({Bytes{0x41, 0x9a, 0x02}}));
    EXPECT_EQ(d.gaps(), 1u);
    EXPECT_EQ(d.lost_packets(), 1u);
    EXPECT_EQ(d.dropped_units(), 1u);
    // A packet from behind (duplicate or late) is refused and changes nothing.
    EXPECT_EQ(d.push(pkts[1].data(), pkts[1].size(), &out), Status::kRefused);
    EXPECT_EQ(d.push(after[0].data(), after[0].size(), &out), Status::kRefused);
    // Still the 4-byte start code and the 3 bytes of the small unit: neither late packet added
    // anything.
    EXPECT_EQ(out.size(), 7u);
    // The sequence wraps from 65535 to 0 without a gap.
    Depacketizer w(Codec::G711);
    std::vector<uint8_t> pcm;
    // A new depacketizer accepts whatever sequence number comes first, so the run can start at
    // 65534. Each payload is the low byte of its sequence number, which makes the output show the
    // order as well: 65534 gives FE and 0 gives 00.
    for (uint16_t s : {65534, 65535, 0, 1}) {
        const Bytes p = rtp(s, {static_cast<uint8_t>(s)}, 0, false, 0);
        ASSERT_EQ(w.push(p.data(), p.size(), &pcm), Status::kOk);
    }
    EXPECT_EQ(w.gaps(), 0u);
    EXPECT_EQ(pcm, (Bytes{0xFE, 0xFF, 0x00, 0x01}));
}

TEST(RtpDepack, H265SingleAggregatedAndFragmentedUnits) {
    Depacketizer d(Codec::H265);
    std::vector<uint8_t> out;
    Bytes p = rtp(1, unhex("4001 0c01ff"));  // VPS
    ASSERT_EQ(d.push(p.data(), p.size(), &out), Status::kOk);
    p = rtp(2, unhex("6001 0003 420101 0002 4401"));  // AP: SPS and PPS
    ASSERT_EQ(d.push(p.data(), p.size(), &out), Status::kOk) << d.error();
    // 62 01 is the two-byte header of a fragmentation unit (type 49). In the FU header, 93, 13 and
    // 53 are start, middle and end of type 19. The rebuilt unit header carries that type shifted
    // left by one, 19 * 2 = 0x26, followed by the 01 of the packet's header.
    for (const auto &[seq, fu] : std::vector<std::pair<uint16_t, const char *>>{
             {3, "6201 93 aa"}, {4, "6201 13 bb"}, {5, "6201 53 cc"}}) {
        p = rtp(seq, unhex(fu));
        ASSERT_EQ(d.push(p.data(), p.size(), &out), Status::kOk) << d.error();
    }
    EXPECT_EQ(out, annexb({unhex("40010c01ff"), unhex("420101"), unhex("4401"), unhex("2601 aabbcc")}));
}

// The two nested cases carry b0 and b1, a start bit with inner type 48 or 49. A fragment may not
// claim to rebuild an aggregation packet or another fragmentation unit, even though its start bit
// is in order.
TEST(RtpDepack, H265PacketsRefused) {
    struct Case {
        const char *name;
        const char *payload;
    } cases[] = {
        {"one byte", "40"},
        {"temporal id 0", "4000 0c"},
        {"PACI", "6401 00"},
        {"type 63", "7e01 00"},
        {"FU without its header", "6201"},
        {"FU of an aggregation packet", "6201 b0 00"},
        {"FU of a fragmentation unit", "6201 b1 00"},
        {"FU start and end together", "6201 d3 00"},
        {"FU end without a start", "6201 53 00"},
        {"AP size past the packet", "6001 0009 4001"},
    };
    for (const auto &c : cases) {
        Depacketizer d(Codec::H265);
        std::vector<uint8_t> out;
        const Bytes p = rtp(1, unhex(c.payload));
        EXPECT_EQ(d.push(p.data(), p.size(), &out), Status::kRefused) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

TEST(RtpDepack, AacAccessUnits) {
    kova_ipc_rtp_reset_for_test();
    Bytes au(300);
    for (size_t i = 0; i < au.size(); ++i) au[i] = static_cast<uint8_t>(i);
    Bytes pkt(KOVA_IPC_RTP_BUF_LEN);
    uint32_t len = 0;
    ASSERT_EQ(kova_ipc_pack_aac_rtp(au.data(), 300, &len, pkt.data(), 0), 0);
    // The buffer is allocated at its full size, while the packer reports the bytes it used in len.
    // Without the cut, the unused tail would be pushed as part of the packet.
    pkt.resize(len);
    Depacketizer raw(Codec::AAC);
    std::vector<uint8_t> out;
    ASSERT_EQ(raw.push(pkt.data(), pkt.size(), &out), Status::kOk) << raw.error();
    EXPECT_EQ(out, au);

    // Two AUs in one packet (RFC 3640 AAC-hbr), re-wrapped in ADTS.
    Depacketizer adts(Codec::AAC);
    adts.set_adts(1, 8, 1);
    out.clear();
    // 0020 says the AU headers take 32 bits, so there are two of 16 bits each. A header holds the
    // size in its upper 13 bits and the index in the lower 3: 0010 is 2 bytes and 0018 is 3 bytes,
    // both with index 0.
    const Bytes p = rtp(1, unhex("0020 0010 0018 aabb cc dd ee"), 0, true, 97);
    ASSERT_EQ(adts.push(p.data(), p.size(), &out), Status::kOk) << adts.error();
    EXPECT_EQ(out, unhex("fff16040013ffc aabb  fff16040015ffc ccddee"));
    ASSERT_EQ(out.size(), 7u + 2 + 7 + 3);
    AdtsInfo info;
    // Reading the headers back with the station's own parser checks the literal bytes above
    // independently. The frame length includes the 7-byte header, so the AUs of 2 and 3 bytes give
    // 9 and 10, and the second header starts at offset 9.
    ASSERT_EQ(kova_ipc_parse_adts_header(out.data(), &info), 0);
    EXPECT_EQ(info.aac_frame_length, 9u);
    EXPECT_EQ(info.sf_index, 8u);
    EXPECT_EQ(info.channel_configuration, 1u);
    EXPECT_EQ(info.profile, 1u);
    ASSERT_EQ(kova_ipc_parse_adts_header(out.data() + 9, &info), 0);
    EXPECT_EQ(info.aac_frame_length, 10u);
    EXPECT_EQ(Bytes(out.begin() + 7, out.begin() + 9), unhex("aabb"));
    EXPECT_EQ(Bytes(out.begin() + 16, out.end()), unhex("ccddee"));
}

// Sizes have to match exactly in both directions. With two bytes of data, 0018 announces 3 and
// 0008 announces 1, and both are refused. In 0009 the size of 1 is right, but the low three bits
// give an index of 1.
TEST(RtpDepack, AacPacketsRefused) {
    struct Case {
        const char *name;
        const char *payload;
    } cases[] = {
        {"no section length", "00"},
        {"section length 0", "0000 aa"},
        {"section of 12 bits", "000c 0010 aa"},
        {"headers past the packet", "0020 0010"},
        {"AU shorter than said", "0010 0018 aabb"},
        {"AU longer than said", "0010 0008 aabb"},
        {"AU index not 0", "0010 0009 aa"},
    };
    for (const auto &c : cases) {
        Depacketizer d(Codec::AAC);
        std::vector<uint8_t> out;
        const Bytes p = rtp(1, unhex(c.payload), 0, true, 97);
        EXPECT_EQ(d.push(p.data(), p.size(), &out), Status::kRefused) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

TEST(RtpDepack, G711AndPcmPayloadsPassThrough) {
    kova_ipc_rtp_reset_for_test();
    Bytes data(320);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x55);
    for (auto [code, codec] : {std::make_pair(133u, Codec::G711), std::make_pair(129u, Codec::PCM)}) {
        Bytes pkt(KOVA_IPC_RTP_BUF_LEN);
        uint32_t len = 0;
        ASSERT_EQ(kova_ipc_pack_pcm_rtp(data.data(), 320, code, &len, pkt.data(), KOVA_IPC_RTP_PACKET_MAX, 20000, 0),
                  0);
        Depacketizer d(codec);
        std::vector<uint8_t> out;
        // Pushes len bytes rather than pkt.size(), since the packer fills only part of the buffer.
        // The output must equal the input alone, with no start code or other framing added.
        ASSERT_EQ(d.push(pkt.data(), len, &out), Status::kOk);
        EXPECT_EQ(out, data);
    }
}

// ------------------------------------------------ round trips through ffmpeg

struct Stream {
    const char *name;
    Video video;
    const char *encode;  // ffmpeg output options
    const char *ext;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Stream. Without it, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Stream &s, std::ostream *os) { *os << s.name; }

class RtpRoundTrip : public ::testing::TestWithParam<Stream> {};

// An ffmpeg-made stream, walked unit by unit as the sender walks a frame,
// packed into 1342-byte packets, depacketized: the same units come out, the
// stream decodes without a word from ffmpeg, to the same pictures.
TEST_P(RtpRoundTrip, StreamSurvivesPackAndDepack) {
    const Stream &s = GetParam();
    kova_ipc_rtp_reset_for_test();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string src = dir.path(std::string("in.") + s.ext);
    const std::string back = dir.path(std::string("out.") + s.ext);
    ASSERT_EQ(run_status(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25 "
                                     "-frames:v 30 -pix_fmt yuv420p ") +
                         s.encode + " " + src + " 2>&1"),
              0);
    Bytes in = read_bytes(src);
    ASSERT_GT(in.size(), 10000u);

    Depacketizer d(s.video == Video::H264 ? Codec::H264 : Codec::H265);
    std::vector<uint8_t> out;
    size_t packets = 0, fragments = 0, units = 0;
    uint64_t pts = 1700000000000000ull;
    for (const auto &[off, len] : walk(in)) {
        P2pNalUnit nal{};
        ASSERT_EQ(kova_ipc_get_annexb_nalu(&nal, in.data() + off, len), 0);
        // The clock moves on for each unit, not for each picture, so neighbouring units carry
        // different timestamps while the fragments of one unit come from a single call and share
        // theirs.
        const auto pkts = pack_unit(s.video, nal, pts += 40000, 11);
        ASSERT_FALSE(pkts.empty()) << "unit at " << off;
        ++units;
        if (pkts.size() > 1) fragments += pkts.size();
        for (const auto &p : pkts) {
            ASSERT_LE(p.size(), static_cast<size_t>(KOVA_IPC_RTP_PACKET_MAX));
            ASSERT_EQ(d.push(p.data(), p.size(), &out), Status::kOk) << d.error();
            ++packets;
        }
    }
    EXPECT_GT(fragments, 0u) << "the stream should hold units larger than one packet";
    EXPECT_EQ(d.units(), units);
    EXPECT_EQ(d.gaps(), 0u);
    // The encoder may write 3-byte start codes, while the depacketizer writes 4-byte ones. The
    // input is brought to that form first, so that a difference here means a changed unit.
    EXPECT_EQ(Bytes(out), four_byte_start_codes(in));
    ASSERT_TRUE(write_bytes(back, out));

    std::string text;
    EXPECT_EQ(run_status("ffmpeg -nostdin -v error -i " + back + " -f null - 2>&1", &text), 0);
    // At -v error ffmpeg prints only problems, and 2>&1 brings them into text. A damaged stream
    // may still decode with status 0, so the empty text is the stricter check.
    EXPECT_EQ(text, "");
    std::string a, b;
    // The lines starting with # are the framemd5 header; what stays is one line with a checksum
    // per picture. In a pipeline the shell reports the status of grep, which is not 0 when no line
    // is left.
    ASSERT_EQ(run_status("ffmpeg -nostdin -v error -i " + src + " -f framemd5 - 2>&1 | grep -v '^#'", &a), 0);
    ASSERT_EQ(run_status("ffmpeg -nostdin -v error -i " + back + " -f framemd5 - 2>&1 | grep -v '^#'", &b), 0);
    EXPECT_EQ(a, b);
    // Equal lists could both be short. The count ties them to the 30 pictures ffmpeg was told to
    // make.
    EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 30);
}

// The names become part of the test names, where GoogleTest allows only letters, digits and
// underscores. x265 has a log of its own, so its level is set apart from ffmpeg's -v.
INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, RtpRoundTrip,
    ::testing::Values(Stream{"h264", Video::H264, "-c:v libx264 -g 10 -f h264", "h264"},
                      Stream{"h265", Video::H265, "-c:v libx265 -x265-params log-level=error:keyint=10 -f hevc",
                             "h265"}),
    [](const ::testing::TestParamInfo<Stream> &i) { return std::string(i.param.name); });

// An ADTS stream made by ffmpeg: each frame's AU packed as the sender packs
// it, depacketized and wrapped in ADTS again gives the file back.
TEST(RtpDepack, AacStreamRoundTripsThroughAdts) {
    kova_ipc_rtp_reset_for_test();
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string src = dir.path("in.aac");
    ASSERT_EQ(run_status("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=16000:duration=2 -ac 1 "
                         "-c:a aac -b:a 48k -f adts " + src + " 2>&1"),
              0);
    const Bytes in = read_bytes(src);
    ASSERT_GT(in.size(), 100u);
    Depacketizer d(Codec::AAC);
    std::vector<uint8_t> out;
    size_t pos = 0;
    // Seven bytes is the shortest ADTS header, so the parser is not given less than that.
    while (pos + 7 <= in.size()) {
        AdtsInfo info;
        ASSERT_EQ(kova_ipc_parse_adts_header(in.data() + pos, &info), 0);
        // units() is still 0 only before the first push, so the fields of the first frame are set
        // once and used for the whole stream. The comparison at the end therefore also needs the
        // later frames to have the same fields.
        if (d.units() == 0) d.set_adts(info.profile, info.sf_index, info.channel_configuration);
        // An ADTS header is 7 bytes, or 9 with a CRC, so the length is asked for rather than
        // assumed. The frame length includes the header, which is why it is subtracted for the AU
        // but not when pos moves on.
        const uint32_t hl = kova_ipc_adts_header_len(&info);
        Bytes pkt(KOVA_IPC_RTP_BUF_LEN);
        uint32_t len = 0;
        ASSERT_EQ(kova_ipc_pack_aac_rtp(in.data() + pos + hl, info.aac_frame_length - hl, &len, pkt.data(), 1), 0);
        ASSERT_EQ(d.push(pkt.data(), len, &out), Status::kOk) << d.error();
        pos += info.aac_frame_length;
    }
    // The walk has to end exactly on the last byte; a tail too short for a header would otherwise
    // end the loop unnoticed.
    ASSERT_EQ(pos, in.size());
    EXPECT_EQ(Bytes(out), in);
}

}  // namespace
