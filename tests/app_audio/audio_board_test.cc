// The station's audio on the simulated board: capture into ring-buffer
// channel 9 (online only) and into a recording (always), the echo of the
// speaker cancelled, AAC frames checked by ffprobe and faad, the ring tones
// against ffmpeg's own decode, damaged tone files, the tone thread's life,
// and the speaker path's time-out.
#include "app_audio.h"
#include "app_audio_test_hooks.h"
#include "app_device_state.h"
#include "audio_adts.h"
#include "board/board_simdev.h"
#include "kova_ring_buffer.h"
#include "media_feed.h"
#include "mi_ai.h"
#include "mi_ai_test_hooks.h"
#include "mi_ao.h"
#include "mi_ao_test_hooks.h"
#include "mi_sys.h"
#include "mi_sys_payload.h"
#include "station_vqe.h"
#include "test_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

std::string run(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = st;
    return out;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

std::vector<int16_t> to_samples(const std::string &bytes, size_t from = 0) {
    std::vector<int16_t> s(bytes.size() > from ? (bytes.size() - from) / 2 : 0);
    if (!s.empty()) std::memcpy(s.data(), bytes.data() + from, s.size() * 2);
    return s;
}

// ffmpeg's decode of an AAC file: 8000 Hz mono s16 (pan picks a channel).
std::vector<int16_t> ffmpeg_decode(const std::string &path, const char *pan = nullptr) {
    std::string cmd = "ffmpeg -nostdin -v error -i '" + path + "' ";
    if (pan) cmd += std::string("-af '") + pan + "' ";
    cmd += "-ac 1 -ar 8000 -f s16le - 2>/dev/null";
    return to_samples(run(cmd));
}

// The normalised correlation of a and b with b shifted by lag samples.
double correlation_at(const std::vector<int16_t> &a, const std::vector<int16_t> &b, int lag) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        long j = static_cast<long>(i) + lag;
        if (j < 0 || j >= static_cast<long>(b.size())) continue;
        ab += double(a[i]) * b[j];
        aa += double(a[i]) * a[i];
        bb += double(b[j]) * b[j];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : -1;
}

// The largest normalised correlation of a and b over shifts of b within
// +-max_lag samples: a coarse pass, then the samples around its best.
double best_correlation(const std::vector<int16_t> &a, const std::vector<int16_t> &b, int max_lag) {
    constexpr int kStep = 4;
    double best = -1;
    int best_lag = 0;
    for (int lag = -max_lag; lag <= max_lag; lag += kStep) {
        double c = correlation_at(a, b, lag);
        if (c > best) best = c, best_lag = lag;
    }
    for (int lag = best_lag - kStep; lag <= best_lag + kStep; ++lag) best = std::max(best, correlation_at(a, b, lag));
    return best;
}

// Splits an ADTS stream into its frames (well-formed input only).
std::vector<std::string> adts_frames(const std::string &s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos + 7 <= s.size()) {
        audio::AdtsHeader h;
        if (audio::ParseAdtsHeader(reinterpret_cast<const uint8_t *>(s.data() + pos), 7, 8191, &h) !=
            audio::AdtsResult::kOk)
            break;
        out.push_back(s.substr(pos, h.frame_length));
        pos += h.frame_length;
    }
    return out;
}

MI_S32 volume_now() {
    MI_S32 v = 99;
    EXPECT_EQ(0, MI_AO_GetVolume(0, &v));
    return v;
}

// What the capture hands a recording, collected.
struct RecordingLog {
    std::mutex mu;
    std::atomic<int> on{0};
    size_t pcm_frames = 0, pcm_bytes = 0;
    std::string aac;
    size_t aac_frames = 0;
    bool aac_headers_ok = true;
    size_t aac_count() {
        std::lock_guard<std::mutex> lk(mu);
        return aac_frames;
    }
    size_t pcm_count() {
        std::lock_guard<std::mutex> lk(mu);
        return pcm_frames;
    }
};
RecordingLog *g_rec = nullptr;

int rec_on() { return g_rec->on.load(); }
void rec_pcm(const uint8_t *, uint32_t len) {
    std::lock_guard<std::mutex> lk(g_rec->mu);
    ++g_rec->pcm_frames;
    g_rec->pcm_bytes += len;
}
void rec_aac(const uint8_t *f, uint32_t len) {
    std::lock_guard<std::mutex> lk(g_rec->mu);
    ++g_rec->aac_frames;
    g_rec->aac.append(reinterpret_cast<const char *>(f), len);
    audio::AdtsHeader h;
    if (audio::ParseAdtsHeader(f, len, 8191, &h) != audio::AdtsResult::kOk || h.frame_length != len)
        g_rec->aac_headers_ok = false;
}
const audio::RecordingSink kSink = {rec_on, rec_pcm, rec_aac};

