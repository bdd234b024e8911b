// The provisioning engine on a host board: the application's Wi-Fi hooks
// drive the stand-in tools, and the test is the air. It writes
// radiotap-headed frames into the feeding end of wlan0's packet socket, but
// only frames of the channel the stand-in radio is tuned to. Timers run on
// a fake clock.
#include "airkiss_bc.h"
#include "app_network.h"
#include "platform_test_util.h"
#include "sys_timer.h"
#include "test_tool_delay.h"
#include "uni_msg_queue.h"
#include "wf_basic_intf.h"
#include "wf_nw_cfg.h"
#include "wf_nw_cfg_test_hooks.h"
#include "wifi_air.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace wifi_air;
using kova_test::TempBoardRoot;
using kova_test::ToolDelay;
// Waits are bounded generously: the hooks run shell tools, slow on a
// machine busy with a parallel test run.
constexpr int kWaitMs = 60000;

template <typename F>
bool wait_until(F f, int ms = kWaitMs) {
    return platform_test::wait_until(f, ms);
}

const HwlWfOps kHooks = {
    hwl_wf_all_ap_scan,        hwl_wf_release_ap_list,  hwl_wf_set_channel,     hwl_wf_get_curr_channel,
    hwl_wf_set_sniffer,        hwl_wf_get_ip,           hwl_wf_get_mac,         hwl_wf_wk_mode_set,
    hwl_wf_wk_mode_get,        hwl_wf_set_station_connect, hwl_wf_sta_disconnect_ap, hwl_wf_get_conn_ap_rssi,
    hwl_wf_get_station_status, hwl_wf_start_ap,         hwl_wf_stop_ap,         hwl_wf_set_country_code,
};

const Mac kPhone = mac(0x01);
const Mac kAp1 = mac(0xA1, 0x22), kAp6 = mac(0xA6, 0x22), kUnknown = mac(0xBB, 0x22);

std::mutex g_fin_mu;
std::vector<std::pair<int, WifiCfgResult>> g_fins;
std::atomic<int> g_stop_from_cb{1};

void on_fin(int type, const WifiCfgResult *r) {
    // Stopping from here would wait for this very thread: refused.
    g_stop_from_cb = wf_nw_cfg_stop();
    std::lock_guard<std::mutex> lk(g_fin_mu);
    g_fins.emplace_back(type, *r);
}

size_t fins() {
    std::lock_guard<std::mutex> lk(g_fin_mu);
    return g_fins.size();
}

WfNwCfgView view() {
    WfNwCfgView v{};
    wf_nw_cfg_test_view(&v);
    return v;
}

