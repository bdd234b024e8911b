// GPIO through the sysfs files under the board root.
#include "app_gpio.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

// getline drops the newline it splits at, so the newline after the last command adds no empty
// entry and an empty log gives an empty list. That lets the tests compare whole lists and sizes.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream is(text);
    std::string l;
    while (std::getline(is, l)) out.push_back(l);
    return out;
}

// gtest builds a new fixture object for each test, so every test works on its own board root.
class Gpio : public ::testing::Test {
protected:
    void SetUp() override {
        // The kernel makes gpioN/ when a line is exported; the host root
        // holds the lines of this board from the start.
        for (int g : {17, 54, 55, 56, 57, 58, 59})
            std::filesystem::create_directories(root_.host("/sys/class/gpio/gpio" + std::to_string(g)));
    }
    std::string log() const { return root_.read("/run/commands.log"); }

    kova_test::TempBoardRoot root_;
};

TEST_F(Gpio, StartUpExportsTheLinesAndLeavesAudioOnTheIndoorUnit) {
    GpioInit();
    std::vector<std::string> want;
    for (int g : {17, 54, 55, 56, 57, 58, 59}) want.push_back("echo " + std::to_string(g) + " > /sys/class/gpio/export");
    for (int g = 54; g <= 59; ++g) want.push_back("echo in > /sys/class/gpio/gpio" + std::to_string(g) + "/direction");
    want.push_back("echo out > /sys/class/gpio/gpio17/direction");
    want.push_back("echo 1 > /sys/class/gpio/gpio17/value");
    EXPECT_EQ(want, lines(log()));
    EXPECT_EQ("out\n", root_.read("/sys/class/gpio/gpio17/direction"));
    EXPECT_EQ("1\n", root_.read("/sys/class/gpio/gpio17/value"));
    for (int g = 54; g <= 59; ++g)
        EXPECT_EQ("in\n", root_.read("/sys/class/gpio/gpio" + std::to_string(g) + "/direction")) << g;
    EXPECT_EQ(1, GpioGetValue(GPIO_AUDIO_PATH));
}

TEST_F(Gpio, AudioPathRunsTheValueCommandEachTime) {
    EXPECT_EQ(0, Per_CtrAudioChannel(AUDIO_PATH_CLOUD));
    // The repeat must run its command again; skipping a path that is already set would leave one
    // log entry where two are wanted.
    EXPECT_EQ(0, Per_CtrAudioChannel(AUDIO_PATH_CLOUD));
    EXPECT_EQ((std::vector<std::string>{"echo 0 > /sys/class/gpio/gpio17/value",
                                        "echo 0 > /sys/class/gpio/gpio17/value"}),
              lines(log()));
    EXPECT_EQ("0\n", root_.read("/sys/class/gpio/gpio17/value"));
    EXPECT_EQ(0, Per_CtrAudioChannel(AUDIO_PATH_INDOOR));
    EXPECT_EQ("1\n", root_.read("/sys/class/gpio/gpio17/value"));
    // Anything else is not a path: no command at all.
    EXPECT_EQ(-1, Per_CtrAudioChannel(2));
    EXPECT_EQ(-1, Per_CtrAudioChannel(-1));
    // Two commands for the cloud path and one for the indoor path make 3, so the refused 2 and -1
    // added none.
    EXPECT_EQ(3u, lines(log()).size());
}

// 255 stands for "no value". The content has to be exactly two characters, a digit and a newline:
// "7\n" gives 7, while "10\n" is too long and "1" lacks the newline.
TEST_F(Gpio, ValueIsReadOnlyFromOneDigitAndANewline) {
    struct {
        const char *content;
        int want;
    } cases[] = {{"1\n", 1}, {"0\n", 0}, {"7\n", 7}, {"", 255}, {"10\n", 255}, {"1", 255}, {"x\n", 255}, {"\n\n", 255}};
    for (auto &c : cases) {
        root_.write("/sys/class/gpio/gpio55/value", c.content);
        EXPECT_EQ(c.want, GpioGetValue(55)) << '"' << c.content << '"';
    }
    // A line that was never exported: cat fails and prints nothing.
    EXPECT_EQ(255, GpioGetValue(3));
}

TEST_F(Gpio, DirectionAndValueCommands) {
    GpioExport(56);
    GpioSetDirection(56, 1);
    GPIO_SetValue(56, 1);
    GpioSetDirection(56, 0);
    EXPECT_EQ((std::vector<std::string>{"echo 56 > /sys/class/gpio/export", "echo out > /sys/class/gpio/gpio56/direction",
                                        "echo 1 > /sys/class/gpio/gpio56/value",
                                        "echo in > /sys/class/gpio/gpio56/direction"}),
              lines(log()));
    EXPECT_EQ("in\n", root_.read("/sys/class/gpio/gpio56/direction"));
    // Under the host root the export file is an ordinary file, so it keeps the number written to
    // it and can be read back.
    EXPECT_EQ("56\n", root_.read("/sys/class/gpio/export"));
}

}  // namespace
