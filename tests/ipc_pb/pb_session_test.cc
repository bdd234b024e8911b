// Playback, download and talk-back of the P2P session server, end to end:
// p2p_phone (its own process) calls the station in this process over the
// real transport and drives the playback queries and controls, the
// download (channel 3, frames from SD storage rebuilt as ".media" records)
// and the talk-back (channel 2, to the received-audio callback).
#include "kova_ipc_p2p.h"
#include "kova_ipc_p2p_pb_wire.h"
#include "kova_p2p_rtc.h"
#include "kova_g711.h"
#include "kova_ring_buffer.h"
#include "kova_stream_storage.h"
#include "p2p_phone_fixture.h"
#include "pb_sd_event.h"
#include "ss_test_hooks.h"
#include "ss_test_util.h"

#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <chrono>
#include <atomic>

namespace {

using namespace p2p_phone_test;
namespace fs = std::filesystem;

// ---- The application's side -----------------------------------------------------

struct Raised {
    int event;
    std::vector<uint32_t> args;
};
struct Talk {
    uint32_t codec, rate, bits, channels;
    std::vector<uint8_t> data;
};
std::mutex g_mu;
std::vector<Raised> g_events;
std::vector<Talk> g_talk;
std::atomic<int> g_speaker_result{0};
// Event 19 starts SD storage's download of the asked event.
std::atomic<bool> g_sd_download{false};

constexpr uint32_t kDayWithList = 13;

uint8_t *day_list(uint32_t n) {
    auto *l = static_cast<uint8_t *>(std::malloc(4 + P2P_DAY_ENTRY_LEN * n));
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) l[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, n);
    for (uint32_t i = 0; i < n; ++i) {
        put(4 + 12 * i, 0);
        put(8 + 12 * i, 1765584000 + 600 * i);
        put(12 + 12 * i, 1765584000 + 600 * i + 30);
    }
    return l;
}

int on_event(TransferEvent ev, void *args) {
    auto *w = static_cast<uint32_t *>(args);
    int words = 1, result = 0;
    switch (ev) {
    case TRANS_PLAYBACK_QUERY_MONTH_SIMPLIFY: {
        auto *r = static_cast<P2pMonthQueryRecord *>(args);
        r->days = 1u << 1 | 1u << 31;
        words = 4;
        break;
    }
    case TRANS_PLAYBACK_QUERY_DAY_TS: {
        auto *r = static_cast<P2pDayQueryRecord *>(args);
        r->list = r->day == kDayWithList ? day_list(9) : nullptr;
        words = 4;
        break;
    }
    case TRANS_PLAYBACK_START_TS:
        words = 4;
        break;
    case TRANS_DOWNLOAD_START:
        words = 3;
        if (g_sd_download) {
            SsPbFragment req{0, w[1], w[2]};
            // As the application does: a refused start is told to the phone.
            if (kova_ipc_ss_donwload_pre(w[0], &req) == 0) kova_ipc_ss_download_set_status(w[0], SS_DL_START);
            else kova_ipc_4_app_download_status(w[0], SS_DL_STATUS_FAILED);
        }
        break;
    case TRANS_DOWNLOAD_STOP:
    case TRANS_DOWNLOAD_PAUSE:
    case TRANS_DOWNLOAD_RESUME:
    case TRANS_DOWNLOAD_CANCLE:
        // As the application does: SD storage's download stops, holds or
        // goes on.
        if (g_sd_download) kova_ipc_ss_download_set_status(w[0], static_cast<uint32_t>(ev - TRANS_DOWNLOAD_START + 1));
        break;
    case TRANS_LIVE_VIDEO_STOP:
        words = 2;
        break;
    case TRANS_SPEAKER_START:
        result = g_speaker_result;
        break;
    default:
        break;
    }
    std::lock_guard<std::mutex> l(g_mu);
    g_events.push_back({ev, std::vector<uint32_t>(w, w + words)});
    return result;
}

void on_audio(const P2pTalkFrame *f, int) {
    std::lock_guard<std::mutex> l(g_mu);
    g_talk.push_back({f->codec, f->sample_rate, f->data_bits, f->channels,
                      std::vector<uint8_t>(f->data, f->data + f->length)});
}

std::vector<std::pair<int, std::vector<uint32_t>>> events() {
    std::lock_guard<std::mutex> l(g_mu);
    std::vector<std::pair<int, std::vector<uint32_t>>> v;
    for (const Raised &e : g_events) v.emplace_back(e.event, e.args);
    return v;
}
std::vector<Talk> talk() {
    std::lock_guard<std::mutex> l(g_mu);
    return g_talk;
}
void clear() {
    std::lock_guard<std::mutex> l(g_mu);
    g_events.clear();
    g_talk.clear();
}

std::vector<uint32_t> w(std::initializer_list<uint32_t> l) { return l; }

