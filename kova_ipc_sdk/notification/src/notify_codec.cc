// The notification texts, apart from I/O.
#include "notify_codec.h"

#include <cjson/cJSON.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base64_codec.h"
#include "digest_sha1.h"

namespace {

// Turns storage credentials, object keys and upload records into the strings a notification
// carries: percent-encoded text, presigned download addresses and JSON messages. snapshot_url
// picks an address form by provider, and the S3 and OSS forms compute their signature here from
// the same fields they print. On the message side, message_pack fills the caller's records one at
// a time, and the two upload texts then print them. No state is kept between calls, and the time
// is passed in, so equal inputs give equal text. A message that cannot be built comes back as an
// empty string.
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
// The presigned address is valid this long, seconds.
constexpr int kPresignExpires = 60;

// These are the characters AWS Signature Version 4 leaves bare. Any change here alters the signed
// text as well as the address, and also what __url_encode returns.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Takes an unsigned char because the shift on a negative char would index before the hex table.
// The digits are upper-case, as S3 signing expects: '/' (0x2F) becomes %2F.
void append_encoded(std::string &out, unsigned char c) {
    if (unreserved(c)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    out.push_back('%');
    out.push_back(kHexUpper[c >> 4]);
    out.push_back(kHexUpper[c & 0x0F]);
}

// Lower-case digits, unlike the percent encoding: the S3 signature and request hash are compared
// in this form.
std::string hex_lower(const unsigned char *b, size_t n) {
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kHexLower[b[i] >> 4]);
        s.push_back(kHexLower[b[i] & 0x0F]);
    }
    return s;
}

std::string sha256_hex(std::string_view data) {
    unsigned char h[32];
    // The final 0 selects SHA-256 rather than SHA-224, so all 32 bytes of h are filled.
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(data.data()), data.size(), h, 0);
    return hex_lower(h, sizeof h);
}

// Returns the 32 raw bytes, not hex, because each result serves as the key of the next step in the
// S3 key derivation. The bytes may include zeros, so the string is built with an explicit length.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char h[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const unsigned char *>(key.data()),
                    key.size(), reinterpret_cast<const unsigned char *>(data.data()), data.size(), h);
    return std::string(reinterpret_cast<const char *>(h), sizeof h);
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    va_list ap2;
    // The measuring pass below uses up ap, so the writing pass needs its own copy.
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, f, ap);
    va_end(ap);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte lets vsnprintf put its terminator on the one the string already holds;
    // without it the last character would be cut.
    if (n > 0) std::vsnprintf(s.data(), s.size() + 1, f, ap2);
    va_end(ap2);
    return s;
}

// tm_year counts from 1900 and tm_mon from 0, so year 124, month 0, day 5 at 03:04:05 gives
// 20240105T030405Z. The trailing Z states UTC, so t must be UTC already.
std::string amz_date(const uni_posix_tm &t) {
    return fmt("%04d%02d%02dT%02d%02d%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
               t.tm_sec);
}

