// The data-point engine over a recording MQTT layer: report filters and
// checks, flow control, re-sending after an outage, commands and queries,
// serial numbers.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common_thread_drain.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "kova/op_ret.h"
#include "kv_storage.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "platform_test_util.h"
#include "smart_frame.h"
#include "station_wifi.h"
#include "smart_frame_test_hooks.h"

namespace {

// ---- The MQTT layer as the engine sees it --------------------------------------------

struct Pub {
    uint32_t sn;
    std::string text;
};

// Guards the plain lists below, the application's records included, because callbacks and
// publications may come from another thread than the test's. The std::atomic switches are read
// without it. It is not recursive, so pubs() and cmd_count() must not be called while it is held.
std::mutex g_mu;
// An entry is made before the completion runs, so a report whose completion then carries an error
// is still listed here.
std::vector<Pub> g_pubs;               // accepted protocol-4 QoS-1 reports
std::vector<std::string> g_events;     // "answer:<text>" and "cb:<n>" in order
std::atomic<int> g_online{1};
// What a publication does: 0 completes at once with g_result, 1 refuses at
// once (offline), 2 holds the completion for the test.
std::atomic<int> g_mode{0};
// Handed to the completion callback in mode 0. With OPRT_MQTT_PUBACK_TIMEOUT here the publication
// is recorded, yet the DP ends as DP_PV_RESEND.
std::atomic<int> g_result{0};
// Filled in mode 2. TearDown calls whatever is left, so a test that completes an entry itself must
// take it out first, or the callback would run twice on the same argument.
std::vector<std::pair<mqtt_pub_cb, void *>> g_held;

// Returns a copy, so a test can walk the list without the lock while other threads append.
std::vector<Pub> pubs() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_pubs;
}

}  // namespace

extern "C" {
// The MQTT layer's calls (kova_cloud/src/mqc_app.cc), so its object is not
// linked in.
int get_mqc_conn_stat(void) { return g_online.load(); }
// The rest of the layer's calls: mqc_offline.cc.
// Activation starts the layer; the engine is tested without it.
op_ret mqc_app_init(void *) { return OPRT_COM_ERROR; }
// The online log service's publications (network configuration's log
// sequences link it in).
op_ret mqc_custom_pub_async(const uint8_t *, uint32_t, const char *, uint8_t, uint32_t, mqtt_pub_cb, void *) {
    return OPRT_MQTT_OFFLINE;
}
op_ret mqc_custom_pub_sync(const uint8_t *, uint32_t, const char *, uint8_t, uint32_t) { return OPRT_MQTT_OFFLINE; }
op_ret mqc_prot_data_rept(uint32_t, const char *, uint8_t, uint32_t, mqtt_pub_cb, void *) { return OPRT_MQTT_OFFLINE; }
// The log upload's notice (activation links the log upload in).
op_ret mqc_log_notify(const char *, const char *, const char *, const char *, const char *) {
    return OPRT_MQTT_OFFLINE;
}

// A report gets one outcome: either an error return, with nothing recorded and the callback not
// called, or OPRT_OK and one callback, at once or later from g_held.
op_ret mqc_dp_rept_async(share_data *block, uint32_t, mqtt_pub_cb cb, void *arg) {
    // Both conditions give the same refusal, but mode 1 leaves get_mqc_conn_stat at 1. The engine
    // then believes it is connected and learns of the failure from this return value.
    if (!g_online || g_mode == 1) return OPRT_MQTT_OFFLINE;
    const auto *d = static_cast<const sf_rfc_data *>(block->data);
    {
        // The publication and its held callback are stored under one lock, so a test that sees the
        // publication also finds the callback. The scope ends before the call to cb below, which
        // therefore runs without g_mu.
        std::lock_guard<std::mutex> lk(g_mu);
        g_pubs.push_back({d->sn, d->data});
        if (g_mode == 2) {
            g_held.emplace_back(cb, arg);
            return OPRT_OK;
        }
    }
    // Runs on the caller's thread before this function returns, so in mode 0 a test can check
    // pv_stat straight after the report, without waiting.
    cb(g_result.load(), arg);
    return OPRT_OK;
}

// Answers go to g_events and not to g_pubs, so they do not disturb tests that count reports.
// g_mode has no effect here.
op_ret mqc_obj_dp_query(share_data *block) {
    if (!g_online) return OPRT_MQTT_OFFLINE;
    std::lock_guard<std::mutex> lk(g_mu);
    g_events.push_back(std::string("answer:") + static_cast<const sf_rfc_data *>(block->data)->data);
    return OPRT_OK;
}
}  // extern "C"