class PbSession : public P2pPhoneTest {
protected:
    P2pTransferInitParam station_param() override {
        clear();
        P2pTransferInitParam p{};
        p.on_recv_audio_cb = on_audio;
        p.on_event_cb = on_event;
        p.audio_codec = MEDIA_AUDIO_CODEC_G711U;
        p.audio_sample = 8000;
        p.audio_databits = 16;
        p.audio_channel = 0;
        p.max_client_num = users_;
        StreamMediaInfo &m = p.media_info;
        m.channel_enable[0] = m.channel_enable[1] = m.channel_enable[MEDIA_CHANNEL_AUDIO] = 1;
        m.video_codec[0] = m.video_codec[1] = MEDIA_VIDEO_CODEC_H264;
        m.video_fps[0] = m.video_fps[1] = 25;
        m.video_width[0] = 1280;
        m.video_height[0] = 720;
        m.audio_codec[MEDIA_CHANNEL_AUDIO] = MEDIA_AUDIO_CODEC_G711U;
        m.audio_sample[MEDIA_CHANNEL_AUDIO] = 8000;
        m.audio_databits[MEDIA_CHANNEL_AUDIO] = 16;
        return p;
    }
    // The next answer after mark m that satisfies pred.
    static cJSON *answer_where(Phone *p, size_t m, const std::function<bool(cJSON *)> &pred, int ms = 20000) {
        return p->wait_match("answer", m, pred, ms);
    }
};

uint32_t state0() { return p2p_test_slot_state(0); }

// ---- Queries and playback control ------------------------------------------------

TEST_F(PbSession, QueriesAndPlaybackControl) {
    Phone *p = phone();
    ASSERT_TRUE(log_in(p));

    // Month: days 1 and 31 are bits 1 and 31.
    cJSON *a = p->ask("cmd 1 3 0 7 2026 12");
    ASSERT_TRUE(a);
    EXPECT_EQ(num(a, "sub"), 0);
    EXPECT_EQ(words(a), w({0, 2026, 12, 0x80000002u}));
    // Day with 9 recordings: 24 + 108 bytes, the list as the application
    // built it, the last word zero.
    a = p->ask("cmd 2 3 1 7 2026 12 13");
    ASSERT_TRUE(a);
    EXPECT_EQ(num(a, "len"), 132);
    std::vector<uint32_t> got = words(a);
    ASSERT_EQ(got.size(), 33u);
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + 5), w({0, 2026, 12, 13, 9}));
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(got[5 + 3 * i], 0u);
        EXPECT_EQ(got[6 + 3 * i], 1765584000 + 600 * i);
        EXPECT_EQ(got[7 + 3 * i], 1765584000 + 600 * i + 30);
    }
    EXPECT_EQ(got[32], 0u);
    EXPECT_TRUE(ipc_test::logged("pb by day [1765584000~1765584030] [1765584600~1765584630]"));
    // A day without recordings: {client, 2}.
    a = p->ask("cmd 3 3 1 7 2026 12 14");
    ASSERT_TRUE(a);
    EXPECT_EQ(words(a), w({0, 2}));
    // Another sub-command gets no answer: the next answer is the version's.
    size_t m = p->mark();
    p->send("cmd 4 3 2 7");
    p->send("cmd 5 10 0");
    a = p->wait("answer", m);
    ASSERT_TRUE(a);
    EXPECT_EQ(num(a, "req"), 5);

    // Playback start: accepted first, then event 10, the slot streams.
    clear();
    a = p->ask("cmd 10 7 0 7 0 1765584000 1765584030 1765584010");
    ASSERT_TRUE(a);
    EXPECT_EQ(words(a), w({7, 1}));
    ASSERT_TRUE(wait_until([] { return !events().empty(); }, 10000));
    EXPECT_EQ(events(), (std::vector<std::pair<int, std::vector<uint32_t>>>{
                            {TRANS_PLAYBACK_START_TS, {0, 1765584000, 1765584030, 1765584010}}}));
    EXPECT_EQ(state0(), 2u);
    // The end of a fragment goes out on the playback start's header.
    PbFragmentEnd fe{1765584000, 1765584030};
    m = p->mark();
    ASSERT_EQ(kova_ipc_playback_send_fragment_end(0, &fe), 0);
    a = p->wait("answer", m);
    ASSERT_TRUE(a);
    EXPECT_EQ(num(a, "req"), 10);
    EXPECT_EQ(num(a, "cmd"), 7);
    EXPECT_EQ(num(a, "sub"), 6);
    EXPECT_EQ(words(a), w({0, 6, 1765584000, 1765584030, 0}));

    // The operations, each answered {7, 1} and raising its event; stop
    // raises pause (11), not stop (15); resume after stop plays on.
    struct Row {
        const char *name;
        uint32_t op;
        std::vector<std::pair<int, std::vector<uint32_t>>> want;
        uint32_t state;
    } rows[] = {
        {"pause", 1, {{TRANS_PLAYBACK_PAUSE, {0}}}, 2},
        {"resume", 2, {{TRANS_PLAYBACK_RESUME, {0}}}, 2},
        {"audio on", 4, {{TRANS_PLAYBACK_UNMUTE, {0}}}, 2},
        {"audio off", 5, {{TRANS_PLAYBACK_MUTE, {0}}}, 2},
        {"stop", 3, {{TRANS_PLAYBACK_PAUSE, {0}}}, 1},
        {"resume after stop", 2, {{TRANS_PLAYBACK_RESUME, {0}}}, 2},
        {"unknown op", 9, {}, 2},
    };
    uint32_t req = 20;
    for (const Row &r : rows) {
        clear();
        a = p->ask("cmd " + std::to_string(req++) + " 7 0 7 " + std::to_string(r.op));
        ASSERT_TRUE(a) << r.name;
        EXPECT_EQ(words(a), w({7, 1})) << r.name;
        // The version answer after it proves the command was carried out.
        ASSERT_TRUE(p->ask("cmd " + std::to_string(req++) + " 10 0")) << r.name;
        EXPECT_EQ(events(), r.want) << r.name;
        EXPECT_EQ(state0(), r.state) << r.name;
    }
    EXPECT_TRUE(ipc_test::logged("CTRL chn[7] op[9] cur not support"));
    // Resumed playback still takes its fragment end.
    EXPECT_EQ(kova_ipc_playback_send_fragment_end(0, &fe), 0);

    // The application's finish: {client, 3} on the start's header; the
    // slot stops streaming and later fragment ends are refused.
    m = p->mark();
    ASSERT_EQ(kova_ipc_playback_send_finish(0), 0);
    a = answer_where(p, m, [](cJSON *x) { return words(x).size() == 2; });
    ASSERT_TRUE(a);
    EXPECT_EQ(num(a, "req"), 10);
    EXPECT_EQ(words(a), w({0, 3}));
    EXPECT_EQ(state0(), 1u);
    EXPECT_EQ(kova_ipc_playback_send_fragment_end(0, &fe), -2);

    // Bad arguments.
    EXPECT_EQ(kova_ipc_playback_send_fragment_end(2, &fe), -2);
    EXPECT_EQ(kova_ipc_playback_send_fragment_end(0, nullptr), -2);
    EXPECT_EQ(kova_ipc_playback_send_finish(-1), -2);
    EXPECT_EQ(kova_ipc_playback_send_finish(2), -2);
    EXPECT_EQ(kova_ipc_playback_send_finish(1), -1) << "a free slot stays free";
    EXPECT_EQ(p2p_test_slot_state(1), 0u);
}

