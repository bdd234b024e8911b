// The doorbell notice after a call from the indoor unit: waits a moment
// for the snapshot the call asked for and sends it with the press, or
// rings without it and sends it once written. Alone here so that the
// command loop's tests can stand in for it.
//
// Every call frame is a press of its own (the indoor unit writes each frame
// once, with no resend), stamped with the time it was read. A ring and its
// picture are named by its second: presses read within one second (the
// line read late, after a start) ring with the next free seconds, one
// each. Presses ring in the order they came, each as soon as
// its picture is there or its ring's wait ended: a press whose picture is
// not there by then rings without it, and its picture follows once
// written. Each snapshot the camera writes is taken away at once (by the
// camera's own thread while presses wait) and kept with the presses: a
// press takes the first one written after it came, so that a later
// press's picture never replaces an earlier press's own.
#include "app_sdk.h"

#include "app_log.h"
#include "app_sdk_test_hooks.h"
#include "board/board.h"
#include "kova_ipc_notify.h"
#include "sdk_internal.h"
#include "sdk_ports.h"
#include "uni_time.h"
#include "video/app_video.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace {

// How long a press waits for a picture of its own (ten tries two seconds
// apart, counted from the press); how long its ring waits for a picture:
// past that it rings without one (the phone rings within 3 s), and the
// picture follows within the longer wait; and the grace in which a picture
// to fall back on (one written after the press that an earlier press took)
// gives way to one asked for around the call. The indoor unit's snapshot
// order follows the call by up to a second and a half, and its picture
// comes 600 ms later: an earlier press's picture written meanwhile is
// another visitor's, so the grace is the ring's whole wait.
constexpr uint32_t kSnapshotMissingWaitMs = 20000;
constexpr uint32_t kRingWaitMs = 2500;
constexpr uint32_t kSnapshotFoundWaitMs = kRingWaitMs;
constexpr uint32_t kPollMs = 20;
constexpr uint32_t kPictureMax = 1024 * 1024;
// A press with a picture (sent with it, or after it).
constexpr uint32_t kPressWithPicture = 0;
// Presses not rung yet; past this the oldest goes (a visitor's newest
// presses matter most).
constexpr size_t kWaitingMax = 8;
// Where a snapshot left at the path when a press comes and no press waits
// goes on its way out: it was written before the press.
constexpr char kSnapshotLeftPath[] = "/dev/demo_snapshot.left.jpg";

struct Press {
    uint32_t utc = 0;  // when it came (UTC seconds): the ring's time
    uint64_t mono_ms = 0;  // the same moment on the monotonic clock
    uint64_t utc_ms = 0;   // and as the clock read it (a later set moves it)
    uint64_t taken = 0;    // snapshots taken before it came
    bool stale = false;  // a snapshot was there when it came (taken next, never its own)
    bool rung = false;   // rung without its picture: the picture follows
    uint32_t rung_utc = 0;  // the time its ring carried (its picture's name)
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
// While the press thread reads a snapshot it took, those the camera gives
// notice of meanwhile wait here, so that presses get them in the order
// they were written.
bool g_reading = false;
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> g_written_meanwhile;
bool g_sending = false;
// The seconds the last rings carried, oldest first.
std::deque<uint32_t> g_ring_seconds;
constexpr size_t kRingSecondsKept = 16;
std::atomic<bool> g_running{false};
std::atomic<uint32_t> g_dropped{0};
std::atomic<void (*)()> g_taking_hook{nullptr};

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
        g_reading = true;
    }
    if (void (*hook)() = g_taking_hook.load()) hook();
    pic.resize(kPictureMax);
    const long n = ReadSmallFile(kSnapshotTakenPath, pic.data(), kPictureMax, kPictureMax + 1);
    board_unlink(kSnapshotTakenPath);
    pic.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return number;
}

