// KCP through an in-memory link whose loss, order and clock the test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <regex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ikcp.h"
#include "test_board.h"
#include <kova/byte_order.h>

using kova::load_le32;

namespace {

// The header fields in wire order, widened to 32 bits. The payload itself is not kept, just its
// length.
struct Seg {
    uint32_t conv, cmd, frg, wnd, ts, sn, una, len;
};

// Splits a datagram an endpoint emitted into its segment headers. Each declared len must fit in
// the bytes that remain, since n is unsigned; a rest shorter than a header ends the loop.
std::vector<Seg> parse(const std::string &d) {
    std::vector<Seg> out;
    const auto *p = reinterpret_cast<const uint8_t *>(d.data());
    size_t n = d.size();
    while (n >= 24) {
        Seg s{load_le32(p), p[4], p[5], kova::load_le16(p + 6), load_le32(p + 8), load_le32(p + 12), load_le32(p + 16), load_le32(p + 20)};
        out.push_back(s);
        p += 24 + s.len;
        n -= 24 + s.len;
    }
    return out;
}

// Forges a segment as a peer would send it. The len field follows from the payload and frg is
// fixed at 0; a test that needs another frg overwrites byte 5 afterwards.
std::string make_seg(uint32_t conv, uint32_t cmd, uint32_t wnd, uint32_t ts, uint32_t sn, uint32_t una,
                     const std::string &payload = "") {
    std::string d(24, '\0');
    // Shifting the bytes out one at a time gives little-endian order whatever the host's own order
    // is.
    auto put32 = [&](int off, uint32_t v) {
        for (int i = 0; i < 4; ++i) d[off + i] = (char)((v >> (8 * i)) & 0xFF);
    };
    put32(0, conv);
    d[4] = (char)cmd;
    d[5] = 0;
    d[6] = (char)(wnd & 0xFF);
    d[7] = (char)(wnd >> 8);
    put32(8, ts);
    put32(12, sn);
    put32(16, una);
    put32(20, (uint32_t)payload.size());
    return d + payload;
}

/* One endpoint: its pool, queues and KCP block; datagrams it emits are kept. */
struct End {
    kova_p2p_block_pool *pool;
    kova_p2p_mbuf_queue *sndq, *rcvq;
    ikcpcb *kcp;
    std::vector<std::string> out;

    // The byte quotas of the queues also set the windows: at 1,600 bytes a buffer, 102,400 bytes
    // make 64 segments, 51,200 make 32 and 3,200 make 2.
    explicit End(uint32_t conv, uint32_t snd = 102400, uint32_t rcv = 102400) {
        pool = kova_p2p_block_pool_create(1600, 100);
        sndq = kova_p2p_mbuf_queue_create(snd, pool);
        rcvq = kova_p2p_mbuf_queue_create(rcv, pool);
        // The control block keeps this address as its user pointer, so an End has to stay where it
        // was constructed.
        kcp = ikcp_create(conv, this, sndq, rcvq);
        // The callback captures nothing, as it has to convert to a plain function pointer; it
        // finds its endpoint through user. The bytes are copied into out, so a datagram outlives
        // the buffer it was sent from.
        ikcp_setoutput(kcp, [](const char *buf, int len, ikcpcb *, void *user) {
            static_cast<End *>(user)->out.emplace_back(buf, (size_t)len);
            return len;
        });
        ikcp_wndsize(kcp, (int)(snd / 1600), (int)(rcv / 1600));
        // A flush interval of 10 ms, and fast resend after 20 later ACKs, a count high enough that
        // the short ACK sequences below do not reach it. The fast resend test lowers it to 2.
        ikcp_nodelay(kcp, 0, 10, 20, 1);
        ikcp_setmtu(kcp, 1400);
    }
    // Teardown runs against the order of construction: the control block refers to both queues,
    // and the queues draw their buffers from the pool.
    ~End() {
        ikcp_release(kcp);
        kova_p2p_mbuf_queue_destroy(sndq);
        kova_p2p_mbuf_queue_destroy(rcvq);
        kova_p2p_block_pool_destroy(pool);
    }
    // Sends without a copy inside KCP: the message is placed behind the reserved headroom and the
    // buffer is handed over, to return to sndq once the peer acknowledges it. False means that the
    // queue's quota is used up or that KCP refused the message; callers loop on it to fill the
    // queue.
    bool send(const std::string &msg) {
        kova_p2p_mbuf *b = kova_p2p_mbuf_alloc(sndq, IKCP_MBUF_HEADROOM + (uint32_t)msg.size() + 20, IKCP_MBUF_HEADROOM);
        if (!b) return false;
        memcpy(b->data, msg.data(), msg.size());
        return ikcp_send_mbuf(kcp, b, (int)msg.size()) == 0;
    }
    // Returns an empty string both when nothing is ready and on an error, which is what ends the
    // callers' drain loops. With a cap below the message size one call returns a part and the next
    // call continues from there.
    std::string recv(uint32_t cap = 2000) {
        std::string buf(cap, '\0');
        int n = ikcp_recv_mbufwithdata(kcp, &buf[0], cap);
        return buf.substr(0, n > 0 ? (size_t)n : 0);
    }
    // Swapping leaves out empty before the caller delivers anything, so datagrams that an input
    // emits in the meantime collect for the next take.
    std::vector<std::string> take() {
        std::vector<std::string> v;
        v.swap(out);
        return v;
    }
};

std::string msg_of(int i, size_t n = 100) {
    std::string m(n, (char)('a' + i % 26));
    memcpy(&m[0], &i, sizeof i);
    return m;
}

// One short message leaves as a single 29-byte datagram, 24 bytes of header and 5 of payload, at
// the first update.
TEST(P2pKcp, SegmentBytesOnTheWire) {
    End a(7);
    ASSERT_TRUE(a.send("hello"));
    ikcp_update(a.kcp, 1000);
    auto dg = a.take();
    ASSERT_EQ(dg.size(), 1u);
    // Pieces that hold zero bytes are given explicit lengths, as a string built from the bare
    // literal would end at the first zero. The three bytes 00 40 00 are frg 0 followed by wnd 64.
    const std::string expect = std::string("\x07\x00\x00\x00", 4) + "\x51" + std::string("\x00\x40\x00", 3) +
                               std::string("\xe8\x03\x00\x00", 4) + std::string(8, '\0') +
                               std::string("\x05\x00\x00\x00", 4) + "hello";
    EXPECT_EQ(dg[0], expect);  // conv 7, PUSH, frg 0, wnd 64, ts 1000, sn 0, una 0, len 5
    EXPECT_EQ(ikcp_getconv(dg[0].data()), 7u);
    EXPECT_EQ(ikcp_getcmd(dg[0].data()), 81u);
    EXPECT_EQ(ikcp_getsn(dg[0].data()), 0u);
}

// The results tell the causes apart: -1 for a missing or too short datagram and for another
// conversation, -2 for a payload cut short, -3 for an unknown command.
TEST(P2pKcp, InputRejectsBadDatagrams) {
    End b(1);
    std::string ack = make_seg(1, 82, 64, 0, 0, 0);
    EXPECT_EQ(ikcp_input(b.kcp, ack.data(), 23, 55), -1);
    // The clock passed to the call is stored even though the datagram was refused.
    EXPECT_EQ(b.kcp->current, 55u);
    EXPECT_EQ(ikcp_input(b.kcp, ack.data(), 24, 56), 0);
    EXPECT_EQ(ikcp_input(b.kcp, nullptr, 24, 57), -1);
    std::string other = make_seg(2, 82, 64, 0, 0, 0);
    EXPECT_EQ(ikcp_input(b.kcp, other.data(), 24, 58), -1);
    std::string lying = make_seg(1, 81, 64, 0, 0, 0, "abc");
    // The header declares 3 payload bytes, but a size of 26 leaves just 2 behind the 24 of the
    // header.
    EXPECT_EQ(ikcp_input(b.kcp, lying.data(), 26, 59), -2);
    std::string badcmd = make_seg(1, 90, 64, 0, 0, 0);
    EXPECT_EQ(ikcp_input(b.kcp, badcmd.data(), 24, 60), -3);
}

// Sequence numbers from 2^31 up (a long session, or a peer that starts
// there) are taken and acknowledged like any other: out-of-order ACKs in and
// out, whose trace values are the negated numbers, stay well defined.
TEST(P2pKcp, AcksOfSequenceNumbersFromTwoToThe31) {
    End b(1);
    // The sender's own numbers still start at 0, so this ACK names a segment that was not sent. It
    // must pass without an error.
    std::string skipping = make_seg(1, 82, 64, 0, 0x80000000u, 0);
    EXPECT_EQ(ikcp_input(b.kcp, skipping.data(), (long)skipping.size(), 10), 0);
    // Placing the receiver at 0x7FFFFFF0 puts sn 0x80000000 exactly 16 ahead: inside the window of
    // 64, out of order, and across the sign boundary.
    b.kcp->rcv_nxt = 0x7FFFFFF0u;
    std::string ahead = make_seg(1, 81, 64, 5, 0x80000000u, 0, "late");
    EXPECT_GE(ikcp_input(b.kcp, ahead.data(), (long)ahead.size(), 20), 0);
    ikcp_update(b.kcp, 30);
    ikcp_update(b.kcp, 200);  // batched ACKs leave once 100 ms old
    bool acked = false;
    for (const std::string &d : b.take())
                for (const Seg &s : parse(d)) acked |= s.cmd == 82 && s.sn == 0x80000000u;
    EXPECT_TRUE(acked);
}

// Advances both endpoints in 5 ms steps over a link without delay. The clock is a reference, so
// later calls carry on from where this one stopped. As a is delivered first, what b emits on
// receiving it travels in the same step, while a's reactions to b wait for the next one.
void run_link(End &a, End &b, double loss, uint32_t seed, uint32_t &now, int steps, bool reorder) {
    std::mt19937 rng(seed);
    // Draws lie in [0, 1), so a loss of 0.0 delivers everything and a loss of 1.0 would drop
    // everything.
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < steps; ++i) {
        now += 5;
        ikcp_update(a.kcp, now);
        ikcp_update(b.kcp, now);
        for (auto *pair : {&a, &b}) {
            End &from = *pair;
            End &to = pair == &a ? b : a;
            auto dgs = from.take();
            // Reordering happens within one step's batch; a datagram does not slip into a later
            // step.
            if (reorder && dgs.size() > 1) std::shuffle(dgs.begin(), dgs.end(), rng);
            for (auto &d : dgs)
                if (u(rng) >= loss) ikcp_input(to.kcp, d.data(), (long)d.size(), now);
        }
    }
}

