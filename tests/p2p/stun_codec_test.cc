// STUN codec: RFC 5769 vectors, decoder refusals, encoder layout, transaction
// ids, transport-address helpers and the error texts.
#include <gtest/gtest.h>
#include <mbedtls/md5.h>

#include <cstring>
#include <string>
#include <vector>

#include "kova_p2p_errno.h"
#include "kova_stun_message.h"
#include "kova_stun_session.h"
#include "stun_vectors.h"
#include "test_bytes.h"

using kova_test::hex;
using kova_test::unhex;

namespace {

using Bytes = std::vector<uint8_t>;

// Owns one message made by create, create_response or decode, whose out parameter is given the
// address of m. The destructor also runs when a failed ASSERT returns early, and with m still null
// after a refused decode, so destroy has to accept null. Do not copy a MsgPtr: both copies would
// hold the same raw pointer and destroy the message twice.
struct MsgPtr {
    kova_p2p_stun_msg *m = nullptr;
    ~MsgPtr() { kova_p2p_stun_msg_destroy(m); }
};

// The long-term credential key of STUN: the 16-byte MD5 digest of "username:realm:password", so
// the caller passes the three parts already joined with colons.
Bytes md5_key(const std::string &text) {
    Bytes k(16);
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(text.data()), text.size(), k.data());
    return k;
}

// Picks the HMAC key for a vector. A long-term vector needs the MD5 of its joined credentials,
// while the short-term ones use the bytes of the shared password directly, with no hashing. The
// escaped username is UTF-8, and the colon after its last escape also ends that escape, since a
// hex escape takes in every hex digit that follows it.
Bytes vector_key(const kova_test::Rfc5769Vector &v) {
    // The password of 2.4 is given after SASLprep.
    if (v.long_term) return md5_key("\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9:example.org:TheMatrIX");
    return kova_test::bytes(kova_test::kRfc5769Password);
}

std::string str_attr(const kova_p2p_stun_msg *m, uint16_t type) {
    auto *a = reinterpret_cast<const kova_p2p_stun_string_attr *>(kova_p2p_stun_msg_find_attr(m, type, 0));
    return a ? std::string(a->value.ptr, a->value.len) : std::string("<none>");
}

std::string addr_text(const kova_p2p_sockaddr &a) {
    char b[80];
    return kova_p2p_sockaddr_print(&a, b, sizeof b, KOVA_P2P_SOCKADDR_WITH_PORT | KOVA_P2P_SOCKADDR_V6_BRACKETS);
}

// Message integrity of a decoded vector, whatever its class.
int verify_integrity(const Bytes &pkt, const kova_p2p_stun_msg *m, const Bytes &key) {
    // The request check also compares USERNAME with an expected name. Passing the message's own
    // name makes that comparison hold, so the result depends on the HMAC alone. Both branches give
    // 0 on a match and 401 on a wrong HMAC.
    if (KOVA_P2P_STUN_IS_REQUEST(m->type)) {
        std::string user = str_attr(m, KOVA_P2P_STUN_ATTR_USERNAME);
        return kova_p2p_stun_auth_check_request(pkt.data(), (uint32_t)pkt.size(), m, user.c_str(), key.data(),
                                                (uint32_t)key.size());
    }
    return kova_p2p_stun_authenticate_response(pkt.data(), (uint32_t)pkt.size(), m, key.data(), (uint32_t)key.size());
}

TEST(StunCodec, Rfc5769VectorsDecodeAndVerify) {
    // Indexed by the position of the vector in kRfc5769, so the order must stay the same as in
    // that table. The null entries stand for the two requests, which have no mapped address to
    // compare.
    const char *mapped[] = {nullptr, "192.0.2.1:32853", "[2001:db8:1234:5678:11:2233:4455:6677]:32853", nullptr};
    int i = 0;
    for (const auto &v : kova_test::kRfc5769) {
        SCOPED_TRACE(v.section);
        Bytes pkt = unhex(v.hex);
        EXPECT_EQ(0, kova_p2p_stun_msg_check(pkt.data(), (uint32_t)pkt.size(), 3));
        MsgPtr m;
        uint32_t parsed = 0;
        ASSERT_EQ(0, kova_p2p_stun_msg_decode(pkt.data(), (uint32_t)pkt.size(), 3, &m.m, &parsed, nullptr));
        // The decoder reports how many bytes it consumed, which must be the whole packet here.
        EXPECT_EQ(pkt.size(), parsed);
        EXPECT_EQ(v.has_fingerprint, kova_p2p_stun_msg_find_attr(m.m, KOVA_P2P_STUN_ATTR_FINGERPRINT, 0) != nullptr);
        EXPECT_EQ(0, verify_integrity(pkt, m.m, vector_key(v)));
        auto *x = reinterpret_cast<const kova_p2p_stun_sockaddr_attr *>(
            kova_p2p_stun_msg_find_attr(m.m, KOVA_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 0));
        if (mapped[i]) {
            ASSERT_NE(nullptr, x);
            // The text is the plain address, so the decoder has to undo the XOR with the magic and
            // the transaction id. xor_flag then records that the attribute was of the XOR form on
            // the wire.
            EXPECT_EQ(mapped[i], addr_text(x->sockaddr));
            EXPECT_EQ(1, x->xor_flag);
        }
        // Advances for vectors without a mapped address too, otherwise the later ones would be
        // compared with the wrong entry.
        ++i;
    }
}

