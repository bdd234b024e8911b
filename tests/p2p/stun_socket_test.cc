// STUN socket: binding against coturn and against a scripted server (only
// its own answer from its server sets the mapped address), the time-out on
// the fake clock, servers it cannot reach, its local addresses, and a wake
// that takes every datagram queued.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "coturn.h"
#include "probe_run.h"
#include "fake_timers.h"
#include "uv_harness.h"
#include "kova_p2p_ifaddrs_test_hooks.h"
#include "kova_p2p_misc.h"
#include "kova_stun_socket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the STUN client socket over real UDP on loopback, with its timers either on the libuv loop
// or on a FakeTimers that the test moves. SockHarness owns the socket and collects what its
// callbacks report, UdpPeer plays the server or another sender, and binding_answer turns a
// captured request into a reply. A test creates the socket, lets a peer answer and runs the loop
// until statuses or rx has changed. The tests at the end run the probe program and check address
// detection with the interface list replaced.
std::string text(const kova_p2p_sockaddr &a) {
    char b[80];
    return kova_p2p_sockaddr_print(&a, b, sizeof b, KOVA_P2P_SOCKADDR_WITH_PORT | KOVA_P2P_SOCKADDR_V6_BRACKETS);
}

// A socket on a libuv loop, with what its callbacks saw.
class SockHarness : public kova_test::UvHarness {
public:
    // The base class is destroyed after this body, so the socket is released while its loop still
    // exists.
    ~SockHarness() { kova_p2p_stun_sock_destroy(sock); }
    int create(const char *host, int port, const char *bind = "0.0.0.0", kova_test::FakeTimers *ft = nullptr) {
        kova_p2p_stun_sock_config c;
        kova_p2p_stun_sock_config_default(&c);
        c.loop = loop();
        snprintf(c.host, sizeof c.host, "%s", host);
        c.port = (uint32_t)port;
        // Port 0 lets the system choose a free port. bound_port() reads the choice back, and tests
        // need it both to reach the socket and to predict its mapped address.
        kova_p2p_sockaddr_parse(&c.bind, bind, 0);
        c.on_rx = [](kova_p2p_stun_sock *s, const uint8_t *d, uint32_t n, const kova_p2p_sockaddr *src) {
            auto *h = static_cast<SockHarness *>(kova_p2p_stun_sock_get_user_data(s));
            // What the socket does not take as its own binding answer ends up here, so rx also
            // shows which answers were refused.
            h->rx.emplace_back(Bytes(d, d + n), *src);
        };
        c.on_status = [](kova_p2p_stun_sock *s, int status) {
            static_cast<SockHarness *>(kova_p2p_stun_sock_get_user_data(s))->statuses.push_back(status);
        };
        // Without ft the test runs in real time; with it, retransmissions and time-outs wait until
        // the test moves the clock.
        use_timers(c, ft);
        // Callbacks come from the loop or the timers, after create returns.
        int r = kova_p2p_stun_sock_create(&c, &sock);
        if (sock) kova_p2p_stun_sock_set_user_data(sock, this);
        return r;
    }
    uint16_t bound_port() {
        kova_p2p_sockaddr b;
        EXPECT_EQ(0, kova_p2p_stun_sock_get_bound_addr(sock, &b));
        return kova_p2p_sockaddr_get_port(&b);
    }
    kova_p2p_sockaddr mapped() {
        kova_p2p_sockaddr m, base;
        // Succeeds before any answer has come, with an address that is not set. The test of
        // foreign answers relies on that. The base address is fetched and dropped.
        EXPECT_EQ(0, kova_p2p_stun_sock_get_mapped_addr(sock, &m, &base));
        return m;
    }

    kova_p2p_stun_sock *sock = nullptr;
    std::vector<int> statuses;
    std::vector<std::pair<Bytes, kova_p2p_sockaddr>> rx;
};

// A plain UDP socket on 127.0.0.1 standing in for a server.
struct UdpPeer {
    int fd = -1;
    int port = 0;
    UdpPeer() {
        // Non-blocking, so that drain() ends when the queue is empty and does not hang.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in a is still zero, so the system picks one; getsockname then overwrites a with
        // the real address.
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~UdpPeer() { close(fd); }
    // The next datagram within 5 s, and where it came from.
    bool recv(Bytes *out, sockaddr_in *from) {
        pollfd p{fd, POLLIN, 0};
        // A result of 0 means that 5 s passed in silence, and the caller's ASSERT then stops the
        // test.
        if (poll(&p, 1, 5000) != 1) return false;
        uint8_t buf[2048];
        socklen_t l = sizeof *from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), &l);
        if (n <= 0) return false;
        out->assign(buf, buf + n);
        return true;
    }
    // Throws away what is waiting and returns how many datagrams there were. The count ends at the
    // first error, which on an empty queue is EAGAIN.
    int drain() {
        int n = 0;
        uint8_t buf[2048];
        while (::recv(fd, buf, sizeof buf, 0) > 0) n++;
        return n;
    }
    void send(const Bytes &b, const sockaddr_in &to) {
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
};

