// The host board's audio libraries alone: libg711 and libg726 against the
// standards' values, the station's own G.711 encoder and ffmpeg as an
// independent peer; the records libAPC, libAED, libSSL and libBF refuse,
// and the localisation's two kinds of run.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../mi/mi_test_support.h"
#include "kova_g711.h"
#include "mi_audio_lib.h"

namespace {

// One of the board's libraries, opened by path for the test.
class Lib {
public:
    // RTLD_NOW resolves the library's undefined symbols here, so a missing one shows as a
    // dlerror() text at opening and not as a crash in a later call. The check is EXPECT because
    // gtest's ASSERT macros can't be used in a constructor. After a failed open h_ stays null,
    // get() returns null, and the test stops at its own ASSERT on the pointers.
    explicit Lib(const char *file) {
        h_ = dlopen((std::string(KOVA_BOARD_LIBDIR) + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(nullptr, h_) << dlerror();
    }
    // Closing may unmap the code, so pointers taken with get() must not be called after the Lib is
    // gone. The tests declare the Lib first and keep it for the whole body.
    ~Lib() {
        if (h_) dlclose(h_);
    }
    // F is the caller's word for the symbol's type. dlsym knows only the name, so a wrong F
    // compiles and fails at the call. An unknown name gives null.
    template <typename F>
    F get(const char *name) {
        return h_ ? reinterpret_cast<F>(dlsym(h_, name)) : nullptr;
    }

private:
    void *h_ = nullptr;
};

// ffmpeg exchanges files with the tests in a folder of their own.
struct TempDir : mi_test::TempDir {
    TempDir() : mi_test::TempDir("audio-codec") {}
};
using mi_test::read_file;
using mi_test::run;
using mi_test::write_file;

// Two seconds of a speech-like signal at 8 kHz: a voiced source with a
// wandering pitch, three formants and syllables with pauses.
std::vector<int16_t> speech_like() {
    const double pi = 3.14159265358979323846, rate = 8000;
    std::vector<int16_t> out(16000);
    double phase = 0;
    // A fixed seed makes the signal the same on each run, so the SNR limits below are compared
    // with repeatable figures.
    uint32_t seed = 12345;
    for (size_t n = 0; n < out.size(); ++n) {
        double t = n / rate;
        // The pitch swings between 100 and 180 Hz, 0.7 times a second.
        double f0 = 140 + 40 * std::sin(2 * pi * 0.7 * t);
        // Phase is summed sample by sample. Taking it as f0 * t would make it jump about as the
        // pitch moves.
        phase += 2 * pi * f0 / rate;
        double v = 0;
        // Harmonics stop below 3400 Hz, under the 4000 Hz limit of 8 kHz sampling, so none folds
        // back. At 100 Hz that leaves 33 of them, at 180 Hz 18.
        for (int k = 1; k * f0 < 3400; ++k) {
            double f = k * f0, g = 0;
            // Each formant adds a resonance curve that is 1 at its centre and one half at 150 Hz
            // to either side.
            for (double formant : {700.0, 1200.0, 2500.0}) g += 1.0 / (1 + std::pow((f - formant) / 150, 2));
            v += g / std::pow(k, 1.5) * std::sin(k * phase);
        }
        // The sine's magnitude falls to zero every 0.2 s, which gives ten bursts in the two
        // seconds. The power 0.6 widens the bursts and narrows the pauses.
        double env = std::pow(std::fabs(std::sin(2 * pi * 2.5 * t)), 0.6);
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits scale to [0, 1), then to [-30, 30), so the pauses hold faint noise and
        // not digital silence.
        double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 60;
        double x = 12000 * env * v + noise;
        // Clamping comes before the cast because a value outside int16_t would not survive it.
        out[n] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, x))));
    }
    return out;
}

