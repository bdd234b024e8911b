// The online log service and the cloud timer tasks over a recording MQTT
// layer and canned cloud answers, on the process-wide fake clock: failure
// texts uploaded or kept in files, the counter record, the sync, run state,
// protocol-55 requests with their sinks; timers fetched, stored, restored
// and run as DP commands of source 2.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_api.h"
#include "cloud_storage.h"
#include "gw_active.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "kova/op_ret.h"
#include "kv_storage.h"
#include "log_seq.h"
#include "log_serv.h"
#include "log_serv_test_hooks.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "gw_nw_cfg.h"
#include "gw_upgrade.h"
#include "gw_upgrade_test_hooks.h"
#include "platform_test_util.h"
#include "smart_frame.h"
#include "station_wifi.h"
#include "test_board.h"
#include "timer_task.h"
#include "timer_task_test_hooks.h"
#include "uni_log.h"
#include "uni_msg_queue.h"
#include "uni_thread.h"
#include "uni_time.h"
#include "uni_time_test_hooks.h"
#include "uni_work_queue.h"
#include "ws_db.h"

namespace {

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// ---- The MQTT layer as these components see it ------------------------------------------

struct Pub {
    std::string topic;
    std::string text;
    int qos;
};

// Shared with threads that outlive the tests (the work queue, the real-time
// worker): never destroyed.
std::mutex &g_mu = *new std::mutex;
std::vector<Pub> &g_pubs = *new std::vector<Pub>;
std::vector<std::string> &g_answers = *new std::vector<std::string>;  // protocol-55 answers
std::atomic<int> g_online{1};
// While set, the broker's acknowledgements of QoS-1 publications wait.
bool g_ack_hold = false;
std::vector<std::pair<mqtt_pub_cb, void *>> &g_unacked = *new std::vector<std::pair<mqtt_pub_cb, void *>>;

// Acknowledges what waits (0: taken, else the client's failure).
void ack_all(op_ret result, bool hold_on) {
    std::vector<std::pair<mqtt_pub_cb, void *>> v;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_ack_hold = hold_on;
        v.swap(g_unacked);
    }
    for (auto &c : v) c.first(result, c.second);
}

std::vector<Pub> pubs_on(const std::string &prefix) {
    std::lock_guard<std::mutex> lk(g_mu);
    std::vector<Pub> r;
    for (const Pub &p : g_pubs)
        if (p.topic.compare(0, prefix.size(), prefix) == 0) r.push_back(p);
    return r;
}
std::vector<std::string> answers() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_answers;
}

// ---- Canned cloud answers ---------------------------------------------------------------

std::mutex &g_cloud_mu = *new std::mutex;
int g_cnt_result = 0;
std::string g_cnt_answer;               // result object of the timer count
std::vector<std::string> g_timer_items;  // every timer the cloud holds
int g_get_calls = 0;
int g_cnt_calls = 0;
int g_fail_page = -1;  // offset whose page fails
// While set, the timer count request waits (a cloud slow to answer).
bool g_cnt_hold = false;
std::condition_variable &g_cnt_cv = *new std::condition_variable;
std::vector<std::string> &g_timer_logs = *new std::vector<std::string>;
std::vector<std::string> &g_properties = *new std::vector<std::string>;
int g_property_result = 0;
bool g_property_hold = false;  // while set, the property save waits
// The activation chain's cloud calls by name; the one named here waits (a
// cloud slow to answer) until the name is cleared.
std::map<std::string, int> &g_chain_calls = *new std::map<std::string, int>;
std::string &g_chain_hold = *new std::string;
op_ret g_actv_result = OPRT_COM_ERROR;  // retried a second later
const std::string &g_url_answer = *new std::string("https://answer.localhost:1/d.json");
std::atomic<bool> g_url_answered{false};
std::atomic<bool> g_url_reader{false};
std::string &g_url_seen = *new std::string;  // what the reader saw last
std::atomic<int> g_mqc_inits{0};
// The firmware checks ("<sub-device>/<type>", type 9 finds no offer) and
// the failures told; the log uploads' notifications by uuid.
std::vector<std::string> &g_checks = *new std::vector<std::string>;
std::vector<std::string> &g_ug_failed = *new std::vector<std::string>;
std::vector<std::string> &g_log_notified = *new std::vector<std::string>;
std::string &g_log_put = *new std::string;  // the log text uploaded last

op_ret chain_call(const char *name) {
    std::unique_lock<std::mutex> lk(g_cloud_mu);
    ++g_chain_calls[name];
    g_cnt_cv.wait(lk, [&] { return g_chain_hold != name; });
    return OPRT_OK;
}

}  // namespace

extern "C" {
// Every call of the MQTT layer the linked components make, so the layer's
// own object is not linked in.
int get_mqc_conn_stat(void) { return g_online.load(); }
// The rest of the layer's calls: mqc_offline.cc.
op_ret mqc_dp_rept_async(share_data *, uint32_t, mqtt_pub_cb, void *) { return OPRT_MQTT_OFFLINE; }
op_ret mqc_obj_dp_query(share_data *) { return OPRT_MQTT_OFFLINE; }

// Publications log as the real layer does, so a sink that published from
// inside the logger would meet its own lines.
op_ret mqc_custom_pub_async(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t,
                            mqtt_pub_cb cb, void *arg) {
    PR_DEBUG("publish %s %u", topic, len);
    if (!g_online) return OPRT_MQTT_OFFLINE;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_pubs.push_back({topic, std::string(reinterpret_cast<const char *>(data), len), qos});
        if (!cb) return OPRT_OK;
        if (g_ack_hold) {
            g_unacked.emplace_back(cb, arg);
            return OPRT_OK;
        }
    }
    cb(OPRT_OK, arg);
    return OPRT_OK;
}
// As the real layer: waits for the acknowledgement.
op_ret mqc_custom_pub_sync(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t) {
    if (qos != 1) return OPRT_INVALID_PARM;
    struct Wait {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        op_ret r = OPRT_OK;
    };
    auto w = std::make_shared<Wait>();  // the acknowledgement may come after the bounded wait ended
    auto *arg = new std::shared_ptr<Wait>(w);
    op_ret r = mqc_custom_pub_async(data, len, topic, qos, 0,
                                    [](op_ret res, void *a) {
                                        auto *wt = static_cast<std::shared_ptr<Wait> *>(a);
                                        {
                                            std::lock_guard<std::mutex> lk((*wt)->mu);
                                            (*wt)->r = res;
                                            (*wt)->done = true;
                                            (*wt)->cv.notify_all();
                                        }
                                        delete wt;
                                    },
                                    arg);
    if (r != OPRT_OK) {
        delete arg;
        return r;
    }
    std::unique_lock<std::mutex> lk(w->mu);
    w->cv.wait_for(lk, std::chrono::seconds(60), [&] { return w->done; });
    return w->done ? w->r : -926;
}
op_ret mqc_prot_data_rept(uint32_t protocol, const char *data, uint8_t, uint32_t, mqtt_pub_cb, void *) {
    if (!g_online) return OPRT_MQTT_OFFLINE;
    std::lock_guard<std::mutex> lk(g_mu);
    if (protocol == PRO_LOG_SERV) g_answers.push_back(data);
    return OPRT_OK;
}