// ---- Talk-back ------------------------------------------------------------------

// A WAV file of G.711 mu-law (format 7), 8000 Hz, mono.
std::string mulaw_wav(const std::string &path, const std::vector<uint8_t> &mu) {
    std::vector<uint8_t> b;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto put16 = [&](uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    const uint32_t n = static_cast<uint32_t>(mu.size());
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    put32(36 + n + (n & 1));
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(16);
    put16(7);
    put16(1);
    put32(8000);
    put32(8000);
    put16(1);
    put16(8);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put32(n);
    b.insert(b.end(), mu.begin(), mu.end());
    if (n & 1) b.push_back(0);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                static_cast<std::streamsize>(b.size()));
    return path;
}

// Power of a frequency in a block of samples (Goertzel), relative to the
// block's total power.
double goertzel_share(const std::vector<int16_t> &x, double hz, double rate) {
    const double k = 2 * std::cos(2 * M_PI * hz / rate);
    double s1 = 0, s2 = 0, total = 0;
    for (int16_t v : x) {
        const double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
        total += static_cast<double>(v) * v;
    }
    const double p = s1 * s1 + s2 * s2 - k * s1 * s2;
    return total > 0 ? 2 * p / (x.size() * total) : 0;
}

size_t talk_bytes() {
    size_t n = 0;
    for (const Talk &t : talk()) n += t.data.size();
    return n;
}

