// The LAN agent's stored replay record and the search for a command's time
// in its text: pure, from tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lan_replay_codec.h"
#include "test_bytes.h"

namespace {

using kova_test::hex;

lan_replay::Record sample(size_t n) {
    lan_replay::Record r;
    for (size_t i = 0; i < lan_replay::kTagLen; ++i) r.tag[i] = static_cast<uint8_t>(0xA0 + i);
    r.have_newest = true;
    r.newest = 0x69317A40;  // 1764850240
    r.n = n;
    for (size_t k = 0; k < n; ++k)
        for (size_t i = 0; i < lan_replay::kDigestLen; ++i) r.frames[k][i] = static_cast<uint8_t>(16 * k + i);
    return r;
}

TEST(LanReplayRecord, LayoutAndRoundTrip) {
    uint8_t out[lan_replay::kRecordMax];
    const lan_replay::Record r = sample(1);
    const size_t n = lan_replay::encode(r, out, sizeof out);
    ASSERT_EQ(n, 31u);
    EXPECT_EQ(hex(out, n), "01a0a1a2a3a4a5a6a701407a316901000102030405060708090a0b0c0d0e0f");
    lan_replay::Record back;
    ASSERT_TRUE(lan_replay::decode(out, n, back));
    EXPECT_EQ(back.tag, r.tag);
    EXPECT_TRUE(back.have_newest);
    EXPECT_EQ(back.newest, r.newest);
    ASSERT_EQ(back.n, 1u);
    EXPECT_EQ(back.frames[0], r.frames[0]);
    // The most it holds, and none.
    for (size_t k : {size_t{0}, lan_replay::kFrames}) {
        const size_t m = lan_replay::encode(sample(k), out, sizeof out);
        ASSERT_EQ(m, lan_replay::kRecordHead + 16 * k);
        ASSERT_TRUE(lan_replay::decode(out, m, back));
        EXPECT_EQ(back.n, k);
    }
    EXPECT_EQ(lan_replay::encode(sample(2), out, 46), 0u) << "no room";
    lan_replay::Record over = sample(1);
    over.n = lan_replay::kFrames + 1;
    EXPECT_EQ(lan_replay::encode(over, out, sizeof out), 0u);
}

TEST(LanReplayRecord, BadRecordsAreRefusedWhole) {
    uint8_t good[lan_replay::kRecordMax];
    const size_t n = lan_replay::encode(sample(2), good, sizeof good);
    ASSERT_EQ(n, 47u);
    struct Row {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    auto with = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> b(good, good + n);
        b[at] = v;
        return b;
    };
    const Row rows[] = {
        {"empty", {}},
        {"shorter than the head", std::vector<uint8_t>(good, good + 14)},
        {"a digest cut short", std::vector<uint8_t>(good, good + n - 1)},
        {"a byte too many", [&] {
             std::vector<uint8_t> b(good, good + n);
             b.push_back(0);
             return b;
         }()},
        {"version 2", with(0, 2)},
        {"a mark other than 0 and 1", with(9, 2)},
        {"more digests than it holds", with(14, 17)},
        {"a count the bytes do not have", with(14, 3)},
    };
    for (const Row &r : rows) {
        lan_replay::Record out = sample(0);
        out.newest = 7;
        EXPECT_FALSE(lan_replay::decode(r.bytes.data(), r.bytes.size(), out)) << r.name;
        EXPECT_EQ(out.newest, 7u) << r.name << ": left as it was";
    }
}

TEST(LanReplayTime, DigitsOfTheMemberT) {
    const struct {
        const char *text;
        long long t;
        std::vector<size_t> begins;  // each span holds the time's digits
    } rows[] = {
        {"{\"dps\":{\"241\":true},\"t\":1765000000}", 1765000000, {24}},
        {"{\"dps\":{\"1\":true}, \"t\" :  1765000000 }", 1765000000, {26}},
        {"{\"t\":-5}", -5, {5}},
        {"{\"dps\":{\"2\":5},\"t\":1765000001}", 1765000000, {}},
        {"{\"dps\":{\"2\":5},\"t\":17650000001}", 1765000000, {}},
        {"{\"dps\":{\"2\":5},\"tt\":1765000000}", 1765000000, {}},
        {"{\"dps\":{\"5\":\"\\\"t\\\":7\"},\"t\":7}", 7, {27}},
        {"{\"t\":7,\"dps\":{},\"t\":7}", 7, {5, 20}},
        {"{\"t\":", 7, {}},
        {"\"t\"", 7, {}},
    };
    for (const auto &r : rows) {
        size_t b[4], e[4];
        const size_t n = lan_replay::time_spans(r.text, std::strlen(r.text), r.t, b, e, 4);
        ASSERT_EQ(n, r.begins.size()) << r.text;
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(b[i], r.begins[i]) << r.text;
            EXPECT_EQ(std::string(r.text + b[i], e[i] - b[i]), std::to_string(r.t)) << r.text;
        }
    }
    size_t b[1], e[1];
    const char *twice = "{\"t\":7,\"t\":7}";
    EXPECT_EQ(lan_replay::time_spans(twice, std::strlen(twice), 7, b, e, 1), 1u) << "at most as many as asked";
}

}  // namespace
