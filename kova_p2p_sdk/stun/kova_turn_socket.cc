/*
 * Keeps one allocation on a TURN server and relays datagrams through it. Creation builds timers,
 * UDP socket and STUN session, finds the server's address and lets a zero-delay timer send the
 * Allocate. Outgoing messages pass through the session to the UDP socket; incoming ones are
 * filtered by source and form, then come back from the session as completed requests or Data
 * indications. Success starts the periodic refresh, permission and keepalive timers, while a
 * failed request ends the socket's useful life. Two variables steer it all: state for the
 * allocation's progress and closing for its release.
 */
#include "kova_turn_socket.h"

#include <mbedtls/md5.h>

#include <cstring>
#include <string>

#include "kova_p2p_log.h"

#define TURN_SOCK_SRC "src/kova_turn_socket"

namespace {

// TURN_FAILED is final: on_allocated leaves TURN_ALLOCATING only, so a late success cannot revive
// the socket.
enum { TURN_ALLOCATING = 0, TURN_ALLOCATED = 1, TURN_FAILED = 2 };
// Moves forward only. ASKED means the release is wanted but its Refresh has not been built yet;
// SENT stops further Refresh requests.
enum { TURN_OPEN = 0, TURN_DEALLOC_ASKED = 1, TURN_DEALLOC_SENT = 2 };
// Division rounded up: with 26 peers to a request, 27 peers give (27 + 25) / 26 = 2 slots.
constexpr int kPermissionRequests = (KOVA_P2P_TURN_MAX_PEERS + KOVA_P2P_TURN_PEERS_PER_REQUEST - 1) /
                                    KOVA_P2P_TURN_PEERS_PER_REQUEST;

}  // namespace

struct kova_p2p_turn_sock {
    kova_p2p_turn_sock_config cfg;
    kova_p2p_timers timers;
    kova_p2p_timer *alloc_timer, *refresh_timer, *keepalive_timer, *perm_timer;
    // A non-null slot is a request the session still works on. The socket owns the template and
    // frees it on completion, on withdrawal or when the send fails.
    kova_p2p_stun_request *alloc_req, *refresh_req;
    kova_p2p_stun_request *perm_req[kPermissionRequests];
    // Allocated apart from the socket, because libuv needs the handle until its close callback,
    // after the socket itself is freed.
    uv_udp_t *udp;
    int fd;
    // Peers are only added, and every CreatePermission round is built from the whole list.
    kova_p2p_sockaddr peers[KOVA_P2P_TURN_MAX_PEERS];
    uint32_t peer_count;
    // Non-null while a lookup is running; its callback frees it, even when the socket is gone by
    // then.
    uv_getaddrinfo_t *resolve;
    kova_p2p_stun_session *sess;
    kova_p2p_sockaddr relayed;
    kova_p2p_sockaddr server;
    int state;
    int closing;
    void *user;
    uint8_t rx_buf[2048];
};

