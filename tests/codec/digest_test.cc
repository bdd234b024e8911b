// Digests and CRCs against published vectors (RFC 1321, RFC 3174 / FIPS
// 180, RFC 2202, RFC 4231, NIST examples, the CRC catalogue).
#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <string>
#include <vector>

#include "codec_test_util.h"
#include "crc_calc.h"
#include "digest_md5.h"
#include "digest_sha1.h"

using codec_test::bytes;
using codec_test::hex;
using codec_test::unhex;

namespace {

// Runs init, a single update over the whole string and final, then returns the 16 digest bytes as
// hex. The piecewise test below also uses it as its reference, so that test shows only that the
// two ways agree; the RFC 1321 rows tie the result to known digests.
std::string md5_hex(const std::string &s) {
    uni_md5_ctx c;
    uni_md5_init(&c);
    uni_md5_update(&c, reinterpret_cast<const uint8_t *>(s.data()), uint32_t(s.size()));
    uint8_t d[16];
    uni_md5_final(&c, d);
    return hex(d, 16);
}

// Feeds the same string to one context repeat times, so the digest is that of the repeated text
// joined together. Long messages need no long buffer this way.
std::string sha1_hex(const std::string &s, int repeat = 1) {
    uni_sha1_ctx c;
    uni_sha1_init(&c);
    for (int i = 0; i < repeat; ++i) uni_sha1_update(&c, reinterpret_cast<const uint8_t *>(s.data()), uint32_t(s.size()));
    uint8_t d[20];
    // The digest comes first here, while uni_md5_final takes the context first.
    uni_sha1_final(d, &c);
    return hex(d, 20);
}

TEST(Crc, CatalogueChecksOfTheNineDigits) {
    const auto v = bytes("123456789");
    EXPECT_EQ(crc32_calc(v.data(), uint16_t(v.size())), 0xCBF43926u);
    EXPECT_EQ(crc8_calc(v.data(), uint16_t(v.size())), 0xA1);
    // A zero length and a null pointer must both give 0. The null case passes length 5, so the
    // length alone cannot stop the read.
    EXPECT_EQ(crc32_calc(v.data(), 0), 0u);
    EXPECT_EQ(crc32_calc(nullptr, 5), 0u);
    // The piecewise form over split input equals the one-shot value.
    uint32_t c = crc32_init();
    // The nine digits are split 4 + 5. The running value goes from one update to the next, and
    // only what crc32_final returns is compared with the one-shot result.
    c = crc32_update(c, v.data(), 4);
    c = crc32_update(c, v.data() + 4, 5);
    EXPECT_EQ(crc32_final(c), 0xCBF43926u);
}

TEST(Crc, MatchesZlibOverTheLongestInput) {
    // 65535 is the largest length a uint16_t holds; one byte more would wrap to 0. The bytes count
    // 0 to 255 over and over, as the Python line generates them.
    std::vector<uint8_t> v(65535);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i);
    char cmd[] = "/usr/bin/python3 -c 'import zlib;print(\"%08x\" % zlib.crc32(bytes(i & 255 for i in range(65535))))'";
    FILE *p = popen(cmd, "r");
    ASSERT_NE(p, nullptr);
    char line[32] = {0};
    // popen succeeds once the shell starts, so a missing Python or a failed script shows up here,
    // as a pipe with no line in it.
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    char mine[16];
    snprintf(mine, sizeof mine, "%08x", crc32_calc(v.data(), 65535));
    // Both sides are zero-padded to eight digits; taking eight characters drops the newline Python
    // printed.
    EXPECT_EQ(std::string(line, 8), mine);
}

TEST(Md5, Rfc1321Suite) {
    struct Row {
        const char *in;
        const char *digest;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &r : rows) EXPECT_EQ(md5_hex(r.in), r.digest) << r.in;
}

TEST(Md5, UpdatesInPiecesEqualOneUpdate) {
    std::string s(1000, 'x');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char('a' + i % 26);
    uni_md5_ctx c;
    uni_md5_init(&c);
    // The steps add up to 1000 and meet the 64-byte block at different points: 1 + 63 fills a
    // block exactly, 64 is a whole block, 65 leaves one byte over, 7 makes that 8, and 200 and 600
    // each span several blocks, leaving 16 and then 40 bytes for the final call.
    size_t steps[] = {1, 63, 64, 65, 7, 200, 600};
    size_t off = 0;
    for (size_t n : steps) {
        uni_md5_update(&c, reinterpret_cast<const uint8_t *>(s.data()) + off, uint32_t(n));
        off += n;
    }
    uint8_t d[16];
    uni_md5_final(&c, d);
    // Keeps the step table honest: if its sum changed, the two digests would cover different
    // input.
    EXPECT_EQ(off, s.size());
    EXPECT_EQ(hex(d, 16), md5_hex(s));
}

TEST(Sha1, Rfc3174AndFipsVectors) {
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // At 56 bytes, the 0x80 marker and the 8-byte length no longer fit in the first 64-byte block,
    // so padding runs into a second one.
    EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1_hex("a", 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // Ten updates of 64 bytes each end on a block boundary, so the padding gets a block of its
    // own.
    EXPECT_EQ(sha1_hex("0123456701234567012345670123456701234567012345670123456701234567", 10),
              "dea356a2cddd90c7a7ecedc5ebb563934f460452");
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(HmacSha1, Rfc2202Cases) {
    struct Row {
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        const char *mac;
    } rows[] = {
        {std::vector<uint8_t>(20, 0x0b), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<uint8_t>(50, 0xcd),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<uint8_t>(20, 0x0c), bytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<uint8_t>(80, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<uint8_t>(80, 0xaa),
         bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto &r : rows) {
        uint8_t d[20];
        // The 80-byte keys exceed the 64-byte block, so HMAC hashes them first; shorter keys are
        // zero-padded.
        uni_hmac_sha1(d, r.key.data(), uint32_t(r.key.size()), r.data.data(), uint32_t(r.data.size()));
        EXPECT_EQ(hex(d, 20), r.mac);
    }
}

// SHA-256 and HMAC-SHA256 are taken from mbedTLS by their users; these rows
// pin down the dependency the platform library links.
std::string md_hex(mbedtls_md_type_t t, const std::vector<uint8_t> &key, const std::vector<uint8_t> &data,
                   bool hmac) {
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(t);
    uint8_t out[64];
    // The key is used only for HMAC, so plain digest rows pass an empty one.
    int rc = hmac ? mbedtls_md_hmac(info, key.data(), key.size(), data.data(), data.size(), out)
                  : mbedtls_md(info, data.data(), data.size(), out);
    EXPECT_EQ(rc, 0);
    return hex(out, mbedtls_md_get_size(info));
}

TEST(Sha256, NistExamplesAndRfc4231) {
    EXPECT_EQ(md_hex(MBEDTLS_MD_SHA256, {}, bytes("abc"), false),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(md_hex(MBEDTLS_MD_SHA256, {}, bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), false),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(md_hex(MBEDTLS_MD_SHA256, std::vector<uint8_t>(20, 0x0b), bytes("Hi There"), true),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(md_hex(MBEDTLS_MD_SHA256, bytes("Jefe"), bytes("what do ya want for nothing?"), true),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(md_hex(MBEDTLS_MD_SHA256, std::vector<uint8_t>(131, 0xaa),
                     bytes("Test Using Larger Than Block-Size Key - Hash Key First"), true),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

}  // namespace
