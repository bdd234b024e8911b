// MQTT client: the task's state machine, the receive path, publishing with
// QoS-1 tracking, the keep-alive the task keeps itself, and the response and
// acknowledgement timers.
#include "mqtt_client.h"

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "kova_tls.h"
#include "mqtt_client_test_hooks.h"
#include "mqtt_packet.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_msg_queue.h"
#include "uni_network.h"
#include "uni_time.h"

namespace {

enum State { ST_RESOLVE, ST_CONNECT, ST_SEND_CONNECT, ST_WAIT_CONNACK, ST_SEND_SUB, ST_WAIT_SUBACK, ST_ONLINE };

constexpr uint32_t kAckTickMs = 500;
constexpr uint32_t kQos1DefaultTimeoutS = 15;
constexpr uint32_t kBackoffMaxMs = 300000;
constexpr int kNoBufferSpace = -28;
// A QoS-1 message not acknowledged this long after it went asks the broker
// at once whether the connection still carries anything: a ping that must
// be answered within kProbeDeadlineMs, or the connection is taken for dead,
// closed, and what waits for its PUBACK goes again on a new one. A
// connection that died silently (a router restart, a NAT that forgot it)
// then holds a doorbell ring for seconds, not until the keep-alive notices.
constexpr uint64_t kProbeAfterMs = 3000;
constexpr uint32_t kProbeDeadlineMs = 5000;

// A send during which the connection moves none of the station's bytes for
// this long ends the connection, as a probe ping left unanswered does
// (kProbeDeadlineMs): a broker that stops reading (a connection that died
// without a FIN, a window that stays closed) would otherwise hold the
// sender, a timer or the command thread, and everyone behind the send lock,
// for ever. The bound is on progress, not on the packet: a slow link that
// keeps taking bytes (the socket takes more, or the broker acknowledges
// some of what it holds) gets a large packet through, up to the cap below.
constexpr uint32_t kSendBoundMs = kProbeDeadlineMs;
// However it moves, a packet's send ends within this: a broker that takes a
// few bytes just inside each bound would otherwise hold the sender for as
// long as it likes. The packets are a few kilobytes at most; 30 s carries
// such a packet over a link of a few kbit/s, and stays below the 42 s the
// broker has to answer.
std::atomic<uint32_t> g_send_cap_ms{30000};

std::atomic<uint32_t> g_backoff_div{1};
// How long the broker has to answer a CONNECT, SUBSCRIBE or PINGREQ.
std::atomic<uint32_t> g_resp_timeout_ms{42000};
constexpr uint32_t kTlsTimeoutS = 10;  // each read of the TLS handshake
// The TCP connect ends within this, as an HTTP exchange's connect does; the
// failure path's back-off follows.
std::atomic<uint32_t> g_connect_timeout_ms{12000};
std::atomic<mqtt_test_backoff_fn> g_backoff_obs{nullptr};

struct Qos1Slot {
    bool busy = false;
    uint16_t id = 0;
    mqtt_pub_cb cb = nullptr;
    void *arg = nullptr;
    uint64_t sent_ms = 0;  // monotonic, the last send: a wall-clock step does not age a message
    uint32_t timeout = 0;
    std::vector<uint8_t> packet;  // the PUBLISH, sent again after a reconnection
    uint32_t conn = 0;            // the connection its last copy went on; 0 while its publisher sends it
    bool resent = false;          // it went again once already after a reconnection
    uint64_t order = 0;           // publish order: what goes again goes in this order
    bool probed = false;          // its silence has asked a ping on the connection it went on
};

constexpr uint8_t kPublishDup = 0x08;

// Kept until its PUBACK, with no time-out.
bool kept_until_acked(const Qos1Slot &s) {
    return s.timeout == MQTT_QOS1_UNTIL_ACKED || s.timeout == MQTT_QOS1_THIS_CONNECTION;
}

struct Done {
    mqtt_pub_cb cb;
    void *arg;
    op_ret result;
};

}  // namespace

struct mqtt_hand_s {
    mq_broker broker{};
    kova_tls_hander tls = nullptr;
    int use_tls = 0;
    int fd = -1;
    uint32_t addr = 0;
    uint16_t port = 0;
    uint16_t cur_port = 0;
    mqtt_recv_cb recv = nullptr;
    mqtt_event_cb conn = nullptr, disconn = nullptr, pre_conn = nullptr;
    mqtt_deny_cb deny = nullptr;
    mqtt_permit_cb permit = nullptr;
    std::thread task;
    std::atomic<bool> stop{false};
    // send_mu is held by the packet being written; a sender waits for it no
    // longer than its packet's cap (send_on).
    std::mutex state_mu, qos_mu, send_mu;
    // The deadline (monotonic ms) of the send under way: of the packet being
    // written (send_mu), or of the TLS handshake's sends.
    std::atomic<uint64_t> send_deadline_ms{0};
    // The latest the send under way may end, however the connection moves.
    std::atomic<uint64_t> send_cap_ms{0};
    // The station's bytes the broker had acknowledged on the connection when
    // its answer was last waited on or checked, and how many it must have
    // acknowledged to have the last ping (-1: unknown).
    std::atomic<int64_t> acked_at_check{-1}, ping_end{-1};
    // The broker acknowledged some of them during the wait before the last.
    std::atomic<bool> moved_before{false};
    // When the next PINGREQ is due (monotonic ms; 0 while none is: offline,
    // or a ping waits for its answer). The task sends it itself: a busy
    // shared thread never makes it late.
    std::atomic<uint64_t> ping_due_ms{0};
    std::atomic<uint64_t> ping_sent_ms{0};  // monotonic, the last PINGREQ
    uint16_t resp_timer = 0, ack_timer = 0;
    std::atomic<uint64_t> last_recv_ms{0};  // monotonic
    State state = ST_RESOLVE;
    std::atomic<int> online{0};
    bool send_enabled = false;
    std::vector<std::string> hosts;
    uint8_t host_idx = 0;
    uint8_t deny_cnt = 0;
    std::string topic1, topic2;
    std::vector<uint8_t> buf;
    size_t filled = 0, consumed = 0;
    size_t skip = 0;  // bytes of a packet too large to take, still to be read past
    uint32_t qos1_timeouts = 0;
    Qos1Slot slots[MQTT_QOS1_SLOTS];
    std::atomic<uint32_t> fail_cnt{0};
    std::atomic<uint32_t> resp_misses{0};
    uint16_t keep_alive = 60;
    std::atomic<uint32_t> connects{0};
    uint32_t conn_gen = 0;    // the connection the sends go on (send_mu; written by the task)
    uint32_t resent_gen = 0;  // the connection whose unacknowledged messages were sent again (qos_mu)
    uint64_t next_order = 0;  // qos_mu
    // When each PINGREQ not answered yet went, oldest first (qos_mu): the
    // broker answers them in order, so each PINGRESP tells which it answers.
    std::deque<uint64_t> pings_out;
    // A ping asked by an unacknowledged message waits for its answer: its
    // first miss closes the connection.
    std::atomic<bool> probing{false};
    // The connection answered the broker's way since it came online (a
    // PUBACK or a PINGRESP): it carried traffic, then died.
    std::atomic<bool> answered{false};
    // The probe found a connection that had answered dead: the next one is
    // opened at once, without the back-off of a failing connect.
    std::atomic<bool> reconnect_now{false};
};

