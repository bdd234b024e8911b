// The MQTT client's QoS-1 messages through a connection that died silently:
// the station reaches Debian's mosquitto (its defaults but for a log of
// every packet) through the tests' fault proxy, which makes the open
// connection go silent both ways with no FIN while new connections pass,
// as a router restart or a NAT that forgot its mapping does. A phone's
// client subscribes on the broker directly and counts what arrives. Rings
// published into the dead connection reach the phone within seconds of
// their press, once each and in press order, however their slots lie; the
// same again on the next connection when that one dies too.
#include "fault_proxy.h"
#include "mosquitto_broker.h"
#include "mqtt_client.h"
#include "mqtt_client_test_hooks.h"
#include "test_ports.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using kova_test::Child;
using kova_test::count_of;
using kova_test::slurp;
using kova_test::TempDir;
using kova_test::wait_until;

const char kOut[] = "smart/device/out/dev0";

struct Arrival {
    std::string text;
    Clock::time_point at;
};
std::mutex g_mu;
std::vector<Arrival> g_phone;      // what the phone's client got, in order
std::vector<std::pair<std::string, int>> g_done;  // the station's completions

void on_phone(const uint8_t *p, uint32_t len) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_phone.push_back({std::string(reinterpret_cast<const char *>(p), len), Clock::now()});
}
void on_station(const uint8_t *, uint32_t) {}
void on_done(op_ret r, void *arg) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_done.emplace_back(static_cast<const char *>(arg), r);
}
std::atomic<int> g_backoffs{0};  // back-off pauses drawn by any client
void on_backoff(uint32_t, uint32_t) { ++g_backoffs; }
int done_of(const std::string &what) {
    std::lock_guard<std::mutex> lk(g_mu);
    for (const auto &d : g_done)
        if (d.first == what) return d.second;
    return 1;  // not completed
}

class MqttDeadLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(kova_test::start_mosquitto(dir_, &port_, &log_, &broker_));
        proxy_.reset(new kova_test::FaultProxy(port_));
        ASSERT_NE(proxy_->port(), 0);
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_phone.clear();
            g_done.clear();
        }
        const std::string direct = "127.0.0.1:" + std::to_string(port_), front = proxy_->address();
        const char *phone_hosts[] = {direct.c_str()}, *station_hosts[] = {front.c_str()};
        mqtt_texts pt{kOut, "phone0", "phone0", "pass"};
        ASSERT_EQ(create_mqtt_hand(phone_hosts, 1, 1883, 0, &pt, 60, on_phone, &phone_), 0);
        ASSERT_EQ(mqtt_client_start(phone_, "mq_phone"), 0);
        mqtt_texts st{"smart/device/in/dev0", "dev0", "dev0", "pass"};
        ASSERT_EQ(create_mqtt_hand(station_hosts, 1, 1883, 0, &st, 60, on_station, &station_), 0);
        ASSERT_EQ(mqtt_client_start(station_, "mq_station"), 0);
        ASSERT_TRUE(wait_until([&] { return mqtt_get_online(phone_) == 1 && mqtt_get_online(station_) == 1; }, 20000));
    }
    void TearDown() override {
        if (station_) release_mqtt_hand(station_);
        if (phone_) release_mqtt_hand(phone_);
        proxy_.reset();
        broker_.reset();
    }
    // The station's client again, with this keep-alive.
    void restart_station(uint16_t keep_alive_s) {
        release_mqtt_hand(station_);
        station_ = nullptr;
        const std::string front = proxy_->address();
        const char *station_hosts[] = {front.c_str()};
        mqtt_texts st{"smart/device/in/dev0", "dev0", "dev0", "pass"};
        ASSERT_EQ(create_mqtt_hand(station_hosts, 1, 1883, 0, &st, keep_alive_s, on_station, &station_), 0);
        ASSERT_EQ(mqtt_client_start(station_, "mq_station"), 0);
        ASSERT_TRUE(wait_until([&] { return mqtt_get_online(station_) == 1; }, 20000));
    }
    Clock::time_point press(const char *text, uint32_t timeout_s = MQTT_QOS1_UNTIL_ACKED) {
        const Clock::time_point at = Clock::now();
        EXPECT_EQ(mqtt_publish_async(station_, kOut, 1, reinterpret_cast<const uint8_t *>(text),
                                     static_cast<uint32_t>(std::strlen(text)), timeout_s, on_done,
                                     const_cast<char *>(text)),
                  0)
            << text;
        return at;
    }

    TempDir dir_{"kova-deadlink"};
    uint16_t port_ = 0;
    std::string log_;
    std::unique_ptr<Child> broker_;
    std::unique_ptr<kova_test::FaultProxy> proxy_;
    mqtt_hand phone_ = nullptr, station_ = nullptr;
};