TEST(P2pKcp, OrderedDeliveryThroughALossyReorderingLink) {
    End a(3), b(3);
    uint32_t now = 100;
    const int total = 300;
    int sent = 0;
    std::vector<std::string> got;
    // Message sizes stay between 1 and 1,300 bytes, below the 1,376 that an MTU of 1,400 leaves
    // after the header, so each message is one segment. The round limit turns a stalled transfer
    // into a failed count instead of an endless loop.
    for (int round = 0; round < 2000 && (int)got.size() < total; ++round) {
        while (sent < total && a.send(msg_of(sent, 1 + (sent * 37) % 1300))) sent++;
        // The round number is the seed because run_link builds a new generator per call; a fixed
        // seed would repeat the same draws in every step.
        run_link(a, b, 0.2, (uint32_t)round, now, 1, true);
        for (std::string m = b.recv(); !m.empty(); m = b.recv()) got.push_back(m);
    }
    ASSERT_EQ((int)got.size(), total);
    for (int i = 0; i < total; ++i) EXPECT_EQ(got[i], msg_of(i, 1 + (i * 37) % 1300)) << i;
    // Another 500 ms without loss let the last ACKs through, so that the checks on empty queues
    // below do not depend on chance.
    run_link(a, b, 0.0, 99, now, 100, false);
    EXPECT_EQ(ikcp_waitsnd(a.kcp), 0u);
    EXPECT_GT(a.kcp->xmit, 0u);  // timeouts resent lost segments
    // Zero copy: every send buffer went back to its queue once acknowledged.
    EXPECT_EQ(kova_p2p_mbuf_queue_accounted(a.sndq), 0u);
    EXPECT_EQ(kova_p2p_mbuf_queue_accounted(b.rcvq), 0u);
}

// Both ends are updated only when ikcp_due_in says one has work, and at once
// after a datagram came in (as the session driver does): a lossy link still
// carries every message, an update before the due time sends nothing, and
// once all is acknowledged nothing is due at all.
TEST(P2pKcp, UpdatesOnlyAtTheirDueTimesCarryALossyLink) {
    End a(3), b(3);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    uint32_t now = 100;
    // Both clocks are started first, so the due times asked for below are relative to a known
    // moment. With nothing queued there is no due time.
    ikcp_update(a.kcp, now);
    ikcp_update(b.kcp, now);
    EXPECT_EQ(ikcp_due_in(a.kcp, now), IKCP_DUE_NONE);
    const int total = 300;
    int sent = 0, wakes = 0;
    std::vector<std::string> got;
    for (; wakes < 20000; ++wakes) {
        while (sent < total && a.send(msg_of(sent, 1 + (sent * 37) % 1300))) sent++;
        // The earlier of the two due times drives both ends. The break below relies on
        // IKCP_DUE_NONE being greater than any real wait, so the minimum equals it just when
        // neither end has work.
        const uint32_t step = std::min(ikcp_due_in(a.kcp, now), ikcp_due_in(b.kcp, now));
        if (step == IKCP_DUE_NONE) break;
        ASSERT_GT(step, 0u) << "an update just ran";
        // One millisecond before the due time both ends are updated and must stay silent, which
        // shows that the reported time is not later than needed by the sender's own schedule.
        ikcp_update(a.kcp, now + step - 1);
        ikcp_update(b.kcp, now + step - 1);
        ASSERT_TRUE(a.out.empty() && b.out.empty()) << "sent before its due time, at " << now + step - 1;
        now += step;
        ikcp_update(a.kcp, now);
        ikcp_update(b.kcp, now);
        // An input may answer at once (a skipped segment is resent).
        while (!a.out.empty() || !b.out.empty()) {
            // Delivery repeats at the same clock value until both ends are quiet, because an input
            // can itself produce a datagram that must not wait for the next due time.
            for (auto *pair : {&a, &b}) {
                End &to = pair == &a ? b : a;
                for (auto &d : pair->take())
                    if (u(rng) >= 0.2) ikcp_input(to.kcp, d.data(), (long)d.size(), now);
            }
        }
        for (std::string m = b.recv(); !m.empty(); m = b.recv()) got.push_back(m);
    }
    ASSERT_EQ((int)got.size(), total);
    for (int i = 0; i < total; ++i) EXPECT_EQ(got[i], msg_of(i, 1 + (i * 37) % 1300)) << i;
    EXPECT_EQ(ikcp_waitsnd(a.kcp), 0u);
    EXPECT_EQ(ikcp_due_in(b.kcp, now), IKCP_DUE_NONE);
    EXPECT_GT(a.kcp->xmit, 0u);  // resend times were met
    // Shows that the loop ended because nothing was due, not because it ran out of wakes.
    EXPECT_LT(wakes, 20000);
}

