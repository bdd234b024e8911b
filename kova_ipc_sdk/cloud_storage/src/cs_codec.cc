/*
 * Converts between cloud storage's internal values and the bytes and text it exchanges: slice
 * framing, JSON messages, expiry times, replies and refusals. The functions keep no state and take
 * no locks, so they depend on their arguments alone and can be called in any order. Text builders
 * write into the caller's buffer and return the length, or -1 when the text does not fit. Parsers
 * check before they convert and report bad input through their result. The remaining helpers turn
 * what the cloud or the encoder settings say into a slice length, a buffer size or a storage type.
 */
#include "cs_codec.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "digest_md5.h"
#include "kova_media_frame_header.h"
#include "kova_ring_buffer.h"

namespace kova_cs {

namespace {

// snprintf returns the length the full text would have, without its terminator. A result equal to
// size is therefore already cut: 10 characters do not fit in 10 bytes.
int fitted(int n, size_t size) { return n < 0 || static_cast<size_t>(n) >= size ? -1 : n; }

}  // namespace

void put_frame_header(uint8_t out[kFrameHeaderSize], uint32_t type, uint32_t size, uint64_t timestamp_ms,
                      uint64_t pts) {
    const MediaFrameHeader h{type, size, timestamp_ms, pts};
    media_frame_header_encode(&h, out);
}

// The records point into data and copy nothing, so the buffer must outlive them. Empty input is
// valid and gives no records. On false, out still holds the records read before the fault.
bool parse_slice(const uint8_t *data, size_t len, std::vector<SliceRecord> &out) {
    out.clear();
    size_t at = 0;
    while (at < len) {
        MediaFrameHeader h;
        if (media_frame_header_decode(data + at, len - at, &h) != 0) return false;
        SliceRecord r;
        r.type = h.type;
        r.size = h.size;
        r.timestamp = h.ts_ms;
        r.pts = h.pts_us;
        at += kFrameHeaderSize;
        // Compared with what is left instead of adding the size to at, so a huge size cannot wrap
        // the sum and pass.
        if (len - at < r.size) return false;
        r.data = data + at;
        at += r.size;
        out.push_back(r);
    }
    return true;
}

namespace {

// Reads exactly n digits.
bool digits(const char *&p, int n, int *out) {
    int v = 0;
    for (int i = 0; i < n; ++i, ++p) {
        // The terminating zero fails this test too, so a short string ends the read at its end.
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
}

// Days from 1970-01-01 to the date (proleptic Gregorian).
int64_t days_from_civil(int y, int m, int d) {
    // The year is counted from March, which puts the leap day last. 1970-01-01 becomes year 1969,
    // era 4, year 369 of the era, day 306: 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

// Accepts UTC only, written as Z or +00:00, and drops a fraction of a second. On false, *posix_s
// is left untouched.
bool parse_expiration(const char *text, uint32_t *posix_s) {
    if (text == nullptr) return false;
    const char *p = text;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The checks run left to right and stop at the first mismatch, so p does not move past the
    // terminator of a short text.
    if (!digits(p, 4, &y) || *p++ != '-' || !digits(p, 2, &mo) || *p++ != '-' || !digits(p, 2, &d) ||
        (*p != 'T' && *p != 't' && *p != ' '))
        return false;
    ++p;
    if (!digits(p, 2, &h) || *p++ != ':' || !digits(p, 2, &mi) || *p++ != ':' || !digits(p, 2, &s)) return false;
    if (*p == '.') {
        ++p;
        if (*p < '0' || *p > '9') return false;
        while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == 'Z' || *p == 'z')
        ++p;
    else if (std::strcmp(p, "+00:00") == 0)
        p += 6;
    else
        return false;
    if (*p != '\0') return false;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is checked before it indexes kDays. The table allows 29 February and the leap test
    // then refuses it in common years: 2024-02-29 passes, 2023-02-29 does not.
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
        mi > 59 || s > 59)
        return false;
    const int64_t t = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    // The result is an unsigned 32-bit time, so dates after 2106-02-07T06:28:15 are refused
    // instead of wrapping to an early one.
    if (t > 0xFFFFFFFFll) return false;
    *posix_s = static_cast<uint32_t>(t);
    return true;
}

std::string slice_name(uint32_t group_start, uint32_t offset_s) {
    char name[40];
    // Start 1700000000 and offset 10 give "1700000000_0010.media". Four digits are a minimum
    // width, and two ten-digit numbers still fit in the 40 bytes.
    std::snprintf(name, sizeof name, "%u_%04u.media", group_start, offset_s);
    return name;
}

uint64_t buffer_capacity(const StreamMediaInfo &m, uint32_t slice_s) {
    // Encoders overshoot their declared rate (the main channel declares
    // 1024 kbit/s and sends more): the slice holds its seconds at the rate
    // the ring buffer's video pools are made for.
    uint64_t cap = static_cast<uint64_t>(m.video_bitrate[MEDIA_CHANNEL_MAIN_VIDEO]) * 1024 / 8 * (slice_s + 1) *
                   RING_BUFFER_VIDEO_RATE_FACTOR;
    if (m.channel_enable[MEDIA_CHANNEL_AUDIO] == 1) {
        // Audio gets the one spare second but not the video rate factor: 16 bits at 8000 Hz is
        // 16000 bytes a second, so a 10 s slice adds 176000.
        const uint64_t per_s = static_cast<uint64_t>(m.audio_databits[MEDIA_CHANNEL_AUDIO]) *
                               m.audio_sample[MEDIA_CHANNEL_AUDIO] / 8;
        cap += per_s * (slice_s + 1);
    }
    return cap;
}

// payloadInfo is a JSON text inside a JSON string, hence the doubled escapes. The audio part
// starts with its own comma and stays empty when the channel is off, so the object is well formed
// either way. The slice length travels as mtu, and a null key_md5 is sent as "0000".
int start_message(char *out, size_t size, uint32_t start, const StreamMediaInfo &m, uint32_t slice_s,
                  const char *key_md5) {
    const int v = MEDIA_CHANNEL_MAIN_VIDEO, a = MEDIA_CHANNEL_AUDIO;
    char audio[160] = "";
    if (m.channel_enable[a] == 1) {
        std::snprintf(audio, sizeof audio,
                      ",\\\"aType\\\":\\\"%u\\\",\\\"aSampling\\\":%u,\\\"aBitwide\\\":%u,\\\"aChannels\\\":%u",
                      m.audio_codec[a], m.audio_sample[a], m.audio_databits[a], m.audio_channel[a]);
    }
    const int n = std::snprintf(out, size,
                                "{\"startTime\":%u,\"payloadInfo\":\"{\\\"v\\\":1,\\\"vType\\\":\\\"%u\\\","
                                "\\\"vFps\\\":%u,\\\"vWide\\\":%u,\\\"vHigh\\\":%u%s}\",\"mtu\":%u,\"enKeyMd5\":\"%s\"}",
                                start, m.video_codec[v], m.video_fps[v], m.video_width[v], m.video_height[v], audio,
                                slice_s, key_md5 ? key_md5 : "0000");
    return fitted(n, size);
}

int stop_message(char *out, size_t size, uint32_t start, uint32_t end) {
    return fitted(std::snprintf(out, size, "{\"startTime\":%u,\"endTime\":%u}", start, end), size);
}

int event_end_text(char *out, size_t size, uint32_t start, uint32_t end, uint32_t type) {
    return fitted(std::snprintf(out, size, "{\"v\":2,\"startTime\":%u,\"endTime\":%u,\"eventType\":%u}", start, end,
                                type),
                  size);
}

// source is inserted without quotes or escaping, so it must already be a complete JSON value.
int event_start_text(char *out, size_t size, uint32_t start, uint32_t end, uint32_t type, const char *source) {
    if (source == nullptr) return -1;
    const int n = fitted(std::snprintf(out, size, "{\"v\":2,\"startTime\":%u,\"endTime\":%u,\"eventType\":%u,\"sourceId\":%s}",
                                       start, end, type, source),
                         size);
    // A cut text is emptied, so a caller that uses the buffer anyway does not send half an object.
    if (n < 0 && size > 0) out[0] = '\0';
    return n;
}

// Returns 0 for no new key, kNewKey with the key filled in, or -803 with *why telling which check
// failed. *len is set only for a key of the wrong length. key is an empty string unless kNewKey is
// returned.
int parse_start_reply(const cJSON *result, char key[17], int *why, int *len) {
    *why = 0;
    *len = 0;
    key[0] = '\0';
    const cJSON *nu = cJSON_GetObjectItem(result, "needUpdate");
    if (nu == nullptr) {
        *why = 32;
        return -803;
    }
    // Read by its integer value: false and 0 both mean "no new key".
    const bool update = cJSON_IsTrue(nu) || (cJSON_IsNumber(nu) && nu->valueint != 0) ||
                        (cJSON_IsString(nu) && std::strcmp(nu->valuestring, "0") != 0 &&
                         std::strcmp(nu->valuestring, "false") != 0);
    if (!update) return 0;
    const cJSON *k = cJSON_GetObjectItem(result, "encryptKey");
    if (!cJSON_IsString(k)) {
        *why = 33;
        return -803;
    }
    const size_t n = std::strlen(k->valuestring);
    if (n > 64 || n < 16) {
        // A key shorter than 16 characters would be padded with zero bytes
        // into a key the cloud does not hold.
        *why = 34;
        *len = static_cast<int>(n);
        return -803;
    }
    // Only the first 16 characters are used, so a 20-character key loses its last four.
    std::memcpy(key, k->valuestring, 16);
    key[16] = '\0';
    return kNewKey;
}

// The order matters: an incomplete reply counts as answered whatever the refusal text says, and no
// text at all is a fault.
StartRefusal start_refusal(const char *refusal, bool reply_incomplete) {
    if (reply_incomplete) return StartRefusal::kAnswered;
    if (refusal == nullptr || refusal[0] == '\0') return StartRefusal::kFault;
    // The cloud's API answers a refusal with an errorCode. A bare status is
    // what something on the way says (a proxy, a captive portal, a balancer
    // routing to the wrong place, a credential or a clock being renewed):
    // none of it tells what the cloud will answer the next try.
    int status = 0;
    char rest = 0;
    // The %c catches anything after the number: "HTTP 502" converts one field and is a fault,
    // while "HTTP 502 x" converts two and goes on to the tables.
    if (std::sscanf(refusal, "HTTP %d%c", &status, &rest) == 1) return StartRefusal::kFault;
    static const char *const kFault[] = {"REMOTE_API_RUN_UNKNOW_FAILED", "EXPIRE"};
    static const char *const kNoOrder[] = {"ORDER_EXPIRED", "CAMERA_STORAGE_ORDER_UNNORMAL",
                                           "CAMERA_STORAGE_ORDER_NOT_EXISTED", "ORDER_NOT_EXISTED"};
    static const char *const kFinal[] = {"PARAM_ILLEGAL",  "API_OR_API_VERSION_WRONG", "DEV_ID_ILLEGAL",
                                         "GATEWAY_NOT_EXISTS", "DEVICE_REMOVED",         "DEVICE_HAS_RESET_FACTORY"};
    for (const char *c : kFault)
        if (strcasecmp(c, refusal) == 0) return StartRefusal::kFault;
    for (const char *c : kNoOrder)
        if (strcasecmp(c, refusal) == 0) return StartRefusal::kNoOrder;
    for (const char *c : kFinal)
        if (strcasecmp(c, refusal) == 0) return StartRefusal::kFinal;
    // A code in none of the tables still came as an answer, so it is not treated as a fault.
    return StartRefusal::kAnswered;
}

bool slice_valid(int32_t s) { return s >= 3 && s <= 60; }

// Out-of-range values are replaced, not clamped: 2 and 61 both give 10.
uint32_t slice_from_cloud(int32_t mtu) { return slice_valid(mtu) ? static_cast<uint32_t>(mtu) : 10u; }

uint32_t slice_from_gop(uint32_t gop, uint32_t fps) {
    if (fps == 0) return 10;  // no frame rate: the default
    // Whole seconds per key frame interval, rounded down. At 25 fps, a gop of 50 gives 2 and so 10
    // s; 150 gives 6 and so two intervals, 12 s; 300 gives 12 and is used as it is.
    const uint32_t d = gop / fps;
    if (d <= 5) return 10;
    if (d <= 9) return 2 * d;
    return d;
}

// The numbers match CS_STORAGE_CONTINUOUS, CS_STORAGE_EVENT and CS_STORAGE_NONE. The comparison is
// case-sensitive, and null or an unknown mode stores nothing.
uint32_t storage_type_of(const char *mode) {
    if (mode != nullptr && std::strcmp(mode, "alltime") == 0) return 0;
    if (mode != nullptr && std::strcmp(mode, "event") == 0) return 1;
    return 2;
}

void key_md5_hex(const uint8_t key[16], char out[33]) {
    uni_md5_ctx c;
    uint8_t d[16];
    uni_md5_init(&c);
    uni_md5_update(&c, key, 16);
    uni_md5_final(&c, d);
    // Each step writes two digits and a terminator that the next step overwrites; the last
    // terminator lands in out[32], which is why out needs 33 bytes.
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
}

}  // namespace kova_cs