// Two rounds, each on a connection that goes silent just before: a message
// with a 1-s time-out takes the first slot and gives it up, the first ring
// takes the second slot, the second ring (pressed 1.7 s later) the first
// slot again. Each ring reaches the phone within 20 s of its press, once,
// in press order, marked as a duplicate where it went again; the time-out
// message, lost in the silence, never arrives.
TEST_F(MqttDeadLink, RingsIntoASilentlyDeadConnectionArriveWithinSecondsInPressOrder) {
    struct Round {
        const char *lost, *first, *second;
    };
    const Round rounds[] = {{"lost-1", "ring-1", "ring-2"}, {"lost-2", "ring-3", "ring-4"}};
    constexpr auto kLate = std::chrono::seconds(20);
    std::vector<std::pair<std::string, Clock::time_point>> pressed;
    for (const Round &r : rounds) {
        SCOPED_TRACE(r.first);
        const uint32_t connects = mqtt_test_connects(station_);
        proxy_->hush();
        press(r.lost, 1);
        pressed.emplace_back(r.first, press(r.first));
        ASSERT_TRUE(wait_until([&] { return done_of(r.lost) != 1; }, 10000)) << "the 1-s message gives up its slot";
        EXPECT_EQ(done_of(r.lost), -926);
        std::this_thread::sleep_until(pressed.back().second + std::chrono::milliseconds(1700));
        pressed.emplace_back(r.second, press(r.second));
        ASSERT_TRUE(wait_until([&] { return done_of(r.second) != 1; }, 25000)) << "the second ring is acknowledged";
        EXPECT_EQ(done_of(r.first), 0);
        EXPECT_EQ(done_of(r.second), 0);
        EXPECT_EQ(mqtt_test_connects(station_), connects + 1) << "one new connection";
    }
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_phone.size() >= pressed.size();
    }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a duplicate would follow at once
    std::lock_guard<std::mutex> lk(g_mu);
    ASSERT_EQ(g_phone.size(), pressed.size()) << "each ring once, nothing lost in the silence arrives";
    for (size_t i = 0; i < pressed.size(); ++i) {
        SCOPED_TRACE(pressed[i].first);
        EXPECT_EQ(g_phone[i].text, pressed[i].first) << "press order";
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(g_phone[i].at - pressed[i].second);
        EXPECT_LT(late, kLate) << late.count() << " ms after its press";
    }
    const std::string text = slurp(log_);
    EXPECT_NE(text.find("Received PUBLISH from dev0 (d1, q1"), std::string::npos) << "sent again as a duplicate\n"
                                                                                  << text;
}

}  // namespace

namespace {

// The keep-alive (6 s) falls due while the ping asked by an unacknowledged
// ring waits for its answer: the connection goes silent and the ring goes
// just after a PINGRESP and a PUBACK, so the ring's ping goes about 3 s
// later and the keep-alive's 6 s later. The keep-alive does not put off
// that ping's deadline, and the connection that carried traffic is opened
// again at once, with no back-off: the ring reaches the phone within 20 s
// of its press, once.
TEST_F(MqttDeadLink, AKeepAliveDueWhileTheRingsPingWaitsPutsNothingOff) {
    restart_station(6);
    const std::string pong = "Sending PINGRESP to dev0";
    const size_t pongs = count_of(slurp(log_), pong);
    ASSERT_TRUE(wait_until([&] { return count_of(slurp(log_), pong) > pongs; }, 20000)) << slurp(log_);
    press("warm");  // its PUBACK comes behind the PINGRESP: the station has both
    ASSERT_TRUE(wait_until([&] { return done_of("warm") != 1; }, 10000));
    ASSERT_EQ(done_of("warm"), 0);
    const uint32_t connects = mqtt_test_connects(station_);
    g_backoffs = 0;
    mqtt_test_set_backoff_observer(on_backoff);
    proxy_->hush();
    const Clock::time_point at = press("ring-k");
    const bool acked = wait_until([&] { return done_of("ring-k") != 1; }, 25000);
    mqtt_test_set_backoff_observer(nullptr);
    ASSERT_TRUE(acked) << "the ring is acknowledged on a new connection";
    EXPECT_EQ(done_of("ring-k"), 0);
    EXPECT_EQ(mqtt_test_connects(station_), connects + 1) << "one new connection";
    EXPECT_EQ(g_backoffs.load(), 0) << "a path that died is no failing broker: no back-off";
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_phone.size() >= 2;
    }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a duplicate would follow at once
    std::lock_guard<std::mutex> lk(g_mu);
    ASSERT_EQ(g_phone.size(), 2u);
    EXPECT_EQ(g_phone[1].text, "ring-k");
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(g_phone[1].at - at);
    EXPECT_LT(late, std::chrono::seconds(20)) << late.count() << " ms after its press";
}

}  // namespace
