// The integrity check at start: "md5sum -c /customer/StationMD5" through the
// board's shell. The test brings its own md5sum stand-in (the real tool, with
// the list's device paths moved under the board root), so the verdicts come
// from real checksums.
#include "app_startup.h"
#include "test_board.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// md5 of "station program\n" and of "door\n", by md5sum(1).
const char kAppSum[] = "428b4ddcbf82401080c26508fe0a659d";
const char kDoorSum[] = "90644f48b1b00aee8df23f958cf26ab4";

class Md5Check : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = root_.dir() + "-bin";
        std::filesystem::create_directories(bin_);
        write_tool(
            "#!/bin/sh\n"
            "# md5sum -c LIST with the list's device paths under the board root\n"
            "[ \"$1\" = \"-c\" ] || exec md5sum \"$@\"\n"
            "sed -e \"s#  /#  $KOVA_BOARD_ROOT/#\" -e \"s# \\*/# *$KOVA_BOARD_ROOT/#\" \"$2\" | /usr/bin/md5sum -c -\n");
        setenv("KOVA_BOARD_BIN", bin_.c_str(), 1);
        root_.write("/customer/app", "station program\n");
        root_.write("/customer/door.bmp", "door\n");
    }
    void TearDown() override {
        unsetenv("KOVA_BOARD_BIN");
        std::error_code ec;
        std::filesystem::remove_all(bin_, ec);
    }
    void write_tool(const std::string &text) {
        std::string p = bin_ + "/md5sum";
        std::ofstream(p, std::ios::trunc) << text;
        chmod(p.c_str(), 0755);
    }

    kova_test::TempBoardRoot root_;
    std::string bin_;
};

TEST_F(Md5Check, VectorsComeFromTheRealTool) {
    // The sums above are what md5sum prints for the two files.
    root_.write("/customer/StationMD5",
                std::string(kAppSum) + "  /customer/app\n" + kDoorSum + "  /customer/door.bmp\n");
    EXPECT_EQ(0, CheckApplicationMD5());
}

TEST_F(Md5Check, Outcomes) {
    struct Case {
        const char *what;
        const char *list;  // nullptr: no list at all
        int want;
    } cases[] = {
        {"every file intact", "@APP  /customer/app\n@DOOR  /customer/door.bmp\n", 0},
        {"binary-mode marker", "@APP */customer/app\n", 0},
        {"a changed file", "@APP  /customer/app\n@APP  /customer/door.bmp\n", -1},
        {"a missing file", "@APP  /customer/app\n@DOOR  /customer/gone.bin\n", -1},
        {"no list", nullptr, -1},
        {"an empty list", "", 0},
        {"a warning line only", "not a checksum line\n@APP  /customer/app\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(root_.host("/customer/StationMD5"));
        if (c.list) {
            std::string l = c.list;
            for (auto [k, v] : {std::pair<std::string, std::string>{"@APP", kAppSum}, {"@DOOR", kDoorSum}})
                for (size_t p; (p = l.find(k)) != std::string::npos;) l.replace(p, k.size(), v);
            root_.write("/customer/StationMD5", l);
        }
        EXPECT_EQ(c.want, CheckApplicationMD5());
    }
    EXPECT_NE(std::string::npos, root_.read("/run/commands.log").find("md5sum -c /customer/StationMD5\n"));
}

TEST_F(Md5Check, AToolThatCannotRunIsAFailure) {
    root_.write("/customer/StationMD5", std::string(kAppSum) + "  /customer/app\n");
    // What a shell says when the tool is not there.
    write_tool("#!/bin/sh\necho \"sh: 1: md5sum: not found\" >&2\nexit 127\n");
    EXPECT_EQ(-1, CheckApplicationMD5());
    // A tool that prints something, but no verdict for the listed file.
    write_tool("#!/bin/sh\necho \"md5sum: standard input: read error\"\n");
    EXPECT_EQ(-1, CheckApplicationMD5());
}

// The host board's own md5sum stand-in on a freshly laid root, whose
// checksum list names the installed files: the three outcomes of the check.
TEST(Md5CheckOnLaidRoot, IntactChangedAndMissingFiles) {
    struct Row {
        const char *what;
        void (*spoil)(const kova_test::TempBoardRoot &);
        int want;
    } rows[] = {
        {"every listed file intact", [](const kova_test::TempBoardRoot &) {}, 0},
        {"a changed file", [](const kova_test::TempBoardRoot &r) { r.write("/customer/ko/rtl8188f.ko", "changed\n"); },
         -1},
        {"a missing file",
         [](const kova_test::TempBoardRoot &r) { std::filesystem::remove(r.host("/customer/hostapd")); }, -1},
        {"no list",
         [](const kova_test::TempBoardRoot &r) { std::filesystem::remove(r.host("/customer/StationMD5")); }, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        kova_test::TempBoardRoot root;
        ASSERT_NE(std::string::npos, root.read("/customer/StationMD5").find("  /customer/")) << "laid list";
        r.spoil(root);
        testing::internal::CaptureStdout();
        int got = CheckApplicationMD5();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.want, got) << out;
        // Every line of the tool's output is echoed, in the form that names
        // the check (plain text: the output is no terminal).
        if (r.want == 0) {
            EXPECT_NE(std::string::npos, out.find("[CheckApplicationMD5] /customer/hostapd: OK\n")) << out;
            EXPECT_EQ(std::string::npos, out.find('\033')) << out;
        }
        EXPECT_NE(std::string::npos, out.find(r.want == 0 ? "MD5 Check Success" : "MD5 Check Fail")) << out;
    }
}

}  // namespace
