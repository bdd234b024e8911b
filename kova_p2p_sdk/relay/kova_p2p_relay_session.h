/* Relay handshake and data records: the four-message mutual authentication
 * (request, response, ack, complete) in signed 0xF400 records whose bodies
 * are AES-128-CBC JSON texts, and the unsigned 0xF600 data records of TCP
 * relays. Pure codec: the relay sockets own the state and the I/O. */
#ifndef KOVA_P2P_RELAY_SESSION_H
#define KOVA_P2P_RELAY_SESSION_H

#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Random source in the mbedTLS shape (mbedtls_ctr_drbg_random fits). */
typedef int (*kova_p2p_rng_fn)(void *p_rng, unsigned char *out, size_t len);

enum { RELAY_MSG_REQUEST = 0, RELAY_MSG_RESPONSE = 1, RELAY_MSG_ACK = 2, RELAY_MSG_COMPLETE = 3 };

/* Children of a handshake record. */
enum { RELAY_CHILD_KIND = 1, RELAY_CHILD_IV = 2, RELAY_CHILD_SESSION = 3, RELAY_CHILD_USER = 4,
       RELAY_CHILD_BODY = 7 };

/* Results of relay_session_handle_handshake_msg besides 0 (ignored) and
 * negative digest errors. */
enum { RELAY_HS_RESPONSE_OK = 2, RELAY_HS_COMPLETE_OK = 3, RELAY_HS_REFUSED = -3, RELAY_HS_DUPLICATE = -4 };

#define RELAY_TEXT_MAX 63      /* session id, username, credential */
#define RELAY_ID_MAX 127       /* local and remote id */
#define RELAY_PEER_TEXT_MAX 127
#define RELAY_BODY_MAX 2048    /* padded JSON body */
#define RELAY_DATA_MAX 2040    /* payload of one data record in 2,048 bytes */

typedef struct relay_session_t {
    char session_id[RELAY_TEXT_MAX + 1];
    char username[RELAY_TEXT_MAX + 1];
    uint32_t client_type; /* 1: the device placed the call */
    char local_id[RELAY_ID_MAX + 1];
    char remote_id[RELAY_ID_MAX + 1];
    char random[33];
    char peer_signature[RELAY_PEER_TEXT_MAX + 1];
    char peer_random[RELAY_PEER_TEXT_MAX + 1];
    int8_t response_seen; /* an authenticated response was taken */
    int8_t complete_seen; /* a well-formed complete message was taken */
    mbedtls_md_context_t *md_ctx;
    const mbedtls_md_info_t *md_info;
    uint8_t tlv_key[16];
    uint32_t tlv_key_len;
    uint8_t auth_key[64];
    uint32_t auth_key_len;
    mbedtls_aes_context *aes_enc;
    mbedtls_aes_context *aes_dec;
    kova_p2p_rng_fn f_rng; /* IV source; NULL: the transport's random bytes */
    void *p_rng;
} relay_session_t;

typedef struct relay_handshake_msg {
    uint16_t kind;
    uint8_t iv[16];
    const char *json;
    uint32_t json_len;
} relay_handshake_msg;

/* Keys from a credential of at most 63 characters: tlv_key is its first 16
 * bytes zero-filled, auth_key the whole text zero-filled to 64 bytes. -1
 * for a longer credential. */
int relay_session_set_keys(relay_session_t *s, const char *credential);
int relay_session_send_handshake_request(relay_session_t *s, uint8_t *out, uint32_t out_size, uint32_t *pos);
int relay_session_send_handshake_ack(relay_session_t *s, uint8_t *out, uint32_t out_size, uint32_t *pos);
int relay_session_encode_handshake(relay_session_t *s, relay_handshake_msg *msg, uint8_t *out, uint32_t out_size,
                                   uint32_t *pos);
int relay_session_handle_handshake_msg(relay_session_t *s, const uint8_t *buf, uint32_t size);
int relay_session_encode_data(relay_session_t *s, const uint8_t *payload, uint32_t len, uint8_t *out,
                              uint32_t out_size, uint32_t *pos);
const uint8_t *relay_session_decode_data(relay_session_t *s, const uint8_t *buf, uint32_t size, uint32_t *out_len);
void relay_session_free_peer_auth(relay_session_t *s);
/* HMAC-SHA-256 of text under auth_key as 64 lowercase hex digits. */
int relay_session_sign_text(relay_session_t *s, const char *text, char out_hex[65]);

#ifdef __cplusplus
}
#endif
#endif