class Audio : public ::testing::Test {
protected:
    void SetUp() override {
        board_simdev_reset();
        ASSERT_EQ(0, board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_REAL));
        _MI_AI_TestReset();
        _MI_AO_TestReset();
        setenv("KOVA_BOARD_LIBDIR", KOVA_BOARD_LIBDIR, 1);
        board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, "silence");
        board_simdev_ai_set_source(BOARD_SIMDEV_AI_FAR, "silence");
        board_simdev_ai_set_source(BOARD_SIMDEV_AI_ECHO, "");
        g_device_online.store(0);
        InitMediaInfo();
        ASSERT_EQ(0, InitRingBuffer());
        g_rec = &rec_;
        audio::SetRecordingSink(&kSink);
        ASSERT_EQ(0, MI_SYS_Init());
        char path[4096];
        ASSERT_EQ(0, board_simdev_ao_speaker_path(0, 0, path, sizeof path));
        speaker_ = path;
    }
    // The microphone's sources are taken when its channel is enabled: a
    // test sets them first, then starts the audio.
    void start(const char *mic = "silence", const char *echo = "") {
        ASSERT_EQ(0, board_simdev_ai_set_source(BOARD_SIMDEV_AI_MIC, mic));
        ASSERT_EQ(0, board_simdev_ai_set_source(BOARD_SIMDEV_AI_ECHO, echo));
        ASSERT_EQ(0, AudioInit());
    }
    void TearDown() override {
        audio::AudioDeinit();
        audio::SetCaptureObserver(nullptr, nullptr);
        audio::SetRecordingSink(nullptr);
        g_device_online.store(0);
        _MI_AI_TestReset();
        _MI_AO_TestReset();
        board_simdev_reset();
        unsetenv("KOVA_BOARD_LIBDIR");
    }
    // The speaker's samples so far (the WAV's data after its 44-byte header).
    std::vector<int16_t> speaker() const { return to_samples(read_file(speaker_), 44); }

    // Plays tone index and waits for it to end by itself.
    bool play_to_end(uint32_t index, uint8_t volume, int timeout_ms = 20000) {
        if (PlayRingTone(index, volume) != 0) return false;
        bool ended = wait_until([] { return IsRingTonePlaying() == 0; }, timeout_ms);
        return ended;
    }

    kova_test::TempBoardRoot root_;
    RecordingLog rec_;
    std::string speaker_;
};

// Reads what channel 9 holds for a reader from now on, for ms; the mean
// square of the samples in *power when given.
std::vector<RingBufferNode> read_channel9(uint32_t user, int ms, double *power = nullptr) {
    std::vector<RingBufferNode> out;
    double sum = 0;
    size_t count = 0;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        RingBufferNode *n = kova_ipc_ring_buffer_get_audio_frame(9, user, 0);
        if (!n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        for (uint32_t i = 0; i + 1 < n->size; i += 2, ++count) {
            int16_t v;
            std::memcpy(&v, n->data + i, 2);
            sum += double(v) * v;
        }
        out.push_back(*n);
        out.back().data = nullptr;
    }
    if (power) *power = count ? sum / count : 0;
    return out;
}

// The next count frames channel 9 holds for a reader, or those that came
// within ms.
std::vector<RingBufferNode> read_channel9_frames(uint32_t user, size_t count, int ms) {
    std::vector<RingBufferNode> out;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < count && Clock::now() < end) {
        RingBufferNode *n = kova_ipc_ring_buffer_get_audio_frame(9, user, 0);
        if (!n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        out.push_back(*n);
        out.back().data = nullptr;
    }
    return out;
}

