// Network bring-up and the Wi-Fi hooks on a host-board root: the MAC file,
// the watcher's restarts, the sniffer thread and the hooks driving the
// stand-in tools.
#include "app_device_state.h"
#include "app_net_text.h"
#include "app_network.h"
#include "app_network_test_hooks.h"
#include "power_cut_files.h"
#include "sdk/sdk_ports.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kova_test::TempBoardRoot;

// A clock whose sleeps return at once, moving time on: the bring-up's and
// watcher's waits of seconds take no real time.
class SkipClock {
public:
    SkipClock() {
        ops_.monotonic_ns = [](void *c) -> uint64_t { return static_cast<SkipClock *>(c)->now_.load(); };
        ops_.wall_ns = [](void *c) -> uint64_t {
            return 1700000000ull * 1000000000ull + static_cast<SkipClock *>(c)->now_.load();
        };
        ops_.sleep_ns = [](void *c, uint64_t ns) {
            auto *self = static_cast<SkipClock *>(c);
            self->now_ += ns;
            // A background tool started before a long wait has had its
            // time on the device: the wait ends once its mark is there.
            if (ns >= 1000000000ull && !self->settle_.empty())
                for (int i = 0; i < 1000 && access(self->settle_.c_str(), F_OK) != 0; ++i) usleep(10000);
        };
        ops_.ctx = this;
        board_set_clock(&ops_);
    }
    ~SkipClock() { board_set_clock(nullptr); }
    // Long waits also wait (bounded, real time) for this host file.
    void settle_on(const std::string &host_path) { settle_ = host_path; }

private:
    std::atomic<uint64_t> now_{0};
    std::string settle_;
    board_clock_ops ops_{};
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        v.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return v;
}

// The Wi-Fi driver loaded: wlan0 exists on the board.
void load_wifi_driver() { ASSERT_EQ(board_system("insmod /customer/ko/rtl8188f.ko"), 0); }

bool is_mac_text(const std::string &t) {
    uint8_t m[6];
    return t.size() == 17 && NetParseMac(t, m);
}