namespace {

// The low ids cover the property types and special modes: 7 is "wr", 8 has the direct trigger, 9
// is a statistics DP. Ids 20 to 23 take strings up to 200 characters, so a few of them overfill
// one synchronisation round.
const char kSchema[] =
    "[{\"id\":1,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}},"
    "{\"id\":2,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}},"
    "{\"id\":3,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"string\",\"maxlen\":5}},"
    "{\"id\":4,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"enum\",\"range\":[\"a\",\"b\",\"c\"]}},"
    "{\"id\":5,\"mode\":\"ro\",\"type\":\"obj\",\"property\":{\"type\":\"bitmap\",\"maxlen\":8}},"
    "{\"id\":6,\"mode\":\"rw\",\"type\":\"raw\"},"
    "{\"id\":7,\"mode\":\"wr\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}},"
    "{\"id\":8,\"mode\":\"rw\",\"trigger\":\"direct\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}},"
    "{\"id\":9,\"mode\":\"ro\",\"stat\":\"total\",\"type\":\"obj\",\"property\":{\"type\":\"value\",\"min\":0,"
    "\"max\":1000}},"
    "{\"id\":20,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"string\",\"maxlen\":200}},"
    "{\"id\":21,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"string\",\"maxlen\":200}},"
    "{\"id\":22,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"string\",\"maxlen\":200}},"
    "{\"id\":23,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"string\",\"maxlen\":200}}]";


// What the application's callbacks received.
struct AppCmd {
    uint8_t dtt_tp;
    std::vector<std::pair<int, std::string>> dps;  // id, value as text
};
std::vector<AppCmd> g_cmds;
std::vector<std::pair<std::string, std::vector<int>>> g_queries;
std::vector<std::pair<int, std::string>> g_raws;

void obj_cb(const void *p) {
    const auto *c = static_cast<const obj_dp_cmd *>(p);
    AppCmd a{c->dtt_tp, {}};
    for (uint32_t i = 0; i < c->dps_cnt; ++i) {
        const obj_dp_rec &r = c->dps[i];
        // Anything but a string is recorded through dp_value as a number: true becomes "1", and
        // the enum text "c" becomes its index in the range, "2".
        a.dps.emplace_back(r.dpid, r.type == DP_PROP_STR ? std::string(r.value.dp_str)
                                                          : std::to_string(r.value.dp_value));
    }
    // The command and its event are added under one lock, so once cmd_count() has risen, the
    // matching "cb:" entry is already in g_events.
    std::lock_guard<std::mutex> lk(g_mu);
    g_cmds.push_back(a);
    // The number is how many DPs the callback carried, not a running count: "cb:2" is one callback
    // with two values.
    g_events.push_back("cb:" + std::to_string(c->dps_cnt));
}
void query_cb(const void *p) {
    const auto *q = static_cast<const dp_query_rec *>(p);
    std::lock_guard<std::mutex> lk(g_mu);
    g_queries.emplace_back(q->cid, std::vector<int>(q->dpid, q->dpid + q->cnt));
}
void raw_cb(const void *p) {
    const auto *r = static_cast<const raw_dp_cmd *>(p);
    std::lock_guard<std::mutex> lk(g_mu);
    // Built from pointer and length, because raw data may contain zero bytes: "AAEC" arrives as 00
    // 01 02 and would be empty if read as a C string.
    g_raws.emplace_back(r->dpid, std::string(reinterpret_cast<const char *>(r->data), r->len));
}

using kova_test::drain_common_thread;

class DpEngine : public testing::Test {
protected:
    static void SetUpTestSuite() {
        platform_test::clock();
        ASSERT_EQ(smart_frame_init(), 0);
        ASSERT_EQ(smart_frame_init(), 0);  // once
    }
    // Rebuilds the device for each test, so values and confirmations do not carry over. The
    // records are cleared last, which also discards anything the setup itself caused.
    void SetUp() override {
        station_wifi::reset_gw_online("dev0");
        gw_cntl &g = *get_gw_cntl();
        g.app_cbs.dev_obj_dp_cb = obj_cb;
        g.app_cbs.dev_dp_query_cb = query_cb;
        g.app_cbs.dev_raw_dp_cb = raw_cb;
        ddi d{};
        std::strcpy(d.id, "dev0");
        // A fatal failure here makes gtest skip the test body; TearDown still runs.
        ASSERT_EQ(__gw_lc_bind_device(&d, kSchema), 0);
        g_online = 1;
        g_mode = 0;
        g_result = 0;
        std::lock_guard<std::mutex> lk(g_mu);
        g_pubs.clear();
        g_events.clear();
        g_cmds.clear();
        g_queries.clear();
        g_raws.clear();
        g_held.clear();
    }
    void TearDown() override {
        // Completions still held are given, so no block is left behind.
        std::vector<std::pair<mqtt_pub_cb, void *>> held;
        {
            // The list is swapped out so that the callbacks run without g_mu.
            std::lock_guard<std::mutex> lk(g_mu);
            held.swap(g_held);
        }
        // Completions change a DP's pv_stat, so they are given while the device list still exists.
        for (auto &h : held) h.first(OPRT_MQTT_PUBACK_TIMEOUT, h.second);
        // The block is cleared under the common thread's feet otherwise: no
        // synchronisation may run on it from here on.
        sf_dp_sync_stop_for_test();
        // Work queued earlier may still use the device, so the queue is emptied before the list is
        // freed.
        drain_common_thread();
        gw_dev_list_free_for_test();
        gw_cntl_reset_for_test();
        wf_set_hwl_ops(nullptr);
    }

