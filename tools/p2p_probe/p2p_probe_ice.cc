// p2p_probe ice: runs ICE agents over real STUN and TURN servers.
//
//   ice --turn USER:PASS@HOST:PORT [--seconds N]
//       two agents in this process; the first gets "stun:" and "turn:" for
//       the server, the second only the "turn:" entry. Prints each agent's
//       nominated path ("agent N path_type T local A remote B") after one
//       datagram went each way. Exit status 0 when both connected.
//
//   ice --peer --servers JSON [--role 1|2] [--only TYPES] [--seconds N]
//       one agent that trades its lines and credentials over standard
//       input and output, for a peer in another process:
//         out: "ufrag U", "pwd P", "cand LINE" (types in TYPES only, a comma
//              list such as "srflx,relay"; all by default), "cand-end",
//              "state connected path_type T local A remote B" or "state failed",
//              "pongs N" once N answers to "ping N" came back,
//              "stats path_type T local A remote B" when asked,
//              "pings-received N" on quit.
//         in:  "ufrag U", "pwd P" (checks start once both are known),
//              "cand LINE" (with or without "a=candidate:"), "cand-end",
//              "ping N" (sends N datagrams "ping I"), "stats" (the
//              connection statistics as they are now), "quit".
//       Received datagrams "ping ..." are answered with "pong ...".
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kova_p2p_test_hooks.h"
#include "p2p_probe.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: p2p_probe ice --turn USER:PASS@HOST:PORT [--seconds N]\n"
            "       p2p_probe ice --peer --servers JSON [--role 1|2] [--only TYPES] [--seconds N]\n");
    return 2;
}

std::string rand_text(size_t n) {
    static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += kAlnum[kova_p2p_random_u32() % (sizeof kAlnum - 1)];
    return s;
}

struct Peer;

struct Probe {
    uv_loop_t loop;
    uv_timer_t deadline;
    bool done = false;
    int rc = 1;
};

struct Peer {
    Probe *probe = nullptr;
    kova_p2p_ice_session *agent = nullptr;
    std::string ufrag, pwd;
    std::vector<std::string> lines;
    bool gathered = false;
    int state = 0;
    Peer *other = nullptr;  // in-process mode
    std::string only;       // peer mode: types to emit
    bool peer_mode = false;
    std::string rfrag, rpwd;
    bool started = false;
    int pings_received = 0, pongs = 0, pongs_wanted = -1;
    std::string got;  // in-process mode: the datagram from the other agent
};

bool type_wanted(const std::string &only, const char *line) {
    if (only.empty()) return true;
    const char *typ = strstr(line, " typ ");
    if (!typ) return false;
    // The word after "typ" (a server-reflexive line goes on with its base).
    std::string t(typ + 5, strcspn(typ + 5, " \r\n"));
    std::string list = "," + only + ",";
    return list.find("," + t + ",") != std::string::npos;
}

void send_text(Peer *p, const std::string &text) {
    kova_p2p_ice_packet pkt = {reinterpret_cast<const uint8_t *>(text.data()), (uint32_t)text.size()};
    kova_p2p_ice_session_send(p->agent, &pkt);
}

void print_state(Peer *p, const char *prefix) {
    kova_p2p_ice_stats s;
    kova_p2p_ice_get_stats(p->agent, &s);
    printf("%sstate connected path_type %u local %s remote %s\n", prefix, s.path_type, s.local_addr, s.remote_addr);
    fflush(stdout);
}

void on_candidate(kova_p2p_ice_session *a, int, const char *text) {
    auto *p = static_cast<Peer *>(kova_p2p_ice_get_user_data(a));
    if (!*text) {
        p->gathered = true;
        if (p->peer_mode) printf("cand-end\n");
        else if (p->other && p->other->agent) kova_p2p_ice_add_remote_candidate(p->other->agent, "");
    } else if (p->peer_mode) {
        if (type_wanted(p->only, text)) printf("cand %.*s\n", (int)strcspn(text, "\r\n"), text);
    } else if (p->other && p->other->agent) {
        kova_p2p_ice_add_remote_candidate(p->other->agent, text);
    }
    fflush(stdout);
}

void check_done(Probe *probe, Peer *a, Peer *b) {
    if (a->state == 1 && b->state == 1 && !a->got.empty() && !b->got.empty()) {
        probe->rc = 0;
        uv_stop(&probe->loop);
    }
}

void on_state(kova_p2p_ice_session *a, int result) {
    auto *p = static_cast<Peer *>(kova_p2p_ice_get_user_data(a));
    p->state = result;
    if (p->peer_mode) {
        if (result == 1) print_state(p, "");
        else printf("state failed\n");
        fflush(stdout);
        return;
    }
    if (result != 1) {
        uv_stop(&p->probe->loop);
        return;
    }
    // One datagram each way once both ends have their path.
    if (p->other->state == 1) {
        send_text(p, "hello");
        send_text(p->other, "hello");
    }
}

