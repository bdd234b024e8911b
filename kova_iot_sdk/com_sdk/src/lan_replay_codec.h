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
constexpr size_t kStamps = 192;   // texts taken or sent remembered durably
constexpr size_t kStampBlocks = 4;
constexpr size_t kDigestLen = 16;

using Digest = std::array<uint8_t, kDigestLen>;
using Block = std::array<uint8_t, 16>;

/* One text under the local key: a command or query of an app, or a report
 * the station sent. conn is the app connection it came on (0: the station
 * sent it, or it was taken before a restart); it is not stored. */
struct Stamp {
    Digest text{};
    uint32_t time = 0;
    uint32_t conn = 0;
    size_t nblocks = 0;
    std::array<Block, kStampBlocks> blocks{};  // the cipher blocks that hold the time's digits
};

/* The stored record (version 4, little-endian), always kRecordMax bytes
 * (one place in the store, written over in place):
 *   0  u8   version 4
 *   1  8    tag: the first 8 bytes of the MD5 of the local key's text
 *   9  u8   marks: bit 0 a newest time follows, bit 1 a lost time follows,
 *           bit 2 a span of forgotten times follows
 *   10 u32  newest time of any text taken or sent (posix seconds)
 *   14 u32  newest time among the texts no longer remembered
 *   18 u8   n, at most kFrames
 *   19 u8   m, at most kStamps
 *   20      kFrames slots of 16: digests of the setting frames taken,
 *           oldest first, n of them
 *   then    kStamps slots of 85: the texts, m of them, each 16 digest,
 *           u32 time, u8 k (at most 4), 4 x 16 cipher blocks (k of them)
 *   then    u32 first, u32 last: the span of times of the texts forgotten
 *           for want of room (or from before a start whose record was
 *           unreadable), which may still be within the window of a set clock
 *   then    u64 generation: how many records were written before this one
 *           and it (the mark file beside the store holds the same count)
 *   last 8  FNV-1a 64 of every byte before it: a damaged record reads as
 *           none that can be trusted
 * Every byte of a slot or block not in use is 0. Version 3 is the same
 * without the generation (kRecordV3Size bytes): it still reads, as a record
 * without a generation. */
struct Record {
    std::array<uint8_t, kTagLen> tag{};
    bool have_newest = false;
    uint32_t newest = 0;
    bool have_lost = false;
    uint32_t lost = 0;
    bool have_span = false;
    uint32_t span_lo = 0, span_hi = 0;
    size_t n = 0;
    std::array<Digest, kFrames> frames{};
    size_t m = 0;
    std::array<Stamp, kStamps> stamps{};
    bool have_gen = false;  // false: a record of version 3
    uint64_t gen = 0;
};

constexpr size_t kRecordHead = 20;
constexpr size_t kStampHead = kDigestLen + 4 + 1;
constexpr size_t kStampSize = kStampHead + kStampBlocks * 16;
constexpr size_t kRecordCheck = 8;
constexpr size_t kRecordSpan = kRecordHead + kFrames * kDigestLen + kStamps * kStampSize;
constexpr size_t kRecordV3Size = kRecordSpan + 8 + kRecordCheck;
constexpr size_t kRecordMax = kRecordV3Size + 8;

/* kRecordMax (kRecordV3Size for a record without a generation), or 0 when
 * out is too small or a count is above its bound. */
size_t encode(const Record &r, uint8_t *out, size_t cap);
/* False for anything but a whole record of version 4 or 3 whose check
 * holds. */
bool decode(const uint8_t *in, size_t len, Record &r);

/* The mark file beside the store: the tag of the key whose record was
 * written last, that record's generation and the setting frames it holds
 * (8 tag, u64 generation, then u8 n, at most kFrames, and n digests of 16).
 * A setting frame carries no time: a store that lost the record still
 * refuses those the mark names. A mark of the tag alone (kTagLen bytes), or
 * of the tag and generation (kMarkLen bytes), still reads. */
constexpr size_t kMarkLen = kTagLen + 8;
constexpr size_t kMarkMax = kMarkLen + 1 + kFrames * kDigestLen;
/* kMarkLen bytes without frames (frames null), else kMarkLen + 1 + 16 n;
 * 0 when out is too small or n is above kFrames. */
size_t encode_mark(const std::array<uint8_t, kTagLen> &tag, uint64_t gen, uint8_t *out, size_t cap,
                   const Digest *frames = nullptr, size_t n = 0);
/* False for anything but a mark of one of those lengths; *have_gen tells
 * whether it holds a generation, *n (when given) how many frames it names,
 * copied to frames (room for kFrames). */
bool decode_mark(const uint8_t *in, size_t len, std::array<uint8_t, kTagLen> &tag, bool *have_gen, uint64_t *gen,
                 Digest *frames = nullptr, size_t *n = nullptr);

/* A router change from the LAN on trial, and the changes the station could
 * not join: kept beside the record so that a restart knows that a trial was
 * cut short (no change taken) and how often a change failed. */
constexpr size_t kFailed = 4;  // failed router changes remembered
struct Trial {
    std::array<uint8_t, kTagLen> tag{};
    bool pending = false;
    Digest digest{};           // of the change on trial, when pending
    size_t f = 0;              // failed changes, at most kFailed
    std::array<Digest, kFailed> failed{};
    std::array<uint8_t, kFailed> failures{};  // each 1..255
};

/* The stored trial (version 1, little-endian), always kTrialMax bytes:
 *   0  u8   version 1
 *   1  8    tag, as the record's
 *   9  u8   marks: bit 0 a trial pending
 *   10 16   digest of the change on trial (0 when none)
 *   26 u8   f, at most kFailed
 *   27      kFailed slots of 17: a failed change's digest, u8 failures
 *           (1 or more), f of them
 *   last 8  FNV-1a 64 of every byte before it
 * Every byte of a slot not in use is 0. */
constexpr size_t kTrialHead = 27;
constexpr size_t kTrialMax = kTrialHead + kFailed * (kDigestLen + 1) + kRecordCheck;

/* kTrialMax, or 0 when out is too small or a count is out of bounds. */
size_t encode_trial(const Trial &t, uint8_t *out, size_t cap);
/* False for anything but a whole trial of version 1 whose check holds. */
bool decode_trial(const uint8_t *in, size_t len, Trial &t);

/* The places of the digits of the member "t" whose value is t, in a JSON
 * text: [begin, end) pairs, at most max of them (a text may name "t" more
 * than once). Returns how many were found. Only the text is read: a "t"
 * with a quote before it that is escaped is not a member name. */
size_t time_spans(const char *text, size_t len, long long t, size_t *begin, size_t *end, size_t max);

}  // namespace lan_replay

#endif
