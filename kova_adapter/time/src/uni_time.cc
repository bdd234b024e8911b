// Clock services: the 32-bit millisecond tick, the SDK wall clock kept from
// the last cloud time, the uptime clock for timers, zone and daylight saving,
// calendar conversion and HTTP dates.
#include "uni_time.h"

#include <algorithm>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "board/board.h"
#include "uni_log.h"
#include "uni_time_test_hooks.h"

extern "C" {
const uint32_t SEC_PER_DY = 86400;
const uint32_t SEC_PER_HR = 3600;
const uint32_t SEC_PER_YR[2] = {31536000, 31622400};
const uint32_t SEC_PER_MT[2][12] = {
    {2678400, 2419200, 2678400, 2592000, 2678400, 2592000, 2678400, 2678400, 2592000, 2678400, 2592000, 2678400},
    {2678400, 2505600, 2678400, 2592000, 2678400, 2592000, 2678400, 2678400, 2592000, 2678400, 2592000, 2678400},
};
}

namespace {

constexpr uint64_t kTickSpan = 1ull << 32;
constexpr uint32_t kTickRate = 1;
// Weekday offsets of Sakamoto's method, the first entry for January.
constexpr int kWdayTab[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};

struct time_state {
    std::mutex lock;
    bool inited = false;
    uint32_t cur_posix_time = 0;
    bool posix_set = false;
    // The UTC is a reading of the device clock made while no zone was
    // known: the zone and summer-time table given since read it again,
    // until a time from the cloud.
    bool utc_unzoned = false;
    // The UTC is a reading of the indoor unit's date, with no time from the
    // cloud since: a later date from it that reads otherwise is taken again
    // (the household set the unit's clock right after a power cut).
    bool device_read = false;
    // The tick extended past its 32-bit wrap, and its value when
    // cur_posix_time was set: wall time is kept exactly across a wrap.
    uint64_t base_ext = 0;
    uint32_t wall_last_tick = 0;
    uint64_t wall_wraps = 0;
    uint32_t sum_cnt = 0;
    sum_zone_t sum_tbl[SUM_ZONE_TAB_LMT] = {};
    // Uptime clock.
    uint32_t last_tick = 0;
    uint32_t wrap_secs = 0;
    uint32_t wrap_ms = 0;
};

time_state &st() {
    static time_state s;
    return s;
}

// Set by the cloud API on any thread that reads an answer, read by any.
std::atomic<uint32_t> g_synced{0};
std::atomic<int32_t> g_zone{TIME_ZONE_UNSET};
// The offset the indoor unit's clock was last given (TIME_ZONE_UNSET: none).
std::atomic<int32_t> g_device_zone{TIME_ZONE_UNSET};
// Device clock minus UTC; read by frame writers on every append.
std::atomic<int64_t> g_device_minus_utc_ms{0};
std::atomic<bool> g_offset_kept{false};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The tick with its wraps counted; the caller holds the lock.
uint64_t ext_tick(time_state &s) {
    uint32_t tick = uni_system_get_tick();
    if (tick < s.wall_last_tick) ++s.wall_wraps;
    s.wall_last_tick = tick;
    return s.wall_wraps * kTickSpan + tick;
}

// The offset conversions apply: no zone yet means UTC rather than 18 h off.
int32_t zone_for_conversion() {
    int32_t z = g_zone;
    return z == TIME_ZONE_UNSET ? 0 : z;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads n digits at p; -1 when one is not a digit. A leading space counts as
// 0 where the format pads with a space.
int read_num(const char *p, int n, bool space_pad = false) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        char c = p[i];
        if (space_pad && i == 0 && c == ' ') continue;
        if (!is_digit(c)) return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// "HH:MM:SS" at p into the record; false on a bad character.
bool read_hms(const char *p, uni_posix_tm *tm) {
    if (p[2] != ':' || p[5] != ':') return false;
    tm->tm_hour = read_num(p, 2);
    tm->tm_min = read_num(p + 3, 2);
    tm->tm_sec = read_num(p + 6, 2);
    return tm->tm_hour >= 0 && tm->tm_min >= 0 && tm->tm_sec >= 0;
}

// Fields out of range would index the month table or produce a time other
// than the one written: such dates are refused.
bool fields_in_range(const uni_posix_tm &tm) {
    return tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_mon >= 0 && tm.tm_mon <= 11 && tm.tm_hour <= 23 &&
           tm.tm_min <= 59 && tm.tm_sec <= 60 && tm.tm_year >= 70;
}

uint32_t parse_rfc1123(const char *s) {
    // Wdy, DD Mon YYYY HH:MM:SS GMT
    if (s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[25] != ' ' || strncmp(s + 26, "GMT", 3) != 0)
        return 0;
    uni_posix_tm tm{};
    tm.tm_mday = read_num(s + 5, 2);
    tm.tm_mon = uni_month_from_name(s + 8);
    int year = read_num(s + 12, 4);
    if (tm.tm_mday < 0 || year < 0 || !read_hms(s + 17, &tm)) return 0;
    tm.tm_year = year - 1900;
    return fields_in_range(tm) ? uni_mktime(&tm) : 0;
}

uint32_t parse_asctime(const char *s) {
    // Wdy Mon DD HH:MM:SS YYYY (day padded with a space)
    if (s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return 0;
    uni_posix_tm tm{};
    tm.tm_mon = uni_month_from_name(s + 4);
    tm.tm_mday = read_num(s + 8, 2, true);
    int year = read_num(s + 20, 4);
    if (tm.tm_mday < 0 || year < 0 || !read_hms(s + 11, &tm)) return 0;
    tm.tm_year = year - 1900;
    return fields_in_range(tm) ? uni_mktime(&tm) : 0;
}

uint32_t parse_rfc850(const char *s) {
    // Weekday, DD-Mon-YY HH:MM:SS GMT
    const char *rest;
    if (s[0] == ' ') {
        rest = s + 1;
    } else {
        rest = strchr(s, ' ');
        if (rest == nullptr) return 0;
        ++rest;
    }
    if (strlen(rest) != 22) return 0;
    if (rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest[18] != ' ' || strncmp(rest + 19, "GMT", 3) != 0)
        return 0;
    uni_posix_tm tm{};
    tm.tm_mday = read_num(rest, 2);
    tm.tm_mon = uni_month_from_name(rest + 3);
    int yy = read_num(rest + 7, 2);
    if (tm.tm_mday < 0 || yy < 0 || !read_hms(rest + 10, &tm)) return 0;
    tm.tm_year = yy < 20 ? yy + 100 : yy;
    return fields_in_range(tm) ? uni_mktime(&tm) : 0;
}

// ---- What makes a date from the indoor unit believable ----

// The last time the station knew from the cloud, kept across restarts: a
// date from the indoor unit before it cannot be the time (after a
// whole-house power cut the unit's clock restarts at a date of its own).
const char kKnownTimeFile[] = "/DeviceInfo/kova/known_time";
const char kKnownTimeNew[] = "/DeviceInfo/kova/known_time.new";
// Kept again once the cloud's time has moved this far past the kept one
// (and once per start): a floor a little behind is still a floor, and the
// flash is not written on every answer.
constexpr uint32_t kKnownKeepEveryS = 3600;
// A reading of the indoor unit's clock is local time, read as UTC while no
// zone is known (up to 14 hours off), with a summer hour, and the unit's
// clock may lag what the station last knew: a day either side is allowed
// for all of them.
constexpr int64_t kDateSlackS = 86400;
// A date more than this past the firmware's build time or the last known
// time is not believed either: a station is not kept without power or
// without the cloud for years and then installed, and a clock years ahead
// would make every certificate look expired, so that the cloud that would
// correct it could never be reached.
constexpr int64_t kDateAheadS = 5 * 365 * 86400LL;
// A kept time this far past the firmware's build time is not a floor at
// the start: no station runs one firmware for so long, so it was kept from
// a bad answer or a bad flash.
constexpr int64_t kKeptAheadOfBuildS = 20 * 365 * 86400LL;
// A date from the indoor unit this far from the clock its earlier date set
// is the unit's clock set again (a wrong day, a restart date put right).
// Less is taken as the unit's clock running apart from the station's, and
// the frame times (the card's events, the recordings) stay continuous.
constexpr int64_t kDeviceResetMs = 3600 * 1000LL;
// The drift allowed to the station's clock between two cloud answers, per
// million: ten times a crystal's worst, never more than an hour. A kept
// time that far ahead is still a floor, a day's slack below it.
constexpr int64_t kDriftPpm = 1000;
constexpr int64_t kDriftMaxMs = 3600 * 1000LL;

struct known_state {
    std::mutex lock;
    bool loaded = false;
    bool kept_this_run = false;
    uint32_t kept = 0;     // the floor (0: none)
    uint32_t in_file = 0;  // what the file holds, a floor or not
    // The clock the latest cloud answer of this run left, at its arrival:
    // the next answer agrees with it when it lies where that clock has run
    // on to, give or take the drift of the station's clock since.
    bool answered = false;
    int64_t answer_utc_ms = 0;
    uint64_t answer_mono_ms = 0;
    // The first time kept in this run and when: from then on the kept time
    // rises no faster than the monotonic clock runs, so that a cloud whose
    // clock goes wrong (its answers agreeing with each other) cannot raise
    // it past the time that has passed.
    uint32_t anchor = 0;
    uint64_t anchor_mono_ms = 0;
};

known_state &known() {
    static known_state k;
    return k;
}

// A build time a test gives in place of the firmware's (0: none).
std::atomic<uint32_t> g_test_build_time{0};

// The firmware's build time (the compiler's local time, within the slack).
uint32_t build_time() {
    if (const uint32_t given = g_test_build_time.load()) return given;
    static const uint32_t t = [] {
        static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
        const char *date = __DATE__;  // "Mmm dd yyyy"
        const char *m = strstr(kMonths, std::string(date, 3).c_str());
        uni_posix_tm tm{};
        tm.tm_mon = m ? static_cast<int>((m - kMonths) / 3) : 0;
        tm.tm_mday = atoi(date + 4);
        tm.tm_year = atoi(date + 7) - 1900;
        sscanf(__TIME__, "%d:%d:%d", &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
        return uni_mktime(&tm);
    }();
    return t;
}

}  // namespace

extern "C" uint32_t uni_system_get_tick(void) { return static_cast<uint32_t>(board_monotonic_ms()); }

extern "C" uint32_t uni_system_get_tick_rate(void) { return kTickRate; }

extern "C" void uni_system_sleep(uint32_t ms) {
    if (ms > 0) board_sleep_ms(ms);
}

extern "C" op_ret uni_system_random_bytes(uint8_t *buf, int32_t len, uint8_t range) {
    if (buf == nullptr || len < 1) return OPRT_OK;
    if (range == 0) return board_random(buf, static_cast<size_t>(len)) == 0 ? OPRT_OK : OPRT_COM_ERROR;
    // Bytes at or above the largest multiple of the range are drawn again, so
    // every value below the range is equally likely.
    const unsigned limit = 256u - (256u % range);
    for (int32_t i = 0; i < len;) {
        uint8_t b[64];
        if (board_random(b, sizeof b) != 0) return OPRT_COM_ERROR;
        for (size_t k = 0; k < sizeof b && i < len; ++k) {
            if (b[k] < limit) buf[i++] = static_cast<uint8_t>(b[k] % range);
        }
    }
    return OPRT_OK;
}

extern "C" op_ret uni_system_random_hex(char *buf, int32_t len) {
    static const char kHex[] = "0123456789abcdef";
    if (buf == nullptr || len < 1) return OPRT_OK;
    uint8_t b[64];
    for (int32_t i = 0; i < len;) {
        if (board_random(b, sizeof b) != 0) return OPRT_COM_ERROR;
        for (size_t k = 0; k < sizeof b && i < len; ++k) buf[i++] = kHex[b[k] & 0x0F];
    }
    return OPRT_OK;
}

extern "C" uint32_t uni_system_random_u32(void) {
    uint8_t b[4] = {0, 0, 0, 0};
    uni_system_random_bytes(b, 4, 0);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

extern "C" void uni_system_reset_hook(void) {}

extern "C" const char *uni_system_get_serial_no(void) { return nullptr; }

extern "C" const char *uni_system_get_reset_reason(void) { return "do't support get reset reason"; }

extern "C" op_ret uni_time_init(void) {
    time_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    if (s.inited) return OPRT_OK;
    // The indoor unit's first dated order may have set the clock before the
    // platform started: that time stays, and runs on from when it was set.
    if (!s.posix_set) {
        s.cur_posix_time = 0;
        s.base_ext = ext_tick(s);
    }
    s.inited = true;
    return OPRT_OK;
}

extern "C" op_ret uni_time_check_sync(void) { return g_synced ? OPRT_OK : OPRT_COM_ERROR; }

void uni_time_test_as_at_start(void) {
    uni_time_test_clear_sync();
    g_zone = TIME_ZONE_UNSET;
    g_device_zone = TIME_ZONE_UNSET;
    time_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    s.inited = false;
    s.cur_posix_time = 0;
    s.base_ext = 0;
    s.sum_cnt = 0;
    memset(s.sum_tbl, 0, sizeof s.sum_tbl);
    g_device_minus_utc_ms = 0;
    std::lock_guard<std::mutex> klk(known().lock);
    known().loaded = false;
    known().kept_this_run = false;
    known().kept = 0;
    known().in_file = 0;
    known().answered = false;
    known().anchor = 0;
    known().anchor_mono_ms = 0;
}

uint32_t uni_time_test_build_time(void) { return build_time(); }

void uni_time_test_set_build_time(uint32_t posix) { g_test_build_time = posix; }

void uni_time_test_clear_sync(void) {
    g_synced = 0;
    {
        std::lock_guard<std::mutex> klk(known().lock);
        known().answered = false;
    }
    std::lock_guard<std::mutex> lk(st().lock);
    st().posix_set = false;
    st().utc_unzoned = false;
    st().device_read = false;
    g_offset_kept = false;
}

namespace {

// The device clock less UTC, to the millisecond: the frame clock, the
// device clock less this, reads the SDK clock's UTC from the moment it is
// kept, whatever phase of their seconds either clock was set at.
void keep_device_offset(int64_t device_ms, int64_t utc_ms) {
    g_device_minus_utc_ms.store(device_ms - utc_ms, std::memory_order_relaxed);
    g_offset_kept.store(true, std::memory_order_relaxed);
}

// Steps the SDK clock to utc_ms. The cloud's answers set it in whole
// seconds, late by their travel, so a step of a second is the phase of the
// answer, not a change of UTC: the frame clock moves only with a step of
// two seconds or more, and stays continuous otherwise. unzoned: the time is
// a reading of the device clock made with no zone known. With
// only_unzoned the step is made only while the clock still holds such a
// reading (a cloud time may have come meanwhile); false when not made.
bool set_sdk_clock(uint64_t utc_ms, bool unzoned, bool only_unzoned = false, bool device_read = false) {
    time_state &s = st();
    {
        std::lock_guard<std::mutex> lk(s.lock);
        if (only_unzoned && !s.utc_unzoned) return false;
        s.cur_posix_time = static_cast<uint32_t>(utc_ms / 1000);
        const uint64_t tick = ext_tick(s), phase = utc_ms % 1000;
        s.base_ext = tick >= phase ? tick - phase : 0;
        s.posix_set = true;
        s.utc_unzoned = unzoned;
        s.device_read = device_read;
    }
    const int64_t d = static_cast<int64_t>(board_wall_ms()) - static_cast<int64_t>(utc_ms);
    const int64_t kept = g_device_minus_utc_ms.load(std::memory_order_relaxed);
    if (!g_offset_kept.load(std::memory_order_relaxed) || d - kept >= 2000 || kept - d >= 2000)
        keep_device_offset(d, 0);
    return true;
}

// Sets the SDK clock and the frame clock from a reading of the device clock
// (local time), read in the zone and summer time known now; false when the
// reading is no time, or when only_unzoned and a time not read so has come.
bool take_device_reading(uint64_t device_ms, bool unzoned, bool only_unzoned) {
    // The offset the indoor unit was last given, when kept; else the zone
    // and the summer time in force at that local time.
    const int32_t given = g_device_zone.load();
    const int64_t local = static_cast<int64_t>(device_ms / 1000);
    const int64_t secs = given != TIME_ZONE_UNSET ? local - given : uni_time_local_to_posix(local);
    if (secs <= 0 || secs > static_cast<int64_t>(UINT32_MAX)) return false;
    const uint64_t utc_ms = static_cast<uint64_t>(secs) * 1000 + device_ms % 1000;
    if (!set_sdk_clock(utc_ms, unzoned, only_unzoned, true)) return false;
    keep_device_offset(static_cast<int64_t>(device_ms), static_cast<int64_t>(utc_ms));
    return true;
}

// The indoor unit's first dated order can come before the zone kept from
// the cloud is loaded at the start (even before the platform has started):
// the device clock was then read as UTC. The zone and its summer-time
// table, once given, read it again, so the clock, the frames and the card's
// events stand where an order after the zone would have put them, and the
// cloud's time later finds them in place.
void reread_unzoned_device_clock() {
    {
        std::lock_guard<std::mutex> lk(st().lock);
        if (!st().utc_unzoned) return;
    }
    take_device_reading(board_wall_ms(), true, true);
}

// The kept time, read from its file the first time it is asked for (before
// any date of this run moved the clocks); the caller holds known().lock. A
// kept time implausibly far past the build time, or more than a day ahead
// of a device clock that kept running (a battery-kept clock reading after
// the build time), is not a floor: it came from a bad answer or a bad flash.
uint32_t kept_time_locked(known_state &k) {
    if (k.loaded) return k.kept;
    k.loaded = true;
    FILE *f = board_fopen(kKnownTimeFile, "re");
    if (f == nullptr) return k.kept;
    unsigned long v = 0;
    const bool read = fscanf(f, "%lu", &v) == 1 && v <= UINT32_MAX;
    fclose(f);
    if (!read) return k.kept;
    k.in_file = static_cast<uint32_t>(v);
    const int64_t kept = static_cast<int64_t>(v);
    const int64_t build = build_time();
    const int64_t frame = static_cast<int64_t>(uni_time_get_frame_ms() / 1000);
    const bool frame_runs = frame >= build - kDateSlackS && frame <= build + kKeptAheadOfBuildS;
    if (kept > build + kKeptAheadOfBuildS || (frame_runs && kept > frame + kDateSlackS)) {
        PR_WARN("kept time %lld is no floor: built at %lld, the device clock reads %lld", static_cast<long long>(kept),
                static_cast<long long>(build), static_cast<long long>(frame));
        return k.kept;
    }
    k.kept = static_cast<uint32_t>(v);
    return k.kept;
}

// Keeps a time the cloud gave as the last known one: the whole file is
// replaced, so that a power cut leaves the old value or the new one. A time
// below the kept one is kept at once; a later one only when confirmed (the
// answer found a clock already reading its time): one bad answer steps the
// clock but never raises the floor a restart reads.
void keep_known_time(uint32_t posix, bool confirmed) {
    known_state &k = known();
    std::lock_guard<std::mutex> lk(k.lock);
    kept_time_locked(k);
    const uint32_t kept = k.in_file;
    // A kept time well ahead of the cloud's (one bad answer, a bad flash) is
    // replaced at once: it would refuse every real date after a restart.
    if (posix <= kept && kept - posix < kKnownKeepEveryS) return;
    if (posix > kept && !confirmed) return;
    const uint64_t now_mono = board_monotonic_ms();
    if (posix > kept && k.kept_this_run) {
        // No later than the first time kept in this run and the time passed
        // since (with the drift the station's clock may have had).
        const uint64_t since_ms = now_mono - k.anchor_mono_ms;
        const uint64_t drift_ms = std::min<uint64_t>(since_ms / (1000000 / kDriftPpm), kDriftMaxMs);
        const uint64_t bound = static_cast<uint64_t>(k.anchor) + (since_ms + drift_ms) / 1000 + 1;
        if (posix > bound) {
            PR_WARN("cloud time %u is past the time passed since %u was kept: %llu kept", posix, k.anchor,
                    static_cast<unsigned long long>(bound));
            posix = static_cast<uint32_t>(bound);
        }
        if (posix <= kept || posix - kept < kKnownKeepEveryS) return;
    }
    char text[16];
    const int n = snprintf(text, sizeof text, "%u\n", posix);
    const int fd = board_open(kKnownTimeNew, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool ok = write(fd, text, static_cast<size_t>(n)) == n && fsync(fd) == 0;
    close(fd);
    if (!ok || board_rename(kKnownTimeNew, kKnownTimeFile) != 0) {
        PR_WARN("the known time could not be kept: %s", strerror(errno));
        board_unlink(kKnownTimeNew);
        return;
    }
    k.kept = k.in_file = posix;
    if (!k.kept_this_run) {
        k.anchor = posix;
        k.anchor_mono_ms = now_mono;
    }
    k.kept_this_run = true;
}

// UTC of a reading of the device clock, as take_device_reading reads it.
int64_t device_reading_utc(uint64_t device_ms) {
    const int32_t given = g_device_zone.load();
    const int64_t local = static_cast<int64_t>(device_ms / 1000);
    return given != TIME_ZONE_UNSET ? local - given : uni_time_local_to_posix(local);
}

// True when a date from the indoor unit can be the time: with a time from
// the cloud, within a day of it; else not before the firmware's build time
// nor the last known time, and not years past the later of them.
bool device_date_plausible(uint64_t device_ms) {
    const int64_t utc = device_reading_utc(device_ms);
    if (g_synced.load()) {
        const int64_t now = static_cast<int64_t>(uni_time_get_posix());
        return utc >= now - kDateSlackS && utc <= now + kDateSlackS;
    }
    uint32_t kept;
    {
        std::lock_guard<std::mutex> lk(known().lock);
        kept = kept_time_locked(known());
    }
    const int64_t floor = kept > build_time() ? kept : build_time();
    return utc >= floor - kDateSlackS && utc <= floor + kDateAheadS;
}

}  // namespace

extern "C" op_ret uni_time_set_device_date_ms(uint64_t device_ms) {
    if (!device_date_plausible(device_ms)) {
        const uint64_t s = device_ms / 1000;
        const uint32_t shown = s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
        uni_posix_tm tm{};
        uni_gmtime_r(&shown, &tm);
        PR_WARN("date %04d-%02d-%02d %02d:%02d:%02d from the indoor unit not believed: the clocks stay as they are",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        return OPRT_INVALID_PARM;
    }
    return uni_time_set_device_ms(device_ms);
}

extern "C" op_ret uni_time_set_posix_answer(uint32_t posix, uint64_t sent_mono_ms, uint64_t got_mono_ms) {
    // No firmware runs before it was built: such a time (a cloud answer
    // from a server whose own clock restarted) is not the time.
    if (static_cast<int64_t>(posix) < static_cast<int64_t>(build_time()) - kDateSlackS) {
        PR_WARN("cloud time %u lies before the firmware was built: the clocks stay as they are", posix);
        return OPRT_INVALID_PARM;
    }
    g_synced = 1;
    const uint64_t now_mono = board_monotonic_ms();
    if (got_mono_ms > now_mono) got_mono_ms = now_mono;
    if (sent_mono_ms == 0 || sent_mono_ms > got_mono_ms) sent_mono_ms = got_mono_ms;
    const int64_t trip = static_cast<int64_t>(got_mono_ms - sent_mono_ms);
    // The answer's second stands for a moment between the request's send
    // and the answer's arrival; "t" is a whole second, so a second either
    // side is its rounding.
    const int64_t t_ms = static_cast<int64_t>(posix) * 1000;
    const int64_t clock_at_got =
        static_cast<int64_t>(uni_time_get_posix_ms()) - static_cast<int64_t>(now_mono - got_mono_ms);
    // The answer confirms a clock that already reads its time, or the
    // clock the answer before it left, run on to this answer's arrival
    // (with the drift the station's clock may have had meanwhile: answers
    // hours apart step a clock by its drift, and would otherwise never
    // confirm each other). One that agrees with neither (a server's wrong
    // clock, the first answer after a start) steps the clock, but is not
    // kept as the floor until another confirms it.
    bool confirmed = true;
    bool agrees = false;
    {
        known_state &k = known();
        std::lock_guard<std::mutex> lk(k.lock);
        if (k.answered) {
            const int64_t since = static_cast<int64_t>(got_mono_ms) - static_cast<int64_t>(k.answer_mono_ms);
            const int64_t since_abs = since < 0 ? -since : since;
            const int64_t drift = since_abs / (1000000 / kDriftPpm) < kDriftMaxMs
                                      ? since_abs / (1000000 / kDriftPpm) : kDriftMaxMs;
            const int64_t foretold = k.answer_utc_ms + since;
            agrees = foretold >= t_ms - 1000 - drift && foretold <= t_ms + 1000 + trip + drift;
        }
    }
    // A clock that already reads within the span (a device clock kept by a
    // battery, or one set before) is right to within the answer's rounding:
    // it is taken as it reads, set or not.
    if (clock_at_got >= t_ms - 1000 && clock_at_got <= t_ms + 1000 + trip) {
        std::lock_guard<std::mutex> lk(st().lock);
        st().posix_set = true;
        st().utc_unzoned = false;
        st().device_read = false;
    } else if (const int64_t frame_at_got = static_cast<int64_t>(uni_time_get_frame_ms()) -
                                            static_cast<int64_t>(now_mono - got_mono_ms);
               frame_at_got >= t_ms - 1000 && frame_at_got <= t_ms + 1000 + trip) {
        // The device clock less its kept offset (a battery-kept clock, one
        // set by the indoor unit before) already reads within the span: the
        // SDK clock takes its millisecond, and no frame time moves.
        set_sdk_clock(uni_time_get_frame_ms(), false);
    } else {
        // Stepped to the middle of the answer's second, half the round trip
        // later: the server's moment taken in the middle of the trip.
        const int64_t utc_now = t_ms + 500 + trip / 2 + static_cast<int64_t>(now_mono - got_mono_ms);
        set_sdk_clock(static_cast<uint64_t>(utc_now), false);
        confirmed = agrees;
    }
    {
        known_state &k = known();
        std::lock_guard<std::mutex> lk(k.lock);
        k.answered = true;
        k.answer_utc_ms = static_cast<int64_t>(uni_time_get_posix_ms()) -
                          static_cast<int64_t>(board_monotonic_ms() - got_mono_ms);
        k.answer_mono_ms = got_mono_ms;
    }
    keep_known_time(uni_time_get_posix(), confirmed);
    return OPRT_OK;
}

extern "C" op_ret uni_time_set_posix(uint32_t posix, int32_t synced) {
    if (synced == 1) g_synced = 1;
    uint32_t now = uni_time_get_posix();
    // A clock already within five seconds ahead of the received time is kept.
    if (now >= posix && static_cast<uint64_t>(now) <= static_cast<uint64_t>(posix) + 5) {
        std::lock_guard<std::mutex> lk(st().lock);
        st().posix_set = true;
        st().utc_unzoned = false;
        st().device_read = false;
        return OPRT_OK;
    }
    set_sdk_clock(static_cast<uint64_t>(posix) * 1000, false);
    return OPRT_OK;
}

extern "C" int64_t uni_time_local_to_posix(int64_t local) {
    const int64_t standard = local - zone_for_conversion();
    const int64_t summer = standard - 3600;
    // A local time summer time shows: the summer reading. The hour shown
    // twice when summer time ends is read as its first showing, still in
    // summer time; the hour skipped when it begins (a clock not yet put
    // forward) as standard time.
    if (summer > 0 && summer <= static_cast<int64_t>(UINT32_MAX) && uni_is_in_sum_zone(static_cast<uint32_t>(summer)))
        return summer;
    return standard;
}

extern "C" op_ret uni_time_set_device_ms(uint64_t device_ms) {
    // An order for the second the clock already shows (the indoor unit's
    // dated orders carry whole seconds) leaves the clock in its second:
    // setting it would move it, and every frame time with it, back to the
    // start of that second.
    const uint64_t shown = board_wall_ms();
    const bool same_second = shown / 1000 == device_ms / 1000;
    if (same_second) device_ms = shown;
    else if (board_set_wall_ms(device_ms) != 0) return OPRT_COM_ERROR;
    bool sdk_set, device_read;
    {
        std::lock_guard<std::mutex> lk(st().lock);
        sdk_set = st().posix_set;
        device_read = st().device_read;
    }
    // A clock that holds an earlier reading of the indoor unit's date takes
    // a reading an hour or more away from it: the unit's clock was set since
    // (the household set it right after a power cut).
    if (sdk_set && device_read) {
        const int64_t reading_ms = device_reading_utc(device_ms) * 1000 + static_cast<int64_t>(device_ms % 1000);
        const int64_t off = reading_ms - static_cast<int64_t>(uni_time_get_posix_ms());
        sdk_set = off > -kDeviceResetMs && off < kDeviceResetMs;
    }
    if (!sdk_set) {
        // No UTC yet from anywhere: the device clock, read as local time of
        // the zone known now with the summer time in force at that time
        // (both kept from the cloud across restarts; read again when they
        // are loaded after this), is the best there is.
        const bool unzoned = g_zone.load() == TIME_ZONE_UNSET && g_device_zone.load() == TIME_ZONE_UNSET;
        if (take_device_reading(device_ms, unzoned, false)) return OPRT_OK;
    }
    if (same_second && g_offset_kept.load(std::memory_order_relaxed)) return OPRT_OK;
    // The frame clock goes on from the SDK clock's UTC of this moment.
    keep_device_offset(static_cast<int64_t>(device_ms), static_cast<int64_t>(uni_time_get_posix_ms()));
    return OPRT_OK;
}

extern "C" op_ret uni_time_set_device_zone(int32_t offset_s) {
    g_device_zone = offset_s;
    if (offset_s != TIME_ZONE_UNSET) reread_unzoned_device_clock();
    return OPRT_OK;
}

extern "C" int64_t uni_time_get_device_offset_ms(void) {
    return g_device_minus_utc_ms.load(std::memory_order_relaxed);
}

extern "C" uint64_t uni_time_get_frame_ms(void) {
    return static_cast<uint64_t>(static_cast<int64_t>(board_wall_ms()) -
                                 g_device_minus_utc_ms.load(std::memory_order_relaxed));
}

extern "C" uint32_t uni_time_get_posix(void) {
    time_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    uint64_t elapsed = (ext_tick(s) - s.base_ext) * kTickRate;
    return s.cur_posix_time + static_cast<uint32_t>(elapsed / 1000);
}

extern "C" int uni_time_is_known(void) {
    time_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    const bool zoned = g_zone.load() != TIME_ZONE_UNSET || g_device_zone.load() != TIME_ZONE_UNSET;
    return s.posix_set && (!s.utc_unzoned || zoned) ? 1 : 0;
}

extern "C" uint64_t uni_time_get_posix_ms(void) {
    time_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    uint64_t elapsed = (ext_tick(s) - s.base_ext) * kTickRate;
    return static_cast<uint64_t>(s.cur_posix_time) * 1000 + elapsed;
}

extern "C" uint32_t uni_time_posix_as_now(uint64_t posix_ms, uint64_t mono_ms) {
    // Less than two seconds off is the clock's own phase, not a step.
    constexpr int64_t kStepMs = 2000;
    const int64_t now_ms = static_cast<int64_t>(uni_time_get_posix_ms());
    const int64_t since_ms = static_cast<int64_t>(board_monotonic_ms() - mono_ms);
    const int64_t step = now_ms - since_ms - static_cast<int64_t>(posix_ms);
    if (step < kStepMs && step > -kStepMs) return static_cast<uint32_t>(posix_ms / 1000);
    const int64_t then_ms = now_ms - since_ms;
    return then_ms > 0 ? static_cast<uint32_t>(then_ms / 1000) : 0;
}

extern "C" op_ret uni_get_system_time(uint32_t *secs, uint32_t *ms) {
    time_state &s = st();
    uint32_t last = 0, tick;
    bool wrapped = false;
    uint64_t sec_v, ms_v;
    {
        std::lock_guard<std::mutex> lk(s.lock);
        tick = uni_system_get_tick();
        if (tick < s.last_tick) {
            wrapped = true;
            last = s.last_tick;
            s.wrap_secs += static_cast<uint32_t>(kTickSpan / 1000);
            s.wrap_ms += static_cast<uint32_t>(kTickSpan % 1000);
            // Carried into the seconds so that (s, ms) pairs compare correctly.
            s.wrap_secs += s.wrap_ms / 1000;
            s.wrap_ms %= 1000;
        }
        uint64_t t = static_cast<uint64_t>(tick) * kTickRate;
        sec_v = t / 1000 + s.wrap_secs;
        ms_v = t % 1000 + s.wrap_ms;
        sec_v += ms_v / 1000;
        ms_v %= 1000;
        s.last_tick = tick;
    }
    // Logged after the time lock is released: the logger reads the clock.
    if (wrapped) PR_NOTICE("recycle!! last_tick:0x%x curr_tick:0x%x", last, tick);
    if (secs != nullptr) *secs = static_cast<uint32_t>(sec_v);
    if (ms != nullptr) *ms = static_cast<uint32_t>(ms_v);
    return OPRT_OK;
}

extern "C" op_ret uni_get_utc_tm(uni_posix_tm *tm) {
    if (tm == nullptr) return OPRT_INVALID_PARM;
    uint32_t now = uni_time_get_posix();
    uni_gmtime_r(&now, tm);
    return OPRT_OK;
}

extern "C" op_ret __get_time_zone(const char *zone) {
    if (zone == nullptr) return OPRT_INVALID_PARM;
    int h = 0, m = 0, n;
    int sign = 1;
    if (strchr(zone, '+') != nullptr) {
        n = sscanf(zone + 1, "%d:%d", &h, &m);
    } else if (strchr(zone, '-') != nullptr) {
        n = sscanf(zone + 1, "%d:%d", &h, &m);
        sign = -1;
    } else {
        n = sscanf(zone, "%d:%d", &h, &m);
    }
    if (n < 2) {
        PR_ERR("sscanf err,num:%d", n);
        return OPRT_INVALID_PARM;
    }
    g_zone = sign * (h * 60 + m) * 60;
    reread_unzoned_device_clock();
    return OPRT_OK;
}

extern "C" op_ret uni_get_time_zone_seconds(int32_t *offset) {
    if (offset != nullptr) *offset = g_zone;
    return OPRT_OK;
}

extern "C" op_ret uni_local_time_get_custom(uint32_t posix, uni_posix_tm *tm) {
    if (tm == nullptr) return OPRT_INVALID_PARM;
    uint32_t t = posix != 0 ? posix : uni_time_get_posix();
    // Daylight saving of the converted time itself, so past and future times
    // across a boundary come out right.
    uint32_t local = t + static_cast<uint32_t>(zone_for_conversion()) + (uni_is_in_sum_zone(t) ? 3600u : 0u);
    uni_gmtime_r(&local, tm);
    return OPRT_OK;
}

extern "C" op_ret uni_local_time_get(uni_posix_tm *tm) { return uni_local_time_get_custom(0, tm); }

extern "C" op_ret uni_set_sum_zone_tbl(const sum_zone_t *zones, uint32_t cnt) {
    time_state &s = st();
    {
        std::lock_guard<std::mutex> lk(s.lock);
        if (zones == nullptr || cnt == 0) {
            s.sum_cnt = 0;
        } else {
            s.sum_cnt = cnt < SUM_ZONE_TAB_LMT ? cnt : SUM_ZONE_TAB_LMT;
            memcpy(s.sum_tbl, zones, s.sum_cnt * sizeof(sum_zone_t));
        }
    }
    reread_unzoned_device_clock();
    return OPRT_OK;
}

extern "C" int uni_is_in_sum_zone(uint32_t posix) {
    time_state &s = st();
    std::lock_guard<std::mutex> lk(s.lock);
    for (uint32_t i = 0; i < s.sum_cnt; ++i) {
        if (s.sum_tbl[i].start <= posix && posix <= s.sum_tbl[i].end) return 1;
    }
    return 0;
}

extern "C" int uni_is_now_in_sum_zone(void) { return uni_is_in_sum_zone(uni_time_get_posix()); }

extern "C" op_ret uni_sum_time_get(uni_posix_tm *tm) {
    if (tm == nullptr) return OPRT_INVALID_PARM;
    uint32_t t = uni_sum_time_get_posix();
    uni_gmtime_r(&t, tm);
    return OPRT_OK;
}

extern "C" uint32_t uni_sum_time_get_posix(void) {
    uint32_t now = uni_time_get_posix();
    return now + (uni_is_in_sum_zone(now) ? 3600u : 0u);
}

extern "C" uint32_t uni_mktime(const uni_posix_tm *tm) {
    if (tm == nullptr || tm->tm_mon < 0 || tm->tm_mon > 11) return 0;
    int year = tm->tm_year + 1900;
    uint64_t t = 0;
    for (int y = 1970; y < year; ++y) t += SEC_PER_YR[is_leap(y)];
    const uint32_t *row = SEC_PER_MT[is_leap(year)];
    for (int m = 0; m < tm->tm_mon; ++m) t += row[m];
    t += static_cast<int64_t>(tm->tm_mday - 1) * 86400 + static_cast<int64_t>(tm->tm_hour) * 3600 +
         static_cast<int64_t>(tm->tm_min) * 60 + tm->tm_sec;
    return static_cast<uint32_t>(t);
}

extern "C" uni_posix_tm *uni_gmtime_r(const uint32_t *posix, uni_posix_tm *tm) {
    if (posix == nullptr || tm == nullptr) return tm;
    memset(tm, 0, sizeof *tm);
    uint32_t rest = *posix;
    int year = 1970;
    while (rest >= SEC_PER_YR[is_leap(year)]) {
        rest -= SEC_PER_YR[is_leap(year)];
        ++year;
    }
    const uint32_t *row = SEC_PER_MT[is_leap(year)];
    int mon = 0;
    while (mon < 11 && rest >= row[mon]) {
        rest -= row[mon];
        ++mon;
    }
    tm->tm_mon = mon;
    tm->tm_mday = static_cast<int32_t>(rest / 86400) + 1;
    rest %= 86400;
    tm->tm_hour = static_cast<int32_t>(rest / 3600);
    rest %= 3600;
    tm->tm_min = static_cast<int32_t>(rest / 60);
    tm->tm_sec = static_cast<int32_t>(rest % 60);
    tm->tm_year = year - 1900;
    int m = mon + 1;
    int y = m < 3 ? year - 1 : year;
    tm->tm_wday = (y + y / 4 - y / 100 + y / 400 + kWdayTab[m - 1] + tm->tm_mday) % 7;
    return tm;
}

extern "C" uint32_t uni_http_date_parse(const char *date) {
    if (date == nullptr) return 0;
    size_t len = strlen(date);
    if (len < 4) return 0;
    if (date[3] == ',') return len == 29 ? parse_rfc1123(date) : 0;
    if (date[3] == ' ') return len == 24 ? parse_asctime(date) : 0;
    return len >= 11 ? parse_rfc850(date) : 0;
}

extern "C" int uni_month_from_name(const char *name) {
    static const char *const kMon[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (name == nullptr) return 12;
    for (int i = 0; i < 12; ++i) {
        if (strncmp(name, kMon[i], 3) == 0) return i;
    }
    return 12;
}
