// Media records: the stored layouts, the defaults of the media description
// and the creation of the ring-buffer channels from it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "kova/media_types.h"
#include "kova_media_frame_header.h"
#include "kova_ring_buffer.h"
#include "media_feed.h"
#include "ring_buffer_test_hooks.h"

namespace {

// The application's console lines ("Dbg:..." and "Err:...") in what was
// printed, in order; other output (the SDK logger) is left out.
std::vector<std::string> console_lines(const std::string &out) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        // The line keeps its newline, so callers can compare the exact "\r\n" endings. A last line
        // without a newline runs to the end of the text; npos is handled apart because npos + 1
        // would wrap to 0 and restart the scan.
        std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        for (const char *tag : {"Dbg:", "Err:"}) {
            size_t at = line.find(tag);
            if (at != std::string::npos) {
                // Text before the tag is cut off, so "xDbg:a\r\n" is kept as "Dbg:a\r\n". The
                // break keeps a line that holds both tags from being added twice.
                lines.push_back(line.substr(at));
                break;
            }
        }
    }
    return lines;
}

TEST(MediaRecords, StreamMediaInfoLayout) {
    struct Row {
        size_t offset, want;
    };
    // The spacing fixes the room for each field: 32 bytes for a video field (64 to 96) and 64 for
    // an audio field (288 to 352). Inserting, resizing or reordering a field moves the later
    // offsets and fails here.
    const Row rows[] = {
        {offsetof(StreamMediaInfo, channel_enable), 0},    {offsetof(StreamMediaInfo, video_fps), 64},
        {offsetof(StreamMediaInfo, video_gop), 96},        {offsetof(StreamMediaInfo, video_bitrate), 128},
        {offsetof(StreamMediaInfo, video_width), 160},     {offsetof(StreamMediaInfo, video_height), 192},
        {offsetof(StreamMediaInfo, video_freq), 224},      {offsetof(StreamMediaInfo, video_codec), 256},
        {offsetof(StreamMediaInfo, audio_codec), 288},     {offsetof(StreamMediaInfo, audio_fps), 352},
        {offsetof(StreamMediaInfo, audio_sample), 416},    {offsetof(StreamMediaInfo, audio_databits), 480},
        {offsetof(StreamMediaInfo, audio_channel), 544},
    };
    for (const Row &r : rows) EXPECT_EQ(r.offset, r.want);
    // The last field starts at 544 and takes 64 bytes, which gives 608 with no padding at the end.
    EXPECT_EQ(sizeof(StreamMediaInfo), 608u);
}

TEST(MediaRecords, FrameHeaderBytes) {
    // The bytes within each of the three larger values all differ, so a swapped byte order or
    // swapped fields cannot go unnoticed.
    const MediaFrameHeader h = {1, 0x01020304u, 0x1122334455667788ull, 0x0A0B0C0D0E0F1011ull};
    uint8_t bytes[MEDIA_FRAME_HEADER_SIZE];
    media_frame_header_encode(&h, bytes);
    // The fields are little-endian and packed: type at 0, size at 4, and the two 64-bit times at 8
    // and 16. The size 0x01020304 is therefore stored as 04 03 02 01.
    const uint8_t want[24] = {0x01, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55,
                              0x44, 0x33, 0x22, 0x11, 0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_EQ(std::memcmp(bytes, want, sizeof(want)), 0);
    MediaFrameHeader back{};
    ASSERT_EQ(0, media_frame_header_decode(bytes, sizeof bytes, &back));
    EXPECT_EQ(back.type, h.type);
    EXPECT_EQ(back.size, h.size);
    EXPECT_EQ(back.ts_ms, h.ts_ms);
    EXPECT_EQ(back.pts_us, h.pts_us);
    // A buffer one byte too short must be refused, not decoded in part.
    EXPECT_EQ(-1, media_frame_header_decode(bytes, sizeof bytes - 1, &back));
}

TEST(MediaRecords, DefaultsOfTheMediaDescription) {
    // Filling with 0xFF first shows up any field that InitMediaInfo does not write. Without it,
    // the zeros expected below could just be those a global starts with.
    std::memset(&g_stream_media_info, 0xFF, sizeof(g_stream_media_info));
    InitMediaInfo();
    const StreamMediaInfo &m = g_stream_media_info;
    // Collecting the enabled channels into a list also catches one that should be off, which
    // checking 0, 1 and 9 alone would miss.
    std::vector<uint32_t> enabled;
    for (uint32_t ch = 0; ch < 16; ++ch) {
        if (m.channel_enable[ch]) enabled.push_back(ch);
    }
    EXPECT_EQ(enabled, (std::vector<uint32_t>{0, 1, 9}));
    struct Video {
        uint32_t ch, bitrate, width, height;
    };
    for (const Video &v : {Video{0, 1024, 1280, 720}, Video{1, 512, 640, 360}}) {
        EXPECT_EQ(m.video_fps[v.ch], 25u);
        EXPECT_EQ(m.video_gop[v.ch], 25u);
        EXPECT_EQ(m.video_bitrate[v.ch], v.bitrate);
        EXPECT_EQ(m.video_width[v.ch], v.width);
        EXPECT_EQ(m.video_height[v.ch], v.height);
        EXPECT_EQ(m.video_freq[v.ch], 90000u);
        EXPECT_EQ(m.video_codec[v.ch], 2u);
    }
    EXPECT_EQ(m.audio_codec[9], 101u);
    EXPECT_EQ(m.audio_fps[9], 25u);
    EXPECT_EQ(m.audio_sample[9], 8000u);
    EXPECT_EQ(m.audio_databits[9], 16u);
    EXPECT_EQ(m.audio_channel[9], 0u);
    // Everything else is zero.
    StreamMediaInfo expect = m;
    for (uint32_t ch : {0u, 1u}) {
        expect.channel_enable[ch] = expect.video_fps[ch] = expect.video_gop[ch] = expect.video_bitrate[ch] = 0;
        expect.video_width[ch] = expect.video_height[ch] = expect.video_freq[ch] = expect.video_codec[ch] = 0;
    }
    expect.channel_enable[9] = expect.audio_codec[9] = expect.audio_fps[9] = 0;
    expect.audio_sample[9] = expect.audio_databits[9] = 0;
    StreamMediaInfo zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(&expect, &zero, sizeof(zero)), 0);
}

