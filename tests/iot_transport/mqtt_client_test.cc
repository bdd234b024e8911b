// The MQTT client against a scripted broker of the test's own on loopback
// (what mosquitto never sends: split and oversized packets, foreign topics,
// a PUBLISH behind the SUBACK, refusals, silence after a QoS-1 publish).
#include "mqtt_client.h"
#include "mqtt_client_test_hooks.h"
#include "mqtt_packet.h"
#include "sys_timer.h"
#include "uni_network.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

bool wait_until(const std::function<bool()> &f, int ms = 10000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

Bytes rem_len(size_t n) {
    Bytes b;
    do {
        uint8_t d = n % 128;
        n /= 128;
        if (n) d |= 0x80;
        b.push_back(d);
    } while (n);
    return b;
}

Bytes publish(const std::string &topic, const std::string &payload, uint8_t qos = 0, uint16_t id = 7) {
    Bytes body;
    body.push_back(static_cast<uint8_t>(topic.size() >> 8));
    body.push_back(static_cast<uint8_t>(topic.size()));
    body.insert(body.end(), topic.begin(), topic.end());
    if (qos) {
        body.push_back(static_cast<uint8_t>(id >> 8));
        body.push_back(static_cast<uint8_t>(id));
    }
    body.insert(body.end(), payload.begin(), payload.end());
    Bytes p{static_cast<uint8_t>(0x30 | (qos << 1))};
    Bytes l = rem_len(body.size());
    p.insert(p.end(), l.begin(), l.end());
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

Bytes puback_for(const Bytes &p) {
    const uint16_t id = mq_pkt_msg_id(p.data());
    return {0x40, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

const Bytes kConnackOk{0x20, 0x02, 0x00, 0x00};
const Bytes kSuback{0x90, 0x03, 0x00, 0x01, 0x00};

// One scripted broker: accepts connections one at a time.
class Broker {
public:
    // rcvbuf: the receive buffer of every connection taken (0: the system's).
    explicit Broker(int backlog = 4, int rcvbuf = 0) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) ::setsockopt(lfd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(lfd_, backlog);
        socklen_t l = sizeof a;
        ::getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &l);
        port_ = ntohs(a.sin_port);
    }
    ~Broker() {
        drop();
        for (int f : fillers_) ::close(f);
        ::close(lfd_);
    }
    // Fills the accept queue with connections nobody accepts: from then on
    // the kernel drops every SYN that comes, as a path that loses them
    // does. True once a further connect no longer gets through.
    bool drop_syns() {
        for (int i = 0; i < 64; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port_);
            ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 500) != 1) {
                ::close(fd);  // its SYN was dropped: the queue is full
                return !fillers_.empty();
            }
            fillers_.push_back(fd);
        }
        return false;
    }
    // The queued fillers are taken and closed: SYNs get through again.
    void pass_syns() {
        for (size_t i = 0; i < fillers_.size(); ++i) {
            const int fd = ::accept(lfd_, nullptr, nullptr);
            if (fd >= 0) ::close(fd);
        }
        for (int f : fillers_) ::close(f);
        fillers_.clear();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    bool accept(int ms = 10000) {
        drop();
        pollfd p{lfd_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        fd_ = ::accept(lfd_, nullptr, nullptr);
        buf_.clear();
        return fd_ >= 0;
    }
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Ends the connection while another thread may still read it: its
    // read sees the end.
    void hang_up() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    // The next packet from the client (empty on time-out or close).
    Bytes read(int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (!buf_.empty()) {
                int32_t n = mq_pkt_check(buf_.data(), static_cast<uint32_t>(buf_.size()));
                if (n > 0) {
                    Bytes p(buf_.begin(), buf_.begin() + n);
                    buf_.erase(buf_.begin(), buf_.begin() + n);
                    return p;
                }
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return {};
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) != 1) return {};
            uint8_t tmp[4096];
            ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
            if (r <= 0) return {};
            buf_.insert(buf_.end(), tmp, tmp + r);
        }
    }
    // The next packet, read a chunk at a time with a gap between chunks and
    // one longer pause once `pause_after` bytes have come: a slow link, or
    // a broker busy for a while.
    Bytes read_slowly(size_t chunk, std::chrono::milliseconds gap, size_t pause_after,
                      std::chrono::milliseconds pause, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        size_t got = 0;
        bool paused = false;
        for (;;) {
            if (!buf_.empty()) {
                int32_t n = mq_pkt_check(buf_.data(), static_cast<uint32_t>(buf_.size()));
                if (n > 0) {
                    Bytes p(buf_.begin(), buf_.begin() + n);
                    buf_.erase(buf_.begin(), buf_.begin() + n);
                    return p;
                }
            }
            if (std::chrono::steady_clock::now() >= end) return {};
            if (!paused && got >= pause_after) {
                paused = true;
                std::this_thread::sleep_for(pause);
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 1000) != 1) continue;
            std::vector<uint8_t> tmp(chunk);
            ssize_t r = ::recv(fd_, tmp.data(), tmp.size(), 0);
            if (r <= 0) return {};
            buf_.insert(buf_.end(), tmp.data(), tmp.data() + r);
            got += static_cast<size_t>(r);
            std::this_thread::sleep_for(gap);
        }
    }
    Bytes read_type(uint8_t type, int ms = 10000) {
        for (;;) {
            Bytes p = read(ms);
            if (p.empty() || MQ_PKT_TYPE(p.data()) == type) return p;
        }
    }
    void send(const Bytes &b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
    // CONNECT, CONNACK, SUBSCRIBE, then what the test adds to the SUBACK.
    bool session(const Bytes &after_suback = {}) {
        if (!accept()) return false;
        if (read_type(MQ_PKT_CONNECT).empty()) return false;
        send(kConnackOk);
        if (read_type(MQ_PKT_SUBSCRIBE).empty()) return false;
        Bytes s = kSuback;
        s.insert(s.end(), after_suback.begin(), after_suback.end());
        send(s);
        return true;
    }
    bool closed_by_client(int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                uint8_t tmp[4096];
                if (::recv(fd_, tmp, sizeof tmp, 0) <= 0) return true;
            }
        }
        return false;
    }

private:
    int lfd_ = -1, fd_ = -1;
    uint16_t port_ = 0;
    Bytes buf_;
    std::vector<int> fillers_;
};

std::mutex g_mu;
std::vector<std::string> g_msgs;
std::vector<int> g_denies;
std::vector<int> g_done;

void on_msg(const uint8_t *p, uint32_t len) {
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(p[len], '\0');
    g_msgs.emplace_back(reinterpret_cast<const char *>(p), len);
}
void on_deny(uint8_t n) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_denies.push_back(n);
}
void on_done(op_ret r, void *) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_done.push_back(r);
}
size_t msgs() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_msgs.size();
}

// The broker's answer is waited for this long in the tests of missed
// answers (set once the session is up): short, yet long enough for a busy
// machine's test broker to answer in time.
constexpr uint32_t kShortRespMs = 1500;

// Releases a client however its test ends, and puts the answer wait back.
struct Release {
    mqtt_hand &h;
    ~Release() {
        if (h != nullptr) release_mqtt_hand(h);
        h = nullptr;
        mqtt_test_set_resp_timeout_ms(0);
    }
};

