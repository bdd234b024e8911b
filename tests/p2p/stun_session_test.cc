// STUN session on a fake clock: the retransmission schedule, the answer
// cache, long-term challenges, response matching and request authentication.
#include <gtest/gtest.h>
#include <mbedtls/md5.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_timers.h"
#include "kova_stun_session.h"
#include "stun_vectors.h"
#include "test_bytes.h"

using kova_test::unhex;

namespace {

using Bytes = std::vector<uint8_t>;

// Drives one STUN session through its C interface without a socket: packets the session sends are
// recorded with the fake time, packets for it are handed in by feed, and time moves only when a
// test calls timers.advance. Harness owns the session, one request template and two credentials,
// and its callbacks append to sent and done and bump the counters that the tests check. Tests of
// the client role send a request, read the recorded bytes with decode, build a reply with answer
// and feed it back. The session's user data leads each callback to its Harness, so it has to be
// set before any packet moves.
struct Sent {
    uint64_t at;
    Bytes data;
    kova_p2p_sockaddr dst;
};

// One call of on_request_complete. Only the presence of a response is kept, not the pointer, and
// that tells a time-out, which has no message, from an error code the server answered with.
struct Completion {
    uint64_t at;
    int status;
    bool with_response;
};

// A session with recording callbacks and an owner-chosen credential.
class Harness {
public:
    // The session has to exist before user data and credentials can be attached, and the callbacks
    // dereference the user data, so nothing may be sent or fed until the constructor has finished.
    explicit Harness(uint32_t magic = KOVA_P2P_STUN_MAGIC) {
        kova_p2p_stun_config c;
        kova_p2p_stun_config_default(&c);
        c.magic = magic;
        c.use_fingerprint = 1;
        c.timer_ops = kova_test::FakeTimers::ops();
        c.timer_user = timers.user();
        // The lambdas capture nothing, which is what lets them convert to the plain function
        // pointers of the C config. Their state is reached through the session's user data
        // instead.
        c.send = [](kova_p2p_stun_session *s, void *, const uint8_t *d, uint32_t n, const kova_p2p_sockaddr *dst) {
            auto *h = static_cast<Harness *>(kova_p2p_stun_session_get_user_data(s));
            // Copies both the bytes and the address, so nothing recorded depends on the session's
            // buffer after the call. The time stamp is what the schedule test compares.
            h->sent.push_back({h->timers.now(), Bytes(d, d + n), *dst});
        };
        c.on_rx_request = [](kova_p2p_stun_session *s, void *arg, const kova_p2p_stun_msg *m, const kova_p2p_sockaddr *src) {
            auto *h = static_cast<Harness *>(kova_p2p_stun_session_get_user_data(s));
            h->requests++;
            // Calling an empty std::function throws, and the exception would pass through the C
            // caller, so the hook is tested first. The counter goes up whether or not a hook is
            // set.
            if (h->on_request) h->on_request(arg, m, src);
            return 0;
        };
        c.on_request_complete = [](kova_p2p_stun_session *s, void *, kova_p2p_stun_request *t, int status,
                                   const kova_p2p_stun_msg *resp, const kova_p2p_sockaddr *) {
            auto *h = static_cast<Harness *>(kova_p2p_stun_session_get_user_data(s));
            // Recorded before on_complete runs, because that hook may destroy the session. Nothing
            // after the hook touches s.
            h->done.push_back({h->timers.now(), status, resp != nullptr});
            if (h->on_complete) h->on_complete(t);
        };
        c.on_rx_indication = [](kova_p2p_stun_session *s, void *, const kova_p2p_stun_msg *, const kova_p2p_sockaddr *) {
            static_cast<Harness *>(kova_p2p_stun_session_get_user_data(s))->indications++;
        };
        EXPECT_EQ(0, kova_p2p_stun_session_create(&c, &sess));
        kova_p2p_stun_session_set_user_data(sess, this);
        // The credential callbacks get the Harness as their user pointer, so a test can change
        // cred or incoming at any time and the next lookup sees it.
        kova_p2p_stun_auth_cred ac = {this, get_cred, on_challenge};
        kova_p2p_stun_session_set_credential(sess, &ac);
        kova_p2p_sockaddr_parse(&peer, "198.18.0.2", 3478);
        // tmpl has no initialiser, so without this the first request() would pass indeterminate
        // fields to kova_p2p_stun_msg_clear.
        memset(&tmpl, 0, sizeof tmpl);
    }
    ~Harness() {
        // Members are destroyed only after this body, so the session goes while the timers it was
        // given still exist. sess is null here when a test has already destroyed the session in a
        // callback.
        kova_p2p_stun_session_destroy(sess);
        kova_p2p_stun_msg_clear(&tmpl.msg);
    }

