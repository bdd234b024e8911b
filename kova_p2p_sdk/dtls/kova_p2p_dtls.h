/* DTLS-SRTP of a browser session: the mbedTLS endpoint over the session's
 * datagram path (records in from a queue, records out through a send
 * call), the peer-certificate check against the SDP fingerprint, the
 * RFC 5764 key export and its split into the inbound and outbound SRTP keys.
 * Worker thread only. Internal header. */
#ifndef KOVA_P2P_DTLS_H
#define KOVA_P2P_DTLS_H

#include <mbedtls/ctr_drbg.h>
#include <stddef.h>
#include <stdint.h>

#include "kova_p2p_dtls_identity.h"
#include "kova_p2p_misc.h"

#define RTC_DTLS_KEY_LEN 16
#define RTC_DTLS_SALT_LEN 14
#define RTC_SRTP_KEY_LEN (RTC_DTLS_KEY_LEN + RTC_DTLS_SALT_LEN)
#define RTC_DTLS_KEYING_LEN (2 * RTC_SRTP_KEY_LEN)

typedef struct rtc_dtls_t rtc_dtls_t;
/* Sends one datagram; the length sent, or negative. */
typedef int (*rtc_dtls_send_fn)(void *user, const uint8_t *data, size_t len);

/* The endpoint with the identity's certificate and key: DTLS client when
 * is_client, else server. Incoming records are taken from rx without
 * waiting. Our own identity failing to load is an internal fault and stops
 * the process. */
rtc_dtls_t *rtc_dtls_create(const kova_p2p_dtls_identity *id, int is_client, mbedtls_ctr_drbg_context *drbg,
                            rtc_dtls_send_fn send, void *user, kova_p2p_msg_queue *rx);
void rtc_dtls_destroy(rtc_dtls_t *d);
/* The peer's "a=fingerprint" text ("sha-256 AB:CD:..."), checked against
 * its certificate during the handshake. */
void rtc_dtls_set_remote_fingerprint(rtc_dtls_t *d, const char *text);
int rtc_dtls_is_client(const rtc_dtls_t *d);
/* Runs the handshake as far as the records at hand allow: 0 once complete,
 * MBEDTLS_ERR_SSL_WANT_READ/WRITE while waiting for the peer, another
 * negative mbedTLS code on failure. */
int rtc_dtls_step(rtc_dtls_t *d);
/* After the handshake: takes the records the peer sent. A repeat of the
 * peer's last handshake flight (ours was lost) is answered by sending our
 * last flight again; application data is none of ours and is passed over.
 * 1 when the peer ended the association (close_notify or a fatal alert),
 * 0 otherwise. */
int rtc_dtls_read(rtc_dtls_t *d);
/* Sends close_notify to the peer; 0 or a negative mbedTLS code. */
int rtc_dtls_close_notify(rtc_dtls_t *d);
/* 1 when the peer's certificate matched the remote fingerprint. */
int rtc_dtls_verified(const rtc_dtls_t *d);
/* 1 when the peer presented a certificate that did not match. */
int rtc_dtls_mismatch(const rtc_dtls_t *d);
/* After a complete handshake: the 60 bytes of "EXTRACTOR-dtls_srtp"
 * (client key, server key, client salt, server salt). 0; -1 when no SRTP
 * profile (AES128_CM_HMAC_SHA1_80) was negotiated; -2 without key
 * material. */
int rtc_dtls_export_srtp(rtc_dtls_t *d, uint8_t out[RTC_DTLS_KEYING_LEN]);

/* Pure helpers. */
/* 1 when the fingerprint text ("<hash> <hex>") names the certificate
 * (DER bytes): the whole value compared without regard to case; 0 when
 * it does not; -1 when the text is malformed or the hash unknown. */
int rtc_dtls_fingerprint_matches(const char *remote, const uint8_t *der, size_t der_len);
/* Splits the keying material by DTLS endpoint: each side's write key and
 * salt protect what it sends, so the client sends with the client's half. */
void rtc_dtls_split_srtp_keys(const uint8_t km[RTC_DTLS_KEYING_LEN], int is_client,
                              uint8_t in[RTC_SRTP_KEY_LEN], uint8_t out[RTC_SRTP_KEY_LEN]);

#endif