TEST_F(Audio, Channel9IsFedOnlineWhileRecordingsAlwaysGetAudio) {
    start("tone:440:-12");
    rec_.on.store(1);
    const uint64_t t0 = board_wall_ns() / 1000u;
    // Offline: nothing reaches channel 9; the recording gets every frame.
    kova_ipc_ring_buffer_clean_user_state(9, 3);
    std::vector<RingBufferNode> offline = read_channel9(3, 1200);
    for (const RingBufferNode &n : offline) EXPECT_LT(n.pts, t0) << "a frame appended while offline";
    ASSERT_TRUE(wait_until([&] { return rec_.aac_count() >= 3; }, 5000)) << "the recording gets AAC offline";
    {
        std::lock_guard<std::mutex> lk(rec_.mu);
        EXPECT_GE(rec_.pcm_frames, 10u);
        EXPECT_EQ(rec_.pcm_frames * AUDIO_FRAME_BYTES, rec_.pcm_bytes);
        EXPECT_TRUE(rec_.aac_headers_ok);
    }
    EXPECT_LT(audio::AccumulatedBytes(), 2048u);

    // Online: type 3, 640 bytes, the capture's wall time.
    g_device_online.store(1);
    const uint64_t t1 = board_wall_ns() / 1000u;
    double power = 0;
    std::vector<RingBufferNode> online = read_channel9(3, 2000, &power);
    const uint64_t t2 = board_wall_ns() / 1000u;
    // 50 frames are due; a busy machine may lose some of them.
    ASSERT_GE(online.size(), 10u);
    // A -12 dBFS tone has a mean square near 2e7; the cleaning keeps it.
    EXPECT_GT(power, 1e6) << "the microphone's tone reaches channel 9";
    for (const RingBufferNode &n : online) {
        if (n.pts < t1) continue;  // appended before the flag changed
        EXPECT_EQ(static_cast<uint32_t>(MEDIA_FRAME_TYPE_AUDIO), n.type);
        EXPECT_EQ(640u, n.size);
        EXPECT_LE(n.pts, t2);
        EXPECT_LE(n.pts / 1000 > n.timestamp ? n.pts / 1000 - n.timestamp : n.timestamp - n.pts / 1000, 1000u)
            << "pts is the append's wall time";
    }

    // Recording stops: the accumulator is emptied with the next frame.
    rec_.on.store(0);
    EXPECT_TRUE(wait_until([] { return audio::AccumulatedBytes() == 0; }, 2000));
    size_t frames = rec_.pcm_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(frames, rec_.pcm_count()) << "no audio to a stopped recording";
}

// The driver's capture stamp (monotonic microseconds) and sequence number
// of each buffer fetched from the microphone's port (device 0, channel 0)
// since the board's request trace was cleared, oldest first.
struct DriverBuffer {
    uint64_t pts_us;
    uint32_t seq;
};
std::vector<DriverBuffer> microphone_buffers_fetched() {
    std::vector<DriverBuffer> out;
    const size_t n = board_simdev_trace_count();
    for (size_t i = 0; i < n; ++i) {
        board_simdev_record r;
        if (board_simdev_trace_get(i, &r) != 0 || std::strcmp(r.node, "/dev/mi_sys") != 0 ||
            r.code != MI_SYS_IOC_GET_OUTPUT_BUF || r.result != 0 || r.len < sizeof(MI_SYS_GetOutputBufPayload))
            continue;
        MI_SYS_GetOutputBufPayload p;
        std::memcpy(&p, r.out, sizeof p);
        if (p.stPort.eModId != E_MI_MODULE_ID_AI || p.stPort.u32DevId != 0 || p.stPort.u32ChnId != 0) continue;
        out.push_back(DriverBuffer{p.stInfo.u64Pts, p.stInfo.u32Seq});
    }
    return out;
}

// The wall clock less the monotonic clock (microseconds), both read with
// nothing in between.
int64_t wall_less_monotonic_us() {
    int64_t best = 0;
    uint64_t span = UINT64_MAX;
    for (int i = 0; i < 5; ++i) {
        const uint64_t before = board_monotonic_us();
        const uint64_t wall = board_wall_ns() / 1000u;
        const uint64_t after = board_monotonic_us();
        if (after - before < span) span = after - before, best = int64_t(wall) - int64_t((before + after) / 2);
    }
    return best;
}

