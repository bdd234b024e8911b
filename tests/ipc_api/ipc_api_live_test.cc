// The SDK's public calls, the skills report and the module bus against the
// cloud emulator (its HTTPS API and its mosquitto), as child processes on
// loopback ports the kernel chose.
#include "cloud_emu_fixture.h"
#include "gw_active.h"
#include "gw_cntl.h"
#include "kova_ipc_api.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_p2p_common.h"
#include "kova_ipc_skill.h"
#include "kova_ring_buffer.h"
#include "kova_tls.h"
#include "kv_storage.h"
#include "log_capture.h"
#include "moto_mqtt.h"
#include "moto_mqtt_test_hooks.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "skill_test_hooks.h"
#include "test_board.h"
#include "uni_time.h"
#include "uni_time_test_hooks.h"
#include "ws_db.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_api.h"

namespace {

using namespace cloud_emu_test;

const char kUuid[] = "kova-ipc-uuid-0046";
const char kAuth[] = "authkeyipc000046";
const uint8_t kDbKey[16] = {4, 6, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

std::string g_api_url;

class IpcApiLive : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (start_emulator(kUuid, kAuth, "ipc46")) g_api_url = api_url();
    }
    static void TearDownTestSuite() { stop_emulator(); }

    void SetUp() override {
        ipc_test::start_capture();
        ASSERT_FALSE(g_api_url.empty());
        open_store(root_, kDbKey);
        for (const char *k : {P2P_AUTH_INFO_KEY, P2P_PWD_KEY, P2P_TYPE_KEY}) kvs_delete(k);
        bind_station(Trust::kTlsCache, g_api_url);
        if (::testing::Test::HasFatalFailure()) return;
        iot_gw_reset_cb(0);
        clear_answers();
        clear_calls();
        ipc_test::clear_log();
    }
    void TearDown() override {
        mqc_set_camera_hooks(nullptr, nullptr);
        mqc_test_release();
        release_trust(Trust::kTlsCache);
        kova_ipc_set_moto_msg_cb(nullptr);
        moto_mqtt_test_reset();
        uni_set_sum_zone_tbl(nullptr, 0);
    }

    // The device's record as the cloud keeps it, member name as compact JSON.
    static std::string device_json(const char *name) {
        cJSON *d = cJSON_Parse(slurp(g_emu->state() + "/devices.json").c_str());
        const cJSON *m = cJSON_GetObjectItem(cJSON_GetObjectItem(d, g_emu->act().dev_id.c_str()), name);
        char *t = m ? cJSON_PrintUnformatted(m) : nullptr;
        std::string s = t ? t : "";
        cJSON_free(t);
        cJSON_Delete(d);
        return s;
    }
    // Whether the device's member equals the JSON text (member order aside:
    // the emulator stores its records with sorted keys).
    static bool same_json(const std::string &a, const std::string &b) {
        cJSON *x = cJSON_Parse(a.c_str()), *y = cJSON_Parse(b.c_str());
        const bool same = x && y && cJSON_Compare(x, y, 1);
        cJSON_Delete(x);
        cJSON_Delete(y);
        return same;
    }
    static void emu_ok(const std::string &args) {
        int st = 0;
        const std::string out = g_emu->emu(args, &st);
        ASSERT_EQ(st, 0) << args << ": " << out;
    }
    // Connects the device's MQTT session with the camera's hooks in place.
    static void go_online() {
        mqc_set_camera_hooks(iot_permit_mqtt_connect_cb, iot_register_extra_mqt_cb);
        ASSERT_EQ(mqc_app_init(nullptr), 0);
        ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000)) << ipc_test::log_text();
    }

    kova_test::TempBoardRoot root_;
};

// ---- MQTT status ---------------------------------------------------------------

std::atomic<int> g_mode{WWM_STATION};
std::atomic<int> g_station{WSS_GOT_IP};
std::atomic<int> g_mode_reads{0};  // runs of the work mode's tool
int counted_mode(int *m) {
    ++g_mode_reads;
    return *m = g_mode.load(), 0;
}
int station_now(int *s) { return *s = g_station.load(), 0; }