// The cloud API calls of both components.
op_ret http_gw_get_timer_cnt(uint32_t, cJSON **result) {
    std::unique_lock<std::mutex> lk(g_cloud_mu);
    ++g_cnt_calls;
    g_cnt_cv.wait(lk, [] { return !g_cnt_hold; });
    if (g_cnt_result != 0) return g_cnt_result;
    *result = cJSON_Parse(g_cnt_answer.c_str());
    return *result ? OPRT_OK : OPRT_COM_ERROR;
}
op_ret http_gw_get_timer(uint32_t offset, uint32_t limit, cJSON **result) {
    std::lock_guard<std::mutex> lk(g_cloud_mu);
    ++g_get_calls;
    if (static_cast<int>(offset) == g_fail_page) return OPRT_COM_ERROR;
    std::string text = "{\"timers\":[";
    for (uint32_t i = offset; i < offset + limit && i < g_timer_items.size(); ++i)
        text += (i > offset ? "," : "") + g_timer_items[i];
    text += "]}";
    *result = cJSON_Parse(text.c_str());
    return OPRT_OK;
}
op_ret http_upload_timer_log(const char *text) {
    std::lock_guard<std::mutex> lk(g_cloud_mu);
    g_timer_logs.push_back(text);
    return OPRT_OK;
}
op_ret http_gw_get_cloud_url(void) { return chain_call("url"); }
op_ret http_gw_active_v41(cJSON **) {
    chain_call("active");
    std::lock_guard<std::mutex> lk(g_cloud_mu);
    return g_actv_result;
}
op_ret http_gw_update_version_v41(void) { return chain_call("sync"); }
// As the real call: the answer goes into the caller's copy of the record.
op_ret http_gw_cloud_url_get(gw_ai *ai) {
    chain_call("url");
    std::snprintf(ai->hs_url, sizeof ai->hs_url, "%s", g_url_answer.c_str());
    std::snprintf(ai->mqs_url, sizeof ai->mqs_url, "%s", "broker.answer");
    g_url_answered.store(true, std::memory_order_relaxed);
    return OPRT_OK;
}
// With g_url_reader set, reads the cloud's URL as any call does while the
// URL answer comes, until it sees the answer (bounded).
op_ret http_put_rst_log(const char *) {
    op_ret r = chain_call("rst_log");
    if (!g_url_reader.load(std::memory_order_relaxed)) return r;
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen != g_url_answer && std::chrono::steady_clock::now() < end) {
        seen = http_url();
        std::this_thread::yield();
    }
    {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        g_url_seen = seen;
    }
    return r;
}
op_ret httpc_dynamic_cfg_get(cJSON **) { return chain_call("dyn_cfg"); }
op_ret http_get_self_fw_ug_info(const char *, cJSON **) { return chain_call("silent_ug"); }
op_ret http_get_dev_upgrd_if(const char *sub_id, uint8_t cloud_tp, cJSON **result) {
    chain_call("upgrd_if");
    std::lock_guard<std::mutex> lk(g_cloud_mu);
    g_checks.push_back(std::string(sub_id ? sub_id : "") + "/" + std::to_string(cloud_tp));
    if (cloud_tp == 9) return OPRT_COM_ERROR;
    *result = cJSON_Parse(("{\"url\":\"https://fw.localhost:1/f.bin\",\"size\":\"100\",\"version\":\"1.0." +
                           std::to_string(g_checks.size()) + "\",\"hmac\":\"" + std::string(64, 'A') + "\"}")
                              .c_str());
    return OPRT_OK;
}
op_ret http_get_gw_upgrd_if(uint8_t cloud_tp, cJSON **result) { return http_get_dev_upgrd_if("", cloud_tp, result); }
op_ret http_dev_upgrd_stat_update(const char *sub_id, uint8_t cloud_tp, uint8_t status) {
    std::lock_guard<std::mutex> lk(g_cloud_mu);
    g_ug_failed.push_back(std::string(sub_id) + "/" + std::to_string(cloud_tp) + ":" + std::to_string(status));
    return OPRT_OK;
}
op_ret http_gw_upgrd_stat_update(uint8_t cloud_tp, uint8_t status) {
    return http_dev_upgrd_stat_update("", cloud_tp, status);
}
op_ret cloud_get_detect_storage_config(cloud_storage_cfg *cfg) {
    *cfg = cloud_storage_cfg{};
    std::strcpy(cfg->provider, "s3");
    std::strcpy(cfg->bucket, "logs");
    std::strcpy(cfg->endpoint, "store.localhost");
    std::strcpy(cfg->log_path, "/log");
    return OPRT_OK;
}
op_ret cloud_require_new_ca(const char *, uint32_t) { return OPRT_OK; }
op_ret cloud_put_data_to_file(cloud_storage_cfg *, const char *, uint32_t, const char *, const char *,
                              const uint8_t *data, uint32_t len) {
    {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        g_log_put.assign(reinterpret_cast<const char *>(data), len);
    }
    return chain_call("log_put");
}
op_ret mqc_log_notify(const char *uuid, const char *, const char *, const char *, const char *) {
    std::lock_guard<std::mutex> lk(g_cloud_mu);
    g_log_notified.push_back(uuid);
    return OPRT_OK;
}
// A firmware download: waits while held, then the server cuts it.
op_ret httpc_get_file_v10(const char *, uint32_t, httpc_file_data_cb, void *, uint32_t, const uint8_t *, uint32_t,
                          uint8_t *) {
    chain_call("download");
    return OPRT_COM_ERROR;
}
op_ret mqc_app_init(void *) {
    ++g_mqc_inits;
    return OPRT_OK;
}
op_ret http_gw_property_save(const char *text) {
    std::unique_lock<std::mutex> lk(g_cloud_mu);
    g_properties.push_back(text);
    g_cnt_cv.wait(lk, [] { return !g_property_hold; });
    return g_property_result;
}
}  // extern "C"

namespace {

using platform_test::wait_until;


const char kSchema[] =
    "[{\"id\":1,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}},"
    "{\"id\":2,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}}]";

struct AppCmd {
    uint8_t cmd_tp;
    std::vector<std::pair<int, long>> dps;
};
std::mutex &g_app_mu = *new std::mutex;
std::vector<AppCmd> &g_cmds = *new std::vector<AppCmd>;

void obj_cb(const void *p) {
    const auto *c = static_cast<const obj_dp_cmd *>(p);
    AppCmd a{c->cmd_tp, {}};
    for (uint32_t i = 0; i < c->dps_cnt; ++i) a.dps.emplace_back(c->dps[i].dpid, c->dps[i].value.dp_value);
    std::lock_guard<std::mutex> lk(g_app_mu);
    g_cmds.push_back(a);
}
std::vector<AppCmd> cmds() {
    std::lock_guard<std::mutex> lk(g_app_mu);
    return g_cmds;
}

// A station that is activated, online and has its device bound.
class Station : public testing::Test {
protected:
    static void SetUpTestSuite() {
        platform_test::clock();
        ASSERT_EQ(uni_log_init(LOG_LEVEL_DEBUG, 1024, uni_log_output), 0);
        ASSERT_EQ(cmmod_init(), 0);
        ASSERT_EQ(ko_work_queue_init(), 0);
        ASSERT_EQ(smart_frame_init(), 0);
    }
    void SetUp() override {
        root_.write("/DeviceInfo/kova/.keep", "");
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kKey, 16), 0);
        station_wifi::reset_gw_online("dev0");
        gw_cntl &g = *get_gw_cntl();
        g.app_cbs.dev_obj_dp_cb = obj_cb;
        ddi d{};
        std::strcpy(d.id, "dev0");
        ASSERT_EQ(__gw_lc_bind_device(&d, kSchema), 0);
        g_online = 1;
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_pubs.clear();
            g_answers.clear();
            g_ack_hold = false;
            g_unacked.clear();
        }
        {
            std::lock_guard<std::mutex> lk(g_cloud_mu);
            g_cnt_result = 0;
            g_cnt_answer.clear();
            g_timer_items.clear();
            g_get_calls = g_cnt_calls = 0;
            g_fail_page = -1;
            g_timer_logs.clear();
            g_properties.clear();
            g_property_result = 0;
            g_chain_calls.clear();
            g_chain_hold.clear();
            g_checks.clear();
            g_ug_failed.clear();
            g_log_notified.clear();
            g_log_put.clear();
        }
        std::lock_guard<std::mutex> lk(g_app_mu);
        g_cmds.clear();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lk(g_cloud_mu);
            g_cnt_hold = false;
            g_chain_hold.clear();
            g_property_hold = false;
        }
        g_cnt_cv.notify_all();
        log_serv_reset_for_test();
        timer_task_reset_for_test();
        gw_dev_list_free_for_test();
        gw_cntl_reset_for_test();
        wf_set_hwl_ops(nullptr);
        kvs_uninit();
    }
    static kova_test::FakeClock &clk() { return platform_test::clock(); }
    // Moves the clock on in one step and waits until "cmmod" ran what fell due.
    static void advance_s(uint32_t s) {
        ASSERT_TRUE(platform_test::timer_move(static_cast<uint64_t>(s) * 1000));
    }

    kova_test::TempBoardRoot root_;
};

// ---- Online log service -----------------------------------------------------------------

class LogServ : public Station, public testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        Station::SetUp();
        dir_ = GetParam();
        seq_ = dir_ + "logseq";
    }
    void start(const char *target = nullptr) { ASSERT_EQ(log_serv_init(target, dir_.c_str()), 0); }
    std::string counters() {
        std::string rec = root_.read(dir_ + "log_seq_stat");
        EXPECT_EQ(rec.size(), 64u);
        return rec.c_str();
    }
    static std::string text_of(char c, size_t n) { return std::string(n, c); }
    bool counters_are(uint32_t max, uint32_t first, uint32_t last) {
        return wait_until([&] {
            uint32_t m, f, l;
            log_serv_counters_for_test(&m, &f, &l);
            return m == max && f == first && l == last;
        });
    }
    std::string dir_, seq_;
};

INSTANTIATE_TEST_SUITE_P(Paths, LogServ, testing::Values("/DeviceInfo/kova/", "/DeviceInfo/kova"));

log_seq_rec failure(uint8_t n) {
    log_seq_rec r{};
    r.seq = n;
    r.type = LS_TP_INT;
    r.val.i = -5;
    return r;
}

TEST_P(LogServ, EveryFifthRepeatOfAFailureIsUploaded) {
    start();
    log_seq *ls = nullptr;
    ASSERT_EQ(create_log_seq("p2p_mod", log_serv_handle_err_log_seq_cb, &ls), 0);
    for (int i = 0; i <= 5; ++i) {  // repeat counts 0..5
        ASSERT_EQ(reset_log_seq(ls), 0);
        log_seq_rec step{};
        step.seq = 1;
        ASSERT_EQ(insert_log_seq(ls, &step), 0);
        const log_seq_rec f = failure(2);
        ASSERT_EQ(insert_error_log_seq(ls, &f), 0);
        EXPECT_EQ(ls->repeat, i);
        const size_t want = i < 5 ? 1 : 2;
        ASSERT_TRUE(wait_until([&] { return pubs_on("log/log_seq/dev0").size() == want; })) << i;
    }
    auto p = pubs_on("log/log_seq/dev0");
    EXPECT_EQ(p[0].qos, 1);
    EXPECT_EQ(p[0].text.rfind("p2p_mod | 30.01 | ", 0), 0u) << p[0].text;
    EXPECT_NE(p[1].text.find("erc:5 | [1 | 2:-5]"), std::string::npos) << p[1].text;
    delete_log_seq(ls);
}

// The broker is slow to acknowledge a failure text: "cmmod" does not wait
// for it (a phone's LAN order is carried out at once), the next text goes
// once the first was acknowledged, in order, and a text the client gives
// up on is kept in a file and goes with the next sync.
TEST_P(LogServ, FailureTextsWaitForTheBrokerOffCmmod) {
    start();
    ack_all(OPRT_OK, true);
    ASSERT_EQ(log_serv_upload_custom_seq_log("first"), 0);
    ASSERT_TRUE(wait_until([&] { return pubs_on("log/log_seq/dev0").size() == 1; }));
    ASSERT_EQ(log_serv_upload_custom_seq_log("second"), 0);
    sf_gw_dev_cmd order{DP_CMD_LAN, cJSON_Parse("{\"dps\":{\"2\":5}}")};
    ASSERT_EQ(send_gw_dev_cmd(&order), 0);
    EXPECT_TRUE(wait_until([] { return !cmds().empty(); }, 10000)) << "the LAN order waited for the broker";
    EXPECT_EQ(pubs_on("log/log_seq/dev0").size(), 1u) << "the second text did not wait for the first";
    ack_all(OPRT_OK, true);
    ASSERT_TRUE(wait_until([&] { return pubs_on("log/log_seq/dev0").size() == 2; }));
    EXPECT_EQ(pubs_on("log/log_seq/dev0")[1].text, "second");
    ack_all(-926, true);  // not acknowledged within the time-out: kept
    ASSERT_TRUE(counters_are(1, 0, 0));
    EXPECT_EQ(root_.read(seq_ + "0"), "second/");
    ack_all(OPRT_OK, false);
    for (int i = 0; i < 20 && pubs_on("log/log_seq/dev0").size() < 3; ++i) {
        advance_s(5);
        wait_until([&] { return pubs_on("log/log_seq/dev0").size() == 3; }, 500);
    }
    ASSERT_EQ(pubs_on("log/log_seq/dev0").size(), 3u);
    EXPECT_EQ(pubs_on("log/log_seq/dev0")[2].text, "second");
    ASSERT_TRUE(counters_are(0, 0, 0));
    EXPECT_FALSE(std::filesystem::exists(root_.host(seq_ + "0")));
}

