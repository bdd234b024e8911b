// The camera's MQTT protocol handlers called as the MQTT layer calls them:
// one table of (protocol, message) -> (callback, arguments, result), the
// registration against a full dispatch table, and mutated messages into
// every handler.
#include "kova_ipc_mqt_proc.h"
#include "log_capture.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gw_cntl.h"

namespace {

// Recorder callbacks turn each call into one text in g_calls, which the table test compares with
// the text its row expects. The fixture starts log capture, sets the device id and empties g_calls
// before each test, and removes the callbacks afterwards. handle() picks a handler by protocol
// number and calls it directly, so a callback must have run by the time the handler returns. The
// registration test works on the dispatch table instead and empties it again at its end.
std::vector<std::string> g_calls;

void rec(const std::string &s) { g_calls.push_back(s); }
// Keeps a null pointer (null) distinct from an empty string (""), so a row can tell the two apart.
std::string n(const char *s) { return s ? std::string("\"") + s + "\"" : "null"; }

void on_echo(const char *url) { rec("echo(" + n(url) + ")"); }
void on_cast(const char *url) { rec("cast(" + n(url) + ")"); }
void on_order(const char *a, const char *m) { rec("order(" + n(a) + "," + n(m) + ")"); }
void on_event(const char *a, int d, const char *ext) { rec("event(" + n(a) + "," + std::to_string(d) + "," + n(ext) + ")"); }
void on_doorbell(const char *e, const char *d) { rec("doorbell(" + n(e) + "," + n(d) + ")"); }
int on_rtc(const char *dev, const char *t, uint32_t len) {
    rec("rtc(" + n(dev) + "," + n(t) + "," + std::to_string(len) + ")");
    return 0;
}
void on_ai(const char *a, const char *m) { rec("ai(" + n(a) + "," + n(m) + ")"); }
// Takes ownership of ids and frees it after recording; a null ids is recorded as bare null, as the
// face update row expects.
void on_sync(const char *a, char *ids) {
    std::string s = ids ? ids : "";
    // The formatted text, compacted for the table.
    std::string c;
    for (char ch : s)
        if (ch != '\n' && ch != '\t' && ch != ' ') c.push_back(ch);
    rec("sync(" + n(a) + "," + (ids ? n(c.c_str()) : "null") + ")");
    cJSON_free(ids);
}
// Frees only the text it printed. data is left alone, since it is still part of the message the
// test deletes later.
void on_moto(cJSON *data) {
    char *t = cJSON_PrintUnformatted(data);
    rec(std::string("moto(") + (t ? t : "") + ")");
    cJSON_free(t);
}
void on_migrate(int kind, wifi_migrate_req r) {
    rec("migrate(" + std::to_string(kind) + "," + r.dev_id + "," + r.ssid + "," + r.pwd + "," + r.tid + "," + r.iv + ")");
}

// Keep in step with clear_all: a callback set only here would stay installed for later rows and
// tests.
void set_all() {
    kova_ipc_set_echo_show_cb(on_echo);
    kova_ipc_set_chromecast_cb(on_cast);
    kova_ipc_set_cloud_storage_order_cb(on_order);
    kova_ipc_set_cloud_storage_event_cb(on_event);
    kova_ipc_set_doorbell_status_cb(on_doorbell);
    kova_ipc_set_rtc_msg_cb(on_rtc);
    kova_ipc_set_ai_detect_storage_cb(on_ai);
    kova_ipc_set_local_ai_data_sync_cb(on_sync);
    kova_ipc_set_wifi_migrate_cb(on_migrate);
    kova_ipc_set_moto_msg_cb(on_moto);
}

void clear_all() {
    kova_ipc_set_echo_show_cb(nullptr);
    kova_ipc_set_chromecast_cb(nullptr);
    kova_ipc_set_cloud_storage_order_cb(nullptr);
    kova_ipc_set_cloud_storage_event_cb(nullptr);
    kova_ipc_set_doorbell_status_cb(nullptr);
    kova_ipc_set_rtc_msg_cb(nullptr);
    kova_ipc_set_ai_detect_storage_cb(nullptr);
    kova_ipc_set_local_ai_data_sync_cb(nullptr);
    kova_ipc_set_wifi_migrate_cb(nullptr);
    kova_ipc_set_moto_msg_cb(nullptr);
}

op_ret handle(uint32_t protocol, cJSON *root) {
    switch (protocol) {
    case 300: return kova_ipc_cloud_storage_order_request_parse(root);
    case 301: return kova_ipc_3rd_party_streaming_parse(root);
    case 302: return kova_ipc_rtc_msg_parse(root);
    case 304: return kova_ipc_local_ai_data_sync_parse(root);
    case 307: return kova_ipc_cloud_storage_event_request_parse(root);
    case 308: return kova_ipc_doorbell_status_parse(root);
    case 312: return kova_ipc_moto_msg_parse(root);
    case 999: return kova_ipc_wifi_migrate_parse(root);
    }
    // Matches no expected result, so a protocol without a case fails the checks instead of passing
    // unnoticed.
    return -100;
}

}  // namespace

