// Settings files and the data-point table, the INI reader and the channel
// names with their JSON command. Reports, stream storage and the card
// format are recorded by the fakes.
#include "app_channel.h"
#include "app_device_state.h"
#include "app_sdk_dp.h"
#include "app_settings.h"
#include "app_talk_loop.h"
#include "app_talk_loop_test_hooks.h"
#include "app_time_task.h"
#include "config_file_parse.h"
#include "fake_calls.h"
#include "power_cut_files.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// A numeric entry leaves the text pointer null, and text() leaves the number 0. text() keeps only
// the pointer, so its string has to outlive the dispatch; the rows below pass literals.
AppDpRec num(uint8_t dp, uint8_t type, uint32_t v) { return AppDpRec{dp, type, v, nullptr}; }
AppDpRec text(uint8_t dp, uint8_t type, const char *t) { return AppDpRec{dp, type, 0, t}; }

// The command points into this function's own copy of the entries, so they last until
// DpCmdDispatch returns and no longer.
void command(std::vector<AppDpRec> entries) {
    AppDpCmd c{static_cast<uint32_t>(entries.size()), entries.data()};
    DpCmdDispatch(&c);
}

// Takes commands until the queue has no more, so a call both reads and empties it. Every line is
// the command number and its three arguments: "post 18 2 0 0" is command 18 with a1 = 2.
Strings posted() {
    Strings out;
    IndoorCmdMsg m;
    while (TakeIndoorCmd(&m) == 1)
        out.push_back("post " + std::to_string(m.cmd) + " " + std::to_string(m.a1) + " " + std::to_string(m.a2) +
                      " " + std::to_string(m.a3));
    return out;
}

// Runs python3 with a program and arguments; its output.
std::string python(const std::string &program, const Strings &args) {
    // The program and each argument go to the shell inside single quotes, with no escaping. None
    // of them may hold a single quote, which is why the Python programs below write their strings
    // with double quotes.
    std::string cmd = "/usr/bin/python3 -c '" + program + "'";
    for (auto &a : args) cmd += " '" + a + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "<no python>";
    std::string out;
    char b[512];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
    // The exit status is not looked at. A program that dies on an assert is noticed because the
    // text it should have printed is absent from the output.
    pclose(p);
    return out;
}

// Each test gets its own board file tree in root_, which as a member exists before SetUp touches
// any file. The online flag, the calling door, DeviceState and the recorded calls are global to
// the process, so SetUp puts them back to known values by hand.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        fake::clear_calls();
        g_device_online.store(1);
        DeviceState.sd_state.store(0);
        DeviceState.alarm_on.store(0);
        g_calling_door.store(0);
        // Dispatched commands can post to the indoor unit, and posted() reads them back, so the
        // queues are opened before the test body runs and removed after it.
        TalkQueuesOpen();
        // The tree is new and has no Channel.conf yet, so this brings back the default names
        // whatever an earlier test left in memory.
        LoadChannelNames();
    }
    void TearDown() override {
        g_device_online.store(0);
        TalkQueuesRemove();
    }
    std::string setting(const std::string &key) { return root_.read("/DeviceInfo/kova.cfgs/" + key); }

    kova_test::TempBoardRoot root_;
};

// One command and everything it may cause. Calls and posts are compared as whole lists, so an
// empty list is a claim of its own: nothing was reported or posted.
struct DpRow {
    const char *what;
    std::vector<AppDpRec> entries;
    bool online;
    const char *key;        // settings file to look at, or null
    const char *before;     // its content before, or null (absent)
    const char *after;      // its content after (null: unchanged)
    Strings calls;          // reports and other calls, in order
    Strings posts;          // commands posted for the indoor unit
};

