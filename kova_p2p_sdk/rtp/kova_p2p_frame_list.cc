/* Frame lists, packetized frames and packet lists of browser sessions. */
#include "kova_p2p_frame_list.h"

#include <cstdlib>
#include <cstring>

#include "kova_p2p_h264.h"
#include "kova_p2p_lock.h"
#include "kova_p2p_log.h"
#include "kova_p2p_rtp.h"

#define FL_SRC "src/kova_frame_list"

namespace {

using kova_p2p::Lock;

constexpr uint32_t kFrameNodeSize = 96;
constexpr uint32_t kMaxIndexed = 4096;

/* Smallest power of two (at least 2) not below packets, for 2..4096
 * packets; a single slot otherwise. */
uint32_t index_entries(uint32_t packets) {
    // 200 packets give 256 entries and 256 also give 256, while 1 or 5000 give a single slot. A
    // power of two lets seq & seq_mask stand in for a modulo.
    if (packets < 2 || packets > kMaxIndexed) return 1;
    uint32_t n = 2;
    while (n < packets) n <<= 1;
    return n;
}

packetized_frame *frame_of(kova_p2p_link *l) { return KOVA_P2P_CONTAINER(l, packetized_frame, link); }
rtc_packet *packet_of(kova_p2p_link *l) { return KOVA_P2P_CONTAINER(l, rtc_packet, link); }

// Numbers start at 1. newest_pts is the pts of the frame appended last, not the highest seen,
// which is how check_limit notices a pts that jumped back. The caller holds the lock.
void frame_list_append(kova_p2p_rtc_frame_list_t *list, packetized_frame *f) {
    list->frame_counter++;
    f->number = (uint32_t)list->frame_counter;
    list->newest_pts = f->pts_ms;
    kova_p2p_link_add_tail(&list->frames, &f->link);
    P2P_LOGT(FL_SRC, "frame %u: %llu ms, %u bytes, %u packets\n", f->number, (unsigned long long)f->pts_ms, f->length,
             f->packet_count);
}

/* Unlinks a frame that is on the list; the current frame moves on to the
 * next one so the sender never holds a frame that left the list. */
void frame_list_unlink(kova_p2p_rtc_frame_list_t *list, packetized_frame *f) {
    if (list->current == f) {
        kova_p2p_link *n = f->link.next;
        // Null when f was the last one: nothing is unsent then, and the next push sets current
        // again.
        list->current = n == &list->frames ? nullptr : frame_of(n);
    }
    kova_p2p_link_del(&f->link);
}

/* Drops unsent P frames from the head of the unsent part while the list
 * waits for a key frame; a key frame there ends the wait. Frames before
 * the current one went out already and stay for NACK. */
uint32_t frame_list_skip_unsent(kova_p2p_rtc_frame_list_t *list) {
    uint32_t n = 0;
    // With P6, P7, K8 and P9 unsent, P6 and P7 are destroyed, K8 becomes current and ends the
    // wait, and the result is 2. Without a key frame the unsent part empties and wait_key stays
    // set for push to act on.
    while (list->wait_key && list->current) {
        packetized_frame *f = list->current;
        if (f->type == 2) {
            list->wait_key = 0;
            break;
        }
        // Also moves current on, which is what makes the loop advance.
        frame_list_unlink(list, f);
        kova_p2p_rtc_packetized_frame_destroy(list, f);
        n++;
    }
    return n;
}

/* A closed list refuses every call; the callers go on calling until they
 * see it (every few ms), so the refusal is logged once. Under the lock. */
void refused_closed(uint32_t *logged) {
    if (*logged) return;
    *logged = 1;
    P2P_LOGW(FL_SRC, "frame list closed\n");
}

}  // namespace

