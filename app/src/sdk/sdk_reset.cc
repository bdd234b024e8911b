// Factory reset on the cloud's or the indoor unit's request. Alone here so
// that the command loop's tests can stand in for it.
//
// A reset that has begun always ends: a mark on the storage says so before
// anyone is told, the home network's password goes first, and a power cut
// anywhere in between leaves the mark, so that the next start finishes the
// wipe before it reads any setting.
#include "app_sdk.h"
#include "app_sdk_test_hooks.h"

#include "app_durable_file.h"
#include "app_flash_guard.h"
#include "app_log.h"
#include "app_serial_link.h"
#include "board/board.h"
#include "kv_storage.h"
#include "sdk_ports.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kIndicatorEventReset = 5;
constexpr uint8_t kCmdReset = 3;
// The home network's settings with its password, written at each join.
const char kWpaConf[] = "/etc/wpa.conf";
// Present from the start of a reset until its wipe has ended.
const char kResetMark[] = "/DeviceInfo/FactoryReset.pending";

std::atomic<void (*)(int)> g_step_hook{nullptr};

void step(int n) {
    if (void (*hook)(int) = g_step_hook.load()) hook(n);
}

bool is_directory(const char *path) {
    struct stat st;
    return board_stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Everything the owner set up goes, the password first; the mark last.
void wipe() {
    // The network it was on: nothing stored names it or its password, not
    // even a new copy a power cut left half replaced.
    step(RESET_STEP_NETWORK);
    if (DurableFileRemove(kWpaConf) != 0) APP_ERR("%s not removed", kWpaConf);
    step(RESET_STEP_STORE);
    // The store is closed first: its backup timer or a writer still running
    // would otherwise make the files again before the reboot, and the
    // station would come back with the settings it was told to forget.
    kvs_uninit();
    if (is_directory("/DeviceInfo/kova")) {
        board_system("rm /DeviceInfo/kova/kova_user.db_bak");
        board_system("rm /DeviceInfo/kova/kova_user.db");
        // Rings held for the cloud with their visitors' pictures belong to
        // the owner who reset the station: none rings for the next one.
        board_system("rm /DeviceInfo/kova/held_rings -Rf");
    } else {
        board_system("mkdir /DeviceInfo/kova");
        board_system("chmod +x /DeviceInfo/kova.cfgs");
    }
    step(RESET_STEP_SETTINGS);
    board_system("rm /DeviceInfo/RoomInfo.conf");
    board_system("rm /DeviceInfo/Channel.conf");
    board_system("rm /DeviceInfo/kova.cfgs -Rf");
    board_system("mkdir /DeviceInfo/kova.cfgs");
    board_system("chmod +x /DeviceInfo/kova.cfgs");
    step(RESET_STEP_MARK_REMOVED);
    if (DurableFileRemove(kResetMark) != 0) APP_ERR("%s not removed", kResetMark);
}

}  // namespace

void SdkResetSetStepHook(void (*hook)(int step)) { g_step_hook.store(hook); }

extern "C" void IPC_APP_reset_system_cb(int kind) {
    // The reset is marked before it waits for anything: a power cut while
    // a flash write it waits for runs does not lose it.
    step(RESET_STEP_MARK);
    static const char mark[] = "1\n";
    if (DurableFileReplace(kResetMark, mark, sizeof mark - 1) != 0)
        APP_ERR("%s not written: a power cut now would lose the reset", kResetMark);
    // A firmware download stops (nothing of it is in the flash yet); a flash
    // write under way ends first, and the reset follows it.
    CloudDownloadStopForReset();
    FlashHoldForReset();
    SdkPorts &p = AppSdkPorts();
    step(RESET_STEP_TOLD);
    printf("reset ipc success. please restart the ipc %d\n", kind);
    p.set_indicator_event(kIndicatorEventReset);
    p.send_indoor_status(kCmdReset, 0, 0, 0);
    wipe();
    step(RESET_STEP_REBOOT);
    fflush(stdout);
    p.restart_board("factory reset");
}

extern "C" int FactoryResetFinishPending(void) {
    if (board_access(kResetMark, F_OK) != 0) return 0;
    printf("factory reset cut short: its wipe is finished now\n");
    wipe();
    fflush(stdout);
    return 1;
}
