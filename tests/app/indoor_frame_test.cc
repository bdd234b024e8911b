// The indoor-unit frame codec and receive parser, alone.
#include "app_indoor_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Spaces are skipped and the rest is taken two characters at a time, so the text must consist of
// full pairs: "02 2B" gives the bytes 2 and 43.
Bytes hex(const std::string &s) {
    Bytes b;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return b;
}

// Values not given stay 0, so a short list is filled up at its end. The list may hold at most
// INDOOR_FRAME_VALUES entries, each no larger than 239, or the expectation on the encoder's result
// fails the calling test.
Bytes encode(std::initializer_list<int> values) {
    uint8_t v[INDOOR_FRAME_VALUES] = {0};
    int i = 0;
    for (int x : values) v[i++] = static_cast<uint8_t>(x);
    uint8_t f[INDOOR_FRAME_SIZE];
    EXPECT_EQ(0, IndoorFrameEncode(v, f));
    return Bytes(f, f + INDOOR_FRAME_SIZE);
}

// Golden frames worked out by hand from the line rules: value + 0x10 per
// payload byte, checksum = (sum of coded bytes 0..8) | 0x80.
struct Golden {
    const char *what;
    std::initializer_list<int> values;
    const char *frame;
};

// In the first row 27 becomes 0x2B and 56 becomes 0x48. The nine coded bytes add up to 0x124; the
// low byte 0x24 with the top bit set gives the checksum 0xA4.
const Golden kGolden[] = {
    {"time 2026-12-10 08:05:30", {27, 56, 12, 10, 8, 5, 30, 0, 0}, "02 2B 48 1C 1A 18 15 2E 10 10 A4 03"},
    {"hello before the version is known", {14, 0, 0, 0, 0, 0, 1, 0, 5}, "02 1E 10 10 10 10 10 11 10 15 A4 03"},
    {"answer to status request, version 216", {1, 0x80, 2, '2', '1', '6', 1, 0, 5},
     "02 11 90 12 42 41 46 11 10 15 B2 03"},
    {"access-point name ..:3F:A0", {55, 3, 15, 10, 0, 0, 0, 0, 0}, "02 47 13 1F 1A 10 10 10 10 10 E3 03"},
    {"indoor status request, A1 = 0", {0, 0, 0, 0, 0, 0, 0, 0, 0}, "02 10 10 10 10 10 10 10 10 10 90 03"},
    {"indoor call, door 1, ADDR 3", {4, 1, 0, 0, 0, 0, 0, 0, 3}, "02 14 11 10 10 10 10 10 10 13 98 03"},
    // Largest values: every coded byte 0xFF, sum 9 * 0xFF = 0x8F7.
    {"all values 239", {239, 239, 239, 239, 239, 239, 239, 239, 239}, "02 FF FF FF FF FF FF FF FF FF F7 03"},
};

TEST(IndoorFrame, EncodesGoldenFramesAndDecodesThemBack) {
    for (const auto &g : kGolden) {
        SCOPED_TRACE(g.what);
        Bytes f = encode(g.values);
        EXPECT_EQ(hex(g.frame), f);
        IndoorFrame d;
        ASSERT_EQ(INDOOR_FRAME_OK, IndoorFrameDecode(f.data(), &d));
        EXPECT_EQ(2, d.b[0]);
        int i = 0;
        for (int v : g.values) EXPECT_EQ(v, d.b[1 + i++]) << "value " << i - 1;
        // Decoding takes the offset off the checksum as well, so 0xA4 is delivered as 0x94. The
        // start mark 2 lies below the offset and stays as it is.
        EXPECT_EQ(f[10] - 0x10, d.b[10]);
        EXPECT_EQ(IndoorFrameChecksum(f.data() + 1), f[10]);
    }
}

