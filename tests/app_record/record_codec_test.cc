// The names of recordings and day directories, and playback's Annex-B form:
// tables of good and odd input.
#include "record_codec.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using record::DayName;
using record::RecordingTimes;

// Runs the name parsers, the end-clock formatter, the picture-size reader and the sample converter
// over tables of input and expected result. In the parser tests a wrong verdict ends the test
// through ASSERT, and refused rows are skipped before the outputs are compared. The picture-size
// test builds its input in two steps: sps_with_scaling_deltas() chooses the field values, and
// SpsWriter packs them into bits and escapes them. The tests share no state, so they can run in
// any order.
TEST(RecordCodec, DayNames) {
    struct Row {
        const char *name;
        bool ok;
        int y, m, d;
    } rows[] = {
        {"20260101", true, 2026, 1, 1},     {"20261231", true, 2026, 12, 31}, {"19991130", true, 1999, 11, 30},
        {"20260100", false, 0, 0, 0},       {"20260132", false, 0, 0, 0},     {"20261301", false, 0, 0, 0},
        {"20260001", false, 0, 0, 0},       {"2026011", false, 0, 0, 0},      {"202601011", false, 0, 0, 0},
        {"2026-1-1", false, 0, 0, 0},       {"-2026011", false, 0, 0, 0},     {"2026010a", false, 0, 0, 0},
        {"lost+found", false, 0, 0, 0},     {"", false, 0, 0, 0},             {" 2026010", false, 0, 0, 0},
        {"99999999", false, 0, 0, 0},
    };
    for (const Row &r : rows) {
        DayName d;
        ASSERT_EQ(r.ok, record::ParseDayName(r.name, &d)) << r.name;
        if (!r.ok) continue;
        EXPECT_EQ(r.y, d.year) << r.name;
        EXPECT_EQ(r.m, d.month) << r.name;
        EXPECT_EQ(r.d, d.day) << r.name;
    }
    // A null name has to be refused before the output pointer is used, as that is null here too.
    EXPECT_FALSE(record::ParseDayName(nullptr, nullptr));
}

TEST(RecordCodec, RecordingNames) {
    struct Row {
        const char *name;
        bool ok;
        uint32_t start, end;
    } rows[] = {
        {"100000_100030.mp4", true, 36000, 36030},
        {"000000_000001.mp4", true, 0, 1},
        {"235930_000035.mp4", true, 86370, 86400 + 35},  // across midnight
        {"120000_120000.mp4", true, 43200, 43200},
        {"100030_100000.mp4", true, 36030, 86400 + 36000},
        {"100000.mp4", false, 0, 0},                      // unfinished
        {"x100000_100030.mp4", false, 0, 0},              // 14 characters before ".mp4"
        {"00000_100030.mp4", false, 0, 0},                // 12
        {"100000-100030.mp4", false, 0, 0},
        {"100000_1000a0.mp4", false, 0, 0},
        {"240000_240010.mp4", false, 0, 0},
        {"106000_106010.mp4", false, 0, 0},
        {"100060_100110.mp4", false, 0, 0},
        {"100000_100030.mp4.tmp", false, 0, 0},
        {"100000_100030.MP4", false, 0, 0},
        {"100000_100030mp4", false, 0, 0},
        {".mp4", false, 0, 0},
        {"", false, 0, 0},
    };
    // Times are seconds from the start day's midnight. An end clock earlier than the start belongs
    // to the next day: 100030_100000 gives 36030 and 86400 + 36000 = 122400. Equal clocks stay on
    // the same day, a recording of zero length.
    for (const Row &r : rows) {
        RecordingTimes t;
        ASSERT_EQ(r.ok, record::ParseRecordingName(r.name, ".mp4", &t)) << r.name;
        if (!r.ok) continue;
        EXPECT_EQ(r.start, t.start) << r.name;
        EXPECT_EQ(r.end, t.end) << r.name;
    }
}

