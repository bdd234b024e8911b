// Browser sessions after the path is up, on a fake ICE path and a fake
// clock: NACK answers with their budget and interval, retransmission
// packets read back through an independent libsrtp receiver, the filters of
// incoming RTP, frame pacing, keep-alive loss, and the DTLS state (a full
// handshake against a second endpoint, fingerprint refusal, silence, the
// identity cache).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/ssl.h>
#include <mbedtls/timing.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kova_p2p_ctx.h"
#include "kova_p2p_dtls.h"
#include "kova_p2p_media.h"
#include "kova_p2p_stream.h"
#include "p2p_log_capture.h"
#include "test_board.h"
#include "uni_time.h"
#include <kova/byte_order.h>

using kova::load_be16;
using kova::load_be32;

namespace {

constexpr uint32_t kAudioSsrc = 0x0A0A0A0A, kVideoSsrc = 0x0B0B0B0B, kRtxSsrc = 0x0C0C0C0C, kPeerAudio = 0x0D0D0D0D;

struct FakeIce {
    rtc_transport_t t{};
    std::vector<std::vector<uint8_t>> sent;
    bool fail = false;
    FakeIce() {
        t.send = [](rtc_transport_t *self, const uint8_t *d, int len) {
            auto *f = reinterpret_cast<FakeIce *>(self);
            if (f->fail) return -1;
            f->sent.emplace_back(d, d + len);
            return len;
        };
        t.destroy = [](rtc_transport_t *) {};
    }
};

srtp_policy_t policy(uint8_t *key, bool inbound, uint32_t ssrc) {
    srtp_policy_t p{};
    srtp_crypto_policy_set_from_profile_for_rtp(&p.rtp, srtp_profile_aes128_cm_sha1_80);
    srtp_crypto_policy_set_from_profile_for_rtcp(&p.rtcp, srtp_profile_aes128_cm_sha1_80);
    p.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    (void)ssrc;
    p.key = key;
    p.window_size = 1024;
    return p;
}

std::vector<uint8_t> h264_frame(uint8_t nal, size_t size, uint8_t fill) {
    std::vector<uint8_t> f = {0, 0, 0, 1, nal};
    f.resize(size, fill);
    return f;
}

/* The browser: decrypts what the station sends and protects what it sends
 * to the station, keyed from the other side of the same keying material. */
struct Browser {
    uint8_t km[RTC_DTLS_KEYING_LEN];
    uint8_t in_key[RTC_SRTP_KEY_LEN], out_key[RTC_SRTP_KEY_LEN];
    srtp_t in = nullptr, out = nullptr;
    Browser() {
        for (int i = 0; i < RTC_DTLS_KEYING_LEN; ++i) km[i] = (uint8_t)(i * 7 + 3);
        // The station is the DTLS client: the browser reads with the
        // client's half and sends with the server's.
        rtc_dtls_split_srtp_keys(km, 0, in_key, out_key);
        srtp_policy_t pi = policy(in_key, true, 0);
        srtp_policy_t po = policy(out_key, false, kPeerAudio);
        EXPECT_EQ(srtp_create(&in, &pi), srtp_err_status_ok);
        EXPECT_EQ(srtp_create(&out, &po), srtp_err_status_ok);
    }
    ~Browser() {
        srtp_dealloc(in);
        srtp_dealloc(out);
    }
    // A sent datagram as plain RTP, or empty when it does not unprotect.
    std::vector<uint8_t> open(std::vector<uint8_t> d) {
        int len = (int)d.size();
        if (srtp_unprotect(in, d.data(), &len) != srtp_err_status_ok) return {};
        d.resize((size_t)len);
        return d;
    }
    std::vector<uint8_t> nack(uint32_t media_ssrc, uint16_t pid, uint16_t blp) {
        std::vector<uint8_t> p = {0x81, 205, 0, 3, 0, 0, 0, 1};
        for (int i = 3; i >= 0; --i) p.push_back((uint8_t)(media_ssrc >> (8 * i)));
        p.push_back((uint8_t)(pid >> 8));
        p.push_back((uint8_t)pid);
        p.push_back((uint8_t)(blp >> 8));
        p.push_back((uint8_t)blp);
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN + 4);
        int len = 16;
        EXPECT_EQ(srtp_protect_rtcp(out, p.data(), &len), srtp_err_status_ok);
        p.resize((size_t)len);
        return p;
    }
    // A picture loss indication from the browser's audio source.
    std::vector<uint8_t> pli(uint32_t media) {
        std::vector<uint8_t> p = {0x81, 206, 0, 2};
        for (uint32_t v : {kPeerAudio, media})
            for (int i = 3; i >= 0; --i) p.push_back((uint8_t)(v >> (8 * i)));
        return rtcp(p);
    }
    std::vector<uint8_t> rtcp(std::vector<uint8_t> p) {
        int len = (int)p.size();
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN + 4);
        EXPECT_EQ(srtp_protect_rtcp(out, p.data(), &len), srtp_err_status_ok);
        p.resize((size_t)len);
        return p;
    }
    std::vector<uint8_t> audio(uint32_t ssrc, uint8_t pt, uint16_t seq, size_t payload) {
        std::vector<uint8_t> p = {0x80, pt, (uint8_t)(seq >> 8), (uint8_t)seq, 0, 0, 0, 160};
        for (int i = 3; i >= 0; --i) p.push_back((uint8_t)(ssrc >> (8 * i)));
        p.resize(12 + payload, 0x55);
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
        int len = (int)(12 + payload);
        EXPECT_EQ(srtp_protect(out, p.data(), &len), srtp_err_status_ok);
        p.resize((size_t)len);
        return p;
    }
};

kova_p2p_rtc_options_t options() {
    kova_p2p_rtc_options_t o{};
    snprintf(o.local_id, sizeof o.local_id, "dev1");
    o.max_channel_number = 4;
    o.max_session_number = 4;
    o.video_bitrate_kbps = 1000;
    return o;
}

struct P2pStream : testing::Test {
    kova_test::FakeClock clock;
    kova_p2p_rtc_ctx_t *ctx = nullptr;
    FakeIce *ice = nullptr;
    static void SetUpTestSuite() { srtp_init(); }
    void SetUp() override {
        kova_p2p_rtc_options_t o = options();
        ctx = ctx_new(&o);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ctx_free(ctx); }

    rtc_session_t *make(bool webrtc = true, bool callee = true) {
        rtc_session_param_t p{};
        p.ctx = ctx;
        p.connect_limit_time_ms = 15000;
        p.is_webrtc = webrtc;
        p.is_callee = callee;
        p.channel_count = 4;
        snprintf(p.remote_id, sizeof p.remote_id, "browser1");
        snprintf(p.session_id, sizeof p.session_id, "sid1");
        snprintf(p.aes_key, sizeof p.aes_key, "000102030405060708090a0b0c0d0e0f");
        int st = -1;
        rtc_session_t *s = rtc_session_create(ctx, &p, &st);
        EXPECT_NE(s, nullptr);
        rtc_session_add(ctx, s);
        ice = new FakeIce();
        rtc_session_attach_transport(s, RTC_TRANSPORT_ICE, &ice->t);
        rtc_session_on_transport_status(s, RTC_TRANSPORT_ICE, 1);
        return s;
    }
    void describe(rtc_session_t *s, bool rtx) {
        kova_p2p_sdp_t &l = s->local_sdp;
        l.audio = kova_p2p_sdp_audio_codec{"PCMU", 0, kAudioSsrc, 8000, 1};
        snprintf(l.video.name, sizeof l.video.name, "H264");
        l.video.pt = 96;
        l.video.ssrc = kVideoSsrc;
        l.rtx_pt = 97;
        l.rtx_ssrc = kRtxSsrc;
        l.rtx_flag = rtx ? 2 : 1;
        s->remote_sdp.audio.ssrc = kPeerAudio;
    }
    // A browser session in STREAM with keys from the browser's material.
    rtc_session_t *streaming(Browser &b, bool rtx = true) {
        rtc_session_t *s = make();
        describe(s, rtx);
        rtc_dtls_derive_srtp(s, b.km, 1);
        s->state = STREAM;
        s->entered = 0;
        rtc_session_run_state_machine(s);
        EXPECT_EQ(s->state, STREAM);
        return s;
    }
    void close(rtc_session_t *s) {
        // The session fails, leaves the list and is freed in one run.
        s->local_close = 1;
        rtc_session_run_state_machine(s);
        delete ice;
        ice = nullptr;
    }
    void push(rtc_session_t *s, uint8_t nal, size_t size, uint64_t pts_ms, uint32_t type) {
        std::vector<uint8_t> f = h264_frame(nal, size, (uint8_t)pts_ms);
        kova_p2p_rtc_frame_t fr{f.data(), (uint32_t)f.size(), (uint32_t)f.size(), pts_ms * 1000, pts_ms * 1000, type};
        ASSERT_EQ(rtc_media_push_frame(s, &fr), 0);
    }
    void push_us(rtc_session_t *s, uint8_t nal, size_t size, uint64_t pts_us, uint32_t type) {
        std::vector<uint8_t> f = type ? h264_frame(nal, size, (uint8_t)(pts_us / 1000)) : std::vector<uint8_t>(size, nal);
        kova_p2p_rtc_frame_t fr{f.data(), (uint32_t)f.size(), (uint32_t)f.size(), pts_us, pts_us, type};
        ASSERT_EQ(rtc_media_push_frame(s, &fr), 0);
    }
    // Every datagram sent from `from` on, opened: RTP packets and (type 200)
    // SRTCP sender reports.
    std::vector<std::vector<uint8_t>> opened(Browser &b, size_t from = 0) {
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = from; i < ice->sent.size(); ++i) {
            std::vector<uint8_t> d = ice->sent[i];
            int len = (int)d.size();
            bool rtcp = d.size() > 1 && d[1] >= 200 && d[1] <= 206;
            srtp_err_status_t st = rtcp ? srtp_unprotect_rtcp(b.in, d.data(), &len) : srtp_unprotect(b.in, d.data(), &len);
            EXPECT_EQ(st, srtp_err_status_ok);
            d.resize((size_t)len);
            out.push_back(d);
        }
        return out;
    }
    void tick(rtc_session_t *s, uint64_t ms = 0) {
        clock.advance_ms(ms);
        rtc_session_run_state_machine(s);
        run_async();
    }
    // What the async task does with what the passes queued for it (key-frame
    // requests among them).
    void run_async() {
        std::vector<char> buf(KOVA_P2P_MSG_MAX + 1);
        for (;;) {
            uint32_t topic = 0, len = KOVA_P2P_MSG_MAX;
            int n = kova_p2p_msg_queue_try_get(ctx->async_q, &topic, buf.data(), &len);
            if (n <= 0) return;
            ctx_run_async_entry(ctx, topic, buf.data(), n);
        }
    }
    // Tick `step` of 10 ms of a stream fed a picture (the first a key
    // frame) and 40 ms of audio every fourth tick, captured from base_us on.
    void feed_and_tick(rtc_session_t *s, int step, uint64_t base_us) {
        if (step % 4 == 0) {
            uint64_t pts = base_us + (uint64_t)step * 10000;
            push_us(s, step == 0 ? 0x65 : 0x41, 300, pts, step == 0 ? 2 : 1);
            push_us(s, 0x55, 320, pts, 0);
        }
        tick(s, 10);
    }
};