class MqttClient : public testing::Test {
protected:
    void SetUp() override {
        mqtt_test_set_backoff_divisor(200);
        std::lock_guard<std::mutex> lk(g_mu);
        g_msgs.clear();
        g_denies.clear();
        g_done.clear();
        const std::string host = broker.host();
        const char *hosts[] = {host.c_str()};
        mqtt_texts t{"smart/device/in/dev0", "dev0", "user", "pass"};
        ASSERT_EQ(create_mqtt_hand(hosts, 1, 1883, 0, &t, 60, on_msg, &h), 0);
        mqtt_client_reg_cbs(h, nullptr, nullptr, on_deny, nullptr, nullptr);
        ASSERT_EQ(mqtt_client_start(h, "mq_test"), 0);
    }
    void TearDown() override {
        release_mqtt_hand(h);
        mqtt_test_set_backoff_divisor(1);
        mqtt_test_set_resp_timeout_ms(0);
    }
    Broker broker;
    mqtt_hand h = nullptr;
};

TEST_F(MqttClient, PublishBehindSubackIsKeptAndSplitPublishArrivesOnce) {
    ASSERT_TRUE(broker.session(publish("smart/device/in/dev0", "first")));
    ASSERT_TRUE(wait_until([] { return msgs() == 1; }));
    Bytes p = publish("SMART/device/in/DEV0", std::string(1500, 'x'));  // topic case ignored
    broker.send(Bytes(p.begin(), p.begin() + 2));  // not even the length is whole
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    broker.send(Bytes(p.begin() + 2, p.begin() + 700));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    broker.send(Bytes(p.begin() + 700, p.end()));
    ASSERT_TRUE(wait_until([] { return msgs() == 2; }));
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_msgs[0], "first");
    EXPECT_EQ(g_msgs[1], std::string(1500, 'x'));
}

TEST_F(MqttClient, PublishBehindAnAnswerToALaterSubscribeIsKept) {
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    ASSERT_EQ(mqtt_book_wakeup_topic(h, "d/w/dev0"), 0);
    ASSERT_FALSE(broker.read_type(MQ_PKT_UNSUBSCRIBE).empty());
    ASSERT_FALSE(broker.read_type(MQ_PKT_SUBSCRIBE).empty());
    Bytes all{0xB0, 0x02, 0x00, 0x02};  // UNSUBACK
    all.insert(all.end(), kSuback.begin(), kSuback.end());
    Bytes p = publish("smart/device/in/dev0", "kept");
    all.insert(all.end(), p.begin(), p.end());
    broker.send(all);
    ASSERT_TRUE(wait_until([] { return msgs() == 1; }));
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_msgs[0], "kept");
}

TEST_F(MqttClient, ForeignAndPrefixTopicsAreSkippedTheNextIsProcessed) {
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    Bytes all = publish("smart/device/in/dev0/x", "prefix");
    Bytes b = publish("smart/device/in/dev", "shorter");
    Bytes c = publish("smart/device/in/dev0", "");
    Bytes d = publish("smart/device/in/dev0", "wanted");
    for (const Bytes *x : {&b, &c, &d}) all.insert(all.end(), x->begin(), x->end());
    broker.send(all);
    ASSERT_TRUE(wait_until([] { return msgs() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_msgs, std::vector<std::string>{"wanted"});
}

// A message larger than the client takes (a 60 KB data point, in pieces
// as a slow path gives it) is read past and refused; the connection stays
// and the message after it is taken.
TEST_F(MqttClient, OversizedPacketIsReadPastAndTheConnectionStays) {
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    const Bytes big = publish("smart/device/in/dev0", std::string(60 * 1024, 'z'));
    broker.send(Bytes(big.begin(), big.begin() + 3));  // not even the length is whole
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    broker.send(Bytes(big.begin() + 3, big.end() - 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Bytes rest(big.end() - 100, big.end());
    const Bytes after = publish("smart/device/in/dev0", "after");
    rest.insert(rest.end(), after.begin(), after.end());
    broker.send(rest);
    ASSERT_TRUE(wait_until([] { return msgs() == 1; }));
    {
        std::lock_guard<std::mutex> lk(g_mu);
        EXPECT_EQ(g_msgs, std::vector<std::string>{"after"});
    }
    // Still the same connection, and it still works both ways.
    const uint8_t d[] = "up";
    ASSERT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 0, d, 2, 0, nullptr, nullptr), 0);
    EXPECT_FALSE(broker.read_type(MQ_PKT_PUBLISH).empty());
    EXPECT_EQ(mqtt_test_connects(h), 1u);
    EXPECT_EQ(mqtt_get_online(h), 1);
}

// Sizes at the client's limit, oversized packets split at each place a read
// may end (inside the length bytes, right after them, inside the topic), one
// with the largest length the field holds, and one followed by a PUBLISH in
// the same read: each is taken or read past on the one connection.
TEST_F(MqttClient, PacketsAtAndPastTheLimitSplitAnywhereKeepTheConnection) {
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    const std::string topic = "smart/device/in/dev0";
    // A PUBLISH of exactly n bytes on the topic.
    auto sized = [&](size_t n, char fill) {
        size_t payload = n - 1 - 2 - 2 - topic.size();
        Bytes p = publish(topic, std::string(payload, fill));
        if (p.size() != n) p = publish(topic, std::string(payload - (p.size() - n), fill));
        EXPECT_EQ(p.size(), n);
        return p;
    };
    const Bytes at_limit = sized(MQTT_PKT_MAX, 'a');
    const Bytes over = sized(MQTT_PKT_MAX + 1, 'o');
    // The largest remaining length, 4 length bytes: only its first bytes come.
    Bytes huge{0x30, 0xFF, 0xFF, 0xFF, 0x7F};
    const struct {
        const char *name;
        Bytes bytes;
        std::vector<size_t> splits;  // where the sends end
        bool taken;
    } rows[] = {
        {"at the limit", at_limit, {}, true},
        {"at the limit in pieces", at_limit, {1, 2, 3, 100}, true},
        {"one byte over", over, {}, false},
        {"over, first length byte alone", over, {1, 2}, false},
        {"over, length whole, then the rest", over, {3}, false},
        {"over, inside the topic", over, {7, 30}, false},
        {"over, last byte alone", over, {over.size() - 1}, false},
    };
    size_t expected = 0;
    for (const auto &r : rows) {
        size_t from = 0;
        for (size_t s : r.splits) {
            broker.send(Bytes(r.bytes.begin() + from, r.bytes.begin() + s));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            from = s;
        }
        Bytes rest(r.bytes.begin() + from, r.bytes.end());
        const Bytes next = publish(topic, std::string("after ") + r.name);
        rest.insert(rest.end(), next.begin(), next.end());
        broker.send(rest);
        expected += r.taken ? 2 : 1;
        ASSERT_TRUE(wait_until([&] { return msgs() == expected; })) << r.name;
        std::lock_guard<std::mutex> lk(g_mu);
        EXPECT_EQ(g_msgs.back(), std::string("after ") + r.name);
        if (r.taken) {
            EXPECT_EQ(g_msgs[g_msgs.size() - 2].size(), MQTT_PKT_MAX - 5 - topic.size()) << r.name;
        }
    }
    EXPECT_EQ(mqtt_test_connects(h), 1u);
    // The largest length the field holds, then the broker closes: the
    // client connects again and takes messages on the new connection.
    broker.send(huge);
    broker.send(Bytes(1000, 'h'));
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    broker.send(publish(topic, "new connection"));
    ASSERT_TRUE(wait_until([&] { return msgs() == expected + 1; }));
    EXPECT_EQ(mqtt_test_connects(h), 2u);
}

TEST_F(MqttClient, Qos1ReceiveIsAcknowledgedQos2IsRefused) {
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    broker.send(publish("smart/device/in/dev0", "q1", 1, 0x1234));
    Bytes ack = broker.read_type(MQ_PKT_PUBACK);
    ASSERT_EQ(ack, (Bytes{0x40, 0x02, 0x12, 0x34}));
    ASSERT_TRUE(wait_until([] { return msgs() == 1; }));
    const uint8_t d[] = "x";
    EXPECT_EQ(mqtt_publish_async(h, "t", 2, d, 1, 0, nullptr, nullptr), -2);
    EXPECT_EQ(mqtt_publish_async(h, "t", 0, d, 0, 0, nullptr, nullptr), -2);
    EXPECT_EQ(mqtt_publish_async(nullptr, "t", 0, d, 1, 0, nullptr, nullptr), -2);
}

TEST_F(MqttClient, NinthPendingQos1IsRefusedUnsentAndAPubackCompletes) {
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    const uint8_t d[] = "report";
    std::vector<uint16_t> ids;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, d, 6, 60, on_done, nullptr), 0);
        Bytes p = broker.read_type(MQ_PKT_PUBLISH);
        ASSERT_FALSE(p.empty());
        ids.push_back(mq_pkt_msg_id(p.data()));
    }
    EXPECT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, d, 6, 60, on_done, nullptr), -1);
    EXPECT_TRUE(broker.read_type(MQ_PKT_PUBLISH, 300).empty()) << "the refused ninth is not sent";
    broker.send({0x40, 0x02, static_cast<uint8_t>(ids[3] >> 8), static_cast<uint8_t>(ids[3])});
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_done.size() == 1;
    }));
    EXPECT_EQ(g_done[0], 0);
    EXPECT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, d, 6, 60, on_done, nullptr), 0) << "a slot is free";
}

