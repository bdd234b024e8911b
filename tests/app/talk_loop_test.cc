// The command loop with indoor_sim as the indoor unit: the simulator holds
// the far end of the host board's serial line, sends each command and
// prints every frame the station answers; the loop runs pass by pass on the
// test's thread. Calls into other parts of the program are recorded by the
// fakes.
#include "app_device_state.h"
#include "app_indoor_frame.h"
#include "app_long_work.h"
#include "app_record.h"
#include "app_sdk_dp.h"
#include "app_serial_link.h"
#include "app_settings.h"
#include "app_talk_loop.h"
#include "app_talk_loop_test_hooks.h"
#include "app_time_task.h"
#include "board/board.h"
#include "fake_calls.h"
#include "indoor_line_peer.h"
#include "test_board.h"
#include "test_process.h"
#include "uni_time_test_hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kFence = 239;  // a command nobody sends: marks the end of a row's output

// indoor_sim run on the test's board root, fed commands on its standard
// input; its standard output is read line by line.
class IndoorSim {
public:
    bool start(const std::string &root) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string bin = INDOOR_SIM_PATH;
        const char *argv[] = {bin.c_str(), "run", "--root", root.c_str(), "--script", "-", "--gap", "0", nullptr};
        int r = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (r != 0) {
            pid_ = -1;
            return false;
        }
        return wait_line("ready", 20000);
    }

    ~IndoorSim() {
        if (to_ >= 0) close(to_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0) close(from_);
    }

    void send(const std::vector<int> &values) {
        std::string line = "send";
        for (int v : values) line += " " + std::to_string(v);
        line += "\n";
        ASSERT_EQ(static_cast<ssize_t>(line.size()), write(to_, line.data(), line.size()));
    }

    // The frames received before the fence frame, as "cmd v1 .. v8".
    Strings frames_until_fence(int timeout_ms = 10000) {
        Strings frames;
        auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < end) {
            std::string l;
            if (!next_line(l, end)) break;
            if (l.rfind("rx cmd ", 0) != 0) continue;
            std::istringstream is(l.substr(7));
            int cmd;
            is >> cmd;
            std::string word;
            is >> word;  // "values"
            std::string f = std::to_string(cmd);
            for (int i = 0; i < 8; ++i) {
                int v;
                is >> v;
                f += " " + std::to_string(v);
            }
            if (cmd == kFence) return frames;
            frames.push_back(f);
        }
        ADD_FAILURE() << "no fence frame from indoor_sim";
        return frames;
    }

