// Relay sockets and transports against the test relay server on loopback:
// the handshake over TCP and UDP on IPv4 and IPv6, data both ways between
// a caller and a callee, the race between two servers, and one row per
// server fault. State timeouts run on the fake board clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kova_p2p_log.h"
#include "kova_p2p_relay_sock.h"
#include "kova_p2p_relay_sock_test_hooks.h"
#include "kova_p2p_relay_tp.h"
#include "relay_server_proc.h"
#include "test_board.h"

namespace {

// Runs relay sockets, and the transports that race several of them, against relay server processes
// on loopback. Sock and Tp own the objects under test and record the status and data callbacks,
// while Loop turns libuv in short steps until a condition holds. Two clocks are in play: run_until
// and run_for measure real time, and protocol timeouts move when a test advances the fake board
// clock. So a test first lets the loop bring the socket to a known state, then advances the clock
// and runs the loop again for the effect to show.
const char kSession[] = "sess-9";
const char kUser[] = "user-9";
const char kCred[] = "cred-9-0123456789abcdefXYZ";
// The session the server is started with, as id, user and credential joined by commas. sock_config
// and token must present the same three values for a handshake to succeed.
const std::string kServerSession = std::string(kSession) + "," + kUser + "," + kCred;

struct Loop {
    uv_loop_t loop;
    Loop() { uv_loop_init(&loop); }
    ~Loop() {
        uv_walk(
            &loop,
            [](uv_handle_t *h, void *) {
                // Closing a handle twice aborts in libuv, so handles that are already on their way
                // out are passed over.
                if (!uv_is_closing(h)) uv_close(h, nullptr);
            },
            nullptr);
        // uv_close finishes on a later loop turn, and uv_loop_close answers UV_EBUSY until then.
        // The loop is turned for up to 1000 steps of about 1 ms.
        for (int i = 0; i < 1000 && uv_loop_close(&loop) == UV_EBUSY; ++i) {
            uv_run(&loop, UV_RUN_NOWAIT);
            usleep(1000);
        }
    }
    // Runs the loop until pred holds, for at most ms of real time.
    template <typename P>
    bool run_until(P pred, int ms = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            // pred is tested before the deadline, so a condition that is met late still counts if
            // it holds when looked at.
            if (std::chrono::steady_clock::now() > end) return false;
            // Polling without blocking lets pred watch things that wake no loop event, such as log
            // text.
            uv_run(&loop, UV_RUN_NOWAIT);
            usleep(1000);
        }
        return true;
    }
    // Gives late or repeated events time to arrive, for checks that nothing more happens.
    void run_for(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            uv_run(&loop, UV_RUN_NOWAIT);
            usleep(1000);
        }
    }
};

// The transport's log lines, kept in a file while the object lives.
struct LogCapture {
    FILE *f = tmpfile();
    // Read by the default initialiser, before the constructor body changes the level.
    int old_level = kova_p2p_log_get_level();
    LogCapture() {
        kova_p2p_log_set_fp(f);
        kova_p2p_log_set_level(KOVA_P2P_LOG_DEBUG);
    }
    ~LogCapture() {
        // The logger must let go of the file before fclose, or a later log line would write to a
        // closed stream.
        kova_p2p_log_set_fp(nullptr);
        kova_p2p_log_set_level(old_level);
        fclose(f);
    }
    std::string text() {
        // Lines may still sit in the stdio buffer, where pread cannot see them.
        fflush(f);
        std::string s;
        char buf[4096];
        off_t off = 0;
        ssize_t n;
        // pread takes its own offset and leaves the file position alone, so the logger goes on
        // appending where it was.
        while ((n = pread(fileno(f), buf, sizeof buf, off)) > 0) {
            s.append(buf, (size_t)n);
            off += n;
        }
        return s;
    }
    bool has(const std::string &t) { return text().find(t) != std::string::npos; }
};

/* ---- sockets ---- */

