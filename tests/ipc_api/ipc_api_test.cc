// The SDK's public calls over a recording cloud-layer table: the start-up
// order, the upgrade-progress throttle on a replaced clock, identity, data
// points, the memory summary and the Wi-Fi hand-over.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gw_cntl.h"
#include "ipc_api_test_hooks.h"
#include "ipc_meminfo.h"
#include "kova_ipc_api.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_p2p_common.h"
#include "log_capture.h"
#include "test_board.h"
#include "uni_time.h"
#include "uni_time_test_hooks.h"

namespace {

// ---- Recording table -------------------------------------------------------

struct Rec {
    // Guards calls alone. The other members are written and read without it, so they can be relied
    // on only while the SDK calls back on the test's own thread.
    std::mutex mu;
    std::vector<std::string> calls;
    // Scripted results by call name (absent: 0).
    std::vector<std::pair<std::string, op_ret>> results;
    // A copy of the callbacks given to soc_init, so a test can compare the slots, or call one,
    // after the start has returned.
    gw_app_cbs cbs{};
    uint8_t start_mode = 0xFF;
    uint32_t nw_interval = 0;
    gw_nw_stat_cb nw_cb = nullptr;
    mqc_permit_hook permit = nullptr;
    mqc_extra_rows_hook rows = nullptr;
    gw_reset_handler reset = nullptr;
    std::vector<obj_dp_rec> dps;
    // Runs beside dps for asynchronous reports. A string record holds only a pointer to its text,
    // so the text is copied here while the call is still running.
    std::vector<std::string> dp_texts;
    std::vector<uint32_t> flags;
    // Gets an entry for each progress report that comes through, also when the scripted result is
    // an error, so its growth shows whether the throttle let a report pass.
    std::vector<uint32_t> percents;
    // Owned by the record until f_token hands it out; whatever is left at the end is deleted in
    // TearDown.
    cJSON *token_answer = nullptr;

