// Activation, the cloud API and the firmware download against the strict
// cloud emulator (a child process on loopback ports the kernel chose, stopped
// by its pid): the chain from the bootstrap URL to MQTT, its failures with
// scripted answers, a restart, and downloads in every server mode. The
// process runs on a fake clock that a ticker thread drives at real speed,
// faster while back-offs are waited out.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "cloud_api.h"
#include "cloud_emu_fixture.h"
#include "cloud_frame.h"
#include "gw_active.h"
#include "gw_active_test_hooks.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "gw_upgrade.h"
#include "gw_upgrade_test_hooks.h"
#include "kova_tls.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "simplekv.h"
#include "test_board.h"
#include "timer_task_test_hooks.h"
#include "uni_time.h"
#include "ws_db.h"

namespace {

using namespace cloud_emu_test;

const char kUuid[] = "kova-chain-uuid01";
const char kAuth[] = "authkeychain0001";
const uint8_t kDbKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// ---- The process clock: fake, moved on by a ticker -------------------------

std::atomic<int> g_speed{1};
std::atomic<bool> g_tick_run{true};

kova_test::FakeClock &fake_clock() {
    static kova_test::FakeClock *c = [] {
        auto *fc = new kova_test::FakeClock(1000000000ull, uint64_t(::time(nullptr)) * 1000000000ull);
        std::thread([fc] {
            while (g_tick_run.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                fc->advance_ms(5ull * uint64_t(g_speed.load()));
            }
        }).detach();
        return fc;
    }();
    return *c;
}

struct Speed {
    explicit Speed(int s) { g_speed = s; }
    ~Speed() { g_speed = 1; }
};

// ---- Recorders --------------------------------------------------------------

std::mutex g_mu;
std::vector<int> g_gw_status;
std::vector<int> g_nw_status;
void on_gw_status(int s) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_gw_status.push_back(s);
}
void on_nw_status(uint8_t s) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_nw_status.push_back(s);
}
bool nw_status_seen(int s) {
    std::lock_guard<std::mutex> lk(g_mu);
    for (int v : g_nw_status)
        if (v == s) return true;
    return false;
}

// The application's upgrade callbacks, as the application writes them: the
// offer opens a file and starts the download; data is appended; the result
// is kept.
struct AppUpgrade {
    std::mutex mu;
    std::string path;
    FILE *f = nullptr;
    int offers = 0;
    int result = 1000;  // none yet
    bool decline = false;
    bool hold = false;  // data waits while held
    bool turn_down = false;  // the finished image is turned down, as when it cannot be kept
    std::condition_variable cv;
    fw_ug last{};
} g_app;

op_ret app_data(const fw_ug *, uint32_t, uint32_t, const uint8_t *data, uint32_t len, uint32_t *remain, void *arg) {
    {
        std::unique_lock<std::mutex> lk(g_app.mu);
        g_app.cv.wait_for(lk, std::chrono::seconds(20), [] { return !g_app.hold; });
    }
    auto *f = static_cast<FILE *>(arg);
    if (fwrite(data, 1, len, f) != len) return OPRT_COM_ERROR;
    *remain = 0;
    return OPRT_OK;
}
void app_finish(const fw_ug *, int result, void *arg) {
    fclose(static_cast<FILE *>(arg));
    std::lock_guard<std::mutex> lk(g_app.mu);
    if (g_app.turn_down) gw_upgrade_not_burned();
    g_app.f = nullptr;
    g_app.result = result;
}
void app_offer(const fw_ug *fw) {
    std::lock_guard<std::mutex> lk(g_app.mu);
    ++g_app.offers;
    g_app.last = *fw;
    if (g_app.decline) return;
    FILE *f = fopen(g_app.path.c_str(), "w+b");
    if (!f) return;
    if (gw_upgrade_start(nullptr, fw, app_data, f, app_finish, 0, 0) != OPRT_OK) {
        fclose(f);
        return;
    }
    g_app.f = f;
}

int h_rssi(int8_t *r) { return *r = -50, 0; }

template <size_t N>
void set(char (&dst)[N], const std::string &src) {
    std::memset(dst, 0, N);
    std::strncpy(dst, src.c_str(), N - 1);
}

// ---- The emulator -----------------------------------------------------------

struct Emu {
    std::string dir, state;
    std::unique_ptr<Child> serve;
    std::string ca;
    int https = 0;

    bool start() {
        std::string tmpl = "/tmp/chain-emu-XXXXXX";
        dir = ::mkdtemp(tmpl.data());
        state = dir + "/state";
        serve = std::make_unique<Child>(std::vector<std::string>{kPy, "-B", kEmu, "serve", "--strict", "--state", state,
                                                                 "--identity", std::string(kUuid) + ":" + kAuth},
                                        dir + "/serve.log");
        if (!wait_until([&] { return slurp(state + "/ports.json").find("mosquitto_pid") != std::string::npos; }, 60000))
            return false;
        cJSON *p = cJSON_Parse(slurp(state + "/ports.json").c_str());
        https = cJSON_GetObjectItem(p, "https")->valueint;
        ca = json_str(p, "ca");
        cJSON_Delete(p);
        return https > 0;
    }
    void stop() {
        if (serve) serve->stop();
        serve.reset();
        if (!dir.empty()) run("rm -rf " + dir);
    }
    std::string emu(const std::string &args, int *st = nullptr) const {
        return run(kPy + " -B " + kEmu + " --state " + state + " " + args, st);
    }
    // The API names called so far, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> v;
        std::istringstream in(slurp(state + "/calls.jsonl"));
        for (std::string line; std::getline(in, line);) {
            cJSON *js = cJSON_Parse(line.c_str());
            std::string a = json_str(js, "a");
            if (!cJSON_IsTrue(cJSON_GetObjectItem(js, "success"))) a += " " + json_str(js, "errorCode");
            v.push_back(a);
            cJSON_Delete(js);
        }
        return v;
    }
    size_t count(const std::string &call) const {
        size_t n = 0;
        for (const std::string &c : calls()) n += c == call;
        return n;
    }
    std::string device_json(const std::string &dev) const {
        cJSON *d = cJSON_Parse(slurp(state + "/devices.json").c_str());
        char *t = cJSON_PrintUnformatted(cJSON_GetObjectItem(d, dev.c_str()));
        std::string s = t ? t : "";
        cJSON_free(t);
        cJSON_Delete(d);
        return s;
    }
    std::string log() const { return slurp(dir + "/serve.log"); }
};

