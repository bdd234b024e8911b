// The ICE agent: candidate lines and pair priorities as pure functions, and
// agents over a fake datagram network on the fake clock (gathering, checks,
// role conflicts, nomination, keep-alive, spoofed and stray datagrams).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_timers.h"
#include "ice_fake_net.h"
#include "kova_ice.h"
#include "kova_ice_test_hooks.h"
#include "kova_stun_message.h"
#include "kova_stun_socket.h"

using kova_test::FakeIceNet;
using kova_test::FakeTimers;
using kova_test::ice_addr;
using kova_test::ice_text;

namespace {

// ---- pure functions ----

TEST(IceLine, FormatsLocalCandidates) {
    // A row holds the input of one line to format and the exact text expected, CR LF included. The
    // IPv6 relay row pairs an IPv4 base with an IPv6 candidate: the base is not printed across
    // families, so the line carries the zero address of the candidate's own family and port 0, as
    // it would with no base.
    struct Row {
        uint32_t type;
        const char *ip;
        uint16_t port;
        const char *related;  // the base, "ip:port", or null
        const char *want;
    } rows[] = {
        {KOVA_P2P_ICE_CAND_HOST, "198.18.0.1", 4000, "198.18.0.1:4000",
         "a=candidate:7 1 UDP 2130706431 198.18.0.1 4000 typ host\r\n"},
        // Server-reflexive and relayed lines name their base.
        {KOVA_P2P_ICE_CAND_SRFLX, "203.0.113.7", 1, "198.18.0.1:4000",
         "a=candidate:7 1 UDP 2130706431 203.0.113.7 1 typ srflx raddr 198.18.0.1 rport 4000\r\n"},
        {KOVA_P2P_ICE_CAND_SRFLX, "198.18.0.1", 1, nullptr,
         "a=candidate:7 1 UDP 2130706431 198.18.0.1 1 typ srflx raddr 0.0.0.0 rport 0\r\n"},
        {KOVA_P2P_ICE_CAND_RELAYED, "2001:db8::5", 65535, "198.18.0.1:4000",
         "a=candidate:7 1 UDP 2130706431 2001:db8::5 65535 typ relay raddr :: rport 0\r\n"},
        // Peer-reflexive candidates are written as host.
        {KOVA_P2P_ICE_CAND_PRFLX, "198.18.0.1", 9, "198.18.0.1:4000",
         "a=candidate:7 1 UDP 2130706431 198.18.0.1 9 typ host\r\n"},
    };
    for (const Row &r : rows) {
        kova_p2p_sockaddr a = ice_addr(r.ip, r.port), rel{};
        if (r.related) rel = ice_addr("198.18.0.1", 4000);
        char buf[256];
        // Foundation 7 and priority 0x7EFFFFFF go into every row, which is why each expected line
        // starts with "a=candidate:7 1 UDP 2130706431": that is the same priority in decimal.
        ASSERT_GT(kova_p2p_ice_cand_line_format(7, 0x7EFFFFFF, &a, r.type, r.related ? &rel : nullptr, buf, sizeof buf),
                  0);
        EXPECT_STREQ(buf, r.want);
    }
    // A zeroed address has no family to print, so formatting must give -1 and not a line with a
    // made-up address.
    kova_p2p_sockaddr none{};
    char buf[256];
    EXPECT_EQ(kova_p2p_ice_cand_line_format(7, 1, &none, 0, nullptr, buf, sizeof buf), -1);
    kova_p2p_sockaddr a = ice_addr("198.18.0.1", 4000);
    EXPECT_EQ(kova_p2p_ice_cand_line_format(7, 1, &a, 0, nullptr, buf, 20), -1);
    EXPECT_EQ(kova_p2p_ice_cand_line_format(7, 1, &a, KOVA_P2P_ICE_CAND_SRFLX, &a, buf, 60), -1);
}

// Peer-reflexive is left out on purpose: the formatter writes it as "typ host", so it could not
// come back as the type that went in.
TEST(IceLine, RoundTripsEveryType) {
    for (uint32_t type : {KOVA_P2P_ICE_CAND_HOST, KOVA_P2P_ICE_CAND_SRFLX, KOVA_P2P_ICE_CAND_RELAYED}) {
        for (const char *ip : {"198.18.3.4", "2001:db8::1"}) {
            kova_p2p_sockaddr a = ice_addr(ip, 50123);
            uint32_t prio = kova_p2p_ice_cand_priority(type, 65535);
            char buf[256];
            // The base is of the same family as the candidate, with another port. The parser must
            // skip it: the address compared below has port 50123, so a base taken by mistake would
            // show as port 4000.
            kova_p2p_sockaddr base = ice_addr(ip, 4000);
            ASSERT_GT(kova_p2p_ice_cand_line_format(123456, prio, &a, type, &base, buf, sizeof buf), 0);
            kova_p2p_ice_cand_line l;
            ASSERT_EQ(kova_p2p_ice_cand_line_parse(buf, &l), 0) << buf;
            EXPECT_EQ(l.type, type);
            EXPECT_EQ(l.priority, prio);
            EXPECT_EQ(kova_p2p_sockaddr_cmp(&l.address, &a), 0);
            EXPECT_STREQ(l.foundation, "123456");
        }
    }
}

TEST(IceLine, ParsesPeerLinesAndRefusesBadOnes) {
    // Strings on both sides of two length limits: a foundation may have 32 characters and a type
    // word 31, and one more of either is refused.
    const std::string f32(32, 'f'), f33(33, 'f'), t31(31, 'x'), t32(32, 'x');
    // want is the parser's result: 0 for a candidate, 1 for a line that is no candidate line, 2
    // for a host named by a ".local" name, -1 for a malformed or unsupported one. type counts only
    // with 0. Type words the parser does not know, such as the 31 letters x, are accepted as host,
    // and so is "prflx".
    struct Row {
        std::string text;
        int want;
        uint32_t type;
    } rows[] = {
        // Lines of other agents: related address and extensions after the type are ignored.
        {"a=candidate:1 1 udp 1694498815 198.18.0.9 5000 typ srflx raddr 10.0.0.1 rport 5000 generation 0", 0,
         KOVA_P2P_ICE_CAND_SRFLX},
        {"a=candidate:" + f32 + " 1 UDP 1 198.18.0.9 1 typ relay\r\n", 0, KOVA_P2P_ICE_CAND_RELAYED},
        {"a=candidate:x 1 UDP 2147483647 198.18.0.9 65535 typ prflx", 0, KOVA_P2P_ICE_CAND_HOST},
        {"a=candidate:x 1 UDP 5 198.18.0.9 7 typ " + t31, 0, KOVA_P2P_ICE_CAND_HOST},
        // Not a candidate line: the end of the peer's candidates.
        {"", 1, 0},
        {"a=end-of-candidates", 1, 0},
        // Refused.
        {"a=candidate:1 2 UDP 1 198.18.0.9 5000 typ host", -1, 0},
        {"a=candidate:1 1 TCP 1 198.18.0.9 5000 typ host", -1, 0},
        {"a=candidate:1 1 Udp 1 198.18.0.9 5000 typ host", -1, 0},
        {"a=candidate:1 1 UDP 0 198.18.0.9 5000 typ host", -1, 0},
        {"a=candidate:1 1 UDP 2147483648 198.18.0.9 5000 typ host", -1, 0},
        {"a=candidate:1 1 UDP 99999999999 198.18.0.9 5000 typ host", -1, 0},
        {"a=candidate:1 1 UDP -1 198.18.0.9 5000 typ host", -1, 0},
        {"a=candidate:1 1 UDP 1 198.18.0.9 0 typ host", -1, 0},
        {"a=candidate:1 1 UDP 1 198.18.0.9 65536 typ host", -1, 0},
        {"a=candidate:1 1 UDP 1 198.18.0.9 5000x typ host", -1, 0},
        // A browser's host address hidden behind an mDNS name: nothing to resolve it with here.
        {"a=candidate:1 1 udp 2113937151 2458e868-4d8b-4db6-a3e3-5927d0f843a2.local 37363 typ host generation 0", 2,
         0},
        {"a=candidate:1 1 UDP 1 host.local 5000 typ host", 2, 0},
        {"a=candidate:1 1 UDP 1 host.example 5000 typ host", -1, 0},
        {"a=candidate:1 1 UDP 1 .local 5000 typ host", -1, 0},
        {"a=candidate:1 1 UDP 1 198.18.0.9 5000 host", -1, 0},
        {"a=candidate:1 1 UDP 1 198.18.0.9 5000 typ", -1, 0},
        {"a=candidate:1 1 UDP 1 198.18.0.9", -1, 0},
        {"a=candidate:" + f33 + " 1 UDP 1 198.18.0.9 1 typ host", -1, 0},
        {"a=candidate:1 1 UDPUDPUDPUDP 1 198.18.0.9 1 typ host", -1, 0},
        {"a=candidate:1 1 UDP 1 " + std::string(64, '1') + " 1 typ host", -1, 0},
        {"a=candidate:x 1 UDP 5 198.18.0.9 7 typ " + t32, -1, 0},
    };
    for (const Row &r : rows) {
        kova_p2p_ice_cand_line l;
        EXPECT_EQ(kova_p2p_ice_cand_line_parse(r.text.c_str(), &l), r.want) << r.text;
        // The parsed line starts out uninitialised, so its type may be read only after a result of
        // 0.
        if (r.want == 0) {
            EXPECT_EQ(l.type, r.type) << r.text;
        }
    }
}

TEST(IcePriority, CandidateAndPairPriorities) {
    // The value is the type preference shifted left by 24, plus the local preference shifted by 8,
    // plus 256 minus the component. For a host candidate that is 126 (0x7E), 65535 and component
    // 1: 0x7E000000 + 0xFFFF00 + 255 = 0x7EFFFFFF. The other three differ only in the top byte:
    // 110, 100 and 0.
    EXPECT_EQ(kova_p2p_ice_cand_priority(KOVA_P2P_ICE_CAND_HOST, 65535), 0x7EFFFFFFu);
    EXPECT_EQ(kova_p2p_ice_cand_priority(KOVA_P2P_ICE_CAND_PRFLX, 65535), 0x6EFFFFFFu);
    EXPECT_EQ(kova_p2p_ice_cand_priority(KOVA_P2P_ICE_CAND_SRFLX, 65535), 0x64FFFFFFu);
    EXPECT_EQ(kova_p2p_ice_cand_priority(KOVA_P2P_ICE_CAND_RELAYED, 65535), 0x00FFFFFFu);
    // The pair priority is 2^32 * min(G, D) + 2 * max(G, D), plus 1 when G is larger than D. Role
    // 2 is controlling, so there G is the local priority; with role 1 it is the remote one. That
    // is why the first two rows have the same inputs but differ by the final 1.
    struct Row {
        uint32_t role, local, remote;
        uint64_t want;
    } rows[] = {
        // G the controlling side's candidate, D the controlled side's.
        {2, 0x7EFFFFFF, 0x64FFFFFF, (0x64FFFFFFull << 32) + 2 * 0x7EFFFFFFull + 1},
        {1, 0x7EFFFFFF, 0x64FFFFFF, (0x64FFFFFFull << 32) + 2 * 0x7EFFFFFFull + 0},
        {2, 5, 5, (5ull << 32) + 10},
        {1, 0xFFFFFFFF, 0xFFFFFFFF, (0xFFFFFFFFull << 32) + 2 * 0xFFFFFFFFull},
    };
    // The last row runs past 64 bits. Both the expected value and the function's result are
    // unsigned and wrap, here to 0xFFFFFFFE, so the row pins the wrapped value too.
    for (const Row &r : rows) EXPECT_EQ(kova_p2p_ice_pair_priority_of(r.role, r.local, r.remote), r.want);
    // Both sides of one pair compute the same number.
    EXPECT_EQ(kova_p2p_ice_pair_priority_of(2, 7, 9), kova_p2p_ice_pair_priority_of(1, 9, 7));
}

// ---- agents on the fake network ----

constexpr char kStun[] = "{\"urls\":\"stun:198.18.9.9:3478\"}";
// The user name and credential are required: a turn entry without them is skipped in gathering, as
// GatheringTable shows.
constexpr char kTurn[] = "{\"urls\":\"turn:198.18.9.9:3478\",\"username\":\"u\",\"credential\":\"p\"}";

// Joins ready-made JSON values into the array text that the servers field of the config takes. The
// items are not quoted or escaped here, so callers pass complete JSON. The comma test works
// because the string is just "[" (size 1) before the first item; an empty list gives "[]".
std::string servers(std::initializer_list<const char *> items) {
    std::string s = "[";
    for (const char *i : items) s += (s.size() > 1 ? "," : "") + std::string(i);
    return s + "]";
}

// One session together with all that its callbacks reported. The session keeps a pointer to this
// object as its user data, so an Agent must stay at its address from make() until the session is
// destroyed: do not copy it or keep it in a vector that can grow.
struct Agent {
    kova_p2p_ice_session *a = nullptr;
    FakeIceNet::Host *host = nullptr;
    std::string ufrag, pwd;
    std::vector<std::string> lines;
    // A count and not a flag, so that a second end-of-candidates report would be noticed by the
    // tests that expect exactly 1.
    int gathered = 0;
    // Stays 0 until the first report; the tests expect 1 once connected and -1 after a failure.
    int state = 0;  // last on_state
    std::vector<std::string> rx;
    std::vector<uint32_t> roles;  // role seen at every tick of the test loop
    uint32_t standard_roles = 0;  // set before make(): a standard WebRTC peer's rules

