#include "kova_p2p_media_clock.h"

#include <cstring>
#include <kova/byte_order.h>

using kova::store_be16;
using kova::store_be32;

namespace {

uint32_t ticks(uint64_t us, uint32_t rate) { return (uint32_t)(us * rate / 1000000u); }

int64_t signed_ticks(int64_t us, uint32_t rate) { return us * (int64_t)rate / 1000000; }

/* A reference older than this moves along its own line, so that the
 * timestamp differences from it stay far inside 32 bits. */
constexpr int64_t kRefCarryUs = 3600ll * 1000000;

bool jumped(const rtc_media_clock *c, uint64_t pts_us) {
    uint64_t d = pts_us < c->last_pts_us ? c->last_pts_us - pts_us : pts_us - c->last_pts_us;
    return d > RTC_MEDIA_CLOCK_JUMP_US;
}

uint32_t from_pts(const rtc_media_clock *c, uint64_t pts_us) {
    return c->anchor_ts + ticks(pts_us - c->anchor_pts_us, c->rate);
}

/* The timestamp of a presentation time on the reference frame's line. */
uint32_t on_line(const rtc_media_clock *c, uint64_t pts_us) {
    return c->ref_ts + (uint32_t)signed_ticks((int64_t)(pts_us - c->ref_pts_us), c->rate);
}

/* The first frame, or the first after a step of the presentation clock:
 * every mapping starts from it. */
void restart(rtc_media_clock *c, uint64_t pts_us, uint64_t mono_us, uint32_t ts) {
    c->anchor_pts_us = c->ref_pts_us = pts_us;
    c->anchor_ts = c->ref_ts = ts;
    c->mono_minus_pts_us = (int64_t)mono_us - (int64_t)pts_us;
    c->late = 0;
}

/* After each frame: the presentation-to-monotonic offset keeps its least
 * delayed frame (a first frame that waited, a key frame from the buffer's
 * past, does not put the live ones in the future), and the reference the
 * frame whose timestamp is furthest ahead of its presentation time (audio
 * that a stalled source handed over in a burst counts samples ahead of its
 * late presentation times). */
void note(rtc_media_clock *c, uint64_t pts_us, uint64_t mono_us, uint32_t ts) {
    int64_t offset = (int64_t)mono_us - (int64_t)pts_us;
    if (offset < c->mono_minus_pts_us) c->mono_minus_pts_us = offset;
    int64_t since = (int64_t)(pts_us - c->ref_pts_us);
    int64_t ts_since = (int64_t)(int32_t)(ts - c->ref_ts) * 1000000 / c->rate;
    if (ts_since > since) {
        c->ref_pts_us = pts_us;
        c->ref_ts = ts;
    } else if (since > kRefCarryUs) {
        c->ref_ts = on_line(c, pts_us);
        c->ref_pts_us = pts_us;
    }
    c->last_pts_us = pts_us;
    c->last_ts = ts;
}

/* Audio: whether the frame at pts_us, due at timestamp ts, ends a gap in
 * capture (see rtc_media_clock_samples). */
bool gap_before(rtc_media_clock *c, uint64_t pts_us, uint32_t samples, uint32_t ts) {
    bool late = (int32_t)(on_line(c, pts_us) - ts) > (int32_t)(3 * samples);
    int64_t apart = (int64_t)(pts_us - c->last_pts_us);
    bool gap = late && c->late && apart * 2 * c->rate >= (int64_t)samples * 1000000;
    c->late = late && !gap;
    return gap;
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
        restart(c, pts_us, mono_us, c->anchor_ts);
    } else if (jumped(c, pts_us)) {
        // One frame interval at 25 fps on from the last picture.
        restart(c, pts_us, mono_us, c->last_ts + c->rate / 25);
    }
    uint32_t ts = from_pts(c, pts_us);
    if (c->started > 1 && (int32_t)(ts - c->last_ts) <= 0) ts = c->last_ts + 1;
    c->started = 2;
    note(c, pts_us, mono_us, ts);
    return ts;
}

uint32_t rtc_media_clock_samples(rtc_media_clock *c, uint64_t pts_us, uint32_t samples, uint64_t mono_us,
                                 int *spurt) {
    *spurt = 0;
    uint32_t ts = c->next_ts;
    if (!c->started) {
        c->started = 1;
        *spurt = 1;
        restart(c, pts_us, mono_us, ts);
    } else if (jumped(c, pts_us)) {
        restart(c, pts_us, mono_us, ts);
    } else if (gap_before(c, pts_us, samples, ts)) {
        // The frame lies on the reference line, which stays as it is.
        ts = on_line(c, pts_us);
        *spurt = 1;
    }
    note(c, pts_us, mono_us, ts);
    c->next_ts = ts + samples;
    return ts;
}

int rtc_media_clock_now(const rtc_media_clock *c, uint64_t mono_us, uint32_t *ts) {
    if (!c->started) return -1;
    // The reference frame's capture on the monotonic clock; a report
    // racing the first frame counts from there.
    int64_t captured = (int64_t)c->ref_pts_us + c->mono_minus_pts_us;
    int64_t since = (int64_t)mono_us > captured ? (int64_t)mono_us - captured : 0;
    *ts = c->ref_ts + (uint32_t)signed_ticks(since, c->rate);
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
