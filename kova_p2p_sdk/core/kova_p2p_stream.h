/* The browser-session states after the path is up: DTLS-SRTP key
 * negotiation and streaming (SRTP media out with NACK and retransmission,
 * PCMU in, RTCP), the packet demultiplexer's browser branch, and the
 * session statistics (connection log and periodic report). Worker thread
 * only. Internal header. */
#ifndef KOVA_P2P_STREAM_H
#define KOVA_P2P_STREAM_H

#include <stdint.h>

#include "kova_p2p_frame_list.h"

struct rtc_session_t;
struct cJSON;

/* Records of at most this many bytes wait on each of a browser session's
 * DTLS, RTP and RTCP queues; later ones are dropped. */
#define RTC_MEDIA_QUEUE_BYTES 51200u
/* Handshake limit of the DTLS state. */
#define RTC_DTLS_LIMIT_MS 15000u
/* Streaming pacing: frames sent per tick of RTC_STREAM_TICK_MS (up to
 * 1,000 a second), and the age at which a frame is dropped rather than sent
 * late. A pass that comes later than a tick after the last one (the worker
 * waited for the processor) sends the frames of the ticks it missed as
 * well, at most RTC_STREAM_FRAMES_PER_PASS_MAX. */
#define RTC_STREAM_FRAMES_PER_TICK 5
#define RTC_STREAM_TICK_MS 5u
#define RTC_STREAM_FRAMES_PER_PASS_MAX 50u
#define RTC_STREAM_MAX_FRAME_AGE_MS 2000u
#define RTC_STREAM_REPORT_MS 5000u
#define RTC_RTP_MAX 1500u
/* Room kept behind an RTP packet for libsrtp's trailer. No MKI is ever
 * configured, so the trailer is the authentication tag alone (10 bytes for
 * AES128_CM_HMAC_SHA1_80); the largest tag any profile has is kept. A
 * 40 ms PCMU frame (320 bytes) fits the audio send pool's packets. */
#define RTC_SRTP_TRAILER_ROOM 16u

/* DTLS set-up of a browser session, from the connection set-up's first
 * call: takes a fresh identity (or the cache), puts its fingerprint into
 * the local description and makes the DTLS endpoint (client for a callee).
 * 0, or -1. */
int rtc_dtls_init(rtc_session_t *s);
int rtc_state_dtls_srtp_key_nego_handler(rtc_session_t *s);
/* Keys from the 60 exported bytes: SRTP sessions and RTP contexts. */
/* is_client: the session's DTLS endpoint (the keys are split by it). */
void rtc_dtls_derive_srtp(rtc_session_t *s, const uint8_t km[60], int is_client);

int rtc_state_stream_handler(rtc_session_t *s);
/* Browser branch of the packet demultiplexer. */
void rtc_media_on_packet(rtc_session_t *s, const uint8_t *data, int len);
int rtc_send_rtp(rtc_session_t *s, int retransmission, int is_video, rtc_packet *p);
int rtc_send_rtp_rtx(rtc_session_t *s, int retransmission, int is_video, rtc_packet *p);
void rtc_rtcp_log_report(uint8_t type, uint8_t count, const uint8_t *data, uint32_t length);
/* NACK handling of one generic NACK payload (FCI after the common header). */
void rtc_stream_handle_nack(rtc_session_t *s, const uint8_t *payload, uint32_t len);
/* A viewer's stream starts: the encoder is asked for a key frame (shares
 * the once-a-second limit of the peer's requests). 0, or -EAGAIN without
 * media. */
int rtc_stream_viewer_starts(rtc_session_t *s);
/* Calls the installed key-frame callback for session handle (on the async
 * task, never on the worker). */
void rtc_stream_deliver_key_frame_request(int handle);
/* The descriptions are negotiated: a kind whose section the answer refused
 * (no codec negotiated) carries nothing from here on. */
void rtc_stream_take_sections(rtc_session_t *s);

/* Statistics. */
void ctx_session_upload_log_connection(rtc_session_t *s);
/* The connection log text (caller frees with cJSON_free), or null. */
char *ctx_session_build_log_connection(rtc_session_t *s);
void ctx_session_upload_log_connection_handshake(rtc_session_t *s, struct cJSON *obj);
/* The report message text (caller frees with cJSON_free), or null. */
char *rtc_stream_build_report(rtc_session_t *s, uint64_t now);
void rtc_stream_send_report(rtc_session_t *s, uint64_t now);
/* A token's JSON with every credential replaced by "***". */
struct cJSON *rtc_stats_masked_token(const char *text);

#endif
