// Data channels: pieces, encryption, the HMAC trailer, the transport choice
// and the reserved channel, between two sessions over an in-memory link.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kova_p2p_ctx.h"
#include "kova_p2p_log.h"
#include "test_process.h"
#include "test_threads.h"

namespace {

// Joins two sessions, each in its own context, by transports that only collect datagrams in
// memory. A channel write puts encrypted pieces into the send queue of KCP, a tick turns them into
// datagrams, and deliver hands these to the other session, where a read returns the plain data.
// Ticks and deliveries happen only when a test makes them, so a test can inspect, alter or hold
// back what is in flight. Some tests use one side alone or add UDP and TCP paths, and the reserved
// channel ends in the context's worker queue.
struct MemTransport {
    // Must stay the first member: send gets a pointer to it and casts that straight to the
    // MemTransport around it.
    rtc_transport_t t{};
    std::vector<std::string> sent;
    MemTransport() {
        t.send = [](rtc_transport_t *self, const uint8_t *d, int len) {
            reinterpret_cast<MemTransport *>(self)->sent.emplace_back(reinterpret_cast<const char *>(d), (size_t)len);
            // Reports the full length each time, so this link is never busy and never loses
            // anything by itself.
            return len;
        };
        // No destroy callback, because the object belongs to the test and not to the session.
        t.destroy = nullptr;
        t.user = this;
    }
};

kova_p2p_rtc_options_t options() {
    kova_p2p_rtc_options_t o{};
    snprintf(o.local_id, sizeof o.local_id, "dev1");
    // With four channels the user channels are 0 to 3, and index 4 is the reserved channel that
    // later tests write to.
    o.max_channel_number = 4;
    o.max_session_number = 4;
    o.video_bitrate_kbps = 1000;
    return o;
}

rtc_session_param_t params(kova_p2p_rtc_ctx_t *ctx, const char *key) {
    rtc_session_param_t p{};
    p.ctx = ctx;
    p.connect_limit_time_ms = 5000;
    snprintf(p.remote_id, sizeof p.remote_id, "phone");
    snprintf(p.session_id, sizeof p.session_id, "sid-1");
    // The key is given as hex text; 32 digits make the 16 key bytes that the tests use directly
    // for AES and HMAC.
    snprintf(p.aes_key, sizeof p.aes_key, "%s", key);
    p.channel_count = 4;
    return p;
}

struct Pair {
    kova_p2p_rtc_ctx_t *ca, *cb;
    rtc_session_t *a, *b;
    MemTransport ta, tb;
    uint32_t now = 1000;
    // The options are taken by value, so both contexts can be built from the same local copy.
    explicit Pair(kova_p2p_rtc_options_t o = options()) {
        ca = ctx_new(&o);
        cb = ctx_new(&o);
        int st = 0;
        a = rtc_session_create(ca, &tmp(ca), &st);
        b = rtc_session_create(cb, &tmp(cb), &st);
        rtc_session_add(ca, a);
        rtc_session_add(cb, b);
        rtc_session_attach_transport(a, RTC_TRANSPORT_ICE, &ta.t);
        rtc_session_attach_transport(b, RTC_TRANSPORT_ICE, &tb.t);
        a->ice = &ta.t;
        b->ice = &tb.t;
        // Reporting status 1 marks the path as up. It comes after the transport is attached, so
        // there is something to send on.
        rtc_session_on_transport_status(a, RTC_TRANSPORT_ICE, 1);
        rtc_session_on_transport_status(b, RTC_TRANSPORT_ICE, 1);
    }
    // Returns a static that the next call overwrites, so a result has to be used up before tmp is
    // called again, as the two creates above do.
    rtc_session_param_t &tmp(kova_p2p_rtc_ctx_t *c) {
        static rtc_session_param_t p;
        p = params(c, "00112233445566778899aabbccddeeff");
        return p;
    }
    ~Pair() {
        // The transports are members of this Pair, so the sessions' pointers to them are cleared
        // before the contexts are freed.
        a->ice = b->ice = nullptr;
        a->udp = b->udp = nullptr;
        ctx_free(ca);
        ctx_free(cb);
    }
    // One round moves time on by 10 ms, ticks both sides and then carries the datagrams across.
    // What a side sends at its tick arrives in the same round; an answer that waits for a tick
    // needs another round, hence the several rounds in most tests.
    void pump(int rounds = 1) {
        for (int i = 0; i < rounds; ++i) {
            now += 10;
            rtc_session_update_channels(a, now);
            rtc_session_update_channels(b, now);
            deliver();
        }
    }
    size_t ice_count = 0;
    MemTransport ua, ub;  // UDP relay, used by the reserved channel
    // Brings up a second path on both sides beside ICE, for the tests of the reserved channel.
    void use_udp() {
        rtc_session_attach_transport(a, RTC_TRANSPORT_UDP, &ua.t);
        rtc_session_attach_transport(b, RTC_TRANSPORT_UDP, &ub.t);
        rtc_session_on_transport_status(a, RTC_TRANSPORT_UDP, 1);
        rtc_session_on_transport_status(b, RTC_TRANSPORT_UDP, 1);
    }
    void deliver() {
        ice_count += ta.sent.size();
        for (auto &d : ua.sent) rtc_session_on_transport_packet(b, RTC_TRANSPORT_UDP, (const uint8_t *)d.data(), (int)d.size());
        for (auto &d : ub.sent) rtc_session_on_transport_packet(a, RTC_TRANSPORT_UDP, (const uint8_t *)d.data(), (int)d.size());
        ua.sent.clear();
        ub.sent.clear();
        // The list is moved out before the loop, because a session may send while it handles a
        // packet, and a vector that grows under its own loop invalidates the iterators.
        auto x = std::move(ta.sent);
        // A moved-from vector is valid but its content is unspecified; clearing it makes sure that
        // nothing is delivered twice.
        ta.sent.clear();
        for (auto &d : x) rtc_session_on_transport_packet(b, RTC_TRANSPORT_ICE, (const uint8_t *)d.data(), (int)d.size());
        auto y = std::move(tb.sent);
        tb.sent.clear();
        for (auto &d : y) rtc_session_on_transport_packet(a, RTC_TRANSPORT_ICE, (const uint8_t *)d.data(), (int)d.size());
    }
};

// Walks the circular send queue until it is back at its head. Segments leave this queue when KCP
// is ticked, so it has to be called between the write and the first pump.
std::vector<uint32_t> queued_lengths(rtc_channel_t *c) {
    std::vector<uint32_t> v;
    for (kova_p2p_link *p = c->kcp->snd_queue.next; p != &c->kcp->snd_queue; p = p->next)
        v.push_back(KOVA_P2P_CONTAINER(p, IKCPSEG, node)->len);
    return v;
}

TEST(P2pChannel, PieceSizesAndPadding) {
    Pair p;
    // Data is cut at 1300 bytes, and each piece is padded to the next multiple of 16, with a full
    // extra block if it already fits. So 1300 becomes 1312 plus a 16-byte IV, or 1328, and the one
    // byte left over from 1301 becomes 16 + 16 = 32.
    struct Row {
        int len;
        std::vector<uint32_t> pieces;  // KCP message lengths: IV + padded ciphertext
    } rows[] = {{16, {16 + 32}}, {1300, {16 + 1312}}, {1301, {16 + 1312, 16 + 16}}, {1, {32}}, {2600, {1328, 1328}}};
    for (const Row &r : rows) {
        std::string data(r.len, 'd');
        ASSERT_EQ(rtc_session_channel_write(p.a, 1, data.data(), r.len, 0), r.len);
        EXPECT_EQ(queued_lengths(&p.a->channels[1]), r.pieces) << r.len;
        p.pump(3);
        std::string got;
        char buf[4000];
        // A read may return just one piece, so several are joined. The count of 10 ends the loop
        // if data is missing.
        for (int i = 0; i < 10 && (int)got.size() < r.len; ++i) {
            int len = sizeof buf;
            if (rtc_session_channel_read(p.b, 1, buf, &len, 0) == 0) got.append(buf, (size_t)len);
        }
        EXPECT_EQ(got, data) << r.len;
    }
    int len = 10;
    char buf[10];
    // With a time limit of 0 an empty channel answers -ESRCH at once; a write of zero bytes gets
    // the same code.
    EXPECT_EQ(rtc_session_channel_read(p.b, 1, buf, &len, 0), -ESRCH);
    EXPECT_EQ(rtc_session_channel_write(p.a, 1, "x", 0, 0), -ESRCH);
}

TEST(P2pChannel, PaddingValueOfA16BytePiece) {
    Pair p;
    std::string data(16, 'k');
    ASSERT_EQ(rtc_session_channel_write(p.a, 0, data.data(), 16, 0), 16);
    rtc_channel_t *c = &p.a->channels[0];
    // No tick has run yet, so the piece is still the first entry of the send queue.
    IKCPSEG *s = KOVA_P2P_CONTAINER(c->kcp->snd_queue.next, IKCPSEG, node);
    // The payload lies behind the segment structure and a gap of IKCP_OVERHEAD bytes, and begins
    // with the IV.
    const uint8_t *piece = reinterpret_cast<const uint8_t *>(s + 1) + IKCP_OVERHEAD;
    uint8_t iv[16], plain[32];
    // The IV is copied because CBC decryption overwrites the one it is given, and the queued piece
    // must stay unchanged.
    memcpy(iv, piece, 16);
    mbedtls_aes_context dec;
    mbedtls_aes_init(&dec);
    // The same key as the hex text in the Pair's parameters, byte for byte.
    const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    mbedtls_aes_setkey_dec(&dec, key, 128);
    mbedtls_aes_crypt_cbc(&dec, MBEDTLS_AES_DECRYPT, 32, iv, piece + 16, plain);
    mbedtls_aes_free(&dec);
    EXPECT_EQ(std::string((const char *)plain, 16), data);
    // 16 bytes of data already fill a block, so a whole block of padding follows, each byte
    // holding the padding length 16.
    for (int i = 16; i < 32; ++i) EXPECT_EQ(plain[i], 16);
}

TEST(P2pChannel, TamperedTrailerNeverReachesKcp) {
    Pair p;
    ASSERT_EQ(rtc_session_channel_write(p.a, 2, "secret", 6, 0), 6);
    // Only the sender is ticked and nothing is delivered, so the datagram stays in the list, where
    // the test can take it and alter it.
    p.now += 10;
    rtc_session_update_channels(p.a, p.now);
    ASSERT_EQ(p.ta.sent.size(), 1u);
    std::string d = p.ta.sent[0];
    p.ta.sent.clear();
    rtc_channel_t *c = &p.b->channels[2];
    // The last byte lies in the 20-byte HMAC, byte 30 in the IV behind the 24-byte KCP header, and
    // byte 0 in the conversation number. Together they show that the HMAC covers header and
    // payload.
    for (size_t pos : {d.size() - 1, (size_t)30, (size_t)0}) {
        std::string bad = d;
        bad[pos] ^= 0x01;
        rtc_session_on_transport_packet(p.b, RTC_TRANSPORT_ICE, (const uint8_t *)bad.data(), (int)bad.size());
        // KCP still expects segment 0 and has buffered nothing, so the datagram was dropped before
        // KCP saw it.
        EXPECT_EQ(c->kcp->rcv_nxt, 0u) << pos;
        EXPECT_EQ(c->kcp->nrcv_buf, 0u);
        EXPECT_EQ(c->first_data.load(), 0u);
    }
    // 43 bytes are one fewer than the smallest possible datagram, a 24-byte header plus the
    // 20-byte HMAC.
    std::string shortd = d.substr(0, 43);
    rtc_session_on_transport_packet(p.b, RTC_TRANSPORT_ICE, (const uint8_t *)shortd.data(), (int)shortd.size());
    EXPECT_EQ(c->kcp->rcv_nxt, 0u);
    // The untouched datagram is still accepted after the bad ones, so a refusal leaves no trace in
    // the channel. KCP then moves on to segment 1.
    rtc_session_on_transport_packet(p.b, RTC_TRANSPORT_ICE, (const uint8_t *)d.data(), (int)d.size());
    EXPECT_EQ(c->kcp->rcv_nxt, 1u);
    char buf[16];
    int len = sizeof buf;
    ASSERT_EQ(rtc_session_channel_read(p.b, 2, buf, &len, 0), 0);
    EXPECT_EQ(std::string(buf, (size_t)len), "secret");
}

TEST(P2pChannel, UnknownConversationIsDropped) {
    Pair p;
    // conv 4 equals the channel count: not a user channel and not the reserved one.
    std::string d(64, '\0');
    // The conversation number is stored low byte first, so this byte alone makes it 4.
    d[0] = 4;
    uint8_t mac[20];
    // The HMAC over the first 44 bytes is correct, so a drop can only come from the unknown
    // conversation number.
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), p.b->aes_key, 16, (const uint8_t *)d.data(), 44, mac);
    memcpy(&d[44], mac, 20);
    rtc_session_on_transport_packet(p.b, RTC_TRANSPORT_ICE, (const uint8_t *)d.data(), 64);
    // Index 4 holds the reserved channel, which has a conversation number of its own; a plain 4
    // must not be taken for it.
    EXPECT_EQ(p.b->channels[4].socket_recv_bytes.load(), 0u);
}