// 240 + 0x10 is 256, which no longer fits in a byte, so 239 is the largest value that can be
// coded. Each position is tried alone; with the bad value last, the untouched 0xAA shows that all
// values are checked before the first byte is written.
TEST(IndoorFrame, RefusesValuesThatCannotBeCoded) {
    for (int pos = 0; pos < INDOOR_FRAME_VALUES; ++pos) {
        uint8_t v[INDOOR_FRAME_VALUES] = {0};
        v[pos] = 240;
        uint8_t f[INDOOR_FRAME_SIZE];
        std::memset(f, 0xAA, sizeof f);
        EXPECT_EQ(-1, IndoorFrameEncode(v, f)) << pos;
        EXPECT_EQ(0xAA, f[0]) << "output untouched";
    }
}

// Each row spoils the good first frame in one place. A mark in the payload or in the checksum
// place makes the sum wrong too, so those rows also fix the order of the checks: marks inside are
// reported before a bad checksum.
TEST(IndoorFrame, DecodeTellsWhyAFrameIsRefused) {
    struct Case {
        const char *bytes;
        IndoorFrameResult want;
    } cases[] = {
        {"02 2B 48 1C 1A 18 15 2E 10 10 A4 03", INDOOR_FRAME_OK},
        {"03 2B 48 1C 1A 18 15 2E 10 10 A4 03", INDOOR_FRAME_NO_START},
        {"02 2B 48 1C 1A 18 15 2E 10 10 A4 02", INDOOR_FRAME_NO_END},
        {"02 2B 48 03 1A 18 15 2E 10 10 A4 03", INDOOR_FRAME_MARK_INSIDE},
        {"02 2B 48 1C 1A 18 15 2E 10 10 02 03", INDOOR_FRAME_MARK_INSIDE},
        {"02 2B 48 1C 1A 18 15 2E 10 10 A5 03", INDOOR_FRAME_BAD_CHECKSUM},
        {"02 2B 48 1C 1A 18 15 2E 10 11 A4 03", INDOOR_FRAME_BAD_CHECKSUM},
        // Checksum without its top bit.
        {"02 2B 48 1C 1A 18 15 2E 10 10 24 03", INDOOR_FRAME_BAD_CHECKSUM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        IndoorFrame d;
        // The vector made by hex lives until the end of this statement, so the pointer stays valid
        // while the frame is decoded.
        EXPECT_EQ(c.want, IndoorFrameDecode(hex(c.bytes).data(), &d));
        EXPECT_STRNE("", IndoorFrameResultText(c.want));
    }
}

TEST(IndoorFrame, BytesBelowTheOffsetPassUnchanged) {
    EXPECT_EQ(0x05, IndoorDecodeByte(0x05));
    EXPECT_EQ(0x0F, IndoorDecodeByte(0x0F));
    EXPECT_EQ(0x00, IndoorDecodeByte(0x10));
    EXPECT_EQ(0xEF, IndoorDecodeByte(0xFF));
    // A payload byte 0x05 with a matching checksum is delivered as 5.
    Bytes f = hex("02 11 05 10 10 10 10 10 10 10 00 03");
    // The 00 in the text only holds the place. The nine coded bytes 0x11, 0x05 and seven times
    // 0x10 add up to 0x86, which already has its top bit set, so 0x86 goes in here.
    f[10] = IndoorFrameChecksum(f.data() + 1);
    IndoorFrame d;
    ASSERT_EQ(INDOOR_FRAME_OK, IndoorFrameDecode(f.data(), &d));
    EXPECT_EQ(5, d.b[2]);
}

TEST(IndoorFrame, CommandFieldsAndDoorIndex) {
    Bytes f = encode({4, 1, 2, 3, 4, 5, 6, 7, 0xE3});
    IndoorFrame d;
    ASSERT_EQ(INDOOR_FRAME_OK, IndoorFrameDecode(f.data(), &d));
    IndoorCommand c;
    IndoorCommandFromFrame(&d, &c);
    EXPECT_EQ(4, c.cmd);
    EXPECT_EQ(1, c.a1);
    EXPECT_EQ(2, c.a2);
    for (int i = 3; i <= 7; ++i) EXPECT_EQ(i, c.v[i]);
    EXPECT_EQ(0xE3, c.v[8]);
    // The address is the last value without its upper bits: 0xE3 gives 3, while v[8] keeps the
    // whole byte.
    EXPECT_EQ(3, c.addr);

    struct {
        uint8_t value;
        int result;
    } doors[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, -1}, {99, -1}, {239, -1}, {255, -1}};
    for (auto &t : doors) {
        // 77 is not among the values tried, so finding it afterwards shows that a refused value
        // leaves the caller's door unchanged. Only 0 to 3 are accepted.
        uint8_t door = 77;
        EXPECT_EQ(t.result, IndoorDoorFromValue(t.value, &door)) << int(t.value);
        EXPECT_EQ(t.result == 0 ? t.value : 77, door);
    }
}