TEST(StunCodec, Rfc5769AttributeValues) {
    Bytes p1 = unhex(kova_test::kRfc5769[0].hex);
    MsgPtr m;
    ASSERT_EQ(0, kova_p2p_stun_msg_decode(p1.data(), (uint32_t)p1.size(), 3, &m.m, nullptr, nullptr));
    EXPECT_EQ("STUN test client", str_attr(m.m, KOVA_P2P_STUN_ATTR_SOFTWARE));
    EXPECT_EQ("evtj:h6vY", str_attr(m.m, KOVA_P2P_STUN_ATTR_USERNAME));
    auto *pr = reinterpret_cast<kova_p2p_stun_uint_attr *>(kova_p2p_stun_msg_find_attr(m.m, KOVA_P2P_STUN_ATTR_PRIORITY, 0));
    ASSERT_NE(nullptr, pr);
    EXPECT_EQ(0x6e0001ffu, pr->value);
    // The value spans two 32-bit words, so this fails if the halves are swapped or one of them is
    // cut off.
    EXPECT_EQ(0x932ff9b151263b36ull,
              kova_p2p_stun_get_uint64_value(kova_p2p_stun_msg_find_attr(m.m, KOVA_P2P_STUN_ATTR_ICE_CONTROLLED, 0)));
    Bytes p4 = unhex(kova_test::kRfc5769[3].hex);
    MsgPtr m4;
    ASSERT_EQ(0, kova_p2p_stun_msg_decode(p4.data(), (uint32_t)p4.size(), 3, &m4.m, nullptr, nullptr));
    EXPECT_EQ("f//499k954d6OL34oL9FSTvy64sA", str_attr(m4.m, KOVA_P2P_STUN_ATTR_NONCE));
    EXPECT_EQ("example.org", str_attr(m4.m, KOVA_P2P_STUN_ATTR_REALM));
}

// Changes one bit in each vector and expects both protections to notice it: the FINGERPRINT where
// there is one, and the message integrity in every case.
TEST(StunCodec, OneBitFlipFails) {
    for (const auto &v : kova_test::kRfc5769) {
        SCOPED_TRACE(v.section);
        Bytes pkt = unhex(v.hex);
        // The header takes 20 bytes and the attribute header 4, so values start at offset 24 and
        // this is the third byte of the first value. The lengths stay intact, so the packet still
        // parses and only the checksums can fail.
        pkt[26] ^= 0x04;  // inside the first attribute's value
        if (v.has_fingerprint) {
            EXPECT_EQ(KOVA_P2P_ESTUNFINGERPRINT, kova_p2p_stun_msg_check(pkt.data(), (uint32_t)pkt.size(), 3));
            MsgPtr m;
            EXPECT_EQ(KOVA_P2P_ESTUNFINGERPRINT,
                      kova_p2p_stun_msg_decode(pkt.data(), (uint32_t)pkt.size(), 3, &m.m, nullptr, nullptr));
        }
        MsgPtr m;
        // With options 0 the decoder does not reject the wrong fingerprint, unlike the call with 3
        // above. That yields a message on which the integrity check can run by itself.
        ASSERT_EQ(0, kova_p2p_stun_msg_decode(pkt.data(), (uint32_t)pkt.size(), 0, &m.m, nullptr, nullptr));
        // For a request, the username is read back from the altered packet, so a changed USERNAME
        // still matches itself and the 401 comes from the HMAC.
        EXPECT_EQ(401, verify_integrity(pkt, m.m, vector_key(v)));
    }
}

// ---- decoder refusals ----

struct Attr {
    uint16_t type;
    Bytes value;
    int len_field = -1;  // -1: the value's length
};

// Assembles a raw packet without the encoder, so malformed input can be made. Attribute lengths
// leave out the zero padding, but the header length counts it: a 3-byte value gives length 3, one
// pad byte and a header length of 8. The extra bytes go at the end and are counted in the header
// length as well.
Bytes build(uint16_t type, const std::vector<Attr> &attrs, uint32_t magic = KOVA_P2P_STUN_MAGIC, int extra = 0) {
    Bytes b(20);
    b[0] = uint8_t(type >> 8);
    b[1] = uint8_t(type);
    b[4] = uint8_t(magic >> 24);
    b[5] = uint8_t(magic >> 16);
    b[6] = uint8_t(magic >> 8);
    b[7] = uint8_t(magic);
    // A fixed transaction id in bytes 8 to 19, which the decoder test later compares with the id
    // in the answer.
    memcpy(&b[8], "AVOKtesttest", 12);
    for (const auto &a : attrs) {
        uint16_t l = uint16_t(a.len_field >= 0 ? a.len_field : (int)a.value.size());
        b.push_back(uint8_t(a.type >> 8));
        b.push_back(uint8_t(a.type));
        b.push_back(uint8_t(l >> 8));
        b.push_back(uint8_t(l));
        b.insert(b.end(), a.value.begin(), a.value.end());
        while (b.size() % 4) b.push_back(0);
    }
    for (int i = 0; i < extra; ++i) b.push_back(0);
    // Taken last, once attributes, padding and extra bytes are in place; the 20 header bytes do
    // not count.
    uint16_t l = uint16_t(b.size() - 20);
    b[2] = uint8_t(l >> 8);
    b[3] = uint8_t(l);
    return b;
}

// Network byte order, written out by shifts so that the result does not depend on the host.
Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

struct DecodeRow {
    const char *name;
    Bytes pkt;
    int want;           // decode result
    uint32_t answer;    // ERROR-CODE of the answer built for a request, 0 none
};