// The rows the MQTT test sends through the broker as well.
#include "mqt_proc_table.h"

namespace {

class MqtProc : public testing::Test {
protected:
    void SetUp() override {
        ipc_test::start_capture();
        // The signalling row expects this id as the first argument of the rtc callback.
        std::strcpy(get_gw_cntl()->gw_if.id, "kvdev0000000000001");
        g_calls.clear();
    }
    void TearDown() override { clear_all(); }
};

TEST_F(MqtProc, TableOfMessagesCallbacksAndResults) {
    for (const mqt_row &r : kMqtRows) {
        g_calls.clear();
        if (r.slots) set_all();
        else clear_all();
        // For the first row this gives {"protocol":300,"t":1,"data":{"action":"store"}}.
        const std::string msg = std::string("{\"protocol\":") + std::to_string(r.protocol) + ",\"t\":1,\"data\":" + r.data + "}";
        cJSON *root = cJSON_Parse(msg.c_str());
        ASSERT_NE(root, nullptr) << r.name;
        EXPECT_EQ(handle(r.protocol, root), r.ret) << r.name;
        // The root can go before the calls are compared, because the recorders copied their
        // arguments into strings.
        cJSON_Delete(root);
        const std::string want = r.call ? r.call : "";
        // Recorded texts are never empty, so an expected "" matches only when no callback ran.
        EXPECT_EQ(g_calls.empty() ? "" : g_calls[0], want) << r.name;
        EXPECT_LE(g_calls.size(), 1u) << r.name;
    }
}

TEST_F(MqtProc, MissingRootOrData) {
    set_all();
    // The parsers for 302 and 312 report a missing root or data as -1; the others checked below
    // give -2.
    EXPECT_EQ(kova_ipc_rtc_msg_parse(nullptr), -1);
    EXPECT_EQ(kova_ipc_moto_msg_parse(nullptr), -1);
    cJSON *root = cJSON_Parse("{\"protocol\":302,\"t\":1}");
    EXPECT_EQ(kova_ipc_rtc_msg_parse(root), -1);
    EXPECT_EQ(kova_ipc_moto_msg_parse(root), -1);
    for (uint32_t p : {300u, 301u, 304u, 307u, 308u, 999u}) EXPECT_EQ(handle(p, root), -2) << p;
    EXPECT_EQ(handle(300, nullptr), -2);
    cJSON_Delete(root);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(ipc_test::logged("root_json is null"));
    EXPECT_TRUE(ipc_test::logged("data failed"));
}

op_ret dummy(cJSON *) { return 0; }

TEST_F(MqtProc, AFullDispatchTableLogsEachRefusalAndTheOthersAreRegistered) {
    // 16 rows taken: 301, 300, 307 and 304 still fit, 308, 302 and 312 not.
    for (uint32_t i = 0; i < MQC_PROTO_MAX - 4; ++i) ASSERT_EQ(mqc_app_register_cb(1000 + i, dummy), 0);
    ipc_test::clear_log();
    iot_register_extra_mqt_cb();
    const std::string log = ipc_test::log_text();
    EXPECT_EQ(log.find("id:301"), std::string::npos);
    EXPECT_EQ(log.find("id:304"), std::string::npos);
    // The refusal messages differ in wording and spacing between handlers, so each search text has
    // to follow its own format.
    EXPECT_NE(log.find("iot_mqc_app_register_cb err err:-2 id:308"), std::string::npos) << log;
    EXPECT_NE(log.find("err: -2, id: 302"), std::string::npos) << log;
    EXPECT_NE(log.find("err: -2, id: 312"), std::string::npos) << log;
    // A refusal does not end the registration: the closing line is still logged.
    EXPECT_NE(log.find("iot_register_extra_mqt_cb done"), std::string::npos);
    // The four that fit filled the table.
    EXPECT_EQ(mqc_app_register_cb(2000, dummy), -2);
    // Empties the table, so the second half can count free rows from zero.
    mqc_test_release();
    // With room, all seven go in and three more rows still fit.
    ipc_test::clear_log();
    iot_register_extra_mqt_cb();
    // Searches all captured text for these three letters, which is why the log was cleared just
    // before.
    EXPECT_EQ(ipc_test::log_text().find("err"), std::string::npos) << ipc_test::log_text();
    for (uint32_t i = 0; i < MQC_PROTO_MAX - 7; ++i) EXPECT_EQ(mqc_app_register_cb(3000 + i, dummy), 0);
    EXPECT_EQ(mqc_app_register_cb(4000, dummy), -2);
    mqc_test_release();
}

// Every fixture of the table, mutated: members dropped, retyped, renamed and
// truncated texts; each goes into every handler with and without callbacks.
// ASan and UBSan watch; the handlers must only ever return a result code.
TEST_F(MqtProc, MutatedFixturesIntoEveryHandler) {
    // The fixed seed repeats the same mutations on each run, so a failure can be reproduced.
    std::mt19937 rng(29);
    // Includes a number too large for a double and the two values just outside the 32-bit int
    // range, besides wrong types and empty values.
    const char *replacements[] = {"null", "true", "1", "-1", "1e309", "-2147483649", "2147483648", "\"\"",
                                  "\"x\"", "[]", "{}", "[1,\"a\"]", "{\"event\":1}", "\"ac_doorbell\""};
    uint32_t protocols[] = {300, 301, 302, 304, 307, 308, 312, 999};
    // The lambda receives itself as self in order to recurse; the depth limit lets it change at
    // most four levels.
    auto mutate = [&](cJSON *obj, auto &&self, int depth) -> void {
        if (!obj || depth > 3) return;
        for (cJSON *m = obj->child; m;) {
            // Saved first, because deleting or replacing m frees it.
            cJSON *next = m->next;
            // Picks 4 and 5 leave the member as it is, as does a pick whose condition fails. Array
            // elements have no name, so they are never dropped or replaced.
            const unsigned pick = rng() % 6;
            if (pick == 0 && m->string) {
                cJSON_DeleteItemFromObject(obj, m->string);
            } else if (pick == 1 && m->string) {
                cJSON_ReplaceItemInObject(obj, m->string, cJSON_Parse(replacements[rng() % std::size(replacements)]));
            } else if (pick == 2 && cJSON_IsString(m) && m->valuestring && *m->valuestring) {
                // Cuts the text in place at half its length: "store" has 5 characters and becomes
                // "st".
                m->valuestring[std::strlen(m->valuestring) / 2] = '\0';
            } else if (pick == 3 && (cJSON_IsObject(m) || cJSON_IsArray(m))) {
                self(m, self, depth + 1);
            }
            m = next;
        }
    };
    for (int round = 0; round < 40; ++round) {
        for (const mqt_row &r : kMqtRows) {
            const std::string msg = std::string("{\"protocol\":") + std::to_string(r.protocol) + ",\"t\":1,\"data\":" + r.data + "}";
            cJSON *root = cJSON_Parse(msg.c_str());
            ASSERT_NE(root, nullptr);
            // Starts at the root, so "data" itself may be dropped or turned into another type.
            mutate(root, mutate, 0);
            // Odd rounds run with callbacks, even rounds without, 20 of each.
            if (round % 2) set_all();
            else clear_all();
            // One tree goes through all eight handlers, so none may free it or leave it unusable
            // for the next.
            for (uint32_t p : protocols) {
                const op_ret ret = handle(p, root);
                EXPECT_TRUE(ret == 0 || ret == -1 || ret == -2 || ret == -2005) << p << " " << ret;
            }
            cJSON_Delete(root);
        }
    }
    // Texts cut anywhere are refused by the parser before any handler.
    for (const mqt_row &r : kMqtRows) {
        const std::string d = r.data;
        for (size_t cut = 0; cut < d.size(); ++cut) {
            // The outer brace is never closed, so parsing yields null for every cut and the
            // handlers are called with a null root.
            cJSON *root = cJSON_Parse(("{\"protocol\":1,\"data\":" + d.substr(0, cut)).c_str());
            for (uint32_t p : protocols) handle(p, root);
            cJSON_Delete(root);
        }
    }
}

}  // namespace