    // Returns 255 when the device or DP is not found. The lookup does not lock by itself, so the
    // state is copied out before gw_dev_unlock.
    static uint8_t pv(uint8_t id) {
        gw_dev_lock();
        dp_cntl *dp = __get_dev_dp_cntl_unlock("dev0", id);
        const uint8_t s = dp ? dp->pv_stat : 255;
        gw_dev_unlock();
        return s;
    }
    // Reports and returns the dps object text of the publication it made,
    // "" when none.
    static std::string report(const char *dps, uint32_t force = 0, op_ret want = 0) {
        // Compares the number of publications before and after, which relies on the report being
        // published before the call returns. Were there several, the last one would be returned.
        const size_t before = pubs().size();
        // A report that the filter or the value checks drop entirely still returns 0, so the
        // default for want also fits the rows that expect no publication.
        EXPECT_EQ(sf_obj_dp_report_async(nullptr, dps, force), want) << dps;
        auto p = pubs();
        if (p.size() == before) return "";
        // Text that does not parse or has no "dps" also ends as "": cJSON passes the null through
        // and prints nothing.
        auto root = cJSON_Parse(p.back().text.c_str());
        char *t = cJSON_PrintUnformatted(cJSON_GetObjectItem(root, "dps"));
        std::string s = t ? t : "";
        cJSON_free(t);
        cJSON_Delete(root);
        return s;
    }
    // An ASSERT in here leaves this helper but not the calling test.
    static void command(const char *json) {
        sf_gw_dev_cmd c{DP_CMD_MQ, cJSON_Parse(json)};
        ASSERT_NE(c.cmd_js, nullptr);
        // The callback may come after this returns, so tests wait on cmd_count() or on the events
        // before they look at the result.
        ASSERT_EQ(send_gw_dev_cmd(&c), 0);
    }
    static size_t cmd_count() {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_cmds.size();
    }
};

// The rows depend on their order, since each is judged against the values confirmed so far.
// "1":false is sent by the fourth row, so in the later row with "2":7 it is unchanged and only DP
// 2 leaves.
TEST_F(DpEngine, FilterTable) {
    struct Row {
        const char *what;
        const char *dps;
        uint32_t force;
        const char *sent;  // the published dps, "" for none
    } rows[] = {
        {"first report", "{\"1\":true}", 0, "{\"1\":true}"},
        {"unchanged after confirmation", "{\"1\":true}", 0, ""},
        {"forced", "{\"1\":true}", 1, "{\"1\":true}"},
        {"changed", "{\"1\":false}", 0, "{\"1\":false}"},
        {"trigger DP, unchanged", "{\"8\":true}", 0, "{\"8\":true}"},
        {"trigger DP, again", "{\"8\":true}", 0, "{\"8\":true}"},
        {"only the changed member leaves", "{\"1\":false,\"2\":7}", 0, "{\"2\":7}"},
        {"unknown DP skipped", "{\"99\":1,\"2\":8}", 0, "{\"2\":8}"},
        {"mode-1 DP refused", "{\"7\":true}", 0, ""},
        {"raw DP refused on the object path", "{\"6\":\"AAE=\"}", 0, ""},
    };
    for (const Row &r : rows) EXPECT_EQ(report(r.dps, r.force), r.sent) << r.what;
    EXPECT_EQ(pv(1), DP_PV_CONFIRMED);

    // A statistics report always leaves while valid.
    for (int i = 0; i < 2; ++i) {
        // Both passes send the same value without force. An ordinary DP would be filtered the
        // second time, as in the table's second row.
        const size_t before = pubs().size();
        EXPECT_EQ(sf_stat_dp_report_sync(nullptr, "{\"9\":5}", "{\"9\":1700000000}", 5, 0), 0);
        ASSERT_EQ(pubs().size(), before + 1);
        EXPECT_NE(pubs().back().text.find("\"t\":{\"9\":1700000000}"), std::string::npos) << pubs().back().text;
    }

    // A value that failed to leave (pv_stat 1) is sent again even unchanged.
    g_result = OPRT_MQTT_PUBACK_TIMEOUT;
    // DP 1 was last confirmed as false, so true leaves as a change; the failed completion then
    // marks it for sending again. That mark is what lets the same value through below.
    EXPECT_EQ(report("{\"1\":true}"), "{\"1\":true}");
    EXPECT_EQ(pv(1), DP_PV_RESEND);
    g_result = 0;
    EXPECT_EQ(report("{\"1\":true}"), "{\"1\":true}");
    EXPECT_EQ(pv(1), DP_PV_CONFIRMED);
}

TEST_F(DpEngine, ReportChecks) {
    struct Row {
        const char *dps;
        bool sent;
    } rows[] = {
        {"{\"2\":101}", false},    {"{\"2\":-1}", false},        {"{\"2\":1.5}", false},  {"{\"2\":\"5\"}", false},
        {"{\"2\":100}", true},     {"{\"2\":0}", true},          {"{\"3\":\"abcdef\"}", false},
        {"{\"3\":\"abcde\"}", true}, {"{\"3\":5}", false},       {"{\"4\":\"d\"}", false}, {"{\"4\":1}", false},
        {"{\"4\":\"c\"}", true},   {"{\"5\":-1}", false},        {"{\"5\":255}", true},   {"{\"1\":\"yes\"}", false},
        {"{\"1\":1}", false},      {"not json", false},
    };
    for (const Row &r : rows) {
        const size_t before = pubs().size();
        // Forced, so the filter for unchanged values cannot hide the outcome of the value check.
        // Limits are inclusive: 0 and 100 pass for DP 2, five characters for DP 3, and 255 fits
        // the 8 bits of DP 5.
        const op_ret ret = sf_obj_dp_report_async(nullptr, r.dps, 1);
        // A value the schema refuses is dropped with result 0; text that is not JSON is an error.
        EXPECT_EQ(ret, std::string(r.dps) == "not json" ? OPRT_CR_CJSON_ERR : 0) << r.dps;
        EXPECT_EQ(pubs().size(), before + (r.sent ? 1 : 0)) << r.dps;
    }
    // The enum travels as its text; the device id as given, its own id
    // not at all.
    EXPECT_EQ(report("{\"4\":\"b\"}"), "{\"4\":\"b\"}");
    EXPECT_EQ(pubs().back().text.find("cid"), std::string::npos);
    // A device that is not bound, or unknown.
    EXPECT_EQ(sf_obj_dp_report_async("nobody", "{\"1\":true}", 1), OPRT_KVS_NOT_FOUND);
}

TEST_F(DpEngine, FlowLimitHoldsThe201stConfirmedReportInAWindow) {
    // i % 100 keeps the values between 0 and 99, inside the schema's range, so nothing is lost to
    // the value check and all 200 reports count.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(report(("{\"2\":" + std::to_string(i % 100) + "}").c_str(), 1).empty(), false) << i;
    EXPECT_EQ(report("{\"2\":50}", 1), "");  // held back
    EXPECT_EQ(report("{\"1\":true}", 1), "{\"1\":true}");  // other DPs have their own window
    // Moves the test clock a full minute on without real waiting.
    platform_test::clock().advance_ms(60 * 1000);
    EXPECT_EQ(report("{\"2\":51}", 1), "{\"2\":51}");  // a new window
    EXPECT_EQ(report("{\"2\":52}", 1), "{\"2\":52}");
}

TEST_F(DpEngine, OfflineValuesAreSentAgainInShortRoundsOnceOnline) {
    g_online = 0;
    // With key, quotes and colon, such a member takes 157 characters. Three of them with commas
    // and braces make 475, above the 460 checked below, so the four strings cannot leave in one
    // round.
    const std::string s150(150, 's');
    std::string dps = "{\"1\":true,\"2\":9,\"4\":\"b\"";
    for (int id : {20, 21, 22, 23}) dps += ",\"" + std::to_string(id) + "\":\"" + s150 + "\"";
    dps += "}";
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, dps.c_str(), 0), OPRT_MQTT_OFFLINE);
    for (int id : {1, 2, 4, 20, 21, 22, 23}) EXPECT_EQ(pv(static_cast<uint8_t>(id)), DP_PV_RESEND) << id;
    EXPECT_TRUE(pubs().empty());
    // Offline the synchronisation only waits.
    sf_dp_sync_run();
    EXPECT_TRUE(pubs().empty());

    g_online = 1;
    std::set<std::string> seen;
    // The loop ends at the first round that publishes nothing; the limit of ten keeps a value that
    // is never confirmed from looping forever.
    for (int round = 0; round < 10; ++round) {
        const size_t before = pubs().size();
        sf_dp_sync_run();
        auto p = pubs();
        if (p.size() == before) break;
        for (size_t k = before; k < p.size(); ++k) {
            cJSON *root = cJSON_Parse(p[k].text.c_str());
            cJSON *d = cJSON_GetObjectItem(root, "dps");
            char *t = cJSON_PrintUnformatted(d);
            // About 300 characters: the estimate stops after the DP that
            // reaches it.
            EXPECT_LE(std::strlen(t), 300u + 160u) << t;
            for (cJSON *m = d ? d->child : nullptr; m; m = m->next) seen.insert(m->string);
            cJSON_free(t);
            cJSON_Delete(root);
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"1", "2", "4", "20", "21", "22", "23"}));
    EXPECT_GE(pubs().size(), 2u);  // more than one round
    for (int id : {1, 2, 4, 20, 21, 22, 23}) EXPECT_EQ(pv(static_cast<uint8_t>(id)), DP_PV_CONFIRMED) << id;
}

