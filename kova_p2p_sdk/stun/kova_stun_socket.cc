#include "kova_stun_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kova_p2p_ifaddrs.h"
#include "kova_p2p_log.h"
#include "kova_p2p_random.h"

#define STUN_SOCK_SRC "src/kova_stun_socket"

/* The socket's descriptor and the handle that watches it; freed (and the
 * descriptor closed) when the handle has closed. */
struct UdpPoll {
    uv_poll_t poll;
    int fd;
};

struct kova_p2p_stun_sock {
    kova_p2p_stun_sock_config cfg;
    kova_p2p_timers timers;
    void *user;
    kova_p2p_sockaddr server;
    kova_p2p_sockaddr mapped;
    /* The UDP socket, read with recvmsg and written with sendmsg, so that
     * each datagram's local address is known and an answer can leave from
     * the address its request came to. */
    UdpPoll *udp;
    uint16_t port; /* the port the socket is bound to */
    kova_p2p_sockaddr rx_local; /* the datagram being delivered was sent to this */
    bool rx_local_valid;
    bool *gone; /* set when destroyed from a receive callback */
    uv_getaddrinfo_t *resolve;
    uint8_t binding_id[12];
    kova_p2p_stun_session *sess;
    kova_p2p_stun_request *pending;
    kova_p2p_timer *fail_timer; /* reports a server that cannot be found */
    uint8_t rx_buf[2048];
};