// With the session up: the SDK's MQTT status is 1 exactly when the network
// status the poll reads is "cloud" (7, or 8 beside an access point), and
// reading it runs no tool (the work mode is the one the poll last read).
void mqtt_status_rows() {
    struct Row {
        int mode, station;
        uint8_t ext, nc_tp;
        int want;
    } rows[] = {
        {WWM_STATION, WSS_GOT_IP, GW_EXT_NORMAL, 3, 1},      {4, WSS_GOT_IP, GW_EXT_NORMAL, 3, 1},
        {WWM_STATION, 0, GW_EXT_NORMAL, 3, 0},               {4, 0, GW_EXT_NORMAL, 3, 0},
        {WWM_SOFTAP, WSS_GOT_IP, GW_EXT_NORMAL, 3, 0},       {WWM_SNIFFER, WSS_GOT_IP, GW_EXT_NORMAL, 3, 0},
        {WWM_STATION, WSS_GOT_IP, GW_EXT_NORMAL, 1, 0},      {4, WSS_GOT_IP, GW_EXT_NORMAL, 2, 0},
        {WWM_STATION, WSS_GOT_IP, GW_EXT_P2P_PWD_FAIL, 3, 1}, {WWM_STATION, WSS_GOT_IP, GW_EXT_CLOUD_UNREACHABLE, 3, 0},
        {WWM_STATION, WSS_GOT_IP, GW_EXT_ALREADY_BOUND, 3, 0}, {WWM_STATION, WSS_GOT_IP, GW_EXT_NO_IDENTITY, 3, 0},
    };
    gw_cntl *gw = get_gw_cntl();
    const uint8_t nc_tp = gw->gw_wsm.nc_tp;
    HwlWfOps ops{};
    ops.wk_mode_get = counted_mode;
    ops.get_station_status = station_now;
    wf_set_hwl_ops(&ops);
    for (const Row &r : rows) {
        g_mode = r.mode;
        g_station = r.station;
        gw->gw_wsm.nc_tp = r.nc_tp;
        set_gw_ext_stat(r.ext);
        uint8_t now = 0;
        ASSERT_EQ(get_wf_gw_nw_status(&now), 0);  // the poll's read
        const int reads = g_mode_reads.load();
        const int got = kova_ipc_get_mqtt_status();
        EXPECT_EQ(got, r.want) << "mode " << r.mode << " station " << r.station << " ext " << int(r.ext) << " nc_tp "
                               << int(r.nc_tp);
        EXPECT_EQ(got, now == GNS_CLOUD || now == GNS_STA_AP_CLOUD ? 1 : 0) << "status " << int(now);
        EXPECT_EQ(g_mode_reads.load(), reads) << "the status ran the work mode's tool";
    }
    station_wifi::install();
    gw->gw_wsm.nc_tp = nc_tp;
    set_gw_ext_stat(GW_EXT_NORMAL);
    uint8_t now = 0;
    ASSERT_EQ(get_wf_gw_nw_status(&now), 0);
    EXPECT_EQ(kova_ipc_get_mqtt_status(), 1);
}

// ---- Cloud time ----------------------------------------------------------------

TEST_F(IpcApiLive, ForcedServiceTimeTakesTheClouds) {
    // The cloud's clock is an hour ahead of this machine's; the device's is
    // far behind and not from the cloud.
    emu_ok("set clockOffset 3600");
    uni_time_test_clear_sync();
    uni_time_set_posix(1000000000u, 0);
    uint32_t t = 0;
    int32_t z = 0;
    EXPECT_EQ(kova_ipc_get_service_time(&t, &z), -1);
    ASSERT_EQ(kova_ipc_get_service_time_force(&t, &z), 0) << ipc_test::log_text();
    const uint32_t want = static_cast<uint32_t>(::time(nullptr)) + 3600;
    EXPECT_NEAR(static_cast<double>(t), static_cast<double>(want), 30.0);
    EXPECT_EQ(calls("kova.device.timer.count").size(), 1u);
    EXPECT_TRUE(ipc_test::logged("no service time now, force sync"));
    // Synced now: no further request.
    EXPECT_EQ(kova_ipc_get_service_time_force(&t, &z), 0);
    EXPECT_EQ(calls("kova.device.timer.count").size(), 1u);

    // A cloud that refuses: its error.
    uni_time_test_clear_sync();
    emu_ok("answer kova.device.timer.count --error REMOTE_API_RUN_UNKNOW_FAILED");
    EXPECT_LT(kova_ipc_get_service_time_force(&t, &z), 0);
    emu_ok("set clockOffset 0");
}

