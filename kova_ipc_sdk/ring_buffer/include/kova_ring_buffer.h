/*
 * The media ring buffer: the single hand-over between the capture threads
 * and every consumer of live media. Per channel one writer appends encoded
 * frames; up to RING_BUFFER_MAX_USERS readers follow it, each through its
 * own fixed user index, are moved to the newest key frame when the writer
 * comes too close, and can be placed in the past for pre-recording.
 *
 * Nothing is locked. The writer never blocks. A frame returned to a reader
 * is that reader's own copy, checked after the copy against the writer's
 * progress: a reader is never handed bytes that the writer overwrote. The
 * returned record and its data stay valid until the same user's next call
 * on the same channel (for the finders: the calling thread's next finder
 * call on that channel).
 *
 * Waits inside the readers end after RING_BUFFER_WAIT_LIMIT_MS with "none";
 * callers retry in their own loops.
 */
#ifndef KOVA_RING_BUFFER_H
#define KOVA_RING_BUFFER_H

#include <stdint.h>

#include "kova/media_types.h"
#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RING_BUFFER_CHANNEL_COUNT 16
#define RING_BUFFER_MAX_VIDEO_CHANNEL 7
#define RING_BUFFER_FIRST_AUDIO_CHANNEL 9
#define RING_BUFFER_MAX_SECS 10
#define RING_BUFFER_MAX_BITRATE 2048 /* kbit/s */
/* Video pools (and the buffers of what reads them whole) hold their seconds
 * at this many times the declared rate: encoders overshoot it. */
#define RING_BUFFER_VIDEO_RATE_FACTOR 2
#define RING_BUFFER_MAX_FPS 120
#define RING_BUFFER_WAIT_LIMIT_MS 2000

/* User indices: each consumer always reads with its own index, on the video
 * channel it reads and on audio channel 9. P2P live sessions sit above the
 * WebRTC sessions so that six P2P slots and four WebRTC entries can never
 * share an index. */
#define RING_BUFFER_MAX_USERS 32
#define RING_BUFFER_USER_SD_STORAGE 0
#define RING_BUFFER_USER_CLOUD_STORAGE 1
#define RING_BUFFER_USER_VIDEO_MSG 4
#define RING_BUFFER_USER_WEBRTC_BASE 10 /* + session entry 0..3 */
#define RING_BUFFER_USER_STREAMER 15
#define RING_BUFFER_USER_P2P_LIVE_BASE 16 /* + session index 0..5 */

/* Reader states (RingBufferUser.status). */
#define RING_BUFFER_USER_NEW 0
#define RING_BUFFER_USER_FOLLOWING 1
#define RING_BUFFER_USER_ANCHORED 4

/* Frame flags (RingBufferNode.flags). A stand-in is the stored black key
 * frame that takes a picture's place while nobody watches or the encoders
 * are silent: viewers get it, recordings pass it over. */
#define RING_BUFFER_FRAME_STAND_IN 1u

/* One frame as handed to a reader. */
typedef struct {
    uint32_t index;     /* the node's index in the channel's table */
    uint32_t type;      /* MEDIA_FRAME_TYPE_* */
    uint8_t *data;      /* the frame's bytes (the reader's copy) */
    uint32_t size;      /* bytes */
    uint64_t pts;       /* the writer's presentation time, us */
    uint64_t timestamp; /* posix ms at capture (see append_captured) */
    uint32_t seq_no;    /* the channel's sequence number, 1, 2, ...; 0 = never written */
    uint32_t flags;     /* RING_BUFFER_FRAME_* */
    uint32_t reserved;
    uint32_t global_seq; /* the global append counter after this append */
} RingBufferNode;

/* A reader's position in one channel. */
typedef struct {
    uint32_t index;  /* node read last, or anchored on */
    uint32_t seq_no; /* sequence number of the frame returned last */
    uint32_t status; /* RING_BUFFER_USER_* */
    uint32_t reserved;
} RingBufferUser;

typedef void (*ring_buffer_key_frame_request_cb)(uint32_t channel);

/* Per user index: the global sequence of the video frame the user was last
 * anchored on; consumed by kova_ipc_ring_buffer_sync_audio_channel. Read and
 * written with atomic word accesses. */
