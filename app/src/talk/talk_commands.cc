// The command table of the indoor unit: one handler per command, each with
// its prints and answers. Answers that must not wait (1, 49, the time and
// access-point name frames) are written at once; the others are posted and
// go out one per loop pass. Nothing here waits on a process, the network,
// a lock held across either, or an acknowledgement: shell tools, the card's
// driver, flash waits and the cloud go to long work, data-point reports to
// the report thread, the speaker's path and tones to the audio work, so
// that the next call is read at once.
#include "app_audio.h"
#include "app_device_state.h"
#include "app_flash_guard.h"
#include "app_gpio.h"
#include "app_indoor_frame.h"
#include "app_log.h"
#include "app_long_work.h"
#include "app_network.h"
#include "app_osd.h"
#include "app_record.h"
#include "app_sd_card.h"
#include "app_sdk.h"
#include "app_serial_link.h"
#include "app_settings.h"
#include "app_talk_loop.h"
#include "app_time_task.h"
#include "app_video.h"
#include "board/board.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Commands the door station sends.
enum : uint8_t {
    kAnsStatus = 1,
    kAnsCall = 5,
    kAnsBusy = 13,
    kAnsSnapshot = 25,
    kAnsCard = 31,
    kAnsRecordStart = 35,
    kAnsRecordStop = 37,
    kAnsPicture = 39,
    kAnsUpgrade = 49,
};

enum : uint8_t { kActivityRecording = 2 };
enum : uint32_t { kSdUsable = 1 };
enum { kItemBusy = 1, kItemTalk = 3 };
enum : uint16_t { kDefaultDoorWait = 300, kShortStartDelay = 10 };
// The order byte of MP4 control: 1 start, 0 stop.
enum : uint8_t { kMp4Stop = 0, kMp4Start = 1 };
enum { kDoorNormal = 1, kDoorRinging = 0 };

// A finished cloud download leaves this marker beside its image.
const char kDownloadMarker[] = "/OTABurnStart";
// The answer the indoor unit gets when no upgrade can start.
constexpr uint8_t kUpgradeRefused = 0;
// CaptureSlotResult: waiting for the picture, written whole.
constexpr int kPictureWaiting = 1, kPictureDone = 2;
// The picture comes after its 600 ms countdown and the next JPEG; a card
// that takes longer gets a failure answer.
constexpr uint64_t kPictureAnswerMs = 3000;
constexpr uint32_t kPicturePollMs = 20;

uint8_t indicator() { return static_cast<uint8_t>(DeviceState.indicator_state.load()); }

void stop_talk_icon() {
    HideBitmapItem(kItemTalk);
    g_osd_item_countdown[kItemTalk].refresh.store(TT_STOPPED);
    g_osd_item_countdown[kItemTalk].display.store(TT_STOPPED);
}

// Rebuilding the video pipeline takes seconds: it runs as long work, with
// the activity mode of the moment it runs, never on the command loop.
void rebuild_video() { SetVideoDynamicsInfo(DeviceState.activity_mode.load() == kActivityRecording ? 1 : 0); }

// Applies the requested video codes when one differs from what runs.
void apply_video_codes() {
    bool differs = false;
    for (auto &p : DeviceState.video_profile) differs |= p.requested.load() != p.current.load();
    if (differs) LongWorkPost(rebuild_video);
}

// The date carried in V3..V8; the clock is set only from a date that
// exists and that the station can believe, and the order that carries it
// runs either way.
void take_command_date(const IndoorCommand &c) {
    const int year = 1970 + c.v[3];
    if (SetSystemTime(year, c.v[4], c.v[5], c.v[6], c.v[7], c.v[8], 0) != 0) {
        APP_ERR("date from the indoor unit refused; clock left as it is");
        return;
    }
    const uint32_t date[6] = {static_cast<uint32_t>(year), c.v[4], c.v[5], c.v[6], c.v[7], c.v[8]};
    for (int i = 0; i < 6; ++i) DeviceState.command_date[i].store(date[i]);
}

void cmd_status(const IndoorCommand &c) {
    const uint8_t s = IndoorStatusByte();
    if (c.a1 != 0) {
        DeviceState.door_open_wait[0].store(c.a1 * 10u);
        DeviceState.door_open_wait[1].store(c.a2 * 10u);
    } else {
        DeviceState.door_open_wait[0].store(kDefaultDoorWait);
        DeviceState.door_open_wait[1].store(kDefaultDoorWait);
    }
    DeviceState.indoor_audio_flag.store(c.v[3]);
    SendIndoorStatusFrame(kAnsStatus, s, indicator(), 1);
}