TEST_F(PbSession, TalkBackReachesTheApplicationFromTheHolderOnly) {
    Phone *p = phone();
    ASSERT_TRUE(log_in(p));
    // Start: {w0, 1} then {w0, 3}; event 16 with {1}.
    size_t m = p->mark();
    p->send("cmd 1 8 0 3 0");
    cJSON *a = answer_where(p, m, [](cJSON *x) { return words(x) == w({3, 3}); });
    ASSERT_TRUE(a);
    EXPECT_EQ(words(p->wait("answer", m)), w({3, 1}));
    EXPECT_EQ(events(), (std::vector<std::pair<int, std::vector<uint32_t>>>{{TRANS_SPEAKER_START, {1}}}));

    // A 1 kHz tone in mu-law reaches the callback byte for byte.
    std::vector<int16_t> pcm;
    for (int i = 0; i < 8000; ++i) pcm.push_back(static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * 1000 * i / 8000.0))));
    std::vector<uint8_t> want(pcm.size());
    uint32_t want_len = static_cast<uint32_t>(want.size());
    ASSERT_EQ(kova_g711_encode(KOVA_G711_ULAW, pcm.data(), static_cast<int32_t>(2 * pcm.size()), want.data(),
                               &want_len),
              0);
    ASSERT_EQ(want_len, pcm.size());
    const std::string wav = mulaw_wav(emu_->dir() + "/tone.wav", want);
    m = p->mark();
    p->send("talk 1 " + wav + " chunk=320 pace=20");
    cJSON *t = p->wait("talk", m, 30000);
    ASSERT_TRUE(t);
    EXPECT_EQ(num(t, "ret"), 0);
    EXPECT_EQ(num(t, "packets"), 25);
    ASSERT_TRUE(wait_until([&] { return talk_bytes() == want.size(); }, 20000)) << talk_bytes();
    std::vector<uint8_t> got;
    for (const Talk &f : talk()) {
        EXPECT_EQ(f.codec, 105u);
        EXPECT_EQ(f.rate, 8000u);
        EXPECT_EQ(f.bits, 16u);
        EXPECT_EQ(f.channels, 0u);
        got.insert(got.end(), f.data.begin(), f.data.end());
    }
    EXPECT_TRUE(got == want);
    // What the application plays: decoded, the tone is at 1 kHz.
    std::vector<int16_t> played(got.size());
    uint32_t played_len = static_cast<uint32_t>(played.size());
    ASSERT_EQ(kova_g711_decode(KOVA_G711_ULAW, got.data(), static_cast<int32_t>(got.size()), played.data(),
                               &played_len),
              0);
    EXPECT_GT(goertzel_share(played, 1000, 8000), 0.9);
    EXPECT_LT(goertzel_share(played, 1500, 8000), 0.01);

    // Packets of the wire, one by one, after a fresh start (the first
    // packet sets the clock).
    p->ask("cmd 2 8 0 3 1");
    ASSERT_TRUE(wait_until([] { return ipc_test::logged("TRANS_SPEAKER_Stop return 0"); }, 10000));
    m = p->mark();
    p->send("cmd 3 8 0 3 0");
    ASSERT_TRUE(answer_where(p, m, [](cJSON *x) { return words(x) == w({3, 3}); }));
    clear();
    struct Row {
        const char *name;
        std::string line;
        bool delivered;
    } rows[] = {
        {"first packet", "talkpkt 3 100000 160 fill=1", true},
        {"foreign request id", "talkpkt 4 100040 160 fill=2", false},
        {"6 s ahead", "talkpkt 3 106100 160 fill=3", false},
        {"header in three reads", "talkpkt 3 100080 100 fill=4 split=10,12", true},
        {"oversize, its data passed over", "talkpkt 3 100120 20000 fill=5", false},
        {"after the oversize one", "talkpkt 3 100160 160 fill=6", true},
        {"wrong mark, then in step again", "talkpkt 3 100200 40 fill=7 mark=11111111", false},
        {"in step", "talkpkt 3 100240 160 fill=8", true},
    };
    std::vector<uint8_t> fills;
    for (const Row &r : rows) {
        const size_t mk = p->mark();
        p->send(r.line);
        cJSON *x = p->wait("talk", mk, 30000);
        ASSERT_TRUE(x) << r.name;
        ASSERT_EQ(num(x, "ret"), 0) << r.name;
        if (r.delivered) {
            const uint8_t fill = static_cast<uint8_t>(std::atoi(r.line.substr(r.line.find("fill=") + 5).c_str()));
            fills.push_back(fill);
            ASSERT_TRUE(wait_until([&] { return talk().size() == fills.size(); }, 10000)) << r.name;
        }
    }
    // The dropped ones never arrive (the last delivered came after them).
    const std::vector<Talk> frames = talk();
    ASSERT_EQ(frames.size(), fills.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].data, std::vector<uint8_t>(frames[i].data.size(), fills[i])) << i;
    }
    EXPECT_EQ(frames[1].data.size(), 100u);
    EXPECT_TRUE(ipc_test::logged("speak data overdua time"));
    EXPECT_TRUE(ipc_test::logged("app send speaker data size error[20000]"));

    // A second session cannot take the talk-back nor stop it.
    Phone *q = phone();
    ASSERT_TRUE(log_in(q));
    clear();
    m = q->mark();
    q->send("cmd 30 8 0 1 0");
    a = answer_where(q, m, [](cJSON *x) { return words(x) == w({1, 2}); });
    ASSERT_TRUE(a);
    EXPECT_EQ(words(q->wait("answer", m)), w({1, 1}));
    EXPECT_TRUE(events().empty()) << "refused before the application is asked";
    q->ask("cmd 31 8 0 1 1");
    ASSERT_TRUE(q->ask("cmd 32 10 0"));
    EXPECT_TRUE(ipc_test::logged("speaker session not match"));
    EXPECT_TRUE(events().empty());
    const size_t before = talk().size();
    p->send("talkpkt 3 100280 160 fill=9");
    ASSERT_TRUE(wait_until([&] { return talk().size() == before + 1; }, 10000)) << "still the holder's";
    // The application refusing a start: {w0, 2}.
    p->ask("cmd 33 8 0 3 1");
    ASSERT_TRUE(wait_until([] { return !events().empty(); }, 10000));
    g_speaker_result = 5;
    m = q->mark();
    q->send("cmd 34 8 0 1 0");
    ASSERT_TRUE(answer_where(q, m, [](cJSON *x) { return words(x) == w({1, 2}); }));
    g_speaker_result = 0;
    // Now the second one takes it; its session end releases it with event
    // 17, and the first can take it again.
    m = q->mark();
    q->send("cmd 35 8 0 1 0");
    ASSERT_TRUE(answer_where(q, m, [](cJSON *x) { return words(x) == w({1, 3}); }));
    clear();
    drop(q);
    ASSERT_TRUE(wait_until([] { return p2p_test_slot_state(1) == 0; }, 60000));
    EXPECT_EQ(events(), (std::vector<std::pair<int, std::vector<uint32_t>>>{{TRANS_SPEAKER_STOP, {1}}}));
    m = p->mark();
    p->send("cmd 36 8 0 3 0");
    ASSERT_TRUE(answer_where(p, m, [](cJSON *x) { return words(x) == w({3, 3}); }));
}

