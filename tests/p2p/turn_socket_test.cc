// TURN socket: against coturn with turnutils_peer as the echo peer, and
// against a scripted server on the fake clock (timers, nonce lengths, Data
// indications, relayed address, permissions, deallocation).
#include <gtest/gtest.h>
#include <mbedtls/md5.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "coturn.h"
#include "probe_run.h"
#include "fake_timers.h"
#include "uv_harness.h"
#include "kova_turn_socket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tests the TURN client socket against a real relay process and against Server, a scripted server
// in the same thread whose times come from FakeTimers. TurnHarness owns the socket and records its
// statuses and the data it delivers. With Server nothing moves by itself: allocate and step take
// turns between serve, which answers the waiting requests, and the loop, which brings the answers
// to the socket, and step also advances the clock. Server keeps the type and time of each decoded
// message in got and its bytes in raw, where the tests find their evidence.
std::string text(const kova_p2p_sockaddr &a) {
    char b[80];
    return kova_p2p_sockaddr_print(&a, b, sizeof b, KOVA_P2P_SOCKADDR_WITH_PORT | KOVA_P2P_SOCKADDR_V6_BRACKETS);
}

class TurnHarness : public kova_test::UvHarness {
public:
    ~TurnHarness() { kova_p2p_turn_sock_destroy(sock); }
    int create(int port, const char *user, const char *pass, kova_test::FakeTimers *ft = nullptr) {
        kova_p2p_turn_sock_config c;
        kova_p2p_turn_sock_config_default(&c);
        c.loop = loop();
        snprintf(c.host, sizeof c.host, "127.0.0.1");
        c.port = (uint32_t)port;
        // No realm is configured. It arrives with the server's 401, so the first Allocate goes out
        // unsigned and the key can be derived only after that.
        snprintf(c.username, sizeof c.username, "%s", user);
        snprintf(c.password, sizeof c.password, "%s", pass);
        kova_p2p_sockaddr_parse(&c.bind, "0.0.0.0", 0);
        c.on_rx = [](kova_p2p_turn_sock *s, const uint8_t *d, uint32_t n, const kova_p2p_sockaddr *peer) {
            // peer is the far end behind the relay, not the server the datagram came from.
            static_cast<TurnHarness *>(kova_p2p_turn_sock_get_user_data(s))->rx.emplace_back(Bytes(d, d + n), *peer);
        };
        c.on_status = [](kova_p2p_turn_sock *s, int status) {
            static_cast<TurnHarness *>(kova_p2p_turn_sock_get_user_data(s))->statuses.push_back(status);
        };
        use_timers(c, ft);
        int r = kova_p2p_turn_sock_create(&c, &sock);
        if (sock) kova_p2p_turn_sock_set_user_data(sock, this);
        return r;
    }

    kova_p2p_turn_sock *sock = nullptr;
    std::vector<int> statuses;
    std::vector<std::pair<Bytes, kova_p2p_sockaddr>> rx;
};

