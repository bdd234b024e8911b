// Network configuration over recording Wi-Fi hooks: the start dispatch, the
// reset choice, the token split, the provisioning windows on the fake
// clock, the provisioning results and the resets with their stored records.
#include "../common/test_bytes.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "gw_nw_cfg.h"
#include "gw_nw_cfg_test_hooks.h"
#include "gw_active.h"
#include "kv_storage.h"
#include "lan_agent_test_hooks.h"
#include "lan_protocol.h"
#include "lan_test_ports.h"
#include "platform_test_util.h"
#include "sys_timer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Runs the network configuration against Wi-Fi hooks that write what they were asked into one list
// of text lines, so tests can check which calls came and in what order. The code under test works
// through messages handled by "cmmod" and joins made on a separate thread; after an action a test
// calls flush and only then reads the list, the block or the store. The fixture's start fills the
// control block and starts provisioning or the connection. Credentials, resets and the fake clock
// then move it on. "cmmod" is set up once for the suite, while the block, database and recordings
// are renewed for each test.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// What the hooks were asked, in order.
std::mutex g_mu;
// Guarded by g_mu, since hooks run on "cmmod" and on the join thread while the test reads; read it
// through calls() or count().
std::vector<std::string> g_calls;
std::atomic<int> g_mode{WWM_STATION};
// The answer of h_stop_ap. With -1 a test plays an access point that cannot be stopped.
std::atomic<int> g_stop_ap_result{0};

void rec(const std::string &c) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.push_back(c);
}
std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_calls;
}
// Counts the calls that begin with the prefix: rfind with position 0 looks at the start of the
// text alone, and the comparison adds 0 or 1. "ap" would count "ap stop" along with the starts, so
// the tests give enough of the text to tell them apart.
int count(const std::string &prefix) {
    int n = 0;
    for (const std::string &c : calls()) n += c.rfind(prefix, 0) == 0;
    return n;
}

int h_scan(ApScanRecord **l, uint32_t *n) { return *l = nullptr, *n = 0, 0; }
int h_release(ApScanRecord *) { return 0; }
int h_set_ch(uint8_t) { return 0; }
int h_get_ch(uint8_t *c) { return *c = 1, 0; }
// The result callback is not kept. Tests hand in a sniffer result themselves through
// __nw_cfg_fin_cb.
int h_sniffer(int on, wf_sniffer_cb) { return rec(on ? "sniffer on" : "sniffer off"), 0; }
int h_ip(int, WifiIpInfo *ip) { return std::memset(ip, 0, sizeof *ip), 0; }
int h_mac(int, uint8_t *m) {
    // The last two bytes, 3F and A0, are where the "-3FA0" at the end of the expected access-point
    // names comes from.
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x3F, 0xA0};
    return std::memcpy(m, mac, 6), 0;
}
int h_mode_set(int m) {
    g_mode = m;
    return rec("mode " + std::to_string(m)), 0;
}
// Lets the listener test see that a datagram has been looked at, since a refused one leaves no
// other trace.
std::atomic<int> g_mode_gets{0};
// The mode is copied out before the count goes up. A test that sees the count grow can change
// g_mode knowing that this read has its value.
int h_mode_get(int *m) { return *m = g_mode.load(), ++g_mode_gets, 0; }
// The network whose access point refuses the join, and the SSID stored
// while each connect ran.
std::string g_refusing;
std::vector<std::string> g_stored_at_connect;
// While set, a connect waits (a router still booting) until it is cleared.
bool g_hold = false;
std::condition_variable g_hold_cv;
// Notes the SSID in the store, records the call, then waits if a test holds it, and at last
// answers. As the call is recorded before the wait, a test can see that a held join has begun.
int h_connect(const char *s, const char *p) {
    gw_wsm w{};
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_stored_at_connect.push_back(wd_gw_wsm_read(&w) == 0 ? w.ssid : "(none)");
    }
    // Called with g_mu released, because rec takes the same mutex and std::mutex cannot be locked
    // twice by one thread.
    rec(std::string("connect ") + s + "/" + p);
    std::unique_lock<std::mutex> lk(g_mu);
    // The wait gives up g_mu while it sleeps, so calls() and hold() still work from the test
    // during a held join.
    g_hold_cv.wait(lk, [] { return !g_hold; });
    return g_refusing == s ? WF_STA_NOT_JOINED : 0;
}
// The flag changes under the mutex the waiter checks it with, so a connect cannot miss the change
// between its check and its sleep.
void hold(bool on) {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_hold = on;
    }
    g_hold_cv.notify_all();
}
int h_disc() { return 0; }
int h_rssi(int8_t *r) { return *r = 50, 0; }
int h_status(int *s) { return *s = WSS_GOT_IP, 0; }
// Recorded as name, name length and authentication mode: an open access point with a 14-character
// name ends in "14 md0".
int h_start_ap(const WfApCfg *c) {
    return rec(std::string("ap ") + c->ssid + " " + std::to_string(c->s_len) + " md" + std::to_string(c->md)), 0;
}
int h_stop_ap() { return rec("ap stop"), g_stop_ap_result.load(); }
int h_country(const char *) { return 0; }

// Filled by position, so the order has to follow the members of HwlWfOps; where two neighbours
// have the same signature, the compiler would not notice them swapped.
const HwlWfOps kHooks = {h_scan, h_release, h_set_ch, h_get_ch, h_sniffer, h_ip,    h_mac,  h_mode_set,
                         h_mode_get, h_connect, h_disc, h_rssi,   h_status,  h_start_ap, h_stop_ap, h_country};

std::mutex g_cb_mu;
std::vector<int> g_resets, g_statuses, g_cam;
// Gets the type as the caller of the reset gave it, while app_reset gets the type translated for
// the application. The reset table checks both.
int cam_reset(int type) {
    std::lock_guard<std::mutex> lk(g_cb_mu);
    g_cam.push_back(type);
    return 0;
}
// Also goes into the call list, which lets a test place the reset after the joins. rec has
// released g_mu before g_cb_mu is taken, so the two locks are not nested.
void app_reset(int type) {
    rec("reset " + std::to_string(type));
    std::lock_guard<std::mutex> lk(g_cb_mu);
    g_resets.push_back(type);
}
void app_status(int s) {
    std::lock_guard<std::mutex> lk(g_cb_mu);
    g_statuses.push_back(s);
}

using kova_test::set_text;

