// The video pipeline on the simulated devices: the encoder set-up a profile
// gives, the ring feed rule (real frames only while online with a viewer
// and no live start delay counting, black key frames otherwise), the
// rebuild (no encoder fetch while the encoders are torn down, black frames
// meanwhile), snapshots and the black key frames themselves.
#include "app_device_state.h"
#include "app_talk_loop.h"
#include "app_talk_loop_test_hooks.h"
#include "app_time_task.h"
#include "app_video_internal.h"
#include "board/board_simdev.h"
#include "kova_ring_buffer.h"
#include "kova_stream_storage.h"
#include "ss_test_hooks.h"
#include "media_feed.h"
#include "test_board.h"
#include "sdk_internal.h"
#include "test_decode.h"
#include "uni_time.h"
#include "uni_time_test_hooks.h"
#include "video/app_video.h"
#include "video_test_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using video::FeedCountsNow;

using video_test::wait_until;

// The doorbell's limit for a picture, and reads enough to meet writes often.
constexpr uint32_t kPictureMax = 1024 * 1024;
constexpr int kMinReads = 3000;

struct Frame {
    uint32_t type;
    std::string bytes;
};

// Reads what a fresh reader of the channel gets for ms milliseconds.
std::vector<Frame> read_frames(uint32_t channel, uint32_t user, int ms) {
    std::vector<Frame> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(channel, user, 0);
        if (!n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        out.push_back({n->type, std::string(reinterpret_cast<char *>(n->data), n->size)});
    }
    return out;
}

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// Requests of a node in the trace (nr < 0: any).
size_t count_requests(const char *node, int nr) {
    size_t n = 0;
    for (size_t i = 0; i < board_simdev_trace_count(); ++i) {
        board_simdev_record rec;
        if (board_simdev_trace_get(i, &rec) != 0) continue;
        if (std::strcmp(rec.node, node) == 0 && (nr < 0 || rec.nr == static_cast<uint32_t>(nr))) ++n;
    }
    return n;
}

class VideoPipeline : public video_test::SmallVideoTest {
protected:
    // SysInit and the live profile at the rows' small sizes, over a small
    // sensor picture (the simulated sensor draws at the sensor's size).
    void start(int type = 0) {
        ASSERT_EQ(0, SysInit());
        ASSERT_EQ(0, SetVideoDynamicsInfo(type));
        video::g_profile.sensor_w.store(320);
        video::g_profile.sensor_h.store(180);
        VideoRestart();
    }
};

TEST_F(VideoPipeline, ProfileDecidesTheMainEncoder) {
    ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
    ASSERT_EQ(0, SysInit());
    struct Row {
        uint8_t size, quality, rate;
        int type;
        uint32_t w, h, mode, fps_word;
    } rows[] = {
        // Recording profile, 720p sensor, quality 2: 720p with fixed QP.
        {0, 2, 4, 1, 1280, 720, 4, 25},
        // Recording profile, VGA record size at 10 fps: capped rate.
        {4, 0, 1, 1, 640, 480, 5, 10},
        // Live profile: the row's size at 25 fps.
        {4, 2, 1, 0, 320, 180, 0, 0},
    };
    for (const Row &r : rows) {
        DeviceState.video_profile[0].requested.store(r.size);
        DeviceState.video_profile[1].requested.store(r.quality);
        DeviceState.video_profile[2].requested.store(r.rate);
        board_simdev_trace_clear();
        ASSERT_EQ(0, SetVideoDynamicsInfo(r.type));
        EXPECT_EQ(r.size, DeviceState.video_profile[0].current.load());
        EXPECT_EQ(r.quality, DeviceState.video_profile[1].current.load());
        EXPECT_EQ(r.rate, DeviceState.video_profile[2].current.load());
        int creates = 0;
        for (size_t i = 0; i < board_simdev_trace_count(); ++i) {
            board_simdev_record rec;
            ASSERT_EQ(0, board_simdev_trace_get(i, &rec));
            if (std::strcmp(rec.node, "/dev/mi_venc") != 0 || rec.nr != 0x02) continue;
            uint32_t w[20];
            std::memcpy(w, rec.in, sizeof w);
            if (w[0] != 0) continue;  // channel 0 only
            ++creates;
            EXPECT_EQ(0, rec.result);
            EXPECT_EQ(2u, w[1]);
            EXPECT_EQ(r.w, w[7]);
            EXPECT_EQ(r.h, w[8]);
            EXPECT_EQ(r.mode, w[11]);
            if (r.mode == 4) {
                EXPECT_EQ(r.fps_word, w[13]);
            } else if (r.mode == 5) {
                EXPECT_EQ(r.fps_word, w[14]);
            }
        }
        EXPECT_EQ(1, creates) << "codes " << int(r.size) << "/" << int(r.quality) << "/" << int(r.rate);
    }
    // Frame-size code 7 applies nothing: the current codes stay.
    DeviceState.video_profile[0].requested.store(7);
    board_simdev_trace_clear();
    EXPECT_EQ(-1, SetVideoDynamicsInfo(1));
    EXPECT_EQ(4, DeviceState.video_profile[0].current.load());
    EXPECT_EQ(0u, count_requests("/dev/mi_vpe", -1));
    EXPECT_EQ(0u, count_requests("/dev/mi_venc", 0x03));
    // A second VideoInit leaves the standing pipeline alone.
    EXPECT_EQ(0, VideoInit());
    EXPECT_EQ(0u, count_requests("/dev/mi_vpe", -1));
    EXPECT_EQ(0u, count_requests("/dev/mi_venc", 0x02));
}