TEST_P(LogServ, OfflineTextsSpillIntoFilesAndSyncOldestFirst) {
    start();
    g_online = 0;
    for (char c : {'a', 'b', 'c'}) ASSERT_EQ(log_serv_upload_custom_seq_log(text_of(c, 400).c_str()), 0);
    ASSERT_TRUE(counters_are(2, 0, 1));
    EXPECT_EQ(root_.read(seq_ + "0"), text_of('a', 400) + "/" + text_of('b', 400) + "/");
    EXPECT_EQ(root_.read(seq_ + "0").size(), 802u);
    EXPECT_EQ(root_.read(seq_ + "1"), text_of('c', 400) + "/");
    EXPECT_EQ(counters(), "{\"max\":2,\"last\":1,\"first\":0}");
    EXPECT_TRUE(pubs_on("log/").empty());

    g_online = 1;
    // The last failure restarts the sync's 5 s just after the counters
    // change: step on until it has run.
    for (int i = 0; i < 20 && pubs_on("log/log_seq/dev0").size() < 2; ++i) {
        advance_s(5);
        wait_until([&] { return pubs_on("log/log_seq/dev0").size() == 2; }, 500);
    }
    ASSERT_EQ(pubs_on("log/log_seq/dev0").size(), 2u);
    auto p = pubs_on("log/log_seq/dev0");
    EXPECT_EQ(p[0].text, text_of('a', 400) + "/" + text_of('b', 400)) << "a file is one text, '/' between";
    EXPECT_EQ(p[1].text, text_of('c', 400));
    ASSERT_TRUE(counters_are(0, 0, 0));
    EXPECT_FALSE(std::filesystem::exists(root_.host(seq_ + "0")));
    EXPECT_FALSE(std::filesystem::exists(root_.host(seq_ + "1")));
    EXPECT_EQ(counters(), "{\"max\":0,\"last\":0,\"first\":0}");
}

TEST_P(LogServ, SeventeenthFullFileIsRefused) {
    start();
    g_online = 0;
    for (int i = 0; i < 17; ++i) ASSERT_EQ(log_serv_upload_custom_seq_log(text_of('x', 1000).c_str()), 0);
    ASSERT_TRUE(counters_are(16, 0, 15));
    // Everything posted has been handled once a last marker text is kept.
    ASSERT_EQ(log_serv_upload_custom_seq_log("m"), 0);
    ASSERT_TRUE(wait_until([&] { return root_.read(seq_ + "15").size() == 1003; }));
    EXPECT_FALSE(std::filesystem::exists(root_.host(seq_ + "16")));
    EXPECT_EQ(counters(), "{\"max\":16,\"last\":15,\"first\":0}");
}

TEST_P(LogServ, DamagedCountersStartOver) {
    const char *bad[] = {"{\"max\":4000000000,\"last\":3999999999,\"first\":0}", "{\"max\":2,\"last\":7,\"first\":0}",
                         "{\"max\":\"2\",\"last\":1,\"first\":0}", "garbage", ""};
    for (const char *b : bad) {
        SCOPED_TRACE(b);
        std::string rec(b);
        rec.resize(64, '\0');
        root_.write(dir_ + "log_seq_stat", rec);
        start();
        uint32_t m = 9, f = 9, l = 9;
        log_serv_counters_for_test(&m, &f, &l);
        EXPECT_EQ(m + f + l, 0u);
        advance_s(5);  // the sync walks nothing
        log_serv_reset_for_test();
    }
}

TEST_P(LogServ, BadlyEndedFilesAreDroppedNotUploaded) {
    std::string rec("{\"max\":3,\"last\":2,\"first\":0}");
    rec.resize(64, '\0');
    root_.write(dir_ + "log_seq_stat", rec);
    root_.write(seq_ + "0", "no end mark");
    root_.write(seq_ + "1", "");
    root_.write(seq_ + "2", "good/");
    root_.write(dir_ + "/net_cfg_log", "ap_cfg | 30.01 | [1 | 2]/");
    start();
    ASSERT_TRUE(counters_are(3, 0, 2));
    advance_s(5);
    ASSERT_TRUE(wait_until([&] { return pubs_on("log/log_seq/dev0").size() == 2; }));
    auto p = pubs_on("log/log_seq/dev0");
    EXPECT_EQ(p[0].text, "ap_cfg | 30.01 | [1 | 2]");
    EXPECT_EQ(p[1].text, "good");
    ASSERT_TRUE(counters_are(0, 0, 0));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::filesystem::exists(root_.host(seq_ + std::to_string(i))));
    EXPECT_FALSE(std::filesystem::exists(root_.host(dir_ + "/net_cfg_log")));
}

TEST_P(LogServ, NetworkConfigurationFailuresGoToTheirFile) {
    start();
    g_online = 0;
    log_seq *ap = nullptr, *other = nullptr;
    ASSERT_EQ(create_log_seq("ap_cfg", log_serv_handle_netcfg_err_log_seq_cb, &ap), 0);
    ASSERT_EQ(create_log_seq("mqtt", log_serv_handle_netcfg_err_log_seq_cb, &other), 0);
    const log_seq_rec f = failure(3);
    ASSERT_EQ(insert_error_log_seq(ap, &f), 0);
    ASSERT_EQ(insert_error_log_seq(other, &f), 0);
    EXPECT_EQ(root_.read(dir_ + "/net_cfg_log"), "ap_cfg | 30.01 | [3:-5]/");
    delete_log_seq(ap);
    delete_log_seq(other);
}

TEST_P(LogServ, RunStateEveryHour) {
    start();
    advance_s(3599);
    EXPECT_TRUE(pubs_on("log/runstat/").empty());
    advance_s(1);
    ASSERT_TRUE(wait_until([&] { return pubs_on("log/runstat/dev0").size() == 1; }));
    cJSON *js = cJSON_Parse(pubs_on("log/runstat/dev0")[0].text.c_str());
    ASSERT_NE(js, nullptr);
    for (const char *m : {"time", "sum-t", "mem", "rssi"}) EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(js, m))) << m;
    EXPECT_EQ(cJSON_GetObjectItem(js, "mem")->valueint, -1);
    cJSON_Delete(js);
    advance_s(3600);
    ASSERT_TRUE(wait_until([&] { return pubs_on("log/runstat/dev0").size() == 2; }));
}

// The signal as the station reads it: through iwconfig, here the host
// board's stand-in (which a delay file makes hang).
int h_rssi_tool(int8_t *r) {
    if (board_system("iwconfig wlan0") != 0) return -1;
    return *r = -52, 0;
}

std::atomic<int> g_cmmod_ticks{0};
void cmmod_tick(tm_msg *) { ++g_cmmod_ticks; }

// The run state's signal reading hangs in its tool: the command module's
// other messages (a 1 s timer of its own) are handled meanwhile, and the
// record goes out, with the signal, once the tool answers.
TEST_P(LogServ, RunStateWaitsForItsToolOffCmmod) {
    ASSERT_EQ(board_system("insmod /customer/ko/rtl8188f.ko"), 0);
    HwlWfOps ops{};
    ops.wk_mode_get = station_wifi::h_mode;
    ops.get_station_status = station_wifi::h_station;
    ops.get_conn_ap_rssi = h_rssi_tool;
    wf_set_hwl_ops(&ops);
    const std::string delay = root_.host("/.board/delay/iwconfig");
    tm_msg *tick = nullptr;
    ASSERT_EQ(cmmod_cr_tm_msg_hand(cmmod_tick, nullptr, &tick), 0);
    struct Cleanup {
        std::string delay;
        tm_msg *tick;
        ~Cleanup() {
            ::unlink(delay.c_str());
            cmmod_release_tm_msg(tick);
        }
    } cleanup{delay, tick};
    start();
    root_.write("/.board/delay/iwconfig", "60\n");
    advance_s(3600);
    ASSERT_TRUE(wait_until([&] { return root_.tools_log().find("iwconfig wlan0\n") != std::string::npos; }))
        << "the reading's tool did not start";
    g_cmmod_ticks = 0;
    ASSERT_EQ(cmmod_start_tm_msg(tick, 1000, 1), 0);
    for (int s = 1; s <= 3; ++s) {
        advance_s(1);
        EXPECT_TRUE(wait_until([&] { return g_cmmod_ticks.load() == s; }, 5000)) << "cmmod waits for the tool at " << s;
    }
    EXPECT_TRUE(pubs_on("log/runstat/").empty());
    ASSERT_EQ(::unlink(delay.c_str()), 0);  // the tool answers
    ASSERT_TRUE(wait_until([&] { return pubs_on("log/runstat/dev0").size() == 1; }));
    cJSON *js = cJSON_Parse(pubs_on("log/runstat/dev0")[0].text.c_str());
    ASSERT_NE(js, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(js, "rssi")->valueint, -52);
    for (const char *m : {"time", "sum-t", "mem"}) EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(js, m))) << m;
    cJSON_Delete(js);
}