// Hands a snapshot taken to the presses: the oldest one still without a
// picture of its own and that came before it takes it as its own; later
// ones may fall back on it.
void hand_out_locked(uint64_t number, const std::vector<uint8_t> &pic) {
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

// Hands out a snapshot the press thread took and read, then those written
// while it read.
void hand_out(uint64_t number, const std::vector<uint8_t> &pic) {
    std::lock_guard<std::mutex> lk(g_mu);
    hand_out_locked(number, pic);
    for (const auto &w : g_written_meanwhile) hand_out_locked(w.first, w.second);
    g_written_meanwhile.clear();
    g_reading = false;
}

// The second a ring carries: the press's time as the clock reads it now
// (it may have been set since the press), or the next one no ring of late
// carried, so that no two rings (nor their pictures) share a name.
uint32_t ring_second_locked(const Press &p) {
    uint32_t t = uni_time_posix_as_now(p.utc_ms, p.mono_ms);
    while (std::find(g_ring_seconds.begin(), g_ring_seconds.end(), t) != g_ring_seconds.end()) ++t;
    g_ring_seconds.push_back(t);
    if (g_ring_seconds.size() > kRingSecondsKept) g_ring_seconds.pop_front();
    return t;
}

enum class Step { kNone, kRing, kRingFirst, kPicture };

// What is to be sent next: the picture of a press rung without it, once
// its own is there or its wait ran out; else the oldest press not rung,
// once it is to ring: with its own picture, or with the one to fall back
// on once nothing newer is on its way, or without a picture once its ring
// waited long enough (it stays, its picture to follow). A picture is in
// place before it is counted as written: one written since this pass
// looked is still there to be taken, and the press waits for the next
// pass to take it.
Step next_step(Press &out) {
    SdkPorts &ports = AppSdkPorts();
    const uint64_t now = board_monotonic_ms();
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto it = g_waiting.begin(); it != g_waiting.end(); ++it) {
        if (!it->rung || (it->own.empty() && now < it->mono_ms + kSnapshotMissingWaitMs)) continue;
        out = std::move(*it);
        g_waiting.erase(it);
        return Step::kPicture;
    }
    auto it = std::find_if(g_waiting.begin(), g_waiting.end(), [](const Press &p) { return !p.rung; });
    if (it == g_waiting.end()) return Step::kNone;
    Press &p = *it;
    bool ready = !p.own.empty();
    if (!ready && !p.fallback.empty() && now >= p.mono_ms + kSnapshotFoundWaitMs)
        ready = ports.picture_written() >= ports.picture_requests() && !snapshot_exists();
    if (ready) {
        out = std::move(p);
        g_waiting.erase(it);
        out.utc = ring_second_locked(out);
        return Step::kRing;
    }
    // A picture written since this pass looked is taken by the next one
    // before the press rings without it.
    if (now < p.mono_ms + kRingWaitMs || snapshot_exists()) return Step::kNone;
    p.rung = true;
    p.rung_utc = ring_second_locked(p);
    out.utc = p.rung_utc;
    return Step::kRingFirst;
}

std::vector<uint8_t> read_logo() {
    std::vector<uint8_t> pic(kPictureMax);
    const long n = ReadSmallFile(kLogoPath, pic.data(), kPictureMax, kPictureMax + 1);
    pic.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return pic;
}

// The picture of a press rung without it: its own, or the one to fall back
// on, or the logo; none, when there is none of them.
void send_picture(Press &press) {
    std::vector<uint8_t> pic = !press.own.empty() ? std::move(press.own) : std::move(press.fallback);
    if (pic.empty()) pic = read_logo();
    printf("\n\n size is %zu\n\n", pic.size());
    if (pic.empty()) return;
    AppSdkPorts().notify_door_bell_picture(pic.data(), static_cast<uint32_t>(pic.size()), NOTIFICATION_CONTENT_JPEG,
                                           press.rung_utc);
}

void send_press(Press &press) {
    std::vector<uint8_t> pic = !press.own.empty() ? std::move(press.own) : std::move(press.fallback);
    printf("\n\n size is %zu\n\n", pic.size());
    AppSdkPorts().notify_door_bell_press(kPressWithPicture, pic.data(), static_cast<uint32_t>(pic.size()),
                                         NOTIFICATION_CONTENT_JPEG, press.utc);
}

// A press rung before its picture is there: announced with its picture's
// name, the picture to follow.
void ring_first(const Press &press) {
    printf("\n\n size is 0\n\n");
    AppSdkPorts().notify_door_bell_press(kPressWithPicture, nullptr, 0, NOTIFICATION_CONTENT_JPEG, press.utc);
}