TEST(P2pChannel, WeightsChooseTheTransports) {
    Pair p;
    MemTransport udp, tcp;
    rtc_session_attach_transport(p.a, RTC_TRANSPORT_UDP, &udp.t);
    rtc_session_on_transport_status(p.a, RTC_TRANSPORT_UDP, 1);
    EXPECT_EQ(p.a->w_ice, 100u);
    EXPECT_EQ(p.a->w_udp, 10u);
    EXPECT_EQ(p.a->w_tcp, 0u);
    // A fixed seed makes the share a known figure: a drawn one would leave
    // a correct station outside any band now and then.
    rtc_channel_seed_path_draw(0x2545f491u);
    // 320 pieces are more than the window of 200, so the window and not the amount of data limits
    // what goes out.
    std::string data(320 * 1300, 'w');
    int sent = 0;
    while (sent < (int)data.size()) {
        int r = rtc_session_channel_write(p.a, 1, data.data() + sent, (int)data.size() - sent, 0);
        // A write may take just a part. It must take something, though, as nothing drains the
        // queue inside this loop and it would otherwise run forever.
        ASSERT_GT(r, 0);
        sent += r;
    }
    for (int i = 0; i < 11; ++i) {  // nothing comes back: the weights stay as they are
        p.now += 10;
        rtc_session_update_channels(p.a, p.now);
    }
    // UDP's count is set against ICE's, and weights of 10 and 100 suggest about 0.1. With 200
    // datagrams on ICE, the band below admits 9 to 35 on UDP.
    double share = (double)udp.sent.size() / (double)p.ta.sent.size();
    EXPECT_EQ(p.ta.sent.size(), 200u);  // the peer's window is taken as 200 until it speaks
    EXPECT_GT(share, 0.04) << udp.sent.size() << "/" << p.ta.sent.size();
    EXPECT_LT(share, 0.18) << udp.sent.size() << "/" << p.ta.sent.size();
    rtc_channel_seed_path_draw(0);
    p.ta.sent.clear();
    // ICE data arrives: everything goes on ICE alone.
    rtc_session_on_transport_packet(p.a, RTC_TRANSPORT_ICE, (const uint8_t *)"", 0);
    // An empty datagram is enough: its arrival alone proves the path, and UDP's weight falls to 0.
    EXPECT_EQ(p.a->ice_state, 2);
    EXPECT_EQ(p.a->w_udp, 0u);
    // The TCP relay never repeats a data segment it already carried.
    rtc_session_attach_transport(p.a, RTC_TRANSPORT_TCP, &tcp.t);
    // ICE and UDP are marked as failed by hand, which leaves TCP as the one path and gives it the
    // full weight of 100.
    p.a->ice_state = -1;
    p.a->udp_state = -1;
    rtc_session_on_transport_status(p.a, RTC_TRANSPORT_TCP, 1);
    EXPECT_EQ(p.a->w_tcp, 100u);
    ASSERT_EQ(rtc_session_channel_write(p.a, 3, "t", 1, 0), 1);
    for (int i = 0; i < 60; ++i) {  // no delivery: KCP retransmits on its timer
        p.now += 10;
        rtc_session_update_channels(p.a, p.now);
    }
    int pushes = 0;
    // Byte 0 is the low byte of the conversation number and byte 4 the KCP command. The filter
    // leaves out acknowledgements and the data still pending on channel 1.
    for (auto &d : tcp.sent)
        if ((uint8_t)d[4] == IKCP_CMD_PUSH && d[0] == 3) pushes++;
    EXPECT_EQ(pushes, 1);
    // KCP did retransmit, so the single push above means that the repeats were held back and not
    // that there were none.
    EXPECT_GT(p.a->channels[3].kcp->xmit, 0u);
    // These two transports are locals and are gone before the Pair is. Its destructor clears the
    // ice and udp pointers but not tcp.
    p.a->tcp = p.a->udp = nullptr;
}