// The ACK names sn 5 and carries una 3, so 0 to 2 and 5 are done while 3 and 4 were skipped.
// Segment 3, sent once, is resent inside ikcp_input itself, without an update; 4, marked as sent
// twice, has to wait for the other resend rules.
TEST(P2pKcp, LaterAckResendsEarlierOnceSentSegmentsAtOnce) {
    End a(1);
    for (int i = 0; i < 6; ++i) a.send(msg_of(i, 20));
    ikcp_update(a.kcp, 1000);
    a.take();
    // sn 4 has been sent twice, the others once.
    for (kova_p2p_link *p = a.kcp->snd_buf.next; p != &a.kcp->snd_buf; p = p->next) {
        // The list links are embedded in the segments, so the segment is recovered from its node.
        // The list is circular and its head, which belongs to no segment, ends the walk.
        IKCPSEG *s = KOVA_P2P_CONTAINER(p, IKCPSEG, node);
        if (s->sn == 4) s->xmit = 2;
    }
    std::string ack = make_seg(1, 82, 64, 1000, 5, 3);  // una 3: 0..2 arrived
    ikcp_input(a.kcp, ack.data(), (long)ack.size(), 1010);
    std::vector<uint32_t> resent;
    for (auto &d : a.take())
        for (auto &s : parse(d)) resent.push_back(s.sn);
    EXPECT_EQ(resent, std::vector<uint32_t>({3}));
    EXPECT_EQ(ikcp_waitsnd(a.kcp), 2u);  // 3 and 4 remain
}

// Setting xmit to 2 on all segments shuts out the resend that ikcp_input makes at once for
// segments sent a single time. What remains is the ACK count, and that is acted on at the next
// flush.
TEST(P2pKcp, FastResendAfterDuplicateAcks) {
    End a(1);
    ikcp_nodelay(a.kcp, 0, 10, 2, 1);  // fast resend after 2 later ACKs
    for (int i = 0; i < 5; ++i) a.send(msg_of(i, 20));
    ikcp_update(a.kcp, 1000);
    a.take();
    for (kova_p2p_link *p = a.kcp->snd_buf.next; p != &a.kcp->snd_buf; p = p->next)
        KOVA_P2P_CONTAINER(p, IKCPSEG, node)->xmit = 2;  // no immediate resend path
    // Both ACKs pass over sn 0 and bring its count to the limit of 2. Segments 3 and 4 lie behind
    // the acknowledged ones, so they are not counted as skipped.
    for (uint32_t sn : {1u, 2u}) {
        std::string ack = make_seg(1, 82, 64, 1000, sn, 0);
        ikcp_input(a.kcp, ack.data(), (long)ack.size(), 1005);
    }
    EXPECT_TRUE(a.take().empty());
    ikcp_update(a.kcp, 1010);
    std::vector<uint32_t> sns;
    for (auto &d : a.take())
        for (auto &s : parse(d)) sns.push_back(s.sn);
    EXPECT_EQ(sns, std::vector<uint32_t>({0}));  // sn 0 saw two later ACKs
}

// The receiver holds its ACK for sn 1 until it is over 100 ms old, so it reaches the sender around
// 1110, ahead of the initial 200 ms timeout counted from 1000. The one extra copy of sn 0 must
// therefore come from the ACK.
TEST(P2pKcp, SkippedSegmentResentOnceBeforeTheFirstRttSample) {
    End a(1), b(1);
    ASSERT_TRUE(a.send(msg_of(0, 50)));
    ASSERT_TRUE(a.send(msg_of(1, 50)));
    ikcp_update(a.kcp, 1000);
    ikcp_update(b.kcp, 1000);
    ASSERT_FALSE(a.take().empty());
    // The link drops sn 0: only sn 1 reaches b.
    std::string sn1 = make_seg(1, 81, 64, 1000, 1, 0, msg_of(1, 50));
    ASSERT_GE(ikcp_input(b.kcp, sn1.data(), (long)sn1.size(), 1005), 0);
    int copies_of_sn0 = 0;
    for (uint32_t now = 1010; now <= 1400; now += 10) {
        ikcp_update(a.kcp, now);
        ikcp_update(b.kcp, now);
        for (auto &d : b.take()) ikcp_input(a.kcp, d.data(), (long)d.size(), now);
        for (auto &d : a.take()) {
            for (auto &s : parse(d))
                if (s.cmd == 81 && s.sn == 0) copies_of_sn0++;
            ikcp_input(b.kcp, d.data(), (long)d.size(), now);
        }
    }
    EXPECT_EQ(a.kcp->rx_srtt, 0);       // no RTT sample was taken
    EXPECT_EQ(copies_of_sn0, 1);        // the ACK for sn 1 resent sn 0 once
    EXPECT_EQ(a.kcp->xmit, 0u);         // and nothing was counted lost
    EXPECT_EQ(ikcp_waitsnd(a.kcp), 0u);
    EXPECT_EQ(b.recv(), msg_of(0, 50));
    EXPECT_EQ(b.recv(), msg_of(1, 50));
}

