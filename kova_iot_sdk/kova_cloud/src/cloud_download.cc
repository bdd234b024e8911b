// File downloads from the cloud: the resumable firmware download with its
// keyed digest, and a picture into the caller's buffer.
#include <mbedtls/md.h>

#include <cstring>
#include <memory>

#include "cloud_api.h"
#include "http_inf.h"
#include "log_mask.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_string.h"
#include "uni_time.h"

namespace {

constexpr int kFileTries = 20;
constexpr int kPicTries = 2;
constexpr uint32_t kRetryWaitMs = 5000;

struct FileCtx {
    void *arg;
    httpc_file_data_cb cb;
    uint32_t attempt_bytes; // bytes of this attempt
    uint32_t start;         // offset the attempt asks from
    uint32_t total;
    uint32_t buf_size;
    uint8_t *buf;
    uint32_t kept;   // bytes in buf not yet taken by the callback
    uint32_t handed; // bytes the callback took, all attempts
    op_ret refused;  // the callback's refusal: no attempt can mend it
    mbedtls_md_context_t sha;
};

op_ret refuse(FileCtx *c, op_ret r) {
    c->refused = r;
    return r;
}

// Hands the buffer to the caller; what it takes enters the digest, the
// rest moves to the front.
op_ret hand_on(FileCtx *c) {
    uint32_t remain = 0;
    op_ret r = c->cb(c->arg, c->total, c->handed, c->buf, c->kept, &remain);
    if (r != OPRT_OK) {
        PR_ERR("data handle error %d", r);
        return refuse(c, r);
    }
    if (remain > c->kept) return refuse(c, OPRT_COM_ERROR);
    const uint32_t used = c->kept - remain;
    // A full buffer the callback takes nothing of would never move on.
    if (used == 0 && c->kept == c->buf_size) {
        PR_ERR("data handle takes nothing of a full buffer");
        return refuse(c, OPRT_COM_ERROR);
    }
    mbedtls_md_update(&c->sha, c->buf, used);
    if (remain) std::memmove(c->buf, c->buf + used, remain);
    c->kept = remain;
    c->handed += used;
    PR_TRACE("download %u bytes and handle remain %u bytes", used, remain);
    return OPRT_OK;
}

op_ret getfile_cb(http_inf_cb_ctx *ctx, void *, http_session *, http_inf_read_fn) {
    auto *c = static_cast<FileCtx *>(ctx->out);
    if (ctx->chunked) return OPRT_COM_ERROR;
    if (ctx->content_len < 0) return OPRT_COM_ERROR;
    const uint32_t want = uint32_t(ctx->content_len);
    // The offer names the image's size: a body longer than the rest of it is
    // not the image offered, and would only fill the receiver's disk.
    if (want > c->total - c->start) {
        PR_ERR("answer of %u bytes from offset %u exceeds the offered %u bytes", want, c->start, c->total);
        return refuse(c, OPRT_COM_ERROR);
    }
    while (c->attempt_bytes < want) {
        uint32_t room = c->buf_size - c->kept;
        if (room > want - c->attempt_bytes) room = want - c->attempt_bytes;
        int n = ctx->read(ctx, c->buf + c->kept, room);
        if (n < 0) {
            PR_ERR("socket rev error %d", n);
            return OPRT_HTTP_RECV_ERR;
        }
        if (n == 0) {
            PR_ERR("socket rev empty this time");
            PR_ERR("download finish this time.But Content Is Not Enough %u %u", c->attempt_bytes, want);
            return OPRT_HTTP_CONTENT_SHORT;
        }
        c->attempt_bytes += uint32_t(n);
        c->kept += uint32_t(n);
        op_ret r = hand_on(c);
        if (r != OPRT_OK) return r;
    }
    PR_DEBUG("This Time Download %u Byte. Offset:%u", c->attempt_bytes, c->start);
    PR_DEBUG("download success this time");
    return OPRT_OK;
}

struct MdCtx {
    mbedtls_md_context_t *c;
    explicit MdCtx(mbedtls_md_context_t *ctx) : c(ctx) { mbedtls_md_init(c); }
    ~MdCtx() { mbedtls_md_free(c); }
};

struct BufFree {
    void operator()(void *p) const { Free(p); }
};

op_ret finish_digest(FileCtx *c, const uint8_t *key, uint32_t key_len, uint8_t digest[32]) {
    uint8_t sha[32];
    mbedtls_md_finish(&c->sha, sha);
    char hex[65];
    uni_hex2str(hex, sha, 32);
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    if (mbedtls_md_hmac(info, key, key_len, reinterpret_cast<uint8_t *>(hex), 64, digest) != 0)
        return OPRT_COM_ERROR;
    return OPRT_OK;
}

}  // namespace