    // A Binding (or other) request template to the peer.
    kova_p2p_stun_request *request(uint16_t type = KOVA_P2P_STUN_BINDING_REQUEST) {
        // There is one template for the whole Harness: attributes left from the last request are
        // cleared, and the pointer returned earlier now shows the new request. A test that needs
        // two requests pending at once has to bring its own second one.
        kova_p2p_stun_msg_clear(&tmpl.msg);
        tmpl.msg.type = type;
        tmpl.dst = peer;
        return &tmpl;
    }
    // The source is always peer, the address request() sends to, and the session's own status is
    // passed back so that tests can tell accepted from refused input.
    int feed(const Bytes &pkt) { return kova_p2p_stun_session_on_rx_pkt(sess, nullptr, pkt.data(), (uint32_t)pkt.size(), nullptr, &peer); }

    // Side 1 with kind 0 gets incoming and every other combination gets cred. The whole struct is
    // copied to out; with cred_fails set, out is left untouched and the caller sees -1.
    static int get_cred(void *user, int side, int kind, const kova_p2p_str_t *, kova_p2p_stun_cred *out) {
        auto *h = static_cast<Harness *>(user);
        if (h->cred_fails) return -1;
        *out = (side == 1 && kind == 0) ? h->incoming : h->cred;
        return 0;
    }
    // Plays the owner's part in a challenge: it stores the server's realm and nonce, supplies a
    // user name and derives the key, so that the next get_cred returns all that is needed to sign
    // a retry.
    static void on_challenge(void *user, const kova_p2p_str_t *realm, const kova_p2p_str_t *nonce) {
        auto *h = static_cast<Harness *>(user);
        h->challenges++;
        // The string comes with a length, so the precision bounds what is read and sizeof bounds
        // what is written. A value longer than the field would be cut, which the 700-byte nonce in
        // the challenge test would reveal.
        snprintf(h->cred.realm, sizeof h->cred.realm, "%.*s", (int)realm->len, realm->ptr);
        snprintf(h->cred.nonce, sizeof h->cred.nonce, "%.*s", (int)nonce->len, nonce->ptr);
        snprintf(h->cred.username, sizeof h->cred.username, "user");
        // The long-term key is the MD5 of user:realm:password, for example of
        // "user:example.org:pass". It is built from the stored realm, so the copy above has to
        // come first.
        std::string text = "user:" + std::string(h->cred.realm) + ":pass";
        mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(text.data()), text.size(), h->cred.key);
        h->cred.key_len = 16;
    }

    kova_test::FakeTimers timers;
    kova_p2p_stun_session *sess = nullptr;
    kova_p2p_stun_request tmpl;
    kova_p2p_sockaddr peer;
    kova_p2p_stun_cred cred{};     // for what we send and for responses to us
    kova_p2p_stun_cred incoming{}; // for requests that arrive
    bool cred_fails = false;
    std::vector<Sent> sent;
    std::vector<Completion> done;
    int requests = 0, indications = 0, challenges = 0;
    std::function<void(void *, const kova_p2p_stun_msg *, const kova_p2p_sockaddr *)> on_request;
    std::function<void(kova_p2p_stun_request *)> on_complete;
};

