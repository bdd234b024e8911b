/* The checking half of the ICE agent: pairs and their order, connectivity
 * checks and their answers, role conflicts, nomination and keep-alive. */
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "kova_ice_internal.h"

namespace {

using check_t = kova_p2p_ice_check;

// A check sits in a list through its embedded link, so this steps back from link to check. It must
// not be given a list head, which lies inside no check.
check_t *check_of(kova_p2p_link *n) { return KOVA_P2P_CONTAINER(n, check_t, link); }

// The successor is read before the body runs, so the body may unlink or free the current entry.
// The if merely declares k and is true for each entry, so an else after a one-statement body would
// bind to the body's own if or to this one.
#define FOR_CHECKS(k, head) \
    for (kova_p2p_link *n_##k = (head)->next, *nx_##k = n_##k->next; n_##k != (head); n_##k = nx_##k, nx_##k = n_##k->next) \
        if (check_t *k = check_of(n_##k))

/* Sorted insertion: before the first entry of strictly lower priority. */
void list_insert(kova_p2p_link *head, check_t *k) {
    for (kova_p2p_link *n = head->next; n != head; n = n->next) {
        if (check_of(n)->priority < k->priority) {
            // Adding to the tail of n links k just before n. Equal priorities keep their order of
            // arrival: a 5 put into 9, 5, 3 lands after the 5 that is already there.
            kova_p2p_link_add_tail(n, &k->link);
            return;
        }
    }
    // Reached for an empty list, or when no entry has a lower priority: k becomes the last.
    kova_p2p_link_add_tail(head, &k->link);
}

// Makes a WAITING check that is in no list yet; the caller inserts it. The two candidates are
// borrowed, not owned. The priority comes last because it is worked out from the role and
// candidates stored just before. Null means no memory.
check_t *check_create(ice_t *a, kova_p2p_ice_cand *l, kova_p2p_ice_cand *r, uint32_t nominated) {
    auto *k = static_cast<check_t *>(kova_p2p_zmalloc(sizeof(check_t)));
    if (!k) return nullptr;
    kova_p2p_link_init(&k->link);
    k->id = a->check_counter++;
    k->role = a->cfg.role;
    k->agent = a;
    k->local = l;
    k->remote = r;
    k->nominated = nominated;
    k->status = ICE_CHECK_WAITING;
    k->priority = kova_p2p_ice_pair_priority(k);
    return k;
}

// Candidates are compared by pointer, not by address, so two candidate objects with the same
// address count as different pairs.
check_t *find_pair(kova_p2p_link *head, const kova_p2p_ice_cand *l, const kova_p2p_ice_cand *r) {
    FOR_CHECKS(k, head) if (k->local == l && k->remote == r) return k;
    return nullptr;
}

// Rebuilds the check list after a role change by moving each entry through a temporary list with
// list_insert. No check is allocated or freed, so pointers to checks stay valid.
void check_list_sort(ice_t *a) {
    kova_p2p_link tmp;
    kova_p2p_link_init(&tmp);
    while (!kova_p2p_link_empty(&a->check_list)) {
        kova_p2p_link *n = a->check_list.next;
        kova_p2p_link_del(n);
        check_t *k = check_of(n);
        // A check in flight keeps the role it was sent under, because on_check_complete reads that
        // role to decide which one a 487 answer asks for.
        if (k->status != ICE_CHECK_IN_PROGRESS) {
            k->role = a->cfg.role;
            k->priority = kova_p2p_ice_pair_priority(k);
        }
        list_insert(&tmp, k);
    }
    // The nodes at both ends of the list point at the head's own address, so the entries are moved
    // back one at a time rather than by copying the head.
    while (!kova_p2p_link_empty(&tmp)) {
        kova_p2p_link *n = tmp.next;
        kova_p2p_link_del(n);
        kova_p2p_link_add_tail(&a->check_list, n);
    }
}

void log_check(ice_t *a, const check_t *k) {
    char l[80], r[80];
    P2P_LOGI(ICE_SRC, "ice %u check %u: [%s(%s) -> %s] status %u priority %llu nominated %u\n", a->id, k->id,
             ice_addr_text(&k->local->address, l, sizeof l), kova_p2p_ice_cand_type_name(k->local->type),
             ice_addr_text(&k->remote->address, r, sizeof r), k->status, (unsigned long long)k->priority,
             k->nominated);
}

// Sends one Binding request for the pair and moves it to IN_PROGRESS; the outcome arrives later in
// on_check_complete. It returns 0 even when the send fails, since the FAILED status already tells
// the state functions. Other results mean that no memory was left or that a request is still out.
int perform_check(ice_t *a, check_t *k) {
    P2P_LOGI(ICE_SRC, "ice %u check %u: perform connectivity check, time = %llu\n", a->id, k->id,
             (unsigned long long)ice_now(a));
    log_check(a, k);
    kova_p2p_ice_server *e = k->local->server;
    // A TURN server passes on a peer's datagrams only while a permission for that peer exists, so
    // it is asked for before each check from a relayed candidate. Without it the answer would be
    // dropped at the relay.
    if (k->local->type == KOVA_P2P_ICE_CAND_RELAYED && e && e->sock && a->sock_ops->permit)
        a->sock_ops->permit(a->sock_user, e->type, e->sock, &k->remote->address);
    // One request per check: a second one would overwrite k->request and the first could no longer
    // be cancelled.
    if (k->request) return KOVA_P2P_EFAIL;
    auto *req = static_cast<kova_p2p_stun_request *>(kova_p2p_zmalloc(sizeof(kova_p2p_stun_request)));
    if (!req) return KOVA_P2P_ENOMEM;
    req->msg.type = KOVA_P2P_STUN_BINDING_REQUEST;
    req->msg.magic = KOVA_P2P_STUN_MAGIC;
    req->dst = k->remote->address;
    req->user = k;
    // PRIORITY carries what this address would be worth as a peer-reflexive candidate, whose type
    // preference is 110 (0x6E). With local_pref 65535 the value is 0x6EFFFFFF, or 1862270975. The
    // peer gives it to the candidate it creates if our source address is new to it.
    int r = kova_p2p_stun_msg_add_uint_attr(&req->msg, KOVA_P2P_STUN_ATTR_PRIORITY,
                                            0x6E000000u + ((uint32_t)k->local->local_pref << 8) + 255);
    if (r == 0 && a->cfg.role == KOVA_P2P_ICE_CONTROLLING) {
        // A controlled agent can also have nominated set, copied from the peer's own flag, so the
        // attribute is added on the controlling side alone.
        if (k->nominated) r = kova_p2p_stun_msg_add_empty_attr(&req->msg, KOVA_P2P_STUN_ATTR_USE_CANDIDATE);
        if (r == 0) r = kova_p2p_stun_msg_add_uint64_attr(&req->msg, KOVA_P2P_STUN_ATTR_ICE_CONTROLLING, a->tie_breaker);
    } else if (r == 0) {
        r = kova_p2p_stun_msg_add_uint64_attr(&req->msg, KOVA_P2P_STUN_ATTR_ICE_CONTROLLED, a->tie_breaker);
    }
    // The request, the status and the route are stored in the check before the send, so they
    // outlive this call. If an attribute could not be added, r is already set, the send is skipped
    // and the block below undoes this.
    k->request = req;
    k->status = ICE_CHECK_IN_PROGRESS;
    k->via.server = e;
    k->via.from = ice_source_of(a, k->local, &k->remote->address);
    if (r == 0) r = kova_p2p_stun_session_send_request(a->stun_session, &k->via, req);
    if (r != 0) {
        // Nothing went out: the check fails rather than wait for ever.
        P2P_LOGE(ICE_SRC, "ice %u check %u: send failed: %d\n", a->id, k->id, r);
        kova_p2p_stun_msg_clear(&req->msg);
        kova_p2p_free(req);
        k->request = nullptr;
        k->status = ICE_CHECK_FAILED;
        return r == KOVA_P2P_ENOMEM ? KOVA_P2P_ENOMEM : 0;
    }
    return 0;
}

/* ---- credentials ---- */

/* A USERNAME cut to fit would never match the peer's: two ufrags too long
 * for it together fail the check instead. */
int put_cred(kova_p2p_stun_cred *out, const char *user1, const char *user2, const char *key) {
    out->type = KOVA_P2P_STUN_CRED_SHORT_TERM;
    int len = snprintf(out->username, sizeof out->username, "%s:%s", user1, user2);
    if (len < 0 || (size_t)len >= sizeof out->username) {
        P2P_LOGE(ICE_SRC, "ice username of %d characters does not fit\n", len);
        out->username[0] = 0;
        return KOVA_P2P_EINVAL;
    }
    // The key is stored without a terminator; key_len alone tells its length.
    size_t n = strnlen(key, sizeof out->key);
    memcpy(out->key, key, n);
    out->key_len = (uint32_t)n;
    return 0;
}

/* A received request must name us first ("LFRAG:..."); its USERNAME is then
 * checked whole, with MESSAGE-INTEGRITY under our password, by the STUN
 * session. Nothing is learnt from it here: only an authenticated request
 * may teach the peer's ufrag (see on_rx_request). */
int get_cred(void *user, int side, int kind, const kova_p2p_str_t *username, kova_p2p_stun_cred *out) {
    auto *a = static_cast<ice_t *>(user);
    const char *lfrag = a->local.ufrag, *rfrag = a->remote.ufrag;
    // Side 0 is what we send and kind 0 is a request. With our ufrag "ab" and the peer's "cd", our
    // requests go out as "cd:ab" under the peer's password, and our answers use "ab:cd" under
    // ours. Answers from the peer are checked with the same values as our requests.
    if (side == 0 && kind == 0) return put_cred(out, rfrag, lfrag, a->remote.password);
    if (side == 0) return put_cred(out, lfrag, rfrag, a->local.password);
    if (kind == 1) return put_cred(out, rfrag, lfrag, a->remote.password);
    if (!username || !username->ptr) return KOVA_P2P_ENOMEM;
    size_t ln = strlen(lfrag);
    // At least one character must follow the colon: with "ab" as our ufrag, "ab:" is refused and
    // "ab:c" passes. The upper limit leaves room for the terminator written below.
    if (username->len <= ln + 1 || username->len >= sizeof out->username ||
        memcmp(username->ptr, lfrag, ln) != 0 || username->ptr[ln] != ':')
        return KOVA_P2P_ENOMEM;
    out->type = KOVA_P2P_STUN_CRED_SHORT_TERM;
    memcpy(out->username, username->ptr, username->len);
    out->username[username->len] = 0;
    size_t n = strnlen(a->local.password, sizeof out->key);
    memcpy(out->key, a->local.password, n);
    out->key_len = (uint32_t)n;
    return 0;
}

/* ---- received checks ---- */

/* The local candidate a check came to: the one gathered on e at the
 * request's destination when that is known (a host candidate first), else
 * e's best. */
kova_p2p_ice_cand *local_at(ice_t *a, const kova_p2p_ice_server *e, const kova_p2p_sockaddr *dst);

// Picks the READY candidate of highest priority gathered on e, or null when e has none; the first
// one wins a tie.
kova_p2p_ice_cand *best_local_on(ice_t *a, const kova_p2p_ice_server *e) {
    kova_p2p_ice_cand *best = nullptr;
    for (kova_p2p_link *n = a->local.list.next; n != &a->local.list; n = n->next) {
        auto *c = KOVA_P2P_CONTAINER(n, kova_p2p_ice_cand, link);
        if (c->server != e || c->status != KOVA_P2P_ICE_CAND_READY) continue;
        if (!best || c->priority > best->priority) best = c;
    }
    return best;
}

kova_p2p_ice_cand *local_at(ice_t *a, const kova_p2p_ice_server *e, const kova_p2p_sockaddr *dst) {
    kova_p2p_ice_cand *at = nullptr;
    // When dst holds no address the loop does not run at all and the result is the best candidate
    // of e.
    for (kova_p2p_link *n = a->local.list.next; kova_p2p_sockaddr_has_addr(dst) && n != &a->local.list; n = n->next) {
        auto *c = KOVA_P2P_CONTAINER(n, kova_p2p_ice_cand, link);
        if (c->server != e || c->status != KOVA_P2P_ICE_CAND_READY || kova_p2p_sockaddr_cmp(&c->address, dst) != 0)
            continue;
        // Where no NAT changes the address, a server-reflexive candidate can have the same address
        // as the host one. The host candidate ends the search, and another type is kept only as a
        // fallback.
        if (c->type == KOVA_P2P_ICE_CAND_HOST) return c;
        if (!at) at = c;
    }
    return at ? at : best_local_on(a, e);
}

// Tells whether src carries the IPv4 address of a relayed candidate in the set, which means the
// check came through that relay although its source looks new.
bool carries_relay(ice_t *a, ice_cand_set *set, const kova_p2p_sockaddr *src) {
    for (kova_p2p_link *n = set->list.next; n != &set->list; n = n->next) {
        auto *c = KOVA_P2P_CONTAINER(n, kova_p2p_ice_cand, link);
        if (c->type == KOVA_P2P_ICE_CAND_RELAYED && kova_p2p_sockaddr_carries_ipv4(src, &c->address)) return true;
    }
    (void)a;
    return false;
}

void update_nominated(ice_t *a, check_t *w);

// Turns a received check into a change of the pair list: finds or creates the remote candidate and
// the pair, then nominates a working pair or marks another one for a check of our own. It sends
// nothing itself. The caller keeps ownership of ic and frees it.
int process_incoming_check(ice_t *a, const kova_p2p_ice_incoming_check *ic) {
    // The value 1 makes kova_p2p_ice_state_connected send its next keep-alive without waiting for
    // the interval. It is set only from 0, so later checks do not restart this.
    if (a->incoming_counter == 0) a->incoming_counter = 1;
    char s[80];
    P2P_LOGI(ICE_SRC, "baklog: ice %u process incoming check: tp type %u, nominate flag %u, role %u, src_addr %s\n",
             a->id, ic->server->type, ic->use_candidate, ic->peer_role, ice_addr_text(&ic->source, s, sizeof s));
    kova_p2p_ice_cand *l = local_at(a, ic->server, &ic->local);
    if (!l) return KOVA_P2P_EFAIL;
    P2P_LOGD(ICE_SRC, "remote cand count: %u\n", a->remote.count);
    kova_p2p_ice_cand *r = ice_find_remote(a, &ic->source);
    if (!r) {
        bool relay = ic->source.addr.sa_family == AF_INET6 &&
                     (carries_relay(a, &a->remote, &ic->source) || carries_relay(a, &a->local, &ic->source));
        // An unknown source becomes a peer-reflexive candidate. If it carries a relay's address it
        // is entered as relayed, so that kova_p2p_ice_pair_path_type does not take the path for a
        // direct one, and it keeps its initial priority instead of the one in the request.
        r = ice_cand_new(&a->remote, relay ? KOVA_P2P_ICE_CAND_RELAYED : KOVA_P2P_ICE_CAND_PRFLX,
                         relay ? nullptr : ic->server, &ic->source, &ic->source);
        if (!r) return KOVA_P2P_ENOMEM;
        if (!relay) r->priority = ic->priority;
    }
    check_t *k = find_pair(&a->check_list, l, r);
    if (!k) {
        k = check_create(a, l, r, 0);
        if (!k) return KOVA_P2P_ENOMEM;
        list_insert(&a->check_list, k);
    }
    // The flag is kept even if our own check of the pair has not succeeded yet; on_success hands
    // it on when it creates the valid entry, so an early nomination is not lost.
    k->nominated |= ic->use_candidate;
    if (k->status == ICE_CHECK_SUCCEEDED) {
        if (!ic->use_candidate) return 0;
        // The valid pairs of this local address (its peer-reflexive
        // mappings included), not those of the socket's other addresses.
        FOR_CHECKS(w, &a->valid_list) {
            if (w->local->server == l->server && w->remote == r &&
                kova_p2p_sockaddr_cmp(&w->local->base, &l->base) == 0) {
                w->nominated = 1;
                update_nominated(a, w);
            }
        }
    } else if (k->status != ICE_CHECK_IN_PROGRESS) {
        k->status = ICE_CHECK_WAITING;  // a triggered check
        // The mark matters after the connection: the CONNECTED state sends only waiting checks
        // that are triggered. A FAILED pair gets another try this way, while one in progress is
        // left to its outstanding answer.
        k->triggered = 1;
    }
    return 0;
}

uint64_t u64_attr(const kova_p2p_stun_msg *m, uint16_t type, bool *found) {
    const kova_p2p_stun_attr_hdr *h = kova_p2p_stun_msg_find_attr(m, type, 0);
    *found = h != nullptr;
    // A missing attribute and a tie-breaker of 0 both return 0; found tells them apart.
    return h ? kova_p2p_stun_get_uint64_value(h) : 0;
}

/* The ufrag the peer names itself by, learnt only from a request that
 * passed MESSAGE-INTEGRITY and only while signalling has brought none. */
void learn_rfrag(ice_t *a, const kova_p2p_stun_msg *req) {
    if (a->rfrag_signalled || a->remote.ufrag[0]) return;
    auto *u = reinterpret_cast<const kova_p2p_stun_string_attr *>(
        kova_p2p_stun_msg_find_attr(req, KOVA_P2P_STUN_ATTR_USERNAME, 0));
    if (!u || !u->value.ptr) return;
    const char *colon = static_cast<const char *>(memchr(u->value.ptr, ':', u->value.len));
    if (!colon) return;
    // The USERNAME reads "ours:theirs". For "ab:cd" the length is 5 and 3 characters go up to and
    // including the colon, so n is 2. A name too long for the buffer is left unlearnt rather than
    // cut, since a cut ufrag would never match.
    size_t n = u->value.len - (size_t)(colon + 1 - u->value.ptr);
    if (n == 0 || n >= sizeof a->remote.ufrag) return;
    memcpy(a->remote.ufrag, colon + 1, n);
    a->remote.ufrag[n] = 0;
}

// Answers a check: a nonzero code gives an error answer, and 0 gives success with the source
// address we saw. The peer's on_success needs that address to learn its mapped candidate. The
// request on the stack only carries the extra attribute, which is released after the send.
int respond(ice_t *a, kova_p2p_stun_session *sess, ice_via *via, const kova_p2p_stun_msg *req, uint32_t code,
            const kova_p2p_sockaddr *src) {
    if (code) return kova_p2p_stun_session_respond(sess, via, req, nullptr, code, "Role Conflict", src);
    kova_p2p_stun_request extra;
    memset(&extra, 0, sizeof extra);
    int r = kova_p2p_stun_msg_add_sockaddr_attr(&extra.msg, KOVA_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, src);
    if (r == 0) r = kova_p2p_stun_session_respond(sess, via, req, &extra, 0, nullptr, src);
    kova_p2p_stun_msg_clear(&extra.msg);
    (void)a;
    return r;
}

/* A received check that claims our role and wins the tie-break: a standard
 * peer expects us to give way at once; with the phone app the role changes
 * only on a 487 answer to one of our own checks. */
void take_role(ice_t *a, uint32_t role) {
    if (!a->cfg.standard_roles || a->cfg.role == role) return;
    P2P_LOGI(ICE_SRC, "ice %u role conflict: now %s\n", a->id,
             role == KOVA_P2P_ICE_CONTROLLING ? "controlling" : "controlled");
    a->cfg.role = role;
    // The pair priority depends on which side is controlling, so a new role means new priorities
    // and possibly a new order.
    check_list_sort(a);
}

// Handles a check from the peer in order: settle the role conflict, learn the ufrag, answer, then
// pair it. A request that is not a Binding request, has no PRIORITY or role attribute, or came
// without a known server is ignored without an answer.
int on_rx_request(kova_p2p_stun_session *sess, void *arg, const kova_p2p_stun_msg *req, const kova_p2p_sockaddr *src) {
    auto *a = static_cast<ice_t *>(kova_p2p_stun_session_get_user_data(sess));
    auto *via = static_cast<ice_via *>(arg);
    kova_p2p_ice_server *e = via ? via->server : nullptr;
    char s[80];
    P2P_LOGI(ICE_SRC, "ice %u on stun session rx request from %s\n", a->id, ice_addr_text(src, s, sizeof s));
    auto *prio = reinterpret_cast<const kova_p2p_stun_uint_attr *>(
        kova_p2p_stun_msg_find_attr(req, KOVA_P2P_STUN_ATTR_PRIORITY, 0));
    if (req->type != KOVA_P2P_STUN_BINDING_REQUEST || !prio || !e) return 0;
    uint32_t use = kova_p2p_stun_msg_find_attr(req, KOVA_P2P_STUN_ATTR_USE_CANDIDATE, 0) ? 1 : 0;
    bool has_ing = false, has_ed = false;
    uint64_t ing = u64_attr(req, KOVA_P2P_STUN_ATTR_ICE_CONTROLLING, &has_ing);
    uint64_t ed = u64_attr(req, KOVA_P2P_STUN_ATTR_ICE_CONTROLLED, &has_ed);
    uint64_t ours = a->tie_breaker, theirs = 0;
    uint32_t peer_role = 0;
    if (has_ed) {
        theirs = ed;
        // The larger tie-breaker ends up controlling. If both claim controlled with ours 5 and
        // theirs 9, we answer 487 and the peer switches; with 9 and 5 we take the controlling
        // role. Without standard_roles take_role changes nothing and the check is still processed.
        if (a->cfg.role == KOVA_P2P_ICE_CONTROLLED && ours < theirs) return respond(a, sess, via, req, 487, src);
        if (a->cfg.role == KOVA_P2P_ICE_CONTROLLED) take_role(a, KOVA_P2P_ICE_CONTROLLING);
        peer_role = KOVA_P2P_ICE_CONTROLLED;
        // Only the controlling side may nominate, so the flag from a controlled peer is ignored.
        use = 0;
    } else if (has_ing) {
        theirs = ing;
        // The same contest when both claim controlling: ours 9 against 5 sends 487, and 5 against
        // 9 makes us controlled. On equal values the agent claiming controlling refuses here,
        // while in the branch above the controlled one switches.
        if (a->cfg.role == KOVA_P2P_ICE_CONTROLLING && ours >= theirs) return respond(a, sess, via, req, 487, src);
        if (a->cfg.role == KOVA_P2P_ICE_CONTROLLING) take_role(a, KOVA_P2P_ICE_CONTROLLED);
        peer_role = KOVA_P2P_ICE_CONTROLLING;
    } else {
        return 0;
    }
    // The ufrag has to be learnt before the answer goes out, because get_cred puts it into the
    // answer's credentials.
    learn_rfrag(a, req);
    respond(a, sess, via, req, 0, src);
    auto *ic = static_cast<kova_p2p_ice_incoming_check *>(kova_p2p_zmalloc(sizeof(kova_p2p_ice_incoming_check)));
    if (!ic) return KOVA_P2P_ENOMEM;
    kova_p2p_link_init(&ic->link);
    ic->agent = a;
    ic->server = e;
    ic->source = *src;
    ic->local = via->from;
    ic->use_candidate = use;
    ic->priority = prio->value;
    ic->peer_role = peer_role;
    ic->tie_breaker = theirs;
    // While candidates are still being gathered the check is answered but not paired. It is queued
    // with its own copies of the addresses and belongs to the list until kova_p2p_ice_state_check
    // processes and frees it.
    if (a->state == KOVA_P2P_ICE_CANDIDATE) {
        kova_p2p_link_add_tail(&a->early_checks, &ic->link);
    } else {
        process_incoming_check(a, ic);
        kova_p2p_free(ic);
    }
    // The triggered check is sent by the state functions, not from here, so the timer has to bring
    // them round.
    ice_restart_timer(a);
    return 0;
}

/* ---- outcomes of our checks ---- */

void update_nominated(ice_t *a, check_t *w) {
    P2P_LOGI(ICE_SRC, "ice %u update check: %u, priority %llu\n", a->id, w->id, (unsigned long long)w->priority);
    if (!w->nominated) return;
    if (!a->nominated) {
        a->nominated = w;
        P2P_LOGI(ICE_SRC, "ice %u has first nominate check\n", a->id);
    } else if (w->priority > a->nominated->priority) {
        P2P_LOGI(ICE_SRC, "ice %u nominated check updated, old check %u\n", a->id, a->nominated->id);
        a->nominated = w;
    }
}

// Finds the local candidate for the address the peer saw, or creates a peer-reflexive one. The
// base has to match too, since it says which local address the mapping belongs to. Null means no
// memory.
kova_p2p_ice_cand *local_for_mapped(ice_t *a, const check_t *k, const kova_p2p_sockaddr *m) {
    for (kova_p2p_link *n = a->local.list.next; n != &a->local.list; n = n->next) {
        auto *c = KOVA_P2P_CONTAINER(n, kova_p2p_ice_cand, link);
        if (kova_p2p_sockaddr_cmp(&c->address, m) == 0 && kova_p2p_sockaddr_cmp(&c->base, &k->local->base) == 0)
            return c;
    }
    kova_p2p_ice_cand *c = ice_cand_new(&a->local, KOVA_P2P_ICE_CAND_PRFLX, k->local->server, m, &k->local->base);
    return c;
}

// Three entries can be involved: k is the pair that was checked, v the check-list pair for the
// mapped address, and w its separate entry in the valid list. Without a NAT in between, v is
// usually k itself. Nomination works on w.
void on_success(ice_t *a, check_t *k, const kova_p2p_stun_msg *resp, const kova_p2p_sockaddr *src) {
    auto *m = reinterpret_cast<const kova_p2p_stun_sockaddr_attr *>(
        resp ? kova_p2p_stun_msg_find_attr(resp, KOVA_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0) : nullptr);
    bool from_peer = src && (kova_p2p_sockaddr_cmp(src, &k->remote->address) == 0 ||
                             kova_p2p_sockaddr_carries_ipv4(src, &k->remote->address));
    if (!from_peer || !m) {
        // Not symmetric, or useless: the pair does not work.
        P2P_LOGW(ICE_SRC, "ice %u check %u: %s, check failed\n", a->id, k->id,
                 from_peer ? "no XOR-MAPPED-ADDRESS" : "answer from an unexpected address");
        k->status = ICE_CHECK_FAILED;
        return;
    }
    kova_p2p_ice_cand *l2 = local_for_mapped(a, k, &m->sockaddr);
    if (!l2) return;
    check_t *v = find_pair(&a->check_list, l2, k->remote);
    if (!v) {
        v = check_create(a, l2, k->remote, k->nominated);
        if (!v) return;
        list_insert(&a->check_list, v);
    }
    v->status = ICE_CHECK_SUCCEEDED;
    k->status = ICE_CHECK_SUCCEEDED;
    check_t *w = find_pair(&a->valid_list, v->local, v->remote);
    if (!w) {
        w = check_create(a, v->local, v->remote, v->nominated);
        if (!w) return;
        // The valid entry takes over the id of v, so the number that check_create used up is given
        // back and the ids in the log stay without gaps.
        a->check_counter--;
        w->id = v->id;
        w->status = ICE_CHECK_SUCCEEDED;
        list_insert(&a->valid_list, w);
    } else {
        w->nominated |= v->nominated;
        w->status = ICE_CHECK_SUCCEEDED;
    }
    update_nominated(a, w);
}

// Ends one request, whatever its result: records the outcome in the check, then clears and frees
// the request, which perform_check allocated. The pointer in the check is reset first so that
// ice_check_drop_request cannot free it again.
void on_check_complete(kova_p2p_stun_session *sess, void *, kova_p2p_stun_request *tmpl, int status,
                       const kova_p2p_stun_msg *resp, const kova_p2p_sockaddr *src) {
    auto *a = static_cast<ice_t *>(kova_p2p_stun_session_get_user_data(sess));
    auto *k = static_cast<check_t *>(tmpl->user);
    P2P_LOGI(ICE_SRC, "ice %u check %u: complete with status %d, time = %llu\n", a->id, k->id, status,
             (unsigned long long)ice_now(a));
    if (status == 487) {
        // The wanted role is the opposite of the one the check was sent under, not of the current
        // one. If two checks sent as controlling both get 487, both ask for controlled, and the
        // second does not flip the role back.
        uint32_t want = k->role == KOVA_P2P_ICE_CONTROLLING ? KOVA_P2P_ICE_CONTROLLED : KOVA_P2P_ICE_CONTROLLING;
        if (a->cfg.role != want) {
            a->cfg.role = want;
            check_list_sort(a);
        }
        P2P_LOGI(ICE_SRC, "ice %u check %u: role conflict, try again\n", a->id, k->id);
        k->status = ICE_CHECK_WAITING;
    } else if (status != 0) {
        k->status = ICE_CHECK_FAILED;
    } else {
        on_success(a, k, resp, src);
    }
    if (k->request == tmpl) k->request = nullptr;
    kova_p2p_stun_msg_clear(&tmpl->msg);
    kova_p2p_free(tmpl);
    ice_restart_timer(a);
}

// STUN indications call for no answer, and nothing here depends on them.
void on_indication(kova_p2p_stun_session *, void *, const kova_p2p_stun_msg *, const kova_p2p_sockaddr *) {}

// The way out for both our checks and our answers: arg is the route given to the STUN session,
// naming the server and the local address to send from.
void on_send_msg(kova_p2p_stun_session *sess, void *arg, const uint8_t *data, uint32_t len,
                 const kova_p2p_sockaddr *dst) {
    auto *a = static_cast<ice_t *>(kova_p2p_stun_session_get_user_data(sess));
    auto *via = static_cast<const ice_via *>(arg);
    if (a && via) ice_send_via(a, via, data, len, dst);
}

/* ---- states ---- */

}  // namespace

// Returns at once if the session exists, so the states may call it freely. The agent is set as
// user data because the callbacks above get it back from the session.
int ice_create_stun_session(ice_t *a) {
    if (a->stun_session) return 0;
    kova_p2p_stun_config c;
    kova_p2p_stun_config_default(&c);
    // FINGERPRINT helps to tell STUN apart from the session's own datagrams, which share the same
    // path.
    c.use_fingerprint = 1;
    c.loop = a->cfg.loop;
    c.send = on_send_msg;
    c.on_rx_request = on_rx_request;
    c.on_request_complete = on_check_complete;
    c.on_rx_indication = on_indication;
    c.timer_ops = a->cfg.timer_ops;
    c.timer_user = a->cfg.timer_user;
    if (kova_p2p_stun_session_create(&c, &a->stun_session) != 0) return KOVA_P2P_ENOMEM;
    kova_p2p_stun_session_set_user_data(a->stun_session, a);
    kova_p2p_stun_auth_cred cred = {a, get_cred, nullptr};
    kova_p2p_stun_session_set_credential(a->stun_session, &cred);
    return 0;
}

namespace {

// The subtraction is unsigned, so since must not lie in the future: it would wrap to a huge value
// and count as elapsed.
bool elapsed(const ice_t *a, uint64_t since, uint64_t ms) { return ice_now(a) - since >= ms; }

// Runs on each pass for each succeeded pair, but a time is written only while it is 0, so the
// first success of each path type stays. A path still UNKNOWN sets neither.
void record_first_success(ice_t *a, const check_t *k) {
    uint32_t path = kova_p2p_ice_pair_path_type(a, k);
    uint64_t now = ice_now(a);
    if (path == KOVA_P2P_ICE_PATH_DIRECT && !a->stats.first_direct_time) a->stats.first_direct_time = now;
    if (path == KOVA_P2P_ICE_PATH_RELAYED && !a->stats.first_relay_time) a->stats.first_relay_time = now;
}

// Waiting and in-progress checks both count as unfinished. An empty list counts as ended.
bool all_checks_ended(ice_t *a) {
    FOR_CHECKS(k, &a->check_list) if (k->status != ICE_CHECK_SUCCEEDED && k->status != ICE_CHECK_FAILED) return false;
    return true;
}

/* The valid entry of the given path type (0: any) with the highest
 * priority: the first of the list, which is kept in order. */
check_t *best_valid(ice_t *a, uint32_t path) {
    FOR_CHECKS(w, &a->valid_list) if (!path || kova_p2p_ice_pair_path_type(a, w) == path) return w;
    return nullptr;
}

// Nominates one valid pair when we are controlling. A direct pair is taken at once; any other has
// to wait until everything is known or the wait is over. With nominate_wait_ms 500 and a first
// valid relayed pair at 1000 ms, that pair is nominated at 1500 ms unless a direct one appears
// sooner.
void try_nominate(ice_t *a) {
    if (a->cfg.role != KOVA_P2P_ICE_CONTROLLING || a->nominating || kova_p2p_link_empty(&a->valid_list)) return;
    if (!a->first_valid_time) a->first_valid_time = ice_now(a);
    check_t *w = best_valid(a, KOVA_P2P_ICE_PATH_DIRECT);
    if (!w) {
        bool all_known = a->gather_done && a->remote_done && all_checks_ended(a);
        if (!all_known && !elapsed(a, a->first_valid_time, a->cfg.nominate_wait_ms)) return;
        w = best_valid(a, 0);
    }
    if (!w || w->status != ICE_CHECK_SUCCEEDED) return;
    // The pair is checked again, this time with USE-CANDIDATE. It becomes a->nominated only when
    // the answer reaches on_success, and nominating blocks further attempts meanwhile.
    w->nominated = 1;
    w->status = ICE_CHECK_WAITING;
    P2P_LOGI(ICE_SRC, "ice %u check %u: try nominate\n", a->id, w->id);
    perform_check(a, w);
    a->nominating = 1;
}

// A nominated pair decides by its own status. Without one, the agent fails early only if both
// candidate lists are complete and no pair is left that could work; otherwise the timeout counted
// from enter_check applies.
int check_result(ice_t *a) {
    if (a->nominated) {
        if (a->nominated->status == ICE_CHECK_SUCCEEDED) return ICE_DONE;
        if (a->nominated->status == ICE_CHECK_FAILED) return ICE_FAIL;
        return elapsed(a, a->state_time, kIceCheckTimeoutMs) ? ICE_FAIL : ICE_PENDING;
    }
    // An empty list is no failure: a peer that named its candidates by mDNS
    // (skipped) still sends checks that make peer-reflexive pairs.
    if (a->gather_done && a->remote_done && !kova_p2p_link_empty(&a->check_list)) {
        bool all_failed = true;
        FOR_CHECKS(k, &a->check_list) if (k->status != ICE_CHECK_FAILED) all_failed = false;
        if (all_failed) return ICE_FAIL;
    }
    return elapsed(a, a->state_time, kIceCheckTimeoutMs) ? ICE_FAIL : ICE_PENDING;
}

void enter_check(ice_t *a) {
    a->entered = 1;
    a->state_time = ice_now(a);
    a->state_timeout = (uint32_t)kIceCheckTimeoutMs;
}

void enter_connected(ice_t *a) {
    a->entered = 1;
    a->state_time = ice_now(a);
    a->state_timeout = (uint32_t)kIceKeepaliveMs;
    check_t *k = a->nominated;
    a->stats.nominated_time = ice_now(a);
    ice_addr_text(&k->local->address, a->stats.local_addr, sizeof a->stats.local_addr);
    ice_addr_text(&k->remote->address, a->stats.remote_addr, sizeof a->stats.remote_addr);
    a->stats.path_type = kova_p2p_ice_pair_path_type(a, k);
    P2P_LOGI(ICE_SRC, "ice %u nominated check %u %s -> %s\n", a->id, k->id, a->stats.local_addr, a->stats.remote_addr);
    for (kova_p2p_link *n = a->servers.next; n != &a->servers; n = n->next) {
        auto *e = KOVA_P2P_CONTAINER(n, kova_p2p_ice_server, link);
        // Relays other than the one that carries the nominated pair are no longer needed, so their
        // allocations are given back. The entry is kept and marked as released.
        if (e->type != KOVA_P2P_ICE_SERVER_TURN || e == k->local->server || !e->sock) continue;
        if (a->sock_ops->deallocate) a->sock_ops->deallocate(a->sock_user, e->type, e->sock);
        e->released = 1;
    }
    // This comes last because the callback may destroy the agent; the caller looks at doomed
    // before it goes on.
    if (a->cfg.on_state) a->cfg.on_state(a, 1);
}

}  // namespace

// Uses the role stored in the check, not the agent's. For local 5 and remote 3, controlling gives
// 3 x 2^32 + 10 + 1 and controlled gives 3 x 2^32 + 10. A missing check or candidate gives 0, the
// lowest rank.
uint64_t kova_p2p_ice_pair_priority(const kova_p2p_ice_check *k) {
    if (!k || !k->local || !k->remote) return 0;
    return kova_p2p_ice_pair_priority_of(k->role, k->local->priority, k->remote->priority);
}

// Pairs a new candidate with those of the other side; side 0 means c is local. Pairs already made
// stay in the list if memory runs out.
int kova_p2p_ice_pair_new_candidate(ice_t *a, int side, kova_p2p_ice_cand *c) {
    ice_cand_set *other = side == 0 ? &a->remote : &a->local;
    for (kova_p2p_link *n = other->list.next; n != &other->list; n = n->next) {
        auto *o = KOVA_P2P_CONTAINER(n, kova_p2p_ice_cand, link);
        kova_p2p_ice_cand *l = side == 0 ? c : o, *r = side == 0 ? o : c;
        bool dup = false;
        // One pair per local socket and remote candidate: a host and a server-reflexive candidate
        // of the same socket would send the same datagrams, so the second is skipped. Pairs also
        // need both candidates READY and of one address family.
        FOR_CHECKS(k, &a->check_list) if (k->local->server == l->server && k->remote == r) dup = true;
        if (dup || l->status != KOVA_P2P_ICE_CAND_READY || r->status != KOVA_P2P_ICE_CAND_READY ||
            l->address.addr.sa_family != r->address.addr.sa_family)
            continue;
        check_t *k = check_create(a, l, r, 0);
        if (!k) return KOVA_P2P_ENOMEM;
        list_insert(&a->check_list, k);
    }
    return 0;
}

void kova_p2p_ice_update_pair_priorities(ice_t *a, const kova_p2p_ice_cand *remote) {
    // A valid pair is a separate entry with its own priority, so both lists have to be gone
    // through.
    for (kova_p2p_link *head : {&a->check_list, &a->valid_list})
        FOR_CHECKS(k, head) if (k->remote == remote) k->priority = kova_p2p_ice_pair_priority(k);
}

uint32_t kova_p2p_ice_pair_path_type(const ice_t *a, const kova_p2p_ice_check *k) {
    if ((k->local->server && k->local->server->type == KOVA_P2P_ICE_SERVER_TURN) ||
        k->remote->type == KOVA_P2P_ICE_CAND_RELAYED)
        return KOVA_P2P_ICE_PATH_RELAYED;
    if (k->remote->type == KOVA_P2P_ICE_CAND_HOST || k->remote->type == KOVA_P2P_ICE_CAND_SRFLX)
        return KOVA_P2P_ICE_PATH_DIRECT;
    // A peer-reflexive remote counts as direct only once the peer's candidates are complete. Until
    // then try_nominate treats the pair like a relayed one and lets it wait.
    return a->remote_done ? KOVA_P2P_ICE_PATH_DIRECT : KOVA_P2P_ICE_PATH_UNKNOWN;
}

void ice_check_drop_request(ice_t *a, kova_p2p_ice_check *k) {
    if (!k->request) return;
    // The session has to let go of the request before its memory is freed.
    if (a->stun_session) kova_p2p_stun_session_cancel_request(a->stun_session, k->request);
    kova_p2p_stun_msg_clear(&k->request->msg);
    kova_p2p_free(k->request);
    k->request = nullptr;
}

// One pass of the CHECK state. On entry it handles the checks queued during gathering; then each
// pass sends the waiting checks, tries to nominate and reports done, failed or pending.
int kova_p2p_ice_state_check(ice_t *a) {
    if (!a->entered) {
        enter_check(a);
        if (ice_create_stun_session(a) != 0) return ICE_FAIL;
        while (!kova_p2p_link_empty(&a->early_checks)) {
            kova_p2p_link *n = a->early_checks.next;
            kova_p2p_link_del(n);
            auto *ic = KOVA_P2P_CONTAINER(n, kova_p2p_ice_incoming_check, link);
            process_incoming_check(a, ic);
            kova_p2p_free(ic);
        }
    }
    ice_check_gather_complete(a);
    if (a->doomed) return ICE_PENDING;
    // Checks cannot be signed without the peer's ufrag and password, so pairs wait until both are
    // known. The timeout in check_result runs all the same.
    if (a->remote.ufrag[0] && a->remote.password[0]) {
        FOR_CHECKS(k, &a->check_list) {
            if (k->status == ICE_CHECK_WAITING) perform_check(a, k);
            if (k->status == ICE_CHECK_SUCCEEDED) record_first_success(a, k);
        }
        try_nominate(a);
    }
    return check_result(a);
}

int kova_p2p_ice_state_connected(ice_t *a) {
    if (!a->entered) {
        enter_connected(a);
        if (a->doomed) return ICE_PENDING;
    }
    ice_check_gather_complete(a);
    check_t *k = a->nominated;
    if (!k) return ICE_FAIL;
    // The nominated pair is also the keep-alive: perform_check reuses it, and a check that ends
    // without a valid answer leaves it FAILED, which ends the connection here on the next pass.
    if (k->status == ICE_CHECK_FAILED) {
        P2P_LOGE(ICE_SRC, "ice %u keepalive failed\n", a->id);
        return ICE_FAIL;
    }
    // A pair the peer checks after the connection is checked in turn: a
    // browser moves its media to the pair it prefers (another of its
    // addresses) after the first one was nominated, and that pair's data
    // is taken only once the pair is valid.
    FOR_CHECKS(w, &a->check_list) if (w->triggered && w->status == ICE_CHECK_WAITING) perform_check(a, w);
    // Normally a keep-alive goes out once per interval. A counter of 1, set by the peer's first
    // check, sends one now; doubling it to 2 makes the next pass wait again, and a counter of 0
    // stays 0.
    if (a->incoming_counter != 1 && !elapsed(a, a->state_time, kIceKeepaliveMs)) return ICE_PENDING;
    a->state_time = ice_now(a);
    a->incoming_counter *= 2;
    // If the last keep-alive is still unanswered, no second one is started; its outcome decides.
    if (k->status != ICE_CHECK_IN_PROGRESS) perform_check(a, k);
    return ICE_PENDING;
}