TEST(IndoorFrame, Builders) {
    uint8_t v[INDOOR_FRAME_VALUES];
    // Before the SDK thread has filled the version, digits are 0.
    ASSERT_EQ(0, IndoorBuildStatus(14, 0, 0, 1, nullptr, v));
    EXPECT_EQ(hex("02 1E 10 10 10 10 10 11 10 15 A4 03"), [&] {
        uint8_t f[12];
        IndoorFrameEncode(v, f);
        return Bytes(f, f + 12);
    }());
    // The three digits come from fixed places in the version text, indexes 2, 4 and 5, so "2.2.16"
    // gives '2', '1' and '6', while "2.2" ends after the first and leaves two zeros. The fourth
    // argument becomes the seventh value.
    ASSERT_EQ(0, IndoorBuildStatus(1, 0x80, 2, 1, "2.2.16", v));
    EXPECT_EQ((Bytes{1, 0x80, 2, '2', '1', '6', 1, 0, 5}), Bytes(v, v + 9));
    // A short version text fills what it reaches.
    ASSERT_EQ(0, IndoorBuildStatus(1, 0, 0, 0, "2.2", v));
    EXPECT_EQ((Bytes{1, 0, 0, '2', 0, 0, 0, 0, 5}), Bytes(v, v + 9));
    ASSERT_EQ(0, IndoorBuildStatus(1, 0, 0, 0, "", v));
    EXPECT_EQ((Bytes{1, 0, 0, 0, 0, 0, 0, 0, 5}), Bytes(v, v + 9));
    // Arguments that cannot be coded are refused.
    EXPECT_EQ(-1, IndoorBuildStatus(1, 240, 0, 0, nullptr, v));
    // 0xF0 is 240 and stands at index 2, where the first digit is taken, so the range rule covers
    // the version text as well as the numbers.
    EXPECT_EQ(-1, IndoorBuildStatus(1, 0, 0, 0, "2.\xF0.16", v));

    // The second value is the year less 1970: 2026 gives 56. The last year that can be coded is
    // therefore 2209, with 239; 2210 would need 240, and 1969 would be negative.
    ASSERT_EQ(0, IndoorBuildTime(2026, 12, 10, 8, 5, 30, v));
    EXPECT_EQ((Bytes{27, 56, 12, 10, 8, 5, 30, 0, 0}), Bytes(v, v + 9));
    ASSERT_EQ(0, IndoorBuildTime(2209, 1, 1, 0, 0, 0, v));
    EXPECT_EQ(239, v[1]);
    EXPECT_EQ(-1, IndoorBuildTime(2210, 1, 1, 0, 0, 0, v));
    EXPECT_EQ(-1, IndoorBuildTime(1969, 12, 31, 0, 0, 0, v));
    EXPECT_EQ(-1, IndoorBuildTime(2026, 13, 1, 0, 0, 0, v));
    EXPECT_EQ(-1, IndoorBuildTime(2026, 1, 1, 24, 0, 0, v));

    // Each byte is split into its two hex digits, high one first: 0x3F gives 3 and 15, 0xA0 gives
    // 10 and 0. A digit is at most 15, so any two bytes can be coded.
    IndoorBuildApName(0x3F, 0xA0, v);
    EXPECT_EQ((Bytes{55, 3, 15, 10, 0, 0, 0, 0, 0}), Bytes(v, v + 9));
    IndoorBuildApName(0xFF, 0xFF, v);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(15, v[i]);
}

