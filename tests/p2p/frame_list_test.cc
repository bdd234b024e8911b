// Frame lists and packet lists: the sequence index, trimming by age and
// pool pressure, the current frame, closing, and push against trim on two
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kova_p2p_frame_list.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kP = 1, kKey = 2;

/* A frame of small NAL units (one packet each) with the given pts in ms. */
packetized_frame *small_frame(kova_p2p_rtc_frame_list_t *l, uint64_t pts_ms, uint32_t nals = 1, uint32_t type = kP) {
    // Each unit is a four-byte start code, a header and two payload bytes, so nals = 3 gives 21
    // bytes and three packets. The header 0x65 marks an IDR slice and 0x41 a non-IDR one, in step
    // with the type given to the frame.
    Bytes b;
    for (uint32_t i = 0; i < nals; ++i) b.insert(b.end(), {0, 0, 0, 1, (uint8_t)(type == kKey ? 0x65 : 0x41), 0x9A, 0x9B});
    kova_p2p_rtc_frame_t f{};
    f.data = b.data();
    f.length = (uint32_t)b.size();
    // The frame's pts is in microseconds and comes back as pts_ms, so 40 goes in as 40000 and is
    // read as 40. The timestamp is passed through unscaled.
    f.pts = pts_ms * 1000;
    f.timestamp = pts_ms;
    f.type = type;
    // The result is null when the pool has too few packets left. Otherwise the frame is on no list
    // yet, and the caller has to push or destroy it. The bytes in b are gone after the return, so
    // nothing may read the frame through f.data later.
    return kova_p2p_rtc_packetize_frame(l->packet_pool, &f);
}

// Walks the ring from the head's next link until it is back at the head, which is a bare link and
// not a frame. It takes no lock, so use it only while no other thread pushes.
std::vector<uint64_t> pts_of(kova_p2p_rtc_frame_list_t *l) {
    std::vector<uint64_t> v;
    for (kova_p2p_link *p = l->frames.next; p != &l->frames; p = p->next)
        v.push_back(KOVA_P2P_CONTAINER(p, packetized_frame, link)->pts_ms);
    return v;
}

// The index size is the packet count rounded up to a power of two, so that a sequence number can
// be masked to a slot: 100 gives 128 and 3 gives 4. A count of 0, or one above 4096, ends up with
// a single slot, and creating the list still succeeds.
TEST(FrameList, IndexSizes) {
    struct Row {
        uint32_t packets, slots;
    } rows[] = {{100, 128}, {1, 1}, {0, 1}, {2, 2}, {3, 4}, {128, 128}, {4096, 4096}, {4097, 1}};
    for (auto &r : rows) {
        kova_p2p_rtc_frame_list_t *l = kova_p2p_rtc_frame_list_create(100, r.packets, 0, 64);
        ASSERT_NE(l, nullptr) << r.packets;
        EXPECT_EQ(kova_p2p_rtc_frame_list_index_size(l), r.slots) << r.packets;
        kova_p2p_rtc_frame_list_destroy(l);
    }
}