namespace {

void call_done(const std::vector<Done> &done) {
    for (const Done &d : done)
        if (d.cb) d.cb(d.result, d.arg);
}

// The station's bytes the connection holds that the broker has not
// acknowledged yet (-1 when unknown).
int unacked_bytes(int fd) {
    int q = 0;
    return ::ioctl(fd, SIOCOUTQ, &q) == 0 ? q : -1;
}

// The station's bytes the broker has acknowledged on the connection so far
// (-1 when unknown). It only grows, whatever is written meanwhile.
int64_t acked_bytes(int fd) {
    tcp_info ti{};
    socklen_t n = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n) != 0 ||
        n < offsetof(tcp_info, tcpi_bytes_acked) + sizeof ti.tcpi_bytes_acked)
        return -1;
    return static_cast<int64_t>(ti.tcpi_bytes_acked);
}

// The connection moved bytes: the send's deadline is one bound from now,
// never past its cap.
void moved(mqtt_hand_s *h) {
    const uint64_t next = std::min(board_monotonic_ms() + kSendBoundMs, h->send_cap_ms.load());
    uint64_t cur = h->send_deadline_ms.load();
    while (cur < next && !h->send_deadline_ms.compare_exchange_weak(cur, next)) {
    }
}

// Writes what the socket takes before the send's deadline: >0 bytes, -1
// failure, errno ETIMEDOUT when the connection moved nothing within the
// bound. The socket stays in blocking mode; each send only takes what fits.
// While the socket's buffer is full, the broker acknowledging any of it
// counts as the connection moving: the socket only reports room once a
// good part of its buffer has gone, which on a slow link takes longer than
// the bound.
int send_until(mqtt_hand_s *h, const void *b, size_t len) {
    int64_t acked = -1;
    for (;;) {
        const ssize_t n = ::send(h->fd, b, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) moved(h);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        const int64_t a = acked_bytes(h->fd);
        if (acked >= 0 && a > acked) moved(h);
        acked = a;
        const uint64_t now = board_monotonic_ms();
        const uint64_t deadline = h->send_deadline_ms.load();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{h->fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, 200))) < 0 && errno != EINTR) return -1;
    }
}

// The TLS layer's send: bounded as every plain send is. It never asks the
// layer to try again: it waits for room itself, up to the same deadline.
int raw_send(void *ctx, const unsigned char *b, size_t len) {
    auto *h = static_cast<mqtt_hand_s *>(ctx);
    const int n = send_until(h, b, len);
    return n < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : n;
}

// The station's bytes on the open connection the broker has acknowledged
// (-1: no connection, or unknown).
int64_t conn_acked(mqtt_hand_s *h) {
    std::lock_guard<std::mutex> lk(h->state_mu);
    return h->fd >= 0 ? acked_bytes(h->fd) : -1;
}

// A ping went: the broker has it once it acknowledged every byte written
// so far.
void note_ping_end(mqtt_hand_s *h) {
    std::lock_guard<std::mutex> lk(h->state_mu);
    const int64_t acked = h->fd >= 0 ? acked_bytes(h->fd) : -1;
    const int held = h->fd >= 0 ? unacked_bytes(h->fd) : -1;
    h->acked_at_check = acked;
    h->moved_before = false;
    h->ping_end = acked >= 0 && held >= 0 ? acked + held : -1;
}

// Ends the connection from another thread than the task: only the socket is
// shut; the task sees the failure and tears the session down itself.
void shut_socket(mqtt_hand_s *h) {
    std::lock_guard<std::mutex> lk(h->state_mu);
    if (h->fd >= 0) ::shutdown(h->fd, SHUT_RDWR);
}

int raw_recv(void *ctx, unsigned char *b, size_t len) {
    auto *h = static_cast<mqtt_hand_s *>(ctx);
    int n = unw_recv(h->fd, b, static_cast<uint32_t>(len));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return MBEDTLS_ERR_SSL_WANT_READ;
    return n;
}

