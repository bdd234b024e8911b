// The command loop's thread as far as the line needs it: hello frame, the
// watchdog that re-opens a silent line, the receive step, and the hand-off
// of each received frame to the command table.
#include "app_talk_loop.h"

#include "app_device_state.h"
#include "app_log.h"
#include "app_pending.h"
#include "app_serial_link.h"
#include "app_time_task.h"
#include "board/board.h"

std::atomic<uint8_t> g_calling_door{0};
std::atomic<uint8_t> g_indoor_talk_flag{0};
std::atomic<uint8_t> g_wifi_request{0};

namespace {

constexpr uint8_t kCmdHello = 14;
constexpr uint8_t kActivityCardUpgrade = 6;

void watchdog_step(uint32_t &watchdog) {
    if (watchdog != 0 && watchdog < 32768) --watchdog;
    if (watchdog != 0) return;
    printf("RecFail\n");
    watchdog = TALK_WATCHDOG_START;
    SerialReopen();
    SerialResetRx(SERIAL_INDOOR_PORT);
}

}  // namespace

void *ProcessTalkData(void *) {
    AppThreadStart("ProcessTalkData");
    SendIndoorStatusFrame(kCmdHello, IsWiredMode() ? 1 : 0,
                          static_cast<uint8_t>(DeviceState.indicator_state.load()), 1);
    uint32_t watchdog = TALK_WATCHDOG_START;
    for (;;) {
        TimeTaskExpired();
        FlushIndoorCmdQueue();
        SerialRxPoll();
        IndoorFrame frame;
        int got = SerialFetchFrame(&frame, SERIAL_INDOOR_PORT);
        bool upgrading = DeviceState.activity_mode.load() == kActivityCardUpgrade;
        if (got && upgrading) APP_ERR("command %u dropped: card upgrade under way", frame.b[1]);
        if (!got || upgrading) {
            watchdog_step(watchdog);
            board_sleep_ms(1);
            continue;
        }
        watchdog = TALK_WATCHDOG_DISARMED;
        HandleIndoorCommand(&frame);
    }
    return nullptr;
}