// Fetches the cloud's zone and summer-time table as the gateway does.
void apply_cloud_zone() {
    cJSON *res = nullptr;
    ASSERT_EQ(httpc_dynamic_cfg_get(&res), 0);
    const cJSON *cfg = cJSON_GetObjectItem(res, "config");
    const cJSON *tz = cJSON_GetObjectItem(cfg, "stdTimeZone");
    ASSERT_TRUE(cJSON_IsString(tz));
    ASSERT_EQ(__get_time_zone(tz->valuestring), 0);
    char *dst = cJSON_PrintUnformatted(cJSON_GetObjectItem(cfg, "dstIntervals"));
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(gw_load_sum_time_zone_tbl(dst), 0);
    cJSON_free(dst);
    cJSON_Delete(res);
}

TEST_F(IpcApiLive, LocalTimeAndSummerTimeFollowTheCloudsSettings) {
    kova_test::FakeClock clock(1000000000ull, 1700000000ull * 1000000000ull);
    const struct {
        const char *zone;
        const char *dst;
        int hour; // local hour now
        int mday;
        uint32_t in_dls;
    } rows[] = {
        {"+01:00", "[[1600000000,1650000000]]", 23, 14, 0},
        {"+02:00", "[[1699990000,1700010000]]", 1, 15, 1}, // zone plus the summer hour, once
        {"-05:00", "[[1699990000,1700010000]]", 18, 14, 1},
        {"-05:00", "[]", 17, 14, 0},
    };
    for (const auto &r : rows) {
        emu_ok(std::string("set stdTimeZone '\"") + r.zone + "\"'");
        emu_ok(std::string("set dstIntervals '") + r.dst + "'");
        apply_cloud_zone();
        if (HasFatalFailure()) return;
        // Every cloud answer sets the clock: put it back where the row
        // wants it, 2023-11-14 22:13:20 UTC.
        uni_time_set_posix(1700000000u, 1);
        IpcSdkTime tm{};
        ASSERT_EQ(kova_ipc_get_local_time_dls(&tm), 0);
        EXPECT_EQ(tm.tm_hour, r.hour) << r.zone << " " << r.dst;
        EXPECT_EQ(tm.tm_mday, r.mday) << r.zone << " " << r.dst;
        EXPECT_EQ(tm.tm_mon, 11);
        EXPECT_EQ(tm.tm_year, 2023);
        uint32_t in = 9;
        ASSERT_EQ(kova_ipc_check_in_dls(1700000000u, &in), 0);
        EXPECT_EQ(in, r.in_dls) << r.zone << " " << r.dst;
    }
    emu_ok("set stdTimeZone '\"+01:00\"'");
}

// ---- Skills report ---------------------------------------------------------------

