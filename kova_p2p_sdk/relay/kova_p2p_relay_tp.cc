/*
 * Runs the relay transports as a three-state machine driven by a libuv timer. Creation parses the
 * token into a list of server entries and starts the timer; the first tick tries to open a socket
 * for every entry. Status callbacks only record the outcome in the shared transport and restart
 * the timer, so state changes and the closing of losing sockets happen in tp_run. The first socket
 * to report status 1 becomes the selected one, and sending goes through it alone. A destroy from
 * within a user callback is put off until the running counter falls to zero.
 */
#include "kova_p2p_relay_tp.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kova_p2p_log.h"
#include "kova_p2p_misc.h"

#define TP_SRC "src/relay_tp"

namespace {

constexpr uint32_t kHandshakeTimeoutMs = 10000;
// Only the longest wait between two runs: restart_timer brings the next run forward when a socket
// reports a status.
constexpr uint32_t kTickMs = 50;

// One relay server from the token, with its own copies of the texts because the JSON is deleted
// before the sockets open. The socket's user data points back at the entry, so the entry has to
// outlive its socket.
struct ServerEntry {
    kova_p2p_link link;
    char session_id[64];
    char username[64];
    char credential[64];
    char host[128];
    uint32_t port;
    relay_sock_t *sock;
    relay_tp_t *tp;
};

}  // namespace

// Zero-filled at creation, so it starts in RELAY_TP_HANDSHAKE (0), not yet entered, with no server
// selected and status 0.
struct relay_tp_t {
    kova_p2p_relay_tp_config config;
    uint32_t udp;
    uint32_t id;
    uv_timer_t *timer;
    int has_ipv4, has_ipv6;
    kova_p2p_link servers;
    // Borrowed from the servers list; set once, by the first socket to report status 1.
    ServerEntry *selected;
    // 0 while undecided, 1 once a server is selected, -1 after the selected socket fails in the
    // connected state.
    int status;
    int state;
    uint32_t entered;
    uint64_t state_start;
    uint32_t state_timeout;
    void *user_data;
    uint64_t connected_time;
    char server_text[128];
    // Number of Running guards now on the stack; tp_free has to wait until it is 0.
    uint32_t running;
    uint32_t destroyed;
};