void cmd_call(const IndoorCommand &c) {
    DoorbellPressed();
    uint8_t door;
    // The door indexes the talk slots: anything but 0..3 keeps the last one.
    if (IndoorDoorFromValue(c.a1, &door) == 0)
        g_calling_door.store(door);
    else
        APP_ERR("call from door %u: no such door, door %u kept", c.a1, g_calling_door.load());
    printf("Push Call OK\r\n");
    PostIndoorCmd(kAnsCall, g_calling_door.load(), 0, c.addr);
}

void cmd_door_unlocked(const IndoorCommand &c) {
    printf("Door Unlock OK\r\n");
    TimeTaskSet(TT_UNLOCK_REPORT, static_cast<uint16_t>(c.a1 * 100u));
    // Starting a tone first ends the one before (a join): audio work.
    const uint32_t tone = c.a2;
    const uint8_t volume = c.v[3];
    if (volume != 0) AudioWorkPost([tone, volume] { PlayRingTone(tone, volume); });
}

void cmd_busy(const IndoorCommand &c) {
    ShowBitmapItem(kItemBusy, 0, 200);
    PostIndoorCmd(kAnsBusy, 0, 0, c.addr);
}

void cmd_talk_ended() {
    g_indoor_talk_flag.store(0);
    if (!DeviceState.speaker_active.load()) stop_talk_icon();
}

void cmd_door_powered(const IndoorCommand &c) {
    if (c.a1 != 0) {
        TimeTaskSet(TT_LIVE_START_DELAY, kShortStartDelay);
        printf("---> Door already power on,Wait %dms\r\n", 100);
    } else {
        const uint32_t wait =
            g_calling_door.load() <= 1 ? DeviceState.door_open_wait[1].load() : uint32_t{kShortStartDelay};
        TimeTaskSet(TT_LIVE_START_DELAY, static_cast<uint16_t>(wait));
        printf("---> Door Open need wait %dms\r\n", static_cast<int>(DeviceState.door_open_wait[0].load()));
    }
    if (c.v[3] != 0) {
        DeviceState.video_profile[0].requested.store(c.v[3]);
        if (DeviceState.video_profile[0].requested.load() != DeviceState.video_profile[0].current.load())
            LongWorkPost(rebuild_video);
    }
}

// Switching Wi-Fi runs shell tools (and may restart the device): long work,
// with the request of the moment it runs.
void wifi_switch() {
    const uint8_t request = g_wifi_request.load();
    if (IsWiredMode()) return;
    if (request == 1 && !DeviceState.wifi_enabled.load()) {
        std::lock_guard<std::mutex> lk(DeviceState.network_mutex);
        printf("Enable Wifi\n");
        DeviceState.wifi_enabled.store(1);
        const uint32_t mode = WifiRememberedMode();
        if (mode == 2)
            StartWifiStation();
        else if (mode == 3)
            StartAccessPoint();
    } else if (request == 0 && DeviceState.wifi_enabled.load()) {
        std::lock_guard<std::mutex> lk(DeviceState.network_mutex);
        printf("Disable Wifi\n");
        board_system("killall hostapd");
        board_system("killall udhcpd");
        board_system("killall wpa_supplicant");
        DeviceState.indicator_state.store(INDICATOR_WIFI_OFF);
        DeviceState.wifi_enabled.store(0);
    }
}

void talk_icon_rules() {
    const bool shown = OsdItemShown(kItemTalk) != 0;
    const uint8_t talk = g_indoor_talk_flag.load();
    if (shown && talk == 0 && !DeviceState.speaker_active.load()) {
        stop_talk_icon();
    } else if (!shown && talk == 1) {
        printf("Attach OSD 1\n");
        ShowBitmapItem(kItemTalk, 50, TT_STOPPED);
    }
}

void cmd_settings(const IndoorCommand &c) {
    DeviceState.video_profile[0].requested.store(c.a1 & 7);
    DeviceState.video_profile[1].requested.store((c.a1 >> 3) & 3);
    DeviceState.video_profile[2].requested.store(c.a1 >> 5);
    apply_video_codes();
    g_indoor_talk_flag.store(c.a2);
    g_wifi_request.store(c.v[6] & 15);
    LongWorkPost(wifi_switch);
    talk_icon_rules();
}

// A door's state report reads the network state and writes to the cloud's
// connection, either of which can take seconds: it goes to the report
// thread, and the next call is read at once.
void report_door(int door, int state) {
    ReportPost([door, state] { ResponedDoorbell(door, state); });
}

void cmd_snapshot(const IndoorCommand &c) {
    CapturePicture(0);
    const uint8_t door = g_calling_door.load();
    PostIndoorCmd(kAnsSnapshot, door, 0, c.addr);
    report_door(door, kDoorRinging);
    printf("SnapshotRequest OK\r\n");
}

