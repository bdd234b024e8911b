// String helpers and the string-keyed hash map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mem_pool.h"
#include "uni_hashmap.h"
#include "uni_string.h"

namespace {

// Checks the string helpers against tables of inputs and edge cases, then the hash map from its
// hash values up to storage and allocation. The map tests cover duplicate keys, removal by key or
// by value, and collisions forced by small bucket counts. Allocation hooks are shared state: a
// pair given to hashmap_new also becomes the default for later maps, so the hook test puts malloc
// and free back at the end.
TEST(UniString, CaseInsensitiveCompare) {
    struct Row {
        const char *a, *b;
        // Upper limit on the characters compared: abcX and abcY are equal for 3, and any two
        // strings are equal for 0.
        size_t n;
        int sign;
    } rows[] = {
        {"ABC", "abc", 10, 0}, {"abc", "abd", 10, -1}, {"abd", "abc", 10, 1}, {"abcX", "abcY", 3, 0},
        {"ab", "abc", 10, -1}, {"", "", 5, 0},          {"Zeta", "zeTA", 4, 0}, {"a", "b", 0, 0},
    };
    for (const Row &r : rows) {
        int got = uni_strncasecmp(r.a, r.b, r.n);
        // Reduces the result to -1, 0 or 1, so that the table checks only its sign.
        EXPECT_EQ((got > 0) - (got < 0), r.sign) << r.a << " / " << r.b;
    }
    EXPECT_EQ(uni_strncasecmp("abc", "abd", 10), -1);
    const char *same = "Same";
    // The limit of 100 is far beyond the text, so the comparison has to stop at the terminator.
    EXPECT_EQ(uni_strncasecmp(same, same, 100), 0);
}

TEST(UniString, StrcmpGivesMinusOneZeroOne) {
    EXPECT_EQ(uni_strcmp("a", "b"), -1);
    EXPECT_EQ(uni_strcmp("b", "a"), 1);
    EXPECT_EQ(uni_strcmp("abc", "abc"), 0);
    EXPECT_EQ(uni_strcmp("abc", "abcd"), -1);
}

TEST(UniString, HexHelpers) {
    const char *in = "0123456789abcdefABCDEFgz";
    const uint8_t want[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15, 0, 0};
    // want holds one byte per character, so its size is also the count of 24. The last two, g and
    // z, are not hex digits and give 0, the same as the digit 0.
    for (size_t i = 0; i < sizeof want; ++i) EXPECT_EQ(uni_hex_char_value(in[i]), want[i]) << in[i];
    const uint8_t bytes[] = {0x00, 0x1f, 0xab, 0xff};
    // Two characters for each of four bytes plus the terminator make 9. The fill with x exposes a
    // missing terminator.
    char out[9];
    memset(out, 'x', sizeof out);
    uni_hex2str(out, bytes, 4);
    EXPECT_STREQ(out, "001FABFF");
    uni_hex2str(out, bytes, 0);
    EXPECT_STREQ(out, "");
}

TEST(UniString, StrrchrPosBounds) {
    struct Row {
        const char *text;
        // Steps back from the last character before the search runs leftwards. In a/b/c, 0 starts
        // at index 4 and finds the slash at 3, while 2 starts at index 2 and finds the one at 1. A
        // distance outside the text gives -1, a character not found -2.
        int distance;
        char c;
        int want;
    } rows[] = {
        {"a/b/c", 0, '/', 3}, {"a/b/c", 2, '/', 1}, {"a/b/c", 4, 'a', 0}, {"a/b/c", 5, '/', -1},
        {"a/b/c", -1, '/', -1}, {"abc", 0, '/', -2}, {"", 0, 'a', -1},    {"abc/", 0, '/', 3},
    };
    for (const Row &r : rows) EXPECT_EQ(uni_strrchr_pos(r.text, r.distance, r.c), r.want) << r.text << r.distance;
    EXPECT_EQ(uni_strrchr_pos(nullptr, 0, 'a'), -1);
}

TEST(UniString, StrdupCopies) {
    char *p = uni_strdup("hello");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "hello");
    // The copy belongs to the caller and is released with Free, not with the C library's free.
    Free(p);
    EXPECT_EQ(uni_strdup(nullptr), nullptr);
}

TEST(UniString, Ipv4TextCheck) {
    // The rows test the shape of the text, not whether it is a real address: one to six groups of
    // digits pass, with eight digits in a group accepted and nine refused. Overall length counts
    // too: 16 characters pass, while 21 fail even with only four short groups.
    struct Row {
        const char *text;
        int want;
    } rows[] = {
        {"192.168.1.1", 1},   {"1.2.3.4.5.6", 1},          {"1", 1},          {"12345678.1", 1},
        {"1..2", 0},          {".1.2", 0},                 {"1.2.", 0},       {"123456789.1", 0},
        {"", 0},              {"1.2.3.4.5.6.7", 0},        {"1.2.3.a", 0},    {"1.2.3.4 ", 0},
        {"1.1.1.1.1.111111", 1}, {"11111.11111.11111.111", 0},
    };
    for (const Row &r : rows) EXPECT_EQ(uni_is_ipv4_str(r.text), r.want) << r.text;
    EXPECT_EQ(uni_is_ipv4_str(nullptr), 0);
}