TEST_F(DpEngine, NoNetworkFailsAtOnceAndKeepsTheValues) {
    // No Wi-Fi at all: -906; a synchronous report returns at once.
    wf_set_hwl_ops(nullptr);
    set_gw_ext_stat(GW_EXT_NORMAL);
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, "{\"1\":true}", 0), OPRT_NETWORK_INVALID);
    EXPECT_EQ(pv(1), DP_PV_RESEND);
    // The last argument decides what becomes of a value that could not leave: with 1 it is kept
    // for sending again, with 0, as below, the DP goes back to DP_PV_NEVER.
    EXPECT_EQ(sf_stat_dp_report_sync(nullptr, "{\"9\":1}", nullptr, 5, 1), OPRT_NETWORK_INVALID);
    EXPECT_EQ(pv(9), DP_PV_RESEND);
    EXPECT_EQ(sf_stat_dp_report_sync(nullptr, "{\"9\":2}", nullptr, 5, 0), OPRT_NETWORK_INVALID);
    EXPECT_EQ(pv(9), DP_PV_NEVER);
    // MQTT refusing at once: no wait either, and no block left (ASan).
    station_wifi::install();
    // g_online stays 1, so this is a layer that looks connected but refuses the publication.
    g_mode = 1;
    const uint8_t raw[] = {1, 2, 3};
    EXPECT_EQ(sf_raw_dp_report_sync(nullptr, 6, raw, sizeof raw, 5), OPRT_MQTT_OFFLINE);
    EXPECT_EQ(pv(6), DP_PV_RESEND);
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, "{\"2\":3}", 0), OPRT_MQTT_OFFLINE);
}

