// Relay records and handshake bodies as pure codecs: the signed record
// layout, the refusal table, the handshake outcome table, and byte-exact
// agreement with the independent test relay server.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cstring>
#include <string>
#include <vector>

#include "kova_p2p_relay_session.h"
#include "kova_p2p_relay_tlv.h"
#include "relay_server_proc.h"
#include "test_bytes.h"

using kova_test::hex;
using kova_test::unhex;

namespace {

// Checks the relay record codec and the handshake built on it without opening a socket. raw_record
// assembles records by hand, including broken ones, and Hmac computes digests apart from the
// codec, so the encoder and decoder are not just compared with each other. Side holds one keyed
// session that both encodes messages and handles them, with a counting random source that makes
// each IV predictable. The last tests compare whole records with the output of the relay server
// tool, which needs the same identities, randoms and IVs on both sides.
const char kCred[] = "credential-0123456789abcdef";
// The first 16 characters of kCred, which is how relay_session_set_keys forms tlv_key. Change the
// two together, or records signed by raw_record stop verifying in a Side.
const uint8_t kKey[16] = {'c', 'r', 'e', 'd', 'e', 'n', 't', 'i', 'a', 'l', '-', '0', '1', '2', '3', '4'};

struct Hmac {
    mbedtls_md_context_t ctx;
    // The default initialiser runs before the constructor body, so mbedtls_md_setup already has a
    // valid info.
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    Hmac() {
        mbedtls_md_init(&ctx);
        // The final 1 asks mbedtls for HMAC state as well as the plain hash; the codec borrows
        // this context through md_ctx.
        mbedtls_md_setup(&ctx, info, 1);
    }
    ~Hmac() { mbedtls_md_free(&ctx); }
    // Uses the one-shot call with its own state, so computing an expected digest does not disturb
    // ctx.
    std::vector<uint8_t> mac(const uint8_t *key, size_t klen, const uint8_t *d, size_t n) {
        std::vector<uint8_t> out(32);
        mbedtls_md_hmac(info, key, klen, d, n, out.data());
        return out;
    }
};

// Gives an empty record that carries just the key material. It borrows h.ctx, so h must outlive
// it, and a fresh one is taken for each decode so that children from an earlier record cannot
// linger.
root_tlv_t tlv_with_key(Hmac &h) {
    root_tlv_t t{};
    t.md_ctx = &h.ctx;
    t.md_info = h.info;
    t.key = kKey;
    t.key_len = 16;
    return t;
}

// Builds raw records, children given as {type, bytes}, optionally signed.
std::vector<uint8_t> raw_record(uint16_t rtype, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> &ch,
                                Hmac *h = nullptr, int sig_len = 32) {
    // Types and lengths are big-endian 16-bit values. The two zeros are the root length, filled in
    // once the size is known.
    std::vector<uint8_t> b = {uint8_t(rtype >> 8), uint8_t(rtype), 0, 0};
    for (auto &c : ch) {
        b.insert(b.end(), {uint8_t(c.first >> 8), uint8_t(c.first), uint8_t(c.second.size() >> 8),
                           uint8_t(c.second.size())});
        b.insert(b.end(), c.second.begin(), c.second.end());
        // Pads the value to a multiple of 4, while the child header keeps the unpadded length: 2
        // bytes get 2 zeros, 7 get 1 and 16 get none.
        b.resize(b.size() + (4 - c.second.size() % 4) % 4, 0);
    }
    if (h) b.insert(b.end(), {0, 8, 0, uint8_t(sig_len)});
    // The root length leaves out its own 4-byte header but counts the digest that is still to
    // come. One signed 2-byte child gives 4 + 8 + 4 = 16 bytes so far, so the length is 16 - 4 +
    // 32 = 44 and the record ends up 48 bytes long.
    size_t total = b.size() - 4 + (h ? sig_len : 0);
    b[2] = uint8_t(total >> 8);
    b[3] = uint8_t(total);
    if (h) {
        // The digest must come after the length is written, because it covers the root header too.
        // A sig_len below 32 keeps just the front of the digest.
        auto m = h->mac(kKey, 16, b.data(), b.size());
        b.insert(b.end(), m.begin(), m.begin() + sig_len);
    }
    return b;
}

// The offsets follow from the padded sizes: root header 4, then children of 8, 20, 12, 12 and 52
// bytes reach 108, the signature header reaches 112 and the digest 144. The root length is 144 - 4
// = 140, or 0x8c.
TEST(RelayTlv, SignedExampleIs144BytesWithRootLength140) {
    Hmac h;
    root_tlv_t *t = root_tlv_create(ROOT_TLV_HANDSHAKE, &h.ctx, h.info, kKey, 16);
    ASSERT_NE(t, nullptr);
    uint16_t kind = 1;
    std::vector<uint8_t> iv(16, 2), body(48, 7);
    ASSERT_EQ(root_tlv_add_child(t, 1, 2, &kind, ROOT_TLV_KIND_U16), 0);
    ASSERT_EQ(root_tlv_add_child(t, 2, 16, iv.data(), ROOT_TLV_KIND_BYTES), 0);
    ASSERT_EQ(root_tlv_add_child(t, 3, 7, "session", ROOT_TLV_KIND_TEXT), 0);
    ASSERT_EQ(root_tlv_add_child(t, 4, 5, "user1", ROOT_TLV_KIND_TEXT), 0);
    ASSERT_EQ(root_tlv_add_child(t, 7, 48, body.data(), ROOT_TLV_KIND_BYTES), 0);
    std::vector<uint8_t> out(1024, 0);
    uint32_t pos = 0;
    ASSERT_EQ(root_tlv_encode_signed(t, out.data(), (uint32_t)out.size(), &pos), 0);
    root_tlv_free(t);
    ASSERT_EQ(pos, 144u);
    // The kind is a native uint16_t in memory and leaves as 00 01, followed by two pad bytes.
    EXPECT_EQ(hex(out.data(), 12), "f400008c0001000200010000");
    EXPECT_EQ(hex(out.data() + 32, 12), "0003000773657373696f6e00");
    EXPECT_EQ(hex(out.data() + 108, 4), "00080020");
    // The digest covers everything up to and including the signature header.
    EXPECT_EQ(h.mac(kKey, 16, out.data(), 112), std::vector<uint8_t>(out.begin() + 112, out.begin() + 144));
    root_tlv_t d = tlv_with_key(h);
    ASSERT_EQ(root_tlv_decode_verified(&d, out.data(), pos), 0);
    EXPECT_EQ(d.type, ROOT_TLV_HANDSHAKE);
    EXPECT_EQ(d.length, 140);
    // The signature is checked but not counted as a child, so the five added children are what
    // remains.
    ASSERT_EQ(d.count, 5);
    EXPECT_EQ(std::string(static_cast<const char *>(d.children[2].value), 7), "session");
    // A flip of any bit before the digest fails the check.
    for (uint32_t i = 0; i < 112; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<uint8_t> bad(out.begin(), out.begin() + pos);
            bad[i] ^= uint8_t(1 << bit);
            root_tlv_t x = tlv_with_key(h);
            ASSERT_EQ(root_tlv_decode_verified(&x, bad.data(), pos), -1) << "byte " << i << " bit " << bit;
        }
    }
}