// Signal-to-noise ratio of got against ref in dB, sample against sample with no search for delay
// or gain, so a shift of one sample counts as error. An error a tenth of the signal's size gives
// 20 dB. Only the common length is compared, so callers check the lengths themselves. The 1e-9
// keeps identical inputs from dividing by zero.
double snr_db(const std::vector<int16_t> &ref, const std::vector<int16_t> &got) {
    double s = 0, e = 0;
    size_t n = std::min(ref.size(), got.size());
    for (size_t i = 0; i < n; ++i) {
        s += static_cast<double>(ref[i]) * ref[i];
        double d = static_cast<double>(ref[i]) - got[i];
        e += d * d;
    }
    return 10 * std::log10(s / (e > 0 ? e : 1e-9));
}

TEST(HostG711, EveryCodeAsTheStationsEncoder) {
    // ffmpeg's nearest-level encoder differs by one level beside decision
    // levels; the station's encoder follows the decision levels, as we do.
    Lib lib("libg711.so");
    auto enc = lib.get<G711Encoder_fn>("G711Encoder");
    ASSERT_NE(nullptr, enc);
    std::vector<int16_t> all(65536);
    // Index 0 holds -32768 and index 65535 holds 32767, so the whole 16-bit range is encoded.
    for (int i = 0; i < 65536; ++i) all[i] = static_cast<int16_t>(i - 32768);
    for (int law : {0, 1}) {
        std::vector<uint8_t> ours(all.size()), station(all.size());
        ASSERT_EQ(65536, enc(all.data(), ours.data(), 65536, law));
        uint32_t n = 0;
        // The station's encoder takes its input length in bytes, 65536 * 2 = 131072, where the
        // library's takes samples. Its output count comes back through n.
        ASSERT_EQ(0, kova_g711_encode(law == 0 ? KOVA_G711_ALAW : KOVA_G711_ULAW, all.data(), 131072,
                                      station.data(), &n));
        ASSERT_EQ(65536u, n);
        for (int i = 0; i < 65536; ++i) ASSERT_EQ(station[i], ours[i]) << "law " << law << " sample " << all[i];
    }
}

TEST(HostG711, StandardValuesAndBadCalls) {
    Lib lib("libg711.so");
    auto enc = lib.get<G711Encoder_fn>("G711Encoder");
    auto dec = lib.get<G711Decoder_fn>("G711Decoder");
    auto conv = lib.get<G711Covert_fn>("G711Covert");
    ASSERT_TRUE(enc && dec && conv);
    // G.711's tables: code -> decoder output (16-bit scale) and the
    // encoding of the extremes.
    struct Row {
        int law;
        uint8_t code;
        int16_t value;
    } const rows[] = {{0, 0xD5, 8},     {0, 0x55, -8},     {0, 0xAA, 32256}, {0, 0x2A, -32256},
                      {0, 0xD4, 24},    {1, 0xFF, 0},      {1, 0x7F, 0},     {1, 0x80, 32124},
                      {1, 0x00, -32124}, {1, 0xFE, 8},     {1, 0xEF, 132}};
    for (const Row &r : rows) {
        // No row expects 1, so a decoder that returned 1 but wrote nothing would fail on the zero
        // rows too.
        int16_t v = 1;
        ASSERT_EQ(1, dec(&v, &r.code, 1, r.law));
        EXPECT_EQ(r.value, v) << "law " << r.law << " code " << int(r.code);
    }
    // Every code decodes to a value that encodes back to it (mu-law's
    // negative zero aside).
    for (int law : {0, 1}) {
        for (int c = 0; c < 256; ++c) {
            // Codes 0x7F and 0xFF both decode to 0, and the encoder can give only one code for 0.
            // The loop expects that one to be 0xFF.
            if (law == 1 && c == 0x7F) continue;
            uint8_t code = static_cast<uint8_t>(c), back = 0;
            int16_t v = 0;
            dec(&v, &code, 1, law);
            enc(&v, &back, 1, law);
            EXPECT_EQ(code, back) << "law " << law << " code " << c;
        }
    }
    // A-law <-> mu-law conversion keeps the value within a step.
    uint8_t a = 0xAA, u = 0, a2 = 0;
    // The last argument picks the direction: 0 for A-law to mu-law, 1 for the way back. 0xAA
    // stands for 32256, and mu-law's highest level is 32124. That value still lies in A-law's top
    // step, so the return trip gives 0xAA again.
    EXPECT_EQ(1, conv(&u, &a, 1, 0));
    EXPECT_EQ(1, conv(&a2, &u, 1, 1));
    EXPECT_EQ(a, a2);
    int16_t pcm[2] = {};
    uint8_t code[2] = {};
    // Each refused call spoils one argument and keeps the others valid, so the -1 can be traced to
    // that argument. A count of zero is no error and returns 0 samples.
    EXPECT_EQ(-1, enc(pcm, code, 2, 2)) << "law 2";
    EXPECT_EQ(-1, enc(nullptr, code, 2, 0));
    EXPECT_EQ(-1, dec(pcm, nullptr, 2, 1));
    EXPECT_EQ(-1, dec(pcm, code, -1, 1));
    EXPECT_EQ(0, enc(pcm, code, 0, 1));
}