TEST(NetMacFileSetup, Table) {
    struct Case {
        const char *name;
        bool present;
        std::string content;
        bool regenerated;
    };
    const std::vector<Case> cases = {
        {"missing", false, "", true},
        {"zeros", true, "00:00:00:00:00:00", true},
        {"zeros and newline", true, "00:00:00:00:00:00\n", true},
        {"garbage", true, "; reboot #", true},
        {"valid", true, "02:AB:CD:EF:01:23", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempBoardRoot root;
        ::unlink(root.host("/DeviceInfo/mac.conf").c_str());
        if (c.present) root.write("/DeviceInfo/mac.conf", c.content);
        const std::string used = NetTestMacFileSetup();
        const std::string stored = root.read("/DeviceInfo/mac.conf");
        EXPECT_EQ(stored, used);
        ASSERT_TRUE(is_mac_text(used)) << used;
        if (c.regenerated) {
            EXPECT_NE(used, "00:00:00:00:00:00");
            uint8_t m[6];
            NetParseMac(used, m);
            EXPECT_EQ(m[0] & 0x03, 0x02) << "unicast, locally administered";
            EXPECT_EQ(used, NetMacTextFromFile(used)) << "upper-case, no line end";
        } else {
            EXPECT_EQ(used, c.content);
        }
        auto cmds = lines_of(root.commands_log());
        ASSERT_FALSE(cmds.empty());
        EXPECT_EQ(cmds.back(), "ifconfig eth0 hw ether " + used);
        EXPECT_EQ(root.read("/.board/net/eth0/hwaddr"), used + "\n");
    }
}

// ---- Watcher ----------------------------------------------------------------------

enum LinkScript { LINK_UP, LINK_DOWN, LINK_UNKNOWN };

void on_pass_print(int n) { fprintf(stderr, "pass %d\n", n); }

// The restart came right after pass 5, the door reports settled before
// the switch-over took the link down: only the tools' own complaints
// ("killall: x: no process killed") follow it.
const char kRestartAfterPass5[] = "pass 5\ndoor reports settled with the link up\n(killall[^\n]*\n|\n)*$";

// The child's board root: the door reports' settle looks at the commands
// run so far (the first settle of the restart only).
TempBoardRoot *g_watch_root = nullptr;
size_t g_commands_before = 0;
int settle_looks(uint32_t) {
    static bool told = false;
    if (!told) {
        told = true;
        const std::string cmds = g_watch_root->commands_log().substr(g_commands_before);
        const bool down = cmds.find("killall") != std::string::npos || cmds.find("ifconfig wlan0 down") != std::string::npos;
        fprintf(stderr, "door reports settled with the link %s\n", down ? "down" : "up");
        fflush(stderr);
    }
    return 1;
}

// Runs eight watcher passes in a child; a restart ends it with status 86
// after the pass that decided it, otherwise it ends with 0.
void run_watcher_child(int wired, uint32_t mode, LinkScript link) {
    TempBoardRoot root;
    SkipClock clock;
    load_wifi_driver();
    if (link == LINK_UNKNOWN)
        ::unlink(root.host("/.board/net/eth0/carrier").c_str());  // the query fails
    else
        board_host_set_eth_link("eth0", link == LINK_UP);
    NetTestSetState(wired, mode);
    g_watch_root = &root;
    g_commands_before = root.commands_log().size();
    AppSdkPorts().settle_notifications = settle_looks;
    NetTestRunWatcher(8, on_pass_print);
    fprintf(stderr, "no restart, wired %d, indicator %u\n", IsWiredMode(), DeviceState.indicator_state.load());
    fflush(stderr);
    _exit(0);
}

TEST(NetWatcherDeathTest, RestartsOnTheFifthPassWhenTheLinkKindChanged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Wi-Fi station, cable plugged in.
    EXPECT_EXIT(run_watcher_child(0, WWM_STATION, LINK_UP), testing::ExitedWithCode(BOARD_REBOOT_EXIT_STATUS),
                kRestartAfterPass5);
    // Own access point (iwconfig shows an ESSID line), cable plugged in.
    EXPECT_EXIT(run_watcher_child(0, WWM_SOFTAP, LINK_UP), testing::ExitedWithCode(BOARD_REBOOT_EXIT_STATUS),
                kRestartAfterPass5);
    // Wired with a remembered station, cable out.
    EXPECT_EXIT(run_watcher_child(1, WWM_STATION, LINK_DOWN), testing::ExitedWithCode(BOARD_REBOOT_EXIT_STATUS),
                kRestartAfterPass5);
}

TEST(NetWatcherDeathTest, KeepsRunningOtherwise) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Wi-Fi never set up (mode 0): a cable changes nothing.
    EXPECT_EXIT(run_watcher_child(0, 0, LINK_UP), testing::ExitedWithCode(0), "pass 8\nno restart, wired 0");
    // Wired, no remembered station, cable out: leaves wired mode, Wi-Fi off.
    EXPECT_EXIT(run_watcher_child(1, WWM_SOFTAP, LINK_DOWN), testing::ExitedWithCode(0),
                "pass 8\nno restart, wired 0, indicator 1");
    // A failing link query is no change, whatever the remembered mode.
    for (uint32_t mode : {0u, uint32_t(WWM_STATION), uint32_t(WWM_SOFTAP)}) {
        SCOPED_TRACE(mode);
        EXPECT_EXIT(run_watcher_child(0, mode, LINK_UNKNOWN), testing::ExitedWithCode(0), "pass 8\nno restart, wired 0");
        EXPECT_EXIT(run_watcher_child(1, mode, LINK_UNKNOWN), testing::ExitedWithCode(0), "pass 8\nno restart, wired 1");
    }
    // Link matching the mode.
    EXPECT_EXIT(run_watcher_child(1, WWM_STATION, LINK_UP), testing::ExitedWithCode(0), "pass 8\nno restart, wired 1");
    EXPECT_EXIT(run_watcher_child(0, WWM_STATION, LINK_DOWN), testing::ExitedWithCode(0), "pass 8\nno restart, wired 0");
}

// ---- Sniffer --------------------------------------------------------------------------

std::mutex g_frames_mu;
std::vector<std::string> g_frames;

void collect(const uint8_t *f, uint16_t len) {
    std::lock_guard<std::mutex> lk(g_frames_mu);
    g_frames.emplace_back(reinterpret_cast<const char *>(f), len);
}

size_t frames_seen() {
    std::lock_guard<std::mutex> lk(g_frames_mu);
    return g_frames.size();
}

