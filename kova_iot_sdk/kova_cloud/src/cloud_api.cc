// The cloud's HTTPS API calls: one signed, encrypted POST per call, the
// answer read (bounded), opened and mapped; builders per API and wrappers
// that take the id and key from the control block; the bootstrap step.
#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "cloud_api.h"
#include "gw_cntl.h"
#include "gw_upgrade.h"
#include "http_inf.h"
#include "ipc_cloud_api.h"
#include "kova_tls.h"
#include "log_mask.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"

namespace {

constexpr uint16_t kUrlText = 1024;
// Up to seven parameters of the query list plus "sign" make eight, so ten places are enough. A new
// query parameter counts against this limit.
constexpr uint8_t kUrlParams = 10;
// A chunked answer has no announced length: its text starts with this much room reserved, and
// grows past it if need be, while pieces of at most kChunkRead bytes are appended.
constexpr uint32_t kChunkStep = 30720;
constexpr uint32_t kChunkRead = 2048;

// Lives on the stack of iot_common_post_ex for one exchange and owns nothing: key, result and the
// error buffer are the caller's. The same object serves the send hook, which fills sent_mono_ms,
// and the answer callback, which reads it.
struct PostCtx {
    const char *key;
    cJSON **result;
    char *err_code;
    size_t err_size;
    // When the request went (monotonic ms): the answer's time is of a
    // moment after it.
    uint64_t sent_mono_ms;
};

// Notes when the request goes out: its headers are built on a connected
// session, and it is sent next.
int note_send(http_session *, void *arg, int) {
    static_cast<PostCtx *>(arg)->sent_mono_ms = board_monotonic_ms();
    return 0;
}

// Reads the whole answer into text, never more than CLOUD_ANSWER_MAX.
op_ret read_answer(http_inf_cb_ctx *ctx, std::string &text) {
    if (ctx->chunked) {
        text.reserve(kChunkStep);
        std::vector<uint8_t> piece(kChunkRead);
        for (;;) {
            int n = ctx->read(ctx, piece.data(), kChunkRead);
            if (n <= 0) break;
            // The check comes before the append, so text never grows past the limit, not even by
            // one piece.
            if (text.size() + size_t(n) > CLOUD_ANSWER_MAX) {
                PR_ERR("answer longer than %u bytes: refused", CLOUD_ANSWER_MAX);
                return OPRT_HTTP_RECV_ERR;
            }
            text.append(reinterpret_cast<char *>(piece.data()), size_t(n));
        }
        PR_DEBUG("total_len:%u", unsigned(text.size()));
        return OPRT_OK;
    }
    // A negative length has to be refused before the casts below: turned into a size_t it would
    // ask for an enormous buffer.
    if (ctx->content_len < 0 || uint32_t(ctx->content_len) > CLOUD_ANSWER_MAX) {
        PR_ERR("answer length %d refused", ctx->content_len);
        return OPRT_HTTP_RECV_ERR;
    }
    PR_DEBUG("Malloc Buffer Size:%d", ctx->content_len + 1);
    text.resize(size_t(ctx->content_len));
    size_t got = 0;
    while (got < text.size()) {
        int n = ctx->read(ctx, reinterpret_cast<uint8_t *>(&text[got]), uint32_t(text.size() - got));
        // One read may bring less than was asked for, so the loop goes on from got: of 1000
        // announced bytes, 600 and then 400 fill the text. An end before the announced length has
        // its own code, apart from a read error.
        if (n == 0) return OPRT_HTTP_CONTENT_SHORT;
        if (n < 0) return OPRT_HTTP_RECV_ERR;
        got += size_t(n);
    }
    return OPRT_OK;
}

op_ret common_cb(http_inf_cb_ctx *ctx, void *user, http_session *, http_inf_read_fn) {
    auto *pc = static_cast<PostCtx *>(user);
    // Taken before the body is read, so that a long or slow body does not widen the span between
    // sending and answer which uni_time_set_posix_answer is given.
    const uint64_t got_mono_ms = board_monotonic_ms();  // the answer's head is in
    std::string text;
    op_ret r = read_answer(ctx, text);
    if (r != OPRT_OK) {
        PR_ERR("http rev data fail.%d", r);
        return r;
    }
    cJSON *answer = nullptr;
    r = cloud_answer_open(text.c_str(), pc->key, &answer);
    if (r != OPRT_OK) return r;
    cJSON *t = cJSON_GetObjectItem(answer, "t");
    // The clock is set before the outcome is judged, so an answer that opens but carries a refusal
    // still brings the cloud's time. The bounds keep the cast to uint32_t defined: 4294967295 is
    // taken, 4294967296 and 0 are not.
    if (cJSON_IsNumber(t) && t->valuedouble > 0 && t->valuedouble < 4294967296.0) {
        PR_DEBUG("call time-set %u", uint32_t(t->valuedouble));
        uni_time_set_posix_answer(uint32_t(t->valuedouble), pc->sent_mono_ms, got_mono_ms);
    }
    r = cloud_answer_outcome(answer, pc->result, pc->err_code, pc->err_size);
    // The whole answer tree goes here on success and failure alike, so what was handed out through
    // pc->result must not point into it.
    cJSON_Delete(answer);
    return r;
}

// A failed exchange whose answer came with a status other than 2xx and no
// errorCode names its status, so that a caller can tell a refusal from a
// fault on the way.
op_ret answer_cb(http_inf_cb_ctx *ctx, void *user, http_session *s, http_inf_read_fn read) {
    auto *pc = static_cast<PostCtx *>(user);
    const op_ret r = common_cb(ctx, user, s, read);
    // An errorCode already written is kept; the buffer was emptied before the exchange, so an
    // empty first byte means that none came. A 502 without a code gives "HTTP 502", while a
    // failure with status 200 leaves the text empty.
    if (r != OPRT_OK && (ctx->status < 200 || ctx->status > 299) && pc->err_code && pc->err_size &&
        !pc->err_code[0])
        std::snprintf(pc->err_code, pc->err_size, "HTTP %d", int(ctx->status));
    return r;
}

gw_cntl *gw() { return get_gw_cntl(); }

// Calls after activation: the API URL, the device id and the secret key.
op_ret gw_post(const char *api, const char *ver, char *json, uint32_t size, cJSON **result, char *err = nullptr,
               size_t err_size = 0) {
    kova_tls_set_load_cert(1);
    return iot_common_post_ex(http_url(), api, ver, nullptr, gw()->gw_ai.key, gw()->gw_if.id, json, size, nullptr,
                              result, err, err_size);
}

// A builder's JSON in a Malloc buffer with room for "t".
struct JsonBuf {
    // Owns the buffer for one call; copying is deleted because two owners would free it twice.
    // After a failed allocation p is null, which each user checks before writing. A buffer left
    // empty is valid input: iot_common_post_ex then sends a body with the time alone.
    char *p = nullptr;
    uint32_t size = 0;
    explicit JsonBuf(uint32_t n) : p(static_cast<char *>(Malloc(n))), size(n) {
        if (p) p[0] = '\0';
        else PR_ERR("Malloc Fail.");
    }
    ~JsonBuf() { Free(p); }
    JsonBuf(const JsonBuf &) = delete;
    JsonBuf &operator=(const JsonBuf &) = delete;
};

// The escaped form of a caller's text, for a JSON string value.
std::string esc(const char *in) {
    if (!in) return {};
    std::string out(std::strlen(in) * 6 + 1, '\0');
    int n = cloud_json_escape(in, &out[0], out.size());
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
}

op_ret post_text(const char *api, const char *ver, const std::string &json, cJSON **result = nullptr,
                 char *err = nullptr, size_t err_size = 0) {
    // The time is added to the text in place, so the buffer is larger than the text: a member such
    // as ,"t":4294967295 takes 15 characters, and the NUL one more. An empty json is allowed and
    // sends the time alone.
    JsonBuf b(uint32_t(json.size() + 32));
    if (!b.p) return OPRT_MALLOC_FAILED;
    std::memcpy(b.p, json.c_str(), json.size() + 1);
    return gw_post(api, ver, b.p, b.size, result, err, err_size);
}

// A caller's own JSON text, sent as it is (with "t" added).
op_ret post_caller_text(const char *api, const char *text) {
    // Null has to be caught before the call below, which builds a std::string from the pointer.
    // The text is neither escaped nor checked here, so the caller must pass a complete JSON
    // object.
    if (!text) {
        PR_ERR("%s is null", "data");
        return OPRT_INVALID_PARM;
    }
    return post_text(api, "1.0", text);
}

#ifndef KOVA_CLOUD_BOOTSTRAP_HOST
// With 0 the start-up address comes from the region table; any other value makes
// http_bootstrap_url and the default broker use localhost.
#define KOVA_CLOUD_BOOTSTRAP_HOST 0
#endif

// One row per region: url is the full API address, while mqtts is a bare host name without scheme
// or port. Both are copied into the record when the cloud does not offer the region call.
struct Region {
    const char *code;
    const char *url;
    const char *mqtts;
};

// The cloud operator's regional endpoints and their default brokers.
constexpr Region kRegions[] = {
    {"AY", "https://a1.kova-cloud.com/d.json", "m1.kova-cloud.com"},
    {"AZ", "https://a1-us.kova-cloud.com/d.json", "m1-us.kova-cloud.com"},
    {"EU", "https://a1-eu.kova-cloud.com/d.json", "m1-eu.kova-cloud.com"},
    {"UE", "https://a1-ueaz.kova-cloud.com/d.json", "m1-ueaz.kova-cloud.com"},
    {"WE", "https://a1-weaz.kova-cloud.com/d.json", "m1-weaz.kova-cloud.com"},
};

// The case of the code does not matter: "eu" finds the "EU" row. A null or unknown code falls back
// to the row at index 1, "AZ", so putting a row in front of it would change the default region.
const Region &region_of(const char *code) {
    for (const Region &r : kRegions)
        if (code && strcasecmp(code, r.code) == 0) return r;
    return kRegions[1];
}

// Host build: every region is the local cloud emulator's API.
std::string host_endpoint() {
    const char *port = std::getenv("KOVA_CLOUD_HTTPS_PORT");
    // The port becomes part of a URL, so only digits are accepted: for "84a3" strspn stops at 2
    // while the length is 4, and 8443 is used instead.
    if (!port || !*port || std::strspn(port, "0123456789") != std::strlen(port)) port = "8443";
    return std::string("https://localhost:") + port + "/d.json";
}

template <size_t N>
void copy_text(char (&dst)[N], const char *src) {
    // The whole array is cleared first, so nothing of a longer earlier text stays behind the new
    // one; src must therefore not lie inside dst. Null gives an empty text, and a text of N
    // characters or more is cut to N - 1.
    std::memset(dst, 0, N);
    if (src) std::snprintf(dst, N, "%s", src);
}

// The record's URLs: written under it, read under it off the writer's thread.
std::mutex &g_url_mu = *new std::mutex;

op_ret store_urls(cJSON *res, bool activated, gw_ai &ai) {
    static const char *const kKeys[] = {"httpUrl", "httpsUrl", "httpsPSKUrl", "mqttsUrl", "mqttUrl", "mediaMqttUrl"};
    // All six URLs are checked before the first one is copied, so a refused answer leaves ai as it
    // was. Each must be present as a string; 128 characters are accepted, and 129 refuse the whole
    // answer rather than being cut.
    for (const char *k : kKeys) {
        cJSON *v = cJSON_GetObjectItem(res, k);
        if (!cJSON_IsString(v) || std::strlen(v->valuestring) > 128) {
            PR_ERR("get url config fail. elements not enough");
            return OPRT_INVALID_PARM;
        }
    }
    // Dereferences without a check, so it may only be used for the keys the loop above has
    // verified.
    auto s = [&](const char *k) { return cJSON_GetObjectItem(res, k)->valuestring; };
    copy_text(ai.h_url, s("httpUrl"));
    copy_text(ai.hs_url, s("httpsUrl"));
    copy_text(ai.hs_psk, s("httpsPSKUrl"));
    copy_text(ai.mqs_url, s("mqttsUrl"));
    copy_text(ai.mq_url, s("mqttUrl"));
    copy_text(ai.mqm_url, s("mediaMqttUrl"));
    PR_DEBUG("httpUrl:%s", ai.h_url);
    PR_DEBUG("httpsUrl:%s", ai.hs_url);
    PR_DEBUG("httpsPSKUrl:%s", ai.hs_psk);
    PR_DEBUG("mqttsUrl:%s", ai.mqs_url);
    PR_DEBUG("mqttUrl:%s", ai.mq_url);
    PR_DEBUG("mediaMqttUrl:%s", ai.mqm_url);
    // The zone is optional: when it is missing, the one already in ai stays.
    cJSON *tz = cJSON_GetObjectItem(res, "stdTimeZone");
    if (cJSON_IsString(tz)) copy_text(ai.time_z, tz->valuestring);
    // Only the answer before activation decides the summer-time table: without "dstIntervals" the
    // table ends up empty. For an activated device the stored table is left alone.
    if (!activated) {
        std::memset(ai.s_time_z, 0, sizeof ai.s_time_z);
        cJSON *dst = cJSON_GetObjectItem(res, "dstIntervals");
        if (dst) {
            char *txt = cJSON_PrintUnformatted(dst);
            // A table that does not fit is left out whole, since JSON text cut in the middle could
            // no longer be parsed.
            if (txt && std::strlen(txt) < sizeof ai.s_time_z) copy_text(ai.s_time_z, txt);
            cJSON_free(txt);
        }
    }
    return OPRT_OK;
}

}  // namespace