namespace {

using turn_t = kova_p2p_turn_sock;

// Reports failure to the owner once. The owner may destroy the socket inside on_status, so callers
// must not touch t afterwards.
void fail(turn_t *t) {
    if (t->state == TURN_FAILED) return;
    t->state = TURN_FAILED;
    if (t->cfg.on_status) t->cfg.on_status(t, KOVA_P2P_ENOMEM);
}

// Builds a zeroed template addressed to the server. The caller owns it until send_into puts it in
// a slot.
kova_p2p_stun_request *new_request(turn_t *t, uint16_t type) {
    auto *r = static_cast<kova_p2p_stun_request *>(kova_p2p_zmalloc(sizeof(kova_p2p_stun_request)));
    if (!r) return nullptr;
    r->msg.type = type;
    r->msg.magic = KOVA_P2P_STUN_MAGIC;
    r->dst = t->server;
    r->user = t;
    return r;
}

void free_request(kova_p2p_stun_request *r) {
    if (!r) return;
    kova_p2p_stun_msg_clear(&r->msg);
    kova_p2p_free(r);
}

/* Withdraws a pending request (no callback) and frees its template. */
void withdraw(turn_t *t, kova_p2p_stun_request **slot) {
    if (!*slot) return;
    // The session must let go of the template before its memory is freed.
    kova_p2p_stun_session_cancel_request(t->sess, *slot);
    free_request(*slot);
    *slot = nullptr;
}

/* Sends a filled template and keeps it in slot; frees it on failure. */
int send_into(turn_t *t, kova_p2p_stun_request **slot, kova_p2p_stun_request *r) {
    *slot = r;
    int rc = kova_p2p_stun_session_send_request(t->sess, t, r);
    // If the completion already ran inside the send, it emptied the slot and freed r; only a slot
    // that still holds r is ours to free.
    if (rc != 0 && *slot == r) {
        free_request(r);
        *slot = nullptr;
    }
    return rc;
}

int kova_p2p_turn_sock_send_allocate(turn_t *t) {
    // One Allocate at a time, and none once release was asked for: there is then nothing to give
    // back.
    if (t->closing || t->alloc_req) return 0;
    kova_p2p_stun_request *r = new_request(t, KOVA_P2P_STUN_ALLOCATE_REQUEST);
    if (!r) return KOVA_P2P_ENOMEM;
    // The top byte, 0x11, is 17, the IP protocol number of UDP; the other three bytes are reserved
    // and stay zero.
    kova_p2p_stun_msg_add_uint_attr(&r->msg, KOVA_P2P_STUN_ATTR_REQ_TRANSPORT, 0x11000000u);
    return send_into(t, &t->alloc_req, r);
}

// Extends the allocation, or releases it when closing is TURN_DEALLOC_ASKED. An unanswered earlier
// Refresh is withdrawn first, since there is one slot and the newer request replaces it.
void kova_p2p_turn_sock_send_refresh(turn_t *t) {
    if (t->closing == TURN_DEALLOC_SENT) return;
    withdraw(t, &t->refresh_req);
    kova_p2p_stun_request *r = new_request(t, KOVA_P2P_STUN_REFRESH_REQUEST);
    if (!r) return;
    if (t->closing == TURN_DEALLOC_ASKED) {
        // Set before the send, so the release goes out once even if the refresh timer fires later.
        t->closing = TURN_DEALLOC_SENT;
        // A lifetime of 0 tells the server to delete the allocation; a plain Refresh carries no
        // LIFETIME and leaves the duration to the server.
        kova_p2p_stun_msg_add_uint_attr(&r->msg, KOVA_P2P_STUN_ATTR_LIFETIME, 0);
    }
    send_into(t, &t->refresh_req, r);
}

/* One CreatePermission per 26 listed peers. */
void kova_p2p_turn_sock_send_permission(turn_t *t) {
    if (t->closing) return;
    // Each round covers the full list, so requests still pending from the last round are
    // superseded.
    for (int i = 0; i < kPermissionRequests; ++i) withdraw(t, &t->perm_req[i]);
    // With 30 peers, slot 0 carries peers 0 to 25 and slot 1 carries peers 26 to 29. The limit on
    // peer_count keeps slot inside perm_req. An empty list sends nothing.
    for (uint32_t first = 0, slot = 0; first < t->peer_count; first += KOVA_P2P_TURN_PEERS_PER_REQUEST, ++slot) {
        kova_p2p_stun_request *r = new_request(t, KOVA_P2P_STUN_CREATE_PERM_REQUEST);
        if (!r) return;
        for (uint32_t i = first; i < t->peer_count && i < first + KOVA_P2P_TURN_PEERS_PER_REQUEST; ++i)
            kova_p2p_stun_msg_add_sockaddr_attr(&r->msg, KOVA_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &t->peers[i]);
        send_into(t, &t->perm_req[slot], r);
    }
}

// Sends a Send indication with empty DATA and no peer address, so traffic keeps flowing to the
// server without naming anyone to relay to. Indications get no response, so the template lives on
// the stack and takes no slot.
void kova_p2p_turn_sock_send_keepalive(turn_t *t) {
    if (t->closing) return;
    kova_p2p_stun_request r;
    memset(&r, 0, sizeof r);
    r.msg.type = KOVA_P2P_STUN_SEND_INDICATION;
    r.dst = t->server;
    kova_p2p_stun_msg_add_binary_attr(&r.msg, KOVA_P2P_STUN_ATTR_DATA, nullptr, 0);
    kova_p2p_stun_session_send_indication(t->sess, t, &r);
    kova_p2p_stun_msg_clear(&r.msg);
}

void on_alloc_timer(void *arg) {
    auto *t = static_cast<turn_t *>(arg);
    // Catches only failures to send; a rejected or unanswered Allocate arrives in
    // on_request_complete.
    if (kova_p2p_turn_sock_send_allocate(t) != 0) fail(t);
}
void on_refresh_timer(void *arg) { kova_p2p_turn_sock_send_refresh(static_cast<turn_t *>(arg)); }
void on_keepalive_timer(void *arg) { kova_p2p_turn_sock_send_keepalive(static_cast<turn_t *>(arg)); }
void on_perm_timer(void *arg) { kova_p2p_turn_sock_send_permission(static_cast<turn_t *>(arg)); }

// The session's way out. The destination it passes is ignored, because everything this socket
// sends goes to the server, peer data included.
void kova_p2p_turn_sock_on_send(kova_p2p_stun_session *sess, void *, const uint8_t *data, uint32_t len,
                                const kova_p2p_sockaddr *) {
    auto *t = static_cast<turn_t *>(kova_p2p_stun_session_get_user_data(sess));
    if (!t->udp || !kova_p2p_sockaddr_has_addr(&t->server)) return;
    uv_buf_t b = uv_buf_init(const_cast<char *>(reinterpret_cast<const char *>(data)), len);
    // Sends at once or not at all: libuv queues nothing, so data need not outlive the call, and a
    // datagram that cannot leave now is lost as on the network.
    uv_udp_try_send(t->udp, &b, 1, &t->server.addr);
}

int ignore_request(kova_p2p_stun_session *, void *, const kova_p2p_stun_msg *, const kova_p2p_sockaddr *) { return 0; }

/* The slot holding tmpl, or null. */
kova_p2p_stun_request **slot_of(turn_t *t, kova_p2p_stun_request *tmpl) {
    if (t->alloc_req == tmpl) return &t->alloc_req;
    if (t->refresh_req == tmpl) return &t->refresh_req;
    for (auto &p : t->perm_req)
        if (p == tmpl) return &p;
    return nullptr;
}

void on_allocated(turn_t *t, const kova_p2p_stun_msg *resp) {
    auto *a = reinterpret_cast<const kova_p2p_stun_sockaddr_attr *>(
        kova_p2p_stun_msg_find_attr(resp, KOVA_P2P_STUN_ATTR_XOR_RELAYED_ADDR, 0));
    if (!a || !kova_p2p_sockaddr_has_addr(&a->sockaddr)) {
        // Without a relayed address the allocation is of no use, and no
        // other answer will come: fail instead of allocating for ever.
        P2P_LOGE(TURN_SOCK_SRC, "turn socket %d allocate success without relayed address\n", t->fd);
        fail(t);
        return;
    }
    // Stored before the state changes, since the owner may ask for the relayed address from inside
    // on_status.
    kova_p2p_sockaddr_copy(&t->relayed, &a->sockaddr);
    if (t->state != TURN_ALLOCATING) return;
    t->state = TURN_ALLOCATED;
    if (t->closing == TURN_DEALLOC_ASKED) {
        // Given up while it was being made: release it now, not at the
        // first refresh minutes later.
        kova_p2p_turn_sock_send_refresh(t);
        return;
    }
    // The three timers repeat until the socket is destroyed. The permission timer may run with no
    // peers listed, as its round is then empty.
    t->timers.ops->start(t->perm_timer, t->cfg.permission_ms, t->cfg.permission_ms);
    t->timers.ops->start(t->refresh_timer, t->cfg.refresh_ms, t->cfg.refresh_ms);
    t->timers.ops->start(t->keepalive_timer, t->cfg.keepalive_ms, t->cfg.keepalive_ms);
    // Last, because the owner may destroy the socket in this call.
    if (t->cfg.on_status) t->cfg.on_status(t, 0);
}

// End of each Allocate, Refresh and CreatePermission. A non-zero status of any of them fails the
// whole socket, while a success matters only for Allocate. A success whose method differs from the
// request's is dropped.
void kova_p2p_turn_sock_on_request_complete(kova_p2p_stun_session *sess, void *, kova_p2p_stun_request *tmpl,
                                            int status, const kova_p2p_stun_msg *resp, const kova_p2p_sockaddr *) {
    auto *t = static_cast<turn_t *>(kova_p2p_stun_session_get_user_data(sess));
    uint16_t method = KOVA_P2P_STUN_METHOD(tmpl->msg.type);
    P2P_LOGI(TURN_SOCK_SRC, "turn socket %d got response(%d) for request(%d)\n", t->fd, status, method);
    kova_p2p_stun_request **slot = slot_of(t, tmpl);
    // Emptied before any owner callback: a destroy from in there withdraws and frees whatever the
    // slots hold, and this template is freed at the end of this function.
    if (slot) *slot = nullptr;
    bool matches = !resp || KOVA_P2P_STUN_METHOD(resp->type) == method;
    if (status == 0 && matches) {
        if (method == KOVA_P2P_STUN_ALLOCATE_METHOD) on_allocated(t, resp);
    } else if (status != 0) {
        fail(t);
    }
    // The owner may have destroyed the socket above; the template is the
    // socket's own allocation and still ours to free.
    free_request(tmpl);
}

// Unwraps relayed data. The owner is given the peer's address from the indication as the source,
// not the server's; an indication lacking either attribute is dropped.
void kova_p2p_turn_sock_on_rx_indication(kova_p2p_stun_session *sess, void *, const kova_p2p_stun_msg *ind,
                                         const kova_p2p_sockaddr *) {
    auto *t = static_cast<turn_t *>(kova_p2p_stun_session_get_user_data(sess));
    if (ind->type != KOVA_P2P_STUN_DATA_INDICATION) return;
    auto *peer = reinterpret_cast<const kova_p2p_stun_sockaddr_attr *>(
        kova_p2p_stun_msg_find_attr(ind, KOVA_P2P_STUN_ATTR_XOR_PEER_ADDR, 0));
    auto *data = reinterpret_cast<const kova_p2p_stun_binary_attr *>(kova_p2p_stun_msg_find_attr(ind, KOVA_P2P_STUN_ATTR_DATA, 0));
    if (!peer || !data) return;
    if (t->cfg.on_rx) t->cfg.on_rx(t, data->data, data->length, &peer->sockaddr);
}

// Supplies the session with long-term credentials built from the current realm and nonce.
int kova_p2p_turn_sock_get_cred(void *user, int, int, const kova_p2p_str_t *, kova_p2p_stun_cred *out) {
    auto *t = static_cast<turn_t *>(user);
    memset(out, 0, sizeof *out);
    out->type = KOVA_P2P_STUN_CRED_LONG_TERM;
    // Until both are known, only the credential type is returned, with no user name or key. They
    // come from the configuration or from a server challenge.
    if (!t->cfg.realm[0] || !t->cfg.nonce[0]) return 0;
    snprintf(out->username, sizeof out->username, "%s", t->cfg.username);
    snprintf(out->realm, sizeof out->realm, "%s", t->cfg.realm);
    snprintf(out->nonce, sizeof out->nonce, "%s", t->cfg.nonce);
    // The whole "user:realm:password" text, however long the realm.
    std::string text = std::string(t->cfg.username) + ":" + t->cfg.realm + ":" + t->cfg.password;
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(text.data()), text.size(), out->key);
    // The size of an MD5 digest.
    out->key_len = 16;
    return 0;
}

