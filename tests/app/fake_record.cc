// The call record and answers shared by the fakes.
#include "fake_pending.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_mu;
std::vector<std::string> g_calls;
fake::CloudTime g_time;
bool g_shown[8];
std::atomic<bool> g_wired{false};
std::atomic<bool> g_recording{false};
std::atomic<uint32_t> g_wifi_mode{0};

}  // namespace

namespace fake {

void record_call(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.push_back(buf);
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

void set_wired(bool wired) { g_wired.store(wired); }
bool wired() { return g_wired.load(); }
void set_recording(bool recording) { g_recording.store(recording); }
bool recording() { return g_recording.load(); }
void set_wifi_mode(uint32_t mode) { g_wifi_mode.store(mode); }
uint32_t wifi_mode() { return g_wifi_mode.load(); }

}  // namespace fake
