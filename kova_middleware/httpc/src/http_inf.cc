// One HTTP exchange per call: open, prepare, send, read the header, hand
// the open session to the caller's data callback, close.
#include "http_inf.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "log_mask.h"
#include "log_seq.h"
#include "mem_pool.h"
#include "mw_sock.h"
#include "uni_log.h"

// Wraps the HTTP client so that a caller supplies a URL, perhaps a body, and a callback for the
// content. The GET, POST and PUT calls differ in method, flags and header hook, and all meet in
// __http_inf_com_hanle. The session lives just for that call, so the callback must take what it
// needs before returning. A second, separate part builds query URLs in one memory block and keeps
// the parameters apart in a table. The log handle at the end is the only state shared between
// calls, and a mutex guards it.
#define ILOG(level, fmt, ...) uni_log_print("httpc", level, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

namespace {

// A range answer must be usable as one: a length, 200 or 206, byte units.
// A resumed read (start above 0) must get 206: a whole body from the start
// would be written at the wrong offset.
bool range_accepted(const http_resp *r, uint32_t start) {
    // Content-Length must be present and positive: a chunked answer without one leaves
    // content_length at 0 and is refused. With start 0 a plain 200 passes, since the whole body
    // begins at the wanted offset. A missing Accept-Ranges is accepted; only a unit other than
    // bytes is not.
    if (r->content_length <= 0) return false;
    if (r->status_code != 206 && r->status_code != 200) return false;
    if (start > 0 && r->status_code != 206) return false;
    if (r->accept_ranges != nullptr && strcasecmp(r->accept_ranges, "bytes") != 0) return false;
    return true;
}

op_ret exchange(uint32_t method, const char *url, uint32_t flags, http_inf_data_cb cb, const uint8_t *body,
                uint32_t len, http_hdr_hook hook, void *hook_arg, void *user, void *out) {
    // req lives on this stack frame, which is enough because the whole exchange, hook and callback
    // included, finishes before __http_inf_com_hanle returns.
    http_req req{};
    req.method = method;
    req.resource = url;
    req.version = HTTP_VER_1_1;
    req.content = body;
    req.content_len = len;
    req.hook = hook;
    req.hook_arg = hook_arg;
    return __http_inf_com_hanle(&req, url, flags, cb, user, out);
}

}  // namespace

extern "C" int http_inf_read(http_inf_cb_ctx *ctx, uint8_t *buf, uint32_t len) {
    if (ctx == nullptr || buf == nullptr || len == 0) return -1;
    return http_read_content(ctx->session, buf, len);
}

extern "C" void http_inf_close(http_session **session) {
    if (session == nullptr || *session == nullptr) return;
    http_session *s = *session;
    // TLS goes first: its handle was opened with this session as callback context and with the
    // session's socket, so both must still exist while it disconnects. The caller's pointer is
    // nulled last, which makes a second close harmless.
    if (s->tls != nullptr) kova_tls_disconnect(s->tls);
    http_close_socket(s);
    Free(s->buffer);
    Free(s);
    *session = nullptr;
}

