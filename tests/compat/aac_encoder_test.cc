// The AAC encoder calls: configuration as the audio capture sets it, ADTS
// frames checked field by field and decoded by FAAD2 and by ffmpeg.
#include "compat_aac.h"
#include "compat_media.h"

#include <gtest/gtest.h>
#include <neaacdec.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using compat_test::Bytes;

// Keeps the generated samples beside the encoder's output, so that a test can hold the length and
// loudness of a decode against what was made. Each element of frames is what one faacEncEncode
// call returned.
struct Encoded {
    std::vector<Bytes> frames;
    std::vector<int16_t> input;
};

// Configures an encoder as the capture does: MPEG-4 LC, mid/side allowed,
// no TNS, 48 kbit/s, default band width, quality 50, ADTS, 16-bit input.
faacEncHandle open_like_capture(unsigned output_format = 1) {
    unsigned long in = 0, max = 0;
    faacEncHandle h = faacEncOpen(8000, 1, &in, &max);
    if (!h) return nullptr;
    // Starting from the encoder's current configuration leaves every field not named below at the
    // value the encoder gave it.
    faacEncConfigurationPtr c = faacEncGetCurrentConfiguration(h);
    c->mpegVersion = MPEG4;
    c->aacObjectType = LOW;
    c->allowMidside = 1;
    c->useTns = 0;
    c->bitRate = 48000;
    c->bandWidth = 0;
    c->quantqual = 50;
    c->outputFormat = output_format;
    c->inputFormat = FAAC_INPUT_16BIT;
    // This call reports success as nonzero, while faacEncClose and faacEncGetDecoderSpecificInfo
    // report it as 0. On refusal the handle is closed here, so a caller that gets null has nothing
    // to release.
    if (!faacEncSetConfiguration(h, c)) {
        faacEncClose(h);
        return nullptr;
    }
    return h;
}

// Encodes `seconds` of a 440 Hz tone in calls of 1024 samples (the
// capture's 2048 bytes), then flushes.
Encoded encode_tone(faacEncHandle h, int seconds) {
    Encoded e;
    e.input = compat_test::tone(8000u * seconds, 440, 8000);
    unsigned char out[2048];
    // Only whole blocks go in. Two seconds are 16000 samples: 15 calls take 15360, and the last
    // 640 stay in e.input without being encoded, which the length checks in the tests have to
    // allow for.
    for (size_t at = 0; at + 1024 <= e.input.size(); at += 1024) {
        std::memset(out, 0, sizeof out);
        // The parameter is int32_t * whatever the input format; with FAAC_INPUT_16BIT the data is
        // read as 16-bit samples, and 1024 counts samples, not bytes. A result of 0 means no frame
        // is ready yet, so nothing is stored.
        int n = faacEncEncode(h, reinterpret_cast<int32_t *>(&e.input[at]), 1024, out, sizeof out);
        EXPECT_GE(n, 0);
        if (n > 0) e.frames.emplace_back(out, out + n);
    }
    // Null input with a count of 0 drains one held frame a call until 0 comes back. The limit of
    // 16 ends the loop even if the encoder never runs dry.
    for (int i = 0; i < 16; ++i) {
        int n = faacEncEncode(h, nullptr, 0, out, sizeof out);
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        e.frames.emplace_back(out, out + n);
    }
    return e;
}

TEST(AacEncoder, OpensForTheCaptureAndGivesTheTwoByteConfiguration) {
    unsigned long in = 0, max = 0;
    faacEncHandle h = faacEncOpen(8000, 1, &in, &max);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1024u, in);
    // AAC allows at most 6144 bits a channel in a frame, which is 768 bytes; the ADTS header
    // without CRC adds 7.
    EXPECT_GE(max, 768u + 7u);
    faacEncClose(h);

    h = open_like_capture();
    ASSERT_NE(nullptr, h);
    unsigned char *dsi = nullptr;
    unsigned long n = 0;
    ASSERT_EQ(0, faacEncGetDecoderSpecificInfo(h, &dsi, &n));
    ASSERT_EQ(2u, n);
    // The two bytes are 00010 1011 0001 000 in bits: object type 2 (LC), rate index 11 (8000 Hz),
    // one channel, and three zero flags, the first of which means 1024-sample frames.
    EXPECT_EQ(0x15, dsi[0]);
    EXPECT_EQ(0x88, dsi[1]);
    free(dsi);
    EXPECT_EQ(0, faacEncClose(h));
}