TEST(HostG711, FfmpegDecodesEveryCodeToOurTable) {
    Lib lib("libg711.so");
    auto dec = lib.get<G711Decoder_fn>("G711Decoder");
    ASSERT_NE(nullptr, dec);
    TempDir dir;
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
    write_file(dir / "codes", codes);
    for (int law : {0, 1}) {
        const char *fmt = law == 0 ? "alaw" : "mulaw";
        // Raw codes carry no header, so format, rate and channel count are given on the command
        // line. The second law overwrites the first one's output because of -y.
        ASSERT_EQ(0, run("ffmpeg -v error -y -f " + std::string(fmt) + " -ar 8000 -ac 1 -i " + dir / "codes" +
                         " -f s16le " + dir / "pcm"));
        std::vector<int16_t> theirs = read_file<int16_t>(dir / "pcm"), ours(256);
        ASSERT_EQ(256u, theirs.size());
        ASSERT_EQ(256, dec(ours.data(), codes.data(), 256, law));
        EXPECT_EQ(theirs, ours) << fmt;
    }
}

// Entry points of libg726, valid while the Lib they came from is open. init must succeed on a
// state block before encode or decode accepts it.
struct G726Fns {
    g726_init_fn init;
    g726_encode_fn encode;
    g726_decode_fn decode;
};

TEST(HostG726, StateAndBadCalls) {
    Lib lib("libg726.so");
    G726Fns f{lib.get<g726_init_fn>("g726_init"), lib.get<g726_encode_fn>("g726_encode"),
              lib.get<g726_decode_fn>("g726_decode")};
    ASSERT_TRUE(f.init && f.encode && f.decode);
    // The caller's block is exactly MI_G726_STATE_BYTES: guard bytes after
    // it stay untouched by a whole run.
    std::vector<uint8_t> block(MI_G726_STATE_BYTES + 16, 0);
    for (size_t i = MI_G726_STATE_BYTES; i < block.size(); ++i) block[i] = 0xA5;
    std::vector<int16_t> pcm = speech_like();
    std::vector<uint8_t> code(pcm.size());
    int16_t out[8];
    uint8_t bytes[5] = {};
    // The block is still all zero here, and both calls must refuse it.
    EXPECT_EQ(-1, f.encode(block.data(), code.data(), pcm.data(), 8)) << "a state never set up";
    EXPECT_EQ(-1, f.decode(block.data(), out, bytes, 4));
    // Codes of 2 to 5 bits at 8000 samples a second give the four accepted rates. These values
    // fall outside them: 8000 would be one bit, 48000 six, and 12000 is no whole number of bits.
    for (int bad : {0, 8000, 12000, 48000}) EXPECT_EQ(-1, f.init(block.data(), bad)) << bad;
    EXPECT_EQ(-1, f.init(nullptr, 32000));
    for (int rate : {16000, 24000, 32000, 40000}) {
        ASSERT_EQ(0, f.init(block.data(), rate));
        // Bits per sample: 32000 / 8000 = 4, so 16000 samples make 8000 bytes.
        int bits = rate / 8000;
        EXPECT_EQ(static_cast<int>(pcm.size()) * bits / 8,
                  f.encode(block.data(), code.data(), pcm.data(), static_cast<int>(pcm.size())));
        // encode returns bytes, and 8 samples of any code size fill exactly that many bytes as the
        // code has bits. decode takes bytes and returns samples, so the same count must give back
        // 8, which is all that out can hold.
        EXPECT_EQ(bits, f.encode(block.data(), code.data(), pcm.data(), 8)) << "8 samples, whole bytes";
        EXPECT_EQ(8, f.decode(block.data(), out, code.data(), bits));
    }
    for (size_t i = MI_G726_STATE_BYTES; i < block.size(); ++i) ASSERT_EQ(0xA5, block[i]);
    // The block is still set up from the 40000 run, so these refusals come from the null pointer
    // and the negative length.
    EXPECT_EQ(-1, f.encode(block.data(), nullptr, pcm.data(), 8));
    EXPECT_EQ(-1, f.decode(block.data(), out, code.data(), -1));
}