// Runs until "cmmod" has handled every message posted before, twice over
// (handlers post follow-up messages), and a join handed to the join thread
// has been finished.
std::promise<void> *g_flush = nullptr;
uint16_t g_flush_id = 0;
void flush_cb(msg_data_t *) { g_flush->set_value(); }
// Each round posts a marker behind the messages already waiting, waits until it is handled and
// then for the join thread to be idle. Messages posted by those handlers or at the end of a join
// fall to the next round. Not for use while a connect is held: the wait for the join would run out
// after 30 seconds.
void flush() {
    for (int i = 0; i < 3; ++i) {
        std::promise<void> p;
        g_flush = &p;
        ASSERT_EQ(cmmod_post_msg(g_flush_id, nullptr, 0), 0);
        ASSERT_EQ(p.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_TRUE(platform_test::wait_until([] { return gw_nw_cfg_joining_for_test() == 0; }, 30000));
    }
}

// A timer whose message was not created counts as not running, so this can be asked about windows
// that did not start.
bool timer_running(int idx) {
    tm_msg *tm = get_gw_cntl()->tm_msgs[idx];
    return tm && IsThisSysTimerRun(tm->timer_id);
}

// Reads the record from the database, not the running block. The two differ on purpose in several
// tests, for example after the short window.
gw_wsm stored() {
    gw_wsm w{};
    EXPECT_EQ(wd_gw_wsm_read(&w), 0);
    return w;
}

class NwCfg : public testing::Test {
protected:
    // Done once: the "cmmod" thread and the marker's message id serve the whole suite, so flush
    // works in every test here, TearDown included.
    static void SetUpTestSuite() {
        platform_test::clock();
        ASSERT_TRUE(lan_test_ports().ok());
        ASSERT_EQ(cmmod_init(), 0);
        ASSERT_EQ(cmmod_get_free_msgid(&g_flush_id), 0);
        ASSERT_EQ(cmmod_reg_msgcb(g_flush_id, flush_cb), 0);
    }
    // Rows of a table call this by hand after TearDown, so it has to bring back all that a row can
    // change: the block, the store, the hooks, the recordings and the callbacks.
    void SetUp() override {
        gw_cntl_reset_for_test();
        root_.write("/DeviceInfo/kova/.keep", "");
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kKey, 16), 0);
        wf_set_hwl_ops(&kHooks);
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_calls.clear();
            g_refusing.clear();
            g_stored_at_connect.clear();
        }
        {
            std::lock_guard<std::mutex> lk(g_cb_mu);
            g_resets.clear();
            g_statuses.clear();
            g_cam.clear();
        }
        g_mode = WWM_STATION;
        g_stop_ap_result = 0;
        gw_cntl *g = get_gw_cntl();
        for (uint16_t &m : g->msgs) m = 65535;
        g->app_cbs.gw_reset_cb = app_reset;
        g->app_cbs.gw_status_cb = app_status;
        gw_set_reset_handler(cam_reset);
    }
    void TearDown() override {
        // Comes first: flush waits for the join to end, and a connect still held by a failed test
        // would keep it waiting. The store is closed at the end, after the configuration that
        // reads and writes it has been released.
        hold(false);
        flush();
        gw_nw_cfg_release_for_test();
        lan_agent_uninit_for_test();
        gw_set_reset_handler(nullptr);
        gw_cntl_reset_for_test();
        wf_set_hwl_ops(nullptr);
        kvs_uninit();
    }
    // A block as the start-up leaves it, then the network configuration.
    void start(uint8_t cfg_mthd, uint8_t start_mode, uint8_t nc_tp, uint8_t md, uint8_t stat) {
        gw_cntl *g = get_gw_cntl();
        g->cfg_mthd = cfg_mthd;
        g->start_mode = start_mode;
        g->gw_wsm.nc_tp = nc_tp;
        g->gw_wsm.md = md;
        g->gw_wsm.stat = stat;
        // Fills the running block alone; nothing is written to the store here. Tests that compare
        // stored records write them before or after this call. The token is not set either.
        set_text(g->gw_wsm.ssid, "home");
        set_text(g->gw_wsm.passwd, "secret123");
        ASSERT_EQ(gw_nw_cfg_start(), 0);
        flush();
    }
    // Moves the clock and then flushes, so that the messages posted by an expired timer are
    // handled before the test looks.
    static void advance(uint32_t ms) {
        ASSERT_TRUE(platform_test::timer_move(ms));
        flush();
    }

    kova_test::TempBoardRoot root_;
};

// ---- Start dispatch ------------------------------------------------------------------------

struct StartRow {
    // The first four fields are the block at the start, the others what it should lead to. An
    // empty action means no recorded hook call at all, and windows stands for the short and the
    // long timer together.
    uint8_t cfg_mthd, nc_tp, md, stat;
    const char *action;  // the hook call that shows the method
    uint8_t nc_after, stat_after;
    bool windows;
};

// Walks through the configuration methods 0 to 3. A method that provisions turns stat 2 into 1,
// while one that connects leaves stat alone and ends with nc_tp 6, also from nc_tp 3. A set md
// outranks the connection: with method 2, nc_tp 6 and stat 2, md 1 starts the sniffer where md 0
// joins "home".
TEST_F(NwCfg, StartDispatchByStateAndMethod) {
    const StartRow rows[] = {
        {0, 0, 0, 0, "mode 0", 0, 0, false},
        {0, 1, 0, 2, "sniffer on", 1, 1, false},
        {0, 2, 0, 2, "ap Velmorise-3FA0 14 md0", 2, 1, false},
        {0, 2, 0, 0, "ap Velmorise-3FA0", 2, 0, false},
        {0, 6, 0, 2, "connect home/secret123", 6, 2, false},
        {0, 3, 0, 1, "connect home/secret123", 6, 1, false},
        {0, 4, 1, 2, "sniffer on", 1, 1, false},
        {0, 5, 2, 2, "ap Velmorise-3FA0", 2, 1, false},
        {0, 6, 3, 2, "", 6, 2, false},
        {1, 0, 0, 0, "mode 0", 0, 0, false},
        {1, 1, 0, 0, "sniffer on", 1, 0, true},
        {1, 2, 0, 2, "ap Velmorise", 2, 1, true},
        {1, 6, 0, 2, "connect home", 6, 2, false},
        {2, 6, 1, 2, "sniffer on", 1, 1, true},
        {2, 4, 2, 2, "ap Velmorise", 2, 1, true},
        {2, 6, 0, 2, "connect home", 6, 2, false},
        {3, 1, 0, 2, "sniffer on", 1, 1, false},
        {3, 2, 0, 0, "ap Velmorise", 2, 0, false},
    };
    bool first = true;
    for (const StartRow &r : rows) {
        SCOPED_TRACE(testing::Message() << "cfg_mthd " << int(r.cfg_mthd) << " nc_tp " << int(r.nc_tp) << " md "
                                        << int(r.md) << " stat " << int(r.stat));
        // Gives each further row a new fixture; the first one already has the SetUp that gtest
        // ran.
        if (!first) TearDown(), SetUp();
        first = false;
        start(r.cfg_mthd, 0, r.nc_tp, r.md, r.stat);
        // Can be read without a lock, because start has flushed and no handler is left working on
        // the block.
        const gw_wsm &w = get_gw_cntl()->gw_wsm;
        if (*r.action) EXPECT_EQ(count(r.action), 1) << testing::PrintToString(calls());
        else EXPECT_TRUE(calls().empty()) << testing::PrintToString(calls());
        EXPECT_EQ(w.nc_tp, r.nc_after);
        EXPECT_EQ(w.stat, r.stat_after);
        EXPECT_EQ(timer_running(GW_TM_SHORT), r.windows);
        EXPECT_EQ(timer_running(GW_TM_LONG), r.windows);
    }
}

