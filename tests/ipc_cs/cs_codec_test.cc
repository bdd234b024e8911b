// Cloud-storage formats: slice records, names, the buffer size, the group
// start/stop messages, event reports, the start reply and the duration and
// store-mode rules.
#include "cs_codec.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kova_cs;

// Index 0 carries the video figures and index 9 the audio ones; m{} leaves the rest zero. Several
// tests change single fields of this copy, so a new value here also moves the sums and texts they
// expect.
StreamMediaInfo defaults() {
    StreamMediaInfo m{};
    m.channel_enable[0] = m.channel_enable[1] = m.channel_enable[9] = 1;
    m.video_fps[0] = 25;
    m.video_gop[0] = 25;
    m.video_bitrate[0] = 1024;
    m.video_width[0] = 1280;
    m.video_height[0] = 720;
    m.video_codec[0] = 2;
    m.audio_codec[9] = 101;
    m.audio_fps[9] = 25;
    m.audio_sample[9] = 8000;
    m.audio_databits[9] = 16;
    return m;
}

TEST(CsCodec, FrameHeaderIsLittleEndianAndSlicesSplitBack) {
    uint8_t h[kFrameHeaderSize];
    // Each field has different bytes throughout, so a swapped field or byte order shows: the size
    // 0x01020304 must come out as 4, 3, 2, 1. The layout is type and size in four bytes each, then
    // timestamp and pts in eight each.
    put_frame_header(h, 1, 0x01020304, 0x1122334455667788ull, 0x0102030405060708ull);
    const uint8_t want[kFrameHeaderSize] = {1,    0,    0,    0,    4,    3,    2,    1,    0x88, 0x77, 0x66, 0x55,
                                            0x44, 0x33, 0x22, 0x11, 8,    7,    6,    5,    4,    3,    2,    1};
    EXPECT_EQ(0, std::memcmp(h, want, sizeof h));

    std::vector<uint8_t> slice;
    // Record i has i + 1 bytes of value 0xA0 + i, so sizes and contents differ and a parser that
    // loses its place is caught. The types are 0, 1 and 3.
    for (uint32_t i = 0; i < 3; ++i) {
        put_frame_header(h, i == 2 ? 3 : i, i + 1, 1000 + i, 2000 + i);
        slice.insert(slice.end(), h, h + sizeof h);
        for (uint32_t k = 0; k <= i; ++k) slice.push_back(static_cast<uint8_t>(0xA0 + i));
    }
    std::vector<SliceRecord> recs;
    ASSERT_TRUE(parse_slice(slice.data(), slice.size(), recs));
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].type, 3u);
    EXPECT_EQ(recs[2].size, 3u);
    EXPECT_EQ(recs[2].timestamp, 1002u);
    EXPECT_EQ(recs[2].pts, 2002u);
    EXPECT_EQ(recs[2].data[2], 0xA2);
    // Cut inside a header and inside a frame's bytes.
    for (size_t cut : {slice.size() - 1, size_t{10}, size_t{kFrameHeaderSize}}) {
        EXPECT_FALSE(parse_slice(slice.data(), cut, recs)) << cut;
    }
    // A slice of no bytes is valid and has no records. recs was filled by earlier calls, so this
    // also shows that the call empties it.
    EXPECT_TRUE(parse_slice(slice.data(), 0, recs));
    EXPECT_TRUE(recs.empty());
}

TEST(CsCodec, NamesAndCapacity) {
    // The name is the group's start second and an offset padded to four digits. The padding makes
    // names of one group sort in time order, which tests that sort or compare uploads by name rely
    // on.
    EXPECT_EQ(slice_name(1700000000u, 0), "1700000000_0000.media");
    EXPECT_EQ(slice_name(1700000000u, 10), "1700000000_0010.media");
    EXPECT_EQ(slice_name(1700000000u, 1795), "1700000000_1795.media");
    StreamMediaInfo m = defaults();
    // video at twice its declared 1024 kbit/s for 11 s, PCM at 16000 bytes/s
    EXPECT_EQ(buffer_capacity(m, 10), 1024u * 1024 / 8 * 11 * 2 + 16000u * 11);
    // A channel switched off takes its share out of the sum even though its other figures stay
    // set.
    m.channel_enable[9] = 0;
    EXPECT_EQ(buffer_capacity(m, 10), 1024u * 1024 / 8 * 11 * 2);
}

// payloadInfo is JSON text held inside a JSON string, so the caller has to parse the result a
// second time. The text returned is a copy, but *root belongs to the caller, who must delete it;
// it is null if msg does not parse. A missing or non-string payloadInfo gives "".
std::string payload_of(const std::string &msg, cJSON **root) {
    *root = cJSON_Parse(msg.c_str());
    const cJSON *p = cJSON_GetObjectItem(*root, "payloadInfo");
    return cJSON_IsString(p) ? p->valuestring : "";
}