// With no children the signature header directly follows the root header. The root length is 4 +
// 32 = 36 (0x24), the record is 40 bytes long and the digest covers the first 8.
TEST(RelayTlv, SignatureFirstIsVerifiedOverEightBytes) {
    Hmac h;
    root_tlv_t t = tlv_with_key(h);
    t.type = ROOT_TLV_HANDSHAKE;
    uint8_t out[64] = {0};
    uint32_t pos = 0;
    ASSERT_EQ(root_tlv_encode_signed(&t, out, sizeof out, &pos), 0);
    ASSERT_EQ(pos, 40u);
    EXPECT_EQ(hex(out, 8), "f400002400080020");
    EXPECT_EQ(h.mac(kKey, 16, out, 8), std::vector<uint8_t>(out + 8, out + 40));
    root_tlv_t d = tlv_with_key(h);
    EXPECT_EQ(root_tlv_decode_verified(&d, out, pos), 0);
    EXPECT_EQ(d.count, 0);
}

TEST(RelayTlv, HeartbeatIsABareHeader) {
    uint8_t out[4];
    uint32_t pos = 0;
    ASSERT_EQ(root_tlv_encode_empty(ROOT_TLV_HEARTBEAT, out, sizeof out, &pos), 0);
    EXPECT_EQ(hex(out, 4), "f5000000");
    Hmac h;
    root_tlv_t d = tlv_with_key(h);
    // A bare heartbeat passes the verified decoder without a signature, whereas the refusal table
    // shows an unsigned handshake record being refused.
    EXPECT_EQ(root_tlv_decode_verified(&d, out, 4), 0);
    EXPECT_EQ(d.type, ROOT_TLV_HEARTBEAT);
    EXPECT_EQ(d.count, 0);
    // The encoder writes at the position passed in, so from 2 the 4-byte header would run past the
    // 4-byte buffer.
    pos = 2;
    EXPECT_EQ(root_tlv_encode_empty(ROOT_TLV_HEARTBEAT, out, sizeof out, &pos), -1);
}

