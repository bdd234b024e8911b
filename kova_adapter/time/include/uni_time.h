/* Millisecond tick, sleep, random bytes, the SDK wall clock, the uptime
 * clock, time zone and daylight saving, calendar conversion, HTTP dates.
 *
 * One rule for every clock of the station:
 * - UTC for anything stored or sent: ring-buffer frame times, slice and
 *   event names, media headers, reports, signatures.
 * - Local time only for what a person reads: day folders, the overlay, the
 *   indoor unit's clock, log prefixes.
 * - The monotonic clock for every duration: ages, idle times, retry pauses,
 *   time-outs and deadlines (board_monotonic_ms, uni_system_get_tick).
 *
 * Two wall clocks exist. The SDK clock (uni_time_get_posix[_ms]) is UTC,
 * set from the cloud. The device clock (board_wall_ms) runs in local time
 * for the overlay and the indoor unit. The offset between them (device
 * clock minus UTC) is kept by whoever sets either clock, so that a frame
 * writer reads UTC from the device clock without a lock. */
#ifndef KOVA_UNI_TIME_H
#define KOVA_UNI_TIME_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Calendar time, UTC unless a call says otherwise. */
typedef struct {
    int32_t tm_sec;
    int32_t tm_min;
    int32_t tm_hour;
    int32_t tm_mday; /* 1..31 */
    int32_t tm_mon;  /* 0..11 */
    int32_t tm_year; /* years since 1900 */
    int32_t tm_wday; /* 0 Sunday .. 6 */
} uni_posix_tm;

/* One daylight-saving interval, posix seconds, both ends inclusive. */
typedef struct {
    uint32_t start;
    uint32_t end;
} sum_zone_t;

#define SUM_ZONE_TAB_LMT 6
/* The time-zone offset before any zone has been set. */
#define TIME_ZONE_UNSET 65535

extern const uint32_t SEC_PER_DY;
extern const uint32_t SEC_PER_HR;
extern const uint32_t SEC_PER_YR[2];
extern const uint32_t SEC_PER_MT[2][12];

uint32_t uni_system_get_tick(void);
uint32_t uni_system_get_tick_rate(void);
void uni_system_sleep(uint32_t ms);
/* Bytes from the system's entropy source; range 0 gives full bytes 0..255,
 * any other range values 0..range-1 without bias. */
op_ret uni_system_random_bytes(uint8_t *buf, int32_t len, uint8_t range);
op_ret uni_system_random_hex(char *buf, int32_t len);
uint32_t uni_system_random_u32(void);
void uni_system_reset_hook(void);
const char *uni_system_get_serial_no(void);
const char *uni_system_get_reset_reason(void);

op_ret uni_time_init(void);
op_ret uni_time_check_sync(void);
op_ret uni_time_set_posix(uint32_t posix, int32_t synced);
uint32_t uni_time_get_posix(void);
/* 1 once the SDK clock holds a UTC the station can trust: a time from the
 * cloud, or the device clock (set by the indoor unit's dated orders) read
 * in a known zone or with the offset the indoor unit was last given; 0
 * while it only counts from 1970 or holds a reading made with neither.
 * Nothing that acts at a wall-clock time acts while this is 0. */
int uni_time_is_known(void);
uint64_t uni_time_get_posix_ms(void);
/* A moment this clock read as posix_ms at the monotonic time mono_ms, in
 * posix seconds as the clock reads that moment now: moved by the step the
 * clock took since (set from the indoor unit or the cloud, perhaps from no
 * time at all); as read then when the clock only ran on. */
uint32_t uni_time_posix_as_now(uint64_t posix_ms, uint64_t mono_ms);
/* Sets the device clock (local time, posix-style milliseconds) and keeps the
 * offset to UTC. While the SDK clock has never been set, or holds an
 * earlier reading of the device clock that this one is an hour or more
 * away from (the unit's clock was set again), the device clock also sets
 * it, read as local time of the zone known then (UTC if none) with its
 * summer time (uni_time_local_to_posix). Read with no zone known, it is
 * read again when a zone or summer-time table is given, until a time from
 * the cloud sets the SDK clock. */
op_ret uni_time_set_device_ms(uint64_t device_ms);
/* A date from the indoor unit (its dated orders): set as
 * uni_time_set_device_ms does only when it can be the time. With a time
 * from the cloud it must lie within a day of it; else not before the
 * firmware's build time nor the last time the cloud gave (kept across
 * restarts), less a day, and not more than five years past the later of
 * them. Otherwise OPRT_INVALID_PARM, and neither the device clock (the one
 * certificates are checked against) nor the SDK clock moves: the time
 * stays as known or unknown as it was. */
op_ret uni_time_set_device_date_ms(uint64_t device_ms);
/* The time "t" of a cloud answer to a request sent at the monotonic time
 * sent_mono_ms whose answer arrived at got_mono_ms. The cloud's moment lies
 * between the two: the clock stays as it is when it reads that span (a
 * second either side for the rounding of "t"); else it is stepped to the
 * middle of the second "t", half the round trip on. The time counts as
 * known from the cloud, and is kept as the last known time (in place of a
 * kept time well ahead of it). A "t" before the firmware's build time, less
 * a day, is no time: OPRT_INVALID_PARM, and nothing moves. */
op_ret uni_time_set_posix_answer(uint32_t posix, uint64_t sent_mono_ms, uint64_t got_mono_ms);
/* The offset (local time minus UTC in seconds, summer hour included) the
 * indoor unit's clock was last given by the station, kept by the station
 * across restarts. While the SDK clock has no UTC yet, the device clock set
 * from the unit's dated orders is read with it rather than with the zone
 * and summer-time table in force now: the unit's clock runs on with that
 * offset (a summer-time change passes it by) until the station sets it
 * again and gives the new one here. TIME_ZONE_UNSET forgets it. */
op_ret uni_time_set_device_zone(int32_t offset_s);
/* UTC (posix seconds) of a local time (posix-style seconds) of the zone
 * known now, summer time taken from the summer-time table at that time. A
 * local time shown twice (when summer time ends) is its first showing, in
 * summer time; one never shown (when it begins) is read as standard time. */
int64_t uni_time_local_to_posix(int64_t local);
/* Device clock minus UTC in milliseconds, as last kept. */
int64_t uni_time_get_device_offset_ms(void);
/* UTC posix milliseconds read from the device clock and the kept offset,
 * without a lock: the clock of every frame in the ring buffer. */
uint64_t uni_time_get_frame_ms(void);
/* The uptime clock; the milliseconds are always below 1000. */
op_ret uni_get_system_time(uint32_t *secs, uint32_t *ms);
op_ret uni_get_utc_tm(uni_posix_tm *tm);
op_ret __get_time_zone(const char *zone);
op_ret uni_get_time_zone_seconds(int32_t *offset);
op_ret uni_local_time_get_custom(uint32_t posix, uni_posix_tm *tm);
op_ret uni_local_time_get(uni_posix_tm *tm);
op_ret uni_set_sum_zone_tbl(const sum_zone_t *zones, uint32_t cnt);
int uni_is_in_sum_zone(uint32_t posix);
int uni_is_now_in_sum_zone(void);
op_ret uni_sum_time_get(uni_posix_tm *tm);
uint32_t uni_sum_time_get_posix(void);
uint32_t uni_mktime(const uni_posix_tm *tm);
uni_posix_tm *uni_gmtime_r(const uint32_t *posix, uni_posix_tm *tm);
uint32_t uni_http_date_parse(const char *date);
int uni_month_from_name(const char *name);

#ifdef __cplusplus
}
#endif

#endif
