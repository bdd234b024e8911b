// Table-driven CRC-32 (reflected 0xEDB88320) and CRC-8 (reflected 0x8C).
#include "crc_calc.h"

#include <array>

namespace {

// Entry i is the effect of eight bitwise steps on the byte i, so the update can take a byte at a
// time. For 128, seven plain shifts leave 1 and the eighth gives 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint8_t, 256> make_crc8_table() {
    std::array<uint8_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t c = uint8_t(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? uint8_t(0x8C ^ (c >> 1)) : uint8_t(c >> 1);
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kCrc32Table = make_crc32_table();
constexpr std::array<uint8_t, 256> kCrc8Table = make_crc8_table();

}  // namespace

extern "C" uint32_t crc32_init(void) { return 0xFFFFFFFFu; }

// Takes and returns the running value before the final XOR, so pieces can be chained in order.
// Null data leaves it unchanged.
extern "C" uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t len) {
    if (data == nullptr) return crc;
    for (size_t i = 0; i < len; ++i) crc = kCrc32Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// With no data this cancels the initial value, so the CRC-32 of nothing is 0.
extern "C" uint32_t crc32_final(uint32_t crc) { return crc ^ 0xFFFFFFFFu; }

extern "C" uint32_t crc32_calc(const uint8_t *data, uint16_t len) {
    return crc32_final(crc32_update(crc32_init(), data, len));
}

extern "C" uint8_t crc8_calc(const uint8_t *data, uint16_t len) {
    uint8_t crc = 0;
    if (data == nullptr) return crc;
    // The register is only one byte wide, so no shifted remainder is left to XOR in.
    for (uint16_t i = 0; i < len; ++i) crc = kCrc8Table[crc ^ data[i]];
    return crc;
}
