/* Media queues of a browser session and the frame calls on them: pushed
 * video frames become packetized frames on the video frame list, pushed
 * PCMU frames become packets on the audio send list, received audio
 * packets wait on the audio receive list. Sending and receiving them is the
 * streaming state's. Internal header. */
#ifndef KOVA_P2P_MEDIA_H
#define KOVA_P2P_MEDIA_H

#include <pthread.h>

#include <atomic>

#include <srtp2/srtp.h>

#include "kova_p2p_dtls.h"
#include "kova_p2p_frame_list.h"
#include "kova_p2p_log.h"
#include "kova_p2p_media_clock.h"
#include "kova_p2p_misc.h"
#include "kova_p2p_rtp.h"

struct rtc_session_t;

enum { RTC_RTP_AUDIO = 0, RTC_RTP_AUDIO_RTX = 1, RTC_RTP_VIDEO = 2, RTC_RTP_VIDEO_RTX = 3 };

struct rtc_media_t {
    kova_p2p_rtp_session rtp[4];
    kova_p2p_rtc_frame_list_t *video;
    kova_p2p_rtc_packet_list_t *audio_recv;
    kova_p2p_rtc_packet_list_t *audio_send;
    pthread_mutex_t video_mutex; /* key-frame gate */
    uint32_t wait_key;
    /* The answer refused the kind's section: its frames are taken and
     * dropped, nothing is sent or asked for. Set by the worker once the
     * descriptions are negotiated; read by the pushing thread. */
    std::atomic<uint32_t> video_off{0}, audio_off{0};
    pthread_mutex_t audio_mutex; /* audio clock */
    uint32_t audio_started;
    rtc_media_clock audio_clock; /* 8 kHz; under audio_mutex */
    rtc_media_clock video_clock; /* 90 kHz; the worker's */
    uint64_t next_sr_ms;         /* monotonic; 0 before the first */
    pthread_mutex_t key_mutex;   /* key-frame requests (worker and caller) */
    uint64_t key_request_ms;     /* last key frame asked for (PLI, FIR, drops, a viewer's start); 0 none */
    uint32_t key_request_own;    /* the last one was the sender's own: 1 asked, 2 a key frame went out since */
    pthread_mutex_t drop_mutex; /* drop log limiter */
    uint64_t drop_log_ms;
    uint32_t drops_unlogged;
    std::atomic<uint64_t> frames_written, bytes_written, frames_read, bytes_read;
    std::atomic<uint64_t> first_video_ms, first_audio_ms;
    std::atomic<uint64_t> video_frames_written, video_bytes_written, audio_frames_written, audio_bytes_written;
    /* Incoming DTLS records, RTP and RTCP datagrams, filled by the packet
     * demultiplexer and drained by the session's states. */
    kova_p2p_msg_queue *dtls_q, *rtp_q, *rtcp_q;
    rtc_dtls_t *dtls;
    uint32_t dtls_inited;
    uint8_t key_in[RTC_SRTP_KEY_LEN], key_out[RTC_SRTP_KEY_LEN];
    srtp_t srtp_in, srtp_out;
    uint32_t srtp_created;
    uint64_t last_report;
    uint64_t last_video_pass_ms; /* monotonic, of the last video sending pass; 0 before the first */
    /* Sending and receiving counters of the worker (statistics report). */
    uint64_t video_send_bytes, audio_send_bytes, rtp_send_cnt, rtp_lost_cnt;
    uint64_t nack_success, nack_not_found, nack_time_limited, nack_budget_limited, nack_rtt_ms, nack_rtt_total;
    uint64_t audio_recv_cnt, audio_recv_bytes, first_recv_ms;
    /* Error lines about received datagrams (worker only). */
    kova_p2p_log_limit rx_log;
};

/* Sizes of a browser session's queues. */
#define RTC_VIDEO_FRAMES 100u
#define RTC_MEDIA_PACKET_SIZE 1500u
#define RTC_AUDIO_RECV_PACKETS 100u
#define RTC_AUDIO_RECV_SIZE 320u
#define RTC_AUDIO_SEND_PACKETS 50u
#define RTC_AUDIO_SEND_SIZE 500u

/* Now on the monotonic clock and on the wall clock that frames' capture
 * times come from, for stamping a frame on its stream's media clock. */
rtc_media_moment rtc_media_now();

/* Video frame list sizing from the encoder's bit rate: packets of a
 * second, the most packets kept, and the free packets trimming keeps. */
struct rtc_video_sizing {
    uint32_t per_second;
    uint32_t most;
    int32_t min_free;
};
rtc_video_sizing rtc_media_video_sizing(uint32_t bitrate_kbps);

/* Makes a browser session's queues and RTP contexts; 0 or -1. */
int rtc_media_create(rtc_session_t *s, uint32_t bitrate_kbps);
/* Closes every queue: pushes then fail with -EACCES. */
void rtc_media_close(rtc_session_t *s);
void rtc_media_destroy(rtc_session_t *s);
int rtc_media_recv_closed(rtc_session_t *s);
int rtc_media_push_frame(rtc_session_t *s, const kova_p2p_rtc_frame_t *frame);
int rtc_media_recv_frame(rtc_session_t *s, kova_p2p_rtc_frame_t *frame);

#endif