// The cloud is slow to take the property: a phone's LAN order is carried
// out meanwhile, and the target is stored once the cloud took it. A reset
// while a save waits ends once the save did, and drops its answer.
TEST_P(LogServ, BuildTargetSavedOnceAsProperty) {
    auto hold = [](bool on) {
        {
            std::lock_guard<std::mutex> lk(g_cloud_mu);
            g_property_hold = on;
        }
        g_cnt_cv.notify_all();
    };
    auto saves = [] {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        return g_properties.size();
    };
    hold(true);
    start("doorstation_v2");
    advance_s(1);
    ASSERT_TRUE(wait_until([&] { return saves() == 1; }));
    sf_gw_dev_cmd order{DP_CMD_LAN, cJSON_Parse("{\"dps\":{\"2\":5}}")};
    ASSERT_EQ(send_gw_dev_cmd(&order), 0);
    EXPECT_TRUE(wait_until([] { return !cmds().empty(); }, 10000)) << "the LAN order waited for the cloud";
    uint8_t *v = nullptr;
    uint32_t len = 0;
    EXPECT_NE(kvs_read("em_sys_env", &v, &len), 0) << "stored before the cloud took it";
    hold(false);
    {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        EXPECT_EQ(g_properties[0], "{\"value\":\"{\\\"embed_sys_env\\\":\\\"doorstation_v2\\\"}\"}");
    }
    ASSERT_TRUE(wait_until([&] { return kvs_read("em_sys_env", &v, &len) == 0; }));
    EXPECT_EQ(len, 48u);
    EXPECT_STREQ(reinterpret_cast<char *>(v), "doorstation_v2");
    kvs_free_data(v);
    log_serv_reset_for_test();
    start("doorstation_v2");  // a restart: the same target is not sent again
    advance_s(2);
    EXPECT_EQ(saves(), 1u);

    // A new target whose save waits while the service is reset.
    log_serv_reset_for_test();
    hold(true);
    start("doorstation_v3");
    advance_s(1);
    ASSERT_TRUE(wait_until([&] { return saves() == 2; }));
    std::atomic<bool> reset{false};
    std::thread t([&] {
        log_serv_reset_for_test();
        reset = true;
    });
    EXPECT_FALSE(wait_until([&] { return reset.load(); }, 300)) << "reset before the save ended";
    hold(false);
    t.join();
    ASSERT_EQ(kvs_read("em_sys_env", &v, &len), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(v), "doorstation_v2") << "the dropped answer was stored";
    kvs_free_data(v);
}

// A cloud that keeps refusing the property is asked again after growing
// pauses (capped at 50 s), past any count of tries, and the save goes
// through once it is taken.
TEST_P(LogServ, PropertySaveBacksOffAndGoesOn) {
    {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        g_property_result = -1;
    }
    start("doorstation_v2");
    auto calls = [] {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        return g_properties.size();
    };
    // The clock moves in 10 s steps until the next try comes: the retry is
    // armed by the worker after the refused call returns, which a single
    // jump taken at once could overtake on a busy machine. 120 s is well
    // past the 50 s cap.
    for (size_t n = 1; n <= 30; ++n) {
        for (int step = 0; step < 12 && calls() < n; ++step) {
            advance_s(n == 1 ? 1 : 10);
            wait_until([&] { return calls() >= n; }, 50);
        }
        ASSERT_GE(calls(), n) << "try " << n;
    }
    {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        g_property_result = 0;
    }
    // In steps again: the last refusal's retry may be armed only after a
    // jump taken at once.
    const auto saved = [] {
        uint8_t *v = nullptr;
        uint32_t len = 0;
        if (kvs_read("em_sys_env", &v, &len) != 0) return false;
        kvs_free_data(v);
        return true;
    };
    for (int step = 0; step < 12 && !saved(); ++step) {
        advance_s(10);
        wait_until(saved, 200);
    }
    ASSERT_TRUE(wait_until(saved));
    EXPECT_EQ(calls(), 31u);
}

// ---- Protocol 55 ----

op_ret request(const std::string &json) {
    cJSON *js = cJSON_Parse(json.c_str());
    op_ret r = log_serv_handle_mqtt_req(js);
    cJSON_Delete(js);
    return r;
}

std::string req(const char *type, const std::string &inner) {
    return std::string("{\"protocol\":55,\"data\":{\"reqType\":\"") + type + "\",\"data\":" + inner + "}}";
}

TEST_P(LogServ, LocalLevelForALimitedTime) {
    start();
    ASSERT_EQ(uni_log_set_level(2), 0);
    const uint32_t now = uni_time_get_posix();
    const std::string ts = std::to_string(now + 60);
    EXPECT_EQ(request(req("localLog", "{\"level\":5,\"ts\":" + ts + "}")), 0);
    uint32_t level = 0;
    uni_log_get_level(&level);
    EXPECT_EQ(level, 5u);
    EXPECT_EQ(request(req("localLog", "{\"level\":4,\"ts\":" + ts + "}")), 0);
    uni_log_get_level(&level);
    EXPECT_EQ(level, 4u);
    advance_s(59);
    uni_log_get_level(&level);
    EXPECT_EQ(level, 4u);
    advance_s(1);
    ASSERT_TRUE(wait_until([&] {
        uni_log_get_level(&level);
        return level == 2;
    })) << "the level before the first request comes back";
    EXPECT_EQ(answers(), (std::vector<std::string>{"{\"reqType\":\"localLog\",\"data\":{\"ret\":true}}",
                                                   "{\"reqType\":\"localLog\",\"data\":{\"ret\":true}}"}));
    uni_log_set_level(4);
}

TEST_P(LogServ, BadRequestsAreRefused) {
    start();
    uni_log_set_level(4);
    const uint32_t now = uni_time_get_posix();
    const std::string later = std::to_string(now + 60);
    struct Case {
        std::string json;
        op_ret want;
        const char *answer;  // nullptr: none
    } cases[] = {
        {req("lanLog", "{\"port\":40000,\"ts\":" + std::to_string(now) + "}"), -1,
         "{\"reqType\":\"lanLog\",\"data\":{\"ret\":false}}"},
        {req("localLog", "{\"level\":6,\"ts\":" + later + "}"), -2,
         "{\"reqType\":\"localLog\",\"data\":{\"ret\":false}}"},
        {req("localLog", "{\"level\":\"5\",\"ts\":" + later + "}"), -803, nullptr},
        {req("localLog", "{\"level\":5}"), -803, nullptr},
        {req("mqttRLog", "{\"ts\":\"" + later + "\"}"), -803, nullptr},
        {req("lanLog", "{\"port\":70000,\"ts\":" + later + "}"), -2, "{\"reqType\":\"lanLog\",\"data\":{\"ret\":false}}"},
        {"{\"protocol\":55,\"data\":{\"reqType\":5,\"data\":{}}}", -803, nullptr},
        {"{\"protocol\":55,\"data\":\"x\"}", -803, nullptr},
        {"{\"protocol\":55}", -803, nullptr},
        {req("lanLog", "[]"), -803, nullptr},
        {req("other", "{}"), 0, "not support"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        { std::lock_guard<std::mutex> lk(g_mu); g_answers.clear(); }
        EXPECT_EQ(request(c.json), c.want);
        auto a = answers();
        if (c.answer) {
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(a[0], c.answer);
        } else {
            EXPECT_TRUE(a.empty());
        }
    }
    uint32_t level = 0;
    uni_log_get_level(&level);
    EXPECT_EQ(level, 4u);
    EXPECT_EQ(log_serv_handle_mqtt_req(nullptr), -2);
}

// A loopback listener at the port the broadcasts go to.
struct Listener {
    Listener() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Listener() { close(fd); }
    std::vector<std::string> drain() {
        std::vector<std::string> r;
        char buf[2048];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            r.emplace_back(buf, static_cast<size_t>(n));
        }
        return r;
    }
    int fd;
    uint16_t port;
};

TEST_P(LogServ, LanLogReachesTheListenerUntilItsTime) {
    start();
    Listener l;
    const uint32_t now = uni_time_get_posix();
    ASSERT_EQ(request(req("lanLog", "{\"port\":" + std::to_string(l.port) + ",\"ts\":" + std::to_string(now + 30) +
                                        "}")),
              0);
    EXPECT_EQ(answers().back(), "{\"reqType\":\"lanLog\",\"data\":{\"ret\":true}}");
    uni_log_print_raw("lan line %d\r\n", 1);
    auto got = l.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string("lan line 1\r\n") + '\0') << "each text is sent with its NUL";
    advance_s(30);
    ASSERT_TRUE(wait_until([&] {
        uni_log_print_raw("after %d\r\n", 2);
        return l.drain().empty();
    }));
    uni_log_print_raw("after %d\r\n", 3);
    EXPECT_TRUE(l.drain().empty());
}

TEST_P(LogServ, MqttRealTimeLogUntilItsTime) {
    start();
    const uint32_t now = uni_time_get_posix();
    ASSERT_EQ(request(req("mqttRLog", "{\"ts\":" + std::to_string(now + 20) + "}")), 0);
    uni_log_print_raw("rt line %d", 7);
    ASSERT_TRUE(wait_until([&] {
        for (const Pub &p : pubs_on("log/realtime/dev0"))
            if (p.text == "rt line 7" && p.qos == 0) return true;
        return false;
    }));
    advance_s(20);
    ASSERT_TRUE(wait_until([&] {
        const size_t before = pubs_on("log/realtime/dev0").size();
        uni_log_print_raw("late line");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return pubs_on("log/realtime/dev0").size() == before;
    }));
}

// Lines printed from several threads while both sinks run, publications
// log, and requests add the sinks again: everything ends.
TEST_P(LogServ, SinksUnderLoadDoNotDeadlock) {
    start();
    Listener l;
    const uint32_t now = uni_time_get_posix();
    ASSERT_EQ(request(req("mqttRLog", "{\"ts\":" + std::to_string(now + 600) + "}")), 0);
    ASSERT_EQ(request(req("lanLog", "{\"port\":" + std::to_string(l.port) + ",\"ts\":" + std::to_string(now + 600) +
                                        "}")),
              0);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                uni_log_print_raw("load %d %d", t, i);
                PR_DEBUG("levelled %d %d", t, i);
                if (i % 50 == 0) log_serv_upload_custom_realtime_log("direct");
            }
        });
    }
    std::thread req_thread([&] {
        for (int i = 0; i < 20; ++i)
            request(req("mqttRLog", "{\"ts\":" + std::to_string(now + 600 + i) + "}"));
    });
    for (auto &t : ts) t.join();
    req_thread.join();
    EXPECT_FALSE(pubs_on("log/realtime/dev0").empty());
}

