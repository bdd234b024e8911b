// HTTP/1.1 client. Everything the server sends (status line, header
// fields, lengths, chunk sizes) is checked against the buffer and against
// sane ranges before it is used.
#include "httpc.h"

#include <mbedtls/ssl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "httpc_test_hooks.h"
#include "log_mask.h"
#include "mem_pool.h"
#include "mw_sock.h"
#include "uni_log.h"
#include "uni_time.h"

// Carries a request and its response over a TCP or TLS connection, with http_session holding
// everything between calls. A caller opens the session, prepares the request, may add headers,
// sends, reads the response header and then the content; the session's state field refuses calls
// made out of turn. One 4096-byte buffer serves in turn for parsing the URL, building the request
// and holding the response header with any body bytes that came along, so pointers into it last
// only until its next use. Reads from the peer end in raw_read, which applies the session's
// deadline. A cut lets another thread shut down the sockets of sessions opened under it.
#define HLOG(level, fmt, ...) uni_log_print("httpc", level, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define H_ERR(fmt, ...) HLOG(LOG_LEVEL_ERR, fmt, ##__VA_ARGS__)
#define H_DBG(fmt, ...) HLOG(LOG_LEVEL_DEBUG, fmt, ##__VA_ARGS__)

namespace {

// Upper bound for the TCP connect, which gets less when the exchange has less time left.
// Afterwards it is set as the socket's own time-out.
constexpr uint32_t kSocketTimeoutMs = 12000;
// Longest single wait for incoming data; wait_left shortens it as the deadline comes near.
constexpr uint32_t kRecvWaitMs = 10000;
constexpr uint32_t kTlsTimeoutS = 10;
// Tries of one TLS receive once the socket was reported readable. The longest pause between tries
// is 100 ms, so the pauses add up to 2 s at most.
constexpr int kRecvRetries = 20;
// An exchange's budget from its opening: a peer that trickles bytes cannot
// hold the calling thread (the "cmmod" thread also keeps MQTT alive) for
// longer than this plus a millisecond per byte sent either way.
std::atomic<uint32_t> g_exchange_base_ms{30000};
// Atomic because the thread that sets the hook need not be the one opening a session; null means
// no hook.
std::atomic<void (*)(void)> g_before_connect{nullptr};

// ---- cuts -----------------------------------------------------------------

}  // namespace

// The mutex covers both fields and also the shutdown and closing of the listed sockets, so a
// number in fds still belongs to the session that added it. Sessions enter in join_cut and leave
// in http_close_socket through a plain pointer, which is why the cut must outlive them.
struct httpc_cut {
    std::mutex mu;
    // Stays set until httpc_cut_arm, so sessions opened in the meantime are refused as well, not
    // just those open at the moment of firing.
    bool fired = false;
    std::vector<int> fds;  // sockets of the sessions open under it
};

namespace {

// One per thread, so binding touches only what the calling thread opens. It is a plain pointer:
// after a cut is destroyed, a thread still bound to it must bind another one, or null, before it
// opens a session.
thread_local httpc_cut *t_cut = nullptr;

// The new socket joins the thread's cut; false when that cut has fired.
bool join_cut(http_session *s) {
    httpc_cut *c = t_cut;
    if (c == nullptr) return true;
    // Testing fired and adding the socket under the same lock leaves no gap: a cut fired earlier
    // refuses the session, and one fired later finds the socket in the list.
    std::lock_guard<std::mutex> lk(c->mu);
    if (c->fired) return false;
    c->fds.push_back(s->socket);
    s->cut = c;
    return true;
}

// Asked once more after the TCP connect, because a cut may fire while that runs; the session must
// then not go on, whatever the connect reported.
bool cut_fired(const http_session *s) {
    if (s->cut == nullptr) return false;
    std::lock_guard<std::mutex> lk(s->cut->mu);
    return s->cut->fired;
}

// ---- URL -----------------------------------------------------------------

bool is_https(const char *scheme) { return scheme != nullptr && strcasecmp(scheme, "https") == 0; }

// ---- socket and TLS I/O ----------------------------------------------------

int __kova_tls_http_send_cb(void *ctx, const unsigned char *buf, size_t len) {
    return mw_sock_send(static_cast<http_session *>(ctx)->socket, buf, len);
}

// What is left of the exchange's time for one wait, at most kRecvWaitMs;
// 0 once the exchange is out of time.
uint32_t wait_left(const http_session *s) {
    // A deadline of 0 stands for no limit. With 3 s left the result is 3000, with 25 s left it is
    // 10000.
    if (s->deadline_ms == 0) return kRecvWaitMs;
    const uint64_t now = board_monotonic_ms();
    if (now >= s->deadline_ms) return 0;
    return s->deadline_ms - now < kRecvWaitMs ? uint32_t(s->deadline_ms - now) : kRecvWaitMs;
}

// The TLS layer fetches its raw bytes through this, in the handshake as well as in later reads, so
// the remaining time is worked out anew on each call. A 0 from the socket is passed on unchanged.
int __kova_tls_http_recv_cb(void *ctx, unsigned char *buf, size_t len) {
    const auto *s = static_cast<http_session *>(ctx);
    int fd = s->socket;
    const uint32_t wait_ms = wait_left(s);
    if (wait_ms == 0) {
        H_ERR("http exchange out of time");
        return HTTPC_ERR_RECV_TIMEOUT;
    }
    int ready = mw_sock_wait_readable(fd, wait_ms);
    if (ready < 0) {
        H_ERR("select fail %d err:%d", ready, mw_sock_errno());
        return HTTPC_ERR_RECV_SELECT;
    }
    if (ready == 0) {
        H_ERR("http socket recv select time out. err:%d", mw_sock_errno());
        return HTTPC_ERR_RECV_TIMEOUT;
    }
    // A readable socket can still fail for want of memory or with EAGAIN; both are worth another
    // try after a pause. Any other error goes back at once.
    for (int i = 1; i <= kRecvRetries; ++i) {
        int ret = mw_sock_recv(fd, buf, len);
        if (ret >= 0) return ret;
        if (ret == MW_SOCK_ENOMEM) {
            H_ERR("tls http recv no memory.len:%zu ret:%d err:%d. try recv again %d", len, ret, mw_sock_errno(), i);
            board_sleep_ms(100);
        } else if (ret == MW_SOCK_EAGAIN) {
            H_ERR("tls http recv again.len:%zu ret:%d err:%d. try recv again %d", len, ret, mw_sock_errno(), i);
            board_sleep_ms(10);
        } else {
            H_ERR("tls http recv fail.len:%zu ret:%d err:%d", len, ret, mw_sock_errno());
            return ret;
        }
    }
    H_ERR("tls http recv fail.len:%zu err:%d", len, mw_sock_errno());
    return -1;
}

// Whole-buffer send through TLS or the socket; true when every byte left.
bool send_all(http_session *s, const void *data, uint32_t len) {
    if (len == 0) return true;
    // The full length is credited before the first byte leaves, at 1 ms a byte: a 60000-byte body
    // moves the deadline on by 60 s.
    s->deadline_ms += len;  // a large body gets its sending time too
    // A TLS write counts as done only when it reports the full length; a shorter count is a
    // failure and is not continued.
    if (s->tls != nullptr) return kova_tls_write(s->tls, static_cast<const uint8_t *>(data), len) == int(len);
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t done = 0;
    // A plain socket may accept only part of the data, so the loop goes on from done until all is
    // taken or a send returns 0 or less.
    while (done < len) {
        int n = mw_sock_send(s->socket, p + done, len - done);
        if (n <= 0) return false;
        done += uint32_t(n);
    }
    return true;
}

// The read's result with the exchange's deadline applied: bytes move it on.
int within_deadline(http_session *s, int r) {
    // A 500-byte read moves the deadline on by 500 ms; a close or an error leaves it where it was.
    if (r > 0) s->deadline_ms += uint64_t(r);
    return r;
}

// One read from the peer: bytes, HTTPC_ERR_PEER_CLOSED, -11 for "try
// again" when the caller does not wait, -13 on time-out (also when the
// exchange has used up its time).
int raw_read(http_session *s, uint8_t *buf, uint32_t len, bool wait) {
    const uint64_t now = board_monotonic_ms();
    // Checked before looking at the connection, so that data already waiting cannot carry the
    // exchange past its deadline.
    if (s->deadline_ms != 0 && now >= s->deadline_ms) {
        H_ERR("http exchange out of time");
        return HTTPC_ERR_RECV_TIMEOUT;
    }
    if (s->tls != nullptr) {
        // TLS is read without first waiting on the socket, since the TLS layer may already hold
        // decrypted bytes while the socket itself has nothing to read.
        int r = within_deadline(s, kova_tls_read_until(s->tls, buf, len, s->deadline_ms));
        if (r > 0) return r;
        // A close notification and a bare end of the connection both become HTTPC_ERR_PEER_CLOSED,
        // and the library's time-outs become the client's own code. Other TLS errors are passed
        // through as they are.
        if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF)
            return HTTPC_ERR_PEER_CLOSED;
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_TIMEOUT) return HTTPC_ERR_RECV_TIMEOUT;
        return r;
    }
    int ready = mw_sock_wait_readable(s->socket, wait_left(s));
    if (ready == 0) return HTTPC_ERR_RECV_TIMEOUT;
    if (ready < 0) return HTTPC_ERR_RECV_SELECT;
    // With wait set, an EAGAIN straight after the readable report gets one more attempt. If that
    // fails too, the code is the same as for a broken socket, and only errno tells the two apart;
    // try_again relies on that.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int n = within_deadline(s, mw_sock_recv(s->socket, buf, len));
        if (n > 0) return n;
        if (n == 0) return HTTPC_ERR_PEER_CLOSED;
        if (n != MW_SOCK_EAGAIN) return HTTPC_ERR_RECV_SELECT;
        if (!wait) {
            H_ERR("The recv data may larger than recv buff,you may need to set wait_for_to to true");
            return HTTPC_ERR_RECV_SELECT;
        }
    }
    return HTTPC_ERR_RECV_SELECT;
}