TEST(RelayTlv, RefusalTable) {
    Hmac h;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> twenty, twenty_one;
    // Twenty children is the limit. The verified decoder leaves the signature out of that count,
    // but the unverified one treats it as one more child, so the same signed record passes the
    // first and fails the second.
    for (int i = 0; i < 20; ++i) twenty.push_back({uint16_t(10 + i), {1}});
    twenty_one = twenty;
    twenty_one.push_back({40, {1}});
    auto past_end = raw_record(ROOT_TLV_DATA, {{7, {1, 2, 3, 4}}});
    past_end[7] = 9;  // child length 9 in a record with room for 4
    auto short_digest = raw_record(ROOT_TLV_HANDSHAKE, {{1, {0, 1}}}, &h, 16);
    auto signed_ok = raw_record(ROOT_TLV_HANDSHAKE, {{1, {0, 1}}}, &h);
    auto trailing = signed_ok;
    trailing.insert(trailing.end(), {0, 0, 0, 0});
    // Raising the root length with the added bytes keeps it equal to the record size, so the row
    // tests what follows the signature and not a length mismatch. To the unverified decoder the
    // four zeros read as an empty child of type 0.
    trailing[3] += 4;
    auto length_off = signed_ok;
    length_off[3] -= 4;
    auto cut_header = raw_record(ROOT_TLV_DATA, {{7, {1, 2, 3, 4}}});
    cut_header.insert(cut_header.end(), {0, 7});
    // The root length again matches the size, which leaves two bytes where a 4-byte child header
    // should start.
    cut_header[3] += 2;
    struct Row {
        const char *name;
        std::vector<uint8_t> rec;
        int verified;   // root_tlv_decode_verified
        int unverified; // root_tlv_decode
    } rows[] = {
        {"signed", signed_ok, 0, 0},
        {"child past the end", past_end, -1, -1},
        {"20 children, signed (21 unverified)", raw_record(ROOT_TLV_HANDSHAKE, twenty, &h), 0, -1},
        {"21 children, signed", raw_record(ROOT_TLV_HANDSHAKE, twenty_one, &h), -1, -1},
        {"digest of 16 bytes", short_digest, -1, 0},
        {"unsigned handshake record", raw_record(ROOT_TLV_HANDSHAKE, {{1, {0, 1}}}), -1, 0},
        {"bytes after the signature", trailing, -1, 0},
        {"root length short of the size", length_off, -1, -1},
        {"half a child header", cut_header, -1, -1},
        {"three bytes", {0xF5, 0, 0}, -1, -1},
        {"empty", {}, -1, -1},
    };
    for (auto &r : rows) {
        root_tlv_t a = tlv_with_key(h), b = tlv_with_key(h);
        EXPECT_EQ(root_tlv_decode_verified(&a, r.rec.data(), (uint32_t)r.rec.size()), r.verified) << r.name;
        EXPECT_EQ(root_tlv_decode(&b, r.rec.data(), (uint32_t)r.rec.size()), r.unverified) << r.name;
        // The count must stay within the array even after a refusal, so that code walking the
        // children cannot run past it.
        EXPECT_LE(a.count, ROOT_TLV_MAX_CHILDREN);
        EXPECT_LE(b.count, ROOT_TLV_MAX_CHILDREN);
    }
}