namespace {

std::atomic<uint32_t> g_tcp_ids{0};
std::atomic<uint32_t> g_udp_ids{0};

// Indexed by RELAY_TP_*, as are the rows of kNext and kHandlers: all three tables must keep the
// order of that enum.
const char *kStateNames[] = {"HANDSHAKE", "CONNECTED", "FAILED"};
/* Next state by {state}{result}; -1: no row. */
const int kNext[3][3] = {
    {RELAY_TP_CONNECTED, RELAY_TP_FAILED, RELAY_TP_HANDSHAKE},
    {-1, RELAY_TP_FAILED, RELAY_TP_CONNECTED},
    {-1, -1, RELAY_TP_FAILED},
};

const char *kind(const relay_tp_t *t) { return t->udp ? "udp" : "tcp"; }
const char *KIND(const relay_tp_t *t) { return t->udp ? "UDP" : "TCP"; }

void tp_run(relay_tp_t *t);
void tp_free(relay_tp_t *t);

void timer_cb(uv_timer_t *h) { tp_run(static_cast<relay_tp_t *>(h->data)); }

void restart_timer(relay_tp_t *t) {
    // A timeout of 0 makes the callback due on the next loop iteration, and the repeat then keeps
    // it coming every 50 ms.
    if (t->timer && !t->destroyed) uv_timer_start(t->timer, timer_cb, 0, kTickMs);
}

// Keeps the transport allocated while code that may call the user is on the stack. If the user
// destroys the transport there, tp_destroy only sets the flag and the outermost guard frees it:
// with two nested guards the count goes 1, 2, 1, 0 and the last step frees.
struct Running {
    explicit Running(relay_tp_t *t) : t_(t) { ++t_->running; }
    ~Running() {
        if (--t_->running == 0 && t_->destroyed) tp_free(t_);
    }
    relay_tp_t *t_;
};

void destroy_sock(relay_tp_t *t, ServerEntry *e) {
    if (!e->sock) return;
    if (t->udp) kova_p2p_udp_sock_destroy(e->sock);
    else kova_p2p_tcp_sock_destroy(e->sock);
    e->sock = nullptr;
}

void free_entry(relay_tp_t *t, ServerEntry *e) {
    // The socket goes first, since its callbacks reach the entry through the user data.
    destroy_sock(t, e);
    kova_p2p_link_del(&e->link);
    kova_p2p_free(e);
}

void free_entries(relay_tp_t *t) {
    while (!kova_p2p_link_empty(&t->servers))
        free_entry(t, KOVA_P2P_CONTAINER(t->servers.next, ServerEntry, link));
}

void tp_free(relay_tp_t *t) {
    if (t->timer) {
        uv_timer_stop(t->timer);
        // libuv uses the handle until its close callback has run, so the timer is a separate
        // allocation freed there, while the transport itself can go at once.
        uv_close(reinterpret_cast<uv_handle_t *>(t->timer),
                 [](uv_handle_t *h) { kova_p2p_free(h); });
        t->timer = nullptr;
    }
    free_entries(t);
    kova_p2p_free(t);
}

/* ---- socket callbacks ---- */

void on_sock_status(relay_sock_t *sock, int status) {
    auto *e = static_cast<ServerEntry *>(kova_p2p_tcp_sock_get_user_data(sock));
    // open_sockets attaches the entry only after creation has returned; a callback that finds no
    // entry has no transport to act on.
    if (!e) return;
    relay_tp_t *t = e->tp;
    if (t->selected && t->selected != e) {
        P2P_LOGW(TP_SRC, "%s status not from selected network source\n", KIND(t));
        return;
    }
    P2P_LOGI(TP_SRC, "%s %u on %s sock status: %d\n", kind(t), t->id, kind(t), status);
    // While no server is selected, a failure status changes nothing: another server may still win,
    // and the timeout ends the wait if none does.
    if (t->state == RELAY_TP_HANDSHAKE) {
        if (status == 1 && !t->selected) {
            t->selected = e;
            t->status = 1;
        }
    } else if (t->state == RELAY_TP_CONNECTED) {
        if (status == -1) t->status = -1;
    }
    // The status is acted on in the next loop iteration, outside this socket's callback, because
    // the state handlers may destroy sockets and call the user.
    restart_timer(t);
}

void on_sock_data(relay_sock_t *sock, const kova_p2p_relay_buf *buf) {
    auto *e = static_cast<ServerEntry *>(kova_p2p_tcp_sock_get_user_data(sock));
    if (!e) return;
    relay_tp_t *t = e->tp;
    if (t->selected && t->selected != e) {
        P2P_LOGW(TP_SRC, "%s data not from selected network source\n", KIND(t));
        return;
    }
    if (t->config.on_data) {
        // on_data may destroy the transport; the guard holds it until the callback has returned.
        Running run(t);
        t->config.on_data(t, buf);
    }
}

/* ---- state handlers ---- */

int enter(relay_tp_t *t) {
    // Returns 1 once per visit to a state, which is when the handlers do their entry work; tp_run
    // clears the flag on each change of state.
    if (t->entered) return 0;
    t->entered = 1;
    t->state_start = kova_p2p_misc_now_ms();
    return 1;
}

void open_sockets(relay_tp_t *t) {
    for (kova_p2p_link *n = t->servers.next; n != &t->servers; n = n->next) {
        auto *e = KOVA_P2P_CONTAINER(n, ServerEntry, link);
        kova_p2p_relay_sock_config c;
        memset(&c, 0, sizeof c);
        c.loop = t->config.loop;
        c.on_data = on_sock_data;
        c.on_status = on_sock_status;
        kova_p2p_str_t host{e->host, (uint32_t)strlen(e->host)};
        // The family follows from the host text: an IPv4 literal gives 0, anything else, such as
        // the domain used for IPv6 URLs, gives 1.
        c.ipv6 = kova_p2p_misc_is_ipv4(&host) ? 0 : 1;
        c.client_type = t->config.callee == 0 ? 1 : 0;
        snprintf(c.local_id, sizeof c.local_id, "%s", t->config.local_id);
        snprintf(c.remote_id, sizeof c.remote_id, "%s", t->config.remote_id);
        snprintf(c.session_id, sizeof c.session_id, "%s", e->session_id);
        snprintf(c.username, sizeof c.username, "%s", e->username);
        snprintf(c.credential, sizeof c.credential, "%s", e->credential);
        snprintf(c.host, sizeof c.host, "%s", e->host);
        c.port = e->port;
        c.f_rng = t->config.f_rng;
        c.p_rng = t->config.p_rng;
        int r = t->udp ? kova_p2p_udp_sock_create(&c, &e->sock) : kova_p2p_tcp_sock_create(&c, &e->sock);
        // A server that cannot be opened does not stop the others; its entry stays listed with a
        // null socket. If all fail, the state still ends only by the timeout.
        if (r == 0) {
            kova_p2p_tcp_sock_set_user_data(e->sock, e);
        } else {
            e->sock = nullptr;
            P2P_LOGE(TP_SRC, "failed to create %s_socket on %s:%u\n", kind(t), e->host, e->port);
        }
    }
}

int state_handshake(relay_tp_t *t) {
    if (enter(t)) {
        t->state_timeout = kHandshakeTimeoutMs;
        open_sockets(t);
    }
    // Tested before the clock, so a server selected just at the limit still counts.
    if (t->status > 0) return 0;
    if (kova_p2p_misc_time_elapsed(t->state_start, t->state_timeout)) {
        P2P_LOGE(TP_SRC, "%s handshake timeout\n", kind(t));
        return 1;
    }
    return 2;
}

int state_connected(relay_tp_t *t) {
    if (enter(t)) {
        t->connected_time = t->state_start;
        ServerEntry *sel = t->selected;
        // At most 120 + 1 + 5 characters and the terminator, 127 bytes, so a long host never cuts
        // off the port.
        snprintf(t->server_text, sizeof t->server_text, "%.120s:%u", sel->host, sel->port);
        // The losers close before the caller hears of the winner, so that
        // nothing of theirs arrives afterwards.
        kova_p2p_link *n = t->servers.next;
        while (n != &t->servers) {
            // Read now, because free_entry releases the node.
            kova_p2p_link *next = n->next;
            auto *e = KOVA_P2P_CONTAINER(n, ServerEntry, link);
            if (e != sel) free_entry(t, e);
            n = next;
        }
        P2P_LOGI(TP_SRC, "select server [%s:%u]\n", sel->host, sel->port);
        // The user may destroy the transport in here; the guard in tp_run keeps t readable for the
        // return below.
        if (t->config.on_status) t->config.on_status(t, 1);
    }
    // A failure is final: the other servers' entries are already gone.
    return t->status == -1 ? 1 : 2;
}

// The end state: it reports -1 once and then stays, with the timer still ticking, until the owner
// destroys the transport.
int state_failed(relay_tp_t *t) {
    if (enter(t)) {
        if (t->config.on_status) t->config.on_status(t, -1);
    }
    return 2;
}

// A handler returns 0 for done, 1 for failed and 2 for stay, which is the column it picks in
// kNext.
int (*const kHandlers[3])(relay_tp_t *) = {state_handshake, state_connected, state_failed};

// Runs handlers until one returns 2, so a change of state is followed at once by the entry work of
// the next. After a selection one call goes through handshake (0) and connected (2), and on_status
// hears 1 without waiting for another tick.
void tp_run(relay_tp_t *t) {
    if (t->destroyed) return;
    Running run(t);
    for (;;) {
        int r = kHandlers[t->state](t);
        // Leaving here lets the guard free the transport, so nothing after it may touch t.
        if (t->destroyed) return;
        int next = kNext[t->state][r];
        // The present handlers do not reach the -1 cells: connected returns 1 or 2, failed only 2.
        KOVA_P2P_ASSERT(TP_SRC, next >= 0);
        if (next != t->state) {
            P2P_LOGI(TP_SRC, "%s session state change: %s -> %s\n", kind(t), kStateNames[t->state],
                     kStateNames[next]);
            t->state = next;
            t->entered = 0;
        }
        if (r == 2) break;
    }
}

/* ---- token ---- */

/* A port is 1 to 65535 written in decimal digits only. */
int parse_port(const char *text) {
    if (!text || !*text) return -1;
    long v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
        // Tested after each digit, so v is at most 655359 here and cannot overflow, however long
        // the text is.
        if (v > 65535) return -1;
    }
    return v >= 1 ? (int)v : -1;
}