// The capture thread held up for 120 ms (the microphone's driver keeps
// what it captures meanwhile) hands three frames over late, back to back:
// channel 9 gets every frame it fetched, each stamped with the wall time of
// its capture as the driver stamped it, so the stream sent from it keeps
// its samples contiguous: 40 ms apart where the driver's buffers follow
// each other. Where a loaded machine held the thread past the driver's
// buffers, the driver lost captures (and says so); the frames after the
// gap still carry their own capture times.
std::atomic<int> g_hold_ms{0};
void hold_once(const int16_t *, const int16_t *, size_t, void *) {
    const int ms = g_hold_ms.exchange(0);
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST_F(Audio, ACaptureThreadHeldUpKeepsEveryFrameAtItsCaptureTime) {
    constexpr int64_t kToleranceUs = 2000;
    start("tone:440:-12");
    g_device_online.store(1);
    kova_ipc_ring_buffer_clean_user_state(9, 3);
    board_simdev_trace_clear();
    // Once the capture runs, the thread is held at its next frame; then 25
    // frames are read (a second of capture; bounded for a loaded machine).
    ASSERT_FALSE(read_channel9_frames(3, 1, 20000).empty()) << "the capture feeds channel 9";
    audio::SetCaptureObserver(hold_once, nullptr);
    g_hold_ms.store(120);
    std::vector<RingBufferNode> got = read_channel9_frames(3, 25, 20000);
    // Frames fetched before the trace was cleared (left in the channel, or
    // on their way to it then) have no record in it: they are skipped, and
    // as many more are read.
    const int64_t offset_us = wall_less_monotonic_us();
    const auto untraced = [&](const RingBufferNode &n) {
        const std::vector<DriverBuffer> f = microphone_buffers_fetched();
        return f.empty() || int64_t(n.pts) + kToleranceUs < int64_t(f.front().pts_us) + offset_us;
    };
    while (!got.empty() && untraced(got.front())) got.erase(got.begin());
    if (got.size() < 25) {
        const std::vector<RingBufferNode> more = read_channel9_frames(3, 25 - got.size(), 20000);
        got.insert(got.end(), more.begin(), more.end());
    }
    audio::SetCaptureObserver(nullptr, nullptr);
    g_device_online.store(0);
    const std::vector<DriverBuffer> fetched = microphone_buffers_fetched();
    EXPECT_EQ(g_hold_ms.load(), 0) << "the thread was held up";
    ASSERT_EQ(got.size(), 25u);
    ASSERT_GE(fetched.size(), got.size()) << "the board's trace holds every buffer fetched";
    // The driver's buffer whose capture was at the first frame's time.
    size_t at = fetched.size();
    for (size_t j = 0; j < fetched.size(); ++j) {
        if (std::llabs(int64_t(got[0].pts) - (int64_t(fetched[j].pts_us) + offset_us)) <= kToleranceUs) {
            at = j;
            break;
        }
    }
    ASSERT_LT(at, fetched.size()) << "the first frame's time is the capture time of a buffer the driver gave";
    ASSERT_LE(at + got.size(), fetched.size());
    size_t lost = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const DriverBuffer &b = fetched[at + i];
        EXPECT_NEAR(double(int64_t(got[i].pts) - int64_t(b.pts_us) - offset_us), 0.0, double(kToleranceUs))
            << "frame " << i << " of " << got.size() << " is stamped with its buffer's capture time";
        if (i == 0) continue;
        EXPECT_EQ(got[i].seq_no, got[i - 1].seq_no + 1) << i;
        const int64_t step = static_cast<int64_t>(got[i].pts) - static_cast<int64_t>(got[i - 1].pts);
        if (b.seq == fetched[at + i - 1].seq + 1) {
            EXPECT_NEAR(static_cast<double>(step), 40000.0, 2000.0) << "frame " << i << " of " << got.size();
        } else {
            lost += b.seq - fetched[at + i - 1].seq - 1;
        }
    }
    if (lost) std::printf("the driver lost %zu captures while the thread was held\n", lost);
}

// The AAC frames of a recording: an ADTS stream that ffprobe reads as AAC
// LC, 8000 Hz, mono, and that FAAD2's faad decodes.
TEST_F(Audio, RecordingAacIsReadByFfprobeAndFaad) {
    start("tone:700:-10");
    rec_.on.store(1);
    ASSERT_TRUE(wait_until([&] { return rec_.aac_count() >= 20; }, 15000));
    rec_.on.store(0);
    std::string aac;
    {
        std::lock_guard<std::mutex> lk(rec_.mu);
        aac = rec_.aac;
        EXPECT_TRUE(rec_.aac_headers_ok);
    }
    const std::string path = root_.dir() + "/rec.aac";
    std::ofstream(path, std::ios::binary) << aac;
    std::string probe = run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels "
                            "-of default=nw=1 '" + path + "'");
    EXPECT_NE(std::string::npos, probe.find("codec_name=aac")) << probe;
    EXPECT_NE(std::string::npos, probe.find("profile=LC")) << probe;
    EXPECT_NE(std::string::npos, probe.find("sample_rate=8000")) << probe;
    EXPECT_NE(std::string::npos, probe.find("channels=1")) << probe;
    int status = -1;
    const std::string wav = root_.dir() + "/rec.wav";
    std::string faad = run("faad -q -o '" + wav + "' '" + path + "' 2>&1", &status);
    EXPECT_EQ(0, status) << faad;
    std::vector<int16_t> decoded = to_samples(read_file(wav), 44);
    EXPECT_GE(decoded.size(), 15u * 1024) << faad;
    double energy = 0;
    for (int16_t v : decoded) energy += double(v) * v;
    EXPECT_GT(energy / (decoded.size() + 1), 1e5) << "the tone is there";

    // The encoder is one: a second open is refused until it is closed.
    EXPECT_EQ(-1, InitAACEncoder());
    CloseAACEncoder();
    EXPECT_EQ(0, InitAACEncoder());
}