Bytes binding_answer(const Bytes &req, const char *mapped_ip, uint16_t mapped_port, bool flip_id) {
    kova_p2p_stun_msg *q = nullptr, *r = nullptr;
    EXPECT_EQ(0, kova_p2p_stun_msg_decode(req.data(), (uint32_t)req.size(), 3, &q, nullptr, nullptr));
    // Changed before the response is created from q, so the answer is well formed and carries an
    // id the socket never sent.
    if (flip_id) q->tsx_id[5] ^= 0xFF;
    EXPECT_EQ(0, kova_p2p_stun_msg_create_response(q, 0, nullptr, &r));
    kova_p2p_sockaddr m;
    kova_p2p_sockaddr_parse(&m, mapped_ip, mapped_port);
    kova_p2p_stun_msg_add_sockaddr_attr(r, KOVA_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &m);
    // FINGERPRINT has to be the last attribute of a message, so it is added after the address.
    kova_p2p_stun_msg_add_uint_attr(r, KOVA_P2P_STUN_ATTR_FINGERPRINT, 0);
    uint8_t buf[1500];
    uint32_t n = sizeof buf;
    EXPECT_EQ(0, kova_p2p_stun_msg_encode(r, buf, &n, 0, nullptr, 0));
    kova_p2p_stun_msg_destroy(q);
    kova_p2p_stun_msg_destroy(r);
    return Bytes(buf, buf + n);
}

TEST(StunSocket, CoturnMapsToOwnAddress) {
    kova_test::Coturn coturn;
    ASSERT_TRUE(coturn.start()) << coturn.log();
    SockHarness h;
    ASSERT_EQ(0, h.create("127.0.0.1", coturn.port()));
    ASSERT_TRUE(h.run_until([&] { return !h.statuses.empty(); }));
    EXPECT_EQ(std::vector<int>{0}, h.statuses);
    EXPECT_EQ("127.0.0.1:" + std::to_string(h.bound_port()), text(h.mapped()));
    // The binding answer is used up by the socket and not passed on as data.
    EXPECT_TRUE(h.rx.empty());
}

TEST(StunSocket, OnlyItsOwnAnswerFromItsServerSetsTheMappedAddress) {
    UdpPeer server, other;
    SockHarness h;
    ASSERT_EQ(0, h.create("127.0.0.1", server.port));
    Bytes req;
    sockaddr_in from{};
    ASSERT_TRUE(server.recv(&req, &from));
    // Another transaction id, from the server: not the socket's answer.
    server.send(binding_answer(req, "198.18.9.9", 1111, true), from);
    // The right id from another source.
    other.send(binding_answer(req, "198.18.9.9", 2222, false), from);
    // Both refused answers are handed on as ordinary datagrams. Waiting for them proves they were
    // handled before the mapped address is checked, and their ports 1111 and 2222 would show which
    // one had leaked into it.
    ASSERT_TRUE(h.run_until([&] { return h.rx.size() == 2; }));
    EXPECT_TRUE(h.statuses.empty());
    kova_p2p_sockaddr none = h.mapped();
    EXPECT_EQ(0, kova_p2p_sockaddr_has_addr(&none));
    server.send(binding_answer(req, "198.18.9.9", 3333, false), from);
    ASSERT_TRUE(h.run_until([&] { return !h.statuses.empty(); }));
    EXPECT_EQ(std::vector<int>{0}, h.statuses);
    EXPECT_EQ("198.18.9.9:3333", text(h.mapped()));
    // Still the two refused ones: the accepted answer did not reach on_rx.
    EXPECT_EQ(2u, h.rx.size());
    // The same answer again reports nothing new.
    server.send(binding_answer(req, "198.18.9.9", 3333, false), from);
    // A marker behind the duplicate: once it is in rx the duplicate has been dealt with, so the
    // absence of a second status is a result and not just a matter of time.
    server.send(Bytes{'e', 'n', 'd'}, from);  // arrives after the answer
    ASSERT_TRUE(h.run_until([&] { return h.rx.size() == 3; }));
    EXPECT_EQ(Bytes({'e', 'n', 'd'}), h.rx[2].first);
    EXPECT_EQ(1u, h.statuses.size());
}