// A third unacknowledged message in a row asks the broker with a ping: an
// answered ping keeps the connection (a broker that loses acknowledgements
// but hears us is not reconnected to, which would hold every message for the
// back-off); the second unanswered ping in a row closes it.
TEST_F(MqttClient, ThreeQos1TimeOutsAskAPingOnlyItsSilenceCloses) {
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    mqtt_test_set_resp_timeout_ms(kShortRespMs);
    const uint8_t d[] = "r";
    auto one_timeout = [&](bool ack) {
        ASSERT_EQ(mqtt_publish_async(h, "o", 1, d, 1, 1, on_done, nullptr), 0);
        Bytes p = broker.read_type(MQ_PKT_PUBLISH);
        ASSERT_FALSE(p.empty());
        if (ack) broker.send(puback_for(p));
    };
    auto done_count = [] {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_done.size();
    };
    one_timeout(false);
    ASSERT_TRUE(wait_until([&] { return done_count() == 1; }));
    one_timeout(false);
    ASSERT_TRUE(wait_until([&] { return done_count() == 2; }));
    one_timeout(true);  // acknowledged: the count starts again
    ASSERT_TRUE(wait_until([&] { return done_count() == 3; }));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        one_timeout(false);
        ASSERT_TRUE(wait_until([&] { return done_count() == size_t(4 + 3 * round); }));
        one_timeout(false);
        ASSERT_TRUE(wait_until([&] { return done_count() == size_t(5 + 3 * round); }));
        EXPECT_EQ(mqtt_get_online(h), 1) << "two in a row: still open";
        one_timeout(false);
        ASSERT_TRUE(wait_until([&] { return done_count() == size_t(6 + 3 * round); }));
        ASSERT_FALSE(broker.read_type(MQ_PKT_PINGREQ, 5000).empty()) << "the third asks the broker";
        if (round == 0) {
            broker.send({0xD0, 0x00});
            EXPECT_FALSE(broker.closed_by_client(3 * kShortRespMs)) << "the broker answered: the connection stays";
            EXPECT_EQ(mqtt_get_online(h), 1);
        }
    }
    EXPECT_FALSE(broker.read_type(MQ_PKT_PINGREQ, 5000).empty()) << "pinged again after the miss";
    EXPECT_TRUE(broker.closed_by_client(5000)) << "the second unanswered ping closes";
    mqtt_test_set_resp_timeout_ms(0);
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_done, (std::vector<int>{-926, -926, 0, -926, -926, -926, -926, -926, -926}));
}

// A QoS-1 message the broker never acknowledged goes again after the client
// connects again: the same packet id and payload, marked as a duplicate; its
// completion waits for that PUBACK and reports success once. A message
// acknowledged before the drop is not sent again.
TEST_F(MqttClient, UnacknowledgedQos1GoesAgainWithDupAfterReconnection) {
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    const uint8_t acked[] = "acked", lost[] = "doorbell";
    ASSERT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, acked, 5, 60, on_done, nullptr), 0);
    Bytes first = broker.read_type(MQ_PKT_PUBLISH);
    ASSERT_FALSE(first.empty());
    broker.send(puback_for(first));
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_done.size() == 1;
    }));
    ASSERT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, lost, 8, 60, on_done, nullptr), 0);
    Bytes sent = broker.read_type(MQ_PKT_PUBLISH);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0] & 0x08, 0) << "the first copy is not a duplicate";
    broker.drop();  // the connection ends before the PUBACK
    ASSERT_TRUE(broker.session());
    Bytes again = broker.read_type(MQ_PKT_PUBLISH);
    ASSERT_FALSE(again.empty()) << "the unacknowledged message is sent again";
    EXPECT_EQ(again[0], sent[0] | 0x08) << "QoS 1, marked as a duplicate";
    EXPECT_EQ(mq_pkt_msg_id(again.data()), mq_pkt_msg_id(sent.data()));
    EXPECT_EQ(Bytes(again.begin() + 1, again.end()), Bytes(sent.begin() + 1, sent.end()));
    {
        std::lock_guard<std::mutex> lk(g_mu);
        EXPECT_EQ(g_done, std::vector<int>{0}) << "no outcome before its PUBACK";
    }
    broker.send(puback_for(again));
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_done.size() == 2;
    }));
    EXPECT_TRUE(broker.read_type(MQ_PKT_PUBLISH, 300).empty()) << "nothing else goes again";
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_done, (std::vector<int>{0, 0}));
}

