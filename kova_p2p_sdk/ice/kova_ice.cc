/* The ICE agent: records, life, state machine, gathering, candidate lines
 * and the data path. The checks, nomination and keep-alive are in
 * kova_ice_check.cc. */
#include "kova_ice.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "kova_ice_internal.h"
#include "kova_ice_test_hooks.h"
#include "kova_p2p_misc.h"
#include "kova_p2p_random.h"

namespace {

// Numbers the sessions from 1 in order of creation; in this file the id serves the log lines.
uint32_t g_next_id = 1;

// One transition: a state, what its handler returned, and the state that follows.
struct Row {
    uint32_t state;
    int result;
    uint32_t next;
};

// CANDIDATE, CHECK and CONNECTED lead to FAILED on ICE_FAIL, while FAILED has a row for
// ICE_PENDING alone, so the table offers no way out of it. CONNECTED with ICE_DONE has no row
// either, so a handler that returned it would put the session in KOVA_P2P_ICE_NO_ROW.
const Row kTable[] = {
    {KOVA_P2P_ICE_CANDIDATE, ICE_DONE, KOVA_P2P_ICE_CHECK},
    {KOVA_P2P_ICE_CANDIDATE, ICE_FAIL, KOVA_P2P_ICE_FAILED},
    {KOVA_P2P_ICE_CANDIDATE, ICE_PENDING, KOVA_P2P_ICE_CANDIDATE},
    {KOVA_P2P_ICE_CHECK, ICE_DONE, KOVA_P2P_ICE_CONNECTED},
    {KOVA_P2P_ICE_CHECK, ICE_FAIL, KOVA_P2P_ICE_FAILED},
    {KOVA_P2P_ICE_CHECK, ICE_PENDING, KOVA_P2P_ICE_CHECK},
    {KOVA_P2P_ICE_CONNECTED, ICE_FAIL, KOVA_P2P_ICE_FAILED},
    {KOVA_P2P_ICE_CONNECTED, ICE_PENDING, KOVA_P2P_ICE_CONNECTED},
    {KOVA_P2P_ICE_FAILED, ICE_PENDING, KOVA_P2P_ICE_FAILED},
};

// Linear search for the exact pair of state and result. A pair the table lacks gives
// KOVA_P2P_ICE_NO_ROW, which on_timer takes as a reason to stop stepping.
uint32_t next_state(uint32_t state, int result) {
    for (const Row &r : kTable)
        if (r.state == state && r.result == result) return r.next;
    return KOVA_P2P_ICE_NO_ROW;
}

/* ---- the real STUN and TURN sockets behind the seam ---- */

void stun_rx(kova_p2p_stun_sock *s, const uint8_t *d, uint32_t n, const kova_p2p_sockaddr *src) {
    kova_p2p_sockaddr local;
    // local is filled in only when the call returns 0, so without that the agent gets a null
    // pointer rather than an uninitialised address.
    bool known = kova_p2p_stun_sock_get_rx_local(s, &local) == 0;
    kova_p2p_ice_server_on_rx_at(static_cast<kova_p2p_ice_server *>(kova_p2p_stun_sock_get_user_data(s)), d, n, src,
                                 known ? &local : nullptr);
}
void stun_status(kova_p2p_stun_sock *s, int status) {
    kova_p2p_ice_server_on_status(static_cast<kova_p2p_ice_server *>(kova_p2p_stun_sock_get_user_data(s)), status);
}
// A TURN socket passes no local address on: its answers leave through the relay, where
// real_sendto_from has no use for a source.
void turn_rx(kova_p2p_turn_sock *s, const uint8_t *d, uint32_t n, const kova_p2p_sockaddr *src) {
    kova_p2p_ice_server_on_rx(static_cast<kova_p2p_ice_server *>(kova_p2p_turn_sock_get_user_data(s)), d, n, src);
}
void turn_status(kova_p2p_turn_sock *s, int status) {
    kova_p2p_ice_server_on_status(static_cast<kova_p2p_ice_server *>(kova_p2p_turn_sock_get_user_data(s)), status);
}

// A STUN or TURN socket from the agent's parameters; the two configurations
// share their fields' names.
template <typename Config, typename Sock, typename Rx, typename Status>
int open_sock(const kova_p2p_ice_sock_params *p, void (*defaults)(Config *), int (*create)(const Config *, Sock **),
              void (*set_user)(Sock *, void *), Rx on_rx, Status on_status, void **out) {
    // c is uninitialised until defaults() has run, so the defaults must come first and the agent's
    // values on top of them.
    Config c;
    defaults(&c);
    c.loop = p->loop;
    snprintf(c.username, sizeof c.username, "%s", p->username);
    snprintf(c.password, sizeof c.password, "%s", p->credential);
    snprintf(c.host, sizeof c.host, "%s", p->host);
    c.port = p->port;
    c.bind = p->bind;
    c.on_rx = on_rx;
    c.on_status = on_status;
    c.timer_ops = p->timer_ops;
    c.timer_user = p->timer_user;
    Sock *s = nullptr;
    int r = create(&c, &s);
    // A failed create leaves *out as it was; open_server clears the entry's socket itself in that
    // case.
    if (r != 0) return r;
    // The socket's user data is the server entry. The rx and status callbacks above get back to
    // the agent through it.
    set_user(s, p->entry);
    *out = s;
    return 0;
}

// KOVA_P2P_ICE_SERVER_STUN picks the STUN socket and any other type the TURN one. The same test
// decides in real_close and the send functions, so a socket must be handed back with the type it
// was opened with, or it is cast to the wrong class.
int real_open(void *, const kova_p2p_ice_sock_params *p, void **out) {
    if (p->type == KOVA_P2P_ICE_SERVER_STUN)
        return open_sock(p, kova_p2p_stun_sock_config_default, kova_p2p_stun_sock_create,
                         kova_p2p_stun_sock_set_user_data, stun_rx, stun_status, out);
    return open_sock(p, kova_p2p_turn_sock_config_default, kova_p2p_turn_sock_create,
                     kova_p2p_turn_sock_set_user_data, turn_rx, turn_status, out);
}

void real_close(void *, uint32_t type, void *sock) {
    if (type == KOVA_P2P_ICE_SERVER_STUN) kova_p2p_stun_sock_destroy(static_cast<kova_p2p_stun_sock *>(sock));
    else kova_p2p_turn_sock_destroy(static_cast<kova_p2p_turn_sock *>(sock));
}

// from may be null, which is how real_sendto asks for a send without a chosen source. For TURN it
// is ignored.
int real_sendto_from(void *, uint32_t type, void *sock, const uint8_t *d, uint32_t n, const kova_p2p_sockaddr *dst,
                     const kova_p2p_sockaddr *from) {
    if (type == KOVA_P2P_ICE_SERVER_STUN)
        return kova_p2p_stun_sock_sendto_from(static_cast<kova_p2p_stun_sock *>(sock), d, n, dst, from);
    // Through a relay the source is the allocation's.
    return kova_p2p_turn_sock_sendto(static_cast<kova_p2p_turn_sock *>(sock), d, n, dst);
}

int real_sendto(void *u, uint32_t type, void *sock, const uint8_t *d, uint32_t n, const kova_p2p_sockaddr *dst) {
    return real_sendto_from(u, type, sock, d, n, dst, nullptr);
}

int real_local_addrs(void *, uint32_t, void *sock, kova_p2p_sockaddr *addrs, int *count) {
    return kova_p2p_stun_sock_get_local_addrs(static_cast<kova_p2p_stun_sock *>(sock), addrs, count);
}

// Gives the address the server sees or has allocated, and the base it was obtained from. A relayed
// address is its own base, so for TURN both outputs are equal.
int real_mapped(void *, uint32_t type, void *sock, kova_p2p_sockaddr *addr, kova_p2p_sockaddr *base) {
    if (type == KOVA_P2P_ICE_SERVER_STUN)
        return kova_p2p_stun_sock_get_mapped_addr(static_cast<kova_p2p_stun_sock *>(sock), addr, base);
    int r = kova_p2p_turn_sock_get_relayed_addr(static_cast<kova_p2p_turn_sock *>(sock), addr);
    if (r == 0) *base = *addr;
    return r;
}

// Installs a permission for one peer address on the allocation; the 1 is the number of addresses
// passed.
int real_permit(void *, uint32_t, void *sock, const kova_p2p_sockaddr *peer) {
    return kova_p2p_turn_sock_create_permission(static_cast<kova_p2p_turn_sock *>(sock), 1, peer);
}

int real_deallocate(void *, uint32_t, void *sock) {
    return kova_p2p_turn_sock_deallocate(static_cast<kova_p2p_turn_sock *>(sock));
}

}  // namespace

