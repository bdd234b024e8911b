// Cloud-storage formats apart from any I/O: slice records, object names,
// the group start/stop messages, event reports, the start reply, and the
// slice-duration and store-mode rules.
#ifndef KOVA_CS_CODEC_H
#define KOVA_CS_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kova/media_types.h"

struct cJSON;

namespace kova_cs {

// The frame header of slices (the same 24 bytes as the SD slices): type,
// size of the bytes that follow, time stamp (posix ms), pts; little-endian.
constexpr uint32_t kFrameHeaderSize = 24;  // MEDIA_FRAME_HEADER_SIZE
void put_frame_header(uint8_t out[kFrameHeaderSize], uint32_t type, uint32_t size, uint64_t timestamp_ms,
                      uint64_t pts);

struct SliceRecord {
    uint32_t type = 0;
    uint32_t size = 0;
    uint64_t timestamp = 0;
    uint64_t pts = 0;
    const uint8_t *data = nullptr;
};
// Splits a slice into its records; false when a header or its bytes run
// past the end.
bool parse_slice(const uint8_t *data, size_t len, std::vector<SliceRecord> &out);

// "<group start>_<offset, 4 digits>.media".
std::string slice_name(uint32_t group_start, uint32_t offset_s);

// Bytes for a whole slice plus one second: main video (at the ring buffer's
// video rate factor) and, when channel 9 is enabled, its PCM.
uint64_t buffer_capacity(const StreamMediaInfo &m, uint32_t slice_s);

// The group start message; its length, or -1 when out is too small.
int start_message(char *out, size_t size, uint32_t start, const StreamMediaInfo &m, uint32_t slice_s,
                  const char *key_md5);
int stop_message(char *out, size_t size, uint32_t start, uint32_t end);

// Event report texts; -1 when the text does not fit (the source, the cloud's
// "ext" JSON, is inserted unchanged and may be long).
constexpr size_t kEventTextSize = 512;
int event_end_text(char *out, size_t size, uint32_t start, uint32_t end, uint32_t type);
int event_start_text(char *out, size_t size, uint32_t start, uint32_t end, uint32_t type, const char *source);

// The reply of a group start ("result" object). 0: no new key; kNewKey: the
// first 16 characters of "encryptKey" are in key (NUL-terminated); -803
// otherwise, with *why the log-sequence record number (32 no "needUpdate",
// 33 no key, 34 key longer than 64) and *len the key's length for 34.
constexpr int kNewKey = -2001;
int parse_start_reply(const cJSON *result, char key[17], int *why, int *len);

// What a failed group start tells of the next try of the same start.
// kFault: no answer, or one that the way there may have spoilt (a time-out,
// a cut connection, a bare HTTP status without the cloud's errorCode, the
// cloud's own failure, a clock it found off): worth trying again for as
// long as it lasts. kAnswered: the cloud answered, with a refusal it does
// not name as final or a reply without what a start needs: tried a few
// times. kFinal: a refusal the cloud names that will not change (no
// storage order, a request it calls malformed, an API or device it does
// not know). kNoOrder: the cloud says the storage order is gone; final
// once its configuration agrees, an answer like another while it still
// names an order (one being renewed).
enum class StartRefusal { kFault, kAnswered, kFinal, kNoOrder };
// refusal: the errorCode text of the cloud's answer, "HTTP <status>" for an
// answer without one, or empty when none came; reply_incomplete: the cloud
// took the start but its reply lacks the key fields.
StartRefusal start_refusal(const char *refusal, bool reply_incomplete);

// Slice durations: a stored or cloud value is valid from 3 to 60; without
// either the key-frame interval decides.
bool slice_valid(int32_t s);
uint32_t slice_from_cloud(int32_t mtu);  // 10 for an invalid value
uint32_t slice_from_gop(uint32_t gop, uint32_t fps);

// 0 "alltime", 1 "event", 2 anything else.
uint32_t storage_type_of(const char *mode);

// The credentials' "expiration": a UTC time "YYYY-MM-DDTHH:MM:SS" with
// optional fractional seconds and "Z" (or "+00:00"), as posix seconds;
// false for anything else (another zone, a field out of range, a year
// before 1970 or past 2105).
bool parse_expiration(const char *text, uint32_t *posix_s);

// Lower-case hex MD5 of the 16 key bytes.
void key_md5_hex(const uint8_t key[16], char out[33]);

}  // namespace kova_cs

#endif