// A queued segment is already cut to the old size: 1,300 bytes plus the header could not leave
// under an MTU of 200. Lowering is therefore refused until the send side is empty, and a refused
// call must leave mtu and mss as they were.
TEST(P2pKcp, SmallerMtuRefusedWhileSegmentsAreQueued) {
    End a(1), b(1);
    const std::string big = msg_of(7, 1300);
    ASSERT_TRUE(a.send(big));
    EXPECT_EQ(ikcp_setmtu(a.kcp, 200), -3);  // queued, not yet sent
    EXPECT_EQ(a.kcp->mtu, 1400u);
    ikcp_update(a.kcp, 1000);
    ASSERT_EQ(ikcp_waitsnd(a.kcp), 1u);
    EXPECT_EQ(ikcp_setmtu(a.kcp, 200), -3);  // in flight, not yet acknowledged
    EXPECT_EQ(a.kcp->mss, 1400u - IKCP_OVERHEAD);
    EXPECT_EQ(ikcp_setmtu(a.kcp, 1500), 0);   // a larger one is fine
    EXPECT_EQ(ikcp_setmtu(a.kcp, 1400), -3);  // and cannot be taken back yet
    EXPECT_EQ(a.kcp->mtu, 1500u);
    uint32_t now = 1000;
    run_link(a, b, 0.0, 1, now, 100, false);
    EXPECT_EQ(b.recv(), big);
    ASSERT_EQ(ikcp_waitsnd(a.kcp), 0u);
    // Nothing queued: a smaller MTU is taken and later data is cut to it.
    ASSERT_EQ(ikcp_setmtu(a.kcp, 200), 0);
    EXPECT_EQ(a.kcp->mss, 200u - IKCP_OVERHEAD);
    // The copying send cuts the message to the new mss of 176, so 1,300 bytes become 8 segments.
    ASSERT_EQ(ikcp_send(a.kcp, big.data(), (int)big.size()), 0);
    ikcp_update(a.kcp, now + 10);
    auto dgs = a.take();
    ASSERT_FALSE(dgs.empty());
    for (auto &d : dgs) EXPECT_LE(d.size(), 200u);
    for (auto &d : dgs) ikcp_input(b.kcp, d.data(), (long)d.size(), now + 10);
    std::string got;
    // The pieces arrive one buffer per call; 20 calls cover the 8 segments, and the surplus calls
    // add empty strings.
    for (int i = 0; i < 20; ++i) got += b.recv();
    EXPECT_EQ(got, big);
}

// With nothing received yet the window covers sn 0 to 31, so sn 31 is the last one accepted and sn
// 32 the first one dropped. The dropped segment must not be acknowledged either, or the peer would
// stop resending it.
TEST(P2pKcp, ReceiveWindowLimitsAndAckBatching) {
    End b(1, 102400, 51200);  // receive window 32 segments
    ASSERT_EQ(b.kcp->rcv_wnd, 32u);
    ikcp_update(b.kcp, 0);
    std::string in_win = make_seg(1, 81, 64, 11, 31, 0, "x");
    std::string beyond = make_seg(1, 81, 64, 12, 32, 0, "y");
    ikcp_input(b.kcp, in_win.data(), (long)in_win.size(), 1);
    ikcp_input(b.kcp, beyond.data(), (long)beyond.size(), 1);
    EXPECT_EQ(b.kcp->nrcv_buf, 1u);
    ikcp_update(b.kcp, 50);
    EXPECT_TRUE(b.take().empty());  // ACKs wait until the oldest is over 100 ms old
    // The ACK was queued at 1, so it was 49 ms old at the previous update and is 109 ms old now,
    // past the 100 ms limit.
    ikcp_update(b.kcp, 110);
    auto dg = b.take();
    ASSERT_EQ(dg.size(), 1u);
    auto segs = parse(dg[0]);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].cmd, 82u);
    EXPECT_EQ(segs[0].sn, 31u);
    // The ACK returns the sender's own timestamp, from which the sender measures the round trip.
    // Its una stays 0 because sn 0 is still missing.
    EXPECT_EQ(segs[0].ts, 11u);
    EXPECT_EQ(segs[0].una, 0u);
}

// Three segments in order need one ACK: una 3 covers them all, and the sn it carries is the
// newest, 2.
TEST(P2pKcp, InOrderStreamStillAcknowledgesItsUna) {
    End b(1);
    ikcp_update(b.kcp, 0);
    for (uint32_t sn = 0; sn < 3; ++sn) {
        std::string d = make_seg(1, 81, 64, 100 + sn, sn, 0, "p");
        // A PUSH that advances the stream gives 1, where a bare ACK gives 0 as in the rejection
        // test.
        EXPECT_EQ(ikcp_input(b.kcp, d.data(), (long)d.size(), 1), sn == 0 ? 1 : 1);
    }
    ikcp_update(b.kcp, 200);
    auto dg = b.take();
    ASSERT_EQ(dg.size(), 1u);
    auto segs = parse(dg[0]);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].cmd, 82u);
    EXPECT_EQ(segs[0].sn, 2u);
    EXPECT_EQ(segs[0].una, 3u);
}

// A repeat of a segment that was already delivered means the peer may have missed the ACK, so it
// has to be answered. Both copies share one answer that names the last segment in order, sn 1 with
// una 2, and returns the timestamp of the repeats.
TEST(P2pKcp, LateDuplicateGetsOneUnaAck) {
    End b(1);
    ikcp_update(b.kcp, 0);
    for (uint32_t sn = 0; sn < 2; ++sn) {
        std::string d = make_seg(1, 81, 64, 0, sn, 0, "p");
        ikcp_input(b.kcp, d.data(), (long)d.size(), 0);
    }
    ikcp_update(b.kcp, 150);  // acknowledges the two
    b.take();
    std::string late = make_seg(1, 81, 64, 777, 0, 0, "p");
    ikcp_input(b.kcp, late.data(), (long)late.size(), 160);
    ikcp_input(b.kcp, late.data(), (long)late.size(), 161);
    // The first repeat came at 160, so its answer is 90 ms old here and 110 ms old at 270, when it
    // may leave.
    ikcp_update(b.kcp, 250);
    EXPECT_TRUE(b.take().empty());
    ikcp_update(b.kcp, 270);
    auto dg = b.take();
    ASSERT_EQ(dg.size(), 1u);
    auto segs = parse(dg[0]);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].sn, 1u);
    EXPECT_EQ(segs[0].una, 2u);
    EXPECT_EQ(segs[0].ts, 777u);
}

// All 40 messages fit the send window of 64, so the 31 sent first are the limit per flush and the
// other 9 follow 10 ms later. The counts also show that small segments are not packed together:
// each travels in its own datagram.
TEST(P2pKcp, BurstLimitOf31DatagramsPerFlush) {
    End a(1, 102400);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(a.send(msg_of(i, 50)));
    ikcp_update(a.kcp, 1000);
    EXPECT_EQ(a.take().size(), 31u);
    ikcp_update(a.kcp, 1010);
    EXPECT_EQ(a.take().size(), 9u);
}

// The quota counts whole buffers, not message bytes: 51,200 / 1,600 = 32, and the next allocation
// fails, which ends the loop. An ACK with una 32 returns all the buffers, and sending works again.
TEST(P2pKcp, SendQuotaIsTheChannelBuffer) {
    End a(1, 51200);
    int n = 0;
    while (a.send(msg_of(n, 1328))) n++;
    EXPECT_EQ(n, 32);  // 51,200 bytes of 1,600-byte buffers
    ikcp_update(a.kcp, 0);
    EXPECT_EQ(ikcp_waitsnd(a.kcp), 32u);
    std::string ack = make_seg(1, 82, 64, 0, 31, 32);
    ikcp_input(a.kcp, ack.data(), (long)ack.size(), 5);
    EXPECT_EQ(ikcp_waitsnd(a.kcp), 0u);
    EXPECT_TRUE(a.send("again"));
}