// Filled by position, so the order must match the fields of kova_p2p_ice_sock_ops. A session uses
// this table when its configuration brings no sock_ops.
extern "C" const kova_p2p_ice_sock_ops kova_p2p_ice_default_sock_ops = {
    real_open, real_close, real_sendto, real_local_addrs, real_mapped, real_permit, real_deallocate, real_sendto_from};

/* ---- agent helpers shared with the checks ---- */

uint64_t ice_now(const ice_t *a) {
    // The configured clock goes with the configured timers and shares their user pointer. With a
    // clock of its own, a caller controls each time the agent reads through here.
    return a->cfg.now_ms ? a->cfg.now_ms(a->cfg.timer_user) : kova_p2p_misc_now_ms();
}

void ice_restart_timer(ice_t *a) {
    // Starts the timer with no delay and kIceTickMs as the period, so that new input is acted on
    // at once. This also ends the long sleep on_timer sets for a connected session. Without a
    // timer it does nothing.
    if (a->timer) a->timers.ops->start(a->timer, 0, kIceTickMs);
}

const char *ice_addr_text(const kova_p2p_sockaddr *s, char *buf, size_t size) {
    return kova_p2p_sockaddr_print(s, buf, size, KOVA_P2P_SOCKADDR_WITH_PORT);
}

// Makes a candidate in state READY and appends it to the set, which owns it until set_free.
// Without addr or base that address stays all zero, as for a server that failed. Returns null when
// memory runs out, with the set unchanged.
kova_p2p_ice_cand *ice_cand_new(ice_cand_set *set, uint32_t type, kova_p2p_ice_server *server,
                                const kova_p2p_sockaddr *addr, const kova_p2p_sockaddr *base) {
    auto *c = static_cast<kova_p2p_ice_cand *>(kova_p2p_zmalloc(sizeof(kova_p2p_ice_cand)));
    if (!c) return nullptr;
    kova_p2p_link_init(&c->link);
    c->server = server;
    if (addr) c->address = *addr;
    if (base) c->base = *base;
    // Relies on the zeroed memory: the empty foundation makes ice_cand_init draw a random one.
    ice_cand_init(c, type, KOVA_P2P_ICE_CAND_READY);
    kova_p2p_link_add_tail(&set->list, &c->link);
    // count must move with the list, since the view reports it without walking the set.
    set->count++;
    return c;
}

// Serves new candidates and ones that change type. A foundation already present is kept, while the
// priority is always computed again from the type, so a caller with a signalled priority has to
// store it after this call.
void ice_cand_init(kova_p2p_ice_cand *c, uint32_t type, uint32_t status) {
    c->type = type;
    c->status = status;
    c->local_pref = 65535;
    if (!c->foundation[0]) kova_p2p_misc_rand_digits(c->foundation, 11);
    c->priority = kova_p2p_ice_cand_priority(type, c->local_pref);
}

