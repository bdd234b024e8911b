/*
 * Works out how the NAT in front of a local address maps and filters UDP, and reports one number
 * to the owner. A timer drives a small state machine: look up two servers, run the mapping tests,
 * run the filtering tests, then report. STUN answers and DNS results only write a status into the
 * detector; the next tick reads it and decides. Each test stage opens its own socket and STUN
 * session and closes both before the state changes. The last state reports once and then idles
 * until the owner destroys the detector, which may also happen inside the result callback.
 */
#include "kova_nat_detector.h"

#include <cstring>
#include <initializer_list>

#include "kova_p2p_log.h"
#include "kova_p2p_random.h"

#define NAT_SRC "src/kova_nat_detector"

namespace {

// CHECK_FAILED is the end state of a successful run as well: CHECK_FILTERING leads there on DONE,
// and the result is reported from it. NAT_NO_ROW marks a state and result pair that kTable does
// not list.
enum NatState { CHECK_DNS = 0, CHECK_MAPPING = 1, CHECK_FILTERING = 2, CHECK_FAILED = 3, NAT_NO_ROW = 1000 };
// What a state handler returns: DONE and FAILED move on through kTable at once, PENDING waits for
// the next tick.
enum { DONE = 0, FAILED = 1, PENDING = 2 };
constexpr uint32_t kTickMs = 200;
constexpr uint32_t kDnsMs = 5000;
constexpr uint32_t kStageMs = 10000;

const char *state_name(int s) {
    static const char *const names[] = {"CHECK_DNS", "CHECK_MAPPING", "CHECK_FILTERING", "CHECK_FAILED"};
    return s >= 0 && s <= 3 ? names[s] : "UNKNOWN";
}

// One transition: in `state`, a handler returning `result` leads to `next`.
struct Row {
    int state, result, next;
};
const Row kTable[] = {
    {CHECK_DNS, DONE, CHECK_MAPPING},           {CHECK_DNS, FAILED, CHECK_FAILED},
    {CHECK_DNS, PENDING, CHECK_DNS},            {CHECK_MAPPING, DONE, CHECK_FILTERING},
    {CHECK_MAPPING, FAILED, CHECK_FAILED},      {CHECK_MAPPING, PENDING, CHECK_MAPPING},
    {CHECK_FILTERING, DONE, CHECK_FAILED},      {CHECK_FILTERING, FAILED, CHECK_FAILED},
    {CHECK_FILTERING, PENDING, CHECK_FILTERING}, {CHECK_FAILED, PENDING, CHECK_FAILED},
};

// One server lookup. status is 0 while it is open, 1 once addr is filled and -1 on failure. req is
// set only while libuv holds the request; on_dns frees it.
struct Slot {
    kova_p2p_sockaddr addr;
    uv_getaddrinfo_t *req;
    int status;
};

}  // namespace

// One binding request and its outcome. status is 0 while open, 1 when answered with a mapped
// address and -1 on failure or time-out. tmpl is owned here and is null once the request has
// ended; kind only numbers the test in the log.
struct kova_p2p_nat_test {
    kova_p2p_sockaddr dst;
    int kind;
    int status;
    kova_p2p_sockaddr mapped;
    kova_p2p_nat_detector *det;
    kova_p2p_stun_request *tmpl;
};

struct kova_p2p_nat_detector {
    kova_p2p_nat_detector_config cfg;
    kova_p2p_timers timers;
    Slot server[2];
    kova_p2p_nat_test mapping[3];
    kova_p2p_nat_test filtering[2]; /* tests 2 and 3 */
    uv_udp_t *udp;
    kova_p2p_stun_session *sess;
    // Both types stay 0 until their stage has finished; 0 makes kova_p2p_nat_result return -1.
    int mapping_type;
    int filtering_type;
    // 0 while no stage has recorded an error; otherwise -1 when a lookup could not start, -2 when
    // one failed or timed out, -3 when the mapping tests failed. The final state fills in the
    // computed value.
    int result;
    kova_p2p_timer *timer;
    int state;
    // 0 until the current state's handler has done its one-time start work; cleared on each state
    // change.
    int entered;
    uint32_t state_ms; /* time in the state, counted in ticks */
    int reported;
    // Non-zero while the timer callback runs, the only path to on_result. A destroy during that
    // time just sets doomed.
    int in_callback;
    int doomed;
    void *user;
    uint8_t rx_buf[2000];
};