class Engine : public testing::Test {
public:
    static void SetUpTestSuite() {
        platform_test::clock();
        ASSERT_EQ(system_timer_init(), 0);
        ASSERT_EQ(cmmod_init(), 0);
    }
    void SetUp() override {
        ASSERT_EQ(board_system("insmod /customer/ko/rtl8188f.ko"), 0);
        wf_set_hwl_ops(&kHooks);
        feed_ = board_host_packet_peer("wlan0");
        ASSERT_GE(feed_, 0);
        // Frames a previous test left in the socket are not this test's air.
        int sock = board_packet_socket("wlan0");
        ASSERT_GE(sock, 0);
        char buf[4096];
        while (::recv(sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        ::close(sock);
        g_fins.clear();
        g_stop_from_cb = 1;
        wf_nw_wifi_switch_signal_channel_time_set(400);
    }
    void TearDown() override {
        wf_nw_cfg_stop();
        wf_set_hwl_ops(nullptr);
        ::close(feed_);
    }
    void aps(const std::string &lines) { root_.write("/.board/wifi/aps", lines); }
    int channel() const {
        const std::string t = root_.read("/.board/net/wlan0/channel");
        return t.empty() ? 0 : std::atoi(t.c_str());
    }
    // Sends a frame when the radio listens on ch; false otherwise.
    // (wait: false drops the frame when the socket is full, as the air
    // would once nobody listens.)
    bool air(const std::string &frame, int ch, bool wait = true) {
        if (channel() != ch) return false;
        std::string f(8, '\0');
        f[2] = 8;
        f += frame;
        return ::send(feed_, f.data(), f.size(), wait ? 0 : MSG_DONTWAIT) == static_cast<ssize_t>(f.size());
    }
    // Broadcast frames of the given lengths from the phone, towards the
    // access point, with rising sequence numbers.
    void broadcast_values(const std::vector<uint16_t> &values, uint16_t base, const Mac &bssid, int ch) {
        for (uint16_t v : values) {
            ASSERT_TRUE(air(data_frame(1, broadcast(), kPhone, bssid, seq_, base + v), ch)) << "channel " << channel();
            seq_ = static_cast<uint16_t>((seq_ + 1) & 0xFFF);
        }
    }
    // Advances the fake clock, one timer pass per step of at most 100 ms
    // (the hop timer fires at most once per pass).
    static void advance(uint32_t ms) {
        for (uint32_t t = 0; t < ms;) {
            const uint32_t step = ms - t < 100 ? ms - t : 100;
            ASSERT_TRUE(platform_test::timer_move(step, kWaitMs));
            t += step;
        }
    }
    // Hops seen over n dwell times. Each dwell's hop runs on the engine's
    // hop worker: it is waited for before the radio is read (a lock on a
    // phone's channel stops the hop timer: then none comes).
    std::vector<int> hops(int n) {
        std::vector<int> seen;
        for (int i = 0; i < n; ++i) {
            const uint32_t runs = wf_nw_cfg_hop_runs_for_test();
            advance(400);
            EXPECT_TRUE(wait_until([&] { return wf_nw_cfg_hop_runs_for_test() > runs || view().locked_chan != 0; }))
                << "the hop of dwell " << i + 1 << " did not run";
            seen.push_back(channel());
        }
        return seen;
    }

    TempBoardRoot root_;
    int feed_ = -1;
    uint16_t seq_ = 100;
};

TEST_F(Engine, HopsOverTheScannedChannelsAndLearnsBeacons) {
    aps("22:11:22:33:44:A1 1 70/100 Home\n22:11:22:33:44:A6 6 50/100 Next door\n");
    ASSERT_EQ(wf_nw_cfg_start(on_fin), 0);
    EXPECT_EQ(wf_nw_cfg_start(on_fin), 0) << "already running";
    WfNwCfgView v = view();
    ASSERT_EQ(v.chan_cnt, 2);
    EXPECT_EQ(v.chans[0], 1);
    EXPECT_EQ(v.chans[1], 6);
    EXPECT_EQ(channel(), 1);
    EXPECT_EQ(root_.read("/.board/net/wlan0/mode"), "Monitor\n");
    std::vector<int> seen = hops(4);
    EXPECT_EQ(seen, (std::vector<int>{6, 1, 6, 1}));
    // A beacon of an access point in neither list, heard on channel 1,
    // says it sits on 11.
    ASSERT_TRUE(air(beacon(kUnknown, "Far away", 11), 1));
    ASSERT_TRUE(wait_until([] { return view().chan_cnt == 3; }));
    EXPECT_EQ(view().chans[2], 11);
    EXPECT_EQ(view().beacons, 1u);
    seen = hops(3);
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()), (std::set<int>{1, 6, 11}));
    ASSERT_EQ(wf_nw_cfg_stop(), 0);
    EXPECT_EQ(root_.read("/.board/net/wlan0/mode"), "Managed\n");
    EXPECT_EQ(wf_nw_cfg_test_view(&v), -1);
}

std::atomic<int> g_ticks{0};
void tick(uint16_t, void *) { ++g_ticks; }

