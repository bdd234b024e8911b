// The LAN agent's stored replay record and the search for a command's time
// in its text: pure, from tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lan_replay_codec.h"
#include "test_bytes.h"

namespace {

using kova_test::hex;

// Builds a record whose bytes tell where they came from, so a swapped or shifted field shows up in
// the hex checks. The other marks and the generation stay as a new Record has them; tests that
// need them set them afterwards.
lan_replay::Record sample(size_t n, size_t m = 0) {
    lan_replay::Record r;
    for (size_t i = 0; i < lan_replay::kTagLen; ++i) r.tag[i] = static_cast<uint8_t>(0xA0 + i);
    r.have_newest = true;
    r.newest = 0x69317A40;  // 1764850240
    r.n = n;
    // Digest k holds 16k to 16k+15, so digest 1 runs from 0x10 to 0x1f. With 16 digests the last
    // byte is 255, which still fits.
    for (size_t k = 0; k < n; ++k)
        for (size_t i = 0; i < lan_replay::kDigestLen; ++i) r.frames[k][i] = static_cast<uint8_t>(16 * k + i);
    r.m = m;
    for (size_t k = 0; k < m; ++k) {
        lan_replay::Stamp &s = r.stamps[k];
        s.text.fill(static_cast<uint8_t>(0x50 + k));
        s.time = 0x69317A40 + static_cast<uint32_t>(k);
        // The block count cycles through 0 to 4: stamps 0, 1 and 2 get 0, 1 and 2 blocks, and
        // stamp 5 is back at 0. Tests rely on stamp 0 having no block and stamp 1 having one.
        s.nblocks = k % (lan_replay::kStampBlocks + 1);
        for (size_t b = 0; b < s.nblocks; ++b) s.blocks[b].fill(static_cast<uint8_t>(0xB0 + b));
    }
    return r;
}

TEST(LanReplayRecord, LayoutAndRoundTrip) {
    // The vector starts as zeros, but the zero check below still means something, because the
    // later decode and the digest rows depend on unused places being 0.
    std::vector<uint8_t> out(lan_replay::kRecordMax);
    lan_replay::Record r = sample(1, 2);
    r.have_lost = true;
    r.lost = 0x69317A00;
    r.have_span = true;
    r.span_lo = 0x69317900;
    r.span_hi = 0x69317A01;
    r.have_gen = true;
    r.gen = 0x0102030405060708ull;
    // The size adds up as 20 for the head, 16 * 16 for digests, 192 * 85 for stamps, 8 for the
    // span, 8 for the generation and 8 for the check, which is 16620. Changing a bound changes the
    // stored format.
    ASSERT_EQ(lan_replay::kRecordMax, 16620u);
    const size_t n = lan_replay::encode(r, out.data(), out.size());
    ASSERT_EQ(n, 16620u) << "always the same size: one place in the store";
    const uint8_t *o = out.data();
    // The head: version 4, the 8 tag bytes, the marks (7 with newest, lost and span all set), the
    // newest time, the lost time, then the counts 1 and 2. Numbers are stored low byte first, so
    // 0x69317A40 becomes 407a3169.
    EXPECT_EQ(hex(o, 20), "04a0a1a2a3a4a5a6a707407a3169007a31690102");
    EXPECT_EQ(hex(o + 20, 16), "000102030405060708090a0b0c0d0e0f");
    // Stamps begin at 276 however many digests are in use, because the digest area has a fixed
    // size.
    const size_t st = 20 + 16 * 16;
    EXPECT_EQ(hex(o + st, 21), "50505050505050505050505050505050407a316900");
    // A stamp takes 85 bytes: 16 of text, 4 of time, 1 for the block count and room for 4 blocks
    // of 16. Stamp 1 has one block, so 16 + 4 + 1 + 16 = 37 of its bytes are in use.
    EXPECT_EQ(hex(o + st + 85, 37), "51515151515151515151515151515151417a316901b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0");
    // Everything else but the check is 0.
    std::vector<uint8_t> rest(o, o + n - 8);
    // The parts already compared are blanked one by one, so whatever remains must be padding. The
    // 36 bytes here are the head and the single digest.
    std::fill(rest.begin(), rest.begin() + 36, 0);
    std::fill(rest.begin() + st, rest.begin() + st + 21, 0);
    std::fill(rest.begin() + st + 85, rest.begin() + st + 85 + 37, 0);
    // The span follows the full room for 192 stamps, at 276 + 16320 = 16596, not the two in use.
    const size_t span = st + 192 * 85;
    EXPECT_EQ(hex(o + span, 8), "00793169017a3169");
    std::fill(rest.begin() + span, rest.begin() + span + 8, 0);
    EXPECT_EQ(hex(o + span + 8, 8), "0807060504030201") << "the generation";
    std::fill(rest.begin() + span + 8, rest.begin() + span + 16, 0);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; }));
    lan_replay::Record back;
    ASSERT_TRUE(lan_replay::decode(o, n, back));
    EXPECT_TRUE(back.have_gen);
    EXPECT_EQ(back.gen, r.gen);
    EXPECT_EQ(back.tag, r.tag);
    EXPECT_TRUE(back.have_newest);
    EXPECT_EQ(back.newest, r.newest);
    EXPECT_TRUE(back.have_lost);
    EXPECT_EQ(back.lost, r.lost);
    EXPECT_TRUE(back.have_span);
    EXPECT_EQ(back.span_lo, r.span_lo);
    EXPECT_EQ(back.span_hi, r.span_hi);
    ASSERT_EQ(back.n, 1u);
    EXPECT_EQ(back.frames[0], r.frames[0]);
    ASSERT_EQ(back.m, 2u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(back.stamps[k].text, r.stamps[k].text);
        EXPECT_EQ(back.stamps[k].time, r.stamps[k].time);
        ASSERT_EQ(back.stamps[k].nblocks, r.stamps[k].nblocks);
        for (size_t b = 0; b < r.stamps[k].nblocks; ++b) EXPECT_EQ(back.stamps[k].blocks[b], r.stamps[k].blocks[b]);
    }
    // A record of the older format, without a generation: the same bytes
    // but the version, without the generation, read as they were written.
    lan_replay::Record v3 = r;
    v3.have_gen = false;
    std::vector<uint8_t> old(lan_replay::kRecordMax);
    // Dropping the generation alone selects the older format, which is 8 bytes shorter: 16620 - 8
    // = 16612.
    ASSERT_EQ(lan_replay::encode(v3, old.data(), old.size()), 16612u);
    EXPECT_EQ(old[0], 3);
    // The comparison starts after the version byte and stops at 16604, where version 4 has its
    // generation and version 3 already has its check.
    EXPECT_TRUE(std::equal(old.begin() + 1, old.begin() + static_cast<long>(span + 8), out.begin() + 1));
    // back still holds the generation of the first decode, so the next two checks also show that
    // decoding an older record clears it.
    ASSERT_TRUE(lan_replay::decode(old.data(), 16612u, back));
    EXPECT_FALSE(back.have_gen);
    EXPECT_EQ(back.gen, 0u);
    EXPECT_EQ(back.newest, r.newest);
    ASSERT_EQ(back.m, 2u);
    EXPECT_EQ(back.stamps[1].text, r.stamps[1].text);
    // The most it holds, and none.
    for (size_t k : {size_t{0}, lan_replay::kFrames}) {
        lan_replay::Record full = sample(k, k ? lan_replay::kStamps : 0);
        full.have_gen = true;
        // sample() varies the block counts, so they are raised to the maximum here to fill the
        // stamps completely.
        for (size_t i = 0; i < full.m; ++i) full.stamps[i].nblocks = lan_replay::kStampBlocks;
        ASSERT_EQ(lan_replay::encode(full, out.data(), out.size()), lan_replay::kRecordMax);
        ASSERT_TRUE(lan_replay::decode(out.data(), lan_replay::kRecordMax, back));
        EXPECT_EQ(back.n, k);
        EXPECT_EQ(back.m, full.m);
    }
    lan_replay::Record two = sample(2);
    two.have_gen = true;
    // The room needed depends on the format: one byte less than the full size fails with a
    // generation, and one byte less than the version 3 size fails without.
    EXPECT_EQ(lan_replay::encode(two, out.data(), lan_replay::kRecordMax - 1), 0u) << "no room";
    two.have_gen = false;
    EXPECT_EQ(lan_replay::encode(two, out.data(), lan_replay::kRecordV3Size - 1), 0u) << "no room";
    lan_replay::Record over = sample(1);
    // The buffer is large enough here and below, so the 0 comes from the count being out of range
    // and not from a lack of room.
    over.n = lan_replay::kFrames + 1;
    EXPECT_EQ(lan_replay::encode(over, out.data(), out.size()), 0u);
    over = sample(1, 1);
    over.stamps[0].nblocks = lan_replay::kStampBlocks + 1;
    EXPECT_EQ(lan_replay::encode(over, out.data(), out.size()), 0u);
}