// Builds one record: the bytes 0 and 1, the text length with its high byte first, the text, and
// zeros up to a multiple of 4. The length leaves out the padding: 5 bytes of text give 4 + 5 = 9,
// filled up to 12. The text must stay below 65536 bytes to fit the length field.
std::string reserved_record(const std::string &text) {
    std::string rec;
    rec.push_back(0);
    rec.push_back(1);
    rec.push_back((char)(text.size() >> 8));
    rec.push_back((char)(text.size() & 0xFF));
    rec += text;
    while (rec.size() % 4) rec.push_back(0);
    return rec;
}

// Two phones with sessions at one station: phone A's reserved channel
// carries signalling for A's own session only. A disconnect or a re-offer
// that names phone B's session is dropped; B keeps its session and its
// credentials, while A's own disconnect closes A.
TEST(P2pChannel, ReservedChannelSignallingIsBoundToItsSession) {
    Pair p;
    p.use_udp();
    // The second session lives in the same context and has the same key, so only the ids in the
    // message tell the two apart.
    rtc_session_param_t pb = params(p.cb, "00112233445566778899aabbccddeeff");
    snprintf(pb.remote_id, sizeof pb.remote_id, "phone-b");
    snprintf(pb.session_id, sizeof pb.session_id, "sid-b");
    int st = 0;
    rtc_session_t *b = rtc_session_create(p.cb, &pb, &st);
    ASSERT_NE(b, nullptr);
    rtc_session_add(p.cb, b);
    auto header = [](const char *from, const char *sid, const char *type) {
        return std::string("{\"header\":{\"from\":\"") + from + "\",\"to\":\"dev1\",\"sessionid\":\"" + sid +
               "\",\"type\":\"" + type + "\"},\"msg\":{\"sdp\":\"v=0\\r\\n\",\"token\":\"t\",\"reason\":1}}";
    };
    struct Row {
        const char *name;
        std::string text;
        bool queued;
    } rows[] = {
        {"disconnect for B", header("phone-b", "sid-b", "disconnect"), false},
        {"re-offer for B", header("phone-b", "sid-b", "offer"), false},
        {"B's session id under A's name", header("phone", "sid-b", "disconnect"), false},
        {"A's name with B's id swapped", header("phone-b", "sid-1", "disconnect"), false},
        {"not json", "disconnect sid-b", false},
        {"A's own disconnect", header("phone", "sid-1", "disconnect"), true},
    };
    for (const Row &r : rows) {
        kova_p2p_msg_queue *q = p.cb->worker_q;
        // The size is taken anew for each row, because the queue is not drained between rows. It
        // counts bytes, so an accepted record adds exactly its text, without head or padding.
        uint32_t before = kova_p2p_msg_queue_size(q);
        std::string rec = reserved_record(r.text);
        ASSERT_EQ(rtc_session_channel_write(p.a, 4, rec.data(), (int)rec.size(), 0), (int)rec.size()) << r.name;
        p.pump(4);
        EXPECT_EQ(kova_p2p_msg_queue_size(q), before + (r.queued ? r.text.size() : 0)) << r.name;
    }
    // What reached the worker is processed: A closes, B stays.
    std::vector<char> buf(16384);
    for (;;) {
        uint32_t topic = 0, len = (uint32_t)buf.size();
        int n = kova_p2p_msg_queue_try_get(p.cb->worker_q, &topic, buf.data(), &len);
        // 0 means the queue is empty and -1 that it is closed; both end the loop.
        if (n <= 0) break;
        cJSON *j = cJSON_ParseWithLength(buf.data(), (size_t)n);
        if (topic == 0 && j) ctx_process_signaling(p.cb, j);
        cJSON_Delete(j);
    }
    EXPECT_EQ(p.b->remote_close, 1u);
    EXPECT_EQ(b->remote_close, 0u);
    // The ICE user name fragment is still empty, so the re-offer that named B did not reach its
    // remote description either.
    EXPECT_EQ(b->remote_sdp.ice_ufrag[0], '\0');
}