// A message with a time-out whose acknowledgement is lost on the second
// connection too went again once: after the next reconnection it is given
// up (its completion says so) and not sent a third time. A message kept
// until acknowledged goes again, as a duplicate, on every new connection
// until its PUBACK (a doorbell ring whose connections keep dying).
TEST_F(MqttClient, UnacknowledgedMessageGoesAgainOnceOnlyUnlessKeptUntilAcknowledged) {
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    const uint8_t report[] = "report", ring[] = "doorbell";
    ASSERT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, report, 6, 60, on_done, nullptr), 0);
    ASSERT_FALSE(broker.read_type(MQ_PKT_PUBLISH).empty());
    ASSERT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, ring, 8, MQTT_QOS1_UNTIL_ACKED, on_done, nullptr), 0);
    ASSERT_FALSE(broker.read_type(MQ_PKT_PUBLISH).empty());
    broker.drop();
    ASSERT_TRUE(broker.session());
    for (const char *what : {"report", "doorbell"}) {
        Bytes again = broker.read_type(MQ_PKT_PUBLISH);
        ASSERT_FALSE(again.empty()) << what << " sent again once";
        EXPECT_EQ(again[0] & 0x08, 0x08);
        EXPECT_NE(std::string(again.begin(), again.end()).find(what), std::string::npos) << "publish order";
    }
    broker.drop();
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_done.size() == 1;
    }));
    Bytes third = broker.read_type(MQ_PKT_PUBLISH, 1000);
    ASSERT_FALSE(third.empty()) << "the kept one goes a third time";
    EXPECT_NE(std::string(third.begin(), third.end()).find("doorbell"), std::string::npos);
    EXPECT_EQ(third[0] & 0x08, 0x08);
    EXPECT_TRUE(broker.read_type(MQ_PKT_PUBLISH, 300).empty()) << "the one with a time-out not a third time";
    broker.send(puback_for(third));
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_done.size() == 2;
    }));
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_done, (std::vector<int>{-926, 0}));
}

// A message kept until acknowledged outlives any time-out on its connection
// (a message with a 1-s time-out beside it expires meanwhile); after a
// reconnection it goes again, marked as a duplicate, and its completion
// reports the PUBACK once.
TEST_F(MqttClient, MessageKeptUntilAcknowledgedGoesAgainAfterReconnection) {
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    const uint8_t brief[] = "brief", kept[] = "doorbell";
    ASSERT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, kept, 8, MQTT_QOS1_UNTIL_ACKED, on_done, nullptr), 0);
    Bytes sent = broker.read_type(MQ_PKT_PUBLISH);
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, brief, 5, 1, on_done, nullptr), 0);
    ASSERT_FALSE(broker.read_type(MQ_PKT_PUBLISH).empty());
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lk(g_mu);
        return !g_done.empty();
    }));
    {
        std::lock_guard<std::mutex> lk(g_mu);
        EXPECT_EQ(g_done, std::vector<int>{-926}) << "only the one with a time-out gave up";
    }
    broker.drop();
    ASSERT_TRUE(broker.session());
    Bytes again = broker.read_type(MQ_PKT_PUBLISH);
    ASSERT_FALSE(again.empty()) << "the kept message is sent again";
    EXPECT_EQ(again[0], sent[0] | 0x08);
    EXPECT_EQ(Bytes(again.begin() + 1, again.end()), Bytes(sent.begin() + 1, sent.end()));
    broker.send(puback_for(again));
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_done.size() == 2;
    }));
    EXPECT_TRUE(broker.read_type(MQ_PKT_PUBLISH, 300).empty()) << "nothing else goes again";
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_done, (std::vector<int>{-926, 0}));
}

// A message kept for its connection (a signed address that ages) is not
// sent again with its old bytes on a new connection: once the kept ones
// went again there, its completion says that its connection ended
// (-961), and what its publisher sends anew then goes after them; the
// same on each new connection, once.
TEST_F(MqttClient, AMessageKeptForItsConnectionIsLeftToItsPublisherOnTheNext) {
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    const uint8_t ring[] = "doorbell", address[] = "address";
    ASSERT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, ring, 8, MQTT_QOS1_UNTIL_ACKED, on_done, nullptr), 0);
    ASSERT_FALSE(broker.read_type(MQ_PKT_PUBLISH).empty());
    ASSERT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, address, 7, MQTT_QOS1_THIS_CONNECTION, on_done, nullptr), 0);
    ASSERT_FALSE(broker.read_type(MQ_PKT_PUBLISH).empty());
    for (size_t conn = 1; conn <= 2; ++conn) {
        SCOPED_TRACE(conn);
        broker.drop();
        ASSERT_TRUE(broker.session());
        const Bytes again = broker.read_type(MQ_PKT_PUBLISH);
        ASSERT_FALSE(again.empty());
        EXPECT_NE(std::string(again.begin(), again.end()).find("doorbell"), std::string::npos);
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lk(g_mu);
            return g_done.size() == conn;
        }));
        {
            std::lock_guard<std::mutex> lk(g_mu);
            EXPECT_EQ(g_done.back(), OPRT_MQTT_CONN_REPLACED);
        }
        EXPECT_TRUE(broker.read_type(MQ_PKT_PUBLISH, 300).empty()) << "not sent again by MQTT";
        // Its publisher's new one.
        ASSERT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, address, 7, MQTT_QOS1_THIS_CONNECTION, on_done, nullptr), 0);
        const Bytes anew = broker.read_type(MQ_PKT_PUBLISH);
        ASSERT_FALSE(anew.empty());
        EXPECT_EQ(anew[0] & 0x08, 0) << "a new message, not a duplicate";
        EXPECT_NE(std::string(anew.begin(), anew.end()).find("address"), std::string::npos);
    }
    EXPECT_TRUE(broker.read_type(MQ_PKT_PUBLISH, 300).empty());
}

TEST_F(MqttClient, RefusedLoginCountsDenials) {
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(broker.accept());
        ASSERT_FALSE(broker.read_type(MQ_PKT_CONNECT).empty());
        broker.send({0x20, 0x02, 0x00, 0x05});
        ASSERT_TRUE(broker.closed_by_client());
    }
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_denies, (std::vector<int>{1, 2, 3}));
}

// A message kept until acknowledged whose PUBACK is lost on a live
// connection: once the broker answered what went after it (a later
// message's PUBACK, a PINGRESP), its PUBACK never comes. Its slot is
// freed and its completion says it was not acknowledged, so that lost
// acknowledgements never fill the table.
TEST(MqttClientLostAck, AMessageWhosePubackWasPassedFreesItsSlot) {
    for (const bool by_ping : {false, true}) {
        SCOPED_TRACE(by_ping);
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_done.clear();
        }
        Broker broker;
        const std::string host = broker.host();
        const char *hosts[] = {host.c_str()};
        mqtt_texts t{"smart/device/in/dev0", "dev0", "user", "pass"};
        mqtt_hand h = nullptr;
        ASSERT_EQ(create_mqtt_hand(hosts, 1, 1883, 0, &t, by_ping ? 1 : 60, on_msg, &h), 0);
        Release release{h};
        ASSERT_EQ(mqtt_client_start(h, "mq_lost"), 0);
        ASSERT_TRUE(broker.session());
        ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
        mqtt_test_set_resp_timeout_ms(kShortRespMs);
        const uint8_t ring[] = "doorbell", report[] = "report";
        const int kept = by_ping ? MQTT_QOS1_SLOTS : 1;
        for (int i = 0; i < kept; ++i) {
            ASSERT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, ring, 8, MQTT_QOS1_UNTIL_ACKED, on_done, nullptr), 0);
            ASSERT_FALSE(broker.read_type(MQ_PKT_PUBLISH).empty());  // its PUBACK is lost
        }
        if (by_ping) {
            EXPECT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, report, 6, 60, on_done, nullptr), -1)
                << "the table is full";
            ASSERT_FALSE(broker.read_type(MQ_PKT_PINGREQ, 5000).empty());
            broker.send({0xD0, 0x00});
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the next one goes a moment later
            ASSERT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, report, 6, 60, on_done, nullptr), 0);
            Bytes p = broker.read_type(MQ_PKT_PUBLISH);
            ASSERT_FALSE(p.empty());
            broker.send(puback_for(p));
        }
        const size_t want = by_ping ? MQTT_QOS1_SLOTS : 2;
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lk(g_mu);
            return g_done.size() >= want;
        }));
        {
            std::lock_guard<std::mutex> lk(g_mu);
            std::vector<int> got = g_done;
            std::sort(got.begin(), got.end());
            std::vector<int> expect(static_cast<size_t>(kept), -926);
            if (!by_ping) expect.push_back(0);
            EXPECT_EQ(got, expect);
        }
        EXPECT_EQ(mqtt_publish_async(h, "smart/device/out/dev0", 1, report, 6, 60, on_done, nullptr), 0)
            << "a slot is free";
        EXPECT_EQ(mqtt_get_online(h), 1) << "the connection lives on";
    }
}