Emu *g_e = nullptr;

class Chain : public testing::Test {
protected:
    static void SetUpTestSuite() {
        fake_clock();
        g_e = new Emu;
        if (!g_e->start()) ADD_FAILURE() << "the emulator did not start: " << g_e->log();
        ::setenv("KOVA_CLOUD_HTTPS_PORT", std::to_string(g_e->https).c_str(), 1);
        g_ca_pem = slurp(g_e->ca);
    }
    static void TearDownTestSuite() {
        g_e->stop();
        delete g_e;
        g_e = nullptr;
    }

    void SetUp() override {
        ASSERT_GT(g_e->https, 0);
        root_.write("/DeviceInfo/kova/.keep", "");
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        HwlWfOps ops{};
        ops.wk_mode_get = h_mode;
        ops.get_station_status = h_station;
        ops.get_conn_ap_rssi = h_rssi;
        wf_set_hwl_ops(&ops);
        kova_tls_set_ca_cache(load_emu_ca, replace_emu_ca);
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_gw_status.clear();
            g_nw_status.clear();
        }
        std::lock_guard<std::mutex> lk(g_app.mu);
        g_app.path = root_.dir() + "/upgrade.bin";
        g_app.offers = 0;
        g_app.result = 1000;
        g_app.decline = false;
        g_app.hold = false;
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lk(g_app.mu);
            g_app.hold = false;
        }
        g_app.cv.notify_all();
        EXPECT_TRUE(wait_until([] { return !gw_upgrade_running(); }, 60000));
        mqc_test_release();
        // The timer tasks' tick runs on cmmod and reads the gateway: it goes first.
        timer_task_reset_for_test();
        gw_actv_msgs_release();
        gw_cntl_reset_for_test();
        kova_tls_set_ca_cache(nullptr, nullptr);
    }

    // A fresh station with a binding token, as provisioning leaves it.
    void fresh() {
        const std::string token = g_e->emu("token --region EU");
        ASSERT_EQ(token.size(), 15u) << token;  // with its newline
        gw_cntl *g = get_gw_cntl();
        ASSERT_EQ(CreateMutexAndInit(&g->mutex), 0);
        for (uint16_t &m : g->msgs) m = GW_MSG_NONE;
        set(g->gw_bi.uuid, kUuid);
        set(g->gw_bi.auth_key, kAuth);
        g->gw_wsm.nc_tp = 6;
        set(g->gw_wsm.region, token.substr(0, 2));
        set(g->gw_wsm.token, token.substr(2, 8));
        set(g->gw_wsm.reg_key, token.substr(10, 4));
        g->gw_if.abi = 0;
        set(g->gw_if.pk, "kvprodkey0000001");
        set(g->gw_if.pv, "2.2");
        set(g->gw_if.bv, "30.01");
        set(g->gw_if.lpv, "3.3");
        set(g->gw_if.cadv, "1.0.1");
        set(g->gw_if.cdv, "1.0.0");
        set(g->gw_if.swv, "1.0.0");
        set(g->gw_if.dev_swv, "1.0.0");
        g->ext_stat = GW_EXT_NORMAL;
        ASSERT_EQ(wd_gw_wsm_write(&g->gw_wsm), 0);
        hooks();
    }
    // The station after a restart: the block read back from the store.
    void restarted() {
        gw_cntl *g = get_gw_cntl();
        ASSERT_EQ(CreateMutexAndInit(&g->mutex), 0);
        for (uint16_t &m : g->msgs) m = GW_MSG_NONE;
        set(g->gw_bi.uuid, kUuid);
        set(g->gw_bi.auth_key, kAuth);
        ASSERT_EQ(wd_gw_wsm_read(&g->gw_wsm), 0);
        ASSERT_EQ(wd_gw_desc_if_read(&g->gw_if), 0);
        ASSERT_EQ(wd_gw_actv_if_read(&g->gw_ai), 0);
        g->ext_stat = GW_EXT_NORMAL;
        hooks();
    }
    void hooks() {
        gw_cntl *g = get_gw_cntl();
        g->app_cbs.gw_status_cb = on_gw_status;
        g->app_cbs.gw_ug_cb = app_offer;
        g->nw_stat_cb = on_nw_status;
        cloud_frame_bind_gw(g->gw_if.pv, g->gw_if.lpv, g->gw_ai.lckey);
        ASSERT_EQ(gw_actv_msgs_init(), 0);
    }
    // The station is connected: the URL step starts.
    void connect() { ASSERT_EQ(cmmod_start_tm_msg(get_gw_cntl()->tm_msgs[GW_TM_URL_CFG], 10, 0), 0); }

    bool mqtt_online(int ms = 60000) { return wait_until([] { return get_mqc_conn_stat() == 1; }, ms); }
    // The polled status the application is given.
    int polled() {
        uint8_t s = 0;
        get_wf_gw_nw_status(&s);
        return s;
    }

    void emu_ok(const std::string &args) {
        int st = 0;
        const std::string out = g_e->emu(args, &st);
        ASSERT_EQ(st, 0) << args << ": " << out;
    }

    // The stored state (the block itself is cmmod's).
    static int stored_stat() {
        gw_wsm w{};
        return wd_gw_wsm_read(&w) == 0 ? w.stat : -1;
    }
    static std::string stored_id() {
        gw_if d{};
        return wd_gw_desc_if_read(&d) == 0 ? d.id : "";
    }
    // Activates a fresh station; its device id.
    std::string activate() {
        fresh();
        connect();
        EXPECT_TRUE(wait_until([] { return stored_stat() == 2; }, 60000)) << g_e->log();
        EXPECT_TRUE(mqtt_online());
        return stored_id();
    }

    kova_test::TempBoardRoot root_;
};

