// Factory reset on the cloud's request. Alone here so that the command
// loop's tests can stand in for it.
#include "app_sdk.h"

#include "app_durable_file.h"
#include "app_flash_guard.h"
#include "app_log.h"
#include "app_serial_link.h"
#include "board/board.h"
#include "kv_storage.h"
#include "sdk_ports.h"

#include <sys/stat.h>

namespace {

constexpr int kIndicatorEventReset = 5;
constexpr uint8_t kCmdReset = 3;
// The home network's settings with its password, written at each join.
const char kWpaConf[] = "/etc/wpa.conf";

bool is_directory(const char *path) {
    struct stat st;
    return board_stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" void IPC_APP_reset_system_cb(int kind) {
    // A flash write under way ends first; the reset follows it.
    FlashHoldForReset();
    SdkPorts &p = AppSdkPorts();
    printf("reset ipc success. please restart the ipc %d\n", kind);
    p.set_indicator_event(kIndicatorEventReset);
    p.send_indoor_status(kCmdReset, 0, 0, 0);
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
    board_system("rm /DeviceInfo/RoomInfo.conf");
    board_system("rm /DeviceInfo/Channel.conf");
    board_system("rm /DeviceInfo/kova.cfgs -Rf");
    board_system("mkdir /DeviceInfo/kova.cfgs");
    board_system("chmod +x /DeviceInfo/kova.cfgs");
    // The network it was on goes too: nothing stored names it or its
    // password, not even a new copy a power cut left half replaced.
    DurableFileRemove(kWpaConf);
    fflush(stdout);
    p.restart_board("factory reset");
}
