// Ring tones: one of ten AAC (ADTS) files from "/customer/Ring" decoded
// and played on the speaker at the tone's volume by RingDecodeThread.
#include "app_audio.h"
#include "app_audio_test_hooks.h"
#include "app_gpio.h"
#include "app_log.h"
#include "audio_adts.h"
#include "board/board.h"
#include "mi_ao.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

using audio::AdtsHeader;
using audio::AdtsResult;

constexpr const char *kRingDir = "/customer/Ring/";
constexpr const char kToneFiles[RING_TONE_COUNT][16] = {
    "english.aac", "RUSSIAN.aac", "ukrane.aac", "POLISH.aac", "germen.aac",
    "french.aac",  "CZECH.aac",   "PORTUGUESE.aac", "dutch.aac", "ITALIAN.aac"};
// The largest ADTS frame read; an 8 kHz mono frame is below 800 bytes.
constexpr size_t kMaxFrameBytes = 4096;
constexpr size_t kPcmBytes = 16 * 1024;
constexpr int kDrainPollMs = 100;
constexpr int kSendTries = 10;
// Restored when the volume before the tone cannot be read.
constexpr MI_S32 kNormalVolumeDb = -40;
// While repeating, the next pass starts once this little is still queued.
constexpr MI_U32 kRepeatRefill = 10;

struct RingToneState {
    char path[65] = {};
    uint8_t volume = 0;
    std::atomic<uint8_t> playing{0};
    uint8_t repeat = 0;
    pthread_t thread{};
    bool thread_valid = false;  // started and not joined yet
};

RingToneState g_tone;
std::atomic<uint32_t> g_unjoined{0};
std::mutex g_control_mu;  // PlayRingTone and StopRingTone

enum class Next { kFrame, kEnd };

// The next ADTS frame of the file into buf. A header without the sync word
// or with a length outside 7..buf is skipped byte by byte until a good one
// (a damaged file plays on from there); a reserved sampling index, end of
// file or a frame cut short ends the tone.
Next next_frame(FILE *fp, uint8_t *buf, size_t *len, AdtsHeader *h) {
    size_t skipped = 0;
    for (;;) {
        long pos = std::ftell(fp);
        uint8_t head[audio::kAdtsHeaderBytes];
        if (pos < 0 || std::fread(head, 1, sizeof head, fp) != sizeof head) break;
        AdtsResult r = audio::ParseAdtsHeader(head, sizeof head, kMaxFrameBytes, h);
        if (r == AdtsResult::kReservedRate) {
            APP_ERR_AS("RingDecodeThread", "reserved sampling index %u: the tone ends",
                       static_cast<unsigned>((head[2] >> 2) & 0x0F));
            return Next::kEnd;
        }
        if (r != AdtsResult::kOk) {
            ++skipped;
            if (std::fseek(fp, pos + 1, SEEK_SET) != 0) break;
            continue;
        }
        if (skipped) APP_ERR_AS("RingDecodeThread", "%zu bytes without a frame header skipped", skipped);
        if (std::fseek(fp, pos, SEEK_SET) != 0 || std::fread(buf, 1, h->frame_length, fp) != h->frame_length) {
            APP_ERR_AS("RingDecodeThread", "last frame cut short");
            return Next::kEnd;
        }
        *len = h->frame_length;
        return Next::kFrame;
    }
    if (skipped) APP_ERR_AS("RingDecodeThread", "%zu bytes without a frame header at the end", skipped);
    return Next::kEnd;
}

MI_U32 queued_bytes() {
    MI_AO_ChnState s;
    std::memset(&s, 0, sizeof s);
    if (MI_AO_QueryChnStat(0, 0, &s) != MI_SUCCESS) return 0;
    return s.u32ChnBusyNum;
}

// Waits while more than `above` bytes are queued and the tone is wanted.
void wait_queue(const RingToneState &t, MI_U32 above) {
    while (t.playing.load() && queued_bytes() > above) board_sleep_ms(kDrainPollMs);
}

// A speaker that is slow to make room (each try waits 100 ms) does not
// cut a piece out of the tone: the frame is offered again a few times
// while the tone is wanted.
void send_frame(const RingToneState &t, const uint8_t *pcm, uint16_t len) {
    for (int i = 0; i < kSendTries && t.playing.load(); ++i)
        if (SendFrameToAo(pcm, len) == MI_SUCCESS) return;
}