TEST(ChainTables, SummerTableOfSevenIsRefusedAndTheOldOneKept) {
    ASSERT_EQ(gw_load_sum_time_zone_tbl("[[100,200]]"), 0);
    EXPECT_TRUE(uni_is_in_sum_zone(150));
    EXPECT_EQ(gw_load_sum_time_zone_tbl("[[1,2],[3,4],[5,6],[7,8],[9,10],[11,12],[13,14]]"), OPRT_INVALID_PARM);
    EXPECT_TRUE(uni_is_in_sum_zone(150)) << "the table in force stays";
    EXPECT_EQ(gw_load_sum_time_zone_tbl("[[1,2"), OPRT_CJSON_PARSE);
    EXPECT_EQ(gw_load_sum_time_zone_tbl(""), OPRT_INVALID_PARM);
    EXPECT_TRUE(uni_is_in_sum_zone(150));
}

TEST_F(Chain, HappyPathActivatesStartsMqttAndARestartDoesNotActivateAgain) {
    const size_t before = g_e->calls().size();
    const std::string dev = activate();
    ASSERT_FALSE(dev.empty());
    std::vector<std::string> c = g_e->calls();
    c.erase(c.begin(), c.begin() + long(before));
    // A station's clock starts unset: its first call may be refused as
    // expired, and the answer's time sets the clock for the next one.
    if (!c.empty() && c[0] == "kova.device.config.get EXPIRE") c.erase(c.begin());
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0], "kova.device.config.get");
    EXPECT_EQ(c[1], "kova.device.active");
    gw_cntl *g = get_gw_cntl();
    EXPECT_EQ(std::strlen(g->gw_ai.key), 16u);
    EXPECT_EQ(std::strlen(g->gw_ai.lckey), 16u);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
    gw_wsm stored{};
    ASSERT_EQ(wd_gw_wsm_read(&stored), 0);
    EXPECT_EQ(stored.stat, 2);
    EXPECT_TRUE(wait_until([] { return nw_status_seen(GNS_MQTT_ONLINE); }));
    EXPECT_EQ(polled(), GNS_CLOUD);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        EXPECT_EQ(g_gw_status, (std::vector<int>{1, 3})) << "activated, then started";
    }
    // The periodic steps: reset log, dynamic configuration acknowledged.
    {
        Speed fast(4);
        EXPECT_TRUE(wait_until([&] { return g_e->device_json(dev).find("\"ackedAckId\"") != std::string::npos; },
                               60000))
            << g_e->device_json(dev);
        EXPECT_TRUE(wait_until([&] { return g_e->count("orvo.online.debug.log") >= 1; }, 60000));
        EXPECT_TRUE(wait_until([&] { return g_e->count("kova.device.upgrade.silent.get") >= 1; }, 60000));
    }
    EXPECT_EQ(g_e->count("kova.device.active"), 1u);

    // Restart: the stored activation goes on without a second activation.
    mqc_test_release();
    // The timer tasks' tick runs on cmmod and reads the gateway: it goes first.
    timer_task_reset_for_test();
    gw_actv_msgs_release();
    gw_cntl_reset_for_test();
    restarted();
    connect();
    ASSERT_TRUE(mqtt_online());
    EXPECT_GE(g_e->count("kova.device.region.config.get"), 1u);
    EXPECT_EQ(g_e->count("kova.device.active"), 1u) << "no second activation";
    EXPECT_EQ(stored_id(), dev);
}