    // Runs with a null session when make() failed or when the session was destroyed from its own
    // callback. Agents are locals of the test body, so they go before the fixture's timers and
    // network, which the session still needs while it shuts down.
    ~Agent() { kova_p2p_ice_session_destroy(a); }
    kova_p2p_ice_view view() const {
        kova_p2p_ice_view v;
        kova_p2p_ice_view_get(a, &v);
        return v;
    }
    kova_p2p_ice_stats stats() const {
        kova_p2p_ice_stats s;
        kova_p2p_ice_get_stats(a, &s);
        return s;
    }
    uint32_t st() const { return kova_p2p_ice_get_state(a); }
};

class IceAgents : public ::testing::Test {
protected:
    // Must be declared before net, which is built on it. Members are destroyed in reverse order,
    // so the clock also outlives the network.
    FakeTimers timers;
    FakeIceNet net{timers};

    // The argument has to be the FakeTimers object itself, so that the agents read the same clock
    // the tests move by hand.
    static uint64_t now_cb(void *u) { return static_cast<FakeTimers *>(u)->now(); }

    // Creates a session wired to the fake clock and to one fake host, and records its reports in
    // ag. Set ag.standard_roles before the call, since it is copied into the config here. The
    // function returns void because ASSERT_EQ needs that; a failed assertion leaves only this
    // function, and the test goes on with a null session.
    void make(Agent &ag, uint32_t role, const std::string &srv, FakeIceNet::Host *host, const std::string &ufrag,
              uv_loop_t *loop = nullptr, void (*on_state)(kova_p2p_ice_session *, int) = nullptr) {
        kova_p2p_ice_config c;
        memset(&c, 0, sizeof c);
        // An empty text is not a candidate but the end of them, so it is counted and not stored.
        // Thus lines holds only what can be handed to a peer.
        c.on_candidate = [](kova_p2p_ice_session *s, int, const char *text) {
            auto *g = static_cast<Agent *>(kova_p2p_ice_get_user_data(s));
            if (*text) g->lines.push_back(text);
            else g->gathered++;
        };
        c.on_state = [](kova_p2p_ice_session *s, int r) {
            static_cast<Agent *>(kova_p2p_ice_get_user_data(s))->state = r;
        };
        // The payload is bytes with a length, so the string is built from both; a zero byte in the
        // data does not cut it.
        c.on_rx = [](kova_p2p_ice_session *s, const kova_p2p_ice_packet *p, const kova_p2p_sockaddr *) {
            static_cast<Agent *>(kova_p2p_ice_get_user_data(s))
                ->rx.push_back(std::string(reinterpret_cast<const char *>(p->data), p->length));
        };
        // A test's own callback replaces the recorder above. Agent::state then changes only if
        // that callback sets it.
        if (on_state) c.on_state = on_state;
        c.role = role;
        c.standard_roles = ag.standard_roles;
        c.loop = loop;
        snprintf(c.ufrag, sizeof c.ufrag, "%s", ufrag.c_str());
        // The password follows from the ufrag: "bbbb" gives "bbbb-password-0123456789". Several
        // tests write this text out by hand to sign or check messages, and two agents made with
        // one ufrag share their credentials. Change the pattern only together with those tests.
        snprintf(c.password, sizeof c.password, "%s-password-0123456789", ufrag.c_str());
        // How long the agent holds back a relayed pair while better ones may still come.
        // RelayedPairWaitsForDirectOnesOrTheEndOfChecks measures against this 200.
        c.nominate_wait_ms = 200;
        snprintf(c.servers, sizeof c.servers, "%s", srv.c_str());
        c.timer_ops = FakeTimers::ops();
        c.timer_user = timers.user();
        c.now_ms = now_cb;
        c.sock_ops = FakeIceNet::ops();
        c.sock_user = host;
        ag.host = host;
        // Taken back from the config and not from the argument, so that the peer is given exactly
        // what the session got, even if snprintf had to cut it.
        ag.ufrag = c.ufrag;
        ag.pwd = c.password;
        ASSERT_EQ(kova_p2p_ice_session_create(&c, &ag.a), 0);
        // The callbacks above use the user data without a null test, so it must be set before any
        // of them runs. Creation comes first, and the gathering that leads to the reports begins
        // when the tests run the due timers.
        kova_p2p_ice_set_user_data(ag.a, &ag);
    }

    // Gives `to` the lines of `from` (all, or those accepted by keep), its
    // credentials, and (when end) the end of its candidates.
    void give(Agent &from, Agent &to, bool end = true, const char *only = nullptr) {
        // The lines go in before the credentials, so the check list can be filled by the time
        // start_check is called. With end false the receiving agent has to assume that more
        // candidates may come.
        for (auto &l : from.lines)
            if (!only || l.find(only) != std::string::npos) {
                EXPECT_EQ(kova_p2p_ice_add_remote_candidate(to.a, l.c_str()), 0);
            }
        if (end) kova_p2p_ice_add_remote_candidate(to.a, "");
        // An agent signs its checks with the password of the side that receives them, so `to` gets
        // the credentials of `from`. They are read from the Agent and not from its session, which
        // lets a test change from.ufrag first.
        kova_p2p_ice_start_check(to.a, from.ufrag.c_str(), from.pwd.c_str());
    }