// A join first sets the station mode, then connects, and on success starts the fetch of the URLs
// once, with its timer running.
TEST_F(NwCfg, ConnectHandsOverToActivationOnce) {
    start(0, 0, 6, 0, 0);
    EXPECT_EQ(count("mode 2"), 1);
    EXPECT_EQ(count("connect home/secret123"), 1);
    EXPECT_EQ(gw_nw_cfg_url_starts_for_test(), 1u);
    EXPECT_TRUE(timer_running(GW_TM_URL_CFG));
}

TEST_F(NwCfg, ConfiguredAccessPointKeepsItsPasswordAndRoomForTheSuffix) {
    gw_cntl *g = get_gw_cntl();
    set_text(g->gw_bi.ap_ssid, "0123456789abcdef0123456789abcdef");
    set_text(g->gw_bi.ap_passwd, "appass12");
    start(0, 0, 2, 0, 0);
    // The configured name has 32 characters. It is cut to 27 so that the 5 of "-3FA0" fit into the
    // 32 a name may have. The password makes it md3, where the access points without one show md0.
    EXPECT_EQ(count("ap 0123456789abcdef0123456789a-3FA0 32 md3"), 1) << testing::PrintToString(calls());
}

// ---- Reset choice -----------------------------------------------------------------------

struct ResetRow {
    // The block's side and the stored side are separate inputs: st_nc_tp and st_stat come from the
    // store and matter in special mode (cfg_mthd 2), where they decide whether the device counts
    // as connected.
    uint8_t cfg_mthd, start_mode, nc_tp, md, keep, st_nc_tp, st_stat;
    op_ret result;
    uint8_t nc_after, md_after, stat_after;
};

// Calls the choice as a plain function, without a fixture. Start mode 2 or 3 goes to the other
// method than the present one: nc_tp 1 gives 2 and 2 gives 1; from 6, mode 2 gives 2 and mode 3
// gives 1. In special mode a stored nc_tp of 1 or 2 takes the place of the block's in that
// alternation, as the last two rows show. Method 4 is refused and changes nothing.
TEST(NwCfgReset, ChoiceTable) {
    const ResetRow rows[] = {
        // Normal methods: target from start_mode 0->1 (AP), 1->0 (smart), 2 and 3 alternate.
        {0, 0, 6, 0, 0, 0, 0, 0, 2, 0, 1},
        {0, 1, 6, 0, 0, 0, 0, 0, 1, 0, 1},
        {0, 2, 1, 0, 0, 0, 0, 0, 2, 0, 1},
        {0, 2, 2, 0, 0, 0, 0, 0, 1, 0, 1},
        {0, 2, 6, 0, 0, 0, 0, 0, 2, 0, 1},
        {0, 3, 6, 0, 0, 0, 0, 0, 1, 0, 1},
        {0, 3, 1, 0, 0, 0, 0, 0, 2, 0, 1},
        {0, 9, 6, 0, 0, 0, 0, 0, 1, 0, 1},
        {1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1},
        {3, 1, 2, 0, 1, 0, 0, 0, 1, 0, 1},
        {4, 0, 6, 0, 0, 0, 0, -1, 6, 0, 1},
        // Special mode: a connected device (stored nc_tp above 2) keeps its
        // network and stat and only arms md, unless keep.
        {2, 0, 1, 0, 0, 6, 2, 0, 6, 2, 2},
        {2, 1, 1, 0, 0, 6, 2, 0, 6, 1, 2},
        {2, 2, 1, 1, 0, 6, 2, 0, 6, 2, 2},
        {2, 2, 1, 2, 0, 6, 2, 0, 6, 1, 2},
        {2, 2, 1, 0, 0, 6, 2, 0, 6, 2, 2},
        {2, 3, 1, 0, 0, 6, 2, 0, 6, 1, 2},
        {2, 0, 1, 2, 1, 6, 2, 0, 2, 0, 2},
        {2, 2, 6, 1, 1, 6, 2, 0, 2, 0, 2},
        {2, 3, 6, 1, 1, 6, 2, 0, 1, 0, 2},
        {2, 2, 6, 1, 0, 1, 0, 0, 2, 0, 0},
        {2, 2, 6, 1, 0, 2, 1, 0, 1, 0, 1},
    };
    // Target by start mode: 1 leads to the access point, 0 to smart configuration, 2 to
    // alternation. A start mode past the table, such as 9, is given 0.
    static const uint8_t kTarget[4] = {1, 0, 2, 2};
    for (const ResetRow &r : rows) {
        SCOPED_TRACE(testing::Message() << "cfg_mthd " << int(r.cfg_mthd) << " start_mode " << int(r.start_mode)
                                        << " nc_tp " << int(r.nc_tp) << " md " << int(r.md) << " keep "
                                        << int(r.keep) << " stored " << int(r.st_nc_tp));
        // The running stat begins at 1 in all rows, so a 0 or 2 afterwards was taken from the
        // stored stat.
        gw_nw_reset_state s{r.cfg_mthd, r.start_mode, r.nc_tp, r.md, 1};
        const uint8_t target = r.start_mode < 4 ? kTarget[r.start_mode] : 0;
        EXPECT_EQ(gw_nw_cfg_reset_choose(&s, target, r.keep, r.st_nc_tp, r.st_stat), r.result);
        EXPECT_EQ(s.nc_tp, r.nc_after);
        EXPECT_EQ(s.md, r.md_after);
        EXPECT_EQ(s.stat, r.stat_after);
    }
}