// The coder through the library's calls at every rate: our codes decoded
// by our decoder, and codes exchanged with ffmpeg's G.726 in both
// directions. ffmpeg's coder leaks the zero predictor by 2^-8 at 40 kbit/s
// where the Recommendation leaks 2^-9, so the two drift apart at that rate
// and are compared at 16, 24 and 32 kbit/s only; the bit-exact proof of the
// arithmetic is g726_vector_test.
TEST(HostG726, CodesRoundTripAndExchangeWithFfmpegG726le) {
    Lib lib("libg726.so");
    G726Fns f{lib.get<g726_init_fn>("g726_init"), lib.get<g726_encode_fn>("g726_encode"),
              lib.get<g726_decode_fn>("g726_decode")};
    ASSERT_TRUE(f.init && f.encode && f.decode);
    TempDir dir;
    const std::vector<int16_t> pcm = speech_like();
    write_file(dir / "in.raw", pcm);
    // Lowest accepted SNR in dB for codes of 2, 3, 4 and 5 bits, indexed by bits - 2.
    const double want[4] = {10, 15, 20, 25};
    for (int bits = 2; bits <= 5; ++bits) {
        SCOPED_TRACE("code size " + std::to_string(bits));
        const std::string cs = std::to_string(bits);
        std::vector<uint8_t> state(MI_G726_STATE_BYTES, 0);
        ASSERT_EQ(0, f.init(state.data(), bits * 8000));
        // One byte per sample is more than enough, as a code has at most 5 bits. The vector is cut
        // to the real length after encoding.
        std::vector<uint8_t> code(pcm.size());
        int n = f.encode(state.data(), code.data(), pcm.data(), static_cast<int>(pcm.size()));
        ASSERT_EQ(static_cast<int>(pcm.size()) * bits / 8, n);
        code.resize(static_cast<size_t>(n));
        // Ours -> ours.
        std::fill(state.begin(), state.end(), 0);
        // G.726 adapts its step size and predictor from the codes, so a decoder must start from
        // the same fresh state as the encoder did. Going on from the encoder's final state would
        // put the two out of step.
        ASSERT_EQ(0, f.init(state.data(), bits * 8000));
        std::vector<int16_t> round(pcm.size() + 8);
        ASSERT_EQ(static_cast<int>(pcm.size()),
                  f.decode(state.data(), round.data(), code.data(), static_cast<int>(code.size())));
        round.resize(pcm.size());
        const double s0 = snr_db(pcm, round);
        EXPECT_GE(s0, want[bits - 2]) << "our codes decoded by us";
        if (bits == 5) {
            std::printf("G.726 %d kbit/s: ours->ours %.1f dB\n", bits * 8, s0);
            continue;
        }
        // Ours -> ffmpeg's decoder.
        write_file(dir / "ours.g726", code);
        // The file holds bare codes, so ffmpeg must be told the code size. The le variant names
        // the order in which codes are packed into bytes, and it has to match the library's
        // packing.
        ASSERT_EQ(0, run("ffmpeg -v error -y -f g726le -code_size " + cs + " -ar 8000 -i " + dir / "ours.g726" +
                         " -f s16le " + dir / "ours.raw"));
        std::vector<int16_t> by_ffmpeg = read_file<int16_t>(dir / "ours.raw");
        EXPECT_EQ(pcm.size(), by_ffmpeg.size());
        double s1 = snr_db(pcm, by_ffmpeg);
        EXPECT_GE(s1, want[bits - 2]) << "our codes decoded by ffmpeg";
        // ffmpeg's encoder -> ours.
        ASSERT_EQ(0, run("ffmpeg -v error -y -f s16le -ar 8000 -ac 1 -i " + dir / "in.raw" +
                         " -c:a g726le -code_size " + cs + " -f g726le " + dir / "theirs.g726"));
        std::vector<uint8_t> theirs = read_file<uint8_t>(dir / "theirs.g726");
        ASSERT_EQ(pcm.size() * bits / 8, theirs.size());
        std::fill(state.begin(), state.end(), 0);
        // The state has just decoded our own codes, so it is set up anew before it takes ffmpeg's.
        ASSERT_EQ(0, f.init(state.data(), bits * 8000));
        std::vector<int16_t> by_us(pcm.size() + 8);
        int m = f.decode(state.data(), by_us.data(), theirs.data(), static_cast<int>(theirs.size()));
        ASSERT_EQ(static_cast<int>(pcm.size()), m);
        by_us.resize(static_cast<size_t>(m));
        double s2 = snr_db(pcm, by_us);
        EXPECT_GE(s2, want[bits - 2]) << "ffmpeg's codes decoded by us";
        std::printf("G.726 %d kbit/s: ours->ours %.1f dB, ours->ffmpeg %.1f dB, ffmpeg->ours %.1f dB\n", bits * 8,
                    s0, s1, s2);
    }
}