    // Moves the clock in steps of step_ms until pred holds or limit_ms pass.
    template <class P>
    bool run_until(P pred, uint64_t limit_ms, uint64_t step_ms = 1) {
        // The predicate is tested before the clock moves, so a condition that already holds costs
        // no time. On a timeout the clock has passed the limit by one step: a limit of 50 with
        // step 1 advances 51 ms, and the final test sees the state after the last step.
        for (uint64_t t = 0; t <= limit_ms; t += step_ms) {
            if (pred()) return true;
            timers.advance(step_ms);
        }
        return pred();
    }

    // Lets the due timers start the gathering, then waits up to a second of fake time until each
    // agent has reported its end of candidates. A failed assertion leaves only this helper.
    void gather(std::initializer_list<Agent *> agents) {
        timers.run_due();
        ASSERT_TRUE(run_until(
            [&] {
                for (Agent *g : agents)
                    if (!g->gathered) return false;
                return true;
            },
            1000));
    }

    bool both_connected(Agent &x, Agent &y, uint64_t limit = 3000) {
        return run_until([&] { return x.st() == KOVA_P2P_ICE_CONNECTED && y.st() == KOVA_P2P_ICE_CONNECTED; }, limit);
    }

    // A STUN header has 20 bytes and begins with the message type; 0x0001 is a Binding request.
    // The size is tested first, so short payloads are not indexed past their end.
    static bool is_request(const FakeIceNet::Datagram &d) {
        return d.bytes.size() >= 20 && d.bytes[0] == 0x00 && d.bytes[1] == 0x01;
    }
    // Decodes the message in order to look for the attribute, so datagrams that are not STUN count
    // as not having it. The found attribute belongs to the decoded message, hence the answer is
    // reduced to a bool before the message is destroyed.
    static bool has_attr(const FakeIceNet::Datagram &d, uint16_t type) {
        kova_p2p_stun_msg *m = nullptr;
        if (kova_p2p_stun_msg_decode(d.bytes.data(), (uint32_t)d.bytes.size(), 0, &m, nullptr, nullptr) != 0 || !m)
            return false;
        bool r = kova_p2p_stun_msg_find_attr(m, type, 0) != nullptr;
        kova_p2p_stun_msg_destroy(m);
        return r;
    }
    // The local address of the host's first socket of the STUN kind, which is where tests aim
    // injected datagrams. Valid only after gathering has opened the sockets; a host with only TURN
    // sockets gives a zeroed address.
    kova_p2p_sockaddr stun_local(Agent &g) {
        for (auto *s : g.host->socks)
            if (s->type == KOVA_P2P_ICE_SERVER_STUN) return s->local;
        return kova_p2p_sockaddr{};
    }
};

// A Binding request as a peer would send it.
std::vector<uint8_t> binding_request(const std::string &username, const std::string *key, uint16_t role_attr,
                                     uint64_t tie_breaker, bool use = false) {
    // The order of the attributes matters: MESSAGE-INTEGRITY covers what stands before it, and
    // FINGERPRINT must be the last one. A role_attr of 0 leaves the role out, and a null key
    // leaves the request unsigned.
    kova_p2p_stun_msg m;
    kova_p2p_stun_msg_init(&m, KOVA_P2P_STUN_BINDING_REQUEST, KOVA_P2P_STUN_MAGIC, nullptr);
    // This is the priority of a peer-reflexive candidate. A receiver that learns the sender from
    // this request takes it over, as CheckBeforeCheckStateIsAnsweredAndProcessedOnEntry verifies.
    kova_p2p_stun_msg_add_uint_attr(&m, KOVA_P2P_STUN_ATTR_PRIORITY, 0x6EFFFFFF);
    if (use) kova_p2p_stun_msg_add_empty_attr(&m, KOVA_P2P_STUN_ATTR_USE_CANDIDATE);
    if (role_attr) kova_p2p_stun_msg_add_uint64_attr(&m, role_attr, tie_breaker);
    kova_p2p_stun_msg_add_string_attr(&m, KOVA_P2P_STUN_ATTR_USERNAME, username.c_str(), (uint32_t)username.size());
    if (key) kova_p2p_stun_msg_add_msgint_attr(&m);
    kova_p2p_stun_msg_add_uint_attr(&m, KOVA_P2P_STUN_ATTR_FINGERPRINT, 0);
    uint8_t buf[1500];
    // Holds the buffer's capacity on the way in and the message's length on the way out.
    uint32_t len = sizeof buf;
    int r = kova_p2p_stun_msg_encode(&m, buf, &len, 0, key ? reinterpret_cast<const uint8_t *>(key->data()) : nullptr,
                                     key ? (uint32_t)key->size() : 0);
    kova_p2p_stun_msg_clear(&m);
    // EXPECT and not ASSERT, since the function returns a value and ASSERT would need a void one.
    EXPECT_EQ(r, 0);
    return std::vector<uint8_t>(buf, buf + len);
}

// The STUN class of every answer that reached addr: 0x0101 success, 0x0111 error.
std::vector<int> answers(const FakeIceNet &net, const kova_p2p_sockaddr &addr) {
    // Both kinds of answer begin with the byte 0x01 and requests with 0x00, so checks that the
    // agent itself sends to addr are left out. The order is that of arrival.
    std::vector<int> r;
    for (auto &d : net.received_at(addr))
        if (d.bytes.size() >= 20 && d.bytes[0] == 0x01) r.push_back(d.bytes[0] << 8 | d.bytes[1]);
    return r;
}

// Gives 0 both for bytes that do not decode and for a message without ERROR-CODE, so only a
// non-zero result says anything. The code is copied out before the message that holds it is
// destroyed.
uint32_t error_code(const std::vector<uint8_t> &bytes) {
    kova_p2p_stun_msg *m = nullptr;
    if (kova_p2p_stun_msg_decode(bytes.data(), (uint32_t)bytes.size(), 0, &m, nullptr, nullptr) != 0) return 0;
    auto *ec = reinterpret_cast<const kova_p2p_stun_errcode_attr *>(
        kova_p2p_stun_msg_find_attr(m, KOVA_P2P_STUN_ATTR_ERROR_CODE, 0));
    uint32_t c = ec ? ec->err_code : 0;
    kova_p2p_stun_msg_destroy(m);
    return c;
}

TEST_F(IceAgents, GatheringTable) {
    // opens counts the sockets that the row's agent opened, lines the candidates it reported. A
    // STUN entry gives a host and a server-reflexive line, so 2, and only the host line when the
    // server does not answer. A TURN entry gives 1, the relayed one. Skipped entries open nothing.
    struct Row {
        const char *name;
        std::string servers;
        int stun_status;
        size_t opens;
        size_t lines;
        int v6_binds;
    } rows[] = {
        {"no servers", "[]", 0, 0, 0, 0},
        {"tcp transport skipped",
         servers({"{\"urls\":\"turn:198.18.9.9:3478?transport=tcp\",\"username\":\"u\",\"credential\":\"p\"}",
                  "{\"urls\":\"turn:198.18.9.9:3478?transport=TCP\",\"username\":\"u\",\"credential\":\"p\"}"}),
         0, 0, 0, 0},
        {"udp transport kept",
         servers({"{\"urls\":\"turn:198.18.9.9:3478?transport=udp\",\"username\":\"u\",\"credential\":\"p\"}"}), 0, 1,
         1, 0},
        {"turn without credentials skipped", servers({"{\"urls\":\"turn:198.18.9.9:3478\"}"}), 0, 0, 0, 0},
        {"url without port skipped", servers({"{\"urls\":\"stun:198.18.9.9\"}", "{\"urls\":5}", "7"}), 0, 0, 0, 0},
        {"stun gives host and srflx", servers({kStun}), 0, 1, 2, 0},
        {"stun timeout still completes", servers({kStun}), KOVA_P2P_ESTUNTIMEDOUT, 1, 1, 0},
        {"ipv6 literal gets an ipv6 socket", servers({"{\"urls\":\"stun:[2001:db8::9]:3478\"}"}), 0, 1, 2, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The network keeps the sockets of earlier rows in its list, so each row counts only from
        // this index on.
        size_t before = net.socks().size();
        auto *h = net.host("198.18.0.1", "198.18.7.1", "198.18.5.1");
        // Set before the agent is made, as the gathering of this row depends on it.
        h->stun_status = r.stun_status;
        Agent g;
        make(g, 2, r.servers, h, "gath");
        gather({&g});
        // The end must be reported exactly once in each row, also when there is no usable server
        // or the server timed out. A peer would otherwise wait for more candidates.
        EXPECT_EQ(g.gathered, 1);
        EXPECT_EQ(net.socks().size() - before, r.opens);
        EXPECT_EQ(g.lines.size(), r.lines);
        int v6 = 0;
        for (size_t i = before; i < net.socks().size(); ++i) v6 += net.socks()[i]->bind.addr.sa_family == AF_INET6;
        EXPECT_EQ(v6, r.v6_binds);
    }
}

// Without a NAT the STUN server sees the host address: that server-reflexive
// candidate is the host one again and is not sent. Behind one it is sent
// with the address it stands for (its base).
TEST_F(IceAgents, ServerReflexiveLineOnlyWhenItIsAnotherAddress) {
    struct Row {
        const char *name, *nat;
        std::vector<std::string> want;  // what the lines hold, in order
    } rows[] = {
        {"no NAT", "", {"198.18.0.1 ", "typ host"}},
        {"behind a NAT", "198.18.7.1", {"198.18.0.1 ", "typ host", "198.18.7.1 ", "typ srflx raddr 198.18.0.1 rport "}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Agent g;
        make(g, 2, servers({kStun}), net.host("198.18.0.1", r.nat), "refl");
        gather({&g});
        ASSERT_EQ(g.lines.size(), r.want.size() / 2);
        for (size_t i = 0; i < g.lines.size(); ++i) {
            EXPECT_NE(g.lines[i].find(r.want[2 * i]), std::string::npos) << g.lines[i];
            EXPECT_NE(g.lines[i].find(r.want[2 * i + 1]), std::string::npos) << g.lines[i];
        }
    }
}

TEST_F(IceAgents, NotAnArrayFailsCreation) {
    kova_p2p_ice_config c;
    memset(&c, 0, sizeof c);
    c.timer_ops = FakeTimers::ops();
    c.timer_user = timers.user();
    // A single server object where an array is required. No socket or clock functions are set in
    // this config, so the refusal has to come before they are needed.
    snprintf(c.servers, sizeof c.servers, "{\"urls\":\"stun:198.18.9.9:3478\"}");
    kova_p2p_ice_session *a = nullptr;
    // The refusal carries this code although the fault lies in the text, and no session is handed
    // out, so there is nothing to destroy.
    EXPECT_EQ(kova_p2p_ice_session_create(&c, &a), KOVA_P2P_ENOMEM);
    EXPECT_EQ(a, nullptr);
}

TEST_F(IceAgents, NatDetectorsOnlyWithTwoNatServers) {
    uv_loop_t loop;
    uv_loop_init(&loop);
    // A want_min of 0 is checked as exactly none; any other value is a lower bound.
    struct Row {
        std::string servers;
        uint32_t want_min;
    } rows[] = {
        {servers({"{\"urls\":\"nat:198.18.9.9:3478\"}"}), 0},
        {servers({"{\"urls\":\"nat:198.18.9.9:3478\"}", "{\"urls\":\"nat:198.18.9.10:3478\"}"}), 1},
    };
    for (const Row &r : rows) {
        Agent g;
        // This test passes a real libuv loop. The Agent ends with each turn of the for loop, so
        // both sessions are gone before the loop is drained and closed below.
        make(g, 2, r.servers, net.host("198.18.0.1"), "natt", &loop);
        timers.run_due();
        if (r.want_min) EXPECT_GE(g.view().nat_detectors, r.want_min);
        else EXPECT_EQ(g.view().nat_detectors, 0u);
    }
    // A name lookup still running on the loop's worker ends with its
    // callback, which frees its request: let the loop see it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The worker runs in real time, which the fake clock does not move, hence the steady clock and
    // the 30 second limit. NOWAIT returns at once, so the short sleep keeps the wait from
    // spinning.
    while (uv_loop_alive(&loop) && std::chrono::steady_clock::now() < end) {
        uv_run(&loop, UV_RUN_NOWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // libuv refuses to close a loop that still has handles or requests, so a 0 here also shows
    // that the sessions left nothing behind on it.
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

TEST_F(IceAgents, DirectPairNominatedOnTheTickItBecomesValid) {
    Agent a, b;
    make(a, 2, servers({kStun}), net.host("198.18.0.1"), "aaaa");
    // A ufrag as long as signalling carries (31 characters) is used whole.
    make(b, 1, servers({kStun}), net.host("198.18.0.2"), std::string(31, 'b'));
    gather({&a, &b});
    give(a, b);
    give(b, a);
    ASSERT_TRUE(both_connected(a, b));
    EXPECT_EQ(a.state, 1);
    EXPECT_EQ(b.state, 1);
    auto sa = a.stats(), sb = b.stats();
    EXPECT_EQ(sa.path_type, (uint32_t)KOVA_P2P_ICE_PATH_DIRECT);
    EXPECT_EQ(sb.path_type, (uint32_t)KOVA_P2P_ICE_PATH_DIRECT);
    EXPECT_NE(sa.first_direct_time, 0u);
    uint64_t use_time = 0;
    // The log is in order of time, so the first request with USE-CANDIDATE is the nomination. Its
    // time must equal the moment the first direct pair became valid: a direct pair does not wait
    // out nominate_wait_ms.
    for (auto &d : net.log)
        if (!use_time && is_request(d) && has_attr(d, KOVA_P2P_STUN_ATTR_USE_CANDIDATE)) use_time = d.time;
    EXPECT_EQ(use_time, sa.first_direct_time);
    EXPECT_EQ(sa.first_relay_time, 0u);
    EXPECT_EQ(std::string(sa.remote_addr), std::string(sb.local_addr));
    // Data both ways; datagrams from elsewhere are dropped.
    const char hello[] = "hello from a";
    // The length leaves out the literal's closing zero, so that the received string equals the
    // text.
    kova_p2p_ice_packet p = {reinterpret_cast<const uint8_t *>(hello), sizeof hello - 1};
    EXPECT_EQ(kova_p2p_ice_session_send(a.a, &p), 0);
    // Injected before the clock moves, so the stray datagram and the real one fall into the same 5
    // ms. Exactly one entry in b.rx then shows that the stray one was dropped and not merely late.
    net.inject(ice_addr("198.18.0.66", 4444), stun_local(b), std::vector<uint8_t>{'s', 'p', 'o', 'o', 'f'});
    timers.advance(5);
    ASSERT_EQ(b.rx.size(), 1u);
    EXPECT_EQ(b.rx[0], "hello from a");
    const char back[] = "hello from b";
    kova_p2p_ice_packet q = {reinterpret_cast<const uint8_t *>(back), sizeof back - 1};
    EXPECT_EQ(kova_p2p_ice_session_send(b.a, &q), 0);
    timers.advance(5);
    ASSERT_EQ(a.rx.size(), 1u);
}

// A check's USERNAME ("remote:local") is sent whole or not at all: a pair
// of ufrags too long for it together fails the check at once, where a cut
// USERNAME would go out and never match the peer's.
TEST_F(IceAgents, UfragsTooLongTogetherFailTheCheckWithoutSendingIt) {
    // The USERNAME is the remote ufrag, a colon and the local ufrag. With 31 local characters, 31
    // remote ones give 31 + 1 + 31 = 63, which just fits; 32 give 64 and must fail. The 40 row is
    // well past the limit.
    struct Row {
        size_t remote_len;
        bool sent;
    };
    // The local ufrag has 31 characters; a STUN credential holds 63.
    int n = 0;
    for (const Row &r : {Row{31, true}, Row{32, false}, Row{40, false}}) {
        SCOPED_TRACE(r.remote_len);
        ++n;
        Agent a, b;
        make(a, 2, servers({kStun}), net.host("198.18.1." + std::to_string(n)), std::string(31, 'a'));
        make(b, 1, servers({kStun}), net.host("198.18.2." + std::to_string(n)), "bbbb");
        gather({&a, &b});
        const size_t before = net.log.size();
        // Changes only what give() hands over; the session of b keeps "bbbb". The peer therefore
        // would not accept these checks, which does not matter here: the test asks only whether
        // they were sent.
        b.ufrag = std::string(r.remote_len, 'b');
        give(b, a, true);
        // checks is indexed by the state of a check: 1 is under way, 2 succeeded, 3 failed. Either
        // 1 or 3 shows that the agent got as far as trying the pair.
        ASSERT_TRUE(run_until([&] { return a.view().checks[1] + a.view().checks[3] >= 1; }, 50));
        if (!r.sent) {
            EXPECT_GE(a.view().checks[3], 1u);
        }
        bool sent = false;
        // Starts after the gathering traffic and looks for a request that carries a USERNAME,
        // which is what sets a connectivity check apart from the plain request to a STUN server.
        for (size_t i = before; i < net.log.size(); ++i)
            sent = sent || (is_request(net.log[i]) && has_attr(net.log[i], KOVA_P2P_STUN_ATTR_USERNAME));
        EXPECT_EQ(sent, r.sent);
    }
}

TEST_F(IceAgents, SendBeforeConnectedIsRefused) {
    Agent a;
    make(a, 2, servers({kStun}), net.host("198.18.0.1"), "aaaa");
    gather({&a});
    const uint8_t x = 1;
    kova_p2p_ice_packet p = {&x, 1};
    // Gathering is done but there is no nominated pair yet. The packet is refused with an error
    // and the caller keeps the duty to send it again.
    EXPECT_EQ(kova_p2p_ice_session_send(a.a, &p), KOVA_P2P_EINVAL);
}

TEST_F(IceAgents, RelayedPairWaitsForDirectOnesOrTheEndOfChecks) {
    for (bool end : {false, true}) {
        SCOPED_TRACE(end ? "all candidates known" : "more may come");
        // Without this the second pass would find the nomination of the first pass in the log and
        // compare it with its own times.
        net.log.clear();
        Agent a, b;
        // Only TURN servers are configured, so each agent has a single relayed candidate and a
        // direct pair cannot win.
        make(a, 2, servers({kTurn}), net.host("198.18.0.1", "", "198.18.5.1"), "aaaa");
        make(b, 1, servers({kTurn}), net.host("198.18.0.2", "", "198.18.5.2"), "bbbb");
        gather({&a, &b});
        give(a, b);
        // Only the controlling agent is kept in the dark about the end, since it is the one that
        // decides when to nominate.
        give(b, a, end);
        ASSERT_TRUE(both_connected(a, b));
        auto sa = a.stats();
        EXPECT_EQ(sa.path_type, (uint32_t)KOVA_P2P_ICE_PATH_RELAYED);
        ASSERT_NE(sa.first_relay_time, 0u);
        uint64_t use_time = 0;
        for (auto &d : net.log)
            if (!use_time && is_request(d) && has_attr(d, KOVA_P2P_STUN_ATTR_USE_CANDIDATE)) use_time = d.time;
        ASSERT_NE(use_time, 0u);
        // With all candidates known there is nothing better to wait for, so the nomination comes
        // before the 200 ms of nominate_wait_ms are over. Otherwise it comes after them, with 60
        // ms allowed for the agent's own timing. The subtraction is unsigned: a nomination earlier
        // than first_relay_time would give a huge number and fail the upper bounds.
        if (end) {
            EXPECT_LT(use_time - sa.first_relay_time, 200u);
        } else {
            EXPECT_GE(use_time - sa.first_relay_time, 200u);
            EXPECT_LE(use_time - sa.first_relay_time, 260u);
        }
    }
}

TEST_F(IceAgents, UnusedAllocationsAreReleasedOnConnect) {
    Agent a, b;
    make(a, 2, servers({kStun, kTurn}), net.host("198.18.0.1", "", "198.18.5.1"), "aaaa");
    make(b, 1, servers({kStun, kTurn}), net.host("198.18.0.2", "", "198.18.5.2"), "bbbb");
    gather({&a, &b});
    give(a, b);
    give(b, a);
    ASSERT_TRUE(both_connected(a, b));
    EXPECT_EQ(a.stats().path_type, (uint32_t)KOVA_P2P_ICE_PATH_DIRECT);
    // Once a direct pair carries the data, the relays are of no use. Both sides have to release
    // theirs, the controlled one too, and the host still lists the sockets afterwards so that this
    // can be read.
    for (Agent *g : {&a, &b})
        for (auto *s : g->host->socks)
            if (s->type == KOVA_P2P_ICE_SERVER_TURN) {
                EXPECT_TRUE(s->deallocated);
            }
    // Released entries still count as gathered.
    EXPECT_EQ(a.gathered, 1);
}

TEST_F(IceAgents, BothControllingTheLowerTieBreakerGivesWay) {
    Agent a, b;
    make(a, 2, servers({kStun}), net.host("198.18.0.1"), "aaaa");
    make(b, 2, servers({kStun}), net.host("198.18.0.2"), "bbbb");
    Agent &winner = kova_p2p_ice_get_tie_breaker(a.a) > kova_p2p_ice_get_tie_breaker(b.a) ? a : b;
    Agent &loser = &winner == &a ? b : a;
    // Under these rules only the low 32 bits differ between agents, so they alone decide which one
    // wins.
    EXPECT_EQ(kova_p2p_ice_get_tie_breaker(a.a) >> 32, 0xFFFFFFFFu);
    gather({&a, &b});
    give(a, b);
    give(b, a);
    bool winner_kept = true;
    ASSERT_TRUE(run_until(
        [&] {
            // Evaluated on each step of the wait, so a winner that changed its role for a moment
            // and changed back would still be caught. A look at the end alone would miss that.
            winner_kept &= kova_p2p_ice_get_role(winner.a) == KOVA_P2P_ICE_CONTROLLING;
            return a.st() == KOVA_P2P_ICE_CONNECTED && b.st() == KOVA_P2P_ICE_CONNECTED;
        },
        3000));
    EXPECT_TRUE(winner_kept);
    EXPECT_EQ(kova_p2p_ice_get_role(loser.a), (uint32_t)KOVA_P2P_ICE_CONTROLLED);
    // 0x0111 is a Binding error answer and 487 its Role Conflict code. At least one must have been
    // sent, which shows that the roles were settled by the protocol and not by chance.
    size_t conflicts = 0;
    for (auto &d : net.log)
        if (d.bytes.size() >= 20 && d.bytes[0] == 0x01 && d.bytes[1] == 0x11 && error_code(d.bytes) == 487) conflicts++;
    EXPECT_GE(conflicts, 1u);
}

TEST_F(IceAgents, ControlledAgentAnswersASmallerControlledTieBreakerWithSuccess) {
    Agent b;
    make(b, 1, servers({kStun}), net.host("198.18.0.2"), "bbbb");
    gather({&b});
    kova_p2p_sockaddr peer = ice_addr("198.18.0.1", 5555);
    uint64_t ours = kova_p2p_ice_get_tie_breaker(b.a);
    std::string key = b.pwd;
    // theirs is the peer's tie-breaker and want the class of the answer. This agent is controlled,
    // so a peer that also claims controlled is told of the conflict only when its number is
    // larger: ours + 1 gives the error, ours - 1 and 0 give success.
    struct Row {
        uint64_t theirs;
        int want;
    } rows[] = {{ours - 1, 0x0101}, {0, 0x0101}, {ours + 1, 0x0111}};
    for (const Row &r : rows) {
        // The USERNAME names the receiver first, so "bbbb" must be the ufrag of b. The peer
        // address has no socket; the network only records what arrives there.
        net.inject(peer, stun_local(b), binding_request("bbbb:aaaa", &key, KOVA_P2P_STUN_ATTR_ICE_CONTROLLED, r.theirs));
        timers.advance(5);
    }
    auto got = answers(net, peer);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], rows[i].want) << i;
    // In all three rows the role stays as it was: agents with these rules do not change it on a
    // received check, not even after answering with success.
    EXPECT_EQ(kova_p2p_ice_get_role(b.a), (uint32_t)KOVA_P2P_ICE_CONTROLLED);
}

// A received check that claims our role: the larger tie-breaker keeps its
// role and the other side gets 487. With a standard peer the side that loses
// gives way at once (RFC 8445 7.3.1.1); with the phone app's rules the role
// changes only on a 487 answer to one of our own checks. A check that claims
// the other role is answered and changes nothing.
TEST_F(IceAgents, ReceivedRoleConflictsSettleByTieBreaker) {
    const uint32_t ING = KOVA_P2P_ICE_CONTROLLING, ED = KOVA_P2P_ICE_CONTROLLED;
    // answer is the class of the reply, and the last two columns are the role of b afterwards
    // under each set of rules. A tie (0) counts as a win for the controlling claim: a controlling
    // b keeps its role and sends the error, while a controlled b answers with success and, as a
    // standard agent, takes control.
    struct Row {
        uint32_t ours;
        uint16_t attr;
        int64_t theirs;  // added to our tie-breaker
        int answer;
        uint32_t standard_after, phone_after;
    } rows[] = {
        {ING, KOVA_P2P_STUN_ATTR_ICE_CONTROLLING, -1, 0x0111, ING, ING},
        {ING, KOVA_P2P_STUN_ATTR_ICE_CONTROLLING, 0, 0x0111, ING, ING},
        {ING, KOVA_P2P_STUN_ATTR_ICE_CONTROLLING, +1, 0x0101, ED, ING},
        {ED, KOVA_P2P_STUN_ATTR_ICE_CONTROLLED, -1, 0x0101, ING, ED},
        {ED, KOVA_P2P_STUN_ATTR_ICE_CONTROLLED, 0, 0x0101, ING, ED},
        {ED, KOVA_P2P_STUN_ATTR_ICE_CONTROLLED, +1, 0x0111, ED, ED},
        {ING, KOVA_P2P_STUN_ATTR_ICE_CONTROLLED, +1, 0x0101, ING, ING},
        {ED, KOVA_P2P_STUN_ATTR_ICE_CONTROLLING, -1, 0x0101, ED, ED},
    };
    int n = 0;
    for (uint32_t standard : {1u, 0u}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(testing::Message() << "standard " << standard << " row " << n % 8);
            Agent b;
            b.standard_roles = standard;
            // A new host address and a new peer port for each of the 16 runs. The network keeps
            // its log between them, so a shared peer address would also bring up the answers of
            // earlier rows.
            std::string ip = "198.18.1." + std::to_string(++n);
            make(b, r.ours, servers({kStun}), net.host(ip.c_str()), "bbbb");
            gather({&b});
            kova_p2p_sockaddr peer = ice_addr("198.18.0.1", (uint16_t)(5000 + n));
            uint64_t ours = kova_p2p_ice_get_tie_breaker(b.a);
            std::string key = b.pwd;
            // The cast turns -1 into the largest 64-bit number, and the unsigned sum wraps round
            // to ours - 1, as intended.
            net.inject(peer, stun_local(b), binding_request("bbbb:aaaa", &key, r.attr, ours + (uint64_t)r.theirs));
            timers.advance(5);
            auto got = answers(net, peer);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], r.answer);
            EXPECT_EQ(kova_p2p_ice_get_role(b.a), standard ? r.standard_after : r.phone_after);
        }
    }
}

// A standard peer's agent draws all 64 bits of its tie-breaker; the phone
// app's keep the high word all ones.
TEST_F(IceAgents, StandardPeersTieBreakersAreRandom) {
    std::vector<uint64_t> seen;
    for (uint32_t standard : {1u, 1u, 1u, 0u}) {
        Agent g;
        g.standard_roles = standard;
        make(g, KOVA_P2P_ICE_CONTROLLED, servers({kStun}), net.host("198.18.0.9"), "gggg");
        uint64_t t = kova_p2p_ice_get_tie_breaker(g.a);
        // A random high word is all ones once in 2^32 draws, so a false alarm here is possible but
        // can be neglected.
        if (standard) EXPECT_NE(t >> 32, 0xFFFFFFFFu) << std::hex << t;
        else EXPECT_EQ(t >> 32, 0xFFFFFFFFu) << std::hex << t;
        // No value may come twice either: two agents with equal tie-breakers would have nothing to
        // settle a role conflict by.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), t), 0);
        seen.push_back(t);
    }
}

// Two standard agents that claim the same role end with one of each, both
// connected: both controlling (the smaller tie-breaker gives way) and both
// controlled (the larger takes control and nominates).
TEST_F(IceAgents, StandardAgentsClaimingOneRoleStillConnect) {
    int n = 0;
    for (uint32_t role : {KOVA_P2P_ICE_CONTROLLING, KOVA_P2P_ICE_CONTROLLED}) {
        SCOPED_TRACE(role);
        Agent a, b;
        // Set on both before make(), which copies the flag into the config. Mixed rules would be
        // another case.
        a.standard_roles = b.standard_roles = 1;
        std::string ia = "198.18.2." + std::to_string(++n), ib = "198.18.2." + std::to_string(++n);
        make(a, role, servers({kStun}), net.host(ia.c_str()), "aaaa");
        make(b, role, servers({kStun}), net.host(ib.c_str()), "bbbb");
        gather({&a, &b});
        give(a, b);
        give(b, a);
        ASSERT_TRUE(both_connected(a, b));
        EXPECT_NE(kova_p2p_ice_get_role(a.a), kova_p2p_ice_get_role(b.a));
        Agent &bigger = kova_p2p_ice_get_tie_breaker(a.a) > kova_p2p_ice_get_tie_breaker(b.a) ? a : b;
        EXPECT_EQ(kova_p2p_ice_get_role(bigger.a), (uint32_t)KOVA_P2P_ICE_CONTROLLING);
    }
}

// On real sockets: a check that came to one of the host's addresses is
// answered from that address, not from the one the kernel would pick by
// route. The host's second loopback address, 127.0.0.2, takes the check
// from 127.0.0.1, to which the route prefers the source 127.0.0.1.
TEST_F(IceAgents, AnswersLeaveFromTheAddressTheCheckCameTo) {
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    // A lambda without captures is needed for conversion to a plain function pointer, so the
    // opened socket is passed out through a static. Being static it would survive a repeated run
    // of the test in one process, hence the reset below.
    static void *opened = nullptr;
    static kova_p2p_ice_sock_ops ops = kova_p2p_ice_default_sock_ops;
    // Opens a real socket through the default functions and only notes the handle on the way. The
    // other operations stay the default ones copied into ops.
    ops.open = [](void *, const kova_p2p_ice_sock_params *p, void **out) {
        int r = kova_p2p_ice_default_sock_ops.open(nullptr, p, out);
        if (r == 0) opened = *out;
        return r;
    };
    opened = nullptr;
    kova_p2p_ice_config c;
    memset(&c, 0, sizeof c);
    c.role = KOVA_P2P_ICE_CONTROLLED;
    c.standard_roles = 1;
    c.loop = &loop;
    snprintf(c.ufrag, sizeof c.ufrag, "bbbb");
    snprintf(c.password, sizeof c.password, "bbbb-password-0123456789");
    // The server entry is there only to make the agent open a socket. The test does not depend on
    // an answer from it or on the end of gathering.
    snprintf(c.servers, sizeof c.servers, "[{\"urls\":\"stun:127.0.0.1:9\"}]");
    c.timer_ops = FakeTimers::ops();
    c.timer_user = timers.user();
    c.now_ms = now_cb;
    c.sock_ops = &ops;
    kova_p2p_ice_session *agent = nullptr;
    ASSERT_EQ(kova_p2p_ice_session_create(&c, &agent), 0);
    timers.run_due();  // gathering opens the socket
    ASSERT_NE(opened, nullptr);
    kova_p2p_sockaddr bound;
    ASSERT_EQ(kova_p2p_stun_sock_get_bound_addr(static_cast<kova_p2p_stun_sock *>(opened), &bound), 0);
    // The kernel chose the port, so it must be read back. Only the port is used: the destination
    // address is set below by hand.
    const uint16_t port = kova_p2p_sockaddr_get_port(&bound);

    int peer = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in me{}, to{}, from{};
    me.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &me.sin_addr);
    inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
    to.sin_port = htons(port);
    // The port is left at 0 for the kernel to choose, while the source address is fixed to
    // 127.0.0.1. That makes it the address the kernel would also prefer for the answer, which is
    // the wrong choice this test looks for.
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
    std::string key = c.password;
    auto req = binding_request("bbbb:aaaa", &key, KOVA_P2P_STUN_ATTR_ICE_CONTROLLING, 1);
    ASSERT_EQ(sendto(peer, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to), (ssize_t)req.size());
    uint8_t buf[1500];
    ssize_t n = -1;
    socklen_t flen = sizeof from;
    // Real sockets need real time, so this wait uses the steady clock. Each turn lets the loop
    // read the check and send the answer, then gives the peer socket 5 ms to receive it; it ends
    // with the first datagram or after 10 seconds.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         n < 0 && std::chrono::steady_clock::now() < end;) {
        uv_run(&loop, UV_RUN_NOWAIT);
        pollfd p = {peer, POLLIN, 0};
        if (poll(&p, 1, 5) == 1) n = recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
    }
    close(peer);
    ASSERT_GE(n, 20) << "no answer";
    EXPECT_EQ(buf[0] << 8 | buf[1], 0x0101);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    EXPECT_STREQ(ip, "127.0.0.2");
    EXPECT_EQ(ntohs(from.sin_port), port);
    kova_p2p_ice_session_destroy(agent);
    // libuv frees a handle only after its close callback has run on the loop, so closing is tried
    // again after each turn while the loop reports that it is busy. The session must be destroyed
    // before this, since it uses the loop.
    for (int i = 0; i < 100 && uv_loop_close(&loop) == UV_EBUSY; ++i) uv_run(&loop, UV_RUN_NOWAIT);
}

