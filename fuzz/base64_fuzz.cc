// Base64 decoder on arbitrary text: it writes no more than it promises, and
// what it accepts encodes to a text that decodes to the same bytes (unused
// low bits of the last group may differ from the canonical text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base64_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(std::strlen(text.c_str()));
    std::vector<uint8_t> out(3 * text.size() / 4 + 1);
    int n = uni_base64_decode(text.c_str(), out.data());
    if (n < 0) return 0;
    if (static_cast<size_t>(n) > 3 * text.size() / 4) abort();
    std::vector<char> again(4 * ((static_cast<size_t>(n) + 2) / 3) + 1);
    uni_base64_encode(out.data(), again.data(), static_cast<uint32_t>(n));
    std::vector<uint8_t> back(out.size() + 3);
    int m = uni_base64_decode(again.data(), back.data());
    if (m != n || std::memcmp(back.data(), out.data(), static_cast<size_t>(n)) != 0) abort();
    return 0;
}