TEST(RecordCodec, FileStartsForTheCleanUp) {
    struct Row {
        const char *name;
        const char *ext;
        bool recording, ok;
        uint32_t start;
        bool finished;
    } rows[] = {
        {"100000_100030.mp4", ".mp4", true, true, 36000, true},
        {"100000.mp4", ".mp4", true, true, 36000, false},
        {"235930_000035.mp4", ".mp4", true, true, 86370, true},
        {"1000.mp4", ".mp4", true, false, 0, false},
        {"abcdef.mp4", ".mp4", true, false, 0, false},
        {"100000.jpg", ".mp4", true, false, 0, false},
        {"100000.jpg", ".jpg", false, true, 36000, true},
        {"100000_100030.jpg", ".jpg", false, false, 0, false},
        {"250000.jpg", ".jpg", false, false, 0, false},
    };
    // With the recording flag set, both HHMMSS and HHMMSS_HHMMSS names are accepted, and just the
    // second form counts as finished. Without it a single clock is the whole name, so
    // 100000_100030.jpg is refused while 100000.jpg is taken as finished.
    for (const Row &r : rows) {
        uint32_t start = 0;
        bool finished = false;
        ASSERT_EQ(r.ok, record::ParseFileStart(r.name, r.ext, r.recording, &start, &finished)) << r.name;
        if (!r.ok) continue;
        EXPECT_EQ(r.start, start) << r.name;
        EXPECT_EQ(r.finished, finished) << r.name;
    }
}

using Bytes = std::vector<uint8_t>;

TEST(RecordCodec, EndClocksOfFinishedRecordings) {
    struct Row {
        uint32_t start;
        double seconds;
        const char *end;
    } rows[] = {
        {3600, 4.8, "010005"},          // a part second counts whole
        {3600, 5.0, "010005"},
        {3600, 0.0, "010000"},
        {3600, -3.0, "010000"},         // no negative span
        {86370, 65.0, "000035"},        // across midnight, as the name has it
        {0, 86400.0 * 3, "000000"},     // at most a day
        {45296, 0.001, "123457"},
    };
    // The span is rounded up to whole seconds and added to the start, and the sum wraps at 86400.
    // For example 3600 + 4.8 becomes 3605, or 010005, and 86370 + 65 = 86435 leaves 35, or 000035.
    for (const Row &r : rows) EXPECT_EQ(r.end, record::EndClock(r.start, r.seconds)) << r.start << " " << r.seconds;
    // NaN compares false with everything, so a range check alone could let it through; it has to
    // count as no span.
    EXPECT_EQ("010000", record::EndClock(3600, std::nan("")));
}

