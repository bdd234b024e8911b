// The cloud emulator for the tests that talk to it through the real MQTT
// layer: the emulator and its watcher run as child processes on loopback
// ports the kernel chose, each stopped by its pid; the device side trusts the
// emulator's CA and sees a station that has its address.
#pragma once

#include "cloud_frame.h"
#include "cloud_storage.h"
#include "cloud_storage_test_hooks.h"
#include "gw_cntl.h"
#include "kova_tls.h"
#include "mqc_app.h"
#include "smart_frame.h"
#include "station_wifi.h"
#include "test_board.h"
#include "test_process.h"
#include "ws_db.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace cloud_emu_test {

using Clock = std::chrono::steady_clock;

inline const std::string kSrc = KOVA_SOURCE_DIR;
inline const std::string kPy = "/usr/bin/python3";
inline const std::string kEmu = kSrc + "/tools/cloud/cloud_emu";

using kova_test::Child;
using kova_test::run;
using kova_test::slurp;
using kova_test::wait_until;

inline size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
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
    static constexpr int kStartBoundMs = 240000;
    bool start() {
        std::string tmpl = "/tmp/" + who_ + "-emu-XXXXXX";
        dir_ = ::mkdtemp(tmpl.data());
        state_ = dir_ + "/state";
        serve_ = std::make_unique<Child>(std::vector<std::string>{kPy, "-B", kEmu, "serve", "--state", state_,
                                                                  "--identity", uuid_ + ":" + auth_},
                                         dir_ + "/serve.log");
        // Its start (a test CA, the broker, the servers) takes seconds on an
        // idle machine and minutes beside heavy load: it is waited for
        // while it runs; an emulator that ended fails at once, and the bound
        // only stops one that hangs.
        const auto ready = [&] { return slurp(state_ + "/ports.json").find("mosquitto_pid") != std::string::npos; };
        if (!wait_until([&] { return ready() || serve_->ended(); }, kStartBoundMs) || !ready()) {
            ADD_FAILURE() << "the emulator " << (serve_->ended() ? "ended" : "did not start within the bound");
            return false;
        }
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
        // Subscribed: waited for while it runs (its start, as the
        // emulator's, is slow on a loaded machine); one that ended fails.
        const auto ready = [&] { return ::access(ready_.c_str(), F_OK) == 0; };
        ok_ = wait_until([&] { return ready() || child_->ended(); }, Emulator::kStartBoundMs) && ready();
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

using station_wifi::h_mode;
using station_wifi::h_station;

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
    if (!gw->mutex) {
        ASSERT_EQ(CreateMutexAndInit(&gw->mutex), 0);
    }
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

// ---- The station the emulator activated, for a whole test program ---------

// Starts the program's emulator as g_emu and trusts its CA; false (the
// emulator's log given as a failure) when it did not start.
inline bool start_emulator(const std::string &uuid, const std::string &auth, const std::string &who) {
    g_emu = new Emulator(uuid, auth, who);
    if (!g_emu->start()) {
        ADD_FAILURE() << "the emulator did not start: " << slurp(g_emu->dir() + "/serve.log");
        return false;
    }
    g_ca_pem = slurp(g_emu->act().ca);
    return true;
}

inline void stop_emulator() {
    if (g_emu) g_emu->stop();
    delete g_emu;
    g_emu = nullptr;
}

// The emulator's HTTPS API address.
inline std::string api_url() {
    cJSON *ports = cJSON_Parse(slurp(g_emu->state() + "/ports.json").c_str());
    const std::string url = json_str(ports, "url");
    cJSON_Delete(ports);
    return url;
}

// The key-value store open in the board root with the key given.
inline void open_store(const kova_test::TempBoardRoot &root, const uint8_t (&key)[16]) {
    root.write("/DeviceInfo/kova/.keep", "");
    ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", key, 16), 0);
}

// How the device trusts the emulator's CA: in the TLS layer's CA cache, or
// through the cloud-storage CA list (which installs the cache and serves the
// storage hosts with the CAs fetched for them).
enum class Trust { kTlsCache, kStorageList };

// The device side of g_emu's station, the store open: a Wi-Fi station that
// has its address, the emulator's CA trusted, the control block bound to
// the activation with the API address (when one is given).
inline void bind_station(Trust trust, const std::string &api = "") {
    station_wifi::install();
    if (trust == Trust::kStorageList) {
        cloud_storage_set_fallback_ca(load_emu_ca);
        cloud_storage_ca_install();
    } else {
        kova_tls_set_ca_cache(load_emu_ca, replace_emu_ca);
    }
    if (!api.empty()) set_text(get_gw_cntl()->gw_ai.hs_url, api);
    bind_activated_gateway(g_emu->act());
}

// Undoes bind_station's trust.
inline void release_trust(Trust trust) {
    if (trust == Trust::kStorageList) {
        cloud_storage_reset_for_test();
        cloud_storage_set_fallback_ca(nullptr);
    }
    kova_tls_set_ca_cache(nullptr, nullptr);
}

// The station's device with its DP schema, and the DP engine started.
inline void bind_schema(const char *schema) {
    ddi d{};
    set_text(d.id, g_emu->act().dev_id);
    ASSERT_EQ(__gw_lc_bind_device(&d, schema), 0);
    ASSERT_EQ(smart_frame_init(), 0);
}

// The MQTT session started and online.
inline void go_online_mqtt() {
    ASSERT_EQ(mqc_app_init(nullptr), 0);
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
}

// ---- The emulator's records of the calls made to it ------------------------

// Drops every scripted answer, under the emulator's own state lock.
inline void clear_answers() {
    const std::string st = g_emu->state();
    run("flock " + st + "/.lock sh -c \"echo '{}' > " + st + "/answers.json\"");
}

// Forgets the calls so far (the emulator appends a line per call).
inline void clear_calls() { run(": > " + g_emu->state() + "/calls.jsonl"); }

// Calls of one API so far: "ok" or the error code of each.
inline std::vector<std::string> calls(const std::string &api) {
    std::vector<std::string> v;
    std::istringstream in(slurp(g_emu->state() + "/calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
        cJSON *js = cJSON_Parse(line.c_str());
        if (json_str(js, "a") == api)
            v.push_back(cJSON_IsTrue(cJSON_GetObjectItem(js, "success")) ? "ok" : json_str(js, "errorCode"));
        cJSON_Delete(js);
    }
    return v;
}

}  // namespace cloud_emu_test
