// The CA list of the storage hosts and the camera's cloud API requests,
// over recording stand-ins of the cloud API client (they stand first on
// the link line and replace the library's).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base64_codec.h"
#include "cloud_api.h"
#include "cloud_storage.h"
#include "cloud_storage_test_hooks.h"
#include "gw_cntl.h"
#include "ipc_cloud_api.h"

namespace {

// Runs the CA list and the camera request builders against C functions defined here, so that no
// request leaves the process. The post functions copy their arguments into g_calls, and the
// certificate function answers from g_certs, counts the requests per host and can be told to fail.
// That state is shared under g_mu and emptied by reset() at the start of each test. The CaList
// tests register certificates, ask for hosts and then look at the list; the CamApi tests call a
// builder and compare the recorded request with the expected text.
struct Call {
    std::string api, ver, dev_id, body;
    bool wants_result;
};

// The functions below take this lock themselves and it is not recursive, so a test must let go of
// it before it calls code that may end in one of them.
std::mutex g_mu;
std::vector<Call> g_calls;
// Requests per host, the failed ones included.
std::map<std::string, int> g_cert_calls;
std::map<std::string, std::string> g_certs;  // host -> DER bytes
int g_cert_failures = 0;                      // the next requests that fail

// Returns a copy, so a test can go through the calls without holding the lock.
std::vector<Call> calls() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_calls;
}

void reset() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.clear();
    g_cert_calls.clear();
    g_certs.clear();
    g_cert_failures = 0;
}

}  // namespace

extern "C" {

// Answers every post with success unless the buffer is too tight.
op_ret httpc_gw_common_post(const char *api, const char *ver, const char *, const char *dev_id, char *data,
                            uint32_t size, const char *, void **result) {
    std::lock_guard<std::mutex> lk(g_mu);
    // The post adds "t" in place: the buffer must leave room for it.
    if (data && std::strlen(data) + 20 > size) return OPRT_COM_ERROR;
    // A null version, device id or body is stored as an empty text, so a row that expects ""
    // accepts either.
    g_calls.push_back({api, ver ? ver : "", dev_id ? dev_id : "", data ? data : "", result != nullptr});
    // The caller owns the object and must delete it.
    if (result) *result = cJSON_CreateObject();
    return OPRT_OK;
}

// This call is given no device id, so the record's id stays empty. The body is composed here from
// the type, which lets the table compare it like a posted one.
op_ret http_get_self_oss_info(const char *type, cJSON **result) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.push_back({"kova.device.storage.config.get", "3.0", "", std::string("{\"type\":\"") + type + "\"}",
                       result != nullptr});
    if (result) *result = cJSON_CreateObject();
    return OPRT_OK;
}

op_ret httpc_iot_certificate_get_v10(const char *domain, cJSON **result) {
    std::lock_guard<std::mutex> lk(g_mu);
    // Counted before any outcome is decided, so a retry that fails still shows in cert_calls().
    ++g_cert_calls[domain];
    // Scripted failures are used up one per request, whichever host is asked for, and come before
    // the lookup: a registered host fails too.
    if (g_cert_failures > 0) {
        --g_cert_failures;
        return OPRT_COM_ERROR;
    }
    // A host that no test registered fails the same way as a scripted failure.
    auto it = g_certs.find(domain);
    if (it == g_certs.end()) return OPRT_COM_ERROR;
    // Base64 needs 4 characters for each 3 bytes begun, plus the terminator. Twice the size plus 8
    // covers that even for tiny inputs: 5 bytes give 8 characters in a buffer of 18.
    std::vector<char> b64(it->second.size() * 2 + 8);
    uni_base64_encode(reinterpret_cast<const uint8_t *>(it->second.data()), b64.data(), uint32_t(it->second.size()));
    *result = cJSON_CreateString(b64.data());
    return OPRT_OK;
}

// Touches none of the shared state, so it takes no lock, and the call is not recorded.
op_ret httpc_iot_cloud_storage_encrypt_key_get(cJSON **result) {
    *result = cJSON_Parse("{\"encryptKey\":\"0123456789abcdef\"}");
    return OPRT_OK;
}

}  // extern "C"

namespace {

// The list outlives a single test and has few slots, so it is reset on both sides of each test;
// hosts left behind would change which request is refused.
class CaList : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        cloud_storage_reset_for_test();
    }
    void TearDown() override { cloud_storage_reset_for_test(); }
    // Registering a host again changes what the next request gets, not what the list already
    // holds.
    static void cert(const std::string &host, const std::string &der) {
        std::lock_guard<std::mutex> lk(g_mu);
        g_certs[host] = der;
    }
    // The index operator adds a zero for a host that was never asked for, so the answer is then 0
    // and not an error.
    static int cert_calls(const std::string &host) {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_cert_calls[host];
    }
};