// Takes over the realm and nonce of a challenge, for get_cred to use in later requests.
void kova_p2p_turn_sock_on_challenge(void *user, const kova_p2p_str_t *realm, const kova_p2p_str_t *nonce) {
    auto *t = static_cast<turn_t *>(user);
    // Both lengths are checked before either is copied, so an oversized value leaves the old pair
    // whole instead of mixing old and new. The comparison keeps one byte for the terminator.
    if (realm->len >= sizeof t->cfg.realm || nonce->len >= sizeof t->cfg.nonce) return;
    memcpy(t->cfg.realm, realm->ptr, realm->len);
    t->cfg.realm[realm->len] = 0;
    memcpy(t->cfg.nonce, nonce->ptr, nonce->len);
    t->cfg.nonce[nonce->len] = 0;
    P2P_LOGI(TURN_SOCK_SRC, "set credential: realm(%.*s), nonce(%.*s)\n", (int)realm->len, realm->ptr,
             (int)nonce->len, nonce->ptr);
}

void kova_p2p_turn_sock_on_alloc(uv_handle_t *h, size_t, uv_buf_t *buf) {
    // One buffer per socket is enough, since on_recv handles a datagram before the next is read.
    // After destroy data is null and libuv is offered no space.
    auto *t = static_cast<turn_t *>(h->data);
    *buf = t ? uv_buf_init(reinterpret_cast<char *>(t->rx_buf), sizeof t->rx_buf) : uv_buf_init(nullptr, 0);
}

