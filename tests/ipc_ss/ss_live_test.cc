// Stream storage as the station runs it: the card monitor thread starts the
// recorder on a writable card, the recording thread reads the ring buffer
// as user 0 with nine seconds of pre-recording, and uninit ends the event.
// Nobody watched before: the ring held stand-in pictures (the stored black
// key frame) up to a few seconds before the start; the event begins at the
// first real key frame and holds no stand-in.
#include <gtest/gtest.h>

#include <filesystem>

#include "kova_ring_buffer.h"
#include "kova_stream_storage.h"
#include "ring_buffer_test_hooks.h"
#include "ss_state.h"
#include "ss_test_hooks.h"
#include "ss_test_util.h"
#include "test_board.h"

using namespace ss_test;
namespace fs = std::filesystem;

namespace {

std::atomic<int> g_dp_last{-1};

const KovaSsCardHooks kHooks = {
    [] { return 1; },
    []() -> const char * { return "/mnt/sdcard"; },
    [](uint32_t *t, uint32_t *u, uint32_t *f) {
        *t = 1000000;
        *f = 900000;
        *u = 100000;
        return 0;
    },
    [] { return 2; },
    [] { return 0; },
};

TEST(SsLive, MonitorStartsTheRecorderWhichPreRecordsNineSecondsFromTheRing) {
    kova_test::TempBoardRoot root;
    kova_test::FakeClock clock{1000000000ull, 1700000000000ull * 1000000ull};
    fs::create_directories(root.host("/mnt/sdcard"));
    kova_ss::set_dp110_sink([](int v) { g_dp_last = v; });
    ASSERT_EQ(0, kova_ipc_ss_set_card_hooks(&kHooks));
    ASSERT_EQ(0, kova_ipc_ring_buffer_init(0, 512, 25, 10, nullptr));
    ASSERT_EQ(0, kova_ipc_ring_buffer_init(9, 128, 25, 10, nullptr));

    // The capture side: 25 frames a second of media time, about 25 times
    // faster than real time; stand-in key frames while nobody watches.
    uint32_t n = 0;
    bool stand_in = true;
    const std::vector<uint8_t> black(300, 0xBB);
    auto feed = [&](uint32_t frames) {
        for (uint32_t i = 0; i < frames; ++i, ++n) {
            const uint64_t ts = clock.wall() / 1000000ull;
            const uint32_t type = stand_in || n % 25 == 0 ? MEDIA_FRAME_TYPE_I : MEDIA_FRAME_TYPE_P;
            auto d = stand_in ? black : payload(type, ts);
            kova_ipc_ring_buffer_append_flagged(0, d.data(), static_cast<uint32_t>(d.size()), type, ts * 1000,
                                                stand_in ? RING_BUFFER_FRAME_STAND_IN : 0);
            auto a = payload(MEDIA_FRAME_TYPE_AUDIO, ts);
            kova_ipc_ring_buffer_append_data(9, a.data(), 640, MEDIA_FRAME_TYPE_AUDIO, ts * 1000);
            clock.advance_ms(40);
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    };
    feed(25 * 8);
    stand_in = false;
    n = 0;
    const uint64_t first_real_ms = clock.wall() / 1000000ull;
    feed(25 * 4);
    StreamMediaInfo info = media_info(25, 25);
    ASSERT_EQ(0, kova_ipc_ss_init("/mnt/sdcard", &info, 500));
    EXPECT_EQ(-1, kova_ipc_ss_init("/mnt/sdcard", &info, 500)) << "once";
    ASSERT_EQ(0, kova_ipc_ss_set_pre_record_time(9));
    EXPECT_EQ(-1, kova_ipc_ss_set_pre_record_time(10));
    // Recording starts within a bounded stretch of media time.
    for (int i = 0; i < 25 * 60 && kova_ipc_ss_get_status() != SS_STATUS_RECORDING; i += 5) feed(5);
    ASSERT_EQ(static_cast<uint32_t>(SS_STATUS_RECORDING), kova_ipc_ss_get_status());
    // The recorder anchored its pre-record at or before this media time (a
    // loaded machine lets more media time pass between the ask and the start).
    const uint64_t recording_ms = clock.wall() / 1000000ull;
    EXPECT_EQ(1, g_dp_last.load());
    feed(25 * 25);
    // The clock keeps running while the threads wind down (the ring's
    // reads wait on it).
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done.load()) {
            clock.advance_ms(20);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    kova_ipc_ss_uninit();
    done = true;
    ticker.join();
    kova_ipc_ss_set_card_hooks(nullptr);
    kova_ss::set_dp110_sink(nullptr);
    ring_buffer_test_reset();

    const std::string dcim = root.host("/mnt/sdcard/DCIM");
    auto events = event_dirs(dcim);
    std::string names;
    for (const auto &e : events) names += " " + e;
    ASSERT_EQ(1u, events.size()) << names;
    const uint32_t start = static_cast<uint32_t>(std::stoul(events[0].substr(11, 10)));
    EXPECT_EQ(first_real_ms / 1000, start) << "pre-recorded from the ring, from the first real key frame";
    EXPECT_LE(start, recording_ms / 1000 - 3) << "pre-recorded from the ring";
    EXPECT_NE("0000", events[0].substr(22)) << "uninit ends the event with its name";
    uint64_t last = 0;
    size_t video = 0;
    for (const auto &s : slices_of(dcim + "/" + events[0])) {
        bool torn = false;
        auto recs = read_records(dcim + "/" + events[0] + "/" + s, &torn);
        EXPECT_FALSE(torn);
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(static_cast<uint32_t>(MEDIA_FRAME_TYPE_I), recs[0].h.type);
        for (const auto &r : recs) {
            EXPECT_EQ(payload(r.h.type, r.h.ts_ms), r.data);
            if (r.h.type != MEDIA_FRAME_TYPE_AUDIO) {
                EXPECT_GE(r.h.ts_ms, first_real_ms) << "no stand-in picture is recorded";
                // In order; a reader the writer laps (a very busy machine)
                // is moved on by the ring, so gaps are not judged here.
                EXPECT_GT(r.h.ts_ms, last);
                last = r.h.ts_ms;
                ++video;
            }
        }
    }
    EXPECT_GT(video, 25u * 20);
}

}  // namespace
