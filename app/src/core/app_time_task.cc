// Countdown slots and the 10 ms tick thread.
#include "app_time_task.h"

#include "app_device_state.h"
#include "app_gpio.h"
#include "app_log.h"
#include "app_long_work.h"
#include "app_osd.h"
#include "app_serial_link.h"
#include "app_settings.h"
#include "app_talk_loop.h"
#include "app_video.h"
#include "board/board.h"
#include "uni_time.h"

#include <pthread.h>

#include <cstring>
#include <ctime>

// Start values from load time on: the command loop may run the expiry
// actions before the tick thread has started, and a slot at 0 would fire.
std::atomic<uint16_t> g_time_task_slot[TT_SLOT_COUNT] = {
    {TT_STOPPED}, {TT_STOPPED}, {TT_STOPPED}, {TT_STOPPED}, {TT_STOPPED}, {TT_STOPPED},
    {TT_STOPPED}, {TT_STOPPED}, {TT_STOPPED}, {TT_STOPPED}, {TT_MINUTE_TICKS}};
static_assert(TT_SLOT_COUNT == 11, "start values above list every slot");
OsdItemCountdown g_osd_item_countdown[TT_ICON_COUNT];

namespace {

constexpr uint8_t kCmdTalkEnded = 16;  // to the indoor unit: door, live viewer count
constexpr uint8_t kMp4Stop = 0;        // MP4 order: stop, no answer, keep the card

std::atomic<uint32_t> g_minutes{0};
std::atomic<bool> g_stop{false};
std::atomic<bool> g_running{false};
pthread_t g_thread;

void count_down(std::atomic<uint16_t> &slot, uint32_t ticks) {
    uint16_t v = slot.load(std::memory_order_relaxed);
    // A slot armed by another thread meanwhile is counted down from its new
    // value, never overwritten with the old one less the ticks.
    while (v >= 1 && v <= TT_COUNTING_MAX &&
           !slot.compare_exchange_weak(v, static_cast<uint16_t>(v > ticks ? v - ticks : 0),
                                       std::memory_order_relaxed)) {
    }
}

// True once for a slot at 0; the slot is then set to `next`.
bool take_expired(std::atomic<uint16_t> &slot, uint16_t next = TT_STOPPED) {
    uint16_t zero = 0;
    return slot.compare_exchange_strong(zero, next, std::memory_order_relaxed);
}

// The slots count time, not passes: a pass that came late (a busy
// station, a sleep that overslept) counts every 10 ms that went by on the
// monotonic clock, so a 65-second countdown ends 65 seconds after it was
// armed however the thread was scheduled. The first pass counts one tick.
void *time_task_thread(void *) {
    AppThreadStart("TimeTaskThread");
    uint64_t counted_ms = board_monotonic_ms() - TT_TICK_MS;
    while (!g_stop.load(std::memory_order_relaxed)) {
        const uint64_t now = board_monotonic_ms();
        const uint64_t due = now > counted_ms ? (now - counted_ms) / TT_TICK_MS : 0;
        if (due > 0) {
            // A pause longer than any countdown runs every slot out at once.
            const uint64_t most = TT_COUNTING_MAX;
            TimeTaskAdvance(static_cast<uint32_t>(due < most ? due : most));
            counted_ms += due * TT_TICK_MS;
        }
        board_sleep_ms(TT_TICK_MS);
    }
    return nullptr;
}

void live_start_delay_expired() {
    DeviceState.live_flag.store(1, std::memory_order_relaxed);
    RequestKeyFrames();
}

void minute_expired() {
    uint32_t m = g_minutes.fetch_add(1, std::memory_order_relaxed) + 1;
    // The cloud may take 10 s and more to answer: not on the command loop.
    if (m % 60 == 0) LongWorkPost(LongWorkServerTime);
}

void door_talk_expired(int door) {
    // While a phone app's talk-back plays on the speaker the audio stays on
    // the cloud path.
    // The path is set by a shell tool: audio work, not the command loop's.
    if (!DeviceState.speaker_active.load(std::memory_order_relaxed))
        AudioWorkPost([] { Per_CtrAudioChannel(AUDIO_PATH_INDOOR); });
    PostIndoorCmd(kCmdTalkEnded, static_cast<uint8_t>(door),
                  DeviceState.live_viewer_count.load(std::memory_order_relaxed), 0);
    g_calling_door.store(0, std::memory_order_relaxed);
}

// The reports wait on the network: the report thread sends them.
void unlock_report_expired() {
    if (!IsDeviceOnline()) return;
    ReportPost([] {
        ReportUnlockState(0, 0);
        ReportUnlockState(1, 0);
    });
}

void icon_expired(int item) {
    OsdItemCountdown &c = g_osd_item_countdown[item];
    if (take_expired(c.display)) {
        c.refresh.store(TT_STOPPED, std::memory_order_relaxed);
        HideBitmapItem(item);
    }
    if (take_expired(c.refresh, TT_ICON_BLINK_TICKS)) {
        if (OsdItemShown(item))
            HideBitmapItem(item);
        else
            ShowBitmapItem(item, TT_ICON_BLINK_TICKS, 0);
        c.refresh.store(TT_ICON_BLINK_TICKS, std::memory_order_relaxed);
    }
}

// Closing a recording writes its index to the card, which can take long:
// the recording thread does it (and leaves the recording mode), not the
// command loop that runs this.
void record_stop_expired() { PostMp4Ctrl(kMp4Stop, 0, 0, 0); }

}  // namespace