// The channel tool hangs for a hop: the system timer's other timers fire on
// time meanwhile (a 100 ms timer beside the 400 ms hop), and the sniffer
// thread learns a beacon. Once the tool answers, the hop lands, one hop
// follows for the dwells it missed (not one each), and the order goes on.
TEST_F(Engine, OtherTimersFireWhileAHopsToolHangs) {
    aps("22:11:22:33:44:A1 1 70/100 Home\n22:11:22:33:44:A6 6 50/100 Next door\n22:11:22:33:44:AB 11 40/100 Far\n");
    uint16_t timer = 0;
    ASSERT_EQ(sys_add_timer(tick, nullptr, &timer), 0);
    struct Cleanup {
        uint16_t timer;
        ~Cleanup() { sys_delete_timer(timer); }
    } cleanup{timer};
    const ToolDelay iwconfig{root_, "iwconfig"};  // answers before the timer goes
    ASSERT_EQ(wf_nw_cfg_start(on_fin), 0);
    ASSERT_EQ(channel(), 1);
    ASSERT_EQ(sys_start_timer(timer, 100, SYS_TIMER_CYCLE), 0);
    g_ticks = 0;
    EXPECT_EQ(hops(1), std::vector<int>{6});
    const uint32_t runs = wf_nw_cfg_hop_runs_for_test();
    iwconfig.hang(60);
    const auto tools = [&] {
        const std::string log = root_.tools_log();
        size_t n = 0;
        for (size_t at = log.find("iwconfig wlan0 channel "); at != std::string::npos;
             at = log.find("iwconfig wlan0 channel ", at + 1))
            ++n;
        return n;
    };
    const size_t sets = tools();
    const int ticks = g_ticks.load();
    ASSERT_NO_FATAL_FAILURE(advance(400));
    ASSERT_TRUE(wait_until([&] { return tools() == sets + 1; })) << "the hop's tool did not start";
    // Twelve dwells while the tool hangs: each 100 ms step is a pass of the
    // timer thread, and the other timer fires in each.
    for (int i = 0; i < 48; ++i) {
        ASSERT_TRUE(platform_test::timer_move(100, 5000)) << "the timer thread held at step " << i;
        EXPECT_EQ(g_ticks.load(), ticks + 4 + i + 1) << "the 100 ms timer at step " << i;
    }
    EXPECT_EQ(wf_nw_cfg_hop_runs_for_test(), runs) << "the hop waits for its tool";
    EXPECT_EQ(tools(), sets + 1) << "no second tool while one runs";
    EXPECT_EQ(view().cur_channel, 6);
    // A beacon heard meanwhile (the radio is still on 6) adds a channel:
    // the engine's lock is free while the tool runs.
    ASSERT_TRUE(air(beacon(kUnknown, "Far away", 13), 6));
    ASSERT_TRUE(wait_until([] { return view().chan_cnt == 4; }));
    ASSERT_TRUE(iwconfig.answer());  // the tool answers
    ASSERT_TRUE(wait_until([&] { return wf_nw_cfg_hop_runs_for_test() >= runs + 2; }));
    EXPECT_EQ(wf_nw_cfg_hop_runs_for_test(), runs + 2) << "one more hop for the dwells missed, not one each";
    EXPECT_EQ(channel(), 13) << "11, then 13";
    EXPECT_EQ(view().cur_channel, 13);
    EXPECT_EQ(tools(), sets + 2);
    EXPECT_EQ(hops(3), (std::vector<int>{1, 6, 11}));
}

// The channel tool takes longer than the dwell (a loaded radio): the hops
// run back to back, each tool still running when the next dwell ends. A
// phone sending through a known access point is heard all the while and
// locks the engine on that access point's channel; the radio ends there.
TEST_F(Engine, APhoneLocksWhileHopsRunSlowerThanTheDwell) {
    aps("22:11:22:33:44:A1 1 70/100 Home\n22:11:22:33:44:A6 6 50/100 Next door\n22:11:22:33:44:AB 11 40/100 Far\n");
    const ToolDelay iwconfig{root_, "iwconfig"};
    ASSERT_EQ(wf_nw_cfg_start(on_fin), 0);
    ASSERT_EQ(channel(), 1);
    iwconfig.hang(1);
    const uint16_t base = 60;
    for (int dwell = 0; dwell < 30 && view().locked_chan == 0; ++dwell) {
        ASSERT_NO_FATAL_FAILURE(advance(400));
        // The phone's guide, heard on whichever channel the radio is on
        // (a hop may land between reading the channel and sending).
        for (uint16_t v : AirKissPhone::guide()) {
            air(data_frame(1, broadcast(), kPhone, kAp6, seq_, base + v), channel());
            seq_ = static_cast<uint16_t>((seq_ + 1) & 0xFFF);
        }
    }
    ASSERT_EQ(view().locked_chan, 6) << "no lock while the hops ran";
    ASSERT_TRUE(iwconfig.answer());
    // A hop whose tool ran meanwhile sets the locked channel again: the
    // last channel set is the locked one.
    const auto last_set = [&] {
        const std::string log = root_.tools_log();
        const std::string key = "iwconfig wlan0 channel ";
        const size_t at = log.rfind(key);
        return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + key.size());
    };
    // No channel tool of this process runs any more (its children's
    // command lines).
    const auto tool_runs = [] {
        DIR *d = ::opendir("/proc/self/task");
        if (!d) return true;
        std::string kids;
        while (dirent *t = ::readdir(d)) {
            if (t->d_name[0] == '.') continue;
            std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/children");
            std::string pid;
            while (in >> pid) {
                std::ifstream c("/proc/" + pid + "/cmdline");
                kids.assign(std::istreambuf_iterator<char>(c), std::istreambuf_iterator<char>());
                if (kids.find("iwconfig") != std::string::npos) break;
                kids.clear();
            }
            if (!kids.empty()) break;
        }
        ::closedir(d);
        return !kids.empty();
    };
    EXPECT_TRUE(wait_until([&] { return !tool_runs() && channel() == 6 && last_set() == 6; }));
    ASSERT_NO_FATAL_FAILURE(advance(1200));
    EXPECT_EQ(channel(), 6) << "the radio stays on the locked channel";
    EXPECT_EQ(view().locked_chan, 6);
}

