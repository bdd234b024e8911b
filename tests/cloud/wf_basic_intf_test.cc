// The Wi-Fi basic interface over a hook table of the test's own, and the
// AirKiss LAN packets. The device side of the namespace test
// (ak_lan_netns_test.py) is the last case here.
#include "ak_lan_protocol.h"
#include "wf_basic_intf.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The record shared by the hooks below and the tests. Each hook in kOps adds its name, some with
// an argument, so a test can compare the whole sequence of calls, or see from an empty list that
// the layer refused a request before reaching its hook.
std::vector<std::string> g_calls;

void call(const std::string &c) { g_calls.push_back(c); }

int h_scan(ApScanRecord **l, uint32_t *n) {
    // Static so that the list handed out stays valid after the return; h_release therefore has
    // nothing to free.
    static ApScanRecord t[1];
    *l = t;
    *n = 1;
    call("scan");
    return 0;
}
// The hooks from here on use the comma operator: the call is logged first and the last operand is
// the result.
int h_release(ApScanRecord *) { return call("release"), 0; }
int h_set_channel(uint8_t c) { return call("set_channel " + std::to_string(c)), 0; }
int h_get_channel(uint8_t *c) { return *c = 9, call("get_channel"), 0; }
// Mode 7 is the one value that fails, which gives the sniffer test a refusal on demand.
int h_sniffer(int on, wf_sniffer_cb) { return call("sniffer " + std::to_string(on)), on == 7 ? -1 : 0; }
int h_get_ip(int m, WifiIpInfo *ip) { return std::strcpy(ip->ip, "1.2.3.4"), call("get_ip " + std::to_string(m)), 0; }
int h_get_mac(int, uint8_t *mac) { return mac[0] = 2, call("get_mac"), 0; }
int h_mode_set(int m) { return call("mode_set " + std::to_string(m)), 0; }
int h_mode_get(int *m) { return *m = 3, call("mode_get"), 0; }
// Fails on purpose with a code the layer also uses for bad arguments; the logged line shows which
// of the two answered.
int h_connect(const char *s, const char *) { return call(std::string("connect ") + s), -2; }
int h_disconnect() { return call("disconnect"), 0; }
int h_rssi(int8_t *r) { return *r = 55, call("rssi"), 0; }
int h_status(int *s) { return *s = WSS_GOT_IP, call("status"), 0; }
int h_start_ap(const WfApCfg *c) { return call(std::string("start_ap ") + c->ssid), 0; }
int h_stop_ap() { return call("stop_ap"), -1; }
int h_country(const char *c) { return call(std::string("country ") + c), 0; }

// Filled by position, so the order must follow the members of HwlWfOps. Some hooks share a
// signature, such as h_mode_get and h_status, and swapping those would still compile.
const HwlWfOps kOps = {h_scan,     h_release, h_set_channel, h_get_channel, h_sniffer, h_get_ip,
                       h_get_mac,  h_mode_set, h_mode_get,   h_connect,     h_disconnect, h_rssi,
                       h_status,   h_start_ap, h_stop_ap,    h_country};

// Serves just as an address to compare; the tests do not call it.
void frame_cb(const uint8_t *, uint16_t) {}

class WfBasicIntf : public testing::Test {
protected:
    // The list is global, so the calls of an earlier test have to be cleared first.
    void SetUp() override {
        g_calls.clear();
        wf_set_hwl_ops(&kOps);
    }
    // Takes the table out again, so that later tests start without hooks.
    void TearDown() override { wf_set_hwl_ops(nullptr); }
};

