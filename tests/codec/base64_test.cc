// Base64 against RFC 4648 section 10, and the decoder's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base64_codec.h"
#include "codec_json.h"

namespace {

// Each row is checked in both directions, and the rows cover all three remainders of the length
// modulo 3, which give no padding, "==" or "=".
TEST(Base64, Rfc4648Vectors) {
    struct Row {
        const char *plain;
        const char *text;
    } rows[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
                {"ab", "YWI="},       {"a", "YQ=="}};
    for (const auto &r : rows) {
        size_t n = std::strlen(r.plain);
        // Each started group of three bytes takes four characters, plus one for the NUL: "foob"
        // needs 4 * 2 + 1 = 9. The '#' fill means the terminator must come from the encoder, even
        // for empty input.
        std::vector<char> out(4 * ((n + 2) / 3) + 1, '#');
        EXPECT_EQ(uni_base64_encode(reinterpret_cast<const uint8_t *>(r.plain), out.data(), uint32_t(n)), out.data());
        EXPECT_STREQ(out.data(), r.text);
        uint8_t dec[16] = {0};
        int got = uni_base64_decode(r.text, dec);
        // Empty text is valid and decodes to 0 bytes, which differs from the -1 used for refusal.
        ASSERT_EQ(got, int(n)) << r.text;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(dec), n), r.plain);
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::vector<uint8_t> in(256);
    for (int i = 0; i < 256; ++i) in[i] = uint8_t(255 - i);
    // 256 bytes are 85 full groups and one single byte, so 86 groups or 344 characters, plus the
    // NUL.
    std::vector<char> text(4 * 86 + 1);
    uni_base64_encode(in.data(), text.data(), 256);
    std::vector<uint8_t> back(256 + 3);
    ASSERT_EQ(uni_base64_decode(text.data(), back.data()), 256);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin()));
    EXPECT_EQ(std::strlen(base64char), 64u);
}

TEST(Base64, MalformedTextIsRefused) {
    const char *bad[] = {
        "YWJjZ",     // length 5
        "YW*j",      // outside the alphabet
        "Y=Jj",      // '=' in the second position
        "YQ==YWJj",  // padding before the last group
        "YQ=a",      // '=' followed by data
        "YWJ",       // truncated group
        "YW J",      // space
        "YWJj\n",    // trailing newline
    };
    for (const char *t : bad) {
        // The longest row has 8 characters and could yield at most 6 bytes, so 16 is ample.
        uint8_t out[16];
        EXPECT_EQ(uni_base64_decode(t, out), -1) << t;
    }
    uint8_t out[4];
    EXPECT_EQ(uni_base64_decode(nullptr, out), -1);
    EXPECT_EQ(uni_base64_decode("YQ==", nullptr), -1);
    EXPECT_EQ(uni_base64_encode(nullptr, nullptr, 3), nullptr);
}

TEST(Base64, RandomTextNeverWritesPastThreeQuartersOfItsLength) {
    // The extra characters make padding in odd places, foreign symbols and whitespace common. None
    // of them is NUL, so the decoder sees the full t.size() characters.
    const std::string chars = std::string(base64char) + "=*- \n";
    std::mt19937 rng(7);
    // The fixed seed repeats the same 5000 texts on each run. Lengths run from 0 to 23, and most
    // of them are not a multiple of four.
    for (int i = 0; i < 5000; ++i) {
        std::string t(rng() % 24, 'A');
        for (char &c : t) c = chars[rng() % chars.size()];
        std::vector<uint8_t> out(t.size() * 3 / 4 + 1);  // +1: never zero-sized
        int n = uni_base64_decode(t.c_str(), out.data());
        // Refusal is an acceptable result for any text. Only accepted text is held to the length
        // rule and the bound, for example at most 6 bytes from 8 characters.
        if (n >= 0) {
            EXPECT_EQ(t.size() % 4, 0u) << t;
            EXPECT_LE(size_t(n), t.size() * 3 / 4) << t;
        }
    }
}

