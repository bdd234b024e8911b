// mi_probe: runs the media interface against the host board and writes what
// it produces, for people who study the video path.
//
//   mi_probe encode --codec h264|h265|jpeg --width W --height H --fps F
//                   --seconds S --out FILE [--region]
//   mi_probe ai-capture --seconds S --out F.wav [--ref R.wav] [--aec]
//                       [--resample RATE] [--aenc g711a|g711u|g726:KBPS]
//   mi_probe ao-play --in F [--adec g711a|g711u|g726:KBPS] [--rate R] [--vqe]
//                    --speaker OUT.wav
//
// ai-capture sets audio-input device 0 up as the station does (8000 Hz,
// mono, 320-sample frames, channel 0, its voice-quality record with the
// echo canceller on) and writes exactly S seconds of the channel's output
// (and of the echo reference) as 16-bit WAV files. --aec also enables the
// voice-quality processing, --resample converts the output to RATE.
// --aenc has the channel code its output (G.711 A-law or mu-law, or G.726
// at 16, 24, 32 or 40 kbit/s packed as "g726le") and F holds the raw codes
// of S seconds instead.
//
// ao-play plays F on audio-output device 0 channel 0 as the station plays a
// ring tone (frames with a 100 ms time-out, then the channel state polled
// every 100 ms until nothing is queued) and the board writes what the
// speaker played to OUT.wav. F is a 16-bit mono WAV file, or with --adec
// the raw codes of 8 kHz G.711 or G.726 ("g726le" packing). The device runs
// at R Hz (default 8000); input at another rate is resampled to it. --vqe
// switches the output's noise reduction on. Board time moves only while the
// output waits, so the run does not depend on this machine's speed.
//
// One encoder channel is created, bound to a video-processing port, started
// and read frame by frame (waiting on its poll descriptor) for S seconds of
// board time; H.264 and H.265 go to FILE as an Annex-B stream, JPEG as the
// last picture taken. --region shows an overlay region on the port.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/board_simdev.h"
#include "mi_ai.h"
#include "mi_ao.h"
#include "mi_frame.h"
#include "mi_rgn.h"
#include "mi_sys.h"
#include "mi_venc.h"

namespace {

struct Options {
    std::string codec = "h264";
    int width = 640, height = 360, fps = 25, seconds = 2;
    std::string out;
    bool region = false;
};

int usage() {
    std::fprintf(stderr,
                 "usage: mi_probe encode --codec h264|h265|jpeg --width W --height H --fps F --seconds S --out FILE "
                 "[--region]\n"
                 "       mi_probe ai-capture --seconds S --out F.wav [--ref R.wav] [--aec] [--resample RATE]\n"
                 "                           [--aenc g711a|g711u|g726:16|24|32|40]\n"
                 "       mi_probe ao-play --in F [--adec g711a|g711u|g726:16|24|32|40] [--rate R] [--vqe]\n"
                 "                        --speaker OUT.wav\n");
    return 2;
}

bool parse(int argc, char **argv, Options &o) {
    if (argc < 2 || std::strcmp(argv[1], "encode") != 0) return false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](int &out) {
            if (i + 1 >= argc) return false;
            out = std::atoi(argv[++i]);
            return true;
        };
        if (a == "--codec" && i + 1 < argc) {
            o.codec = argv[++i];
        } else if (a == "--out" && i + 1 < argc) {
            o.out = argv[++i];
        } else if (a == "--region") {
            o.region = true;
        } else if (!((a == "--width" && value(o.width)) || (a == "--height" && value(o.height)) ||
                     (a == "--fps" && value(o.fps)) || (a == "--seconds" && value(o.seconds)))) {
            return false;
        }
    }
    if (o.codec != "h264" && o.codec != "h265" && o.codec != "jpeg") return false;
    if (o.width < 16 || o.height < 16 || o.width > 4096 || o.height > 4096) return false;
    if (o.fps < 1 || o.fps > 120 || o.seconds < 1 || o.seconds > 3600 || o.out.empty()) return false;
    return true;
}

