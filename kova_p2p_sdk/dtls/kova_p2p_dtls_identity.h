/* DTLS identities: a P-256 key, a self-signed certificate for it and its
 * fingerprint text, made ahead of need (never on the worker), and the
 * process-wide identity cache. */
#ifndef KOVA_P2P_DTLS_IDENTITY_H
#define KOVA_P2P_DTLS_IDENTITY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kova_p2p_dtls_identity {
    char cert[8192];        /* PEM, zero-terminated */
    char key[8192];         /* PEM (SEC1 "EC PRIVATE KEY"), zero-terminated */
    char fingerprint[1024]; /* "sha-256 xx:xx:..." */
    uint32_t cert_len;      /* with the terminating zero */
    uint32_t key_len;
} kova_p2p_dtls_identity;

/* 0 or -1; *len: capacity in, text length + 1 out. */
int kova_p2p_misc_gen_ec_key(char *out, uint32_t *len);
int kova_p2p_misc_gen_self_signed_cert(const char *key_pem, uint32_t key_len, char *out, uint32_t *len);
/* cert: PEM text with its zero, or DER bytes. 0 or -1 (never a cut text). */
int kova_p2p_misc_calc_cert_fingerprint(const char *hash_name, const uint8_t *cert, uint32_t cert_len, char *out,
                                        size_t out_size);

/* Key, certificate and "sha-256" fingerprint into id; 0 or -1. */
int kova_p2p_dtls_identity_make(kova_p2p_dtls_identity *id);
/* The identity cache (any thread). get: -1 while it is empty. */
void kova_p2p_dtls_identity_cache_set(const kova_p2p_dtls_identity *id);
int kova_p2p_dtls_identity_cache_get(kova_p2p_dtls_identity *out);

#ifdef __cplusplus
}
#endif
#endif
