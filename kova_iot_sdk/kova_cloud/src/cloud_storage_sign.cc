// The pure parts of object storage: upload addresses, the request signatures
// of the three providers (S3 SigV4 in steps, OSS HMAC-SHA1, the azure
// service version) and the encrypted picture format.
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud_storage.h"
#include "openssl_aes.h"
#include "base64_codec.h"
#include "cloud_storage_priv.h"
#include "uni_log.h"
#include "uni_time.h"
#include <kova/byte_order.h>

using kova::load_le32;
using kova::store_le32;

namespace {

// The list goes both into the canonical request and into the Authorization header. Its names stand
// in lower case and in alphabetical order, as SigV4 demands, and the header lines built in
// __s3_put_signature have to follow the same order. Adding a header means changing both places.
constexpr char kS3SignedHeaders[] = "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token";
// Stands where the hash of the body would go, so the signature does not cover the body. The same
// text must be sent as x-amz-content-sha256, or the server computes another signature.
constexpr char kUnsigned[] = "UNSIGNED-PAYLOAD";
// The service version sent with a SAS token that names none.
constexpr char kAzureDefaultVersion[] = "2020-04-08";

// out needs 2 * n + 1 characters: two lower-case digits a byte, high half first, and the
// terminator. The byte 0xAF becomes "af".
void hex(const uint8_t *in, size_t n, char *out) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[in[i] >> 4];
        out[2 * i + 1] = kHex[in[i] & 15];
    }
    out[2 * n] = '\0';
}

// The message is text and ends at its terminator. The key comes with a length because it can be a
// raw digest, which may hold zero bytes.
void hmac256(const uint8_t *key, size_t key_len, const char *msg, uint8_t out[32]) {
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, key_len,
                    reinterpret_cast<const unsigned char *>(msg), std::strlen(msg), out);
}

// Gives the length without the terminator, or -1 with out untouched when the text does not fit
// whole: 5 characters need an out_size of 6. Text is not cut, since a shortened request or
// signature text would still look usable.
int put_text(const std::string &s, char *out, size_t out_size) {
    if (!out || s.size() + 1 > out_size) return -1;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return int(s.size());
}

bool is(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

// A header value in its canonical form for signing: without leading and
// trailing blanks, and runs of blanks inside as one space (the server
// computes its side from the value so trimmed).
std::string canonical_value(const char *v) {
    std::string out;
    bool blank = false;
    for (const char *p = v; *p; ++p) {
        if (*p == ' ' || *p == '\t') {
            // A blank is only remembered here and written when a further character follows, so
            // trailing blanks drop out. While out is empty nothing is remembered, which drops the
            // leading ones: "  a  b " becomes "a b".
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(*p);
    }
    return out;
}

}  // namespace

// No slash is put between the bucket or endpoint and the key, so path has to begin with one: "/a"
// and "b c.jpg" give "/a/b%20c.jpg". The S3 and OSS signatures are made over cfg->object_key, so
// path and name must join to that same key.
extern "C" op_ret cloud_put_url(const cloud_storage_cfg *cfg, const char *scheme, const char *path,
                                const char *name, char *out, size_t out_size) {
    if (!cfg || !scheme || !path || !name || !out) return OPRT_INVALID_PARM;
    char url[CLOUD_URL_MAX + 2];
    int n;
    // The object's key goes into the address in the encoded form the
    // signature covers: a key with characters outside the unreserved set
    // is the same object on both sides.
    const std::string key = std::string(path) + "/" + name;
    // The worst case is three characters for each byte, plus the terminator.
    std::string enc(key.size() * 3 + 1, '\0');
    const int en = cloud_s3_uri_encode(key.c_str(), 1, &enc[0], enc.size());
    if (en < 0) return OPRT_INVALID_PARM;
    // Cuts off the terminator and the unused zero bytes behind the encoded text.
    enc.resize(size_t(en));
    if (is(cfg->provider, "azure")) {
        // The SAS query (it begins with "?") follows the name.
        n = std::snprintf(url, sizeof url, "%s://%s%s/%s%s%s", scheme, cfg->ak, cfg->endpoint, cfg->bucket,
                          enc.c_str(), cfg->token);
    } else {
        n = std::snprintf(url, sizeof url, "%s://%s.%s%s", scheme, cfg->bucket, cfg->endpoint, enc.c_str());
    }
    // snprintf returns the length the whole address would have, even when it was cut, so this also
    // catches a cut one. out is written only after the check.
    if (n < 0 || size_t(n) > CLOUD_URL_MAX || size_t(n) + 1 > out_size) {
        PR_ERR("upload address too long");
        return OPRT_INVALID_PARM;
    }
    std::memcpy(out, url, size_t(n) + 1);
    return OPRT_OK;
}

// Works byte by byte, so a UTF-8 character of two bytes becomes two escapes. A percent sign is
// escaped too: encoding a text twice turns "%20" into "%2520", so callers pass the plain key.
extern "C" int cloud_s3_uri_encode(const char *in, int keep_slash, char *out, size_t out_size) {
    if (!in) return -1;
    std::string s;
    // Read as unsigned: a negative char would be widened to an int and print as eight hex digits,
    // of which e would keep only the first two.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p; ++p) {
        const unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (c == '/' && keep_slash)) {
            s.push_back(char(c));
        } else {
            char e[4];
            std::snprintf(e, sizeof e, "%%%02X", c);
            s += e;
        }
    }
    return put_text(s, out, out_size);
}