// A session whose only path is ICE carries its reserved channel's
// signalling over ICE, and a failing session's disconnect leaves at once,
// with no driver tick after it.
TEST(P2pChannel, ReservedChannelSignallingLeavesOverIceAlone) {
    Pair p;  // ICE only
    // The message names dev1 as its sender, and signalling is accepted only if it matches the
    // session's own peer. Without this change the record would be dropped.
    snprintf(p.b->params.remote_id, sizeof p.b->params.remote_id, "dev1");  // the far end is the station
    std::string text = "{\"header\":{\"from\":\"dev1\",\"sessionid\":\"sid-1\",\"type\":\"candidate\"}}";
    std::string rec = reserved_record(text);
    uint32_t before = kova_p2p_msg_queue_size(p.cb->worker_q);
    ASSERT_EQ(rtc_session_channel_write(p.a, 4, rec.data(), (int)rec.size(), 0), (int)rec.size());
    p.pump(4);
    EXPECT_EQ(kova_p2p_msg_queue_size(p.cb->worker_q), before + text.size());
    std::vector<char> buf(16384);
    auto texts = [&] {
        std::vector<std::string> v;
        for (;;) {
            uint32_t topic = 0, len = (uint32_t)buf.size();
            int n = kova_p2p_msg_queue_try_get(p.cb->worker_q, &topic, buf.data(), &len);
            if (n <= 0) break;
            v.emplace_back(buf.data(), (size_t)n);
        }
        return v;
    };
    // Empties the queue of the candidate message, so that the later search sees only what the
    // failing session sends.
    texts();
    p.a->state = FAILED;
    // Cleared so that the state machine treats FAILED as newly entered and runs what belongs to
    // the entry.
    p.a->entered = 0;
    rtc_session_run_state_machine(p.a);
    // Deliver and not pump: no channel is ticked here, so the datagram must already have been sent
    // by the state machine.
    p.deliver();
    bool disconnect = false;
    for (const std::string &t : texts()) disconnect |= t.find("\"type\":\"disconnect\"") != std::string::npos;
    EXPECT_TRUE(disconnect);
}

