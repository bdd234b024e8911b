// The shared byte-order loads and stores: a table of byte strings with the
// value each width reads in both orders, at every alignment of a buffer.
#include <gtest/gtest.h>
#include <kova/byte_order.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// The expected values are written out by hand, so no field depends on the byte order of the
// machine. Every width reads from the front of bytes: the 16-bit values cover bytes 0 and 1, the
// 32-bit values bytes 0 to 3.
struct Row {
    std::array<uint8_t, 8> bytes;
    uint16_t be16, le16;
    uint32_t be32, le32;
    uint64_t be64, le64;
};

// The table is constexpr because the compile-time checks at the end read row 1 by its index; a row
// inserted before it would break them.
constexpr Row kRows[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0},
    {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x0102, 0x0201, 0x01020304u, 0x04030201u,
     0x0102030405060708ull, 0x0807060504030201ull},
    // Top bits set in every byte: no sign extension of a byte may leak.
    {{0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8}, 0xFFFE, 0xFEFF, 0xFFFEFDFCu, 0xFCFDFEFFu,
     0xFFFEFDFCFBFAF9F8ull, 0xF8F9FAFBFCFDFEFFull},
    {{0x80, 0, 0, 0, 0, 0, 0, 0x01}, 0x8000, 0x0080, 0x80000000u, 0x00000080u, 0x8000000000000001ull,
     0x0100000000000080ull},
    // The STUN magic cookie as it travels.
    {{0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0}, 0x2112, 0x1221, 0x2112A442u, 0x42A41221u, 0x2112A44200000000ull,
     0x0000000042A41221ull},
};

TEST(ByteOrder, LoadsReadEachRowAtEveryAlignment) {
    for (const Row &r : kRows) {
        for (size_t at = 0; at < 8; ++at) {
            // The largest offset is 7, so the last byte written is at 7 + 8 - 1 = 14 and stays
            // inside the buffer.
            uint8_t buf[16] = {};
            std::memcpy(buf + at, r.bytes.data(), 8);
            const uint8_t *p = buf + at;
            SCOPED_TRACE(testing::Message() << "row " << std::hex << r.be64 << " at " << at);
            EXPECT_EQ(kova::load_be16(p), r.be16);
            EXPECT_EQ(kova::load_le16(p), r.le16);
            EXPECT_EQ(kova::load_be32(p), r.be32);
            EXPECT_EQ(kova::load_le32(p), r.le32);
            EXPECT_EQ(kova::load_be64(p), r.be64);
            EXPECT_EQ(kova::load_le64(p), r.le64);
        }
    }
}

TEST(ByteOrder, StoresWriteEachRowAndNothingBeside) {
    for (const Row &r : kRows) {
        for (size_t at = 0; at < 8; ++at) {
            SCOPED_TRACE(testing::Message() << "row " << std::hex << r.be64 << " at " << at);
            // Captureless lambdas convert to plain function pointers, so one loop can drive all
            // six stores, each picking its own field of the row.
            struct Case {
                int width;
                void (*store)(uint8_t *, const Row &);
            };
            const Case cases[] = {
                {2, [](uint8_t *p, const Row &x) { kova::store_be16(p, x.be16); }},
                {2, [](uint8_t *p, const Row &x) { kova::store_le16(p, x.le16); }},
                {4, [](uint8_t *p, const Row &x) { kova::store_be32(p, x.be32); }},
                {4, [](uint8_t *p, const Row &x) { kova::store_le32(p, x.le32); }},
                {8, [](uint8_t *p, const Row &x) { kova::store_be64(p, x.be64); }},
                {8, [](uint8_t *p, const Row &x) { kova::store_le64(p, x.le64); }},
            };
            for (const Case &c : cases) {
                uint8_t buf[24];
                // The store starts at 8 + at, which leaves at least 8 filler bytes before it and,
                // at offset 7 with width 8, one after it.
                std::memset(buf, 0xA5, sizeof buf);
                c.store(buf + 8 + at, r);
                // Both orders of a row describe the same memory, so either store must reproduce
                // the first width bytes.
                EXPECT_EQ(0, std::memcmp(buf + 8 + at, r.bytes.data(), c.width)) << "width " << c.width;
                for (size_t i = 0; i < sizeof buf; ++i) {
                    // With at 3 and width 2, only bytes 11 and 12 may differ from the filler.
                    const bool inside = i >= 8 + at && i < 8 + at + c.width;
                    EXPECT_TRUE(inside || buf[i] == 0xA5) << "byte " << i;
                }
            }
        }
    }
}

// Usable where a constant is needed (a table built at compile time).
constexpr uint32_t kBe = kova::load_be32(kRows[1].bytes.data());
constexpr uint64_t kLe = kova::load_le64(kRows[1].bytes.data());
static_assert(kBe == 0x01020304u, "big-endian load at compile time");
static_assert(kLe == 0x0807060504030201ull, "little-endian load at compile time");

// The array is value-initialised because a constant expression may not read indeterminate bytes.
constexpr std::array<uint8_t, 8> stored_be64(uint64_t v) {
    std::array<uint8_t, 8> a{};
    kova::store_be64(a.data(), v);
    return a;
}
static_assert(stored_be64(0x0102030405060708ull)[0] == 1 && stored_be64(0x0102030405060708ull)[7] == 8,
              "big-endian store at compile time");

}  // namespace
