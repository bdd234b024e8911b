// The capture thread AiGetFrameThread: microphone frames echo cancelled and
// cleaned (speexdsp) into ring-buffer channel 9 while the device is online;
// raw PCM and AAC to a running recording. And the recordings' AAC encoder.
#include "app_audio.h"
#include "app_audio_test_hooks.h"
#include "app_clock_pair.h"
#include "app_device_state.h"
#include "app_log.h"
#include "app_record.h"
#include "audio_accumulator.h"
#include "audio_internal.h"
#include "board/board.h"
#include "kova/media_types.h"
#include "media_feed.h"
#include "mi_ai.h"
#include "video/app_video.h"

#include <pthread.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cstring>
#include <vector>

namespace audio {

std::mutex g_aac_mu;
faacEncHandle g_aac_encoder = nullptr;

namespace {

constexpr uint32_t kAudioChannel = 9;
constexpr int kEchoFilterSamples = 3200;  // 400 ms of echo tail
constexpr uint32_t kRate = 8000;
// Bounded so that the teardown can stop the thread; a frame is due every
// 40 ms.
constexpr MI_S32 kGetFrameWaitMs = 500;
constexpr int kRetryMs = 10;
constexpr size_t kAacOutBytes = 2048;

std::atomic<bool> g_run{false};
std::mutex g_thread_mu;
bool g_thread_started = false;
pthread_t g_thread;

std::mutex g_observer_mu;
CaptureObserver g_observer = nullptr;
void *g_observer_ctx = nullptr;
std::atomic<uint64_t> g_refused{0};
std::atomic<uint64_t> g_encoded{0};
std::atomic<size_t> g_acc_bytes{0};

const RecordingSink kMp4Sink = {IsMp4Recording, Mp4WritePcm, Mp4WriteAac};
std::atomic<const RecordingSink *> g_sink{&kMp4Sink};

struct Speex {
    SpeexEchoState *echo = nullptr;
    SpeexPreprocessState *pre = nullptr;
    Speex() {
        echo = speex_echo_state_init(AUDIO_FRAME_SAMPLES, kEchoFilterSamples);
        int rate = static_cast<int>(kRate);
        speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        pre = speex_preprocess_state_init(AUDIO_FRAME_SAMPLES, static_cast<int>(kRate));
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    }
    ~Speex() {
        speex_preprocess_state_destroy(pre);
        speex_echo_state_destroy(echo);
    }
    Speex(const Speex &) = delete;
    Speex &operator=(const Speex &) = delete;
};

void observe(const int16_t *raw, const int16_t *clean) {
    std::lock_guard<std::mutex> lk(g_observer_mu);
    if (g_observer) g_observer(raw, clean, AUDIO_FRAME_SAMPLES, g_observer_ctx);
}

// The wall-clock time of a capture the driver stamped at captured_us on
// the monotonic clock, less back_us: frames handed over late or back to
// back keep their own times. A stamp that is not a recent monotonic time
// gives the time of hand-over.
uint64_t capture_wall_us(uint64_t captured_us, uint64_t back_us) {
    constexpr uint64_t kMostAgeUs = 2000000;  // far beyond the driver's 8 buffers
    const ClockPair now = ReadClockPair();
    const uint64_t mono = now.mono_us, wall = now.wall_us;
    uint64_t age = back_us;
    if (captured_us != 0 && captured_us <= mono && mono - captured_us < kMostAgeUs) age += mono - captured_us;
    return wall - age;
}

// One 320-sample block: echo cancelled against the speaker's reference
// (silence where the reference is short), cleaned, and appended to
// channel 9 when online, or while the card or the cloud records from it,
// stamped with the wall time of its capture.
void feed_block(Speex &s, const uint8_t *mic, const uint8_t *ref, size_t ref_bytes, uint64_t captured_us,
                uint64_t back_us) {
    int16_t raw[AUDIO_FRAME_SAMPLES], played[AUDIO_FRAME_SAMPLES] = {}, out[AUDIO_FRAME_SAMPLES] = {};
    std::memcpy(raw, mic, AUDIO_FRAME_BYTES);
    if (ref) std::memcpy(played, ref, ref_bytes < AUDIO_FRAME_BYTES ? ref_bytes : AUDIO_FRAME_BYTES);
    speex_echo_cancellation(s.echo, raw, played, out);
    speex_preprocess_run(s.pre, out);
    observe(raw, out);
    if (!IsDeviceOnline() && !RingRecordersActive()) return;
    const uint64_t at = capture_wall_us(captured_us, back_us);
    MediaFrame f{MEDIA_FRAME_TYPE_AUDIO, reinterpret_cast<uint8_t *>(out), AUDIO_FRAME_BYTES, at, at};
    PutFrameToRingBuffer(kAudioChannel, &f);
}

// The channel-9 feed takes whole 640-byte frames only: a longer capture is
// split into frames, a remainder is refused with a line (the cancellers
// work on exactly 320 samples).
void feed_channel(Speex &s, const MI_AudioFrame &f, const MI_AudioEchoFrame &e) {
    const auto *mic = static_cast<const uint8_t *>(f.apVirAddr[0]);
    if (!mic) return;
    const auto *ref = e.bValid ? static_cast<const uint8_t *>(e.stRefFrame.apVirAddr[0]) : nullptr;
    const size_t ref_len = ref ? e.stRefFrame.u32Len : 0;
    size_t off = 0;
    for (; off + AUDIO_FRAME_BYTES <= f.u32Len; off += AUDIO_FRAME_BYTES) {
        const uint8_t *r = ref && ref_len > off ? ref + off : nullptr;
        // The buffer's stamp is its capture; a block ahead of its last one
        // was captured that many blocks earlier.
        const uint64_t blocks_after = (f.u32Len - off) / AUDIO_FRAME_BYTES - 1;
        feed_block(s, mic + off, r, r ? ref_len - off : 0, f.u64TimeStamp,
                   blocks_after * AUDIO_FRAME_SAMPLES * 1000000u / kRate);
    }
    if (off != f.u32Len) {
        // Once a second at most, so a misconfigured input cannot flood the log.
        if (g_refused.fetch_add(1) % 25 == 0)
            APP_ERR_AS("AiGetFrameThread", "captured %u bytes: %zu not a whole frame, not fed", f.u32Len,
                       static_cast<size_t>(f.u32Len) - off);
    }
}

// Encodes under the encoder mutex; the AAC frame goes to the recording
// after the mutex is released, so the recording's lock is never taken
// inside it.
void encode_block(const uint8_t *pcm, size_t len) {
    uint8_t aac[kAacOutBytes];
    std::memset(aac, 0, sizeof aac);
    int got = 0;
    {
        std::lock_guard<std::mutex> lk(g_aac_mu);
        if (!g_aac_encoder) return;
        got = EncodeAAC(g_aac_encoder, pcm, static_cast<uint32_t>(len), aac, sizeof aac);
    }
    g_encoded.fetch_add(1);
    if (got > 0) g_sink.load()->aac(aac, static_cast<uint32_t>(got));
}

// Raw microphone (not the echo-cancelled signal) to the recording.
void feed_recording(AacAccumulator &acc, const MI_AudioFrame &f) {
    const auto *mic = static_cast<const uint8_t *>(f.apVirAddr[0]);
    const RecordingSink *sink = g_sink.load();
    if (!sink->recording() || !mic) {
        acc.Clear();
        g_acc_bytes.store(0);
        return;
    }
    sink->pcm(mic, f.u32Len);
    acc.Append(mic, f.u32Len, encode_block);
    g_acc_bytes.store(acc.size());
}

void *AiGetFrameThread(void *) {
    AppThreadStart("AiGetFrameThread");
    Speex speex;
    AacAccumulator acc;
    while (g_run.load()) {
        MI_AudioFrame f;
        MI_AudioEchoFrame e;
        std::memset(&f, 0, sizeof f);
        std::memset(&e, 0, sizeof e);
        if (MI_AI_GetFrame(0, 0, &f, &e, kGetFrameWaitMs) != MI_SUCCESS) {
            board_sleep_ms(kRetryMs);
            continue;
        }
        feed_channel(speex, f, e);
        feed_recording(acc, f);
        MI_AI_ReleaseFrame(0, 0, &f, &e);
    }
    return nullptr;
}

}  // namespace

int StartCaptureThread() {
    std::lock_guard<std::mutex> lk(g_thread_mu);
    if (g_thread_started) return 0;
    g_run.store(true);
    int r = pthread_create(&g_thread, nullptr, AiGetFrameThread, nullptr);
    if (r != 0) {
        g_run.store(false);
        APP_ERR("AiGetFrameThread not started: %s", std::strerror(r));
        return -1;
    }
    g_thread_started = true;
    return 0;
}

void StopCaptureThread() {
    std::lock_guard<std::mutex> lk(g_thread_mu);
    if (!g_thread_started) return;
    g_run.store(false);
    pthread_join(g_thread, nullptr);
    g_thread_started = false;
}

void SetCaptureObserver(CaptureObserver fn, void *ctx) {
    std::lock_guard<std::mutex> lk(g_observer_mu);
    g_observer = fn;
    g_observer_ctx = ctx;
}

uint64_t RefusedCaptureRemainders() { return g_refused.load(); }
uint64_t EncodedBlocks() { return g_encoded.load(); }
size_t AccumulatedBytes() { return g_acc_bytes.load(); }

void SetRecordingSink(const RecordingSink *sink) { g_sink.store(sink ? sink : &kMp4Sink); }

}  // namespace audio

