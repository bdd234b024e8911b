// The LAN app agent on ports of the test's own (its fixed ones moved, as
// other tests start agents side by side): app
// clients over real sockets, the idle limit on a fake clock, discovery
// through the host board's broadcast seam, the provisioning listener. A door
// command goes through the application's DP table to the indoor unit's
// serial line, whose far end the test holds.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aes_codec.h"
#include "app_device_state.h"
#include "app_settings.h"
#include "app_talk_loop.h"
#include "board/board.h"
#include "cloud_frame.h"
#include "base64_codec.h"
#include "common_thread_drain.h"
#include "digest_md5.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "gw_nw_cfg.h"
#include "indoor_line_peer.h"
#include "kova/op_ret.h"
#include "kv_storage.h"
#include "lan_agent_test_hooks.h"
#include "lan_keys.h"
#include "lan_test_ports.h"
#include "lan_protocol.h"
#include "lan_replay_codec.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "platform_test_util.h"
#include "sdk_dp_bridge.h"
#include "smart_frame.h"
#include "smart_frame_test_hooks.h"
#include "test_bytes.h"
#include "uni_time.h"
#include "uni_time_test_hooks.h"
#include "ws_db.h"

using kova_test::hex;
using Block = std::array<uint8_t, 16>;

namespace {

const LanTestPorts &ports() { return lan_test_ports(); }

// The gap between two writes of the LAN replay record.
constexpr uint64_t lan_replay_gap_ms = 3000;

// 241 opens door 1; 101 is the light.
const char kSchema[] =
    "[{\"id\":1,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}},"
    "{\"id\":2,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}},"
    "{\"id\":101,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}},"
    "{\"id\":241,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}}]";
const char kLocalKey[] = "0123456789abcdef";
const uint8_t kDbKey[16] = {'l', 'a', 'n', '-', 't', 'e', 's', 't', '-', 'd', 'b', '-', 'k', 'e', 'y', '!'};

int h_mode_get(int *m) { return *m = WWM_STATION, 0; }
int h_status(int *s) { return *s = WSS_GOT_IP, 0; }
// An address no interface of the machine has: the board binds it to
// 127.0.0.1.
// While held, a read of the address does not answer (a shell tool that
// hangs), for at most 20 s.
std::mutex g_ip_mu;
std::condition_variable g_ip_cv;
bool g_ip_held = false;  // g_ip_mu
std::atomic<int> g_ip_reads{0};
void hold_ip(bool held) {
    {
        std::lock_guard<std::mutex> lk(g_ip_mu);
        g_ip_held = held;
    }
    g_ip_cv.notify_all();
}
int h_get_ip(int, WifiIpInfo *ip) {
    ++g_ip_reads;
    {
        std::unique_lock<std::mutex> lk(g_ip_mu);
        g_ip_cv.wait_for(lk, std::chrono::seconds(20), [] { return !g_ip_held; });
    }
    std::memset(ip, 0, sizeof *ip);
    std::strcpy(ip->ip, "192.168.176.5");
    return 0;
}

// The networks a scan shows (g_mu).
std::vector<std::string> g_networks;
int h_scan(ApScanRecord **list, uint32_t *count);
int h_release(ApScanRecord *list) {
    delete[] list;
    return 0;
}

std::mutex g_mu;
std::vector<std::string> g_cmds;
std::vector<std::string> g_ipc;
void obj_cb(const void *p) {
    const auto *c = static_cast<const obj_dp_cmd *>(p);
    bool door = false;
    for (uint32_t i = 0; i < c->dps_cnt; ++i) door = door || c->dps[i].dpid == 241;
    // The application's DP table: it posts the door's unlock to the indoor
    // unit and reports the door's state, before the command is counted.
    if (door) AppSdkDpCmdCb(p);
    std::lock_guard<std::mutex> lk(g_mu);
    for (uint32_t i = 0; i < c->dps_cnt; ++i)
        g_cmds.push_back(std::to_string(c->dps[i].dpid) + "=" + std::to_string(c->dps[i].value.dp_value));
}
size_t cmd_count() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_cmds.size();
}
// Router changes and token binds the agent posted to the provisioning.
std::atomic<int> g_net_posts{0};
// The outcome of a router change's trial, as the provisioning tells it:
// joined at once (as a network in reach takes the station), failed at once,
// or told by the test itself.
enum class Trial { joins, fails, told };
std::atomic<Trial> g_trial{Trial::joins};
void net_conn_cb(msg_data_t *m) {
    if (m && m->data) Free(m->data);
    if (g_trial != Trial::told) lan_router_change_result(g_trial == Trial::joins);
    ++g_net_posts;
}
int h_scan(ApScanRecord **list, uint32_t *count) {
    std::lock_guard<std::mutex> lk(g_mu);
    *count = static_cast<uint32_t>(g_networks.size());
    *list = new ApScanRecord[g_networks.size() + 1]();
    for (size_t i = 0; i < g_networks.size(); ++i) {
        std::snprintf((*list)[i].ssid, sizeof (*list)[i].ssid, "%s", g_networks[i].c_str());
        (*list)[i].s_len = static_cast<uint8_t>(std::strlen((*list)[i].ssid));
    }
    return 0;
}
void ipc_cb(int, const char *dev, const char *data, uint32_t len) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_ipc.push_back(std::string(dev) + ":" + std::string(data, len));
}

std::vector<uint8_t> app_frame(uint32_t seq, uint32_t type, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> out(lan_frame_size(static_cast<uint32_t>(payload.size()), 0));
    int n = lan_frame_encode(seq, type, 0, 0, payload.data(), static_cast<uint32_t>(payload.size()), out.data(),
                             out.size());
    EXPECT_GT(n, 0);
    return out;
}

std::vector<uint8_t> ecb(const std::string &text, const uint8_t key[16]) {
    uint8_t *out = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(aes128_ecb_encode(reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size()),
                                &out, &n, key),
              0);
    std::vector<uint8_t> v(out, out + n);
    aes_free_data(out);
    return v;
}

std::string unecb(const std::vector<uint8_t> &c, const uint8_t key[16]) {
    uint8_t *out = nullptr;
    uint32_t n = 0;
    if (c.empty() || aes128_ecb_decode(c.data(), static_cast<uint32_t>(c.size()), &out, &n, key) != 0) return "?";
    int k = aes_pkcs7_unpad_len(out, n);
    std::string s = k >= 0 ? std::string(reinterpret_cast<char *>(out), static_cast<size_t>(k)) : "?";
    aes_free_data(out);
    return s;
}

struct Answer {
    uint32_t seq, type, rc;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> raw;
};

// A TCP connection to the agent's port from a loopback address of its own
// (each device on the home network has its own address), or -1: tried for
// up to 5 s.
int connect_from(const char *from) {
    for (int i = 0; i < 500; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, from, &src.sin_addr);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(lan_test_ports().tcp);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) == 0 &&
            connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// A phone app on the agent's TCP port (from 127.0.0.1, or from the address
// given).
class App {
public:
    explicit App(const char *from = nullptr) : fd_(from ? connect_from(from) : lan_test_connect()) {
        int one = 1;
        if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{0, 50000};
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~App() { shut(); }
    void shut() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }
    void send(const std::vector<uint8_t> &b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }
    // The next device frame, within ms.
    std::optional<Answer> next(int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            lan_frame f{};
            size_t used = 0;
            if (!buf_.empty() && lan_frame_scan(buf_.data(), buf_.size(), 1, &f, &used) == LAN_SCAN_FRAME) {
                Answer a{f.seq, f.type, f.rc, std::vector<uint8_t>(f.payload, f.payload + f.len),
                         std::vector<uint8_t>(buf_.begin() + static_cast<long>(used - lan_frame_size(f.len, 1)),
                                              buf_.begin() + static_cast<long>(used))};
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(used));
                return a;
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            uint8_t tmp[4096];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            if (n == 0) return std::nullopt;
            if (n > 0) buf_.insert(buf_.end(), tmp, tmp + n);
        }
    }
    // True once the device closed the connection, within ms.
    bool closed(int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            uint8_t tmp[256];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
            if (n > 0) buf_.insert(buf_.end(), tmp, tmp + n);
        }
        return false;
    }
    // The answer to the last frame sent: reports in between are skipped.
    std::optional<Answer> answer(int ms = 5000) {
        for (;;) {
            auto a = next(ms);
            if (!a || a->type != LAN_FR_REPORT) return a;
            skipped.push_back(*a);
        }
    }
    // The reports answer() passed over (a report may come before the
    // answer to the command it follows).
    std::vector<Answer> skipped;
    // Sends without waiting; false when the station has closed the
    // connection.
    bool try_send(const std::vector<uint8_t> &b) {
        return fd_ >= 0 && ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    // Reads and drops whatever came; false once the station closed the
    // connection.
    bool drain() {
        uint8_t tmp[4096];
        for (;;) {
            const ssize_t n = recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
    // Sends a heartbeat and waits for its answer.
    bool beat(uint32_t seq = 5) {
        send(app_frame(seq, LAN_FR_HEARTBEAT, {}));
        auto a = next();
        return a && a->type == LAN_FR_HEARTBEAT && a->seq == 0;
    }

private:
    int fd_ = -1;
    std::vector<uint8_t> buf_;
};

class LanAgent : public testing::Test {
protected:
    void SetUp() override {
        platform_test::clock();
        gw_cntl_reset_for_test();
        HwlWfOps ops{};
        ops.wk_mode_get = h_mode_get;
        ops.get_station_status = h_status;
        ops.get_ip = h_get_ip;
        ops.all_ap_scan = h_scan;
        ops.release_ap_list = h_release;
        wf_set_hwl_ops(&ops);
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_networks.clear();
        }
        gw_cntl &g = *get_gw_cntl();
        std::strcpy(g.gw_if.id, "dev0");
        std::strcpy(g.gw_if.pk, "pk0123456789abcd");
        std::strcpy(g.gw_if.pv, "2.2");
        std::strcpy(g.gw_if.lpv, "3.3");
        std::strcpy(g.gw_ai.lckey, kLocalKey);
        g.gw_wsm.stat = 2;
        g.gw_wsm.nc_tp = 6;
        set_gw_ext_stat(GW_EXT_NORMAL);
        g.app_cbs.dev_obj_dp_cb = obj_cb;
        cloud_frame_bind_gw(g.gw_if.pv, g.gw_if.lpv, g.gw_ai.lckey);
        ddi d{};
        std::strcpy(d.id, "dev0");
        ASSERT_EQ(__gw_lc_bind_device(&d, kSchema), 0);
        ASSERT_EQ(smart_frame_init(), 0);
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        ASSERT_EQ(cmmod_get_free_msgid(&net_msg_), 0);
        ASSERT_EQ(cmmod_reg_msgcb(net_msg_, net_conn_cb), 0);
        g.msgs[GW_MSG_NET_CONN] = net_msg_;
        g_net_posts = 0;
        g_trial = Trial::joins;
        ASSERT_EQ(TalkQueuesOpen(), 0);
        ASSERT_TRUE(line_.open());
        ASSERT_TRUE(ports().ok());
        // A value the station knows: the app's query is answered with it.
        EXPECT_EQ(sf_obj_dp_report_async(nullptr, "{\"1\":true}", 0), OPRT_MQTT_OFFLINE);
        ASSERT_EQ(lan_pro_cntl_init(0), 0);
        ASSERT_EQ(lan_pro_cntl_init(0), 0);  // once
        std::lock_guard<std::mutex> lk(g_mu);
        g_cmds.clear();
        g_ipc.clear();
    }
    void TearDown() override {
        // Reports queued for the agent's clients are sent (and their blocks
        // freed) before the agent goes.
        kova_test::drain_common_thread();
        lan_agent_uninit_for_test();
        TalkQueuesRemove();
        cmmod_unreg_msgcb(net_msg_);
        lan_ipc_frm_unregister_cb();
        // No synchronisation of the DP engine may run on the blocks cleared
        // from here on.
        sf_dp_sync_stop_for_test();
        kova_test::drain_common_thread();
        gw_dev_list_free_for_test();
        cloud_frame_bind_gw(nullptr, nullptr, nullptr);
        gw_cntl_reset_for_test();
        wf_set_hwl_ops(nullptr);
        kvs_uninit();
    }
    static void lan_key(uint8_t key[16]) {
        if (get_gw_cntl()->gw_wsm.stat == 2) std::memcpy(key, kLocalKey, 16);
        else lan_keys::default_lan_key(key);
    }
    static std::vector<uint8_t> envelope(const std::string &json, uint32_t seq = 1) {
        uint8_t *out = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(pack_data_with_cmd(CLOUD_FRAME_LAN, json.c_str(), 0, seq, &out, &n), 0);
        std::vector<uint8_t> v(out, out + n);
        Free(out);
        return v;
    }
    // A query as the app stamps it (its user, its phone's own clock, a few
    // seconds off the station's), under the LAN key, answered with the
    // station's values: the app has shown the key (it hears reports).
    static bool keyed(App &app, uint32_t seq = 3) {
        static std::atomic<int> user{0};
        uint8_t key[16];
        lan_key(key);
        const int u = ++user;
        const std::string q = "{\"gwId\":\"dev0\",\"uid\":\"u" + std::to_string(u) +
                              "\",\"t\":" + std::to_string(uni_time_get_posix() - u % 100) + "}";
        app.send(app_frame(seq, LAN_FR_QUERY, ecb(q, key)));
        auto a = app.next();
        return a && a->type == LAN_FR_QUERY && a->rc == 0 && !app.closed(50);
    }
    // Door unlocks (command 6, door 0) that reached the indoor unit's line
    // so far: the command queue is flushed to the line as the command loop
    // does, until the line has been quiet for quiet_ms.
    int door_unlocks(int quiet_ms = 100) {
        FlushIndoorCmdQueue();
        for (const auto &c : line_.read(quiet_ms)) doors_ += c.cmd == 6 && c.a1 == 0;
        return doors_;
    }
    // Waits until the DP engine has handed n commands to the application:
    // whatever was queued before them has been handled.
    static bool handled(size_t n) { return platform_test::wait_until([&] { return cmd_count() >= n; }); }
    kova_test::TempBoardRoot root_;
    kova_test::IndoorLinePeer line_;
    uint16_t net_msg_ = 0;
    int doors_ = 0;
};

TEST_F(LanAgent, HeartbeatIsAnsweredWithSequenceZero) {
    App app;
    ASSERT_TRUE(app.ok());
    app.send(app_frame(5, LAN_FR_HEARTBEAT, {}));
    auto a = app.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(hex(a->raw), "000055aa00000000000000090000000c00000000b051ab030000aa55");
}

TEST_F(LanAgent, FramingOverTheSocket) {
    App app;
    ASSERT_TRUE(app.ok());
    // Garbage first, then two frames in one write.
    auto both = std::vector<uint8_t>{0x00, 0x00, 0x55, 0x00, 0x13, 0x37};
    auto hb1 = app_frame(1, LAN_FR_HEARTBEAT, {});
    auto hb2 = app_frame(2, LAN_FR_HEARTBEAT, {});
    both.insert(both.end(), hb1.begin(), hb1.end());
    both.insert(both.end(), hb2.begin(), hb2.end());
    app.send(both);
    EXPECT_TRUE(app.next());
    EXPECT_TRUE(app.next());
    // Split 10 + rest: handled once, whole.
    uint8_t key[16];
    lan_key(key);
    auto q = app_frame(9, LAN_FR_QUERY, ecb("{}", key));
    app.send(std::vector<uint8_t>(q.begin(), q.begin() + 10));
    EXPECT_FALSE(app.next(100));
    app.send(std::vector<uint8_t>(q.begin() + 10, q.end()));
    auto a = app.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->seq, 9u);
    EXPECT_EQ(a->type, static_cast<uint32_t>(LAN_FR_QUERY));
    EXPECT_FALSE(app.next(100));  // once
    // Frames refused whole: a 4096-byte one, a wrong suffix, lengths below 8
    // and one that wraps. A heartbeat behind them is still answered.
    // 4096 bytes: a 4095-byte frame with one more payload byte and its length.
    auto big = app_frame(3, LAN_FR_QUERY, std::vector<uint8_t>(4095 - 24, 'x'));
    big.insert(big.end() - 8, 'x');
    big[14] = 0x0F;
    big[15] = 0xF0;
    ASSERT_EQ(big.size(), 4096u);
    auto tail = app_frame(4, LAN_FR_HEARTBEAT, {});
    tail.back() = 0;
    auto small = app_frame(5, LAN_FR_HEARTBEAT, {});
    small[15] = 4;
    auto wrap = app_frame(6, LAN_FR_HEARTBEAT, {});
    wrap[12] = wrap[13] = wrap[14] = 0xFF;
    wrap[15] = 0xF8;
    for (const auto &bad : {big, tail, small, wrap}) app.send(bad);
    app.send(app_frame(7, 11, {}));  // type 11: no answer
    EXPECT_TRUE(app.beat());
    EXPECT_FALSE(app.next(100));
    // The largest frame (4095 bytes) is taken.
    auto largest = app_frame(8, 11, std::vector<uint8_t>(4095 - 24, 'y'));
    ASSERT_EQ(largest.size(), 4095u);
    app.send(largest);
    EXPECT_TRUE(app.beat());
}