// A 16-bit mono 8 kHz WAV file of samples.
void write_wav(const std::string &path, const std::vector<int16_t> &s) {
    auto le32 = [](std::string &o, uint32_t v) {
        for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto le16 = [](std::string &o, uint16_t v) {
        o.push_back(static_cast<char>(v & 0xFF));
        o.push_back(static_cast<char>(v >> 8));
    };
    const uint32_t bytes = static_cast<uint32_t>(s.size() * 2);
    std::string o = "RIFF";
    le32(o, 36 + bytes);
    o += "WAVEfmt ";
    le32(o, 16);
    le16(o, 1);
    le16(o, 1);
    le32(o, 8000);
    le32(o, 16000);
    le16(o, 2);
    le16(o, 16);
    o += "data";
    le32(o, bytes);
    o.append(reinterpret_cast<const char *>(s.data()), bytes);
    std::ofstream(path, std::ios::binary) << o;
}

// Speech-like far-end talk: syllables of 80-300 ms of noise whose colour
// changes from syllable to syllable, with pauses of 50-400 ms between them.
// Noise suppression cannot take such a signal for the noise floor, so only
// an echo canceller given the right reference removes its echo.
std::vector<int16_t> talk_bursts(size_t n, uint32_t seed) {
    std::vector<int16_t> out(n);
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 16777216.0;
    };
    size_t i = 0;
    while (i < n) {
        const size_t on = static_cast<size_t>(8000 * (0.08 + 0.22 * rnd()));
        const size_t off = static_cast<size_t>(8000 * (0.05 + 0.35 * rnd()));
        const double colour = 0.2 + 0.75 * rnd();  // one-pole low-pass: 0 white, near 1 dark
        const double amp = 4000 + 6000 * rnd();
        double y = 0;
        for (size_t k = 0; k < on && i < n; ++k, ++i) {
            const double env = std::sin(M_PI * static_cast<double>(k) / static_cast<double>(on));
            y = colour * y + (1 - colour) * (rnd() * 2 - 1) * 3;
            out[i] = static_cast<int16_t>(std::lround(std::max(-32000.0, std::min(32000.0, amp * env * y))));
        }
        for (size_t k = 0; k < off && i < n; ++k, ++i) out[i] = 0;
    }
    return out;
}

// A near-end talker: voiced syllables, 2.5 a second, with a gliding pitch
// and its harmonics.
std::vector<int16_t> near_voice(size_t n) {
    std::vector<int16_t> out(n);
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 8000;
        phase += 2 * M_PI * (180 + 50 * std::sin(2 * M_PI * 0.9 * t)) / 8000;
        const double env = std::pow(std::fabs(std::sin(2 * M_PI * 1.25 * t)), 0.6);
        out[i] = static_cast<int16_t>(std::lround(
            4000 * env * (std::sin(phase) + 0.5 * std::sin(2 * phase + 0.4) + 0.3 * std::sin(3 * phase))));
    }
    return out;
}

// The capture thread's raw and cleaned blocks after a start-up time for
// the canceller to converge: energies, and the cleaned samples with the
// index of their first sample since the capture started.
struct EchoCapture {
    std::mutex mu;
    size_t blocks = 0, skip = 0, want = 0;
    double raw = 0, clean = 0;
    std::vector<int16_t> cleaned;
    size_t first = 0;
};

void collect_echo(const int16_t *raw, const int16_t *clean, size_t n, void *ctx) {
    auto *e = static_cast<EchoCapture *>(ctx);
    std::lock_guard<std::mutex> lk(e->mu);
    if (e->blocks++ < e->skip || e->cleaned.size() >= e->want) return;
    if (e->cleaned.empty()) e->first = (e->blocks - 1) * n;
    for (size_t i = 0; i < n; ++i) {
        e->raw += double(raw[i]) * raw[i];
        e->clean += double(clean[i]) * clean[i];
    }
    e->cleaned.insert(e->cleaned.end(), clean, clean + n);
}

double mean_square(const std::vector<int16_t> &s) {
    double sum = 0;
    for (int16_t v : s) sum += double(v) * v;
    return s.empty() ? 0 : sum / static_cast<double>(s.size());
}

// What channel 9 made of the microphone once the canceller (400 ms of
// taps) has converged: 5 s, then 3 s measured.
struct EchoResult {
    double raw = 0, clean = 0;  // mean squares
};

class AudioEcho : public Audio {
protected:
    static constexpr size_t kConvergeSeconds = 5, kMeasureSeconds = 3;
    static constexpr size_t kTotal = 8000 * (kConvergeSeconds + kMeasureSeconds + 4);

    void SetUp() override {
        Audio::SetUp();
        far_ = root_.dir() + "/far.wav";
        near_ = root_.dir() + "/near.wav";
        write_wav(far_, talk_bursts(kTotal, 4242));
        voice_ = near_voice(kTotal);
        write_wav(near_, voice_);
    }