namespace {

// Frees the candidates but not what points at them. The pairs hold pointers to their local and
// remote candidate and must be gone first, as really_destroy arranges.
void set_free(ice_cand_set *set) {
    while (!kova_p2p_link_empty(&set->list)) {
        kova_p2p_link *n = set->list.next;
        kova_p2p_link_del(n);
        kova_p2p_free(KOVA_P2P_CONTAINER(n, kova_p2p_ice_cand, link));
    }
    set->count = 0;
}

/* ---- gathering ---- */

/* A server-reflexive candidate whose address is a host candidate's (no
 * NAT between the station and the STUN server) is redundant: it is not
 * sent, as the peer would take it for a second candidate on the same
 * address. */
bool redundant(const ice_t *a, const kova_p2p_ice_cand *c) {
    // Compares with the host candidates gathered so far. open_server adds an entry's host
    // candidates right after opening its socket.
    if (c->type != KOVA_P2P_ICE_CAND_SRFLX) return false;
    for (const kova_p2p_link *n = a->local.list.next; n != &a->local.list; n = n->next) {
        const auto *o = KOVA_P2P_CONTAINER(n, kova_p2p_ice_cand, link);
        if (o != c && o->type == KOVA_P2P_ICE_CAND_HOST && kova_p2p_sockaddr_cmp(&o->address, &c->address) == 0)
            return true;
    }
    return false;
}

// Formats the candidate and hands the line to the owner. A redundant candidate stays in the local
// set and keeps its pairs; the peer is just not told of it. The line lives on this stack, so the
// callback must copy what it wants to keep.
void emit_line(ice_t *a, const kova_p2p_ice_cand *c) {
    char line[1024];
    if (redundant(a, c)) {
        P2P_LOGI(ICE_SRC, "ice %u server-reflexive candidate equal to a host one, not sent\n", a->id);
        return;
    }
    // The mask clears the top bit, so the random number also fits a signed 32-bit field.
    if (kova_p2p_ice_cand_line_format(kova_p2p_random_u32() & 0x7FFFFFFF, c->priority, &c->address, c->type, &c->base,
                                      line, sizeof line) < 0)
        return;
    if (a->cfg.on_candidate) a->cfg.on_candidate(a, 0, line);
}

/* A server-reflexive or relayed candidate for entry e: ready with its
 * address, or failed; paired, kept as the entry's, its line sent. */
void add_server_cand(ice_t *a, kova_p2p_ice_server *e, uint32_t type, bool ok, const kova_p2p_sockaddr *addr,
                     const kova_p2p_sockaddr *base) {
    // A failed server gets a candidate too, with no address. It marks the entry as answered, and
    // ice_check_gather_complete waits for just that.
    kova_p2p_ice_cand *c = ice_cand_new(&a->local, type, e, ok ? addr : nullptr, ok ? base : nullptr);
    if (!c) return;
    if (!ok) c->status = KOVA_P2P_ICE_CAND_FAILED;
    // From here on kova_p2p_ice_server_on_status makes no further candidate for this entry.
    e->candidate = c;
    kova_p2p_ice_pair_new_candidate(a, 0, c);
    if (ok) emit_line(a, c);
}

/* "host:port" after a scheme, up to any '?'; an IPv6 literal may come
 * bracketed. False without the ':', with a bad port, or with a host too long
 * for the sockets. */
bool split_url(const char *rest, char *host, size_t host_size, uint32_t *port) {
    // Cuts the query off first: "host:3478?transport=udp" is read as "host:3478", giving "host"
    // and 3478. The views point into rest, and nothing is written to the outputs until all the
    // tests have passed.
    std::string_view v(rest, strcspn(rest, "?"));
    std::string_view h, p;
    if (!v.empty() && v[0] == '[') {
        size_t close = v.find(']');
        // The length test comes before v[close + 1] is read, so a text ending in ']' is refused
        // and not read past its end. For "[h]:80" close is 2, the host is the one character from
        // index 1 and the port starts at index 4.
        if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':') return false;
        h = v.substr(1, close - 1);
        p = v.substr(close + 2);
    } else {
        // The last colon splits, so an unbracketed IPv6 literal keeps its inner colons and gives
        // up its last group as the port.
        size_t colon = v.rfind(':');
        if (colon == std::string_view::npos) return false;
        h = v.substr(0, colon);
        p = v.substr(colon + 1);
    }
    // A host as long as the buffer is refused because the terminator needs a byte. At most five
    // digits keep n at or below 99999, so the sum below can't overflow, and the range test after
    // the loop sorts out 65536 to 99999.
    if (h.empty() || h.size() >= host_size || p.empty() || p.size() > 5) return false;
    uint32_t n = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (uint32_t)(c - '0');
    }
    if (n < 1 || n > 65535) return false;
    memcpy(host, h.data(), h.size());
    host[h.size()] = 0;
    *port = n;
    return true;
}

// AF_INET or AF_INET6 for a numeric address, 0 for a name. add_server uses the result as a yes or
// no, open_server to choose the socket's family.
int literal_family(const char *host) {
    kova_p2p_str_t s = {const_cast<char *>(host), (uint32_t)strlen(host)};
    if (kova_p2p_misc_is_ipv4(&s)) return AF_INET;
    if (kova_p2p_misc_is_ipv6(&s)) return AF_INET6;
    return 0;
}

// Works on the whole URL, since split_url drops the query unread. A URL with no transport
// parameter counts as not TCP.
bool transport_is_tcp(const char *url) {
    const char *t = strstr(url, "?transport=");
    if (!t) return false;
    t += strlen("?transport=");
    return strncmp(t, "tcp", 3) == 0 || strncmp(t, "TCP", 3) == 0;
}

// Adds an entry to a->servers, still without a socket; open_server opens it once the whole list
// has been read. An entry that can't be used is logged and left out, and the others go on.
void add_server(ice_t *a, uint32_t type, const char *rest, const char *user, const char *cred) {
    auto *e = static_cast<kova_p2p_ice_server *>(kova_p2p_zmalloc(sizeof(kova_p2p_ice_server)));
    if (!e) return;
    // A name needs the IPv6 socket open_server would give it, so on a station without IPv6 only
    // literal hosts are kept.
    if (!split_url(rest, e->host, sizeof e->host, &e->port) ||
        (!a->has_ipv6 && !literal_family(e->host))) {
        P2P_LOGW(ICE_SRC, "ice %u skip server %s\n", a->id, rest);
        kova_p2p_free(e);
        return;
    }
    e->type = type;
    // The way back from a socket callback to the session. really_destroy clears it before closing
    // the socket.
    e->agent = a;
    if (user) snprintf(e->username, sizeof e->username, "%s", user);
    if (cred) snprintf(e->credential, sizeof e->credential, "%s", cred);
    // The list owns the entry from here; really_destroy closes its socket and frees it.
    kova_p2p_link_add_tail(&a->servers, &e->link);
}

void add_nat_server(ice_t *a, const char *rest) {
    // There are two slots, and detection needs both filled. Further "nat:" entries are ignored.
    if (a->nat_count >= 2) return;
    char host[128];
    uint32_t port = 0;
    if (!split_url(rest, host, sizeof host, &port)) return;
    snprintf(a->nat_host[a->nat_count], sizeof a->nat_host[0], "%s", host);
    a->nat_port[a->nat_count] = port;
    a->nat_count++;
}

// The text belongs to the cJSON tree and goes with it. Null stands for a member that is missing or
// not a string.
const char *string_member(const cJSON *o, const char *name) {
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsString(m) && m->valuestring ? m->valuestring : nullptr;
}

// Sorts the configured servers by URL scheme. add_server and add_nat_server copy the strings they
// are given, so the caller may delete the tree right after.
void read_servers(ice_t *a, const cJSON *arr) {
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, arr) {
        if (!cJSON_IsObject(item)) continue;
        const char *url = string_member(item, "urls");
        // "urls" has to be a single string; an object that gives it as an array is passed over.
        if (!url) continue;
        const char *user = string_member(item, "username");
        const char *cred = string_member(item, "credential");
        // Tested before the schemes, so a URL asking for TCP is dropped whichever kind of server
        // it names.
        if (transport_is_tcp(url)) continue;
        if (strncmp(url, "stun:", 5) == 0) add_server(a, KOVA_P2P_ICE_SERVER_STUN, url + 5, user, cred);
        else if (strncmp(url, "turn:", 5) == 0 && user && cred)
            add_server(a, KOVA_P2P_ICE_SERVER_TURN, url + 5, user, cred);
        else if (strncmp(url, "nat:", 4) == 0) add_nat_server(a, url + 4);
    }
}