    void add(const std::string &c) {
        std::lock_guard<std::mutex> lk(mu);
        calls.push_back(c);
    }
    // The first entry with the name wins. Only the functions that call this can be made to fail: a
    // scripted "nw_stat" or "dp_sync", for example, would have no effect, as those return a fixed
    // 0.
    op_ret result(const std::string &name) {
        for (auto &r : results)
            if (r.first == name) return r.second;
        return 0;
    }
};
// The table holds plain functions with no context argument, so they reach the running test's
// record through this pointer. It is null between tests, and a call through the table would then
// crash.
Rec *g;

// Writes down both the path argument and the record's own storage_path, so a test sees whether the
// two agree.
op_ret f_init_params(const char *path, const kova_iot_init_param *p) {
    g->add(std::string("init_params(") + path + "," + p->build_target + "," + p->storage_path + ")");
    return g->result("init_params");
}
op_ret f_log_report_init(void) {
    g->add("log_report_init");
    return 0;
}
// Null arguments are written as "null", because building a std::string from a null pointer is
// undefined behaviour.
op_ret f_base_if(const char *uuid, const char *auth, const char *ssid, const char *pw) {
    g->add(std::string("base_if(") + uuid + "," + auth + "," + (ssid ? ssid : "null") + "," + (pw ? pw : "null") +
           ")");
    return g->result("base_if");
}
op_ret f_soc_init(uint8_t cfg, uint8_t start_mode, const gw_app_cbs *cbs, const char *pk, const char *fw) {
    g->add(std::string("soc_init(") + std::to_string(cfg) + "," + std::to_string(start_mode) + "," + pk + "," + fw +
           ")");
    // Copied by value: the caller's table need only live as long as this call.
    g->cbs = *cbs;
    g->start_mode = start_mode;
    return g->result("soc_init");
}
op_ret f_nw_stat(gw_nw_stat_cb cb, uint32_t s) {
    g->add("nw_stat(" + std::to_string(s) + ")");
    g->nw_cb = cb;
    g->nw_interval = s;
    return 0;
}
op_ret f_lan(int mode) {
    g->add("lan(" + std::to_string(mode) + ")");
    return g->result("lan");
}
op_ret f_wifi_cfg(const char *ssid, const char *pw, const char *token) {
    g->add(std::string("wifi_cfg(") + (ssid ? ssid : "null") + "," + (pw ? pw : "null") + "," +
           (token ? token : "null") + ")");
    return g->result("wifi_cfg");
}
void f_hooks(mqc_permit_hook p, mqc_extra_rows_hook r) {
    g->add("camera_hooks");
    g->permit = p;
    g->rows = r;
}
void f_reset(gw_reset_handler h) {
    g->add("reset_handler");
    g->reset = h;
}
// Keeps only the first record; how many there were is seen in the text of the call.
op_ret f_dp_async(const char *dev, const obj_dp_rec *recs, uint32_t cnt, uint32_t flags) {
    g->add(std::string("dp_async(") + (dev ? dev : "null") + "," + std::to_string(cnt) + ")");
    g->dps.push_back(recs[0]);
    // Types other than 2 push an empty text, so that an index into dp_texts matches the same index
    // into dps.
    g->dp_texts.push_back(recs[0].type == 2 ? recs[0].value.dp_str : "");
    g->flags.push_back(flags);
    return 0;
}
// Adds nothing to dp_texts, so after a synchronous report the indexes of dps and dp_texts no
// longer match.
op_ret f_dp_sync(const char *dev, const obj_dp_rec *recs, uint32_t cnt, uint32_t timeout, uint32_t flags) {
    g->add(std::string("dp_sync(") + (dev ? dev : "null") + "," + std::to_string(cnt) + "," +
           std::to_string(timeout) + ")");
    g->dps.push_back(recs[0]);
    g->flags.push_back(flags);
    return 0;
}
op_ret f_dp_raw(const char *dev, uint8_t id, const uint8_t *data, uint32_t len, uint32_t timeout) {
    (void)data;
    // The bytes themselves are not recorded, only their number, so a test on this call says
    // nothing about the content.
    g->add(std::string("dp_raw(") + (dev ? dev : "null") + "," + std::to_string(id) + "," + std::to_string(len) +
           "," + std::to_string(timeout) + ")");
    return 0;
}
op_ret f_progress(uint32_t percent, const char *dev, uint8_t channel) {
    (void)channel;
    // Recorded before the scripted result is looked up: a send that fails still counts as one that
    // was tried.
    g->add(std::string("progress(") + std::to_string(percent) + "," + (dev ? dev : "null") + ")");
    g->percents.push_back(percent);
    return g->result("progress");
}
// Answers with an empty object, even beside a scripted error, and never touches the clock. A
// forced time request can therefore succeed here and still leave the device unsynced.
op_ret f_timer_cnt(uint32_t, cJSON **res) {
    g->add("timer_cnt");
    *res = cJSON_CreateObject();
    return g->result("timer_cnt");
}
op_ret f_token(cJSON **res) {
    g->add("token_create");
    *res = g->token_answer;
    // The answer now belongs to the caller. Without this line TearDown would delete the same
    // object a second time, and a second request would get a stale pointer.
    g->token_answer = nullptr;
    return g->result("token_create");
}
// Only the password may be null here; a null ssid or token would break the building of the text.
op_ret f_thing(const char *ssid, const char *pw, const char *token, uint32_t t) {
    g->add(std::string("thing(") + ssid + "," + (pw ? pw : "null") + "," + token + "," + std::to_string(t) + ")");
    return 0;
}
op_ret f_rept(uint32_t proto, const char *data) {
    g->add("rept(" + std::to_string(proto) + "," + data + ")");
    return g->result("rept");
}

// Filled by position, so the order has to follow the members of ipc_api_backend. A new member
// there needs its function at the same place here.
const ipc_api_backend kRecording = {
    f_init_params, f_log_report_init, f_base_if, f_soc_init, f_nw_stat,  f_lan,      f_wifi_cfg, f_hooks, f_reset,
    f_dp_async,    f_dp_sync,         f_dp_raw,  f_progress, f_timer_cnt, f_token, f_thing,    f_rept,
};

// ---- Application callbacks -------------------------------------------------

std::vector<std::string> g_app;
// These callbacks serve in two ways: their addresses are compared with the gateway's slots, and
// their entries in g_app show which one ran and with what argument.
void app_dp(const void *) { g_app.push_back("dp"); }
void app_raw(const void *) { g_app.push_back("raw"); }
void app_query(const void *) { g_app.push_back("query"); }
void app_status(uint8_t s) { g_app.push_back("status " + std::to_string(s)); }
void app_upgrade(const fw_ug *) { g_app.push_back("upgrade"); }
void app_reset(int t) { g_app.push_back("reset " + std::to_string(t)); }
void app_restart(void) { g_app.push_back("restart"); }

// A complete, valid start record, which the tests then spoil one field at a time.
IpcSdkInitParam make_param() {
    IpcSdkInitParam p;
    // Clears the whole record first, so each text field is zero up to its end and the members not
    // set below are zero too.
    std::memset(&p, 0, sizeof p);
    std::strcpy(p.storage_path, "/DeviceInfo/kova/");
    std::strcpy(p.product_key, "pk00000000000001");
    std::strcpy(p.uuid, "kova-uuid-000000000000001");
    std::strcpy(p.auth_key, "authkey0000000000000000000000001");
    std::strcpy(p.firmware_version, "2.2.16");
    std::strcpy(p.device_name, "kova_ipc");
    p.dp_cmd_cb = app_dp;
    p.raw_dp_cmd_cb = app_raw;
    p.dp_query_cb = app_query;
    p.net_status_cb = app_status;
    p.upgrade_cb = app_upgrade;
    p.reset_cb = app_reset;
    p.restart_cb = app_restart;
    return p;
}

// Runs the SDK's calls against kRecording instead of the cloud layer. SetUp points g at this
// test's record before it installs the table, and TearDown goes the other way round. GoogleTest
// builds a new fixture for each test, so no recorded calls or scripted results carry over.
class IpcApi : public testing::Test {
protected:
    void SetUp() override {
        g = &rec_;
        g_app.clear();
        // The SDK keeps its state outside the fixture, so it has to be reset here for each test.
        ipc_api_test_reset();
        ipc_api_test_set_backend(&kRecording);
    }
    void TearDown() override {
        // The table must be gone before g becomes null, since its functions use g without a check.
        ipc_api_test_set_backend(nullptr);
        // Frees an answer that no call fetched; cJSON_Delete does nothing on null.
        cJSON_Delete(rec_.token_answer);
        g = nullptr;
    }
    // Returns a copy made under the lock, so the caller can index and compare it without holding
    // the lock.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lk(rec_.mu);
        return rec_.calls;
    }
    // Empties the list of calls only. Scripted results, data points, flags and percents stay and
    // must be cleared by hand where a test depends on them.
    void clear() {
        std::lock_guard<std::mutex> lk(rec_.mu);
        rec_.calls.clear();
    }

    Rec rec_;
    kova_test::TempBoardRoot root_;
};

using Calls = std::vector<std::string>;

// ---- Start-up --------------------------------------------------------------

