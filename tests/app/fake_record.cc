// The call record and answers shared by the fakes.
#include "fake_pending.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_mu;
std::vector<std::string> g_calls;
fake::CloudTime g_time;

}  // namespace

namespace fake {

void record_call(const char *fmt, ...) {
    char buf[160];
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

}  // namespace fake
