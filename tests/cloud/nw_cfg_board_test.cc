// Network configuration in process on the host board: the application's
// Wi-Fi hooks drive the stand-in tools (hostapd, wpa_supplicant, ifconfig),
// the cloud emulator's phone side provisions over the access-point
// listener, and an EZ phone provisions through the air of the Wi-Fi packet
// socket. Timers run on the fake clock.
#include "app_network.h"
#include "app_network_test_hooks.h"
#include "cloud_frame.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "gw_nw_cfg.h"
#include "gw_nw_cfg_test_hooks.h"
#include "kv_storage.h"
#include "lan_agent_test_hooks.h"
#include "lan_protocol.h"
#include "lan_test_ports.h"
#include "lan_keys.h"
#include "platform_test_util.h"
#include "smart_frame.h"
#include "test_tool_delay.h"
#include "timer_task.h"
#include "timer_task_test_hooks.h"
#include "uni_time.h"
#include "wf_basic_intf.h"
#include "wf_nw_cfg_test_hooks.h"
#include "wifi_air.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace wifi_air;
using kova_test::TempBoardRoot;
using kova_test::ToolDelay;
// The hooks run shell tools: generous bounds for a busy machine.
constexpr int kWaitMs = 60000;

const HwlWfOps kHooks = {
    hwl_wf_all_ap_scan,        hwl_wf_release_ap_list,  hwl_wf_set_channel,     hwl_wf_get_curr_channel,
    hwl_wf_set_sniffer,        hwl_wf_get_ip,           hwl_wf_get_mac,         hwl_wf_wk_mode_set,
    hwl_wf_wk_mode_get,        hwl_wf_set_station_connect, hwl_wf_sta_disconnect_ap, hwl_wf_get_conn_ap_rssi,
    hwl_wf_get_station_status, hwl_wf_start_ap,         hwl_wf_stop_ap,         hwl_wf_set_country_code,
};
const uint8_t kDbKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

// The DP commands the application was handed: the kind of command, the
// DP, and the station's local time when it came.
struct AppCmd {
    uint8_t cmd_tp;
    int dpid;
    uint32_t local;
};
std::mutex &g_cmd_mu = *new std::mutex;  // shared with "cmmod", which outlives the tests
std::vector<AppCmd> &g_cmds = *new std::vector<AppCmd>;
void on_dp(const void *p) {
    const auto *c = static_cast<const obj_dp_cmd *>(p);
    std::lock_guard<std::mutex> lk(g_cmd_mu);
    for (uint32_t i = 0; i < c->dps_cnt; ++i) g_cmds.push_back({c->cmd_tp, c->dps[i].dpid, uni_sum_time_get_posix()});
}
std::vector<AppCmd> cmds_of(uint8_t cmd_tp) {
    std::lock_guard<std::mutex> lk(g_cmd_mu);
    std::vector<AppCmd> r;
    for (const AppCmd &c : g_cmds)
        if (c.cmd_tp == cmd_tp) r.push_back(c);
    return r;
}

std::string hex(const uint8_t *b, size_t n) {
    std::string s;
    char t[3];
    for (size_t i = 0; i < n; ++i) std::snprintf(t, sizeof t, "%02x", b[i]), s += t;
    return s;
}