// ---- Common calls ---------------------------------------------------------------------

extern "C" op_ret iot_common_post_ex(const char *url, const char *api, const char *ver, const char *uuid,
                                     const char *key, const char *dev_id, char *json, uint32_t size,
                                     const char *other, cJSON **result, char *err_code, size_t err_size) {
    // The steps are: list and sign the query, build the URL, add the time to the body, encrypt it,
    // post it. The error text is emptied before anything can fail, so callers never read an old
    // one. The same key signs the query, encrypts the body and opens the answer, which is why it
    // is required. A json text given here is changed in place.
    if (err_code && err_size) err_code[0] = '\0';
    if (!url || !url[0] || !api || !key) return OPRT_INVALID_PARM;
    http_url_h *h = http_url_h_create(kUrlText, kUrlParams);
    if (!h) {
        PR_ERR("create_http_url_h error");
        return OPRT_URL_HANDLE_FAILED;
    }
    op_ret r = http_url_h_set_base(h, url);
    if (r != OPRT_OK) {
        PR_ERR("set url fail.ret:%d %s", r, log_masked_url(url).c_str());
        Free(h);
        return r;
    }
    // Read once, so the query's "t" and the body's "t" carry the same second.
    const uint32_t t = uni_time_get_posix();
    char tnum[12];
    std::snprintf(tnum, sizeof tnum, "%u", t);
    // Exactly enough for the full set, so a further parameter needs a larger array. The entries
    // are filled in alphabetical order whichever optional ones are absent: a usual call after
    // activation lists a, devId, et, t, v.
    cloud_param params[7];
    size_t n = 0;
    params[n++] = {"a", api};
    if (dev_id && dev_id[0]) params[n++] = {"devId", dev_id};
    params[n++] = {"et", "1"};
    if (other) params[n++] = {"other", other};
    params[n++] = {"t", tnum};
    if (uuid && uuid[0]) params[n++] = {"uuid", uuid};
    if (ver) params[n++] = {"v", ver};
    char sign[33];
    // Signed before "sign" itself is added; a parameter put into the URL after this point would
    // not be covered by the signature.
    cloud_query_sign(params, n, key, sign);
    for (size_t i = 0; i < n && r == OPRT_OK; ++i) r = http_url_h_add_param(h, params[i].key, params[i].value);
    if (r == OPRT_OK) r = http_url_h_add_param(h, "sign", sign);
    if (r != OPRT_OK) {
        PR_ERR("Make Full URL Fail.");
        Free(h);
        return r;
    }
    // The parameters are reached through h, so the complete URL is copied into a string of its own
    // before h is freed.
    std::string full(h->text, h->base_len);
    for (uint8_t i = 0; i < h->param_tbl->count; ++i) {
        if (i) full.push_back('&');
        full.append(h->param_tbl->params[i]);
    }
    Free(h);

    char plain_params[24];
    char *data = json;
    // Without a body the time is sent alone. The longest such text, {"t":4294967295}, has 16
    // characters and fits the 24 bytes.
    if (!data || !data[0]) {
        std::snprintf(plain_params, sizeof plain_params, "{\"t\":%u}", t);
        data = plain_params;
    } else if ((r = cloud_params_add_time(json, size, t)) != OPRT_OK) {
        return r;
    }
    // The masked copy is for the log line only; the encoding below works on data itself. The copy
    // may be null, which must not reach %s.
    char *masked = cloud_mask_secrets(data);
    PR_DEBUG("Post Data: %s", masked ? masked : "");
    Free(masked);
    char *body = nullptr;
    r = cloud_body_encode(data, key, &body);
    if (r != OPRT_OK) {
        PR_ERR("AES Post Data Fail.");
        return r;
    }
    PR_DEBUG("Post URL: %s", log_masked_url(full.c_str()).c_str());
    // Passed by address to the post below, which must be finished with it when it returns. The
    // send time stays 0 until note_send runs.
    PostCtx pc{key, result, err_code, err_size, 0};
    r = http_inf_client_post(full.c_str(), answer_cb, reinterpret_cast<uint8_t *>(body), uint32_t(std::strlen(body)),
                             note_send, &pc, &pc, &pc);
    Free(body);
    if (r != OPRT_OK) PR_ERR("Post Data Return Fail.%d", r);
    return r;
}

