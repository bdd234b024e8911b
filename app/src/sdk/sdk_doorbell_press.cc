// The doorbell notice after a call from the indoor unit: waits for the
// snapshot the call asked for and sends it with the press. Alone here so
// that the command loop's tests can stand in for it.
#include "app_sdk.h"

#include "app_log.h"
#include "app_sdk_test_hooks.h"
#include "board/board.h"
#include "kova_ipc_notify.h"
#include "sdk_internal.h"
#include "sdk_ports.h"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <vector>

namespace {

// How long a press waits for a snapshot to be there (ten tries two seconds
// apart), the grace once one is there (the indoor unit's snapshot request
// follows the call), and the wait for a picture then on its way (its 600 ms
// countdown and the next JPEG).
constexpr uint32_t kSnapshotMissingWaitMs = 20000;
constexpr uint32_t kSnapshotFoundWaitMs = 1000;
constexpr uint32_t kPictureOnItsWayMs = 3000;
constexpr uint32_t kPollMs = 20;
constexpr uint32_t kPictureMax = 1024 * 1024;
// A press with a picture and one without (the notice goes out alone).
constexpr uint32_t kPressWithPicture = 0;
constexpr uint32_t kPressWithoutPicture = 1;

// One press is sent at a time: a second one would race the first on the
// snapshot file (one deletes it while the other reads it).
std::atomic<bool> g_sending{false};
std::atomic<uint32_t> g_dropped{0};

bool snapshot_exists() {
    struct stat st;
    return board_stat(kSnapshotPath, &st) == 0;
}

// The snapshot is there and no picture asked for is still on its way (the
// written ticket is read first: a request made between the two reads
// counts as on its way).
bool snapshot_ready() {
    SdkPorts &p = AppSdkPorts();
    const uint64_t written = p.picture_written();
    return written >= p.picture_requests() && snapshot_exists();
}

bool wait_snapshot_ready(uint32_t budget_ms) {
    const uint64_t end = board_monotonic_ms() + budget_ms;
    while (!snapshot_ready()) {
        if (board_monotonic_ms() >= end) return false;
        board_sleep_ms(kPollMs);
    }
    return true;
}

long read_picture(std::vector<uint8_t> &pic) {
    long n = ReadSmallFile(kSnapshotPath, pic.data(), kPictureMax, kPictureMax + 1);
    if (n > 0) return n;
    n = ReadSmallFile(kLogoPath, pic.data(), kPictureMax, kPictureMax + 1);
    return n > 0 ? n : 0;
}

}  // namespace

extern "C" void *SendImageThread(void *arg) {
    (void)arg;
    pthread_detach(pthread_self());
    bool idle = false;
    if (!g_sending.compare_exchange_strong(idle, true)) {
        g_dropped.fetch_add(1);
        APP_ERR("a doorbell notice is being sent: this press is not sent again");
        return nullptr;
    }
    AppThreadStart("SendImageThread");
    // The press takes the newest picture: one still being asked for is
    // waited for, never the one it replaces.
    if (wait_snapshot_ready(kSnapshotMissingWaitMs)) {
        board_sleep_ms(kSnapshotFoundWaitMs);
        wait_snapshot_ready(kPictureOnItsWayMs);
    }
    std::vector<uint8_t> pic(kPictureMax);
    long size = read_picture(pic);
    printf("\n\n size is %ld\n\n", size);
    // The notification service refuses a press with a picture but no data;
    // without a picture the press goes as the kind that has none.
    if (size > 0)
        AppSdkPorts().notify_door_bell_press(kPressWithPicture, pic.data(), static_cast<uint32_t>(size),
                                             NOTIFICATION_CONTENT_JPEG);
    else
        AppSdkPorts().notify_door_bell_press(kPressWithoutPicture, nullptr, 0, NOTIFICATION_CONTENT_JPEG);
    pic = std::vector<uint8_t>();
    board_system("rm /dev/demo_snapshot.jpg");
    printf("SendImageThread End\n");
    g_sending.store(false);
    return nullptr;
}

bool DoorbellPressRunning() { return g_sending.load(); }
uint32_t DoorbellPressesDropped() { return g_dropped.load(); }
