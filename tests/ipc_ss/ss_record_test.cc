// SD event recording: slice sizes, the 600-s split, midnight, clock jumps,
// unwritable cards, and what a power cut at any file call leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "kova_ring_buffer.h"
#include "kova_stream_storage.h"
#include "ring_buffer_test_hooks.h"
#include "ss_fault_ops.h"
#include "ss_state.h"
#include "ss_test_hooks.h"
#include "ss_test_util.h"
#include "test_board.h"
#include "uni_time.h"

using namespace ss_test;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kT0 = 1700000000000ull;  // 2023-11-14 22:13:20 UTC

// Feeds 25-fps video (a key frame every gop frames) and audio, 40 ms apart.
struct Feeder {
    uint64_t ts;
    uint32_t gop;
    const std::vector<std::vector<uint8_t>> *aus = nullptr;  // real H.264, one GOP
    uint32_t n = 0;
    bool audio = true;
    int refused = 0;

    void frames(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t type = n % gop == 0 ? MEDIA_FRAME_TYPE_I : MEDIA_FRAME_TYPE_P;
            std::vector<uint8_t> d = aus ? (*aus)[n % aus->size()] : payload(type, ts);
            if (kova_ss::test_put_frame(type, d.data(), static_cast<uint32_t>(d.size()), ts, ts * 1000) != 0) ++refused;
            if (audio) {
                std::vector<uint8_t> a = payload(MEDIA_FRAME_TYPE_AUDIO, ts + 20);
                kova_ss::test_put_frame(MEDIA_FRAME_TYPE_AUDIO, a.data(), 640, ts + 20, (ts + 20) * 1000);
            }
            ts += 40;
            ++n;
        }
    }
    void seconds(uint32_t s) { frames(s * 25); }
};

class SsRecord : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root.host("/mnt/sdcard"));
        kova_ss::set_dp110_sink([](int) {});
    }
    void TearDown() override {
        kova_ss::test_reset();
        kova_ss::set_file_ops(nullptr);
        kova_ss::set_dp110_sink(nullptr);
    }
    void ready(uint32_t gop = 25, uint32_t fps = 25) {
        StreamMediaInfo info = media_info(gop, fps);
        ASSERT_EQ(0, kova_ss::test_ready("/mnt/sdcard", &info, 500));
    }
    // A 12-second event whose final rename failed (the card went before
    // the event got its name): it keeps its "_0000" name.
    void leave_unnamed_event() {
        ready();
        ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));
        Feeder f{kT0, 25};
        f.seconds(12);
        kova_ss::set_file_ops(&fault_ops());
        fault_reset();
        fault().fail_op = "rename";
        stop(f);
        kova_ss::set_file_ops(nullptr);
        EXPECT_EQ((std::vector<std::string>{"2023/11/14/1700000000_0000"}), event_dirs(dcim()));
    }
    // Ends the running event at the next frame.
    void stop(Feeder &f) {
        kova_ipc_ss_set_write_mode(0);
        f.frames(1);
    }
    std::string dcim() const { return root.host("/mnt/sdcard/DCIM"); }

    kova_test::TempBoardRoot root;
    kova_test::FakeClock clock{1000000000ull, kT0 * 1000000ull};
};