// Owns one message, so a test may leave early at a failed ASSERT without freeing it by hand. The
// pointer is null until a decode or create call fills it.
struct Msg {
    kova_p2p_stun_msg *m = nullptr;
    ~Msg() { kova_p2p_stun_msg_destroy(m); }
};

Msg decode(const Bytes &b) {
    Msg m;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one. A failure is recorded and the helper goes on, so callers pass packets that
    // should parse.
    EXPECT_EQ(0, kova_p2p_stun_msg_decode(b.data(), (uint32_t)b.size(), 3, &m.m, nullptr, nullptr));
    return m;
}

// An answer to a request we sent, built by hand as a server would.
Bytes answer(const Bytes &req, uint32_t code, const std::vector<std::pair<uint16_t, std::string>> &strings = {},
             const Bytes &key = {}, uint32_t magic = 0) {
    // The response is created from the decoded request, which gives it the matching transaction
    // id. Code 0 makes a success response, another value an error response with that code.
    Msg q = decode(req);
    Msg r;
    EXPECT_EQ(0, kova_p2p_stun_msg_create_response(q.m, code, nullptr, &r.m));
    // Changed after creation, so the transaction id stays right and only the magic is foreign.
    // Zero keeps the magic of the request.
    if (magic) r.m->magic = magic;
    for (auto &s : strings) kova_p2p_stun_msg_add_string_attr(r.m, s.first, s.second.data(), (uint32_t)s.second.size());
    // Added after the strings because the HMAC covers only what stands before it; a string added
    // later would not be covered.
    if (!key.empty()) kova_p2p_stun_msg_add_msgint_attr(r.m);
    uint8_t buf[1500];
    uint32_t n = sizeof buf;
    EXPECT_EQ(0, kova_p2p_stun_msg_encode(r.m, buf, &n, 0, key.empty() ? nullptr : key.data(), (uint32_t)key.size()));
    return Bytes(buf, buf + n);
}

TEST(StunSession, RetransmitsOnScheduleAndTimesOut) {
    Harness h;
    ASSERT_EQ(0, kova_p2p_stun_session_send_request(h.sess, nullptr, h.request()));
    // One millisecond short of the time-out. The last send is at 20100 and the session waits
    // another 1600 ms, so the single step that follows has to end the request at exactly 21700.
    h.timers.advance(21699);
    EXPECT_TRUE(h.done.empty());
    h.timers.advance(1);
    std::vector<uint64_t> at;
    for (auto &s : h.sent) at.push_back(s.at);
    // The gap starts at 20 ms and doubles up to 2560 ms, between 2540 and 5100. The next doubling
    // would give 5120, but from there on the gap stays at 5000, which makes twelve sends.
    EXPECT_EQ((std::vector<uint64_t>{0, 20, 60, 140, 300, 620, 1260, 2540, 5100, 10100, 15100, 20100}), at);
    ASSERT_EQ(1u, h.done.size());
    EXPECT_EQ(KOVA_P2P_ESTUNTIMEDOUT, h.done[0].status);
    EXPECT_EQ(21700u, h.done[0].at);
    EXPECT_FALSE(h.done[0].with_response);
    // A retransmission repeats the first packet byte for byte, transaction id included, so an
    // answer to any of the sends matches the request.
    for (auto &s : h.sent) EXPECT_EQ(h.sent[0].data, s.data);
    // A finished request must leave no timer behind.
    EXPECT_EQ(0u, h.timers.active());
}