// With 100 packets the index has 128 slots, so 5 and 133 share slot 5 (133 & 127 = 5). The index
// keeps one packet for each slot, and a lookup must tell a replaced packet from the one asked for.
TEST(FrameList, SlotCollisionLaterWinsAndSixteenBitSequencesAcrossTheWrap) {
    kova_p2p_rtc_frame_list_t *l = kova_p2p_rtc_frame_list_create(100, 100, 0, 1500);
    packetized_frame *f = small_frame(l, 0, 4);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(kova_p2p_rtc_frame_list_push(l, f), 0);
    // Four NAL units made four packets. They are collected in list order so each can be given a
    // sequence number by hand.
    std::vector<rtc_packet *> p;
    for (kova_p2p_link *n = f->packets.next; n != &f->packets; n = n->next)
        p.push_back(KOVA_P2P_CONTAINER(n, rtc_packet, link));
    ASSERT_EQ(p.size(), 4u);
    // Both steps are needed: set_packet picks the slot, and a lookup succeeds only if the extseq
    // stored in the packet there equals the number asked for.
    auto send = [&](rtc_packet *pk, uint32_t seq) {
        pk->extseq = seq;  // what the sender records: the plain RTP sequence number
        ASSERT_EQ(kova_p2p_rtc_frame_list_set_packet(l, seq, pk), 0);
    };
    rtc_packet *got = nullptr;
    send(p[0], 5);
    send(p[1], 5 + 128);
    EXPECT_EQ(kova_p2p_rtc_frame_list_get_packet(l, 5 + 128, &got), 0);
    EXPECT_EQ(got, p[1]);
    // Slot 5 now holds p[1] with extseq 133, so asking for 5 fails and does not hand out the wrong
    // packet.
    EXPECT_EQ(kova_p2p_rtc_frame_list_get_packet(l, 5, &got), -1);
    // Sequence numbers on both sides of the 16-bit wrap stay findable.
    send(p[2], 65535);
    // 65535 falls in slot 127 and 0 in slot 0, so the two neighbours across the wrap do not push
    // each other out.
    send(p[3], 0);
    EXPECT_EQ(kova_p2p_rtc_frame_list_get_packet(l, 65535, &got), 0);
    EXPECT_EQ(got, p[2]);
    EXPECT_EQ(kova_p2p_rtc_frame_list_get_packet(l, 0, &got), 0);
    EXPECT_EQ(got, p[3]);
    // A rollover-counting number would never be found by a NACK.
    p[3]->extseq = 65536;
    // Slot 0 still points at p[3], but its extseq of 65536 differs from 0. The comparison uses the
    // full number, not its low 16 bits.
    EXPECT_EQ(kova_p2p_rtc_frame_list_get_packet(l, 0, &got), -1);
    EXPECT_EQ(kova_p2p_rtc_frame_list_get_packet(l, 77, &got), -1);
    EXPECT_EQ(kova_p2p_rtc_frame_list_set_packet(l, 1, nullptr), -1);
    // A trimmed frame's packets leave the index.
    p[3]->extseq = 0;
    // A maximum age of 0 drops even the newest frame, whose age is 0, so all four packets go back
    // to the pool.
    kova_p2p_rtc_frame_list_check_limit(l, 0);
    EXPECT_EQ(kova_p2p_rtc_frame_list_get_packet(l, 65535, &got), -1);
    // Looks at the slot itself, as get_packet would also return -1 for a stale pointer whose
    // extseq no longer matched. A slot left set would point at a node the pool can hand out again.
    EXPECT_EQ(l->seq_index[65535 & 127], nullptr);
    kova_p2p_rtc_frame_list_destroy(l);
}

