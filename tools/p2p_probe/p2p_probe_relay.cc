// p2p_probe relay: both relay transports of one token on a private loop.
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kova_p2p_test_hooks.h"
#include "p2p_probe.h"

namespace {

// Opens a TCP and a UDP relay session from the same config and prints their states as they change.
// The wait ends when no created session is still in its handshake, or when the time is up. Both
// sessions share one loop, so they must be destroyed before it is drained and closed. One
// connected transport is enough for exit status 0.
const char *kStates[] = {"HANDSHAKE", "CONNECTED", "FAILED"};

struct Probe {
    const char *name;
    relay_tp_t *tp = nullptr;
    int state = -1;
    bool udp;
};

// Prints only when the state differs from the last one seen; the initial -1 makes the first call
// print. The state value indexes kStates, so the order of the names must match the RELAY_TP
// values.
void print_state(Probe &p) {
    int st = kova_p2p_relay_tp_state(p.tp);
    if (st == p.state) return;
    p.state = st;
    if (st == RELAY_TP_CONNECTED) {
        kova_p2p_relay_tp_stats stats{};
        // The socket list must be initialised before the stats call and cleared once server_text
        // has been printed.
        kova_p2p_link_init(&stats.socks);
        kova_p2p_tcp_session_get_stats(p.tp, &stats);
        printf("%s %s %s\n", p.name, kStates[st], stats.server_text);
        kova_p2p_relay_tp_stats_clear(&stats);
    } else if (st >= 0 && st <= 2) {
        printf("%s %s (%d servers)\n", p.name, kStates[st], kova_p2p_relay_tp_server_count(p.tp));
    }
    fflush(stdout);
}

std::string load_token(const char *arg) {
    // "@path" reads the token from a file, taken whole with any trailing newline; other text is
    // the token itself.
    if (arg[0] != '@') return arg;
    std::ifstream f(arg + 1);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

int p2p_probe_relay(int argc, char **argv) {
    if (argc < 1) {
        fprintf(stderr, "usage: p2p_probe relay TOKEN [--callee 0|1] [--local-id ID] [--remote-id ID] [--seconds N]\n");
        return 2;
    }
    kova_p2p_relay_tp_config cfg{};
    std::string token = load_token(argv[0]);
    // Equal size is refused too, as the terminator needs one byte; otherwise the later snprintf
    // would cut the token silently.
    if (token.size() >= sizeof cfg.token) {
        fprintf(stderr, "token of %zu bytes, at most %zu\n", token.size(), sizeof cfg.token - 1);
        return 2;
    }
    int seconds = 12;
    cfg.callee = 1;
    snprintf(cfg.local_id, sizeof cfg.local_id, "probe");
    snprintf(cfg.remote_id, sizeof cfg.remote_id, "peer");
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--callee")) cfg.callee = (uint32_t)atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--local-id")) snprintf(cfg.local_id, sizeof cfg.local_id, "%s", argv[i + 1]);
        else if (!strcmp(argv[i], "--remote-id")) snprintf(cfg.remote_id, sizeof cfg.remote_id, "%s", argv[i + 1]);
        else if (!strcmp(argv[i], "--seconds")) seconds = atoi(argv[i + 1]);
        else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    kova_p2p_log_set_level(KOVA_P2P_LOG_WARN);
    uv_loop_t loop;
    uv_loop_init(&loop);
    cfg.loop = &loop;
    snprintf(cfg.token, sizeof cfg.token, "%s", token.c_str());
    Probe probes[2] = {{"tcp", nullptr, -1, false}, {"udp", nullptr, -1, true}};
    for (auto &p : probes) {
        int r = p.udp ? kova_p2p_udp_session_create(&cfg, &p.tp) : kova_p2p_tcp_session_create(&cfg, &p.tp);
        if (r != 0) {
            printf("%s create failed: %d\n", p.name, r);
            // A null tp takes this transport out of the waiting, counting and destroying below,
            // while the other one goes on.
            p.tp = nullptr;
        } else {
            print_state(p);
        }
    }
    uint64_t end = kova_p2p_misc_now_ms() + (uint64_t)seconds * 1000u;
    // If both creations failed, this is true at once and the loop never runs.
    auto decided = [&] {
        for (auto &p : probes)
            if (p.tp && p.state == RELAY_TP_HANDSHAKE) return false;
        return true;
    };
    while (!decided() && kova_p2p_misc_now_ms() < end) {
        uv_run(&loop, UV_RUN_ONCE);
        for (auto &p : probes)
            if (p.tp) print_state(p);
    }
    int connected = 0;
    for (auto &p : probes) {
        if (!p.tp) continue;
        // Counts the state last seen by print_state, before the session is destroyed.
        if (p.state == RELAY_TP_CONNECTED) ++connected;
        if (p.udp) kova_p2p_udp_session_destroy(p.tp);
        else kova_p2p_tcp_session_destroy(p.tp);
    }
    uv_run(&loop, UV_RUN_NOWAIT);
    // Closes whatever handles are left, skipping those already closing, since uv_close must not be
    // called twice. The loop is then turned until uv_loop_close no longer reports it busy.
    uv_walk(
        &loop,
        [](uv_handle_t *h, void *) {
            if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
    while (uv_loop_close(&loop) == UV_EBUSY) uv_run(&loop, UV_RUN_NOWAIT);
    return connected ? 0 : 1;
}