TEST(P2pChannel, ReservedChannelRecordSplitAcrossDatagrams) {
    Pair p;
    p.use_udp();
    std::string text = "{\"header\":{\"from\":\"phone\",\"sessionid\":\"sid-1\",\"type\":\"candidate\"}}";
    std::string rec = reserved_record(text);
    uint32_t before = kova_p2p_msg_queue_size(p.cb->worker_q);
    // These 10 bytes are the 4-byte head and 6 bytes of text. The receiver has to keep them until
    // the rest comes, and nothing may reach the worker yet.
    ASSERT_EQ(rtc_session_channel_write(p.a, 4, rec.data(), 10, 0), 10);
    p.pump(2);
    EXPECT_EQ(kova_p2p_msg_queue_size(p.cb->worker_q), before);
    ASSERT_EQ(rtc_session_channel_write(p.a, 4, rec.data() + 10, (int)rec.size() - 10, 0), (int)rec.size() - 10);
    p.pump(2);
    EXPECT_EQ(kova_p2p_msg_queue_size(p.cb->worker_q), before + text.size());
    // An over-long record is passed over; the one behind it still arrives.
    std::string huge(4 + 5000, '\0');
    huge[1] = 1;
    // 4996 is 0x1384, so the head carries 0x13 and then 0x84, in the same order as reserved_record
    // writes them.
    huge[2] = (char)(4996 >> 8);
    huge[3] = (char)(4996 & 0xFF);
    int off = 0;
    // The channel may refuse bytes while it is full, so each try is followed by a pump that makes
    // room. The limit of 1000 tries turns a stall into a failed check and not a hang.
    for (int tries = 0; off < (int)huge.size() && tries < 1000; ++tries) {
        int r = rtc_session_channel_write(p.a, 4, huge.data() + off, (int)huge.size() - off, 0);
        if (r > 0) off += r;
        p.pump(2);
    }
    ASSERT_EQ(off, (int)huge.size());
    ASSERT_EQ(rtc_session_channel_write(p.a, 4, rec.data(), (int)rec.size(), 0), (int)rec.size());
    p.pump(4);
    // Two texts have arrived in all, the split one and the last one; the long record added
    // nothing.
    EXPECT_EQ(kova_p2p_msg_queue_size(p.cb->worker_q), before + 2 * text.size());
}