// Three phones that showed the key lately keep their slots: a fourth
// connection is closed at once. Once two minutes have passed since the
// oldest key (the others carried out commands meanwhile), its phone makes
// room; and a newcomer that never showed the key goes before the phones
// that did.
TEST_F(LanAgent, AFourthClientWaitsForAKeyShownLongAgo) {
    App a, b, c;
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 3; }));
    ASSERT_TRUE(keyed(a) && keyed(b) && keyed(c));
    {
        App d;
        EXPECT_TRUE(d.closed()) << "every slot holds a key shown lately";
    }
    uint32_t seq = 7;
    for (int s = 10; s <= 120; s += 10) {
        platform_test::clock().advance_ms(10 * 1000);
        ASSERT_TRUE(a.beat() && b.beat() && c.beat()) << s;
        if (s != 60 && s != 70) continue;
        App &app = s == 60 ? b : c;
        app.send(app_frame(seq, LAN_FR_CMD, envelope("{\"dps\":{\"2\":7}}", seq)));
        auto ok = app.answer();
        ASSERT_TRUE(ok && ok->rc == 0);
        ++seq;
    }
    App d;
    EXPECT_TRUE(a.closed()) << "its key two minutes old";
    EXPECT_TRUE(b.beat() && c.beat() && d.beat());
    App e;
    EXPECT_TRUE(d.closed()) << "it never showed the key";
    EXPECT_TRUE(b.beat() && c.beat() && e.beat());
}

TEST_F(LanAgent, SilentClientGoesAfter30sABeatingOneStays) {
    App beating, silent;
    ASSERT_TRUE(beating.ok() && silent.ok());
    ASSERT_TRUE(beating.beat() && silent.beat());  // both have spoken once
    for (int i = 0; i < 4; ++i) {
        platform_test::clock().advance_ms(10 * 1000);
        ASSERT_TRUE(beating.beat()) << i;
        if (i < 2) {
            lan_agent_wake_for_test();
            EXPECT_FALSE(silent.closed(100)) << i;  // 10 s, 20 s: still there
        }
    }
    lan_agent_wake_for_test();
    EXPECT_TRUE(silent.closed());
    EXPECT_TRUE(beating.beat());
    EXPECT_EQ(lan_agent_client_count_for_test(), 1);
}

// The cloud sets the clocks an hour forward and an hour back: no client is
// dropped by the step, and a silent one still goes after 30 s of real time.
TEST_F(LanAgent, ClockStepsNeitherDropNorKeepAClient) {
    App beating, silent;
    ASSERT_TRUE(beating.ok() && silent.ok());
    ASSERT_TRUE(beating.beat() && silent.beat());  // both have spoken once
    auto &clk = platform_test::clock();
    const uint32_t t = uni_time_get_posix();
    const uint64_t wall = clk.wall() / 1000000ull;
    uni_time_set_posix(t + 3600, 1);
    clk.set_wall_ms(wall + 3600000ull);
    lan_agent_wake_for_test();
    EXPECT_FALSE(silent.closed(100)) << "an hour forward is no idle hour";
    ASSERT_TRUE(beating.beat());
    uni_time_set_posix(t - 3600, 1);
    clk.set_wall_ms(wall - 3600000ull);
    for (int i = 0; i < 4; ++i) {
        clk.advance_ms(10 * 1000);
        ASSERT_TRUE(beating.beat()) << i;
        if (i < 2) {
            lan_agent_wake_for_test();
            EXPECT_FALSE(silent.closed(100)) << i;
        }
    }
    lan_agent_wake_for_test();
    EXPECT_TRUE(silent.closed()) << "an hour back does not keep a silent client";
    EXPECT_TRUE(beating.beat());
    EXPECT_EQ(lan_agent_client_count_for_test(), 1);
}

TEST_F(LanAgent, QueryKeyFollowsActivationCommandEnvelopeDoesNot) {
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, "{\"1\":true,\"2\":42}", 0), OPRT_MQTT_OFFLINE);
    App app;
    ASSERT_TRUE(app.ok());
    for (uint8_t stat : {uint8_t{1}, uint8_t{2}}) {
        get_gw_cntl()->gw_wsm.stat = stat;
        uint8_t key[16];
        lan_key(key);
        app.send(app_frame(3, LAN_FR_QUERY, ecb("{}", key)));
        auto a = app.next();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->rc, 0u);
        EXPECT_EQ(unecb(a->payload, key), "{\"dps\":{\"1\":true,\"2\":42}}") << int(stat);
        // The other key does not open it.
        uint8_t other[16];
        if (stat == 2) lan_keys::default_lan_key(other);
        else std::memcpy(other, kLocalKey, 16);
        EXPECT_EQ(unecb(a->payload, other) == "{\"dps\":{\"1\":true,\"2\":42}}", false);

        const size_t before = cmd_count();
        platform_test::clock().advance_ms(1000);  // the app's next command: a new time and number
        app.send(app_frame(3u + stat, LAN_FR_CMD, envelope("{\"dps\":{\"2\":7}}", 3u + stat)));
        auto ok = app.next();
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->rc, 0u);
        EXPECT_TRUE(ok->payload.empty());
        ASSERT_TRUE(platform_test::wait_until([&] { return cmd_count() == before + 1; }));
    }
    // Errors: an unknown sub-device, a query that is no JSON, a command
    // without dps.
    uint8_t key[16];
    lan_key(key);
    app.send(app_frame(5, LAN_FR_QUERY, ecb("{\"cid\":\"nobody\"}", key)));
    auto e = app.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->rc, 1u);
    EXPECT_EQ(unecb(e->payload, key), "devid not found");
    app.send(app_frame(6, LAN_FR_QUERY, ecb("nope", key)));
    e = app.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(unecb(e->payload, key), "data format error");
    app.send(app_frame(7, LAN_FR_CMD, envelope("{\"x\":1}")));
    e = app.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(unecb(e->payload, key), "data format error");
    app.send(app_frame(8, LAN_FR_QUERY, {1, 2, 3}));
    e = app.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(unecb(e->payload, key), "parse data error");
    app.send(app_frame(9, LAN_FR_TOKEN, ecb("{\"token\":5}", key)));
    e = app.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(unecb(e->payload, key), "data format error");
    // A router change whose password is not text is no change to an open
    // network: it is refused, and nothing is posted.
    const int posts = g_net_posts.load();
    uint32_t seq = 10;
    for (const char *pw : {"12345678", "true", "[\"homepass1\"]", "{}"}) {
        SCOPED_TRACE(pw);
        app.send(app_frame(seq++, LAN_FR_WIFI, ecb(std::string("{\"ssid\":\"home2\",\"passwd\":") + pw + "}", key)));
        e = app.next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->rc, 1u);
        EXPECT_EQ(unecb(e->payload, key), "data format error");
    }
    EXPECT_EQ(g_net_posts.load(), posts);
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_cmds, (std::vector<std::string>{"2=7", "2=7"}));
}

// The 3.3 envelope of a DP command stamped with the time t, as an app
// builds it.
std::vector<uint8_t> envelope_at(const std::string &dps, uint32_t seq, uint32_t t) {
    const std::string text = "{\"dps\":" + dps + ",\"t\":" + std::to_string(t) + "}";
    std::vector<uint8_t> env = {'3', '.', '3', 0, 0, 0, 0, uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8),
                                uint8_t(seq), 0, 0, 0, 1};
    const auto c = ecb(text, reinterpret_cast<const uint8_t *>(kLocalKey));
    env.insert(env.end(), c.begin(), c.end());
    return env;
}

// A command carried out once: its replay, on its connection or another,
// with its number changed or not, is refused and its connection closed, and
// so is one stamped far from the station's set clock; the app's own
// sequence, counting from 1 on each connection, is taken.
TEST_F(LanAgent, ReplayedAndStaleCommandsAreRefused) {
    const uint32_t now = 1765000000;
    ASSERT_EQ(uni_time_set_posix(now, 1), 0);
    uint8_t key[16];
    lan_key(key);
    auto send_cmd = [&](App &app, const std::vector<uint8_t> &frame) -> std::string {
        const size_t before = cmd_count();
        app.send(frame);
        auto a = app.answer();
        if (!a) return "no answer";
        if (a->rc != 0) return unecb(a->payload, key) + (app.closed() ? ", closed" : ", left open");
        return platform_test::wait_until([&] { return cmd_count() == before + 1; }) ? "taken" : "not queued";
    };
    auto cmd = [](uint32_t seq, const std::string &dps, uint32_t t) {
        return app_frame(seq, LAN_FR_CMD, envelope_at(dps, seq, t));
    };
    std::optional<App> app(std::in_place);
    ASSERT_TRUE(app->ok());
    // The app's sequence: one command a second, numbers from 1.
    std::vector<uint8_t> opened;
    for (uint32_t seq = 1; seq <= 4; ++seq) {
        platform_test::clock().advance_ms(1000);
        const auto f = cmd(seq, "{\"1\":true}", uni_time_get_posix());
        EXPECT_EQ(send_cmd(*app, f), "taken") << seq;
        opened = f;
    }
    platform_test::clock().advance_ms(3000);
    const uint32_t t = uni_time_get_posix();
    auto renumbered = [&](uint32_t seq) {  // the last command's envelope, frame and envelope renumbered
        std::vector<uint8_t> env(opened.begin() + LAN_FRAME_HEAD, opened.end() - LAN_FRAME_TAIL);
        for (int i = 0; i < 4; ++i) env[7 + i] = uint8_t(seq >> (24 - 8 * i));
        return app_frame(seq, LAN_FR_CMD, env);
    };
    const char *refused = "parse data error, closed";
    const struct {
        const char *name;
        bool new_connection;
        std::vector<uint8_t> frame;
        const char *answer;
    } rows[] = {
        {"the same frame 3 s later", false, opened, refused},
        {"the same command under a newer number", true, renumbered(9), refused},
        {"the same frame on another connection", true, opened, refused},
        {"the same command renumbered on another connection", true, renumbered(1), refused},
        {"a day old", true, cmd(1, "{\"2\":5}", t - 86400), refused},
        {"a day ahead", true, cmd(1, "{\"2\":5}", t + 86400), refused},
        {"a fresh command, number 1 on a new connection", true, cmd(1, "{\"2\":5}", t), "taken"},
        {"a phone clock a minute behind", false, cmd(2, "{\"2\":6}", t - 60), "taken"},
        {"a fresh command under an older number", false, cmd(1, "{\"2\":7}", t), refused},
        {"number 1 again on a new connection", true, cmd(1, "{\"2\":8}", t + 1), "taken"},
        {"a fresh command under the same number", false, cmd(1, "{\"2\":9}", t + 1), refused},
        {"number 1 on the next connection", true, cmd(1, "{\"2\":7}", t + 2), "taken"},
        {"the next number", false, cmd(2, "{\"2\":10}", t + 2), "taken"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.new_connection) {
            app.reset();
            app.emplace();
            ASSERT_TRUE(app->ok());
        }
        EXPECT_EQ(send_cmd(*app, r.frame), r.answer);
    }
    app.reset();  // three clients at most
    // Without a set clock the time is not judged, but a replay still is
    // (half a day old: nothing at or before the day-old command refused
    // above, which is remembered and then forgotten, is taken).
    uni_time_test_clear_sync();
    {
        App late;
        ASSERT_TRUE(late.ok());
        EXPECT_EQ(send_cmd(late, cmd(1, "{\"2\":8}", t - 43200)), "taken");
        EXPECT_EQ(send_cmd(late, cmd(2, "{\"2\":8}", t - 43200)), refused);
    }
    {
        App day_old;
        ASSERT_TRUE(day_old.ok());
        EXPECT_EQ(send_cmd(day_old, cmd(1, "{\"2\":5}", t - 86400)), refused);
    }

    // A memory overflowed by the app's own commands (the clock not set: no
    // command grows too old to be judged by its time) forgets the oldest,
    // and from then on takes nothing stamped at or before them.
    App busy;
    ASSERT_TRUE(busy.ok());
    const uint32_t t2 = t + 10;
    std::vector<uint8_t> first;
    const uint32_t many = 1100;
    const size_t before = cmd_count();
    for (uint32_t v = 0; v < many; v += 100) {  // 100 frames in one write, then their answers
        std::vector<uint8_t> batch;
        for (uint32_t k = v; k < v + 100; ++k) {
            const auto f = cmd(1 + k, "{\"2\":" + std::to_string(k % 100) + "}", t2 + k);
            batch.insert(batch.end(), f.begin(), f.end());
            if (k == 0) first = std::vector<uint8_t>(f.begin() + LAN_FRAME_HEAD, f.end() - LAN_FRAME_TAIL);
        }
        busy.send(batch);
        for (uint32_t k = v; k < v + 100; ++k) {
            auto a = busy.answer();
            ASSERT_TRUE(a && a->rc == 0) << k;
        }
    }
    ASSERT_TRUE(platform_test::wait_until([&] { return cmd_count() == before + many; }));
    EXPECT_EQ(send_cmd(busy, app_frame(many + 1, LAN_FR_CMD, first)), refused) << "the first, forgotten";
    App more, next;
    EXPECT_EQ(send_cmd(more, cmd(1, "{\"1\":false}", t2 + 1)), refused) << "stamped before the forgotten";
    EXPECT_EQ(send_cmd(next, cmd(1, "{\"2\":0}", t2 + many + 50)), "taken");
    ASSERT_EQ(uni_time_set_posix(now, 1), 0);
}

// Connections that never speak neither keep the app out nor stay: the
// oldest one that has not shown the key makes room for a new client, and
// one that sent no frame within 30 s is closed. A client that comes back
// with three silent connections every 30 s does not keep the app out
// either.
TEST_F(LanAgent, SilentConnectionsKeepNoAppOut) {
    auto &clk = platform_test::clock();
    {
        std::optional<App> silent[3];
        for (auto &c : silent) c.emplace();
        ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 3; }));
        App app;
        ASSERT_TRUE(app.ok());
        ASSERT_TRUE(keyed(app));
        EXPECT_TRUE(silent[0]->closed()) << "the oldest silent connection made room";
        // Another newcomer pushes out the next silent one, never the app.
        App more;
        EXPECT_TRUE(silent[1]->closed());
        EXPECT_TRUE(app.beat());
        // 30 s without a frame: the silent ones go, the app that beat stays.
        clk.advance_ms(20 * 1000);
        EXPECT_TRUE(app.beat());
        clk.advance_ms(10 * 1000);
        lan_agent_wake_for_test();
        EXPECT_TRUE(silent[2]->closed());
        EXPECT_TRUE(more.closed());
        EXPECT_TRUE(app.beat());
        EXPECT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 1; }));
    }
    ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 0; }));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::optional<App> silent[3];
        for (auto &c : silent) c.emplace();
        ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 3; }));
        App app;
        ASSERT_TRUE(app.ok());
        EXPECT_TRUE(keyed(app, 10u + round));
        EXPECT_TRUE(app.beat());
        clk.advance_ms(30 * 1000);
        lan_agent_wake_for_test();
    }
}