TEST_F(DpEngine, SyncReportWaitsForTheAnswer) {
    g_mode = 2;
    // 1 stands for "not returned yet"; the successful report replaces it with 0.
    std::atomic<int> ret{1};
    const uint8_t raw[] = {0xde, 0xad};
    std::thread t([&] { ret = sf_raw_dp_report_sync_with_time(nullptr, 6, raw, sizeof raw, 5, "1700000000"); });
    ASSERT_TRUE(platform_test::wait_until([] { return pubs().size() == 1; }));
    // The raw bytes de ad travel as base64, "3q0=", and the time given as a string becomes a JSON
    // number.
    EXPECT_EQ(pubs()[0].text, "{\"dps\":{\"6\":\"3q0=\"},\"t\":1700000000}");
    EXPECT_EQ(ret.load(), 1);  // still waiting
    std::pair<mqtt_pub_cb, void *> h;
    {
        // Taken out of the list so that TearDown does not complete it again, and called after the
        // lock is released.
        std::lock_guard<std::mutex> lk(g_mu);
        h = g_held.back();
        g_held.clear();
    }
    h.first(0, h.second);
    t.join();
    EXPECT_EQ(ret.load(), 0);
    EXPECT_EQ(pv(6), DP_PV_CONFIRMED);
}

TEST_F(DpEngine, CommandsReachTheApplicationChecked) {
    command("{\"dps\":{\"1\":true,\"99\":5}}");
    // DP 99 is not in the schema. The command still goes through with DP 1 alone.
    ASSERT_TRUE(platform_test::wait_until([] { return cmd_count() == 1; }));
    // Values the schema does not allow are dropped, not handed on as 0.
    command("{\"devId\":\"DEV0\",\"ctype\":7,\"dps\":{\"1\":\"yes\",\"2\":500,\"4\":\"zz\",\"3\":\"ok\",\"5\":3}}");
    // The upper-case "DEV0" still reaches dev0. Of the five values, "yes", 500 and "zz" fail the
    // schema, which leaves DPs 3 and 5.
    ASSERT_TRUE(platform_test::wait_until([] { return cmd_count() == 2; }));
    // Had this been delivered, it would take the third place in g_cmds, and the check for {4, "2"}
    // there would fail.
    command("{\"cid\":\"other\",\"dps\":{\"1\":true}}");  // unknown sub-device: dropped
    command("{\"dps\":{\"6\":\"AAEC\",\"4\":\"c\"}}");
    // One command is split between two callbacks: DP 6 goes to raw_cb and DP 4 to obj_cb, so the
    // object command counted here does not contain DP 6.
    ASSERT_TRUE(platform_test::wait_until([] { return cmd_count() == 3; }));
    // Numbers no integer holds are refused before any conversion.
    command("{\"ctype\":1e300,\"dps\":{\"2\":1e300,\"5\":-1e300,\"1\":false}}");
    ASSERT_TRUE(platform_test::wait_until([] { return cmd_count() == 4; }));
    // Held to the end of the test because the lists are read directly; cmd_count() must not be
    // called from here on.
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_cmds[0].dps, (std::vector<std::pair<int, std::string>>{{1, "1"}}));
    EXPECT_EQ(g_cmds[1].dps, (std::vector<std::pair<int, std::string>>{{3, "ok"}, {5, "3"}}));
    EXPECT_EQ(g_cmds[1].dtt_tp, 0);  // ctype above 3
    EXPECT_EQ(g_cmds[2].dps, (std::vector<std::pair<int, std::string>>{{4, "2"}}));
    EXPECT_EQ(g_cmds[3].dps, (std::vector<std::pair<int, std::string>>{{1, "0"}}));
    EXPECT_EQ(g_cmds[3].dtt_tp, 0);
    EXPECT_EQ(g_raws, (std::vector<std::pair<int, std::string>>{{6, std::string("\0\1\2", 3)}}));
}