void kova_p2p_turn_sock_on_recv(uv_udp_t *h, ssize_t nread, const uv_buf_t *buf, const struct sockaddr *addr,
                                unsigned) {
    auto *t = static_cast<turn_t *>(h->data);
    if (!t) return;
    if (nread < 0) {
        P2P_LOGE(TURN_SOCK_SRC, "turn socket %d recv eof or error: %d(%s)\n", t->fd, (int)nread, uv_strerror((int)nread));
        fail(t);
        return;
    }
    // Zero bytes means either nothing left to read or an empty datagram; neither holds a STUN
    // message.
    if (nread == 0 || !addr) return;
    kova_p2p_sockaddr src;
    // Only the server speaks for the allocation: anything else is dropped.
    if (kova_p2p_sockaddr_from_sockaddr(&src, addr) != 0 || kova_p2p_sockaddr_cmp(&src, &t->server) != 0) return;
    // Only a whole STUN message reaches the decoder: anything else from the
    // server is dropped unanswered.
    if (kova_p2p_stun_msg_check(reinterpret_cast<const uint8_t *>(buf->base), (uint32_t)nread,
                                KOVA_P2P_STUN_OPT_EXACT) != 0)
        return;
    // Callbacks to the owner run inside this call and may destroy the socket, so nothing follows
    // it.
    kova_p2p_stun_session_on_rx_pkt(t->sess, t, reinterpret_cast<const uint8_t *>(buf->base), (uint32_t)nread, nullptr,
                                     &src);
}

