// The face database on the host board (feature files checked with openssl)
// and the pure parts of the face pictures: configuration reply, report
// texts, the new-id reply and acquaintance entries.
#include "ai_face_codec.h"
#include "ai_face_test_hooks.h"
#include "kova_ipc_ai_face.h"
#include "test_board.h"
#include "ws_db.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kova_ai_face;

// Opens the settings store only. The feature files are encrypted under kLocalKey instead, which is
// why openssl can read them back with that key.
const uint8_t kDbKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// Exactly 16 characters, the full length the face database asks for; a shorter key makes its init
// fail.
const char kLocalKey[] = "0123456789abcdef";
const char kDbPath[] = "/mnt/sdcard/face_db";

// A fixed seed gives the same bytes on every run, so a failing length or id can be reproduced.
std::vector<uint8_t> feature(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Appends by byte count, so zero bytes in decrypted output survive. If popen fails, *status is
// left untouched, so the caller has to preset it to a nonzero value to notice.
std::string run(const std::string &cmd, int *status) {
    FILE *p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    std::string out;
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = ::pclose(p);
    return out;
}

// Googletest builds a new fixture object for each test, so each one has its own root_. The
// module's own state outlives the object, hence the reset both before and after a test.
class FaceDb : public ::testing::Test {
protected:
    void SetUp() override {
        ai_face_test_reset();
        root_.write("/DeviceInfo/kova/.keep", "");
        // The store has to be open before the activation record can be written. The face database
        // init depends on the key in that record, so tests call it only after this setup.
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        gw_ai ai{};
        std::snprintf(ai.lckey, sizeof ai.lckey, "%s", kLocalKey);
        ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);
    }
    void TearDown() override { ai_face_test_reset(); }
    kova_test::TempBoardRoot root_;
};

// The ids and buffers are good ones, leaving the missing init as the only reason to refuse.
TEST_F(FaceDb, CallsBeforeInitAreRefused) {
    uint8_t out[64] = {};
    char path[128];
    EXPECT_EQ(kova_ipc_ai_face_db_add("1", out), OPRT_LOCAL_AI_FACE_NOT_INIT);
    EXPECT_EQ(kova_ipc_ai_face_db_delete("1"), OPRT_LOCAL_AI_FACE_NOT_INIT);
    EXPECT_EQ(kova_ipc_ai_face_db_read("1", out), OPRT_LOCAL_AI_FACE_NOT_INIT);
    EXPECT_EQ(kova_ipc_ai_face_get_db_path(path), OPRT_LOCAL_AI_FACE_NOT_INIT);
}