// ---- Token ---------------------------------------------------------------------------------

TEST(NwCfgToken, SplitIntoRegionTokenAndKey) {
    // The text is cut into 2 characters of region, 8 of token and 4 of key. A shorter one leaves
    // the later parts empty, as "AY1234" gives "AY", "1234" and "", and what follows the 14th
    // character is dropped.
    struct Row {
        const char *in, *region, *token, *key;
    } rows[] = {
        {"AY12345678abcd", "AY", "12345678", "abcd"},
        {"AY12345678abcdXY", "AY", "12345678", "abcd"},
        {"AY1234", "AY", "1234", ""},
        {"A", "A", "", ""},
        {"", "", "", ""},
        {"EU12345678ab", "EU", "12345678", "ab"},
    };
    for (const Row &r : rows) {
        char region[3], token[9], key[5];
        // The buffers are filled with 'x', so a missing terminator or an output left unwritten
        // shows up in the comparisons.
        std::memset(region, 'x', 3);
        std::memset(token, 'x', 9);
        std::memset(key, 'x', 5);
        gw_nw_cfg_split_token_for_test(r.in, region, token, key);
        EXPECT_STREQ(region, r.region) << r.in;
        EXPECT_STREQ(token, r.token) << r.in;
        EXPECT_STREQ(key, r.key) << r.in;
        EXPECT_EQ(region[2], 0);
        // Looks at the whole 9-byte field and not just the string: behind the token's end there
        // must be zeros, with none of the 'x' left.
        EXPECT_EQ(std::string(token, 9).find_first_not_of('\0', std::strlen(token)), std::string::npos);
    }
}

// Refusals come at the call itself, with -1 for a token that is too long and -2 for null or other
// characters, and queue no join. An accepted token goes into the block and joins with the network
// already held there.
TEST_F(NwCfg, TokenBindChecksAndConnects) {
    start(0, 0, 2, 0, 0);
    EXPECT_EQ(gw_user_token_bind(nullptr), -2);
    EXPECT_EQ(gw_user_token_bind("AY12345678abcdXYZ"), -1) << "17 characters";
    EXPECT_EQ(gw_user_token_bind("AY1234\"},{\"x"), -2) << "only letters and digits";
    EXPECT_EQ(gw_user_token_bind("AY12 45678abcd"), -2);
    flush();
    EXPECT_EQ(count("connect"), 0);
    EXPECT_EQ(gw_user_token_bind("AY1234"), 0) << "a short token is still taken";
    flush();
    const gw_wsm &w = get_gw_cntl()->gw_wsm;
    EXPECT_STREQ(w.region, "AY");
    EXPECT_STREQ(w.token, "1234");
    EXPECT_STREQ(w.reg_key, "");
    EXPECT_EQ(count("connect home/secret123"), 1);
    EXPECT_EQ(w.nc_tp, 6);
}

// ---- Provisioning results ---------------------------------------------------------------------

TEST_F(NwCfg, AccessPointResultStopsTheAccessPointAndConnects) {
    // Shows the order inside the call: arguments and token are checked first, then the access
    // point is stopped, and only after that are the credentials taken. When the stop fails the
    // call gives -1, and the next frame is handled as if the failed one had not come.
    start(0, 0, 2, 0, 0);
    ASSERT_EQ(count("ap Velmorise-3FA0"), 1);
    EXPECT_EQ(__gw_ap_nw_cfg_proc(nullptr, "p", "AY12345678abcd"), -2);
    EXPECT_EQ(__gw_ap_nw_cfg_proc("net", "p", nullptr), -2);
    EXPECT_EQ(__gw_ap_nw_cfg_proc("net", "p", "AY-bad"), -2);
    EXPECT_EQ(count("ap stop"), 0) << "a refused frame leaves the access point up";
    g_stop_ap_result = -1;
    EXPECT_EQ(__gw_ap_nw_cfg_proc("net", nullptr, "AY12345678abcd"), -1);
    g_stop_ap_result = 0;
    EXPECT_EQ(__gw_ap_nw_cfg_proc("router", nullptr, "AY12345678abcd"), 0) << "a null password is an open network";
    flush();
    const gw_wsm &w = get_gw_cntl()->gw_wsm;
    EXPECT_EQ(w.nc_tp, 6);
    EXPECT_STREQ(w.ssid, "router");
    EXPECT_STREQ(w.passwd, "");
    EXPECT_STREQ(w.token, "12345678");
    EXPECT_EQ(count("connect router/"), 1);
    EXPECT_EQ(gw_nw_cfg_url_starts_for_test(), 1u);
}

TEST_F(NwCfg, SnifferResultsAreClampedAndCarryTheirKind) {
    start(0, 1, 1, 0, 0);
    ASSERT_EQ(count("sniffer on"), 1);
    // A decoder's length past the field is not followed.
    WifiCfgResult r{};
    std::memset(r.ssid, 'S', sizeof r.ssid);
    // Lengths of 200 and 250 are cut to the 32 and 64 bytes of the fields. The fields are filled
    // to the end with no terminator, so the copy has to add its own.
    r.s_len = 200;
    std::memset(r.passwd, 'a', sizeof r.passwd);  // 64 hex digits once clamped: the key itself
    r.p_len = 250;
    set_text(r.token, "AY12345678abcd");
    r.t_len = 14;
    __nw_cfg_fin_cb(WF_NW_CFG_EZ, &r);
    flush();
    const gw_wsm &w = get_gw_cntl()->gw_wsm;
    EXPECT_EQ(std::string(w.ssid), std::string(32, 'S'));
    EXPECT_EQ(std::string(w.passwd), std::string(64, 'a'));
    EXPECT_EQ(w.nc_tp, 6);
    EXPECT_STREQ(w.reg_key, "abcd");
    EXPECT_EQ(count("connect SSSS"), 1);
}

