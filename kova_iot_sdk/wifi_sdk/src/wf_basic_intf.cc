// Wi-Fi basic interface: argument checks in front of the application's
// hooks; scans and mode changes are serialised.
#include "wf_basic_intf.h"

#include <cctype>
#include <mutex>

#include "uni_log.h"
#include "uni_thread.h"

namespace {

// Passes Wi-Fi calls on to a table of hooks that the application installs with wf_set_hwl_ops,
// which therefore has to come first. Entry points refuse null pointers and then use forward, which
// looks the hook up and returns its result, or an error if it is not installed. Scans and mode
// changes go through forward_locked, which holds one interface mutex for the whole hook call.
// Accepted sniffer callbacks and modes are also remembered here for later queries.
std::mutex g_ops_mu;
HwlWfOps g_ops{};
// Guarded by g_ops_mu, like the hook table.
wf_sniffer_cb g_sniffer_cb = nullptr;

// The interface mutex, created on first use.
std::mutex g_intf_create_mu;
mutex_handle g_intf_mutex = nullptr;

// Returns a copy so that g_ops_mu is free again before the hook runs. A hook can then call
// wf_set_hwl_ops or wf_get_sniffer_cb without deadlocking on it, and a call already under way
// keeps the hook it looked up.
HwlWfOps ops() {
    std::lock_guard<std::mutex> lk(g_ops_mu);
    return g_ops;
}

mutex_handle intf_mutex() {
    std::lock_guard<std::mutex> lk(g_intf_create_mu);
    // A failed creation leaves the handle null, so the next caller tries again.
    if (!g_intf_mutex && CreateMutexAndInit(&g_intf_mutex) != OPRT_OK) {
        PR_ERR("create mutex fail");
        g_intf_mutex = nullptr;
    }
    return g_intf_mutex;
}

// Calls a hook; -1 when the application has not installed it.
template <typename Fn, typename... Args>
int forward(Fn HwlWfOps::*member, const char *name, Args... args) {
    Fn fn = ops().*member;
    if (!fn) {
        PR_ERR("no Wi-Fi hook for %s", name);
        return OPRT_COM_ERROR;
    }
    return fn(args...);
}

// The same under the interface mutex.
template <typename Fn, typename... Args>
int forward_locked(Fn HwlWfOps::*member, const char *name, Args... args) {
    mutex_handle m = intf_mutex();
    // Without the mutex the hook is not called at all, rather than called unserialised.
    if (!m) return OPRT_COM_ERROR;
    MutexLock(m);
    int r = forward(member, name, args...);
    MutexUnLock(m);
    return r;
}

}  // namespace

extern "C" int wf_sta_passwd_usable(const char *passwd, size_t len) {
    // Tested before the null check, so an open network may be given as a null password with length
    // 0.
    if (len == 0) return 1;
    if (!passwd) return 0;
    auto all = [&](auto pred) {
        // The cast to unsigned char matters: std::isxdigit is undefined for negative values other
        // than EOF, which a signed char above 0x7F would give.
        for (size_t i = 0; i < len; ++i)
            if (!pred(static_cast<unsigned char>(passwd[i]))) return false;
        return true;
    };
    // Sixty-four characters can only be a raw 256-bit key written in hexadecimal, not a
    // passphrase.
    if (len == 64 && all([](unsigned char c) { return std::isxdigit(c) != 0; })) return 1;
    // A WPA passphrase has 8 to 63 printable ASCII characters. Seven characters fail here, and so
    // do 64 with a non-hexadecimal one among them.
    return len >= 8 && len <= 63 && all([](unsigned char c) { return c >= 0x20 && c <= 0x7E; }) ? 1 : 0;
}

extern "C" void wf_set_hwl_ops(const HwlWfOps *o) {
    std::lock_guard<std::mutex> lk(g_ops_mu);
    // The table is copied, so the caller's structure need not outlive the call. Null removes every
    // hook, after which forwarded calls return OPRT_COM_ERROR.
    g_ops = o ? *o : HwlWfOps{};
}

extern "C" int wf_all_ap_scan(ApScanRecord **list, uint32_t *count) {
    if (!list || !count) return OPRT_INVALID_PARM;
    return forward_locked(&HwlWfOps::all_ap_scan, "scan", list, count);
}

extern "C" int wf_release_ap_list(ApScanRecord *list) {
    if (!list) return OPRT_INVALID_PARM;
    // Does not take the interface mutex, so releasing a list does not wait for a running scan or
    // mode change.
    return forward(&HwlWfOps::release_ap_list, "release_ap_list", list);
}

