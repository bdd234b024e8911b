// The RTP clock of a sending stream as a pure unit: steps of the clock the
// presentation times come from, the monotonic mapping sender reports use,
// and the sender report's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kova_p2p_media_clock.h"

namespace {

rtc_media_moment at(uint64_t mono_us, uint64_t wall_us = 0) { return rtc_media_moment{mono_us, wall_us}; }

// Pictures and 40 ms audio frames every 40 ms, captured on a wall clock that
// is set between two of them (on or back, by a fraction of a frame up to an
// hour); the frame captured just before the step may be stamped just after
// it. The timestamps follow the monotonic clock across the step: each frame
// lies its capture's monotonic time after the first, within a frame.
TEST(MediaClock, AWallClockStepIsNotAGapInTheMedia) {
    struct Row {
        const char *what;
        int64_t step_ms;
        bool in_flight;  // the frame before the step is stamped after it
    } rows[] = {
        {"1.75 s on", 1750, false},     {"1.9 s back", -1900, false},    {"an hour on", 3600000, false},
        {"an hour back", -3600000, false}, {"0.3 s on", 300, false},      {"0.3 s back", -300, false},
        {"1.75 s on, one in flight", 1750, true}, {"1.9 s back, one in flight", -1900, true},
        {"an hour on, one in flight", 3600000, true}, {"an hour back, one in flight", -3600000, true},
    };
    for (const Row &r : rows) {
        for (bool video : {true, false}) {
            SCOPED_TRACE(std::string(r.what) + (video ? ", video" : ", audio"));
            const uint32_t rate = video ? 90000 : 8000;
            rtc_media_clock c;
            rtc_media_clock_init(&c, rate, 0xFFFFF000u);  // across the wrap
            const uint64_t mono0 = 7000000, wall0 = 1700000000000000ull;
            uint32_t first = 0;
            for (uint64_t i = 0; i < 60; ++i) {
                const uint64_t mono_cap = mono0 + i * 40000, mono_stamp = mono_cap + 3000;
                // The wall clock steps 10 ms after frame 30's capture.
                const uint64_t step_at = mono0 + 30 * 40000 + 10000;
                auto wall_at = [&](uint64_t mono) {
                    return (uint64_t)((int64_t)(wall0 + (mono - mono0)) + (mono >= step_at ? r.step_ms * 1000 : 0));
                };
                const uint64_t pts = wall_at(mono_cap);
                const uint64_t stamp = r.in_flight && i == 30 ? step_at + 1000 : mono_stamp;
                uint32_t ts;
                int spurt = 0;
                if (video) ts = rtc_media_clock_picture(&c, pts, at(stamp, wall_at(stamp)));
                else ts = rtc_media_clock_samples(&c, pts, 320, at(stamp, wall_at(stamp)), &spurt);
                if (i == 0) first = ts;
                const int64_t ts_us = (int64_t)(int32_t)(ts - first) * 1000000 / rate;
                EXPECT_NEAR((double)ts_us, (double)(i * 40000), 40000.0) << "frame " << i;
                if (!video) {
                    EXPECT_EQ(ts - first, (uint32_t)(i * 320)) << "frame " << i << ": audio sample by sample";
                    EXPECT_EQ(spurt, i == 0) << "frame " << i;
                }
            }
        }
    }
}

// A source whose capture clock steps where the wall clock read beside the
// monotonic one does not (or is not known): a step on or back goes on by
// the monotonic time between the stampings; a smaller step on is a pause
// in capture, kept as it was; a little back is jitter.
TEST(MediaClock, AStepOfASourcesOwnClockGoesOnByTheMonotonicTime) {
    struct Row {
        const char *what;
        int64_t step_us;
        uint64_t mono_passed_us;   // between the second and third stamping
        uint32_t want, want_next;  // after the second picture
    } rows[] = {
        {"an hour back", -3600000000ll, 40000, 3600, 7200},
        {"an hour on", 3600000000ll, 40000, 3600, 7200},
        {"an hour on after 2 s", 3600000000ll, 2000000, 2000u * 90, 2040u * 90},
        {"9 s on (a pause)", 9000000ll, 9000000, 9000u * 90, 9040u * 90},
        // Above the last one, then the presentation times again (50 ms on).
        {"30 ms back (jitter)", -30000ll, 40000, 1, 50u * 90 - 3600},
    };
    for (const Row &r : rows) {
        for (bool wall_known : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (wall_known ? ", wall clock steady" : ", no wall clock"));
            rtc_media_clock c;
            rtc_media_clock_init(&c, 90000, 0xFFFFF000u);  // across the wrap
            const uint64_t pts = 5000000000ull, mono = 1000000, wall = 1700000000000000ull;
            auto moment = [&](uint64_t m) { return at(m, wall_known ? wall + m : 0); };
            EXPECT_EQ(rtc_media_clock_picture(&c, pts, moment(mono)), 0xFFFFF000u);
            EXPECT_EQ(rtc_media_clock_picture(&c, pts + 40000, moment(mono + 40000)), 0xFFFFF000u + 3600);
            const uint64_t stepped = (uint64_t)((int64_t)pts + 40000 + r.step_us);
            const uint64_t m3 = mono + 40000 + r.mono_passed_us;
            EXPECT_EQ(rtc_media_clock_picture(&c, stepped, moment(m3)) - (0xFFFFF000u + 3600), r.want);
            EXPECT_EQ(rtc_media_clock_picture(&c, stepped + 40000, moment(m3 + 40000)) - (0xFFFFF000u + 3600),
                      r.want_next);
        }
    }
}