// Provisioning stops while a hop's tool hangs and starts again (the app's
// restart): the stop leaves the hop to end alone, the new run tunes its
// first channel, and the old hop's channel lands after it. The new run's
// channel is set again: the radio is where the new run thinks it is.
TEST_F(Engine, AHopLeftByAStopDoesNotMoveTheNextRun) {
    aps("22:11:22:33:44:A1 1 70/100 Home\n22:11:22:33:44:A6 6 50/100 Next door\n22:11:22:33:44:AB 11 40/100 Far\n");
    const ToolDelay iwconfig{root_, "iwconfig"};
    ASSERT_EQ(wf_nw_cfg_start(on_fin), 0);
    EXPECT_EQ(hops(1), std::vector<int>{6});
    iwconfig.hang(60);
    const size_t logged = root_.tools_log().size();
    ASSERT_NO_FATAL_FAILURE(advance(400));
    ASSERT_TRUE(wait_until([&] { return root_.tools_log().find("iwconfig wlan0 channel 11", logged) != std::string::npos; }));
    const uint32_t runs = wf_nw_cfg_hop_runs_for_test();
    // The tool reads its delay right after it logs itself; later tools run
    // at once while the hung one goes on (it ends when the file goes).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    iwconfig.hang(0);
    ASSERT_EQ(wf_nw_cfg_stop(), 0);
    ASSERT_EQ(wf_nw_cfg_hop_runs_for_test(), runs) << "the hop's tool did not hang";
    ASSERT_EQ(wf_nw_cfg_start(on_fin), 0);
    ASSERT_EQ(channel(), 1);
    ASSERT_TRUE(iwconfig.answer());  // the hung tool answers
    ASSERT_TRUE(wait_until([&] { return wf_nw_cfg_hop_runs_for_test() > runs; }));
    EXPECT_EQ(channel(), 1) << "the old run's hop moved the radio";
    EXPECT_EQ(view().cur_channel, 1);
    EXPECT_EQ(hops(2), (std::vector<int>{6, 11}));
}

TEST_F(Engine, NoAccessPointsHopsOverAllChannels) {
    aps("# nothing in reach\n");
    ASSERT_EQ(wf_nw_cfg_start(on_fin), 0);
    EXPECT_EQ(view().chan_cnt, 14);
    EXPECT_EQ(hops(2), (std::vector<int>{2, 3}));
}

TEST_F(Engine, LocksOnTheAccessPointsChannelAndDecodes) {
    aps("22:11:22:33:44:A1 1 70/100 Home\n22:11:22:33:44:A6 6 50/100 Next door\n");
    ASSERT_EQ(wf_nw_cfg_start(on_fin), 0);
    ASSERT_EQ(channel(), 1);
    // The phone is joined to the access point on 6, but is heard on 1.
    AirKissPhone p{"Next door", "door-pass-1", 0x77};
    const uint16_t base = 60;
    broadcast_values(AirKissPhone::guide(), base, kAp6, 1);
    ASSERT_TRUE(wait_until([] { return view().locked_chan != 0; }));
    EXPECT_EQ(view().locked_chan, 6) << "moved to the access point's channel";
    EXPECT_EQ(view().filter, 1);
    EXPECT_EQ(channel(), 6);
    EXPECT_EQ(hops(3), (std::vector<int>{6, 6, 6})) << "no hopping while locked";
    // Another station's frames on the locked channel are not the phone's.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(air(data_frame(1, broadcast(), mac(0x99), kAp6, static_cast<uint16_t>(i), base + 3), 6));
    broadcast_values(AirKissPhone::guide(), base, kAp6, 6);
    std::vector<uint16_t> stream;
    for (int k = 0; k < 2; ++k) {
        for (uint16_t x : p.magic()) stream.push_back(x);
        for (uint16_t x : p.prefix()) stream.push_back(x);
    }
    for (size_t i = 0; i < p.groups(); ++i)
        for (uint16_t x : p.group(i)) stream.push_back(x);
    broadcast_values(stream, base, kAp6, 6);
    ASSERT_TRUE(wait_until([] { return fins() == 1; }));
    {
        std::lock_guard<std::mutex> lk(g_fin_mu);
        EXPECT_EQ(g_fins[0].first, WF_NW_CFG_AIRKISS);
        EXPECT_STREQ(g_fins[0].second.ssid, "Next door");
        EXPECT_STREQ(g_fins[0].second.passwd, "door-pass-1");
    }
    EXPECT_EQ(ak_bc_get_random(), 0x77);
    EXPECT_EQ(g_stop_from_cb.load(), -1);
    // More frames do not report again.
    broadcast_values(stream, base, kAp6, 6);
    advance(100);
    EXPECT_EQ(fins(), 1u);
}