extern "C" op_ret __iot_common_post(const char *url, const char *api, const char *ver, const char *uuid,
                                    const char *key, const char *dev_id, char *json, uint32_t size,
                                    const char *other, cJSON **result) {
    return iot_common_post_ex(url, api, ver, uuid, key, dev_id, json, size, other, result, nullptr, 0);
}

// For callers that read the record's URLs directly. The mutex is not recursive: a thread holding
// it must not call http_url, http_active_url, http_gw_get_cloud_url or gw_cloud_urls_store, each
// of which takes it again.
extern "C" void gw_cloud_urls_lock(void) { g_url_mu.lock(); }
extern "C" void gw_cloud_urls_unlock(void) { g_url_mu.unlock(); }

// Copies the six URLs and the two zone texts only. Other members of src, such as the key, are
// ignored, so a snapshot that has grown old during a network call cannot overwrite them. Null has
// no effect.
extern "C" void gw_cloud_urls_store(const gw_ai *src) {
    if (!src) return;
    gw_ai &ai = gw()->gw_ai;
    std::lock_guard<std::mutex> lk(g_url_mu);
    std::memcpy(ai.h_url, src->h_url, sizeof ai.h_url);
    std::memcpy(ai.hs_url, src->hs_url, sizeof ai.hs_url);
    std::memcpy(ai.hs_psk, src->hs_psk, sizeof ai.hs_psk);
    std::memcpy(ai.mqs_url, src->mqs_url, sizeof ai.mqs_url);
    std::memcpy(ai.mq_url, src->mq_url, sizeof ai.mq_url);
    std::memcpy(ai.mqm_url, src->mqm_url, sizeof ai.mqm_url);
    // The zone texts under the record's lock, as the broker's summer-time
    // order writes them.
    gw_cntl *g = gw();
    // g_url_mu is still held here, so the order is URL lock first, record lock second. Code that
    // holds g->mutex must not ask for a URL, or two threads could wait for each other. The mutex
    // may be missing, and then the copy is made without it.
    if (g->mutex) MutexLock(g->mutex);
    std::memcpy(ai.time_z, src->time_z, sizeof ai.time_z);
    std::memcpy(ai.s_time_z, src->s_time_z, sizeof ai.s_time_z);
    if (g->mutex) MutexUnLock(g->mutex);
}