// Age is measured against the newest pts, and the limit itself counts as too old: with 2500 newest
// and 2000 allowed, 500 goes (age 2000) and 501 stays (age 1999). For pool pressure, four frames
// leave 16 of 20 packets free. That satisfies a min_free of 16, while a min_free of 18 costs two
// frames.
TEST(FrameList, TrimmingByAgeAndPoolPressure) {
    struct Row {
        const char *name;
        uint32_t packets;
        int32_t min_free;
        std::vector<uint64_t> pts;
        uint64_t max_age;
        std::vector<uint64_t> left;
    } rows[] = {
        // The first frame left is a key frame in each row: the frames after
        // a dropped unsent frame are decodable from there on.
        {"2,000 ms or older goes with a free pool", 20, 0, {0, 500, 501, 2500}, 2000, {501, 2500}},
        {"younger frames stay while the pool has min_free", 20, 16, {0, 10, 20, 30}, 2000, {0, 10, 20, 30}},
        {"younger frames go while the pool is below min_free", 20, 18, {0, 10, 20, 30}, 2000, {20, 30}},
        {"pts going backwards empties the list up to the new frame", 20, 0, {5000, 6000, 100}, 2000, {100}},
        {"max age 0 drops everything", 20, 0, {1, 2}, 0, {}},
    };
    for (auto &r : rows) {
        kova_p2p_rtc_frame_list_t *l = kova_p2p_rtc_frame_list_create(100, r.packets, r.min_free, 1500);
        for (uint64_t pts : r.pts) {
            // Nothing is sent in this test, so dropping a frame also drops the P frames up to the
            // next key frame. Without a key frame at the expected first position, the trim would
            // go on past it and the row would end with a shorter list.
            uint32_t type = !r.left.empty() && pts == r.left.front() ? kKey : kP;
            ASSERT_EQ(kova_p2p_rtc_frame_list_push(l, small_frame(l, pts, 1, type)), 0) << r.name;
        }
        kova_p2p_rtc_frame_list_check_limit(l, r.max_age);
        EXPECT_EQ(pts_of(l), r.left) << r.name;
        // Each frame holds one packet, so the packets in use equal the frames left: with two of
        // them left in a pool of 20, 18 are free.
        EXPECT_EQ(kova_p2p_memory_pool_free_count(l->packet_pool), r.packets - r.left.size()) << r.name;
        // No frame was marked as sent, so current has to be the first frame that survived, or null
        // on an empty list.
        packetized_frame *cur = kova_p2p_rtc_frame_list_current(l);
        if (r.left.empty()) {
            EXPECT_EQ(cur, nullptr) << r.name;
        } else {
            EXPECT_EQ(cur->pts_ms, r.left.front()) << r.name;
        }
        kova_p2p_rtc_frame_list_destroy(l);
    }
}

TEST(FrameList, CurrentMovesWithSendingAndTrimming) {
    kova_p2p_rtc_frame_list_t *l = kova_p2p_rtc_frame_list_create(100, 20, 0, 1500);
    EXPECT_EQ(kova_p2p_rtc_frame_list_current(l), nullptr);
    // Only the frame at 100 is a key frame. When the one at 0 is dropped unsent, the list can go
    // on at 100 without losing more.
    for (uint64_t pts : {0, 100, 200, 300}) kova_p2p_rtc_frame_list_push(l, small_frame(l, pts, 1, pts == 100 ? kKey : kP));
    EXPECT_EQ(kova_p2p_rtc_frame_list_current(l)->pts_ms, 0u);
    // Frame numbers start at 1, not 0.
    EXPECT_EQ(kova_p2p_rtc_frame_list_current(l)->number, 1u);
    // Dropping the current frame moves current to the new first frame.
    kova_p2p_rtc_frame_list_check_limit(l, 300);
    // The newest pts is 300, so the frame at 0 has reached the limit of 300 and the one at 100,
    // aged 200, has not.
    EXPECT_EQ(pts_of(l), (std::vector<uint64_t>{100, 200, 300}));
    EXPECT_EQ(kova_p2p_rtc_frame_list_current(l)->pts_ms, 100u);
    // Dropping frames already sent leaves current alone.
    kova_p2p_rtc_frame_list_next(l);
    // Two steps take current from 100 over 200 to 300. The frames passed over stay on the list
    // until a trim or a pop removes them.
    kova_p2p_rtc_frame_list_next(l);
    EXPECT_EQ(kova_p2p_rtc_frame_list_current(l)->pts_ms, 300u);
    kova_p2p_rtc_frame_list_check_limit(l, 150);
    // With a limit of 150 the frame at 100 (age 200) goes and the one at 200 (age 100) stays. Both
    // were sent, so no skip to a key frame follows, although 300 is a P frame.
    EXPECT_EQ(pts_of(l), (std::vector<uint64_t>{200, 300}));
    EXPECT_EQ(kova_p2p_rtc_frame_list_current(l)->pts_ms, 300u);
    kova_p2p_rtc_frame_list_next(l);
    EXPECT_EQ(kova_p2p_rtc_frame_list_current(l), nullptr);
    // Stepping on when nothing is left to send must change nothing, so that the push below still
    // finds a clean end position.
    kova_p2p_rtc_frame_list_next(l);
    EXPECT_EQ(kova_p2p_rtc_frame_list_current(l), nullptr);
    // A frame pushed after everything was sent becomes current.
    kova_p2p_rtc_frame_list_push(l, small_frame(l, 400));
    EXPECT_EQ(kova_p2p_rtc_frame_list_current(l)->pts_ms, 400u);
    packetized_frame *popped = nullptr;
    // Pop takes the oldest frame on the list, here 200, which was already sent. It does not take
    // the current one, 400.
    EXPECT_EQ(kova_p2p_rtc_frame_list_pop(l, &popped), 0);
    EXPECT_EQ(popped->pts_ms, 200u);
    // A popped frame has left the list, so destroying the list no longer frees it. The caller has
    // to do that while the list and its pool still exist.
    kova_p2p_rtc_packetized_frame_destroy(l, popped);
    kova_p2p_rtc_frame_list_destroy(l);
}

