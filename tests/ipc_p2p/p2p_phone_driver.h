// Phones for the tests of the P2P session server, and the station's link to
// the local cloud that carries their signalling. A phone is a p2p_phone
// process driven through its standard input and output (see
// tools/p2p_phone): one command a line in, one JSON line an event out. What
// it writes for the cloud ("out":"mqtt") goes to the station through the
// emulator as protocol 302 ("cloud_emu send"); what the station sends the
// cloud is watched ("cloud_emu watch") and each protocol-302 message is
// handed to the phone its header names.
//
// The station itself runs in the test process: link_station_to_cloud() and
// bring_station_online() give it the emulator's activation and its MQTT
// session, unlink_station() undoes them.
#pragma once

#include "cloud_emu_fixture.h"
#include "gw_cntl.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_p2p.h"
#include "kova_ipc_p2p_common.h"
#include "kova_ipc_p2p_test_hooks.h"
#include "kova_p2p_rtc.h"
#include "kova_tls.h"
#include "kv_storage.h"
#include "log_capture.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "test_board.h"
#include "wf_basic_intf.h"
#include "ws_db.h"

#include <cjson/cJSON.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace p2p_phone_test {

using cloud_emu_test::Emulator;

// Words of an answer line.
inline std::vector<uint32_t> words(cJSON *answer) {
    std::vector<uint32_t> v;
    cJSON *w = cJSON_GetObjectItem(answer, "words");
    for (cJSON *e = w ? w->child : nullptr; e; e = e->next) v.push_back(static_cast<uint32_t>(e->valuedouble));
    return v;
}
inline double num(cJSON *js, const char *name) { return cJSON_GetNumberValue(cJSON_GetObjectItem(js, name)); }