// Decoder set up from the file's first frame; the file goes back to its
// start so that the first frame is played too.
void init_decoder(FILE *fp, uint8_t *frame) {
    size_t len = 0;
    AdtsHeader h;
    if (next_frame(fp, frame, &len, &h) != Next::kFrame) return;
    AACDecoderInit();
    AACDecoderDeInit(frame, static_cast<uint16_t>(len), 0);
    std::rewind(fp);
}

void play_file(RingToneState &t, FILE *fp) {
    static uint8_t frame[kMaxFrameBytes];
    static uint8_t pcm[kPcmBytes];
    init_decoder(fp, frame);
    bool played_any = false;
    while (t.playing.load()) {
        size_t len = 0;
        AdtsHeader h;
        if (next_frame(fp, frame, &len, &h) == Next::kFrame) {
            uint16_t pcm_len = 0;
            if (AACDecodeOneFrameSync(frame, static_cast<uint16_t>(len), pcm, sizeof pcm, &pcm_len) == 0) {
                APP_INFO_AS("RingDecodeThread", "%d", pcm_len);
                send_frame(t, pcm, pcm_len);
                played_any = true;
            }
            board_sleep_ms(h.pause_ms);
            continue;
        }
        // A repeating tone whose file gave nothing would spin: it ends too.
        if (!t.repeat || !played_any) {
            wait_queue(t, 0);
            return;
        }
        wait_queue(t, kRepeatRefill);
        std::rewind(fp);
        played_any = false;
    }
}

void *RingDecodeThread(void *arg) {
    RingToneState &t = *static_cast<RingToneState *>(arg);
    AppThreadStart("RingDecodeThread");
    FILE *fp = board_fopen(t.path, "rb");
    if (!fp) APP_ERR("RingDecodeThread %s: %s", t.path, std::strerror(errno));
    MI_S32 saved = kNormalVolumeDb;
    MI_S32 r = MI_AO_GetVolume(0, &saved);
    if (r != MI_SUCCESS) {
        APP_ERR("MI_AO_GetVolume Fail %#x", static_cast<unsigned>(r));
        saved = kNormalVolumeDb;
    }
    APP_INFO("%d", t.volume);
    r = MI_AO_SetVolume(0, t.volume);
    if (r != MI_SUCCESS) APP_ERR("MI_AO_SetVolume Fail %#x", static_cast<unsigned>(r));
    Per_CtrAudioChannel(AUDIO_PATH_CLOUD);  // the local speaker
    if (fp) {
        play_file(t, fp);
        std::fclose(fp);
    }
    AACDecoderClose();
    r = MI_AO_SetVolume(0, saved);
    if (r != MI_SUCCESS) APP_ERR("MI_AO_SetVolume Fail %#x", static_cast<unsigned>(r));
    t.playing.store(0);
    return nullptr;
}

// A tone that ended by itself has cleared its flag but its thread is still
// to be joined: any started thread is joined here.
void stop_locked() {
    if (!g_tone.thread_valid) return;
    g_tone.playing.store(0);
    pthread_join(g_tone.thread, nullptr);
    g_tone.thread_valid = false;
    g_unjoined.fetch_sub(1);
}

}  // namespace

extern "C" int PlayRingTone(uint32_t index, uint8_t volume) {
    if (index >= RING_TONE_COUNT) return -1;
    std::lock_guard<std::mutex> lk(g_control_mu);
    stop_locked();
    std::snprintf(g_tone.path, sizeof g_tone.path, "%s%s", kRingDir, kToneFiles[index]);
    g_tone.playing.store(1);
    g_tone.repeat = 0;
    g_tone.volume = volume;
    int r = pthread_create(&g_tone.thread, nullptr, RingDecodeThread, &g_tone);
    if (r != 0) {
        g_tone.playing.store(0);
        APP_ERR("RingDecodeThread not started: %s", std::strerror(r));
        return -1;
    }
    g_tone.thread_valid = true;
    g_unjoined.fetch_add(1);
    return 0;
}

extern "C" void StopRingTone(void) {
    std::lock_guard<std::mutex> lk(g_control_mu);
    stop_locked();
}

namespace audio {
uint32_t RingToneThreadsUnjoined() { return g_unjoined.load(); }
}  // namespace audio

extern "C" uint8_t IsRingTonePlaying(void) { return g_tone.playing.load(); }