std::vector<std::string> g_permits;
int permit_join(uint8_t type, uint8_t on, uint32_t seconds) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_permits.push_back(std::to_string(type) + "/" + std::to_string(on) + "/" + std::to_string(seconds));
    return 1;
}

// Numbers in a permit-join frame become integers only when they are whole
// and in range; anything else is refused as a missing member would be.
TEST_F(LanAgent, PermitJoinNumbersAreRangeChecked) {
    get_gw_cntl()->ext_cbs[0] = reinterpret_cast<void *>(permit_join);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_permits.clear();
    }
    App app;
    ASSERT_TRUE(app.ok());
    uint8_t key[16];
    lan_key(key);
    const struct {
        const char *json, *answer;
    } rows[] = {
        {"{\"type\":0,\"time\":60}", ""},
        {"{\"type\":1,\"time\":0}", ""},
        {"{\"type\":0,\"time\":-1}", "data format error"},
        {"{\"type\":0,\"time\":1e300}", "data format error"},
        {"{\"type\":0,\"time\":4294967296}", "data format error"},
        {"{\"type\":0,\"time\":1.5}", "data format error"},
        {"{\"type\":-3,\"time\":60}", "data format error"},
        {"{\"type\":254,\"time\":60}", "data format error"},
    };
    uint32_t seq = 20;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.json);
        app.send(app_frame(seq++, LAN_FR_PERMIT_JOIN, ecb(r.json, key)));
        auto a = app.next();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->payload.empty() ? std::string() : unecb(a->payload, key), r.answer);
    }
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_permits, (std::vector<std::string>{"2/1/60", "3/0/0"}));
}

// Reports reach every client that has shown the key, and only those;
// camera frames reach every client.
TEST_F(LanAgent, ReportsAndCameraFramesReachEveryClient) {
    EXPECT_EQ(lan_ipc_tcp_send("x", 1), OPRT_LAN_NO_CLIENT);
    App a, b, stranger;
    ASSERT_TRUE(a.ok() && b.ok() && stranger.ok());
    ASSERT_TRUE(keyed(a) && keyed(b));
    ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 3; }));
    // MQTT is offline: the report still reaches the apps.
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, "{\"2\":9}", 0), OPRT_MQTT_OFFLINE);
    for (App *app : {&a, &b}) {
        auto r = app->next();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, static_cast<uint32_t>(LAN_FR_REPORT));
        EXPECT_EQ(r->seq, 0u);
        char *text = nullptr;
        ASSERT_EQ(parse_data_with_cmd(CLOUD_FRAME_LAN, r->payload.data(), static_cast<uint32_t>(r->payload.size()),
                                      &text),
                  0);
        // The time first: no block of a report ends a command.
        EXPECT_EQ(std::string(text), "{\"t\":" + std::to_string(uni_time_get_posix()) + ",\"dps\":{\"2\":9}}");
        Free(text);
    }
    EXPECT_EQ(lan_ipc_tcp_send("{\"sig\":1}", 9), 0);
    uint8_t key[16];
    lan_key(key);
    for (App *app : {&a, &b, &stranger}) {
        auto r = app->next();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, static_cast<uint32_t>(LAN_FR_IPC));
        EXPECT_EQ(unecb(r->payload, key), "{\"sig\":1}");
    }
    // Type 32 from an app goes to the registered receiver.
    ASSERT_EQ(lan_ipc_frm_register_cb(ipc_cb), 0);
    a.send(app_frame(1, LAN_FR_IPC, ecb("{\"offer\":1}", key)));
    ASSERT_TRUE(platform_test::wait_until([] {
        std::lock_guard<std::mutex> lk(g_mu);
        return !g_ipc.empty();
    }));
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_ipc[0], "dev0:{\"offer\":1}");
}

// Datagrams waiting on a UDP socket, without blocking.
std::vector<std::vector<uint8_t>> drain(int fd) {
    std::vector<std::vector<uint8_t>> got;
    uint8_t b[2048];
    for (;;) {
        ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n <= 0) return got;
        got.emplace_back(b, b + n);
    }
}

int udp_on(uint16_t port, bool reuse = true) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::atomic<int> g_ticks{0};
void count_tick(uint16_t, void *) { ++g_ticks; }

// A discovery round reads the station's address through shell tools; here
// the read does not answer. Meanwhile a 1 s timer of the system timer fires
// at each second of the clock, and a send to the LAN (which takes the
// agent's lock) returns at once. Once the address comes, the station is
// announced.
TEST_F(LanAgent, DiscoveryReadsTheAddressOffTheTimerThreadAndTheAgentLock) {
    const int fd = udp_on(ports().disc);
    ASSERT_GE(fd, 0);
    drain(fd);
    struct Cleanup {
        int fd;
        uint16_t timer = 0;
        ~Cleanup() {
            hold_ip(false);
            if (timer) sys_delete_timer(timer);
            close(fd);
        }
    } cleanup{fd};
    g_ticks = 0;
    ASSERT_EQ(sys_add_timer(count_tick, nullptr, &cleanup.timer), 0);
    ASSERT_EQ(sys_start_timer(cleanup.timer, 1000, SYS_TIMER_CYCLE), 0);
    hold_ip(true);
    const int reads = g_ip_reads.load();
    for (int s = 1; s <= 5; ++s) ASSERT_TRUE(platform_test::timer_move(1000)) << s << " s";
    ASSERT_TRUE(platform_test::wait_until([&] { return g_ip_reads.load() > reads; })) << "the 5 s round reads the address";
    for (int s = 6; s <= 8; ++s) {
        ASSERT_TRUE(platform_test::timer_move(1000)) << "the timer thread is not back asleep at " << s << " s";
        EXPECT_EQ(g_ticks.load(), s) << "the 1 s timer at " << s << " s";
    }
    std::atomic<bool> sent{false};
    std::thread send([&] {
        EXPECT_EQ(lan_ipc_tcp_send("{}", 2), OPRT_LAN_NO_CLIENT);
        sent = true;
    });
    const bool at_once = platform_test::wait_until([&] { return sent.load(); }, 2000);
    hold_ip(false);
    send.join();
    EXPECT_TRUE(at_once) << "the send waited for the round";
    std::vector<std::vector<uint8_t>> got;
    ASSERT_TRUE(platform_test::wait_until([&] {
        for (auto &d : drain(fd)) got.push_back(d);
        return !got.empty();
    })) << "announced once the address came";
    lan_frame f{};
    size_t used = 0;
    ASSERT_EQ(lan_frame_scan(got[0].data(), got[0].size(), 1, &f, &used), LAN_SCAN_FRAME);
    EXPECT_EQ(f.type, static_cast<uint32_t>(LAN_FR_DISCOVERY));
}

TEST_F(LanAgent, DiscoveryGoesOnWhateverHoldsTheSlots) {
    const int fd = udp_on(ports().disc);
    ASSERT_GE(fd, 0);
    drain(fd);
    lan_agent_disc_round_for_test();
    auto got = drain(fd);
    ASSERT_EQ(got.size(), 1u);
    lan_frame f{};
    size_t used = 0;
    ASSERT_EQ(lan_frame_scan(got[0].data(), got[0].size(), 1, &f, &used), LAN_SCAN_FRAME);
    EXPECT_EQ(f.type, static_cast<uint32_t>(LAN_FR_DISCOVERY));
    uint8_t key[16];
    lan_keys::udp_disc_key(key);
    EXPECT_EQ(unecb(std::vector<uint8_t>(f.payload, f.payload + f.len), key),
              "{\"ip\":\"192.168.176.5\",\"gwId\":\"dev0\",\"active\":2,\"ablilty\":0,\"encrypt\":true,"
              "\"productKey\":\"pk0123456789abcd\",\"version\":\"3.3\",\"token\":true}");
    EXPECT_NE(root_.read("/run/datagrams.log").find("255.255.255.255:" + std::to_string(ports().disc) + " "),
              std::string::npos);
    // Three connections fill the slots, keyless or apps that showed the
    // key: the station is still announced (a newcomer finds room).
    const struct {
        const char *name;
        bool keyed;
    } rows[] = {{"three connections without the key", false}, {"three apps", true}};
    uint32_t seq = 20;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        App a, b, c;
        ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 3; }));
        if (r.keyed) {
            ASSERT_TRUE(keyed(a, ++seq) && keyed(b, ++seq) && keyed(c, ++seq));
        }
        lan_agent_disc_round_for_test();
        EXPECT_EQ(drain(fd).size(), 1u);
        c.shut();
        // Closed when the agent sees it: then the next round announces again.
        ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 2; }));
        lan_agent_disc_round_for_test();
        EXPECT_EQ(drain(fd).size(), 1u);
        a.shut();
        b.shut();
        ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 0; }));
    }
    close(fd);
}

std::atomic<int> g_ap_calls{0};
std::string g_ap_got;
op_ret ap_fin(const char *ssid, const char *passwd, const char *token) {
    g_ap_got = std::string(ssid) + "/" + (passwd ? passwd : "(none)") + "/" + token;
    ++g_ap_calls;  // published after the text
    // As the provisioning does: stop the listener from its own callback.
    lan_ap_nw_cfg_stop();
    return OPRT_OK;
}

void send_udp(uint16_t port, const std::vector<uint8_t> &b) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(fd);
}

TEST_F(LanAgent, ApListenerSkipsWithoutTokenAndEndsOnTheFirstAccepted) {
    EXPECT_EQ(lan_ap_nw_cfg_start(nullptr), OPRT_MALLOC_FAILED);
    ASSERT_EQ(lan_ap_nw_cfg_start(ap_fin), 0);
    EXPECT_EQ(lan_ap_nw_cfg_start(ap_fin), 0);  // running already
    const std::string no_token = "{\"ssid\":\"home\",\"passwd\":\"pw\"}";
    send_udp(ports().ap, app_frame(1, LAN_FR_AP_PLAIN,
                                        std::vector<uint8_t>(no_token.begin(), no_token.end())));
    send_udp(ports().ap, app_frame(1, 7, {1, 2, 3, 4}));  // a type it does not take
    // A password that is not text is not an open network.
    for (const std::string pw : {"12345678", "false", "[]"}) {
        const std::string odd = "{\"ssid\":\"home\",\"passwd\":" + pw + ",\"token\":\"AYabcdef\"}";
        send_udp(ports().ap, app_frame(1, LAN_FR_AP_PLAIN, std::vector<uint8_t>(odd.begin(), odd.end())));
    }
    uint8_t key[16];
    lan_keys::ap_cfg_key(key);
    send_udp(ports().ap,
             app_frame(2, LAN_FR_AP_ENC, ecb("{\"ssid\":\"home\",\"passwd\":\"secret\",\"token\":\"AYabcdef\"}", key)));
    ASSERT_TRUE(platform_test::wait_until([] { return g_ap_calls.load() == 1; }));
    EXPECT_EQ(g_ap_got, "home/secret/AYabcdef");
    // The listener ended by itself: the port is free again, and a second
    // accepted datagram reaches no one.
    ASSERT_TRUE(platform_test::wait_until([] {
        int fd = udp_on(ports().ap, false);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }));
    const std::string plain = "{\"ssid\":\"x\",\"token\":\"t\"}";
    send_udp(ports().ap, app_frame(3, LAN_FR_AP_PLAIN, std::vector<uint8_t>(plain.begin(), plain.end())));
    EXPECT_EQ(lan_ap_nw_cfg_stop(), 0);  // nothing left to stop
    EXPECT_EQ(g_ap_calls.load(), 1);
    // It can start again, and stop from outside.
    ASSERT_EQ(lan_ap_nw_cfg_start(ap_fin), 0);
    EXPECT_EQ(lan_ap_nw_cfg_stop(), 0);
}

// ---- Frames that do not come from the key's holder ---------------------------
// What a device on the home network without the local key can send: frames
// it recorded, sent back, renumbered or spliced. Door commands are judged by
// what reaches the indoor unit's line.

class LanGuard : public LanAgent {
protected:
    void SetUp() override {
        LanAgent::SetUp();
        ASSERT_EQ(uni_time_set_posix(kNow, 1), 0);
        g_device_online.store(1);  // the application reports what it did
    }
    void TearDown() override {
        g_device_online.store(0);
        LanAgent::TearDown();
    }
    static constexpr uint32_t kNow = 1765000000;
    // The owner's door opening at kNow + second, and 17 minutes later (at
    // kNow + 1010) the phone's light command, both carried out: the listener's
    // piece is the old opening with the time's first digits of the light
    // command, which makes a door opening for kNow + 1000 + second.
    static void piece_old_door_with_later_light(uint32_t second, std::vector<uint8_t> &piece) {
        ASSERT_EQ(kNow % 100, 0u);
        ASSERT_EQ(uni_time_set_posix(kNow + second, 1), 0);
        const auto door = envelope_at("{\"241\":true}", 1, kNow + second);
        {
            App owner;
            ASSERT_TRUE(command(owner, 1, "{\"241\":true}", kNow + second));
        }
        platform_test::clock().advance_ms(17 * 60 * 1000);
        ASSERT_EQ(uni_time_set_posix(kNow + 1010, 1), 0);
        const auto light = envelope_at("{\"101\":true}", 1, kNow + 1010);
        {
            App owner;
            ASSERT_TRUE(command(owner, 1, "{\"101\":true}", kNow + 1010));
        }
        piece = door;
        std::copy(light.begin() + 31, light.begin() + 47, piece.begin() + 31);
    }