// ---- Download -------------------------------------------------------------------

TEST_F(PbSession, DownloadFramesStatusAndBadCalls) {
    Phone *p = phone();
    ASSERT_TRUE(log_in(p));
    MediaFrameHeader h{MEDIA_FRAME_TYPE_I, 2468, 1765584000123ull, 1765584000123000ull};
    std::vector<uint8_t> data(2468);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    EXPECT_EQ(kova_ipc_4_app_download_data(0, &h, data.data()), -1) << "no download started";
    EXPECT_TRUE(ipc_test::logged("client [0] download not start"));

    const std::string file = emu_->dir() + "/dl1.media";
    size_t m = p->mark();
    p->send("dl_open " + file);
    ASSERT_TRUE(p->wait("dl_open", m));
    clear();
    cJSON *a = p->ask("cmd 40 11 0 5 0 1765584000 1765584030");
    ASSERT_TRUE(a);
    EXPECT_EQ(num(a, "len"), 44);
    EXPECT_EQ(words(a), w({5, 18, 25, 1280, 720, 133, 0, 0, 1, 0, 3}));
    EXPECT_EQ(events(), (std::vector<std::pair<int, std::vector<uint32_t>>>{
                            {TRANS_DOWNLOAD_START, {0, 1765584000, 1765584030}}}));

    // 2468 bytes + 32 = two pieces of 1250.
    ASSERT_EQ(kova_ipc_4_app_download_data(0, &h, data.data()), 0);
    EXPECT_TRUE(ipc_test::logged("totol len[2500] spilt[2]"));
    // A frame that does not fit the buffer with its header is refused and
    // the phone told.
    const int max = kova_ipc_ring_buffer_get_max_frame_size();
    std::vector<uint8_t> big((max > 0 ? max : 307200) + 1);
    MediaFrameHeader hb{MEDIA_FRAME_TYPE_P, static_cast<uint32_t>(big.size()), 1, 1};
    m = p->mark();
    EXPECT_EQ(kova_ipc_4_app_download_data(0, &hb, big.data()), -1);
    a = p->wait("answer", m);
    ASSERT_TRUE(a);
    EXPECT_EQ(num(a, "req"), 40);
    EXPECT_EQ(num(a, "sub"), 0);
    EXPECT_EQ(words(a), w({0, 0, 2}));
    // Status 2 (a slice missing): the failure message; 100: finished; others
    // nothing.
    m = p->mark();
    EXPECT_EQ(kova_ipc_4_app_download_status(0, 7), 0);
    EXPECT_EQ(kova_ipc_4_app_download_status(0, SS_DL_STATUS_FAILED), 0);
    EXPECT_EQ(kova_ipc_4_app_download_status(0, SS_DL_STATUS_COMPLETE), 0);
    a = p->wait("answer", m);
    ASSERT_TRUE(a);
    EXPECT_EQ(words(a), w({0, 0, 2}));
    a = answer_where(p, m, [](cJSON *x) { return num(x, "sub") == 1; });
    ASSERT_TRUE(a);
    // The words phones know, then the number of frames that went out whole.
    EXPECT_EQ(words(a), w({0, 1, 3, 1}));
    m = p->mark();
    p->send("dl_close 1");
    cJSON *d = p->wait("download", m, 60000);
    ASSERT_TRUE(d);
    EXPECT_EQ(num(d, "records"), 1);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(d, "whole")));
    EXPECT_EQ(num(d, "req"), 40);
    EXPECT_EQ(num(d, "req_mismatch"), 0);
    EXPECT_EQ(num(d, "reserved_nonzero"), 0);
    EXPECT_EQ(num(d, "torn"), 0);
    std::vector<uint8_t> rec(MEDIA_FRAME_HEADER_SIZE);
    media_frame_header_encode(&h, rec.data());
    rec.insert(rec.end(), data.begin(), data.end());
    const std::string back = ss_test::read_file(file);
    EXPECT_TRUE(back == std::string(rec.begin(), rec.end())) << back.size();
    // A phone told of more records than it has calls the download not whole.
    m = p->mark();
    p->send("dl_close 2");
    d = p->wait("download", m, 60000);
    ASSERT_TRUE(d);
    EXPECT_EQ(num(d, "expected"), 2);
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(d, "whole")));

    // The other operations: event 20 + op - 1 and {w0, op, 3}; unknown ops
    // get no answer.
    for (uint32_t op = 1; op <= 4; ++op) {
        clear();
        a = p->ask("cmd " + std::to_string(50 + op) + " 11 0 5 " + std::to_string(op));
        ASSERT_TRUE(a) << op;
        EXPECT_EQ(words(a), w({5, op, 3})) << op;
        EXPECT_EQ(events(), (std::vector<std::pair<int, std::vector<uint32_t>>>{
                                {static_cast<int>(TRANS_DOWNLOAD_STOP + op - 1), {0}}}))
            << op;
    }
    m = p->mark();
    p->send("cmd 60 11 0 5 9");
    p->send("cmd 61 10 0");
    a = p->wait("answer", m);
    ASSERT_TRUE(a);
    EXPECT_EQ(num(a, "req"), 61);

    // Bad calls.
    EXPECT_EQ(kova_ipc_4_app_download_data(0, nullptr, data.data()), -2);
    EXPECT_EQ(kova_ipc_4_app_download_data(0, &h, nullptr), -2);
    EXPECT_EQ(kova_ipc_4_app_download_data(2, &h, data.data()), -2);
    EXPECT_EQ(kova_ipc_4_app_download_data(1, &h, data.data()), -1) << "free slot";
    EXPECT_EQ(kova_ipc_4_app_download_status(2, SS_DL_STATUS_COMPLETE), -2);
    EXPECT_EQ(kova_ipc_4_app_download_status(1, SS_DL_STATUS_COMPLETE), -1);
}