// Writes one whole packet on the open connection and names that connection.
// The packet's cap counts from when it was asked: a sender queued behind
// others on a slow link gives up once it has waited that long, without
// touching the connection, which still carries the packet under way.
int send_on(mqtt_hand_s *h, const uint8_t *data, uint32_t len, uint32_t *conn) {
    const uint64_t asked = board_monotonic_ms();
    const uint64_t cap = asked + g_send_cap_ms.load();
    std::unique_lock<std::mutex> lk(h->send_mu, std::try_to_lock);
    for (;;) {
        if (board_monotonic_ms() >= cap) {
            PR_ERR("mqtt send: the sends before it held the connection for the %u ms a packet may take: given up",
                   g_send_cap_ms.load());
            errno = ETIMEDOUT;
            return -1;
        }
        if (lk.owns_lock()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lk.try_lock();
    }
    if (!h->send_enabled) {
        PR_ERR("mqtt is close. should not be here....");
        return -1;
    }
    if (conn) *conn = h->conn_gen;
    // Each time the connection moves bytes the deadline moves on (send_until),
    // up to the packet's cap.
    h->send_cap_ms = cap;
    h->send_deadline_ms = std::min(board_monotonic_ms() + kSendBoundMs, cap);
    uint32_t done = 0;
    while (done < len) {
        errno = 0;
        int n = h->tls ? kova_tls_write(h->tls, data + done, len - done) : send_until(h, data + done, len - done);
        if (n <= 0) {
            if (board_monotonic_ms() >= h->send_deadline_ms.load() || errno == ETIMEDOUT) {
                // The broker stopped reading: the connection is taken for
                // lost, and the task connects again as after any loss.
                if (board_monotonic_ms() >= h->send_cap_ms.load())
                    PR_ERR("mqtt send: %u of %u bytes taken within the %u ms a packet may take: the connection is closed",
                           done, len, g_send_cap_ms.load());
                else
                    PR_ERR("mqtt send: %u of %u bytes taken, none moved within %u ms: the connection is closed", done,
                           len, kSendBoundMs);
                shut_socket(h);
            }
            return n == 0 ? -1 : n;
        }
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int>(len);
}

// The codec's send operation: every packet goes through here.
int mq_send(void *socket_info, const uint8_t *data, uint32_t len) {
    auto *h = static_cast<mqtt_hand_s *>(socket_info);
    return h ? send_on(h, data, len, nullptr) : -1;
}

// Sleeps in short steps so that a release is not held up.
void pause_ms(mqtt_hand_s *h, uint32_t ms) {
    for (uint32_t t = 0; t < ms && !h->stop.load(); t += 50) board_sleep_ms(std::min<uint32_t>(50, ms - t));
}

void send_ping(mqtt_hand_s *h, uint32_t deadline_ms = 0) {
    const uint64_t now = board_monotonic_ms();
    h->ping_sent_ms = now;
    {
        std::lock_guard<std::mutex> lk(h->qos_mu);
        h->pings_out.push_back(now);
    }
    // Misses go on counting until a PINGRESP. The short deadline of a ping
    // asked by an unacknowledged message is never put off by another ping.
    if (deadline_ms != 0 || !h->probing.load())
        sys_start_timer(h->resp_timer, deadline_ms ? deadline_ms : g_resp_timeout_ms.load(), 0);
    for (int i = 0; i < 3; ++i) {
        int r = mq_pkt_ping(&h->broker);
        if (r >= 0) {
            note_ping_end(h);
            return;
        }
        if (r != kNoBufferSpace) {
            PR_ERR("mqtt_ping error,errno:%d", r);
            return;
        }
    }
}

// The next PINGREQ one keep-alive from now.
void schedule_ping(mqtt_hand_s *h) { h->ping_due_ms = board_monotonic_ms() + h->keep_alive * 1000ull; }

// On the task, before each read while online: the ping that is due goes.
// While a ping asked by an unacknowledged message waits for its answer, the
// keep-alive's waits too: that answer schedules it, and its own longer
// deadline would put off the short one the message waits on.
void ping_if_due(mqtt_hand_s *h) {
    const uint64_t due = h->ping_due_ms.load();
    if (due == 0 || board_monotonic_ms() < due) return;
    if (h->probing.load()) {
        schedule_ping(h);  // reads wait on no due time that has passed
        return;
    }
    h->ping_due_ms = 0;  // the PINGRESP schedules the next
    PR_DEBUG("mqtt_ping -->>");
    send_ping(h);
    PR_DEBUG("mqtt_ping <<--");
}

// Online, a first missed PINGRESP is tolerated and the ping goes again; a
// second one in a row ends the connection. Before the session is online a
// missed CONNACK or SUBACK ends it at once: the broker accepted TCP and stays
// silent, and only a new connection after the back-off can help.
// A ping asked by an unacknowledged message gets no second chance: the
// message waits on it.
// Online, a ping still behind the station's own bytes on a slow link is not
// missed while the broker keeps acknowledging them (during this wait or the
// one before: on a link of a few kbit/s one segment takes longer than a
// probe's wait): the wait starts again, up to one whole wait after the
// broker has the ping. However slowly the broker goes on acknowledging
// them, the answer is waited for no longer than the ping's own wait and
// the time a packet may take (g_send_cap_ms) after the ping went.
void resp_timer_cb(uint16_t, void *arg) {
    auto *h = static_cast<mqtt_hand_s *>(arg);
    if (h->online.load()) {
        const int64_t acked = conn_acked(h);
        const int64_t before = h->acked_at_check.exchange(acked);
        const int64_t end = h->ping_end.load();
        const bool moved = acked >= 0 && before >= 0 && acked > before;
        const bool moved_before = h->moved_before.exchange(moved);
        const uint64_t wait = h->probing.load() ? kProbeDeadlineMs : g_resp_timeout_ms.load();
        const uint64_t last = h->ping_sent_ms.load() + wait + g_send_cap_ms.load();
        const uint64_t now = board_monotonic_ms();
        if (acked >= 0 && before >= 0 && end >= 0 && before < end && (moved || moved_before)) {
            if (now < last) {
                PR_WARN("no answer yet; the broker still takes the bytes before the ping (%lld to go): the wait goes on",
                        static_cast<long long>(end - acked));
                sys_start_timer(h->resp_timer, static_cast<uint32_t>(std::min<uint64_t>(wait, last - now)), 0);
                return;
            }
            PR_WARN("no answer within the ping's wait and the time a packet may take: the wait ends");
        }
    }
    uint32_t n = ++h->resp_misses;
    PR_WARN("respond timeout [cnt:%u]-->>", n);
    if (h->probing.load()) {
        PR_WARN("the broker did not answer the ping asked by an unacknowledged message: the connection is dead");
        h->reconnect_now = h->answered.exchange(false);
        shut_socket(h);
    } else if (!h->online.load() || n >= 2) {
        shut_socket(h);
    } else {
        send_ping(h);
    }
}

// Arms the response timer for a new wait; its misses count from zero.
void start_wait(mqtt_hand_s *h) {
    h->resp_misses = 0;
    sys_start_timer(h->resp_timer, g_resp_timeout_ms.load(), 0);
}

// The awaited answer came: the wait and its misses end.
void end_wait(mqtt_hand_s *h) {
    sys_stop_timer(h->resp_timer);
    h->resp_misses = 0;
}

// A third acknowledgement in a row not come on the connection that is up
// asks the broker whether it still hears us: a ping, whose answer keeps the
// connection (only the acknowledgements were lost) and whose second miss in
// a row ends it. Closing a connection whose broker answers would hold every
// message, a doorbell ring too, for the whole back-off and reconnection.
void ack_timer_cb(uint16_t, void *arg) {
    auto *h = static_cast<mqtt_hand_s *>(arg);
    std::vector<Done> done;
    bool probe = false;
    {
        std::lock_guard<std::mutex> lk(h->qos_mu);
        const uint64_t now = board_monotonic_ms();
        for (Qos1Slot &s : h->slots) {
            if (!s.busy || kept_until_acked(s) || now - s.sent_ms < uint64_t{s.timeout} * 1000u)
                continue;
            PR_WARN("qos1 package timeout. cnt:%u", h->qos1_timeouts + 1);
            // Only silence on the connection that is up now says it is dead.
            const bool this_conn = h->online.load() && s.conn == h->resent_gen;
            done.push_back({s.cb, s.arg, OPRT_MQTT_QOS1_TIMEOUT});
            s = Qos1Slot{};
            if (this_conn && ++h->qos1_timeouts > 2) {
                h->qos1_timeouts = 0;
                probe = true;
            }
            break;  // one per tick
        }
    }
    bool urgent = false;  // a message waits too long for its PUBACK
    {
        std::lock_guard<std::mutex> lk(h->qos_mu);
        const uint64_t now = board_monotonic_ms();
        if (h->online.load() && !h->probing.load()) {
            for (Qos1Slot &s : h->slots) {
                if (!s.busy || s.probed || s.conn == 0 || s.conn != h->resent_gen || now - s.sent_ms < kProbeAfterMs)
                    continue;
                s.probed = true;
                urgent = true;
            }
        }
    }
    call_done(done);  // outside the table lock: a callback may publish
    if (urgent) {
        // Asked at once, whatever ping is under way: its answer (or the
        // silence) is due within the short deadline.
        PR_WARN("a qos1 message is not acknowledged after %llu ms: is the connection alive?",
                static_cast<unsigned long long>(kProbeAfterMs));
        h->probing = true;
        h->resp_misses = 0;
        send_ping(h, kProbeDeadlineMs);
    } else if (probe && !IsThisSysTimerRun(h->resp_timer)) {
        h->resp_misses = 0;
        send_ping(h);
    }
}

// After the SUBACK of a new connection: every QoS-1 message still waiting
// for its PUBACK goes again, marked as a duplicate, in the order it was
// first published, and its time-out starts again. Messages whose publisher
// is still sending them are its own. A message with a time-out goes again
// once at most: one that already did is given up (its completion says it
// was not acknowledged), so that a path losing the acknowledgements does
// not deliver it again and again. One kept until acknowledged goes again
// on each new connection until its PUBACK: a connection that lives on
// while its PUBACK is lost frees it once the broker answered what went
// after it, so it is not delivered again and again either.
void resend_unacknowledged(mqtt_hand_s *h) {
    uint32_t gen;
    {
        std::lock_guard<std::mutex> lk(h->send_mu);
        gen = h->conn_gen;
    }
    std::vector<std::vector<uint8_t>> again;
    std::vector<Done> done;
    std::vector<Done> replaced;  // told after what goes again went
    {
        std::lock_guard<std::mutex> lk(h->qos_mu);
        h->resent_gen = gen;
        const uint64_t now = board_monotonic_ms();
        std::vector<Qos1Slot *> order;
        for (Qos1Slot &s : h->slots)
            if (s.busy && s.conn != 0 && s.conn != gen) order.push_back(&s);
        std::sort(order.begin(), order.end(), [](const Qos1Slot *a, const Qos1Slot *b) { return a->order < b->order; });
        for (Qos1Slot *sp : order) {
            Qos1Slot &s = *sp;
            if (s.resent && s.timeout != MQTT_QOS1_UNTIL_ACKED) {
                PR_WARN("qos1 message %u not acknowledged after it went again: given up", s.id);
                done.push_back({s.cb, s.arg, OPRT_MQTT_QOS1_TIMEOUT});
                s = Qos1Slot{};
                continue;
            }
            if (s.timeout == MQTT_QOS1_THIS_CONNECTION) {
                PR_NOTICE("qos1 message %u not acknowledged on the connection it went on: its publisher's again", s.id);
                replaced.push_back({s.cb, s.arg, OPRT_MQTT_CONN_REPLACED});
                s = Qos1Slot{};
                continue;
            }
            PR_NOTICE("qos1 message %u not acknowledged: sent again", s.id);
            s.packet[0] |= kPublishDup;
            s.conn = gen;
            s.sent_ms = now;
            s.resent = true;
            s.probed = false;
            again.push_back(s.packet);
        }
    }
    call_done(done);  // outside the table lock: a callback may publish
    // A send that fails (also one that gave up waiting for the sends ahead
    // of it) ends the connection: what did not go, goes on the next one, and
    // the read fails next.
    for (const std::vector<uint8_t> &p : again)
        if (send_on(h, p.data(), static_cast<uint32_t>(p.size()), nullptr) < 0) {
            shut_socket(h);
            break;
        }
    // What its publisher sends anew goes after what went again.
    call_done(replaced);
}

// Completes every tracked message with -926 (the handle goes).
void fail_pending(mqtt_hand_s *h) {
    std::vector<Done> done;
    {
        std::lock_guard<std::mutex> lk(h->qos_mu);
        for (size_t i = 0; i < MQTT_QOS1_SLOTS; ++i) {
            if (!h->slots[i].busy) continue;
            PR_NOTICE("reset use table:%zu", i);
            done.push_back({h->slots[i].cb, h->slots[i].arg, OPRT_MQTT_QOS1_TIMEOUT});
            h->slots[i] = Qos1Slot{};
        }
    }
    call_done(done);
}

void close_session(mqtt_hand_s *h) {
    PR_NOTICE("close mqtt");
    {
        std::lock_guard<std::mutex> lk(h->send_mu);
        h->send_enabled = false;
    }
    const bool was_online = h->state == ST_ONLINE;
    bool had_tcp;
    {
        std::lock_guard<std::mutex> lk(h->state_mu);
        h->online = 0;
        h->filled = h->consumed = h->skip = 0;
        had_tcp = h->fd >= 0;
        if (had_tcp) {
            ::shutdown(h->fd, SHUT_RDWR);
            if (h->tls) kova_tls_disconnect(h->tls);
            h->tls = nullptr;
            ::close(h->fd);
            h->fd = -1;
        }
    }
    h->ping_due_ms = 0;
    h->ping_end = -1;
    sys_stop_timer(h->resp_timer);
    h->probing = false;
    {
        std::lock_guard<std::mutex> lk(h->qos_mu);
        h->pings_out.clear();
    }
    if (was_online && h->disconn) h->disconn();
    h->state = had_tcp ? ST_CONNECT : ST_RESOLVE;
}

void failure_path(mqtt_hand_s *h) {
    unw_clear_all_dns_cache();
    PR_ERR("MQ_EXIT_ERR : mqtt close");
    close_session(h);
    // A working path that died silently (a router restart, a NAT that forgot
    // it) is no failing broker: what waits for its PUBACK goes on a new
    // connection at once. A broker that takes connections and then says
    // nothing never answered one, and backs off as a failure does.
    if (h->reconnect_now.exchange(false)) {
        PR_NOTICE("mqtt connection found dead: connecting again at once");
        return;
    }
    const uint32_t fail = ++h->fail_cnt;
    uint32_t ms = uni_system_random_u32() % (fail * 1000 + 5000) + 1000;
    ms = std::min(ms, kBackoffMaxMs);
    PR_NOTICE("mqtt fail_cnt:%u and sleeptime:%u ms", fail, ms);
    if (mqtt_test_backoff_fn obs = g_backoff_obs.load()) obs(fail, ms);
    pause_ms(h, ms / g_backoff_div.load());
}

// Reads more bytes into the buffer: >0 bytes, 0 nothing yet (TLS read
// time-out: read again), <0 failure.
int fill(mqtt_hand_s *h, size_t need_total) {
    if (h->consumed > 0) {
        std::memmove(h->buf.data(), h->buf.data() + h->consumed, h->filled - h->consumed);
        h->filled -= h->consumed;
        h->consumed = 0;
    }
    if (h->buf.size() < std::max<size_t>(need_total, MQTT_RECV_BUF)) h->buf.resize(std::max<size_t>(need_total, MQTT_RECV_BUF));
    const size_t space = h->buf.size() - h->filled;
    int n;
    // Online, a read waits no longer than the next ping is due.
    const uint64_t due = h->ping_due_ms.load();
    if (h->tls) {
        n = kova_tls_read_until(h->tls, h->buf.data() + h->filled, static_cast<uint32_t>(space), due);
        if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_TIMEOUT) return 0;
    } else {
        if (due != 0) {
            const uint64_t now = board_monotonic_ms();
            pollfd p{h->fd, POLLIN, 0};
            const int ready = now >= due ? 0 : ::poll(&p, 1, static_cast<int>(due - now));
            if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
        }
        do n = unw_recv(h->fd, h->buf.data() + h->filled, static_cast<uint32_t>(space));
        while (n < 0 && (errno == EINTR || errno == EAGAIN) && !h->stop.load());
    }
    if (n <= 0) {
        PR_ERR("__mq_recv err op_ret:%d recv_len:%d", n < 0 ? n : -1, n);
        return -1;
    }
    h->filled += static_cast<size_t>(n);
    h->last_recv_ms = board_monotonic_ms();
    return n;
}

// The total size of the packet at the front once its length bytes are
// there; 0 while they are not; -1 when it is malformed.
long packet_size(const uint8_t *p, size_t avail) {
    uint32_t rem = 0;
    for (size_t i = 1; i < 5; ++i) {
        if (i >= avail) return 0;
        rem |= static_cast<uint32_t>(p[i] & 0x7F) << (7 * (i - 1));
        if (!(p[i] & 0x80)) return static_cast<long>(1 + i + rem);
    }
    return -1;
}

// The next whole packet: 1 and its place, 0 after a TLS time-out, -1 failure.
// A packet larger than the client takes is read past as it comes (never
// kept) and refused: the connection stays.
int next_packet(mqtt_hand_s *h, size_t &at, size_t &len) {
    for (;;) {
        if (h->skip > 0) {
            const size_t n = std::min(h->skip, h->filled - h->consumed);
            h->consumed += n;
            h->skip -= n;
            if (h->skip > 0) {
                const int r = fill(h, 0);
                if (r <= 0) return r;
                continue;
            }
        }
        const size_t avail = h->filled - h->consumed;
        long size = packet_size(h->buf.data() + h->consumed, avail);
        if (size < 0) {
            PR_ERR("__mq_conn_recv err:%d", -1);
            return -1;
        }
        if (size > MQTT_PKT_MAX) {
            PR_ERR("a packet of %ld bytes (type %d) is larger than the %d taken: read past and refused", size,
                   MQ_PKT_TYPE(h->buf.data() + h->consumed), MQTT_PKT_MAX);
            h->skip = static_cast<size_t>(size);
            continue;
        }
        if (size > 0 && static_cast<size_t>(size) <= avail) {
            if (mq_pkt_check(h->buf.data() + h->consumed, static_cast<uint32_t>(size)) != size) {
                PR_ERR("malformed packet of %ld bytes", size);
                return -1;
            }
            at = h->consumed;
            len = static_cast<size_t>(size);
            h->consumed += len;
            return 1;
        }
        int r = fill(h, size > 0 ? static_cast<size_t>(size) : 0);
        if (r <= 0) return r;
    }
}

bool topic_matches(const mqtt_hand_s *h, const uint8_t *topic, uint16_t tlen) {
    for (const std::string *t : {&h->topic1, &h->topic2})
        if (!t->empty() && t->size() == tlen && strncasecmp(t->c_str(), reinterpret_cast<const char *>(topic), tlen) == 0)
            return true;
    return false;
}

void on_publish(mqtt_hand_s *h, const uint8_t *p) {
    const uint8_t qos = (p[0] >> 1) & 3;
    if (qos == 2) {
        PR_ERR("do't support qos == 2 publish message");
        return;
    }
    if (qos == 1 && mq_pkt_puback(&h->broker, mq_pkt_msg_id(p)) < 0) {
        PR_ERR("send mqtt publish ack error");
        return;
    }
    const uint8_t *topic = nullptr, *payload = nullptr;
    const uint16_t tlen = mq_pkt_topic_ptr(p, &topic);
    const uint32_t plen = mq_pkt_payload_ptr(p, &payload);
    if (!topic_matches(h, topic, tlen) || plen == 0) return;
    // A copy ends in NUL: the receive buffer itself is never written past.
    std::string copy(reinterpret_cast<const char *>(payload), plen);
    if (h->recv) h->recv(reinterpret_cast<const uint8_t *>(copy.c_str()), plen);
}

// The broker answers in the order it was sent to: once it answered what
// went after a message kept until acknowledged, on the same connection,
// that message's PUBACK was lost on the way and never comes. The message
// reached the broker; its slot is freed and its completion says it was not
// acknowledged. Called with qos_mu held.
void give_up_passed(mqtt_hand_s *h, uint32_t conn, uint64_t answered_sent_ms, std::vector<Done> &done) {
    for (Qos1Slot &s : h->slots) {
        if (!s.busy || !kept_until_acked(s) || s.conn == 0 || s.conn != conn ||
            s.sent_ms >= answered_sent_ms)
            continue;
        PR_WARN("qos1 message %u: what went after it was answered, its PUBACK never comes: given up", s.id);
        done.push_back({s.cb, s.arg, OPRT_MQTT_QOS1_TIMEOUT});
        s = Qos1Slot{};
    }
}

void on_packet(mqtt_hand_s *h, const uint8_t *p) {
    switch (MQ_PKT_TYPE(p)) {
    case MQ_PKT_PUBACK: {
        h->answered = true;
        std::vector<Done> done;
        {
            std::lock_guard<std::mutex> lk(h->qos_mu);
            const uint16_t id = mq_pkt_msg_id(p);
            for (Qos1Slot &s : h->slots) {
                if (!s.busy || s.id != id) continue;
                done.push_back({s.cb, s.arg, OPRT_OK});
                const uint32_t conn = s.conn;
                const uint64_t sent = s.sent_ms;
                s = Qos1Slot{};
                h->qos1_timeouts = 0;
                give_up_passed(h, conn, sent, done);
                break;
            }
        }
        call_done(done);
        break;
    }
    case MQ_PKT_PINGRESP: {
        std::vector<Done> done;
        {
            std::lock_guard<std::mutex> lk(h->qos_mu);
            // The answer to the oldest ping not answered yet: only what went
            // before that ping was passed.
            if (!h->pings_out.empty()) {
                give_up_passed(h, h->resent_gen, h->pings_out.front(), done);
                h->pings_out.pop_front();
            }
        }
        h->probing = false;
        h->answered = true;
        call_done(done);
        h->fail_cnt = h->fail_cnt.load() >> 2;
        PR_DEBUG("ping respond. update fail_cnt:%u", h->fail_cnt.load());
        end_wait(h);
        schedule_ping(h);
        break;
    }
    case MQ_PKT_PUBLISH: on_publish(h, p); break;
    default: PR_WARN("packet type %d not expected online; skipped", MQ_PKT_TYPE(p)); break;
    }
}

int connect_socket(mqtt_hand_s *h) {
    h->online = 0;
    h->answered = false;
    int fd = unw_socket_create(UNW_TRANS_TCP);
    if (fd < 0) {
        PR_ERR("unw_socket_create failed, errno:%d", errno);
        return -701;
    }
    if (unw_set_reuse(fd) != 0 || unw_disable_nagle(fd) != 0 || unw_set_keepalive(fd, 1, 102, 5, 1) != 0) {
        PR_ERR("socket option failed, errno:%d", errno);
        ::close(fd);
        return -702;
    }
    if (unw_connect_timeout(fd, h->addr, h->cur_port, g_connect_timeout_ms.load()) != 0) {
        PR_ERR("tcp connect failed, errno:%d", errno);
        ::close(fd);
        return -703;
    }
    {
        std::lock_guard<std::mutex> lk(h->state_mu);
        h->fd = fd;
    }
    if (h->use_tls) {
        const std::string host = h->hosts[h->host_idx].substr(0, h->hosts[h->host_idx].rfind(':') == std::string::npos
                                                                      ? std::string::npos
                                                                      : h->hosts[h->host_idx].rfind(':'));
        PR_NOTICE("mqtt over TLS is enabled. Host:%s Port:%d", host.c_str(), h->cur_port);
        kova_tls_hander tls = nullptr;
        h->send_deadline_ms = board_monotonic_ms() + 3000ull * kTlsTimeoutS;
        h->send_cap_ms = h->send_deadline_ms.load();
        // The handshake ends within three read time-outs however the
        // broker sends (a trickling one included); the failure path's
        // back-off follows.
        op_ret r = kova_tls_connect_until(&tls, host.c_str(), h->cur_port, 1, h, raw_send, raw_recv, fd, kTlsTimeoutS,
                                          board_monotonic_ms() + 3000ull * kTlsTimeoutS);
        std::lock_guard<std::mutex> lk(h->state_mu);
        h->tls = tls;
        if (r != OPRT_OK) {
            PR_ERR("kova_tls_connect error:%d", r);
            return r;
        }
    }
    std::lock_guard<std::mutex> lk(h->send_mu);
    h->send_enabled = true;
    ++h->conn_gen;
    PR_NOTICE("mqtt socket create success. begin to connect");
    return OPRT_OK;
}

bool resolve(mqtt_hand_s *h) {
    for (; h->host_idx < h->hosts.size(); ++h->host_idx) {
        std::string host = h->hosts[h->host_idx];
        h->cur_port = h->port;
        size_t colon = host.rfind(':');
        if (colon != std::string::npos) {  // "host:port" (test brokers)
            h->cur_port = static_cast<uint16_t>(std::atoi(host.c_str() + colon + 1));
            host.resize(colon);
        }
        uint32_t addr = 0;
        int r = unw_gethostbyname(host.c_str(), &addr);
        if (r == 0) {
            PR_NOTICE("select mqtt host:%s", host.c_str());
            h->addr = addr;
            return true;
        }
        PR_ERR("resolve mqtt host Fail:%s erro:%d", host.c_str(), r);
        if (h->stop.load()) return false;
    }
    h->host_idx = 0;
    return false;
}

// One step of the state machine; false sends the task down the failure path.
bool step(mqtt_hand_s *h) {
    size_t at = 0, len = 0;
    switch (h->state) {
    case ST_RESOLVE:
        // No host resolved: the round counts as a failure and backs off.
        if (!resolve(h)) return false;
        h->state = ST_CONNECT;
        return true;
    case ST_CONNECT: {
        op_ret r = connect_socket(h);
        if (r != OPRT_OK) {
            PR_ERR("mqtt socket connect fail. retry_cnt:%u op_ret:%d errno:%d", h->fail_cnt.load(), r, errno);
            pause_ms(h, 1000);
            return false;
        }
        h->state = ST_SEND_CONNECT;
        return true;
    }
    case ST_SEND_CONNECT:
        start_wait(h);
        if (h->pre_conn) h->pre_conn();
        if (mq_pkt_connect(&h->broker) < 0) return false;
        h->state = ST_WAIT_CONNACK;
        return true;
    case ST_WAIT_CONNACK: {
        int r = next_packet(h, at, len);
        if (r == 0) return true;
        if (r < 0) return false;
        const uint8_t *p = h->buf.data() + at;
        if (MQ_PKT_TYPE(p) != MQ_PKT_CONNACK) {
            PR_ERR("msg_ack_type:%d.recv:%d", MQ_PKT_CONNACK, MQ_PKT_TYPE(p));
            return false;
        }
        if (len < 4 || p[3] != 0) {
            PR_ERR("mqtt connect respond err data:%d", len >= 4 ? p[3] : -1);
            ++h->deny_cnt;
            if (h->deny) h->deny(h->deny_cnt);
            return false;
        }
        h->deny_cnt = 0;
        end_wait(h);
        h->state = ST_SEND_SUB;
        return true;
    }
    case ST_SEND_SUB: {
        start_wait(h);
        const char *topics[2] = {h->topic1.c_str(), h->topic2.c_str()};
        uint16_t id = 0;
        PR_NOTICE("mqtt socket connect success. begin to subscribe \n");
        int r;
        {
            // Publishers take ids under the same lock: no id is handed out twice.
            std::lock_guard<std::mutex> lk(h->qos_mu);
            r = mqtt_multi_topics_subscribe(&h->broker, h->topic2.empty() ? 1 : 2, topics, &id);
        }
        if (r < 0) {
            PR_ERR("ret:%d.", r);
            return false;
        }
        h->state = ST_WAIT_SUBACK;
        return true;
    }
    case ST_WAIT_SUBACK: {
        int r = next_packet(h, at, len);
        if (r == 0) return true;
        if (r < 0) return false;
        if (MQ_PKT_TYPE(h->buf.data() + at) != MQ_PKT_SUBACK) {
            PR_ERR("msg_ack_type:%d.recv:%d", MQ_PKT_SUBACK, MQ_PKT_TYPE(h->buf.data() + at));
            return false;
        }
        end_wait(h);
        schedule_ping(h);
        PR_NOTICE("mqtt subscribe success");
        h->state = ST_ONLINE;
        // What waited for its PUBACK goes first: nothing published once the
        // session shows online overtakes it.
        resend_unacknowledged(h);
        h->online = 1;
        ++h->connects;
        if (h->conn) h->conn();
        if (!IsThisSysTimerRun(h->ack_timer)) sys_start_timer(h->ack_timer, kAckTickMs, 1);
        return true;  // bytes behind the SUBACK stay for the online step
    }
    case ST_ONLINE: {
        ping_if_due(h);
        int r = next_packet(h, at, len);
        if (r == 0) return true;
        if (r < 0) return false;
        on_packet(h, h->buf.data() + at);
        return true;
    }
    }
    return false;
}

void task(mqtt_hand_s *h) {
    bool skip_permit = false;
    while (!h->stop.load()) {
        if (h->permit && !skip_permit) {
            int p = h->permit();
            if (p == 0) {
                PR_NOTICE("mqtt task is not permit to execute. random sleep..");
                pause_ms(h, (uni_system_random_u32() % (h->fail_cnt.load() * 1000 + 5000) + 1000) / g_backoff_div.load());
                continue;
            }
            if (p == -1) {
                PR_NOTICE("mqtt task is not permit to execute. short sleep..");
                pause_ms(h, 1000);
                continue;
            }
        }
        const State before = h->state;
        if (!step(h)) {
            if (h->stop.load()) break;
            failure_path(h);
        }
        skip_permit = before == ST_ONLINE && h->state == ST_ONLINE;
    }
    close_session(h);
}

}  // namespace

