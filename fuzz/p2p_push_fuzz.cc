// libFuzzer target for the frame calls of a browser session: audio and
// video frames of any size pushed through rtc_media_push_frame, with the
// session's STREAM state sending them over an in-memory transport between
// pushes.
//
// The input is a run of frames, each: a kind byte (bits 0-1: 0 audio, 1
// video, 2 video key frame, 3 a type the call does not know; bit 2: let the
// session send what is queued after the push), a 16-bit little-endian
// length, and that many bytes of frame data (the rest of the input when it
// is shorter; lengths past the input push the input's bytes repeated).
//
// One browser session, keyed as a handshake would key it, serves one input
// and is closed and freed after it.
//
// Invariants: a push either takes the frame (0, or for a video frame before
// the first key frame its length) or refuses it with a negative error;
// every audio frame taken goes out whole as one SRTP packet; writes past a
// pool node stop the run (the pools guard their nodes); after the session
// is freed no pool node is left out.
#include <srtp2/srtp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kova_p2p_dtls.h"
#include "kova_p2p_media.h"
#include "kova_p2p_stream.h"
#include "p2p_fuzz_ctx.h"

namespace {

struct Wire {
    rtc_transport_t t{};
    std::vector<int> sent;  // datagram lengths
};

int wire_send(rtc_transport_t *t, const uint8_t *, int len) {
    reinterpret_cast<Wire *>(t)->sent.push_back(len);
    return len;
}
void wire_destroy(rtc_transport_t *) {}

rtc_session_t *streaming_session(kova_p2p_rtc_ctx_t *ctx, Wire *w) {
    rtc_session_param_t p{};
    p.ctx = ctx;
    p.connect_limit_time_ms = 15000;
    p.is_webrtc = 1;
    p.is_callee = 1;
    p.channel_count = ctx->opts.max_channel_number;
    snprintf(p.remote_id, sizeof p.remote_id, "browser");
    snprintf(p.session_id, sizeof p.session_id, "sid-1");
    int st = 0;
    rtc_session_t *s = rtc_session_create(ctx, &p, &st);
    if (!s) abort();
    rtc_session_add(ctx, s);
    w->t.send = wire_send;
    w->t.destroy = wire_destroy;
    rtc_session_attach_transport(s, RTC_TRANSPORT_ICE, &w->t);
    rtc_session_on_transport_status(s, RTC_TRANSPORT_ICE, 1);
    kova_p2p_sdp_t &l = s->local_sdp;
    l.audio = kova_p2p_sdp_audio_codec{"PCMU", 0, 0x0A0A0A0A, 8000, 1};
    snprintf(l.video.name, sizeof l.video.name, "H264");
    l.video.pt = 96;
    l.video.ssrc = 0x0B0B0B0B;
    l.rtx_pt = 97;
    l.rtx_ssrc = 0x0C0C0C0C;
    l.rtx_flag = 2;
    uint8_t km[RTC_DTLS_KEYING_LEN];
    for (int i = 0; i < RTC_DTLS_KEYING_LEN; ++i) km[i] = (uint8_t)(i * 7 + 3);
    rtc_dtls_derive_srtp(s, km, 1);
    s->state = STREAM;
    s->entered = 0;
    rtc_session_run_state_machine(s);
    if (s->state != STREAM) abort();
    return s;
}

// AES128_CM_HMAC_SHA1_80 adds a 10-byte tag to the 12-byte RTP header.
constexpr int kAudioOverhead = 12 + 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool srtp_up = srtp_init() == srtp_err_status_ok;
    if (!srtp_up) abort();
    kova_p2p_rtc_ctx_t *ctx = fuzz_ctx(2);
    Wire w;
    rtc_session_t *s = streaming_session(ctx, &w);
    std::vector<uint8_t> frame;
    std::vector<int> audio_taken;
    while (size >= 3) {
        const uint8_t kind = data[0];
        const size_t len = (size_t)(data[1] | (data[2] << 8));
        data += 3;
        size -= 3;
        const size_t have = len < size ? len : size;
        frame.assign(len, 0);
        for (size_t i = 0; i < len && have; ++i) frame[i] = data[i % have];
        data += have;
        size -= have;
        const uint32_t types[4] = {0, 1, 2, 7};
        kova_p2p_rtc_frame_t f{frame.data(), (uint32_t)len, (uint32_t)len, 40000, 40000, types[kind & 3]};
        const uint32_t queued = s->media->audio_send->count;
        const int r = rtc_media_push_frame(s, &f);
        const bool video = f.type == 1 || f.type == 2;
        if (r > 0 && !(video && (size_t)r == len)) abort();  // only a dropped waiting video frame returns its length
        if (f.type == 7 && r >= 0) abort();
        if (f.type == 0 && r == 0 && s->media->audio_send->count == queued + 1) audio_taken.push_back((int)len);
        if (kind & 4) {
            const size_t before = w.sent.size();
            rtc_session_run_state_machine(s);
            // Each audio frame taken goes out whole, as one packet.
            std::vector<int> out(w.sent.begin() + (long)before, w.sent.end());
            for (int a : audio_taken) {
                auto it = std::find(out.begin(), out.end(), a + kAudioOverhead);
                if (it == out.end()) abort();
                out.erase(it);
            }
            audio_taken.clear();
        }
    }
    s->local_close = 1;
    rtc_session_run_state_machine(s);  // fails, leaves the list, is freed; the pools check their nodes
    fuzz_ctx_empty(ctx);
    return 0;
}
