// Tick, wall clock, uptime clock, zone and daylight saving, calendar
// conversion, HTTP dates and random bytes.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "test_board.h"
#include "uni_time.h"
#include "uni_time_test_hooks.h"

namespace {

// The last known time as kept on the board (0: none kept).
long long kept_now() {
    long long v = 0;
    if (FILE *f = board_fopen("/DeviceInfo/kova/known_time", "re")) {
        EXPECT_EQ(fscanf(f, "%lld", &v), 1);
        fclose(f);
    }
    return v;
}

constexpr uint64_t kMsNs = 1000000ull;

// Puts the board's wall clock back on the host's and forgets every set time.
void restore_clocks() {
    board_set_wall_ms((uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
    uni_time_test_clear_sync();
}

// Declared first: it checks the state before any zone is set.
TEST(UniTime, UnsetZoneConvertsAsUtc) {
    int32_t z = 0;
    uni_get_time_zone_seconds(&z);
    ASSERT_EQ(z, TIME_ZONE_UNSET);  // reported as it is stored
    uni_posix_tm tm;
    ASSERT_EQ(uni_local_time_get_custom(951782400, &tm), 0);
    EXPECT_EQ(tm.tm_hour, 0);
    EXPECT_EQ(tm.tm_mday, 29);
}

TEST(UniTime, TickIsMonotonicMillisecondsModulo32Bits) {
    kova_test::FakeClock clk((1ull << 32) * kMsNs + 5 * kMsNs);
    EXPECT_EQ(uni_system_get_tick(), 5u);
    clk.advance_ms(20);
    EXPECT_EQ(uni_system_get_tick(), 25u);
    EXPECT_EQ(uni_system_get_tick_rate(), 1u);
}

TEST(UniTime, CloudTimeSetTable) {
    kova_test::FakeClock clk;
    ASSERT_EQ(uni_time_init(), 0);
    struct Row {
        uint32_t t;
        uint32_t want;
    } rows[] = {{996, 1000}, {994, 994}, {1001, 1001}, {1000, 1000}, {995, 1000}, {1200, 1200}};
    for (const Row &r : rows) {
        uni_time_set_posix(50000000, 0);
        uni_time_set_posix(1000, 0);
        ASSERT_EQ(uni_time_get_posix(), 1000u);
        uni_time_set_posix(r.t, 0);
        EXPECT_EQ(uni_time_get_posix(), r.want) << r.t;
    }
}

TEST(UniTime, SyncFlagAndMilliseconds) {
    kova_test::FakeClock clk;
    uni_time_set_posix(7000, 1);
    EXPECT_EQ(uni_time_check_sync(), 0);
    clk.advance_ms(1234);
    EXPECT_EQ(uni_time_get_posix(), 7001u);
    EXPECT_EQ(uni_time_get_posix_ms(), 7001234u);
}

// A moment read on the clock, as the clock reads it after a set: moved by
// the step (forward from no time, back from a clock ahead), unchanged when
// the clock only ran on or was set within its own second's phase.
TEST(UniTime, AMomentReadBeforeASetAsTheClockReadsItNow) {
    kova_test::FakeClock clk;
    struct Row {
        const char *name;
        uint32_t before;  // the clock when the moment was read (at ...500 ms)
        uint32_t set_to;  // 0: not set; else set 10 s after the moment
        uint32_t want;
    } rows[] = {{"ran on", 7000, 0, 7000},
                {"no time yet, then set", 30, 1760000000, 1760000000 - 10},
                {"an hour ahead, set back", 1760003600, 1760000000, 1760000000 - 10},
                {"a second's phase", 7000, 7011, 7000}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uni_time_set_posix(r.before, 0);
        clk.advance_ms(500);
        const uint64_t read_ms = uni_time_get_posix_ms(), mono_ms = board_monotonic_ms();
        clk.advance_ms(10000);
        if (r.set_to != 0) uni_time_set_posix(r.set_to, 0);
        clk.advance_ms(3000);
        EXPECT_EQ(uni_time_posix_as_now(read_ms, mono_ms), r.want);
    }
}

// The frame clock is the device clock (local time) less the offset that the
// setters of either clock keep: UTC through the first set from the device
// clock, a cloud set in the same second, a step of an hour back, the
// application setting the device clock again, and a change of zone.
TEST(UniTime, FrameClockIsUtcWhicheverClockIsSet) {
    const int64_t zone_ms = 8 * 3600 * 1000;
    const uint64_t u = 1700000000000ull;  // UTC, ms
    kova_test::FakeClock clk;
    uni_time_test_clear_sync();
    ASSERT_EQ(__get_time_zone("+08:00"), OPRT_OK);
    clk.set_wall_ms(u + zone_ms);
    ASSERT_EQ(uni_time_set_device_ms(u + zone_ms), OPRT_OK);
    EXPECT_EQ(uni_time_get_posix_ms(), u) << "the device clock, read in its zone, sets the SDK clock";
    EXPECT_EQ(uni_time_get_device_offset_ms(), zone_ms);
    EXPECT_EQ(uni_time_get_frame_ms(), u);
    clk.advance_ms(2000);
    EXPECT_EQ(uni_time_get_frame_ms(), u + 2000);
    uni_time_set_posix(static_cast<uint32_t>(u / 1000) + 3, 1);  // an answer a second late
    EXPECT_EQ(uni_time_get_frame_ms(), u + 2000) << "no jump for the phase of an answer";
    uni_time_set_posix(static_cast<uint32_t>(u / 1000) - 3600, 1);
    EXPECT_EQ(uni_time_get_frame_ms(), u - 3600000) << "the cloud's step back";
    // The board sets its clock; the fake clock is moved by hand.
    ASSERT_EQ(uni_time_set_device_ms(u - 3600000 + zone_ms), OPRT_OK);
    clk.set_wall_ms(u - 3600000 + zone_ms);
    EXPECT_EQ(uni_time_get_frame_ms(), u - 3600000);
    EXPECT_EQ(uni_time_get_device_offset_ms(), zone_ms);
    ASSERT_EQ(__get_time_zone("+09:00"), OPRT_OK);
    ASSERT_EQ(uni_time_set_device_ms(u - 3600000 + zone_ms + 3600000), OPRT_OK);
    clk.set_wall_ms(u - 3600000 + zone_ms + 3600000);
    EXPECT_EQ(uni_time_get_frame_ms(), u - 3600000) << "a zone change moves no frame";
    clk.advance_ms(40);
    EXPECT_EQ(uni_time_get_frame_ms(), uni_time_get_posix_ms());
    __get_time_zone("+00:00");
}

// A cloud answer carries whole seconds: a device clock that already reads
// within the answer's span (kept by a battery, or the host's own) is taken
// to its millisecond and no frame time moves; a clock outside it (1970
// after a power cut, an hour off) is stepped to the middle of the second.
TEST(UniTime, ACloudAnswerTakesADeviceClockThatReadsWithinIt) {
    const uint64_t u = 1800000000000ull;  // UTC, ms, on a whole second
    struct Row {
        const char *what;
        uint64_t device_ms;  // the device clock when the answer arrives
        uint64_t want_ms;    // the SDK clock and the frame clock then
    } rows[] = {
        {"a device clock 300 ms into the answer's second", u + 300, u + 300},
        {"a device clock 900 ms into it", u + 900, u + 900},
        {"a device clock still at 1970", 5000, u + 500},
        {"a device clock an hour ahead", u + 3600000 + 300, u + 500},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        kova_test::FakeClock clk;
        uni_time_test_as_at_start();
        uni_time_test_set_build_time(static_cast<uint32_t>(u / 1000) - 86400);
        ASSERT_EQ(uni_time_init(), OPRT_OK);
        clk.set_wall_ms(r.device_ms);
        const uint64_t mono = board_monotonic_ms();
        ASSERT_EQ(uni_time_set_posix_answer(static_cast<uint32_t>(u / 1000), mono, mono), OPRT_OK);
        EXPECT_EQ(uni_time_get_posix_ms(), r.want_ms);
        EXPECT_EQ(uni_time_get_frame_ms(), r.want_ms);
        clk.advance_ms(1234);
        EXPECT_EQ(uni_time_get_frame_ms(), r.want_ms + 1234);
        EXPECT_EQ(uni_time_get_posix_ms(), r.want_ms + 1234);
    }
    uni_time_test_set_build_time(0);
    restore_clocks();
}

// The last known time a restart reads is raised only by an answer a second
// answer agrees with: the station's clock runs apart from the cloud's by
// its crystal's drift between answers hours apart, so an answer that steps
// the clock by that drift still agrees with the one before; an answer far
// from what the one before foretells (a server with a wrong clock) is not
// kept, nor the answer after it, until another agrees.
TEST(UniTime, TheKnownTimeFollowsACloudThatTheStationsDriftingClockMeets) {
    kova_test::TempBoardRoot root;
    kova_test::FakeClock clk;
    const int64_t u = 1800000000;  // UTC, s
    constexpr int64_t kHour = 3600, kDay = 86400;
    uni_time_test_as_at_start();
    uni_time_test_set_build_time(static_cast<uint32_t>(u - kDay));
    ASSERT_EQ(uni_time_init(), OPRT_OK);
    clk.set_wall_ms(5000);  // the device clock restarted at 1970
    enum Kept { kStays, kRaised, kNotAhead };
    const struct {
        const char *what;
        int64_t gap_ms;    // the station's clock runs on this long
        int64_t drift_ms;  // and the cloud's this much longer
        int64_t wrong_s;   // the answer is this far from the cloud's own time
        Kept kept;
    } rows[] = {
        {"the first answer after a start steps the clock from 1970", 0, 0, 0, kStays},
        {"the next answer agrees", 1000, 0, 0, kRaised},
        {"two hours on, the station's clock 3 s slow", 2 * kHour * 1000, 3000, 0, kRaised},
        {"two hours on, 3 s slow again", 2 * kHour * 1000, 3000, 0, kRaised},
        {"six hours on, the station's clock 2 s fast", 6 * kHour * 1000, -2000, 0, kRaised},
        {"a month without answers, 100 ppm slow", 30 * kDay * 1000, 259200, 0, kRaised},
        {"two hours on, an answer three years ahead", 2 * kHour * 1000, 0, 3 * 365 * kDay, kStays},
        {"the real time a minute later", 60000, 0, 0, kStays},
        {"the next answer agrees with it", 60000, 0, 0, kRaised},
        {"two hours on, an answer two hours ahead", 2 * kHour * 1000, 0, 2 * kHour, kStays},
        {"the real time a minute later, two hours on", 60000, 0, 0, kStays},
        {"and the next agrees with it", 1000, 0, 0, kRaised},
        {"a minute on", 60000, 0, 0, kStays},  // within the hour of the last kept
        {"two hours on", 2 * kHour * 1000, 0, 0, kRaised},
        // A cloud whose clock goes wrong gives one wrong time after
        // another, agreeing with each other: the kept time goes no further
        // than the time that passed.
        {"two hours on, an answer three years ahead", 2 * kHour * 1000, 0, 3 * 365 * kDay, kStays},
        {"and a second that agrees with it", 1000, 0, 3 * 365 * kDay, kNotAhead},
        {"two hours on, a third", 2 * kHour * 1000, 0, 3 * 365 * kDay, kNotAhead},
        {"the real time again", 60000, 0, 0, kNotAhead},
        {"and the next agrees with it", 1000, 0, 0, kNotAhead},
        {"two hours on, the real time", 2 * kHour * 1000, 0, 0, kRaised},
    };
    int64_t cloud_ms = u * 1000;  // the cloud's own time
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        clk.advance_ms(static_cast<uint64_t>(r.gap_ms));
        cloud_ms += r.gap_ms + r.drift_ms;
        const long long before = kept_now();
        const int64_t t = cloud_ms / 1000 + r.wrong_s;
        const uint64_t mono = board_monotonic_ms();
        ASSERT_EQ(uni_time_set_posix_answer(static_cast<uint32_t>(t), mono, mono), OPRT_OK);
        EXPECT_NEAR(static_cast<double>(uni_time_get_posix_ms()), static_cast<double>(t) * 1000, 2000.0)
            << "the answer does not set the clock";
        if (r.kept == kRaised) EXPECT_NEAR(static_cast<double>(kept_now()), static_cast<double>(t), 1.0);
        else if (r.kept == kNotAhead) EXPECT_LE(kept_now(), cloud_ms / 1000 + kHour + 60) << "kept ahead of the time";
        else EXPECT_EQ(kept_now(), before);
    }
    uni_time_test_as_at_start();
    uni_time_test_set_build_time(0);
    restore_clocks();
}

// Waits (at most two seconds) until the device clock is between 300 and
// 700 ms into its second.
bool wait_for_mid_second() {
    const uint64_t deadline = board_monotonic_ms() + 2000;
    while (board_monotonic_ms() < deadline) {
        const uint64_t phase = board_wall_ms() % 1000;
        if (phase >= 300 && phase <= 700) return true;
        board_sleep_ms(1);
    }
    return false;
}

// The frame clock read between two readings of the SDK clock (UTC): each
// clock is read to the millisecond, and a set of the clock can place UTC
// no closer than the time its call took (slack_ms).
void expect_frame_clock_on_utc(const char *what, uint64_t slack_ms) {
    const uint64_t before = uni_time_get_posix_ms();
    const uint64_t frame = uni_time_get_frame_ms();
    const uint64_t after = uni_time_get_posix_ms();
    EXPECT_GE(frame + 1 + slack_ms, before) << what;
    EXPECT_LE(frame, after + 1 + slack_ms) << what;
}

// The cloud's time sets the device clock to UTC plus the zone in whole
// seconds, at whatever phase of the SDK clock's second, and the indoor
// unit's dated orders set it to a whole second, mostly the one it shows
// already. None of them moves a frame time: the frame clock (and the
// offset the sender reports take) stays on UTC to the millisecond, and an
// order for the second the clock shows leaves the clock where it is within
// that second. On the host board's own clocks, its wall clock set through
// the board as on the device.
TEST(UniTime, SettingTheDeviceClockMovesNoFrameTime) {
    const int64_t zone_s = 8 * 3600;
    uni_time_test_clear_sync();
    ASSERT_EQ(__get_time_zone("+08:00"), OPRT_OK);
    ASSERT_EQ(uni_time_set_posix(1700000000u, 1), OPRT_OK);
    struct Row {
        const char *what;
        bool cloud;          // UTC plus the zone, else an order relative to the second shown
        int64_t seconds_on;  // the order's second against the one the device clock shows
    } rows[] = {
        {"the cloud's time", true, 0},
        {"an order for the second shown", false, 0},
        {"the cloud's time again", true, 0},
        {"an order a second on", false, 1},
        {"an order for the second shown again", false, 0},
        {"an order a second back", false, -1},
        {"an order an hour back", false, -3600},
        {"the cloud's time once more", true, 0},
    };
    // The longest a set took so far: the clocks are read at its start and
    // its end, and a busy machine may hold it up between the two.
    uint64_t slack_ms = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(wait_for_mid_second());
        const uint64_t frame_before = uni_time_get_frame_ms();
        const uint64_t shown = board_wall_ms();
        const uint64_t set_ms = r.cloud ? (uni_time_get_posix() + zone_s) * 1000
                                        : (uint64_t)((int64_t)(shown / 1000) + r.seconds_on) * 1000;
        const uint64_t call_start = uni_time_get_posix_ms();
        ASSERT_EQ(uni_time_set_device_ms(set_ms), OPRT_OK);
        slack_ms = std::max(slack_ms, uni_time_get_posix_ms() - call_start);
        const uint64_t now_shown = board_wall_ms();
        // (the offset is kept to the millisecond of two clocks, each read
        // to its millisecond)
        EXPECT_GE(uni_time_get_frame_ms() + 1 + slack_ms, frame_before) << "a frame time went back";
        expect_frame_clock_on_utc(r.what, slack_ms);
        if (!r.cloud && r.seconds_on == 0) {
            EXPECT_GE(now_shown, shown) << "the clock moved back within the second it showed";
        } else {
            EXPECT_EQ(now_shown / 1000, set_ms / 1000);
        }
    }
    restore_clocks();
    __get_time_zone("+00:00");
}

TEST(UniTime, WallClockContinuesAcrossTickWrap) {
    kova_test::FakeClock clk(((1ull << 32) - 500) * kMsNs);
    uni_time_set_posix(2000000000, 0);
    uni_time_set_posix(1000000, 0);
    uint64_t prev = uni_time_get_posix_ms();
    EXPECT_EQ(prev, 1000000000u);
    // Steps of 100 ms across the wrap: the clock never goes back and keeps
    // real time exactly.
    for (int i = 1; i <= 20; ++i) {
        clk.advance_ms(100);
        uint64_t now = uni_time_get_posix_ms();
        EXPECT_EQ(now, 1000000000u + 100u * i) << i;
        EXPECT_EQ(uni_time_get_posix(), static_cast<uint32_t>(now / 1000));
        prev = now;
    }
}

TEST(UniTime, UptimeClockCarriesAcrossTickWrap) {
    kova_test::FakeClock clk(((1ull << 32) - 300) * kMsNs);
    uint32_t s1, ms1, s2, ms2;
    uni_get_system_time(&s1, &ms1);
    EXPECT_LT(ms1, 1000u);
    clk.advance_ms(600);
    uni_get_system_time(&s2, &ms2);
    EXPECT_LT(ms2, 1000u);
    uint64_t t1 = s1 * 1000ull + ms1, t2 = s2 * 1000ull + ms2;
    EXPECT_EQ(t2 - t1, 600u);
    clk.advance_ms(1500);
    uint32_t s3, ms3;
    uni_get_system_time(&s3, nullptr);
    uni_get_system_time(nullptr, &ms3);
    EXPECT_EQ(s3 * 1000ull + ms3 - t2, 1500u);
}

TEST(UniTime, ZoneTexts) {
    struct Row {
        const char *text;
        int ret;
        int32_t want;
    } rows[] = {{"+08:00", 0, 28800}, {"08:00", 0, 28800}, {"-05:30", 0, -19800},
                {"+8", -2, -19800},   {"+00:00", 0, 0},    {"", -2, 0}};
    for (const Row &r : rows) {
        EXPECT_EQ(__get_time_zone(r.text), r.ret) << r.text;
        int32_t z = 1;
        uni_get_time_zone_seconds(&z);
        EXPECT_EQ(z, r.want) << r.text;
    }
}

TEST(UniTime, LeapDayAndWeekday) {
    uint32_t t = 951782400;
    uni_posix_tm tm;
    uni_gmtime_r(&t, &tm);
    EXPECT_EQ(tm.tm_year, 100);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 29);
    EXPECT_EQ(tm.tm_hour, 0);
    EXPECT_EQ(tm.tm_wday, 2);
    EXPECT_EQ(uni_mktime(&tm), t);
}