TEST(IndoorFrame, TwoNumberForm) {
    struct {
        uint32_t first, second;
        std::vector<uint8_t> values;
    } cases[] = {
        {0, 0, {9, 0, 0, 0, 0, 0, 0, 0, 0}},
        {239, 240, {9, 239, 0, 0, 0, 0, 1, 0, 0}},
        // 1000000 = 17*240^2 + 86*240 + 160; 3317759999 = 240^4 - 1.
        {1000000, 3317759999u, {9, 160, 86, 17, 0, 239, 239, 239, 239}},
    };
    for (auto &c : cases) {
        uint8_t v[INDOOR_FRAME_VALUES];
        // Each number takes four base-240 digits, lowest first, the first number in values 1 to 4
        // and the second in 5 to 8. So 239 is 239, 0, 0, 0 and 240 is 0, 1, 0, 0. Base 240 keeps
        // every digit within what a frame can carry.
        ASSERT_EQ(0, IndoorBuildNumbers(9, c.first, c.second, v));
        EXPECT_EQ(c.values, Bytes(v, v + 9));
        EXPECT_EQ(c.first, IndoorNumberFromDigits(v + 1));
        EXPECT_EQ(c.second, IndoorNumberFromDigits(v + 5));
    }
    uint8_t v[INDOOR_FRAME_VALUES];
    // 3317760000 is 240^4 and would need a fifth digit. Either number can cause the refusal, and
    // so can a command value of 240.
    EXPECT_EQ(-1, IndoorBuildNumbers(9, 3317760000u, 0, v));
    EXPECT_EQ(-1, IndoorBuildNumbers(9, 0, 0xFFFFFFFFu, v));
    EXPECT_EQ(-1, IndoorBuildNumbers(240, 0, 0, v));
    const uint8_t bad[4] = {0, 240, 0, 0};
    // 240 is not a base-240 digit, so these four bytes hold no number at all.
    EXPECT_EQ(-1, IndoorNumberFromDigits(bad));
}

// ---- Receive parser ---------------------------------------------------------

struct Fed {
    // INDOOR_RX_NONE is left out, so the list holds only the bytes that ended, dropped or queued
    // something.
    std::vector<IndoorRxEvent> events;
    std::vector<Bytes> frames;  // fetched, in order (commands and values)
};

