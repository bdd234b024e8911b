// The LAN frame codec: reference vectors (CRC by zlib's crc32) and the
// scanner's table of broken, split and joined input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lan_protocol.h"
#include "test_bytes.h"

using kova_test::hex;
using kova_test::unhex;

namespace {

std::vector<uint8_t> encode(uint32_t seq, uint32_t type, int with_rc, uint32_t rc, const std::vector<uint8_t> &p) {
    std::vector<uint8_t> out(LAN_FRAME_LIMIT + 64);
    int n = lan_frame_encode(seq, type, with_rc, rc, p.data(), static_cast<uint32_t>(p.size()), out.data(), out.size());
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

// An app frame (no return code) with a payload of n bytes of 'x'.
std::vector<uint8_t> app_frame(uint32_t seq, uint32_t type, size_t n) {
    return encode(seq, type, 0, 0, std::vector<uint8_t>(n, 'x'));
}

// Scans the whole buffer as the agent does; the (seq, payload length) of
// each frame found.
std::vector<std::pair<uint32_t, uint32_t>> scan_all(const std::vector<uint8_t> &buf) {
    std::vector<std::pair<uint32_t, uint32_t>> got;
    size_t off = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        lan_frame f{};
        size_t used = 0;
        int s = lan_frame_scan(buf.data() + off, buf.size() - off, 0, &f, &used);
        off += used;
        if (s == LAN_SCAN_MORE) break;
        if (s == LAN_SCAN_FRAME) got.emplace_back(f.seq, f.len);
    }
    return got;
}

}  // namespace

TEST(LanFrame, ReferenceVectors) {
    EXPECT_EQ(hex(encode(5, 9, 0, 0, {})), "000055aa0000000500000009000000082f04496d0000aa55");
    EXPECT_EQ(hex(encode(0, 9, 1, 0, {})), "000055aa00000000000000090000000c00000000b051ab030000aa55");
    // A type-8 report carrying the LAN 3.3 envelope of {"1":true}, sequence 7.
    const auto env = unhex("332e33000000000000000700000001"
                           "30ab6d01538fb9c11f6416403599007dbf65b67ce95436bd1c3a437942ebfdcb");
    ASSERT_EQ(env.size(), 47u);
    EXPECT_EQ(hex(encode(0, 8, 1, 0, env)), "000055aa00000000000000080000003b00000000" + hex(env) + "9a4304270000aa55");

    // And back.
    const auto fr = encode(0, 8, 1, 0, env);
    lan_frame f{};
    size_t used = 0;
    ASSERT_EQ(lan_frame_scan(fr.data(), fr.size(), 1, &f, &used), LAN_SCAN_FRAME);
    EXPECT_EQ(used, fr.size());
    EXPECT_EQ(f.type, 8u);
    EXPECT_EQ(f.rc, 0u);
    EXPECT_EQ(std::vector<uint8_t>(f.payload, f.payload + f.len), env);
}

TEST(LanFrame, EncodeRefusesWhatDoesNotFit) {
    std::vector<uint8_t> out(8192);
    std::vector<uint8_t> big(LAN_FRAME_LIMIT, 'x');
    // 4095 bytes whole is the largest frame.
    EXPECT_EQ(lan_frame_encode(0, 7, 0, 0, big.data(), 4095 - 24, out.data(), out.size()), 4095);
    EXPECT_EQ(lan_frame_encode(0, 7, 0, 0, big.data(), 4096 - 24, out.data(), out.size()), -1);
    EXPECT_EQ(lan_frame_encode(0, 7, 0, 0, big.data(), 10, out.data(), 33), -1);
}

TEST(LanFrame, ScanTable) {
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> v;
        for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    auto with_len = [](std::vector<uint8_t> fr, uint32_t len) {
        fr[12] = static_cast<uint8_t>(len >> 24);
        fr[13] = static_cast<uint8_t>(len >> 16);
        fr[14] = static_cast<uint8_t>(len >> 8);
        fr[15] = static_cast<uint8_t>(len);
        return fr;
    };
    const auto a = app_frame(1, 9, 0);
    const auto b = app_frame(2, 10, 32);
    auto bad_tail = app_frame(3, 10, 16);
    bad_tail.back() = 0x56;
    const std::vector<uint8_t> garbage = {0x00, 0x00, 0x55, 0x12, 0xff, 0x00, 0x00, 0x55};
    struct Row {
        const char *name;
        std::vector<uint8_t> in;
        std::vector<std::pair<uint32_t, uint32_t>> want;
    } rows[] = {
        {"one heartbeat", a, {{1, 0}}},
        {"garbage first", cat({garbage, b}), {{2, 32}}},
        {"two in one read", cat({a, b}), {{1, 0}, {2, 32}}},
        {"largest frame (4095)", app_frame(4, 7, 4095 - 24), {{4, 4095 - 24}}},
        {"bad suffix, then a good one", cat({bad_tail, a}), {{1, 0}}},
        {"length below 8", cat({with_len(a, 7), a}), {{1, 0}}},
        {"length 0", cat({with_len(a, 0), a}), {{1, 0}}},
        {"length 0xFFFFFFF8 (wraps)", cat({with_len(a, 0xFFFFFFF8u), a}), {{1, 0}}},
        {"length 4080 (a 4096-byte frame)", cat({with_len(app_frame(5, 7, 64), 4080), a}), {{1, 0}}},
    };
    for (const Row &r : rows) EXPECT_EQ(scan_all(r.in), r.want) << r.name;

    // A 4096-byte frame is refused whole, and a frame behind it is found.
    std::vector<uint8_t> f4096 = app_frame(6, 7, 4095 - 24);
    f4096 = with_len(f4096, 4080);
    f4096.insert(f4096.end() - 8, 'x');
    EXPECT_EQ(scan_all(cat({f4096, a})), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}}));
}

TEST(LanFrame, SplitFrameWaitsForTheRest) {
    const auto b = app_frame(2, 10, 32);
    for (size_t cut : {size_t{1}, size_t{3}, size_t{10}, size_t{16}, b.size() - 1}) {
        lan_frame f{};
        size_t used = 99;
        ASSERT_EQ(lan_frame_scan(b.data(), cut, 0, &f, &used), LAN_SCAN_MORE) << cut;
        EXPECT_EQ(used, 0u) << cut;  // nothing of a frame start is dropped
        ASSERT_EQ(lan_frame_scan(b.data(), b.size(), 0, &f, &used), LAN_SCAN_FRAME);
    }
    // Pure garbage keeps at most three bytes (a prefix may start there).
    std::vector<uint8_t> g(100, 0x11);
    lan_frame f{};
    size_t used = 0;
    EXPECT_EQ(lan_frame_scan(g.data(), g.size(), 0, &f, &used), LAN_SCAN_MORE);
    EXPECT_EQ(used, 97u);
}