// The buffer stays charged at its full 1,600 bytes through nine reads of 100 bytes and is given
// back with the tenth, so a slow reader goes on holding receive quota.
TEST(P2pKcp, PartialReadsFreeTheBufferOnTheLastPart) {
    End b(1);
    std::string big(1000, 'q');
    std::string d = make_seg(1, 81, 64, 0, 0, 0, big);
    ikcp_input(b.kcp, d.data(), (long)d.size(), 0);
    EXPECT_EQ(kova_p2p_mbuf_queue_accounted(b.rcvq), 1600u);
    std::string got;
    for (int i = 0; i < 10; ++i) {
        std::string part = b.recv(100);
        EXPECT_EQ(part.size(), 100u);
        got += part;
        EXPECT_EQ(kova_p2p_mbuf_queue_accounted(b.rcvq), i < 9 ? 1600u : 0u);
    }
    EXPECT_EQ(got, big);
    EXPECT_EQ(b.recv(100), "");
}

// Two unread messages close the window of 2, and a sender that saw it closed would stop. The read
// that opens it again must make the receiver announce this by itself at the next update.
TEST(P2pKcp, ReaderReopeningAFullWindowSendsWins) {
    End b(1, 102400, 3200);  // window 2
    ikcp_update(b.kcp, 0);
    for (uint32_t sn = 0; sn < 2; ++sn) {
        std::string d = make_seg(1, 81, 64, 0, sn, 0, "z");
        ikcp_input(b.kcp, d.data(), (long)d.size(), 0);
    }
    EXPECT_EQ(b.recv(), "z");
    ikcp_update(b.kcp, 10);
    bool wins = false;
    for (auto &dg : b.take())
        for (auto &s : parse(dg)) wins |= s.cmd == IKCP_CMD_WINS;
    EXPECT_TRUE(wins);
}

// An ACK with wnd 0 closes the peer's window, and the sender then asks for it at growing
// intervals. Each wait is 1.5 times the one before, 500, 750, 1,125 and 1,687, and the next, about
// 2,531, is capped at 2,000.
TEST(P2pKcp, ZeroWindowProbeBackOff) {
    End a(1);
    ikcp_update(a.kcp, 1000);
    std::string closed = make_seg(1, 82, 0, 0, 0, 0);
    ikcp_input(a.kcp, closed.data(), (long)closed.size(), 1000);
    std::vector<uint32_t> times;
    for (uint32_t t = 1000; t <= 9000; t += 10) {
        ikcp_update(a.kcp, t);
        for (auto &dg : a.take())
            for (auto &s : parse(dg))
                if (s.cmd == IKCP_CMD_WASK) times.push_back(t);
    }
    // Six asks give five gaps of about 6,070 ms in total, which the 8 s of the loop leave room
    // for.
    ASSERT_GE(times.size(), 6u);
    std::vector<uint32_t> gaps;
    for (size_t i = 1; i < 6; ++i) gaps.push_back(times[i] - times[i - 1]);
    // 500, 750, 1125, 1687, then 2000 (rounded up to the 10 ms flush steps)
    std::vector<uint32_t> expect = {500, 750, 1130, 1690, 2000};
    for (size_t i = 0; i < gaps.size(); ++i) EXPECT_NEAR((int)gaps[i], (int)expect[i], 10) << i;
}

// The timeout stays at its initial 200 until enough segments were acknowledged before the current
// call. The second ACK raises una to 11, but at the start of that call it was still 1, so its 300
// ms round trip is ignored.
TEST(P2pKcp, RttEstimatorWaitsForTenAcknowledgedSegments) {
    End a(1);
    for (int i = 0; i < 20; ++i) a.send(msg_of(i, 10));
    ikcp_update(a.kcp, 1000);
    a.take();
    std::string ack = make_seg(1, 82, 64, 1000, 0, 1);
    ikcp_input(a.kcp, ack.data(), (long)ack.size(), 1300);
    EXPECT_EQ(a.kcp->rx_rto, 200);  // snd_una was 0 at the start of the call
    std::string cum = make_seg(1, 82, 64, 1000, 10, 11);
    ikcp_input(a.kcp, cum.data(), (long)cum.size(), 1300);
    EXPECT_EQ(a.kcp->rx_rto, 200);  // snd_una was 1 at the start
    std::string next = make_seg(1, 82, 64, 1000, 11, 12);
    // The clock is deliberately set back to 1040: with the returned timestamp of 1000 this yields
    // the 40 ms sample, and a deviation of 80, twice the sample.
    ikcp_input(a.kcp, next.data(), (long)next.size(), 1040);  // first sample: 40 ms
    EXPECT_EQ(a.kcp->rx_srtt, 40);
    EXPECT_EQ(a.kcp->rx_rttval, 80);
    EXPECT_EQ(a.kcp->rx_rto, 120);  // max(40 + max(10, 80), 100)
}

// The walk must go on past the first segment: two PUSH segments deliver data, and the window ask
// behind them leaves a flag in probe for the next flush to answer.
TEST(P2pKcp, SeveralSegmentsInOneDatagram) {
    End b(1);
    std::string d = make_seg(1, 81, 64, 0, 0, 0, "one") + make_seg(1, 81, 64, 0, 1, 0, "two") +
                    make_seg(1, 83, 64, 0, 0, 0);
    EXPECT_EQ(ikcp_input(b.kcp, d.data(), (long)d.size(), 0), 1);
    EXPECT_EQ(b.recv(), "one");
    EXPECT_EQ(b.recv(), "two");
    EXPECT_EQ(b.kcp->probe.load() & IKCP_ASK_TELL, (uint32_t)IKCP_ASK_TELL);
}

/* Trace lines of one exchange (a message each way, a partial read) with the
 * given classes enabled on both ends. */
std::vector<std::string> trace_exchange(uint32_t mask) {
    // The log callback cannot capture anything, so it reaches the collecting vector through a
    // static pointer, which is valid while this call runs. Two exchanges must therefore not run at
    // the same time.
    static std::vector<std::string> *sink;
    std::vector<std::string> lines;
    sink = &lines;
    End a(1), b(1);
    auto writelog = [](const char *log, ikcpcb *, void *) { sink->emplace_back(log); };
    // Both ends write into the same list, so an expected line may come from either of them.
    a.kcp->logmask = b.kcp->logmask = mask;
    a.kcp->writelog = b.kcp->writelog = writelog;
    EXPECT_TRUE(a.send("hello"));
    EXPECT_TRUE(a.send("world"));
    EXPECT_TRUE(b.send("back"));
    uint32_t now = 0;
    for (int i = 0; i < 30; ++i) {
        now += 10;
        ikcp_update(a.kcp, now);
        ikcp_update(b.kcp, now);
        std::vector<std::string> from_a = a.take();
        // The first datagram is lost, so "world" is acknowledged on its own.
        if (i == 0 && !from_a.empty()) from_a.erase(from_a.begin());
        for (auto &d : from_a) ikcp_input(b.kcp, d.data(), (long)d.size(), now);
        for (auto &d : b.take()) ikcp_input(a.kcp, d.data(), (long)d.size(), now);
    }
    char part[2];
    // The reads leave the byte counts that the expected trace lines name: of the 10 bytes held, 8
    // remain after this read, 5 after "llo" and 0 after "world".
    EXPECT_EQ(ikcp_recv_mbufwithdata(b.kcp, part, 2), 2);
    EXPECT_EQ(b.recv(), "llo");
    EXPECT_EQ(b.recv(), "world");
    // This call passes the buffer itself to the caller, who has to free it.
    kova_p2p_mbuf *m = ikcp_recv_mbuf(a.kcp);
    EXPECT_NE(m, nullptr);
    if (m) kova_p2p_mbuf_free(m);
    sink = nullptr;
    return lines;
}

