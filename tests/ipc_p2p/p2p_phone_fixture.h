// Phone sessions for the P2P session server's tests: p2p_phone (its own
// process, the transport's caller) calls a station running in the test
// process over the test relay server; the signalling is carried by the
// local cloud as protocol 302 ("cloud_emu send" towards the station,
// "cloud_emu watch" back).
#pragma once

#include "kova_ipc_p2p_test_hooks.h"
#include "p2p_phone_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace p2p_phone_test {

using namespace cloud_emu_test;

inline const char kRelayUser[] = "user";
inline const char kRelayCred[] = "credential-1";
inline constexpr int kRelaySessions = 24;

// A station in this process (the session server on the real transport,
// signalled through the local cloud) and phones calling it. A test suite
// derives from it and gives the start record.
class P2pPhoneTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        next_ = 0;
        ipc_test::start_capture();
        root_ = new kova_test::TempBoardRoot();
        emu_ = new Emulator("kova-p2p-uuid-0050", "authkeyp2p000050", "p2p50");
        g_emu = emu_;
        ASSERT_TRUE(emu_->start()) << slurp(emu_->dir() + "/serve.log");
        ASSERT_EQ(link_station_to_cloud(*emu_, *root_), "");
        dev_ = emu_->act().dev_id;
        ASSERT_TRUE(phones_.start(*emu_, dev_, 390));
        start_relay();
        ASSERT_EQ(bring_station_online(), "");
    }
    static void TearDownTestSuite() {
        kova_ipc_tranfser_quit();
        unlink_station();
        phones_.stop();
        delete relay_;
        if (emu_) emu_->stop();
        delete emu_;
        g_emu = nullptr;
        delete root_;
    }

    static void start_relay() { relay_ = launch_relay({}, "relay", &relay_port_); }
    // A test relay server on loopback with extra arguments (an impairment);
    // its output goes to NAME.out in the emulator's directory.
    static Child *launch_relay(const std::vector<std::string> &extra, const std::string &name, int *port) {
        std::vector<std::string> argv{kPy, "-B", kSrc + "/tools/relay/relay_server.py", "serve", "--no-ipv6"};
        for (int i = 1; i <= kRelaySessions; ++i) {
            argv.push_back("--session");
            argv.push_back(sid(i) + "," + kRelayUser + "," + kRelayCred);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        const std::string out = emu_->dir() + "/" + name + ".out";
        auto *relay = new Child(argv, out);
        *port = 0;
        EXPECT_TRUE(wait_until([&] { return slurp(out).find("udp4") != std::string::npos; }, 30000)) << slurp(out);
        cJSON *ports = cJSON_Parse(slurp(out).c_str());
        if (ports) *port = static_cast<int>(num(ports, "udp4"));
        cJSON_Delete(ports);
        EXPECT_GT(*port, 0);
        return relay;
    }
    static std::string sid(int n) {
        char b[24];
        std::snprintf(b, sizeof b, "p50-sess-%02d", n);
        return b;
    }
    static std::string token(int n, int port = 0) {
        if (port == 0) port = relay_port_;
        return session_token(dev_, sid(n), [n, port](cJSON *t) {
            cJSON *r = cJSON_AddObjectToObject(t, "udpRelay");
            cJSON_AddStringToObject(r, "domain", "relay.localhost");
            cJSON_AddStringToObject(r, "sessionId", sid(n).c_str());
            cJSON_AddStringToObject(r, "username", kRelayUser);
            cJSON_AddStringToObject(r, "credential", kRelayCred);
            cJSON *urls = cJSON_AddArrayToObject(r, "urls");
            cJSON_AddItemToArray(urls, cJSON_CreateString(("udp4:127.0.0.1:" + std::to_string(port)).c_str()));
        });
    }

    void SetUp() override {
        P2pTransferInitParam p = station_param();
        ASSERT_EQ(kova_ipc_tranfser_init(&p), 0);
        ASSERT_EQ(p2p_test_transport_started(), 1);
        char pw[P2P_PASSWD_LEN + 1] = {};
        ASSERT_EQ(kova_ipc_p2p_get_pw(pw), 0);
        password_ = pw;
    }
    virtual P2pTransferInitParam station_param() = 0;
    void TearDown() override {
        phones_.clear();
        kova_ipc_tranfser_quit();
    }

    // A new phone, connected; false when the transport did not connect.
    // relay_port: another relay server's (0: the suite's).
    Phone *phone(int relay_port = 0) {
        const int n = ++next_;
        Phone *p = phones_.add("phone-" + std::to_string(n), token(n, relay_port));
        EXPECT_TRUE(p->connected()) << "phone " << n << " did not connect\n" << ipc_test::log_text().substr(0, 4000);
        return p;
    }
    void drop(Phone *p) { phones_.drop(p); }
    std::string login_line(const std::string &extra = "") const {
        return "login " + std::string(P2P_LOGIN_USER) + " " + password_ + " " + emu_->act().local_key + " " + extra;
    }
    // Logs in and waits until the station gave the session a slot.
    bool log_in(Phone *p) { return p2p_phone_test::log_in(p, login_line()); }
    static size_t closes(int reason) { return count_of(ipc_test::log_text(), "reason[" + std::to_string(reason) + "]"); }
    static bool closed_with(int reason, size_t before, int ms = 60000) {
        return wait_until([&] { return closes(reason) > before; }, ms);
    }
    static std::vector<std::string> calls(const std::string &api) {
        std::vector<std::string> v;
        std::istringstream in(slurp(emu_->state() + "/calls.jsonl"));
        for (std::string line; std::getline(in, line);) {
            cJSON *js = cJSON_Parse(line.c_str());
            if (json_str(js, "a") == api) v.push_back(line);
            cJSON_Delete(js);
        }
        return v;
    }

    static inline kova_test::TempBoardRoot *root_ = nullptr;
    static inline Emulator *emu_ = nullptr;
    static inline Child *relay_ = nullptr;
    static inline std::string dev_;
    static inline int relay_port_ = 0;
    static inline Phones phones_;
    static inline int next_ = 0;
    std::string password_;
    uint32_t users_ = 2;
};

}  // namespace p2p_phone_test
