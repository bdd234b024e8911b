// TLS client on mbedTLS: verification required, a fixed suite list, the
// compiled-in CA plus the host's cached CA. Keys and randoms come from a
// CTR-DRBG seeded once from the system's entropy. One lock guards each
// session: mbedTLS allows one thread at a time in a context, and the MQTT
// client reads and publishes from different threads.
#include "kova_tls.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/debug.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/platform.h>
#include <mbedtls/ssl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "board/board.h"
#include "kova_tls_ca.h"
#include "mem_pool.h"
#include "mw_sock.h"
#include "uni_log.h"
#include "uni_thread.h"

#define TLS_LOG(level, fmt, ...) \
    uni_log_print("kova_tls", level, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

namespace {

// Suites offered, in order of preference. The PSK suite stays inert: no
// pre-shared key is ever configured.
const int kCipherSuites[] = {0xC013, 0xC027, 0x00AE, 0xC02B, 0xC009, 0};

struct TlsContext {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt chain;
    int socket;
    uint32_t timeout_s;
    // While the handshake runs: the monotonic time (ms) by which it ends,
    // however steadily the peer keeps sending.
    uint64_t deadline_ms;
    // The caller's transport, used after the handshake.
    void *io_ctx;
    kova_tls_send_cb send_cb;
    kova_tls_recv_cb recv_cb;
    mutex_handle lock;
    // Under the lock: readers waiting for the socket outside the lock, and
    // a disconnect that waits for them before it releases the session.
    int waiting_readers;
    bool closing;
};

// Holds a session's lock for a scope.
class SessionLock {
public:
    explicit SessionLock(TlsContext *c) : c_(c), rc_(MutexLock(c->lock)) {}
    ~SessionLock() {
        if (rc_ == OPRT_OK) MutexUnLock(c_->lock);
    }
    SessionLock(const SessionLock &) = delete;
    SessionLock &operator=(const SessionLock &) = delete;
    op_ret rc() const { return rc_; }

private:
    TlsContext *c_;
    op_ret rc_;
};

// The process-wide random source.
struct Drbg {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr;
    int seed_rc = -1;
};
Drbg g_drbg;
std::once_flag g_drbg_once;

int seed_drbg() {
    std::call_once(g_drbg_once, [] {
        mbedtls_entropy_init(&g_drbg.entropy);
        mbedtls_ctr_drbg_init(&g_drbg.ctr);
        static const char kPers[] = "kova_tls";
        g_drbg.seed_rc = mbedtls_ctr_drbg_seed(&g_drbg.ctr, mbedtls_entropy_func, &g_drbg.entropy,
                                               reinterpret_cast<const unsigned char *>(kPers), sizeof kPers - 1);
        if (g_drbg.seed_rc != 0) TLS_LOG(LOG_LEVEL_ERR, "ctr_drbg seed Fail. %x", -g_drbg.seed_rc);
    });
    return g_drbg.seed_rc;
}

// Until the object-storage CA cache installs its calls, no host has a CA
// of its own: the compiled-in CA alone verifies every server.
op_ret no_cached_ca(mbedtls_x509_crt *chain, const char *host) {
    if (chain == nullptr || host == nullptr) return OPRT_INVALID_PARM;
    return OPRT_TLS_NO_CACHED_CA;
}

op_ret no_ca_to_replace(const char *host) { return host == nullptr ? OPRT_INVALID_PARM : OPRT_TLS_NO_CACHED_CA; }

std::atomic<kova_tls_load_ca_fn> g_load_ca{no_cached_ca};
std::atomic<kova_tls_replace_ca_fn> g_replace_ca{no_ca_to_replace};

std::atomic<uint32_t> g_load_cert{1};
std::mutex g_ident_mu;
std::string g_uuid;
std::string g_auth_key;

void debug_out(void *, int, const char *file, int line, const char *text) {
    uni_log_print_raw("%s %d:%s", file, line, text);
}

int __kova_tls_socket_send_cb(void *ctx, const unsigned char *buf, size_t len) {
    auto *c = static_cast<TlsContext *>(ctx);
    int ret = mw_sock_send(c->socket, buf, len);
    if (ret < 0) TLS_LOG(LOG_LEVEL_ERR, "unw_send error ret %d, errno %d", ret, mw_sock_errno());
    return ret;
}

// The wait of one read: the time-out, shortened to what is left before
// the deadline (0: no deadline); 0 when the deadline has passed.
uint32_t wait_until(uint32_t timeout_ms, uint64_t deadline_ms) {
    if (deadline_ms == 0) return timeout_ms;
    const uint64_t now = board_monotonic_ms();
    if (now >= deadline_ms) return 0;
    return deadline_ms - now < timeout_ms ? uint32_t(deadline_ms - now) : timeout_ms;
}

int __kova_tls_socket_recv_cb(void *ctx, unsigned char *buf, size_t len) {
    auto *c = static_cast<TlsContext *>(ctx);
    const uint32_t wait_ms = wait_until(c->timeout_s * 1000, c->deadline_ms);
    if (wait_ms == 0) {
        TLS_LOG(LOG_LEVEL_ERR, "handshake out of time");
        return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    int nonblock = mw_sock_get_nonblock(c->socket);
    mw_sock_set_block(c->socket, 1);
    int ready = mw_sock_wait_readable(c->socket, wait_ms);
    if (ready <= 0) {
        mw_sock_set_block(c->socket, nonblock == 1 ? 0 : 1);
        TLS_LOG(LOG_LEVEL_ERR, "select fail.%d", ready);
        return ready == 0 && wait_until(wait_ms, c->deadline_ms) == 0 ? MBEDTLS_ERR_SSL_TIMEOUT : -1;
    }
    int ret = mw_sock_recv(c->socket, buf, len);
    if (ret < 0) TLS_LOG(LOG_LEVEL_ERR, "unw_recv error ret %d, errno %d", ret, mw_sock_errno());
    mw_sock_set_block(c->socket, nonblock == 1 ? 0 : 1);
    return ret;
}

// mbedtls_ssl_read under the session's lock. With a deadline the rest of
// a record is read through the adapter's own receive, which keeps to it,
// and the caller's transport is back in place afterwards.
int read_locked(TlsContext *c, uint8_t *buf, uint32_t len, uint64_t deadline_ms) {
    if (deadline_ms == 0 || c->socket < 0) return mbedtls_ssl_read(&c->ssl, buf, len);
    c->deadline_ms = deadline_ms;
    mbedtls_ssl_set_bio(&c->ssl, c, __kova_tls_socket_send_cb, __kova_tls_socket_recv_cb, nullptr);
    int ret = mbedtls_ssl_read(&c->ssl, buf, len);
    mbedtls_ssl_set_bio(&c->ssl, c->io_ctx, c->send_cb, c->recv_cb, nullptr);
    c->deadline_ms = 0;
    return ret;
}

bool retry_handshake(int ret) { return ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE; }

void free_context(TlsContext *c) {
    mbedtls_x509_crt_free(&c->chain);
    mbedtls_ssl_free(&c->ssl);
    mbedtls_ssl_config_free(&c->conf);
    if (c->lock != nullptr) ReleaseMutex(c->lock);
    Free(c);
}

// Configuration, CA chain and server name; 0 or the failing call's code.
int configure(TlsContext *c, const char *host, int set_hostname) {
#if defined(MBEDTLS_PLATFORM_MEMORY)
    int mrc = mbedtls_platform_set_calloc_free(
        [](size_t n, size_t size) -> void * {
            if (size != 0 && n > SIZE_MAX / size) return nullptr;
            void *p = Malloc(n * size);
            if (p != nullptr) std::memset(p, 0, n * size);
            return p;
        },
        Free);
    if (mrc != 0) TLS_LOG(LOG_LEVEL_ERR, "mbedtls_platform_set_calloc_free Fail. %x", mrc);
#endif
    mbedtls_ssl_conf_dbg(&c->conf, debug_out, nullptr);
    int ret = mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        TLS_LOG(LOG_LEVEL_ERR, "mbedtls_ssl_config_defaults Fail. %x %d", -ret, ret);
        return ret;
    }
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &g_drbg.ctr);
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_debug_set_threshold(1);
    ret = mbedtls_x509_crt_parse_der(&c->chain, kova_tls_cloud_ca_der, kova_tls_cloud_ca_der_len);
    if (ret != 0) {
        TLS_LOG(LOG_LEVEL_ERR, "cert parse fail. ret: %x", -ret);
        return ret;
    }
    g_load_ca.load()(&c->chain, host);  // a host without a held CA keeps the compiled-in one alone
    mbedtls_ssl_conf_ca_chain(&c->conf, &c->chain, nullptr);
    if (set_hostname) {
        ret = mbedtls_ssl_set_hostname(&c->ssl, host);
        if (ret != 0) {
            TLS_LOG(LOG_LEVEL_ERR, "mbedtls_ssl_set_hostname Fail. 0x%x", -ret);
            return ret;
        }
    }
    mbedtls_ssl_conf_ciphersuites(&c->conf, kCipherSuites);
    return 0;
}

}  // namespace

