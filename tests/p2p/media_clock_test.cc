// The RTP clock of a sending stream as a pure unit: steps of the clock the
// presentation times come from, the monotonic mapping sender reports use,
// and the sender report's bytes.
#include <gtest/gtest.h>

#include <vector>

#include "kova_p2p_media_clock.h"

namespace {

// Pictures 40 ms apart, then the presentation clock steps by an hour back
// or forth: the timestamps go on one frame interval (3600 ticks) later and
// follow the new times from there.
TEST(MediaClock, ClockStepsStartTheMappingAnew) {
    struct Row {
        const char *what;
        int64_t step_us;
        uint32_t want, want_next;  // after the second picture
    } rows[] = {
        {"an hour back", -3600000000ll, 3600, 7200},
        {"an hour on", 3600000000ll, 3600, 7200},
        {"9 s on (a pause)", 9000000ll, 9000u * 90, 9040u * 90},
        // Above the last one, then the presentation times again (50 ms on).
        {"30 ms back (jitter)", -30000ll, 1, 50u * 90 - 3600},
    };
    for (const Row &r : rows) {
        rtc_media_clock c;
        rtc_media_clock_init(&c, 90000, 0xFFFFF000u);  // across the wrap
        uint64_t pts = 5000000000ull;
        EXPECT_EQ(rtc_media_clock_picture(&c, pts, 1000), 0xFFFFF000u);
        EXPECT_EQ(rtc_media_clock_picture(&c, pts + 40000, 1040), 0xFFFFF000u + 3600) << r.what;
        uint64_t stepped = (uint64_t)((int64_t)pts + 40000 + r.step_us);
        EXPECT_EQ(rtc_media_clock_picture(&c, stepped, 1080) - (0xFFFFF000u + 3600), r.want) << r.what;
        EXPECT_EQ(rtc_media_clock_picture(&c, stepped + 40000, 1120) - (0xFFFFF000u + 3600), r.want_next)
            << r.what;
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
    rtc_media_clock_samples(&c, 1000000, 320, 2000000, &ts, &spurt);  // stamped 1 s after capture
    EXPECT_EQ(spurt, 1);
    ASSERT_EQ(rtc_media_clock_now(&c, 2000000, &ts), 0);
    EXPECT_EQ(ts, 1000u);
    rtc_media_clock_samples(&c, 1040000, 320, 1050000, &ts, &spurt);  // 10 ms after capture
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
            if (r.video) t = rtc_media_clock_picture(&c, pts, mono);
            else EXPECT_EQ(rtc_media_clock_samples(&c, pts, 320, mono, &t, &spurt), 0) << i;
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
// capture within 50 ms. Audio frames are dropped only where their time was
// already sent (the late-stamped burst: a second of audio at most).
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
        const uint32_t rate = r.video ? 90000 : 8000, samples = rate * r.frame_ms / 1000;
        rtc_media_clock c;
        rtc_media_clock_init(&c, rate, 0xFFFF0000u);  // across the wrap
        struct Sent {
            int64_t capture_ms;
            uint32_t ts;
        };
        std::vector<Sent> sent;
        uint64_t next_sr_ms = 0;
        size_t dropped = 0;
        for (uint32_t at = 0; at < 6000; at += r.frame_ms) {
            // Captured at `at`, handed over 3 ms later, or at 3,003 ms for
            // what was captured while the source stalled.
            const bool stalled = at >= 2000 && at < 3000;
            const uint64_t hand_ms = (stalled ? 3000 : at) + 3;
            const int64_t stamp_ms = stalled && r.stamped_at_burst ? 3000 : at;
            const uint64_t pts = base_pts_us + (uint64_t)stamp_ms * 1000, mono = base_mono_us + hand_ms * 1000;
            for (; next_sr_ms <= hand_ms; next_sr_ms += 100) {
                uint32_t sr_ts = 0;
                if (rtc_media_clock_now(&c, base_mono_us + next_sr_ms * 1000, &sr_ts) != 0) continue;
                for (const Sent &s : sent) {
                    // The moment the report's pair gives the frame, on the
                    // source's clock (it reads capture times 0 at mono
                    // base_mono_us).
                    int64_t at_ms = (int64_t)next_sr_ms - (int64_t)(int32_t)(sr_ts - s.ts) * 1000 / (int64_t)rate;
                    EXPECT_NEAR((double)at_ms, (double)s.capture_ms, 50.0)
                        << "report at " << next_sr_ms << " ms, frame captured at " << s.capture_ms << " ms";
                }
            }
            uint32_t ts = 0;
            if (r.video) {
                ts = rtc_media_clock_picture(&c, pts, mono);
            } else {
                int spurt = 0;
                if (rtc_media_clock_samples(&c, pts, samples, mono, &ts, &spurt) != 0) {
                    // Only a frame whose time the audio sent so far covers.
                    ++dropped;
                    ASSERT_FALSE(sent.empty());
                    EXPECT_LT(stamp_ms, sent.back().capture_ms + (int64_t)r.frame_ms) << "frame at " << at << " ms";
                    continue;
                }
            }
            sent.push_back({stamp_ms, ts});
            const Sent &first = sent.front();
            const int64_t ts_ms = (int64_t)(int32_t)(ts - first.ts) * 1000 / (int64_t)rate;
            EXPECT_NEAR((double)ts_ms, (double)(stamp_ms - first.capture_ms), (double)r.frame_ms)
                << "frame captured at " << at << " ms";
        }
        EXPECT_LE(dropped, r.stamped_at_burst ? 1000u / r.frame_ms : 0u);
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
