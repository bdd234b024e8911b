// libFuzzer target for the indoor unit's serial line: the input is what
// arrives on the line, fed through the receive step (SerialRxPoll reading
// the port descriptor, the frame parser and its ring), and every frame it
// delivers goes to the command table (HandleIndoorCommand), as the command
// loop does. The port is one end of a socket pair; what the door station
// answers comes out at the other end.
//
// The services the commands reach (video, OSD, SD card, network, cloud,
// board) are stood in for by this file: they record nothing and fail or
// succeed as a quiet device would; a posted command goes out at once as
// the loop would send it. A reboot order ends the command with an
// exception instead of the process.
//
// Byte 0 sets how many line bytes arrive per receive step (1..16); the rest
// is the line. Invariants: every frame delivered starts with 2 and names a
// command; every frame the door station sends is whole and decodes.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "app_audio.h"
#include "app_device_state.h"
#include "app_gpio.h"
#include "app_indoor_frame.h"
#include "app_long_work.h"
#include "app_network.h"
#include "app_osd.h"
#include "app_record.h"
#include "app_sd_card.h"
#include "app_sdk.h"
#include "app_sdk_time.h"
#include "app_serial_link.h"
#include "app_settings.h"
#include "app_talk_loop.h"
#include "app_time_task.h"
#include "app_video.h"
#include "board/board.h"

namespace {
struct Rebooted {};
}  // namespace

// ---- the services the command table reaches --------------------------------

std::atomic<uint8_t> g_calling_door{0};
std::atomic<uint8_t> g_indoor_talk_flag{0};
std::atomic<uint8_t> g_wifi_request{0};
OsdItemCountdown g_osd_item_countdown[TT_ICON_COUNT];

int AppSdkCheckInDls(uint32_t, uint32_t *) { return -1; }
int AppSdkGetServiceTime(uint32_t *, int32_t *) { return -1; }
void CapturePicture(uint16_t) {}
void CloudUpgradeNotBurned(void) {}
void ConnectSDCard(void) {}
void DisconnectSDCard(void) {}
int HideBitmapItem(int) { return 0; }
void IPC_APP_reset_system_cb(int) {}
int IsMp4Recording(void) { return 0; }
void Mp4ReleaseCard(int) {}
int MP4RecordStopForExit(uint32_t) { return 0; }
int CaptureSlotResult(int) { return 0; }
int IsWiredMode(void) { return 0; }
int OsdItemShown(int) { return 0; }
int Per_CtrAudioChannel(int) { return 0; }
int PhoneBrowsing(void) { return 0; }
int PlayRingTone(uint32_t, uint8_t) { return 0; }
int PostCardEvent(uint8_t, uint8_t, uint8_t) { return 0; }
int PostIndoorCmd(uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3) {
    return SendIndoorStatusFrame(cmd, a1, a2, a3) == 0 ? 0 : -1;
}
int PostMp4Ctrl(uint8_t, uint8_t, uint8_t, uint8_t) { return 0; }
void RaiseMotionTrigger(void) {}
void ResponedDoorbell(int, int) {}
const char *SdkDeviceConfigVersion(void) { return "2.2.16"; }
void DoorbellPressed(void) {}
void DoorReportsSettleForRestart(void) {}
int SetSystemTime(int year, int month, int day, int hour, int minute, int second, int) {
    bool ok = year >= 1970 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 && hour < 24 &&
              minute >= 0 && minute < 60 && second >= 0 && second < 60;
    return ok ? 0 : -1;
}
int SetVideoDynamicsInfo(int) { return 0; }
// Long work runs at once here: the harness has no thread for it.
int LongWorkPost(void (*fn)(void)) {
    fn();
    return 0;
}
void LongWorkPostCall(std::function<void()> fn) { fn(); }
void CardWorkPost(std::function<void()> fn) { fn(); }
void AudioWorkPost(std::function<void()> fn) { fn(); }
void ReportPost(std::function<void()> fn) { fn(); }
void LongWorkServerTime(void) { SendServerTime(); }
int ShowBitmapItem(int, uint16_t, uint16_t) { return 0; }
int StartAccessPoint(void) { return 0; }
void StartWifiStation(void) {}
void TimeTaskSet(TimeTaskSlot, uint16_t) {}
uint32_t WifiRememberedMode(void) { return 0; }
void *ProcessTalkData(void *) { return nullptr; }  // the loop is this harness
// Nothing is kept between runs: no offset given to the indoor unit before.
int SettingReadText(const char *, char *, size_t) { return -1; }
int SettingWriteNumber(const char *, int) { return 0; }

extern "C" {
int board_access(const char *, int) { return -1; }
int board_close(int fd) { return close(fd); }
void board_reboot(const char *) { throw Rebooted(); }
int board_serial_open(const char *, int) { return -1; }
int board_set_wall_ms(uint64_t) { return 0; }
int board_system(const char *) { return -1; }
int board_stat(const char *, struct stat *) { return -1; }
int board_unlink(const char *) { return -1; }
}

// ---- the harness ------------------------------------------------------------

namespace {

// Answers are read in whole frames; each must decode.
void check_answers(int fd, uint8_t *held, size_t *have) {
    for (;;) {
        ssize_t n = read(fd, held + *have, INDOOR_FRAME_SIZE - *have);
        if (n <= 0) return;
        *have += (size_t)n;
        if (*have < INDOOR_FRAME_SIZE) continue;
        IndoorFrame f;
        if (IndoorFrameDecode(held, &f) != INDOOR_FRAME_OK) abort();
        *have = 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The command table prints to stdout; libFuzzer reports on stderr.
    static const bool quiet = [] {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        return null >= 0 && dup2(null, STDOUT_FILENO) >= 0 && close(null) == 0;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const size_t step = 1 + data[0] % 16;
    ++data;
    --size;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) abort();
    DeviceStateDefaults();
    g_calling_door = 0;
    g_indoor_talk_flag = 0;
    g_wifi_request = 0;
    DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.store(sv[0]);
    SerialResetRx(SERIAL_INDOOR_PORT);

    uint8_t held[INDOOR_FRAME_SIZE];
    size_t have = 0;
    while (size > 0) {
        size_t n = size < step ? size : step;
        if (write(sv[1], data, n) != (ssize_t)n) abort();
        data += n;
        size -= n;
        SerialRxPoll();
        IndoorFrame f;
        while (SerialFetchFrame(&f, SERIAL_INDOOR_PORT)) {
            if (f.b[0] != 2) abort();
            try {
                HandleIndoorCommand(&f);
            } catch (const Rebooted &) {
            }
            check_answers(sv[1], held, &have);
        }
    }
    check_answers(sv[1], held, &have);
    DeviceState.serial_port[SERIAL_INDOOR_PORT].fd.store(-1);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