void TimeTaskSet(TimeTaskSlot slot, uint16_t ticks) {
    if (slot >= 0 && slot < TT_SLOT_COUNT) g_time_task_slot[slot].store(ticks, std::memory_order_relaxed);
}

uint16_t TimeTaskGet(TimeTaskSlot slot) {
    if (slot < 0 || slot >= TT_SLOT_COUNT) return TT_STOPPED;
    return g_time_task_slot[slot].load(std::memory_order_relaxed);
}

uint32_t TimeTaskMinutes() { return g_minutes.load(std::memory_order_relaxed); }

int TimeTaskInit() {
    for (auto &s : g_time_task_slot) s.store(TT_STOPPED, std::memory_order_relaxed);
    g_time_task_slot[TT_MINUTE].store(TT_MINUTE_TICKS, std::memory_order_relaxed);
    for (auto &c : g_osd_item_countdown) {
        c.refresh.store(TT_STOPPED, std::memory_order_relaxed);
        c.display.store(TT_STOPPED, std::memory_order_relaxed);
    }
    g_minutes.store(0, std::memory_order_relaxed);
    g_stop.store(false, std::memory_order_relaxed);
    int r = pthread_create(&g_thread, nullptr, time_task_thread, nullptr);
    if (r != 0) {
        APP_ERR("TimeTaskThread not started: %s", strerror(r));
        return r;
    }
    g_running.store(true);
    return 0;
}

void TimeTaskTick() { TimeTaskAdvance(1); }

void TimeTaskAdvance(uint32_t ticks) {
    if (ticks == 0) return;
    for (auto &c : g_osd_item_countdown) {
        count_down(c.refresh, ticks);
        count_down(c.display, ticks);
    }
    for (auto &s : g_time_task_slot) count_down(s, ticks);
}

void TimeTaskExpired() {
    if (take_expired(g_time_task_slot[TT_LIVE_START_DELAY])) live_start_delay_expired();
    if (take_expired(g_time_task_slot[TT_MINUTE], TT_MINUTE_TICKS)) minute_expired();
    if (take_expired(g_time_task_slot[TT_PICTURE_A])) CaptureSlotSetPending(0);
    if (take_expired(g_time_task_slot[TT_PICTURE_B])) CaptureSlotSetPending(1);
    for (int d = 0; d < 4; ++d)
        if (take_expired(g_time_task_slot[TT_DOOR0_TALK + d])) door_talk_expired(d);
    if (take_expired(g_time_task_slot[TT_UNLOCK_REPORT])) unlock_report_expired();
    for (int i = 0; i < TT_ICON_COUNT; ++i) icon_expired(i);
    take_expired(g_time_task_slot[TT_MOTION_HOLD_OFF]);
    if (take_expired(g_time_task_slot[TT_RECORD_STOP])) record_stop_expired();
}

int SetSystemTime(int year, int month, int day, int hour, int minute, int second, int weekday) {
    (void)weekday;
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // The device clock holds local time with no zone rules of its own, so
    // the calendar date maps to the clock as if it were UTC.
    time_t when = timegm(&t);
    if (when < 0 || t.tm_year != year - 1900 || t.tm_mon != month - 1 ||
        t.tm_mday != day || t.tm_hour != hour || t.tm_min != minute || t.tm_sec != second) {
        APP_ERR("no such date %04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
        return -1;
    }
    // A date the station cannot believe (the unit's clock restarted after a
    // power cut, or set years ahead) sets neither clock.
    return uni_time_set_device_date_ms(static_cast<uint64_t>(when) * 1000u) == OPRT_OK ? 0 : -1;
}

void TimeTaskStopForTest() {
    if (!g_running.exchange(false)) return;
    g_stop.store(true, std::memory_order_relaxed);
    pthread_join(g_thread, nullptr);
}
