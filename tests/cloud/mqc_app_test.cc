// The cloud MQTT application layer against the cloud emulator's mosquitto,
// plain and TLS, with a device activated through the emulator's HTTPS API;
// and against the scripted fake broker for log-in refusals and the CONNECT
// it sees. The emulator and the fake broker run as child processes on
// loopback with ports the kernel chose; each is stopped by its pid.
#include "cloud_frame.h"
#include "cloud_emu_fixture.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "kova_tls.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "mqc_stand_ins.h"
#include "mqtt_client_test_hooks.h"
#include "test_board.h"
#include "test_tool_delay.h"
#include "ws_db.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cloud_emu_test;

const char kUuid[] = "kova-mqc-uuid-0001";
const char kAuth[] = "authkeymqc000001";
int h_rssi(int8_t *r) { return *r = -47, 0; }

std::mutex g_st_mu;
std::vector<int> g_status;
void on_status(uint8_t s) {
    std::lock_guard<std::mutex> lk(g_st_mu);
    g_status.push_back(s);
}
std::vector<int> statuses() {
    std::lock_guard<std::mutex> lk(g_st_mu);
    return g_status;
}

template <size_t N>
void set(char (&dst)[N], const std::string &src) {
    std::memset(dst, 0, N);
    std::strncpy(dst, src.c_str(), N - 1);
}

const uint8_t kDbKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class MqcApp : public testing::Test {
protected:
    static void SetUpTestSuite() {
        g_emu = new Emulator(kUuid, kAuth, "mqc");
        if (!g_emu->start()) ADD_FAILURE() << "the emulator did not start";
        g_ca_pem = slurp(g_emu->act().ca);
    }
    static void TearDownTestSuite() {
        g_emu->stop();
        delete g_emu;
        g_emu = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(g_emu->act().dev_id.empty());
        stand_in::clear();
        {
            std::lock_guard<std::mutex> lk(g_st_mu);
            g_status.clear();
        }
        root_.write("/DeviceInfo/kova/.keep", "");
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        HwlWfOps ops{};
        ops.wk_mode_get = h_mode;
        ops.get_station_status = h_station;
        ops.get_conn_ap_rssi = h_rssi;
        wf_set_hwl_ops(&ops);
        kova_tls_set_ca_cache(load_emu_ca, replace_emu_ca);
    }
    void TearDown() override {
        mqc_test_release();
        mqc_test_set_keep_alive(0);
        mqtt_test_set_backoff_divisor(1);
        mqtt_test_set_backoff_observer(nullptr);
        kova_tls_set_ca_cache(nullptr, nullptr);
        get_gw_cntl()->nw_stat_cb = nullptr;
    }

    // The control block as activation leaves it, with the broker URL kept
    // for TLS or plain.
    void activated(bool tls, const std::string &url = {}, const std::string &sec_key = {}) {
        gw_cntl *gw = get_gw_cntl();
        // The block's lock, as the control block's start-up makes it.
        if (!gw->mutex) {
            ASSERT_EQ(CreateMutexAndInit(&gw->mutex), 0);
        }
        const Activation &a = g_emu->act();
        gw->gw_wsm.stat = 2;
        gw->gw_wsm.nc_tp = 3;
        gw->ext_stat = GW_EXT_NORMAL;
        set(gw->gw_if.id, a.dev_id);
        set(gw->gw_if.pv, "2.2");
        set(gw->gw_if.lpv, "3.3");
        set(gw->gw_ai.key, sec_key.empty() ? a.sec_key : sec_key);
        set(gw->gw_ai.lckey, a.local_key);
        set(gw->gw_ai.mqs_url, tls ? (url.empty() ? a.mqtts_url : url) : "");
        set(gw->gw_ai.mq_url, url.empty() ? a.mqtt_url : url);
        std::memset(gw->gw_ai.s_time_z, 0, sizeof gw->gw_ai.s_time_z);
        cloud_frame_bind_gw(gw->gw_if.pv, gw->gw_if.lpv, gw->gw_ai.lckey);
        ASSERT_EQ(wd_gw_actv_if_write(&gw->gw_ai), 0);
        gw->nw_stat_cb = on_status;
    }

    bool online_after(size_t n_status) {
        return wait_until([&] {
            std::vector<int> s = statuses();
            return s.size() > n_status && s.back() == GNS_MQTT_ONLINE;
        }, 60000);
    }

    void send(const std::string &args) {
        int st = 0;
        const std::string out = g_emu->emu(args, &st);
        ASSERT_EQ(st, 0) << args << ": " << out;
    }

    bool called(const std::string &call, int ms = 30000) {
        return wait_until([&] {
            for (const std::string &c : stand_in::recorded())
                if (c == call) return true;
            return false;
        }, ms);
    }

    kova_test::TempBoardRoot root_;
};