struct SockEvents {
    std::vector<int> statuses;
    std::vector<std::vector<uint8_t>> data;
};

void sock_status(relay_sock_t *s, int st) {
    // The user data is the ev of the owning Sock. The tcp accessor serves udp sockets as well,
    // here and in Sock.
    static_cast<SockEvents *>(kova_p2p_tcp_sock_get_user_data(s))->statuses.push_back(st);
}
void sock_data(relay_sock_t *s, const kova_p2p_relay_buf *b) {
    // Copies the bytes, so the record does not depend on the buffer after the callback returns.
    static_cast<SockEvents *>(kova_p2p_tcp_sock_get_user_data(s))->data.emplace_back(b->base, b->base + b->len);
}

kova_p2p_relay_sock_config sock_config(uv_loop_t *loop, const char *host, int port, bool ipv6) {
    kova_p2p_relay_sock_config c{};
    c.loop = loop;
    c.on_data = sock_data;
    c.on_status = sock_status;
    c.client_type = 1;
    snprintf(c.local_id, sizeof c.local_id, "dev-1");
    snprintf(c.remote_id, sizeof c.remote_id, "phone-1");
    snprintf(c.session_id, sizeof c.session_id, "%s", kSession);
    snprintf(c.username, sizeof c.username, "%s", kUser);
    snprintf(c.credential, sizeof c.credential, "%s", kCred);
    snprintf(c.host, sizeof c.host, "%s", host);
    c.port = (uint32_t)port;
    c.ipv6 = ipv6 ? 1 : 0;
    return c;
}

// Owns one socket and remembers which destroy call it needs. The socket holds a pointer to ev, so
// a Sock must stay where it was built.
struct Sock {
    relay_sock_t *s = nullptr;
    bool udp;
    SockEvents ev;
    Sock(const kova_p2p_relay_sock_config &c, bool is_udp) : udp(is_udp) {
        int r = udp ? kova_p2p_udp_sock_create(&c, &s) : kova_p2p_tcp_sock_create(&c, &s);
        EXPECT_EQ(r, 0);
        // The callbacks read this pointer, so it has to be set before the loop next runs.
        if (s) kova_p2p_tcp_sock_set_user_data(s, &ev);
    }
    ~Sock() {
        if (udp) kova_p2p_udp_sock_destroy(s);
        else kova_p2p_tcp_sock_destroy(s);
    }
    int state() const { return kova_p2p_relay_sock_state(s); }
    kova_p2p_relay_sock_peek_t peek() const {
        kova_p2p_relay_sock_peek_t p{};
        kova_p2p_relay_sock_peek(s, &p);
        return p;
    }
};

// Members are destroyed in reverse order, so the loop closes its handles while the fake clock
// still exists.
struct RelayLink : testing::Test {
    kova_test::FakeClock clock;
    Loop loop;
};

TEST_F(RelayLink, SocketsReachStreamOverTcpAndUdpOnIpv4AndIpv6) {
    relay_test::RelayServer server({kServerSession});
    ASSERT_TRUE(server.ok());
    struct Row {
        const char *host;
        bool ipv6, udp;
        int port;
    } rows[] = {
        {"127.0.0.1", false, false, server.tcp4},
        {"127.0.0.1", false, true, server.udp4},
        {"::1", true, false, server.tcp6},
        {"::1", true, true, server.udp6},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.udp ? "udp " : "tcp ") + r.host);
        ASSERT_GT(r.port, 0);
        Sock s(sock_config(&loop.loop, r.host, r.port, r.ipv6), r.udp);
        // Waiting with >= also ends in a state past STREAM, and the next check then reports it at
        // once instead of after 20 s.
        ASSERT_TRUE(loop.run_until([&] { return s.state() >= RELAY_SOCK_STREAM; }));
        EXPECT_EQ(s.state(), RELAY_SOCK_STREAM);
        EXPECT_EQ(s.ev.statuses, std::vector<int>{1});
        kova_p2p_relay_sock_stats st{};
        kova_p2p_tcp_sock_get_stats(s.s, &st);
        EXPECT_GT(st.connect_time, 0u);
        EXPECT_GT(st.response_time, 0u);
        EXPECT_GT(st.complete_time, 0u);
        // The text is host, colon, port with no brackets around an IPv6 address, so it starts with
        // ::1: for the last two rows.
        EXPECT_EQ(std::string(st.server_text), std::string(r.host) + ":" + std::to_string(r.port));
        // Heartbeats leave each second of the board clock.
        uint32_t before = s.peek().heartbeats_sent;
        clock.advance_ms(1000);
        ASSERT_TRUE(loop.run_until([&] { return s.peek().heartbeats_sent > before; }));
    }
}

