// The Wi-Fi credential sender: its group coding, and whole transmissions
// on the fake clock, decoded back from the host board's datagram log by a
// listener written from the address coding alone.
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "platform_test_util.h"
#include "sys_timer.h"
#include "thing_config.h"
#include "thing_config_key.h"
#include "thing_config_test_hooks.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <array>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Group = std::array<uint8_t, 3>;

// Runs the encoder into a local buffer and copies out the n groups it reports. A negative result
// makes the copy loop run zero times, so a refusal reaches the tests as an empty vector.
std::vector<Group> encode(uint8_t type, const std::string &d, uint32_t crc, uint32_t max = TC_GROUP_MAX) {
    // Must hold at least max groups, since max is the limit handed to the encoder.
    tc_group g[40];
    int n = thing_config_multicast_encode_data(type, reinterpret_cast<const uint8_t *>(d.data()),
                                               static_cast<uint32_t>(d.size()), crc, g, max);
    std::vector<Group> out;
    for (int i = 0; i < n; ++i) out.push_back({g[i].b[0], g[i].b[1], g[i].b[2]});
    return out;
}

// The first byte joins the type bits and the group index, so 0x43 is type bits 0x40 with index 3.
// Group 0 gives the length twice, group 1 the low half of the CRC, group 2 the high half, and the
// data follows in pairs with the later byte first.
TEST(ThingConfigCode, GroupTable) {
    // An SSID of 5 characters: 6 groups, the last one (0, 'e').
    EXPECT_EQ(encode(TC_TP_SSID, "abcde", 0x11223344),
              (std::vector<Group>{{0x40, 5, 5}, {0x41, 0x33, 0x44}, {0x42, 0x11, 0x22}, {0x43, 'b', 'a'},
                                  {0x44, 'd', 'c'}, {0x45, 0, 'e'}}));
    // An empty password: three groups with type bits 0.
    EXPECT_EQ(encode(TC_TP_PASSWD, "", 0), (std::vector<Group>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
    // Type bits 0x20 here. The CRC 0xA1B2C3D4 splits into C3 D4 and then A1 B2, and two characters
    // need a single data group.
    EXPECT_EQ(encode(TC_TP_TOKEN, "ab", 0xA1B2C3D4),
              (std::vector<Group>{{0x20, 2, 2}, {0x21, 0xC3, 0xD4}, {0x22, 0xA1, 0xB2}, {0x23, 'b', 'a'}}));
    // 58 bytes fill the 32 groups exactly; one more does not fit.
    EXPECT_EQ(encode(TC_TP_TOKEN, std::string(58, 't'), 0).size(), 32u);
    // 59 bytes need 30 pairs, and with the three leading groups that makes 33.
    EXPECT_TRUE(encode(TC_TP_TOKEN, std::string(59, 't'), 0).empty());
    // Five characters need 3 + 3 = 6 groups. With room for 5 the field is refused whole, not cut
    // short.
    EXPECT_TRUE(encode(TC_TP_SSID, "abcde", 0, 5).empty());
    tc_group g[4];
    // The type has two bits in the address, so 4 is out of range.
    EXPECT_EQ(thing_config_multicast_encode_data(4, nullptr, 0, 0, g, 4), -2);
    // A null pointer passes with length 0, as an empty field, but not with a length of 3.
    EXPECT_EQ(thing_config_multicast_encode_data(0, nullptr, 3, 0, g, 4), -2);
}

// Breaks one argument rule per call and expects -2 from the start itself, before anything is sent.
TEST(ThingConfigCode, OversizeFieldsAreRefused) {
    EXPECT_EQ(thing_config_start(nullptr, "p", "t", 30), -2);
    EXPECT_EQ(thing_config_start("", "p", "t", 30), -2);
    EXPECT_EQ(thing_config_start("s", "p", nullptr, 30), -2);
    // An SSID has at most 32 bytes in 802.11.
    EXPECT_EQ(thing_config_start(std::string(33, 's').c_str(), "p", "t", 30), -2);
    EXPECT_EQ(thing_config_start("s", std::string(48, 'p').c_str(), "t", 30), -2);
    // The same limit as in the group table: 58 bytes are the longest field that fits.
    EXPECT_EQ(thing_config_start("s", "p", std::string(59, 't').c_str(), 30), -2);
    // The view answers -1 while nothing is being sent, so the refused starts left no transmission
    // behind.
    tc_view v;
    EXPECT_EQ(thing_config_test_view(&v), -1);
}

// ---- A listener: group addresses back to fields ------------------------------------------

struct Decoded {
    std::map<int, std::map<int, Group>> fields;  // type -> index -> group
    int preamble = 0;
    // Groups as they were logged, preamble and repeats included, while fields keeps one group per
    // type and index.
    std::vector<Group> order;
};

Decoded listen(const std::string &log) {
    Decoded d;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        unsigned a, b, c, x, port, len;
        if (std::sscanf(line.c_str(), "%u.%u.%u.%u:%u %u", &x, &a, &b, &c, &port, &len) != 6) {
            ADD_FAILURE() << "bad line " << line;
            continue;
        }
        EXPECT_EQ(x, 226u) << line;
        // A multicast MAC address carries just the low 23 bits of the IP address, so the top bit
        // of this octet would be lost on the air.
        EXPECT_LT(a, 128u) << line;
        EXPECT_EQ(port, 30012u);
        // The payload has a fixed size; the information travels in the address.
        EXPECT_EQ(len, 1u);
        const Group g{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)};
        d.order.push_back(g);
        // Must come before the field decoding: 0x78 would otherwise read as type 3, index 24.
        if (a >= 0x78 && a <= 0x7A) {
            ++d.preamble;
            continue;
        }
        // The sender repeats its fields, so a later copy of a group replaces the earlier one.
        d.fields[(a >> 5) & 3][a & 0x1F] = g;
    }
    return d;
}

