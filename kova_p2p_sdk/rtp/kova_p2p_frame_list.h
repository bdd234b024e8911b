/* Frame lists and packet lists of browser sessions: pushed video frames
 * cut into RTP packets, kept findable by sequence number for NACK and
 * trimmed by age and by packet-pool pressure; single packets (audio) on
 * plain packet lists. Each list has its own lock and close flag.
 * Once a frame that was never sent is dropped, the pictures after it
 * cannot be decoded: the list then drops every unsent frame up to the
 * next key frame and waits for one (P frames pushed meanwhile are
 * dropped), so the receiver never gets a picture whose reference it
 * lacks. */
#ifndef KOVA_P2P_FRAME_LIST_H
#define KOVA_P2P_FRAME_LIST_H

#include <pthread.h>
#include <stdint.h>

#include "kova_p2p_pool.h"
#include "kova_p2p_rtc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One RTP packet in a pool node; the payload follows the header area. */
typedef struct rtc_packet {
    kova_p2p_link link;
    uint32_t capacity;   /* the pool's node size */
    uint32_t total_len;  /* RTP header plus payload */
    uint32_t hdr_len;    /* 12 */
    uint32_t sender_word;
    uint32_t payload_len;
    uint32_t marker;     /* 1 on the last packet of a frame */
    uint32_t retransmit; /* retransmissions still allowed */
    uint32_t sent_count;
    uint32_t sent_flags;
    uint64_t sent_time;
    uint64_t extseq; /* the plain 16-bit RTP sequence number, set when first sent */
    uint32_t rtx_interval; /* least ms between two sendings once retransmitted; 0 before */
    uint8_t hdr[12];
    uint8_t payload[];
} rtc_packet;

/* Bytes of a packet record ahead of the payload (fields and header area). */
#define RTC_PACKET_OVERHEAD ((uint32_t)offsetof(rtc_packet, hdr))

typedef struct packetized_frame {
    kova_p2p_link link;
    rtc_packet *current;
    uint32_t type; /* 1 P frame, 2 I frame */
    uint32_t length;
    uint64_t timestamp;
    uint64_t pts_ms;
    uint64_t pts_us;  /* presentation time, as pushed */
    uint32_t rtp_ts;  /* 90 kHz, set when its first packet goes */
    uint32_t stamped; /* rtp_ts is set */
    kova_p2p_link packets;
    uint32_t number;
    int32_t sender_word;
    uint32_t packet_count;
} packetized_frame;

typedef struct kova_p2p_rtc_frame_list_t {
    kova_p2p_link frames;
    packetized_frame *current;
    pthread_mutex_t lock;
    kova_p2p_memory_pool *packet_pool;
    kova_p2p_memory_pool *frame_pool;
    uint32_t closed;
    uint32_t closed_logged; /* a refusal since the close was logged */
    uint64_t newest_pts;
    uint64_t frame_counter;
    rtc_packet **seq_index;
    uint32_t seq_mask;
    int32_t min_free;
    uint32_t wait_key;      /* an unsent frame was dropped: P frames go until a key frame */
    uint32_t waited_drops;  /* P frames dropped at push while waiting */
} kova_p2p_rtc_frame_list_t;

typedef struct kova_p2p_rtc_packet_list_t {
    kova_p2p_link packets;
    pthread_mutex_t lock;
    uint32_t count;
    uint32_t pool_size;
    uint32_t closed;
    uint32_t closed_logged; /* a refusal since the close was logged */
    kova_p2p_memory_pool *pool;
} kova_p2p_rtc_packet_list_t;

kova_p2p_rtc_frame_list_t *kova_p2p_rtc_frame_list_create(uint32_t frames, uint32_t packets, int32_t min_free,
                                                          uint32_t packet_size);
void kova_p2p_rtc_frame_list_destroy(kova_p2p_rtc_frame_list_t *list);
/* 0: the list owns the frame (a P frame while the list waits for a key
 * frame is dropped at once); -1: refused (closed), the caller keeps it. */
