/*
 * Builds an identity in three steps that feed each other: a key is generated, a certificate is
 * signed with that key, and the certificate's DER bytes are hashed into the fingerprint text.
 * kova_p2p_dtls_identity_make runs them in that order over one record. The length fields work both
 * ways, as capacity going in and as text length with its zero coming out, which is the length the
 * next mbedTLS parse needs. Each generator seeds its own DRBG per call, while the finished record
 * can be kept in a mutex-guarded cache that is filled and read by copy.
 */
#include "kova_p2p_dtls_identity.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <pthread.h>

#include <cstring>
#include <memory>

#include "kova_p2p_lock.h"
#include "kova_p2p_log.h"
#include "kova_p2p_misc.h"
#include "kova_p2p_random.h"

#define IDENTITY_SRC "src/kova_misc"

// 2 * 8192 + 1024 + 2 * 4 = 17416, so resizing a field stops the build here.
static_assert(sizeof(kova_p2p_dtls_identity) == 17416, "the identity record queued whole");

namespace {

/* The dates every peer has seen on the station's certificates. */
constexpr const char *kNotBefore = "20180101000000";
constexpr const char *kNotAfter = "20351231235959";
constexpr const char *kSubject = "CN=Cert,O=WebRTC,C=US";

/* A private entropy source and CTR-DRBG, freed with the object. */
struct Drbg {
    // The seeded DRBG keeps a pointer to this member for reseeding, so the object must not be
    // moved, and the destructor frees the DRBG first.
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Drbg() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~Drbg() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    int seed() { return mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0); }
};

// Frees the key context on every return path, including the early ones.
struct Pk {
    mbedtls_pk_context pk;
    Pk() { mbedtls_pk_init(&pk); }
    ~Pk() { mbedtls_pk_free(&pk); }
};

const char *err_text(int r) {
    // One buffer per thread: the text lasts until the same thread's next call.
    static thread_local char buf[128];
    mbedtls_strerror(r, buf, sizeof buf);
    return buf;
}

/* Writes PEM into a scratch buffer first, so that a short output never
 * receives a cut text. */
int finish_pem(const unsigned char *pem, char *out, uint32_t *len) {
    size_t n = strlen(reinterpret_cast<const char *>(pem));
    // n + 1 counts the zero. A text that does not fit leaves both out and *len as they were;
    // otherwise the whole capacity is cleared, so *len must not exceed the real buffer.
    if (n + 1 > *len) return -1;
    memset(out, 0, *len);
    memcpy(out, pem, n + 1);
    *len = (uint32_t)(n + 1);
    return 0;
}

pthread_mutex_t g_cache_mutex = PTHREAD_MUTEX_INITIALIZER;
std::unique_ptr<kova_p2p_dtls_identity> g_cache;

}  // namespace

extern "C" {

int kova_p2p_misc_gen_ec_key(char *out, uint32_t *len) {
    if (!out || !len || *len == 0) return -1;
    Drbg d;
    Pk key;
    int r = d.seed();
    if (r != 0) {
        P2P_LOGE(IDENTITY_SRC, " failed\n  ! mbedtls_ctr_drbg_seed returned -0x%04x\n", (unsigned)-r);
        return -1;
    }
    // Setup allocates the EC key pair that mbedtls_pk_ec returns below, so it has to come before
    // key generation.
    r = mbedtls_pk_setup(&key.pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (r != 0) {
        P2P_LOGE(IDENTITY_SRC, " failed\n  !  mbedtls_pk_setup returned -0x%04x\n", (unsigned)-r);
        return -1;
    }
    r = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key.pk), mbedtls_ctr_drbg_random, &d.drbg);
    if (r != 0) {
        P2P_LOGE(IDENTITY_SRC, " failed\n  !  mbedtls_ecp_gen_key returned -0x%04x\n", (unsigned)-r);
        return -1;
    }
    auto pem = std::make_unique<unsigned char[]>(8192);
    r = mbedtls_pk_write_key_pem(&key.pk, pem.get(), 8192);
    if (r != 0) {
        P2P_LOGE(IDENTITY_SRC, " failed\n  !  mbedtls_pk_write_key_pem returned -0x%04x\n", (unsigned)-r);
        return -1;
    }
    if (finish_pem(pem.get(), out, len) != 0) return -1;
    // Logs a placeholder, which keeps the private key out of the log.
    P2P_LOGD(IDENTITY_SRC, "pkey:\n%s\n", "(written)");
    return 0;
}