TEST(TurnSocket, CoturnAllocatesRelaysAndDeallocates) {
    kova_test::Coturn coturn;
    ASSERT_TRUE(coturn.start({"--lt-cred-mech", "--user=kova:secret", "--realm=kova.test", "--allow-loopback-peers",
                              "--verbose", "--min-port=49152", "--max-port=65535"}))
        << coturn.log();
    int peer_port = kova_test::free_udp_tcp_port();
    tt::Process peer({"/usr/bin/turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(peer_port)});
    TurnHarness h;
    ASSERT_EQ(0, h.create(coturn.port(), "kova", "secret"));
    ASSERT_TRUE(h.run_until([&] { return !h.statuses.empty(); }));
    ASSERT_EQ(std::vector<int>{0}, h.statuses);
    kova_p2p_sockaddr relayed;
    ASSERT_EQ(0, kova_p2p_turn_sock_get_relayed_addr(h.sock, &relayed));
    EXPECT_EQ(0u, text(relayed).find("127.0.0.1:"));
    kova_p2p_sockaddr p;
    kova_p2p_sockaddr_parse(&p, "127.0.0.1", (uint16_t)peer_port);
    // The relay drops data for a peer that has no permission, so this has to come before the first
    // send.
    ASSERT_EQ(0, kova_p2p_turn_sock_create_permission(h.sock, 1, &p));
    const std::string msg = "through the relay";
    // The echo peer may still be starting: send until it answers.
    for (int i = 0; i < 50 && h.rx.empty(); ++i) {
        kova_p2p_turn_sock_sendto(h.sock, reinterpret_cast<const uint8_t *>(msg.data()), (uint32_t)msg.size(), &p);
        // Each try waits up to 100 ms, so fifty of them give the echo peer about 5 s to come up.
        h.run_until([&] { return !h.rx.empty(); }, 100);
    }
    ASSERT_FALSE(h.rx.empty());
    EXPECT_EQ(msg, std::string(h.rx[0].first.begin(), h.rx[0].first.end()));
    EXPECT_EQ(text(p), text(h.rx[0].second));
    // Long datagrams go through whole, up to the 1,500 bytes an SRTP packet
    // of the media path may reach.
    for (uint32_t len : {1420u, 1433u, 1500u}) {
        Bytes big(len);
        // The bytes depend on position and on length: the first one is 140 for 1420 bytes and 153
        // for 1433. An echo that was cut or shifted does not compare equal.
        for (uint32_t i = 0; i < len; ++i) big[i] = (uint8_t)(i * 13 + len);
        h.rx.clear();
        EXPECT_EQ(0, kova_p2p_turn_sock_sendto(h.sock, big.data(), len, &p)) << len;
        EXPECT_TRUE(h.run_until([&] { return !h.rx.empty(); })) << len;
        if (!h.rx.empty()) {
            EXPECT_EQ(big, h.rx[0].first) << len;
        }
    }
    kova_p2p_turn_sock_deallocate(h.sock);
    std::string log;
    // The client reports nothing about its deallocation, so the relay's log is the evidence. It is
    // read afresh on every pass, and any one of three wordings will do.
    EXPECT_TRUE(h.run_until([&] {
        log = coturn.log();
        return log.find("REFRESH processed, success") != std::string::npos ||
               log.find("refresh: realm") != std::string::npos || log.find("lifetime=0") != std::string::npos;
    }));
    EXPECT_NE(std::string::npos, log.find("ALLOCATE processed, success")) << log;
    EXPECT_NE(std::string::npos, log.find("CREATE_PERMISSION processed, success")) << log;
    // Still the single 0 from the allocation: neither the permission nor the deallocation adds a
    // status.
    EXPECT_EQ(std::vector<int>{0}, h.statuses);
}

TEST(TurnSocket, WrongPasswordFailsOnce) {
    kova_test::Coturn coturn;
    ASSERT_TRUE(coturn.start({"--lt-cred-mech", "--user=kova:secret", "--realm=kova.test"})) << coturn.log();
    TurnHarness h;
    ASSERT_EQ(0, h.create(coturn.port(), "kova", "wrong"));
    ASSERT_TRUE(h.run_until([&] { return !h.statuses.empty(); }));
    // The condition is never true, so this simply runs the loop for 200 ms more and gives a second
    // status time to appear.
    h.run_until([] { return false; }, 200);
    // A refused allocation is reported with the same code as a silent server, not with the
    // server's own error number.
    EXPECT_EQ(std::vector<int>{KOVA_P2P_ENOMEM}, h.statuses);
}

// ---- a scripted server on the fake clock ----

struct Server {
    // fd is the server proper. other sits on a different port and sends what must not pass as
    // coming from the server.
    int fd = -1, other = -1;
    int port = 0;
    // Filled in by serve from the sender of the last datagram, so send has a destination only once
    // the client has been heard.
    sockaddr_in client{};
    // Read anew for every answer and every key, so a test that wants other values sets them before
    // it calls allocate.
    std::string realm = "kova.test", nonce = "n", user = "kova", pass = "secret";
    // When false, a valid Allocate still gets a signed success, but without the relayed address.
    bool relayed = true;
    std::vector<std::pair<uint64_t, uint16_t>> got;  // (time, type) of each message
    std::vector<Bytes> raw;
    Server() {
        fd = open_socket(&port);
        int p2;
        other = open_socket(&p2);
    }
    ~Server() {
        close(fd);
        close(other);
    }
    static int open_socket(int *port) {
        // Non-blocking, so that the read loop in serve ends when nothing is waiting.
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
        *port = ntohs(a.sin_port);
        return s;
    }
    // The long-term key, MD5 of for example "kova:kova.test:secret". It is worked out on each
    // call, so it always follows the current realm.
    Bytes key() const {
        Bytes k(16);
        std::string t = user + ":" + realm + ":" + pass;
        mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(t.data()), t.size(), k.data());
        return k;
    }
    Bytes encode(kova_p2p_stun_msg *m, bool sign) {
        // Added last, since the HMAC covers only what comes before it. Callers must have finished
        // adding attributes.
        if (sign) kova_p2p_stun_msg_add_msgint_attr(m);
        uint8_t buf[1500];
        uint32_t n = sizeof buf;
        Bytes k = key();
        EXPECT_EQ(0, kova_p2p_stun_msg_encode(m, buf, &n, 0, sign ? k.data() : nullptr, sign ? 16 : 0));
        return Bytes(buf, buf + n);
    }
    void send(const Bytes &b, bool from_other = false) {
        sendto(from_other ? other : fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&client), sizeof client);
    }
    // Answers every request waiting at the server; records what came.
    void serve(uint64_t now) {
        uint8_t buf[2048];
        socklen_t l = sizeof client;
        ssize_t n;
        while ((n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&client), &l)) > 0) {
            Bytes pkt(buf, buf + n);
            kova_p2p_stun_msg *m = nullptr;
            // What does not decode is skipped without a record, so got and raw hold the same
            // messages and an index means the same in both.
            if (kova_p2p_stun_msg_decode(pkt.data(), (uint32_t)n, 3, &m, nullptr, nullptr) != 0) continue;
            got.emplace_back(now, m->type);
            raw.push_back(pkt);
            // Indications are recorded but not answered, as STUN has no response to them.
            if (KOVA_P2P_STUN_IS_REQUEST(m->type)) answer(pkt, m);
            kova_p2p_stun_msg_destroy(m);
        }
    }
    void answer(const Bytes &pkt, kova_p2p_stun_msg *m) {
        kova_p2p_stun_msg *r = nullptr;
        bool signed_req = kova_p2p_stun_msg_find_attr(m, KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0) != nullptr;
        Bytes k = key();
        // The check made for responses serves here for a request, since the HMAC is computed in
        // the same way. Only the signature counts: the nonce in the request is not compared, so a
        // test that cares about it has to read it from raw.
        if (!signed_req || kova_p2p_stun_authenticate_response(pkt.data(), (uint32_t)pkt.size(), m, k.data(), 16) != 0) {
            kova_p2p_stun_msg_create_response(m, 401, nullptr, &r);
            kova_p2p_stun_msg_add_string_attr(r, KOVA_P2P_STUN_ATTR_REALM, realm.data(), (uint32_t)realm.size());
            kova_p2p_stun_msg_add_string_attr(r, KOVA_P2P_STUN_ATTR_NONCE, nonce.data(), (uint32_t)nonce.size());
            // Unsigned, because the client needs this realm before it can derive the key.
            send(encode(r, false));
        } else {
            kova_p2p_stun_msg_create_response(m, 0, nullptr, &r);
            // Refresh and CreatePermission get a bare success. No answer carries a LIFETIME, so
            // the refresh time seen in the tests is the client's own choice.
            if (m->type == KOVA_P2P_STUN_ALLOCATE_REQUEST && relayed) {
                kova_p2p_sockaddr a;
                kova_p2p_sockaddr_parse(&a, "127.0.0.1", 50000);
                kova_p2p_stun_msg_add_sockaddr_attr(r, KOVA_P2P_STUN_ATTR_XOR_RELAYED_ADDR, 1, &a);
            }
            send(encode(r, true));
        }
        kova_p2p_stun_msg_destroy(r);
    }
    // Finds the first message of the type strictly later than after, or gives 0 if there is none.
    // To include a message at a known time the caller passes one less, as is done with tp - 1; one
    // recorded at time 0 cannot be found.
    uint64_t first(uint16_t type, uint64_t after = 0) const {
        for (auto &g : got)
            if (g.second == type && g.first > after) return g.first;
        return 0;
    }
    int count(uint16_t type) const {
        int n = 0;
        for (auto &g : got) n += g.second == type;
        return n;
    }
};

