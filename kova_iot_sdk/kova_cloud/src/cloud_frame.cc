// Packing and opening the cloud message envelope. Received frames come from
// the broker or any LAN host, so every length is checked before use and a
// forged text frame is refused before it is decrypted.
#include "cloud_frame.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "aes_codec.h"
#include "base64_codec.h"
#include "crc_calc.h"
#include "digest_md5.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"
#include <kova/byte_order.h>

using kova::load_be32;
using kova::store_be32;

namespace {

// The fixed offsets are version at 0 to 2, CRC at 3 to 6, sequence at 7 to 10 and source at 11 to
// 14. The ciphertext starts at 15. The packer and the parser below both use these numbers
// directly, so they must change together.
constexpr uint32_t kHeader = 15;     // version, CRC, sequence, source
constexpr uint32_t kCheckLen = 16;   // text layout check string
// crc32_calc is called with a uint16_t length. A span of 65536 would be cast to 0, so both
// directions refuse anything above 65535 before the cast.
constexpr uint32_t kCrcSpan = 0xFFFF;  // the CRC-32 covers a 16-bit length

// These hold the caller's pointers, not copies of the text. Each load is atomic on its own, but
// the three are not switched as one set.
std::atomic<const char *> g_pv{nullptr};
std::atomic<const char *> g_lpv{nullptr};
std::atomic<const char *> g_lckey{nullptr};

// Lets unique_ptr release buffers through Free, the counterpart of the Malloc used here, so that
// every early return below gives them back.
struct FreeDeleter {
    void operator()(void *p) const { Free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

enum class Layout { kBinary, kText, kNone };

// An unbound version yields an empty view, which layout_of maps to kNone, so packing and parsing
// fail with OPRT_COM_ERROR. At most 20 characters are looked at, and the view points into the
// bound string.
std::string_view stored_version(uint8_t from) {
    const char *v = from == CLOUD_FRAME_MQTT ? g_pv.load() : g_lpv.load();
    if (v == nullptr) return {};
    return std::string_view(v, strnlen(v, 20));
}

// The two channels have separate version sets: "2.2" is binary over MQTT but matches nothing on
// the LAN. A match also proves that the version is exactly three characters long, which the
// packers rely on when they copy 3 bytes.
Layout layout_of(uint8_t from, std::string_view v) {
    if (from == CLOUD_FRAME_MQTT) {
        if (v == "2.2") return Layout::kBinary;
        if (v == "2.1") return Layout::kText;
    } else {
        if (v == "3.2" || v == "3.3") return Layout::kBinary;
        if (v == "3.1") return Layout::kText;
    }
    return Layout::kNone;
}

// The local key as 16 raw bytes; before activation it is empty and the key
// is 16 zero bytes.
void local_key(uint8_t key[16]) {
    std::memset(key, 0, 16);
    const char *k = g_lckey.load();
    // A key shorter than 16 characters keeps zero bytes at its end, and only the first 16
    // characters of a longer one are used.
    if (k != nullptr) std::memcpy(key, k, strnlen(k, 16));
}

// Unlike local_key, this neither pads nor cuts: the check string is computed over the key text
// exactly as it is bound.
std::string local_key_text() {
    const char *k = g_lckey.load();
    return k != nullptr ? std::string(k) : std::string();
}

uint32_t now_posix() { return uni_time_get_posix(); }

// The plain message of the table for each version; false when the LAN data
// object has no closing brace.
bool plain_message(uint8_t from, bool with_seq, const char *data, uint32_t protocol, uint32_t seq,
                   std::string *out) {
    char tail[64];
    // Times on the wire are unsigned seconds: a clock past 2038 stays positive.
    const uint32_t t = now_posix();
    if (from == CLOUD_FRAME_MQTT) {
        *out = "{\"protocol\":" + std::to_string(int(protocol)) + ",\"t\":" + std::to_string(t) + ",\"data\":" + data;
        if (with_seq) {
            std::snprintf(tail, sizeof tail, ",\"s\":%d", int(seq));
            *out += tail;
        }
        *out += "}";
        return true;
    }
    std::string_view d(data);
    // The last closing brace is dropped so that members can be added inside the object. With t =
    // 1700000000, {"dps":{"1":true}} becomes {"dps":{"1":true},"t":1700000000}.
    size_t last = d.rfind('}');
    if (last == std::string_view::npos) return false;
    std::string head(d.substr(0, last));
    // A text that leads with its own time (the station's LAN reports) keeps
    // it there.
    if (d.substr(0, 5) == "{\"t\":") {
        if (with_seq) std::snprintf(tail, sizeof tail, ",\"s\":%d}", int(seq));
        *out = head + (with_seq ? tail : "}");
        return true;
    }
    // An empty object takes the members without a leading comma.
    size_t inner = head.find_last_not_of(" \t\r\n");
    // Looking past trailing blanks makes "{ }" count as empty too. A comma after the bare brace
    // would make the JSON invalid.
    bool empty = inner != std::string::npos && head[inner] == '{';
    if (with_seq)
        std::snprintf(tail, sizeof tail, "%s\"t\":%u,\"s\":%d}", empty ? "" : ",", t, int(seq));
    else
        std::snprintf(tail, sizeof tail, "%s\"t\":%u}", empty ? "" : ",", t);
    *out = head + tail;
    return true;
}

// 16 hex characters of MD5 digest bytes 4..11 over the check text.
std::string check_string(uint8_t from, std::string_view b64, std::string_view version) {
    // For MQTT version 2.1 the digest input reads data=<Base64>||pv=2.1||<local key>. Both ends
    // must build it byte for byte alike, or the comparison in the parser fails.
    std::string text = "data=";
    text.append(b64);
    text += from == CLOUD_FRAME_MQTT ? "||pv=" : "||lpv=";
    text.append(version);
    text += "||";
    text += local_key_text();
    uni_md5_ctx c;
    uni_md5_init(&c);
    uni_md5_update(&c, reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()));
    uint8_t d[16];
    uni_md5_final(&c, d);
    char hex[kCheckLen + 1];
    // Each call writes two digits and a NUL, and the next call overwrites that NUL. The last one
    // lands in hex[16], which is why the array has one byte more than kCheckLen.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[4 + i]);
    return std::string(hex, kCheckLen);
}

// On success `ct` owns the buffer allocated by the codec. On failure `ct` is left as it was.
op_ret encrypt(const std::string &plain, Owned<uint8_t> *ct, uint32_t *ct_len) {
    uint8_t key[16];
    local_key(key);
    uint8_t *buf = nullptr;
    op_ret rc = aes128_ecb_encode(reinterpret_cast<const uint8_t *>(plain.data()), uint32_t(plain.size()), &buf,
                                  ct_len, key);
    if (rc != OPRT_OK) {
        PR_ERR("aes128_ecb_encode error:%d", rc);
        return rc;
    }
    ct->reset(buf);
    return OPRT_OK;
}

// The message text with its time (and sequence) members, AES-encrypted under
// the local key.
op_ret seal_message(uint8_t from, bool with_seq, const char *data, uint32_t protocol, uint32_t seq,
                    Owned<uint8_t> *ct, uint32_t *ct_len) {
    std::string plain;
    if (!plain_message(from, with_seq, data, protocol, seq, &plain)) {
        PR_ERR("Find last } fails %d", -1);
        return OPRT_COM_ERROR;
    }
    return encrypt(plain, ct, ct_len);
}

// Hands on the decrypted text up to its last '}' (what follows is padding),
// the same for every version; takes ownership of `plain`.
op_ret cut_padding(uint8_t *plain, uint32_t plain_len, char **out) {
    // Ownership is taken before the search, so a text without a closing brace is freed on the
    // error return.
    Owned<uint8_t> hold(plain);
    std::string_view text(reinterpret_cast<char *>(plain), plain_len);
    size_t last = text.rfind('}');
    if (last == std::string_view::npos) {
        PR_ERR("find last } fails %d", -1);
        return OPRT_COM_ERROR;
    }
    plain[last + 1] = '\0';  // drops the padding
    *out = reinterpret_cast<char *>(hold.release());
    return OPRT_OK;
}

// Builds the binary layout. The JSON gets no "s" member because the sequence travels in the header
// instead.
op_ret __pack_data_with_cmd_pv22_lpv32(uint8_t from, std::string_view version, const char *data, uint32_t protocol,
                                        uint32_t seq, uint8_t **out, uint32_t *out_len) {
    Owned<uint8_t> ct;
    uint32_t n = 0;
    op_ret rc = seal_message(from, false, data, protocol, seq, &ct, &n);
    if (rc != OPRT_OK) return rc;
    // The CRC-32 takes a 16-bit length: a longer tail could not be checked.
    if (from == CLOUD_FRAME_MQTT && n + 8 > kCrcSpan) {
        PR_ERR("frame too long for its crc %u", n + 8);
        return OPRT_INVALID_PARM;
    }
    // The 31 extra bytes are the 15-byte header and 16 zeroed bytes behind the ciphertext. Those
    // 16 are not counted in *out_len, which is 15 + n.
    auto *frame = static_cast<uint8_t *>(Malloc(size_t(n) + 31));
    if (frame == nullptr) {
        PR_ERR("Malloc Fails %d", int(n + 31));
        return OPRT_MALLOC_FAILED;
    }
    std::memset(frame, 0, size_t(n) + 31);
    std::memcpy(frame + kHeader, ct.get(), n);
    std::memcpy(frame, version.data(), 3);
    store_be32(frame + 7, seq);
    store_be32(frame + 11, 1);
    // The sum runs from the sequence field to the end: 4 + 4 bytes of header plus the ciphertext,
    // so 32 bytes of ciphertext give a span of 40. The limit tested above keeps the cast exact.
    // LAN frames store 0 here, and the parser does not compare the field for them.
    uint32_t crc = from == CLOUD_FRAME_MQTT ? crc32_calc(frame + 7, uint16_t(n + 8)) : 0;
    store_be32(frame + 3, crc);
    *out = frame;
    *out_len = kHeader + n;
    return OPRT_OK;
}

// Builds the text layout: version, check string, Base64. There is no binary header, so the
// sequence goes into the JSON as "s".
op_ret __pack_data_with_cmd_pv21_lpv31(uint8_t from, std::string_view version, const char *data, uint32_t protocol,
                                        uint32_t seq, uint8_t **out, uint32_t *out_len) {
    Owned<uint8_t> ct;
    uint32_t n = 0;
    op_ret rc = seal_message(from, true, data, protocol, seq, &ct, &n);
    if (rc != OPRT_OK) return rc;
    // Base64 needs 4 characters for every 3 bytes begun. The 20 are 3 for the version, 16 for the
    // check string and 1 for the NUL. With n = 32 that is 44 + 20 = 64 bytes, of which 63 are
    // reported as the frame length.
    size_t cap = 4 * ((size_t(n) + 2) / 3) + 20;
    auto *frame = static_cast<uint8_t *>(Malloc(cap));
    if (frame == nullptr) {
        PR_ERR("Malloc Fails %d", int(cap));
        return OPRT_MALLOC_FAILED;
    }
    std::memset(frame, 0, cap);
    // The Base64 text is written straight to its final place, leaving a gap for the check string,
    // which can only be computed once that text exists.
    char *b64 = reinterpret_cast<char *>(frame + 3 + kCheckLen);
    uni_base64_encode(ct.get(), b64, n);
    size_t b64_len = std::strlen(b64);
    std::string check = check_string(from, std::string_view(b64, b64_len), version);
    std::memcpy(frame + 3, check.data(), kCheckLen);
    std::memcpy(frame, version.data(), 3);
    *out = frame;
    *out_len = uint32_t(3 + kCheckLen + b64_len);
    return OPRT_OK;
}

// Relies on parse_data_with_cmd having refused fewer than 15 bytes: the header reads and the
// subtractions len - 7 and len - kHeader would otherwise run out of range.
op_ret __parse_data_with_pv22_lpv32(uint8_t from, const uint8_t *frame, uint32_t len, char **out) {
    uint32_t seq = load_be32(frame + 7);
    uint32_t src = load_be32(frame + 11);
    PR_DEBUG("frame seq:%u source:%u", seq, src);
    if (from == CLOUD_FRAME_MQTT) {
        // The largest frame accepted from MQTT is 65542 bytes, a span of 65535. One byte more
        // would wrap to 0 in the cast below.
        if (len - 7 > kCrcSpan) {
            PR_ERR("data is NULL OR Len Invalid %u", len);
            return OPRT_INVALID_PARM;
        }
        uint32_t stored = load_be32(frame + 3);
        uint32_t computed = crc32_calc(frame + 7, uint16_t(len - 7));
        if (stored != computed) {
            PR_ERR("crc check fails %x %x", stored, computed);
            return OPRT_CRC32_CHECK_FAIL;
        }
    }
    uint8_t key[16];
    local_key(key);
    uint8_t *plain = nullptr;
    uint32_t plain_len = 0;
    op_ret rc = aes128_ecb_decode(frame + kHeader, len - kHeader, &plain, &plain_len, key);
    if (rc != OPRT_OK) {
        PR_ERR("aes128_ecb_decode error:%d", rc);
        return rc;
    }
    return cut_padding(plain, plain_len, out);
}

op_ret __parse_data_with_pv21_lpv31(uint8_t from, std::string_view version, const uint8_t *frame, uint32_t len,
                                     char **out) {
    // The caller only guarantees 15 bytes, but this layout needs 19 before its Base64 text.
    // Without this test a length of 18 would wrap in the unsigned subtraction below.
    if (len <= 3 + kCheckLen) {
        PR_ERR("data is NULL OR Len Invalid %u", len);
        return OPRT_INVALID_PARM;
    }
    std::string received(reinterpret_cast<const char *>(frame + 3), kCheckLen);
    // The Base64 text runs to the frame's length (or an earlier NUL).
    std::string b64(reinterpret_cast<const char *>(frame + 3 + kCheckLen), len - 3 - kCheckLen);
    // The decoder is given a C string, so the check must cover that same text and nothing behind a
    // NUL.
    b64.resize(std::strlen(b64.c_str()));
    // The check string is compared before anything is decrypted.
    std::string computed = check_string(from, b64, version);
    if (received != computed) {
        PR_ERR("md5 check not match %s-%s", received.c_str(), computed.c_str());
        return OPRT_COM_ERROR;
    }
    // Four Base64 characters give at most three bytes, so a buffer as long as the whole frame is
    // large enough.
    Owned<uint8_t> raw(static_cast<uint8_t *>(Malloc(len)));
    if (!raw) {
        PR_ERR("Malloc %u Fails", len);
        return OPRT_MALLOC_FAILED;
    }
    int n = uni_base64_decode(b64.c_str(), raw.get());
    if (n < 0) {
        PR_ERR("base64 decode fails %d", n);
        return OPRT_COM_ERROR;
    }
    uint8_t key[16];
    local_key(key);
    uint8_t *plain = nullptr;
    uint32_t plain_len = 0;
    op_ret rc = aes128_ecb_decode(raw.get(), uint32_t(n), &plain, &plain_len, key);
    if (rc != OPRT_OK) {
        PR_ERR("aes128_ecb_decode error:%d", rc);
        return rc;
    }
    return cut_padding(plain, plain_len, out);
}

}  // namespace

// The strings must stay valid for as long as frames are packed or parsed, because later calls read
// through these pointers. A change made in place is seen by the next call.
extern "C" void cloud_frame_bind_gw(const char *pv, const char *lpv, const char *lckey) {
    g_pv.store(pv);
    g_lpv.store(lpv);
    g_lckey.store(lckey);
}

extern "C" op_ret pack_data_with_cmd(uint8_t from, const char *data, uint32_t protocol, uint32_t sequence,
                                     uint8_t **out, uint32_t *out_len) {
    // On success the caller owns *out and releases it with Free. After this test each failure
    // leaves *out null, and *out_len is written only on success.
    if (data == nullptr || out == nullptr || out_len == nullptr) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    *out = nullptr;
    if (from != CLOUD_FRAME_MQTT && from != CLOUD_FRAME_LAN) {
        PR_ERR("Invlaid Cmd:%d", from);
        return OPRT_COM_ERROR;
    }
    *out = nullptr;
    std::string_view v = stored_version(from);
    switch (layout_of(from, v)) {
        case Layout::kBinary:
            return __pack_data_with_cmd_pv22_lpv32(from, v, data, protocol, sequence, out, out_len);
        case Layout::kText:
            return __pack_data_with_cmd_pv21_lpv31(from, v, data, protocol, sequence, out, out_len);
        case Layout::kNone: break;
    }
    // The view need not end in a NUL, since stored_version stops after 20 characters, so %s needs
    // this copy.
    std::string vs(v);
    if (from == CLOUD_FRAME_MQTT)
        PR_ERR("Data To MQTT But No Match Parse %s", vs.c_str());
    else
        PR_ERR("Data To LAN But No Match Parse %s", vs.c_str());
    return OPRT_COM_ERROR;
}

extern "C" op_ret parse_data_with_cmd(uint8_t from, const uint8_t *frame, uint32_t len, char **out) {
    // Cleared before the other tests, so a caller that ignores the return code does not find an
    // old pointer.
    if (out != nullptr) *out = nullptr;
    if (from != CLOUD_FRAME_MQTT && from != CLOUD_FRAME_LAN) {
        PR_ERR("Invlaid Cmd:%d", from);
        return OPRT_COM_ERROR;
    }
    // 15 bytes is the binary header with no ciphertext, the shortest length let through here. The
    // text parser applies its own higher limit.
    if (frame == nullptr || len <= 14 || out == nullptr) {
        PR_ERR("data is NULL OR Len Invalid %u", len);
        return OPRT_INVALID_PARM;
    }
    *out = nullptr;
    // The bound version picks the layout, as it does when packing, so both ends must use the same
    // version.
    std::string_view v = stored_version(from);
    switch (layout_of(from, v)) {
        case Layout::kBinary: return __parse_data_with_pv22_lpv32(from, frame, len, out);
        case Layout::kText: return __parse_data_with_pv21_lpv31(from, v, frame, len, out);
        case Layout::kNone: break;
    }
    std::string vs(v);
    if (from == CLOUD_FRAME_MQTT)
        PR_ERR("Data From MQTT But No Match Parse %s", vs.c_str());
    else
        PR_ERR("Data From LAN But No Match Parse %s", vs.c_str());
    return OPRT_COM_ERROR;
}
