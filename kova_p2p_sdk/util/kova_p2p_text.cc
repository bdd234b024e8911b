// Hexadecimal text, the hex dump to the log, and ASCII case folding.
#include "kova_p2p_misc.h"

#include <cstdio>

#include "kova_p2p_log.h"

#define MISC_SRC "src/kova_misc"

namespace {

// The size is checked before anything is written, so a short buffer is left untouched. Three bytes
// need 7 characters with the terminator, or 9 with a separator; only the first character of sep is
// used.
int bytes_to_hex(char *out, size_t out_size, const uint8_t *bytes, size_t count, const char *sep, bool upper) {
    if (!out || out_size == 0) return -1;
    size_t need = count * 2 + (sep && count ? count - 1 : 0) + 1;
    if (need > out_size) return -1;
    const char *digit = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t o = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i && sep) out[o++] = *sep;
        out[o++] = digit[bytes[i] >> 4];
        out[o++] = digit[bytes[i] & 15];
    }
    out[o] = 0;
    return 0;
}

}  // namespace

extern "C" {

int kova_p2p_misc_hex_dump(const char *prefix, const uint8_t *bytes, int count) {
    if (!prefix || (!bytes && count > 0)) return -1;
    char line[1024];
    int n = snprintf(line, sizeof line, "%s", prefix);
    // Each byte adds 3 characters, so the margin of 5 leaves room for them and the terminator;
    // longer input is cut off. snprintf returns the full length of an oversized prefix, in which
    // case the loop does not run at all.
    for (int i = 0; i < count && n < (int)sizeof line - 5; ++i)
        n += snprintf(line + n, sizeof line - n, " %02hhx", bytes[i]);
    P2P_LOGT(MISC_SRC, "%s\n", line);
    return 0;
}

char kova_p2p_misc_hex_char(unsigned v) { return v < 10 ? (char)('0' + v) : v < 16 ? (char)('a' + v - 10) : '0'; }

// A character that is no hex digit gives 0, just like '0', so callers must validate the text
// themselves.
unsigned kova_p2p_misc_hex_value(char c) {
    if (c >= '0' && c <= '9') return (unsigned)(c - '0');
    if (c >= 'a' && c <= 'f') return (unsigned)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (unsigned)(c - 'A' + 10);
    return 0;
}

int kova_p2p_misc_bytes_to_hex(char *out, size_t out_size, const uint8_t *bytes, size_t count,
                               const char *sep) {
    return bytes_to_hex(out, out_size, bytes, count, sep, false);
}

int kova_p2p_misc_bytes_to_hex_upper(char *out, size_t out_size, const uint8_t *bytes, size_t count,
                                     const char *sep) {
    return bytes_to_hex(out, out_size, bytes, count, sep, true);
}

// Folds ASCII letters only, whatever the locale.
int kova_p2p_misc_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

int kova_p2p_misc_strncasecmp(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps bytes above 127 positive, so they sort after ASCII even where char is
        // signed.
        int x = kova_p2p_misc_tolower((unsigned char)a[i]);
        int y = kova_p2p_misc_tolower((unsigned char)b[i]);
        if (x != y) return x - y;
        // Both characters are equal here, so both strings end together.
        if (a[i] == 0) break;
    }
    return 0;
}

}  // extern "C"