TEST_F(NwCfg, AirKissResultBindsAsWx) {
    // AirKiss delivers no token. The bind goes on with the token "wx" and an empty region, and the
    // empty password joins an open network.
    start(0, 1, 1, 0, 0);
    WifiCfgResult r{};
    set_text(r.ssid, "home2");
    r.s_len = 5;
    __nw_cfg_fin_cb(WF_NW_CFG_AIRKISS, &r);
    flush();
    const gw_wsm &w = get_gw_cntl()->gw_wsm;
    EXPECT_STREQ(w.token, "wx");
    EXPECT_STREQ(w.region, "");
    EXPECT_EQ(count("connect home2/"), 1);
}

TEST_F(NwCfg, UnusableSnifferResultKeepsSmartConfigGoing) {
    const struct {
        const char *name, *passwd, *token;
    } rows[] = {
        {"a token with other characters", "", "AY12%45678abcd"},
        {"a pass phrase of 7 characters", "door123", "AY12345678abcd"},
    };
    bool first = true;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (!first) TearDown(), SetUp();
        first = false;
        start(0, 1, 1, 0, 0);
        WifiCfgResult r{};
        set_text(r.ssid, "home");
        r.s_len = 4;
        set_text(r.passwd, row.passwd);
        r.p_len = static_cast<uint8_t>(std::strlen(row.passwd));
        set_text(r.token, row.token);
        r.t_len = 14;
        __nw_cfg_fin_cb(WF_NW_CFG_BLEN, &r);
        flush();
        // Two starts of the sniffer: the one from start and one more after the refused result.
        // nc_tp stays 1 and no join is tried, so the phone can send again.
        EXPECT_EQ(count("sniffer on"), 2) << testing::PrintToString(calls());
        EXPECT_EQ(count("connect"), 0);
        EXPECT_EQ(get_gw_cntl()->gw_wsm.nc_tp, 1);
    }
}

// The three refused calls, among them a name of 33 characters, must leave the access point up: the
// single "ap stop" counted at the end belongs to the accepted call.
TEST_F(NwCfg, UserCredentialsStopTheAccessPointAndConnectOnce) {
    start(0, 0, 2, 0, 0);
    EXPECT_EQ(gw_wifi_user_cfg(nullptr, "x", "AY12345678abcd"), -2);
    EXPECT_EQ(gw_wifi_user_cfg("ssid", "x", nullptr), -2);
    EXPECT_EQ(gw_wifi_user_cfg(std::string(33, 's').c_str(), "x", "AY12345678abcd"), -2);
    EXPECT_EQ(gw_wifi_user_cfg("kova", "kovapass", "AY12345678abcd"), 0);
    flush();
    EXPECT_EQ(count("ap stop"), 1);
    EXPECT_EQ(count("connect kova/kovapass"), 1);
    EXPECT_EQ(get_gw_cntl()->gw_wsm.nc_tp, 6);
    EXPECT_EQ(gw_nw_cfg_url_starts_for_test(), 1u);
}

// With stat 1 the change is refused with -1. Once stat is 2 it is taken, a null password meaning
// an open network, and the stored record keeps stat 2, so the device stays activated on the new
// router.
TEST_F(NwCfg, RouterChangeOnlyOnAnActivatedDevice) {
    gw_cntl *g = get_gw_cntl();
    set_text(g->gw_ai.hs_psk, "https://psk.localhost");
    start(0, 0, 6, 0, 1);
    EXPECT_EQ(gw_wifi_modify("new", "newpass1"), -1);
    g->gw_wsm.stat = 2;
    EXPECT_EQ(gw_wifi_modify(nullptr, "x"), -2);
    EXPECT_EQ(gw_wifi_modify("new", nullptr), 0);
    flush();
    EXPECT_EQ(count("connect new/"), 1);
    gw_wsm s = stored();
    EXPECT_STREQ(s.ssid, "new");
    EXPECT_STREQ(s.passwd, "");
    EXPECT_EQ(s.stat, 2);
}

// Pass phrases the station cannot join with, as a phone may send them.
const struct {
    // Goes into the trace alone. The passwords sit at the edges of what WPA accepts: 8 to 63
    // printable ASCII characters, or exactly 64 hex digits, which are the key itself.
    const char *name;
    std::string passwd;
} kUnusable[] = {
    {"7 characters", "short12"},
    {"64 characters, not all hex", std::string(63, 'a') + "z"},
    {"characters outside ASCII", "p\xc3\xa4sswort1"},
    {"a control character", "password\nkey_mgmt=NONE"},
    {"the door code, 7 characters", "door123"},
};

// Every path that takes credentials refuses a pass phrase the station
// cannot use before anything is stopped, kept or stored; the same frame
// with a usable one is then taken.
TEST_F(NwCfg, UnusablePassPhrasesAreRefusedOnEveryPath) {
    const std::string good = "goodpass1";
    struct Path {
        const char *name;
        uint8_t nc_tp, stat;
        // Takes just the pass phrase; the network name and token are fixed and valid, so a refusal
        // can only be due to the pass phrase.
        std::function<int(const char *)> give;
        const char *stops;  // the hook call that must not come with a refusal
    } paths[] = {
        {"access point", 2, 0, [](const char *p) { return __gw_ap_nw_cfg_proc("newnet", p, "AY12345678abcd"); },
         "ap stop"},
        {"user configuration", 2, 0, [](const char *p) { return gw_wifi_user_cfg("newnet", p, "AY12345678abcd"); },
         "ap stop"},
        {"router change", 6, 2, [](const char *p) { return gw_wifi_modify("newnet", p); }, "connect newnet"},
    };
    bool first = true;
    for (const auto &path : paths) {
        SCOPED_TRACE(path.name);
        if (!first) TearDown(), SetUp();
        first = false;
        if (path.stat == 2) set_text(get_gw_cntl()->gw_ai.hs_psk, "https://psk.localhost");
        start(0, 0, path.nc_tp, 0, path.stat);
        // The block's record is copied into the store, since start does not write it. Without this
        // there would be no stored "home" to show that a refusal leaves it untouched.
        gw_wsm before = get_gw_cntl()->gw_wsm;
        ASSERT_EQ(wd_gw_wsm_write(&before), 0);
        if (path.nc_tp == 2) g_mode = WWM_SOFTAP;
        for (const auto &bad : kUnusable) {
            SCOPED_TRACE(bad.name);
            EXPECT_EQ(path.give(bad.passwd.c_str()), OPRT_INVALID_PARM);
        }
        flush();
        EXPECT_EQ(count(path.stops), 0) << testing::PrintToString(calls());
        EXPECT_EQ(count("connect newnet"), 0);
        EXPECT_STREQ(get_gw_cntl()->gw_wsm.ssid, "home");
        EXPECT_STREQ(stored().ssid, "home");
        EXPECT_STREQ(stored().passwd, "secret123");
        // The same path then takes a good pass phrase, which shows that the refusals before it did
        // not leave the state half changed.
        EXPECT_EQ(path.give(good.c_str()), 0);
        flush();
        EXPECT_EQ(count("connect newnet/" + good), 1) << testing::PrintToString(calls());
    }
}