TEST_F(IceAgents, CheckBeforeCheckStateIsAnsweredAndProcessedOnEntry) {
    // The datagram waits at the address B's socket is about to take.
    kova_p2p_sockaddr peer = ice_addr("198.18.0.1", 5555);
    // Must equal the password that make() derives from "bbbb"; the request is signed before that
    // agent exists.
    std::string key = "bbbb-password-0123456789";
    // Port 40000 is the one the fake network gives to the socket that b opens. If that numbering
    // changes, the request waits at the wrong address and the test finds no answer.
    net.inject(peer, ice_addr("198.18.0.2", 40000),
               binding_request("bbbb:aaaa", &key, KOVA_P2P_STUN_ATTR_ICE_CONTROLLING, 1));
    timers.advance(2);
    Agent b;
    make(b, 1, servers({kStun}), net.host("198.18.0.2"), "bbbb");
    // Opens the socket and takes the agent into the check state in one go, although no credentials
    // of the peer were given yet.
    timers.run_due();
    ASSERT_EQ(kova_p2p_ice_get_state(b.a), (uint32_t)KOVA_P2P_ICE_CHECK);
    timers.advance(2);
    auto got = answers(net, peer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], 0x0101);
    auto v = b.view();
    EXPECT_EQ(v.remote_count, 1u);
    // Start values that are neither the expected type nor the expected priority, so a lookup that
    // left them untouched would not pass.
    uint32_t type = 9, prio = 0;
    ASSERT_EQ(kova_p2p_ice_remote_cand(b.a, &peer, &type, &prio), 0);
    EXPECT_EQ(type, (uint32_t)KOVA_P2P_ICE_CAND_PRFLX);
    EXPECT_EQ(prio, 0x6EFFFFFFu);
    // One pair over all four states: the early request created the pair once, and entering the
    // check state did not add it again.
    EXPECT_EQ(v.checks[0] + v.checks[1] + v.checks[2] + v.checks[3], 1u);
    // The authenticated request taught the peer's ufrag.
    EXPECT_STREQ(v.remote_ufrag, "aaaa");
}