// One test body: the ring buffer and the once-flag are process-wide.
TEST(MediaRecords, RingBufferChannelsFromTheDescription) {
    ring_buffer_test_reset();
    InitMediaInfo();
    // An enabled channel 8 has no rate fields: creation stops there.
    g_stream_media_info.channel_enable[8] = 1;
    // googletest allows one stdout capture at a time, so each capture must be read back before the
    // next one starts.
    testing::internal::CaptureStdout();
    EXPECT_EQ(InitRingBuffer(), -3);
    std::vector<std::string> lines = console_lines(testing::internal::GetCapturedStdout());
    // Has to be an ASSERT: with fewer than three lines, the unsigned size() - 3 below would wrap
    // and index far outside the vector.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Dbg:init ring buffer Channel:8 Enable:1\r\n");
    EXPECT_EQ(lines.back(), "Err:init ring buffer fails. 8 -2\r\n");
    // Channels are created in ascending order and a failure does not undo them, so video channels
    // 0 and 1 remain after the stop at 8.
    EXPECT_EQ(kova_ipc_ring_buffer_get_video_num(), 2);
    uint8_t b[640] = {0};
    MediaFrame audio = {3, b, 640, 1, 1};
    EXPECT_EQ(PutFrameToRingBuffer(9, &audio), -1);  // channel 9 comes after 8: not created
    // This removes the cause of the first failure, so the next -3 can only come from the channels
    // left behind. Had the once-flag been set, the call would have returned 0, as it does at the
    // end of this test.
    g_stream_media_info.channel_enable[8] = 0;
    // The failed call did not set the once-flag; channels 0 and 1 exist already.
    EXPECT_EQ(InitRingBuffer(), -3);
    // A failed creation can be retried only after this reset. The description is not filled in
    // again: the run below uses the one set above, with channel 8 switched off.
    ring_buffer_test_reset();
    testing::internal::CaptureStdout();
    EXPECT_EQ(InitRingBuffer(), 0);
    // Builds the complete expected log, in order. A disabled channel prints one line and an
    // enabled one three, which makes 13 + 3 * 3 = 22 lines.
    std::vector<std::string> want;
    for (int ch = 0; ch < 16; ++ch) {
        bool on = ch == 0 || ch == 1 || ch == 9;
        want.push_back("Dbg:init ring buffer Channel:" + std::to_string(ch) + " Enable:" + (on ? "1" : "0") + "\r\n");
        if (!on) continue;
        if (ch == 9) {
            want.push_back("Dbg:audio_sample 8000, audio_databits 16, audio_fps 25\r\n");
        } else {
            want.push_back(std::string("Dbg:video_bitrate ") + (ch == 0 ? "1024" : "512") + ", video_fps 25\r\n");
        }
        want.push_back("Dbg:init ring buffer success. channel:" + std::to_string(ch) + "\r\n");
    }
    EXPECT_EQ(console_lines(testing::internal::GetCapturedStdout()), want);
    EXPECT_EQ(kova_ipc_ring_buffer_get_video_num(), 2);
    // The overall maximum is that of the largest channel, here channel 0.
    EXPECT_EQ(kova_ipc_ring_buffer_get_max_frame_size(), 196608);
    EXPECT_EQ(kova_ipc_ring_buffer_get_max_buf_secs(), 10);
    // Largest frames: 196608 on 0, 98304 on 1, 23936 on 9 (rate 8000 x 16 / 1024 = 125).
    struct Row {
        uint32_t ch, max;
    };
    for (const Row &r : {Row{0, 196608}, Row{1, 98304}, Row{9, 23936}}) {
        // One byte more than the limit, so that the oversized frame below also points at memory it
        // really has.
        std::vector<uint8_t> f(r.max + 1);
        MediaFrame ok = {1, f.data(), r.max, 5, 5};
        // The last two values are pts and ts, in that order. They differ here so that the error
        // line shows whether they were swapped.
        MediaFrame big = {1, f.data(), r.max + 1, 5, 6};
        // The capture spans both appends, so the one expected line also proves that the successful
        // append prints nothing.
        testing::internal::CaptureStdout();
        EXPECT_EQ(PutFrameToRingBuffer(r.ch, &ok), 0) << r.ch;
        EXPECT_EQ(PutFrameToRingBuffer(r.ch, &big), -2) << r.ch;
        // Only the failed append is reported, with its result and frame.
        EXPECT_EQ(console_lines(testing::internal::GetCapturedStdout()),
                  std::vector<std::string>{"Err:Put Frame Fail.-2 Channel:" + std::to_string(r.ch) +
                                           " type:1 size:" + std::to_string(r.max + 1) + " pts:5 ts:6\r\n"});
    }
    EXPECT_EQ(PutFrameToRingBuffer(2, &audio), -1);  // not enabled, not created
    // This message ends in "\r" with no newline. It is compared whole and not through
    // console_lines, so any other output on this path fails the test.
    testing::internal::CaptureStdout();
    EXPECT_EQ(InitRingBuffer(), 0);  // once per process
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Dbg:The Ring Buffer Is Already Inited\r");
    // Leaves no channels or once-flag behind for later tests in the same process.
    ring_buffer_test_reset();
}

}  // namespace