TEST_F(RelayLink, TcpPayloadsOver2040BytesAreRefused) {
    relay_test::RelayServer server({kServerSession});
    ASSERT_TRUE(server.ok());
    Sock s(sock_config(&loop.loop, "127.0.0.1", server.tcp4, false), false);
    ASSERT_TRUE(loop.run_until([&] { return s.state() >= RELAY_SOCK_STREAM; }));
    std::vector<uint8_t> big(2041, 1);
    // 2040 bytes is the most that fits a 2048-byte record with its 8 bytes of headers. The refused
    // send leaves the socket usable, as the next line shows.
    EXPECT_EQ(kova_p2p_tcp_sock_send(s.s, big.data(), 2041), 1004);
    EXPECT_EQ(kova_p2p_tcp_sock_send(s.s, big.data(), 2040), 0);
    EXPECT_EQ(kova_p2p_tcp_sock_send(s.s, big.data(), 0), 1004);
    EXPECT_EQ(kova_p2p_tcp_sock_send(nullptr, big.data(), 1), 1004);
}

/* One row per server fault. advance: board-clock milliseconds given once
 * the socket has had the server's answer; then the socket's end state,
 * its statuses and a log text are checked. */
struct FaultRow {
    const char *fault;
    // Picks both the socket type and which port of the server is used.
    bool udp;
    const char *wait_log;  // seen before the clock moves ("" none)
    // 10001 goes just past the 10 s handshake wait; 0 is for faults that show their effect without
    // moving the clock.
    uint64_t advance;
    int end_state;
    // Every status the socket may report, in order: 1 for reaching STREAM, -1 for failing.
    std::vector<int> statuses;
    const char *log;
};

