// The video profile tables: sensor, record size and rate from the indoor
// unit's codes, the video input's rate and capture rectangle, the size each
// encoder channel runs at, and the encoder attributes.
#include "app_video_internal.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using video::Profile;

TEST(VideoProfile, CodesGiveSensorRecordAndRate) {
    struct Row {
        uint8_t size, quality, rate;
        uint32_t type;
        bool ok;
        uint16_t sw, sh, rw, rh;
        uint8_t fps;
    } rows[] = {
        // The start-up profile.
        {4, 2, 4, 1, true, 1920, 1080, 1920, 1080, 25},
        {4, 0, 4, 1, true, 1920, 1080, 640, 480, 25},
        {4, 1, 2, 1, true, 1920, 1080, 1280, 720, 15},
        // Quality 3 names no size: the record size is the sensor's.
        {4, 3, 0, 1, true, 1920, 1080, 1920, 1080, 5},
        // 720p sensor: quality 2 records at the sensor's size, not 1080p.
        {0, 2, 4, 1, true, 1280, 720, 1280, 720, 25},
        {3, 2, 1, 1, true, 1280, 720, 1280, 720, 10},
        {0, 0, 3, 1, true, 1280, 720, 640, 480, 20},
        {0, 3, 4, 1, true, 1280, 720, 1280, 720, 25},
        // The half-height sensors record VGA whatever the quality.
        {1, 2, 4, 1, true, 960, 288, 640, 480, 25},
        {2, 1, 4, 1, true, 960, 240, 640, 480, 25},
        {5, 0, 4, 1, true, 1920, 288, 640, 480, 25},
        {6, 2, 4, 1, true, 1920, 240, 640, 480, 25},
        // The live profile always runs at 25.
        {4, 2, 0, 0, true, 1920, 1080, 1920, 1080, 25},
        // Rate codes past the five-entry table run at the full rate.
        {4, 2, 5, 1, true, 1920, 1080, 1920, 1080, 25},
        {4, 2, 7, 1, true, 1920, 1080, 1920, 1080, 25},
        // Frame-size code 7 names nothing.
        {7, 2, 4, 1, false, 0, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        Profile p;
        bool ok = video::ProfileFromCodes(r.size, r.quality, r.rate, r.type, &p);
        SCOPED_TRACE(testing::Message() << "codes " << int(r.size) << "/" << int(r.quality) << "/" << int(r.rate)
                                        << " type " << r.type);
        ASSERT_EQ(r.ok, ok);
        if (!ok) continue;
        EXPECT_EQ(r.sw, p.sensor.w);
        EXPECT_EQ(r.sh, p.sensor.h);
        EXPECT_EQ(r.rw, p.record.w);
        EXPECT_EQ(r.rh, p.record.h);
        EXPECT_EQ(r.fps, p.fps);
    }
}

TEST(VideoProfile, VideoInputRateAndCapture) {
    struct Row {
        uint16_t w, h;
        uint32_t rate;
        uint16_t x, cw, dw;
    } rows[] = {
        {1920, 1080, 25, 0, 1920, 1920},
        {1280, 720, 25, 0, 1280, 1280},
        // Half-height sensors run at 50 with 20 columns cut on the left and
        // the width 26 short.
        {960, 288, 50, 20, 934, 934},
        {960, 240, 50, 20, 934, 934},
        {1920, 240, 50, 20, 1894, 1894},
    };
    for (const Row &r : rows) {
        uint32_t rate = video::VifRate(r.h);
        EXPECT_EQ(r.rate, rate) << r.w << "x" << r.h;
        video::VifCapture c = video::VifCaptureFor({r.w, r.h}, rate);
        EXPECT_EQ(r.x, c.x);
        EXPECT_EQ(0, c.y);
        EXPECT_EQ(r.cw, c.w);
        EXPECT_EQ(r.h, c.h);
        EXPECT_EQ(r.dw, c.dst_w);
        EXPECT_EQ(r.h, c.dst_h);
    }
}

TEST(VideoProfile, ChannelSizes) {
    const video::Size record{1920, 1080};
    struct Row {
        int index;
        uint32_t type;
        uint16_t w, h;
    } rows[] = {
        {0, 0, 1280, 720}, {1, 0, 640, 360},  {2, 0, 1024, 600},   // live: the rows' sizes
        {0, 1, 1920, 1080}, {1, 1, 640, 360}, {2, 1, 1024, 600},  // recording: main at the record size
        {0, 2, 1280, 720}, {1, 2, 1280, 720}, {2, 2, 1024, 600},  // other types: 720p, pictures as ever
    };
    for (const Row &r : rows) {
        video::Size s = video::ChannelSize(video::VencChannelConfig[r.index], r.index, r.type, record);
        EXPECT_EQ(r.w, s.w) << "row " << r.index << " type " << r.type;
        EXPECT_EQ(r.h, s.h) << "row " << r.index << " type " << r.type;
    }
}

TEST(VideoProfile, EncoderAttributes) {
    const video::VencChannelRow &h264 = video::VencChannelConfig[0];
    struct Row {
        uint16_t w, h;
        uint32_t fps;
        uint32_t words[19];
    } rows[] = {
        // 1080p: capped variable rate, 2048 kbit/s, QP 12..36.
        {1920, 1080, 20, {2, 1920, 1080, 0, 0, 1, 1920, 1080, 2, 0, 5, 20, 0, 20, 1, 2048, 36, 12, 0}},
        // 720p: fixed QP 25/30.
        {1280, 720, 25, {2, 1280, 720, 0, 0, 1, 1280, 720, 2, 0, 4, 25, 25, 1, 25, 30, 0, 0, 0}},
        // VGA: as 1080p with 512 kbit/s.
        {640, 480, 15, {2, 640, 480, 0, 0, 1, 640, 480, 2, 0, 5, 15, 0, 15, 1, 512, 36, 12, 0}},
        // Any other width: no rate control.
        {960, 288, 25, {2, 960, 288, 0, 0, 1, 960, 288, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Row &r : rows) {
        MI_VENC_ChnAttr a = video::ChannelAttr(h264, {r.w, r.h}, r.fps);
        for (int i = 0; i < 19; ++i) EXPECT_EQ(r.words[i], a.au32Word[i]) << r.w << " word " << i;
    }
    MI_VENC_ChnAttr j = video::ChannelAttr(video::VencChannelConfig[2], {1024, 600}, 25);
    const uint32_t jpeg[19] = {4, 1024, 600, 0x180000, 1, 1024, 600, 0, 0, 0, 7, 25, 1, 80, 0, 0, 0, 0, 0};
    for (int i = 0; i < 19; ++i) EXPECT_EQ(jpeg[i], j.au32Word[i]) << "jpeg word " << i;
    video::VencChannelRow h265 = h264;
    h265.codec = video::kCodecH265;
    MI_VENC_ChnAttr e = video::ChannelAttr(h265, {1280, 720}, 25);
    const uint32_t hevc[19] = {3, 1280, 720, 0, 0, 1, 1280, 720, 0, 0, 8, 30, 0, 30, 1, 2097152, 0, 0, 0};
    for (int i = 0; i < 19; ++i) EXPECT_EQ(hevc[i], e.au32Word[i]) << "h265 word " << i;
}

}  // namespace

namespace {

// Key frames reach the MP4 writer unit by unit: 3- and 4-byte start codes,
// and units between the parameter sets and the slice keep their own type.
TEST(VideoNalSplit, UnitsWithTheirTypes) {
    struct Row {
        std::vector<uint8_t> bytes;
        std::vector<video::NalUnit> want;
    } rows[] = {
        // SPS, PPS, IDR behind 4-byte start codes.
        {{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9, 9},
         {{0, 7, 7}, {7, 6, 8}, {13, 7, 5}}},
        // An SEI between PPS and IDR, 3-byte start codes.
        {{0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x65, 7},
         {{0, 5, 7}, {5, 5, 8}, {10, 5, 6}, {15, 5, 5}}},
        // Bytes before the first start code belong to no unit; a start code
        // at the very end holds none.
        {{9, 9, 0, 0, 0, 1, 0x65, 1, 0, 0, 1}, {{2, 6, 5}}},
        {{1, 2, 3}, {}},
        {{}, {}},
    };
    for (const Row &r : rows) {
        std::vector<video::NalUnit> got = video::SplitNalUnits(r.bytes.data(), r.bytes.size());
        ASSERT_EQ(r.want.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(r.want[i].offset, got[i].offset) << i;
            EXPECT_EQ(r.want[i].length, got[i].length) << i;
            EXPECT_EQ(r.want[i].type, got[i].type) << i;
        }
    }
}

}  // namespace