// glibc's gmtime_r and timegm are the reference, over the whole u32 range.
TEST(UniTime, CalendarAgreesWithLibc) {
    for (uint64_t t = 0; t <= 0xFFFFFFFFull; t += 86400ull * 29 + 3671) {
        uint32_t u = static_cast<uint32_t>(t);
        uni_posix_tm tm;
        uni_gmtime_r(&u, &tm);
        time_t tt = static_cast<time_t>(t);
        struct tm ref;
        gmtime_r(&tt, &ref);
        ASSERT_EQ(tm.tm_year, ref.tm_year) << t;
        ASSERT_EQ(tm.tm_mon, ref.tm_mon) << t;
        ASSERT_EQ(tm.tm_mday, ref.tm_mday) << t;
        ASSERT_EQ(tm.tm_hour, ref.tm_hour) << t;
        ASSERT_EQ(tm.tm_min, ref.tm_min) << t;
        ASSERT_EQ(tm.tm_sec, ref.tm_sec) << t;
        ASSERT_EQ(tm.tm_wday, ref.tm_wday) << t;
        ASSERT_EQ(uni_mktime(&tm), u) << t;
    }
    // Year ends and the century rules.
    const uint32_t edges[] = {0, 68169599, 68169600, 946684799, 946684800, 951868799, 951868800, 4107542399u,
                              4107542400u, 4294967295u};
    for (uint32_t u : edges) {
        uni_posix_tm tm;
        uni_gmtime_r(&u, &tm);
        time_t tt = u;
        struct tm ref;
        gmtime_r(&tt, &ref);
        EXPECT_EQ(tm.tm_mday, ref.tm_mday) << u;
        EXPECT_EQ(tm.tm_mon, ref.tm_mon) << u;
        EXPECT_EQ(tm.tm_wday, ref.tm_wday) << u;
        EXPECT_EQ(uni_mktime(&tm), u);
    }
}