// Missing, non-string and empty members all become null. The text belongs to the JSON tree and is
// valid until cJSON_Delete.
const char *text_member(const cJSON *o, const char *name) {
    const cJSON *i = cJSON_FindObjectItem(o, name);
    return cJSON_ItemIsString(i) && i->valuestring[0] ? i->valuestring : nullptr;
}

struct TokenTexts {
    const char *domain, *session_id, *username, *credential;
};

void add_server(relay_tp_t *t, const TokenTexts &k, const char *host, size_t host_len, int port) {
    // A bad entry is skipped so that the other URLs can still be used. The longest host, 127
    // characters, leaves room for the terminator in host[128].
    if (host_len == 0 || host_len > 127 || port < 0) {
        P2P_LOGW(TP_SRC, "%s relay url with a bad host or port skipped\n", kind(t));
        return;
    }
    P2P_LOGI(TP_SRC, "%s addr %.*s, port %d\n", kind(t), (int)host_len, host, port);
    auto *e = static_cast<ServerEntry *>(kova_p2p_zmalloc(sizeof(ServerEntry)));
    if (!e) {
        P2P_LOGE(TP_SRC, "malloc %s_tp_t failed\n", kind(t));
        P2P_LOGE(TP_SRC, "create socket to [%.*s:%d] failed\n", (int)host_len, host, port);
        return;
    }
    snprintf(e->session_id, sizeof e->session_id, "%s", k.session_id);
    snprintf(e->username, sizeof e->username, "%s", k.username);
    snprintf(e->credential, sizeof e->credential, "%s", k.credential);
    memcpy(e->host, host, host_len);
    e->host[host_len] = 0;
    e->port = (uint32_t)port;
    e->tp = t;
    kova_p2p_link_add_tail(&t->servers, &e->link);
}