extern "C" op_ret __http_inf_com_hanle(http_req *req, const char *url, uint32_t flags, http_inf_data_cb cb,
                                       void *user, void *out) {
    if (req == nullptr || url == nullptr || cb == nullptr) return OPRT_INVALID_PARM;
    http_session *s = nullptr;
    // Flags 0 does not rule out TLS: http_open_session turns it on itself for an https URL.
    op_ret rc = http_open_session(&s, url, 0, nullptr);
    if (rc != 0) {
        ILOG(LOG_LEVEL_ERR, "Open session failed: %s (%d)", log_masked_url(url).c_str(), rc);
        return OPRT_HTTP_OPEN_FAILED;
    }
    rc = http_prepare_req(s, req, flags);
    if (rc != 0) {
        http_inf_close(&s);
        ILOG(LOG_LEVEL_ERR, "Prepare request failed: %d", rc);
        return OPRT_HTTP_PREPARE_FAILED;
    }
    rc = http_send_request(s, req);
    if (rc != 0) {
        http_inf_close(&s);
        ILOG(LOG_LEVEL_ERR, "Send request failed: %d", rc);
        return OPRT_HTTP_SEND_FAILED;
    }
    http_resp *resp = nullptr;
    rc = http_get_response_hdr(s, &resp);
    if (rc != 0) {
        http_inf_close(&s);
        ILOG(LOG_LEVEL_ERR, "Get resp header failed: %d", rc);
        return OPRT_HTTP_RESP_HDR_FAILED;
    }
    if ((flags & HTTP_FLAG_RANGE) && !range_accepted(resp, req->range_start)) {
        // Logged before the close, because resp lies inside the session and accept_ranges points
        // into its buffer; both are freed by http_inf_close.
        ILOG(LOG_LEVEL_ERR, "Server Maybe Not support download in range. %u %d %s", req->range_start,
             resp->status_code, resp->accept_ranges != nullptr ? resp->accept_ranges : "");
        http_inf_close(&s);
        return OPRT_HTTP_NO_RANGE;
    }
    http_inf_cb_ctx ctx{};
    ctx.chunked = resp->chunked ? 1 : 0;
    ctx.content_len = resp->content_length;
    ctx.session = s;
    ctx.read = http_inf_read;
    ctx.out = out;
    // Apart from the range check above, no status is refused here: a 404 reaches the callback like
    // a 200, so the callback has to look at ctx->status itself.
    ctx.status = resp->status_code;
    ctx.user = user;
    rc = cb(&ctx, user, s, http_inf_read);
    http_inf_close(&s);
    return rc;
}

extern "C" op_ret http_inf_client_get(const char *url, http_inf_data_cb cb, void *out) {
    if (url == nullptr || cb == nullptr) return OPRT_INVALID_PARM;
    return exchange(HTTP_METHOD_GET, url, HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE, cb, nullptr, 0, nullptr,
                    nullptr, nullptr, out);
}

extern "C" op_ret http_inf_client_get_file(const char *url, http_inf_data_cb cb, void *out, uint32_t range_start,
                                           uint32_t range_len) {
    if (url == nullptr || cb == nullptr) return OPRT_INVALID_PARM;
    http_req req{};
    req.method = HTTP_METHOD_GET;
    req.resource = url;
    req.version = HTTP_VER_1_1;
    uint32_t flags = HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE;
    // A range_len of 0 means the whole file, and range_start is then ignored. The start is also
    // kept in req because range_accepted needs it to insist on 206 for a resumed read.
    if (range_len != 0) {
        ILOG(LOG_LEVEL_DEBUG, "Get File In Range Mode [%u %u]", range_start, range_len);
        flags |= HTTP_FLAG_RANGE;
        req.range_start = range_start;
        req.range_len = range_len;
    } else {
        ILOG(LOG_LEVEL_DEBUG, "Get File In Full Mode");
    }
    return __http_inf_com_hanle(&req, url, flags, cb, nullptr, out);
}

extern "C" op_ret http_inf_client_post(const char *url, http_inf_data_cb cb, const uint8_t *body, uint32_t len,
                                       http_hdr_hook hook, void *hook_arg, void *user, void *out) {
    if (url == nullptr || cb == nullptr) return OPRT_INVALID_PARM;
    return exchange(HTTP_METHOD_POST, url, HTTP_FLAG_USER_AGENT | HTTP_FLAG_KEEP_ALIVE | HTTP_FLAG_FORM, cb, body,
                    len, hook, hook_arg, user, out);
}

extern "C" op_ret http_inf_client_post_custom(const char *url, http_inf_data_cb cb, const uint8_t *body,
                                              uint32_t len, http_hdr_hook hook, void *hook_arg, void *out) {
    if (url == nullptr || cb == nullptr) return OPRT_INVALID_PARM;
    // Flags 0 leaves out User-Agent, Connection and Content-Type, so the hook has to add whichever
    // of them the server expects. Host and Content-Length are still written by http_prepare_req.
    return exchange(HTTP_METHOD_POST, url, 0, cb, body, len, hook, hook_arg, nullptr, out);
}

extern "C" op_ret http_inf_client_put_custom(const char *url, http_inf_data_cb cb, const uint8_t *body,
                                             uint32_t len, http_hdr_hook hook, void *hook_arg, void *out) {
    if (url == nullptr || cb == nullptr) return OPRT_INVALID_PARM;
    return exchange(HTTP_METHOD_PUT, url, 0, cb, body, len, hook, hook_arg, nullptr, out);
}