TEST_F(IpcApi, InitCopiesTheRecordAndStartsTheCloudLayerParameters) {
    EXPECT_EQ(kova_ipc_init_sdk(nullptr), -2);
    EXPECT_TRUE(calls().empty());

    IpcSdkInitParam p = make_param();
    ASSERT_EQ(kova_ipc_init_sdk(&p), 0);
    EXPECT_EQ(calls(), (Calls{"init_params(/DeviceInfo/kova/,arm-buildroot-linux-uclibcgnueabihf-soc,/DeviceInfo/kova/)",
                              "log_report_init"}));

    // The copy is the SDK's own: the caller's record may go.
    std::memset(&p, 0x55, sizeof p);
    clear();
    ASSERT_EQ(kova_ipc_start_sdk(1, nullptr), 0);
    EXPECT_EQ(calls()[0], "base_if(kova-uuid-000000000000001,authkey0000000000000000000000001,null,null)");

    // The cloud layer's refusal comes back; a text field without its end
    // is refused before anything is handed on.
    clear();
    rec_.results = {{"init_params", -936}};
    p = make_param();
    EXPECT_EQ(kova_ipc_init_sdk(&p), -936);
    // One call only: after the refusal log_report_init is not reached.
    EXPECT_EQ(calls().size(), 1u);
    clear();
    // Fills the field to its last byte, so no terminator is left. The result is -2 and not the
    // -936 still scripted, which shows that the SDK's own check refused it.
    std::memset(p.auth_key, 'a', sizeof p.auth_key);
    EXPECT_EQ(kova_ipc_init_sdk(&p), -2);
    EXPECT_TRUE(calls().empty());
}

// The start record holds a path of 64 characters, the cloud layer's record
// 63: a path that the cloud layer would get cut is refused whole, before
// anything is handed on.
TEST_F(IpcApi, InitRefusesAStoragePathTheCloudLayerCannotHoldWhole) {
    struct Row {
        size_t length;
        int result;
    };
    for (const Row &r : {Row{1, 0}, Row{62, 0}, Row{63, 0}, Row{64, -2}}) {
        SCOPED_TRACE(r.length);
        clear();
        ipc_api_test_reset();
        ipc_api_test_set_backend(&kRecording);
        IpcSdkInitParam p = make_param();
        // The length counts the leading slash: a row of 64 is "/" and 63 times 'd', a row of 1 is
        // the slash alone.
        const std::string path = "/" + std::string(r.length - 1, 'd');
        // Needed because memcpy brings no terminator. Without the clearing, the one-character path
        // would still carry the tail of the path from make_param.
        std::memset(p.storage_path, 0, sizeof p.storage_path);
        std::memcpy(p.storage_path, path.data(), path.size());
        EXPECT_EQ(kova_ipc_init_sdk(&p), r.result);
        if (r.result != 0) {
            EXPECT_TRUE(calls().empty());
            continue;
        }
        ASSERT_FALSE(calls().empty());
        EXPECT_EQ(calls()[0], "init_params(" + path + ",arm-buildroot-linux-uclibcgnueabihf-soc," + path + ")");
    }
}

TEST_F(IpcApi, StartHandsTheIdentityOnFirstThenStartsTheGatewayInOrder) {
    IpcSdkInitParam p = make_param();
    ASSERT_EQ(kova_ipc_init_sdk(&p), 0);
    // The ssid and password are null in every mode, also in mode 2, whose Wi-Fi data goes through
    // wifi_cfg at the end.
    const std::string base = "base_if(kova-uuid-000000000000001,authkey0000000000000000000000001,null,null)";
    const struct {
        // Mode 0 reaches soc_init as start mode 1, while modes 1 and 2 both reach it as 0. Mode 2
        // differs from mode 1 only by the wifi_cfg call at the end, the one place where the token
        // is used.
        int mode;
        const char *token;
        op_ret ret;
        Calls calls;
    } rows[] = {
        // Mode 3: the identity still goes, then the refusal.
        {3, "tok", -2, {base}},
        {-1, "tok", -2, {base}},
        {0, "tok", 0,
         {base, "camera_hooks", "reset_handler", "soc_init(0,1,pk00000000000001,2.2.16)", "nw_stat(5)", "lan(0)"}},
        {1, "tok", 0,
         {base, "camera_hooks", "reset_handler", "soc_init(0,0,pk00000000000001,2.2.16)", "nw_stat(5)", "lan(0)"}},
        {2, "AY12345678abcd", 0,
         {base, "camera_hooks", "reset_handler", "soc_init(0,0,pk00000000000001,2.2.16)", "nw_stat(5)", "lan(0)",
          "wifi_cfg(kova,kova,AY12345678abcd)"}},
    };
    for (const auto &r : rows) {
        clear();
        EXPECT_EQ(kova_ipc_start_sdk(r.mode, r.token), r.ret) << r.mode;
        // Compares the whole list, so a call too many or in another order fails as well. One init
        // serves all five starts.
        EXPECT_EQ(calls(), r.calls) << r.mode;
    }

    // The application's callbacks sit in the gateway's slots in order; the
    // gateway's int status reaches the application as its byte.
    EXPECT_EQ(rec_.cbs.gw_ug_cb, app_upgrade);
    EXPECT_EQ(rec_.cbs.gw_reset_cb, app_reset);
    EXPECT_EQ(rec_.cbs.dev_obj_dp_cb, app_dp);
    EXPECT_EQ(rec_.cbs.dev_raw_dp_cb, app_raw);
    EXPECT_EQ(rec_.cbs.dev_dp_query_cb, app_query);
    EXPECT_EQ(rec_.cbs.dev_ug_cb, nullptr);
    // An ASSERT, as the next line calls through the pointer.
    ASSERT_NE(rec_.cbs.gw_status_cb, nullptr);
    // This slot holds a function of the SDK's own, so it is tested by calling it and not by its
    // address: GNS_CLOUD is 7 and arrives as "status 7".
    rec_.cbs.gw_status_cb(GNS_CLOUD);
    EXPECT_EQ(g_app, (std::vector<std::string>{"status 7"}));
    // The network status callback, in contrast, is the application's function itself, handed on
    // unchanged.
    EXPECT_EQ(rec_.nw_cb, app_status);
    // The camera's MQTT hooks and reset clean-up are the camera's own.
    EXPECT_EQ(rec_.permit, iot_permit_mqtt_connect_cb);
    EXPECT_EQ(rec_.rows, iot_register_extra_mqt_cb);
    EXPECT_EQ(rec_.reset, iot_gw_reset_cb);
}

