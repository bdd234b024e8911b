/* A small HTTP/1.1 client: one request at a time over TCP or TLS. */
#ifndef KOVA_HTTPC_H
#define KOVA_HTTPC_H

#include <stdbool.h>
#include <stdint.h>

#include "kova/op_ret.h"
#include "kova_tls.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTPC_BUF_SIZE 4096

/* Session-open flags. */
#define HTTPC_OPEN_TLS 1

/* Request flags. */
#define HTTP_FLAG_USER_AGENT 1
#define HTTP_FLAG_KEEP_ALIVE 2
#define HTTP_FLAG_CLOSE 4
#define HTTP_FLAG_CHUNKED 8
#define HTTP_FLAG_JSON 16
#define HTTP_FLAG_FORM 32
#define HTTP_FLAG_RANGE 64

/* Methods and versions. */
#define HTTP_METHOD_GET 1
#define HTTP_METHOD_HEAD 2
#define HTTP_METHOD_POST 3
#define HTTP_METHOD_PUT 4
#define HTTP_VER_1_0 0
#define HTTP_VER_1_1 1

/* Session states. */
#define HTTPC_STATE_NEW 0
#define HTTPC_STATE_IDLE 1
#define HTTPC_STATE_PREPARED 2
#define HTTPC_STATE_SENT 3
#define HTTPC_STATE_HEADER 4
#define HTTPC_STATE_CONTENT 5
#define HTTPC_STATE_DONE 6
#define HTTPC_STATE_ERROR 7

/* Chunk states. */
#define HTTPC_CHUNK_NONE 0
#define HTTPC_CHUNK_SIZE_LINE 1
#define HTTPC_CHUNK_DATA 2
#define HTTPC_CHUNK_ERROR 4

/* Receive results. */
#define HTTPC_ERR_RECV_SELECT (-11)
#define HTTPC_ERR_PEER_CLOSED (-12)
#define HTTPC_ERR_RECV_TIMEOUT (-13)

typedef struct {
    const char *protocol;
    int version; /* 0 "1.0", 1 "1.1" */
    int32_t status_code;
    const char *reason_phrase;
    const char *server;
    const char *accept_ranges;
    uint32_t modify_time;
    const char *content_type;
    const char *content_encoding;
    bool keep_alive_ack;
    int32_t keep_alive_timeout;
    int32_t keep_alive_max;
    bool chunked;
    int32_t content_length;
} http_resp;

typedef struct {
    int32_t outstanding;
    uint32_t state;
    int32_t socket;
    char host[256];
    char *buffer; /* HTTPC_BUF_SIZE bytes */
    int32_t prefetch_len;
    int32_t prefetch_off;
    int32_t hdr_fields;
    http_resp resp;
    uint32_t chunk_state;
    int32_t chunk_len;
    int32_t read_count;
    kova_tls_hander tls;
    uint16_t port; /* sent in the Host header when not the scheme's default */
    /* Monotonic ms after which a read ends the exchange; each byte sent or
     * received moves it on by a millisecond (a 1000-byte/s floor). */
    uint64_t deadline_ms;
    struct httpc_cut *cut; /* the cut the session was opened under, or null */
} http_session;

/* A cut ends the exchanges of the threads bound to it from another thread:
 * their connections are shut down, so that a call blocked in one returns at
 * once with an error, and no session opens under it until it is armed
 * again. A thread binds itself; what it opens while bound belongs to the
 * cut. */
typedef struct httpc_cut httpc_cut;
httpc_cut *httpc_cut_create(void);
/* Only once no session opened under it is open. */
void httpc_cut_destroy(httpc_cut *cut);
/* Sessions the calling thread opens from now on belong to cut (null: none). */
void httpc_cut_bind(httpc_cut *cut);
/* Ends the open sessions of cut and refuses new ones. */
void httpc_cut_fire(httpc_cut *cut);
/* Lets sessions open under cut again. */
void httpc_cut_arm(httpc_cut *cut);
/* Closes the session's socket (leaving its cut first). */
void http_close_socket(http_session *session);

/* Called after the headers are built, to add headers (stage 2). */
typedef int (*http_hdr_hook)(http_session *session, void *arg, int stage);

typedef struct {
    uint32_t method;
    const char *resource; /* URL or absolute path */
    uint32_t version;
    const uint8_t *content;
    uint32_t content_len;
    http_hdr_hook hook;
    void *hook_arg;
    uint32_t range_start;
    uint32_t range_len;
} http_req;

typedef struct {
    const char *scheme; /* null when the URL has none */
    const char *host;
    uint16_t port;
    const char *resource; /* null when the URL has none */
} parsed_url;

int http_parse_URL(const char *url, char *buf, uint32_t buf_size, parsed_url *out);
/* retry: attempts to create the socket, null for 3. */
op_ret http_open_session(http_session **out, const char *url, uint32_t flags, const int *retry);
int http_prepare_req(http_session *session, const http_req *req, uint32_t flags);
int http_add_header(http_session *session, const char *name, const char *value);
op_ret http_send_request(http_session *session, const http_req *req);
op_ret httpc_write_chunked(http_session *session, const uint8_t *data, uint32_t len);
op_ret http_get_response_hdr(http_session *session, http_resp **resp);
op_ret http_get_response_hdr_value(http_session *session, const char *name, const char **value);
int http_read_content(http_session *session, uint8_t *buf, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
