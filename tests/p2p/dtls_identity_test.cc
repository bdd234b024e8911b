// DTLS identity: the key, certificate and fingerprint checked by openssl
// (the fingerprint written in upper-case hex, as browsers require); fresh
// identities differ; short buffers fail whole; DER and PEM agree; a peer's
// fingerprint matches in either case.
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "../iot_transport/transport_test_util.h"
#include "kova_p2p_dtls.h"
#include "kova_p2p_dtls_identity.h"

namespace {

// Runs the command through the shell and returns what it printed, stderr merged into stdout so
// that openssl's messages are caught whichever stream they go to. The exit status is dropped, so
// callers judge success by searching the text; if popen fails the result is an empty string, in
// which no search finds anything.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The expectation is non-fatal: when generation fails the test is marked failed, but the caller
// still gets an object back, never null.
std::unique_ptr<kova_p2p_dtls_identity> make() {
    auto id = std::make_unique<kova_p2p_dtls_identity>();
    EXPECT_EQ(0, kova_p2p_dtls_identity_make(id.get()));
    return id;
}

TEST(DtlsIdentity, OpensslAgrees) {
    auto id = make();
    tt::TempDir dir;
    dir.write("c.pem", id->cert);
    dir.write("k.pem", id->key);
    // Both lengths count the terminating NUL, which mbedtls_x509_crt_parse needs to recognise its
    // input as PEM.
    EXPECT_EQ(strlen(id->cert) + 1, id->cert_len);
    EXPECT_EQ(strlen(id->key) + 1, id->key_len);
    EXPECT_NE(nullptr, strstr(id->key, "BEGIN EC PRIVATE KEY"));
    std::string text = run("openssl x509 -in " + dir.file("c.pem") + " -noout -text");
    for (const char *want : {"Version: 3 (0x2)", "ecdsa-with-SHA256", "prime256v1", "Subject: CN = Cert, O = WebRTC, C = US",
                             "Issuer: CN = Cert, O = WebRTC, C = US", "Not Before: Jan  1 00:00:00 2018 GMT",
                             "Not After : Dec 31 23:59:59 2035 GMT"})
        EXPECT_NE(std::string::npos, text.find(want)) << want << "\n" << text;
    std::string fp = run("openssl x509 -in " + dir.file("c.pem") + " -noout -fingerprint -sha256");
    size_t eq = fp.find('=');
    ASSERT_NE(std::string::npos, eq) << fp;
    // openssl writes the digits in upper case, as RFC 8122 does.
    std::string theirs = fp.substr(eq + 1, 95);
    EXPECT_EQ("sha-256 " + theirs, std::string(id->fingerprint));
    // "sha-256 " takes 8 characters, and 32 digest bytes take 64 hex digits plus 31 colons, 95 in
    // all.
    EXPECT_EQ(8u + 95u, strlen(id->fingerprint));
    // The certificate serves as its own trust anchor. Without -check_ss_sig openssl does not
    // verify the signature on a trusted self-signed certificate, so a bad one could go unnoticed.
    std::string v = run("openssl verify -check_ss_sig -partial_chain -trusted " + dir.file("c.pem") + " " + dir.file("c.pem"));
    EXPECT_NE(std::string::npos, v.find(": OK")) << v;
    std::string k = run("openssl ec -in " + dir.file("k.pem") + " -noout -text");
    EXPECT_NE(std::string::npos, k.find("prime256v1")) << k;
}

std::string serial_of(const kova_p2p_dtls_identity &id) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(id.cert), id.cert_len);
    // serial.p points into memory that crt owns, so the bytes are copied before the free.
    std::string s(reinterpret_cast<const char *>(crt.serial.p), crt.serial.len);
    mbedtls_x509_crt_free(&crt);
    return s;
}

TEST(DtlsIdentity, TwoIdentitiesDiffer) {
    auto a = make(), b = make();
    EXPECT_STRNE(a->key, b->key);
    EXPECT_STRNE(a->fingerprint, b->fingerprint);
    EXPECT_NE(serial_of(*a), serial_of(*b));
}

