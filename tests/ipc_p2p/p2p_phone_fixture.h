// Phone sessions for the P2P session server's tests: p2p_phone (its own
// process, the transport's caller) calls a station running in the test
// process over the test relay server; the signalling is carried by the
// local cloud as protocol 302 ("cloud_emu send" towards the station,
// "cloud_emu watch" back).
#pragma once

#include "cloud_emu_fixture.h"
#include "gw_cntl.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_p2p.h"
#include "kova_ipc_p2p_common.h"
#include "kova_ipc_p2p_test_hooks.h"
#include "kova_tls.h"
#include "kv_storage.h"
#include "log_capture.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "test_board.h"
#include "wf_basic_intf.h"
#include "ws_db.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace p2p_phone_test {

using namespace cloud_emu_test;

inline const char kRelayUser[] = "user";
inline const char kRelayCred[] = "credential-1";
inline constexpr int kRelaySessions = 24;

inline std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// One p2p_phone process, driven through its standard input and output.
class Phone {
public:
    Phone(const std::string &id, const std::string &dev, const std::string &token) : id_(id), dev_(dev) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // A phone never outlives a test that crashed.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const std::string err = g_emu->dir() + "/" + id + ".err";
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(e, 2);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(P2P_PHONE, P2P_PHONE, "--id", id.c_str(), "--connect", dev.c_str(), token.c_str(), "--seconds",
                    "300", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        reader_ = std::thread([this] { read_lines(); });
        forwarder_ = std::thread([this] { forward(); });
    }
    ~Phone() {
        send("quit");
        for (int i = 0; i < 300 && pid_ > 0; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        {
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
            cv_.notify_all();
        }
        ::close(to_);
        reader_.join();
        forwarder_.join();
        ::close(from_);
    }
    const std::string &id() const { return id_; }
    void send(const std::string &line) {
        std::lock_guard<std::mutex> l(write_mu_);
        const std::string s = line + "\n";
        (void)!::write(to_, s.data(), s.size());
    }
    // The first output line from index `from` on of the given event.
    cJSON *wait(const std::string &event, size_t from = 0, int ms = 30000) {
        std::unique_lock<std::mutex> l(mu_);
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (size_t i = from; i < lines_.size(); ++i)
                if (json_str(lines_[i].get(), "event") == event) return lines_[i].get();
            if (eof_ || cv_.wait_until(l, end) == std::cv_status::timeout) return nullptr;
        }
    }
    // The first such line from index `from` on for which pred holds.
    cJSON *wait_match(const std::string &event, size_t from, const std::function<bool(cJSON *)> &pred,
                      int ms = 30000) {
        std::unique_lock<std::mutex> l(mu_);
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (size_t i = from; i < lines_.size(); ++i)
                if (json_str(lines_[i].get(), "event") == event && pred(lines_[i].get())) return lines_[i].get();
            if (eof_ || cv_.wait_until(l, end) == std::cv_status::timeout) return nullptr;
        }
    }
    size_t mark() {
        std::lock_guard<std::mutex> l(mu_);
        return lines_.size();
    }
    bool connected(int ms = 60000) {
        cJSON *c = wait("connect", 0, ms);
        return c && cJSON_GetNumberValue(cJSON_GetObjectItem(c, "handle")) > 0;
    }
    // Sends a command line and returns the next answer (nullptr: none).
    cJSON *ask(const std::string &line, int ms = 10000) {
        const size_t m = mark();
        send(line);
        return wait("answer", m, ms);
    }

private:
    using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
    void read_lines() {
        std::string pending;
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                cJSON *js = cJSON_Parse(pending.substr(0, nl).c_str());
                pending.erase(0, nl + 1);
                if (!js) continue;
                std::lock_guard<std::mutex> l(mu_);
                if (json_str(js, "out") == "mqtt") outgoing_.push_back(json_str(js, "text"));
                lines_.emplace_back(js, cJSON_Delete);
                cv_.notify_all();
            }
        }
        std::lock_guard<std::mutex> l(mu_);
        eof_ = true;
        cv_.notify_all();
    }
    // The phone's signalling goes to the station through the cloud.
    void forward() {
        for (;;) {
            std::string text;
            {
                std::unique_lock<std::mutex> l(mu_);
                cv_.wait(l, [&] { return stop_ || !outgoing_.empty(); });
                if (outgoing_.empty()) return;
                text = outgoing_.front();
                outgoing_.pop_front();
            }
            g_emu->emu("send " + dev_ + " 302 " + shell_quote(text));
        }
    }
    std::string id_, dev_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::mutex mu_, write_mu_;
    std::condition_variable cv_;
    std::vector<Json> lines_;
    std::deque<std::string> outgoing_;
    bool eof_ = false, stop_ = false;
    std::thread reader_, forwarder_;
};