std::string date_stamp(const uni_posix_tm &t) {
    return fmt("%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// The object key as it stands in an address: '/'-led, segments encoded.
std::string object_path(std::string_view key) {
    std::string p = kova_notify::url_encode_path(key);
    if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
    return p;
}

// Gives an array of [path, key] pairs, such as [["/a.jpg","k1"],["/b.jpg","k2"]]. Callers check
// file and count first. strnlen keeps the read inside each field even when it has no terminator.
std::string files_text(const NotificationUploadMsg &msg) {
    std::string s = "[";
    for (int32_t i = 0; i < msg.count; ++i) {
        const NotificationUploadFile &f = msg.file[i];
        if (i) s += ",";
        s += "[" + kova_notify::json_quote(std::string_view(f.path, strnlen(f.path, sizeof f.path))) + "," +
             kova_notify::json_quote(std::string_view(f.key, strnlen(f.key, sizeof f.key))) + "]";
    }
    return s + "]";
}

bool is_json_object(const std::string &text) {
    // The last argument demands that the text end right after the value, so trailing characters
    // fail the parse. A failed parse gives null, which counts as not an object and is harmless to
    // delete.
    cJSON *js = cJSON_ParseWithOpts(text.c_str(), nullptr, 1);
    const bool ok = cJSON_IsObject(js);
    cJSON_Delete(js);
    return ok;
}

bool copy_field(char *dst, size_t cap, std::string_view src) {
    // A source as long as the field is refused, since the terminator needs a byte: 64 characters
    // do not fit in 64. It refuses rather than truncates, and dst is then untouched.
    if (src.size() >= cap) return false;
    if (!src.empty()) std::memcpy(dst, src.data(), src.size());
    dst[src.size()] = '\0';
    return true;
}

}  // namespace

// C entry point that writes into the caller's buffer without knowing its size: out needs up to
// three bytes per input character plus the terminator. Unlike url_encode_path it encodes '/' too.
extern "C" int __url_encode(char *out, const char *in, int max_in) {
    if (out == nullptr || in == nullptr) return -1;
    out[0] = '\0';
    // Tested before max_in, so empty input succeeds whatever the limit.
    if (in[0] == '\0') return 0;
    if (max_in < 1) return -1;
    char *w = out;
    for (int i = 0; in[i] != '\0'; ++i) {
        // Reached only when a character remains beyond the limit. "a/b" passes with max_in 3; with
        // max_in 2 it leaves "a%2F" in out and returns -1.
        if (i >= max_in) {
            *w = '\0';
            return -1;
        }
        const auto c = static_cast<unsigned char>(in[i]);
        if (unreserved(c)) {
            *w++ = static_cast<char>(c);
        } else {
            *w++ = '%';
            *w++ = kHexUpper[c >> 4];
            *w++ = kHexUpper[c & 0x0F];
        }
    }
    *w = '\0';
    return 0;
}

namespace kova_notify {

std::string url_encode(std::string_view in) {
    std::string out;
    out.reserve(in.size() * 3);
    for (char c : in) append_encoded(out, static_cast<unsigned char>(c));
    return out;
}

// Keeps '/' so that the segments of an object key stay separate; a query value goes through
// url_encode, which turns it into %2F.
std::string url_encode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size() * 3);
    for (char c : path) {
        if (c == '/') out.push_back('/');
        else append_encoded(out, static_cast<unsigned char>(c));
    }
    return out;
}

// Signs in the AWS Signature Version 4 order: canonical request, its hash inside the string to
// sign, then a derived key. The verb and v must match the request really made; s3_presigned_url
// passes GET and the same 1.0 it prints.
std::string s3_presign_signature(const uni_posix_tm &utc, const StorageRef &s, std::string_view verb,
                                 std::string_view v) {
    const std::string date = amz_date(utc), day = date_stamp(utc);
    // Encoding the joined string turns its slashes into %2F, which gives the same credential text
    // that s3_presigned_url assembles piece by piece.
    const std::string cred = url_encode(s.ak + "/" + day + "/" + s.region + "/s3/aws4_request");
    // Parameters in byte order of their names: upper-case X-Amz-... first.
    const std::string query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + cred + "&X-Amz-Date=" + date +
                              "&X-Amz-Expires=" + std::to_string(kPresignExpires) +
                              "&X-Amz-Security-Token=" + url_encode(s.token) +
                              "&X-Amz-SignedHeaders=host&bucket=" + url_encode(s.bucket) + "&v=" + url_encode(v);
    // The host line must equal the host in the address, bucket.endpoint. The empty line closes the
    // header list, "host" names the signed headers, and UNSIGNED-PAYLOAD stands in for a body
    // hash.
    const std::string request = std::string(verb) + "\n" + object_path(s.object_key) + "\n" + query + "\nhost:" +
                                s.bucket + "." + s.endpoint + "\n\nhost\nUNSIGNED-PAYLOAD";
    const std::string scope = day + "/" + s.region + "/s3/aws4_request";
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + sha256_hex(request);
    // The key is narrowed by day, region, service and a fixed ending, in that order. These must be
    // the parts named in scope, or the server derives another key.
    std::string key = hmac_sha256("AWS4" + s.sk, day);
    key = hmac_sha256(key, s.region);
    key = hmac_sha256(key, "s3");
    key = hmac_sha256(key, "aws4_request");
    const std::string sig = hmac_sha256(key, to_sign);
    return hex_lower(reinterpret_cast<const unsigned char *>(sig.data()), sig.size());
}

