/* The ICE agent of a transport session: it gathers host, server-reflexive
 * and relayed candidates from the servers of the session's token, trades
 * candidate lines with the peer, checks candidate pairs over STUN, nominates
 * one, keeps it alive and carries the session's datagrams over it. It also
 * starts NAT type detection when the token names two NAT servers. Worker
 * thread only; driven by its own 50 ms timer.
 * Results: 0, 1000 generic failure, 1001 no memory, 1004 invalid argument
 * or not ready. */
#ifndef KOVA_ICE_H
#define KOVA_ICE_H

#include <uv.h>

#include "kova_p2p_sockaddr.h"
#include "kova_p2p_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kova_p2p_ice_session kova_p2p_ice_session;
typedef struct kova_p2p_ice_server kova_p2p_ice_server;
typedef struct kova_p2p_ice_sock_ops kova_p2p_ice_sock_ops;

typedef struct kova_p2p_ice_packet {
    const uint8_t *data;
    uint32_t length;
} kova_p2p_ice_packet;

enum { KOVA_P2P_ICE_CONTROLLED = 1, KOVA_P2P_ICE_CONTROLLING = 2 };
enum { KOVA_P2P_ICE_CANDIDATE = 0, KOVA_P2P_ICE_CHECK = 1, KOVA_P2P_ICE_CONNECTED = 2, KOVA_P2P_ICE_FAILED = 3,
       KOVA_P2P_ICE_NO_ROW = 1000 };
enum { KOVA_P2P_ICE_CAND_HOST = 0, KOVA_P2P_ICE_CAND_SRFLX = 1, KOVA_P2P_ICE_CAND_PRFLX = 2,
       KOVA_P2P_ICE_CAND_RELAYED = 3 };
enum { KOVA_P2P_ICE_SERVER_STUN = 0, KOVA_P2P_ICE_SERVER_TURN = 1 };
enum { KOVA_P2P_ICE_PATH_UNKNOWN = 0, KOVA_P2P_ICE_PATH_DIRECT = 1, KOVA_P2P_ICE_PATH_RELAYED = 2 };

/* The ICE user fragment as signalled (SDP allows up to 31 characters here)
 * and the password. */
#define KOVA_P2P_ICE_UFRAG_MAX 32
#define KOVA_P2P_ICE_PWD_MAX 32
#define KOVA_P2P_ICE_SERVERS_MAX 2048

typedef struct kova_p2p_ice_config {
    /* Each local candidate line ("...\r\n"), then "" once when gathering is
     * complete; status is 0. */
    void (*on_candidate)(kova_p2p_ice_session *agent, int status, const char *text);
    /* 1 on CONNECTED, -1 on FAILED. */
    void (*on_state)(kova_p2p_ice_session *agent, int result);
    /* A datagram from the peer that is not STUN. */
    void (*on_rx)(kova_p2p_ice_session *agent, const kova_p2p_ice_packet *pkt, const kova_p2p_sockaddr *src);
    /* A NAT detector's result: family 2 or 10, nat_type 1..9 or negative. */
    void (*on_nat)(kova_p2p_ice_session *agent, int family, int nat_type);
    uint32_t role; /* 2 controlling, 1 controlled */
    /* A standard WebRTC peer (a browser): the tie-breaker is 64 random bits
     * and a received check that claims our role settles the conflict as
     * RFC 8445 7.3.1.1 says (the side that loses switches at once). 0: the
     * phone app's rules (the high word all ones, the role changed only by a
     * 487 answer to one of our own checks). */
    uint32_t standard_roles;
    uv_loop_t *loop;
    char ufrag[KOVA_P2P_ICE_UFRAG_MAX];
    char password[KOVA_P2P_ICE_PWD_MAX];
    uint32_t nominate_wait_ms;
    char servers[KOVA_P2P_ICE_SERVERS_MAX]; /* the token's "ices" array */
    /* Seams; null: libuv timers on loop, the monotonic clock, and real STUN
     * and TURN sockets. */
    const kova_p2p_timer_ops *timer_ops;
    void *timer_user;
    uint64_t (*now_ms)(void *timer_user);
    const kova_p2p_ice_sock_ops *sock_ops;
    void *sock_user;
} kova_p2p_ice_config;

typedef struct kova_p2p_ice_stats {
    uint64_t nominated_time;
    uint64_t first_direct_time;
    uint64_t first_relay_time;
    uint32_t path_type;
    char local_addr[64];
    char remote_addr[64];
} kova_p2p_ice_stats;

int kova_p2p_ice_session_create(const kova_p2p_ice_config *cfg, kova_p2p_ice_session **out);
/* May be called from the agent's own callbacks. */
int kova_p2p_ice_session_destroy(kova_p2p_ice_session *agent);
int kova_p2p_ice_set_user_data(kova_p2p_ice_session *agent, void *user);
void *kova_p2p_ice_get_user_data(kova_p2p_ice_session *agent);
/* 0, -1 (not a usable line), 1001, 1004 (null argument). A text without
 * "a=candidate:" marks the end of the peer's candidates. */