TEST(AacEncoder, RefusesWhatItCannotDo) {
    unsigned long in, max;
    struct Row {
        unsigned long rate;
        unsigned channels;
    } bad[] = {{8001, 1}, {0, 1}, {8000, 0}, {8000, 3}};
    for (const Row &r : bad) EXPECT_EQ(nullptr, faacEncOpen(r.rate, r.channels, &in, &max)) << r.rate;

    faacEncHandle h = faacEncOpen(8000, 1, &in, &max);
    ASSERT_NE(nullptr, h);
    // A copy, not the pointer, so each row below starts from accepted values and differs from them
    // in one field; a refusal can then only come from that field.
    faacEncConfiguration good = *faacEncGetCurrentConfiguration(h);
    struct Change {
        const char *what;
        void (*apply)(faacEncConfiguration *);
    } changes[] = {
        {"main profile", [](faacEncConfiguration *c) { c->aacObjectType = 1; }},
        {"float input", [](faacEncConfiguration *c) { c->inputFormat = 4; }},
        {"output 2", [](faacEncConfiguration *c) { c->outputFormat = 2; }},
        {"mpeg 3", [](faacEncConfiguration *c) { c->mpegVersion = 3; }},
    };
    for (const Change &ch : changes) {
        faacEncConfiguration c = good;
        ch.apply(&c);
        EXPECT_EQ(0, faacEncSetConfiguration(h, &c)) << ch.what;
    }
    // The untouched values still pass after the refusals, so a refused configuration leaves the
    // encoder usable.
    EXPECT_EQ(1, faacEncSetConfiguration(h, &good));
    // once encoding has begun the configuration stays
    std::vector<int16_t> pcm(1024);
    unsigned char out[2048];
    EXPECT_GE(faacEncEncode(h, reinterpret_cast<int32_t *>(pcm.data()), 1024, out, sizeof out), 0);
    // The same values were accepted a moment ago, so this refusal comes from the encoder's state
    // and not from the contents.
    EXPECT_EQ(0, faacEncSetConfiguration(h, &good));
    EXPECT_EQ(-1, faacEncEncode(nullptr, nullptr, 0, out, sizeof out));
    // Null input is an error only with a nonzero count; with 0 it is the flush that encode_tone
    // relies on.
    EXPECT_EQ(-1, faacEncEncode(h, nullptr, 1024, out, sizeof out));
    faacEncClose(h);
    EXPECT_EQ(-1, faacEncClose(nullptr));
}

TEST(AacEncoder, AdtsHeadersDescribeEachFrame) {
    faacEncHandle h = open_like_capture();
    ASSERT_NE(nullptr, h);
    Encoded e = encode_tone(h, 2);
    faacEncClose(h);
    // 15 full frames in, plus the encoder's delay drained at the flush
    ASSERT_GE(e.frames.size(), 16u);
    ASSERT_LE(e.frames.size(), 18u);
    for (const Bytes &f : e.frames) {
        // Seven header bytes and at least one of payload. It must stop the test, since the checks
        // below index up to f[6].
        ASSERT_GE(f.size(), 8u);
        EXPECT_EQ(0xFF, f[0]);
        EXPECT_EQ(0xF1, f[1]);                              // MPEG-4, layer 0, no CRC
        // The field holds the object type less one, so LC, which is 2, appears as 1.
        EXPECT_EQ(1, f[2] >> 6);                            // LC
        EXPECT_EQ(11, (f[2] >> 2) & 0xF);                   // 8000 Hz
        EXPECT_EQ(1, ((f[2] & 1) << 2) | (f[3] >> 6));      // mono
        // The 13-bit length is spread over three bytes and counts the header too. A frame of 205
        // bytes has 0 in the low bits of f[3], 25 in f[4] and 5 in the top bits of f[5]: 25 * 8 +
        // 5 = 205.
        size_t len = ((f[3] & 3u) << 11) | (f[4] << 3) | (f[5] >> 5);
        EXPECT_EQ(f.size(), len);
        EXPECT_EQ(0, f[6] & 3);                             // one raw data block
        EXPECT_LE(f.size(), 768u + 7u);
    }
}