    // One run of the capture with these sources; a run before it is taken
    // down first (the sources are read when the channel is enabled).
    EchoResult measure(const std::string &mic, const std::string &far, const char *echo) {
        if (ran_) {
            Audio::TearDown();
            Audio::SetUp();
        }
        ran_ = true;
        EchoCapture e;
        e.skip = kConvergeSeconds * 8000 / AUDIO_FRAME_SAMPLES;
        e.want = kMeasureSeconds * 8000;
        EXPECT_EQ(0, board_simdev_ai_set_source(BOARD_SIMDEV_AI_FAR, far.c_str()));
        audio::SetCaptureObserver(collect_echo, &e);
        start(mic.c_str(), echo);
        EXPECT_TRUE(wait_until([&e] {
            std::lock_guard<std::mutex> lk(e.mu);
            return e.cleaned.size() >= e.want;
        }, 60000)) << "the capture delivers";
        audio::SetCaptureObserver(nullptr, nullptr);
        std::lock_guard<std::mutex> lk(e.mu);
        const double n = static_cast<double>(e.cleaned.size() ? e.cleaned.size() : 1);
        return {e.raw / n, e.clean / n};
    }

    std::string far_, near_;
    std::vector<int16_t> voice_;
    bool ran_ = false;
};

// The far end talks through the speaker, which the microphone hears 6 dB
// down and 30 ms late. With the speaker's signal as reference the echo is
// at least 20 dB down; the controls (no reference, a reference 1 s late)
// show that the canceller, not the noise suppression, removes it.
TEST_F(AudioEcho, EchoOfTheFarEndIsCancelledOnlyWithTheRightReference) {
    struct Row {
        const char *echo;
        bool cancelled;
    } const rows[] = {{"-6,30", true}, {"-6,30,ref=none", false}, {"-6,30,ref=1000", false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.echo);
        const EchoResult got = measure("silence", far_, r.echo);
        ASSERT_GT(got.raw, 0.0) << "the microphone hears the speaker";
        const double db = 10 * std::log10(got.raw / (got.clean + 1e-9));
        std::printf("echo %s: attenuation in channel 9 %.1f dB\n", r.echo, db);
        if (r.cancelled) {
            EXPECT_GE(db, 20.0);
        } else {
            EXPECT_LT(db, 6.0) << "without the right reference the echo stays";
        }
    }
}

// Double talk: a near-end voice while the far end talks and echoes. The
// voice keeps its level within 3 dB of what channel 9 keeps of it when the
// far end is silent (the noise suppression's own share is the same in
// both), so the canceller does not take the near end for echo.
TEST_F(AudioEcho, NearEndVoiceIsKeptInDoubleTalk) {
    const EchoResult alone = measure(near_, "silence", "-6,30");
    const EchoResult both = measure(near_, far_, "-6,30");
    ASSERT_GT(alone.clean, 0.0);
    ASSERT_GT(both.raw, alone.raw) << "the far end echoes";
    const double voice = mean_square(voice_);
    const double db = 10 * std::log10(both.clean / alone.clean);
    std::printf("near-end voice in channel 9: %+.1f dB alone, %+.1f dB in double talk\n",
                10 * std::log10(alone.clean / voice), 10 * std::log10(both.clean / voice));
    EXPECT_LE(std::fabs(db), 3.0);
}

// The voice-quality record the station gives the audio input is the
// documented one, field for field (the media-interface tests run the same
// record).
TEST_F(Audio, VoiceQualityRecordIsTheDocumentedOne) {
    start();
    MI_AI_VqeConfig sent;
    std::memset(&sent, 0xA5, sizeof sent);
    ASSERT_EQ(0, MI_AI_GetVqeAttr(0, 0, &sent));
    const MI_AI_VqeConfig want = station_vqe::record();
    EXPECT_EQ(want.bHpfOpen, sent.bHpfOpen);
    EXPECT_EQ(want.bAecOpen, sent.bAecOpen);
    EXPECT_EQ(want.bAnrOpen, sent.bAnrOpen);
    EXPECT_EQ(want.bAgcOpen, sent.bAgcOpen);
    EXPECT_EQ(want.bEqOpen, sent.bEqOpen);
    EXPECT_EQ(want.u32HpfMode, sent.u32HpfMode);
    EXPECT_EQ(want.u32HpfFreq, sent.u32HpfFreq);
    EXPECT_EQ(want.u32AgcMode, sent.u32AgcMode);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(want.au32AecBand[i], sent.au32AecBand[i]) << "band " << i;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(want.au32AecLevel[i], sent.au32AecLevel[i]) << "level " << i;
    EXPECT_EQ(0, std::memcmp(&want, &sent, sizeof want)) << "the whole record, padding included";
}