// A browser on its default settings names its host addresses by mDNS names
// that this agent does not resolve: the lines are skipped, the end of them
// leaves an empty check list that is not a failure, and the browser's own
// checks give peer-reflexive pairs that connect.
TEST_F(IceAgents, MdnsNamedCandidatesAreSkippedAndTheBrowsersChecksConnect) {
    Agent browser, station;
    make(browser, KOVA_P2P_ICE_CONTROLLING, servers({kStun}), net.host("198.18.0.1"), "aaaa");
    make(station, KOVA_P2P_ICE_CONTROLLED, servers({kStun}), net.host("198.18.0.2"), "bbbb");
    gather({&browser, &station});
    int n = 0;
    for (const std::string &l : browser.lines) {
        // Split at white space, the address is the fifth word: foundation with prefix, component,
        // transport, priority, address, port, "typ", type. That makes eight words at least.
        // Joining drops the CR LF at the end, which the parser does not need.
        std::istringstream in(l);
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        ASSERT_GE(f.size(), 8u) << l;
        f[4] = "9a9ff682-5bf6-4c33-8c77-66" + std::to_string(n++) + ".local";
        std::string named;
        for (auto &w : f) named += (named.empty() ? "" : " ") + w;
        // The parser gives 2 for such a line, yet adding it reports 0: the caller sees a skipped
        // candidate and not an error.
        EXPECT_EQ(kova_p2p_ice_add_remote_candidate(station.a, named.c_str()), 0) << named;
    }
    ASSERT_GT(n, 0);
    EXPECT_EQ(kova_p2p_ice_add_remote_candidate(station.a, ""), 0);
    kova_p2p_ice_start_check(station.a, browser.ufrag.c_str(), browser.pwd.c_str());
    // Nothing was added, although lines, end and credentials have all been given. The 50 ms that
    // follow give the agent time to fail wrongly on its empty list.
    EXPECT_EQ(station.view().remote_count, 0u);
    timers.advance(50);
    EXPECT_EQ(station.st(), (uint32_t)KOVA_P2P_ICE_CHECK);
    // Only now can the browser start its checks. They are the one source from which the station
    // can learn an address.
    give(station, browser);
    ASSERT_TRUE(both_connected(browser, station));
    kova_p2p_sockaddr b_addr = stun_local(browser);
    uint32_t type = 9;
    ASSERT_EQ(kova_p2p_ice_remote_cand(station.a, &b_addr, &type, nullptr), 0);
    EXPECT_EQ(type, (uint32_t)KOVA_P2P_ICE_CAND_PRFLX);
}