// ---- Cloud timer tasks ------------------------------------------------------------------

// 2024-05-01 (a Wednesday) 07:29:00 UTC.
constexpr uint32_t kWed0729 = 1714548540;

class Timers : public Station {
protected:
    void SetUp() override {
        Station::SetUp();
        set_time(kWed0729);
    }
    // The SDK clock alone moves: the tick's own timer on "cmmod" stays
    // quiet, so the test's ticks are the only ones.
    static void set_time(uint32_t posix) {
        now_ = posix;
        // The SDK clock keeps a time up to 5 s ahead: step back first.
        uni_time_set_posix(posix - 3600, 1);
        uni_time_set_posix(posix, 1);
    }
    static void cloud(uint32_t fetch, const std::vector<std::string> &items) {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        g_cnt_answer = "{\"count\":" + std::to_string(items.size()) + ",\"lastFetchTime\":" + std::to_string(fetch) + "}";
        g_timer_items = items;
    }
    static std::string item(const char *id, const char *time, int loops, const char *date, const char *dps) {
        return std::string("{\"id\":\"") + id + "\",\"time\":\"" + time + "\",\"loops\":" + std::to_string(loops) +
               ",\"date\":\"" + date + "\",\"dps\":" + dps + "}";
    }
    struct State {
        uint32_t cap, cnt, fetch, tick;
        int req;
    };
    static State state() {
        State s{};
        timer_task_state_for_test(&s.cap, &s.cnt, &s.fetch, &s.tick, &s.req);
        return s;
    }
    static int cnt_calls() {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        return g_cnt_calls;
    }
    // Runs ticks 15 s apart on the test thread.
    static void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            set_time(now_ + 15);
            timer_task_run_tick_for_test();
        }
    }
    static inline uint32_t now_ = 0;
    static size_t cmds_settled(size_t want) {
        wait_until([&] { return cmds().size() >= want; }, 500);
        return cmds().size();
    }
};

TEST_F(Timers, SingleTimerFiresOnceAtItsMinuteThenGoes) {
    cloud(100, {item("t1", "07:30", 0, "20240501", "{\"1\":true,\"2\":42}")});
    ASSERT_EQ(timer_task_init(10), 0);
    timer_task_run_tick_for_test();  // the first tick updates (07:29:00)
    EXPECT_EQ(state().cnt, 1u);
    EXPECT_EQ(state().fetch, 100u);
    ticks(4);  // 07:29:15 .. 07:30:00
    ASSERT_EQ(cmds_settled(1), 1u);
    EXPECT_EQ(cmds()[0].cmd_tp, DP_CMD_TIMER);
    EXPECT_EQ(cmds()[0].dps, (std::vector<std::pair<int, long>>{{1, 1}, {2, 42}}));
    EXPECT_EQ(state().cnt, 0u);
    ticks(8);
    EXPECT_EQ(cmds_settled(2), 1u);
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        return g_timer_logs.size() == 1;
    }));
    std::lock_guard<std::mutex> lk(g_cloud_mu);
    cJSON *log = cJSON_Parse(g_timer_logs[0].c_str());
    ASSERT_NE(log, nullptr);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(log, "id")), "t1");
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(log, "time")));
    EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(log, "dps")));
    cJSON_Delete(log);
}

TEST_F(Timers, WeekdayTimerFiresOncePerMinuteOnItsDays) {
    cloud(7, {item("wk", "07:30", 0x3E, "", "{\"1\":true}")});
    ASSERT_EQ(timer_task_init(10), 0);
    timer_task_run_tick_for_test();
    // Wednesday to the next Tuesday at 07:30: four ticks in the minute.
    int fired = 0;
    for (int day = 0; day < 7; ++day) {
        set_time(kWed0729 + day * 86400 + 60);
        timer_task_run_tick_for_test();
        ticks(3);  // 07:30:15 .. 07:30:45
        ticks(1);  // 07:31: armed again
        const bool weekend = day == 3 || day == 4;  // Saturday, Sunday
        if (!weekend) ++fired;
        ASSERT_EQ(cmds_settled(fired + 1), static_cast<size_t>(fired)) << "day " << day;
    }
    EXPECT_EQ(state().cnt, 1u);
}

TEST_F(Timers, EqualFetchTimeFetchesNothing) {
    cloud(55, {item("a", "08:00", 1, "", "{\"1\":true}")});
    ASSERT_EQ(timer_task_init(10), 0);
    timer_task_run_tick_for_test();
    EXPECT_EQ(state().cnt, 1u);
    ASSERT_EQ(cloud_timer_update_req(), 0);
    EXPECT_EQ(state().tick, 98u);
    timer_task_run_tick_for_test();
    EXPECT_EQ(cnt_calls(), 1) << "the request runs two ticks later";
    timer_task_run_tick_for_test();
    EXPECT_EQ(cnt_calls(), 2);
    {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        EXPECT_EQ(g_get_calls, 1);
    }
    EXPECT_EQ(state().tick, 0u);
    EXPECT_EQ(state().cnt, 1u);
}

TEST_F(Timers, ThirtyOneTimersAreRefusedAndTheOldSetKept) {
    cloud(1, {item("keep", "09:00", 2, "", "{\"1\":false}")});
    ASSERT_EQ(timer_task_init(10), 0);
    timer_task_run_tick_for_test();
    std::vector<std::string> many;
    for (int i = 0; i < 31; ++i) many.push_back(item(("n" + std::to_string(i)).c_str(), "10:00", 1, "", "{}"));
    cloud(2, many);
    cloud_timer_update_req();
    timer_task_run_tick_for_test();
    timer_task_run_tick_for_test();
    EXPECT_EQ(state().cnt, 1u);
    EXPECT_EQ(state().fetch, 1u);
    EXPECT_EQ(state().tick, 60u) << "the next try comes 10 minutes later";
}

TEST_F(Timers, TwelveTimersGrowTheArrayAndComeBackAfterARestart) {
    std::vector<std::string> items;
    for (int i = 0; i < 12; ++i)
        items.push_back(item(("t" + std::to_string(i)).c_str(), "06:15", 0x7F, "", "{\"2\":7}"));
    cloud(9, items);
    ASSERT_EQ(timer_task_init(10), 0);
    EXPECT_EQ(state().cap, 10u);
    timer_task_run_tick_for_test();
    EXPECT_EQ(state().cap, 20u);
    EXPECT_EQ(state().cnt, 12u);
    {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        EXPECT_EQ(g_get_calls, 2) << "pages of 6";
    }
    timer_task_reset_for_test();  // a restart
    ASSERT_EQ(timer_task_init(10), 0);
    State s = state();
    EXPECT_EQ(s.cnt, 12u);
    EXPECT_EQ(s.cap, 20u);
    EXPECT_EQ(s.fetch, 9u);
    EXPECT_EQ(s.req, 1) << "the first update with MQTT online is forced";
    timer_task_run_tick_for_test();
    EXPECT_EQ(cnt_calls(), 2);
}

TEST_F(Timers, DamagedStoreAndCloudItemsAreSkipped) {
    const char *stored =
        "{\"lastFetchTime\":3,\"cnt\":5,\"arr\":[{\"hour\":7,\"min\":30,\"loop\":1,\"y\":62,\"m\":0,\"d\":0,"
        "\"dps\":\"{}\",\"id\":\"ok\"},{\"hour\":25,\"min\":0,\"loop\":1,\"y\":1,\"m\":0,\"d\":0,\"dps\":\"{}\","
        "\"id\":\"bad\"}]}";
    ASSERT_EQ(wd_common_write("timer_arr", reinterpret_cast<const uint8_t *>(stored), std::strlen(stored)), 0);
    g_online = 0;  // no update yet
    ASSERT_EQ(timer_task_init(10), 0);
    EXPECT_EQ(state().cnt, 1u);
    timer_task_reset_for_test();
    g_online = 1;
    cloud(4, {item("a", "7:30", 0, "20240501", "{}"), item("b", "24:00", 1, "", "{}"),
              item("c", "07:60", 1, "", "{}"), item("d", "07:30", 0, "20241301", "{}"),
              item("e", "07:30", 0, "2024051", "{}"), item("f", "07:30", 0, "2024a501", "{}"),
              "{\"id\":5,\"time\":\"07:30\",\"loops\":1,\"dps\":{}}", "{\"id\":\"g\",\"time\":7,\"loops\":1,\"dps\":{}}",
              "17", item("good", "23:59", 0, "20240501", "{\"1\":true}")});
    ASSERT_EQ(timer_task_init(10), 0);
    timer_task_run_tick_for_test();
    EXPECT_EQ(state().cnt, 1u);
    EXPECT_EQ(state().fetch, 4u);
}

TEST_F(Timers, CloudFailuresKeepTheOldSetAndRetryLater) {
    cloud(1, {item("keep", "09:00", 2, "", "{\"1\":false}")});
    ASSERT_EQ(timer_task_init(10), 0);
    timer_task_run_tick_for_test();
    {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        g_cnt_result = -1;
    }
    cloud_timer_update_req();
    ticks(2);
    EXPECT_EQ(state().cnt, 1u);
    EXPECT_EQ(state().tick, 60u);
    // A page that fails: what came before it stays, the fetch time does not.
    std::vector<std::string> items;
    for (int i = 0; i < 8; ++i) items.push_back(item(("p" + std::to_string(i)).c_str(), "10:00", 1, "", "{}"));
    cloud(5, items);
    {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        g_cnt_result = 0;
        g_fail_page = 6;
    }
    cloud_timer_update_req();
    ticks(2);
    EXPECT_EQ(state().cnt, 6u);
    EXPECT_EQ(state().fetch, 0u);
    EXPECT_EQ(state().tick, 60u);
}