TEST(DtlsIdentity, ShortBuffersFailWhole) {
    auto id = make();
    char small[64];
    // The filler shows whether a failing call wrote to the start of the buffer before it gave up.
    memset(small, 'x', sizeof small);
    uint32_t len = sizeof small;
    EXPECT_EQ(-1, kova_p2p_misc_gen_ec_key(small, &len));
    EXPECT_EQ('x', small[0]);
    // The length is passed by pointer, so it is set to the capacity again before the next call.
    len = sizeof small;
    EXPECT_EQ(-1, kova_p2p_misc_gen_self_signed_cert(id->key, id->key_len, small, &len));
    EXPECT_EQ('x', small[0]);
    // Too small for a SHA-256 fingerprint, which needs 8 + 95 + 1 = 104 bytes.
    char fp[50];
    EXPECT_EQ(-1, kova_p2p_misc_calc_cert_fingerprint("sha-256", reinterpret_cast<const uint8_t *>(id->cert), id->cert_len,
                                                      fp, sizeof fp));
    // Unlike the key and certificate calls, which leave the buffer alone, a failed fingerprint
    // leaves an empty string.
    EXPECT_STREQ("", fp);
    EXPECT_EQ(-1, kova_p2p_misc_calc_cert_fingerprint("md5", reinterpret_cast<const uint8_t *>(id->cert), id->cert_len,
                                                      fp, sizeof fp));
    const uint8_t junk[] = "not a certificate";
    EXPECT_EQ(-1, kova_p2p_misc_calc_cert_fingerprint("sha-256", junk, sizeof junk, fp, sizeof fp));
    EXPECT_EQ(-1, kova_p2p_misc_gen_self_signed_cert("junk", 5, small, &len));
    len = 0;
    EXPECT_EQ(-1, kova_p2p_misc_gen_ec_key(small, &len));
}

TEST(DtlsIdentity, DerAndPemFingerprintsAgree) {
    auto id = make();
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    ASSERT_EQ(0, mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(id->cert), id->cert_len));
    for (const char *h : {"sha-1", "sha-224", "sha-256", "sha-384", "sha-512"}) {
        SCOPED_TRACE(h);
        // Ample for the longest value: sha-512 needs 8 + 64 * 3 - 1 characters and a NUL, 200
        // bytes.
        char a[1024], b[1024];
        ASSERT_EQ(0, kova_p2p_misc_calc_cert_fingerprint(h, crt.raw.p, (uint32_t)crt.raw.len, a, sizeof a));
        ASSERT_EQ(0, kova_p2p_misc_calc_cert_fingerprint(h, reinterpret_cast<const uint8_t *>(id->cert), id->cert_len, b,
                                                         sizeof b));
        EXPECT_STREQ(a, b);
        // Two equally wrong values would also compare equal, so the hash name at the front is
        // checked as well.
        EXPECT_EQ(0, strncmp(a, h, strlen(h)));
    }
    mbedtls_x509_crt_free(&crt);
}

// The peer's "a=fingerprint" names our certificate whatever the case of its
// hash name and digits; a changed digit or a cut value names none.
TEST(DtlsIdentity, PeerFingerprintMatchesInEitherCase) {
    auto id = make();
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    ASSERT_EQ(0, mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(id->cert), id->cert_len));
    const std::string fp = id->fingerprint;
    std::string lower = fp, upper = fp, mixed = fp, changed = fp;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Lowers every second character, so digits such as AB:CD become aB:Cd and both cases occur in
    // one value.
    for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = (char)tolower(mixed[i]);
    // The replacement always differs from the old digit and is still valid hex, so only the
    // comparison can reject it.
    changed.back() = changed.back() == '0' ? '1' : '0';
    struct Row {
        std::string text;
        int want;
    } rows[] = {{fp, 1}, {lower, 1}, {upper, 1}, {mixed, 1}, {changed, 0}, {fp.substr(0, fp.size() - 3), 0}};
    for (const Row &r : rows)
        EXPECT_EQ(r.want, rtc_dtls_fingerprint_matches(r.text.c_str(), crt.raw.p, crt.raw.len)) << r.text;
    mbedtls_x509_crt_free(&crt);
}

TEST(DtlsIdentity, Cache) {
    auto id = make();
    kova_p2p_dtls_identity_cache_set(id.get());
    // A separate, value-initialised object, so a matching fingerprint must have come out of the
    // cache.
    auto got = std::make_unique<kova_p2p_dtls_identity>();
    ASSERT_EQ(0, kova_p2p_dtls_identity_cache_get(got.get()));
    EXPECT_STREQ(id->fingerprint, got->fingerprint);
    // The cache is filled by now, so the failure comes from the null destination and not from an
    // empty cache.
    EXPECT_EQ(-1, kova_p2p_dtls_identity_cache_get(nullptr));
}

}  // namespace