// Splits prefix, host and port: for TCP, "tcp4:host:443" gives "host" and 443. Prefixes of the
// other transport are passed over silently, so one list can serve both.
void add_url(relay_tp_t *t, const TokenTexts &k, const char *url) {
    const char *v4 = t->udp ? "udp4:" : "tcp4:";
    const char *v6 = t->udp ? "udp6:" : "tcp6:";
    if (strncmp(url, v4, 5) == 0) {
        const char *host = url + 5;
        const char *colon = strchr(host, ':');
        if (!colon) return;
        add_server(t, k, host, (size_t)(colon - host), parse_port(colon + 1));
    } else if (strncmp(url, v6, 5) == 0) {
        // An IPv6 literal contains colons itself, so the last one marks the port. The literal is
        // not used: the entry gets the token's domain with this port.
        const char *colon = strrchr(url + 5, ':');
        if (!colon) return;
        if (!t->has_ipv6) {
            if (!t->udp) P2P_LOGW(TP_SRC, "client no ipv6 address, ignore domain connect\n");
            return;
        }
        add_server(t, k, k.domain, strlen(k.domain), parse_port(colon + 1));
    } else if (!t->udp && strncmp(url, "tls4:", 5) == 0) {
        P2P_LOGW(TP_SRC, "currently tls4 not supported\n");
    } else if (!t->udp && strncmp(url, "tls6:", 5) == 0) {
        P2P_LOGW(TP_SRC, "currently tls6 not supported\n");
    }
}