// Steps the fake clock in 1 s steps, serving and delivering on the way.
void step(TurnHarness &h, kova_test::FakeTimers &ft, Server &s, uint64_t ms) {
    // One round is not enough for an exchange: the answer to a request may set off a further
    // message, as a 401 does, which has to be served in the next round.
    auto deliver = [&] {
        for (int i = 0; i < 3; ++i) {
            s.serve(ft.now());
            h.pump();
        }
    };
    // What was sent before the step is answered before its first
    // retransmission falls due.
    deliver();
    // A span is rounded up to whole seconds, so 500 ms still makes one step. Messages are stamped
    // with the time at the end of their step, which makes exact comparisons possible only for
    // events due on a step.
    for (uint64_t t = 0; t < ms; t += 1000) {
        ft.advance(1000);
        deliver();
    }
}

// An ASSERT leaves only this helper and not the test, so callers check statuses themselves.
void allocate(TurnHarness &h, kova_test::FakeTimers &ft, Server &s) {
    ASSERT_EQ(0, h.create(s.port, s.user.c_str(), s.pass.c_str(), &ft));
    // Fires what create left due at the present time, without moving the clock.
    ft.run_due();
    // At least two rounds are needed, one for the 401 and one for the success. The waiting is in
    // real time while the fake clock stands still, so no retransmission gets into the record.
    for (int i = 0; i < 10 && h.statuses.empty(); ++i) {
        s.serve(ft.now());
        h.run_until([&] { return !h.statuses.empty(); }, 20);
    }
}