// Every laid tone, played at 0 dB, reaches the speaker as ffmpeg decodes
// the file; the tone waits for the speaker to drain before the volume
// goes back.
TEST_F(Audio, RingTonesMatchFfmpegsDecode) {
    start();
    const char *names[RING_TONE_COUNT] = {"english", "RUSSIAN", "ukrane", "POLISH", "germen",
                                          "french",  "CZECH",   "PORTUGUESE", "dutch", "ITALIAN"};
    for (uint32_t i = 0; i < RING_TONE_COUNT; ++i) {
        const std::string file = root_.host(std::string("/customer/Ring/") + names[i] + ".aac");
        std::vector<int16_t> want = ffmpeg_decode(file);
        ASSERT_GT(want.size(), 8000u) << file;
        const size_t before = speaker().size();
        ASSERT_TRUE(play_to_end(i, 0)) << names[i];
        const size_t at_end = speaker().size();
        EXPECT_EQ(-40, volume_now()) << "the volume before the tone is back";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<int16_t> all = speaker();
        EXPECT_LE(all.size() - at_end, 160u) << names[i] << ": the tone ended before the speaker drained";
        std::vector<int16_t> got(all.begin() + static_cast<long>(before), all.end());
        long diff = static_cast<long>(got.size()) - static_cast<long>(want.size());
        EXPECT_LE(std::labs(diff), 1024) << names[i] << ": " << got.size() << " vs " << want.size();
        double c = best_correlation(want, got, 1100);
        EXPECT_GE(c, 0.9) << names[i];
        StopRingTone();
    }
    EXPECT_EQ(0u, audio::RingToneThreadsUnjoined());
}

TEST_F(Audio, ToneIndexTenIsIgnoredAndAPlayingToneIsStoppedFirst) {
    start();
    EXPECT_EQ(-1, PlayRingTone(10, 0));
    EXPECT_EQ(0, IsRingTonePlaying());
    EXPECT_EQ(0u, audio::RingToneThreadsUnjoined());

    ASSERT_EQ(0, PlayRingTone(0, 0));
    ASSERT_TRUE(wait_until([&] { return speaker().size() > 800; }, 5000));
    ASSERT_EQ(0, PlayRingTone(1, 3));
    EXPECT_EQ(1, IsRingTonePlaying());
    EXPECT_EQ(1u, audio::RingToneThreadsUnjoined()) << "the first tone's thread was joined";
    EXPECT_TRUE(wait_until([] { return volume_now() == 3; }, 5000));
    StopRingTone();
    EXPECT_EQ(0, IsRingTonePlaying());
    EXPECT_EQ(0u, audio::RingToneThreadsUnjoined());
    EXPECT_EQ(-40, volume_now());
}

// Damaged tone files end the tone cleanly (under ASan: no read past a
// buffer), the volume restored.
TEST_F(Audio, DamagedToneFilesEndCleanly) {
    start();
    const std::string good = read_file(root_.host("/customer/Ring/english.aac"));
    std::vector<std::string> frames = adts_frames(good);
    ASSERT_GT(frames.size(), 10u);
    auto with_length = [&](uint32_t len) {
        std::string f = frames[3];
        f[3] = static_cast<char>((f[3] & 0xFC) | ((len >> 11) & 3));
        f[4] = static_cast<char>(len >> 3);
        f[5] = static_cast<char>((f[5] & 0x1F) | ((len & 7) << 5));
        std::string s;
        for (size_t i = 0; i < 3; ++i) s += frames[i];
        s += f;
        for (size_t i = 4; i < frames.size(); ++i) s += frames[i];
        return s;
    };
    std::string reserved = frames[2];
    reserved[2] = static_cast<char>((reserved[2] & ~0x3C) | (13 << 2));
    std::string garbage(3000, '\x5A');
    struct Row {
        const char *what;
        std::string bytes;
        bool present;
    } rows[] = {
        {"length 0", with_length(0), true},
        {"length 3", with_length(3), true},
        {"length 6", with_length(6), true},
        {"length beyond the buffer", with_length(8191), true},
        {"truncated", good.substr(0, good.size() - 50), true},
        {"bad sync at the start", garbage + good, true},
        {"garbage only", garbage, true},
        {"reserved sampling index", frames[0] + frames[1] + reserved + frames[3], true},
        {"header cut short", good.substr(0, 3), true},
        {"empty", "", true},
        {"missing", "", false},
    };
    for (const Row &r : rows) {
        const std::string path = root_.host("/customer/Ring/english.aac");
        if (r.present) std::ofstream(path, std::ios::binary | std::ios::trunc) << r.bytes;
        else std::remove(path.c_str());
        ASSERT_TRUE(play_to_end(0, 0)) << r.what << " did not end";
        EXPECT_EQ(-40, volume_now()) << r.what;
        StopRingTone();
    }
    EXPECT_EQ(0u, audio::RingToneThreadsUnjoined());
}