TEST_F(FaceDb, InitChecksPathLengthAndMakesTheDirectory) {
    const std::string long_path = "/mnt/" + std::string(116, 'p');  // 121 characters
    EXPECT_EQ(kova_ipc_ai_face_db_init(nullptr, 64), OPRT_COM_ERROR);
    EXPECT_EQ(kova_ipc_ai_face_db_init(kDbPath, 0), OPRT_COM_ERROR);
    EXPECT_EQ(kova_ipc_ai_face_db_init(kDbPath, -4), OPRT_COM_ERROR);
    // The expected code is the argument error and not the file error, so the length is judged
    // apart from whether the directory could be made.
    EXPECT_EQ(kova_ipc_ai_face_db_init(long_path.c_str(), 64), OPRT_COM_ERROR);
    // The parent is missing: the directory cannot be made.
    EXPECT_EQ(kova_ipc_ai_face_db_init("/no/such/parent/db", 64), OPRT_AI_FACE_FILE);
    ASSERT_EQ(kova_ipc_ai_face_db_init(kDbPath, 64), 0);
    struct stat st{};
    // The module works with board paths; root_.host() gives the place on the host where the same
    // directory really lies.
    ASSERT_EQ(::stat(root_.host(kDbPath).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    char path[128];
    EXPECT_EQ(kova_ipc_ai_face_get_db_path(nullptr), OPRT_COM_ERROR);
    ASSERT_EQ(kova_ipc_ai_face_get_db_path(path), 0);
    EXPECT_STREQ(path, kDbPath);
}

TEST_F(FaceDb, InitWithoutAFullLocalKeyIsRefused) {
    gw_ai ai{};
    std::snprintf(ai.lckey, sizeof ai.lckey, "%s", "short");
    // Replaces the record from SetUp, so the init below finds a key of 5 characters where 16 are
    // needed.
    ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);
    EXPECT_EQ(kova_ipc_ai_face_db_init(kDbPath, 64), OPRT_COM_ERROR);
    // A refused init must leave the database closed. The temporary vector lives until the end of
    // the full expression, so data() stays valid during the call.
    EXPECT_EQ(kova_ipc_ai_face_db_add("1", feature(64, 1).data()), OPRT_LOCAL_AI_FACE_NOT_INIT);
}

// Round trips of several lengths; the file is the feature under
// AES-128-ECB/PKCS#7 with the first 16 local-key characters, as openssl
// reads it.
TEST_F(FaceDb, RoundTripAndTheFileOpensWithOpenssl) {
    // openssl takes -K as hex digits: '0' becomes "30" and 'a' becomes "61", 32 digits in all.
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        char b[3];
        // The cast keeps a char with its top bit set from being sign-extended and printed as more
        // than two digits.
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(kLocalKey[i]));
        hex += b;
    }
    // 15, 16 and 17 lie around the AES block border. Calling init again on an open database is
    // allowed and sets the new feature length.
    for (int len : {1, 15, 16, 17, 128, 512}) {
        ASSERT_EQ(kova_ipc_ai_face_db_init(kDbPath, len), 0);
        const std::vector<uint8_t> f = feature(static_cast<size_t>(len), static_cast<unsigned>(len));
        const std::string id = "face" + std::to_string(len);
        ASSERT_EQ(kova_ipc_ai_face_db_add(id.c_str(), f.data()), 0);
        std::vector<uint8_t> back(static_cast<size_t>(len), 0);
        ASSERT_EQ(kova_ipc_ai_face_db_read(id.c_str(), back.data()), 0);
        EXPECT_EQ(back, f);
        const std::string file = root_.host(std::string(kDbPath) + "/" + id);
        // PKCS#7 adds at least one byte, so a full last block gains a whole block: 15 gives 16, 16
        // gives 32, 17 gives 32 and 512 gives 528.
        EXPECT_EQ(root_.read(std::string(kDbPath) + "/" + id).size(), static_cast<size_t>((len / 16 + 1) * 16));
        // Starts nonzero so that a popen failure, which never sets it, fails the assertion below.
        int st = -1;
        const std::string plain = run("openssl enc -d -aes-128-ecb -K " + hex + " -in " + file, &st);
        ASSERT_EQ(st, 0) << len;
        EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), f) << len;
    }
}

TEST_F(FaceDb, StoredFeatureOfAnotherLengthGivesFeatureLenError) {
    ASSERT_EQ(kova_ipc_ai_face_db_init(kDbPath, 128), 0);
    ASSERT_EQ(kova_ipc_ai_face_db_add("7", feature(128, 3).data()), 0);
    std::vector<uint8_t> out(128);
    // The 128-byte feature is stored as 144 bytes. A length of 129 would also give 144, so file
    // size alone cannot tell the two apart; the length after removing the padding must be
    // compared. 144 is the size of the file itself.
    for (int len : {64, 127, 129, 144}) {
        ASSERT_EQ(kova_ipc_ai_face_db_init(kDbPath, len), 0);
        // The 0xEE fill shows whether a refused read has written even part of its result to the
        // caller's buffer.
        out.assign(static_cast<size_t>(len), 0xEE);
        EXPECT_EQ(kova_ipc_ai_face_db_read("7", out.data()), OPRT_LOCAL_AI_FACE_FEATURE_LEN) << len;
        EXPECT_EQ(out, std::vector<uint8_t>(static_cast<size_t>(len), 0xEE)) << "output touched";
    }
    // A file that is not a feature of this key: padding does not check out.
    ASSERT_EQ(kova_ipc_ai_face_db_init(kDbPath, 128), 0);
    // 144 bytes is the right size for a 128-byte feature, so the size gives no reason to refuse
    // this file.
    root_.write(std::string(kDbPath) + "/junk", std::string(144, 'x'));
    out.assign(128, 0);
    EXPECT_EQ(kova_ipc_ai_face_db_read("junk", out.data()), OPRT_LOCAL_AI_FACE_FEATURE_LEN);
    root_.write(std::string(kDbPath) + "/empty", "");
    EXPECT_NE(kova_ipc_ai_face_db_read("empty", out.data()), 0);
    // A missing file has its own code, distinct from a file that exists but holds no matching
    // feature.
    EXPECT_EQ(kova_ipc_ai_face_db_read("absent", out.data()), OPRT_AI_FACE_FILE);
}

