// The station's DTLS-SRTP glue on a plain UDP socket, for tests against
// openssl s_server / s_client.
//
//   p2p_dtls_peer client HOST PORT FINGERPRINT
//   p2p_dtls_peer server FINGERPRINT        (binds 127.0.0.1:0, prints "port N")
//     Runs one handshake (10 s at most) and prints lines:
//       "fingerprint <our sdp fingerprint>"
//       "result ok|no_srtp|unverified|mismatch|failed <code>|timeout"
//       "keying <120 hex digits>"            (the exported 60 bytes)
//       "srtp <hex>"                          (an RTP packet, SSRC 0x11223344,
//                                              payload "kova-dtls-srtp",
//                                              protected with our outbound key)
//   p2p_dtls_peer unprotect KEYHEX PACKETHEX
//     libsrtp with the 30-byte key (key then salt) unprotects the packet and
//     prints "payload <text>", or "unprotect failed <code>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include "kova_p2p_dtls.h"
#include "kova_p2p_log.h"

namespace {

// Passed to the DTLS glue as the user pointer of udp_send. A client knows its peer from the start;
// a server learns it from the first datagram it receives.
struct Udp {
    int fd = -1;
    sockaddr_in peer{};
    bool have_peer = false;
};

int udp_send(void *user, const uint8_t *data, size_t len) {
    auto *u = static_cast<Udp *>(user);
    if (!u->have_peer) return -1;
    return (int)sendto(u->fd, data, len, 0, reinterpret_cast<sockaddr *>(&u->peer), sizeof u->peer);
}

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Stops at a pair that sscanf cannot read and ignores an odd last digit, so "abc" gives the single
// byte 0xab. Bad input thus comes out short, and unprotect() checks the lengths.
std::vector<uint8_t> unhex(const char *t) {
    std::vector<uint8_t> v;
    for (size_t i = 0; t[i] && t[i + 1]; i += 2) {
        unsigned x;
        if (sscanf(t + i, "%2x", &x) != 1) break;
        v.push_back((uint8_t)x);
    }
    return v;
}

// sizeof counts the closing NUL, so the code that copies the text uses sizeof kPayload - 1, which
// is 14.
const char kPayload[] = "kova-dtls-srtp";

// Only the pointer to the key is stored, so the caller's buffer must stay valid until srtp_create
// has read it. An inbound policy accepts any SSRC and ignores the value, which is why unprotect()
// passes 0; an outbound one is tied to the given SSRC.
srtp_policy_t policy(const uint8_t *key, uint32_t ssrc, bool inbound) {
    srtp_policy_t p{};
    srtp_crypto_policy_set_from_profile_for_rtp(&p.rtp, srtp_profile_aes128_cm_sha1_80);
    srtp_crypto_policy_set_from_profile_for_rtcp(&p.rtcp, srtp_profile_aes128_cm_sha1_80);
    p.ssrc.type = inbound ? ssrc_any_inbound : ssrc_specific;
    p.ssrc.value = ssrc;
    p.key = const_cast<uint8_t *>(key);
    p.window_size = 128;
    return p;
}

int unprotect(const char *keyhex, const char *pkthex) {
    std::vector<uint8_t> key = unhex(keyhex), pkt = unhex(pkthex);
    if (key.size() != RTC_SRTP_KEY_LEN || pkt.size() < 12) {
        printf("unprotect failed bad-input\n");
        return 2;
    }
    srtp_t ses;
    srtp_policy_t p = policy(key.data(), 0, true);
    if (srtp_create(&ses, &p) != srtp_err_status_ok) return 2;
    int len = (int)pkt.size();
    // Works in place and shortens len by the authentication tag. For the packet that handshake()
    // prints, 36 bytes become 26, and without the 12-byte header 14 bytes of text remain, with no
    // NUL behind them.
    srtp_err_status_t st = srtp_unprotect(ses, pkt.data(), &len);
    if (st != srtp_err_status_ok) printf("unprotect failed %d\n", (int)st);
    else printf("payload %.*s\n", len - 12, reinterpret_cast<const char *>(pkt.data() + 12));
    srtp_dealloc(ses);
    return st == srtp_err_status_ok ? 0 : 1;
}

// Returns 0 only when keys were exported and the packet was printed, 1 for any other handshake
// result and 2 when the setup fails.
int handshake(bool is_client, const char *host, int port, const char *remote_fp) {
    Udp u;
    u.fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(u.fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) return 2;
    socklen_t ml = sizeof me;
    // The socket was bound to port 0, so the port the kernel picked has to be read back before it
    // can be printed.
    getsockname(u.fd, reinterpret_cast<sockaddr *>(&me), &ml);
    if (is_client) {
        u.peer.sin_family = AF_INET;
        u.peer.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, host, &u.peer.sin_addr);
        u.have_peer = true;
    }
    kova_p2p_dtls_identity id;
    if (kova_p2p_dtls_identity_make(&id) != 0) return 2;
    printf("fingerprint %s\n", id.fingerprint);
    printf("port %d\n", ntohs(me.sin_port));
    // The other side needs the fingerprint and the port before it can take part, so they must be
    // out before the loop below starts waiting.
    fflush(stdout);
    mbedtls_entropy_context ent;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&ent);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &ent, nullptr, 0);
    kova_p2p_msg_queue *q = kova_p2p_msg_queue_create();
    rtc_dtls_t *d = rtc_dtls_create(&id, is_client, &drbg, udp_send, &u, q);
    rtc_dtls_set_remote_fingerprint(d, remote_fp);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int ret = MBEDTLS_ERR_SSL_WANT_READ;
    // Received datagrams reach the DTLS code through q, while its own go straight out through
    // udp_send. The poll waits 10 ms at most, so rtc_dtls_step also runs when nothing arrives and
    // can resend lost messages.
    while (std::chrono::steady_clock::now() < deadline) {
        ret = rtc_dtls_step(d);
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) break;
        pollfd pf{u.fd, POLLIN, 0};
        if (poll(&pf, 1, 10) > 0) {
            uint8_t buf[4096];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(u.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n > 0) {
                // The address must be known before the next step, because that step may want to
                // answer this datagram. Later senders do not replace it.
                if (!u.have_peer) {
                    u.peer = from;
                    u.have_peer = true;
                }
                kova_p2p_msg_queue_put(q, 0, buf, (uint32_t)n);
            }
        }
    }
    int rc = 1;
    // ret still asks for more only if the deadline ended the loop. The fingerprint is looked at
    // first here and in the next branch, so a mismatch is not reported as a timeout or a bare
    // error code.
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) {
        printf("result %s\n", rtc_dtls_mismatch(d) ? "mismatch" : "timeout");
    } else if (ret != 0) {
        printf("result %s %d\n", rtc_dtls_mismatch(d) ? "mismatch" : "failed", ret);
    } else if (!rtc_dtls_verified(d)) {
        printf("result unverified\n");
    } else {
        uint8_t km[RTC_DTLS_KEYING_LEN];
        // The handshake can succeed without both sides agreeing on an SRTP profile; then there are
        // no keys to export.
        int e = rtc_dtls_export_srtp(d, km);
        if (e != 0) {
            printf("result no_srtp\n");
        } else {
            printf("result ok\nkeying %s\n", hex(km, sizeof km).c_str());
            uint8_t in[RTC_SRTP_KEY_LEN], out[RTC_SRTP_KEY_LEN];
            // Both ends export the same 60 bytes, so the role decides which key is outbound: the
            // client's out is the server's in.
            rtc_dtls_split_srtp_keys(km, is_client, in, out);
            srtp_t ses;
            srtp_policy_t p = policy(out, 0x11223344u, false);
            srtp_create(&ses, &p);
            // srtp_protect appends its tag in place, hence the spare room. Here 12 + 14 = 26 bytes
            // grow by the 10-byte tag to 36. Bytes 8 to 11 must match the SSRC given to the
            // policy.
            uint8_t pkt[64 + SRTP_MAX_TRAILER_LEN] = {0x80, 0x00, 0x12, 0x34, 0, 0, 0x10, 0, 0x11, 0x22, 0x33, 0x44};
            memcpy(pkt + 12, kPayload, sizeof kPayload - 1);
            int len = 12 + (int)sizeof kPayload - 1;
            srtp_protect(ses, pkt, &len);
            printf("srtp %s\n", hex(pkt, (size_t)len).c_str());
            srtp_dealloc(ses);
            rc = 0;
        }
    }
    fflush(stdout);
    // The DTLS object goes first because it was given pointers to the queue, the generator and u.
    // The generator was seeded with a pointer to the entropy context, so it is freed before that.
    rtc_dtls_destroy(d);
    kova_p2p_msg_queue_destroy(q);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&ent);
    close(u.fd);
    return rc;
}

}  // namespace

// Lines are flushed one by one so that a test reading through a pipe sees each as soon as it is
// printed. srtp_init has to succeed before any libsrtp session is created. Wrong arguments end
// with status 2, like a failed setup.
int main(int argc, char **argv) {
    kova_p2p_log_set_level(KOVA_P2P_LOG_WARN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (srtp_init() != srtp_err_status_ok) return 2;
    if (argc == 4 && strcmp(argv[1], "unprotect") == 0) return unprotect(argv[2], argv[3]);
    if (argc == 5 && strcmp(argv[1], "client") == 0) return handshake(true, argv[2], atoi(argv[3]), argv[4]);
    if (argc == 3 && strcmp(argv[1], "server") == 0) return handshake(false, nullptr, 0, argv[2]);
    fprintf(stderr, "usage: p2p_dtls_peer client HOST PORT FP | server FP | unprotect KEY PACKET\n");
    return 2;
}