// Passes a null pointer through each wrapper in the table. The -2 must come from the layer itself,
// as the empty call list at the end proves.
TEST_F(WfBasicIntf, MissingPointersAreRefusedWithoutTheHook) {
    // std::function lets wrappers with different parameters share one table.
    const std::vector<std::pair<const char *, std::function<int()>>> cases = {
        {"scan list", [] { uint32_t n; return wf_all_ap_scan(nullptr, &n); }},
        {"scan count", [] { ApScanRecord *l; return wf_all_ap_scan(&l, nullptr); }},
        {"release", [] { return wf_release_ap_list(nullptr); }},
        {"channel", [] { return wf_get_curr_channel(nullptr); }},
        {"ip", [] { return wf_get_ip(0, nullptr); }},
        {"mac", [] { return wf_get_mac(0, nullptr); }},
        {"mode", [] { return wf_wk_mode_get(nullptr); }},
        {"ssid", [] { return wf_set_station_connect(nullptr, "p"); }},
        {"password", [] { return wf_set_station_connect("s", nullptr); }},
        {"rssi", [] { return wf_get_conn_ap_rssi(nullptr); }},
        {"status", [] { return wf_get_station_status(nullptr); }},
        {"ap record", [] { return wf_start_ap(nullptr); }},
        {"country", [] { return wf_set_country_code(nullptr); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second(), -2);
    }
    EXPECT_TRUE(g_calls.empty());
}

// Calls the wrappers in a fixed order and checks the values the hooks wrote. The comparison at the
// end then proves that the arguments arrived and that each wrapper made exactly one hook call.
TEST_F(WfBasicIntf, EveryCallReachesItsHookWithItsResult) {
    ApScanRecord *l = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(wf_all_ap_scan(&l, &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(wf_release_ap_list(l), 0);
    EXPECT_EQ(wf_set_channel(6), 0);
    uint8_t ch = 0;
    EXPECT_EQ(wf_get_curr_channel(&ch), 0);
    EXPECT_EQ(ch, 9);
    WifiIpInfo ip{};
    EXPECT_EQ(wf_get_ip(0, &ip), 0);
    EXPECT_STREQ(ip.ip, "1.2.3.4");
    uint8_t mac[6] = {};
    EXPECT_EQ(wf_get_mac(2, mac), 0);
    EXPECT_EQ(wf_wk_mode_set(WWM_SOFTAP), 0);
    int mode = 0;
    EXPECT_EQ(wf_wk_mode_get(&mode), 0);
    EXPECT_EQ(mode, WWM_SOFTAP);
    // The hook's own -2 comes back unchanged; "connect home" in the list shows that the request
    // got through.
    EXPECT_EQ(wf_set_station_connect("home", "secret123"), -2);
    EXPECT_EQ(wf_sta_disconnect_ap(), 0);
    int8_t rssi = 0;
    EXPECT_EQ(wf_get_conn_ap_rssi(&rssi), 0);
    EXPECT_EQ(rssi, 55);
    int st = 0;
    EXPECT_EQ(wf_get_station_status(&st), 0);
    EXPECT_EQ(st, WSS_GOT_IP);
    WfApCfg cfg{};
    std::strcpy(cfg.ssid, "Velmorise-3FA0");
    EXPECT_EQ(wf_start_ap(&cfg), 0);
    // A hook's failure is passed on as well, not turned into success.
    EXPECT_EQ(wf_stop_ap(), -1);
    EXPECT_EQ(wf_set_country_code("EU"), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"scan", "release", "set_channel 6", "get_channel", "get_ip 0",
                                                 "get_mac", "mode_set 3", "mode_get", "connect home", "disconnect",
                                                 "rssi", "status", "start_ap Velmorise-3FA0", "stop_ap",
                                                 "country EU"}));
}

TEST_F(WfBasicIntf, SnifferCallbackRememberedOnlyOnSuccess) {
    EXPECT_EQ(wf_set_sniffer(1, frame_cb), 0);
    EXPECT_EQ(wf_get_sniffer_cb(), &frame_cb);
    // The hook refuses mode 7, so the null callback given with it must not replace frame_cb.
    EXPECT_EQ(wf_set_sniffer(7, nullptr), -1);
    EXPECT_EQ(wf_get_sniffer_cb(), &frame_cb);
    // A null callback is accepted when the hook succeeds, and that clears the remembered one.
    EXPECT_EQ(wf_set_sniffer(0, nullptr), 0);
    EXPECT_EQ(wf_get_sniffer_cb(), nullptr);
}

// Does without the fixture, which would install kOps. A missing hook gives -1.
TEST(WfBasicIntfNoHooks, CallsFailUntilTheApplicationInstallsThem) {
    wf_set_hwl_ops(nullptr);
    int mode = 0;
    EXPECT_EQ(wf_wk_mode_get(&mode), -1);
    EXPECT_EQ(wf_stop_ap(), -1);
    // With both the pointer and the hook missing the answer is -2, so the argument is checked
    // first.
    EXPECT_EQ(wf_wk_mode_get(nullptr), -2);
}

// Scans and mode changes are serialised: two threads never run the hook at
// once.
std::atomic<int> g_inside{0};
// Counts the entries that found another thread already inside a hook.
std::atomic<int> g_overlap{0};
int slow_mode_set(int) {
    // fetch_add returns the value before the addition, so anything but 0 means that a second
    // thread is inside.
    if (g_inside.fetch_add(1) != 0) g_overlap.fetch_add(1);
    // Holds the hook open long enough for an unserialised call from another thread to run into it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_inside.fetch_sub(1);
    return 0;
}
int slow_scan(ApScanRecord **l, uint32_t *n) {
    *l = nullptr;
    *n = 0;
    // Goes through the same counters, so a scan overlapping a mode change is caught as well as two
    // calls of one kind.
    return slow_mode_set(0);
}

// Four threads make ten calls apiece, the odd ones scans and the even ones mode changes. If the
// layer serialises them, the overlap count stays 0.
TEST(WfBasicIntfLock, ScansAndModeChangesDoNotOverlap) {
    HwlWfOps ops{};
    ops.wk_mode_set = slow_mode_set;
    ops.all_ap_scan = slow_scan;
    wf_set_hwl_ops(&ops);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([i] {
            for (int k = 0; k < 10; ++k) {
                if (i % 2) {
                    ApScanRecord *l;
                    uint32_t n;
                    wf_all_ap_scan(&l, &n);
                } else {
                    wf_wk_mode_set(2);
                }
            }
        });
    // The threads must be finished before the count is read and before ops goes out of scope.
    for (auto &t : ts) t.join();
    EXPECT_EQ(g_overlap.load(), 0);
    wf_set_hwl_ops(nullptr);
}

// ---- AirKiss LAN codec ---------------------------------------------------------------

std::vector<uint8_t> bytes(std::initializer_list<int> l) { return std::vector<uint8_t>(l.begin(), l.end()); }

// The header takes 16 bytes. The text has 17, so the total length field reads 33, high byte first,
// and the command closes the header as 0x10 0x02.
TEST(AkLanCodec, PacketLayout) {
    const std::string data = "{\"deviceInfo\":{}}";
    uint8_t out[64];
    int n = ak_lan_pack_build(AK_LAN_CMD_DEV_INFO, reinterpret_cast<const uint8_t *>(data.data()), data.size(), out,
                              sizeof out);
    ASSERT_EQ(n, 16 + static_cast<int>(data.size()));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16),
              bytes({0xFD, 0x01, 0xFE, 0xFC, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 33, 0x00, 0x00, 0x10, 0x02}));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out) + 16, data.size()), data);
    // 33 bytes are needed and 20 are offered, so the packet is refused.
    EXPECT_EQ(ak_lan_pack_build(AK_LAN_CMD_DEV_INFO, reinterpret_cast<const uint8_t *>(data.data()), data.size(), out,
                                20),
              -2) << "buffer too small";
    EXPECT_EQ(ak_lan_pack_build(1, nullptr, 3, out, sizeof out), -2);
    EXPECT_EQ(ak_lan_pack_build(1, nullptr, 0, nullptr, 0), -2);
}

