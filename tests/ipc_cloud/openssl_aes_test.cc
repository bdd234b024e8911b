// The plain AES-128-CBC routines: NIST SP 800-38A vectors, openssl enc in
// both directions, and the padding table of the decryption.
#include "openssl_aes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two characters at a time as one base-16 byte, so "2b7e" gives 0x2b, 0x7e. The bound i + 1
// < h.size() drops a lone last digit, and an empty string gives no bytes.
Bytes hex(const std::string &h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

// The high four bits go first: 0x2b becomes k[2], k[11], "2b". It makes byte mismatches readable,
// and the openssl command line below needs its key and IV in this form.
std::string to_hex(const Bytes &b) {
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s.push_back(k[c >> 4]);
        s.push_back(k[c & 15]);
    }
    return s;
}

// NIST SP 800-38A F.2.1/F.2.2, CBC-AES128.
const Bytes kKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");
// Four whole blocks: the two literals join into one string of 128 digits, 64 bytes.
const Bytes kPlain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kCipher = hex(
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");

// Padding adds 1 to 16 bytes, so 16 spare bytes cover the worst case (64 in, 80 out); the result
// is then cut to the length the routine reports. EXPECT rather than ASSERT, since ASSERT works
// only in a function returning void, so after a failure the caller carries on with whatever n
// says.
Bytes encrypt(const Bytes &in, const Bytes &key = kKey, const Bytes &iv = kIv) {
    Bytes out(in.size() + 16);
    uint32_t n = 0;
    EXPECT_EQ(OpensslAES_CBC128_encrypt(in.data(), static_cast<uint32_t>(in.size()), out.data(), &n, key.data(),
                                        iv.data()),
              0);
    out.resize(n);
    return out;
}

TEST(OpensslAes, NistVectorsAreTheFirstBlocksAndAFullPaddingBlockFollows) {
    // OpenSSL's low-level CBC call advances the IV buffer it is given; the copy shows that the
    // caller's IV is left as it was.
    const Bytes iv_before = kIv;
    Bytes c = encrypt(kPlain);
    // Fatal, because the next line takes the first 64 bytes and would run past the end of a
    // shorter result.
    ASSERT_EQ(c.size(), 80u);
    EXPECT_EQ(to_hex(Bytes(c.begin(), c.begin() + 64)), to_hex(kCipher));
    EXPECT_EQ(kIv, iv_before);
    Bytes p(c.size());
    uint32_t n = 0;
    ASSERT_EQ(OpensslAES_CBC128_decrypt(c.data(), 80, p.data(), &n, kKey.data(), kIv.data()), 0);
    EXPECT_EQ(n, 64u);
    p.resize(n);
    EXPECT_EQ(to_hex(p), to_hex(kPlain));
}

TEST(OpensslAes, PaddedLengths) {
    // The padded size is (in / 16 + 1) * 16: 15 gives 16, while 16 gives 32 because a full block
    // still gets a whole block of padding.
    const struct {
        uint32_t in, out;
    } rows[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}};
    for (const auto &r : rows) {
        // For length 0 the vector's data() may be null, and the call must still succeed with one
        // block of padding.
        Bytes in(r.in, 0x5a);
        EXPECT_EQ(encrypt(in).size(), r.out) << r.in;
    }
}

// Cipher text whose last decrypted block is the given one: CBC lets us pick
// the plain text of a single block by choosing the IV.
Bytes one_block_with_plain(const Bytes &plain, Bytes *iv) {
    // c has room for two blocks, since 16 bytes of input get another block of padding. Cutting
    // that one off leaves the caller's block last, where the decryption looks for the padding.
    Bytes zero(16, 0), c(32);
    uint32_t n = 0;
    // Encrypting the block with IV zero and dropping the padding block gives
    // one cipher block that decrypts (IV zero) to the block.
    EXPECT_EQ(OpensslAES_CBC128_encrypt(plain.data(), 16, c.data(), &n, kKey.data(), zero.data()), 0);
    c.resize(16);
    *iv = zero;
    return c;
}

