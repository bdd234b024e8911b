// Motion notices: the indoor unit's motion command raises a trigger; this
// thread answers it with a snapshot sent to the cloud, then holds off for
// a minute.
#include "app_sdk.h"
#include "app_sdk_test_hooks.h"

#include "app_log.h"
#include "app_time_task.h"
#include "board/board.h"
#include "kova_ipc_notify.h"
#include "sdk_internal.h"
#include "sdk_ports.h"

#include <pthread.h>

#include <vector>

std::atomic<uint32_t> g_motion_trigger{0};

namespace {

constexpr int kSnapshotTries = 6;
constexpr uint32_t kSnapshotWaitMs = 1000;

}  // namespace

extern "C" int IPC_APP_get_motion_snapshot(uint8_t *buf, uint32_t capacity, uint32_t *len) {
    if (!len) return -1;
    *len = 0;
    if (!buf) return -1;
    long n = ReadSmallFile(kSnapshotPath, buf, capacity, kMotionSnapshotMax);
    if (n == -1) {
        printf("fail to open snap.jpg\n");
        return -1;
    }
    if (n < 0) {
        APP_ERR("snapshot too large for %u bytes (or %u)", capacity, kMotionSnapshotMax);
        return -1;
    }
    *len = static_cast<uint32_t>(n);
    printf("get one motion snapshot\n");
    return 0;
}

void MotionPass() {
    if (!g_motion_trigger.load()) return;
    if (TimeTaskGet(TT_MOTION_HOLD_OFF) != TT_STOPPED) {
        // Within a minute of the last notice: the trigger is dropped.
        g_motion_trigger.store(0);
        return;
    }
    SdkPorts &p = AppSdkPorts();
    p.capture_picture(0);
    std::vector<uint8_t> pic(kMotionSnapshotMax);
    uint32_t size = 0;
    for (int i = 0; i < kSnapshotTries && size == 0; ++i) {
        board_sleep_ms(kSnapshotWaitMs);
        IPC_APP_get_motion_snapshot(pic.data(), static_cast<uint32_t>(pic.size()), &size);
    }
    printf("motion snapshot size %u\n", size);
    if (size == 0) return;  // the trigger stays raised: tried again next pass
    int r = p.notify_motion_detect(pic.data(), size, NOTIFICATION_CONTENT_JPEG);
    printf("Send Msg to cloud %d\n", r);
    g_motion_trigger.store(0);
    TimeTaskSet(TT_MOTION_HOLD_OFF, kMotionHoldOffTicks);
}

extern "C" void *thread_md_proc(void *arg) {
    (void)arg;
    pthread_detach(pthread_self());
    AppThreadStart("thread_md_proc");
    for (;;) {
        MotionPass();
        board_sleep_ms(kMotionPassMs);
    }
}