TEST_F(IpcApi, StartReturnsTheFailingCallsError) {
    IpcSdkInitParam p = make_param();
    ASSERT_EQ(kova_ipc_init_sdk(&p), 0);
    rec_.results = {{"soc_init", -936}};
    clear();
    EXPECT_EQ(kova_ipc_start_sdk(2, "tok"), -936);
    // The start stops at the failing call: nw_stat, lan and wifi_cfg would follow, and none of
    // them ran.
    EXPECT_EQ(calls().back(), "soc_init(0,0,pk00000000000001,2.2.16)");
    rec_.results = {{"lan", -3}};
    clear();
    EXPECT_EQ(kova_ipc_start_sdk(2, "tok"), -3);
    // Mode 2 would go on to wifi_cfg, so lan as the last call shows that the Wi-Fi data is not
    // handed on after a failed lan start.
    EXPECT_EQ(calls().back(), "lan(0)");
    // A failing Wi-Fi configuration of mode 2 does not fail the start.
    rec_.results = {{"wifi_cfg", -2}};
    EXPECT_EQ(kova_ipc_start_sdk(2, "tok"), 0);
}

// ---- Upgrade progress ------------------------------------------------------

TEST_F(IpcApi, ProgressReportsAreThrottledOnTheClock) {
    // This clock moves only when told to, so the limits in time are met exactly and the test never
    // sleeps.
    kova_test::FakeClock clock;
    const struct {
        // The steps add up over the rows: 30 is sent at 600 ms, 32 comes at 1700 ms and 33 at 2700
        // ms, which is 1.1 and 2.1 seconds after 30.
        uint32_t advance_ms; // before the report
        uint32_t percent;
        op_ret ret;
        // Needed beside ret, because a dropped report returns 0 just like one that was sent.
        bool sent;
    } rows[] = {
        {0, 10, 0, true},     // the first goes out
        {300, 12, 0, false},  // +2 within a second: dropped
        {300, 30, 0, true},   // +20: goes out
        {100, 31, 0, false},  // +1: dropped
        {1000, 32, 0, false}, // 1 s after 30: still dropped
        {1000, 33, 0, true},  // 2 s after 30: goes out
        {0, 38, 0, false},    // +5
        {0, 95, 0, true},     // +57
        {0, 96, 0, true},     // above 94 and higher
        {0, 96, 0, false},    // the same
        {0, 50, 0, true},     // lower
        {0, 100, 0, true},
        {0, 101, -1, false},  // refused
    };
    for (const auto &r : rows) {
        clock.advance_ms(r.advance_ms);
        // The count from before the call tells a report sent now from those of earlier rows, as
        // percents is never cleared here.
        const size_t before = rec_.percents.size();
        EXPECT_EQ(kova_ipc_upgrade_progress_report(r.percent), r.ret) << r.percent;
        EXPECT_EQ(rec_.percents.size() > before, r.sent) << r.percent;
    }
    EXPECT_EQ(rec_.percents, (std::vector<uint32_t>{10, 30, 33, 95, 96, 50, 100}));
    // A failed send is only logged.
    rec_.results = {{"progress", -916}};
    // The last percent sent was 100, and a lower one goes out, so the report of 20 does reach the
    // scripted -916 and is not dropped by the throttle.
    clock.advance_ms(5000);
    EXPECT_EQ(kova_ipc_upgrade_progress_report(20), 0);
}

// ---- Identity and data points ---------------------------------------------

TEST_F(IpcApi, DeviceIdFitsExactlyWithoutTerminator) {
    gw_cntl *gw = get_gw_cntl();
    std::strcpy(gw->gw_if.id, "kvdev0000000000042");
    // The length of the id above without its terminator; the two have to be changed together.
    const int32_t n = 18;
    const struct {
        int32_t len;
        op_ret ret;
    } rows[] = {{n + 5, 0}, {n, 0}, {n - 1, -2}, {0, -2}, {-1, -2}};
    for (const auto &r : rows) {
        char buf[64];
        // Fills the buffer with a mark, so that a byte written past the id, or by a refused call,
        // can be seen.
        std::memset(buf, '#', sizeof buf);
        int32_t len = r.len;
        EXPECT_EQ(kova_ipc_get_device_id(buf, &len), r.ret) << r.len;
        if (r.ret == 0) {
            // The length goes both ways: it brings the room in and takes the used size out, so 23
            // becomes 18.
            EXPECT_EQ(len, n);
            EXPECT_EQ(std::string(buf, n), "kvdev0000000000042");
            EXPECT_EQ(buf[n], '#') << "no terminator";
        } else {
            EXPECT_EQ(buf[0], '#');
        }
    }
    int32_t len = 4;
    EXPECT_EQ(kova_ipc_get_device_id(nullptr, &len), -2);
    char b[4];
    EXPECT_EQ(kova_ipc_get_device_id(b, nullptr), -2);
}

