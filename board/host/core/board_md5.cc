// Host board: MD5 for the checksum list laid with a board root, computed by
// libcrypto (the board sits below the platform and cannot use its digests).
#include "board_host_internal.h"

#include <openssl/evp.h>

#include <string>

std::string board_host_md5_hex(const std::string &data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}