TEST(P2pKcp, TraceClassesWriteTheirTextsOnlyWhenEnabled) {
    // The expected numbers follow from the exchange: 29 bytes are a header with 5 bytes of
    // payload, and 24 a bare ACK. "world" leaves at 10 and its ACK is held until it is over 100 ms
    // old, at 120, hence rtt=110. The advertised wnd falls from 64 by one for each unread message.
    struct Case {
        uint32_t mask;
        std::vector<std::string> present, absent;
    } cases[] = {
        {0, {}, {"[RO]", "[RI]", "kcp ", "recv sn=", "input "}},
        {1,
         {"[RO] 29 bytes", "[RO] 24 bytes", "kcp flush kcp wait_snd_bytes 5\n", "kcp flush kcp wait_snd_bytes 10\n",
          "kcp recv kcp wait_rcv_bytes 8\n", "kcp recv kcp wait_rcv_bytes 5\n", "kcp recv kcp wait_rcv_bytes 0\n",
          "kcp recv kcp2 wait_rcv_bytes 0\n"},
         {"[RI]", "recv sn="}},
        {2,
         {"[RI] 29 bytes", "[RI] 24 bytes", "[RI] cmd=81 sn=1 una=0 ts=10 wnd=64", "[RI] cmd=82 sn=1 una=0 ts=10 wnd=64",
          "kcp parse una kcp wait_snd_bytes 0\n", "kcp parse data kcp wait_rcv_bytes 0 seg->len 5 sn=1 rcvnxt=0\n",
          "kcp parse data kcp wait_rcv_bytes 10 seg->len 5 sn=0 rcvnxt=2\n"},
         {"[RO]", "recv sn=", "input "}},
        {8, {"recv sn=0", "recv sn=1"}, {"[RI]", "[RO]"}},
        {16, {"input psh: sn=1 ts=10 nxt=0 rcvwnd=64", "[RI] [DATA] a new pkt sn=1"}, {"input ack:", "kcp parse ack"}},
        {32, {"kcp parse ack kcp wait_snd_bytes 5\n"}, {"input ack:", "input psh:"}},
        {16 | 32, {"input ack: sn=1 rtt=110 rto=200", "kcp parse ack kcp wait_snd_bytes 5\n"}, {}},
        {512,
         {"[RO] [ACK] sn=0, una=1, wnd=63", "[RO] [ACK] sn=1, una=0, wnd=64", "[RO] [ACK] sn=1, una=2, wnd=62"},
         {"[RO] 2", "[RO] sn="}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        std::vector<std::string> lines = trace_exchange(c.mask);
        // A line matches by its beginning, so a table entry may leave out the variable rest of the
        // text.
        auto has = [&](const std::string &t) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(t, 0) == 0; });
        };
        for (const std::string &t : c.present) EXPECT_TRUE(has(t)) << t;
        for (const std::string &t : c.absent) EXPECT_FALSE(has(t)) << t;
    }
}

TEST(P2pKcp, CopyingSendAndReceiveWithFragments) {
    End a(1), b(1);
    std::string big(3000, 'f');
    // The pattern repeats after 256 bytes, and 1,376 is not a multiple of 256, so fragments joined
    // in the wrong order would change the content.
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 7);
    // At an mss of 1,376 the 3,000 bytes become three fragments: 1,376, 1,376 and 248.
    ASSERT_EQ(ikcp_send(a.kcp, big.data(), (int)big.size()), 0);
    uint32_t now = 0;
    for (int i = 0; i < 10; ++i) {
        now += 10;
        ikcp_update(a.kcp, now);
        for (auto &d : a.take()) ikcp_input(b.kcp, d.data(), (long)d.size(), now);
    }
    EXPECT_EQ(ikcp_peeksize(b.kcp), 3000);
    std::string out(3000, 0);
    // A buffer that is too small gives -3 and leaves the message in place, so the next call can
    // still read it whole. Once it is read, -1 reports that nothing is waiting.
    EXPECT_EQ(ikcp_recv(b.kcp, &out[0], 100), -3);
    EXPECT_EQ(ikcp_recv(b.kcp, &out[0], 3000), 3000);
    EXPECT_EQ(out, big);
    EXPECT_EQ(ikcp_recv(b.kcp, &out[0], 3000), -1);
}

// The filter is held against a full scan of all samples. It keeps just three of them, so on
// falling runs it may report less than the true maximum; the test checks bounds, not equality.
TEST(P2pKcpFilter, RunningMaxMatchesBruteForceOnRisingAndFallingRuns) {
    minmax m{};
    const uint32_t win = 100;
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    std::mt19937 rng(5);
    uint32_t v = 1000;
    for (uint32_t t = 1; t < 2000; t += 7) {
        // The direction changes every 300 ticks, three times the window, so old maxima expire
        // within a falling run.
        v = (t / 300) % 2 ? v - (rng() % 5) : v + (rng() % 5);  // monotone runs
        uint32_t got = minmax_running_max(&m, win, t, v);
        seen.push_back({t, v});
        uint32_t brute = 0;
        for (auto &s : seen)
            if (t - s.first <= win) brute = std::max(brute, s.second);
        // The three-sample filter keeps a value from within the window that
        // is never above the true maximum and never below the newest value.
        EXPECT_LE(got, brute);
        EXPECT_GE(got, v);
    }
    minmax r{};
    EXPECT_EQ(minmax_running_max(&r, 10, 1, 5), 5u);
    EXPECT_EQ(minmax_running_max(&r, 10, 2, 3), 5u);
    EXPECT_EQ(minmax_running_max(&r, 10, 3, 9), 9u);  // a new maximum resets the filter
    EXPECT_EQ(r.s[1].v, 9u);
    // The maximum of 9 was seen at time 3, which is 97 ticks back with a window of 10, so even a
    // much lower value replaces it.
    EXPECT_EQ(minmax_running_max(&r, 10, 100, 1), 1u);  // everything older than the window
    minmax mn{};
    // The minimum filter has to be primed with a high value, since the zeros it starts with would
    // stay below any sample.
    mn.s[0].v = mn.s[1].v = mn.s[2].v = 1000;
    EXPECT_EQ(minmax_running_min(&mn, 10, 1, 5), 5u);
    EXPECT_EQ(minmax_running_min(&mn, 10, 2, 7), 5u);
}

