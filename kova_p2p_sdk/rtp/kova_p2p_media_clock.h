/* The RTP clock of one sending stream and its sender report: RTP
 * timestamps from the presentation times of the frames (video: strictly
 * increasing, so that no two pictures share one; audio: counting samples,
 * jumping ahead over a gap in capture), the RTP time of any moment on the
 * monotonic clock, and the RTCP sender report (RFC 3550 6.4.1, with an
 * SDES CNAME) that pairs it with the wall clock. A pure unit: numbers in,
 * numbers and bytes out. */
#ifndef KOVA_P2P_MEDIA_CLOCK_H
#define KOVA_P2P_MEDIA_CLOCK_H

#include <stddef.h>
#include <stdint.h>

typedef struct rtc_media_clock {
    uint32_t rate; /* ticks per second */
    int started;
    uint64_t anchor_pts_us; /* video: a presentation time and its RTP */
    uint32_t anchor_ts;     /* timestamp, which later pictures count from */
    /* The monotonic time minus the presentation time of the least delayed
     * frame: where on the monotonic clock a presentation time lies. */
    int64_t mono_minus_pts_us;
    /* The frame whose timestamp lies furthest ahead of its presentation
     * time: sender reports extrapolate from it, so that no frame's
     * timestamp maps to a moment after its capture. */
    uint64_t ref_pts_us;
    uint32_t ref_ts;
    uint64_t last_pts_us;
    uint32_t last_ts;
    uint32_t next_ts; /* audio: the timestamp that follows the last frame */
    int late;         /* audio: the last frame came over three frames late */
    uint32_t packets, octets; /* sent, for the sender report */
} rtc_media_clock;

/* A presentation time further than this from the last one, either way (a
 * step of the clock the times come from), starts the mapping anew; a
 * smaller step back is jitter. */
#define RTC_MEDIA_CLOCK_JUMP_US 10000000ull

void rtc_media_clock_init(rtc_media_clock *c, uint32_t rate, uint32_t first_ts);
/* The timestamp of a picture presented at pts_us, stamped at mono_us:
 * above the last one even when the times are equal or go back. */
uint32_t rtc_media_clock_picture(rtc_media_clock *c, uint64_t pts_us, uint64_t mono_us);
/* The timestamp of an audio frame of samples samples captured at pts_us:
 * the last one plus its samples, unless the capture left a gap of more
 * than three frames, which the timestamps then leave too. A gap shows in
 * two frames in a row that come that late, the second half a frame's time
 * or more after the first: a source that stalled and then hands over what
 * it held in one burst left no gap. *spurt is 1 for the first frame and the
 * first after a gap (the RTP marker). */
uint32_t rtc_media_clock_samples(rtc_media_clock *c, uint64_t pts_us, uint32_t samples, uint64_t mono_us,
                                 int *spurt);
/* The RTP time of the monotonic time mono_us, on the capture clock: the
 * reference frame's timestamp plus the time since its capture; -1 before
 * the first frame. */
int rtc_media_clock_now(const rtc_media_clock *c, uint64_t mono_us, uint32_t *ts);
/* An SR for ssrc at wall time wall_ns (posix) and RTP time ts followed by
 * an SDES packet with the CNAME: the compound packet's length, or -1 when
 * it does not fit size (room for the SRTCP trailer is the caller's). */
int rtc_media_clock_write_sr(const rtc_media_clock *c, uint32_t ssrc, uint64_t wall_ns, uint32_t ts,
                             const char *cname, uint8_t *buf, size_t size);

#endif