// The URL as it is now, in the calling thread's own copy: a store on
// another thread does not change it under the call that uses it.
extern "C" const char *http_url(void) {
    // The returned pointer stays good until the same thread calls http_url again; keep a copy to
    // use it longer. The HTTPS address goes before the HTTP one. With neither set the result is
    // "", not null, and iot_common_post_ex refuses it as an invalid parameter.
    static thread_local std::string url;
    {
        gw_ai &ai = gw()->gw_ai;
        std::lock_guard<std::mutex> lk(g_url_mu);
        url = ai.hs_url[0] ? ai.hs_url : ai.h_url;
    }
    if (url.empty()) PR_ERR("http url and https url are all NULL");
    return url.c_str();
}

extern "C" const char *http_active_url(void) {
    // The flag is read in a block of its own so that the lock is released before http_url takes
    // it; holding it across that call would deadlock.
    bool https;
    {
        std::lock_guard<std::mutex> lk(g_url_mu);
        https = gw()->gw_ai.hs_url[0] != '\0';
    }
    if (https) kova_tls_set_load_cert(1);
    return http_url();
}

extern "C" op_ret httpc_common_post(const char *api, const char *ver, const char *uuid, const char *dev_id,
                                    const char *data, const char *other, void **result) {
    if (!api) return OPRT_INVALID_PARM;
    // data is const, but the time is added in place, so a copy is sent, with 30 bytes of room and
    // one for the NUL. A null data stays null and makes a body with the time only.
    const size_t len = data ? std::strlen(data) : 0;
    JsonBuf b(uint32_t(len + 30 + 1));
    if (!b.p) return OPRT_MALLOC_FAILED;
    if (data) std::memcpy(b.p, data, len + 1);
    return __iot_common_post(http_url(), api, ver, uuid, gw()->gw_ai.key, dev_id, data ? b.p : nullptr, b.size,
                             other, reinterpret_cast<cJSON **>(result));
}