void on_nat_detected(kova_p2p_nat_detector *det, int family, int result) {
    auto *a = static_cast<ice_t *>(kova_p2p_nat_detector_get_user_data(det));
    P2P_LOGI(ICE_SRC, "on nat type detector: ip_type %d, nat_type %d\n", family, result);
    if (a && a->cfg.on_nat) a->cfg.on_nat(a, family, result);
}

// Starts one detector against both NAT servers, bound to the wildcard address of one family. Null
// when it can't be created, and the session then goes on without a detector for that family.
kova_p2p_nat_detector *start_detector(ice_t *a, const char *bind) {
    kova_p2p_nat_detector_config c;
    memset(&c, 0, sizeof c);
    c.loop = a->cfg.loop;
    snprintf(c.server1, sizeof c.server1, "%s", a->nat_host[0]);
    snprintf(c.server2, sizeof c.server2, "%s", a->nat_host[1]);
    c.port1 = a->nat_port[0];
    c.port2 = a->nat_port[1];
    kova_p2p_sockaddr_parse(&c.bind, bind, 0);
    c.on_result = on_nat_detected;
    c.timer_ops = a->cfg.timer_ops;
    c.timer_user = a->cfg.timer_user;
    kova_p2p_nat_detector *d = nullptr;
    if (kova_p2p_nat_detector_create(&c, &d) != 0) return nullptr;
    kova_p2p_nat_detector_set_user_data(d, a);
    return d;
}

void start_nat_detection(ice_t *a) {
    // The detectors run on the event loop, so a session driven by timer_ops alone does no NAT
    // detection.
    if (a->nat_count < 2 || !a->cfg.loop) return;
    a->nat4 = start_detector(a, "0.0.0.0");
    // Without IPv6 no second detector is started, and the owner gets a report for AF_INET6
    // straight away.
    if (a->has_ipv6) a->nat6 = start_detector(a, "::");
    else if (a->cfg.on_nat) a->cfg.on_nat(a, AF_INET6, -4);
}

/* Host candidates: the STUN socket's global local addresses. */
void add_host_cands(ice_t *a, kova_p2p_ice_server *e) {
    kova_p2p_sockaddr addrs[4];
    // On the way in n is the room in addrs, on the way out the number found. A missing operation
    // or a failed call counts as no addresses, and the entry still waits for its mapped address.
    int n = 4;
    if (!a->sock_ops->local_addrs || a->sock_ops->local_addrs(a->sock_user, e->type, e->sock, addrs, &n) != 0) n = 0;
    for (int i = 0; i < n; ++i) {
        // A host candidate is its own base, so the address is passed twice.
        kova_p2p_ice_cand *c = ice_cand_new(&a->local, KOVA_P2P_ICE_CAND_HOST, e, &addrs[i], &addrs[i]);
        if (!c) return;
        kova_p2p_ice_pair_new_candidate(a, 0, c);
        emit_line(a, c);
    }
}

void open_server(ice_t *a, kova_p2p_ice_server *e) {
    // A literal is reached by a socket of its own family; a name through an
    // IPv6 socket, resolved for NAT64.
    int fam = literal_family(e->host);
    // Port 0 leaves the choice of port to the system. e->bind is kept because it stands in as the
    // base when the socket can't name one.
    kova_p2p_sockaddr_parse(&e->bind, fam == AF_INET ? "0.0.0.0" : "::", 0);
    kova_p2p_ice_sock_params p;
    memset(&p, 0, sizeof p);
    p.type = e->type;
    p.loop = a->cfg.loop;
    p.host = e->host;
    p.port = e->port;
    p.username = e->username;
    p.credential = e->credential;
    p.bind = e->bind;
    p.timer_ops = a->cfg.timer_ops;
    p.timer_user = a->cfg.timer_user;
    // The entry the callbacks will report on. It must outlive the socket, which is why
    // really_destroy closes the socket before freeing the entry.
    p.entry = e;
    int r = a->sock_ops->open(a->sock_user, &p, &e->sock);
    if (r != 0) {
        P2P_LOGE(ICE_SRC, "ice %u open %s socket for %s:%u failed: %d\n", a->id, e->type ? "turn" : "stun", e->host,
                 e->port, r);
        e->sock = nullptr;
        // Without this failed candidate the entry would have neither a candidate nor the released
        // mark, and gathering would never be reported complete.
        add_server_cand(a, e, e->type == KOVA_P2P_ICE_SERVER_STUN ? KOVA_P2P_ICE_CAND_SRFLX : KOVA_P2P_ICE_CAND_RELAYED,
                        false, nullptr, nullptr);
        return;
    }
    // Host candidates come from the STUN sockets. A TURN entry adds its single relayed candidate
    // once its status arrives.
    if (e->type == KOVA_P2P_ICE_SERVER_STUN) add_host_cands(a, e);
}

// Reads the servers and opens their sockets, then returns ICE_DONE without waiting for an answer.
// The session moves on to CHECK, and server candidates are paired one by one as
// kova_p2p_ice_server_on_status brings them.
int gather_candidates(ice_t *a) {
    a->state_timeout = 10000;
    cJSON *arr = cJSON_Parse(a->cfg.servers);
    if (!cJSON_IsArray(arr)) {
        // Covers text that doesn't parse as well as JSON of another kind; cJSON_Delete accepts
        // null.
        cJSON_Delete(arr);
        return ICE_FAIL;
    }
    read_servers(a, arr);
    cJSON_Delete(arr);
    // Has to exist before the sockets open: kova_p2p_ice_server_on_rx_at drops whatever comes in
    // while there is no STUN session.
    ice_create_stun_session(a);
    start_nat_detection(a);
    for (kova_p2p_link *n = a->servers.next; n != &a->servers; n = n->next)
        open_server(a, KOVA_P2P_CONTAINER(n, kova_p2p_ice_server, link));
    return ICE_DONE;
}

int state_candidate(ice_t *a) {
    // entered stays set until on_timer leaves the state, so gathering can't run a second time.
    if (a->entered) return ICE_DONE;
    a->entered = 1;
    return gather_candidates(a);
}