// Once a frame that was never sent is dropped (too old, or the pool runs
// short), the unsent P frames up to the next key frame go too, so what is
// sent next starts with a key frame; without a key frame on the list, P
// frames pushed later are dropped until one comes. Frames already sent go
// without skipping anything.
TEST(FrameList, DroppingAnUnsentFrameSkipsToTheNextKeyFrame) {
    struct Frame {
        uint64_t pts;
        uint32_t type;
    };
    struct Row {
        const char *name;
        uint32_t packets;
        int32_t min_free;
        std::vector<Frame> frames;
        size_t sent_before;  // frames sent before the trim
        std::vector<Frame> pushed_after;
        // What check_limit returns: the frames dropped before being sent, both those past a limit
        // and those skipped on the way to a key frame. In the first row 1000 is too old (age
        // 2000), while 1040 and 1080 are young enough but cannot be decoded without it, which
        // makes 3.
        uint32_t unsent_dropped;
        // The state right after the trim, before pushed_after is added.
        bool waits;
        std::vector<uint64_t> to_send;  // pts of the frames still to send, in order
    } rows[] = {
        {"too old: skip to the key frame in the list", 40, 0,
         {{1000, kKey}, {1040, kP}, {1080, kP}, {2000, kKey}, {2040, kP}, {3000, kP}}, 0, {{3040, kP}}, 3, false,
         {2000, 2040, 3000, 3040}},
        {"pool short: skip to the key frame in the list", 8, 4,
         {{0, kKey}, {40, kP}, {80, kP}, {120, kKey}, {160, kP}}, 0, {}, 3, false, {120, 160}},
        {"no key frame left: wait for one, P frames pushed meanwhile go", 40, 0,
         {{1000, kKey}, {1040, kP}, {3000, kP}}, 0, {{3040, kP}, {3080, kKey}, {3120, kP}}, 3, true, {3080, 3120}},
        {"sent frames go without skipping", 40, 0, {{1000, kKey}, {1040, kP}, {3000, kP}, {3040, kP}}, 2, {}, 0,
         false, {3000, 3040}},
        {"sent and unsent frames too old", 40, 0,
         {{1000, kKey}, {1040, kP}, {1080, kP}, {2500, kKey}, {3100, kP}}, 1, {}, 2, false, {2500, 3100}},
    };
    for (auto &r : rows) {
        kova_p2p_rtc_frame_list_t *l = kova_p2p_rtc_frame_list_create(100, r.packets, r.min_free, 1500);
        for (const Frame &f : r.frames)
            ASSERT_EQ(kova_p2p_rtc_frame_list_push(l, small_frame(l, f.pts, 1, f.type)), 0) << r.name;
        // Marks frames as sent without removing them, so the trim meets both kinds. In the last
        // row 1000 is sent, 1040 and 1080 are not, and all three are too old, so only two are
        // counted.
        for (size_t i = 0; i < r.sent_before; ++i) kova_p2p_rtc_frame_list_next(l);
        // In the pool row five frames leave 3 of 8 packets free, one below min_free. Dropping the
        // first frame is enough for the pool, yet 40 and 80 go as well because they depend on it.
        EXPECT_EQ(kova_p2p_rtc_frame_list_check_limit(l, 2000), r.unsent_dropped) << r.name;
        // Has to be asked before the next pushes, since a pushed key frame ends the wait.
        EXPECT_EQ(kova_p2p_rtc_frame_list_waits_for_key(l), r.waits ? 1 : 0) << r.name;
        for (const Frame &f : r.pushed_after)
            ASSERT_EQ(kova_p2p_rtc_frame_list_push(l, small_frame(l, f.pts, 1, f.type)), 0) << r.name;
        std::vector<uint64_t> to_send;
        // The pointer stays usable after the loop: next only moves the position, and nothing trims
        // the list in between.
        packetized_frame *first = kova_p2p_rtc_frame_list_current(l);
        for (packetized_frame *f = first; f; f = kova_p2p_rtc_frame_list_current(l)) {
            to_send.push_back(f->pts_ms);
            kova_p2p_rtc_frame_list_next(l);
        }
        EXPECT_EQ(to_send, r.to_send) << r.name;
        // A key frame must come first only if something unsent was lost. In the row where just
        // sent frames go, sending rightly continues with the P frame at 3000.
        if (first && r.unsent_dropped) {
            EXPECT_EQ(first->type, kKey) << r.name;
        }
        EXPECT_EQ(kova_p2p_rtc_frame_list_waits_for_key(l), 0) << r.name;
        kova_p2p_rtc_frame_list_destroy(l);
    }
}