extern "C" op_ret httpc_gw_common_post(const char *api, const char *ver, const char *uuid, const char *dev_id,
                                       char *data, uint32_t size, const char *other, void **result) {
    // Unlike httpc_common_post this makes no copy: data must be a writable buffer of size bytes
    // with room left for the time, and it comes back changed.
    if (!api) return OPRT_INVALID_PARM;
    return __iot_common_post(http_url(), api, ver, uuid, gw()->gw_ai.key, dev_id, data, size, other,
                             reinterpret_cast<cJSON **>(result));
}

// ---- Activation and URLs ---------------------------------------------------------------

extern "C" const char *http_bootstrap_url(const char *region) {
    if (KOVA_CLOUD_BOOTSTRAP_HOST) {
        static thread_local std::string url;
        // Kept per thread because the caller gets a pointer into it; the next call on the same
        // thread replaces the text.
        url = host_endpoint();
        return url.c_str();
    }
    return region_of(region).url;
}

extern "C" op_ret http_gw_cloud_url_get(gw_ai *ai) {
    if (!ai) return OPRT_INVALID_PARM;
    gw_cntl *g = gw();
    const char *region = g->gw_wsm.region;
    const std::string boot = http_bootstrap_url(region);
    kova_tls_set_load_cert(1);
    cJSON *res = nullptr;
    op_ret r;
    // From state 2 on, the device asks with its id and the key in ai. Below that it has to
    // identify itself with its uuid and auth_key, and the token and region travel in the "other"
    // query parameter without a body.
    const bool activated = g->gw_wsm.stat >= 2;
    if (activated) {
        const std::string json = "{\"region\":\"" + esc(region) + "\", \"env\":\"prod\"}";
        JsonBuf b(uint32_t(json.size() + 32));
        if (!b.p) return OPRT_MALLOC_FAILED;
        std::memcpy(b.p, json.c_str(), json.size() + 1);
        r = __iot_common_post(boot.c_str(), "kova.device.region.config.get", "1.0", nullptr, ai->key,
                              g->gw_if.id, b.p, b.size, nullptr, &res);
        // A cloud without this API is no failure: the HTTPS and MQTTS addresses are filled from
        // the region's row, the other URLs in ai stay, and the caller sees success. Region "EU"
        // gets the API URL and broker of the "EU" row.
        if (r == OPRT_API_VERSION_WRONG) {
            PR_NOTICE("API NOT ONLINE. USE Default.. Region:%s", region);
            const Region &rg = region_of(region);
            copy_text(ai->hs_url, KOVA_CLOUD_BOOTSTRAP_HOST ? boot.c_str() : rg.url);
            copy_text(ai->mqs_url, KOVA_CLOUD_BOOTSTRAP_HOST ? "localhost" : rg.mqtts);
            return OPRT_OK;
        }
        if (r != OPRT_OK) PR_ERR("httpc_gw_region_cfg_get_v10 error:%d", r);
    } else {
        const std::string other =
            "{\"token\":\"" + esc(g->gw_wsm.token) + "\",\"region\":\"" + esc(region) + "\"}";
        r = __iot_common_post(boot.c_str(), "kova.device.config.get", "4.1", g->gw_bi.uuid, g->gw_bi.auth_key,
                              nullptr, nullptr, 0, other.c_str(), &res);
        if (r != OPRT_OK) PR_ERR("httpc_gw_get_urlcfg_v41 error:%d", r);
    }
    if (r != OPRT_OK) {
        cJSON_Delete(res);
        return r;
    }
    r = cJSON_IsObject(res) ? store_urls(res, activated, *ai) : OPRT_INVALID_PARM;
    if (r != OPRT_OK && !cJSON_IsObject(res)) PR_ERR("get url config fail. elements not enough");
    cJSON_Delete(res);
    return r;
}