TEST_F(VideoPipeline, FeedRule) {
    start();
    const std::string black = root_.read("/customer/res/black_720P.h264");
    ASSERT_GT(black.size(), 0u);
    ASSERT_LE(black.size(), 1024u);

    // Offline: nothing of any kind, viewer or not.
    DeviceState.live_flag.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    video::FeedCounts c = FeedCountsNow();
    EXPECT_EQ(0u, c.real[0] + c.real[1] + c.black[0] + c.black[1]);
    EXPECT_TRUE(read_frames(0, 3, 100).empty());

    // Online, nobody watching: the black key frame in place of every frame.
    DeviceState.live_flag.store(0);
    g_device_online.store(1);
    ASSERT_TRUE(wait_until([] { return FeedCountsNow().black[0] >= 10 && FeedCountsNow().black[1] >= 10; }, 10000));
    std::vector<Frame> frames = read_frames(0, 3, 400);
    ASSERT_FALSE(frames.empty());
    for (const Frame &f : frames) {
        EXPECT_EQ(uint32_t(MEDIA_FRAME_TYPE_I), f.type);
        EXPECT_EQ(black, f.bytes);
    }
    EXPECT_EQ(0u, FeedCountsNow().real[0]);

    // A viewer: the encoder's own frames, key and predicted.
    DeviceState.live_flag.store(1);
    ASSERT_TRUE(wait_until([] { return FeedCountsNow().real[0] >= 10 && FeedCountsNow().real[1] >= 10; }, 10000));
    frames = read_frames(0, 5, 1500);
    int real_p = 0, real_i = 0;
    for (const Frame &f : frames) {
        if (f.bytes == black) continue;
        (f.type == MEDIA_FRAME_TYPE_P ? real_p : real_i)++;
    }
    EXPECT_GT(real_p, 5);

    // The live start delay counting: black again although the flag is set.
    TimeTaskSet(TT_LIVE_START_DELAY, 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // frames in flight
    c = FeedCountsNow();
    // Black frames keep coming (bounded: a loaded machine encodes slowly),
    // real ones do not.
    EXPECT_TRUE(wait_until([&] { return FeedCountsNow().black[0] > c.black[0]; }, 30000));
    video::FeedCounts d = FeedCountsNow();
    EXPECT_EQ(c.real[0], d.real[0]);
    EXPECT_GT(d.black[0], c.black[0]);

    // Just run out (0) counts as not counting.
    TimeTaskSet(TT_LIVE_START_DELAY, 0);
    ASSERT_TRUE(wait_until([&] { return FeedCountsNow().real[0] > d.real[0] + 5; }, 10000));
}

// The card records continuously with nobody watching: the ring carries the
// scene (the encoder's key and predicted frames, never the stored black
// frame), offline as well; once the card stops recording, the rule for
// viewers holds again.
TEST_F(VideoPipeline, WhatTheCardRecordsIsTheSceneWithNoViewer) {
    DeviceState.live_flag.store(0);
    g_device_online.store(0);
    start();
    const std::string black = root_.read("/customer/res/black_720P.h264");
    ASSERT_GT(black.size(), 0u);
    root_.write("/mnt/sdcard/.keep", "");
    StreamMediaInfo info{};
    info.channel_enable[0] = 1;
    info.video_fps[0] = 25;
    info.video_gop[0] = 50;
    info.video_bitrate[0] = 512;
    ASSERT_EQ(0, kova_ss::test_ready("/mnt/sdcard/", &info, 500));
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(SS_WRITE_MODE_ALL));
    ASSERT_EQ(1, RingRecordersActive());
    for (int online = 0; online < 2; ++online) {
        SCOPED_TRACE(online ? "online" : "offline");
        g_device_online.store(online);
        const video::FeedCounts c = FeedCountsNow();
        ASSERT_TRUE(wait_until([&] { return FeedCountsNow().real[0] >= c.real[0] + 10 &&
                                            FeedCountsNow().real[1] >= c.real[1] + 10; }, 10000));
        const std::vector<Frame> frames = read_frames(0, 3, 1500);
        ASSERT_FALSE(frames.empty());
        int real_p = 0;
        for (const Frame &f : frames) {
            EXPECT_NE(black, f.bytes);
            if (f.type == MEDIA_FRAME_TYPE_P) ++real_p;
        }
        EXPECT_GT(real_p, 5);
    }
    // The card stops: online with no viewer, black again.
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE));
    EXPECT_EQ(0, RingRecordersActive());
    const video::FeedCounts c = FeedCountsNow();
    EXPECT_TRUE(wait_until([&] { return FeedCountsNow().black[0] > c.black[0] + 5; }, 10000));
    kova_ss::test_reset();
}

