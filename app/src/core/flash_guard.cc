// Flash writes against restarts: a count of the writes under way and the
// restart's hold, under one mutex. One restart at a time goes on: the
// others wait (on a station for good, since the first ends the process), and
// when several waited for a write, a factory reset goes first so that its
// wipe is never cut short by a plain restart.
#include "app_flash_guard.h"

#include "app_log.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::mutex g_mu;
std::condition_variable g_idle;
int g_writes = 0;
bool g_held = false;
bool g_owned = false;        // a restart goes on
std::thread::id g_owner;     // its thread
int g_resets_waiting = 0;
int g_waiting = 0;           // restarts and resets waiting to go on

void hold(bool reset) {
    std::unique_lock<std::mutex> lk(g_mu);
    if (g_owned && g_owner == std::this_thread::get_id()) return;
    if (!g_held && g_writes > 0) {
        printf("restart waits for the flash write under way\r\n");
        fflush(stdout);
    }
    g_held = true;
    if (reset) ++g_resets_waiting;
    ++g_waiting;
    g_idle.wait(lk, [reset] { return g_writes == 0 && !g_owned && (reset || g_resets_waiting == 0); });
    --g_waiting;
    if (reset) --g_resets_waiting;
    g_owned = true;
    g_owner = std::this_thread::get_id();
}

}  // namespace

extern "C" int FlashWriteBegin(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_held) {
        APP_ERR("the station restarts: no flash write begins");
        return 0;
    }
    ++g_writes;
    return 1;
}

extern "C" void FlashWriteEnd(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_writes > 0 && --g_writes == 0) g_idle.notify_all();
}

extern "C" void FlashHoldForRestart(void) { hold(false); }

extern "C" void FlashHoldForReset(void) { hold(true); }

extern "C" int FlashWriteRunning(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_writes > 0;
}

extern "C" int FlashHeldForRestart(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_held;
}

extern "C" int FlashRestartsWaiting(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_waiting;
}

extern "C" void FlashGuardResetForTest(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_held = false;
    g_owned = false;
    g_idle.notify_all();
}