TEST(UniTime, MktimeRefusesMonthOutOfRange) {
    uni_posix_tm tm{0, 0, 0, 1, 12, 100, 0};
    EXPECT_EQ(uni_mktime(&tm), 0u);
    tm.tm_mon = -1;
    EXPECT_EQ(uni_mktime(&tm), 0u);
    EXPECT_EQ(uni_mktime(nullptr), 0u);
}

TEST(UniTime, HttpDates) {
    struct Row {
        const char *text;
        uint32_t want;
    } rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"Sun, 06 Nov 1994 08:49:3 GMT", 0},     // one short
        {"Sun, 06 Nov 1994 08:49:37 GMTX", 0},   // one long
        {"Sun, 06 Xyz 1994 08:49:37 GMT", 0},    // month
        {"Sun, 06 Nov 1994 08-49:37 GMT", 0},    // separator
        {"Sun, 0a Nov 1994 08:49:37 GMT", 0},    // digit
        {"Sun, 32 Nov 1994 08:49:37 GMT", 0},    // day out of range
        {"Sun, 06 Nov 1994 24:49:37 GMT", 0},    // hour out of range
        {"Sun, 06 Nov 1994 08:60:37 GMT", 0},    // minute out of range
        {"Sun, 06 Nov 1994 08:49:37 UTC", 0},
        {"Saturday, 01-Jan-05 00:00:00 GMT", 1104537600},  // two-digit year below 20 is 20YY
        {"Friday, 01-Jan-99 00:00:00 GMT", 915148800},
        {" 01-Jan-70 00:00:10 GMT", 10},
        {"Thu Jan  1 00:00:00 1970", 0},
        {"garbage", 0},
        {"", 0},
        {"Sunday 06-Nov-94 08:49:37 GMT", 784111777},  // the weekday is not checked
        {"Sunday, 06-Nov-94 08:49:37", 0},
    };
    for (const Row &r : rows) EXPECT_EQ(uni_http_date_parse(r.text), r.want) << r.text;
    EXPECT_EQ(uni_http_date_parse(nullptr), 0u);
}