    // A command as the app stamps it, answered; true when it was taken and
    // handed to the application.
    static bool command(App &app, uint32_t seq, const std::string &dps, uint32_t t, int frame_type = LAN_FR_CMD) {
        const size_t before = cmd_count();
        app.send(app_frame(seq, frame_type, envelope_at(dps, seq, t)));
        auto a = app.answer();
        return a && a->rc == 0 && handled(before + 1);
    }
    // A frame sent as it was recorded: true when it was refused and its
    // connection closed.
    static bool refused(App &app, const std::vector<uint8_t> &frame) {
        app.send(frame);
        auto a = app.answer();
        return a && a->rc == 1 && app.closed();
    }
    // What the replay memory held back is written: the gap since its last
    // write has passed and the agent ran a round.
    // A report the station sends meanwhile (again, unconfirmed by the
    // cloud) may be held back in turn: the gap passes again for it.
    static void settle() {
        for (int i = 0; i < 5; ++i) {
            platform_test::clock().advance_ms(lan_replay_gap_ms);
            lan_agent_wake_for_test();
            if (platform_test::wait_until([] { return lan_agent_record_held_for_test() == 0; })) return;
        }
        FAIL() << "the replay record is still held back";
    }
    // The agent stopped (once what it held back was written: it has run for
    // seconds) and started again from the same board root, its store
    // closed and opened again, the clock not set (as after a reboot without
    // the cloud), after 83 s.
    void restart(const std::function<void()> &before_start = {}) {
        kova_test::drain_common_thread();
        settle();
        lan_agent_uninit_for_test();
        kvs_uninit();
        uni_time_test_clear_sync();
        platform_test::clock().advance_ms(83 * 1000 - lan_replay_gap_ms);
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        if (before_start) before_start();
        ASSERT_EQ(lan_pro_cntl_init(0), 0);
    }
    // The power cut at once: nothing the agent held back is given time to
    // be written; the store comes back as the disk has it.
    void power_cut() {
        kova_test::drain_common_thread();
        lan_agent_uninit_for_test();
        kvs_uninit();
        uni_time_test_clear_sync();
        platform_test::clock().advance_ms(83 * 1000);
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        ASSERT_EQ(lan_pro_cntl_init(0), 0);
    }
    // The envelopes of the reports a phone heard until ms passed without
    // one (the listener records them off the phone's connection), with
    // their texts; and, when until is given, at least until that text was
    // heard (within 5 s: a busy station sends it late).
    static std::vector<std::pair<std::vector<uint8_t>, std::string>> reports(App &phone, int ms = 300,
                                                                             std::vector<Answer> early = {},
                                                                             const std::string &until = {}) {
        std::vector<std::pair<std::vector<uint8_t>, std::string>> got;
        early.insert(early.begin(), phone.skipped.begin(), phone.skipped.end());
        phone.skipped.clear();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool waited = until.empty();
        for (;;) {
            std::optional<Answer> f;
            if (!early.empty()) {
                f = early.front();
                early.erase(early.begin());
            } else {
                f = phone.next(ms);
            }
            if (!f && !waited && std::chrono::steady_clock::now() < end) continue;
            if (!f) break;
            if (f->type != LAN_FR_REPORT) continue;
            char *text = nullptr;
            if (parse_data_with_cmd(CLOUD_FRAME_LAN, f->payload.data(), static_cast<uint32_t>(f->payload.size()),
                                    &text) != 0)
                continue;
            got.emplace_back(f->payload, text);
            waited = waited || got.back().second == until;
            Free(text);
        }
        return got;
    }
    // The door opened through the cloud, as its command reaches the
    // application.
    static void cloud_opens_door() {
        sf_gw_dev_cmd rec{DP_CMD_MQ, cJSON_Parse("{\"dps\":{\"241\":true}}")};
        const size_t before = cmd_count();
        ASSERT_EQ(send_gw_dev_cmd(&rec), 0);
        ASSERT_TRUE(handled(before + 1));
    }
    // The phone opens the door at time t, the clock set an hour after the
    // last row's: the frame as a listener records it.
    std::vector<uint8_t> phone_opens_door(uint32_t &hour, int &doors, uint32_t &t) {
        EXPECT_EQ(uni_time_set_posix(kNow + ++hour * 3600, 1), 0);
        t = uni_time_get_posix();
        const auto rec = app_frame(1, LAN_FR_CMD, envelope_at("{\"241\":true}", 1, t));
        App phone;
        phone.send(rec);
        auto a = phone.answer();
        EXPECT_TRUE(a && a->rc == 0);
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
        return rec;
    }
    // One byte of the stored replay record flipped (from the end when at is
    // negative).
    static void damage_record(int at) {
        uint8_t *v = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(wd_common_read("lan_replay", &v, &len), 0);
        std::vector<uint8_t> b(v, v + len);
        wd_common_free_data(v);
        b[at >= 0 ? static_cast<size_t>(at) : b.size() - 1] ^= 0x20;
        ASSERT_EQ(wd_common_write("lan_replay", b.data(), static_cast<uint32_t>(b.size())), 0);
    }
    // Router changes and permit-joins carried out so far.
    static int settings_done() {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_net_posts.load() + static_cast<int>(g_permits.size());
    }
    // A copy of the replay record as the store holds it once what was held
    // back is written, and that copy written back (a store set back to it).
    static void copy_record(std::vector<uint8_t> &out) {
        settle();
        uint8_t *v = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(wd_common_read("lan_replay", &v, &len), 0);
        out.assign(v, v + len);
        wd_common_free_data(v);
    }
    static void put_record(const std::vector<uint8_t> &record) {
        ASSERT_EQ(wd_common_write("lan_replay", record.data(), static_cast<uint32_t>(record.size())), 0);
    }
    // A frame recorded and sent back on a new connection: true when the
    // station refused it (a frame it would carry out, answered rc 0, is
    // not).
    static bool thief_refused(int type, const std::vector<uint8_t> &payload, uint32_t seq = 1) {
        App thief;
        thief.send(app_frame(seq, type, payload));
        auto a = thief.answer();
        return a && a->rc == 1;
    }
};

// The door's state that the station reports after an opening, sent back as
// a command, opens nothing; and only clients that have shown the key hear
// reports at all.
TEST_F(LanGuard, AReportSentBackIsNoCommand) {
    App phone, stranger;
    ASSERT_TRUE(phone.ok() && stranger.ok());
    // The phone's clock is 2 s behind: the report's time differs from the
    // command's. The report may come before the answer.
    phone.send(app_frame(1, LAN_FR_CMD, envelope_at("{\"241\":true}", 1, kNow - 2)));
    std::optional<Answer> answer, report;
    while (!answer || !report) {
        auto f = phone.next();
        ASSERT_TRUE(f);
        (f->type == LAN_FR_REPORT ? report : answer) = f;
    }
    EXPECT_EQ(answer->rc, 0u);
    ASSERT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == 1; }));
    char *text = nullptr;
    ASSERT_EQ(parse_data_with_cmd(CLOUD_FRAME_LAN, report->payload.data(),
                                  static_cast<uint32_t>(report->payload.size()), &text),
              0);
    EXPECT_EQ(std::string(text), "{\"t\":" + std::to_string(kNow) + ",\"dps\":{\"241\":true}}");
    Free(text);
    EXPECT_FALSE(stranger.next(200)) << "a client that has not shown the key hears no report";
    const struct {
        const char *name;
        int type;
    } rows[] = {{"as a type-7 command", LAN_FR_CMD}, {"as a type-13 command", LAN_FR_CMD2}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        App thief;
        EXPECT_TRUE(refused(thief, app_frame(1, r.type, report->payload)));
    }
    platform_test::clock().advance_ms(1000);
    ASSERT_TRUE(command(phone, 2, "{\"101\":true}", kNow + 1));  // handled after whatever came before
    EXPECT_EQ(door_unlocks(), 1);
}

// A recorded frame sent again from three connections marks none of them:
// each is closed, and the app gets in.
TEST_F(LanGuard, ReplayedFramesShowNoKey) {
    uint8_t key[16];
    lan_key(key);
    const struct {
        const char *name;
        bool command;
    } rows[] = {{"a recorded query", false}, {"a recorded command", true}};
    uint32_t n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        platform_test::clock().advance_ms(1000);
        const uint32_t t = uni_time_get_posix();
        const std::string q = "{\"gwId\":\"dev0\",\"uid\":\"phone\",\"t\":" + std::to_string(t) + "}";
        const auto rec = r.command ? app_frame(1, LAN_FR_CMD, envelope_at("{\"2\":" + std::to_string(++n) + "}", 1, t))
                                   : app_frame(1, LAN_FR_QUERY, ecb(q, key));
        {
            App phone;
            phone.send(rec);
            auto a = phone.answer();
            ASSERT_TRUE(a);
            ASSERT_TRUE(r.command ? a->rc == 0 : a->type == LAN_FR_QUERY);  // a query may find no values
            ASSERT_FALSE(phone.closed(50));
        }
        ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 0; }));
        std::optional<App> thieves[3];
        for (auto &th : thieves) {
            th.emplace();
            th->send(rec);
            th->answer();
            th->beat();
        }
        App app;
        EXPECT_TRUE(keyed(app)) << "the app got in";
        for (auto &th : thieves) EXPECT_TRUE(th->closed());
        EXPECT_TRUE(app.beat());
    }
}

// A door opening recorded before a restart is refused after it, whether
// the clock has been set again or not; the app's new commands are taken.
TEST_F(LanGuard, ACommandFromBeforeARestartIsRefusedAfterIt) {
    const struct {
        const char *name;
        uint32_t age_s;  // at the replay
        bool clock_set;
    } rows[] = {
        {"11 minutes old, the cloud unreachable", 11 * 60, false},
        {"2 minutes old, the cloud unreachable", 2 * 60, false},
        {"2 minutes old, the clock set again", 2 * 60, true},
    };
    int doors = 0;
    uint32_t seq = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(uni_time_set_posix(kNow + seq * 3600, 1), 0);
        const uint32_t t = uni_time_get_posix();
        const auto rec = app_frame(1, LAN_FR_CMD, envelope_at("{\"241\":true}", 1, t));
        {
            App phone;
            phone.send(rec);
            auto a = phone.answer();
            ASSERT_TRUE(a);
            ASSERT_EQ(a->rc, 0u);
            ++doors;
            ASSERT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
        }
        ++seq;
        platform_test::clock().advance_ms((r.age_s - 83) * 1000ull);
        restart();
        if (r.clock_set) {
            ASSERT_EQ(uni_time_set_posix(t + r.age_s, 1), 0);
        }
        App thief;
        EXPECT_TRUE(refused(thief, rec));
        App phone;
        ASSERT_TRUE(command(phone, 1, "{\"101\":true}", t + r.age_s));
        EXPECT_EQ(door_unlocks(), doors) << "the door did not open again";
        ASSERT_TRUE(command(phone, 2, "{\"241\":true}", t + r.age_s + 1)) << "the app opens it";
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
    }
}

// A door opening the station carried out is on the disk by the time it is
// answered, however soon after the record's last write it came: a power cut
// right after it does not let the recorded frame open the door again.
TEST_F(LanGuard, ACommandCarriedOutJustBeforeAPowerCutStaysTaken) {
    ASSERT_EQ(uni_time_set_posix(kNow, 1), 0);
    const uint32_t t = uni_time_get_posix();
    int doors = 0;
    App phone;
    // Old frames a listener sends back hold the record back for its gap.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(thief_refused(LAN_FR_CMD, envelope_at("{\"241\":true}", 1, t - 3600 - i)));
    ASSERT_TRUE(command(phone, 1, "{\"101\":true}", t));
    const auto rec = app_frame(2, LAN_FR_CMD, envelope_at("{\"241\":true}", 1, t + 1));
    phone.send(rec);
    auto a = phone.answer();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->rc, 0u);
    ++doors;
    ASSERT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
    power_cut();
    App thief;
    EXPECT_TRUE(refused(thief, rec)) << "the door opening taken before the cut is taken again";
    EXPECT_EQ(door_unlocks(), doors);
}

// Phone A sends 70 commands, two a second; phone B, its clock a minute
// behind, is still heard and opens the door.
TEST_F(LanGuard, ASecondPhoneIsHeardAfterManyCommandsOfTheFirst) {
    App a;
    for (uint32_t i = 0; i < 70; ++i) {
        platform_test::clock().advance_ms(500);
        ASSERT_TRUE(command(a, i + 1, "{\"2\":" + std::to_string(i) + "}", uni_time_get_posix())) << i;
    }
    App b;
    EXPECT_TRUE(command(b, 1, "{\"241\":true}", uni_time_get_posix() - 60));
    EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == 1; }));
}

// Devices on the home network without the key: one that opens a connection
// every second, every 500 ms, every 200 ms or as fast as it can (and leaves
// it open), and three that flood their connections with malformed frames
// and connect again whenever the station closes one. Meanwhile the owner's
// phone, from an address of its own, queries and 2 s later opens the door:
// every time.
TEST_F(LanGuard, KeylessConnectionsKeepNoPhoneFromTheDoor) {
    const struct {
        const char *name;
        int devices;
        int every_ms;    // between two connections of a device (0: as fast as it can)
        bool malformed;  // each floods one connection at a time with malformed frames
        bool rotate;     // each connection from an address of its own
        bool half;       // each connection holds half a frame
        int late_ms;     // the phone's query comes this late (a slow link)
    } rows[] = {
        {"a connection a second", 1, 1000, false, false, false, 0},
        {"a connection every 500 ms", 1, 500, false, false, false, 0},
        {"a connection every 200 ms", 1, 200, false, false, false, 0},
        {"connections as fast as it can", 1, 0, false, false, false, 0},
        {"three devices flooding malformed frames", 3, 0, true, false, false, 0},
        {"three devices holding half a frame each", 3, 200, false, false, true, 300},
        {"a new address for each connection, as fast as it can", 1, 0, false, true, false, 0},
        {"a new address for each connection, the phone's query late", 2, 0, false, true, false, 300},
    };
    // Frames no key made: payloads that do not decrypt, an envelope of
    // noise, a type the station does not serve, a length that lies.
    auto junk = [](std::mt19937 &rng, uint32_t seq) {
        std::vector<uint8_t> noise(16 * (1 + rng() % 4));
        for (auto &b : noise) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> out;
        const int types[] = {LAN_FR_QUERY, LAN_FR_CMD, LAN_FR_WIFI, LAN_FR_QUERY_DP, 11};
        for (int type : types) {
            const auto f = app_frame(seq, type, noise);
            out.insert(out.end(), f.begin(), f.end());
        }
        auto liar = app_frame(seq, LAN_FR_QUERY, noise);
        liar[14] = 0x0F;
        out.insert(out.end(), liar.begin(), liar.end());
        return out;
    };
    int doors = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::atomic<bool> stop{false};
        std::atomic<int> opened{0};
        std::vector<std::thread> devices;
        struct Join {
            std::atomic<bool> &stop;
            std::vector<std::thread> &threads;
            ~Join() {
                stop = true;
                for (auto &t : threads) t.join();
            }
        } join{stop, devices};
        for (int d = 0; d < r.devices; ++d) {
            devices.emplace_back([&, d] {
                std::string from = "127.0.0." + std::to_string(10 + d);
                int next_addr = 0;
                std::mt19937 rng(static_cast<uint32_t>(d + 1));
                std::deque<std::unique_ptr<App>> held;
                uint32_t seq = 0;
                while (!stop) {
                    if (r.malformed) {
                        if (held.empty() || !held.back()->try_send(junk(rng, ++seq)) || !held.back()->drain()) {
                            held.clear();
                            held.push_back(std::make_unique<App>(from.c_str()));
                            ++opened;
                        }
                        continue;
                    }
                    if (r.rotate) from = "127.0." + std::to_string(1 + d) + "." + std::to_string(10 + next_addr++ % 200);
                    held.push_back(std::make_unique<App>(from.c_str()));
                    ++opened;
                    if (r.half) {
                        const auto f = app_frame(++seq, LAN_FR_QUERY, std::vector<uint8_t>(64, 0x5a));
                        held.back()->try_send(std::vector<uint8_t>(f.begin(), f.begin() + static_cast<long>(f.size() / 2)));
                    }
                    if (held.size() > 8) held.pop_front();
                    // Its first three at once: it holds the slots.
                    if (r.every_ms && opened >= 3) std::this_thread::sleep_for(std::chrono::milliseconds(r.every_ms));
                }
            });
        }
        // The devices hold the slots before the phone comes.
        ASSERT_TRUE(platform_test::wait_until([&] { return opened.load() >= 3 * r.devices; }));
        ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == LAN_MAX_CLIENTS; }));
        // The owner's phone, whose address showed the key in the rows
        // before (a phone at home keeps its address).
        App phone("127.0.0.2");
        ASSERT_TRUE(phone.ok());
        if (r.late_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r.late_ms));
        EXPECT_TRUE(keyed(phone)) << "the phone's query shows the key";
        const int before = opened.load();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        platform_test::clock().advance_ms(2000);
        EXPECT_TRUE(command(phone, 1, "{\"241\":true}", uni_time_get_posix())) << "the door opens";
        EXPECT_GT(opened.load(), before) << "the devices went on meanwhile";
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
    }
}

