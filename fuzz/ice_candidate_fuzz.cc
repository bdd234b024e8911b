// libFuzzer target: peer candidate lines into an ICE agent that has a local
// candidate, so that accepted lines are also paired and checked. The input
// is split at line feeds; each piece is one call of
// kova_p2p_ice_add_remote_candidate.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kova_ice.h"
#include "kova_p2p_log.h"

namespace {

// Timers that fire only when the harness says so.
struct Timer {
    kova_p2p_timer_cb cb;
    void *arg;
};
std::vector<Timer *> g_timers;

kova_p2p_timer *t_create(void *, kova_p2p_timer_cb cb, void *arg) {
    auto *t = new Timer{cb, arg};
    g_timers.push_back(t);
    return reinterpret_cast<kova_p2p_timer *>(t);
}
void t_start(kova_p2p_timer *, uint64_t, uint64_t) {}
void t_stop(kova_p2p_timer *) {}
void t_destroy(kova_p2p_timer *h) {
    auto *t = reinterpret_cast<Timer *>(h);
    for (auto &p : g_timers)
        if (p == t) p = nullptr;
    delete t;
}
const kova_p2p_timer_ops kTimers = {t_create, t_start, t_stop, t_destroy};

// One STUN socket with an IPv4 and an IPv6 host address; sends go nowhere.
int s_open(void *, const kova_p2p_ice_sock_params *, void **out) {
    static int sock;
    *out = &sock;
    return 0;
}
void s_close(void *, uint32_t, void *) {}
int s_sendto(void *, uint32_t, void *, const uint8_t *, uint32_t, const kova_p2p_sockaddr *) { return 0; }
int s_local(void *, uint32_t, void *, kova_p2p_sockaddr *addrs, int *count) {
    if (*count < 2) return -1;
    kova_p2p_sockaddr_parse(&addrs[0], "198.18.0.1", 4000);
    kova_p2p_sockaddr_parse(&addrs[1], "2001:db8::1", 4000);
    *count = 2;
    return 0;
}
int s_mapped(void *, uint32_t, void *, kova_p2p_sockaddr *, kova_p2p_sockaddr *) { return -1; }
int s_permit(void *, uint32_t, void *, const kova_p2p_sockaddr *) { return 0; }
int s_dealloc(void *, uint32_t, void *) { return 0; }
const kova_p2p_ice_sock_ops kSocks = {s_open, s_close, s_sendto, s_local, s_mapped, s_permit, s_dealloc};

uint64_t now_ms(void *) { return 0; }

void tick(Timer *agent_timer) {
    bool alive = false;
    for (Timer *t : g_timers) alive |= t && t == agent_timer;
    if (alive) agent_timer->cb(agent_timer->arg);  // may add timers
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kova_p2p_log_set_level(KOVA_P2P_LOG_FATAL + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    kova_p2p_ice_config c;
    memset(&c, 0, sizeof c);
    c.role = KOVA_P2P_ICE_CONTROLLING;
    snprintf(c.ufrag, sizeof c.ufrag, "fuzz");
    snprintf(c.password, sizeof c.password, "fuzz-password-0123456789");
    snprintf(c.servers, sizeof c.servers, "[{\"urls\":\"stun:198.18.9.9:3478\"}]");
    c.timer_ops = &kTimers;
    c.now_ms = now_ms;
    c.sock_ops = &kSocks;
    g_timers.clear();
    kova_p2p_ice_session *a = nullptr;
    if (kova_p2p_ice_session_create(&c, &a) != 0) return 0;
    Timer *agent_timer = g_timers.empty() ? nullptr : g_timers[0];
    tick(agent_timer);  // gathering: two host candidates
    kova_p2p_ice_start_check(a, "peer", "peer-password-0123456789");
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    while (pos <= in.size()) {
        size_t nl = in.find('\n', pos);
        if (nl == std::string::npos) nl = in.size();
        kova_p2p_ice_add_remote_candidate(a, in.substr(pos, nl - pos).c_str());
        pos = nl + 1;
    }
    tick(agent_timer);  // checks of the new pairs
    kova_p2p_ice_session_destroy(a);
    for (Timer *t : g_timers) delete t;
    g_timers.clear();
    return 0;
}