TEST_F(P2pStream, NackBudgetAndIntervalTable) {
    Browser b;
    rtc_session_t *s = streaming(b);
    push(s, 0x65, 600, 1000, 2);
    tick(s);
    ASSERT_EQ(ice->sent.size(), 1u);
    std::vector<uint8_t> first = b.open(ice->sent[0]);
    ASSERT_FALSE(first.empty());
    uint16_t seq = load_be16(first.data() + 2);
    rtc_media_t *m = s->media;
    // (ms after the previous NACK, resent?, budget left, counter that grows)
    struct Row {
        uint64_t after_ms;
        bool resent;
        uint32_t budget;
        uint64_t rtc_media_t::*counter;
    } rows[] = {
        {30, true, 2, &rtc_media_t::nack_success},         // first: at once, interval 50
        {20, false, 2, &rtc_media_t::nack_time_limited},   // 20 ms after it: too soon
        {40, true, 1, &rtc_media_t::nack_success},         // 60 ms after the resend
        {50, true, 0, &rtc_media_t::nack_success},         // 50 ms after
        {100, false, 0, &rtc_media_t::nack_budget_limited}, // budget spent
    };
    int i = 0;
    for (const Row &r : rows) {
        size_t before = ice->sent.size();
        uint64_t c0 = m->*r.counter;
        auto n = b.nack(kVideoSsrc, seq, 0);
        clock.advance_ms(r.after_ms);
        rtc_media_on_packet(s, n.data(), (int)n.size());
        tick(s);
        EXPECT_EQ(ice->sent.size(), before + (r.resent ? 1 : 0)) << "row " << i;
        EXPECT_EQ(m->*r.counter, c0 + 1) << "row " << i;
        rtc_packet *p = nullptr;
        ASSERT_EQ(kova_p2p_rtc_frame_list_get_packet(m->video, seq, &p), 0);
        EXPECT_EQ(p->retransmit, r.budget) << "row " << i;
        EXPECT_EQ(p->rtx_interval, 50u) << "row " << i;
        i++;
    }
    EXPECT_EQ(m->rtp_lost_cnt, 1u);
    EXPECT_EQ(m->nack_rtt_ms, 30u);
    close(s);
}

// A busy worker finds new frames waiting and the viewer's NACK come in
// meanwhile: the viewer is answered first, not after the whole burst.
TEST_F(P2pStream, WhatTheViewerSentIsTakenBeforeTheNewFramesGoOut) {
    Browser b;
    rtc_session_t *s = streaming(b);
    push(s, 0x65, 600, 1000, 2);
    tick(s);
    ASSERT_EQ(ice->sent.size(), 1u);
    uint16_t seq = load_be16(b.open(ice->sent[0]).data() + 2);
    clock.advance_ms(30);
    for (uint64_t i = 1; i <= 4; ++i) push(s, 0x41, 600, 1000 + 40 * i, 1);
    auto n = b.nack(kVideoSsrc, seq, 0);
    rtc_media_on_packet(s, n.data(), (int)n.size());
    tick(s);
    ASSERT_EQ(ice->sent.size(), 6u);
    std::vector<uint8_t> first = b.open(ice->sent[1]);
    ASSERT_GE(first.size(), 12u);
    EXPECT_EQ(load_be32(first.data() + 8), kRtxSsrc);
    for (size_t i = 2; i < 6; ++i) EXPECT_EQ(load_be32(b.open(ice->sent[i]).data() + 8), kVideoSsrc) << i;
    close(s);
}

TEST_F(P2pStream, FirstNackDelaySetsTheInterval) {
    struct Row {
        uint64_t delay_ms;
        uint32_t interval;
    } rows[] = {{30, 50}, {100, 80}, {250, 200}, {500, 300}};
    for (const Row &r : rows) {
        Browser b;
        rtc_session_t *s = streaming(b);
        push(s, 0x65, 600, 1000, 2);
        tick(s);
        uint16_t seq = load_be16(b.open(ice->sent.at(0)).data() + 2);
        auto n = b.nack(kVideoSsrc, seq, 0);
        clock.advance_ms(r.delay_ms);
        rtc_media_on_packet(s, n.data(), (int)n.size());
        tick(s);
        rtc_packet *p = nullptr;
        ASSERT_EQ(kova_p2p_rtc_frame_list_get_packet(s->media->video, seq, &p), 0);
        EXPECT_EQ(p->rtx_interval, r.interval) << r.delay_ms;
        EXPECT_EQ(s->media->nack_rtt_total, r.delay_ms);
        close(s);
    }
}

TEST_F(P2pStream, RetransmissionPacketsReadBackThroughLibsrtp) {
    struct Row {
        bool rtx;
    } rows[] = {{true}, {false}};
    for (const Row &r : rows) {
        Browser b;
        rtc_session_t *s = streaming(b, r.rtx);
        push(s, 0x65, 3000, 1000, 2);  // three FU-A packets
        tick(s);
        ASSERT_EQ(ice->sent.size(), 3u);
        std::vector<uint8_t> orig = b.open(ice->sent[1]);
        ASSERT_FALSE(orig.empty());
        EXPECT_EQ(orig[1] & 0x7F, 96);
        EXPECT_EQ(load_be32(orig.data() + 8), kVideoSsrc);
        EXPECT_EQ(load_be32(orig.data() + 4), load_be32(b.open(ice->sent[0]).data() + 4));  // one picture, one timestamp
        uint16_t seq = load_be16(orig.data() + 2);
        // A NACK for another stream changes nothing.
        auto foreign = b.nack(kAudioSsrc, seq, 0);
        clock.advance_ms(40);
        rtc_media_on_packet(s, foreign.data(), (int)foreign.size());
        tick(s);
        EXPECT_EQ(ice->sent.size(), 3u);
        EXPECT_EQ(s->media->nack_success + s->media->nack_not_found, 0u);
        // Packets seq and seq + 1 are lost; seq + 5 was never sent.
        auto n = b.nack(kVideoSsrc, seq, 0x0001 | 0x0010);
        rtc_media_on_packet(s, n.data(), (int)n.size());
        tick(s);
        ASSERT_EQ(ice->sent.size(), 5u);
        EXPECT_EQ(s->media->nack_success, 2u);
        EXPECT_EQ(s->media->nack_not_found, 1u);
        if (r.rtx) {
            std::vector<uint8_t> again = b.open(ice->sent[3]);
            ASSERT_FALSE(again.empty());
            EXPECT_EQ(again[1] & 0x7F, 97);
            EXPECT_EQ(load_be32(again.data() + 8), kRtxSsrc);
            EXPECT_EQ(load_be16(again.data() + 12), seq);
            EXPECT_EQ(load_be32(again.data() + 4), load_be32(orig.data() + 4));
            EXPECT_EQ(std::vector<uint8_t>(again.begin() + 14, again.end()),
                      std::vector<uint8_t>(orig.begin() + 12, orig.end()));
            std::vector<uint8_t> next = b.open(ice->sent[4]);
            EXPECT_EQ(load_be16(next.data() + 2), (uint16_t)(load_be16(again.data() + 2) + 1));
            EXPECT_EQ(load_be16(next.data() + 12), (uint16_t)(seq + 1));
        } else {
            // Without RTX the stored packet goes again as it was (the
            // browser's replay window would refuse it; its bytes are checked).
            EXPECT_EQ(ice->sent[3], ice->sent[1]);
        }
        close(s);
    }
}

TEST_F(P2pStream, IncomingRtpFilters) {
    Browser b;
    rtc_session_t *s = streaming(b);
    // direction: of the station's audio in the session's latest answer (a
    // new offer without the peer's microphone is answered "sendonly").
    struct Row {
        const char *what;
        std::vector<uint8_t> pkt;
        bool kept;
        uint32_t direction = KOVA_P2P_SDP_DIR_SENDRECV;
    } rows[] = {
        {"short", {0x80, 0x00, 0x01}, false},
        {"pcma", b.audio(kPeerAudio, 8, 1, 160), false},
        {"foreign ssrc", b.audio(0x99999999, 0, 2, 160), false},
        {"oversized", std::vector<uint8_t>(2049, 0x80), false},
        {"pcmu", b.audio(kPeerAudio, 0, 3, 160), true},
        {"too long for a receive packet", b.audio(kPeerAudio, 0, 4, 400), false},
        {"pcmu again", b.audio(kPeerAudio, 0, 5, 80), true},
        {"pcmu after the microphone was taken away", b.audio(kPeerAudio, 0, 6, 160), false,
         KOVA_P2P_SDP_DIR_SENDONLY},
        {"pcmu with the microphone back", b.audio(kPeerAudio, 0, 7, 120), true},
    };
    uint64_t kept = 0;
    for (auto &r : rows) {
        s->local_sdp.audio_direction = r.direction;
        rtc_media_on_packet(s, r.pkt.data(), (int)r.pkt.size());
        tick(s);
        kept += r.kept;
        EXPECT_EQ(s->media->audio_recv_cnt, kept) << r.what;
    }
    uint8_t buf[1024];
    kova_p2p_rtc_frame_t f{buf, sizeof buf, 0, 0, 0, 0};
    EXPECT_EQ(rtc_media_recv_frame(s, &f), 160);
    EXPECT_EQ(buf[0], 0x55);
    EXPECT_EQ(rtc_media_recv_frame(s, &f), 80);
    EXPECT_EQ(rtc_media_recv_frame(s, &f), 120);
    EXPECT_EQ(rtc_media_recv_frame(s, &f), 0);
    close(s);
}

