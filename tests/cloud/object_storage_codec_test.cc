// Object storage's pure parts: SigV4 in steps against AWS's published
// examples, whole PUT headers against a botocore fixture, the published OSS
// example, the azure service version, addresses, the picture format and
// the configuration replies.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_storage.h"

namespace {

// Checks the upload code's pure functions with fixed inputs, so no network, clock or board is
// involved and each result can be compared exactly. The signing tests feed text through a chain of
// canonical request, hash, string to sign, derived key and signature, first step by step and then
// through the call that builds whole header sets. That call, the address builder and the reply
// parser work on a zeroed configuration in which a test sets just the members it needs. The
// picture tests encrypt into a buffer they must free, inspect its layout and decrypt it again. The
// remaining tests feed the parser JSON trees that they own and delete.
std::string canonical(const char *verb, const char *uri, const char *headers, const char *signed_headers,
                      const char *payload) {
    char out[2048];
    EXPECT_GT(cloud_s3_canonical_request(verb, uri, "", headers, signed_headers, payload, out, sizeof out), 0);
    return out;
}

// Runs the steps after the canonical request. The date must be the first eight characters of the
// timestamp, because it enters both the scope and the derived key; a mismatch would give a
// well-formed but wrong signature. The service is fixed to s3, so the iam key example cannot go
// through here.
std::string sig_of(const std::string &creq, const char *amz, const char *date, const char *region, const char *sk) {
    char hash[65];
    cloud_s3_hash_hex(creq.data(), creq.size(), hash);
    const std::string scope = std::string(date) + "/" + region + "/s3/aws4_request";
    char sts[512];
    EXPECT_GT(cloud_s3_string_to_sign(amz, scope.c_str(), hash, sts, sizeof sts), 0);
    uint8_t key[32];
    cloud_s3_signing_key(sk, date, region, "s3", key);
    char sig[65];
    cloud_s3_signature(key, sts, sig);
    return sig;
}

constexpr char kAwsSk[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(S3Sig, AwsGetObjectExampleThroughTheSteps) {
    // Each header line ends in a newline, the last one included, and the names are in lower case
    // and sorted. The signed list must name the same headers in the same order.
    const std::string creq = canonical("GET", "/test.txt",
                                       "host:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
                                       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
                                       "x-amz-date:20130524T000000Z\n",
                                       "host;range;x-amz-content-sha256;x-amz-date", kEmptySha);
    // Comparing the hash of the canonical request first separates a formatting error from an error
    // in the later steps, which would both show up as a wrong signature.
    char hash[65];
    cloud_s3_hash_hex(creq.data(), creq.size(), hash);
    EXPECT_STREQ(hash, "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(sig_of(creq, "20130524T000000Z", "20130524", "us-east-1", kAwsSk),
              "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Sig, AwsPutObjectExampleEncodesTheKey) {
    char uri[64];
    // The slash stays because the second argument is 1, while the dollar sign, byte 0x24, becomes
    // %24. The encoded text is what goes into the canonical request below.
    ASSERT_GT(cloud_s3_uri_encode("/test$file.text", 1, uri, sizeof uri), 0);
    EXPECT_STREQ(uri, "/test%24file.text");
    const std::string creq =
        canonical("PUT", uri,
                  "date:Fri, 24 May 2013 00:00:00 GMT\nhost:examplebucket.s3.amazonaws.com\n"
                  "x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\n"
                  "x-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n",
                  "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
                  "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    EXPECT_EQ(sig_of(creq, "20130524T000000Z", "20130524", "us-east-1", kAwsSk),
              "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(S3Sig, AwsSigningKeyExample) {
    uint8_t key[32];
    // This example's secret differs from kAwsSk in one character, so the shared constant cannot
    // replace it.
    cloud_s3_signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam", key);
    char hex[65];
    // Each step writes two digits and a terminator, and the next step overwrites that terminator.
    // The last step starts at 62 and fills the buffer exactly to its 65th byte.
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
    EXPECT_STREQ(hex, "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(S3Sig, UriEncoding) {
    // A space becomes %20 and not a plus sign, a real plus becomes %2B, and the tilde stays. A
    // slash is encoded when keep_slash is 0. The last row is one character of two UTF-8 bytes, and
    // each byte is encoded by itself with upper case digits.
    struct Row {
        const char *in;
        int keep_slash;
        const char *out;
    } rows[] = {{"/media/1_0001.media", 1, "/media/1_0001.media"},
                {"/a b/c+d~e", 1, "/a%20b/c%2Bd~e"},
                {"a/b", 0, "a%2Fb"},
                {"\xc3\xa9", 1, "%C3%A9"}};
    for (const Row &r : rows) {
        char out[64];
        ASSERT_GT(cloud_s3_uri_encode(r.in, r.keep_slash, out, sizeof out), 0) << r.in;
        EXPECT_STREQ(out, r.out);
    }
    // The encoded text, /a%20b, needs six characters and a terminator, so four bytes are too few
    // and the call reports -1 instead of a cut result.
    char small[4];
    EXPECT_EQ(cloud_s3_uri_encode("/a b", 1, small, sizeof small), -1);
}

// Zeroing makes every text member an empty string and every number 0, so a test that leaves a
// member alone knows its value.
std::unique_ptr<cloud_storage_cfg> cfg_of(const char *provider) {
    auto c = std::make_unique<cloud_storage_cfg>();
    std::memset(c.get(), 0, sizeof *c);
    std::snprintf(c->provider, sizeof c->provider, "%s", provider);
    return c;
}

// Empty fields in the middle are kept, but an empty field at the end is lost: "a||b" gives three
// parts and "a|b|" gives two. A fixture row therefore needs text in its last field.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    return out;
}

// botocore joins the Authorization parts with ", "; the station with ",".
std::string fields(const std::string &authz) {
    std::string out;
    // Drops a space only where it directly follows a comma, so "A, B" becomes "A,B" while the
    // space after the algorithm name stays.
    for (char c : authz)
        if (c != ' ' || out.empty() || out.back() != ',') out.push_back(c);
    return out;
}

TEST(S3Sig, WholeHeadersMatchTheBotocoreFixture) {
    std::ifstream f(KOVA_TEST_DATA "/s3_put_fixture.txt");
    ASSERT_TRUE(f.good());
    std::string line;
    int rows = 0;
    while (std::getline(f, line)) {
        const auto v = split(line, '|');
        // Stops before the fields are indexed, since a short row would otherwise be read past its
        // end.
        ASSERT_EQ(v.size(), 11u) << line;
        auto c = cfg_of("s3");
        std::snprintf(c->ak, sizeof c->ak, "%s", v[0].c_str());
        std::snprintf(c->sk, sizeof c->sk, "%s", v[1].c_str());
        std::snprintf(c->token, sizeof c->token, "%s", v[2].c_str());
        std::snprintf(c->bucket, sizeof c->bucket, "%s", v[3].c_str());
        std::snprintf(c->endpoint, sizeof c->endpoint, "%s", v[4].c_str());
        std::snprintf(c->region, sizeof c->region, "%s", v[5].c_str());
        std::snprintf(c->object_key, sizeof c->object_key, "%s", v[6].c_str());
        std::snprintf(c->content_type, sizeof c->content_type, "%s", v[7].c_str());
        std::vector<cloud_http_header> h(CLOUD_PUT_HEADERS);
        // Fields 0 to 8 are the inputs, the last of them the Unix time to sign for. Fields 9 and
        // 10 are the expected date and Authorization. Passing the time in is what makes the
        // signature repeatable.
        ASSERT_EQ(cloud_put_headers(c.get(), uint32_t(std::stoul(v[8])), h.data(), CLOUD_PUT_HEADERS), 5);
        // The comparison is by position, so it fixes the order of the headers as well as their
        // content. Host is signed but is not among the five returned.
        const std::vector<std::pair<std::string, std::string>> want = {{"Content-Type", v[7]},
                                                                       {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
                                                                       {"Authorization", fields(v[10])},
                                                                       {"x-amz-date", v[9]},
                                                                       {"x-amz-security-token", v[2]}};
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(h[i].name, want[i].first) << line;
            EXPECT_EQ(h[i].value, want[i].second) << line;
        }
        ++rows;
    }
    // Without a minimum, an empty or shortened fixture would skip the loop and the test would pass
    // having compared nothing.
    EXPECT_GE(rows, 4);
}

// The token stays empty here, yet five headers are expected and the token header is still in the
// signed list. Time 0 gives the scope date 19700101.
TEST(S3Sig, AuthorizationListsTheFiveHeadersInOrder) {
    auto c = cfg_of("s3");
    std::strcpy(c->ak, "AK");
    std::strcpy(c->region, "r");
    std::strcpy(c->object_key, "/m/x");
    std::vector<cloud_http_header> h(CLOUD_PUT_HEADERS);
    ASSERT_EQ(cloud_put_headers(c.get(), 0, h.data(), CLOUD_PUT_HEADERS), 5);
    const std::string a = h[2].value;
    // A search limited to position 0 that returns 0 means the text starts with this prefix.
    EXPECT_EQ(a.rfind("AWS4-HMAC-SHA256 Credential=AK/19700101/r/s3/aws4_request,SignedHeaders="
                      "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token,Signature=",
                      0),
              0u)
        << a;
    // The signature is what follows the last equals sign, as hex digits contain none. A SHA-256
    // result of 32 bytes gives 64 digits.
    EXPECT_EQ(a.size() - a.rfind('=') - 1, 64u);
}

TEST(OssSig, PublishedExample) {
    char sig[64];
    // The result is a 20-byte HMAC-SHA1 in base64, which takes 28 characters, so it fits the
    // buffer with its terminator.
    ASSERT_EQ(cloud_oss_signature("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV",
                                  "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 18:49:58 "
                                  "GMT\nx-oss-magic:abracadabra\nx-oss-meta-author:foo@bar.com\n/oss-example/nelson",
                                  sig, sizeof sig),
              0);
    EXPECT_STREQ(sig, "26NBxoKdsyly4EDv6inkoDft/yA=");
}

TEST(OssSig, PutHeaders) {
    auto c = cfg_of("oss");
    std::strcpy(c->ak, "AKOSS");
    std::strcpy(c->sk, "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV");
    std::strcpy(c->token, "TOK");
    std::strcpy(c->bucket, "bkt");
    std::strcpy(c->object_key, "/media/1_0001.media");
    std::strcpy(c->content_type, "media/av");
    std::vector<cloud_http_header> h(CLOUD_PUT_HEADERS);
    // 17 Nov 2005 18:49:58 UTC, a Thursday.
    ASSERT_EQ(cloud_put_headers(c.get(), 1132253398u, h.data(), CLOUD_PUT_HEADERS), 4);
    EXPECT_STREQ(h[1].name, "Date");
    EXPECT_STREQ(h[1].value, "Thu, 17 Nov 2005 18:49:58 GMT");
    char want[64];
    // The string to sign is written out by hand to check how the header call assembles it. The
    // empty second line is the place of the content MD5, which is not sent. The token is signed as
    // an x-oss header, and the resource is a slash, the bucket and the object key, whose own
    // leading slash separates the two.
    ASSERT_EQ(cloud_oss_signature(c->sk,
                                  "PUT\n\nmedia/av\nThu, 17 Nov 2005 18:49:58 GMT\nx-oss-security-token:TOK\n"
                                  "/bkt/media/1_0001.media",
                                  want, sizeof want),
              0);
    EXPECT_EQ(std::string(h[2].value), std::string("OSS AKOSS:") + want);
    EXPECT_STREQ(h[3].name, "x-oss-security-token");
    EXPECT_STREQ(h[3].value, "TOK");
}

TEST(AzureSv, ServiceVersionTable) {
    // The result is the length of the version text, so an empty version gives 0 and a missing one
    // gives -1. The last two rows test the limit of the 32-byte buffer: 31 characters fit with the
    // terminator, 32 do not and are refused instead of being cut.
    struct Row {
        const char *token;
        int len;
        const char *sv;
    } rows[] = {{"?sv=2021-08-06&ss=b&sig=x", 10, "2021-08-06"},
                {"?sp=racw&sv=2020-10-02", 10, "2020-10-02"},
                {"?sp=racw&sig=abc", -1, ""},
                {"?sv=&x=1", 0, ""},
                {"?sv=0123456789012345678901234567890", 31, "0123456789012345678901234567890"},
                {"?sv=01234567890123456789012345678901", -1, ""}};
    for (const Row &r : rows) {
        char sv[32] = "";
        EXPECT_EQ(cloud_azure_sv(r.token, sv, sizeof sv), r.len) << r.token;
        // After -1 the content of the buffer is left unchecked, so a caller should go by the
        // return value.
        if (r.len >= 0) {
            EXPECT_STREQ(sv, r.sv);
        }
    }
    auto c = cfg_of("azure");
    std::strcpy(c->content_type, "image/jpeg");
    std::strcpy(c->token, "?sv=2021-08-06&sig=x");
    std::vector<cloud_http_header> h(CLOUD_PUT_HEADERS);
    // Three headers are enough because the azure token holds its own signature and travels in the
    // address. No signature is made here, so the time of 0 does not matter.
    ASSERT_EQ(cloud_put_headers(c.get(), 0, h.data(), CLOUD_PUT_HEADERS), 3);
    EXPECT_STREQ(h[1].name, "x-ms-blob-type");
    EXPECT_STREQ(h[1].value, "BlockBlob");
    EXPECT_STREQ(h[2].name, "x-ms-version");
    EXPECT_STREQ(h[2].value, "2021-08-06");
    // No service version in the token: the blob headers still go, with a
    // version of the service's own (a PUT without them is refused).
    for (const char *token : {"?sig=x", "?sv=&sig=x"}) {
        std::strcpy(c->token, token);
        ASSERT_EQ(cloud_put_headers(c.get(), 0, h.data(), CLOUD_PUT_HEADERS), 3) << token;
        EXPECT_STREQ(h[1].name, "x-ms-blob-type");
        EXPECT_STREQ(h[1].value, "BlockBlob");
        EXPECT_STREQ(h[2].name, "x-ms-version");
        EXPECT_STREQ(h[2].value, "2020-04-08");
    }
}

TEST(PutUrl, AddressesAndTheirLimit) {
    auto c = cfg_of("s3");
    std::strcpy(c->bucket, "b");
    std::strcpy(c->endpoint, "s3.localhost:4443");
    // The buffer is larger than the longest accepted address, so the refusal at the end of this
    // test comes from the function's own limit and not from a lack of room.
    char url[600];
    ASSERT_EQ(cloud_put_url(c.get(), "https", "/media", "1_0001.media", url, sizeof url), 0);
    EXPECT_STREQ(url, "https://b.s3.localhost:4443/media/1_0001.media");
    // Azure addresses are put together differently: the host is ak followed by the endpoint, which
    // brings its own leading dot, and the bucket is the first part of the path. The token already
    // starts with a question mark and is appended as it is.
    auto a = cfg_of("azure");
    std::strcpy(a->ak, "acct");
    std::strcpy(a->endpoint, ".blob.localhost");
    std::strcpy(a->bucket, "cont");
    std::strcpy(a->token, "?sv=1&sig=2");
    ASSERT_EQ(cloud_put_url(a.get(), "https", "/log", "x.log", url, sizeof url), 0);
    EXPECT_STREQ(url, "https://acct.blob.localhost/cont/log/x.log?sv=1&sig=2");
    // A key with characters outside the unreserved set goes encoded, as the
    // signature covers it.
    ASSERT_EQ(cloud_put_url(c.get(), "https", "/media", "a b$c+d.media", url, sizeof url), 0);
    EXPECT_STREQ(url, "https://b.s3.localhost:4443/media/a%20b%24c%2Bd.media");
    // An address longer than 511 characters is refused, not cut.
    const std::string name(511 - std::strlen("https://b.s3.localhost:4443/media/"), 'n');
    // The part before the name is 34 characters, so 477 more make exactly 511 and pass. One more
    // character gives -2.
    EXPECT_EQ(cloud_put_url(c.get(), "https", "/media", name.c_str(), url, sizeof url), 0);
    EXPECT_EQ(cloud_put_url(c.get(), "https", "/media", (name + "n").c_str(), url, sizeof url), -2);
}

// ---- Pictures ----

constexpr char kKey[] = "0123456789abcdef";
// Key and IV are 16 characters each, used as raw bytes, which is the key and block size of
// AES-128.
constexpr char kIv[] = "fedcba9876543210";

// The bytes run through all 256 values before repeating, so zero bytes occur and a routine that
// treated the picture as text would fail.
std::vector<uint8_t> picture(size_t n) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 7 + 3);
    return p;
}

TEST(PicCrypt, SizesAndRoundTrip) {
    // The output is a 64-byte header plus the picture padded to blocks of 16. Padding is at least
    // one byte, so 16 bytes become 32 and the total is 96, while 15 become 16 and give 80. The
    // largest accepted size, 307119, pads to 307120. A picture of 307120 bytes would need a
    // further block and is refused.
    struct Row {
        uint32_t size;
        op_ret rc;
        uint32_t out;
    } rows[] = {{16, 0, 96}, {1, 0, 80}, {15, 0, 80}, {17, 0, 96}, {307119, 0, 307120 + 64}, {307120, -2, 0}};
    for (const Row &r : rows) {
        const auto pic = picture(r.size);
        uint8_t *enc = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(cloud_pic_encrypt(pic.data(), r.size, kKey, kIv, &enc, &len), r.rc) << r.size;
        if (r.rc != 0) continue;
        EXPECT_EQ(len, r.out);
        uint32_t v = 0, plain = 0;
        // The header holds the version in bytes 0 to 3, the IV in 4 to 19, the plain length in 20
        // to 23 and zeros up to 63. The ciphertext starts at 64. Copying the numbers out avoids
        // assumptions about alignment.
        std::memcpy(&v, enc, 4);
        std::memcpy(&plain, enc + 20, 4);
        EXPECT_EQ(v, 1u);
        EXPECT_EQ(plain, r.size);
        EXPECT_EQ(std::memcmp(enc + 4, kIv, 16), 0);
        for (int i = 24; i < 64; ++i) EXPECT_EQ(enc[i], 0) << i;
        uint8_t *dec = nullptr;
        uint32_t dlen = 0;
        ASSERT_EQ(cloud_decrypt_pic_with_random_iv(enc, len, &dec, &dlen, kKey), 0) << r.size;
        ASSERT_EQ(dlen, r.size);
        EXPECT_EQ(std::memcmp(dec, pic.data(), r.size), 0);
        // Both calls allocate their output and hand it to the caller, who releases it with free.
        std::free(dec);
        std::free(enc);
    }
}

TEST(PicCrypt, RandomIvsDiffer) {
    const auto pic = picture(100);
    std::vector<std::string> ivs;
    for (int i = 0; i < 8; ++i) {
        uint8_t *enc = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(cloud_encrypt_pic_with_random_iv(pic.data(), 100, &enc, &len, kKey), 0);
        // The IV has no terminator in the header, so its length must be given.
        std::string iv(reinterpret_cast<char *>(enc + 4), 16);
        // The random IV is made of lower case hex digits used as text, so each of its 16 bytes has
        // one of 16 values.
        EXPECT_EQ(iv.find_first_not_of("0123456789abcdef"), std::string::npos);
        for (const std::string &o : ivs) EXPECT_NE(o, iv);
        ivs.push_back(iv);
        std::free(enc);
    }
}

TEST(PicCrypt, BadInputIsRefused) {
    const auto pic = picture(40);
    uint8_t *enc = nullptr;
    uint32_t len = 0;
    // The 40 bytes pad to 48, so the good blob is 112 bytes long. Each row below damages a fresh
    // copy in one way, which ties the refusal to that damage.
    ASSERT_EQ(cloud_pic_encrypt(pic.data(), 40, kKey, kIv, &enc, &len), 0);
    std::vector<uint8_t> good(enc, enc + len);
    std::free(enc);
    struct Row {
        const char *what;
        std::vector<uint8_t> data;
    };
    std::vector<Row> rows;
    rows.push_back({"empty header only", std::vector<uint8_t>(good.begin(), good.begin() + 64)});
    rows.push_back({"shorter than a block", std::vector<uint8_t>(good.begin(), good.begin() + 70)});
    rows.push_back({"partial block", std::vector<uint8_t>(good.begin(), good.end() - 1)});
    // This length is still a whole number of blocks, so a check of the block size alone would
    // accept it. The header says 40 plain bytes, which need 48, but 32 are left.
    rows.push_back({"a block missing", std::vector<uint8_t>(good.begin(), good.end() - 16)});
    auto wrong_version = good;
    wrong_version[0] = 2;
    rows.push_back({"version 2", wrong_version});
    auto wrong_len = good;
    wrong_len[20] = 33;  // 33 needs three blocks as well, but is not the plain length
    rows.push_back({"plain length differs", wrong_len});
    auto bad_pad = good;
    // In CBC a changed ciphertext byte changes the same byte of the next decrypted block. Index 95
    // ends the block before the last, so the final padding byte turns from 8 into 0x52, or 82,
    // which is beyond the block size of 16.
    bad_pad[bad_pad.size() - 17] ^= 0x5a;  // changes the padding of the last block
    rows.push_back({"padding broken", bad_pad});
    for (const Row &r : rows) {
        uint8_t *dec = nullptr;
        uint32_t dlen = 0;
        EXPECT_EQ(cloud_decrypt_pic_with_random_iv(r.data.data(), uint32_t(r.data.size()), &dec, &dlen, kKey), -2)
            << r.what;
        // A refusal leaves the output pointer null, so the caller has nothing to free.
        EXPECT_EQ(dec, nullptr) << r.what;
    }
    uint8_t *dec = nullptr;
    uint32_t dlen = 0;
    // The size of 96 is plausible by itself, so the refusal is due to the null input.
    EXPECT_EQ(cloud_decrypt_pic_with_random_iv(nullptr, 96, &dec, &dlen, kKey), -2);
    EXPECT_EQ(cloud_encrypt_pic_with_random_iv(pic.data(), 0, &dec, &dlen, kKey), -2);
}

// ---- Configuration replies ----

struct CfgRow {
    const char *what;
    // The kind decides which members a reply must have: storage needs ak and mode, detection can
    // do without both.
    int kind;
    std::string json;
    op_ret rc;
};

// The braces are left out so that a row can add mode, token or paths to the same members.
const char kFull[] =
    R"("ak":"AK","sk":"SK","expiration":"E","bucket":"B","endpoint":"EP","region":"R","provider":"s3")";

TEST(CfgParse, Table) {
    const std::string tok2047(2047, 't'), tok2048(2048, 't');
    const std::string full = std::string("{") + kFull + R"(,"mode":"event","token":"T"})";
    // Order errors give -2002 whatever the case of their letters, the other error code gives
    // -2006, and a missing, wrongly typed or overlong member gives -803. Bucket and log path are
    // refused at 128 characters.
    const std::vector<CfgRow> rows = {
        {"order code lower case", CLOUD_CFG_STORAGE, R"({"errorCode":"order_expired"})", -2002},
        {"order code mixed", CLOUD_CFG_DETECT, R"({"errorCode":"Camera_Storage_Order_Unnormal"})", -2002},
        {"order not existed", CLOUD_CFG_STORAGE, R"({"errorCode":"camera_storage_order_not_existed"})", -2002},
        {"order not existed 2", CLOUD_CFG_STORAGE, R"({"errorCode":"order_not_existed"})", -2002},
        {"common code", CLOUD_CFG_STORAGE, R"({"errorCode":"REMOTE_API_RUN_UNKNOW_FAILED"})", -2006},
        {"no token", CLOUD_CFG_STORAGE, std::string("{") + kFull + R"(,"mode":"m"})", -803},
        {"token not text", CLOUD_CFG_DETECT, R"({"token":5})", -803},
        {"storage without mode", CLOUD_CFG_STORAGE, std::string("{") + kFull + R"(,"token":"T"})", -803},
        {"detection without mode", CLOUD_CFG_DETECT, std::string("{") + kFull + R"(,"token":"T"})", 0},
        {"detection without ak", CLOUD_CFG_DETECT, R"({"token":"T","bucket":"B2"})", 0},
        {"storage without ak", CLOUD_CFG_STORAGE, R"({"token":"T","bucket":"B2","mode":"m"})", -803},
        {"full storage", CLOUD_CFG_STORAGE, full, 0},
        {"long bucket", CLOUD_CFG_DETECT, R"({"token":"T","bucket":")" + std::string(128, 'b') + "\"}", -803},
        {"long path", CLOUD_CFG_DETECT, R"({"token":"T","pathConfig":{"log":")" + std::string(128, 'p') + "\"}}",
         -803},
    };
    for (const CfgRow &r : rows) {
        cJSON *j = cJSON_Parse(r.json.c_str());
        ASSERT_NE(j, nullptr) << r.what;
        auto c = cfg_of("");
        // The rows built on kFull bring a different ak, so a parser that stored members before
        // checking all of them would be noticed here.
        std::strcpy(c->ak, "OLDAK");
        EXPECT_EQ(cloud_storage_cfg_parse(c.get(), j, r.kind, 0), r.rc) << r.what;
        if (r.rc != 0) {
            EXPECT_STREQ(c->ak, "OLDAK") << r.what;  // a refused reply changes nothing
        }
        cJSON_Delete(j);
    }
    // The limit of the token is tested from both sides: 2047 characters are stored whole and 2048
    // are refused.
    for (const auto &t : {std::make_pair(&tok2047, 0), std::make_pair(&tok2048, -803)}) {
        const std::string js = R"({"token":")" + *t.first + "\"}";
        cJSON *j = cJSON_Parse(js.c_str());
        auto c = cfg_of("");
        EXPECT_EQ(cloud_storage_cfg_parse(c.get(), j, CLOUD_CFG_DETECT, 0), t.second) << t.first->size();
        if (t.second == 0) {
            EXPECT_EQ(std::strlen(c->token), 2047u);
        }
        cJSON_Delete(j);
    }
}