TEST(SsMediaHeader, CodecVectorAndShortInput) {
    const MediaFrameHeader h{1, 0x01020304, 0x1122334455667788ull, 0x0102030405060708ull};
    uint8_t b[24];
    media_frame_header_encode(&h, b);
    const uint8_t want[24] = {1, 0, 0, 0, 4, 3, 2, 1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                              8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(0, memcmp(b, want, 24));
    MediaFrameHeader back{};
    ASSERT_EQ(0, media_frame_header_decode(b, 24, &back));
    EXPECT_EQ(h.type, back.type);
    EXPECT_EQ(h.size, back.size);
    EXPECT_EQ(h.ts_ms, back.ts_ms);
    EXPECT_EQ(h.pts_us, back.pts_us);
    EXPECT_EQ(-1, media_frame_header_decode(b, 23, &back));
    EXPECT_EQ(-1, media_frame_header_decode(nullptr, 24, &back));
}

TEST(SsRecordSlice, DurationFromGopAndRate) {
    struct Row {
        uint32_t gop, fps, secs;
    } rows[] = {{25, 25, 10}, {50, 25, 10}, {200, 25, 16}, {300, 25, 12}, {150, 25, 12},
                {250, 25, 10}, {0, 25, 10}, {25, 0, 10}, {1000, 25, 40}};
    for (const Row &r : rows) {
        StreamMediaInfo i = media_info(r.gop, r.fps);
        EXPECT_EQ(r.secs, kova_ss::slice_duration_for(&i)) << r.gop << "/" << r.fps;
    }
}

// Access units of a one-second x264 clip, each starting with an AUD.
std::vector<std::vector<uint8_t>> x264_gop(const std::string &dir) {
    const std::string out = dir + "/clip.h264";
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v libx264 -g 25 -bf 0 "
                      "-x264-params aud=1 -f h264 " + out;
    std::vector<std::vector<uint8_t>> aus;
    if (std::system(cmd.c_str()) != 0) return aus;
    std::string s = read_file(out);
    const std::string aud("\x00\x00\x00\x01\x09", 5);
    size_t pos = s.find(aud);
    while (pos != std::string::npos) {
        size_t next = s.find(aud, pos + 5);
        std::string au = s.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        aus.emplace_back(au.begin(), au.end());
        pos = next;
    }
    return aus;
}

std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST_F(SsRecord, ElevenMinutesContinuousSplitsAtKeyFramesAnd600Seconds) {
    auto aus = x264_gop(root.dir());
    ASSERT_EQ(25u, aus.size()) << "ffmpeg with libx264 is needed";
    ready();
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));
    Feeder f{kT0, 25, &aus};
    f.seconds(660);
    stop(f);
    EXPECT_EQ(0, f.refused);

    const auto events = event_dirs(dcim());
    ASSERT_EQ((std::vector<std::string>{"2023/11/14/1700000000_0600", "2023/11/14/1700000600_0060"}), events);
    for (const auto &e : events) {
        const std::string dir = dcim() + "/" + e;
        const uint32_t start = static_cast<uint32_t>(std::stoul(e.substr(11, 10)));
        const auto slices = slices_of(dir);
        ASSERT_EQ(e.substr(22) == "0600" ? 60u : 6u, slices.size()) << e;
        for (size_t i = 0; i < slices.size(); ++i) {
            char want[32];
            snprintf(want, sizeof want, "%04zu.media", i * 10);
            EXPECT_EQ(want, slices[i]);
            bool torn = false;
            auto recs = read_records(dir + "/" + slices[i], &torn);
            EXPECT_FALSE(torn);
            ASSERT_FALSE(recs.empty());
            EXPECT_EQ(static_cast<uint32_t>(MEDIA_FRAME_TYPE_I), recs[0].h.type) << "slice starts on a key frame";
            EXPECT_EQ((start + i * 10) * 1000ull, recs[0].h.ts_ms);
        }
        EXPECT_NE(std::string::npos, read_file(dir + "/.info").find("\"version\":\t1"));
        int st = -1;
        const std::string h264 = root.dir() + "/event.h264";
        std::string out = run("python3 " KOVA_SOURCE_DIR "/tools/media_dump/media_dump.py --h264 " + h264 + " " + dir, &st);
        EXPECT_EQ(0, st) << out;
        EXPECT_EQ(std::string::npos, out.find("torn")) << out;
        out = run("ffmpeg -v error -i " + h264 + " -f null -", &st);
        EXPECT_EQ(0, st);
        EXPECT_EQ("", out) << "the recorded H.264 decodes cleanly";
    }
}

TEST_F(SsRecord, EveryMidnightSplitsEventsInEventMode) {
    ready();
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(1));
    const uint64_t midnight = 1700006400000ull;  // 2023-11-15 00:00:00 UTC
    for (int day = 0; day < 2; ++day) {
        Feeder f{midnight + day * 86400000ull - 60000, 25};
        ASSERT_EQ(0, kova_ipc_ss_start_event_by_type(1));
        f.seconds(90);
        ASSERT_EQ(0, kova_ipc_ss_stop_event());
        f.frames(1);
        EXPECT_EQ(static_cast<uint32_t>(SS_STATUS_IDLE), kova_ipc_ss_get_status());
    }
    EXPECT_EQ((std::vector<std::string>{"2023/11/14/1700006340_0060", "2023/11/15/1700006400_0030",
                                        "2023/11/15/1700092740_0060", "2023/11/16/1700092800_0030"}),
              event_dirs(dcim()));
}