extern "C" op_ret httpc_get_file_v10(const char *url, uint32_t buf_size, httpc_file_data_cb cb, void *arg,
                                     uint32_t total, const uint8_t *hmac_key, uint32_t key_len, uint8_t digest[32]) {
    if (!url || !buf_size || !cb || !digest) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    std::unique_ptr<uint8_t, BufFree> block(static_cast<uint8_t *>(Malloc(sizeof(FileCtx) + buf_size)));
    if (!block) {
        PR_ERR("malloc fails %u", unsigned(sizeof(FileCtx) + buf_size));
        return OPRT_MALLOC_FAILED;
    }
    auto *c = new (block.get()) FileCtx{};
    c->arg = arg;
    c->cb = cb;
    c->total = total;
    c->buf_size = buf_size;
    c->buf = block.get() + sizeof(FileCtx);
    MdCtx md(&c->sha);
    if (mbedtls_md_setup(&c->sha, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 0) != 0 ||
        mbedtls_md_starts(&c->sha) != 0)
        return OPRT_COM_ERROR;
    PR_DEBUG("begin to download file. total_len:%u url:%s", total, log_masked_url(url).c_str());
    op_ret r = OPRT_COM_ERROR;
    for (int i = 1; i <= kFileTries; ++i) {
        PR_DEBUG("try:%d offset:%u total_size:%u", i, c->start, total);
        c->attempt_bytes = 0;
        r = http_inf_client_get_file(url, getfile_cb, c, c->start, total - c->start);
        if (r == OPRT_OK) {
            PR_DEBUG("download file finish");
            break;
        }
        // Data the receiver cannot store is refused again however often it
        // is fetched: only a transfer's failure is tried again.
        if (c->refused != OPRT_OK) {
            PR_ERR("the data was refused (%d): download stops", c->refused);
            return c->refused;
        }
        if (r == OPRT_HTTP_NO_RANGE) {
            // A whole body from byte 0 can only follow when nothing was
            // handed on yet: the caller has written what it was given.
            if (c->handed != 0 || c->kept != 0) {
                PR_ERR("Server stopped serving ranges after %u bytes: download fails", c->handed);
                break;
            }
            PR_NOTICE("Server Not Support Range Mode. Try Download in Full Mode Once");
            c->start = 0;
            c->attempt_bytes = 0;
            r = http_inf_client_get_file(url, getfile_cb, c, 0, 0);
            if (c->refused != OPRT_OK) return c->refused;
            break;
        }
        if (i == kFileTries) break;
        uni_system_sleep(kRetryWaitMs);
        c->start += c->attempt_bytes;
    }
    if (r != OPRT_OK) return r;
    if (c->kept != 0) {
        PR_ERR("data handle left %u bytes at the end", c->kept);
        return OPRT_COM_ERROR;
    }
    return finish_digest(c, hmac_key, key_len, digest);
}

namespace {

op_ret getpic_cb(http_inf_cb_ctx *ctx, void *, http_session *, http_inf_read_fn) {
    auto *pic = static_cast<httpc_pic *>(ctx->out);
    if (ctx->chunked) return OPRT_COM_ERROR;
    if (ctx->content_len < 0 || uint32_t(ctx->content_len) > pic->capacity) {
        PR_ERR("picture of %d bytes exceeds the buffer of %u", ctx->content_len, pic->capacity);
        return OPRT_HTTP_CONTENT_SHORT;
    }
    const uint32_t want = uint32_t(ctx->content_len);
    pic->len = 0;
    while (pic->len < want) {
        int n = ctx->read(ctx, pic->buf + pic->len, want - pic->len);
        if (n <= 0) {
            PR_ERR("download finish this time.But Content Is Not Enough %u %u", pic->len, want);
            return OPRT_HTTP_CONTENT_SHORT;
        }
        pic->len += uint32_t(n);
    }
    PR_DEBUG("download success this time");
    return OPRT_OK;
}

}  // namespace

extern "C" op_ret httpc_get_pic(const char *url, httpc_pic *pic) {
    if (!url || !pic || !pic->buf) return OPRT_INVALID_PARM;
    PR_DEBUG("begin to download file. url:%s", log_masked_url(url).c_str());
    op_ret r = OPRT_COM_ERROR;
    for (int i = 1; i <= kPicTries; ++i) {
        PR_DEBUG("try:%d", i);
        r = http_inf_client_get(url, getpic_cb, pic);
        if (r == OPRT_OK) {
            PR_DEBUG("download file finish");
            return OPRT_OK;
        }
        if (i < kPicTries) uni_system_sleep(kRetryWaitMs);
    }
    return r;
}