void cmd_doors_idle() {
    if (DeviceState.speaker_active.load()) return;
    report_door(0, kDoorNormal);
    report_door(1, kDoorNormal);
}

// Handing the card over or taking it back unmounts or mounts it and loads
// or unloads its driver (shell tools, the card's lock): card work, in the
// order the orders came, behind no cloud call or video rebuild.
void card_request(const IndoorCommand &c) {
    if (c.a1 != 0) {
        const int recording = IsMp4Recording();
        printf("---> Browse Request %d, recording %d\r\n", c.a1, recording);
        // A running recording stops first and hands the card over when it
        // has (the recorder answers then).
        if (recording) {
            PostMp4Ctrl(kMp4Stop, 1, 1, 0);
        } else {
            DisconnectSDCard();
            PostIndoorCmd(kAnsCard, c.a1, 0, 0);
        }
        return;
    }
    const uint32_t sd = DeviceState.sd_state.load();
    printf("---> Browse End, SD state %u\r\n", sd);
    PostIndoorCmd(kAnsCard, 0, 0, 0);
    if (sd == kSdUsable) PostIndoorCmd(kAnsCard, 0, 0, 0);
    ConnectSDCard();
}

void card_feedback(const IndoorCommand &c) {
    printf("---> Browse Request Feedback %d\r\n", c.a1);
    if (c.a1 != 0) {
        ConnectSDCard();
    } else {
        // the card goes to the indoor unit: nothing of ours reads or
        // writes it any more
        Mp4ReleaseCard(1);
        DisconnectSDCard();
        PostIndoorCmd(kAnsCard, 0, 0, 0);
    }
}

void cmd_card_request(const IndoorCommand &c) {
    CardWorkPost([c] { card_request(c); });
}

void cmd_card_feedback(const IndoorCommand &c) {
    CardWorkPost([c] { card_feedback(c); });
}

// While a phone browses the card the indoor unit's recording orders are
// refused, and answered so (35 or 37 with 0): the unit is never left
// waiting for an answer that does not come.
void cmd_record_start(const IndoorCommand &c) {
    printf("---> Record Start\r\n");
    take_command_date(c);
    if (PhoneBrowsing()) {
        printf("---> Record Start not allowed when browse dvr files\r\n");
        PostIndoorCmd(kAnsRecordStart, 0, 0, 0);
        return;
    }
    PostMp4Ctrl(kMp4Start, 0, 0, 0);
}

void cmd_record_stop() {
    if (PhoneBrowsing()) {
        printf("---> Record Stop not allowed when browse dvr files\r\n");
        PostIndoorCmd(kAnsRecordStop, 0, 0, 0);
        return;
    }
    PostMp4Ctrl(kMp4Stop, 1, 0, 0);
    DeviceState.activity_mode.store(0);
    printf("---> Record Stop\r\n");
}

void cmd_picture(const IndoorCommand &c) {
    if (DeviceState.sd_state.load() != kSdUsable) {
        printf("---> ImageCapture Fail, No Card\r\n");
        PostIndoorCmd(kAnsPicture, c.a1, 0, 0);
        return;
    }
    take_command_date(c);
    CapturePicture(1);
    if (CaptureSlotResult(1) != kPictureWaiting) {
        printf("---> ImageCapture Fail, No Name\r\n");
        PostIndoorCmd(kAnsPicture, c.a1, 0, 0);
        return;
    }
    // "Taken" is said once the picture is whole on the card, "failed" when
    // its write failed or it did not come in time.
    const uint8_t id = c.a1;
    try {
        std::thread([id] {
            const uint64_t end = board_monotonic_ms() + kPictureAnswerMs;
            int r = CaptureSlotResult(1);
            while (r == kPictureWaiting && board_monotonic_ms() < end) {
                board_sleep_ms(kPicturePollMs);
                r = CaptureSlotResult(1);
            }
            const bool taken = r == kPictureDone;
            PostIndoorCmd(kAnsPicture, id, taken ? 1 : 0, 0);
            printf("---> ImageCapture %s %04u-%02u-%02u\r\n", taken ? "OK" : "Fail", DeviceState.command_date[0].load(),
                   DeviceState.command_date[1].load(), DeviceState.command_date[2].load());
        }).detach();
    } catch (const std::system_error &) {
        PostIndoorCmd(kAnsPicture, id, 0, 0);
    }
}

void cmd_motion() {
    if (DeviceState.alarm_on.load()) RaiseMotionTrigger();
}

void cmd_card_format() {
    printf("[WifiOrder_CardFormat]received\r\n");
    PostCardEvent(CARD_ORDER_FORMAT, 0, 0);
}