void on_rx(kova_p2p_ice_session *a, const kova_p2p_ice_packet *pkt, const kova_p2p_sockaddr *) {
    auto *p = static_cast<Peer *>(kova_p2p_ice_get_user_data(a));
    std::string text(reinterpret_cast<const char *>(pkt->data), pkt->length);
    if (!p->peer_mode) {
        p->got = text;
        check_done(p->probe, p, p->other);
        return;
    }
    if (text.compare(0, 4, "ping") == 0) {
        p->pings_received++;
        send_text(p, "pong" + text.substr(4));
    } else if (text.compare(0, 4, "pong") == 0) {
        if (++p->pongs == p->pongs_wanted) {
            printf("pongs %d\n", p->pongs);
            fflush(stdout);
        }
    }
}

bool make_agent(Peer *p, uv_loop_t *loop, uint32_t role, const std::string &servers) {
    kova_p2p_ice_config c;
    memset(&c, 0, sizeof c);
    c.on_candidate = on_candidate;
    c.on_state = on_state;
    c.on_rx = on_rx;
    c.role = role;
    c.loop = loop;
    p->ufrag = rand_text(8);
    p->pwd = rand_text(24);
    snprintf(c.ufrag, sizeof c.ufrag, "%s", p->ufrag.c_str());
    snprintf(c.password, sizeof c.password, "%s", p->pwd.c_str());
    c.nominate_wait_ms = 200;
    if (servers.size() >= sizeof c.servers) return false;
    snprintf(c.servers, sizeof c.servers, "%s", servers.c_str());
    if (kova_p2p_ice_session_create(&c, &p->agent) != 0) return false;
    kova_p2p_ice_set_user_data(p->agent, p);
    return true;
}

void on_deadline(uv_timer_t *t) { uv_stop(t->loop); }

void close_all(Probe *probe) {
    uv_close(reinterpret_cast<uv_handle_t *>(&probe->deadline), nullptr);
    // Let the sockets' close callbacks run.
    for (int i = 0; i < 20; ++i) uv_run(&probe->loop, UV_RUN_NOWAIT);
    uv_loop_close(&probe->loop);
}

int run_pair(const std::string &turn, int seconds) {
    size_t at = turn.rfind('@');
    size_t colon = turn.find(':');
    std::string host;
    int port = 0;
    if (at == std::string::npos || colon == std::string::npos || colon > at ||
        !split_host_port(turn.substr(at + 1), &host, &port))
        return usage();
    std::string user = turn.substr(0, colon), pass = turn.substr(colon + 1, at - colon - 1);
    std::string hp = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    std::string turn_entry =
        "{\"urls\":\"turn:" + hp + "\",\"username\":\"" + user + "\",\"credential\":\"" + pass + "\"}";
    std::string stun_entry = "{\"urls\":\"stun:" + hp + "\"}";
    Probe probe;
    uv_loop_init(&probe.loop);
    uv_timer_init(&probe.loop, &probe.deadline);
    probe.deadline.data = &probe;
    uv_timer_start(&probe.deadline, on_deadline, (uint64_t)seconds * 1000, 0);
    Peer a, b;
    a.probe = b.probe = &probe;
    a.other = &b;
    b.other = &a;
    if (!make_agent(&a, &probe.loop, KOVA_P2P_ICE_CONTROLLING, "[" + stun_entry + "," + turn_entry + "]") ||
        !make_agent(&b, &probe.loop, KOVA_P2P_ICE_CONTROLLED, "[" + turn_entry + "]")) {
        printf("ice create failed\n");
        return 1;
    }
    kova_p2p_ice_start_check(a.agent, b.ufrag.c_str(), b.pwd.c_str());
    kova_p2p_ice_start_check(b.agent, a.ufrag.c_str(), a.pwd.c_str());
    uv_run(&probe.loop, UV_RUN_DEFAULT);
    int rc = probe.rc;
    for (Peer *p : {&a, &b}) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "agent %d ", p == &a ? 1 : 2);
        if (p->state == 1) print_state(p, prefix);
        else printf("%sstate %s\n", prefix, p->state < 0 ? "failed" : "not connected");
    }
    if (rc == 0) printf("data ok\n");
    kova_p2p_ice_session_destroy(a.agent);
    kova_p2p_ice_session_destroy(b.agent);
    close_all(&probe);
    return rc;
}

/* ---- peer mode ---- */

struct StdinReader {
    uv_pipe_t pipe;
    Peer *peer;
    std::string buf;
};