// Ids are file names: too long, empty and path-like ones are refused by
// every call, and nothing is written outside the database.
TEST_F(FaceDb, BadIdsAndOutputsAreRefused) {
    ASSERT_EQ(kova_ipc_ai_face_db_init(kDbPath, 32), 0);
    const std::vector<uint8_t> f = feature(32, 5);
    std::vector<uint8_t> out(32);
    // The second id has 16 characters, one more than the longest accepted.
    const char *bad[] = {"", "0123456789abcdef", "../x", "a/b", "..", ".", "/etc", "x/"};
    for (const char *id : bad) {
        EXPECT_EQ(kova_ipc_ai_face_db_add(id, f.data()), OPRT_COM_ERROR) << id;
        EXPECT_EQ(kova_ipc_ai_face_db_read(id, out.data()), OPRT_COM_ERROR) << id;
        EXPECT_EQ(kova_ipc_ai_face_db_delete(id), OPRT_COM_ERROR) << id;
    }
    EXPECT_EQ(kova_ipc_ai_face_db_add(nullptr, f.data()), OPRT_COM_ERROR);
    // The id is valid here, so the null pointer alone causes the refusal.
    EXPECT_EQ(kova_ipc_ai_face_db_add("ok", nullptr), OPRT_COM_ERROR);
    EXPECT_EQ(kova_ipc_ai_face_db_read("ok", nullptr), OPRT_COM_ERROR);
    EXPECT_EQ(kova_ipc_ai_face_db_delete(nullptr), OPRT_COM_ERROR);
    // "../x" resolved from the database directory would have landed here.
    EXPECT_NE(::access(root_.host("/mnt/sdcard/x").c_str(), F_OK), 0);
    // 15 characters and dotted names that are not "." or ".." are fine.
    for (const char *id : {"0123456789abcde", ".hidden", "a..b"}) {
        EXPECT_EQ(kova_ipc_ai_face_db_add(id, f.data()), 0) << id;
        EXPECT_EQ(kova_ipc_ai_face_db_read(id, out.data()), 0) << id;
        EXPECT_EQ(out, f);
    }
}

TEST_F(FaceDb, DeleteRemovesTheFileAndAMissingFaceIsNoError) {
    ASSERT_EQ(kova_ipc_ai_face_db_init(kDbPath, 16), 0);
    ASSERT_EQ(kova_ipc_ai_face_db_add("42", feature(16, 9).data()), 0);
    EXPECT_EQ(kova_ipc_ai_face_db_delete("42"), 0);
    EXPECT_NE(::access(root_.host(std::string(kDbPath) + "/42").c_str(), F_OK), 0);
    // Deleting is repeatable: the first call removed the file, and the second still reports
    // success.
    EXPECT_EQ(kova_ipc_ai_face_db_delete("42"), 0);
    EXPECT_EQ(kova_ipc_ai_face_db_delete("never"), 0);
}

TEST_F(FaceDb, AWriteThatCannotOpenItsFileIsAnError) {
    ASSERT_EQ(kova_ipc_ai_face_db_init(kDbPath, 16), 0);
    // A directory where the file should go.
    root_.write(std::string(kDbPath) + "/busy/.keep", "");
    // "busy" passes the id check, so the error comes from opening the file and is the file error,
    // not the argument error.
    EXPECT_EQ(kova_ipc_ai_face_db_add("busy", feature(16, 2).data()), OPRT_AI_FACE_FILE);
}

// ---- Codec -----------------------------------------------------------------------