TEST_F(Engine, EzAndBroadcastLengthThroughTheAir) {
    aps("22:11:22:33:44:A6 6 50/100 Next door\n");
    // EZ: multicast frames from the access point (from the distribution
    // system), then the broadcast-length phone in a second run.
    {
        ASSERT_EQ(wf_nw_cfg_start(on_fin), 0);
        EzPhone p{"Next door", "ez-secret", "EzToken123"};
        std::vector<Ez3> frames;
        for (int part : {2, 0, 1})
            for (const Ez3 &e : p.header(part)) frames.push_back(e);
        for (auto f : {p.ssid_field(), p.pass_field(), p.token_field()}) frames.insert(frames.end(), f.begin(), f.end());
        uint16_t seq = 1;
        for (const Ez3 &e : frames)
            ASSERT_TRUE(air(data_frame(2, mcast(e.d3, e.d4, e.d5), kPhone, kAp6, seq++, 90), 6));
        ASSERT_TRUE(wait_until([] { return fins() == 1; }));
        std::lock_guard<std::mutex> lk(g_fin_mu);
        EXPECT_EQ(g_fins[0].first, WF_NW_CFG_EZ);
        EXPECT_STREQ(g_fins[0].second.ssid, "Next door");
        EXPECT_STREQ(g_fins[0].second.passwd, "ez-secret");
        EXPECT_STREQ(g_fins[0].second.token, "EzToken123");
    }
    ASSERT_EQ(wf_nw_cfg_stop(), 0);
    g_fins.clear();
    ASSERT_EQ(wf_nw_cfg_start(on_fin), 0);
    BlenPhone p{"Next door", "blen-secret", "BlenToken"};
    std::vector<uint16_t> stream;
    for (int g = 0; g < 2; ++g)
        for (uint16_t x : BlenPhone::guide()) stream.push_back(x);
    for (int k = 0; k < 2; ++k)
        for (uint16_t x : p.crc_field()) stream.push_back(x);
    for (size_t i = 0; i < p.groups(); ++i)
        for (uint16_t x : p.group(i)) stream.push_back(x);
    broadcast_values(stream, 70, kAp6, 6);
    ASSERT_TRUE(wait_until([] { return fins() == 1; }));
    std::lock_guard<std::mutex> lk(g_fin_mu);
    EXPECT_EQ(g_fins[0].first, WF_NW_CFG_BLEN);
    EXPECT_STREQ(g_fins[0].second.ssid, "Next door");
    EXPECT_STREQ(g_fins[0].second.passwd, "blen-secret");
    EXPECT_STREQ(g_fins[0].second.token, "BlenToken");
}