extern "C" int cloud_s3_canonical_request(const char *verb, const char *uri, const char *query,
                                          const char *canonical_headers, const char *signed_headers,
                                          const char *payload_hash, char *out, size_t out_size) {
    if (!verb || !uri || !query || !canonical_headers || !signed_headers || !payload_hash) return -1;
    // canonical_headers brings a line break after its last header. The one added here then makes
    // the empty line that SigV4 expects before the list of signed names. An empty query still
    // keeps its own line.
    return put_text(std::string(verb) + "\n" + uri + "\n" + query + "\n" + canonical_headers + "\n" +
                        signed_headers + "\n" + payload_hash,
                    out, out_size);
}

extern "C" void cloud_s3_hash_hex(const char *text, size_t len, char out[65]) {
    uint8_t d[32];
    // The last argument 0 selects SHA-256; 1 would give SHA-224.
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(text), len, d, 0);
    hex(d, 32, out);
}

extern "C" int cloud_s3_string_to_sign(const char *amz_date, const char *scope, const char *hash, char *out,
                                       size_t out_size) {
    if (!amz_date || !scope || !hash) return -1;
    return put_text(std::string("AWS4-HMAC-SHA256\n") + amz_date + "\n" + scope + "\n" + hash, out, out_size);
}

// Each digest is the key of the next HMAC: date, region, service, then the fixed end text. The
// values must equal the parts of the scope in the string to sign, and date is only the eight-digit
// day, so a key holds for one day, region and service.
extern "C" void cloud_s3_signing_key(const char *secret, const char *date, const char *region, const char *service,
                                     uint8_t key[32]) {
    const std::string k0 = std::string("AWS4") + secret;
    uint8_t a[32], b[32];
    hmac256(reinterpret_cast<const uint8_t *>(k0.data()), k0.size(), date, a);
    hmac256(a, 32, region, b);
    // a is free again once b is derived from it, so two buffers serve the whole chain.
    hmac256(b, 32, service, a);
    hmac256(a, 32, "aws4_request", key);
}

extern "C" void cloud_s3_signature(const uint8_t key[32], const char *string_to_sign, char out[65]) {
    uint8_t d[32];
    hmac256(key, 32, string_to_sign, d);
    hex(d, 32, out);
}

extern "C" op_ret __s3_put_signature(const char *amz_date, const cloud_storage_cfg *cfg, const char *verb,
                                     char sig[65]) {
    // The length is checked because the day is taken from the first 8 characters further down.
    // amz_date must be the very text sent as x-amz-date.
    if (!amz_date || std::strlen(amz_date) < 8 || !cfg || !verb || !sig) return OPRT_INVALID_PARM;
    const std::string host = std::string(cfg->bucket) + "." + cfg->endpoint;
    const std::string headers = std::string("content-type:") + canonical_value(cfg->content_type) + "\nhost:" + host +
                                "\nx-amz-content-sha256:" + kUnsigned + "\nx-amz-date:" + amz_date +
                                "\nx-amz-security-token:" + canonical_value(cfg->token) + "\n";
    // The key is sent as it is; its canonical form is the encoded one.
    std::string uri(std::strlen(cfg->object_key) * 3 + 2, '\0');
    int un = cloud_s3_uri_encode(cfg->object_key, 1, &uri[0], uri.size());
    if (un < 0) return OPRT_INVALID_PARM;
    uri.resize(size_t(un));
    // The canonical path starts with a slash whether or not the key does: "a b" is signed as
    // "/a%20b".
    if (uri.empty() || uri[0] != '/') uri.insert(0, "/");
    // The 256 spare bytes hold the fixed parts: 70 characters of signed names, 16 of the payload
    // marker, 5 line breaks and the terminator make 92, which leaves 164 for the verb.
    std::string creq(uri.size() + headers.size() + 256, '\0');
    int cn = cloud_s3_canonical_request(verb, uri.c_str(), "", headers.c_str(), kS3SignedHeaders, kUnsigned, &creq[0],
                                        creq.size());
    if (cn < 0) return OPRT_INVALID_PARM;
    char hash[65];
    // Hashes cn bytes and not creq.size(), as the zero bytes behind the text would change the
    // hash.
    cloud_s3_hash_hex(creq.c_str(), size_t(cn), hash);
    const std::string date(amz_date, 8);
    const std::string scope = date + "/" + cfg->region + "/s3/aws4_request";
    char sts[512];
    if (cloud_s3_string_to_sign(amz_date, scope.c_str(), hash, sts, sizeof sts) < 0) return OPRT_INVALID_PARM;
    uint8_t key[32];
    cloud_s3_signing_key(cfg->sk, date.c_str(), cfg->region, "s3", key);
    cloud_s3_signature(key, sts, sig);
    return OPRT_OK;
}

