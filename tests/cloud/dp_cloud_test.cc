// The DP engine end to end: a report leaves by the real MQTT layer to the
// cloud emulator's mosquitto as protocol 4 at QoS 1 and the PUBACK confirms
// it; a cloud command and a LAN command (cloud_emu lan) reach the
// application. The emulator runs as a child process on loopback ports the
// kernel chose; the LAN agent holds its fixed ports under a resource lock.
#include "cloud_frame.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "kova_tls.h"
#include "lan_agent_test_hooks.h"
#include "lan_protocol.h"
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

using Clock = std::chrono::steady_clock;

const std::string kSrc = KOVA_SOURCE_DIR;
const std::string kPy = "/usr/bin/python3";
const std::string kEmu = kSrc + "/tools/cloud/cloud_emu";
const char kUuid[] = "kova-dp-uuid-0001";
const char kAuth[] = "authkeydp0000001";

bool wait_until(const std::function<bool()> &f, int ms = 30000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A child process; its output goes to a file. Stopped by its pid.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::string &out) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            std::vector<char *> a;
            for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
    }
    ~Child() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// Runs a command to its end; its standard output.
std::string run(const std::string &cmd, int *status = nullptr) {
    FILE *p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = ::pclose(p);
    if (status) *status = st;
    return out;
}

std::string json_str(const cJSON *js, const char *name) {
    const cJSON *m = cJSON_GetObjectItem(js, name);
    return cJSON_IsString(m) ? m->valuestring : "";
}

// ---- The emulator, one per test program ----------------------------------

struct Activation {
    std::string dev_id, sec_key, local_key, mqtt_url, mqtts_url, ca;
};

class Emulator {
public:
    bool start() {
        char tmpl[] = "/tmp/dp-emu-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        state_ = dir_ + "/state";
        serve_ = std::make_unique<Child>(std::vector<std::string>{kPy, "-B", kEmu, "serve", "--state", state_,
                                                                  "--identity", std::string(kUuid) + ":" + kAuth},
                                         dir_ + "/serve.log");
        if (!wait_until([&] { return slurp(state_ + "/ports.json").find("mosquitto_pid") != std::string::npos; },
                        60000))
            return false;
        const std::string out = run(kPy + " -B " + kSrc + "/tests/cloud/mqc_activate.py " + state_ + " " + kUuid +
                                    " " + kAuth);
        cJSON *js = cJSON_Parse(out.c_str());
        if (!js) {
            ADD_FAILURE() << "activation: " << out;
            return false;
        }
        act_ = {json_str(js, "devId"), json_str(js, "secKey"), json_str(js, "localKey"),
                json_str(js, "mqttUrl"), json_str(js, "mqttsUrl"), json_str(js, "ca")};
        cJSON_Delete(js);
        return !act_.dev_id.empty();
    }
    void stop() {
        if (serve_) serve_->stop();
        serve_.reset();
        if (!dir_.empty()) run("rm -rf " + dir_);
    }
    std::string emu(const std::string &args, int *status = nullptr) const {
        return run(kPy + " -B " + kEmu + " --state " + state_ + " " + args, status);
    }
    std::string mosquitto_log() const { return slurp(state_ + "/mosquitto.log"); }
    const Activation &act() const { return act_; }
    const std::string &dir() const { return dir_; }
    const std::string &state() const { return state_; }

private:
    std::string dir_, state_;
    std::unique_ptr<Child> serve_;
    Activation act_;
};

Emulator *g_emu = nullptr;