TEST(TurnSocket, NoncesOfEveryLengthAuthenticate) {
    // Attribute values are padded to four bytes: 31 and 127 need one byte of padding, 32 and 700
    // need none.
    for (size_t len : {31u, 32u, 127u, 700u}) {
        SCOPED_TRACE(len);
        kova_test::FakeTimers ft;
        Server s;
        s.nonce = std::string(len, 'x');
        // The realm stops at 127 characters, so in the last case only the nonce is longer.
        s.realm = std::string(len > 127 ? 127 : len, 'r');
        TurnHarness h;
        allocate(h, ft, s);
        ASSERT_EQ(std::vector<int>{0}, h.statuses);
        // raw[0] is the unsigned Allocate and raw[1] its signed retry.
        ASSERT_GE(s.raw.size(), 2u);
        kova_p2p_stun_msg *first = nullptr, *second = nullptr;
        ASSERT_EQ(0, kova_p2p_stun_msg_decode(s.raw[0].data(), (uint32_t)s.raw[0].size(), 3, &first, nullptr, nullptr));
        ASSERT_EQ(0, kova_p2p_stun_msg_decode(s.raw[1].data(), (uint32_t)s.raw[1].size(), 3, &second, nullptr, nullptr));
        EXPECT_EQ(nullptr, kova_p2p_stun_msg_find_attr(first, KOVA_P2P_STUN_ATTR_USERNAME, 0));
        EXPECT_EQ(nullptr, kova_p2p_stun_msg_find_attr(first, KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0));
        auto *n = reinterpret_cast<kova_p2p_stun_string_attr *>(kova_p2p_stun_msg_find_attr(second, KOVA_P2P_STUN_ATTR_NONCE, 0));
        ASSERT_NE(nullptr, n);
        // Needed although the allocation succeeded, because the scripted server accepts a good
        // signature whatever nonce comes with it.
        EXPECT_EQ(s.nonce, std::string(n->value.ptr, n->value.len));
        EXPECT_NE(nullptr, kova_p2p_stun_msg_find_attr(second, KOVA_P2P_STUN_ATTR_USERNAME, 0));
        kova_p2p_stun_msg_destroy(first);
        kova_p2p_stun_msg_destroy(second);
    }
}