cJSON *parse(const std::string &s) { return cJSON_Parse(s.c_str()); }

// Only the token is required. Other fields may be absent, but a present one must have the right
// type and fit: a token of 2047 characters passes and 2048 fails, and an ak of 128 fails. A
// pathConfig, once given, must hold a face string.
TEST(FaceCodec, StorageConfigReply) {
    const std::string longv(128, 'v');
    struct Case {
        std::string json;
        op_ret want;
        const char *face_path;
    } cases[] = {
        {R"({"token":"T","ak":"A","sk":"S","bucket":"B","endpoint":"E","region":"R","provider":"s3","mode":"event","expiration":"X","pathConfig":{"face":"/face"}})",
         0, "/face"},
        {R"({"token":"T"})", 0, ""},
        {R"({"ak":"A"})", kJsonBad, ""},
        {R"({"token":5})", kJsonBad, ""},
        {R"({"token":")" + std::string(2048, 't') + R"("})", kJsonBad, ""},
        {R"({"token":")" + std::string(2047, 't') + R"("})", 0, ""},
        {R"({"token":"T","ak":")" + longv + R"("})", kJsonBad, ""},
        {R"({"token":"T","ak":7})", kJsonBad, ""},
        {R"({"token":"T","pathConfig":{}})", kJsonBad, ""},
        {R"({"token":"T","pathConfig":{"face":3}})", kJsonBad, ""},
        {R"({"token":"T","pathConfig":{"face":")" + longv + R"("}})", kJsonBad, ""},
        {R"([1])", kJsonBad, ""},
    };
    for (const Case &c : cases) {
        cJSON *js = parse(c.json);
        // Zeroed for each case, so nothing from an earlier reply can pass for a parsed value.
        cloud_storage_cfg cfg{};
        // Cuts the message short, as some cases carry a token of about 2000 characters.
        EXPECT_EQ(cfg_parse(&cfg, js), c.want) << c.json.substr(0, 80);
        if (c.want == 0) {
            EXPECT_STREQ(cfg.face_path, c.face_path);
        }
        cJSON_Delete(js);
    }
    cJSON *js = parse(R"({"token":"T","ak":"A","mode":"event","provider":"s3"})");
    cloud_storage_cfg cfg{};
    ASSERT_EQ(cfg_parse(&cfg, js), 0);
    // The reply's "mode" is stored under another name, face_mode.
    EXPECT_STREQ(cfg.face_mode, "event");
    EXPECT_STREQ(cfg.ak, "A");
    EXPECT_STREQ(cfg.provider, "s3");
    cJSON_Delete(js);
}

// The texts are compared whole, so field order and number or string form count: faceId goes out as
// a number, while the score 88 becomes the string "88".
TEST(FaceCodec, ReportTexts) {
    EXPECT_EQ(signed_text("/face", "face_5.jpg", "scene_5.jpg", 17),
              R"({"v":0,"face":"/face/face_5.jpg","scene":"/face/scene_5.jpg","sampleVersion":0,"faceId":17})");
    EXPECT_EQ(new_text("/face", "face_5.jpg", "scene_5.jpg", 88),
              R"({"angle":0,"v":0,"face":"/face/face_5.jpg","scene":"/face/scene_5.jpg","scores":"88","feature":"10","sampleVersion":0})");
    // A path from the cloud cannot break the text out of its string.
    cJSON *js = parse(signed_text("/f\"ace", "a", "b", 1));
    ASSERT_TRUE(cJSON_IsObject(js));
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(js, "face")), "/f\"ace/a");
    cJSON_Delete(js);
}