// Keep-alive 1 s, a short wait for the broker's answer: a first missed PINGRESP
// is tolerated and the ping goes again at once; an answer resets the count;
// two misses in a row end the connection.
TEST(MqttClientPing, AMissedAnswerIsPingedAgainTwoInARowClose) {
    Broker broker;
    const std::string host = broker.host();
    const char *hosts[] = {host.c_str()};
    mqtt_texts t{"smart/device/in/dev0", "dev0", "user", "pass"};
    mqtt_hand h = nullptr;
    ASSERT_EQ(create_mqtt_hand(hosts, 1, 1883, 0, &t, 1, on_msg, &h), 0);
    Release release{h};
    ASSERT_EQ(mqtt_client_start(h, "mq_ping"), 0);
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    mqtt_test_set_resp_timeout_ms(kShortRespMs);
    EXPECT_FALSE(broker.read_type(MQ_PKT_PINGREQ, 5000).empty()) << "the first ping, left unanswered";
    EXPECT_FALSE(broker.read_type(MQ_PKT_PINGREQ, 5000).empty()) << "pinged again after the miss";
    broker.send({0xD0, 0x00});
    EXPECT_FALSE(broker.read_type(MQ_PKT_PINGREQ, 5000).empty()) << "the next ping one keep-alive later";
    EXPECT_EQ(mqtt_get_online(h), 1);
    EXPECT_FALSE(broker.read_type(MQ_PKT_PINGREQ, 5000).empty());
    EXPECT_TRUE(broker.closed_by_client(5000)) << "the second miss in a row closes";
}

// A completion that publishes again runs without the table lock held.
mqtt_hand g_self = nullptr;
void publish_again(op_ret r, void *) {
    on_done(r, nullptr);
    const uint8_t d[] = "again";
    mqtt_publish_async(g_self, "o", 1, d, 5, 60, nullptr, nullptr);
}

TEST_F(MqttClient, PublishingFromACompletionDoesNotDeadlock) {
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
    g_self = h;
    const uint8_t d[] = "first";
    ASSERT_EQ(mqtt_publish_async(h, "o", 1, d, 5, 60, publish_again, nullptr), 0);
    Bytes p = broker.read_type(MQ_PKT_PUBLISH);
    ASSERT_FALSE(p.empty());
    broker.send(puback_for(p));
    Bytes again = broker.read_type(MQ_PKT_PUBLISH);
    ASSERT_FALSE(again.empty()) << "the completion's publish went out";
}

// ---- A broker that accepts TCP and never answers ------------------------------------------

using Clock = std::chrono::steady_clock;

struct Backoff {
    uint32_t fail;
    uint32_t pause_ms;
    Clock::time_point at;
};
std::vector<Backoff> g_backoffs;
void on_backoff(uint32_t fail, uint32_t pause_ms) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_backoffs.push_back({fail, pause_ms, Clock::now()});
}
std::vector<Backoff> backoffs() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_backoffs;
}

// A client with the given response time-out and back-off divisor, started
// against one host; the observer records each back-off.
struct TimedClient {
    TimedClient(const std::string &host, uint32_t resp_ms, uint32_t div) {
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_backoffs.clear();
        }
        mqtt_test_set_resp_timeout_ms(resp_ms);
        mqtt_test_set_backoff_divisor(div);
        mqtt_test_set_backoff_observer(on_backoff);
        const char *hosts[] = {host.c_str()};
        mqtt_texts t{"smart/device/in/dev0", "dev0", "user", "pass"};
        EXPECT_EQ(create_mqtt_hand(hosts, 1, 1883, 0, &t, 60, on_msg, &h), 0);
        EXPECT_EQ(mqtt_client_start(h, "mq_timed"), 0);
    }
    ~TimedClient() {
        release_mqtt_hand(h);
        mqtt_test_set_backoff_observer(nullptr);
        mqtt_test_set_backoff_divisor(1);
        mqtt_test_set_resp_timeout_ms(0);
    }
    mqtt_hand h = nullptr;
};

// The broker accepts and then stays silent before the CONNACK, or answers the
// CONNECT and stays silent before the SUBACK. Each time the client closes
// after one response time-out and is back within twice that time, and the
// failure count behind its back-off grows.
TEST(MqttClientSilentBroker, ClosesAndReconnectsWithGrowingBackoff) {
    constexpr int kRespMs = 600;
    for (bool answer_connect : {false, true}) {
        SCOPED_TRACE(answer_connect ? "silent before SUBACK" : "silent before CONNACK");
        Broker broker;
        TimedClient c(broker.host(), kRespMs, 200);
        ASSERT_TRUE(broker.accept());
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            ASSERT_FALSE(broker.read_type(MQ_PKT_CONNECT).empty());
            if (answer_connect) {
                broker.send(kConnackOk);
                ASSERT_FALSE(broker.read_type(MQ_PKT_SUBSCRIBE).empty());
            }
            const Clock::time_point waiting = Clock::now();
            ASSERT_TRUE(broker.closed_by_client(2 * kRespMs)) << "the client gives up on the silent broker";
            const auto closed_after = Clock::now() - waiting;
            EXPECT_GE(closed_after, std::chrono::milliseconds(kRespMs - 50)) << "not before the time-out";
            const int left = 2 * kRespMs - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 Clock::now() - waiting).count());
            ASSERT_TRUE(broker.accept(std::max(left, 1))) << "reconnected within twice the response time-out";
        }
        std::vector<Backoff> b = backoffs();
        ASSERT_GE(b.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(b[i].fail, i + 1) << "the back-off grows with each failure";
        EXPECT_EQ(mqtt_test_connects(c.h), 0u);
    }
}

// ---- A path that drops SYNs ---------------------------------------------------------------

// Every SYN to the broker is dropped: each TCP connect gives up within its
// bound (1 s here) and takes the back-off, again and again; once SYNs get
// through again the client is online within a few seconds.
TEST(MqttClientSynDrop, EachConnectEndsWithinItsBoundAndTheLinkComesBack) {
    Broker broker(0);
    ASSERT_TRUE(broker.drop_syns());
    mqtt_test_set_connect_timeout_ms(1000);
    {
        TimedClient c(broker.host(), 0, 200);
        // Without a bound the first connect alone would take the kernel's
        // two minutes of SYN retries.
        ASSERT_TRUE(wait_until([] { return backoffs().size() >= 3; }, 30000)) << "connects that ended";
        std::vector<Backoff> b = backoffs();
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(b[i].fail, i + 1);
        EXPECT_EQ(mqtt_test_connects(c.h), 0u);
        broker.pass_syns();
        ASSERT_TRUE(broker.session()) << "the next connect gets through";
        ASSERT_TRUE(wait_until([&] { return mqtt_get_online(c.h) == 1; }));
    }
    mqtt_test_set_connect_timeout_ms(0);
}