// Drives the sampler by setting current and snd_una by hand, without traffic. At an rx_rto of 100,
// a window of 350 ms is too short to count, 450 ms gives a sample, and 1,700 ms is too long to be
// used.
TEST(P2pKcpPacing, SamplingWindows) {
    End a(1);
    a.kcp->rx_rto = 100;
    kcp_pacing_t *p = a.kcp->pacing;
    EXPECT_EQ(p->pacing_rate, 800u);
    EXPECT_EQ(p->pacing_gain, 256u);
    a.kcp->current = 1000;
    a.kcp->snd_una = 10;
    ikcp_pacing_sample(a.kcp);  // first call only sets the marks
    EXPECT_EQ(p->time_mark, 1000u);
    EXPECT_EQ(p->delivered_mark, 10u);
    a.kcp->snd_una = 50;
    a.kcp->current = 1350;
    ikcp_pacing_sample(a.kcp);
    EXPECT_EQ(p->sample_count, 0u);
    a.kcp->current = 1450;
    ikcp_pacing_sample(a.kcp);
    EXPECT_EQ(p->sample_count, 1u);
    // The mark is read back instead of assumed, so the next step is measured from wherever the
    // sample left it.
    uint32_t mark = p->time_mark;
    a.kcp->current = mark + 1700;
    a.kcp->snd_una += 5;
    ikcp_pacing_sample(a.kcp);
    EXPECT_EQ(p->time_mark, mark + 1700);  // dropped and the marks reset
    // Ten regular windows of 500 ms with 40 segments each let the sample count grow and show that
    // the rate keeps above its floor.
    for (int i = 0; i < 10; ++i) {
        a.kcp->current += 500;
        a.kcp->snd_una += 40;
        ikcp_pacing_sample(a.kcp);
    }
    EXPECT_GT(p->sample_count, 4u);
    EXPECT_GE(p->pacing_rate, 100u);
}

}  // namespace

namespace {

/* The content of the one trace file of an event under the card's folder. */
std::string trace_file(const kova_test::TempBoardRoot &root, const std::string &event) {
    for (const auto &e : std::filesystem::directory_iterator(root.host("/mnt/sdcard"))) {
        std::string name = e.path().filename().string();
        if (name.rfind(event + ".", 0) == 0 && name.size() == event.size() + 1 + 8 + 4)
            return root.read("/mnt/sdcard/" + name);
    }
    return "";
}

// Counts matches that do not overlap, so a pattern spanning two lines uses up both of them.
size_t count_of(const std::string &text, const std::regex &re) {
    return (size_t)std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
}

}  // namespace

// Conversation number 0xFFFFFFFF turns the trace files on; an ordinary number must leave the
// card's folder empty. The exchange loses sn 0 once, so that the files record an immediate resend
// and an ACK out of order.
TEST(P2pKcp, DebuggingConversationWritesTraceFiles) {
    // Declared before the endpoints, so it is destroyed after them and the folder exists as long
    // as they may write to it.
    kova_test::TempBoardRoot root;
    {
        // An ordinary conversation traces nothing.
        End a(1), b(1);
        ASSERT_TRUE(a.send("x"));
        ikcp_update(a.kcp, 10);
        for (auto &d : a.take()) ikcp_input(b.kcp, d.data(), (long)d.size(), 10);
        EXPECT_TRUE(std::filesystem::is_empty(root.host("/mnt/sdcard")));
    }
    End a(0xFFFFFFFFu), b(0xFFFFFFFFu);
    ASSERT_TRUE(a.send("hello"));
    ASSERT_TRUE(a.send("world"));
    uint32_t now = 0;
    for (int i = 0; i < 30; ++i) {
        now += 10;
        ikcp_update(a.kcp, now);
        ikcp_update(b.kcp, now);
        std::vector<std::string> from_a = a.take();
        if (i == 0 && !from_a.empty()) from_a.erase(from_a.begin());  // sn 0 is lost once
        for (auto &d : from_a) ikcp_input(b.kcp, d.data(), (long)d.size(), now);
        for (auto &d : b.take()) ikcp_input(a.kcp, d.data(), (long)d.size(), now);
    }
    // A PUSH far beyond the window is refused.
    std::string far = make_seg(0xFFFFFFFFu, 81, 64, now, 5000, 0, "z");
    ikcp_input(b.kcp, far.data(), (long)far.size(), now);

    // Each timestamp is a decimal number with nine digits after the point. It varies from run to
    // run, so the rows are matched by pattern.
    const std::string t = R"(\d+\.\d{9}, )";
    std::string sends = trace_file(root, "ikcp_pkt_send");
    EXPECT_EQ(sends.rfind("time,no,num,fast\n", 0), 0u) << sends;
    EXPECT_EQ(count_of(sends, std::regex(t + "0, 0, 0\n")), 1u) << sends;
    // In these rows the last column is 0 for a first sending and 1 for a fast resend, so sn 0 has
    // a row of each kind and sn 1 just the first.
    EXPECT_EQ(count_of(sends, std::regex(t + "1, 0, 0\n")), 1u) << sends;
    EXPECT_GE(count_of(sends, std::regex(t + "0, 0, 1\n")), 1u) << sends;  // resent at once after the ACK of sn 1
    std::string recvs = trace_file(root, "ikcp_pkt_recv");
    EXPECT_EQ(recvs.rfind("time,no,times\n", 0), 0u) << recvs;
    EXPECT_EQ(count_of(recvs, std::regex(t + "1, 0\n")), 1u) << recvs;
    EXPECT_EQ(count_of(recvs, std::regex(t + "0, 0\n")), 1u) << recvs;
    std::string inv = trace_file(root, "ikcp_invxmit");
    EXPECT_EQ(inv.rfind("no,late,advance\n", 0), 0u) << inv;
    EXPECT_NE(inv.find("5000, 0, 10\n"), std::string::npos) << inv;
    std::string acks_in = trace_file(root, "ikcp_ack_recv");
    EXPECT_EQ(acks_in.rfind("time,no\n", 0), 0u) << acks_in;
    // The first row is the una, 0, and the second the out-of-order ACK, written as the negated
    // number: -1 stands for sn 1.
    EXPECT_EQ(count_of(acks_in, std::regex(t + "0\n" + t + "-1\n")), 1u) << acks_in;  // ACK of sn 1 with una 0
    std::string acks_out = trace_file(root, "ikcp_ack_send");
    EXPECT_EQ(acks_out.rfind("time,no\n", 0), 0u) << acks_out;
    EXPECT_EQ(count_of(acks_out, std::regex(t + "-1\n")), 1u) << acks_out;
}

// Checks the entry points that take a char pointer. The bytes at 0x80 and above would turn
// negative as signed chars, so values such as 0xA1B2C3D4 and 0xFFFFFFFE show a missing conversion
// to unsigned.
TEST(P2pKcp, DecodedHeaderFieldsInWireOrder) {
    std::string d = make_seg(0x010000F3u, 82, 0x1234, 0xA1B2C3D4u, 0x01020304u, 0xFFFFFFFEu, "pay");
    d[5] = 7;  // frg
    kcp_segment h = ikcp_decode_segment(d.data());
    EXPECT_EQ(h.conv, 0x010000F3u);
    EXPECT_EQ(h.cmd, 82);
    EXPECT_EQ(h.frg, 7);
    EXPECT_EQ(h.wnd, 0x1234);
    EXPECT_EQ(h.ts, 0xA1B2C3D4u);
    EXPECT_EQ(h.sn, 0x01020304u);
    EXPECT_EQ(h.una, 0xFFFFFFFEu);
    EXPECT_EQ(h.len, 3u);
    EXPECT_EQ(ikcp_getconv(d.data()), h.conv);
    EXPECT_EQ(ikcp_getcmd(d.data()), 82u);
    EXPECT_EQ(ikcp_getsn(d.data()), h.sn);
}

