// The command loop's thread: hello frame, the watchdog that re-opens a
// silent line, one queued command out per pass, the receive step, and the
// hand-off of each received frame to the command table.
#include "app_talk_loop.h"
#include "app_talk_loop_test_hooks.h"

#include "app_device_state.h"
#include "app_indoor_frame.h"
#include "app_indoor_reset_end.h"
#include "app_log.h"
#include "app_network.h"
#include "app_sdk.h"
#include "app_serial_link.h"
#include "app_time_task.h"
#include "board/board.h"

#include <atomic>
#include <system_error>
#include <thread>

std::atomic<uint8_t> g_calling_door{0};
std::atomic<uint8_t> g_indoor_talk_flag{0};
std::atomic<uint8_t> g_wifi_request{0};

namespace {

constexpr uint8_t kCmdHello = 14;
constexpr uint8_t kActivityCardUpgrade = 6;
constexpr uint8_t kCmdFactoryReset = 2;

// Set while such a reset waits (on a station it ends the process).
std::atomic<bool> g_reset_waiting{false};

// The indoor unit's factory reset during a card upgrade is carried out once
// the flash write has ended: the reset waits for it, on a thread of its own,
// while the loop goes on sending the upgrade's notices (the unit hears the
// upgrade's end, then the reset's 3). One such reset waits at a time; the
// station ends with it.
void reset_after_upgrade() {
    if (g_reset_waiting.exchange(true)) {
        APP_ERR("command 2 again: the factory reset already waits for the card upgrade");
        return;
    }
    printf("factory reset waits for the card upgrade to end\r\n");
    try {
        std::thread([] {
            IPC_APP_reset_system_cb(0);
            g_reset_waiting.store(false);
        }).detach();
    } catch (const std::system_error &e) {
        g_reset_waiting.store(false);
        APP_ERR("command 2 not carried out: no thread for it (%s)", e.what());
    }
}

// Touched only by the loop's thread (or a test standing in for it).
uint32_t g_watchdog = TALK_WATCHDOG_START;

void watchdog_step() {
    if (g_watchdog != 0 && g_watchdog < 32768) --g_watchdog;
    if (g_watchdog != 0) return;
    printf("RecFail\n");
    g_watchdog = TALK_WATCHDOG_START;
    SerialReopen();
    SerialResetRx(SERIAL_INDOOR_PORT);
}

}  // namespace

void TalkLoopBegin(void) {
    TalkQueuesOpen();
    SendIndoorStatusFrame(kCmdHello, IsWiredMode() ? 1 : 0,
                          static_cast<uint8_t>(DeviceState.indicator_state.load()), 1);
    // The end of a reset finished at this start, which the unit did not hear.
    IndoorResetEndSendOwed(SendIndoorStatusFrame);
    g_watchdog = TALK_WATCHDOG_START;
}

int TalkLoopPass(void) {
    TimeTaskExpired();
    FlushIndoorCmdQueue();
    SerialRxPoll();
    IndoorFrame frame;
    int got = SerialFetchFrame(&frame, SERIAL_INDOOR_PORT);
    bool upgrading = DeviceState.activity_mode.load() == kActivityCardUpgrade;
    if (got && upgrading && frame.b[1] == kCmdFactoryReset) {
        reset_after_upgrade();
    } else if (got && upgrading) {
        APP_ERR("command %u dropped: card upgrade under way", frame.b[1]);
    }
    if (!got || upgrading) {
        watchdog_step();
        return 0;
    }
    g_watchdog = TALK_WATCHDOG_DISARMED;
    HandleIndoorCommand(&frame);
    return 1;
}

uint32_t TalkLoopWatchdog(void) { return g_watchdog; }

void *ProcessTalkData(void *) {
    AppThreadStart("ProcessTalkData");
    TalkLoopBegin();
    for (;;) {
        if (!TalkLoopPass()) board_sleep_ms(1);
    }
    return nullptr;
}