TEST(OpensslAes, DecryptPaddingTable) {
    // len counts only when ret is 0; failing rows are checked for an untouched length instead.
    struct Row {
        const char *name;
        Bytes last_block;
        int ret;
        uint32_t len;
    };
    // Sixteen bytes of 0x41 with the listed positions overwritten: {15, 1} leaves fifteen data
    // bytes and a pad byte of 1. The filler, 65, is itself no possible pad value.
    auto block = [](std::initializer_list<std::pair<int, unsigned char>> tail) {
        Bytes b(16, 0x41);
        for (auto &t : tail) b[t.first] = t.second;
        return b;
    };
    Bytes all16(16, 16);
    // The last byte claims three bytes of padding, but byte 14 holds 2: looking at the last byte
    // alone would accept this block.
    Bytes unequal = block({{13, 3}, {14, 2}, {15, 3}});
    const Row rows[] = {
        {"pad 1", block({{15, 1}}), 0, 15},
        {"pad 3", block({{13, 3}, {14, 3}, {15, 3}}), 0, 13},
        {"pad 16 of length 16", all16, 0, 0},
        {"pad 20", block({{15, 20}}), -1, 0},
        {"pad 0", block({{15, 0}}), -1, 0},
        {"pad 17", block({{15, 17}}), -1, 0},
        {"unequal padding", unequal, -1, 0},
    };
    uint32_t n_unused = 0;
    for (const Row &r : rows) {
        Bytes iv;
        Bytes c = one_block_with_plain(r.last_block, &iv);
        Bytes out(16);
        // No single block can give this length, so an n still at 12345 was not written.
        uint32_t n = 12345;
        EXPECT_EQ(OpensslAES_CBC128_decrypt(c.data(), 16, out.data(), &n, kKey.data(), iv.data()), r.ret) << r.name;
        if (r.ret == 0) {
            EXPECT_EQ(n, r.len) << r.name;
        } else {
            EXPECT_EQ(n, 12345u) << r.name << ": length set on failure";
        }
    }
    // The NIST plain text ends in 0x10 but is not a padding block.
    Bytes nist_only(kCipher), plain(64);
    EXPECT_EQ(OpensslAES_CBC128_decrypt(nist_only.data(), 64, plain.data(), &n_unused, kKey.data(), kIv.data()), -1);
    // Lengths that are not whole blocks, and none.
    Bytes c = encrypt(Bytes(20, 1));
    Bytes out(64);
    uint32_t n = 0;
    // c is 32 bytes long (20 padded up), so each length stays inside the buffer and only the
    // length itself can be refused. Zero is refused too, as even empty plain text encrypts to one
    // block.
    for (uint32_t len : {0u, 15u, 17u, 31u}) {
        EXPECT_EQ(OpensslAES_CBC128_decrypt(c.data(), len, out.data(), &n, kKey.data(), kIv.data()), -1) << len;
    }
}

// Each call leaves out a single argument, so each -2 belongs to one check; bad lengths and bad
// padding give -1 instead.
TEST(OpensslAes, MissingArguments) {
    Bytes in(16, 1), out(32);
    uint32_t n = 0;
    EXPECT_EQ(OpensslAES_CBC128_encrypt(nullptr, 16, out.data(), &n, kKey.data(), kIv.data()), -2);
    EXPECT_EQ(OpensslAES_CBC128_encrypt(in.data(), 16, nullptr, &n, kKey.data(), kIv.data()), -2);
    EXPECT_EQ(OpensslAES_CBC128_encrypt(in.data(), 16, out.data(), nullptr, kKey.data(), kIv.data()), -2);
    EXPECT_EQ(OpensslAES_CBC128_encrypt(in.data(), 16, out.data(), &n, nullptr, kIv.data()), -2);
    EXPECT_EQ(OpensslAES_CBC128_encrypt(in.data(), 16, out.data(), &n, kKey.data(), nullptr), -2);
    EXPECT_EQ(OpensslAES_CBC128_decrypt(nullptr, 16, out.data(), &n, kKey.data(), kIv.data()), -2);
    EXPECT_EQ(OpensslAES_CBC128_decrypt(in.data(), 16, out.data(), &n, nullptr, kIv.data()), -2);
    EXPECT_EQ(OpensslAES_CBC128_decrypt(in.data(), 16, out.data(), &n, kKey.data(), nullptr), -2);
}