// A router change is stored once the new network is joined; one the
// station does not join gives way to the old network, whose record stayed
// stored all along (a power cut meanwhile comes back to it).
TEST_F(NwCfg, RouterChangeNotJoinedGoesBackToTheOldNetwork) {
    set_text(get_gw_cntl()->gw_ai.hs_psk, "https://psk.localhost");
    start(0, 0, 6, 0, 2);
    gw_wsm before = get_gw_cntl()->gw_wsm;
    ASSERT_EQ(wd_gw_wsm_write(&before), 0);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        // Makes the hook refuse this one name. The recordings are cleared together with it, so the
        // join made by start does not appear in the exact list compared below.
        g_refusing = "other";
        g_stored_at_connect.clear();
        g_calls.clear();
    }
    EXPECT_EQ(gw_wifi_modify("other", "otherpass1"), 0);
    flush();
    EXPECT_EQ(calls(), (std::vector<std::string>{"mode 2", "connect other/otherpass1", "connect home/secret123"}));
    {
        std::lock_guard<std::mutex> lk(g_mu);
        // Both connects found "home" in the store: the failed one had not replaced it, and neither
        // had the way back.
        EXPECT_EQ(g_stored_at_connect, (std::vector<std::string>{"home", "home"}));
    }
    EXPECT_STREQ(get_gw_cntl()->gw_wsm.ssid, "home");
    EXPECT_STREQ(get_gw_cntl()->gw_wsm.passwd, "secret123");
    EXPECT_STREQ(stored().ssid, "home");
    EXPECT_STREQ(stored().passwd, "secret123");

    EXPECT_EQ(gw_wifi_modify("third", "thirdpass1"), 0);
    flush();
    EXPECT_EQ(count("connect third/thirdpass1"), 1);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        EXPECT_EQ(g_stored_at_connect.back(), "home") << "stored only once joined";
    }
    EXPECT_STREQ(stored().ssid, "third");
    EXPECT_STREQ(stored().passwd, "thirdpass1");
    EXPECT_EQ(stored().stat, 2);
}

// ---- Provisioning windows on the fake clock ----------------------------------------------

TEST_F(NwCfg, LowPowerShortWindowOnlyChangesTheStoredRecord) {
    gw_wsm st{};
    st.nc_tp = 1;
    ASSERT_EQ(wd_gw_wsm_write(&st), 0);
    start(1, 1, 1, 0, 0);
    advance(GW_NW_CFG_SHORT_MS);
    // The window's end is written by the timer's callback, which the pass
    // may still be running.
    EXPECT_TRUE(platform_test::wait_until([] { return stored().nc_tp == 0; }))
        << "the next power-on starts without provisioning";
    EXPECT_EQ(get_gw_cntl()->gw_wsm.nc_tp, 1) << "the running state is unchanged";
    EXPECT_EQ(count("sniffer off"), 0);
    EXPECT_EQ(count("mode 0"), 0);
    // Both windows start together, so what is left of the long one is the difference and not its
    // full length.
    advance(GW_NW_CFG_LONG_MS - GW_NW_CFG_SHORT_MS);
    EXPECT_TRUE(platform_test::wait_until([] { return count("mode 0") == 1; })) << testing::PrintToString(calls());
    flush();
    EXPECT_EQ(count("sniffer off"), 1);
    EXPECT_EQ(count("mode 0"), 1) << testing::PrintToString(calls());
}

// The device was activated when it was told to provision, so the running block has nc_tp 1 and
// stat 1 while the store still says stat 2. The short window disarms the stored record: md 0 and
// nc_tp 3, without a join yet. The long window stops the sniffer, joins "home" again and brings
// the running block back to nc_tp 6 and stat 2.
TEST_F(NwCfg, SpecialLongWindowReturnsAnActivatedDeviceToItsNetwork) {
    gw_wsm st{};
    st.nc_tp = 6;
    st.md = 1;
    st.stat = 2;
    set_text(st.ssid, "home");
    set_text(st.passwd, "secret123");
    ASSERT_EQ(wd_gw_wsm_write(&st), 0);
    start(2, 2, 6, 1, 2);
    ASSERT_EQ(get_gw_cntl()->gw_wsm.nc_tp, 1);
    ASSERT_EQ(get_gw_cntl()->gw_wsm.stat, 1);
    advance(GW_NW_CFG_SHORT_MS);
    gw_wsm s = stored();
    EXPECT_EQ(s.nc_tp, 3);
    EXPECT_EQ(s.md, 0);
    EXPECT_EQ(s.stat, 2);
    EXPECT_EQ(count("connect"), 0);
    advance(GW_NW_CFG_LONG_MS - GW_NW_CFG_SHORT_MS);
    const gw_wsm &w = get_gw_cntl()->gw_wsm;
    EXPECT_EQ(count("sniffer off"), 1);
    EXPECT_EQ(count("connect home/secret123"), 1);
    EXPECT_EQ(w.nc_tp, 6);
    EXPECT_EQ(w.stat, 2);
    EXPECT_EQ(w.md, 0);
    EXPECT_EQ(count("mode 0"), 0);
}

// The counterpart with a stored stat of 0: there is no network to go back to, so the access point
// is stopped and the radio switched off. One step over the long window also passes the end of the
// short one.
TEST_F(NwCfg, SpecialLongWindowSendsAnUnactivatedDeviceToLowPower) {
    gw_wsm st{};
    st.nc_tp = 2;
    ASSERT_EQ(wd_gw_wsm_write(&st), 0);
    start(2, 2, 2, 0, 0);
    advance(GW_NW_CFG_LONG_MS);
    EXPECT_EQ(count("ap stop"), 1);
    EXPECT_EQ(count("mode 0"), 1);
    EXPECT_EQ(count("connect"), 0);
}