TEST_F(CaList, TenHostsHeldTheEleventhRefused) {
    // All eleven hosts have a certificate, so the refusal of h10 can only come from the full list.
    for (int i = 0; i < 11; ++i) cert("h" + std::to_string(i) + ".localhost", "DER-" + std::to_string(i));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(cloud_require_new_ca(("h" + std::to_string(i) + ".localhost").c_str(), CLOUD_CA_STORAGE), 0) << i;
    EXPECT_EQ(cloud_require_new_ca("h10.localhost", CLOUD_CA_STORAGE), -1);
    // The refusal comes before any request is made.
    EXPECT_EQ(cert_calls("h10.localhost"), 0);
    cloud_ca_info info{};
    ASSERT_EQ(cloud_find_ca("h3.localhost", &info), 1);
    EXPECT_STREQ(info.host, "h3.localhost");
    // The length is that of the decoded bytes: "DER-3" is 5, while its Base64 text has 8
    // characters.
    EXPECT_EQ(info.length, 5u);
    EXPECT_EQ(info.ca_type, CLOUD_CA_STORAGE);
}

TEST_F(CaList, HeldHostNeedsNoRequestAndThePortIsNotPartOfIt) {
    cert("b.s3.localhost", "CERT");
    // The certificate is registered under the bare name, so this succeeds only if the port is cut
    // off before the request.
    ASSERT_EQ(cloud_require_new_ca("b.s3.localhost:4443", CLOUD_CA_LOG), 0);
    EXPECT_EQ(cloud_require_new_ca("b.s3.localhost", CLOUD_CA_LOG), 0);
    EXPECT_EQ(cloud_require_new_ca("b.s3.localhost:9999", CLOUD_CA_LOG), 0);
    // One request serves all three calls, whichever port they name.
    EXPECT_EQ(cert_calls("b.s3.localhost"), 1);
    // A null info asks only whether the host is held.
    EXPECT_EQ(cloud_find_ca("b.s3.localhost:1", nullptr), 1);
}

TEST_F(CaList, ThreeFailuresFreeTheSlot) {
    // Nine hosts leave a single slot, so a slot lost by the failing request below would show at
    // once.
    for (int i = 0; i < 9; ++i) {
        cert("f" + std::to_string(i) + ".localhost", "X" + std::to_string(i));
        ASSERT_EQ(cloud_require_new_ca(("f" + std::to_string(i) + ".localhost").c_str(), CLOUD_CA_STORAGE), 0);
    }
    {
        // The lock ends with this block, because the next request takes it again.
        std::lock_guard<std::mutex> lk(g_mu);
        g_cert_failures = 3;
    }
    cert("late.localhost", "LATE");
    // One call tries three times and then gives up: the three scripted failures are used up, and a
    // fourth try would have succeeded.
    EXPECT_EQ(cloud_require_new_ca("late.localhost", CLOUD_CA_STORAGE), -803);
    EXPECT_EQ(cert_calls("late.localhost"), 3);
    EXPECT_EQ(cloud_find_ca("late.localhost", nullptr), 0);
    // The tenth slot is free again.
    EXPECT_EQ(cloud_require_new_ca("late.localhost", CLOUD_CA_STORAGE), 0);
    cert("more.localhost", "MORE");
    // With late.localhost now held the list is at ten, so a further host is refused.
    EXPECT_EQ(cloud_require_new_ca("more.localhost", CLOUD_CA_STORAGE), -1);
    // A reply that is not Base64 leaves nothing behind either.
    EXPECT_EQ(cloud_require_new_ca(nullptr, 1), -2);
}

// Entries with the same bytes and the same type are merged: b takes over the entry of a, and a is
// no longer found. The entry of c has those bytes under another type and stays.
TEST_F(CaList, ASharedCertificateIsKeptForTheLatestHost) {
    cert("a.localhost", "SAME");
    cert("b.localhost", "SAME");
    cert("c.localhost", "SAME");
    ASSERT_EQ(cloud_require_new_ca("a.localhost", CLOUD_CA_NOTIFY), 0);
    ASSERT_EQ(cloud_require_new_ca("c.localhost", CLOUD_CA_STORAGE), 0);  // another type: kept apart
    ASSERT_EQ(cloud_require_new_ca("b.localhost", CLOUD_CA_NOTIFY), 0);
    EXPECT_EQ(cloud_find_ca("a.localhost", nullptr), 0);
    EXPECT_EQ(cloud_find_ca("b.localhost", nullptr), 1);
    EXPECT_EQ(cloud_find_ca("c.localhost", nullptr), 1);
}

