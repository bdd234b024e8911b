// Byte helpers shared by the tests: lower-case hexadecimal text, its reverse,
// and the bytes of a string.
#ifndef KOVA_TEST_BYTES_H
#define KOVA_TEST_BYTES_H

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kova_test {

// Copies src into a fixed text field, cut to fit, the rest of it zero.
template <size_t N>
void set_text(char (&dst)[N], const char *src) {
    std::memset(dst, 0, N);
    std::memcpy(dst, src, std::min(std::strlen(src), N - 1));
}

inline std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }

// White space between the digits is skipped, so vectors may be laid out in
// groups or lines.
inline std::vector<uint8_t> unhex(const std::string &s) {
    std::vector<uint8_t> v;
    std::string t;
    for (char c : s)
        if (!isspace(static_cast<unsigned char>(c))) t += c;
    for (size_t i = 0; i + 1 < t.size(); i += 2) v.push_back(uint8_t(std::stoul(t.substr(i, 2), nullptr, 16)));
    return v;
}

inline std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace kova_test

#endif