TEST_F(SsRecord, EventModeStopsAtItsDurationLimit) {
    ready();
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(1));
    ASSERT_EQ(0, kova_ipc_ss_set_max_event_duration(30));
    ASSERT_EQ(0, kova_ipc_ss_start_event());
    Feeder f{kT0, 25};
    f.seconds(45);
    EXPECT_EQ((std::vector<std::string>{"2023/11/14/1700000000_0030"}), event_dirs(dcim()));
    EXPECT_EQ(-1, kova_ipc_ss_stop_event()) << "nothing is running";
}

TEST_F(SsRecord, ClockGoingBackStartsANewEventWithSaneNames) {
    ready();
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));
    Feeder f{kT0, 25};
    f.seconds(30);
    f.ts -= 100000;  // the cloud set the clock back
    f.seconds(30);
    stop(f);
    const auto events = event_dirs(dcim());
    ASSERT_EQ(2u, events.size());
    for (const auto &e : events) {
        const std::string dir = dcim() + "/" + e;
        const uint32_t start = static_cast<uint32_t>(std::stoul(e.substr(11, 10)));
        const uint32_t dur = static_cast<uint32_t>(std::stoul(e.substr(22)));
        EXPECT_EQ(26u, e.size()) << e;
        EXPECT_GE(dur, 29u);
        for (const auto &s : slices_of(dir)) {
            EXPECT_NE('-', s[0]) << e << "/" << s;
            bool torn = false;
            for (const auto &r : read_records(dir + "/" + s, &torn)) {
                EXPECT_GE(r.h.ts_ms / 1000, start);
                EXPECT_LE(r.h.ts_ms / 1000, start + dur);
            }
        }
    }
}

// The station's clocks: the device clock in local time, the SDK clock in
// UTC, set as the application sets them after the cloud's time. Frames go
// through the ring buffer and are taken as the recording thread takes them.
class SsZone : public SsRecord {
protected:
    struct Zone {
        const char *name;
        const char *zone;      // as the cloud gives it
        int32_t offset_s;      // local minus UTC at the test's times
        bool summer;           // a daylight-saving interval holds the times
    };
    void station_at(const Zone &z, uint32_t utc) {
        ASSERT_EQ(OPRT_OK, __get_time_zone(z.zone));
        const sum_zone_t summer{utc - 86400, utc + 86400};
        uni_set_sum_zone_tbl(z.summer ? &summer : nullptr, z.summer ? 1 : 0);
        clock.set_wall_ms((uint64_t{utc} + z.offset_s) * 1000);
        uni_time_set_posix(utc, 1);
        uni_time_set_device_ms((uint64_t{utc} + z.offset_s) * 1000);
        ring_buffer_test_reset();
        ASSERT_EQ(0, kova_ipc_ring_buffer_init(0, 512, 25, 0, nullptr));
        n_ = 0;
    }
    void TearDown() override {
        ring_buffer_test_reset();
        uni_set_sum_zone_tbl(nullptr, 0);
        __get_time_zone("+00:00");
        SsRecord::TearDown();
    }
    // 25 frames a second, a key frame every second, each appended to the
    // ring and read back as user 0 into the recorder; with read false the
    // recorder falls behind (a stalled thread, a slow card) and reads none.
    void frames(uint32_t count, bool read = true) {
        for (uint32_t i = 0; i < count; ++i, ++n_) {
            const uint32_t type = n_ % 25 == 0 ? MEDIA_FRAME_TYPE_I : MEDIA_FRAME_TYPE_P;
            const std::vector<uint8_t> d = payload(type, n_);
            ASSERT_EQ(0, kova_ipc_ring_buffer_append_data(0, d.data(), static_cast<uint32_t>(d.size()), type,
                                                          uint64_t{n_} * 40000));
            // The reader starts at the first key frame, as the recorder's
            // pre-record anchor puts it.
            if (n_ == 0) {
                ASSERT_EQ(OPRT_OK, kova_ipc_ring_buffer_anchor_user(0, 0, 0, 0));
            }
            if (!read) {
                clock.advance_ms(40);
                continue;
            }
            RingBufferNode *v = kova_ipc_ring_buffer_get_video_frame(0, 0, 0);
            ASSERT_NE(nullptr, v);
            kova_ss::test_put_frame(v->type, v->data, v->size, v->timestamp, v->pts);
            clock.advance_ms(40);
        }
    }
    uint32_t n_ = 0;
};