TEST_F(DpEngine, AllKnownCommandIsAnsweredAroundTheCallback) {
    // The engine must first know and have confirmed these values, since a command is answered when
    // it brings nothing new.
    EXPECT_EQ(report("{\"1\":true,\"2\":5}"), "{\"1\":true,\"2\":5}");
    auto events = [] {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_events;
    };
    command("{\"dps\":{\"1\":true,\"2\":5}}");
    ASSERT_TRUE(platform_test::wait_until([] { return cmd_count() == 1; }));
    // Without "ctype" the answer goes out before the callback; with "ctype" 3, below, it follows
    // it.
    EXPECT_EQ(events(), (std::vector<std::string>{"answer:{\"dps\":{\"1\":true,\"2\":5}}", "cb:2"}));
    command("{\"ctype\":3,\"dps\":{\"1\":true,\"2\":5}}");
    // Waits for the events and not for cmd_count(), which already rises at the callback, before
    // the answer is recorded.
    ASSERT_TRUE(platform_test::wait_until([&] { return events().size() == 4; }));
    EXPECT_EQ(events()[2], "cb:2");
    EXPECT_EQ(events()[3], "answer:{\"dps\":{\"1\":true,\"2\":5}}");
    // A new value is no answer, only the callback.
    command("{\"dps\":{\"1\":false,\"2\":5}}");
    ASSERT_TRUE(platform_test::wait_until([] { return cmd_count() == 3; }));
    // Two events for each of the two answered commands and one for this callback.
    EXPECT_EQ(events().size(), 5u);
}