TEST_F(IpcApi, DataPointValuesAreReadByType) {
    // 0xFFFFFFF6 is 2^32 - 10, which read as a signed 32-bit number is -10. That row fails if the
    // value is carried as unsigned.
    const uint32_t one = 1, big = 0xFFFFFFF6u, bits = 0x5;
    const struct {
        const char *name;
        uint32_t type;
        // What it points to depends on the type: a 32-bit number for types 0, 1 and 4, a text for
        // 2 and 3. An enum therefore comes as decimal text, "12", and is turned into the number
        // 12.
        const void *value;
        op_ret ret;
        int32_t want; // the number handed on
    } rows[] = {
        {"bool", 0, &one, 0, 1},
        {"value (signed)", 1, &big, 0, -10},
        {"string", 2, "hello", 0, 0},
        {"enum 12", 3, "12", 0, 12},
        {"bitmap", 4, &bits, 0, 5},
        {"type 5", 5, &one, -1, 0},
        {"null value", 1, nullptr, -1, 0},
        {"enum not a number", 3, "x1", -2, 0},
        {"enum with trailing text", 3, "12a", -2, 0},
        {"enum negative", 3, "-1", -2, 0},
        {"enum empty", 3, "", -2, 0},
    };
    for (const auto &r : rows) {
        rec_.dps.clear();
        rec_.dp_texts.clear();
        EXPECT_EQ(kova_ipc_dp_report(nullptr, 110, r.type, r.value, 1), r.ret) << r.name;
        if (r.ret != 0) {
            // A refused value must not reach the cloud layer at all, not even as a zero.
            EXPECT_TRUE(rec_.dps.empty()) << r.name;
            continue;
        }
        ASSERT_EQ(rec_.dps.size(), 1u) << r.name;
        EXPECT_EQ(rec_.dps[0].dpid, 110);
        EXPECT_EQ(rec_.dps[0].type, r.type);
        EXPECT_EQ(rec_.dps[0].time_stamp, 0u);
        if (r.type == 2) {
            EXPECT_EQ(rec_.dp_texts[0], "hello");
        } else {
            // Bool, enum and bitmap are read through dp_value too, so the test relies on those
            // types leaving their number there as well.
            EXPECT_EQ(rec_.dps[0].value.dp_value, r.want) << r.name;
        }
    }
    // Send-now, filtered and waiting variants.
    rec_.flags.clear();
    clear();
    EXPECT_EQ(kova_ipc_dp_report("sub1", 101, 0, &one, 1), 0);
    EXPECT_EQ(kova_ipc_dp_report_async(nullptr, 101, 0, &one, 1), 0);
    EXPECT_EQ(kova_ipc_dp_report_sync(nullptr, 101, 0, &one, 1, 5), 0);
    const uint8_t raw[3] = {1, 2, 3};
    EXPECT_EQ(kova_ipc_dp_report_raw_sync(nullptr, 115, raw, 3, 5), 0);
    EXPECT_EQ(calls(), (Calls{"dp_async(sub1,1)", "dp_async(null,1)", "dp_sync(null,1,5)", "dp_raw(null,115,3,5)"}));
    // Three flags for four calls, since the raw report carries none. The plain and the waiting
    // report give 1 and the asynchronous one 0, although all three are passed the same 1 as value
    // count argument's neighbour.
    EXPECT_EQ(rec_.flags, (std::vector<uint32_t>{1, 0, 1}));
}

// ---- Memory summary ----------------------------------------------------------

const char kOldKernel[] =
    "MemTotal:        60000 kB\n"
    "MemFree:         20000 kB\n"
    "MemShared:           0 kB\n"
    "Buffers:          1000 kB\n"
    "Cached:           5000 kB\n"
    "SwapCached:          0 kB\n";
// Expected is 20000 + 7000 = 27000. Buffers and MemAvailable do not count, and the 123 of
// SwapCached must not be taken for Cached.
const char kCurrentKernel[] =
    "MemTotal:        60000 kB\n"
    "MemFree:         20000 kB\n"
    "MemAvailable:    30000 kB\n"
    "Buffers:          1000 kB\n"
    "Cached:           7000 kB\n"
    "SwapCached:        123 kB\n"
    "Active:          15212 kB\n";
// Here the figures are bytes: free 20480000 plus cached 5120000 is 25600000, and divided by 1024
// that is 25000 kB, the same as for the old kernel's text.
const char kTableForm[] =
    "        total:    used:    free:  shared: buffers:  cached:\n"
    "Mem:  61440000 40960000 20480000        0  1024000  5120000\n"
    "Swap:        0        0        0\n";

TEST_F(IpcApi, FreeRamIsFreePlusCachedOfEveryKernelForm) {
    const struct {
        const char *name;
        const char *text;
        op_ret ret;
        // Missing pieces are not equal: without a Cached line the result is MemFree alone, here
        // 40, but when no free figure can be read the call fails with -1.
        uint32_t kb;
    } rows[] = {
        {"old kernel", kOldKernel, 0, 25000},
        // "MemAvailable:" third: cached still found (was MemFree alone).
        {"current kernel", kCurrentKernel, 0, 27000},
        {"table form in bytes", kTableForm, 0, 25000},
        {"no cached line", "MemTotal: 100 kB\nMemFree: 40 kB\n", 0, 40},
        {"cached key only as prefix", "MemTotal: 100 kB\nMemFree: 40 kB\nSwapCached: 9 kB\n", 0, 40},
        {"garbage", "hello\nworld\n", -1, 0},
        {"empty", "", -1, 0},
        {"table cut short", "x\nMem: 1 2 3\n", -1, 0},
    };
    for (const auto &r : rows) {
        // Replaces the file under the temporary root, which is where the call reads it, so the
        // machine's own /proc is not involved.
        root_.write("/proc/meminfo", r.text);
        uint32_t kb = 0xDEAD;
        EXPECT_EQ(kova_ipc_get_free_ram(&kb), r.ret) << r.name;
        if (r.ret == 0) {
            EXPECT_EQ(kb, r.kb) << r.name;
        }
    }
    // The board's own summary, and no file at all.
    kova_test::TempBoardRoot fresh;
    uint32_t kb = 0;
    // The file under root_ still holds the cut table, which gave -1. Success here shows that the
    // newer root is the one in use.
    EXPECT_EQ(kova_ipc_get_free_ram(&kb), 0);
    EXPECT_EQ(kb, 14236u + 11876u);
    std::filesystem::remove(fresh.host("/proc/meminfo"));
    EXPECT_EQ(kova_ipc_get_free_ram(&kb), -1);
    EXPECT_EQ(kova_ipc_get_free_ram(nullptr), -2);
}

