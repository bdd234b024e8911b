/*
 * Runs STUN exchanges for one owner: it turns request templates into signed, encoded messages,
 * matches incoming packets to them, and reports results through the callbacks in the config. Each
 * outgoing message is a tdata record; a request waits on the pending list with its transaction, an
 * answer waits on the cached list with a timer, and an indication is released as soon as it is
 * sent. Received packets enter through kova_p2p_stun_session_on_rx_pkt, which decodes them and
 * splits them by class. Callbacks may destroy the session, so calls that reach them hold a Busy
 * guard and check doomed before calling out again.
 */
#include "kova_stun_session.h"

#include <cstdio>
#include <cstring>

#include "kova_p2p_log.h"
#include "kova_stun_transaction.h"

#define STUN_SESS_SRC "src/kova_stun_session"

struct kova_p2p_stun_tdata;

struct kova_p2p_stun_session {
    kova_p2p_stun_config cfg;
    kova_p2p_timers timers;
    void *user_data;
    kova_p2p_stun_auth_cred cred;
    kova_p2p_link pending; /* requests */
    kova_p2p_link cached;  /* answers kept for retransmitted requests */
    int busy;              /* depth of calls that may call back */
    int doomed;            /* destroyed inside a callback: freed on the way out */
};

/* One outgoing message. */
struct kova_p2p_stun_tdata {
    kova_p2p_link link;
    // Belongs to the caller and is not freed here. For a request it must stay valid until
    // completion or cancellation, because a challenge retry reads it again and the completion
    // callback receives it.
    kova_p2p_stun_request *tmpl;
    kova_p2p_stun_session *sess;
    kova_p2p_stun_msg *msg;
    void *arg;
    kova_p2p_stun_tsx *tsx;
    uint8_t tsx_id[12];
    // The credential as it was when the message was built. A later challenge is compared with this
    // copy, not with what the owner holds by then.
    kova_p2p_stun_cred cred;
    int retried;
    // The encoded bytes stay here after the first send, so a cached answer can be repeated without
    // encoding it again.
    uint8_t buf[KOVA_P2P_STUN_TX_LEN];
    uint32_t len;
    kova_p2p_sockaddr dst;
    kova_p2p_timer *timer;
    // Nonzero exactly while link is on the pending or cached list.
    int linked;
};

