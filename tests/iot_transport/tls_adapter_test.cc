// The TLS adapter against openssl s_server: each cipher suite of the list,
// RSA and ECDSA certificates from a test CA, an untrusted certificate and a
// wrong host name refused, large writes, and one session used from two
// threads.
#include <gtest/gtest.h>
#include <mbedtls/ssl.h>
#include <sys/syscall.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "board/board.h"
#include "bounded_call.h"
#include "kova_tls.h"
#include "mqtt_client.h"
#include "mqtt_client_test_hooks.h"
#include "mqtt_packet.h"
#include "sys_timer.h"
#include "test_pki.h"
#include "transport_test_util.h"

namespace {

tt::TestPki *g_pki = nullptr;
std::atomic<int> g_replace_calls{0};

}  // namespace

namespace {

// The object-storage CA cache of this test: "localhost" holds the test CA.
op_ret test_load_ca(mbedtls_x509_crt *chain, const char *host) {
    if (chain == nullptr || host == nullptr) return -2;
    if (g_pki == nullptr || std::string(host) != "localhost") return OPRT_TLS_NO_CACHED_CA;
    return mbedtls_x509_crt_parse_file(chain, g_pki->file("ca.pem").c_str()) == 0 ? 0 : -1;
}

op_ret test_replace_ca(const char *) {
    g_replace_calls++;
    return 0;
}

}  // namespace

namespace {

struct Io {
    int fd;
};

int io_send(void *ctx, const unsigned char *buf, size_t len) {
    ssize_t n = send(static_cast<Io *>(ctx)->fd, buf, len, MSG_NOSIGNAL);
    return n < 0 ? -1 : int(n);
}

int io_recv(void *ctx, unsigned char *buf, size_t len) {
    int fd = static_cast<Io *>(ctx)->fd;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return MBEDTLS_ERR_SSL_WANT_READ;
    ssize_t n = recv(fd, buf, len, 0);
    return n < 0 ? -1 : int(n);
}

class TlsAdapter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_pki = new tt::TestPki;
        ASSERT_TRUE(g_pki->make()) << g_pki->log();
        ASSERT_EQ(kova_tls_init(), 0);
        kova_tls_set_ca_cache(test_load_ca, test_replace_ca);
    }
    static void TearDownTestSuite() {
        kova_tls_set_ca_cache(nullptr, nullptr);
        delete g_pki;
        g_pki = nullptr;
    }

    // Starts s_server in echo-reversed mode with a certificate pair.
    bool serve(const std::string &cert, const std::vector<std::string> &more = {}) {
        std::vector<std::string> args = {"-cert", g_pki->file(cert + ".pem"), "-key", g_pki->file(cert + ".key"),
                                         "-rev"};
        args.insert(args.end(), more.begin(), more.end());
        return server_.start(args, dir_, "s_server.log");
    }
    int connect_tls(kova_tls_hander *h, const char *host = "localhost", uint32_t timeout_s = 5) {
        io_.fd = tt::connect_loopback(server_.port());
        if (io_.fd < 0) return -100;
        return kova_tls_connect(h, host, server_.port(), 1, &io_, io_send, io_recv, io_.fd, timeout_s);
    }
    // Reads until n bytes arrived (bounded).
    std::string read_n(kova_tls_hander h, size_t n) {
        std::string got;
        uint8_t buf[4096];
        for (int i = 0; i < 200 && got.size() < n; ++i) {
            int r = kova_tls_read(h, buf, sizeof buf);
            if (r > 0) got.append(reinterpret_cast<char *>(buf), size_t(r));
            else if (r != MBEDTLS_ERR_SSL_WANT_READ) break;
        }
        return got;
    }
    // mosquitto with a TLS listener on the "rsa" pair; io_.fd is connected
    // to it.
    void start_mosquitto(tt::Process &broker, int &port) {
        // A broker started as root reads its certificates as the "mosquitto"
        // user: copies in a folder that user may read.
        for (const char *f : {"ca.pem", "rsa.pem", "rsa.key"}) {
            std::filesystem::copy_file(g_pki->file(f), dir_.file(f));
            std::filesystem::permissions(dir_.file(f), std::filesystem::perms(0644));
        }
        std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
        for (int attempt = 0; attempt < 3 && io_.fd < 0; ++attempt) {
            port = tt::free_port();
            dir_.write("mosquitto.conf", "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n" +
                                             "persistence false\ncafile " + dir_.file("ca.pem") + "\ncertfile " +
                                             dir_.file("rsa.pem") + "\nkeyfile " + dir_.file("rsa.key") + "\n");
            ASSERT_TRUE(broker.start({"/usr/sbin/mosquitto", "-v", "-c", dir_.file("mosquitto.conf")},
                                     dir_.file("mosquitto.log")));
            io_.fd = tt::wait_connect(port, 3000);
            if (io_.fd < 0) broker.stop();
        }
        ASSERT_GE(io_.fd, 0) << dir_.read("mosquitto.log");
    }
    void TearDown() override {
        if (io_.fd >= 0) close(io_.fd);
        server_.stop();
    }

    tt::TempDir dir_;
    tt::SServer server_;
    Io io_{-1};
};