// ---- Wi-Fi hand-over -------------------------------------------------------

TEST_F(IpcApi, DirectConnectActsOnceUntilTheQrCodeFlagIsCleared) {
    ipc_test::start_capture();
    ipc_test::clear_log();
    // Each of these is too long to be accepted. For the ssid, 33 is one more than the 32 bytes
    // that Wi-Fi allows.
    const std::string long_ssid(33, 's'), long_pw(65, 'p'), long_token(64, 't');
    const struct {
        const char *name;
        std::string json;
        // -802 stands for text that does not parse, -803 for JSON whose members are missing, of
        // the wrong type, empty or too long. Only the password may be left out or empty, and it is
        // then handed on as null.
        op_ret ret;
        const char *call; // the configuration handed on, or null
    } rows[] = {
        {"not JSON", "{\"s\":", -802, nullptr},
        {"no token", R"({"s":"home"})", -803, nullptr},
        {"no ssid", R"({"t":"AY1234"})", -803, nullptr},
        {"ssid a number", R"({"s":5,"t":"AY1234"})", -803, nullptr},
        {"token null", R"({"s":"home","t":null})", -803, nullptr},
        {"empty ssid", R"({"s":"","t":"AY1234"})", -803, nullptr},
        {"ssid too long", "{\"s\":\"" + long_ssid + "\",\"t\":\"AY1234\"}", -803, nullptr},
        {"token too long", "{\"s\":\"home\",\"t\":\"" + long_token + "\"}", -803, nullptr},
        {"password a number", R"({"s":"home","t":"AY1234","p":12345678})", -803, nullptr},
        {"password too long", "{\"s\":\"home\",\"t\":\"AY1234\",\"p\":\"" + long_pw + "\"}", -803, nullptr},
        {"empty password", R"({"s":"home","t":"AY1234","p":""})", 0, "wifi_cfg(home,null,AY1234)"},
        {"upper-case members", R"({"S":"home","T":"AY1234","P":"secret99"})", 0, "wifi_cfg(home,secret99,AY1234)"},
    };
    for (const auto &r : rows) {
        // Clears the flag before each row. Without it, the last row would be answered with 0
        // unread, because the row before it was accepted.
        ASSERT_EQ(kova_ipc_qrcode_recon_init(), 0);
        clear();
        EXPECT_EQ(kova_ipc_direct_connect(r.json.c_str(), 0), r.ret) << r.name;
        // Exactly one configuration or none: a refused code must not hand on the part that was
        // valid.
        EXPECT_EQ(calls(), r.call ? Calls{r.call} : Calls{}) << r.name;
    }
    // Neither the password nor the token reaches the log.
    EXPECT_TRUE(ipc_test::logged("data format error"));
    // The match just above shows that the capture works; on an empty log these two checks would
    // pass without proving anything.
    EXPECT_FALSE(ipc_test::logged("secret99")) << ipc_test::log_text();
    EXPECT_FALSE(ipc_test::logged("AY1234")) << ipc_test::log_text();
    // Once accepted, further credentials are not looked at until the flag
    // is cleared.
    clear();
    EXPECT_EQ(kova_ipc_direct_connect(R"({"s":"other","t":"AY9"})", 0), 0);
    // Even text that is not JSON gets 0 now, which shows that it is not parsed while the flag is
    // set.
    EXPECT_EQ(kova_ipc_direct_connect("not json", 0), 0);
    EXPECT_TRUE(calls().empty());
    // With 1 as the second argument the answer is -2, although the flag is still set and the two
    // calls before got 0.
    EXPECT_EQ(kova_ipc_direct_connect(R"({"s":"other","t":"AY9"})", 1), -2);
    EXPECT_EQ(kova_ipc_qrcode_recon_init(), 0);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_PROD_TEST);
    EXPECT_EQ(kova_ipc_direct_connect(R"({"s":"other","t":"AY9"})", 0), 0);
    EXPECT_EQ(calls(), (Calls{"wifi_cfg(other,null,AY9)"}));
    // Credentials the configuration refuses (a pass phrase the station
    // cannot join with) are answered with its error, and the code the owner
    // shows next, with the right pass phrase, is taken.
    ASSERT_EQ(kova_ipc_qrcode_recon_init(), 0);
    clear();
    // The recording table does not judge the pass phrase, so the refusal is scripted. "door123"
    // has 7 characters, one fewer than a WPA pass phrase needs.
    rec_.results = {{"wifi_cfg", -2}};
    EXPECT_EQ(kova_ipc_direct_connect(R"({"s":"home","t":"AY9","p":"door123"})", 0), -2);
    rec_.results.clear();
    EXPECT_EQ(kova_ipc_direct_connect(R"({"s":"home","t":"AY9","p":"door1234"})", 0), 0);
    // Two entries show that the refused attempt did not set the flag; otherwise the second call
    // would return 0 without handing anything on.
    EXPECT_EQ(calls(), (Calls{"wifi_cfg(home,door123,AY9)", "wifi_cfg(home,door1234,AY9)"}));
}