// Contiguous audio (40 ms frames captured back to back) keeps contiguous
// timestamps however late or bunched the capture thread hands it over;
// none is dropped. Only samples missing from capture move the timestamps
// on, by as much, with the marker on the frame after the gap.
TEST(MediaClock, ContiguousAudioKeepsContiguousTimestamps) {
    struct Row {
        const char *what;
        std::vector<int> missing;     // frames not captured (their time passes)
        std::vector<int> handed_ms;   // per frame: how late it is handed over, ms
        std::vector<uint32_t> want;   // steps from the frame before, in samples
        std::vector<int> spurts;      // frames with the marker
    };
    std::vector<int> late3(20, 3);
    late3[5] = 123, late3[6] = 83, late3[7] = 43;  // three handed over together, 120 ms late
    std::vector<int> bunched(20, 0);
    for (int i = 0; i < 20; ++i) bunched[i] = (4 - i % 5) * 40 + 2;  // five at a time
    std::vector<uint32_t> even(19, 320), gap(19, 320), gap3(19, 320);
    gap[8] = 640;    // frame 10 comes 40 ms after the end of frame 8
    gap3[8] = 1280;  // 120 ms missing before frame 12
    Row rows[] = {
        {"handed over on time", {}, std::vector<int>(20, 3), even, {0}},
        {"three handed over together 120 ms late", {}, late3, even, {0}},
        {"handed over five at a time", {}, bunched, even, {0}},
        {"one frame not captured", {9}, std::vector<int>(21, 3), gap, {0, 10}},
        {"three frames not captured", {9, 10, 11}, std::vector<int>(23, 3), gap3, {0, 12}},
    };
    const uint64_t mono0 = 3000000, wall0 = 1700000000000000ull;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        rtc_media_clock c;
        rtc_media_clock_init(&c, 8000, 0xFFFFFF00u);  // across the wrap
        std::vector<uint32_t> ts;
        std::vector<int> spurts;
        for (int i = 0; i < (int)r.handed_ms.size(); ++i) {
            if (std::find(r.missing.begin(), r.missing.end(), i) != r.missing.end()) continue;
            const uint64_t cap = mono0 + (uint64_t)i * 40000, hand = cap + (uint64_t)r.handed_ms[i] * 1000;
            int spurt = 0;
            ts.push_back(rtc_media_clock_samples(&c, wall0 + (cap - mono0), 320, at(hand, wall0 + (hand - mono0)),
                                                 &spurt));
            if (spurt) spurts.push_back(i);
        }
        ASSERT_EQ(ts.size(), r.want.size() + 1) << "none dropped";
        for (size_t i = 1; i < ts.size(); ++i) EXPECT_EQ(ts[i] - ts[i - 1], r.want[i - 1]) << i;
        EXPECT_EQ(spurts, r.spurts);
    }
}