// The loop that reads the socket also sends the session's media: on a busy
// machine its passes grow long, and what the peer sent meanwhile (checks,
// reports, talk) is all taken at the next wake, not a handful a pass while
// the rest waits behind it and overflows the receive buffer.
TEST(StunSocket, OneWakeTakesEverythingQueued) {
    UdpPeer server, viewer;
    kova_test::FakeTimers ft;
    SockHarness h;
    ASSERT_EQ(0, h.create("127.0.0.1", server.port, "0.0.0.0", &ft));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(h.bound_port());
    // Well within a default receive buffer: none is dropped before the wake.
    constexpr int kQueued = 120;
    // The first byte 0x80 has its top bit set, which no STUN message has, so these count as data.
    // The last two bytes number the datagrams: 119 goes out as 0x00 0x77.
    for (int i = 0; i < kQueued; ++i) viewer.send(Bytes{0x80, 0x00, (uint8_t)(i >> 8), (uint8_t)i}, to);
    // One pass of the loop on purpose. run_until would keep going and hide a reader that takes
    // only a few datagrams at each wake.
    h.pump();
    ASSERT_EQ((size_t)kQueued, h.rx.size());
    // kQueued is below 256, so the low byte alone identifies each datagram and proves that the
    // order was kept.
    for (int i = 0; i < kQueued; ++i) EXPECT_EQ((uint8_t)i, h.rx[(size_t)i].first[3]);
}

TEST(StunSocket, SilentServerTimesOutOnTheFakeClock) {
    UdpPeer server;
    kova_test::FakeTimers ft;
    SockHarness h;
    ASSERT_EQ(0, h.create("127.0.0.1", server.port, "0.0.0.0", &ft));
    ft.advance(21699);
    EXPECT_TRUE(h.statuses.empty());
    ft.advance(1);
    EXPECT_EQ(std::vector<int>{KOVA_P2P_ESTUNTIMEDOUT}, h.statuses);
    // The first send and its eleven retransmissions all waited unread in the server's queue, the
    // same twelve as in the session's schedule.
    EXPECT_EQ(12, server.drain());
}

TEST(StunSocket, UnreachableServerFailsAtOnce) {
    // A name under the reserved .invalid domain, an IPv6 address for a socket bound to IPv4, and
    // text that is no host name.
    const char *hosts[] = {"stun.invalid", "::1", "not an address"};
    for (const char *host : hosts) {
        SCOPED_TRACE(host);
        kova_test::FakeTimers ft;
        SockHarness h;
        ASSERT_EQ(0, h.create(host, 3478, "0.0.0.0", &ft));
        // create itself succeeds. The failure is delivered as a due timer at the present time,
        // when the user data that on_status reads has been attached.
        ft.run_due();
        EXPECT_EQ(std::vector<int>{-1}, h.statuses);
        // Well beyond the 21700 ms time-out: a second status would mean that a request had been
        // started as well.
        ft.advance(30000);
        EXPECT_EQ(1u, h.statuses.size());
    }
}

// Stands in for the system's interface list. It writes no more entries than *count allows and then
// sets *count to the number written. Among the three global IPv4 addresses it mixes loopback,
// link-local, IPv6 and the unspecified address.
int three_globals(kova_p2p_ifaddr *out, int *count) {
    const char *addrs[] = {"127.0.0.1", "198.18.0.1", "169.254.3.3", "198.18.1.1", "2001:db8::1", "198.18.2.1",
                           "0.0.0.0"};
    int k = 0;
    for (const char *a : addrs) {
        if (k >= *count) break;
        memset(&out[k], 0, sizeof out[k]);
        snprintf(out[k].name, sizeof out[k].name, "eth%d", k);
        kova_p2p_sockaddr_parse(&out[k].addr, a, 0);
        k++;
    }
    *count = k;
    return 0;
}

TEST(StunSocket, LocalAddressesOfAWildcardSocket) {
    UdpPeer server;
    kova_test::FakeTimers ft;
    SockHarness h;
    ASSERT_EQ(0, h.create("127.0.0.1", server.port, "0.0.0.0", &ft));
    // From here the listing sees the fake entries and not the machine's own, so the expected
    // result does not depend on the host.
    kova_p2p_ifaddrs_set_source(three_globals);
    kova_p2p_sockaddr addrs[8];
    // Room on the way in, number found on the way out: 8 becomes 3.
    int n = 8;
    ASSERT_EQ(0, kova_p2p_stun_sock_get_local_addrs(h.sock, addrs, &n));
    kova_p2p_ifaddrs_set_source(nullptr);
    std::string p = std::to_string(h.bound_port());
    ASSERT_EQ(3, n);
    // Each entry was parsed with port 0 and comes back with the socket's port, in the order of the
    // interface list.
    EXPECT_EQ("198.18.0.1:" + p, text(addrs[0]));
    EXPECT_EQ("198.18.1.1:" + p, text(addrs[1]));
    EXPECT_EQ("198.18.2.1:" + p, text(addrs[2]));
}