TEST(TurnSocket, TimersAfterAllocation) {
    kova_test::FakeTimers ft;
    Server s;
    TurnHarness h;
    allocate(h, ft, s);
    ASSERT_EQ(std::vector<int>{0}, h.statuses);
    // allocate does not move the clock, so this is the time of the allocation, from which the
    // keep-alive and refresh times are counted.
    uint64_t t0 = ft.now();
    kova_p2p_sockaddr p;
    kova_p2p_sockaddr_parse(&p, "198.18.0.9", 4000);
    step(h, ft, s, 1000);
    ASSERT_EQ(0, kova_p2p_turn_sock_create_permission(h.sock, 1, &p));  // sent at once, timer restarts
    uint64_t tp = ft.now();
    step(h, ft, s, 500000);
    // A Send indication goes out every 15 s as a keep-alive. The second search starts just after
    // the first hit and so finds the next one.
    EXPECT_EQ(t0 + 15000, s.first(KOVA_P2P_STUN_SEND_INDICATION));
    EXPECT_EQ(t0 + 30000, s.first(KOVA_P2P_STUN_SEND_INDICATION, t0 + 15000));
    EXPECT_EQ(tp, s.first(KOVA_P2P_STUN_CREATE_PERM_REQUEST, tp - 1));
    // 280 s after the request at tp, which is t0 + 281000. Had the timer not been restarted by
    // that request, this would have come one second earlier.
    EXPECT_EQ(tp + 280000, s.first(KOVA_P2P_STUN_CREATE_PERM_REQUEST, tp));
    // The allocation is renewed after 480 s, ahead of the 600 s that TURN gives an allocation by
    // default.
    EXPECT_EQ(t0 + 480000, s.first(KOVA_P2P_STUN_REFRESH_REQUEST));
    EXPECT_EQ(std::vector<int>{0}, h.statuses);
    // Deallocation: one Refresh with LIFETIME 0, nothing on later ticks.
    int refreshes = s.count(KOVA_P2P_STUN_REFRESH_REQUEST);
    int sends = s.count(KOVA_P2P_STUN_SEND_INDICATION);
    kova_p2p_turn_sock_deallocate(h.sock);
    // A second call must add nothing: the count below allows for one more Refresh in all.
    kova_p2p_turn_sock_deallocate(h.sock);
    // More than two refresh periods of 480 s and many keep-alive periods, so a timer still running
    // would show in the counts.
    step(h, ft, s, 1000000);
    EXPECT_EQ(refreshes + 1, s.count(KOVA_P2P_STUN_REFRESH_REQUEST));
    EXPECT_EQ(sends, s.count(KOVA_P2P_STUN_SEND_INDICATION));
    kova_p2p_stun_msg *last = nullptr;
    // Goes through the record in order and keeps the newest Refresh, freeing the one it replaces,
    // so last ends up as the one sent by the deallocation.
    for (auto &r : s.raw) {
        kova_p2p_stun_msg *m = nullptr;
        kova_p2p_stun_msg_decode(r.data(), (uint32_t)r.size(), 0, &m, nullptr, nullptr);
        if (m && m->type == KOVA_P2P_STUN_REFRESH_REQUEST) {
            kova_p2p_stun_msg_destroy(last);
            last = m;
        } else {
            kova_p2p_stun_msg_destroy(m);
        }
    }
    ASSERT_NE(nullptr, last);
    auto *lt = reinterpret_cast<kova_p2p_stun_uint_attr *>(kova_p2p_stun_msg_find_attr(last, KOVA_P2P_STUN_ATTR_LIFETIME, 0));
    ASSERT_NE(nullptr, lt);
    EXPECT_EQ(0u, lt->value);
    kova_p2p_stun_msg_destroy(last);
}

// Builds what the relay sends when a peer's datagram arrives. Leaving out the peer address or the
// data gives an indication that the client has to drop.
Bytes data_indication(bool with_peer, bool with_data, const std::string &payload) {
    kova_p2p_stun_msg *m = nullptr;
    // No transaction id is given, as an indication is not matched to a request.
    kova_p2p_stun_msg_create(KOVA_P2P_STUN_DATA_INDICATION, KOVA_P2P_STUN_MAGIC, nullptr, &m);
    kova_p2p_sockaddr p;
    kova_p2p_sockaddr_parse(&p, "198.18.0.9", 4000);
    if (with_peer) kova_p2p_stun_msg_add_sockaddr_attr(m, KOVA_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &p);
    if (with_data)
        kova_p2p_stun_msg_add_binary_attr(m, KOVA_P2P_STUN_ATTR_DATA, reinterpret_cast<const uint8_t *>(payload.data()),
                                          (uint32_t)payload.size());
    uint8_t buf[1500];
    uint32_t n = sizeof buf;
    kova_p2p_stun_msg_encode(m, buf, &n, 0, nullptr, 0);
    kova_p2p_stun_msg_destroy(m);
    return Bytes(buf, buf + n);
}

