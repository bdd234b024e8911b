/*
 * Countdown slots: 16-bit values in a fixed table. 65535 is stopped;
 * 1..32767 counts down by one for every 10 ms of the monotonic clock
 * (TimeTaskThread counts the ticks that went by since its last pass); 0 means
 * run out, and the command loop's TimeTaskExpired runs the slot's action;
 * 32768..65534 never change. Whoever wants an action later writes a tick
 * count into the slot.
 */
#ifndef APP_TIME_TASK_H
#define APP_TIME_TASK_H

#include <atomic>
#include <cstdint>

enum TimeTaskSlot {
    TT_LIVE_START_DELAY = 0,
    TT_DOOR0_TALK,
    TT_DOOR1_TALK,
    TT_DOOR2_TALK,
    TT_DOOR3_TALK,
    TT_UNLOCK_REPORT,
    TT_MOTION_HOLD_OFF,
    TT_RECORD_STOP,
    TT_PICTURE_A,
    TT_PICTURE_B,
    TT_MINUTE,
    TT_SLOT_COUNT
};

enum : uint16_t {
    TT_STOPPED = 65535,
    TT_COUNTING_MAX = 32767,  /* larger values never change */
    TT_MINUTE_TICKS = 6000,
    TT_TICK_MS = 10,
};

extern std::atomic<uint16_t> g_time_task_slot[TT_SLOT_COUNT];

/* The blink and display countdowns of overlay icons 0..3, counted and
 * handled like the slots above. */
enum { TT_ICON_COUNT = 4, TT_ICON_BLINK_TICKS = 50 };
struct OsdItemCountdown {
    std::atomic<uint16_t> refresh{TT_STOPPED};
    std::atomic<uint16_t> display{TT_STOPPED};
};
extern OsdItemCountdown g_osd_item_countdown[TT_ICON_COUNT];

/* Arms or stops a slot. */
void TimeTaskSet(TimeTaskSlot slot, uint16_t ticks);
uint16_t TimeTaskGet(TimeTaskSlot slot);

/* Minutes counted by the minute slot since start. */
uint32_t TimeTaskMinutes();

/* Sets every slot to its start value (minute 6000, all others stopped) and
 * starts TimeTaskThread. 0, or the thread-creation error. */
int TimeTaskInit();

/* One tick: decrements every counting slot and icon countdown. */
void TimeTaskTick();
/* Several ticks at once: every counting slot and icon countdown goes down
 * by ticks, to 0 at the lowest. */
void TimeTaskAdvance(uint32_t ticks);

/* Runs the action of every slot that has run out, in the fixed order: live
 * start delay, minute, picture A, picture B, doors 0..3, unlock report,
 * icons 0..3 (display before refresh), hold-off, record stop. */
void TimeTaskExpired();

/* Sets the clock from the indoor unit's local calendar date (month 1..12).
 * 0, or -1 for a date that does not exist or that the station cannot
 * believe (uni_time_set_device_date_ms); then no clock moves. */
int SetSystemTime(int year, int month, int day, int hour, int minute, int second, int weekday);

/* For tests: asks the tick thread to end and waits for it. */
void TimeTaskStopForTest();

#endif /* APP_TIME_TASK_H */