MI_VENC_ChnAttr attribute(const Options &o) {
    MI_VENC_ChnAttr a{};
    auto w = static_cast<MI_U32>(o.width), h = static_cast<MI_U32>(o.height), fps = static_cast<MI_U32>(o.fps);
    if (o.codec == "jpeg") {
        a.au32Word[0] = MI_VENC_CODEC_JPEG;
        a.au32Word[1] = w;
        a.au32Word[2] = h;
        a.au32Word[3] = 0x180000;
        a.au32Word[4] = 1;
        a.au32Word[5] = w;
        a.au32Word[6] = h;
        a.au32Word[10] = 7;
        a.au32Word[11] = fps;
        a.au32Word[12] = 1;
        a.au32Word[13] = 80;
    } else {
        a.au32Word[0] = o.codec == "h264" ? MI_VENC_CODEC_H264 : MI_VENC_CODEC_H265;
        a.au32Word[1] = w;
        a.au32Word[2] = h;
        a.au32Word[5] = 1;
        a.au32Word[6] = w;
        a.au32Word[7] = h;
        a.au32Word[8] = 2;
        a.au32Word[10] = o.codec == "h264" ? 5 : 8;
        a.au32Word[11] = fps;  // key-frame interval
        a.au32Word[13] = fps;
        a.au32Word[14] = 1;
        a.au32Word[15] = o.codec == "h264" ? 1024 : 1024 * 1000;
    }
    return a;
}

// An ARGB4444 bitmap: an opaque red frame around a half-transparent box.
std::vector<MI_U8> region_pixels(int w, int h) {
    std::vector<MI_U8> px(static_cast<size_t>(w) * h * 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool edge = x < 4 || y < 4 || x >= w - 4 || y >= h - 4;
            MI_U16 c = edge ? 0xFF00 : 0x80FF;
            px[2 * (static_cast<size_t>(y) * w + x)] = static_cast<MI_U8>(c & 0xFF);
            px[2 * (static_cast<size_t>(y) * w + x) + 1] = static_cast<MI_U8>(c >> 8);
        }
    return px;
}

int fail(const char *what, MI_S32 r) {
    std::fprintf(stderr, "mi_probe: %s failed: %#x\n", what, static_cast<unsigned>(r));
    return 1;
}

// ---- ai-capture ---------------------------------------------------------------

struct AiOptions {
    int seconds = 0;
    std::string out, ref;
    bool aec = false;
    MI_U32 resample = 0;
    bool aenc = false;
    MI_AI_AencAttr aenc_attr{};
    MI_U32 code_bits = 16;  // bits per sample of the output
};

// "g711a", "g711u" or "g726:<16|24|32|40>".
bool parse_aenc(const std::string &v, AiOptions &o) {
    o.aenc = true;
    if (v == "g711a" || v == "g711u") {
        o.aenc_attr.eAencType = v == "g711a" ? 0 : 1;
        o.code_bits = 8;
        return true;
    }
    static const char *const kRates[4] = {"g726:16", "g726:24", "g726:32", "g726:40"};
    for (MI_U32 m = 0; m < 4; ++m) {
        if (v == kRates[m]) {
            o.aenc_attr.eAencType = 2;
            o.aenc_attr.eG726Mode = m;
            o.code_bits = m + 2;
            return true;
        }
    }
    return false;
}

bool parse_ai(int argc, char **argv, AiOptions &o) {
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--aec") {
            o.aec = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        if (a == "--aenc") {
            if (!parse_aenc(argv[++i], o)) return false;
            continue;
        }
        if (a == "--resample") {
            long v = std::strtol(argv[++i], nullptr, 10);
            if (v != 8000 && v != 16000 && v != 32000 && v != 48000) return false;
            o.resample = static_cast<MI_U32>(v);
            continue;
        }
        if (a == "--seconds") {
            char *end = nullptr;
            long v = std::strtol(argv[++i], &end, 10);
            if (!end || *end || v < 1 || v > 3600) return false;
            o.seconds = static_cast<int>(v);
        } else if (a == "--out") {
            o.out = argv[++i];
        } else if (a == "--ref") {
            o.ref = argv[++i];
        } else {
            return false;
        }
    }
    return o.seconds > 0 && !o.out.empty();
}

// A 16-bit mono PCM WAV file of the samples.
bool write_wav(const std::string &path, const std::vector<MI_U8> &pcm, MI_U32 rate) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return false;
    }
    auto u32 = [&](MI_U32 v) {
        MI_U8 b[4] = {static_cast<MI_U8>(v), static_cast<MI_U8>(v >> 8), static_cast<MI_U8>(v >> 16),
                      static_cast<MI_U8>(v >> 24)};
        std::fwrite(b, 1, 4, f);
    };
    auto u16 = [&](MI_U16 v) {
        MI_U8 b[2] = {static_cast<MI_U8>(v), static_cast<MI_U8>(v >> 8)};
        std::fwrite(b, 1, 2, f);
    };
    auto size = static_cast<MI_U32>(pcm.size());
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + size);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(size);
    std::fwrite(pcm.data(), 1, pcm.size(), f);
    return std::fclose(f) == 0;
}

