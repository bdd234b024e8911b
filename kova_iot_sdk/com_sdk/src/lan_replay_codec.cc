// The replay guard's record and the place of a command's time: pure.
#include "lan_replay_codec.h"

#include <cstring>
#include <string>

namespace lan_replay {

namespace {

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

size_t encode(const Record &r, uint8_t *out, size_t cap) {
    if (r.n > kFrames) return 0;
    const size_t size = kRecordHead + r.n * kDigestLen;
    if (!out || cap < size) return 0;
    out[0] = 1;
    std::memcpy(out + 1, r.tag.data(), kTagLen);
    out[9] = r.have_newest ? 1 : 0;
    put_le32(out + 10, r.have_newest ? r.newest : 0);
    out[14] = static_cast<uint8_t>(r.n);
    for (size_t i = 0; i < r.n; ++i) std::memcpy(out + kRecordHead + i * kDigestLen, r.frames[i].data(), kDigestLen);
    return size;
}

bool decode(const uint8_t *in, size_t len, Record &r) {
    if (!in || len < kRecordHead || in[0] != 1 || in[9] > 1) return false;
    const size_t n = in[14];
    if (n > kFrames || len != kRecordHead + n * kDigestLen) return false;
    Record out;
    std::memcpy(out.tag.data(), in + 1, kTagLen);
    out.have_newest = in[9] == 1;
    out.newest = get_le32(in + 10);
    out.n = n;
    for (size_t i = 0; i < n; ++i) std::memcpy(out.frames[i].data(), in + kRecordHead + i * kDigestLen, kDigestLen);
    r = out;
    return true;
}

size_t time_spans(const char *text, size_t len, long long t, size_t *begin, size_t *end, size_t max) {
    if (!text || !begin || !end) return 0;
    const std::string want = std::to_string(t);
    size_t found = 0;
    for (size_t p = 0; p + 3 <= len && found < max; ++p) {
        if (text[p] != '"' || text[p + 1] != 't' || text[p + 2] != '"') continue;
        if (p > 0 && text[p - 1] == '\\') continue;
        size_t q = p + 3;
        while (q < len && is_space(text[q])) ++q;
        if (q >= len || text[q] != ':') continue;
        ++q;
        while (q < len && is_space(text[q])) ++q;
        const size_t b = q;
        if (q < len && text[q] == '-') ++q;
        while (q < len && text[q] >= '0' && text[q] <= '9') ++q;
        if (q - b != want.size() || std::memcmp(text + b, want.data(), want.size()) != 0) continue;
        begin[found] = b;
        end[found] = q;
        ++found;
    }
    return found;
}

}  // namespace lan_replay
