/* Peer-to-peer media transport: start-up, sessions, data channels and media
 * frames. Every call but the version and capability queries returns -1
 * while the transport is not initialised. */
#ifndef KOVA_P2P_RTC_H
#define KOVA_P2P_RTC_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVA_P2P_RTC_API_VERSION 0xF4030301u
#define KOVA_P2P_RTC_MAX_CHANNELS 8

typedef int (*kova_p2p_rtc_signaling_cb)(const char *to, const char *json, int len);
typedef int (*kova_p2p_rtc_moto_signaling_cb)(const char *moto_id, const char *json, int len);
typedef int (*kova_p2p_lan_signaling_cb)(const char *to, const char *json, int len);
/* The log callback takes texts shorter than this many bytes; a longer log
 * reaches it in parts, each headed "[part i/n] ". */
#define KOVA_P2P_RTC_LOG_CB_MAX 5120
typedef int (*kova_p2p_rtc_log_cb)(const char *json, int len);
typedef int (*kova_p2p_rtc_auth_cb)(const char *local_id, int len, const char *auth, int auth_len);
typedef int (*kova_p2p_hw_aes_create)(void **handle, const char *mode, const char *op,
                                      const uint8_t *key, int key_bits);
typedef int (*kova_p2p_hw_aes_destroy)(void *handle);
typedef int (*kova_p2p_hw_aes_encrypt)(void *handle, int len, const uint8_t *iv, const uint8_t *in,
                                       uint8_t *out);
typedef int (*kova_p2p_hw_aes_decrypt)(void *handle, int len, const uint8_t *iv, const uint8_t *in,
                                       uint8_t *out);

typedef struct {
    kova_p2p_hw_aes_create on_create;
    kova_p2p_hw_aes_destroy on_destroy;
    kova_p2p_hw_aes_encrypt on_encrypt;
    kova_p2p_hw_aes_decrypt on_decrypt;
} kova_p2p_rtc_aes_cb_t;

typedef struct {
    kova_p2p_rtc_signaling_cb signaling;
    kova_p2p_rtc_moto_signaling_cb moto_signaling;
    kova_p2p_lan_signaling_cb lan_signaling;
    kova_p2p_rtc_log_cb log;
    kova_p2p_rtc_auth_cb auth;
    kova_p2p_rtc_aes_cb_t aes;
} kova_p2p_rtc_cb_t;

typedef struct {
    char local_id[80];
    kova_p2p_rtc_cb_t cb;
    uint32_t max_channel_number;
    uint32_t max_session_number;
    uint32_t max_send_buffer_size[KOVA_P2P_RTC_MAX_CHANNELS];
    uint32_t max_recv_buffer_size[KOVA_P2P_RTC_MAX_CHANNELS];
    uint32_t video_bitrate_kbps;
} kova_p2p_rtc_options_t;

typedef struct {
    int32_t handle;
    uint32_t is_webrtc;
    char audio_codec[64];
    uint32_t audio_sample_rate;
    uint32_t audio_channels;
    char video_codec[64];
    uint32_t video_clock_rate;
    char trace_id[128];
    char session_id[64];
    char sub_dev_id[64];
    uint32_t stream_type;
} kova_p2p_rtc_session_info_t;

typedef struct {
    uint8_t *data;
    uint32_t size; /* capacity of data when receiving */
    uint32_t length;
    uint64_t pts;
    uint64_t timestamp;
    uint32_t type; /* 0 audio, 1 video frame, 2 video key frame */
} kova_p2p_rtc_frame_t;

uint32_t kova_p2p_rtc_get_api_version(void);
int kova_p2p_rtc_get_skill(void);
int kova_p2p_rtc_init(const kova_p2p_rtc_options_t *opts);
/* The transport's log lines also go to a file the application opened, each
 * line whose level is at least what level_of() gives at the time (0 trace,
 * 1 debug, 2 info, 3 warn, 4 error, 5 fatal); the standard error stream
 * keeps its own level. NULL stops it. Works before and after
 * kova_p2p_rtc_init; the file stays the caller's. */
typedef int (*kova_p2p_rtc_log_level_fn)(void);
void kova_p2p_rtc_set_log_file(FILE *fp, kova_p2p_rtc_log_level_fn level_of);
int kova_p2p_rtc_deinit(void);
int kova_p2p_rtc_is_inited(void);

/* lan_mode is 0 or 1 (-EINVAL otherwise); timeout_ms is clamped to [1000, 30000]. */
int kova_p2p_rtc_connect(const char *remote_id, const char *token, int token_len, const char *trace_id,
                         int lan_mode, int timeout_ms);
int kova_p2p_rtc_listen(void);
int kova_p2p_rtc_break_listen(void);
int kova_p2p_rtc_break_connect(void);
int kova_p2p_rtc_close(int handle, int reason);
int kova_p2p_rtc_set_signaling(int source, const char *json, int len);
int kova_p2p_rtc_set_signaling_v2(int source, const char *json, int len, const char *user_str);
int kova_p2p_rtc_get_signaling_user_string(int source, const char *json, int len, char *out, int out_size);
int kova_p2p_rtc_reset_local_id(const char *local_id);
int kova_p2p_rtc_set_remote_online(const char *remote_id);
int kova_p2p_rtc_get_session_info(int handle, kova_p2p_rtc_session_info_t *info);
int kova_p2p_rtc_check_session(int handle);
int kova_p2p_rtc_send(int handle, uint32_t channel, const void *data, int len, int timeout_ms);
int kova_p2p_rtc_send_reserved_channel(int handle, const void *data, int len, int timeout_ms);
int kova_p2p_rtc_recv(int handle, uint32_t channel, void *buf, int *len, int timeout_ms);
int kova_p2p_rtc_recv_reserved_channel(int handle, void *buf, int *len, int timeout_ms);
int kova_p2p_rtc_check_buffer(int handle, uint32_t channel, int *send_q, int *recv_q);
int kova_p2p_rtc_check_send_pending(int handle, uint32_t channel);
int kova_p2p_rtc_push_frame(int handle, const kova_p2p_rtc_frame_t *frame);
int kova_p2p_rtc_recv_frame(int handle, kova_p2p_rtc_frame_t *frame);
/* A browser session's peer asked for a key frame (RTCP PLI or FIR); asked
 * at most once a second per session, from the transport's worker thread,
 * which the callback must not hold up. Installed by the session server at
 * start-up; null removes it. */
typedef void (*kova_p2p_rtc_key_frame_cb)(int handle);
void kova_p2p_rtc_set_key_frame_cb(kova_p2p_rtc_key_frame_cb cb);
/* A browser session's viewer starts its stream (or starts it again): the
 * encoder is asked for a key frame through the key-frame callback, within
 * the same once-a-second limit per session as the peer's requests, so the
 * first picture does not wait for the encoder's next one. 0; -EAGAIN when
 * the handle names no browser session. */
int kova_p2p_rtc_request_key_frame(int handle);
/* The station's wall clock (board_wall_ns) minus UTC, in milliseconds: a
 * station whose clock runs in local time says by how much, so that the
 * wall-clock times the transport sends (the NTP time of RTCP sender
 * reports) are UTC. Installed by the session server at start-up; without
 * one (null) the wall clock is taken for UTC. */
typedef int64_t (*kova_p2p_rtc_utc_offset_cb)(void);
void kova_p2p_rtc_set_utc_offset_cb(kova_p2p_rtc_utc_offset_cb cb);

#ifdef __cplusplus
}
#endif
#endif