TEST_F(TlsAdapter, EachListedSuiteHandshakesAndCarriesData) {
    struct Row {
        const char *cert;
        const char *openssl_name;
    } rows[] = {
        {"rsa", "ECDHE-RSA-AES128-SHA"},          // 0xC013
        {"rsa", "ECDHE-RSA-AES128-SHA256"},       // 0xC027
        {"ec", "ECDHE-ECDSA-AES128-GCM-SHA256"},  // 0xC02B
        {"ec", "ECDHE-ECDSA-AES128-SHA"},         // 0xC009
    };
    // The server allows TLS 1.2 with this one suite only, so a handshake
    // that completes has negotiated it.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.openssl_name);
        ASSERT_TRUE(serve(r.cert, {"-tls1_2", "-cipher", std::string(r.openssl_name) + ":@SECLEVEL=0"}))
            << server_.read_log();
        kova_tls_hander h = nullptr;
        ASSERT_EQ(connect_tls(&h), 0) << server_.read_log();
        const std::string line = "kova door station\n";
        ASSERT_EQ(kova_tls_write(h, reinterpret_cast<const uint8_t *>(line.data()), uint32_t(line.size())),
                  int(line.size()));
        EXPECT_EQ(read_n(h, line.size()), "noitats rood avok\n");
        EXPECT_EQ(kova_tls_disconnect(h), 0);
        close(io_.fd);
        io_.fd = -1;
        server_.stop();
    }
}

TEST_F(TlsAdapter, ThePskSuiteIsInertWithoutAKey) {
    ASSERT_TRUE(serve("rsa", {"-tls1_2", "-cipher", "PSK-AES128-CBC-SHA256", "-psk", "0102030405060708"}));
    kova_tls_hander h = nullptr;
    EXPECT_NE(connect_tls(&h), 0);
    EXPECT_EQ(kova_tls_disconnect(h), 0);
}