TEST_F(Timers, TicksRunEveryFifteenSecondsOnCmmod) {
    g_online = 0;
    ASSERT_EQ(timer_task_init(10), 0);
    const uint32_t before = state().tick;
    advance_s(15);
    ASSERT_TRUE(wait_until([&] { return state().tick == before + 1; }));
    advance_s(15);
    ASSERT_TRUE(wait_until([&] { return state().tick == before + 2; }));
}

// A start after a power cut with the cloud away: the SDK clock counts from
// 1970-01-01 00:00 (a Thursday). No timer runs then, not even one of the
// minutes just after midnight. Once the time is known, from the cloud or
// from the indoor unit's dated order read in the stored zone, offline, the
// timers run at their real minute, once: a restart within that minute runs
// neither the repeating nor the single timer again.
TEST_F(Timers, NoTimerRunsOnAnUnknownClockAndEachRunsOnceAtItsRealMinute) {
    enum Source { kCloud, kIndoorOrder };
    for (const Source src : {kCloud, kIndoorOrder}) {
        SCOPED_TRACE(src == kCloud ? "known from the cloud" : "known from the indoor unit's order");
        cloud(30 + src, {item("midnight", "00:02", 0x7F, "", "{\"1\":true}"),
                         item("daily", "07:30", 0x7F, "", "{\"2\":7}"),
                         item("once", "07:30", 0, "20240501", "{\"1\":false}")});
        ASSERT_EQ(timer_task_init(10), 0);
        timer_task_run_tick_for_test();  // fetched and stored
        ASSERT_EQ(state().cnt, 3u);
        // the power cut: the cloud away, the clock never set
        timer_task_reset_for_test();
        g_online = 0;
        uni_time_test_as_at_start();
        ASSERT_EQ(uni_time_init(), OPRT_OK);
        ASSERT_EQ(timer_task_init(10), 0);
        ASSERT_EQ(state().cnt, 3u);
        for (int i = 0; i < 20; ++i) advance_s(15);  // 1970-01-01 00:00 .. 00:05
        timer_task_run_tick_for_test();
        EXPECT_EQ(cmds_settled(1), 0u) << "a timer ran on the 1970 clock";
        // the time becomes known at 07:29:45 UTC
        const uint32_t t = kWed0729 + 45;
        if (src == kCloud) {
            ASSERT_EQ(uni_time_set_posix(t, 1), OPRT_OK);
        } else {
            ASSERT_EQ(__get_time_zone("+08:00"), OPRT_OK);  // as stored
            const uint64_t local_ms = (static_cast<uint64_t>(t) + 8 * 3600) * 1000;
            clk().set_wall_ms(local_ms);
            ASSERT_EQ(uni_time_set_device_ms(local_ms), OPRT_OK);
        }
        ASSERT_EQ(uni_time_get_posix(), t);
        timer_task_run_tick_for_test();
        EXPECT_EQ(cmds_settled(1), 0u) << "ran before its minute";
        advance_s(15);  // 07:30:00
        ASSERT_EQ(cmds_settled(2), 2u);
        advance_s(15);  // 07:30:15
        // a restart within the minute
        timer_task_reset_for_test();
        ASSERT_EQ(timer_task_init(10), 0);
        EXPECT_EQ(state().cnt, 2u) << "the single timer came back";
        timer_task_run_tick_for_test();
        advance_s(15);  // 07:30:30
        EXPECT_EQ(cmds_settled(3), 2u) << "a timer ran twice in its minute";
        // the next day at 07:30 the daily timer runs again
        ASSERT_EQ(uni_time_set_posix(kWed0729 + 86400 + 45, 1), OPRT_OK);
        timer_task_run_tick_for_test();
        advance_s(15);
        EXPECT_EQ(cmds_settled(3), 3u);
        // a new station for the next source
        TearDown();
        uni_time_test_as_at_start();
        __get_time_zone("+00:00");
        SetUp();
    }
}

// After a whole-house power cut with the cloud away the indoor unit's first
// dated order carries whatever date its own clock restarted at. The
// station believes no such date (1970, 2000, 2099): the time stays
// unknown and no timer acts, neither the one due at that date's next
// minute nor any other. A wrong date that can be the time is believed
// until the unit's order with the real date, which sets the clock again,
// and the door timer runs at its real minute.
TEST_F(Timers, NoTimerActsOnADateTheIndoorUnitsClockRestartedAt) {
    // Tomorrow 07:29:00 UTC: a real date, after the firmware was built.
    const uint32_t day = static_cast<uint32_t>(time(nullptr) / 86400 + 1) * 86400;
    const uint32_t t0729 = day + 7 * 3600 + 29 * 60;
    set_time(t0729);
    cloud(40, {item("door", "07:30", 0x7F, "", "{\"1\":true}"), item("at0059", "00:59", 0x7F, "", "{\"2\":7}")});
    ASSERT_EQ(timer_task_init(10), 0);
    timer_task_run_tick_for_test();  // fetched and stored
    ASSERT_EQ(state().cnt, 2u);
    // the power cut: the cloud away, the clock never set, the zone stored
    timer_task_reset_for_test();
    g_online = 0;
    uni_time_test_as_at_start();
    ASSERT_EQ(uni_time_init(), OPRT_OK);
    ASSERT_EQ(__get_time_zone("+00:00"), OPRT_OK);
    ASSERT_EQ(timer_task_init(10), 0);
    const struct {
        const char *what;
        uint64_t local_ms;  // 00:58 on the unit's clock
    } dates[] = {{"1970-01-02", (86400ull + 58 * 60) * 1000},
                 {"2000-01-01", (946684800ull + 58 * 60) * 1000},
                 {"2099-03-04", (4076265600ull + 58 * 60) * 1000}};
    for (const auto &d : dates) {
        SCOPED_TRACE(d.what);
        EXPECT_EQ(uni_time_set_device_date_ms(d.local_ms), OPRT_INVALID_PARM);
        EXPECT_EQ(uni_time_is_known(), 0);
        timer_task_run_tick_for_test();
        for (int i = 0; i < 8; ++i) advance_s(15);  // two minutes: past 00:59 on that date
        EXPECT_EQ(cmds_settled(1), 0u) << "a timer acted on a date not believed";
    }
    // A date that can be the time is believed though wrong (the unit's
    // clock restarted five hours behind); the household then sets the
    // unit's clock right, and its next order carries the real date.
    const uint64_t wrong_ms = (static_cast<uint64_t>(t0729) - 5 * 3600) * 1000;
    clk().set_wall_ms(wrong_ms);
    ASSERT_EQ(uni_time_set_device_date_ms(wrong_ms), OPRT_OK);
    timer_task_run_tick_for_test();
    advance_s(15);
    EXPECT_EQ(cmds_settled(1), 0u) << "a timer acted at 02:29";
    // the unit's order with the real date, 07:29:45
    const uint64_t local_ms = (static_cast<uint64_t>(t0729) + 45) * 1000;
    clk().set_wall_ms(local_ms);
    ASSERT_EQ(uni_time_set_device_date_ms(local_ms), OPRT_OK);
    EXPECT_EQ(uni_time_is_known(), 1);
    timer_task_run_tick_for_test();
    EXPECT_EQ(cmds_settled(1), 0u) << "ran before its minute";
    advance_s(15);  // 07:30:00
    ASSERT_EQ(cmds_settled(2), 1u);
    EXPECT_EQ(cmds()[0].dps, (std::vector<std::pair<int, long>>{{1, 1}}));
    TearDown();
    uni_time_test_as_at_start();
    __get_time_zone("+00:00");
    SetUp();
}

// The cloud is slow to answer the timer fetch (up to its exchanges' bound,
// page after page): the tick on "cmmod" does not wait for it, and a daily
// timer acts in its minute meanwhile; the fetch then ends as before.
TEST_F(Timers, ATimerActsInItsMinuteWhileTheCloudIsSlowToAnswer) {
    cloud(7, {item("daily", "07:30", 0x7F, "", "{\"1\":true}")});
    ASSERT_EQ(timer_task_init(10), 0);
    timer_task_run_tick_for_test();  // fetched and stored
    ASSERT_EQ(state().cnt, 1u);
    timer_task_reset_for_test();  // a restart: the next tick fetches again
    ASSERT_EQ(timer_task_init(10), 0);
    {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        g_cnt_hold = true;
    }
    const int calls = cnt_calls();
    set_time(kWed0729 + 50);
    advance_s(15);  // 07:30:05 on "cmmod"'s own tick
    ASSERT_TRUE(wait_until([&] { return cnt_calls() > calls; })) << "no fetch began";
    EXPECT_TRUE(wait_until([] { return !cmds().empty(); }, 10000)) << "the tick waited for the cloud";
    {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        g_cnt_hold = false;
    }
    g_cnt_cv.notify_all();
    timer_task_run_tick_for_test();  // once the fetch ended
    EXPECT_EQ(state().fetch, 7u);
    EXPECT_EQ(state().cnt, 1u);
    EXPECT_EQ(cmds_settled(2), 1u) << "the timer ran twice in its minute";
}

// How many times the stand-in cloud call name was made.
int chain_calls(const char *name) {
    std::lock_guard<std::mutex> lk(g_cloud_mu);
    auto it = g_chain_calls.find(name);
    return it == g_chain_calls.end() ? 0 : it->second;
}