// Once credentials are taken both windows have to stop; otherwise the long one would later end
// provisioning under a device that is already joining.
TEST_F(NwCfg, CredentialsStopTheWindows) {
    start(1, 0, 2, 0, 0);
    ASSERT_TRUE(timer_running(GW_TM_LONG));
    ASSERT_EQ(__gw_ap_nw_cfg_proc("router", "routerpw", "AY12345678abcd"), 0);
    flush();
    EXPECT_FALSE(timer_running(GW_TM_SHORT));
    EXPECT_FALSE(timer_running(GW_TM_LONG));
}

// ---- The credential listener -------------------------------------------------------------

// Credentials from the LAN as a phone sends them to the provisioning port.
void send_credentials(const std::string &ssid) {
    // Put together as plain text with no escaping, so the name given must not hold quotes or
    // backslashes.
    const std::string text = "{\"ssid\":\"" + ssid + "\",\"passwd\":\"lanpass1\",\"token\":\"AY12345678abcd\"}";
    std::vector<uint8_t> frame(lan_frame_size(static_cast<uint32_t>(text.size()), 0));
    ASSERT_GT(lan_frame_encode(1, LAN_FR_AP_PLAIN, 0, 0, reinterpret_cast<const uint8_t *>(text.data()),
                               static_cast<uint32_t>(text.size()), frame.data(), frame.size()),
              0);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(lan_test_ports().ap);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A datagram brings no answer and may be handled later, so the caller waits for an effect
    // before it draws conclusions.
    sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(fd);
}

// Nobody listens on the provisioning port: a socket of our own can take it.
bool ap_port_closed() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(lan_test_ports().ap);
    // Without an option for address reuse the bind fails as long as another socket holds the port.
    // The probe closes its own socket at once, so it can be repeated in wait_until and does not
    // block a later listener.
    const bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return free;
}

// One way for provisioning to end. cfg_mthd is part of the row because the windows run with method
// 1 and not with method 0, and the long window is one of the endings.
struct EndRow {
    const char *how;
    uint8_t cfg_mthd;
    void (*end)();
};

class NwCfgListener : public NwCfg, public testing::WithParamInterface<EndRow> {};

// Provisioning by access point is ended another way; from then on the
// listener is gone and credentials sent to its port change nothing.
TEST_P(NwCfgListener, EndsWithProvisioningAndIgnoresLaterCredentials) {
    // The listener is first shown to be open, as a closed port at the end would otherwise prove
    // nothing. The credentials are sent after it has closed, and neither a join nor the block may
    // show their name.
    const EndRow &row = GetParam();
    start(row.cfg_mthd, 0, 2, 0, 0);
    ASSERT_EQ(count("ap Velmorise-3FA0"), 1);
    ASSERT_FALSE(ap_port_closed()) << "the listener is open while provisioning";
    row.end();
    flush();
    EXPECT_TRUE(platform_test::wait_until(ap_port_closed)) << "the listener closed with " << row.how;
    send_credentials("intruder");
    flush();
    EXPECT_EQ(count("connect intruder"), 0);
    EXPECT_STRNE(get_gw_cntl()->gw_wsm.ssid, "intruder");
}

void end_by_user() { ASSERT_EQ(gw_wifi_user_cfg("kova", "kovapass", "EU87654321dcba"), 0); }
void end_by_token() { ASSERT_EQ(gw_user_token_bind("EU87654321dcba"), 0); }
// Only moves the clock; the test flushes after every ending, so the messages are handled there.
void end_by_long_window() {
    ASSERT_TRUE(platform_test::timer_move(GW_NW_CFG_LONG_MS));
}
void end_by_activation() { set_gw_active(2); }

// Tests are named by their index, since gtest allows no spaces or brackets in a test name; the
// readable text in the row appears in the failure message.
INSTANTIATE_TEST_SUITE_P(Paths, NwCfgListener,
                         testing::Values(EndRow{"user configuration", 0, end_by_user},
                                         EndRow{"a token bind (QR or direct connect)", 0, end_by_token},
                                         EndRow{"the low-power long window", 1, end_by_long_window},
                                         EndRow{"activation", 0, end_by_activation}),
                         [](const testing::TestParamInfo<EndRow> &i) { return std::to_string(i.index); });

// While the listener is open, credentials count only in access-point mode.
TEST_F(NwCfg, ListenerTakesCredentialsOnlyInAccessPointMode) {
    start(0, 0, 2, 0, 0);
    ASSERT_EQ(g_mode.load(), WWM_SOFTAP);
    g_mode = WWM_STATION;
    // Taken before sending, so that the growth waited for below comes from this datagram. Setting
    // the mode back before the listener had read it could let the refused credentials through.
    const int gets = g_mode_gets.load();
    send_credentials("notap");
    ASSERT_TRUE(platform_test::wait_until([&] { return g_mode_gets.load() > gets; })) << "the listener asked the mode";
    g_mode = WWM_SOFTAP;
    flush();
    send_credentials("router");
    ASSERT_TRUE(platform_test::wait_until([] { return count("connect router/") == 1; }));
    EXPECT_EQ(count("connect notap"), 0);
}

// ---- Resets --------------------------------------------------------------------------------

struct ResetCase {
    // From app_type on the fields are expectations. The application gets 1 and 2 for gw_unactive
    // with type 1 and 0, and 3 and 0 for gw_unregister with type 1 and 0.
    bool unregister;
    uint8_t type, cfg_mthd;
    int app_type;
    uint8_t stat_after;
    bool creds_kept, devices_kept;
    uint8_t nc_after, md_after;
};