// Every received datagram the session refuses comes from the peer: the
// error lines about them are printed at most once a second per session,
// with the count of those held back.
TEST_F(P2pStream, ErrorsAboutReceivedPacketsAreLoggedOnceASecond) {
    Browser b;
    rtc_session_t *s = streaming(b);
    kova_test::P2pLogCapture cap;
    std::vector<uint8_t> garbled = b.audio(kPeerAudio, 0, 1, 160);
    garbled[20] ^= 0xFF;  // the tag no longer matches
    for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> pcma = b.audio(kPeerAudio, 8, (uint16_t)(10 + i), 160);
        rtc_media_on_packet(s, pcma.data(), (int)pcma.size());
        rtc_media_on_packet(s, garbled.data(), (int)garbled.size());
        tick(s);
    }
    EXPECT_EQ(cap.count("invalid rtp pt") + cap.count("srtp unprotect failed"), 1u);
    tick(s, 1000);
    rtc_media_on_packet(s, garbled.data(), (int)garbled.size());
    tick(s);
    EXPECT_EQ(cap.count("invalid rtp pt") + cap.count("srtp unprotect failed"), 2u);
    EXPECT_EQ(cap.count("199 more received packets refused"), 1u);
    close(s);
}

TEST_F(P2pStream, AtMostFiveFramesATickAndOldFramesDropped) {
    Browser b;
    rtc_session_t *s = streaming(b);
    push(s, 0x65, 300, 1000, 2);
    for (int i = 1; i < 12; ++i) push(s, 0x41, 300, 1000 + 40 * i, 1);
    size_t per_tick[] = {5, 5, 2, 0};
    size_t total = 0;
    for (size_t want : per_tick) {
        tick(s, 5);
        EXPECT_EQ(ice->sent.size() - total, want);
        total = ice->sent.size();
    }
    // Each frame went with its own timestamp, in order, 40 ms (3600 ticks at
    // 90 kHz) apart as their presentation times.
    std::vector<std::vector<uint8_t>> sent = opened(b);
    ASSERT_EQ(sent.size(), total);
    for (size_t i = 0; i < total; ++i) EXPECT_EQ(load_be32(sent[i].data() + 4) - load_be32(sent[0].data() + 4), 40 * i * 90);
    close(s);

    // A frame 2 s behind the newest is not sent.
    Browser b2;
    s = streaming(b2);
    push(s, 0x65, 300, 10000, 2);
    push(s, 0x65, 300, 12000, 2);
    tick(s, 5);
    ASSERT_EQ(ice->sent.size(), 1u);
    std::vector<uint8_t> only = b2.open(ice->sent[0]);
    ASSERT_GT(only.size(), 12u);
    EXPECT_EQ(only.back(), (uint8_t)12000);  // the newer frame's bytes (filled with its pts)
    close(s);
}

// The worker of a busy device comes round tens of milliseconds late, or
// after a stall of a second and more: a pass sends the frames of every tick
// since the last one (five a 5 ms tick), up to fifty, so that the sender
// catches up before its frames grow two seconds old and are dropped.
TEST_F(P2pStream, APassThatComesLateSendsTheFramesOfTheTicksItMissed) {
    struct Row {
        uint64_t gap_ms;
        int waiting;
        size_t sent;
    } rows[] = {
        {5, 12, 5},      // on time: one tick's five
        {7, 12, 5},      // a part of a tick counts for nothing
        {12, 12, 10},    // two ticks
        {60, 40, 40},    // twelve ticks: all forty waiting
        {1600, 40, 40},  // a stall of 1.6 s: the burst goes at once
        {1600, 56, 50},  // at most fifty in one pass; the rest on the next
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.gap_ms << " ms, " << r.waiting << " frames");
        Browser b;
        rtc_session_t *s = streaming(b);
        // The RTP packets sent (a sender report may go out beside them).
        auto frames_sent = [this] {
            size_t n = 0;
            for (const std::vector<uint8_t> &d : ice->sent) n += d.size() > 1 && !(d[1] >= 200 && d[1] <= 206);
            return n;
        };
        push(s, 0x65, 300, 1000, 2);
        for (int i = 1; i < r.waiting; ++i) push(s, 0x41, 300, 1000 + 10 * (uint64_t)i, 1);
        tick(s, r.gap_ms);
        EXPECT_EQ(frames_sent(), r.sent);
        // Nothing was dropped: the next passes on time send the rest, five
        // a tick.
        size_t total = frames_sent();
        while (total < (size_t)r.waiting) {
            tick(s, 5);
            ASSERT_EQ(frames_sent() - total, std::min<size_t>(5, (size_t)r.waiting - total));
            total = frames_sent();
        }
        close(s);
    }
}

TEST_F(P2pStream, AudioGoesOutWithItsClock) {
    Browser b;
    rtc_session_t *s = streaming(b);
    uint8_t pcm[160];
    memset(pcm, 0x11, sizeof pcm);
    kova_p2p_rtc_frame_t f{pcm, sizeof pcm, sizeof pcm, 0, 0, 0};
    ASSERT_EQ(rtc_media_push_frame(s, &f), 0);
    ASSERT_EQ(rtc_media_push_frame(s, &f), 0);
    tick(s, 5);
    ASSERT_EQ(ice->sent.size(), 2u);
    auto a0 = b.open(ice->sent[0]), a1 = b.open(ice->sent[1]);
    EXPECT_EQ(a0[1] & 0x7F, 0);
    EXPECT_EQ(load_be32(a0.data() + 8), kAudioSsrc);
    EXPECT_EQ(load_be32(a1.data() + 4) - load_be32(a0.data() + 4), 160u);
    EXPECT_EQ(load_be16(a1.data() + 2), (uint16_t)(load_be16(a0.data() + 2) + 1));
    EXPECT_EQ(s->media->audio_send_bytes, ice->sent[0].size() + ice->sent[1].size());
    close(s);
}

// Every audio frame size from none to one past the send pool's node:
// a frame the push takes reaches the browser whole; a frame it refuses is
// refused with an error and sends nothing. The packet record's own layout
// bounds what a node can hold, so no accepted frame may be longer.
TEST_F(P2pStream, EveryAudioSizeIsSentWholeOrRefused) {
    struct Codec {
        const char *name;
        int pt;
    } codecs[] = {{"PCMU", 0}};
    for (const Codec &c : codecs) {
        Browser b;
        rtc_session_t *s = streaming(b);
        uint32_t node = kova_p2p_memory_pool_node_size(s->media->audio_send->pool);
        uint32_t holds = node - (uint32_t)offsetof(rtc_packet, payload);
        uint32_t longest_taken = 0;
        bool refused_seen = false;
        std::vector<uint8_t> pcm(node + 1);
        for (uint32_t len = 0; len <= node + 1; ++len) {
            for (uint32_t i = 0; i < len; ++i) pcm[i] = (uint8_t)(i * 7 + len);
            kova_p2p_rtc_frame_t f{pcm.data(), len, len, 0, 0, 0};
            int r = rtc_media_push_frame(s, &f);
            size_t before = ice->sent.size();
            tick(s);
            if (r != 0) {
                EXPECT_LT(r, 0) << c.name << " " << len;
                EXPECT_EQ(ice->sent.size(), before) << c.name << " " << len;
                refused_seen = len > 0;  // an empty frame has nothing to carry
                continue;
            }
            // Once a size is refused, every longer one is too.
            EXPECT_FALSE(refused_seen) << c.name << " " << len;
            EXPECT_GT(len, 0u) << c.name << ": an empty frame taken";
            ASSERT_EQ(ice->sent.size(), before + 1) << c.name << " " << len;
            std::vector<uint8_t> rtp = b.open(ice->sent.back());
            ASSERT_EQ(rtp.size(), KOVA_P2P_RTP_HDR_LEN + len) << c.name << " " << len;
            EXPECT_EQ(rtp[1] & 0x7F, c.pt) << c.name;
            EXPECT_EQ(memcmp(rtp.data() + KOVA_P2P_RTP_HDR_LEN, pcm.data(), len), 0) << c.name << " " << len;
            longest_taken = len;
        }
        EXPECT_TRUE(refused_seen) << c.name;
        EXPECT_LE(longest_taken, holds) << c.name;
        // 40 ms of PCMU at 8 kHz fits a packet.
        EXPECT_GE(longest_taken, 320u) << c.name;
        EXPECT_EQ(s->media->audio_frames_written, longest_taken) << c.name;
        close(s);
    }
}

// A browser cannot use the proprietary relays: for a browser session only
// ICE carries media, so losing ICE fails it whatever relay is up.
TEST_F(P2pStream, KeepAliveLossGivesSixUnlessAMediaPathIsUp) {
    struct Row {
        bool webrtc;
        int ice, udp, tcp;
        int state;
    } rows[] = {
        {true, -1, -1, -1, FAILED}, {true, -1, 1, -1, FAILED}, {true, -1, -1, 2, FAILED},
        {true, 1, -1, -1, STREAM},  {false, -1, -1, -1, FAILED}, {false, -1, -1, 1, STREAM},
        {false, -1, 2, -1, STREAM},
    };
    for (const Row &r : rows) {
        Browser b;
        rtc_session_t *s = r.webrtc ? streaming(b) : make(false);
        if (!r.webrtc) {
            s->state = STREAM;
            s->entered = 0;
            tick(s);
        }
        s->ice_state = r.ice;
        s->udp_state = r.udp;
        s->tcp_state = r.tcp;
        tick(s, 5);
        EXPECT_EQ(s->state, r.state) << r.webrtc << " " << r.ice << r.udp << r.tcp;
        if (r.state == FAILED) {
            EXPECT_EQ(s->close_reason, 6);
        }
        close(s);
    }
}

TEST_F(P2pStream, ReportEveryFiveSecondsOnMqtt) {
    Browser b;
    rtc_session_t *s = streaming(b);
    tick(s, 4999);
    char buf[8192];
    uint32_t len = sizeof buf;
    EXPECT_EQ(kova_p2p_msg_queue_try_get(ctx->mqtt_q, nullptr, buf, &len), 0);
    tick(s, 1);
    len = sizeof buf;
    int n = kova_p2p_msg_queue_try_get(ctx->mqtt_q, nullptr, buf, &len);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, (size_t)n).find("\"type\":\"report\""), std::string::npos);
    EXPECT_NE(std::string(buf, (size_t)n).find("\"connection_time_ms\":5000"), std::string::npos);
    // Reports are neither recorded nor resent.
    EXPECT_EQ(cJSON_GetArraySize(s->sig_out), 0);
    close(s);
}