TEST_F(IpcApi, ThingConfigTakesTheStoredOrAFreshToken) {
    ipc_test::start_capture();
    ipc_test::clear_log();
    gw_cntl *gw = get_gw_cntl();
    // The stored values differ from the arguments used below, so each recorded call shows where
    // its values came from.
    std::strcpy(gw->gw_wsm.ssid, "stored");
    std::strcpy(gw->gw_wsm.passwd, "storedpw");
    std::strcpy(gw->gw_wsm.token, "tok12345");
    std::strcpy(gw->gw_wsm.region, "AY");
    // Null for ssid and password selects the stored ones; the third argument, 0, keeps the stored
    // token.
    EXPECT_EQ(kova_ipc_thing_config_start(nullptr, nullptr, 0, 60), 0);
    EXPECT_EQ(kova_ipc_thing_config_start("home", "pw", 0, 30), 0);
    rec_.token_answer = cJSON_Parse(R"({"token":"fresh999"})");
    // With 1 as the third argument a token is fetched first and the stored region put before it:
    // "AY" and "fresh999" give "AYfresh999". The stored token is used as it stands, with no region
    // added.
    EXPECT_EQ(kova_ipc_thing_config_start("home", "pw", 1, 30), 0);
    EXPECT_EQ(calls(), (Calls{"thing(stored,storedpw,tok12345,60)", "thing(home,pw,tok12345,30)", "token_create",
                              "thing(home,pw,AYfresh999,30)"}));
    // The cloud's answer without a token, or with a number, or an error.
    for (const char *answer : {R"({"other":"x"})", R"({"token":5})"}) {
        clear();
        rec_.token_answer = cJSON_Parse(answer);
        EXPECT_EQ(kova_ipc_thing_config_start("home", "pw", 1, 30), -802) << answer;
        // Without a usable token the configuration is not started; there is no falling back to the
        // stored token.
        EXPECT_EQ(calls(), Calls{"token_create"});
    }
    // No answer was set, so f_token hands out null beside the error, and the error comes back
    // unchanged.
    rec_.results = {{"token_create", -7}};
    EXPECT_EQ(kova_ipc_thing_config_start("home", "pw", 1, 30), -7);
    // A long token is cut to 63 characters.
    rec_.results.clear();
    clear();
    rec_.token_answer = cJSON_CreateObject();
    cJSON_AddStringToObject(rec_.token_answer, "token", std::string(100, 'z').c_str());
    EXPECT_EQ(kova_ipc_thing_config_start("home", "pw", 1, 30), 0);
    // The region counts towards the 63 characters: 2 for "AY" leave 61 of the 100 'z'. Entry 0 is
    // the token request.
    EXPECT_EQ(calls()[1], "thing(home,pw,AY" + std::string(61, 'z') + ",30)");
    EXPECT_FALSE(ipc_test::logged("storedpw")) << ipc_test::log_text();
    EXPECT_FALSE(ipc_test::logged("fresh999")) << ipc_test::log_text();
}

TEST_F(IpcApi, SmallCallsCheckTheirArguments) {
    // Both ends of the range, 100 and 2000, are still accepted; one step outside gives -4.
    EXPECT_EQ(kova_ipc_set_channel_dwell_time(99), -4);
    EXPECT_EQ(kova_ipc_set_channel_dwell_time(100), 0);
    EXPECT_EQ(kova_ipc_set_channel_dwell_time(2000), 0);
    EXPECT_EQ(kova_ipc_set_channel_dwell_time(2001), -4);

    uint8_t hb[4] = {9, 9, 9, 9};
    // The data takes two bytes, so room for one is refused, and the check below shows that nothing
    // was written.
    uint32_t len = 1;
    EXPECT_EQ(kova_ipc_get_heartbeat_data(hb, &len), -2);
    EXPECT_EQ(hb[0], 9);
    len = 4;
    EXPECT_EQ(kova_ipc_get_heartbeat_data(hb, &len), 0);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(hb[0], 0xF0);
    EXPECT_EQ(hb[1], 0x00);
    // The size reported is 2, and the bytes after that are left as they were even though there was
    // room for 4.
    EXPECT_EQ(hb[2], 9);
    EXPECT_EQ(kova_ipc_get_heartbeat_data(nullptr, &len), -2);

    uint32_t t;
    int32_t z;
    EXPECT_EQ(kova_ipc_get_service_time(nullptr, &z), -2);
    EXPECT_EQ(kova_ipc_get_service_time(&t, nullptr), -2);
    EXPECT_EQ(kova_ipc_get_utc_time(nullptr), -2);
    EXPECT_EQ(kova_ipc_get_local_time(0, nullptr), -2);
    EXPECT_EQ(kova_ipc_check_in_dls(0, nullptr), -2);
    EXPECT_EQ(kova_ipc_upgrade_progress_status(nullptr, 5, 1), -2);
}

TEST_F(IpcApi, ReportsOfProtocols303And305) {
    gw_cntl *gw = get_gw_cntl();
    std::strcpy(gw->gw_if.id, "kvdev0000000000042");
    EXPECT_EQ(kova_ipc_report_p2p_msg(), 0);
    EXPECT_EQ(kova_ipc_report_living_msg(7, 0), 0);
    rec_.results = {{"rept", -916}};
    // A failed publication is only logged.
    EXPECT_EQ(kova_ipc_report_living_msg(8, 0), 0);
    EXPECT_EQ(kova_ipc_report_p2p_msg(), 0);
    // Unlike the two reports above, this call passes the failure on to its caller.
    EXPECT_EQ(kova_ipc_mqtt_report_data(43, "{}"), -916);
    // The failed publications are listed too, as f_rept records a call before it returns the
    // scripted result. The first argument of kova_ipc_report_living_msg appears as error_code.
    EXPECT_EQ(calls(), (Calls{R"(rept(303,{"cmd":"startup_notify"}))",
                              R"(rept(305,{"type":"echo_chrome_warn","devId":"kvdev0000000000042","error_code":7}))",
                              R"(rept(305,{"type":"echo_chrome_warn","devId":"kvdev0000000000042","error_code":8}))",
                              R"(rept(303,{"cmd":"startup_notify"}))", "rept(43,{})"}));
}