// The bytes of a field and whether its CRC (of the plain text) holds.
bool field(const Decoded &d, int type, std::string &data, uint32_t &crc) {
    // Without the three leading groups neither the length nor the CRC is known, so the field
    // counts as not received.
    auto it = d.fields.find(type);
    if (it == d.fields.end() || !it->second.count(0) || !it->second.count(1) || !it->second.count(2)) return false;
    const auto &f = it->second;
    const size_t len = f.at(0)[1];
    // Group 2 holds the high half and group 1 the low half: 11 22 and 33 44 give 0x11223344. The
    // value is handed back for the caller to compare with crc_of().
    crc = static_cast<uint32_t>(f.at(2)[1]) << 24 | f.at(2)[2] << 16 | f.at(1)[1] << 8 | f.at(1)[2];
    data.clear();
    // Pair k sits in group 3 + k. A length of 5 reads groups 3, 4 and 5.
    for (size_t k = 0; 2 * k < len; ++k) {
        if (!f.count(static_cast<int>(3 + k))) return false;
        data.push_back(static_cast<char>(f.at(static_cast<int>(3 + k))[2]));
        // The earlier byte is in the last position, so it was taken first. For an odd length this
        // test drops the filler byte of the final pair.
        if (2 * k + 1 < len) data.push_back(static_cast<char>(f.at(static_cast<int>(3 + k))[1]));
    }
    return true;
}

// CRC-32 (IEEE 802.3), bit by bit.
uint32_t crc_of(const std::string &s) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char ch : s) {
        c ^= ch;
        // The bracket 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Undoes the password cipher, AES-128 in CBC mode with a zero IV. The input must be a multiple of
// 16 bytes; mbedtls refuses other lengths, which leaves out zeroed and the result empty.
std::string decrypt(const std::string &c) {
    uint8_t key[16];
    thing_config_key::get(key);
    std::vector<uint8_t> out(c.size());
    // Cannot be const: the CBC call writes the next chaining value back into it.
    unsigned char iv[16] = {};
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_dec(&aes, key, 128);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, c.size(), iv, reinterpret_cast<const unsigned char *>(c.data()),
                          out.data());
    mbedtls_aes_free(&aes);
    // The text ends at the first zero byte of the padding. strnlen keeps the search inside the
    // buffer when the text fills its blocks.
    return std::string(reinterpret_cast<char *>(out.data()), strnlen(reinterpret_cast<char *>(out.data()), out.size()));
}