// Queries of the owner's phone that a listener kept from the station (it
// jammed them and recorded them) show the key once each: sent again and
// again on their connections every 20 s, they keep those slots for two
// minutes only and cost no record write, with the clock set and with it
// unset after a restart.
TEST_F(LanGuard, QueriesSentAgainOnTheirConnectionsKeepNoSlot) {
    uint8_t key[16];
    lan_key(key);
    auto query = [&](const std::string &uid, uint32_t t) {
        return app_frame(3, LAN_FR_QUERY,
                         ecb("{\"gwId\":\"dev0\",\"uid\":\"" + uid + "\",\"t\":" + std::to_string(t) + "}", key));
    };
    const struct {
        const char *name;
        bool restart_first;  // the clock unset after it
    } rows[] = {{"the clock set", false}, {"the clock unset", true}};
    uint32_t t = 0;
    int doors = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.restart_first) restart();
        // The phone's clock: the station's, or ahead of all it heard before.
        t = r.restart_first ? t + 1000 : uni_time_get_posix();
        std::vector<std::vector<uint8_t>> kept;
        std::vector<std::unique_ptr<App>> thieves;
        for (int i = 0; i < LAN_MAX_CLIENTS; ++i) {
            kept.push_back(query("phone" + std::to_string(i), t - static_cast<uint32_t>(i)));
            thieves.push_back(std::make_unique<App>(("127.0.0." + std::to_string(30 + i)).c_str()));
            thieves.back()->send(kept.back());
            auto a = thieves.back()->answer();
            ASSERT_TRUE(a && a->type == LAN_FR_QUERY && a->rc == 0);
        }
        settle();
        const uint32_t writes = lan_agent_record_writes_for_test();
        for (int s = 20; s <= 240; s += 20) {
            platform_test::clock().advance_ms(20 * 1000);
            for (int i = 0; i < LAN_MAX_CLIENTS; ++i) {
                {
                    thieves[i]->send(kept[i]);
                    auto a = thieves[i]->answer();
                    ASSERT_TRUE(a && a->type == LAN_FR_QUERY) << s;
                }
                ASSERT_TRUE(thieves[i]->beat()) << s;
            }
        }
        lan_agent_wake_for_test();
        EXPECT_EQ(lan_agent_record_writes_for_test(), writes) << "a query sent again writes nothing";
        t += 240 + lan_replay_gap_ms / 1000;
        App phone("127.0.0.2");
        ASSERT_TRUE(phone.ok());
        phone.send(query("owner", t));
        auto a = phone.answer();
        EXPECT_TRUE(a && a->type == LAN_FR_QUERY && a->rc == 0 && !phone.closed(50)) << "the phone is served";
        EXPECT_TRUE(command(phone, 1, "{\"241\":true}", t + 1)) << "the door opens";
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
    }
}

// The first block of a door opening recorded 17 minutes before, joined to
// the later blocks of a fresh "light on", reads as a fresh door opening: it
// is refused, and the door stays shut.
TEST_F(LanGuard, SplicedBlocksOpenNothing) {
    App phone;
    const auto door = envelope_at("{\"241\":true}", 1, kNow);
    phone.send(app_frame(1, LAN_FR_CMD, door));
    auto a = phone.answer();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->rc, 0u);
    ASSERT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == 1; }));
    platform_test::clock().advance_ms(17 * 60 * 1000);
    App later;  // the phone's connection of 17 minutes later
    const uint32_t t = uni_time_get_posix();
    const auto light = envelope_at("{\"101\":true}", 1, t);
    ASSERT_TRUE(command(later, 1, "{\"101\":true}", t));
    auto spliced = light;
    std::copy(door.begin() + 15, door.begin() + 31, spliced.begin() + 15);
    char *text = nullptr;
    ASSERT_EQ(parse_data_with_cmd(CLOUD_FRAME_LAN, spliced.data(), static_cast<uint32_t>(spliced.size()), &text), 0);
    EXPECT_EQ(std::string(text), "{\"dps\":{\"241\":true},\"t\":" + std::to_string(t) + "}");
    Free(text);
    App thief;
    thief.send(app_frame(1, LAN_FR_CMD, spliced));
    auto no = thief.answer();
    ASSERT_TRUE(no);
    EXPECT_EQ(no->rc, 1u) << "refused";
    ASSERT_TRUE(command(later, 2, "{\"101\":false}", t));
    EXPECT_EQ(door_unlocks(), 1);
}

// The phone's light commands of 20 seconds across a hundred (their time's
// last two digits in a block of their own) pieced by a listener: the first
// blocks of one with the last of another give times of their own, up to
// 100 s ahead. Sent as queries they are answered but show no key and are
// not remembered: the owner's door openings at those times are taken. Sent
// as commands on three connections (carried out: the light) they keep no
// phone out: the phone connects, and the station is still announced.
TEST_F(LanGuard, PiecedFramesKeepNoPhoneOut) {
    const uint32_t t0 = kNow + 90;
    std::vector<std::vector<uint8_t>> recorded;  // cipher texts
    {
        App phone;
        for (uint32_t k = 0; k < 20; ++k) {
            ASSERT_EQ(uni_time_set_posix(t0 + k, 1), 0);
            ASSERT_TRUE(command(phone, k + 1, "{\"101\":true}", t0 + k)) << k;
            const auto env = envelope_at("{\"101\":true}", k + 1, t0 + k);
            recorded.emplace_back(env.begin() + 15, env.end());
            ASSERT_EQ(recorded.back().size(), 48u);
        }
    }
    // Blocks 0-1 of a command of the second hundred, block 2 of one of the
    // first: kNow + 190 .. kNow + 199.
    auto piece = [&](uint32_t low) {
        std::vector<uint8_t> p(recorded[15].begin(), recorded[15].begin() + 32);
        p.insert(p.end(), recorded[low - 90].begin() + 32, recorded[low - 90].end());
        return p;
    };
    const int fd = udp_on(ports().disc);
    ASSERT_GE(fd, 0);
    {
        App thief;
        for (uint32_t low = 90; low < 100; ++low) {
            thief.send(app_frame(low, LAN_FR_QUERY, piece(low)));
            auto a = thief.answer();
            ASSERT_TRUE(a) << low;
        }
        EXPECT_FALSE(thief.next(100)) << "no report reaches a connection that showed no key";
    }
    int doors = 0;
    for (uint32_t at : {190u, 195u, 199u}) {
        ASSERT_EQ(uni_time_set_posix(kNow + at, 1), 0);
        platform_test::clock().advance_ms(1000);
        App owner;
        EXPECT_TRUE(command(owner, 1, "{\"241\":true}", kNow + at)) << at;
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
    }
    // Pieced commands on three connections, carried out.
    std::optional<App> thieves[3];
    uint32_t low = 91;  // times the owner did not use
    for (auto &th : thieves) {
        th.emplace();
        std::vector<uint8_t> env = {'3', '.', '3', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
        const auto p = piece(low++);
        env.insert(env.end(), p.begin(), p.end());
        th->send(app_frame(1, LAN_FR_CMD, env));
        auto a = th->answer();
        EXPECT_TRUE(a && a->rc == 0) << "carried out (the light)";
        th->beat();
    }
    // A DP query recorded off the phone's connection, sent back on them:
    // refused, no report, no record write.
    get_gw_cntl()->app_cbs.dev_dp_query_cb = AppSdkDpQueryCb;
    uint8_t key[16];
    lan_key(key);
    settle();
    const uint32_t writes = lan_agent_record_writes_for_test();
    for (int i = 0; i < 3; ++i) {
        for (auto &th : thieves) {
            platform_test::clock().advance_ms(lan_replay_gap_ms);
            th->send(app_frame(7, LAN_FR_QUERY_DP, ecb("{\"dpId\":[101]}", key)));
            auto e = th->answer();
            ASSERT_TRUE(e);
            EXPECT_EQ(unecb(e->payload, key), "query dp failed");
        }
    }
    kova_test::drain_common_thread();
    lan_agent_wake_for_test();
    EXPECT_EQ(lan_agent_record_writes_for_test(), writes) << "no report written";
    drain(fd);
    lan_agent_disc_round_for_test();
    EXPECT_EQ(drain(fd).size(), 1u) << "the station is announced";
    App phone;
    EXPECT_TRUE(keyed(phone)) << "the phone gets in";
    EXPECT_TRUE(phone.beat());
    close(fd);
}

// The phone's light commands of 20 seconds across a hundred, recorded: a
// listener's command pieced from blocks 0-1 of one and block 2 of another
// (carried out: the light) leaves nothing that refuses the owner's own door
// opening of the second it made up. The piece sent again is refused, and so
// is a real splice: the blocks that carry a time of the owner's own, under
// the first block of the owner's door opening.
TEST_F(LanGuard, APiecedCommandLeavesTheOwnersCommandOfItsSecondThrough) {
    const uint32_t t0 = kNow + 90;
    std::vector<std::vector<uint8_t>> recorded;  // cipher texts
    {
        App phone;
        for (uint32_t k = 0; k < 20; ++k) {
            ASSERT_EQ(uni_time_set_posix(t0 + k, 1), 0);
            ASSERT_TRUE(command(phone, k + 1, "{\"101\":true}", t0 + k)) << k;
            const auto env = envelope_at("{\"101\":true}", k + 1, t0 + k);
            recorded.emplace_back(env.begin() + 15, env.end());
        }
    }
    // Blocks 0-1 of a command of the second hundred, block 2 of one of the
    // first: kNow + 100 + low.
    auto piece = [&](uint32_t low) {
        std::vector<uint8_t> env = {'3', '.', '3', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
        env.insert(env.end(), recorded[15].begin(), recorded[15].begin() + 32);
        env.insert(env.end(), recorded[low - 90].begin() + 32, recorded[low - 90].end());
        return env;
    };
    const struct {
        const char *name;
        uint32_t low;
        int type;
    } rows[] = {
        {"as a type-7 command", 93, LAN_FR_CMD},
        {"as a type-13 command", 97, LAN_FR_CMD2},
    };
    int doors = 0;
    std::vector<uint8_t> door;  // the owner's last door opening
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const uint32_t at = kNow + 100 + r.low;
        ASSERT_EQ(uni_time_set_posix(at, 1), 0);
        platform_test::clock().advance_ms(1000);
        {
            App thief;
            const size_t before = cmd_count();
            thief.send(app_frame(1, LAN_FR_CMD, piece(r.low)));
            auto a = thief.answer();
            ASSERT_TRUE(a && a->rc == 0) << "carried out (the light)";
            ASSERT_TRUE(handled(before + 1));
        }
        App owner;
        door = envelope_at("{\"241\":true}", 1, at);
        const size_t before = cmd_count();
        owner.send(app_frame(1, r.type, door));
        auto a = owner.answer();
        EXPECT_TRUE(a && a->rc == 0 && handled(before + 1)) << "the owner's door opening of the same second";
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
        EXPECT_TRUE(thief_refused(LAN_FR_CMD, piece(r.low))) << "the piece sent again";
    }
    const uint32_t own = kNow + 250;  // no other text holds its blocks
    ASSERT_EQ(uni_time_set_posix(own, 1), 0);
    App owner;
    ASSERT_TRUE(command(owner, 1, "{\"101\":true}", own));
    auto splice = envelope_at("{\"101\":true}", 1, own);
    ASSERT_EQ(splice.size(), door.size());
    std::copy(door.begin() + 15, door.begin() + 31, splice.begin() + 15);
    char *text = nullptr;
    ASSERT_EQ(parse_data_with_cmd(CLOUD_FRAME_LAN, splice.data(), static_cast<uint32_t>(splice.size()), &text), 0);
    const std::string spliced = text;
    Free(text);
    EXPECT_EQ(spliced, "{\"dps\":{\"241\":true},\"t\":" + std::to_string(own) + "}");
    EXPECT_TRUE(thief_refused(LAN_FR_CMD, splice)) << "a time borrowed from the owner's command";
    EXPECT_EQ(door_unlocks(), doors);
}

// A router change, a binding token or a permit-join taken once is refused
// when the same frame comes again, renumbered or not, and after a restart.
TEST_F(LanGuard, SettingFramesAreTakenOnce) {
    get_gw_cntl()->ext_cbs[0] = reinterpret_cast<void *>(permit_join);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_permits.clear();
    }
    auto effects = [] {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_net_posts.load() + static_cast<int>(g_permits.size());
    };
    uint8_t key[16];
    lan_key(key);
    const struct {
        const char *name;
        int type;
        const char *json;
    } rows[] = {
        {"a router change", LAN_FR_WIFI, "{\"ssid\":\"home2\",\"passwd\":\"pw123456\"}"},
        {"a binding token", LAN_FR_TOKEN, "{\"token\":\"AYabcdef123456\"}"},
        {"a permit-join", LAN_FR_PERMIT_JOIN, "{\"type\":0,\"time\":60}"},
    };
    std::vector<std::vector<uint8_t>> taken;
    int done = 0;
    // A new frame of the app's, taken: whatever was posted before it has
    // been handled once its effect shows.
    uint32_t fresh = 0;
    auto barrier = [&] {
        App app;
        const std::string j = "{\"ssid\":\"other" + std::to_string(++fresh) + "\"}";
        app.send(app_frame(1, LAN_FR_WIFI, ecb(j, key)));
        auto a = app.answer();
        ++done;
        return a && a->rc == 0 && platform_test::wait_until([&] { return effects() == done; });
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const auto payload = ecb(r.json, key);
        App app;
        app.send(app_frame(7, r.type, payload));
        auto a = app.answer();
        ASSERT_TRUE(a);
        ASSERT_EQ(a->rc, 0u);
        ++done;
        ASSERT_TRUE(platform_test::wait_until([&] { return effects() == done; }));
        App same, renumbered;
        EXPECT_TRUE(refused(same, app_frame(7, r.type, payload)));
        EXPECT_TRUE(refused(renumbered, app_frame(8, r.type, payload)));
        taken.push_back(app_frame(9, r.type, payload));
    }
    ASSERT_TRUE(barrier());
    restart();
    for (size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        App again;
        EXPECT_TRUE(refused(again, taken[i])) << "after the restart";
    }
    ASSERT_TRUE(barrier());
}

// A router change taken and stored (it stays refused after a restart):
// nothing on the flash holds the network's password, nor the digest of the
// frame's order without the local key, in any of the forms a reader of a
// flash dump would try.
TEST_F(LanGuard, WhatTheFlashKeepsOfARouterChangeNeedsTheKey) {
    uint8_t key[16];
    lan_key(key);
    const std::string json = "{\"ssid\":\"OwnerNet\",\"passwd\":\"owner-pass1\"}";
    const auto payload = ecb(json, key);
    const int posts = g_net_posts.load();
    {
        App app;
        app.send(app_frame(7, LAN_FR_WIFI, payload));
        auto a = app.answer();
        ASSERT_TRUE(a && a->rc == 0);
        ASSERT_TRUE(platform_test::wait_until([&] { return g_net_posts.load() == posts + 1; }));
    }
    lan_router_change_result(1);  // the station joined the network
    restart();
    {
        App again;
        EXPECT_TRUE(refused(again, app_frame(9, LAN_FR_WIFI, payload))) << "stored across the restart";
    }
    // The unkeyed digest: MD5 of the frame type (big-endian) and the order.
    uni_md5_ctx c;
    uni_md5_init(&c);
    const uint8_t type[4] = {0, 0, 0, uint8_t(LAN_FR_WIFI)};
    uni_md5_update(&c, type, 4);
    uni_md5_update(&c, reinterpret_cast<const uint8_t *>(json.data()), static_cast<uint32_t>(json.size()));
    uint8_t md5[16];
    uni_md5_final(&c, md5);
    const std::string raw(reinterpret_cast<const char *>(md5), 16);
    auto hex = [](const std::string &b, const char *fmt) {
        std::string out;
        char t[3];
        for (unsigned char ch : b) {
            std::snprintf(t, sizeof t, fmt, ch);
            out += t;
        }
        return out;
    };
    auto b64 = [](const std::string &b) {
        char out[128] = {0};
        uni_base64_encode(reinterpret_cast<const uint8_t *>(b.data()), out, static_cast<uint32_t>(b.size()));
        return std::string(out);
    };
    std::vector<std::string> secrets = {raw, hex(raw, "%02x"), hex(raw, "%02X"), b64(raw)};
    for (const std::string t : {"owner-pass1", "OwnerNet"})
        for (const std::string &f : {t, hex(t, "%02x"), hex(t, "%02X"), b64(t)}) secrets.push_back(f);
    size_t files = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root_.dir())) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        ++files;
        for (const std::string &secret : secrets)
            EXPECT_EQ(content.find(secret), std::string::npos) << e.path() << " holds " << hex(secret, "%02x");
    }
    EXPECT_TRUE(std::filesystem::exists(root_.host("/DeviceInfo/kova/lan_replay.tag")));
    EXPECT_GT(files, 1u);
}

