// The cloud side of the station in process on the host board against the
// strict cloud emulator: the control block's start-up from the store,
// provisioning through the access point by the emulator's phone side,
// activation, MQTT, firmware from the cloud through upgrade callbacks that
// follow the application's contract, and a reboot. The emulator runs as a
// child process on ports the kernel chose and is stopped by its pid; timers
// run on the fake clock.
#include "app_network.h"
#include "cloud_api.h"
#include "cloud_emu_fixture.h"
#include "gw_active.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "gw_nw_cfg.h"
#include "gw_nw_cfg_test_hooks.h"
#include "gw_upgrade.h"
#include "kv_storage.h"
#include "lan_agent_test_hooks.h"
#include "lan_test_ports.h"
#include "lan_keys.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "platform_test_util.h"
#include "wf_basic_intf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace cloud_emu_test;
using kova_test::TempBoardRoot;

const char kUuid[] = "kova-board-uuid01";
const char kAuth[] = "authkeyboard0001";
const uint8_t kDbKey[16] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};

const HwlWfOps kHooks = {
    hwl_wf_all_ap_scan,        hwl_wf_release_ap_list,  hwl_wf_set_channel,     hwl_wf_get_curr_channel,
    hwl_wf_set_sniffer,        hwl_wf_get_ip,           hwl_wf_get_mac,         hwl_wf_wk_mode_set,
    hwl_wf_wk_mode_get,        hwl_wf_set_station_connect, hwl_wf_sta_disconnect_ap, hwl_wf_get_conn_ap_rssi,
    hwl_wf_get_station_status, hwl_wf_start_ap,         hwl_wf_stop_ap,         hwl_wf_set_country_code,
};

std::string hex(const uint8_t *b, size_t n) {
    std::string s;
    char t[3];
    for (size_t i = 0; i < n; ++i) std::snprintf(t, sizeof t, "%02x", b[i]), s += t;
    return s;
}

// ---- The application's side, to the contract of its SDK callbacks --------
// The offer creates the upgrade file and starts the download with it; data
// is appended at its offset; the finish closes the file and, on success
// only, leaves the file for burning.
std::mutex g_mu;
std::vector<int> g_nw;
std::string g_fw_path;
int g_result = 1000;
int g_offers = 0;
bool g_burn = false;

void on_nw(uint8_t s) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_nw.push_back(s);
}
bool nw_seen(int s) {
    std::lock_guard<std::mutex> lk(g_mu);
    for (int v : g_nw)
        if (v == s) return true;
    return false;
}
op_ret app_data(const fw_ug *, uint32_t, uint32_t off, const uint8_t *d, uint32_t n, uint32_t *rem, void *arg) {
    auto *f = static_cast<FILE *>(arg);
    if (std::fseek(f, long(off), SEEK_SET) != 0 || std::fwrite(d, 1, n, f) != n) return OPRT_COM_ERROR;
    *rem = 0;
    return OPRT_OK;
}
void app_finish(const fw_ug *, int result, void *arg) {
    std::fclose(static_cast<FILE *>(arg));
    std::lock_guard<std::mutex> lk(g_mu);
    g_result = result;
    g_burn = result == 0;
}
void app_offer(const fw_ug *fw) {
    std::lock_guard<std::mutex> lk(g_mu);
    ++g_offers;
    FILE *f = std::fopen(g_fw_path.c_str(), "w+b");
    if (!f) return;
    if (gw_upgrade_start(nullptr, fw, app_data, f, app_finish, 0, 0) != OPRT_OK) std::fclose(f);
}