TEST(JsonHelpers, TypeTestsOnRealItems) {
    cJSON *root = cJSON_Parse("{\"N\":1,\"s\":\"x\",\"a\":[1],\"o\":{},\"b\":true}");
    ASSERT_NE(root, nullptr);
    // The expected values are compared as exact integers, so a helper must return 1 and not just
    // something non-zero. The item "b" is a boolean and matches none of the four tests.
    struct Row {
        const char *name;
        int num, str, arr, obj;
    } rows[] = {{"n", 1, 0, 0, 0}, {"S", 0, 1, 0, 0}, {"a", 0, 0, 1, 0}, {"o", 0, 0, 0, 1}, {"b", 0, 0, 0, 0}};
    for (const auto &r : rows) {
        // The item still belongs to root, so it is not freed here; deleting root at the end
        // releases the whole tree.
        cJSON *it = cJSON_FindObjectItem(root, r.name);  // case ignored
        ASSERT_NE(it, nullptr) << r.name;
        EXPECT_EQ(cJSON_ItemIsNumber(it), r.num) << r.name;
        EXPECT_EQ(cJSON_ItemIsString(it), r.str) << r.name;
        EXPECT_EQ(cJSON_ItemIsArray(it), r.arr) << r.name;
        EXPECT_EQ(cJSON_ItemIsObject(it), r.obj) << r.name;
    }
    EXPECT_FALSE(cJSON_ItemIsNumber(nullptr));
    EXPECT_FALSE(cJSON_ItemIsString(nullptr));
    EXPECT_FALSE(cJSON_ItemIsArray(nullptr));
    EXPECT_FALSE(cJSON_ItemIsObject(nullptr));
    EXPECT_TRUE(cJSON_ItemIsObject(root));
    char *text = cJSON_PrintUnformatted(root);
    // The printed text is a separate allocation owned by the caller. The free call also accepts
    // null, as the next line shows.
    cJSON_FreeText(text);
    cJSON_FreeText(nullptr);
    cJSON_Delete(root);
}

// A number becomes an integer only when it is whole and inside the range;
// every other item is refused without a conversion.
TEST(CodecJson, WholeNumberTable) {
    // The limits are inclusive: 255 passes and 256 fails. 4294967295 does not fit a 32-bit int, so
    // it has to be taken from the double. 9.3e18 and 1e300 exceed long long, where converting
    // first would be undefined, so the range test must come before the cast.
    const struct {
        const char *json;
        long long min, max;
        int ret;
        long long value;
    } rows[] = {
        {"5", 0, 255, 0, 5},
        {"0", 0, 255, 0, 0},
        {"255", 0, 255, 0, 255},
        {"256", 0, 255, -1, 0},
        {"-1", 0, 255, -1, 0},
        {"1.5", 0, 255, -1, 0},
        {"1e300", 0, 4294967295LL, -1, 0},
        {"-1e300", -2147483648LL, 2147483647LL, -1, 0},
        {"4294967295", 0, 4294967295LL, 0, 4294967295LL},
        {"4294967296", 0, 4294967295LL, -1, 0},
        {"-2147483648", -2147483648LL, 2147483647LL, 0, -2147483648LL},
        {"9.3e18", 0, 9223372036854775807LL, -1, 0},
        {"\"5\"", 0, 255, -1, 0},
        {"true", 0, 255, -1, 0},
        {"null", 0, 255, -1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.json);
        cJSON *item = cJSON_Parse(r.json);
        ASSERT_NE(item, nullptr);
        // 7 is not the expected value of any row, so finding it afterwards shows that the output
        // was left alone.
        long long v = 7;
        EXPECT_EQ(cJSON_GetWholeNumber(item, r.min, r.max, &v), r.ret);
        EXPECT_EQ(v, r.ret == 0 ? r.value : 7) << "nothing is written on refusal";
        cJSON_Delete(item);
    }
    long long v = 0;
    EXPECT_EQ(cJSON_GetWholeNumber(nullptr, 0, 1, &v), -1);
}

}  // namespace