TEST(LanReplayRecord, BadRecordsAreRefusedWhole) {
    std::vector<uint8_t> good(lan_replay::kRecordMax);
    // Two digests and three stamps leave both used and unused slots, which the rows about counts
    // need. The lost time and the span stay unmarked, so a nonzero byte in either is out of place.
    lan_replay::Record g = sample(2, 3);
    g.have_gen = true;
    g.gen = 9;
    const size_t n = lan_replay::encode(g, good.data(), good.size());
    ASSERT_EQ(n, lan_replay::kRecordMax);
    const size_t st = 20 + 16 * 16;
    struct Row {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    // Changes one byte in a copy, so good stays intact for the next row. The check is not
    // recomputed.
    auto with = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> b = good;
        b[at] = v;
        return b;
    };
    auto flipped = [&](size_t at) { return with(at, static_cast<uint8_t>(good[at] ^ 0x01)); };
    // These rows keep the old check or have a wrong length. Offsets from the end: the check fills
    // the last 8 bytes, so n - 9 is the last byte of the generation. Offset 25 lies in digest 0,
    // and st + 85 + 16 is the first time byte of stamp 1.
    const Row rows[] = {
        {"empty", {}},
        {"shorter than the head", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
        {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"a byte too many", [&] {
             std::vector<uint8_t> b = good;
             b.push_back(0);
             return b;
         }()},
        {"version 2", with(0, 2)},
        {"version 3 at version 4's length", with(0, 3)},
        {"version 4 at version 3's length", [&] {
             std::vector<uint8_t> b(good.begin(), good.end() - 8);
             return b;
         }()},
        {"one bit of the generation flipped", flipped(n - 9)},
        {"one bit of the newest time flipped", flipped(10)},
        {"one bit of a setting's digest flipped", flipped(25)},
        {"one bit of a text's time flipped", flipped(st + 85 + 16)},
        {"one bit of the check flipped", flipped(n - 1)},
    };
    for (const Row &r : rows) {
        // The 7 is a value no row carries, so any write to the output before the refusal would be
        // noticed.
        lan_replay::Record out = sample(0);
        out.newest = 7;
        EXPECT_FALSE(lan_replay::decode(r.bytes.data(), r.bytes.size(), out)) << r.name;
        EXPECT_EQ(out.newest, 7u) << r.name << ": left as it was";
    }
    // Counts, marks and unused bytes out of place, with a check that holds.
    auto resealed = [](std::vector<uint8_t> b) {
        uint64_t h = 0xcbf29ce484222325ull;
        for (size_t i = 0; i + 8 < b.size(); ++i) h = (h ^ b[i]) * 0x100000001b3ull;
        for (int i = 0; i < 8; ++i) b[b.size() - 8 + i] = static_cast<uint8_t>(h >> (8 * i));
        return b;
    };
    // One rule is broken per row. Lowering a count leaves the bytes of the dropped digest or stamp
    // behind, and those must be 0. Stamp 0 has no blocks, so a 1 at the start of its fourth block,
    // st + 21 + 48, is beyond its count.
    const Row sealed[] = {
        {"a mark above 7", resealed(with(9, 8))},
        {"a span without its mark", resealed(with(n - 17, 1))},
        {"version 3 at version 4's length", resealed(with(0, 3))},
        {"a lost time without its mark", resealed(with(14, 1))},
        {"more digests than it holds", resealed(with(18, 17))},
        {"fewer digests than stored", resealed(with(18, 1))},
        {"more texts than it holds", resealed(with(19, 193))},
        {"fewer texts than stored", resealed(with(19, 2))},
        {"a text with five blocks", resealed(with(st + 20, 5))},
        {"a block beyond a text's count", resealed(with(st + 21 + 16 * 3, 1))},
    };
    for (const Row &r : sealed) {
        lan_replay::Record out;
        EXPECT_FALSE(lan_replay::decode(r.bytes.data(), r.bytes.size(), out)) << r.name;
    }
    lan_replay::Record back;
    // This guards the rows above: if the hash here differed from the codec's, they would be
    // refused for the wrong reason and still pass. The temporary vector lives until the call has
    // returned.
    EXPECT_TRUE(lan_replay::decode(resealed(good).data(), n, back)) << "resealing alone changes nothing";
}

// The stored router trial: its layout, a round trip, and records that are
// not whole refused.
TEST(LanReplayTrial, LayoutRoundTripAndBadOnes) {
    lan_replay::Trial t;
    for (size_t i = 0; i < lan_replay::kTagLen; ++i) t.tag[i] = static_cast<uint8_t>(0xA0 + i);
    t.pending = true;
    t.digest.fill(0x11);
    t.f = 1;
    t.failed[0].fill(0x22);
    t.failures[0] = 3;
    // 1 for the version, 8 for the tag, 1 for the mark, 16 for the digest, 1 for the count, 4 * 17
    // for the failed changes and 8 for the check make 103.
    ASSERT_EQ(lan_replay::kTrialMax, 103u);
    std::vector<uint8_t> out(lan_replay::kTrialMax);
    ASSERT_EQ(lan_replay::encode_trial(t, out.data(), out.size()), 103u);
    // The 44 bytes end with the first failed change: its digest at 27 to 42 and its failure count,
    // 3, at 43.
    EXPECT_EQ(hex(out.data(), 44), "01a0a1a2a3a4a5a6a70111111111111111111111111111111111012222222222222222222222222222222203");
    EXPECT_TRUE(std::all_of(out.begin() + 44, out.end() - 8, [](uint8_t b) { return b == 0; }));
    lan_replay::Trial back;
    ASSERT_TRUE(lan_replay::decode_trial(out.data(), out.size(), back));
    EXPECT_EQ(back.tag, t.tag);
    EXPECT_TRUE(back.pending);
    EXPECT_EQ(back.digest, t.digest);
    ASSERT_EQ(back.f, 1u);
    EXPECT_EQ(back.failed[0], t.failed[0]);
    EXPECT_EQ(back.failures[0], 3);
    lan_replay::Trial over = t;
    over.f = lan_replay::kFailed + 1;
    EXPECT_EQ(lan_replay::encode_trial(over, out.data(), out.size()), 0u);
    over = t;
    // A stored change with a count of 0 would contradict itself, so encoding refuses it just as
    // decoding does in the last row below.
    over.failures[0] = 0;
    EXPECT_EQ(lan_replay::encode_trial(over, out.data(), out.size()), 0u) << "a failed change failed at least once";
    EXPECT_EQ(lan_replay::encode_trial(t, out.data(), out.size() - 1), 0u) << "no room";
    // Encoded once more so that the rows start from good bytes whatever the refused calls did to
    // the buffer.
    ASSERT_EQ(lan_replay::encode_trial(t, out.data(), out.size()), 103u);
    // The same check as in the replay record, over the first 95 bytes here.
    auto resealed = [](std::vector<uint8_t> b) {
        uint64_t h = 0xcbf29ce484222325ull;
        for (size_t i = 0; i + 8 < b.size(); ++i) h = (h ^ b[i]) * 0x100000001b3ull;
        for (int i = 0; i < 8; ++i) b[b.size() - 8 + i] = static_cast<uint8_t>(h >> (8 * i));
        return b;
    };
    auto with = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> b = out;
        b[at] = v;
        return b;
    };
    // The digest is filled with 0x11, so writing 0x10 at 12 flips one bit and the stale check
    // catches it. The resealed rows have a valid check and break one rule each: offset 9 is the
    // mark, 26 the count and 43 the first failure count.
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"empty", {}},
        {"cut short", std::vector<uint8_t>(out.begin(), out.end() - 1)},
        {"one bit flipped", with(12, 0x10)},
        {"version 2", resealed(with(0, 2))},
        {"a mark above 1", resealed(with(9, 2))},
        {"a digest without its mark", resealed(with(9, 0))},
        {"more failed changes than it holds", resealed(with(26, 5))},
        {"fewer failed changes than stored", resealed(with(26, 0))},
        {"a failed change that never failed", resealed(with(43, 0))},
    };
    for (const auto &r : rows) {
        lan_replay::Trial got;
        // A count that no good row would leave behind shows whether a refused record wrote to the
        // output.
        got.f = 2;
        EXPECT_FALSE(lan_replay::decode_trial(r.bytes.data(), r.bytes.size(), got)) << r.name;
        EXPECT_EQ(got.f, 2u) << r.name << ": left as it was";
    }
}