// Numbers and digit strings are both accepted. 1e3 passes because its value is whole, while
// 3000000000 exceeds the int32_t maximum of 2147483647. cJSON clamps valueint for such numbers, so
// that field alone would hide the overflow.
TEST(FaceCodec, NewFaceIdMustBeAWholeDecimalNumber) {
    struct Case {
        const char *json;
        op_ret want;
        int32_t id;
    } cases[] = {
        {"1234", 0, 1234}, {"\"77\"", 0, 77},    {"0", 0, 0},          {"12.5", -1, 0}, {"-3", -1, 0},
        {"\"12a\"", -1, 0}, {"\"\"", -1, 0},     {"\" 5\"", -1, 0},    {"true", -1, 0}, {"{}", -1, 0},
        {"3000000000", -1, 0}, {"\"99999999999\"", -1, 0}, {"1e3", 0, 1000},
    };
    for (const Case &c : cases) {
        cJSON *js = parse(c.json);
        // Starts at a value no case expects; starting at 0 would let the "0" case pass without id
        // being written.
        int32_t id = -9;
        EXPECT_EQ(parse_new_id(js, &id), c.want) << c.json;
        if (c.want == 0) {
            EXPECT_EQ(id, c.id) << c.json;
        }
        cJSON_Delete(js);
    }
    int32_t id = 0;
    EXPECT_EQ(parse_new_id(nullptr, &id), OPRT_COM_ERROR);
}

// The encryption object is mandatory, and an empty one means the picture is plain. A key, if
// present, must be a string of full length. Unlike the new-id reply, the id here must be a JSON
// number, so "5" in quotes is refused.
TEST(FaceCodec, AcquaintanceEntries) {
    const std::string key16 = "0123456789abcdef";
    struct Case {
        std::string json;
        op_ret want;
        bool encrypted;
    } cases[] = {
        {R"({"path":"h/x.jpg","id":5,"encryption":{}})", 0, false},
        {R"({"path":"h/x.jpg","id":5,"encryption":{"key":")" + key16 + R"("}})", 0, true},
        {R"({"id":5,"encryption":{}})", -1, false},
        {R"({"path":5,"id":5,"encryption":{}})", -1, false},
        {R"({"path":"","id":5,"encryption":{}})", -1, false},
        {R"({"path":")" + std::string(1025, 'p') + R"(","id":5,"encryption":{}})", -1, false},
        {R"({"path":")" + std::string(1024, 'p') + R"(","id":5,"encryption":{}})", 0, false},
        {R"({"path":"h/x","id":"5","encryption":{}})", -1, false},
        {R"({"path":"h/x","id":5.5,"encryption":{}})", -1, false},
        {R"({"path":"h/x","id":-1,"encryption":{}})", -1, false},
        {R"({"path":"h/x","id":5})", -1, false},
        {R"({"path":"h/x","id":5,"encryption":"none"})", -1, false},
        {R"({"path":"h/x","id":5,"encryption":{"key":7}})", -1, false},
        {R"({"path":"h/x","id":5,"encryption":{"key":"short"}})", -1, false},
        {R"("text")", -1, false},
    };
    for (const Case &c : cases) {
        cJSON *js = parse(c.json);
        // A new object per case keeps the key and flag of an encrypted entry from reaching the
        // next one.
        Download d;
        const char *why = nullptr;
        EXPECT_EQ(parse_entry(js, &d, &why), c.want) << c.json.substr(0, 80);
        if (c.want == 0) {
            EXPECT_EQ(d.encrypted, c.encrypted);
            EXPECT_EQ(d.id, 5);
            if (c.encrypted) {
                EXPECT_EQ(d.key, key16);
            }
        } else {
            // Each refusal must also supply a reason text.
            EXPECT_NE(why, nullptr);
        }
        cJSON_Delete(js);
    }
}

TEST(FaceCodec, PictureAddresses) {
    struct Case {
        const char *address;
        bool ok;
        const char *host, *url;
    } cases[] = {
        {"b.s3.localhost:4443/face/1.jpg?x=1", true, "b.s3.localhost:4443", "https://b.s3.localhost:4443/face/1.jpg?x=1"},
        {"https://h/p", true, "h", "https://h/p"},
        {"host-only", true, "host-only", "https://host-only"},
        {"/no/host", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case &c : cases) {
        std::string host, url;
        EXPECT_EQ(split_address(c.address, &host, &url), c.ok) << c.address;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(url, c.url);
        }
    }
    std::string host, url;
    // The host may have at most 256 characters; the "/x" after it does not count.
    EXPECT_FALSE(split_address(std::string(257, 'h') + "/x", &host, &url));
    EXPECT_TRUE(split_address(std::string(256, 'h') + "/x", &host, &url));
}

}  // namespace
