// The names of recordings and day directories, and playback's Annex-B form:
// tables of good and odd input.
#include "record_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using record::DayName;
using record::RecordingTimes;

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
    for (const Row &r : rows) EXPECT_EQ(r.end, record::EndClock(r.start, r.seconds)) << r.start << " " << r.seconds;
    EXPECT_EQ("010000", record::EndClock(3600, std::nan("")));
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
        Bytes out = {42};
        ASSERT_EQ(r.ok, record::SampleToAnnexB(r.in.data(), r.in.size(), &out)) << r.what;
        EXPECT_EQ(r.ok ? r.out : Bytes{42}, out) << r.what;
    }
}

}  // namespace