TEST(UniTime, MonthNames) {
    const char *names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(uni_month_from_name(names[i]), i);
    EXPECT_EQ(uni_month_from_name("December"), 11);
    EXPECT_EQ(uni_month_from_name("jan"), 12);
    EXPECT_EQ(uni_month_from_name("Ja"), 12);
}

TEST(UniTime, DaylightSavingIntervals) {
    kova_test::FakeClock clk;
    ASSERT_EQ(__get_time_zone("+01:00"), 0);
    sum_zone_t zones[7];
    for (uint32_t i = 0; i < 7; ++i) zones[i] = {100000 * (i + 1), 100000 * (i + 1) + 5000};
    ASSERT_EQ(uni_set_sum_zone_tbl(zones, 7), 0);
    EXPECT_EQ(uni_is_in_sum_zone(600000), 1);
    EXPECT_EQ(uni_is_in_sum_zone(605000), 1);   // end inclusive
    EXPECT_EQ(uni_is_in_sum_zone(605001), 0);
    EXPECT_EQ(uni_is_in_sum_zone(700000), 0);   // the seventh is not stored
    // Local time applies the daylight-saving state of the time converted.
    struct Row {
        uint32_t t;
        uint32_t want_local;
    } rows[] = {{100000, 100000 + 3600 + 3600}, {99999, 99999 + 3600}, {105000, 105000 + 7200}, {150000, 153600}};
    uni_time_set_posix(3000000, 0);
    uni_time_set_posix(200000, 0);  // now inside the second interval
    for (const Row &r : rows) {
        uni_posix_tm tm, ref;
        ASSERT_EQ(uni_local_time_get_custom(r.t, &tm), 0);
        uni_gmtime_r(&r.want_local, &ref);
        EXPECT_EQ(uni_mktime(&tm), uni_mktime(&ref)) << r.t;
    }
    EXPECT_EQ(uni_is_now_in_sum_zone(), 1);
    EXPECT_EQ(uni_sum_time_get_posix(), 203600u);
    uni_posix_tm s;
    ASSERT_EQ(uni_sum_time_get(&s), 0);
    EXPECT_EQ(uni_mktime(&s), 203600u);
    uni_time_set_posix(250000, 0);
    EXPECT_EQ(uni_sum_time_get_posix(), 250000u);
    ASSERT_EQ(uni_set_sum_zone_tbl(nullptr, 3), 0);
    EXPECT_EQ(uni_is_in_sum_zone(600000), 0);
    EXPECT_EQ(uni_local_time_get(nullptr), -2);
    EXPECT_EQ(uni_get_utc_tm(nullptr), -2);
    __get_time_zone("+00:00");
}