namespace {

using sock_t = kova_p2p_stun_sock;

int family_of(const sock_t *s) { return s->cfg.bind.addr.sa_family; }

void report(sock_t *s, int status) {
    if (s->cfg.on_status) s->cfg.on_status(s, status);
}

void free_pending(sock_t *s) {
    if (!s->pending) return;
    kova_p2p_stun_msg_clear(&s->pending->msg);
    kova_p2p_free(s->pending);
    s->pending = nullptr;
}

int kova_p2p_stun_sock_send_binding(sock_t *s) {
    if (s->pending) return 0;
    if (!kova_p2p_sockaddr_has_addr(&s->server)) return KOVA_P2P_ESTUNINSERVER;
    uint16_t seq = (uint16_t)(s->binding_id[10] << 8 | s->binding_id[11]);
    seq++;
    s->binding_id[10] = (uint8_t)(seq >> 8);
    s->binding_id[11] = (uint8_t)seq;
    auto *req = static_cast<kova_p2p_stun_request *>(kova_p2p_zmalloc(sizeof(kova_p2p_stun_request)));
    if (!req) return KOVA_P2P_ENOMEM;
    kova_p2p_stun_msg_init(&req->msg, KOVA_P2P_STUN_BINDING_REQUEST, KOVA_P2P_STUN_MAGIC, s->binding_id);
    kova_p2p_sockaddr_copy(&req->dst, &s->server);
    req->user = s;
    s->pending = req;
    int r = kova_p2p_stun_session_send_request(s->sess, reinterpret_cast<void *>(1), req);
    if (r != 0) free_pending(s);
    return r;
}

void on_fail_timer(void *arg) {
    auto *s = static_cast<sock_t *>(arg);
    report(s, -1);
}

void sess_send(kova_p2p_stun_session *sess, void *, const uint8_t *data, uint32_t len, const kova_p2p_sockaddr *dst) {
    auto *s = static_cast<sock_t *>(kova_p2p_stun_session_get_user_data(sess));
    kova_p2p_stun_sock_sendto(s, data, len, dst);
}

void sess_on_request_complete(kova_p2p_stun_session *sess, void *, kova_p2p_stun_request *, int status,
                              const kova_p2p_stun_msg *resp, const kova_p2p_sockaddr *) {
    auto *s = static_cast<sock_t *>(kova_p2p_stun_session_get_user_data(sess));
    free_pending(s);
    if (status != 0) {
        P2P_LOGE(STUN_SOCK_SRC, "sess_on_request_complete: status = %d\n", status);
        report(s, status);
        return;
    }
    auto *a = reinterpret_cast<const kova_p2p_stun_sockaddr_attr *>(
        kova_p2p_stun_msg_find_attr(resp, KOVA_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0));
    if (!a) {
        P2P_LOGW(STUN_SOCK_SRC, "not get KOVA_P2P_STUN_ATTR_XOR_MAPPED_ADDR\n");
        a = reinterpret_cast<const kova_p2p_stun_sockaddr_attr *>(
            kova_p2p_stun_msg_find_attr(resp, KOVA_P2P_STUN_ATTR_MAPPED_ADDR, 0));
    }
    if (!a) {
        P2P_LOGE(STUN_SOCK_SRC, "sess_on_request_complete: status = %d, no mapped attr\n", status);
        report(s, 0);
        return;
    }
    if (kova_p2p_sockaddr_has_addr(&s->mapped) && kova_p2p_sockaddr_cmp(&s->mapped, &a->sockaddr) == 0) return;
    kova_p2p_sockaddr_copy(&s->mapped, &a->sockaddr);
    report(s, 0);
}

int kova_p2p_stun_sock_get_cred(void *user, int, int, const kova_p2p_str_t *, kova_p2p_stun_cred *out) {
    auto *s = static_cast<sock_t *>(user);
    out->type = KOVA_P2P_STUN_CRED_SHORT_TERM;
    snprintf(out->username, sizeof out->username, "%s", s->cfg.username);
    size_t n = strnlen(s->cfg.password, sizeof s->cfg.password);
    memcpy(out->key, s->cfg.password, n);
    out->key_len = (uint32_t)n;
    return 0;
}

/* The socket's own Binding response: from its server, a valid STUN message
 * (exact length, FINGERPRINT verified), a Binding response, and the first
 * ten bytes of its binding id. */
bool is_own_binding_response(const sock_t *s, const uint8_t *data, uint32_t len, const kova_p2p_sockaddr *src) {
    if (!kova_p2p_sockaddr_has_addr(&s->server) || kova_p2p_sockaddr_cmp(src, &s->server) != 0) return false;
    if (kova_p2p_stun_msg_check(data, len, KOVA_P2P_STUN_OPT_EXACT | KOVA_P2P_STUN_OPT_CHECK) != 0) return false;
    uint16_t type = (uint16_t)(data[0] << 8 | data[1]);
    return (type & 0xFFEF) == 0x0101 && memcmp(data + 8, s->binding_id, 10) == 0;
}

/* The local address a datagram was sent to, from its packet-info control
 * message; false without one. */
bool local_of(const msghdr *mh, uint16_t port, kova_p2p_sockaddr *out) {
    for (cmsghdr *c = CMSG_FIRSTHDR(const_cast<msghdr *>(mh)); c; c = CMSG_NXTHDR(const_cast<msghdr *>(mh), c)) {
        sockaddr_storage ss{};
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            reinterpret_cast<sockaddr_in *>(&ss)->sin_addr = pi.ipi_addr;
            ss.ss_family = AF_INET;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr = pi.ipi6_addr;
            ss.ss_family = AF_INET6;
        } else {
            continue;
        }
        if (kova_p2p_sockaddr_from_sockaddr(out, reinterpret_cast<sockaddr *>(&ss)) != 0) return false;
        kova_p2p_sockaddr_set_port(out, port);
        return true;
    }
    return false;
}

/* Each wake-up reads the socket until it is empty: the loop that reads it
 * also sends the session's media, and on a busy machine its passes grow
 * long while the sending goes on at its own rate, so a fixed handful a
 * pass would fall behind what the viewer sends (its checks, reports and
 * talk waiting behind a full receive buffer, then dropped). The bound is
 * more than a full receive buffer of small datagrams holds: only a flood
 * arriving faster than the loop reads meets it, and the loop then runs
 * its timers before it reads on. */
constexpr int kRecvBurst = 4096;