extern "C" op_ret create_mqtt_hand(const char *const *hosts, uint8_t host_num, uint16_t port, int tls,
                                   const mqtt_texts *t, uint16_t keep_alive_s, mqtt_recv_cb recv, mqtt_hand *out) {
    if (!recv || !t || !out || !t->topic || !t->client_id || !t->username || !hosts || host_num == 0) {
        PR_ERR("Input in invalid");
        return OPRT_INVALID_PARM;
    }
    auto *h = new (std::nothrow) mqtt_hand_s;
    if (!h) return OPRT_MALLOC_FAILED;
    // The password is a secret: only its presence is logged.
    PR_DEBUG("topic:%s client_id:%s user_name:%s passwd:%s", t->topic, t->client_id, t->username,
             t->password && *t->password ? "****" : "");
    h->topic1 = t->topic;
    for (uint8_t i = 0; i < host_num; ++i) h->hosts.emplace_back(hosts[i] ? hosts[i] : "");
    h->port = port;
    h->use_tls = tls ? 1 : 0;
    h->recv = recv;
    h->buf.resize(MQTT_RECV_BUF);
    op_ret r = cmmod_init();
    if (r == OPRT_OK) r = sys_add_timer(resp_timer_cb, h, &h->resp_timer);
    if (r == OPRT_OK) r = sys_add_timer(ack_timer_cb, h, &h->ack_timer);
    if (r != OPRT_OK) {
        release_mqtt_hand(h);
        return r;
    }
    mq_pkt_init(&h->broker, t->client_id);
    mq_pkt_set_auth(&h->broker, t->username, t->password ? t->password : "");
    h->keep_alive = keep_alive_s ? keep_alive_s : 60;
    mq_pkt_set_alive(&h->broker, h->keep_alive);
    h->broker.send = mq_send;
    // Set once: every packet goes through send_on, which refuses it while no
    // connection is open. Senders on any thread read it without a lock.
    h->broker.socket_info = h;
    *out = h;
    return OPRT_OK;
}

