// Flash writes against restarts: a count of the writes under way and the
// restart's hold, under one mutex.
#include "app_flash_guard.h"

#include "app_log.h"

#include <condition_variable>
#include <mutex>

namespace {

std::mutex g_mu;
std::condition_variable g_idle;
int g_writes = 0;
bool g_held = false;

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

extern "C" void FlashHoldForRestart(void) {
    std::unique_lock<std::mutex> lk(g_mu);
    if (!g_held && g_writes > 0) {
        printf("restart waits for the flash write under way\r\n");
        fflush(stdout);
    }
    g_held = true;
    g_idle.wait(lk, [] { return g_writes == 0; });
}

extern "C" int FlashWriteRunning(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_writes > 0;
}

extern "C" int FlashHeldForRestart(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_held;
}

extern "C" void FlashGuardResetForTest(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_held = false;
}