TEST(RelayTlv, EncoderRefusesWhatDoesNotFit) {
    root_tlv_t t{};
    t.type = ROOT_TLV_DATA;
    uint8_t v[8] = {0};
    // Each one-byte child takes 8 bytes when encoded, so the full record needs 4 + 20 * 8 = 164
    // bytes against the 16 in out. The failed encode must leave pos at 0.
    for (int i = 0; i < ROOT_TLV_MAX_CHILDREN; ++i) ASSERT_EQ(root_tlv_add_child(&t, 7, 1, v, ROOT_TLV_KIND_BYTES), 0);
    EXPECT_EQ(root_tlv_add_child(&t, 7, 1, v, ROOT_TLV_KIND_BYTES), -1);
    uint8_t out[16];
    uint32_t pos = 0;
    EXPECT_EQ(root_tlv_encode(&t, out, sizeof out, &pos), -1);
    EXPECT_EQ(pos, 0u);
}

// A data record costs 8 bytes of headers plus padding. 1 byte makes 12, 2040 bytes fill the
// 2048-byte buffer exactly, and 2041 would pad to 2044 and need 2052. The session is zeroed and
// has no keys, so these records go unsigned.
TEST(RelayTlv, DataRecordsRoundTripUpTo2040Bytes) {
    relay_session_t s{};
    for (uint32_t n : {1u, 2u, 3u, 1400u, 2040u}) {
        std::vector<uint8_t> p(n);
        for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t(i * 7 + 1);
        std::vector<uint8_t> out(2048, 0);
        uint32_t pos = 0;
        ASSERT_EQ(relay_session_encode_data(&s, p.data(), n, out.data(), 2048, &pos), 0) << n;
        EXPECT_EQ(pos, 8 + n + (4 - n % 4) % 4);
        uint32_t len = 0;
        const uint8_t *back = relay_session_decode_data(&s, out.data(), pos, &len);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(back, back + len), p);
    }
    std::vector<uint8_t> big(2041, 1), out(2048, 0);
    uint32_t pos = 0;
    EXPECT_EQ(relay_session_encode_data(&s, big.data(), 2041, out.data(), 2048, &pos), -1);
    uint32_t len = 0;
    // The root length of 8 matches the record, but the child claims 9 bytes where 4 are left.
    uint8_t bad[] = {0xF6, 0x00, 0x00, 0x08, 0x00, 0x07, 0x00, 0x09, 1, 2, 3, 4};
    EXPECT_EQ(relay_session_decode_data(&s, bad, sizeof bad, &len), nullptr);
}

/* ---- handshake ---- */

// A fixed random source: bytes 0x10, 0x11, ... so IVs are known.
int counting_rng(void *p, unsigned char *out, size_t n) {
    // The counter lives in the caller, so successive calls continue it: the first IV of a Side is
    // 10..1f and the second 20..2f, which the golden test relies on.
    auto *next = static_cast<uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) out[i] = (*next)++;
    return 0;
}

// One endpoint with fixed identities, keys and random. The session keeps pointers to h, enc, dec
// and rng inside this same object, so a Side must not be copied or moved.
struct Side {
    Hmac h;
    mbedtls_aes_context enc, dec;
    relay_session_t s{};
    uint8_t rng = 0x10;
    Side(uint32_t client_type = 1) {
        mbedtls_aes_init(&enc);
        mbedtls_aes_init(&dec);
        // Must run before the AES setup, which reads s.tlv_key.
        EXPECT_EQ(relay_session_set_keys(&s, kCred), 0);
        mbedtls_aes_setkey_enc(&enc, s.tlv_key, 128);
        mbedtls_aes_setkey_dec(&dec, s.tlv_key, 128);
        snprintf(s.session_id, sizeof s.session_id, "sess-1");
        snprintf(s.username, sizeof s.username, "user-1");
        snprintf(s.local_id, sizeof s.local_id, "dev-42");
        snprintf(s.remote_id, sizeof s.remote_id, "phone-7");
        snprintf(s.random, sizeof s.random, "%s", "Rnd0123456789abcdefghijKLMNOPQRS");
        s.client_type = client_type;
        s.md_ctx = &h.ctx;
        s.md_info = h.info;
        s.aes_enc = &enc;
        s.aes_dec = &dec;
        s.f_rng = counting_rng;
        s.p_rng = &rng;
    }
    ~Side() {
        mbedtls_aes_free(&enc);
        mbedtls_aes_free(&dec);
    }
    // Encodes with the same session that later handles the record, so signature and encryption
    // match whatever kind is asked for. That lets tests produce server messages without a server.
    std::vector<uint8_t> record(uint16_t kind, const std::string &json) {
        relay_handshake_msg m{};
        m.kind = kind;
        m.json = json.c_str();
        m.json_len = (uint32_t)json.size();
        std::vector<uint8_t> out(1024, 0);
        uint32_t pos = 0;
        EXPECT_EQ(relay_session_encode_handshake(&s, &m, out.data(), 1024, &pos), 0);
        out.resize(pos);
        return out;
    }
    std::string sig(const std::string &text) {
        // 64 hex digits of a 32-byte digest and the terminator.
        char hexs[65];
        EXPECT_EQ(relay_session_sign_text(&s, text.c_str(), hexs), 0);
        return hexs;
    }
    std::string response(int status, const std::string &signature) {
        return "{\"statuscode\":" + std::to_string(status) + ",\"authorization\":\"signature=" + signature +
               ",random=SrvRandom0123456789abcdefghijkl\"}";
    }
    // A response is signed over username, session id, local id and the client's own random, joined
    // by colons. Changing any of these in Side changes the expected signature.
    std::string good_sig() { return sig("user-1:sess-1:dev-42:" + std::string(s.random)); }
};