TEST_F(RelayLink, FaultRows) {
    FaultRow rows[] = {
        {"wrong-signature", false, "hmac not match", 10001, RELAY_SOCK_FAILED, {-1},
         "tcp wait handshake response timeout"},
        {"wrong-signature", true, "hmac not match", 10001, RELAY_SOCK_FAILED, {-1},
         "udp wait handshake response timeout"},
        {"unsigned", false, "decode handshake tlv fail", 10001, RELAY_SOCK_FAILED, {-1},
         "tcp wait handshake response timeout"},
        {"bad-hmac", false, "sig not match", 10001, RELAY_SOCK_FAILED, {-1}, "tcp wait handshake response timeout"},
        {"status-1000", false, "session occupied", 10001, RELAY_SOCK_FAILED, {-1},
         "tcp wait handshake response timeout"},
        {"status-400", true, "Bad Request 400", 10001, RELAY_SOCK_FAILED, {-1},
         "udp wait handshake response timeout"},
        {"status-1001", false, "session not exist", 10001, RELAY_SOCK_FAILED, {-1},
         "tcp wait handshake response timeout"},
        {"complete-403", false, "", 0, RELAY_SOCK_FAILED, {-1}, "ack -> failed"},
        {"no-heartbeat", false, "", 0, RELAY_SOCK_STREAM, {1}, ""},
        {"no-heartbeat", true, "", 0, RELAY_SOCK_STREAM, {1}, ""},
        {"duplicate-response", false, "skip duplicated handshake pkt", 0, RELAY_SOCK_STREAM, {1}, ""},
        {"dribble", false, "", 0, RELAY_SOCK_STREAM, {1}, ""},
        {"oversize-root", false, "", 0, RELAY_SOCK_FAILED, {1, -1}, "exceeds the 4096-byte buffer"},
        {"close-in-stream", false, "", 0, RELAY_SOCK_FAILED, {1, -1}, "recv EOF or Error"},
        {"short-udp", true, "", 0, RELAY_SOCK_STREAM, {1}, "invalid udp header [4B]"},
        {"other-port", true, "datagram from another address ignored", 10001, RELAY_SOCK_FAILED, {-1},
         "udp wait handshake response timeout"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.fault) + (r.udp ? " udp" : " tcp"));
        // Declared first so that it is destroyed last and also catches what the socket logs while
        // it is torn down.
        LogCapture logs;
        relay_test::RelayServer server({kServerSession}, {r.fault});
        ASSERT_TRUE(server.ok());
        Sock s(sock_config(&loop.loop, "127.0.0.1", r.udp ? server.udp4 : server.tcp4, false), r.udp);
        // Without this wait the clock could run out before the faulty answer arrived, and the row
        // would pass on a plain timeout.
        if (r.wait_log[0]) {
            ASSERT_TRUE(loop.run_until([&] { return logs.has(r.wait_log); })) << logs.text();
        }
        if (r.advance) {
            // A bad answer by itself must not end the handshake; the socket keeps waiting until
            // the timeout.
            EXPECT_LT(s.state(), RELAY_SOCK_STREAM);
            clock.advance_ms(r.advance);
        }
        ASSERT_TRUE(loop.run_until([&] { return s.state() == r.end_state; })) << logs.text();
        if (r.end_state == RELAY_SOCK_STREAM && std::string(r.fault) == "no-heartbeat") {
            // Ten seconds of the board clock without a server heartbeat.
            clock.advance_ms(9999);
            // The clock stands at 9999 ms while the state machine gets about three of its 50 ms
            // runs, which shows that one millisecond short of the limit does not fail the socket.
            loop.run_for(150);
            EXPECT_EQ(s.state(), RELAY_SOCK_STREAM);
            // Brings the silence to exactly 10000 ms.
            clock.advance_ms(1);
            ASSERT_TRUE(loop.run_until([&] { return s.state() == RELAY_SOCK_FAILED; }));
            EXPECT_TRUE(logs.has("connect [1] / response [1] / complete [1] / keepalive [-1]")) << logs.text();
            EXPECT_EQ(s.ev.statuses, (std::vector<int>{1, -1}));
            // The row has moved on from its end_state of STREAM, so the general checks below would
            // not hold.
            continue;
        }
        // Leaves time for a second status to turn up, which the comparison below would then catch.
        loop.run_for(100);
        EXPECT_EQ(s.state(), r.end_state);
        // A server fault right after the complete message may reach the
        // socket before it enters STREAM: then only the failure is reported.
        if (r.statuses == std::vector<int>{1, -1} && s.ev.statuses == std::vector<int>{-1}) {
            EXPECT_EQ(r.end_state, RELAY_SOCK_FAILED);
        } else {
            EXPECT_EQ(s.ev.statuses, r.statuses);
        }
        if (r.log[0]) {
            std::string lower = logs.text();
            // Both texts are folded to lower case for the search. The unsigned char cast is needed
            // because tolower is undefined for negative values.
            for (auto &c : lower) c = (char)tolower((unsigned char)c);
            std::string want = r.log;
            for (auto &c : want) c = (char)tolower((unsigned char)c);
            EXPECT_NE(lower.find(want), std::string::npos) << logs.text();
        }
    }
}