// Event names keep the UTC second of their first frame; the day folder is
// that second's local date, east and west of UTC and in summer time.
TEST_F(SsZone, EventsAreNamedInUtcInTheirLocalDayFolder) {
    const struct {
        Zone z;
        uint32_t utc;
        const char *day;
    } rows[] = {
        {{"UTC+8, the evening of the 14th", "+08:00", 8 * 3600, false}, 1699963200u, "2023/11/14"},  // 12:00 UTC
        {{"UTC+8, past local midnight", "+08:00", 8 * 3600, false}, 1699977600u, "2023/11/15"},     // 16:00 UTC
        {{"UTC-5, 02:00 UTC of the 15th", "-05:00", -5 * 3600, false}, 1700013600u, "2023/11/14"},
        {{"UTC+1 in summer time, 00:30 local", "+01:00", 2 * 3600, true}, 1688250600u, "2023/07/02"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.z.name);
        station_at(r.z, r.utc);
        fs::remove_all(dcim());
        ready();
        ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));
        frames(25 * 30);
        kova_ipc_ss_set_write_mode(0);
        frames(1);
        EXPECT_EQ((std::vector<std::string>{std::string(r.day) + "/" + std::to_string(r.utc) + "_0030"}),
                  event_dirs(dcim()));
        const std::string dir = dcim() + "/" + event_dirs(dcim()).at(0);
        bool torn = false;
        const auto recs = read_records(dir + "/0000.media", &torn);
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(uint64_t{r.utc} * 1000, recs.front().h.ts_ms) << "the first frame's time is UTC";
        kova_ss::test_reset();
    }
}

// The first time set or a step of the cloud's clock moves the frames' time
// forward by hours: the running event ends at its last frame, not as
// <start>_9999, and the next begins at the new time. The device clock's
// own change of zone moves no frame.
TEST_F(SsZone, ClockStepsForwardEndTheEventAtItsLastFrame) {
    const Zone east{"UTC+8", "+08:00", 8 * 3600, false};
    const uint32_t utc = 1699963200u;
    station_at(east, utc);
    ready();
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));
    frames(25 * 20);
    // A zone change: the application sets the device clock an hour on.
    uni_time_set_device_ms(clock.wall() / 1000000ull + 3600000ull);
    clock.set_wall_ms(clock.wall() / 1000000ull + 3600000ull);
    frames(25 * 10);
    // The cloud's clock steps five hours on.
    uni_time_set_posix(utc + 30 + 5 * 3600, 1);
    frames(25 * 12);
    kova_ipc_ss_set_write_mode(0);
    frames(1);
    EXPECT_EQ((std::vector<std::string>{"2023/11/14/" + std::to_string(utc) + "_0029",
                                        "2023/11/15/" + std::to_string(utc + 30 + 5 * 3600) + "_0012"}),
              event_dirs(dcim()));
}

// A step back ends the event at its last frame too: no event ends before it
// starts.
TEST_F(SsZone, ClockStepBackNeverEndsAnEventBeforeItsStart) {
    const Zone west{"UTC-5", "-05:00", -5 * 3600, false};
    const uint32_t utc = 1700013600u;
    station_at(west, utc);
    ready();
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));
    frames(25 * 20);
    uni_time_set_posix(utc + 20 - 3600, 1);
    frames(25 * 10);
    kova_ipc_ss_set_write_mode(0);
    frames(1);
    EXPECT_EQ((std::vector<std::string>{"2023/11/14/" + std::to_string(utc - 3600 + 20) + "_0010",
                                        "2023/11/14/" + std::to_string(utc) + "_0019"}),
              event_dirs(dcim()));
}