// A frame lost before the list (its packets found no room) makes the list
// go on at the next key frame as well.
TEST(FrameList, AFrameLostBeforeTheListSkipsToTheNextKeyFrame) {
    kova_p2p_rtc_frame_list_t *l = kova_p2p_rtc_frame_list_create(100, 40, 0, 1500);
    // Frames at 0, 40 and 80, where only the first is a key frame.
    for (Bytes::size_type i = 0; i < 3; ++i)
        ASSERT_EQ(kova_p2p_rtc_frame_list_push(l, small_frame(l, 40 * i, 1, i == 0 ? kKey : kP)), 0);
    kova_p2p_rtc_frame_list_next(l);  // the key frame went out
    kova_p2p_rtc_frame_list_skip_to_key(l);
    // The frames at 40 and 80 were unsent and are gone. The list is not empty, but nothing on it
    // may be sent.
    EXPECT_EQ(kova_p2p_rtc_frame_list_current(l), nullptr);
    EXPECT_EQ(kova_p2p_rtc_frame_list_waits_for_key(l), 1);
    EXPECT_EQ(pts_of(l), (std::vector<uint64_t>{0}));  // kept for NACK
    // The push reports success although the P frame is dropped. The list has taken the frame over
    // either way, so the caller must not destroy it after a 0.
    ASSERT_EQ(kova_p2p_rtc_frame_list_push(l, small_frame(l, 160)), 0);
    EXPECT_EQ(kova_p2p_rtc_frame_list_current(l), nullptr);
    ASSERT_EQ(kova_p2p_rtc_frame_list_push(l, small_frame(l, 200, 1, kKey)), 0);
    EXPECT_EQ(kova_p2p_rtc_frame_list_current(l)->pts_ms, 200u);
    EXPECT_EQ(kova_p2p_rtc_frame_list_waits_for_key(l), 0);
    kova_p2p_rtc_frame_list_destroy(l);
    // Every packet went back to the pool (ASan sees a leak otherwise).
}

