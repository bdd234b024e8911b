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

// The picture comes after its 600 ms countdown and the next JPEG; the
// wait is as long as the six one-second tries it stands for.
constexpr uint32_t kSnapshotWaitMs = 6000;
constexpr uint32_t kSnapshotRetryMs = 1000;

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

namespace {

// The picture of the given ticket (or a later one): its size, or 0 when
// none came or none usable was read within the wait.
uint32_t read_new_picture(uint64_t ticket, std::vector<uint8_t> &pic) {
    const uint64_t end = board_monotonic_ms() + kSnapshotWaitMs;
    if (!WaitForPicture(ticket, kSnapshotWaitMs)) return 0;
    uint32_t size = 0;
    for (;;) {
        IPC_APP_get_motion_snapshot(pic.data(), static_cast<uint32_t>(pic.size()), &size);
        if (size != 0 || board_monotonic_ms() >= end) return size;
        board_sleep_ms(kSnapshotRetryMs);
    }
}

}  // namespace

void MotionPass() {
    if (!g_motion_trigger.load()) return;
    if (TimeTaskGet(TT_MOTION_HOLD_OFF) != TT_STOPPED) {
        // Within a minute of the last notice: the trigger is dropped.
        g_motion_trigger.store(0);
        return;
    }
    SdkPorts &p = AppSdkPorts();
    // The notice carries the picture asked for here: a picture left from an
    // earlier request is not taken for it.
    const uint64_t ticket = p.picture_requests() + 1;
    p.capture_picture(0);
    std::vector<uint8_t> pic(kMotionSnapshotMax);
    const uint32_t size = read_new_picture(ticket, pic);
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