extern "C" void kova_tls_set_ca_cache(kova_tls_load_ca_fn load_ca, kova_tls_replace_ca_fn replace_ca) {
    g_load_ca.store(load_ca != nullptr ? load_ca : no_cached_ca);
    g_replace_ca.store(replace_ca != nullptr ? replace_ca : no_ca_to_replace);
}

extern "C" op_ret kova_tls_init(void) {
    seed_drbg();
    return OPRT_OK;
}

extern "C" void kova_tls_set_load_cert(uint32_t flag) {
    TLS_LOG(LOG_LEVEL_TRACE, "set cert loaded:%u", flag);
    g_load_cert.store(flag);
}

extern "C" void kova_tls_set_uuid_authkey(const char *uuid, const char *auth_key) {
    std::lock_guard<std::mutex> lk(g_ident_mu);
    g_uuid = uuid != nullptr ? uuid : "";
    g_auth_key = auth_key != nullptr ? auth_key : "";
}

extern "C" op_ret kova_tls_random(void *buf, size_t len) {
    if (buf == nullptr) return OPRT_INVALID_PARM;
    if (seed_drbg() != 0) return OPRT_COM_ERROR;
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        const size_t n = len < MBEDTLS_CTR_DRBG_MAX_REQUEST ? len : MBEDTLS_CTR_DRBG_MAX_REQUEST;
        if (mbedtls_ctr_drbg_random(&g_drbg.ctr, p, n) != 0) return OPRT_COM_ERROR;
        p += n;
        len -= n;
    }
    return OPRT_OK;
}