TEST_F(IceAgents, PeerReflexiveCandidateIsRetypedByALaterLine) {
    Agent a, b;
    make(a, 2, servers({kStun}), net.host("198.18.0.1"), "aaaa");
    make(b, 1, servers({kStun}), net.host("198.18.0.2"), "bbbb");
    gather({&a, &b});
    // A checks B before B has A's lines: B learns A as peer reflexive.
    give(b, a);
    // Credentials without lines and without the end: b may check, but knows no address until the
    // first request of a arrives.
    kova_p2p_ice_start_check(b.a, a.ufrag.c_str(), a.pwd.c_str());
    kova_p2p_sockaddr a_addr = stun_local(a);
    // Null for the type and priority asks only whether the address is known.
    ASSERT_TRUE(run_until([&] { return kova_p2p_ice_remote_cand(b.a, &a_addr, nullptr, nullptr) == 0; }, 500));
    uint32_t type = 9, prio = 0;
    kova_p2p_ice_remote_cand(b.a, &a_addr, &type, &prio);
    EXPECT_EQ(type, (uint32_t)KOVA_P2P_ICE_CAND_PRFLX);
    uint32_t count = b.view().remote_count;
    // (Without a NAT the srflx line repeats the host address: host only.)
    for (auto &l : a.lines)
        if (l.find("typ host") != std::string::npos) kova_p2p_ice_add_remote_candidate(b.a, l.c_str());
    kova_p2p_ice_add_remote_candidate(b.a, "");
    kova_p2p_ice_remote_cand(b.a, &a_addr, &type, &prio);
    // The entry is changed in place: the type goes from peer-reflexive to host and the priority
    // becomes the one written in the line, 0x7EFFFFFF. The count below stays the same, so the line
    // did not add the address a second time.
    EXPECT_EQ(type, (uint32_t)KOVA_P2P_ICE_CAND_HOST);
    EXPECT_EQ(prio, 0x7EFFFFFFu);
    EXPECT_EQ(b.view().remote_count, count);
    ASSERT_TRUE(both_connected(a, b));
}