// ---- An unresolvable broker name ---------------------------------------------------------

std::vector<Clock::time_point> g_lookups;
int failing_resolver(const char *, uint32_t *) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_lookups.push_back(Clock::now());
    return -1;
}

// Every failed look-up round takes the capped back-off: the next look-up
// comes no sooner than the pause drawn after the previous one.
TEST(MqttClientResolve, UnresolvableNameIsLookedUpAfterEachBackoff) {
    constexpr uint32_t kDiv = 20;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_lookups.clear();
    }
    unw_set_dns_resolver(failing_resolver);
    unw_clear_all_dns_cache();
    {
        TimedClient c("broker.invalid:1883", 1000, kDiv);
        ASSERT_TRUE(wait_until([] { return backoffs().size() >= 4; }, 20000));
    }
    unw_set_dns_resolver(nullptr);
    std::vector<Backoff> b = backoffs();
    std::vector<Clock::time_point> looks;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        looks = g_lookups;
    }
    ASSERT_GE(looks.size(), 4u);
    for (size_t i = 0; i + 1 < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b[i].fail, i + 1);
        EXPECT_GE(looks[i + 1] - looks[i], std::chrono::milliseconds(b[i].pause_ms / kDiv))
            << "the next look-up waits for the back-off";
    }
}

// ---- Wall-clock steps under an online session --------------------------------------------

std::vector<std::pair<int, int>> g_tagged;  // (tag, result)
void on_tagged(op_ret r, void *arg) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_tagged.emplace_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)), r);
}
std::vector<std::pair<int, int>> tagged() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_tagged;
}

// A QoS-1 message waiting for its PUBACK is aged on the monotonic clock: the
// device clock stepped an hour forward and then an hour back (as a cloud
// answer's time does) neither expires it nor ends the session. Short-lived
// messages published after each step show the age check ran meanwhile.
TEST(MqttClientClock, WallClockStepsDoNotDisturbAnOnlineSession) {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_tagged.clear();
    }
    Broker broker;
    TimedClient c(broker.host(), 0, 200);
    ASSERT_TRUE(broker.session());
    ASSERT_TRUE(wait_until([&] { return mqtt_get_online(c.h) == 1; }));
    const uint8_t d[] = "r";
    ASSERT_EQ(mqtt_publish_async(c.h, "o", 1, d, 1, 60, on_tagged, reinterpret_cast<void *>(1)), 0);
    Bytes long_lived = broker.read_type(MQ_PKT_PUBLISH);
    ASSERT_FALSE(long_lived.empty());
    const uint32_t start = uni_time_get_posix();
    const Clock::time_point t0 = Clock::now();
    int tag = 2;
    for (int64_t step : {3600, -3600}) {
        SCOPED_TRACE(step);
        ASSERT_EQ(uni_time_set_posix(static_cast<uint32_t>(uni_time_get_posix() + step), 1), 0);
        ASSERT_EQ(mqtt_publish_async(c.h, "o", 1, d, 1, 1, on_tagged, reinterpret_cast<void *>(intptr_t{tag})), 0);
        ASSERT_FALSE(broker.read_type(MQ_PKT_PUBLISH).empty());
        const size_t want = static_cast<size_t>(tag - 1);
        ASSERT_TRUE(wait_until([&] { return tagged().size() >= want; }));
        EXPECT_EQ(tagged().back(), std::make_pair(tag, -926)) << "only the short-lived message expired";
        ++tag;
    }
    broker.send(puback_for(long_lived));
    ASSERT_TRUE(wait_until([] { return tagged().size() == 3; }));
    EXPECT_EQ(tagged(), (std::vector<std::pair<int, int>>{{2, -926}, {3, -926}, {1, 0}}));
    EXPECT_EQ(mqtt_get_online(c.h), 1);
    EXPECT_EQ(mqtt_test_connects(c.h), 1u) << "the session was never made again";
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
    uni_time_set_posix(start + static_cast<uint32_t>(elapsed), 1);
}

// ---- A broker that stops reading ---------------------------------------------------------

// The longest a send of the client may wait for the connection to take its
// bytes (its stated bound), and the slack a busy machine adds to a wait.
constexpr auto kSendBound = std::chrono::milliseconds(5000);
constexpr auto kSlack = std::chrono::milliseconds(1500);

struct Ticks {
    std::mutex mu;
    std::vector<Clock::time_point> at;
};
void on_tick(uint16_t, void *arg) {
    auto *t = static_cast<Ticks *>(arg);
    std::lock_guard<std::mutex> lk(t->mu);
    t->at.push_back(Clock::now());
}

// A publisher that sends until the client refuses: a QoS-1 message whose
// PUBACK it waits for (its silence makes the client ping from the timer
// thread), then large QoS-0 messages.
struct Stall {
    mqtt_hand h = nullptr;
    int result = 0;
    int sent = 0;
    Clock::time_point began, ended;  // of the publish that was refused
    std::atomic<bool> done{false};
};
void publish_until_refused(Stall *s) {
    const uint8_t first[] = "first";
    EXPECT_EQ(mqtt_publish_async(s->h, "o", 1, first, 5, 60, on_tagged, reinterpret_cast<void *>(1)), 0);
    const std::string big(8000, 'x');
    for (int i = 0; i < 400; ++i) {
        s->began = Clock::now();
        s->result = mqtt_publish_async(s->h, "o", 0, reinterpret_cast<const uint8_t *>(big.data()),
                                       static_cast<uint32_t>(big.size()), 0, nullptr, nullptr);
        s->ended = Clock::now();
        if (s->result != 0) break;
        ++s->sent;
    }
    s->done = true;
}
void publish_on_timer(uint16_t, void *arg) { publish_until_refused(static_cast<Stall *>(arg)); }

