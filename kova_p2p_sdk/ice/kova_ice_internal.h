/* Records of the ICE agent shared by its two halves (kova_ice.cc: life,
 * gathering, lines, data; kova_ice_check.cc: checks and nomination). */
#ifndef KOVA_ICE_INTERNAL_H
#define KOVA_ICE_INTERNAL_H

#include "kova_ice.h"
#include "kova_nat_detector.h"
#include "kova_p2p_errno.h"
#include "kova_p2p_log.h"
#include "kova_p2p_pool.h"
#include "kova_stun_session.h"
#include "kova_stun_socket.h"
#include "kova_turn_socket.h"

#define ICE_SRC "src/kova_ice"

enum { ICE_DONE = 0, ICE_FAIL = 1, ICE_PENDING = 2 };
enum { KOVA_P2P_ICE_CAND_READY = 1, KOVA_P2P_ICE_CAND_FAILED = 2 };
enum { ICE_CHECK_WAITING = 0, ICE_CHECK_IN_PROGRESS = 1, ICE_CHECK_SUCCEEDED = 2, ICE_CHECK_FAILED = 3 };

constexpr uint64_t kIceTickMs = 50;
constexpr uint64_t kIceCheckTimeoutMs = 30000;
constexpr uint64_t kIceKeepaliveMs = 5000;

struct kova_p2p_ice_server {
    kova_p2p_link link;
    uint32_t type;
    char username[64];
    char credential[64];
    char host[64];
    uint32_t port;
    kova_p2p_sockaddr bind;
    void *sock;
    kova_p2p_ice_session *agent;
    struct kova_p2p_ice_cand *candidate;
    uint32_t released;
};

struct kova_p2p_ice_cand {
    kova_p2p_link link;
    uint32_t type;
    uint32_t status;
    kova_p2p_ice_server *server;
    uint16_t local_pref;
    char foundation[33]; /* up to 32 characters, as ICE allows */
    uint32_t priority;
    kova_p2p_sockaddr address;
    kova_p2p_sockaddr base;
};

/* Where a STUN message of the agent leaves: the server entry's socket, from
 * a local address (none: the kernel's choice). The STUN session carries it
 * as its `arg`: a check's own for its requests, the received datagram's for
 * the answers to it. */
struct ice_via {
    kova_p2p_ice_server *server;
    kova_p2p_sockaddr from;
};

struct ice_cand_set {
    kova_p2p_ice_session *owner;
    char ufrag[64];
    char password[64];
    uint32_t count;
    kova_p2p_link list;
};

struct kova_p2p_ice_check {
    kova_p2p_link link;
    uint32_t id;
    uint32_t role;
    kova_p2p_ice_session *agent;
    kova_p2p_ice_cand *local;
    kova_p2p_ice_cand *remote;
    uint64_t priority;
    uint32_t status;
    uint32_t nominated;
    /* 1 once the peer checked this pair: it is checked in turn (a
     * triggered check), also after the agent connected. */
    uint32_t triggered;
    kova_p2p_stun_request *request;
    ice_via via; /* its requests leave from its local candidate's base */
};

struct kova_p2p_ice_incoming_check {
    kova_p2p_link link;
    kova_p2p_ice_session *agent;
    kova_p2p_ice_server *server;
    kova_p2p_sockaddr source;
    kova_p2p_sockaddr local; /* where it came to; no address when unknown */
    uint32_t use_candidate;
    uint32_t priority;
    uint32_t peer_role;
    uint64_t tie_breaker;
};

struct kova_p2p_ice_session {
    kova_p2p_ice_config cfg;
    uint32_t id;
    kova_p2p_timers timers;
    kova_p2p_timer *timer;
    const kova_p2p_ice_sock_ops *sock_ops;
    void *sock_user;
    kova_p2p_link servers;
    uint32_t has_ipv4, has_ipv6;
    kova_p2p_stun_session *stun_session;
    ice_cand_set local, remote;
    uint32_t rfrag_signalled; /* the remote ufrag came by signalling */
    kova_p2p_link early_checks;
    kova_p2p_link check_list, valid_list;
    uint32_t check_counter;
    kova_p2p_ice_check *nominated;
    uint32_t gather_done;
    uint32_t remote_done;
    uint32_t incoming_counter;
    uint32_t nominating;
    uint64_t first_valid_time;
    uint64_t tie_breaker;
    uint32_t state;
    uint32_t entered;
    uint64_t state_time;
    uint32_t state_timeout;
    void *user_data;
    char nat_host[2][128];
    uint32_t nat_port[2];
    uint32_t nat_count;
    kova_p2p_nat_detector *nat4, *nat6;
    kova_p2p_ice_stats stats;
    int busy;   /* depth of calls that may reach the owner's callbacks */
    int doomed; /* destroyed inside one: freed on the way out */
};

using ice_t = kova_p2p_ice_session;

void ice_really_destroy(ice_t *a);

/* Marks a call that may reach the owner's callbacks; a destroy asked for
 * inside them takes effect when the outermost such call returns. */
struct IceBusy {
    explicit IceBusy(ice_t *a) : a_(a) { a_->busy++; }
    ~IceBusy() {
        if (--a_->busy == 0 && a_->doomed) ice_really_destroy(a_);
    }
    IceBusy(const IceBusy &) = delete;
    IceBusy &operator=(const IceBusy &) = delete;
    ice_t *a_;
};

uint64_t ice_now(const ice_t *a);
void ice_restart_timer(ice_t *a);
const char *ice_addr_text(const kova_p2p_sockaddr *s, char *buf, size_t size);
kova_p2p_ice_cand *ice_cand_new(ice_cand_set *set, uint32_t type, kova_p2p_ice_server *server,
                                const kova_p2p_sockaddr *addr, const kova_p2p_sockaddr *base);
void ice_cand_init(kova_p2p_ice_cand *c, uint32_t type, uint32_t status);
kova_p2p_ice_cand *ice_find_remote(ice_t *a, const kova_p2p_sockaddr *addr);
void ice_check_gather_complete(ice_t *a);
/* The address datagrams of local candidate c leave from: a host
 * candidate's own, a peer-reflexive one's base when that is a host
 * candidate's address; none (the kernel's choice) for server-reflexive and
 * relayed candidates, whose socket decides; and none towards a loopback
 * dst from an address that is not loopback. */
kova_p2p_sockaddr ice_source_of(ice_t *a, const kova_p2p_ice_cand *c, const kova_p2p_sockaddr *dst);
/* Sends on entry e's socket to dst, from `from` when given and the socket
 * can choose its source. */
int ice_send_via(ice_t *a, const ice_via *via, const uint8_t *data, uint32_t len, const kova_p2p_sockaddr *dst);
/* Withdraws a check's outstanding request from the STUN session and frees
 * it. */
void ice_check_drop_request(ice_t *a, kova_p2p_ice_check *k);

/* kova_ice_check.cc */
uint64_t kova_p2p_ice_pair_priority(const kova_p2p_ice_check *k);
int kova_p2p_ice_pair_new_candidate(ice_t *a, int side, kova_p2p_ice_cand *c);
void kova_p2p_ice_update_pair_priorities(ice_t *a, const kova_p2p_ice_cand *remote);
uint32_t kova_p2p_ice_pair_path_type(const ice_t *a, const kova_p2p_ice_check *k);
int kova_p2p_ice_state_check(ice_t *a);
/* The STUN session of the checks, made once (on entry to CANDIDATE, so
 * that a check arriving while candidates are gathered is answered). */
int ice_create_stun_session(ice_t *a);
int kova_p2p_ice_state_connected(ice_t *a);

#endif