// The parameters may stand in another order than in the signed text, because the server sorts them
// before checking. Their names and values must still agree, so a parameter added here has to be
// added to s3_presign_signature too.
std::string s3_presigned_url(const uni_posix_tm &utc, const StorageRef &s) {
    const std::string date = amz_date(utc), day = date_stamp(utc);
    const std::string cred = url_encode(s.ak) + "%2F" + day + "%2F" + url_encode(s.region) + "%2Fs3%2Faws4_request";
    return "https://" + s.bucket + "." + s.endpoint + object_path(s.object_key) +
           "?X-Amz-Security-Token=" + url_encode(s.token) + "&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" +
           cred + "&X-Amz-Date=" + date + "&X-Amz-Expires=" + std::to_string(kPresignExpires) +
           "&X-Amz-SignedHeaders=host&bucket=" + url_encode(s.bucket) +
           "&v=1.0&X-Amz-Signature=" + s3_presign_signature(utc, s, "GET", "1.0");
}

// Signs the key and token as they are, unencoded, while the address carries them encoded. The
// expiry is an absolute time in seconds and must be the very number printed in the address.
std::string oss_signature(uint32_t expires, const StorageRef &s) {
    const std::string to_sign =
        "GET\n\n\n" + std::to_string(expires) + "\n/" + s.bucket + s.object_key + "?security-token=" + s.token;
    uint8_t mac[20];
    uni_hmac_sha1(mac, reinterpret_cast<const uint8_t *>(s.sk.data()), static_cast<uint32_t>(s.sk.size()),
                  reinterpret_cast<const uint8_t *>(to_sign.data()), static_cast<uint32_t>(to_sign.size()));
    // 20 bytes become 28 base64 characters, which with the terminator fit in 32.
    char b64[32] = {0};
    uni_base64_encode(mac, b64, sizeof mac);
    return b64;
}

std::string oss_presigned_url(uint32_t now, const StorageRef &s) {
    // Computed once for both the signature and the address: a now of 1700000000 gives 1700000060.
    const uint32_t expires = now + kPresignExpires;
    return "https://" + s.bucket + "." + s.endpoint + object_path(s.object_key) +
           "?Expires=" + std::to_string(expires) + "&OSSAccessKeyId=" + url_encode(s.ak) +
           "&Signature=" + url_encode(oss_signature(expires, s)) + "&v=1.0&bucket=" + url_encode(s.bucket) +
           "&security-token=" + url_encode(s.token);
}

// Nothing is signed here: the token is appended unencoded straight after the path, so it has to
// bring its own '?' for the parameters behind it to be read as a query. Likewise no dot is put
// between ak and endpoint.
std::string azure_url(const StorageRef &s) {
    return "https://" + s.ak + s.endpoint + "/" + s.bucket + object_path(s.object_key) + s.token +
           "&v=1.0&bucket=" + url_encode(s.bucket) + "&typath=" + url_encode_path(s.object_key);
}

std::string snapshot_url(uint32_t now, const StorageRef &s) {
    if (s.provider == "s3") {
        uni_posix_tm tm{};
        // Broken down as UTC, which the Z in the S3 date requires.
        uni_gmtime_r(&now, &tm);
        return s3_presigned_url(tm, s);
    }
    if (s.provider == "azure") return azure_url(s);
    // Any provider other than s3 and azure, an empty one included, gets the OSS form.
    return oss_presigned_url(now, s);
}