// A browser connects on one of its addresses and then moves its media to
// another it prefers (its own check of that pair, with USE-CANDIDATE,
// comes after the station connected): the station checks the new pair in
// turn and takes the data that arrives on it.
TEST_F(IceAgents, PeerMovingToAnotherAddressAfterConnectingIsHeard) {
    // moved stands for the browser's second address. It is a session of its own, but made with the
    // ufrag "aaaa" it also has the browser's password, so the station cannot tell it from the
    // first.
    Agent browser, station, moved;
    browser.standard_roles = station.standard_roles = moved.standard_roles = 1;
    make(browser, KOVA_P2P_ICE_CONTROLLING, servers({kStun}), net.host("198.18.0.1"), "aaaa");
    make(station, KOVA_P2P_ICE_CONTROLLED, servers({kStun}), net.host("198.18.0.2"), "bbbb");
    gather({&browser, &station});
    give(browser, station);
    give(station, browser);
    ASSERT_TRUE(both_connected(browser, station));
    // The browser's other address: its credentials, its checks from there.
    make(moved, KOVA_P2P_ICE_CONTROLLING, servers({kStun}), net.host("198.18.0.3"), "aaaa");
    gather({&moved});
    // One way only: the station gets no lines of moved and has to learn the new address from the
    // check it receives.
    give(station, moved);
    ASSERT_TRUE(run_until([&] { return moved.st() == KOVA_P2P_ICE_CONNECTED; }, 3000));
    timers.advance(50);
    // Heard from the new address, and still from the first.
    const std::pair<Agent *, std::string> talks[] = {{&moved, "talk from the browser's other address"},
                                                     {&browser, "talk from the first address"}};
    for (size_t i = 0; i < 2; ++i) {
        const std::string &t = talks[i].second;
        kova_p2p_ice_packet p = {reinterpret_cast<const uint8_t *>(t.data()), static_cast<uint32_t>(t.size())};
        EXPECT_EQ(kova_p2p_ice_session_send(talks[i].first->a, &p), 0);
        timers.advance(5);
        // The list grows by exactly one for each talk, so a lost packet and a doubled one both
        // show. The second turn proves that the first address was not given up for the new one.
        ASSERT_EQ(station.rx.size(), i + 1) << t;
        EXPECT_EQ(station.rx[i], t);
    }
    EXPECT_EQ(station.st(), (uint32_t)KOVA_P2P_ICE_CONNECTED);
}

TEST_F(IceAgents, KeepAliveEveryFiveSecondsFirstAtOnceAndNoTickBetween) {
    Agent a, b;
    make(a, 2, servers({kStun}), net.host("198.18.0.1"), "aaaa");
    make(b, 1, servers({kStun}), net.host("198.18.0.2"), "bbbb");
    gather({&a, &b});
    give(a, b);
    give(b, a);
    ASSERT_TRUE(both_connected(a, b));
    uint64_t t0 = a.stats().nominated_time;
    kova_p2p_sockaddr a_addr = stun_local(a);
    timers.advance(100);
    const uint64_t fired = timers.fired();
    // Brings the clock to exactly 21000 ms after the nomination, whatever time the steps before
    // have taken.
    timers.advance(21000 - (timers.now() - t0));
    // Between keep-alives the agents sleep: their timers ran for the checks
    // and their answers, not on a short tick.
    EXPECT_LT(timers.fired() - fired, 100u);
    std::vector<uint64_t> sent;
    for (auto &d : net.log)
        if (d.time >= t0 && is_request(d) && kova_p2p_sockaddr_cmp(&d.src, &a_addr) == 0) sent.push_back(d.time);
    // Requests at 0, 5, 10, 15 and 20 seconds after the nomination. Even with the 50 ms allowed
    // for each gap the fifth comes by 20.2 seconds, and the sixth cannot come before 25, so the
    // count does not hang on the allowance.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], t0);
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_GE(sent[i] - sent[i - 1], 5000u);
        EXPECT_LE(sent[i] - sent[i - 1], 5050u);
    }
    EXPECT_EQ(a.st(), (uint32_t)KOVA_P2P_ICE_CONNECTED);
}

TEST_F(IceAgents, FailedKeepAliveEndsInFailed) {
    Agent a, b;
    make(a, 2, servers({kStun}), net.host("198.18.0.1"), "aaaa");
    make(b, 1, servers({kStun}), net.host("198.18.0.2"), "bbbb");
    gather({&a, &b});
    give(a, b);
    give(b, a);
    ASSERT_TRUE(both_connected(a, b));
    // A filter that returns true drops the datagram. Here it drops all of them once the agents are
    // connected, so the next keep-alive stays without an answer.
    net.filter = [](FakeIceNet::Datagram &) { return true; };
    // Reaching the failed state takes many seconds, so the limit is 40 seconds and the clock moves
    // in steps of 10 ms.
    ASSERT_TRUE(run_until([&] { return a.st() == KOVA_P2P_ICE_FAILED; }, 40000, 10));
    EXPECT_EQ(a.state, -1);
}