// Bytes left in the buffer after the header come first.
int recv_buf(http_session *s, uint8_t *buf, uint32_t len, bool wait) {
    // After header parsing prefetch_off equals the header's length. With 500 bytes received and a
    // 300-byte header, the first 200 body bytes come from memory and later ones from the peer. One
    // call never joins the two sources, so fewer than len bytes is a normal result.
    int32_t left = s->prefetch_len - s->prefetch_off;
    if (left > 0) {
        uint32_t n = uint32_t(left) < len ? uint32_t(left) : len;
        H_DBG("Using prefetch: %d %d %d %u", s->prefetch_len, s->prefetch_off, left, n);
        std::memcpy(buf, s->buffer + s->prefetch_off, n);
        s->prefetch_off += int32_t(n);
        return int(n);
    }
    H_DBG("Using actual read: %u %d", len, int(wait));
    return raw_read(s, buf, len, wait);
}

// Reads exactly len bytes (small control texts: chunk sizes and boundaries).
int recv_exact(http_session *s, uint8_t *buf, uint32_t len) {
    uint32_t got = 0;
    while (got < len) {
        int n = recv_buf(s, buf + got, len - got, true);
        // A failure part-way returns its code and not the count; the bytes read so far have
        // already left the stream.
        if (n <= 0) return n;
        got += uint32_t(n);
    }
    return int(got);
}

// Takes back the count added by http_send_request. With keep-alive agreed the session returns to
// IDLE and can take the next http_prepare_req; in DONE that call refuses it.
void end_transaction(http_session *s) {
    s->read_count = 0;
    s->outstanding--;
    s->state = s->resp.keep_alive_ack ? HTTPC_STATE_IDLE : HTTPC_STATE_DONE;
}

// HTTPC_ERR_RECV_SELECT stands both for a real failure and for a socket that had nothing yet.
// Errno decides, so this must run before another socket call or a log line can change it.
bool try_again(int r) { return r == HTTPC_ERR_RECV_SELECT && mw_sock_errno() == EAGAIN; }

// ---- header parsing --------------------------------------------------------

// A decimal in [0, INT32_MAX] filling the text; false otherwise.
bool parse_length(const char *text, int32_t *out) {
    // strtoll by itself would accept leading blanks and a sign, hence the test for a digit first.
    // "12 " gives 12, while "12x" and "2147483648" are refused and *out stays untouched.
    if (text == nullptr || !isdigit(static_cast<unsigned char>(*text))) return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
    if (errno != 0 || end == nullptr || *end != '\0' || v < 0 || v > INT32_MAX) return false;
    *out = int32_t(v);
    return true;
}