// Tells the owner of the failure once, on the first run in this state, and then returns
// ICE_PENDING each time. The session stays in FAILED until the owner destroys it.
int state_failed(ice_t *a) {
    if (a->entered) return ICE_PENDING;
    a->entered = 1;
    a->state_time = ice_now(a);
    a->state_timeout = 30000;
    if (a->cfg.on_state) a->cfg.on_state(a, -1);
    return ICE_PENDING;
}

int run_state(ice_t *a) {
    switch (a->state) {
    case KOVA_P2P_ICE_CANDIDATE: return state_candidate(a);
    case KOVA_P2P_ICE_CHECK: return kova_p2p_ice_state_check(a);
    case KOVA_P2P_ICE_CONNECTED: return kova_p2p_ice_state_connected(a);
    case KOVA_P2P_ICE_FAILED: return state_failed(a);
    default: return ICE_PENDING;
    }
}

void really_destroy(ice_t *a);

// Runs state handlers until one has to wait. A handler that returns ICE_DONE is followed in the
// same tick by the next state's: on the first tick gathering returns ICE_DONE, CHECK is entered
// with entered at 0, and the loop ends when CHECK returns ICE_PENDING.
void on_timer(void *arg) {
    auto *a = static_cast<ice_t *>(arg);
    IceBusy busy(a);
    while (!a->doomed) {
        int r = run_state(a);
        // A handler may call the owner back, and the owner may destroy the session. While the
        // session is busy, destroy just sets doomed, so the memory can still be read here but no
        // more state may be run.
        if (a->doomed) break;
        uint32_t next = next_state(a->state, r);
        if (next != a->state)
            P2P_LOGI(ICE_SRC, "ice %u state change: %s -> %s\n", a->id, kova_p2p_ice_state_name(a->state),
                     kova_p2p_ice_state_name(next));
        a->state = next;
        // With no row the state becomes KOVA_P2P_ICE_NO_ROW, for which run_state returns
        // ICE_PENDING on later ticks, so the session stands still there.
        if (r == ICE_PENDING || next == KOVA_P2P_ICE_NO_ROW) break;
        // Makes the handler of the new state do its entry work.
        a->entered = 0;
    }
    // Connected, with every candidate gathered, the agent has nothing to do
    // until its next keep-alive: incoming checks and the outcomes of its own
    // checks restart the timer themselves.
    if (!a->doomed && a->timer && a->state == KOVA_P2P_ICE_CONNECTED && a->entered && a->gather_done &&
        a->nominated && a->incoming_counter != 1) {
        const uint64_t since = ice_now(a) - a->state_time;
        // The values are unsigned, so since is tested first; otherwise an overdue keep-alive would
        // wrap to a huge delay. With one tick or less to go the timer keeps its usual period.
        if (since < kIceKeepaliveMs && kIceKeepaliveMs - since > kIceTickMs)
            a->timers.ops->start(a->timer, kIceKeepaliveMs - since, kIceTickMs);
    }
}

void free_checks(ice_t *a, kova_p2p_link *head) {
    while (!kova_p2p_link_empty(head)) {
        kova_p2p_link *n = head->next;
        kova_p2p_link_del(n);
        kova_p2p_ice_check *k = KOVA_P2P_CONTAINER(n, kova_p2p_ice_check, link);
        // Must come before k is freed, as a request still under way belongs to it, and while
        // a->stun_session exists; really_destroy therefore destroys that session after both lists.
        ice_check_drop_request(a, k);
        kova_p2p_free(k);
    }
}

// Frees everything the session owns, users before what they point at: the timer and detectors that
// call in, the pairs, the candidates the pairs refer to, then the server entries the local
// candidates refer to. It also cleans up after a failed create, so it has to cope with empty lists
// and no timer.
void really_destroy(ice_t *a) {
    if (a->timer) a->timers.ops->destroy(a->timer);
    kova_p2p_nat_detector_destroy(a->nat4);
    kova_p2p_nat_detector_destroy(a->nat6);
    free_checks(a, &a->check_list);
    free_checks(a, &a->valid_list);
    while (!kova_p2p_link_empty(&a->early_checks)) {
        kova_p2p_link *n = a->early_checks.next;
        kova_p2p_link_del(n);
        kova_p2p_free(KOVA_P2P_CONTAINER(n, kova_p2p_ice_incoming_check, link));
    }
    set_free(&a->local);
    set_free(&a->remote);
    while (!kova_p2p_link_empty(&a->servers)) {
        kova_p2p_link *n = a->servers.next;
        kova_p2p_link_del(n);
        auto *e = KOVA_P2P_CONTAINER(n, kova_p2p_ice_server, link);
        // Cleared before the close, so that a callback the socket makes while closing finds no
        // agent and returns.
        e->agent = nullptr;
        if (e->sock) a->sock_ops->close(a->sock_user, e->type, e->sock);
        kova_p2p_free(e);
    }
    kova_p2p_stun_session_destroy(a->stun_session);
    kova_p2p_free(a);
}

/* Data from the peer: from the nominated pair on its own entry, or from any
 * valid pair's remote; anything else is dropped. */
bool data_accepted(ice_t *a, kova_p2p_ice_server *e, const kova_p2p_sockaddr *src) {
    // The nominated pair is tried first because it carries the traffic once connected. It asks for
    // the same entry as well as the same address.
    kova_p2p_ice_check *nom = a->nominated;
    if (a->state == KOVA_P2P_ICE_CONNECTED && nom && nom->local->server == e &&
        kova_p2p_sockaddr_cmp(src, &nom->remote->address) == 0)
        return true;
    // This search ignores the state and the entry, so data from a peer that starts sending before
    // this side is CONNECTED still gets through.
    for (kova_p2p_link *n = a->valid_list.next; n != &a->valid_list; n = n->next) {
        auto *k = KOVA_P2P_CONTAINER(n, kova_p2p_ice_check, link);
        if (kova_p2p_sockaddr_cmp(src, &k->remote->address) == 0) return true;
    }
    return false;
}

// Gives a known remote candidate the type, foundation and priority of its line. The object stays
// the same, so pairs pointing at it remain valid.
void remote_retype(ice_t *a, kova_p2p_ice_cand *c, const kova_p2p_ice_cand_line *l) {
    snprintf(c->foundation, sizeof c->foundation, "%s", l->foundation);
    // Stands between the two copies for a reason: the foundation must be there already or a random
    // one is drawn, and the priority set here is the computed one, which the line's then replaces.
    ice_cand_init(c, l->type, KOVA_P2P_ICE_CAND_READY);
    c->priority = l->priority;
    // A pair's priority depends on its candidates', so the existing pairs have to follow.
    kova_p2p_ice_update_pair_priorities(a, c);
}

}  // namespace