TEST(TurnSocket, DataIndicationsOnlyWholeAndFromTheServer) {
    kova_test::FakeTimers ft;
    Server s;
    TurnHarness h;
    allocate(h, ft, s);
    ASSERT_EQ(std::vector<int>{0}, h.statuses);
    s.send(data_indication(false, true, "no peer"));
    s.send(data_indication(true, false, "no data"));
    // Complete in content, but sent from the server's other port, so the source is its only
    // defect.
    s.send(data_indication(true, true, "spoofed"), true);
    // Sent last: once it is in rx the three before it have been handled, and a count of exactly
    // one proves that they were dropped.
    s.send(data_indication(true, true, "good"));
    ASSERT_TRUE(h.run_until([&] { return !h.rx.empty(); }));
    ASSERT_EQ(1u, h.rx.size());
    EXPECT_EQ("good", std::string(h.rx[0].first.begin(), h.rx[0].first.end()));
    EXPECT_EQ("198.18.0.9:4000", text(h.rx[0].second));
}

// Datagrams from the server's address that are not one whole STUN message
// are dropped unanswered; the Data indication after them is still taken.
TEST(TurnSocket, OnlyStunFromTheServerReachesTheDecoder) {
    kova_test::FakeTimers ft;
    Server s;
    TurnHarness h;
    allocate(h, ft, s);
    ASSERT_EQ(std::vector<int>{0}, h.statuses);
    // Empties the server's queue, so that what is read raw at the end was sent after this point.
    s.serve(ft.now());
    // Read as a request with an attribute the decoder must understand and
    // does not: a decoder would answer it with an error.
    Bytes stun_type_0201 = {0x02, 0x01, 0, 8, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                            0x00, 0x77, 0, 4, 1, 2, 3, 4};
    Bytes rtp(172, 0x55);
    // 0x80 sets the top bit, which is zero in every STUN message; this is how RTP is told from
    // STUN.
    rtp[0] = 0x80;
    // The header announces 8 bytes of body and only 4 follow.
    Bytes short_body = {0x00, 0x01, 0, 8, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0};
    // The header announces an empty body, yet one byte follows it.
    Bytes bind_trailing = {0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xEE};
    for (const Bytes &b : {stun_type_0201, rtp, short_body, bind_trailing}) s.send(b);
    s.send(data_indication(true, true, "good"));
    ASSERT_TRUE(h.run_until([&] { return !h.rx.empty(); }));
    EXPECT_EQ("good", std::string(h.rx[0].first.begin(), h.rx[0].first.end()));
    // Whatever the client sent the server since, read raw: no response of
    // either class (the C1 bit) is among it.
    uint8_t buf[2048];
    ssize_t n;
    // Counted from the raw bytes, because serve would skip whatever does not decode and would
    // answer requests.
    int answers = 0;
    while ((n = recv(s.fd, buf, sizeof buf, 0)) > 0) answers += n >= 2 && (buf[0] & 0x01) != 0;
    EXPECT_EQ(0, answers);
}

TEST(TurnSocket, AllocateWithoutRelayedAddressFails) {
    kova_test::FakeTimers ft;
    Server s;
    s.relayed = false;
    TurnHarness h;
    allocate(h, ft, s);
    // The answer is a properly signed success, but an allocation without a relayed address is of
    // no use, so it is reported as a failure and the address query below fails with the same code.
    EXPECT_EQ(std::vector<int>{KOVA_P2P_ENOMEM}, h.statuses);
    kova_p2p_sockaddr a;
    EXPECT_EQ(KOVA_P2P_ENOMEM, kova_p2p_turn_sock_get_relayed_addr(h.sock, &a));
}

