/* One HTTP exchange per call over the HTTP client, and the URL builder of
 * the signed cloud queries. */
#ifndef KOVA_HTTP_INF_H
#define KOVA_HTTP_INF_H

#include <stdint.h>

#include "httpc.h"
#include "kova/op_ret.h"
#include "log_seq.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_HTTP_URL_TOO_LONG (-704)
#define OPRT_HTTP_PARAM_FULL (-705)
#define OPRT_HTTP_OPEN_FAILED (-706)
#define OPRT_HTTP_PREPARE_FAILED (-707)
#define OPRT_HTTP_SEND_FAILED (-708)
#define OPRT_HTTP_RESP_HDR_FAILED (-711)
#define OPRT_HTTP_NO_RANGE (-719)

typedef struct http_inf_cb_ctx http_inf_cb_ctx;
typedef int (*http_inf_read_fn)(http_inf_cb_ctx *ctx, uint8_t *buf, uint32_t len);

struct http_inf_cb_ctx {
    int chunked;
    int32_t content_len;
    http_session *session;
    http_inf_read_fn read;
    void *out;
    int32_t status;
    void *user;
};

/* Reads the content through ctx->read; its result is the exchange's. */
typedef op_ret (*http_inf_data_cb)(http_inf_cb_ctx *ctx, void *user, http_session *session, http_inf_read_fn read);

op_ret __http_inf_com_hanle(http_req *req, const char *url, uint32_t flags, http_inf_data_cb cb, void *user,
                            void *out);
op_ret http_inf_client_get(const char *url, http_inf_data_cb cb, void *out);
op_ret http_inf_client_get_file(const char *url, http_inf_data_cb cb, void *out, uint32_t range_start,
                                uint32_t range_len);
op_ret http_inf_client_post(const char *url, http_inf_data_cb cb, const uint8_t *body, uint32_t len,
                            http_hdr_hook hook, void *hook_arg, void *user, void *out);
op_ret http_inf_client_post_custom(const char *url, http_inf_data_cb cb, const uint8_t *body, uint32_t len,
                                   http_hdr_hook hook, void *hook_arg, void *out);
op_ret http_inf_client_put_custom(const char *url, http_inf_data_cb cb, const uint8_t *body, uint32_t len,
                                  http_hdr_hook hook, void *hook_arg, void *out);
int http_inf_read(http_inf_cb_ctx *ctx, uint8_t *buf, uint32_t len);
void http_inf_close(http_session **session);

/* URL with parameters kept as "key=value" texts, for sorting and joining. */
typedef struct {
    uint8_t max;
    uint8_t count;
    char *params[]; /* max entries */
} http_param_tbl;

typedef struct {
    http_param_tbl *param_tbl;
    char *wr;          /* write position in text */
    uint16_t base_len; /* base URL with its "?" */
    uint16_t capacity;
    char *text;
} http_url_h;

http_url_h *http_url_h_create(uint16_t text_size, uint8_t max_params);
op_ret http_url_h_set_base(http_url_h *h, const char *url);
op_ret http_url_h_add_param(http_url_h *h, const char *key, const char *value);

/* Creates the "http" log sequence once; err_cb is the error-log handler of
 * the online log service (may be null while that service is not running).
 * Its handle is kept; no record is written into it. */
op_ret http_log_seq_init(log_seq_err_cb err_cb);

#ifdef __cplusplus
}
#endif

#endif