// The owner's router change with a mistyped password, recorded by a
// listener and sent back every minute: the station leaves its network for
// a trial only after a pause that doubles with each failure (5, 10, 20
// minutes, counted from the start after a restart), and only while the
// network is seen; once the owner mended the router the same change is
// taken, and from then on refused as a replay. A trial cut short by a power
// cut is no change taken: after the restart the owner sends it again at
// once. A later failed trial of a change that came another way forgets
// nothing taken from the LAN.
TEST_F(LanGuard, ARouterChangeNotJoinedIsTriedAgainOnlyAfterAGrowingPause) {
    g_trial = Trial::told;
    uint8_t key[16];
    lan_key(key);
    auto &clk = platform_test::clock();
    const auto change = ecb("{\"ssid\":\"cafe5g\",\"passwd\":\"cafepass1\"}", key);
    auto networks = [](std::vector<std::string> n) {
        std::lock_guard<std::mutex> lk(g_mu);
        g_networks = std::move(n);
    };
    networks({"home", "cafe5g"});
    int posts = g_net_posts.load();
    // "tried", "refused" (answered as refused, nothing posted), or else.
    auto send = [&](uint32_t seq, const std::vector<uint8_t> &payload) -> std::string {
        App app;
        app.send(app_frame(seq, LAN_FR_WIFI, payload));
        auto a = app.answer();
        if (!a) return "no answer";
        if (a->rc != 0) return unecb(a->payload, key);
        ++posts;
        return platform_test::wait_until([&] { return g_net_posts.load() == posts; }) ? "tried" : "not posted";
    };
    ASSERT_EQ(send(1, change), "tried");
    {
        App again;
        EXPECT_TRUE(refused(again, app_frame(2, LAN_FR_WIFI, change))) << "taken and not yet tried";
    }
    lan_router_change_result(0);
    // Twenty copies a minute apart: tried at +5 and +15 minutes only.
    std::vector<int> tried_at;
    for (int minute = 1; minute <= 20; ++minute) {
        clk.advance_ms(60 * 1000);
        const std::string r = send(10u + minute, change);
        if (r == "tried") {
            tried_at.push_back(minute);
            lan_router_change_result(0);
        } else {
            EXPECT_EQ(r, "ssid or passwd refused") << minute;
        }
    }
    EXPECT_EQ(tried_at, (std::vector<int>{5, 15}));
    restart();
    ASSERT_EQ(uni_time_set_posix(kNow + 7200, 1), 0);
    clk.advance_ms(19 * 60 * 1000);
    EXPECT_EQ(send(40, change), "ssid or passwd refused") << "the pause counts from the start";
    clk.advance_ms(60 * 1000);
    networks({"home"});
    EXPECT_EQ(send(41, change), "ssid or passwd refused") << "its network is not seen";
    // The owner mended the router: the network is there, and takes the
    // station.
    networks({"home", "cafe5g"});
    EXPECT_EQ(send(42, change), "tried");
    lan_router_change_result(1);
    {
        App again;
        EXPECT_TRUE(refused(again, app_frame(43, LAN_FR_WIFI, change))) << "joined: a replay";
    }
    lan_router_change_result(0);
    {
        App last;
        EXPECT_TRUE(refused(last, app_frame(44, LAN_FR_WIFI, change))) << "only a change on trial is forgotten";
    }
    // A power cut during the trial of a change: after the restart the owner
    // sends it again at once, and the network takes the station.
    const auto kiosk = ecb("{\"ssid\":\"kiosk\",\"passwd\":\"kioskpass1\"}", key);
    networks({"home", "kiosk"});
    EXPECT_EQ(send(50, kiosk), "tried");
    restart();
    EXPECT_EQ(send(51, kiosk), "tried") << "a trial cut short is no change taken";
    lan_router_change_result(1);
    EXPECT_TRUE(thief_refused(LAN_FR_WIFI, kiosk)) << "joined: a replay";
    // A trial that fails at once, before the phone has its answer.
    const auto shop = ecb("{\"ssid\":\"shop\",\"passwd\":\"shoppass1\"}", key);
    networks({"shop"});
    g_trial = Trial::fails;
    EXPECT_EQ(send(60, shop), "tried");
    EXPECT_EQ(send(61, shop), "ssid or passwd refused") << "at once again: too soon";
    clk.advance_ms(5 * 60 * 1000);
    EXPECT_EQ(send(62, shop), "tried") << "after the pause";
    g_trial = Trial::told;
}

// A router change the station could not join, recorded and sent back by a
// listener once its pause is over, is tried again, but shows no key: its
// connection hears no report and keeps no phone out.
TEST_F(LanGuard, ARouterChangeTriedAgainShowsNoKey) {
    g_trial = Trial::told;
    uint8_t key[16];
    lan_key(key);
    const auto change = ecb("{\"ssid\":\"cafe5g\",\"passwd\":\"cafepass1\"}", key);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_networks = {"home", "cafe5g"};
    }
    int posts = g_net_posts.load();
    {
        App owner;
        owner.send(app_frame(1, LAN_FR_WIFI, change));
        auto a = owner.answer();
        ASSERT_TRUE(a && a->rc == 0);
        ASSERT_TRUE(platform_test::wait_until([&] { return g_net_posts.load() == posts + 1; }));
    }
    lan_router_change_result(0);
    platform_test::clock().advance_ms(5 * 60 * 1000);
    App phone_a("127.0.0.2"), phone_b("127.0.0.3"), thief("127.0.0.40");
    ASSERT_TRUE(keyed(phone_a) && keyed(phone_b));
    thief.send(app_frame(2, LAN_FR_WIFI, change));
    auto a = thief.answer();
    ASSERT_TRUE(a && a->rc == 0) << "tried again after its pause";
    ASSERT_TRUE(platform_test::wait_until([&] { return g_net_posts.load() == posts + 2; }));
    lan_router_change_result(0);
    cloud_opens_door();
    EXPECT_FALSE(reports(phone_a, 300).empty()) << "the phone hears the door's report";
    EXPECT_TRUE(reports(thief, 300).empty()) << "the listener hears none";
    App phone_c("127.0.0.4");
    EXPECT_TRUE(keyed(phone_c)) << "a third phone is served";
    EXPECT_TRUE(thief.closed()) << "the listener's connection made room";
    EXPECT_FALSE(phone_a.closed(100) || phone_b.closed(100)) << "the phones keep their slots";
}

// Two router changes sent at the same moment from two connections: the
// station tries one and answers the other with an error the phone shows
// ("router change in progress"), its connection left open, while the
// first is on trial. Each outcome is its own: "Neighbour Guest", joined,
// stays refused as a replay; "Cafe_5G", whose access point refuses the
// station, waits out its pause and is tried again once its network is
// seen, and taken once the access point is set right. A trial whose
// outcome never comes holds the next change back for 5 minutes only, and
// stays taken.
TEST_F(LanGuard, TwoRouterChangesAtOnceKeepTheirOwnOutcomes) {
    g_trial = Trial::told;
    uint8_t key[16];
    lan_key(key);
    auto &clk = platform_test::clock();
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_networks = {"home", "Neighbour Guest", "Cafe_5G", "kiosk"};
    }
    const auto guest = ecb("{\"ssid\":\"Neighbour Guest\",\"passwd\":\"guestpass1\"}", key);
    const auto cafe = ecb("{\"ssid\":\"Cafe_5G\",\"passwd\":\"cafepass1\"}", key);
    const auto kiosk = ecb("{\"ssid\":\"kiosk\",\"passwd\":\"kioskpass1\"}", key);
    int posts = g_net_posts.load();
    // "tried", or the error text answered.
    auto outcome = [&](std::optional<Answer> a) -> std::string {
        if (!a) return "no answer";
        if (a->rc != 0) return unecb(a->payload, key);
        ++posts;
        return platform_test::wait_until([&] { return g_net_posts.load() == posts; }) ? "tried" : "not posted";
    };
    auto send = [&](const std::vector<uint8_t> &payload) {
        App app;
        app.send(app_frame(1, LAN_FR_WIFI, payload));
        return outcome(app.answer());
    };
    App one, two;
    const auto first = app_frame(1, LAN_FR_WIFI, guest);
    const auto second = app_frame(1, LAN_FR_WIFI, cafe);
    one.send(first);
    two.send(second);
    const std::string got[2] = {outcome(one.answer()), outcome(two.answer())};
    const int tried = got[0] == "tried" ? 0 : 1;
    EXPECT_EQ(got[tried], "tried");
    EXPECT_EQ(got[1 - tried], "router change in progress");
    App &waiting = tried == 0 ? two : one;
    EXPECT_TRUE(waiting.beat()) << "its connection stays";
    // The trial's own outcome; then the other, sent again, is tried and
    // gets its own.
    lan_router_change_result(tried == 0);
    waiting.send(app_frame(2, LAN_FR_WIFI, tried == 0 ? cafe : guest));
    EXPECT_EQ(outcome(waiting.answer()), "tried");
    lan_router_change_result(tried != 0);
    EXPECT_TRUE(thief_refused(LAN_FR_WIFI, guest)) << "joined: a replay";
    EXPECT_EQ(send(cafe), "ssid or passwd refused") << "not joined: its pause";
    clk.advance_ms(5 * 60 * 1000);
    EXPECT_TRUE(thief_refused(LAN_FR_WIFI, guest)) << "joined: a replay after the pause too";
    // The access point set right: the same frame is taken.
    EXPECT_EQ(send(cafe), "tried") << "after its pause";
    lan_router_change_result(1);
    EXPECT_TRUE(thief_refused(LAN_FR_WIFI, cafe)) << "joined: a replay";
    // An outcome that never comes.
    EXPECT_EQ(send(kiosk), "tried");
    clk.advance_ms(5 * 60 * 1000 - 1000);
    EXPECT_EQ(send(ecb("{\"ssid\":\"home\",\"passwd\":\"homepass1\"}", key)), "router change in progress");
    clk.advance_ms(1000);
    EXPECT_EQ(send(ecb("{\"ssid\":\"home\",\"passwd\":\"homepass1\"}", key)), "tried");
    lan_router_change_result(1);
    EXPECT_TRUE(thief_refused(LAN_FR_WIFI, kiosk)) << "the change without an outcome stays taken";
}

// A DP query makes the station report the values queried to the phones
// that showed the key, and the replay record keeps each report: a recorded
// query that carries no time, sent back on connections that never showed
// the key, is answered "query dp failed" and makes neither a report nor a
// write; the phone's own is served.
TEST_F(LanGuard, ADpQueryWithoutTheKeyMakesNoReport) {
    get_gw_cntl()->app_cbs.dev_dp_query_cb = AppSdkDpQueryCb;
    uint8_t key[16];
    lan_key(key);
    App phone;
    ASSERT_TRUE(keyed(phone));
    // True once the phone heard a report within ms.
    auto heard = [&](int ms) {
        if (!phone.skipped.empty()) {
            phone.skipped.clear();
            return true;
        }
        for (;;) {
            auto f = phone.next(ms);
            if (!f) return false;
            if (f->type == LAN_FR_REPORT) return true;
        }
    };
    const auto query = ecb("{\"dpId\":[101]}", key);
    phone.send(app_frame(7, LAN_FR_QUERY_DP, query));
    auto a = phone.answer();
    ASSERT_TRUE(a && a->rc == 0);
    ASSERT_TRUE(heard(5000)) << "the phone hears the light's value";
    settle();
    const uint32_t before = lan_agent_record_writes_for_test();
    for (int i = 0; i < 20; ++i) {
        platform_test::clock().advance_ms(lan_replay_gap_ms);
        App thief;
        thief.send(app_frame(7, LAN_FR_QUERY_DP, query));
        auto e = thief.answer();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->rc, 1u);
        EXPECT_EQ(unecb(e->payload, key), "query dp failed");
        ASSERT_TRUE(phone.beat());
    }
    kova_test::drain_common_thread();
    EXPECT_FALSE(heard(300)) << "no report";
    lan_agent_wake_for_test();
    EXPECT_EQ(lan_agent_record_writes_for_test(), before);
    phone.send(app_frame(8, LAN_FR_QUERY_DP, query));
    a = phone.answer();
    ASSERT_TRUE(a && a->rc == 0);
    EXPECT_TRUE(heard(5000)) << "the phone's own query is served";
}

// A phone that sends its first frame 8 s after connecting is served; a
// connection that stays silent goes after 30 s, counted in milliseconds.
TEST_F(LanGuard, ASlowFirstFrameIsServed) {
    auto &clk = platform_test::clock();
    App slow;
    ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 1; }));
    clk.advance_ms(8000);
    lan_agent_wake_for_test();
    EXPECT_FALSE(slow.closed(100));
    EXPECT_TRUE(keyed(slow));
    App silent;
    ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 2; }));
    clk.advance_ms(29999);
    EXPECT_TRUE(slow.beat());
    lan_agent_wake_for_test();
    EXPECT_FALSE(silent.closed(100)) << "29.999 s";
    clk.advance_ms(1);
    lan_agent_wake_for_test();
    EXPECT_TRUE(silent.closed()) << "30 s";
    EXPECT_TRUE(slow.beat());
}

// The station's own door reports, recorded off the phone's connection
// before a restart and sent back after it, open nothing: with the clock
// not set again, set again within 300 s, and when the door was only ever
// opened through the cloud. The false report sent when an unlock time ends
// opens nothing either, nor does the phone's own false. The phone still
// opens the door after the restart.
TEST_F(LanGuard, ReportsFromBeforeARestartOpenNothingAfterIt) {
    const struct {
        const char *name;
        bool over_lan;   // the door opened by the phone's command, else through the cloud
        bool clock_set;  // again after the restart, 90 s on
    } rows[] = {
        {"opened over the LAN, the clock not set again", true, false},
        {"opened over the LAN, the clock set again", true, true},
        {"opened only through the cloud, the clock not set again", false, false},
        {"opened only through the cloud, the clock set again", false, true},
    };
    int doors = 0;
    uint32_t hour = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(uni_time_set_posix(kNow + ++hour * 3600, 1), 0);
        const uint32_t t = uni_time_get_posix();
        std::vector<std::pair<std::vector<uint8_t>, std::string>> heard;
        {
            App phone;
            ASSERT_TRUE(keyed(phone));
            // The door's report may come before the command's answer.
            std::vector<Answer> early;
            if (r.over_lan) {
                phone.send(app_frame(1, LAN_FR_CMD, envelope_at("{\"241\":true}", 1, t)));
                for (;;) {
                    auto f = phone.next();
                    ASSERT_TRUE(f);
                    if (f->type != LAN_FR_REPORT) {
                        ASSERT_EQ(f->rc, 0u);
                        break;
                    }
                    early.push_back(*f);
                }
            } else {
                cloud_opens_door();
            }
            ++doors;
            ASSERT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
            platform_test::clock().advance_ms(5000);
            ReportUnlockState(0, 0);  // the unlock time ended
            heard = reports(phone, 300, early, "{\"t\":" + std::to_string(t + 5) + ",\"dps\":{\"241\":false}}");
            ASSERT_TRUE(command(phone, 2, "{\"241\":false}", t + 5)) << "the phone's own false";
        }
        // The station may send a report again (the cloud has not confirmed
        // it): every one heard is sent back.
        auto heard_text = [&](const std::string &text) {
            for (const auto &h : heard)
                if (h.second == text) return true;
            return false;
        };
        EXPECT_TRUE(heard_text("{\"t\":" + std::to_string(t) + ",\"dps\":{\"241\":true}}"));
        EXPECT_TRUE(heard_text("{\"t\":" + std::to_string(t + 5) + ",\"dps\":{\"241\":false}}"));
        EXPECT_EQ(door_unlocks(), doors) << "false opens nothing";
        restart();
        if (r.clock_set) {
            ASSERT_EQ(uni_time_set_posix(t + 90, 1), 0);
        }
        for (const auto &h : heard) {
            SCOPED_TRACE(h.second);
            for (int type : {LAN_FR_CMD, LAN_FR_CMD2}) EXPECT_TRUE(thief_refused(type, h.first));
        }
        App phone;
        ASSERT_TRUE(command(phone, 1, "{\"101\":true}", t + 90));
        EXPECT_EQ(door_unlocks(), doors) << "the door stayed shut";
        ASSERT_TRUE(command(phone, 2, "{\"241\":true}", t + 91)) << "the phone opens it";
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
    }
}