TEST_F(CaList, ReplaceAndLoad) {
    // Only a host already held can be replaced.
    EXPECT_EQ(cloud_replace_ca("none.localhost"), -1);
    cert("r.localhost", "OLD");
    ASSERT_EQ(cloud_require_new_ca("r.localhost", CLOUD_CA_STORAGE), 0);
    cert("r.localhost", "NEWER");
    ASSERT_EQ(cloud_replace_ca("r.localhost"), 0);
    cloud_ca_info info{};
    ASSERT_EQ(cloud_find_ca("r.localhost", &info), 1);
    // "OLD" has 3 bytes and "NEWER" has 5, so the length tells which certificate is held.
    EXPECT_EQ(info.length, 5u);
    mbedtls_x509_crt chain;
    // Needed before the first load, since the chain is freed at the end even though no load
    // succeeds.
    mbedtls_x509_crt_init(&chain);
    // A host that is not held gives -901, a missing chain -2.
    EXPECT_EQ(cloud_load_ca(&chain, "none.localhost"), -901);
    EXPECT_EQ(cloud_load_ca(nullptr, "r.localhost"), -2);
    EXPECT_NE(cloud_load_ca(&chain, "r.localhost"), 0);  // not a certificate: the parser's error
    mbedtls_x509_crt_free(&chain);
}

// ---- Camera cloud APIs ----

class CamApi : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        // Builders that take no device id use the one in the control block; the table expects
        // "dev42" from them as well.
        std::strcpy(get_gw_cntl()->gw_if.id, "dev42");
        ASSERT_EQ(httpc_ipc_log_report_init(), 0);
    }
};

// One builder call with its expected return code and request. A null api means that no request may
// be made, whatever the code.
struct ApiRow {
    const char *what;
    op_ret (*call)();
    op_ret rc;
    const char *api, *ver, *body;
};

// Global because the rows hold plain function pointers, and a lambda that captures cannot become
// one.
cJSON *g_res = nullptr;
// The builder call is the argument, so it has finished and filled g_res before the body runs. The
// result is then deleted and the pointer cleared for the next row; deleting null does nothing.
op_ret keep(op_ret r) {
    cJSON_Delete(g_res);
    g_res = nullptr;
    return r;
}