// Takes the press in; true when this thread is to send (no other is).
bool take_press(const Press &press) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_waiting.size() >= kWaitingMax) {
        // A press that rang gives way first: only its picture is lost.
        auto rung = std::find_if(g_waiting.begin(), g_waiting.end(), [](const Press &p) { return p.rung; });
        if (rung != g_waiting.end()) {
            g_waiting.erase(rung);
            APP_ERR("too many doorbell presses waiting: the picture of the oldest rung one is not sent");
        } else {
            g_waiting.pop_front();
            g_dropped.fetch_add(1);
            APP_ERR("too many doorbell presses waiting: the oldest waiting one is not sent");
        }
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

// The camera has just put a snapshot in place: while presses wait it is
// taken at once, in the camera's thread, so that the next one cannot be
// renamed over it however long the press thread is busy sending.
void DoorbellSnapshotWritten(const char *path, const uint8_t *data, size_t size) {
    if (path == nullptr || std::strcmp(path, kSnapshotPath) != 0) return;
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_waiting.empty()) return;  // nobody to have it: a later press finds it there before it
    // Its bytes are in hand: it goes from the path, never through the place
    // the press thread reads a snapshot it took from (it may be reading one).
    if (board_unlink(kSnapshotPath) != 0) return;
    std::vector<uint8_t> pic;
    if (size <= kPictureMax) pic.assign(data, data + size);  // as read from the file: a larger one is none
    if (g_reading) {
        g_written_meanwhile.emplace_back(++g_taken, std::move(pic));
        return;
    }
    hand_out_locked(++g_taken, pic);
}

// The indoor unit's call: the press is stamped now, whenever the thread
// that sends it gets to run.
extern "C" void DoorbellPressed(void) {
    const uint64_t utc_ms = uni_time_get_posix_ms();
    SetSnapshotWrittenHook(DoorbellSnapshotWritten);
    const Press press{static_cast<uint32_t>(utc_ms / 1000), board_monotonic_ms(), utc_ms, 0, false, false, 0, {}, {}};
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
        for (;;) {
            Press next;
            const Step step = next_step(next);
            if (step == Step::kNone) break;
            if (step == Step::kRing) send_press(next);
            else if (step == Step::kRingFirst) ring_first(next);
            else send_picture(next);
        }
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

namespace {
// Until when a restart waits for the door reports (monotonic ms, 0: no
// restart ordered yet); one bound for every restart path of the process.
std::atomic<uint64_t> g_settle_end{0};
constexpr uint64_t kSettleBoundMs = 5000;
constexpr uint64_t kSettleLookMs = 20;
}  // namespace

extern "C" void DoorReportsSettleForRestart(void) {
    uint64_t until = 0;
    const uint64_t first = board_monotonic_ms() + kSettleBoundMs;
    if (g_settle_end.compare_exchange_strong(until, first)) until = first;
    SdkPorts &p = AppSdkPorts();
    bool settled = false;
    for (;;) {
        // A press being sent rings, then waits for its snapshot.
        for (uint64_t now = board_monotonic_ms(); g_running.load() && now < until; now = board_monotonic_ms())
            board_sleep_ms(static_cast<uint32_t>(std::min(kSettleLookMs, until - now)));
        const uint64_t now = board_monotonic_ms();
        const uint64_t left = now < until ? until - now : 0;
        settled = !g_running.load() && p.settle_notifications &&
                  p.settle_notifications(static_cast<uint32_t>(left)) == 1;
        // A press that came meanwhile goes too, within the same bound.
        if (!g_running.load() || board_monotonic_ms() >= until) break;
        settled = false;
    }
    if (settled) printf("door reports out before the restart\n");
    else printf("door reports not all out before the restart: those kept on storage ring after it\n");
    fflush(stdout);
}

void SdkDoorReportsSettleResetForTest() { g_settle_end.store(0); }

bool DoorbellPressRunning() { return g_running.load(); }
void SdkDoorbellPressResetForTest() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_ring_seconds.clear();
}
uint32_t DoorbellPressesDropped() { return g_dropped.load(); }
void SdkDoorbellSetTakingHookForTest(void (*hook)()) { g_taking_hook.store(hook); }
size_t DoorbellPressesWaiting() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_waiting.size();
}