TEST_F(Settings, CommandTable) {
    // A recorded report reads: data point, type, number, text. Bools are type 0, values 1, strings
    // 2 and enums 3. An enum travels as text with the number left at 0, so night mode 3 is "108 3
    // 0 3", while a bool or value has "-" for its text, as in "101 0 1 -".
    const DpRow rows[] = {
        {"bool 1 stored and reported", {num(101, DP_TYPE_BOOL, 1)}, true, "kova_light_onoff", nullptr, "1\n",
         {"AppSdkDpReport 101 0 1 -"}, {}},
        {"bool 2 refused: file kept, no report", {num(101, DP_TYPE_BOOL, 2)}, true, "kova_light_onoff", "0\n",
         nullptr, {}, {}},
        {"bool of the wrong type refused", {num(105, DP_TYPE_VALUE, 1)}, true, "kova_sleep_mode", "0\n", nullptr,
         {}, {}},
        {"night mode 3", {num(108, DP_TYPE_ENUM, 3)}, true, "kova_night_mode", nullptr, "3\n",
         {"AppSdkDpReport 108 3 0 3"}, {}},
        {"night mode 11: decimal text, not ';'", {num(108, DP_TYPE_ENUM, 11)}, true, "kova_night_mode", nullptr,
         "11\n", {"AppSdkDpReport 108 3 0 11"}, {}},
        {"enum of the wrong type refused", {num(106, DP_TYPE_BOOL, 1)}, true, "kova_alarm_sen", "2\n", nullptr, {},
         {}},
        {"alarm on: stored, reported, told to the indoor unit", {num(134, DP_TYPE_BOOL, 1)}, true,
         "kova_alarm_on_off", nullptr, "1\n", {"AppSdkDpReport 134 0 1 -"}, {"post 45 1 0 0"}},
        {"record mode 0: event recording", {num(151, DP_TYPE_ENUM, 0)}, true, "kova_sd_record_mode", nullptr, "0\n",
         {"AppSsSetWriteMode 1", "AppSdkDpReport 151 3 0 0"}, {}},
        {"record mode 1: continuous", {num(151, DP_TYPE_ENUM, 1)}, true, "kova_sd_record_mode", nullptr, "1\n",
         {"AppSsSetWriteMode 2", "AppSdkDpReport 151 3 0 1"}, {}},
        {"record mode 7: continuous", {num(151, DP_TYPE_ENUM, 7)}, true, "kova_sd_record_mode", nullptr, "7\n",
         {"AppSsSetWriteMode 2", "AppSdkDpReport 151 3 0 7"}, {}},
        {"SD recording switch read back as stored", {num(150, DP_TYPE_BOOL, 1)}, true, "kova_sd_record_on_off",
         nullptr, "1\n", {"AppSdkDpReport 150 0 1 -"}, {}},
        {"entries 101 and 103 in order", {num(101, DP_TYPE_BOOL, 1), num(103, DP_TYPE_BOOL, 0)}, true, nullptr,
         nullptr, nullptr, {"AppSdkDpReport 101 0 1 -", "AppSdkDpReport 103 0 0 -"}, {}},
        {"DP 136 answers -1", {num(136, DP_TYPE_BOOL, 1)}, true, nullptr, nullptr, nullptr,
         {"AppSdkDpReport 136 2 0 -1"}, {}},
        {"direction 0 moves 1", {num(119, DP_TYPE_ENUM, 0)}, true, nullptr, nullptr, nullptr,
         {"AppSdkDpReport 119 3 0 1"}, {}},
        {"direction 7 moves 0", {num(119, DP_TYPE_ENUM, 7)}, true, nullptr, nullptr, nullptr,
         {"AppSdkDpReport 119 3 0 0"}, {}},
        {"direction 8 refused", {num(119, DP_TYPE_ENUM, 8)}, true, nullptr, nullptr, nullptr, {}, {}},
        {"door lock opens the calling door", {num(148, DP_TYPE_BOOL, 1)}, true, nullptr, nullptr, nullptr,
         {"AppSdkDpReport 241 0 1 -", "ShowBitmapItem 0 50 400", "AppSdkDpReport 148 0 1 -"}, {"post 6 0 0 0"}},
        {"door 2 unlock", {num(242, DP_TYPE_VALUE, 5)}, true, nullptr, nullptr, nullptr, {"AppSdkDpReport 242 0 1 -"},
         {"post 6 1 0 0"}},
        {"door 1 false opens nothing", {num(241, DP_TYPE_BOOL, 0)}, true, nullptr, nullptr, nullptr,
         {"AppSdkDpReport 241 0 0 -"}, {}},
        {"door 2 zero opens nothing", {num(242, DP_TYPE_VALUE, 0)}, true, nullptr, nullptr, nullptr,
         {"AppSdkDpReport 242 0 0 -"}, {}},
        {"unlock of the wrong type refused", {text(241, DP_TYPE_STRING, "1")}, true, nullptr, nullptr, nullptr, {},
         {}},
        {"value echo", {num(147, DP_TYPE_VALUE, 42)}, true, nullptr, nullptr, nullptr, {"AppSdkDpReport 147 1 42 -"},
         {}},
        {"battery and power mode", {num(145, DP_TYPE_VALUE, 0), num(146, DP_TYPE_ENUM, 0)}, true, nullptr, nullptr,
         nullptr, {"AppSdkDpReport 145 1 80 -", "AppSdkDpReport 146 3 0 1"}, {}},
        {"not implemented and unknown DPs: nothing", {num(140, DP_TYPE_BOOL, 1), num(7, DP_TYPE_BOOL, 1)}, true,
         nullptr, nullptr, nullptr, {}, {}},
        {"offline: stored, not reported", {num(101, DP_TYPE_BOOL, 1)}, false, "kova_light_onoff", nullptr, "1\n", {},
         {}},
        {"offline: the channel answer still goes out", {text(231, DP_TYPE_STRING, "{\"cmd\":1,\"cc\":2}")}, false,
         nullptr, nullptr, nullptr,
         {"AppSdkDpReport 231 2 0 {\"res\":1,\"err\":0,\"cc\":2,\"chs\":[{\"id\":1,\"n\":\"DOOR 1\"},{\"id\":2,\"n\":"
          "\"DOOR 2\"},{\"id\":3,\"n\":\"CCTV 1\"},{\"id\":4,\"n\":\"CCTV 2\"}]}"},
         {"post 16 0 0 0", "post 18 1 0 0"}},
    };
    for (const DpRow &r : rows) {
        SCOPED_TRACE(r.what);
        fake::clear_calls();
        // Data point 148 opens whichever door is calling, and its row expects door 0: report 241
        // and "post 6 0 0 0". The channel switch in the last row moves this variable, so it is set
        // again for every row.
        g_calling_door.store(0);
        g_device_online.store(r.online ? 1 : 0);
        std::string old;
        if (r.key) {
            // The file is removed first, so a row with a null "before" really starts without one,
            // even if an earlier row stored the same key.
            board_unlink(("/DeviceInfo/kova.cfgs/" + std::string(r.key)).c_str());
            if (r.before) root_.write("/DeviceInfo/kova.cfgs/" + std::string(r.key), r.before);
            old = setting(r.key);
        }
        command(r.entries);
        if (r.key) {
            // With a null "after" the file must still read as it did just before the command; this
            // is how a refused value is shown to leave the stored one alone.
            EXPECT_EQ(r.after ? r.after : old, setting(r.key));
        }
        EXPECT_EQ(r.calls, fake::calls());
        // This has to run for rows that expect no posts too: it empties the queue, and a command
        // left there would be counted against the next row.
        EXPECT_EQ(r.posts, posted());
    }
    // SetUp stored 0 here. The row for data point 134 turned the alarm on and no later row writes
    // it, so the 1 shows that the command changes the live state as well as the file.
    EXPECT_EQ(1, DeviceState.alarm_on.load());
}

