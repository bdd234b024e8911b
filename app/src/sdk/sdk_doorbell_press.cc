// The doorbell notice after a call from the indoor unit: waits for the
// snapshot the call asked for and sends it with the press. Alone here so
// that the command loop's tests can stand in for it.
//
// Every call is a press of its own, stamped with the time it came; calls
// within the same second are one press (a ring and its picture are named
// by that second). Presses ring in the order they came, each as soon as
// its picture is there or its wait for one ended. Each snapshot the camera
// writes is taken away at once and kept with the presses: a press takes
// the first one written after it came, so that a later press's picture
// never replaces an earlier press's own.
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

// How long a press waits for a picture of its own (ten tries two seconds
// apart, counted from the press); the grace in which a picture to fall
// back on (one written after the press that an earlier press took) gives
// way to one asked for around the call (the indoor unit's snapshot request
// follows the call).
constexpr uint32_t kSnapshotMissingWaitMs = 20000;
constexpr uint32_t kSnapshotFoundWaitMs = 1000;
constexpr uint32_t kPollMs = 20;
constexpr uint32_t kPictureMax = 1024 * 1024;
// A press with a picture and one without (the notice goes out alone).
constexpr uint32_t kPressWithPicture = 0;
constexpr uint32_t kPressWithoutPicture = 1;
// Presses not rung yet; past this the oldest goes (a visitor's newest
// presses matter most).
constexpr size_t kWaitingMax = 8;
// Where a snapshot left at the path when a press comes and no press waits
// goes on its way out: it was written before the press.
constexpr char kSnapshotLeftPath[] = "/dev/demo_snapshot.left.jpg";

struct Press {
    uint32_t utc;      // when it came (UTC seconds): the ring's time
    uint64_t mono_ms;  // the same moment on the monotonic clock
    uint64_t utc_ms;   // and as the clock read it (a later set moves it)
    uint64_t taken;    // snapshots taken before it came
    bool stale;        // a snapshot was there when it came (taken next, never its own)
    // Its own picture (the first written after it came); else one to fall
    // back on, usable once the grace is over and no picture is on its way:
    // one written after it that an earlier press took as its own (the
    // earlier press's order was lost, or this press's order was answered
    // with it). A picture written before the press is never its picture.
    std::vector<uint8_t> own, fallback;
};

// The presses not rung yet, oldest first; one thread takes the snapshots
// and rings them.
std::mutex g_mu;
std::deque<Press> g_waiting;
uint64_t g_taken = 0;
bool g_sending = false;
bool g_any = false;
uint32_t g_last_utc = 0;
std::atomic<bool> g_running{false};
std::atomic<uint32_t> g_dropped{0};

bool snapshot_exists() {
    struct stat st;
    return board_stat(kSnapshotPath, &st) == 0;
}

// Takes the snapshot the camera wrote last, when there is one: it is moved
// out of the camera's way (the next one cannot replace it) and read whole.
// The number it was taken as, 0 for none.
uint64_t take_snapshot(std::vector<uint8_t> &pic) {
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (!snapshot_exists() || board_rename(kSnapshotPath, kSnapshotTakenPath) != 0) return 0;
        number = ++g_taken;
    }
    pic.resize(kPictureMax);
    const long n = ReadSmallFile(kSnapshotTakenPath, pic.data(), kPictureMax, kPictureMax + 1);
    board_unlink(kSnapshotTakenPath);
    pic.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return number;
}

// Hands a snapshot taken to the presses: the oldest one still without a
// picture of its own and that came before it takes it as its own; later
// ones may fall back on it.
void hand_out(uint64_t number, const std::vector<uint8_t> &pic) {
    std::lock_guard<std::mutex> lk(g_mu);
    bool owned = false;
    for (Press &p : g_waiting) {
        if (!p.own.empty()) continue;
        if (number <= p.taken + (p.stale ? 1 : 0)) continue;  // written before the press
        if (!owned) {
            p.own = pic;
            owned = true;
        } else {
            p.fallback = pic;
        }
    }
}

// The oldest press, once it is to ring: with its own picture, or with the
// one to fall back on once nothing newer is on its way, or with what it
// has when its wait ran out. A picture is in place before it is counted
// as written: one written since this pass looked is still there to be
// taken, and the press waits for the next pass to take it.
bool next_ready(Press &out) {
    SdkPorts &ports = AppSdkPorts();
    const uint64_t now = board_monotonic_ms();
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_waiting.empty()) return false;
    Press &p = g_waiting.front();
    bool ready = !p.own.empty() || now >= p.mono_ms + kSnapshotMissingWaitMs;
    if (!ready && !p.fallback.empty() && now >= p.mono_ms + kSnapshotFoundWaitMs)
        ready = ports.picture_written() >= ports.picture_requests() && !snapshot_exists();
    if (!ready) return false;
    out = std::move(p);
    g_waiting.pop_front();
    return true;
}

void send_press(Press &press) {
    // The clock may have been set since the press (no time before it, or a
    // wrong one): the ring carries the press's time as the clock reads it.
    press.utc = uni_time_posix_as_now(press.utc_ms, press.mono_ms);
    std::vector<uint8_t> pic = !press.own.empty() ? std::move(press.own) : std::move(press.fallback);
    if (pic.empty()) {
        pic.resize(kPictureMax);
        const long n = ReadSmallFile(kLogoPath, pic.data(), kPictureMax, kPictureMax + 1);
        pic.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    printf("\n\n size is %zu\n\n", pic.size());
    // The notification service refuses a press with a picture but no data;
    // without a picture the press goes as the kind that has none.
    if (!pic.empty())
        AppSdkPorts().notify_door_bell_press(kPressWithPicture, pic.data(), static_cast<uint32_t>(pic.size()),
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
    // A snapshot at the path now was written before the press: when no
    // press waits, nobody is to have it and it goes (a motion notice's, the
    // late answer to an order of a press that rang); else it is taken next
    // for the presses before this one.
    bool stale = snapshot_exists();
    if (stale && g_waiting.empty() && board_rename(kSnapshotPath, kSnapshotLeftPath) == 0) {
        board_unlink(kSnapshotLeftPath);
        stale = false;
    }
    g_waiting.push_back(press);
    g_waiting.back().taken = g_taken;
    g_waiting.back().stale = stale;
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
    const uint64_t utc_ms = uni_time_get_posix_ms();
    const Press press{static_cast<uint32_t>(utc_ms / 1000), board_monotonic_ms(), utc_ms, 0, false, {}, {}};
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
        std::vector<uint8_t> pic;
        const uint64_t number = take_snapshot(pic);
        if (number != 0) hand_out(number, pic);
        Press next;
        while (next_ready(next)) send_press(next);
        {
            std::lock_guard<std::mutex> lk(g_mu);
            if (g_waiting.empty()) {
                g_sending = false;
                g_running.store(false);
                break;
            }
        }
        if (number == 0) board_sleep_ms(kPollMs);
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