// "Finished" leaves only once the phone has acknowledged every byte before
// it on channel 3: a burst of frames just queued is not yet there.
TEST_F(PbSession, FinishedOnlyOnceTheTailIsAcknowledged) {
    Phone *p = phone();
    ASSERT_TRUE(log_in(p));
    const std::string file = emu_->dir() + "/dl3.media";
    size_t m = p->mark();
    p->send("dl_open " + file);
    ASSERT_TRUE(p->wait("dl_open", m));
    ASSERT_TRUE(p->ask("cmd 80 11 0 5 0 1765584000 1765584030"));
    std::vector<uint8_t> data(3000);
    std::string sent;
    constexpr uint32_t kFrames = 40;  // 121 KiB: below the queue limit, no wait
    for (uint32_t i = 0; i < kFrames; ++i) {
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(i * 7 + k);
        MediaFrameHeader h{MEDIA_FRAME_TYPE_P, static_cast<uint32_t>(data.size()), 1765584000000ull + i, i};
        ASSERT_EQ(kova_ipc_4_app_download_data(0, &h, data.data()), 0) << i;
        std::vector<uint8_t> rec(MEDIA_FRAME_HEADER_SIZE);
        media_frame_header_encode(&h, rec.data());
        sent.append(rec.begin(), rec.end());
        sent.append(data.begin(), data.end());
    }
    m = p->mark();
    ASSERT_EQ(kova_ipc_4_app_download_status(0, SS_DL_STATUS_COMPLETE), 0);
    EXPECT_EQ(kova_p2p_rtc_check_send_pending(p2p_test_slot_handle(0), 3), 0) << "finished before the tail arrived";
    cJSON *a = answer_where(p, m, [](cJSON *x) { return num(x, "sub") == 1; });
    ASSERT_TRUE(a);
    EXPECT_EQ(words(a), w({0, 1, 3, kFrames}));
    m = p->mark();
    p->send("dl_close " + std::to_string(kFrames));
    cJSON *d = p->wait("download", m, 60000);
    ASSERT_TRUE(d);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(d, "whole")));
    EXPECT_TRUE(ss_test::read_file(file) == sent);
}

