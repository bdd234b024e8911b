// AES-CBC with PKCS#7 padding on arbitrary cipher text: a decoded message has
// well-formed padding and encrypts back to the same cipher text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aes_codec.h"
#include "mem_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const uint8_t kKey[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    if (size < 16) return 0;
    uint8_t iv0[16];
    std::memcpy(iv0, data, 16);  // the first block is the IV
    const uint8_t *ct = data + 16;
    uint32_t len = static_cast<uint32_t>(size - 16);
    uint8_t iv[16];
    std::memcpy(iv, iv0, 16);
    uint8_t *plain = nullptr;
    uint32_t plain_len = 0;
    if (aes128_cbc_decode(ct, len, kKey, iv, &plain, &plain_len) != OPRT_OK) return 0;
    if (len % 16 != 0 || plain_len > len) abort();
    int unpadded = aes_pkcs7_unpad_len(plain, plain_len);
    if (unpadded >= 0) {
        // A well-padded message re-encrypts to the cipher text it came from.
        std::vector<uint8_t> buf(static_cast<size_t>(unpadded) + 16);
        std::memcpy(buf.data(), plain, static_cast<size_t>(unpadded));
        int padded = aes_pkcs7_pad(buf.data(), static_cast<uint32_t>(unpadded));
        if (static_cast<uint32_t>(padded) == len) {
            std::vector<uint8_t> back(len);
            std::memcpy(iv, iv0, 16);
            if (aes128_cbc_encode_raw(buf.data(), len, kKey, iv, back.data()) != OPRT_OK) abort();
            if (std::memcmp(back.data(), ct, len) != 0) abort();
        }
    }
    Free(plain);
    return 0;
}