TEST(AacEncoder, FramesDecodeWithFaad2) {
    for (unsigned format : {1u, 0u}) {
        SCOPED_TRACE(format ? "ADTS" : "raw");
        faacEncHandle h = open_like_capture(format);
        ASSERT_NE(nullptr, h);
        unsigned char *dsi = nullptr;
        unsigned long dsi_len = 0;
        ASSERT_EQ(0, faacEncGetDecoderSpecificInfo(h, &dsi, &dsi_len));
        Encoded e = encode_tone(h, 2);
        faacEncClose(h);
        ASSERT_FALSE(e.frames.empty());

        NeAACDecHandle d = NeAACDecOpen();
        NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(d);
        cfg->defObjectType = LOW;
        cfg->defSampleRate = 48000;
        cfg->outputFormat = FAAD_FMT_16BIT;
        cfg->dontUpSampleImplicitSBR = 1;
        NeAACDecSetConfiguration(d, cfg);
        unsigned long rate = 0;
        unsigned char channels = 0;
        if (format == 1) {
            // An ADTS frame carries its own rate and channels, so the first one is enough to set
            // up the decoder; it is decoded again in the loop below. Raw frames carry neither,
            // hence the separate configuration in the other branch.
            ASSERT_GE(NeAACDecInit(d, e.frames[0].data(), e.frames[0].size(), &rate, &channels), 0);
        } else {
            ASSERT_EQ(0, NeAACDecInit2(d, dsi, dsi_len, &rate, &channels));
        }
        free(dsi);
        // FAAD2's init from a bare configuration announces twice the rate
        // (room for implicit SBR); the frames themselves decode at 8000 Hz
        EXPECT_TRUE(rate == 8000u || (format == 0 && rate == 16000u)) << rate;
        // FAAD2 may give mono as two equal channels (room for parametric
        // stereo); the capture's decoder keeps the left one
        EXPECT_TRUE(channels == 1 || channels == 2) << int(channels);
        std::vector<int16_t> pcm;
        for (Bytes &f : e.frames) {
            NeAACDecFrameInfo info;
            auto *s = static_cast<int16_t *>(NeAACDecDecode(d, &info, f.data(), f.size()));
            ASSERT_EQ(0, info.error) << NeAACDecGetErrorMessage(info.error);
            EXPECT_EQ(f.size(), info.bytesconsumed);
            ASSERT_TRUE(info.channels == 1 || info.channels == 2);
            EXPECT_EQ(8000u, info.samplerate);
            if (!s) continue;
            // info.samples counts all channels together, so a 1024-sample frame given as stereo
            // reports 2048; stepping by the channel count keeps the left sample of each pair.
            for (unsigned long i = 0; i < info.samples; i += info.channels) {
                if (info.channels == 2) {
                    ASSERT_EQ(s[i], s[i + 1]);
                }
                pcm.push_back(s[i]);
            }
        }
        NeAACDecClose(d);
        // every whole frame handed in comes back (FAAD2 gives nothing for
        // the first frame it decodes)
        EXPECT_GE(pcm.size() + 1024, e.input.size() / 1024 * 1024);
        EXPECT_GT(compat_test::tone_share(pcm, 2048, 440), 0.9);
        double ratio = compat_test::rms(pcm, 2048) / compat_test::rms(e.input, 0);
        EXPECT_GT(ratio, 0.7);
        EXPECT_LT(ratio, 1.3);
    }
}

TEST(AacEncoder, FfmpegReadsTheAdtsStream) {
    faacEncHandle h = open_like_capture();
    ASSERT_NE(nullptr, h);
    Encoded e = encode_tone(h, 2);
    faacEncClose(h);
    char dir[] = "/tmp/kova-aac-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string aac = std::string(dir) + "/t.aac", raw = std::string(dir) + "/t.raw";
    Bytes all;
    // ADTS frames each start with a sync word and state their length, so laid end to end they form
    // a complete .aac file.
    for (const Bytes &f : e.frames) all.insert(all.end(), f.begin(), f.end());
    compat_test::write_file(aac, all);

    std::string out;
    ASSERT_EQ(0, compat_test::run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels "
                                  "-of default=nw=1 " + aac, &out));
    EXPECT_NE(std::string::npos, out.find("codec_name=aac")) << out;
    EXPECT_NE(std::string::npos, out.find("profile=LC")) << out;
    EXPECT_NE(std::string::npos, out.find("sample_rate=8000")) << out;
    EXPECT_NE(std::string::npos, out.find("channels=1")) << out;

    ASSERT_EQ(0, compat_test::run("ffmpeg -v error -y -i " + aac + " -f s16le -ac 1 " + raw + " 2>&1", &out));
    // Standard error is merged into the output and only errors are logged, so any complaint from
    // the decoder shows up here even when ffmpeg exits with 0.
    EXPECT_EQ("", out);
    Bytes b = compat_test::read_file(raw);
    std::vector<int16_t> pcm(b.size() / 2);
    std::memcpy(pcm.data(), b.data(), pcm.size() * 2);
    // The margin of 2048 samples covers the 640 that encode_tone never handed in as well as delay
    // at the ends.
    EXPECT_GE(pcm.size() + 2048, e.input.size());
    EXPECT_GT(compat_test::tone_share(pcm, 2048, 440), 0.9);
    unlink(aac.c_str());
    unlink(raw.c_str());
    rmdir(dir);
}

TEST(AacEncoder, AFrameTooLargeForTheBufferStaysQueued) {
    faacEncHandle h = open_like_capture();
    ASSERT_NE(nullptr, h);
    std::vector<int16_t> pcm = compat_test::tone(8 * 1024, 440, 8000);
    unsigned char out[2048];
    int got = 0;
    size_t at = 0;
    // The first calls return 0 while the encoder fills up. The step runs before got is tested
    // again, so when the loop ends, at is already past the block that was refused, and the next
    // call feeds new input instead of repeating it.
    for (; at < pcm.size() && got == 0; at += 1024)
        got = faacEncEncode(h, reinterpret_cast<int32_t *>(&pcm[at]), 1024, out, 4);
    ASSERT_EQ(-1, got);  // the first frame is ready, but 4 bytes cannot hold it
    // the next call hands that frame over, together with the new input
    int n = faacEncEncode(h, reinterpret_cast<int32_t *>(&pcm[at]), 1024, out, sizeof out);
    // More than a bare header came back, and the sync byte below shows that the output begins at
    // the start of a frame.
    ASSERT_GT(n, 7);
    EXPECT_EQ(0xFF, out[0]);
    faacEncClose(h);
}

}  // namespace