void parse_keep_alive(http_resp *r, const char *value) {
    // Keep-alive survives only when both values are there: "timeout=5, max=100" yields 5 and 100.
    // With either one missing, or a negative max, keep_alive_ack is cleared and the session ends
    // in DONE after this response.
    const char *t = strstr(value, "timeout=");
    const char *m = strstr(value, "max=");
    if (t == nullptr) {
        H_DBG("No timeout specified in response header.");
        H_DBG("NAK'ing keep alive by force");
        r->keep_alive_ack = false;
        return;
    }
    if (sscanf(t, "timeout=%d", &r->keep_alive_timeout) != 1) {
        H_DBG("timeout value not found !");
        r->keep_alive_ack = false;
        return;
    }
    if (m == nullptr || sscanf(m, "max=%d", &r->keep_alive_max) != 1) {
        H_DBG("max value not found !");
        r->keep_alive_ack = false;
        return;
    }
    if (r->keep_alive_max < 0) {
        H_DBG("max value invalid !");
        r->keep_alive_ack = false;
    }
}

// Applies one header field; false when a length is unusable.
bool apply_field(http_resp *r, const char *name, const char *value) {
    // Text fields are stored as pointers into the session's buffer, not as copies. They hold until
    // the next request is built there or the session is closed.
    if (strcasecmp(name, "Accept-Ranges") == 0) {
        r->accept_ranges = value;
    } else if (strcasecmp(name, "Server") == 0) {
        r->server = value;
    } else if (strcasecmp(name, "Last-Modified") == 0) {
        r->modify_time = uni_http_date_parse(value);
    } else if (strcasecmp(name, "Content-Type") == 0) {
        r->content_type = value;
    } else if (strcasecmp(name, "Connection") == 0) {
        r->keep_alive_ack = strcasecmp(value, "Keep-Alive") == 0;
        H_DBG(r->keep_alive_ack ? "Server allows keep alive" : "Server does not allow keep alive");
    } else if (strcasecmp(name, "Keep-Alive") == 0) {
        parse_keep_alive(r, value);
    } else if (strcasecmp(name, "Content-Length") == 0) {
        if (!parse_length(value, &r->content_length)) {
            H_ERR("invalid Content-Length %s", value);
            return false;
        }
    } else if (strcasecmp(name, "Content-Encoding") == 0) {
        r->content_encoding = value;
    } else if (strcasecmp(name, "Transfer-Encoding") == 0) {
        // A search inside the value, so that a list such as "gzip, chunked" is recognised too.
        if (strcasestr(value, "chunked") != nullptr) r->chunked = true;
    }
    return true;
}

// Splits "name: value" lines in place (each line end becomes NUL) until the
// empty line; 0, or -2 for an unusable length.
int parse_fields(http_session *s, char *p, char *end) {
    // end lies just behind the header's blank line. The carriage return is searched for within
    // that bound and overwritten with NUL before strchr runs, so the search for the colon cannot
    // wander into the next line.
    while (p < end) {
        char *eol = static_cast<char *>(std::memchr(p, '\r', size_t(end - p)));
        if (eol == nullptr || eol + 1 >= end || eol[1] != '\n') {
            H_ERR("Hdr parsing over bound:len: %d pair_len: %d", int(end - p), 0);
            return 0;
        }
        if (eol == p) return 0;  // the empty line
        *eol = '\0';
        char *colon = std::strchr(p, ':');
        // A line with no colon, or with an empty name, ends the parsing but does not fail the
        // response; the fields applied up to there stay in force.
        if (colon == nullptr || colon == p) {
            H_ERR("Header parsing error in pair %s", p);
            return 0;
        }
        *colon = '\0';
        char *value = colon + 1;
        while (*value == ' ' || *value == '\t') ++value;
        if (!apply_field(&s->resp, p, value)) return -2;
        *colon = ':';  // kept, so the stored header can be searched again
        p = eol + 2;
    }
    return 0;
}

// Status line "HTTP/1.1 200 OK"; 0 or -2.
int parse_status(http_session *s, char *line) {
    // Cuts the line into NUL-ended pieces in place: "HTTP/1.1 200 OK" gives protocol "HTTP",
    // version "1.1", status 200 and reason "OK". Each separator is required, so a line with no
    // space after the code is refused.
    char *slash = std::strchr(line, '/');
    if (slash == nullptr) {
        H_ERR("Protocol mismatch in header.");
        return -2;
    }
    *slash = '\0';
    if (strcasecmp(line, "HTTP") != 0) {
        H_ERR("Protocol mismatch in header.");
        return -2;
    }
    s->resp.protocol = line;
    char *ver = slash + 1;
    char *sp = std::strchr(ver, ' ');
    if (sp == nullptr) {
        H_ERR("Protocol version not found.");
        return -2;
    }
    *sp = '\0';
    if (std::strcmp(ver, "1.0") == 0) {
        s->resp.version = HTTP_VER_1_0;
    } else if (std::strcmp(ver, "1.1") == 0) {
        s->resp.version = HTTP_VER_1_1;
        // HTTP/1.1 keeps connections open by default. This is set before the fields are parsed, so
        // that a Connection or Keep-Alive field can still clear it.
        s->resp.keep_alive_ack = true;
        H_DBG("Defaulting to keep alive");
    } else {
        H_ERR("Protocol version mismatch.");
        return -2;
    }
    char *code = sp + 1;
    char *sp2 = std::strchr(code, ' ');
    if (sp2 == nullptr) {
        H_ERR("Status code not found.");
        return -2;
    }
    *sp2 = '\0';
    char *endp = nullptr;
    long v = std::strtol(code, &endp, 10);
    // The code must be a number up to the space and have three digits: "20x", "99" and "1000" all
    // fail.
    if (endp == code || *endp != '\0' || v < 100 || v > 999) {
        H_ERR("Status code not found.");
        return -2;
    }
    s->resp.status_code = int32_t(v);
    s->resp.reason_phrase = sp2 + 1;
    return 0;
}

// Reads until the blank line; the header's length, or a negative code.
int read_header_bytes(http_session *s) {
    int32_t search = 0;
    for (;;) {
        if (s->prefetch_len > 0) {
            std::string_view have(s->buffer, size_t(s->prefetch_len));
            size_t at = have.find("\r\n\r\n", size_t(search));
            if (at != std::string_view::npos) return int(at + 4);
            // The blank line may be split between two reads, so the next search steps back a
            // little: with 100 bytes in the buffer it resumes at 96 instead of rescanning from the
            // start.
            search = s->prefetch_len > 4 ? s->prefetch_len - 4 : 0;
        }
        // One byte is reserved for the terminator, so the header has to end within the first 4095
        // bytes. Body bytes that arrive with it stay in the buffer for recv_buf.
        if (s->prefetch_len >= HTTPC_BUF_SIZE - 1) {
            H_ERR("Header not found.");
            return -2;
        }
        int n = raw_read(s, reinterpret_cast<uint8_t *>(s->buffer) + s->prefetch_len,
                         uint32_t(HTTPC_BUF_SIZE - 1 - s->prefetch_len), true);
        if (n <= 0) {
            // Once part of a header has arrived the session is marked as failed. If nothing came,
            // the state is left alone and the header can be asked for again.
            if (s->prefetch_len > 0) s->state = HTTPC_STATE_ERROR;
            return n == 0 ? HTTPC_ERR_PEER_CLOSED : n;
        }
        s->prefetch_len += n;
        s->buffer[s->prefetch_len] = '\0';
    }
}