extern "C" int InitAACEncoder(void) {
    std::lock_guard<std::mutex> lk(audio::g_aac_mu);
    if (audio::g_aac_encoder) return -1;
    unsigned long input_samples = 0, max_output = 0;
    faacEncHandle h = faacEncOpen(audio::kRate, 1, &input_samples, &max_output);
    if (!h) {
        APP_ERR("faacEncOpen!");
        return -1;
    }
    APP_INFO("nMaxOutputBytes = %d nInputSamples = %d", static_cast<int>(max_output),
             static_cast<int>(input_samples));
    faacEncConfigurationPtr c = faacEncGetCurrentConfiguration(h);
    c->mpegVersion = MPEG4;
    c->aacObjectType = LOW;
    c->allowMidside = 1;
    c->useTns = 0;
    c->bitRate = 48000;
    c->bandWidth = 0;
    c->quantqual = 50;
    c->outputFormat = 1;
    c->inputFormat = FAAC_INPUT_16BIT;
    if (!faacEncSetConfiguration(h, c)) APP_ERR("faacEncSetConfiguration refused the configuration");
    audio::g_aac_encoder = h;
    return 0;
}

extern "C" void CloseAACEncoder(void) {
    std::lock_guard<std::mutex> lk(audio::g_aac_mu);
    if (audio::g_aac_encoder) faacEncClose(audio::g_aac_encoder);
    audio::g_aac_encoder = nullptr;
}

extern "C" int EncodeAAC(faacEncHandle encoder, const uint8_t *pcm, uint32_t len, uint8_t *out, uint32_t out_size) {
    if (!encoder || !pcm || !out) return -1;
    // The input is 16-bit samples (FAAC_INPUT_16BIT), handed over as the
    // encoder's word buffer.
    return faacEncEncode(encoder, reinterpret_cast<int32_t *>(const_cast<uint8_t *>(pcm)), len / 2, out, out_size);
}