// Everything the device publishes on its output topic, decoded by the
// emulator (one JSON line per message).
class Watch {
public:
    explicit Watch(const std::string &dev) {
        out_ = g_emu->dir() + "/watch.out";
        ready_ = g_emu->dir() + "/watch.ready";
        ::unlink(ready_.c_str());
        child_ = std::make_unique<Child>(std::vector<std::string>{kPy, "-B", kEmu, "--state", g_emu->state(), "watch",
                                                                  dev, "--timeout", "110", "--ready-file", ready_},
                                         out_);
        ok_ = wait_until([&] { return ::access(ready_.c_str(), F_OK) == 0; }, 60000);
    }
    bool ok() const { return ok_; }
    // The decoded messages so far, as compact JSON of their "message".
    std::vector<std::string> messages() const {
        std::vector<std::string> v;
        std::istringstream in(slurp(out_));
        for (std::string line; std::getline(in, line);) {
            cJSON *js = cJSON_Parse(line.c_str());
            cJSON *m = cJSON_GetObjectItem(js, "message");
            if (m) {
                cJSON_DeleteItemFromObject(m, "t");
                char *t = cJSON_PrintUnformatted(m);
                v.emplace_back(t ? t : "");
                cJSON_free(t);
            }
            cJSON_Delete(js);
        }
        return v;
    }
    bool has(const std::string &msg, int ms = 30000) const {
        return wait_until([&] {
            for (const std::string &m : messages())
                if (m == msg) return true;
            return false;
        }, ms);
    }

private:
    std::string out_, ready_;
    bool ok_ = false;
    std::unique_ptr<Child> child_;
};

// ---- Device side -----------------------------------------------------------

std::string g_ca_pem;
op_ret load_emu_ca(mbedtls_x509_crt *chain, const char *) {
    return mbedtls_x509_crt_parse(chain, reinterpret_cast<const unsigned char *>(g_ca_pem.c_str()),
                                  g_ca_pem.size() + 1) == 0
               ? OPRT_OK
               : OPRT_COM_ERROR;
}
op_ret replace_emu_ca(const char *) { return OPRT_OK; }

int h_mode(int *m) { return *m = WWM_STATION, 0; }
int h_station(int *s) { return *s = WSS_GOT_IP, 0; }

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

template <size_t N>
void set(char (&dst)[N], const std::string &src) {
    std::memset(dst, 0, N);
    std::strncpy(dst, src.c_str(), N - 1);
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
    Emulator emu;
    g_emu = &emu;
    ASSERT_TRUE(emu.start());
    g_ca_pem = slurp(emu.act().ca);
    const Activation &a = emu.act();

    root.write("/DeviceInfo/kova/.keep", "");
    ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
    HwlWfOps ops{};
    ops.wk_mode_get = h_mode;
    ops.get_station_status = h_station;
    wf_set_hwl_ops(&ops);
    kova_tls_set_ca_cache(load_emu_ca, replace_emu_ca);
    gw_cntl *gw = get_gw_cntl();
    if (!gw->mutex) ASSERT_EQ(CreateMutexAndInit(&gw->mutex), 0);
    gw->gw_wsm.stat = 2;
    gw->gw_wsm.nc_tp = 3;
    gw->ext_stat = GW_EXT_NORMAL;
    set(gw->gw_if.id, a.dev_id);
    set(gw->gw_if.pv, "2.2");
    set(gw->gw_if.lpv, "3.3");
    set(gw->gw_ai.key, a.sec_key);
    set(gw->gw_ai.lckey, a.local_key);
    set(gw->gw_ai.mq_url, a.mqtt_url);
    cloud_frame_bind_gw(gw->gw_if.pv, gw->gw_if.lpv, gw->gw_ai.lckey);
    ASSERT_EQ(wd_gw_actv_if_write(&gw->gw_ai), 0);
    gw->nw_stat_cb = on_status;
    gw->app_cbs.dev_obj_dp_cb = on_cmd;
    ddi d{};
    set(d.id, a.dev_id);
    ASSERT_EQ(__gw_lc_bind_device(&d, kSchema), 0);
    ASSERT_EQ(smart_frame_init(), 0);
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
    out = emu.emu("lan --local-key " + a.local_key + " dp '{\"1\":false}'", &st);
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