// The broker takes the session, then stops reading its socket while the
// client publishes from the command thread's place, or from a system timer
// as the upgrade's progress does. The send that cannot go on gives up
// within its bound and fails; the connection is closed; the client
// connects again to the broker, which reads again, and a publish makes the
// round trip. A system timer ticking meanwhile is never held longer than
// the bound.
TEST(MqttClientStalledBroker, ASendTheBrokerDoesNotTakeEndsTheConnectionWithinItsBound) {
    for (bool on_timer : {false, true}) {
        SCOPED_TRACE(on_timer ? "published from a system timer" : "published from its own thread");
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_tagged.clear();
        }
        Broker broker(4, 2048);
        TimedClient c(broker.host(), 0, 200);
        ASSERT_TRUE(broker.session());
        ASSERT_TRUE(wait_until([&] { return mqtt_get_online(c.h) == 1; }));
        // The station's own buffer small too: the stall comes after a few
        // packets instead of megabytes.
        const int sndbuf = 4096;
        ASSERT_EQ(::setsockopt(mqtt_get_socket_fd(c.h), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);

        Ticks ticks;
        uint16_t tick_timer = 0, pub_timer = 0;
        ASSERT_EQ(sys_add_timer(on_tick, &ticks, &tick_timer), 0);
        ASSERT_EQ(sys_start_timer(tick_timer, 100, 1), 0);
        Stall stall;
        stall.h = c.h;
        std::thread publisher;
        // However the test ends: the broker's side goes (a reset ends any
        // send still stuck) before the publisher is waited for.
        struct Cleanup {
            Broker &b;
            std::thread &t;
            uint16_t &tick, &pub;
            ~Cleanup() {
                b.drop();
                if (t.joinable()) t.join();
                if (pub) sys_delete_timer(pub);
                if (tick) sys_delete_timer(tick);
            }
        } cleanup{broker, publisher, tick_timer, pub_timer};
        if (on_timer) {
            ASSERT_EQ(sys_add_timer(publish_on_timer, &stall, &pub_timer), 0);
            ASSERT_EQ(sys_start_timer(pub_timer, 10, 0), 0);
        } else {
            publisher = std::thread(publish_until_refused, &stall);
        }

        // The longest the timer went without firing, up to now.
        auto longest_gap = [&ticks] {
            std::lock_guard<std::mutex> lk(ticks.mu);
            Clock::duration gap{};
            Clock::time_point last = ticks.at.empty() ? Clock::now() : ticks.at.front();
            for (const Clock::time_point &t : ticks.at) gap = std::max(gap, t - last), last = t;
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(gap, Clock::now() - last)).count();
        };
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kSendBound + kSlack).count();
        const bool gave_up = wait_until([&] { return stall.done.load(); }, static_cast<int>(limit) + 10000);
        EXPECT_LE(longest_gap(), (kSendBound + kSlack).count()) << "the system timer kept firing (ms)";
        ASSERT_TRUE(gave_up) << "the publish the broker did not take came back";
        EXPECT_GT(stall.sent, 0) << "the stall came after packets that went";
        EXPECT_NE(stall.result, 0) << "the caller hears that its publish failed";
        EXPECT_LE(stall.ended - stall.began, kSendBound + kSlack) << "the send gave up within its bound";
        ASSERT_TRUE(broker.closed_by_client()) << "the client closed the connection";

        ASSERT_TRUE(broker.session()) << "the client connects again";
        ASSERT_TRUE(wait_until([&] { return mqtt_get_online(c.h) == 1; }));
        const uint8_t after[] = "after";
        ASSERT_EQ(mqtt_publish_async(c.h, "o", 1, after, 5, 60, on_tagged, reinterpret_cast<void *>(2)), 0);
        bool seen = false;
        for (int i = 0; i < 8 && !seen; ++i) {
            Bytes p = broker.read_type(MQ_PKT_PUBLISH);
            ASSERT_FALSE(p.empty()) << "the publish went out on the new connection";
            const uint8_t *payload = nullptr;
            const uint32_t n = mq_pkt_payload_ptr(p.data(), &payload);
            if (((p[0] >> 1) & 3) == 1) broker.send(puback_for(p));
            seen = std::string(reinterpret_cast<const char *>(payload), n) == "after";
        }
        ASSERT_TRUE(seen);
        ASSERT_TRUE(wait_until([] {
            for (const auto &t : tagged())
                if (t == std::make_pair(2, 0)) return true;
            return false;
        })) << "its PUBACK came back to the publisher";

        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lk(ticks.mu);
            return !ticks.at.empty() && ticks.at.back() > stall.ended;
        })) << "the timer fires after the stall";
        EXPECT_LE(longest_gap(), (kSendBound + kSlack).count()) << "the system timer kept firing (ms)";
    }
}

// A session with a broker whose receive buffer is 2 KB, as over a slow
// link: the client's send buffer is set to the size the test gives and a
// packet's send capped as it gives (none: as shipped). What the broker
// answered (tagged) is cleared first; the cap is restored after.
class MqttClientSlowBroker : public ::testing::Test {
protected:
    ~MqttClientSlowBroker() override { mqtt_test_set_send_cap_ms(0); }
    void open(int sndbuf, std::chrono::milliseconds cap = {}) {
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_tagged.clear();
        }
        mqtt_test_set_send_cap_ms(static_cast<uint32_t>(cap.count()));
        client_ = std::make_unique<TimedClient>(broker.host(), 0, 200);
        h = client_->h;
        ASSERT_TRUE(broker.session());
        ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h) == 1; }));
        ASSERT_EQ(::setsockopt(mqtt_get_socket_fd(h), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    }
    Broker broker{4, 2048};
    std::unique_ptr<TimedClient> client_;
    mqtt_hand h = nullptr;
};