// Returns the text with its quotes and escapes. If cJSON runs out of memory the result is an empty
// JSON string, so the surrounding message still parses.
std::string json_quote(std::string_view text) {
    // cJSON reads up to a terminator, which a string_view need not have.
    const std::string owned(text);
    cJSON *js = cJSON_CreateString(owned.c_str());
    char *p = js ? cJSON_PrintUnformatted(js) : nullptr;
    std::string out = p ? p : "\"\"";
    cJSON_free(p);
    cJSON_Delete(js);
    return out;
}

std::string upload_msg_text(const NotificationUploadMsg &msg) {
    if (msg.count < 1 || msg.file == nullptr) return {};
    const std::string_view bucket(msg.bucket, strnlen(msg.bucket, sizeof msg.bucket));
    return "{\"v\":\"3.0\",\"bucket\":" + json_quote(bucket) + ",\"files\":" + files_text(msg) + "}";
}

// extra is a bare run of members without braces or outer commas, such as "a":1, and is inserted
// unescaped between bucket and cmd. The other values go through json_quote, so the whole text is
// parsed back only when extra is given.
std::string upload_msg_generic_text(const NotificationUploadMsg &msg, std::string_view cmd, std::string_view type,
                                    std::string_view with, const char *extra) {
    if (msg.count < 1 || msg.file == nullptr) return {};
    const std::string_view bucket(msg.bucket, strnlen(msg.bucket, sizeof msg.bucket));
    std::string s = "{\"v\":\"3.0\",\"bucket\":" + json_quote(bucket) + ",";
    if (extra != nullptr && extra[0] != '\0') s += std::string(extra) + ",";
    s += "\"cmd\":" + json_quote(cmd) + ",\"type\":" + json_quote(type) + ",\"with\":" + json_quote(with) +
         ",\"files\":" + files_text(msg) + "}";
    // A fragment that breaks the object would reach the phone as garbage.
    if (extra != nullptr && extra[0] != '\0' && !is_json_object(s)) return {};
    return s;
}

// Appends a padding object to extra in the same brace-less form, giving for example
// "a":1,"padding":{"power":"80"}. With no entries the object is still written, empty.
std::string padding_fragment(const char *extra, const NotificationPadding &padding) {
    static const char *const kKeys[] = {"power", "temperature"};
    std::string s;
    if (extra != nullptr && extra[0] != '\0') s = std::string(extra) + ",";
    s += "\"padding\":{";
    bool first = true;
    for (uint32_t i = 0; padding.entry != nullptr && i < padding.count; ++i) {
        const NotificationPaddingEntry &e = padding.entry[i];
        // Skips keys outside kKeys. The comma depends on first rather than on i, so a skipped
        // leading entry leaves no stray comma.
        if (e.key > 1) continue;
        if (!first) s += ",";
        first = false;
        s += json_quote(kKeys[e.key]) + ":" +
             json_quote(std::string_view(e.value, strnlen(e.value, sizeof e.value)));
    }
    return s + "}";
}

// Adds one file at index count; the caller provides the array and its capacity. The bucket belongs
// to the whole message, so each call replaces the one before. A null key is stored as an empty
// string.
int message_pack(NotificationUploadMsg *msg, std::string_view bucket, const char *key, std::string_view path) {
    if (msg == nullptr || msg->file == nullptr || msg->count < 0 || msg->count >= msg->capacity) return -1;
    NotificationUploadFile &f = msg->file[msg->count];
    if (!copy_field(msg->bucket, sizeof msg->bucket, bucket)) return -1;
    if (!copy_field(f.key, sizeof f.key, key ? std::string_view(key) : std::string_view())) return -1;
    if (!copy_field(f.path, sizeof f.path, path)) return -1;
    // Counted only once all the fields fit, so a refused file stays out of the message and the
    // next call reuses its slot.
    ++msg->count;
    return 0;
}

}  // namespace kova_notify