TEST(CsCodec, StartMessageParsesAtEveryMediaSize) {
    // From small to large figures, so the message is tried with short and long numbers; the last
    // row has its audio channel off.
    struct Row {
        uint32_t w, h, fps, rate, audio;
    } rows[] = {{1280, 720, 25, 8000, 1}, {1920, 1080, 120, 48000, 1}, {3840, 2160, 120, 192000, 1}, {640, 360, 5, 0, 0}};
    for (const Row &r : rows) {
        StreamMediaInfo m = defaults();
        m.video_width[0] = r.w;
        m.video_height[0] = r.h;
        m.video_fps[0] = r.fps;
        m.audio_sample[9] = r.rate;
        m.channel_enable[9] = r.audio;
        char out[512];
        const int n = start_message(out, sizeof out, 1700000000u, m, 10, "0123456789abcdef0123456789abcdef");
        ASSERT_GT(n, 0);
        cJSON *root = nullptr;
        // Must come before the check of root, which it fills.
        const std::string p = payload_of(out, &root);
        ASSERT_TRUE(cJSON_IsObject(root)) << out;
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(root, "startTime")), 1700000000.0);
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(root, "mtu")), 10.0);
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(root, "enKeyMd5")), "0123456789abcdef0123456789abcdef");
        cJSON *pj = cJSON_Parse(p.c_str());
        ASSERT_TRUE(cJSON_IsObject(pj)) << p;
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(pj, "v")), 1.0);
        // The codecs travel as strings, not numbers: cJSON_GetStringValue gives null for a number
        // and the comparison would fail.
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(pj, "vType")), "2");
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(pj, "vFps")), r.fps);
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(pj, "vWide")), r.w);
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(pj, "vHigh")), r.h);
        if (r.audio) {
            EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(pj, "aType")), "101");
            EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(pj, "aSampling")), r.rate);
            EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(pj, "aBitwide")), 16.0);
            EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(pj, "aChannels")), 0.0);
        } else {
            // With audio off the key is left out altogether, not sent as zero or empty.
            EXPECT_EQ(cJSON_GetObjectItem(pj, "aType"), nullptr);
        }
        cJSON_Delete(pj);
        cJSON_Delete(root);
    }
    // A text that does not fit is refused whole, never cut.
    StreamMediaInfo m = defaults();
    char out[512];
    EXPECT_EQ(start_message(out, 100, 1700000000u, m, 10, "0000"), -1);
}

TEST(CsCodec, StopAndEventTexts) {
    char out[kEventTextSize];
    ASSERT_GT(stop_message(out, sizeof out, 100, 200), 0);
    EXPECT_STREQ(out, "{\"startTime\":100,\"endTime\":200}");
    ASSERT_GT(event_end_text(out, sizeof out, 100, 130, 1), 0);
    EXPECT_STREQ(out, "{\"v\":2,\"startTime\":100,\"endTime\":130,\"eventType\":1}");
    // The last argument is put in as JSON, not quoted as a string, so it has to be valid JSON
    // itself; the parse below confirms that sourceId is an object.
    ASSERT_GT(event_start_text(out, sizeof out, 100, 130, 2, "{\"a\":[1,2]}"), 0);
    EXPECT_STREQ(out, "{\"v\":2,\"startTime\":100,\"endTime\":130,\"eventType\":2,\"sourceId\":{\"a\":[1,2]}}");
    cJSON *js = cJSON_Parse(out);
    EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(js, "sourceId")));
    cJSON_Delete(js);
    // The cloud's ext is bounded by the report: the largest one that fits,
    // and one character more.
    const std::string head = "{\"v\":2,\"startTime\":4294967295,\"endTime\":4294967295,\"eventType\":2,\"sourceId\":}";
    // From the buffer come off one byte for the terminator, the head and the two quotes; the x's
    // fill what is left, so the text is exactly kEventTextSize - 1 long.
    const std::string fits = "\"" + std::string(kEventTextSize - 1 - head.size() - 2, 'x') + "\"";
    EXPECT_EQ(event_start_text(out, sizeof out, 4294967295u, 4294967295u, 2, fits.c_str()),
              static_cast<int>(kEventTextSize - 1));
    const std::string over = "\"" + std::string(kEventTextSize - head.size() - 2, 'x') + "\"";
    EXPECT_EQ(event_start_text(out, sizeof out, 4294967295u, 4294967295u, 2, over.c_str()), -1);
    EXPECT_EQ(event_start_text(out, sizeof out, 1, 2, 2, nullptr), -1);
}