int kova_p2p_rtc_frame_list_push(kova_p2p_rtc_frame_list_t *list, packetized_frame *frame);
int kova_p2p_rtc_frame_list_pop(kova_p2p_rtc_frame_list_t *list, packetized_frame **out);
packetized_frame *kova_p2p_rtc_frame_list_current(kova_p2p_rtc_frame_list_t *list);
void kova_p2p_rtc_frame_list_next(kova_p2p_rtc_frame_list_t *list);
/* Caller holds the list's lock. */
packetized_frame *kova_p2p_rtc_frame_list_first(kova_p2p_rtc_frame_list_t *list);
/* Drops frames max_age_ms behind the newest or while the packet pool has
 * fewer than min_free nodes; returns how many of them were never sent
 * (each such drop also drops the unsent frames up to the next key frame,
 * counted too). */
uint32_t kova_p2p_rtc_frame_list_check_limit(kova_p2p_rtc_frame_list_t *list, uint64_t max_age_ms);
/* A frame was lost before it reached the list: unsent P frames are
 * dropped until the next key frame. */
void kova_p2p_rtc_frame_list_skip_to_key(kova_p2p_rtc_frame_list_t *list);
/* 1 while the list waits for a key frame, 0 otherwise. */
int kova_p2p_rtc_frame_list_waits_for_key(kova_p2p_rtc_frame_list_t *list);
int kova_p2p_rtc_frame_list_get_packet(kova_p2p_rtc_frame_list_t *list, uint32_t seq, rtc_packet **out);
int kova_p2p_rtc_frame_list_set_packet(kova_p2p_rtc_frame_list_t *list, uint32_t seq, rtc_packet *packet);
void kova_p2p_rtc_frame_list_set_close(kova_p2p_rtc_frame_list_t *list);
int kova_p2p_rtc_frame_list_is_closed(kova_p2p_rtc_frame_list_t *list);
uint32_t kova_p2p_rtc_frame_list_index_size(const kova_p2p_rtc_frame_list_t *list);

packetized_frame *kova_p2p_rtc_packetize_frame(kova_p2p_memory_pool *pool, const kova_p2p_rtc_frame_t *frame);
void kova_p2p_rtc_packetized_frame_destroy(kova_p2p_rtc_frame_list_t *list, packetized_frame *frame);
rtc_packet *kova_p2p_rtc_packetized_frame_first_packet(packetized_frame *frame);
rtc_packet *kova_p2p_rtc_packetized_frame_last_packet(packetized_frame *frame);
rtc_packet *kova_p2p_rtc_packetized_frame_current_packet(packetized_frame *frame);
void kova_p2p_rtc_packetized_frame_next_packet(packetized_frame *frame);
void kova_p2p_rtc_packetized_frame_dump(packetized_frame *frame);
void kova_p2p_rtc_packet_dump(rtc_packet *packet);

kova_p2p_rtc_packet_list_t *kova_p2p_rtc_packet_list_create(uint32_t count, uint32_t packet_size);
void kova_p2p_rtc_packet_list_destroy(kova_p2p_rtc_packet_list_t *list);
int kova_p2p_rtc_packet_list_push(kova_p2p_rtc_packet_list_t *list, rtc_packet *packet);
int kova_p2p_rtc_packet_list_pop(kova_p2p_rtc_packet_list_t *list, rtc_packet **out);
/* Caller holds the list's lock. */
void kova_p2p_rtc_packet_list_append(kova_p2p_rtc_packet_list_t *list, rtc_packet *packet);
rtc_packet *kova_p2p_rtc_packet_list_unlink_first(kova_p2p_rtc_packet_list_t *list);
void kova_p2p_rtc_packet_list_set_close(kova_p2p_rtc_packet_list_t *list);
int kova_p2p_rtc_packet_list_is_closed(kova_p2p_rtc_packet_list_t *list);

#ifdef __cplusplus
}
#endif
#endif