void handle_command(Peer *p, const std::string &line) {
    if (line.compare(0, 6, "ufrag ") == 0) p->rfrag = line.substr(6);
    else if (line.compare(0, 4, "pwd ") == 0) p->rpwd = line.substr(4);
    else if (line.compare(0, 5, "cand ") == 0) {
        std::string c = line.substr(5);
        if (c.compare(0, 12, "a=candidate:") != 0) c = "a=candidate:" + c;
        if (kova_p2p_ice_add_remote_candidate(p->agent, c.c_str()) != 0) fprintf(stderr, "refused line: %s\n", c.c_str());
    } else if (line == "cand-end") {
        kova_p2p_ice_add_remote_candidate(p->agent, "");
    } else if (line.compare(0, 5, "ping ") == 0) {
        int n = atoi(line.c_str() + 5);
        p->pongs_wanted = p->pongs + n;
        for (int i = 0; i < n; ++i) send_text(p, "ping " + std::to_string(i));
    } else if (line == "stats") {
        kova_p2p_ice_stats s;
        kova_p2p_ice_get_stats(p->agent, &s);
        printf("stats path_type %u local %s remote %s\n", s.path_type, s.local_addr, s.remote_addr);
        fflush(stdout);
    } else if (line == "quit") {
        printf("pings-received %d\n", p->pings_received);
        fflush(stdout);
        p->probe->rc = p->state == 1 ? 0 : 1;
        uv_stop(&p->probe->loop);
    }
    if (!p->started && !p->rfrag.empty() && !p->rpwd.empty()) {
        p->started = true;
        kova_p2p_ice_start_check(p->agent, p->rfrag.c_str(), p->rpwd.c_str());
    }
}

void stdin_alloc(uv_handle_t *, size_t size, uv_buf_t *buf) {
    buf->base = static_cast<char *>(malloc(size));
    buf->len = buf->base ? size : 0;
}

void stdin_read(uv_stream_t *s, ssize_t n, const uv_buf_t *buf) {
    auto *r = static_cast<StdinReader *>(s->data);
    if (n > 0) r->buf.append(buf->base, (size_t)n);
    free(buf->base);
    size_t nl;
    while ((nl = r->buf.find('\n')) != std::string::npos) {
        std::string line = r->buf.substr(0, nl);
        r->buf.erase(0, nl + 1);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        handle_command(r->peer, line);
    }
    if (n < 0) {  // the other side went away
        uv_read_stop(s);
        uv_stop(&r->peer->probe->loop);
    }
}

int run_peer(const std::string &servers, uint32_t role, const std::string &only, int seconds) {
    Probe probe;
    uv_loop_init(&probe.loop);
    uv_timer_init(&probe.loop, &probe.deadline);
    probe.deadline.data = &probe;
    uv_timer_start(&probe.deadline, on_deadline, (uint64_t)seconds * 1000, 0);
    Peer p;
    p.probe = &probe;
    p.peer_mode = true;
    p.only = only;
    if (!make_agent(&p, &probe.loop, role, servers)) {
        printf("ice create failed\n");
        return 1;
    }
    printf("ufrag %s\npwd %s\n", p.ufrag.c_str(), p.pwd.c_str());
    fflush(stdout);
    StdinReader reader;
    reader.peer = &p;
    uv_pipe_init(&probe.loop, &reader.pipe, 0);
    reader.pipe.data = &reader;
    if (uv_pipe_open(&reader.pipe, 0) != 0 ||
        uv_read_start(reinterpret_cast<uv_stream_t *>(&reader.pipe), stdin_alloc, stdin_read) != 0) {
        printf("stdin unusable\n");
        return 1;
    }
    uv_run(&probe.loop, UV_RUN_DEFAULT);
    int rc = probe.rc;
    kova_p2p_ice_session_destroy(p.agent);
    uv_close(reinterpret_cast<uv_handle_t *>(&reader.pipe), nullptr);
    close_all(&probe);
    return rc;
}

}  // namespace

int p2p_probe_ice(int argc, char **argv) {
    std::string turn, servers, only;
    bool peer = false;
    int seconds = 30;
    uint32_t role = KOVA_P2P_ICE_CONTROLLING;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--peer") peer = true;
        else if (a == "--turn" && has_value) turn = argv[++i];
        else if (a == "--servers" && has_value) servers = argv[++i];
        else if (a == "--only" && has_value) only = argv[++i];
        else if (a == "--seconds" && has_value) seconds = atoi(argv[++i]);
        else if (a == "--role" && has_value) role = (uint32_t)atoi(argv[++i]);
        else return usage();
    }
    if (seconds < 1 || (role != KOVA_P2P_ICE_CONTROLLING && role != KOVA_P2P_ICE_CONTROLLED)) return usage();
    if (peer) return servers.empty() ? usage() : run_peer(servers, role, only, seconds);
    return turn.empty() ? usage() : run_pair(turn, seconds);
}