TEST_F(TlsAdapter, UntrustedCertificateIsRefusedAndTheHostCaReplaced) {
    ASSERT_TRUE(serve("bad"));
    int before = g_replace_calls.load();
    kova_tls_hander h = nullptr;
    int rc = connect_tls(&h);
    EXPECT_EQ(rc, MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
    EXPECT_EQ(g_replace_calls.load(), before + 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kova_tls_disconnect(h), 0);  // a failed handshake is released cleanly
}

TEST_F(TlsAdapter, WithoutTheCaCacheOnlyTheCompiledInCaIsTrusted) {
    ASSERT_TRUE(serve("rsa"));
    // The adapter's own default holds no CA for any host: the test CA is
    // unknown and the cache installed by the suite is not asked to replace it.
    kova_tls_set_ca_cache(nullptr, nullptr);
    int before = g_replace_calls.load();
    kova_tls_hander h = nullptr;
    EXPECT_EQ(connect_tls(&h), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
    EXPECT_EQ(g_replace_calls.load(), before);
    EXPECT_EQ(kova_tls_disconnect(h), 0);
    close(io_.fd);
    io_.fd = -1;
    // Installing the cache again makes the host's CA count.
    kova_tls_set_ca_cache(test_load_ca, test_replace_ca);
    h = nullptr;
    ASSERT_EQ(connect_tls(&h), 0) << server_.read_log();
    EXPECT_EQ(kova_tls_disconnect(h), 0);
}

TEST_F(TlsAdapter, WrongHostNameIsRefused) {
    ASSERT_TRUE(serve("rsa"));
    kova_tls_hander h = nullptr;
    // The test CA is held for "localhost" only, and the name must match too.
    EXPECT_NE(connect_tls(&h, "localhost.invalid"), 0);
    EXPECT_EQ(kova_tls_disconnect(h), 0);
}

TEST_F(TlsAdapter, LargeWriteReturnsEveryByte) {
    ASSERT_TRUE(serve("ec"));
    kova_tls_hander h = nullptr;
    ASSERT_EQ(connect_tls(&h), 0);
    std::string big(9999, 'a');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    big += "\n";
    EXPECT_EQ(kova_tls_write(h, reinterpret_cast<const uint8_t *>(big.data()), uint32_t(big.size())), 10000);
    std::string want(big.rbegin() + 1, big.rend());
    want += "\n";
    EXPECT_EQ(read_n(h, want.size()), want);
    EXPECT_EQ(kova_tls_disconnect(h), 0);
}

TEST_F(TlsAdapter, OneSessionReadAndWrittenFromTwoThreads) {
    ASSERT_TRUE(serve("rsa"));
    kova_tls_hander h = nullptr;
    ASSERT_EQ(connect_tls(&h), 0);
    constexpr int kLines = 50;
    std::string expect;
    for (int i = 0; i < kLines; ++i) {
        std::string l = "line-" + std::to_string(i);
        expect += std::string(l.rbegin(), l.rend()) + "\n";
    }
    std::string got;
    std::thread reader([&] { got = read_n(h, expect.size()); });
    std::thread writer([&] {
        for (int i = 0; i < kLines; ++i) {
            std::string l = "line-" + std::to_string(i) + "\n";
            EXPECT_EQ(kova_tls_write(h, reinterpret_cast<const uint8_t *>(l.data()), uint32_t(l.size())),
                      int(l.size()));
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(got, expect);
    EXPECT_EQ(kova_tls_disconnect(h), 0);
}

TEST_F(TlsAdapter, DisconnectWaitsForAReaderWaitingOutsideTheLock) {
    ASSERT_TRUE(serve("rsa"));
    kova_tls_hander h = nullptr;
    ASSERT_EQ(connect_tls(&h, "localhost", 1), 0);
    // The server sends nothing: the reader waits for the socket (up to the
    // one-second time-out) while the session is disconnected under it.
    std::atomic<pid_t> tid{0};
    int got = 0;
    std::thread reader([&] {
        uint8_t buf[64];
        tid = pid_t(syscall(SYS_gettid));
        got = kova_tls_read(h, buf, sizeof buf);
    });
    // The disconnect starts only once the reader sits in its wait for the
    // socket (select, pselect6, poll or ppoll), outside the session's lock.
    bool waiting = false;
    for (int i = 0; i < 400 && !waiting; ++i) {
        if (tid != 0) {
            std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
            long nr = -1;
            f >> nr;
            waiting = nr == SYS_select || nr == SYS_pselect6 || nr == SYS_poll || nr == SYS_ppoll;
        }
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!waiting) {
        reader.join();  // back within its time-out
        EXPECT_EQ(kova_tls_disconnect(h), 0);
        FAIL() << "the reader never waited for the socket";
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kova_tls_disconnect(h), 0);
    reader.join();
    EXPECT_EQ(got, MBEDTLS_ERR_SSL_CONN_EOF);  // told the session ended, not left with freed memory
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

int tls_send(void *h, const uint8_t *buf, uint32_t len) { return kova_tls_write(h, buf, len); }

// The MQTT codec over a TLS session to mosquitto's TLS listener, as the
// cloud session runs: CONNECT, SUBSCRIBE, a QoS 1 PUBLISH echoed back, PING.
TEST_F(TlsAdapter, MqttOverTlsWithMosquitto) {
    int port = -1;
    tt::Process broker;
    ASSERT_NO_FATAL_FAILURE(start_mosquitto(broker, port));
    kova_tls_hander h = nullptr;
    ASSERT_EQ(kova_tls_connect(&h, "localhost", port, 1, &io_, io_send, io_recv, io_.fd, 5), 0)
        << dir_.read("mosquitto.log");
    mq_broker b{};
    mq_pkt_init(&b, "kova-tls-01");
    mq_pkt_set_auth(&b, "kova-tls-01", "pw");
    mq_pkt_set_alive(&b, 60);
    b.socket_info = h;
    b.send = tls_send;
    std::vector<uint8_t> pending;
    auto next = [&]() {
        uint8_t buf[2048];
        for (int i = 0; i < 100; ++i) {
            int32_t n = mq_pkt_check(pending.data(), uint32_t(pending.size()));
            if (n < 0) return std::vector<uint8_t>{};
            if (n > 0) {
                std::vector<uint8_t> p(pending.begin(), pending.begin() + n);
                pending.erase(pending.begin(), pending.begin() + n);
                return p;
            }
            int r = kova_tls_read(h, buf, sizeof buf);
            if (r > 0) {
                pending.insert(pending.end(), buf, buf + r);
            } else if (r != MBEDTLS_ERR_SSL_WANT_READ) {
                return std::vector<uint8_t>{};
            }
        }
        return std::vector<uint8_t>{};
    };
    ASSERT_EQ(mq_pkt_connect(&b), 1);
    EXPECT_EQ(tt::hex(next()), "20020000");
    uint16_t id = 0;
    ASSERT_EQ(mq_pkt_subscribe(&b, "smart/device/in/kova-tls-01", &id), 1);
    auto suback = next();
    ASSERT_EQ(suback.size(), 5u);
    EXPECT_EQ(mq_pkt_msg_id(suback.data()), id);
    mq_pkt_next_msg_id(&b, 1, &id);
    const std::string msg = "{\"dps\":{\"1\":true}}";
    ASSERT_EQ(mq_pkt_publish(&b, "smart/device/in/kova-tls-01", reinterpret_cast<const uint8_t *>(msg.data()),
                             uint32_t(msg.size()), 0, 1, id),
              1);
    bool acked = false, delivered = false;
    for (int i = 0; i < 2; ++i) {
        auto p = next();
        ASSERT_FALSE(p.empty());
        if (MQ_PKT_TYPE(p.data()) == MQ_PKT_PUBACK) acked = mq_pkt_msg_id(p.data()) == id;
        if (MQ_PKT_TYPE(p.data()) == MQ_PKT_PUBLISH) {
            const uint8_t *pl = nullptr;
            uint32_t n = mq_pkt_payload_ptr(p.data(), &pl);
            delivered = std::string(reinterpret_cast<const char *>(pl), n) == msg;
        }
    }
    EXPECT_TRUE(acked);
    EXPECT_TRUE(delivered);
    ASSERT_EQ(mq_pkt_ping(&b), 1);
    EXPECT_EQ(tt::hex(next()), "d000");
    ASSERT_EQ(mq_pkt_disconnect(&b), 1);
    EXPECT_EQ(kova_tls_disconnect(h), 0);
    broker.stop();
    EXPECT_NE(dir_.read("mosquitto.log").find("as kova-tls-01 (p1, c1, k60, u'kova-tls-01')"), std::string::npos)
        << dir_.read("mosquitto.log");
}

TEST_F(TlsAdapter, SilentServerTimesOut) {
    // A listener that never answers: the handshake gives up after the
    // one-second time-out instead of waiting forever.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t l = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &l);
    io_.fd = tt::connect_loopback(ntohs(a.sin_port));
    ASSERT_GE(io_.fd, 0);
    kova_tls_hander h = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(kova_tls_connect(&h, "localhost", ntohs(a.sin_port), 1, &io_, io_send, io_recv, io_.fd, 1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(kova_tls_disconnect(h), 0);
    close(lfd);
}

// A server whose bytes come at one a second keeps sending, so no single
// read times out: the handshake still ends by its deadline, three read
// time-outs without one of the caller's, or the caller's own, and a read
// ends by the deadline it is given.
TEST_F(TlsAdapter, TricklingServerEndsHandshakeAndReadByTheirDeadlines) {
    using std::chrono::milliseconds;
    // Scheduling slack of a loaded test machine, beyond the deadline.
    const milliseconds kSlack(1500);
    ASSERT_TRUE(serve("rsa")) << server_.read_log();
    kova_test::FaultProxy proxy(server_.port());
    ASSERT_NE(proxy.port(), 0);
    proxy.trickle(1);
    {
        SCOPED_TRACE("three two-second time-outs");
        io_.fd = tt::connect_loopback(proxy.port());
        ASSERT_GE(io_.fd, 0);
        kova_tls_hander h = nullptr;
        const milliseconds deadline(3 * 2000);
        kova_test::BoundedResult r = kova_test::bounded_call(proxy, 2 * deadline, [&] {
            return kova_tls_connect(&h, "localhost", proxy.port(), 1, &io_, io_send, io_recv, io_.fd, 2);
        });
        EXPECT_NE(r.rc, 0);
        EXPECT_LT(r.took.count(), (deadline + kSlack).count());
        EXPECT_EQ(kova_tls_disconnect(h), 0);
        close(io_.fd);
    }
    {
        SCOPED_TRACE("the caller's deadline");
        io_.fd = tt::connect_loopback(proxy.port());
        ASSERT_GE(io_.fd, 0);
        kova_tls_hander h = nullptr;
        const milliseconds deadline(2000);
        kova_test::BoundedResult r = kova_test::bounded_call(proxy, 2 * deadline, [&] {
            return kova_tls_connect_until(&h, "localhost", proxy.port(), 1, &io_, io_send, io_recv, io_.fd, 10,
                                          board_monotonic_ms() + uint64_t(deadline.count()));
        });
        EXPECT_EQ(r.rc, MBEDTLS_ERR_SSL_TIMEOUT);
        EXPECT_GE(r.took.count(), deadline.count() - 50) << "not before the deadline";
        EXPECT_LT(r.took.count(), (deadline + kSlack).count());
        EXPECT_EQ(kova_tls_disconnect(h), 0);
        close(io_.fd);
    }
    {
        SCOPED_TRACE("a read");
        proxy.pass();
        io_.fd = tt::connect_loopback(proxy.port());
        ASSERT_GE(io_.fd, 0);
        kova_tls_hander h = nullptr;
        ASSERT_EQ(kova_tls_connect(&h, "localhost", proxy.port(), 1, &io_, io_send, io_recv, io_.fd, 5), 0);
        proxy.trickle(1);
        const std::string line = std::string(3000, 'k') + "\n";  // its answer is one record of 3001 bytes
        ASSERT_EQ(kova_tls_write(h, reinterpret_cast<const uint8_t *>(line.data()), uint32_t(line.size())),
                  int(line.size()));
        const milliseconds deadline(2000);
        uint8_t buf[4096];
        kova_test::BoundedResult r = kova_test::bounded_call(proxy, 2 * deadline, [&] {
            int n;
            const uint64_t until = board_monotonic_ms() + uint64_t(deadline.count());
            while ((n = kova_tls_read_until(h, buf, sizeof buf, until)) == MBEDTLS_ERR_SSL_WANT_READ) {
            }
            return n;
        });
        EXPECT_EQ(r.rc, MBEDTLS_ERR_SSL_TIMEOUT);
        EXPECT_LT(r.took.count(), (deadline + kSlack).count());
        EXPECT_EQ(kova_tls_disconnect(h), 0);
    }
}

// How long (ns) a thread has been ready to run but waited for a processor,
// from the scheduler's statistics of its /proc file; -1 when the kernel
// keeps none.
int64_t run_queue_wait_ns(const std::string &schedstat) {
    std::ifstream f(schedstat);
    long long on_cpu = 0, waited = -1;
    if (!(f >> on_cpu >> waited)) return -1;
    return waited;
}

// The scheduler statistics file of this process's thread of that name
// ("" when there is none).
std::string schedstat_of_thread(const std::string &name) {
    std::string found;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return found;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(dir + "/comm");
        std::string n;
        if (std::getline(comm, n) && n == name) {
            found = dir + "/schedstat";
            break;
        }
    }
    closedir(d);
    return found;
}

struct Backoff {
    std::chrono::steady_clock::time_point at;
    uint32_t pause_ms;     // the pause drawn
    int64_t waited_ns;     // the backing-off thread's wait for a processor so far
};
std::mutex g_backoff_mu;
std::vector<Backoff> g_backoffs;
void on_backoff(uint32_t, uint32_t pause_ms) {
    const int64_t waited = run_queue_wait_ns("/proc/thread-self/schedstat");
    std::lock_guard<std::mutex> lk(g_backoff_mu);
    g_backoffs.push_back(Backoff{std::chrono::steady_clock::now(), pause_ms, waited});
}
void on_mqtt_msg(const uint8_t *, uint32_t) {}

// The MQTT client's TLS connect to mosquitto through a path where the
// broker's bytes come at one a second: the handshake ends within three of
// the 10 s read time-outs the client gives the adapter, the client backs
// off, comes again after the pause, and is online once the path is clear.
// The time the client's thread spent ready but waiting for a processor (a
// loaded machine) is not the handshake's: it is taken off the measured
// time, so a handshake that waits longer than its deadline still fails.
TEST_F(TlsAdapter, MqttConnectToATricklingBrokerEndsAndBacksOff) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const milliseconds kDeadline(3 * 10000);
    // The client's 1 s pause after a failed connect, then its work.
    const milliseconds kSlack(2000);
    constexpr uint32_t kDiv = 10;
    int port = -1;
    tt::Process broker;
    ASSERT_NO_FATAL_FAILURE(start_mosquitto(broker, port));
    close(io_.fd);
    io_.fd = -1;
    kova_test::FaultProxy proxy{uint16_t(port)};
    ASSERT_NE(proxy.port(), 0);
    proxy.trickle(1);
    {
        std::lock_guard<std::mutex> lk(g_backoff_mu);
        g_backoffs.clear();
    }
    mqtt_test_set_backoff_divisor(kDiv);
    mqtt_test_set_backoff_observer(on_backoff);
    const std::string host = "localhost:" + std::to_string(proxy.port());
    const char *hosts[] = {host.c_str()};
    mqtt_texts t{"smart/device/in/kova-tls-02", "kova-tls-02", "kova-tls-02", "pw"};
    mqtt_hand h = nullptr;
    ASSERT_EQ(create_mqtt_hand(hosts, 1, 8883, 1, &t, 60, on_mqtt_msg, &h), 0);
    ASSERT_EQ(mqtt_client_start(h, "mq_trickle"), 0);
    auto wait_for = [](const std::function<bool()> &f, milliseconds bound) {
        const Clock::time_point end = Clock::now() + bound;
        while (!f() && Clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
        return f();
    };
    auto backoff_count = [] {
        std::lock_guard<std::mutex> lk(g_backoff_mu);
        return g_backoffs.size();
    };
    ASSERT_TRUE(wait_for([&] { return proxy.accepted() >= 1; }, milliseconds(10000)));
    const Clock::time_point accepted = Clock::now();
    const std::string client_stat = schedstat_of_thread("mq_trickle");
    const int64_t waited_at_accept = client_stat.empty() ? -1 : run_queue_wait_ns(client_stat);
    if (!wait_for([&] { return backoff_count() >= 1; }, 2 * kDeadline)) {
        ADD_FAILURE() << "the TLS connect was still running after " << (2 * kDeadline).count()
                      << " ms; its connections are reset";
        while (!wait_for([&] { return backoff_count() >= 1; }, milliseconds(200))) proxy.cut();
    }
    Backoff first;
    {
        std::lock_guard<std::mutex> lk(g_backoff_mu);
        first = g_backoffs.front();
    }
    const int64_t took_ms = std::chrono::duration_cast<milliseconds>(first.at - accepted).count();
    const int64_t held_ms =
        waited_at_accept >= 0 && first.waited_ns >= waited_at_accept ? (first.waited_ns - waited_at_accept) / 1000000
                                                                     : 0;
    EXPECT_LT(took_ms - held_ms, (kDeadline + kSlack).count())
        << "backed off " << took_ms << " ms after the accept, of which the client's thread waited " << held_ms
        << " ms for a processor";
    EXPECT_EQ(proxy.accepted(), 1u) << "no second attempt before the back-off";
    ASSERT_TRUE(wait_for([&] { return proxy.accepted() >= 2; }, kDeadline));
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(Clock::now() - first.at).count(),
              int64_t(first.pause_ms / kDiv) - 50)
        << "the second attempt waits for the back-off";
    proxy.pass();
    proxy.cut();  // the attempt in its trickling handshake fails at once; the next is clear
    EXPECT_TRUE(wait_for([&] { return mqtt_test_connects(h) >= 1; }, 3 * kDeadline)) << dir_.read("mosquitto.log");
    release_mqtt_hand(h);
    mqtt_test_set_backoff_observer(nullptr);
    mqtt_test_set_backoff_divisor(1);
}

std::mutex g_pub_mu;
std::vector<std::pair<intptr_t, int>> g_pub_results;  // (tag, result)
void on_pub_done(op_ret r, void *tag) {
    std::lock_guard<std::mutex> lk(g_pub_mu);
    g_pub_results.emplace_back(reinterpret_cast<intptr_t>(tag), r);
}
struct Ticks {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> at;
};
void on_tick(uint16_t, void *arg) {
    auto *t = static_cast<Ticks *>(arg);
    std::lock_guard<std::mutex> lk(t->mu);
    t->at.push_back(std::chrono::steady_clock::now());
}

// The MQTT client online over TLS to mosquitto; then the path stops taking
// the station's bytes (no FIN, no RST) while the station publishes. The
// TLS write that cannot go on gives up within the client's 5 s send bound
// and fails, the connection is closed, a system timer is never held longer
// than that bound meanwhile, and once the path moves again the client is
// online on a new connection and a QoS-1 publish is acknowledged.
TEST_F(TlsAdapter, MqttTlsSendToAPathThatStopsTakingBytesEndsWithinItsBound) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const milliseconds kSendBound(5000), kSlack(1500);
    int port = -1;
    tt::Process broker;
    ASSERT_NO_FATAL_FAILURE(start_mosquitto(broker, port));
    close(io_.fd);
    io_.fd = -1;
    kova_test::FaultProxy proxy{uint16_t(port)};
    ASSERT_NE(proxy.port(), 0);
    {
        std::lock_guard<std::mutex> lk(g_pub_mu);
        g_pub_results.clear();
    }
    mqtt_test_set_backoff_divisor(200);
    const std::string host = "localhost:" + std::to_string(proxy.port());
    const char *hosts[] = {host.c_str()};
    mqtt_texts t{"smart/device/in/kova-tls-03", "kova-tls-03", "kova-tls-03", "pw"};
    mqtt_hand h = nullptr;
    ASSERT_EQ(create_mqtt_hand(hosts, 1, 8883, 1, &t, 60, on_mqtt_msg, &h), 0);
    ASSERT_EQ(mqtt_client_start(h, "mq_stall"), 0);
    auto wait_for = [](const std::function<bool()> &f, milliseconds bound) {
        const Clock::time_point end = Clock::now() + bound;
        while (!f() && Clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
        return f();
    };
    Ticks ticks;
    uint16_t tick_timer = 0;
    std::thread publisher;
    std::atomic<bool> done{false};
    int result = 0, sent = 0;
    Clock::time_point began, ended;
    struct Cleanup {
        kova_test::FaultProxy &proxy;
        std::thread &t;
        uint16_t &tick;
        mqtt_hand &h;
        ~Cleanup() {
            proxy.cut();  // a reset ends any send still stuck
            if (t.joinable()) t.join();
            if (tick) sys_delete_timer(tick);
            release_mqtt_hand(h);
            mqtt_test_set_backoff_divisor(1);
        }
    } cleanup{proxy, publisher, tick_timer, h};
    ASSERT_TRUE(wait_for([&] { return mqtt_get_online(h) == 1; }, milliseconds(20000))) << dir_.read("mosquitto.log");
    const int sndbuf = 4096;  // the stall comes after a few packets
    ASSERT_EQ(setsockopt(mqtt_get_socket_fd(h), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    ASSERT_EQ(sys_add_timer(on_tick, &ticks, &tick_timer), 0);
    ASSERT_EQ(sys_start_timer(tick_timer, 100, 1), 0);
    proxy.stall();
    publisher = std::thread([&] {
        const uint8_t first[] = "first";
        EXPECT_EQ(mqtt_publish_async(h, "o", 1, first, 5, 60, on_pub_done, reinterpret_cast<void *>(1)), 0);
        const std::string big(8000, 'x');
        for (int i = 0; i < 400; ++i) {
            began = Clock::now();
            result = mqtt_publish_async(h, "o", 0, reinterpret_cast<const uint8_t *>(big.data()),
                                        uint32_t(big.size()), 0, nullptr, nullptr);
            ended = Clock::now();
            if (result != 0) break;
            ++sent;
        }
        done = true;
    });
    auto longest_gap_ms = [&ticks] {
        std::lock_guard<std::mutex> lk(ticks.mu);
        Clock::duration gap{};
        Clock::time_point last = ticks.at.empty() ? Clock::now() : ticks.at.front();
        for (const Clock::time_point &at : ticks.at) gap = std::max(gap, at - last), last = at;
        return std::chrono::duration_cast<milliseconds>(std::max(gap, Clock::now() - last)).count();
    };
    const bool gave_up = wait_for([&] { return done.load(); }, kSendBound + kSlack + milliseconds(10000));
    EXPECT_LE(longest_gap_ms(), (kSendBound + kSlack).count()) << "the system timer kept firing (ms)";
    ASSERT_TRUE(gave_up) << "the publish the path did not take came back";
    publisher.join();
    EXPECT_GT(sent, 0) << "the stall came after packets that went";
    EXPECT_NE(result, 0) << "the caller hears that its publish failed";
    EXPECT_LE(std::chrono::duration_cast<milliseconds>(ended - began).count(), (kSendBound + kSlack).count())
        << "the TLS write gave up within its bound";
    ASSERT_TRUE(wait_for([&] { return mqtt_get_online(h) == 0; }, milliseconds(5000))) << "the connection was closed";
    proxy.pass();
    ASSERT_TRUE(wait_for([&] { return mqtt_test_connects(h) >= 2 && mqtt_get_online(h) == 1; }, milliseconds(20000)))
        << "online again on a new connection";
    const uint8_t after[] = "after";
    ASSERT_EQ(mqtt_publish_async(h, "o", 1, after, 5, 60, on_pub_done, reinterpret_cast<void *>(2)), 0);
    EXPECT_TRUE(wait_for(
        [] {
            std::lock_guard<std::mutex> lk(g_pub_mu);
            return std::count(g_pub_results.begin(), g_pub_results.end(), std::make_pair(intptr_t{2}, 0)) == 1;
        },
        milliseconds(10000)))
        << "the publish was acknowledged";
    EXPECT_LE(longest_gap_ms(), (kSendBound + kSlack).count()) << "the system timer kept firing (ms)";
}

// A relay to one loopback port that reads the client's bytes a chunk at a
// time with a gap between chunks, as a slow link carries them; the other way
// bytes go as they come. One connection; closing either side ends it.
class SlowRelay {
public:
    SlowRelay(uint16_t upstream, size_t chunk, std::chrono::milliseconds gap)
        : upstream_(upstream), chunk_(chunk), gap_(gap) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int rcvbuf = 2048;
        ::setsockopt(lfd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(lfd_, 4) == 0 &&
            ::getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &n) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~SlowRelay() {
        stop_ = true;
        thread_.join();
        ::close(lfd_);
    }
    uint16_t port() const { return port_; }
    void slow(bool on) { slow_ = on; }

private:
    void loop() {
        int c = -1, s = -1;
        while (!stop_) {
            pollfd l{lfd_, POLLIN, 0};
            if (c < 0) {
                if (::poll(&l, 1, 100) != 1) continue;
                c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(upstream_);
                if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) break;
            }
            pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            std::vector<uint8_t> b(slow_ ? chunk_ : 16384);
            bool ok = true;
            for (int i = 0; i < 2 && ok; ++i) {
                if (!p[i].revents) continue;
                const ssize_t r = ::recv(p[i].fd, b.data(), b.size(), 0);
                ok = r > 0 && ::send(p[1 - i].fd, b.data(), static_cast<size_t>(r), MSG_NOSIGNAL) == r;
                if (ok && i == 0 && slow_) std::this_thread::sleep_for(gap_);
            }
            if (!ok) {
                ::close(c);
                ::close(s);
                c = s = -1;
            }
        }
        if (c >= 0) ::close(c);
        if (s >= 0) ::close(s);
    }
    int lfd_ = -1;
    uint16_t port_ = 0, upstream_;
    size_t chunk_;
    std::chrono::milliseconds gap_;
    std::atomic<bool> stop_{false}, slow_{false};
    std::thread thread_;
};

// The MQTT client online over TLS to mosquitto through a slow link: a
// QoS-1 publish much larger than the socket's buffer takes longer than the
// client's 5 s send bound as a whole, yet the link keeps moving. It goes
// through on the first connection and mosquitto acknowledges it.
TEST_F(TlsAdapter, MqttTlsLargePublishOverASlowLinkGoesThrough) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    int port = -1;
    tt::Process broker;
    ASSERT_NO_FATAL_FAILURE(start_mosquitto(broker, port));
    close(io_.fd);
    io_.fd = -1;
    SlowRelay relay(uint16_t(port), 1024, milliseconds(80));  // about 12 KB/s
    ASSERT_NE(relay.port(), 0);
    {
        std::lock_guard<std::mutex> lk(g_pub_mu);
        g_pub_results.clear();
    }
    mqtt_test_set_backoff_divisor(200);
    const std::string host = "localhost:" + std::to_string(relay.port());
    const char *hosts[] = {host.c_str()};
    mqtt_texts t{"smart/device/in/kova-tls-03", "kova-tls-03", "kova-tls-03", "pw"};
    mqtt_hand h = nullptr;
    ASSERT_EQ(create_mqtt_hand(hosts, 1, 8883, 1, &t, 60, on_mqtt_msg, &h), 0);
    struct Release {
        mqtt_hand &h;
        ~Release() {
            release_mqtt_hand(h);
            mqtt_test_set_backoff_divisor(1);
        }
    } release{h};
    ASSERT_EQ(mqtt_client_start(h, "mq_slow"), 0);
    auto wait_for = [](const std::function<bool()> &f, milliseconds bound) {
        const Clock::time_point end = Clock::now() + bound;
        while (!f() && Clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
        return f();
    };
    ASSERT_TRUE(wait_for([&] { return mqtt_get_online(h) == 1; }, milliseconds(20000))) << dir_.read("mosquitto.log");
    const int sndbuf = 4096;
    ASSERT_EQ(setsockopt(mqtt_get_socket_fd(h), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    relay.slow(true);
    const std::string big(80 * 1024, 'x');
    const Clock::time_point began = Clock::now();
    ASSERT_EQ(mqtt_publish_async(h, "o", 1, reinterpret_cast<const uint8_t *>(big.data()), uint32_t(big.size()), 120,
                                 on_pub_done, reinterpret_cast<void *>(1)),
              0)
        << "the write went on while the link moved";
    EXPECT_GT(Clock::now() - began, milliseconds(5000)) << "the packet took longer than the bound as a whole";
    EXPECT_TRUE(wait_for(
        [] {
            std::lock_guard<std::mutex> lk(g_pub_mu);
            return std::count(g_pub_results.begin(), g_pub_results.end(), std::make_pair(intptr_t{1}, 0)) == 1;
        },
        milliseconds(30000)))
        << "mosquitto acknowledged it";
    EXPECT_EQ(mqtt_test_connects(h), 1u) << "the connection was never cut";
}

TEST_F(TlsAdapter, BadArguments) {
    kova_tls_hander h = nullptr;
    Io io{-1};
    EXPECT_EQ(kova_tls_connect(nullptr, "localhost", 1, 1, &io, io_send, io_recv, 3, 1), -2);
    EXPECT_EQ(kova_tls_connect(&h, "localhost", 1, 1, nullptr, io_send, io_recv, 3, 1), -1);
    EXPECT_EQ(h, nullptr);
    uint8_t b[4];
    EXPECT_EQ(kova_tls_write(nullptr, b, 4), -2);
    EXPECT_EQ(kova_tls_read(nullptr, b, 4), -2);
    EXPECT_EQ(kova_tls_disconnect(nullptr), -2);
    kova_tls_set_load_cert(0);
    kova_tls_set_uuid_authkey("uuid", "key");
}

}  // namespace