// A recorder that falls behind the ring by more than the ring holds is
// moved on to the newest key frame: the frames between are gone, but the
// event goes on, one event named from its first frame to its last.
TEST_F(SsZone, AReaderFallingBehindTheRingKeepsOneEvent) {
    const Zone west{"UTC-5", "-05:00", -5 * 3600, false};
    const uint32_t utc = 1700013600u;
    for (uint32_t behind_s : {12u, 45u, 200u}) {
        SCOPED_TRACE("held behind for " + std::to_string(behind_s) + " s");
        station_at(west, utc);
        fs::remove_all(dcim());
        ready();
        ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));
        frames(25 * 20);
        frames(25 * behind_s, false);
        frames(25 * 10);
        kova_ipc_ss_set_write_mode(0);
        frames(1);
        EXPECT_EQ((std::vector<std::string>{"2023/11/14/" + std::to_string(utc) + "_" +
                                            std::string(behind_s + 30 < 100 ? "00" : "0") +
                                            std::to_string(behind_s + 30)}),
                  event_dirs(dcim()));
        kova_ss::test_reset();
    }
}

// Audio is read apart from the pictures: a video reader seconds behind the
// audio reader (a slow card held the thread, the ring moved the audio
// reader on) makes the pictures look older than the sound. That is not the
// clock going back: one event, whole pictures.
TEST_F(SsZone, AudioReadAheadOfThePicturesKeepsOneEvent) {
    const Zone east{"UTC+8", "+08:00", 8 * 3600, false};
    const uint32_t utc = 1699963200u;
    station_at(east, utc);
    ASSERT_EQ(0, kova_ipc_ring_buffer_init(9, 128, 25, 0, nullptr));
    ready();
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));
    constexpr uint32_t kBehind = 5 * 25;  // frames
    uint32_t video_in = 0;
    auto read_video = [&] {
        RingBufferNode *v = kova_ipc_ring_buffer_get_video_frame(0, 0, 0);
        ASSERT_NE(nullptr, v);
        if (kova_ss::test_put_frame(v->type, v->data, v->size, v->timestamp, v->pts) == 0) ++video_in;
    };
    for (uint32_t n = 0; n < 25 * 30; ++n) {
        const uint32_t type = n % 25 == 0 ? MEDIA_FRAME_TYPE_I : MEDIA_FRAME_TYPE_P;
        const std::vector<uint8_t> d = payload(type, n);
        ASSERT_EQ(0, kova_ipc_ring_buffer_append_data(0, d.data(), static_cast<uint32_t>(d.size()), type,
                                                      uint64_t{n} * 40000));
        const std::vector<uint8_t> a = payload(MEDIA_FRAME_TYPE_AUDIO, n);
        ASSERT_EQ(0, kova_ipc_ring_buffer_append_data(9, a.data(), 640, MEDIA_FRAME_TYPE_AUDIO, uint64_t{n} * 40000));
        if (n == 0) {
            ASSERT_EQ(OPRT_OK, kova_ipc_ring_buffer_anchor_user(0, 0, 0, 0));
        }
        RingBufferNode *au = kova_ipc_ring_buffer_get_audio_frame(9, 0, 0);
        ASSERT_NE(nullptr, au);
        kova_ss::test_put_frame(au->type, au->data, au->size, au->timestamp, au->pts);
        if (n >= kBehind) {
            ASSERT_NO_FATAL_FAILURE(read_video());
        }
        clock.advance_ms(40);
    }
    EXPECT_EQ(25u * 25, video_in) << "every picture read went into the event";
    kova_ipc_ss_set_write_mode(0);
    ASSERT_NO_FATAL_FAILURE(read_video());
    EXPECT_EQ((std::vector<std::string>{"2023/11/14/" + std::to_string(utc) + "_0025"}), event_dirs(dcim()));
}

TEST_F(SsRecord, ZeroSecondEventKeepsItsSuffix) {
    ready();
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));
    Feeder f{kT0, 25};
    f.frames(10);
    stop(f);
    EXPECT_EQ((std::vector<std::string>{"2023/11/14/1700000000_0000"}), event_dirs(dcim()));
}

TEST_F(SsRecord, AudioNeverStartsAnEvent) {
    ready();
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));
    auto a = payload(MEDIA_FRAME_TYPE_AUDIO, kT0);
    kova_ss::test_put_frame(MEDIA_FRAME_TYPE_AUDIO, a.data(), 640, kT0, 0);
    auto p = payload(MEDIA_FRAME_TYPE_P, kT0 + 10);
    kova_ss::test_put_frame(MEDIA_FRAME_TYPE_P, p.data(), static_cast<uint32_t>(p.size()), kT0 + 10, 0);
    EXPECT_TRUE(event_dirs(dcim()).empty());
    Feeder f{kT0 + 40, 25};
    f.seconds(3);
    stop(f);
    auto events = event_dirs(dcim());
    ASSERT_EQ(1u, events.size());
    bool torn = false;
    auto recs = read_records(dcim() + "/" + events[0] + "/0000.media", &torn);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(static_cast<uint32_t>(MEDIA_FRAME_TYPE_I), recs[0].h.type);
}

