/* DTLS-SRTP endpoint of a browser session over mbedTLS 2.28. */
#include "kova_p2p_dtls.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "kova_p2p_dtls_hello.h"
#include "kova_p2p_log.h"

#define DTLS_SRC "src/kova_dtls"

struct rtc_dtls_t {
    kova_p2p_dtls_identity id;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    /* The handshake's retransmission timer, on the monotonic clock. */
    uint64_t timer_start;
    uint32_t timer_int_ms, timer_fin_ms;
    int is_client;
    rtc_dtls_send_fn send;
    void *user;
    kova_p2p_msg_queue *rx;
    char remote_fp[256];
    int verified;
    int mismatch;
    /* What the key export needs, captured when the master secret is made. */
    uint8_t master[48];
    uint8_t randoms[64]; /* client random, then server random */
    mbedtls_tls_prf_types prf;
    int have_master;
    /* Server only: a client's ClientHello in fragments, joined for mbedTLS,
     * and the datagram it is rewritten into. */
    std::unique_ptr<rtc_dtls_hello_t> hello;
    std::vector<uint8_t> joined;
};

namespace {

const uint16_t kProfiles[] = {MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80, MBEDTLS_TLS_SRTP_UNSET};

/* mbedTLS's timer callbacks: its own timer reads the wall clock, which
 * may step; the durations here are measured on the monotonic clock. */
void timer_set(void *p, uint32_t int_ms, uint32_t fin_ms) {
    auto *d = static_cast<rtc_dtls_t *>(p);
    d->timer_start = kova_p2p_misc_now_ms();
    d->timer_int_ms = int_ms;
    d->timer_fin_ms = fin_ms;
}

int timer_get(void *p) {
    auto *d = static_cast<rtc_dtls_t *>(p);
    if (d->timer_fin_ms == 0) return -1;
    uint64_t elapsed = kova_p2p_misc_now_ms() - d->timer_start;
    if (elapsed >= d->timer_fin_ms) return 2;
    return elapsed >= d->timer_int_ms ? 1 : 0;
}

int bio_send(void *ctx, const unsigned char *buf, size_t len) {
    auto *d = static_cast<rtc_dtls_t *>(ctx);
    int r = d->send ? d->send(d->user, buf, len) : -1;
    // A datagram that could not leave is lost like one lost on the way:
    // the handshake's own retransmission covers it.
    return r < 0 ? (int)len : r;
}

/* mbedTLS 2.28 as a DTLS server reads the ClientHello itself and refuses
 * one in fragments (OpenSSL's clients send theirs so); the fragments are
 * joined into one record before it reads them. */
int join_hello(rtc_dtls_t *d, unsigned char *buf, size_t len, size_t n) {
    d->joined.resize(len);
    size_t out = 0;
    int r = rtc_dtls_hello_join(d->hello.get(), buf, n, d->joined.data(), len, &out);
    if (r == RTC_DTLS_HELLO_REWRITTEN) {
        P2P_LOGD(DTLS_SRC, "dtls client hello joined from its fragments: %zu -> %zu bytes\n", n, out);
        memcpy(buf, d->joined.data(), out);
        return (int)out;
    }
    if (r == RTC_DTLS_HELLO_HELD) return 0;
    if (r == RTC_DTLS_HELLO_REFUSED) P2P_LOGW(DTLS_SRC, "dtls client hello fragments do not add up: refused\n");
    return (int)n;
}

int bio_recv(void *ctx, unsigned char *buf, size_t len) {
    auto *d = static_cast<rtc_dtls_t *>(ctx);
    for (;;) {
        uint32_t topic = 0, n = (uint32_t)len;
        int r = kova_p2p_msg_queue_try_get(d->rx, &topic, buf, &n);
        if (r < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
        if (r == 0) return MBEDTLS_ERR_SSL_WANT_READ;
        if (!d->hello || d->ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER) return r;
        r = join_hello(d, buf, len, (size_t)r);
        if (r > 0) return r;  // else the fragments wait for the rest: the next datagram
    }
}

int on_export_keys(void *p, const unsigned char *ms, const unsigned char *, size_t, size_t, size_t,
                   const unsigned char client_random[32], const unsigned char server_random[32],
                   mbedtls_tls_prf_types prf) {
    auto *d = static_cast<rtc_dtls_t *>(p);
    memcpy(d->master, ms, sizeof d->master);
    memcpy(d->randoms, client_random, 32);
    memcpy(d->randoms + 32, server_random, 32);
    d->prf = prf;
    d->have_master = 1;
    return 0;
}

/* Checks the leaf certificate against the SDP fingerprint. Only the leaf
 * is named by the fingerprint; certificates above it are left alone. A
 * mismatch is fatal: mbedTLS ignores a set flag in optional mode, so the
 * callback's own error ends the handshake (and the peer gets an alert). */
int on_verify(void *p, mbedtls_x509_crt *crt, int depth, uint32_t *flags) {
    auto *d = static_cast<rtc_dtls_t *>(p);
    if (!d) {
        *flags |= MBEDTLS_X509_BADCERT_OTHER;
        P2P_LOGE(DTLS_SRC, "on dtls verify cert failed: invalid user data\n");
        return MBEDTLS_ERR_X509_FATAL_ERROR;
    }
    if (depth != 0) return 0;
    int m = rtc_dtls_fingerprint_matches(d->remote_fp, crt->raw.p, crt->raw.len);
    if (m == 1) {
        P2P_LOGD(DTLS_SRC, "on dtls verify cert success\n");
        d->verified = 1;
        return 0;
    }
    if (m < 0) {
        P2P_LOGE(DTLS_SRC, "on dtls verify cert failed: invalid remote fingerprint\n");
    } else {
        char ours[256] = "";
        char name[32] = "";
        sscanf(d->remote_fp, "%31s", name);
        for (char *c = name; *c; ++c) *c = (char)kova_p2p_misc_tolower(*c);
        kova_p2p_misc_calc_cert_fingerprint(name, crt->raw.p, (uint32_t)crt->raw.len, ours, sizeof ours);
        P2P_LOGE(DTLS_SRC, "on dtls verify cert failed: invalid md value\n");
        P2P_LOGE(DTLS_SRC, "dtls_cert_fingerprint: %s\n", ours);
        P2P_LOGE(DTLS_SRC, "sdp_cert_fingerprint: %s\n", d->remote_fp);
    }
    d->mismatch = 1;
    d->verified = 0;
    *flags |= MBEDTLS_X509_BADCERT_OTHER;
    return MBEDTLS_ERR_X509_FATAL_ERROR;
}

void fatal(const char *what, int ret) {
    char msg[128];
    mbedtls_strerror(ret, msg, sizeof msg);
    P2P_LOGF(DTLS_SRC, "%s returned %d:%s\n", what, ret, msg);
}

}  // namespace

int rtc_dtls_fingerprint_matches(const char *remote, const uint8_t *der, size_t der_len) {
    if (!remote || !der || !der_len) return -1;
    char name[32], value[224];
    char extra[2];
    if (sscanf(remote, "%31s %223s %1s", name, value, extra) != 2) return -1;
    for (char *c = name; *c; ++c) *c = (char)kova_p2p_misc_tolower(*c);
    char ours[256];
    if (kova_p2p_misc_calc_cert_fingerprint(name, der, (uint32_t)der_len, ours, sizeof ours) != 0) {
        P2P_LOGE(DTLS_SRC, "on dtls verify cert failed: calculate cert fingerprint, md type: %s\n", name);
        return -1;
    }
    const char *hex = ours + strlen(name) + 1;
    // The whole value must match: a cut text names no certificate.
    if (strlen(hex) != strlen(value)) return 0;
    return kova_p2p_misc_strncasecmp(hex, value, strlen(value)) == 0 ? 1 : 0;
}

void rtc_dtls_split_srtp_keys(const uint8_t km[RTC_DTLS_KEYING_LEN], int is_client, uint8_t in[RTC_SRTP_KEY_LEN],
                              uint8_t out[RTC_SRTP_KEY_LEN]) {
    const uint8_t *ckey = km, *skey = km + RTC_DTLS_KEY_LEN;
    const uint8_t *csalt = km + 2 * RTC_DTLS_KEY_LEN, *ssalt = csalt + RTC_DTLS_SALT_LEN;
    uint8_t *mine = out, *theirs = in;
    if (!is_client) {
        mine = in;
        theirs = out;
    }
    // mine: what the client sends with; theirs: the server's.
    memcpy(mine, ckey, RTC_DTLS_KEY_LEN);
    memcpy(mine + RTC_DTLS_KEY_LEN, csalt, RTC_DTLS_SALT_LEN);
    memcpy(theirs, skey, RTC_DTLS_KEY_LEN);
    memcpy(theirs + RTC_DTLS_KEY_LEN, ssalt, RTC_DTLS_SALT_LEN);
}

rtc_dtls_t *rtc_dtls_create(const kova_p2p_dtls_identity *id, int is_client, mbedtls_ctr_drbg_context *drbg,
                            rtc_dtls_send_fn send, void *user, kova_p2p_msg_queue *rx) {
    if (!id || !drbg || !rx) return nullptr;
    auto *d = new (std::nothrow) rtc_dtls_t();
    if (!d) return nullptr;
    d->id = *id;
    d->is_client = is_client ? 1 : 0;
    d->send = send;
    d->user = user;
    d->rx = rx;
    if (!is_client) {
        d->hello.reset(new (std::nothrow) rtc_dtls_hello_t);
        if (!d->hello) {
            delete d;
            return nullptr;
        }
        rtc_dtls_hello_init(d->hello.get());
    }
    mbedtls_ssl_init(&d->ssl);
    mbedtls_ssl_config_init(&d->conf);
    mbedtls_x509_crt_init(&d->cert);
    mbedtls_pk_init(&d->key);
    int ret = mbedtls_x509_crt_parse(&d->cert, reinterpret_cast<const uint8_t *>(d->id.cert), d->id.cert_len);
    if (ret != 0) {
        char msg[128];
        mbedtls_strerror(ret, msg, sizeof msg);
        P2P_LOGF(DTLS_SRC, "parse cert failed!  mbedtls_x509_crt_parse returned %d\n", ret);
        printf("err msg: %s\n", msg);
        KOVA_P2P_ASSERT(DTLS_SRC, ret == 0);
    }
    ret = mbedtls_pk_parse_key(&d->key, reinterpret_cast<const uint8_t *>(d->id.key), d->id.key_len, nullptr, 0);
    if (ret != 0) fatal("parse key failed!  mbedtls_pk_parse_key", ret);
    KOVA_P2P_ASSERT(DTLS_SRC, ret == 0);
    ret = mbedtls_ssl_config_defaults(&d->conf, is_client ? MBEDTLS_SSL_IS_CLIENT : MBEDTLS_SSL_IS_SERVER,
                                      MBEDTLS_SSL_TRANSPORT_DATAGRAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) fatal("ssl conf set to default failed! mbedtls_ssl_config_defaults", ret);
    KOVA_P2P_ASSERT(DTLS_SRC, ret == 0);
    mbedtls_ssl_conf_rng(&d->conf, mbedtls_ctr_drbg_random, drbg);
    mbedtls_ssl_conf_authmode(&d->conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
    mbedtls_ssl_conf_verify(&d->conf, on_verify, d);
    mbedtls_ssl_conf_dtls_cookies(&d->conf, nullptr, nullptr, nullptr);
    mbedtls_ssl_conf_export_keys_ext_cb(&d->conf, on_export_keys, d);
    ret = mbedtls_ssl_conf_own_cert(&d->conf, &d->cert, &d->key);
    if (ret != 0) fatal("dtls handshake failed! mbedtls_ssl_conf_own_cert", ret);
    KOVA_P2P_ASSERT(DTLS_SRC, ret == 0);
    ret = mbedtls_ssl_conf_dtls_srtp_protection_profiles(&d->conf, kProfiles);
    if (ret != 0) fatal("dtls handshake failed! mbedtls_ssl_conf_dtls_srtp_protection_profiles", ret);
    KOVA_P2P_ASSERT(DTLS_SRC, ret == 0);
    ret = mbedtls_ssl_setup(&d->ssl, &d->conf);
    if (ret != 0) fatal("dtls handshake failed! mbedtls_ssl_setup", ret);
    KOVA_P2P_ASSERT(DTLS_SRC, ret == 0);
    mbedtls_ssl_set_timer_cb(&d->ssl, d, timer_set, timer_get);
    mbedtls_ssl_set_bio(&d->ssl, d, bio_send, bio_recv, nullptr);
    return d;
}

void rtc_dtls_destroy(rtc_dtls_t *d) {
    if (!d) return;
    mbedtls_ssl_free(&d->ssl);
    mbedtls_ssl_config_free(&d->conf);
    mbedtls_x509_crt_free(&d->cert);
    mbedtls_pk_free(&d->key);
    mbedtls_platform_zeroize(d->master, sizeof d->master);
    mbedtls_platform_zeroize(&d->id, sizeof d->id);
    delete d;
}

void rtc_dtls_set_remote_fingerprint(rtc_dtls_t *d, const char *text) {
    snprintf(d->remote_fp, sizeof d->remote_fp, "%s", text ? text : "");
}

int rtc_dtls_is_client(const rtc_dtls_t *d) { return d->is_client; }

int rtc_dtls_step(rtc_dtls_t *d) {
    // Steps that need no datagram run on at once; the handshake stops only
    // to wait for the peer.
    while (d->ssl.state != MBEDTLS_SSL_HANDSHAKE_OVER) {
        int ret = mbedtls_ssl_handshake_step(&d->ssl);
        if (ret != 0) return ret;
    }
    return 0;
}

int rtc_dtls_read(rtc_dtls_t *d) {
    if (!d || d->ssl.state != MBEDTLS_SSL_HANDSHAKE_OVER) return 0;
    unsigned char buf[2048];
    for (;;) {
        int ret = mbedtls_ssl_read(&d->ssl, buf, sizeof buf);
        if (ret > 0) continue;
        if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || ret == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE) return 1;
        if (ret != 0 && ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE)
            P2P_LOGW(DTLS_SRC, "dtls read after handshake: -0x%04x\n", (unsigned)-ret);
        return 0;
    }
}

int rtc_dtls_close_notify(rtc_dtls_t *d) { return d ? mbedtls_ssl_close_notify(&d->ssl) : -1; }

int rtc_dtls_verified(const rtc_dtls_t *d) { return d->verified; }
int rtc_dtls_mismatch(const rtc_dtls_t *d) { return d->mismatch; }

int rtc_dtls_export_srtp(rtc_dtls_t *d, uint8_t out[RTC_DTLS_KEYING_LEN]) {
    mbedtls_dtls_srtp_info info;
    mbedtls_ssl_get_dtls_srtp_negotiation_result(&d->ssl, &info);
    if (info.chosen_dtls_srtp_profile != MBEDTLS_TLS_SRTP_AES128_CM_HMAC_SHA1_80) return -1;
    if (!d->have_master) return -2;
    // RFC 5705 without a context: the seed is the client random followed
    // by the server random.
    int ret = mbedtls_ssl_tls_prf(d->prf, d->master, sizeof d->master, "EXTRACTOR-dtls_srtp", d->randoms,
                                  sizeof d->randoms, out, RTC_DTLS_KEYING_LEN);
    return ret == 0 ? 0 : -2;
}