TEST(AkLanCodec, RequestRecognition) {
    struct Case {
        const char *name;
        std::vector<uint8_t> dgram;
        int want;
    };
    // Builds a bare 16-byte request whose total length is 16 and whose last byte is the command.
    auto req = [](uint8_t cmd) {
        return bytes({0xFD, 0x01, 0xFE, 0xFC, 0, 0x10, 0, 1, 0, 0, 0, 16, 0, 0, 0, cmd});
    };
    std::vector<uint8_t> long_req = req(1);
    // The datagram grows to 128 bytes while its length field still says 16; it is recognised all
    // the same.
    long_req.resize(128, 'x');
    const std::vector<Case> cases = {
        {"command 1", req(1), 1},
        {"command 2", req(2), 1},
        {"command 3", req(3), 0},
        {"device information", bytes({0xFD, 0x01, 0xFE, 0xFC, 0, 0x10, 0, 1, 0, 0, 0, 16, 0, 0, 0x10, 2}), 0},
        {"bad magic", bytes({0xFD, 0x01, 0xFE, 0xFD, 0, 0x10, 0, 1, 0, 0, 0, 16, 0, 0, 0, 1}), 0},
        {"short", bytes({0xFD, 0x01, 0xFE, 0xFC, 0, 0, 0, 1}), 0},
        {"empty", {}, 0},
        {"with data", long_req, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ak_lan_is_request(c.dgram.data(), c.dgram.size()), c.want);
    }
    // The length alone would be enough for a header, so the pointer has to be checked too.
    EXPECT_EQ(ak_lan_is_request(nullptr, 16), 0);
}