TEST(CfgParse, FieldsPathsAndDefaults) {
    auto c = cfg_of("");
    std::strcpy(c->detect_path, "/keep");
    cJSON *j = cJSON_Parse(R"({"token":"T","ak":"A","pathConfig":{"log":"/log"}})");
    ASSERT_EQ(cloud_storage_cfg_parse(c.get(), j, CLOUD_CFG_DETECT, 0), 0);
    // The tree is deleted before the members are read, so the configuration must hold copies and
    // not pointers into the reply.
    cJSON_Delete(j);
    EXPECT_STREQ(c->ak, "A");
    EXPECT_STREQ(c->log_path, "/log");
    EXPECT_STREQ(c->detect_path, "/keep");  // a missing member keeps the previous value
    EXPECT_EQ(c->msg_type, 1u);             // none given: pictures
    j = cJSON_Parse(R"({"token":"T","msgType":5})");
    ASSERT_EQ(cloud_storage_cfg_parse(c.get(), j, CLOUD_CFG_DETECT, 0), 0);
    cJSON_Delete(j);
    EXPECT_EQ(c->msg_type, 5u);
    // A duration of 0 counts as not given, so it yields 300 just like the row without the member.
    // That row's "x" is filler that keeps the joined JSON valid.
    const std::string with_time[] = {R"("videoLongestTime":120)", R"("videoLongestTime":0)", R"("x":1)"};
    const uint32_t want[] = {120, 300, 300};
    for (int i = 0; i < 3; ++i) {
        const std::string js = std::string("{") + kFull + R"(,"mode":"event","token":"T",)" + with_time[i] +
                               R"(,"pathConfig":{"mediaStor":"/media","log":"/l","detect":"/d"}})";
        j = cJSON_Parse(js.c_str());
        auto s = cfg_of("");
        ASSERT_EQ(cloud_storage_cfg_parse(s.get(), j, CLOUD_CFG_STORAGE, 1), 0) << js;
        cJSON_Delete(j);
        EXPECT_EQ(s->event_duration, want[i]);
        EXPECT_STREQ(s->store_mode, "event");
        EXPECT_STREQ(s->media_path, "/media");
        EXPECT_STREQ(s->provider, "s3");
    }
}

}  // namespace