void kova_p2p_stun_sock_on_readable(uv_poll_t *h, int status, int) {
    auto *s = static_cast<sock_t *>(h->data);
    if (!s || status < 0) return;
    for (int i = 0; i < kRecvBurst; ++i) {
        sockaddr_storage from;
        alignas(cmsghdr) char control[256];
        iovec iov = {s->rx_buf, sizeof s->rx_buf};
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t nread = recvmsg(s->udp->fd, &mh, MSG_DONTWAIT);
        if (nread < 0 && errno == EINTR) continue;
        if (nread < 0) return;  // drained (or an ICMP error, which is not ours to report)
        kova_p2p_sockaddr src;
        if (nread == 0 || kova_p2p_sockaddr_from_sockaddr(&src, reinterpret_cast<sockaddr *>(&from)) != 0) continue;
        s->rx_local_valid = local_of(&mh, s->port, &s->rx_local);
        const uint8_t *data = s->rx_buf;
        uint32_t len = (uint32_t)nread;
        // The callbacks below may destroy the socket: nothing touches it
        // after that.
        bool gone = false;
        s->gone = &gone;
        if (is_own_binding_response(s, data, len, &src))
            kova_p2p_stun_session_on_rx_pkt(s->sess, reinterpret_cast<void *>(1), data, len, nullptr, &src);
        else if (s->cfg.on_rx)
            s->cfg.on_rx(s, data, len, &src);
        if (gone) return;
        s->gone = nullptr;
        s->rx_local_valid = false;
    }
}

void kova_p2p_stun_sock_on_nat64(uv_getaddrinfo_t *req, int status, struct addrinfo *res) {
    auto *s = static_cast<sock_t *>(req->data);
    kova_p2p_free(req);
    if (!s) {  // destroyed while resolving
        if (res) uv_freeaddrinfo(res);
        return;
    }
    s->resolve = nullptr;
    P2P_LOGI(STUN_SOCK_SRC, "stun sock on nat64 discovery: status = %d\n", status);
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        P2P_LOGD(STUN_SOCK_SRC, "query ip, type = %d(%d)\n", ai->ai_family, AF_INET6);
        if (ai->ai_family != AF_INET6) continue;
        kova_p2p_sockaddr_from_sockaddr(&s->server, ai->ai_addr);
        kova_p2p_sockaddr_set_port(&s->server, (uint16_t)s->cfg.port);
        P2P_LOGI(STUN_SOCK_SRC, "stun server: %s\n", kova_p2p_sockaddr_ntop(&s->server));
        break;
    }
    if (res) uv_freeaddrinfo(res);
    if (status != 0 || !kova_p2p_sockaddr_has_addr(&s->server)) {
        // No IPv6 address for the server: nothing could ever be sent.
        report(s, -1);
        return;
    }
    int r = kova_p2p_stun_sock_send_binding(s);
    if (r != 0) report(s, r);
}

void udp_close_cb(uv_handle_t *h) {
    auto *u = reinterpret_cast<UdpPoll *>(h);
    close(u->fd);
    kova_p2p_free(u);
}

/* Asks the kernel for every datagram's local address (for an IPv6 socket,
 * that of IPv4 datagrams too, which arrive mapped). */
int want_pktinfo(int fd, int fam) {
    int on = 1;
    int r = setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (fam == AF_INET6) {
        int r6 = setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
        return r6;  // an IPv6-only host may refuse the IPv4 option
    }
    return r;
}

