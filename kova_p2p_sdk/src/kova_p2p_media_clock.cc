#include "kova_p2p_media_clock.h"

#include <cstring>
#include <kova/byte_order.h>

using kova::store_be16;
using kova::store_be32;

namespace {

uint32_t ticks(uint64_t us, uint32_t rate) { return (uint32_t)(us * rate / 1000000u); }

void anchor(rtc_media_clock *c, uint64_t pts_us, uint64_t mono_us, uint32_t ts) {
    c->anchor_pts_us = pts_us;
    c->anchor_mono_us = mono_us;
    c->anchor_ts = ts;
}

bool jumped(const rtc_media_clock *c, uint64_t pts_us) {
    uint64_t d = pts_us < c->last_pts_us ? c->last_pts_us - pts_us : pts_us - c->last_pts_us;
    return d > RTC_MEDIA_CLOCK_JUMP_US;
}

uint32_t from_pts(const rtc_media_clock *c, uint64_t pts_us) {
    return c->anchor_ts + ticks(pts_us - c->anchor_pts_us, c->rate);
}

/* The anchor's monotonic time is the earliest any frame allows: a frame
 * stamped soon after it was presented moves it back, so that a first
 * frame that waited (a key frame from the buffer's past) does not put the
 * live ones after it in the future. */
void tighten(rtc_media_clock *c, uint64_t pts_us, uint64_t mono_us) {
    if (pts_us < c->anchor_pts_us) return;
    uint64_t implied = c->anchor_mono_us + (pts_us - c->anchor_pts_us);
    if (implied > mono_us) c->anchor_mono_us -= implied - mono_us;
}

}  // namespace

void rtc_media_clock_init(rtc_media_clock *c, uint32_t rate, uint32_t first_ts) {
    memset(c, 0, sizeof *c);
    c->rate = rate;
    c->anchor_ts = c->last_ts = c->next_ts = first_ts;
}

uint32_t rtc_media_clock_picture(rtc_media_clock *c, uint64_t pts_us, uint64_t mono_us) {
    if (!c->started) {
        c->started = 1;
        anchor(c, pts_us, mono_us, c->anchor_ts);
    } else if (jumped(c, pts_us)) {
        // One frame interval at 25 fps on from the last picture.
        anchor(c, pts_us, mono_us, c->last_ts + c->rate / 25);
    }
    uint32_t ts = from_pts(c, pts_us);
    if (c->started > 1 && (int32_t)(ts - c->last_ts) <= 0) ts = c->last_ts + 1;
    c->started = 2;
    tighten(c, pts_us, mono_us);
    c->last_pts_us = pts_us;
    c->last_ts = ts;
    return ts;
}

uint32_t rtc_media_clock_samples(rtc_media_clock *c, uint64_t pts_us, uint32_t samples, uint64_t mono_us,
                                 int *spurt) {
    *spurt = 0;
    uint32_t ts = c->next_ts;
    if (!c->started) {
        c->started = 1;
        *spurt = 1;
        anchor(c, pts_us, mono_us, ts);
    } else if (jumped(c, pts_us)) {
        anchor(c, pts_us, mono_us, ts);
    } else {
        uint32_t derived = from_pts(c, pts_us);
        if ((int32_t)(derived - ts) > (int32_t)(3 * samples)) {
            ts = derived;
            *spurt = 1;
            anchor(c, pts_us, mono_us, ts);
        }
    }
    tighten(c, pts_us, mono_us);
    c->last_pts_us = pts_us;
    c->last_ts = ts;
    c->next_ts = ts + samples;
    return ts;
}

int rtc_media_clock_now(const rtc_media_clock *c, uint64_t mono_us, uint32_t *ts) {
    if (!c->started) return -1;
    // Before the anchor (a report racing the first frame) counts as the anchor.
    uint64_t since = mono_us > c->anchor_mono_us ? mono_us - c->anchor_mono_us : 0;
    *ts = c->anchor_ts + ticks(since, c->rate);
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