// Only its address is used, as a cipher handle that is not null; the callbacks ignore it.
int g_fail_encrypt = 0;
TEST(P2pChannel, FailingExternalCipherDoesNotSpin) {
    kova_p2p_rtc_options_t o = options();
    o.cb.aes.on_create = [](void **h, const char *, const char *, const uint8_t *, int) {
        *h = &g_fail_encrypt;
        return 0;
    };
    o.cb.aes.on_destroy = [](void *) { return 0; };
    // Creation succeeds and only the encryption fails, so the error shows up in the middle of a
    // write.
    o.cb.aes.on_encrypt = [](void *, int, const uint8_t *, const uint8_t *, uint8_t *) { return -1; };
    o.cb.aes.on_decrypt = [](void *, int, const uint8_t *, const uint8_t *, uint8_t *) { return -1; };
    Pair p(o);
    // With a limit of -1 a write that kept retrying would not come back; the cipher's failure must
    // end it with -EIO.
    EXPECT_EQ(rtc_session_channel_write(p.a, 0, "abc", 3, -1), -EIO);
    kova_p2p_rtc_options_t bad = options();
    bad.cb.aes.on_create = o.cb.aes.on_create;  // without the other three
    // The four cipher callbacks go together: a context with only some of them is refused at
    // creation.
    EXPECT_EQ(ctx_new(&bad), nullptr);
}