TEST_F(RelayLink, UdpRequestIsResentOnEveryRunUntilAnswered) {
    relay_test::RelayServer server({kServerSession}, {"silent"});
    ASSERT_TRUE(server.ok());
    Sock s(sock_config(&loop.loop, "127.0.0.1", server.udp4, false), true);
    // One request per 50 ms run of the state machine while the clock stands.
    ASSERT_TRUE(loop.run_until([&] { return s.peek().requests_sent >= 10; }));
    EXPECT_EQ(s.state(), RELAY_SOCK_REQUEST);
    clock.advance_ms(10000);
    ASSERT_TRUE(loop.run_until([&] { return s.state() == RELAY_SOCK_FAILED; }));
    uint32_t sent = s.peek().requests_sent;
    // About four more runs of the state machine, in which a failed socket must not send again.
    loop.run_for(200);
    EXPECT_EQ(s.peek().requests_sent, sent);
}

TEST_F(RelayLink, ConnectFailureFailsTheSocket) {
    // A port with nothing listening: the connection is refused at once.
    Sock s(sock_config(&loop.loop, "127.0.0.1", 1, false), false);
    ASSERT_TRUE(loop.run_until([&] { return s.state() == RELAY_SOCK_FAILED; }));
    EXPECT_EQ(s.ev.statuses, std::vector<int>{-1});
    // The same over IPv6 (the address resolves without any name lookup).
    Sock n(sock_config(&loop.loop, "::1", 1, true), false);
    ASSERT_TRUE(loop.run_until([&] { return n.state() == RELAY_SOCK_FAILED; }));
}

/* ---- transports ---- */

struct TpEvents {
    std::vector<int> statuses;
    std::vector<std::vector<uint8_t>> data;
};

void tp_status(relay_tp_t *t, int st) {
    // Set by the Tp constructor. As with the sockets, the tcp accessor is used for both kinds of
    // transport.
    static_cast<TpEvents *>(kova_p2p_tcp_session_get_user_data(t))->statuses.push_back(st);
}
void tp_data(relay_tp_t *t, const kova_p2p_relay_buf *b) {
    static_cast<TpEvents *>(kova_p2p_tcp_session_get_user_data(t))->data.emplace_back(b->base, b->base + b->len);
}

std::string token(const std::vector<std::string> &urls, const std::string &cred = kCred) {
    std::string u;
    // Opens the first url with a quote and later ones with a comma and a quote, so an empty list
    // yields []. Nothing is escaped, so the values must not contain quotes or backslashes.
    for (auto &x : urls) u += (u.empty() ? "\"" : ",\"") + x + "\"";
    return "{\"urls\":[" + u + "],\"domain\":\"::1\",\"sessionId\":\"" + kSession + "\",\"username\":\"" + kUser +
           "\",\"credential\":\"" + cred + "\"}";
}

kova_p2p_relay_tp_config tp_config(uv_loop_t *loop, const std::string &tok, uint32_t callee) {
    kova_p2p_relay_tp_config c{};
    c.loop = loop;
    c.on_status = tp_status;
    c.on_data = tp_data;
    c.callee = callee;
    // Caller and callee swap local and remote ids, so each names the other as its peer in the
    // shared session.
    snprintf(c.local_id, sizeof c.local_id, "%s", callee ? "dev-1" : "phone-1");
    snprintf(c.remote_id, sizeof c.remote_id, "%s", callee ? "phone-1" : "dev-1");
    // Differs from the sessionId in the token, which is the one the server is started with.
    snprintf(c.session_id, sizeof c.session_id, "sig-1");
    snprintf(c.token, sizeof c.token, "%s", tok.c_str());
    return c;
}

