// The call record and answers shared by the fakes.
#include "fake_calls.h"

#include "app_network.h"
#include "app_network_test_hooks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <mutex>

namespace {

// Never destroyed: detached threads of the code under test (the call's
// picture sender) may still record a call while the process exits.
std::mutex &g_mu = *new std::mutex;
std::vector<std::string> &g_calls = *new std::vector<std::string>;
fake::CloudTime g_time;
bool g_shown[8];
std::atomic<bool> g_recording{false};
std::atomic<bool> g_phone_browsing{false};
std::atomic<int> g_format_result{0};
std::condition_variable &g_release = *new std::condition_variable;
std::string &g_hold = *new std::string;  // the prefix of calls that wait
int g_held = 0;
uint64_t g_releases = 0;  // every release() lets all held calls go

// A held call waits here, as slow work would, until released.
void wait_if_held(std::unique_lock<std::mutex> &lk, const std::string &call) {
    if (g_hold.empty() || call.rfind(g_hold, 0) != 0) return;
    ++g_held;
    const uint64_t round = g_releases;
    g_release.wait(lk, [&] { return g_releases != round; });
    --g_held;
}

}  // namespace

namespace fake {

void record_call(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::unique_lock<std::mutex> lk(g_mu);
    g_calls.push_back(buf);
    wait_if_held(lk, buf);
}

void checkpoint(const char *name) {
    std::unique_lock<std::mutex> lk(g_mu);
    wait_if_held(lk, name);
}

void hold(const std::string &prefix) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_hold = prefix;
}

void release() {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_hold.clear();
        ++g_releases;
    }
    g_release.notify_all();
}

int held() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_held;
}

std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_calls;
}

void clear_calls() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.clear();
}

size_t count(const std::string &prefix) {
    std::lock_guard<std::mutex> lk(g_mu);
    size_t n = 0;
    for (auto &c : g_calls)
        if (c.rfind(prefix, 0) == 0) ++n;
    return n;
}

void set_cloud_time(const CloudTime &t) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_time = t;
}

CloudTime cloud_time() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_time;
}

void set_icon_shown(int item, bool shown) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (item >= 0 && item < 8) g_shown[item] = shown;
}

bool icon_shown(int item) {
    std::lock_guard<std::mutex> lk(g_mu);
    return item >= 0 && item < 8 && g_shown[item];
}

// Wired mode and the remembered Wi-Fi mode are the network layer's own state.
void set_wired(bool wired) { NetTestSetState(wired ? 1 : 0, NetTestRememberedMode()); }
bool wired() { return IsWiredMode() != 0; }
void set_recording(bool recording) { g_recording.store(recording); }
bool recording() { return g_recording.load(); }
void set_phone_browsing(bool browsing) { g_phone_browsing.store(browsing); }
bool phone_browsing() { return g_phone_browsing.load(); }
void set_format_result(int result) { g_format_result.store(result); }
int format_result() { return g_format_result.load(); }
void set_wifi_mode(uint32_t mode) { NetTestSetState(IsWiredMode(), mode); }
uint32_t wifi_mode() { return NetTestRememberedMode(); }

}  // namespace fake