// A body block encrypted without any padding added (for padding faults).
std::vector<uint8_t> raw_body_record(Side &side, const std::vector<uint8_t> &plain16) {
    // The CBC call overwrites the IV it is given, so ivc is spent on encryption and iv keeps the
    // value the record must carry. plain16 must hold exactly 16 bytes.
    uint8_t iv[16] = {0}, ivc[16] = {0}, ct[16];
    mbedtls_aes_crypt_cbc(&side.enc, MBEDTLS_AES_ENCRYPT, 16, ivc, plain16.data(), ct);
    return raw_record(ROOT_TLV_HANDSHAKE,
                      {{1, {0, 1}}, {2, std::vector<uint8_t>(iv, iv + 16)}, {7, std::vector<uint8_t>(ct, ct + 16)}},
                      &side.h);
}

TEST(RelayHandshake, SixteenByteJsonEncryptsToThirtyTwoBytes) {
    Side side;
    auto rec = side.record(RELAY_MSG_REQUEST, "{\"a\":\"12345678\"}");
    root_tlv_t d = tlv_with_key(side.h);
    ASSERT_EQ(root_tlv_decode_verified(&d, rec.data(), (uint32_t)rec.size()), 0);
    const root_tlv_child *body = root_tlv_find_child(&d, RELAY_CHILD_BODY);
    ASSERT_NE(body, nullptr);
    // The JSON already fills one block, and padding is always added, so a whole block of padding
    // follows it.
    EXPECT_EQ(body->length, 32);
    const root_tlv_child *iv = root_tlv_find_child(&d, RELAY_CHILD_IV);
    EXPECT_EQ(hex(static_cast<const uint8_t *>(iv->value), 16), "101112131415161718191a1b1c1d1e1f");
}