// The cloud's side of the phones' signalling towards the station: one
// `cloud_emu send-lines` process and broker connection for every message
// (a process started per message costs most of a second of processor time,
// and many seconds beside heavy load: long enough for a phone that called
// and sent its login at once to give the station up before its offer has
// reached it). Its answers go to <emulator folder>/send_lines.out.
class Sender {
public:
    Sender() = default;
    ~Sender() { stop(); }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    // Its broker connection is up when ready_file() exists.
    bool start(const Emulator &emu, const std::string &dev) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return false;
        const std::string out = emu.dir() + "/send_lines.out";
        ready_ = emu.dir() + "/send_lines.ready";
        ::unlink(ready_.c_str());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(in[0], 0);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(cloud_emu_test::kPy.c_str(), cloud_emu_test::kPy.c_str(), "-B", cloud_emu_test::kEmu.c_str(),
                    "--state", emu.state().c_str(), "send-lines", "--ready-file", ready_.c_str(), dev.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        if (pid_ < 0) {
            ::close(in[1]);
            return false;
        }
        to_ = in[1];
        return true;
    }
    const std::string &ready_file() const { return ready_; }
    // One signalling text to the station as protocol 302. The pipe takes
    // it at once; the process sends the texts in the order given.
    void send(const std::string &text) {
        const std::string line = "302 " + text + "\n";
        std::lock_guard<std::mutex> l(mu_);
        for (size_t at = 0; to_ >= 0 && at < line.size();) {
            const ssize_t n = ::write(to_, line.data() + at, line.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    }
    // Its input ends, so it ends; killed if it has not within ten seconds.
    void stop() {
        {
            std::lock_guard<std::mutex> l(mu_);
            if (to_ >= 0) ::close(to_);
            to_ = -1;
        }
        if (pid_ <= 0) return;
        for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) != pid_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    std::mutex mu_;
    int to_ = -1;
    std::string ready_;
    pid_t pid_ = -1;
};

// A phone's session token for the device dev: the session part, then what
// add_servers puts in (the phone's ICE servers or relay).
inline std::string session_token(const std::string &dev, const std::string &sid,
                                 const std::function<void(cJSON *)> &add_servers) {
    cJSON *t = cJSON_CreateObject();
    cJSON *s = cJSON_AddObjectToObject(t, "session");
    cJSON_AddStringToObject(s, "uid", "u");
    cJSON_AddStringToObject(s, "devId", dev.c_str());
    cJSON_AddStringToObject(s, "sessionId", sid.c_str());
    cJSON_AddStringToObject(s, "iceUfrag", "CallerUfrag12");
    cJSON_AddStringToObject(s, "icePassword", "callerpasswordcallerpass");
    cJSON_AddStringToObject(s, "aesKey", "8f1e2d3c4b5a69788796a5b4c3d2e1f0");
    add_servers(t);
    char *text = cJSON_PrintUnformatted(t);
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(t);
    return out;
}

// One p2p_phone process calling the device dev with a session token; its
// standard error goes to <emulator folder>/<id>.err; what it signals goes
// to the station through sender.
class Phone {
public:
    Phone(const Emulator &emu, Sender &sender, const std::string &id, const std::string &dev,
          const std::string &token)
        : sender_(sender), id_(id) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // A phone never outlives a test that crashed.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const std::string err = emu.dir() + "/" + id + ".err";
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
        if (reader_.joinable()) reader_.join();
        if (forwarder_.joinable()) forwarder_.join();
        ::close(from_);
    }
    Phone(const Phone &) = delete;
    Phone &operator=(const Phone &) = delete;

    const std::string &id() const { return id_; }
    void send(const std::string &line) {
        std::lock_guard<std::mutex> l(write_mu_);
        if (killed_) return;
        const std::string s = line + "\n";
        (void)!::write(to_, s.data(), s.size());
    }
    // The first output line from index `from` on of the given event (owned
    // by the phone), or nullptr after ms.
    cJSON *wait(const std::string &event, size_t from = 0, int ms = 30000) {
        return wait_match(event, from, nullptr, ms);
    }
    // The first such line from index `from` on for which pred holds (any
    // such line without pred).
    cJSON *wait_match(const std::string &event, size_t from, const std::function<bool(cJSON *)> &pred,
                      int ms = 30000) {
        std::unique_lock<std::mutex> l(mu_);
        const auto end = cloud_emu_test::Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (size_t i = from; i < lines_.size(); ++i)
                if (cloud_emu_test::json_str(lines_[i].get(), "event") == event && (!pred || pred(lines_[i].get())))
                    return lines_[i].get();
            if (eof_ || cv_.wait_until(l, end) == std::cv_status::timeout) return nullptr;
        }
    }
    // Index of the next output line.
    size_t mark() {
        std::lock_guard<std::mutex> l(mu_);
        return lines_.size();
    }
    // The phone's process dies at once, without a hang-up (as a phone whose
    // app is killed or whose network is gone).
    void kill_now() {
        std::lock_guard<std::mutex> l(write_mu_);
        killed_ = true;
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The phone's process is frozen (it reads, sends and acknowledges
    // nothing, as a phone whose app hangs), and goes on again.
    void freeze(bool on) {
        std::lock_guard<std::mutex> l(write_mu_);
        if (pid_ > 0) ::kill(pid_, on ? SIGSTOP : SIGCONT);
    }
    // True once the phone has sent its first signalling text (its offer);
    // it reaches the station through the cloud even if the phone dies now.
    bool offered(int ms = 60000) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return printed_ > 0; });
    }
    bool connected(int ms = 60000) {
        cJSON *c = wait("connect", 0, ms);
        return c && num(c, "handle") > 0;
    }
    // Sends a command line and returns the next answer (nullptr: none).
    cJSON *ask(const std::string &line, int ms = 10000) {
        const size_t m = mark();
        send(line);
        return wait("answer", m, ms);
    }
    // The phone's "stats" line.
    cJSON *stats() {
        const size_t m = mark();
        send("stats");
        return wait("stats", m, 10000);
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
                if (cloud_emu_test::json_str(js, "out") == "mqtt") {
                    outgoing_.push_back(cloud_emu_test::json_str(js, "text"));
                    ++printed_;
                }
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
            sender_.send(text);
        }
    }
    Sender &sender_;
    std::string id_;
    pid_t pid_ = -1;
    bool killed_ = false;
    size_t printed_ = 0;
    int to_ = -1, from_ = -1;
    std::mutex mu_, write_mu_;
    std::condition_variable cv_;
    std::vector<Json> lines_;
    std::deque<std::string> outgoing_;
    bool eof_ = false, stop_ = false;
    std::thread reader_, forwarder_;
};