struct Tp {
    relay_tp_t *t = nullptr;
    bool udp;
    TpEvents ev;
    // Kept instead of checked here, because TokenTable expects some creations to fail. In those
    // rows t stays null and the destroy call receives null.
    int create_result;
    Tp(const kova_p2p_relay_tp_config &c, bool is_udp) : udp(is_udp) {
        create_result = udp ? kova_p2p_udp_session_create(&c, &t) : kova_p2p_tcp_session_create(&c, &t);
        if (t) kova_p2p_tcp_session_set_user_data(t, &ev);
    }
    ~Tp() {
        if (udp) kova_p2p_udp_session_destroy(t);
        else kova_p2p_tcp_session_destroy(t);
    }
    int state() const { return kova_p2p_relay_tp_state(t); }
    int send(const std::vector<uint8_t> &d) {
        return udp ? kova_p2p_udp_session_send(t, d.data(), (uint32_t)d.size())
                   : kova_p2p_tcp_session_send(t, d.data(), (uint32_t)d.size());
    }
};

// A KCP-shaped datagram: conversation 1 in its first bytes, then a pattern.
std::vector<uint8_t> datagram(size_t n, uint8_t seed) {
    std::vector<uint8_t> d(n);
    // The bytes step by 31 and wrap at 256, so shifted or truncated data does not match: with seed
    // 1, byte 4 is 1 + 124 = 125.
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(seed + i * 31);
    if (n >= 4) d[0] = 1, d[1] = 0, d[2] = 0, d[3] = 0;
    return d;
}

TEST_F(RelayLink, CallerAndCalleeCarryDatagramsBothWays) {
    relay_test::RelayServer server({kServerSession});
    ASSERT_TRUE(server.ok());
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        std::string url = std::string(udp ? "udp4" : "tcp4") + ":127.0.0.1:" +
                          std::to_string(udp ? server.udp4 : server.tcp4);
        Tp callee(tp_config(&loop.loop, token({url}), 1), udp);
        Tp caller(tp_config(&loop.loop, token({url}), 0), udp);
        ASSERT_EQ(callee.create_result, 0);
        ASSERT_EQ(caller.create_result, 0);
        // The loop has not run yet, so no server can have been chosen and the send is refused with
        // 1004.
        EXPECT_EQ(caller.send(datagram(100, 1)), 1004);  // nothing selected yet
        ASSERT_TRUE(loop.run_until([&] {
            return callee.state() == RELAY_TP_CONNECTED && caller.state() == RELAY_TP_CONNECTED;
        }));
        // The server pairs clients once both completed; the second to
        // complete is the caller or the callee, so wait a moment of real
        // time for the server's side of the pairing.
        std::vector<std::vector<uint8_t>> to_caller, to_callee;
        for (size_t n : {size_t(24), size_t(1400), size_t(1376 + 24), size_t(2040)}) {
            // 1472 is what a 1500-byte Ethernet packet leaves after 20 bytes of IPv4 and 8 of UDP
            // header. UDP therefore carries three datagrams each way and TCP all four.
            if (udp && n > 1472) continue;
            to_caller.push_back(datagram(n, uint8_t(n)));
            // The seed is one higher than in the other direction, so a datagram echoed to its
            // sender would not compare equal.
            to_callee.push_back(datagram(n, uint8_t(n + 1)));
        }
        for (auto &d : to_caller) ASSERT_EQ(callee.send(d), 0);
        for (auto &d : to_callee) ASSERT_EQ(caller.send(d), 0);
        ASSERT_TRUE(loop.run_until([&] {
            return caller.ev.data.size() >= to_caller.size() && callee.ev.data.size() >= to_callee.size();
        })) << caller.ev.data.size() << " " << callee.ev.data.size();
        // Compares contents and order together. The two 1400-byte datagrams are identical, so a
        // swap between those two would go unnoticed.
        EXPECT_EQ(caller.ev.data, to_caller);
        EXPECT_EQ(callee.ev.data, to_callee);
        EXPECT_EQ(caller.ev.statuses, std::vector<int>{1});
        EXPECT_EQ(callee.ev.statuses, std::vector<int>{1});
        kova_p2p_relay_tp_stats st{};
        // The list head must be initialised before the stats call adds socket entries to it; the
        // clear call at the end releases them.
        kova_p2p_link_init(&st.socks);
        ASSERT_EQ(udp ? kova_p2p_udp_session_get_stats(caller.t, &st) : kova_p2p_tcp_session_get_stats(caller.t, &st),
                  0);
        EXPECT_EQ(std::string(st.server_text), "127.0.0.1:" + std::to_string(udp ? server.udp4 : server.tcp4));
        EXPECT_FALSE(kova_p2p_link_empty(&st.socks));
        kova_p2p_relay_tp_stats_clear(&st);
    }
}