extern "C" {

kova_p2p_rtc_frame_list_t *kova_p2p_rtc_frame_list_create(uint32_t frames, uint32_t packets, int32_t min_free,
                                                          uint32_t packet_size) {
    auto *list = static_cast<kova_p2p_rtc_frame_list_t *>(kova_p2p_zmalloc(sizeof(kova_p2p_rtc_frame_list_t)));
    if (!list) {
        P2P_LOGE(FL_SRC, "frame list: create list failed (malloc)\n");
        return nullptr;
    }
    kova_p2p_link_init(&list->frames);
    pthread_mutex_init(&list->lock, nullptr);
    list->min_free = min_free;
    uint32_t entries = index_entries(packets);
    // The entry count is a power of two, so this is a mask of low bits: 256 entries give 255.
    list->seq_mask = entries - 1;
    list->packet_pool = kova_p2p_memory_pool_create(packets, packet_size);
    list->frame_pool = kova_p2p_memory_pool_create(frames, kFrameNodeSize);
    list->seq_index = static_cast<rtc_packet **>(calloc(entries, sizeof(rtc_packet *)));
    if (!list->packet_pool || !list->frame_pool || !list->seq_index) {
        P2P_LOGE(FL_SRC, "frame list: create list failed\n");
        kova_p2p_rtc_frame_list_destroy(list);
        return nullptr;
    }
    return list;
}

// No other thread may still use the list, since the mutex goes first and the rest runs without it.
// Frames go before the pools and seq_index, because destroying a frame returns its packets to
// their pool and clears their index slots.
void kova_p2p_rtc_frame_list_destroy(kova_p2p_rtc_frame_list_t *list) {
    if (!list) return;
    pthread_mutex_destroy(&list->lock);
    while (!kova_p2p_link_empty(&list->frames)) {
        packetized_frame *f = frame_of(list->frames.next);
        kova_p2p_link_del(&f->link);
        kova_p2p_rtc_packetized_frame_destroy(list, f);
    }
    kova_p2p_memory_pool_destroy(list->packet_pool);
    kova_p2p_memory_pool_destroy(list->frame_pool);
    free(list->seq_index);
    kova_p2p_free(list);
}

// On 0 the list has taken the frame, even if it was dropped while waiting for a key frame, so the
// caller must not touch it again. On -1 the frame still belongs to the caller.
int kova_p2p_rtc_frame_list_push(kova_p2p_rtc_frame_list_t *list, packetized_frame *frame) {
    if (!list || !frame) return -1;
    Lock l(&list->lock);
    if (list->closed) {
        refused_closed(&list->closed_logged);
        return -1;
    }
    if (list->wait_key && frame->type != 2) {
        list->waited_drops++;
        // The frame never joined this list, so there is no index slot to clear.
        kova_p2p_rtc_packetized_frame_destroy(nullptr, frame);
        return 0;
    }
    if (list->wait_key) {
        P2P_LOGI(FL_SRC, "frame list: key frame after %u dropped frames\n", list->waited_drops);
        list->wait_key = 0;
        list->waited_drops = 0;
    }
    frame_list_append(list, frame);
    // A null current means that everything listed has been sent, so this frame is the first unsent
    // one; otherwise it queues behind the others.
    if (!list->current) list->current = frame;
    return 0;
}

// Takes the oldest frame, sent or not. An empty list is no error: the result is 0 with a null
// *out, while -1 means closed. The caller owns the frame and should destroy it with this list, so
// that the index slots of its packets are cleared.
int kova_p2p_rtc_frame_list_pop(kova_p2p_rtc_frame_list_t *list, packetized_frame **out) {
    if (out) *out = nullptr;
    if (!list) return -1;
    Lock l(&list->lock);
    if (list->closed) {
        refused_closed(&list->closed_logged);
        return -1;
    }
    packetized_frame *f = kova_p2p_rtc_frame_list_first(list);
    if (f) frame_list_unlink(list, f);
    if (out) *out = f;
    return 0;
}

// The lock covers only the reading of the pointer. The list still owns the frame, and a later
// check_limit or skip_to_key can free it, so do not keep the result across those calls.
packetized_frame *kova_p2p_rtc_frame_list_current(kova_p2p_rtc_frame_list_t *list) {
    Lock l(&list->lock);
    return list->current;
}

// The frame passed over stays on the list, so get_packet can still find its packets for resending
// until check_limit removes it.
void kova_p2p_rtc_frame_list_next(kova_p2p_rtc_frame_list_t *list) {
    Lock l(&list->lock);
    if (!list->current) return;
    kova_p2p_link *n = list->current->link.next;
    list->current = n == &list->frames ? nullptr : frame_of(n);
}

// Takes no lock, because pop and check_limit call it with the lock already held.
packetized_frame *kova_p2p_rtc_frame_list_first(kova_p2p_rtc_frame_list_t *list) {
    return kova_p2p_link_empty(&list->frames) ? nullptr : frame_of(list->frames.next);
}

// Removes frames from the old end until the oldest is younger than max_age_ms and at least
// min_free packet nodes are free. With newest_pts 5000 and a limit of 1500, a frame at 3500 goes,
// as its age is not below the limit, and one at 3501 may stay. The result counts only unsent
// frames; sent ones kept for resending go uncounted.
uint32_t kova_p2p_rtc_frame_list_check_limit(kova_p2p_rtc_frame_list_t *list, uint64_t max_age_ms) {
    Lock l(&list->lock);
    uint32_t unsent = 0;
    while (packetized_frame *f = kova_p2p_rtc_frame_list_first(list)) {
        // Unsigned on purpose: a pts that went backwards (an encoder restart)
        // makes every older frame look ancient, and the next key frame
        // starts the list afresh.
        uint64_t age = list->newest_pts - f->pts_ms;
        int64_t free_nodes = kova_p2p_memory_pool_free_count(list->packet_pool);
        if (age < max_age_ms && free_nodes >= list->min_free) break;
        if (f == list->current) {
            // The pictures after an unsent one refer to it.
            list->wait_key = 1;
            unsent++;
        }
        frame_list_unlink(list, f);
        kova_p2p_rtc_packetized_frame_destroy(list, f);
        // Moves on to the next key frame at once. The loop then measures that frame too: if it is
        // also too old, it is dropped and the wait starts again.
        unsent += frame_list_skip_unsent(list);
    }
    if (unsent)
        P2P_LOGW(FL_SRC, "frame list: %u unsent frames dropped (sender behind), %s\n", unsent,
                 list->wait_key ? "waiting for a key frame" : "going on at a key frame");
    return unsent;
}

// If current is already a key frame, nothing is dropped and the wait ends at once. With nothing
// unsent the flag stays set, and push discards frames until a key frame comes.
void kova_p2p_rtc_frame_list_skip_to_key(kova_p2p_rtc_frame_list_t *list) {
    Lock l(&list->lock);
    list->wait_key = 1;
    frame_list_skip_unsent(list);
}

int kova_p2p_rtc_frame_list_waits_for_key(kova_p2p_rtc_frame_list_t *list) {
    Lock l(&list->lock);
    return list->wait_key ? 1 : 0;
}

int kova_p2p_rtc_frame_list_get_packet(kova_p2p_rtc_frame_list_t *list, uint32_t seq, rtc_packet **out) {
    if (out) *out = nullptr;
    if (!list) return -1;
    Lock l(&list->lock);
    // Numbers share slots: with 256 entries, 300 and 556 both map to slot 44. The stored number
    // therefore has to match in full, so that a replaced packet gives -1 and not its successor.
    rtc_packet *p = list->seq_index[seq & list->seq_mask];
    // The sender stores the plain 16-bit sequence number it sent.
    if (!p || (p->extseq >> 32) != 0 || (uint32_t)p->extseq != seq) return -1;
    // Borrowed: the packet lives only as long as its frame, which check_limit may free.
    if (out) *out = p;
    return 0;
}

// The index refers to the packet without owning it. seq has to equal the packet's extseq, because
// get_packet compares the two and destroying the frame finds the slot by extseq. A packet already
// in the slot is replaced and can no longer be looked up.
int kova_p2p_rtc_frame_list_set_packet(kova_p2p_rtc_frame_list_t *list, uint32_t seq, rtc_packet *packet) {
    if (!list || !packet) return -1;
    Lock l(&list->lock);
    list->seq_index[seq & list->seq_mask] = packet;
    return 0;
}

// Push and pop refuse from now on. Frames already listed stay until they are removed or the list
// is destroyed, and get_packet still finds their packets.
void kova_p2p_rtc_frame_list_set_close(kova_p2p_rtc_frame_list_t *list) {
    if (!list) return;
    Lock l(&list->lock);
    list->closed = 1;
    P2P_LOGI(FL_SRC, "frame list set close flag\n");
}

int kova_p2p_rtc_frame_list_is_closed(kova_p2p_rtc_frame_list_t *list) {
    Lock l(&list->lock);
    // Closed is -1, not 1, in line with the results of push and pop. Unlike set_close, this needs
    // a non-null list.
    return list->closed ? -1 : 0;
}

uint32_t kova_p2p_rtc_frame_list_index_size(const kova_p2p_rtc_frame_list_t *list) { return list->seq_mask + 1; }

// Builds a frame that is on no list yet, with packets taken from the given pool. On failure the
// packets made so far go back and the result is null.
packetized_frame *kova_p2p_rtc_packetize_frame(kova_p2p_memory_pool *pool, const kova_p2p_rtc_frame_t *frame) {
    auto *f = static_cast<packetized_frame *>(kova_p2p_zmalloc(sizeof(packetized_frame)));
    if (!f) return nullptr;
    kova_p2p_link_init(&f->link);
    kova_p2p_link_init(&f->packets);
    int n = kova_p2p_h264_packetize(pool, frame->data, frame->length, &f->packets);
    if (n < 0) {
        P2P_LOGW(FL_SRC, "packetize frame failed: h264 packetize failed\n");
        kova_p2p_rtc_packetized_frame_destroy(nullptr, f);
        return nullptr;
    }
    f->length = frame->length;
    f->type = frame->type;
    f->timestamp = frame->timestamp;
    // Microseconds to whole milliseconds, rounded down: 33366 becomes 33. The age limit works on
    // this value.
    f->pts_ms = frame->pts / 1000;
    f->pts_us = frame->pts;
    f->packet_count = (uint32_t)n;
    f->sender_word = -1;
    f->current = kova_p2p_rtc_packetized_frame_first_packet(f);
    // In RTP video the marker bit shows the receiver where a picture ends. A frame with zero
    // packets has nothing to mark, and its current is null as well.
    if (rtc_packet *last = kova_p2p_rtc_packetized_frame_last_packet(f)) last->marker = 1;
    P2P_LOGD(FL_SRC, "packetized frame: pts %llu, len %u, type %u, total_packet_number %u\n",
             (unsigned long long)f->pts_ms, f->length, f->type, f->packet_count);
    return f;
}

// Pass the list if the packets were stored with set_packet; without it their slots would go on
// pointing at freed nodes.
void kova_p2p_rtc_packetized_frame_destroy(kova_p2p_rtc_frame_list_t *list, packetized_frame *frame) {
    if (!frame) return;
    while (!kova_p2p_link_empty(&frame->packets)) {
        rtc_packet *p = packet_of(frame->packets.next);
        kova_p2p_link_del(&p->link);
        if (list) {
            rtc_packet **slot = &list->seq_index[(uint32_t)p->extseq & list->seq_mask];
            // The slot may hold a newer packet whose number maps to the same place, and that one
            // must stay.
            if (*slot == p) *slot = nullptr;
        }
        kova_p2p_memory_pool_free(p);
    }
    kova_p2p_free(frame);
}

rtc_packet *kova_p2p_rtc_packetized_frame_first_packet(packetized_frame *frame) {
    return kova_p2p_link_empty(&frame->packets) ? nullptr : packet_of(frame->packets.next);
}

rtc_packet *kova_p2p_rtc_packetized_frame_last_packet(packetized_frame *frame) {
    return kova_p2p_link_empty(&frame->packets) ? nullptr : packet_of(frame->packets.prev);
}

rtc_packet *kova_p2p_rtc_packetized_frame_current_packet(packetized_frame *frame) { return frame->current; }

// Moves only the cursor. The packets stay in the frame, and a null cursor means that all have been
// gone through.
void kova_p2p_rtc_packetized_frame_next_packet(packetized_frame *frame) {
    if (!frame->current) return;
    kova_p2p_link *n = frame->current->link.next;
    frame->current = n == &frame->packets ? nullptr : packet_of(n);
}

void kova_p2p_rtc_packet_dump(rtc_packet *p) {
    P2P_LOGT(FL_SRC, "pkt: %p: %u, %u, %u = %u + %u + %u\n", (void *)p, p->capacity, p->marker, p->total_len,
             p->hdr_len, p->sender_word, p->payload_len);
    kova_p2p_rtp_dump_rtp_hdr(p->hdr);
}

void kova_p2p_rtc_packetized_frame_dump(packetized_frame *frame) {
    P2P_LOGT(FL_SRC, "packetized frame %u, %u, %u, %llu, %d, %u\n", frame->number, frame->type, frame->length,
             (unsigned long long)frame->pts_ms, frame->sender_word, frame->packet_count);
    for (kova_p2p_link *l = frame->packets.next; l != &frame->packets; l = l->next) kova_p2p_rtc_packet_dump(packet_of(l));
}

// A locked first-in, first-out queue with its own pool of count nodes; unlike a frame list it has
// no index and no age limit.
kova_p2p_rtc_packet_list_t *kova_p2p_rtc_packet_list_create(uint32_t count, uint32_t packet_size) {
    auto *list = static_cast<kova_p2p_rtc_packet_list_t *>(kova_p2p_zmalloc(sizeof(kova_p2p_rtc_packet_list_t)));
    if (!list) return nullptr;
    kova_p2p_link_init(&list->packets);
    pthread_mutex_init(&list->lock, nullptr);
    list->pool_size = count;
    list->pool = kova_p2p_memory_pool_create(count, packet_size);
    if (!list->pool) {
        pthread_mutex_destroy(&list->lock);
        kova_p2p_free(list);
        return nullptr;
    }
    return list;
}

// unlink_first takes no lock, so it still works once the mutex is gone. Leftover packets go back
// before the pool is destroyed.
void kova_p2p_rtc_packet_list_destroy(kova_p2p_rtc_packet_list_t *list) {
    if (!list) return;
    pthread_mutex_destroy(&list->lock);
    while (rtc_packet *p = kova_p2p_rtc_packet_list_unlink_first(list)) kova_p2p_memory_pool_free(p);
    kova_p2p_memory_pool_destroy(list->pool);
    kova_p2p_free(list);
}

// Neither locks nor checks closed, so the caller must hold the lock or have the list to itself;
// push does both.
void kova_p2p_rtc_packet_list_append(kova_p2p_rtc_packet_list_t *list, rtc_packet *packet) {
    kova_p2p_link_add_tail(&list->packets, &packet->link);
    list->count++;
}

// Takes no lock either. The caller receives the packet and has to give it back with
// kova_p2p_memory_pool_free.
rtc_packet *kova_p2p_rtc_packet_list_unlink_first(kova_p2p_rtc_packet_list_t *list) {
    if (kova_p2p_link_empty(&list->packets)) return nullptr;
    rtc_packet *p = packet_of(list->packets.next);
    kova_p2p_link_del(&p->link);
    list->count--;
    return p;
}

// On -1 the packet was not queued and stays with the caller.
int kova_p2p_rtc_packet_list_push(kova_p2p_rtc_packet_list_t *list, rtc_packet *packet) {
    if (!list || !packet) return -1;
    Lock l(&list->lock);
    if (list->closed) {
        refused_closed(&list->closed_logged);
        return -1;
    }
    kova_p2p_rtc_packet_list_append(list, packet);
    return 0;
}

// An empty queue gives 0 and a null *out, so a polling reader has to test the pointer, while -1
// tells it to stop. After closing, packets still queued are not handed out; destroy frees them.
int kova_p2p_rtc_packet_list_pop(kova_p2p_rtc_packet_list_t *list, rtc_packet **out) {
    if (out) *out = nullptr;
    if (!list) return -1;
    Lock l(&list->lock);
    if (list->closed) {
        refused_closed(&list->closed_logged);
        return -1;
    }
    rtc_packet *p = kova_p2p_rtc_packet_list_unlink_first(list);
    if (out) *out = p;
    return 0;
}

void kova_p2p_rtc_packet_list_set_close(kova_p2p_rtc_packet_list_t *list) {
    if (!list) return;
    Lock l(&list->lock);
    list->closed = 1;
    P2P_LOGI(FL_SRC, "frame list set close flag\n");
}

int kova_p2p_rtc_packet_list_is_closed(kova_p2p_rtc_packet_list_t *list) {
    Lock l(&list->lock);
    return list->closed ? -1 : 0;
}

}  // extern "C"