TEST(CsCodec, StartReplyTable) {
    // Sixteen letters and 48 z's, 64 characters: only the first sixteen may come back as the key.
    const std::string k64 = "ABCDEFGHIJKLMNOP" + std::string(48, 'z');
    struct Row {
        const char *json;
        int want, why;
        const char *key;
    } rows[] = {
        {"{\"needUpdate\":false}", 0, 0, ""},
        {"{\"needUpdate\":0}", 0, 0, ""},
        {"{\"needUpdate\":0,\"encryptKey\":\"0123456789abcdef\"}", 0, 0, ""},
        {"{\"needUpdate\":true,\"encryptKey\":\"0123456789abcdef\"}", kNewKey, 0, "0123456789abcdef"},
        {"{\"needUpdate\":1,\"encryptKey\":\"0123456789abcdefXYZ\"}", kNewKey, 0, "0123456789abcdef"},
        {"{}", -803, 32, ""},
        {"{\"needUpdate\":true}", -803, 33, ""},
        {"{\"needUpdate\":true,\"encryptKey\":7}", -803, 33, ""},
        {"{\"needUpdate\":true,\"encryptKey\":\"short\"}", -803, 34, ""},
    };
    for (const Row &r : rows) {
        cJSON *js = cJSON_Parse(r.json);
        // Sixteen characters and the terminator. It is left unset on purpose of the check below:
        // rows expecting "" show that the call clears it, on failure too.
        char key[17];
        int why = -1, len = -1;
        EXPECT_EQ(parse_start_reply(js, key, &why, &len), r.want) << r.json;
        EXPECT_EQ(why, r.why) << r.json;
        EXPECT_STREQ(key, r.key) << r.json;
        cJSON_Delete(js);
    }
    // The upper bound from both sides: 64 characters are accepted, 65 are refused and their count
    // is reported in len.
    for (size_t n : {size_t{64}, size_t{65}}) {
        const std::string text = "{\"needUpdate\":true,\"encryptKey\":\"" + k64 + std::string(n - 64, 'q') + "\"}";
        cJSON *js = cJSON_Parse(text.c_str());
        char key[17];
        int why = 0, len = 0;
        const int got = parse_start_reply(js, key, &why, &len);
        if (n == 64) {
            EXPECT_EQ(got, kNewKey);
            EXPECT_STREQ(key, "ABCDEFGHIJKLMNOP");
        } else {
            EXPECT_EQ(got, -803);
            EXPECT_EQ(why, 34);
            EXPECT_EQ(len, 65);
        }
        cJSON_Delete(js);
    }
}

// What a failed group start tells of trying it again: a fault on the way
// (a bare status too: the cloud's refusals name an errorCode) is tried as
// long as it lasts, a refusal the cloud names that will not change is
// final, one naming the order is final once the configuration agrees, any
// other answer refusing it is tried a few times.
TEST(CsCodec, StartRefusalKinds) {
    using R = StartRefusal;
    // The near misses mark the limits of the matching: "HTTP 4031" is still a bare status but
    // "HTTP 403x" is not, and "ORDER_EXPIRED_" does not count as "ORDER_EXPIRED". With incomplete
    // set, an absent or empty refusal changes from a fault to an answer.
    struct Row {
        const char *refusal;
        bool incomplete;
        R want;
    } rows[] = {
        {nullptr, false, R::kFault},          {"", false, R::kFault},
        {"HTTP 500", false, R::kFault},       {"HTTP 503", false, R::kFault},
        {"HTTP 408", false, R::kFault},       {"HTTP 429", false, R::kFault},
        {"HTTP 401", false, R::kFault},       {"HTTP 302", false, R::kFault},
        {"HTTP 400", false, R::kFault},       {"HTTP 403", false, R::kFault},
        {"HTTP 404", false, R::kFault},       {"HTTP 407", false, R::kFault},
        {"HTTP 413", false, R::kFault},
        {"HTTP 4031", false, R::kFault},      {"HTTP 403x", false, R::kAnswered},
        {"REMOTE_API_RUN_UNKNOW_FAILED", false, R::kFault},
        {"expire", false, R::kFault},
        {"ORDER_EXPIRED", false, R::kNoOrder},  {"CAMERA_STORAGE_ORDER_NOT_EXISTED", false, R::kNoOrder},
        {"camera_storage_order_unnormal", false, R::kNoOrder},
        {"ORDER_NOT_EXISTED", false, R::kNoOrder}, {"PARAM_ILLEGAL", false, R::kFinal},
        {"API_OR_API_VERSION_WRONG", false, R::kFinal}, {"DEV_ID_ILLEGAL", false, R::kFinal},
        {"GATEWAY_NOT_EXISTS", false, R::kFinal}, {"DEVICE_REMOVED", false, R::kFinal},
        {"DEVICE_HAS_RESET_FACTORY", false, R::kFinal},
        {"signature error", false, R::kAnswered}, {"SOMETHING_NEW", false, R::kAnswered},
        {"ORDER_EXPIRED_", false, R::kAnswered},
        {nullptr, true, R::kAnswered},        {"", true, R::kAnswered},
    };
    for (const Row &r : rows)
        EXPECT_EQ(static_cast<int>(start_refusal(r.refusal, r.incomplete)), static_cast<int>(r.want))
            << (r.refusal ? r.refusal : "(none)") << " " << r.incomplete;
}