extern "C" op_ret http_gw_get_cloud_url(void) {
    // The request works on a snapshot, so the lock is not held during the network call and a
    // failed request leaves the record untouched. The lock is released again before
    // gw_cloud_urls_store takes it.
    gw_ai ai;
    {
        std::lock_guard<std::mutex> lk(g_url_mu);
        ai = gw()->gw_ai;
    }
    op_ret r = http_gw_cloud_url_get(&ai);
    if (r == OPRT_OK) gw_cloud_urls_store(&ai);
    return r;
}

// The "modules" text: the device's own module, then one per attribute.
static std::string modules_text() {
    const gw_if &di = gw()->gw_if;
    std::string m = "[";
    auto add = [&](int tp, const char *ver) {
        // The list becomes the value of a JSON string, so its quotes are already written with a
        // backslash, and the caller inserts it without escaping it again.
        m += "{\\\"type\\\":" + std::to_string(tp) + ",\\\"softVer\\\":\\\"" + esc(ver) + "\\\",\\\"online\\\":true},";
    };
    if (di.abi < 2) add(9, di.dev_swv);
    for (uint8_t i = 0; i < di.attr_num && i < GW_ATTR_LMT; ++i) add(gw_upgrd_tp_chg(di.attr[i].tp), di.attr[i].ver);
    // Without an entry m is only "[", and the empty result makes the caller leave the member out.
    // Otherwise the last character is the comma after the last entry, which becomes the closing
    // bracket.
    if (m.size() < 3) return {};
    m.back() = ']';
    return m;
}

extern "C" op_ret http_gw_active_v41(cJSON **result) {
    if (!result) {
        PR_ERR("%s is null", "result");
        return OPRT_INVALID_PARM;
    }
    gw_cntl *g = gw();
    const gw_if &di = g->gw_if;
    std::string json = "{\"token\":\"" + esc(g->gw_wsm.token) + "\",\"softVer\":\"" + esc(di.swv) +
                       "\",\"productKey\":\"" + esc(di.pk) + "\",\"protocolVer\":\"" + esc(di.pv) +
                       "\",\"baselineVer\":\"" + esc(di.bv) + "\"";
    // An id already in the record is sent along; without one the member is left out, not sent
    // empty.
    if (di.id[0]) json += ",\"devId\":\"" + esc(di.id) + "\"";
    if (g->serial_no && g->serial_no[0]) json += ",\"hid\":\"" + esc(g->serial_no) + "\"";
    const std::string modules = modules_text();
    PR_DEBUG("modules:%s", modules.c_str());
    if (!modules.empty()) json += ",\"modules\":\"" + modules + "\"";
    char *skill = nullptr;
    // The skill text is placed inside a JSON string as it comes, so its quotes must already be
    // escaped. If it cannot be made, activation goes on without the member.
    if (httpc_ipc_get_active_skill_param(&skill) == OPRT_OK) {
        PR_DEBUG("skill_param:%s", skill);
        json += std::string(",\"skillParam\":\"") + skill + "\"";
        Free(skill);
    }
    const std::string options = std::string("{\\\"isFK\\\":") + (gw_is_fk() ? "true" : "false") + "}";
    PR_DEBUG("options:%s", options.c_str());
    json += ",\"cadVer\":\"1.0.1\",\"cdVer\":\"1.0.0\",\"options\":\"" + options + "\"}";
    JsonBuf b(uint32_t(json.size() + 256));
    if (!b.p) return OPRT_MALLOC_FAILED;
    std::memcpy(b.p, json.c_str(), json.size() + 1);
    // The uuid and auth_key identify the device here, not the id and secret key that gw_post uses
    // for calls after activation.
    return __iot_common_post(http_active_url(), "kova.device.active", "4.1", g->gw_bi.uuid, g->gw_bi.auth_key,
                             nullptr, b.p, b.size, nullptr, result);
}