class CloudBoard : public testing::Test {
protected:
    static void SetUpTestSuite() {
        platform_test::clock();
        ASSERT_TRUE(lan_test_ports().ok());
        ASSERT_EQ(cmmod_init(), 0);
    }
    void SetUp() override {
        const std::string tmpl_s = "/tmp/board-emu-XXXXXX";
        std::string tmpl = tmpl_s;
        dir_ = ::mkdtemp(tmpl.data());
        state_ = dir_ + "/state";
        serve_ = std::make_unique<Child>(std::vector<std::string>{kPy, "-B", kEmu, "serve", "--strict", "--state",
                                                                  state_, "--identity",
                                                                  std::string(kUuid) + ":" + kAuth},
                                         dir_ + "/serve.log");
        ASSERT_TRUE(wait_until([&] { return slurp(state_ + "/ports.json").find("mosquitto_pid") != std::string::npos; },
                               60000))
            << slurp(dir_ + "/serve.log");
        cJSON *p = cJSON_Parse(slurp(state_ + "/ports.json").c_str());
        ::setenv("KOVA_CLOUD_HTTPS_PORT", std::to_string(cJSON_GetObjectItem(p, "https")->valueint).c_str(), 1);
        g_ca_pem = slurp(json_str(p, "ca"));
        cJSON_Delete(p);
        kova_tls_set_ca_cache(load_emu_ca, replace_emu_ca);

        ASSERT_EQ(board_system("insmod /customer/ko/rtl8188f.ko"), 0);
        ASSERT_EQ(board_system("ifconfig wlan0 hw ether 02:11:22:33:3F:A0"), 0);
        root_.write("/.board/wifi/aps", "22:11:22:33:44:A6 6 50/100 Home\n");
        wf_set_hwl_ops(&kHooks);
        gw_cntl_reset_for_test();
        root_.write("/DeviceInfo/kova/.keep", "");
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        gw_bi bi{};
        std::snprintf(bi.uuid, sizeof bi.uuid, "%s", kUuid);
        std::snprintf(bi.auth_key, sizeof bi.auth_key, "%s", kAuth);
        ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
        g_fw_path = root_.dir() + "/DSTN517_APP.bin";
    }
    void TearDown() override {
        stop_station();
        wf_set_hwl_ops(nullptr);
        kova_tls_set_ca_cache(nullptr, nullptr);
        kvs_uninit();
        serve_.reset();
        run("rm -rf " + dir_);
    }

    // The SDK start-up of the cloud side: the control block from the store.
    void start_station() {
        gw_cntl *g = get_gw_cntl();
        g->app_cbs.gw_ug_cb = app_offer;
        const gw_init_rec rec{0, 0, 0, 0};
        ASSERT_EQ(gw_cntl_init(&rec, "kvprodkey0000001", "1.0.0", "1.0.0", 0, nullptr, 0), 0);
        g->nw_stat_cb = on_nw;
    }
    void stop_station() {
        platform_test::clock();
        EXPECT_TRUE(run_until([] { return !gw_upgrade_running(); }));
        mqc_test_release();
        gw_nw_cfg_release_for_test();
        gw_actv_msgs_release();
        lan_agent_uninit_for_test();
        gw_cntl_reset_for_test();
    }
    // Waits for cond while the fake clock moves on step_ms at a time.
    template <typename F>
    bool run_until(F cond, uint32_t step_ms = 200, int real_ms = 90000) {
        kova_test::FakeClock &c = platform_test::clock();
        for (int i = 0; i < real_ms / 10; ++i) {
            if (cond()) return true;
            c.advance_ms(step_ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return cond();
    }
    std::string emu(const std::string &args) const {
        int st = 0;
        const std::string out = run(kPy + " -B " + kEmu + " --state " + state_ + " " + args, &st);
        EXPECT_EQ(st, 0) << args << ": " << out;
        return out;
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> v;
        std::istringstream in(slurp(state_ + "/calls.jsonl"));
        for (std::string line; std::getline(in, line);) {
            cJSON *js = cJSON_Parse(line.c_str());
            std::string a = json_str(js, "a");
            if (!cJSON_IsTrue(cJSON_GetObjectItem(js, "success"))) a += " " + json_str(js, "errorCode");
            if (a != "kova.device.config.get EXPIRE") v.push_back(a);  // the clock starts unset
            cJSON_Delete(js);
        }
        return v;
    }
    size_t count(const std::string &a) const {
        size_t n = 0;
        for (const std::string &c : calls()) n += c == a;
        return n;
    }
    std::string firmware(const std::string &name, size_t n) {
        const std::string f = dir_ + "/" + name;
        std::ofstream o(f, std::ios::binary);
        uint32_t x = 777;
        for (size_t i = 0; i < n; ++i) {
            x = x * 1664525u + 1013904223u;
            o.put(char(x >> 24));
        }
        return f;
    }
    int polled() {
        uint8_t s = 0;
        get_wf_gw_nw_status(&s);
        return s;
    }
    int result() {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_result;
    }

    TempBoardRoot root_;
    std::string dir_, state_;
    std::unique_ptr<Child> serve_;
};

TEST_F(CloudBoard, ProvisionActivateUpgradeAndReboot) {
    // A silent offer waits in the cloud: the check 15 s after activation
    // finds it; its first answer is cut.
    const std::string fw = firmware("DSTN517_APP-1.0.1.bin", 3 * 1024 * 1024);
    emu("firmware " + fw + " --version 1.0.1 --offer silent --mode drop:800000");

    start_station();
    ASSERT_TRUE(run_until([&] { return !root_.read("/.board/daemons/hostapd").empty(); })) << root_.commands_log();
    std::string token = emu("token --region EU");
    token.resize(14);
    uint8_t key[16];
    lan_keys::ap_cfg_key(key);
    const std::string ap_port = std::to_string(lan_test_ports().ap);
    ASSERT_EQ(std::system((kPy + " -B " + kEmu + " --state " + state_ + " lan --ap-port " + ap_port +
                           " --timeout 10 --ap-key " + hex(key, 16) +
                           " provision --ssid Home --passwd homepass1 --token " + token)
                              .c_str()),
              0);  // NOLINT: a test peer, not the station

    ASSERT_TRUE(run_until([] { return get_mqc_conn_stat() == 1; })) << slurp(dir_ + "/serve.log");
    std::vector<std::string> c = calls();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0], "kova.device.config.get");
    EXPECT_EQ(c[1], "kova.device.active");
    EXPECT_TRUE(run_until([] { return nw_seen(GNS_MQTT_ONLINE); }));
    EXPECT_EQ(polled(), GNS_CLOUD);