// ---- Time on the replaced clock -------------------------------------------

TEST_F(IpcApi, TimeCallsFollowTheClockZoneAndDaylightSaving) {
    kova_test::FakeClock clock(1000000000ull, 1700000000ull * 1000000000ull);
    // The 1 marks the time as coming from the cloud; without that mark kova_ipc_get_service_time
    // below would return -1.
    uni_time_set_posix(1700000000u, 1);
    ASSERT_EQ(__get_time_zone("+02:00"), 0);
    // Runs from 100 seconds before the set time to an hour after it, so "now" lies inside. The
    // later checks at +7200 and +3601 seconds lie outside, the second by a single second.
    const sum_zone_t dst[] = {{1700000000u - 100, 1700000000u + 3600}};
    ASSERT_EQ(uni_set_sum_zone_tbl(dst, 1), 0);

    uint32_t t = 0;
    int32_t z = 0;
    EXPECT_EQ(kova_ipc_get_service_time(&t, &z), 0);
    EXPECT_EQ(t, 1700000000u);
    // The zone alone, 2 x 3600 seconds. The summer hour is not part of it, though the interval is
    // active; with it the value would be 10800.
    EXPECT_EQ(z, 7200);
    IpcSdkTime tm{};
    ASSERT_EQ(kova_ipc_get_utc_tm(&tm), 0);
    // 2023-11-14 22:13:20 UTC, a Tuesday.
    EXPECT_EQ(tm.tm_year, 2023);
    // Months count from 1 and the year is written in full, unlike the C library's struct tm, where
    // this would be 10 and 123.
    EXPECT_EQ(tm.tm_mon, 11);
    EXPECT_EQ(tm.tm_mday, 14);
    EXPECT_EQ(tm.tm_hour, 22);
    EXPECT_EQ(tm.tm_wday, 2);
    // Zone +2 and the summer hour once: 01:13 on the 15th.
    ASSERT_EQ(kova_ipc_get_local_time_dls(&tm), 0);
    EXPECT_EQ(tm.tm_mday, 15);
    EXPECT_EQ(tm.tm_hour, 1);
    // Outside the interval: zone only.
    ASSERT_EQ(kova_ipc_get_local_time(1700000000u + 7200, &tm), 0);
    // 22:13:20 UTC plus two hours is 00:13:20, and the zone makes it 02:13:20. With the summer
    // hour it would be 3.
    EXPECT_EQ(tm.tm_hour, 2);
    // Neither 0 nor 1, so a call that left the result unwritten would be noticed.
    uint32_t in = 9;
    EXPECT_EQ(kova_ipc_check_in_dls(1700000000u, &in), 0);
    EXPECT_EQ(in, 1u);
    EXPECT_EQ(kova_ipc_check_in_dls(1700000000u + 3601, &in), 0);
    EXPECT_EQ(in, 0u);

    // Set by the application: the clock moves, but is not taken as the
    // cloud's.
    uni_time_test_clear_sync();
    ASSERT_NE(uni_time_check_sync(), 0);
    EXPECT_EQ(kova_ipc_set_service_time(1800000000u), 0);
    EXPECT_EQ(kova_ipc_get_service_time(&t, &z), -1);
    // The time is filled in even though the result is -1, so the error means "not from the cloud"
    // and not "no value".
    EXPECT_EQ(t, 1800000000u);
    // The plain UTC call does not ask where the time came from and returns 0 here.
    EXPECT_EQ(kova_ipc_get_utc_time(&t), 0);
    EXPECT_EQ(t, 1800000000u);
    // The table is global and the fixture's TearDown does not clear it, so it would shift local
    // times in later tests.
    uni_set_sum_zone_tbl(nullptr, 0);
}

TEST_F(IpcApi, ForcedServiceTimeAsksTheCloudOnlyWhenNotSynced) {
    kova_test::FakeClock clock;
    uni_time_set_posix(1700000000u, 1);
    uint32_t t = 0;
    int32_t z = 0;
    EXPECT_EQ(kova_ipc_get_service_time_force(&t, &z), 0);
    // A synced clock is answered on the spot, with no request to the cloud.
    EXPECT_TRUE(calls().empty());
    uni_time_test_clear_sync();
    rec_.results = {{"timer_cnt", -2006}};
    // The request's own error comes back, which differs from the -1 given below when the request
    // succeeds but leaves the clock unsynced.
    EXPECT_EQ(kova_ipc_get_service_time_force(&t, &z), -2006);
    // The request answered but the clock still not set from the cloud.
    rec_.results.clear();
    EXPECT_EQ(kova_ipc_get_service_time_force(&t, &z), -1);
    EXPECT_EQ(calls(), (Calls{"timer_cnt", "timer_cnt"}));
    EXPECT_EQ(kova_ipc_get_service_time_force(nullptr, &z), -2);
}

// The record is sized by the compiler, not by a quoted number.
static_assert(sizeof(IpcSdkInitParam) ==
                  ((65 + 17 + 26 + 33 + 26 + 21 + 36 + sizeof(void *) - 1) / sizeof(void *)) * sizeof(void *) +
                      7 * sizeof(void *) + 8,
              "start record layout");

}  // namespace