TEST(EngineSequence, NewerModulo4096) {
    struct Case {
        uint16_t last, seq;
        int taken;
    } cases[] = {{10, 11, 1}, {4095, 0, 1}, {0, 4095, 0}, {100, 100, 0}, {100, 3000, 0}, {100, 2148, 1},
                 {100, 2149, 0}, {4000, 100, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(wf_nw_cfg_seq_newer(c.last, c.seq), c.taken) << c.last << " -> " << c.seq;
}

TEST_F(Engine, RepeatedAndOldSequenceNumbersAreDropped) {
    aps("22:11:22:33:44:A6 6 50/100 Next door\n");
    ASSERT_EQ(wf_nw_cfg_start(on_fin), 0);
    const uint16_t seqs[] = {10, 11, 11, 10, 4095, 0, 1, 3000, 2};
    for (uint16_t s : seqs) ASSERT_TRUE(air(data_frame(1, broadcast(), kPhone, kAp6, s, 200), 6));
    // Towards the access point only 10 and 11 are taken: a repeat, an older
    // number, and 3000 (too far ahead of 11) are dropped.
    ASSERT_TRUE(air(data_frame(2, broadcast(), kPhone, kAp6, 4095, 200), 6));
    ASSERT_TRUE(air(data_frame(2, broadcast(), kPhone, kAp6, 0, 200), 6));
    ASSERT_TRUE(wait_until([] { return view().bc_fed == 4; }));
    advance(100);
    EXPECT_EQ(view().bc_fed, 4u) << "the other direction keeps its own numbers: 4095 then 0 taken";
}

TEST_F(Engine, ThirtySecondsWithoutProgressRescansAndUnlocks) {
    aps("22:11:22:33:44:A1 1 70/100 Home\n22:11:22:33:44:A6 6 50/100 Next door\n");
    ASSERT_EQ(wf_nw_cfg_start(on_fin), 0);
    broadcast_values(BlenPhone::guide(), 50, kAp1, 1);
    ASSERT_TRUE(wait_until([] { return view().locked_chan == 1; }));
    EXPECT_EQ(view().kind, WF_NW_CFG_BLEN);
    const uint32_t inits = view().inits;
    broadcast_values(BlenPhone::guide(), 50, kAp1, 1);  // the second guide: data stage
    advance(20000);
    // Progress: a magic field restarts the time-out.
    broadcast_values(BlenPhone::magic_of(20), 50, kAp1, 1);
    ASSERT_TRUE(wait_until([] { return view().bc_fed >= 12; }));
    advance(20000);
    EXPECT_EQ(view().locked_chan, 1) << "40 s after the lock, 20 s after progress";
    EXPECT_EQ(view().inits, inits);
    advance(10100);
    ASSERT_TRUE(wait_until([&] { return view().inits == inits + 1; }));
    EXPECT_EQ(view().locked_chan, 0);
    EXPECT_EQ(view().kind, 0);
    EXPECT_EQ(view().filter, 0);
    EXPECT_EQ(channel(), 1);
    EXPECT_EQ(hops(2), (std::vector<int>{6, 1})) << "hopping again";
}

TEST_F(Engine, RestartsWhileFramesFlow) {
    aps("22:11:22:33:44:A1 1 70/100 Home\n22:11:22:33:44:A6 6 50/100 Next door\n");
    ASSERT_EQ(wf_nw_cfg_start(on_fin), 0);
    // The phone: other traffic's lengths, and now and then a guide that
    // locks the restarted decoders again.
    struct Phone {
        Engine *t;
        std::atomic<bool> run{true};
        std::thread th;
        explicit Phone(Engine *test) : t(test), th([this] { loop(); }) {}
        ~Phone() {
            run = false;
            th.join();
        }
        void loop() {
            uint16_t seq = 0;
            std::mt19937 rng(3);
            for (uint32_t n = 0; run; ++n) {
                const int ch = t->channel();
                const Mac &ap = ch == 6 ? kAp6 : kAp1;
                std::string f;
                if (n % 7 == 6)
                    f = beacon(mac(static_cast<uint8_t>(rng())), "b", static_cast<uint8_t>(rng() % 16));
                else if (n % 200 < 8)
                    f = data_frame(1, broadcast(), kPhone, ap, seq, 50 + BlenPhone::guide()[n % 4]);
                else
                    f = data_frame(1, broadcast(), kPhone, ap, seq, 24 + rng() % 1400);
                t->air(f, ch, false);
                seq = static_cast<uint16_t>((seq + 1) & 0xFFF);
                if (n % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    } phone(this);
    for (int round = 0; round < 3; ++round) {
        const uint32_t inits = view().inits;
        // The guide of the restarted decoders locks again at once; 30 s after
        // the lock the next restart comes.
        ASSERT_TRUE(wait_until([] { return view().locked_chan != 0; }));
        advance(30000 + 400);
        ASSERT_TRUE(wait_until([&] { return view().inits > inits; }))
            << "round " << round << " locked " << int(view().locked_chan) << " fed " << view().bc_fed;
    }
    // Stopping while frames keep coming: the sniffer thread is waited for
    // between two frames (the quiet case is every other test's tear-down).
    EXPECT_EQ(wf_nw_cfg_stop(), 0);
    EXPECT_EQ(wf_nw_cfg_test_view(nullptr), -1);
}

}  // namespace