// Black key frames in the middle of live video (an encoder stall, a
// rebuild, the live start delay) are another stream: the real frames after
// them start again with a key frame, so that a reader decodes them.
TEST_F(VideoPipeline, RealFramesAfterABlackKeyFrameStartWithAKeyFrame) {
    start();
    const std::string black = root_.read("/customer/res/black_720P.h264");
    g_device_online.store(1);
    DeviceState.live_flag.store(1);
    ASSERT_TRUE(wait_until([] { return FeedCountsNow().real[0] >= 5; }, 10000));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // From the newest key frame on (the reader's start), until a real
        // frame follows the black one.
        const uint32_t user = 5;
        kova_ipc_ring_buffer_clean_user_state(0, user);
        // (A loaded machine encodes slowly: bounded, not a fixed window.)
        ASSERT_TRUE(wait_until([&] { return !read_frames(0, user, 100).empty(); }, 30000));
        const uint64_t black_before = FeedCountsNow().black[0];
        TimeTaskSet(TT_LIVE_START_DELAY, 500);
        ASSERT_TRUE(wait_until([&] { return FeedCountsNow().black[0] > black_before; }, 30000));
        TimeTaskSet(TT_LIVE_START_DELAY, 0);
        std::vector<Frame> frames;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool black_seen = false, real_after = false;
        while (!real_after && std::chrono::steady_clock::now() < end) {
            for (Frame &f : read_frames(0, user, 100)) {
                if (f.bytes == black) {
                    black_seen = true;
                } else if (black_seen) {
                    real_after = true;
                }
                frames.push_back(std::move(f));
            }
        }
        ASSERT_TRUE(real_after) << frames.size() << " frames";
        bool after_black = false;
        for (const Frame &f : frames) {
            if (f.bytes == black) {
                after_black = true;
                continue;
            }
            if (after_black) {
                EXPECT_EQ(uint32_t(MEDIA_FRAME_TYPE_I), f.type);
            }
            after_black = false;
        }
    }
    EXPECT_GT(FeedCountsNow().real[0], 5u);
}