// The frame is never pushed: its packet cursor works without a list. The cursor starts at the
// first packet and yields null once it has passed the last.
TEST(FrameList, PacketCursorAndMarker) {
    kova_p2p_rtc_frame_list_t *l = kova_p2p_rtc_frame_list_create(100, 20, 0, 1500);
    packetized_frame *f = small_frame(l, 40, 3);
    EXPECT_EQ(f->packet_count, 3u);
    EXPECT_EQ(f->sender_word, -1);
    EXPECT_EQ(f->pts_ms, 40u);
    EXPECT_EQ(f->timestamp, 40u);
    rtc_packet *first = kova_p2p_rtc_packetized_frame_first_packet(f);
    EXPECT_EQ(kova_p2p_rtc_packetized_frame_current_packet(f), first);
    int n = 0;
    while (rtc_packet *p = kova_p2p_rtc_packetized_frame_current_packet(f)) {
        // Only the third of the three packets carries the marker. It comes from packetizing a
        // whole frame; the H.264 packetizer alone leaves it at 0.
        EXPECT_EQ(p->marker, p == kova_p2p_rtc_packetized_frame_last_packet(f) ? 1u : 0u);
        kova_p2p_rtc_packetized_frame_next_packet(f);
        ++n;
    }
    EXPECT_EQ(n, 3);
    // Dumps the frame while its cursor is past the end, where there is no current packet.
    kova_p2p_rtc_packetized_frame_dump(f);
    kova_p2p_rtc_packetized_frame_destroy(l, f);
    kova_p2p_rtc_frame_list_destroy(l);
}

TEST(FrameList, ClosedListRefusesPushesButServesCurrent) {
    kova_p2p_rtc_frame_list_t *l = kova_p2p_rtc_frame_list_create(100, 20, 0, 1500);
    kova_p2p_rtc_frame_list_push(l, small_frame(l, 10));
    EXPECT_EQ(kova_p2p_rtc_frame_list_is_closed(l), 0);
    kova_p2p_rtc_frame_list_set_close(l);
    // The return value is 0 for open and -1 for closed, so it must not be tested as a plain
    // boolean without keeping that in mind.
    EXPECT_EQ(kova_p2p_rtc_frame_list_is_closed(l), -1);
    packetized_frame *f = small_frame(l, 20);
    EXPECT_EQ(kova_p2p_rtc_frame_list_push(l, f), -1);
    // A refused push leaves the frame with the caller. It never joined a list, so none is passed.
    kova_p2p_rtc_packetized_frame_destroy(nullptr, f);
    ASSERT_NE(kova_p2p_rtc_frame_list_current(l), nullptr);
    EXPECT_EQ(kova_p2p_rtc_frame_list_current(l)->pts_ms, 10u);
    packetized_frame *popped = nullptr;
    // Pop fails on a closed list even though the frame at 10 is still queued and still served as
    // current.
    EXPECT_EQ(kova_p2p_rtc_frame_list_pop(l, &popped), -1);
    // One packet of 20 is held by the queued frame, which also shows that the refused frame gave
    // its packet back.
    EXPECT_EQ(kova_p2p_memory_pool_free_count(l->packet_pool), 19u);
    kova_p2p_rtc_frame_list_destroy(l);
}

TEST(PacketList, OrderCountAndClose) {
    kova_p2p_rtc_packet_list_t *l = kova_p2p_rtc_packet_list_create(3, 320);
    ASSERT_NE(l, nullptr);
    std::vector<rtc_packet *> made;
    for (int i = 0; i < 3; ++i) {
        auto *p = static_cast<rtc_packet *>(kova_p2p_memory_pool_allocate(l->pool));
        ASSERT_NE(p, nullptr);
        p->payload_len = (uint32_t)i;
        made.push_back(p);
        EXPECT_EQ(kova_p2p_rtc_packet_list_push(l, p), 0);
    }
    // The pool has exactly the three nodes asked for, and all are queued, so a fourth allocation
    // gives null.
    EXPECT_EQ(kova_p2p_memory_pool_allocate(l->pool), nullptr);
    EXPECT_EQ(l->count, 3u);
    rtc_packet *p = nullptr;
    EXPECT_EQ(kova_p2p_rtc_packet_list_pop(l, &p), 0);
    // Packets come out in the order they went in.
    EXPECT_EQ(p, made[0]);
    EXPECT_EQ(l->count, 2u);
    // A popped packet belongs to the caller. Freeing it here also provides the one free node that
    // q needs below.
    kova_p2p_memory_pool_free(p);
    EXPECT_EQ(kova_p2p_rtc_packet_list_is_closed(l), 0);
    kova_p2p_rtc_packet_list_set_close(l);
    EXPECT_EQ(kova_p2p_rtc_packet_list_is_closed(l), -1);
    EXPECT_EQ(kova_p2p_rtc_packet_list_pop(l, &p), -1);
    // The failed pop clears the output, so p no longer points at the packet freed above. The two
    // packets still queued are not handed out.
    EXPECT_EQ(p, nullptr);
    auto *q = static_cast<rtc_packet *>(kova_p2p_memory_pool_allocate(l->pool));
    EXPECT_EQ(kova_p2p_rtc_packet_list_push(l, q), -1);
    // As with frames, a refused packet stays with the caller and has to be freed before the pool
    // is destroyed.
    kova_p2p_memory_pool_free(q);
    // Destroying gives the queued packets back before the pool goes.
    kova_p2p_rtc_packet_list_destroy(l);
}

