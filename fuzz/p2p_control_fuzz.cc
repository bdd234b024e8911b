// libFuzzer target for the transport's control messages, the JSON texts
// the public calls post to the worker (connect, close, connect_break,
// listen_break, retransmit_signaling, set_remote_online, reset), and the
// connect token a caller passes in. A context with one listed session
// (remote "phone", session "sid-1", handle 1) takes each message, as the
// worker does.
//
// The input is a run of messages, each: a kind byte (0 a control message;
// 1 or 2 a connect token, turned into the connect message the public call
// posts, remote mode for 1, LAN mode for 2, with the connect limit from the
// second byte; 3 a signalling message), the limit byte, a 16-bit
// little-endian length and the text.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "p2p_fuzz_ctx.h"

namespace {

void one_message(kova_p2p_rtc_ctx_t *ctx, int mode, int limit, const char *text, size_t len) {
    if (mode == 0 || mode == 3) {
        cJSON *j = cJSON_ParseWithLength(text, len);
        if (!j) return;
        if (mode == 0) ctx_process_control(ctx, j);
        else ctx_process_signaling(ctx, j);
        cJSON_Delete(j);
        return;
    }
    int lan = mode == 2;
    cJSON *token = ctx_parse_connect_token(text, (int)len, lan);
    if (!token) return;
    char *msg = ctx_build_connect_msg("phone-2", token, "trace-1", limit, lan);
    if (!msg) abort();  // the message is built by the JSON library from a parsed token
    cJSON *j = cJSON_Parse(msg);
    if (!j) abort();  // what was built parses again
    ctx_process_control(ctx, j);
    cJSON_Delete(j);
    cJSON_free(msg);
    cJSON_Delete(token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kova_p2p_rtc_ctx_t *ctx = fuzz_ctx(2);
    fuzz_session(ctx);
    while (size >= 4) {
        const int mode = data[0] % 4;
        const int limit = 1000 * (data[1] % 70);  // inside and outside what connect allows
        size_t len = (size_t)(data[2] | (data[3] << 8));
        data += 4;
        size -= 4;
        if (len > size) len = size;
        one_message(ctx, mode, limit, reinterpret_cast<const char *>(data), len);
        data += len;
        size -= len;
        if (ctx->session_count > ctx->opts.max_session_number) abort();
    }
    fuzz_ctx_empty(ctx);
    return 0;
}