std::string radiotap(const std::string &payload, uint8_t rt_len = 8) {
    std::string f(rt_len, '\0');
    f[2] = static_cast<char>(rt_len);
    return f + payload;
}

bool wait_frames(size_t n) {
    for (int i = 0; i < 5000 && frames_seen() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return frames_seen() >= n;
}

TEST(NetSniffer, OneThreadFramesWithoutRadiotapAndAQuietSwitchOff) {
    TempBoardRoot root;
    load_wifi_driver();
    const int before = NetTestSnifferThreadsStarted();
    ASSERT_EQ(hwl_wf_set_sniffer(1, collect), 0);
    ASSERT_EQ(hwl_wf_set_sniffer(1, collect), 0);  // "Already in status 1"
    EXPECT_EQ(NetTestSnifferThreadsStarted(), before + 1);
    EXPECT_EQ(root.read("/.board/net/wlan0/mode"), "Monitor\n");

    int feed = board_host_packet_peer("wlan0");
    ASSERT_GE(feed, 0);
    const std::string beacon = std::string("\x80\x00", 2) + "beacon-body";
    const std::string big(1900, 'B');
    const std::string oversize(3000, 'X');
    for (const std::string &f : {radiotap(beacon), radiotap(big, 12), radiotap(oversize), radiotap("after", 8)})
        ASSERT_EQ(::send(feed, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
    ASSERT_TRUE(wait_frames(3));
    {
        std::lock_guard<std::mutex> lk(g_frames_mu);
        ASSERT_EQ(g_frames.size(), 3u);
        EXPECT_EQ(g_frames[0], beacon);
        EXPECT_EQ(g_frames[1], big) << "a frame longer than 512 bytes keeps its length";
        EXPECT_EQ(g_frames[2], "after") << "the oversized frame is skipped, not cut";
    }
    ::close(feed);

    // Nothing more is fed: switching off must not wait for another frame,
    // which would never come. The bound only tells a hang from a slow
    // machine.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(hwl_wf_set_sniffer(0, nullptr), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_EQ(NetTestConfigPending(), 1u);
    EXPECT_EQ(root.read("/.board/net/wlan0/mode"), "Managed\n");
    ASSERT_EQ(hwl_wf_set_sniffer(0, nullptr), 0);  // "Already in status 0"
    EXPECT_EQ(NetTestSnifferThreadsStarted(), before + 1);
}

// ---- Hooks on the board -------------------------------------------------------------

class NetHooks : public testing::Test {
protected:
    void SetUp() override {
        load_wifi_driver();
        NetTestSetState(0, 0);
        board_system("ifconfig wlan0 up");
        // The DHCP client's tries take no time here, not 2 s each.
        root.write("/.board/dhcp/try-ms", "0\n");
    }
    void TearDown() override {
        NetTestStopLeaseRetry();
        NetTestSetState(0, 0);
    }
    TempBoardRoot root;
    SkipClock clock;
};

TEST_F(NetHooks, ScanKeepsTwentyOfTwentyFive) {
    std::string aps;
    for (int n = 1; n <= 25; ++n) {
        char line[80];
        std::snprintf(line, sizeof line, "22:4B:00:00:10:%02X %d 50/100 AP %d with \"quotes\"\n", n, n % 13 + 1, n);
        aps += line;
    }
    root.write("/.board/wifi/aps", aps);
    ApScanRecord *list = nullptr;
    uint32_t count = 99;
    ASSERT_EQ(hwl_wf_all_ap_scan(&list, &count), 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 20u);
    EXPECT_STREQ(list[0].ssid, "AP 1 with \"quotes\"");
    EXPECT_EQ(list[19].bssid[5], 20);
    EXPECT_EQ(list[4].rssi, 49);
    EXPECT_EQ(hwl_wf_release_ap_list(list), 0);
    EXPECT_EQ(hwl_wf_all_ap_scan(nullptr, &count), -2);
    board_host_set_tool_fault("iwlist", 1);
    ASSERT_EQ(hwl_wf_all_ap_scan(&list, &count), 0);  // it ran, and printed nothing usable
    EXPECT_EQ(count, 0u);
}

TEST_F(NetHooks, ModeAndChannel) {
    struct Case {
        int set;
        int get;
        const char *word;
    } cases[] = {{WWM_SOFTAP, WWM_SOFTAP, "Master"}, {WWM_SNIFFER, WWM_SNIFFER, "Monitor"}, {WWM_STATION, WWM_STATION, "Managed"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        ASSERT_EQ(hwl_wf_wk_mode_set(c.set), 0);
        int mode = 0;
        ASSERT_EQ(hwl_wf_wk_mode_get(&mode), 0);
        EXPECT_EQ(mode, c.get);
        auto cmds = lines_of(root.commands_log());
        ASSERT_GE(cmds.size(), 5u);
        const std::vector<std::string> tail(cmds.end() - 5, cmds.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"ifconfig wlan0 up", "ifconfig wlan0 down",
                                                  std::string("iwconfig wlan0 mode ") + c.word, "ifconfig wlan0 up",
                                                  "iwconfig wlan0"}));
    }
    board_host_set_tool_fault("iwconfig", 1);
    int mode = 0;
    EXPECT_EQ(hwl_wf_wk_mode_get(&mode), 0);
    EXPECT_EQ(mode, WWM_STATION);
    board_host_set_tool_fault("iwconfig", 0);

    ASSERT_EQ(hwl_wf_set_channel(6), 0);
    uint8_t ch = 0;
    ASSERT_EQ(hwl_wf_get_curr_channel(&ch), 0);
    EXPECT_EQ(ch, 6);
    board_host_set_tool_fault("iwlist", 1);
    ASSERT_EQ(hwl_wf_set_channel(11), 0);  // iwconfig sets it; iwlist cannot tell
    ASSERT_EQ(hwl_wf_get_curr_channel(&ch), 0);
    EXPECT_EQ(ch, 11) << "the remembered channel";
    EXPECT_EQ(hwl_wf_get_curr_channel(nullptr), -2);
}

TEST_F(NetHooks, WiredAddressesMacAndRefusals) {
    NetTestSetState(1, 0);
    ASSERT_EQ(board_system("udhcpc -T 2 -t 30 -A 60"), 0);
    WifiIpInfo ip;
    std::memset(&ip, 'z', sizeof ip);
    ASSERT_EQ(hwl_wf_get_ip(0, &ip), 0);
    EXPECT_STREQ(ip.ip, "192.168.0.100");
    EXPECT_STREQ(ip.mask, "255.255.255.0");
    EXPECT_STREQ(ip.gw, "192.168.0.1") << "the default route, not the broadcast";
    uint8_t mac[6] = {};
    ASSERT_EQ(hwl_wf_get_mac(0, mac), 0);
    const uint8_t want[6] = {0x02, 0x00, 0x00, 0x4B, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(mac, want, 6), 0);
    int8_t rssi = 0;
    ASSERT_EQ(hwl_wf_get_conn_ap_rssi(&rssi), 0);
    EXPECT_EQ(rssi, 100);
    WfApCfg cfg{};
    std::strcpy(cfg.ssid, "Velmorise-0001");
    EXPECT_EQ(hwl_wf_start_ap(&cfg), -2);
    EXPECT_EQ(hwl_wf_stop_ap(), -2);
    EXPECT_EQ(hwl_wf_get_ip(0, nullptr), -2);
    EXPECT_EQ(hwl_wf_get_mac(0, nullptr), -2);
    int st = 0;
    EXPECT_EQ(hwl_wf_get_station_status(&st), 0);
    EXPECT_EQ(st, WSS_GOT_IP);
}

TEST_F(NetHooks, StationJoinsWithAHexSsidAndAFailingLeaseReturns) {
    clock.settle_on(root.host("/.board/daemons/wpa_supplicant"));
    ASSERT_EQ(hwl_wf_set_station_connect("KovaTestNet", "secret123"), 0);
    std::string conf;
    ASSERT_EQ(NetBuildWpaConf("KovaTestNet", "secret123", conf), WPA_CONF_OK);
    EXPECT_EQ(root.read("/etc/wpa.conf"), conf);
    EXPECT_EQ(root.read("/.board/net/wlan0/essid"), "KovaTestNet\n") << "the stand-in joined the SSID";
    auto cmds = lines_of(root.commands_log());
    ASSERT_GE(cmds.size(), 6u);
    const std::vector<std::string> tail(cmds.end() - 6, cmds.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"killall hostapd", "killall wpa_supplicant", "ifconfig eth0 down",
                                              "/customer/wpa_supplicant -B -Dnl80211 -iwlan0 -c /etc/wpa.conf &",
                                              "udhcpc -iwlan0 -T 2 -t 60 -A 60 -n", "ifconfig eth0 up"}));
    WifiIpInfo ip{};
    ASSERT_EQ(hwl_wf_get_ip(0, &ip), 0);
    EXPECT_STREQ(ip.ip, "192.168.10.100");
    EXPECT_STREQ(ip.gw, "192.168.10.1");
    EXPECT_EQ(NetTestStationSsid(), "KovaTestNet");
    uint8_t mac[6] = {};
    ASSERT_EQ(hwl_wf_get_mac(0, mac), 0);
    EXPECT_EQ(DeviceState.mac_byte[1].load(), 0x02);
    int8_t rssi = 0;
    ASSERT_EQ(hwl_wf_get_conn_ap_rssi(&rssi), 0);
    EXPECT_EQ(rssi, 69);

    // The access point refuses the pass phrase: not associated, no lease,
    // and the call says the network was not joined.
    root.write("/.board/wifi/refuse", "KovaTestNet\n");
    EXPECT_EQ(hwl_wf_set_station_connect("KovaTestNet", "wrongpass1"), WF_STA_NOT_JOINED);
    EXPECT_EQ(root.read("/.board/net/wlan0/essid"), "");

    // An unknown network: no lease; udhcpc -n gives up and the call returns.
    root.write("/.board/dhcp/none", "");
    ASSERT_EQ(hwl_wf_set_station_connect("Nobody Here", ""), WF_STA_NOT_JOINED);
    EXPECT_NE(root.read("/etc/wpa.conf").find("key_mgmt=NONE"), std::string::npos);
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
    return n;
}

