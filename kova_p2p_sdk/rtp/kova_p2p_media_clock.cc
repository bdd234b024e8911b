#include "kova_p2p_media_clock.h"

#include <cstring>
#include <kova/byte_order.h>

using kova::store_be16;
using kova::store_be32;

namespace {

int64_t signed_ticks(int64_t us, uint32_t rate) { return us * (int64_t)rate / 1000000; }

/* Adds v at mono_us to the window's least (most = 0) or greatest value. */
void window_add(rtc_media_window *w, uint64_t mono_us, int64_t v, bool most) {
    uint64_t since = mono_us - w->start_us;
    if (!w->cur_set || mono_us < w->start_us || since >= RTC_MEDIA_CLOCK_WINDOW_US) {
        // A window older than the one before is forgotten whole.
        w->prev = w->cur;
        w->prev_set = w->cur_set && mono_us >= w->start_us && since < 2 * RTC_MEDIA_CLOCK_WINDOW_US;
        w->cur = v;
        w->cur_set = 1;
        w->start_us = mono_us;
        return;
    }
    if (most ? v > w->cur : v < w->cur) w->cur = v;
}

int64_t window_get(const rtc_media_window *w, bool most) {
    if (!w->prev_set) return w->cur;
    if (most) return w->cur > w->prev ? w->cur : w->prev;
    return w->cur < w->prev ? w->cur : w->prev;
}

/* A step of a capture clock that the wall clock did not show, on or back
 * (see RTC_MEDIA_CLOCK_JUMP_US). */
bool stepped(const rtc_media_clock *c, int64_t at_us) {
    if (at_us < c->last_us) return c->last_us - at_us >= RTC_MEDIA_CLOCK_BACK_US;
    return at_us - c->last_us > RTC_MEDIA_CLOCK_JUMP_US;
}

/* The timestamp of a capture time on the line. */
uint32_t on_line(const rtc_media_clock *c, int64_t at_us) {
    return c->anchor_ts + (uint32_t)signed_ticks(at_us - c->anchor_us, c->rate);
}

/* A capture no earlier than the last one and not after the moment of
 * stamping (now_us, on the line; 0: not known), give or take the jitter. */
bool plausible(const rtc_media_clock *c, int64_t at_us, int64_t now_us, bool now_known) {
    if (at_us < c->last_us - RTC_MEDIA_CLOCK_WALL_STEP_US) return false;
    return !now_known || at_us <= now_us + RTC_MEDIA_CLOCK_WALL_STEP_US;
}

/* The capture time pts_us on the line. A step of the wall clock between two
 * stampings moves the line's correction by as much, so captures after it
 * go on from those before by the monotonic time that passed; a frame
 * captured before the step and stamped after it keeps the correction it
 * was captured under. A step of a capture clock the wall clock did not
 * show goes on by the monotonic time between the stampings. */
int64_t place(rtc_media_clock *c, uint64_t pts_us, rtc_media_moment at) {
    const bool wall = at.wall_us != 0;
    if (wall) {
        const int64_t w = (int64_t)at.wall_us - (int64_t)at.mono_us;
        const int64_t moved = w - c->wall_minus_mono_us;
        if (c->wall_known && (moved > RTC_MEDIA_CLOCK_WALL_STEP_US || moved < -RTC_MEDIA_CLOCK_WALL_STEP_US)) {
            c->prev_step_us = c->step_us;
            c->step_us += moved;
        }
        c->wall_minus_mono_us = w;
        c->wall_known = 1;
    }
    int64_t p = (int64_t)pts_us - c->step_us;
    if (!c->started) return p;
    if (c->prev_step_us != c->step_us) {
        const int64_t now = wall ? (int64_t)at.wall_us - c->step_us : 0;
        const int64_t before = (int64_t)pts_us - c->prev_step_us;
        if (plausible(c, p, now, wall)) c->prev_step_us = c->step_us;  // captured after the step
        else if (plausible(c, before, now, wall)) return before;
    }
    if (stepped(c, p)) {
        const int64_t passed = (int64_t)(at.mono_us - c->last_mono_us);
        const int64_t to = c->last_us + (passed > 0 ? passed : 0);
        c->step_us += p - to;
        c->prev_step_us = c->step_us;
        p = to;
    }
    return p;
}

/* After each stamped frame: where its capture lies on the monotonic clock
 * (the least delayed recent frame knows it best: one that waited, a key
 * frame from the buffer's past or a frame of a burst, does not put the
 * others in the future) and how far its timestamp lies ahead of the line. */
void note(rtc_media_clock *c, int64_t at_us, uint64_t mono_us, uint32_t ts) {
    window_add(&c->mono_minus_pts, mono_us, (int64_t)mono_us - at_us, false);
    window_add(&c->ahead, mono_us, (int32_t)(ts - on_line(c, at_us)), true);
    c->last_us = at_us;
    c->last_mono_us = mono_us;
    c->last_ts = ts;
}

}  // namespace

