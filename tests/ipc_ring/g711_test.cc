// G.711: the edge cases, lengths and null arguments, the round trip of every
// code, and the decoding of our codes by ffmpeg against our decoding table.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_skip.h"
#include "kova_g711.h"
#include "test_process.h"

namespace {

// Encodes one sample. The length argument is in bytes, so 2 means a single 16-bit sample, while
// the count that comes back is in codes. n starts at 99 so that a call that leaves the count alone
// fails the check.
uint8_t enc(int32_t law, int16_t s) {
    uint8_t out = 0xAA;
    uint32_t n = 99;
    EXPECT_EQ(kova_g711_encode(law, &s, 2, &out, &n), 0);
    EXPECT_EQ(n, 1u);
    return out;
}

// The mirror of enc: here the length 1 is one code byte, and the returned count is in bytes of
// PCM, 2 for one sample. The decoder takes the law as unsigned and the encoder as signed, hence
// the casts at some calls.
int16_t dec(uint32_t law, uint8_t code) {
    int16_t out = 0;
    uint32_t n = 0;
    EXPECT_EQ(kova_g711_decode(law, &code, 1, &out, &n), 0);
    EXPECT_EQ(n, 2u);
    return out;
}

TEST(G711, EdgeValues) {
    struct Row {
        int32_t law;
        int16_t sample;
        uint8_t code;
    };
    // The rows sit on both sides of a step. In mu-law, 0 to 3 share 0xFF and 4 opens the next
    // level, 0xFE; in A-law the first step is 16 wide, so 15 gives 0xD5 and 16 gives 0xD4. The
    // magnitude of -32768 does not fit in an int16_t, so it must land on the same code as -32767.
    const Row rows[] = {
        {KOVA_G711_ULAW, 0, 0xFF},      {KOVA_G711_ULAW, -1, 0x7F},      {KOVA_G711_ALAW, 0, 0xD5},
        {KOVA_G711_ULAW, -32768, 0x00}, {KOVA_G711_ALAW, -32768, 0x2A},  {KOVA_G711_ULAW, -32767, 0x00},
        {KOVA_G711_ALAW, -32767, 0x2A}, {KOVA_G711_ULAW, 3, 0xFF},       {KOVA_G711_ULAW, -3, 0x7F},
        {KOVA_G711_ULAW, 4, 0xFE},      {KOVA_G711_ULAW, 32767, 0x80},   {KOVA_G711_ALAW, 32767, 0xAA},
        {KOVA_G711_ALAW, 15, 0xD5},     {KOVA_G711_ALAW, 16, 0xD4},      {KOVA_G711_ALAW, -1, 0x55},
        {7, 0, 0xFF}, /* any law other than 0 is mu-law */
    };
    for (const Row &r : rows) {
        EXPECT_EQ(enc(r.law, r.sample), r.code) << "law " << r.law << " sample " << r.sample;
    }
    // A-law codes are stored XORed with 0x55, so 0x00 becomes 0x55: sign bit clear (negative),
    // segment 5, step 5. That gives (5 * 16 + 8 + 256) << 4 = 5504, negated.
    EXPECT_EQ(dec(KOVA_G711_ALAW, 0x00), -5504);
    // Mu-law codes are stored inverted, so 0x00 becomes 0xFF: negative, segment 7, step 15. That
    // gives ((15 * 8 + 132) << 7) - 132 = 32124, the largest magnitude mu-law can express.
    EXPECT_EQ(dec(KOVA_G711_ULAW, 0x00), -32124);
    EXPECT_EQ(dec(KOVA_G711_ULAW, 0xFF), 0);
    EXPECT_EQ(dec(KOVA_G711_ULAW, 0x7F), 0);  // negative zero decodes to 0
}

TEST(G711, LengthsAndOddBytes) {
    const int16_t in[4] = {100, -100, 2000, -2000};
    struct Row {
        bool k16;
        int32_t in_len;
        uint32_t out_len;
    };
    // in_len is in bytes. The 8K call makes one code per 2 bytes and the 16K call one per 4, both
    // rounded down: 3 bytes give 1 code at 8K and none at 16K, 7 bytes give 1 at 16K. A leftover
    // part is dropped without an error.
    const Row rows[] = {{false, 0, 0}, {false, 1, 0}, {false, 3, 1}, {false, 8, 4},
                        {true, 0, 0},  {true, 3, 0},  {true, 4, 1},  {true, 7, 1}, {true, 8, 2}};
    for (const Row &r : rows) {
        uint8_t out[8] = {0};
        // A non-zero start value makes the zero-length rows meaningful: the call has to write 0 to
        // the count, not just return early.
        uint32_t n = 77;
        int ret = r.k16 ? kova_g711_encode_16K(KOVA_G711_ULAW, in, r.in_len, out, &n)
                        : kova_g711_encode(KOVA_G711_ULAW, in, r.in_len, out, &n);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(n, r.out_len) << (r.k16 ? "16K " : "8K ") << r.in_len;
    }
}

TEST(G711, SixteenKTakesEverySecondSample) {
    // The samples to be skipped, at odd indexes, are far from their neighbours or of opposite
    // sign, so averaging pairs or starting at index 1 would yield other codes. The 12 bytes hold 6
    // samples and give 3 codes.
    const int16_t in[6] = {1000, -30000, -1000, 30000, 5, -5};
    uint8_t out[3];
    uint32_t n = 0;
    for (int32_t law : {KOVA_G711_ALAW, KOVA_G711_ULAW}) {
        ASSERT_EQ(kova_g711_encode_16K(law, in, sizeof(in), out, &n), 0);
        ASSERT_EQ(n, 3u);
        EXPECT_EQ(out[0], enc(law, 1000));
        EXPECT_EQ(out[1], enc(law, -1000));
        EXPECT_EQ(out[2], enc(law, 5));
    }
}

TEST(G711, NullArgumentsAreRefused) {
    int16_t pcm[2] = {0, 0};
    uint8_t codes[2] = {0, 0};
    uint32_t n = 0;
    // Each call has just one null pointer and a non-zero length, so the -1 can only be put down to
    // that pointer.
    EXPECT_EQ(kova_g711_encode(0, nullptr, 4, codes, &n), -1);
    EXPECT_EQ(kova_g711_encode(0, pcm, 4, nullptr, &n), -1);
    EXPECT_EQ(kova_g711_encode_16K(1, nullptr, 4, codes, &n), -1);
    EXPECT_EQ(kova_g711_encode_16K(1, pcm, 4, nullptr, &n), -1);
    EXPECT_EQ(kova_g711_decode(0, nullptr, 2, pcm, &n), -1);
    EXPECT_EQ(kova_g711_decode(1, codes, 2, nullptr, &n), -1);
}

// Decoding a code and encoding the result gives the code back, except
// mu-law 0x7F ("negative zero"): it decodes to 0, which encodes to 0xFF.
TEST(G711, EveryCodeRoundTrips) {
    for (int law : {KOVA_G711_ALAW, KOVA_G711_ULAW}) {
        // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would
        // never end.
        for (int code = 0; code < 256; ++code) {
            if (law == KOVA_G711_ULAW && code == 0x7F) {
                EXPECT_EQ(enc(law, dec(law, 0x7F)), 0xFF);
                continue;
            }
            EXPECT_EQ(enc(law, dec(law, static_cast<uint8_t>(code))), code) << "law " << law << " code " << code;
        }
    }
}

// Owns a scratch directory for one test. Removal is in the destructor because a failed ASSERT
// returns from the test body early, and the files must go then too.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kova-g711-XXXXXX";
        char *d = mkdtemp(tmpl);
        // An empty path marks a failed mkdtemp. Users must check for it before building file
        // names, and the destructor then has nothing to remove.
        dir_ = d ? d : "";
    }
    ~TempDir() {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    const std::string &path() const { return dir_; }

private:
    std::string dir_;
};