int setup_udp(sock_t *s) {
    int fam = family_of(s);
    int fd = socket(fam, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        P2P_LOGE(STUN_SOCK_SRC, "socket failed, errno = %d\n", errno);
        return KOVA_P2P_ENOMEM;
    }
    socklen_t blen = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (want_pktinfo(fd, fam) != 0) {
        P2P_LOGE(STUN_SOCK_SRC, "packet info unavailable, errno = %d\n", errno);
        close(fd);
        return KOVA_P2P_ENOMEM;
    }
    if (bind(fd, &s->cfg.bind.addr, blen) != 0) {
        P2P_LOGE(STUN_SOCK_SRC, "bind failed, errno = %d, %s\n", errno, strerror(errno));
        close(fd);
        return KOVA_P2P_ENOMEM;
    }
    auto *u = static_cast<UdpPoll *>(kova_p2p_zmalloc(sizeof(UdpPoll)));
    if (!u) {
        close(fd);
        return KOVA_P2P_ENOMEM;
    }
    u->fd = fd;
    int r = uv_poll_init_socket(s->cfg.loop, &u->poll, fd);
    if (r != 0) {
        P2P_LOGE(STUN_SOCK_SRC, "uv_poll_init_socket failed, ret = %d\n", r);
        close(fd);
        kova_p2p_free(u);
        return KOVA_P2P_ENOMEM;
    }
    u->poll.data = s;
    s->udp = u;
    kova_p2p_sockaddr bound;
    if (kova_p2p_stun_sock_get_bound_addr(s, &bound) == 0) s->port = kova_p2p_sockaddr_get_port(&bound);
    r = uv_poll_start(&u->poll, UV_READABLE, kova_p2p_stun_sock_on_readable);
    if (r != 0) {
        P2P_LOGE(STUN_SOCK_SRC, "uv_poll_start failed, ret = %d\n", r);
        return KOVA_P2P_ENOMEM;
    }
    return 0;
}

int setup_session(sock_t *s) {
    kova_p2p_stun_config c;
    kova_p2p_stun_config_default(&c);
    c.use_fingerprint = 1;
    c.loop = s->cfg.loop;
    c.send = sess_send;
    c.on_request_complete = sess_on_request_complete;
    c.timer_ops = s->cfg.timer_ops;
    c.timer_user = s->cfg.timer_user;
    if (kova_p2p_stun_session_create(&c, &s->sess) != 0) return KOVA_P2P_ENOMEM;
    kova_p2p_stun_session_set_user_data(s->sess, s);
    kova_p2p_stun_auth_cred cred = {s, kova_p2p_stun_sock_get_cred, nullptr};
    kova_p2p_stun_session_set_credential(s->sess, &cred);
    return 0;
}

/* Finds the server: a literal at once, a name through the resolver (IPv6
 * sockets only, so that a NAT64 gateway can answer for an IPv4 server). */
int start_binding(sock_t *s) {
    if (family_of(s) == AF_INET) {
        if (kova_p2p_sockaddr_parse(&s->server, s->cfg.host, (uint16_t)s->cfg.port) != 0 ||
            s->server.addr.sa_family != AF_INET) {
            // An IPv4 socket can reach neither a name nor an IPv6 server:
            // say so now rather than after the whole retransmission schedule.
            memset(&s->server, 0, sizeof s->server);
            P2P_LOGE(STUN_SOCK_SRC, "stun server %s is no IPv4 literal\n", s->cfg.host);
            s->timers.ops->start(s->fail_timer, 0, 0);
            return 0;
        }
        return kova_p2p_stun_sock_send_binding(s);
    }
    s->resolve = static_cast<uv_getaddrinfo_t *>(kova_p2p_zmalloc(sizeof(uv_getaddrinfo_t)));
    if (!s->resolve) return KOVA_P2P_ENOMEM;
    s->resolve->data = s;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    int r = uv_getaddrinfo(s->cfg.loop, s->resolve, kova_p2p_stun_sock_on_nat64, s->cfg.host, nullptr, &hints);
    if (r != 0) {
        P2P_LOGE(STUN_SOCK_SRC, "uv_getaddrinfo failed\n");
        kova_p2p_free(s->resolve);
        s->resolve = nullptr;
        return KOVA_P2P_ENOMEM;
    }
    return 0;
}

}  // namespace