/* ---- DTLS state ---- */

struct DtlsPeer {
    kova_p2p_msg_queue *q = kova_p2p_msg_queue_create();
    rtc_dtls_t *d = nullptr;
    rtc_session_t *s = nullptr;
    mbedtls_entropy_context ent;
    mbedtls_ctr_drbg_context drbg;
    kova_p2p_dtls_identity id;
    explicit DtlsPeer(int is_client = 0) {
        mbedtls_entropy_init(&ent);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &ent, nullptr, 0);
        EXPECT_EQ(kova_p2p_dtls_identity_make(&id), 0);
        d = rtc_dtls_create(&id, is_client, &drbg, send, this, q);
    }
    ~DtlsPeer() {
        rtc_dtls_destroy(d);
        kova_p2p_msg_queue_destroy(q);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&ent);
    }
    static int send(void *u, const uint8_t *data, size_t len) {
        auto *p = static_cast<DtlsPeer *>(u);
        rtc_media_on_packet(p->s, data, (int)len);
        return (int)len;
    }
};

struct P2pDtls : P2pStream {
    DtlsPeer peer;
    size_t delivered = 0;
    // Runs the session and the peer until the session leaves the DTLS state.
    void run(rtc_session_t *s, int rounds = 400) {
        for (int i = 0; i < rounds && s->state == DTLS_SRTP_KEY_NEGO; ++i) {
            tick(s, 1);
            for (; delivered < ice->sent.size(); ++delivered)
                kova_p2p_msg_queue_put(peer.q, 0, ice->sent[delivered].data(), (uint32_t)ice->sent[delivered].size());
            rtc_dtls_step(peer.d);
        }
    }
    // with: a peer of the test's own (default: the fixture's); role: the
    // station's in the answer (passive when the offer took "active").
    rtc_session_t *negotiating(const char *peer_fp, DtlsPeer *with = nullptr,
                               uint32_t role = KOVA_P2P_SDP_ROLE_ACTIVE) {
        DtlsPeer &pr = with ? *with : peer;
        kova_p2p_dtls_identity mine;
        EXPECT_EQ(kova_p2p_dtls_identity_make(&mine), 0);
        kova_p2p_dtls_identity_cache_set(&mine);
        // The station is the DTLS client when it answers (the peer's server).
        rtc_session_t *s = make(true, !rtc_dtls_is_client(pr.d));
        describe(s, true);
        s->local_sdp.dtls_role = role;
        pr.s = s;
        EXPECT_EQ(rtc_dtls_init(s), 0);
        EXPECT_STREQ(s->local_sdp.fingerprint, mine.fingerprint);
        rtc_dtls_set_remote_fingerprint(pr.d, mine.fingerprint);
        snprintf(s->remote_sdp.fingerprint, sizeof s->remote_sdp.fingerprint, "%s", peer_fp);
        s->state = DTLS_SRTP_KEY_NEGO;
        s->entered = 0;
        return s;
    }
};

TEST_F(P2pDtls, HandshakeKeysTheStreamBothWays) {
    rtc_session_t *s = negotiating(peer.id.fingerprint);
    run(s);
    ASSERT_EQ(s->state, STREAM);
    EXPECT_EQ(s->dtls_result, 1);
    EXPECT_TRUE(rtc_dtls_verified(peer.d));
    uint8_t km[RTC_DTLS_KEYING_LEN];
    ASSERT_EQ(rtc_dtls_export_srtp(peer.d, km), 0);
    // The peer, DTLS server, reads what the station sends with the client's half.
    uint8_t in[RTC_SRTP_KEY_LEN], out[RTC_SRTP_KEY_LEN];
    rtc_dtls_split_srtp_keys(km, 0, in, out);
    EXPECT_EQ(0, memcmp(in, s->media->key_out, sizeof in));
    EXPECT_EQ(0, memcmp(out, s->media->key_in, sizeof out));
    size_t before = ice->sent.size();
    uint8_t pcm[160] = {1};
    kova_p2p_rtc_frame_t f{pcm, sizeof pcm, sizeof pcm, 0, 0, 0};
    ASSERT_EQ(rtc_media_push_frame(s, &f), 0);
    tick(s, 5);
    ASSERT_EQ(ice->sent.size(), before + 1);
    srtp_t rx;
    srtp_policy_t p = policy(in, true, 0);
    ASSERT_EQ(srtp_create(&rx, &p), srtp_err_status_ok);
    std::vector<uint8_t> d = ice->sent.back();
    int len = (int)d.size();
    EXPECT_EQ(srtp_unprotect(rx, d.data(), &len), srtp_err_status_ok);
    EXPECT_EQ(len, 12 + 160);
    srtp_dealloc(rx);
    close(s);
}

// After the handshake the station still reads DTLS: the peer's
// close_notify ends the session as a close by the peer.
TEST_F(P2pDtls, ThePeersCloseNotifyEndsTheSession) {
    rtc_session_t *s = negotiating(peer.id.fingerprint);
    run(s);
    ASSERT_EQ(s->state, STREAM);
    tick(s, 5);
    ASSERT_EQ(s->state, STREAM);
    ASSERT_EQ(rtc_dtls_close_notify(peer.d), 0);
    tick(s, 5);
    EXPECT_EQ(s->state, FAILED);
    EXPECT_EQ(s->close_reason, 5);
    close(s);
}

// The station as DTLS server sends the last flight; when it is lost the
// client sends its own last flight again, and the station, already
// streaming, answers it with its last flight, so the client completes.
TEST_F(P2pDtls, ALostLastFlightIsSentAgainByTheServer) {
    DtlsPeer client(1);
    rtc_session_t *s = negotiating(client.id.fingerprint, &client);
    ASSERT_FALSE(rtc_dtls_is_client(s->media->dtls));
    size_t given = 0;
    auto hand_over = [&] {
        for (; given < ice->sent.size(); ++given)
            kova_p2p_msg_queue_put(client.q, 0, ice->sent[given].data(), (uint32_t)ice->sent[given].size());
    };
    rtc_dtls_step(client.d);  // ClientHello
    for (int i = 0; i < 400 && s->state == DTLS_SRTP_KEY_NEGO; ++i) {
        size_t before = ice->sent.size();
        tick(s, 1);
        if (s->state == STREAM) {
            given = ice->sent.size();  // the flight that finished the handshake is lost
            EXPECT_GT(given, before);
            break;
        }
        hand_over();
        rtc_dtls_step(client.d);
    }
    ASSERT_EQ(s->state, STREAM);
    // The client's retransmission timer (first after one second) sends its
    // last flight again.
    int r = MBEDTLS_ERR_SSL_WANT_READ;
    for (int i = 0; i < 100 && r == MBEDTLS_ERR_SSL_WANT_READ; ++i) {
        tick(s, 100);
        hand_over();
        r = rtc_dtls_step(client.d);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(s->state, STREAM);
    close(s);
}

// An offer with "a=setup:active" makes the station passive: the DTLS
// server, its keys split the other way.
TEST_F(P2pDtls, APassiveAnswerMakesTheStationTheServer) {
    rtc_dtls_destroy(peer.d);
    peer.d = rtc_dtls_create(&peer.id, 1, &peer.drbg, DtlsPeer::send, &peer, peer.q);
    rtc_session_t *s = negotiating(peer.id.fingerprint, nullptr, KOVA_P2P_SDP_ROLE_PASSIVE);
    EXPECT_EQ(rtc_dtls_is_client(s->media->dtls), 0);
    run(s);
    ASSERT_EQ(s->state, STREAM);
    uint8_t km[RTC_DTLS_KEYING_LEN];
    ASSERT_EQ(rtc_dtls_export_srtp(peer.d, km), 0);
    uint8_t in[RTC_SRTP_KEY_LEN], out[RTC_SRTP_KEY_LEN];
    rtc_dtls_split_srtp_keys(km, 1, in, out);  // the peer is the client now
    EXPECT_EQ(0, memcmp(in, s->media->key_out, sizeof in));
    EXPECT_EQ(0, memcmp(out, s->media->key_in, sizeof out));
    close(s);
}

TEST_F(P2pDtls, FingerprintCases) {
    enum { kUpper, kCut, kOther, kEmpty };
    struct Row {
        int fp;
        int state, reason;
    } rows[] = {
        {kUpper, STREAM, 0},
        {kCut, FAILED, 9},
        {kOther, FAILED, 9},
        {kEmpty, FAILED, 9},
    };
    for (auto &r : rows) {
        DtlsPeer fresh;
        std::string good = fresh.id.fingerprint, fp;
        if (r.fp == kUpper) {
            fp = good;
            for (size_t i = 8; i < fp.size(); ++i) fp[i] = (char)toupper(fp[i]);
        } else if (r.fp == kCut) {
            fp = good.substr(0, 30);
        } else if (r.fp == kOther) {
            fp = peer.id.fingerprint;
        }
        std::swap(peer.d, fresh.d);
        std::swap(peer.q, fresh.q);
        delivered = 0;
        rtc_session_t *s = negotiating(fp.c_str());
        fresh.s = s;
        peer.s = s;
        run(s);
        EXPECT_EQ(s->state, r.state) << fp;
        EXPECT_EQ(s->close_reason, r.reason) << fp;
        close(s);
        std::swap(peer.d, fresh.d);
        std::swap(peer.q, fresh.q);
    }
}

TEST_F(P2pDtls, SilenceForFifteenSecondsGivesTwo) {
    rtc_session_t *s = negotiating(peer.id.fingerprint);
    tick(s);
    EXPECT_EQ(s->state, DTLS_SRTP_KEY_NEGO);
    EXPECT_FALSE(ice->sent.empty());  // the ClientHello left on the ICE path
    tick(s, 14999);
    EXPECT_EQ(s->state, DTLS_SRTP_KEY_NEGO);
    tick(s, 1);
    EXPECT_EQ(s->state, FAILED);
    EXPECT_EQ(s->close_reason, 2);
    close(s);
}

TEST_F(P2pDtls, FreshIdentityReplacesTheCacheAndAnEmptyQueueUsesIt) {
    kova_p2p_dtls_identity cached, fresh;
    ASSERT_EQ(kova_p2p_dtls_identity_make(&cached), 0);
    ASSERT_EQ(kova_p2p_dtls_identity_make(&fresh), 0);
    kova_p2p_dtls_identity_cache_set(&cached);
    ASSERT_GT(kova_p2p_msg_queue_put(ctx->identity_q, TOPIC_IDENTITY, &fresh, sizeof fresh), 0);
    rtc_session_t *a = make();
    FakeIce *ia = ice;
    ASSERT_EQ(rtc_dtls_init(a), 0);
    EXPECT_STREQ(a->local_sdp.fingerprint, fresh.fingerprint);
    rtc_session_t *b = make();
    ASSERT_EQ(rtc_dtls_init(b), 0);
    EXPECT_STREQ(b->local_sdp.fingerprint, fresh.fingerprint);  // the cache now holds it
    kova_p2p_dtls_identity now;
    ASSERT_EQ(kova_p2p_dtls_identity_cache_get(&now), 0);
    EXPECT_STREQ(now.fingerprint, fresh.fingerprint);
    close(b);
    ice = ia;
    close(a);
}

/* A DTLS server that knows nothing of SRTP: plain mbedTLS, no use_srtp. */
struct PlainDtlsServer {
    kova_p2p_dtls_identity id;
    mbedtls_entropy_context ent;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_x509_crt crt;
    mbedtls_pk_context key;
    mbedtls_timing_delay_context timer;
    kova_p2p_msg_queue *q = kova_p2p_msg_queue_create();
    rtc_session_t *s = nullptr;
    PlainDtlsServer() {
        EXPECT_EQ(kova_p2p_dtls_identity_make(&id), 0);
        mbedtls_entropy_init(&ent);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &ent, nullptr, 0);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_init(&ssl);
        mbedtls_x509_crt_init(&crt);
        mbedtls_pk_init(&key);
        EXPECT_EQ(mbedtls_x509_crt_parse(&crt, reinterpret_cast<const uint8_t *>(id.cert), id.cert_len), 0);
        EXPECT_EQ(mbedtls_pk_parse_key(&key, reinterpret_cast<const uint8_t *>(id.key), id.key_len, nullptr, 0), 0);
        mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_dtls_cookies(&conf, nullptr, nullptr, nullptr);
        mbedtls_ssl_conf_own_cert(&conf, &crt, &key);
        mbedtls_ssl_setup(&ssl, &conf);
        mbedtls_ssl_set_timer_cb(&ssl, &timer, mbedtls_timing_set_delay, mbedtls_timing_get_delay);
        mbedtls_ssl_set_bio(
            &ssl, this,
            [](void *u, const unsigned char *b, size_t n) {
                rtc_media_on_packet(static_cast<PlainDtlsServer *>(u)->s, b, (int)n);
                return (int)n;
            },
            [](void *u, unsigned char *b, size_t n) {
                uint32_t len = (uint32_t)n;
                int r = kova_p2p_msg_queue_try_get(static_cast<PlainDtlsServer *>(u)->q, nullptr, b, &len);
                return r > 0 ? r : MBEDTLS_ERR_SSL_WANT_READ;
            },
            nullptr);
    }
    ~PlainDtlsServer() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_x509_crt_free(&crt);
        mbedtls_pk_free(&key);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&ent);
        kova_p2p_msg_queue_destroy(q);
    }
};