// An H.264 sequence parameter set written bit by bit, emulation-prevention
// bytes put in as an encoder puts them.
class SpsWriter {
public:
    // Appends the low n bits of v, highest first. With n = 0 it appends nothing, which ue() relies
    // on for the value 0.
    SpsWriter &bits(uint64_t v, int n) {
        while (n-- > 0) bit_list_.push_back(((v >> n) & 1u) != 0);
        return *this;
    }
    // Unsigned Exp-Golomb code: v + 1 in binary, preceded by one zero fewer than it has digits.
    // For 19 the sum is 20, binary 10100, so len is 4 and 000010100 is written. The sum is held in
    // 64 bits so that the largest v doesn't wrap to 0.
    SpsWriter &ue(uint32_t v) {
        const uint64_t x = uint64_t{v} + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        return bits(0, len).bits(x, len + 1);
    }
    // Signed values alternate on the unsigned codes: 1 becomes 1, -1 becomes 2, 128 becomes 255
    // and -129 becomes 258. Taking 64 bits keeps the doubling from overflowing at the INT32_MAX
    // rows.
    SpsWriter &se(int64_t v) { return ue(static_cast<uint32_t>(v > 0 ? 2 * v - 1 : -2 * v)); }
    // Works on a copy of the bits, so the stop bit and the padding to a whole byte don't end up in
    // the writer itself.
    Bytes unit() const {
        std::vector<bool> b = bit_list_;
        b.push_back(true);  // the stop bit
        while (b.size() % 8) b.push_back(false);
        Bytes rbsp;
        for (size_t i = 0; i < b.size(); i += 8) {
            uint8_t byte = 0;
            for (size_t k = 0; k < 8; ++k) byte = static_cast<uint8_t>(byte << 1 | (b[i + k] ? 1 : 0));
            rbsp.push_back(byte);
        }
        // The one-byte NAL header, type 7 for a sequence parameter set. No start code goes in
        // front of it.
        Bytes out = {0x67};
        int zeros = 0;
        for (uint8_t byte : rbsp) {
            // After two zero bytes, a byte of 0 to 3 could be read as a start code or an escape,
            // so a 3 goes in between: 0 0 1 becomes 0 0 3 1. The count restarts there, and the
            // byte itself is then counted below.
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<bool> bit_list_;
};

// A High-profile 320x240 set whose first scaling list (16 entries) begins
// with the given deltas, the rest 0; a list whose next scale comes to 0
// codes nothing more.
Bytes sps_with_scaling_deltas(std::vector<int64_t> deltas) {
    // H.264 starts each scaling list from a scale of 8, and every delta is added to the one
    // before.
    int64_t last = 8;
    for (size_t j = 0; j < deltas.size(); ++j) {
        // The second modulo brings a negative remainder back into 0 to 255: 8 - 128 = -120 becomes
        // 136.
        last = ((last + deltas[j]) % 256 + 256) % 256;
        // Shortening the vector also ends the loop. With the single delta -8 the scale is 0 at
        // once, so one delta is written and no padding follows; more would be read as the fields
        // after the list.
        if (last == 0) deltas.resize(j + 1);
    }
    if (last != 0) deltas.resize(16, 0);
    SpsWriter w;
    w.bits(100, 8).bits(0, 8).bits(30, 8).ue(0);  // profile, constraints, level, id
    w.ue(1).ue(0).ue(0).bits(0, 1);               // 4:2:0, 8 bits, no bypass
    w.bits(1, 1);                                 // scaling matrix present
    w.bits(1, 1);                                 // list 0 present
    for (int64_t d : deltas) w.se(d);
    for (int i = 1; i < 8; ++i) w.bits(0, 1);  // lists 1-7 absent
    w.ue(0).ue(2).ue(1).bits(0, 1);            // frame_num bits, poc type 2, refs, gaps
    // Sizes are coded in 16-pixel macroblocks less one, here 19 and 14. The flags after them say
    // frames only, 8x8 direct inference, no cropping and no VUI, so the picture size is exactly
    // 320x240.
    w.ue(320 / 16 - 1).ue(240 / 16 - 1).bits(1, 1).bits(1, 1).bits(0, 1).bits(0, 1);
    return w.unit();
}

TEST(RecordCodec, ScalingListDeltasOutsideTheirRangeAreRefused) {
    struct Row {
        const char *what;
        std::vector<int64_t> deltas;  // the first scaling list's
        bool ok;
    } rows[] = {
        {"flat list", std::vector<int64_t>(16, 0), true},
        {"lowest delta", {-128}, true},
        {"highest delta", {127, -127, 127}, true},
        {"default list: the rest is not coded", {-8}, true},
        {"one above", {128}, false},
        {"one below", {-129}, false},
        {"later in the list", {1, 2, 3, 4, 500}, false},
        {"largest an se(v) holds", {int64_t{INT32_MAX}}, false},
        {"lowest an se(v) holds", {-int64_t{INT32_MAX}}, false},
    };
    for (const Row &r : rows) {
        const Bytes sps = sps_with_scaling_deltas(r.deltas);
        record::PictureSize size;
        const bool ok = record::SpsPictureSize(sps.data(), sps.size(), &size);
        EXPECT_EQ(r.ok, ok) << r.what;
        // A refused set has no size to compare, and a wrong verdict has already been reported
        // above.
        if (!r.ok || !ok) continue;
        EXPECT_EQ(320u, size.width) << r.what;
        EXPECT_EQ(240u, size.height) << r.what;
    }
}

TEST(RecordCodec, SamplesToAnnexB) {
    struct Row {
        const char *what;
        Bytes in;
        bool ok;
        Bytes out;
    } rows[] = {
        {"one unit", {0, 0, 0, 3, 0x65, 1, 2}, true, {0, 0, 0, 1, 0x65, 1, 2}},
        {"two units: both prefixes become start codes",
         {0, 0, 0, 2, 0x06, 9, 0, 0, 0, 2, 0x41, 7},
         true,
         {0, 0, 0, 1, 0x06, 9, 0, 0, 0, 1, 0x41, 7}},
        {"length past the end", {0, 0, 0, 9, 0x65, 1}, false, {}},
        {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, false, {}},
        {"cut prefix", {0, 0, 0, 1, 0x65, 0, 0}, false, {}},
        {"empty unit", {0, 0, 0, 0}, false, {}},
        {"empty sample", {}, false, {}},
    };
    for (const Row &r : rows) {
        // The 42 shows two things: a refused sample must leave the output as it was, even when a
        // good unit came before the bad one, and an accepted sample must replace the old content
        // instead of adding to it.
        Bytes out = {42};
        ASSERT_EQ(r.ok, record::SampleToAnnexB(r.in.data(), r.in.size(), &out)) << r.what;
        EXPECT_EQ(r.ok ? r.out : Bytes{42}, out) << r.what;
    }
}

}  // namespace
