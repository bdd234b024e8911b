// The cloud API's wire forms against the shell's md5sum, openssl and base64:
// query signatures and bodies before and after activation, and the answer
// table (encrypted and plain, good and bad); the upgrade offer's parser and
// the download percent.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "cloud_api.h"
#include "gw_active.h"
#include "gw_upgrade.h"
#include "mem_pool.h"
#include "test_board.h"
#include "uni_time.h"
#include "uni_time_test_hooks.h"

namespace {

// Runs cmd through the shell and returns what it prints, less newlines and spaces at the end, so a
// digest or hex text compares directly. The exit status is dropped: a tool that fails or can't
// start shows up only as empty or short text in the comparison that uses it.
std::string sh(const std::string &cmd) {
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Single quotes for the shell.
std::string q(const std::string &s) {
    // A quote can't be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and opens the string again: it's becomes 'it'\''s'. The JSON used in these
    // tests passes through the shell unchanged this way.
    std::string o = "'";
    for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return o + "'";
}

// The AES key as openssl's -K wants it: the first 16 bytes in hex, with zero bytes filling up a
// shorter key. "short" gives 73686f7274 and then 22 zeros; of a key longer than 16 bytes the rest
// is dropped.
std::string hex16(const std::string &key) {
    std::string k = key.substr(0, 16);
    k.resize(16, '\0');
    char h[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last one
    // lands in h[32]. The cast keeps a byte of 0x80 or more from being widened with its sign and
    // printed as ff.
    for (int i = 0; i < 16; ++i) std::snprintf(h + 2 * i, 3, "%02x", static_cast<unsigned char>(k[i]));
    return h;
}

// printf %s adds no newline, which would change the digest, and takes no escapes or percent signs
// from the text. cut keeps the 32 digits and drops the file name column.
std::string md5sum(const std::string &text) { return sh("printf %s " + q(text) + " | md5sum | cut -c1-32"); }

// openssl's AES-128-ECB with PKCS#7, as upper-case hex or Base64.
std::string ecb_hex(const std::string &plain, const std::string &key) {
    // od needs -v here: without it, repeated lines of output are folded into a single asterisk and
    // the hex of a long body with equal blocks would be cut short.
    return sh("printf %s " + q(plain) + " | openssl enc -aes-128-ecb -K " + hex16(key) +
              " | od -An -v -tx1 | tr -d ' \\n' | tr a-f A-F");
}
// opts lets a row pass -nopad, which sends the plaintext's own last bytes as the padding; the text
// must then be a multiple of 16 bytes long. -w0 keeps base64 from breaking the line at 76
// characters.
std::string ecb_b64(const std::string &plain, const std::string &key, const std::string &opts = "") {
    return sh("printf %s " + q(plain) + " | openssl enc -aes-128-ecb " + opts + " -K " + hex16(key) + " | base64 -w0");
}

// An encrypted answer as the cloud signs it.
std::string answer(const std::string &inner, const std::string &key, long t, const std::string &b64 = "") {
    // A b64 given by the caller replaces the encrypted inner text but is still signed properly. A
    // row can so get a damaged result past the signature check and reach the decoding step it is
    // meant to test.
    const std::string r = b64.empty() ? ecb_b64(inner, key) : b64;
    // The signature covers the Base64 text, not the plaintext, and ends in the whole key, while
    // the encryption above takes only the first 16 bytes of it.
    const std::string sign = md5sum("result=" + r + "||t=" + std::to_string(t) + "||" + key);
    return "{\"t\":" + std::to_string(t) + ",\"sign\":\"" + sign + "\",\"result\":\"" + r + "\"}";
}

const std::string kKey = "0123456789abcdefXYZ";  // longer than 16: the sign uses all of it

// The signed text is the parameters as key=value, in order of their keys and joined by ||, with
// the key as the last part. The rows list their parameters in different orders, so a signer that
// only joined them as given would fail.
TEST(CloudCodec, QuerySignMatchesMd5sumBeforeAndAfterActivation) {
    struct Row {
        std::vector<cloud_param> params;
        std::string key, text;
    } rows[] = {
        // Before activation: a, et, other, t, uuid, v with the auth key.
        {{{"v", "4.1"}, {"uuid", "kv-uuid-1"}, {"t", "1700000000"}, {"other", "{\"token\":\"abcdefgh\",\"region\":\"AY\"}"},
          {"et", "1"}, {"a", "kova.device.config.get"}},
         "authkey000000001",
         "a=kova.device.config.get||et=1||other={\"token\":\"abcdefgh\",\"region\":\"AY\"}||t=1700000000||uuid=kv-uuid-1||"
         "v=4.1||authkey000000001"},
        // After: a, devId, et, t, v with the secret key.
        {{{"a", "kova.device.upgrade.get"}, {"devId", "kv123"}, {"et", "1"}, {"t", "5"}, {"v", "4.2"}},
         "secretkey0000001",
         "a=kova.device.upgrade.get||devId=kv123||et=1||t=5||v=4.2||secretkey0000001"},
        // The reset log has no version.
        {{{"t", "9"}, {"et", "1"}, {"devId", "d"}, {"a", "orvo.online.debug.log"}},
         kKey,
         "a=orvo.online.debug.log||devId=d||et=1||t=9||" + kKey},
    };
    for (Row &r : rows) {
        char sign[33];
        // Sorts the caller's array in place as well as signing it, which is why the order is
        // looked at only after this call. sign holds 32 lower-case hex digits and the terminator.
        cloud_query_sign(r.params.data(), r.params.size(), r.key.c_str(), sign);
        EXPECT_EQ(std::string(sign), md5sum(r.text)) << r.text;
        // Strictly rising byte order, so two parameters with the same key would fail too.
        for (size_t i = 1; i < r.params.size(); ++i) EXPECT_LT(std::strcmp(r.params[i - 1].key, r.params[i].key), 0);
    }
}

// Takes the two steps of building a body in their order: the time is written into the JSON text,
// then that text is padded, encrypted and written as upper-case hex after "data=". {"t":42} is 8
// bytes, fills one block and gives 32 digits; the 25 bytes of the first row take two blocks and
// give 64.
TEST(CloudCodec, BodyMatchesOpensslAndTimeGoesBeforeTheBrace) {
    struct Row {
        std::string json;
        uint32_t t;
        std::string key, plain;
    } rows[] = {
        {"{\"type\":0}", 1700000001, "secretkey0000001", "{\"type\":0,\"t\":1700000001}"},
        {"", 42, "short", "{\"t\":42}"},  // a short key is zero-padded
        {"{}", 7, kKey, "{\"t\":7}"},
        {"{\"token\":\"abcdefgh\",\"softVer\":\"1.2.3\"}", 3, "authkey000000001",
         "{\"token\":\"abcdefgh\",\"softVer\":\"1.2.3\",\"t\":3}"},
    };
    for (const Row &r : rows) {
        char buf[256] = {};
        std::memcpy(buf, r.json.c_str(), r.json.size());
        // Edits the text in the buffer. A comma goes before "t" only when the object already has a
        // field, and an empty text becomes an object of its own, so "" and "{}" end in the same
        // form.
        ASSERT_EQ(cloud_params_add_time(buf, sizeof buf, r.t), 0);
        EXPECT_EQ(std::string(buf), r.plain);
        char *body = nullptr;
        // On success body is a new allocation that the caller has to release with Free.
        ASSERT_EQ(cloud_body_encode(buf, r.key.c_str(), &body), 0);
        EXPECT_EQ(std::string(body), "data=" + ecb_hex(r.plain, r.key)) << r.plain;
        Free(body);
    }
    // Less than 20 bytes of room: nothing is built (and so nothing sent).
    char small[24] = "{\"a\":\"bcdef\"}";
    // The text is 13 characters long, so 11 of the 24 bytes are left, too few for the time field
    // even though the value 1 itself would be short.
    EXPECT_NE(cloud_params_add_time(small, sizeof small, 1), 0);
    // The refusal comes before the first write: the text has not lost its closing brace.
    EXPECT_EQ(std::string(small), "{\"a\":\"bcdef\"}");
}

// One answer and what comes of it. An empty key stands for a call made without one, where the
// answer is read as plain JSON. code is the outcome of whichever of the two steps, opening or
// judging, ended the row.
struct AnswerRow {
    const char *what;
    std::string text;
    const char *key;
    op_ret code;
    const char *result;  // printed "result", or null for none
};

// Each row goes through cloud_answer_open, which checks the envelope and decrypts it, and, if that
// succeeds, through cloud_answer_outcome, which turns success or errorCode into a return code and
// hands out the result.
TEST(CloudCodec, AnswerTable) {
    const long t = 1700000123;
    const std::string ok_inner = "{\"success\":true,\"t\":1700000123,\"result\":{\"devId\":\"kv1\"}}";
    const std::string good = answer(ok_inner, kKey, t);
    std::string bad_sign = good;
    // The 8 skips "sign":" itself, so the flipped bit is in the first digit of the signature; the
    // length and the rest of the envelope stay as they were.
    bad_sign[bad_sign.find("\"sign\":\"") + 8] ^= 1;
    // 15 bytes are no whole block; a block ending in 0 has no valid padding.
    const std::string part_block = sh("printf 'abcdefghijklmno' | base64 -w0");
    // Exactly 16 bytes, so -nopad takes it as one block. Its last byte is 125, while a PKCS#7
    // padding length lies between 1 and 16.
    const std::string bad_pad = ecb_b64("{\"success\":true}", kKey, "-nopad");  // ends in '}'
    // 29 bytes of JSON and three more make two whole blocks. The last byte claims two bytes of
    // padding but the one before it is 3, so a decoder that looked only at the last byte would let
    // this pass.
    const std::string raw_pad = ecb_b64("{\"success\":true,\"result\":123}\x03\x03\x02", kKey, "-nopad");
    // A signed failure with the given errorCode. An empty msg leaves the errorMsg field out
    // altogether, which matters for EXPIRE: with a message it means a reset device, without one
    // the answer counts as incomplete.
    auto fail = [&](const std::string &code, const std::string &msg) {
        return answer("{\"success\":false,\"t\":1700000123,\"errorCode\":\"" + code + "\"" +
                          (msg.empty() ? "" : ",\"errorMsg\":\"" + msg + "\"") + "}",
                      kKey, t);
    };
    // With a key, a plain answer is accepted only if it says "e":false; the same JSON without it
    // is taken for an envelope that lacks its fields. The faults inside result carry a good
    // signature, so their OPRT_COM_ERROR comes from decoding: "QUJD=" is 5 characters, no multiple
    // of four, and 15 decoded bytes are no whole AES block.
    std::vector<AnswerRow> rows = {
        {"encrypted success", good, kKey.c_str(), 0, "{\"devId\":\"kv1\"}"},
        {"e:false, no sign", "{\"e\":false,\"success\":true,\"t\":5,\"result\":{\"x\":1}}", kKey.c_str(), 0, "{\"x\":1}"},
        {"plain failure", "{\"e\":false,\"success\":false,\"t\":5,\"errorCode\":\"GATEWAY_NOT_EXISTS\"}", kKey.c_str(),
         OPRT_GW_NOT_EXISTS, nullptr},
        {"no key: plain", "{\"success\":true,\"result\":[1]}", "", 0, "[1]"},
        {"not JSON", "<html>", kKey.c_str(), OPRT_CJSON_PARSE, nullptr},
        {"missing t", "{\"sign\":\"x\",\"result\":\"AAAA\"}", kKey.c_str(), OPRT_CJSON_MISSING, nullptr},
        {"missing sign", "{\"t\":1,\"result\":\"AAAA\"}", kKey.c_str(), OPRT_CJSON_MISSING, nullptr},
        {"missing result", "{\"t\":1,\"sign\":\"x\"}", kKey.c_str(), OPRT_CJSON_MISSING, nullptr},
        {"result not text", "{\"t\":1,\"sign\":\"x\",\"result\":5}", kKey.c_str(), OPRT_CJSON_MISSING, nullptr},
        // A time that is no whole number a double holds is refused as missing,
        // before any signature text is made of it.
        {"t far out of range", "{\"t\":1e300,\"sign\":\"x\",\"result\":\"AAAA\"}", kKey.c_str(), OPRT_CJSON_MISSING,
         nullptr},
        {"t negative", "{\"t\":-1,\"sign\":\"x\",\"result\":\"AAAA\"}", kKey.c_str(), OPRT_CJSON_MISSING, nullptr},
        {"t not whole", "{\"t\":1.5,\"sign\":\"x\",\"result\":\"AAAA\"}", kKey.c_str(), OPRT_CJSON_MISSING, nullptr},
        {"plain without e: -803", "{\"success\":false,\"errorCode\":\"EXPIRE\"}", kKey.c_str(), OPRT_CJSON_MISSING,
         nullptr},
        {"bad sign", bad_sign, kKey.c_str(), OPRT_COM_ERROR, nullptr},
        {"Base64 of bad length", answer("", kKey, t, "QUJD="), kKey.c_str(), OPRT_COM_ERROR, nullptr},
        {"Base64 not of the alphabet", answer("", kKey, t, "QU*D"), kKey.c_str(), OPRT_COM_ERROR, nullptr},
        {"no whole block", answer("", kKey, t, part_block), kKey.c_str(), OPRT_COM_ERROR, nullptr},
        {"bad padding", answer("", kKey, t, bad_pad), kKey.c_str(), OPRT_COM_ERROR, nullptr},
        {"uneven padding", answer("", kKey, t, raw_pad), kKey.c_str(), OPRT_COM_ERROR, nullptr},
        {"decoded not JSON", answer("not json at all", kKey, t), kKey.c_str(), OPRT_COM_ERROR, nullptr},
        {"success without result", answer("{\"success\":true,\"t\":1}", kKey, t), kKey.c_str(), 0, nullptr},
        {"failure without errorCode", answer("{\"success\":false,\"t\":1}", kKey, t), kKey.c_str(), OPRT_CJSON_MISSING,
         nullptr},
        {"EXPIRE with errorMsg", fail("EXPIRE", "old"), kKey.c_str(), OPRT_DEV_RESET_FACTORY, nullptr},
        {"EXPIRE without errorMsg", fail("EXPIRE", ""), kKey.c_str(), OPRT_CJSON_MISSING, nullptr},
        {"DEV_ID_ILLEGAL", fail("DEV_ID_ILLEGAL", ""), kKey.c_str(), OPRT_DEV_ID_ILLEGAL, nullptr},
        {"reset factory, lower case", fail("device_has_reset_factory", ""), kKey.c_str(), OPRT_DEV_RESET_FACTORY,
         nullptr},
        {"GATEWAY_NOT_EXISTS", fail("GATEWAY_NOT_EXISTS", ""), kKey.c_str(), OPRT_GW_NOT_EXISTS, nullptr},
        {"DEVICE_ALREADY_BIND", fail("DEVICE_ALREADY_BIND", ""), kKey.c_str(), OPRT_DEV_ALREADY_BIND, nullptr},
        {"REMOTE_API_RUN_UNKNOW_FAILED", fail("REMOTE_API_RUN_UNKNOW_FAILED", ""), kKey.c_str(), OPRT_REMOTE_API_FAILED,
         nullptr},
        {"DEVICE_REMOVED", fail("DEVICE_REMOVED", ""), kKey.c_str(), OPRT_DEVICE_REMOVED, nullptr},
        {"API_OR_API_VERSION_WRONG", fail("API_OR_API_VERSION_WRONG", ""), kKey.c_str(), OPRT_API_VERSION_WRONG,
         nullptr},
        {"signature error", fail("signature error", ""), kKey.c_str(), OPRT_SIGNATURE_ERROR, nullptr},
        {"DEVICE_IS_NOT_WRONG", fail("DEVICE_IS_NOT_WRONG", ""), kKey.c_str(), OPRT_DEVICE_IS_NOT_WRONG, nullptr},
        {"WORK_NO_ALREADY_EXIST", fail("WORK_NO_ALREADY_EXIST", ""), kKey.c_str(), OPRT_WORK_NO_EXISTS, nullptr},
        {"unknown code", fail("TOKEN_INVALID", "x"), kKey.c_str(), OPRT_CLOUD_OTHER, nullptr},
    };
    for (const AnswerRow &r : rows) {
        cJSON *ans = nullptr;
        // Only a return of 0 fills ans, and the caller then owns the tree; on a failure it stays
        // null, as checked below.
        op_ret rc = cloud_answer_open(r.text.c_str(), r.key, &ans);
        cJSON *res = nullptr;
        if (rc == 0) {
            ASSERT_NE(ans, nullptr) << r.what;
            rc = cloud_answer_outcome(ans, &res, nullptr, 0);
        } else {
            EXPECT_EQ(ans, nullptr) << r.what;
        }
        EXPECT_EQ(rc, r.code) << r.what;
        if (r.result) {
            // Printing a null item gives null, and the fallback to "" turns that into a failed
            // comparison instead of a crash.
            char *p = cJSON_PrintUnformatted(res);
            EXPECT_EQ(std::string(p ? p : ""), r.result) << r.what;
            cJSON_free(p);
        } else {
            // Holds for the failures and also for a success that carries no result, which returns
            // 0 all the same.
            EXPECT_EQ(res, nullptr) << r.what;
        }
        // Both trees are deleted here, so the result must have been detached from the answer: were
        // it still a child of ans, it would be freed twice. Deleting null does nothing, which
        // covers the failed rows.
        cJSON_Delete(res);
        cJSON_Delete(ans);
    }
}

// With 1 as the last argument the same texts map to other codes: DEVICE_ALREADY_BIND is
// OPRT_COM_ERROR here but OPRT_DEV_ALREADY_BIND for an ordinary answer, and EXPIRE and
// DEV_ID_ILLEGAL fall through to OPRT_CLOUD_OTHER.
TEST(CloudCodec, StorageTableAndTheErrorTextOfAFailedAnswer) {
    EXPECT_EQ(cloud_error_code("ORDER_EXPIRED", 0, 1), OPRT_STORAGE_ORDER);
    EXPECT_EQ(cloud_error_code("DEVICE_ALREADY_BIND", 0, 1), OPRT_COM_ERROR);
    EXPECT_EQ(cloud_error_code("DEV_ID_ILLEGAL", 0, 1), OPRT_CLOUD_OTHER);
    EXPECT_EQ(cloud_error_code("EXPIRE", 1, 1), OPRT_CLOUD_OTHER);
    cJSON *a = cJSON_Parse("{\"success\":false,\"errorCode\":\"EXPIRE\",\"errorMsg\":\"m\"}");
    char err[16];
    // A caller that doesn't want the result may pass null for it. The return code alone is not
    // enough here, since device_has_reset_factory gives the same one; the text in err keeps the
    // two apart.
    EXPECT_EQ(cloud_answer_outcome(a, nullptr, err, sizeof err), OPRT_DEV_RESET_FACTORY);
    EXPECT_STREQ(err, "EXPIRE") << "the deletion check tells an expired call from a reset device";
    cJSON_Delete(a);
}

TEST(CloudCodec, EscapeAndMask) {
    char out[64];
    struct {
        const char *in, *out;
    } rows[] = {{"plain", "plain"}, {"a\"b", "a\\\"b"}, {"back\\slash", "back\\\\slash"}, {"nl\n", "nl\\u000a"}};
    for (auto &r : rows) {
        ASSERT_GE(cloud_json_escape(r.in, out, sizeof out), 0);
        EXPECT_STREQ(out, r.out);
    }
    // Four quotes become eight characters, and the terminator makes nine, one more than the 8
    // bytes offered. The call reports this with -1 and not with a shortened text.
    EXPECT_EQ(cloud_json_escape("\"\"\"\"", out, 8), -1) << "does not fit";
    // Returns a new text that must be released with Free. The input has spaces around one colon on
    // purpose, since the masking must find a secret there too; fields that are no secret have to
    // stay readable.
    char *m = cloud_mask_secrets(
        "{\"token\":\"abcdefgh\",\"softVer\":\"1.0.0\",\"secKey\" : \"s3cr3t0000000001\",\"localKey\":\"l0c4l\","
        "\"devId\":\"kv1\",\"t\":5,\"hmac\":\"0A1B2C3D4E5F\",\"authKey\":\"auth0key0\",\"psk\":\"pre0shared\"}");
    ASSERT_NE(m, nullptr);
    const std::string s(m);
    Free(m);
    EXPECT_EQ(s.find("abcdefgh"), std::string::npos) << s;
    EXPECT_EQ(s.find("s3cr3t"), std::string::npos) << s;
    EXPECT_EQ(s.find("l0c4l"), std::string::npos) << s;
    for (const char *v : {"0A1B2C3D4E5F", "auth0key0", "pre0shared"}) EXPECT_EQ(s.find(v), std::string::npos) << s;
    EXPECT_NE(s.find("\"softVer\":\"1.0.0\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"devId\":\"kv1\""), std::string::npos) << s;
}

// An offer needs a url, a size, an hmac of 64 hex digits and a version. The size may be a number
// or a decimal text but must fit 32 bits: 4294967296 is one more than fits. httpsUrl wins over url
// when both are there, and a url of 300 characters is refused, not cut.
TEST(Upgrade, OfferTable) {
    const std::string hmac(64, 'A');
    struct Row {
        std::string json;
        op_ret code;
        const char *url;
        uint32_t size;
    } rows[] = {
        {"{\"url\":\"http://h/f\",\"size\":\"3000000\",\"hmac\":\"" + hmac + "\",\"version\":\"1.2.3\"}", 0, "http://h/f",
         3000000},
        {"{\"url\":\"http://h/f\",\"httpsUrl\":\"https://h/f\",\"size\":12,\"hmac\":\"" + hmac + "\",\"version\":\"1\"}", 0,
         "https://h/f", 12},
        {"{\"url\":\"http://h/f\",\"size\":\"-1\",\"hmac\":\"" + hmac + "\",\"version\":\"1\"}", OPRT_CJSON_MISSING,
         nullptr, 0},
        {"{\"url\":\"http://h/f\",\"size\":\"12x\",\"hmac\":\"" + hmac + "\",\"version\":\"1\"}", OPRT_CJSON_MISSING,
         nullptr, 0},
        {"{\"url\":\"http://h/f\",\"size\":\"4294967296\",\"hmac\":\"" + hmac + "\",\"version\":\"1\"}",
         OPRT_CJSON_MISSING, nullptr, 0},
        {"{\"url\":\"http://h/f\",\"size\":true,\"hmac\":\"" + hmac + "\",\"version\":\"1\"}", OPRT_CJSON_MISSING,
         nullptr, 0},
        {"{\"url\":\"http://h/f\",\"size\":1,\"hmac\":\"" + hmac.substr(1) + "\",\"version\":\"1\"}",
         OPRT_CJSON_MISSING, nullptr, 0},
        {"{\"url\":\"http://h/f\",\"size\":1,\"hmac\":\"" + hmac.substr(1) + "G\",\"version\":\"1\"}",
         OPRT_CJSON_MISSING, nullptr, 0},
        {"{\"size\":1,\"hmac\":\"" + hmac + "\",\"version\":\"1\"}", OPRT_CJSON_MISSING, nullptr, 0},
        {"{\"url\":\"http://h/f\",\"size\":1,\"hmac\":\"" + hmac + "\"}", OPRT_CJSON_MISSING, nullptr, 0},
        {"{\"url\":\"" + std::string(300, 'u') + "\",\"size\":1,\"hmac\":\"" + hmac + "\",\"version\":\"1\"}",
         OPRT_CJSON_MISSING, nullptr, 0},
    };
    for (const Row &r : rows) {
        cJSON *js = cJSON_Parse(r.json.c_str());
        fw_ug ug{};
        // The 9 is the cloud's type number, which the parser turns into the SDK's channel. The
        // fields of ug are looked at only after a success.
        EXPECT_EQ(gw_upgrd_parse_offer(js, 9, &ug), r.code) << r.json;
        if (r.code == 0) {
            EXPECT_STREQ(ug.fw_url, r.url);
            EXPECT_EQ(ug.file_size, r.size);
            EXPECT_EQ(ug.tp, 1) << "cloud type 9 is channel 1";
            EXPECT_STREQ(ug.fw_hmac, hmac.c_str());
        }
        cJSON_Delete(js);
    }
}

TEST(Upgrade, ChannelsPercentAndBackoff) {
    // Each pair is the SDK's channel and then the cloud's type. Both directions are checked, so
    // the two mappings have to stay inverses of each other; numbers outside the pairs give
    // UG_TP_NONE.
    const uint8_t pairs[5][2] = {{0, 0}, {1, 9}, {2, 3}, {3, 4}, {4, 1}};
    for (auto &p : pairs) {
        EXPECT_EQ(gw_upgrd_tp_chg(p[0]), p[1]);
        EXPECT_EQ(gw_upgrd_tp_from_cloud(p[1]), p[0]);
    }
    EXPECT_EQ(gw_upgrd_tp_chg(5), UG_TP_NONE);
    EXPECT_EQ(gw_upgrd_tp_from_cloud(2), UG_TP_NONE);
    EXPECT_EQ(gw_upgrd_percent(0, 1000), 0u);
    EXPECT_EQ(gw_upgrd_percent(500, 999), 50u);
    EXPECT_EQ(gw_upgrd_percent(1000, 1000), 98u) << "never 100 from the SDK";
    // 100,000,000 bytes: (offset / 100) / (total / 10,000 + 1), no overflow.
    EXPECT_EQ(gw_upgrd_percent(50000000, 100000000), 49u);
    // 1,000,000 / 10,001 gives 99, and the cap brings it down to 98. Multiplying the offset by 100
    // first would make 10,000,000,000, which no longer fits 32 bits.
    EXPECT_EQ(gw_upgrd_percent(100000000, 100000000), 98u);
    // The base is doubled as many times as the first argument says: 1000 * 2 is 2000 and 1000 * 16
    // is 16000. Forty doublings would go far past 32 bits, so the limit has to hold before the
    // value can wrap.
    EXPECT_EQ(gw_actv_backoff_ms(1, 1000), 2000u);
    EXPECT_EQ(gw_actv_backoff_ms(4, 1000), 16000u);
    EXPECT_EQ(gw_actv_backoff_ms(40, 1000), 300000u) << "at most 5 minutes";
}

// A stand-in for the cloud's API on loopback that answers one request: it
// notes the true time (the fake wall clock) when the request is in, lets
// `delay_ms` pass on the fake clock (a slow cloud or a slow network), and
// answers with that noted second as "t".
class SlowCloud {
public:
    // status: the answer's status line; inner: the answer inside the signed
    // envelope (with its "t"), or, with raw, the whole body as it stands.
    SlowCloud(kova_test::FakeClock &clock, uint64_t delay_ms, std::string status = "200 OK",
              std::string inner = "{\"success\":true,\"result\":{}}", bool raw = false)
        : clock_(clock), delay_ms_(delay_ms), status_(std::move(status)), inner_(std::move(inner)), raw_(raw) {
        // The address is zeroed, so the port asked for is 0 and the kernel picks a free one;
        // getsockname then tells which. Tests running side by side can't collide on a fixed port.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // If a step fails, no thread is started and port_ stays 0; answered() then returns false
        // and the test fails there.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        // Started last, when the socket already listens and each member has its initial value. A
        // client that connects before the thread runs waits in the backlog.
        server_ = std::thread([this] { serve(); });
    }
    // The thread uses fd_ and the clock, so it is joined before the socket is closed. For the same
    // reason the FakeClock must outlive this object, which the tests ensure by declaring it first.
    ~SlowCloud() {
        if (server_.joinable()) server_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/d.json"; }
    // Once the stand-in has closed its side.
    bool answered() {
        // The join also makes the thread's write to answered_ visible here, so the flag needs no
        // lock. Afterwards the thread is no longer joinable, and a second call or the destructor
        // skips it.
        if (server_.joinable()) server_.join();
        return answered_;
    }

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return;  // bounded: a client that never came fails the test
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string in;
        char buf[4096];
        size_t want = std::string::npos;
        // A request may come in several pieces, so reading goes on until the head is complete and
        // the body has the length it names. Until then want is npos, which no size reaches.
        while (want == std::string::npos || in.size() < want) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 10000) != 1) break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, size_t(n));
            // The body starts 4 bytes after the blank line's position, and the number 16 bytes
            // after the start of "Content-Length: ". With the head ending at 200 and a length of
            // 69, want is 200 + 4 + 69 = 273.
            const size_t head = in.find("\r\n\r\n");
            const size_t cl = in.find("Content-Length: ");
            if (head != std::string::npos && cl != std::string::npos)
                want = head + 4 + std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        }
        // A request that broke off gets no answer: the connection is closed and answered_ stays
        // false.
        if (want != std::string::npos && in.size() >= want) {
            // Taken before the delay, so "t" lies at the early end of the round trip and is up to
            // a second older still through the rounding down.
            const long t = long(clock_.wall() / 1000000000ull);
            // Only the fake clock moves, so a delay of 8 seconds costs the test no real time. It
            // must move before the send, or the client could read its clock before the delay had
            // passed.
            clock_.advance_ms(delay_ms_);
            // substr(1) drops the opening brace so that "t" can go first: {"success":true} becomes
            // {"t":1900000000,"success":true}. inner_ must therefore be an object with at least
            // one field; HTML and the empty body have to be sent with raw.
            const std::string body =
                raw_ ? inner_ : answer("{\"t\":" + std::to_string(t) + "," + inner_.substr(1), kKey, t);
            const std::string out = "HTTP/1.1 " + status_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            // True only if the whole answer went out. MSG_NOSIGNAL turns a client that has hung up
            // into a failed send, where SIGPIPE would end the test program.
            answered_ = ::send(c, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size());
        }
        ::close(c);
    }
    kova_test::FakeClock &clock_;
    uint64_t delay_ms_;
    std::string status_, inner_;
    bool raw_;
    int fd_ = -1;
    int port_ = 0;
    std::thread server_;
    bool answered_ = false;
};