TEST_F(Settings, EarlierOneCharacterEnumsAreStillRead) {
    // The old form is one character, '0' plus the value: '0' is 48 and ';' is 59, so 59 - 48 = 11.
    // For 0 to 9 that character is the decimal digit itself, so "2" below reads as 2 in either
    // form.
    root_.write("/DeviceInfo/kova.cfgs/kova_alarm_sen", ";\n");  // 11, as earlier firmware stored it
    root_.write("/DeviceInfo/kova.cfgs/kova_night_mode", "2\n");
    uint8_t ids[] = {106, 108};
    AppDpQuery q{2, ids};
    DpQueryDispatch(&q);
    EXPECT_EQ((Strings{"AppSdkDpReport 106 3 0 11", "AppSdkDpReport 108 3 0 2"}), fake::calls());
}

// The door unlocks are bools to the cloud: a query answers "not unlocking"
// as a bool, as the unlock itself reports.
TEST_F(Settings, DoorUnlockQueryReportsBools) {
    uint8_t ids[] = {241, 242};
    AppDpQuery q{2, ids};
    DpQueryDispatch(&q);
    EXPECT_EQ((Strings{"AppSdkDpReport 241 0 0 -", "AppSdkDpReport 242 0 0 -"}), fake::calls());
    // An unlock posts command 6 to the indoor unit. The empty queue shows that asking about a door
    // does not open it.
    EXPECT_TRUE(posted().empty());
}

TEST_F(Settings, StoredAlarmIsLoadedAtStart) {
    root_.write("/DeviceInfo/kova.cfgs/kova_alarm_on_off", "1\n");
    LoadStoredSettings();
    EXPECT_EQ(1, DeviceState.alarm_on.load());
    board_unlink("/DeviceInfo/kova.cfgs/kova_alarm_on_off");
    LoadStoredSettings();
    // The first load left a 1 in memory. With the file gone, a load has to put 0 there and not
    // keep the earlier value.
    EXPECT_EQ(0, DeviceState.alarm_on.load());
}

TEST_F(Settings, SdStatusByState) {
    // The left number is sd_state, the right one the whole report expected for data point 110.
    // States 0 and 5 both answer 5; the other states listed answer 1.
    const std::pair<uint32_t, const char *> rows[] = {
        {0, "AppSdkDpReport 110 1 5 -"}, {1, "AppSdkDpReport 110 1 1 -"}, {2, "AppSdkDpReport 110 1 1 -"},
        {4, "AppSdkDpReport 110 1 1 -"}, {5, "AppSdkDpReport 110 1 5 -"}, {6, "AppSdkDpReport 110 1 1 -"},
    };
    for (auto &r : rows) {
        fake::clear_calls();
        DeviceState.sd_state.store(r.first);
        uint8_t id = 110;
        AppDpQuery q{1, &id};
        DpQueryDispatch(&q);
        EXPECT_EQ((Strings{r.second}), fake::calls()) << "state " << r.first;
    }
}

// Every row queried: settings and states answer, nothing acts.
TEST_F(Settings, QueryOfEveryRowChangesNothing) {
    // Gives the query of data point 101 a stored 1 to find, so the check near the end can tell a
    // value read from the file from a default of 0.
    root_.write("/DeviceInfo/kova.cfgs/kova_light_onoff", "1\n");
    std::vector<uint8_t> ids;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int id = 0; id < 256; ++id) ids.push_back(static_cast<uint8_t>(id));
    // Writes the path of every entry under /DeviceInfo and the content of each regular file into
    // one string. A query that created, removed or rewrote a file would make the two listings
    // differ. The host prefix is cut off the path because root_.read() takes board paths.
    auto listing = [&] {
        std::string s;
        for (auto &e : std::filesystem::recursive_directory_iterator(root_.dir() + "/DeviceInfo"))
            s += e.path().string() + "=" + (e.is_regular_file() ? root_.read(e.path().string().substr(root_.dir().size())) : "") + "\n";
        return s;
    };
    std::string before = listing();
    AppDpQuery q{static_cast<uint32_t>(ids.size()), ids.data()};
    DpQueryDispatch(&q);
    EXPECT_EQ(before, listing());
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(0, SdFormatRunning());
    for (auto &c : fake::calls()) {
        // rfind with position 0 can match only at the start of the string, so a result of 0 means
        // the call begins with this name.
        EXPECT_EQ(0u, c.rfind("AppSdkDpReport", 0)) << c;  // reports only: no format, icon, write mode
        // A 1 on data point 148 or 111 is what an unlock or a started format reports. A query must
        // not answer with it.
        EXPECT_EQ(std::string::npos, c.find("AppSdkDpReport 148 0 1")) << c;
        EXPECT_EQ(std::string::npos, c.find("AppSdkDpReport 111 0 1")) << c;
    }
    EXPECT_NE(0u, fake::count("AppSdkDpReport 101 0 1 -"));
    // Only the start of the call is given, as the channel list in JSON follows it; count() does
    // not need the whole text.
    EXPECT_NE(0u, fake::count("AppSdkDpReport 231 2"));
}

