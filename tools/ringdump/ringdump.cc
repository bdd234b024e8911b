// ringdump: starts the station's capture path on the host board and writes
// what one ring-buffer channel receives to a file, for people who want to
// see what the station captures.
//
//   ringdump --channel 0|1|9 --seconds S --out FILE [--viewer]
//            [--frame-size N] [--quality N] [--rate N] [--type 0|1]
//
// The board root is KOVA_BOARD_ROOT. The device counts as online once the
// pipeline stands, so the ring buffer is fed; without --viewer nobody
// watches and the channel holds the stored black key frames, with --viewer
// (online and the live flag set) the real encoder frames. The codes choose
// the video profile as the indoor unit would (defaults: the start-up
// profile, frame size 4, quality 2, rate 4, type 1). Video channels are
// written as an Annex-B stream. Channel 9 is the microphone after echo
// cancellation: only the audio is started, and the PCM frames are written
// as a WAV file (8000 Hz, 16-bit, mono). The S seconds count from the first
// frame read; exit status 1 when none came within 20 s.
#include "app_audio_test_hooks.h"
#include "app_test_hooks.h"
#include "board/board.h"
#include "kova_ring_buffer.h"
#include "media_feed.h"
#include "mi_sys.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <kova/byte_order.h>

namespace {

// A reader index no consumer of the station uses.
constexpr uint32_t kDumpUser = 2;
constexpr uint64_t kFirstFrameWaitMs = 20000;
constexpr int kAudioChannel = 9;

struct Options {
    int channel = -1;
    int seconds = 0;
    std::string out;
    bool viewer = false;
    int frame_size = 4, quality = 2, rate = 4, type = 1;
};

int usage() {
    std::fprintf(stderr,
                 "usage: ringdump --channel 0|1|9 --seconds S --out FILE [--viewer] [--frame-size 0-7] "
                 "[--quality 0-3] [--rate 0-7] [--type 0|1]\n");
    return 2;
}

bool number(const char *text, int lo, int hi, int &out) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--viewer") {
            o.viewer = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        bool ok = a == "--channel"      ? number(v, 0, kAudioChannel, o.channel) && (o.channel <= 1 || o.channel == kAudioChannel)
                  : a == "--seconds"    ? number(v, 1, 3600, o.seconds)
                  : a == "--frame-size" ? number(v, 0, 7, o.frame_size)
                  : a == "--quality"    ? number(v, 0, 3, o.quality)
                  : a == "--rate"       ? number(v, 0, 7, o.rate)
                  : a == "--type"       ? number(v, 0, 1, o.type)
                  : a == "--out"        ? (o.out = v, !o.out.empty())
                                        : false;
        if (!ok) return false;
    }
    return o.channel >= 0 && o.seconds > 0 && !o.out.empty();
}

// The 44-byte header of a 16-bit PCM WAV file, 8000 Hz mono, data bytes.
void wav_header(uint8_t h[44], uint32_t data_bytes) {
    std::memcpy(h, "RIFF", 4);
    kova::store_le32(h + 4, 36 + data_bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    kova::store_le32(h + 16, 16);
    kova::store_le16(h + 20, 1);  // PCM
    kova::store_le16(h + 22, 1);  // mono
    kova::store_le32(h + 24, 8000);
    kova::store_le32(h + 28, 16000);
    kova::store_le16(h + 32, 2);
    kova::store_le16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    kova::store_le32(h + 40, data_bytes);
}

// Channel 9: the audio alone, online, its frames into a WAV file.
int dump_audio(const Options &o, FILE *out) {
    uint8_t h[44];
    wav_header(h, 0);
    std::fwrite(h, 1, sizeof h, out);
    MI_SYS_Init();
    g_device_online.store(1);
    AudioInit();
    uint64_t frames = 0, bytes = 0;
    uint64_t end = board_monotonic_ms() + kFirstFrameWaitMs;
    while (board_monotonic_ms() < end) {
        RingBufferNode *n = kova_ipc_ring_buffer_get_audio_frame(kAudioChannel, kDumpUser, 0);
        if (!n) {
            board_sleep_ms(5);
            continue;
        }
        if (frames == 0) end = board_monotonic_ms() + static_cast<uint64_t>(o.seconds) * 1000u;
        std::fwrite(n->data, 1, n->size, out);
        ++frames;
        bytes += n->size;
    }
    audio::AudioDeinit();
    wav_header(h, static_cast<uint32_t>(bytes));
    bool ok = std::fseek(out, 0, SEEK_SET) == 0 && std::fwrite(h, 1, sizeof h, out) == sizeof h;
    ok = std::fclose(out) == 0 && ok;
    std::printf("ringdump: channel 9: %llu frames, %llu bytes of PCM\n", (unsigned long long)frames,
                (unsigned long long)bytes);
    if (frames == 0) std::fprintf(stderr, "ringdump: no frame within %llu s\n", (unsigned long long)(kFirstFrameWaitMs / 1000));
    return ok && frames > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) return usage();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    FILE *out = std::fopen(o.out.c_str(), "wb");
    if (!out) {
        std::perror(o.out.c_str());
        return 1;
    }
    InitMediaInfo();
    if (InitRingBuffer() != 0) {
        std::fprintf(stderr, "ringdump: the ring buffer cannot be created\n");
        return 1;
    }
    if (o.channel == kAudioChannel) return dump_audio(o, out);
    SysInit();
    DeviceState.video_profile[0].requested.store(static_cast<uint8_t>(o.frame_size));
    DeviceState.video_profile[1].requested.store(static_cast<uint8_t>(o.quality));
    DeviceState.video_profile[2].requested.store(static_cast<uint8_t>(o.rate));
    if (SetVideoDynamicsInfo(o.type) != 0) {
        std::fprintf(stderr, "ringdump: frame-size code %d gives no profile\n", o.frame_size);
        video::StopEncoderThread();
        std::fclose(out);
        return 1;
    }
    // The station is online and, with --viewer, watched from here on, as
    // when a viewer arrives at a running station: the live start asks the
    // encoders for key frames.
    g_device_online.store(1);
    if (o.viewer) {
        DeviceState.live_flag.store(1);
        RequestKeyFrames();
    }
    const uint32_t ch = static_cast<uint32_t>(o.channel);
    uint64_t frames = 0, keys = 0, bytes = 0;
    // The S seconds count from the first frame, which a busy machine may be
    // slow to encode; without one within the wait the dump stays empty.
    uint64_t end = board_monotonic_ms() + kFirstFrameWaitMs;
    while (board_monotonic_ms() < end) {
        RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(ch, kDumpUser, 0);
        if (!n) {
            board_sleep_ms(5);
            continue;
        }
        if (frames == 0) end = board_monotonic_ms() + static_cast<uint64_t>(o.seconds) * 1000u;
        std::fwrite(n->data, 1, n->size, out);
        ++frames;
        keys += n->type == MEDIA_FRAME_TYPE_I;
        bytes += n->size;
    }
    video::StopEncoderThread();
    VideoDeinit();
    bool ok = std::fclose(out) == 0;
    video::FeedCounts c = video::FeedCountsNow();
    std::printf("ringdump: channel %u: %llu frames (%llu key), %llu bytes; fed %llu real, %llu black\n", ch,
                (unsigned long long)frames, (unsigned long long)keys, (unsigned long long)bytes,
                (unsigned long long)c.real[ch], (unsigned long long)c.black[ch]);
    if (frames == 0) std::fprintf(stderr, "ringdump: no frame within %llu s\n", (unsigned long long)(kFirstFrameWaitMs / 1000));
    return ok && frames > 0 ? 0 : 1;
}
