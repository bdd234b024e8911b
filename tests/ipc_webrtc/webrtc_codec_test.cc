// The WebRTC adapter's byte rules on their own: which video frames go out
// and as what, mu-law conversion, the authentication value (against the
// RFC 4231 vector and the openssl command line) and the control messages.
#include "webrtc_codec.h"

#include "kova/media_types.h"
#include "kova_g711.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace kova_webrtc;
using Bytes = std::vector<uint8_t>;

// Builds a frame the way H.264 Annex B lays it out: a four-byte start code, one header byte, then
// filler. The low five bits of the header give the NAL type, so 0x67 is 7 (SPS), 0x68 is 8 (PPS),
// 0x65 and 0x25 are both 5 (IDR) and 0x41 is 1 (a plain slice). The default body makes 13 bytes.
Bytes nal(uint8_t header, size_t body = 8) {
    Bytes b{0, 0, 0, 1, header};
    // resize keeps the five bytes already there and puts 0x42 only in the added ones.
    b.resize(5 + body, 0x42);
    return b;
}

// ---- Video ------------------------------------------------------------------

struct VideoRow {
    const char *what;
    Bytes frame;
    // An input to the call: classify_video is told whether an SPS has gone by, so remembering that
    // between frames is the caller's job.
    bool sps_seen;
    VideoVerdict verdict;
    // Compared only when the verdict is kSend; the 0 in the other rows is a filler.
    uint32_t push_type;
    // Compared only for frames of five bytes or more, so the value in the shorter rows has no
    // effect.
    bool start_code_ok;
};

TEST(WebrtcVideo, FramesAreSkippedUntilAnSpsThenMappedToKeyOrPlain) {
    // Five bytes, start code plus header, is the shortest frame accepted. Length is judged before
    // the SPS rule: the single 0x65 byte with no SPS seen is kTooShort, not kBeforeSps. In the
    // three-byte start code row the SPS header sits at index 3, while index 4 holds 0x42, whose
    // low five bits are 2, and the frame is expected to go out as plain video.
    const std::vector<VideoRow> rows = {
        {"empty", {}, true, VideoVerdict::kTooShort, 0, false},
        {"start code only", {0, 0, 0, 1}, true, VideoVerdict::kTooShort, 0, false},
        {"one byte", {0x65}, false, VideoVerdict::kTooShort, 0, false},
        {"IDR before SPS", nal(0x65), false, VideoVerdict::kBeforeSps, 0, true},
        {"P before SPS", nal(0x41), false, VideoVerdict::kBeforeSps, 0, true},
        {"PPS before SPS", nal(0x68), false, VideoVerdict::kBeforeSps, 0, true},
        {"SPS first", nal(0x67), false, VideoVerdict::kSend, kPushKeyVideo, true},
        {"SPS again", nal(0x67), true, VideoVerdict::kSend, kPushKeyVideo, true},
        {"PPS", nal(0x68), true, VideoVerdict::kSend, kPushKeyVideo, true},
        {"IDR", nal(0x65), true, VideoVerdict::kSend, kPushKeyVideo, true},
        {"IDR, other nal_ref_idc", nal(0x25), true, VideoVerdict::kSend, kPushKeyVideo, true},
        {"P slice", nal(0x41), true, VideoVerdict::kSend, kPushVideo, true},
        {"SEI", nal(0x06), true, VideoVerdict::kSend, kPushVideo, true},
        {"AUD", nal(0x09), true, VideoVerdict::kSend, kPushVideo, true},
        {"five bytes", {0, 0, 0, 1, 0x41}, true, VideoVerdict::kSend, kPushVideo, true},
        // Sent as they come, with the header complaint logged by the caller.
        {"three-byte start code", {0, 0, 1, 0x67, 0x42, 0}, true, VideoVerdict::kSend, kPushVideo, false},
    };
    for (const VideoRow &r : rows) {
        SCOPED_TRACE(r.what);
        // An empty frame is passed as a definite null pointer with length 0, since data() of an
        // empty vector may or may not be null.
        const VideoClass c = classify_video(r.frame.empty() ? nullptr : r.frame.data(),
                                            static_cast<uint32_t>(r.frame.size()), r.sps_seen);
        EXPECT_EQ(c.verdict, r.verdict);
        if (r.verdict == VideoVerdict::kSend) {
            EXPECT_EQ(c.push_type, r.push_type);
        }
        if (r.frame.size() >= 5) {
            EXPECT_EQ(c.start_code_ok, r.start_code_ok);
        }
    }
    const Bytes sps = nal(0x67);
    // Length 5 out of the 13 bytes: the header byte alone must be enough to recognise an SPS.
    EXPECT_TRUE(classify_video(sps.data(), 5, false).is_sps);
}