// A phone that hangs while the last frames of a download are on their way:
// the station's "finished" waits for an acknowledgement that does not come.
// Meanwhile the phone's next download request and its other commands are
// carried out at once, and the abandoned download's end is not reported
// under the new one; a close of the session or the module's shutdown ends
// the wait at once, and nothing is left behind.
TEST_F(PbSession, AFinishWaitingForThePhoneHoldsUpNeitherItsCommandsNorItsClose) {
    using Ms = std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point t) { return std::chrono::duration_cast<Ms>(Clock::now() - t).count(); };
    // Well below the 10 s a finish waits for a silent phone.
    constexpr long kPromptMs = 5000;
    enum Step { kNextDownload, kClose, kShutdown };
    for (Step step : {kNextDownload, kClose, kShutdown}) {
        SCOPED_TRACE(step == kNextDownload ? "next download" : step == kClose ? "close" : "shutdown");
        Phone *p = phone();
        ASSERT_TRUE(log_in(p));
        ASSERT_TRUE(p->ask("cmd 90 11 0 5 0 1765584000 1765584030"));
        const int handle = p2p_test_slot_handle(0);
        p->freeze(true);
        std::vector<uint8_t> data(3000, 0x5a);
        for (uint32_t i = 0; i < 5; ++i) {
            MediaFrameHeader h{MEDIA_FRAME_TYPE_P, static_cast<uint32_t>(data.size()), 1765584000000ull + i, i};
            ASSERT_EQ(kova_ipc_4_app_download_data(0, &h, data.data()), 0) << i;
        }
        const size_t m = p->mark();
        const size_t waits = count_of(ipc_test::log_text(), "waits for the phone");
        std::atomic<bool> fin_done{false};
        std::thread fin([&] {
            kova_ipc_4_app_download_status(0, SS_DL_STATUS_COMPLETE);
            fin_done = true;
        });
        const bool waiting =
            wait_until([&] { return count_of(ipc_test::log_text(), "waits for the phone") > waits; }, 10000);
        const Clock::time_point t0 = Clock::now();
        if (step == kNextDownload) {
            // The command thread's next download request and a query, as
            // the phone sent them, go through while the old tail waits.
            const uint32_t next[] = {5, 0, 1765584100, 1765584130}, query[] = {7, 2026, 12};
            p2p_test_command(0, 11, 91, next, 4);
            p2p_test_command(0, 3, 92, query, 3);
            EXPECT_LT(since(t0), kPromptMs) << "the command thread waited for the old download's tail";
            fin.join();
            EXPECT_LT(since(t0), kPromptMs);
            p->freeze(false);
            ASSERT_TRUE(answer_where(p, m, [](cJSON *x) { return num(x, "req") == 92; }));
            // Nothing about the old download came as the new one's end (its
            // failure {0, 0, 2}, or "finished", sub-command 1).
            EXPECT_FALSE(answer_where(
                p, m, [](cJSON *x) { return num(x, "req") == 91 && (num(x, "sub") == 1 || words(x) == w({0, 0, 2})); },
                200))
                << "the abandoned download's end came under the new request";
            drop(p);
        } else if (step == kClose) {
            // The station ends the session (as its watchdog does).
            kova_p2p_rtc_close(handle, 6);
            EXPECT_TRUE(wait_until([] { return p2p_test_slot_state(0) == 0; }, 20000));
            EXPECT_LT(since(t0), kPromptMs);
            fin.join();
            EXPECT_LT(since(t0), kPromptMs);
            p->freeze(false);
            drop(p);
        } else {
            kova_ipc_tranfser_quit();
            EXPECT_LT(since(t0), kPromptMs) << "the shutdown waited for the download's tail";
            fin.join();
            EXPECT_LT(since(t0), kPromptMs);
            p->freeze(false);
            drop(p);
        }
        EXPECT_TRUE(waiting) << "the finish did not wait";
        EXPECT_TRUE(fin_done);
        if (step != kShutdown) {
            ASSERT_TRUE(wait_until([] { return p2p_test_slot_state(0) == 0; }, 20000));
        }
    }
}

