// The gateway link's frame codec: golden frames made by an independent
// Python encoder, the receive-length table, signature and padding checks,
// the authorization text and the handshake digest.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "gw_frame.h"
#include <kova/byte_order.h>

namespace {

// Key and IV are fixed so that a frame comes out the same on each run and can be compared with
// stored bytes.
const unsigned char kKey[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
const unsigned char kIv[16] = {'f', 'e', 'd', 'c', 'b', 'a', '9', '8', '7', '6', '5', '4', '3', '2', '1', '0'};
const char kLocalKey[] = "localkey12345678";

// Encrypt callback for the builders. It also reports the IV it used, because the builder has to
// write that IV into the header for the receiver.
int fixed_encrypt(const unsigned char *in, uint32_t len, unsigned char *out, uint32_t *out_len,
                  unsigned char iv[16]) {
    std::memcpy(iv, kIv, 16);
    return OpensslAES_CBC128_encrypt(in, len, out, out_len, kKey, kIv);
}

// Decrypts with the IV taken from the frame and not with kIv, so a builder that stored a wrong IV
// would be noticed.
int fixed_decrypt(const unsigned char *in, uint32_t len, unsigned char *out, uint32_t *out_len,
                  const unsigned char iv[16]) {
    return OpensslAES_CBC128_decrypt(in, len, out, out_len, kKey, iv);
}

std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Expects an even number of hex digits: a last single digit is dropped, and std::stoi throws on a
// pair that does not start with a digit.
std::vector<uint8_t> unhex(const std::string &s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

// Made by a separate Python encoder (hmac, cryptography) from the frame
// tables, with the same key, IV and local key.
const char kGoldenCmd[] =
    "00000001000000040000006466656463626139383736353433323130000000025353535353535353535353535353535353535353"
    "535353535353535353535353afb928383b2c736115b606e9af844af199262acb694c6934c3f324232aeb0426572ee6d0ff78a063"
    "0c97259dd8522a15835f7b69f9c6d9580106a17d885f154f";
// The length field 0x7c is 124: 44 bytes of fields, 40 data bytes padded to 48, and a 32-byte
// signature. The 28 header bytes are not counted.
const char kGoldenVideo[] =
    "00000001000000010000007c66656463626139383736353433323130000000020000000700000001000000020000078000000438"
    "000000190000018bcfe5687b00060a2418202078fb01c02499f87b46c2a7b96a1ca5303b63cc4c74dbddbc0cfef618e64f4d3499"
    "b7ab9e6215aa2b885150b681c6c5a828ec300ae96013890e779fc4440ec07d5a57d5203813a071d8aabda3f31d1bd4b4";
// The length field 0x68 is 104: 40 bytes of fields, 20 data bytes padded to 32, and the signature
// of 32. A zero word stands between the codec and the two timestamps.
const char kGoldenAudio[] =
    "0000000100000003000000686665646362613938373635343332313000000001000000090000001000001f400000006900000000"
    "0000018bcfe569c800060a2418253540ac6487cd22322b69d756194eea5ae7640687b7190182c63513eedfd08dfd5325470ada26"
    "fe1c4ae3299f1d3a7a66fe8be49d3bdecc12269253d4bbecd8d5f43e";

// Whole frames are compared as hex, so field order, byte order, padding and signature are all
// covered, and a mismatch prints readably.
TEST(GwFrame, BuildersMatchGoldenFrames) {
    uint8_t buf[512];
    long n = gw::build_command(buf, sizeof buf, 2, std::string(32, 'S').c_str(), "{\"statuscode\":200}",
                               fixed_encrypt, kLocalKey);
    ASSERT_GT(n, 0);
    EXPECT_EQ(hex(buf, static_cast<size_t>(n)), kGoldenCmd);

    uint8_t data[40];
    for (int i = 0; i < 40; ++i) data[i] = static_cast<uint8_t>(i);
    gw::VideoFields v{2, 7, 1, 2, 1920, 1080, 25, 1700000000123ull, 1700000000123000ull};
    n = gw::build_video(buf, sizeof buf, v, data, sizeof data, fixed_encrypt, kLocalKey);
    ASSERT_GT(n, 0);
    EXPECT_EQ(hex(buf, static_cast<size_t>(n)), kGoldenVideo);

    std::vector<uint8_t> pcm(20, 0xaa);
    gw::AudioFields a{1, 9, 16, 8000, 105, 1700000000456ull, 1700000000456000ull};
    n = gw::build_audio(buf, sizeof buf, a, pcm.data(), pcm.size(), fixed_encrypt, kLocalKey);
    ASSERT_GT(n, 0);
    EXPECT_EQ(hex(buf, static_cast<size_t>(n)), kGoldenAudio);
}

TEST(GwFrame, OpensGoldenFramesAndRefusesTampering) {
    std::vector<uint8_t> f = unhex(kGoldenCmd);
    gw::Header h = gw::unpack_header(f.data());
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.type, gw::kTypeCommand);
    // The length leaves out the header: the frame has 128 bytes, less 28 makes 100.
    EXPECT_EQ(h.length, f.size() - gw::kHeaderSize);
    gw::Command c;
    ASSERT_EQ(gw::open_command(f.data(), h, fixed_decrypt, kLocalKey, &c), gw::kOk);
    EXPECT_EQ(c.id, 2u);
    EXPECT_EQ(std::string(c.session), std::string(32, 'S'));
    EXPECT_EQ(c.json, "{\"statuscode\":200}");

    // Offsets count from the frame's start: the IV is at 12, the command id at 28, the session at
    // 32 and the cipher text at 64. Two cipher blocks follow, so the signature begins at 96. Each
    // flip must give the signature error, even in the last cipher block, where decrypting first
    // could have reported bad padding.
    struct Case {
        const char *what;
        size_t at;  // byte flipped
        int want;
    } cases[] = {
        {"command id", 28, gw::kErrSign},
        {"session", 40, gw::kErrSign},
        {"last cipher block", 64 + 16, gw::kErrSign},
        {"signature", 64 + 32, gw::kErrSign},
        {"iv", 12, gw::kErrSign},
    };
    for (const Case &k : cases) {
        // Each case damages a fresh copy, so exactly one bit differs from the golden frame.
        std::vector<uint8_t> t = f;
        t[k.at] ^= 0x01;
        gw::Header th = gw::unpack_header(t.data());
        EXPECT_EQ(gw::open_command(t.data(), th, fixed_decrypt, kLocalKey, &c), k.want) << k.what;
    }
    // Another local key.
    EXPECT_EQ(gw::open_command(f.data(), h, fixed_decrypt, "otherkey12345678", &c), gw::kErrSign);

    std::vector<uint8_t> a = unhex(kGoldenAudio);
    gw::Header ah = gw::unpack_header(a.data());
    gw::AudioFields af{};
    // The whole body length is more than the plain data can need: 104 bytes of room for 32 bytes
    // of cipher text, of which 20 remain once the padding is gone.
    std::vector<uint8_t> plain(ah.length);
    uint32_t pl = 0;
    ASSERT_EQ(gw::open_audio(a.data(), ah, fixed_decrypt, kLocalKey, &af, plain.data(), &pl), gw::kOk);
    EXPECT_EQ(pl, 20u);
    EXPECT_EQ(plain[0], 0xaa);
    EXPECT_EQ(af.seq, 9u);
    EXPECT_EQ(af.bits, 16u);
    EXPECT_EQ(af.rate, 8000u);
    EXPECT_EQ(af.codec, 105u);
    EXPECT_EQ(af.ts_ms, 1700000000456ull);
}

// Raw CBC without padding, so that a test can make any last block.
std::vector<uint8_t> cbc_raw(const std::vector<uint8_t> &plain) {
    // The input must be whole blocks of 16, because without padding OpenSSL cannot finish a
    // partial one. The caller here passes 32 bytes.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv);
    // Left on, padding would add a valid block of its own, and the crafted last bytes would never
    // be tested as padding.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> out(plain.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

TEST(GwFrame, SignedFramesWithBadPaddingAreRefused) {
    struct Case {
        const char *what;
        uint8_t last;   // last plain byte
        uint8_t other;  // the other padding bytes
        int want;
    } cases[] = {
        {"pad 0", 0, 0, gw::kErrCipher},
        {"pad 17", 17, 17, gw::kErrCipher},
        {"pad 4 with a wrong byte", 4, 3, gw::kErrCipher},
        {"pad 16 whole block", 16, 16, gw::kErrCipher},  // all 16 bytes must then be 16
        {"pad 2 good", 2, 2, gw::kOk},
    };
    for (const Case &k : cases) {
        std::vector<uint8_t> plain(32, 'x');
        plain[31] = k.last;
        // Fills the rest of the padding backwards from the byte before last. For "pad 4 with a
        // wrong byte" that sets positions 30, 29 and 28 to 3 while 31 stays 4. Pads 0 and 17 lie
        // outside the valid range of 1 to 16, so their last byte alone must cause the refusal.
        if (k.last >= 2 && k.last <= 16)
            for (int i = 2; i <= k.last; ++i) plain[32 - i] = k.other;
        // One wrong byte inside a full block of padding shows that all 16 bytes are compared, not
        // just the last few.
        if (std::string(k.what) == "pad 16 whole block") plain[20] = 'y';
        std::vector<uint8_t> cipher = cbc_raw(plain);
        std::vector<uint8_t> f(gw::kAudioData + cipher.size() + gw::kSignLen);
        gw::Header h{1, gw::kTypeAudio, static_cast<uint32_t>(f.size() - gw::kHeaderSize), {}};
        std::memcpy(h.iv, kIv, 16);
        gw::pack_header(h, f.data());
        kova::store_be32(f.data() + 28, 1);
        std::memcpy(f.data() + gw::kAudioData, cipher.data(), cipher.size());
        // The signature is correct for the bad padding, so the frame gets past the signature check
        // and only the padding can be refused. It is made last, after the bytes it covers are in
        // place.
        gw::sign(f.data(), gw::kAudioData, cipher.size(), kLocalKey, f.data() + gw::kAudioData + cipher.size());
        gw::AudioFields af{};
        std::vector<uint8_t> out(f.size());
        uint32_t n = 0;
        EXPECT_EQ(gw::open_audio(f.data(), h, fixed_decrypt, kLocalKey, &af, out.data(), &n), k.want) << k.what;
    }
}

TEST(GwFrame, ReceivedLengthsAreCheckedBeforeTheBody) {
    // The smallest body with data is the fields, one cipher block and the signature: 36+16+32 = 84
    // for a command, 40+16+32 = 88 for audio, 44+16+32 = 92 for video. Audio of 4184 does have
    // whole blocks, 257 of them, and is refused for exceeding 4172. A wrong version is reported as
    // a length error, an unknown type as a type error.
    struct Case {
        uint32_t version, type, length;
        int want;
    } cases[] = {
        {1, 4, 36, gw::kOk},            // command 4, no JSON
        {1, 4, 84, gw::kOk},            // one cipher block
        {1, 4, 100, gw::kOk},           // two blocks
        {1, 4, 0, gw::kErrLength},
        {1, 4, 35, gw::kErrLength},
        {1, 4, 37, gw::kErrLength},
        {1, 4, 83, gw::kErrLength},
        {1, 4, 85, gw::kErrLength},     // not whole blocks
        {1, 4, 4164, gw::kOk},          // largest whole-block body in 4172
        {1, 4, 4172, gw::kErrLength},   // fits, but not whole blocks
        {1, 4, 4173, gw::kErrLength},
        {1, 4, 0xFFFFFFFF, gw::kErrLength},
        {1, 3, 88, gw::kOk},
        {1, 3, 87, gw::kErrLength},
        {1, 3, 89, gw::kErrLength},
        {1, 3, 4168, gw::kOk},
        {1, 3, 4184, gw::kErrLength},
        {1, 0, 92, gw::kOk},
        {1, 1, 91, gw::kErrLength},
        {1, 2, 92, gw::kErrType},
        {1, 5, 84, gw::kErrType},
        {0xFFFFFFFF, 4, 84, gw::kErrLength},
        {2, 4, 84, gw::kErrLength},
    };
    for (const Case &k : cases) {
        gw::Header h{k.version, k.type, k.length, {}};
        // Only the 28 header bytes exist here, so the verdict has to come from them alone, before
        // a receiver makes room for a body.
        uint8_t b[28];
        gw::pack_header(h, b);
        EXPECT_EQ(gw::check_recv_header(gw::unpack_header(b)), k.want)
            << "version " << k.version << " type " << k.type << " length " << k.length;
    }
}

TEST(GwFrame, SessionFieldIsNulPadded) {
    struct Case {
        std::string session;
        std::string field;  // the 32 bytes on the wire
    } cases[] = {
        {"abc", std::string("abc") + std::string(29, '\0')},
        {std::string(32, 'z'), std::string(32, 'z')},
        {std::string(40, 'q'), std::string(32, 'q')},
        {"", std::string(32, '\0')},
    };
    for (const Case &k : cases) {
        uint8_t buf[256];
        // The buffer starts out as 0xee, so a padding byte the builder forgot to clear would show
        // up in the comparison.
        std::memset(buf, 0xee, sizeof buf);
        ASSERT_GT(gw::build_command(buf, sizeof buf, 0, k.session.c_str(), "{}", fixed_encrypt, kLocalKey), 0);
        // The field starts at 32, after the 28-byte header and the 4-byte command id.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 32), 32), k.field) << k.session;
        gw::Command c;
        ASSERT_EQ(gw::open_command(buf, gw::unpack_header(buf), fixed_decrypt, kLocalKey, &c), gw::kOk);
        // A session of 32 characters has no NUL on the wire, so open_command must add the
        // terminator itself. find then returns npos and substr keeps the whole field.
        EXPECT_EQ(std::string(c.session), k.field.substr(0, k.field.find('\0')));
    }
}

TEST(GwFrame, LargestFrameFitsItsComputedSizeExactly) {
    // The 120 bytes are the header of 28, the video fields of 44, at most 16 of padding and the
    // signature of 32.
    EXPECT_EQ(gw::kSendOverhead, 120u);
    // The sizes lie on both sides of a block boundary. Data of 16 bytes gains a full block of
    // padding and needs 16 + 120 = 136 bytes, the worst case; 15 bytes gain just one. With 0 the
    // data pointer may be null, and the frame still carries one block.
    for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{307200}}) {
        std::vector<uint8_t> data(n, 0x5a);
        size_t need = gw::video_frame_size(n);
        EXPECT_LE(need, n + gw::kSendOverhead);
        // Exactly the size a heap block holds: ASan sees any byte beyond it.
        std::vector<uint8_t> *out = new std::vector<uint8_t>(need);
        gw::VideoFields v{2, 1, 0, 2, 640, 360, 15, 1, 1};
        EXPECT_EQ(gw::build_video(out->data(), need, v, data.data(), n, fixed_encrypt, kLocalKey),
                  static_cast<long>(need));
        // One byte less must be refused with an error, not filled as far as it goes.
        EXPECT_EQ(gw::build_video(out->data(), need - 1, v, data.data(), n, fixed_encrypt, kLocalKey), gw::kErrRoom);
        delete out;
    }
}

// Each value must be 1 to 64 hex digits, and either letter case is accepted and kept. A third pair
// makes the text invalid; it is not ignored.
TEST(GwFrame, AuthorizationText) {
    const std::string h64(64, 'a');
    struct Case {
        std::string text;
        int want;
        std::string sig, rnd;
    } cases[] = {
        {"signature=ab12,random=cd34", 0, "ab12", "cd34"},
        {"x=AB,y=0f", 0, "AB", "0f"},  // key names are not checked
        {"signature=" + h64 + ",random=" + h64, 0, h64, h64},
        {"signature=" + h64 + "a,random=cd", -1, "", ""},  // 65 characters
        {"signature=ab;random=cd", -1, "", ""},            // no ","
        {"signature=ab", -1, "", ""},
        {"signature,random=cd", -1, "", ""},
        {"signature=,random=cd", -1, "", ""},
        {"signature=zz,random=cd", -1, "", ""},
        {"signature=ab,random=cd,more=ef", -1, "", ""},
        {"", -1, "", ""},
    };
    for (const Case &k : cases) {
        // The marker values show whether the outputs were written: after a refusal the signature
        // must still read "unset".
        std::string s = "unset", r = "unset";
        EXPECT_EQ(gw::parse_authorization(k.text, &s, &r), k.want) << k.text;
        if (k.want == 0) {
            EXPECT_EQ(s, k.sig);
            EXPECT_EQ(r, k.rnd);
        } else {
            EXPECT_EQ(s, "unset");
        }
    }
}

// The result is compared as 64 lowercase hex characters for the 32 digest bytes, so letter case
// and leading zeros of a byte count too.
TEST(GwFrame, HandshakeDigestIsHmacSha256Hex) {
    // RFC 4231, test case 2.
    EXPECT_EQ(gw::hmac_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