// Every answer of the cloud's API carries its time, a whole second of some
// moment between the request's send and the answer's arrival. A clock that
// reads a time of that span stays as it is, however slow the answer: it
// is never stepped back by the answer's delay, and a press made before the
// call keeps its own second. A clock truly wrong (an hour either way, a few
// seconds ahead of a quick answer, never set since a start) is set, to
// within half the round trip and the second's rounding.
TEST(CloudAnswer, ItsTimeStepsTheClockOnlyWhenTheClockLiesOutsideTheRoundTrip) {
    kova_test::TempBoardRoot root;
    constexpr uint64_t kTrueStartMs = 1900000000000ull + 250;  // a quarter past a second
    // stepped is the expected outcome. 600 ms ahead with a 40 ms answer, the clock reads .850 to
    // .890 of the same second that "t" names, so it may be right and is left alone; 3 s ahead it
    // reads a second that the round trip can't contain.
    struct Row {
        const char *name;
        int64_t off_ms;  // the station's clock less the true time
        bool never_set;
        uint64_t delay_ms;
        bool stepped;
    } rows[] = {
        {"right, a slow answer", 0, false, 8000, false},
        {"right, a quick answer", 0, false, 40, false},
        {"600 ms ahead, a quick answer", 600, false, 40, false},
        {"an hour ahead, a slow answer", 3600000, false, 8000, true},
        {"an hour behind, a slow answer", -3600000, false, 8000, true},
        {"3 s ahead, a quick answer", 3000, false, 40, true},
        {"never set since the start", 0, true, 8000, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        kova_test::FakeClock clock(5000000000ull, kTrueStartMs * 1000000ull);
        // Puts the time module back to its unset state for each row. Otherwise the clock set by
        // one row would carry over, and the row that was never set would not be what it says.
        uni_time_test_as_at_start();
        ASSERT_EQ(uni_time_init(), OPRT_OK);
        if (!r.never_set) {
            // Set to the millisecond: the second, then the phase on the clock.
            const uint64_t want = kTrueStartMs + r.off_ms;
            const uint64_t phase = want % 1000;
            // uni_time_set_posix takes whole seconds, so the clock is set at the moment a second
            // begins. For 600 ms ahead, want ends in .850: 150 ms pass, the next second is set,
            // 850 ms pass. That is 1000 ms in all, hence the + 1, and the true time keeps its
            // quarter second.
            clock.advance_ms(1000 - phase);
            uni_time_set_posix(uint32_t(want / 1000) + 1, 1);
            clock.advance_ms(phase);
            ASSERT_EQ(uni_time_get_posix_ms(), clock.wall() / 1000000 + r.off_ms);
        }
        // A press just before the call, as the clock reads it.
        const uint64_t press_ms = uni_time_get_posix_ms(), press_mono = board_monotonic_ms();
        SlowCloud cloud(clock, r.delay_ms);
        char err[32];
        cJSON *result = nullptr;
        ASSERT_EQ(iot_common_post_ex(cloud.url().c_str(), "kova.device.time", "1.0", nullptr, kKey.c_str(), "dev1",
                                     nullptr, 0, nullptr, &result, err, sizeof err),
                  OPRT_OK);
        cJSON_Delete(result);
        // Joins the server thread, so the fake clock has made its last move before the true time
        // and the station's clock are compared.
        ASSERT_TRUE(cloud.answered());
        const int64_t truth = int64_t(clock.wall() / 1000000);
        const int64_t clock_now = int64_t(uni_time_get_posix_ms());
        EXPECT_TRUE(uni_time_is_known());
        if (!r.stepped) {
            // Compared exactly, not within a tolerance: even a small correction of a clock that
            // may be right counts as a step.
            EXPECT_EQ(clock_now - truth, r.off_ms) << "the clock was stepped";
            EXPECT_GE(uni_time_posix_as_now(press_ms, press_mono), uint32_t(press_ms / 1000))
                << "a press before the answer stamped before itself";
        } else {
            // For 8000 ms the bound is 4000 + 1000 = 5000 ms, for 40 ms it is 1020 ms, both well
            // under the offsets these rows start with.
            EXPECT_LE(std::llabs(clock_now - truth), int64_t(r.delay_ms / 2 + 1000)) << clock_now - truth;
        }
    }
    // Leaves no time taken from this test's fake clock behind for the tests that run after it.
    uni_time_test_as_at_start();
}

// A failed call names what refused it: the answer's errorCode, or, for an
// answer of another status than 2xx without one, "HTTP <status>"; nothing
// when the call succeeded or no answer came.
TEST(CloudAnswer, AFailedCallNamesItsRefusal) {
    kova_test::TempBoardRoot root;
    kova_test::FakeClock clock(5000000000ull, 1900000000000ull * 1000000ull);
    uni_time_test_as_at_start();
    ASSERT_EQ(uni_time_init(), OPRT_OK);
    const std::string refused = "{\"success\":false,\"errorCode\":\"PARAM_ILLEGAL\",\"errorMsg\":\"bad\"}";
    // raw sends inner as the whole body, unsigned. The 400 row is a signed answer, so its
    // errorCode has to win over the status. A 200 with HTML fails with an empty err: there is no
    // errorCode, and the status is no refusal.
    struct Row {
        const char *status;
        std::string inner;
        bool raw, ok;
        const char *err;
    } rows[] = {
        {"200 OK", "{\"success\":true,\"result\":{}}", false, true, ""},
        {"200 OK", refused, false, false, "PARAM_ILLEGAL"},
        {"400 Bad Request", refused, false, false, "PARAM_ILLEGAL"},
        {"403 Forbidden", "<html>forbidden</html>", true, false, "HTTP 403"},
        {"404 Not Found", "", true, false, "HTTP 404"},
        {"503 Service Unavailable", "<html>busy</html>", true, false, "HTTP 503"},
        {"200 OK", "<html>a portal</html>", true, false, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.status) + " " + r.inner);
        SlowCloud cloud(clock, 0, r.status, r.inner, r.raw);
        // Starts as "x" so that the rows expecting "" prove that the call clears the text and
        // doesn't just leave it alone.
        char err[32] = "x";
        cJSON *result = nullptr;
        const op_ret got = iot_common_post_ex(cloud.url().c_str(), "kova.device.time", "1.0", nullptr, kKey.c_str(),
                                              "dev1", nullptr, 0, nullptr, &result, err, sizeof err);
        cJSON_Delete(result);
        // Shows that the cloud did answer, so a failed row failed because of that answer and not
        // because no connection was made.
        ASSERT_TRUE(cloud.answered());
        EXPECT_EQ(got == OPRT_OK, r.ok) << got;
        EXPECT_STREQ(err, r.err);
    }
    uni_time_test_as_at_start();
}

}  // namespace
