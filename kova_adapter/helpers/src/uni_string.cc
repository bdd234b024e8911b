/*
 * Text helpers with C linkage that accept null pointers as ordinary input: two comparisons that
 * order null first, hex conversion, a search from the end, a copy and a digits-and-dots check.
 * They share no state. Only the copy allocates, through Malloc, and the caller then owns it. Case
 * folding covers ASCII A to Z alone, whatever the locale.
 */
#include "uni_string.h"

#include <string.h>

#include "mem_pool.h"

namespace {
int fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
}  // namespace

extern "C" int uni_strncasecmp(const char *a, const char *b, size_t n) {
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    for (size_t i = 0; i < n; ++i) {
        int ca = fold(static_cast<unsigned char>(a[i]));
        int cb = fold(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
        // Both characters are equal here, so a NUL ends both strings and nothing behind it is
        // read.
        if (ca == 0) return 0;
    }
    return 0;
}

extern "C" int uni_strcmp(const char *a, const char *b) {
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    int r = strcmp(a, b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

extern "C" uint8_t uni_hex_char_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 0;
}

// out needs 2 * len + 1 bytes; null bytes give an empty string. The byte 0x3F becomes "3F".
extern "C" void uni_hex2str(char *out, const uint8_t *bytes, uint32_t len) {
    static const char kHex[] = "0123456789ABCDEF";
    if (out == nullptr) return;
    if (bytes == nullptr) len = 0;
    for (uint32_t i = 0; i < len; ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    out[2 * static_cast<size_t>(len)] = '\0';
}

// Skips distance characters from the end, then searches backwards. In "a/b/c", distance 0 finds
// '/' at 3, while distance 2 starts at index 2 and finds 1. -1 means bad input, -2 not found.
extern "C" int uni_strrchr_pos(const char *text, int distance, char c) {
    if (text == nullptr) return -1;
    int len = static_cast<int>(strlen(text));
    if (distance < 0 || distance >= len) return -1;
    for (int i = len - 1 - distance; i >= 0; --i) {
        if (text[i] == c) return i;
    }
    return -2;
}

extern "C" char *uni_strdup(const char *text) {
    if (text == nullptr) return nullptr;
    size_t n = strlen(text) + 1;
    auto *p = static_cast<char *>(Malloc(n));
    if (p != nullptr) memcpy(p, text, n);
    return p;
}

extern "C" int uni_is_ipv4_str(const char *text) {
    if (text == nullptr || text[0] == '\0') return 0;
    size_t len = strlen(text);
    if (len > 20) return 0;
    int dots = 0, part = 0;
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (c == '.') {
            if (part == 0) return 0;  // leading dot or empty part
            if (++dots > 5) return 0;
            part = 0;
        } else if (c >= '0' && c <= '9') {
            if (++part > 8) return 0;
        } else {
            return 0;
        }
    }
    return part == 0 ? 0 : 1;  // trailing dot
}