TEST_F(P2pStream, HandshakeWithoutSrtpNeverReachesStream) {
    PlainDtlsServer srv;
    kova_p2p_dtls_identity mine;
    ASSERT_EQ(kova_p2p_dtls_identity_make(&mine), 0);
    kova_p2p_dtls_identity_cache_set(&mine);
    rtc_session_t *s = make();
    describe(s, true);
    srv.s = s;
    ASSERT_EQ(rtc_dtls_init(s), 0);
    kova_p2p_sdp_set_fingerprint(&s->remote_sdp, srv.id.fingerprint);
    s->state = DTLS_SRTP_KEY_NEGO;
    s->entered = 0;
    size_t delivered = 0;
    bool server_done = false;
    for (int i = 0; i < 400 && s->state == DTLS_SRTP_KEY_NEGO; ++i) {
        tick(s, 1);
        for (; delivered < ice->sent.size(); ++delivered)
            kova_p2p_msg_queue_put(srv.q, 0, ice->sent[delivered].data(), (uint32_t)ice->sent[delivered].size());
        server_done = server_done || mbedtls_ssl_handshake(&srv.ssl) == 0;
    }
    EXPECT_TRUE(server_done);  // DTLS itself completed
    EXPECT_EQ(s->state, FAILED);
    EXPECT_EQ(s->close_reason, 2);
    EXPECT_EQ(s->media->srtp_created, 0u);
    EXPECT_EQ(s->t_stream, 0u);
    close(s);
}

TEST_F(P2pStream, NoPacketIsProtectedWithoutRoomForItsTag) {
    Browser b;
    rtc_session_t *s = streaming(b, false);
    rtc_media_t *m = s->media;
    kova_p2p_memory_pool *pool = m->video->packet_pool;
    uint32_t room = kova_p2p_memory_pool_node_size(pool) - RTC_PACKET_OVERHEAD;
    struct Row {
        uint32_t payload;
        bool sent;
    } rows[] = {{room - KOVA_P2P_RTP_HDR_LEN - RTC_SRTP_TRAILER_ROOM, true},
                {room - KOVA_P2P_RTP_HDR_LEN - RTC_SRTP_TRAILER_ROOM + 1, false},
                {room - KOVA_P2P_RTP_HDR_LEN, false}};
    for (const Row &r : rows) {
        auto *p = static_cast<rtc_packet *>(kova_p2p_memory_pool_allocate(pool));
        ASSERT_NE(p, nullptr);
        memset(p, 0, sizeof *p);
        p->capacity = kova_p2p_memory_pool_node_size(pool);
        p->payload_len = r.payload;
        memset(p->payload, 0x42, r.payload);
        size_t before = ice->sent.size();
        int n = rtc_send_rtp(s, 0, 1, p);
        EXPECT_EQ(n > 0, r.sent) << r.payload;
        EXPECT_EQ(ice->sent.size(), before + (r.sent ? 1 : 0));
        if (r.sent) {
            EXPECT_EQ(b.open(ice->sent.back()).size(), KOVA_P2P_RTP_HDR_LEN + r.payload);
        }
        kova_p2p_memory_pool_free(p);
    }
    // A 40 ms PCMU frame from the audio send pool goes out whole.
    auto *a = static_cast<rtc_packet *>(kova_p2p_memory_pool_allocate(m->audio_send->pool));
    ASSERT_NE(a, nullptr);
    memset(a, 0, sizeof *a);
    a->capacity = kova_p2p_memory_pool_node_size(m->audio_send->pool);
    a->payload_len = 320;
    memset(a->payload, 0xff, 320);
    EXPECT_GT(rtc_send_rtp(s, 0, 0, a), 0);
    kova_p2p_memory_pool_free(a);
    close(s);
}

TEST_F(P2pStream, CompoundRtcpWalk) {
    auto be = [](std::vector<uint8_t> &v, uint32_t x) {
        for (int i = 3; i >= 0; --i) v.push_back((uint8_t)(x >> (8 * i)));
    };
    auto nack = [&](uint8_t fmt, uint32_t media, uint16_t pid) {
        std::vector<uint8_t> p = {(uint8_t)(0x80 | fmt), 205, 0, 3};
        be(p, 1);
        be(p, media);
        be(p, (uint32_t)pid << 16);
        return p;
    };
    auto sr = [&]() {
        std::vector<uint8_t> p = {0x80, 200, 0, 6};
        for (int i = 0; i < 6; ++i) be(p, (uint32_t)i);
        return p;
    };
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<uint8_t> pli = {0x81, 206, 0, 2};
    be(pli, 1);
    be(pli, kVideoSsrc);
    std::vector<uint8_t> unknown = {0x80, 210, 0, 0};
    std::vector<uint8_t> bad_len = {0x81, 205, 0, 9, 0, 0, 0, 1};
    Browser b;
    rtc_session_t *s = streaming(b);
    push(s, 0x65, 600, 1000, 2);
    tick(s);
    uint16_t seq = load_be16(b.open(ice->sent.at(0)).data() + 2);
    struct Case {
        const char *what;
        std::vector<uint8_t> pkt;
        uint64_t handled;
    } cases[] = {
        {"sender report then NACK", cat(sr(), nack(1, kVideoSsrc, seq)), 1},
        {"PLI, unknown type, then NACK", cat(cat(pli, unknown), nack(1, kVideoSsrc, (uint16_t)(seq + 100))), 1},
        {"NACK then a length past the end", cat(nack(1, kVideoSsrc, (uint16_t)(seq + 101)), bad_len), 1},
        {"a length past the end stops the walk", cat(bad_len, nack(1, kVideoSsrc, seq)), 0},
        {"transport feedback of another format", nack(3, kVideoSsrc, seq), 0},
        {"NACK for the audio stream", nack(1, kAudioSsrc, seq), 0},
    };
    rtc_media_t *m = s->media;
    for (auto &c : cases) {
        uint64_t before = m->nack_success + m->nack_not_found + m->nack_time_limited + m->nack_budget_limited;
        auto p = b.rtcp(c.pkt);
        clock.advance_ms(400);
        rtc_media_on_packet(s, p.data(), (int)p.size());
        tick(s);
        uint64_t after = m->nack_success + m->nack_not_found + m->nack_time_limited + m->nack_budget_limited;
        EXPECT_EQ(after - before, c.handled) << c.what;
    }
    // Garbage that does not unprotect changes nothing.
    std::vector<uint8_t> junk = cat(sr(), std::vector<uint8_t>(20, 0xEE));
    rtc_media_on_packet(s, junk.data(), (int)junk.size());
    tick(s);
    EXPECT_EQ(m->nack_success, 1u);
    EXPECT_EQ(s->state, STREAM);
    close(s);
}

}  // namespace

