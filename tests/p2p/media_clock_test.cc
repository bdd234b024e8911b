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
    rtc_media_clock_samples(&c, 1000000, 320, 2000000, &spurt);  // stamped 1 s after capture
    EXPECT_EQ(spurt, 1);
    ASSERT_EQ(rtc_media_clock_now(&c, 2000000, &ts), 0);
    EXPECT_EQ(ts, 1000u);
    rtc_media_clock_samples(&c, 1040000, 320, 1050000, &spurt);  // 10 ms after capture
    EXPECT_EQ(spurt, 0);
    ASSERT_EQ(rtc_media_clock_now(&c, 1050000, &ts), 0);
    EXPECT_EQ(ts, 1000u + 320);  // that frame's moment: 10 ms after its capture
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