// Frames the encoder made while its thread was held up are fetched late,
// back to back: each keeps the time the camera took it, so a viewer sees the
// camera's spacing, not a burst of pictures a few microseconds apart.
TEST_F(VideoPipeline, FramesFetchedLateInABurstKeepTheCamerasSpacing) {
    start();
    g_device_online.store(1);
    DeviceState.live_flag.store(1);
    ASSERT_TRUE(wait_until([] { return FeedCountsNow().real[0] >= 5; }, 10000));
    const uint32_t user = 6, chn = video::VencChannelConfig[0].venc_chn;
    constexpr MI_U32 kQueued = 6;
    // The pictures' times are believed for 2 s after they were taken: a
    // machine so loaded that the encoder took longer to queue them than
    // that is tried again (the oldest then takes the time of its fetch).
    std::vector<uint64_t> pts, times;
    uint64_t now_us = 0, now_ms = 0;
    bool believed = false;
    for (int attempt = 0; attempt < 5 && !believed; ++attempt) {
        video::LockEncoders();
        // What the thread appended before it was held is read.
        while (kova_ipc_ring_buffer_get_video_frame(0, user, 0)) {
        }
        // The encoder goes on while nobody fetches (bounded: a loaded
        // machine encodes slowly).
        const bool queued = wait_until([&] {
            MI_VENC_ChnStat st;
            std::memset(&st, 0, sizeof st);
            // (word 5: the frames waiting)
            return MI_VENC_QueryChnStat(chn, &st) == MI_SUCCESS && st.au32Word[5] >= kQueued;
        }, 30000);
        const uint64_t real_before = FeedCountsNow().real[0];
        const uint64_t unlocked_us = board_wall_ns() / 1000u;
        video::UnlockEncoders();
        ASSERT_TRUE(queued);
        ASSERT_TRUE(wait_until([&] { return FeedCountsNow().real[0] >= real_before + kQueued; }, 30000));
        now_us = board_wall_ns() / 1000u;
        now_ms = uni_time_get_frame_ms();
        // The frames' presentation times (us) and the times a viewer, the
        // card and the cloud read them by (ms).
        pts.clear();
        times.clear();
        while (RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(0, user, 0)) {
            pts.push_back(n->pts);
            times.push_back(n->timestamp);
        }
        ASSERT_GE(pts.size(), size_t{kQueued});
        believed = pts[0] < unlocked_us;  // the oldest was taken within the 2 s
        if (!believed) std::printf("attempt %d: the oldest picture was queued over 2 s before its fetch\n", attempt + 1);
    }
    ASSERT_TRUE(believed) << "the encoder never queued the pictures within 2 s";
    const uint64_t period_us = 1000000u / video::g_profile.fps.load();
    for (size_t i = 1; i < kQueued; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // The encoder's schedule: one period apart, or a whole number of
        // periods where it dropped a picture.
        EXPECT_GE(pts[i], pts[i - 1] + period_us / 2);
        EXPECT_GE(times[i], times[i - 1] + period_us / 2000);
    }
    for (size_t i = 1; i < pts.size(); ++i) {
        EXPECT_GE(pts[i], pts[i - 1]);
        EXPECT_GE(times[i], times[i - 1]);
    }
    EXPECT_LE(pts.back(), now_us);
    EXPECT_LE(times.back(), now_ms);
}