TEST_F(SsRecord, UnwritableCardRefusesFramesUntilTheModeIsSetAgain) {
    ready();
    chmod(root.host("/mnt/sdcard").c_str(), 0555);
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));
    Feeder f{kT0, 25};
    f.frames(1);
    EXPECT_EQ(static_cast<uint32_t>(SS_STATUS_PATH_ERR), kova_ipc_ss_get_status());
    EXPECT_EQ(1, f.refused);
    chmod(root.host("/mnt/sdcard").c_str(), 0755);
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));  // as the disk monitor does
    EXPECT_EQ(static_cast<uint32_t>(SS_STATUS_START), kova_ipc_ss_get_status());
    f.frames(25 * 12);
    EXPECT_EQ(static_cast<uint32_t>(SS_STATUS_RECORDING), kova_ipc_ss_get_status());
    stop(f);
    EXPECT_EQ(1u, event_dirs(dcim()).size());
}

TEST_F(SsRecord, ReadOnlyCardWhileRecordingMovesToPathError) {
    ready();
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));
    Feeder f{kT0, 25};
    f.seconds(5);
    kova_ss::set_file_ops(&fault_ops());
    fault_reset();
    fault().fail_op = "open";
    errno = 0;
    f.seconds(10);  // the slice change fails to open its file
    // Open failures with EIO count as a card gone bad.
    EXPECT_EQ(static_cast<uint32_t>(SS_STATUS_PATH_ERR), kova_ipc_ss_get_status());
    kova_ss::set_file_ops(nullptr);
}

TEST_F(SsRecord, FailedRenameLeavesTheEventForRecovery) {
    ASSERT_NO_FATAL_FAILURE(leave_unnamed_event());
    EXPECT_EQ(1, kova_ss::recover_events("/mnt/sdcard/DCIM", 2));
    // Named by its last whole record (11.96 s).
    EXPECT_EQ((std::vector<std::string>{"2023/11/14/1700000000_0011"}), event_dirs(dcim()));
}

TEST_F(SsRecord, AnEventCutByACardPullIsRecoveredWhenTheCardIsBack) {
    ASSERT_NO_FATAL_FAILURE(leave_unnamed_event());
    // the next event runs when the card is ready again: the cut one is
    // named, the open one is left to its writer
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));
    Feeder g{kT0 + 60000, 25};
    g.seconds(3);
    ready();
    EXPECT_EQ((std::vector<std::string>{"2023/11/14/1700000000_0011", "2023/11/14/1700000060_0000"}),
              event_dirs(dcim()));
    stop(g);
    EXPECT_EQ((std::vector<std::string>{"2023/11/14/1700000000_0011", "2023/11/14/1700000060_0003"}),
              event_dirs(dcim()));
}

TEST_F(SsRecord, ShortWriteIsCutBackSoTheSliceStaysWhole) {
    ready();
    ASSERT_EQ(0, kova_ipc_ss_set_write_mode(2));
    Feeder f{kT0, 25};
    f.seconds(11);
    kova_ss::set_file_ops(&fault_ops());
    fault_reset();
    fault().fail_op = "write";
    f.seconds(10);
    kova_ss::set_file_ops(nullptr);
    f.seconds(10);
    stop(f);
    for (const auto &e : event_dirs(dcim()))
        for (const auto &s : slices_of(dcim() + "/" + e)) {
            bool torn = false;
            read_records(dcim() + "/" + e + "/" + s, &torn);
            EXPECT_FALSE(torn) << e << "/" << s;
        }
}

// Writes a slice by hand: whole records, then extra bytes.
void write_slice(const std::string &path, uint64_t ts, int records, const std::string &tail) {
    std::string s;
    for (int i = 0; i < records; ++i, ts += 1000) {
        const uint32_t type = i == 0 ? 1 : 0;
        auto d = payload(type, ts);
        MediaFrameHeader h{type, static_cast<uint32_t>(d.size()), ts, ts * 1000};
        uint8_t b[24];
        media_frame_header_encode(&h, b);
        s.append(reinterpret_cast<char *>(b), 24);
        s.append(d.begin(), d.end());
    }
    s += tail;
    std::ofstream(path, std::ios::binary) << s;
}