namespace {

using det_t = kova_p2p_nat_detector;

int family(const det_t *d) { return d->cfg.bind.addr.sa_family; }

void close_cb(uv_handle_t *h) { kova_p2p_free(h); }

// An IPv6 socket cannot send to an IPv4 address, so such a destination is first turned into a
// NAT64 one with the help of the first server's address; if that fails, nothing is sent.
// uv_udp_try_send does not queue, so data need not outlive the call.
void on_send(kova_p2p_stun_session *sess, void *, const uint8_t *data, uint32_t len, const kova_p2p_sockaddr *dst) {
    auto *d = static_cast<det_t *>(kova_p2p_stun_session_get_user_data(sess));
    if (!d->udp) return;
    kova_p2p_sockaddr to = *dst;
    if (family(d) == AF_INET6 && dst->addr.sa_family == AF_INET &&
        kova_p2p_sockaddr_synthesize_nat64(&to, dst, &d->server[0].addr) != 0)
        return;
    uv_buf_t b = uv_buf_init(const_cast<char *>(reinterpret_cast<const char *>(data)), len);
    uv_udp_try_send(d->udp, &b, 1, &to.addr);
}

// Hands the STUN session the configured short-term username and password. The key carries its
// length in key_len, so it is copied without a terminator.
int get_cred(void *user, int, int, const kova_p2p_str_t *, kova_p2p_stun_cred *out) {
    auto *d = static_cast<det_t *>(user);
    memset(out, 0, sizeof *out);
    out->type = KOVA_P2P_STUN_CRED_SHORT_TERM;
    snprintf(out->username, sizeof out->username, "%s", d->cfg.username);
    size_t n = strnlen(d->cfg.password, sizeof d->cfg.password);
    memcpy(out->key, d->cfg.password, n);
    out->key_len = (uint32_t)n;
    return 0;
}

// Ends one test. An answer without a mapped address counts as a failure, since the mapping stage
// would have nothing to compare. The request is freed here and tmpl cleared, so that free_tests
// does not cancel or free it a second time.
void on_test_complete(kova_p2p_stun_session *, void *, kova_p2p_stun_request *tmpl, int status,
                      const kova_p2p_stun_msg *resp, const kova_p2p_sockaddr *) {
    auto *t = static_cast<kova_p2p_nat_test *>(tmpl->user);
    auto *m = resp ? reinterpret_cast<const kova_p2p_stun_sockaddr_attr *>(
                         kova_p2p_stun_msg_find_attr(resp, KOVA_P2P_STUN_ATTR_MAPPED_ADDR, 0))
                   : nullptr;
    if (status == 0 && m) {
        t->status = 1;
        t->mapped = m->sockaddr;
    } else {
        t->status = -1;
    }
    kova_p2p_stun_msg_clear(&tmpl->msg);
    kova_p2p_free(tmpl);
    t->tmpl = nullptr;
}

// One buffer per detector is enough, because libuv passes it to on_recv before asking for the
// next. With no detector the empty buffer makes libuv report an error, which on_recv drops.
void on_alloc(uv_handle_t *h, size_t, uv_buf_t *buf) {
    auto *d = static_cast<det_t *>(h->data);
    *buf = d ? uv_buf_init(reinterpret_cast<char *>(d->rx_buf), sizeof d->rx_buf) : uv_buf_init(nullptr, 0);
}

void on_recv(uv_udp_t *h, ssize_t nread, const uv_buf_t *buf, const struct sockaddr *addr, unsigned) {
    auto *d = static_cast<det_t *>(h->data);
    // libuv also calls with nread 0 and no address when there is nothing more to read.
    if (!d || nread <= 0 || !addr) return;
    P2P_LOGD(NAT_SRC, "nat detector on_data_recvfrom nread:%ld, addr:%p\n", (long)nread, (const void *)addr);
    auto *data = reinterpret_cast<const uint8_t *>(buf->base);
    if (kova_p2p_stun_msg_check(data, (uint32_t)nread, 3) != 0) return;
    uint16_t type = (uint16_t)(data[0] << 8 | data[1]);
    // Clearing bit 0x0010 lets both binding answers through: success 0x0101 and error 0x0111,
    // which masks to 0x0101. A binding request, 0x0001, is dropped.
    if ((type & 0xFFEF) != 0x0101) return;
    kova_p2p_sockaddr src;
    if (kova_p2p_sockaddr_from_sockaddr(&src, addr) != 0) return;
    // Answers from the changed address are expected: matched by id.
    kova_p2p_stun_session_on_rx_pkt(d->sess, nullptr, data, (uint32_t)nread, nullptr, &src);
}

// Withdraws the requests still open. Only tmpl is touched, so the statuses and mapped addresses of
// finished tests survive the closing of the socket.
void free_tests(det_t *d) {
    for (auto *arr : {d->mapping, d->mapping + 1, d->mapping + 2, d->filtering, d->filtering + 1}) {
        if (!arr->tmpl) continue;
        if (d->sess) kova_p2p_stun_session_cancel_request(d->sess, arr->tmpl);
        kova_p2p_stun_msg_clear(&arr->tmpl->msg);
        kova_p2p_free(arr->tmpl);
        arr->tmpl = nullptr;
    }
}

// Also cleans up after an open_test_socket that stopped halfway. The requests go first, because
// cancelling them needs the session.
void close_test_socket(det_t *d) {
    free_tests(d);
    kova_p2p_stun_session_destroy(d->sess);
    d->sess = nullptr;
    if (d->udp) {
        // uv_close finishes later, possibly after the detector is freed, so the handle must no
        // longer point to it. close_cb then frees the handle alone.
        d->udp->data = nullptr;
        uv_udp_recv_stop(d->udp);
        uv_close(reinterpret_cast<uv_handle_t *>(d->udp), close_cb);
        d->udp = nullptr;
    }
}

// On failure after uv_udp_init the handle stays in d->udp, since an initialised handle may only be
// freed through uv_close. The caller must therefore call close_test_socket when this returns -1.
int open_test_socket(det_t *d) {
    d->udp = static_cast<uv_udp_t *>(kova_p2p_zmalloc(sizeof(uv_udp_t)));
    if (!d->udp) return -1;
    int r = uv_udp_init(d->cfg.loop, d->udp);
    if (r != 0) {
        P2P_LOGE(NAT_SRC, "uv_udp_init failed, ret = %d\n", r);
        kova_p2p_free(d->udp);
        d->udp = nullptr;
        return -1;
    }
    d->udp->data = d;
    if ((r = uv_udp_bind(d->udp, &d->cfg.bind.addr, 0)) != 0) {
        P2P_LOGE(NAT_SRC, "uv_udp_bind failed, ret = %d, %s\n", r, uv_strerror(r));
        return -1;
    }
    if ((r = uv_udp_recv_start(d->udp, on_alloc, on_recv)) != 0) {
        P2P_LOGE(NAT_SRC, "uv_udp_recv_start failed, ret = %d\n", r);
        return -1;
    }
    kova_p2p_stun_config c;
    kova_p2p_stun_config_default(&c);
    // A classic request: any magic but the cookie, from the generator.
    do {
        c.magic = kova_p2p_random_u32();
    } while (c.magic == KOVA_P2P_STUN_MAGIC);
    c.use_fingerprint = 0;
    c.loop = d->cfg.loop;
    c.send = on_send;
    c.on_request_complete = on_test_complete;
    c.timer_ops = d->cfg.timer_ops;
    c.timer_user = d->cfg.timer_user;
    if (kova_p2p_stun_session_create(&c, &d->sess) != 0) return -1;
    kova_p2p_stun_session_set_user_data(d->sess, d);
    kova_p2p_stun_auth_cred ac = {d, get_cred, nullptr};
    kova_p2p_stun_session_set_credential(d->sess, &ac);
    return 0;
}

// Resets the test and sends its request. change is the CHANGE-REQUEST value: 0 asks for an answer
// from the address queried, 2 from another port, 6 from another address and port. The session must
// already be open.
int start_test(det_t *d, kova_p2p_nat_test *t, int kind, const kova_p2p_sockaddr &dst, uint32_t change) {
    memset(t, 0, sizeof *t);
    t->kind = kind;
    t->dst = dst;
    t->det = d;
    t->tmpl = static_cast<kova_p2p_stun_request *>(kova_p2p_zmalloc(sizeof(kova_p2p_stun_request)));
    if (!t->tmpl) return -1;
    t->tmpl->msg.type = KOVA_P2P_STUN_BINDING_REQUEST;
    t->tmpl->dst = dst;
    t->tmpl->user = t;
    kova_p2p_stun_msg_add_uint_attr(&t->tmpl->msg, KOVA_P2P_STUN_ATTR_CHANGE_REQUEST, change);
    if (kova_p2p_stun_session_send_request(d->sess, nullptr, t->tmpl) != 0) {
        kova_p2p_stun_msg_clear(&t->tmpl->msg);
        kova_p2p_free(t->tmpl);
        t->tmpl = nullptr;
        return -1;
    }
    return 0;
}

// Takes the first address that converts. The request is freed before anything else, as this
// callback is its end in every case, cancelled ones included. A null slot means the detector was
// destroyed meanwhile, so only the result list is left to release.
void on_dns(uv_getaddrinfo_t *req, int status, struct addrinfo *res) {
    auto *slot = static_cast<Slot *>(req->data);
    kova_p2p_free(req);
    if (!slot) {
        if (res) uv_freeaddrinfo(res);
        return;
    }
    slot->req = nullptr;
    P2P_LOGI(NAT_SRC, "nat detector on dns resolved: status = %d\n", status);
    slot->status = -1;
    for (struct addrinfo *ai = res; status == 0 && ai; ai = ai->ai_next) {
        if (kova_p2p_sockaddr_from_sockaddr(&slot->addr, ai->ai_addr) != 0) continue;
        slot->status = 1;
        P2P_LOGI(NAT_SRC, "nat detector on dns resolved: server: %s\n", kova_p2p_sockaddr_ntop(&slot->addr));
        break;
    }
    if (res) uv_freeaddrinfo(res);
}

int resolve(det_t *d, int i, const char *host) {
    Slot &s = d->server[i];
    s.req = static_cast<uv_getaddrinfo_t *>(kova_p2p_zmalloc(sizeof(uv_getaddrinfo_t)));
    if (!s.req) return -1;
    s.req->data = &s;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Asks only for addresses of the bind address's family, the one the test socket will have.
    hints.ai_family = family(d);
    hints.ai_socktype = SOCK_DGRAM;
    if (uv_getaddrinfo(d->cfg.loop, s.req, on_dns, host, nullptr, &hints) != 0) {
        kova_p2p_free(s.req);
        s.req = nullptr;
        return -1;
    }
    return 0;
}

// Starts both lookups on entry, then polls their slots each tick. Both must succeed; one failure,
// or 5000 ms without both, ends the detection.
int kova_p2p_nat_state_check_dns(det_t *d) {
    if (!d->entered) {
        d->entered = 1;
        if (resolve(d, 0, d->cfg.server1) != 0 || resolve(d, 1, d->cfg.server2) != 0) {
            P2P_LOGE(NAT_SRC, "nat detector uv_getaddrinfo failed\n");
            d->result = -1;
            return FAILED;
        }
    }
    if (d->server[0].status == 1 && d->server[1].status == 1) {
        // The lookup was made without a service name, so the ports have to be put in here.
        kova_p2p_sockaddr_set_port(&d->server[0].addr, (uint16_t)d->cfg.port1);
        kova_p2p_sockaddr_set_port(&d->server[1].addr, (uint16_t)d->cfg.port2);
        return DONE;
    }
    if (d->server[0].status < 0 || d->server[1].status < 0 || d->state_ms >= kDnsMs) {
        d->result = -2;
        return FAILED;
    }
    return PENDING;
}

/* Tests still pending when the stage's time is up count as failed. */
void time_out_tests(det_t *d, kova_p2p_nat_test *tests, int n, const char *what) {
    // state_ms is 0 on the entry tick and grows by 200 per tick, so the 10000 ms are reached on
    // the 50th tick after it.
    if (d->state_ms < kStageMs) return;
    for (int i = 0; i < n; ++i) {
        if (tests[i].status != 0) continue;
        P2P_LOGW(NAT_SRC, "%s test %d timeout\n", what, tests[i].kind);
        tests[i].status = -1;
    }
}

// Sends three requests from one socket, so that their mapped addresses can be compared: to server
// 1, to server 2, and to server 1 at the next port up, e.g. 3479 when port1 is 3478. The stage
// ends when all three have answered or one has failed.
int kova_p2p_nat_state_check_mapping(det_t *d) {
    if (!d->entered) {
        d->entered = 1;
        if (open_test_socket(d) != 0) {
            P2P_LOGE(NAT_SRC, "create udp socket failed\n");
            close_test_socket(d);
            // result stays 0 here; the final state then computes it from a mapping type of 0,
            // which gives -1.
            return FAILED;
        }
        kova_p2p_sockaddr s1 = d->server[0].addr, s1b = s1;
        kova_p2p_sockaddr_set_port(&s1b, (uint16_t)(d->cfg.port1 + 1));
        if (start_test(d, &d->mapping[0], 1, s1, 0) != 0 || start_test(d, &d->mapping[1], 2, d->server[1].addr, 0) != 0 ||
            start_test(d, &d->mapping[2], 3, s1b, 0) != 0) {
            P2P_LOGE(NAT_SRC, "create mapping test failed\n");
            close_test_socket(d);
            return FAILED;
        }
    }
    time_out_tests(d, d->mapping, 3, "mapping");
    int status[3] = {d->mapping[0].status, d->mapping[1].status, d->mapping[2].status};
    kova_p2p_sockaddr mapped[3] = {d->mapping[0].mapped, d->mapping[1].mapped, d->mapping[2].mapped};
    int m = kova_p2p_nat_mapping_type(status, mapped);
    if (m == 0) return PENDING;
    close_test_socket(d);
    if (m < 0) {
        P2P_LOGE(NAT_SRC, "mapping test result: %d %d %d\n", status[0], status[1], status[2]);
        d->result = -3;
        return FAILED;
    }
    d->mapping_type = m;
    return DONE;
}

// Asks server 1 to answer from elsewhere and watches which answers get through. Unlike in the
// mapping stage, a failed test is a finding and not an error: silence means the NAT held the
// answer back. So once the tests have started, this stage cannot return FAILED.
int kova_p2p_nat_state_check_filtering(det_t *d) {
    if (!d->entered) {
        d->entered = 1;
        if (open_test_socket(d) != 0) {
            P2P_LOGE(NAT_SRC, "create udp socket failed\n");
            close_test_socket(d);
            return FAILED;
        }
        if (start_test(d, &d->filtering[0], 2, d->server[0].addr, 6) != 0 ||
            start_test(d, &d->filtering[1], 3, d->server[0].addr, 2) != 0) {
            P2P_LOGE(NAT_SRC, "create filtering test failed\n");
            close_test_socket(d);
            return FAILED;
        }
    }
    time_out_tests(d, d->filtering, 2, "filtering");
    int f = kova_p2p_nat_filtering_type(d->filtering[0].status, d->filtering[1].status);
    if (f == 0) return PENDING;
    close_test_socket(d);
    d->filtering_type = f;
    return DONE;
}

// Final state for success and failure alike. An error recorded earlier is kept; otherwise the
// result comes from the two types. It returns PENDING on each tick, so the reported flag is what
// keeps on_result to a single call.
int kova_p2p_nat_state_check_failed(det_t *d) {
    if (!d->entered) {
        d->entered = 1;
        if (d->result == 0) {
            d->result = kova_p2p_nat_result(d->mapping_type, d->filtering_type);
            if (d->result < 0)
                P2P_LOGE(NAT_SRC, "nat detector: mapping type = %d, filtering type = %d\n", d->mapping_type,
                         d->filtering_type);
        }
    }
    if (!d->reported) {
        d->reported = 1;
        if (d->cfg.on_result) d->cfg.on_result(d, family(d), d->result);
    }
    return PENDING;
}

int run_state(det_t *d) {
    switch (d->state) {
    case CHECK_DNS: return kova_p2p_nat_state_check_dns(d);
    case CHECK_MAPPING: return kova_p2p_nat_state_check_mapping(d);
    case CHECK_FILTERING: return kova_p2p_nat_state_check_filtering(d);
    case CHECK_FAILED: return kova_p2p_nat_state_check_failed(d);
    default: return PENDING;
    }
}

void really_destroy(det_t *d);

// Runs states until one has to wait, so a finished stage starts the next in the same tick.
void kova_p2p_nat_detector_on_timer(void *arg) {
    auto *d = static_cast<det_t *>(arg);
    d->in_callback++;
    for (;;) {
        int r = run_state(d);
        // The owner destroyed the detector inside on_result. It is still allocated here; it is
        // freed below, when in_callback drops to 0.
        if (d->doomed) break;
        int next = NAT_NO_ROW;
        for (const Row &row : kTable)
            if (row.state == d->state && row.result == r) next = row.next;
        if (r == PENDING) break;
        P2P_LOGI(NAT_SRC, "nat detector state change: %s -> %s\n", state_name(d->state), state_name(next));
        d->state = next;
        d->entered = 0;
        d->state_ms = 0;
        if (next == NAT_NO_ROW) break;
    }
    // Added after the run, so a state sees 0 on its entry tick. The timer period must stay kTickMs
    // for this count to match real time.
    d->state_ms += kTickMs;
    if (--d->in_callback == 0 && d->doomed) really_destroy(d);
}

void really_destroy(det_t *d) {
    for (Slot &s : d->server) {
        if (!s.req) continue;
        // The lookup's callback still comes, whether or not uv_cancel succeeds, and frees the
        // request. With data cleared it does not write into the freed slot.
        s.req->data = nullptr;
        uv_cancel(reinterpret_cast<uv_req_t *>(s.req));
    }
    if (d->timer) d->timers.ops->destroy(d->timer);
    close_test_socket(d);
    kova_p2p_free(d);
}

}  // namespace