template <typename F>
bool real_until(F cond, int ms = 30000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (cond()) return true;
        usleep(10000);
    }
    return cond();
}

const char kRetryDhcp[] = "udhcpc -iwlan0 -T 2 -t 5 -A 60 -n";

// Waits until count() reaches target; false as soon as stopped() says
// the station has stopped asking. The real-time bound (ms without a further
// step) only ends the wait for a station that hangs: each step's real time
// is what a busy machine takes to run it.
template <typename F, typename G>
bool real_until_count(F count, size_t target, G stopped, int ms = 120000) {
    using C = std::chrono::steady_clock;
    size_t last = count();
    C::time_point since = C::now();
    while (last < target) {
        if (stopped() || C::now() - since > std::chrono::milliseconds(ms)) return count() >= target;
        usleep(10000);
        const size_t n = count();
        if (n > last) last = n, since = C::now();
    }
    return true;
}

int station_status() {
    int st = -1;
    EXPECT_EQ(hwl_wf_get_station_status(&st), 0);
    return st;
}

// The router boots slower than the station: the join finds no DHCP
// server. The station says it holds no address and keeps asking (the
// station daemon and the DHCP client again, further apart each time);
// once the router is back it holds a lease within one retry's spacing.
TEST_F(NetHooks, NoLeaseAtTheJoinIsAskedForAgainUntilTheRouterIsBack) {
    clock.settle_on(root.host("/.board/daemons/wpa_supplicant"));
    root.write("/.board/dhcp/none", "");
    ASSERT_EQ(hwl_wf_set_station_connect("KovaTestNet", "secret123"), WF_STA_NOT_JOINED);
    EXPECT_NE(station_status(), WSS_GOT_IP);
    // Asked again and again while the router is away, a minute apart at
    // most, never holding an address meanwhile.
    // The retry runs from the join on; it ends only with a lease or a stop.
    bool was_retrying = false;
    auto retry_ended = [&] {
        const bool now = NetTestLeaseRetrying();
        was_retrying = was_retrying || now;
        return was_retrying && !now;
    };
    ASSERT_TRUE(real_until_count([&] { return count_of(root.commands_log(), kRetryDhcp); }, 7, retry_ended))
        << root.commands_log();
    EXPECT_NE(station_status(), WSS_GOT_IP);
    const std::string log = root.commands_log();
    EXPECT_GE(count_of(log, "/customer/wpa_supplicant -B"), 7u) << "the station daemon is started again too";
    // Back-off: seven retries take at least 5+10+20+40+60+60+60 s of waits.
    EXPECT_GE(board_monotonic_ms(), 255000u);

    // The router is back: the lease comes with the next retries. Not
    // bounded in this test clock's time (every sleeping thread moves it on,
    // however slowly a busy machine runs the station), nor in retries (the
    // host's association takes real time while the clock skips): the
    // whole-station Wi-Fi test bounds it in real time after a power cut.
    // A retry that ends without the lease fails at once; the real-time
    // bound only stops a station that hangs.
    std::remove(root.host("/.board/dhcp/none").c_str());
    ASSERT_TRUE(real_until_count([] { return station_status() == WSS_GOT_IP ? 1u : 0u; }, 1,
                                 [] { return !NetTestLeaseRetrying(); }))
        << root.commands_log();
    EXPECT_EQ(root.read("/.board/net/wlan0/essid"), "KovaTestNet\n");
    WifiIpInfo ip{};
    ASSERT_EQ(hwl_wf_get_ip(0, &ip), 0);
    EXPECT_STREQ(ip.ip, "192.168.10.100");
    EXPECT_TRUE(real_until([] { return !NetTestLeaseRetrying(); })) << "the retry ends with the lease";
}