namespace {

// Pictures pushed in one burst (equal presentation times, or a time that
// goes back) still get distinct timestamps, strictly increasing; otherwise
// they are the presentation times at 90 kHz.
TEST_F(P2pStream, EveryPictureHasItsOwnIncreasingTimestamp) {
    Browser b;
    rtc_session_t *s = streaming(b);
    const uint64_t pts_us[] = {1000000, 1040000, 1040000, 1040010, 1020000, 1120000};
    push_us(s, 0x65, 300, pts_us[0], 2);
    for (size_t i = 1; i < sizeof pts_us / sizeof pts_us[0]; ++i) push_us(s, 0x41, 300, pts_us[i], 1);
    tick(s, 5);
    tick(s, 5);
    std::vector<uint32_t> ts;
    for (auto &p : opened(b))
        if ((p[1] & 0x7F) == 96) ts.push_back(load_be32(p.data() + 4));
    ASSERT_EQ(ts.size(), 6u);
    EXPECT_EQ(ts[1] - ts[0], 3600u);
    EXPECT_EQ(ts[2] - ts[1], 1u);
    EXPECT_EQ(ts[3] - ts[2], 1u);  // 10 us is less than a tick
    EXPECT_EQ(ts[4] - ts[3], 1u);  // back in time
    EXPECT_EQ(ts[5] - ts[0], 120u * 90);
    close(s);
}

// The audio clock counts samples (one PCMU byte each); a gap in capture
// leaves a gap in the timestamps, and the marker bit is set only on the
// first packet of a talk spurt.
TEST_F(P2pStream, AudioClockCountsSamplesAndMarksTalkSpurts) {
    Browser b;
    rtc_session_t *s = streaming(b);
    // 40 ms frames; capture jitter of a few ms is no gap; 280 ms missing is.
    // The frame after the gap lies at its capture time and starts a spurt.
    const uint64_t pts_ms[] = {0, 43, 80, 118, 400, 440};
    const uint32_t want_step[] = {0, 320, 320, 320, 2240, 320};
    const int want_marker[] = {1, 0, 0, 0, 1, 0};
    for (uint64_t p : pts_ms) push_us(s, 0x55, 320, 5000000 + p * 1000, 0);
    tick(s, 5);
    std::vector<std::vector<uint8_t>> got;
    for (auto &p : opened(b))
        if ((p[1] & 0x7F) == 0) got.push_back(p);
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ((got[i][1] & 0x80) != 0, want_marker[i] != 0) << i;
        if (i) {
            EXPECT_EQ(load_be32(got[i].data() + 4) - load_be32(got[i - 1].data() + 4), want_step[i]) << i;
        }
    }
    // An answer that only receives audio (to a "sendonly" offer) sends none.
    size_t sent = ice->sent.size();
    s->local_sdp.audio_direction = KOVA_P2P_SDP_DIR_RECVONLY;
    push_us(s, 0x55, 320, 5480000, 0);
    tick(s, 5);
    EXPECT_EQ(ice->sent.size(), sent);
    close(s);
}

struct Sr {
    uint64_t at_ms;  // fake wall clock when sent
    uint32_t ssrc, ntp_sec, ntp_frac, rtp, packets, octets;
    bool cname;
};

// RFC 3550 6.2: sender reports at least 5 s apart on average (the first
// at half of that), each interval spread over 0.5 to 1.5 times and divided
// by e - 3/2; each report pairs the wall clock with the stream's own RTP
// clock, and carries the CNAME.
TEST_F(P2pStream, SenderReportsAtTheRtcpIntervalMatchTheMediaClock) {
    Browser b;
    rtc_session_t *s = streaming(b);
    snprintf(s->local_sdp.cname, sizeof s->local_sdp.cname, "station-cname");
    const uint64_t start_wall_ms = board_wall_ms();
    std::vector<Sr> srs;
    uint32_t video_ts0 = 0, audio_ts0 = 0;
    uint64_t video_at = 0, audio_at = 0;
    size_t seen = 0;
    for (int step = 0; step < 3000; ++step) {  // 30 s in 10 ms ticks, a picture every 40 ms
        feed_and_tick(s, step, 7000000);
        for (auto &p : opened(b, seen)) {
            if (p[1] == 200) {
                ASSERT_GE(p.size(), 28u);
                Sr r{board_wall_ms(), load_be32(p.data() + 4), load_be32(p.data() + 8), load_be32(p.data() + 12),
                     load_be32(p.data() + 16), load_be32(p.data() + 20), load_be32(p.data() + 24),
                     p.size() >= 28 + 8 + 15 && p[29] == 202 && memcmp(p.data() + 38, "station-cname", 13) == 0};
                srs.push_back(r);
            } else if ((p[1] & 0x7F) == 96 && !video_at) {
                video_ts0 = load_be32(p.data() + 4);
                video_at = board_wall_ms();
            } else if ((p[1] & 0x7F) == 0 && !audio_at) {
                audio_ts0 = load_be32(p.data() + 4);
                audio_at = board_wall_ms();
            }
        }
        seen = ice->sent.size();
    }
    std::vector<uint64_t> video_sr_ms;
    for (const Sr &r : srs) {
        SCOPED_TRACE(r.at_ms);
        EXPECT_TRUE(r.cname);
        ASSERT_TRUE(r.ssrc == kVideoSsrc || r.ssrc == kAudioSsrc);
        bool video = r.ssrc == kVideoSsrc;
        // NTP seconds since 1900 of the wall clock at sending.
        uint64_t ntp_ms = ((uint64_t)r.ntp_sec - 2208988800u) * 1000 + (((uint64_t)r.ntp_frac * 1000) >> 32);
        EXPECT_LE(ntp_ms <= r.at_ms ? r.at_ms - ntp_ms : ntp_ms - r.at_ms, 1u);
        // The RTP time of that moment on the stream's clock: its first
        // packet's timestamp plus the time since, at 90 or 8 kHz.
        uint32_t rate = video ? 90 : 8;
        uint32_t want = (video ? video_ts0 : audio_ts0) + (uint32_t)((r.at_ms - (video ? video_at : audio_at)) * rate);
        EXPECT_LE((int32_t)(r.rtp - want) < 0 ? want - r.rtp : r.rtp - want, 10 * rate);  // one tick of 10 ms
        EXPECT_GT(r.packets, 0u);
        EXPECT_GT(r.octets, r.packets * 100);
        if (video) video_sr_ms.push_back(r.at_ms);
    }
    ASSERT_GE(video_sr_ms.size(), 5u);
    EXPECT_GE(video_sr_ms[0] - start_wall_ms, 1026u);
    EXPECT_LE(video_sr_ms[0] - start_wall_ms, 3079u + 10);
    for (size_t i = 1; i < video_sr_ms.size(); ++i) {
        EXPECT_GE(video_sr_ms[i] - video_sr_ms[i - 1], 2052u) << i;
        EXPECT_LE(video_sr_ms[i] - video_sr_ms[i - 1], 6157u + 10) << i;
    }
    EXPECT_EQ(srs.size(), 2 * video_sr_ms.size());
    close(s);
}

// A station whose clock runs in local time (UTC+8, UTC-5; the time
// service keeps its offset to UTC and the session server hands it to the
// transport): each sender report's NTP time is UTC all the same.
TEST_F(P2pStream, SenderReportsCarryUtcWhateverTheStationsZone) {
    kova_p2p_rtc_set_utc_offset_cb(uni_time_get_device_offset_ms);
    const struct {
        const char *what;
        int64_t zone_s;
    } rows[] = {{"UTC+8", 8 * 3600}, {"UTC-5", -5 * 3600}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // UTC from the cloud, then the device clock set to local time (both
        // in whole seconds, as the time service keeps them).
        if (board_wall_ms() % 1000) clock.advance_ms(1000 - board_wall_ms() % 1000);
        const uint64_t local_ms = board_wall_ms();
        ASSERT_EQ(uni_time_set_posix((uint32_t)((int64_t)local_ms / 1000 - r.zone_s), 1), OPRT_OK);
        ASSERT_EQ(uni_time_set_device_ms(local_ms), OPRT_OK);
        ASSERT_EQ(uni_time_get_device_offset_ms(), r.zone_s * 1000);
        Browser b;
        rtc_session_t *s = streaming(b);
        size_t seen = 0, reports = 0;
        for (int step = 0; step < 1000 && reports < 2; ++step) {  // the first reports come within 3.1 s
            feed_and_tick(s, step, 9000000);
            for (auto &p : opened(b, seen)) {
                if (p[1] != 200) continue;
                ASSERT_GE(p.size(), 28u);
                ++reports;
                const int64_t ntp_ms = ((int64_t)load_be32(p.data() + 8) - 2208988800ll) * 1000 +
                                       (int64_t)(((uint64_t)load_be32(p.data() + 12) * 1000) >> 32);
                const int64_t utc_ms = (int64_t)board_wall_ms() - r.zone_s * 1000;
                EXPECT_LE(std::llabs(ntp_ms - utc_ms), 1) << "NTP time " << ntp_ms << " ms, UTC " << utc_ms << " ms";
            }
            seen = ice->sent.size();
        }
        EXPECT_EQ(reports, 2u);
        close(s);
    }
    // The station's clock back at UTC for the tests after this one.
    if (board_wall_ms() % 1000) clock.advance_ms(1000 - board_wall_ms() % 1000);
    ASSERT_EQ(uni_time_set_posix((uint32_t)(board_wall_ms() / 1000), 1), OPRT_OK);
    ASSERT_EQ(uni_time_set_device_ms(board_wall_ms()), OPRT_OK);
    ASSERT_EQ(uni_time_get_device_offset_ms(), 0);
    kova_p2p_rtc_set_utc_offset_cb(nullptr);
}