TEST_F(IpcApiLive, SkillsReachTheCloudAsJson) {
    ipc_skill_test_reset();
    // No skill enabled: still the version and the channel count.
    ASSERT_EQ(kova_ipc_upload_skills(), 0) << ipc_test::log_text();
    const int video_num = kova_ipc_ring_buffer_get_video_num();
    EXPECT_TRUE(same_json(device_json("skill"),
                          "{\"sdk_version\":\"4.8.6\",\"video_num\":" + std::to_string(video_num) + "}"))
        << device_json("skill");

    const uint32_t one = 1;
    kova_ipc_skill_enable(IPC_SKILL_LOCAL_STORAGE, &one);
    kova_ipc_skill_enable(IPC_SKILL_DOORBELL_STORAGE, &one);
    kova_ipc_skill_enable(42, &one); // unknown: logged, nothing else
    ASSERT_EQ(kova_ipc_upload_skills(), 0);
    EXPECT_TRUE(ipc_test::logged("unknown skill(42)"));
    // The logged report is the escaped text the cloud's string carries.
    const std::string text = "{\\\"sdk_version\\\":\\\"4.8.6\\\",\\\"doorbellStorage\\\":1,\\\"localStorage\\\":1,"
                             "\\\"video_num\\\":" + std::to_string(video_num) + "}";
    EXPECT_TRUE(ipc_test::logged("upload data: " + text)) << ipc_test::log_text();
    const std::string want = "{\"sdk_version\":\"4.8.6\",\"doorbellStorage\":1,\"localStorage\":1,\"video_num\":" +
                             std::to_string(video_num) + "}";
    EXPECT_TRUE(same_json(device_json("skill"), want)) << device_json("skill");
    // Checked by Python's own JSON reader: the text unescaped, and the text
    // inside the request's {"skill":"..."}.
    const std::string py = kPy + " -c 'import json,sys; t=sys.argv[1]; a=json.loads(t.replace(\"\\\\\\\"\", \"\\\"\"));"
                                 " b=json.loads(json.loads(\"{\\\"skill\\\":\\\"\" + t + \"\\\"}\")[\"skill\"]);"
                                 " assert a == b, (a, b); print(json.dumps(a, separators=(\",\", \":\")))' '" +
                           text + "'";
    int st = 0;
    const std::string out = run(py, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, want + "\n");

    // An extra text of 1024 characters: refused, nothing sent.
    const size_t before = calls("kova.device.skill.update").size();
    const std::string extra(1024, 'x');
    kova_ipc_skill_enable(IPC_SKILL_EXTRA, extra.c_str());
    EXPECT_EQ(kova_ipc_upload_skills(), -2);
    EXPECT_EQ(calls("kova.device.skill.update").size(), before);
    // The streaming gateway's members after the others.
    kova_ipc_skill_enable(IPC_SKILL_EXTRA, "\\\"audios\\\":[{\\\"channels\\\":1}]");
    ASSERT_EQ(kova_ipc_upload_skills(), 0);
    EXPECT_TRUE(same_json(device_json("skill"),
                          "{\"sdk_version\":\"4.8.6\",\"doorbellStorage\":1,\"localStorage\":1,\"video_num\":" +
                              std::to_string(video_num) + ",\"audios\":[{\"channels\":1}]}"))
        << device_json("skill");
    // The cloud's refusal is the upload's result.
    emu_ok("answer kova.device.skill.update --error REMOTE_API_RUN_UNKNOW_FAILED");
    EXPECT_LT(kova_ipc_upload_skills(), 0);
    ipc_skill_test_reset();
}

// ---- MQTT: reports and the module bus --------------------------------------------

std::mutex g_mu;
std::vector<std::string> g_got;
void on_module(const char *who, cJSON *m) {
    const cJSON *msg = cJSON_GetObjectItem(m, "msg");
    char *t = cJSON_PrintUnformatted(msg);
    std::lock_guard<std::mutex> lk(g_mu);
    g_got.push_back(std::string(who) + " " + (t ? t : ""));
    cJSON_free(t);
}
void on_wg(cJSON *m) { on_module("wg", m); }
void on_rtc(cJSON *m) { on_module("webrtc", m); }
std::vector<std::string> got() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_got;
}

