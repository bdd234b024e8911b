// Factory reset on the cloud's or the indoor unit's request. Alone here so
// that the command loop's tests can stand in for it.
//
// A reset that has begun always ends: a mark on the storage says so before
// anyone is told, the home network's password goes first, and a power cut
// anywhere in between leaves the mark, so that the next start finishes the
// wipe before it reads any setting. The mark also says once the indoor unit
// has heard the reset's end; a start that finishes a reset the unit has not
// heard of tells it once the serial line is up.
#include "app_sdk.h"
#include "app_sdk_test_hooks.h"

#include "app_durable_file.h"
#include "app_flash_guard.h"
#include "app_indoor_reset_end.h"
#include "app_log.h"
#include "app_serial_link.h"
#include "board/board.h"
#include "kv_storage.h"
#include "sdk_ports.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <atomic>
#include <string>
#include <vector>

namespace {

constexpr int kIndicatorEventReset = 5;
constexpr uint8_t kCmdReset = 3;
// The home network's settings with its password, written at each join.
const char kWpaConf[] = "/etc/wpa.conf";
// Present from the start of a reset until its wipe has ended. It holds
// "1" and, once the indoor unit was told of the reset, a second line
// "told" (a mark of "1" alone, as older versions wrote it, was not told).
const char kResetMark[] = "/DeviceInfo/FactoryReset.pending";
const char kMarkStarted[] = "1\n";
const char kMarkTold[] = "1\ntold\n";

// Whether the mark says that the indoor unit was told.
bool mark_says_told() {
    char text[32] = {};
    FILE *f = board_fopen(kResetMark, "r");
    if (!f) return false;
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    return strstr(text, "\ntold") != nullptr;
}

std::atomic<void (*)(int)> g_step_hook{nullptr};

void step(int n) {
    if (void (*hook)(int) = g_step_hook.load()) hook(n);
}

bool is_directory(const char *path) {
    struct stat st;
    return board_stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The SDK's folder: the owner's store, the rings held for the cloud, the
// logs waiting for it, the LAN agent's record of the frames it took (with
// the router changes the owner sent)... Only the store's key file is the
// device's own; the device's identity (device.conf), its MAC (mac.conf) and
// the reset's own marks live beside the folder, not in it.
const char kSdkDir[] = "/DeviceInfo/kova";
const char kSdkKeyFile[] = "kova_enckey.db";

// Removes path and, for a folder, everything in it; false when something
// stays.
bool remove_tree(const std::string &path) {
    struct stat st;
    if (board_lstat(path.c_str(), &st) != 0) return true;
    bool ok = true;
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (DIR *d = board_opendir(path.c_str())) {
            while (const dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
            closedir(d);
        } else {
            ok = false;
        }
        for (const std::string &n : names) ok = remove_tree(path + "/" + n) && ok;
        return board_rmdir(path.c_str()) == 0 && ok;
    }
    return board_unlink(path.c_str()) == 0;
}

// Everything in the SDK's folder but the store's key file.
void sweep_sdk_dir() {
    std::vector<std::string> names;
    DIR *d = board_opendir(kSdkDir);
    if (!d) return;
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 && std::strcmp(e->d_name, kSdkKeyFile) != 0)
            names.push_back(e->d_name);
    closedir(d);
    for (const std::string &n : names) {
        const std::string path = std::string(kSdkDir) + "/" + n;
        if (!remove_tree(path)) APP_ERR("%s not removed", path.c_str());
    }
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
        // And whatever else of the owner's the folder holds.
        sweep_sdk_dir();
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
    if (DurableFileReplace(kResetMark, kMarkStarted, sizeof kMarkStarted - 1) != 0)
        APP_ERR("%s not written: a power cut now would lose the reset", kResetMark);
    // The presses just made ring for the owner before the wipe removes
    // what is kept of them.
    DoorReportsSettleForRestart();
    // A firmware download stops (nothing of it is in the flash yet); a flash
    // write under way ends first, and the reset follows it.
    CloudDownloadStopForReset();
    FlashHoldForReset();
    SdkPorts &p = AppSdkPorts();
    step(RESET_STEP_TOLD);
    printf("reset ipc success. please restart the ipc %d\n", kind);
    p.set_indicator_event(kIndicatorEventReset);
    p.send_indoor_status(kCmdReset, 0, 0, 0);
    // A power cut from here on finishes the wipe without telling it again.
    if (DurableFileReplace(kResetMark, kMarkTold, sizeof kMarkTold - 1) != 0)
        APP_ERR("%s not updated: the indoor unit may hear the reset's end twice", kResetMark);
    wipe();
    step(RESET_STEP_REBOOT);
    fflush(stdout);
    p.restart_board("factory reset");
}

extern "C" int FactoryResetFinishPending(void) {
    if (board_access(kResetMark, F_OK) != 0) return 0;
    printf("factory reset cut short: its wipe is finished now\n");
    // The indoor unit hears of it once the line is up, unless it already
    // did; noted before the mark goes, so that a power cut cannot lose it.
    if (!mark_says_told()) IndoorResetEndOwe();
    wipe();
    fflush(stdout);
    return 1;
}
