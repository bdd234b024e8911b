// Socket wrappers against loopback peers, the errno table, and the DNS cache
// through a resolver the test controls (no real lookups).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "uni_network.h"

namespace {

// Runs the socket wrappers against real loopback TCP and UDP sockets and Unix socket pairs,
// comparing return codes, translated errno values and option settings with expected ones. The DNS
// tests share g_names and g_calls, both guarded by g_res_mu: a test fills the name table, a lookup
// that needs an answer reaches fake_resolver, and the call counts then show whether the cache
// answered instead. The DNS cache outlives a single test, so the DnsTest fixture empties it before
// and after each one.
constexpr uint32_t kLoopback = 0x7F000001;

// A listening loopback socket on a port chosen by the system.
struct Listener {
    // -1 means no socket; the destructor closes only descriptors of 0 and above.
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = unw_socket_create(UNW_TRANS_TCP);
        // Non-fatal checks are used because GoogleTest's ASSERT macros return from the function,
        // which a constructor does not allow.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(unw_bind(fd, kLoopback, 0), 0);
        EXPECT_EQ(unw_listen(fd, 4), 0);
        sockaddr_in sa{};
        socklen_t l = sizeof sa;
        // The bind asked for port 0, so the number the system picked has to be read back. It
        // arrives in network byte order, hence the ntohs.
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &l);
        port = ntohs(sa.sin_port);
    }
    // The struct owns the descriptor. Pass it by reference, since a copy would close the same
    // number a second time.
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

// Finds a port with no listener by letting the system assign one and closing the socket on return.
// Use the number at once, because the system is free to hand it out again.
uint16_t closed_port() {
    Listener l;
    uint16_t p = l.port;
    return p;  // closed when l goes
}

TEST(UnwErrno, Table) {
    struct Row {
        int e;
        int code;
    } rows[] = {{EINTR, -2},      {EBADF, -3},     {EAGAIN, -4},        {EPIPE, -11},       {ECONNRESET, -20},
                {ETIMEDOUT, -24}, {ECONNREFUSED, -25}, {EMSGSIZE, -29}, {ENOENT, -102},     {EACCES, -113},
                {EHOSTUNREACH, -27}, {ENOMEM, -28}};
    for (const Row &r : rows) {
        // Setting errno by hand tests the translation without having to provoke each system
        // failure.
        errno = r.e;
        EXPECT_EQ(unw_get_errno(), r.code) << r.e;
    }
    std::set<int> codes;
    // The set drops duplicates and sorts, so 28 entries running from -29 to -2 means that each
    // integer in that range occurs. The -102 for ENOENT and -113 for EACCES lie outside it; they
    // fit -100 minus the Linux errno values 2 and 13.
    for (const unw_errno_pair &p : unw_errno_trans) codes.insert(p.code);
    EXPECT_EQ(codes.size(), 28u);
    EXPECT_EQ(*codes.begin(), -29);
    EXPECT_EQ(*codes.rbegin(), -2);
}

TEST(UnwSocket, BadDescriptorNeverReachesTheSystem) {
    char b[4] = {};
    // A negative descriptor is folded into the result as -3000 plus the descriptor: -1 gives -3001
    // and, below, -5 gives -3005.
    EXPECT_EQ(unw_send(-1, b, 4), -3001);
    EXPECT_EQ(unw_recv(-1, b, 4), -3001);
    EXPECT_EQ(unw_send_to(-5, b, 4, kLoopback, 9), -3005);
    EXPECT_EQ(unw_recvfrom(-1, b, 4, nullptr, nullptr), -3001);
    EXPECT_EQ(unw_connect(-1, kLoopback, 9), -3001);
    EXPECT_EQ(unw_bind(-1, kLoopback, 0), -3001);
    EXPECT_EQ(unw_listen(-1, 1), -3001);
    EXPECT_EQ(unw_accept(-1, nullptr, nullptr), -3001);
    EXPECT_EQ(unw_set_block(-1, 1), -3001);
    // This getter reports a bad descriptor as plain -1, unlike its neighbours.
    EXPECT_EQ(unw_get_nonblock(-1), -1);
    EXPECT_EQ(unw_set_timeout(-1, 10, 0), -3001);
    EXPECT_EQ(unw_set_reuse(-1), -3001);
    EXPECT_EQ(unw_set_cloexec(-1), -3001);
    // The descriptor is not negative here; the null address alone brings -3000, with nothing
    // added.
    EXPECT_EQ(unw_socket_bind(3, nullptr), -3000);
    EXPECT_EQ(unw_select(0, nullptr, nullptr, nullptr, 10), -3000);
}