extern "C" int kova_tls_x509_crt_parse(mbedtls_x509_crt *chain, const unsigned char *buf, size_t len) {
    return mbedtls_x509_crt_parse(chain, buf, len);
}

extern "C" op_ret kova_tls_connect(kova_tls_hander *handle, const char *host, int port, int set_hostname,
                                   void *io_ctx, kova_tls_send_cb send_cb, kova_tls_recv_cb recv_cb, int socket,
                                   uint32_t timeout_s) {
    return kova_tls_connect_until(handle, host, port, set_hostname, io_ctx, send_cb, recv_cb, socket, timeout_s, 0);
}

extern "C" op_ret kova_tls_connect_until(kova_tls_hander *handle, const char *host, int port, int set_hostname,
                                         void *io_ctx, kova_tls_send_cb send_cb, kova_tls_recv_cb recv_cb,
                                         int socket, uint32_t timeout_s, uint64_t deadline_ms) {
    uint32_t load_cert = g_load_cert.exchange(1);
    (void)load_cert;  // the CA chain is always loaded: verification is required
    if (handle == nullptr) {
        TLS_LOG(LOG_LEVEL_ERR, "NULL Input");
        return OPRT_INVALID_PARM;
    }
    *handle = nullptr;
    if (io_ctx == nullptr) {
        TLS_LOG(LOG_LEVEL_ERR, "custom net ctx must be set");
        return OPRT_COM_ERROR;
    }
    if (host == nullptr || send_cb == nullptr || recv_cb == nullptr) {
        TLS_LOG(LOG_LEVEL_ERR, "NULL Input");
        return OPRT_INVALID_PARM;
    }
    if (seed_drbg() != 0) return OPRT_COM_ERROR;
    uint64_t t0 = board_monotonic_ms();
    auto *c = static_cast<TlsContext *>(Malloc(sizeof(TlsContext)));
    if (c == nullptr) {
        TLS_LOG(LOG_LEVEL_ERR, "malloc fails");
        return OPRT_MALLOC_FAILED;
    }
    std::memset(c, 0, sizeof *c);
    c->socket = -1;
    op_ret mrc = CreateMutexAndInit(&c->lock);
    if (mrc != OPRT_OK) {
        TLS_LOG(LOG_LEVEL_ERR, "mutex create Fail. %d", mrc);
        Free(c);
        return mrc;
    }
    mbedtls_ssl_init(&c->ssl);
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_x509_crt_init(&c->chain);
    *handle = c;

    int ret = configure(c, host, set_hostname);
    if (ret == 0) {
        ret = mbedtls_ssl_setup(&c->ssl, &c->conf);
        if (ret != 0) TLS_LOG(LOG_LEVEL_ERR, "mbedtls_ssl_setup Fail. 0x%x", -ret);
    }
    if (ret != 0) return ret;
    uint64_t t1 = board_monotonic_ms();
    // Without a deadline of the caller's, the handshake has three
    // time-outs, whether the peer is silent, keeps answering "try again"
    // or trickles its bytes.
    if (deadline_ms == 0) deadline_ms = t1 + uint64_t(timeout_s ? timeout_s : 10) * 3000;
    c->deadline_ms = deadline_ms;
    if (socket < 0) {
        TLS_LOG(LOG_LEVEL_ERR, "IN KOVA SDK,shoule not enter here!!!!!");
        mbedtls_ssl_set_bio(&c->ssl, io_ctx, send_cb, recv_cb, nullptr);
    } else {
        c->socket = socket;
        c->timeout_s = timeout_s;
        mw_sock_set_timeout(socket, timeout_s * 1000);
        mbedtls_ssl_set_bio(&c->ssl, c, __kova_tls_socket_send_cb, __kova_tls_socket_recv_cb, nullptr);
    }
    // A certificate the parser cannot read (-0x262E among others) is final:
    // mbedTLS has already sent its alert.
    while ((ret = mbedtls_ssl_handshake(&c->ssl)) != 0) {
        if (retry_handshake(ret) && board_monotonic_ms() < deadline_ms) continue;
        TLS_LOG(LOG_LEVEL_ERR, "mbedtls_ssl_handshake returned %x %d", -ret, ret);
        g_replace_ca.load()(host);
        return ret;
    }
    uint64_t t2 = board_monotonic_ms();
    c->deadline_ms = 0;
    c->io_ctx = io_ctx;
    c->send_cb = send_cb;
    c->recv_cb = recv_cb;
    mbedtls_ssl_set_bio(&c->ssl, io_ctx, send_cb, recv_cb, nullptr);
    uint32_t flags = mbedtls_ssl_get_verify_result(&c->ssl);
    if (flags != 0) TLS_LOG(LOG_LEVEL_ERR, "mbedtls_ssl_get_verify_result flag %x", flags);
    uint64_t t3 = board_monotonic_ms();
    TLS_LOG(LOG_LEVEL_NOTICE, "sock(%d) Suit:%s Cost:%llu(setup)%llu(shake)%llu(verify)", socket,
            mbedtls_ssl_get_ciphersuite(&c->ssl), (unsigned long long)(t1 - t0), (unsigned long long)(t2 - t1),
            (unsigned long long)(t3 - t2));
    return OPRT_OK;
}