// A recorded SD event, downloaded through SD storage: the rebuilt records
// equal the slices and the video decodes, over the relay and over a relay
// that loses 30 % of the datagrams each way, and duplicates and reorders
// some: "finished" comes only once all of it has arrived, and counts every
// record the phone has.
TEST_F(PbSession, RecordedEventDownloadsAsItsSlices) {
    pb_test::SdEvent ev;
    ASSERT_TRUE(pb_test::record_sd_event(emu_->dir(), 3, &ev));
    const std::string &es = ev.es;
    const std::string day = root_->host("/mnt/sdcard/DCIM/2023/11/14");
    std::string dir;
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto &e : ss_test::list_dir(day, true))
                if (e.rfind("1700000000_", 0) == 0) dir = day + "/" + e;
            return !dir.empty() && !ss_test::slices_of(dir).empty();
        },
        20000));
    std::string slices;
    for (auto &s : ss_test::slices_of(dir)) slices += ss_test::read_file(dir + "/" + s);
    ASSERT_GT(slices.size(), es.size());

    g_sd_download = true;
    struct Case {
        const char *name;
        std::vector<std::string> impair;
    };
    const Case cases[] = {
        {"clean", {}},
        {"lossy", {"--loss", "30", "--duplicate", "5", "--reorder", "5", "--seed", "113"}},
    };
    int n = 0;
    uint32_t whole_records = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        int port = 0;
        std::unique_ptr<Child> relay;
        if (!c.impair.empty()) {
            relay.reset(launch_relay(c.impair, std::string("relay-") + c.name, &port));
            ASSERT_GT(port, 0);
        }
        Phone *p = phone(port);
        ASSERT_TRUE(log_in(p));
        const std::string file = emu_->dir() + "/dl2-" + c.name + ".media";
        size_t m = p->mark();
        p->send("dl_open " + file);
        ASSERT_TRUE(p->wait("dl_open", m));
        m = p->mark();
        p->send("cmd " + std::to_string(70 + n) + " 11 0 0 0 1700000000 1700000003");
        cJSON *a = answer_where(p, m, [](cJSON *x) { return num(x, "sub") == 1; }, 60000);
        ASSERT_TRUE(a) << "no finished message";
        const std::vector<uint32_t> fin = words(a);
        ASSERT_EQ(fin.size(), 4u);
        EXPECT_EQ(std::vector<uint32_t>(fin.begin(), fin.begin() + 3), w({0, 1, 3}));
        whole_records = fin[3];
        // "Finished" came after the tail: a phone that takes it at its word
        // and keeps only what is ready to read has every record.
        m = p->mark();
        p->send("dl_close " + std::to_string(fin[3]) + " now");
        cJSON *d = p->wait("download", m, 60000);
        ASSERT_TRUE(d);
        EXPECT_EQ(num(d, "records"), fin[3]);
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(d, "whole")));
        EXPECT_EQ(num(d, "torn"), 0);
        EXPECT_EQ(num(d, "req"), 70 + n);
        EXPECT_EQ(num(d, "reserved_nonzero"), 0);
        const std::string back = ss_test::read_file(file);
        EXPECT_TRUE(back == slices) << back.size() << " of " << slices.size();
        // Its video decodes.
        const std::string out = emu_->dir() + "/dl2.h264", err = emu_->dir() + "/dl2.err";
        ASSERT_EQ(std::system(("python3 " + kSrc + "/tools/media_dump/media_dump.py --h264 " + out + " " + file +
                               " > /dev/null")
                                  .c_str()),
                  0);
        ASSERT_EQ(std::system(("ffmpeg -v error -i " + out + " -f null - 2> " + err).c_str()), 0);
        EXPECT_EQ(ss_test::read_file(err), "");
        drop(p);
        if (relay) {
            const std::string log = slurp(emu_->dir() + "/relay-" + std::string(c.name) + ".out");
            const size_t at = log.rfind("relay: impaired");
            ASSERT_NE(at, std::string::npos) << "the lossy relay carried too little to be a test";
            std::printf("%s: %zu bytes, %u records; %s\n", c.name, back.size(), fin[3],
                        log.substr(at, log.find('\n', at) - at).c_str());
        }
    }

    // The phone asks for the event again while its first download still
    // runs, at once or after a stop: the first stops, and the second comes
    // whole under its own request, with neither the first's frames nor its
    // end under it.
    struct Again {
        const char *name;
        std::vector<std::string> between;
    };
    for (const Again &g : {Again{"asked again", {}}, Again{"stopped and asked again", {"cmd 82 11 0 0 1"}}}) {
        SCOPED_TRACE(g.name);
        Phone *p = phone();
        ASSERT_TRUE(log_in(p));
        const std::string file = emu_->dir() + "/dl2-again.media";
        size_t m = p->mark();
        p->send("dl_open " + file);
        ASSERT_TRUE(p->wait("dl_open", m));
        m = p->mark();
        p->send("cmd 80 11 0 0 0 1700000000 1700000003");
        for (const std::string &c : g.between) p->send(c);
        p->send("cmd 81 11 0 0 0 1700000000 1700000003");
        cJSON *a = answer_where(p, m, [](cJSON *x) { return num(x, "req") == 81 && num(x, "sub") == 1; }, 60000);
        ASSERT_TRUE(a) << "no finished message for the second request";
        const std::vector<uint32_t> fin = words(a);
        ASSERT_EQ(fin.size(), 4u);
        EXPECT_EQ(fin[3], whole_records);
        EXPECT_FALSE(answer_where(p, m, [](cJSON *x) { return num(x, "req") == 81 && words(x) == w({0, 0, 2}); }, 1))
            << "the second request was refused";
        m = p->mark();
        p->send("dl_close " + std::to_string(fin[3]) + " now");
        cJSON *d = p->wait("download", m, 60000);
        ASSERT_TRUE(d);
        EXPECT_EQ(num(d, "torn"), 0);
        // What the first sent comes first; the second request's records are
        // the whole event.
        const std::string back = ss_test::read_file(file);
        ASSERT_GE(back.size(), slices.size());
        EXPECT_TRUE(back.compare(back.size() - slices.size(), slices.size(), slices) == 0)
            << back.size() << " of " << slices.size();
        drop(p);
    }
    // The dropped phone's session has ended before two phones come: the
    // station has two places, and the transport counts a session until its
    // end is heard.
    ASSERT_TRUE(wait_until([] { return p2p_test_online() == 0; }, 60000));
    // Two phones download the event at the same time: each has all of it
    // under its own request.
    {
        SCOPED_TRACE("two phones");
        Phone *ph[2] = {phone(), phone()};
        size_t m[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(log_in(ph[i])) << i;
            m[i] = ph[i]->mark();
            ph[i]->send("dl_open " + emu_->dir() + "/dl2-two" + std::to_string(i) + ".media");
            ASSERT_TRUE(ph[i]->wait("dl_open", m[i])) << i;
            m[i] = ph[i]->mark();
        }
        for (int i = 0; i < 2; ++i) ph[i]->send("cmd " + std::to_string(85 + i) + " 11 0 0 0 1700000000 1700000003");
        for (int i = 0; i < 2; ++i) {
            const uint32_t req = 85 + i;
            cJSON *a =
                answer_where(ph[i], m[i], [req](cJSON *x) { return num(x, "req") == req && num(x, "sub") == 1; }, 60000);
            ASSERT_TRUE(a) << i;
            const std::vector<uint32_t> fin = words(a);
            ASSERT_EQ(fin.size(), 4u);
            EXPECT_EQ(fin[3], whole_records) << i;
            const size_t k = ph[i]->mark();
            ph[i]->send("dl_close " + std::to_string(fin[3]) + " now");
            cJSON *d = ph[i]->wait("download", k, 60000);
            ASSERT_TRUE(d) << i;
            EXPECT_EQ(num(d, "req"), req);
            EXPECT_EQ(num(d, "req_mismatch"), 0) << i;
            EXPECT_TRUE(ss_test::read_file(emu_->dir() + "/dl2-two" + std::to_string(i) + ".media") == slices) << i;
        }
        drop(ph[0]);
        drop(ph[1]);
    }
    g_sd_download = false;
    pb_test::end_sd();
}

}  // namespace