// A token, permit-join or router frame taken once, with cipher blocks
// appended (the second block of the station's own "parse data error"
// answer, its own last block, that block twice), is the same order to the
// station: refused, nothing changes, and three keyless connections holding
// such frames keep no phone out.
TEST_F(LanGuard, SettingFramesWithBlocksAppendedAreRefused) {
    get_gw_cntl()->ext_cbs[0] = reinterpret_cast<void *>(permit_join);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_permits.clear();
    }
    uint8_t key[16];
    lan_key(key);
    // E(16 x 0x10): the padding block that ends every 16-byte answer.
    std::vector<uint8_t> pad_block;
    {
        App probe;
        probe.send(app_frame(1, LAN_FR_QUERY, {1, 2, 3}));
        auto a = probe.answer();
        ASSERT_TRUE(a && a->rc == 1 && a->payload.size() == 32);
        pad_block.assign(a->payload.begin() + 16, a->payload.end());
    }
    const struct {
        const char *name;
        int type;
        const char *json;
    } rows[] = {
        {"a router change", LAN_FR_WIFI, "{\"ssid\":\"home3\",\"passwd\":\"pw123456\"}"},
        {"a binding token", LAN_FR_TOKEN, "{\"token\":\"AYabcdef654321\"}"},
        {"a permit-join", LAN_FR_PERMIT_JOIN, "{\"type\":1,\"time\":90}"},
    };
    int done = 0;
    uint32_t seq = 30;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const auto payload = ecb(r.json, key);
        {
            App phone;
            phone.send(app_frame(7, r.type, payload));
            auto a = phone.answer();
            ASSERT_TRUE(a && a->rc == 0);
            ++done;
            ASSERT_TRUE(platform_test::wait_until([&] { return settings_done() == done; }));
        }
        const std::vector<uint8_t> last(payload.end() - 16, payload.end());
        auto plus = [&](std::initializer_list<const std::vector<uint8_t> *> blocks) {
            auto v = payload;
            for (const auto *b : blocks) v.insert(v.end(), b->begin(), b->end());
            return v;
        };
        const std::vector<std::vector<uint8_t>> variants = {plus({&pad_block}), plus({&last}), plus({&last, &last}),
                                                            plus({&pad_block, &pad_block})};
        for (size_t i = 0; i < variants.size(); ++i) EXPECT_TRUE(thief_refused(r.type, variants[i], 8)) << i;
        // Three connections hold such frames; the phone comes after them.
        for (int round = 0; round < 2; ++round) {
            std::optional<App> thieves[3];
            for (size_t i = 0; i < 3; ++i) {
                thieves[i].emplace();
                // A variant not sent before: the padding block 3 to 8 times.
                auto v = payload;
                for (size_t k = 0; k < 3 + i + 3 * static_cast<size_t>(round); ++k)
                    v.insert(v.end(), pad_block.begin(), pad_block.end());
                thieves[i]->send(app_frame(9, r.type, v));
                thieves[i]->answer();
            }
            App phone;
            EXPECT_TRUE(keyed(phone, ++seq)) << "the phone got in";
            EXPECT_TRUE(phone.beat());
        }
        // Whatever was posted has been handled once the phone's next
        // setting shows.
        App phone;
        const std::string j = "{\"ssid\":\"next" + std::to_string(seq) + "\"}";
        phone.send(app_frame(10, LAN_FR_WIFI, ecb(j, key)));
        auto a = phone.answer();
        ASSERT_TRUE(a && a->rc == 0);
        ++done;
        ASSERT_TRUE(platform_test::wait_until([&] { return settings_done() == done; }));
        EXPECT_EQ(settings_done(), done) << "no router change or permit-join from a replay";
    }
}

// Blocks of the station's reports, joined with blocks of the phone's
// commands and reports recorded 17 minutes apart (every sequence of one to
// four blocks of them that the station would read as a door opening with a
// time, as long as it holds a block of a report), open nothing: no block of
// a report stands in a command, and nothing may follow a command's closing
// brace.
TEST_F(LanGuard, ReportBlocksPiecedIntoCommandsOpenNothing) {
    std::vector<std::vector<uint8_t>> texts;  // the cipher texts recorded
    std::vector<bool> is_report;
    auto record = [&](const std::vector<uint8_t> &env, bool report) {
        texts.emplace_back(env.begin() + 15, env.end());
        is_report.push_back(report);
    };
    App phone;
    ASSERT_TRUE(keyed(phone));
    const auto door = envelope_at("{\"241\":true}", 1, kNow);
    ASSERT_TRUE(command(phone, 1, "{\"241\":true}", kNow));
    record(door, false);
    ASSERT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == 1; }));
    platform_test::clock().advance_ms(5000);
    ReportUnlockState(0, 0);
    for (const auto &h : reports(phone)) record(h.first, true);
    platform_test::clock().advance_ms(17 * 60 * 1000);
    const uint32_t t = uni_time_get_posix();
    ASSERT_TRUE(command(phone, 2, "{\"101\":true}", t));
    record(envelope_at("{\"101\":true}", 2, t), false);
    // The application reports the light it switched on.
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, "{\"101\":true}", 0), OPRT_MQTT_OFFLINE);
    for (const auto &h : reports(phone)) record(h.first, true);
    ASSERT_GE(std::count(is_report.begin(), is_report.end(), true), 3);
    struct Piece {
        Block b;
        bool report;
    };
    std::vector<Piece> pool;
    for (size_t i = 0; i < texts.size(); ++i)
        for (size_t k = 0; k + 16 <= texts[i].size(); k += 16) {
            Piece p{};
            std::memcpy(p.b.data(), texts[i].data() + k, 16);
            p.report = is_report[i];
            pool.push_back(p);
        }
    // What the station would read: the text up to its last '}'.
    auto opens = [](const std::string &plain) {
        const size_t end = plain.rfind('}');
        if (end == std::string::npos) return false;
        cJSON *root = cJSON_Parse(plain.substr(0, end + 1).c_str());
        const cJSON *v = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "dps"), "241");
        const cJSON *tm = cJSON_GetObjectItem(root, "t");
        const bool yes = cJSON_IsNumber(tm) && (cJSON_IsTrue(v) || (cJSON_IsNumber(v) && v->valuedouble != 0));
        cJSON_Delete(root);
        return yes;
    };
    uint8_t key[16];
    lan_key(key);
    std::vector<std::vector<uint8_t>> pieced;
    std::vector<size_t> idx;
    for (size_t len = 1; len <= 4; ++len) {
        idx.assign(len, 0);
        for (;;) {
            bool any_report = false;
            std::vector<uint8_t> ct;
            for (size_t i : idx) {
                any_report = any_report || pool[i].report;
                ct.insert(ct.end(), pool[i].b.begin(), pool[i].b.end());
            }
            if (any_report) {
                std::string plain(ct.size(), '\0');
                aes128_ecb_decode_raw(ct.data(), static_cast<uint32_t>(ct.size()),
                                      reinterpret_cast<uint8_t *>(plain.data()), key);
                if (opens(plain)) pieced.push_back(ct);
            }
            size_t k = 0;
            while (k < len && ++idx[k] == pool.size()) idx[k++] = 0;
            if (k == len) break;
        }
    }
    ASSERT_FALSE(pieced.empty());
    std::sort(pieced.begin(), pieced.end());
    pieced.erase(std::unique(pieced.begin(), pieced.end()), pieced.end());
    std::vector<uint8_t> head = {'3', '.', '3', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
    for (const auto &ct : pieced) {
        auto env = head;
        env.insert(env.end(), ct.begin(), ct.end());
        App thief;
        thief.send(app_frame(1, LAN_FR_CMD, env));
        auto a = thief.answer();
        std::string plain(ct.size(), '\0');
        aes128_ecb_decode_raw(ct.data(), static_cast<uint32_t>(ct.size()), reinterpret_cast<uint8_t *>(plain.data()),
                              key);
        EXPECT_TRUE(a && a->rc == 1) << testing::PrintToString(plain);
    }
    ASSERT_TRUE(command(phone, 3, "{\"101\":false}", t + 1));
    EXPECT_EQ(door_unlocks(), 1) << pieced.size() << " pieced door openings";
    // 7 minutes after the phone's last command, not even blocks of its
    // commands alone make a door opening (the limit the README gives).
    pieced.clear();
    pool.erase(std::remove_if(pool.begin(), pool.end(), [](const Piece &p) { return p.report; }), pool.end());
    for (size_t len = 1; len <= 3; ++len) {
        idx.assign(len, 0);
        for (;;) {
            std::vector<uint8_t> ct;
            for (size_t i : idx) ct.insert(ct.end(), pool[i].b.begin(), pool[i].b.end());
            std::string plain(ct.size(), '\0');
            aes128_ecb_decode_raw(ct.data(), static_cast<uint32_t>(ct.size()), reinterpret_cast<uint8_t *>(plain.data()),
                                  key);
            if (opens(plain)) pieced.push_back(ct);
            size_t k = 0;
            while (k < len && ++idx[k] == pool.size()) idx[k++] = 0;
            if (k == len) break;
        }
    }
    ASSERT_FALSE(pieced.empty());
    platform_test::clock().advance_ms(7 * 60 * 1000);
    for (const auto &ct : pieced) {
        auto env = head;
        env.insert(env.end(), ct.begin(), ct.end());
        App thief;
        thief.send(app_frame(1, LAN_FR_CMD, env));
        auto a = thief.answer();
        EXPECT_TRUE(a && a->rc == 1);
    }
    EXPECT_EQ(door_unlocks(), 1) << pieced.size() << " door openings of the phone's blocks";
}

// One flipped byte in the stored replay record, the record lost by the
// store (an older copy of it, or an empty one), or the store back at an
// older copy holding an older record (after a power cut between the
// record's two writes too): after a restart with the
// clock unset, no door, setting or router command is carried out over the
// LAN (an 11-minute-old door opening, the phone's own fresh one, a router
// change), while queries and the cloud's door command work; once the clock
// is set the phone opens the door and the old opening is still refused.
TEST_F(LanGuard, ADamagedRecordFailsClosed) {
    // The store that lost the record: back to an older copy written before
    // it, or started empty with its backup damaged too.
    auto lost = [] { ASSERT_EQ(kvs_delete("lan_replay"), 0); };
    auto emptied = [] {
        kvs_uninit();
        for (const char *f : {"/DeviceInfo/kova/kova_user.db", "/DeviceInfo/kova/kova_user.db_bak"}) board_remove(f);
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        uint8_t *v = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(wd_common_read("lan_replay", &v, &len), OPRT_KVS_KEY_ABSENT);
    };
    // The store back at an older copy that still holds a record: the one
    // written before the door opening.
    std::vector<uint8_t> older;
    auto copy = [&] { copy_record(older); };
    auto back_to_copy = [&] { put_record(older); };
    const struct {
        const char *name;
        std::function<void()> damage;
        std::function<void()> before;  // the door opening
    } rows[] = {
        {"the version", [] { damage_record(0); }, {}},
        {"the newest time", [] { damage_record(10); }, {}},
        {"a text's digest", [] { damage_record(40); }, {}},
        {"the check", [] { damage_record(-1); }, {}},
        {"the record lost by the store", lost, {}},
        {"the store started empty", emptied, {}},
        {"the store back at an older copy holding a record", back_to_copy, copy},
        // Whichever of the record and the mark beside it is written first,
        // the store may then go back to its copy.
        {"the power cut between the two writes, the store back at its copy", back_to_copy,
         [&] {
             copy();
             lan_agent_cut_power_in_record_write_for_test();
         }},
    };
    int doors = 0;
    uint32_t hour = 0;
    uint8_t key[16];
    lan_key(key);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.before) r.before();
        uint32_t t = 0;
        const auto rec = phone_opens_door(hour, doors, t);
        if (HasFailure()) return;
        platform_test::clock().advance_ms((11 * 60 - 83) * 1000);
        restart(r.damage);
        const uint32_t now = t + 11 * 60;
        EXPECT_TRUE(thief_refused(LAN_FR_CMD, std::vector<uint8_t>(rec.begin() + LAN_FRAME_HEAD, rec.end() - LAN_FRAME_TAIL)));
        App phone;
        phone.send(app_frame(1, LAN_FR_CMD, envelope_at("{\"241\":true}", 1, now)));
        auto no = phone.answer();
        EXPECT_TRUE(no && no->rc == 1) << "the phone's own opening waits for the clock";
        const int before = settings_done();
        phone.send(app_frame(2, LAN_FR_WIFI, ecb("{\"ssid\":\"damaged" + std::to_string(hour) + "\"}", key)));
        auto wifi = phone.answer();
        EXPECT_TRUE(wifi && wifi->rc == 1);
        App asker;
        EXPECT_TRUE(keyed(asker)) << "a query is answered";
        cloud_opens_door();
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; })) << "through the cloud";
        platform_test::clock().advance_ms(5000);
        ASSERT_EQ(uni_time_set_posix(now + 5, 1), 0);
        App again;
        EXPECT_TRUE(thief_refused(LAN_FR_CMD, std::vector<uint8_t>(rec.begin() + LAN_FRAME_HEAD, rec.end() - LAN_FRAME_TAIL)));
        ASSERT_TRUE(command(again, 1, "{\"241\":true}", now + 5)) << "the phone opens it once the clock is set";
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
        EXPECT_EQ(settings_done(), before);
    }
}

// A binding token and a permit-join the phone sent once, recorded: when the
// store lost the replay record (started empty, back at an older copy that
// holds them, or the record damaged), they stay refused after the restart,
// with the clock unset and once it is set. They carry no time: the clock
// cannot judge them.
TEST_F(LanGuard, SettingFramesStayRefusedWhenTheStoreLostTheRecord) {
    get_gw_cntl()->ext_cbs[0] = reinterpret_cast<void *>(permit_join);
    auto effects = [] {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_net_posts.load() + static_cast<int>(g_permits.size());
    };
    auto emptied = [] {
        kvs_uninit();
        for (const char *f : {"/DeviceInfo/kova/kova_user.db", "/DeviceInfo/kova/kova_user.db_bak"}) board_remove(f);
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
    };
    std::vector<uint8_t> older;
    auto copy = [&] { copy_record(older); };
    auto back_to_copy = [&] { put_record(older); };
    const struct {
        const char *name;
        std::function<void()> damage;
    } rows[] = {
        {"the store started empty", emptied},
        {"the store back at an older copy that holds them", back_to_copy},
        {"the record damaged", [] { damage_record(-1); }},
    };
    uint8_t key[16];
    lan_key(key);
    int doors = 0;
    uint32_t hour = 0;
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ++n;
        const std::vector<std::pair<int, std::string>> sent = {
            {LAN_FR_TOKEN, "{\"token\":\"AYtoken" + std::to_string(n) + "\"}"},
            {LAN_FR_PERMIT_JOIN, "{\"type\":0,\"time\":" + std::to_string(60 + n) + "}"},
        };
        std::vector<std::vector<uint8_t>> taken;
        for (const auto &[type, json] : sent) {
            App app;
            const auto payload = ecb(json, key);
            const int before = effects();
            app.send(app_frame(7, type, payload));
            auto a = app.answer();
            ASSERT_TRUE(a && a->rc == 0) << json;
            ASSERT_TRUE(platform_test::wait_until([&] { return effects() == before + 1; }));
            taken.push_back(app_frame(9, type, payload));
        }
        copy();
        uint32_t t = 0;
        phone_opens_door(hour, doors, t);  // written after the copy
        restart(r.damage);
        const int before = effects();
        for (const auto &f : taken) {
            App again;
            EXPECT_TRUE(refused(again, f)) << "the clock unset";
        }
        platform_test::clock().advance_ms(5000);
        ASSERT_EQ(uni_time_set_posix(t + 90, 1), 0);
        for (const auto &f : taken) {
            App again;
            EXPECT_TRUE(refused(again, f)) << "the clock set";
        }
        App phone;
        ASSERT_TRUE(command(phone, 1, "{\"241\":true}", t + 90)) << "the phone opens the door";
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
        restart();
        for (const auto &f : taken) {
            App again;
            EXPECT_TRUE(refused(again, f)) << "after the next restart";
        }
        EXPECT_EQ(effects(), before);
    }
}