int read_response_header(http_session *s) {
    H_DBG("Start header read");
    int hdr_len = read_header_bytes(s);
    if (hdr_len < 0) return hdr_len;
    char *line = s->buffer;
    // The header may hold NUL bytes from the wire: the search is bounded by
    // its length, not by the first NUL.
    char *eol = static_cast<char *>(memmem(line, size_t(hdr_len), "\r\n", 2));
    *eol = '\0';
    if (parse_status(s, line) != 0) {
        s->state = HTTPC_STATE_ERROR;
        return -2;
    }
    // Kept as an offset into the buffer; http_get_response_hdr_value starts its search there. It
    // stays at -1 until a status line has been accepted.
    s->hdr_fields = int32_t(eol + 2 - s->buffer);
    if (parse_fields(s, eol + 2, s->buffer + hdr_len) != 0) {
        s->state = HTTPC_STATE_ERROR;
        return -2;
    }
    s->prefetch_off = hdr_len;
    H_DBG("Header has used up %d bytes from the %d bytes header", hdr_len, s->prefetch_len);
    s->state = HTTPC_STATE_HEADER;
    // Chunked framing takes precedence over a Content-Length. A length of 0, whether sent or left
    // at zero because the field was absent, closes the transaction right here, so there is no
    // content to read afterwards.
    if (s->resp.chunked) {
        s->chunk_state = HTTPC_CHUNK_SIZE_LINE;
    } else if (s->resp.content_length == 0) {
        H_DBG("No content present. Closing this x'action");
        s->outstanding--;
        s->state = s->resp.keep_alive_ack ? HTTPC_STATE_IDLE : HTTPC_STATE_DONE;
    }
    return 0;
}

// ---- content ---------------------------------------------------------------

int read_plain(http_session *s, uint8_t *buf, uint32_t len) {
    // The transaction is closed by the call after the last byte, which returns 0. A caller that
    // stops as soon as it has the expected number of bytes leaves the session in CONTENT, where
    // http_prepare_req refuses it.
    if (s->read_count >= s->resp.content_length) {
        H_DBG("Standard read complete");
        end_transaction(s);
        return 0;
    }
    // The request is limited to what the body has left: with a length of 1000 and 900 read, a
    // 512-byte buffer asks for 100. Bytes behind the body are not handed out as content.
    uint32_t remaining = uint32_t(s->resp.content_length - s->read_count);
    int n = recv_buf(s, buf, len < remaining ? len : remaining, true);
    if (n > 0) {
        s->read_count += n;
        s->state = HTTPC_STATE_CONTENT;
        return n;
    }
    // A peer that closes before the full length, or a broken socket, fails the session. A time-out
    // leaves the state as it is, so the read can be repeated while the deadline allows.
    if (n == HTTPC_ERR_PEER_CLOSED || (n == HTTPC_ERR_RECV_SELECT && !try_again(n))) {
        H_ERR("Error in reading content: %d", n);
        s->state = HTTPC_STATE_ERROR;
    }
    return n;
}

// The "\r\n" after a chunk's data; -2 when something else follows.
int zap_chunk_boundary(http_session *s) {
    uint8_t crlf[2];
    int n = recv_exact(s, crlf, 2);
    if (n < 0) return n;
    // Anything but CR LF here means the chunk size and the data do not agree, and the position of
    // the next size line would be unknown.
    if (n != 2 || crlf[0] != '\r' || crlf[1] != '\n') return -2;
    return 0;
}

// Marks both levels, so that http_read_content refuses further reads and no later call takes
// leftover bytes for a size line.
int chunk_fail(http_session *s, int rc) {
    s->chunk_state = HTTPC_CHUNK_ERROR;
    s->state = HTTPC_STATE_ERROR;
    return rc;
}

// The hexadecimal size line of the next chunk; its value or a negative code.
int read_chunk_size(http_session *s) {
    // Read byte by byte, because the line's length is unknown and everything behind it belongs to
    // the data. At most 31 characters are stored, which leaves the last zero byte as terminator
    // for strtoll.
    char line[32] = {0};
    int i = 0;
    for (;;) {
        uint8_t c;
        int n = recv_exact(s, &c, 1);
        if (n != 1) {
            H_ERR("Error while reading chunk len: %d", n);
            return chunk_fail(s, n < 0 ? n : -2);
        }
        if (c == '\r') break;
        if (i >= 31) {
            H_ERR("Unable to read length. Header corrupted.");
            return chunk_fail(s, -2);
        }
        line[i++] = char(c);
    }
    uint8_t lf;
    if (recv_exact(s, &lf, 1) != 1 || lf != '\n') {
        H_ERR("Unable to read len. No newline");
        return chunk_fail(s, -2);
    }
    H_DBG("Chunk size str (value in hex): %s", line);
    char *end = nullptr;
    errno = 0;
    // "1a" gives 26, and so does "1a;x=1", since the conversion stops at the semicolon. An empty
    // line leaves end at its start and is refused.
    long long v = std::strtoll(line, &end, 16);
    // Chunk extensions after ';' are allowed and ignored.
    if (end == line || errno != 0 || v < 0 || v > INT32_MAX || (*end != '\0' && *end != ';' && *end != ' ')) {
        H_ERR("invalid chunk size %s", line);
        return chunk_fail(s, -2);
    }
    return int(v);
}

int read_chunk_data(http_session *s, uint8_t *buf, uint32_t len, const char *what) {
    // A 10-byte chunk read with a 4-byte buffer comes out as 4, 4 and 2 bytes. read_count keeps
    // the place within the chunk between calls, and the limit keeps the closing CR LF out of the
    // caller's data.
    uint32_t remaining = uint32_t(s->chunk_len - s->read_count);
    int n = recv_buf(s, buf, len < remaining ? len : remaining, true);
    if (n <= 0) {
        if (n == HTTPC_ERR_PEER_CLOSED || (n == HTTPC_ERR_RECV_SELECT && !try_again(n))) {
            H_ERR("%s: %d", what, n);
            s->chunk_state = HTTPC_CHUNK_ERROR;
        }
        return n;
    }
    s->read_count += n;
    if (s->read_count < s->chunk_len) {
        s->chunk_state = HTTPC_CHUNK_DATA;
        return n;
    }
    // The CR LF is consumed in the same call that delivers the chunk's last bytes, so the next
    // call starts directly on a size line.
    int z = zap_chunk_boundary(s);
    if (z != 0) return z;
    s->read_count = 0;
    s->chunk_state = HTTPC_CHUNK_SIZE_LINE;
    return n;
}

