/* TLS client sessions over an already connected socket. */
#ifndef KOVA_TLS_H
#define KOVA_TLS_H

#include <stddef.h>
#include <stdint.h>

#include <mbedtls/x509_crt.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The CA cache holds no certificate for the host. */
#define OPRT_TLS_NO_CACHED_CA (-901)

typedef void *kova_tls_hander;

/* I/O callbacks in mbedTLS form: bytes, or a negative code. */
typedef int (*kova_tls_send_cb)(void *ctx, const unsigned char *buf, size_t len);
typedef int (*kova_tls_recv_cb)(void *ctx, unsigned char *buf, size_t len);

op_ret kova_tls_init(void);
void kova_tls_set_load_cert(uint32_t flag);
void kova_tls_set_uuid_authkey(const char *uuid, const char *auth_key);
/* Returns 0, an op_ret code, or the mbedTLS error of the handshake. After a
 * failed handshake *handle is still set and is released by
 * kova_tls_disconnect. */
op_ret kova_tls_connect(kova_tls_hander *handle, const char *host, int port, int set_hostname, void *io_ctx,
                        kova_tls_send_cb send_cb, kova_tls_recv_cb recv_cb, int socket, uint32_t timeout_s);
/* kova_tls_connect with an absolute deadline on the monotonic clock
 * (board_monotonic_ms): the handshake ends with MBEDTLS_ERR_SSL_TIMEOUT
 * once it has passed, however the peer sends. 0 gives the handshake three
 * time-outs, as kova_tls_connect does. */
op_ret kova_tls_connect_until(kova_tls_hander *handle, const char *host, int port, int set_hostname, void *io_ctx,
                              kova_tls_send_cb send_cb, kova_tls_recv_cb recv_cb, int socket, uint32_t timeout_s,
                              uint64_t deadline_ms);
int kova_tls_write(kova_tls_hander handle, const uint8_t *data, uint32_t len);
/* Bytes read, or the mbedTLS result (MBEDTLS_ERR_SSL_WANT_READ when nothing
 * arrived within the time-out). */
int kova_tls_read(kova_tls_hander handle, uint8_t *buf, uint32_t len);
/* kova_tls_read that returns by the absolute deadline on the monotonic
 * clock (0: none), MBEDTLS_ERR_SSL_TIMEOUT once it has passed: the rest of
 * a record that trickles in is read by the adapter itself, within the
 * deadline. */
int kova_tls_read_until(kova_tls_hander handle, uint8_t *buf, uint32_t len, uint64_t deadline_ms);
op_ret kova_tls_disconnect(kova_tls_hander handle);

/* len bytes from the process-wide CTR-DRBG (seeded once from the system's
 * entropy; the generator the TLS sessions use). 0, -2 for a null buffer,
 * -1 when the generator cannot be seeded or fails. Any thread. */
op_ret kova_tls_random(void *buf, size_t len);

/* Forwarder to the certificate parser of mbedTLS. */
int kova_tls_x509_crt_parse(mbedtls_x509_crt *chain, const unsigned char *buf, size_t len);

/* The object-storage CA cache, as the adapter uses it: load_ca parses the
 * CA held for a host into the chain (-2 for a null argument, -901 when none
 * is held); replace_ca fetches the host's CA again after a failed
 * handshake. The adapter does not look at either result. Until the cache
 * installs its calls (cloud_load_ca and cloud_replace_ca) the adapter uses
 * a default that holds no CA; null for either call restores its default. */
typedef op_ret (*kova_tls_load_ca_fn)(mbedtls_x509_crt *chain, const char *host);
typedef op_ret (*kova_tls_replace_ca_fn)(const char *host);
void kova_tls_set_ca_cache(kova_tls_load_ca_fn load_ca, kova_tls_replace_ca_fn replace_ca);

#ifdef __cplusplus
}
#endif

#endif
