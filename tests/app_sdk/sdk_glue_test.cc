// The application's side of the camera SDK with its outside calls recorded:
// identity and version file, the network status, the start thread's steps,
// the live hooks and session events, doorbell and motion notices, reset,
// firmware download and time.
#include "app_device_state.h"
#include "app_flash_guard.h"
#include "app_indoor_reset_end.h"
#include "app_sdk.h"
#include "app_sdk_test_hooks.h"
#include "app_talk_loop.h"
#include "app_talk_loop_test_hooks.h"
#include "kova_ipc_p2p.h"
#include "kv_storage.h"
#include "app_time_task.h"
#include "board/board_host.h"
#include "osd/app_osd.h"
#include "sdk_dp_bridge.h"
#include "sdk_recorder.h"
#include "sdk_upgrade.h"
#include "smart_frame.h"
#include "test_board.h"

#include "uni_time.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

bool wait_until(const std::function<bool()> &f, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

void reset_state() {
    DeviceStateDefaults();
    g_device_online.store(0);
    g_calling_door.store(0);
    g_indoor_talk_flag.store(0);
    DeviceState.speaker_active.store(0);
    DeviceState.indicator_state.store(0);
    DeviceState.sd_state.store(1);
    DeviceState.indoor_audio_flag.store(0);
    DeviceState.local_time_offset.store(0);
    for (int s = 0; s < TT_SLOT_COUNT; ++s) TimeTaskSet(static_cast<TimeTaskSlot>(s), TT_STOPPED);
    for (auto &c : g_osd_item_countdown) {
        c.refresh.store(TT_STOPPED);
        c.display.store(TT_STOPPED);
    }
    g_motion_trigger.store(0);
    SdkDeviceConfigResetForTest();
    SdkStartResetForTest();
    SdkLiveResetForTest();
    SdkDoorbellPressResetForTest();
    SdkDoorReportsSettleResetForTest();  // each test's restarts have their own bound
    FlashGuardResetForTest();  // a reset or restart recorded before left its hold
}

// Every file under the board root that holds the text.
Strings files_holding(const std::string &root, const std::string &text) {
    Strings found;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::ostringstream os;
        os << f.rdbuf();
        if (os.str().find(text) != std::string::npos) found.push_back(e.path().string().substr(root.size()));
    }
    return found;
}

// What the owner leaves in the SDK's folder beside the store: the LAN
// agent's record of a router change taken (the unkeyed digest an older
// version stored), logs waiting for the cloud that name the home network,
// and the device's own files beside them.
const char kOldDigest[] = "\xf7\x6e\xbb\xe4\xe6\x2f\xe5\x08\x16\xf6\x11\x78\xc8\xf0\xe9\x24";
void plant_owner_files(kova_test::TempBoardRoot &root) {
    root.write("/DeviceInfo/kova/lan_replay.tag", std::string("KLRM\x01\x01", 6) + kOldDigest);
    root.write("/DeviceInfo/kova/logseq3", "{\"ssid\":\"HomeNet\",\"err\":5}");
    root.write("/DeviceInfo/kova/log_seq_stat", "3");
    root.write("/DeviceInfo/kova/net_cfg_log", "486f6d654e6574 SG9tZU5ldA== aG9tZXBhc3Mx");
    root.write("/DeviceInfo/kova/kova_enckey.db", "0123456789abcdef");
    root.write("/DeviceInfo/device.conf", "[Kova]\nUUID=kova0123456789ab\nAUTHKEY=abcdefghijklmnopqrstuvwxyzABCDEF\n");
    root.write("/DeviceInfo/mac.conf", "FE:01:AB:00:3F:A0\n");
}

// The home network's name and password, in text, hex and Base64, and the
// digest, in every file under the board root.
Strings owner_traces(kova_test::TempBoardRoot &root) {
    Strings found;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root.dir())) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::ostringstream os;
        os << f.rdbuf();
        for (const char *t : {"HomeNet", "homepass1", "486f6d654e6574", "686f6d65706173733", "SG9tZU5ldA",
                              "aG9tZXBhc3Mx", kOldDigest, "f76ebbe4e62fe50816f61178c8f0e924"})
            if (os.str().find(t) != std::string::npos) found.push_back(e.path().string() + ": " + t);
    }
    return found;
}

// The device's own files stay, nothing else is left in the SDK's folder.
void expect_device_files_only(kova_test::TempBoardRoot &root) {
    EXPECT_EQ("0123456789abcdef", root.read("/DeviceInfo/kova/kova_enckey.db"));
    EXPECT_NE(std::string::npos, root.read("/DeviceInfo/device.conf").find("UUID=kova0123456789ab"));
    EXPECT_EQ("FE:01:AB:00:3F:A0\n", root.read("/DeviceInfo/mac.conf"));
    Strings left;
    for (const auto &e : std::filesystem::directory_iterator(root.host("/DeviceInfo/kova")))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(Strings{"kova_enckey.db"}, left);
}

class SdkGlue : public testing::Test {
protected:
    void SetUp() override {
        // The process's timer thread is driven by no test here.
        static const bool marked = (kova_test::mark_bystander_named("sys_timer"), true);
        (void)marked;
        reset_state();
        rec::install();
    }
    void TearDown() override { rec::restore(); }
    kova_test::TempBoardRoot root_;
};

// ---- Identity and the version file -------------------------------------------

const char kDefaultUuid[] = "kova8d41f0b7c2e95a36";
const char kDefaultKey[] = "Zt4HqW8mLx2PcR6vNb9JkF3sYd7GeA5u";

TEST_F(SdkGlue, IdentityComesFromTheFileOrTheDefaults) {
    const std::string uuid25(25, 'u'), uuid26(26, 'u'), key32(32, 'k'), key33(33, 'k');
    struct Row {
        const char *name;
        const char *file;  // nullptr: no identity file
        std::string uuid, key;
    } rows[] = {
        {"no file", nullptr, kDefaultUuid, kDefaultKey},
        {"section only", "[Kova]\n", kDefaultUuid, kDefaultKey},
        {"UUID only", "[Kova]\nUUID = kova0123456789abcdef\n", "kova0123456789abcdef", kDefaultKey},
        {"AUTHKEY only", "[Kova]\nAUTHKEY=abcDEF123\n", kDefaultUuid, "abcDEF123"},
        {"both", "[Kova]\nUUID=kova1111222233334444\nAUTHKEY=K3y\n", "kova1111222233334444", "K3y"},
        {"another section", "[Other]\nUUID=kova1111222233334444\n", kDefaultUuid, kDefaultKey},
        {"longest the SDK takes", nullptr, uuid25, key32},
        {"one character too long", nullptr, kDefaultUuid, kDefaultKey},
        {"empty values", "[Kova]\nUUID=\nAUTHKEY=\n", kDefaultUuid, kDefaultKey},
    };
    rows[6].file = nullptr;
    const std::string longest = "[Kova]\nUUID=" + uuid25 + "\nAUTHKEY=" + key32 + "\n";
    const std::string too_long = "[Kova]\nUUID=" + uuid26 + "\nAUTHKEY=" + key33 + "\n";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        unlink(root_.host("/DeviceInfo/device.conf").c_str());
        std::string text = r.file ? r.file : "";
        if (std::string(r.name) == "longest the SDK takes") text = longest;
        if (std::string(r.name) == "one character too long") text = too_long;
        if (!text.empty() || r.file) root_.write("/DeviceInfo/device.conf", text);
        SdkDeviceConfig c{};
        LoadDeviceIdentity(&c);
        EXPECT_EQ(r.uuid, c.uuid);
        EXPECT_EQ(r.key, c.authkey);
    }
}

TEST_F(SdkGlue, VersionFileHoldsTheTextAndItsZeroByte) {
    root_.write("/etc/Fw.conf", "an older and longer version text\n");
    ASSERT_EQ(0, WriteFirmwareVersionFile());
    const std::string bytes = root_.read("/etc/Fw.conf");
    EXPECT_EQ(std::string("\x32\x2E\x32\x2E\x31\x36\x00", 7), bytes);
}

TEST_F(SdkGlue, VersionIsKnownOnlyOnceTheRecordIsFilled) {
    EXPECT_EQ(nullptr, SdkDeviceConfigVersion());
    ASSERT_EQ(0, IpcSdkInit(1, ""));
    ASSERT_NE(nullptr, SdkDeviceConfigVersion());
    EXPECT_STREQ("2.2.16", SdkDeviceConfigVersion());
    SdkDeviceConfig c{};
    SdkDeviceConfigGet(&c);
    EXPECT_STREQ("/DeviceInfo/kova/", c.storage_path);
    EXPECT_STREQ("/dev/DSTN517_APP.bin", c.upgrade_file_path);
    EXPECT_STREQ("/mnt/sdcard/", c.sd_path);
    EXPECT_STREQ("m2xq7wplz9dkr4ve", c.product_key);
    EXPECT_EQ(6u, c.max_p2p_users);
    EXPECT_EQ((Strings{"init_media_info", "init_ring_buffer", "set_indicator_event 0", "init_sdk", "start_sdk 1 []",
                       "set_log_attr 0"}),
              rec::calls());
}

// ---- Network status ---------------------------------------------------------------