int parse_token(relay_tp_t *t) {
    cJSON *j = cJSON_Parse(t->config.token);
    const cJSON *urls = cJSON_FindObjectItem(j, "urls");
    if (!cJSON_ItemIsObject(j) || !cJSON_ItemIsArray(urls)) {
        P2P_LOGE(TP_SRC, "%sRelay token invalid\n", kind(t));
        cJSON_Delete(j);
        return -1;
    }
    TokenTexts k{text_member(j, "domain"), text_member(j, "sessionId"), text_member(j, "username"),
                 text_member(j, "credential")};
    if (!k.domain || !k.session_id || !k.username || !k.credential) {
        P2P_LOGE(TP_SRC, "%sRelay token invalid\n", kind(t));
        cJSON_Delete(j);
        return -1;
    }
    // The sockets hold these in 64-byte fields; a cut credential would only
    // fail the handshake later, so such a token is refused now.
    if (strlen(k.session_id) > RELAY_TEXT_MAX || strlen(k.username) > RELAY_TEXT_MAX ||
        strlen(k.credential) > RELAY_TEXT_MAX) {
        P2P_LOGE(TP_SRC, "%sRelay token invalid: sessionId, username or credential over %d characters\n", kind(t),
                 RELAY_TEXT_MAX);
        cJSON_Delete(j);
        return -1;
    }
    const cJSON *u = nullptr;
    cJSON_ArrayForEach(u, urls) {
        if (cJSON_ItemIsString(u) && u->valuestring[0]) add_url(t, k, u->valuestring);
    }
    cJSON_Delete(j);
    // A token without a usable URL is accepted too; the transport then has no entries and fails by
    // the handshake timeout.
    return 0;
}

int tp_create(const kova_p2p_relay_tp_config *cfg, relay_tp_t **out, uint32_t udp) {
    if (!cfg || !out || !cfg->loop) return 1001;
    auto *t = static_cast<relay_tp_t *>(kova_p2p_zmalloc(sizeof(relay_tp_t)));
    if (!t) return 1001;
    t->udp = udp;
    t->id = (udp ? ++g_udp_ids : ++g_tcp_ids);
    P2P_LOGI(TP_SRC, "create %s session: %u, time: %llu\n", kind(t), t->id,
             (unsigned long long)kova_p2p_misc_now_ms());
    t->config = *cfg;
    // The texts are used as C strings from here on, so each is ended even if the caller filled the
    // whole array.
    t->config.token[sizeof t->config.token - 1] = 0;
    t->config.local_id[sizeof t->config.local_id - 1] = 0;
    t->config.remote_id[sizeof t->config.remote_id - 1] = 0;
    // Has to come before parse_token, because tp_free walks this list when parsing fails.
    kova_p2p_link_init(&t->servers);
    kova_p2p_misc_check_ip_support(&t->has_ipv4, &t->has_ipv6);
    if (parse_token(t) != 0) {
        tp_free(t);
        return 1001;
    }
    t->timer = static_cast<uv_timer_t *>(kova_p2p_zmalloc(sizeof(uv_timer_t)));
    if (!t->timer || uv_timer_init(cfg->loop, t->timer) != 0) {
        // The handle did not get registered with the loop, so it is freed directly, and cleared so
        // that tp_free does not close it.
        kova_p2p_free(t->timer);
        t->timer = nullptr;
        tp_free(t);
        return 1001;
    }
    t->timer->data = t;
    // Sockets are opened by the first timer run, so the user gets no callback before create
    // returns.
    restart_timer(t);
    *out = t;
    return 0;
}

// Inside a user callback the free is left to the Running guard; otherwise the transport is gone on
// return.
int tp_destroy(relay_tp_t *t) {
    if (!t || t->destroyed) return 0;
    t->destroyed = 1;
    if (t->running == 0) tp_free(t);
    return 0;
}

