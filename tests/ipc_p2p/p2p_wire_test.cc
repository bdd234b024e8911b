// The phone's records on channel 0: login and command header, byte-exact
// little-endian, with the login digest against md5sum.
#include "kova_ipc_p2p_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns pairs of hex digits into bytes. The `i + 1 < h.size()` bound skips a trailing odd digit
// and copes with an empty string, and std::stoul throws if a pair does not start with a hex digit.
std::vector<uint8_t> hex(const std::string &h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

TEST(P2pWire, HeaderBytesAreLittleEndianInTableOrder) {
    // The adjacent literals join into 40 digits, so 20 bytes: three 4-byte fields, two 2-byte ones
    // and a 4-byte length. Read low byte first, 0a00 is 10 and ec000000 is 236.
    const std::vector<uint8_t> wire = hex("78563412" "04030201" "01000000" "0a00" "0200" "ec000000");
    P2pCmdHeader h{};
    ASSERT_EQ(p2p_cmd_header_decode(wire.data(), wire.size(), &h), 0);
    EXPECT_EQ(h.mark, P2P_WIRE_MARK);
    EXPECT_EQ(h.req_id, 0x01020304u);
    EXPECT_EQ(h.answer, 1u);
    EXPECT_EQ(h.cmd, 10);
    EXPECT_EQ(h.sub_cmd, 2);
    EXPECT_EQ(h.body_len, 236u);
    uint8_t out[P2P_CMD_HEADER_LEN];
    ASSERT_EQ(p2p_cmd_header_encode(&h, out), 0);
    // Encoding the decoded header must give back the same bytes, so a field swapped in only one
    // direction shows up here.
    EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), wire);
}

TEST(P2pWire, LoginRoundTripKeepsFieldsAndTerminatesTexts) {
    P2pLoginRecord r{};
    r.mark = P2P_WIRE_MARK;
    std::strcpy(r.user, "admin");
    std::strcpy(r.digest, "74c275e2248e60e8920b7ca7fbee3934");
    uint8_t wire[P2P_LOGIN_RECORD_LEN];
    ASSERT_EQ(p2p_login_encode(&r, wire), 0);
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + 4), hex("78563412"));
    // The user text starts at byte 8 and has 32 bytes, which puts the digest at 40; its 64 bytes
    // end the record at 104.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(wire + 8)), "admin");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(wire + 40)), r.digest);
    // Unterminated fields from a phone stay inside their records.
    std::memset(wire + 8, 'u', 32);
    // Both fields are now full with no zero byte, so the decoder has to give up the last character
    // of each for the terminator: 31 of 32 and 63 of 64 remain.
    std::memset(wire + 40, 'd', 64);
    P2pLoginRecord back{};
    ASSERT_EQ(p2p_login_decode(wire, sizeof wire, &back), 0);
    EXPECT_EQ(std::string(back.user), std::string(31, 'u'));
    EXPECT_EQ(std::string(back.digest), std::string(63, 'd'));
}

TEST(P2pWire, ShortOrNullInputIsRefused) {
    uint8_t buf[P2P_LOGIN_RECORD_LEN] = {};
    P2pLoginRecord r{};
    P2pCmdHeader h{};
    // The calls run while the table is being initialised; the loop below only compares their
    // results. The short lengths are one byte under the full 104 and 20.
    struct Row {
        const char *name;
        int got;
    } rows[] = {
        {"login 103 bytes", p2p_login_decode(buf, 103, &r)},
        {"login null input", p2p_login_decode(nullptr, 104, &r)},
        {"login null record", p2p_login_decode(buf, 104, nullptr)},
        {"header 19 bytes", p2p_cmd_header_decode(buf, 19, &h)},
        {"header null input", p2p_cmd_header_decode(nullptr, 20, &h)},
        {"encode null header", p2p_cmd_header_encode(nullptr, buf)},
        {"encode null login", p2p_login_encode(nullptr, buf)},
    };
    for (const Row &row : rows) EXPECT_EQ(row.got, -1) << row.name;
}

TEST(P2pWire, DigestIsLowerCaseMd5OfPasswordBarsAndLocalKey) {
    struct {
        const char *pw, *lk, *want;
    } rows[] = {
        {"ad1a2b3c", "0123456789abcdef", "74c275e2248e60e8920b7ca7fbee3934"},
        {"", "", "7d010443693eec253a121e2aa2ba177c"},
    };
    for (const auto &row : rows) {
        // 32 hex digits plus the terminating zero that EXPECT_STREQ relies on.
        char d[33];
        p2p_login_digest(row.pw, row.lk, d);
        EXPECT_STREQ(d, row.want) << row.pw;
    }
}

}  // namespace
