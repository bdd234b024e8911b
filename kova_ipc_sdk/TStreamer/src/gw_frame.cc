// The gateway link's frame codec.
#include "gw_frame.h"

#include <mbedtls/md.h>

#include <cstring>
#include <vector>
#include <kova/byte_order.h>

using kova::load_be32;
using kova::load_be64;
using kova::store_be32;
using kova::store_be64;

namespace gw {

// Turns records into encrypted, signed gateway frames and back, keeping no state between calls.
// Each builder writes its fixed fields, then seal encrypts the data behind them, completes the
// header and signs. On receipt the caller unpacks the header and checks it with check_recv_header
// before reading the body, then passes the whole frame to open_command or open_audio, which verify
// the signature of a sealed frame before decrypting it. The last functions produce and parse the
// hexadecimal text of the handshake.
void pack_header(const Header &h, uint8_t out[kHeaderSize]) {
    store_be32(out, h.version);
    store_be32(out + 4, h.type);
    store_be32(out + 8, h.length);
    std::memcpy(out + 12, h.iv, kIvLen);
}

Header unpack_header(const uint8_t in[kHeaderSize]) {
    Header h{};
    h.version = load_be32(in);
    h.type = load_be32(in + 4);
    h.length = load_be32(in + 8);
    std::memcpy(h.iv, in + 12, kIvLen);
    return h;
}

namespace {

// A body of fixed bytes, at least one cipher block and the signature, the
// cipher being whole blocks.
bool sealed_length_ok(uint32_t length, size_t fixed) {
    // This test must precede the subtraction below, which would wrap for a short length. With the
    // command's 36 fixed bytes the minimum is 36 + 16 + 32 = 84; a length of 100 leaves 32 cipher
    // bytes and passes, while 90 leaves 22 and fails.
    if (length < fixed + kBlock + kSignLen) return false;
    return (length - fixed - kSignLen) % kBlock == 0;
}

size_t data_offset(uint32_t type) {
    switch (type) {
    case kTypeCommand: return kCmdData;
    case kTypeAudio: return kAudioData;
    // Both video types share one layout; callers have to reject unknown types beforehand.
    default: return kVideoData;
    }
}

}  // namespace

int check_recv_header(const Header &h) {
    if (h.version != kVersion) return kErrLength;
    // Bounds the body before it is read, so that header and body together fit the receive buffer.
    if (h.length > kMaxRecvBody) return kErrLength;
    switch (h.type) {
    case kTypeCommand:
        return h.length == kCmdEmptyLen || sealed_length_ok(h.length, kCmdFixed) ? kOk : kErrLength;
    case kTypeAudio:
        return sealed_length_ok(h.length, kAudioFixed) ? kOk : kErrLength;
    case kTypeVideo:
    case kTypeVideoKey:
        return sealed_length_ok(h.length, kVideoFixed) ? kOk : kErrLength;
    default:
        return kErrType;
    }
}

// cipher must be at least kBlock, or the last-block pointer would fall before the data. local_key
// is used as a C string, so its length ends at the first NUL.
void sign(const uint8_t *frame, size_t data_off, size_t cipher, const char *local_key, uint8_t out[kSignLen]) {
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    mbedtls_md_setup(&ctx, info, 1);
    mbedtls_md_hmac_starts(&ctx, reinterpret_cast<const unsigned char *>(local_key), std::strlen(local_key));
    // Covers the header as well as the fixed fields, so the length, the IV and every field must be
    // final before signing.
    mbedtls_md_hmac_update(&ctx, frame, data_off);
    // Only the last cipher block is covered: gateways check exactly this.
    mbedtls_md_hmac_update(&ctx, frame + data_off + cipher - kBlock, kBlock);
    mbedtls_md_hmac_finish(&ctx, out);
    mbedtls_md_free(&ctx);
}

bool verify(const uint8_t *frame, size_t data_off, size_t cipher, const char *local_key) {
    uint8_t want[kSignLen];
    sign(frame, data_off, cipher, local_key, want);
    const uint8_t *got = frame + data_off + cipher;
    uint8_t diff = 0;
    // Collects the differences of all bytes instead of stopping at the first, so the time taken
    // does not show where a mismatch lies.
    for (size_t i = 0; i < kSignLen; ++i) diff |= static_cast<uint8_t>(want[i] ^ got[i]);
    return diff == 0;
}

namespace {

// Encrypts data after the prefix already in out, fills the header and
// appends the signature.
long seal(uint8_t *out, size_t cap, uint32_t type, size_t data_off, const uint8_t *data, size_t len,
          enc_encrypt_op enc, const char *local_key) {
    if (enc == nullptr || local_key == nullptr || (data == nullptr && len > 0)) return kErrArg;
    // Padding always adds at least one byte: 16 data bytes become 32 cipher bytes, so a command
    // frame takes 64 + 32 + 32 = 128 bytes. Empty data still takes one block.
    const size_t total = data_off + cipher_len(len) + kSignLen;
    // Checked before enc writes anything into out. The limit on len keeps the length and its
    // padding within the 32-bit sizes used below.
    if (total > cap || len > UINT32_MAX - kBlock) return kErrRoom;
    Header h{};
    h.version = kVersion;
    h.type = type;
    uint32_t clen = 0;
    static const uint8_t kNone[1] = {0};
    // Empty data is passed as a valid pointer with length 0. The cipher size must equal the
    // predicted one, because the room check and the header's length were worked out from it.
    if (enc(len ? data : kNone, static_cast<uint32_t>(len), out + data_off, &clen, h.iv) != 0 ||
        clen != cipher_len(len)) {
        return kErrCipher;
    }
    // The order matters here: enc has filled h.iv, the length completes the header, and the header
    // must be in out before sign reads it.
    h.length = static_cast<uint32_t>(total - kHeaderSize);
    pack_header(h, out);
    sign(out, data_off, clen, local_key, out + data_off + clen);
    return static_cast<long>(total);
}

}  // namespace

long build_command(uint8_t *out, size_t cap, uint32_t cmd, const char *session, const std::string &json,
                   enc_encrypt_op enc, const char *local_key) {
    // The prefix is written before seal makes its own room check, so the space for it has to be
    // confirmed here.
    if (out == nullptr || cap < kCmdData) return kErrRoom;
    store_be32(out + kHeaderSize, cmd);
    // The id field is NUL-padded; a 32-character id fills it without one.
    std::memset(out + kHeaderSize + 4, 0, kSessionLen);
    // strnlen stops at the width of the field, so a longer id is cut to 32 bytes; a null session
    // leaves the field all zero.
    if (session) std::memcpy(out + kHeaderSize + 4, session, strnlen(session, kSessionLen));
    return seal(out, cap, kTypeCommand, kCmdData, reinterpret_cast<const uint8_t *>(json.data()), json.size(), enc,
                local_key);
}

long build_video(uint8_t *out, size_t cap, const VideoFields &f, const uint8_t *data, size_t len,
                 enc_encrypt_op enc, const char *local_key) {
    if (out == nullptr || cap < kVideoData) return kErrRoom;
    uint8_t *b = out + kHeaderSize;
    store_be32(b, f.stream_type);
    store_be32(b + 4, f.seq);
    store_be32(b + 8, f.frame_type);
    store_be32(b + 12, f.codec);
    store_be32(b + 16, f.width);
    store_be32(b + 20, f.height);
    store_be32(b + 24, f.fps);
    // Seven 32-bit words take 28 bytes and the two 64-bit times 16 more, which makes the 44 of
    // kVideoFixed.
    store_be64(b + 28, f.ts_ms);
    store_be64(b + 36, f.pts);
    // Any frame_type other than kTypeVideoKey gives a header type of kTypeVideo, while the body
    // word keeps the value as given.
    uint32_t type = f.frame_type == kTypeVideoKey ? kTypeVideoKey : kTypeVideo;
    return seal(out, cap, type, kVideoData, data, len, enc, local_key);
}

long build_audio(uint8_t *out, size_t cap, const AudioFields &f, const uint8_t *data, size_t len,
                 enc_encrypt_op enc, const char *local_key) {
    if (out == nullptr || cap < kAudioData) return kErrRoom;
    uint8_t *b = out + kHeaderSize;
    store_be32(b, f.stream_type);
    store_be32(b + 4, f.seq);
    store_be32(b + 8, f.bits);
    store_be32(b + 12, f.rate);
    store_be32(b + 16, f.codec);
    // This word is sent as zero and open_audio skips it. It holds the place that puts the times at
    // 24 and 32 and brings the prefix to 40 bytes.
    store_be32(b + 20, 0);
    store_be64(b + 24, f.ts_ms);
    store_be64(b + 32, f.pts);
    return seal(out, cap, kTypeAudio, kAudioData, data, len, enc, local_key);
}

namespace {

// Checks the signature and decrypts the data of a sealed frame.
int unseal(const uint8_t *frame, const Header &h, size_t data_off, enc_decrypt_op dec, const char *local_key,
           uint8_t *plain, uint32_t *plain_len) {
    const size_t fixed = data_off - kHeaderSize;
    // Repeats the header check so that the subtraction below cannot wrap, and makes sure data_off
    // belongs to this frame type.
    if (check_recv_header(h) != kOk || data_offset(h.type) != data_off || !sealed_length_ok(h.length, fixed))
        return kErrLength;
    const size_t cipher = h.length - fixed - kSignLen;
    // Verified before decryption, so a frame with a wrong signature leaves plain unwritten.
    if (!verify(frame, data_off, cipher, local_key)) return kErrSign;
    uint32_t n = 0;
    // The IV comes from the received header. A reported size above the cipher's is refused, and
    // *plain_len is set only on success.
    if (dec == nullptr || dec(frame + data_off, static_cast<uint32_t>(cipher), plain, &n, h.iv) != 0 ||
        n > cipher) {
        return kErrCipher;
    }
    *plain_len = n;
    return kOk;
}

}  // namespace

int open_command(const uint8_t *frame, const Header &h, enc_decrypt_op dec, const char *local_key, Command *out) {
    if (frame == nullptr || out == nullptr || local_key == nullptr) return kErrArg;
    if (h.type != kTypeCommand || check_recv_header(h) != kOk) return kErrLength;
    // The id and session are filled in before the signature is checked, so the caller must use
    // them only when the result is kOk.
    out->id = load_be32(frame + kHeaderSize);
    std::memset(out->session, 0, sizeof out->session);
    // The array has one byte more than the field, so the cleared last byte terminates even a full
    // 32-character id.
    std::memcpy(out->session, frame + kHeaderSize + 4, kSessionLen);
    out->json.clear();
    if (h.length == kCmdEmptyLen) return kOk;
    // The body length also counts the fixed fields and the signature, so this always has room for
    // the decrypted data.
    std::vector<uint8_t> plain(h.length);
    uint32_t n = 0;
    int r = unseal(frame, h, kCmdData, dec, local_key, plain.data(), &n);
    if (r != kOk) return r;
    // Assigned by length, so the plain text needs no terminating NUL.
    out->json.assign(reinterpret_cast<const char *>(plain.data()), n);
    return kOk;
}

int open_audio(const uint8_t *frame, const Header &h, enc_decrypt_op dec, const char *local_key, AudioFields *f,
               uint8_t *plain, uint32_t *plain_len) {
    if (frame == nullptr || f == nullptr || plain == nullptr || plain_len == nullptr || local_key == nullptr)
        return kErrArg;
    if (h.type != kTypeAudio) return kErrLength;
    // The fields are read only after this succeeds, so *f is unchanged on failure; plain may
    // already have been written if the cipher step failed.
    int r = unseal(frame, h, kAudioData, dec, local_key, plain, plain_len);
    if (r != kOk) return r;
    const uint8_t *b = frame + kHeaderSize;
    f->stream_type = load_be32(b);
    f->seq = load_be32(b + 4);
    f->bits = load_be32(b + 8);
    f->rate = load_be32(b + 12);
    f->codec = load_be32(b + 16);
    f->ts_ms = load_be64(b + 24);
    f->pts = load_be64(b + 32);
    return kOk;
}

std::string hmac_hex(const std::string &key, const std::string &text) {
    uint8_t d[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const unsigned char *>(key.data()),
                    key.size(), reinterpret_cast<const unsigned char *>(text.data()), text.size(), d);
    static const char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (int i = 0; i < 32; ++i) {
        // Each byte gives two digits, high half first: 0xA7 becomes "a7".
        out[2 * i] = kHex[d[i] >> 4];
        out[2 * i + 1] = kHex[d[i] & 15];
    }
    return out;
}

namespace {

bool value_of(const std::string &part, std::string *value) {
    size_t eq = part.find('=');
    if (eq == std::string::npos) return false;
    std::string v = part.substr(eq + 1);
    // Only the first "=" separates; a later one stays in the value and fails the hexadecimal test
    // below, as a space does.
    if (v.empty() || v.size() > 64) return false;
    for (char c : v) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    *value = v;
    return true;
}

}  // namespace

int parse_authorization(const std::string &text, std::string *signature, std::string *random) {
    size_t comma = text.find(',');
    if (comma == std::string::npos) return -1;
    std::string s, r;
    // For "k1=ab12,k2=9f" this yields "ab12" and "9f". A second comma stays in the second part and
    // is refused as a non-hexadecimal character. Parsing into locals keeps both outputs unchanged
    // unless both parts are valid.
    if (!value_of(text.substr(0, comma), &s) || !value_of(text.substr(comma + 1), &r)) return -1;
    *signature = s;
    *random = r;
    return 0;
}

}  // namespace gw