// Ends the lookup begun in find_server. It takes the first IPv6 result as the server and then
// starts the Allocate.
void kova_p2p_turn_sock_on_nat64(uv_getaddrinfo_t *req, int status, struct addrinfo *res) {
    auto *t = static_cast<turn_t *>(req->data);
    kova_p2p_free(req);
    // Destroy cleared the pointer: the socket is gone and only the results remain to be freed.
    if (!t) {
        if (res) uv_freeaddrinfo(res);
        return;
    }
    t->resolve = nullptr;
    P2P_LOGI(TURN_SOCK_SRC, "on nat64 discovery: status = %d\n", status);
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        P2P_LOGD(TURN_SOCK_SRC, "query ip, type = %d(%d)\n", ai->ai_family, AF_INET6);
        if (ai->ai_family != AF_INET6) continue;
        kova_p2p_sockaddr_from_sockaddr(&t->server, ai->ai_addr);
        // The lookup was made without a service, so its addresses carry no port.
        kova_p2p_sockaddr_set_port(&t->server, (uint16_t)t->cfg.port);
        break;
    }
    if (res) uv_freeaddrinfo(res);
    // The server address is still all zero when no IPv6 result was found, which counts as failure
    // even with status 0.
    if (status != 0 || !kova_p2p_sockaddr_has_addr(&t->server)) {
        fail(t);
        return;
    }
    t->timers.ops->start(t->alloc_timer, 0, 0);
}