extern "C" {

// Classifies the mapping from the three tests: -1 if one failed, 0 while one is open. 1 means the
// same mapped address towards both servers, 2 the same only towards both ports of server 1, 3 a
// different one for each of these comparisons. A failure counts at once, even with other tests
// open.
int kova_p2p_nat_mapping_type(const int status[3], const kova_p2p_sockaddr mapped[3]) {
    if (status[0] < 0 || status[1] < 0 || status[2] < 0) return -1;
    if (status[0] == 0 || status[1] == 0 || status[2] == 0) return 0;
    if (kova_p2p_sockaddr_cmp(&mapped[0], &mapped[1]) == 0) return 1;
    if (kova_p2p_sockaddr_cmp(&mapped[0], &mapped[2]) == 0) return 2;
    return 3;
}

// Returns 0 while either test is open. If only the change-port answer arrives the type is 2, if
// neither does it is 3.
int kova_p2p_nat_filtering_type(int status2, int status3) {
    // The answered change-address-and-port test alone proves filtering 1
    // (RFC 5780 4.4), whatever became of the change-port test.
    if (status2 == 1 && status3 != 0) return 1;
    if (status2 == -1 && status3 == 1) return 2;
    if (status2 == -1 && status3 == -1) return 3;
    return 0;
}

// Packs both types into 1 to 9: mapping 1 with filtering 1 gives 1, mapping 2 with filtering 3
// gives 3 * 1 + 3 = 6. A type outside 1 to 3, such as the 0 of an unfinished stage, gives -1.
int kova_p2p_nat_result(int mapping, int filtering) {
    if (mapping < 1 || mapping > 3 || filtering < 1 || filtering > 3) return -1;
    return 3 * (mapping - 1) + filtering;
}

int kova_p2p_nat_detector_create(const kova_p2p_nat_detector_config *cfg, kova_p2p_nat_detector **out) {
    if (!cfg || !out || !cfg->loop) return KOVA_P2P_ENOMEM;
    P2P_LOGI(NAT_SRC, "create nat detector, server1:%s:%d, server2:%s:%d\n", cfg->server1, (int)cfg->port1,
             cfg->server2, (int)cfg->port2);
    auto *d = static_cast<det_t *>(kova_p2p_zmalloc(sizeof(det_t)));
    if (!d) return KOVA_P2P_ENOMEM;
    d->cfg = *cfg;
    // The names are later read as C strings, so the copies are terminated even if the caller
    // filled the whole array.
    d->cfg.server1[sizeof d->cfg.server1 - 1] = 0;
    d->cfg.server2[sizeof d->cfg.server2 - 1] = 0;
    d->timers = kova_p2p_timers_pick(cfg->timer_ops, cfg->timer_user, cfg->loop);
    d->timer = kova_p2p_timers_create(&d->timers, kova_p2p_nat_detector_on_timer, d);
    if (!d->timer) {
        kova_p2p_free(d);
        return KOVA_P2P_ENOMEM;
    }
    d->state = CHECK_DNS;
    d->timers.ops->start(d->timer, 0, kTickMs);
    *out = d;
    return 0;
}

// Inside on_result the release is put off until the timer callback returns, because that callback
// still uses the detector. The owner must treat the pointer as gone in both cases.
int kova_p2p_nat_detector_destroy(kova_p2p_nat_detector *d) {
    if (!d) return 0;
    P2P_LOGI(NAT_SRC, "nat detector destroy\n");
    if (d->in_callback) {
        d->doomed = 1;
        return 0;
    }
    really_destroy(d);
    return 0;
}

int kova_p2p_nat_detector_set_user_data(kova_p2p_nat_detector *d, void *user) {
    if (!d) return KOVA_P2P_ENOMEM;
    d->user = user;
    return 0;
}

void *kova_p2p_nat_detector_get_user_data(kova_p2p_nat_detector *d) { return d ? d->user : nullptr; }

}  // extern "C"
