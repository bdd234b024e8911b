// The card monitor: data point 110, the first start of the recorder, low
// space, and the oldest-first deletion with its skip table.
#include <gtest/gtest.h>

#include <filesystem>

#include "kova_stream_storage.h"
#include "ss_fault_ops.h"
#include "ss_state.h"
#include "ss_test_hooks.h"
#include "ss_test_util.h"
#include "test_board.h"

using namespace ss_test;
namespace fs = std::filesystem;

namespace {

// The card as the hooks below report it. A test changes its fields between rounds and reads back
// what the monitor did. The defaults describe a writable card with 500000 KB free, well above the
// 102400 KB at which nothing is deleted.
struct Card {
    int state = 1;
    uint32_t free_kb = 500000;
    int mode = 2;
    int remounts = 0;
    // Counts the calls of the capacity hook, so a test can tell in how many rounds the monitor
    // looked at the free space.
    int capacity_reads = 0;
    // Values passed to the data point sink, in order of arrival. Comparing the whole vector also
    // catches a value that was reported twice.
    std::vector<int> dp;
};
Card g_card;

// The lambdas capture nothing because the table holds plain function pointers. They reach the
// simulated card through the global g_card instead.
const KovaSsCardHooks kHooks = {
    [] { return g_card.state; },
    []() -> const char * { return "/mnt/sdcard"; },
    [](uint32_t *t, uint32_t *u, uint32_t *f) {
        ++g_card.capacity_reads;
        *t = 1000000;
        *f = g_card.free_kb;
        *u = *t - *f;
        return 0;
    },
    [] { return g_card.mode; },
    [] {
        ++g_card.remounts;
        return 0;
    },
};

struct LocalDateStr {
    std::string path;
};
// Gives the day folder of a UTC second through the storage's own local_date, so events land where
// the deletion walk looks for them. With UTC as the zone, 1714521600 becomes 2024/05/01.
LocalDateStr date_of(uint32_t t) {
    kova_ss::LocalDate d = kova_ss::local_date(t);
    char b[16];
    snprintf(b, sizeof b, "%04d/%02d/%02d", d.year, d.month, d.day);
    return {b};
}

constexpr uint64_t kNowMs = 1750000000000ull;  // 2025-06-15

// Each test drives the monitor by hand through rounds(), while a ticker thread keeps the fake
// clock moving. The ticker uses clock and stop_ticking, so it has to be joined before those
// members are destroyed.
class SsMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake clock runs (5 ms a real millisecond), so that the
        // deletion's retry pauses and the recorder's idle sleeps end.
        ticker = std::thread([this] {
            while (!stop_ticking.load()) {
                clock.advance_ms(5);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // g_card is a global and outlives the fixture. Without a fresh value, reports and counters
        // of the previous test would show up in the next one.
        g_card = Card{};
        fs::create_directories(root.host("/mnt/sdcard"));
        kova_ss::set_dp110_sink([](int v) { g_card.dp.push_back(v); });
        ASSERT_EQ(0, kova_ipc_ss_set_card_hooks(&kHooks));
        StreamMediaInfo info = media_info(25, 25);
        kova_ss::test_configure("/mnt/sdcard", &info, 500);
    }
    void TearDown() override {
        // The storage is reset while the ticker still runs, because sleeps on the fake clock end
        // only when time moves. The ticker is stopped last for that reason.
        kova_ss::test_reset();
        kova_ipc_ss_set_card_hooks(nullptr);
        kova_ss::set_file_ops(nullptr);
        kova_ss::set_dp110_sink(nullptr);
        stop_ticking = true;
        ticker.join();
    }
    // Runs the rounds on the test's own thread, so a check that follows sees the state after
    // exactly n of them.
    void rounds(int n) {
        for (int i = 0; i < n; ++i) kova_ss::test_monitor_round();
    }
    // An event directory with one small slice.
    void event(const std::string &day, uint32_t start, uint32_t dur = 30) {
        char name[32];
        // The name is the start second and a duration of at least four digits: 1704067200 and 30
        // give 1704067200_0030. A duration of 0 gives _0000, the name of an event that has not
        // ended.
        snprintf(name, sizeof name, "/%u_%04u", start, dur);
        const std::string dir = dcim() + "/" + day + name;
        fs::create_directories(dir);
        std::ofstream(dir + "/0000.media") << "x";
        std::ofstream(dir + "/.info") << "{}";
    }
    std::string dcim() const { return root.host("/mnt/sdcard/DCIM"); }

    kova_test::TempBoardRoot root;
    kova_test::FakeClock clock{1000000000ull, kNowMs * 1000000ull};
    std::atomic<bool> stop_ticking{false};
    std::thread ticker;
};

TEST_F(SsMonitor, CardStatesAreReportedAndTheFirstWritableCardStartsRecordingOnce) {
    g_card.state = 5;
    rounds(1);
    EXPECT_EQ((std::vector<int>{5}), g_card.dp);
    EXPECT_NE(2u, kova_ss::mgr().init_state.load());
    g_card.state = 1;
    rounds(1);
    EXPECT_EQ((std::vector<int>{5, 1}), g_card.dp);
    EXPECT_EQ(2u, kova_ss::mgr().init_state.load()) << "the recorder is ready";
    EXPECT_TRUE(fs::is_directory(dcim()));
    EXPECT_EQ(2u, kova_ss::mgr().write_mode.load());
    EXPECT_FALSE(fs::exists(root.host("/mnt/sdcard/.kova_sd_test"))) << "the write test cleans up";
    g_card.state = 2;  // read-only remount
    rounds(1);
    EXPECT_EQ((std::vector<int>{5, 1, 2}), g_card.dp);
    EXPECT_EQ(0u, kova_ss::mgr().write_mode.load()) << "a lost card stops recording";
    g_card.state = 1;
    g_card.mode = 1;
    // Three rounds with an unchanged card add a single 1 to the reports: a state is reported when
    // it changes, not once a round. The new mode is taken over when the card comes back.
    rounds(3);
    EXPECT_EQ((std::vector<int>{5, 1, 2, 1}), g_card.dp);
    EXPECT_EQ(1u, kova_ss::mgr().write_mode.load());
}

TEST_F(SsMonitor, FailedWriteTestOnAFullCardReportsThree) {
    kova_ss::set_file_ops(&fault_ops());
    // The fault state is a static shared by the tests that use this table, so it is cleared before
    // a failure is chosen.
    fault_reset();
    // With folder creation failing, the write test cannot pass. The free space then decides
    // between the two reports: 10000 KB gives 3, 50000 KB gives 2.
    fault().fail_op = "mkdirs";
    g_card.free_kb = 10000;
    rounds(1);
    ASSERT_FALSE(g_card.dp.empty());
    EXPECT_EQ(3, g_card.dp[0]);
    g_card.free_kb = 50000;
    rounds(1);
    EXPECT_EQ(2, g_card.dp.back()) << "a failed test with room is 2";
}

TEST_F(SsMonitor, LowSpaceReportsTwoOnceThenDeletesFromTheNextCapacityRound) {
    for (int i = 0; i < 6; ++i) event("2024/01/01", 1704067200u + i * 600u);
    g_card.free_kb = 15000;
    rounds(1);  // capacity round 0: low space reported, nothing deleted
    EXPECT_EQ((std::vector<int>{1, 2}), g_card.dp);
    EXPECT_EQ(6u, event_dirs(dcim()).size());
    rounds(9);
    EXPECT_EQ(6u, event_dirs(dcim()).size());
    rounds(1);  // round 10 deletes; each deleted event makes the next round check at once
    EXPECT_EQ(5u, event_dirs(dcim()).size());
    EXPECT_FALSE(fs::exists(dcim() + "/2024/01/01/1704067200_0030")) << "oldest first";
    rounds(1);
    EXPECT_EQ(4u, event_dirs(dcim()).size()) << "a deletion rechecks at once";
    g_card.free_kb = 25000;
    rounds(25);
    EXPECT_EQ((std::vector<int>{1, 2, 1}), g_card.dp) << "normal again above 20480 KB, reported once";
    g_card.free_kb = 200000;
    // Counted only now, because 25000 KB is still in the range where events are deleted, so the
    // rounds before may have removed some.
    const size_t left = event_dirs(dcim()).size();
    rounds(30);
    EXPECT_EQ(left, event_dirs(dcim()).size()) << "nothing is deleted with 100 MB free";
}

TEST_F(SsMonitor, ModerateSpaceDeletesWithoutReportsUntilNothingIsLeft) {
    for (int i = 0; i < 4; ++i) event("2024/02/10", 1707523200u + i * 600u);
    // Lies between the two limits: above 20480 KB, so low space is not reported, and below 102400
    // KB, so events are deleted, here already in the first round.
    g_card.free_kb = 30000;
    rounds(1);
    EXPECT_EQ((std::vector<int>{1}), g_card.dp);
    EXPECT_EQ(3u, event_dirs(dcim()).size());
    rounds(3);  // each deleted event makes the next round check again
    EXPECT_EQ(0u, event_dirs(dcim()).size());
    EXPECT_EQ((std::vector<int>{1}), g_card.dp);
    const int reads = g_card.capacity_reads;
    // The first of these rounds still checks the space, because the last deletion asked for it. It
    // removes the empty day, which does not ask for another check, so the other four rounds read
    // nothing.
    rounds(5);  // the empty day went (3): back to every tenth round
    EXPECT_EQ(reads + 1, g_card.capacity_reads);
}

TEST_F(SsMonitor, AHundredMegabytesFreeDeletesNothing) {
    event("2024/02/10", 1707523200u);
    // Exactly 100 * 1024 KB, the first value at which nothing is deleted. The 25 rounds take in
    // the capacity rounds 0, 10 and 20.
    g_card.free_kb = 102400;
    rounds(25);
    EXPECT_EQ(1u, event_dirs(dcim()).size());
    EXPECT_EQ((std::vector<int>{1}), g_card.dp);
}

TEST_F(SsMonitor, DeletionWalksOldestFirstAndRemovesEmptyParents) {
    StreamMediaInfo info = media_info(25, 25);
    ASSERT_EQ(0, kova_ss::test_ready("/mnt/sdcard", &info, 500));
    event("2023/12/31", 1703980800u);
    event("2023/12/31", 1703990000u);
    event("2024/01/01", 1704067200u);
    fs::create_directories(dcim() + "/2023/12/30");  // an empty day
    std::ofstream(dcim() + "/2023/12/123") << "a file among the days";
    fs::create_directories(dcim() + "/20240314");     // the application's pictures
    std::ofstream(dcim() + "/20240314/123456.BMP") << "bmp";
    std::vector<int> results;
    // Each call does one step of the walk and returns what it did. The walk is over at 0 or 5, and
    // the bound of 20 keeps a walk that never ends from hanging the test.
    for (int i = 0; i < 20; ++i) {
        int r = kova_ipc_ss_delete_oldest_event();
        results.push_back(r);
        if (r == 0 || r == 5) break;
    }
    // day 30 empty (3), two events (4 4), day 31 empty (3), month 12 holds
    // only a file: its removal fails (6) and it is passed over, the year
    // follows; then 2024 down to its event; then the picture folder.
    EXPECT_EQ(3, results[0]);
    EXPECT_EQ(4, results[1]);
    EXPECT_EQ(4, results[2]);
    EXPECT_EQ(3, results[3]);
    EXPECT_FALSE(fs::exists(dcim() + "/2023/12/31"));
    EXPECT_TRUE(fs::exists(dcim() + "/2023/12/123")) << "files are never deleted by the walk";
    EXPECT_FALSE(fs::exists(dcim() + "/2024/01/01/1704067200_0030"));
    EXPECT_TRUE(fs::exists(dcim() + "/20240314/123456.BMP"));
    EXPECT_LE(results.size(), 15u) << "the walk does not stall";
}

TEST_F(SsMonitor, EventsInUseAreNotDeleted) {
    StreamMediaInfo info = media_info(25, 25);
    ASSERT_EQ(0, kova_ss::test_ready("/mnt/sdcard", &info, 500));
    // Recording right now (within its longest duration).
    event("2025/06/15", static_cast<uint32_t>(kNowMs / 1000) - 100, 0);
    // The name has duration 0 and starts 100 seconds before the fake wall time, so the event
    // counts as still being recorded.
    EXPECT_EQ(5, kova_ipc_ss_delete_oldest_event());
    fs::remove_all(dcim());
    // Being downloaded.
    event("2024/03/01", 1709251200u);
    event("2024/03/01", 1709260000u);
    SsPbFragment req{0, 1709251200u, 1709251230u};
    ASSERT_EQ(0, kova_ipc_ss_donwload_pre(3, &req));
    // The second event of the day is free, yet it is not deleted either: the walk stops at the
    // oldest event in use instead of passing it over.
    EXPECT_EQ(5, kova_ipc_ss_delete_oldest_event());
    EXPECT_EQ(0, kova_ipc_ss_download_set_status(3, SS_DL_CANCEL));
    EXPECT_EQ(4, kova_ipc_ss_delete_oldest_event());
}

TEST_F(SsMonitor, EventsThatCannotBeRemovedAreSkippedThenTheirDay) {
    StreamMediaInfo info = media_info(25, 25);
    ASSERT_EQ(0, kova_ss::test_ready("/mnt/sdcard", &info, 500));
    // Six stuck events are one more than the five failures that make the walk give up a day, so
    // the sixth is never tried.
    for (int i = 0; i < 6; ++i) {
        event("2024/04/01", 1711929600u + i * 100);
        // A non-empty folder inside makes the event impossible to remove.
        char sub[64];
        snprintf(sub, sizeof sub, "/2024/04/01/%u_0030/stuck/x", 1711929600u + i * 100);
        fs::create_directories(dcim() + sub);
    }
    event("2024/04/02", 1712016000u);
    std::vector<int> results;
    for (int i = 0; i < 12; ++i) {
        int r = kova_ipc_ss_delete_oldest_event();
        results.push_back(r);
        if (r == 4) break;
    }
    // Five failures under the day pass the day over; the next day's event goes.
    EXPECT_EQ((std::vector<int>{6, 6, 6, 6, 6, 4}), results);
    EXPECT_FALSE(fs::exists(dcim() + "/2024/04/02/1712016000_0030"));
}

TEST_F(SsMonitor, FileSystemErrorsRemountAndReportAfterTen) {
    StreamMediaInfo info = media_info(25, 25);
    ASSERT_EQ(0, kova_ss::test_ready("/mnt/sdcard", &info, 500));
    kova_ss::mgr().real_started = true;
    // Per year: the event, then its day, month and year fail to go (4).
    for (int y = 0; y < 3; ++y) {
        const uint32_t start = 1714521600u + y * 366u * 86400u;
        const LocalDateStr d = date_of(start);
        event(d.path, start);
        // The nested folder keeps the event from being removed, and the event in turn keeps its
        // day, month and year from going. That makes 4 errors a year and 12 over the three years.
        fs::create_directories(dcim() + "/" + d.path + "/" + std::to_string(start) + "_0030/stuck/x");
    }
    // Above the low space limit of 20480 KB, so the 2 expected below can come only from the
    // errors.
    g_card.free_kb = 25000;
    // Each block of ten rounds holds one capacity round, which makes one failing deletion and one
    // remount, hence 12 remounts.
    for (int i = 0; i < 12; ++i) rounds(10);
    EXPECT_EQ(12, g_card.remounts);
    EXPECT_EQ((std::vector<int>{1, 2}), g_card.dp) << "more than ten errors report 2";
}

}  // namespace