TEST(P2pChannel, RandomAuthenticatedDatagramsAreHandledSafely) {
    Pair p;
    // The fixed seed yields the same datagrams in each run, so a failure can be repeated.
    std::mt19937 rng(17);
    const mbedtls_md_info_t *sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    for (int i = 0; i < 3000; ++i) {
        // 44 bytes are the KCP header plus the HMAC, the least that can be parsed.
        size_t len = 44 + rng() % 1500;
        std::string d(len, '\0');
        for (auto &c : d) c = (char)rng();
        // Plausible headers often enough to reach deep into KCP.
        uint32_t conv = rng() % 3 == 0 ? RTC_RESERVED_CONV : rng() % 6;
        memcpy(&d[0], &conv, 4);
        // 81 to 84 are the four commands KCP knows: push, acknowledge, window probe and window
        // answer.
        if (rng() % 2) d[4] = (char)(81 + rng() % 4);
        if (rng() % 2) {
            // Byte 20 starts the length field of the KCP header. The value is all, half or a third
            // of the payload present, so a segment often fits and leaves bytes behind it to be
            // parsed as a further one.
            uint32_t plen = (uint32_t)(len - 44) / (1 + rng() % 3);
            memcpy(&d[20], &plen, 4);
        }
        uint8_t mac[20];
        // The HMAC is correct for the random content, so the datagram gets past that check and
        // into the code behind it.
        mbedtls_md_hmac(sha1, p.b->aes_key, 16, (const uint8_t *)d.data(), len - 20, mac);
        memcpy(&d[len - 20], mac, 20);
        rtc_session_on_transport_packet(p.b, RTC_TRANSPORT_ICE, (const uint8_t *)d.data(), (int)len);
        if (i % 100 == 0) p.pump(1);
    }
    char buf[2000];
    // Reads whatever the random segments left behind. Its content is not compared; coming through
    // without a crash is the test.
    for (uint32_t ch = 0; ch < 4; ++ch) {
        int len = sizeof buf;
        while (rtc_session_channel_read(p.b, ch, buf, &len, 0) == 0) len = sizeof buf;
    }
    // The pair still works afterwards.
    ASSERT_EQ(rtc_session_channel_write(p.a, 2, "after", 5, 0), 5);
}

