/*
 * Replaces the session's connect step with one that gives it a plain UDP socket as its transport,
 * then runs the usual connect handler. Outgoing packets pass through path_send, which may drop
 * them, send them at once or queue them for a timer. Incoming datagrams go from on_recv straight
 * into the session. The socket and timer run on the session's own loop, and the settings and
 * counters are shared by all sessions.
 */
#include "p2p_udp_path.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>

#include "kova_p2p_ctx.h"

namespace {

UdpPathConfig g_cfg;
std::atomic<uint64_t> g_dropped{0}, g_sent{0};

// due is in milliseconds of the loop's clock, the one uv_now reads.
struct Held {
    uint64_t due;
    std::string data;
};

// The two libuv handles are allocated apart from this object because they must outlive it until
// their close callbacks run. timer stays null when no delay is set.
struct UdpPath {
    rtc_transport_t t;  // first member: the session sees this
    rtc_session_t *s;
    uv_udp_t *udp;
    uv_timer_t *timer;
    std::deque<Held> held;
    std::mt19937_64 rng;
};

void free_handle(uv_handle_t *h) { free(h); }

// Tries once without queuing; a datagram the socket refuses is lost and not counted as sent.
void really_send(UdpPath *p, const char *data, size_t len) {
    uv_buf_t b = uv_buf_init(const_cast<char *>(data), (unsigned)len);
    if (uv_udp_try_send(p->udp, &b, 1, reinterpret_cast<const sockaddr *>(&g_cfg.peer)) >= 0) g_sent++;
}

void on_timer(uv_timer_t *t) {
    auto *p = static_cast<UdpPath *>(t->data);
    uint64_t now = uv_now(t->loop);
    // All datagrams get the same delay, so the queue is in order of due time and the loop can stop
    // at the first one not yet due.
    while (!p->held.empty() && p->held.front().due <= now) {
        really_send(p, p->held.front().data.data(), p->held.front().data.size());
        p->held.pop_front();
    }
}

int path_send(rtc_transport_t *t, const uint8_t *data, int len) {
    auto *p = reinterpret_cast<UdpPath *>(t);
    // The draw lies in [0, 1): a loss of 0.1 drops about one in ten. The full length is still
    // returned, so the session sees a normal send, as it would on a real network.
    if (g_cfg.loss > 0 && std::uniform_real_distribution<double>(0, 1)(p->rng) < g_cfg.loss) {
        g_dropped++;
        return len;
    }
    if (g_cfg.delay_ms == 0) {
        really_send(p, reinterpret_cast<const char *>(data), (size_t)len);
        return len;
    }
    // uv_now returns a cached time, so it is refreshed first. At 1000 with a delay of 50, the
    // datagram is due at 1050 and leaves on the first timer tick from then on.
    uv_update_time(p->udp->loop);
    p->held.push_back({uv_now(p->udp->loop) + g_cfg.delay_ms, std::string(reinterpret_cast<const char *>(data), (size_t)len)});
    return len;
}

void path_destroy(rtc_transport_t *t) {
    auto *p = reinterpret_cast<UdpPath *>(t);
    // uv_close finishes later on the loop, so free_handle releases the memory then. Datagrams
    // still held go with p, unsent.
    uv_close(reinterpret_cast<uv_handle_t *>(p->udp), free_handle);
    if (p->timer) uv_close(reinterpret_cast<uv_handle_t *>(p->timer), free_handle);
    delete p;
}

void on_alloc(uv_handle_t *, size_t, uv_buf_t *buf) {
    static thread_local char space[65536];
    *buf = uv_buf_init(space, sizeof space);
}

void on_recv(uv_udp_t *h, ssize_t n, const uv_buf_t *buf, const sockaddr *, unsigned) {
    if (n <= 0) return;
    auto *p = static_cast<UdpPath *>(h->data);
    rtc_session_on_transport_packet(p->s, RTC_TRANSPORT_ICE, reinterpret_cast<const uint8_t *>(buf->base), (int)n);
}

int connect_with_udp_path(rtc_session_t *s) {
    // Only a session with no transport yet that has not entered this state gets a path; other
    // calls go straight to the usual handler.
    if (!s->ice && !s->entered) {
        auto *p = new UdpPath();
        p->t.send = path_send;
        p->t.destroy = path_destroy;
        p->t.user = p;
        p->s = s;
        p->rng.seed((uint64_t)kova_p2p_misc_rand_u32());
        p->udp = static_cast<uv_udp_t *>(calloc(1, sizeof(uv_udp_t)));
        uv_udp_init(&s->ctx->loop, p->udp);
        p->udp->data = p;
        int rc = uv_udp_bind(p->udp, reinterpret_cast<const sockaddr *>(&g_cfg.local), UV_UDP_REUSEADDR);
        if (rc == 0) rc = uv_udp_recv_start(p->udp, on_alloc, on_recv);
        if (g_cfg.delay_ms) {
            p->timer = static_cast<uv_timer_t *>(calloc(1, sizeof(uv_timer_t)));
            uv_timer_init(&s->ctx->loop, p->timer);
            p->timer->data = p;
            uv_timer_start(p->timer, on_timer, 1, 1);
        }
        rtc_session_attach_transport(s, RTC_TRANSPORT_ICE, &p->t);
        // A failed bind or receive start is reported as status -1, after the attach, so the
        // session learns of it through its transport status.
        rtc_session_on_transport_status(s, RTC_TRANSPORT_ICE, rc == 0 ? 1 : -1);
    }
    return rtc_state_p2p_connect_handler(s);
}

}  // namespace

void udp_path_install(const UdpPathConfig &cfg) {
    g_cfg = cfg;
    rtc_session_set_state_handler(P2P_CONNECT, connect_with_udp_path);
}

uint64_t udp_path_dropped() { return g_dropped; }
uint64_t udp_path_sent() { return g_sent; }

uint16_t udp_path_free_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one, and getsockname reads back
    // which.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}
