// The DTLS server's ClientHello joiner on datagrams built here, and the
// station's DTLS server completing a handshake whose ClientHello came in
// fragments. The joiner on datagrams built here: a
// ClientHello cut into fragments as OpenSSL sends it (two records in one
// datagram), across datagrams, out of order and repeated, joins into the
// one record an unfragmented client sends; whole hellos and other records
// pass untouched; fragments that do not add up are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include "kova_p2p_dtls.h"
#include "kova_p2p_dtls_hello.h"
#include "kova_p2p_dtls_identity.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A ClientHello body of n bytes (the joiner does not read inside it).
Bytes hello_body(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(i * 7 + 3);
    b[0] = 0xfe;  // client_version DTLS 1.2
    b[1] = 0xfd;
    return b;
}

void put16(Bytes &b, uint32_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

void put24(Bytes &b, uint32_t v) {
    b.push_back((uint8_t)(v >> 16));
    put16(b, v);
}

struct Frag {
    uint32_t offset, len;
};

// One handshake fragment: type, message length, message_seq, offset,
// fragment length, the fragment's bytes.
Bytes fragment(const Bytes &body, Frag f, uint8_t type = 1, uint16_t seq = 0, int length = -1) {
    Bytes b{type};
    put24(b, length < 0 ? (uint32_t)body.size() : (uint32_t)length);
    put16(b, seq);
    put24(b, f.offset);
    put24(b, f.len);
    b.insert(b.end(), body.begin() + f.offset, body.begin() + f.offset + f.len);
    return b;
}

// One record: content type, version DTLS 1.0 (OpenSSL's first flight), the
// epoch, a 48-bit sequence number, the body.
Bytes record(const Bytes &body, uint64_t seq, uint8_t type = 22, uint16_t epoch = 0) {
    Bytes b{type, 0xfe, 0xff};
    put16(b, epoch);
    for (int i = 5; i >= 0; --i) b.push_back((uint8_t)(seq >> (8 * i)));
    put16(b, (uint32_t)body.size());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

struct Joiner {
    std::unique_ptr<rtc_dtls_hello_t> h{new rtc_dtls_hello_t};
    Joiner() { rtc_dtls_hello_init(h.get()); }
    // The result and what to hand over (out, or the datagram as it came).
    int feed(const Bytes &in, Bytes *handed) {
        Bytes out(16384);
        size_t n = 0;
        int r = rtc_dtls_hello_join(h.get(), in.data(), in.size(), out.data(), out.size(), &n);
        if (r == RTC_DTLS_HELLO_REWRITTEN) handed->assign(out.begin(), out.begin() + (long)n);
        else if (r == RTC_DTLS_HELLO_HELD) handed->clear();
        else *handed = in;
        return r;
    }
};

// OpenSSL's first flight: a 245-byte ClientHello as fragments of 231 and 14
// bytes, each in its own record, both in one datagram. Joined, it is the
// record an unfragmented client sends, with the first record's header.
TEST(DtlsHello, FragmentedClientHelloIsJoined) {
    const Bytes body = hello_body(245);
    const Bytes whole = record(fragment(body, {0, 245}), 0);
    struct Row {
        const char *what;
        std::vector<Bytes> datagrams;  // the last one completes the message
    } rows[] = {
        {"two records in one datagram",
         {cat({record(fragment(body, {0, 231}), 0), record(fragment(body, {231, 14}), 1)})}},
        {"two fragments in one record", {record(cat({fragment(body, {0, 100}), fragment(body, {100, 145})}), 0)}},
        {"one datagram each", {record(fragment(body, {0, 100}), 0), record(fragment(body, {100, 145}), 1)}},
        {"the end first, then the start",
         {record(fragment(body, {0, 0}), 0), record(fragment(body, {200, 45}), 1),
          record(fragment(body, {0, 200}), 2)}},
        {"overlapping and repeated fragments",
         {cat({record(fragment(body, {0, 120}), 0), record(fragment(body, {100, 50}), 1)}),
          cat({record(fragment(body, {0, 120}), 2), record(fragment(body, {140, 105}), 3)})}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Joiner j;
        Bytes handed;
        for (size_t i = 0; i + 1 < row.datagrams.size(); ++i)
            EXPECT_EQ(j.feed(row.datagrams[i], &handed), RTC_DTLS_HELLO_HELD) << i;
        EXPECT_EQ(j.feed(row.datagrams.back(), &handed), RTC_DTLS_HELLO_REWRITTEN);
        EXPECT_EQ(handed, whole);
        // The joiner starts afresh: a retransmitted flight joins again.
        for (size_t i = 0; i + 1 < row.datagrams.size(); ++i) j.feed(row.datagrams[i], &handed);
        EXPECT_EQ(j.feed(row.datagrams.back(), &handed), RTC_DTLS_HELLO_REWRITTEN);
        EXPECT_EQ(handed, whole);
    }
}

// Records around the fragments keep their places; the joined record takes
// the first fragment's.
TEST(DtlsHello, OtherRecordsKeepTheirPlaces) {
    const Bytes body = hello_body(300);
    const Bytes alert = record({1, 0}, 9, 21);
    const Bytes data = record({0x80, 1, 2, 3}, 4, 23, 1);
    Joiner j;
    Bytes handed;
    EXPECT_EQ(j.feed(cat({alert, record(fragment(body, {0, 150}), 0), data, record(fragment(body, {150, 150}), 1)}),
                     &handed),
              RTC_DTLS_HELLO_REWRITTEN);
    EXPECT_EQ(handed, cat({alert, record(fragment(body, {0, 300}), 0), data}));
    // A datagram of fragments and other records, the message not yet whole:
    // the others go on, the fragments wait.
    Joiner k;
    EXPECT_EQ(k.feed(cat({record(fragment(body, {0, 150}), 0), alert}), &handed), RTC_DTLS_HELLO_REWRITTEN);
    EXPECT_EQ(handed, alert);
    EXPECT_EQ(k.feed(record(fragment(body, {150, 150}), 1), &handed), RTC_DTLS_HELLO_REWRITTEN);
    EXPECT_EQ(handed, record(fragment(body, {0, 300}), 0));
}

// What mbedTLS reads well already passes byte for byte.
TEST(DtlsHello, UnfragmentedAndOtherRecordsPassAsTheyCame) {
    const Bytes body = hello_body(245);
    const Bytes datagrams[] = {
        record(fragment(body, {0, 245}), 0),                                            // a whole ClientHello
        cat({record(fragment(body, {0, 245}), 0), record(fragment(body, {0, 245}), 1)}),  // twice
        record(fragment(body, {0, 100}, 11), 3),                                         // a fragment, no hello
        record(fragment(body, {0, 100}), 3, 22, 1),                                      // epoch 1: encrypted
        record({1, 0}, 2, 21),                                                           // an alert
        record({20, 0, 0, 1}, 2, 20),                                                    // change_cipher_spec
        Bytes{22, 0xfe, 0xfd},                                                           // cut records
        cat({record(fragment(body, {0, 245}), 0), Bytes{22, 0xfe}}),
        Bytes{},
    };
    for (const Bytes &d : datagrams) {
        Joiner j;
        Bytes handed;
        EXPECT_EQ(j.feed(d, &handed), RTC_DTLS_HELLO_AS_IS) << d.size();
        EXPECT_FALSE(j.h->active);
    }
}

// Fragments that do not add up are refused (the datagram goes on as it
// came, for the handshake to refuse), and what was held is dropped.
TEST(DtlsHello, FragmentsThatDoNotAddUpAreRefused) {
    const Bytes body = hello_body(245);
    const Bytes start = record(fragment(body, {0, 100}), 0);
    Bytes changed = body;
    changed[50] ^= 0xff;
    Bytes cut_frag = fragment(body, {100, 145});
    cut_frag.resize(cut_frag.size() - 1);
    struct Row {
        const char *what;
        Bytes second;  // after start
    } rows[] = {
        {"another length", record(fragment(body, {100, 145}, 1, 0, 246), 1)},
        {"another message_seq", record(fragment(body, {100, 145}, 1, 1), 1)},
        {"a fragment past the message's end", record(fragment(hello_body(300), {100, 200}, 1, 0, 245), 1)},
        {"overlapping bytes that differ", record(fragment(changed, {40, 205}), 1)},
        {"a fragment past its record's end", record(cut_frag, 1)},
        {"a record cut short", cat({record(fragment(body, {100, 145}), 1), Bytes{22, 0xfe, 0xff, 0}})},
        {"a header cut short", record(Bytes{1, 0, 0, 245, 0, 0}, 1)},
        {"another message among the fragments",
         record(cat({fragment(body, {100, 145}), fragment(body, {0, 10}, 16)}), 1)},
        {"a message longer than any hello",
         record(fragment(hello_body(RTC_DTLS_HELLO_MAX + 1), {100, 145}, 1, 0, RTC_DTLS_HELLO_MAX + 1), 1)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Joiner j;
        Bytes handed;
        EXPECT_EQ(j.feed(start, &handed), RTC_DTLS_HELLO_HELD);
        EXPECT_EQ(j.feed(row.second, &handed), RTC_DTLS_HELLO_REFUSED);
        EXPECT_EQ(handed, row.second);
        EXPECT_FALSE(j.h->active);
        // The rest alone does not complete what was dropped.
        EXPECT_EQ(j.feed(record(fragment(body, {100, 145}), 2), &handed), RTC_DTLS_HELLO_HELD);
    }
    // A joined datagram that would not fit the reader's buffer.
    Joiner j;
    Bytes out(100);
    size_t n = 7;
    Bytes two = cat({record(fragment(body, {0, 100}), 0), record(fragment(body, {100, 145}), 1)});
    EXPECT_EQ(rtc_dtls_hello_join(j.h.get(), two.data(), two.size(), out.data(), out.size(), &n),
              RTC_DTLS_HELLO_REFUSED);
    EXPECT_EQ(n, 0u);
}

// Two endpoints of the station's DTLS in memory: a client, whose first
// datagram (its ClientHello) the test may cut into fragments as OpenSSL
// sends it, and a server.
struct Pair {
    using Cut = std::vector<Bytes> (*)(const Bytes &hello);
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    kova_p2p_dtls_identity ids[2];
    kova_p2p_msg_queue *to_client = kova_p2p_msg_queue_create(), *to_server = kova_p2p_msg_queue_create();
    rtc_dtls_t *client = nullptr, *server = nullptr;
    Cut cut;
    int sent = 0;
    explicit Pair(Cut c) : cut(c) {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
        for (auto &id : ids) EXPECT_EQ(0, kova_p2p_dtls_identity_make(&id));
        client = rtc_dtls_create(&ids[0], 1, &drbg, from_client, this, to_client);
        server = rtc_dtls_create(&ids[1], 0, &drbg, from_server, this, to_server);
        rtc_dtls_set_remote_fingerprint(client, ids[1].fingerprint);
        rtc_dtls_set_remote_fingerprint(server, ids[0].fingerprint);
    }
    ~Pair() {
        rtc_dtls_destroy(client);
        rtc_dtls_destroy(server);
        kova_p2p_msg_queue_destroy(to_client);
        kova_p2p_msg_queue_destroy(to_server);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    static int from_client(void *user, const uint8_t *data, size_t len) {
        auto *p = static_cast<Pair *>(user);
        std::vector<Bytes> dgrams{Bytes(data, data + len)};
        if (p->sent++ == 0 && p->cut) dgrams = p->cut(dgrams[0]);
        for (const Bytes &d : dgrams) kova_p2p_msg_queue_put(p->to_server, 0, d.data(), (uint32_t)d.size());
        return (int)len;
    }
    static int from_server(void *user, const uint8_t *data, size_t len) {
        kova_p2p_msg_queue_put(static_cast<Pair *>(user)->to_client, 0, data, (uint32_t)len);
        return (int)len;
    }
    // Steps both until both are done or one fails: the server's result.
    int run() {
        int c = MBEDTLS_ERR_SSL_WANT_READ, s = MBEDTLS_ERR_SSL_WANT_READ;
        for (int i = 0; i < 200; ++i) {
            if (c != 0) c = rtc_dtls_step(client);
            if (s != 0) s = rtc_dtls_step(server);
            bool waiting_c = c == MBEDTLS_ERR_SSL_WANT_READ || c == MBEDTLS_ERR_SSL_WANT_WRITE;
            bool waiting_s = s == MBEDTLS_ERR_SSL_WANT_READ || s == MBEDTLS_ERR_SSL_WANT_WRITE;
            if ((c == 0 && s == 0) || (!waiting_s && s != 0) || (!waiting_c && c != 0)) break;
        }
        return s;
    }
};

// The client's ClientHello record (one whole message) in two fragments: at
// split bytes of the body, as records 0 and 1.
std::vector<Bytes> halves(const Bytes &hello, size_t split, bool one_datagram) {
    Bytes body(hello.begin() + RTC_DTLS_RECORD_HEADER + RTC_DTLS_HANDSHAKE_HEADER, hello.end());
    EXPECT_EQ(hello[RTC_DTLS_RECORD_HEADER], 1);
    EXPECT_GT(body.size(), split);
    Bytes a = record(fragment(body, {0, (uint32_t)split}), 0);
    Bytes b = record(fragment(body, {(uint32_t)split, (uint32_t)(body.size() - split)}), 1);
    // The record header's version as the client wrote it.
    for (Bytes *r : {&a, &b}) {
        (*r)[1] = hello[1];
        (*r)[2] = hello[2];
    }
    if (one_datagram) return {cat({a, b})};
    return {a, b};
}

// Both kinds of client complete the handshake with the station as DTLS
// server, with the same SRTP keys: one that sends its ClientHello whole
// (mbedTLS, libdatachannel, werift) and one that sends it in fragments
// (OpenSSL: aiortc, GStreamer), in one datagram or in two. Fragments that
// do not add up fail the handshake.
TEST(DtlsServer, ClientHelloWholeOrInFragmentsCompletesTheHandshake) {
    struct Row {
        const char *what;
        Pair::Cut cut;
        bool completes;
    } rows[] = {
        {"whole", nullptr, true},
        {"two fragments in one datagram", [](const Bytes &h) { return halves(h, h.size() - 40, true); }, true},
        {"two fragments in two datagrams", [](const Bytes &h) { return halves(h, 20, false); }, true},
        {"fragments with a different message length",
         [](const Bytes &h) {
             std::vector<Bytes> d = halves(h, 30, true);
             d[0][RTC_DTLS_RECORD_HEADER + 3] ^= 1;  // the first fragment's length, low byte
             return d;
         },
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Pair p(row.cut);
        int s = p.run();
        if (!row.completes) {
            EXPECT_NE(s, 0);
            EXPECT_NE(s, MBEDTLS_ERR_SSL_WANT_READ);
            continue;
        }
        ASSERT_EQ(s, 0) << "-0x" << std::hex << -s;
        EXPECT_TRUE(rtc_dtls_verified(p.server) && rtc_dtls_verified(p.client));
        uint8_t ks[RTC_DTLS_KEYING_LEN], kc[RTC_DTLS_KEYING_LEN];
        ASSERT_EQ(rtc_dtls_export_srtp(p.server, ks), 0);
        ASSERT_EQ(rtc_dtls_export_srtp(p.client, kc), 0);
        EXPECT_EQ(memcmp(ks, kc, sizeof ks), 0);
    }
}

}  // namespace