// Every other use of the radio ends a retry at once: a join to another
// network (a router change, or its way back to the old one), the access
// point of provisioning, the sniffer.
TEST_F(NetHooks, ARetryGivesWayToAJoinTheAccessPointAndTheSniffer) {
    clock.settle_on(root.host("/.board/daemons/wpa_supplicant"));
    struct Case {
        const char *what;
        const char *first;  // the first command of the other use
        std::function<void()> act;
    } cases[] = {
        {"a join of another network", "killall hostapd",
         [] { EXPECT_EQ(hwl_wf_set_station_connect("KovaTestNet", "secret123"), 0); }},
        {"the access point", "ifconfig wlan0 192.168.1.1",
         [] {
             WfApCfg cfg{};
             std::strcpy(cfg.ssid, "Velmorise-0001");
             EXPECT_EQ(hwl_wf_start_ap(&cfg), 0);
         }},
        {"the sniffer", "iwconfig wlan0 mode Monitor",
         [] {
             EXPECT_EQ(hwl_wf_set_sniffer(1, [](const uint8_t *, uint16_t) {}), 0);
             EXPECT_EQ(hwl_wf_set_sniffer(0, nullptr), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        root.write("/.board/wifi/refuse", "KovaTestNet\n");
        ASSERT_EQ(hwl_wf_set_station_connect("KovaTestNet", "wrongpass1"), WF_STA_NOT_JOINED);
        ASSERT_TRUE(real_until([&] { return count_of(root.commands_log(), kRetryDhcp) >= 2; }));
        std::remove(root.host("/.board/wifi/refuse").c_str());
        const size_t mark = root.commands_log().size();
        c.act();
        EXPECT_FALSE(NetTestLeaseRetrying());
        // Nothing of the retry runs once the other use has begun.
        const std::string after = root.commands_log().substr(mark);
        const size_t first = after.find(c.first);
        ASSERT_NE(first, std::string::npos) << after;
        EXPECT_EQ(after.find(kRetryDhcp, first), std::string::npos) << after;
        EXPECT_EQ(after.find("/customer/wpa_supplicant", after.find('\n', first)) == std::string::npos ||
                      std::string(c.what) == "a join of another network",
                  true)
            << after;
    }
}

// An SSID from the phone (or the air) stays on its log line: one that holds
// a line break cannot forge a line of the station's.
TEST_F(NetHooks, AnSsidNeverStartsALogLine) {
    clock.settle_on(root.host("/.board/daemons/wpa_supplicant"));
    root.write("/.board/dhcp/none", "");
    const char ssid[] = "a\nDbg:mqtt is online\r\nb";
    testing::internal::CaptureStdout();
    const int r = hwl_wf_set_station_connect(ssid, "secret123");
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, WF_STA_NOT_JOINED);
    EXPECT_NE(out.find("get wifi info ...a\\x0ADbg:mqtt is online\\x0D\\x0Ab"), std::string::npos) << out;
    EXPECT_EQ(out.find("\nDbg:mqtt is online"), std::string::npos) << out;
}

TEST_F(NetHooks, RefusedPassPhraseChangesNothing) {
    const std::string before = root.read("/etc/wpa.conf");
    const size_t cmds_before = lines_of(root.commands_log()).size();
    EXPECT_EQ(hwl_wf_set_station_connect("net", "short"), -2);
    EXPECT_EQ(hwl_wf_set_station_connect("net", "line\nkey_mgmt=NONE"), -2);
    EXPECT_EQ(hwl_wf_set_station_connect(nullptr, "x"), -2);
    EXPECT_EQ(root.read("/etc/wpa.conf"), before);
    EXPECT_EQ(lines_of(root.commands_log()).size(), cmds_before);
}

TEST_F(NetHooks, AccessPointStartAndStop) {
    WfApCfg cfg{};
    std::strcpy(cfg.ssid, "Velmorise-3FA0");
    cfg.s_len = 14;
    ASSERT_EQ(hwl_wf_start_ap(&cfg), 0);
    EXPECT_EQ(root.read("/etc/hostapd_none.conf"), NetBuildHostapdConf("Velmorise-3FA0"));
    EXPECT_EQ(root.read("/etc/udhcpd.conf"), NetBuildUdhcpdConf());
    EXPECT_EQ(NetTestRememberedMode(), uint32_t(WWM_SOFTAP));
    auto cmds = lines_of(root.commands_log());
    const std::vector<std::string> tail(cmds.end() - 3, cmds.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"ifconfig wlan0 192.168.1.1", "udhcpd /etc/udhcpd.conf&",
                                              "/customer/hostapd /etc/hostapd_none.conf&"}));
    for (int i = 0; i < 500 && root.read("/.board/net/wlan0/essid").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(root.read("/.board/net/wlan0/essid"), "Velmorise-3FA0\n");
    WifiIpInfo ip{};
    ASSERT_EQ(hwl_wf_get_ip(1, &ip), 0);
    EXPECT_STREQ(ip.ip, "192.168.0.1");
    EXPECT_STREQ(ip.mask, "255.255.255.0");
    ASSERT_EQ(hwl_wf_stop_ap(), 0);
    EXPECT_EQ(NetTestRememberedMode(), uint32_t(WWM_STATION));
    EXPECT_EQ(hwl_wf_start_ap(nullptr), -2);
}

// mac.conf, hostapd_none.conf and wpa.conf are never rewritten in place:
// each is written beside, synced, renamed over and its folder synced (the
// settings' power-cut test walks every step of that).
TEST_F(NetHooks, ConfigurationFilesAreReplacedDurably) {
    ::unlink(root.host("/DeviceInfo/mac.conf").c_str());
    power_cut::install(0);
    NetTestMacFileSetup();
    WfApCfg cfg{};
    std::strcpy(cfg.ssid, "Velmorise-3FA0");
    cfg.s_len = 14;
    EXPECT_EQ(hwl_wf_start_ap(&cfg), 0);
    clock.settle_on(root.host("/.board/daemons/wpa_supplicant"));
    EXPECT_EQ(hwl_wf_set_station_connect("KovaTestNet", "secret123"), 0);
    const std::vector<std::string> t = power_cut::trace();
    power_cut::uninstall();
    for (const std::string p : {"/DeviceInfo/mac.conf", "/etc/hostapd_none.conf", "/etc/wpa.conf"}) {
        const std::string tmp = p + ".new";
        const auto renamed = std::find(t.begin(), t.end(), "rename " + tmp + " " + p);
        ASSERT_NE(renamed, t.end()) << p;
        EXPECT_NE(std::find(t.begin(), renamed, "sync " + tmp), renamed) << p;
        EXPECT_NE(std::find(renamed, t.end(), "sync_dir " + p.substr(0, p.rfind('/'))), t.end()) << p;
        EXPECT_EQ(std::find(t.begin(), t.end(), "open " + p), t.end()) << p;
    }
    EXPECT_TRUE(is_mac_text(root.read("/DeviceInfo/mac.conf")));
}

TEST_F(NetHooks, WifiAddressKeptWhenNoneIsFound) {
    WifiIpInfo ip;
    std::memset(&ip, 0, sizeof ip);
    std::strcpy(ip.ip, "10.9.9.9");
    ASSERT_EQ(hwl_wf_get_ip(0, &ip), 0);  // wlan0 has no address yet
    EXPECT_STREQ(ip.ip, "10.9.9.9");
}

}  // namespace