TEST_F(RelayLink, FirstServerToFinishWinsAndTheLoserIsClosed) {
    relay_test::RelayServer fast({kServerSession});
    relay_test::RelayServer slow({kServerSession}, {"dribble"});
    ASSERT_TRUE(fast.ok() && slow.ok());
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        const char *scheme = udp ? "udp4" : "tcp4";
        int fast_port = udp ? fast.udp4 : fast.tcp4;
        // Over UDP the slow server is one that never answers.
        relay_test::RelayServer silent({kServerSession}, {"silent"});
        int slow_port = udp ? silent.udp4 : slow.tcp4;
        // The slow server comes first in the list, so the fast one has to win by finishing and not
        // by its position.
        std::string t = token({std::string(scheme) + ":127.0.0.1:" + std::to_string(slow_port),
                               std::string(scheme) + ":127.0.0.1:" + std::to_string(fast_port)});
        Tp tp(tp_config(&loop.loop, t, 1), udp);
        ASSERT_EQ(tp.create_result, 0);
        EXPECT_EQ(kova_p2p_relay_tp_server_count(tp.t), 2);
        ASSERT_TRUE(loop.run_until([&] { return tp.state() == RELAY_TP_CONNECTED; }));
        // The count drops from 2 to 1 once a winner is chosen, which shows that the losing socket
        // was removed and not just ignored.
        EXPECT_EQ(kova_p2p_relay_tp_server_count(tp.t), 1);
        kova_p2p_relay_tp_stats st{};
        kova_p2p_link_init(&st.socks);
        kova_p2p_tcp_session_get_stats(tp.t, &st);
        EXPECT_EQ(std::string(st.server_text), "127.0.0.1:" + std::to_string(fast_port));
        kova_p2p_relay_tp_stats_clear(&st);
        // Whatever the slow server does later reaches nobody.
        loop.run_for(1500);
        EXPECT_EQ(tp.state(), RELAY_TP_CONNECTED);
        EXPECT_EQ(tp.ev.statuses, std::vector<int>{1});
    }
}

TEST_F(RelayLink, TransportFailsWhenItsSelectedServerGoes) {
    relay_test::RelayServer server({kServerSession}, {"close-in-stream"});
    ASSERT_TRUE(server.ok());
    Tp tp(tp_config(&loop.loop, token({"tcp4:127.0.0.1:" + std::to_string(server.tcp4)}), 1), false);
    ASSERT_EQ(tp.create_result, 0);
    ASSERT_TRUE(loop.run_until([&] { return tp.state() == RELAY_TP_FAILED; }));
    loop.run_for(100);
    // The server lets the handshake finish before it closes, so success is reported first and the
    // loss after it. With no other url there is nothing to fall back on, and sends are refused
    // again.
    EXPECT_EQ(tp.ev.statuses, (std::vector<int>{1, -1}));
    EXPECT_EQ(tp.send(datagram(100, 1)), 1004);
}