TEST(UnwSocket, Str2Addr) {
    struct Row {
        const char *text;
        int ok;
        uint32_t addr;
    } rows[] = {{"1.2.3.4", 0, 0x01020304},  {"127.0.0.1", 0, kLoopback}, {"255.255.255.255", 0, 0xFFFFFFFF},
                {"1.2.3", -1, 0},            {"1.2.3.256", -1, 0},        {"host.example", -1, 0},
                {"1cloud.example.com", -1, 0}, {"", -1, 0}};
    for (const Row &r : rows) {
        uint32_t a = 7;
        EXPECT_EQ(unw_str2addr_chk(r.text, &a), r.ok) << r.text;
        EXPECT_EQ(unw_str2addr(r.text), r.addr) << r.text;
    }
    // Invalid text never turns into the broadcast address.
    EXPECT_EQ(unw_str2addr(nullptr), 0u);
}

TEST(UnwSocket, TcpLoopbackConnectSendReceive) {
    Listener l;
    int c = unw_socket_create(UNW_TRANS_TCP);
    ASSERT_GE(c, 0);
    // Connecting before accepting works on a single thread because the kernel completes the
    // handshake and queues the connection in the listen backlog.
    ASSERT_EQ(unw_connect(c, kLoopback, l.port), 0);
    uint32_t peer = 0;
    uint16_t pport = 0;
    int s = unw_accept(l.fd, &peer, &pport);
    ASSERT_GE(s, 0);
    EXPECT_EQ(peer, kLoopback);
    EXPECT_NE(pport, 0);
    EXPECT_EQ(unw_send(c, "hello", 5), 5);
    char buf[16] = {};
    // Five bytes are required although the buffer holds 16. The zeroed remainder ends the string
    // for the comparison that follows.
    EXPECT_EQ(unw_recv_nd_size(s, buf, sizeof buf, 5), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(unw_send(s, "x", 1), 1);
    EXPECT_EQ(unw_recv(c, buf, sizeof buf), 1);
    // Receive time-out on a silent peer.
    ASSERT_EQ(unw_set_timeout(c, 100, UNW_SET_RECV_TMOUT), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(unw_recv(c, buf, sizeof buf), -1);
    // -4 is the code for EAGAIN in the errno table test: an expired receive time-out looks like a
    // socket with no data.
    EXPECT_EQ(unw_get_errno(), -4);
    // The limit is 100 ms; checking for 90 leaves room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
    // Select reports readability and a time-out.
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(c, &rs);
    EXPECT_EQ(unw_select(c + 1, &rs, nullptr, nullptr, 50), 0);
    unw_send(s, "y", 1);
    // select rewrites the set to hold only the ready descriptors, so after the time-out it must be
    // built again before the next wait.
    FD_ZERO(&rs);
    FD_SET(c, &rs);
    EXPECT_EQ(unw_select(c + 1, &rs, nullptr, nullptr, 1000), 1);
    close(s);
    close(c);
}

TEST(UnwSocket, ConnectToAClosedPortIsRefused) {
    uint16_t port = closed_port();
    int c = unw_socket_create(UNW_TRANS_TCP);
    ASSERT_GE(c, 0);
    EXPECT_EQ(unw_connect(c, kLoopback, port), -1);
    // The wrapper returns only -1; the reason, ECONNREFUSED as -25, comes from errno and has to be
    // read before another call overwrites it.
    EXPECT_EQ(unw_get_errno(), -25);
    close(c);
}

TEST(UnwSocket, RecvNeededSize) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char buf[16];
    EXPECT_EQ(unw_recv_nd_size(sv[0], nullptr, 16, 4), -1);
    // Ten bytes can never fit in a buffer of four, so the request is refused before any waiting.
    EXPECT_EQ(unw_recv_nd_size(sv[0], buf, 4, 10), -1);
    // A need of 0 succeeds at once. Nothing has been written yet, so an actual read would block
    // here.
    EXPECT_EQ(unw_recv_nd_size(sv[0], buf, 16, 0), 0);
    // Arrives in pieces.
    std::thread peer([&] {
        // Five writes of two bytes, 5 ms apart, make the ten bytes arrive over several reads, so
        // the receiver has to keep adding to the buffer until the need is met.
        for (int i = 0; i < 5; ++i) {
            write(sv[1], "ab", 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(unw_recv_nd_size(sv[0], buf, 16, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "ababababab");
    peer.join();
    // 4 bytes then end of stream: -2.
    write(sv[1], "abcd", 4);
    close(sv[1]);
    EXPECT_EQ(unw_recv_nd_size(sv[0], buf, 16, 10), -2);
    close(sv[0]);
}

TEST(UnwSocket, RecvNeededSizeGivesUpOnASilentPeer) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    char buf[16];
    struct Case {
        bool nonblock;
    } cases[] = {{false}, {true}};
    for (const Case &cs : cases) {
        ASSERT_EQ(unw_set_timeout(sv[0], 150, UNW_SET_RECV_TMOUT), 0);
        // For unw_set_block, 0 means non-blocking and 1 means blocking. The kernel's receive
        // time-out does not delay reads on a non-blocking socket, so in that case the function
        // itself must do the waiting.
        ASSERT_EQ(unw_set_block(sv[0], cs.nonblock ? 0 : 1), 0);
        write(sv[1], "ab", 2);
        auto t0 = std::chrono::steady_clock::now();
        // Two of the ten bytes arrive and then nothing more. Both modes must wait out roughly the
        // 150 ms and report -2, the same result as for an early end of stream.
        EXPECT_EQ(unw_recv_nd_size(sv[0], buf, 16, 10), -2);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, std::chrono::milliseconds(140));
        EXPECT_LT(took, std::chrono::milliseconds(3000));
    }
    close(sv[0]);
    close(sv[1]);
}

TEST(UnwSocket, UdpLoopback) {
    int a = unw_socket_create(UNW_TRANS_UDP);
    int b = unw_socket_create(UNW_TRANS_UDP);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(unw_socket_bind(a, "127.0.0.1"), 0);
    ASSERT_EQ(unw_socket_bind(b, "127.0.0.1"), 0);
    // Text that is not a dotted address gives -1, not the -3000 of a null pointer.
    EXPECT_EQ(unw_socket_bind(b, "not an address"), -1);
    sockaddr_in sa{}, sb{};
    socklen_t l = sizeof sa;
    getsockname(a, reinterpret_cast<sockaddr *>(&sa), &l);
    // getsockname writes the actual length back, so the size is set again before the second call.
    l = sizeof sb;
    getsockname(b, reinterpret_cast<sockaddr *>(&sb), &l);
    EXPECT_EQ(unw_send_to(b, "dgram", 5, kLoopback, ntohs(sa.sin_port)), 5);
    char buf[16] = {};
    uint32_t from = 0;
    uint16_t fport = 0;
    // With the limit set, a missing datagram fails the test after two seconds instead of hanging
    // it.
    ASSERT_EQ(unw_set_timeout(a, 2000, UNW_SET_RECV_TMOUT), 0);
    EXPECT_EQ(unw_recvfrom(a, buf, sizeof buf, &from, &fport), 5);
    EXPECT_STREQ(buf, "dgram");
    EXPECT_EQ(from, kLoopback);
    // The reported source port must be the one the system gave to b, which shows that the sender's
    // address is passed through in host byte order.
    EXPECT_EQ(fport, ntohs(sb.sin_port));
    close(a);
    close(b);
}

TEST(UnwSocket, OptionsReachTheSocket) {
    int s = unw_socket_create(UNW_TRANS_TCP);
    ASSERT_GE(s, 0);
    // Reads an option straight from the kernel. v stays 0 if the call fails, so the non-zero
    // values expected below cannot match by accident.
    auto get = [s](int level, int opt) {
        int v = 0;
        socklen_t l = sizeof v;
        getsockopt(s, level, opt, &v, &l);
        return v;
    };
    EXPECT_EQ(unw_set_reuse(s), 0);
    EXPECT_EQ(get(SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(unw_disable_nagle(s), 0);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(unw_set_broadcast(s), 0);
    EXPECT_EQ(get(SOL_SOCKET, SO_BROADCAST), 1);
    // The values after the switch are idle time, interval and probe count, as the three reads
    // below confirm.
    EXPECT_EQ(unw_set_keepalive(s, 1, 30, 5, 3), 0);
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(unw_set_cloexec(s), 0);
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(unw_set_block(s, 0), 0);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(unw_set_block(s, 1), 0);
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(unw_get_nonblock(s), 0);
    EXPECT_EQ(unw_set_timeout(s, 1500, UNW_SET_SEND_TMOUT), 0);
    timeval tv{};
    socklen_t l = sizeof tv;
    getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, &l);
    // The 1500 ms are split into whole seconds and microseconds: 1500 / 1000 is 1, and the
    // remaining 500 ms become 500000.
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    close(s);
}

// A resolver the test controls: a table of names and a call count.
std::mutex g_res_mu;
std::map<std::string, uint32_t> g_names;
// Keyed by the exact spelling the resolver was given, so API.X.Test and api.x.test are counted
// apart.
std::map<std::string, int> g_calls;

// The call is counted before the name is looked up, so failed lookups count too. An unknown name
// sets ENOENT, returns -1 and leaves *addr alone.
int fake_resolver(const char *host, uint32_t *addr) {
    std::lock_guard<std::mutex> lk(g_res_mu);
    g_calls[host]++;
    auto it = g_names.find(host);
    if (it == g_names.end()) {
        errno = ENOENT;
        return -1;
    }
    *addr = it->second;
    return 0;
}

// A name never asked for reads as 0, since the map creates the missing entry. It takes g_res_mu,
// which is not recursive, so the caller must not hold it.
int calls(const std::string &h) {
    std::lock_guard<std::mutex> lk(g_res_mu);
    return g_calls[h];
}

class DnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        unw_dns_cache_init();  // -1 when an earlier test made it
        // An entry left by an earlier test would answer without calling the resolver and spoil the
        // counts.
        ASSERT_EQ(unw_clear_all_dns_cache(), 0);
        unw_set_dns_resolver(fake_resolver);
        std::lock_guard<std::mutex> lk(g_res_mu);
        g_names.clear();
        g_calls.clear();
    }
    void TearDown() override {
        unw_clear_all_dns_cache();
        unw_set_dns_resolver(nullptr);
    }
    // Changes only what the resolver will answer; an address already cached under that name stays
    // as it is.
    static void name(const std::string &h, uint32_t a) {
        std::lock_guard<std::mutex> lk(g_res_mu);
        g_names[h] = a;
    }
};

TEST_F(DnsTest, HitsAndMisses) {
    // SetUp has already made sure that the cache exists, so a further init must be refused.
    EXPECT_EQ(unw_dns_cache_init(), -1);
    name("api.x.test", 0x0A000001);
    name("api.x.test.evil.test", 0x0B000001);
    uint32_t a = 0;
    ASSERT_EQ(unw_gethostbyname("api.x.test", &a), 0);
    EXPECT_EQ(a, 0x0A000001u);
    ASSERT_EQ(unw_gethostbyname("api.x.test", &a), 0);
    ASSERT_EQ(unw_gethostbyname("API.X.Test", &a), 0);  // names are case-insensitive
    // Three successful lookups led to one resolver call, so the other two were answered from the
    // cache, the one in mixed case included.
    EXPECT_EQ(calls("api.x.test"), 1);
    EXPECT_EQ(calls("API.X.Test"), 0);
    // A longer name that starts with a cached one is its own name.
    ASSERT_EQ(unw_gethostbyname("api.x.test.evil.test", &a), 0);
    EXPECT_EQ(a, 0x0B000001u);
    EXPECT_EQ(calls("api.x.test.evil.test"), 1);
    ASSERT_EQ(unw_gethostbyname("api.x", &a), -3000);  // nor is a shorter one
    EXPECT_EQ(calls("api.x"), 1);
    // Unknown names are not cached.
    EXPECT_EQ(unw_gethostbyname("nowhere.test", &a), -3000);
    EXPECT_EQ(unw_gethostbyname("nowhere.test", &a), -3000);
    // Had the first failure been remembered, the second lookup would not have raised the count to
    // 2.
    EXPECT_EQ(calls("nowhere.test"), 2);
    EXPECT_EQ(unw_gethostbyname(nullptr, &a), -3000);
}

TEST_F(DnsTest, FullCacheAndSlotChoice) {
    // Nine names against the eight entries of the cache; the loop below looks up the first eight
    // to fill it.
    for (int i = 0; i < 9; ++i) name("h" + std::to_string(i) + ".test", 0x0A000000u + static_cast<uint32_t>(i));
    uint32_t a;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(unw_gethostbyname(("h" + std::to_string(i) + ".test").c_str(), &a), 0);
    // The ninth is answered but not stored.
    ASSERT_EQ(unw_gethostbyname("h8.test", &a), 0);
    EXPECT_EQ(a, 0x0A000008u);
    ASSERT_EQ(unw_gethostbyname("h8.test", &a), 0);
    EXPECT_EQ(calls("h8.test"), 2);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(unw_gethostbyname(("h" + std::to_string(i) + ".test").c_str(), &a), 0);
    // Still one call each after the second round, so the ninth name pushed none of them out.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(calls("h" + std::to_string(i) + ".test"), 1);
    // With two entries free the new name goes to the later one. Entries were
    // filled from the back: h0 sits in entry 7, h2 in 5 and h5 in 2.
    ASSERT_EQ(unw_clear_dns_cache("h2.test"), 0);
    ASSERT_EQ(unw_clear_dns_cache("h5.test"), 0);
    // Captures only the one lookup of interest, because the chosen position is visible nowhere but
    // in the printed line.
    testing::internal::CaptureStdout();
    ASSERT_EQ(unw_gethostbyname("h8.test", &a), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // Name hN sits in entry 7 - N, so clearing h2 and h5 frees entries 5 and 2, and 5 must win.
    // The check depends on the exact wording of the log line.
    EXPECT_NE(out.find("store dns info to position 5 for h8.test 0x0a000008"), std::string::npos) << out;
}

TEST_F(DnsTest, LongNamesAreResolvedButNotStored) {
    std::string longname(130, 'a');
    name(longname, 0x0C000001);
    uint32_t a;
    ASSERT_EQ(unw_gethostbyname(longname.c_str(), &a), 0);
    ASSERT_EQ(unw_gethostbyname(longname.c_str(), &a), 0);
    // Both lookups went to the resolver. Had a shortened copy been stored, the 127-character
    // lookup below would find it and succeed.
    EXPECT_EQ(calls(longname), 2);
    // Its first 127 characters are a different name.
    EXPECT_EQ(unw_gethostbyname(longname.substr(0, 127).c_str(), &a), -3000);
}

TEST_F(DnsTest, ConnectByNameAndFreshLookupAfterAFailure) {
    Listener l;
    name("cloud.test", kLoopback);
    name("1cloud.test", kLoopback);
    // A value the call would not leave by chance, so the later checks show that fd is really
    // written. After a success the caller owns the descriptor and must close it.
    int fd = 55;
    ASSERT_EQ(unw_tcp_connect_host(&fd, "cloud.test", l.port, 1, 1000), 0);
    EXPECT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(unw_tcp_connect_host(&fd, "cloud.test", l.port, 1, 1000), 0);
    close(fd);
    EXPECT_EQ(calls("cloud.test"), 1);  // the second from the cache
    // A name that starts with a digit is a name.
    ASSERT_EQ(unw_tcp_connect_host(&fd, "1cloud.test", l.port, 0, 1000), 0);
    close(fd);
    EXPECT_EQ(calls("1cloud.test"), 1);
    // A dotted address needs no lookup.
    ASSERT_EQ(unw_tcp_connect_host(&fd, "127.0.0.1", l.port, 0, 1000), 0);
    close(fd);
    EXPECT_EQ(calls("127.0.0.1"), 0);
    // A closed port: -1, the descriptor -1 (never 0), and the entry cleared so
    // that the next attempt resolves afresh.
    uint16_t dead = closed_port();
    fd = 55;
    EXPECT_EQ(unw_tcp_connect_host(&fd, "cloud.test", dead, 0, 1000), -1);
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(unw_tcp_connect_host(&fd, "cloud.test", l.port, 0, 1000), 0);
    close(fd);
    // The count was 1 before the failed connect. It rises to 2 only because that failure dropped
    // the cached address.
    EXPECT_EQ(calls("cloud.test"), 2);
    // An unknown name fails before any socket is made.
    fd = 55;
    EXPECT_EQ(unw_tcp_connect_host(&fd, "unknown.test", l.port, 0, 1000), -1);
    EXPECT_EQ(fd, -1);
}

TEST_F(DnsTest, OutsideResolverReplacesTheCache) {
    name("ext.test", 0x0D000001);
    // The same function now serves as the registered lookup, which is asked each time: two
    // lookups, two calls.
    ASSERT_EQ(unw_register_gethostbyname(fake_resolver), 0);
    uint32_t a;
    ASSERT_EQ(unw_gethostbyname("ext.test", &a), 0);
    ASSERT_EQ(unw_gethostbyname("ext.test", &a), 0);
    EXPECT_EQ(calls("ext.test"), 2);
    ASSERT_EQ(unw_register_gethostbyname(nullptr), 0);
    ASSERT_EQ(unw_gethostbyname("ext.test", &a), 0);
    ASSERT_EQ(unw_gethostbyname("ext.test", &a), 0);
    // With the registration removed, the first lookup misses and calls the resolver, and the
    // second hits the cache, giving 2 + 1. The earlier answers were therefore not cached.
    EXPECT_EQ(calls("ext.test"), 3);
}

TEST_F(DnsTest, ConcurrentLookups) {
    // Addresses start at 1, so none equals the 0 that each lookup begins with.
    for (int i = 0; i < 4; ++i) name("c" + std::to_string(i) + ".test", static_cast<uint32_t>(i + 1));
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([] {
            for (int i = 0; i < 100; ++i) {
                uint32_t a = 0;
                std::string h = "c" + std::to_string(i % 4) + ".test";
                ASSERT_EQ(unw_gethostbyname(h.c_str(), &a), 0);
                ASSERT_EQ(a, static_cast<uint32_t>(i % 4 + 1));
                // Clearing at i = 0, 10, 20 and so on hits only c0 and c2, as i % 4 alternates
                // between 0 and 2. Other threads may be looking up those names meanwhile and must
                // still get the right address.
                if (i % 10 == 0) unw_clear_dns_cache(h.c_str());
            }
        });
    }
    for (auto &t : ts) t.join();
}

}  // namespace