// Builds everything that does not depend on the server's address. On an error it leaves the
// finished parts in place, and create hands them to destroy.
int setup(turn_t *t) {
    t->alloc_timer = kova_p2p_timers_create(&t->timers, on_alloc_timer, t);
    t->refresh_timer = kova_p2p_timers_create(&t->timers, on_refresh_timer, t);
    t->keepalive_timer = kova_p2p_timers_create(&t->timers, on_keepalive_timer, t);
    t->perm_timer = kova_p2p_timers_create(&t->timers, on_perm_timer, t);
    if (!t->alloc_timer || !t->refresh_timer || !t->keepalive_timer || !t->perm_timer) return KOVA_P2P_ENOMEM;
    t->udp = static_cast<uv_udp_t *>(kova_p2p_zmalloc(sizeof(uv_udp_t)));
    if (!t->udp || uv_udp_init(t->cfg.loop, t->udp) != 0) {
        kova_p2p_free(t->udp);
        // A handle that was not initialised must not reach uv_close, so it is freed here and
        // hidden from destroy.
        t->udp = nullptr;
        return KOVA_P2P_ENOMEM;
    }
    t->udp->data = t;
    int r = uv_udp_bind(t->udp, &t->cfg.bind.addr, 0);
    if (r != 0) {
        P2P_LOGE(TURN_SOCK_SRC, "uv_udp_bind failed, ret = %d, %s\n", r, uv_strerror(r));
        return KOVA_P2P_ENOMEM;
    }
    uv_os_fd_t fd = -1;
    r = uv_fileno(reinterpret_cast<uv_handle_t *>(t->udp), &fd);
    if (r != 0 || fd < 0) {
        P2P_LOGE(TURN_SOCK_SRC, "invalid udp fileno, ret = %d, %d\n", r, (int)fd);
        return KOVA_P2P_ENOMEM;
    }
    t->fd = fd;
    P2P_LOGI(TURN_SOCK_SRC, "turn socket create, udp fd = %d\n", t->fd);
    // Starting before the session exists is fine: callbacks run from the loop, after this function
    // has returned to it.
    r = uv_udp_recv_start(t->udp, kova_p2p_turn_sock_on_alloc, kova_p2p_turn_sock_on_recv);
    if (r != 0) {
        P2P_LOGE(TURN_SOCK_SRC, "uv_udp_recv_start failed, ret = %d, %s\n", r, uv_strerror(r));
        return KOVA_P2P_ENOMEM;
    }
    kova_p2p_stun_config c;
    kova_p2p_stun_config_default(&c);
    c.use_fingerprint = 1;
    c.loop = t->cfg.loop;
    c.send = kova_p2p_turn_sock_on_send;
    c.on_rx_request = ignore_request;
    c.on_request_complete = kova_p2p_turn_sock_on_request_complete;
    c.on_rx_indication = kova_p2p_turn_sock_on_rx_indication;
    c.timer_ops = t->cfg.timer_ops;
    c.timer_user = t->cfg.timer_user;
    if (kova_p2p_stun_session_create(&c, &t->sess) != 0) return KOVA_P2P_ENOMEM;
    // The send, completion and indication callbacks get the socket back from here.
    kova_p2p_stun_session_set_user_data(t->sess, t);
    kova_p2p_stun_auth_cred ac = {t, kova_p2p_turn_sock_get_cred, kova_p2p_turn_sock_on_challenge};
    kova_p2p_stun_session_set_credential(t->sess, &ac);
    return 0;
}

// The family of the bind address decides: IPv4 sockets need a literal and know the server at once,
// IPv6 sockets look the host up and finish in on_nat64.
int find_server(turn_t *t) {
    if (t->cfg.bind.addr.sa_family == AF_INET) {
        if (kova_p2p_sockaddr_parse(&t->server, t->cfg.host, (uint16_t)t->cfg.port) != 0 ||
            t->server.addr.sa_family != AF_INET) {
            memset(&t->server, 0, sizeof t->server);
            P2P_LOGE(TURN_SOCK_SRC, "turn server %s is no IPv4 literal\n", t->cfg.host);
            return KOVA_P2P_ENOMEM;
        }
        // Going through the timer lets create return first, so with libuv timers the owner holds
        // its handle before on_status can come.
        t->timers.ops->start(t->alloc_timer, 0, 0);
        return 0;
    }
    t->resolve = static_cast<uv_getaddrinfo_t *>(kova_p2p_zmalloc(sizeof(uv_getaddrinfo_t)));
    if (!t->resolve) return KOVA_P2P_ENOMEM;
    t->resolve->data = t;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    if (uv_getaddrinfo(t->cfg.loop, t->resolve, kova_p2p_turn_sock_on_nat64, t->cfg.host, nullptr, &hints) != 0) {
        P2P_LOGE(TURN_SOCK_SRC, "uv_getaddrinfo failed\n");
        // When uv_getaddrinfo fails at once its callback never runs, so the request is freed here.
        kova_p2p_free(t->resolve);
        t->resolve = nullptr;
        return KOVA_P2P_ENOMEM;
    }
    return 0;
}

