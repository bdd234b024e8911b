/* The STUN endpoint every NAT-traversal user owns one of (ICE agent, STUN
 * and TURN sockets, NAT detector): it turns request templates into messages
 * with credentials, retransmits them until answered or timed out, matches
 * and authenticates responses, hands authenticated requests to its owner and
 * re-sends cached answers to retransmitted requests. It owns no socket: it
 * sends through the owner's callback and is fed by the owner's receive path.
 * Worker thread only. */
#ifndef KOVA_STUN_SESSION_H
#define KOVA_STUN_SESSION_H

#include <uv.h>

#include "kova_p2p_timer.h"
#include "kova_stun_message.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kova_p2p_stun_session kova_p2p_stun_session;

/* A request as its owner describes it: type and attributes (a transaction
 * id of zeros has one made and written back), destination, owner's
 * pointer. The owner frees it, normally in its completion callback. */
typedef struct kova_p2p_stun_request {
    kova_p2p_stun_msg msg;
    kova_p2p_sockaddr dst;
    void *user;
} kova_p2p_stun_request;

typedef struct kova_p2p_stun_config {
    uv_loop_t *loop;
    void (*send)(kova_p2p_stun_session *sess, void *arg, const uint8_t *data, uint32_t len,
                 const kova_p2p_sockaddr *dst);
    int (*on_rx_request)(kova_p2p_stun_session *sess, void *arg, const kova_p2p_stun_msg *req,
                         const kova_p2p_sockaddr *src);
    void (*on_request_complete)(kova_p2p_stun_session *sess, void *arg, kova_p2p_stun_request *tmpl, int status,
                                const kova_p2p_stun_msg *resp, const kova_p2p_sockaddr *src);
    void (*on_rx_indication)(kova_p2p_stun_session *sess, void *arg, const kova_p2p_stun_msg *ind,
                             const kova_p2p_sockaddr *src);
    uint32_t rto;             /* ms, at least 20 */
    uint32_t use_fingerprint; /* add FINGERPRINT to every message */
    uint32_t magic;
    char software[64];
    /* Timer seam: null uses libuv timers on loop. */
    const kova_p2p_timer_ops *timer_ops;
    void *timer_user;
} kova_p2p_stun_config;

#define KOVA_P2P_STUN_SOFTWARE "kova_p2p_sdk_v3.3.1"
#define KOVA_P2P_STUN_DEFAULT_RTO 20
#define KOVA_P2P_STUN_CACHE_MS 3000

enum { KOVA_P2P_STUN_CRED_SHORT_TERM = 1, KOVA_P2P_STUN_CRED_LONG_TERM = 2 };

/* Empty username or key_len 0: no MESSAGE-INTEGRITY. */
typedef struct kova_p2p_stun_cred {
    uint32_t type;
    char username[64];
    uint8_t key[64]; /* a password, or MD5(user:realm:password) */
    char realm[KOVA_P2P_STUN_MAX_TEXT + 1];
    char nonce[KOVA_P2P_STUN_MAX_TEXT + 1];
    uint32_t key_len;
} kova_p2p_stun_cred;

/* side 0 kind 0: a request is sent; side 0 kind 1: a response is built;
 * side 1 kind 0 (with the USERNAME): a request arrived; side 1 kind 1: a
 * response to our request arrived. */
typedef struct kova_p2p_stun_auth_cred {
    void *user;
    int (*get_cred)(void *user, int side, int kind, const kova_p2p_str_t *username, kova_p2p_stun_cred *out);
    void (*on_challenge)(void *user, const kova_p2p_str_t *realm, const kova_p2p_str_t *nonce);
} kova_p2p_stun_auth_cred;

int kova_p2p_stun_config_default(kova_p2p_stun_config *cfg);
int kova_p2p_stun_session_create(const kova_p2p_stun_config *cfg, kova_p2p_stun_session **out);
/* Frees every pending request and cached answer without callbacks. May be
 * called from the session's own callbacks. */
void kova_p2p_stun_session_destroy(kova_p2p_stun_session *sess);
void kova_p2p_stun_session_set_credential(kova_p2p_stun_session *sess, const kova_p2p_stun_auth_cred *cred);
void kova_p2p_stun_session_set_user_data(kova_p2p_stun_session *sess, void *user);
void *kova_p2p_stun_session_get_user_data(kova_p2p_stun_session *sess);

int kova_p2p_stun_session_send_request(kova_p2p_stun_session *sess, void *arg, kova_p2p_stun_request *tmpl);
int kova_p2p_stun_session_send_request_ex(kova_p2p_stun_session *sess, void *arg, kova_p2p_stun_request *tmpl,
                                          int retried);
int kova_p2p_stun_session_send_indication(kova_p2p_stun_session *sess, void *arg, kova_p2p_stun_request *tmpl);
/* extra: a template whose attributes are copied into the answer, or null. */
int kova_p2p_stun_session_respond(kova_p2p_stun_session *sess, void *arg, const kova_p2p_stun_msg *req,
                                  const kova_p2p_stun_request *extra, uint32_t code, const char *reason,
                                  const kova_p2p_sockaddr *dst);
int kova_p2p_stun_session_cancel_request(kova_p2p_stun_session *sess, const kova_p2p_stun_request *tmpl);
int kova_p2p_stun_session_on_rx_pkt(kova_p2p_stun_session *sess, void *arg, const uint8_t *data, uint32_t len,
                                    uint32_t *parsed_len, const kova_p2p_sockaddr *src);

/* Message authentication (kova_stun_auth). */
int kova_p2p_stun_auth_valid_for_msg(const kova_p2p_stun_msg *msg);
int kova_p2p_stun_auth_check_request(const uint8_t *pkt, uint32_t len, const kova_p2p_stun_msg *msg,
                                     const char *username, const uint8_t *key, uint32_t key_len);
int kova_p2p_stun_authenticate_response(const uint8_t *pkt, uint32_t len, const kova_p2p_stun_msg *msg,
                                        const uint8_t *key, uint32_t key_len);

#ifdef __cplusplus
}
#endif
#endif