TEST(StunSocket, SpecificBindAndSendRefusals) {
    UdpPeer server;
    kova_test::FakeTimers ft;
    SockHarness h;
    // A socket bound to one address reports just that one, although it is loopback, which the
    // wildcard listing leaves out.
    ASSERT_EQ(0, h.create("127.0.0.1", server.port, "127.0.0.1", &ft));
    kova_p2p_sockaddr addrs[4];
    int n = 4;
    ASSERT_EQ(0, kova_p2p_stun_sock_get_local_addrs(h.sock, addrs, &n));
    ASSERT_EQ(1, n);
    EXPECT_EQ("127.0.0.1:" + std::to_string(h.bound_port()), text(addrs[0]));
    kova_p2p_sockaddr v6;
    kova_p2p_sockaddr_parse(&v6, "::1", 9);
    const uint8_t d[1] = {1};
    // Three refusals, each with one thing wrong: an IPv6 destination for an IPv4 socket, a length
    // of zero, and a null buffer with a nonzero length.
    EXPECT_EQ(KOVA_P2P_EINVAL, kova_p2p_stun_sock_sendto(h.sock, d, 1, &v6));
    EXPECT_EQ(KOVA_P2P_EINVAL, kova_p2p_stun_sock_sendto(h.sock, d, 0, &addrs[0]));
    EXPECT_EQ(KOVA_P2P_EINVAL, kova_p2p_stun_sock_sendto(h.sock, nullptr, 1, &addrs[0]));
    EXPECT_EQ(KOVA_P2P_EINVAL, kova_p2p_stun_sock_create(nullptr, nullptr));
}

}  // namespace

namespace {

TEST(P2pProbe, StunPrintsLocalAndMappedAddress) {
    kova_test::Coturn coturn;
    ASSERT_TRUE(coturn.start()) << coturn.log();
    int status = -1;
    std::string out = kova_test::run_probe({"stun", "127.0.0.1:" + std::to_string(coturn.port())}, &status);
    EXPECT_EQ(0, status) << out;
    size_t l = out.find("local 0.0.0.0:"), m = out.find("mapped 127.0.0.1:");
    ASSERT_NE(std::string::npos, l) << out;
    ASSERT_NE(std::string::npos, m) << out;
    std::string lport = out.substr(l + 14, out.find('\n', l) - l - 14);
    std::string mport = out.substr(m + 17, out.find('\n', m) - m - 17);
    EXPECT_EQ(lport, mport);
    out = kova_test::run_probe({"stun", "stun.invalid:3478"}, &status);
    EXPECT_EQ(1, status);
    EXPECT_EQ("stun failed: cannot reach server stun.invalid\n", out);
    // An argument that cannot be used ends with status 2, while a server that cannot be reached
    // ends with 1.
    out = kova_test::run_probe({"stun", "no-port"}, &status);
    EXPECT_EQ(2, status);
}

}  // namespace

namespace {

// Writes one entry without looking at *count, so the caller has to offer room for at least one.
int only_link_local_v6(kova_p2p_ifaddr *out, int *count) {
    memset(out, 0, sizeof *out);
    kova_p2p_sockaddr_parse(&out[0].addr, "fe80::1", 0);
    *count = 1;
    return 0;
}

TEST(P2pAddressProbe, UsesTheInterfaceSeam) {
    struct Row {
        const char *name;
        kova_p2p_ifaddrs_source src;
        // Expected results. A link-local address alone does not count as support, so fe80::1 gives
        // 0 for both families.
        int v4, v6;
    } rows[] = {
        {"link-local IPv6 only", only_link_local_v6, 0, 0},
        {"three global IPv4 and a global IPv6", three_globals, 1, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        kova_p2p_ifaddrs_set_source(r.src);
        // Neither row expects -1, so a result that was not written shows up in the comparison.
        int v4 = -1, v6 = -1;
        EXPECT_EQ(0, kova_p2p_misc_check_ip_support(&v4, &v6));
        kova_p2p_ifaddrs_set_source(nullptr);
        EXPECT_EQ(r.v4, v4);
        EXPECT_EQ(r.v6, v6);
    }
}

}  // namespace