TEST(FrameListThreads, PushAgainstSendAndTrim) {
    // Frames are 40 ms apart with two packets on average, so 2,000 ms of them need about 100
    // packets. The pool has 64, which makes the trim work by pool pressure and not only by age.
    kova_p2p_rtc_frame_list_t *l = kova_p2p_rtc_frame_list_create(100, 64, 8, 1500);
    std::atomic<bool> done{false};
    std::atomic<int> pushed{0};
    std::thread caller([&] {
        for (uint64_t i = 0; i < 3000; ++i) {
            packetized_frame *f = small_frame(l, i * 40, 1 + i % 3, i % 25 == 0 ? kKey : kP);
            if (!f) continue;  // pool empty: the sender has not trimmed yet
            if (kova_p2p_rtc_frame_list_push(l, f) == 0) pushed++;
            else kova_p2p_rtc_packetized_frame_destroy(nullptr, f);
        }
        // Set after the last push, so once the other thread reads true, no further frame can
        // appear.
        done = true;
    });
    // Starts close to the 16-bit limit: the number wraps to 0 after 536 packets, so a longer run
    // also crosses the wrap.
    uint32_t seq = 65000;
    uint64_t sent = 0;
    // The order of the two tests matters. Reading done first means that an empty list seen
    // afterwards is final; the other way round, a frame pushed between the two reads would be
    // missed.
    while (!done || kova_p2p_rtc_frame_list_current(l)) {
        if (packetized_frame *f = kova_p2p_rtc_frame_list_current(l)) {
            while (rtc_packet *p = kova_p2p_rtc_packetized_frame_current_packet(f)) {
                // The packet and the index must get the same 16-bit number. With the uncut counter
                // in extseq, each lookup after the wrap would fail.
                p->extseq = (uint16_t)seq;
                kova_p2p_rtc_frame_list_set_packet(l, (uint16_t)seq, p);
                rtc_packet *back = nullptr;
                EXPECT_EQ(kova_p2p_rtc_frame_list_get_packet(l, (uint16_t)seq, &back), 0);
                EXPECT_EQ(back, p);
                seq++;
                sent++;
                kova_p2p_rtc_packetized_frame_next_packet(f);
            }
            kova_p2p_rtc_frame_list_next(l);
        }
        // Runs on every turn, also when there was nothing to send, because it frees the packets
        // the pushing thread is waiting for. It comes after the inner loop, so this thread never
        // trims a frame it is still reading.
        kova_p2p_rtc_frame_list_check_limit(l, 2000);
    }
    caller.join();
    EXPECT_GT(pushed.load(), 0);
    EXPECT_GT(sent, 0u);
    kova_p2p_rtc_frame_list_check_limit(l, 0);
    // All 64 packets are back, so neither sent, skipped nor refused frames kept one.
    EXPECT_EQ(kova_p2p_memory_pool_free_count(l->packet_pool), 64u);
    kova_p2p_rtc_frame_list_destroy(l);
}

}  // namespace