// Sends the login line and waits until the station gave the session a slot
// (it says so once per session it takes). Counted by what the station says,
// not by how many are online: a session of a phone that hung up just
// before may still be ending, and leaves meanwhile. Phones log in one
// after the other.
inline bool log_in(Phone *p, const std::string &login_line) {
    auto taken = [] { return cloud_emu_test::count_of(ipc_test::log_text(), "create p2p sessions. cur online"); };
    const size_t before = taken();
    p->send(login_line);
    return cloud_emu_test::wait_until([&] { return taken() > before; }, 60000);
}

// The phones calling one station, and the station's signalling handed to
// them as the cloud saw it.
class Phones {
public:
    Phones() = default;
    ~Phones() { stop(); }
    Phones(const Phones &) = delete;
    Phones &operator=(const Phones &) = delete;

    // Watches what dev sends the cloud (for at most watch_s seconds) and
    // routes it, and starts the phones' sender; false when the watch or the
    // sender did not start.
    bool start(const Emulator &emu, const std::string &dev, int watch_s) {
        emu_ = &emu;
        dev_ = dev;
        stop_router_ = false;
        if (!sender_.start(emu, dev)) return false;
        const std::string out = emu.dir() + "/p2p_watch.out", ready = emu.dir() + "/p2p_watch.ready";
        ::unlink(ready.c_str());
        watch_ = std::make_unique<cloud_emu_test::Child>(
            std::vector<std::string>{cloud_emu_test::kPy, "-B", cloud_emu_test::kEmu, "--state", emu.state(), "watch",
                                     dev, "--timeout", std::to_string(watch_s), "--ready-file", ready},
            out);
        // Phones dial once both are up, as an app's cloud connections are
        // before it calls: the station's time to answer runs from the dial.
        if (!cloud_emu_test::wait_until(
                [&] {
                    return ::access(ready.c_str(), F_OK) == 0 && ::access(sender_.ready_file().c_str(), F_OK) == 0;
                },
                60000))
            return false;
        // Opened here and closed after the join: descriptors are made and
        // freed on the calling thread only, so the router never races the
        // station's own opens and closes for a descriptor number.
        router_fd_ = ::open(out.c_str(), O_RDONLY);
        if (router_fd_ < 0) return false;
        router_ = std::thread([this] { route(); });
        return true;
    }
    // Drops every phone, then stops the sender, the router and the watch.
    void stop() {
        clear();
        sender_.stop();
        stop_router_ = true;
        if (router_.joinable()) router_.join();
        if (router_fd_ >= 0) ::close(router_fd_);
        router_fd_ = -1;
        watch_.reset();
    }