TEST_F(RelayLink, TransportFailsOnceWhenNoServerIsUsable) {
    Tp tp(tp_config(&loop.loop, token({"tls4:127.0.0.1:443", "tls4:127.0.0.2:443"}), 1), false);
    ASSERT_EQ(tp.create_result, 0);
    // Both urls are skipped for their scheme, yet creation succeeds with no servers. The failure
    // comes later, from the 10 s board-clock timeout.
    EXPECT_EQ(kova_p2p_relay_tp_server_count(tp.t), 0);
    loop.run_for(200);
    EXPECT_EQ(tp.state(), RELAY_TP_HANDSHAKE);
    clock.advance_ms(10000);
    ASSERT_TRUE(loop.run_until([&] { return tp.state() == RELAY_TP_FAILED; }));
    // Gives a repeated failure report time to appear before the list is checked for a single -1.
    loop.run_for(200);
    EXPECT_EQ(tp.ev.statuses, std::vector<int>{-1});
}

TEST_F(RelayLink, TokenTable) {
    // Two levels of refusal are told apart: a url that cannot be used is dropped and creation
    // still returns 0 with fewer servers, while a token with a bad or absent field fails as a
    // whole with 1001.
    struct Row {
        const char *name;
        std::string token;
        bool udp;
        int result;
        int servers;
    } rows[] = {
        {"two tcp4 urls", token({"tcp4:127.0.0.1:1000", "tcp4:127.0.0.2:2000"}), false, 0, 2},
        {"udp ignores tcp urls", token({"tcp4:127.0.0.1:1000", "udp4:127.0.0.1:3000"}), true, 0, 1},
        {"tls urls skipped", token({"tls4:127.0.0.1:443", "tls6:x:443"}), false, 0, 0},
        {"port 0", token({"tcp4:127.0.0.1:0"}), false, 0, 0},
        {"port 65536", token({"tcp4:127.0.0.1:65536"}), false, 0, 0},
        {"port 65535", token({"tcp4:127.0.0.1:65535"}), false, 0, 1},
        {"port with letters", token({"tcp4:127.0.0.1:443x"}), false, 0, 0},
        {"negative port", token({"tcp4:127.0.0.1:-5"}), false, 0, 0},
        {"no port", token({"tcp4:127.0.0.1"}), false, 0, 0},
        {"empty host", token({"tcp4::443"}), false, 0, 0},
        {"host of 128 characters", token({"tcp4:" + std::string(128, 'h') + ":443"}), false, 0, 0},
        {"unknown scheme", token({"http:127.0.0.1:80"}), false, 0, 0},
        {"credential of 63 characters", token({"tcp4:127.0.0.1:1"}, std::string(63, 'c')), false, 0, 1},
        {"credential of 64 characters", token({"tcp4:127.0.0.1:1"}, std::string(64, 'c')), false, 1001, 0},
        {"no credential",
         "{\"urls\":[\"tcp4:127.0.0.1:1\"],\"domain\":\"d\",\"sessionId\":\"s\",\"username\":\"u\"}", false, 1001, 0},
        {"empty username",
         "{\"urls\":[],\"domain\":\"d\",\"sessionId\":\"s\",\"username\":\"\",\"credential\":\"c\"}", true, 1001, 0},
        {"urls not an array",
         "{\"urls\":\"tcp4:127.0.0.1:1\",\"domain\":\"d\",\"sessionId\":\"s\",\"username\":\"u\",\"credential\":\"c\"}",
         false, 1001, 0},
        {"not JSON", "tcp4:127.0.0.1:1", false, 1001, 0},
    };
    for (auto &r : rows) {
        Tp tp(tp_config(&loop.loop, r.token, 1), r.udp);
        // The loop does not run in this test, so the counts reflect parsing alone and nothing has
        // to listen on the ports.
        EXPECT_EQ(tp.create_result, r.result) << r.name;
        // The count is read only from a transport that exists; a failed creation must leave the
        // pointer null.
        if (r.result == 0) EXPECT_EQ(kova_p2p_relay_tp_server_count(tp.t), r.servers) << r.name;
        else EXPECT_EQ(tp.t, nullptr) << r.name;
    }
}

}  // namespace