// The mark beside the store: its layout, and the older mark of the tag
// alone.
TEST(LanReplayMark, LayoutAndTheOlderMark) {
    std::array<uint8_t, lan_replay::kTagLen> tag{};
    for (size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t out[lan_replay::kMarkLen];
    ASSERT_EQ(lan_replay::encode_mark(tag, 0x0102030405060708ull, out, sizeof out), 16u);
    EXPECT_EQ(hex(out, 16), "a0a1a2a3a4a5a6a70807060504030201");
    // The rows below read the same buffer and expect the first generation, so this refused call
    // must not have written its 1 there.
    EXPECT_EQ(lan_replay::encode_mark(tag, 1, out, sizeof out - 1), 0u) << "no room";
    const struct {
        const char *name;
        size_t len;
        bool ok, have_gen;
        uint64_t gen;
    } rows[] = {
        {"tag and generation", 16, true, true, 0x0102030405060708ull},
        {"the tag alone (older)", 8, true, false, 0},
        {"empty", 0, false, false, 0},
        {"cut short", 15, false, false, 0},
        {"shorter than the tag", 7, false, false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::array<uint8_t, lan_replay::kTagLen> got{};
        // Starts as the opposite of the expected value, and gen starts at 77, so decoding has to
        // set both. For the older mark that means false and 0.
        bool have_gen = !r.have_gen;
        uint64_t gen = 77;
        ASSERT_EQ(lan_replay::decode_mark(out, r.len, got, &have_gen, &gen), r.ok);
        // The outputs are compared after a success; what a refusal leaves in them is not tested
        // here.
        if (!r.ok) continue;
        EXPECT_EQ(got, tag);
        EXPECT_EQ(have_gen, r.have_gen);
        EXPECT_EQ(gen, r.gen);
    }
}

// The mark with the setting frames taken: its layout, and lengths that do
// not match its count.
TEST(LanReplayMark, TheSettingFramesItNames) {
    std::array<uint8_t, lan_replay::kTagLen> tag{};
    tag.fill(0x11);
    // One digest more than the bound, so the call with too many frames still points at real
    // memory.
    std::array<lan_replay::Digest, lan_replay::kFrames + 1> frames{};
    for (size_t i = 0; i < frames.size(); ++i) frames[i].fill(static_cast<uint8_t>(0x40 + i));
    uint8_t out[lan_replay::kMarkMax + 16];
    // With a frame list the mark grows by a count byte and 16 bytes per frame: 16 + 1 + 32 = 49.
    // The earlier test passes no list and gets no count byte.
    ASSERT_EQ(lan_replay::encode_mark(tag, 5, out, sizeof out, frames.data(), 2), 16u + 1 + 32);
    EXPECT_EQ(hex(out, 17), "11111111111111110500000000000000" "02");
    EXPECT_EQ(hex(out + 17, 2), "4040");
    EXPECT_EQ(hex(out + 33, 2), "4141");
    EXPECT_EQ(lan_replay::encode_mark(tag, 5, out, sizeof out, frames.data(), lan_replay::kFrames + 1), 0u)
        << "more frames than a record holds";
    // This is 48 bytes, one short of the 49 needed, because the count byte takes room too.
    EXPECT_EQ(lan_replay::encode_mark(tag, 5, out, lan_replay::kMarkLen + 32, frames.data(), 2), 0u) << "no room";
    ASSERT_EQ(lan_replay::encode_mark(tag, 5, out, sizeof out, frames.data(), 2), 49u);
    // A length must equal 17 + 16 * count. Two frames need 49, so 33 and 50 are refused. In the
    // last row the length does match 17 frames, so the bound of 16 is what refuses it.
    const struct {
        const char *name;
        size_t len;
        uint8_t count;
        bool ok;
    } rows[] = {
        {"two frames", 49, 2, true},
        {"no frame", 17, 0, true},
        {"one frame short", 33, 2, false},
        {"a byte more", 50, 2, false},
        {"a count above the bound", 17 + 17 * 16, 17, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one encoded mark, and just its count byte at offset 16 is rewritten.
        out[lan_replay::kMarkLen] = r.count;
        std::array<uint8_t, lan_replay::kTagLen> got{};
        // Has room for exactly the bound, so accepting a count of 17 would write past its end.
        std::array<lan_replay::Digest, lan_replay::kFrames> f{};
        bool have_gen = false;
        uint64_t gen = 0;
        size_t n = 99;
        ASSERT_EQ(lan_replay::decode_mark(out, r.len, got, &have_gen, &gen, f.data(), &n), r.ok);
        if (!r.ok) continue;
        EXPECT_EQ(got, tag);
        EXPECT_TRUE(have_gen);
        EXPECT_EQ(gen, 5u);
        ASSERT_EQ(n, r.count);
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(f[i], frames[i]);
    }
}

TEST(LanReplayTime, DigitsOfTheMemberT) {
    // A span is wanted where a member named exactly t has exactly this number. A longer number,
    // the name tt, or the same text inside a quoted string does not count: in the escaped row the
    // 7 at 19 is skipped and the one at 27 is found. Blanks around the colon are allowed, a minus
    // sign belongs to the span, and text that breaks off gives none.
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
        // Must stop the test on a mismatch, since the loop below indexes begins by n.
        ASSERT_EQ(n, r.begins.size()) << r.text;
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(b[i], r.begins[i]) << r.text;
            // The end is exclusive: for -5 the span is 5 to 7.
            EXPECT_EQ(std::string(r.text + b[i], e[i] - b[i]), std::to_string(r.t)) << r.text;
        }
    }
    size_t b[1], e[1];
    // Two matches with room for one: the result is the number of spans stored, not the number
    // found.
    const char *twice = "{\"t\":7,\"t\":7}";
    EXPECT_EQ(lan_replay::time_spans(twice, std::strlen(twice), 7, b, e, 1), 1u) << "at most as many as asked";
}

}  // namespace