inline std::vector<uint32_t> words(cJSON *answer) {
    std::vector<uint32_t> v;
    cJSON *w = cJSON_GetObjectItem(answer, "words");
    for (cJSON *e = w ? w->child : nullptr; e; e = e->next) v.push_back(static_cast<uint32_t>(e->valuedouble));
    return v;
}
inline double num(cJSON *js, const char *name) { return cJSON_GetNumberValue(cJSON_GetObjectItem(js, name)); }

// A station in this process (the session server on the real transport,
// signalled through the local cloud) and phones calling it. A test suite
// derives from it and gives the start record.
class P2pPhoneTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        stop_router_ = false;
        next_ = 0;
        ipc_test::start_capture();
        root_ = new kova_test::TempBoardRoot();
        emu_ = new Emulator("kova-p2p-uuid-0050", "authkeyp2p000050", "p2p50");
        g_emu = emu_;
        ASSERT_TRUE(emu_->start()) << slurp(emu_->dir() + "/serve.log");
        g_ca_pem = slurp(emu_->act().ca);
        root_->write("/DeviceInfo/kova/.keep", "");
        static const uint8_t kDbKey[16] = {5, 0, 5, 0, 5, 0, 5, 0, 1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        static HwlWfOps ops{};
        ops.wk_mode_get = h_mode;
        ops.get_station_status = h_station;
        wf_set_hwl_ops(&ops);
        kova_tls_set_ca_cache(load_emu_ca, replace_emu_ca);
        cJSON *ports = cJSON_Parse(slurp(emu_->state() + "/ports.json").c_str());
        const std::string api = json_str(ports, "url");
        cJSON_Delete(ports);
        bind_activated_gateway(emu_->act());
        gw_cntl *gw = get_gw_cntl();
        set_text(gw->gw_ai.hs_url, api);
        ASSERT_EQ(wd_gw_actv_if_write(&gw->gw_ai), 0);
        dev_ = emu_->act().dev_id;
        start_watch();
        start_relay();
        mqc_set_camera_hooks(iot_permit_mqtt_connect_cb, iot_register_extra_mqt_cb);
        ASSERT_EQ(mqc_app_init(nullptr), 0);
        ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000)) << ipc_test::log_text();
    }
    static void TearDownTestSuite() {
        kova_ipc_tranfser_quit();
        kova_p2p_rtc_deinit();
        mqc_test_release();
        kova_tls_set_ca_cache(nullptr, nullptr);
        stop_router_ = true;
        if (router_.joinable()) router_.join();
        if (router_fd_ >= 0) ::close(router_fd_);
        router_fd_ = -1;
        delete watch_;
        delete relay_;
        if (emu_) emu_->stop();
        delete emu_;
        g_emu = nullptr;
        delete root_;
    }

    static void start_watch() {
        const std::string out = emu_->dir() + "/p2p_watch.out", ready = emu_->dir() + "/p2p_watch.ready";
        watch_ = new Child({kPy, "-B", kEmu, "--state", emu_->state(), "watch", dev_, "--timeout", "390",
                            "--ready-file", ready},
                           out);
        ASSERT_TRUE(wait_until([&] { return ::access(ready.c_str(), F_OK) == 0; }, 60000));
        // Opened here and closed after the join: descriptors are made and
        // freed on the main thread only, so the router never races the
        // station's own opens and closes for a descriptor number.
        router_fd_ = ::open(out.c_str(), O_RDONLY);
        ASSERT_GE(router_fd_, 0);
        router_ = std::thread([] { route(router_fd_); });
    }
    // The station's signalling, as the cloud saw it, goes to the phone it
    // names.
    static void route(int fd) {
        size_t done = 0;
        std::string text;
        while (!stop_router_) {
            char buf[8192];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = text.find('\n', done)) != std::string::npos) {
                cJSON *js = cJSON_Parse(text.substr(done, nl - done).c_str());
                done = nl + 1;
                cJSON *m = cJSON_GetObjectItem(js, "message");
                if (num(m, "protocol") == PRO_RTC_SIGNALLING) {
                    cJSON *data = cJSON_GetObjectItem(m, "data");
                    const std::string to = json_str(cJSON_GetObjectItem(data, "header"), "to");
                    char *t = cJSON_PrintUnformatted(data);
                    std::lock_guard<std::mutex> l(phones_mu_);
                    for (Phone *p : phones_)
                        if (p->id() == to) p->send(t);
                    cJSON_free(t);
                }
                cJSON_Delete(js);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }
    static void start_relay() {
        std::vector<std::string> argv{kPy, "-B", kSrc + "/tools/relay/relay_server.py", "serve", "--no-ipv6"};
        for (int i = 1; i <= kRelaySessions; ++i) {
            argv.push_back("--session");
            argv.push_back(sid(i) + "," + kRelayUser + "," + kRelayCred);
        }
        const std::string out = emu_->dir() + "/relay.out";
        relay_ = new Child(argv, out);
        ASSERT_TRUE(wait_until([&] { return slurp(out).find("udp4") != std::string::npos; }, 30000)) << slurp(out);
        cJSON *ports = cJSON_Parse(slurp(out).c_str());
        relay_port_ = static_cast<int>(num(ports, "udp4"));
        cJSON_Delete(ports);
        ASSERT_GT(relay_port_, 0);
    }
    static std::string sid(int n) {
        char b[16];
        std::snprintf(b, sizeof b, "p50-sess-%02d", n);
        return b;
    }
    static std::string token(int n) {
        cJSON *t = cJSON_CreateObject();
        cJSON *s = cJSON_AddObjectToObject(t, "session");
        cJSON_AddStringToObject(s, "uid", "u");
        cJSON_AddStringToObject(s, "devId", dev_.c_str());
        cJSON_AddStringToObject(s, "sessionId", sid(n).c_str());
        cJSON_AddStringToObject(s, "iceUfrag", "CallerUfrag12");
        cJSON_AddStringToObject(s, "icePassword", "callerpasswordcallerpass");
        cJSON_AddStringToObject(s, "aesKey", "8f1e2d3c4b5a69788796a5b4c3d2e1f0");
        cJSON *r = cJSON_AddObjectToObject(t, "udpRelay");
        cJSON_AddStringToObject(r, "domain", "relay.localhost");
        cJSON_AddStringToObject(r, "sessionId", sid(n).c_str());
        cJSON_AddStringToObject(r, "username", kRelayUser);
        cJSON_AddStringToObject(r, "credential", kRelayCred);
        cJSON *urls = cJSON_AddArrayToObject(r, "urls");
        cJSON_AddItemToArray(urls, cJSON_CreateString(("udp4:127.0.0.1:" + std::to_string(relay_port_)).c_str()));
        char *text = cJSON_PrintUnformatted(t);
        std::string out = text;
        cJSON_free(text);
        cJSON_Delete(t);
        return out;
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
        {
            std::lock_guard<std::mutex> l(phones_mu_);
            phones_.clear();
        }
        owned_.clear();
        kova_ipc_tranfser_quit();
    }

    // A new phone, connected; false when the transport did not connect.
    Phone *phone() {
        const int n = ++next_;
        auto p = std::make_unique<Phone>("phone-" + std::to_string(n), dev_, token(n));
        Phone *raw = p.get();
        {
            std::lock_guard<std::mutex> l(phones_mu_);
            phones_.push_back(raw);
        }
        owned_.push_back(std::move(p));
        EXPECT_TRUE(raw->connected()) << "phone " << n << " did not connect\n" << ipc_test::log_text().substr(0, 4000);
        return raw;
    }
    void drop(Phone *p) {
        {
            std::lock_guard<std::mutex> l(phones_mu_);
            phones_.erase(std::find(phones_.begin(), phones_.end(), p));
        }
        for (auto it = owned_.begin(); it != owned_.end(); ++it)
            if (it->get() == p) {
                owned_.erase(it);
                break;
            }
    }
    std::string login_line(const std::string &extra = "") const {
        return "login " + std::string(P2P_LOGIN_USER) + " " + password_ + " " + emu_->act().local_key + " " + extra;
    }
    // Logs in and waits until the station gave the session a slot.
    bool log_in(Phone *p) {
        const uint32_t before = p2p_test_online();
        p->send(login_line());
        return wait_until([&] { return p2p_test_online() == before + 1; }, 60000);
    }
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
    static inline Child *watch_ = nullptr, *relay_ = nullptr;
    static inline std::thread router_;
    static inline int router_fd_ = -1;
    static inline std::atomic<bool> stop_router_{false};
    static inline std::string dev_;
    static inline int relay_port_ = 0;
    static inline std::mutex phones_mu_;
    static inline std::vector<Phone *> phones_;
    static inline int next_ = 0;
    std::vector<std::unique_ptr<Phone>> owned_;
    std::string password_;
    uint32_t users_ = 2;
};

}  // namespace p2p_phone_test