bool write_raw(const std::string &path, const std::vector<MI_U8> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        return false;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    return std::fclose(f) == 0;
}

int ai_capture(int argc, char **argv) {
    AiOptions o;
    if (!parse_ai(argc, argv, o)) return usage();
    board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL);
    MI_S32 r = MI_SYS_Init();
    if (r != 0) return fail("MI_SYS_Init", r);
    // Device 0 as the station sets it up.
    MI_AudioDevAttr attr{};
    attr.u32SampleRate = 8000;
    attr.u32FrmNum = 6;
    attr.u32PtNumPerFrm = 320;
    attr.u32ChnCnt = 1;
    attr.u32Word10 = 1;
    if ((r = MI_AI_SetPubAttr(0, &attr)) != 0) return fail("MI_AI_SetPubAttr", r);
    if ((r = MI_AI_GetPubAttr(0, &attr)) != 0) return fail("MI_AI_GetPubAttr", r);
    if ((r = MI_AI_Enable(0)) != 0) return fail("MI_AI_Enable", r);
    MI_ChnPort port = {E_MI_MODULE_ID_AI, 0, 0, 0};
    if ((r = MI_SYS_SetChnOutputPortDepth(&port, 1, 8)) != 0) return fail("MI_SYS_SetChnOutputPortDepth", r);
    if ((r = MI_AI_EnableChn(0, 0)) != 0) return fail("MI_AI_EnableChn", r);
    // The station's voice-quality record: echo cancellation only, 8 kHz.
    MI_AI_VqeConfig vqe{};
    vqe.bAecOpen = 1;
    vqe.u32ChnNum = 1;
    vqe.u32WorkSampleRate = 8000;
    vqe.u32FrameSample = 128;
    vqe.u8AecFlag = 1;
    const MI_U32 bands[6] = {10, 20, 30, 40, 50, 60};
    for (int i = 0; i < 6; ++i) vqe.au32AecBand[i] = bands[i];
    for (MI_U32 &l : vqe.au32AecLevel) l = 4;
    if ((r = MI_AI_SetVqeAttr(0, 0, 0, 0, &vqe)) != 0) return fail("MI_AI_SetVqeAttr", r);
    if ((r = MI_AI_GetVqeAttr(0, 0, &vqe)) != 0) return fail("MI_AI_GetVqeAttr", r);
    if ((r = MI_AI_SetVqeVolume(0, 0, 8)) != 0) return fail("MI_AI_SetVqeVolume", r);
    if (o.aec && (r = MI_AI_EnableVqe(0, 0)) != 0) return fail("MI_AI_EnableVqe", r);
    if (o.resample && (r = MI_AI_EnableReSmp(0, 0, o.resample)) != 0) return fail("MI_AI_EnableReSmp", r);
    if (o.aenc && (r = MI_AI_SetAencAttr(0, 0, &o.aenc_attr)) != 0) return fail("MI_AI_SetAencAttr", r);
    if (o.aenc && (r = MI_AI_EnableAenc(0, 0)) != 0) return fail("MI_AI_EnableAenc", r);
    const MI_U32 out_rate = o.resample ? o.resample : attr.u32SampleRate;
    const size_t want = static_cast<size_t>(o.seconds) * out_rate * o.code_bits / 8;
    const size_t want_ref = static_cast<size_t>(o.seconds) * attr.u32SampleRate * 2;
    const MI_U32 frame_ms = attr.u32PtNumPerFrm * 1000 / attr.u32SampleRate;
    std::vector<MI_U8> mic, ref;
    int misses = 0;
    while ((mic.size() < want || ref.size() < want_ref) && misses < 10) {
        board_simdev_advance_ms(frame_ms);
        MI_AudioFrame frm{};
        MI_AudioEchoFrame echo{};
        if ((r = MI_AI_GetFrame(0, 0, &frm, &echo, 0)) != 0) {
            ++misses;
            continue;
        }
        misses = 0;
        auto *m = static_cast<const MI_U8 *>(frm.apVirAddr[0]);
        mic.insert(mic.end(), m, m + frm.u32Len);
        if (echo.bValid) {
            auto *e = static_cast<const MI_U8 *>(echo.stRefFrame.apVirAddr[0]);
            ref.insert(ref.end(), e, e + echo.stRefFrame.u32Len);
        }
        MI_AI_ReleaseFrame(0, 0, &frm, &echo);
    }
    MI_AI_DisableChn(0, 0);
    MI_AI_Disable(0);
    if (mic.size() < want) return fail("MI_AI_GetFrame", r);
    mic.resize(want);
    if (ref.size() > want_ref) ref.resize(want_ref);
    if (o.aenc ? !write_raw(o.out, mic) : !write_wav(o.out, mic, out_rate)) return 1;
    if (!o.ref.empty() && !write_wav(o.ref, ref, attr.u32SampleRate)) return 1;
    std::fprintf(stderr, "mi_probe: %d s of audio input to %s\n", o.seconds, o.out.c_str());
    return 0;
}