namespace {

// A link of fixed one-way delay with loss per direction, run in 5 ms steps.
struct DelayLink {
    // The link keeps references, so both endpoints must outlive it.
    DelayLink(End &x, End &y) : a(x), b(y) {}
    End &a, &b;
    std::mt19937 rng{11};
    std::uniform_real_distribution<double> u{0, 1};
    struct InFlight {
        uint32_t at;
        End *to;
        std::string d;
    };
    // Datagrams still under way, together with the clock, carry over from one run to the next, so
    // a test can change loss or delay between runs without losing them.
    std::vector<InFlight> flight;
    uint32_t now = 100;
    // Loss is drawn when a datagram is sent, not when it arrives, so one already in flight still
    // gets through after the loss is raised to 1.0. A lower delay in a later run would let new
    // datagrams overtake older ones.
    void run(uint32_t ms, double loss_ab, double loss_ba, uint32_t delay) {
        for (uint32_t end = now + ms; now < end;) {
            now += 5;
            ikcp_update(a.kcp, now);
            ikcp_update(b.kcp, now);
            for (auto &d : a.take())
                if (u(rng) >= loss_ab) flight.push_back({now + delay, &b, d});
            for (auto &d : b.take())
                if (u(rng) >= loss_ba) flight.push_back({now + delay, &a, d});
            for (size_t i = 0; i < flight.size();) {
                // The signed difference keeps the comparison right when the 32-bit clock wraps.
                // Delivered entries are erased without advancing i, because the next one moves
                // into their place.
                if (static_cast<int32_t>(now - flight[i].at) < 0) {
                    ++i;
                    continue;
                }
                ikcp_input(flight[i].to->kcp, flight[i].d.data(), (long)flight[i].d.size(), now);
                flight.erase(flight.begin() + static_cast<std::ptrdiff_t>(i));
            }
            // The reader at b is always prompt and discards what it gets; otherwise b's receive
            // window would close and stall the stream.
            while (!b.recv().empty()) {
            }
        }
    }
};

}  // namespace

// The link is dead only once a segment went out 20 times and the peer has
// answered nothing for 10 s: a vanished peer is found within seconds of the
// wait, whatever it did before; a live one on a lossy link, or whose answers
// are held back for seconds, never is.
TEST(P2pKcp, DeadLinkOnlyWhenThePeerStopsAnswering) {
    // In the last case the first 20 s run with a delay of 10 ms, and the delay then jumps to
    // 3,000, so the sender's timeout is tuned to 20 ms when answers start to take 6 s. Many
    // resends without an answer must not count as a dead link.
    struct Case {
        const char *name;
        double loss_ab, loss_ba;
        uint32_t delay;
        uint32_t idle_before;  // quiet time before the peer vanishes
        bool vanishes;
    } cases[] = {
        {"peer gone while streaming", 0.0, 0.0, 10, 0, true},
        {"peer gone after a long quiet time", 0.0, 0.0, 10, 60000, true},
        {"30 % loss both ways", 0.3, 0.3, 40, 0, false},
        {"round trip grows from 20 ms to 6 s", 0.0, 0.0, 3000, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        End a(3), b(3);
        DelayLink l(a, b);
        // A stream of messages for 20 s, then, for the vanishing peer, quiet.
        const uint32_t first_delay = c.vanishes || c.loss_ab > 0 ? c.delay : 10;
        // 500 messages at 40 ms each make the 20 s of streaming, and the link is checked after
        // each one, so a verdict that comes too early is tied to its message.
        for (int i = 0; i < 500; ++i) {
            a.send(msg_of(i, 400));
            l.run(40, c.loss_ab, c.loss_ba, first_delay);
            ASSERT_EQ(ikcp_link_dead(a.kcp), 0) << "at message " << i;
        }
        if (!c.vanishes) {
            for (int i = 0; i < 250; ++i) {
                a.send(msg_of(i, 400));
                l.run(40, c.loss_ab, c.loss_ba, c.delay);
                ASSERT_EQ(ikcp_link_dead(a.kcp), 0) << "at late message " << i;
            }
            // Ten quiet seconds let the answers still under way arrive and the send queue drain,
            // even with a round trip of 6 s.
            l.run(10000, c.loss_ab, c.loss_ba, c.delay);
            EXPECT_EQ(ikcp_waitsnd(a.kcp), 0u);
            EXPECT_EQ(ikcp_link_dead(a.kcp), 0);
            continue;
        }
        // The extra second lets the last ACKs in, so the silence to be measured starts with
        // nothing outstanding.
        l.run(c.idle_before + 1000, 0, 0, c.delay);
        ASSERT_EQ(ikcp_waitsnd(a.kcp), 0u);
        ASSERT_EQ(ikcp_link_dead(a.kcp), 0);
        // The peer vanishes; the next message is never answered.
        a.send(msg_of(1, 400));
        // In the case with the quiet minute the last answer is already 61 s old here, yet the link
        // must still hold after 9 s. The 10 s therefore cannot run from the last datagram alone;
        // they start when there is something to wait for.
        l.run(9000, 1.0, 1.0, c.delay);
        EXPECT_EQ(ikcp_link_dead(a.kcp), 0) << "dead before 10 s without an answer";
        l.run(2000, 1.0, 1.0, c.delay);
        EXPECT_EQ(ikcp_link_dead(a.kcp), 1) << "not dead 11 s after the last answer";
    }
}

// An idle link with keep-alive asks a silent peer every 500 ms; any KCP peer
// answers the window ask. A live peer on a lossy link is kept, a vanished
// one is found 10 s after its last datagram.
TEST(P2pKcp, KeepAliveFindsAVanishedIdlePeer) {
    // Runs once on a clean link and once with 30 % loss, where asks and answers go missing but the
    // minute of idling must still not cut the peer.
    for (double loss : {0.0, 0.3}) {
        SCOPED_TRACE(loss);
        End a(3), b(3);
        // Keep-alive is set on one end; b just answers, which any peer that handles the window ask
        // can do.
        ikcp_keepalive(a.kcp, 500);
        DelayLink l(a, b);
        a.send(msg_of(0, 100));
        l.run(60000, loss, loss, 20);
        EXPECT_EQ(ikcp_link_dead(a.kcp), 0) << "a live idle peer was cut";
        EXPECT_EQ(ikcp_waitsnd(a.kcp), 0u);
        l.run(9000, 1.0, 1.0, 20);
        EXPECT_EQ(ikcp_link_dead(a.kcp), 0) << "dead before 10 s of silence";
        l.run(2000, 1.0, 1.0, 20);
        EXPECT_EQ(ikcp_link_dead(a.kcp), 1) << "a vanished idle peer kept";
    }
    // Without keep-alive nothing is asked while idle.
    End a(3), b(3);
    DelayLink l(a, b);
    a.send(msg_of(0, 100));
    l.run(1000, 0, 0, 20);
    a.take();
    // Thirty seconds are three times the limit, but with nothing queued and nothing asked there is
    // no missing answer, so the silence does not count against the peer.
    l.run(30000, 1.0, 1.0, 20);
    EXPECT_EQ(ikcp_link_dead(a.kcp), 0);
}