extern "C" op_ret cloud_oss_signature(const char *sk, const char *string_to_sign, char *out, size_t out_size) {
    if (!sk || !string_to_sign || !out) return OPRT_COM_ERROR;
    uint8_t d[20];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), reinterpret_cast<const unsigned char *>(sk),
                    std::strlen(sk), reinterpret_cast<const unsigned char *>(string_to_sign),
                    std::strlen(string_to_sign), d);
    // 20 digest bytes make 7 groups of 4 base64 characters, 28 in all, and the terminator makes
    // 29.
    if (out_size < 29) return OPRT_COM_ERROR;
    uni_base64_encode(d, out, 20);
    return OPRT_OK;
}

// The value runs to the next "&" or to the end of the token: "?sv=X&sr=b" gives "X" and 1. An
// empty value gives 0, so a caller that needs a version has to test for more than 0.
extern "C" int cloud_azure_sv(const char *token, char *out, size_t out_size) {
    if (!token || !out) return -1;
    const char *p = std::strstr(token, "sv=");
    if (!p) return -1;
    p += 3;
    const char *e = std::strchr(p, '&');
    const size_t n = e ? size_t(e - p) : std::strlen(p);
    if (n > 31 || n + 1 > out_size) return -1;
    std::memcpy(out, p, n);
    out[n] = '\0';
    return int(n);
}

extern "C" int cloud_put_headers(const cloud_storage_cfg *cfg, uint32_t now, cloud_http_header *out, int max) {
    // add checks no bounds, so the room is checked once here. The s3 branch fills the most
    // entries, five with Content-Type; a branch that grows must still fit CLOUD_PUT_HEADERS.
    if (!cfg || !out || max < CLOUD_PUT_HEADERS) return OPRT_INVALID_PARM;
    int n = 0;
    auto add = [&](const char *name, const std::string &value) {
        std::snprintf(out[n].name, sizeof out[n].name, "%s", name);
        std::snprintf(out[n].value, sizeof out[n].value, "%s", value.c_str());
        ++n;
    };
    add("Content-Type", cfg->content_type);
    uni_posix_tm tm{};
    // The time is taken once, in UTC. Each signing branch formats it into text and uses that one
    // text for the signature and for the header, since a difference of a second would break the
    // match.
    uni_gmtime_r(&now, &tm);
    char text[64];
    if (is(cfg->provider, "oss")) {
        static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        // The names come from the tables and not from strftime, whose names follow the locale.
        // tm_mon counts from 0 and so indexes the table directly, while tm_year counts from 1900.
        std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                      kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        // The empty second line stands for the Content-MD5 header, which is not sent. The resource
        // is the bucket and the key unencoded, with no slash put between them, so object_key has
        // to begin with one.
        const std::string sts = std::string("PUT\n\n") + cfg->content_type + "\n" + text + "\nx-oss-security-token:" +
                                cfg->token + "\n/" + cfg->bucket + cfg->object_key;
        char sig[64];
        if (cloud_oss_signature(cfg->sk, sts.c_str(), sig, sizeof sig) != OPRT_OK) return OPRT_INVALID_PARM;
        add("Date", text);
        add("Authorization", std::string("OSS ") + cfg->ak + ":" + sig);
        add("x-oss-security-token", cfg->token);
    } else if (is(cfg->provider, "s3")) {
        std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        char sig[65];
        if (__s3_put_signature(text, cfg, "PUT", sig) != OPRT_OK) return OPRT_INVALID_PARM;
        add("x-amz-content-sha256", kUnsigned);
        // The credential scope repeats the day and region that __s3_put_signature signed; both
        // take the day from the first 8 characters of text.
        add("Authorization", std::string("AWS4-HMAC-SHA256 Credential=") + cfg->ak + "/" + std::string(text, 8) + "/" +
                                 cfg->region + "/s3/aws4_request,SignedHeaders=" + kS3SignedHeaders +
                                 ",Signature=" + sig);
        add("x-amz-date", text);
        add("x-amz-security-token", cfg->token);
    } else if (is(cfg->provider, "azure")) {
        // A blob is put with its type and a service version in every case:
        // without them the PUT is refused.
        char sv[32];
        // Covers a token without the field, one with an empty value and one whose value is too
        // long for sv.
        if (cloud_azure_sv(cfg->token, sv, sizeof sv) <= 0) {
            PR_NOTICE("token names no service version: %s is sent", kAzureDefaultVersion);
            std::snprintf(sv, sizeof sv, "%s", kAzureDefaultVersion);
        } else {
            PR_DEBUG("SV = %s", sv);
        }
        add("x-ms-blob-type", "BlockBlob");
        add("x-ms-version", sv);
    }
    return n;
}