extern "C" int http_gw_versions_text(char *out, size_t out_size) {
    if (!out || out_size == 0) return -1;
    const gw_if &di = gw()->gw_if;
    std::string v = "[{\\\"type\\\":0,\\\"protocolVer\\\":\\\"" + esc(di.pv) + "\\\",\\\"baselineVer\\\":\\\"" +
                    esc(di.bv) + "\\\",\\\"softVer\\\":\\\"" + esc(di.swv) +
                    "\\\",\\\"cadVer\\\":\\\"1.0.1\\\",\\\"cdVer\\\":\\\"1.0.0\\\"},";
    auto add = [&](int tp, const char *ver) {
        v += "{\\\"type\\\":" + std::to_string(tp) + ",\\\"softVer\\\":\\\"" + esc(ver) + "\\\"},";
    };
    if (di.abi < 2) add(9, di.dev_swv);
    for (uint8_t i = 0; i < di.attr_num && i < GW_ATTR_LMT; ++i) add(gw_upgrd_tp_chg(di.attr[i].tp), di.attr[i].ver);
    v.back() = ']';
    // Two limits apply: the fixed maximum and the caller's buffer, which needs one byte more than
    // the text, so 200 characters need 201 bytes. A text too long is refused, never cut, and out
    // is left unwritten.
    if (v.size() > CLOUD_VERSIONS_MAX || v.size() + 1 > out_size) {
        PR_ERR("versions text of %u bytes refused", unsigned(v.size()));
        return -1;
    }
    std::memcpy(out, v.c_str(), v.size() + 1);
    return int(v.size());
}

extern "C" op_ret http_gw_update_version_v41(void) {
    // Room for the longest text http_gw_versions_text lets through and its NUL. The text is
    // already escaped, so it goes between the quotes as it is.
    char v[CLOUD_VERSIONS_MAX + 1];
    const int n = http_gw_versions_text(v, sizeof v);
    if (n < 0) return OPRT_INVALID_PARM;
    op_ret r = post_text("kova.device.versions.update", "4.1",
                         n < 3 ? std::string() : std::string("{\"versions\":\"") + v + "\"}");
    if (r != OPRT_OK) PR_ERR("httpc_gw_update_if_v41 err:%d", r);
    return r;
}

extern "C" op_ret http_gw_get_delete_status(uint32_t *status) {
    if (!status) {
        PR_ERR("NULL input");
        return OPRT_INVALID_PARM;
    }
    char err[64];
    // Left empty on purpose, so the request carries only the time.
    JsonBuf b(32);
    if (!b.p) return OPRT_MALLOC_FAILED;
    op_ret r = gw_post("kova.device.delete.status.get", "1.0", b.p, b.size, nullptr, err, sizeof err);
    // Only the cloud's word that the device was reset counts as deleted: an
    // expired request (a clock not yet set) shares its code but says
    // nothing about the device.
    if (r == OPRT_DEV_RESET_FACTORY && strcasecmp(err, "DEVICE_HAS_RESET_FACTORY") == 0) {
        *status = 2;
    } else if (r == OPRT_GW_NOT_EXISTS) {
        *status = 1;
    } else if (r == OPRT_OK) {
        *status = 0;
    } else {
        // A reset code with a different error text also ends here. The status is then left
        // unwritten and the code returned, so callers may read it only after OPRT_OK.
        PR_ERR("httpc_gw_delete_status_get_v10 error:%d", r);
        return r;
    }
    PR_DEBUG("delete status:%u", *status);
    return OPRT_OK;
}

extern "C" op_ret http_gw_reset(void) { return post_text("kova.device.reset", "4.0", std::string()); }

// ---- Per-API wrappers --------------------------------------------------------------------

extern "C" op_ret http_get_gw_upgrd_if(uint8_t cloud_tp, cJSON **result) {
    if (!result) return OPRT_INVALID_PARM;
    // std::to_string takes the uint8_t as an int, so type 3 is sent as the number 3 and not as a
    // character.
    return post_text("kova.device.upgrade.get", "4.2", "{\"type\":" + std::to_string(cloud_tp) + "}", result);
}

extern "C" op_ret http_get_dev_upgrd_if(const char *sub_id, uint8_t cloud_tp, cJSON **result) {
    if (!sub_id || !result) return OPRT_INVALID_PARM;
    return post_text("kova.device.upgrade.get", "4.2",
                     "{\"subId\":\"" + esc(sub_id) + "\",\"type\":" + std::to_string(cloud_tp) + "}", result);
}