// The burner runs from copies of its tools in the RAM disk: a copy that
// failed or is not whole (the disk is full) is removed, and false.
bool copy_burn_tool(const char *from, const char *copy) {
    char cmd[96];
    std::snprintf(cmd, sizeof cmd, "cp %s /dev", from);
    const int st = board_system(cmd);
    struct stat a, b;
    if (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0 && board_stat(from, &a) == 0 &&
        board_stat(copy, &b) == 0 && S_ISREG(b.st_mode) && a.st_size == b.st_size)
        return true;
    APP_ERR("%s not copied whole to %s", from, copy);
    return false;
}

// The image is written by an outside process once this one has ended; with
// no finished download, or without the tools it burns with, it would write
// nothing (and the station would be gone), so the station stays up and
// says no.
// It copies the burner's tools (shell tools) and waits for a flash write:
// long work, like the restarts below.
void cloud_upgrade() {
    if (board_access(kDownloadMarker, F_OK) != 0) {
        APP_ERR("no finished download (%s absent): upgrade refused", kDownloadMarker);
        CloudUpgradeNotBurned();
        SendIndoorStatusFrame(kAnsUpgrade, kUpgradeRefused, 0, 0);
        return;
    }
    if (!copy_burn_tool("/usr/bin/flashcp", "/dev/flashcp") || !copy_burn_tool("/bin/busybox", "/dev/busybox")) {
        // Their room goes back to the station.
        board_unlink("/dev/flashcp");
        board_unlink("/dev/busybox");
        APP_ERR("the burner's tools are not in place: upgrade refused, the station keeps running");
        CloudUpgradeNotBurned();
        SendIndoorStatusFrame(kAnsUpgrade, kUpgradeRefused, 0, 0);
        return;
    }
    // The process ends for the burner: not before the presses just made
    // rang, nor while a flash write runs.
    DoorReportsSettleForRestart();
    FlashHoldForRestart();
    SendIndoorStatusFrame(kAnsUpgrade, 1, 0, 0);
    printf("---> CloudUpgrade start, waiting ...\r\n");
    board_system("killall -9 Tools");
    board_system("killall -9 app");
}

void cmd_card_test(const IndoorCommand &c) {
    printf("--->card test Request%d\r\n", c.a1);
    PostCardEvent(CARD_ORDER_CONNECT_TEST, 0, 0);
}

void cmd_audio_path(const IndoorCommand &c) {
    // The path is set by a shell tool: audio work, after a tone started before.
    const int path = c.a1;
    if (path == AUDIO_PATH_INDOOR || path == AUDIO_PATH_CLOUD) AudioWorkPost([path] { Per_CtrAudioChannel(path); });
}

void cmd_ap_name() {
    const uint8_t b4 = DeviceState.mac_byte[0].load();
    const uint8_t b5 = DeviceState.mac_byte[1].load();
    printf("--->SSID %X %X\r\n", b4, b5);
    SendSsidFrame(b4, b5);
}

// The reset and the reboot wait for a flash write to end (and the reboot
// for the recording to close): long work, while the loop goes on taking
// calls until the process ends.
void factory_reset() { IPC_APP_reset_system_cb(0); }

[[noreturn]] void reboot_ordered() {
    DoorReportsSettleForRestart();  // a press just before rings once
    FlashHoldForRestart();  // a flash write under way ends first
    // the running recording is closed and named before the process goes
    MP4RecordStopForExit(MP4_EXIT_CLOSE_MS);
    board_reboot("ordered by the indoor unit");
}

}  // namespace

void HandleIndoorCommand(const IndoorFrame *frame) {
    if (!frame) return;
    IndoorCommand c;
    IndoorCommandFromFrame(frame, &c);
    switch (c.cmd) {
    case 0: cmd_status(c); break;
    case 2: LongWorkPost(factory_reset); break;
    case 4: cmd_call(c); break;
    case 7: cmd_door_unlocked(c); break;
    case 9: printf("Gate Unlock OK\r\n"); break;
    case 12: cmd_busy(c); break;
    case 17: cmd_talk_ended(); break;
    case 19: cmd_door_powered(c); break;
    case 21: cmd_settings(c); break;
    case 24: cmd_snapshot(c); break;
    case 26: cmd_doors_idle(); break;
    case 28: LongWorkPost(LongWorkServerTime); break;
    case 30: cmd_card_request(c); break;
    case 31: cmd_card_feedback(c); break;
    case 34: cmd_record_start(c); break;
    case 36: cmd_record_stop(); break;
    case 38: cmd_picture(c); break;
    case 44: cmd_motion(); break;
    case 46: cmd_card_format(); break;
    case 48: LongWorkPost(cloud_upgrade); break;
    case 50: cmd_card_test(c); break;
    case 52: cmd_audio_path(c); break;
    case 54: cmd_ap_name(); break;
    case 56: LongWorkPost(reboot_ordered); break;
    default: break;
    }
}
