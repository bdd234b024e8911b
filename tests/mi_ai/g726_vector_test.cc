// The host board's G.726 coder at 32 kbit/s against the ITU-T conformance
// sequences from the reset state, value for value: the encoder's ADPCM
// output from the normal and overload PCM inputs, and the decoder's
// companded output (with the synchronous coding adjustment) from the
// encoded sequences and from the "i-input" codes, in the same law and in
// the other law.
//
// The sequences are ASCII files of hex pairs, with a checksum (the sum of
// the values modulo 255) as the last pair; a file that does not add up
// fails the test before any value is compared.
#include "g726_core.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kDir = G726_VECTOR_DIR;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The values of a sequence file, its checksum checked and dropped.
std::vector<int> read_sequence(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int> values;
    int high = -1;
    for (char c : text) {
        int d = hex_digit(c);
        if (d < 0) continue;  // line ends and the end-of-file mark
        if (high < 0) {
            high = d;
        } else {
            values.push_back(high * 16 + d);
            high = -1;
        }
    }
    EXPECT_EQ(-1, high) << path << ": odd number of digits";
    if (values.empty()) {
        ADD_FAILURE() << path << ": no values";
        return values;
    }
    int checksum = values.back();
    values.pop_back();
    long sum = 0;
    for (int v : values) sum += v;
    EXPECT_EQ(checksum, static_cast<int>(sum % 255)) << path << ": checksum";
    return values;
}

enum class Law { kMu, kA };

// G.711 expansion to the coder's 14-bit linear signal (A-law's 13-bit
// values doubled).
int expand(Law law, int code) {
    if (law == Law::kMu) {
        int u = ~code & 0xFF;
        int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
        return ((u & 0x80) ? 0x84 - t : t - 0x84) >> 2;
    }
    int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0) t += 8;
    else if (seg == 1) t += 0x108;
    else t = (t + 0x108) << (seg - 1);
    return ((a & 0x80) ? t : -t) >> 2;
}

int segment(int value, const int (&ends)[8]) {
    int seg = 0;
    while (seg < 8 && value > ends[seg]) ++seg;
    return seg;
}