int read_chunked(http_session *s, uint8_t *buf, uint32_t len) {
    switch (s->chunk_state) {
        case HTTPC_CHUNK_DATA:
            H_DBG("Readng %u bytes of chunked data (b/w)... remn'g %d", len, s->chunk_len - s->read_count);
            return read_chunk_data(s, buf, len, "Failed to read partial chunk");
        case HTTPC_CHUNK_SIZE_LINE: {
            int size = read_chunk_size(s);
            if (size < 0) return size;
            // A chunk of size 0 ends the body and has a CR LF of its own. It is taken off before
            // the transaction closes, so that it does not end up in front of a later response on
            // the same connection.
            if (size == 0) {
                int z = zap_chunk_boundary(s);
                if (z != 0) return chunk_fail(s, z);
                s->chunk_state = HTTPC_CHUNK_NONE;
                end_transaction(s);
                return 0;
            }
            s->chunk_len = size;
            s->read_count = 0;
            return read_chunk_data(s, buf, len, "Failed to read chunk data");
        }
        default: return -2;
    }
}

}  // namespace

// ---- public calls ----------------------------------------------------------

extern "C" int http_parse_URL(const char *url, char *buf, uint32_t buf_size, parsed_url *out) {
    if (url == nullptr || buf == nullptr || out == nullptr) {
        H_ERR("Cannot parse URL");
        H_ERR("NULL pointer(s) received as argument.");
        return -1;
    }
    size_t n = std::strlen(url);
    // The results point into buf, so buf must live as long as out is used. The spare bytes cover
    // the terminator and the one-byte shift made below when the URL has no port.
    if (n + 10 > buf_size) {
        H_ERR("Temporary buffer size is less than required");
        return -1;
    }
    std::memcpy(buf, url, n + 1);
    *out = parsed_url{nullptr, nullptr, 80, nullptr};
    char *host = buf;
    char *sep = std::strstr(buf, "://");
    if (sep != nullptr) {
        *sep = '\0';
        out->scheme = buf;
        host = sep + 3;
        H_DBG("Scheme: %s", out->scheme);
    } else {
        H_DBG("No scheme in given URL");
    }
    out->host = host;
    char *slash = std::strchr(host, '/');
    char *colon = std::strchr(host, ':');
    // A colon behind the first slash belongs to the path or query and is not a port. Otherwise the
    // colon's own place becomes the host's terminator and nothing has to move: "host:8443/x" gives
    // "host", 8443 and "/x".
    if (colon != nullptr && (slash == nullptr || colon < slash)) {
        *colon = '\0';
        char *end = nullptr;
        errno = 0;
        unsigned long port = std::strtoul(colon + 1, &end, 10);
        // The number must run up to a slash or the end of the text. "host:", "host:0",
        // "host:70000" and "host:80a" all return -2.
        if (end == colon + 1 || errno != 0 || port == 0 || port > 65535 || (*end != '\0' && *end != '/')) {
            H_ERR("Port number parsing failed: %s", colon + 1);
            return -2;
        }
        out->port = uint16_t(port);
        H_DBG("Parse: Hostname: %s", host);
        H_DBG("Parse: Port No: %d", out->port);
    } else {
        H_DBG("No port number given");
        if (is_https(out->scheme)) out->port = 443;
        // "host/x" becomes "host", a NUL and "/x", so the resource keeps its leading slash.
        if (slash != nullptr) {
            // Room for the host's terminator: the resource moves one byte.
            std::memmove(slash + 1, slash, std::strlen(slash) + 1);
            *slash = '\0';
            slash++;
        }
    }
    if (slash == nullptr) {
        H_DBG("No resource specified in given URL");
        return 0;
    }
    out->resource = slash;
    H_DBG("Resource: %s", log_masked_url(slash).c_str());
    return 0;
}

