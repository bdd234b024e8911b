/*
 * Loads and stores of 16-, 32- and 64-bit integers at a byte pointer, in
 * big-endian (network) and little-endian order. Every wire and file codec
 * of the station uses these: they build the value from single bytes with
 * shifts, so they hold on any host order and any alignment and never read
 * a byte buffer through a wider type.
 */
#ifndef KOVA_BYTE_ORDER_H
#define KOVA_BYTE_ORDER_H

#include <cstdint>

namespace kova {

constexpr uint16_t load_be16(const uint8_t *p) noexcept { return static_cast<uint16_t>(unsigned(p[0]) << 8 | p[1]); }

constexpr uint32_t load_be32(const uint8_t *p) noexcept {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

constexpr uint64_t load_be64(const uint8_t *p) noexcept { return uint64_t(load_be32(p)) << 32 | load_be32(p + 4); }

constexpr uint16_t load_le16(const uint8_t *p) noexcept { return static_cast<uint16_t>(unsigned(p[1]) << 8 | p[0]); }

constexpr uint32_t load_le32(const uint8_t *p) noexcept {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[0]);
}

constexpr uint64_t load_le64(const uint8_t *p) noexcept { return uint64_t(load_le32(p + 4)) << 32 | load_le32(p); }

constexpr void store_be16(uint8_t *p, uint16_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

constexpr void store_be32(uint8_t *p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

constexpr void store_be64(uint8_t *p, uint64_t v) noexcept {
    store_be32(p, static_cast<uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<uint32_t>(v));
}

constexpr void store_le16(uint8_t *p, uint16_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr void store_le32(uint8_t *p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

constexpr void store_le64(uint8_t *p, uint64_t v) noexcept {
    store_le32(p, static_cast<uint32_t>(v));
    store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace kova

#endif