const std::string &dev() { return g_emu->act().dev_id; }

// ---- Plain: log-in, topics, commands, acknowledgements, rows --------------

TEST_F(MqcApp, PlainSessionDeliversCommandsOnceAndAnswersAckIdsFirst) {
    activated(false);
    ASSERT_EQ(mqc_app_init(nullptr), 0);
    ASSERT_EQ(mqc_app_init(nullptr), 0) << "a second start-up is a no-op";
    ASSERT_TRUE(online_after(0));
    EXPECT_EQ(get_mqc_conn_stat(), 1);
    EXPECT_TRUE(called("sync")) << "the DP synchronisation starts at each connection";
    const std::string log = g_emu->mosquitto_log();
    EXPECT_NE(log.find("as " + dev() + " (p1, c1, k60, u'" + dev() + "')"), std::string::npos) << log;
    EXPECT_TRUE(wait_until([&] {
        const std::string l = g_emu->mosquitto_log();
        return l.find(dev() + " 0 smart/device/in/" + dev()) != std::string::npos &&
               l.find(dev() + " 0 /av/d/" + dev()) != std::string::npos;
    })) << g_emu->mosquitto_log();

    Watch watch(dev());
    ASSERT_TRUE(watch.ok());

    // A DP command reaches the engine's queue once, whole, from source MQTT.
    send("dp --ack-id ack-1 " + dev() + " '{\"101\":true,\"108\":\"2\"}'");
    ASSERT_TRUE(wait_until([] { return !stand_in::commands().empty(); }));
    EXPECT_TRUE(watch.has("{\"protocol\":26,\"data\":{\"ackId\":\"ack-1\"}}"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stand_in::commands(),
              std::vector<std::string>{"1 {\"devId\":\"" + dev() + "\",\"dps\":{\"101\":true,\"108\":\"2\"}}"});

    // A command without dps is dropped; its ackId is still answered, as is
    // the ackId of a protocol nobody handles.
    send("send --ack-id ack-2 " + dev() + " 5 '{\"devId\":\"x\"}'");
    send("send --ack-id ack-3 " + dev() + " 77 '{}'");
    EXPECT_TRUE(watch.has("{\"protocol\":26,\"data\":{\"ackId\":\"ack-2\"}}"));
    EXPECT_TRUE(watch.has("{\"protocol\":26,\"data\":{\"ackId\":\"ack-3\"}}"));
    EXPECT_EQ(stand_in::commands().size(), 1u);

    // Row 22: the ackId answer leaves before the handler's own answer.
    send("send --ack-id ack-4 " + dev() + " 22 '{\"reqType\":\"sigQry\"}'");
    const std::string sig = "{\"protocol\":23,\"data\":{\"reqType\":\"sigQry\",\"data\":{\"signal\":-47}}}";
    ASSERT_TRUE(watch.has(sig));
    {
        const std::vector<std::string> m = watch.messages();
        const auto ack = std::find(m.begin(), m.end(), "{\"protocol\":26,\"data\":{\"ackId\":\"ack-4\"}}");
        ASSERT_NE(ack, m.end());
        EXPECT_LT(ack - m.begin(), std::find(m.begin(), m.end(), sig) - m.begin()) << "ackId answered first";
    }
    send("send " + dev() + " 22 '{\"reqType\":\"logQry\",\"uuid\":\"log-77\"}'");
    EXPECT_TRUE(called("upload_log log-77"));
    send("send " + dev() + " 22 '{\"reqType\":\"logQry\",\"uuid\":77}'");  // a number is no uuid

}

// The signal as the station reads it: through iwconfig, here the host
// board's stand-in (which a delay file makes hang).
int h_rssi_tool(int8_t *r) {
    if (board_system("iwconfig wlan0") != 0) return -1;
    return *r = -52, 0;
}

size_t times_in(const std::vector<std::string> &v, const std::string &s) {
    return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

// The signal query's tool hangs: the MQTT client's thread goes on carrying
// out the cloud's orders and answering their ackIds; every query gets its
// answer, in its form, once the tool answers, and the queries that came
// while it hung share its reading.
TEST_F(MqcApp, OrdersAreCarriedOutWhileTheSignalReadingHangs) {
    ASSERT_EQ(board_system("insmod /customer/ko/rtl8188f.ko"), 0);
    HwlWfOps ops{};
    ops.wk_mode_get = h_mode;
    ops.get_station_status = h_station;
    ops.get_conn_ap_rssi = h_rssi_tool;
    wf_set_hwl_ops(&ops);
    const kova_test::ToolDelay iwconfig{root_, "iwconfig"};
    activated(false);
    ASSERT_EQ(mqc_app_init(nullptr), 0);
    ASSERT_TRUE(online_after(0));
    Watch watch(dev());
    ASSERT_TRUE(watch.ok());
    const auto tools = [&] {
        const std::string log = root_.tools_log();
        size_t n = 0;
        for (size_t at = log.find("iwconfig wlan0\n"); at != std::string::npos; at = log.find("iwconfig wlan0\n", at + 1))
            ++n;
        return n;
    };
    const std::string sig = "{\"protocol\":23,\"data\":{\"reqType\":\"sigQry\",\"data\":{\"signal\":-52}}}";
    const auto ack = [](const std::string &id) { return "{\"protocol\":26,\"data\":{\"ackId\":\"" + id + "\"}}"; };

    iwconfig.hang(60);
    send("send --ack-id sig-1 " + dev() + " 22 '{\"reqType\":\"sigQry\"}'");
    ASSERT_TRUE(wait_until([&] { return tools() == 1; })) << "the reading's tool did not start";
    send("send --ack-id sig-2 " + dev() + " 22 '{\"reqType\":\"sigQry\"}'");
    send("dp --ack-id dp-1 " + dev() + " '{\"101\":true}'");
    EXPECT_TRUE(watch.has(ack("dp-1"), 20000)) << "the client's thread waits for the tool";
    EXPECT_TRUE(wait_until([] { return stand_in::commands().size() == 1; }, 20000));
    EXPECT_TRUE(watch.has(ack("sig-2"), 20000));
    EXPECT_EQ(times_in(watch.messages(), sig), 0u);
    EXPECT_EQ(tools(), 1u) << "one reading at a time";

    ASSERT_TRUE(iwconfig.answer());  // the tool answers
    ASSERT_TRUE(wait_until([&] { return times_in(watch.messages(), sig) == 2; }, 30000)) << "both queries answered";
    EXPECT_EQ(tools(), 1u) << "the second query shares the reading";
    send("send " + dev() + " 22 '{\"reqType\":\"sigQry\"}'");
    ASSERT_TRUE(wait_until([&] { return times_in(watch.messages(), sig) == 3; }, 30000));
    EXPECT_EQ(tools(), 2u) << "a later query reads again";
}

TEST_F(MqcApp, RowsForUpgradeSummerTimeAndResetActOnTheirRequests) {
    activated(false);
    ASSERT_EQ(mqc_app_init(nullptr), 0);
    ASSERT_TRUE(online_after(0));

    // Row 15: the upgrade request; while the upgrade runs, messages drop.
    send("send " + dev() + " 15 '{\"firmwareType\":0}'");
    EXPECT_TRUE(called("upgrade 0 ''"));
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_GW_UPGRADE);
    const uint32_t received = mqc_test_recv_count();
    send("dp " + dev() + " '{\"101\":false}'");
    ASSERT_TRUE(wait_until([&] { return mqc_test_recv_count() > received; }));
    set_gw_ext_stat(GW_EXT_NORMAL);
    send("send " + dev() + " 15 '{\"firmwareType\":\"0\"}'");  // a text is no firmware type
    send("send " + dev() + " 15 '{\"firmwareType\":3,\"cid\":\"sub-1\"}'");
    EXPECT_TRUE(called("upgrade 3 'sub-1'"));
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_DEV_UPGRADE);
    // The sub-device's firmware downloads (the upgrade module tells the
    // state's owner so) when an order comes whose check cannot be asked:
    // the upgrade state lasts until the download ends.
    gw_set_upgrade_busy_cb([] { return 1; });
    stand_in::upgrade_info_result = OPRT_COM_ERROR;
    const uint32_t received_before = mqc_test_recv_count();
    send("send " + dev() + " 15 '{\"firmwareType\":1,\"cid\":\"sub-2\"}'");
    EXPECT_TRUE(called("upgrade 1 'sub-2'"));
    // Messages are handled one after another: the order's handler has
    // returned once the next message is received.
    send("send " + dev() + " 99 '{}'");
    EXPECT_TRUE(wait_until([&] { return mqc_test_recv_count() >= received_before + 2; }));
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_DEV_UPGRADE) << "the failed order ended the upgrade state";
    gw_set_upgrade_busy_cb(nullptr);  // the download ended
    stand_in::upgrade_info_result = OPRT_OK;
    set_gw_ext_stat(GW_EXT_NORMAL);
    EXPECT_TRUE(stand_in::commands().empty()) << "the command sent during the upgrade was dropped";
    {
        const std::vector<std::string> c = stand_in::recorded();
        EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const std::string &x) { return x.rfind("upgrade", 0) == 0; }),
                  3);
    }

    // Row 41: the summer-time table is stored and loaded.
    send("send " + dev() + " 41 '{\"dstIntervals\":[[1700000000,1710000000],[1720000000,1730000000]]}'");
    EXPECT_TRUE(called("summer [[1700000000,1710000000],[1720000000,1730000000]]"));
    gw_ai stored{};
    ASSERT_EQ(wd_gw_actv_if_read(&stored), 0);
    EXPECT_STREQ(stored.s_time_z, "[[1700000000,1710000000],[1720000000,1730000000]]");

    // Row 11 last: it disconnects. Without "type" the device is unactivated,
    // a "type" that is not a text counts as absent, "reset_factory" resets.
    const size_t before = statuses().size();
    send("send " + dev() + " 11 '{}'");
    EXPECT_TRUE(called("unactive 1"));
    ASSERT_TRUE(online_after(before)) << "the session comes back after the DISCONNECT";
    const std::vector<std::string> calls = stand_in::recorded();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "unregister 1"), 0);
}