// Unactive leaves stat 1 and keeps the device records, unregister leaves stat 0 and deletes them.
// Both clear network and token, except in special mode with type 0, where the credentials and stat
// 2 stay and the stored record gets md 2.
TEST_F(NwCfg, UnactiveAndUnregisterResetTypesAndStoredRecords) {
    const ResetCase cases[] = {
        // start_mode 0 (access point only) provisions by access point again.
        {false, 1, 0, 1, 1, false, true, 2, 0},
        {false, 0, 0, 2, 1, false, true, 2, 0},
        {true, 1, 0, 3, 0, false, false, 2, 0},
        {true, 0, 0, 0, 0, false, false, 2, 0},
        // Special mode: a reset of another type than 1 keeps the router and
        // stat and only arms md.
        {false, 0, 2, 2, 2, true, true, 6, 2},
        {false, 1, 2, 1, 1, false, true, 2, 0},
    };
    bool first = true;
    for (const ResetCase &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.unregister ? "unregister" : "unactive") << " type " << int(c.type)
                                        << " cfg_mthd " << int(c.cfg_mthd));
        if (!first) TearDown(), SetUp();
        first = false;
        gw_wsm st{};
        st.nc_tp = 6;
        st.stat = 2;
        set_text(st.ssid, "home");
        set_text(st.passwd, "secret123");
        set_text(st.token, "12345678");
        ASSERT_EQ(wd_gw_wsm_write(&st), 0);
        ddi d{};
        set_text(d.id, "dev0");
        ASSERT_EQ(wd_dev_if_write(&d), 0);
        gw_cntl *g = get_gw_cntl();
        // start does not fill in the token, so it is put into the block here to match the stored
        // record; the case that keeps the credentials expects it in the store afterwards.
        set_text(g->gw_wsm.token, "12345678");
        set_text(g->gw_ai.hs_psk, "https://psk.localhost");
        start(c.cfg_mthd, 0, 6, 0, 2);
        ASSERT_EQ(c.unregister ? gw_unregister(c.type) : gw_unactive(c.type), 0);
        flush();
        {
            std::lock_guard<std::mutex> lk(g_cb_mu);
            EXPECT_EQ(g_resets, std::vector<int>{c.app_type});
            EXPECT_EQ(g_cam, std::vector<int>{c.type});
            // A stored activation starts the cloud side first (3); the
            // reset then reports 0, once.
            ASSERT_FALSE(g_statuses.empty());
            EXPECT_EQ(g_statuses.back(), 0);
            EXPECT_EQ(std::count(g_statuses.begin(), g_statuses.end(), 0), 1);
        }
        gw_wsm s = stored();
        EXPECT_EQ(s.stat, c.stat_after);
        EXPECT_EQ(std::string(s.ssid), c.creds_kept ? "home" : "");
        EXPECT_EQ(std::string(s.token), c.creds_kept ? "12345678" : "");
        EXPECT_EQ(s.nc_tp, c.nc_after);
        EXPECT_EQ(s.md, c.md_after);
        uint32_t idx = 0;
        ddi back{};
        // The read succeeds just when the device record survived, so one comparison covers both
        // outcomes.
        EXPECT_EQ(wd_dev_if_read(&idx, &back) == 0, c.devices_kept);
    }
}

// ---- The join on its own thread ----------------------------------------------------------

// A join that waits on the outside world (a router still booting) holds
// only the join thread: "cmmod" goes on with its other work meanwhile (the
// timers' ticks, the phone's DP commands). New credentials and a reset
// that come meanwhile wait for it and then run in the order they came, as
// they did when the join held "cmmod"; a stop while it waits ends once the
// join returns, and its result is not taken.
TEST_F(NwCfg, JoinWaitsOnItsOwnThreadAndConnectionChangesFollowInOrder) {
    auto connects = [] { return count("connect "); };
    // Does the work of start by hand, because start flushes and a flush would wait for the very
    // join that is held here. It returns once the connect is recorded, so the join thread is known
    // to be inside the hook.
    auto begin_held = [&] {
        hold(true);
        gw_cntl *g = get_gw_cntl();
        g->gw_wsm.nc_tp = 6;
        g->gw_wsm.stat = 2;
        set_text(g->gw_wsm.ssid, "home");
        set_text(g->gw_wsm.passwd, "secret123");
        set_text(g->gw_wsm.token, "12345678");
        ASSERT_EQ(wd_gw_wsm_write(&g->gw_wsm), 0);
        ASSERT_EQ(gw_nw_cfg_start(), 0);
        ASSERT_TRUE(platform_test::wait_until([&] { return connects() == 1; }, 30000));
    };
    // A single marker with no wait for the join thread: it tells whether "cmmod" still handles
    // messages while the connect is held, which flush cannot do.
    auto cmmod_answers = [] {
        std::promise<void> p;
        g_flush = &p;
        if (cmmod_post_msg(g_flush_id, nullptr, 0) != 0) return false;
        return p.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    };

    begin_held();
    EXPECT_TRUE(cmmod_answers()) << "cmmod waited for the join";
    // Both calls give 0 at once although nothing is carried out yet; they are queued behind the
    // running join.
    ASSERT_EQ(gw_wifi_user_cfg("next", "nextpass1", "AY87654321wxyz"), 0);
    ASSERT_EQ(gw_unactive(1), 0);
    // A marker handled after the two requests shows that "cmmod" has dealt with them, so the
    // checks below see them put off and not merely unread.
    EXPECT_TRUE(cmmod_answers());
    EXPECT_EQ(gw_nw_cfg_joining_for_test(), 1);
    EXPECT_EQ(connects(), 1) << "a second join began while the first ran";
    {
        std::lock_guard<std::mutex> lk(g_cb_mu);
        EXPECT_TRUE(g_resets.empty()) << "the reset ran under the join";
    }
    EXPECT_STREQ(get_gw_cntl()->gw_wsm.ssid, "home") << "credentials changed under the join";
    hold(false);
    flush();
    // The full order: the held join ends, the new credentials join next, and the reset comes last.
    // The reset did not overtake the credentials given before it.
    EXPECT_EQ(calls(), (std::vector<std::string>{"mode 2", "connect home/secret123", "mode 2",
                                                 "connect next/nextpass1", "reset 1"}));
    EXPECT_EQ(gw_nw_cfg_url_starts_for_test(), 2u) << "each join handed over to activation";
    {
        std::lock_guard<std::mutex> lk(g_cb_mu);
        EXPECT_EQ(g_resets, std::vector<int>{1}) << "the reset ran once, after the joins";
    }

    // A stop while the join waits ends with the join; its result is dropped.
    TearDown();
    SetUp();
    begin_held();
    // On a thread of its own, since the release blocks until the held connect returns and the test
    // has to be free to let it go.
    auto stopped = std::async(std::launch::async, [] { gw_nw_cfg_release_for_test(); });
    // A timeout is the expected result here: it shows the stop waiting for the join and not
    // leaving it behind.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    hold(false);
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(gw_nw_cfg_joining_for_test(), 0);
    EXPECT_TRUE(cmmod_answers());
    EXPECT_EQ(gw_nw_cfg_url_starts_for_test(), 0u) << "a stopped join handed over to activation";
}

}  // namespace