TEST_F(IpcApiLive, ReportsAndModuleMessagesOverTheBroker) {
    const std::string dev = g_emu->act().dev_id;
    MotoMqttInstance *bus = GetMotoInstance();
    ASSERT_EQ(bus->module_regist("wg", on_wg), 0);
    ASSERT_EQ(bus->module_regist("webrtc", on_rtc), 0);
    // Offline: the booking fails and is tried again later.
    EXPECT_NE(bus->book_topic_force(), 0);

    Watch watch(dev);
    ASSERT_TRUE(watch.ok());
    go_online();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(mqtt_status_rows());

    // 303 and 305 as the cloud decodes them.
    ASSERT_EQ(kova_ipc_report_p2p_msg(), 0);
    ASSERT_EQ(kova_ipc_report_living_msg(3, 0), 0);
    EXPECT_TRUE(wait_until([&] {
        bool a = false, b = false;
        for (const std::string &m : watch.messages()) {
            a = a || (m.find("\"protocol\":303") != std::string::npos &&
                      m.find("{\"cmd\":\"startup_notify\"}") != std::string::npos);
            b = b || (m.find("\"protocol\":305") != std::string::npos &&
                      m.find("\"type\":\"echo_chrome_warn\",\"devId\":\"" + dev + "\",\"error_code\":3") !=
                          std::string::npos);
        }
        return a && b;
    })) << [&] {
        std::string s;
        for (const std::string &m : watch.messages()) s += m + "\n";
        return s;
    }();

    // The session itself subscribes the device topic at every connection
    // (its second topic slot), so the bus's booking finds no free slot:
    // -1, and no further SUBSCRIBE however often it is asked.
    const std::string sub = "/av/d/" + dev;
    ASSERT_TRUE(wait_until([&] { return count_of(g_emu->mosquitto_log(), sub) >= 1; })) << g_emu->mosquitto_log();
    const size_t booked = count_of(g_emu->mosquitto_log(), sub);
    EXPECT_EQ(bus->book_topic_force(), -1);
    EXPECT_EQ(bus->book_topic_force(), -1);
    EXPECT_TRUE(ipc_test::logged("book topic " + sub + " fail, ret -1"));
    EXPECT_EQ(count_of(g_emu->mosquitto_log(), sub), booked);

    // Module messages from the cloud: only exact modes arrive, the rest are
    // dropped without harm; a marker message ends the run.
    const char *rows[] = {
        R"({"msg":{"mode":"wg","n":1}})",   R"({"msg":{"mode":"wgx","n":2}})",
        R"({"msg":{"mode":"w","n":3}})",    R"({"msg":{"mode":7,"n":4}})",
        R"({"nomsg":{"mode":"wg","n":5}})", R"({"msg":"wg"})",
        R"({"msg":{"mode":"webrtc","n":6}})", R"({"msg":{"mode":"wg","n":7}})",
    };
    for (const char *r : rows) emu_ok("send " + dev + " 312 '" + r + "'");
    ASSERT_TRUE(wait_until([] { return got().size() >= 3; }, 60000)) << ipc_test::log_text();
    EXPECT_EQ(got(), (std::vector<std::string>{R"(wg {"mode":"wg","n":1})", R"(webrtc {"mode":"webrtc","n":6})",
                                               R"(wg {"mode":"wg","n":7})"}));
    EXPECT_TRUE(ipc_test::logged("no module recv the msg"));
    EXPECT_TRUE(ipc_test::logged("No mode in msg"));
    EXPECT_TRUE(ipc_test::logged("No msg in message"));

    // Replies on the module's topic, seen by a plain subscriber with the
    // cloud's account.
    cJSON *acct = cJSON_Parse(slurp(g_emu->state() + "/cloud_mqtt.json").c_str());
    cJSON *ports = cJSON_Parse(slurp(g_emu->state() + "/ports.json").c_str());
    const std::string user = json_str(acct, "user"), pw = json_str(acct, "password");
    const cJSON *port = cJSON_GetObjectItem(ports, "mqtt");
    ASSERT_TRUE(cJSON_IsNumber(port)) << slurp(g_emu->state() + "/ports.json");
    const std::string out = g_emu->dir() + "/moto_sub.out";
    Child subc({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port->valueint), "-u", user, "-P",
                pw, "-i", "moto-sub-46", "-t", "/av/moto/#", "-v", "-C", "2", "-W", "100"},
               out);
    cJSON_Delete(acct);
    cJSON_Delete(ports);
    ASSERT_TRUE(wait_until([&] { return g_emu->mosquitto_log().find("moto-sub-46 0 /av/moto/#") != std::string::npos; },
                           60000))
        << g_emu->mosquitto_log();
    const std::string id16(16, 'm'), id17(17, 'm');
    EXPECT_EQ(bus->publish_msg(id17.c_str(), 312, R"({"a":1})"), -2);
    EXPECT_EQ(bus->publish_msg("wg", 312, R"({"reply":1})"), 0);
    EXPECT_EQ(bus->publish_msg(id16.c_str(), 302, R"({"reply":2})"), 0);
    ASSERT_TRUE(wait_until([&] { return count_of(slurp(out), "\n") >= 2; }, 60000)) << slurp(out);
    const std::string lines = slurp(out);
    EXPECT_NE(lines.find("/av/moto/wg/d/" + dev + " "), std::string::npos) << lines;
    EXPECT_NE(lines.find("/av/moto/" + id16 + "/d/" + dev + " "), std::string::npos) << lines;
    EXPECT_EQ(lines.find(id17), std::string::npos) << lines;
}

}  // namespace