// Each row must be refused with its code and give no message. Where the bad packet is a request
// with a usable header, the decoder also builds an error response, which is checked field by field
// and then encoded.
TEST(StunCodec, DecoderTable) {
    std::vector<Attr> many;
    // One more than the 32 attributes a message can hold; every one is valid alone, so only the
    // count can cause the refusal.
    for (int i = 0; i < 33; ++i) many.push_back({KOVA_P2P_STUN_ATTR_PRIORITY, u32(i)});
    Bytes short_len = build(1, {});
    // The header length matches the two bytes added below, so the packet is refused only because 2
    // is not a multiple of 4.
    short_len[3] = 2;
    short_len.insert(short_len.end(), {0, 0});
    // Ends up as 20 + 8 + 2 = 30 bytes with a header length of 10, again consistent with the
    // packet size but not a multiple of 4.
    Bytes trailing = build(1, {{KOVA_P2P_STUN_ATTR_PRIORITY, u32(1)}}, KOVA_P2P_STUN_MAGIC, 0);
    trailing.insert(trailing.end(), {0, 0});
    trailing[3] = uint8_t(trailing.size() - 20);
    Bytes header_long = build(1, {});
    header_long[3] = 8;  // says 8 bytes follow, none do
    // The answer column is 0 for two reasons: responses (0x0111, 0x0101) are never answered with
    // an error, and a packet whose length is wrong gets no answer even when its type is a request.
    // For an unknown mandatory attribute the decoder returns the STUN code 420 itself, in place of
    // a library error.
    std::vector<DecodeRow> rows = {
        {"unknown below 0x8000", build(1, {{0x0033, u32(0)}}), 420, 420},
        {"33rd attribute", build(1, many), KOVA_P2P_ESTUNTOOMANYATTR, 500},
        {"attribute overruns", build(1, {{KOVA_P2P_STUN_ATTR_PRIORITY, u32(1), 12}}), KOVA_P2P_ESTUNINATTRLEN, 400},
        {"32-bit of 3 bytes", build(1, {{KOVA_P2P_STUN_ATTR_PRIORITY, {1, 2, 3}}}), KOVA_P2P_ESTUNINATTRLEN, 400},
        {"address length 7", build(1, {{KOVA_P2P_STUN_ATTR_MAPPED_ADDR, {0, 1, 0, 1, 1, 2, 3}}}), KOVA_P2P_ESTUNINATTRLEN, 400},
        {"address family 3", build(1, {{KOVA_P2P_STUN_ATTR_MAPPED_ADDR, {0, 3, 0, 1, 1, 2, 3, 4}}}), KOVA_P2P_EINVAF, 400},
        {"IPv6 address of 8 bytes", build(1, {{KOVA_P2P_STUN_ATTR_XOR_MAPPED_ADDR, {0, 2, 0, 1, 1, 2, 3, 4}}}), KOVA_P2P_ESTUNINATTRLEN, 400},
        {"error code below 4 bytes", build(0x0111, {{KOVA_P2P_STUN_ATTR_ERROR_CODE, {0, 0, 4}}}), KOVA_P2P_ESTUNINATTRLEN, 0},
        {"error number above 99", build(0x0111, {{KOVA_P2P_STUN_ATTR_ERROR_CODE, {0, 0, 4, 120}}}), KOVA_P2P_EINSTUNMSG, 0},
        {"USERNAME of 600 bytes", build(1, {{KOVA_P2P_STUN_ATTR_USERNAME, Bytes(600, 'u')}}), KOVA_P2P_ESTUNINATTRLEN, 400},
        {"NONCE of 800 bytes", build(1, {{KOVA_P2P_STUN_ATTR_NONCE, Bytes(800, 'n')}}), KOVA_P2P_ESTUNINATTRLEN, 400},
        {"MESSAGE-INTEGRITY of 16", build(1, {{KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY, Bytes(16)}}), KOVA_P2P_ESTUNINATTRLEN, 400},
        {"USE-CANDIDATE with a value", build(1, {{KOVA_P2P_STUN_ATTR_USE_CANDIDATE, u32(0)}}), KOVA_P2P_ESTUNINATTRLEN, 400},
        {"UNKNOWN-ATTRIBUTES odd", build(0x0111, {{KOVA_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES, {0, 1, 0}}}), KOVA_P2P_ESTUNINATTRLEN, 0},
        {"length 2", short_len, KOVA_P2P_EINSTUNMSGLEN, 0},
        {"trailing bytes", trailing, KOVA_P2P_EINSTUNMSGLEN, 0},
        {"header longer than packet", header_long, KOVA_P2P_EINSTUNMSGLEN, 0},
        {"below 20 bytes", Bytes(19), KOVA_P2P_EINSTUNMSGLEN, 0},
        {"unknown in a response", build(0x0101, {{0x0033, u32(0)}}), 420, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        MsgPtr m, e;
        EXPECT_EQ(r.want, kova_p2p_stun_msg_decode(r.pkt.data(), (uint32_t)r.pkt.size(), 0, &m.m, nullptr, &e.m));
        // A refused packet must not hand back a partly filled message.
        EXPECT_EQ(nullptr, m.m);
        if (!r.answer) {
            EXPECT_EQ(nullptr, e.m);
            continue;
        }
        ASSERT_NE(nullptr, e.m);
        // 0x0111 is the Binding method with the error response class, matching the Binding
        // requests (type 1) in these rows.
        EXPECT_EQ(0x0111, e.m->type);
        // The sender pairs an answer with its request by this id, so it must be copied unchanged
        // from the refused packet.
        EXPECT_EQ(0, memcmp(e.m->tsx_id, r.pkt.data() + 8, 12));
        auto *ec = reinterpret_cast<kova_p2p_stun_errcode_attr *>(kova_p2p_stun_msg_find_attr(e.m, KOVA_P2P_STUN_ATTR_ERROR_CODE, 0));
        ASSERT_NE(nullptr, ec);
        EXPECT_EQ(r.answer, ec->err_code);
        // A 420 answer has to name the attribute that was not understood, here the single type
        // 0x0033.
        if (r.answer == 420) {
            auto *u = reinterpret_cast<kova_p2p_stun_unknown_attr *>(
                kova_p2p_stun_msg_find_attr(e.m, KOVA_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES, 0));
            ASSERT_NE(nullptr, u);
            ASSERT_EQ(1, u->count);
            EXPECT_EQ(0x0033, u->types[0]);
        }
        // The answer encodes.
        uint8_t buf[1500];
        uint32_t n = sizeof buf;
        // Encoding without a key succeeds, so the answer cannot contain MESSAGE-INTEGRITY, which
        // would give KOVA_P2P_ENOKEY.
        EXPECT_EQ(0, kova_p2p_stun_msg_encode(e.m, buf, &n, 0, nullptr, 0));
    }
}

// Unusual input that must decode. The meaning of value depends on the type: the number for
// EVEN-PORT, the byte length for 0x8020 and NONCE, and the full code for ERROR-CODE.
TEST(StunCodec, AcceptedOddities) {
    struct Row {
        const char *name;
        Bytes pkt;
        uint16_t type;
        uint64_t value;
    };
    // The class byte 0xF4 keeps just its low three bits, 4, so with number 1 the code is 4 * 100 +
    // 1 = 401. EVEN-PORT is stored as read: one byte gives 0x80 and four give 0x80000000, so users
    // of the value must allow for both. An unknown type from 0x8000 up is optional and is kept as
    // binary data, where 0x0033 would be refused.
    std::vector<Row> rows = {
        {"EVEN-PORT of one byte", build(3, {{KOVA_P2P_STUN_ATTR_EVEN_PORT, {0x80}}}), KOVA_P2P_STUN_ATTR_EVEN_PORT, 0x80},
        {"EVEN-PORT of four", build(3, {{KOVA_P2P_STUN_ATTR_EVEN_PORT, u32(0x80000000)}}), KOVA_P2P_STUN_ATTR_EVEN_PORT, 0x80000000u},
        {"optional unknown kept", build(1, {{0x8020, u32(7)}}), 0x8020, 4},
        {"error class from its low bits", build(0x0111, {{KOVA_P2P_STUN_ATTR_ERROR_CODE, {0, 0, 0xF4, 1, 'x'}}}), KOVA_P2P_STUN_ATTR_ERROR_CODE, 401},
        {"NONCE of 700 bytes", build(1, {{KOVA_P2P_STUN_ATTR_NONCE, Bytes(700, 'n')}}), KOVA_P2P_STUN_ATTR_NONCE, 700},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        MsgPtr m;
        ASSERT_EQ(0, kova_p2p_stun_msg_decode(r.pkt.data(), (uint32_t)r.pkt.size(), 0, &m.m, nullptr, nullptr));
        kova_p2p_stun_attr_hdr *a = kova_p2p_stun_msg_find_attr(m.m, r.type, 0);
        ASSERT_NE(nullptr, a);
        uint64_t got = 0;
        // The structure behind the common header differs by type, so each cast must agree with how
        // the decoder stores that type.
        if (r.type == KOVA_P2P_STUN_ATTR_EVEN_PORT) got = reinterpret_cast<kova_p2p_stun_uint_attr *>(a)->value;
        else if (r.type == 0x8020) got = reinterpret_cast<kova_p2p_stun_binary_attr *>(a)->length;
        else if (r.type == KOVA_P2P_STUN_ATTR_ERROR_CODE) got = reinterpret_cast<kova_p2p_stun_errcode_attr *>(a)->err_code;
        else got = reinterpret_cast<kova_p2p_stun_string_attr *>(a)->value.len;
        EXPECT_EQ(r.value, got);
    }
}

TEST(StunCodec, AttributesAfterIntegrityAreIgnored) {
    // A request signed over USERNAME only, with PRIORITY and USE-CANDIDATE
    // appended after MESSAGE-INTEGRITY by someone on the path.
    MsgPtr req;
    ASSERT_EQ(0, kova_p2p_stun_msg_create(KOVA_P2P_STUN_BINDING_REQUEST, KOVA_P2P_STUN_MAGIC, nullptr, &req.m));
    kova_p2p_stun_msg_add_string_attr(req.m, KOVA_P2P_STUN_ATTR_USERNAME, "a:b", 3);
    kova_p2p_stun_msg_add_msgint_attr(req.m);
    uint8_t buf[1500];
    uint32_t n = sizeof buf;
    ASSERT_EQ(0, kova_p2p_stun_msg_encode(req.m, buf, &n, 0, reinterpret_cast<const uint8_t *>("pw"), 2));
    Bytes pkt(buf, buf + n);
    // The sizes 4, 0 and 4 need no padding. Type 0x0033 would make the decoder return 420 if it
    // were looked at, so a successful decode shows that it was skipped.
    for (auto &&v : std::vector<std::pair<uint16_t, Bytes>>{{KOVA_P2P_STUN_ATTR_PRIORITY, u32(5)},
                                                             {KOVA_P2P_STUN_ATTR_USE_CANDIDATE, {}},
                                                             {0x0033, u32(1)}}) {
        pkt.push_back(uint8_t(v.first >> 8));
        pkt.push_back(uint8_t(v.first));
        pkt.push_back(0);
        pkt.push_back(uint8_t(v.second.size()));
        pkt.insert(pkt.end(), v.second.begin(), v.second.end());
    }
    // The header has to cover the added bytes or the length check would refuse the packet.
    // USERNAME takes 8 bytes and MESSAGE-INTEGRITY 24, and the additions take 20, so the length
    // becomes 52 and fits in the low byte.
    pkt[3] = uint8_t(pkt.size() - 20);
    MsgPtr m;
    ASSERT_EQ(0, kova_p2p_stun_msg_decode(pkt.data(), (uint32_t)pkt.size(), 0, &m.m, nullptr, nullptr));
    // USERNAME and MESSAGE-INTEGRITY are what remains.
    EXPECT_EQ(2, m.m->attr_count);
    EXPECT_EQ(nullptr, kova_p2p_stun_msg_find_attr(m.m, KOVA_P2P_STUN_ATTR_PRIORITY, 0));
    EXPECT_EQ(nullptr, kova_p2p_stun_msg_find_attr(m.m, KOVA_P2P_STUN_ATTR_USE_CANDIDATE, 0));
    // The HMAC still matches although the header length was rewritten, because it is computed as
    // if the message ended at MESSAGE-INTEGRITY.
    EXPECT_EQ(0, kova_p2p_stun_auth_check_request(pkt.data(), (uint32_t)pkt.size(), m.m, "a:b",
                                                  reinterpret_cast<const uint8_t *>("pw"), 2));
}

// Starts from a valid response with a FINGERPRINT and spoils one thing per row. Option bit 1
// demands that the packet ends exactly where the header says, and bit 8 skips the fingerprint, so
// 9 combines the two.
TEST(StunCodec, CheckTable) {
    Bytes v = unhex(kova_test::kRfc5769[1].hex);
    Bytes longer = v;
    longer.push_back(0);
    Bytes badtype = v;
    badtype[0] = 2;
    Bytes fp3 = v;
    // FINGERPRINT is the last 8 bytes: type, length and a 4-byte CRC. Offset size - 5 is therefore
    // the low byte of its length.
    fp3[fp3.size() - 5] = 3;  // FINGERPRINT length 3
    Bytes classic = v;
    classic[4] ^= 1;  // another magic: FINGERPRINT not verified
    // Spoils the CRC as well, so the row can pass only if the fingerprint is not verified under
    // another magic.
    classic[30] ^= 1;
    struct Row {
        const char *name;
        Bytes pkt;
        uint32_t options;
        int want;
    } rows[] = {
        {"exact", v, 3, 0},
        {"one byte more, exact", longer, 1, KOVA_P2P_EINSTUNMSGLEN},
        {"one byte more, not exact", longer, 0, 0},
        {"first byte above 1", badtype, 0, KOVA_P2P_EINSTUNMSGTYPE},
        {"FINGERPRINT length 3", fp3, 0, KOVA_P2P_ESTUNINATTRLEN},
        {"classic magic", classic, 3, 0},
        {"fingerprint skipped", [&] { Bytes b = v; b[30] ^= 1; return b; }(), 9, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.want, kova_p2p_stun_msg_check(r.pkt.data(), (uint32_t)r.pkt.size(), r.options));
    }
    EXPECT_EQ(KOVA_P2P_EINSTUNMSG, kova_p2p_stun_msg_check(nullptr, 20, 0));
}

// ---- encoding ----

TEST(StunCodec, SoftwareAndZeroPadding) {
    MsgPtr m;
    ASSERT_EQ(0, kova_p2p_stun_msg_create(KOVA_P2P_STUN_BINDING_REQUEST, KOVA_P2P_STUN_MAGIC, nullptr, &m.m));
    kova_p2p_stun_msg_add_string_attr(m.m, KOVA_P2P_STUN_ATTR_SOFTWARE, KOVA_P2P_STUN_SOFTWARE, 19);
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    kova_p2p_stun_msg_add_binary_attr(m.m, KOVA_P2P_STUN_ATTR_DATA, data, 5);
    kova_p2p_stun_msg_add_errcode_attr(m.m, 438, "Stale");
    const uint16_t types[] = {0x0033};
    kova_p2p_stun_msg_add_unknown_attr(m.m, 1, types);
    kova_p2p_stun_msg_add_string_attr(m.m, KOVA_P2P_STUN_ATTR_USERNAME, "abcde", 5);
    uint8_t buf[1500];
    memset(buf, 0xAA, sizeof buf);
    uint32_t n = sizeof buf;
    ASSERT_EQ(0, kova_p2p_stun_msg_encode(m.m, buf, &n, 0, nullptr, 0));
    std::string h = hex(buf, n);
    EXPECT_NE(std::string::npos, h.find("80220014" + hex(reinterpret_cast<const uint8_t *>(KOVA_P2P_STUN_SOFTWARE), 19) + "00"));
    EXPECT_NE(std::string::npos, h.find("001300050102030405000000"));
    EXPECT_NE(std::string::npos, h.find("0009000900000426" + hex(reinterpret_cast<const uint8_t *>("Stale"), 5) + "000000"));
    EXPECT_NE(std::string::npos, h.find("000a000200330000"));
    EXPECT_NE(std::string::npos, h.find("000600056162636465000000"));
    // Every padding byte is written: none of the buffer's 0xAA filler is left
    // in the attributes (the random transaction id may hold any byte).
    for (uint32_t i = 20; i < n; ++i) EXPECT_NE(0xAA, buf[i]) << "byte " << i;
    // Encoding also stores the body length, without the 20-byte header, in the message.
    EXPECT_EQ(n - 20, m.m->length);
}

// Under a magic other than the standard one, a string's length includes its padding: "abcde" is
// sent with length 8, where the same attribute above had 5.
TEST(StunCodec, ClassicMessagePadsStringLengths) {
    MsgPtr m;
    ASSERT_EQ(0, kova_p2p_stun_msg_create(KOVA_P2P_STUN_BINDING_REQUEST, 0x01020304, nullptr, &m.m));
    kova_p2p_stun_msg_add_string_attr(m.m, KOVA_P2P_STUN_ATTR_USERNAME, "abcde", 5);
    uint8_t buf[100];
    uint32_t n = sizeof buf;
    ASSERT_EQ(0, kova_p2p_stun_msg_encode(m.m, buf, &n, 0, nullptr, 0));
    EXPECT_EQ("000600086162636465000000", hex(buf + 20, n - 20));
}

// PRIORITY comes first in every row, so 28 bytes are in use before the tail. Integrity needs 24
// more, 52 in total, and does not fit in 40; a fingerprint needs 8 more, 36 in total, and does not
// fit in 31. MESSAGE-INTEGRITY may be followed by FINGERPRINT but by nothing else.
TEST(StunCodec, EncodeRefusals) {
    struct Row {
        const char *name;
        std::vector<uint16_t> tail;  // trailing attribute types
        bool key;
        uint32_t cap;
        int want;
    } rows[] = {
        {"integrity and fingerprint", {KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY, KOVA_P2P_STUN_ATTR_FINGERPRINT}, true, 1500, 0},
        {"two integrities", {KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY, KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY}, true, 1500, KOVA_P2P_ESTUNMSGINTPOS},
        {"fingerprint not last", {KOVA_P2P_STUN_ATTR_FINGERPRINT, KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY}, true, 1500, KOVA_P2P_ESTUNFINGERPOS},
        {"attribute after integrity", {KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY, KOVA_P2P_STUN_ATTR_PRIORITY}, true, 1500, KOVA_P2P_EINVAL},
        {"integrity without key", {KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY}, false, 1500, KOVA_P2P_ENOKEY},
        {"no room for integrity", {KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY}, true, 40, KOVA_P2P_ETOOSMALL},
        {"no room for fingerprint", {KOVA_P2P_STUN_ATTR_FINGERPRINT}, true, 31, KOVA_P2P_ETOOSMALL},
        {"header only room", {}, false, 19, KOVA_P2P_ETOOSMALL},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        MsgPtr m;
        ASSERT_EQ(0, kova_p2p_stun_msg_create(KOVA_P2P_STUN_BINDING_REQUEST, KOVA_P2P_STUN_MAGIC, nullptr, &m.m));
        kova_p2p_stun_msg_add_uint_attr(m.m, KOVA_P2P_STUN_ATTR_PRIORITY, 1);
        for (uint16_t t : r.tail) {
            if (t == KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY) kova_p2p_stun_msg_add_msgint_attr(m.m);
            else kova_p2p_stun_msg_add_uint_attr(m.m, t, 0);
        }
        uint8_t buf[1500];
        // In and out parameter: the capacity goes in and, on success, the encoded size comes out.
        uint32_t n = r.cap;
        EXPECT_EQ(r.want, kova_p2p_stun_msg_encode(m.m, buf, &n, 0, r.key ? reinterpret_cast<const uint8_t *>("k") : nullptr,
                                                   r.key ? 1 : 0));
    }
    MsgPtr m;
    ASSERT_EQ(0, kova_p2p_stun_msg_create(1, KOVA_P2P_STUN_MAGIC, nullptr, &m.m));
    uint8_t buf[64];
    uint32_t n = sizeof buf;
    EXPECT_EQ(KOVA_P2P_EINVAL, kova_p2p_stun_msg_encode(m.m, buf, &n, 1, nullptr, 0));
    kova_p2p_sockaddr bad{};
    // The address family is judged when encoding, so the refusal is expected there and not from
    // the add call.
    bad.addr.sa_family = AF_UNIX;
    kova_p2p_stun_msg_add_sockaddr_attr(m.m, KOVA_P2P_STUN_ATTR_MAPPED_ADDR, 0, &bad);
    EXPECT_EQ(KOVA_P2P_EINVAF, kova_p2p_stun_msg_encode(m.m, buf, &n, 0, nullptr, 0));
}

// Encodes a message with one attribute of every kind, decodes it and encodes it again, expecting
// identical bytes. The integrity and fingerprint are computed anew each time, so the same key and
// transaction id are needed for the outputs to agree.
TEST(StunCodec, EveryKindRoundTrips) {
    MsgPtr m;
    ASSERT_EQ(0, kova_p2p_stun_msg_create(KOVA_P2P_STUN_ALLOCATE_REQUEST, KOVA_P2P_STUN_MAGIC, nullptr, &m.m));
    kova_p2p_sockaddr v4, v6;
    kova_p2p_sockaddr_parse(&v4, "198.18.0.7", 3478);
    kova_p2p_sockaddr_parse(&v6, "2001:db8::9", 40000);
    kova_p2p_stun_msg_add_sockaddr_attr(m.m, KOVA_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &v4);
    kova_p2p_stun_msg_add_sockaddr_attr(m.m, KOVA_P2P_STUN_ATTR_XOR_RELAYED_ADDR, 1, &v6);
    kova_p2p_stun_msg_add_sockaddr_attr(m.m, KOVA_P2P_STUN_ATTR_MAPPED_ADDR, 0, &v6);
    kova_p2p_stun_msg_add_uint_attr(m.m, KOVA_P2P_STUN_ATTR_LIFETIME, 600);
    // The upper word has all bits set, so losing or sign-extending half of the value would show.
    kova_p2p_stun_msg_add_uint64_attr(m.m, KOVA_P2P_STUN_ATTR_ICE_CONTROLLING, 0xFFFFFFFF12345678ull);
    kova_p2p_stun_msg_add_string_attr(m.m, KOVA_P2P_STUN_ATTR_REALM, "example.org", 11);
    const uint8_t d[3] = {9, 8, 7};
    kova_p2p_stun_msg_add_binary_attr(m.m, KOVA_P2P_STUN_ATTR_DATA, d, 3);
    kova_p2p_stun_msg_add_binary_attr(m.m, 0x8055, d, 2);
    kova_p2p_stun_msg_add_empty_attr(m.m, KOVA_P2P_STUN_ATTR_DONT_FRAGMENT);
    kova_p2p_stun_msg_add_errcode_attr(m.m, 487, nullptr);
    const uint16_t types[] = {0x0031, 0x0040};
    kova_p2p_stun_msg_add_unknown_attr(m.m, 2, types);
    // These two must be added last and in this order, or the encoder refuses the message.
    kova_p2p_stun_msg_add_msgint_attr(m.m);
    kova_p2p_stun_msg_add_uint_attr(m.m, KOVA_P2P_STUN_ATTR_FINGERPRINT, 0);
    uint8_t buf[1500];
    uint32_t n = sizeof buf;
    ASSERT_EQ(0, kova_p2p_stun_msg_encode(m.m, buf, &n, 0, reinterpret_cast<const uint8_t *>("key"), 3));
    MsgPtr back;
    ASSERT_EQ(0, kova_p2p_stun_msg_decode(buf, n, 3, &back.m, nullptr, nullptr));
    ASSERT_EQ(m.m->attr_count, back.m->attr_count);
    // This is a request, but it has no USERNAME, so the response check is used, which needs
    // nothing but the key.
    EXPECT_EQ(0, kova_p2p_stun_authenticate_response(buf, n, back.m, reinterpret_cast<const uint8_t *>("key"), 3));
    uint8_t again[1500];
    uint32_t n2 = sizeof again;
    ASSERT_EQ(0, kova_p2p_stun_msg_encode(back.m, again, &n2, 0, reinterpret_cast<const uint8_t *>("key"), 3));
    EXPECT_EQ(hex(buf, n), hex(again, n2));
    auto *relayed = reinterpret_cast<kova_p2p_stun_sockaddr_attr *>(kova_p2p_stun_msg_find_attr(back.m, KOVA_P2P_STUN_ATTR_XOR_RELAYED_ADDR, 0));
    EXPECT_EQ("[2001:db8::9]:40000", addr_text(relayed->sockaddr));
    // A clone of every attribute encodes the same.
    MsgPtr copy;
    // Passing the old id keeps a new one from being generated, which would change the header and
    // both checksums.
    ASSERT_EQ(0, kova_p2p_stun_msg_create(back.m->type, back.m->magic, back.m->tsx_id, &copy.m));
    for (uint32_t i = 0; i < back.m->attr_count; ++i) ASSERT_EQ(0, kova_p2p_stun_msg_add_attr2(copy.m, back.m->attr[i]));
    // The previous call replaced the capacity with the encoded size, so it is set again.
    n2 = sizeof again;
    ASSERT_EQ(0, kova_p2p_stun_msg_encode(copy.m, again, &n2, 0, reinterpret_cast<const uint8_t *>("key"), 3));
    EXPECT_EQ(hex(buf, n), hex(again, n2));
}

TEST(StunCodec, CapacitiesAndArguments) {
    MsgPtr m;
    EXPECT_EQ(KOVA_P2P_EINSTUNMSG, kova_p2p_stun_msg_create(0, KOVA_P2P_STUN_MAGIC, nullptr, &m.m));
    ASSERT_EQ(0, kova_p2p_stun_msg_create(1, KOVA_P2P_STUN_MAGIC, nullptr, &m.m));
    // Fills the message to its limit of 32; the next add must fail with an error and not write
    // past the array.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(0, kova_p2p_stun_msg_add_uint_attr(m.m, KOVA_P2P_STUN_ATTR_PRIORITY, i));
    EXPECT_EQ(KOVA_P2P_ETOOMANY, kova_p2p_stun_msg_add_uint_attr(m.m, KOVA_P2P_STUN_ATTR_PRIORITY, 0));
    EXPECT_EQ(KOVA_P2P_EINSTUNMSG, kova_p2p_stun_msg_add_uint_attr(nullptr, KOVA_P2P_STUN_ATTR_PRIORITY, 0));
    MsgPtr u;
    ASSERT_EQ(0, kova_p2p_stun_msg_create(1, KOVA_P2P_STUN_MAGIC, nullptr, &u.m));
    uint16_t types[32] = {0};
    // An unknown-attributes list takes at most 31 types, one below the attribute limit, so 32 is
    // refused and 31 accepted.
    EXPECT_EQ(KOVA_P2P_EINVAL, kova_p2p_stun_msg_add_unknown_attr(u.m, 32, types));
    EXPECT_EQ(0, kova_p2p_stun_msg_add_unknown_attr(u.m, 31, types));
    MsgPtr resp;
    ASSERT_EQ(0, kova_p2p_stun_msg_create(KOVA_P2P_STUN_BINDING_RESPONSE, KOVA_P2P_STUN_MAGIC, nullptr, &resp.m));
    MsgPtr r2;
    // A response can be created only for a request.
    EXPECT_EQ(KOVA_P2P_EINSTUNMSGTYPE, kova_p2p_stun_msg_create_response(resp.m, 0, nullptr, &r2.m));
    EXPECT_EQ(0u, kova_p2p_stun_get_uint64_value(m.m->attr[0]));
}

TEST(StunCodec, TransactionIds) {
    kova_p2p_stun_msg a, b;
    uint8_t written[12] = {0};
    // An id of zero bytes asks init for a new one and receives it back in the same buffer, which
    // is how the caller learns it. A null pointer also gives a new id, and an id with other
    // content is used as given. Generated ids start with "AVOK" and vary in the remaining 8 bytes.
    ASSERT_EQ(0, kova_p2p_stun_msg_init(&a, 1, KOVA_P2P_STUN_MAGIC, written));
    ASSERT_EQ(0, kova_p2p_stun_msg_init(&b, 1, KOVA_P2P_STUN_MAGIC, nullptr));
    EXPECT_EQ(0, memcmp(a.tsx_id, "AVOK", 4));
    EXPECT_EQ(0, memcmp(b.tsx_id, "AVOK", 4));
    EXPECT_EQ(0, memcmp(a.tsx_id, written, 12));
    EXPECT_NE(0, memcmp(a.tsx_id + 4, b.tsx_id + 4, 8));
    // Neither a counter nor rand(): consecutive ids share no 4-byte word.
    uint32_t wa[2], wb[2];
    memcpy(wa, a.tsx_id + 4, 8);
    memcpy(wb, b.tsx_id + 4, 8);
    // Compares the last words as native integers, so an id made by adding one to the previous one
    // fails.
    EXPECT_NE(wa[1] + 1, wb[1]);
    uint8_t given[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_EQ(0, kova_p2p_stun_msg_init(&a, 1, KOVA_P2P_STUN_MAGIC, given));
    EXPECT_EQ(0, memcmp(a.tsx_id, given, 12));
}

// The method and class are picked out of the same type by separate bits. 0x0101 is still Binding
// with the response class bit set, and 0x0016 is an indication because of bit 0x0010. Codes and
// types without a name get a placeholder text, never null.
TEST(StunCodec, Names) {
    EXPECT_STREQ("Binding", kova_p2p_stun_get_method_name(0x0101));
    EXPECT_STREQ("CreatePermission", kova_p2p_stun_get_method_name(0x0008));
    EXPECT_STREQ("???", kova_p2p_stun_get_method_name(0x000C));
    EXPECT_STREQ("error response", kova_p2p_stun_get_class_name(0x0111));
    EXPECT_STREQ("indication", kova_p2p_stun_get_class_name(0x0016));
    EXPECT_STREQ("XOR-MAPPED-ADDRESS", kova_p2p_stun_get_attr_name(0x0020));
    EXPECT_STREQ("ICE-CONTROLLING", kova_p2p_stun_get_attr_name(0x802A));
    EXPECT_STREQ("???", kova_p2p_stun_get_attr_name(0x8020));
    EXPECT_STREQ("Role Conflict", kova_p2p_stun_get_err_reason(487));
    EXPECT_STREQ("Try Alternate", kova_p2p_stun_get_err_reason(300));
    EXPECT_STREQ("Global Failure", kova_p2p_stun_get_err_reason(600));
    EXPECT_STREQ("Unknown error 499", kova_p2p_stun_get_err_reason(499));
    char out[32];
    const uint8_t b[2] = {0x0a, 0xff};
    ASSERT_EQ(0, kova_p2p_stun_attr_dump(b, 2, out, sizeof out));
    EXPECT_STREQ(", data=0aff\n", out);
}

// ---- transport addresses ----

TEST(StunSockaddr, ParsePrintCompare) {
    kova_p2p_sockaddr a, b;
    ASSERT_EQ(0, kova_p2p_sockaddr_parse(&a, "192.0.2.1", 32853));
    // The sizes of sockaddr_in and, further down, sockaddr_in6.
    EXPECT_EQ(16, kova_p2p_sockaddr_get_len(&a));
    EXPECT_EQ(32853, kova_p2p_sockaddr_get_port(&a));
    char buf[64];
    EXPECT_STREQ("192.0.2.1", kova_p2p_sockaddr_print(&a, buf, sizeof buf, 0));
    // The literal flags are 1 for the port and 3 for port and brackets. Without brackets an IPv6
    // port reads like one more group of the address, as in "2001:db8::1:7".
    EXPECT_STREQ("192.0.2.1:32853", kova_p2p_sockaddr_print(&a, buf, sizeof buf, 1));
    ASSERT_EQ(0, kova_p2p_sockaddr_parse(&b, "2001:db8::1", 7));
    EXPECT_EQ(28, kova_p2p_sockaddr_get_len(&b));
    EXPECT_STREQ("2001:db8::1:7", kova_p2p_sockaddr_print(&b, buf, sizeof buf, 1));
    EXPECT_STREQ("[2001:db8::1]:7", kova_p2p_sockaddr_print(&b, buf, sizeof buf, 3));
    EXPECT_STREQ("2001:db8::1", kova_p2p_sockaddr_ntop(&b));
    // A copy to show that the two failed parses below leave their target untouched. Host names and
    // shortened IPv4 forms are refused; nothing is resolved.
    kova_p2p_sockaddr keep = a;
    EXPECT_EQ(-1, kova_p2p_sockaddr_parse(&a, "stun.example", 1));
    EXPECT_EQ(-1, kova_p2p_sockaddr_parse(&a, "1.2.3", 1));
    EXPECT_EQ(0, kova_p2p_sockaddr_cmp(&a, &keep));
    EXPECT_NE(0, kova_p2p_sockaddr_cmp(&a, &b));
    // Comparison includes the port, so the same address with another port is different.
    kova_p2p_sockaddr_set_port(&keep, 1);
    EXPECT_NE(0, kova_p2p_sockaddr_cmp(&a, &keep));
    kova_p2p_sockaddr zero;
    kova_p2p_sockaddr_parse(&zero, "0.0.0.0", 0);
    EXPECT_EQ(0, kova_p2p_sockaddr_has_addr(&zero));
    // No address family is set: the length is 0, the port 65535 and the text null, which callers
    // have to handle before using the results.
    kova_p2p_sockaddr none{};
    EXPECT_EQ(0, kova_p2p_sockaddr_get_len(&none));
    EXPECT_EQ(65535, kova_p2p_sockaddr_get_port(&none));
    EXPECT_EQ(nullptr, kova_p2p_sockaddr_ntop(&none));
}

TEST(StunSockaddr, Nat64) {
    kova_p2p_sockaddr v4, prefix, out, v6;
    kova_p2p_sockaddr_parse(&v4, "198.18.0.2", 5000);
    kova_p2p_sockaddr_parse(&prefix, "64:ff9b::c612:1", 3478);
    ASSERT_EQ(0, kova_p2p_sockaddr_synthesize_nat64(&out, &v4, &prefix));
    char buf[64];
    EXPECT_STREQ("[64:ff9b::c612:2]:5000", kova_p2p_sockaddr_print(&out, buf, sizeof buf, 3));
    EXPECT_EQ(1, kova_p2p_sockaddr_carries_ipv4(&out, &v4));
    kova_p2p_sockaddr_parse(&v6, "64:ff9b::c612:3", 5000);
    EXPECT_EQ(0, kova_p2p_sockaddr_carries_ipv4(&v6, &v4));
    // With the arguments exchanged, an IPv6 address stands where an IPv4 one is required.
    EXPECT_EQ(-1, kova_p2p_sockaddr_synthesize_nat64(&out, &prefix, &v4));
}

// ---- error texts ----

TEST(P2pErrors, Texts) {
    // The size column is what the call is told, not the real size of the buffer. With 8, the text
    // is cut to the 7 letters of "Invalid" plus the terminator. Codes without a text, such as
    // 10005 and the STUN code 487, give the generic message with the number.
    struct Row {
        int code;
        size_t size;
        const char *want;
    } rows[] = {
        {0, 64, "Success"},
        {10001, 128, "Invalid STUN message (KOVA_P2P_EINSTUNMSG)"},
        {10004, 128, "STUN transaction has timed out (KOVA_P2P_ESTUNTIMEDOUT)"},
        {10060, 128, "STUN object has been destoyed (KOVA_P2P_ESTUNDESTROYED)"},
        {10120, 128, "Invalid or unsupported TURN transport (KOVA_P2P_ETURNINTP)"},
        {10005, 128, "Unknown kova p2p error 10005"},
        {10001, 8, "Invalid"},
        {487, 64, "Unknown kova p2p error 487"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.code);
        char buf[128];
        // The filler leaves no zero byte behind, so a missing terminator cannot go unnoticed.
        memset(buf, 'x', sizeof buf);
        kova_p2p_strerror(r.code, buf, r.size);
        EXPECT_STREQ(r.want, buf);
    }
    char untouched[4] = "abc";
    // Size 0 leaves room for not even a terminator, so nothing may be written.
    kova_p2p_strerror(10001, untouched, 0);
    EXPECT_STREQ("abc", untouched);
    // Passes if it returns without touching the null buffer.
    kova_p2p_strerror(10001, nullptr, 10);
}

}  // namespace