class ThingConfig : public testing::Test {
protected:
    static void SetUpTestSuite() {
        platform_test::clock();
        ASSERT_EQ(cmmod_init(), 0);
    }
    // The sender's state outlives a test, so a transmission left running, as in the last case
    // here, would spill into the next one.
    void TearDown() override { thing_config_stop(); }
    // Lets the transmission run: each expiry gets the clock it waits for.
    // Returns the delays the sender asked for.
    std::vector<uint32_t> run(uint32_t max_ticks) {
        std::vector<uint32_t> delays;
        kova_test::FakeClock &c = platform_test::clock();
        for (uint32_t i = 0; i < max_ticks; ++i) {
            tc_view v;
            if (thing_config_test_view(&v) != 0) break;
            // Mirrors the sender's schedule: 10 ms between ticks, but 1000 ms at ticks 500, 1000
            // and so on. Tick 0 is left out of the pauses.
            const uint32_t delay = v.tick > 0 && v.tick % 500 == 0 ? 1000 : 10;
            delays.push_back(delay);
            // Advancing the clock before the timer thread waits on it could lose the wake-up.
            EXPECT_TRUE(c.wait_sleepers(1));
            c.advance_ms(delay);
            // The last tick ends the transmission after the sender's lock is
            // let go: wait for the end itself, not for the counted tick.
            const bool moved = platform_test::wait_until([&] {
                tc_view w;
                // At 30 s the limit is 3000 ticks. A count of 3001 is not accepted as progress,
                // because the transmission is then about to end and the loop has to see it gone.
                return thing_config_test_view(&w) != 0 || (w.tick != v.tick && w.tick <= v.timeout * 100);
            });
            EXPECT_TRUE(moved) << "tick " << v.tick;
            // The timer thread is back asleep before the clock moves again.
            EXPECT_TRUE(platform_test::timer_caught_up());
            EXPECT_TRUE(c.wait_sleepers(1));
            if (!moved) break;
        }
        return delays;
    }

    // Holds the datagram log that listen() reads. TearDown() stops the sender before this member
    // is destroyed.
    kova_test::TempBoardRoot root_;
};

TEST_F(ThingConfig, TransmissionDecodesAndEndsAfterItsTicks) {
    const std::string ssid = "Home-5G", pass = "correct horse battery", token = "AY12345678abcd";
    ASSERT_EQ(thing_config_start(ssid.c_str(), pass.c_str(), token.c_str(), 10), 0);
    tc_view v;
    ASSERT_EQ(thing_config_test_view(&v), 0);
    EXPECT_EQ(v.timeout, 30u) << "raised to 30 s";
    // A second start while one runs changes nothing.
    EXPECT_EQ(thing_config_start("Other", "x", "tok", 60), 0);
    tc_view w;
    ASSERT_EQ(thing_config_test_view(&w), 0);
    EXPECT_EQ(w.timeout, 30u);
    EXPECT_EQ(w.n_ssid, v.n_ssid);

    // The bound lies above the 3001 expected ticks, so the loop ends because the transmission
    // does.
    const std::vector<uint32_t> delays = run(4000);
    EXPECT_EQ(thing_config_test_view(&v), -1) << "stopped by itself";
    // 30 s x 100 restarts, every 500th a 1-s pause; one more datagram ends it.
    EXPECT_EQ(delays.size(), 3001u);
    uint32_t pauses = 0;
    // The index equals the tick the delay was asked for, as the run starts at tick 0. Pauses fall
    // at 500, 1000, 1500, 2000, 2500 and 3000.
    for (size_t i = 0; i < delays.size(); ++i) {
        if (delays[i] == 1000) {
            ++pauses;
            EXPECT_EQ(i % 500, 0u) << i;
        }
    }
    EXPECT_EQ(pauses, 6u);

    const Decoded d = listen(root_.read("/run/datagrams.log"));
    EXPECT_EQ(d.order.size(), 3001u);
    ASSERT_GE(d.order.size(), 61u);
    // Twenty rounds of the three preamble groups.
    for (int i = 0; i < 60; ++i) EXPECT_EQ(d.order[i][0], 0x78 + i % 3) << i;
    EXPECT_EQ(d.order[0], (Group{0x78, 0x59, 0x54}));
    EXPECT_EQ(d.order[1], (Group{0x79, 0x54, 0x53}));
    EXPECT_EQ(d.order[2], (Group{0x7A, 0x31, 0x30}));
    EXPECT_EQ(d.order[60], (Group{0x40, 7, 7})) << "the SSID field follows the preamble";

    std::string got;
    uint32_t crc = 0;
    ASSERT_TRUE(field(d, TC_TP_SSID, got, crc));
    EXPECT_EQ(got, ssid);
    EXPECT_EQ(crc, crc_of(ssid));
    ASSERT_TRUE(field(d, TC_TP_TOKEN, got, crc));
    EXPECT_EQ(got, token);
    EXPECT_EQ(crc, crc_of(token));
    ASSERT_TRUE(field(d, TC_TP_PASSWD, got, crc));
    EXPECT_EQ(got.size(), 32u) << "21 characters: one block and one more";
    EXPECT_NE(got.substr(0, pass.size()), pass) << "the password does not travel in clear";
    const std::string plain = decrypt(got);
    EXPECT_EQ(plain, pass);
    // The CRC covers the password before encryption, so it is checked against the decrypted text.
    EXPECT_EQ(crc, crc_of(plain));
}