TEST_F(Chain, ScriptedActivationFailures) {
    // -946: registered again, then activated.
    emu_ok("answer kova.device.active --error DEV_ID_ILLEGAL");
    size_t n0 = g_e->count("kova.device.active");
    activate();
    EXPECT_EQ(g_e->count("kova.device.active"), n0 + 1);
    EXPECT_EQ(g_e->count("kova.device.active DEV_ID_ILLEGAL"), 1u);
    mqc_test_release();
    // The timer tasks' tick runs on cmmod and reads the gateway: it goes first.
    timer_task_reset_for_test();
    gw_actv_msgs_release();
    gw_cntl_reset_for_test();

    struct Row {
        const char *args, *code;
        uint8_t ext_stat;
    } rows[] = {
        // Bound elsewhere: ext_stat 8, no retry.
        {"--error DEVICE_ALREADY_BIND", "DEVICE_ALREADY_BIND", GW_EXT_ALREADY_BOUND},
        // An unlisted refusal: unactive (type 0), the chain stops.
        {"--error SOMETHING_ELSE --msg x", "SOMETHING_ELSE", GW_EXT_NORMAL},
        // An answer without the keys: no retry.
        {"--result '{\"devId\":\"kvonly\"}'", "", GW_EXT_NORMAL},
        // Keys that are not 16 characters are not taken.
        {"--result '{\"devId\":\"kvx\",\"secKey\":\"short\",\"localKey\":\"0123456789abcdef\",\"schemaId\":\"s\","
         "\"schema\":\"[]\"}'",
         "", GW_EXT_NORMAL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.args);
        emu_ok(std::string("answer kova.device.active ") + r.args);
        const size_t before = g_e->calls().size();
        fresh();
        connect();
        ASSERT_TRUE(wait_until([&] { return g_e->calls().size() >= before + 2; }));
        {
            Speed fast(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // 5 s of station time: no retry
        }
        std::vector<std::string> c = g_e->calls();
        c.erase(c.begin(), c.begin() + long(before));
        if (!c.empty() && c[0] == "kova.device.config.get EXPIRE") c.erase(c.begin());
        EXPECT_EQ(c, (std::vector<std::string>{"kova.device.config.get",
                                               std::string("kova.device.active") + (r.code[0] ? " " : "") + r.code}));
        EXPECT_EQ(get_gw_ext_stat(), r.ext_stat);
        EXPECT_LT(stored_stat(), 2);
        // The timer tasks' tick runs on cmmod and reads the gateway: it goes first.
        timer_task_reset_for_test();
        gw_actv_msgs_release();
        gw_cntl_reset_for_test();
    }
}

TEST_F(Chain, TwentyFiveFailuresBackOffThenActivate) {
    emu_ok("answer kova.device.active --error REMOTE_API_RUN_UNKNOW_FAILED --times 25");
    const size_t before = g_e->count("kova.device.active REMOTE_API_RUN_UNKNOW_FAILED");
    fresh();
    connect();
    {
        Speed fast(20);
        ASSERT_TRUE(wait_until([] { return get_gw_ext_stat() == GW_EXT_CLOUD_UNREACHABLE; }, 120000));
        EXPECT_GE(g_e->count("kova.device.active REMOTE_API_RUN_UNKNOW_FAILED"), before + 20) << "after the counted tries";
        EXPECT_EQ(polled(), GNS_CLOUD_UNREACHABLE);
        ASSERT_TRUE(wait_until([] { return stored_stat() == 2; }, 120000)) << g_e->log();
    }
    EXPECT_EQ(g_e->count("kova.device.active REMOTE_API_RUN_UNKNOW_FAILED"), before + 25);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
    ASSERT_TRUE(mqtt_online());
    EXPECT_EQ(polled(), GNS_CLOUD);
}

// A cloud that keeps answering DEV_ID_ILLEGAL is asked again after a growing
// pause: a handful of activation requests in a minute of station time, not a
// loop. Once it accepts, the station activates after the pause it is in.
TEST_F(Chain, DevIdIllegalBacksOffAndActivatesWhenAccepted) {
    emu_ok("answer kova.device.active --error DEV_ID_ILLEGAL --times -1");
    const size_t before = g_e->count("kova.device.active DEV_ID_ILLEGAL");
    fresh();
    const uint64_t start = fake_clock().mono();
    connect();
    {
        Speed fast(20);
        ASSERT_TRUE(wait_until([&] { return fake_clock().mono() >= start + 60ull * 1000000000ull; }, 60000));
    }
    const size_t in_a_minute = g_e->count("kova.device.active DEV_ID_ILLEGAL") - before;
    EXPECT_GE(in_a_minute, 2u) << "it was asked again";
    EXPECT_LE(in_a_minute, 8u) << "at most a handful of requests in a minute";
    emu_ok("answer kova.device.active --clear");
    Speed fast(50);
    ASSERT_TRUE(wait_until([] { return stored_stat() == 2; }, 60000)) << g_e->log();
    EXPECT_TRUE(mqtt_online());
}

// A file layer whose n-th write from arming fails (0: none).
struct FailingWrites {
    static inline std::atomic<int> count{0}, fail_at{0};
    static size_t write(const void *buf, size_t n, void *f) {
        if (fail_at.load() && ++count == fail_at.load()) return 0;
        return simplekv_board_file_ops()->write(buf, n, f);
    }
    static simplekv_file_ops ops() {
        simplekv_file_ops o = *simplekv_board_file_ops();
        o.write = write;
        return o;
    }
};

// An activation answer refused because a store write failed leaves nothing
// behind: every write of taking it is failed in turn, and each refusal
// leaves the keys out of memory and out of the store, the description as it
// was and no record for the new schema. The answer taken at last removes
// the record of the schema it replaced.
TEST_F(Chain, RefusedActivationAnswerLeavesNothingBehind) {
    fresh();
    gw_cntl *g = get_gw_cntl();
    g->gw_wsm.stat = 1;  // registered: the answer comes now
    set(g->gw_if.s_id, "schemaold");
    ASSERT_EQ(wd_gw_desc_if_write(&g->gw_if), 0);
    ASSERT_EQ(wd_dev_schema_write("schemaold", "[]"), 0);
    const gw_if start_if = g->gw_if;
    const gw_ai start_ai = g->gw_ai;
    const char kAnswer[] =
        "{\"devId\":\"kvtake0001\",\"secKey\":\"0123456789abcdef\",\"localKey\":\"fedcba9876543210\","
        "\"schemaId\":\"schemanew\",\"schema\":\"[{\\\"id\\\":1,\\\"mode\\\":\\\"rw\\\",\\\"type\\\":\\\"obj\\\","
        "\\\"property\\\":{\\\"type\\\":\\\"bool\\\"}}]\"}";
    static const simplekv_file_ops kOps = FailingWrites::ops();
    simplekv_set_file_ops(&kOps);
    int refused = 0;
    bool taken = false;
    for (int k = 1; k <= 2000 && !taken; ++k) {
        SCOPED_TRACE(k);
        cJSON *res = cJSON_Parse(kAnswer);
        FailingWrites::count = 0;
        FailingWrites::fail_at = k;
        const int rc = gw_actv_take_answer_for_test(res);
        FailingWrites::fail_at = 0;
        cJSON_Delete(res);
        taken = rc == 0;  // every write it needs went through
        if (taken) break;
        ++refused;
        EXPECT_STREQ(g->gw_ai.key, start_ai.key) << "no key kept in memory";
        EXPECT_STREQ(g->gw_ai.lckey, start_ai.lckey);
        EXPECT_STREQ(g->gw_if.id, start_if.id);
        EXPECT_STREQ(g->gw_if.s_id, "schemaold");
        gw_ai stored_ai{};
        if (wd_gw_actv_if_read(&stored_ai) == 0) {
            EXPECT_STRNE(stored_ai.key, "0123456789abcdef");
        }
        EXPECT_EQ(stored_id(), std::string(start_if.id));
        char *text = nullptr;
        if (wd_dev_schema_read("schemanew", &text) == 0) {
            ADD_FAILURE() << "a record of the refused schema is left";
            wd_common_free_data(reinterpret_cast<uint8_t *>(text));
        }
    }
    simplekv_set_file_ops(nullptr);
    ASSERT_TRUE(taken) << refused << " refusals";
    EXPECT_GE(refused, 3) << "the description, the schema and the keys' writes each failed once";
    EXPECT_STREQ(g->gw_ai.key, "0123456789abcdef");
    EXPECT_STREQ(g->gw_if.s_id, "schemanew");
}

// An accepted answer with a new schema id removes the record of the schema
// it replaces: each new id does not leave one more record behind.
TEST_F(Chain, AcceptedAnswerRemovesTheReplacedSchemaRecord) {
    fresh();
    gw_cntl *g = get_gw_cntl();
    g->gw_wsm.stat = 1;
    set(g->gw_if.s_id, "schemaold");
    ASSERT_EQ(wd_gw_desc_if_write(&g->gw_if), 0);
    ASSERT_EQ(wd_dev_schema_write("schemaold", "[]"), 0);
    cJSON *res = cJSON_Parse(
        "{\"devId\":\"kvtake0002\",\"secKey\":\"0123456789abcdef\",\"localKey\":\"fedcba9876543210\","
        "\"schemaId\":\"schemanew\",\"schema\":\"[{\\\"id\\\":1,\\\"mode\\\":\\\"rw\\\",\\\"type\\\":\\\"obj\\\","
        "\\\"property\\\":{\\\"type\\\":\\\"bool\\\"}}]\"}");
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(gw_actv_take_answer_for_test(res), 0);
    cJSON_Delete(res);
    EXPECT_EQ(stored_stat(), 2);
    char *text = nullptr;
    EXPECT_NE(wd_dev_schema_read("schemaold", &text), 0) << "the replaced schema's record is removed";
    ASSERT_EQ(wd_dev_schema_read("schemanew", &text), 0);
    wd_common_free_data(reinterpret_cast<uint8_t *>(text));
}

// ---- After activation: API answers and downloads ---------------------------

std::string g_dev;

class Activated : public Chain {
protected:
    void SetUp() override {
        Chain::SetUp();
        g_dev = activate();
        ASSERT_FALSE(g_dev.empty());
    }
    // A firmware file of n bytes.
    std::string firmware(size_t n, const std::string &mode) {
        const std::string f = root_.dir() + "/fw-" + std::to_string(n) + ".bin";
        std::ofstream o(f, std::ios::binary);
        uint32_t x = 12345;
        for (size_t i = 0; i < n; ++i) {
            x = x * 1103515245u + 12345u;
            o.put(char(x >> 16));
        }
        o.close();
        // Offered to the upgrade query only: the silent check finds nothing.
        emu_ok("firmware " + f + " --version 1.0.1 --offer upgrade --mode " + mode);
        return f;
    }
    // The offer's digest as openssl computes it over the upper-case sha256sum.
    std::string openssl_hmac(const std::string &file) {
        return run("printf %s $(sha256sum " + file + " | cut -c1-64 | tr a-f A-F) | openssl dgst -sha256 -hmac " +
                   std::string(get_gw_cntl()->gw_ai.key) + " | sed 's/.*= //' | tr a-f A-F | tr -d '\\n'");
    }
    // The offer the upgrade query answers with.
    void offered(fw_ug *ug) {
        cJSON *res = nullptr;
        ASSERT_EQ(http_get_gw_upgrd_if(0, &res), 0);
        *ug = fw_ug{};
        ASSERT_EQ(gw_upgrd_parse_offer(res, 0, ug), 0);
        cJSON_Delete(res);
    }
    void ask_upgrade() {
        auto *req = static_cast<gw_upgrd_req *>(Malloc(sizeof(gw_upgrd_req)));
        std::memset(req, 0, sizeof *req);
        req->tp = 0;
        set_gw_ext_stat(GW_EXT_GW_UPGRADE);  // as the cloud's command does
        ASSERT_EQ(gw_get_upgrd_if(req), 0);
    }
    int wait_result() {
        wait_until([] {
            std::lock_guard<std::mutex> lk(g_app.mu);
            return g_app.result != 1000;
        }, 120000);
        std::lock_guard<std::mutex> lk(g_app.mu);
        return g_app.result;
    }
    size_t gets(const std::string &what) { return count_of(g_e->log(), what); }
};

TEST_F(Activated, DroppedDownloadResumesWithOneRangeAndTheDigestMatchesOpenssl) {
    const size_t cut0 = gets("firmware answer cut after 1000000 bytes"), from0 = gets("range=bytes=0-"),
                 part0 = gets("-> 206");
    const std::string f = firmware(3 * 1024 * 1024, "drop:1000000");
    // Straight through the download call: the digest out is openssl's.
    cJSON *res = nullptr;
    ASSERT_EQ(http_get_gw_upgrd_if(0, &res), 0);
    fw_ug ug{};
    ASSERT_EQ(gw_upgrd_parse_offer(res, 0, &ug), 0);
    cJSON_Delete(res);
    EXPECT_EQ(std::string(ug.fw_hmac), openssl_hmac(f));
    struct Sink {
        std::string got;
    } sink;
    uint8_t digest[32];
    const char *key = get_gw_cntl()->gw_ai.key;
    {
        Speed fast(10);  // the 5 s pause before the resumed range
        ASSERT_EQ(httpc_get_file_v10(
                      ug.fw_url, 15360,
                      [](void *a, uint32_t, uint32_t off, const uint8_t *d, uint32_t n, uint32_t *rem) -> op_ret {
                          auto *s = static_cast<Sink *>(a);
                          if (off != s->got.size()) return OPRT_COM_ERROR;
                          s->got.append(reinterpret_cast<const char *>(d), n);
                          *rem = 0;
                          return OPRT_OK;
                      },
                      &sink, ug.file_size, reinterpret_cast<const uint8_t *>(key), 16, digest),
                  0);
    }
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    EXPECT_EQ(std::string(hex), openssl_hmac(f));
    EXPECT_TRUE(sink.got == slurp(f)) << sink.got.size() << " bytes handed on";
    EXPECT_EQ(gets("firmware answer cut after 1000000 bytes"), cut0 + 1);
    EXPECT_EQ(gets("range=bytes=0-"), from0 + 1);
    EXPECT_EQ(gets("-> 206"), part0 + 2) << "one resumed range: " << g_e->log();
}

TEST_F(Activated, ServerThatStopsServingRangesAfterDataFailsInsteadOfStartingOver) {
    const std::string f = firmware(1024 * 1024, "drop:300000");
    fw_ug ug{};
    ASSERT_NO_FATAL_FAILURE(offered(&ug));
    struct Sink {
        std::string file, got;
        bool switched = false;
        bool restarted = false;
    } sink;
    sink.file = f;
    uint8_t digest[32];
    Speed fast(10);
    const op_ret r = httpc_get_file_v10(
        ug.fw_url, 15360,
        [](void *a, uint32_t, uint32_t off, const uint8_t *d, uint32_t n, uint32_t *rem) -> op_ret {
            auto *s = static_cast<Sink *>(a);
            if (off != s->got.size()) s->restarted = true;
            if (!s->switched) {
                // The resumed request will meet a server that ignores ranges.
                s->switched = true;
                // (still offered to the upgrade query only: a silent upgrade
                // started by the station's periodic check would outlive the test)
                g_e->emu("firmware " + s->file + " --version 1.0.1 --offer upgrade --mode norange");
            }
            s->got.append(reinterpret_cast<const char *>(d), n);
            *rem = 0;
            return OPRT_OK;
        },
        &sink, ug.file_size, reinterpret_cast<const uint8_t *>(get_gw_cntl()->gw_ai.key), 16, digest);
    EXPECT_EQ(r, -719) << sink.got.size() << " bytes handed on; " << g_e->log();
    EXPECT_FALSE(sink.restarted) << "no byte was handed on twice";
    EXPECT_LE(sink.got.size(), 300000u);
    EXPECT_TRUE(sink.got == slurp(f).substr(0, sink.got.size()));
}

// A receiver that cannot store the data (its RAM disk full at once or after
// a while, or it takes nothing of a full buffer) ends the download at once
// with its error: one GET, not one per try.
TEST_F(Activated, ARefusalByTheReceiverEndsTheDownloadAtOnce) {
    firmware(1024 * 1024, "range");
    fw_ug ug{};
    ASSERT_NO_FATAL_FAILURE(offered(&ug));
    struct Sink {
        uint32_t room;     // bytes taken before the receiver refuses
        bool takes_none;   // answers OK but takes nothing
        uint32_t got = 0;
    };
    struct Row {
        const char *name;
        Sink sink;
        op_ret result;
    } rows[] = {
        {"full at once", {0, false}, -1},
        {"full after 400000 bytes", {400000, false}, -1},
        {"takes nothing", {0, true}, OPRT_COM_ERROR},
    };
    Speed fast(10);  // with the fault, the tries' pauses
    for (Row &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t gets0 = gets("firmware GET fw-");
        uint8_t digest[32];
        const op_ret got = httpc_get_file_v10(
            ug.fw_url, 15360,
            [](void *a, uint32_t, uint32_t, const uint8_t *, uint32_t n, uint32_t *rem) -> op_ret {
                auto *s = static_cast<Sink *>(a);
                *rem = s->takes_none ? n : 0;
                if (s->takes_none) return OPRT_OK;
                if (s->got + n > s->room) return -1;  // the write failed: no room
                s->got += n;
                return OPRT_OK;
            },
            &r.sink, ug.file_size, reinterpret_cast<const uint8_t *>(get_gw_cntl()->gw_ai.key), 16, digest);
        EXPECT_EQ(got, r.result);
        EXPECT_EQ(gets("firmware GET fw-"), gets0 + 1) << g_e->log();
    }
}

// An offer that names fewer bytes than the server sends: the body longer
// than the offered image is refused before any of it is handed on, at once
// (not fetched again), whether the server ignores the range it was asked
// for or serves no ranges at all.
TEST_F(Activated, ABodyLongerThanTheOfferIsRefusedAtOnce) {
    struct Row {
        const char *mode;
        size_t gets;  // a server without ranges is asked once more, whole
    } rows[] = {{"full", 1}, {"norange", 2}};
    Speed fast(10);  // with the fault, the tries' pauses
    for (const Row &r : rows) {
        SCOPED_TRACE(r.mode);
        firmware(1024 * 1024, r.mode);
        fw_ug ug{};
        ASSERT_NO_FATAL_FAILURE(offered(&ug));
        const uint32_t offer = ug.file_size / 2;
        const size_t gets0 = gets("firmware GET fw-");
        uint32_t got = 0;
        uint8_t digest[32];
        const op_ret res = httpc_get_file_v10(
            ug.fw_url, 15360,
            [](void *a, uint32_t, uint32_t, const uint8_t *, uint32_t n, uint32_t *rem) -> op_ret {
                *static_cast<uint32_t *>(a) += n;
                *rem = 0;
                return OPRT_OK;
            },
            &got, offer, reinterpret_cast<const uint8_t *>(get_gw_cntl()->gw_ai.key), 16, digest);
        EXPECT_EQ(res, OPRT_COM_ERROR);
        EXPECT_EQ(got, 0u) << "bytes handed on of an image larger than offered";
        EXPECT_EQ(gets("firmware GET fw-"), gets0 + r.gets) << g_e->log();
    }
}

TEST_F(Activated, OfferedDownloadsInEveryServerMode) {
    struct Row {
        const char *mode;
        int result;
    } rows[] = {{"drop:700000", 0}, {"norange", 0}, {"full", 0}, {"damaged", -1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.mode);
        const std::string f = firmware(3 * 1024 * 1024, r.mode);
        {
            std::lock_guard<std::mutex> lk(g_app.mu);
            g_app.result = 1000;
        }
        Speed fast(10);
        ask_upgrade();
        EXPECT_EQ(wait_result(), r.result) << g_e->log();
        EXPECT_TRUE(wait_until([] { return !gw_upgrade_running(); }));
        EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
        if (r.result == 0) {
            EXPECT_TRUE(slurp(g_app.path) == slurp(f)) << slurp(g_app.path).size() << " bytes written";
        }
        const std::string d = g_e->device_json(g_dev);
        EXPECT_NE(d.find(r.result == 0 ? "\"upgradeStatus\":{\"0\":2}" : "\"upgradeStatus\":{\"0\":4}"),
                  std::string::npos)
            << d;
        ASSERT_EQ(http_gw_upgrd_stat_update(0, 0), 0);  // a clean status for the next row
    }
}

// The cloud hears the end of every upgrade it was told of, whatever ends
// it: a finished download and the restart into the new firmware, or a
// restart on the old one (a power cut in the download or before the burn,
// or a burn that did not take: what the store holds of the upgrade is
// written when it starts and left as it is until the new firmware runs);
// an image the application turns down or whose burn is refused, at once
// with no restart; an offer of the version already running is not proven
// by a restart on it; a cloud that refuses the report at first hears it
// later; and each end is told once.
TEST_F(Activated, TheCloudHearsTheEndOfAnUpgradeAfterARestart) {
    enum Burn { kBurnt, kTurnedDown, kRefused };
    struct Row {
        const char *name;
        const char *ran;      // the version the station runs when offered 1.0.1
        Burn burn;            // how the downloaded image fares in this run
        const char *runs;     // the version the station runs after the restart
        int refusals;         // the cloud's refusals of the report
        const char *told;     // the status the cloud holds in the end
    } rows[] = {
        {"the new firmware runs", "1.0.0", kBurnt, "1.0.1", 0, "\"upgradeStatus\":{\"0\":3}"},
        {"the old firmware runs", "1.0.0", kBurnt, "1.0.0", 0, "\"upgradeStatus\":{\"0\":4}"},
        {"the cloud refuses the report twice", "1.0.0", kBurnt, "1.0.1", 2, "\"upgradeStatus\":{\"0\":3}"},
        {"the version offered ran already, not burnt", "1.0.1", kBurnt, "1.0.1", 0, "\"upgradeStatus\":{\"0\":4}"},
        {"the application turns the image down", "1.0.0", kTurnedDown, "1.0.0", 0, "\"upgradeStatus\":{\"0\":4}"},
        {"the burn is refused", "1.0.0", kRefused, "1.0.0", 0, "\"upgradeStatus\":{\"0\":4}"},
        {"the burn of the running version is refused", "1.0.1", kRefused, "1.0.1", 0,
         "\"upgradeStatus\":{\"0\":4}"},
    };
    // The station restarted on the given version, the cloud's refusals of
    // the report set first.
    const auto restart = [&](const char *runs, int refusals) {
        mqc_test_release();
        timer_task_reset_for_test();
        gw_actv_msgs_release();
        gw_cntl_reset_for_test();
        gw_upgrade_restart_for_test();
        if (refusals) emu_ok("answer kova.device.upgrade.status.update --error SYSTEM_ERROR --times " +
                             std::to_string(refusals));
        restarted();
        set(get_gw_cntl()->gw_if.swv, runs);
        connect();
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (std::strcmp(get_gw_cntl()->gw_if.swv, r.ran) != 0) {
            restart(r.ran, 0);
            ASSERT_TRUE(mqtt_online());
        }
        firmware(256 * 1024, "full");
        {
            std::lock_guard<std::mutex> lk(g_app.mu);
            g_app.result = 1000;
            g_app.hold = true;
            g_app.turn_down = r.burn == kTurnedDown;
        }
        Speed fast(10);
        ask_upgrade();
        ASSERT_TRUE(wait_until([&] { return g_e->device_json(g_dev).find("\"upgradeStatus\":{\"0\":2}") !=
                                            std::string::npos; }, 60000))
            << g_e->device_json(g_dev);
        {
            std::lock_guard<std::mutex> lk(g_app.mu);
            g_app.hold = false;
        }
        g_app.cv.notify_all();
        ASSERT_EQ(wait_result(), 0);
        ASSERT_TRUE(wait_until([] { return !gw_upgrade_running(); }));
        {
            std::lock_guard<std::mutex> lk(g_app.mu);
            g_app.turn_down = false;
        }
        if (r.burn == kRefused) gw_upgrade_not_burned();  // as the indoor unit's order is refused
        if (r.burn == kBurnt) {
            // Downloaded: the end comes with the new firmware, not before.
            EXPECT_NE(g_e->device_json(g_dev).find("\"upgradeStatus\":{\"0\":2}"), std::string::npos);
        } else {
            // Not to be burnt: the end is told with no restart.
            EXPECT_TRUE(wait_until([&] { return g_e->device_json(g_dev).find(r.told) != std::string::npos; },
                                   60000))
                << g_e->device_json(g_dev);
        }
        // The station forgets an end the cloud has taken: no restart tells
        // it again.
        const auto forgotten = [] {
            uint8_t *v = nullptr;
            uint32_t n = 0;
            const bool held = wd_common_read("gw_ug_end", &v, &n) == OPRT_OK && v;
            if (v) wd_common_free_data(v);
            return !held;
        };
        if (r.burn != kBurnt) {
            EXPECT_TRUE(wait_until(forgotten, 60000));
        }
        // The restart.
        const size_t told_before = g_e->count("kova.device.upgrade.status.update");
        restart(r.runs, r.refusals);
        if (r.burn == kBurnt) {
            EXPECT_TRUE(wait_until([&] { return g_e->device_json(g_dev).find(r.told) != std::string::npos; },
                                   120000))
                << g_e->device_json(g_dev);
            if (!r.refusals) continue;
            EXPECT_TRUE(wait_until(forgotten, 60000));
        }
        // Told once (though refused before, or told before the restart):
        // the next start tells nothing.
        const size_t reports = r.burn == kBurnt ? g_e->count("kova.device.upgrade.status.update") : told_before;
        if (r.burn == kBurnt) restart(r.runs, 0);
        EXPECT_TRUE(mqtt_online());
        const uint64_t until = board_monotonic_ms() + 20000;  // 2 s at the test's speed
        wait_until([&] { return board_monotonic_ms() >= until; }, 30000);
        EXPECT_EQ(g_e->count("kova.device.upgrade.status.update"), reports);
        EXPECT_NE(g_e->device_json(g_dev).find(r.told), std::string::npos) << g_e->device_json(g_dev);
    }
}

TEST_F(Activated, DeclinedOfferSecondStartAndAPictureTooBig) {
    const std::string f = firmware(200000, "range");
    // Declined: the upgrade state does not stay behind.
    {
        std::lock_guard<std::mutex> lk(g_app.mu);
        g_app.decline = true;
    }
    ask_upgrade();
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lk(g_app.mu);
        return g_app.offers == 1;
    }));
    EXPECT_TRUE(wait_until([] { return get_gw_ext_stat() == GW_EXT_NORMAL; }));
    // A second start while one runs: -1.
    {
        std::lock_guard<std::mutex> lk(g_app.mu);
        g_app.decline = false;
        g_app.hold = true;
    }
    ask_upgrade();
    ASSERT_TRUE(wait_until([] { return gw_upgrade_running(); }));
    fw_ug ug;
    {
        std::lock_guard<std::mutex> lk(g_app.mu);
        ug = g_app.last;
    }
    EXPECT_EQ(gw_upgrade_start(nullptr, &ug, app_data, nullptr, app_finish, 0, 0), OPRT_COM_ERROR);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_GW_UPGRADE);
    // Another offer meanwhile is not passed on: the application would
    // prepare its file again under the running download.
    const size_t asked = g_e->count("kova.device.upgrade.get");
    ask_upgrade();
    ASSERT_TRUE(wait_until([&] { return g_e->count("kova.device.upgrade.get") > asked; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> lk(g_app.mu);
        EXPECT_EQ(g_app.offers, 2);
        g_app.hold = false;
    }
    g_app.cv.notify_all();
    EXPECT_EQ(wait_result(), 0);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
    // A picture larger than the buffer: -932, nothing read past it.
    Speed fast(10);  // the pause between the two tries
    std::vector<uint8_t> buf(1000, 0xAB);
    httpc_pic pic{buf.data(), 999, 0};
    EXPECT_EQ(httpc_get_pic(ug.fw_url, &pic), OPRT_HTTP_CONTENT_SHORT);
    EXPECT_EQ(buf[999], 0xAB);
    std::vector<uint8_t> big(300000);
    httpc_pic whole{big.data(), uint32_t(big.size()), 0};
    ASSERT_EQ(httpc_get_pic(ug.fw_url, &whole), 0);
    EXPECT_TRUE(std::string(reinterpret_cast<char *>(big.data()), whole.len) == slurp(f)) << whole.len;
}

TEST_F(Activated, DeleteStatusExpiryAndTheClockOfAFailedAnswer) {
    uint32_t st = 9;
    ASSERT_EQ(http_gw_get_delete_status(&st), 0);
    EXPECT_EQ(st, 0u);
    emu_ok("answer kova.device.delete.status.get --error EXPIRE --msg 'time is off'");
    st = 9;
    EXPECT_EQ(http_gw_get_delete_status(&st), OPRT_DEV_RESET_FACTORY);
    EXPECT_EQ(st, 9u) << "an expired call says nothing about the device";
    emu_ok("answer kova.device.delete.status.get --error DEVICE_HAS_RESET_FACTORY");
    ASSERT_EQ(http_gw_get_delete_status(&st), 0);
    EXPECT_EQ(st, 2u);
    emu_ok("answer kova.device.delete.status.get --error GATEWAY_NOT_EXISTS");
    ASSERT_EQ(http_gw_get_delete_status(&st), 0);
    EXPECT_EQ(st, 1u);
    // A failed answer's time sets the clock.
    emu_ok("set clockOffset 500");
    emu_ok("answer kova.device.token.create --error SOMETHING_ELSE");
    cJSON *res = nullptr;
    EXPECT_EQ(http_get_dev_token_create(&res), OPRT_CLOUD_OTHER);
    const long want = long(::time(nullptr)) + 500;
    EXPECT_NEAR(double(uni_time_get_posix()), double(want), 30.0);
    emu_ok("set clockOffset 0");
    ASSERT_EQ(http_get_dev_token_create(&res), 0);
    EXPECT_NEAR(double(uni_time_get_posix()), double(::time(nullptr)), 30.0);
    cJSON_Delete(res);
    // The versions report: the emulator keeps what arrived.
    ASSERT_EQ(http_gw_update_version_v41(), 0);
    EXPECT_NE(g_e->device_json(g_dev).find("\"protocolVer\":\"2.2\""), std::string::npos) << g_e->device_json(g_dev);
}

}  // namespace