TEST(StunSession, UnsignedRequestTakesUnsignedAnswerOnce) {
    Harness h;
    // cred is still all zero, so no credential type is offered and the request goes out unsigned.
    // The session may then take an unsigned answer.
    ASSERT_EQ(0, kova_p2p_stun_session_send_request(h.sess, nullptr, h.request()));
    Msg q = decode(h.sent[0].data);
    EXPECT_EQ(0, memcmp(q.m->tsx_id, h.tmpl.msg.tsx_id, 12));  // written back
    // request() sets only a type and a destination, so SOFTWARE must have been added by the
    // session.
    EXPECT_NE(nullptr, kova_p2p_stun_msg_find_attr(q.m, KOVA_P2P_STUN_ATTR_SOFTWARE, 0));
    EXPECT_EQ(nullptr, kova_p2p_stun_msg_find_attr(q.m, KOVA_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0));
    Bytes ok = answer(h.sent[0].data, 0);
    EXPECT_EQ(0, h.feed(ok));
    EXPECT_EQ(0, h.feed(ok));  // a duplicate finds nothing pending
    ASSERT_EQ(1u, h.done.size());
    EXPECT_EQ(0, h.done[0].status);
    EXPECT_TRUE(h.done[0].with_response);
}

TEST(StunSession, ForeignMagicIsUnmatched) {
    Harness h;
    ASSERT_EQ(0, kova_p2p_stun_session_send_request(h.sess, nullptr, h.request()));
    // The transaction id is right and only the magic differs, which shows that the magic takes
    // part in matching. The refused answer must leave the request pending, as the proper one below
    // still completes it.
    h.feed(answer(h.sent[0].data, 0, {}, {}, 0x01020304));
    EXPECT_TRUE(h.done.empty());
    h.feed(answer(h.sent[0].data, 0));
    EXPECT_EQ(1u, h.done.size());
}

TEST(StunSession, SignedRequestNeedsSignedAnswer) {
    Harness h;
    h.cred.type = KOVA_P2P_STUN_CRED_SHORT_TERM;
    snprintf(h.cred.username, sizeof h.cred.username, "R:L");
    // A short-term key is the password itself, so the three characters go in without a terminator
    // and key_len says 3.
    memcpy(h.cred.key, "pwd", 3);
    h.cred.key_len = 3;
    ASSERT_EQ(0, kova_p2p_stun_session_send_request(h.sess, nullptr, h.request()));
    Msg q = decode(h.sent[0].data);
    // Checks the request as its receiver would: it must name R:L and carry an HMAC made with
    // "pwd".
    EXPECT_EQ(0, kova_p2p_stun_auth_check_request(h.sent[0].data.data(), (uint32_t)h.sent[0].data.size(), q.m, "R:L",
                                                  reinterpret_cast<const uint8_t *>("pwd"), 3));
    // None of these three answers may end the request, not even with an error. It stays pending
    // through all of them until the one signed with "pwd" arrives.
    h.feed(answer(h.sent[0].data, 0));                                   // no MESSAGE-INTEGRITY
    h.feed(answer(h.sent[0].data, 0, {}, kova_test::bytes("wrong")));   // wrong key
    EXPECT_TRUE(h.done.empty());
    h.feed(answer(h.sent[0].data, 487, {}, {}));  // an unsigned 487 needs a signature too
    EXPECT_TRUE(h.done.empty());
    h.feed(answer(h.sent[0].data, 0, {}, kova_test::bytes("pwd")));
    ASSERT_EQ(1u, h.done.size());
    EXPECT_EQ(0, h.done[0].status);
}