int kova_p2p_misc_gen_self_signed_cert(const char *key_pem, uint32_t key_len, char *out, uint32_t *len) {
    if (!key_pem || !key_len || !out || !len || *len == 0) return -1;
    Drbg d;
    Pk key;
    mbedtls_x509write_cert crt;
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi serial;
    mbedtls_mpi_init(&serial);
    auto pem = std::make_unique<unsigned char[]>(8192);
    // Stays -1 until the last step succeeds; each break leads to the shared cleanup below the
    // loop.
    int rc = -1;
    int r = d.seed();
    do {
        if (r != 0) {
            P2P_LOGE(IDENTITY_SRC, " failed\n  !  mbedtls_ctr_drbg_seed returned %d - %s\n", r, err_text(r));
            break;
        }
        // 19 decimal digits from the generator: serials must not repeat.
        char digits[20];
        for (int i = 0; i < 19; ++i) digits[i] = (char)('0' + kova_p2p_random_u32() % 10);
        // Redraws the first digit from 1 to 9, so the serial is never zero and always has its full
        // 19 digits. The largest, 10^19 - 1, still fits in 64 bits, well inside the 20 octets
        // X.509 allows.
        digits[0] = (char)('1' + kova_p2p_random_u32() % 9);
        digits[19] = 0;
        if ((r = mbedtls_mpi_read_string(&serial, 10, digits)) != 0) {
            P2P_LOGE(IDENTITY_SRC, " failed\n  !  mbedtls_mpi_read_string returned -0x%04x - %s\n\n", (unsigned)-r, err_text(r));
            break;
        }
        // PEM is recognised only when key_len counts the terminating zero, as the length from
        // kova_p2p_misc_gen_ec_key does.
        if ((r = mbedtls_pk_parse_key(&key.pk, reinterpret_cast<const unsigned char *>(key_pem), key_len, nullptr, 0)) != 0) {
            P2P_LOGE(IDENTITY_SRC, " failed\n  !  mbedtls_pk_parse_keyfile returned -x%02x - %s\n\n", (unsigned)-r, err_text(r));
            break;
        }
        // The writer keeps pointers to this key, so it must live until the certificate is written.
        // The same key as subject and issuer makes the certificate self-signed.
        mbedtls_x509write_crt_set_subject_key(&crt, &key.pk);
        mbedtls_x509write_crt_set_issuer_key(&crt, &key.pk);
        if ((r = mbedtls_x509write_crt_set_subject_name(&crt, kSubject)) != 0) {
            P2P_LOGE(IDENTITY_SRC, " failed\n  !  mbedtls_x509write_crt_set_subject_name returned -0x%04x - %s\n\n", (unsigned)-r, err_text(r));
            break;
        }
        if ((r = mbedtls_x509write_crt_set_issuer_name(&crt, kSubject)) != 0) {
            P2P_LOGE(IDENTITY_SRC, " failed\n  !  mbedtls_x509write_crt_set_issuer_name returned -0x%04x - %s\n\n", (unsigned)-r, err_text(r));
            break;
        }
        mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
        if ((r = mbedtls_x509write_crt_set_serial(&crt, &serial)) != 0) {
            P2P_LOGE(IDENTITY_SRC, " failed\n  !  mbedtls_x509write_crt_set_serial returned -0x%04x - %s\n\n", (unsigned)-r, err_text(r));
            break;
        }
        if ((r = mbedtls_x509write_crt_set_validity(&crt, kNotBefore, kNotAfter)) != 0) {
            P2P_LOGE(IDENTITY_SRC, " failed\n  !  mbedtls_x509write_crt_set_validity returned -0x%04x - %s\n\n", (unsigned)-r, err_text(r));
            break;
        }
        // The signature is made here, with the issuer key and SHA-256 set above.
        if ((r = mbedtls_x509write_crt_pem(&crt, pem.get(), 8192, mbedtls_ctr_drbg_random, &d.drbg)) != 0) break;
        if (finish_pem(pem.get(), out, len) != 0) break;
        P2P_LOGD(IDENTITY_SRC, "cert:\n%s\n", out);
        rc = 0;
    } while (false);
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&crt);
    return rc;
}