class NwCfgBoard : public testing::Test {
protected:
    static void SetUpTestSuite() {
        platform_test::clock();
        ASSERT_TRUE(lan_test_ports().ok());
        ASSERT_EQ(cmmod_init(), 0);
        ASSERT_EQ(smart_frame_init(), 0);
    }
    void SetUp() override {
        ASSERT_EQ(board_system("insmod /customer/ko/rtl8188f.ko"), 0);
        ASSERT_EQ(board_system("ifconfig wlan0 hw ether 02:11:22:33:3F:A0"), 0);
        wf_set_hwl_ops(&kHooks);
        feed_ = board_host_packet_peer("wlan0");
        ASSERT_GE(feed_, 0);
        int sock = board_packet_socket("wlan0");
        ASSERT_GE(sock, 0);
        char buf[4096];
        while (::recv(sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        ::close(sock);
        gw_cntl_reset_for_test();
        root_.write("/DeviceInfo/kova/.keep", "");
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        wf_nw_wifi_switch_signal_channel_time_set(400);
        // The DHCP client's tries take no time here, not 2 s each.
        root_.write("/.board/dhcp/try-ms", "0\n");
    }
    void TearDown() override {
        // A router still booting answers now: a join under way ends.
        std::remove(root_.host("/.board/dhcp/none").c_str());
        run_until([] { return gw_nw_cfg_joining_for_test() == 0; });
        timer_task_reset_for_test();
        NetTestStopLeaseRetry();
        gw_nw_cfg_release_for_test();
        lan_agent_uninit_for_test();
        gw_dev_list_free_for_test();
        gw_cntl_reset_for_test();
        wf_set_hwl_ops(nullptr);
        kvs_uninit();
        ::close(feed_);
    }
    void start(uint8_t start_mode, uint8_t nc_tp) {
        gw_cntl *g = get_gw_cntl();
        g->cfg_mthd = 0;
        g->start_mode = start_mode;
        g->gw_wsm.nc_tp = nc_tp;
        ASSERT_EQ(gw_nw_cfg_start(), 0);
    }
    std::string state(const std::string &name) const { return root_.read("/.board/" + name); }
    int channel() const {
        const std::string t = state("net/wlan0/channel");
        return t.empty() ? 0 : std::atoi(t.c_str());
    }
    bool air(const std::string &frame, int ch) {
        if (channel() != ch) return false;
        std::string f(8, '\0');
        f[2] = 8;
        f += frame;
        return ::send(feed_, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size());
    }
    // Waits for cond while the fake clock moves on a fifth of a second at a
    // time (the station connect sleeps on it while wpa_supplicant and
    // udhcpc work). The station's own time-outs run on it too: it moves at
    // most twenty times faster than real time, so a busy machine does not
    // see them pass before the work they bound is done.
    template <typename F>
    bool run_until(F cond, int steps = kWaitMs / 10) {
        kova_test::FakeClock &c = platform_test::clock();
        for (int i = 0; i < steps; ++i) {
            if (cond()) return true;
            c.advance_ms(200);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return cond();
    }
    // Waits in real time, the fake clock standing, for the sniffer's
    // decoders to have taken what was sent: the configuration's time-out
    // must not run out while frames still queue for the sniffer thread.
    static bool decoded() {
        for (int i = 0; i < kWaitMs / 10; ++i) {
            WfNwCfgView v;
            if (wf_nw_cfg_test_view(&v) != 0 || v.finished) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // An EZ phone's whole stream (its header parts out of order, then its
    // fields) through the access point "Next door" on channel 6, taken by
    // the sniffer's decoders.
    void ez_phone_sends(const EzPhone &p) {
        std::vector<Ez3> frames;
        for (int part : {2, 0, 1})
            for (const Ez3 &e : p.header(part)) frames.push_back(e);
        for (auto f : {p.ssid_field(), p.pass_field(), p.token_field()}) frames.insert(frames.end(), f.begin(), f.end());
        uint16_t seq = 1;
        const Mac phone = mac(0x01), ap = mac(0xA6, 0x22);
        for (const Ez3 &e : frames) ASSERT_TRUE(air(data_frame(2, mcast(e.d3, e.d4, e.d5), phone, ap, seq++, 90), 6));
        ASSERT_TRUE(decoded());
    }
    // Station joined: access point gone, wpa_supplicant for the SSID,
    // nc_tp 6 and the URL-config step started once.
    void expect_joined(const std::string &ssid) {
        // wpa_supplicant is started in the background: its state comes
        // when the tool has run.
        ASSERT_TRUE(run_until([&] {
            return gw_nw_cfg_url_starts_for_test() >= 1 && state("net/wlan0/essid") == ssid + "\n" &&
                   !state("daemons/wpa_supplicant").empty();
        })) << root_.commands_log();
        EXPECT_EQ(get_gw_cntl()->gw_wsm.nc_tp, 6);
        EXPECT_NE(state("daemons/wpa_supplicant"), "");
        // The SSID is written as its bytes in hex.
        EXPECT_NE(root_.read("/etc/wpa.conf").find("ssid=" + hex(reinterpret_cast<const uint8_t *>(ssid.data()),
                                                                ssid.size())),
                  std::string::npos)
            << root_.read("/etc/wpa.conf");
        EXPECT_EQ(state("net/wlan0/mode"), "Managed\n");
        run_until([] { return false; }, 25);  // the URL-config step comes and goes
        EXPECT_EQ(gw_nw_cfg_url_starts_for_test(), 1u);
    }

    size_t tools_log_size() const { return root_.tools_log().size(); }

    TempBoardRoot root_;
    int feed_ = -1;
};

TEST_F(NwCfgBoard, AccessPointThenCloudEmulatorProvisions) {
    root_.write("/.board/wifi/aps", "22:11:22:33:44:A6 6 50/100 Home\n");
    start(0, NC_TP_AP_CFG);
    ASSERT_TRUE(run_until([&] { return !state("daemons/hostapd").empty(); })) << root_.commands_log();
    EXPECT_EQ(state("net/wlan0/essid"), "Velmorise-3FA0\n");
    EXPECT_EQ(state("net/wlan0/mode"), "Master\n");

    uint8_t key[16];
    lan_keys::ap_cfg_key(key);
    const std::string cmd = std::string("/usr/bin/python3 -B ") + KOVA_SOURCE_DIR +
                            "/tools/cloud/cloud_emu lan --ap-port " + std::to_string(lan_test_ports().ap) +
                            " --timeout 10 --ap-key " + hex(key, 16) +
                            " provision --ssid Home --passwd homepass1 --token AY12345678abcd";
    ASSERT_EQ(std::system(cmd.c_str()), 0);  // NOLINT: a test peer, not the station
    ASSERT_TRUE(run_until([&] { return state("daemons/hostapd").empty(); }))
        << "access point stopped\n" << root_.commands_log();
    expect_joined("Home");
    const gw_wsm &w = get_gw_cntl()->gw_wsm;
    EXPECT_STREQ(w.region, "AY");
    EXPECT_STREQ(w.token, "12345678");
    EXPECT_STREQ(w.reg_key, "abcd");
    EXPECT_EQ(root_.commands_log().find("homepass1"), std::string::npos) << "the password stays out of the log";
}

TEST_F(NwCfgBoard, EzPhoneProvisionsThroughTheAir) {
    root_.write("/.board/wifi/aps", "22:11:22:33:44:A6 6 50/100 Next door\n");
    start(1, NC_TP_SMT_CFG);
    ASSERT_TRUE(run_until([&] { return state("net/wlan0/mode") == "Monitor\n" && channel() == 6; }));
    ASSERT_NO_FATAL_FAILURE(ez_phone_sends(EzPhone{"Next door", "ez-secret1", "EzToken123"}));
    expect_joined("Next door");
    const gw_wsm &w = get_gw_cntl()->gw_wsm;
    EXPECT_STREQ(w.passwd, "ez-secret1");
    EXPECT_STREQ(w.region, "Ez");
    EXPECT_STREQ(w.token, "Token123");
}

// A hop's channel tool hangs while the phone's frames come: the engine
// locks on the access point's channel, the configuration ends and the
// station joins. The hung tool answers only after the join: the radio stays
// on the joined network's channel (the join waits for the hop's tool).
TEST_F(NwCfgBoard, AHopsToolThatHangsPastTheEndLeavesTheJoinedChannel) {
    root_.write("/.board/wifi/aps", "22:11:22:33:44:A1 1 70/100 Home\n22:11:22:33:44:A6 6 50/100 Next door\n");
    const ToolDelay iwconfig{root_, "iwconfig"};
    start(1, NC_TP_SMT_CFG);
    ASSERT_TRUE(run_until([&] { return state("net/wlan0/mode") == "Monitor\n" && channel() == 6; }));
    // The next hop (to 1) hangs in its tool; the radio stays on 6.
    iwconfig.hang(60);
    const size_t logged = tools_log_size();
    ASSERT_TRUE(run_until([&] { return root_.tools_log().find("iwconfig wlan0 channel 1", logged) != std::string::npos; }));
    // The hops run one at a time: the one before has counted.
    const uint32_t runs = wf_nw_cfg_hop_runs_for_test();
    // The tool reads its delay right after it logs itself; later tools run
    // at once while the hung one goes on (it ends when the file goes).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    iwconfig.hang(0);
    ASSERT_EQ(wf_nw_cfg_hop_runs_for_test(), runs) << "the hop's tool did not hang";
    ASSERT_EQ(channel(), 6);
    ASSERT_NO_FATAL_FAILURE(ez_phone_sends(EzPhone{"Next door", "ez-secret1", "EzToken123"}));
    // The configuration's end waits a while for the hop, then leaves it to
    // end alone; the join comes while the tool still hangs (or waits for
    // it).
    ASSERT_TRUE(run_until([] {
        WfNwCfgView v;
        return wf_nw_cfg_test_view(&v) != 0;
    }));
    run_until([&] { return state("net/wlan0/essid") == "Next door\n" && !state("daemons/wpa_supplicant").empty(); },
              300);
    ASSERT_TRUE(iwconfig.answer());  // the hung tool answers
    ASSERT_TRUE(run_until([&] { return wf_nw_cfg_hop_runs_for_test() > runs; })) << "the hop did not end";
    expect_joined("Next door");
    EXPECT_EQ(channel(), 6) << "the radio left the joined network's channel\n" << root_.tools_log().substr(logged);
}

// The phone at first set-up hands over a pass phrase the station cannot
// join with: the frame is refused, the access point keeps listening and
// nothing is stored (a power cut brings provisioning back); the phone's
// next try with the right one is taken.
TEST_F(NwCfgBoard, AccessPointRefusesAnUnusablePassPhraseAndKeepsListening) {
    root_.write("/.board/wifi/aps", "22:11:22:33:44:A6 6 50/100 Home\n");
    start(0, NC_TP_AP_CFG);
    ASSERT_TRUE(run_until([&] { return !state("daemons/hostapd").empty(); })) << root_.commands_log();
    uint8_t key[16];
    lan_keys::ap_cfg_key(key);
    auto provision = [&](const std::string &passwd) {
        const std::string cmd = std::string("/usr/bin/python3 -B ") + KOVA_SOURCE_DIR +
                                "/tools/cloud/cloud_emu lan --ap-port " + std::to_string(lan_test_ports().ap) +
                                " --timeout 10 --ap-key " + hex(key, 16) + " provision --ssid Home --passwd '" +
                                passwd + "' --token AY12345678abcd > /dev/null";
        return std::system(cmd.c_str());  // NOLINT: a test peer, not the station
    };
    for (const char *bad : {"door123", "p\xc3\xa4sswort1"}) {
        SCOPED_TRACE(bad);
        ASSERT_EQ(provision(bad), 0);
    }
    // The datagrams are taken in order: once the good one is, the bad ones
    // were refused before it.
    ASSERT_EQ(provision("homepass1"), 0);
    ASSERT_TRUE(run_until([&] { return state("daemons/hostapd").empty(); }))
        << "the access point still took the right pass phrase\n" << root_.commands_log();
    expect_joined("Home");
    EXPECT_STREQ(get_gw_cntl()->gw_wsm.passwd, "homepass1");
}

// A router change from the phone on the LAN (frame 15): a pass phrase the
// station cannot use is refused with an error answer and changes nothing;
// a network that refuses the join gives way to the old one, whose record
// stayed stored.
TEST_F(NwCfgBoard, RouterChangeFromThePhone) {
    root_.write("/.board/wifi/aps", "22:11:22:33:44:A6 6 50/100 Home\n22:11:22:33:44:B7 11 70/100 Other\n");
    root_.write("/.board/wifi/refuse", "Other\n");
    const char kLocal[] = "0123456789abcdef";
    gw_cntl *g = get_gw_cntl();
    std::strcpy(g->gw_ai.lckey, kLocal);
    std::strcpy(g->gw_wsm.ssid, "Home");
    std::strcpy(g->gw_wsm.passwd, "homepass1");
    g->gw_wsm.stat = 2;
    g->gw_wsm.nc_tp = NC_TP_CONNECT;
    ASSERT_EQ(wd_gw_wsm_write(&g->gw_wsm), 0);
    start(0, NC_TP_CONNECT);
    // The phone calls once the join has ended and the LAN agent listens.
    ASSERT_TRUE(run_until([&] {
        return state("net/wlan0/essid") == "Home\n" && gw_nw_cfg_url_starts_for_test() >= 1 &&
               gw_nw_cfg_joining_for_test() == 0;
    })) << root_.commands_log();
    ASSERT_TRUE(run_until([] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(lan_test_ports().tcp);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        return up;
    })) << "the LAN agent does not listen";
    auto router = [&](const std::string &ssid, const std::string &passwd) {
        const std::string cmd = std::string("/usr/bin/python3 -B ") + KOVA_SOURCE_DIR +
                                "/tools/cloud/cloud_emu lan --port " + std::to_string(lan_test_ports().tcp) +
                                " --timeout 10 --local-key " + kLocal + " router --ssid '" + ssid + "' --passwd '" +
                                passwd + "'";
        std::string out;
        FILE *p = ::popen(cmd.c_str(), "r");  // NOLINT: a test peer, not the station
        if (!p) return out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
        return out;
    };
    const auto wpa_before = root_.read("/etc/wpa.conf");
    for (const std::string &bad : {std::string("short12"), std::string(63, 'a') + "z", std::string("p\xc3\xa4sswort1")}) {
        SCOPED_TRACE(bad);
        const std::string answer = router("KovaTestNet", bad);
        EXPECT_NE(answer.find("\"rc\":1"), std::string::npos) << answer;
        EXPECT_NE(answer.find("ssid or passwd refused"), std::string::npos) << answer;
    }
    run_until([] { return false; }, 25);  // nothing is under way
    gw_wsm st{};
    ASSERT_EQ(wd_gw_wsm_read(&st), 0);
    EXPECT_STREQ(st.ssid, "Home") << "a power cut comes back to the network the station was on";
    EXPECT_STREQ(st.passwd, "homepass1");
    EXPECT_EQ(root_.read("/etc/wpa.conf"), wpa_before);
    EXPECT_EQ(state("net/wlan0/essid"), "Home\n");

    // A well-formed pass phrase the access point refuses: the station tries
    // it, then goes back to its network.
    const size_t joins = root_.commands_log().size();
    const std::string answer = router("Other", "otherpass1");
    EXPECT_NE(answer.find("\"rc\":0"), std::string::npos) << answer;
    ASSERT_TRUE(run_until([&] {
        const std::string later = root_.commands_log().substr(joins);
        size_t n = 0;
        for (size_t at = later.find("wpa_supplicant -B"); at != std::string::npos;
             at = later.find("wpa_supplicant -B", at + 1))
            ++n;
        return n >= 2 && state("net/wlan0/essid") == "Home\n";
    })) << root_.commands_log();
    const std::string wpa = root_.read("/etc/wpa.conf");
    EXPECT_NE(wpa.find("ssid=" + hex(reinterpret_cast<const uint8_t *>("Home"), 4)), std::string::npos) << wpa;
    ASSERT_EQ(wd_gw_wsm_read(&st), 0);
    EXPECT_STREQ(st.ssid, "Home");
    EXPECT_STREQ(st.passwd, "homepass1");
    EXPECT_STREQ(g->gw_wsm.ssid, "Home");
}

// After a power cut the station joins its router while the router still
// boots (its DHCP server does not answer yet). Meanwhile the time is known
// (from the indoor unit), a carer's daily door timer falls due and the
// phone on the LAN orders: the order is carried out at once while the join
// waits for the radio's association, and the timer opens the door in its
// minute while the DHCP client still asks. Once the router answers, the
// join ends and hands over to activation.
TEST_F(NwCfgBoard, TimerAndPhoneOrderAreCarriedOutWhileTheJoinWaitsForTheRouter) {
    root_.write("/.board/wifi/aps", "22:11:22:33:44:A6 6 50/100 Home\n");
    root_.write("/.board/dhcp/none", "");
    root_.write("/.board/dhcp/try-ms", "1000\n");  // the client's 60 tries: a minute
    const char kLocal[] = "0123456789abcdef";
    gw_cntl *g = get_gw_cntl();
    std::strcpy(g->gw_ai.lckey, kLocal);
    std::strcpy(g->gw_if.id, "dev0");
    std::strcpy(g->gw_if.pk, "pk0123456789abcd");
    std::strcpy(g->gw_if.pv, "2.2");
    std::strcpy(g->gw_if.lpv, "3.3");
    cloud_frame_bind_gw(g->gw_if.pv, g->gw_if.lpv, g->gw_ai.lckey);
    std::strcpy(g->gw_wsm.ssid, "Home");
    std::strcpy(g->gw_wsm.passwd, "homepass1");
    g->gw_wsm.stat = 2;
    g->gw_wsm.nc_tp = NC_TP_CONNECT;
    ASSERT_EQ(wd_gw_wsm_write(&g->gw_wsm), 0);
    set_gw_ext_stat(GW_EXT_NORMAL);
    g->app_cbs.dev_obj_dp_cb = on_dp;
    {
        std::lock_guard<std::mutex> lk(g_cmd_mu);
        g_cmds.clear();
    }
    ddi d{};
    std::strcpy(d.id, "dev0");
    ASSERT_EQ(__gw_lc_bind_device(&d, "[{\"id\":1,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}},"
                                      "{\"id\":241,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}}]"),
              0);
    // The time is known, near the phone's own (its orders carry it); the
    // daily timer is for the next minute.
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr)) / 60 * 60 + 21;
    ASSERT_EQ(uni_time_set_posix(now - 3600, 1), 0);
    ASSERT_EQ(uni_time_set_posix(now, 1), 0);
    const uint32_t due_min = uni_sum_time_get_posix() / 60 + 1;
    const std::string stored = "{\"lastFetchTime\":1,\"cnt\":1,\"arr\":[{\"hour\":" + std::to_string(due_min % 1440 / 60) +
                               ",\"min\":" + std::to_string(due_min % 60) +
                               ",\"loop\":1,\"y\":127,\"m\":0,\"d\":0,\"dps\":\"{\\\"241\\\":true}\",\"id\":\"carer\"}]}";
    ASSERT_EQ(wd_common_write("timer_arr", reinterpret_cast<const uint8_t *>(stored.data()),
                              static_cast<uint32_t>(stored.size())),
              0);
    ASSERT_EQ(timer_task_init(10), 0);
    ASSERT_EQ(lan_pro_cntl_init(0), 0);  // as the SDK's start does before the join
    start(0, NC_TP_CONNECT);
    ASSERT_TRUE(platform_test::wait_until([&] { return root_.commands_log().find("wpa_supplicant -B") != std::string::npos; },
                                          30000))
        << root_.commands_log();

    // The join waits for the association (the fake clock stands): the
    // phone's order is carried out.
    const std::string order = std::string("/usr/bin/python3 -B ") + KOVA_SOURCE_DIR + "/tools/cloud/cloud_emu lan --port " +
                              std::to_string(lan_test_ports().tcp) + " --timeout 10 --local-key " + kLocal +
                              " dp '{\"1\":true}'";
    ASSERT_EQ(std::system(order.c_str()), 0);  // NOLINT: a test peer, not the station
    EXPECT_TRUE(platform_test::wait_until([] { return !cmds_of(DP_CMD_LAN).empty(); }, 20000))
        << "the phone's order waited for the join";
    EXPECT_EQ(root_.commands_log().find("udhcpc -iwlan0"), std::string::npos) << "the association was not waited for";

    // The DHCP client asks a router that does not answer yet; the timer's
    // minute comes meanwhile.
    ASSERT_TRUE(run_until([&] { return root_.commands_log().find("udhcpc -iwlan0") != std::string::npos; }))
        << root_.commands_log();
    run_until([&] { return !cmds_of(DP_CMD_TIMER).empty() || uni_sum_time_get_posix() / 60 > due_min; }, 2000);
    const std::vector<AppCmd> timer = cmds_of(DP_CMD_TIMER);
    ASSERT_EQ(timer.size(), 1u) << "the door timer did not act in its minute";
    EXPECT_EQ(timer[0].dpid, 241);
    EXPECT_EQ(timer[0].local / 60, due_min);
    EXPECT_EQ(state("net/wlan0/lease"), "") << "the router answered before the timer's minute";
    EXPECT_EQ(gw_nw_cfg_url_starts_for_test(), 0u);

    // The router answers: the join ends and hands over to activation.
    std::remove(root_.host("/.board/dhcp/none").c_str());
    ASSERT_TRUE(run_until([&] { return gw_nw_cfg_url_starts_for_test() >= 1; })) << root_.commands_log();
    EXPECT_NE(state("net/wlan0/lease"), "");
    EXPECT_EQ(cmds_of(DP_CMD_TIMER).size(), 1u);
    EXPECT_EQ(cmds_of(DP_CMD_LAN).size(), 1u);
}

}  // namespace