// After a power cut the station goes through its cloud start while the
// cloud is slow to answer (the cloud URL of an activated station, the
// activation of one that is not yet): a phone's LAN order is carried out at
// once and a daily door timer acts in its minute meanwhile; a second start
// of the chain while the call waits makes no second call, and the chain
// goes on once the answer comes. A release while the call waits ends once
// the call did, and drops its answer.
TEST_F(Timers, ATimerAndALanOrderActWhileTheCloudStartWaitsForTheCloud) {
    struct Row {
        const char *held;
        uint8_t stat;
        bool release_while_held;
    };
    const Row rows[] = {{"url", 2, false}, {"active", 1, false}, {"url", 2, true}};
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.held) + (row.release_while_held ? ", released while held" : ""));
        const std::string id = "daily" + std::to_string(n);
        cloud(40 + n++, {item(id.c_str(), "07:30", 0x7F, "", "{\"1\":true}")});
        ASSERT_EQ(timer_task_init(10), 0);
        timer_task_run_tick_for_test();
        ASSERT_EQ(state().cnt, 1u);
        gw_cntl &g = *get_gw_cntl();
        g.gw_wsm.stat = row.stat;
        std::strcpy(g.gw_wsm.token, "12345678");
        for (uint16_t &m : g.msgs) m = GW_MSG_NONE;
        ASSERT_EQ(gw_actv_msgs_init(), 0);
        const int inits = g_mqc_inits.load();
        {
            std::lock_guard<std::mutex> lk(g_cloud_mu);
            g_chain_hold = row.held;
        }
        auto calls = chain_calls;
        auto acted = [](uint8_t cmd_tp) {
            for (const AppCmd &c : cmds())
                if (c.cmd_tp == cmd_tp) return true;
            return false;
        };
        ASSERT_EQ(cmmod_start_tm_msg(g.tm_msgs[GW_TM_URL_CFG], 0, 0), 0);
        ASSERT_TRUE(wait_until([&] { return calls(row.held) == 1; })) << "the chain did not reach the call";
        ASSERT_EQ(cmmod_start_tm_msg(g.tm_msgs[GW_TM_URL_CFG], 0, 0), 0);  // a second start

        sf_gw_dev_cmd order{DP_CMD_LAN, cJSON_Parse("{\"dps\":{\"2\":5}}")};
        ASSERT_EQ(send_gw_dev_cmd(&order), 0);
        EXPECT_TRUE(wait_until([&] { return acted(DP_CMD_LAN); }, 10000)) << "the LAN order waited for the cloud";
        set_time(kWed0729 + 50);
        advance_s(15);  // 07:30:05 on "cmmod"'s own tick
        EXPECT_TRUE(wait_until([&] { return acted(DP_CMD_TIMER); }, 10000)) << "the timer waited for the cloud";

        if (row.release_while_held) {
            std::atomic<bool> released{false};
            std::thread t([&] {
                gw_actv_msgs_release();
                released = true;
            });
            EXPECT_FALSE(wait_until([&] { return released.load(); }, 300)) << "released before the call ended";
            {
                std::lock_guard<std::mutex> lk(g_cloud_mu);
                g_chain_hold.clear();
            }
            g_cnt_cv.notify_all();
            t.join();
            advance_s(15);  // "cmmod" runs whatever was posted
            EXPECT_EQ(g_mqc_inits.load(), inits) << "the dropped answer went on with the chain";
        } else {
            {
                std::lock_guard<std::mutex> lk(g_cloud_mu);
                g_chain_hold.clear();
            }
            g_cnt_cv.notify_all();
            if (row.stat == 2) {
                EXPECT_TRUE(wait_until([&] { return g_mqc_inits.load() == inits + 1; })) << "the chain did not go on";
                advance_s(15);
                EXPECT_EQ(g_mqc_inits.load(), inits + 1) << "the chain went on twice";
            } else {
                // The refused activation is asked again a second later, once
                // its answer is back on "cmmod" (the worker may be slow to
                // hand it back: the clock moves on a second at a time until
                // the call comes, bounded in real time).
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (calls("active") < 2 && std::chrono::steady_clock::now() < until) {
                    advance_s(1);
                    wait_until([&] { return calls("active") >= 2; }, 100);
                }
                EXPECT_EQ(calls("active"), 2) << "the chain did not go on";
            }
            gw_actv_msgs_release();
        }
        EXPECT_EQ(calls("url"), 1) << "the second start called the cloud again";
        if (row.stat == 2) {
            EXPECT_EQ(calls("active"), 0);
        }
        // a new station for the next row
        TearDown();
        SetUp();
    }
}

// The gateway as activated, with the lock its upgrade state is read under
// here as it is set on "cmmod".
void activated_gateway() {
    gw_cntl &g = *get_gw_cntl();
    if (!g.mutex) {
        ASSERT_EQ(CreateMutexAndInit(&g.mutex), 0);
    }
    g.gw_wsm.stat = 2;
    std::strcpy(g.gw_wsm.token, "12345678");
    std::strcpy(g.gw_if.id, "dev0");
}

// The firmware check the application asks for and the log upload the cloud
// asks for wait for a cloud slow to answer: "cmmod" does not wait with them
// (a phone's LAN order is carried out at once). The checks and uploads
// asked for meanwhile follow once the answer came: one asked again and
// again is carried out once, each other one once; every answer's offer,
// failure report or notification comes exactly once.
std::mutex &g_offer_mu = *new std::mutex;
std::vector<std::string> &g_offers = *new std::vector<std::string>;  // "<sub-device>/<version>"

TEST_F(Timers, AFirmwareCheckAndALogUploadWaitForTheCloudOffCmmod) {
    struct Row {
        const char *held;
        std::function<void(const std::string &)> ask;  // "<sub-device>/<type>" or a uuid
        std::vector<std::string> first, again, others;
    };
    auto check = [](const std::string &what) {
        auto *req = static_cast<gw_upgrd_req *>(Malloc(sizeof(gw_upgrd_req)));
        std::memset(req, 0, sizeof *req);
        const size_t at = what.find('/');
        std::snprintf(req->cid, sizeof req->cid, "%s", what.substr(0, at).c_str());
        req->tp = uint8_t(std::stoi(what.substr(at + 1)));
        set_gw_ext_stat(req->cid[0] ? GW_EXT_DEV_UPGRADE : GW_EXT_GW_UPGRADE);  // as the cloud's command does
        ASSERT_EQ(gw_get_upgrd_if(req), 0);
    };
    auto upload = [](const std::string &uuid) {
        ASSERT_EQ(gw_upload_log(uuid.c_str(), uint32_t(uuid.size())), 0);
    };
    // The one asked first waits for the cloud; "again" is asked 20 times
    // meanwhile, then the others (the one under way among them).
    const Row rows[] = {{"upgrd_if", check, {"/0"}, {"sub1/0"}, {"/9", "/0"}},
                        {"log_put", upload, {"u1"}, {"u2"}, {"u3", "u1"}}};
    ASSERT_NO_FATAL_FAILURE(activated_gateway());
    gw_cntl &g = *get_gw_cntl();
    g.app_cbs.gw_ug_cb = [](const fw_ug *fw) {
        std::lock_guard<std::mutex> lk(g_offer_mu);
        g_offers.push_back(std::string("/") + fw->sw_ver);
    };
    g.app_cbs.dev_ug_cb = [](const char *id, const fw_ug *fw) {
        std::lock_guard<std::mutex> lk(g_offer_mu);
        g_offers.push_back(std::string(id) + "/" + fw->sw_ver);
    };
    root_.write("/tmp/kova.log", "line one\n");
    for (uint16_t &m : g.msgs) m = GW_MSG_NONE;
    ASSERT_EQ(gw_actv_msgs_init(), 0);
    auto calls = chain_calls;
    auto lan_orders = [] {
        size_t n = 0;
        for (const AppCmd &c : cmds()) n += c.cmd_tp == DP_CMD_LAN;
        return n;
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.held);
        {
            std::lock_guard<std::mutex> lk(g_offer_mu);
            g_offers.clear();
        }
        {
            std::lock_guard<std::mutex> lk(g_cloud_mu);
            g_chain_hold = row.held;
        }
        row.ask(row.first[0]);
        ASSERT_TRUE(wait_until([&] { return calls(row.held) == 1; })) << "the call did not begin";
        for (int i = 0; i < 20; ++i) row.ask(row.again[0]);
        for (const std::string &o : row.others) row.ask(o);
        const size_t orders = lan_orders();
        sf_gw_dev_cmd order{DP_CMD_LAN, cJSON_Parse("{\"dps\":{\"2\":5}}")};
        ASSERT_EQ(send_gw_dev_cmd(&order), 0);
        EXPECT_TRUE(wait_until([&] { return lan_orders() == orders + 1; }, 10000))
            << "the LAN order waited for the cloud";
        EXPECT_EQ(calls(row.held), 1) << "a call began while one was under way";
        {
            std::lock_guard<std::mutex> lk(g_cloud_mu);
            g_chain_hold.clear();
        }
        g_cnt_cv.notify_all();
        std::vector<std::string> all = row.first;
        all.insert(all.end(), row.again.begin(), row.again.end());
        all.insert(all.end(), row.others.begin(), row.others.end());
        const bool is_check = std::string(row.held) == "upgrd_if";
        // What the asker learns, in the order asked.
        std::vector<std::string> want;
        for (size_t i = 0; i < all.size(); ++i) {
            if (!is_check) want.push_back(all[i]);
            else if (all[i] != "/9") want.push_back(all[i].substr(0, all[i].find('/')) + "/1.0." + std::to_string(i + 1));
        }
        auto learnt = [&] {
            if (!is_check) {
                std::lock_guard<std::mutex> lk(g_cloud_mu);
                return g_log_notified;
            }
            std::lock_guard<std::mutex> lk(g_offer_mu);
            return g_offers;
        };
        EXPECT_TRUE(wait_until([&] { return learnt().size() >= want.size(); }, 10000)) << "the answers were lost";
        advance_s(15);  // "cmmod" runs whatever was posted
        EXPECT_EQ(calls(row.held), int(all.size()));
        EXPECT_EQ(learnt(), want);
        if (is_check) {
            std::lock_guard<std::mutex> lk(g_cloud_mu);
            EXPECT_EQ(g_checks, all);
            EXPECT_EQ(g_ug_failed, (std::vector<std::string>{"/9:4"})) << "the failure told once";
        }
        EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
    }
    gw_actv_msgs_release();
}