// A reader with a long time limit sleeps until data comes: it does not wake
// on a short period meanwhile, and the data's arrival ends its wait.
TEST(P2pChannel, WaitingReaderSleepsUntilDataArrives) {
    Pair p;
    // Atomic, because the reader thread sets it while this thread runs; it names the thread whose
    // switches are counted.
    std::atomic<pid_t> tid{0};
    std::promise<std::string> got;
    std::thread reader([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        char buf[64];
        int len = sizeof buf;
        const int r = rtc_session_channel_read(p.b, 2, buf, &len, 60000);
        got.set_value(r == 0 ? std::string(buf, (size_t)len) : "error " + std::to_string(r));
    });
    rtc_channel_t *c = &p.b->channels[2];
    // Waiting for this flag makes sure that the thread id is set and the reader is at its wait
    // before the counting starts.
    EXPECT_TRUE(kova_test::wait_until([&] { return c->reader_waiting.load() == 1; }, 10000));
    // A thread that wakes and goes back to sleep adds a voluntary switch each time, so this count
    // reveals polling. Fewer than 10 more are tolerated.
    const long before = kova_test::voluntary_switches(tid);
    // Polling in 10 ms steps would wake it about 50 times in this half second.
    EXPECT_FALSE(kova_test::wait_until([&] { return kova_test::voluntary_switches(tid) >= before + 10; }, 500))
        << "the waiting reader wakes on a short period";
    EXPECT_EQ(rtc_session_channel_write(p.a, 2, "cmd", 3, 0), 3);
    p.pump(1);
    std::future<std::string> f = got.get_future();
    // 10 seconds are far below the reader's own limit of 60, so a result within them cannot come
    // from its timeout.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the data did not end the wait";
    reader.join();
    EXPECT_EQ(f.get(), "cmd");
}

TEST(P2pChannel, ClosedChannelsRefuseAtOnce) {
    Pair p;
    rtc_session_close_channels(p.a);
    // Even with a limit of -1 a closed channel must not wait: write and read both return -EACCES.
    EXPECT_EQ(rtc_session_channel_write(p.a, 1, "x", 1, -1), -EACCES);
    char buf[4];
    int len = 4;
    EXPECT_EQ(rtc_session_channel_read(p.a, 1, buf, &len, -1), -EACCES);
}

}  // namespace

TEST(P2pChannel, KcpTraceSinkNamesTheConversation) {
    ikcpcb *k = ikcp_create(RTC_RESERVED_CONV, nullptr, nullptr, nullptr);
    ASSERT_NE(k, nullptr);
    // Set here because an earlier test may have left another level, and the line is expected at
    // INFO.
    kova_p2p_log_set_level(KOVA_P2P_LOG_INFO);
    testing::internal::CaptureStderr();
    rtc_channel_kcp_writelog("input probe", k, nullptr);
    std::string out = testing::internal::GetCapturedStderr();
    // The number is RTC_RESERVED_CONV in decimal. The text is searched for and not compared whole,
    // as a time stamp and source position stand before it; the sink adds the line end itself.
    EXPECT_NE(out.find("kcp conv 16777459, log input probe\n"), std::string::npos) << out;
    ikcp_release(k);
}