// The decoder's output conversion of the reconstructed signal (a 16-bit
// two's complement value) to a G.711 code word.
int compress(Law law, int sr) {
    static const int kMuEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
    static const int kAEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    const bool negative = sr < 0;
    const int magnitude = negative ? (-sr) & 0x7FFF : sr;  // -32768 has magnitude 0
    if (law == Law::kMu) {
        const int mask = negative ? 0x7F : 0xFF;
        int v = (magnitude > 8159 ? 8159 : magnitude) + 33;
        int seg = segment(v, kMuEnds);
        if (seg >= 8) return 0x7F ^ mask;
        return ((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask;
    }
    // A-law codes a negative 13-bit value by its one's complement.
    const int half = negative ? (magnitude + 1) >> 1 : magnitude >> 1;
    const int mask = negative ? 0x55 : 0xD5;
    int v = negative ? (half == 0 ? 0 : half - 1) : half;
    int seg = segment(v, kAEnds);
    if (seg >= 8) return 0x7F ^ mask;
    int mant = seg < 2 ? (v >> 1) & 0x0F : (v >> seg) & 0x0F;
    return ((seg << 4) | mant) ^ mask;
}

// The G.711 code word one step below or above sp in signal value.
int step_code(Law law, int sp, bool down) {
    if (law == Law::kMu) {
        if (down) {
            if (sp & 0x80) return sp == 0xFF ? 0x7E : sp + 1;
            return sp == 0x00 ? 0x00 : sp - 1;
        }
        if (sp & 0x80) return sp == 0x80 ? 0x80 : sp - 1;
        return sp == 0x7F ? 0xFE : sp + 1;
    }
    if (down) {
        if (sp & 0x80) return sp == 0xD5 ? 0x55 : ((sp ^ 0x55) - 1) ^ 0x55;
        return sp == 0x2A ? 0x2A : ((sp ^ 0x55) + 1) ^ 0x55;
    }
    if (sp & 0x80) return sp == 0xAA ? 0xAA : ((sp ^ 0x55) + 1) ^ 0x55;
    return sp == 0x55 ? 0xD5 : ((sp ^ 0x55) - 1) ^ 0x55;
}

// Synchronous coding adjustment: the output code word is moved one step
// when coding it again would not give the code word that was decoded, so
// that coders in tandem do not drift apart.
int adjust(Law law, int sp, int code, const g726::Estimate &e, const g726::Rate &r) {
    const int sign = 1 << (r.bits - 1);
    int id = g726::quantize(expand(law, sp) - e.se, e.y, r);
    if (id == code) return sp;
    // Code words in order of the signal: the negative ones (sign bit set)
    // below the positive ones.
    return step_code(law, sp, (id ^ sign) > (code ^ sign));
}

std::vector<int> encode(Law law, const std::vector<int> &pcm) {
    g726::State s;
    g726::init(s, 4);
    const g726::Rate &r = *g726::rate_of(&s);
    std::vector<int> codes;
    for (int v : pcm) codes.push_back(g726::encode(s, r, expand(law, v)));
    return codes;
}

std::vector<int> decode(Law law, const std::vector<int> &codes) {
    g726::State s;
    g726::init(s, 4);
    const g726::Rate &r = *g726::rate_of(&s);
    std::vector<int> out;
    for (int c : codes) {
        g726::Decoded d = g726::decode(s, r, c & 0x0F);
        out.push_back(adjust(law, compress(law, d.sr), c & 0x0F, d.e, r));
    }
    return out;
}

struct Case {
    const char *input;     // relative to the vector folder
    const char *expected;
    Law in_law;            // law of a PCM input (encoder cases)
    Law out_law;           // law of the decoder's output (decoder cases)
    bool encoder;
};

const Case kCases[] = {
    // mu-law: encoder, decoder, i-input, cross-law (A-law output)
    {"u_LAW_reset/nrm.m", "u_LAW_reset/rn32fm.i", Law::kMu, Law::kMu, true},
    {"u_LAW_reset/ovr.m", "u_LAW_reset/rv32fm.i", Law::kMu, Law::kMu, true},
    {"u_LAW_reset/rn32fm.i", "u_LAW_reset/rn32fm.o", Law::kMu, Law::kMu, false},
    {"u_LAW_reset/rv32fm.i", "u_LAW_reset/rv32fm.o", Law::kMu, Law::kMu, false},
    {"u_LAW_reset/i32", "u_LAW_reset/ri32fm.o", Law::kMu, Law::kMu, false},
    {"u_LAW_reset/rn32fm.i", "u_LAW_reset/rn32fc.o", Law::kMu, Law::kA, false},
    {"u_LAW_reset/rv32fm.i", "u_LAW_reset/rv32fc.o", Law::kMu, Law::kA, false},
    // A-law: the same, cross-law with mu-law output
    {"A_LAW_reset/nrm.a", "A_LAW_reset/rn32fa.i", Law::kA, Law::kA, true},
    {"A_LAW_reset/ovr.a", "A_LAW_reset/rv32fa.i", Law::kA, Law::kA, true},
    {"A_LAW_reset/rn32fa.i", "A_LAW_reset/rn32fa.o", Law::kA, Law::kA, false},
    {"A_LAW_reset/rv32fa.i", "A_LAW_reset/rv32fa.o", Law::kA, Law::kA, false},
    {"A_LAW_reset/i32", "A_LAW_reset/ri32fa.o", Law::kA, Law::kA, false},
    {"A_LAW_reset/rn32fa.i", "A_LAW_reset/rn32fx.o", Law::kA, Law::kMu, false},
    {"A_LAW_reset/rv32fa.i", "A_LAW_reset/rv32fx.o", Law::kA, Law::kMu, false},
};

TEST(G726Conformance, ResetSequencesAt32kbitAreReproducedBitForBit) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.expected);
        const std::vector<int> input = read_sequence(kDir + "/" + c.input);
        const std::vector<int> expected = read_sequence(kDir + "/" + c.expected);
        ASSERT_EQ(input.size(), expected.size());
        const std::vector<int> got = c.encoder ? encode(c.in_law, input) : decode(c.out_law, input);
        size_t wrong = 0, first = got.size();
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i] != expected[i]) {
                if (first == got.size()) first = i;
                ++wrong;
            }
        }
        EXPECT_EQ(0u, wrong) << "first difference at sample " << first << ": "
                             << (first < got.size() ? got[first] : -1) << " instead of "
                             << (first < got.size() ? expected[first] : -1);
    }
}

}  // namespace