int tp_send(relay_tp_t *t, const uint8_t *data, uint32_t len) {
    // Between a socket's status 1 and the next run the state is still handshake, so sending is
    // refused until then, and again after a failure.
    if (!t || t->destroyed || t->state != RELAY_TP_CONNECTED || !t->selected || !t->selected->sock) return 1004;
    return t->udp ? kova_p2p_udp_sock_send(t->selected->sock, data, len)
                  : kova_p2p_tcp_sock_send(t->selected->sock, data, len);
}

int tp_get_stats(relay_tp_t *t, kova_p2p_relay_tp_stats *out) {
    if (!t || !out) return 1004;
    out->connected_time = t->connected_time;
    snprintf(out->server_text, sizeof out->server_text, "%s", t->server_text);
    for (kova_p2p_link *n = t->servers.next; n != &t->servers; n = n->next) {
        auto *e = KOVA_P2P_CONTAINER(n, ServerEntry, link);
        if (!e->sock) continue;
        auto *node = static_cast<kova_p2p_relay_sock_stats_node *>(kova_p2p_zmalloc(sizeof(kova_p2p_relay_sock_stats_node)));
        // Nodes added so far stay on the caller's list and still need
        // kova_p2p_relay_tp_stats_clear. Repeated calls append, so clear between them.
        if (!node) return 1001;
        kova_p2p_tcp_sock_get_stats(e->sock, &node->stats);
        kova_p2p_link_add_tail(&out->socks, &node->link);
    }
    return 0;
}

}  // namespace

extern "C" {

int kova_p2p_tcp_session_create(const kova_p2p_relay_tp_config *cfg, tcp_tp_t **out) { return tp_create(cfg, out, 0); }
int kova_p2p_udp_session_create(const kova_p2p_relay_tp_config *cfg, udp_tp_t **out) { return tp_create(cfg, out, 1); }
int kova_p2p_tcp_session_destroy(tcp_tp_t *tp) { return tp_destroy(tp); }
int kova_p2p_udp_session_destroy(udp_tp_t *tp) { return tp_destroy(tp); }
int kova_p2p_tcp_session_send(tcp_tp_t *tp, const uint8_t *data, uint32_t len) { return tp_send(tp, data, len); }
int kova_p2p_udp_session_send(udp_tp_t *tp, const uint8_t *data, uint32_t len) { return tp_send(tp, data, len); }

int kova_p2p_tcp_session_set_user_data(tcp_tp_t *tp, void *data) {
    if (!tp) return 1004;
    tp->user_data = data;
    return 0;
}
int kova_p2p_udp_session_set_user_data(udp_tp_t *tp, void *data) { return kova_p2p_tcp_session_set_user_data(tp, data); }
void *kova_p2p_tcp_session_get_user_data(tcp_tp_t *tp) { return tp ? tp->user_data : nullptr; }
void *kova_p2p_udp_session_get_user_data(udp_tp_t *tp) { return tp ? tp->user_data : nullptr; }
int kova_p2p_tcp_session_get_stats(tcp_tp_t *tp, kova_p2p_relay_tp_stats *out) { return tp_get_stats(tp, out); }
int kova_p2p_udp_session_get_stats(udp_tp_t *tp, kova_p2p_relay_tp_stats *out) { return tp_get_stats(tp, out); }

void kova_p2p_relay_tp_stats_clear(kova_p2p_relay_tp_stats *stats) {
    if (!stats) return;
    while (!kova_p2p_link_empty(&stats->socks)) {
        kova_p2p_link *n = stats->socks.next;
        kova_p2p_link_del(n);
        kova_p2p_free(KOVA_P2P_CONTAINER(n, kova_p2p_relay_sock_stats_node, link));
    }
}

int kova_p2p_relay_tp_state(const relay_tp_t *tp) { return tp ? tp->state : -1; }

// Falls to 1 when the connected state is entered; before that it also counts entries whose socket
// could not be opened.
int kova_p2p_relay_tp_server_count(const relay_tp_t *tp) {
    if (!tp) return 0;
    int n = 0;
    for (const kova_p2p_link *l = tp->servers.next; l != &tp->servers; l = l->next) ++n;
    return n;
}

}  // extern "C"