// All bytes go in before the first fetch, so one call can bring out no more frames than the ring
// holds. With fetch false they stay queued for the test to take. The state belongs to the caller
// and is not reset here, so a frame may begin in one call and end in the next.
Fed feed(IndoorRxState &s, const Bytes &bytes, bool fetch = true) {
    Fed r;
    for (uint8_t b : bytes) {
        IndoorRxEvent e = IndoorRxByte(&s, b);
        if (e != INDOOR_RX_NONE) r.events.push_back(e);
    }
    IndoorFrame f;
    while (fetch && IndoorRxFetch(&s, &f)) r.frames.push_back(Bytes(f.b + 1, f.b + 10));
    return r;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(IndoorRx, ParsesSplitJoinedNoisyAndMalformedInput) {
    const Bytes time = encode({27, 56, 12, 10, 8, 5, 30, 0, 0});
    const Bytes call = encode({4, 1, 0, 0, 0, 0, 0, 0, 3});
    const Bytes tv = {27, 56, 12, 10, 8, 5, 30, 0, 0};
    const Bytes cv = {4, 1, 0, 0, 0, 0, 0, 0, 3};
    Bytes bad_sum = time;
    // Turns the checksum 0xA4 into 0xA5, which is no mark, so the frame keeps its length and only
    // the checksum can refuse it.
    bad_sum[10] ^= 0x01;
    // Four payload bytes and then the end mark. Fed after a good frame, it must not be completed
    // with bytes left over from that frame.
    const Bytes short_frame = hex("02 14 11 10 10 03");
    // Complete up to the checksum 0x98, but 0x10 follows where the end mark is due. That byte
    // drops the frame, and the 03 behind it then finds no frame open and counts as a stray end.
    const Bytes long_frame = hex("02 14 11 10 10 10 10 10 10 13 98 10 03");
    struct Case {
        const char *what;
        Bytes input;
        std::vector<Bytes> frames;
        std::vector<IndoorRxEvent> events;
    } cases[] = {
        {"one frame", time, {tv}, {INDOOR_RX_QUEUED}},
        {"two frames back to back", cat({time, call}), {tv, cv}, {INDOOR_RX_QUEUED, INDOOR_RX_QUEUED}},
        {"noise before, between and after", cat({hex("55 AA 00"), time, hex("FF"), call, hex("77")}), {tv, cv},
         {INDOOR_RX_NOISE, INDOOR_RX_NOISE, INDOOR_RX_NOISE, INDOOR_RX_QUEUED, INDOOR_RX_NOISE, INDOOR_RX_QUEUED,
          INDOOR_RX_NOISE}},
        {"bad checksum, then a good frame", cat({bad_sum, call}), {cv},
         {INDOOR_RX_DROP_CHECKSUM, INDOOR_RX_QUEUED}},
        {"doubled end mark delivers once", cat({time, hex("03")}), {tv},
         {INDOOR_RX_QUEUED, INDOOR_RX_STRAY_END}},
        {"short frame after a good one borrows nothing", cat({time, short_frame}), {tv},
         {INDOOR_RX_QUEUED, INDOOR_RX_DROP_SHORT}},
        {"start mark inside a frame restarts it", cat({hex("02 14 11 10"), call}), {cv},
         {INDOOR_RX_DROP_TRUNCATED, INDOOR_RX_QUEUED}},
        {"eleven payload bytes", cat({long_frame, call}), {cv},
         {INDOOR_RX_DROP_LONG, INDOOR_RX_STRAY_END, INDOOR_RX_QUEUED}},
        {"lone marks", hex("03 02 03"), {}, {INDOOR_RX_STRAY_END, INDOOR_RX_DROP_SHORT}},
        {"empty", {}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        IndoorRxState s;
        // Every row starts from a reset state, so a frame left open by one row, as a truncated
        // input could, does not reach the next.
        IndoorRxReset(&s);
        Fed r = feed(s, c.input);
        EXPECT_EQ(c.frames, r.frames);
        EXPECT_EQ(c.events, r.events);
    }
}

TEST(IndoorRx, AnySplitOfTheStreamGivesTheSameFrames) {
    // Noise, two joined frames, a stray end mark, more noise and a last frame: three frames are to
    // come out.
    const Bytes stream = cat({hex("AA"), encode({0, 3, 4, 5, 0, 0, 0, 0, 0}), encode({28, 0, 0, 0, 0, 0, 0, 0, 0}),
                              hex("03 55"), encode({4, 2, 0, 0, 0, 0, 0, 0, 9})});
    IndoorRxState whole;
    IndoorRxReset(&whole);
    Fed all = feed(whole, stream);
    ASSERT_EQ(3u, all.frames.size());
    // Every split point, and byte-by-byte feeding with a fetch after each.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        IndoorRxState s;
        IndoorRxReset(&s);
        Fed a = feed(s, Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
        // The same state goes on with the rest. With a cut at 5 the first part ends four bytes
        // into the first frame, and the parser has to keep those until the other eight arrive.
        // Cuts at 0 and at the full length leave one part empty.
        Fed b = feed(s, Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
        a.frames.insert(a.frames.end(), b.frames.begin(), b.frames.end());
        EXPECT_EQ(all.frames, a.frames) << "cut at " << cut;
    }
}

TEST(IndoorRx, RingHoldsTenFramesAndLosesTheEleventh) {
    IndoorRxState s;
    IndoorRxReset(&s);
    Bytes in;
    for (int i = 0; i < 11; ++i) {
        // The frame's number is its first value, so the fetches below show the order and which
        // frame was lost.
        Bytes f = encode({i, i, 0, 0, 0, 0, 0, 0, 0});
        in.insert(in.end(), f.begin(), f.end());
    }
    Fed r = feed(s, in, false);
    ASSERT_EQ(11u, r.events.size());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(INDOOR_RX_QUEUED, r.events[i]);
    // A full ring refuses the newcomer and keeps what it has: frames 0 to 9 come out below, and
    // number 10 is gone.
    EXPECT_EQ(INDOOR_RX_DROP_RING_FULL, r.events[10]);
    IndoorFrame f;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(1, IndoorRxFetch(&s, &f));
        EXPECT_EQ(i, f.b[1]);
    }
    // An empty ring answers 0, which is what ends the fetch loop in feed.
    EXPECT_EQ(0, IndoorRxFetch(&s, &f));
    // The ring goes on after wrapping.
    feed(s, encode({42, 0, 0, 0, 0, 0, 0, 0, 0}), false);
    ASSERT_EQ(1, IndoorRxFetch(&s, &f));
    EXPECT_EQ(42, f.b[1]);
}

TEST(IndoorRx, RandomStreamsDeliverOnlyCheckedFrames) {
    // Mostly frame marks and values around them, so that frames nearly form.
    std::mt19937 rng(20261210);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 200; ++round) {
        IndoorRxState s;
        IndoorRxReset(&s);
        // The remainder keeps the first value below 240, and so codable, for any number of rounds.
        Bytes good = encode({round % 240, 1, 2, 3, 4, 5, 6, 7, 8});
        Bytes last;  // the bytes fed, most recent last
        for (int i = 0; i < 2000; ++i) {
            int k = pick(rng);
            // One pick in ten gives a start mark and one an end mark; the other eight give any
            // byte, which may be a mark again.
            uint8_t b = k == 0 ? 0x02 : k == 1 ? 0x03 : static_cast<uint8_t>(byte(rng));
            last.push_back(b);
            IndoorRxEvent e = IndoorRxByte(&s, b);
            // Both limits are checked after each byte, whatever came before: the position must
            // stay an index into a 12-byte frame, and the write index must stay a slot of the
            // ring.
            ASSERT_LE(s.position, INDOOR_FRAME_SIZE - 1);
            ASSERT_LT(s.write_index, INDOOR_RX_RING_SLOTS);
            IndoorFrame f;
            // Fetching after each byte keeps the ring empty, so a frame found here can only have
            // been completed by the byte just fed. That is why its event must be INDOOR_RX_QUEUED
            // and why the last 12 bytes must be the frame.
            if (IndoorRxFetch(&s, &f)) {
                // A delivered frame is exactly the last 12 bytes, and they
                // form a frame that checks.
                ASSERT_EQ(INDOOR_RX_QUEUED, e);
                ASSERT_GE(last.size(), 12u);
                IndoorFrame d;
                ASSERT_EQ(INDOOR_FRAME_OK, IndoorFrameDecode(last.data() + last.size() - 12, &d)) << "round " << round;
                // The whole decoded frame is compared, marks and checksum included, not just the
                // nine values.
                ASSERT_EQ(0, std::memcmp(d.b, f.b, INDOOR_FRAME_SIZE));
            }
        }
        // After any garbage, a clean frame still gets through.
        IndoorRxReset(&s);
        // The reset before this has dropped any half-read frame and anything queued, so exactly
        // one frame is expected.
        Fed r = feed(s, good);
        ASSERT_EQ(1u, r.frames.size());
    }
}

}  // namespace
