// The pure pieces of the audio: ADTS frame headers as the ring-tone reader
// sees them (good, damaged, reserved) and the AAC accumulator of the
// capture thread.
#include "audio_accumulator.h"
#include "audio_adts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using audio::AacAccumulator;
using audio::AdtsHeader;
using audio::AdtsResult;
using audio::ParseAdtsHeader;

// An ADTS header (MPEG-4, no CRC, LC) with the given sampling index,
// channel configuration and frame length.
std::vector<uint8_t> adts(uint32_t sampling_index, uint32_t channels, uint32_t length) {
    std::vector<uint8_t> h(7);
    h[0] = 0xFF;
    h[1] = 0xF1;
    h[2] = static_cast<uint8_t>((1u << 6) | (sampling_index << 2) | (channels >> 2));
    h[3] = static_cast<uint8_t>(((channels & 3u) << 6) | ((length >> 11) & 3u));
    h[4] = static_cast<uint8_t>(length >> 3);
    h[5] = static_cast<uint8_t>(((length & 7u) << 5) | 0x1F);
    h[6] = 0xFC;
    return h;
}

TEST(Adts, HeaderFieldsRatesAndPauses) {
    struct Row {
        uint32_t index, channels, length, rate, pause_ms;
    } rows[] = {
        {11, 1, 200, 8000, 85},     // 128 ms frames: 85 ms pause
        {3, 2, 371, 48000, 14},     // 21 ms
        {4, 2, 7, 44100, 15},       // an empty frame is still a frame
        {8, 1, 4096, 16000, 42},    // exactly the buffer
        {0, 1, 100, 96001, 6},      // 96001 as the station reckons 0, 1, 2, 12
        {1, 1, 100, 96001, 6},
        {2, 1, 100, 96001, 6},
        {12, 1, 100, 96001, 6},
        {10, 1, 100, 11025, 61},
        {5, 1, 100, 32000, 21},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> h = adts(r.index, r.channels, r.length);
        AdtsHeader out;
        ASSERT_EQ(AdtsResult::kOk, ParseAdtsHeader(h.data(), h.size(), 4096, &out)) << r.index;
        EXPECT_EQ(r.length, out.frame_length) << r.index;
        EXPECT_EQ(r.index, out.sampling_index);
        EXPECT_EQ(r.channels, out.channels);
        EXPECT_EQ(r.rate, out.sample_rate);
        EXPECT_EQ(r.pause_ms, out.pause_ms) << r.index;
    }
}

TEST(Adts, DamagedHeadersAreRefused) {
    struct Row {
        const char *what;
        std::vector<uint8_t> bytes;
        AdtsResult want;
    } rows[] = {
        {"length 0", adts(11, 1, 0), AdtsResult::kBadLength},
        {"length 3", adts(11, 1, 3), AdtsResult::kBadLength},
        {"length 6", adts(11, 1, 6), AdtsResult::kBadLength},
        {"longer than the buffer", adts(11, 1, 4097), AdtsResult::kBadLength},
        {"largest the field holds", adts(11, 1, 8191), AdtsResult::kBadLength},
        {"index 13", adts(13, 1, 100), AdtsResult::kReservedRate},
        {"index 14", adts(14, 1, 100), AdtsResult::kReservedRate},
        {"index 15", adts(15, 1, 100), AdtsResult::kReservedRate},
        {"no sync", {0x00, 0xF1, 0x6C, 0x40, 0x19, 0x1F, 0xFC}, AdtsResult::kNoSync},
        {"half a sync", {0xFF, 0xE1, 0x6C, 0x40, 0x19, 0x1F, 0xFC}, AdtsResult::kNoSync},
        {"six bytes", {0xFF, 0xF1, 0x6C, 0x40, 0x19, 0x1F}, AdtsResult::kShort},
        {"nothing", {}, AdtsResult::kShort},
    };
    for (const Row &r : rows) {
        AdtsHeader out;
        out.frame_length = 12345;
        EXPECT_EQ(r.want, ParseAdtsHeader(r.bytes.data(), r.bytes.size(), 4096, &out)) << r.what;
        EXPECT_EQ(12345u, out.frame_length) << r.what << ": nothing written on refusal";
    }
    EXPECT_EQ(AdtsResult::kShort, ParseAdtsHeader(nullptr, 7, 4096, nullptr));
}

// Appends of the capture's sizes: what goes to the encoder and what is
// kept. A block is handed on each time 2048 bytes or more are held.
TEST(AacAccumulatorTest, BlocksAndRemainders) {
    struct Row {
        const char *what;
        std::vector<size_t> appends;
        std::vector<size_t> blocks_after;  // blocks handed on so far, per append
        std::vector<size_t> held_after;
    } rows[] = {
        {"640-byte frames cross 2048 on the fourth",
         {640, 640, 640, 640, 640, 640, 640},
         {0, 0, 0, 1, 1, 1, 2},
         {640, 1280, 1920, 512, 1152, 1792, 384}},
        {"exactly 2048", {2048}, {1}, {0}},
        {"one short of a block", {2047, 1}, {0, 1}, {2047, 0}},
        {"a long capture makes several blocks", {5000}, {2}, {904}},
        {"longer than the store", {9000, 100}, {4, 4}, {808, 908}},
        {"nothing", {0}, {0}, {0}},
    };
    for (const Row &r : rows) {
        AacAccumulator acc;
        std::vector<uint8_t> stream;  // every byte appended, numbered
        std::vector<uint8_t> out;     // every byte handed on
        size_t blocks = 0;
        for (size_t i = 0; i < r.appends.size(); ++i) {
            std::vector<uint8_t> in(r.appends[i]);
            for (size_t k = 0; k < in.size(); ++k) in[k] = static_cast<uint8_t>((stream.size() + k) * 31 + 7);
            stream.insert(stream.end(), in.begin(), in.end());
            acc.Append(in.data(), in.size(), [&](const uint8_t *p, size_t n) {
                EXPECT_EQ(AacAccumulator::kBlock, n);
                out.insert(out.end(), p, p + n);
                ++blocks;
            });
            EXPECT_EQ(r.blocks_after[i], blocks) << r.what << " after append " << i;
            EXPECT_EQ(r.held_after[i], acc.size()) << r.what << " after append " << i;
        }
        // Blocks and what is held are the stream in order: nothing lost,
        // nothing repeated.
        out.insert(out.end(), acc.data(), acc.data() + acc.size());
        EXPECT_TRUE(out == stream) << r.what;
    }
}

TEST(AacAccumulatorTest, ClearEmpties) {
    AacAccumulator acc;
    std::vector<uint8_t> in(1500, 1);
    int blocks = 0;
    acc.Append(in.data(), in.size(), [&](const uint8_t *, size_t) { ++blocks; });
    acc.Clear();
    EXPECT_EQ(0u, acc.size());
    acc.Append(in.data(), in.size(), [&](const uint8_t *, size_t) { ++blocks; });
    EXPECT_EQ(0, blocks) << "the cleared bytes count no more";
    EXPECT_EQ(1500u, acc.size());
}

}  // namespace