// ---- openssl enc as the independent peer ----

struct TempDir {
    std::string dir;
    TempDir() {
        // mkdtemp writes the directory's name over the X's, so this must be a writable array.
        char t[] = "/tmp/aes-cbc-XXXXXX";
        dir = ::mkdtemp(t);
    }
    // Runs also when an ASSERT leaves the test early, as the object is local to it.
    ~TempDir() { std::system(("rm -rf " + dir).c_str()); }
    std::string path(const std::string &n) const { return dir + "/" + n; }
};

void write_file(const std::string &p, const Bytes &b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A missing file reads as empty, just like an empty one, so the callers assert the exit status of
// openssl before they compare contents.
Bytes read_file(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    const std::string s = os.str();
    return Bytes(s.begin(), s.end());
}

// -K and -iv hand over the raw key and IV, so no salt header is written and the output can be
// compared byte for byte. The result is 0 only if the command ran and succeeded. Paths go into the
// shell command unquoted and must hold no spaces.
int openssl(const char *mode, const Bytes &key, const Bytes &iv, const std::string &in, const std::string &out) {
    const std::string cmd = std::string("openssl enc ") + mode + " -aes-128-cbc -K " + to_hex(key) + " -iv " +
                            to_hex(iv) + " -in " + in + " -out " + out + " 2>/dev/null";
    return std::system(cmd.c_str());
}

TEST(OpensslAes, OpensslDecryptsOursAndWeDecryptOpensslsForLengths0_16_17) {
    TempDir t;
    // An IV as the encryptor makes them: 16 hex characters used as bytes.
    const std::string ivt = "0f1e2d3c4b5a6978";
    // The characters' own codes are the sixteen bytes, '0' being 0x30; hex() would make only eight
    // of them.
    const Bytes iv(ivt.begin(), ivt.end());
    const Bytes key = hex("00112233445566778899aabbccddeeff");
    const struct {
        uint32_t len, out;
    } rows[] = {{0, 16}, {16, 32}, {17, 32}, {1000, 1008}};
    for (const auto &r : rows) {
        Bytes plain(r.len);
        // Gives 3, 10, 17 and so on, repeating only after 256 bytes, so neighbouring blocks differ
        // and a swapped or lost one shows.
        for (uint32_t i = 0; i < r.len; ++i) plain[i] = static_cast<unsigned char>(i * 7 + 3);
        Bytes c = encrypt(plain, key, iv);
        ASSERT_EQ(c.size(), r.out) << r.len;
        write_file(t.path("ours.bin"), c);
        ASSERT_EQ(openssl("-d", key, iv, t.path("ours.bin"), t.path("ours.plain")), 0) << r.len;
        EXPECT_EQ(read_file(t.path("ours.plain")), plain) << r.len;

        write_file(t.path("plain.bin"), plain);
        ASSERT_EQ(openssl("-e", key, iv, t.path("plain.bin"), t.path("theirs.bin")), 0) << r.len;
        Bytes theirs = read_file(t.path("theirs.bin"));
        // Same key, IV and padding leave nothing to chance, so both sides must produce identical
        // cipher text.
        EXPECT_EQ(theirs, c) << r.len;
        Bytes back(theirs.size());
        uint32_t n = 0;
        ASSERT_EQ(OpensslAES_CBC128_decrypt(theirs.data(), static_cast<uint32_t>(theirs.size()), back.data(), &n,
                                            key.data(), iv.data()),
                  0)
            << r.len;
        back.resize(n);
        EXPECT_EQ(back, plain) << r.len;
    }
}

}  // namespace