// The upgrade state (in which the cloud's messages are dropped) lasts while
// a firmware check or a download is under way, and no longer: a check that
// follows an offer the application took, and brings no offer itself, leaves
// it to the download; a release drops the check under way and the one that
// waits, and with them the state. What the other paths write meanwhile
// leaves it too; once none is under way, they write again.
TEST_F(Timers, TheUpgradeStateLastsWhileACheckOrADownloadIsUnderWay) {
    // The states the other paths write: the upgrade order whose check could
    // not be asked, a P2P password registered, the start-up chain's cloud
    // reached again (normal); a P2P password refused too often; the chain's
    // cloud not reached; a device bound elsewhere.
    struct Write {
        const char *path;
        uint8_t stat;
    };
    const Write writes[] = {{"the upgrade order's failure", GW_EXT_NORMAL},
                            {"a P2P password registered", GW_EXT_NORMAL},
                            {"a P2P password refused", GW_EXT_P2P_PWD_FAIL},
                            {"the cloud not reached", GW_EXT_CLOUD_UNREACHABLE},
                            {"the cloud reached again", GW_EXT_NORMAL},
                            {"bound elsewhere", GW_EXT_ALREADY_BOUND}};
    constexpr uint8_t kWritten = 0xFF;  // each write is the state
    auto others_write = [&](const char *during, uint8_t kept) {
        for (const Write &w : writes) {
            set_gw_ext_stat(w.stat);
            EXPECT_EQ(get_gw_ext_stat(), kept == kWritten ? w.stat : kept) << w.path << " " << during;
        }
    };
    struct Row {
        const char *name;
        bool release;  // while the first check waits for the cloud
    };
    const Row rows[] = {{"a failed check during the download", false}, {"released during the check", true}};
    ASSERT_NO_FATAL_FAILURE(activated_gateway());
    gw_cntl &g = *get_gw_cntl();
    // The application takes the offer: its download starts.
    g.app_cbs.gw_ug_cb = [](const fw_ug *fw) {
        EXPECT_EQ(gw_upgrade_start(
                      nullptr, fw,
                      [](const fw_ug *, uint32_t, uint32_t, const uint8_t *, uint32_t, uint32_t *, void *) {
                          return op_ret(OPRT_OK);
                      },
                      nullptr, [](const fw_ug *, int, void *) {}, 0, 0),
                  OPRT_OK);
    };
    g.app_cbs.dev_ug_cb = nullptr;
    auto calls = chain_calls;
    auto told = [](const std::string &what) {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        return std::count(g_ug_failed.begin(), g_ug_failed.end(), what) > 0;
    };
    auto hold = [](const char *name) {
        {
            std::lock_guard<std::mutex> lk(g_cloud_mu);
            g_chain_hold = name;
        }
        g_cnt_cv.notify_all();
    };
    auto check = [](const char *cid, uint8_t tp) {
        auto *req = static_cast<gw_upgrd_req *>(Malloc(sizeof(gw_upgrd_req)));
        std::memset(req, 0, sizeof *req);
        std::snprintf(req->cid, sizeof req->cid, "%s", cid);
        req->tp = tp;
        set_gw_ext_stat(cid[0] ? GW_EXT_DEV_UPGRADE : GW_EXT_GW_UPGRADE);  // as the cloud's command does
        ASSERT_EQ(gw_get_upgrd_if(req), 0);
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard<std::mutex> lk(g_cloud_mu);
            g_chain_calls.clear();
            g_ug_failed.clear();
        }
        for (uint16_t &m : g.msgs) m = GW_MSG_NONE;
        ASSERT_EQ(gw_actv_msgs_init(), 0);
        hold("upgrd_if");
        check("", 0);
        ASSERT_TRUE(wait_until([&] { return calls("upgrd_if") == 1; })) << "the check did not begin";
        others_write("during the check", GW_EXT_GW_UPGRADE);
        check("", 9);     // finds no offer
        check("sub1", 9);  // follows it: begins once its answer was taken on "cmmod"
        if (row.release) {
            // "cmmod" took the checks asked for: they wait.
            static std::atomic<bool> passed;
            passed = false;
            uint16_t id = GW_MSG_NONE;
            ASSERT_EQ(cmmod_get_free_msgid(&id), 0);
            ASSERT_EQ(cmmod_reg_msgcb(id, [](msg_data_t *) { passed = true; }), 0);
            ASSERT_EQ(cmmod_post_msg(id, nullptr, 0), 0);
            ASSERT_TRUE(wait_until([] { return passed.load(); }, 10000));
            cmmod_unreg_msgcb(id);
            std::thread t([] { gw_actv_msgs_release(); });
            EXPECT_FALSE(wait_until([] { return get_gw_ext_stat() == GW_EXT_NORMAL; }, 300))
                << "the upgrade state ended during the check";
            hold("");
            t.join();
            EXPECT_EQ(calls("upgrd_if"), 1) << "a check began after the release";
            EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL) << "the released checks left the upgrade state";
            EXPECT_FALSE(gw_upgrade_running());
            set_gw_ext_stat(GW_EXT_CLOUD_UNREACHABLE);
            EXPECT_EQ(get_gw_ext_stat(), GW_EXT_CLOUD_UNREACHABLE) << "the released checks still keep the state";
            ASSERT_EQ(gw_actv_msgs_init(), 0);
            gw_actv_msgs_release();
            EXPECT_EQ(get_gw_ext_stat(), GW_EXT_CLOUD_UNREACHABLE) << "a release with no check changed the state";
            set_gw_ext_stat(GW_EXT_NORMAL);
            continue;
        }
        hold("download");
        ASSERT_TRUE(wait_until([&] { return told("sub1/9:4"); }, 10000)) << "the checks did not follow";
        advance_s(15);  // "cmmod" runs whatever was posted
        ASSERT_TRUE(wait_until([&] { return calls("download") == 1; }, 10000)) << "the download did not begin";
        EXPECT_TRUE(gw_upgrade_running());
        EXPECT_EQ(get_gw_ext_stat(), GW_EXT_GW_UPGRADE) << "the upgrade state ended while the download runs";
        others_write("during the download", GW_EXT_GW_UPGRADE);
        hold("");
        ASSERT_TRUE(wait_until([] { return !gw_upgrade_running(); }, 10000)) << "the download did not end";
        EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
        others_write("after the download", kWritten);  // none under way
        set_gw_ext_stat(GW_EXT_NORMAL);
        gw_actv_msgs_release();
    }
    gw_upgrade_restart_for_test();
}

// The log the cloud asks for goes with every secret masked, wherever the
// end of a long log is cut (inside a quoted text), after a line with a quote
// of its own, and with its last line half written.
TEST_F(Timers, TheUploadedLogHoldsNoSecret) {
    struct Row {
        const char *name;
        std::string log;
        const char *kept;  // a line of the uploaded text
    };
    const std::string big(GW_LOG_UPLOAD_MAX + 1000, 'a');
    const Row rows[] = {
        {"a quote of its own", "door \"front\n{\"localKey\":\"S3CRET\"}\nnext\n", "{\"localKey\":\"***\"}"},
        {"cut in a quoted text", "{\"msg\":\"" + big + "\"}\n{\"localKey\":\"S3CRET\"}\nnext\n",
         "{\"localKey\":\"***\"}"},
        {"half written", "start\n{\"localKey\":\"S3CR", "{\"localKey\":\"***"},
        {"cut in a line with no end", "{\"msg\":\"" + big + "\",\"localKey\":\"S3CRET\"}", ""},
    };
    gw_cntl &g = *get_gw_cntl();
    g.gw_wsm.stat = 2;
    std::strcpy(g.gw_wsm.token, "12345678");
    std::strcpy(g.gw_if.id, "dev0");
    for (uint16_t &m : g.msgs) m = GW_MSG_NONE;
    ASSERT_EQ(gw_actv_msgs_init(), 0);
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        root_.write("/tmp/kova.log", row.log);
        const std::string uuid = "u" + std::to_string(n++);
        ASSERT_EQ(gw_upload_log(uuid.c_str(), uint32_t(uuid.size())), 0);
        ASSERT_TRUE(wait_until(
            [&] {
                std::lock_guard<std::mutex> lk(g_cloud_mu);
                return std::count(g_log_notified.begin(), g_log_notified.end(), uuid) == 1;
            },
            10000))
            << "the log did not go";
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        EXPECT_EQ(g_log_put.find("S3CR"), std::string::npos) << g_log_put.substr(0, 200);
        EXPECT_NE(g_log_put.find(row.kept), std::string::npos) << g_log_put.substr(0, 200);
        EXPECT_LE(g_log_put.size(), size_t(GW_LOG_UPLOAD_MAX));
    }
    gw_actv_msgs_release();
}

// The cloud's URLs are asked again (a reconnect) while another cloud call
// of the station reads them on the work queue: the reader sees the old URL
// or the new one, whole, and ends with the new one.
TEST_F(Timers, ACloudCallReadsTheUrlWhileTheUrlAnswerComes) {
    gw_cntl &g = *get_gw_cntl();
    g.gw_wsm.stat = 2;
    std::strcpy(g.gw_wsm.token, "12345678");
    std::strcpy(g.gw_ai.hs_url, "https://old.localhost:1/d.json");
    for (uint16_t &m : g.msgs) m = GW_MSG_NONE;
    ASSERT_EQ(gw_actv_msgs_init(), 0);
    auto calls = chain_calls;
    {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        g_chain_hold = "url";
    }
    g_url_answered = false;
    g_url_reader = true;
    ASSERT_EQ(cmmod_start_tm_msg(g.tm_msgs[GW_TM_URL_CFG], 0, 0), 0);
    ASSERT_TRUE(wait_until([&] { return calls("url") == 1; })) << "the chain did not reach the call";
    ASSERT_EQ(cmmod_start_tm_msg(g.tm_msgs[GW_TM_RST_LOG], 0, 0), 0);
    ASSERT_TRUE(wait_until([&] { return calls("rst_log") == 1; })) << "the reset log was not sent";
    {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        g_chain_hold.clear();
    }
    g_cnt_cv.notify_all();
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lk(g_cloud_mu);
        return g_url_seen == g_url_answer;
    }, 10000)) << "the reader did not see the answer's URL";
    g_url_reader = false;
    gw_actv_msgs_release();
    EXPECT_STREQ(g.gw_ai.hs_url, g_url_answer.c_str());
    EXPECT_STREQ(g.gw_ai.mqs_url, "broker.answer");
}

}  // namespace