TEST_F(Settings, CapacityFromStatfsAndItsFallback) {
    ASSERT_EQ(0, board_host_set_statfs("/mnt/sdcard", 8000000, 3000000));
    SdCapacity c = SdGetCapacity();
    EXPECT_EQ(8000000u, c.total_kb);
    EXPECT_EQ(3000000u, c.free_kb);
    // Used space is the total less the free space: 8000000 - 3000000 = 5000000. The report for
    // data point 109 puts the three in the order total|used|free.
    EXPECT_EQ(5000000u, c.used_kb);
    uint8_t id = 109;
    AppDpQuery q{1, &id};
    DpQueryDispatch(&q);
    EXPECT_EQ((Strings{"AppSdkDpReport 109 2 0 8000000|5000000|3000000"}), fake::calls());
    // No card file system to ask: the last figures stand.
    board_host_set_statfs("/mnt/sdcard", 0, 0);
    std::filesystem::remove_all(root_.host("/mnt/sdcard"));
    c = SdGetCapacity();
    EXPECT_EQ(8000000u, c.total_kb);
    EXPECT_EQ(5000000u, c.used_kb);
}

// The format runs on its own thread and sleeps on the fake clock, so it cannot get past a step
// until the test moves the time. That lets the test look at each stage without waiting real
// seconds.
TEST_F(Settings, FormatThreadStepsOnAReplacedClock) {
    kova_test::FakeClock clock;
    command({num(111, DP_TYPE_BOOL, 1)});
    // The running flag is already up when the first command returns. The second command depends on
    // that to be refused, however late the thread gets going.
    EXPECT_EQ(1, SdFormatRunning());
    // A second format while one runs is refused.
    command({num(111, DP_TYPE_BOOL, 1)});
    // The worker still needs real time to reach its next sleep, so this polls in real
    // milliseconds, 10000 times at most. The last call of the predicate gives the result, so a
    // stuck thread ends as a failed assertion and not as a hang.
    auto wait_until = [](auto pred) {
        for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pred();
    };
    // Each step reports its progress, then sleeps a second of the clock.
    for (const char *step : {"AppSdkDpReport 117 1 0 -", "AppSdkDpReport 117 1 10 -", "AppSdkDpReport 117 1 30 -",
                             "AppSdkDpReport 117 1 80 -"}) {
        // Both conditions are needed before the clock moves: the count shows that the thread has
        // reached this step, and the sleeper that it is already waiting on the clock. The closing
        // " -" in the step text keeps progress 10 from also matching 100.
        ASSERT_TRUE(wait_until([&] { return fake::count(step) == 1 && clock.sleepers() == 1; })) << step;
        clock.advance_ms(1000);
    }
    ASSERT_TRUE(wait_until([] { return SdFormatRunning() == 0; }));
    Strings want = {"AppSdkDpReport 111 0 1 -",   "AppSdkDpReport 111 0 0 -",  "AppSdkDpReport 117 1 0 -",
                    "AppSdkDpReport 117 1 10 -",  "AppSsSetWriteMode 0",       "AppSsPbStopAll",
                    "Mp4ReleaseCard 1",           "AppSdkDpReport 117 1 30 -",  "AppSdkDpReport 117 1 80 -", "AppSsSetWriteMode 2"};
    Strings got = fake::calls();
    // The fixed part has 10 calls; the capacity report and the final progress of 100 come after
    // it, so 12 is the least. The assertion also guards the sort and the indexing below against
    // running past the end.
    ASSERT_GE(got.size(), want.size() + 2);
    // The answers to the two commands and the first progress report may
    // come in any order; everything after them is in sequence.
    std::sort(got.begin(), got.begin() + 3);
    // Both lists have their first three calls sorted the same way, so those compare as a set and
    // the rest compare in order.
    std::sort(want.begin(), want.begin() + 3);
    EXPECT_EQ(want, Strings(got.begin(), got.begin() + static_cast<long>(want.size())));
    // The figures depend on the card file system at that moment, so only the start of the report
    // is checked.
    EXPECT_EQ(0u, got[want.size()].rfind("AppSdkDpReport 109 2 0 ", 0)) << got[want.size()];
    EXPECT_EQ("AppSdkDpReport 117 1 100 -", got.back());
    // Between 30 and 80 the card itself was formatted (under the SD mutex).
    EXPECT_NE(std::string::npos, root_.commands_log().find("mkfs.vfat /dev/mmcblk0p1\nmount -t vfat /dev/mmcblk0p1"));
}