TEST(TurnSocket, ManyPeersAreSplitOverRequests) {
    kova_test::FakeTimers ft;
    Server s;
    TurnHarness h;
    allocate(h, ft, s);
    ASSERT_EQ(std::vector<int>{0}, h.statuses);
    std::vector<kova_p2p_sockaddr> peers(33);
    // The peers share one IP and differ only in port, from 1000 to 1032, and still count as
    // separate entries.
    for (int i = 0; i < 33; ++i) kova_p2p_sockaddr_parse(&peers[i], "198.18.1.1", (uint16_t)(1000 + i));
    EXPECT_EQ(0, kova_p2p_turn_sock_create_permission(h.sock, 30, peers.data()));
    // Offers the last three peers. Two bring the list to its limit of 32 and the third causes
    // KOVA_P2P_ETOOMANY, but the requests for the 32 are sent all the same.
    EXPECT_EQ(KOVA_P2P_ETOOMANY, kova_p2p_turn_sock_create_permission(h.sock, 3, peers.data() + 30));
    step(h, ft, s, 1000);
    std::vector<int> per_request;
    for (auto &r : s.raw) {
        kova_p2p_stun_msg *m = nullptr;
        kova_p2p_stun_msg_decode(r.data(), (uint32_t)r.size(), 0, &m, nullptr, nullptr);
        if (m && m->type == KOVA_P2P_STUN_CREATE_PERM_REQUEST) {
            int n = 0;
            for (uint32_t i = 0; i < m->attr_count; ++i) n += m->attr[i]->type == KOVA_P2P_STUN_ATTR_XOR_PEER_ADDR;
            // Kept in sending order. The second call sends the whole list again and not just its
            // new peers, so its two requests add up to 32.
            per_request.push_back(n);
        }
        kova_p2p_stun_msg_destroy(m);
    }
    // 30, then 32 (the 33rd refused), each as 26 + the rest.
    EXPECT_EQ((std::vector<int>{26, 4, 26, 6}), per_request);
    EXPECT_EQ(std::vector<int>{0}, h.statuses);
}

TEST(TurnSocket, SilentServerFails) {
    kova_test::FakeTimers ft;
    Server s;
    TurnHarness h;
    ASSERT_EQ(0, h.create(s.port, "kova", "secret", &ft));
    // serve is never called, so the first Allocate runs through its whole retransmission schedule
    // and times out.
    ft.advance(21700);
    EXPECT_EQ(std::vector<int>{KOVA_P2P_ENOMEM}, h.statuses);
    // The failure is final: no new attempt is made and no second status follows.
    ft.advance(100000);
    EXPECT_EQ(1u, h.statuses.size());
}

}  // namespace

namespace {

TEST(P2pProbe, TurnNatAndIdentity) {
    kova_test::Coturn coturn;
    ASSERT_TRUE(coturn.start({"--listening-ip=127.0.0.2", "--lt-cred-mech", "--user=kova:secret", "--realm=kova.test",
                              "--allow-loopback-peers"}))
        << coturn.log();
    std::string port = std::to_string(coturn.port());
    int status = -1;
    std::string out = kova_test::run_probe({"turn", "127.0.0.1:" + port, "kova:secret"}, &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("relayed 127.0.0.1:")) << out;
    EXPECT_NE(std::string::npos, out.find("echo ok")) << out;
    EXPECT_NE(std::string::npos, out.find("deallocated")) << out;
    out = kova_test::run_probe({"turn", "127.0.0.1:" + port, "kova:wrong"}, &status);
    EXPECT_EQ(1, status);
    // The probe prints its "deallocated" line even when the allocation was refused; the exit
    // status of 1 tells the two outcomes apart.
    EXPECT_EQ("turn failed: allocation refused\ndeallocated\n", out);
    out = kova_test::run_probe({"nat", "127.0.0.1:" + port, "127.0.0.2:" + port}, &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("ipv4 nat_type 1\n", out);
    out = kova_test::run_probe({"identity"}, &status);
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, out.find("-----BEGIN CERTIFICATE-----"));
    // The certificate and its fingerprint may be shown, but the private key must not appear in the
    // output.
    EXPECT_EQ(std::string::npos, out.find("PRIVATE KEY"));
    EXPECT_NE(std::string::npos, out.find("fingerprint sha-256 "));
}

}  // namespace