TEST_F(DpEngine, QueriesAndPacking) {
    cJSON *ids = cJSON_Parse("[1,2]");
    // Without a list of sub-devices the query is for the gateway itself, reported as "dev0". The
    // id array stays the caller's: it is used again for the next call and deleted here.
    EXPECT_EQ(sf_respone_obj_dp_query(nullptr, ids), 0);
    cJSON *cids = cJSON_Parse("[\"a\",\"b\"]");
    EXPECT_EQ(sf_respone_obj_dp_query(cids, ids), 0);
    EXPECT_EQ(sf_respone_obj_dp_query(nullptr, nullptr), OPRT_INVALID_PARM);
    cJSON_Delete(ids);
    cJSON_Delete(cids);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        // One callback for the gateway and one each for "a" and "b"; the refused call adds none.
        // There is no wait, so the callbacks must run inside the calls.
        ASSERT_EQ(g_queries.size(), 3u);
        EXPECT_EQ(g_queries[0], (std::pair<std::string, std::vector<int>>{"dev0", {1, 2}}));
        EXPECT_EQ(g_queries[2].first, "b");
    }
    // Packing: the synchronisation takes what is unconfirmed, a LAN query
    // every known value.
    EXPECT_EQ(report("{\"1\":true,\"4\":\"a\"}"), "{\"1\":true,\"4\":\"a\"}");
    int complete = 0;
    // The last argument selects the values: 0 takes what is unconfirmed, and as the report above
    // was confirmed there is nothing to pack and the result is null. With 1, DPs 1 and 4 are
    // packed, while DPs that never had a value stay out.
    EXPECT_EQ(__sf_pack_local_obj_data("dev0", 0, 1, &complete, 0, 0), nullptr);
    char *all = __sf_pack_local_obj_data("dev0", 0, 1, &complete, 0, 1);
    ASSERT_NE(all, nullptr);
    EXPECT_STREQ(all, "{\"dps\":{\"1\":true,\"4\":\"a\"}}");
    EXPECT_EQ(complete, 1);
    // The packed text belongs to the caller and goes back through the memory pool's Free.
    Free(all);
}

TEST_F(DpEngine, SerialNumbersIncreaseAcrossThreads) {
    const uint32_t first = sf_get_serial_no();
    // One list per thread, so the threads share nothing but the counter under test.
    std::vector<std::vector<uint32_t>> got(4);
    std::vector<std::thread> ts;
    for (auto &g : got)
        ts.emplace_back([&g] {
            for (int i = 0; i < 2000; ++i) g.push_back(sf_get_serial_no());
        });
    for (auto &t : ts) t.join();
    std::set<uint32_t> all;
    for (auto &g : got) {
        // is_sorted accepts equal neighbours; a repeated number shows up in the size of the set
        // instead.
        EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
        all.insert(g.begin(), g.end());
    }
    EXPECT_EQ(all.size(), 8000u);
    // 8000 distinct numbers between first + 1 and first + 8000 leave no gap. This holds only while
    // nothing else draws a serial number during the test.
    EXPECT_EQ(*all.begin(), first + 1);
    EXPECT_EQ(*all.rbegin(), first + 8000);
}

}  // namespace