extern "C" int wf_set_channel(uint8_t channel) { return forward(&HwlWfOps::set_channel, "set_channel", channel); }

extern "C" int wf_get_curr_channel(uint8_t *channel) {
    if (!channel) return OPRT_INVALID_PARM;
    return forward(&HwlWfOps::get_curr_channel, "get_curr_channel", channel);
}

extern "C" int wf_set_sniffer(int on, wf_sniffer_cb cb) {
    int r = forward(&HwlWfOps::set_sniffer, "set_sniffer", on, cb);
    // The callback is recorded only when the hook accepted the change; a refusal leaves the
    // previous one in place. It is stored whatever the value of on, so passing null when switching
    // off clears it.
    if (r == OPRT_OK) {
        std::lock_guard<std::mutex> lk(g_ops_mu);
        g_sniffer_cb = cb;
    }
    return r;
}

extern "C" wf_sniffer_cb wf_get_sniffer_cb(void) {
    std::lock_guard<std::mutex> lk(g_ops_mu);
    return g_sniffer_cb;
}

extern "C" int wf_get_ip(int mode, WifiIpInfo *ip) {
    if (!ip) return OPRT_INVALID_PARM;
    return forward(&HwlWfOps::get_ip, "get_ip", mode, ip);
}

extern "C" int wf_get_mac(int mode, uint8_t *mac) {
    if (!mac) return OPRT_INVALID_PARM;
    return forward(&HwlWfOps::get_mac, "get_mac", mode, mac);
}

namespace {
std::mutex g_set_mu;
uint32_t g_sets = 0;  // g_set_mu
int g_mode_set = 0;   // g_set_mu
}  // namespace

extern "C" int wf_wk_mode_set(int mode) {
    const int r = forward_locked(&HwlWfOps::wk_mode_set, "wk_mode_set", mode);
    // Only accepted changes are counted, so a failed one alters neither the count nor the
    // remembered mode.
    if (r == OPRT_OK) {
        std::lock_guard<std::mutex> lk(g_set_mu);
        ++g_sets;
        g_mode_set = mode;
    }
    return r;
}

extern "C" uint32_t wf_wk_mode_sets(int *mode) {
    std::lock_guard<std::mutex> lk(g_set_mu);
    // Before the first accepted change *mode is left untouched, so the caller should look at it
    // only when the returned count is not 0. A null mode asks for the count alone.
    if (mode && g_sets != 0) *mode = g_mode_set;
    return g_sets;
}

extern "C" int wf_wk_mode_get(int *mode) {
    if (!mode) return OPRT_INVALID_PARM;
    // Asks the hook for the mode, whereas wf_wk_mode_sets reports the last one accepted through
    // wf_wk_mode_set.
    return forward(&HwlWfOps::wk_mode_get, "wk_mode_get", mode);
}

extern "C" int wf_set_station_connect(const char *ssid, const char *passwd) {
    // Only null is refused: empty strings reach the hook, and the password's form is not checked
    // here as wf_sta_passwd_usable would.
    if (!ssid || !passwd) return OPRT_INVALID_PARM;
    return forward(&HwlWfOps::set_station_connect, "set_station_connect", ssid, passwd);
}

extern "C" int wf_sta_disconnect_ap(void) { return forward(&HwlWfOps::sta_disconnect_ap, "sta_disconnect_ap"); }

extern "C" int wf_get_conn_ap_rssi(int8_t *rssi) {
    if (!rssi) return OPRT_INVALID_PARM;
    return forward(&HwlWfOps::get_conn_ap_rssi, "get_conn_ap_rssi", rssi);
}

extern "C" int wf_get_station_status(int *status) {
    if (!status) return OPRT_INVALID_PARM;
    return forward(&HwlWfOps::get_station_status, "get_station_status", status);
}

extern "C" int wf_start_ap(const WfApCfg *cfg) {
    if (!cfg) return OPRT_INVALID_PARM;
    return forward(&HwlWfOps::start_ap, "start_ap", cfg);
}

extern "C" int wf_stop_ap(void) { return forward(&HwlWfOps::stop_ap, "stop_ap"); }

extern "C" int wf_set_country_code(const char *code) {
    if (!code) return OPRT_INVALID_PARM;
    return forward(&HwlWfOps::set_country_code, "set_country_code", code);
}