TEST(StunSession, LongTermChallengeRetriesOnce) {
    struct Row {
        const char *name;
        // Error codes of the server's first and second answer; 0 as the second stands for a signed
        // success. Each row wants two sends: one challenge is answered with a retry, and the
        // outcome of that retry is reported whatever it is.
        uint32_t first, second;
        bool same_nonce;  // the second answer repeats what we hold
        int want_status;
        int want_sends;
    } rows[] = {
        {"401 then success", 401, 0, false, 0, 2},
        {"438 then success", 438, 0, false, 0, 2},
        {"401 twice", 401, 401, false, 401, 2},
        {"401 then 438", 401, 438, false, 438, 2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Harness h;
        h.cred.type = KOVA_P2P_STUN_CRED_LONG_TERM;  // no user name yet: the first request is unsigned
        ASSERT_EQ(0, kova_p2p_stun_session_send_request(h.sess, nullptr, h.request(KOVA_P2P_STUN_ALLOCATE_REQUEST)));
        Msg first = decode(h.sent[0].data);
        EXPECT_EQ(nullptr, kova_p2p_stun_msg_find_attr(first.m, KOVA_P2P_STUN_ATTR_USERNAME, 0));
        // The retry goes out inside this call, as no time passes before the two sends are counted.
        // The long nonce has to survive on_challenge, the credential copy and the encoder.
        h.feed(answer(h.sent[0].data, r.first, {{KOVA_P2P_STUN_ATTR_REALM, "example.org"}, {KOVA_P2P_STUN_ATTR_NONCE, std::string(700, 'n')}}));
        ASSERT_EQ(2u, h.sent.size());
        EXPECT_EQ(1, h.challenges);
        Msg second = decode(h.sent[1].data);
        // The retry is a transaction of its own, which is why the second answer is built from
        // sent[1] and not from the first request.
        EXPECT_NE(0, memcmp(first.m->tsx_id, second.m->tsx_id, 12));
        // Reads a string attribute of the retry. An absent one gives an empty string, so the
        // comparison below fails with readable text and not on a null pointer.
        auto str = [&](uint16_t t) {
            auto *a = reinterpret_cast<kova_p2p_stun_string_attr *>(kova_p2p_stun_msg_find_attr(second.m, t, 0));
            return a ? std::string(a->value.ptr, a->value.len) : std::string();
        };
        EXPECT_EQ("user", str(KOVA_P2P_STUN_ATTR_USERNAME));
        EXPECT_EQ("example.org", str(KOVA_P2P_STUN_ATTR_REALM));
        EXPECT_EQ(std::string(700, 'n'), str(KOVA_P2P_STUN_ATTR_NONCE));
        // on_challenge derived this key during the first feed. The copy checks the retry's
        // signature and then signs the server's success answer.
        Bytes key(h.cred.key, h.cred.key + 16);
        EXPECT_EQ(0, kova_p2p_stun_authenticate_response(h.sent[1].data.data(), (uint32_t)h.sent[1].data.size(), second.m,
                                                         key.data(), 16));
        // The second challenge brings a different nonce, "n2", and is still not retried: one
        // challenge per request is the limit, new nonce or not.
        if (r.second) h.feed(answer(h.sent[1].data, r.second, {{KOVA_P2P_STUN_ATTR_REALM, "example.org"}, {KOVA_P2P_STUN_ATTR_NONCE, "n2"}}));
        else h.feed(answer(h.sent[1].data, 0, {}, key));
        EXPECT_EQ(r.want_sends, (int)h.sent.size());
        ASSERT_EQ(1u, h.done.size());
        EXPECT_EQ(r.want_status, h.done[0].status);
    }
}

TEST(StunSession, ChallengeWithoutNewNonceIsReported) {
    Harness h;
    h.cred.type = KOVA_P2P_STUN_CRED_LONG_TERM;
    snprintf(h.cred.realm, sizeof h.cred.realm, "r");
    snprintf(h.cred.nonce, sizeof h.cred.nonce, "n");
    ASSERT_EQ(0, kova_p2p_stun_session_send_request(h.sess, nullptr, h.request(KOVA_P2P_STUN_ALLOCATE_REQUEST)));
    // The credential already holds realm "r" and nonce "n", so this 401 teaches nothing new.
    // Trying again would repeat the refused request, and so the code is reported after a single
    // send.
    h.feed(answer(h.sent[0].data, 401, {{KOVA_P2P_STUN_ATTR_REALM, "r"}, {KOVA_P2P_STUN_ATTR_NONCE, "n"}}));
    EXPECT_EQ(1u, h.sent.size());
    ASSERT_EQ(1u, h.done.size());
    EXPECT_EQ(401, h.done[0].status);
}

// ICE-style incoming requests: the RFC 5769 2.1 request, user "evtj:h6vY".
struct IceHarness : Harness {
    IceHarness() {
        incoming.type = KOVA_P2P_STUN_CRED_SHORT_TERM;
        snprintf(incoming.username, sizeof incoming.username, "evtj:h6vY");
        memcpy(incoming.key, kova_test::kRfc5769Password, strlen(kova_test::kRfc5769Password));
        incoming.key_len = (uint32_t)strlen(kova_test::kRfc5769Password);
        // Both directions share one password here. get_cred returns incoming to check the request
        // and cred for the other lookups, so the two must agree for the signed answer to verify.
        cred = incoming;
        on_request = [this](void *arg, const kova_p2p_stun_msg *m, const kova_p2p_sockaddr *src) {
            kova_p2p_stun_request extra;
            // extra only lends its attributes to respond; they are still owned here and are
            // cleared after the call. The zeroing gives add_sockaddr_attr an empty message to
            // start from.
            memset(&extra, 0, sizeof extra);
            kova_p2p_stun_msg_add_sockaddr_attr(&extra.msg, KOVA_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, src);
            EXPECT_EQ(0, kova_p2p_stun_session_respond(sess, arg, m, &extra, 0, nullptr, src));
            kova_p2p_stun_msg_clear(&extra.msg);
        };
    }
};

TEST(StunSession, Rfc5769RequestAuthenticatesAndAnswerIsCached) {
    IceHarness h;
    Bytes req = unhex(kova_test::kRfc5769[0].hex);
    EXPECT_EQ(0, h.feed(req));
    EXPECT_EQ(1, h.requests);
    ASSERT_EQ(1u, h.sent.size());
    Msg resp = decode(h.sent[0].data);
    EXPECT_EQ(KOVA_P2P_STUN_BINDING_RESPONSE, resp.m->type);
    EXPECT_EQ(0, kova_p2p_stun_authenticate_response(h.sent[0].data.data(), (uint32_t)h.sent[0].data.size(), resp.m,
                                                     h.incoming.key, h.incoming.key_len));
    // One millisecond before the answer expires at 3000. The repeated request gets the same bytes
    // again, and the request count stays at 1 because the owner is not asked a second time.
    h.timers.advance(2999);
    EXPECT_EQ(0, h.feed(req));
    EXPECT_EQ(1, h.requests);
    ASSERT_EQ(2u, h.sent.size());
    EXPECT_EQ(h.sent[0].data, h.sent[1].data);
    h.timers.advance(1);  // the cached answer is gone at 3 s
    EXPECT_EQ(0, h.feed(req));
    EXPECT_EQ(2, h.requests);
}

TEST(StunSession, UnauthenticatedRequestsAreDropped) {
    Bytes good = unhex(kova_test::kRfc5769[0].hex);
    Bytes bad_mac = good;
    bad_mac[good.size() - 12 - 1] ^= 1;  // last byte of the HMAC
    struct Row {
        const char *name;
        Bytes pkt;
        // Goes into incoming.username, while the packet still says "evtj:h6vY". In the second row
        // the packet's name is a prefix of the expected one, so a comparison over the packet's
        // length alone would let it through.
        const char *expect_user;
        bool cred_fails;
    } rows[] = {
        {"bad MESSAGE-INTEGRITY", bad_mac, "evtj:h6vY", false},
        {"other user name", good, "evtj:h6vYX", false},
        {"credential refused", good, "evtj:h6vY", true},
        {"no MESSAGE-INTEGRITY", [&] {
             // Keeps the type, magic, transaction id and USERNAME of the good request, so the name
             // still matches while the signature is absent.
             Msg m = decode(good);
             Msg c;
             kova_p2p_stun_msg_create(m.m->type, m.m->magic, m.m->tsx_id, &c.m);
             kova_p2p_stun_msg_add_attr2(c.m, kova_p2p_stun_msg_find_attr(m.m, KOVA_P2P_STUN_ATTR_USERNAME, 0));
             uint8_t b[200];
             uint32_t n = sizeof b;
             kova_p2p_stun_msg_encode(c.m, b, &n, 0, nullptr, 0);
             return Bytes(b, b + n);
         }(), "evtj:h6vY", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        IceHarness h;
        snprintf(h.incoming.username, sizeof h.incoming.username, "%s", r.expect_user);
        h.cred_fails = r.cred_fails;
        // The refusal shows only in the return value: the owner is not called and no error
        // response goes back to the sender.
        EXPECT_NE(0, h.feed(r.pkt));
        EXPECT_EQ(0, h.requests);
        EXPECT_TRUE(h.sent.empty());
    }
}

TEST(StunSession, UndecodableRequestGetsDecoderAnswer) {
    Harness h;
    // A Binding request with a body of 8 bytes, holding the single attribute 0x0033 of length 4.
    // Types below 0x8000 must be understood by the receiver, so an unknown one there is answered
    // with 420.
    Bytes req = {0, 1, 0, 8, 0x21, 0x12, 0xa4, 0x42, 'A', 'V', 'O', 'K', 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x33, 0, 4, 0, 0, 0, 0};
    EXPECT_EQ(420, h.feed(req));
    ASSERT_EQ(1u, h.sent.size());
    Msg e = decode(h.sent[0].data);
    EXPECT_EQ(KOVA_P2P_STUN_BINDING_ERROR_RESPONSE, e.m->type);
    auto *u = reinterpret_cast<kova_p2p_stun_unknown_attr *>(kova_p2p_stun_msg_find_attr(e.m, KOVA_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES, 0));
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(0x0033, u->types[0]);
}

TEST(StunSession, IndicationsCancelAndDestroyFromCallback) {
    Harness h;
    kova_p2p_stun_request *t = h.request(KOVA_P2P_STUN_SEND_INDICATION);
    ASSERT_EQ(0, kova_p2p_stun_session_send_indication(h.sess, nullptr, t));
    Msg ind = decode(h.sent[0].data);
    EXPECT_EQ(KOVA_P2P_STUN_SEND_INDICATION, ind.m->type);
    // The session's own packet is fed back to it, so one message covers both sending and receiving
    // an indication.
    EXPECT_EQ(0, h.feed(h.sent[0].data));
    EXPECT_EQ(1, h.indications);

    ASSERT_EQ(0, kova_p2p_stun_session_send_request(h.sess, nullptr, h.request()));
    // The request is found by the template it was sent from. The second cancel finds nothing and
    // gets KOVA_P2P_EINVAL, and no completion follows even well past the 21700 ms time-out.
    EXPECT_EQ(0, kova_p2p_stun_session_cancel_request(h.sess, &h.tmpl));
    EXPECT_EQ(KOVA_P2P_EINVAL, kova_p2p_stun_session_cancel_request(h.sess, &h.tmpl));
    h.timers.advance(30000);
    EXPECT_TRUE(h.done.empty());

    // The owner destroys the session in its completion callback.
    ASSERT_EQ(0, kova_p2p_stun_session_send_request(h.sess, nullptr, h.request()));
    // request() would hand out tmpl again and overwrite the first request, so the second one needs
    // a template of its own.
    kova_p2p_stun_request second;
    memset(&second, 0, sizeof second);
    second.msg.type = KOVA_P2P_STUN_BINDING_REQUEST;
    second.dst = h.peer;
    ASSERT_EQ(0, kova_p2p_stun_session_send_request(h.sess, nullptr, &second));
    h.on_complete = [&](kova_p2p_stun_request *) {
        // Runs inside the session's time-out handling, so the session must not touch itself after
        // the callback returns. sess is set to null because the Harness destructor would otherwise
        // destroy it a second time.
        kova_p2p_stun_session_destroy(h.sess);
        h.sess = nullptr;
    };
    h.timers.advance(30000);
    EXPECT_EQ(1u, h.done.size());  // the second request dies with the session, silently
    EXPECT_EQ(0u, h.timers.active());
}

}  // namespace