extern "C" op_ret mqtt_client_reg_cbs(mqtt_hand h, mqtt_event_cb conn, mqtt_event_cb disconn, mqtt_deny_cb deny,
                                      mqtt_permit_cb permit, mqtt_event_cb pre_conn) {
    if (!h) return OPRT_INVALID_PARM;
    h->conn = conn;
    h->disconn = disconn;
    h->deny = deny;
    h->permit = permit;
    h->pre_conn = pre_conn;
    return OPRT_OK;
}

extern "C" op_ret mqtt_client_set_auth(mqtt_hand h, const char *username, const char *password) {
    if (!h) return OPRT_INVALID_PARM;
    // A text that is not given (or empty) keeps the one stored.
    mq_pkt_set_auth(&h->broker, username, password);
    return OPRT_OK;
}

extern "C" op_ret mqtt_client_start(mqtt_hand h, const char *name) {
    if (!h) return OPRT_INVALID_PARM;
    if (h->task.joinable()) return OPRT_OK;
    h->task = std::thread([h] { task(h); });
    if (name) pthread_setname_np(h->task.native_handle(), std::string(name).substr(0, 15).c_str());
    return OPRT_OK;
}

extern "C" int mqtt_get_online(mqtt_hand h) { return h ? h->online.load() : 0; }