extern "C" {

const char *kova_p2p_ice_state_name(uint32_t state) {
    switch (state) {
    case KOVA_P2P_ICE_CANDIDATE: return "CANDIDATE";
    case KOVA_P2P_ICE_CHECK: return "CHECK";
    case KOVA_P2P_ICE_CONNECTED: return "CONNECTED";
    case KOVA_P2P_ICE_FAILED: return "FAILED";
    default: return "UNKNOWN";
    }
}

// Checks the configuration, copies it and starts the timer. Gathering begins on the first tick and
// not in this call. On failure *out is left alone and nothing remains allocated.
int kova_p2p_ice_session_create(const kova_p2p_ice_config *cfg, kova_p2p_ice_session **out) {
    if (!cfg || !out) return KOVA_P2P_EINVAL;
    auto *a = static_cast<ice_t *>(kova_p2p_zmalloc(sizeof(ice_t)));
    if (!a) return KOVA_P2P_ENOMEM;
    a->id = g_next_id++;
    a->cfg = *cfg;
    // The configuration is copied as raw arrays, and these terminators make sure the later "%s"
    // and cJSON_Parse uses end inside them.
    a->cfg.ufrag[sizeof a->cfg.ufrag - 1] = 0;
    a->cfg.password[sizeof a->cfg.password - 1] = 0;
    a->cfg.servers[sizeof a->cfg.servers - 1] = 0;
    P2P_LOGI(ICE_SRC, "create ice session: %u, time: %llu\n", a->id, (unsigned long long)ice_now(a));
    a->sock_ops = cfg->sock_ops ? cfg->sock_ops : &kova_p2p_ice_default_sock_ops;
    // The user pointer belongs to the caller's own operations; the default ones ignore it.
    a->sock_user = cfg->sock_ops ? cfg->sock_user : nullptr;
    a->state = KOVA_P2P_ICE_CANDIDATE;
    // For the phone app, the all-ones high word makes the station win every
    // role conflict and the low word tells two stations apart; a standard
    // peer gets 64 random bits, so that neither side always wins.
    if (cfg->standard_roles) kova_p2p_random_bytes(&a->tie_breaker, sizeof a->tie_breaker);
    else a->tie_breaker = 0xFFFFFFFF00000000ull | kova_p2p_random_u32();
    int v4 = 0, v6 = 0;
    kova_p2p_misc_check_ip_support(&v4, &v6);
    a->has_ipv4 = (uint32_t)v4;
    a->has_ipv6 = (uint32_t)v6;
    // The lists are set up before the first step that can fail, since really_destroy walks each of
    // them.
    kova_p2p_link_init(&a->servers);
    kova_p2p_link_init(&a->local.list);
    kova_p2p_link_init(&a->remote.list);
    kova_p2p_link_init(&a->early_checks);
    kova_p2p_link_init(&a->check_list);
    kova_p2p_link_init(&a->valid_list);
    a->local.owner = a;
    a->remote.owner = a;
    snprintf(a->local.ufrag, sizeof a->local.ufrag, "%s", a->cfg.ufrag);
    snprintf(a->local.password, sizeof a->local.password, "%s", a->cfg.password);
    // Parsed here just to turn away a list that isn't an array. gather_candidates parses the text
    // again for its contents.
    cJSON *arr = cJSON_Parse(a->cfg.servers);
    bool is_array = cJSON_IsArray(arr);
    cJSON_Delete(arr);
    a->timers = kova_p2p_timers_pick(cfg->timer_ops, cfg->timer_user, cfg->loop);
    // The order matters: the timer is created last, so with a bad list or with neither a loop nor
    // timer operations a->timer stays null and really_destroy passes over it. The three cases
    // return the same code.
    if (!is_array || !(cfg->loop || cfg->timer_ops) || !(a->timer = kova_p2p_timers_create(&a->timers, on_timer, a))) {
        P2P_LOGE(ICE_SRC, "ice %u create failed: servers %s\n", a->id, is_array ? "ok" : "not an array");
        really_destroy(a);
        return KOVA_P2P_ENOMEM;
    }
    ice_restart_timer(a);
    *out = a;
    return 0;
}

// The session must not be used after this call, even when its memory is released later.
int kova_p2p_ice_session_destroy(kova_p2p_ice_session *a) {
    if (!a) return 0;
    P2P_LOGI(ICE_SRC, "ice %u destroy\n", a->id);
    // The call comes from inside one of the session's own callbacks, and the functions below it on
    // the stack still use a. Marking it doomed puts the release off until they have finished.
    if (a->busy) {
        a->doomed = 1;
        if (a->timer) a->timers.ops->stop(a->timer);
        return 0;
    }
    really_destroy(a);
    return 0;
}

int kova_p2p_ice_set_user_data(kova_p2p_ice_session *a, void *user) {
    if (!a) return KOVA_P2P_EINVAL;
    a->user_data = user;
    return 0;
}

void *kova_p2p_ice_get_user_data(kova_p2p_ice_session *a) { return a ? a->user_data : nullptr; }

// Takes one candidate line from the peer, at any time after create. It may add a candidate,
// correct one already known, or mark the end of the peer's list.
int kova_p2p_ice_add_remote_candidate(kova_p2p_ice_session *a, const char *text) {
    if (!a || !text) return KOVA_P2P_EINVAL;
    P2P_LOGI(ICE_SRC, "ice %u add remote cand: %.200s\n", a->id, text);
    kova_p2p_ice_cand_line l;
    // 0 is a candidate, 1 the end of the list, 2 a candidate named by mDNS; anything else is
    // refused with -1.
    int r = kova_p2p_ice_cand_line_parse(text, &l);
    if (r == 1) {
        a->remote_done = 1;
        P2P_LOGI(ICE_SRC, "ice %u has all remote candidate\n", a->id);
        ice_restart_timer(a);
        return 0;
    }
    if (r == 2) {
        P2P_LOGI(ICE_SRC, "ice %u skips an mDNS-named candidate; its checks are answered\n", a->id);
        return 0;
    }
    if (r != 0) return -1;
    // The address may be known already, from a repeated line or from a check that arrived before
    // its line. Updating that candidate keeps one entry for the address.
    kova_p2p_ice_cand *same = ice_find_remote(a, &l.address);
    if (same) {
        remote_retype(a, same, &l);
    } else {
        // A remote candidate has no server entry of its own. A null server is normal here, while
        // sending goes by the local candidate's.
        kova_p2p_ice_cand *c = ice_cand_new(&a->remote, l.type, nullptr, &l.address, &l.address);
        if (!c) return KOVA_P2P_ENOMEM;
        // ice_cand_new has drawn a foundation and computed a priority; both give way to the line's
        // values before the candidate is paired.
        snprintf(c->foundation, sizeof c->foundation, "%s", l.foundation);
        c->priority = l.priority;
        kova_p2p_ice_pair_new_candidate(a, 1, c);
    }
    if (l.type == KOVA_P2P_ICE_CAND_RELAYED) {
        // A relay reached through a NAT64 gateway was first seen as a
        // peer-reflexive IPv6 source carrying the relay's IPv4 address.
        for (kova_p2p_link *n = a->remote.list.next; n != &a->remote.list; n = n->next) {
            auto *c = KOVA_P2P_CONTAINER(n, kova_p2p_ice_cand, link);
            // The type test also leaves out the relayed candidate just added. A match is re-typed
            // but keeps its IPv6 address, the one this station can reach.
            if (c->type == KOVA_P2P_ICE_CAND_PRFLX && kova_p2p_sockaddr_carries_ipv4(&c->address, &l.address))
                remote_retype(a, c, &l);
        }
    }
    ice_restart_timer(a);
    return 0;
}

// Stores the peer's credentials, cut to the size of the fields, and wakes the agent. An empty
// ufrag is accepted but doesn't count as signalled.
int kova_p2p_ice_start_check(kova_p2p_ice_session *a, const char *ufrag, const char *password) {
    if (!a || !ufrag || !password) return KOVA_P2P_EINVAL;
    snprintf(a->remote.ufrag, sizeof a->remote.ufrag, "%s", ufrag);
    snprintf(a->remote.password, sizeof a->remote.password, "%s", password);
    a->rfrag_signalled = ufrag[0] != 0;
    ice_restart_timer(a);
    return 0;
}

int kova_p2p_ice_session_send(kova_p2p_ice_session *a, const kova_p2p_ice_packet *pkt) {
    if (!a || !pkt || !pkt->data || !pkt->length) return KOVA_P2P_EINVAL;
    kova_p2p_ice_check *k = a->nominated;
    // Data may flow while a check on the nominated pair is in progress, so checking a working pair
    // again doesn't interrupt sending. Before CONNECTED nothing is queued: the caller gets
    // KOVA_P2P_EINVAL and has to try again.
    if (a->state != KOVA_P2P_ICE_CONNECTED || !k ||
        (k->status != ICE_CHECK_IN_PROGRESS && k->status != ICE_CHECK_SUCCEEDED))
        return KOVA_P2P_EINVAL;
    kova_p2p_ice_server *e = k->local->server;
    if (!e || !e->sock) return KOVA_P2P_EINVAL;
    // From the nominated pair's own address, which the peer checked.
    ice_via via = {e, ice_source_of(a, k->local, &k->remote->address)};
    // Through a TURN entry this goes by way of the relay; the entry's type decides in the socket
    // operations.
    return ice_send_via(a, &via, pkt->data, pkt->length, &k->remote->address);
}

void kova_p2p_ice_get_stats(kova_p2p_ice_session *a, kova_p2p_ice_stats *out) {
    if (!a || !out) return;
    *out = a->stats;
    // A remote first seen as peer-reflexive is re-typed when its candidate
    // line arrives after the nomination: report the pair as it is now.
    if (a->nominated)
        out->path_type = kova_p2p_ice_pair_path_type(a, a->nominated);
}

// A null session reads as KOVA_P2P_ICE_NO_ROW, the same value as a session whose state had no row.
uint32_t kova_p2p_ice_get_state(kova_p2p_ice_session *a) { return a ? a->state : (uint32_t)KOVA_P2P_ICE_NO_ROW; }
uint32_t kova_p2p_ice_get_role(kova_p2p_ice_session *a) { return a ? a->cfg.role : 0; }
uint64_t kova_p2p_ice_get_tie_breaker(kova_p2p_ice_session *a) { return a ? a->tie_breaker : 0; }

void kova_p2p_ice_server_on_rx(kova_p2p_ice_server *e, const uint8_t *data, uint32_t len,
                               const kova_p2p_sockaddr *src) {
    kova_p2p_ice_server_on_rx_at(e, data, len, src, nullptr);
}

// Entry point for each datagram from a server's socket. STUN messages and peer data share that
// socket and are told apart here. local is the address the datagram came to, or null when the
// socket can't tell.
void kova_p2p_ice_server_on_rx_at(kova_p2p_ice_server *e, const uint8_t *data, uint32_t len,
                                  const kova_p2p_sockaddr *src, const kova_p2p_sockaddr *local) {
    if (!e || !e->agent || !data || !src) return;
    ice_t *a = e->agent;
    // The callbacks reached from here may destroy the session; while it is busy the release waits.
    IceBusy busy(a);
    if (!a->stun_session) {
        if (e->type == KOVA_P2P_ICE_SERVER_TURN) P2P_LOGW(ICE_SRC, "recv from stun sock while stun_sess == NULL\n");
        return;
    }
    // STUN is passed on whatever its source, because a peer's check may come from an address no
    // candidate line has named. The source test below is for the rest, which is data.
    if (kova_p2p_stun_msg_check(data, len, KOVA_P2P_STUN_OPT_EXACT | KOVA_P2P_STUN_OPT_NO_FINGERPRINT) == 0) {
        // Answers leave from the address the request came to.
        ice_via via = {e, {}};
        // Left empty when unknown, and ice_send_via then sends without naming a source.
        if (local) via.from = *local;
        kova_p2p_stun_session_on_rx_pkt(a->stun_session, &via, data, len, nullptr, src);
        return;
    }
    if (!data_accepted(a, e, src) || !a->cfg.on_rx) return;
    // Points into the socket's buffer, so the owner must copy what it needs beyond the callback.
    kova_p2p_ice_packet p = {data, len};
    a->cfg.on_rx(a, &p, src);
}

// Turns an entry's first status report into its candidate, good or failed. That settles the entry
// for ice_check_gather_complete.
void kova_p2p_ice_server_on_status(kova_p2p_ice_server *e, int status) {
    if (!e || !e->agent) return;
    ice_t *a = e->agent;
    IceBusy busy(a);
    bool stun = e->type == KOVA_P2P_ICE_SERVER_STUN;
    P2P_LOGI(ICE_SRC, "ice %u on %s sock status: %d\n", a->id, stun ? "stun" : "turn", status);
    if (e->candidate || e->released) {
        // Later reports (a new mapping, a lost allocation) do not make a
        // second candidate for the entry, nor does a released one.
        ice_restart_timer(a);
        return;
    }
    kova_p2p_sockaddr addr, base;
    memset(&addr, 0, sizeof addr);
    memset(&base, 0, sizeof base);
    // A status of 0 isn't enough: the socket must also name its address, and one that isn't empty.
    // Otherwise the candidate is added as failed, and add_server_cand ignores both addresses.
    bool ok = status == 0 && a->sock_ops->mapped && a->sock_ops->mapped(a->sock_user, e->type, e->sock, &addr, &base) == 0 &&
              kova_p2p_sockaddr_has_addr(&addr);
    // A socket that can't tell its base gets the wildcard address it was bound to.
    if (ok && !kova_p2p_sockaddr_has_addr(&base)) base = e->bind;
    add_server_cand(a, e, stun ? KOVA_P2P_ICE_CAND_SRFLX : KOVA_P2P_ICE_CAND_RELAYED, ok, &addr, &base);
    ice_restart_timer(a);
}

}  // extern "C"