bool write_file(const std::string &path, const void *data, size_t len) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(data, 1, len, f) == len;
    // fclose comes first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may reach the disk only at this point.
    return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> read_file(const std::string &path) { return kova_test::read_bytes(path); }

// Every 16-bit sample is encoded by us; ffmpeg decodes our codes; each of its
// samples must equal our decoding table's value for that code.
TEST(G711, FfmpegDecodesOurCodesToOurTable) {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) KOVA_SKIP_MISSING("ffmpeg is not installed");
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    std::vector<int16_t> pcm(65536);
    // Index i holds sample i - 32768, so the array runs through the whole int16_t range, from
    // -32768 at 0 to 32767 at 65535.
    for (int i = 0; i < 65536; ++i) pcm[i] = static_cast<int16_t>(i - 32768);
    struct Law {
        int32_t law;
        const char *format;
    };
    for (const Law &l : {Law{KOVA_G711_ALAW, "alaw"}, Law{KOVA_G711_ULAW, "mulaw"}}) {
        std::vector<uint8_t> codes(pcm.size());
        uint32_t n = 0;
        ASSERT_EQ(kova_g711_encode(l.law, pcm.data(), static_cast<int32_t>(pcm.size() * 2), codes.data(), &n), 0);
        ASSERT_EQ(n, codes.size());
        std::string in = tmp.path() + "/" + l.format + ".raw";
        std::string out = tmp.path() + "/" + l.format + ".s16";
        ASSERT_TRUE(write_file(in, codes.data(), codes.size()));
        // Raw codes carry no header, so format, rate and channel count must be given before -i. No
        // output rate is set, so nothing is resampled and each code yields one sample.
        std::string cmd = std::string("/usr/bin/ffmpeg -nostdin -v error -y -f ") + l.format +
                          " -ar 8000 -ac 1 -i '" + in + "' -f s16le '" + out + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::vector<uint8_t> bytes = read_file(out);
        ASSERT_EQ(bytes.size(), codes.size() * 2);
        std::vector<int16_t> ours(codes.size());
        ASSERT_EQ(kova_g711_decode(static_cast<uint32_t>(l.law), codes.data(), static_cast<int32_t>(codes.size()),
                                   ours.data(), &n),
                  0);
        size_t mismatches = 0;
        for (size_t i = 0; i < codes.size(); ++i) {
            // Joins the little-endian bytes by hand, whatever the host's byte order: 0x80, 0xEA
            // becomes 0xEA80, which is -5504.
            int16_t theirs = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            // The && leaves the counter alone on a match. Every mismatch is counted, but only the
            // first five are printed, as one wrong table entry could affect many samples.
            if (theirs != ours[i] && mismatches++ < 5) {
                ADD_FAILURE() << l.format << " sample " << pcm[i] << " code " << int(codes[i]) << " ffmpeg "
                              << theirs << " ours " << ours[i];
            }
        }
        EXPECT_EQ(mismatches, 0u) << l.format;
    }
}

