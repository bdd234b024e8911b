// The DP engine end to end: a report leaves by the real MQTT layer to the
// cloud emulator's mosquitto as protocol 4 at QoS 1 and the PUBACK confirms
// it; a cloud command and a LAN command (cloud_emu lan) reach the
// application. The emulator runs as a child process on loopback ports the
// kernel chose, and so does the LAN agent.
#include "cloud_frame.h"
#include "cloud_emu_fixture.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "kova_tls.h"
#include "lan_agent_test_hooks.h"
#include "lan_protocol.h"
#include "lan_test_ports.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "smart_frame.h"
#include "test_board.h"
#include "ws_db.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cloud_emu_test;

const char kUuid[] = "kova-dp-uuid-0001";
const char kAuth[] = "authkeydp0000001";

std::mutex g_mu;
std::vector<int> g_status;
std::vector<std::string> g_cmds;
void on_status(uint8_t s) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_status.push_back(s);
}
void on_cmd(const void *p) {
    const auto *c = static_cast<const obj_dp_cmd *>(p);
    std::lock_guard<std::mutex> lk(g_mu);
    for (uint32_t i = 0; i < c->dps_cnt; ++i)
        g_cmds.push_back(std::to_string(c->cmd_tp) + ":" + std::to_string(c->dps[i].dpid) + "=" +
                         std::to_string(c->dps[i].value.dp_value));
}
bool has_cmd(const std::string &c) {
    return wait_until([&] {
        std::lock_guard<std::mutex> lk(g_mu);
        for (const std::string &x : g_cmds)
            if (x == c) return true;
        return false;
    });
}

const uint8_t kDbKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const char kSchema[] =
    "[{\"id\":1,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}},"
    "{\"id\":2,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}}]";

uint8_t pv_stat(const std::string &dev, uint8_t id) {
    gw_dev_lock();
    dp_cntl *dp = __get_dev_dp_cntl_unlock(dev.c_str(), id);
    const uint8_t s = dp ? dp->pv_stat : 255;
    gw_dev_unlock();
    return s;
}

TEST(DpCloud, ReportLeavesAtQos1AndCommandsReachTheApplication) {
    kova_test::TempBoardRoot root;
    Emulator emu(kUuid, kAuth, "dp");
    g_emu = &emu;
    ASSERT_TRUE(emu.start());
    g_ca_pem = slurp(emu.act().ca);
    const Activation &a = emu.act();

    open_store(root, kDbKey);
    bind_station(Trust::kTlsCache);
    if (::testing::Test::HasFatalFailure()) return;
    gw_cntl *gw = get_gw_cntl();
    gw->nw_stat_cb = on_status;
    gw->app_cbs.dev_obj_dp_cb = on_cmd;
    bind_schema(kSchema);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(lan_test_ports().ok());
    ASSERT_EQ(lan_pro_cntl_init(0), 0);

    // Before the session: the report is kept for later.
    EXPECT_EQ(sf_obj_dp_report_async(nullptr, "{\"2\":17}", 0), -916);
    EXPECT_EQ(pv_stat(a.dev_id, 2), DP_PV_RESEND);

    Watch w(a.dev_id);
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(mqc_app_init(nullptr), 0);
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lk(g_mu);
        return !g_status.empty() && g_status.back() == GNS_MQTT_ONLINE;
    }, 60000));
    // The synchronisation started by the connection sends the kept value;
    // its PUBACK confirms it.
    EXPECT_TRUE(wait_until([&] { return pv_stat(a.dev_id, 2) == DP_PV_CONFIRMED; })) << slurp(emu.dir() + "/watch.out");

    ASSERT_EQ(sf_obj_dp_report_async(nullptr, "{\"1\":true}", 0), 0);
    EXPECT_TRUE(wait_until([&] { return pv_stat(a.dev_id, 1) == DP_PV_CONFIRMED; }));
    // As the cloud saw them: protocol 4, delivered at QoS 1.
    bool seen1 = false, seen2 = false;
    ASSERT_TRUE(wait_until([&] {
        std::istringstream in(slurp(emu.dir() + "/watch.out"));
        for (std::string line; std::getline(in, line);) {
            cJSON *js = cJSON_Parse(line.c_str());
            cJSON *m = cJSON_GetObjectItem(js, "message");
            const bool p4 = cJSON_GetNumberValue(cJSON_GetObjectItem(m, "protocol")) == 4 &&
                            cJSON_GetNumberValue(cJSON_GetObjectItem(js, "qos")) == 1;
            char *dps = cJSON_PrintUnformatted(cJSON_GetObjectItem(cJSON_GetObjectItem(m, "data"), "dps"));
            if (p4 && dps && std::string(dps) == "{\"1\":true}") seen1 = true;
            if (p4 && dps && std::string(dps) == "{\"2\":17}") seen2 = true;
            cJSON_free(dps);
            cJSON_Delete(js);
        }
        return seen1 && seen2;
    })) << slurp(emu.dir() + "/watch.out");

    // A cloud command (protocol 5) and a LAN command reach the application.
    int st = 0;
    std::string out = emu.emu("dp " + a.dev_id + " '{\"2\":42}'", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(has_cmd("1:2=42"));
    out = emu.emu("lan --port " + std::to_string(lan_test_ports().tcp) + " --local-key " + a.local_key + " dp '{\"1\":false}'", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(has_cmd("0:1=0"));

    mqc_test_release();
    lan_agent_uninit_for_test();
    kova_tls_set_ca_cache(nullptr, nullptr);
    gw->nw_stat_cb = nullptr;
    g_emu = nullptr;
    emu.stop();
}

}  // namespace