void rtc_media_clock_init(rtc_media_clock *c, uint32_t rate, uint32_t first_ts) {
    memset(c, 0, sizeof *c);
    c->rate = rate;
    c->anchor_ts = c->last_ts = c->next_ts = first_ts;
}

uint32_t rtc_media_clock_picture(rtc_media_clock *c, uint64_t pts_us, rtc_media_moment at) {
    const int64_t p = place(c, pts_us, at);
    if (!c->started) {
        c->started = 1;
        c->anchor_us = p;
    }
    uint32_t ts = on_line(c, p);
    if (c->started > 1 && (int32_t)(ts - c->last_ts) <= 0) ts = c->last_ts + 1;
    c->started = 2;
    note(c, p, at.mono_us, ts);
    return ts;
}

uint32_t rtc_media_clock_samples(rtc_media_clock *c, uint64_t pts_us, uint32_t samples, rtc_media_moment at,
                                 int *spurt) {
    *spurt = 0;
    uint32_t t = c->next_ts;
    if (c->started && pts_us == 0) {
        // A frame without a capture time follows the last one.
        c->next_ts = t + samples;
        return t;
    }
    const int64_t p = place(c, pts_us, at);
    if (!c->started) {
        c->started = 1;
        c->anchor_us = p;
        *spurt = 1;
    } else if ((int32_t)(on_line(c, p) - t) >= (int32_t)((samples + 1) / 2)) {
        // Capture left samples out: the timestamps leave them out too.
        t = on_line(c, p);
        *spurt = 1;
    }
    note(c, p, at.mono_us, t);
    c->next_ts = t + samples;
    return t;
}

int rtc_media_clock_now(const rtc_media_clock *c, uint64_t mono_us, uint32_t *ts) {
    if (!c->started) return -1;
    // The capture time of this moment; a report racing the first frame
    // counts from there.
    int64_t at_now = (int64_t)mono_us - window_get(&c->mono_minus_pts, false);
    *ts = on_line(c, at_now) + (uint32_t)window_get(&c->ahead, true);
    return 0;
}

int rtc_media_clock_write_sr(const rtc_media_clock *c, uint32_t ssrc, uint64_t wall_ns, uint32_t ts,
                             const char *cname, uint8_t *buf, size_t size) {
    size_t cn = cname ? strnlen(cname, 255) : 0;
    // SDES: header, SSRC, CNAME item (type, length, text), end and padding to 32 bits.
    size_t sdes = 4 + 4 + ((2 + cn + 1 + 3) & ~(size_t)3);
    size_t need = 28 + sdes;
    if (!buf || size < need) return -1;
    memset(buf, 0, need);
    buf[0] = 0x80;  // version 2, no reception blocks
    buf[1] = 200;
    store_be16(buf + 2, 28 / 4 - 1);
    store_be32(buf + 4, ssrc);
    // NTP: seconds since 1900 and the fraction in 2^-32 s.
    uint64_t sec = wall_ns / 1000000000u + 2208988800u;
    uint64_t frac = ((wall_ns % 1000000000u) << 32) / 1000000000u;
    store_be32(buf + 8, (uint32_t)sec);
    store_be32(buf + 12, (uint32_t)frac);
    store_be32(buf + 16, ts);
    store_be32(buf + 20, c->packets);
    store_be32(buf + 24, c->octets);
    uint8_t *d = buf + 28;
    d[0] = 0x81;  // one chunk
    d[1] = 202;
    store_be16(d + 2, (uint32_t)(sdes / 4 - 1));
    store_be32(d + 4, ssrc);
    d[8] = 1;  // CNAME
    d[9] = (uint8_t)cn;
    if (cn) memcpy(d + 10, cname, cn);
    return (int)need;
}