// Records the signal libraries take from callers that pass them on
// unchanged: what they refuse.
TEST(HostAudioLibs, BadRecordsAreRefused) {
    Lib apc("libAPC_LINUX.so"), aed("libAED_LINUX.so"), ssl("libSSL_LINUX.so"), bf("libBF_LINUX.so");
    auto apc_size = apc.get<IaaApc_GetBufferSize_fn>("IaaApc_GetBufferSize");
    auto apc_init = apc.get<IaaApc_Init_fn>("IaaApc_Init");
    auto apc_config = apc.get<IaaApc_Config_fn>("IaaApc_Config");
    auto apc_free = apc.get<IaaApc_Free_fn>("IaaApc_Free");
    ASSERT_TRUE(apc_size && apc_init && apc_config && apc_free);
    const uint32_t sw[5] = {1, 1, 0, 0, 1};
    // The library states how much memory it needs for these switches and the caller supplies it.
    // The same sw goes to init, and buf must outlive each handle made in it.
    std::vector<char> buf(apc_size(sw));
    struct InitRow {
        uint32_t init[3];
        bool ok;
    } const inits[] = {{{128, 1, 8000}, true}, {{128, 2, 16000}, true}, {{256, 1, 8000}, false},
                       {{128, 3, 8000}, false}, {{128, 0, 8000}, false}, {{128, 1, 32000}, false}};
    for (const InitRow &r : inits) {
        void *h = apc_init(buf.data(), r.init, sw);
        EXPECT_EQ(r.ok, h != nullptr) << r.init[0] << " " << r.init[1] << " " << r.init[2];
        if (h) {
            // The handle is freed before the next row sets up the same buffer again.
            EXPECT_EQ(0, apc_free(h));
        }
    }
    const uint32_t init[3] = {128, 1, 8000};
    void *h = apc_init(buf.data(), init, sw);
    ASSERT_NE(nullptr, h);
    // hpf_bad and hpf_off differ only in the last word, so the pair marks the border between the
    // refused code 4 and the accepted code 3.
    const uint32_t hpf_bad[3] = {1, 0, 4}, hpf_off[3] = {1, 0, 3}, anr_bad[5] = {1, 3, 0, 0, 0};
    uint32_t agc_bad[16] = {1, 0, 40};
    // A null record is left out of the call, so each config call tests one record alone. A
    // non-zero result is the refusal.
    EXPECT_NE(0, apc_config(h, nullptr, nullptr, hpf_bad, nullptr, nullptr, nullptr)) << "cut-off code 4";
    EXPECT_EQ(0, apc_config(h, nullptr, nullptr, hpf_off, nullptr, nullptr, nullptr)) << "code 3: no filter";
    EXPECT_NE(0, apc_config(h, anr_bad, nullptr, nullptr, nullptr, nullptr, nullptr)) << "noise mode 3";
    EXPECT_NE(0, apc_config(h, nullptr, nullptr, nullptr, nullptr, nullptr, agc_bad)) << "target -40 dB";
    EXPECT_NE(0, apc_config(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, apc_free(h));

    auto aed_init = aed.get<MI_AED_Init_fn>("MI_AED_Init");
    auto aed_uninit = aed.get<MI_AED_Uninit_fn>("MI_AED_Uninit");
    auto aed_sens = aed.get<MI_AED_SetValue_fn>("MI_AED_SetSensitivity");
    auto aed_op = aed.get<MI_AED_SetValue_fn>("MI_AED_SetOperatingPoint");
    ASSERT_TRUE(aed_init && aed_uninit && aed_sens && aed_op);
    // 32 ms at 8000 Hz is 256 samples, while 320 would be 40 ms.
    const uint32_t rec[3] = {8000, 1, 0}, wrong_len = 320, len = 256;
    EXPECT_EQ(nullptr, aed_init(rec, &wrong_len)) << "a frame that is not 32 ms";
    void *e = aed_init(rec, &len);
    ASSERT_NE(nullptr, e);
    EXPECT_NE(0, aed_sens(e, 3));
    EXPECT_NE(0, aed_op(e, 11));
    EXPECT_EQ(0, aed_op(e, -10));
    EXPECT_EQ(0, aed_uninit(e));

    auto ssl_size = ssl.get<IaaSsl_GetBufferSize_fn>("IaaSsl_GetBufferSize");
    auto ssl_init = ssl.get<IaaSsl_Init_fn>("IaaSsl_Init");
    auto ssl_config = ssl.get<IaaSsl_Config_fn>("IaaSsl_Config");
    auto ssl_run = ssl.get<IaaSsl_Run_fn>("IaaSsl_Run");
    auto ssl_dir = ssl.get<IaaSsl_Get_Direction_fn>("IaaSsl_Get_Direction");
    ASSERT_TRUE(ssl_size && ssl_init && ssl_config && ssl_run && ssl_dir);
    std::vector<char> sbuf(ssl_size());
    // Compared with the accepted record {128, 16000, 30, 0} used below, the first has no
    // microphone distance and the second an unsupported rate.
    const uint32_t no_distance[4] = {128, 16000, 0, 0}, bad_rate[4] = {128, 11025, 30, 0};
    EXPECT_EQ(nullptr, ssl_init(sbuf.data(), no_distance));
    EXPECT_EQ(nullptr, ssl_init(sbuf.data(), bad_rate));
    // A right channel 7 samples late at 16 kHz and 30 cm: 30 degrees.
    std::vector<int16_t> stereo(2 * 128 * 4);
    uint32_t seed = 99;
    std::vector<int16_t> mono(128 * 4 + 7);
    for (int16_t &v : mono) {
        seed = seed * 1664525u + 1013904223u;
        // Noise has a single sharp correlation peak, so the delay can't be mistaken for another as
        // it could with a tone. Division by 4 keeps the samples within about 8192 either way.
        v = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) - 32768) / 4;
    }
    for (size_t i = 0; i < 128 * 4; ++i) {
        // Left reads 7 samples ahead, so right repeats it 7 samples later. That is 437.5 us, or
        // about 15 cm at 343 m/s, and 15 / 30 = 0.5 is the sine of 30 degrees.
        stereo[2 * i] = mono[i + 7];
        stereo[2 * i + 1] = mono[i];
    }
    for (uint32_t bf_mode : {0u, 1u}) {
        SCOPED_TRACE(bf_mode);
        const uint32_t init[4] = {128, 16000, 30, bf_mode}, cfg[3] = {0, 0, 50};
        void *s = ssl_init(sbuf.data(), init);
        ASSERT_NE(nullptr, s);
        EXPECT_NE(nullptr, ssl_config(s, cfg));
        int last = 0;
        // A frame is 128 stereo pairs, hence the step of 256 values. last keeps the result of the
        // fourth frame only.
        for (int f = 0; f < 4; ++f) last = ssl_run(s, stereo.data() + f * 256);
        if (bf_mode) {
            // The tolerance of 10 degrees leaves room for an error of one whole sample: 6 samples
            // would read about 25 degrees and 8 about 35.
            EXPECT_NEAR(30, last, 10) << "in beam-former mode a run gives the frame's angle";
        } else {
            // Outside beam-former mode the run returns only a status, and the angle is asked for
            // separately.
            EXPECT_EQ(0, last);
            EXPECT_NEAR(30, ssl_dir(s), 10);
        }
    }
    const uint32_t fresh[4] = {128, 16000, 30, 0};
    // The buffer has just served other runs, so this also checks that init clears what they heard.
    void *s = ssl_init(sbuf.data(), fresh);
    EXPECT_EQ(MI_SSL_DIRECTION_NONE, ssl_dir(s)) << "nothing heard yet";

    auto bf_size = bf.get<IaaBf_GetBufferSize_fn>("IaaBf_GetBufferSize");
    auto bf_init = bf.get<IaaBf_Init_fn>("IaaBf_Init");
    auto bf_config = bf.get<IaaBf_Config_fn>("IaaBf_Config");
    auto bf_run = bf.get<IaaBf_Run_fn>("IaaBf_Run");
    auto bf_free = bf.get<IaaBf_Free_fn>("IaaBf_Free");
    ASSERT_TRUE(bf_size && bf_init && bf_config && bf_run && bf_free);
    std::vector<char> bbuf(bf_size());
    const uint32_t one_channel[4] = {128, 16000, 30, 1}, binit[4] = {128, 16000, 30, 2};
    EXPECT_EQ(nullptr, bf_init(bbuf.data(), one_channel));
    void *b = bf_init(bbuf.data(), binit);
    ASSERT_NE(nullptr, b);
    // Passed to the library by address, so the order and width of the fields must match what it
    // reads: four 32-bit words, then a float.
    struct BfCfg {
        uint32_t w0, w1, ns, est;
        float gain;
    };
    // Each row puts one field out of range. NAN has a row of its own because it compares false
    // with everything and so slips through a plain test for too small or too large.
    const BfCfg bad[] = {{0, 0, 16, 0, 1.0f}, {0, 0, 0, 2, 1.0f}, {0, 0, 0, 0, 1.5f}, {0, 0, 0, 0, NAN}};
    // This call reports the other way round from IaaApc_Config: 0 is the refusal and non-zero the
    // success.
    for (const BfCfg &c : bad) EXPECT_EQ(0, bf_config(b, &c));
    const BfCfg good = {0, 0, 4, 1, 0.5f};
    EXPECT_NE(0, bf_config(b, &good));
    // bf_run is back to 0 for success. The same samples and handle are used for both calls, so
    // only the angle decides between them.
    int angle = 181;
    EXPECT_NE(0, bf_run(b, stereo.data(), &angle));
    angle = 30;
    EXPECT_EQ(0, bf_run(b, stereo.data(), &angle));
    EXPECT_EQ(0, bf_free(b));
}

}  // namespace