/* ---- shared with the checks ---- */

void ice_check_gather_complete(ice_t *a) {
    if (a->gather_done) return;
    // An entry is settled once it has a candidate, failed or not, or has been released. With no
    // servers at all the loop finds nothing to wait for and gathering is complete at once.
    for (kova_p2p_link *n = a->servers.next; n != &a->servers; n = n->next) {
        auto *e = KOVA_P2P_CONTAINER(n, kova_p2p_ice_server, link);
        if (!e->candidate && !e->released) return;
    }
    // Set before the callback, so that a call from inside it can't report the end twice. The empty
    // line tells the owner that no more candidates follow.
    a->gather_done = 1;
    if (a->cfg.on_candidate) a->cfg.on_candidate(a, 0, "");
}

// Returns the first match, still owned by the remote set. kova_p2p_ice_add_remote_candidate asks
// here before adding, so its lines don't create a second candidate for an address.
kova_p2p_ice_cand *ice_find_remote(ice_t *a, const kova_p2p_sockaddr *addr) {
    for (kova_p2p_link *n = a->remote.list.next; n != &a->remote.list; n = n->next) {
        auto *c = KOVA_P2P_CONTAINER(n, kova_p2p_ice_cand, link);
        if (kova_p2p_sockaddr_cmp(&c->address, addr) == 0) return c;
    }
    return nullptr;
}

