/* The RTP clock of one sending stream and its sender report: RTP
 * timestamps from the capture times of the frames (video: strictly
 * increasing, so that no two pictures share one; audio: counting samples
 * while they keep within a frame of the capture times), the RTP time of any
 * moment on the monotonic clock, and the RTCP sender report (RFC 3550
 * 6.4.1, with an SDES CNAME) that pairs it with the wall clock. A pure
 * unit: numbers in, numbers and bytes out. */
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

typedef struct rtc_media_clock {
    uint32_t rate; /* ticks per second */
    int started;
    /* A capture time and its RTP timestamp: the line every frame's
     * timestamp keeps to, until the capture clock steps. */
    uint64_t anchor_pts_us;
    uint32_t anchor_ts;
    /* The monotonic time minus the capture time of the least delayed
     * recent frame: where on the monotonic clock a capture time lies. */
    rtc_media_window mono_minus_pts;
    /* How far recent timestamps lie ahead of their capture on the line, in
     * ticks (at most a frame): sender reports go by the furthest, so that
     * no frame maps to a moment after its capture. */
    rtc_media_window ahead;
    uint64_t last_pts_us;
    uint32_t last_ts;
    uint32_t next_ts; /* audio: the timestamp that follows the last frame */
    uint32_t packets, octets; /* sent, for the sender report */
} rtc_media_clock;

/* A capture time further on than this from the last one (a step of the
 * clock the times come from) starts the mapping anew; a smaller step on is
 * a pause in capture, which the timestamps keep. */
#define RTC_MEDIA_CLOCK_JUMP_US 10000000ull
/* A capture time this far or further back from the last one is a step of
 * the clock too; a smaller step back is jitter. */
#define RTC_MEDIA_CLOCK_BACK_US 1000000ull
/* The length of one window of rtc_media_window. */
#define RTC_MEDIA_CLOCK_WINDOW_US 5000000ull

void rtc_media_clock_init(rtc_media_clock *c, uint32_t rate, uint32_t first_ts);
/* The timestamp of a picture captured at pts_us, stamped at mono_us: its
 * capture on the line, above the last one even when the times are equal
 * or go back. */
uint32_t rtc_media_clock_picture(rtc_media_clock *c, uint64_t pts_us, uint64_t mono_us);
/* An audio frame of samples samples captured at pts_us, stamped at
 * mono_us. Its timestamp follows the last frame's samples while that lies
 * within a frame of its capture on the line; a frame captured later than
 * that starts a talk spurt at its capture (*spurt 1, the RTP marker, also
 * for the first frame). 0 with *ts set; 1 when the frame was captured a
 * frame or more before the end of the audio already stamped (a source
 * that stalled and then handed over what it held with late capture
 * times): it has no place on the timeline and is not to be sent. A frame
 * without a capture time (pts_us 0) follows the last one. */
int rtc_media_clock_samples(rtc_media_clock *c, uint64_t pts_us, uint32_t samples, uint64_t mono_us, uint32_t *ts,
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