TEST(RelayHandshake, OutcomeTable) {
    struct Step {
        uint16_t kind;
        std::string json; // "$SIG" becomes the right response signature
        // The handler's result: 2 for an accepted response, 3 for an accepted complete, 0 for a
        // response passed over, -1 for a refused message, -3 for a complete with a failing status,
        // -4 for a repeated message or an unexpected kind.
        int expect;
    };
    struct Row {
        const char *name;
        std::vector<Step> steps;
    } rows[] = {
        {"accepted response", {{1, "RESP200", 2}}},
        {"repeated response", {{1, "RESP200", 2}, {1, "RESP200", -4}}},
        {"status 400", {{1, "RESP400", -1}}},
        {"status 1000", {{1, "RESP1000", -1}}},
        {"status 1001", {{1, "RESP1001", -1}}},
        {"wrong signature, then the real one", {{1, "BADSIG", 0}, {1, "RESP200", 2}}},
        {"refused status, then the real one", {{1, "RESP1000", -1}, {1, "RESP200", 2}}},
        {"no authorization", {{1, "{\"statuscode\":200}", -1}}},
        {"authorization not text", {{1, "{\"statuscode\":200,\"authorization\":5}", 0}}},
        {"not JSON", {{1, "statuscode", -1}}},
        {"complete", {{3, "{\"method\":\"complete\",\"statuscode\":200}", 3}}},
        {"complete 403", {{3, "{\"method\":\"complete\",\"statuscode\":403}", -3}}},
        {"complete repeated", {{3, "{\"method\":\"complete\",\"statuscode\":200}", 3},
                               {3, "{\"method\":\"complete\",\"statuscode\":200}", -4}}},
        {"complete without statuscode, then a good one",
         {{3, "{\"method\":\"complete\"}", -1}, {3, "{\"method\":\"complete\",\"statuscode\":200}", 3}}},
        {"request kind from the server", {{0, "{}", -4}}},
        {"unknown kind", {{9, "{}", -4}}},
    };
    for (auto &r : rows) {
        // Each row gets a new session, while the steps inside a row share one. That is how the
        // repeated rows reach -4 and how the other two-step rows show that a refused message does
        // not use up the real one.
        Side side;
        for (auto &st : r.steps) {
            std::string json = st.json;
            // The tables hold placeholders because the signature depends on the Side made for the
            // row.
            if (json == "RESP200") json = side.response(200, side.good_sig());
            if (json == "RESP400") json = side.response(400, side.good_sig());
            if (json == "RESP1000") json = side.response(1000, side.good_sig());
            if (json == "RESP1001") json = side.response(1001, side.good_sig());
            // Has the length of a real signature, so it is the comparison that fails and not the
            // parsing.
            if (json == "BADSIG") json = side.response(200, std::string(64, 'a'));
            auto rec = side.record(st.kind, json);
            EXPECT_EQ(relay_session_handle_handshake_msg(&side.s, rec.data(), (uint32_t)rec.size()), st.expect)
                << r.name << ": " << json;
        }
    }
}

TEST(RelayHandshake, MalformedRecordsAreRefused) {
    Side side;
    // The last plaintext byte gives the pad length. These blocks make it 0, make it 3 with just
    // two matching bytes, and make it 16, which leaves no text at all.
    std::vector<uint8_t> pad0(16, 'x');
    pad0[15] = 0x00;
    std::vector<uint8_t> pad_mixed(16, 'x');
    pad_mixed[15] = 3;
    pad_mixed[14] = 3;  // pad_mixed[13] is 'x', not 3
    std::vector<uint8_t> pad_all(16, 16);
    auto unsigned_rec = raw_record(ROOT_TLV_HANDSHAKE, {{1, {0, 1}}, {2, std::vector<uint8_t>(16, 0)},
                                                        {7, std::vector<uint8_t>(16, 0)}});
    // raw_record signs this and the next two with the right key, so their digests are valid and
    // the refusal comes from the contents.
    auto short_iv = raw_record(ROOT_TLV_HANDSHAKE,
                               {{1, {0, 1}}, {2, std::vector<uint8_t>(15, 0)}, {7, std::vector<uint8_t>(16, 0)}},
                               &side.h);
    auto odd_body = raw_record(ROOT_TLV_HANDSHAKE,
                               {{1, {0, 1}}, {2, std::vector<uint8_t>(16, 0)}, {7, std::vector<uint8_t>(17, 0)}},
                               &side.h);
    auto long_user = raw_record(ROOT_TLV_HANDSHAKE,
                                {{1, {0, 1}}, {2, std::vector<uint8_t>(16, 0)}, {4, std::vector<uint8_t>(128, 'u')},
                                 {7, std::vector<uint8_t>(16, 0)}},
                                &side.h);
    auto bad_mac = side.record(RELAY_MSG_RESPONSE, side.response(200, side.good_sig()));
    // Flips one bit in the last byte of the digest and leaves the signed part untouched.
    bad_mac.back() ^= 1;
    struct Row {
        const char *name;
        std::vector<uint8_t> rec;
    } rows[] = {
        {"body ending in 0x00", raw_body_record(side, pad0)},
        {"pad bytes that differ", raw_body_record(side, pad_mixed)},
        {"nothing but padding", raw_body_record(side, pad_all)},
        {"unsigned", unsigned_rec},
        {"IV of 15 bytes", short_iv},
        {"body not a multiple of 16", odd_body},
        {"username of 128 bytes", long_user},
        {"corrupted signature", bad_mac},
        {"bare handshake header", {0xF4, 0, 0, 0}},
    };
    for (auto &r : rows)
        EXPECT_EQ(relay_session_handle_handshake_msg(&side.s, r.rec.data(), (uint32_t)r.rec.size()), -1) << r.name;
    // None of them spoiled the real response.
    auto good = side.record(RELAY_MSG_RESPONSE, side.response(200, side.good_sig()));
    EXPECT_EQ(relay_session_handle_handshake_msg(&side.s, good.data(), (uint32_t)good.size()), 2);
}