extern "C" {

void kova_p2p_stun_sock_config_default(kova_p2p_stun_sock_config *cfg) {
    if (cfg) memset(cfg, 0, sizeof *cfg);
}

int kova_p2p_stun_sock_create(const kova_p2p_stun_sock_config *cfg, kova_p2p_stun_sock **out) {
    if (!cfg || !out || !cfg->loop) return KOVA_P2P_EINVAL;
    int fam = cfg->bind.addr.sa_family;
    if (fam != AF_INET && fam != AF_INET6) return KOVA_P2P_EINVAL;
    P2P_LOGI(STUN_SOCK_SRC, "create stun sock, server:%s:%d\n", cfg->host, (int)cfg->port);
    auto *s = static_cast<sock_t *>(kova_p2p_zmalloc(sizeof(sock_t)));
    if (!s) return KOVA_P2P_ENOMEM;
    s->cfg = *cfg;
    s->cfg.host[sizeof s->cfg.host - 1] = 0;
    s->cfg.username[sizeof s->cfg.username - 1] = 0;
    s->timers = kova_p2p_timers_pick(cfg->timer_ops, cfg->timer_user, cfg->loop);
    // Unguessable, so that nobody off the path can forge the answer.
    kova_p2p_random_bytes(s->binding_id, sizeof s->binding_id);
    s->fail_timer = kova_p2p_timers_create(&s->timers, on_fail_timer, s);
    if (!s->fail_timer || setup_udp(s) != 0 || setup_session(s) != 0) {
        kova_p2p_stun_sock_destroy(s);
        return KOVA_P2P_ENOMEM;
    }
    int r = start_binding(s);
    if (r != 0) {
        kova_p2p_stun_sock_destroy(s);
        return r;
    }
    *out = s;
    return 0;
}

int kova_p2p_stun_sock_destroy(kova_p2p_stun_sock *s) {
    if (!s) return 0;
    P2P_LOGI(STUN_SOCK_SRC, "stun socket close\n");
    if (s->resolve) {
        s->resolve->data = nullptr;  // its callback only frees the request
        uv_cancel(reinterpret_cast<uv_req_t *>(s->resolve));
    }
    if (s->gone) *s->gone = true;
    if (s->udp) {
        s->udp->poll.data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t *>(&s->udp->poll), udp_close_cb);
    }
    if (s->sess && s->pending) kova_p2p_stun_session_cancel_request(s->sess, s->pending);
    free_pending(s);
    kova_p2p_stun_session_destroy(s->sess);
    if (s->fail_timer) s->timers.ops->destroy(s->fail_timer);
    kova_p2p_free(s);
    return 0;
}

int kova_p2p_stun_sock_sendto(kova_p2p_stun_sock *s, const uint8_t *data, uint32_t len, const kova_p2p_sockaddr *dst) {
    return kova_p2p_stun_sock_sendto_from(s, data, len, dst, nullptr);
}