// A capture source that stalls for a second and then hands over what it
// held at once, its frames stamped with their capture times or, as a
// source that stamps at hand-over does, with the time of the burst: what
// goes out keeps every packet's RTP time within a frame of its capture (on
// both streams), and every sender report maps each packet sent before it
// to its capture within 50 ms, so a receiver keeps picture and sound in
// step. Audio stamped at hand-over cannot tell the stall from a gap in
// capture: its first late frame moves the timestamps on by the stall, the
// rest follow it sample by sample, none is dropped, and the reports map
// the audio sent since to its stamps.
TEST_F(P2pStream, AStalledSourceKeepsTheSentStreamsAtCapture) {
    for (bool at_burst : {false, true}) {
        SCOPED_TRACE(at_burst ? "stamped at hand-over" : "stamped at capture");
        Browser b;
        rtc_session_t *s = streaming(b);
        const uint64_t start_wall_us = board_wall_ns() / 1000;
        const int64_t burst_ms = (int64_t)(start_wall_us / 1000) + 3000;
        std::vector<int64_t> stamp_ms;  // by frame index, wall ms
        std::vector<uint32_t> held;
        auto push_frame = [&](uint32_t idx, uint32_t type) {
            const uint64_t pts = (uint64_t)stamp_ms[idx] * 1000;
            std::vector<uint8_t> f = type ? h264_frame(type == 2 ? 0x65 : 0x41, 300, (uint8_t)idx)
                                          : std::vector<uint8_t>(320, (uint8_t)idx);
            kova_p2p_rtc_frame_t fr{f.data(), (uint32_t)f.size(), (uint32_t)f.size(), pts, pts, type};
            ASSERT_EQ(rtc_media_push_frame(s, &fr), 0);
        };
        struct Sent {
            int64_t stamp_ms;
            uint32_t ts;
        };
        std::vector<Sent> sent[2];  // audio, video
        size_t seen = 0, reports[2] = {0, 0};
        for (uint32_t t = 0; t < 12000; t += 10) {
            if (t % 40 == 0) {
                const uint32_t idx = t / 40;
                const bool stalled = t >= 2000 && t < 3000;
                stamp_ms.push_back((int64_t)(start_wall_us / 1000) + (stalled && at_burst ? 3000 : t));
                if (stalled) {
                    held.push_back(idx);
                } else {
                    for (uint32_t h : held) {
                        push_frame(h, 1);
                        push_frame(h, 0);
                    }
                    held.clear();
                    push_frame(idx, idx == 0 ? 2 : 1);
                    push_frame(idx, 0);
                }
            }
            tick(s, 10);
            for (auto &p : opened(b, seen)) {
                ASSERT_GT(p.size(), 12u);
                if (p[1] == 200) {
                    const bool video = load_be32(p.data() + 4) == kVideoSsrc;
                    const int64_t ntp_ms = ((int64_t)load_be32(p.data() + 8) - 2208988800ll) * 1000 +
                                           (int64_t)(((uint64_t)load_be32(p.data() + 12) * 1000) >> 32);
                    const uint32_t rtp = load_be32(p.data() + 16), rate = video ? 90 : 8;
                    ++reports[video];
                    for (const Sent &x : sent[video]) {
                        if (!video && at_burst && x.stamp_ms <= burst_ms) continue;
                        const int64_t at_ms = ntp_ms - (int64_t)(int32_t)(rtp - x.ts) / rate;
                        EXPECT_NEAR((double)at_ms, (double)x.stamp_ms, 50.0)
                            << (video ? "video" : "audio") << " report at " << t << " ms";
                    }
                    continue;
                }
                const int pt = p[1] & 0x7F;
                if (pt != 0 && pt != 96) continue;
                const bool video = pt == 96;
                const uint32_t idx = video ? p.back() : p[12];
                // The index wraps at 256 frames (10.24 s): the latest one.
                uint32_t frame = idx;
                while (frame + 256 < stamp_ms.size()) frame += 256;
                sent[video].push_back({stamp_ms[frame], load_be32(p.data() + 4)});
                const Sent &first = sent[video].front(), &last = sent[video].back();
                const int64_t ts_ms = (int64_t)(int32_t)(last.ts - first.ts) / (video ? 90 : 8);
                if (!video && at_burst) {
                    // Sample by sample, but for the stall's length at its first frame.
                    const size_t n = sent[0].size();
                    if (n > 1) {
                        EXPECT_EQ(last.ts - sent[0][n - 2].ts, frame == 2000 / 40 ? 320u + 8u * 1000u : 320u)
                            << "audio frame " << frame;
                    }
                    continue;
                }
                EXPECT_NEAR((double)ts_ms, (double)(last.stamp_ms - first.stamp_ms), 40.0)
                    << (video ? "video" : "audio") << " frame " << frame;
            }
            seen = ice->sent.size();
        }
        EXPECT_GE(reports[0], 2u);
        EXPECT_GE(reports[1], 2u);
        // Both go out whole.
        EXPECT_EQ(sent[1].size(), stamp_ms.size());
        EXPECT_EQ(sent[0].size(), stamp_ms.size());
        close(s);
    }
}

std::vector<int> g_key_requests;

// A PLI or FIR for the video stream reaches the installed callback with the
// session's handle, at most once a second; feedback for another stream
// does not.
TEST_F(P2pStream, PictureLossAsksForAKeyFrameAtMostOnceASecond) {
    Browser b;
    rtc_session_t *s = streaming(b);
    g_key_requests.clear();
    kova_p2p_rtc_set_key_frame_cb([](int handle) { g_key_requests.push_back(handle); });
    auto ssrc = [](std::vector<uint8_t> &p, uint32_t v) {
        for (int i = 3; i >= 0; --i) p.push_back((uint8_t)(v >> (8 * i)));
    };
    auto pli = [&](uint32_t media) { return b.pli(media); };
    auto fir = [&](uint32_t media) {
        std::vector<uint8_t> p = {0x84, 206, 0, 4};
        ssrc(p, kPeerAudio);
        ssrc(p, 0);
        ssrc(p, media);
        p.insert(p.end(), {7, 0, 0, 0});
        return b.rtcp(p);
    };
    struct Row {
        std::vector<uint8_t> packet;
        uint64_t after_ms;
        size_t requests;
    } rows[] = {
        {pli(kVideoSsrc), 0, 1},   {pli(kVideoSsrc), 500, 1}, {fir(kVideoSsrc), 400, 1},
        {fir(kVideoSsrc), 150, 2}, {pli(kAudioSsrc), 1500, 2}, {fir(kAudioSsrc), 0, 2},
        {pli(kVideoSsrc), 0, 3},
    };
    for (Row &r : rows) {
        clock.advance_ms(r.after_ms);
        rtc_media_on_packet(s, r.packet.data(), (int)r.packet.size());
        tick(s);
        EXPECT_EQ(g_key_requests.size(), r.requests);
    }
    for (int h : g_key_requests) EXPECT_EQ(h, s->handle);
    kova_p2p_rtc_set_key_frame_cb(nullptr);
    close(s);
}

// The encoder can be held for seconds on a busy device (its driver busy
// with the pictures of every channel, its threads waiting for the
// processor). The viewer's picture loss and the station's own dropped
// frames ask it for a key frame from the async task, never from the stream
// pass on the worker: while the encoder is held, the passes go on taking
// the viewer's talk and sending, and the requests reach the encoder once it
// is free, with the session's handle.
TEST_F(P2pStream, AHeldEncoderDoesNotHoldTheStreamPass) {
    static std::mutex encoder;  // held by the test: the encoder is busy
    static std::vector<int> asked;
    Browser b;
    rtc_session_t *s = streaming(b);
    kova_p2p_rtc_set_key_frame_cb([](int handle) {
        std::lock_guard<std::mutex> l(encoder);
        asked.push_back(handle);
    });
    asked.clear();
    std::unique_lock<std::mutex> held(encoder);
    std::promise<void> passes_done;
    std::future<void> done = passes_done.get_future();
    // The worker's passes: the peer's PLI, then frames dropped unsent (a
    // sender 2 s behind), each followed by the viewer's talk.
    std::thread worker([&] {
        std::vector<uint8_t> pli = b.pli(kVideoSsrc);
        rtc_media_on_packet(s, pli.data(), (int)pli.size());
        std::vector<uint8_t> talk = b.audio(kPeerAudio, 0, 1, 160);
        rtc_media_on_packet(s, talk.data(), (int)talk.size());
        rtc_session_run_state_machine(s);
        clock.advance_ms(1500);
        push(s, 0x65, 300, 1000, 2);
        push(s, 0x41, 300, 1040, 1);
        clock.advance_ms(2500);
        push(s, 0x41, 300, 3540, 1);
        talk = b.audio(kPeerAudio, 0, 2, 160);
        rtc_media_on_packet(s, talk.data(), (int)talk.size());
        rtc_session_run_state_machine(s);
        passes_done.set_value();
    });
    // Bounded: passes that wait for the encoder do not end while it is held.
    bool ended = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stream pass waited for the encoder";
    EXPECT_TRUE(asked.empty());
    held.unlock();
    worker.join();
    EXPECT_EQ(s->media->audio_recv_cnt, 2u);
    run_async();
    EXPECT_EQ(asked, (std::vector<int>{s->handle, s->handle}));
    kova_p2p_rtc_set_key_frame_cb(nullptr);
    close(s);
}

// A viewer's stream that starts asks the encoder for a key frame, within
// the same once-a-second limit as the peer's PLI: a start again or a PLI
// within the second asks nothing more.
TEST_F(P2pStream, AViewersStartAsksForAKeyFrameWithinThePliLimit) {
    Browser b;
    rtc_session_t *s = streaming(b);
    g_key_requests.clear();
    kova_p2p_rtc_set_key_frame_cb([](int handle) { g_key_requests.push_back(handle); });
    struct Row {
        bool pli;  // else the viewer's stream starts
        uint64_t after_ms;
        size_t requests;
    } rows[] = {{false, 0, 1}, {false, 300, 1}, {true, 300, 1}, {false, 450, 2}, {true, 1000, 3}};
    for (const Row &r : rows) {
        clock.advance_ms(r.after_ms);
        if (r.pli) {
            std::vector<uint8_t> p = b.pli(kVideoSsrc);
            rtc_media_on_packet(s, p.data(), (int)p.size());
        } else {
            EXPECT_EQ(rtc_stream_viewer_starts(s), 0);
        }
        tick(s);
        EXPECT_EQ(g_key_requests.size(), r.requests);
    }
    for (int h : g_key_requests) EXPECT_EQ(h, s->handle);
    kova_p2p_rtc_set_key_frame_cb(nullptr);
    close(s);
}

