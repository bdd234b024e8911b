// The MQTT client's keep-alive against a real broker (Debian's mosquitto, on
// a loopback port of the test's own, its defaults but for a log of every
// packet): an idle session stays connected for many keep-alive periods, with
// its PINGREQs on time, also while the common module's thread and the
// system timer thread are busy with other work, as on a loaded station.
#include "mosquitto_broker.h"
#include "mqtt_client.h"
#include "mqtt_client_test_hooks.h"
#include "sys_timer.h"
#include "test_ports.h"
#include "test_process.h"
#include "uni_msg_queue.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using kova_test::Child;
using kova_test::count_of;
using kova_test::slurp;
using kova_test::TempDir;
using kova_test::wait_until;

void on_msg(const uint8_t *, uint32_t) {}

// Work that holds a shared thread for a while (a slow upload, a cloud call).
constexpr int kBusyMs = 6000;
void busy_message(msg_data_t *) { std::this_thread::sleep_for(std::chrono::milliseconds(kBusyMs)); }
void busy_timer(uint16_t, void *) { std::this_thread::sleep_for(std::chrono::milliseconds(kBusyMs)); }

class MqttKeepAlive : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(kova_test::start_mosquitto(dir_, &port_, &log_, &broker_));
    }
    void TearDown() override {
        if (h_) release_mqtt_hand(h_);
        broker_.reset();
    }
    void start(uint16_t keep_alive_s) {
        const std::string host = "127.0.0.1:" + std::to_string(port_);
        const char *hosts[] = {host.c_str()};
        mqtt_texts t{"smart/device/in/dev0", "dev0", "dev0", "pass"};
        ASSERT_EQ(create_mqtt_hand(hosts, 1, 1883, 0, &t, keep_alive_s, on_msg, &h_), 0);
        ASSERT_EQ(mqtt_client_start(h_, "mq_keepalive"), 0);
        ASSERT_TRUE(wait_until([&] { return mqtt_get_online(h_) == 1; }, 20000));
    }
    std::string log() const { return slurp(log_); }

    TempDir dir_{"kova-keepalive"};
    uint16_t port_ = 0;
    std::string log_;
    std::unique_ptr<Child> broker_;
    mqtt_hand h_ = nullptr;
};

// Keep-alive 2 s (the broker's patience is 3 s): for 10 s the session is
// idle, 6 s of them with both shared threads held by other work. The
// broker sees PINGREQs all along and never drops the client, which never
// connects again.
TEST_F(MqttKeepAlive, AnIdleSessionStaysConnectedWithItsPingsOnTime) {
    constexpr uint16_t kKeepAliveS = 2;
    constexpr int kIdleS = 10;
    start(kKeepAliveS);
    const auto online = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(online + std::chrono::seconds(2));
    uint16_t id = 0, timer = 0;
    ASSERT_EQ(cmmod_get_free_msgid(&id), 0);
    ASSERT_EQ(cmmod_reg_msgcb(id, busy_message), 0);
    ASSERT_EQ(sys_add_timer(busy_timer, nullptr, &timer), 0);
    ASSERT_EQ(cmmod_post_msg(id, nullptr, 0), 0);
    ASSERT_EQ(sys_start_timer(timer, 1, 0), 0);
    // The idle time is the scenario's length, not a wait for an event.
    std::this_thread::sleep_until(online + std::chrono::seconds(kIdleS));
    const std::string text = log();
    EXPECT_EQ(count_of(text, "exceeded timeout"), 0u) << text;
    EXPECT_EQ(mqtt_get_online(h_), 1);
    EXPECT_EQ(mqtt_test_connects(h_), 1u) << "never connected again";
    // One ping per keep-alive period; a late one or two are allowed for, a
    // broker drop is not.
    EXPECT_GE(count_of(text, "Received PINGREQ from dev0"), static_cast<size_t>(kIdleS / kKeepAliveS - 2)) << text;
    EXPECT_EQ(count_of(text, "New client connected"), 1u) << text;
    sys_delete_timer(timer);  // waits for a callback still running
    cmmod_unreg_msgcb(id);
}

}  // namespace