int kova_p2p_stun_sock_sendto_from(kova_p2p_stun_sock *s, const uint8_t *data, uint32_t len,
                                   const kova_p2p_sockaddr *dst, const kova_p2p_sockaddr *from) {
    if (!s || !data || !len || !dst || !s->udp) return KOVA_P2P_EINVAL;
    kova_p2p_sockaddr to;
    if (dst->addr.sa_family == family_of(s)) {
        to = *dst;
    } else if (family_of(s) == AF_INET6 && dst->addr.sa_family == AF_INET &&
               kova_p2p_sockaddr_synthesize_nat64(&to, dst, &s->server) == 0) {
        // An IPv4 peer reached through the server's NAT64 prefix.
    } else {
        return KOVA_P2P_EINVAL;
    }
    iovec iov = {const_cast<uint8_t *>(data), len};
    msghdr mh{};
    mh.msg_name = &to.addr;
    mh.msg_namelen = to.addr.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))];
    // A source of the socket's own family and not the wildcard: the kernel
    // sends from it instead of picking one by route.
    if (from && from->addr.sa_family == family_of(s) && kova_p2p_sockaddr_has_addr(from)) {
        const bool v4 = family_of(s) == AF_INET;
        in_pktinfo pi4{};
        in6_pktinfo pi6{};
        if (v4) pi4.ipi_spec_dst = from->ipv4.sin_addr;
        else pi6.ipi6_addr = from->ipv6.sin6_addr;
        const size_t n = v4 ? sizeof pi4 : sizeof pi6;
        memset(control, 0, sizeof control);
        mh.msg_control = control;
        mh.msg_controllen = CMSG_SPACE(n);
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
        c->cmsg_type = v4 ? IP_PKTINFO : IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(n);
        memcpy(CMSG_DATA(c), v4 ? static_cast<const void *>(&pi4) : static_cast<const void *>(&pi6), n);
    }
    while (sendmsg(s->udp->fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    return 0;
}

int kova_p2p_stun_sock_get_rx_local(kova_p2p_stun_sock *s, kova_p2p_sockaddr *out) {
    if (!s || !out || !s->rx_local_valid) return KOVA_P2P_EINVAL;
    *out = s->rx_local;
    return 0;
}

int kova_p2p_stun_sock_get_bound_addr(kova_p2p_stun_sock *s, kova_p2p_sockaddr *out) {
    if (!s || !out || !s->udp) return KOVA_P2P_EINVAL;
    struct sockaddr_storage ss;
    socklen_t n = sizeof ss;
    if (getsockname(s->udp->fd, reinterpret_cast<sockaddr *>(&ss), &n) != 0 ||
        kova_p2p_sockaddr_from_sockaddr(out, reinterpret_cast<sockaddr *>(&ss)) != 0) {
        P2P_LOGE(STUN_SOCK_SRC, "stun sock get bound address failed\n");
        return KOVA_P2P_ENOMEM;
    }
    return 0;
}

int kova_p2p_stun_sock_get_local_addrs(kova_p2p_stun_sock *s, kova_p2p_sockaddr *addrs, int *count) {
    if (!s || !addrs || !count) return KOVA_P2P_EINVAL;
    kova_p2p_sockaddr bound;
    if (kova_p2p_stun_sock_get_bound_addr(s, &bound) != 0) return KOVA_P2P_ENOMEM;
    if (kova_p2p_sockaddr_has_addr(&bound)) {
        P2P_LOGD(STUN_SOCK_SRC, "has bound address\n");
        if (*count < 1) return KOVA_P2P_EINVAL;
        addrs[0] = bound;
        *count = 1;
        return 0;
    }
    kova_p2p_ifaddr list[KOVA_P2P_IFADDRS_MAX];
    int n = KOVA_P2P_IFADDRS_MAX;
    if (kova_p2p_ifaddrs_list(list, &n) != 0) n = 0;
    int k = 0;
    for (int i = 0; i < n && k < *count; ++i) {
        if (list[i].addr.addr.sa_family != family_of(s) || !kova_p2p_ifaddrs_is_global(&list[i].addr)) continue;
        addrs[k] = list[i].addr;
        kova_p2p_sockaddr_set_port(&addrs[k], kova_p2p_sockaddr_get_port(&bound));
        k++;
    }
    *count = k;
    return 0;
}

int kova_p2p_stun_sock_get_mapped_addr(kova_p2p_stun_sock *s, kova_p2p_sockaddr *mapped, kova_p2p_sockaddr *base) {
    if (!s || !mapped || !base) return KOVA_P2P_EINVAL;
    kova_p2p_sockaddr locals[1];
    int n = 1;
    if (kova_p2p_stun_sock_get_local_addrs(s, locals, &n) != 0) return KOVA_P2P_ENOMEM;
    *mapped = s->mapped;
    *base = n > 0 ? locals[0] : s->cfg.bind;
    return 0;
}

void kova_p2p_stun_sock_set_user_data(kova_p2p_stun_sock *s, void *user) {
    if (s) s->user = user;
}

void *kova_p2p_stun_sock_get_user_data(kova_p2p_stun_sock *s) { return s ? s->user : nullptr; }

}  // extern "C"
