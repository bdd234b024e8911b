// AES-128 ECB and CBC against NIST SP 800-38A and against openssl enc run
// now; PKCS#7 framing and the refusals of bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aes_codec.h"
#include "codec_test_util.h"
#include "mem_pool.h"

using codec_test::bytes;
using codec_test::hex;
using codec_test::openssl;
using codec_test::unhex;

namespace {

// The same hex text goes into the openssl command lines and, through unhex, into the codec, so
// both sides always work with one key and one IV.
const std::string kKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kIvHex = "000102030405060708090a0b0c0d0e0f";

// Byte i is i * 7 + 3 modulo 256, so index 36 holds 255 and index 37 wraps to 6. The content
// depends only on n, which lets a test call sample(40) twice and compare the results. The sequence
// repeats after 256 bytes.
std::vector<uint8_t> sample(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
    return v;
}

TEST(Aes, Sp800_38aVectors) {
    auto key = unhex(kKeyHex);
    auto pt = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    std::vector<uint8_t> ct(32);
    // The argument order differs between the modes: the raw ECB calls take the output before the
    // key, while the raw CBC calls take key, IV and then output.
    ASSERT_EQ(aes128_ecb_encode_raw(pt.data(), 32, ct.data(), key.data()), 0);
    EXPECT_EQ(hex(ct), "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf");
    auto iv = unhex(kIvHex);
    ASSERT_EQ(aes128_cbc_encode_raw(pt.data(), 32, key.data(), iv.data(), ct.data()), 0);
    EXPECT_EQ(hex(ct), "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
    EXPECT_EQ(hex(iv), "5086cb9b507219ee95db113a917678b2");  // IV now the last cipher block
    auto key192 = unhex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
    // The previous call overwrote iv, so it has to be loaded again before each independent
    // message.
    iv = unhex(kIvHex);
    ASSERT_EQ(aes192_cbc_encode_raw(pt.data(), 16, key192.data(), iv.data(), ct.data()), 0);
    // Only the first 16 bytes of ct are new here. The rest still holds the AES-128 result, hence
    // the explicit length.
    EXPECT_EQ(hex(ct.data(), 16), "4f021db243bc633d7178183a9fa071e8");
    iv = unhex(kIvHex);
    std::vector<uint8_t> back(16);
    ASSERT_EQ(aes192_cbc_decode_raw(ct.data(), 16, key192.data(), iv.data(), back.data()), 0);
    EXPECT_EQ(hex(back), hex(pt.data(), 16));
}

TEST(Aes, EcbAgreesWithOpenssl) {
    auto key = unhex(kKeyHex);
    // The lengths sit on and around block boundaries. 15 is padded to 16, 16 and 32 each gain a
    // whole block, and 1000 becomes 63 blocks, or 1008 bytes.
    for (size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 100u, 1000u}) {
        auto in = sample(n);
        int st = 0;
        auto ref = openssl("enc -aes-128-ecb -K " + kKeyHex, in, &st);
        ASSERT_EQ(st, 0);
        uint8_t *out = nullptr;
        uint32_t out_len = 0;
        ASSERT_EQ(aes128_ecb_encode(in.data(), uint32_t(n), &out, &out_len, key.data()), 0);
        EXPECT_EQ(hex(out, out_len), hex(ref)) << n;
        // Integer division makes the padded size strictly larger than n: 15 gives 16, but 16 gives
        // 32.
        EXPECT_EQ(out_len, (n / 16 + 1) * 16);
        uint8_t *dec = nullptr;
        uint32_t dec_len = 0;
        ASSERT_EQ(aes128_ecb_decode(out, out_len, &dec, &dec_len, key.data()), 0);
        // The decoder reports the padded length and strips nothing. The caller finds the real
        // length with aes_pkcs7_unpad_len, as the next steps do.
        EXPECT_EQ(dec_len, out_len);
        // This reads one byte beyond the reported length, so the decoder's buffer must hold at
        // least dec_len + 1 bytes.
        EXPECT_EQ(dec[dec_len], 0);  // NUL after the last byte
        EXPECT_EQ(aes_pkcs7_unpad_len(dec, dec_len), int(n));
        EXPECT_EQ(hex(dec, n), hex(in));
        EXPECT_EQ(aes_free_data(out), 0);
        EXPECT_EQ(aes_free_data(dec), 0);
    }
}

TEST(Aes, CbcAgreesWithOpensslAndChains) {
    auto key = unhex(kKeyHex);
    auto in = sample(96);
    int st = 0;
    // With -nopad the 96 input bytes give exactly 96 cipher bytes, matching the raw call, which
    // adds no padding either.
    auto ref = openssl("enc -aes-128-cbc -nopad -K " + kKeyHex + " -iv " + kIvHex, in, &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(ref.size(), 96u);
    // Two calls on halves with the IV carried equal one call on the whole.
    auto iv = unhex(kIvHex);
    std::vector<uint8_t> out(96);
    ASSERT_EQ(aes128_cbc_encode_raw(in.data(), 48, key.data(), iv.data(), out.data()), 0);
    // iv must not be reloaded here. It holds the cipher block that ended the first half, and the
    // fourth block is chained to it.
    ASSERT_EQ(aes128_cbc_encode_raw(in.data() + 48, 48, key.data(), iv.data(), out.data() + 48), 0);
    EXPECT_EQ(hex(out), hex(ref));
    // Decoding openssl's padded output leaves the padding for the caller.
    auto padded = openssl("enc -aes-128-cbc -K " + kKeyHex + " -iv " + kIvHex, sample(40), &st);
    ASSERT_EQ(st, 0);
    // 40 bytes are padded with eight bytes of value 8, which makes three blocks.
    ASSERT_EQ(padded.size(), 48u);
    iv = unhex(kIvHex);
    uint8_t *dec = nullptr;
    uint32_t dec_len = 0;
    ASSERT_EQ(aes128_cbc_decode(padded.data(), 48, key.data(), iv.data(), &dec, &dec_len), 0);
    EXPECT_EQ(dec_len, 48u);
    EXPECT_EQ(aes_pkcs7_unpad_len(dec, dec_len), 40);
    EXPECT_EQ(hex(dec, 40), hex(sample(40)));
    // Decoding also leaves the last cipher block in iv, here bytes 32 to 47 of the input, so a
    // following call could continue the stream.
    EXPECT_EQ(hex(iv), hex(padded.data() + 32, 16));
    Free(dec);
    // In place, the raw decode chained over two calls.
    iv = unhex(kIvHex);
    // CBC decoding needs each cipher block again for the block after it, yet in place the
    // plaintext overwrites it. The codec therefore has to keep a copy before writing. The 32 and
    // 64 byte split also differs from the 48 and 48 used for encoding, as any whole-block split
    // must work.
    ASSERT_EQ(aes128_cbc_decode_raw(out.data(), 32, key.data(), iv.data(), out.data()), 0);
    ASSERT_EQ(aes128_cbc_decode_raw(out.data() + 32, 64, key.data(), iv.data(), out.data() + 32), 0);
    EXPECT_EQ(hex(out), hex(in));
}

TEST(Aes, SixteenBytesGetAFullPaddingBlock) {
    auto key = unhex(kKeyHex);
    auto in = sample(16);
    uint8_t *out = nullptr;
    uint32_t out_len = 0;
    ASSERT_EQ(aes128_ecb_encode(in.data(), 16, &out, &out_len, key.data()), 0);
    ASSERT_EQ(out_len, 32u);
    std::vector<uint8_t> plain(32);
    // The raw decode exposes the padding block itself: sixteen bytes of 0x10, the pad length.
    ASSERT_EQ(aes128_ecb_decode_raw(out, 32, plain.data(), key.data()), 0);
    EXPECT_EQ(hex(plain.data() + 16, 16), "10101010101010101010101010101010");
    Free(out);
    uint8_t buf[48] = {0};
    // The pad call writes into the caller's buffer and returns the new length, so the buffer needs
    // room up to the next multiple of 16. Here bytes 16 to 31 are filled.
    EXPECT_EQ(aes_pkcs7_pad(buf, 16), 32);
    // Five data bytes leave eleven to fill, so indexes 5 to 15 each receive the value 11.
    EXPECT_EQ(aes_pkcs7_pad(buf, 5), 16);
    EXPECT_EQ(buf[15], 11);
}

TEST(Aes, BadInputIsRefusedAndNothingIsAllocated) {
    auto key = unhex(kKeyHex);
    auto iv = unhex(kIvHex);
    auto in = sample(32);
    std::vector<uint8_t> out(64);
    EXPECT_EQ(aes128_ecb_encode_raw(in.data(), 20, out.data(), key.data()), -2);
    EXPECT_EQ(aes128_ecb_decode_raw(in.data(), 20, out.data(), key.data()), -2);
    EXPECT_EQ(aes128_ecb_encode_raw(nullptr, 16, out.data(), key.data()), -2);
    EXPECT_EQ(aes128_ecb_encode_raw(in.data(), 16, nullptr, key.data()), -2);
    EXPECT_EQ(aes128_ecb_encode_raw(in.data(), 16, out.data(), nullptr), -2);
    // Zero is a multiple of 16 but is still refused. The padding encoder below refuses empty input
    // too, although PKCS#7 could turn it into one full block.
    EXPECT_EQ(aes128_ecb_encode_raw(in.data(), 0, out.data(), key.data()), -2);
    EXPECT_EQ(aes128_cbc_encode_raw(in.data(), 17, key.data(), iv.data(), out.data()), -2);
    EXPECT_EQ(aes128_cbc_decode_raw(in.data(), 16, key.data(), nullptr, out.data()), -2);
    uint8_t *p = reinterpret_cast<uint8_t *>(1);
    uint32_t n = 7;
    EXPECT_EQ(aes128_ecb_encode(nullptr, 16, &p, &n, key.data()), -2);
    EXPECT_EQ(aes128_ecb_encode(in.data(), 0, &p, &n, key.data()), -2);
    EXPECT_EQ(aes128_ecb_decode(in.data(), 15, &p, &n, key.data()), -2);
    EXPECT_EQ(aes128_cbc_decode(in.data(), 31, key.data(), iv.data(), &p, &n), -2);
    EXPECT_EQ(aes_free_data(nullptr), -2);
}

TEST(Aes, UnpadRefusesMalformedPadding) {
    struct Row {
        std::string tail_hex;  // last bytes of a 32-byte block pair
        int expect;
    } rows[] = {
        {"01", 31},
        {"0202", 30},
        {"10101010101010101010101010101010", 16},
        {"00", -1},                                  // zero pad value
        {"11", -1},                                  // more than a block
        {"0302", -1},                                // inconsistent bytes
        {"ff", -1},
        {"0403040404", -1},
    };
    for (const auto &r : rows) {
        // The filler 0x41 is 65, above the largest pad value of 16, and it matches no pad byte in
        // the table. The outcome thus depends on the tail copied over the end.
        std::vector<uint8_t> b(32, 0x41);
        auto tail = unhex(r.tail_hex);
        std::copy(tail.begin(), tail.end(), b.end() - tail.size());
        // The result is the data length without padding: 32 - 2 = 30 for "0202". For "0403040404"
        // the last byte asks for four equal bytes, and the fourth from the end is 03, so the check
        // has to reach the farthest pad byte.
        EXPECT_EQ(aes_pkcs7_unpad_len(b.data(), 32), r.expect) << r.tail_hex;
    }
    uint8_t five[1] = {5};
    EXPECT_EQ(aes_pkcs7_unpad_len(five, 1), -1);  // longer than the data
    EXPECT_EQ(aes_pkcs7_unpad_len(nullptr, 16), -1);
    EXPECT_EQ(aes_pkcs7_unpad_len(five, 0), -1);
}

TEST(Aes, BadPaddingFromOpensslCiphertextIsCaught) {
    // Ciphertext made without padding from data whose last byte is not a
    // valid pad value decodes, and the unpad step refuses it.
    auto key = unhex(kKeyHex);
    auto in = sample(32);
    // 0x20 is 32, which equals the data length, so a comparison with the length alone would let it
    // through. The limit of one block is what rules it out.
    in[31] = 0x20;
    int st = 0;
    auto ct = openssl("enc -aes-128-ecb -nopad -K " + kKeyHex, in, &st);
    ASSERT_EQ(st, 0);
    uint8_t *dec = nullptr;
    uint32_t dec_len = 0;
    ASSERT_EQ(aes128_ecb_decode(ct.data(), uint32_t(ct.size()), &dec, &dec_len, key.data()), 0);
    EXPECT_EQ(aes_pkcs7_unpad_len(dec, dec_len), -1);
    Free(dec);
}

TEST(AesHw, NoEngineMeansTheContextCallsReportFailure) {
    aes_hw_ops ops;
    // The struct is filled with a non-zero pattern so that the null pointers checked below can
    // only come from aes_hw_get_ops writing them.
    std::memset(&ops, 0xAB, sizeof ops);
    ASSERT_EQ(aes_hw_get_ops(&ops), 0);
    EXPECT_EQ(ops.create, nullptr);
    EXPECT_EQ(ops.crypt, nullptr);
    auto key = unhex(kKeyHex);
    aes_hw_ctx ctx;
    EXPECT_EQ(aes_hw_ctx_init(&ctx, key.data()), -1);
    // ctx was never initialised by the test, so a failing init must still set ready to 0. The
    // later calls on this context rely on that.
    EXPECT_EQ(ctx.ready, 0);
    EXPECT_EQ(aes_hw_ctx_setkey(&ctx, key.data()), -1);
    uint8_t iv[16] = {0}, in[16] = {0}, out[32];
    uint32_t out_size = sizeof out;
    EXPECT_EQ(aes_hw_ctx_cbc_encrypt(&ctx, iv, 0, in, 16, out, &out_size), -1);
    // Destroy succeeds even after a failed init, so cleanup code can call it on either path.
    EXPECT_EQ(aes_hw_ctx_destroy(&ctx), 0);
    // A null argument gives -2, distinct from the -1 that reports a missing engine.
    EXPECT_EQ(aes_hw_get_ops(nullptr), -2);
}

}  // namespace