// The time a frame enters the ring with: the camera's, when the encoder's
// stamp is a recent monotonic time; the fetch's otherwise; never before the
// channel's previous frame, unless the wall clock was set back.
TEST_F(VideoPipeline, AFramesTimeIsItsCaptureOrElseItsFetch) {
    // Ahead of any time an earlier test stamped.
    kova_test::FakeClock clock(100000000000ull, board_wall_ns() + 86400000000000ull);
    struct Row {
        const char *what;
        int64_t pts_from_now_us;  // the encoder's stamp against the monotonic clock; 0: no stamp
        uint64_t age_us;          // how long before the wall clock's now the frame is put
    };
    const Row rows[] = {
        {"no stamp", 0, 0},
        {"a stamp ahead of now", 1000000, 0},
        {"a stamp older than any queue holds", -3000000, 0},
        {"a stamp 100 ms old", -100000, 100000},
        {"a stamp 1.9 s old", -1900000, 1900000},
        {"a stamp of now", -1, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        clock.advance_ms(2000);  // past what the previous row put
        const uint64_t mono = clock.mono() / 1000u;
        const uint64_t pts = r.pts_from_now_us == 0 ? 0 : static_cast<uint64_t>(static_cast<int64_t>(mono) + r.pts_from_now_us);
        EXPECT_EQ(clock.wall() / 1000u - r.age_us, video::FrameWallUs(0, pts));
    }
    // A picture taken before the previous one of its channel (a black frame
    // stamped at its put went in first), or with its time, follows it by a
    // millisecond: no two pictures share a time. The other channel keeps
    // its own.
    clock.advance_ms(2000);
    const uint64_t now = clock.wall() / 1000u, mono = clock.mono() / 1000u;
    EXPECT_EQ(now, video::FrameWallUs(1, 0));
    EXPECT_EQ(now + 1000, video::FrameWallUs(1, mono - 500000));
    EXPECT_EQ(now + 2000, video::FrameWallUs(1, 0));
    EXPECT_EQ(now - 500000, video::FrameWallUs(0, mono - 500000));
    EXPECT_EQ(now - 499000, video::FrameWallUs(0, mono - 500000));
    EXPECT_EQ(now - 460000, video::FrameWallUs(0, mono - 460000));
    // The wall clock set back an hour: the new time, not the old one held.
    clock.set_wall_ms(clock.wall() / 1000000u - 3600000u);
    EXPECT_EQ(clock.wall() / 1000u, video::FrameWallUs(1, 0));
    EXPECT_EQ(clock.wall() / 1000u - 40000, video::FrameWallUs(0, mono - 40000));
}

bool is_fetch_request(uint32_t nr) {
    switch (nr) {
    case 0x08: case 0x0b: case 0x0c: case 0x14: case 0x43: case 0x44: case 0x46: case 0x49: return true;
    default: return false;
    }
}

TEST_F(VideoPipeline, RebuildTouchesNoEncoderTheThreadHolds) {
    start();
    g_device_online.store(1);
    DeviceState.live_flag.store(1);
    ASSERT_TRUE(wait_until([] { return FeedCountsNow().real[0] >= 5; }, 10000));
    uint64_t black_before = FeedCountsNow().black[0];
    for (int i = 0; i < 4; ++i) {
        DeviceState.video_profile[0].requested.store(i % 2 ? 1 : 2);  // small sensors draw quickly
        DeviceState.video_profile[1].requested.store(0);  // VGA when recording
        board_simdev_trace_clear();
        ASSERT_EQ(0, SetVideoDynamicsInfo(i % 2));
        // Between the first stop and the last start of the encoders, the
        // thread made no fetch. (The simulated encoders pause while the
        // trace is read: each read waits for the board's lock.)
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
        std::vector<board_simdev_record> venc;
        for (size_t k = 0; k < board_simdev_trace_count(); ++k) {
            board_simdev_record rec;
            ASSERT_EQ(0, board_simdev_trace_get(k, &rec));
            if (std::strcmp(rec.node, "/dev/mi_venc") == 0) venc.push_back(rec);
        }
        size_t first_stop = venc.size(), last_start = 0;
        for (size_t k = 0; k < venc.size(); ++k) {
            if (venc[k].nr == 0x07 && first_stop == venc.size()) first_stop = k;
            if (venc[k].nr == 0x05) last_start = k;
        }
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_REAL));
        ASSERT_LT(first_stop, last_start) << "pass " << i;
        for (size_t k = first_stop; k < last_start; ++k)
            EXPECT_FALSE(is_fetch_request(venc[k].nr)) << "pass " << i << ": request " << venc[k].nr;
        uint64_t real = FeedCountsNow().real[0];
        ASSERT_TRUE(wait_until([&] { return FeedCountsNow().real[0] > real + 3; }, 10000)) << "pass " << i;
    }
    EXPECT_EQ(0u, video::EncoderCallsDuringRebuild());
    // Rebuilds are covered by black key frames while a viewer watches.
    EXPECT_GT(FeedCountsNow().black[0], black_before);
}