// UTC (posix seconds) of a calendar time.
int64_t utc_of(int year, int month, int day, int hour, int minute) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return static_cast<int64_t>(timegm(&t));
}

// After a restart with no UTC from anywhere (the cloud out of reach), the
// indoor unit's dated order sets the device clock in its local time: the
// SDK clock and the frame clock get the UTC of that local time in the zone
// and summer-time table kept from the cloud, summer hour included. The
// hour shown twice when summer time ends reads as its first showing; the
// hour summer time skips reads as standard time. After a change of zone,
// the new zone and its table.
TEST(UniTime, TheDeviceClockReadInItsZoneWithSummerTimeSetsUtc) {
    kova_test::FakeClock clk;
    // Central European summer time 2026, and United States (-05:00) summer time 2026
    const sum_zone_t europe{static_cast<uint32_t>(utc_of(2026, 3, 29, 1, 0)),
                            static_cast<uint32_t>(utc_of(2026, 10, 25, 1, 0) - 1)};
    const sum_zone_t america{static_cast<uint32_t>(utc_of(2026, 3, 8, 7, 0)),
                             static_cast<uint32_t>(utc_of(2026, 11, 1, 6, 0) - 1)};
    struct Row {
        const char *what;
        const char *zone;
        const sum_zone_t *summer;
        int64_t local;  // what the indoor unit's clock shows
        int64_t utc;
    } rows[] = {
        {"+01:00, summer", "+01:00", &europe, utc_of(2026, 7, 1, 12, 0), utc_of(2026, 7, 1, 10, 0)},
        {"+01:00, winter", "+01:00", &europe, utc_of(2026, 1, 2, 12, 0), utc_of(2026, 1, 2, 11, 0)},
        {"+01:00, the hour shown twice: its first showing", "+01:00", &europe, utc_of(2026, 10, 25, 2, 30),
         utc_of(2026, 10, 25, 0, 30)},
        {"+01:00, after the hour shown twice", "+01:00", &europe, utc_of(2026, 10, 25, 3, 30),
         utc_of(2026, 10, 25, 2, 30)},
        {"+01:00, the hour skipped: standard time", "+01:00", &europe, utc_of(2026, 3, 29, 2, 30),
         utc_of(2026, 3, 29, 1, 30)},
        {"+01:00, after the hour skipped", "+01:00", &europe, utc_of(2026, 3, 29, 3, 30), utc_of(2026, 3, 29, 1, 30)},
        {"zone changed to +08:00, no summer time", "+08:00", nullptr, utc_of(2026, 7, 1, 18, 0),
         utc_of(2026, 7, 1, 10, 0)},
        {"zone changed to -05:00, summer", "-05:00", &america, utc_of(2026, 7, 1, 6, 0), utc_of(2026, 7, 1, 10, 0)},
        {"zone changed to -05:00, winter", "-05:00", &america, utc_of(2026, 12, 1, 5, 0), utc_of(2026, 12, 1, 10, 0)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(__get_time_zone(r.zone), 0);
        ASSERT_EQ(uni_set_sum_zone_tbl(r.summer, r.summer ? 1 : 0), 0);
        EXPECT_EQ(r.utc, uni_time_local_to_posix(r.local));
        uni_time_test_clear_sync();  // a restart: no UTC yet
        clk.set_wall_ms(static_cast<uint64_t>(r.local) * 1000);
        ASSERT_EQ(uni_time_set_device_ms(static_cast<uint64_t>(r.local) * 1000), OPRT_OK);
        EXPECT_EQ(static_cast<uint32_t>(r.utc), uni_time_get_posix());
        EXPECT_EQ(static_cast<uint64_t>(r.utc) * 1000, uni_time_get_frame_ms());
        // and local time read back from it is what the unit shows (but
        // in the hour summer time skips, which no clock shows)
        uni_posix_tm tm;
        ASSERT_EQ(uni_local_time_get_custom(0, &tm), 0);
        if (r.local != utc_of(2026, 3, 29, 2, 30)) {
            EXPECT_EQ(r.local, uni_mktime(&tm));
        }
        // the cloud reached later: its UTC, then the device clock set in the
        // local time of that UTC (summer hour included), then the unit's
        // next dated order: UTC is corrected once, not again
        clk.advance_ms(1500);
        const int64_t later = r.utc + 1;
        const int64_t shown = later + (static_cast<int64_t>(r.local) - r.utc);
        ASSERT_EQ(uni_time_set_posix(static_cast<uint32_t>(later), 1), OPRT_OK);
        clk.set_wall_ms(static_cast<uint64_t>(shown) * 1000 + 500);
        ASSERT_EQ(uni_time_set_device_ms(static_cast<uint64_t>(shown) * 1000 + 500), OPRT_OK);
        ASSERT_EQ(uni_time_set_device_ms(static_cast<uint64_t>(shown) * 1000), OPRT_OK);
        EXPECT_EQ(static_cast<uint64_t>(later) * 1000 + 500, uni_time_get_frame_ms()) << "after the cloud";
    }
    uni_set_sum_zone_tbl(nullptr, 0);
    uni_time_test_clear_sync();
    __get_time_zone("+00:00");
}

TEST(UniTime, RandomBytesRespectRangeAndCoverFullBytes) {
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(uni_system_random_bytes(buf.data(), static_cast<int32_t>(buf.size()), 10), 0);
    std::set<uint8_t> seen(buf.begin(), buf.end());
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_EQ(*seen.rbegin(), 9);
    std::vector<uint8_t> full(65536);
    ASSERT_EQ(uni_system_random_bytes(full.data(), static_cast<int32_t>(full.size()), 0), 0);
    std::set<uint8_t> all(full.begin(), full.end());
    EXPECT_EQ(all.size(), 256u);  // 255 included
    // Two draws in the same millisecond differ (a stopped fake clock).
    kova_test::FakeClock clk;
    uint8_t a[16], b[16];
    uni_system_random_bytes(a, 16, 0);
    uni_system_random_bytes(b, 16, 0);
    EXPECT_NE(memcmp(a, b, 16), 0);
    EXPECT_NE(uni_system_random_u32(), uni_system_random_u32());
    char hex[33] = {0};
    ASSERT_EQ(uni_system_random_hex(hex, 32), 0);
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(isxdigit(hex[i]) && !isupper(hex[i])) << hex;
    EXPECT_EQ(hex[32], 0);
    uint8_t untouched = 0xAA;
    EXPECT_EQ(uni_system_random_bytes(&untouched, 0, 0), 0);
    EXPECT_EQ(untouched, 0xAA);
}

TEST(UniTime, SleepUsesTheBoardClock) {
    kova_test::FakeClock clk;
    std::atomic<bool> done{false};
    std::thread t([&] {
        uni_system_sleep(1500);
        done = true;
    });
    ASSERT_TRUE(clk.wait_sleepers(1));
    EXPECT_FALSE(done.load());
    clk.advance_ms(1500);
    t.join();
    EXPECT_TRUE(done.load());
}

TEST(UniTime, PlatformTexts) {
    EXPECT_EQ(uni_system_get_serial_no(), nullptr);
    EXPECT_STREQ(uni_system_get_reset_reason(), "do't support get reset reason");
}

// The indoor unit's first dated order can reach the station before its
// platform has started. The clock it set stays set through the start and
// runs on, so the next order (ten minutes on) moves no frame time: frames
// and card events go on in the clock's day, not back at 1970.
TEST(UniTime, AClockSetBeforeThePlatformStartsStaysSet) {
    const uint64_t t0 = 1767315600000ull;  // 2026-01-02 01:00:00 on the device clock, zone unset
    uni_time_test_as_at_start();
    __get_time_zone("+00:00");
    const uint64_t start = board_monotonic_ms();
    ASSERT_EQ(uni_time_set_device_ms(t0), OPRT_OK);
    ASSERT_EQ(uni_time_init(), OPRT_OK);
    // Each reading is bounded by the time the test had taken once it was
    // read: read first, the elapsed time after.
    auto since = [&] { return board_monotonic_ms() - start; };
    const uint64_t utc = uni_time_get_posix_ms();
    EXPECT_GE(utc, t0);
    EXPECT_LE(utc, t0 + since());
    ASSERT_EQ(uni_time_set_device_ms(t0 + 600000), OPRT_OK);
    const uint64_t frame = uni_time_get_frame_ms();
    EXPECT_GE(frame, t0) << "the next order moved the frame clock back";
    EXPECT_LE(frame, t0 + since()) << "the next order moved the frame clock on";
    restore_clocks();
}

// At a restart the zone and summer-time table kept from the cloud are
// loaded only after the platform has started, and the indoor unit's first
// dated order can come before them: the device clock is then read as UTC.
// Once the zone and its table come, it is read again in them, so the SDK
// clock and the frames (and the card's events named by them) are where an
// order after the zone would have put them; the cloud's time, reached
// later, moves no frame time. East and west of UTC, in and out of summer
// time; a clock the cloud set is left alone by a zone given afterwards.
TEST(UniTime, AClockSetBeforeTheZoneIsLoadedIsReadAgainInTheZone) {
    const int64_t t0 = 1767315600;  // 2026-01-02 01:00:00 on the device clock
    struct Row {
        const char *zone;
        bool summer;
        int64_t local_minus_utc;
        bool cloud_first;  // the cloud's time came before the order
    } rows[] = {
        {"+01:00", false, 3600, false}, {"+01:00", true, 7200, false}, {"-05:00", false, -18000, false},
        {"-05:00", true, -14400, false}, {"+00:00", false, 0, false}, {"+08:00", false, 28800, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.zone) + (r.summer ? ", summer" : "") + (r.cloud_first ? ", cloud first" : ""));
        kova_test::FakeClock clk;
        uni_time_test_as_at_start();
        const int64_t utc = t0 - r.local_minus_utc;
        clk.set_wall_ms(static_cast<uint64_t>(t0) * 1000);
        if (r.cloud_first) ASSERT_EQ(uni_time_set_posix(static_cast<uint32_t>(utc), 1), OPRT_OK);
        ASSERT_EQ(uni_time_set_device_ms(static_cast<uint64_t>(t0) * 1000), OPRT_OK);
        ASSERT_EQ(uni_time_init(), OPRT_OK);
        clk.advance_ms(1250);
        // as the stored activation record loads them: the zone, then its table
        ASSERT_EQ(__get_time_zone(r.zone), OPRT_OK);
        const sum_zone_t summer{static_cast<uint32_t>(utc - 86400), static_cast<uint32_t>(utc + 86400)};
        ASSERT_EQ(uni_set_sum_zone_tbl(r.summer ? &summer : nullptr, r.summer ? 1 : 0), OPRT_OK);
        const uint64_t want = static_cast<uint64_t>(utc) * 1000 + 1250;
        EXPECT_EQ(want, uni_time_get_posix_ms());
        EXPECT_EQ(want, uni_time_get_frame_ms());
        // the local time read back is the device clock's
        uni_posix_tm tm;
        ASSERT_EQ(uni_local_time_get_custom(0, &tm), 0);
        EXPECT_EQ(t0 + 1, static_cast<int64_t>(uni_mktime(&tm)));
        // the cloud reached: its UTC, whole seconds, moves no frame time
        clk.advance_ms(2000);
        ASSERT_EQ(uni_time_set_posix(static_cast<uint32_t>(utc + 3), 1), OPRT_OK);
        EXPECT_EQ(want + 2000, uni_time_get_frame_ms()) << "the cloud's time moved the frame clock";
    }
    uni_set_sum_zone_tbl(nullptr, 0);
    __get_time_zone("+00:00");
    restore_clocks();
}