// The RTP time of a moment follows the monotonic clock from the earliest
// presentation-to-stamping offset seen (a first frame that waited does not
// put the later ones in the future).
TEST(MediaClock, NowFollowsTheLeastDelayedFrame) {
    rtc_media_clock c;
    rtc_media_clock_init(&c, 8000, 1000);
    uint32_t ts = 0;
    EXPECT_EQ(rtc_media_clock_now(&c, 0, &ts), -1);
    int spurt = 0;
    ts = rtc_media_clock_samples(&c, 1000000, 320, at(2000000), &spurt);  // stamped 1 s after capture
    EXPECT_EQ(spurt, 1);
    ASSERT_EQ(rtc_media_clock_now(&c, 2000000, &ts), 0);
    EXPECT_EQ(ts, 1000u);
    ts = rtc_media_clock_samples(&c, 1040000, 320, at(1050000), &spurt);  // 10 ms after capture
    EXPECT_EQ(spurt, 0);
    ASSERT_EQ(rtc_media_clock_now(&c, 1050000, &ts), 0);
    EXPECT_EQ(ts, 1000u + 320);  // that frame's moment: 10 ms after its capture
}

// A sender report pairs the wall clock with the RTP time of the same moment
// on the capture clock (RFC 3550 6.4.1): each frame's timestamp maps to the
// moment it was handed over or before it, never after (a receiver would
// place it after its arrival), and the frames whose capture is known (the
// least delayed one sets it) map to their capture. Audio frames hold 40 ms.
// A source that lost frames left a gap, which starts a talk spurt.
TEST(MediaClock, SenderReportsMapFramesToTheirCapture) {
    struct Frame {
        uint64_t pts_ms, stamp_ms;
        bool known;  // the frame's capture is its presentation time
    };
    struct Row {
        const char *what;
        bool video;
        std::vector<Frame> frames;
        std::vector<uint32_t> want_steps;  // in ticks, from the frame before; empty: by the capture
        size_t gap_at;                     // the frame that starts a talk spurt after the first, or 0
    } rows[] = {
        {"audio queued 190 ms behind capture",
         false,
         {{0, 0, 1}, {40, 230, 1}, {80, 270, 1}, {120, 310, 1}, {160, 350, 1}, {200, 390, 1}},
         {320, 320, 320, 320, 320},
         0},
        // Capture times a few ms off the sample count: no frame maps after its own.
        {"audio captured with jitter",
         false,
         {{0, 0, 0}, {43, 43, 0}, {80, 80, 0}, {118, 118, 0}, {160, 160, 0}, {197, 197, 0}, {240, 240, 0}},
         {320, 320, 320, 320, 320, 320},
         0},
        {"audio with 280 ms not captured",
         false,
         {{0, 0, 1}, {40, 40, 1}, {80, 80, 1}, {120, 120, 1}, {400, 400, 1}, {440, 440, 1}, {480, 480, 1}},
         {320, 320, 320, 2240, 320, 320},
         4},
        {"video queued 190 ms behind capture",
         true,
         {{0, 0, 1}, {40, 230, 1}, {80, 270, 1}, {120, 310, 1}, {160, 350, 1}, {200, 390, 1}},
         {},
         0},
        {"video from the buffer's past, then live",
         true,
         {{0, 1000, 1}, {40, 1001, 1}, {80, 1002, 1}, {1000, 1003, 1}, {1040, 1040, 1}, {1080, 1080, 1}},
         {},
         0},
    };
    const uint64_t base_pts_us = 1700000000000000ull, base_mono_us = 5000000;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const uint32_t rate = r.video ? 90000 : 8000;
        rtc_media_clock c;
        rtc_media_clock_init(&c, rate, 0xFFFFFF00u);  // across the wrap
        std::vector<uint32_t> ts;
        for (size_t i = 0; i < r.frames.size(); ++i) {
            const Frame &f = r.frames[i];
            const uint64_t pts = base_pts_us + f.pts_ms * 1000, mono = base_mono_us + f.stamp_ms * 1000;
            int spurt = 0;
            uint32_t t = 0;
            const rtc_media_moment m = at(mono, base_pts_us + f.stamp_ms * 1000);
            if (r.video) t = rtc_media_clock_picture(&c, pts, m);
            else t = rtc_media_clock_samples(&c, pts, 320, m, &spurt);
            ts.push_back(t);
            if (!r.video) {
                EXPECT_EQ(spurt, i == 0 || i == r.gap_at) << i;
            }
            if (i == 0) continue;
            uint32_t want = r.want_steps.empty() ? (uint32_t)((f.pts_ms - r.frames[i - 1].pts_ms) * rate / 1000)
                                                 : r.want_steps[i - 1];
            EXPECT_EQ(ts[i] - ts[i - 1], want) << i;
        }
        // A report 100 ms after the last frame was stamped.
        const uint64_t sr_ms = r.frames.back().stamp_ms + 100;
        uint32_t sr_ts = 0;
        ASSERT_EQ(rtc_media_clock_now(&c, base_mono_us + sr_ms * 1000, &sr_ts), 0);
        for (size_t i = 0; i < r.frames.size(); ++i) {
            const Frame &f = r.frames[i];
            // The moment the report's pair gives the frame's timestamp, in
            // microseconds on the time base.
            int64_t at_us = (int64_t)sr_ms * 1000 - (int64_t)(int32_t)(sr_ts - ts[i]) * 1000000 / rate;
            int64_t capture_us = (int64_t)f.pts_ms * 1000;
            const int64_t tick_us = 1000000 / rate + 1;
            EXPECT_LE(at_us, capture_us + tick_us) << i;
            if (f.known) {
                EXPECT_GE(at_us, capture_us - tick_us) << i;
            }
        }
    }
}

