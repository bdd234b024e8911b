// The LAN app agent on ports of the test's own (its fixed ones moved, as
// other tests start agents side by side): app
// clients over real sockets, the idle limit on a fake clock, discovery
// through the host board's broadcast seam, the provisioning listener.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aes_codec.h"
#include "cloud_frame.h"
#include "common_thread_drain.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "kova/op_ret.h"
#include "lan_agent_test_hooks.h"
#include "lan_keys.h"
#include "lan_test_ports.h"
#include "lan_protocol.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "platform_test_util.h"
#include "smart_frame.h"
#include "smart_frame_test_hooks.h"
#include "test_bytes.h"
#include "uni_time.h"
#include "uni_time_test_hooks.h"

using kova_test::hex;

namespace {

const LanTestPorts &ports() { return lan_test_ports(); }

const char kSchema[] =
    "[{\"id\":1,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}},"
    "{\"id\":2,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}}]";
const char kLocalKey[] = "0123456789abcdef";

int h_mode_get(int *m) { return *m = WWM_STATION, 0; }
int h_status(int *s) { return *s = WSS_GOT_IP, 0; }
// An address no interface of the machine has: the board binds it to
// 127.0.0.1.
int h_get_ip(int, WifiIpInfo *ip) {
    std::memset(ip, 0, sizeof *ip);
    std::strcpy(ip->ip, "192.168.176.5");
    return 0;
}

std::mutex g_mu;
std::vector<std::string> g_cmds;
std::vector<std::string> g_ipc;
void obj_cb(const void *p) {
    const auto *c = static_cast<const obj_dp_cmd *>(p);
    std::lock_guard<std::mutex> lk(g_mu);
    for (uint32_t i = 0; i < c->dps_cnt; ++i)
        g_cmds.push_back(std::to_string(c->dps[i].dpid) + "=" + std::to_string(c->dps[i].value.dp_value));
}
size_t cmd_count() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_cmds.size();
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

// A phone app on the agent's TCP port.
class App {
public:
    App() : fd_(lan_test_connect()) {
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
        wf_set_hwl_ops(&ops);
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
        ASSERT_TRUE(ports().ok());
        ASSERT_EQ(lan_pro_cntl_init(0), 0);
        ASSERT_EQ(lan_pro_cntl_init(0), 0);  // once
        std::lock_guard<std::mutex> lk(g_mu);
        g_cmds.clear();
        g_ipc.clear();
    }
    void TearDown() override {
        lan_agent_uninit_for_test();
        lan_ipc_frm_unregister_cb();
        // No synchronisation of the DP engine may run on the blocks cleared
        // from here on.
        sf_dp_sync_stop_for_test();
        kova_test::drain_common_thread();
        gw_dev_list_free_for_test();
        cloud_frame_bind_gw(nullptr, nullptr, nullptr);
        gw_cntl_reset_for_test();
        wf_set_hwl_ops(nullptr);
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
    // A query under the LAN key, answered: the app has shown the key.
    static bool keyed(App &app, uint32_t seq = 3) {
        uint8_t key[16];
        lan_key(key);
        app.send(app_frame(seq, LAN_FR_QUERY, ecb("{}", key)));
        auto a = app.next();
        return a && a->type == LAN_FR_QUERY;  // answered, with values or without
    }
    kova_test::TempBoardRoot root_;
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

TEST_F(LanAgent, FourthClientIsClosedAtOnce) {
    App a, b, c;
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 3; }));
    ASSERT_TRUE(keyed(a) && keyed(b) && keyed(c));
    App d;
    EXPECT_TRUE(d.closed());
    EXPECT_TRUE(a.beat());
    EXPECT_TRUE(b.beat());
    EXPECT_TRUE(c.beat());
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
// with its number changed or not, is refused, and so is one stamped far
// from the station's set clock; the app's own sequence, counting from 1 on
// each connection, is taken.
TEST_F(LanAgent, ReplayedAndStaleCommandsAreRefused) {
    const uint32_t now = 1765000000;
    ASSERT_EQ(uni_time_set_posix(now, 1), 0);
    uint8_t key[16];
    lan_key(key);
    auto send_cmd = [&](App &app, const std::vector<uint8_t> &frame) -> std::string {
        const size_t before = cmd_count();
        app.send(frame);
        auto a = app.next();
        if (!a) return "no answer";
        if (a->rc != 0) return unecb(a->payload, key);
        return platform_test::wait_until([&] { return cmd_count() == before + 1; }) ? "taken" : "not queued";
    };
    auto cmd = [](uint32_t seq, const std::string &dps, uint32_t t) {
        return app_frame(seq, LAN_FR_CMD, envelope_at(dps, seq, t));
    };
    App app;
    ASSERT_TRUE(app.ok());
    // The app's sequence: one command a second, numbers from 1.
    std::vector<uint8_t> opened;
    for (uint32_t seq = 1; seq <= 4; ++seq) {
        platform_test::clock().advance_ms(1000);
        const auto f = cmd(seq, "{\"1\":true}", uni_time_get_posix());
        EXPECT_EQ(send_cmd(app, f), "taken") << seq;
        opened = f;
    }
    platform_test::clock().advance_ms(3000);
    const uint32_t t = uni_time_get_posix();
    auto renumbered = [&](uint32_t seq) {  // the last command's envelope, frame and envelope renumbered
        std::vector<uint8_t> env(opened.begin() + LAN_FRAME_HEAD, opened.end() - LAN_FRAME_TAIL);
        for (int i = 0; i < 4; ++i) env[7 + i] = uint8_t(seq >> (24 - 8 * i));
        return app_frame(seq, LAN_FR_CMD, env);
    };
    const struct {
        const char *name;
        bool new_connection;
        std::vector<uint8_t> frame;
        const char *answer;
    } rows[] = {
        {"the same frame 3 s later", false, opened, "parse data error"},
        {"the same command under a newer number", false, renumbered(9), "parse data error"},
        {"the same frame on another connection", true, opened, "parse data error"},
        {"the same command renumbered on another connection", true, renumbered(1), "parse data error"},
        {"a day old", true, cmd(1, "{\"2\":5}", t - 86400), "parse data error"},
        {"a day ahead", true, cmd(1, "{\"2\":5}", t + 86400), "parse data error"},
        {"a fresh command, number 1 on a new connection", true, cmd(1, "{\"2\":5}", t), "taken"},
        {"a phone clock a minute behind", false, cmd(2, "{\"2\":6}", t - 60), "taken"},
        {"a fresh command under an older number", false, cmd(1, "{\"2\":7}", t), "parse data error"},
        {"a fresh command under the same number", false, cmd(2, "{\"2\":7}", t), "parse data error"},
        {"the next number", false, cmd(3, "{\"2\":7}", t), "taken"},
    };
    std::optional<App> other;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.new_connection) {
            other.reset();
            other.emplace();
            ASSERT_TRUE(other->ok());
        }
        EXPECT_EQ(send_cmd(other ? *other : app, r.frame), r.answer);
    }
    other.reset();  // three clients at most
    // Without a set clock the time is not judged, but a replay still is.
    uni_time_test_clear_sync();
    App late;
    ASSERT_TRUE(late.ok());
    EXPECT_EQ(send_cmd(late, cmd(1, "{\"2\":8}", t - 86400)), "taken");
    EXPECT_EQ(send_cmd(late, cmd(2, "{\"2\":8}", t - 86400)), "parse data error");
    ASSERT_EQ(uni_time_set_posix(now, 1), 0);

    // A memory overflowed by the app's own commands forgets the oldest, and
    // from then on takes nothing stamped at or before them.
    App busy;
    ASSERT_TRUE(busy.ok());
    platform_test::clock().advance_ms(1000);
    const uint32_t t2 = uni_time_get_posix();
    std::vector<uint8_t> first;
    for (uint32_t v = 0; v < 100; ++v) {
        const auto f = cmd(1 + v, "{\"2\":" + std::to_string(v) + "}", t2 + v);
        ASSERT_EQ(send_cmd(busy, f), "taken") << v;
        if (v == 0) first = std::vector<uint8_t>(f.begin() + LAN_FRAME_HEAD, f.end() - LAN_FRAME_TAIL);
    }
    EXPECT_EQ(send_cmd(busy, app_frame(200, LAN_FR_CMD, first)), "parse data error") << "the first, forgotten";
    EXPECT_EQ(send_cmd(busy, cmd(201, "{\"2\":0}", t2 + 150)), "taken");
}