// While the station's firmware is downloaded the cloud's commands drop, but
// its remote reset is carried out, with its ackId answered.
TEST_F(MqcApp, ARemoteResetDuringADownloadIsCarriedOut) {
    activated(false);
    ASSERT_EQ(mqc_app_init(nullptr), 0);
    ASSERT_TRUE(online_after(0));
    Watch watch(dev());
    ASSERT_TRUE(watch.ok());
    set_gw_ext_stat(GW_EXT_GW_UPGRADE);  // as the download keeps it
    const uint32_t received = mqc_test_recv_count();
    send("dp " + dev() + " '{\"101\":false}'");
    ASSERT_TRUE(wait_until([&] { return mqc_test_recv_count() > received; }));
    send("send --ack-id ack-r " + dev() + " 11 '{}'");
    EXPECT_TRUE(called("unactive 1")) << "the reset was dropped";
    EXPECT_TRUE(watch.has("{\"protocol\":26,\"data\":{\"ackId\":\"ack-r\"}}"));
    EXPECT_TRUE(stand_in::commands().empty()) << "the command sent during the download was dropped";
    set_gw_ext_stat(GW_EXT_NORMAL);
}

TEST_F(MqcApp, RegistrationsStopAtTwentyAndTheFirstRowOfAProtocolWins) {
    activated(false);
    ASSERT_EQ(mqc_app_init(nullptr), 0);  // the layer's own nine rows
    static std::atomic<int> first{0}, second{0};
    first = second = 0;
    ASSERT_EQ(mqc_app_register_cb(900, [](cJSON *) { return ++first, OPRT_OK; }), 0);
    ASSERT_EQ(mqc_app_register_cb(900, [](cJSON *) { return ++second, OPRT_OK; }), 0);
    for (uint32_t p = 901; p < 910; ++p) ASSERT_EQ(mqc_app_register_cb(p, [](cJSON *) { return OPRT_OK; }), 0);
    EXPECT_EQ(mqc_app_register_cb(999, [](cJSON *) { return OPRT_OK; }), -2) << "the 21st row";
    EXPECT_EQ(mqc_app_register_cb(901, nullptr), -2);
    ASSERT_TRUE(online_after(0));
    send("send " + dev() + " 900 '{}'");
    ASSERT_TRUE(wait_until([] { return first.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(second.load(), 0);
}

TEST_F(MqcApp, PublishingCallsRefuseBadInputAndOfflineSessions) {
    activated(false);
    // Before start-up everything is offline.
    EXPECT_EQ(get_mqc_conn_stat(), 0);
    EXPECT_EQ(mqc_prot_data_rept_seq(4, "{}"), -916);
    EXPECT_EQ(mqc_upgd_progress_rept_v41(50, nullptr, 0), -916);
    EXPECT_EQ(mqc_upgd_progress_rept_v41(101, nullptr, 0), -2);
    EXPECT_EQ(mqc_get_socket_fd(), -1);
    EXPECT_EQ(mqc_book_wakeup_topic(), -916);
    const uint8_t d[] = "x";
    EXPECT_EQ(mqc_custom_pub_sync(d, 1, "t", 0, 1), -2) << "QoS 0 never completes";
    uint8_t buf[16];
    uint32_t size = 8;
    EXPECT_EQ(mqc_get_wakeup_data(buf, &size), -2);
    size = 16;
    ASSERT_EQ(mqc_get_wakeup_data(buf, &size), 0);
    ASSERT_EQ(size, 9u);
    uint32_t crc = 0;
    gw_local_key_crc(&crc);
    const uint8_t want[9] = {'0', 7, 0, 1, 'w', uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    EXPECT_EQ(std::memcmp(buf, want, 9), 0);

    ASSERT_EQ(mqc_app_init(nullptr), 0);
    ASSERT_TRUE(online_after(0));
    Watch watch(dev());
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(mqc_door_bell_answer(std::string(128, 'a').c_str()), -2) << "longer than 127";
    EXPECT_EQ(mqc_door_bell_answer("{\"a\":1"), -2) << "not a JSON object";
    EXPECT_EQ(mqc_door_bell_answer("{\"answer\":\"ok\\\"\"}"), 0);
    EXPECT_EQ(mqc_log_notify("u", "b", std::string(120, 'p').c_str(), "file.txt", "txt"), -2);
    EXPECT_EQ(mqc_log_notify(nullptr, "b", "p", "f", "txt"), -2);
    EXPECT_EQ(mqc_log_notify("u\"1", "b", "p", "f", "txt"), 0);
    EXPECT_EQ(mqc_upgd_progress_rept_v41(50, nullptr, 0), 0);
    EXPECT_EQ(mqc_custom_pub_sync(reinterpret_cast<const uint8_t *>("{\"k\":1}"), 7,
                                  ("smart/device/out/" + dev()).c_str(), 1, 10),
              0)
        << "the broker's PUBACK completes it";
    EXPECT_TRUE(watch.has("{\"protocol\":308,\"data\":{\"answer\":\"ok\\\"\"}}"));
    EXPECT_TRUE(watch.has("{\"protocol\":45,\"data\":{\"success\":true,\"devId\":\"" + dev() +
                          "\",\"logUrl\":\"p/f\",\"logSuf\":\"txt\",\"uuid\":\"u\\\"1\",\"bucket\":\"b\"}}"));
    EXPECT_TRUE(watch.has("{\"protocol\":16,\"data\":{\"progress\":\"50\",\"firmwareType\":0}}"));
    EXPECT_GE(mqc_get_socket_fd(), 0);
}

// ---- TLS -------------------------------------------------------------------

TEST_F(MqcApp, TlsSessionIdleLongerThanItsPingsAndReadTimeOutsStaysOneConnection) {
    // The 70 s of a 60-second keep-alive, scaled down: keep-alive 12 s and
    // 27 s of silence hold two pings and, between them, reads that end in
    // the TLS adapter's 10-second time-out with nothing received.
    mqc_test_set_keep_alive(12);
    activated(true);
    ASSERT_EQ(mqc_app_init(nullptr), 0);
    ASSERT_TRUE(online_after(0));
    EXPECT_NE(g_emu->mosquitto_log().find("(p1, c1, k12, u'" + dev() + "')"), std::string::npos);
    const size_t connects = count_of(g_emu->mosquitto_log(), "as " + dev() + " (p1");
    std::this_thread::sleep_for(std::chrono::seconds(27));  // the idle span itself
    EXPECT_EQ(mqtt_test_connects(mqc_test_hand()), 1u);
    EXPECT_EQ(count_of(g_emu->mosquitto_log(), "as " + dev() + " (p1"), connects);
    EXPECT_EQ(statuses(), std::vector<int>{GNS_MQTT_ONLINE});
    send("dp " + dev() + " '{\"1\":true}'");
    EXPECT_TRUE(wait_until([] { return stand_in::commands().size() == 1; }));
}

// ---- The network poll beside the link's own reports --------------------------

// What the link does between the poll's read of it and its report: the
// broker stops (the link says "offline") or starts again (the link says
// "online"); the hook waits for the link's own report.
struct LinkTurn {
    uint8_t poll_found;  // the status the poll found before the turn
    const char *broker;  // what the broker does meanwhile
    int link_says;       // the link's report
    int poll_reports;    // what the poll must then report
};
const LinkTurn *g_turn = nullptr;
std::atomic<bool> g_turn_done{false};

void turn_link_before_report(uint8_t s) {
    if (!g_turn || s != g_turn->poll_found || g_turn_done.exchange(true)) return;
    int st = 0;
    const size_t n = statuses().size();
    g_emu->emu(std::string("broker ") + g_turn->broker, &st);
    wait_until([&] {
        std::vector<int> v = statuses();
        return v.size() > n && v.back() == g_turn->link_says;
    }, 60000);
}

// A poll reads the MQTT link, then the link goes down (or comes back) and
// says so before the poll reports: the poll's report follows the link's and
// tells the link as it is now, so the station does not end "online" with
// the link down.
TEST_F(MqcApp, NetworkPollReportsTheLinkAsItIsAfterTheLinksOwnReport) {
    gw_cntl_reset_for_test();
    mqtt_test_set_backoff_divisor(20);
    activated(false);
    ASSERT_EQ(mqc_app_init(nullptr), 0);
    ASSERT_TRUE(online_after(0));
    gw_nw_stat_set_before_report_for_test(turn_link_before_report);
    struct Unhook {
        ~Unhook() {
            gw_nw_stat_set_before_report_for_test(nullptr);
            g_turn = nullptr;
            int st = 0;
            g_emu->emu("broker start", &st);
        }
    } unhook;
    const LinkTurn turns[] = {
        {GNS_CLOUD, "stop", GNS_MQTT_OFFLINE, GNS_LAN_ONLY},
        {GNS_LAN_ONLY, "start", GNS_MQTT_ONLINE, GNS_CLOUD},
    };
    std::vector<int> want{GNS_MQTT_ONLINE};
    for (const LinkTurn &t : turns) {
        SCOPED_TRACE(t.broker);
        g_turn = &t;
        g_turn_done = false;
        gw_nw_stat_poll();
        ASSERT_TRUE(g_turn_done.load()) << "the poll did not find " << int(t.poll_found);
        want.push_back(t.link_says);
        want.push_back(t.poll_reports);
        ASSERT_EQ(statuses(), want);
        EXPECT_EQ(get_mqc_conn_stat(), t.link_says == GNS_MQTT_ONLINE ? 1 : 0);
    }
}

// ---- Broker outage -----------------------------------------------------------

std::mutex g_bo_mu;
struct Backoff {
    Clock::time_point at;
    uint32_t fail, ms;
};
std::vector<Backoff> g_backoffs;
void on_backoff(uint32_t fail, uint32_t ms) {
    std::lock_guard<std::mutex> lk(g_bo_mu);
    g_backoffs.push_back({Clock::now(), fail, ms});
}
std::atomic<int> g_blocker{0};  // 1 handler waiting, 2 broker stopped
std::atomic<int> g_qos1_result{1};
void qos1_done(op_ret r, void *) { g_qos1_result = r; }
op_ret blocker(cJSON *) {
    // Holds the task thread until the broker is gone, then publishes at
    // QoS 1 on the connection that the task has not yet seen close.
    g_blocker = 1;
    wait_until([] { return g_blocker.load() == 2; }, 60000);
    const std::string topic = "smart/device/out/" + dev();
    return mqc_custom_pub_async(reinterpret_cast<const uint8_t *>("{\"late\":1}"), 10, topic.c_str(), 1, 60,
                                qos1_done, nullptr);
}

TEST_F(MqcApp, BrokerOutageOf20sIsRiddenOutWithoutLosingTheActivation) {
    activated(true);
    mqtt_test_set_backoff_observer(on_backoff);
    {
        std::lock_guard<std::mutex> lk(g_bo_mu);
        g_backoffs.clear();
    }
    g_blocker = 0;
    g_qos1_result = 1;
    ASSERT_EQ(mqc_app_register_cb(990, blocker), 0);
    ASSERT_EQ(mqc_app_init(nullptr), 0);
    ASSERT_TRUE(online_after(0));
    const std::string db_before = root_.read("/DeviceInfo/kova/kova_user.db");
    const size_t subs_before = count_of(g_emu->mosquitto_log(), dev() + " 0 smart/device/in/" + dev());

    send("send " + dev() + " 990 '{}'");
    ASSERT_TRUE(wait_until([] { return g_blocker.load() == 1; }));
    send("broker stop");
    const auto stopped = Clock::now();
    g_blocker = 2;
    ASSERT_TRUE(wait_until([] { return !statuses().empty() && statuses().back() == GNS_MQTT_OFFLINE; }));
    EXPECT_EQ(get_mqc_conn_stat(), 0);
    EXPECT_EQ(mqc_prot_data_rept_seq(4, "{}"), -916);
    // The broker stays away 20 s.
    std::this_thread::sleep_until(stopped + std::chrono::seconds(20));
    // The publication pending on the lost connection is neither failed nor
    // forgotten while the client tries to connect again.
    EXPECT_EQ(g_qos1_result.load(), 1);
    send("broker start");
    ASSERT_TRUE(wait_until([] { return statuses().back() == GNS_MQTT_ONLINE; }, 60000));
    // It goes again on the new connection, and the broker acknowledges it.
    EXPECT_TRUE(wait_until([] { return g_qos1_result.load() == 0; })) << g_qos1_result.load();
    EXPECT_EQ(statuses(), (std::vector<int>{GNS_MQTT_ONLINE, GNS_MQTT_OFFLINE, GNS_MQTT_ONLINE}));
    EXPECT_TRUE(wait_until([&] {
        return count_of(g_emu->mosquitto_log(), dev() + " 0 smart/device/in/" + dev()) > subs_before;
    })) << "the topics are subscribed again";
    send("dp " + dev() + " '{\"101\":true}'");
    EXPECT_TRUE(wait_until([] { return stand_in::commands().size() == 1; })) << "a later command arrives";

    // Every pause was drawn from 1 s up to 5 s + 1 s per failure so far, and
    // the next attempt waited for it.
    std::vector<Backoff> bo;
    {
        std::lock_guard<std::mutex> lk(g_bo_mu);
        bo = g_backoffs;
    }
    ASSERT_GE(bo.size(), 3u) << "the client kept trying during the outage";
    for (size_t i = 0; i < bo.size(); ++i) {
        EXPECT_GE(bo[i].ms, 1000u);
        EXPECT_LT(bo[i].ms, 1000u * (bo[i].fail + 6));
        if (i + 1 < bo.size()) {
            EXPECT_GE(bo[i + 1].at - bo[i].at, std::chrono::milliseconds(bo[i].ms) - std::chrono::milliseconds(50));
        }
    }
    // Nothing reset the device: no unactivation, no reboot, the store as it was.
    EXPECT_TRUE(stand_in::recorded().size() == 1 || stand_in::recorded().size() == 2);  // "sync" per connection
    for (const std::string &c : stand_in::recorded()) EXPECT_EQ(c, "sync");
    EXPECT_EQ(get_gw_cntl()->gw_wsm.stat, 2);
    EXPECT_FALSE(std::ifstream(root_.host("/run/reboot.log")).good());
    EXPECT_EQ(root_.read("/DeviceInfo/kova/kova_user.db"), db_before);
}

// ---- Fake broker: the CONNECT it sees, and refusals --------------------------

class FakeBroker {
public:
    explicit FakeBroker(const std::string &connack) {
        char tmpl[] = "/tmp/mqc-fake-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        child_ = std::make_unique<Child>(std::vector<std::string>{kPy, "-B", kSrc + "/tools/cloud/fake_broker.py",
                                                                  "--connack", connack, "--ready-file",
                                                                  dir_ + "/port"},
                                         dir_ + "/out");
        wait_until([&] { return !slurp(dir_ + "/port").empty(); });
        port_ = std::atoi(slurp(dir_ + "/port").c_str());
    }
    ~FakeBroker() {
        child_->stop();
        run("rm -rf " + dir_);
    }
    int port() const { return port_; }
    std::vector<std::string> connects() const {
        std::vector<std::string> v;
        std::istringstream in(slurp(dir_ + "/out"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] == '{') v.push_back(line);
        return v;
    }

private:
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<Child> child_;
};

TEST_F(MqcApp, LogInCarriesTheDerivedPasswordAndThirdRefusalAsksForDeletion) {
    FakeBroker fb("5,5,5,5,0");
    ASSERT_GT(fb.port(), 0);
    mqtt_test_set_backoff_divisor(20);
    stand_in::delete_status = -1;  // the first question fails: nothing is reset
    // How many log-ins the broker had refused when the question was asked.
    std::mutex mu;
    std::vector<size_t> asked_at;
    stand_in::on_delete_status = [&] {
        std::lock_guard<std::mutex> lk(mu);
        asked_at.push_back(fb.connects().size());
        if (asked_at.size() == 2) stand_in::delete_status = 2;
    };
    activated(false, "localhost:" + std::to_string(fb.port()), "0123456789abcdef");
    ASSERT_EQ(mqc_app_init(nullptr), 0);
    ASSERT_TRUE(wait_until([] { return stand_in::delete_status_asked.load() == 2; }));
    {
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(asked_at, (std::vector<size_t>{3, 4})) << "asked from the third refusal on";
    }
    EXPECT_TRUE(called("unregister 0")) << "the fourth refusal and a deletion answer";
    ASSERT_TRUE(online_after(0)) << "the fifth log-in is accepted";
    const std::vector<std::string> c = fb.connects();
    ASSERT_GE(c.size(), 5u);
    cJSON *js = cJSON_Parse(c[0].c_str());
    EXPECT_EQ(json_str(js, "protocol"), "MQIsdp");
    EXPECT_EQ(json_str(js, "clientId"), dev());
    EXPECT_EQ(json_str(js, "user"), dev());
    EXPECT_EQ(json_str(js, "password"), "61035123906e58e0");
    cJSON_Delete(js);
    const std::vector<std::string> calls = stand_in::recorded();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "unactive 0"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "unregister 0"), 1) << "only the deletion answer resets";
    mqc_test_release();
    stand_in::on_delete_status = nullptr;
}

}  // namespace