// ---- Audio ------------------------------------------------------------------

Bytes pcm(size_t samples) {
    Bytes b(samples * 2);
    for (size_t i = 0; i < samples; ++i) {
        // A sawtooth from -10000 to 9999. The arithmetic is unsigned and wraps for the negative
        // half, and the narrowing to 16 bits brings the sign back: sample 0 is -10000, sample 1 is
        // -9603. Neighbouring samples differ, so picking the wrong one can show up in the
        // comparison.
        const int16_t v = static_cast<int16_t>((i * 397) % 20000 - 10000);
        // Low byte first, the order in which the test puts samples together again further down.
        // Sample 0, -10000 or 0xD8F0, is stored as F0 D8.
        b[2 * i] = static_cast<uint8_t>(v & 0xff);
        b[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
    }
    return b;
}

TEST(WebrtcAudio, ConvertsToMuLawAtEightKilohertzWithinTheBuffer) {
    struct Row {
        const char *what;
        uint32_t codec, rate;
        // Counted in bytes, not samples.
        size_t in_len;
        AudioVerdict verdict;
        // Refused input must report a length of 0.
        uint32_t out_len;
    };
    // Two PCM bytes become one mu-law byte, and 16 kHz also drops every second sample. So 640
    // bytes at 8 kHz and 1280 at 16 kHz both give 320. The limit is on the output: 3202 bytes at 8
    // kHz and 6404 at 16 kHz would each give 1601, one more than fits. AAC is not decoded; 200
    // bytes in yield a full buffer of silence.
    const std::vector<Row> rows = {
        {"PCM 8 kHz, 40 ms", MEDIA_AUDIO_CODEC_PCM, 8000, 640, AudioVerdict::kOk, 320},
        {"PCM 16 kHz, 40 ms: a quarter of the bytes", MEDIA_AUDIO_CODEC_PCM, 16000, 1280, AudioVerdict::kOk, 320},
        {"PCM 8 kHz, exactly the buffer", MEDIA_AUDIO_CODEC_PCM, 8000, 3200, AudioVerdict::kOk, 1600},
        {"PCM 8 kHz, past the buffer", MEDIA_AUDIO_CODEC_PCM, 8000, 3202, AudioVerdict::kTooLong, 0},
        {"PCM 16 kHz, past the buffer", MEDIA_AUDIO_CODEC_PCM, 16000, 6404, AudioVerdict::kTooLong, 0},
        {"PCM 44.1 kHz", MEDIA_AUDIO_CODEC_PCM, 44100, 640, AudioVerdict::kRateUnsupported, 0},
        {"mu-law copied", MEDIA_AUDIO_CODEC_G711U, 8000, 320, AudioVerdict::kOk, 320},
        {"mu-law, exactly the buffer", MEDIA_AUDIO_CODEC_G711U, 8000, 1600, AudioVerdict::kOk, 1600},
        {"mu-law above 1600 bytes refused", MEDIA_AUDIO_CODEC_G711U, 8000, 1601, AudioVerdict::kTooLong, 0},
        {"mu-law of 64 KiB refused", MEDIA_AUDIO_CODEC_G711U, 8000, 65536, AudioVerdict::kTooLong, 0},
        {"AAC: silence", MEDIA_AUDIO_CODEC_AAC, 16000, 200, AudioVerdict::kOk, 1600},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The extra sample covers odd lengths: 1601 / 2 + 1 is 801 samples, or 1602 bytes, so the
        // call never gets a length beyond the vector.
        const Bytes in = pcm(r.in_len / 2 + 1);
        // A guard after the 1600-byte buffer catches any write past it.
        Bytes out(kAudioBufferLen + 16, 0xA5);
        // A value no row expects, so a refusal that leaves the length untouched fails the check
        // below.
        uint32_t len = 12345;
        EXPECT_EQ(audio_to_ulaw(r.codec, r.rate, in.data(), static_cast<uint32_t>(r.in_len), out.data(),
                                kAudioBufferLen, &len),
                  r.verdict);
        EXPECT_EQ(len, r.out_len);
        for (size_t i = kAudioBufferLen; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "written past at " << i;
        // The length and guard checks above hold for refusals too; the content is compared only
        // where there is output.
        if (r.verdict != AudioVerdict::kOk) continue;
        if (r.codec == MEDIA_AUDIO_CODEC_G711U) {
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + len, in.begin()));
        } else if (r.codec == MEDIA_AUDIO_CODEC_PCM) {
            // Sample k of the output is input sample k (8 kHz) or 2k (16 kHz).
            const size_t step = r.rate == 16000 ? 2 : 1;
            // Samples every 37th output byte, which is enough to show a drift in position without
            // encoding the whole buffer again.
            for (uint32_t k = 0; k < len; k += 37) {
                // Rebuilds the 16-bit sample from its two bytes. At 16 kHz, k = 37 reads bytes 148
                // and 149, which is input sample 74.
                const int16_t s = static_cast<int16_t>(in[2 * k * step] | (in[2 * k * step + 1] << 8));
                uint8_t want = 0;
                uint32_t n = 0;
                // Encodes this one sample, 2 bytes in and 1 out. A failure ends the test, as want
                // would still be 0 and the comparison meaningless.
                ASSERT_EQ(kova_g711_encode(KOVA_G711_ULAW, &s, 2, &want, &n), 0);
                EXPECT_EQ(out[k], want) << "sample " << k;
            }
        } else {
            // 0xFF is the mu-law code for zero amplitude.
            for (uint32_t k = 0; k < len; ++k) ASSERT_EQ(out[k], 0xFF);
        }
    }
    uint32_t len = 0;
    uint8_t out[4];
    // Four bytes fit the four-byte buffer, so the null pointer is the only reason to refuse. Input
    // and output are tried separately.
    EXPECT_EQ(audio_to_ulaw(MEDIA_AUDIO_CODEC_G711U, 8000, nullptr, 4, out, 4, &len), AudioVerdict::kBadInput);
    EXPECT_EQ(audio_to_ulaw(MEDIA_AUDIO_CODEC_G711U, 8000, out, 4, nullptr, 4, &len), AudioVerdict::kBadInput);
}