// ffmpeg's encoders pick the nearest output level, and take negative
// samples towards minus infinity; ours follow the G.711 decision levels on
// the magnitude |s|. The two therefore part only on samples next to a
// decision level (where the step doubles, or on the negative side), and
// then by exactly one level.
TEST(G711, FfmpegEncodesLikeUsUpToOneLevelNearDecisionLevels) {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) KOVA_SKIP_MISSING("ffmpeg is not installed");
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    std::vector<int16_t> pcm(65536);
    for (int i = 0; i < 65536; ++i) pcm[i] = static_cast<int16_t>(i - 32768);
    std::string in = tmp.path() + "/all.s16";
    // The samples go out in the host's byte order and ffmpeg reads them as s16le, so this test
    // relies on a little-endian host.
    ASSERT_TRUE(write_file(in, pcm.data(), pcm.size() * 2));
    struct Law {
        int32_t law;
        const char *format;
    };
    for (const Law &l : {Law{KOVA_G711_ALAW, "alaw"}, Law{KOVA_G711_ULAW, "mulaw"}}) {
        std::string out = tmp.path() + "/all." + l.format;
        std::string cmd = std::string("/usr/bin/ffmpeg -nostdin -v error -y -f s16le -ar 8000 -ac 1 -i '") + in +
                          "' -f " + l.format + " '" + out + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::vector<uint8_t> theirs = read_file(out);
        ASSERT_EQ(theirs.size(), pcm.size());
        std::vector<uint8_t> ours(pcm.size());
        uint32_t n = 0;
        ASSERT_EQ(kova_g711_encode(l.law, pcm.data(), static_cast<int32_t>(pcm.size() * 2), ours.data(), &n), 0);
        // The output levels in order, to tell neighbouring levels.
        std::vector<int> levels;
        for (int c = 0; c < 256; ++c) levels.push_back(dec(static_cast<uint32_t>(l.law), static_cast<uint8_t>(c)));
        std::sort(levels.begin(), levels.end());
        // Mu-law has two codes for 0, 0x7F and 0xFF. Without removing the duplicate, the levels on
        // either side of zero would seem one step further apart.
        levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
        // Codes do not sort by loudness, because of the sign bit and the inverted bits, so
        // distance is measured between positions in levels. The search finds an exact match, since
        // the level of every code is in the list.
        auto rank = [&](uint8_t code) {
            return std::lower_bound(levels.begin(), levels.end(), dec(static_cast<uint32_t>(l.law), code)) -
                   levels.begin();
        };
        size_t differ = 0;
        for (size_t i = 0; i < pcm.size(); ++i) {
            if (ours[i] == theirs[i]) continue;
            ++differ;
            // The distance must be exactly 1. Different codes for the same level, such as the two
            // mu-law zeros, would give 0 and fail as well.
            ASSERT_EQ(std::abs(rank(ours[i]) - rank(theirs[i])), 1) << l.format << " sample " << pcm[i];
        }
        // Bounds how common the one-level differences are: under 1000 of 65536 samples, about 1.5
        // percent.
        EXPECT_LT(differ, 1000u) << l.format;
    }
}

}  // namespace