TEST_F(SdkGlue, NetworkStatusSequences) {
    struct Row {
        const char *name;
        std::vector<uint8_t> statuses;
        uint32_t online;
        uint32_t indicator;
        Strings calls;
    } rows[] = {
        {"12 before 7", {12}, 0, INDICATOR_CLOUD_OFFLINE, {"post_indoor_cmd 22 1 0 0"}},
        {"7 twice", {7, 7}, 1, INDICATOR_CLOUD_ONLINE, {"set_indicator_event 4", "set_indicator_event 4"}},
        {"11", {11}, 0, INDICATOR_STARTING, {}},
        {"7 then 12", {7, 12}, 1, INDICATOR_CLOUD_OFFLINE, {"set_indicator_event 4", "post_indoor_cmd 22 1 0 0"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        reset_state();
        rec::clear();
        g_calling_door.store(1);
        // The recorder does not change the indicator; the real event 4 does.
        for (uint8_t s : r.statuses) {
            IPC_APP_net_status_change_cb(s);
            if (s == 7) DeviceState.indicator_state.store(INDICATOR_CLOUD_ONLINE);
        }
        EXPECT_EQ(r.online, g_device_online.load());
        EXPECT_EQ(r.indicator, DeviceState.indicator_state.load());
        EXPECT_EQ(r.calls, rec::calls());
    }
}

TEST_F(SdkGlue, StartThreadWaitsForOnlineAndRunsItsStepsOnce) {
    pthread_t t;
    ASSERT_EQ(0, pthread_create(&t, nullptr, IpcSdkThread, nullptr));
    // It idles for the rest of the process, beside the later tests.
    kova_test::mark_bystander(t);
    ASSERT_TRUE(rec::wait_for("set_log_attr"));
    EXPECT_EQ(std::string("2.2.16", 7), root_.read("/etc/Fw.conf"));
    // Offline, the card records already, with the settings it has stored.
    ASSERT_TRUE(rec::wait_for("init_stream_storage /mnt/sdcard/"));
    EXPECT_EQ(0u, rec::count("load_channel_names"));
    EXPECT_EQ(0u, rec::count("tranfser_init"));
    IPC_APP_net_status_change_cb(12);
    IPC_APP_net_status_change_cb(7);
    IPC_APP_net_status_change_cb(7);
    ASSERT_TRUE(rec::wait_for("start_thread", 15000));
    IpcSdkRunOnlineSteps();  // a second run does nothing
    EXPECT_EQ(1u, rec::count("init_stream_storage"));
    const Strings steps{"load_channel_names",  "tranfser_init 6 105 8000 16 0",
                        "report_initial_dps",  "init_cloud_storage",              "video_msg_init 0 10",
                        "get_service_time_force", "send_server_time",             "upload_skills",
                        "start_thread"};
    std::vector<std::string> prefixes;
    for (const std::string &s : steps) prefixes.push_back(s.substr(0, s.find(' ')));
    EXPECT_EQ(steps, rec::only(prefixes));
}

// ---- Live hooks -----------------------------------------------------------------

enum Op { VS, VE, SS, SE, SPK_ON, SPK_OFF };

void run_op(Op op) {
    switch (op) {
    case VS: Kova_VideoStart(); break;
    case VE: Kova_VideoStop(); break;
    case SS: Kova_StreamStart(); break;
    case SE: Kova_StreamStop(); break;
    case SPK_ON: Kova_SpeakerEnable(); break;
    case SPK_OFF: Kova_SpeakerDisable(); break;
    }
}

TEST_F(SdkGlue, LiveHooksFollowTheViewers) {
    struct Row {
        const char *name;
        std::function<void()> before;
        std::vector<Op> ops;
        uint8_t viewers, live, speaker;
        Strings calls;  // overlay, indoor unit, recording and doorbell calls
        uint16_t talk_slot;
    } rows[] = {
        {"first viewer", [] {}, {VS}, 1, 1, 0,
         {"hide_item 4", "post_indoor_cmd 18 0 0 0"}, TT_STOPPED},
        {"two viewers, one leaves", [] {}, {VS, VS, VE}, 1, 1, 0,
         {"hide_item 4", "post_indoor_cmd 18 0 0 0", "post_indoor_cmd 18 0 0 0", "hide_item 3", "hide_item 4"},
         TT_STOPPED},
        {"the last viewer leaves", [] { g_calling_door.store(1); }, {VS, VE}, 0, 0, 0,
         {"hide_item 4", "post_indoor_cmd 18 1 0 0", "hide_item 3", "responed_doorbell 0 1", "responed_doorbell 1 1"},
         100},
        {"stop at 0 never goes below", [] {}, {VE}, 0, 0, 0,
         {"hide_item 3", "responed_doorbell 0 1", "responed_doorbell 1 1"}, 100},
        {"speaker with two viewers", [] {}, {VS, VS, SPK_ON}, 2, 1, 1,
         {"hide_item 4", "post_indoor_cmd 18 0 0 0", "post_indoor_cmd 18 0 0 0", "post_indoor_cmd 10 0 0 0",
          "show_item 3 50 65535"},
         TT_STOPPED},
        {"speaker with one viewer", [] {}, {VS, SPK_ON}, 1, 1, 1,
         {"hide_item 4", "post_indoor_cmd 18 0 0 0", "post_indoor_cmd 10 0 0 0"}, TT_STOPPED},
        {"second viewer while the speaker talks", [] {}, {VS, SPK_ON, VS}, 2, 1, 1,
         {"hide_item 4", "post_indoor_cmd 18 0 0 0", "post_indoor_cmd 10 0 0 0", "show_item 3 25 65535",
          "post_indoor_cmd 18 0 0 0"},
         TT_STOPPED},
        {"no card: the indoor unit is asked for it", [] { DeviceState.sd_state.store(5); }, {VS}, 1, 1, 0,
         {"hide_item 4", "post_indoor_cmd 18 0 0 0", "post_indoor_cmd 30 1 0 0"}, TT_STOPPED},
        {"stream without a card device asks nothing", [] { DeviceState.sd_state.store(5); }, {SS}, 1, 1, 0,
         {"post_indoor_cmd 18 0 0 0"}, TT_STOPPED},
        {"stream, card unreadable", [] { DeviceState.sd_state.store(0); }, {SS}, 1, 1, 0,
         {"post_indoor_cmd 18 0 0 0", "post_indoor_cmd 30 1 0 0"}, TT_STOPPED},
        {"recording stops with the last viewer", [] { rec::answers().recording = 1; }, {SS, SE}, 0, 0, 0,
         {"post_indoor_cmd 18 0 0 0", "post_mp4_ctrl 0 1 0 0", "hide_item 3", "responed_doorbell 0 1",
          "responed_doorbell 1 1"},
         100},
        {"indoor talk keeps the talk icon", [] { g_indoor_talk_flag.store(1); }, {VS, SPK_ON, SPK_OFF}, 1, 1, 0,
         {"hide_item 4", "post_indoor_cmd 18 0 0 0", "post_indoor_cmd 10 0 0 0", "show_item 3 50 65535"},
         TT_STOPPED},
        {"speaker off", [] {}, {VS, SPK_ON, SPK_OFF}, 1, 1, 0,
         {"hide_item 4", "post_indoor_cmd 18 0 0 0", "post_indoor_cmd 10 0 0 0", "hide_item 3",
          "responed_doorbell 0 1", "responed_doorbell 1 1"},
         TT_STOPPED},
    };
    const Strings watched{"hide_item", "show_item", "post_indoor_cmd", "post_mp4_ctrl", "responed_doorbell"};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        reset_state();
        rec::install();
        r.before();
        for (Op op : r.ops) run_op(op);
        EXPECT_EQ(r.viewers, DeviceState.live_viewer_count.load());
        EXPECT_EQ(r.live, DeviceState.live_flag.load());
        EXPECT_EQ(r.speaker, DeviceState.speaker_active.load());
        EXPECT_EQ(r.calls, rec::only(watched));
        EXPECT_EQ(r.talk_slot, TimeTaskGet(static_cast<TimeTaskSlot>(TT_DOOR0_TALK + g_calling_door.load())));
    }
}

TEST_F(SdkGlue, VideoStartDetails) {
    // The recording profile is left for the live one; the live start waits
    // its delay; the volume is quiet while the indoor unit's audio runs on
    // door 0; a running talk expiry of the door is stopped.
    rec::answers().profile_type = 1;
    DeviceState.indoor_audio_flag.store(1);
    DeviceState.activity_mode.store(4);
    TimeTaskSet(TT_DOOR0_TALK, 55);
    Kova_VideoStart();
    EXPECT_EQ(1u, rec::count("set_video_dynamics 0"));
    EXPECT_EQ(1u, rec::count("set_speaker_volume 1"));
    EXPECT_EQ(10, TimeTaskGet(TT_LIVE_START_DELAY));
    EXPECT_EQ(TT_STOPPED, TimeTaskGet(TT_DOOR0_TALK));
    EXPECT_EQ(0, DeviceState.activity_mode.load());
    // Not for the second viewer.
    Kova_VideoStart();
    EXPECT_EQ(1u, rec::count("set_video_dynamics"));
    // The stream start stops the delay instead.
    Kova_StreamStart();
    EXPECT_EQ(TT_STOPPED, TimeTaskGet(TT_LIVE_START_DELAY));
}

TEST_F(SdkGlue, ViewerCountHoldsUnderConcurrentSessions) {
    constexpr int kThreads = 8, kRounds = 200;
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i)
        ts.emplace_back([i] {
            for (int n = 0; n < kRounds; ++n) {
                run_op(i % 2 ? VS : SS);
                if (n % 7 == 0) run_op(SPK_ON);
                run_op(i % 2 ? VE : SE);
                if (n % 5 == 0) run_op(VE);  // more stops than starts: never below 0
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(0, DeviceState.live_viewer_count.load());
    EXPECT_EQ(0, DeviceState.live_flag.load());
}

// ---- Session events ----------------------------------------------------------------

TEST_F(SdkGlue, SessionEventRows) {
    struct Row {
        const char *name;
        int event;
        std::vector<uint32_t> record;
        std::function<void()> before;
        Strings calls;
        std::vector<uint32_t> record_after;  // empty: unchanged
    } rows[] = {
        {"clarity 1 stored", 4, {1}, [] {}, {}, {}},
        {"capability answered with 7", 18, {5, 0}, [] {}, {}, {5, 7}},
        {"event 102 ignored", 102, {0}, [] {}, {}, {}},
        {"event 24 ignored", 24, {0}, [] {}, {}, {}},
        {"month query", 8, {2, 2026, 12, 0}, [] { rec::answers().month_days = 0x22; },
         {"seek_month 2 2026 12"}, {2, 2026, 12, 0x22}},
        {"playback start: the one that runs stops first", 10, {3, 1000, 2000, 1500}, [] {},
         {"stop_playback", "start_playback 1500 1000 2000 3"}, {}},
        {"playback start that fails ends the client's playback", 10, {3, 1000, 2000, 1500},
         [] { rec::answers().start_playback = -1; },
         {"stop_playback", "start_playback 1500 1000 2000 3", "playback_send_finish 3"}, {}},
        {"pause", 11, {1}, [] {}, {"pause_playback 1"}, {}},
        {"resume", 12, {1}, [] {}, {"resume_playback 1"}, {}},
        {"mute", 13, {4}, [] {}, {"ss_pb_set_status 4 0"}, {}},
        {"unmute", 14, {4}, [] {}, {"ss_pb_set_status 4 1"}, {}},
        {"stop: the client's own playback", 15, {4}, [] {}, {"stop_playback_of 4", "ss_pb_stop 4"}, {}},
        {"download start", 19, {2, 100, 200}, [] {},
         {"ss_download_pre 2 100 200", "ss_download_set_status 2 1"}, {}},
        {"download start refused: the phone is told", 19, {2, 100, 200}, [] { rec::answers().download_pre = -1; },
         {"ss_download_pre 2 100 200", "download_status 2 2"}, {}},
        {"download stop", 20, {2}, [] {}, {"ss_download_set_status 2 2"}, {}},
        {"download pause", 21, {2}, [] {}, {"ss_download_set_status 2 3"}, {}},
        {"download resume", 22, {2}, [] {}, {"ss_download_set_status 2 4"}, {}},
        {"download cancel", 23, {2}, [] {}, {"ss_download_set_status 2 5"}, {}},
    };
    const Strings watched{"seek", "start_playback", "playback_send_finish", "pause_playback", "resume_playback",
                          "stop_playback", "ss_", "download_status"};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        rec::install();
        r.before();
        std::vector<uint32_t> record = r.record;
        EXPECT_EQ(0, __KOVA_APP_p2p_event_cb(r.event, record.data()));
        EXPECT_EQ(r.calls, rec::only(watched));
        EXPECT_EQ(r.record_after.empty() ? r.record : r.record_after, record);
    }
}

// The phone asks in UTC (as the day query lists the recordings), and the
// card's events are named in UTC whatever the zone: the times go to the
// storage as they stand.
TEST_F(SdkGlue, DownloadTimesStayUtcInEveryZone) {
    struct Row {
        const char *name;
        int32_t offset;
        std::vector<uint32_t> record;
        Strings calls;
    } rows[] = {
        {"UTC+1", 3600, {2, 1797152971, 1797152985}, {"ss_download_pre 2 1797152971 1797152985",
                                                      "ss_download_set_status 2 1"}},
        {"UTC-5", -18000, {1, 1797152971, 1797152985}, {"ss_download_pre 1 1797152971 1797152985",
                                                       "ss_download_set_status 1 1"}},
        {"UTC+8", 28800, {0, 100, 200}, {"ss_download_pre 0 100 200", "ss_download_set_status 0 1"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        rec::install();
        DeviceState.local_time_offset.store(r.offset);
        std::vector<uint32_t> record = r.record;
        EXPECT_EQ(0, __KOVA_APP_p2p_event_cb(19, record.data()));
        EXPECT_EQ(r.calls, rec::only({"ss_", "download_status"}));
        EXPECT_EQ(r.record, record);
    }
    DeviceState.local_time_offset.store(0);
}

TEST_F(SdkGlue, ClarityKeepsOnlyZeroAndOne) {
    for (uint32_t v : {1u, 2u, 0u, 7u}) {
        uint32_t set[1] = {v};
        __KOVA_APP_p2p_event_cb(4, set);
    }
    uint32_t query[1] = {99};
    __KOVA_APP_p2p_event_cb(5, query);
    EXPECT_EQ(0u, query[0]);
    uint32_t one[1] = {1}, two[1] = {2};
    __KOVA_APP_p2p_event_cb(4, one);
    __KOVA_APP_p2p_event_cb(4, two);
    __KOVA_APP_p2p_event_cb(5, query);
    EXPECT_EQ(1u, query[0]);
}

TEST_F(SdkGlue, DayQueryHandsOverTheListAndBrowsesFromTheCloud) {
    g_calling_door.store(1);
    DeviceState.live_viewer_count.store(2);
    TimeTaskSet(TT_DOOR1_TALK, 40);
    P2pDayQueryRecord q{3, 2026, 12, 13, nullptr};
    rec::answers().seek_day = -1;
    EXPECT_EQ(0, __KOVA_APP_p2p_event_cb(9, &q));
    EXPECT_EQ(nullptr, q.list);
    EXPECT_EQ(4, DeviceState.activity_mode.load());
    EXPECT_EQ(0, g_calling_door.load());
    EXPECT_EQ(TT_STOPPED, TimeTaskGet(TT_DOOR1_TALK));
    EXPECT_EQ((Strings{"seek_day 3 2026 12 13", "post_indoor_cmd 16 1 2 0", "audio_path 0"}),
              rec::only({"seek_day", "post_indoor_cmd", "audio_path"}));
}

// Browsing (activity mode 4) lasts while the phone that listed a day is
// still there: its session open, and an order of it lately or a playback
// or download of it running. A playback or download that ended by itself,
// or that the phone paused, counts as an order then. Then the indoor unit's
// recording orders are carried out again.
TEST_F(SdkGlue, BrowsingEndsWithThePhonesSessionOrItsSilence) {
    kova_test::FakeClock clock;
    ASSERT_EQ(0, InitP2PTransfer(6));
    const rec::MediaEnds ends = rec::media_ends();
    ASSERT_TRUE(ends.playback && ends.download);
    // Not the phone's orders: its playback or download ended by itself.
    constexpr int kPlayedToEnd = -2, kSentWhole = -3;
    // A playback whose file does not read: its thread tells its end before
    // the start returns.
    constexpr int kEndsInItsStart = -4;
    // A download order the storage refuses (one of the client's runs).
    constexpr int kDownloadRefused = -5;
    struct Step {
        const char *what;
        int event;              // -1: none
        uint32_t client;
        uint32_t connected;     // sessions open (bit per client) from here on
        uint64_t advance_ms;    // then the clock moves on
        int recording;
        int browsing;           // PhoneBrowsing() afterwards
        int mode;               // the activity mode afterwards
    };
    const Step steps[][6] = {
        {{"a day query on client 3", 9, 3, 1u << 3, 0, 0, 1, 4},
         {"a playback of it", 10, 3, 1u << 3, 0, 0, 1, 4},
         {"five minutes into the playback", -1, 3, 1u << 3, 5 * 60000, 0, 1, 4},
         {"the phone's session ends", -1, 3, 0, 0, 0, 0, 0},
         {"and stays ended", -1, 3, 0, 0, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 1", 9, 1, 1u << 1, 0, 0, 1, 4},
         {"59 s of silence", -1, 1, 1u << 1, 59000, 0, 1, 4},
         {"a minute of silence", -1, 1, 1u << 1, 1000, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 2 during a recording", 9, 2, 1u << 2, 0, 1, 1, 4},
         {"a download", 19, 2, 1u << 2, 0, 1, 1, 4},
         {"the download stopped", 20, 2, 1u << 2, 0, 1, 1, 4},
         {"a minute later: the recording's mode is back", -1, 2, 1u << 2, 60000, 1, 0, 2},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"another phone on client 0 only listed", 9, 0, 1u << 0 | 1u << 4, 0, 0, 1, 4},
         {"client 4 plays a recording", 10, 4, 1u << 0 | 1u << 4, 0, 0, 1, 4},
         {"client 0 leaves", -1, 0, 1u << 4, 0, 0, 1, 4},
         {"client 4 stops its playback", 15, 4, 1u << 4, 30000, 0, 1, 4},
         {"and says nothing for a minute", -1, 4, 1u << 4, 30000, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 5", 9, 5, 1u << 5, 0, 0, 1, 4},
         {"a 3 s playback of it", 10, 5, 1u << 5, 3000, 0, 1, 4},
         {"played to its end, the phone silent", kPlayedToEnd, 5, 1u << 5, 59000, 0, 1, 4},
         {"a minute after the end", -1, 5, 1u << 5, 1000, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 6 during a recording", 9, 6, 1u << 6, 0, 1, 1, 4},
         {"a download", 19, 6, 1u << 6, 2000, 1, 1, 4},
         {"sent whole, the phone silent", kSentWhole, 6, 1u << 6, 59000, 1, 1, 4},
         {"a minute after the end: the recording's mode is back", -1, 6, 1u << 6, 1000, 1, 0, 2},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 7", 9, 7, 1u << 7, 0, 0, 1, 4},
         {"a playback", 10, 7, 1u << 7, 10000, 0, 1, 4},
         {"paused", 11, 7, 1u << 7, 59000, 0, 1, 4},
         {"a minute paused", -1, 7, 1u << 7, 1000, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 8", 9, 8, 1u << 8, 0, 0, 1, 4},
         {"a playback", 10, 8, 1u << 8, 0, 0, 1, 4},
         {"paused", 11, 8, 1u << 8, 30000, 0, 1, 4},
         {"resumed: five minutes of it", 12, 8, 1u << 8, 5 * 60000, 0, 1, 4},
         {"played to its end", kPlayedToEnd, 8, 1u << 8, 60000, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 9", 9, 9, 1u << 9, 0, 0, 1, 4},
         {"a download", 19, 9, 1u << 9, 0, 0, 1, 4},
         {"paused", 21, 9, 1u << 9, 59000, 0, 1, 4},
         {"a minute paused", -1, 9, 1u << 9, 1000, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 10", 9, 10, 1u << 10, 0, 0, 1, 4},
         {"a download", 19, 10, 1u << 10, 0, 0, 1, 4},
         {"paused", 21, 10, 1u << 10, 30000, 0, 1, 4},
         {"resumed: five minutes of it", 22, 10, 1u << 10, 5 * 60000, 0, 1, 4},
         {"failed on its own", kSentWhole, 10, 1u << 10, 60000, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 11", 9, 11, 1u << 11, 0, 0, 1, 4},
         {"a playback", 10, 11, 1u << 11, 3000, 0, 1, 4},
         {"played to its end", kPlayedToEnd, 11, 1u << 11, 10000, 0, 1, 4},
         {"a resume after the end: nothing runs", 12, 11, 1u << 11, 59000, 0, 1, 4},
         {"a minute after the resume", -1, 11, 1u << 11, 1000, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 13", 9, 13, 1u << 13, 0, 0, 1, 4},
         {"a playback that ends in its start, the phone silent", kEndsInItsStart, 13, 1u << 13, 59000, 0, 1, 4},
         {"a minute after it", -1, 13, 1u << 13, 1000, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 14", 9, 14, 1u << 14, 0, 0, 1, 4},
         {"a playback", 10, 14, 1u << 14, 1000, 0, 1, 4},
         {"another started over it: the first ends in the start", 10, 14, 1u << 14, 5 * 60000, 0, 1, 4},
         {"played to its end", kPlayedToEnd, 14, 1u << 14, 60000, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 15", 9, 15, 1u << 15, 0, 0, 1, 4},
         {"a playback", 10, 15, 1u << 15, 0, 0, 1, 4},
         {"and a download beside it", 19, 15, 1u << 15, 2000, 0, 1, 4},
         {"the download sent whole: five minutes more of the playback", kSentWhole, 15, 1u << 15, 5 * 60000, 0, 1,
          4},
         {"played to its end", kPlayedToEnd, 15, 1u << 15, 60000, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 16", 9, 16, 1u << 16, 0, 0, 1, 4},
         {"a download", 19, 16, 1u << 16, 1000, 0, 1, 4},
         {"a second download refused while the first runs", kDownloadRefused, 16, 1u << 16, 5 * 60000, 0, 1, 4},
         {"the first sent whole", kSentWhole, 16, 1u << 16, 60000, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 17", 9, 17, 1u << 17, 0, 0, 1, 4},
         {"a minute on the list", -1, 17, 1u << 17, 60000, 0, 0, 0},
         {"then a playback from it: five minutes of it", 10, 17, 1u << 17, 5 * 60000, 0, 1, 4},
         {"played to its end", kPlayedToEnd, 17, 1u << 17, 60000, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 18 during a recording", 9, 18, 1u << 18, 0, 1, 1, 4},
         {"a minute on the list: the recording's mode is back", -1, 18, 1u << 18, 60000, 1, 0, 2},
         {"then a download from it", 19, 18, 1u << 18, 5 * 60000, 1, 1, 4},
         {"paused for a minute", 21, 18, 1u << 18, 60000, 1, 0, 2},
         {"resumed", 22, 18, 1u << 18, 5 * 60000, 1, 1, 4},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
        {{"a day query on client 19", 9, 19, 1u << 19 | 1u << 20, 0, 0, 1, 4},
         {"client 19 plays", 10, 19, 1u << 19 | 1u << 20, 0, 0, 1, 4},
         {"client 20 plays over it", 10, 20, 1u << 19 | 1u << 20, 0, 0, 1, 4},
         {"client 19 pauses and leaves: five minutes of 20's", 11, 19, 1u << 20, 5 * 60000, 0, 1, 4},
         {"19's session ends with its stop", 15, 19, 1u << 20, 60000, 0, 1, 4},
         {"20's played to its end", kPlayedToEnd, 20, 1u << 20, 60000, 0, 0, 0}},
        {{"a day query on client 12", 9, 12, 1u << 12, 0, 0, 1, 4},
         {"a download", 19, 12, 1u << 12, 3000, 0, 1, 4},
         {"sent whole", kSentWhole, 12, 1u << 12, 10000, 0, 1, 4},
         {"a pause and a resume after the end", 21, 12, 1u << 12, 0, 0, 1, 4},
         {"resumed: nothing runs", 22, 12, 1u << 12, 60000, 0, 0, 0},
         {nullptr, -1, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &run : steps) {
        DeviceState.activity_mode.store(0);
        SdkLiveResetForTest();
        for (const Step *st = run; st->what; ++st) {
            SCOPED_TRACE(st->what);
            rec::answers().connected_clients = st->connected;
            rec::answers().recording = st->recording;
            rec::answers().start_playback = 0;
            rec::answers().download_pre = 0;
            uint32_t words[5] = {st->client, 2026, 12, 13, 0};
            P2pDayQueryRecord q{st->client, 2026, 12, 13, nullptr};
            if (st->event == 9) {
                EXPECT_EQ(0, __KOVA_APP_p2p_event_cb(9, &q));
            } else if (st->event == kPlayedToEnd) {
                ends.playback(static_cast<uint8_t>(st->client));
            } else if (st->event == kSentWhole) {
                ends.download(st->client);
            } else if (st->event == kEndsInItsStart) {
                rec::answers().playback_ends_at_once = true;
                EXPECT_EQ(0, __KOVA_APP_p2p_event_cb(10, words));
                rec::answers().playback_ends_at_once = false;
            } else if (st->event == kDownloadRefused) {
                rec::answers().download_pre = -2;
                EXPECT_EQ(0, __KOVA_APP_p2p_event_cb(19, words));
            } else if (st->event >= 0) {
                EXPECT_EQ(0, __KOVA_APP_p2p_event_cb(st->event, words));
            }
            free(q.list);
            clock.advance_ms(st->advance_ms);
            EXPECT_EQ(st->browsing, PhoneBrowsing());
            EXPECT_EQ(st->mode, DeviceState.activity_mode.load());
        }
    }
}

TEST_F(SdkGlue, EventsAndStreamingReachTheHooks) {
    uint32_t r[2] = {0, 1};
    __KOVA_APP_p2p_event_cb(0, r);
    __KOVA_APP_p2p_event_cb(100, r);
    EXPECT_EQ(2, DeviceState.live_viewer_count.load());
    __KOVA_APP_p2p_event_cb(101, r);
    __KOVA_APP_p2p_event_cb(1, r);
    EXPECT_EQ(0, DeviceState.live_viewer_count.load());
    uint32_t s[1] = {1};
    EXPECT_EQ(0, __KOVA_APP_p2p_event_cb(16, s));
    EXPECT_EQ(1, DeviceState.speaker_active.load());
    EXPECT_EQ(0, __KOVA_APP_p2p_event_cb(17, s));
    EXPECT_EQ(0, DeviceState.speaker_active.load());
    // A record that is missing is refused, not read.
    EXPECT_EQ(-1, __KOVA_APP_p2p_event_cb(0, nullptr));
}

TEST_F(SdkGlue, P2pTransferStartsOnce) {
    EXPECT_EQ(0, InitP2PTransfer(6));
    EXPECT_EQ(-1, InitP2PTransfer(6));
    // A browser's picture-loss request reaches the encoders' key-frame request.
    // Playbacks and downloads that end by themselves reach the browsing rule.
    EXPECT_EQ((Strings{"set_key_frame_request RequestKeyFrames", "set_playback_end set", "set_download_end set",
                       "tranfser_init 6 105 8000 16 0"}),
              rec::calls());
}

// ---- Talk-back audio ---------------------------------------------------------------

TEST_F(SdkGlue, TalkAudioIsDecodedInBoundedChunks) {
    std::vector<uint8_t> frame(1000, 0xFF);
    P2pTalkFrame f{105, 8000, 16, 0, frame.data(), static_cast<uint32_t>(frame.size())};
    IPC_APP_rev_audio_cb(&f, 1);
    EXPECT_EQ((Strings{"send_frame_to_ao 640", "send_frame_to_ao 640", "send_frame_to_ao 640",
                       "send_frame_to_ao 80"}),
              rec::calls());
    rec::clear();
    rec::answers().ring_tone = 1;
    IPC_APP_rev_audio_cb(&f, 1);
    EXPECT_TRUE(rec::calls().empty());
}

// ---- Motion and doorbell -------------------------------------------------------------

// Runs fn on a thread while the fake clock advances whenever it sleeps;
// step, when given, runs after each advance.
// The camera puts a picture in place as the encoder does: written whole
// beside the path, then renamed onto it. A press thread looking meanwhile
// finds the old picture or the new one, never one half written.
void put_snapshot(const kova_test::TempBoardRoot &root, const std::string &picture) {
    root.write("/dev/demo_snapshot.jpg.part", picture);
    std::filesystem::rename(root.host("/dev/demo_snapshot.jpg.part"), root.host("/dev/demo_snapshot.jpg"));
}

// A test whose fn starts more than one thread that sleeps on the clock
// names, in ready, when every one of them is asleep: the clock then moves
// only once none of them is still at work.
void run_on_clock(kova_test::FakeClock &clock, const std::function<void()> &fn,
                  const std::function<void()> &step = nullptr, const std::function<bool()> &ready = nullptr) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done.store(true);
    });
    // The clock moves by 100 ms once every sleeper it woke has run and
    // slept again (or ended): however late a busy machine runs a thread,
    // the clock never runs ahead of it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done.load() && std::chrono::steady_clock::now() < end) {
        if (clock.sleepers() > 0 && clock.due() == 0 && (!ready || ready())) {
            const uint64_t rests = clock.rests();
            const int woke = clock.advance_ms(100);
            if (step) step();
            if (woke > 0) wait_until([&] { return clock.rests() > rests || done.load(); }, 2000);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    t.join();
}

// Runs fn on the fake clock with the automatic picture asked for at
// ask_ms (0: before fn starts; none when negative, fn asks itself then) and
// written at write_ms (never when negative) after the start: the new
// picture replaces the old file only then, as the encoder renames it in.
void run_with_picture(kova_test::FakeClock &clock, kova_test::TempBoardRoot &root, const std::function<void()> &fn,
                      int ask_ms, int write_ms, const std::string &picture,
                      const std::function<bool()> &ready = nullptr) {
    rec::answers().picture_at_once = false;
    const uint64_t start = clock.mono();
    bool asked = ask_ms == 0, written = false;
    if (asked) AppSdkPorts().capture_picture(0);
    auto at = [&](int ms) { return ms >= 0 && clock.mono() - start >= static_cast<uint64_t>(ms) * 1000000u; };
    run_on_clock(clock, fn, [&] {
        if (!asked && at(ask_ms)) {
            asked = true;
            AppSdkPorts().capture_picture(0);
        }
        if (!written && at(write_ms)) {
            written = true;
            put_snapshot(root, picture);
            rec::write_picture();
        }
    }, ready);
}

TEST_F(SdkGlue, MotionNoticeThenAMinuteOfHoldOff) {
    kova_test::FakeClock clock;
    put_snapshot(root_, std::string(5000, 'j'));
    RaiseMotionTrigger();
    run_on_clock(clock, MotionPass);
    EXPECT_EQ((Strings{"capture_picture 0", "notify_motion_detect 5000 1"}), rec::calls());
    EXPECT_EQ(6000, TimeTaskGet(TT_MOTION_HOLD_OFF));
    // A trigger during the hold-off is dropped.
    rec::clear();
    RaiseMotionTrigger();
    run_on_clock(clock, MotionPass);
    EXPECT_TRUE(rec::calls().empty());
    EXPECT_EQ(0u, g_motion_trigger.load());
    // Once the minute has run out, the next trigger is sent.
    for (int i = 0; i < 6000; ++i) TimeTaskTick();
    TimeTaskExpired();
    EXPECT_EQ(TT_STOPPED, TimeTaskGet(TT_MOTION_HOLD_OFF));
    RaiseMotionTrigger();
    run_on_clock(clock, MotionPass);
    EXPECT_EQ(1u, rec::count("notify_motion_detect"));
}

TEST_F(SdkGlue, MotionWithoutAUsableSnapshotKeepsTheTrigger) {
    kova_test::FakeClock clock;
    put_snapshot(root_, std::string(102400, 'j'));  // too large
    RaiseMotionTrigger();
    uint64_t before = clock.mono();
    run_on_clock(clock, MotionPass);
    EXPECT_EQ(0u, rec::count("notify_motion_detect"));
    EXPECT_EQ(1u, g_motion_trigger.load());
    EXPECT_GE(clock.mono() - before, 6000ull * 1000000ull);  // six tries a second apart
    EXPECT_EQ(TT_STOPPED, TimeTaskGet(TT_MOTION_HOLD_OFF));
}

TEST_F(SdkGlue, MotionSnapshotHonoursTheCallersCapacity) {
    put_snapshot(root_, std::string(3000, 'j'));
    std::vector<uint8_t> buf(2999);
    uint32_t len = 77;
    EXPECT_EQ(-1, IPC_APP_get_motion_snapshot(buf.data(), static_cast<uint32_t>(buf.size()), &len));
    EXPECT_EQ(0u, len);
    buf.resize(3000);
    EXPECT_EQ(0, IPC_APP_get_motion_snapshot(buf.data(), static_cast<uint32_t>(buf.size()), &len));
    EXPECT_EQ(3000u, len);
    unlink(root_.host("/dev/demo_snapshot.jpg").c_str());
    EXPECT_EQ(-1, IPC_APP_get_motion_snapshot(buf.data(), static_cast<uint32_t>(buf.size()), &len));
    EXPECT_EQ(0u, len);
}

// Motion asks for its picture and takes that one: never the picture left
// from an earlier request, whatever the time the new one takes.
TEST_F(SdkGlue, MotionNoticeCarriesThePictureItAskedFor) {
    struct Row {
        int write_ms;  // after the request; < 0: never written
        const char *sent;
    } rows[] = {
        {0, "notify_motion_detect 4000 1"},
        {2500, "notify_motion_detect 4000 1"},
        {5500, "notify_motion_detect 4000 1"},
        {-1, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.write_ms);
        rec::install();
        TimeTaskSet(TT_MOTION_HOLD_OFF, TT_STOPPED);
        kova_test::FakeClock clock;
        put_snapshot(root_, std::string(3000, 'o'));  // an earlier picture
        RaiseMotionTrigger();
        run_with_picture(clock, root_, MotionPass, -1, r.write_ms, std::string(4000, 'n'));
        EXPECT_EQ(1u, rec::count("capture_picture 0"));
        if (r.sent) {
            EXPECT_EQ((Strings{r.sent}), rec::only({"notify_motion_detect"}));
            EXPECT_EQ(0u, g_motion_trigger.load());
        } else {
            EXPECT_EQ(0u, rec::count("notify_motion_detect"));
            EXPECT_EQ(1u, g_motion_trigger.load());
        }
    }
}

// A cloud order's picture is one the camera writes after the order: the
// picture left at the path from before is never given for it, and when the
// camera writes none in time the order gets none (it records without one).
TEST_F(SdkGlue, ACloudOrdersPictureIsWrittenAfterTheOrder) {
    struct Row {
        int write_ms;  // after the order; < 0: never written
        uint32_t size;
    } rows[] = {{0, 4000}, {2500, 4000}, {5500, 4000}, {-1, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.write_ms);
        rec::install();
        kova_test::FakeClock clock;
        put_snapshot(root_, std::string(3000, 'o'));  // left from before the order
        std::vector<uint8_t> buf(102400, 0);
        uint32_t size = static_cast<uint32_t>(buf.size());
        int result = 1;
        const uint64_t start = clock.mono();
        run_with_picture(
            clock, root_, [&] { result = CloudStorageSnapshot(buf.data(), &size); }, -1, r.write_ms,
            std::string(4000, 'n'));
        EXPECT_EQ(1u, rec::count("capture_picture 0"));
        EXPECT_EQ(r.size, size);
        if (r.size != 0) {
            EXPECT_EQ(0, result);
            EXPECT_TRUE(std::string(4000, 'n') == std::string(buf.begin(), buf.begin() + size)) << "the new one";
        } else {
            EXPECT_EQ(-1, result);
            EXPECT_TRUE(std::string(3000, 0) == std::string(buf.begin(), buf.begin() + 3000)) << "the old one not read";
            EXPECT_LE(clock.mono() - start, 8000ull * 1000000u) << "the wait is bounded";
        }
    }
}

// A cloud order comes while a press waits for its picture: the camera's
// answer to the order is the press's own (taken off the path for it), and
// the order, asking again within its wait, gets one of its own too.
TEST_F(SdkGlue, ACloudOrderDuringAPressLeavesBothAPicture) {
    rec::install();
    SdkDoorbellPressResetForTest();
    kova_test::FakeClock clock;
    unlink(root_.host("/dev/demo_snapshot.jpg").c_str());
    rec::answers().picture_at_once = false;
    std::vector<uint8_t> buf(102400, 0);
    uint32_t size = static_cast<uint32_t>(buf.size());
    int result = 1;
    uint64_t seen = 0, seen_at = 0;
    std::atomic<bool> ordering{true};
    run_on_clock(
        clock,
        [&] {
            DoorbellPressed();
            std::thread order([&] {
                result = CloudStorageSnapshot(buf.data(), &size);
                ordering.store(false);
            });
            EXPECT_TRUE(rec::wait_for("notify_door_bell_press", 20000));
            EXPECT_TRUE(wait_until([] { return !DoorbellPressRunning(); }));
            order.join();
        },
        [&] {
            // the camera: each picture asked for is written half a second later
            const uint64_t asked = AppSdkPorts().picture_requests();
            if (asked > seen) {
                seen = asked;
                seen_at = clock.mono();
            }
            if (seen > AppSdkPorts().picture_written() && clock.mono() - seen_at >= 500ull * 1000000u) {
                put_snapshot(root_, std::string(4000, 'n'));
                rec::write_picture();
            }
        },
        [&] {
            // The order has asked, and the press thread and the order both
            // sleep (or ended): neither is left behind by the clock.
            const bool order = ordering.load();
            if (order && AppSdkPorts().picture_requests() == 0) return false;
            return clock.sleepers() >= (DoorbellPressRunning() ? 1 : 0) + (order ? 1 : 0);
        });
    EXPECT_EQ((Strings{"notify_door_bell_press 0 4000 1"}), rec::only({"notify_door_bell_press"}));
    EXPECT_EQ(0, result) << "the order's picture";
    EXPECT_EQ(4000u, size);
}

// A press takes the picture asked for around the call (the indoor unit's
// snapshot request comes before the call or just after it), not the one it
// replaces.
TEST_F(SdkGlue, DoorbellPressWaitsForThePictureOnItsWay) {
    struct Row {
        int ask_ms, write_ms;  // after the press starts
    } rows[] = {
        {0, 1500},    // asked before the press looks
        {500, 1500},  // asked in the second after it found the old one
        {0, 2200},    // slow, still within its ring's wait
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.ask_ms);
        SCOPED_TRACE(r.write_ms);
        rec::install();
        SdkDoorbellPressResetForTest();  // each row's clock starts at the same second
        kova_test::FakeClock clock;
        put_snapshot(root_, std::string(3000, 'o'));
        run_with_picture(
            clock, root_,
            [] {
                DoorbellPressed();
                ASSERT_TRUE(rec::wait_for("notify_door_bell_press", 20000));
                ASSERT_TRUE(wait_until([] { return !DoorbellPressRunning(); }));
            },
            r.ask_ms, r.write_ms, std::string(4000, 'n'));
        EXPECT_EQ((Strings{"notify_door_bell_press 0 4000 1"}), rec::only({"notify_door_bell_press"}));
    }
}

// The camera writes the picture asked for just as the press, its grace
// over, looks whether every picture asked for is written: the press rings
// with that picture, not with the one it could fall back on (written after
// it, but taken by the press before it).
kova_test::TempBoardRoot *g_camera_root = nullptr;
std::atomic<bool> g_camera_wrote{false};
TEST_F(SdkGlue, DoorbellPressTakesThePictureWrittenAsItLooks) {
    rec::install();
    g_camera_wrote.store(false);
    SdkDoorbellPressResetForTest();
    kova_test::FakeClock clock;
    unlink(root_.host("/dev/demo_snapshot.jpg").c_str());
    g_camera_root = &root_;
    // The first look at the written count is the press's check after its
    // grace (a fallback in hand): the picture lands in that moment.
    AppSdkPorts().picture_written = [] {
        if (!g_camera_wrote.exchange(true)) {
            put_snapshot(*g_camera_root, std::string(4000, 'n'));
            rec::write_picture();
        }
        return AppSdkPorts().picture_requests();  // every picture asked for is written now
    };
    // The clock stands from 1.1 s after the first press until the second
    // press and its picture are in: a busy machine's test thread never
    // lets the first press's ring wait run out meanwhile.
    const uint64_t first = clock.mono();
    std::atomic<bool> second_in{false};
    run_with_picture(
        clock, root_,
        [&] {
            // Two presses, then one picture: the first press's own, the
            // second's to fall back on.
            DoorbellPressed();
            ASSERT_TRUE(wait_until([&] { return clock.mono() - first >= 1100ull * 1000000u; }));
            DoorbellPressed();
            put_snapshot(*g_camera_root, std::string(2000, 'a'));
            rec::write_picture();
            second_in.store(true);
            ASSERT_TRUE(wait_until([] { return rec::only({"notify_door_bell_press"}).size() == 2; }, 20000));
            ASSERT_TRUE(wait_until([] { return !DoorbellPressRunning(); }));
        },
        0, -1, "", [&] { return second_in.load() || clock.mono() - first < 1100ull * 1000000u; });
    g_camera_root = nullptr;
    EXPECT_EQ((Strings{"notify_door_bell_press 0 2000 1", "notify_door_bell_press 0 4000 1"}),
              rec::only({"notify_door_bell_press"}));
}

// A press rings only with a picture written after it: a snapshot left at
// the path (a motion notice's, the late answer to the order of a press
// that rang, the picture of a press still waiting) is never taken for it,
// however late the indoor unit's order for its own comes. Without one, it
// goes without a visitor's picture.
TEST_F(SdkGlue, APressRingsOnlyWithAPictureWrittenAfterIt) {
    enum Left { kMotion, kLateAnswer, kEarlierPress };
    struct Row {
        Left left;
        int ask_ms, write_ms;  // the order for this press, after it (< 0: never)
        Strings rung;
    } rows[] = {
        {kMotion, 1000, 1600, {"notify_door_bell_press 0 4000 1"}},
        {kMotion, 1500, 2100, {"notify_door_bell_press 0 4000 1"}},
        {kLateAnswer, 1000, 1600, {"notify_door_bell_press 0 4000 1"}},
        {kLateAnswer, 1500, 2100, {"notify_door_bell_press 0 4000 1"}},
        {kEarlierPress, 1500, 2100, {"notify_door_bell_press 0 3000 1", "notify_door_bell_press 0 4000 1"}},
        {kMotion, -1, -1, {"notify_door_bell_press 0 0 1"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.left);
        SCOPED_TRACE(r.ask_ms);
        rec::install();
        SdkDoorbellPressResetForTest();
        kova_test::FakeClock clock;
        unlink(root_.host("/dev/demo_snapshot.jpg").c_str());
        if (r.left == kLateAnswer) {
            // An earlier press rang with its picture; a second answer to
            // its order comes after it rang.
            run_with_picture(
                clock, root_,
                [] {
                    DoorbellPressed();
                    ASSERT_TRUE(rec::wait_for("notify_door_bell_press", 20000));
                    ASSERT_TRUE(wait_until([] { return !DoorbellPressRunning(); }));
                },
                0, 300, std::string(2000, 'e'));
            put_snapshot(root_, std::string(3000, 'o'));
            rec::clear();
            clock.advance_ms(5000);
        } else if (r.left == kEarlierPress) {
            // A press waits; its picture is written while the press
            // thread rests, just before the next press (the clock stands
            // still till the press).
            DoorbellPressed();
            ASSERT_TRUE(clock.wait_sleepers(1));
            clock.advance_ms(1100);
            ASSERT_TRUE(wait_until([&] { return clock.sleepers() > 0 && clock.due() == 0; }));
            put_snapshot(root_, std::string(3000, 'o'));
            rec::write_picture();
            DoorbellPressed();
        } else {
            put_snapshot(root_, std::string(3000, 'o'));  // the motion notice's
        }
        run_with_picture(
            clock, root_,
            [&] {
                if (r.left != kEarlierPress) DoorbellPressed();
                ASSERT_TRUE(wait_until([&] { return rec::only({"notify_door_bell_press"}).size() == r.rung.size(); },
                                       20000));
                ASSERT_TRUE(wait_until([] { return !DoorbellPressRunning(); }));
            },
            r.ask_ms, r.write_ms, std::string(4000, 'n'));
        EXPECT_EQ(r.rung, rec::only({"notify_door_bell_press"}));
    }
}

void press_and_wait(kova_test::FakeClock &clock) {
    run_on_clock(clock, [] {
        DoorbellPressed();
        ASSERT_TRUE(rec::wait_for("notify_door_bell_press", 20000));
        ASSERT_TRUE(wait_until([] { return !DoorbellPressRunning(); }));
    });
}

TEST_F(SdkGlue, DoorbellPressSendsTheSnapshotOrThePressAlone) {
    kova_test::FakeClock clock;
    unlink(root_.host("/dev/demo_snapshot.jpg").c_str());
    run_with_picture(
        clock, root_,
        [] {
            DoorbellPressed();
            ASSERT_TRUE(rec::wait_for("notify_door_bell_press", 20000));
            ASSERT_TRUE(wait_until([] { return !DoorbellPressRunning(); }));
        },
        -1, 300, std::string(4000, 's'));
    EXPECT_EQ((Strings{"notify_door_bell_press 0 4000 1"}), rec::only({"notify_door_bell_press"}));
    clock.advance_ms(1000);  // the next press in a second of its own
    // Taken away: the next press waits for a picture of its own.
    EXPECT_FALSE(std::filesystem::exists(root_.host("/dev/demo_snapshot.jpg")));
    // No snapshot, but the logo.
    rec::clear();
    root_.write("/logo.jpg", std::string(700, 'l'));
    unlink(root_.host("/dev/demo_snapshot.jpg").c_str());
    press_and_wait(clock);
    EXPECT_EQ((Strings{"notify_door_bell_press 0 0 1", "notify_door_bell_picture 700 1"}), rec::calls());
    // Neither: the press rang without a picture, and none follows.
    rec::clear();
    unlink(root_.host("/logo.jpg").c_str());
    press_and_wait(clock);
    EXPECT_EQ((Strings{"notify_door_bell_press 0 0 1"}), rec::calls());
}

// A press whose picture is not written within its ring's wait rings
// without one within 3 s (announced as a press with a picture), and the
// picture written for it follows under the ring's time once it is there;
// a snapshot left at the path when it came (a motion notice's) is never
// that picture. With none written in its wait, the logo follows.
struct Sent {
    std::string what;  // "ring" or "picture"
    uint32_t size, pressed;
    uint64_t at_ms;  // on the fake monotonic clock
};
std::mutex g_sent_mu;
std::vector<Sent> g_sent;
kova_test::FakeClock *g_sent_clock = nullptr;
void note_sent(const char *what, uint32_t size, uint32_t pressed) {
    std::lock_guard<std::mutex> lk(g_sent_mu);
    g_sent.push_back({what, size, pressed, g_sent_clock->mono() / 1000000u});
}
TEST_F(SdkGlue, APressWhosePictureIsLateRingsWithoutItAndThePictureFollows) {
    struct Row {
        int write_ms;   // its picture, after the press (< 0: never)
        uint32_t logo;  // the logo's size, 0: none
        uint32_t follows;
    } rows[] = {{2800, 0, 4000}, {9000, 0, 4000}, {19000, 700, 4000}, {-1, 700, 700}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.write_ms);
        rec::install();
        SdkDoorbellPressResetForTest();
        kova_test::FakeClock clock;
        g_sent_clock = &clock;
        {
            std::lock_guard<std::mutex> lk(g_sent_mu);
            g_sent.clear();
        }
        AppSdkPorts().notify_door_bell_press = [](uint32_t kind, const uint8_t *data, uint32_t size, uint32_t,
                                                  uint32_t pressed) {
            note_sent(kind == 0 && data == nullptr ? "ring" : "other", size, pressed);
            return 0;
        };
        AppSdkPorts().notify_door_bell_picture = [](const uint8_t *, uint32_t size, uint32_t, uint32_t pressed) {
            note_sent("picture", size, pressed);
            return 0;
        };
        if (r.logo != 0) root_.write("/logo.jpg", std::string(r.logo, 'l'));
        else unlink(root_.host("/logo.jpg").c_str());
        put_snapshot(root_, std::string(3000, 'o'));  // the motion notice's
        const uint64_t start_ms = clock.mono() / 1000000u;
        const uint32_t pressed = uni_time_get_posix();
        run_with_picture(
            clock, root_,
            [] {
                DoorbellPressed();
                ASSERT_TRUE(wait_until([] { return !DoorbellPressRunning(); }, 25000));
            },
            r.write_ms < 0 ? -1 : r.write_ms - 600, r.write_ms, std::string(4000, 'n'));
        std::lock_guard<std::mutex> lk(g_sent_mu);
        ASSERT_EQ(2u, g_sent.size());
        EXPECT_EQ("ring", g_sent[0].what);
        EXPECT_EQ(pressed, g_sent[0].pressed);
        EXPECT_LE(g_sent[0].at_ms - start_ms, 3000u);
        EXPECT_EQ("picture", g_sent[1].what);
        EXPECT_EQ(r.follows, g_sent[1].size);
        EXPECT_EQ(pressed, g_sent[1].pressed);
        if (r.write_ms >= 0) {
            EXPECT_GE(g_sent[1].at_ms - start_ms, static_cast<uint64_t>(r.write_ms));
        }
        g_sent_clock = nullptr;
    }
    unlink(root_.host("/logo.jpg").c_str());
}

// Presses as sent, with the time each carries.
std::mutex g_press_mu;
std::vector<std::pair<uint32_t, uint32_t>> g_presses;  // (size, pressed)
void record_presses() {
    {
        std::lock_guard<std::mutex> lk(g_press_mu);
        g_presses.clear();
    }
    AppSdkPorts().notify_door_bell_press = [](uint32_t, const uint8_t *, uint32_t size, uint32_t, uint32_t pressed) {
        std::lock_guard<std::mutex> lk(g_press_mu);
        g_presses.emplace_back(size, pressed);
        return 0;
    };
}
std::vector<std::pair<uint32_t, uint32_t>> presses() {
    std::lock_guard<std::mutex> lk(g_press_mu);
    return g_presses;
}

// A visitor presses while a restart's door reports settle (the reports of
// the presses before were out): the restart waits for this press too,
// within its bound, so that it rings before the process goes rather than
// being lost with what is in memory.
std::atomic<int> g_settles{0};
const kova_test::TempBoardRoot *g_settle_root = nullptr;
TEST_F(SdkGlue, APressWhileARestartSettlesItsReportsRingsBeforeIt) {
    rec::install();
    SdkDoorbellPressResetForTest();
    record_presses();
    unlink(root_.host("/dev/demo_snapshot.jpg").c_str());
    g_settles = 0;
    g_settle_root = &root_;
    AppSdkPorts().settle_notifications = [](uint32_t) -> int {
        if (g_settles.fetch_add(1) == 0) {
            DoorbellPressed();  // right then; the camera's picture follows
            put_snapshot(*g_settle_root, std::string(1500, 'v'));
        }
        return 1;
    };
    SdkDoorReportsSettleResetForTest();
    const auto ordered = std::chrono::steady_clock::now();
    DoorReportsSettleForRestart();
    EXPECT_LT(std::chrono::steady_clock::now() - ordered, std::chrono::seconds(6)) << "within its bound";
    EXPECT_EQ(presses().size(), 1u) << "the press rang before the restart";
    EXPECT_FALSE(DoorbellPressRunning());
    EXPECT_GE(g_settles.load(), 2) << "its reports settled too";
    EXPECT_TRUE(wait_until([] { return !DoorbellPressRunning(); }, 20000));
    SdkDoorReportsSettleResetForTest();
}

// A restart waits for the door reports 5 s at most on the monotonic clock,
// one bound from the first restart order for every restart path after it:
// the reports' settle is given what is left of it, and a press whose
// picture does not come holds the restart until the clock passes the
// bound, not before (its reports settle after the restart, from storage).
std::vector<uint32_t> g_settle_waits;
int g_settle_answer = 0;
TEST_F(SdkGlue, ARestartWaitsForTheDoorReportsFiveSecondsAtMost) {
    ASSERT_FALSE(DoorbellPressRunning()) << "a press of an earlier test would hold the restart";
    kova_test::FakeClock clock;
    record_presses();
    unlink(root_.host("/dev/demo_snapshot.jpg").c_str());
    rec::answers().picture_at_once = false;
    g_settle_waits.clear();
    AppSdkPorts().settle_notifications = [](uint32_t wait_ms) -> int {
        g_settle_waits.push_back(wait_ms);
        return g_settle_answer;
    };
    const char kOut[] = "door reports out before the restart\n";
    const char kNotOut[] = "door reports not all out before the restart: those kept on storage ring after it\n";
    // Restart orders one after the other, the clock moved before each.
    struct Row {
        uint64_t after_ms;
        int answer;
        uint32_t wait_ms;
        const char *line;
    } rows[] = {{0, 0, 5000, kNotOut}, {3000, 1, 2000, kOut}, {1999, 0, 1, kNotOut}, {1, 1, 0, kOut}, {600000, 1, 0, kOut}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.after_ms);
        clock.advance_ms(r.after_ms);
        g_settle_answer = r.answer;
        g_settle_waits.clear();
        testing::internal::CaptureStdout();
        DoorReportsSettleForRestart();
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_settle_waits, std::vector<uint32_t>{r.wait_ms});
        EXPECT_NE(said.find(r.line), std::string::npos) << said;
    }

    // A press whose picture does not come: it rings without it at 2.5 s and
    // waits for the picture 20 s; the restart goes on at 5 s.
    SdkDoorReportsSettleResetForTest();
    g_settle_waits.clear();
    DoorbellPressed();
    ASSERT_TRUE(DoorbellPressRunning());
    ASSERT_TRUE(clock.wait_sleepers(1)) << "the press waits for its picture";
    std::atomic<bool> restarted{false};
    std::string said;
    // The clock moves only once the press and the restart sleep on it
    // again, none of them due.
    auto asleep = [&](uint64_t sleeps_at_least) {
        return wait_until([&] {
            return restarted.load() || (clock.sleeps() >= sleeps_at_least && clock.sleepers() >= 2 && clock.due() == 0);
        });
    };
    uint64_t sleeps = clock.sleeps();
    std::thread restart([&] {
        testing::internal::CaptureStdout();
        DoorReportsSettleForRestart();
        said = testing::internal::GetCapturedStdout();
        restarted = true;
    });
    EXPECT_TRUE(asleep(sleeps + 1)) << "the restart waits on the clock";
    sleeps = clock.sleeps();
    clock.advance_ms(4999);
    EXPECT_TRUE(asleep(sleeps + 2));
    EXPECT_FALSE(restarted.load()) << "the restart went on before its bound";
    EXPECT_EQ(presses().size(), 1u) << "rung without its picture";
    clock.advance_ms(1);
    EXPECT_TRUE(wait_until([&] { return restarted.load(); }));
    if (!restarted.load()) clock.advance_ms(60000);  // a wait that missed its bound still ends
    restart.join();
    EXPECT_TRUE(DoorbellPressRunning()) << "the restart went on while the press waited for its picture";
    EXPECT_TRUE(g_settle_waits.empty()) << "nothing settles while a press is sent";
    EXPECT_NE(said.find(kNotOut), std::string::npos) << said;
    // The press's picture comes after all; it follows its ring.
    put_snapshot(root_, std::string(1200, 'p'));
    rec::write_picture();
    run_on_clock(clock, [] { ASSERT_TRUE(wait_until([] { return !DoorbellPressRunning(); }, 20000)); });
    EXPECT_EQ(presses().size(), 1u) << "rung once";
}

// A press that comes while one is sent goes after it, as a ring of its own
// with a picture of its own; each carries the time its call came, not the
// time it was sent.
TEST_F(SdkGlue, APressWhileOneIsSentGoesAfterItWithItsOwnTime) {
    kova_test::FakeClock clock;  // the first press waits for its snapshot on it
    record_presses();
    unlink(root_.host("/dev/demo_snapshot.jpg").c_str());
    const uint32_t first = uni_time_get_posix();
    DoorbellPressed();
    ASSERT_TRUE(clock.wait_sleepers(1));
    ASSERT_TRUE(DoorbellPressRunning());
    clock.advance_ms(2000);
    const uint32_t second = uni_time_get_posix();
    DoorbellPressed();
    // Taken by the call itself, with the call's time.
    EXPECT_EQ(2u, DoorbellPressesWaiting());
    // The first press's picture comes; the second's comes once that one is taken.
    put_snapshot(root_, std::string(4000, 'a'));
    bool second_written = false;
    run_on_clock(
        clock, [] { ASSERT_TRUE(wait_until([] { return presses().size() == 2 && !DoorbellPressRunning(); }, 20000)); },
        [&] {
            if (!second_written && presses().size() == 1) {
                second_written = true;
                put_snapshot(root_, std::string(3000, 'b'));
            }
        });
    EXPECT_EQ(presses(), (std::vector<std::pair<uint32_t, uint32_t>>{{4000, first}, {3000, second}}));
    EXPECT_EQ(0u, DoorbellPressesDropped());
}

// Calls the indoor unit made seconds apart, read in one second (the line
// read late after a start), each followed by its snapshot order: each is a
// press of its own and rings with its own picture; the second rings with
// the next second, so that no two rings (nor their pictures) share a name.
// The same with three, and with the third read a second later (its own
// second is taken by then).
TEST_F(SdkGlue, CallsReadInOneSecondAreEachAPress) {
    struct Row {
        int presses;
        int late_ms;  // the last one read this much later
        std::vector<uint32_t> second;  // each ring's second, after the first's
    } rows[] = {{2, 0, {0, 1}}, {3, 0, {0, 1, 2}}, {3, 1000, {0, 1, 2}}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.presses);
        SCOPED_TRACE(r.late_ms);
        rec::install();
        SdkDoorbellPressResetForTest();
        kova_test::FakeClock clock;
        record_presses();
        unlink(root_.host("/dev/demo_snapshot.jpg").c_str());
        const uint32_t first = uni_time_get_posix();
        for (int i = 0; i < r.presses; ++i) {
            if (i == r.presses - 1 && r.late_ms > 0) clock.advance_ms(static_cast<uint64_t>(r.late_ms));
            DoorbellPressed();
        }
        EXPECT_EQ(static_cast<size_t>(r.presses), DoorbellPressesWaiting());
        // Their snapshot orders, answered in turn by the camera while the
        // press thread waits on the clock.
        ASSERT_TRUE(clock.wait_sleepers(1));
        for (int i = 0; i < r.presses; ++i) {
            const std::string pic(1000 + static_cast<size_t>(i), 'p');
            put_snapshot(root_, pic);
            rec::write_picture();
            DoorbellSnapshotWritten("/dev/demo_snapshot.jpg", reinterpret_cast<const uint8_t *>(pic.data()),
                                    pic.size());
        }
        run_on_clock(clock, [&] {
            ASSERT_TRUE(wait_until([&] { return presses().size() == static_cast<size_t>(r.presses) && !DoorbellPressRunning(); },
                                   20000));
        });
        std::vector<std::pair<uint32_t, uint32_t>> want;
        for (int i = 0; i < r.presses; ++i) want.emplace_back(1000 + i, first + r.second[static_cast<size_t>(i)]);
        EXPECT_EQ(want, presses());
        EXPECT_EQ(0u, DoorbellPressesDropped());
    }
}

// The press thread moves a picture the camera has just put in place before
// the camera's own notice of it comes; the camera writes the next one, and
// gives notice of both, while the thread still reads the first. Each press
// rings with its own picture.
const kova_test::TempBoardRoot *g_taking_root = nullptr;
TEST_F(SdkGlue, APictureThePressThreadMovedIsTheOneItReads) {
    kova_test::FakeClock clock;
    record_presses();
    unlink(root_.host("/dev/demo_snapshot.jpg").c_str());
    DoorbellPressed();
    DoorbellPressed();
    ASSERT_TRUE(clock.wait_sleepers(1));
    g_taking_root = &root_;
    static std::atomic<bool> camera_wrote{false};
    camera_wrote.store(false);
    SdkDoorbellSetTakingHookForTest([] {
        if (camera_wrote.exchange(true)) return;
        const std::string a(1000, 'a'), b(2000, 'b');
        DoorbellSnapshotWritten("/dev/demo_snapshot.jpg", reinterpret_cast<const uint8_t *>(a.data()), a.size());
        put_snapshot(*g_taking_root, b);
        DoorbellSnapshotWritten("/dev/demo_snapshot.jpg", reinterpret_cast<const uint8_t *>(b.data()), b.size());
    });
    put_snapshot(root_, std::string(1000, 'a'));
    run_on_clock(clock, [] {
        ASSERT_TRUE(wait_until([] { return presses().size() == 2 && !DoorbellPressRunning(); }, 20000));
    });
    SdkDoorbellSetTakingHookForTest(nullptr);
    EXPECT_TRUE(camera_wrote.load());
    const auto sent = presses();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(1000u, sent[0].first);
    EXPECT_EQ(2000u, sent[1].first);
}

// Presses 1.3 s apart while the press thread is held up sending the first
// ring (a slow broker): the camera writes each press's picture in turn,
// each renamed over the one before at the path; every press still rings
// with its own, in order, with its own time.
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
bool g_gate_open = false, g_at_gate = false;
TEST_F(SdkGlue, APressKeepsItsPictureWhileThePressThreadIsBusy) {
    kova_test::FakeClock clock;
    record_presses();
    {
        std::lock_guard<std::mutex> lk(g_gate_mu);
        g_gate_open = false;
        g_at_gate = false;
    }
    AppSdkPorts().notify_door_bell_press = [](uint32_t, const uint8_t *, uint32_t size, uint32_t, uint32_t pressed) {
        {
            std::lock_guard<std::mutex> lk(g_press_mu);
            g_presses.emplace_back(size, pressed);
        }
        std::unique_lock<std::mutex> lk(g_gate_mu);
        g_at_gate = true;
        g_gate_cv.notify_all();
        g_gate_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_gate_open; });
        return 0;
    };
    unlink(root_.host("/dev/demo_snapshot.jpg").c_str());
    auto camera_writes = [&](size_t size) {
        const std::string pic(size, 'p');
        put_snapshot(root_, pic);
        rec::write_picture();
        DoorbellSnapshotWritten("/dev/demo_snapshot.jpg", reinterpret_cast<const uint8_t *>(pic.data()), pic.size());
    };
    std::vector<uint32_t> pressed;
    for (int i = 0; i < 3; ++i) {
        if (i != 0) clock.advance_ms(1300);
        pressed.push_back(uni_time_get_posix());
        DoorbellPressed();
        if (i == 0) {
            ASSERT_TRUE(clock.wait_sleepers(1));
        }
        camera_writes(1000 + static_cast<size_t>(i));
        if (i == 0) {
            // The press thread takes the first picture and is held sending it.
            clock.advance_ms(100);
            std::unique_lock<std::mutex> lk(g_gate_mu);
            ASSERT_TRUE(g_gate_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_at_gate; }));
        }
    }
    {
        std::lock_guard<std::mutex> lk(g_gate_mu);
        g_gate_open = true;
    }
    g_gate_cv.notify_all();
    run_on_clock(clock,
                 [] { ASSERT_TRUE(wait_until([] { return presses().size() == 3 && !DoorbellPressRunning(); }, 20000)); });
    EXPECT_EQ(presses(), (std::vector<std::pair<uint32_t, uint32_t>>{
                             {1000, pressed[0]}, {1001, pressed[1]}, {1002, pressed[2]}}));
}

// Calls as the indoor unit makes them, each followed by its snapshot order
// (300 ms later, or as late as 1.5 s; the camera writes the picture 600 ms
// after that): every
// press rings in order, with the picture written for it and its call's
// time, within 3 s of its call, whatever the presses after it do. The
// clock may be set between a call and its ring (the first date from the
// indoor unit or the cloud after a start): the ring carries its call's time
// in UTC as the clock reads it then. A snapshot order lost (a frame of the
// serial line, a picture the camera could not write) leaves its press the
// first picture taken after it, and each later one the next; every ring is
// within 3 s, with a picture written after its call.
TEST_F(SdkGlue, EachPressRingsSoonWithTheSnapshotTakenForIt) {
    struct Row {
        int presses, apart_ms;
        uint32_t set_at;  // the clock is set, 0: never
        int lost;         // the press whose order never comes, -1: none
        int order_ms = 300;  // its snapshot order after the call (written 600 ms later)
    } rows[] = {{2, 1300, 0, -1},       {12, 1100, 0, -1},      {2, 1300, 400, -1},
                {4, 1300, 0, 1},        {3, 1300, 0, -1, 1000}, {3, 1300, 0, -1, 1500}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.presses);
        SCOPED_TRACE(r.set_at);
        SCOPED_TRACE(r.lost);
        SCOPED_TRACE(r.order_ms);
        rec::install();
        SdkDoorbellPressResetForTest();
        rec::answers().picture_at_once = false;
        unlink(root_.host("/dev/demo_snapshot.jpg").c_str());
        kova_test::FakeClock clock;
        std::mutex mu;
        std::vector<uint64_t> rung_ms;  // when each ring went (fake monotonic)
        std::vector<std::pair<uint32_t, uint32_t>> got;  // (picture size, ring time)
        static std::function<void(uint32_t, uint32_t)> on_ring;
        on_ring = [&](uint32_t size, uint32_t pressed) {
            std::lock_guard<std::mutex> lk(mu);
            got.emplace_back(size, pressed);
            rung_ms.push_back(clock.mono() / 1000000u);
        };
        AppSdkPorts().notify_door_bell_press = [](uint32_t, const uint8_t *, uint32_t size, uint32_t, uint32_t pressed) {
            on_ring(size, pressed);
            return 0;
        };
        const uint64_t start = clock.mono() / 1000000u;
        std::vector<uint32_t> pressed;
        std::vector<uint64_t> pressed_ms;
        int asked = 0, written = 0;
        constexpr uint32_t kSetTo = 1760000000u;
        uint32_t step = 0;
        auto rang = [&] {
            std::lock_guard<std::mutex> lk(mu);
            return got.size();
        };
        // The clock moves in steps of 100 ms, each once the press thread
        // (when there is one) waits on it, and the test goes on once it is
        // back asleep: the clock never runs ahead of the thread.
        for (int tick = 0; tick < 600 && !(rang() == static_cast<size_t>(r.presses) && !DoorbellPressRunning()); ++tick) {
            ASSERT_TRUE(wait_until([&] { return (clock.sleepers() > 0 && clock.due() == 0) || !DoorbellPressRunning(); },
                                   10000));
            const uint64_t sleeps = clock.sleeps();
            clock.advance_ms(100);
            // (A sleeper not due yet stays asleep: the wait is bounded.)
            wait_until([&] { return clock.sleeps() > sleeps || !DoorbellPressRunning(); }, 300);
            const uint64_t at = clock.mono() / 1000000u - start;
            if (r.set_at != 0 && step == 0 && at >= r.set_at) {
                // No clock till now (seconds since the start): set as the
                // indoor unit's date sets it.
                step = kSetTo - uni_time_get_posix();
                ASSERT_EQ(0, uni_time_set_posix(kSetTo, 0));
                // The calls so far, as the clock set now reads them.
                const uint64_t set_ms = clock.mono() / 1000000u;
                for (size_t i = 0; i < pressed.size(); ++i)
                    pressed[i] = static_cast<uint32_t>((kSetTo * 1000ull - (set_ms - pressed_ms[i])) / 1000);
            }
            if (pressed.size() < static_cast<size_t>(r.presses) && at >= pressed.size() * r.apart_ms) {
                pressed.push_back(uni_time_get_posix());
                pressed_ms.push_back(clock.mono() / 1000000u);
                DoorbellPressed();
            }
            if (asked < static_cast<int>(pressed.size()) && at >= static_cast<uint64_t>(asked * r.apart_ms + r.order_ms)) {
                if (asked != r.lost) AppSdkPorts().capture_picture(0);
                ++asked;
            }
            if (written < asked && at >= static_cast<uint64_t>(written * r.apart_ms + r.order_ms + 600)) {
                if (written != r.lost) {
                    put_snapshot(root_, std::string(1000 + static_cast<size_t>(written), 'p'));
                    rec::write_picture();
                }
                ++written;
            }
        }
        std::vector<std::pair<uint32_t, uint32_t>> want;
        // After a lost order each picture goes to the press before the one
        // it was taken for (the first written after it), the last press
        // sharing the last picture: no press waits past its ring's wait for
        // a picture that is not its own.
        for (int i = 0; i < r.presses; ++i)
            want.emplace_back(1000 + i + (r.lost >= 0 && i >= r.lost && i < r.presses - 1 ? 1 : 0),
                              pressed[static_cast<size_t>(i)]);
        EXPECT_EQ(want, got);
        for (size_t i = 0; i < rung_ms.size() && i < pressed_ms.size(); ++i)
            EXPECT_LE(rung_ms[i] - pressed_ms[i], 3000u) << "press " << i;
        EXPECT_EQ(0u, DoorbellPressesDropped());
        if (step != 0) uni_time_set_posix(uni_time_get_posix() - step, 0);
    }
}

// ---- Reset and restart -----------------------------------------------------------------

TEST_F(SdkGlue, ResetWipesTheSettingsInOrderAndRestarts) {
    struct Row {
        const char *name;
        bool kova_dir;
        Strings lines;
    } rows[] = {
        {"with the SDK's folder", true,
         {"rm /DeviceInfo/kova/kova_user.db_bak", "rm /DeviceInfo/kova/kova_user.db",
          "rm /DeviceInfo/kova/held_rings -Rf"}},
        {"without it", false, {"mkdir /DeviceInfo/kova", "chmod +x /DeviceInfo/kova.cfgs"}},
    };
    const Strings common{"rm /DeviceInfo/RoomInfo.conf", "rm /DeviceInfo/Channel.conf", "rm /DeviceInfo/kova.cfgs -Rf",
                         "mkdir /DeviceInfo/kova.cfgs", "chmod +x /DeviceInfo/kova.cfgs"};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kova_test::TempBoardRoot root;
        rec::install();
        std::filesystem::remove_all(root.host("/DeviceInfo/kova"));
        if (r.kova_dir) {
            root.write("/DeviceInfo/kova/kova_user.db", "db");
            root.write("/DeviceInfo/kova/kova_user.db_bak", "bak");
            // A ring held through an outage, with its visitor's picture.
            root.write("/DeviceInfo/kova/held_rings/ring-00000001.rec", "KHRG visitor picture");
            plant_owner_files(root);
        }
        root.write("/DeviceInfo/kova.cfgs/kova_alarm_on_off", "1\n");
        root.write("/DeviceInfo/Channel.conf", "A\n");
        // The home network the station was on, as its last join wrote it.
        root.write("/etc/wpa.conf", "network={\nssid=\"HomeNet\"\npsk=\"homepass1\"\n}\n");
        // And the new copy of a later join's write that a power cut stopped
        // before its rename.
        root.write("/etc/wpa.conf.new", "network={\nssid=\"HomeNet\"\npsk=\"homepass1\"\n}\n");
        IPC_APP_reset_system_cb(0);
        EXPECT_EQ((Strings{"set_indicator_event 5", "send_indoor_status 3 0 0 0", "reboot factory reset"}),
                  rec::calls());
        Strings expect = r.lines;
        expect.insert(expect.end(), common.begin(), common.end());
        Strings got;
        std::istringstream log(root.commands_log());
        for (std::string l; std::getline(log, l);) got.push_back(l);
        ASSERT_GE(got.size(), expect.size());
        EXPECT_EQ(expect, Strings(got.end() - static_cast<long>(expect.size()), got.end()));
        EXPECT_FALSE(std::filesystem::exists(root.host("/DeviceInfo/kova/kova_user.db")));
        EXPECT_FALSE(std::filesystem::exists(root.host("/DeviceInfo/Channel.conf")));
        EXPECT_FALSE(std::filesystem::exists(root.host("/DeviceInfo/kova/held_rings")));
        EXPECT_TRUE(std::filesystem::is_directory(root.host("/DeviceInfo/kova.cfgs")));
        EXPECT_TRUE(std::filesystem::is_empty(root.host("/DeviceInfo/kova.cfgs")));
        EXPECT_EQ(Strings{}, owner_traces(root));
        if (r.kova_dir) expect_device_files_only(root);
    }
}

// A reset or restart ordered while the flash is written waits until the
// write has ended, then does what it was asked; no write begins after it.
TEST_F(SdkGlue, ResetAndRestartWaitForTheFlashWrite) {
    struct Row {
        const char *name;
        void (*order)();
        Strings calls;
    } rows[] = {
        {"cloud reset", [] { IPC_APP_reset_system_cb(0); },
         {"set_indicator_event 5", "send_indoor_status 3 0 0 0", "reboot factory reset"}},
        {"cloud restart", [] { IPC_APP_restart_request_cb(); }, {"reboot sdk restart request"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        rec::install();
        FlashGuardResetForTest();
        root_.write("/DeviceInfo/Channel.conf", "A\n");
        ASSERT_EQ(1, FlashWriteBegin());
        std::thread order(r.order);
        EXPECT_TRUE(wait_until([] { return FlashHeldForRestart() != 0 || !rec::calls().empty(); }));
        const int late = FlashWriteBegin();
        EXPECT_EQ(0, late) << "no write begins once a restart waits";
        if (late) FlashWriteEnd();
        // Still nothing done while the write runs.
        EXPECT_EQ(Strings{}, rec::calls());
        EXPECT_TRUE(std::filesystem::exists(root_.host("/DeviceInfo/Channel.conf")));
        FlashWriteEnd();
        order.join();
        EXPECT_EQ(r.calls, rec::calls());
    }
    FlashGuardResetForTest();
}

// A cloud restart and a factory reset both ordered while the flash is
// written: once the write ends the reset goes on first and whole, and the
// restart waits (on a station the reset's reboot ends the process), so no
// restart cuts the reset's wipe short and the home network is forgotten.
TEST_F(SdkGlue, ARestartQueuedBesideAResetDuringAFlashWriteWaitsForTheReset) {
    rec::install();
    FlashGuardResetForTest();
    root_.write("/DeviceInfo/Channel.conf", "A\n");
    root_.write("/etc/wpa.conf", "network={\nssid=\"HomeNet\"\npsk=\"homepass1\"\n}\n");
    ASSERT_EQ(1, FlashWriteBegin());
    std::thread restart([] { IPC_APP_restart_request_cb(); });
    ASSERT_TRUE(wait_until([] { return FlashRestartsWaiting() == 1; }));
    std::thread reset([] { IPC_APP_reset_system_cb(0); });
    ASSERT_TRUE(wait_until([] { return FlashRestartsWaiting() == 2; }));
    EXPECT_EQ(Strings{}, rec::calls());
    FlashWriteEnd();
    reset.join();
    EXPECT_EQ((Strings{"set_indicator_event 5", "send_indoor_status 3 0 0 0", "reboot factory reset"}), rec::calls());
    EXPECT_FALSE(std::filesystem::exists(root_.host("/DeviceInfo/Channel.conf")));
    EXPECT_FALSE(std::filesystem::exists(root_.host("/etc/wpa.conf")));
    EXPECT_EQ(1, FlashRestartsWaiting()) << "the restart waits behind the reset";
    // Here the station has rebooted; in this process the restart goes on.
    FlashGuardResetForTest();
    restart.join();
    EXPECT_EQ("reboot sdk restart request", rec::calls().back());
    FlashGuardResetForTest();
}

// A reset while the key-value store is being written (and its backup is
// due) leaves neither the database nor its backup: the store is stopped
// before they are deleted, so nothing makes them again before the reboot.
TEST_F(SdkGlue, ResetWithTheStoreBusyLeavesNoDatabase) {
    kova_test::FakeClock clock;
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(0, kvs_init("/DeviceInfo/kova/", key, sizeof key));
    ASSERT_EQ(0, kvs_write("setting", reinterpret_cast<const uint8_t *>("a"), 1));
    ASSERT_TRUE(std::filesystem::exists(root_.host("/DeviceInfo/kova/kova_user.db")));
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> writes{0};
    std::thread writer([&] {
        for (uint32_t i = 0; !stop.load(); ++i) {
            const std::string v = std::to_string(i);
            kvs_write("setting", reinterpret_cast<const uint8_t *>(v.data()), static_cast<uint32_t>(v.size()));
            writes.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto wait_writes = [&](uint32_t n) { return wait_until([&] { return writes.load() >= n; }); };
    EXPECT_TRUE(wait_writes(3));
    IPC_APP_reset_system_cb(0);
    // The backup is due again.
    clock.advance_ms(61000);
    EXPECT_TRUE(wait_writes(writes.load() + 5));
    stop.store(true);
    writer.join();
    EXPECT_EQ((Strings{"set_indicator_event 5", "send_indoor_status 3 0 0 0", "reboot factory reset"}), rec::calls());
    EXPECT_FALSE(std::filesystem::exists(root_.host("/DeviceInfo/kova/kova_user.db")));
    EXPECT_FALSE(std::filesystem::exists(root_.host("/DeviceInfo/kova/kova_user.db_bak")));
    kvs_uninit();
}

// The power goes before each step of a factory reset (the process stops
// there, its files as they are), and the station starts again on the same
// root: a reset that had begun is finished then, and at no moment is a
// setting gone while the home network's password is still stored.
struct PowerCut {
    int step;
};
int g_cut_at = 0;
std::string g_cut_root;
bool g_secret_outlived_a_setting = false;

void cut_power(int step) {
    const auto exists = [](const char *p) { return std::filesystem::exists(g_cut_root + p); };
    if (exists("/etc/wpa.conf") && (!exists("/DeviceInfo/kova/kova_user.db") || !exists("/DeviceInfo/Channel.conf")))
        g_secret_outlived_a_setting = true;
    if (step == g_cut_at) throw PowerCut{step};
}

TEST_F(SdkGlue, AResetCutShortByThePowerIsFinishedAtTheNextStart) {
    for (int cut = RESET_STEP_MARK; cut <= RESET_STEP_REBOOT + 1; ++cut) {
        SCOPED_TRACE("power cut before step " + std::to_string(cut));
        kova_test::TempBoardRoot root;
        rec::install();
        FlashGuardResetForTest();
        root.write("/DeviceInfo/kova/kova_user.db", "db");
        root.write("/DeviceInfo/kova/kova_user.db_bak", "bak");
        root.write("/DeviceInfo/Channel.conf", "A\n");
        root.write("/DeviceInfo/RoomInfo.conf", "7");
        root.write("/etc/wpa.conf", "network={\nssid=\"HomeNet\"\npsk=\"homepass1\"\n}\n");
        plant_owner_files(root);
        g_cut_at = cut;
        g_cut_root = root.dir();
        g_secret_outlived_a_setting = false;
        SdkResetSetStepHook(cut_power);
        bool cut_short = false;
        try {
            IPC_APP_reset_system_cb(0);
        } catch (const PowerCut &) {
            cut_short = true;
        }
        SdkResetSetStepHook(nullptr);
        EXPECT_EQ(cut <= RESET_STEP_REBOOT, cut_short);
        EXPECT_FALSE(g_secret_outlived_a_setting) << "the password goes before anything else";
        const Strings told{"set_indicator_event 5", "send_indoor_status 3 0 0 0"};
        const Strings calls = rec::calls();
        if (cut <= RESET_STEP_TOLD) EXPECT_EQ(Strings{}, calls);
        else EXPECT_EQ(told, Strings(calls.begin(), calls.begin() + std::min<long>(2, static_cast<long>(calls.size()))));
        // The next start, and its serial line coming up.
        FlashGuardResetForTest();
        const int finished = FactoryResetFinishPending();
        EXPECT_EQ(cut > RESET_STEP_MARK && cut <= RESET_STEP_MARK_REMOVED ? 1 : 0, finished);
        EXPECT_EQ(0, FactoryResetFinishPending()) << "a finished reset is not done again";
        // The indoor unit, which waits for the reset's end, hears it once,
        // from the reset or from the start that finished it.
        EXPECT_EQ(cut > RESET_STEP_MARK && cut <= RESET_STEP_TOLD ? 1 : 0,
                  IndoorResetEndSendOwed(AppSdkPorts().send_indoor_status));
        EXPECT_EQ(0, IndoorResetEndSendOwed(AppSdkPorts().send_indoor_status)) << "told once";
        EXPECT_EQ(cut > RESET_STEP_MARK ? 1u : 0u, rec::count("send_indoor_status 3 0 0 0"));
        const bool reset = cut > RESET_STEP_MARK;
        EXPECT_EQ(!reset, std::filesystem::exists(root.host("/DeviceInfo/kova/kova_user.db")));
        EXPECT_EQ(!reset, std::filesystem::exists(root.host("/DeviceInfo/kova/kova_user.db_bak")));
        EXPECT_EQ(!reset, std::filesystem::exists(root.host("/DeviceInfo/Channel.conf")));
        EXPECT_EQ(!reset, std::filesystem::exists(root.host("/DeviceInfo/RoomInfo.conf")));
        EXPECT_EQ(reset ? Strings{} : Strings{"/etc/wpa.conf"}, files_holding(root.dir(), "homepass1"));
        Strings named = files_holding(root.dir(), "HomeNet");
        std::sort(named.begin(), named.end());
        EXPECT_EQ((reset ? Strings{} : Strings{"/DeviceInfo/kova/logseq3", "/etc/wpa.conf"}), named);
        if (reset) {
            EXPECT_EQ(Strings{}, owner_traces(root));
            expect_device_files_only(root);
            EXPECT_TRUE(std::filesystem::is_directory(root.host("/DeviceInfo/kova.cfgs")));
            EXPECT_TRUE(std::filesystem::is_empty(root.host("/DeviceInfo/kova.cfgs")));
        }
        EXPECT_FALSE(std::filesystem::exists(root.host("/DeviceInfo/FactoryReset.pending")));
        EXPECT_FALSE(std::filesystem::exists(root.host("/DeviceInfo/FactoryReset.untold")));
    }
    FlashGuardResetForTest();
}

// The start that finishes a reset the indoor unit has not heard of owes it
// the end until the line is up: a power cut before that (during the wipe,
// or after it) does not lose it, and a line that cannot send keeps it.
TEST_F(SdkGlue, TheEndOfAResetFinishedAtAStartReachesTheIndoorUnitThroughFurtherCuts) {
    for (int cut = RESET_STEP_NETWORK; cut <= RESET_STEP_MARK_REMOVED + 1; ++cut) {
        SCOPED_TRACE("second power cut before step " + std::to_string(cut));
        kova_test::TempBoardRoot root;
        rec::install();
        FlashGuardResetForTest();
        root.write("/DeviceInfo/Channel.conf", "A\n");
        root.write("/etc/wpa.conf", "network={\nssid=\"HomeNet\"\npsk=\"homepass1\"\n}\n");
        // A mark as the reset writes it before the unit is told (and as
        // older versions wrote it).
        root.write("/DeviceInfo/FactoryReset.pending", "1\n");
        g_cut_at = cut;
        g_cut_root = root.dir();
        SdkResetSetStepHook(cut_power);
        try {
            FactoryResetFinishPending();
        } catch (const PowerCut &) {
        }
        SdkResetSetStepHook(nullptr);
        // The start after it: finishes whatever is left.
        FactoryResetFinishPending();
        EXPECT_EQ(Strings{}, files_holding(root.dir(), "homepass1"));
        // A line that cannot send keeps the end owed.
        EXPECT_EQ(-1, IndoorResetEndSendOwed([](uint8_t, uint8_t, uint8_t, uint8_t) { return 255; }));
        EXPECT_EQ(1, IndoorResetEndSendOwed(AppSdkPorts().send_indoor_status));
        EXPECT_EQ(0, IndoorResetEndSendOwed(AppSdkPorts().send_indoor_status));
        EXPECT_EQ(Strings{"send_indoor_status 3 0 0 0"}, rec::calls());
    }
    FlashGuardResetForTest();
}

// A reset that waits for a flash write under way is marked before it
// waits: a power cut during the write finishes it at the next start.
TEST_F(SdkGlue, AResetWaitingForAFlashWriteIsKeptThroughAPowerCut) {
    kova_test::TempBoardRoot root;
    rec::install();
    FlashGuardResetForTest();
    root.write("/DeviceInfo/Channel.conf", "A\n");
    root.write("/etc/wpa.conf", "network={\nssid=\"HomeNet\"\npsk=\"homepass1\"\n}\n");
    ASSERT_EQ(1, FlashWriteBegin());
    std::thread reset([] { IPC_APP_reset_system_cb(0); });
    ASSERT_TRUE(wait_until([] { return FlashRestartsWaiting() == 1; }));
    EXPECT_TRUE(std::filesystem::exists(root.host("/DeviceInfo/FactoryReset.pending")))
        << "a power cut now would lose the reset";
    EXPECT_EQ(Strings{}, rec::calls()) << "nobody is told before the write has ended";
    // The power is cut here; the next start finishes the reset.
    EXPECT_EQ(1, FactoryResetFinishPending());
    EXPECT_EQ(Strings{}, files_holding(root.dir(), "homepass1"));
    EXPECT_FALSE(std::filesystem::exists(root.host("/DeviceInfo/Channel.conf")));
    FlashWriteEnd();
    reset.join();
    FlashGuardResetForTest();
}

TEST_F(SdkGlue, ResetAndRestartEndTheProcessAsARebootDoes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    rec::restore();
    AppSdkPorts().send_indoor_status = [](uint8_t, uint8_t, uint8_t, uint8_t) { return 0; };
    EXPECT_EXIT(IPC_APP_reset_system_cb(1), testing::ExitedWithCode(86), "");
    EXPECT_EXIT(IPC_APP_restart_request_cb(), testing::ExitedWithCode(86), "");
}

// ---- Firmware download -------------------------------------------------------------

fw_ug offer(uint32_t size, const char *version = "2.2.17") {
    fw_ug fw{};
    std::snprintf(fw.fw_url, sizeof fw.fw_url, "https://localhost/firmware/app.bin");
    std::snprintf(fw.sw_ver, sizeof fw.sw_ver, "%s", version);
    fw.file_size = size;
    return fw;
}

int feed(const fw_ug &fw, const std::string &data, uint32_t block = 1000) {
    rec::Download d = rec::last_download();
    for (uint32_t at = 0; at < data.size(); at += block) {
        uint32_t n = std::min<uint32_t>(block, static_cast<uint32_t>(data.size()) - at);
        uint32_t remain = 99;
        int r = d.data(&fw, static_cast<uint32_t>(data.size()), at,
                       reinterpret_cast<const uint8_t *>(data.data()) + at, n, &remain, d.arg);
        if (r != 0) return r;
        if (remain != 0) return -100;
    }
    return 0;
}

void finish(const fw_ug &fw, int result) {
    rec::Download d = rec::last_download();
    d.notify(&fw, result, d.arg);
}

TEST_F(SdkGlue, DownloadLeavesTheImageAndTheMarker) {
    const std::string image(4500, 'x');
    root_.write("/OTABurnStart", "");  // from an earlier download
    fw_ug fw = offer(4500);
    EXPECT_EQ(0, CloudDownloadActive());
    IPC_APP_upgrade_info_cb(&fw);
    EXPECT_EQ(INDICATOR_DOWNLOADING, DeviceState.indicator_state.load());
    EXPECT_FALSE(std::filesystem::exists(root_.host("/OTABurnStart")));
    EXPECT_NE(std::string::npos, root_.commands_log().find("echo 1 > /proc/sys/vm/drop_caches"));
    ASSERT_EQ(0, feed(fw, image));
    EXPECT_EQ(1, CloudDownloadActive());  // the card upgrade keeps off its image
    finish(fw, 0);
    EXPECT_EQ(0, CloudDownloadActive());
    EXPECT_EQ(image, root_.read("/dev/DSTN517_APP.bin"));
    EXPECT_TRUE(std::filesystem::exists(root_.host("/OTABurnStart")));
    EXPECT_EQ(1u, rec::count("upgrade_progress_report 100"));
    EXPECT_EQ(0u, rec::count("firmware_not_burned"));
}

// A factory reset during a firmware download stops it: the download fails
// at its next data, and neither its image nor a marker stays for the burn.
TEST_F(SdkGlue, AResetDuringADownloadStopsIt) {
    const std::string image(4500, 'x');
    fw_ug fw = offer(4500);
    IPC_APP_upgrade_info_cb(&fw);
    ASSERT_EQ(0, feed(fw, image.substr(0, 2000)));
    IPC_APP_reset_system_cb(0);
    EXPECT_EQ((Strings{"set_indicator_event 5", "send_indoor_status 3 0 0 0", "reboot factory reset"}),
              rec::only({"set_indicator_event", "send_indoor_status", "reboot"}));
    rec::Download d = rec::last_download();
    uint32_t remain = 99;
    EXPECT_NE(0, d.data(&fw, 4500, 2000, reinterpret_cast<const uint8_t *>(image.data()) + 2000, 2500, &remain,
                        d.arg))
        << "the download goes on after the reset";
    finish(fw, 0);  // even a download the SDK saw through is not burned
    EXPECT_EQ(0, CloudDownloadActive());
    EXPECT_FALSE(std::filesystem::exists(root_.host("/OTABurnStart")));
    EXPECT_FALSE(std::filesystem::exists(root_.host("/dev/DSTN517_APP.bin")));
    FlashGuardResetForTest();
}

TEST_F(SdkGlue, DownloadsThatFailLeaveNoMarker) {
    struct Row {
        const char *name;
        std::string data;
        uint32_t offered;
        int result;
    } rows[] = {
        {"download failed", std::string(3000, 'a'), 3000, -1},
        {"shorter than offered", std::string(2000, 'a'), 3000, 0},
        {"longer than offered", std::string(4000, 'a'), 3000, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        rec::install();
        fw_ug fw = offer(r.offered);
        IPC_APP_upgrade_info_cb(&fw);
        ASSERT_EQ(0, feed(fw, r.data));
        finish(fw, r.result);
        EXPECT_FALSE(std::filesystem::exists(root_.host("/OTABurnStart")));
        EXPECT_EQ(0u, rec::count("upgrade_progress_report 100"));
        // The SDK hears the image is not burned: the cloud is told so.
        EXPECT_EQ(1u, rec::count("firmware_not_burned"));
    }
}

TEST_F(SdkGlue, AFullCardFailsTheDownloadAndLeavesNoMarker) {
    // The upgrade file on a device that is always full.
    std::filesystem::create_directories(root_.host("/dev"));
    std::filesystem::create_symlink("/dev/full", root_.host("/dev/DSTN517_APP.bin"));
    fw_ug fw = offer(200000);
    IPC_APP_upgrade_info_cb(&fw);
    ASSERT_EQ(1u, rec::count("firmware_upgrade_start"));
    EXPECT_NE(0, feed(fw, std::string(200000, 'f'), 15360));
    finish(fw, 0);
    EXPECT_FALSE(std::filesystem::exists(root_.host("/OTABurnStart")));
}

// An image that cannot be stored is not fetched: larger than the free room
// of the RAM disk it is downloaded to, or than the partition it is burned
// into (the application's, 0x8c0000 bytes in the board's /proc/mtd).
TEST_F(SdkGlue, AnImageThatCannotBeStoredIsNotFetched) {
    struct Row {
        const char *name;
        uint64_t dev_free_kb;  // 0: the disk's own figures
        uint32_t size;
    } rows[] = {
        {"RAM disk full", 100, 200000},
        {"larger than the partition", 0, 0x8c0000 + 1},
        // It would leave no room for the doorbell's pictures nor for the
        // burner's tools.
        {"the RAM disk's whole room", 8192, 8192 * 1024},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        rec::install();
        DeviceState.indicator_state.store(0);
        if (r.dev_free_kb) {
            ASSERT_EQ(0, board_host_set_statfs("/dev", 32768, r.dev_free_kb));
        }
        fw_ug fw = offer(r.size);
        IPC_APP_upgrade_info_cb(&fw);
        EXPECT_EQ(0u, rec::count("firmware_upgrade_start"));
        EXPECT_FALSE(std::filesystem::exists(root_.host("/OTABurnStart")));
        EXPECT_EQ(0, CloudDownloadActive());
        EXPECT_NE(INDICATOR_DOWNLOADING, DeviceState.indicator_state.load());
        EXPECT_FALSE(std::filesystem::exists(root_.host("/dev/DSTN517_APP.bin")));
        board_host_set_statfs("/dev", 0, 0);
    }
    // One that fits the partition exactly is fetched.
    fw_ug fits = offer(0x8c0000);
    IPC_APP_upgrade_info_cb(&fits);
    EXPECT_EQ(1u, rec::count("firmware_upgrade_start"));
    finish(fits, -1);
    // One that leaves the burner's tools and a megabyte for the station is
    // fetched; a byte more is not.
    const uint64_t tools = std::filesystem::file_size(root_.host("/usr/bin/flashcp")) +
                           std::filesystem::file_size(root_.host("/bin/busybox"));
    ASSERT_EQ(0, board_host_set_statfs("/dev", 32768, 8192));
    const uint32_t most = static_cast<uint32_t>(8192 * 1024 - 1024 * 1024 - tools);
    for (const uint32_t size : {most + 1, most}) {
        SCOPED_TRACE(size);
        rec::install();
        fw_ug fw = offer(size);
        IPC_APP_upgrade_info_cb(&fw);
        EXPECT_EQ(size == most ? 1u : 0u, rec::count("firmware_upgrade_start"));
        if (size == most) finish(fw, -1);
    }
    board_host_set_statfs("/dev", 0, 0);
}

// A download that failed leaves no image behind: the RAM disk's room goes
// back to the station.
TEST_F(SdkGlue, AFailedDownloadRemovesItsImage) {
    struct Row {
        const char *name;
        uint32_t fed;
        int result;
    } rows[] = {{"download failed", 3000, -1}, {"shorter than offered", 2000, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        rec::install();
        fw_ug fw = offer(3000);
        IPC_APP_upgrade_info_cb(&fw);
        ASSERT_EQ(0, feed(fw, std::string(r.fed, 'a')));
        ASSERT_TRUE(std::filesystem::exists(root_.host("/dev/DSTN517_APP.bin")));
        finish(fw, r.result);
        EXPECT_FALSE(std::filesystem::exists(root_.host("/dev/DSTN517_APP.bin")));
    }
}

TEST_F(SdkGlue, ASecondOfferDuringADownloadIsRefused) {
    const std::string image(3000, 'i');
    fw_ug fw = offer(3000);
    IPC_APP_upgrade_info_cb(&fw);
    ASSERT_EQ(0, feed(fw, image.substr(0, 2000)));
    fw_ug second = offer(10, "9.9.9");
    IPC_APP_upgrade_info_cb(&second);
    EXPECT_EQ(1u, rec::count("firmware_upgrade_start"));
    EXPECT_EQ(image.substr(0, 2000), root_.read("/dev/DSTN517_APP.bin"));
    rec::Download d = rec::last_download();
    uint32_t remain = 0;
    ASSERT_EQ(0, d.data(&fw, 3000, 2000, reinterpret_cast<const uint8_t *>(image.data()) + 2000, 1000, &remain,
                        d.arg));
    finish(fw, 0);
    EXPECT_EQ(image, root_.read("/dev/DSTN517_APP.bin"));
    EXPECT_TRUE(std::filesystem::exists(root_.host("/OTABurnStart")));
    // Once it ended, an offer is taken again.
    IPC_APP_upgrade_info_cb(&second);
    EXPECT_EQ(2u, rec::count("firmware_upgrade_start"));
    finish(second, -1);
}

TEST_F(SdkGlue, ADownloadThatCannotStartClosesItsFile) {
    rec::answers().upgrade_start = -1;
    fw_ug fw = offer(100);
    IPC_APP_upgrade_info_cb(&fw);
    rec::answers().upgrade_start = 0;
    IPC_APP_upgrade_info_cb(&fw);  // not refused as "running"
    EXPECT_EQ(2u, rec::count("firmware_upgrade_start"));
    finish(fw, -1);
}

// ---- Time ---------------------------------------------------------------------------

TEST_F(SdkGlue, TimeSyncStoresTheOffsetOnSuccessOnly) {
    rec::answers().service_time = -1;
    EXPECT_EQ(-1, IPC_APP_Sync_Utc_Time());
    EXPECT_EQ(0, GetLocalTimeOffset());
    EXPECT_EQ(0u, rec::count("send_server_time"));
    rec::answers().service_time = 0;
    rec::answers().zone = -18000;
    EXPECT_EQ(0, IPC_APP_Sync_Utc_Time());
    EXPECT_EQ(-18000, GetLocalTimeOffset());
    EXPECT_EQ(1u, rec::count("send_server_time"));
}

// ---- Data points ------------------------------------------------------------------

TEST_F(SdkGlue, DpEngineCommandsReachTheDpTable) {
    ASSERT_EQ(0, TalkQueuesOpen());
    std::vector<uint8_t> buf(sizeof(obj_dp_cmd) + sizeof(obj_dp_rec));
    auto *cmd = reinterpret_cast<obj_dp_cmd *>(buf.data());
    cmd->dps_cnt = 1;
    cmd->dps[0].dpid = 241;
    cmd->dps[0].type = DP_PROP_VALUE;
    cmd->dps[0].value.dp_value = 1;
    AppSdkDpCmdCb(cmd);
    IndoorCmdMsg m{};
    ASSERT_EQ(1, TakeIndoorCmd(&m));
    EXPECT_EQ(6, m.cmd);
    EXPECT_EQ(0, m.a1);
    TalkQueuesRemove();
}

}  // namespace