// Connections that never speak neither keep the app out nor stay: the
// oldest one that has not shown the key makes room for a new client, and
// one that sent no frame within a few seconds is closed. A client that
// comes back with three silent connections every 30 s does not keep the app
// out either.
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
        // A few seconds without a frame: the silent ones go, the app stays.
        clk.advance_ms(5000);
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

TEST_F(LanAgent, ReportsAndCameraFramesReachEveryClient) {
    EXPECT_EQ(lan_ipc_tcp_send("x", 1), OPRT_LAN_NO_CLIENT);
    App a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 2; }));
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
        EXPECT_EQ(std::string(text).rfind("{\"dps\":{\"2\":9},\"t\":", 0), 0u) << text;
        Free(text);
    }
    EXPECT_EQ(lan_ipc_tcp_send("{\"sig\":1}", 9), 0);
    uint8_t key[16];
    lan_key(key);
    for (App *app : {&a, &b}) {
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

TEST_F(LanAgent, DiscoveryStopsAtThreeClientsAndResumes) {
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
    {
        App a, b, c;
        ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 3; }));
        lan_agent_disc_round_for_test();
        EXPECT_TRUE(drain(fd).empty());
        c.shut();
        // Closed when the agent sees it: then the next round announces again.
        ASSERT_TRUE(platform_test::wait_until([] { return lan_agent_client_count_for_test() == 2; }));
        lan_agent_disc_round_for_test();
        EXPECT_EQ(drain(fd).size(), 1u);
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

}  // namespace