TEST(AkLanMessages, DiscoveryPacketBeforeInitIsRefused) {
    // The namespace case below builds the packet; this runs first in a
    // process of its own only when the packet was never made.
    if (std::getenv("KOVA_AK_LAN_PEER")) GTEST_SKIP();
    // Sending depends on a packet built by ak_lan_disc_pack_init().
    EXPECT_EQ(ak_lan_disc_pack_send(), -2);
    EXPECT_EQ(ak_lan_disc_pack_init(nullptr, "x"), -2);
}

// ---- Device side of ak_lan_netns_test.py -------------------------------------------------

bool udp_port_bound(int port) {
    // The kernel lists UDP sockets here with addresses and ports in hexadecimal, hence the %04X
    // pattern.
    std::ifstream f("/proc/net/udp");
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    std::string line;
    // The local port's colon stands at about column 15 and the remote port's at about 29. The
    // limit of 20 therefore accepts a match in the local address alone.
    while (std::getline(f, line))
        if (line.find(want) != std::string::npos && line.find(want) < 20) return true;
    return false;
}

// Runs as one half of a pair: the peer script waits for the words printed here, and its discovery
// request must switch the active flag from 0 to 1.
TEST(AkLanMessages, DeviceSideInANamespace) {
    if (!std::getenv("KOVA_AK_LAN_PEER")) GTEST_SKIP() << "run by ak_lan_netns_test.py";
    ASSERT_EQ(ak_lan_nwc_fin_inform(0x5A), 0);
    ASSERT_EQ(ak_lan_disc_pack_init("doorbell", "6c0123456789abcdef"), 0);
    ASSERT_EQ(ak_lan_disc_pack_init("other", "other"), 0);  // the first packet stays
    ASSERT_EQ(ak_lan_disc_pack_send(), 0);
    ASSERT_EQ(ak_lan_is_active(), 0);
    std::thread listener(ak_lan_rev_active_task, nullptr);
    // Waits for at least 5 s at most polls, because the thread needs a moment to bind its port.
    // Announcing READY earlier could let the peer's request go to a closed port.
    for (int i = 0; i < 5000 && !udp_port_bound(AK_LAN_DISC_PORT); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(udp_port_bound(AK_LAN_DISC_PORT));
    std::printf("READY\n");
    // Output to a pipe is buffered, so without the flush the peer could wait for a line that has
    // not left the process.
    std::fflush(stdout);
    for (int i = 0; i < 30000 && !ak_lan_is_active(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool active = ak_lan_is_active() == 1;
    if (!active) {
        // Joining would block for good, and destroying a thread that is still joinable ends the
        // process.
        listener.detach();  // still blocked in its receive
        FAIL() << "no discovery request seen";
    }
    std::printf("ACTIVE\n");
    std::fflush(stdout);
    // Once the flag is set the task is expected to return, so the join also checks that it
    // finishes.
    listener.join();
}

}  // namespace