// The owner's door opening, recorded, and 17 minutes later the phone's
// light command: a listener's door opening pieced from the first block of
// the old opening, the time's first digits of the light command and the
// time's last digits of the old opening (carried out: the README's limit)
// does not make the owner's own light command of the second it made up
// refused, although the old opening is no longer within the window.
TEST_F(LanGuard, APieceOfAnOldTextLeavesTheOwnersCommandOfItsSecondThrough) {
    std::vector<uint8_t> piece;
    ASSERT_NO_FATAL_FAILURE(piece_old_door_with_later_light(37, piece));
    ASSERT_EQ(uni_time_set_posix(kNow + 1030, 1), 0);
    char *text = nullptr;
    ASSERT_EQ(parse_data_with_cmd(CLOUD_FRAME_LAN, piece.data(), static_cast<uint32_t>(piece.size()), &text), 0);
    EXPECT_EQ(std::string(text), "{\"dps\":{\"241\":true},\"t\":" + std::to_string(kNow + 1037) + "}");
    Free(text);
    {
        App thief;
        thief.send(app_frame(1, LAN_FR_CMD, piece));
        auto a = thief.answer();
        ASSERT_TRUE(a);
    }
    ASSERT_EQ(uni_time_set_posix(kNow + 1037, 1), 0);
    App owner;
    EXPECT_TRUE(command(owner, 1, "{\"101\":true}", kNow + 1037)) << "the owner's light command of that second";
}

// A listener's door opening pieced from the first block of the owner's old
// opening (time ending in 99), the time's first digits of the phone's light
// command of 17 minutes later and the old opening's last digits: a time up
// to 99 s ahead of the phone's. After a restart, the clock unset, it raises
// no floor: the phone's commands of the seconds up to it are taken, and the
// piece sent back is refused.
TEST_F(LanGuard, APiecedTimeKeepsThePhoneOutOfNothingAfterARestart) {
    std::vector<uint8_t> piece;
    ASSERT_NO_FATAL_FAILURE(piece_old_door_with_later_light(99, piece));
    {
        App thief;
        thief.send(app_frame(1, LAN_FR_CMD, piece));
        auto a = thief.answer();
        ASSERT_TRUE(a);
    }
    restart();  // 83 s later, the clock unset
    int taken = 0;
    for (uint32_t t = kNow + 1093; t <= kNow + 1102; ++t) {
        App phone;
        if (command(phone, 1, "{\"101\":true}", t)) ++taken;
        platform_test::clock().advance_ms(1000);
    }
    EXPECT_EQ(taken, 10) << "the phone's commands of 1093-1102 s";
    EXPECT_TRUE(thief_refused(LAN_FR_CMD, piece)) << "the piece sent back";
}

// A record and a mark of the older format, without a write count (as the
// station's earlier software left them), still read: the door opening they
// hold stays refused with the clock unset, and the phone's commands are
// taken at once. The next write gives both a count.
TEST_F(LanGuard, ARecordOfTheOlderFormatStillReads) {
    int doors = 0;
    uint32_t hour = 0, t = 0;
    const auto rec = phone_opens_door(hour, doors, t);
    restart([] {
        uint8_t *v = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(wd_common_read("lan_replay", &v, &len), 0);
        auto r = std::make_unique<lan_replay::Record>();
        const bool ok = lan_replay::decode(v, len, *r);
        wd_common_free_data(v);
        ASSERT_TRUE(ok);
        ASSERT_TRUE(r->have_gen);
        r->have_gen = false;
        std::vector<uint8_t> old(lan_replay::kRecordMax);
        const size_t n = lan_replay::encode(*r, old.data(), old.size());
        ASSERT_EQ(n, lan_replay::kRecordV3Size);
        ASSERT_EQ(wd_common_write("lan_replay", old.data(), static_cast<uint32_t>(n)), 0);
        FILE *f = board_fopen("/DeviceInfo/kova/lan_replay.tag", "wb");
        ASSERT_TRUE(f);
        EXPECT_EQ(std::fwrite(r->tag.data(), 1, r->tag.size(), f), r->tag.size());
        std::fclose(f);
    });
    const auto payload = std::vector<uint8_t>(rec.begin() + LAN_FRAME_HEAD, rec.end() - LAN_FRAME_TAIL);
    EXPECT_TRUE(thief_refused(LAN_FR_CMD, payload));
    {
        App phone;
        ASSERT_TRUE(command(phone, 1, "{\"241\":true}", t + 84)) << "taken at once, the clock unset";
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
    }
    restart();
    uint8_t *v = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(wd_common_read("lan_replay", &v, &len), 0);
    EXPECT_EQ(len, lan_replay::kRecordMax) << "written with its count";
    wd_common_free_data(v);
    EXPECT_TRUE(thief_refused(LAN_FR_CMD, payload));
    App phone;
    ASSERT_TRUE(command(phone, 1, "{\"241\":true}", t + 168));
    ++doors;
    EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
}

// A door opening the station refused for its time (the phone's clock too
// far ahead, or behind the newest time taken before a restart while the
// clock was unset) stays refused when the listener sends it later, once
// its time would pass: the phone's own opening is taken.
TEST_F(LanGuard, ACommandRefusedForItsTimeStaysRefused) {
    const struct {
        const char *name;
        int32_t phone_off;  // the phone's clock less the station's, at the refusal
        bool restart_before;  // a restart, the clock unset, before the refusal; set again after it
        bool restart_after;   // a restart, the clock unset, between the refusal and the replay
        uint32_t wait_s;      // from the refusal to the replay
    } rows[] = {
        {"the phone 400 s ahead, sent back 150 s later", 400, false, false, 150},
        {"the phone 400 s ahead, sent back after a restart", 400, false, true, 0},
        {"the phone 120 s behind after a restart, sent back once the clock is set", -120, true, false, 10},
    };
    int doors = 0;
    uint32_t hour = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t t = 0;
        phone_opens_door(hour, doors, t);
        if (HasFailure()) return;
        if (r.restart_before) restart();
        const uint32_t station = uni_time_get_posix();
        const auto far = app_frame(1, LAN_FR_CMD, envelope_at("{\"241\":true}", 1, station + r.phone_off));
        {
            App phone;
            EXPECT_TRUE(refused(phone, far));
        }
        platform_test::clock().advance_ms(r.wait_s * 1000ull);
        if (r.restart_after) restart();
        if (r.restart_before) {
            ASSERT_EQ(uni_time_set_posix(station + r.wait_s, 1), 0);
        }
        EXPECT_TRUE(thief_refused(LAN_FR_CMD, std::vector<uint8_t>(far.begin() + LAN_FRAME_HEAD, far.end() - LAN_FRAME_TAIL)));
        EXPECT_EQ(door_unlocks(20), doors) << "the door did not open again";
        doors = door_unlocks(20);  // the next rows count from here
        platform_test::clock().advance_ms(1000);
        App phone;
        ASSERT_TRUE(command(phone, 1, "{\"241\":true}", uni_time_get_posix())) << "the phone opens it";
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
    }
}

// A listener sends recorded frames back once a second for an hour of the
// station's time, after the phone looked in once: with the clock set, the
// phone's door opening and light command of ten minutes before,
// alternately (too old for the window);
// after a restart with the clock unset, a different old frame each time (no
// newer than the texts taken before the restart). The replay record is
// written a few times at most in the hour, and with the clock set not at
// all; the frames stay refused after a power cut, and the phone still
// opens the door.
TEST_F(LanGuard, OldFramesSentBackForAnHourDoNotWearTheStore) {
    const struct {
        const char *name;
        bool restart_first;  // the clock unset after it
        uint32_t most;       // record writes in the hour
    } rows[] = {{"the clock set, two recorded commands alternately", false, 0},
                {"after a restart, the clock unset, a different old frame each second", true, 12}};
    int doors = 0;
    uint32_t hour = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t t = 0;
        hour += 2;  // past the hour before
        const auto door = phone_opens_door(hour, doors, t);
        if (HasFailure()) return;
        const auto light = envelope_at("{\"101\":true}", 1, t + 1);
        {
            platform_test::clock().advance_ms(1000);
            App phone;
            phone.send(app_frame(1, LAN_FR_CMD, light));
            auto a = phone.answer();
            ASSERT_TRUE(a && a->rc == 0);
        }
        const std::vector<uint8_t> recorded[2] = {
            std::vector<uint8_t>(door.begin() + LAN_FRAME_HEAD, door.end() - LAN_FRAME_TAIL), light};
        platform_test::clock().advance_ms(10 * 60 * 1000);
        if (r.restart_first) restart();
        {
            App phone;  // the phone looks in once; then the listener starts
            ASSERT_TRUE(keyed(phone));
        }
        settle();
        const uint32_t before = lan_agent_record_writes_for_test();
        std::vector<uint8_t> last;
        for (uint32_t s = 0; s < 3600; ++s) {
            platform_test::clock().advance_ms(1000);
            last = r.restart_first ? envelope_at("{\"2\":" + std::to_string(s % 100) + "}", 1, t - 86400 - s)
                                   : recorded[s % 2];
            ASSERT_TRUE(thief_refused(LAN_FR_CMD, last)) << s;
        }
        lan_agent_wake_for_test();
        const uint32_t writes = lan_agent_record_writes_for_test() - before;
        EXPECT_LE(writes, r.most);
        if (!r.restart_first) {
            EXPECT_FALSE(lan_agent_record_held_for_test()) << "nothing waits to be written";
        }
        std::printf("%s: %u record writes in the hour\n", r.name, writes);
        power_cut();
        for (const auto &f : {recorded[0], recorded[1], last})
            EXPECT_TRUE(thief_refused(LAN_FR_CMD, f)) << "still refused after a power cut";
        App phone;
        ASSERT_TRUE(command(phone, 1, "{\"241\":true}", uni_time_get_posix())) << "the phone opens the door";
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
    }
}

// After a restart that found the record damaged, "before this start" is
// before the agent started, not before the first LAN frame: two minutes
// after the start, the clock set, the phone's first command is taken with
// its clock right and with its clock a minute behind.
TEST_F(LanGuard, AfterADamagedRecordTheStartIsTheAgentsStart) {
    const int32_t offs[] = {0, -60};
    int doors = 0;
    uint32_t hour = 0;
    for (int32_t off : offs) {
        SCOPED_TRACE(off);
        uint32_t t = 0;
        phone_opens_door(hour, doors, t);
        if (HasFailure()) return;
        restart([] { damage_record(0); });
        const uint32_t started = t + 83;
        platform_test::clock().advance_ms(120 * 1000);
        ASSERT_EQ(uni_time_set_posix(started + 120, 1), 0);
        App phone;
        ASSERT_TRUE(command(phone, 1, "{\"241\":true}", started + 120 + off)) << "the first LAN frame";
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
    }
}

// A door opening recorded a minute before a restart that found the record
// damaged stays refused after a second restart: what the station took or
// sent in between (a report of its own while the clock was unset, a
// command of the phone once it was set) wrote no record that forgets it.
TEST_F(LanGuard, ADamagedRecordStaysClosedAcrossASecondRestart) {
    const struct {
        const char *name;
        bool phone_after_clock;  // the phone's command once the clock is set, else a report with it unset
        bool clock_set_again;    // after the second restart
    } rows[] = {
        {"a report before the clock, the clock set again", false, true},
        {"a report before the clock, the clock unset", false, false},
        {"the phone's command, the clock set again", true, true},
        {"the phone's command, the clock unset", true, false},
    };
    int doors = 0;
    uint32_t hour = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t t = 0;
        const auto rec = phone_opens_door(hour, doors, t);
        if (HasFailure()) return;
        restart([] { damage_record(-1); });
        const auto payload = std::vector<uint8_t>(rec.begin() + LAN_FRAME_HEAD, rec.end() - LAN_FRAME_TAIL);
        EXPECT_TRUE(thief_refused(LAN_FR_CMD, payload));
        platform_test::clock().advance_ms(2000);
        const uint32_t now = t + 85;
        if (r.phone_after_clock) {
            ASSERT_EQ(uni_time_set_posix(now, 1), 0);
            App phone;
            ASSERT_TRUE(command(phone, 1, "{\"101\":true}", now));
        } else {
            cloud_opens_door();  // reported while the clock is unset
            ++doors;
            ASSERT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
        }
        restart();
        if (r.clock_set_again) {
            ASSERT_EQ(uni_time_set_posix(now + 83, 1), 0);
        }
        EXPECT_TRUE(thief_refused(LAN_FR_CMD, payload));
        EXPECT_EQ(door_unlocks(20), doors) << "the door did not open again";
        if (!r.clock_set_again) {
            ASSERT_EQ(uni_time_set_posix(now + 83, 1), 0);
        }
        platform_test::clock().advance_ms(1000);
        App phone;
        ASSERT_TRUE(command(phone, 1, "{\"241\":true}", now + 84)) << "the phone opens it";
        ++doors;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
    }
}

// Phone A sends a command, a burst of 70 (a slider dragged), or more than
// the record holds, its clock 4 minutes off the station's; the agent restarts and the clock is set
// again 7 s later: phone B, its clock right or 4 minutes behind, opens the
// door 9 times of 9 over 233 s, and A is heard too.
TEST_F(LanGuard, TwoPhonesClocksMinutesApartAcrossARestart) {
    const struct {
        const char *name;
        int32_t a_off, b_off;
        uint32_t burst;  // A's commands before the restart, two a second
    } rows[] = {
        {"A 4 minutes ahead, B right", 240, 0, 1},
        {"A right, B 4 minutes behind", 0, -240, 1},
        {"A 4 minutes ahead, B 4 minutes behind", 240, -240, 1},
        {"A's burst of 70, 4 minutes ahead, B right", 240, 0, 70},
        {"A's burst of 70, B 4 minutes behind", 0, -240, 70},
        {"A's burst of 70, 4 minutes ahead, B 4 minutes behind", 240, -240, 70},
        {"A's 240 commands, 4 minutes ahead, B right", 240, 0, 240},
        {"A's 240 commands, 4 minutes ahead, B 4 minutes behind", 240, -240, 240},
    };
    int doors = 0;
    uint32_t hour = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(uni_time_set_posix(kNow + ++hour * 3600, 1), 0);
        {
            App a;
            for (uint32_t i = 0; i < r.burst; ++i) {
                if (i) platform_test::clock().advance_ms(500);
                ASSERT_TRUE(command(a, i + 1, "{\"2\":" + std::to_string(i % 100) + "}", uni_time_get_posix() + r.a_off)) << i;
            }
        }
        const uint32_t back = uni_time_get_posix() + 83 + 7;
        restart();
        platform_test::clock().advance_ms(7000);
        ASSERT_EQ(uni_time_set_posix(back, 1), 0);
        std::optional<App> b(std::in_place);
        int opened = 0;
        for (uint32_t i = 0; i < 9; ++i) {
            if (i) platform_test::clock().advance_ms(29125);  // 233 s in all
            const bool ok = command(*b, i + 1, "{\"241\":true}", uni_time_get_posix() + r.b_off);
            opened += ok;
            if (!ok) b.emplace();  // a refusal closes the connection: the phone connects again
        }
        EXPECT_EQ(opened, 9);
        doors += opened;
        EXPECT_TRUE(platform_test::wait_until([&] { return door_unlocks(20) == doors; }));
        App a;
        EXPECT_TRUE(command(a, 1, "{\"2\":50}", uni_time_get_posix() + r.a_off)) << "A is heard too";
    }
}

}  // namespace