TEST_F(SsRecord, RecoveryNamesUnfinishedEventsByTheirLastWholeRecord) {
    const std::string day = dcim() + "/2023/11/14";
    fs::create_directories(day + "/1700000000_0000");
    fs::create_directories(day + "/1700000100_0000");
    fs::create_directories(day + "/1700000200_0000");
    fs::create_directories(day + "/1700000300_0042");
    write_slice(day + "/1700000000_0000/0000.media", kT0, 10, "");
    write_slice(day + "/1700000000_0000/0010.media", kT0 + 10000, 3, std::string("\x01\x00\x00\x00\xff", 5));
    std::ofstream(day + "/1700000000_0000/.info.tmp") << "{";
    // Only a torn first record: nothing to keep, stays a 0-s event.
    write_slice(day + "/1700000100_0000/0000.media", 0, 0, std::string(30, '\x01'));
    // A header whose size runs past the end.
    write_slice(day + "/1700000200_0000/0000.media", 1700000200000ull, 4,
                std::string("\x00\x00\x00\x00\xff\xff\xff\xff", 8) + std::string(16, 'x'));
    std::ofstream(day + "/1700000200_0000/.info") << "{\"version\":1,\"eventType\":3,\"codec\":2}";
    StreamMediaInfo info = media_info(25, 25);
    ASSERT_EQ(0, kova_ss::test_ready("/mnt/sdcard", &info, 500));
    EXPECT_EQ((std::vector<std::string>{"2023/11/14/1700000000_0012", "2023/11/14/1700000100_0000",
                                        "2023/11/14/1700000200_0003", "2023/11/14/1700000300_0042"}),
              event_dirs(dcim()));
    bool torn = true;
    EXPECT_EQ(3u, read_records(day + "/1700000000_0012/0010.media", &torn).size());
    EXPECT_FALSE(torn);
    EXPECT_FALSE(fs::exists(day + "/1700000000_0012/.info.tmp"));
    EXPECT_NE(std::string::npos, read_file(day + "/1700000000_0012/.info").find("\"codec\":\t2"));
    EXPECT_EQ("{\"version\":1,\"eventType\":3,\"codec\":2}", read_file(day + "/1700000200_0003/.info"));
    EXPECT_FALSE(fs::exists(day + "/1700000100_0000/0000.media"));
}

// An unfinished event of the same second as a finished one (the clock went
// back before the power cut) is named by the next free second: the
// finished one keeps its name and its frames.
TEST_F(SsRecord, RecoveryNeverNamesAnEventAfterAnotherOfItsSecond) {
    const std::string day = dcim() + "/2023/11/14";
    fs::create_directories(day + "/1700000000_0011");
    fs::create_directories(day + "/1700000000_0000");
    write_slice(day + "/1700000000_0011/0000.media", kT0, 12, "");
    write_slice(day + "/1700000000_0000/0000.media", kT0 + 500, 12, "");
    const std::string finished = read_file(day + "/1700000000_0011/0000.media");
    const std::string cut = read_file(day + "/1700000000_0000/0000.media");
    EXPECT_EQ(1, kova_ss::recover_events("/mnt/sdcard/DCIM", 2));
    EXPECT_EQ((std::vector<std::string>{"2023/11/14/1700000000_0011", "2023/11/14/1700000001_0010"}),
              event_dirs(dcim()));
    EXPECT_TRUE(finished == read_file(day + "/1700000000_0011/0000.media"));
    EXPECT_TRUE(cut == read_file(day + "/1700000001_0010/0000.media"));
}