// After a start with the cloud away the SDK clock counts from 1970: no
// time is known. It is known once the cloud's time comes, or once the
// indoor unit's dated order is read in a zone (given before the order, or
// after it and read again then); an order read with no zone is not.
TEST(UniTime, TheTimeIsKnownOnlyFromTheCloudOrAnOrderReadInAZone) {
    const uint64_t t0 = 1767315600000ull;  // 2026-01-02 01:00:00 on the device clock
    enum Step { kInit, kOrder, kZone, kCloud };
    struct Row {
        const char *what;
        std::vector<Step> steps;
        std::vector<int> known_after;  // after each step
    } rows[] = {
        {"nothing from outside", {kInit}, {0}},
        {"an order with no zone", {kInit, kOrder}, {0, 0}},
        {"an order, then the stored zone", {kInit, kOrder, kZone}, {0, 0, 1}},
        {"the stored zone, then an order", {kZone, kInit, kOrder}, {0, 0, 1}},
        {"an order before the platform, then the zone", {kOrder, kInit, kZone}, {0, 0, 1}},
        {"the cloud", {kInit, kCloud}, {0, 1}},
        {"a zone alone", {kInit, kZone}, {0, 0}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        kova_test::FakeClock clk;
        uni_time_test_as_at_start();
        clk.set_wall_ms(t0);
        for (size_t i = 0; i < r.steps.size(); ++i) {
            switch (r.steps[i]) {
            case kInit: ASSERT_EQ(uni_time_init(), OPRT_OK); break;
            case kOrder: ASSERT_EQ(uni_time_set_device_ms(t0), OPRT_OK); break;
            case kZone: ASSERT_EQ(__get_time_zone("+08:00"), OPRT_OK); break;
            case kCloud: ASSERT_EQ(uni_time_set_posix(static_cast<uint32_t>(t0 / 1000), 1), OPRT_OK); break;
            }
            EXPECT_EQ(r.known_after[i], uni_time_is_known()) << "after step " << i;
        }
    }
    __get_time_zone("+00:00");
    restore_clocks();
}

// The indoor unit's clock runs with the offset the station last gave it; a
// summer-time change while the station is offline passes it by. After a
// restart with the cloud away its dated order is read with that kept
// offset, not with the summer table in force now: summer time ended
// offline (the unit an hour ahead of the zone's local time), and a restart
// inside the hour shown twice with the unit set after the change. With no
// offset kept the zone and table read it as before.
TEST(UniTime, TheIndoorUnitsDateIsReadWithTheOffsetItWasLastGiven) {
    const sum_zone_t europe{static_cast<uint32_t>(utc_of(2026, 3, 29, 1, 0)),
                            static_cast<uint32_t>(utc_of(2026, 10, 25, 1, 0) - 1)};
    struct Row {
        const char *what;
        int32_t kept;  // TIME_ZONE_UNSET: none kept
        int64_t utc;
    } rows[] = {
        {"given in summer, summer ended offline", 7200, utc_of(2026, 10, 27, 9, 0)},
        {"given in winter, restart in the hour shown twice", 3600, utc_of(2026, 10, 25, 1, 30)},
        {"given in winter, summer began offline", 3600, utc_of(2026, 3, 30, 9, 0)},
        {"none kept: the zone and table, winter", TIME_ZONE_UNSET, utc_of(2026, 12, 1, 9, 0)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        kova_test::FakeClock clk;
        uni_time_test_as_at_start();
        ASSERT_EQ(__get_time_zone("+01:00"), OPRT_OK);
        ASSERT_EQ(uni_set_sum_zone_tbl(&europe, 1), OPRT_OK);
        ASSERT_EQ(uni_time_set_device_zone(r.kept), OPRT_OK);
        ASSERT_EQ(uni_time_init(), OPRT_OK);
        const int32_t shown = r.kept != TIME_ZONE_UNSET ? r.kept : 3600;
        const uint64_t local_ms = static_cast<uint64_t>(r.utc + shown) * 1000;
        clk.set_wall_ms(local_ms);
        ASSERT_EQ(uni_time_set_device_ms(local_ms), OPRT_OK);
        EXPECT_EQ(static_cast<uint32_t>(r.utc), uni_time_get_posix());
        EXPECT_EQ(static_cast<uint64_t>(r.utc) * 1000, uni_time_get_frame_ms());
        EXPECT_EQ(1, uni_time_is_known());
    }
    uni_time_test_as_at_start();
    uni_set_sum_zone_tbl(nullptr, 0);
    __get_time_zone("+00:00");
    restore_clocks();
}

// After a whole-house power cut the indoor unit's clock restarts at a date
// of its own, and its first dated order carries that date. A date is
// believed only when it can be the time: not before the firmware's build
// time nor before the last time the cloud gave (kept across restarts), not
// years past them, and within a day of a time the cloud gave in this run.
// A date not believed moves neither the SDK clock (the time stays unknown)
// nor the device clock that certificates are checked against.
TEST(UniTime, AnIndoorUnitsDateIsBelievedOnlyWhenItCanBeTheTime) {
    kova_test::TempBoardRoot root;
    constexpr int64_t kDay = 86400;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const int64_t build = uni_time_test_build_time();
    ASSERT_LE(build, now + kDay);
    const int64_t kept = now + 400 * kDay;  // a cloud time later than the build time
    // A restart after a power cut: the device clock restarts at 1970
    // (kRestart) or kept running on its battery at the host's time
    // (kBattery).
    enum Step { kRestart, kBattery, kCloud, kDate, kFile };
    constexpr int64_t kSame = -1;  // kCloud: the kept time stays as it was
    const std::string in_2096 = std::to_string(4000000000LL) + "\n";
    const std::string two_years_on = std::to_string(now + 730 * kDay) + "\n";
    const std::string a_year_past = std::to_string(kept + 365 * kDay) + "\n";
    const struct {
        const char *what;
        Step step;
        int64_t t;  // the date (local time, zone +00:00) or the cloud's time
        bool believed;
        const char *file;  // kFile: the kept time's file as a power cut left it (nullptr: none)
        int64_t kept_after = kSame;  // kCloud: the kept time after the answer
    } steps[] = {
        {"a restart", kRestart, 0, false, nullptr},
        {"1970-01-02 00:58", kDate, 86400 + 58 * 60, false, nullptr},
        {"2000-01-01 00:58", kDate, 946684800 + 58 * 60, false, nullptr},
        {"2099-03-04 00:58", kDate, 4076265600 + 58 * 60, false, nullptr},
        {"two days before the build time", kDate, build - 2 * kDay, false, nullptr},
        {"the real date", kDate, now, true, nullptr},
        // An answer that steps the clock is kept once another confirms it.
        {"a cloud time 400 days on", kCloud, kept, true, nullptr},
        {"the cloud's next answer", kCloud, kept, true, nullptr, kept},
        {"three days past the cloud's time", kDate, kept + 3 * kDay, false, nullptr},
        {"an hour past the cloud's time", kDate, kept + 3600, true, nullptr},
        {"a restart", kRestart, 0, false, nullptr},
        {"after the build time, before the kept time", kDate, now + 200 * kDay, false, nullptr},
        {"six years past the kept time", kDate, kept + 6 * 365 * kDay, false, nullptr},
        {"two hours past the kept time", kDate, kept + 7200, true, nullptr},
        // A wrong date that can be the time is believed, and the real date
        // after it sets the clock again: until the cloud gives the time,
        // the indoor unit's latest date is the best there is.
        {"a restart", kRestart, 0, false, nullptr},
        {"three years past the kept time", kDate, kept + 3 * 365 * kDay, true, nullptr},
        {"then the real date", kDate, kept + 7300, true, nullptr},
        {"a day before it", kDate, kept + 7300 - kDay, true, nullptr},
        {"then the real date again", kDate, kept + 7400, true, nullptr},
        // One bad answer just before a power cut: it sets the clock, but
        // the floor a restart reads stays.
        {"a cloud time three years ahead", kCloud, kept + 3 * 365 * kDay, true, nullptr},
        {"a restart", kRestart, 0, false, nullptr},
        {"the real date after a bad answer", kDate, kept + 7450, true, nullptr},
        {"a cloud time in 2096 again", kCloud, 4000000000LL, true, nullptr},
        {"then the cloud's real time", kCloud, kept + 7500, true, nullptr},
        {"and its next answer", kCloud, kept + 7500, true, nullptr, kept + 7500},
        {"a cloud time before the build time", kCloud, 86400, false, nullptr},
        {"a restart", kRestart, 0, false, nullptr},
        {"the real date after the cloud's bad times", kDate, kept + 7600, true, nullptr},
        // A kept time ahead of the cloud's answer goes down at once.
        {"a kept time a year past", kFile, 0, false, a_year_past.c_str()},
        {"a restart", kRestart, 0, false, nullptr},
        {"the cloud's time below it", kCloud, kept + 7700, true, nullptr, kept + 7700},
        // A kept time a restart cannot believe is no floor.
        {"a kept time in 2096", kFile, 0, false, in_2096.c_str()},
        {"a restart", kRestart, 0, false, nullptr},
        {"the real date under a kept time in 2096", kDate, kept + 7800, true, nullptr},
        {"a kept time two years on", kFile, 0, false, two_years_on.c_str()},
        {"a restart on a battery-kept clock", kBattery, 0, false, nullptr},
        {"the real date under a kept time ahead of the clock", kDate, now + 10 * kDay, true, nullptr},
        {"a restart with the clock at 1970", kRestart, 0, false, nullptr},
        {"the same date under the floor", kDate, now + 10 * kDay, false, nullptr},
        // The kept time's file as a power cut or a bad flash leaves it.
        {"a kept time that is no number", kFile, 0, false, "12ab\n"},
        {"a restart", kRestart, 0, false, nullptr},
        {"1970-01-02 00:58 with no floor but the build time", kDate, 86400 + 58 * 60, false, nullptr},
        {"the real date with no floor but the build time", kDate, now, true, nullptr},
        {"an empty kept time", kFile, 0, false, ""},
        {"a restart", kRestart, 0, false, nullptr},
        {"the real date over an empty kept time", kDate, now, true, nullptr},
        {"no kept time", kFile, 0, false, nullptr},
        {"a restart", kRestart, 0, false, nullptr},
        {"the real date with no kept time", kDate, now, true, nullptr},
    };
    bool cloud_this_run = false;  // a date then leaves the SDK clock on the cloud's time
    for (const auto &st : steps) {
        SCOPED_TRACE(st.what);
        switch (st.step) {
        case kRestart:
        case kBattery:
            cloud_this_run = false;
            uni_time_test_as_at_start();
            restore_clocks();
            if (st.step == kRestart) board_set_wall_ms(5000);
            ASSERT_EQ(uni_time_init(), OPRT_OK);
            ASSERT_EQ(__get_time_zone("+00:00"), OPRT_OK);  // as stored
            EXPECT_EQ(uni_time_is_known(), 0);
            break;
        case kCloud: {
            const uint64_t mono = board_monotonic_ms();
            const long long before = kept_now();
            const uint64_t sdk_before = uni_time_get_posix_ms();
            uni_time_set_posix_answer(static_cast<uint32_t>(st.t), mono, mono);
            const long long v = kept_now();
            if (st.believed) {
                cloud_this_run = true;
                EXPECT_EQ(v, st.kept_after == kSame ? before : st.kept_after) << "the kept time";
                EXPECT_NEAR(static_cast<double>(uni_time_get_posix_ms()), static_cast<double>(st.t) * 1000, 2000.0);
            } else {
                EXPECT_EQ(v, before) << "a cloud time that cannot be the time was kept";
                EXPECT_NEAR(static_cast<double>(uni_time_get_posix_ms()), static_cast<double>(sdk_before), 2000.0)
                    << "a cloud time that cannot be the time set the clock";
            }
            break;
        }
        case kFile:
            if (st.file == nullptr) {
                board_unlink("/DeviceInfo/kova/known_time");
            } else {
                FILE *f = board_fopen("/DeviceInfo/kova/known_time", "we");
                ASSERT_NE(f, nullptr);
                fputs(st.file, f);
                fclose(f);
            }
            break;
        case kDate: {
            const int known_before = uni_time_is_known();
            const uint64_t sdk_before = uni_time_get_posix_ms(), wall_before = board_wall_ms();
            const op_ret r = uni_time_set_device_date_ms(static_cast<uint64_t>(st.t) * 1000);
            if (st.believed) {
                EXPECT_EQ(r, OPRT_OK);
                EXPECT_EQ(uni_time_is_known(), 1);
                EXPECT_NEAR(static_cast<double>(board_wall_ms()), static_cast<double>(st.t) * 1000, 2000.0);
                if (!cloud_this_run)
                    EXPECT_NEAR(static_cast<double>(uni_time_get_posix_ms()), static_cast<double>(st.t) * 1000, 2000.0)
                        << "the SDK clock, that timers and rings read, did not take the date";
            } else {
                EXPECT_EQ(r, OPRT_INVALID_PARM);
                EXPECT_EQ(uni_time_is_known(), known_before) << "a date not believed made the time known";
                EXPECT_NEAR(static_cast<double>(uni_time_get_posix_ms()), static_cast<double>(sdk_before), 2000.0);
                EXPECT_NEAR(static_cast<double>(board_wall_ms()), static_cast<double>(wall_before), 2000.0)
                    << "the device clock took a date not believed";
            }
            break;
        }
        }
    }
    uni_time_test_as_at_start();
    __get_time_zone("+00:00");
    restore_clocks();
}

}  // namespace