// ---- ao-play -----------------------------------------------------------------------

struct AoOptions {
    std::string in, speaker;
    bool adec = false, vqe = false;
    MI_AO_AdecConfig adec_cfg{};
    MI_U32 rate = 8000;
};

bool parse_ao(int argc, char **argv, AoOptions &o) {
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--vqe") {
            o.vqe = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        if (a == "--in") {
            o.in = v;
        } else if (a == "--speaker") {
            o.speaker = v;
        } else if (a == "--rate") {
            long r = std::strtol(v.c_str(), nullptr, 10);
            if (r != 8000 && r != 16000 && r != 32000 && r != 48000) return false;
            o.rate = static_cast<MI_U32>(r);
        } else if (a == "--adec") {
            AiOptions codes;
            if (!parse_aenc(v, codes)) return false;
            o.adec = true;
            o.adec_cfg.eAdecType = codes.aenc_attr.eAencType;
            o.adec_cfg.eG726Mode = codes.aenc_attr.eG726Mode;
        } else {
            return false;
        }
    }
    return !o.in.empty() && !o.speaker.empty();
}

bool read_bytes(const std::string &path, std::vector<MI_U8> *out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::perror(path.c_str());
        return false;
    }
    MI_U8 buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

// The samples of a 16-bit mono PCM WAV file and its rate.
bool read_wav(const std::string &path, std::vector<MI_U8> *pcm, MI_U32 *rate) {
    std::vector<MI_U8> b;
    if (!read_bytes(path, &b)) return false;
    auto u32 = [&](size_t off) {
        return static_cast<MI_U32>(b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<MI_U32>(b[off + 3]) << 24);
    };
    auto u16 = [&](size_t off) { return static_cast<MI_U32>(b[off] | b[off + 1] << 8); };
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return false;
    bool fmt_ok = false;
    for (size_t off = 12; off + 8 <= b.size();) {
        MI_U32 size = u32(off + 4);
        size_t body = off + 8;
        if (size > b.size() - body) size = static_cast<MI_U32>(b.size() - body);
        if (std::memcmp(b.data() + off, "fmt ", 4) == 0 && size >= 16) {
            fmt_ok = u16(body) == 1 && u16(body + 2) == 1 && u16(body + 14) == 16;
            *rate = u32(body + 4);
        } else if (std::memcmp(b.data() + off, "data", 4) == 0) {
            if (!fmt_ok) return false;
            pcm->assign(b.begin() + static_cast<long>(body), b.begin() + static_cast<long>(body + size / 2 * 2));
            return true;
        }
        off = body + size + (size & 1u);
    }
    return false;
}

// A board clock whose sleeps move the simulated devices on and return.
board_clock_ops sleep_moves_board() {
    board_clock_ops ops{};
    static uint64_t now = 1000000000ull;
    ops.monotonic_ns = [](void *) { return now; };
    ops.sleep_ns = [](void *, uint64_t ns) {
        now += ns;
        board_simdev_advance_ms(static_cast<uint32_t>(ns / 1000000u));
    };
    return ops;
}

