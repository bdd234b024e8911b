// The SDK start thread: brings the camera SDK up and the card's recording
// with it, waits until the cloud connection is online and then starts
// everything that needs the cloud.
#include "app_sdk.h"
#include "sdk_upgrade.h"

#include "app_channel.h"
#include "app_device_state.h"
#include "app_log.h"
#include "app_talk_loop.h"
#include "board/board.h"
#include "sdk_dp_bridge.h"
#include "sdk_internal.h"
#include "app_sdk_test_hooks.h"
#include "kova_cloud_storage.h"
#include "kova_ipc_video_msg.h"
#include "kova_p2p_rtc.h"
#include "sdk_ports.h"
#include "uni_log.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kProvisioningMode = 1;
constexpr size_t kEmptyTokenLen = 30;
constexpr uint32_t kOnlinePollMs = 1000;
constexpr uint32_t kIdleSleepMs = 10000;
constexpr uint8_t kStatusOnline = 7;
constexpr uint8_t kStatusMqttOffline = 12;
constexpr uint8_t kCmdMqttOffline = 22;
constexpr int kIndicatorEventOnline = 4;
constexpr int kIndicatorEventStarting = 0;
const char kDeviceName[] = "kova_ipc";

std::atomic<bool> g_online_steps_done{false};

// Copies a text field into a field of the SDK's start record; false when
// the text does not fit whole (a cut identity would be another device's).
template <size_t N, size_t M>
bool copy_text(char (&dst)[N], const char (&src)[M]) {
    const size_t n = strnlen(src, M);
    if (n >= N) return false;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return true;
}

// How long a cloud order waits for the picture it asked for: the 600-ms
// countdown and the next JPEG, with room for a busy encoder (as long as a
// motion notice waits for its own).
constexpr uint32_t kOrderPictureWaitMs = 6000;
constexpr uint32_t kOrderPictureRetryMs = 200;

}  // namespace

// Cloud storage asks for an event picture with its buffer's capacity in
// *size and gets the picture's length back there. The camera is asked for a
// picture now and only that one (or a later one) is given: a picture left
// at the path from before the order is never taken for it. A press waiting
// for its own picture takes the one written off the path: the order then
// asks again, within the same wait. None read within the wait: -1 and
// size 0.
extern "C" int CloudStorageSnapshot(uint8_t *buf, uint32_t *size) {
    if (!size) return -1;
    const uint32_t capacity = *size;
    *size = 0;
    SdkPorts &p = AppSdkPorts();
    const uint64_t end = board_monotonic_ms() + kOrderPictureWaitMs;
    for (;;) {
        const uint64_t now = board_monotonic_ms();
        if (now >= end) break;
        const uint64_t ticket = p.picture_requests() + 1;
        p.capture_picture(0);
        if (!WaitForPicture(ticket, static_cast<uint32_t>(end - now))) break;
        uint32_t len = 0;
        if (IPC_APP_get_motion_snapshot(buf, capacity, &len) == 0 && len != 0) {
            *size = len;
            return 0;
        }
        board_sleep_ms(kOrderPictureRetryMs);  // a camera that answers at once is not asked in a spin
    }
    APP_ERR("no picture read within %u ms of the cloud's order", kOrderPictureWaitMs);
    return -1;
}

namespace {

// The transport's levels (0 trace, 1 debug, 2 info) for the SDK's: it is
// as verbose as the SDK's log is at the time, at least info.
int transport_log_level() {
    uint32_t sdk = LOG_LEVEL_ERR;
    if (uni_log_get_level(&sdk) != OPRT_OK) return 2;
    return sdk >= LOG_LEVEL_TRACE ? 0 : sdk == LOG_LEVEL_DEBUG ? 1 : 2;
}

// On the host board the transport's lines also go to "/run/p2p.log" (the
// run folder of the board root), following the SDK's log level, which the
// cloud's log request raises; on the device they stay on standard error.
// Opened once for the process.
void install_transport_log() {
    static std::atomic<bool> installed{false};
    if (!board_root()[0] || installed.exchange(true)) return;
    FILE *f = board_fopen("/run/p2p.log", "ae");
    if (!f) {
        APP_ERR("/run/p2p.log cannot be opened: %s", std::strerror(errno));
        return;
    }
    kova_p2p_rtc_set_log_file(f, transport_log_level);
}

void start_motion_thread() {
    int r = AppSdkPorts().start_thread(thread_md_proc);
    if (r != 0) APP_ERR("thread_md_proc not started: %s", std::strerror(r));
}

}  // namespace

