/* The RTP clock of one sending stream and its sender report: RTP
 * timestamps from the capture times of the frames (video: strictly
 * increasing, so that no two pictures share one; audio: counting samples,
 * moved on only where capture left samples out), the RTP time of any
 * moment on the monotonic clock, and the RTCP sender report (RFC 3550
 * 6.4.1, with an SDES CNAME) that pairs it with the wall clock.
 *
 * Capture times come from the station's wall clock, which may be set while
 * a stream runs. A step of the wall clock is not a pause or a burst of
 * media: across it the timestamps follow the monotonic time that passed.
 * The clock sees the step in the wall clock read beside the monotonic one
 * when each frame is stamped. A pure unit: numbers in, numbers and bytes
 * out. */
#ifndef KOVA_P2P_MEDIA_CLOCK_H
#define KOVA_P2P_MEDIA_CLOCK_H

#include <stddef.h>
#include <stdint.h>

/* The least (or greatest) of a value over the last one or two windows of
 * the monotonic clock: old values are forgotten, recent ones are not. */
typedef struct rtc_media_window {
    uint64_t start_us; /* of the current window */
    int64_t cur, prev; /* the current and the previous window's extreme */
    int cur_set, prev_set;
} rtc_media_window;

/* The moment a frame is stamped: the monotonic clock and the wall clock
 * the capture times come from, read together (wall_us 0: not known). */
typedef struct rtc_media_moment {
    uint64_t mono_us;
    uint64_t wall_us;
} rtc_media_moment;

typedef struct rtc_media_clock {
    uint32_t rate; /* ticks per second */
    int started;
    /* Capture times less step_us lie on one line that the wall clock's
     * steps do not break; prev_step_us is the correction before the last
     * step, for a frame captured before it and stamped after. */
    int64_t step_us, prev_step_us;
    int64_t wall_minus_mono_us; /* at the last stamping */
    int wall_known;
    /* A capture time on the line and its RTP timestamp: the line every
     * frame's timestamp keeps to. */
    int64_t anchor_us;
    uint32_t anchor_ts;
    /* The monotonic time minus the capture time (on the line) of the least
     * delayed recent frame: where on the monotonic clock a capture lies. */
    rtc_media_window mono_minus_pts;
    /* How far recent timestamps lie ahead of their capture on the line, in
     * ticks: sender reports go by the furthest, so that no frame maps to a
     * moment after its capture. */
    rtc_media_window ahead;
    int64_t last_us; /* the last frame's capture on the line */
    uint64_t last_mono_us;
    uint32_t last_ts;
    uint32_t next_ts; /* audio: the timestamp that follows the last frame */
    uint32_t packets, octets; /* sent, for the sender report */
} rtc_media_clock;

/* The wall clock less the monotonic clock moving by more than this between
 * two stampings is a step of the wall clock; less is the jitter of reading
 * the two. */
#define RTC_MEDIA_CLOCK_WALL_STEP_US 20000
/* A capture time further on than this from the last one, with no step of
 * the wall clock seen (a source with a clock of its own), is a step of that
 * clock; a smaller step on is a pause in capture, which the timestamps
 * keep. */
#define RTC_MEDIA_CLOCK_JUMP_US 10000000ll
/* A capture time this far or further back from the last one is a step of
 * such a clock too; a smaller step back is jitter. */
#define RTC_MEDIA_CLOCK_BACK_US 1000000ll
/* The length of one window of rtc_media_window. */
#define RTC_MEDIA_CLOCK_WINDOW_US 5000000ull

void rtc_media_clock_init(rtc_media_clock *c, uint32_t rate, uint32_t first_ts);
/* The timestamp of a picture captured at pts_us (wall clock), stamped at
 * the moment at: its capture on the line, above the last one even when the
 * times are equal or go back. */
uint32_t rtc_media_clock_picture(rtc_media_clock *c, uint64_t pts_us, rtc_media_moment at);
/* The timestamp of an audio frame of samples samples captured at pts_us
 * (wall clock), stamped at the moment at. It follows the last
 * frame's samples: contiguous samples keep contiguous timestamps however
 * late or bunched they are handed over, and none is dropped. Only a frame
 * captured half a frame or more after the samples so far end (samples
 * missing) moves the timestamps on to its capture, where *spurt is 1 (the
 * RTP marker, also for the first frame). A frame without a capture time
 * (pts_us 0) follows the last one. */
uint32_t rtc_media_clock_samples(rtc_media_clock *c, uint64_t pts_us, uint32_t samples, rtc_media_moment at,
                                 int *spurt);
/* The RTP time of the monotonic time mono_us, on the capture clock; -1
 * before the first frame. */
int rtc_media_clock_now(const rtc_media_clock *c, uint64_t mono_us, uint32_t *ts);
/* An SR for ssrc at wall time wall_ns (posix, UTC) and RTP time ts
 * followed by an SDES packet with the CNAME: the compound packet's length,
 * or -1 when it does not fit size (room for the SRTCP trailer is the
 * caller's). */
int rtc_media_clock_write_sr(const rtc_media_clock *c, uint32_t ssrc, uint64_t wall_ns, uint32_t ts,
                             const char *cname, uint8_t *buf, size_t size);

#endif