// ---- URL handle: one block holding the record, the text and the table ----

extern "C" http_url_h *http_url_h_create(uint16_t text_size, uint8_t max_params) {
    uint16_t cap = text_size == 0 ? 1024 : text_size;
    size_t tbl = offsetof(http_param_tbl, params) + sizeof(char *) * max_params;
    // The block is laid out as record, parameter table, then text, so a single Free of the handle
    // releases everything. A text_size of 0 selects 1024 bytes.
    size_t total = sizeof(http_url_h) + tbl + cap;
    auto *block = static_cast<uint8_t *>(Malloc(total));
    if (block == nullptr) return nullptr;
    std::memset(block, 0, total);
    auto *h = reinterpret_cast<http_url_h *>(block);
    h->param_tbl = reinterpret_cast<http_param_tbl *>(block + sizeof(http_url_h));
    h->param_tbl->max = max_params;
    h->text = reinterpret_cast<char *>(block + sizeof(http_url_h) + tbl);
    h->capacity = cap;
    h->wr = h->text;
    return h;
}

extern "C" op_ret http_url_h_set_base(http_url_h *h, const char *url) {
    if (h == nullptr || url == nullptr) return OPRT_INVALID_PARM;
    size_t n = std::strlen(url);
    if (n + 2 > h->capacity) return OPRT_INVALID_PARM;  // room for "?" and the terminator
    std::memcpy(h->text, url, n + 1);
    h->base_len = uint16_t(n);
    h->wr = h->text + n;
    // Resetting the count drops earlier parameters, so a handle can be reused for another URL. The
    // "?" is not written yet; the first http_url_h_add_param does that.
    h->param_tbl->count = 0;
    return OPRT_OK;
}

extern "C" op_ret http_url_h_add_param(http_url_h *h, const char *key, const char *value) {
    if (h == nullptr || key == nullptr || value == nullptr) return OPRT_INVALID_PARM;
    // Parameters are stored one after another, each with its own NUL. With base "/q", adding a=1
    // puts "?" at index 2 and "a=1" at 3, and the next one starts at 7. Read as a C string, text
    // therefore ends after the first parameter; the rest is reached through params. Keys and
    // values are copied as given, without URL encoding.
    http_param_tbl *t = h->param_tbl;
    if (t->count >= t->max) return OPRT_HTTP_PARAM_FULL;
    char *end = h->text + h->capacity;
    char *w = h->wr;
    if (t->count == 0) {
        if (w + 1 >= end) return OPRT_HTTP_URL_TOO_LONG;
        *w++ = '?';
        h->base_len = uint16_t(w - h->text);
    }
    size_t room = size_t(end - w);
    int n = std::snprintf(w, room, "%s=%s", key, value);
    if (n < 0) return OPRT_COM_ERROR;
    // snprintf returns the length it needed, without the NUL: "a=1" fits in a room of 4 but not of
    // 3. On failure count and wr stay unchanged, so the next add overwrites the cut-off text.
    if (size_t(n) + 1 > room) {
        if (t->count == 0) *h->wr = '\0';  // the "?" is taken back
        if (t->count == 0) h->base_len = uint16_t(h->wr - h->text);
        return OPRT_HTTP_URL_TOO_LONG;
    }
    t->params[t->count++] = w;
    h->wr = w + n + 1;  // each parameter keeps its terminator
    return OPRT_OK;
}

namespace {
std::mutex g_http_log_seq_mu;
log_seq *g_http_log_seq = nullptr;
}  // namespace

extern "C" op_ret http_log_seq_init(log_seq_err_cb err_cb) {
    std::lock_guard<std::mutex> lk(g_http_log_seq_mu);
    // Once the sequence exists, later calls succeed without using their err_cb. After a failure
    // the handle is null again, so the next call makes a new attempt.
    if (g_http_log_seq) return OPRT_OK;
    op_ret ret = create_log_seq("http", err_cb, &g_http_log_seq);
    if (ret != OPRT_OK) {
        PR_ERR("create log seq <http> fail..%d", ret);
        g_http_log_seq = nullptr;
        return ret;
    }
    return OPRT_OK;
}