TEST_F(VideoPipeline, SnapshotWaitsForTheNextPicture) {
    ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
    start();  // on the manual clock: no frame until the test moves it

    CapturePicture(0);
    EXPECT_EQ("/dev/demo_snapshot.jpg", video::CaptureSlotPath(0));
    EXPECT_EQ(60, TimeTaskGet(TT_PICTURE_A));
    // The countdown runs out: slot A is raised on the command loop.
    TimeTaskSet(TT_PICTURE_A, 1);
    TimeTaskTick();
    TimeTaskExpired();
    EXPECT_TRUE(video::CaptureSlotPending(0));
    video::CaptureSlotSetPath(1, "/mnt/sdcard/DCIM/20261212/120000.BMP");
    board_mkdirs("/mnt/sdcard/DCIM/20261212", 0755);
    CaptureSlotSetPending(1);

    // No picture arrives: the requests stay pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(video::CaptureSlotPending(0));
    EXPECT_TRUE(video::CaptureSlotPending(1));
    EXPECT_EQ("", root_.read("/dev/demo_snapshot.jpg"));

    board_simdev_advance_ms(40);
    ASSERT_TRUE(wait_until([] { return !video::CaptureSlotPending(0) && !video::CaptureSlotPending(1); }, 5000));
    // The flags drop as each write begins; the files follow.
    std::string a, b;
    auto whole = [](const std::string &j) { return j.size() > 4 && j.compare(j.size() - 2, 2, "\xFF\xD9") == 0; };
    EXPECT_TRUE(wait_until(
        [&] {
            a = root_.read("/dev/demo_snapshot.jpg");
            b = root_.read("/mnt/sdcard/DCIM/20261212/120000.BMP");
            return whole(a) && whole(b);
        },
        5000));
    ASSERT_GT(a.size(), 4u);
    EXPECT_EQ(a, b);  // one picture serves both slots
    EXPECT_EQ("\xFF\xD8", a.substr(0, 2));
    EXPECT_EQ("\xFF\xD9", a.substr(a.size() - 2));
    std::string probe = run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                            root_.host("/dev/demo_snapshot.jpg") + "'");
    EXPECT_EQ("mjpeg,192,112\n", probe);
}