extern "C" op_ret mqtt_publish_async(mqtt_hand h, const char *topic, uint8_t qos, const uint8_t *data, uint32_t len,
                                     uint32_t timeout_s, mqtt_pub_cb cb, void *arg) {
    if (!h || !data || !topic || len == 0 || qos > 1) return OPRT_INVALID_PARM;
    if (qos == 0) {
        int r = mq_pkt_publish(&h->broker, topic, data, len, 0, 0, 0);
        if (r < 0) {
            PR_ERR("mqtt_pub_msg_with_qos ret:%d", r);
            return OPRT_COM_ERROR;
        }
        return OPRT_OK;
    }
    if (!cb) {
        // Untracked: nobody waits for its PUBACK.
        uint16_t id = 0;
        {
            std::lock_guard<std::mutex> lk(h->qos_mu);
            mq_pkt_next_msg_id(&h->broker, 1, &id);
        }
        int r = mq_pkt_publish(&h->broker, topic, data, len, 0, 1, id);
        if (r < 0) {
            PR_ERR("mqtt_pub_msg_with_qos ret:%d errno:%d", r, errno);
            return r;
        }
        return OPRT_OK;
    }
    const int32_t need = mq_ser_publish(topic, data, len, 0, 1, 1, nullptr, 0);
    if (need < 0) return need;
    std::vector<uint8_t> packet(static_cast<size_t>(need));
    uint16_t id = 0;
    int slot = -1;
    {
        std::lock_guard<std::mutex> lk(h->qos_mu);
        for (int i = 0; i < MQTT_QOS1_SLOTS && slot < 0; ++i)
            if (!h->slots[i].busy) slot = i;
        if (slot < 0) {
            // Refused before sending: a message the caller is told failed
            // never reaches the broker.
            PR_ERR("can't find  free mqmde");
            return OPRT_COM_ERROR;
        }
        mq_pkt_next_msg_id(&h->broker, 1, &id);
        mq_ser_publish(topic, data, len, 0, 1, id, packet.data(), static_cast<uint32_t>(packet.size()));
        h->slots[slot] = Qos1Slot{true, id, cb, arg, board_monotonic_ms(),
                                  timeout_s ? timeout_s : kQos1DefaultTimeoutS, packet, 0};
        h->slots[slot].order = ++h->next_order;
    }
    uint32_t conn = 0;
    const int r = send_on(h, packet.data(), static_cast<uint32_t>(packet.size()), &conn);
    std::unique_lock<std::mutex> lk(h->qos_mu);
    Qos1Slot &s = h->slots[slot];
    // A PUBACK or a time-out completed it meanwhile: the caller hears the
    // outcome from its completion, exactly once.
    if (!s.busy || s.id != id) return OPRT_OK;
    if (r < 0) {
        PR_ERR("mqtt_pub_msg_with_qos ret:%d errno:%d", r, errno);
        s = Qos1Slot{};
        return r;
    }
    s.conn = conn;
    if (h->resent_gen <= conn) return OPRT_OK;
    // It went on a connection that has been replaced, after the new one sent
    // the unacknowledged messages again: it goes again now, or its
    // publisher hears that it must publish it anew.
    if (s.timeout == MQTT_QOS1_THIS_CONNECTION) {
        const Done d{s.cb, s.arg, OPRT_MQTT_CONN_REPLACED};
        s = Qos1Slot{};
        lk.unlock();
        call_done({d});
        return OPRT_OK;
    }
    s.packet[0] |= kPublishDup;
    s.conn = h->resent_gen;
    std::vector<uint8_t> again = s.packet;
    lk.unlock();
    send_on(h, again.data(), static_cast<uint32_t>(again.size()), nullptr);
    return OPRT_OK;
}