// A section the answer refused carries nothing and asks for nothing: a
// browser without H.264 (Firefox as it ships: video answered with port 0)
// gets its sound and no video packet, sender report or key-frame request
// (each would cost every other viewer and the recording a key frame), and
// the station's log holds no failed send; an offer without PCMU gets its
// picture and no audio. Pictures and sound are fed all the while, as the
// station's media threads do.
TEST_F(P2pStream, ARefusedSectionCarriesNothingAndAsksForNothing) {
    const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 109 0\r\na=mid:0\r\na=sendrecv\r\n"
                              "a=rtpmap:109 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\n";
    const std::string pcma = "m=audio 9 UDP/TLS/RTP/SAVPF 8\r\na=mid:0\r\na=sendrecv\r\na=rtpmap:8 PCMA/8000\r\n";
    const std::string vp8 = "m=video 9 UDP/TLS/RTP/SAVPF 120 121\r\na=mid:1\r\na=recvonly\r\n"
                            "a=rtpmap:120 VP8/90000\r\na=rtpmap:121 VP9/90000\r\n";
    const std::string h264 = "m=video 9 UDP/TLS/RTP/SAVPF 126\r\na=mid:1\r\na=recvonly\r\na=rtpmap:126 H264/90000\r\n"
                             "a=fmtp:126 packetization-mode=1;profile-level-id=42e01f\r\n";
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n";
    struct Row {
        const char *what;
        std::string offer;
        bool audio, video;  // served
    } rows[] = {
        {"video refused", head + audio + vp8, true, false},
        {"audio refused", head + pcma + h264, false, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Browser b;
        rtc_session_t *s = make();
        ASSERT_EQ(kova_p2p_sdp_parse(&s->remote_sdp, r.offer.c_str()), 0);
        ASSERT_EQ(kova_p2p_sdp_negotiate(&s->local_sdp, &s->remote_sdp, "offer"), 0);
        rtc_stream_take_sections(s);
        rtc_dtls_derive_srtp(s, b.km, 1);
        s->state = STREAM;
        s->entered = 0;
        g_key_requests.clear();
        kova_p2p_rtc_set_key_frame_cb([](int handle) { g_key_requests.push_back(handle); });
        kova_test::P2pLogCapture cap;
        rtc_session_run_state_machine(s);
        EXPECT_EQ(rtc_stream_viewer_starts(s), 0);
        // 6 s: longer than the list keeps unsent frames, past the first
        // sender reports.
        for (int step = 0; step < 600; ++step) feed_and_tick(s, step, 5000000);
        std::vector<uint8_t> pli = b.pli(s->local_sdp.video.ssrc);
        rtc_media_on_packet(s, pli.data(), (int)pli.size());
        tick(s);
        size_t audio_rtp = 0, video_rtp = 0, reports = 0;
        for (const std::vector<uint8_t> &d : opened(b)) {
            ASSERT_GE(d.size(), 12u);
            if (d[1] == 200) {
                reports++;
                EXPECT_EQ(load_be32(d.data() + 4), r.audio ? s->local_sdp.audio.ssrc : s->local_sdp.video.ssrc);
            } else {
                ((d[1] & 0x7F) == 0 ? audio_rtp : video_rtp)++;
            }
        }
        EXPECT_EQ(audio_rtp > 0, r.audio) << audio_rtp;
        EXPECT_EQ(video_rtp > 0, r.video) << video_rtp;
        EXPECT_GT(reports, 0u);
        // The served video's start and the PLI ask once each (a second apart
        // at least); a refused one never.
        EXPECT_EQ(g_key_requests.size(), r.video ? 2u : 0u);
        EXPECT_EQ(cap.count("failed"), 0u) << cap.text();
        EXPECT_EQ(cap.count("not protected"), 0u) << cap.text();
        kova_p2p_rtc_set_key_frame_cb(nullptr);
        close(s);
    }
}

// When the sender falls behind (frames 2 s old, or the packet pool short of
// its reserve) and frames that never went out are dropped, what goes out
// next starts with a key frame, never with a P frame whose reference was
// dropped, and the encoder is asked for a key frame at once.
TEST_F(P2pStream, UnsentFramesDroppedGoOnAtAKeyFrameAndAskForOne) {
    struct Frame {
        uint64_t pts_ms;
        uint32_t type;
        size_t size;
    };
    std::vector<Frame> behind = {{1000, 2, 300}};
    for (uint64_t t = 1040; t < 3000; t += 40) behind.push_back({t, t == 2000 ? 2u : 1u, 300});
    behind.push_back({3000, 1, 300});
    // 1000 kbit/s keeps a reserve of 160 free packets out of 320.
    std::vector<Frame> short_pool = {{0, 2, 20000}};
    for (uint64_t t = 10; t <= 100; t += 10) short_pool.push_back({t, t == 60 ? 2u : 1u, 20000});
    struct Row {
        const char *name;
        std::vector<Frame> frames;
        uint8_t first_sent;  // low byte of the first sent frame's pts
    } rows[] = {{"sender 2 s behind", behind, (uint8_t)2000}, {"packet pool short", short_pool, 60}};
    for (Row &r : rows) {
        Browser b;
        rtc_session_t *s = streaming(b);
        g_key_requests.clear();
        kova_p2p_rtc_set_key_frame_cb([](int handle) { g_key_requests.push_back(handle); });
        for (const Frame &f : r.frames) push(s, f.type == 2 ? 0x65 : 0x41, f.size, f.pts_ms, f.type);
        tick(s, 5);
        std::vector<std::vector<uint8_t>> sent = opened(b);
        ASSERT_FALSE(sent.empty()) << r.name;
        // The first packet carries the start of a frame (RFC 6184: a single
        // NAL unit, an aggregate of them, or the first fragment of one),
        // whose first unit is an IDR slice.
        const std::vector<uint8_t> &p = sent[0];
        ASSERT_GT(p.size(), 16u) << r.name;
        uint8_t kind = p[12] & 0x1F;
        uint8_t nal = kind == 28 ? (p[13] & 0x1F) : kind == 24 ? (p[15] & 0x1F) : kind;
        EXPECT_EQ(nal, 5) << r.name;
        EXPECT_EQ(p.back(), r.first_sent) << r.name;
        EXPECT_EQ(g_key_requests, std::vector<int>{s->handle}) << r.name;
        // The peer's PLI right after is not held back by the station's own
        // request, whose key frame went out: the peer asks for a later one.
        clock.advance_ms(100);
        std::vector<uint8_t> sealed = b.pli(kVideoSsrc);
        rtc_media_on_packet(s, sealed.data(), (int)sealed.size());
        tick(s);
        EXPECT_EQ(g_key_requests.size(), 2u) << r.name;
        kova_p2p_rtc_set_key_frame_cb(nullptr);
        close(s);
    }
}

// The station's wall clock is set while a viewer watches (from the cloud:
// seconds or hours, on or back; a frame of each stream is captured just
// before and sent just after). Both streams' RTP times follow the
// monotonic time that passed, within a frame, and every sender report
// maps each packet sent before it to its capture on the wall clock as it
// reads now, within a frame: a receiver keeps picture and sound in step
// and on time.
TEST_F(P2pStream, AWallClockSetMidSessionKeepsRtpAndReportsOnTheWallClock) {
    const struct {
        const char *what;
        int64_t step_ms;
    } rows[] = {{"1.75 s on", 1750}, {"1.9 s back", -1900}, {"an hour on", 3600000},
                {"an hour back", -3600000}, {"0.3 s back", -300}, {"0.3 s on", 300}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        Browser b;
        rtc_session_t *s = streaming(b);
        struct Sent {
            int64_t mono_ms;  // captured
            uint32_t ts;
        };
        std::vector<Sent> sent[2];  // audio, video
        std::vector<int64_t> captured;  // by frame index, monotonic ms
        size_t seen = 0, reports[2] = {0, 0};
        // Reports are spread at random: the third comes at the latest
        // 3.08 + 2 * 6.16 s after the session starts.
        for (uint32_t t = 0; t < 16000; t += 10) {
            if (t % 40 == 0) {
                const uint32_t idx = t / 40;
                captured.push_back((int64_t)board_monotonic_ms());
                const uint64_t pts = board_wall_ns() / 1000;
                std::vector<uint8_t> v = h264_frame(idx == 0 ? 0x65 : 0x41, 300, (uint8_t)idx);
                kova_p2p_rtc_frame_t fv{v.data(), (uint32_t)v.size(), (uint32_t)v.size(), pts, pts, idx == 0 ? 2u : 1u};
                ASSERT_EQ(rtc_media_push_frame(s, &fv), 0);
                if (t == 4000) clock.set_wall_ms((uint64_t)((int64_t)board_wall_ms() + r.step_ms));
                std::vector<uint8_t> a(320, (uint8_t)idx);
                kova_p2p_rtc_frame_t fa{a.data(), 320, 320, pts, pts, 0};
                ASSERT_EQ(rtc_media_push_frame(s, &fa), 0);
            }
            tick(s, 10);
            for (auto &p : opened(b, seen)) {
                ASSERT_GT(p.size(), 12u);
                if (p[1] == 200) {
                    const bool video = load_be32(p.data() + 4) == kVideoSsrc;
                    const int64_t ntp_ms = ((int64_t)load_be32(p.data() + 8) - 2208988800ll) * 1000 +
                                           (int64_t)(((uint64_t)load_be32(p.data() + 12) * 1000) >> 32);
                    // The wall clock less the monotonic one, as they read now.
                    const int64_t wall_minus_mono = (int64_t)board_wall_ms() - (int64_t)board_monotonic_ms();
                    const uint32_t rtp = load_be32(p.data() + 16), rate = video ? 90 : 8;
                    ++reports[video];
                    for (const Sent &x : sent[video]) {
                        const int64_t at_ms = ntp_ms - (int64_t)(int32_t)(rtp - x.ts) / rate;
                        EXPECT_NEAR((double)at_ms, (double)(x.mono_ms + wall_minus_mono), 40.0)
                            << (video ? "video" : "audio") << " report at " << t << " ms";
                    }
                    continue;
                }
                const int pt = p[1] & 0x7F;
                if (pt != 0 && pt != 96) continue;
                const bool video = pt == 96;
                const uint32_t idx = video ? p.back() : p[12];
                uint32_t frame = idx;
                while (frame + 256 < captured.size()) frame += 256;
                sent[video].push_back({captured[frame], load_be32(p.data() + 4)});
                const Sent &first = sent[video].front(), &last = sent[video].back();
                const int64_t ts_ms = (int64_t)(int32_t)(last.ts - first.ts) / (video ? 90 : 8);
                EXPECT_NEAR((double)ts_ms, (double)(last.mono_ms - first.mono_ms), 40.0)
                    << (video ? "video" : "audio") << " frame " << frame;
            }
            seen = ice->sent.size();
        }
        EXPECT_GE(reports[0], 3u);
        EXPECT_GE(reports[1], 3u);
        EXPECT_EQ(sent[0].size(), captured.size()) << "no audio dropped";
        close(s);
    }
}

}  // namespace
