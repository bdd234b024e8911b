/*
 * Runs one client connection to a relay server over TCP or UDP on a libuv loop. A timer calls
 * sock_run, which steps through connect, request, ack and stream; the network callbacks do not
 * change the state but set status fields and kick the timer. Received records go to the handshake
 * codec, the keep-alive clock or, once the handshake is complete, the user's on_data. Destruction
 * is staged: it waits for running callbacks, closes the handles, and frees the record after the
 * last one has reported back. libuv handles are not thread-safe, so calls belong on the loop's
 * thread.
 */
#include "kova_p2p_relay_sock.h"

#include <arpa/inet.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kova_p2p_log.h"
#include "kova_p2p_misc.h"
#include "kova_p2p_relay_sock_test_hooks.h"
#include "kova_p2p_relay_tlv.h"

#define SOCK_SRC "src/relay_sock"

namespace {

// Each of connect, request and ack gets its own 10 seconds, so a handshake can take up to about 30
// before it fails.
constexpr uint32_t kStateTimeoutMs = 10000;
// Pace of sock_run, and so also the resend interval of UDP handshake messages: up to about 200
// requests fit into one state timeout.
constexpr uint32_t kTickMs = 50;
constexpr uint32_t kHeartbeatMs = 1000;
// Ten heartbeat intervals, so several lost heartbeats in a row do not end the connection.
constexpr uint32_t kKeepaliveMs = 10000;
constexpr uint32_t kReadChunk = 1024;
// Also the largest TCP record, header included, that can be received: it must lie in the buffer
// whole before it is handled.
constexpr uint32_t kRxBuf = 4096;
constexpr uint32_t kHandshakeBuf = 1024;
// Leaves 8 bytes for headers around a payload of RELAY_DATA_MAX.
constexpr uint32_t kDataBuf = 2048;
/* Queued TCP bytes above this are logged: the KCP windows bound them. */
constexpr uint32_t kPendingWriteWarn = 512 * 1024;

}  // namespace

// One connection, used for both transports; the fields of the other transport stay zero. It is
// allocated zeroed, which is also the starting value of each status below.
struct relay_sock_t {
    uint32_t udp; /* 0 TCP, 1 UDP */
    int state;
    // 0 until the current state's handler has run once; sock_run clears it at every state change,
    // and enter() sets it.
    uint32_t entered;
    uint64_t state_start;
    uint32_t state_timeout;
    // Handles are allocated separately because libuv uses them until their close callback, which
    // frees them.
    uv_tcp_t *tcp;
    uv_udp_t *udp_handle;
    int fd;
    uv_connect_t *connect_req;
    uv_getaddrinfo_t *resolve_req;
    // 0 while waiting, 1 once reached, -1 after a failure. Callbacks write them and the state
    // handlers read them; keepalive_status only moves from 0 to -1.
    int connect_status, response_status, complete_status, keepalive_status;
    uv_timer_t *timer;
    /* Heartbeat and keep-alive run on the board clock, checked by the state
     * timer, so that a fake clock drives them like the state timeouts. */
    uint64_t next_heartbeat;
    uint64_t keepalive_deadline;
    uint32_t reading;
    relay_session_t relay;
    // Kept apart from relay, which is wiped when the request state is entered and then gets its
    // keys from here.
    uint8_t tlv_key[16];
    uint8_t auth_key[64];
    mbedtls_md_context_t hmac;
    const mbedtls_md_info_t *md_info;
    // Set once the three crypto contexts are initialised; only then may sock_free_now free them.
    uint32_t crypto_ready;
    mbedtls_aes_context aes_enc, aes_dec;
    char random[33];
    kova_p2p_relay_sock_config config;
    void *user_data;
    // Bytes handed to uv_write whose callback has not run yet.
    uint32_t pending_write;
    uint32_t pending_warned;
    uint8_t rx_buf[kRxBuf];
    // Bytes of unfinished records at the front of rx_buf. TCP only: a datagram is used up within
    // its own callback.
    uint32_t rx_len;
    uint32_t write_error;
    kova_p2p_relay_sock_stats stats;
    /* UDP: the server's address; only datagrams from it are taken. */
    struct sockaddr_storage server_addr;
    uint32_t server_addr_set;
    /* Closing: handles and requests still to come back before the record
     * is freed; running > 0 while callbacks of this socket are on the stack. */
    uint32_t destroyed;
    // Counts a pending address lookup and, during closing, each handle. Writes and connects need
    // no count, because libuv calls them back before the close callback of their handle.
    uint32_t open_items;
    uint32_t running;
    // Count only the messages that sock_write accepted.
    uint32_t requests_sent, acks_sent, heartbeats_sent;
};

