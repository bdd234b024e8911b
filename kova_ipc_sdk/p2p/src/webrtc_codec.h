// The byte-level rules of the WebRTC adapter, apart from threads and the
// transport: which ring-buffer video frames go out and as what, mu-law
// conversion of the audio channel, the session authentication value, and
// the control messages and their answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct cJSON;

namespace kova_webrtc {

// Frame types of the transport's frame record.
constexpr uint32_t kPushAudio = 0, kPushVideo = 1, kPushKeyVideo = 2;
// Room for one audio frame after conversion (the transport sends each as
// one RTP packet).
constexpr uint32_t kAudioBufferLen = 1600;
// The Base64 text of a 32-byte digest.
constexpr size_t kAuthTextLen = 44;

// ---- Video ------------------------------------------------------------------

enum class VideoVerdict {
    kSend,      // push with push_type
    kTooShort,  // fewer than 5 bytes: no NAL header to read, skipped
    kBeforeSps, // no SPS sent yet in this session: skipped
};

struct VideoClass {
    VideoVerdict verdict;
    uint32_t push_type;   // kPushVideo or kPushKeyVideo when sent
    uint8_t nal_type;     // low five bits of byte 4
    bool is_sps;          // the frame starts with an SPS
    bool start_code_ok;   // the frame starts with 00 00 00 01
};

// Frames are taken to begin with a 4-byte start code, so byte 4 is the NAL
// header. Until the session has sent an SPS every other frame is skipped
// (a decoder cannot start without one); afterwards SPS, PPS and IDR slices
// go out as key frames, everything else as plain frames.
VideoClass classify_video(const uint8_t *data, uint32_t size, bool sps_seen);

// ---- Audio ------------------------------------------------------------------

enum class AudioVerdict {
    kOk,
    kRateUnsupported, // linear PCM at a rate other than 8 or 16 kHz
    kTooLong,         // the converted frame would not fit out_cap
    kBadInput,
};

// Converts one audio-channel frame to mu-law at 8 kHz into out (out_cap
// bytes): 16-bit PCM at 8 kHz is encoded, at 16 kHz every second sample is
// encoded; mu-law is copied; any other codec gives out_cap bytes of mu-law
// silence (0xFF).
AudioVerdict audio_to_ulaw(uint32_t codec, uint32_t sample_rate, const uint8_t *in, uint32_t in_len, uint8_t *out,
                           uint32_t out_cap, uint32_t *out_len);

// ---- Authentication ---------------------------------------------------------

// The Base64 text of HMAC-SHA256(key, id) into out (kAuthTextLen + 1 bytes,
// NUL-terminated). 0, or the message-digest layer's error.
int auth_value(const uint8_t *key, size_t key_len, const uint8_t *id, size_t id_len, char *out);

// True when given has exactly the expected text's length and bytes; the
// time taken does not depend on where the texts differ.
bool auth_matches(const char *expected, size_t expected_len, const char *given, size_t given_len);

// ---- Control messages -------------------------------------------------------

struct ControlMsg {
    std::string type, from, to, session_id, moto_id, tid, sub_dev_id;
    int cmd_value = 0;
};

enum class ControlParse {
    kOk,
    kNull,           // no message
    kNoHeaderOrMsg,  // "header" or "msg" is not an object
    kMemberMissing,  // a required text, or msg.cmdValue, is absent or of the wrong type
};

// Reads {"header":{"type","from","to","sessionId","moto_id","tid",
// "sub_dev_id"},"msg":{"cmdValue"}} (member names in any case). A
// cmdValue outside the int range is refused as missing.
ControlParse parse_control(const cJSON *message, ControlMsg *out);

// The answer: from and to exchanged, resCode the result. Texts are JSON
// escaped. Empty on allocation failure.
std::string control_answer(const ControlMsg &m, int res_code);

}  // namespace kova_webrtc