TEST(CsCodec, SliceDurationAndStoreModeRules) {
    // Valid durations run from 3 to 60 inclusive; 2 and 61 lie just outside.
    for (int32_t s : {2, 61, 0, -5}) EXPECT_FALSE(slice_valid(s)) << s;
    for (int32_t s : {3, 10, 60}) EXPECT_TRUE(slice_valid(s)) << s;
    // A value out of range is replaced by 10, not moved to the nearest bound.
    EXPECT_EQ(slice_from_cloud(0), 10u);
    EXPECT_EQ(slice_from_cloud(61), 10u);
    EXPECT_EQ(slice_from_cloud(30), 30u);
    struct {
        // The result is the smallest multiple of the key frame interval that reaches 10 s. 200
        // frames at 25 fps are 8 s, so 16; 150 are 6 s, so 12; 300 are 12 s and stay 12. A frame
        // rate of 0 gives 10 without dividing.
        uint32_t gop, fps, want;
    } rows[] = {{50, 25, 10}, {200, 25, 16}, {300, 25, 12}, {25, 25, 10}, {150, 25, 12}, {25, 0, 10}};
    for (auto &r : rows) EXPECT_EQ(slice_from_gop(r.gop, r.fps), r.want) << r.gop << "/" << r.fps;
    EXPECT_EQ(storage_type_of("alltime"), 0u);
    EXPECT_EQ(storage_type_of("event"), 1u);
    EXPECT_EQ(storage_type_of("max"), 2u);
    // The match is case-sensitive: this falls to 2 like an unknown word, and so does null.
    EXPECT_EQ(storage_type_of("ALLTIME"), 2u);
    EXPECT_EQ(storage_type_of(nullptr), 2u);
    char md5[33];
    key_md5_hex(reinterpret_cast<const uint8_t *>("0123456789abcdef"), md5);
    EXPECT_STREQ(md5, "4032af8d61035123906e58e067140cc5");
}

// The credentials' expiration as the cloud writes it (the emulator's
// "%Y-%m-%dT%H:%M:%SZ"), with fractional seconds or "+00:00"; anything
// else (another zone, a date that does not exist, bytes after it) is not
// an expiration.
TEST(CsCodec, ExpirationTimes) {
    // Both ends of the 32-bit range are covered: 1970 gives 0 and the last second of 2106 that
    // fits gives 4294967295, while one second outside either end is refused. A fraction is
    // dropped, not rounded, but a dot without digits is refused.
    struct {
        const char *text;
        bool ok;
        uint32_t want;
    } rows[] = {
        {"2023-11-14T22:13:20Z", true, 1700000000u},
        {"2023-11-14T22:13:20.123Z", true, 1700000000u},
        {"2023-11-14T22:13:20+00:00", true, 1700000000u},
        {"1970-01-01T00:00:00Z", true, 0u},
        {"2024-02-29T00:00:00Z", true, 1709164800u},
        {"2106-02-07T06:28:15Z", true, 4294967295u},
        {"2106-02-07T06:28:16Z", false, 0},
        {"2023-02-29T00:00:00Z", false, 0},
        {"2023-13-01T00:00:00Z", false, 0},
        {"2023-11-14T24:00:00Z", false, 0},
        {"2023-11-14T22:13:20", false, 0},
        {"2023-11-14T22:13:20+08:00", false, 0},
        {"2023-11-14T22:13:20Zx", false, 0},
        {"2023-11-14T22:13:20.Z", false, 0},
        {"1969-12-31T23:59:59Z", false, 0},
        {"23-11-14T22:13:20Z", false, 0},
        {"", false, 0},
        {nullptr, false, 0},
    };
    for (const auto &r : rows) {
        // No row expects 7, so even the row that wants 0 proves that the call wrote its result.
        uint32_t t = 7;
        EXPECT_EQ(parse_expiration(r.text, &t), r.ok) << (r.text ? r.text : "null");
        if (r.ok) {
            EXPECT_EQ(t, r.want) << r.text;
        }
    }
}

}  // namespace
