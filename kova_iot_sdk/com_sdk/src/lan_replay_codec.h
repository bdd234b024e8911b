/* The LAN agent's replay guard, its pure parts: the record it keeps in the
 * key-value store, and where a command's time stands in its text. Bytes <->
 * records, nothing else. */
#ifndef KOVA_LAN_REPLAY_CODEC_H
#define KOVA_LAN_REPLAY_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include <array>

namespace lan_replay {

constexpr size_t kTagLen = 8;     // of the local key's digest: whose record it is
constexpr size_t kFrames = 16;    // setting frames remembered durably
constexpr size_t kDigestLen = 16;

using Digest = std::array<uint8_t, kDigestLen>;

/* The stored record (version 1, little-endian):
 *   0  u8   version 1
 *   1  8    tag: the first 8 bytes of the MD5 of the local key's text
 *   9  u8   1 when a newest command time follows, else 0
 *   10 u32  newest command time taken (posix seconds)
 *   14 u8   n, at most kFrames
 *   15 n*16 digests of the setting frames taken, oldest first */
struct Record {
    std::array<uint8_t, kTagLen> tag{};
    bool have_newest = false;
    uint32_t newest = 0;
    size_t n = 0;
    std::array<Digest, kFrames> frames{};
};

constexpr size_t kRecordHead = 15;
constexpr size_t kRecordMax = kRecordHead + kFrames * kDigestLen;

/* Bytes written (at most kRecordMax), or 0 when out is too small or n is
 * above kFrames. */
size_t encode(const Record &r, uint8_t *out, size_t cap);
/* False for anything but a whole record of version 1. */
bool decode(const uint8_t *in, size_t len, Record &r);

/* The places of the digits of the member "t" whose value is t, in a JSON
 * text: [begin, end) pairs, at most max of them (a text may name "t" more
 * than once). Returns how many were found. Only the text is read: a "t"
 * with a quote before it that is escaped is not a member name. */
size_t time_spans(const char *text, size_t len, long long t, size_t *begin, size_t *end, size_t max);

}  // namespace lan_replay

#endif
