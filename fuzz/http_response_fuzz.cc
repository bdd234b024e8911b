// libFuzzer target for the HTTP client's response reader: the status line,
// the header fields, and plain or chunked content, read through the same
// calls a download makes. The socket calls are stood in for by a buffer
// (this file defines the mw_sock_* calls the client links against), so the
// reader sees the input as a peer that sends it and then closes.
//
// Byte 0 chooses how many bytes each receive hands over (1..64) and byte 1
// how many the caller asks for per content read (1..256); the rest is the
// response. Invariants: a plain body never yields more than its
// Content-Length; the reader ends (every read either takes bytes or ends).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "httpc.h"
#include "mw_sock.h"
#include "mem_pool.h"
#include "uni_log.h"

namespace {

struct Peer {
    const uint8_t *data = nullptr;
    size_t left = 0;
    size_t step = 1;
} g_peer;

}  // namespace

extern "C" {
int mw_sock_gethostbyname(const char *, uint32_t *) { return -1; }
int mw_sock_str2addr(const char *, uint32_t *) { return -1; }
void mw_sock_dns_clear(const char *) {}
int mw_sock_create_tcp(void) { return -1; }
int mw_sock_connect(int, uint32_t, uint16_t) { return -1; }
int mw_sock_connect_within(int, uint32_t, uint16_t, uint32_t) { return -1; }
int mw_sock_set_timeout(int, uint32_t) { return 0; }
int mw_sock_wait_readable(int, uint32_t) { return 1; }  // data, or the close
int mw_sock_send(int, const void *, size_t len) { return int(len); }
int mw_sock_recv(int, void *buf, size_t len) {
    size_t n = g_peer.left < g_peer.step ? g_peer.left : g_peer.step;
    if (n > len) n = len;
    if (n == 0) return 0;  // the peer closed
    std::memcpy(buf, g_peer.data, n);
    g_peer.data += n;
    g_peer.left -= n;
    return int(n);
}
void mw_sock_close(int) {}
void mw_sock_shutdown(int) {}
int mw_sock_errno(void) { return 0; }

op_ret kova_tls_connect(kova_tls_hander *, const char *, int, int, void *, kova_tls_send_cb, kova_tls_recv_cb, int,
                        uint32_t) {
    return -1;
}
int kova_tls_write(kova_tls_hander, const uint8_t *, uint32_t) { return -1; }
op_ret kova_tls_connect_until(kova_tls_hander *, const char *, int, int, void *, kova_tls_send_cb, kova_tls_recv_cb,
                              int, uint32_t, uint64_t) {
    return -1;
}
int kova_tls_read(kova_tls_hander, uint8_t *, uint32_t) { return -1; }
int kova_tls_read_until(kova_tls_hander, uint8_t *, uint32_t, uint64_t) { return -1; }
op_ret kova_tls_disconnect(kova_tls_hander) { return 0; }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (uni_log_set_level(0), true);
    (void)quiet;
    if (size < 2) return 0;
    g_peer.step = 1 + data[0] % 64;
    uint32_t want = 1 + data[1];
    g_peer.data = data + 2;
    g_peer.left = size - 2;

    // A session whose request has gone out, as http_send_request leaves it.
    auto *s = static_cast<http_session *>(Malloc(sizeof(http_session)));
    std::memset(s, 0, sizeof *s);
    s->buffer = static_cast<char *>(Malloc(HTTPC_BUF_SIZE));
    s->socket = 3;
    s->state = HTTPC_STATE_SENT;
    s->outstanding = 1;
    s->hdr_fields = -1;

    http_resp *resp = nullptr;
    if (http_get_response_hdr(s, &resp) == 0) {
        const char *v = nullptr;
        for (const char *name : {"Content-Type", "Content-Range", "X-Missing", "content-length"})
            if (http_get_response_hdr_value(s, name, &v) == 0 && std::strlen(v) >= HTTPC_BUF_SIZE) abort();
        uint8_t *buf = static_cast<uint8_t *>(malloc(want));
        int64_t total = 0;
        // Each successful read takes at least one byte of the input, so the
        // loop ends well before this bound unless the reader spins.
        size_t bound = size + 8;
        for (size_t i = 0;; ++i) {
            if (i > bound) abort();  // the reader returns bytes without taking any
            int n = http_read_content(s, buf, want);
            if (n <= 0) break;
            if (uint32_t(n) > want) abort();
            total += n;
        }
        if (!resp->chunked && total > resp->content_length) abort();
        free(buf);
    }
    Free(s->buffer);
    Free(s);
    return 0;
}