extern "C" int kova_tls_write(kova_tls_hander handle, const uint8_t *data, uint32_t len) {
    if (handle == nullptr || data == nullptr || len == 0) {
        TLS_LOG(LOG_LEVEL_ERR, "Input Invalid");
        return OPRT_INVALID_PARM;
    }
    auto *c = static_cast<TlsContext *>(handle);
    SessionLock lk(c);
    if (lk.rc() != OPRT_OK) return lk.rc();
    uint32_t done = 0;
    while (done < len) {
        int ret = mbedtls_ssl_write(&c->ssl, data + done, len - done);
        if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        if (ret <= 0) {
            TLS_LOG(LOG_LEVEL_ERR, "mbedtls_ssl_write returned %d", ret);
            return ret;
        }
        done += uint32_t(ret);
    }
    return int(done);
}

extern "C" int kova_tls_read(kova_tls_hander handle, uint8_t *buf, uint32_t len) {
    return kova_tls_read_until(handle, buf, len, 0);
}

extern "C" int kova_tls_read_until(kova_tls_hander handle, uint8_t *buf, uint32_t len, uint64_t deadline_ms) {
    if (handle == nullptr || buf == nullptr || len == 0) {
        TLS_LOG(LOG_LEVEL_ERR, "Input Invalid");
        return OPRT_INVALID_PARM;
    }
    auto *c = static_cast<TlsContext *>(handle);
    int fd;
    uint32_t wait_ms;
    {
        SessionLock lk(c);
        if (lk.rc() != OPRT_OK) return lk.rc();
        if (c->closing) return MBEDTLS_ERR_SSL_CONN_EOF;
        // Bytes mbedTLS already holds (a decrypted record, or part of one
        // read before the caller's receive said "try again") are not
        // visible on the socket: read them without waiting for it.
        if (mbedtls_ssl_get_bytes_avail(&c->ssl) > 0 || mbedtls_ssl_check_pending(&c->ssl) != 0 || c->socket < 0)
            return read_locked(c, buf, len, deadline_ms);
        wait_ms = wait_until(c->timeout_s * 1000, deadline_ms);
        if (wait_ms == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
        c->waiting_readers++;
        fd = c->socket;
    }
    // Waiting for the peer happens outside the lock, so a writer on another
    // thread is not held up by a reader that has nothing to read. A
    // disconnect meanwhile waits until this reader is back.
    int ready = mw_sock_wait_readable(fd, wait_ms);
    op_ret rc = MutexLock(c->lock);
    if (rc != OPRT_OK) return rc;  // not expected of a valid session
    c->waiting_readers--;
    int ret;
    if (c->closing) ret = MBEDTLS_ERR_SSL_CONN_EOF;
    else if (ready == 0)
        ret = deadline_ms != 0 && board_monotonic_ms() >= deadline_ms ? MBEDTLS_ERR_SSL_TIMEOUT
                                                                       : MBEDTLS_ERR_SSL_WANT_READ;
    else ret = read_locked(c, buf, len, deadline_ms);
    MutexUnLock(c->lock);  // the last touch of the session
    return ret;
}

extern "C" op_ret kova_tls_disconnect(kova_tls_hander handle) {
    if (handle == nullptr) {
        TLS_LOG(LOG_LEVEL_ERR, "Input Invalid");
        return OPRT_INVALID_PARM;
    }
    auto *c = static_cast<TlsContext *>(handle);
    // Taking the lock makes a call still inside the session finish first;
    // readers waiting for the socket come back within their time-out.
    op_ret rc = MutexLock(c->lock);
    if (rc != OPRT_OK) {
        TLS_LOG(LOG_LEVEL_ERR, "read_mutex lock err %d", rc);
        return rc;
    }
    c->closing = true;
    while (c->waiting_readers > 0) {
        MutexUnLock(c->lock);
        board_sleep_ms(5);
        rc = MutexLock(c->lock);
        if (rc != OPRT_OK) {
            TLS_LOG(LOG_LEVEL_ERR, "read_mutex lock err %d", rc);
            return rc;
        }
    }
    MutexUnLock(c->lock);
    free_context(c);
    TLS_LOG(LOG_LEVEL_TRACE, "KOVA_TLS Disconnect Success");
    return OPRT_OK;
}
