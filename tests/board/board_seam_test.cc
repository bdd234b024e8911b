// The board seam on the host board: path mapping, commands, reboot, clocks.
#include "test_board.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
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

// What a command prints reads in device form: every copy of the root is
// taken out, in one pass as sed's "s#ROOT##g" would (a copy the removal
// of another brings together stays), wherever the pipe cuts the output;
// the command's exit status comes back.
TEST(BoardCommands, OutputReadsInDeviceForm) {
    TempBoardRoot root;
    const std::string host = root.dir();
    std::string many, want;
    for (int i = 0; i < 2000; ++i) {
        many += host + "/card/" + std::to_string(i) + "\n";
        want += "/card/" + std::to_string(i) + "\n";
    }
    const std::string half = host.substr(0, host.size() / 2);
    many += half + host + host.substr(host.size() / 2) + " end";
    want += host + " end";
    root.write("/etc/paths", many);
    FILE *fp = board_popen("cat /etc/paths", "r");
    ASSERT_NE(nullptr, fp);
    std::string out;
    char buf[97];
    for (size_t n; (n = fread(buf, 1, sizeof buf, fp)) > 0;) out.append(buf, n);
    EXPECT_EQ(0, board_pclose(fp));
    EXPECT_EQ(want, out);

    fp = board_popen("cat /etc/none; exit 3", "r");
    ASSERT_NE(nullptr, fp);
    while (fread(buf, 1, sizeof buf, fp) > 0) {
    }
    const int st = board_pclose(fp);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(3, WEXITSTATUS(st));
}

TEST(BoardPower, RebootEndsTheProcessWith86) {
    TempBoardRoot root;
    // The device clock at 2026-03-04 05:06:07.089 (the station's local
    // time), standing still, in the child alone.
    EXPECT_EXIT(
        {
            kova_test::FakeClock clock(1000000000ull, 1772600767089ull * 1000000ull);
            board_reboot("test reason");
        },
        ::testing::ExitedWithCode(86), "");
    EXPECT_EQ("2026-03-04 05:06:07.089 (device clock) reboot test reason\n", root.read("/run/reboot.log").substr(0, 60));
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

namespace {

TEST(BoardRoot, LayingMakesTheDerivedFiles) {
    kova_test::TempBoardRoot root;
    // The firmware version file: the text and its zero byte.
    EXPECT_EQ(std::string("2.2.16\0", 7), root.read("/etc/Fw.conf"));
    // The identity in the station's INI form.
    std::string conf = root.read("/DeviceInfo/device.conf");
    EXPECT_NE(std::string::npos, conf.find("[Kova]\n"));
    EXPECT_NE(std::string::npos, conf.find("\nUUID=kova"));
    EXPECT_NE(std::string::npos, conf.find("\nAUTHKEY="));
    // The checksum list names device paths, one customer file per line,
    // with the sums of RFC 1321 (the empty text and "abc" as anchors).
    std::string list = root.read("/customer/StationMD5");
    EXPECT_NE(std::string::npos, list.find("  /customer/ko/kdrv_sdmmc.ko\n")) << list;
    EXPECT_EQ(std::string::npos, list.find("StationMD5"));
    EXPECT_EQ(std::string::npos, list.find(root.dir()));
    kova_test::TempBoardRoot fresh;
    // Lay a root from a template holding those two files only.
    std::string tdir = fresh.dir() + "/tmpl";
    fresh.write("/tmpl/customer/empty", "");
    fresh.write("/tmpl/customer/abc", "abc");
    fresh.write("/tmpl/dev/.keep", "");
    setenv("KOVA_BOARD_TEMPLATE", tdir.c_str(), 1);
    std::string laid = fresh.dir() + "/laid";
    ASSERT_EQ(0, board_host_lay_root(laid.c_str()));
    unsetenv("KOVA_BOARD_TEMPLATE");
    EXPECT_EQ(
        "900150983cd24fb0d6963f7d28e17f72  /customer/abc\n"
        "d41d8cd98f00b204e9800998ecf8427e  /customer/empty\n",
        fresh.read("/laid/customer/StationMD5"));
    EXPECT_NE(0, access((laid + "/dev/.keep").c_str(), F_OK)) << ".keep files are not laid";
    EXPECT_EQ(0, access((laid + "/dev").c_str(), F_OK));
    EXPECT_EQ(0, access((laid + "/usr/bin/flashcp").c_str(), X_OK));
    EXPECT_EQ(0, access((laid + "/bin/busybox").c_str(), X_OK));

    // A folder that holds files but is no board root is never emptied.
    fresh.write("/precious/file", "keep me");
    EXPECT_EQ(-1, board_host_lay_root((fresh.dir() + "/precious").c_str()));
    EXPECT_EQ(ENOTEMPTY, errno);
    EXPECT_EQ("keep me", fresh.read("/precious/file"));
    // An earlier board root is laid again from scratch.
    fresh.write("/laid/mnt/sdcard/old", "x");
    ASSERT_EQ(0, board_host_lay_root(laid.c_str()));
    EXPECT_NE(0, access((laid + "/mnt/sdcard/old").c_str(), F_OK));
    EXPECT_EQ(-1, board_host_lay_root("/"));
}

}  // namespace