extern "C" op_ret http_gw_upgrd_stat_update(uint8_t cloud_tp, uint8_t status) {
    return post_text("kova.device.upgrade.status.update", "4.1",
                     "{\"type\":" + std::to_string(cloud_tp) + ",\"upgradeStatus\":" + std::to_string(status) + "}");
}

extern "C" op_ret http_dev_upgrd_stat_update(const char *sub_id, uint8_t cloud_tp, uint8_t status) {
    // esc turns null into an empty text, so without this check a request with an empty subId would
    // go out.
    if (!sub_id) return OPRT_INVALID_PARM;
    return post_text("kova.device.upgrade.status.update", "4.1",
                     "{\"subId\":\"" + esc(sub_id) + "\",\"upgradeStatus\":" + std::to_string(status) +
                         ",\"type\":" + std::to_string(cloud_tp) + "}");
}

extern "C" op_ret http_get_self_fw_ug_info(const char *sub_id, cJSON **result) {
    if (!result) return OPRT_INVALID_PARM;
    // A missing id is sent as a JSON null; http_dev_update_skill, in contrast, leaves the member
    // out.
    return post_text("kova.device.upgrade.silent.get", "4.2",
                     sub_id ? "{\"subId\":\"" + esc(sub_id) + "\"}" : std::string("{\"subId\":null}"), result);
}

extern "C" op_ret httpc_dynamic_cfg_get(cJSON **result) {
    return post_text("kova.device.dynamic.config.get", "1.0", std::string(), result);
}

extern "C" op_ret httpc_dynamic_cfg_ack(const char *ack_id) {
    if (!ack_id) return OPRT_INVALID_PARM;
    return post_text("kova.device.dynamic.config.ack", "1.0", "{\"ackId\":\"" + esc(ack_id) + "\"}");
}

extern "C" op_ret http_put_rst_log(const char *text) {
    if (!text) return OPRT_INVALID_PARM;
    // With a null version the "v" parameter appears neither in the URL nor in the signed list.
    return post_text("orvo.online.debug.log", nullptr, "{\"data\":\"" + esc(text) + "\"}");
}

extern "C" op_ret http_dev_update_skill(const char *sub_id, const char *skill) {
    if (!skill) return OPRT_INVALID_PARM;
    std::string json = sub_id ? "{\"subId\":\"" + esc(sub_id) + "\",\"skill\":\"" + esc(skill) + "\"}"
                              : "{\"skill\":\"" + esc(skill) + "\"}";
    return post_text("kova.device.skill.update", "1.0", json);
}

extern "C" op_ret http_gw_get_timer_cnt(uint32_t last_fetch, cJSON **result) {
    // The numbers go out as JSON strings: a last fetch at 1000 is sent as "1000" in quotes. The
    // device id is in the body as well as in the query.
    return post_text("kova.device.timer.count", "4.0",
                     "{\"devId\":\"" + esc(gw()->gw_if.id) + "\",\"lastFetchTime\":\"" + std::to_string(last_fetch) +
                         "\"}",
                     result);
}

extern "C" op_ret http_gw_get_timer(uint32_t offset, uint32_t limit, cJSON **result) {
    // Asks for one page of timers: offset 10 and limit 5 are sent as "10" and "5", again in
    // quotes.
    return post_text("kova.device.timer.get", "4.0",
                     "{\"devId\":\"" + esc(gw()->gw_if.id) + "\",\"offset\":\"" + std::to_string(offset) +
                         "\",\"limit\":\"" + std::to_string(limit) + "\"}",
                     result);
}

extern "C" op_ret http_upload_timer_log(const char *text) {
    return post_caller_text("kova.device.timer.log.upload", text);
}

extern "C" op_ret http_put_cloud_config(const char *text) {
    return post_caller_text("kova.device.construction.config.upload", text);
}

extern "C" op_ret http_gw_property_save(const char *text) { return post_caller_text("kova.device.property.save", text); }

extern "C" op_ret http_get_dev_token_create(cJSON **result) {
    return post_text("kova.device.token.create", "1.0", std::string(), result);
}

extern "C" op_ret http_get_self_oss_info(const char *type, cJSON **result) {
    if (!type) return OPRT_INVALID_PARM;
    return post_text("kova.device.storage.config.get", "3.0", "{\"type\":\"" + esc(type) + "\"}", result);
}

extern "C" op_ret httpc_iot_certificate_get_v10(const char *domain, cJSON **result) {
    if (!domain) return OPRT_INVALID_PARM;
    return post_text("kova.device.domain.certificate.get", "1.0", "{\"domain\":\"" + esc(domain) + "\"}", result);
}

extern "C" op_ret httpc_iot_cloud_storage_encrypt_key_get(cJSON **result) {
    return post_text("kova.device.ipc.storage.secret.get", "1.0", std::string(), result);
}

extern "C" op_ret http_get_restriction_config(cJSON **result) {
    return post_text("kova.device.restriction.config.get", "1.0", std::string(), result);
}