extern "C" void mq_disconnect(mqtt_hand h) {
    if (!h) return;
    bool open;
    {
        std::lock_guard<std::mutex> lk(h->send_mu);
        open = h->send_enabled;
    }
    if (open && mq_pkt_disconnect(&h->broker) < 0) {
        PR_ERR("mqtt_disconnect error");
        return;
    }
    h->online = 0;
    board_sleep_ms(500);
}

extern "C" int mqtt_get_socket_fd(mqtt_hand h) {
    if (!h) {
        PR_ERR("NULL input");
        return -1;
    }
    std::lock_guard<std::mutex> lk(h->state_mu);
    return h->fd;
}

extern "C" op_ret mqtt_book_wakeup_topic(mqtt_hand h, const char *topic) {
    if (!h || !topic) return OPRT_INVALID_PARM;
    uint16_t id = 0;
    std::lock_guard<std::mutex> lk(h->qos_mu);  // packet ids are taken under this lock only
    int r = mq_pkt_unsubscribe(&h->broker, h->topic1.c_str(), &id);
    if (r < 0) PR_ERR("unsubscribe %s err %d ", h->topic1.c_str(), r);
    return mq_pkt_subscribe(&h->broker, topic, &id) < 0 ? OPRT_COM_ERROR : OPRT_OK;
}