    // The silent offer: the whole file reaches the callbacks, result 0.
    ASSERT_TRUE(run_until([&] { return result() != 1000; })) << slurp(dir_ + "/serve.log");
    EXPECT_EQ(result(), 0);
    EXPECT_TRUE(slurp(g_fw_path) == slurp(fw)) << slurp(g_fw_path).size() << " bytes";
    EXPECT_EQ(count_of(slurp(dir_ + "/serve.log"), "firmware answer cut after 800000 bytes"), 1u);
    EXPECT_TRUE(run_until([] { return get_gw_ext_stat() == GW_EXT_NORMAL; }));

    // A damaged file offered on the cloud's command: result -1, nothing
    // left for burning, the cloud told the upgrade failed.
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_result = 1000;
        g_burn = false;
    }
    const std::string bad = firmware("DSTN517_APP-1.0.2.bin", 1024 * 1024);
    emu("firmware " + bad + " --version 1.0.2 --offer upgrade --mode damaged");
    gw_if di{};
    ASSERT_EQ(wd_gw_desc_if_read(&di), 0);
    emu(std::string("send ") + di.id + " 15 '{\"firmwareType\":0}'");
    ASSERT_TRUE(run_until([&] { return result() != 1000; })) << slurp(dir_ + "/serve.log");
    EXPECT_EQ(result(), -1);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        EXPECT_FALSE(g_burn);
    }
    EXPECT_TRUE(run_until([] { return get_gw_ext_stat() == GW_EXT_NORMAL; }));
    std::string devices = slurp(state_ + "/devices.json");
    devices.erase(std::remove_if(devices.begin(), devices.end(), [](char ch) { return ch == ' ' || ch == '\n'; }),
                  devices.end());
    EXPECT_NE(devices.find("\"upgradeStatus\":{\"0\":4}"), std::string::npos) << devices;

    // Reboot: the stored activation comes back without a second one.
    stop_station();
    start_station();
    ASSERT_TRUE(run_until([] { return get_mqc_conn_stat() == 1; }));
    EXPECT_EQ(count("kova.device.active"), 1u);
}

}  // namespace