// Hash values computed independently (a Python model of the CRC table step
// and the mixing shifts).
TEST(UniHashmap, HashMatchesModel) {
    struct Row {
        const char *key;
        uint32_t h;
    } rows[] = {{"", 0x0}, {"a", 0x415fde28}, {"devId", 0x27a4c56f}, {"123456789", 0x6e9f72c0}, {"gw_bi", 0xbb0b797d}};
    for (const Row &r : rows) EXPECT_EQ(hashmap_hash(r.key), r.h) << r.key;
}

TEST(UniHashmap, SingleBucketPutGetRemove) {
    // With a single bucket all keys share one chain, so finding the right one depends on comparing
    // keys, not on the hash.
    hashmap *m = hashmap_new(1, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    int v1 = 1, v2 = 2, v3 = 3;
    // Starts non-null to show that a miss resets it to null.
    void *out = &v3;
    EXPECT_EQ(hashmap_get(m, "k", &out), -2);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(hashmap_put(m, "k", &v1), 0);
    EXPECT_EQ(hashmap_put(m, "k", &v2), 0);
    EXPECT_EQ(hashmap_put(m, "other", &v3), 0);
    // A second put under the same key adds an entry instead of replacing the first, so three puts
    // count as three.
    EXPECT_EQ(hashmap_count(m), 3u);
    EXPECT_EQ(hashmap_get(m, "k", &out), 0);
    EXPECT_EQ(out, &v2);  // the newest is found first
    // A key that is a prefix of a stored one is a different key.
    EXPECT_EQ(hashmap_get(m, "othe", &out), -2);
    // Remove with a value picks that entry.
    EXPECT_EQ(hashmap_remove(m, "k", &v1), 0);
    EXPECT_EQ(hashmap_get(m, "k", &out), 0);
    EXPECT_EQ(out, &v2);
    EXPECT_EQ(hashmap_remove(m, "k", &v1), -2);
    // Remove without a value takes the first match.
    EXPECT_EQ(hashmap_remove(m, "k", nullptr), 0);
    EXPECT_EQ(hashmap_get(m, "k", &out), -2);
    // An absent key leaves the bucket's other keys.
    EXPECT_EQ(hashmap_remove(m, "absent", nullptr), -2);
    EXPECT_EQ(hashmap_get(m, "other", &out), 0);
    EXPECT_EQ(out, &v3);
    EXPECT_EQ(hashmap_count(m), 1u);
    hashmap_free(m);  // frees the remaining entry (ASan checks for leaks)
}

TEST(UniHashmap, ManyKeysManyBuckets) {
    // 200 keys in 7 buckets force at least one bucket to hold 29 or more.
    hashmap *m = hashmap_new(7, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    std::vector<std::string> keys;
    for (int i = 0; i < 200; ++i) keys.push_back("key" + std::to_string(i));
    // The stored values are addresses of vector elements, so the vector must not grow after this
    // point.
    for (auto &k : keys) ASSERT_EQ(hashmap_put(m, k.c_str(), &k), 0);
    for (auto &k : keys) {
        void *out = nullptr;
        ASSERT_EQ(hashmap_get(m, k.c_str(), &out), 0);
        EXPECT_EQ(out, &k);
    }
    for (size_t i = 0; i < keys.size(); i += 2) EXPECT_EQ(hashmap_remove(m, keys[i].c_str(), nullptr), 0);
    for (size_t i = 0; i < keys.size(); ++i) {
        void *out = nullptr;
        EXPECT_EQ(hashmap_get(m, keys[i].c_str(), &out), i % 2 == 0 ? -2 : 0);
    }
    hashmap_free(m);
}

int g_hook_allocs = 0;
int g_hook_frees = 0;
void *count_alloc(size_t n) {
    ++g_hook_allocs;
    return malloc(n);
}
void count_free(void *p) {
    ++g_hook_frees;
    free(p);
}

TEST(UniHashmap, EachMapKeepsTheHooksItWasMadeWith) {
    // Zero buckets are refused, and so is an allocator without its matching free.
    EXPECT_EQ(hashmap_new(0, nullptr, nullptr), nullptr);
    EXPECT_EQ(hashmap_new(4, count_alloc, nullptr), nullptr);
    hashmap *plain = hashmap_new(4, nullptr, nullptr);
    ASSERT_NE(plain, nullptr);
    hashmap *hooked = hashmap_new(4, count_alloc, count_free);
    ASSERT_NE(hooked, nullptr);
    int allocs = g_hook_allocs;
    // Creating the hooked map took two allocations; neither the refused calls nor the plain map
    // touched the counter.
    EXPECT_EQ(allocs, 2);
    // Lives on the stack, which works because the map frees its own entries but not the values
    // they point to.
    int v = 0;
    hashmap_put(hooked, "a", &v);
    EXPECT_EQ(g_hook_allocs, 3);
    // The map made before the hooks keeps using the system pair.
    hashmap_put(plain, "a", &v);
    hashmap_free(plain);
    EXPECT_EQ(g_hook_allocs, 3);
    EXPECT_EQ(g_hook_frees, 0);
    hashmap_free(hooked);
    // Three frees balance the two allocations for the map and the one for its entry.
    EXPECT_EQ(g_hook_frees, 3);
    // Maps made from now on use the hooks given last.
    hashmap *later = hashmap_new(2, nullptr, nullptr);
    // No hooks were passed, yet the count goes from 3 to 5: the map took over the last pair given.
    EXPECT_EQ(g_hook_allocs, 5);
    hashmap_free(later);
    // Back to the system pair for the other tests.
    hashmap_free(hashmap_new(1, malloc, free));
}

}  // namespace