int kova_p2p_misc_calc_cert_fingerprint(const char *hash_name, const uint8_t *cert, uint32_t cert_len, char *out,
                                        size_t out_size) {
    if (!hash_name || !cert || !cert_len || !out || !out_size) return -1;
    static const struct {
        const char *name;
        mbedtls_md_type_t type;
    } kHashes[] = {{"sha-1", MBEDTLS_MD_SHA1},     {"sha-224", MBEDTLS_MD_SHA224}, {"sha-256", MBEDTLS_MD_SHA256},
                   {"sha-384", MBEDTLS_MD_SHA384}, {"sha-512", MBEDTLS_MD_SHA512}};
    const mbedtls_md_info_t *md = nullptr;
    // Names match exactly and in lower case: "sha-256" is found, "SHA-256" is refused.
    for (const auto &h : kHashes)
        if (strcmp(h.name, hash_name) == 0) md = mbedtls_md_info_from_type(h.type);
    if (!md) {
        P2P_LOGE(IDENTITY_SRC, "calculate cert fingerprint: invalid md type\n");
        return -1;
    }
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    // A positive result, meaning some certificates in the input failed to parse, is refused as
    // well.
    if (mbedtls_x509_crt_parse(&crt, cert, cert_len) != 0) {
        P2P_LOGE(IDENTITY_SRC, "calculate cert fingerprint: parse crt\n");
        mbedtls_x509_crt_free(&crt);
        return -1;
    }
    uint8_t digest[64];
    // Hashes the DER bytes, not the PEM text, so PEM and DER input of one certificate give the
    // same fingerprint.
    mbedtls_md(md, crt.raw.p, crt.raw.len, digest);
    mbedtls_x509_crt_free(&crt);
    size_t name_len = strlen(hash_name);
    // The size test comes first so that the subtraction cannot wrap. For "sha-256" the hex starts
    // at out + 8 with out_size - 8 bytes left; the name and space are filled in afterwards.
    if (name_len + 2 > out_size ||
        kova_p2p_misc_bytes_to_hex_upper(out + name_len + 1, out_size - name_len - 1, digest, mbedtls_md_get_size(md), ":") != 0) {
        P2P_LOGE(IDENTITY_SRC, "calculate cert fingerprint: hex to string\n");
        out[0] = 0;
        return -1;
    }
    memcpy(out, hash_name, name_len);
    out[name_len] = ' ';
    return 0;
}

int kova_p2p_dtls_identity_make(kova_p2p_dtls_identity *id) {
    if (!id) return -1;
    memset(id, 0, sizeof *id);
    id->key_len = sizeof id->key;
    id->cert_len = sizeof id->cert;
    // The || chain stops at the first failure, which can leave a partly filled record, such as a
    // key without a certificate. Callers must use id only after 0.
    if (kova_p2p_misc_gen_ec_key(id->key, &id->key_len) != 0 ||
        kova_p2p_misc_gen_self_signed_cert(id->key, id->key_len, id->cert, &id->cert_len) != 0 ||
        kova_p2p_misc_calc_cert_fingerprint("sha-256", reinterpret_cast<const uint8_t *>(id->cert), id->cert_len,
                                            id->fingerprint, sizeof id->fingerprint) != 0)
        return -1;
    return 0;
}

void kova_p2p_dtls_identity_cache_set(const kova_p2p_dtls_identity *id) {
    if (!id) return;
    // Allocates and copies before taking the lock, so readers wait only for the pointer swap and
    // the release of the old record.
    auto copy = std::make_unique<kova_p2p_dtls_identity>(*id);
    kova_p2p::Lock l(&g_cache_mutex);
    g_cache = std::move(copy);
}

int kova_p2p_dtls_identity_cache_get(kova_p2p_dtls_identity *out) {
    if (!out) return -1;
    // Held through the copy below, so a concurrent set cannot free the record while it is being
    // read.
    kova_p2p::Lock l(&g_cache_mutex);
    if (!g_cache) return -1;
    *out = *g_cache;
    return 0;
}

}  // extern "C"