// Checks a card after a power cut and recovery: every slice whole, every
// record's bytes as recorded, nothing synced lost, no unfinished name.
void check_card(const std::string &host_root, const std::map<std::string, long> &synced) {
    const std::string dcim = host_root + "/mnt/sdcard/DCIM";
    std::map<std::string, std::string> by_start;  // event start -> dir
    for (const auto &e : event_dirs(dcim)) {
        const std::string dir = dcim + "/" + e;
        by_start[e.substr(11, 10)] = dir;
        long total = 0;
        for (const auto &s : slices_of(dir)) {
            bool torn = false;
            auto recs = read_records(dir + "/" + s, &torn);
            EXPECT_FALSE(torn) << e << "/" << s;
            for (const auto &r : recs) {
                EXPECT_EQ(payload(r.h.type, r.h.ts_ms), r.data) << e << "/" << s << " @" << r.h.ts_ms;
                total += 24 + r.h.size;
            }
        }
        if (total > 0 && e.substr(22) == "0000") {
            // Only an event shorter than a second keeps the suffix.
            bool torn = false;
            auto recs = read_records(dir + "/0000.media", &torn);
            ASSERT_FALSE(recs.empty());
            EXPECT_LT(recs.back().h.ts_ms / 1000 - std::stoul(e.substr(11, 10)), 1u) << e;
        }
        if (total > 0) {
            uint32_t type, codec;
            EXPECT_TRUE(kova_ss::read_info(("/mnt/sdcard/DCIM/" + e), &type, &codec)) << e;
        }
    }
    for (const auto &[dev, size] : synced) {
        // "/mnt/sdcard/DCIM/Y/M/D/<start>_0000/NNNN.media"
        if (dev.size() < 16 || dev.compare(dev.size() - 6, 6, ".media") != 0) continue;
        const std::string name = dev.substr(dev.size() - 10);
        const std::string start = dev.substr(dev.size() - 26, 10);
        ASSERT_TRUE(by_start.count(start)) << dev;
        EXPECT_GE(static_cast<long>(fs::file_size(by_start[start] + "/" + name)), size) << dev;
    }
}

TEST_F(SsRecord, PowerCutAtEveryFileCallOfAnEvent) {
    int completed = 0;
    for (long cut = 1; cut < 400 && !completed; ++cut) {
        fs::remove_all(dcim());
        kova_ss::set_file_ops(&fault_ops());
        fault_reset();
        fault().cut_at = cut;
        StreamMediaInfo info = media_info(25, 25);
        kova_ss::test_ready("/mnt/sdcard", &info, 500);
        kova_ipc_ss_set_write_mode(2);
        Feeder f{kT0, 25};
        f.seconds(25);
        stop(f);
        const bool cut_happened = fault().dead;
        if (!cut_happened) completed = 1;
        kova_ss::test_reset();  // the power is gone: nothing more reaches the card
        const auto synced = fault().synced;
        kova_ss::set_file_ops(nullptr);
        kova_ss::recover_events("/mnt/sdcard/DCIM", 2);
        SCOPED_TRACE("power cut at file call " + std::to_string(cut));
        check_card(root.dir(), synced);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(1, completed) << "the event ran to its end without a cut";
}

TEST_F(SsRecord, KillingTheRecordingChildAtRandomMomentsLosesNoSyncedSlice) {
    const std::string child = KOVA_BINARY_DIR "/tests/ipc_ss/ss_record_child";
    std::srand(4242);
    auto spawn = [&](int kill_after_ms) -> std::map<std::string, long> {
        fs::remove_all(dcim());
        const std::string journal = root.dir() + "/journal";
        fs::remove(journal);
        pid_t pid = fork();
        if (pid == 0) {
            execl(child.c_str(), child.c_str(), root.dir().c_str(), journal.c_str(), "30", (char *)nullptr);
            _exit(127);
        }
        int st = 0;
        if (kill_after_ms >= 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(kill_after_ms * 1000 + std::rand() % 1000));
            kill(pid, SIGKILL);
        }
        waitpid(pid, &st, 0);
        if (kill_after_ms < 0) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
        std::map<std::string, long> synced;
        std::ifstream j(journal);
        std::string path;
        long size;
        while (j >> path >> size) synced[path] = size;
        return synced;
    };
    auto t0 = std::chrono::steady_clock::now();
    auto whole = spawn(-1);
    const int run_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_FALSE(whole.empty());
    check_card(root.dir(), whole);
    for (int i = 0; i < 50 && !HasFailure(); ++i) {
        const int at = std::rand() % (run_ms + 1);
        SCOPED_TRACE("killed after " + std::to_string(at) + " ms of " + std::to_string(run_ms));
        auto synced = spawn(at);
        kova_ss::recover_events("/mnt/sdcard/DCIM", 2);
        check_card(root.dir(), synced);
    }
}

}  // namespace
