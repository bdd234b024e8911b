// The board seam on the host board: path mapping, commands, reboot, clocks.
#include "test_board.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using kova_test::TempBoardRoot;

TEST(BoardPaths, MapsAbsolutePathsUnderTheRootAndRefusesEscapes) {
    TempBoardRoot root;
    struct Row {
        const char *dev;
        const char *expect;  // nullptr: refused with EACCES; "=": unchanged
    } rows[] = {
        {"/DeviceInfo/device.conf", "/DeviceInfo/device.conf"},
        {"/mnt/sdcard/DVR/../DCIM", "/mnt/sdcard/DCIM"},
        {"//etc///wpa.conf", "/etc/wpa.conf"},
        {"/", ""},
        {"/..", nullptr},
        {"/mnt/../../etc/passwd", nullptr},
        {"/dev/null", "="},
        {"/dev/urandom", "="},
        {"/proc/self/status", "="},
        {"relative/file", "="},
        {"../up", nullptr},
    };
    for (const Row &r : rows) {
        char out[4096];
        int rc = board_map_path(r.dev, out, sizeof out);
        if (!r.expect) {
            EXPECT_EQ(-1, rc) << r.dev;
            EXPECT_EQ(EACCES, errno) << r.dev;
        } else if (std::strcmp(r.expect, "=") == 0) {
            ASSERT_EQ(0, rc) << r.dev;
            EXPECT_STREQ(r.dev, out);
        } else {
            ASSERT_EQ(0, rc) << r.dev;
            EXPECT_EQ(root.dir() + r.expect, out) << r.dev;
        }
    }
    char small[8];
    EXPECT_EQ(-1, board_map_path("/DeviceInfo/device.conf", small, sizeof small));
    EXPECT_EQ(ENAMETOOLONG, errno);
}

TEST(BoardCommands, RunsWithMappedPathsAndLogsTheDeviceForm) {
    TempBoardRoot root;
    root.write("/etc/greeting", "hello\n");
    FILE *fp = board_popen("cat /etc/greeting", "r");
    ASSERT_NE(nullptr, fp);
    char line[64] = {0};
    ASSERT_NE(nullptr, fgets(line, sizeof line, fp));
    EXPECT_STREQ("hello\n", line);
    EXPECT_EQ(0, board_pclose(fp));
    EXPECT_NE(std::string::npos, root.read("/run/commands.log").find("cat /etc/greeting\n"));

    EXPECT_EQ(0, board_system("echo 1 > /sys/class/gpio/export"));
    EXPECT_EQ("1\n", root.read("/sys/class/gpio/export"));
    EXPECT_EQ(-1, board_system("cat /../../etc/passwd"));
}

TEST(BoardPower, RebootEndsTheProcessWith86) {
    TempBoardRoot root;
    EXPECT_EXIT(board_reboot("test reason"), ::testing::ExitedWithCode(86), "");
    EXPECT_NE(std::string::npos, root.read("/run/reboot.log").find("reboot test reason"));
}

TEST(BoardClock, ReplacedClockDrivesATimedWait) {
    kova_test::FakeClock clock;
    uint64_t t0 = board_monotonic_ms();
    std::atomic<bool> woke{false};
    std::thread t([&] {
        board_sleep_ms(600000);  // ten minutes of board time
        woke = true;
    });
    ASSERT_TRUE(clock.wait_sleepers(1));
    EXPECT_FALSE(woke.load());
    clock.advance_ms(599999);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke.load());
    clock.advance_ms(1);
    t.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(t0 + 600000, board_monotonic_ms());
}

}  // namespace