// The station's picture reader, thousands of times while the encoder
// thread writes the pictures: every picture read is whole and decodes.
TEST_F(VideoPipeline, SnapshotsReadWhileWrittenAreAlwaysWhole) {
    ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
    start();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::string bad_example;
    kova_test::Decoder jpeg("mjpeg");
    ASSERT_TRUE(jpeg.ok());
    std::thread reader([&] {
        std::vector<uint8_t> buf(kPictureMax);
        // a picture read again is decoded once
        std::unordered_set<std::string> decoded;
        while (!done.load()) {
            const long n = ReadSmallFile(kSnapshotPath, buf.data(), kPictureMax, kPictureMax + 1);
            // paced as a busy reader, leaving the writer its share
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (n <= 0) continue;  // none there yet
            reads.fetch_add(1);
            std::string j(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
            if (decoded.count(j)) continue;
            const bool whole = j.size() > 4 && j.compare(0, 2, "\xFF\xD8") == 0 &&
                               j.compare(j.size() - 2, 2, "\xFF\xD9") == 0;
            const bool decodes = jpeg.decode(buf.data(), static_cast<size_t>(n)) == 1 && jpeg.width() == 192 &&
                                 jpeg.height() == 112 && jpeg.damaged() == 0;
            if (whole && decodes) {
                decoded.insert(std::move(j));
            } else if (bad.fetch_add(1) == 0) {
                bad_example = std::to_string(n) + " bytes";
            }
        }
    });
    // Pictures are written until the reader has met them often enough.
    constexpr int kPictures = 300;
    [&] {
        for (int i = 0; i < kPictures || reads.load() < kMinReads; ++i) {
            ASSERT_LT(i, 20 * kPictures) << "reads: " << reads.load();
            CapturePicture(0);
            const uint64_t ticket = CaptureSlotRequests(0);
            TimeTaskSet(TT_PICTURE_A, 1);
            TimeTaskTick();
            TimeTaskExpired();
            board_simdev_advance_ms(40);
            ASSERT_TRUE(wait_until([&] { return CaptureSlotWritten(0) >= ticket; }, 5000)) << i;
            EXPECT_EQ(video::kCaptureDone, CaptureSlotResult(0));
        }
    }();
    done.store(true);
    reader.join();
    EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads, e.g. " << bad_example;
    // the last picture, for ffmpeg too
    EXPECT_EQ("", run("ffmpeg -nostdin -v error -i '" + root_.host("/dev/demo_snapshot.jpg") + "' -f null - 2>&1"));
}

// A picture asked for is told written only once it is in place: what the
// reader then finds is that picture, not the one before it.
TEST_F(VideoPipeline, APictureAskedForIsTheOneFoundOnceWritten) {
    ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
    start();
    root_.write("/dev/demo_snapshot.jpg", "an earlier picture");
    const uint64_t before = CaptureSlotRequests(0);
    CapturePicture(0);
    const uint64_t ticket = CaptureSlotRequests(0);
    EXPECT_EQ(before + 1, ticket);
    EXPECT_LT(CaptureSlotWritten(0), ticket);
    // asked again before the countdown ran out: one picture answers both
    CapturePicture(0);
    EXPECT_EQ(ticket + 1, CaptureSlotRequests(0));
    EXPECT_LT(CaptureSlotWritten(0), ticket);
    TimeTaskSet(TT_PICTURE_A, 1);
    TimeTaskTick();
    TimeTaskExpired();
    board_simdev_advance_ms(40);
    ASSERT_TRUE(wait_until([&] { return CaptureSlotWritten(0) >= ticket + 1; }, 5000));
    std::vector<uint8_t> buf(kPictureMax);
    const long n = ReadSmallFile(kSnapshotPath, buf.data(), kPictureMax, kPictureMax + 1);
    ASSERT_GT(n, 4);
    kova_test::Decoder jpeg("mjpeg");
    EXPECT_EQ(1, jpeg.decode(buf.data(), static_cast<size_t>(n)));
    EXPECT_EQ(192, jpeg.width());
}

TEST_F(VideoPipeline, PictureOrderIsAnsweredTakenOnceThePictureIsWhole) {
    ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL));
    start();
    ASSERT_EQ(0, board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr));
    DeviceState.sd_state.store(1);
    IndoorCmdMsg m;
    while (TakeIndoorCmd(&m) == 1) {
    }
    // command 38, request 5, dated 2026-12-10 08:05:30, by firmware built
    // before that day (a date before the build is not believed)
    uni_time_test_set_build_time(1735689600u);  // 2025-01-01
    IndoorFrame f{};
    const uint8_t b[] = {0, 38, 5, 0, 56, 12, 10, 8, 5, 30};
    std::memcpy(f.b, b, sizeof b);
    HandleIndoorCommand(&f);
    EXPECT_NE(1, TakeIndoorCmd(&m)) << "answered before the picture exists";
    // the countdown runs out, the next JPEG comes
    TimeTaskSet(TT_PICTURE_B, 1);
    TimeTaskTick();
    TimeTaskExpired();
    board_simdev_advance_ms(40);
    ASSERT_TRUE(wait_until([&] { return TakeIndoorCmd(&m) == 1; }, 5000));
    EXPECT_EQ(39, m.cmd);
    EXPECT_EQ(5, m.a1);
    EXPECT_EQ(1, m.a2) << "taken";
    // it is there, whole
    const std::string pic = root_.read("/mnt/sdcard/DCIM/20261210/080530.BMP");
    ASSERT_GT(pic.size(), 4u);
    EXPECT_EQ("\xFF\xD9", pic.substr(pic.size() - 2));
    DeviceState.sd_state.store(0);
    uni_time_test_set_build_time(0);
}

TEST_F(VideoPipeline, BlackFramesAreCutAndMissingOnesSkipped) {
    root_.write("/customer/res/black_720P.h264", std::string(1500, '\x01'));
    std::remove(root_.host("/customer/res/black_360P.h264").c_str());
    video::LoadBlackFrames();
    EXPECT_EQ(1024u, video::BlackFrameSize(0));
    EXPECT_EQ(0u, video::BlackFrameSize(1));
    PutBlackFrame(0);  // offline: nothing
    EXPECT_EQ(0u, FeedCountsNow().black[0]);
    g_device_online.store(1);
    PutBlackFrame(0);
    PutBlackFrame(1);
    PutBlackFrame(2);
    video::FeedCounts c = FeedCountsNow();
    EXPECT_EQ(1u, c.black[0]);
    EXPECT_EQ(0u, c.black[1]);
    RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(0, 3, 0);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(1024u, n->size);
    EXPECT_EQ(uint32_t(MEDIA_FRAME_TYPE_I), n->type);
    EXPECT_EQ(std::string(1024, '\x01'), std::string(reinterpret_cast<char *>(n->data), n->size));
}

}  // namespace
