// Base64 (RFC 4648, standard alphabet). The decoder takes text from the
// cloud, the LAN and stored records, so it refuses anything that is not a
// clean sequence of four-character groups rather than guessing.
#include "base64_codec.h"

#include <cstring>

// The position of a character is its six-bit value; value_of is the inverse and must stay in step
// with it.
extern "C" const char base64char[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// Gives 0 for 'A', 26 for 'a' and 52 for '0'. '=' yields -1 like any foreign character, so the
// decoder has to look for padding before it calls this.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// A null src produces an empty string whatever len says.
extern "C" char *uni_base64_encode(const uint8_t *src, char *dst, uint32_t len) {
    if (dst == nullptr) return nullptr;
    uint32_t o = 0;
    uint32_t i = 0;
    if (src != nullptr) {
        for (; i + 3 <= len; i += 3) {
            // Three bytes form one 24-bit number that is cut into four six-bit indexes: 4D 61 6E
            // gives 19, 22, 5, 46, which is "TWFu".
            uint32_t v = (uint32_t(src[i]) << 16) | (uint32_t(src[i + 1]) << 8) | src[i + 2];
            dst[o++] = base64char[(v >> 18) & 63];
            dst[o++] = base64char[(v >> 12) & 63];
            dst[o++] = base64char[(v >> 6) & 63];
            dst[o++] = base64char[v & 63];
        }
        // One byte left over gives two characters and "==", two bytes give three characters and
        // "=".
        uint32_t rest = len - i;
        if (rest > 0) {
            uint32_t v = uint32_t(src[i]) << 16;
            if (rest == 2) v |= uint32_t(src[i + 1]) << 8;
            dst[o++] = base64char[(v >> 18) & 63];
            dst[o++] = base64char[(v >> 12) & 63];
            dst[o++] = rest == 2 ? base64char[(v >> 6) & 63] : '=';
            dst[o++] = '=';
        }
    }
    dst[o] = '\0';
    return dst;
}

extern "C" int uni_base64_decode(const char *text, uint8_t *dst) {
    if (text == nullptr || dst == nullptr) return -1;
    size_t n = std::strlen(text);
    // An empty text passes this test, skips the loop and decodes to length 0.
    if (n % 4 != 0) return -1;
    int out = 0;
    for (size_t g = 0; g < n; g += 4) {
        const char *p = text + g;
        bool last = g + 4 == n;
        int v0 = value_of(p[0]);
        int v1 = value_of(p[1]);
        // Also refuses '=' in the first two places of a group.
        if (v0 < 0 || v1 < 0) return -1;
        // '=' may only close the final group: "xx==" or "xxx=".
        if (p[2] == '=') {
            if (p[3] != '=' || !last) return -1;
            dst[out++] = uint8_t((v0 << 2) | (v1 >> 4));
            break;
        }
        int v2 = value_of(p[2]);
        if (v2 < 0) return -1;
        if (p[3] == '=') {
            if (!last) return -1;
            dst[out++] = uint8_t((v0 << 2) | (v1 >> 4));
            dst[out++] = uint8_t((v1 << 4) | (v2 >> 2));
            break;
        }
        int v3 = value_of(p[3]);
        if (v3 < 0) return -1;
        // The casts drop the bits that belong to the previous byte: 19, 22, 5, 46 become 4D, 61,
        // 6E again.
        dst[out++] = uint8_t((v0 << 2) | (v1 >> 4));
        dst[out++] = uint8_t((v1 << 4) | (v2 >> 2));
        dst[out++] = uint8_t((v2 << 6) | v3);
    }
    return out;
}