// Tones that end by themselves and tones replaced while playing: their
// threads are all joined.
TEST_F(Audio, HundredTonesLeaveAtMostOneThread) {
    start();
    const std::string good = read_file(root_.host("/customer/Ring/english.aac"));
    std::vector<std::string> frames = adts_frames(good);
    ASSERT_GE(frames.size(), 2u);
    std::ofstream(root_.host("/customer/Ring/english.aac"), std::ios::binary | std::ios::trunc)
        << frames[0] + frames[1];
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(0, PlayRingTone(i % 3 == 0 ? 0 : 1, 0)) << i;
        if (i % 3 == 0) {
            ASSERT_TRUE(wait_until([] { return IsRingTonePlaying() == 0; }, 10000)) << i;
        }
        EXPECT_LE(audio::RingToneThreadsUnjoined(), 1u) << i;
    }
    StopRingTone();
    EXPECT_EQ(0u, audio::RingToneThreadsUnjoined());
}

// A stereo frame of N samples gives N bytes of mono PCM: the left channel.
TEST_F(Audio, StereoToneGivesTheLeftChannel) {
    start();
    const std::string path = root_.dir() + "/stereo.aac";
    int status = -1;
    run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=500:sample_rate=8000:duration=2 "
        "-f lavfi -i sine=frequency=1500:sample_rate=8000:duration=2 "
        "-filter_complex '[0:a][1:a]join=inputs=2:channel_layout=stereo[a]' -map '[a]' "
        "-c:a aac -b:a 48k -f adts '" + path + "'",
        &status);
    ASSERT_EQ(0, status);
    std::vector<std::string> frames = adts_frames(read_file(path));
    ASSERT_GT(frames.size(), 5u);
    AACDecoderInit();
    AACDecoderDeInit(reinterpret_cast<const uint8_t *>(frames[0].data()), static_cast<uint16_t>(frames[0].size()), 0);
    std::vector<int16_t> got;
    static uint8_t pcm[16384];
    for (const std::string &f : frames) {
        uint16_t len = 0;
        if (AACDecodeOneFrameSync(reinterpret_cast<const uint8_t *>(f.data()), static_cast<uint16_t>(f.size()), pcm,
                                  sizeof pcm, &len) != 0)
            continue;
        EXPECT_EQ(2048u, len) << "1024 stereo pairs: 2048 samples, 2048 bytes of mono";
        std::vector<int16_t> s(len / 2);
        std::memcpy(s.data(), pcm, len);
        got.insert(got.end(), s.begin(), s.end());
    }
    AACDecoderClose();
    std::vector<int16_t> left = ffmpeg_decode(path, "pan=mono|c0=c0");
    std::vector<int16_t> right = ffmpeg_decode(path, "pan=mono|c0=c1");
    ASSERT_FALSE(got.empty());
    EXPECT_GE(best_correlation(left, got, 1100), 0.9);
    EXPECT_LT(best_correlation(right, got, 1100), 0.5);
    // Nothing decodes without a decoder.
    uint16_t len = 0;
    EXPECT_EQ(-1, AACDecodeOneFrameSync(reinterpret_cast<const uint8_t *>(frames[1].data()),
                                        static_cast<uint16_t>(frames[1].size()), pcm, sizeof pcm, &len));
}

// A speaker that does not drain: the frame that does not fit fails after
// the 100 ms wait, with its line.
TEST_F(Audio, SendFrameToAoOnAFullQueueFailsAfter100ms) {
    start();
    ASSERT_EQ(0, MI_AO_PauseChn(0, 0));
    std::vector<uint8_t> frame(AUDIO_FRAME_BYTES, 0x11);
    testing::internal::CaptureStdout();
    int r = 0;
    std::chrono::milliseconds took{0};
    for (int i = 0; i < 1000 && r == 0; ++i) {
        auto t = Clock::now();
        r = SendFrameToAo(frame.data(), static_cast<uint32_t>(frame.size()));
        took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
    }
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(0, r) << "the paused speaker filled up";
    EXPECT_EQ(static_cast<int>(0xA005200D), r);
    EXPECT_GE(took.count(), 95);
    EXPECT_LT(took.count(), 3000);
    EXPECT_NE(std::string::npos, out.find("[SendFrameToAo] MI_AO_SendFrame Fail 0xa005200d")) << out;
    ASSERT_EQ(0, MI_AO_ClearChnBuf(0, 0));
    ASSERT_EQ(0, MI_AO_ResumeChn(0, 0));
}

}  // namespace