int ao_play(int argc, char **argv) {
    AoOptions o;
    if (!parse_ao(argc, argv, o)) return usage();
    std::vector<MI_U8> data;
    MI_U32 in_rate = 8000;
    if (o.adec ? !read_bytes(o.in, &data) : !read_wav(o.in, &data, &in_rate)) {
        std::fprintf(stderr, "mi_probe: %s is not %s\n", o.in.c_str(), o.adec ? "readable" : "a 16-bit mono WAV file");
        return 1;
    }
    setenv("KOVA_SIMDEV_SPEAKER", o.speaker.c_str(), 1);
    board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL);
    static board_clock_ops clock = sleep_moves_board();
    board_set_clock(&clock);
    MI_AudioDevAttr attr{};
    MI_S32 r = MI_AO_GetPubAttr(0, &attr);
    attr = MI_AudioDevAttr{};
    attr.u32SampleRate = o.rate;
    attr.u32PtNumPerFrm = 320;
    attr.u32ChnCnt = 1;
    attr.u32Word10 = 1;
    if ((r = MI_AO_SetPubAttr(0, &attr)) != 0) return fail("MI_AO_SetPubAttr", r);
    if ((r = MI_AO_Enable(0)) != 0) return fail("MI_AO_Enable", r);
    if ((r = MI_AO_EnableChn(0, 0)) != 0) return fail("MI_AO_EnableChn", r);
    if ((r = MI_AO_SetVolume(0, 0)) != 0) return fail("MI_AO_SetVolume", r);
    if (o.adec && (r = MI_AO_SetAdecAttr(0, 0, &o.adec_cfg)) != 0) return fail("MI_AO_SetAdecAttr", r);
    if (o.adec && (r = MI_AO_EnableAdec(0, 0)) != 0) return fail("MI_AO_EnableAdec", r);
    if (in_rate != o.rate && (r = MI_AO_EnableReSmp(0, 0, in_rate)) != 0) return fail("MI_AO_EnableReSmp", r);
    if (o.vqe) {
        MI_AO_VqeConfig v{};
        v.u32WorkSampleRate = o.rate;
        v.bAnrOpen = 1;
        v.u32AnrSpeed = 1;
        if ((r = MI_AO_SetVqeAttr(0, 0, &v)) != 0) return fail("MI_AO_SetVqeAttr", r);
        if ((r = MI_AO_EnableVqe(0, 0)) != 0) return fail("MI_AO_EnableVqe", r);
    }
    // 40 ms of input a frame: 320 samples, or their codes (whole 60-byte
    // groups for G.726).
    size_t frame = 640;
    if (o.adec) frame = o.adec_cfg.eAdecType == MI_AO_ADEC_G726 ? 120 : 320;
    else frame = in_rate / 25 * 2;
    for (size_t off = 0; off < data.size(); off += frame) {
        MI_AudioFrame f{};
        f.apVirAddr[0] = data.data() + off;
        f.u32Len = static_cast<MI_U32>(std::min(frame, data.size() - off));
        if ((r = MI_AO_SendFrame(0, 0, &f, 100)) != 0) return fail("MI_AO_SendFrame", r);
    }
    MI_AO_ChnState st{};
    for (int i = 0; i < 100000; ++i) {
        if ((r = MI_AO_QueryChnStat(0, 0, &st)) != 0) return fail("MI_AO_QueryChnStat", r);
        if (st.u32ChnBusyNum == 0) break;
        board_sleep_ms(100);
    }
    if (o.adec) MI_AO_DisableAdec(0, 0);
    if (o.vqe) MI_AO_DisableVqe(0, 0);
    if (in_rate != o.rate) MI_AO_DisableReSmp(0, 0);
    MI_AO_DisableChn(0, 0);
    MI_AO_Disable(0);
    board_set_clock(nullptr);
    std::fprintf(stderr, "mi_probe: %zu bytes of %s played to %s\n", data.size(), o.in.c_str(), o.speaker.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "ai-capture") == 0) return ai_capture(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "ao-play") == 0) return ao_play(argc, argv);
    Options o;
    if (!parse(argc, argv, o)) return usage();
    // Board time runs only as the probe asks: the output does not depend on
    // how fast this machine encodes.
    board_simdev_set_clock_mode(BOARD_SIMDEV_CLOCK_MANUAL);
    MI_S32 r = MI_SYS_Init();
    if (r != 0) return fail("MI_SYS_Init", r);
    const MI_U32 chn = 0;
    MI_VENC_ChnAttr attr = attribute(o);
    if ((r = MI_VENC_CreateChn(chn, &attr)) != 0) return fail("MI_VENC_CreateChn", r);
    MI_U32 dev = 0;
    if ((r = MI_VENC_GetChnDevid(chn, &dev)) != 0) return fail("MI_VENC_GetChnDevid", r);
    MI_ChnPort vpe = {E_MI_MODULE_ID_VPE, 0, 0, 0}, venc = {E_MI_MODULE_ID_VENC, dev, chn, 0};
    if ((r = MI_SYS_BindChnPortEx(&vpe, &venc, 25, static_cast<MI_U32>(o.fps), 1, 0)) != 0)
        return fail("MI_SYS_BindChnPortEx", r);
    std::vector<MI_U8> px;
    if (o.region) {
        static const MI_U32 palette[256] = {};
        MI_RGN_Init(palette);
        int rw = (o.width / 4) & ~1, rh = (o.height / 4) & ~1;
        MI_RGN_Attr ra = {0, 1, static_cast<MI_U32>(rw), static_cast<MI_U32>(rh)};
        px = region_pixels(rw, rh);
        MI_RGN_Bitmap bmp = {1, static_cast<MI_U32>(rw), static_cast<MI_U32>(rh), px.data()};
        MI_ChnPort port = {0, 0, 0, 0};  // region ports name video processing 0
        MI_RGN_ChnPortParam show = {1, static_cast<MI_U32>(o.width / 2), static_cast<MI_U32>(o.height / 2), 100, {}};
        if ((r = MI_RGN_Create(0, &ra)) != 0) return fail("MI_RGN_Create", r);
        if ((r = MI_RGN_SetBitmap(0, &bmp)) != 0) return fail("MI_RGN_SetBitmap", r);
        if ((r = MI_RGN_AttachToChnPort(0, &port, &show)) != 0) return fail("MI_RGN_AttachToChnPort", r);
    }
    if ((r = MI_VENC_StartRecvFrames(chn)) != 0) return fail("MI_VENC_StartRecvFrames", r);
    int fd = MI_VENC_GetFd(chn);
    if (fd < 0) return fail("MI_VENC_GetFd", fd);
    FILE *out = std::fopen(o.out.c_str(), "wb");
    if (!out) {
        std::perror(o.out.c_str());
        return 1;
    }
    const int frames = o.fps * o.seconds;
    uint64_t done_ms = 0;
    int written = 0;
    std::vector<MI_U8> last_picture;
    for (int i = 0; i < frames; ++i) {
        uint64_t due_ms = static_cast<uint64_t>(i) * 1000u / static_cast<uint64_t>(o.fps);
        board_simdev_advance_ms(static_cast<uint32_t>(due_ms - done_ms));
        done_ms = due_ms;
        if (_MI_FrameWaitReadable(fd, 2000) != 1) continue;
        MI_VENC_ChnStat st{};
        if (MI_VENC_QueryChnStat(chn, &st) != 0 || st.au32Word[4] == 0) continue;
        MI_VENC_Pack packs[16] = {};
        MI_VENC_Stream s{};
        s.pstPack = packs;
        s.u32PackCount = st.au32Word[4] < 16 ? st.au32Word[4] : 16;
        if ((r = MI_VENC_GetStream(chn, &s, 40)) != 0) {
            std::fprintf(stderr, "mi_probe: MI_VENC_GetStream failed: %#x\n", static_cast<unsigned>(r));
            continue;
        }
        std::vector<MI_U8> frame;
        for (MI_U32 k = 0; k < s.u32PackCount; ++k) {
            frame.insert(frame.end(), packs[k].pu8Addr, packs[k].pu8Addr + packs[k].u32Len);
            if (packs[k].bFrameEnd & 1) break;
        }
        MI_VENC_ReleaseStream(chn, &s);
        if (o.codec == "jpeg") {
            last_picture = frame;
        } else {
            std::fwrite(frame.data(), 1, frame.size(), out);
        }
        ++written;
    }
    if (o.codec == "jpeg") std::fwrite(last_picture.data(), 1, last_picture.size(), out);
    std::fclose(out);
    MI_VENC_StopRecvFrames(chn);
    MI_SYS_UnbindChnPort(&vpe, &venc);
    MI_VENC_DestroyChn(chn);
    std::fprintf(stderr, "mi_probe: %d frames of %dx%d at %d fps to %s\n", written, o.width, o.height, o.fps,
                 o.out.c_str());
    return written > 0 ? 0 : 1;
}
