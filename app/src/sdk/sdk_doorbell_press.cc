// The doorbell notice after a call from the indoor unit: waits for the
// snapshot the call asked for and sends it with the press. Alone here so
// that the command loop's tests can stand in for it.
//
// Every call is a press of its own, stamped with the time it came: presses
// that come while one is being sent wait in order and go after it, each as
// its own ring. Calls within the same second are one press (a ring and its
// picture are named by that second).
#include "app_sdk.h"

#include "app_log.h"
#include "app_sdk_test_hooks.h"
#include "board/board.h"
#include "kova_ipc_notify.h"
#include "sdk_internal.h"
#include "sdk_ports.h"
#include "uni_time.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstring>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace {

// How long a press waits for a snapshot to be there (ten tries two seconds
// apart, counted from the press), the grace once one is there (the indoor
// unit's snapshot request follows the call), and the wait for a picture
// then on its way (its 600 ms countdown and the next JPEG).
constexpr uint32_t kSnapshotMissingWaitMs = 20000;
constexpr uint32_t kSnapshotFoundWaitMs = 1000;
constexpr uint32_t kPictureOnItsWayMs = 3000;
constexpr uint32_t kPollMs = 20;
constexpr uint32_t kPictureMax = 1024 * 1024;
// A press with a picture and one without (the notice goes out alone).
constexpr uint32_t kPressWithPicture = 0;
constexpr uint32_t kPressWithoutPicture = 1;
// Presses waiting behind the one being sent; past this the oldest waiting
// one goes (a visitor's newest presses matter most).
constexpr size_t kWaitingMax = 8;

struct Press {
    uint32_t utc;      // when it came (UTC seconds): the ring's time
    uint64_t mono_ms;  // the same moment on the monotonic clock
};

// One press is sent at a time: a second one would race the first on the
// snapshot file (one deletes it while the other reads it). The thread of
// the press being sent sends the waiting ones after it.
std::mutex g_mu;
std::deque<Press> g_waiting;
bool g_sending = false;
bool g_any = false;
uint32_t g_last_utc = 0;
std::atomic<bool> g_running{false};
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

bool wait_snapshot_ready(uint64_t end) {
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

void send_press(const Press &press) {
    // The press takes the newest picture: one still being asked for is
    // waited for, never the one it replaces.
    if (wait_snapshot_ready(press.mono_ms + kSnapshotMissingWaitMs)) {
        board_sleep_ms(kSnapshotFoundWaitMs);
        wait_snapshot_ready(board_monotonic_ms() + kPictureOnItsWayMs);
    }
    std::vector<uint8_t> pic(kPictureMax);
    long size = read_picture(pic);
    printf("\n\n size is %ld\n\n", size);
    // Taken: a press waiting behind this one waits for a picture of its own.
    board_system("rm /dev/demo_snapshot.jpg");
    // The notification service refuses a press with a picture but no data;
    // without a picture the press goes as the kind that has none.
    if (size > 0)
        AppSdkPorts().notify_door_bell_press(kPressWithPicture, pic.data(), static_cast<uint32_t>(size),
                                             NOTIFICATION_CONTENT_JPEG, press.utc);
    else
        AppSdkPorts().notify_door_bell_press(kPressWithoutPicture, nullptr, 0, NOTIFICATION_CONTENT_JPEG, press.utc);
}

// Takes the press in; true when this thread is to send (no other is).
bool take_press(const Press &press) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_any && press.utc == g_last_utc) {
        APP_ERR("a call in the same second as the last one: the same press");
        return false;
    }
    g_any = true;
    g_last_utc = press.utc;
    if (g_waiting.size() >= kWaitingMax) {
        g_waiting.pop_front();
        g_dropped.fetch_add(1);
        APP_ERR("too many doorbell presses waiting: the oldest waiting one is not sent");
    }
    g_waiting.push_back(press);
    if (g_sending) {
        APP_ERR("a doorbell notice is being sent: this press goes after it");
        return false;
    }
    g_sending = true;
    g_running.store(true);
    return true;
}

}  // namespace

// The indoor unit's call: the press is stamped now, whenever the thread
// that sends it gets to run.
extern "C" void DoorbellPressed(void) {
    const Press press{uni_time_get_posix(), board_monotonic_ms()};
    if (!take_press(press)) return;
    pthread_t t;
    const int r = pthread_create(&t, nullptr, SendImageThread, nullptr);
    if (r == 0) return;
    // The press stays waiting: the next call's thread sends it.
    APP_ERR("SendImageThread not started: %s", strerror(r));
    std::lock_guard<std::mutex> lk(g_mu);
    g_sending = false;
    g_running.store(false);
}

extern "C" void *SendImageThread(void *arg) {
    (void)arg;
    pthread_detach(pthread_self());
    AppThreadStart("SendImageThread");
    for (;;) {
        Press next;
        {
            std::lock_guard<std::mutex> lk(g_mu);
            if (g_waiting.empty()) {
                g_sending = false;
                g_running.store(false);
                break;
            }
            next = g_waiting.front();
            g_waiting.pop_front();
        }
        send_press(next);
    }
    printf("SendImageThread End\n");
    return nullptr;
}

bool DoorbellPressRunning() { return g_running.load(); }
void SdkDoorbellPressResetForTest() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_any = false;
}
uint32_t DoorbellPressesDropped() { return g_dropped.load(); }
size_t DoorbellPressesWaiting() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_waiting.size();
}