// A capture source that stalls for a second and then hands over what it
// held at once, its frames stamped with their capture times or, as a
// source that stamps at hand-over does, all with the time of the burst.
// Every frame's timestamp stays within a frame of its capture time, and
// every sender report (one each 100 ms) maps each frame sent so far to its
// capture within 50 ms. No frame is dropped. Audio stamped at hand-over
// cannot tell the stall from samples missing: its first late frame moves
// the timestamps on by the stall, the others follow sample by sample, and
// the reports map the audio captured since the stall to its capture.
TEST(MediaClock, AStalledSourceThatBurstsKeepsTimestampsAtCapture) {
    struct Row {
        const char *what;
        bool video;
        uint32_t frame_ms;
        bool stamped_at_burst;
    } rows[] = {
        {"audio stamped at capture", false, 20, false},
        {"audio stamped at hand-over", false, 20, true},
        {"video stamped at capture", true, 40, false},
        {"video stamped at hand-over", true, 40, true},
    };
    const uint64_t base_pts_us = 1700000000000000ull, base_mono_us = 7000000;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const bool late_audio = !r.video && r.stamped_at_burst;
        const uint32_t rate = r.video ? 90000 : 8000, samples = rate * r.frame_ms / 1000;
        rtc_media_clock c;
        rtc_media_clock_init(&c, rate, 0xFFFF0000u);  // across the wrap
        struct Sent {
            int64_t capture_ms;
            uint32_t ts;
        };
        std::vector<Sent> sent;
        uint64_t next_sr_ms = 0;
        for (uint32_t cap = 0; cap < 6000; cap += r.frame_ms) {
            // Captured at `cap`, handed over 3 ms later, or at 3,003 ms for
            // what was captured while the source stalled.
            const bool stalled = cap >= 2000 && cap < 3000;
            const uint64_t hand_ms = (stalled ? 3000 : cap) + 3;
            const int64_t stamp_ms = stalled && r.stamped_at_burst ? 3000 : cap;
            const uint64_t pts = base_pts_us + (uint64_t)stamp_ms * 1000, mono = base_mono_us + hand_ms * 1000;
            for (; next_sr_ms <= hand_ms; next_sr_ms += 100) {
                uint32_t sr_ts = 0;
                if (rtc_media_clock_now(&c, base_mono_us + next_sr_ms * 1000, &sr_ts) != 0) continue;
                for (const Sent &s : sent) {
                    if (late_audio && next_sr_ms > 3000 && s.capture_ms < 3000) continue;
                    // The moment the report's pair gives the frame, on the
                    // source's clock (it reads capture times 0 at mono
                    // base_mono_us).
                    int64_t at_ms = (int64_t)next_sr_ms - (int64_t)(int32_t)(sr_ts - s.ts) * 1000 / (int64_t)rate;
                    EXPECT_NEAR((double)at_ms, (double)s.capture_ms, 50.0)
                        << "report at " << next_sr_ms << " ms, frame captured at " << s.capture_ms << " ms";
                }
            }
            const rtc_media_moment m = at(mono, base_pts_us + hand_ms * 1000);
            uint32_t ts = 0;
            if (r.video) {
                ts = rtc_media_clock_picture(&c, pts, m);
            } else {
                int spurt = 0;
                ts = rtc_media_clock_samples(&c, pts, samples, m, &spurt);
            }
            if (late_audio) {
                if (!sent.empty()) {
                    EXPECT_EQ(ts - sent.back().ts, cap == 2000 ? samples + 8000u : samples) << "frame at " << cap;
                }
                sent.push_back({cap, ts});
                continue;
            }
            sent.push_back({stamp_ms, ts});
            const Sent &first = sent.front();
            const int64_t ts_ms = (int64_t)(int32_t)(ts - first.ts) * 1000 / (int64_t)rate;
            EXPECT_NEAR((double)ts_ms, (double)(stamp_ms - first.capture_ms), (double)r.frame_ms)
                << "frame captured at " << cap << " ms";
        }
        EXPECT_EQ(sent.size(), 6000u / r.frame_ms);
    }
}