// mkfs.vfat fails: the progress stops at 30, and the format's data point
// says false; recording goes on as before.
TEST_F(Settings, FormatThreadReportsAFailedFormat) {
    kova_test::FakeClock clock;
    ASSERT_EQ(0, board_host_set_tool_fault("mkfs.vfat", 1));
    command({num(111, DP_TYPE_BOOL, 1)});
    auto wait_until = [](auto pred) {
        for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pred();
    };
    // There are three steps here, not four: the format fails after the sleep that follows 30, so
    // the thread ends without another sleep to release.
    for (const char *step : {"AppSdkDpReport 117 1 0 -", "AppSdkDpReport 117 1 10 -", "AppSdkDpReport 117 1 30 -"}) {
        ASSERT_TRUE(wait_until([&] { return fake::count(step) == 1 && clock.sleepers() == 1; })) << step;
        clock.advance_ms(1000);
    }
    ASSERT_TRUE(wait_until([] { return SdFormatRunning() == 0; }));
    const Strings got = fake::calls();
    // Gives the position of a call in the record, or the size of the record if the call was not
    // made.
    const auto at = [&](const char *c) { return std::find(got.begin(), got.end(), c) - got.begin(); };
    EXPECT_LT(at("AppSdkDpReport 117 1 30 -"), at("AppSdkDpReport 111 0 0 -"));
    // The check above would also pass if the false report were absent, since its position would
    // then be the size of the record. This one rules that out. Only one format was asked for, so
    // the false cannot be the refusal of a second one.
    EXPECT_LT(at("AppSdkDpReport 111 0 0 -"), static_cast<long>(got.size()));
    EXPECT_EQ("AppSsSetWriteMode 2", got.back());
    EXPECT_EQ(0u, fake::count("AppSdkDpReport 117 1 80"));
    EXPECT_EQ(0u, fake::count("AppSdkDpReport 117 1 100"));
    EXPECT_EQ(30u, SdFormatProgress());
}

// ---- Power cuts ------------------------------------------------------------

// The power goes at every step of a settings write; the storage is left as
// a late-writing flash file system may leave it (renames kept or undone).
// The file then holds the old content or the new one, never an empty or
// partial one; and a write reported done holds the new one.
TEST_F(Settings, PowerCutAtEveryStepLeavesTheOldOrTheNewFile) {
    // Each write has to return 0 when it is done, because the loop below takes 0 as the promise
    // that the new content is stored.
    const struct {
        const char *what;
        const char *path;
        std::string before, after;
        int (*write)();
    } rows[] = {
        {"setting", "/DeviceInfo/kova.cfgs/kova_night_mode", "1\n", "3\n",
         [] { return SettingWriteNumber("kova_night_mode", 3); }},
        {"setting text", "/DeviceInfo/kova.cfgs/kova_alarm_zone", "old zone\n", "new zone\n",
         [] { return SettingWriteText("kova_alarm_zone", "new zone"); }},
        {"channel names", "/DeviceInfo/Channel.conf", "A\nB\nC\nD\n", "W\nX\nY\nZ\n", [] {
             // Every pass puts the old file back, but the names in memory may still be those of
             // the pass before. Loading makes memory and file agree before the rename.
             LoadChannelNames();
             return ChannelCommand(R"({"cmd":2,"chs":[{"n":"W"},{"n":"X"},{"n":"Y"},{"n":"Z"}]})");
         }},
    };
    for (const auto &r : rows) {
        for (bool keep_renames : {true, false}) {
            int k = 1;
            // The loop has no upper limit of its own. It cuts at step 1, 2, 3 and so on, until a
            // write finishes before the cut is reached.
            for (;; ++k) {
                SCOPED_TRACE(std::string(r.what) + (keep_renames ? ", renames kept" : ", renames undone") +
                             ", cut at step " + std::to_string(k));
                // The old content is written before the cut is installed, so this write is neither
                // counted nor interrupted.
                root_.write(r.path, r.before);
                power_cut::install(k);
                const int result = r.write();
                // Fewer than k steps means that the write ran to its end untouched. That pass is
                // still checked, and then the loop stops.
                const bool reached = power_cut::steps() >= k;
                power_cut::power_off(keep_renames);
                const std::string now = root_.read(r.path);
                EXPECT_TRUE(now == r.before || now == r.after) << "\"" << now << "\"";
                if (result == 0) {
                    EXPECT_EQ(r.after, now);  // reported written: it is there
                }
                if (!reached) break;
            }
            // k ends one above the number of steps: a write of 5 steps is first left whole at k =
            // 6. If no step were counted, the loop would stop at k = 1 having cut nothing, and
            // this check would catch it.
            EXPECT_GE(k, 6) << r.what;  // write, sync, rename, folder sync and more
        }
    }
}

// ---- INI ---------------------------------------------------------------

struct IniRow {
    const char *what;
    std::string text;
    const char *section;
    const char *key;
    int result;
    const char *value;
    bool python_agrees;  // configparser reads the same
};