int kova_p2p_ice_add_remote_candidate(kova_p2p_ice_session *agent, const char *text);
int kova_p2p_ice_start_check(kova_p2p_ice_session *agent, const char *ufrag, const char *password);
int kova_p2p_ice_session_send(kova_p2p_ice_session *agent, const kova_p2p_ice_packet *pkt);
void kova_p2p_ice_get_stats(kova_p2p_ice_session *agent, kova_p2p_ice_stats *out);
uint32_t kova_p2p_ice_get_state(kova_p2p_ice_session *agent);
uint32_t kova_p2p_ice_get_role(kova_p2p_ice_session *agent);
uint64_t kova_p2p_ice_get_tie_breaker(kova_p2p_ice_session *agent);
const char *kova_p2p_ice_state_name(uint32_t state);

/* Candidate lines and priorities: pure functions. */
typedef struct kova_p2p_ice_cand_line {
    char foundation[33];
    uint32_t component;
    uint32_t priority;
    kova_p2p_sockaddr address;
    uint32_t type;
} kova_p2p_ice_cand_line;

/* type preference x 2^24 + local_pref x 2^8 + 255. */
uint32_t kova_p2p_ice_cand_priority(uint32_t type, uint16_t local_pref);
const char *kova_p2p_ice_cand_type_name(uint32_t type);
uint32_t kova_p2p_ice_cand_type_from_name(const char *name);
/* "a=candidate:F 1 UDP PRIO ADDR PORT typ TYPE\r\n", for a server-reflexive
 * or relayed candidate with " raddr RADDR rport RPORT" before the line's end
 * (related: its base; null or without an address of the family: the
 * family's "any" address and port 0); its length, or -1 (1000 in the
 * agent) for a family other than IPv4 and IPv6 or a short buffer. */
int kova_p2p_ice_cand_line_format(uint32_t foundation, uint32_t priority, const kova_p2p_sockaddr *addr,
                                  uint32_t type, const kova_p2p_sockaddr *related, char *buf, size_t size);
/* 0 parsed; 1 the text is no candidate line (end of candidates); 2 the
 * address is an mDNS name ("<name>.local"), which the agent skips; -1 a
 * candidate line that cannot be used (short, over-long fields, component
 * other than 1, transport other than UDP, priority outside 1..2^31-1, port
 * outside 1..65535, address not an IP literal). */
int kova_p2p_ice_cand_line_parse(const char *text, kova_p2p_ice_cand_line *out);
/* 2^32 min(G, D) + 2 max(G, D) + (G > D), G the controlling side's. */
uint64_t kova_p2p_ice_pair_priority_of(uint32_t role, uint32_t local_prio, uint32_t remote_prio);

/* The socket seam: what the agent needs of its STUN and TURN sockets. The
 * sockets report back through kova_p2p_ice_server_on_rx/_on_status. */
typedef struct kova_p2p_ice_sock_params {
    uint32_t type; /* KOVA_P2P_ICE_SERVER_STUN or _TURN */
    uv_loop_t *loop;
    const char *host;
    uint32_t port;
    const char *username;
    const char *credential;
    kova_p2p_sockaddr bind;
    const kova_p2p_timer_ops *timer_ops;
    void *timer_user;
    kova_p2p_ice_server *entry;
} kova_p2p_ice_sock_params;

struct kova_p2p_ice_sock_ops {
    /* 0 and *sock, or an error. */
    int (*open)(void *user, const kova_p2p_ice_sock_params *p, void **sock);
    /* type: the socket's server type, as opened. */
    void (*close)(void *user, uint32_t type, void *sock);
    int (*sendto)(void *user, uint32_t type, void *sock, const uint8_t *data, uint32_t len,
                  const kova_p2p_sockaddr *dst);
    /* STUN: global local addresses (up to *count). */
    int (*local_addrs)(void *user, uint32_t type, void *sock, kova_p2p_sockaddr *addrs, int *count);
    /* STUN: the mapped address and its base; TURN: the relayed address
     * (base = the same). */
    int (*mapped)(void *user, uint32_t type, void *sock, kova_p2p_sockaddr *addr, kova_p2p_sockaddr *base);
    /* TURN only. */
    int (*permit)(void *user, uint32_t type, void *sock, const kova_p2p_sockaddr *peer);
    int (*deallocate)(void *user, uint32_t type, void *sock);
    /* As sendto, from the local address `from` (null: any); optional. */
    int (*sendto_from)(void *user, uint32_t type, void *sock, const uint8_t *data, uint32_t len,
                       const kova_p2p_sockaddr *dst, const kova_p2p_sockaddr *from);
};

/* The real STUN and TURN sockets. */
extern const kova_p2p_ice_sock_ops kova_p2p_ice_default_sock_ops;

void kova_p2p_ice_server_on_rx(kova_p2p_ice_server *entry, const uint8_t *data, uint32_t len,
                               const kova_p2p_sockaddr *src);
/* The same, with the local address the datagram came to (null: unknown):
 * a check is answered from it and paired with the candidate there. */
void kova_p2p_ice_server_on_rx_at(kova_p2p_ice_server *entry, const uint8_t *data, uint32_t len,
                                  const kova_p2p_sockaddr *src, const kova_p2p_sockaddr *local);
void kova_p2p_ice_server_on_status(kova_p2p_ice_server *entry, int status);

#ifdef __cplusplus
}
#endif
#endif