extern "C" op_ret mqtt_book_additional_topic(mqtt_hand h, const char *topic) {
    if (!h || !topic) return OPRT_INVALID_PARM;
    int last = -1;
    for (std::string *slot : {&h->topic1, &h->topic2}) {
        if (!slot->empty()) continue;
        *slot = topic;
        uint16_t id = 0;
        std::lock_guard<std::mutex> lk(h->qos_mu);  // packet ids are taken under this lock only
        last = mq_pkt_subscribe(&h->broker, topic, &id);
    }
    return last < 0 ? OPRT_COM_ERROR : OPRT_OK;
}

extern "C" op_ret mqtt_add_topic_without_subcribe(mqtt_hand h, const char *topic) {
    if (!h || !topic || !h->topic2.empty()) return OPRT_COM_ERROR;
    h->topic2 = topic;
    PR_DEBUG("add new topic %s ", topic);
    return OPRT_OK;
}

extern "C" void release_mqtt_hand(mqtt_hand h) {
    if (!h) return;
    h->stop = true;
    {
        std::lock_guard<std::mutex> lk(h->state_mu);
        if (h->fd >= 0) ::shutdown(h->fd, SHUT_RDWR);
    }
    if (h->task.joinable()) h->task.join();
    if (h->ack_timer) sys_delete_timer(h->ack_timer);
    if (h->resp_timer) sys_delete_timer(h->resp_timer);
    fail_pending(h);
    delete h;
}

// ---- Test hooks --------------------------------------------------------------------------

void mqtt_test_set_backoff_divisor(uint32_t div) { g_backoff_div = div ? div : 1; }
void mqtt_test_set_backoff_observer(mqtt_test_backoff_fn fn) { g_backoff_obs = fn; }
void mqtt_test_set_resp_timeout_ms(uint32_t ms) { g_resp_timeout_ms = ms ? ms : 42000; }
void mqtt_test_set_send_cap_ms(uint32_t ms) { g_send_cap_ms = ms ? ms : 30000; }
void mqtt_test_set_connect_timeout_ms(uint32_t ms) { g_connect_timeout_ms = ms ? ms : 12000; }
uint32_t mqtt_test_connects(mqtt_hand h) { return h ? h->connects.load() : 0; }
uint32_t mqtt_test_fail_cnt(mqtt_hand h) { return h ? h->fail_cnt.load() : 0; }