extern "C" op_ret http_open_session(http_session **out, const char *url, uint32_t flags, const int *retry) {
    if (out == nullptr || url == nullptr) {
        H_ERR("Cannot create session.");
        return -1;
    }
    *out = nullptr;
    auto *s = static_cast<http_session *>(Malloc(sizeof(http_session)));
    if (s == nullptr) {
        H_ERR("Could not allocate session object");
        return -2;
    }
    std::memset(s, 0, sizeof *s);
    // After the memset the session has no TLS handle and no cut and is in state NEW. The socket
    // needs -1 because 0 can be a valid descriptor, and http_close_socket skips negative ones.
    s->socket = -1;
    // The budget starts before the name lookup, so the lookup and the pauses between socket
    // attempts are paid from it too.
    s->deadline_ms = board_monotonic_ms() + g_exchange_base_ms.load();
    s->hdr_fields = -1;
    s->buffer = static_cast<char *>(Malloc(HTTPC_BUF_SIZE));
    // Used by the error exits from here on. Closing the socket also takes it out of its cut, which
    // has to happen before the session is freed. A TLS handle is not covered and must be
    // disconnected first.
    auto fail = [&](op_ret rc) {
        http_close_socket(s);
        Free(s->buffer);
        Free(s);
        return rc;
    };
    if (s->buffer == nullptr) {
        H_ERR("Could not allocate prefetch buffer");
        return fail(-2);
    }
    if (std::strlen(url) >= HTTPC_BUF_SIZE) {
        H_ERR("Host name corrupt");
        return fail(-2);
    }
    parsed_url u;
    // The session's buffer serves as parsing space here. u.host points into it and is copied to
    // s->host below, before http_prepare_req writes the request over it.
    int rc = http_parse_URL(url, s->buffer, HTTPC_BUF_SIZE, &u);
    if (rc != 0) return fail(rc);
    // Leaves at most 255 characters and the terminator, which is what makes the unbounded strcpy
    // below fit.
    if (std::strlen(u.host) >= sizeof s->host || u.host[0] == '\0') {
        H_ERR("Host name corrupt");
        return fail(-2);
    }
    uint16_t port = u.port;
    if (is_https(u.scheme)) {
        H_DBG("Force enable TLS flag");
        flags |= HTTPC_OPEN_TLS;
        if (port == 80) port = 443;
    }
    std::strcpy(s->host, u.host);
    uint64_t t0 = board_monotonic_ms();
    uint32_t addr = 0;
    // A leading letter selects a name lookup; anything else is taken as a numeric address.
    int ok = isalpha(static_cast<unsigned char>(s->host[0])) ? mw_sock_gethostbyname(s->host, &addr)
                                                             : mw_sock_str2addr(s->host, &addr);
    if (ok != 0) H_ERR("No entry for host %s found", s->host);
    // A null or non-positive retry means 3 attempts. The 1 s pause comes between attempts and not
    // after the last, so the default adds 2 s at worst.
    int attempts = retry != nullptr && *retry > 0 ? *retry : 3;
    for (int i = 0; ok == 0 && i < attempts; ++i) {
        s->socket = mw_sock_create_tcp();
        if (s->socket >= 0) break;
        H_ERR("Unable to create socket");
        if (i + 1 < attempts) board_sleep_ms(1000);
    }
    if (ok != 0 || s->socket < 0) {
        mw_sock_dns_clear(s->host);
        H_ERR("Socket creation for %s:%d failed", s->host, port);
        return fail(-2);
    }
    // Joined before the connect, so that httpc_cut_fire from another thread finds the socket and
    // can end the connect as well.
    if (!join_cut(s)) {
        H_ERR("exchange with %s:%d cut before it opened", s->host, port);
        return fail(-2);
    }
    // The TCP connect waits no longer than the exchange has left.
    const uint64_t connect_start = board_monotonic_ms();
    // Never below 1 ms, even when the lookup has used up the budget. With 5 s left the connect
    // gets 5000 ms, with 25 s left the 12000 ms cap applies.
    const uint64_t connect_left = s->deadline_ms > connect_start ? s->deadline_ms - connect_start : 1;
    const uint32_t connect_ms = uint32_t(connect_left < kSocketTimeoutMs ? connect_left : kSocketTimeoutMs);
    if (auto hook = g_before_connect.load()) hook();
    H_DBG("Connecting .. %s:%d", s->host, port);
    // The wait is a poll, which a cut's shutdown ends at once, even one
    // that came before the connect began (a blocking connect would wait on).
    if (mw_sock_connect_within(s->socket, addr, port, connect_ms) != 0 || cut_fired(s)) {
        H_ERR("tcp connect failed %s:%d errno=%d", s->host, port, mw_sock_errno());
        mw_sock_dns_clear(s->host);
        return fail(-7);
    }
    mw_sock_set_timeout(s->socket, kSocketTimeoutMs);
    H_DBG("Connected .. sockfd: %d", s->socket);
    uint64_t t1 = board_monotonic_ms();
    if (flags & HTTPC_OPEN_TLS) {
        // The handshake counts against the exchange's time as the TCP
        // connect did.
        rc = kova_tls_connect_until(&s->tls, s->host, port, 1, s, __kova_tls_http_send_cb, __kova_tls_http_recv_cb,
                                    s->socket, kTlsTimeoutS, s->deadline_ms);
        if (rc != 0) {
            // The handle may be set although the handshake failed. It refers to this session and
            // its socket, so it is released before fail closes and frees them.
            if (s->tls != nullptr) kova_tls_disconnect(s->tls);
            return fail(rc);
        }
    }
    uint64_t t2 = board_monotonic_ms();
    // The first figure runs from before the name lookup, so it holds the lookup and any socket
    // retries as well as the connect itself.
    HLOG(LOG_LEVEL_NOTICE, "Connect: %s Port: %d cost %llu(tcp)%llu(tls)", s->host, port,
         (unsigned long long)(t1 - t0), (unsigned long long)(t2 - t1));
    s->port = port;
    s->state = HTTPC_STATE_IDLE;
    *out = s;
    return 0;
}

extern "C" int http_add_header(http_session *s, const char *name, const char *value) {
    if (s == nullptr || name == nullptr || value == nullptr || s->state != HTTPC_STATE_PREPARED) {
        H_ERR("Cannot add header");
        return -1;
    }
    // Works only between http_prepare_req and http_send_request, which includes the request's
    // hook. The buffer's NUL marks where the next header goes.
    size_t used = std::strlen(s->buffer);
    size_t need = std::strlen(name) + 2 + std::strlen(value) + 2;
    // need counts ": " and the line end: name "A" with value "b" takes 6 bytes. If it does not fit
    // nothing is written, and the request stays usable without that header.
    if (used + need >= HTTPC_BUF_SIZE) {
        H_ERR("Cannot add header");
        return -2;
    }
    std::snprintf(s->buffer + used, HTTPC_BUF_SIZE - used, "%s: %s\r\n", name, value);
    return 0;
}

namespace {

// Appends text while the request stays below the buffer size.
bool append(http_session *s, const char *text) {
    size_t used = std::strlen(s->buffer);
    size_t n = std::strlen(text);
    // The bound keeps a byte for the terminator, which the copy brings along. On false the buffer
    // is unchanged.
    if (used + n >= HTTPC_BUF_SIZE) return false;
    std::memcpy(s->buffer + used, text, n + 1);
    return true;
}

const char *method_text(uint32_t m) {
    switch (m) {
        case HTTP_METHOD_GET: return "GET";
        case HTTP_METHOD_HEAD: return "HEAD";
        case HTTP_METHOD_POST: return "POST";
        case HTTP_METHOD_PUT: return "PUT";
        default: return nullptr;
    }
}

bool has_body(uint32_t m) { return m == HTTP_METHOD_POST || m == HTTP_METHOD_PUT; }

int request_invalid(http_session *s, const char *why) {
    H_ERR("%s", why);
    // In ERROR the session accepts no further prepare, send or read; all that remains is to close
    // it.
    s->state = HTTPC_STATE_ERROR;
    return -1;
}

}  // namespace