// ---- Authentication ---------------------------------------------------------

std::string auth_of(const std::string &key, const std::string &id) {
    // The extra zero byte ends the text when the array is turned into a string on return. A
    // 32-byte HMAC-SHA256 takes 44 base64 characters, padding included.
    char out[kAuthTextLen + 1] = {};
    EXPECT_EQ(auth_value(reinterpret_cast<const uint8_t *>(key.data()), key.size(),
                         reinterpret_cast<const uint8_t *>(id.data()), id.size(), out),
              0);
    return out;
}

std::string openssl_auth(const std::string &key, const std::string &id) {
    // printf %s adds no newline, so the digest covers exactly the bytes of id. Both texts stand
    // inside single quotes in a shell command and so must not contain one themselves.
    const std::string cmd = "printf %s '" + id + "' | openssl dgst -sha256 -hmac '" + key + "' -binary | base64";
    FILE *p = ::popen(cmd.c_str(), "r");
    // With no pipe the result is empty, which makes the caller's comparison fail instead of
    // passing unnoticed.
    if (!p) return {};
    char buf[128] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    // base64 ends its output with a newline, which has to go before the text can equal the one
    // from auth_value.
    std::string s(buf, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

TEST(WebrtcAuth, ValueIsBase64OfHmacSha256MatchingRfc4231AndOpenssl) {
    // RFC 4231 test case 2.
    EXPECT_EQ(auth_of("Jefe", "what do ya want for nothing?"), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
    const struct {
        std::string pwd, local_key, id;
    } rows[] = {
        {"ad1a2b3c", "0123456789abcdef", "6c8f1e2a3b4c5d6e7fkova"},
        {"ad000000", "k", "d"},
        {"adffffff", "localkeylocalkey", std::string(25, 'x')},
    };
    for (const auto &r : rows) {
        // The HMAC key is the password and the local key joined by a colon; the id is the message.
        const std::string key = r.pwd + ":" + r.local_key;
        const std::string mine = auth_of(key, r.id);
        EXPECT_EQ(mine.size(), kAuthTextLen);
        EXPECT_EQ(mine, openssl_auth(key, r.id)) << r.id;
    }
}

TEST(WebrtcAuth, OnlyTheExactTextMatches) {
    const std::string good = auth_of("ad1a2b3c:0123456789abcdef", "dev");
    EXPECT_TRUE(auth_matches(good.c_str(), good.size(), good.c_str(), good.size()));
    // The first four differ in length from the good text, and the one with a zero byte appended
    // would pass a comparison that stopped at the terminator. The 44 letters have the right length
    // but the wrong content.
    std::vector<std::string> bad = {"", good.substr(0, 43), good + "=", good + std::string(1, '\0'),
                                    std::string(44, 'A')};
    for (size_t i = 0; i < good.size(); ++i) {
        std::string t = good;
        // Changes one position at a time, the padding included, so a comparison that skips a
        // character is caught. Choosing B where the character is already A makes sure the text
        // really differs.
        t[i] = t[i] == 'A' ? 'B' : 'A';
        bad.push_back(t);
    }
    // data() and size() carry the appended zero byte through to the comparison.
    for (const std::string &b : bad) EXPECT_FALSE(auth_matches(good.c_str(), good.size(), b.data(), b.size())) << b;
    EXPECT_FALSE(auth_matches(good.c_str(), good.size(), nullptr, 44));
}

// ---- Control messages -------------------------------------------------------

const char *kGood =
    R"({"header":{"type":"speaker","from":"web-1","to":"dev-9","sessionId":"s-1","moto_id":"m-77",)"
    R"("tid":"t-5","sub_dev_id":""},"msg":{"cmdValue":1,"mode":"webrtc"}})";

TEST(WebrtcControl, ReadsAGoodMessageAndAnswersWithFromAndToExchanged) {
    cJSON *js = cJSON_Parse(kGood);
    ControlMsg m;
    ASSERT_EQ(parse_control(js, &m), ControlParse::kOk);
    // The tree is freed before the fields are read, so the message has to hold its own copies of
    // the texts.
    cJSON_Delete(js);
    EXPECT_EQ(m.type, "speaker");
    EXPECT_EQ(m.session_id, "s-1");
    EXPECT_EQ(m.moto_id, "m-77");
    EXPECT_EQ(m.cmd_value, 1);
    // Compared as exact text, so member order and spelling count: the session id arrives as
    // sessionId and leaves as sessionid. The command value and mode are not sent back.
    EXPECT_EQ(control_answer(m, -1),
              R"({"header":{"from":"dev-9","to":"web-1","type":"speaker","sessionid":"s-1","sub_dev_id":"",)"
              R"("moto_id":"m-77","tid":"t-5"},"msg":{"resCode":-1}})");
    // Texts that would break the answer's JSON are escaped.
    m.from = "a\"b\\c";
    cJSON *back = cJSON_Parse(control_answer(m, 0).c_str());
    ASSERT_NE(back, nullptr);
    // The changed from comes back as to, and parsing restores the quote and backslash unharmed.
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(back, "header"), "to")->valuestring, "a\"b\\c");
    cJSON_Delete(back);
}

TEST(WebrtcControl, RefusesMessagesMissingAPartOrOfTheWrongType) {
    // Both pointers are null, so the missing tree must be noticed before the output is written.
    EXPECT_EQ(parse_control(nullptr, nullptr), ControlParse::kNull);
    // Header and msg must both be objects; a string or an array counts as absent. Then each of the
    // seven header members is left out in turn. A member of the wrong type gives the same result
    // as a missing one, and so does 1e12, which is beyond a 32-bit int. An empty sub_dev_id is
    // accepted as long as it is present, and a cmdValue of 0 is valid.
    const struct {
        const char *text;
        ControlParse want;
    } rows[] = {
        {R"({})", ControlParse::kNoHeaderOrMsg},
        {R"({"header":{}})", ControlParse::kNoHeaderOrMsg},
        {R"({"msg":{"cmdValue":1}})", ControlParse::kNoHeaderOrMsg},
        {R"({"header":"x","msg":{"cmdValue":1}})", ControlParse::kNoHeaderOrMsg},
        {R"({"header":{},"msg":[]})", ControlParse::kNoHeaderOrMsg},
        {R"({"header":{"from":"a","to":"b","sessionId":"s","moto_id":"m","tid":"t","sub_dev_id":""},"msg":{"cmdValue":1}})",
         ControlParse::kMemberMissing},
        {R"({"header":{"type":"mic","to":"b","sessionId":"s","moto_id":"m","tid":"t","sub_dev_id":""},"msg":{"cmdValue":1}})",
         ControlParse::kMemberMissing},
        {R"({"header":{"type":"mic","from":"a","sessionId":"s","moto_id":"m","tid":"t","sub_dev_id":""},"msg":{"cmdValue":1}})",
         ControlParse::kMemberMissing},
        {R"({"header":{"type":"mic","from":"a","to":"b","moto_id":"m","tid":"t","sub_dev_id":""},"msg":{"cmdValue":1}})",
         ControlParse::kMemberMissing},
        {R"({"header":{"type":"mic","from":"a","to":"b","sessionId":"s","tid":"t","sub_dev_id":""},"msg":{"cmdValue":1}})",
         ControlParse::kMemberMissing},
        {R"({"header":{"type":"mic","from":"a","to":"b","sessionId":"s","moto_id":"m","sub_dev_id":""},"msg":{"cmdValue":1}})",
         ControlParse::kMemberMissing},
        {R"({"header":{"type":"mic","from":"a","to":"b","sessionId":"s","moto_id":"m","tid":"t"},"msg":{"cmdValue":1}})",
         ControlParse::kMemberMissing},
        {R"({"header":{"type":"mic","from":"a","to":"b","sessionId":"s","moto_id":"m","tid":"t","sub_dev_id":""},"msg":{}})",
         ControlParse::kMemberMissing},
        {R"({"header":{"type":"mic","from":"a","to":"b","sessionId":"s","moto_id":"m","tid":"t","sub_dev_id":""},"msg":{"cmdValue":"1"}})",
         ControlParse::kMemberMissing},
        {R"({"header":{"type":"mic","from":"a","to":"b","sessionId":"s","moto_id":"m","tid":"t","sub_dev_id":""},"msg":{"cmdValue":1e12}})",
         ControlParse::kMemberMissing},
        {R"({"header":{"type":7,"from":"a","to":"b","sessionId":"s","moto_id":"m","tid":"t","sub_dev_id":""},"msg":{"cmdValue":1}})",
         ControlParse::kMemberMissing},
        {R"({"header":{"type":"mic","from":null,"to":"b","sessionId":"s","moto_id":"m","tid":"t","sub_dev_id":""},"msg":{"cmdValue":1}})",
         ControlParse::kMemberMissing},
        // Member names are found in any case.
        {R"({"HEADER":{"Type":"mic","FROM":"a","to":"b","sessionid":"s","MOTO_ID":"m","tid":"t","sub_dev_id":""},"Msg":{"cmdvalue":0}})",
         ControlParse::kOk},
    };
    for (const auto &r : rows) {
        cJSON *js = cJSON_Parse(r.text);
        // Stops on a row that is not valid JSON, which would otherwise reach parse_control as a
        // null tree and test something else.
        ASSERT_NE(js, nullptr) << r.text;
        // A fresh message for each row, so nothing carries over from the one before.
        ControlMsg m;
        EXPECT_EQ(parse_control(js, &m), r.want) << r.text;
        cJSON_Delete(js);
    }
}

}  // namespace