extern uint32_t g_userSyncSeq[RING_BUFFER_MAX_USERS];

op_ret kova_ipc_ring_buffer_init(uint32_t channel, uint32_t bitrate, uint32_t fps, uint32_t max_secs,
                                 ring_buffer_key_frame_request_cb key_frame_request);
op_ret kova_ipc_ring_buffer_append_data(uint32_t channel, const uint8_t *data, uint32_t size, uint32_t type,
                                        uint64_t pts);
/* The same with the frame's flags (RING_BUFFER_FRAME_*). */
op_ret kova_ipc_ring_buffer_append_flagged(uint32_t channel, const uint8_t *data, uint32_t size, uint32_t type,
                                           uint64_t pts, uint32_t flags);
/* The same with the time the frame was captured (posix ms, on the clock of
 * the frames' timestamps, uni_time_get_frame_ms): the frame's timestamp, so
 * that frames appended late or in a burst keep the times they were taken
 * at. 0, a time ahead of now or one more than 2 s old give the time of the
 * append; a time before the channel's previous frame gives that frame's,
 * unless that one is ahead of now (the clock was set back). */
op_ret kova_ipc_ring_buffer_append_captured(uint32_t channel, const uint8_t *data, uint32_t size, uint32_t type,
                                            uint64_t pts, uint32_t flags, uint64_t capture_ms);

/* Waiting for the writers. A reader takes the mark before it reads, and
 * when the reads return nothing waits with that mark: the wait returns once
 * a frame was appended since the mark to a channel in channel_mask (bit n
 * for channel n), once wait_ms have passed on the monotonic clock, after
 * kova_ipc_ring_buffer_wake_readers, or early; the reader then reads again.
 * An appending writer takes no lock and makes a wake-up call only while a
 * reader of its channel waits. */
uint32_t kova_ipc_ring_buffer_append_mark(void);
void kova_ipc_ring_buffer_wait_append(uint32_t channel_mask, uint32_t mark, uint32_t wait_ms);
/* Ends every wait now, and every wait whose mark was taken before this call
 * (a reader's thread is being stopped). */
void kova_ipc_ring_buffer_wake_readers(void);

RingBufferNode *kova_ipc_ring_buffer_get_video_frame(uint32_t channel, uint32_t user, int retry);
RingBufferNode *kova_ipc_ring_buffer_get_audio_frame(uint32_t channel, uint32_t user, int retry);

op_ret kova_ipc_ring_buffer_anchor_user(uint32_t channel, uint32_t user, uint32_t frames_back, int newer_only);
RingBufferNode *kova_ipc_ring_buffer_get_pre_video_frame(uint32_t channel, uint32_t user, uint32_t frames_back);
RingBufferNode *kova_ipc_ring_buffer_get_pre_audio_frame(uint32_t channel, uint32_t user, uint32_t frames_back);
RingBufferNode *kova_ipc_ring_buffer_find_pre_video_by_frame(uint32_t channel, uint32_t frames_back);
RingBufferNode *kova_ipc_ring_buffer_find_pre_audio_by_frame(uint32_t channel, uint32_t frames_back);
void kova_ipc_ring_buffer_anchor_user_to_node(uint32_t channel, uint32_t user, const RingBufferNode *node);
/* Waits for the next frame of the type newer than seq_no; the user is
 * anchored on it (its next read returns it). None after the wait limit. */
RingBufferNode *kova_ipc_ring_buffer_get_next_target_frame(uint32_t channel, uint32_t user, uint32_t seq_no,
                                                           uint32_t type);
op_ret kova_ipc_ring_buffer_sync_audio_channel(uint32_t user);
/* Asks the user's reader to start again at the newest key frame on its
 * next read; safe from any thread. */
void kova_ipc_ring_buffer_clean_user_state(uint32_t channel, uint32_t user);
int kova_ipc_ring_buffer_if_delay(uint32_t channel, uint32_t user);

int kova_ipc_ring_buffer_get_max_buf_secs(void);
int kova_ipc_ring_buffer_get_max_frame_size(void);
int kova_ipc_ring_buffer_get_video_num(void);

#ifdef __cplusplus
}
#endif

#endif