extern "C" int http_prepare_req(http_session *s, const http_req *req, uint32_t flags) {
    if (s == nullptr || req == nullptr) {
        H_ERR("Cannot prepare request, invalid parameters. State: %d", s != nullptr ? int(s->state) : -1);
        return -1;
    }
    if (s->state != HTTPC_STATE_IDLE && s->state != HTTPC_STATE_SENT) {
        H_ERR("Cannot prepare request, invalid session state. State: %d", int(s->state));
        return -1;
    }
    if ((flags & HTTP_FLAG_KEEP_ALIVE) && (flags & HTTP_FLAG_CLOSE)) return -2;
    s->chunk_state = HTTPC_CHUNK_NONE;
    const char *method = method_text(req->method);
    if (method == nullptr) {
        H_ERR(req->method <= 7 ? "Method not yet supported." : "Unknown method given.");
        return request_invalid(s, "HTTPC: Method invalid");
    }
    const char *version = req->version == HTTP_VER_1_0 ? "1.0" : req->version == HTTP_VER_1_1 ? "1.1" : nullptr;
    if (version == nullptr) {
        H_ERR("Unknown version given");
        return request_invalid(s, "HTTPC: version invalid");
    }
    // The resource: an absolute path, or the path of a full URL.
    char resource[HTTPC_BUF_SIZE];
    const char *res = req->resource;
    if (res == nullptr) {
        res = "/";
    } else if (res[0] != '/') {
        H_DBG("Have to extract\n\r");
        parsed_url u;
        int rc = http_parse_URL(res, resource, sizeof resource, &u);
        if (rc != 0) {
            H_ERR("Resource extraction error: %d", rc);
            return request_invalid(s, "HTTPC: resource invalid");
        }
        res = u.resource != nullptr ? u.resource : "/";
    }
    int n = std::snprintf(s->buffer, HTTPC_BUF_SIZE, "%s %s HTTP/%s\r\n", method, res, version);
    // snprintf reports the length it needed, so 4096 or more means the line was cut off. It is
    // refused, as a shortened path would ask for a different resource.
    if (n < 0 || n >= HTTPC_BUF_SIZE) return request_invalid(s, "HTTPC: resource invalid");
    char line[64];
    // A port other than the scheme's own is part of the host: signed
    // requests (object storage) sign the Host header as sent.
    char port[8] = "";
    // The default depends on whether a TLS handle exists. The longest text, ":65535", takes 7 of
    // the 8 bytes with its terminator.
    if (s->port != 0 && s->port != (s->tls != nullptr ? 443 : 80)) std::snprintf(port, sizeof port, ":%u", s->port);
    bool ok = append(s, "Host: ") && append(s, s->host) && append(s, port) && append(s, "\r\n");
    if (ok && (flags & HTTP_FLAG_USER_AGENT)) ok = append(s, "User-Agent: KOVA_IOT_SDK\r\n");
    if (ok && (flags & HTTP_FLAG_KEEP_ALIVE)) ok = append(s, "Connection: keep-alive\r\n");
    else if (ok && (flags & HTTP_FLAG_CLOSE)) ok = append(s, "Connection: close\r\n");
    if (ok && (flags & HTTP_FLAG_JSON)) ok = append(s, "Content-Type: application/json\r\n");
    else if (ok && (flags & HTTP_FLAG_FORM))
        ok = append(s, "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n");
    // A chunked request carries no Content-Length, and the chunk state set here is what lets
    // httpc_write_chunked accept data. Without chunking, a POST or PUT with an empty body still
    // states a length of 0.
    if (ok && (flags & HTTP_FLAG_CHUNKED)) {
        ok = append(s, "Transfer-Encoding: chunked\r\n");
        s->chunk_state = HTTPC_CHUNK_SIZE_LINE;
    } else if (ok && has_body(req->method)) {
        std::snprintf(line, sizeof line, "Content-Length: %u\r\n", req->content_len);
        ok = append(s, line);
    }
    if (ok && (flags & HTTP_FLAG_RANGE)) {
        // The last position is inclusive: start 100 with length 50 gives "bytes=100-149". The sum
        // is 64-bit, so a range near the top of 32 bits does not wrap.
        uint64_t last = uint64_t(req->range_start) + req->range_len - (req->range_len ? 1 : 0);
        std::snprintf(line, sizeof line, "Range: bytes=%u-%llu\r\n", req->range_start, (unsigned long long)last);
        ok = append(s, line);
    }
    if (!ok) return request_invalid(s, "HTTPC: header too long");
    // The state changes before the hook runs, because http_add_header refuses every state but
    // PREPARED.
    s->state = HTTPC_STATE_PREPARED;
    if (req->hook != nullptr) req->hook(s, req->hook_arg, 2);
    return 0;
}

extern "C" op_ret http_send_request(http_session *s, const http_req *req) {
    if (s == nullptr || req == nullptr || s->state != HTTPC_STATE_PREPARED) {
        H_ERR("Cannot send request");
        return -1;
    }
    // The previous response's text pointers refer to a buffer that now holds the request, so they
    // are cleared. prefetch_len must be 0 as well, since the response header is read into the
    // buffer from that position.
    std::memset(&s->resp, 0, sizeof s->resp);
    s->prefetch_len = 0;
    s->prefetch_off = 0;
    s->hdr_fields = -1;
    s->read_count = 0;
    s->chunk_len = 0;
    bool body = has_body(req->method);
    if (body && req->content_len != 0 && req->content == nullptr) {
        H_ERR("Cannot send request. Buffer empty.");
        return -1;
    }
    // The blank line ending the header is added only now, which is what allows headers to be
    // appended up to this call.
    if (!append(s, "\r\n")) return request_invalid(s, "HTTPC: header too long");
    H_DBG("send header:%s ", log_masked_headers(s->buffer).c_str());
    if (!send_all(s, s->buffer, uint32_t(std::strlen(s->buffer)))) {
        H_ERR("Failed to send header");
        s->state = HTTPC_STATE_ERROR;
        return -3;
    }
    // Set before the body goes out, because httpc_write_chunked works only in SENT. The
    // outstanding count is taken back when the response has been read to its end.
    s->state = HTTPC_STATE_SENT;
    s->outstanding++;
    if (body && req->content_len != 0) {
        // A chunked request carries its content as the first chunk, so the
        // body stays in chunked framing.
        bool sent = s->chunk_state == HTTPC_CHUNK_SIZE_LINE
                        ? httpc_write_chunked(s, req->content, req->content_len) == 0
                        : send_all(s, req->content, req->content_len);
        if (!sent) {
            H_ERR("Failed to send data.");
            s->state = HTTPC_STATE_ERROR;
            return -3;
        }
    }
    return 0;
}

extern "C" op_ret httpc_write_chunked(http_session *s, const uint8_t *data, uint32_t len) {
    if (s == nullptr || (data == nullptr && len != 0)) {
        H_ERR("Invalid params");
        return -1;
    }
    if (s->state != HTTPC_STATE_SENT || s->chunk_state != HTTPC_CHUNK_SIZE_LINE) {
        H_ERR("Cannot write data. session state: %d, session chunk state: %d", int(s->state), int(s->chunk_state));
        return -2;
    }
    char size_line[16];
    // 26 bytes go out as "1a", CR LF, the data, CR LF. A call with len 0 produces "0" and a blank
    // line, which ends a chunked body; http_send_request does not send it, so the caller has to
    // make that call.
    int n = std::snprintf(size_line, sizeof size_line, "%x\r\n", len);
    bool ok = send_all(s, size_line, uint32_t(n)) && send_all(s, data, len) && send_all(s, "\r\n", 2);
    if (!ok) {
        s->chunk_state = HTTPC_CHUNK_ERROR;
        return -3;
    }
    if (len == 0) s->chunk_state = HTTPC_STATE_SENT;  // the chunked body has ended
    return 0;
}