// The broker reads slowly, as over a throttled link, and once stops for a
// while shorter than the send bound: a large QoS-1 publish takes longer
// than that bound as a whole, yet the connection keeps taking its bytes. It
// is never cut: the broker gets the packet whole on the first connection,
// and its PUBACK reaches the publisher.
TEST_F(MqttClientSlowBroker, APacketTheBrokerKeepsTakingIsNeverCut) {
    ASSERT_NO_FATAL_FAILURE(open(4096));

    // About 20 KB/s with a pause: the whole packet needs well over the bound.
    constexpr size_t kSize = 80 * 1024;
    constexpr auto kPause = std::chrono::milliseconds(3000);
    std::string big(kSize, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    std::atomic<int> result{1};
    std::thread publisher([&] {
        result = mqtt_publish_async(h, "o", 1, reinterpret_cast<const uint8_t *>(big.data()),
                                    static_cast<uint32_t>(big.size()), 120, on_tagged, reinterpret_cast<void *>(1));
    });
    struct Join {
        Broker &b;
        std::thread &t;
        ~Join() {
            b.drop();
            if (t.joinable()) t.join();
        }
    } join{broker, publisher};

    const auto began = Clock::now();
    Bytes p = broker.read_slowly(1024, std::chrono::milliseconds(50), kSize / 3, kPause, 60000);
    const auto took = Clock::now() - began;
    ASSERT_FALSE(p.empty()) << "the whole packet came on the first connection";
    EXPECT_GT(took, kSendBound) << "the packet took longer than the bound as a whole";
    ASSERT_EQ(MQ_PKT_TYPE(p.data()), MQ_PKT_PUBLISH);
    const uint8_t *payload = nullptr;
    const uint32_t n = mq_pkt_payload_ptr(p.data(), &payload);
    EXPECT_TRUE(std::string(reinterpret_cast<const char *>(payload), n) == big) << "the payload came intact";
    EXPECT_EQ(p[0] & 0x08, 0) << "sent once, not again as a duplicate";
    broker.send(puback_for(p));
    ASSERT_TRUE(wait_until([] {
        for (const auto &t : tagged())
            if (t == std::make_pair(1, 0)) return true;
        return false;
    })) << "its PUBACK came back to the publisher";
    publisher.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(mqtt_test_connects(h), 1u) << "the connection was never cut";
}

// A broker that keeps taking a few bytes, each time just inside the send
// bound, holds the sender no longer than a packet may take as a whole: the
// send ends at that cap, the caller hears the publish failed, and the
// connection is closed.
TEST_F(MqttClientSlowBroker, APacketTheBrokerOnlyTricklesEndsAtItsCap) {
    constexpr auto kCap = std::chrono::milliseconds(8000);
    ASSERT_NO_FATAL_FAILURE(open(4096, kCap));

    // A kilobyte a second: the whole packet would take a minute.
    constexpr size_t kSize = 64 * 1024;
    const std::string big(kSize, 't');
    std::atomic<int> result{0};
    std::atomic<bool> done{false};
    std::atomic<int64_t> took_ms{0};
    std::thread publisher([&] {
        const auto began = Clock::now();
        result = mqtt_publish_async(h, "o", 1, reinterpret_cast<const uint8_t *>(big.data()),
                                    static_cast<uint32_t>(big.size()), 120, nullptr, nullptr);
        took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        done = true;
    });
    struct Join {
        Broker &b;
        std::thread &t;
        ~Join() {
            b.drop();
            if (t.joinable()) t.join();
        }
    } join{broker, publisher};

    Bytes p = broker.read_slowly(1024, std::chrono::milliseconds(1000), kSize, {}, 40000);
    EXPECT_TRUE(p.empty()) << "the whole packet came";
    ASSERT_TRUE(wait_until([&] { return done.load(); }, 20000)) << "the publish came back";
    EXPECT_NE(result.load(), 0) << "the caller hears that its publish failed";
    EXPECT_GE(took_ms.load(), kCap.count() - 1000) << "the send was cut before its cap (ms)";
    EXPECT_LE(took_ms.load(), (kCap + kSlack).count()) << "the send ended at its cap (ms)";
    EXPECT_TRUE(broker.closed_by_client()) << "the client closed the connection";
}

// Several senders at once on a slow link: each packet moves, and the
// senders queue for the connection. However long the queue, each send ends
// within the time a packet may take from when it was asked: one that waited
// that long for the senders before it gives up.
TEST_F(MqttClientSlowBroker, SendersQueuedOnASlowLinkEachEndWithinTheCap) {
    constexpr auto kCap = std::chrono::milliseconds(6000);
    ASSERT_NO_FATAL_FAILURE(open(4096, kCap));

    // About 4 KB/s: each packet takes a few seconds, within the cap; the
    // three one after the other take far longer.
    constexpr size_t kSize = 16 * 1024;
    constexpr int kSenders = 3;
    const std::string big(kSize, 's');
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        const auto end = Clock::now() + std::chrono::seconds(40);
        while (!stop.load() && Clock::now() < end)
            if (broker.read_slowly(1024, std::chrono::milliseconds(250), SIZE_MAX, {}, 1000).empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // closed: until told to stop
    });
    std::atomic<int64_t> took_ms[kSenders];
    std::atomic<int> finished{0};
    std::vector<std::thread> senders;
    struct Join {
        Broker &b;
        std::atomic<bool> &stop;
        std::thread &r;
        std::vector<std::thread> &s;
        ~Join() {
            stop = true;
            b.hang_up();
            r.join();
            for (std::thread &t : s) t.join();
        }
    } join{broker, stop, reader, senders};
    for (int i = 0; i < kSenders; ++i) {
        took_ms[i] = -1;
        senders.emplace_back([&, i] {
            const auto began = Clock::now();
            mqtt_publish_async(h, "o", 1, reinterpret_cast<const uint8_t *>(big.data()),
                               static_cast<uint32_t>(big.size()), 120, nullptr, nullptr);
            took_ms[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
            ++finished;
        });
    }
    ASSERT_TRUE(wait_until([&] { return finished.load() == kSenders; }, 30000)) << "every send came back";
    for (int i = 0; i < kSenders; ++i)
        EXPECT_LE(took_ms[i].load(), (kCap + kSlack).count()) << "sender " << i << " ended within the cap (ms)";
}

// The socket takes a QoS-1 publish at once, and the broker reads it slowly,
// as over a throttled link: its PUBACK comes long after the client's probe
// ping, whose answer waits behind the publish. While the broker keeps
// acknowledging the bytes ahead of that answer the connection is alive: it
// is not closed, and the PUBACK reaches the publisher on the first
// connection.
TEST_F(MqttClientSlowBroker, AProbeAnswerBehindAPacketStillMovingKeepsTheConnection) {
    ASSERT_NO_FATAL_FAILURE(open(64 * 1024));
    // About 2 KB/s: far longer than the probe's wait and its answer's.
    constexpr size_t kSize = 20 * 1024;
    const std::string big(kSize, 'z');
    ASSERT_EQ(mqtt_publish_async(h, "o", 1, reinterpret_cast<const uint8_t *>(big.data()),
                                 static_cast<uint32_t>(big.size()), 120, on_tagged, reinterpret_cast<void *>(1)),
              0);
    const auto began = Clock::now();
    Bytes p = broker.read_slowly(512, std::chrono::milliseconds(250), kSize, {}, 60000);
    ASSERT_FALSE(p.empty()) << "the whole packet came on the first connection";
    EXPECT_GT(Clock::now() - began, kSendBound + std::chrono::milliseconds(3000)) << "it took longer than the probe";
    ASSERT_EQ(MQ_PKT_TYPE(p.data()), MQ_PKT_PUBLISH);
    broker.send(puback_for(p));
    ASSERT_FALSE(broker.read_type(MQ_PKT_PINGREQ).empty()) << "the probe ping came after it";
    broker.send({0xD0, 0x00});
    ASSERT_TRUE(wait_until([] {
        for (const auto &t : tagged())
            if (t == std::make_pair(1, 0)) return true;
        return false;
    })) << "its PUBACK came back to the publisher";
    EXPECT_EQ(mqtt_test_connects(h), 1u) << "the connection was never closed";
    EXPECT_EQ(mqtt_get_online(h), 1);
}

// A broker that goes on acknowledging the bytes ahead of the probe ping a
// little at a time, and never answers the ping, keeps the connection no
// longer than the ping's wait and the time a packet may take: the client
// then closes it, though bytes still move.
TEST_F(MqttClientSlowBroker, AProbeAnswerBehindAPacketThatOnlyTricklesEndsAtItsCap) {
    constexpr auto kCap = std::chrono::milliseconds(4000);
    ASSERT_NO_FATAL_FAILURE(open(64 * 1024, kCap));
    // Half a kilobyte a second: the packet alone would take a minute, and
    // some of it is acknowledged within every wait of the probe.
    constexpr size_t kSize = 32 * 1024;
    const std::string big(kSize, 'q');
    const auto began = Clock::now();
    ASSERT_EQ(mqtt_publish_async(h, "o", 1, reinterpret_cast<const uint8_t *>(big.data()),
                                 static_cast<uint32_t>(big.size()), 120, on_tagged, reinterpret_cast<void *>(2)),
              0);
    // The probe goes about 3 s after the publish; its wait is 5 s.
    const auto limit = std::chrono::milliseconds(3000 + 5000) + kCap + kSlack + std::chrono::milliseconds(1000);
    const int read_ms = static_cast<int>((limit + std::chrono::milliseconds(6000)).count());
    std::atomic<bool> whole{false};
    std::thread reader([&] { whole = !broker.read_slowly(512, std::chrono::milliseconds(1000), kSize, {}, read_ms).empty(); });
    struct Join {
        Broker &b;
        std::thread &t;
        ~Join() {
            b.hang_up();
            t.join();
        }
    } join{broker, reader};
    const bool closed = wait_until([&] { return mqtt_get_online(h) == 0; }, read_ms);
    const auto took = Clock::now() - began;
    ASSERT_TRUE(closed) << "the client closed the connection";
    EXPECT_FALSE(whole.load()) << "the whole packet came";
    EXPECT_LE(took, limit) << "the connection was closed once the ping's answer was late by a packet's cap";
    EXPECT_GT(took, kSendBound + std::chrono::milliseconds(3000)) << "not before the probe's own wait";
}

}  // namespace