void close_cb(uv_handle_t *h) { kova_p2p_free(h); }

}  // namespace

extern "C" {

void kova_p2p_turn_sock_config_default(kova_p2p_turn_sock_config *cfg) {
    if (!cfg) return;
    memset(cfg, 0, sizeof *cfg);
    // All in milliseconds: 8 minutes, 4 minutes 40 seconds and 15 seconds. The first two fall
    // short of TURN's usual 10-minute allocation and 5-minute permission lifetimes, so both are
    // renewed before they lapse.
    cfg->refresh_ms = 480000;
    cfg->permission_ms = 280000;
    cfg->keepalive_ms = 15000;
}

// Returns KOVA_P2P_EINVAL for a null out and KOVA_P2P_ENOMEM for every other failure, whatever its
// cause. The handle is written to out only on success.
int kova_p2p_turn_sock_create(const kova_p2p_turn_sock_config *cfg, kova_p2p_turn_sock **out) {
    if (!out) return KOVA_P2P_EINVAL;
    if (!cfg || !cfg->loop) return KOVA_P2P_ENOMEM;
    int fam = cfg->bind.addr.sa_family;
    if (fam != AF_INET && fam != AF_INET6) return KOVA_P2P_ENOMEM;
    P2P_LOGI(TURN_SOCK_SRC, "create turn sock, server:%s:%d\n", cfg->host, (int)cfg->port);
    auto *t = static_cast<turn_t *>(kova_p2p_zmalloc(sizeof(turn_t)));
    if (!t) return KOVA_P2P_ENOMEM;
    t->cfg = *cfg;
    t->cfg.realm[sizeof t->cfg.realm - 1] = 0;
    t->cfg.nonce[sizeof t->cfg.nonce - 1] = 0;
    t->cfg.host[sizeof t->cfg.host - 1] = 0;
    t->fd = -1;
    // Chosen before setup, which creates timers with it, and needed by destroy if setup fails.
    t->timers = kova_p2p_timers_pick(cfg->timer_ops, cfg->timer_user, cfg->loop);
    // The order matters: find_server starts a timer that setup creates. Destroy copes with a
    // half-built socket by checking what exists.
    if (setup(t) != 0 || find_server(t) != 0) {
        kova_p2p_turn_sock_destroy(t);
        return KOVA_P2P_ENOMEM;
    }
    *out = t;
    return 0;
}

// Asks for the release of the allocation without freeing the socket; a second call does nothing.
int kova_p2p_turn_sock_deallocate(kova_p2p_turn_sock *t) {
    if (!t || t->closing) return 0;
    t->closing = TURN_DEALLOC_ASKED;
    // While the Allocate is still pending, only the mark is left and on_allocated sends the
    // release when the answer comes.
    if (t->state == TURN_ALLOCATED) kova_p2p_turn_sock_send_refresh(t);
    return 0;
}

// Releases the allocation if there is one, then takes the socket apart.
int kova_p2p_turn_sock_destroy(kova_p2p_turn_sock *t) {
    if (!t) return 0;
    P2P_LOGI(TURN_SOCK_SRC, "turn socket close\n");
    // First, because the release needs the session and the UDP socket. Its request is withdrawn
    // just below, so no answer is awaited.
    if (t->sess) kova_p2p_turn_sock_deallocate(t);
    if (t->resolve) {
        // The lookup may already be running and refuse to be cancelled. In either case its
        // callback still comes, finds null and frees the request.
        t->resolve->data = nullptr;
        uv_cancel(reinterpret_cast<uv_req_t *>(t->resolve));
    }
    // Templates go while the session that refers to them still exists.
    if (t->sess) {
        withdraw(t, &t->alloc_req);
        withdraw(t, &t->refresh_req);
        for (auto &p : t->perm_req) withdraw(t, &p);
    }
    for (kova_p2p_timer *tm : {t->alloc_timer, t->refresh_timer, t->keepalive_timer, t->perm_timer})
        if (tm) t->timers.ops->destroy(tm);
    kova_p2p_stun_session_destroy(t->sess);
    if (t->udp) {
        // Callbacks that still come for the handle see null instead of the freed socket.
        t->udp->data = nullptr;
        uv_udp_recv_stop(t->udp);
        uv_close(reinterpret_cast<uv_handle_t *>(t->udp), close_cb);
    }
    kova_p2p_free(t);
    return 0;
}

// Adds peers and asks the server for permission for the whole list at once. Duplicates are
// skipped, also within one call, and a count of 0 merely sends the list again.
int kova_p2p_turn_sock_create_permission(kova_p2p_turn_sock *t, uint32_t count, const kova_p2p_sockaddr *peers) {
    if (!t || (!peers && count)) return KOVA_P2P_ENOMEM;
    int r = 0;
    for (uint32_t i = 0; i < count; ++i) {
        bool known = false;
        for (uint32_t k = 0; k < t->peer_count && !known; ++k)
            known = kova_p2p_sockaddr_cmp(&t->peers[k], &peers[i]) == 0;
        if (known) continue;
        if (t->peer_count >= KOVA_P2P_TURN_MAX_PEERS) {
            // Peers added before the list filled up stay and are still requested below; the rest
            // of the call's peers are not looked at.
            r = KOVA_P2P_ETOOMANY;
            break;
        }
        P2P_LOGI(TURN_SOCK_SRC, "turn socket %d create permission for peer: %s\n", t->fd, kova_p2p_sockaddr_ntop(&peers[i]));
        t->peers[t->peer_count++] = peers[i];
    }
    kova_p2p_turn_sock_send_permission(t);
    // Everything was just requested, so the period starts afresh. Before the allocation exists the
    // timer stays off until on_allocated starts it.
    if (t->state == TURN_ALLOCATED) t->timers.ops->start(t->perm_timer, t->cfg.permission_ms, t->cfg.permission_ms);
    return r;
}

// Wraps data for one peer in a Send indication. There is no acknowledgement, and on_send drops
// silently, so 0 does not mean the datagram left.
int kova_p2p_turn_sock_sendto(kova_p2p_turn_sock *t, const uint8_t *data, uint32_t len, const kova_p2p_sockaddr *peer) {
    if (!t || !data || !len || !peer) return KOVA_P2P_EINVAL;
    kova_p2p_stun_request r;
    memset(&r, 0, sizeof r);
    r.msg.type = KOVA_P2P_STUN_SEND_INDICATION;
    r.dst = t->server;
    int rc = kova_p2p_stun_msg_add_sockaddr_attr(&r.msg, KOVA_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, peer);
    if (rc == 0) rc = kova_p2p_stun_msg_add_binary_attr(&r.msg, KOVA_P2P_STUN_ATTR_DATA, data, len);
    if (rc == 0) rc = kova_p2p_stun_session_send_indication(t->sess, t, &r);
    // Runs on success and failure alike, to free the attributes added so far.
    kova_p2p_stun_msg_clear(&r.msg);
    return rc;
}

int kova_p2p_turn_sock_get_relayed_addr(kova_p2p_turn_sock *t, kova_p2p_sockaddr *out) {
    if (!t) return KOVA_P2P_EINVAL;
    // The stored address counts only while the state is TURN_ALLOCATED, so a failed socket no
    // longer reports it.
    if (!out || t->state != TURN_ALLOCATED) return KOVA_P2P_ENOMEM;
    *out = t->relayed;
    return 0;
}

void kova_p2p_turn_sock_set_user_data(kova_p2p_turn_sock *t, void *user) {
    if (t) t->user = user;
}

void *kova_p2p_turn_sock_get_user_data(kova_p2p_turn_sock *t) { return t ? t->user : nullptr; }

}  // extern "C"
