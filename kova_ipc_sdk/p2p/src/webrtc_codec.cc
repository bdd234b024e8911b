// The byte-level rules of the WebRTC adapter (see webrtc_codec.h).
#include "webrtc_codec.h"

#include <climits>
#include <cstring>

#include <cjson/cJSON.h>
#include <mbedtls/md.h>

#include "base64_codec.h"
#include "kova/media_types.h"
#include "kova_g711.h"

namespace kova_webrtc {

// ---- Video ------------------------------------------------------------------

namespace {
// H.264 nal_unit_type values. H.265 keeps its type in other bits of the header, so neither these
// numbers nor the 0x1f mask below would fit it.
constexpr uint8_t kNalIdr = 5, kNalSps = 7, kNalPps = 8;
}  // namespace

// Keeps no state: the caller remembers whether an SPS has gone out and passes it as sps_seen. With
// 00 00 00 01 67, 0x67 & 0x1f is 7, an SPS, pushed as key video; 0x65 gives 5, also key; 0x41
// gives 1, plain video.
VideoClass classify_video(const uint8_t *data, uint32_t size, bool sps_seen) {
    VideoClass c{};
    // Byte 4 is read below, hence the minimum of 5. The zeroed verdict equals kSend, so each early
    // return has to set its own.
    if (!data || size < 5) {
        c.verdict = VideoVerdict::kTooShort;
        return c;
    }
    // Only reported to the caller; the verdict does not depend on it.
    c.start_code_ok = data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
    c.nal_type = data[4] & 0x1f;
    c.is_sps = c.nal_type == kNalSps;
    // push_type is still 0 on this return, the same value as kPushAudio, so it means something
    // only with kSend.
    if (!sps_seen && !c.is_sps) {
        c.verdict = VideoVerdict::kBeforeSps;
        return c;
    }
    c.verdict = VideoVerdict::kSend;
    const bool key = c.nal_type == kNalIdr || c.nal_type == kNalSps || c.nal_type == kNalPps;
    c.push_type = key ? kPushKeyVideo : kPushVideo;
    return c;
}

// ---- Audio ------------------------------------------------------------------

AudioVerdict audio_to_ulaw(uint32_t codec, uint32_t sample_rate, const uint8_t *in, uint32_t in_len, uint8_t *out,
                           uint32_t out_cap, uint32_t *out_len) {
    // A null in is accepted when in_len is 0. On this return *out_len is left untouched.
    if (!out || !out_len || (!in && in_len)) return AudioVerdict::kBadInput;
    *out_len = 0;
    if (codec == MEDIA_AUDIO_CODEC_PCM) {
        uint32_t want;
        // One mu-law byte comes out per encoded 16-bit sample: 320 bytes at 8 kHz or 640 bytes at
        // 16 kHz both give 160.
        if (sample_rate == 8000)
            want = in_len / 2;
        else if (sample_rate == 16000)
            want = in_len / 4;
        else
            return AudioVerdict::kRateUnsupported;
        // Has to come before the encoding, because the encoders are not told out_cap.
        if (want > out_cap) return AudioVerdict::kTooLong;
        // The encoders take a signed 32-bit length, so a larger value would turn negative in the
        // cast.
        if (in_len > static_cast<uint32_t>(INT32_MAX)) return AudioVerdict::kTooLong;
        // The encoders read 16-bit samples; the ring buffer's copy is not
        // guaranteed to be aligned for them.
        std::string aligned(reinterpret_cast<const char *>(in), in_len);
        const auto *pcm = reinterpret_cast<const int16_t *>(aligned.data());
        const int r = sample_rate == 8000
                          ? kova_g711_encode(KOVA_G711_ULAW, pcm, static_cast<int32_t>(in_len), out, out_len)
                          : kova_g711_encode_16K(KOVA_G711_ULAW, pcm, static_cast<int32_t>(in_len), out, out_len);
        return r == 0 ? AudioVerdict::kOk : AudioVerdict::kBadInput;
    }
    // Mu-law input is copied whatever its sample_rate; the rate is checked for PCM only.
    if (codec == MEDIA_AUDIO_CODEC_G711U) {
        if (in_len > out_cap) return AudioVerdict::kTooLong;
        if (in_len) std::memcpy(out, in, in_len);
        *out_len = in_len;
        return AudioVerdict::kOk;
    }
    // No conversion for this codec: the peer hears silence (mu-law 0xFF is
    // the zero level; 0x00 would be a full-scale negative sample).
    std::memset(out, 0xff, out_cap);
    *out_len = out_cap;
    // The silence lasts as long as the buffer, not the input: 1600 bytes at 8 kHz are 200 ms.
    return AudioVerdict::kOk;
}

// ---- Authentication ---------------------------------------------------------

int auth_value(const uint8_t *key, size_t key_len, const uint8_t *id, size_t id_len, char *out) {
    uint8_t digest[32];
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    // The last argument, 1, allocates the HMAC state that the hmac calls below need.
    int r = mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
    if (r == 0) r = mbedtls_md_hmac_starts(&ctx, key, key_len);
    if (r == 0) r = mbedtls_md_hmac_update(&ctx, id, id_len);
    if (r == 0) r = mbedtls_md_hmac_finish(&ctx, digest);
    // Runs on success and failure alike; the init above makes it valid even when the setup failed.
    mbedtls_md_free(&ctx);
    if (r != 0) return r;
    // 32 bytes make 11 groups of three, the last one padded, and so 11 * 4 = 44 characters. On an
    // error out is not written.
    uni_base64_encode(digest, out, sizeof digest);
    std::memset(digest, 0, sizeof digest);
    return 0;
}

bool auth_matches(const char *expected, size_t expected_len, const char *given, size_t given_len) {
    if (!expected || !given || given_len != expected_len) return false;
    uint8_t diff = 0;
    // Differences accumulate instead of ending the loop: 0x41 against 0x43 sets 0x02, and no later
    // byte can clear it.
    for (size_t i = 0; i < expected_len; ++i) diff |= static_cast<uint8_t>(expected[i] ^ given[i]);
    return diff == 0;
}

// ---- Control messages -------------------------------------------------------

namespace {

// An empty string counts as present. The text is copied, so it outlives the cJSON tree.
bool take_text(const cJSON *obj, const char *name, std::string *out) {
    const cJSON *item = cJSON_GetObjectItem(obj, name);
    if (!cJSON_IsString(item) || !item->valuestring) return false;
    *out = item->valuestring;
    return true;
}

}  // namespace

// Fills a local message and moves it to out only at the end, so a refused message leaves out
// unchanged.
ControlParse parse_control(const cJSON *message, ControlMsg *out) {
    if (!message) return ControlParse::kNull;
    const cJSON *header = cJSON_GetObjectItem(message, "header");
    const cJSON *msg = cJSON_GetObjectItem(message, "msg");
    if (!cJSON_IsObject(header) || !cJSON_IsObject(msg)) return ControlParse::kNoHeaderOrMsg;
    ControlMsg m;
    const bool texts = take_text(header, "type", &m.type) && take_text(header, "from", &m.from) &&
                       take_text(header, "to", &m.to) && take_text(header, "sessionId", &m.session_id) &&
                       take_text(header, "tid", &m.tid) && take_text(header, "sub_dev_id", &m.sub_dev_id) &&
                       take_text(header, "moto_id", &m.moto_id);
    const cJSON *value = cJSON_GetObjectItem(msg, "cmdValue");
    if (!texts || !cJSON_IsNumber(value)) return ControlParse::kMemberMissing;
    const double v = cJSON_GetNumberValue(value);
    // Must precede the cast, which is undefined for a double outside the int range. Written as a
    // negation, the test also refuses NaN.
    if (!(v >= INT_MIN && v <= INT_MAX)) return ControlParse::kMemberMissing;
    // Fractions are cut towards zero: 2.9 becomes 2.
    m.cmd_value = static_cast<int>(v);
    *out = std::move(m);
    return ControlParse::kOk;
}

std::string control_answer(const ControlMsg &m, int res_code) {
    cJSON *root = cJSON_CreateObject();
    cJSON *header = cJSON_AddObjectToObject(root, "header");
    cJSON *msg = cJSON_AddObjectToObject(root, "msg");
    std::string text;
    // The chain stops at the first failed allocation and leaves text empty. The session member is
    // spelled "sessionid" here but "sessionId" in the request, which matters to a peer that
    // compares names by case.
    if (header && msg && cJSON_AddStringToObject(header, "from", m.to.c_str()) &&
        cJSON_AddStringToObject(header, "to", m.from.c_str()) &&
        cJSON_AddStringToObject(header, "type", m.type.c_str()) &&
        cJSON_AddStringToObject(header, "sessionid", m.session_id.c_str()) &&
        cJSON_AddStringToObject(header, "sub_dev_id", m.sub_dev_id.c_str()) &&
        cJSON_AddStringToObject(header, "moto_id", m.moto_id.c_str()) &&
        cJSON_AddStringToObject(header, "tid", m.tid.c_str()) && cJSON_AddNumberToObject(msg, "resCode", res_code)) {
        char *printed = cJSON_PrintUnformatted(root);
        if (printed) {
            text = printed;
            // The printed text comes from cJSON's allocator, so it goes back through cJSON_free
            // once copied.
            cJSON_free(printed);
        }
    }
    // Frees header and msg along with root, and accepts null if root was never created.
    cJSON_Delete(root);
    return text;
}

}  // namespace kova_webrtc
