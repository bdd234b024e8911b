#include "record_codec.h"

#include <cstring>

namespace record {

namespace {

constexpr uint32_t kDaySeconds = 24 * 3600;

bool digits(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

int number(const char *p, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
    return v;
}

// The part of name before ext, when name ends with ext; its length in *n.
const char *stem(const char *name, const char *ext, size_t *n) {
    if (!name || !ext) return nullptr;
    const size_t len = std::strlen(name), elen = std::strlen(ext);
    if (len < elen || std::strcmp(name + len - elen, ext) != 0) return nullptr;
    *n = len - elen;
    return name;
}

}  // namespace

bool ParseDayName(const char *name, DayName *out) {
    if (!name || std::strlen(name) != 8 || !digits(name, 8)) return false;
    DayName d;
    d.year = number(name, 4);
    d.month = number(name + 4, 2);
    d.day = number(name + 6, 2);
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) return false;
    *out = d;
    return true;
}

bool ParseClock(const char *p, uint32_t *seconds) {
    if (!digits(p, 6)) return false;
    const int h = number(p, 2), m = number(p + 2, 2), s = number(p + 4, 2);
    if (h > 23 || m > 59 || s > 59) return false;
    *seconds = static_cast<uint32_t>(h * 3600 + m * 60 + s);
    return true;
}

bool ParseRecordingName(const char *name, const char *ext, RecordingTimes *out) {
    size_t n = 0;
    const char *p = stem(name, ext, &n);
    // exactly "HHMMSS_HHMMSS" before the extension
    if (!p || n != 13 || p[6] != '_') return false;
    RecordingTimes t;
    if (!ParseClock(p, &t.start) || !ParseClock(p + 7, &t.end)) return false;
    if (t.end < t.start) t.end += kDaySeconds;
    *out = t;
    return true;
}

bool ParseFileStart(const char *name, const char *ext, bool recording, uint32_t *start, bool *finished) {
    size_t n = 0;
    const char *p = stem(name, ext, &n);
    if (!p) return false;
    if (recording) {
        RecordingTimes t;
        if (ParseRecordingName(name, ext, &t)) {
            *start = t.start;
            *finished = true;
            return true;
        }
    }
    if (n != 6 || !ParseClock(p, start)) return false;
    *finished = !recording;
    return true;
}

bool SampleToAnnexB(const uint8_t *in, size_t n, std::vector<uint8_t> *out) {
    std::vector<uint8_t> o;
    o.reserve(n);
    size_t at = 0;
    while (at < n) {
        if (n - at < 4) return false;
        const uint32_t len = (uint32_t(in[at]) << 24) | (uint32_t(in[at + 1]) << 16) | (uint32_t(in[at + 2]) << 8) |
                             uint32_t(in[at + 3]);
        at += 4;
        if (len == 0 || len > n - at) return false;
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        o.insert(o.end(), kStart, kStart + 4);
        o.insert(o.end(), in + at, in + at + len);
        at += len;
    }
    if (o.empty()) return false;
    out->swap(o);
    return true;
}

}  // namespace record