private:
    bool wait_line(const std::string &part, int timeout_ms) {
        auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string l;
        while (next_line(l, end))
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    bool next_line(std::string &line, Clock::time_point end) {
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            struct pollfd p = {from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char b[512];
            ssize_t n = read(from_, b, sizeof b);
            if (n <= 0) return false;
            buf_.append(b, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buf_;
};

// A status frame as indoor_sim prints it: the version digits are 0 while
// nothing has filled the SDK's device record.
std::string S(int cmd, int a1, int a2, int a3) {
    return std::to_string(cmd) + " " + std::to_string(a1) + " " + std::to_string(a2) + " 0 0 0 " + std::to_string(a3) +
           " 0 5";
}

void reset_state() {
    for (int i = 0; i < TT_SLOT_COUNT; ++i) TimeTaskSet(static_cast<TimeTaskSlot>(i), TT_STOPPED);
    for (auto &c : g_osd_item_countdown) {
        c.refresh.store(TT_STOPPED);
        c.display.store(TT_STOPPED);
    }
    DeviceStateDefaults();
    g_device_online.store(0);
    DeviceState.indicator_state.store(0);
    DeviceState.alarm_on.store(0);
    DeviceState.sd_state.store(0);
    DeviceState.speaker_active.store(0);
    DeviceState.wifi_enabled.store(0);
    DeviceState.indoor_audio_flag.store(0);
    DeviceState.mac_byte[0].store(0);
    DeviceState.mac_byte[1].store(0);
    for (auto &p : DeviceState.video_profile) {
        p.requested.store(4);
        p.current.store(4);
    }
    g_calling_door.store(0);
    g_indoor_talk_flag.store(0);
    g_wifi_request.store(0);
    fake::clear_calls();
    fake::set_wired(false);
    fake::set_recording(false);
    fake::set_phone_browsing(false);
    fake::set_wifi_mode(0);
    for (int i = 0; i < 4; ++i) fake::set_icon_shown(i, false);
    fake::set_cloud_time({});
    // The rows' indoor units date their orders in 2026: the station runs
    // firmware built before (a date before the build is not believed).
    uni_time_test_set_build_time(1735689600u);  // 2025-01-01
}

// The clock was set to `ms` a moment ago (a busy machine may take a while
// to get here).
void expect_clock_at(uint64_t ms) {
    uint64_t now = board_wall_ms();
    EXPECT_GE(now, ms);
    EXPECT_LT(now, ms + 10000);
}

Strings lines(const std::string &text) {
    Strings out;
    std::istringstream is(text);
    std::string l;
    while (std::getline(is, l)) out.push_back(l);
    return out;
}

// MP4 and card orders posted, as "mp4 o f d x" and "card o a b".
Strings posted_orders() {
    Strings out;
    Mp4CtrlMsg m;
    while (TakeMp4CtrlMsg(&m) == 1)
        out.push_back("mp4 " + std::to_string(m.order) + " " + std::to_string(m.feedback) + " " +
                      std::to_string(m.disconnect) + " " + std::to_string(m.fourth));
    CardEventMsg c;
    while (TakeCardEventMsg(&c) == 1)
        out.push_back("card " + std::to_string(c.order) + " " + std::to_string(c.arg1) + " " + std::to_string(c.arg2));
    return out;
}

class TalkLoop : public ::testing::Test {
protected:
    void SetUp() override {
        reset_state();
        ASSERT_TRUE(sim_.start(root_.dir()));
        int fd = SerialOpenPort(SERIAL_INDOOR_PORT);
        ASSERT_GE(fd, 0);
        DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.store(fd);
        SerialResetRx(SERIAL_INDOOR_PORT);
        ASSERT_EQ(0, TalkQueuesOpen());
    }
    void TearDown() override {
        LongWorkWaitIdle(30000);
        ReportWaitIdle(30000);
        AudioWorkWaitIdle(30000);
        int fd = DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.exchange(-1);
        if (fd >= 0) close(fd);
        TalkQueuesRemove();
        g_device_online.store(0);
    }

    // Frames the station sent since the last fence.
    Strings fence() {
        SendIndoorStatusFrame(kFence, 0, 0, 0);
        return sim_.frames_until_fence();
    }

    // Passes until the loop has handled one command (bounded), then enough
    // passes for everything it posted to go out.
    void run_until_handled() {
        auto end = Clock::now() + std::chrono::seconds(10);
        while (!TalkLoopPass()) {
            ASSERT_LT(Clock::now(), end) << "command not received";
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        for (int i = 0; i < 8; ++i) TalkLoopPass();
    }

    kova_test::TempBoardRoot root_;
    IndoorSim sim_;
};

struct Row {
    const char *what;
    std::function<void(kova_test::TempBoardRoot &)> before;
    std::vector<int> frame;  // command and values as the indoor unit sends them
    Strings frames_out;      // what the indoor unit receives
    Strings effects;         // fake calls, "$ " shell lines, posted orders
    std::function<void()> after;
    const char *wait_for = nullptr;  // a call made on another thread
};

void none(kova_test::TempBoardRoot &) {}
void nothing() {}
void phone_browses(kova_test::TempBoardRoot &) {
    DeviceState.activity_mode.store(4);
    fake::set_phone_browsing(true);
}

TEST_F(TalkLoop, EveryCommandRow) {
    using R = kova_test::TempBoardRoot;
    const Row rows[] = {
        {"0 status, A1 = 0: both waits back to 300, audio flag from V3",
         [](R &) {
             DeviceState.door_open_wait[0].store(50);
             DeviceState.door_open_wait[1].store(60);
             DeviceState.indicator_state.store(2);
         },
         {0, 0, 7, 3}, {S(1, 0, 2, 1)}, {},
         [] {
             EXPECT_EQ(300u, DeviceState.door_open_wait[0].load());
             EXPECT_EQ(300u, DeviceState.door_open_wait[1].load());
             EXPECT_EQ(3, DeviceState.indoor_audio_flag.load());
         }},
        {"0 status: wired, online with the alarm on; waits from A1 and A2",
         [](R &) {
             fake::set_wired(true);
             g_device_online.store(1);
             DeviceState.alarm_on.store(1);
             DeviceState.indicator_state.store(2);
         },
         {0, 5, 6}, {S(1, 0xC0, 2, 1)}, {},
         [] {
             EXPECT_EQ(50u, DeviceState.door_open_wait[0].load());
             EXPECT_EQ(60u, DeviceState.door_open_wait[1].load());
         }},
        {"0 status offline: the alarm is not shown", [](R &) { DeviceState.alarm_on.store(1); }, {0, 1, 1},
         {S(1, 0, 0, 1)}, {}, nothing},
        {"2 factory reset reaches the reset callback", none, {2}, {}, {"IPC_APP_reset_system_cb 0"}, nothing},
        {"4 call from door 1, ADDR 3", none, {4, 1, 0, 0, 0, 0, 0, 0, 0x23}, {S(5, 1, 0, 3)}, {"DoorbellPressed"},
         [] { EXPECT_EQ(1, g_calling_door.load()); }},
        {"4 call from door 9: no such door, the last one kept", [](R &) { g_calling_door.store(2); },
         {4, 9, 0, 0, 0, 0, 0, 0, 5}, {S(5, 2, 0, 5)}, {"DoorbellPressed"},
         [] { EXPECT_EQ(2, g_calling_door.load()); }},
        {"7 door unlocked with a ring tone", none, {7, 3, 2, 4}, {}, {"PlayRingTone 2 4"},
         [] { EXPECT_EQ(300, TimeTaskGet(TT_UNLOCK_REPORT)); }},
        {"7 door unlocked, no tone", none, {7, 1, 2, 0}, {}, {},
         [] { EXPECT_EQ(100, TimeTaskGet(TT_UNLOCK_REPORT)); }},
        {"9 gate unlocked", none, {9, 1}, {}, {}, nothing},
        {"12 line busy, ADDR 7", none, {12, 0, 0, 0, 0, 0, 0, 0, 7}, {S(13, 0, 0, 7)}, {"ShowBitmapItem 1 0 200"},
         nothing},
        {"17 talk ended: icon hidden, its countdowns stopped",
         [](R &) {
             g_indoor_talk_flag.store(1);
             g_osd_item_countdown[3].refresh.store(10);
             g_osd_item_countdown[3].display.store(20);
         },
         {17}, {}, {"HideBitmapItem 3"},
         [] {
             EXPECT_EQ(0, g_indoor_talk_flag.load());
             EXPECT_EQ(TT_STOPPED, g_osd_item_countdown[3].refresh.load());
             EXPECT_EQ(TT_STOPPED, g_osd_item_countdown[3].display.load());
         }},
        {"17 talk ended while the speaker plays: icon stays",
         [](R &) {
             g_indoor_talk_flag.store(1);
             DeviceState.speaker_active.store(1);
         },
         {17}, {}, {}, [] { EXPECT_EQ(0, g_indoor_talk_flag.load()); }},
        {"19 door already powered on", none, {19, 1}, {}, {},
         [] { EXPECT_EQ(10, TimeTaskGet(TT_LIVE_START_DELAY)); }},
        {"19 door 0 powered on: the second wait; V3 names the running size",
         [](R &) {
             DeviceState.door_open_wait[0].store(70);
             DeviceState.door_open_wait[1].store(90);
         },
         {19, 0, 0, 4}, {}, {}, [] { EXPECT_EQ(90, TimeTaskGet(TT_LIVE_START_DELAY)); }},
        {"19 camera channel 2 powered on: short wait", [](R &) { g_calling_door.store(2); }, {19, 0}, {}, {},
         [] { EXPECT_EQ(10, TimeTaskGet(TT_LIVE_START_DELAY)); }},
        {"21 settings: codes as they run, talk flag on, Wi-Fi off",
         [](R &) {
             DeviceState.wifi_enabled.store(1);
             DeviceState.video_profile[1].current.store(2);
             DeviceState.video_profile[2].current.store(0);
         },
         {21, 4 | (2 << 3), 1, 0, 0, 0, 0x30}, {},
         {"ShowBitmapItem 3 50 65535", "$ killall hostapd", "$ killall udhcpd", "$ killall wpa_supplicant"},
         [] {
             EXPECT_EQ(INDICATOR_WIFI_OFF, DeviceState.indicator_state.load());
             EXPECT_EQ(0, DeviceState.wifi_enabled.load());
             EXPECT_EQ(1, g_indoor_talk_flag.load());
             EXPECT_EQ(0, g_wifi_request.load());
             EXPECT_EQ(2, DeviceState.video_profile[1].requested.load());
         }},
        {"21 Wi-Fi on with remembered mode 3 starts the access point",
         [](R &) {
             fake::set_wifi_mode(3);
             DeviceState.video_profile[1].current.store(0);
             DeviceState.video_profile[2].current.store(0);
         },
         {21, 4, 0, 0, 0, 0, 1}, {},
         {"$ ifconfig wlan0 192.168.1.1", "$ udhcpd /etc/udhcpd.conf&", "$ /customer/hostapd /etc/hostapd_none.conf&"},
         [] {
             EXPECT_EQ(1, DeviceState.wifi_enabled.load());
             EXPECT_EQ(1, g_wifi_request.load());
         }},
        {"21 Wi-Fi on with remembered mode 2 and no station stored stays as it is",
         [](R &) {
             fake::set_wifi_mode(2);
             DeviceState.video_profile[1].current.store(0);
             DeviceState.video_profile[2].current.store(0);
         },
         {21, 4, 0, 0, 0, 0, 1}, {}, {}, [] { EXPECT_EQ(1, DeviceState.wifi_enabled.load()); }},
        {"21 wired: Wi-Fi left as it is",
         [](R &) {
             fake::set_wired(true);
             DeviceState.wifi_enabled.store(1);
             DeviceState.video_profile[1].current.store(0);
             DeviceState.video_profile[2].current.store(0);
         },
         {21, 4, 0, 0, 0, 0, 0}, {}, {}, [] { EXPECT_EQ(1, DeviceState.wifi_enabled.load()); }},
        {"21 talk flag off hides the talk icon",
         [](R &) {
             fake::set_icon_shown(3, true);
             DeviceState.video_profile[1].current.store(0);
             DeviceState.video_profile[2].current.store(0);
         },
         {21, 4, 0}, {}, {"HideBitmapItem 3"}, nothing},
        {"21 rate code 7: a profile at the full rate, no read past the rate table", none,
         {21, 4 | (1 << 3) | (7 << 5)}, {}, {},
         [] {
             EXPECT_EQ(7, DeviceState.video_profile[2].requested.load());
             EXPECT_EQ(7, DeviceState.video_profile[2].current.load());
             EXPECT_EQ(1, DeviceState.video_profile[1].current.load());
         }},
        {"24 snapshot for door 1, ADDR 2: door 1 reported ringing",
         [](R &) {
             g_calling_door.store(1);
             g_device_online.store(1);
         },
         {24, 0, 0, 0, 0, 0, 0, 0, 2}, {S(25, 1, 0, 2)}, {"AppSdkDpReport 240 3 0 0"}, [] { EXPECT_EQ(60, TimeTaskGet(TT_PICTURE_A)); }},
        {"26 doors idle: both reported normal", [](R &) { g_device_online.store(1); }, {26}, {},
         {"AppSdkDpReport 239 3 0 1", "AppSdkDpReport 240 3 0 1"}, nothing},
        {"26 doors idle while the speaker plays",
         [](R &) {
             g_device_online.store(1);
             DeviceState.speaker_active.store(1);
         },
         {26}, {}, {}, nothing},
        {"28 time request offline: nothing", none, {28}, {}, {}, nothing},
        {"28 time request online: the time frame",
         [](R &) {
             g_device_online.store(1);
             fake::CloudTime t;
             t.utc = 1796889930;  // 2026-12-10 08:05:30 UTC
             fake::set_cloud_time(t);
         },
         {28}, {"27 56 12 10 8 5 30 0 0"}, {"AppSdkGetServiceTime", "AppSdkCheckInDls 1796889930"}, nothing},
        {"30 card wanted, no recording: card handed over", none, {30, 1}, {S(31, 1, 0, 0)}, {"DisconnectSDCard"},
         nothing},
        {"30 card wanted while recording: stop, then hand over", [](R &) { fake::set_recording(true); }, {30, 2},
         {}, {"mp4 0 1 1 0"}, nothing},
        {"30 card given back in SD state 1: two answers", [](R &) { DeviceState.sd_state.store(1); }, {30, 0},
         {S(31, 0, 0, 0), S(31, 0, 0, 0)}, {"ConnectSDCard"}, nothing},
        {"30 card given back without a card: one answer", none, {30, 0}, {S(31, 0, 0, 0)}, {"ConnectSDCard"},
         nothing},
        {"31 feedback 1", none, {31, 1}, {}, {"ConnectSDCard"}, nothing},
        {"31 feedback 0: recording and playback end before the card goes", none, {31, 0}, {S(31, 0, 0, 0)},
         {"Mp4ReleaseCard 1", "DisconnectSDCard"}, nothing},
        {"34 record start with its date", none, {34, 0, 0, 56, 12, 10, 8, 5, 30}, {}, {"mp4 1 0 0 0"},
         [] {
             expect_clock_at(1796889930000ull);
             EXPECT_EQ(2026u, DeviceState.command_date[0].load());
             EXPECT_EQ(30u, DeviceState.command_date[5].load());
         }},
        {"34 while a phone browses: clock set, refused and answered so", phone_browses,
         {34, 0, 0, 56, 1, 2, 3, 4, 5}, {S(35, 0, 0, 0)}, {"PhoneBrowsing"},
         [] {
             expect_clock_at(1767323045000ull);
             fake::set_phone_browsing(false);
         }},
        {"34 impossible date: clock left alone, recording starts",
         [](R &) { board_set_wall_ms(1700000000000ull); }, {34, 0, 0, 56, 13, 40, 25, 61, 61}, {}, {"mp4 1 0 0 0"},
         [] {
             uint64_t now = board_wall_ms();
             EXPECT_GE(now, 1700000000000ull);
             EXPECT_LT(now, 1700000000000ull + 60000);
         }},
        {"36 record stop", [](R &) { DeviceState.activity_mode.store(2); }, {36}, {}, {"mp4 0 1 0 0"},
         [] { EXPECT_EQ(0, DeviceState.activity_mode.load()); }},
        {"36 while a phone browses: nothing changes, refused and answered so", phone_browses, {36},
         {S(37, 0, 0, 0)}, {"PhoneBrowsing"},
         [] {
             EXPECT_EQ(4, DeviceState.activity_mode.load());
             fake::set_phone_browsing(false);
         }},
        {"38 picture without a card: failure", none, {38, 5, 0, 56, 12, 10, 8, 5, 30}, {S(39, 5, 0, 0)}, {},
         nothing},
        {"38 picture with a card but no name for it: failure", [](R &) { DeviceState.sd_state.store(1); },
         {38, 5, 0, 56, 12, 10, 8, 5, 30}, {S(39, 5, 0, 0)}, {"BuildMediaPath 1"},
         [] { expect_clock_at(1796889930000ull); }},
        {"44 motion with the alarm on", [](R &) { DeviceState.alarm_on.store(1); }, {44}, {},
         {"RaiseMotionTrigger"}, nothing},
        {"44 motion with the alarm off", none, {44}, {}, {}, nothing},
        {"46 card format", none, {46}, {}, {"card 1 0 0"}, nothing},
        // A refused burn tells the cloud side the downloaded image is not burned.
        {"48 without a finished download: refused, station stays", none, {48}, {S(49, 0, 0, 0)},
         {"CloudUpgradeNotBurned"}, nothing},
        {"48 with a finished download", [](R &r) { r.write("/OTABurnStart", ""); }, {48}, {S(49, 1, 0, 0)},
         {"DoorReportsSettleForRestart", "$ cp /usr/bin/flashcp /dev", "$ cp /bin/busybox /dev",
          "$ killall -9 Tools", "$ killall -9 app"},
         nothing},
        // A copy of the burner's tools that cannot be made (a folder stands
        // in its way as a full disk would): no burn, the station stays up.
        {"48 without room for flashcp: refused, station stays",
         [](R &r) {
             r.write("/OTABurnStart", "");
             std::filesystem::remove(r.host("/dev/flashcp"));
             std::filesystem::create_directories(r.host("/dev/flashcp"));
         },
         {48}, {S(49, 0, 0, 0)}, {"CloudUpgradeNotBurned", "$ cp /usr/bin/flashcp /dev"},
         [] {
             EXPECT_NE(0, board_access("/dev/busybox", F_OK));
             std::filesystem::remove(std::string(board_root()) + "/dev/flashcp");
         }},
        {"48 without room for busybox: refused, station stays, flashcp's copy removed",
         [](R &r) {
             r.write("/OTABurnStart", "");
             std::filesystem::remove(r.host("/dev/busybox"));
             std::filesystem::create_directories(r.host("/dev/busybox"));
         },
         {48}, {S(49, 0, 0, 0)}, {"CloudUpgradeNotBurned", "$ cp /usr/bin/flashcp /dev", "$ cp /bin/busybox /dev"},
         [] {
             EXPECT_NE(0, board_access("/dev/flashcp", F_OK));
             std::filesystem::remove(std::string(board_root()) + "/dev/busybox");
         }},
        {"50 card test", none, {50, 1}, {}, {"card 4 0 0"}, nothing},
        {"52 audio path to the indoor unit", none, {52, 1}, {}, {"$ echo 1 > /sys/class/gpio/gpio17/value"},
         nothing},
        {"52 audio path to the cloud", none, {52, 0}, {}, {"$ echo 0 > /sys/class/gpio/gpio17/value"}, nothing},
        {"52 with A1 = 2: nothing", none, {52, 2}, {}, {}, nothing},
        {"54 access-point name",
         [](R &) {
             DeviceState.mac_byte[0].store(0x3F);
             DeviceState.mac_byte[1].store(0xA0);
         },
         {54}, {"55 3 15 10 0 0 0 0 0"}, {}, nothing},
        {"57: no such command", none, {57, 1, 1, 1, 1, 1, 1, 1, 1}, {}, {}, nothing},
        {"1: a command the station sends, ignored", none, {1, 1, 1}, {}, {}, nothing},
        {"238: far above the table", none, {238, 238, 238}, {}, {}, nothing},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        reset_state();
        std::string commands_before = root_.commands_log();
        row.before(root_);
        sim_.send(row.frame);
        run_until_handled();
        // Long work a command handed off (the cloud time, a video rebuild,
        // shell tools, the card) and reports run on their own threads: their
        // effects are looked at once they are done, and what they posted has
        // gone out.
        ASSERT_EQ(1, LongWorkWaitIdle(10000));
        ASSERT_EQ(1, ReportWaitIdle(10000));
        ASSERT_EQ(1, AudioWorkWaitIdle(10000));
        for (int i = 0; i < 8; ++i) TalkLoopPass();
        if (row.wait_for) {
            auto end = Clock::now() + std::chrono::seconds(10);
            while (fake::count(row.wait_for) == 0 && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(row.frames_out, fence());
        Strings effects = fake::calls();
        for (auto &l : lines(root_.commands_log().substr(commands_before.size()))) effects.push_back("$ " + l);
        for (auto &o : posted_orders()) effects.push_back(o);
        EXPECT_EQ(row.effects, effects);
        row.after();
        board_unlink("/OTABurnStart");
    }
}

TEST_F(TalkLoop, FramesAreDroppedDuringACardUpgrade) {
    TalkLoopBegin();
    EXPECT_EQ((Strings{S(14, 0, 0, 1)}), fence());
    DeviceState.activity_mode.store(6);
    IndoorRxState &rx = DeviceState.serial_port[SERIAL_INDOOR_PORT].rx;
    uint8_t before = rx.read_index;
    sim_.send({0, 0, 0});
    auto end = Clock::now() + std::chrono::seconds(10);
    while (rx.read_index == before && Clock::now() < end) {
        EXPECT_EQ(0, TalkLoopPass());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_NE(before, rx.read_index) << "frame not taken from the line";
    for (int i = 0; i < 8; ++i) TalkLoopPass();
    EXPECT_TRUE(fence().empty());
    EXPECT_LT(TalkLoopWatchdog(), TALK_WATCHDOG_START) << "a dropped frame does not disarm the watchdog";
}

// The indoor unit's factory reset during a card upgrade is not dropped: it
// goes to the reset, which waits there for the flash write to end, while
// the loop goes on (the upgrade's notices still go out) and drops the
// unit's other orders. A second 2 meanwhile does not queue a second reset.
TEST_F(TalkLoop, AFactoryResetDuringACardUpgradeWaitsForItAndIsCarriedOut) {
    TalkLoopBegin();
    EXPECT_EQ((Strings{S(14, 0, 0, 1)}), fence());
    DeviceState.activity_mode.store(6);
    fake::hold("IPC_APP_reset_system_cb");  // the flash write runs
    sim_.send({2});
    auto end = Clock::now() + std::chrono::seconds(10);
    while (fake::held() == 0 && Clock::now() < end) {
        TalkLoopPass();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_EQ(1, fake::held()) << "the reset was dropped";
    // The loop is not held by the waiting reset: the upgrade's notice goes
    // out, another order is still dropped, a second reset adds nothing.
    PostIndoorCmd(49, 100, 0, 0);
    IndoorRxState &rx = DeviceState.serial_port[SERIAL_INDOOR_PORT].rx;
    const uint8_t before = rx.read_index;
    sim_.send({0, 0, 0});
    sim_.send({2});
    end = Clock::now() + std::chrono::seconds(10);
    while (static_cast<uint8_t>(rx.read_index - before) < 2 && Clock::now() < end) {
        EXPECT_EQ(0, TalkLoopPass());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    for (int i = 0; i < 8; ++i) TalkLoopPass();
    EXPECT_EQ((Strings{S(49, 100, 0, 0)}), fence());
    EXPECT_EQ(1, fake::held());
    // The write ends: the reset goes on, once.
    DeviceState.activity_mode.store(0);
    fake::release();
    end = Clock::now() + std::chrono::seconds(10);
    while (fake::count("IPC_APP_reset_system_cb") == 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ((Strings{"IPC_APP_reset_system_cb 0"}), fake::calls());
}

TEST_F(TalkLoop, HelloThenTheWatchdogReopensOnlyASilentLine) {
    DeviceState.indicator_state.store(3);
    TalkLoopBegin();
    EXPECT_EQ((Strings{S(14, 0, 3, 1)}), fence());
    // Idle passes count down from 3000; the 3000th re-opens the line and
    // answers with the status command.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 2999; ++i) ASSERT_EQ(0, TalkLoopPass());
        EXPECT_EQ(1u, TalkLoopWatchdog());
        EXPECT_TRUE(fence().empty());
        TalkLoopPass();
        EXPECT_EQ(TALK_WATCHDOG_START, TalkLoopWatchdog());
        EXPECT_EQ((Strings{S(1, 0, 3, 1)}), fence()) << "round " << round;
    }
    // A frame disarms the watchdog for good.
    sim_.send({9});
    run_until_handled();
    EXPECT_EQ(TALK_WATCHDOG_DISARMED, TalkLoopWatchdog());
    for (int i = 0; i < 6100; ++i) TalkLoopPass();
    EXPECT_EQ(TALK_WATCHDOG_DISARMED, TalkLoopWatchdog());
    EXPECT_TRUE(fence().empty());
}

TEST_F(TalkLoop, PostedCommandsGoOutOnePerPassInOrder) {
    ASSERT_EQ(0, PostIndoorCmd(32, 1, 0, 0));
    ASSERT_EQ(0, PostIndoorCmd(35, 1, 0, 0));
    ASSERT_EQ(0, PostIndoorCmd(47, 1, 0, 0));
    const Strings want[] = {{S(32, 1, 0, 0)}, {S(35, 1, 0, 0)}, {S(47, 1, 0, 0)}, {}};
    for (const auto &w : want) {
        TalkLoopPass();
        EXPECT_EQ(w, fence());
    }
}

// ---- Long work leaves the loop ---------------------------------------------------

// The loop on a thread of its own, as the program runs it, with the test
// at the far end of the indoor line; a stand-in recording thread carries
// out the MP4 orders. Long work is made to hang (a held fake call) while an
// unlock from the phone app and a call from the indoor unit come in: both
// are answered on the line within 100 ms, while the long work still runs.
class TalkLoopThread : public ::testing::Test {
protected:
    void SetUp() override {
        reset_state();
        ASSERT_TRUE(line_.open());
        SerialResetRx(SERIAL_INDOOR_PORT);
        ASSERT_EQ(0, TalkQueuesOpen());
        TalkLoopBegin();
        loop_ = std::thread([this] {
            while (!stop_.load())
                if (!TalkLoopPass()) board_sleep_ms(1);
        });
        recorder_ = std::thread([this] {
            while (!stop_.load()) {
                Mp4CtrlMsg m{};
                if (TakeMp4CtrlMsg(&m) == 1 && m.order == 0)
                    MP4RecordStop();
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void TearDown() override {
        fake::release();
        stop_.store(true);
        if (loop_.joinable()) loop_.join();
        if (recorder_.joinable()) recorder_.join();
        LongWorkWaitIdle(10000);
        ReportWaitIdle(10000);
        AudioWorkWaitIdle(10000);
        TalkQueuesRemove();
        g_device_online.store(0);
    }

public:
    void send(std::vector<uint8_t> values) { ASSERT_TRUE(line_.send(std::move(values))); }
    // Milliseconds from arrive() until a frame of command cmd is on the
    // line (1e9: none within 3 s).
    double answered_ms(const std::function<void()> &arrive, uint8_t cmd) {
        const auto t0 = Clock::now();
        arrive();
        while (Clock::now() - t0 < std::chrono::seconds(3)) {
            const std::vector<IndoorCommand> got = line_.read(20, cmd);
            if (!got.empty() && got.back().cmd == cmd)
                return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
        return 1e9;
    }
    double best_ms(const std::function<void()> &arrive, uint8_t cmd) {
        double best = 1e9;
        for (int i = 0; i < 5 && best >= 100.0; ++i) best = std::min(best, answered_ms(arrive, cmd));
        return best;
    }

protected:
    kova_test::TempBoardRoot root_;
    kova_test::IndoorLinePeer line_;
    std::atomic<bool> stop_{false};
    std::thread loop_, recorder_;
};

TEST_F(TalkLoopThread, UnlockAndCallAreAnsweredWhileLongWorkRuns) {
    const struct {
        const char *what;
        const char *held;  // the fake call that hangs
        std::function<void(TalkLoopThread &)> start;
    } rows[] = {
        {"record stop after 65 s", "MP4RecordStop",
         [](TalkLoopThread &) {
             DeviceState.activity_mode.store(2);
             TimeTaskSet(TT_RECORD_STOP, 0);  // the 65 s have passed
         }},
        {"cloud time asked by the indoor unit", "AppSdkGetServiceTime",
         [](TalkLoopThread &t) { t.send({28}); }},
        {"video rebuild for new settings", "SetMicLevelForProfile",
         [](TalkLoopThread &t) { t.send({21, 1 | (2 << 3) | (3 << 5)}); }},
    };
    g_device_online.store(1);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fake::hold(r.held);
        r.start(*this);
        ASSERT_TRUE(kova_test::wait_until([] { return fake::held() == 1; }, 10000));
        // An unlock from the phone app: the indoor unit hears 6 at once.
        // A call from the indoor unit: answered with 5 at once. The best of
        // a few tries counts: a busy machine may delay one, while a loop
        // held by the long work would answer none of them.
        AppDpRec unlock{241, DP_TYPE_BOOL, 1, nullptr};
        AppDpCmd dp{1, &unlock};
        EXPECT_LT(best_ms([&] { DpCmdDispatch(&dp); }, 6), 100.0);
        EXPECT_LT(best_ms([&] { send({4, 1}); }, 5), 100.0);
        EXPECT_EQ(1, fake::held()) << "the long work still runs";
        fake::release();
        ASSERT_EQ(1, LongWorkWaitIdle(10000));
        ASSERT_TRUE(kova_test::wait_until([] { return fake::held() == 0; }, 10000));
    }
}

// The card's orders wait behind no other long work: while a cloud call or
// a video rebuild hangs, the card is handed over and taken back and each
// order is answered with 31; and a card held by its driver holds up no
// cloud time answer. Each hang then ends and its work is done.
TEST_F(TalkLoopThread, CardOrdersAndOtherLongWorkDoNotWaitForEachOther) {
    const struct {
        const char *what;
        const char *held;  // the fake call that hangs
        std::function<void(TalkLoopThread &)> start;
        std::vector<uint8_t> order;  // sent while it hangs
        uint8_t answer;              // and answered at once
        const char *done;            // what the order did
    } rows[] = {
        {"card handed over during a cloud time call", "AppSdkGetServiceTime", [](TalkLoopThread &t) { t.send({28}); },
         {30, 1}, 31, "DisconnectSDCard"},
        {"card taken back during a video rebuild", "SetMicLevelForProfile",
         [](TalkLoopThread &t) { t.send({21, 1 | (2 << 3) | (3 << 5)}); }, {30, 0}, 31, "ConnectSDCard"},
        {"cloud time asked while the card's driver hangs", "DisconnectSDCard",
         [](TalkLoopThread &t) { t.send({30, 1}); }, {28}, 27, "AppSdkGetServiceTime"},
    };
    g_device_online.store(1);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fake::clear_calls();
        fake::hold(r.held);
        r.start(*this);
        ASSERT_TRUE(kova_test::wait_until([] { return fake::held() == 1; }, 10000));
        EXPECT_LT(answered_ms([&] { send(r.order); }, r.answer), 1e9);
        EXPECT_TRUE(kova_test::wait_until([&] { return fake::count(r.done) > 0; }, 10000)) << r.done;
        EXPECT_EQ(1, fake::held()) << "the other work still hangs";
        fake::release();
        ASSERT_EQ(1, LongWorkWaitIdle(10000));
        ASSERT_TRUE(kova_test::wait_until([] { return fake::held() == 0; }, 10000));
    }
}

// What the indoor unit's orders reach that waits on the outside world (a
// shell tool the host board makes slow, or a held fake call standing for
// the card's driver and lock, or for a join): while it waits, a call from
// the indoor unit is answered at once and taken as a press, and the wait is
// still on; once it ends, what was asked is done. The data-point reports
// read the network state through a shell tool first, as the SDK's do.
TEST_F(TalkLoopThread, ACallIsTakenWhileWhatAnOrderReachesWaitsOutside) {
    struct Row {
        const char *what;
        const char *tool;  // a slowed stand-in, or nullptr
        const char *held;  // else the fake call that hangs
        std::function<void(TalkLoopThread &)> start;
        const char *done;  // the fake call or tool line once it ended
    } rows[] = {
        {"snapshot order: the door's ringing report", "iwconfig", nullptr,
         [](TalkLoopThread &t) { t.send({24, 0, 0, 0, 0, 0, 0, 0, 2}); }, "AppSdkDpReport 239 3 0 0"},
        {"doors idle: both doors' reports", "iwconfig", nullptr, [](TalkLoopThread &t) { t.send({26}); },
         "AppSdkDpReport 240 3 0 1"},
        {"the unlock report's countdown ran out", "iwconfig", nullptr,
         [](TalkLoopThread &) { TimeTaskSet(TT_UNLOCK_REPORT, 0); }, "AppSdkDpReport 242 0 0 -"},
        {"settings turn Wi-Fi off", "killall", nullptr,
         [](TalkLoopThread &t) {
             DeviceState.wifi_enabled.store(1);
             t.send({21, 4, 0, 0, 0, 0, 0});
         },
         "killall wpa_supplicant"},
        {"the card is handed over", nullptr, "DisconnectSDCard", [](TalkLoopThread &t) { t.send({30, 1}); },
         "DisconnectSDCard"},
        {"the card is taken back", nullptr, "ConnectSDCard", [](TalkLoopThread &t) { t.send({30, 0}); },
         "ConnectSDCard"},
        {"card feedback 0", nullptr, "Mp4ReleaseCard", [](TalkLoopThread &t) { t.send({31, 0}); },
         "DisconnectSDCard"},
        {"a ring tone after an unlock", nullptr, "PlayRingTone", [](TalkLoopThread &t) { t.send({7, 1, 2, 4}); },
         "PlayRingTone 2 4"},
        {"a factory reset", nullptr, "IPC_APP_reset_system_cb", [](TalkLoopThread &t) { t.send({2}); },
         "IPC_APP_reset_system_cb 0"},
    };
    g_device_online.store(1);
    fake::set_report_reads_network(true);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fake::clear_calls();
        const std::string delay = r.tool ? std::string("/.board/delay/") + r.tool : std::string();
        const size_t tools_before = root_.tools_log().size();
        if (r.tool)
            root_.write(delay, "60\n");
        else
            fake::hold(r.held);
        r.start(*this);
        // The stand-ins log their line as they start; a report is recorded
        // once its tool has returned.
        auto in_log = [&](const char *text) { return root_.tools_log().find(text, tools_before) != std::string::npos; };
        auto done = [&] { return r.tool ? fake::count(r.done) > 0 || in_log(r.done) : fake::held() == 0; };
        auto waiting = [&] { return r.tool ? in_log(r.tool) && !done() : fake::held() == 1; };
        ASSERT_TRUE(kova_test::wait_until(waiting, 10000)) << "nothing waits";
        // A call: answered with 5 and taken as a press while the wait is on.
        EXPECT_LT(answered_ms([&] { send({4, 1}); }, 5), 1e9);
        EXPECT_EQ(1u, fake::count("DoorbellPressed"));
        EXPECT_TRUE(waiting()) << "the wait ended before the call was taken";
        if (r.tool)
            std::filesystem::remove(root_.host(delay));
        else
            fake::release();
        ASSERT_TRUE(kova_test::wait_until(done, 10000));
        ASSERT_TRUE(kova_test::wait_until([&] { return fake::count(r.done) > 0 || in_log(r.done); }, 10000)) << r.done;
        ASSERT_EQ(1, LongWorkWaitIdle(10000));
        ASSERT_EQ(1, ReportWaitIdle(10000));
        ASSERT_EQ(1, AudioWorkWaitIdle(10000));
        ASSERT_TRUE(kova_test::wait_until([] { return fake::held() == 0; }, 10000));
    }
    fake::set_report_reads_network(false);
}

// No simulator here: the dying child must leave no process behind that
// holds its output open.
TEST(TalkReboot, RebootOrderEndsTheProcessWithTheRebootStatus) {
    // The child starts afresh (the long-work thread that reboots is its
    // own) and works in this root, which it is told of.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kova_test::TempBoardRoot root;
    const char *parent_root = getenv("KOVA_TEST_REBOOT_ROOT");
    if (parent_root) {
        std::filesystem::remove_all(root.dir());
        board_set_root(parent_root);
    } else {
        setenv("KOVA_TEST_REBOOT_ROOT", root.dir().c_str(), 1);
    }
    IndoorFrame f{};
    f.b[0] = 2;
    f.b[1] = 56;
    EXPECT_EXIT(
        {
            HandleIndoorCommand(&f);
            LongWorkWaitIdle(30000);
        },
        ::testing::ExitedWithCode(BOARD_REBOOT_EXIT_STATUS), "");
    unsetenv("KOVA_TEST_REBOOT_ROOT");
    // The board writes "reboot" before the reason: the line reads as a sentence.
    EXPECT_NE(std::string::npos,
              root.read("/run/reboot.log").find("(device clock) reboot ordered by the indoor unit\n"))
        << root.read("/run/reboot.log");
}

// The queues: private to their owner, emptied when opened (orders of an
// earlier run are never carried out), gone once removed.
TEST(TalkQueues, OwnerOnlyEmptiedAtOpenAndRemoved) {
    kova_test::TempBoardRoot root;
    TalkQueuesRemove();
    // An earlier run left a format order behind.
    int old = msgget(board_msg_key(TALK_QUEUE_KEY_CARD_EVENT), IPC_CREAT | 0600);
    ASSERT_GE(old, 0);
    CardEventMsg stale{CARD_EVENT_MSG_TYPE, CARD_ORDER_FORMAT, 0, 0, {}};
    ASSERT_EQ(0, msgsnd(old, &stale, kCardEventPayload, 0));

    ASSERT_EQ(0, TalkQueuesOpen());
    CardEventMsg m;
    EXPECT_EQ(0, TakeCardEventMsg(&m));
    const int keys[] = {TALK_QUEUE_KEY_SPARE, TALK_QUEUE_KEY_INDOOR_CMD, TALK_QUEUE_KEY_MP4_CTRL,
                        TALK_QUEUE_KEY_CARD_EVENT};
    for (int k : keys) {
        int id = msgget(board_msg_key(k), 0);
        ASSERT_GE(id, 0) << k;
        struct msqid_ds ds;
        ASSERT_EQ(0, msgctl(id, IPC_STAT, &ds));
        EXPECT_EQ(0600u, ds.msg_perm.mode & 0777u) << k;
    }
    ASSERT_EQ(0, PostCardEvent(CARD_ORDER_CONNECT_TEST, 7, 8));
    ASSERT_EQ(1, TakeCardEventMsg(&m));
    EXPECT_EQ(CARD_EVENT_MSG_TYPE, m.type);
    EXPECT_EQ((std::vector<int>{4, 7, 8}), (std::vector<int>{m.order, m.arg1, m.arg2}));

    TalkQueuesRemove();
    for (int k : keys) EXPECT_LT(msgget(board_msg_key(k), 0), 0) << k;
}

// Random frames straight into the command table: every field any byte,
// commands mostly within the table. The reboot order is left out (it ends
// the process; see above).
TEST(TalkCommandFuzz, RandomFramesAreHandledSafely) {
    kova_test::TempBoardRoot root;
    reset_state();
    int peer = board_host_serial_create("/dev/ttyS2");
    ASSERT_GE(peer, 0);
    int fd = SerialOpenPort(SERIAL_INDOOR_PORT);
    ASSERT_GE(fd, 0);
    DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.store(fd);
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        char b[4096];
        while (!stop.load()) {
            struct pollfd p = {peer, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && read(peer, b, sizeof b) <= 0) break;
        }
    });
    std::mt19937 rng(20261212);
    std::uniform_int_distribution<int> byte(0, 255), cmd(0, 63), wired(0, 1);
    unsigned profile_orders = 0;
    for (int i = 0; i < 4000; ++i) {
        IndoorFrame f;
        for (auto &b : f.b) b = static_cast<uint8_t>(byte(rng));
        f.b[1] = static_cast<uint8_t>(i % 8 == 0 ? byte(rng) : cmd(rng));
        if (f.b[1] == 56) continue;
        // Orders 19 and 21 carrying another video profile rebuild the whole
        // pipeline, about a second each: most of them keep the profile, and
        // every 100th rebuilds.
        if ((f.b[1] == 19 || f.b[1] == 21) && ++profile_orders % 100 != 0) {
            const uint8_t cur[3] = {DeviceState.video_profile[0].current.load(),
                                    DeviceState.video_profile[1].current.load(),
                                    DeviceState.video_profile[2].current.load()};
            if (f.b[1] == 19) f.b[4] = 0;
            else f.b[2] = static_cast<uint8_t>((cur[0] & 7) | (cur[1] & 3) << 3 | cur[2] << 5);
        }
        fake::set_wired(wired(rng));
        fake::set_recording(wired(rng));
        HandleIndoorCommand(&f);
        // A rebuild runs as long work: the next order sees its profile.
        if (f.b[1] == 19 || f.b[1] == 21) {
            ASSERT_EQ(1, LongWorkWaitIdle(30000));
        }
        ASSERT_LT(g_calling_door.load(), INDOOR_DOOR_COUNT);
        // The queues' readers keep up, as the loop and the threads would.
        IndoorCmdMsg m;
        while (TakeIndoorCmd(&m) == 1) {
        }
        posted_orders();
    }
    EXPECT_EQ(1, LongWorkWaitIdle(30000));
    EXPECT_EQ(1, ReportWaitIdle(30000));
    EXPECT_EQ(1, AudioWorkWaitIdle(30000));
    stop.store(true);
    drain.join();
    close(DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.exchange(-1));
    close(peer);
    TalkQueuesRemove();
}

}  // namespace