extern "C" int IpcSdkInit(int mode, const char *token) {
    SdkPorts &p = AppSdkPorts();
    printf("Dbg:SDK Version:%s\r\n\r\n", p.sdk_banner());
    SdkDeviceConfigFill();
    SdkDeviceConfig cfg;
    SdkDeviceConfigGet(&cfg);
    p.init_media_info();
    p.init_ring_buffer();
    p.set_indicator_event(kIndicatorEventStarting);
    // The services that call back into the application get their handlers
    // before the cloud can reach them.
    kova_ipc_set_app_doorbell_handler(IPC_APP_handle_doorbell_status);
    kova_ipc_cloud_storage_set_snapshot_cb(CloudStorageSnapshot);

    IpcSdkInitParam param;
    std::memset(&param, 0, sizeof param);
    const bool fits = copy_text(param.storage_path, cfg.storage_path) && copy_text(param.product_key, cfg.product_key) &&
                      copy_text(param.uuid, cfg.uuid) && copy_text(param.auth_key, cfg.authkey) &&
                      copy_text(param.firmware_version, cfg.fw_version) && copy_text(param.device_name, kDeviceName);
    if (!fits) {
        APP_ERR("a device identity text is longer than the SDK's start record holds");
        return -1;
    }
    param.dp_cmd_cb = AppSdkDpCmdCb;
    param.raw_dp_cmd_cb = nullptr;
    param.dp_query_cb = AppSdkDpQueryCb;
    param.net_status_cb = IPC_APP_net_status_change_cb;
    param.upgrade_cb = IPC_APP_upgrade_info_cb;
    param.reset_cb = IPC_APP_reset_system_cb;
    param.restart_cb = IPC_APP_restart_request_cb;
    p.init_sdk(&param);
    p.start_sdk(mode, token);
    p.set_log_attr(0);
    install_transport_log();
    return 0;
}

extern "C" void IPC_APP_net_status_change_cb(uint8_t status) {
    SdkPorts &p = AppSdkPorts();
    printf("Dbg:Net status change to:%d\r\n", status);
    if (status == kStatusOnline) {
        p.set_indicator_event(kIndicatorEventOnline);
        printf("Dbg:mqtt is online\r\n\r");
        g_device_online.store(1);
    } else if (status == kStatusMqttOffline) {
        printf("Dbg:\r\n----mqtt is offline\r\n\r");
        DeviceState.indicator_state.store(INDICATOR_CLOUD_OFFLINE);
        p.post_indoor_cmd(kCmdMqttOffline, g_calling_door.load(), 0, 0);
    }
}

extern "C" void IpcSdkRunOnlineSteps(void) {
    bool expected = false;
    if (!g_online_steps_done.compare_exchange_strong(expected, true)) return;
    SdkPorts &p = AppSdkPorts();
    SdkDeviceConfig cfg;
    SdkDeviceConfigGet(&cfg);
    p.load_channel_names();
    InitP2PTransfer(cfg.max_p2p_users);
    p.report_initial_dps();
    p.init_cloud_storage();
    InitVideoMsg();
    IPC_APP_Sync_Utc_Time();
    p.upload_skills();
    start_motion_thread();
}

extern "C" void *IpcSdkThread(void *arg) {
    (void)arg;
    pthread_detach(pthread_self());
    AppThreadStart("IpcSdkThread");
    WriteFirmwareVersionFile();
    char token[kEmptyTokenLen] = {};
    IpcSdkInit(kProvisioningMode, token);
    // The card records from the start, with the settings it has stored,
    // whether the cloud can be reached or not (and brings back the event a
    // restart cut); the cloud's settings, once online, only change them.
    {
        SdkDeviceConfig cfg;
        SdkDeviceConfigGet(&cfg);
        AppSdkPorts().init_stream_storage(cfg.sd_path);
    }
    // No time limit: a device that is not activated waits here for as long
    // as provisioning takes.
    while (!IsDeviceOnline()) board_sleep_ms(kOnlinePollMs);
    IpcSdkRunOnlineSteps();
    for (;;) board_sleep_ms(kIdleSleepMs);
}

void SdkStartResetForTest() { g_online_steps_done.store(false); }