void ice_really_destroy(ice_t *a) { really_destroy(a); }

namespace {

// The local address a packet for this candidate should leave from. An empty result means there is
// none to insist on, as for server-reflexive and relayed candidates.
kova_p2p_sockaddr host_source_of(ice_t *a, const kova_p2p_ice_cand *c) {
    kova_p2p_sockaddr none{};
    if (c->type == KOVA_P2P_ICE_CAND_HOST) return c->address;
    if (c->type != KOVA_P2P_ICE_CAND_PRFLX) return none;
    for (kova_p2p_link *n = a->local.list.next; n != &a->local.list; n = n->next) {
        auto *h = KOVA_P2P_CONTAINER(n, kova_p2p_ice_cand, link);
        // A peer-reflexive address is what the peer saw, perhaps a NAT's, and can't be sent from.
        // The host candidate on the same socket that equals its base can.
        if (h->type == KOVA_P2P_ICE_CAND_HOST && h->server == c->server &&
            kova_p2p_sockaddr_cmp(&h->address, &c->base) == 0)
            return h->address;
    }
    return none;
}

}  // namespace

// An empty result is a valid answer: ice_send_via then leaves the choice of source to the socket.
kova_p2p_sockaddr ice_source_of(ice_t *a, const kova_p2p_ice_cand *c, const kova_p2p_sockaddr *dst) {
    kova_p2p_sockaddr from = host_source_of(a, c);
    // A loopback destination is reached from a loopback source, as the
    // kernel sends it: another address there is one the peer never learnt
    // (a server-reflexive candidate on loopback stands for this socket).
    if (kova_p2p_sockaddr_has_addr(&from) && dst && kova_p2p_addr_class(&dst->addr) == KOVA_P2P_ADDR_LOOPBACK &&
        kova_p2p_addr_class(&from.addr) != KOVA_P2P_ADDR_LOOPBACK)
        return kova_p2p_sockaddr{};
    return from;
}

int ice_send_via(ice_t *a, const ice_via *via, const uint8_t *data, uint32_t len, const kova_p2p_sockaddr *dst) {
    kova_p2p_ice_server *e = via->server;
    if (!e || !e->sock) return KOVA_P2P_EINVAL;
    // sendto_from is optional in a table of operations. Where it is missing, the wanted source is
    // dropped and the packet still goes out.
    if (a->sock_ops->sendto_from && kova_p2p_sockaddr_has_addr(&via->from))
        return a->sock_ops->sendto_from(a->sock_user, e->type, e->sock, data, len, dst, &via->from);
    return a->sock_ops->sendto(a->sock_user, e->type, e->sock, data, len, dst);
}

extern "C" {

// Takes a snapshot of the counts and copies the peer's ufrag, leaving no pointers into the session
// in out.
void kova_p2p_ice_view_get(kova_p2p_ice_session *a, kova_p2p_ice_view *out) {
    if (!a || !out) return;
    memset(out, 0, sizeof *out);
    out->local_count = a->local.count;
    out->remote_count = a->remote.count;
    for (kova_p2p_link *n = a->check_list.next; n != &a->check_list; n = n->next) {
        uint32_t st = KOVA_P2P_CONTAINER(n, kova_p2p_ice_check, link)->status;
        // The status is an index into checks, so a value outside its four slots is left uncounted.
        if (st < 4) out->checks[st]++;
    }
    for (kova_p2p_link *n = a->valid_list.next; n != &a->valid_list; n = n->next) out->valid_count++;
    out->nat_detectors = (a->nat4 ? 1 : 0) + (a->nat6 ? 1 : 0);
    out->has_stun_session = a->stun_session ? 1 : 0;
    snprintf(out->remote_ufrag, sizeof out->remote_ufrag, "%s", a->remote.ufrag);
}

int kova_p2p_ice_remote_cand(kova_p2p_ice_session *a, const kova_p2p_sockaddr *addr, uint32_t *type,
                             uint32_t *priority) {
    // A null session or address ends up in the same -1 as an address no remote candidate has. type
    // and priority may each be null when not wanted.
    kova_p2p_ice_cand *c = a && addr ? ice_find_remote(a, addr) : nullptr;
    if (!c) return -1;
    if (type) *type = c->type;
    if (priority) *priority = c->priority;
    return 0;
}

}  // extern "C"