TEST(ConfigFile, IniTable) {
    kova_test::TempBoardRoot root;
    // "pad=" and 100 more characters make 104, over the limit of 99 for a line.
    const std::string long_line = "pad=" + std::string(100, 'x');
    const std::string long_key(32, 'k');
    const IniRow rows[] = {
        {"plain", "[Kova]\nUUID=abc\n", "Kova", "UUID", 0, "abc", true},
        {"spaces around '='", "[Kova]\n  UUID   =   abc def  \n", "Kova", "UUID", 0, "abc def", true},
        {"value of spaces kept", "[Kova]\nUUID=   \n", "Kova", "UUID", 0, "   ", false},
        {"empty value", "[Kova]\nUUID=\n", "Kova", "UUID", 0, "", true},
        {"second section before the key", "[Kova]\nA=1\n[Other]\nUUID=abc\n", "Kova", "UUID", -1, "", true},
        {"key in a later section", "[Other]\nUUID=x\n[Kova]\nUUID=abc\n", "Kova", "UUID", 0, "abc", true},
        {"'#' line holding the key skipped", "[Kova]\n#UUID=old\nUUID=new\n", "Kova", "UUID", 0, "new", true},
        {"'#' line only", "[Kova]\n# UUID=old\n", "Kova", "UUID", -1, "", true},
        {"key over 31 characters never matches its first 31",
         "[Kova]\n" + long_key + "=v\n", "Kova", "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", -1, "", true},
        {"[KovaX] is another section", "[KovaX]\nUUID=abc\n", "Kova", "UUID", -1, "", true},
        {"no line end, CR LF", "[Kova]\r\nUUID=abc\r\nAUTHKEY=k", "Kova", "AUTHKEY", 0, "k", true},
        {"no section", "UUID=abc\n", "Kova", "UUID", -1, "", false},
        {"line without '='", "[Kova]\nUUID\nUUID=x\n", "Kova", "UUID", 0, "x", false},
        {"empty file", "", "Kova", "UUID", -1, "", true},
    };
    for (const IniRow &r : rows) {
        SCOPED_TRACE(r.what);
        // The filler shows that success really writes the value. In the row with an empty value,
        // "unset" would remain if the parser returned 0 without touching the buffer.
        char value[64] = "unset";
        EXPECT_EQ(r.result, ConfigParseValue(r.text.data(), r.text.size(), r.section, r.key, value, sizeof value));
        if (r.result == 0) {
            EXPECT_STREQ(r.value, value);
        }
        // The same through a file.
        root.write("/DeviceInfo/t.ini", r.text);
        char from_file[64] = "unset";
        EXPECT_EQ(r.result, ConfigGetValue("/DeviceInfo/t.ini", r.section, r.key, from_file, sizeof from_file));
        if (r.result == 0) {
            EXPECT_STREQ(r.value, from_file);
        }
        // Rows marked false are those where configparser differs by design: it strips a value made
        // of spaces, and it raises an error for a key before any section or for a line without
        // '='.
        if (r.python_agrees) {
            // The options bring configparser in line with this reader: keys keep their case where
            // it would lower them, '%' has no special meaning, only '#' starts a comment line, and
            // a repeated key is no error.
            const char *prog =
                "import configparser,sys\n"
                "c=configparser.ConfigParser(interpolation=None,comment_prefixes=(\"#\",),strict=False)\n"
                "c.optionxform=str\n"
                "c.read(sys.argv[1])\n"
                "print(c.get(sys.argv[2],sys.argv[3]) if c.has_option(sys.argv[2],sys.argv[3]) else \"<none>\",end=\"\")";
            std::string py = python(prog, {root.host("/DeviceInfo/t.ini"), r.section, r.key});
            EXPECT_EQ(r.result == 0 ? std::string(r.value) : "<none>", py);
        }
    }
    // A line over 99 characters is skipped whole: its tail is no key line.
    std::string text = "[Kova]\n" + std::string(95, ' ') + "X=1 UUID=tail\nUUID=real\n";
    char v[32];
    // The 95 spaces and "X=1 " are exactly 99 characters. A reader that took long lines in pieces
    // of 99 would find "UUID=tail" at the start of the next piece and return "tail".
    EXPECT_EQ(0, ConfigParseValue(text.data(), text.size(), "Kova", "UUID", v, sizeof v));
    EXPECT_STREQ("real", v);
    text = "[Kova]\n" + long_line + "\n";
    EXPECT_EQ(-1, ConfigParseValue(text.data(), text.size(), "Kova", "pad", v, sizeof v));
    // A value longer than the room given is refused, not cut.
    EXPECT_EQ(-1, ConfigParseValue("[Kova]\nUUID=abcdef\n", 19, "Kova", "UUID", v, 6));
    // Six characters and the terminating zero need 7 bytes, so 6 is refused and 7 is enough. The
    // 19 is the text without its terminator: 7 for the section line and 12 for the key line.
    EXPECT_EQ(0, ConfigParseValue("[Kova]\nUUID=abcdef\n", 19, "Kova", "UUID", v, 7));
    // A missing file.
    EXPECT_EQ(-1, ConfigGetValue("/DeviceInfo/none.ini", "Kova", "UUID", v, sizeof v));
}

// l_trim clears only the front, r_trim only the end, line feed included, and a_trim both. Blanks
// inside the text stay, and a text of nothing but blanks becomes empty.
TEST(ConfigFile, Trims) {
    char out[32];
    EXPECT_STREQ("a b \t", l_trim(out, " \t a b \t"));
    EXPECT_STREQ(" \t a b", r_trim(out, " \t a b \t\n"));
    EXPECT_STREQ("a b", a_trim(out, " \t a b \t\n"));
    EXPECT_STREQ("", a_trim(out, "   "));
}