// ---- The encrypted picture ----------------------------------------------------------------

extern "C" op_ret cloud_pic_encrypt(const uint8_t *pic, uint32_t size, const char *key, const char iv[16],
                                    uint8_t **out, uint32_t *out_len) {
    if (!pic || size == 0 || !key || !iv || !out || !out_len) return OPRT_INVALID_PARM;
    if (size > CLOUD_PIC_MAX) {
        PR_ERR("invalid size >= %d-16-head size", 307200);
        return OPRT_INVALID_PARM;
    }
    // AES-128 takes exactly 16 key bytes, and the cipher call gets no key length with which to
    // notice a shorter one.
    if (std::strlen(key) != 16) return OPRT_INVALID_PARM;
    // The room beyond size is for the header and the padding, which adds 1 to 16 bytes.
    auto *buf = static_cast<uint8_t *>(std::malloc(size_t(size) + 80));
    if (!buf) {
        PR_ERR("fail to malloc %u", size + 80);
        return OPRT_MALLOC_FAILED;
    }
    // Header bytes that no field fills go out as zeros and not as old heap content.
    std::memset(buf, 0, CLOUD_PIC_HEAD);
    uint32_t n = 0;
    if (OpensslAES_CBC128_encrypt(pic, size, buf + CLOUD_PIC_HEAD, &n, reinterpret_cast<const unsigned char *>(key),
                                  reinterpret_cast<const unsigned char *>(iv)) != 0) {
        std::free(buf);
        return OPRT_INVALID_PARM;
    }
    // Fields, little-endian whatever the processor: the value 1 at offset 0, the IV at 4, the
    // plain size at 20. cloud_pic_decrypt_with_key reads the same offsets, so both change
    // together.
    store_le32(buf, 1);
    std::memcpy(buf + 4, iv, 16);
    store_le32(buf + 20, size);
    *out = buf;
    *out_len = n + CLOUD_PIC_HEAD;
    // The buffer now belongs to the caller, who releases it with free. On the error paths out and
    // out_len stay as they were.
    return OPRT_OK;
}

// Checks the header and the cipher text and decrypts; key is 16 characters.
op_ret cloud_pic_decrypt_with_key(const uint8_t *enc, uint32_t size, const char *key, uint8_t **out,
                                  uint32_t *out_len) {
    // Padding gives even the smallest picture one whole block. The minimum is tested first because
    // the sizes are unsigned and the subtraction would wrap for a short input.
    if (size < CLOUD_PIC_HEAD + 16 || (size - CLOUD_PIC_HEAD) % 16 != 0) {
        PR_ERR("invalid encrypted picture size %u", size);
        return OPRT_INVALID_PARM;
    }
    const uint32_t plain = load_le32(enc + 20);
    // The padded length follows from the plain size: 31 bytes take 2 blocks, while 32 take 3, as a
    // full last block gets a block of padding. A stored size that does not match the cipher text
    // is refused before anything is allocated.
    if (load_le32(enc) != 1 || plain > CLOUD_PIC_MAX || plain / 16 + 1 != (size - CLOUD_PIC_HEAD) / 16) {
        PR_ERR("invalid encrypted picture header");
        return OPRT_INVALID_PARM;
    }
    // As large as the cipher text, which is longer than the picture by the padding.
    auto *buf = static_cast<uint8_t *>(std::malloc(size - CLOUD_PIC_HEAD));
    if (!buf) {
        PR_ERR("fail to malloc %u", size - CLOUD_PIC_HEAD);
        return OPRT_MALLOC_FAILED;
    }
    uint32_t n = 0;
    const int r = OpensslAES_CBC128_decrypt(enc + CLOUD_PIC_HEAD, size - CLOUD_PIC_HEAD, buf, &n,
                                            reinterpret_cast<const unsigned char *>(key), enc + 4);
    // A wrong key can by chance leave padding that looks valid, so the length must also equal the
    // one in the header.
    if (r != 0 || n != plain) {
        PR_ERR("encrypted picture does not decrypt (%d, %u of %u)", r, n, plain);
        std::free(buf);
        return OPRT_INVALID_PARM;
    }
    *out = buf;
    *out_len = n;
    return OPRT_OK;
}