// RFC 3550 6.4.1 and 6.5: the SR's fields in network order, NTP time since
// 1900 with its fraction, then an SDES packet with the CNAME padded to 32
// bits.
TEST(MediaClock, SenderReportBytes) {
    rtc_media_clock c;
    rtc_media_clock_init(&c, 90000, 0);
    c.packets = 0x01020304;
    c.octets = 0x05060708;
    uint8_t buf[64];
    const uint64_t wall_ns = 1700000000ull * 1000000000ull + 500000000ull;  // x.5 s
    ASSERT_EQ(rtc_media_clock_write_sr(&c, 0xAABBCCDD, wall_ns, 0x11223344, "cam", buf, sizeof buf), 28 + 16);
    const std::vector<uint8_t> want = {
        0x80, 200, 0, 6, 0xAA, 0xBB, 0xCC, 0xDD,              // SR, length 6, SSRC
        0xE8, 0xFE, 0x6F, 0x80, 0x80, 0x00, 0x00, 0x00,       // NTP 3908988800.5
        0x11, 0x22, 0x33, 0x44, 1, 2, 3, 4, 5, 6, 7, 8,       // RTP, packets, octets
        0x81, 202, 0, 3, 0xAA, 0xBB, 0xCC, 0xDD,              // SDES, one chunk, length 3
        1, 3, 'c', 'a', 'm', 0, 0, 0,                         // CNAME "cam", end, padding
    };
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + want.size()), want);
    EXPECT_EQ(rtc_media_clock_write_sr(&c, 1, wall_ns, 0, "cam", buf, 43), -1);
}

}  // namespace
