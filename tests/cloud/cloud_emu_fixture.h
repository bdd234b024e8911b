// The cloud emulator for the tests that talk to it through the real MQTT
// layer: the emulator and its watcher run as child processes on loopback
// ports the kernel chose, each stopped by its pid; the device side trusts the
// emulator's CA and sees a station that has its address.
#pragma once

#include "cloud_frame.h"
#include "gw_cntl.h"
#include "kova_tls.h"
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
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cloud_emu_test {

using Clock = std::chrono::steady_clock;

inline const std::string kSrc = KOVA_SOURCE_DIR;
inline const std::string kPy = "/usr/bin/python3";
inline const std::string kEmu = kSrc + "/tools/cloud/cloud_emu";

inline bool wait_until(const std::function<bool()> &f, int ms = 30000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

inline size_t count_of(const std::string &text, const std::string &what) {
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
inline std::string run(const std::string &cmd, int *status = nullptr) {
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

inline std::string json_str(const cJSON *js, const char *name) {
    const cJSON *m = cJSON_GetObjectItem(js, name);
    return cJSON_IsString(m) ? m->valuestring : "";
}

// ---- The emulator, one per test program ----------------------------------

struct Activation {
    std::string dev_id, sec_key, local_key, mqtt_url, mqtts_url, ca;
};

class Emulator {
public:
    // The station identity the emulator serves, and a word naming the test
    // program in its temporary folder.
    Emulator(std::string uuid, std::string auth, const std::string &who)
        : uuid_(std::move(uuid)), auth_(std::move(auth)), who_(who) {}
    bool start() {
        std::string tmpl = "/tmp/" + who_ + "-emu-XXXXXX";
        dir_ = ::mkdtemp(tmpl.data());
        state_ = dir_ + "/state";
        serve_ = std::make_unique<Child>(std::vector<std::string>{kPy, "-B", kEmu, "serve", "--state", state_,
                                                                  "--identity", uuid_ + ":" + auth_},
                                         dir_ + "/serve.log");
        if (!wait_until([&] { return slurp(state_ + "/ports.json").find("mosquitto_pid") != std::string::npos; },
                        60000))
            return false;
        const std::string out = run(kPy + " -B " + kSrc + "/tests/cloud/mqc_activate.py " + state_ + " " + uuid_ + " " + auth_);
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
    std::string uuid_, auth_, who_;
    std::string dir_, state_;
    std::unique_ptr<Child> serve_;
    Activation act_;
};

inline Emulator *g_emu = nullptr;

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

inline std::string g_ca_pem;
inline op_ret load_emu_ca(mbedtls_x509_crt *chain, const char *) {
    return mbedtls_x509_crt_parse(chain, reinterpret_cast<const unsigned char *>(g_ca_pem.c_str()),
                                  g_ca_pem.size() + 1) == 0
               ? OPRT_OK
               : OPRT_COM_ERROR;
}
inline op_ret replace_emu_ca(const char *) { return OPRT_OK; }

inline int h_mode(int *m) { return *m = WWM_STATION, 0; }
inline int h_station(int *s) { return *s = WSS_GOT_IP, 0; }

// The control block as activation leaves it with the emulator's device, keys
// and plain broker, online over the wire; written to the store and bound to
// the frame codec. The store must be open.
template <size_t N>
inline void set_text(char (&dst)[N], const std::string &src) {
    std::memset(dst, 0, N);
    std::strncpy(dst, src.c_str(), N - 1);
}

inline void bind_activated_gateway(const Activation &a) {
    gw_cntl *gw = get_gw_cntl();
    if (!gw->mutex) ASSERT_EQ(CreateMutexAndInit(&gw->mutex), 0);
    gw->gw_wsm.stat = 2;
    gw->gw_wsm.nc_tp = 3;
    gw->ext_stat = GW_EXT_NORMAL;
    set_text(gw->gw_if.id, a.dev_id);
    set_text(gw->gw_if.pv, "2.2");
    set_text(gw->gw_if.lpv, "3.3");
    set_text(gw->gw_ai.key, a.sec_key);
    set_text(gw->gw_ai.lckey, a.local_key);
    set_text(gw->gw_ai.mq_url, a.mqtt_url);
    cloud_frame_bind_gw(gw->gw_if.pv, gw->gw_if.lpv, gw->gw_ai.lckey);
    ASSERT_EQ(wd_gw_actv_if_write(&gw->gw_ai), 0);
}

}  // namespace cloud_emu_test