namespace {

// Indexed by state, as are kNext and kHandlers; a change to the order of the states must be made
// in all three.
const char *kStateNames[] = {"CONNECT", "REQUEST", "ACK", "STREAM", "FAILED"};
/* Next state by {state}{result}: results 0 done, 1 failed, 2 pending; -1 no row. */
const int kNext[5][3] = {
    {RELAY_SOCK_REQUEST, RELAY_SOCK_FAILED, RELAY_SOCK_CONNECT},
    {RELAY_SOCK_ACK, RELAY_SOCK_FAILED, RELAY_SOCK_REQUEST},
    {RELAY_SOCK_STREAM, RELAY_SOCK_FAILED, RELAY_SOCK_ACK},
    {-1, RELAY_SOCK_FAILED, RELAY_SOCK_STREAM},
    {-1, -1, RELAY_SOCK_FAILED},
};

const char *kind(const relay_sock_t *s) { return s->udp ? "udp" : "tcp"; }
const char *KIND(const relay_sock_t *s) { return s->udp ? "UDP" : "TCP"; }

void sock_run(relay_sock_t *s);
void sock_free_now(relay_sock_t *s);

void timer_cb(uv_timer_t *t) { sock_run(static_cast<relay_sock_t *>(t->data)); }

// Makes the timer fire on the next loop iteration and every 50 ms after that. Callbacks use it so
// that the state machine runs at once, but not on their own stack. After a destroy it does
// nothing, because the timer may already be closing.
void kick(relay_sock_t *s) {
    if (s->timer && !s->destroyed) uv_timer_start(s->timer, timer_cb, 0, kTickMs);
}

// Frees a closed handle. The last item to come back also frees the socket, so s must not be used
// after the count reaches 0.
void item_closed(uv_handle_t *h) {
    auto *s = static_cast<relay_sock_t *>(h->data);
    kova_p2p_free(h);
    if (--s->open_items == 0) sock_free_now(s);
}

// A null handle is one that was never created and is skipped. The count is raised before uv_close,
// since item_closed lowers it.
void close_handle(relay_sock_t *s, uv_handle_t *h) {
    if (!h) return;
    h->data = s;
    ++s->open_items;
    uv_close(h, item_closed);
}

/* Entering and leaving a socket's callbacks: a destroy asked for inside
 * them is carried out once the outermost one returns. */
struct Running {
    explicit Running(relay_sock_t *s) : s_(s) { ++s_->running; }
    ~Running();
    relay_sock_t *s_;
};

void sock_close_all(relay_sock_t *s);

// Only the value 1, asked for but not begun, starts the closing; sock_close_all sets 2, so it
// cannot start twice. Closing finishes in later loop iterations, so the record is still there
// while the callback returns.
Running::~Running() {
    if (--s_->running == 0 && s_->destroyed == 1) sock_close_all(s_);
}

// Fills out with n - 1 random characters and a terminator; n must be at least 1. If the configured
// generator fails midway, the whole text is made again by the fallback.
void rand_alnum(relay_sock_t *s, char *out, size_t n) {
    if (!s->config.f_rng) {
        kova_p2p_misc_rand_alnum(out, n);
        return;
    }
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    size_t i = 0;
    unsigned char pool[64];
    while (i + 1 < n) {
        if (s->config.f_rng(s->config.p_rng, pool, sizeof pool) != 0) {
            kova_p2p_misc_rand_alnum(out, n);
            return;
        }
        // 248 is 4 * 62, so taking only the bytes below it gives each character the same chance.
        // Byte 70 yields index 8, the character '8'; byte 250 is skipped. The outer loop draws
        // another pool if too many were skipped.
        for (size_t k = 0; k < sizeof pool && i + 1 < n; ++k)
            if (pool[k] < 248) out[i++] = alphabet[pool[k] % 62];
    }
    out[n - 1] = 0;
}

// Marks every handshake step as failed, so whichever state is current finds a -1 in the field it
// watches.
void set_failed_statuses(relay_sock_t *s) {
    s->connect_status = -1;
    s->response_status = -1;
    s->complete_status = -1;
}

/* ---- writing ---- */

struct WriteReq {
    // Must stay the first member: on_write gets a pointer to it and casts that back to the whole
    // WriteReq.
    uv_write_t req;
    relay_sock_t *sock;
    uint32_t len;
    // Start of the payload, which runs on past the struct in the same allocation.
    uint8_t data[1];
};

// Also runs for writes cancelled by closing. The status is then ignored, but the bytes still leave
// pending_write and the request is still freed.
void on_write(uv_write_t *req, int status) {
    auto *w = reinterpret_cast<WriteReq *>(req);
    relay_sock_t *s = w->sock;
    if (!s->destroyed) {
        if (status < 0) {
            s->write_error = 1;
            P2P_LOGE(SOCK_SRC, "tcp socket write failed\n");
        } else {
            P2P_LOGT(SOCK_SRC, "tcp socket >>> [%4d]\n", (int)w->len);
        }
    }
    s->pending_write -= w->len;
    kova_p2p_free(w);
}

// Returns 0 when the bytes were accepted, not when they arrived. UDP sends at once or not at all:
// if the kernel cannot take the datagram, the libuv error is returned and nothing is queued. TCP
// queues a copy, because callers pass stack buffers and libuv reads the data until on_write.
int sock_write(relay_sock_t *s, const uint8_t *data, uint32_t len) {
    if (s->udp) {
        if (!s->udp_handle || !s->server_addr_set) return -1;
        uv_buf_t b = uv_buf_init(reinterpret_cast<char *>(const_cast<uint8_t *>(data)), len);
        int r = uv_udp_try_send(s->udp_handle, &b, 1, reinterpret_cast<const sockaddr *>(&s->server_addr));
        return r < 0 ? r : 0;
    }
    if (!s->tcp) return -1;
    auto *w = static_cast<WriteReq *>(kova_p2p_zmalloc(sizeof(WriteReq) + len));
    if (!w) return 1001;
    w->sock = s;
    w->len = len;
    memcpy(w->data, data, len);
    uv_buf_t b = uv_buf_init(reinterpret_cast<char *>(w->data), len);
    s->pending_write += len;
    // If uv_write fails at once, on_write will not run, so the count and the request are taken
    // back here.
    int r = uv_write(&w->req, reinterpret_cast<uv_stream_t *>(s->tcp), &b, 1, on_write);
    if (r != 0) {
        s->pending_write -= len;
        kova_p2p_free(w);
        return r;
    }
    // Warns once per congestion. After a warning above 524288 bytes, the queue has to be at 262144
    // or less at a later write before a new warning is possible, so a level that swings around the
    // limit does not flood the log.
    if (s->pending_write > kPendingWriteWarn && !s->pending_warned) {
        s->pending_warned = 1;
        P2P_LOGW(SOCK_SRC, "tcp socket %d has %u bytes queued\n", s->fd, s->pending_write);
    } else if (s->pending_write <= kPendingWriteWarn / 2) {
        s->pending_warned = 0;
    }
    return 0;
}

// A heartbeat is a record header without a body, four bytes. A failed send is not repeated; the
// next one is due a second later.
void send_heartbeat(relay_sock_t *s) {
    uint8_t hb[4];
    uint32_t pos = 0;
    root_tlv_encode_empty(ROOT_TLV_HEARTBEAT, hb, sizeof hb, &pos);
    if (sock_write(s, hb, pos) == 0) ++s->heartbeats_sent;
}

// A failure here changes no status: UDP tries again on the next run, and otherwise the state
// timeout decides. Repeated requests carry the same random text, so the answer to any copy still
// verifies.
void send_request(relay_sock_t *s) {
    uint8_t buf[kHandshakeBuf] = {0};
    uint32_t pos = 0;
    int r = relay_session_send_handshake_request(&s->relay, buf, sizeof buf, &pos);
    if (r != 0) {
        P2P_LOGE(SOCK_SRC, "%s socket encode handshake request failed: %d\n", kind(s), r);
        return;
    }
    if (sock_write(s, buf, pos) == 0) ++s->requests_sent;
}

// Needs the peer texts of the accepted response, which stay in relay until the stream or failed
// state clears them.
void send_ack(relay_sock_t *s) {
    uint8_t buf[kHandshakeBuf] = {0};
    uint32_t pos = 0;
    int r = relay_session_send_handshake_ack(&s->relay, buf, sizeof buf, &pos);
    if (r != 0) {
        P2P_LOGE(SOCK_SRC, "%s socket encode handshake ack failed: %d\n", kind(s), r);
        return;
    }
    if (sock_write(s, buf, pos) == 0) ++s->acks_sent;
}

/* ---- records from the server ---- */

void handle_handshake(relay_sock_t *s, const uint8_t *rec, uint32_t len) {
    // Outside these two states handshake records are dropped: before them relay is not filled in,
    // and after them the result is settled.
    if (s->state != RELAY_SOCK_REQUEST && s->state != RELAY_SOCK_ACK) return;
    int r = relay_session_handle_handshake_msg(&s->relay, rec, len);
    // An unusable record is logged and otherwise ignored; the current state keeps waiting until
    // its timeout.
    if (r == -1) {
        P2P_LOGE(SOCK_SRC, "relay session handle handshake msg fail\n");
        return;
    }
    if (r == RELAY_HS_DUPLICATE) {
        P2P_LOGW(SOCK_SRC, "skip duplicated handshake pkt\n");
        return;
    }
    uint64_t now = kova_p2p_misc_now_ms();
    if (r == RELAY_HS_RESPONSE_OK) {
        s->response_status = 1;
        if (!s->stats.response_time) s->stats.response_time = now;
    } else if (r == RELAY_HS_COMPLETE_OK) {
        // A complete message counts only after an authenticated response; by itself it cannot open
        // the stream.
        if (s->response_status > 0) {
            s->complete_status = 1;
            if (!s->stats.complete_time) s->stats.complete_time = now;
        }
    } else if (r == RELAY_HS_REFUSED) {
        // Seen by the ack state, which then fails at once and does not wait for its timeout.
        s->complete_status = -1;
    }
    kick(s);
}

// Only heartbeats move the deadline; data records do not count as a sign of life.
void handle_heartbeat(relay_sock_t *s) {
    P2P_LOGD(SOCK_SRC, "recv %s heartbeat\n", KIND(s));
    s->keepalive_deadline = kova_p2p_misc_now_ms() + kKeepaliveMs;
}

// The descriptor is a local, and for UDP its bytes lie in rx_buf, which the next datagram
// overwrites, so on_data has to copy what it wants to keep. It may destroy the socket, because the
// read callbacks hold a Running.
void deliver(relay_sock_t *s, const uint8_t *p, uint32_t len) {
    kova_p2p_relay_buf b{p, len};
    if (s->config.on_data) s->config.on_data(s, &b);
}

// rec holds one whole record, header included. Types other than handshake and heartbeat are taken
// as data, and data that comes before the handshake is complete is dropped silently.
void handle_tcp_record(relay_sock_t *s, const uint8_t *rec, uint32_t len, uint16_t type) {
    if (type == ROOT_TLV_HANDSHAKE) {
        handle_handshake(s, rec, len);
    } else if (type == ROOT_TLV_HEARTBEAT) {
        handle_heartbeat(s);
    } else if (s->complete_status > 0) {
        uint32_t n = 0;
        const uint8_t *p = relay_session_decode_data(&s->relay, rec, len, &n);
        if (!p) {
            // Nothing usable: the caller gets no empty buffer.
            P2P_LOGE(SOCK_SRC, "decode tcp in kcp fail\n");
            return;
        }
        deliver(s, p, n);
    }
}

/* Takes whole records from the front of rx_buf. A record longer than the
 * buffer can hold fails the socket: a byte stream cannot find the next
 * record boundary after it. */
void tcp_parse_records(relay_sock_t *s) {
    uint32_t off = 0;
    // The destroyed test ends the loop when on_data destroyed the socket. Stopping the read does
    // not end it: whole records already in the buffer are still delivered.
    while (s->rx_len - off >= 4 && !s->destroyed) {
        uint16_t type = 0, len = 0;
        root_tlv_parse_header(s->rx_buf + off, &type, &len);
        // A length field of 4092 makes exactly 4096 bytes and is accepted; 4093 is too long.
        // Waiting for such a record would fill the buffer without ever completing it.
        if ((uint32_t)len + 4u > kRxBuf) {
            P2P_LOGE(SOCK_SRC, "tcp socket %d record of %u bytes exceeds the %u-byte buffer\n", s->fd, len + 4u,
                     kRxBuf);
            set_failed_statuses(s);
            s->rx_len = 0;
            if (s->reading) {
                uv_read_stop(reinterpret_cast<uv_stream_t *>(s->tcp));
                s->reading = 0;
            }
            kick(s);
            return;
        }
        // The rest of this record is still on its way; the bytes stay and the next read appends to
        // them.
        if (s->rx_len - off < (uint32_t)len + 4u) break;
        handle_tcp_record(s, s->rx_buf + off, len + 4u, type);
        off += len + 4u;
    }
    // Moved once after the loop, not after each record. With 300 bytes holding records of 104 and
    // 120, off is 224 and the remaining 76 bytes go to the front. What remains is always shorter
    // than one accepted record, so there is room for the next read.
    if (off) {
        memmove(s->rx_buf, s->rx_buf + off, s->rx_len - off);
        s->rx_len -= off;
    }
}

// With 3500 bytes kept, the read gets the 596 left. Room cannot be 0 here, since tcp_parse_records
// leaves less than a full buffer; libuv would report an empty buffer as an error.
void tcp_on_alloc(uv_handle_t *h, size_t, uv_buf_t *buf) {
    auto *s = static_cast<relay_sock_t *>(h->data);
    // Reads land behind the bytes kept so far, never past the buffer.
    uint32_t room = kRxBuf - s->rx_len;
    *buf = uv_buf_init(reinterpret_cast<char *>(s->rx_buf + s->rx_len), room < kReadChunk ? room : kReadChunk);
}

void tcp_on_read(uv_stream_t *st, ssize_t nread, const uv_buf_t *) {
    auto *s = static_cast<relay_sock_t *>(st->data);
    if (s->destroyed) return;
    Running run(s);
    // End of stream arrives here too, as a negative value. The handle is only stopped; it is
    // closed when the owner destroys the socket.
    if (nread < 0) {
        P2P_LOGE(SOCK_SRC, "tcp socket %d recv EOF or Error: %d(%s)\n", s->fd, (int)nread, uv_strerror((int)nread));
        set_failed_statuses(s);
        uv_read_stop(st);
        s->reading = 0;
        kick(s);
        return;
    }
    // In libuv 0 means that there was nothing to read, not that the peer has closed.
    if (nread == 0) return;
    P2P_LOGT(SOCK_SRC, "tcp socket <<< [%4d]\n", (int)nread);
    s->rx_len += (uint32_t)nread;
    tcp_parse_records(s);
}

// Each datagram may use the whole buffer, because it is fully handled before the next one is read.
void udp_on_alloc(uv_handle_t *h, size_t, uv_buf_t *buf) {
    auto *s = static_cast<relay_sock_t *>(h->data);
    *buf = uv_buf_init(reinterpret_cast<char *>(s->rx_buf), kRxBuf);
}

// Compares family, port and address field by field, since padding and other members of the structs
// may differ for the same endpoint. Families other than IPv4 and IPv6 never match.
bool same_address(const sockaddr *a, const sockaddr_storage *b) {
    if (a->sa_family != b->ss_family) return false;
    if (a->sa_family == AF_INET) {
        auto *x = reinterpret_cast<const sockaddr_in *>(a);
        auto *y = reinterpret_cast<const sockaddr_in *>(b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6) {
        auto *x = reinterpret_cast<const sockaddr_in6 *>(a);
        auto *y = reinterpret_cast<const sockaddr_in6 *>(b);
        return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
    }
    return false;
}

void udp_on_recv(uv_udp_t *h, ssize_t nread, const uv_buf_t *, const sockaddr *addr, unsigned) {
    auto *s = static_cast<relay_sock_t *>(h->data);
    // libuv signals that no more datagrams are waiting with nread 0 and a null address.
    if (s->destroyed || !addr || nread == 0) return;
    // Only the server's address and port: a NAT passes replies from it alone,
    // and anything else is someone else's datagram.
    if (!s->server_addr_set || !same_address(addr, &s->server_addr)) {
        P2P_LOGD(SOCK_SRC, "udp socket %d: datagram from another address ignored\n", s->fd);
        return;
    }
    Running run(s);
    if (nread < 0) {
        P2P_LOGE(SOCK_SRC, "udp socket %d recv EOF or Error: %d(%s)\n", s->fd, (int)nread, uv_strerror((int)nread));
        set_failed_statuses(s);
        kick(s);
        return;
    }
    P2P_LOGT(SOCK_SRC, "udp socket recv success [%4d] < ----------\n", (int)nread);
    uint32_t n = (uint32_t)nread;
    if (n < 4) {
        P2P_LOGW(SOCK_SRC, "invalid udp header [4B]\n");
        return;
    }
    uint16_t type = 0, len = 0;
    root_tlv_parse_header(s->rx_buf, &type, &len);
    // A length field of 100 needs 104 bytes, so a datagram of 90 is dropped; surplus bytes are
    // accepted. This applies to payloads too: they travel without a record around them, yet their
    // first four bytes must also read as a type and a length that fits.
    if (n < (uint32_t)len + 4u) {
        P2P_LOGW(SOCK_SRC, "not enough data for whole root TLV\n");
        return;
    }
    if (type == ROOT_TLV_HANDSHAKE) {
        handle_handshake(s, s->rx_buf, n);
    } else if (type == ROOT_TLV_HEARTBEAT) {
        handle_heartbeat(s);
    } else if (s->complete_status > 0) {
        // Passed on whole, including the four bytes that were read as a header.
        deliver(s, s->rx_buf, n);
    }
}

/* ---- connecting ---- */

void tcp_on_connect(uv_connect_t *req, int status) {
    auto *s = static_cast<relay_sock_t *>(req->data);
    kova_p2p_free(req);
    if (s->connect_req == req) s->connect_req = nullptr;
    // A pending connect is cancelled by closing the handle; nothing may then be started on it.
    if (s->destroyed || status == UV_ECANCELED) return;
    Running run(s);
    if (status < 0) {
        P2P_LOGE(SOCK_SRC, "connect to tcp server failed: %d, %s\n", status, uv_strerror(status));
        s->connect_status = -1;
    } else {
        P2P_LOGI(SOCK_SRC, "connect to tcp server [%s:%u] success\n", s->config.host, s->config.port);
        s->connect_status = 1;
        s->stats.connect_time = kova_p2p_misc_now_ms();
        int r = uv_read_start(reinterpret_cast<uv_stream_t *>(s->tcp), tcp_on_alloc, tcp_on_read);
        if (r != 0) P2P_LOGE(SOCK_SRC, "start tcp read failed: , %d\n", r);
        else s->reading = 1;
    }
    kick(s);
}

// The descriptor is used for log texts only, so a failure leaves fd at -1 and does not stop the
// connect. libuv creates the descriptor no earlier than bind or connect, which is why it is read
// this late.
void read_fd(relay_sock_t *s) {
    uv_os_fd_t fd = -1;
    int r = uv_fileno(s->udp ? reinterpret_cast<uv_handle_t *>(s->udp_handle) : reinterpret_cast<uv_handle_t *>(s->tcp),
                      &fd);
    if (r == 0) {
        s->fd = fd;
        P2P_LOGI(SOCK_SRC, "%s socket create, fd = %d\n", kind(s), fd);
    } else {
        P2P_LOGE(SOCK_SRC, "invalid %s fileno, ret = %d, %d\n", kind(s), r, fd);
    }
}

// Returns 0 when the connect is under way, -1 when it could not start. UDP has no connection to
// wait for: it counts as connected as soon as receiving works, and the address is kept both as the
// destination and as the filter for replies. TCP reports through tcp_on_connect.
int start_connect(relay_sock_t *s, const sockaddr *addr) {
    if (s->udp) {
        memcpy(&s->server_addr, addr, addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        s->server_addr_set = 1;
        read_fd(s);
        int r = uv_udp_recv_start(s->udp_handle, udp_on_alloc, udp_on_recv);
        if (r != 0) {
            P2P_LOGE(SOCK_SRC, "failed to start udp read\n");
            return -1;
        }
        s->reading = 1;
        s->connect_status = 1;
        s->stats.connect_time = kova_p2p_misc_now_ms();
        kick(s);
        return 0;
    }
    auto *req = static_cast<uv_connect_t *>(kova_p2p_zmalloc(sizeof(uv_connect_t)));
    if (!req) return -1;
    req->data = s;
    int r = uv_tcp_connect(req, s->tcp, addr, tcp_on_connect);
    if (r != 0) {
        P2P_LOGE(SOCK_SRC, "connect to tcp server failed: %d, %s\n", r, uv_strerror(r));
        // After an immediate error tcp_on_connect will not run, so the request is freed here.
        kova_p2p_free(req);
        return -1;
    }
    s->connect_req = req;
    read_fd(s);
    return 0;
}

// Continues the IPv6 connect with the result of the lookup. It also runs after a destroy,
// cancelled or not, and then only frees the result and gives back its count.
void on_nat64(uv_getaddrinfo_t *req, int status, struct addrinfo *res) {
    auto *s = static_cast<relay_sock_t *>(req->data);
    s->resolve_req = nullptr;
    kova_p2p_free(req);
    if (s->destroyed) {
        if (res) uv_freeaddrinfo(res);
        if (--s->open_items == 0) sock_free_now(s);
        return;
    }
    // No test for 0 here: the socket is alive, so nobody is waiting to free it.
    --s->open_items;
    Running run(s);
    P2P_LOGI(SOCK_SRC, "%s sock on nat64 discovery: status = %d\n", kind(s), status);
    bool ok = false;
    if (status == 0) {
        for (struct addrinfo *a = res; a; a = a->ai_next) {
            P2P_LOGD(SOCK_SRC, "query ip, type = %d, expect(%d)\n", a->ai_family, AF_INET6);
            if (a->ai_family != AF_INET6) continue;
            sockaddr_in6 sa;
            memcpy(&sa, a->ai_addr, sizeof sa);
            // The lookup was made without a service name, so the port has to be filled in.
            sa.sin6_port = htons((uint16_t)s->config.port);
            char text[INET6_ADDRSTRLEN] = {0};
            uv_ip6_name(&sa, text, sizeof text);
            P2P_LOGI(SOCK_SRC, "server ipv6 addr: [%s:%u]\n", text, s->config.port);
            ok = start_connect(s, reinterpret_cast<const sockaddr *>(&sa)) == 0;
            // Only the first IPv6 address is tried; if starting the connect fails, the socket
            // fails.
            break;
        }
    }
    if (res) uv_freeaddrinfo(res);
    if (!ok) {
        s->connect_status = -1;
        kick(s);
    }
}

// Sets up crypto, handle and local address, then starts the connect or, for IPv6, the lookup.
// Returns 1 on failure and 2 when the result will show in connect_status. What it created before a
// failure is released when the socket is destroyed.
int connect_entry(relay_sock_t *s) {
    s->md_info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    if (!s->md_info) {
        P2P_LOGE(SOCK_SRC, "get info of SHA256 failed\n");
        return 1;
    }
    // All three contexts are initialised before crypto_ready is set and before the first call that
    // can fail, so destruction never frees an uninitialised context.
    mbedtls_md_init(&s->hmac);
    mbedtls_aes_init(&s->aes_enc);
    mbedtls_aes_init(&s->aes_dec);
    s->crypto_ready = 1;
    if (mbedtls_md_setup(&s->hmac, s->md_info, 1) != 0) return 1;
    // A temporary session used only to derive the keys. A credential that is too long fails the
    // connect here.
    relay_session_t keys{};
    if (relay_session_set_keys(&keys, s->config.credential) != 0) return 1;
    memcpy(s->tlv_key, keys.tlv_key, 16);
    memcpy(s->auth_key, keys.auth_key, 64);
    // Two contexts are needed because AES uses different round keys for encryption and decryption.
    if (mbedtls_aes_setkey_enc(&s->aes_enc, s->tlv_key, 128) != 0 ||
        mbedtls_aes_setkey_dec(&s->aes_dec, s->tlv_key, 128) != 0)
        return 1;
    uv_loop_t *loop = s->config.loop;
    if (s->udp) {
        s->udp_handle = static_cast<uv_udp_t *>(kova_p2p_zmalloc(sizeof(uv_udp_t)));
        if (!s->udp_handle || uv_udp_init(loop, s->udp_handle) != 0) {
            // A handle whose init failed is not registered with the loop, so it is freed directly;
            // the null pointer keeps sock_close_all from closing it.
            kova_p2p_free(s->udp_handle);
            s->udp_handle = nullptr;
            P2P_LOGE(SOCK_SRC, "malloc & memset(0) uv_udp_t failed\n");
            return 1;
        }
        s->udp_handle->data = s;
    } else {
        s->tcp = static_cast<uv_tcp_t *>(kova_p2p_zmalloc(sizeof(uv_tcp_t)));
        if (!s->tcp || uv_tcp_init(loop, s->tcp) != 0) {
            kova_p2p_free(s->tcp);
            s->tcp = nullptr;
            P2P_LOGE(SOCK_SRC, "malloc & memset(0) uv_tcp_t failed\n");
            return 1;
        }
        s->tcp->data = s;
        // Small records go out at once and do not wait for earlier bytes to be acknowledged.
        uv_tcp_nodelay(s->tcp, 1);
    }
    auto bind = [&](const sockaddr *a) {
        return s->udp ? uv_udp_bind(s->udp_handle, a, 0) : uv_tcp_bind(s->tcp, a, 0);
    };
    if (s->config.ipv6) {
        sockaddr_in6 any;
        uv_ip6_addr("::", 0, &any);
        int r = bind(reinterpret_cast<const sockaddr *>(&any));
        if (r != 0) {
            P2P_LOGE(SOCK_SRC, "uv_%s_bind IPV6 failed, ret = %d, %s\n", kind(s), r, uv_strerror(r));
            return 1;
        }
        P2P_LOGI(SOCK_SRC, "getaddrinfo NAT64 from %s\n", s->config.host);
        auto *req = static_cast<uv_getaddrinfo_t *>(kova_p2p_zmalloc(sizeof(uv_getaddrinfo_t)));
        if (!req) return 1;
        req->data = s;
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET6;
        hints.ai_socktype = s->udp ? SOCK_DGRAM : SOCK_STREAM;
        r = uv_getaddrinfo(loop, req, on_nat64, s->config.host, nullptr, &hints);
        if (r != 0) {
            P2P_LOGE(SOCK_SRC, "uv_getaddrinfo failed\n");
            kova_p2p_free(req);
            return 1;
        }
        s->resolve_req = req;
        // Keeps the record alive until on_nat64 has run, even if all handles are closed before
        // that.
        ++s->open_items;
        return 2;
    }
    sockaddr_in any;
    uv_ip4_addr("0.0.0.0", 0, &any);
    int r = bind(reinterpret_cast<const sockaddr *>(&any));
    if (r != 0) {
        P2P_LOGE(SOCK_SRC, "uv_%s_bind IPV4 failed, ret = %d, %s\n", kind(s), r, uv_strerror(r));
        return 1;
    }
    P2P_LOGI(SOCK_SRC, "connect to %s @ %llu\n", s->config.host, (unsigned long long)kova_p2p_misc_now_ms());
    sockaddr_in server;
    // Without IPv6 the host must be a numeric address; no name lookup is made.
    if (uv_ip4_addr(s->config.host, (int)s->config.port, &server) != 0) {
        P2P_LOGE(SOCK_SRC, "%s server %s is not an IPv4 address\n", kind(s), s->config.host);
        return 1;
    }
    return start_connect(s, reinterpret_cast<const sockaddr *>(&server)) == 0 ? 2 : 1;
}

/* ---- state handlers: 0 done, 1 failed, 2 pending ---- */

int enter(relay_sock_t *s) {
    // Returns 1 on the first run in a state and starts its clock, 0 afterwards, so that handlers
    // can tell one-time work from polling.
    if (s->entered) return 0;
    s->entered = 1;
    s->state_start = kova_p2p_misc_now_ms();
    s->state_timeout = kStateTimeoutMs;
    return 1;
}

int wait_status(relay_sock_t *s, int status, const char *timeout_text) {
    // The status is looked at before the clock, so a result that came in just before the timeout
    // still counts.
    if (status == 1) return 0;
    if (status == -1) return 1;
    if (kova_p2p_misc_time_elapsed(s->state_start, s->state_timeout)) {
        P2P_LOGE(SOCK_SRC, "%s %s\n", kind(s), timeout_text);
        return 1;
    }
    return 2;
}

// For IPv4 over UDP connect_status is already 1 when connect_entry returns, so the state is done
// in its first run.
int state_connect(relay_sock_t *s) {
    if (enter(s)) {
        if (connect_entry(s) == 1) return 1;
    }
    return wait_status(s, s->connect_status, "connect to server timeout");
}

int state_request(relay_sock_t *s) {
    if (enter(s)) {
        // Made once per connection and not per request: the response signs this text, whichever
        // copy of the request it answers.
        rand_alnum(s, s->random, sizeof s->random);
        relay_session_t &r = s->relay;
        // Clears the peer texts and the seen flags as well; keys, contexts and ids are then filled
        // in before the first request.
        memset(&r, 0, sizeof r);
        snprintf(r.session_id, sizeof r.session_id, "%s", s->config.session_id);
        snprintf(r.username, sizeof r.username, "%s", s->config.username);
        r.client_type = s->config.client_type;
        snprintf(r.local_id, sizeof r.local_id, "%s", s->config.local_id);
        snprintf(r.remote_id, sizeof r.remote_id, "%s", s->config.remote_id);
        memcpy(r.random, s->random, sizeof r.random);
        r.md_ctx = &s->hmac;
        r.md_info = s->md_info;
        memcpy(r.tlv_key, s->tlv_key, 16);
        r.tlv_key_len = 16;
        memcpy(r.auth_key, s->auth_key, 64);
        r.auth_key_len = 64;
        r.aes_enc = &s->aes_enc;
        r.aes_dec = &s->aes_dec;
        r.f_rng = s->config.f_rng;
        r.p_rng = s->config.p_rng;
        send_request(s);
    } else if (s->udp && s->response_status == 0) {
        // Datagrams get lost: the request goes again on every run.
        send_request(s);
    }
    return wait_status(s, s->response_status, "wait handshake response timeout");
}

int state_ack(relay_sock_t *s) {
    // Over UDP the ack goes again on each run until a complete message or a refusal arrives; TCP
    // sends it once and relies on its own retransmission.
    if (enter(s)) {
        send_ack(s);
    } else if (s->udp && s->complete_status == 0) {
        P2P_LOGD(SOCK_SRC, "ACK: complete_status: %d\n", s->complete_status);
        send_ack(s);
    }
    return wait_status(s, s->complete_status, "wait handshake complete timeout");
}

int state_stream(relay_sock_t *s) {
    uint64_t now = kova_p2p_misc_now_ms();
    if (enter(s)) {
        // No further ack will be sent, so the peer texts are no longer needed.
        relay_session_free_peer_auth(&s->relay);
        s->next_heartbeat = now + kHeartbeatMs;
        s->keepalive_deadline = now + kKeepaliveMs;
        if (s->config.on_status) s->config.on_status(s, 1);
        // on_status may have destroyed the socket; 2 lets sock_run return without a state change.
        if (s->destroyed) return 2;
    }
    // Tested every 50 ms, so heartbeats are 1000 to about 1050 ms apart. The next one is counted
    // from now, so a stalled loop does not cause a burst.
    if (now >= s->next_heartbeat) {
        send_heartbeat(s);
        s->next_heartbeat = now + kHeartbeatMs;
    }
    if (now >= s->keepalive_deadline) s->keepalive_status = -1;
    // Read errors and a missed keep-alive show up here as a negative status; any one of them ends
    // the stream.
    if (s->connect_status >= 0 && s->response_status >= 0 && s->complete_status >= 0 && s->keepalive_status >= 0)
        return 2;
    P2P_LOGE(SOCK_SRC, "connect [%d] / response [%d] / complete [%d] / keepalive [%d]\n", s->connect_status,
             s->response_status, s->complete_status, s->keepalive_status);
    return 1;
}

// The final state. It stops reading and polling but leaves the handles open; only a destroy
// releases them.
int state_failed(relay_sock_t *s) {
    if (enter(s)) {
        relay_session_free_peer_auth(&s->relay);
        if (s->reading) {
            if (s->udp) uv_udp_recv_stop(s->udp_handle);
            else uv_read_stop(reinterpret_cast<uv_stream_t *>(s->tcp));
            s->reading = 0;
        }
        if (s->timer) uv_timer_stop(s->timer);
        // Called last, because the owner may destroy the socket from inside it.
        if (s->config.on_status) s->config.on_status(s, -1);
    }
    return 2;
}

int (*const kHandlers[5])(relay_sock_t *) = {state_connect, state_request, state_ack, state_stream, state_failed};

void sock_run(relay_sock_t *s) {
    if (s->destroyed) return;
    Running run(s);
    // Goes on while states finish, so one tick can pass several. The first run of an IPv4 UDP
    // socket finishes connect, enters request, sends the first request and stops at 2. A failure
    // likewise runs state_failed, and so on_status, in the same tick.
    for (;;) {
        int r = kHandlers[s->state](s);
        if (s->destroyed) return;
        int next = kNext[s->state][r];
        // The -1 entries belong to results their handlers do not return: stream gives only 1 or 2,
        // and failed only 2.
        KOVA_P2P_ASSERT(SOCK_SRC, next >= 0);
        if (next != s->state) {
            P2P_LOGI(SOCK_SRC, "%s %d state change: %s -> %s\n", kind(s), s->fd, kStateNames[s->state],
                     kStateNames[next]);
            s->state = next;
            s->entered = 0;
        }
        if (r == 2) break;
    }
}

/* ---- creation and destruction ---- */

void sock_free_now(relay_sock_t *s) {
    if (s->crypto_ready) {
        mbedtls_md_free(&s->hmac);
        mbedtls_aes_free(&s->aes_enc);
        mbedtls_aes_free(&s->aes_dec);
    }
    kova_p2p_free(s);
}

// Begins the asynchronous part of the destruction; it must not run while a callback of this socket
// is on the stack. The loop has to keep running afterwards so that the close callbacks can free
// the memory.
void sock_close_all(relay_sock_t *s) {
    s->destroyed = 2;
    if (s->reading) {
        if (s->udp) uv_udp_recv_stop(s->udp_handle);
        else uv_read_stop(reinterpret_cast<uv_stream_t *>(s->tcp));
        s->reading = 0;
    }
    // Cancelling works only if the lookup has not started; in both cases on_nat64 still runs and
    // gives back its count.
    if (s->resolve_req) uv_cancel(reinterpret_cast<uv_req_t *>(s->resolve_req));
    // One extra count so that no close callback frees the record before all
    // closes are issued.
    ++s->open_items;
    if (s->timer) uv_timer_stop(s->timer);
    close_handle(s, reinterpret_cast<uv_handle_t *>(s->timer));
    close_handle(s, reinterpret_cast<uv_handle_t *>(s->tcp));
    close_handle(s, reinterpret_cast<uv_handle_t *>(s->udp_handle));
    s->timer = nullptr;
    s->tcp = nullptr;
    s->udp_handle = nullptr;
    if (--s->open_items == 0) sock_free_now(s);
}

// Returns 0 or 1001. No connecting happens here: the kicked timer starts it from the loop, so the
// caller can set its user data before the first callback.
int sock_create(const kova_p2p_relay_sock_config *cfg, relay_sock_t **out, uint32_t udp) {
    const char *k = udp ? "udp" : "tcp";
    if (!cfg || !out || !cfg->loop) {
        P2P_LOGE(SOCK_SRC, "!cfg || !sock\n");
        return 1001;
    }
    P2P_LOGI(SOCK_SRC, "create %s sock to: [%s:%u]\n", k, cfg->host, cfg->port);
    auto *s = static_cast<relay_sock_t *>(kova_p2p_zmalloc(sizeof(relay_sock_t)));
    if (!s) {
        P2P_LOGE(SOCK_SRC, "malloc & memset(0) failed\n");
        return 1001;
    }
    s->udp = udp;
    s->fd = -1;
    // A copy, so cfg may go away after the call. The loop and whatever p_rng points to are only
    // referenced and must outlive the socket.
    s->config = *cfg;
    // Texts of the configuration always end inside their fields.
    s->config.local_id[sizeof s->config.local_id - 1] = 0;
    s->config.remote_id[sizeof s->config.remote_id - 1] = 0;
    s->config.session_id[sizeof s->config.session_id - 1] = 0;
    s->config.username[sizeof s->config.username - 1] = 0;
    s->config.credential[sizeof s->config.credential - 1] = 0;
    s->config.host[sizeof s->config.host - 1] = 0;
    s->state = RELAY_SOCK_CONNECT;
    s->timer = static_cast<uv_timer_t *>(kova_p2p_zmalloc(sizeof(uv_timer_t)));
    if (!s->timer || uv_timer_init(cfg->loop, s->timer) != 0) {
        kova_p2p_free(s->timer);
        kova_p2p_free(s);
        return 1001;
    }
    s->timer->data = s;
    kick(s);
    *out = s;
    return 0;
}

// Null and repeated calls are harmless until the record is freed. From here on on_data and
// on_status are not started again; inside a callback, the closing waits for the outermost Running.
int sock_destroy(relay_sock_t *s) {
    if (!s || s->destroyed) return 0;
    P2P_LOGI(SOCK_SRC, "%s sock destroy\n", kind(s));
    s->destroyed = 1;
    if (s->running == 0) sock_close_all(s);
    return 0;
}

// Holds back incoming data. Heartbeats are not read either, so a stream that stays stopped for
// more than 10 seconds misses its keep-alive deadline and fails.
int sock_stop_read(relay_sock_t *s) {
    const char *k = s ? kind(s) : "";
    if (!s || (!s->tcp && !s->udp_handle)) {
        P2P_LOGE(SOCK_SRC, "stop %s read with invalid params\n", k);
        return -1;
    }
    int r = s->udp ? uv_udp_recv_stop(s->udp_handle) : uv_read_stop(reinterpret_cast<uv_stream_t *>(s->tcp));
    if (r != 0) {
        P2P_LOGE(SOCK_SRC, "stop %s read failed: %d\n", k, r);
        return -1;
    }
    s->reading = 0;
    P2P_LOGI(SOCK_SRC, "stop %s [%d] read success\n", k, s->fd);
    return 0;
}

// Restarts reading with the same callbacks. TCP bytes kept in rx_buf are still there, so a record
// that was cut in two continues correctly.
int sock_resume_read(relay_sock_t *s) {
    const char *k = s ? kind(s) : "";
    if (!s || (!s->tcp && !s->udp_handle) || s->destroyed) {
        P2P_LOGE(SOCK_SRC, "resume %s read with invalid params\n", k);
        return -1;
    }
    int r = s->udp ? uv_udp_recv_start(s->udp_handle, udp_on_alloc, udp_on_recv)
                   : uv_read_start(reinterpret_cast<uv_stream_t *>(s->tcp), tcp_on_alloc, tcp_on_read);
    if (r != 0) {
        P2P_LOGE(SOCK_SRC, "start %s read failed: %d\n", k, r);
        return -1;
    }
    s->reading = 1;
    P2P_LOGI(SOCK_SRC, "resume %s [%d] read success\n", k, s->fd);
    return 0;
}

// Returns a snapshot; server_text is made on each call from the configured host, of which at most
// 120 characters are used, and the port.
int sock_get_stats(relay_sock_t *s, kova_p2p_relay_sock_stats *out) {
    if (!s || !out) return 1004;
    *out = s->stats;
    snprintf(out->server_text, sizeof out->server_text, "%.120s:%u", s->config.host, s->config.port);
    return 0;
}

}  // namespace

extern "C" {

// Both socket types are the same struct; only the udp flag set here decides how it behaves.
int kova_p2p_tcp_sock_create(const kova_p2p_relay_sock_config *cfg, tcp_sock_t **out) { return sock_create(cfg, out, 0); }
int kova_p2p_udp_sock_create(const kova_p2p_relay_sock_config *cfg, udp_sock_t **out) { return sock_create(cfg, out, 1); }
int kova_p2p_tcp_sock_destroy(tcp_sock_t *sock) { return sock_destroy(sock); }
int kova_p2p_udp_sock_destroy(udp_sock_t *sock) { return sock_destroy(sock); }

// Wraps the payload in one data record. Returns 1004 for bad arguments or more than 2040 bytes, -1
// if encoding fails, and otherwise the result of sock_write. Larger data must be split by the
// caller.
int kova_p2p_tcp_sock_send(tcp_sock_t *s, const uint8_t *data, uint32_t len) {
    if (!s || !s->tcp || !data || len == 0 || s->destroyed) return 1004;
    if (len > RELAY_DATA_MAX) {
        P2P_LOGE(SOCK_SRC, "tcp payload of %u bytes, at most %d\n", len, RELAY_DATA_MAX);
        return 1004;
    }
    uint8_t buf[kDataBuf] = {0};
    uint32_t pos = 0;
    if (relay_session_encode_data(&s->relay, data, len, buf, sizeof buf, &pos) != 0) {
        P2P_LOGE(SOCK_SRC, "encode tcp in kcp fail\n");
        return -1;
    }
    return sock_write(s, buf, pos);
}

// Sends the payload as one datagram without a record around it. A negative result means that it
// was not sent, and nothing here tries again.
int kova_p2p_udp_sock_send(udp_sock_t *s, const uint8_t *data, uint32_t len) {
    if (!s || !s->udp_handle || !data || len == 0 || s->destroyed) return 1004;
    return sock_write(s, data, len);
}

// The pointer is only stored; this code neither reads nor frees what it points to.
int kova_p2p_tcp_sock_set_user_data(tcp_sock_t *s, void *data) {
    if (!s) return 1004;
    s->user_data = data;
    return 0;
}
int kova_p2p_udp_sock_set_user_data(udp_sock_t *s, void *data) { return kova_p2p_tcp_sock_set_user_data(s, data); }
void *kova_p2p_tcp_sock_get_user_data(tcp_sock_t *s) { return s ? s->user_data : nullptr; }
void *kova_p2p_udp_sock_get_user_data(udp_sock_t *s) { return s ? s->user_data : nullptr; }
int kova_p2p_tcp_sock_get_stats(tcp_sock_t *s, kova_p2p_relay_sock_stats *out) { return sock_get_stats(s, out); }
int kova_p2p_udp_sock_get_stats(udp_sock_t *s, kova_p2p_relay_sock_stats *out) { return sock_get_stats(s, out); }
int kova_p2p_tcp_sock_stop_read(tcp_sock_t *s) { return sock_stop_read(s); }
int kova_p2p_udp_sock_stop_read(udp_sock_t *s) { return sock_stop_read(s); }
int kova_p2p_tcp_sock_resume_read(tcp_sock_t *s) { return sock_resume_read(s); }
int kova_p2p_udp_sock_resume_read(udp_sock_t *s) { return sock_resume_read(s); }
// -1 for a null socket, which no real state uses.
int kova_p2p_relay_sock_state(const relay_sock_t *s) { return s ? s->state : -1; }

// Copies counters and statuses without changing the socket; with a null argument out is left as it
// was.
void kova_p2p_relay_sock_peek(const relay_sock_t *s, kova_p2p_relay_sock_peek_t *out) {
    if (!s || !out) return;
    out->state = s->state;
    out->connect_status = s->connect_status;
    out->response_status = s->response_status;
    out->complete_status = s->complete_status;
    out->keepalive_status = s->keepalive_status;
    out->requests_sent = s->requests_sent;
    out->acks_sent = s->acks_sent;
    out->heartbeats_sent = s->heartbeats_sent;
    out->pending_write = s->pending_write;
}

}  // extern "C"