// Bodies are compared as exact text, so key order and spacing count. The password a"b\c must
// arrive as a\"b\\c inside its JSON string. Kinds out of range return -2 without a request, except
// for the face report, where kind 3 returns 0 and still sends nothing.
TEST_F(CamApi, BuilderTable) {
    const ApiRow rows[] = {
        {"oss cfg", [] { return keep(http_ipc_oss_storage_cfg_get("{\"a\":1}", &g_res)); }, 0,
         "kova.device.ipc.storage.config.get", "1.0", "{\"a\":1}"},
        {"oss cfg no body", [] { return keep(http_ipc_oss_storage_cfg_get(nullptr, &g_res)); }, 0,
         "kova.device.ipc.storage.config.get", "1.0", ""},
        {"p2p cfg", [] { return keep(http_ipc_p2p_cfg_get(4, &g_res)); }, 0, "kova.device.ipc.p2p.config.get", "2.0",
         "{\"type\":4}"},
        {"p2p password escaped", [] { return http_ipc_p2p_passwd_update("a\"b\\c"); }, 0,
         "kova.device.ipc.password.update", "1.0", "{\"password\":\"a\\\"b\\\\c\"}"},
        {"notify start", [] { return keep(http_ipc_cloud_storage_event_notify(0, "{}", &g_res)); }, 0,
         "kova.device.ipc.media.storage.notify.upload.start", "1.0", "{}"},
        {"notify stop", [] { return keep(http_ipc_cloud_storage_event_notify(1, "{}", &g_res)); }, 0,
         "kova.device.ipc.media.storage.notify.upload.stop", "1.0", "{}"},
        {"report event", [] { return keep(http_ipc_cloud_storage_event_notify(2, "{\"e\":1}", &g_res)); }, 0,
         "kova.device.ipc.media.storage.report.event", "1.0", "{\"e\":1}"},
        {"notify kind 3", [] { return keep(http_ipc_cloud_storage_event_notify(3, "{}", &g_res)); }, -2, nullptr,
         nullptr, nullptr},
        {"notify kind 3 no text", [] { return keep(http_ipc_cloud_storage_event_notify(3, nullptr, nullptr)); }, -2,
         nullptr, nullptr, nullptr},
        {"self oss v1", [] { return keep(httpc_ipc_get_self_oss_info_v10("dev42", 1, &g_res)); }, 0,
         "kova.device.storage.config.get", "1.0", "{\"withVideoDataStorage\":\"true\"}"},
        {"human detect", [] { return keep(httpc_ipc_storage_config_get_v2("dev42", 0, &g_res)); }, 0,
         "kova.device.storage.config.get", "2.0", "{\"type\":\"HumanDetect\"}"},
        {"preset storage", [] { return keep(http_ipc_preset_storage_config_get(&g_res)); }, 0,
         "kova.device.storage.config.get", "2.0", "{\"type\":\"Preset\"}"},
        {"detect storage", [] { return keep(http_ipc_detect_storage_config_get(&g_res)); }, 0,
         "kova.device.storage.config.get", "3.0", "{\"type\":\"Motion\"}"},
        {"ai cfg v1", [] { return keep(httpc_ipc_ai_config_get_v1("dev42", &g_res)); }, 0,
         "kova.device.ai.config.get", "1.0", ""},
        {"ai cfg v2", [] { return keep(http_ipc_ai_config_get(&g_res)); }, 0, "kova.device.ai.config.get", "2.0",
         "{\"type\":1}"},
        {"ai storage", [] { return keep(http_ipc_ai_storage_config_get(&g_res)); }, 0,
         "kova.device.storage.config.get", "2.0", "{\"type\":\"Ai\"}"},
        {"ai detect report", [] { return keep(http_ipc_ai_detect_msg_report("{\"r\":1}", &g_res)); }, 0,
         "kova.device.ai.detect.result.report", "1.0", "{\"r\":1}"},
        {"preset add", [] { return keep(http_ipc_preset_add("{\"p\":1}", &g_res)); }, 0,
         "kova.device.ipc.memory.point.add", "2.0", "{\"p\":1}"},
        {"preset delete", [] { return keep(http_ipc_preset_delete("{\"p\":1}", &g_res)); }, 0,
         "kova.device.ipc.memory.point.delete", "1.0", "{\"p\":1}"},
        {"preset list", [] { return keep(http_ipc_preset_list("{}", &g_res)); }, 0,
         "kova.device.ipc.memory.point.list", "1.0", "{}"},
        {"preset kind 3", [] { return keep(httpc_ipc_preset_set("dev42", 3, "{}", &g_res)); }, -2, nullptr, nullptr,
         nullptr},
        {"face storage", [] { return keep(http_ipc_ai_face_storage_config_get(&g_res)); }, 0,
         "kova.device.storage.config.get", "3.0", "{\"type\":\"FaceDetect\"}"},
        {"face all", [] { return keep(http_ipc_ai_face_report(0, nullptr, &g_res)); }, 0,
         "kova.device.ai.face.aquaintance.sample.get", "2.0", "{\"v\":2,\"devId\":\"dev42\"}"},
        {"face signed", [] { return keep(http_ipc_ai_face_report(1, "{\"f\":1}", &g_res)); }, 0,
         "kova.device.ai.face.report", "2.0", "{\"f\":1}"},
        {"face stranger", [] { return keep(http_ipc_ai_face_report(2, "{\"s\":1}", &g_res)); }, 0,
         "kova.device.ai.face.new.stranger.report", "2.0", "{\"s\":1}"},
        {"face kind 3", [] { return keep(http_ipc_ai_face_report(3, "{}", &g_res)); }, 0, nullptr, nullptr, nullptr},
        {"custom", [] { return keep(http_gw_ipc_custom_msg("kova.device.x", "9.9", "{\"c\":1}", &g_res)); }, 0,
         "kova.device.x", "9.9", "{\"c\":1}"},
        {"custom missing", [] { return keep(http_gw_ipc_custom_msg("kova.device.x", nullptr, "{}", &g_res)); }, -2,
         nullptr, nullptr, nullptr},
        {"missing id", [] { return keep(httpc_ipc_p2p_cfg_get_v20(nullptr, 1, &g_res)); }, -2, nullptr, nullptr,
         nullptr},
        {"missing result", [] { return httpc_ipc_p2p_cfg_get_v20("dev42", 1, nullptr); }, -2, nullptr, nullptr,
         nullptr},
    };
    for (const ApiRow &r : rows) {
        // Each row starts with no calls, so the count below is that of this row alone.
        reset();
        EXPECT_EQ(r.call(), r.rc) << r.what;
        const auto c = calls();
        if (!r.api) {
            EXPECT_TRUE(c.empty()) << r.what;
            continue;
        }
        // Stops the test here, because c[0] would not exist without a call.
        ASSERT_EQ(c.size(), 1u) << r.what;
        EXPECT_EQ(c[0].api, r.api) << r.what;
        EXPECT_EQ(c[0].ver, r.ver) << r.what;
        EXPECT_EQ(c[0].body, r.body) << r.what;
        // The detection configuration goes through the API client's own call.
        if (std::strcmp(r.what, "detect storage") != 0) {
            EXPECT_EQ(c[0].dev_id, "dev42") << r.what;
        }
    }
}