TEST(RelayHandshake, CredentialOver63CharactersIsRefused) {
    relay_session_t s{};
    EXPECT_EQ(relay_session_set_keys(&s, std::string(63, 'c').c_str()), 0);
    EXPECT_EQ(relay_session_set_keys(&s, std::string(64, 'c').c_str()), -1);
    EXPECT_EQ(relay_session_set_keys(&s, "short"), 0);
    // Shorter credentials are filled with zeros to 16 bytes. The zeros also show that nothing of
    // the 63-character key set earlier on the same session is left behind.
    EXPECT_EQ(hex(s.tlv_key, 16), "73686f72740000000000000000000000");
}

/* ---- agreement with the independent server ---- */

std::vector<std::string> common_args(const Side &side, const std::string &iv) {
    // These values must equal those in the Side constructor, since the records are compared byte
    // for byte. The IV is the one counting_rng will hand out for that message.
    return {"--credential", kCred, "--session", "sess-1", "--username", "user-1", "--iv", iv,
            "--client-type", std::to_string(side.s.client_type), "--local-id", "dev-42", "--remote-id", "phone-7"};
}

TEST(RelayGolden, RequestAndAckBytesMatchTheServer) {
    for (uint32_t client_type : {0u, 1u}) {
        Side side(client_type);
        std::vector<uint8_t> out(1024, 0);
        uint32_t pos = 0;
        ASSERT_EQ(relay_session_send_handshake_request(&side.s, out.data(), 1024, &pos), 0);
        std::string ours = hex(out.data(), pos);
        auto args = common_args(side, "101112131415161718191a1b1c1d1e1f");
        args.insert(args.begin(), "encode-request");
        args.insert(args.end(), {"--random", side.s.random});
        EXPECT_EQ(ours, relay_test::run_tool(args)) << "client type " << client_type;
        std::string decoded = relay_test::run_tool({"decode", "--credential", kCred, ours});
        EXPECT_NE(decoded.find("\"kind\": 0"), std::string::npos) << decoded;

        // No response is handled here, so the fields that one would fill are set by hand before
        // the ack is built from them.
        snprintf(side.s.peer_signature, sizeof side.s.peer_signature, "%s", std::string(64, 'b').c_str());
        snprintf(side.s.peer_random, sizeof side.s.peer_random, "%s", "PeerRandom0123456789abcdefghijkl");
        std::fill(out.begin(), out.end(), 0);
        // The encoder starts at pos, so it must go back to 0 for the ack to begin at the front of
        // the buffer.
        pos = 0;
        ASSERT_EQ(relay_session_send_handshake_ack(&side.s, out.data(), 1024, &pos), 0);
        args = common_args(side, "202122232425262728292a2b2c2d2e2f");
        args.insert(args.begin(), "encode-ack");
        args.insert(args.end(), {"--peer-signature", side.s.peer_signature, "--peer-random", side.s.peer_random});
        EXPECT_EQ(hex(out.data(), pos), relay_test::run_tool(args)) << "client type " << client_type;
    }
}

TEST(RelayGolden, ServerResponseAndCompleteAreAccepted) {
    Side side(1);
    auto args = common_args(side, "000102030405060708090a0b0c0d0e0f");
    args.insert(args.begin(), "encode-response");
    // The server signs over the client's random, so it has to be given the one this session holds.
    args.insert(args.end(), {"--random", side.s.random, "--server-random", "Srv0123456789abcdefghijklmnopqrs"});
    auto resp = unhex(relay_test::run_tool(args));
    ASSERT_FALSE(resp.empty());
    EXPECT_EQ(relay_session_handle_handshake_msg(&side.s, resp.data(), (uint32_t)resp.size()), 2);
    EXPECT_STREQ(side.s.peer_random, "Srv0123456789abcdefghijklmnopqrs");
    // The first argument is the command, and the remaining arguments serve both messages.
    args[0] = "encode-complete";
    auto done = unhex(relay_test::run_tool(args));
    EXPECT_EQ(relay_session_handle_handshake_msg(&side.s, done.data(), (uint32_t)done.size()), 3);
}

}  // namespace