TEST(ConfigFile, Fuzz) {
    std::mt19937 rng(7);
    // Made of the syntax characters and the letters of the section and key, so that random texts
    // come near real lines. The fixed seed gives the same texts in every run, and sizeof less 1
    // leaves out the terminating zero.
    const char alphabet[] = "[]=#|^ \t\r\nKovaUUID\x01\xff";
    for (int i = 0; i < 20000; ++i) {
        std::string t;
        int n = static_cast<int>(rng() % 300);
        for (int k = 0; k < n; ++k) t += alphabet[rng() % (sizeof alphabet - 1)];
        char v[8];
        if (ConfigParseValue(t.data(), t.size(), "Kova", "UUID", v, sizeof v) == 0) {
            // The buffer has 8 bytes, so an accepted value has at most 7 characters and its
            // terminator lies inside the buffer.
            ASSERT_LT(std::strlen(v), sizeof v);
        }
    }
}

// ---- Channels ------------------------------------------------------------

class Channels : public Settings {};

TEST_F(Channels, ConfFileRoundTrips) {
    const std::string n30(30, 'a'), n31(31, 'b');
    struct {
        const char *what;
        std::string file;
        Strings names;
    } rows[] = {
        {"defaults when missing", "", {"DOOR 1", "DOOR 2", "CCTV 1", "CCTV 2"}},
        {"empty names", "\n\n\n\n", {"", "", "", ""}},
        {"30 characters", n30 + "\nB\nC\nD\n", {n30, "B", "C", "D"}},
        {"31 characters: cut to 30, later names stay in place", n31 + "\nB\nC\nD\n", {n31.substr(0, 30), "B", "C", "D"}},
        {"no final line feed: nothing lost", "A\nB\nC\nDoor 4", {"A", "B", "C", "Door 4"}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        board_unlink("/DeviceInfo/Channel.conf");
        // An empty string in a row stands for no file at all, not for a file without content.
        if (!r.file.empty()) root_.write("/DeviceInfo/Channel.conf", r.file);
        LoadChannelNames();
        for (int i = 0; i < CHANNEL_COUNT; ++i) {
            char n[64];
            ChannelName(i, n, sizeof n);
            EXPECT_EQ(r.names[static_cast<size_t>(i)], n) << i;
        }
        if (r.file.empty()) {
            // Loading without a file also writes the defaults out, one name to a line.
            EXPECT_EQ("DOOR 1\nDOOR 2\nCCTV 1\nCCTV 2\n", root_.read("/DeviceInfo/Channel.conf"));
        }
    }
}

struct ChannelRow {
    const char *what;
    const char *json;
    int result;
    Strings names;       // after
    int calling_door;    // after
    Strings posts;
    bool reported;
};

TEST_F(Channels, CommandTable) {
    const Strings defaults = {"DOOR 1", "DOOR 2", "CCTV 1", "CCTV 2"};
    const std::string n31(31, 'x');
    // The row below keeps only the c_str() pointer, so this string has to live as long as the
    // table.
    const std::string too_long = "{\"cmd\":2,\"chs\":[{\"n\":\"" + n31 + "\"},{\"n\":\"b\"},{\"n\":\"c\"},{\"n\":\"d\"}]}";
    // "cc" counts channels from 1, while the calling door and the posted argument count from 0: cc
    // 3 gives calling door 2 and "post 18 2 0 0". A refused command leaves the names, door, queue
    // and file as they were and sends no report.
    const ChannelRow rows[] = {
        {"switch to camera 3", "{\"cmd\":1,\"cc\":3}", 0, defaults, 2, {"post 16 0 0 0", "post 18 2 0 0"}, true},
        {"cc 0 refused", "{\"cmd\":1,\"cc\":0}", -1, defaults, 0, {}, false},
        {"cc 9 refused (no door 8 to index)", "{\"cmd\":1,\"cc\":9}", -1, defaults, 0, {}, false},
        {"cc 2.5 refused", "{\"cmd\":1,\"cc\":2.5}", -1, defaults, 0, {}, false},
        {"cc text refused", "{\"cmd\":1,\"cc\":\"2\"}", -1, defaults, 0, {}, false},
        {"no cc", "{\"cmd\":1}", -1, defaults, 0, {}, false},
        {"rename", "{\"cmd\":2,\"chs\":[{\"n\":\"Front \\\"gate\\\"\"},{\"n\":\"\"},{\"n\":\"Yard\"},{\"n\":\"30 characters are allowed....\"}]}",
         0, {"Front \"gate\"", "", "Yard", "30 characters are allowed...."}, 0, {}, true},
        {"rename with a number for a name refused", "{\"cmd\":2,\"chs\":[{\"n\":1},{\"n\":\"b\"},{\"n\":\"c\"},{\"n\":\"d\"}]}", -1,
         defaults, 0, {}, false},
        {"rename with three entries refused", "{\"cmd\":2,\"chs\":[{\"n\":\"a\"},{\"n\":\"b\"},{\"n\":\"c\"}]}", -1, defaults, 0,
         {}, false},
        {"rename over 30 characters refused", too_long.c_str(), -1, defaults, 0, {}, false},
        {"malformed JSON", "{\"cmd\":2,", -1, defaults, 0, {}, false},
        {"no cmd", "{\"cc\":1}", -1, defaults, 0, {}, false},
        {"other cmd: nothing", "{\"cmd\":3}", 0, defaults, 0, {}, false},
        {"not an object", "[1,2]", -1, defaults, 0, {}, false},
    };
    for (const ChannelRow &r : rows) {
        SCOPED_TRACE(r.what);
        board_unlink("/DeviceInfo/Channel.conf");
        LoadChannelNames();
        // Read after the load, which has just written the default names, so a refused command is
        // compared with a file that exists.
        const std::string file_before = root_.read("/DeviceInfo/Channel.conf");
        g_calling_door.store(0);
        fake::clear_calls();
        EXPECT_EQ(r.result, ChannelCommand(r.json));
        Strings names;
        for (int i = 0; i < CHANNEL_COUNT; ++i) {
            char n[64];
            ChannelName(i, n, sizeof n);
            names.push_back(n);
        }
        EXPECT_EQ(r.names, names);
        EXPECT_EQ(r.calling_door, g_calling_door.load());
        EXPECT_EQ(r.posts, posted());
        // The JSON after this beginning differs from row to row, so only the number of answers is
        // checked here; their content is parsed further down.
        EXPECT_EQ(r.reported ? 1u : 0u, fake::count("AppSdkDpReport 231 2 0 "));
        if (r.result != 0) {
            EXPECT_EQ(file_before, root_.read("/DeviceInfo/Channel.conf"));
        }
        // A rename survives a restart.
        LoadChannelNames();
        for (int i = 0; i < CHANNEL_COUNT; ++i) {
            char n[64];
            ChannelName(i, n, sizeof n);
            EXPECT_EQ(r.names[static_cast<size_t>(i)], n);
        }
        // Every answer is JSON.
        for (auto &c : fake::calls()) {
            if (c.rfind("AppSdkDpReport 231 2 0 ", 0) != 0) continue;
            std::string answer = c.substr(std::strlen("AppSdkDpReport 231 2 0 "));
            // Passing the answer in a file keeps its characters out of the shell quoting in
            // python().
            root_.write("/run/answer.json", answer);
            EXPECT_EQ("ok", python("import json,sys\nd=json.load(open(sys.argv[1]))\n"
                                   "assert d[\"res\"]==1 and len(d[\"chs\"])==4\nprint(\"ok\",end=\"\")",
                                   {root_.host("/run/answer.json")}))
                << answer;
        }
    }
    // Camera channels start without the door-open wait, doors with it.
    DeviceState.door_open_wait[1].store(120);
    ChannelCommand("{\"cmd\":1,\"cc\":3}");
    EXPECT_EQ(10, TimeTaskGet(TT_LIVE_START_DELAY));
    ChannelCommand("{\"cmd\":1,\"cc\":2}");
    // cc 2 is index 1, so the delay is the 120 put into door_open_wait[1] above; camera channel 3
    // got 10 instead.
    EXPECT_EQ(120, TimeTaskGet(TT_LIVE_START_DELAY));
    // The timer is global state. It is stopped here so that a live start left pending does not run
    // on into later tests.
    TimeTaskSet(TT_LIVE_START_DELAY, TT_STOPPED);
    posted();
}

TEST_F(Channels, Fuzz) {
    std::mt19937 rng(11);
    const std::vector<std::string> seeds = {
        "{\"cmd\":1,\"cc\":3}", "{\"cmd\":2,\"chs\":[{\"n\":\"a\"},{\"n\":\"b\"},{\"n\":\"c\"},{\"n\":\"d\"}]}",
        "{\"cmd\":2,\"chs\":[{\"n\":null},{},[],1]}", "{\"cmd\":1e308,\"cc\":-1e308}"};
    // The zero byte in the middle is meant to be picked: c_str() then ends the command at that
    // point, which tests texts cut short. Only the terminator of the array is left out by the
    // sizeof less 1.
    const char bytes[] = "{}[]\":,0123456789.-+eEntrufalsecmdchs\\\x00\xff ";
    for (int i = 0; i < 20000; ++i) {
        std::string s = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        // An erase can use up the text, and the modulo by its size below would then divide by
        // zero, so the edits stop at an empty string.
        for (int k = 0; k < edits && !s.empty(); ++k) {
            size_t at = rng() % s.size();
            switch (rng() % 3) {
            case 0: s[at] = bytes[rng() % (sizeof bytes - 1)]; break;
            case 1: s.erase(at, 1); break;
            default: s.insert(at, 1, bytes[rng() % (sizeof bytes - 1)]); break;
            }
        }
        ChannelCommand(s.c_str());
        // The result of the command is ignored, as most edited texts are refused. What must hold
        // for any input is that the calling door stays a valid channel index.
        ASSERT_LT(g_calling_door.load(), CHANNEL_COUNT);
        // Accepted switches keep posting commands and recording reports, so both are emptied every
        // 100 passes to stay small over the 20000.
        if (i % 100 == 0) {
            posted();
            fake::clear_calls();
        }
    }
    TimeTaskSet(TT_LIVE_START_DELAY, TT_STOPPED);
}

}  // namespace