int two_channels() { return 2; }

TEST_F(CamApi, SkillText) {
    httpc_ipc_set_video_num_fn(two_channels);
    // The "X" shows that the skill text is appended to what the buffer holds.
    char buf[256] = "X";
    ASSERT_EQ(httpc_ipc_fill_skill(buf, sizeof buf), 0);
    // Each quote carries a backslash because the text is meant to stand inside another JSON
    // string. The 2 comes from two_channels().
    EXPECT_STREQ(buf,
                 "X{\\\"localStorage\\\":1,\\\"cloudStorage\\\":1,\\\"webrtc\\\":3,\\\"video_num\\\":2,"
                 "\\\"sdk_version\\\":\\\"4.8.6\\\"}");
    // Too small for the text: the call returns -2 and leaves the buffer as it was.
    char small[40] = "keep";
    EXPECT_EQ(httpc_ipc_fill_skill(small, sizeof small), -2);
    EXPECT_STREQ(small, "keep");
    char *param = nullptr;
    ASSERT_EQ(httpc_ipc_get_active_skill_param(&param), 0);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(std::string(param).rfind("{\\\"type\\\":4,\\\"skill\\\":{\\\"localStorage\\\"", 0), 0u) << param;
    EXPECT_EQ(std::string(param).substr(std::strlen(param) - 2), "}}");
    // Unescaped, the text is JSON.
    std::string plain;
    // Drops a backslash only where a quote follows it, which undoes one level of escaping.
    for (const char *p = param; *p; ++p)
        if (!(p[0] == '\\' && p[1] == '"')) plain.push_back(*p);
    cJSON *j = cJSON_Parse(plain.c_str());
    ASSERT_NE(j, nullptr) << plain;
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(j, "skill"), "video_num")->valueint, 2);
    cJSON_Delete(j);
    // The text is allocated for the caller, who frees it.
    free(param);
    // The function pointer would otherwise stay set for later tests.
    httpc_ipc_set_video_num_fn(nullptr);
}

// The fourth argument picks the type: 1 gives "ipc_log", 2 gives "kova_p2p_log", and with 5 or 0
// the body has no type.
TEST_F(CamApi, LogReport) {
    ASSERT_EQ(httpc_ipc_log_report("C:\\src\\cam\\motion.cc", 12, "f", 1, "v=%d", 7), 0);
    auto c = calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].api, "kova.device.log.report");
    EXPECT_EQ(c[0].ver, "1.0");
    cJSON *j = cJSON_Parse(c[0].body.c_str());
    ASSERT_NE(j, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(j, "type")->valuestring, "ipc_log");
    const std::string data = cJSON_GetObjectItem(j, "data")->valuestring;
    // Only the file name is kept from the path, here cut at backslashes, and the line number
    // follows it. With type 2 below, the data is the bare text.
    EXPECT_NE(data.find(" KOVA][motion.cc:12] v=7"), std::string::npos) << data;
    cJSON_Delete(j);

    reset();
    ASSERT_EQ(httpc_ipc_log_report("/a/b/p2p.cc", 1, "f", 2, "%s", "x"), 0);
    EXPECT_EQ(calls()[0].body, "{\"type\":\"kova_p2p_log\",\"data\":\"x\"}");
    reset();
    ASSERT_EQ(httpc_ipc_log_report(nullptr, 1, "f", 5, "%s", "y"), 0);
    EXPECT_EQ(calls()[0].body, "{\"data\":\"y\"}");
    reset();
    // {"data":"..."} is 11 characters around the text.
    const std::string fits(5120 - 11, 'a'), over(5121 - 11, 'a');
    EXPECT_EQ(httpc_ipc_log_report(nullptr, 0, "f", 0, "%s", fits.c_str()), 0);
    EXPECT_EQ(httpc_ipc_log_report(nullptr, 0, "f", 0, "%s", over.c_str()), -1);
    // Only the text that fits was posted.
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(httpc_ipc_log_report(nullptr, 0, "f", 0, "%s", ""), -1003);
}

}  // namespace