TEST_F(IceAgents, FailedNominationEndsInFailed) {
    Agent a, b;
    make(a, 2, servers({kStun}), net.host("198.18.0.1"), "aaaa");
    make(b, 1, servers({kStun}), net.host("198.18.0.2"), "bbbb");
    gather({&a, &b});
    give(a, b);
    give(b, a);
    // Only nominations are lost. The ordinary checks still pass, so a gets a valid pair and fails
    // later, on the nomination itself.
    net.filter = [](FakeIceNet::Datagram &d) {
        return is_request(d) && has_attr(d, KOVA_P2P_STUN_ATTR_USE_CANDIDATE);
    };
    ASSERT_TRUE(run_until([&] { return a.st() == KOVA_P2P_ICE_FAILED; }, 40000, 10));
    EXPECT_EQ(a.state, -1);
    EXPECT_GE(timers.now(), 30000u);
    // One nomination attempt: every USE-CANDIDATE request is a retransmission of the first.
    std::vector<std::vector<uint8_t>> ids;
    // Bytes 8 to 19 of the header are the transaction ID. A retransmission repeats it and a new
    // request draws another, so equal IDs mean one attempt. The log also holds the datagrams that
    // the filter dropped, or there would be nothing to compare.
    for (auto &d : net.log)
        if (is_request(d) && has_attr(d, KOVA_P2P_STUN_ATTR_USE_CANDIDATE))
            ids.emplace_back(d.bytes.begin() + 8, d.bytes.begin() + 20);
    ASSERT_FALSE(ids.empty());
    for (auto &id : ids) EXPECT_EQ(id, ids[0]);
}

TEST_F(IceAgents, SpoofedRequestsChangeNothing) {
    // Each row sends one request from an address b does not know. answers is the number of replies
    // expected and rfrag the peer ufrag b must hold afterwards: empty while nothing was learnt,
    // "aaaa" when signalling gave it. Only a request signed with b's password may teach a ufrag,
    // and only while none is set.
    struct Row {
        const char *name;
        bool signalled;
        std::string username;
        int key;  // 0 none, 1 wrong, 2 right
        size_t answers;
        const char *rfrag;
    } rows[] = {
        {"no integrity", false, "bbbb:junk", 0, 0, ""},
        {"wrong integrity", false, "bbbb:junk", 1, 0, ""},
        {"not our ufrag", false, "xxxx:junk", 2, 0, ""},
        {"no peer ufrag", false, "bbbb:", 2, 0, ""},
        {"no integrity after signalling", true, "bbbb:junk", 0, 0, "aaaa"},
        {"wrong integrity after signalling", true, "bbbb:junk", 1, 0, "aaaa"},
        {"authenticated, signalled ufrag kept", true, "bbbb:other", 2, 1, "aaaa"},
        {"authenticated before signalling: learnt", false, "bbbb:peer", 2, 1, "peer"},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Agent b;
        make(b, 1, servers({kStun}), net.host("198.18.0.2"), "bbbb");
        gather({&b});
        // Without any candidate: the row needs only the peer's ufrag to be known before the
        // request comes in.
        if (r.signalled) kova_p2p_ice_start_check(b.a, "aaaa", "aaaa-password-0123456789");
        // One port for each row, so that the replies counted below belong to this row alone.
        kova_p2p_sockaddr spoofer = ice_addr("198.18.0.66", (uint16_t)(6000 + n++));
        std::string right = b.pwd, wrong = "not-the-password";
        const std::string *key = r.key == 2 ? &right : r.key == 1 ? &wrong : nullptr;
        net.inject(spoofer, stun_local(b), binding_request(r.username, key, KOVA_P2P_STUN_ATTR_ICE_CONTROLLING, 5));
        timers.advance(5);
        EXPECT_EQ(answers(net, spoofer).size(), r.answers);
        EXPECT_STREQ(b.view().remote_ufrag, r.rfrag);
        // A refused request must leave no trace: with a remote candidate added, b would begin to
        // send checks to an address chosen by a stranger.
        if (r.answers == 0) {
            EXPECT_EQ(b.view().remote_count, 0u);
        }
    }
}

TEST_F(IceAgents, AnswerFromAnotherAddressFailsTheCheck) {
    Agent a, b;
    make(a, 2, servers({kStun}), net.host("198.18.0.1"), "aaaa");
    make(b, 1, servers({kStun}), net.host("198.18.0.2"), "bbbb");
    gather({&a, &b});
    kova_p2p_sockaddr b_addr = stun_local(b);
    // B's answers leave from another port (a broken or hostile path).
    net.filter = [b_addr](FakeIceNet::Datagram &d) {
        // The filter changes the datagram in place and returns false to let it through. Only
        // answers from the STUN socket of b are touched; its own checks still come from the right
        // port.
        if (d.bytes.size() >= 20 && d.bytes[0] == 0x01 && kova_p2p_sockaddr_cmp(&d.src, &b_addr) == 0)
            kova_p2p_sockaddr_set_port(&d.src, (uint16_t)(kova_p2p_sockaddr_get_port(&d.src) + 1));
        return false;
    };
    // The end of candidates is given as well, since an agent that may still get more would not
    // have to fail when its only pair does.
    give(b, a, true);
    ASSERT_TRUE(run_until([&] { return a.view().checks[3] >= 1; }, 500));
    EXPECT_EQ(a.view().valid_count, 0u);
    ASSERT_TRUE(run_until([&] { return a.st() == KOVA_P2P_ICE_FAILED; }, 1000));
}

TEST_F(IceAgents, CheckAnswersThatDoNotProveThePathFailTheCheck) {
    // from_other_port moves the source of the answer by one port, and with_mapped adds the address
    // the request came from. want_status indexes checks: 2 succeeded, 3 failed. Each failing row
    // lacks just one of the two conditions.
    struct Row {
        const char *name;
        bool from_other_port;
        bool with_mapped;
        uint32_t want_status;  // of the check
    } rows[] = {
        {"symmetric answer with mapped address", false, true, 2},
        {"answer from another port", true, true, 3},
        {"answer without XOR-MAPPED-ADDRESS", false, false, 3},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Agent a;
        make(a, 2, servers({kStun}), net.host("198.18.0.1"), "aaaa");
        gather({&a});
        // A scripted peer with one host candidate that nobody owns.
        kova_p2p_sockaddr peer = ice_addr("198.18.0.77", (uint16_t)(7000 + n++));
        std::string line = "a=candidate:1 1 UDP 2130706431 " + ice_text(peer).replace(ice_text(peer).find(':'), 1, " ") +
                           " typ host";
        ASSERT_EQ(kova_p2p_ice_add_remote_candidate(a.a, line.c_str()), 0);
        kova_p2p_ice_start_check(a.a, "pppp", "pppp-password-0123456789");
        ASSERT_TRUE(run_until([&] { return !net.received_at(peer).empty(); }, 200));
        auto req = net.received_at(peer)[0];
        kova_p2p_stun_msg *m = nullptr;
        ASSERT_EQ(kova_p2p_stun_msg_decode(req.bytes.data(), (uint32_t)req.bytes.size(), 0, &m, nullptr, nullptr), 0);
        kova_p2p_stun_msg *resp = nullptr;
        // Built from the decoded request, so that the answer belongs to the agent's transaction.
        // The request is no longer needed afterwards and is destroyed.
        ASSERT_EQ(kova_p2p_stun_msg_create_response(m, 0, nullptr, &resp), 0);
        kova_p2p_stun_msg_destroy(m);
        if (r.with_mapped) kova_p2p_stun_msg_add_sockaddr_attr(resp, KOVA_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &req.src);
        kova_p2p_stun_msg_add_msgint_attr(resp);
        kova_p2p_stun_msg_add_uint_attr(resp, KOVA_P2P_STUN_ATTR_FINGERPRINT, 0);
        uint8_t buf[1500];
        uint32_t len = sizeof buf;
        const std::string key = "pppp-password-0123456789";
        // Signed with the password given to start_check, as a real peer would do. The answers are
        // thus authentic, and the failing rows fail for their path or their missing address and
        // not for their signature.
        ASSERT_EQ(kova_p2p_stun_msg_encode(resp, buf, &len, 0, reinterpret_cast<const uint8_t *>(key.data()),
                                           (uint32_t)key.size()),
                  0);
        kova_p2p_stun_msg_destroy(resp);
        kova_p2p_sockaddr from = peer;
        if (r.from_other_port) kova_p2p_sockaddr_set_port(&from, (uint16_t)(kova_p2p_sockaddr_get_port(&peer) + 1));
        net.inject(from, req.src, std::vector<uint8_t>(buf, buf + len));
        timers.advance(3);
        auto v = a.view();
        EXPECT_EQ(v.checks[r.want_status], 1u);
        // Only a check that succeeded gives a valid pair; a signed answer that does not prove the
        // path must not leave one behind.
        EXPECT_EQ(v.valid_count, r.want_status == 2 ? 1u : 0u);
    }
}

TEST_F(IceAgents, DestroyedFromItsOwnStateCallback) {
    Agent a, b;
    make(a, 2, servers({kStun}), net.host("198.18.0.1"), "aaaa", nullptr, [](kova_p2p_ice_session *s, int r) {
        auto *g = static_cast<Agent *>(kova_p2p_ice_get_user_data(s));
        g->state = r;
        // From here on the session is gone and s must not be used, while the Agent itself still
        // lives. Clearing the pointer keeps the destructor of Agent from destroying the session a
        // second time.
        kova_p2p_ice_session_destroy(g->a);
        g->a = nullptr;
    });
    make(b, 1, servers({kStun}), net.host("198.18.0.2"), "bbbb");
    gather({&a, &b});
    give(a, b);
    give(b, a);
    // The state is kept in the Agent, so the wait does not touch the session, which no longer
    // exists when the condition holds.
    ASSERT_TRUE(run_until([&] { return a.state == 1; }, 3000));
    EXPECT_EQ(a.a, nullptr);
    // Lets timers and datagrams that were still pending run their course, with b alive and still
    // sending to a. Anything the destroyed session had left registered would be called in this
    // time.
    timers.advance(100);
}

}  // namespace