    // A new phone (connecting or not), owned here until drop() or clear().
    Phone *add(const std::string &id, const std::string &token) {
        auto p = std::make_unique<Phone>(*emu_, sender_, id, dev_, token);
        Phone *raw = p.get();
        std::lock_guard<std::mutex> l(mu_);
        phones_.push_back(std::move(p));
        return raw;
    }
    // The phone quits; its process is gone on return.
    // (It goes after the lock is released: its quit may take a while and
    // the router must not wait for it.)
    void drop(Phone *p) {
        std::unique_ptr<Phone> gone;
        std::lock_guard<std::mutex> l(mu_);
        for (auto it = phones_.begin(); it != phones_.end(); ++it)
            if (it->get() == p) {
                gone = std::move(*it);
                phones_.erase(it);
                break;
            }
    }
    void clear() {
        std::vector<std::unique_ptr<Phone>> gone;
        {
            std::lock_guard<std::mutex> l(mu_);
            gone.swap(phones_);
        }
    }

private:
    void route() {
        size_t done = 0;
        std::string text;
        while (!stop_router_) {
            char buf[8192];
            for (ssize_t n; (n = ::read(router_fd_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = text.find('\n', done)) != std::string::npos) {
                cJSON *js = cJSON_Parse(text.substr(done, nl - done).c_str());
                done = nl + 1;
                cJSON *m = cJSON_GetObjectItem(js, "message");
                if (num(m, "protocol") == PRO_RTC_SIGNALLING) {
                    cJSON *data = cJSON_GetObjectItem(m, "data");
                    const std::string to = cloud_emu_test::json_str(cJSON_GetObjectItem(data, "header"), "to");
                    char *t = cJSON_PrintUnformatted(data);
                    std::lock_guard<std::mutex> l(mu_);
                    for (auto &p : phones_)
                        if (p->id() == to) p->send(t);
                    cJSON_free(t);
                }
                cJSON_Delete(js);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }

    const Emulator *emu_ = nullptr;
    std::string dev_;
    Sender sender_;
    std::unique_ptr<cloud_emu_test::Child> watch_;
    std::thread router_;
    int router_fd_ = -1;
    std::atomic<bool> stop_router_{false};
    std::mutex mu_;
    std::vector<std::unique_ptr<Phone>> phones_;
};

// ---- The station in the test process --------------------------------------------

// The station's store opened in the board root, its Wi-Fi station up, the
// emulator's CA trusted and its control block bound to the emulator's
// activation; empty, or what failed.
inline std::string link_station_to_cloud(const Emulator &emu, const kova_test::TempBoardRoot &root) {
    using namespace cloud_emu_test;
    g_ca_pem = slurp(emu.act().ca);
    root.write("/DeviceInfo/kova/.keep", "");
    static const uint8_t kDbKey[16] = {5, 0, 5, 0, 5, 0, 5, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    if (ws_db_init("/DeviceInfo/kova/", kDbKey, 16) != 0) return "store";
    static HwlWfOps ops{};
    ops.wk_mode_get = h_mode;
    ops.get_station_status = h_station;
    wf_set_hwl_ops(&ops);
    kova_tls_set_ca_cache(load_emu_ca, replace_emu_ca);
    cJSON *ports = cJSON_Parse(slurp(emu.state() + "/ports.json").c_str());
    const std::string api = json_str(ports, "url");
    cJSON_Delete(ports);
    bind_activated_gateway(emu.act());
    gw_cntl *gw = get_gw_cntl();
    set_text(gw->gw_ai.hs_url, api);
    if (wd_gw_actv_if_write(&gw->gw_ai) != 0) return "activation record";
    return "";
}

// The station's MQTT session started and online; empty, or what failed.
inline std::string bring_station_online() {
    mqc_set_camera_hooks(iot_permit_mqtt_connect_cb, iot_register_extra_mqt_cb);
    if (mqc_app_init(nullptr) != 0 ||
        !cloud_emu_test::wait_until([] { return get_mqc_conn_stat() == 1; }, 60000))
        return "MQTT: " + ipc_test::log_text();
    return "";
}

// The transport, the MQTT session and the CA trust released, the store
// closed (the session server stopped before). The store's backup timer goes
// with it: it would otherwise log into the test's log capture while the
// process exits.
inline void unlink_station() {
    kova_p2p_rtc_deinit();
    mqc_test_release();
    kova_tls_set_ca_cache(nullptr, nullptr);
    kvs_uninit();
}

}  // namespace p2p_phone_test