namespace {

using tdata_t = kova_p2p_stun_tdata;

void really_destroy(kova_p2p_stun_session *s);

/* Marks a call that may reach the owner's callbacks; a destroy asked for
 * inside them takes effect when the outermost such call returns. */
struct Busy {
    explicit Busy(kova_p2p_stun_session *s) : s_(s) { s_->busy++; }
    // With nested calls only the outermost guard frees. A packet that completes a request raises
    // busy to 1 and then 2; a destroy in the callback sets doomed, the inner guard drops to 1, and
    // the outer one reaches 0 and frees.
    ~Busy() {
        if (--s_->busy == 0 && s_->doomed) really_destroy(s_);
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
    kova_p2p_stun_session *s_;
};

// May be called twice: the flag makes the second call do nothing, which lets tsx_on_complete
// unlink early and tdata_destroy unlink again.
void tdata_unlink(tdata_t *t) {
    if (t->linked) kova_p2p_link_del(&t->link);
    t->linked = 0;
}

// Accepts null and half-built records, since absent parts are null. The session must still exist,
// because the timer is destroyed through its timer operations.
void tdata_destroy(tdata_t *t) {
    if (!t) return;
    tdata_unlink(t);
    if (t->tsx) kova_p2p_stun_tsx_destroy(t->tsx);
    if (t->timer) t->sess->timers.ops->destroy(t->timer);
    kova_p2p_stun_msg_destroy(t->msg);
    kova_p2p_free(t);
}

// Ends only because tdata_destroy takes the head entry off the list, so each listed entry must
// have linked set.
void free_list(kova_p2p_link *head) {
    while (!kova_p2p_link_empty(head)) tdata_destroy(KOVA_P2P_CONTAINER(head->next, tdata_t, link));
}

// Requests still pending are dropped here without a call to on_request_complete.
void really_destroy(kova_p2p_stun_session *s) {
    free_list(&s->pending);
    free_list(&s->cached);
    kova_p2p_free(s);
}

// The kept answer has expired. Destroying the record also destroys the timer that is just firing.
void on_cache_timeout(void *arg) { tdata_destroy(static_cast<tdata_t *>(arg)); }

// The zeroed memory matters: tdata_destroy relies on null pointers and a clear linked flag when a
// later step of building the message fails.
tdata_t *tdata_create(kova_p2p_stun_session *s, void *arg) {
    auto *t = static_cast<tdata_t *>(kova_p2p_zmalloc(sizeof(tdata_t)));
    if (!t) return nullptr;
    kova_p2p_link_init(&t->link);
    t->sess = s;
    t->arg = arg;
    return t;
}

// Once the session is doomed nothing more is sent, even if the call that was running goes on to
// produce output.
void do_send(kova_p2p_stun_session *s, void *arg, const uint8_t *data, uint32_t len, const kova_p2p_sockaddr *dst) {
    if (s->cfg.send && !s->doomed) s->cfg.send(s, arg, data, len, dst);
}

void tsx_on_complete(void *owner, int status, const kova_p2p_stun_msg *resp, const kova_p2p_sockaddr *src);
// The transaction hands its bytes back through this call, and they go to the destination stored
// with the request.
void tsx_on_send(void *owner, const uint8_t *data, uint32_t len) {
    auto *t = static_cast<tdata_t *>(owner);
    do_send(t->sess, t->arg, data, len, &t->dst);
}
const kova_p2p_stun_tsx_cb kTsxCb = {tsx_on_complete, tsx_on_send};

// The order is part of the format: MESSAGE-INTEGRITY covers what stands before it, and FINGERPRINT
// must be the last attribute. Stops at the first failure and returns its code.
int add_credential_attrs(kova_p2p_stun_session *s, tdata_t *t, const kova_p2p_stun_cred *c) {
    kova_p2p_stun_msg *m = t->msg;
    int r = 0;
    if (s->cfg.software[0])
        r = kova_p2p_stun_msg_add_string_attr(m, KOVA_P2P_STUN_ATTR_SOFTWARE, s->cfg.software,
                                              (uint32_t)strlen(s->cfg.software));
    // Only requests carry USERNAME, REALM and NONCE. A response with a usable credential still
    // gets MESSAGE-INTEGRITY below.
    if (r == 0 && c && KOVA_P2P_STUN_IS_REQUEST(m->type)) {
        if (c->username[0])
            r = kova_p2p_stun_msg_add_string_attr(m, KOVA_P2P_STUN_ATTR_USERNAME, c->username,
                                                  (uint32_t)strlen(c->username));
        if (r == 0 && c->realm[0])
            r = kova_p2p_stun_msg_add_string_attr(m, KOVA_P2P_STUN_ATTR_REALM, c->realm, (uint32_t)strlen(c->realm));
        if (r == 0 && c->nonce[0])
            r = kova_p2p_stun_msg_add_string_attr(m, KOVA_P2P_STUN_ATTR_NONCE, c->nonce, (uint32_t)strlen(c->nonce));
    }
    if (r == 0 && c && c->username[0] && c->key_len) r = kova_p2p_stun_msg_add_msgint_attr(m);
    // The CRC depends on the finished message, so no real value can be given yet and 0 is passed.
    if (r == 0 && s->cfg.use_fingerprint) r = kova_p2p_stun_msg_add_uint_attr(m, KOVA_P2P_STUN_ATTR_FINGERPRINT, 0);
    return r;
}

/* Encodes t->msg with the credential attributes and sends it by class.
 * On failure the caller frees t. */
int kova_p2p_stun_session_send_msg(kova_p2p_stun_session *s, tdata_t *t) {
    // A message type that takes no authentication leaves c null, so it gets neither credential
    // attributes nor a key.
    const kova_p2p_stun_cred *c = kova_p2p_stun_auth_valid_for_msg(t->msg) ? &t->cred : nullptr;
    int r = add_credential_attrs(s, t, c);
    if (r != 0) return r;
    // Capacity on the way in, message size on the way out.
    t->len = sizeof t->buf;
    // Must stay the same test as the one that adds MESSAGE-INTEGRITY, so that the attribute and
    // the key are present together or not at all.
    bool with_key = c && c->username[0] && c->key_len;
    r = kova_p2p_stun_msg_encode(t->msg, t->buf, &t->len, 0, with_key ? c->key : nullptr, with_key ? c->key_len : 0);
    if (r != 0) return r;
    uint16_t type = t->msg->type;
    if (KOVA_P2P_STUN_IS_REQUEST(type)) {
        // The configured value can only lengthen the timeout; 0 or anything below the default
        // becomes the default.
        uint32_t rto = s->cfg.rto < KOVA_P2P_STUN_DEFAULT_RTO ? KOVA_P2P_STUN_DEFAULT_RTO : s->cfg.rto;
        t->tsx = kova_p2p_stun_tsx_create(&s->timers, rto, 1, &kTsxCb, t);
        if (!t->tsx) return KOVA_P2P_ENOMEM;
        // Listed before sending, so that an answer can be matched as soon as the bytes are out.
        // From here the pending list holds t and the caller must not free it.
        kova_p2p_link_add_tail(&s->pending, &t->link);
        t->linked = 1;
        kova_p2p_stun_tsx_send_msg(t->tsx, t->buf, t->len);
        return 0;
    }
    // An indication expects no answer, so t goes on no list and the caller frees it on success as
    // well.
    if (KOVA_P2P_STUN_IS_INDICATION(type)) {
        if (!s->cfg.send) return KOVA_P2P_ENOMEM;
        do_send(s, t->arg, t->buf, t->len, &t->dst);
        return 0;
    }
    // What remains is a response. It is kept for KOVA_P2P_STUN_CACHE_MS so that a repeated request
    // gets the same bytes; the cached list then holds t until the timer fires.
    t->timer = kova_p2p_timers_create(&s->timers, on_cache_timeout, t);
    if (!t->timer) return KOVA_P2P_ENOMEM;
    s->timers.ops->start(t->timer, KOVA_P2P_STUN_CACHE_MS, 0);
    kova_p2p_link_add_tail(&s->cached, &t->link);
    t->linked = 1;
    do_send(s, t->arg, t->buf, t->len, &t->dst);
    return 0;
}

// As the callers use them, side is 0 for a message being sent and 1 for one being verified, and
// kind is 0 for a request and 1 for a response. The output is zeroed first, so without a callback
// the username is empty and key_len is 0.
int get_cred(kova_p2p_stun_session *s, int side, int kind, const kova_p2p_str_t *user, kova_p2p_stun_cred *out) {
    memset(out, 0, sizeof *out);
    if (!s->cred.get_cred) return 0;  // no credentials: nothing is signed
    return s->cred.get_cred(s->cred.user, side, kind, user, out);
}

// Matches on the 12-byte transaction id, and only for messages that carry the session's magic.
tdata_t *find_by_id(kova_p2p_link *head, const uint8_t *id, uint32_t magic, uint32_t session_magic) {
    if (magic != session_magic) return nullptr;
    for (kova_p2p_link *n = head->next; n != head; n = n->next) {
        tdata_t *t = KOVA_P2P_CONTAINER(n, tdata_t, link);
        if (memcmp(t->tsx_id, id, 12) == 0) return t;
    }
    return nullptr;
}

// The result points into the message and is valid only as long as the message is.
const kova_p2p_str_t *string_value(const kova_p2p_stun_msg *m, uint16_t type) {
    auto *a = reinterpret_cast<const kova_p2p_stun_string_attr *>(kova_p2p_stun_msg_find_attr(m, type, 0));
    return a ? &a->value : nullptr;
}

// Lengths are compared first, so memcmp stays within both texts: held "abc" against a 4-byte value
// differs at 3 != 4 and no bytes are read.
bool text_differs(const char *held, const kova_p2p_str_t *v) {
    return strlen(held) != v->len || memcmp(held, v->ptr, v->len) != 0;
}

/* A 401 or 438 with a new REALM or NONCE on long-term credentials: one
 * retry with a new transaction id. True when the retry went out. */
bool handle_challenge(kova_p2p_stun_session *s, tdata_t *t, const kova_p2p_stun_msg *resp) {
    P2P_LOGI(STUN_SESS_SRC, "kova_p2p_stun_tsx_on_complete: handle challenge\n");
    const kova_p2p_str_t *realm = string_value(resp, KOVA_P2P_STUN_ATTR_REALM);
    const kova_p2p_str_t *nonce = string_value(resp, KOVA_P2P_STUN_ATTR_NONCE);
    // Both attributes must be present and at least one must be new. If neither changed, the server
    // has refused what was already sent, and repeating it would gain nothing.
    if (realm && nonce && (text_differs(t->cred.realm, realm) || text_differs(t->cred.nonce, nonce)) &&
        s->cred.on_challenge && !s->doomed) {
        // The owner learns the new realm and nonce before the retry is built, because the retry
        // asks get_cred again for its credential.
        s->cred.on_challenge(s->cred.user, realm, nonce);
        if (!s->doomed) {
            // An all-zero id makes the message constructor create a fresh one and write it back to
            // the template, so a later cancel with this template finds the retry.
            memset(t->tmpl->msg.tsx_id, 0, 12);
            // The 1 marks the new record as retried: a first 401 leads here, and a second one goes
            // straight to the owner.
            if (kova_p2p_stun_session_send_request_ex(s, t->arg, t->tmpl, 1) == 0) return true;
        }
    }
    P2P_LOGE(STUN_SESS_SRC, "kova_p2p_stun_tsx_on_complete: handle challenge failed\n");
    return false;
}

void tsx_on_complete(void *owner, int status, const kova_p2p_stun_msg *resp, const kova_p2p_sockaddr *src) {
    auto *t = static_cast<tdata_t *>(owner);
    kova_p2p_stun_session *s = t->sess;
    Busy busy(s);
    // Unlinked first: a withdrawal from inside the callback finds nothing.
    tdata_unlink(t);
    // A completion without a response has no realm or nonce to read, hence the check on resp. When
    // the retry goes out the owner is not called yet; the new record carries the same arg and
    // template and will report later.
    if ((status == 401 || status == 438) && t->cred.type == KOVA_P2P_STUN_CRED_LONG_TERM && resp && !t->retried) {
        if (handle_challenge(s, t, resp)) {
            tdata_destroy(t);
            return;
        }
    } else {
        P2P_LOGD(STUN_SESS_SRC, "kova_p2p_stun_tsx_on_complete\n");
    }
    if (s->cfg.on_request_complete && !s->doomed) s->cfg.on_request_complete(s, t->arg, t->tmpl, status, resp, src);
    // Has to come before the guard is released on return, since freeing the record still uses the
    // session.
    tdata_destroy(t);
}

int on_incoming_response(kova_p2p_stun_session *s, const uint8_t *pkt, uint32_t len, const kova_p2p_stun_msg *msg,
                         const kova_p2p_sockaddr *src) {
    tdata_t *t = find_by_id(&s->pending, msg->tsx_id, msg->magic, s->cfg.magic);
    // Unknown ids, such as a duplicate answer to a request that has already completed, are ignored
    // and count as success.
    if (!t) {
        P2P_LOGW(STUN_SESS_SRC, "on_incoming_response cant find tdata!\n");
        return 0;
    }
    // The answer is verified only if the request itself was signed and this response type takes
    // authentication.
    bool signed_request = t->cred.username[0] && t->cred.key_len;
    if (signed_request && kova_p2p_stun_auth_valid_for_msg(msg)) {
        kova_p2p_stun_cred c;
        int r = get_cred(s, 1, 1, nullptr, &c) != 0 ? 401
                                                     : kova_p2p_stun_authenticate_response(pkt, len, msg, c.key, c.key_len);
        // A response that fails verification does not end the request; it stays pending and a
        // valid answer can still complete it.
        if (r != 0) {
            P2P_LOGE(STUN_SESS_SRC, "on_incoming_response kova_p2p_stun_authenticate_response status:%d!\n", r);
            return r;
        }
    }
    // This may run tsx_on_complete, which frees t, so t must not be used afterwards.
    return kova_p2p_stun_tsx_on_rx_response(t->tsx, msg, src);
}

int authenticate_req(kova_p2p_stun_session *s, const uint8_t *pkt, uint32_t len, const kova_p2p_stun_msg *msg) {
    const kova_p2p_str_t *user = string_value(msg, KOVA_P2P_STUN_ATTR_USERNAME);
    if (!user) {
        P2P_LOGE(STUN_SESS_SRC, "authenticate_req failed, no username\n");
        return 401;
    }
    // The limit is on the byte length: 63 is accepted, 64 is refused before the owner is asked.
    if (user->len >= 64) {
        P2P_LOGE(STUN_SESS_SRC, "authenticate_req failed, invalid username\n");
        return 401;
    }
    kova_p2p_stun_cred c;
    // Any failure of the owner's lookup is reported as 401, whatever code it returned.
    int r = get_cred(s, 1, 0, user, &c);
    if (r != 0) {
        P2P_LOGE(STUN_SESS_SRC, "authenticate_req failed, get_cred = %d\n", r);
        return 401;
    }
    return kova_p2p_stun_auth_check_request(pkt, len, msg, c.username, c.key, c.key_len);
}

int on_incoming_request(kova_p2p_stun_session *s, void *arg, const uint8_t *pkt, uint32_t len,
                        const kova_p2p_stun_msg *msg, const kova_p2p_sockaddr *src) {
    // Looked up before authentication and before the callback, so a retransmitted request is
    // answered with the stored bytes and the owner does not handle it twice. The reply goes to the
    // address this packet came from.
    tdata_t *cached = find_by_id(&s->cached, msg->tsx_id, msg->magic, s->cfg.magic);
    if (cached) {
        do_send(s, arg, cached->buf, cached->len, src);
        return 0;
    }
    int r = authenticate_req(s, pkt, len, msg);
    if (r != 0) {
        // Unauthenticated requests get no answer.
        P2P_LOGW(STUN_SESS_SRC, "authenticate_req ret = %d\n", r);
        return r;
    }
    if (!s->cfg.on_rx_request) return KOVA_P2P_ENOMEM;
    // The credential callback above may have destroyed the session, in which case the request is
    // dropped quietly.
    return s->doomed ? 0 : s->cfg.on_rx_request(s, arg, msg, src);
}

/* An answer to a request that failed to decode: sent at once, unsigned. */
void send_decode_error(kova_p2p_stun_session *s, void *arg, kova_p2p_stun_msg *resp, const kova_p2p_sockaddr *src) {
    // The answer remains the caller's to free. If it cannot be encoded, nothing is sent.
    if (s->cfg.software[0])
        kova_p2p_stun_msg_add_string_attr(resp, KOVA_P2P_STUN_ATTR_SOFTWARE, s->cfg.software,
                                          (uint32_t)strlen(s->cfg.software));
    if (s->cfg.use_fingerprint) kova_p2p_stun_msg_add_uint_attr(resp, KOVA_P2P_STUN_ATTR_FINGERPRINT, 0);
    uint8_t buf[KOVA_P2P_STUN_MAX_PKT_LEN];
    uint32_t n = sizeof buf;
    if (kova_p2p_stun_msg_encode(resp, buf, &n, 0, nullptr, 0) == 0) do_send(s, arg, buf, n, src);
}

}  // namespace

extern "C" {

// Callbacks, timer settings and the fingerprint flag are left at zero, so the caller fills in what
// it needs afterwards. The software text is cut to fit its buffer.
int kova_p2p_stun_config_default(kova_p2p_stun_config *cfg) {
    if (!cfg) return KOVA_P2P_EINVAL;
    memset(cfg, 0, sizeof *cfg);
    cfg->rto = KOVA_P2P_STUN_DEFAULT_RTO;
    cfg->magic = KOVA_P2P_STUN_MAGIC;
    snprintf(cfg->software, sizeof cfg->software, "%s", KOVA_P2P_STUN_SOFTWARE);
    return 0;
}

int kova_p2p_stun_session_create(const kova_p2p_stun_config *cfg, kova_p2p_stun_session **out) {
    if (!cfg || !out) return KOVA_P2P_EINVAL;
    auto *s = static_cast<kova_p2p_stun_session *>(kova_p2p_zmalloc(sizeof(kova_p2p_stun_session)));
    if (!s) return KOVA_P2P_ENOMEM;
    s->cfg = *cfg;
    // The text is later measured with strlen, so a terminator is forced in case the caller filled
    // the whole buffer.
    s->cfg.software[sizeof s->cfg.software - 1] = 0;
    s->timers = kova_p2p_timers_pick(cfg->timer_ops, cfg->timer_user, cfg->loop);
    kova_p2p_link_init(&s->pending);
    kova_p2p_link_init(&s->cached);
    *out = s;
    return 0;
}

void kova_p2p_stun_session_destroy(kova_p2p_stun_session *s) {
    if (!s) return;
    // A callback is still running above this call. The session is only marked, and the outermost
    // Busy guard frees it; until then sends and message callbacks are suppressed.
    if (s->busy) {
        s->doomed = 1;
        return;
    }
    really_destroy(s);
}

// Copies the record; null clears it, after which new messages go out unsigned. Requests already
// sent keep the credential they were built with.
void kova_p2p_stun_session_set_credential(kova_p2p_stun_session *s, const kova_p2p_stun_auth_cred *cred) {
    if (!s) return;
    if (cred) s->cred = *cred;
    else memset(&s->cred, 0, sizeof s->cred);
}

void kova_p2p_stun_session_set_user_data(kova_p2p_stun_session *s, void *user) {
    if (s) s->user_data = user;
}

void *kova_p2p_stun_session_get_user_data(kova_p2p_stun_session *s) { return s ? s->user_data : nullptr; }

int kova_p2p_stun_session_send_request_ex(kova_p2p_stun_session *s, void *arg, kova_p2p_stun_request *tmpl,
                                          int retried) {
    if (!s || !tmpl) return KOVA_P2P_EINVAL;
    tdata_t *t = tdata_create(s, arg);
    if (!t) return KOVA_P2P_ENOMEM;
    t->tmpl = tmpl;
    t->retried = retried;
    // A template with an all-zero id gets the new id written back, which
    // kova_p2p_stun_session_cancel_request needs to find the request.
    int r = kova_p2p_stun_msg_create(tmpl->msg.type, s->cfg.magic, tmpl->msg.tsx_id, &t->msg);
    if (r != 0) {
        tdata_destroy(t);
        return r;
    }
    memcpy(t->tsx_id, t->msg->tsx_id, 12);
    kova_p2p_sockaddr_copy(&t->dst, &tmpl->dst);
    // Fetched for every request, so a retry picks up what on_challenge stored. A failed lookup
    // returns 401 with nothing sent.
    if (get_cred(s, 0, 0, nullptr, &t->cred) != 0) {
        tdata_destroy(t);
        return 401;
    }
    // Attributes are cloned, so the template keeps its own and can be used again for a retry.
    for (uint32_t i = 0; i < tmpl->msg.attr_count && r == 0; ++i) r = kova_p2p_stun_msg_add_attr2(t->msg, tmpl->msg.attr[i]);
    if (r == 0) r = kova_p2p_stun_session_send_msg(s, t);
    if (r != 0) {
        P2P_LOGE(STUN_SESS_SRC, "stun session send msg failed, ret = %d\n", r);
        tdata_destroy(t);
    }
    return r;
}

int kova_p2p_stun_session_send_request(kova_p2p_stun_session *s, void *arg, kova_p2p_stun_request *tmpl) {
    return kova_p2p_stun_session_send_request_ex(s, arg, tmpl, 0);
}

int kova_p2p_stun_session_send_indication(kova_p2p_stun_session *s, void *arg, kova_p2p_stun_request *tmpl) {
    if (!s || !tmpl) return KOVA_P2P_EINVAL;
    // Changes the caller's template: the class bits are replaced and the method is kept. For
    // example 0x0006 & 0xFEEF gives 0x0006, and with 0x0010 it becomes 0x0016, a Send indication.
    tmpl->msg.type = (uint16_t)(KOVA_P2P_STUN_METHOD(tmpl->msg.type) | KOVA_P2P_STUN_INDICATION_CLASS);
    tdata_t *t = tdata_create(s, arg);
    if (!t) return KOVA_P2P_ENOMEM;
    t->tmpl = tmpl;
    int r = kova_p2p_stun_msg_create(tmpl->msg.type, s->cfg.magic, tmpl->msg.tsx_id, &t->msg);
    kova_p2p_sockaddr_copy(&t->dst, &tmpl->dst);
    // r is tested first because t->msg may not exist if creation failed. No credential is fetched
    // here, so t->cred stays zero and indications carry no MESSAGE-INTEGRITY.
    for (uint32_t i = 0; r == 0 && i < tmpl->msg.attr_count; ++i) r = kova_p2p_stun_msg_add_attr2(t->msg, tmpl->msg.attr[i]);
    if (r == 0) r = kova_p2p_stun_session_send_msg(s, t);
    tdata_destroy(t);
    return r;
}

int kova_p2p_stun_session_respond(kova_p2p_stun_session *s, void *arg, const kova_p2p_stun_msg *req,
                                  const kova_p2p_stun_request *extra, uint32_t code, const char *reason,
                                  const kova_p2p_sockaddr *dst) {
    if (!s || !req || !dst) return KOVA_P2P_EINVAL;
    tdata_t *t = tdata_create(s, arg);
    if (!t) return KOVA_P2P_ENOMEM;
    // The response takes over the request's id, which is what lets a retransmission find it in the
    // cache.
    int r = kova_p2p_stun_msg_create_response(req, code, reason, &t->msg);
    if (r == 0 && get_cred(s, 0, 1, nullptr, &t->cred) != 0) r = 401;
    if (r == 0) {
        memcpy(t->tsx_id, t->msg->tsx_id, 12);
        kova_p2p_sockaddr_copy(&t->dst, dst);
        // extra is optional; only its attributes are used, and they are cloned.
        for (uint32_t i = 0; extra && r == 0 && i < extra->msg.attr_count; ++i)
            r = kova_p2p_stun_msg_add_attr2(t->msg, extra->msg.attr[i]);
    }
    if (r == 0) r = kova_p2p_stun_session_send_msg(s, t);
    // After success the cached list holds the record, so it is freed here only on failure.
    if (r != 0) tdata_destroy(t);
    return r;
}

int kova_p2p_stun_session_cancel_request(kova_p2p_stun_session *s, const kova_p2p_stun_request *tmpl) {
    if (!s || !tmpl) return KOVA_P2P_EINVAL;
    // The template stands for the session's own magic, so the same value is passed twice and only
    // the id decides. Inside the completion callback the request is already unlinked, so
    // cancelling it there returns KOVA_P2P_EINVAL.
    tdata_t *t = find_by_id(&s->pending, tmpl->msg.tsx_id, s->cfg.magic, s->cfg.magic);
    if (!t) return KOVA_P2P_EINVAL;
    tdata_destroy(t);
    return 0;
}

int kova_p2p_stun_session_on_rx_pkt(kova_p2p_stun_session *s, void *arg, const uint8_t *data, uint32_t len,
                                    uint32_t *parsed_len, const kova_p2p_sockaddr *src) {
    if (!s || !data || !src) return KOVA_P2P_EINVAL;
    // Declared before the messages are handled, so the session outlives all the work below even if
    // a callback destroys it.
    Busy busy(s);
    kova_p2p_stun_msg *msg = nullptr, *err = nullptr;
    int r = kova_p2p_stun_msg_decode(data, len, 0, &msg, parsed_len, &err);
    if (r != 0) {
        // Present only when the failed packet was a request that deserves an answer. The decode
        // error is still returned to the caller.
        if (err) {
            send_decode_error(s, arg, err, src);
            kova_p2p_stun_msg_destroy(err);
        }
        return r;
    }
    if (!msg) return KOVA_P2P_EFAIL;
    // The response bit is tested first: 0x0101 and 0x0111 go to the pending requests, 0x0017 is an
    // indication, and 0x0001 falls through to the request path.
    if (KOVA_P2P_STUN_IS_RESPONSE(msg->type)) r = on_incoming_response(s, data, len, msg, src);
    else if (KOVA_P2P_STUN_IS_INDICATION(msg->type)) {
        if (s->cfg.on_rx_indication && !s->doomed) s->cfg.on_rx_indication(s, arg, msg, src);
    } else {
        r = on_incoming_request(s, arg, data, len, msg, src);
    }
    // Freed once the handlers return, so a callback that needs the message or its strings later
    // must copy them.
    kova_p2p_stun_msg_destroy(msg);
    return r;
}

}  // extern "C"