TEST_F(ThingConfig, CloudRequestStartsWithTheStoredRouterAndStops) {
    gw_cntl_reset_for_test();
    gw_cntl *g = get_gw_cntl();
    std::strcpy(g->gw_wsm.ssid, "router");
    g->gw_wsm.passwd[0] = 0;
    struct Row {
        const char *json;
        bool running;
    } rows[] = {
        {R"({"data":{"stat":5}})", false},
        {R"({"data":{"stat":"pause","token":"t"}})", false},
        {R"({"data":{"stat":"start","timeout":40}})", false},
        {R"({"data":{"stat":"start","token":"AY1234","timeout":"40"}})", true},
        {R"({"data":{"stat":"stop"}})", false},
        {R"({"data":{"stat":"start","token":"AY1234","timeout":45}})", true},
    };
    // The rows share one sender and their order matters: the stop row needs the start before it,
    // and the last row leaves a transmission for the checks below. The handler returns 0 for
    // ignored requests too, so the view is what tells them apart.
    for (const Row &r : rows) {
        cJSON *root = cJSON_Parse(r.json);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(thing_config_mqc_handle(root), 0) << r.json;
        cJSON_Delete(root);
        tc_view v;
        EXPECT_EQ(thing_config_test_view(&v) == 0, r.running) << r.json;
    }
    tc_view v;
    ASSERT_EQ(thing_config_test_view(&v), 0);
    // Comes from the last row and not the 40 before it, so the stop in between really ended the
    // first transmission.
    EXPECT_EQ(v.timeout, 45u);
    EXPECT_EQ(v.n_ssid, 3 + 3) << "router: 6 characters";
    EXPECT_EQ(v.n_passwd, 3) << "no password: an empty field";
    EXPECT_EQ(thing_config_stop(), 0);
    gw_cntl_reset_for_test();
}

TEST_F(ThingConfig, NewStartResumesThePhaseFromItsFirstGroup) {
    ASSERT_EQ(thing_config_start("a-much-longer-network-name", "", "AY12345678abcd", 30), 0);
    // Into the first field after the preamble.
    run(70);
    // The 26-character SSID has 3 + 13 = 16 groups, so after 60 preamble ticks the counter is well
    // inside the field and above 5.
    tc_view v;
    ASSERT_EQ(thing_config_test_view(&v), 0);
    ASSERT_EQ(v.phase, 1);
    ASSERT_GT(v.cnt, 5u);
    ASSERT_EQ(thing_config_stop(), 0);
    // A short SSID now: the counter must not run past its groups.
    ASSERT_EQ(thing_config_start("ab", "", "AY12345678abcd", 30), 0);
    ASSERT_EQ(thing_config_test_view(&v), 0);
    // The phase survives the stop, so no new preamble is sent. The counter restarts, since "ab"
    // has just 4 groups and the old value lies beyond them.
    EXPECT_EQ(v.phase, 1);
    EXPECT_EQ(v.cnt, 0u);
    run(3);
    const Decoded d = listen(root_.read("/run/datagrams.log"));
    ASSERT_GE(d.order.size(), 3u);
    // The log still holds the first transmission, so the new groups are counted from its end.
    const size_t n = d.order.size();
    EXPECT_EQ(d.order[n - 3], (Group{0x40, 2, 2}));
    EXPECT_EQ(d.order[n - 2][0], 0x41);
    EXPECT_EQ(d.order[n - 1][0], 0x42);
}

}  // namespace