extern "C" op_ret http_get_response_hdr(http_session *s, http_resp **resp) {
    if (s == nullptr || !(s->state == HTTPC_STATE_SENT || (s->state == HTTPC_STATE_IDLE && s->outstanding > 0))) {
        H_ERR("Unable to get resp header, invalid session state. State: %d", s != nullptr ? int(s->state) : -1);
        return -1;
    }
    int rc = read_response_header(s);
    if (rc != 0) return rc;
    // The result points into the session: the next http_send_request clears it, and closing the
    // session frees it.
    if (resp != nullptr) *resp = &s->resp;
    return 0;
}

extern "C" op_ret http_get_response_hdr_value(http_session *s, const char *name, const char **value) {
    if (s == nullptr || name == nullptr || value == nullptr) return -1;
    // Lookups end once content is being read: recv_buf then moves prefetch_off, which serves below
    // as the end of the stored header.
    bool valid = s->outstanding > 0 &&
                 (s->state == HTTPC_STATE_IDLE || s->state == HTTPC_STATE_SENT || s->state == HTTPC_STATE_HEADER);
    if (!valid) {
        H_ERR("Invalid state: %d. Cannot read hdr value", int(s->state));
        return -1;
    }
    if (s->state == HTTPC_STATE_IDLE || s->state == HTTPC_STATE_SENT) {
        int rc = http_get_response_hdr(s, nullptr);
        if (rc != 0) {
            H_ERR("Error in parsing header: %d", rc);
            return -2;
        }
    }
    if (s->hdr_fields < 0) return -2;
    // Lines of the stored header end in NUL (parsed) or "\r" (unparsed).
    const char *p = s->buffer + s->hdr_fields;
    const char *end = s->buffer + s->prefetch_off;
    size_t nlen = std::strlen(name);
    while (p < end) {
        const char *eol = p;
        while (eol < end && *eol != '\0' && *eol != '\r') ++eol;
        if (eol == p || eol >= end) break;
        // The colon must follow the name directly, so "Content" does not match a "Content-Type"
        // line. The length test comes first and keeps p[nlen] within the line.
        if (size_t(eol - p) > nlen && strncasecmp(p, name, nlen) == 0 && p[nlen] == ':') {
            const char *v = p + nlen + 1;
            while (*v == ' ' || *v == '\t') ++v;
            // A line that parse_fields did not reach still ends in CR; it is terminated here so
            // that the value is a proper C string. The value stays in the session's buffer and
            // lasts no longer than its contents.
            if (*eol == '\r') *const_cast<char *>(eol) = '\0';
            *value = v;
            return 0;
        }
        // Steps over the NUL or CR and the LF behind it.
        p = eol + 2;
    }
    return -2;
}

extern "C" int http_read_content(http_session *s, uint8_t *buf, uint32_t len) {
    if (s == nullptr || buf == nullptr || len == 0) {
        H_ERR("Cannot read content.");
        return -1;
    }
    // This is also the answer to a further read after a kept-alive response has ended, so a caller
    // should stop at the first 0.
    if (s->state == HTTPC_STATE_IDLE && s->outstanding <= 0) {
        H_ERR("Cannot read content, no outstanding requests. Session state %d", int(s->state));
        return -2;
    }
    if (s->state == HTTPC_STATE_SENT || s->state == HTTPC_STATE_IDLE) {
        int rc = http_get_response_hdr(s, nullptr);
        if (rc != 0) return rc;
        // Applies only when this call fetches the header itself. A caller that used
        // http_get_response_hdr first can read the body of any status, an error page for instance.
        if (s->resp.status_code != 200) {
            H_ERR("Not reading any content.");
            H_ERR("HTTP status code: %d", s->resp.status_code);
            return -2;
        }
        if (s->state == HTTPC_STATE_IDLE || s->state == HTTPC_STATE_DONE) return 0;  // no content
    }
    if (s->state != HTTPC_STATE_HEADER && s->state != HTTPC_STATE_CONTENT) {
        H_ERR("Cannot read content. Unknown state %d", int(s->state));
        return -2;
    }
    // Both readers return a positive count for data, 0 at the end of the body and a negative code
    // on failure. A count below len does not mean the end.
    if (!s->resp.chunked) return read_plain(s, buf, len);
    if (s->chunk_state == HTTPC_CHUNK_ERROR) return -2;
    return read_chunked(s, buf, len);
}

extern "C" void httpc_test_set_exchange_base_ms(uint32_t ms) { g_exchange_base_ms = ms ? ms : 30000; }

extern "C" void httpc_test_set_before_connect(void (*hook)(void)) { g_before_connect = hook; }

extern "C" httpc_cut *httpc_cut_create(void) { return new httpc_cut; }

extern "C" void httpc_cut_destroy(httpc_cut *cut) { delete cut; }

extern "C" void httpc_cut_bind(httpc_cut *cut) { t_cut = cut; }

extern "C" void httpc_cut_fire(httpc_cut *cut) {
    if (cut == nullptr) return;
    std::lock_guard<std::mutex> lk(cut->mu);
    // Set in the same locked section as the shutdowns, so no session can join between the two. The
    // sockets are only shut down; the threads that own them still close them.
    cut->fired = true;
    // Under the lock a socket is neither closed nor its number reused.
    for (int fd : cut->fds) mw_sock_shutdown(fd);
    if (!cut->fds.empty()) H_ERR("%zu exchanges cut", cut->fds.size());
}

extern "C" void httpc_cut_arm(httpc_cut *cut) {
    if (cut == nullptr) return;
    std::lock_guard<std::mutex> lk(cut->mu);
    // Only new sessions benefit: those already cut stay shut down and have to be closed and opened
    // again.
    cut->fired = false;
}

extern "C" void http_close_socket(http_session *s) {
    if (s == nullptr || s->socket < 0) return;
    // Removing the number and closing the socket happen under one lock. Were the close to come
    // outside it, httpc_cut_fire could shut down an unrelated socket that had been given the same
    // number.
    if (httpc_cut *c = s->cut) {
        std::lock_guard<std::mutex> lk(c->mu);
        c->fds.erase(std::remove(c->fds.begin(), c->fds.end(), s->socket), c->fds.end());
        mw_sock_close(s->socket);
        s->cut = nullptr;
    } else {
        mw_sock_close(s->socket);
    }
    // Makes a second call do nothing, so a number that may since have been reused is not closed
    // twice.
    s->socket = -1;
}
