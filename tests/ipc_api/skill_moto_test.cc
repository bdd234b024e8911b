// The skills report's text and the module bus's registration and dispatch,
// without a network.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <string>
#include <vector>

#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_skill.h"
#include "moto_mqtt.h"
#include "moto_mqtt_test_hooks.h"
#include "skill_report.h"

namespace {

// ---- Skills report ---------------------------------------------------------

std::string build(const ipc_skill_table &t, uint32_t video_num, op_ret *ret = nullptr) {
    // The buffer is read only when the builder returned 0, so a refusal comes back as an empty
    // string and the helper never reads an uninitialised buffer.
    char buf[IPC_SKILL_BUF_SIZE];
    const op_ret r = ipc_skill_build(&t, video_num, buf, sizeof buf);
    if (ret) *ret = r;
    return r == 0 ? buf : "";
}

TEST(SkillReport, TextOfEnabledSkillsInTheCloudsOrder) {
    ipc_skill_table t{};
    // A skill whose value is 0 is left out, while video_num is printed even at 0. These are raw
    // strings, so the report really has a backslash before each quote.
    EXPECT_EQ(build(t, 0), R"({\"sdk_version\":\"4.8.6\",\"video_num\":0})");
    t.value[IPC_SKILL_LOCAL_STORAGE] = 1;
    t.value[IPC_SKILL_DOORBELL_STORAGE] = 1;
    EXPECT_EQ(build(t, 1), R"({\"sdk_version\":\"4.8.6\",\"doorbellStorage\":1,\"localStorage\":1,\"video_num\":1})");

    ipc_skill_table all{};
    // Giving kind k the value k + 10 shows which index each name is read from: cloudStorage prints
    // 10, so it is index 0, yet it comes third in the text. The table's order is therefore not the
    // report's order.
    for (uint32_t k = 0; k < IPC_SKILL_KIND_NUM; ++k) all.value[k] = k + 10;
    all.value[IPC_SKILL_WEBRTC] = 51;
    // The extra text brings its own backslashes but no comma or closing brace; the builder adds
    // both and puts it after video_num.
    std::strcpy(all.extra, R"(\"audios\":[{\"channels\":1}])");
    EXPECT_EQ(build(all, 2),
              R"({\"sdk_version\":\"4.8.6\",\"aiDetect\":13,\"cloudGW\":15,\"cloudStorage\":10,)"
              R"(\"doorbellStorage\":17,\"localStorage\":14,\"lowPower\":12,\"webrtc\":51,\"p2p\":18,\"px\":19,)"
              R"(\"video_num\":2,\"audios\":[{\"channels\":1}]})");
}

TEST(SkillReport, ReportReachingTheBufferIsRefused) {
    ipc_skill_table t{};
    // 4000000000 is above the largest signed 32-bit value and has ten digits, so the report is
    // close to its longest and would show a minus sign if printed as signed.
    for (uint32_t k = 0; k < IPC_SKILL_KIND_NUM; ++k) t.value[k] = 4000000000u;
    std::memset(t.extra, 'x', IPC_SKILL_EXTRA_MAX);
    const std::string full = build(t, 1);
    // The sizes below derive from this text. If it were empty, the second row would hand over a
    // zero-length vector and read from it.
    ASSERT_FALSE(full.empty());
    // The text must stay below the buffer's size, terminator included.
    const struct {
        size_t size;
        op_ret ret;
    } rows[] = {{full.size() + 1, 0}, {full.size(), -2}, {1, -2}};
    for (const auto &r : rows) {
        // The '#' fill has no terminator. After a refusal the buffer must still read as "", which
        // proves that the builder wrote a terminator even with a size of 1.
        std::vector<char> buf(r.size, '#');
        EXPECT_EQ(ipc_skill_build(&t, 1, buf.data(), buf.size()), r.ret) << r.size;
        EXPECT_EQ(std::string(buf.data()), r.ret == 0 ? full : "") << r.size;
    }
    // An extra text that did not fit its field: no report at all.
    t.extra_too_long = 1;
    op_ret ret = 0;
    // The same table was accepted above with the same full-size buffer, so the flag alone causes
    // this refusal.
    EXPECT_EQ(build(t, 1, &ret), "");
    EXPECT_EQ(ret, -2);
}

// ---- Module bus --------------------------------------------------------------

std::vector<std::string> g_got;
// Prints the whole message, so the test sees that a callback is given the outer object and not
// just its "msg" member. The printed text is freed here; the message stays with the caller, which
// deletes it after the dispatch.
void on_wg(cJSON *m) {
    char *t = cJSON_PrintUnformatted(m);
    g_got.push_back(std::string("wg ") + t);
    cJSON_free(t);
}
void on_wg2(cJSON *) { g_got.push_back("wg2"); }
void on_rtc(cJSON *) { g_got.push_back("webrtc"); }

// Registrations and g_got outlive a single test, so both are cleared before each one. The second
// reset keeps the last test's callbacks from staying registered.
class ModuleBus : public testing::Test {
protected:
    void SetUp() override {
        moto_mqtt_test_reset();
        g_got.clear();
    }
    void TearDown() override { moto_mqtt_test_reset(); }
};

// The rows run in order against one bus. "wg" takes the first slot and the 15-character name the
// second, so "webrtc" gets -1. The refused rows in between must not use up a slot, or the
// 15-character name would fail too.
TEST_F(ModuleBus, TwoSlotsOneNameEach) {
    MotoMqttInstance *bus = GetMotoInstance();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->init(), 0);
    const std::string name15(15, 'n'), name16(16, 'n');
    const struct {
        const char *name;
        MotoModuleMsgCb cb;
        op_ret ret;
    } rows[] = {
        {"wg", on_wg, 0},
        {"wg", on_wg2, 0}, // the same name keeps its slot and first callback
        {nullptr, on_wg, -2},
        {"", on_wg, -2},
        {"x", nullptr, -2},
        {name16.c_str(), on_rtc, -2},
        {name15.c_str(), on_rtc, 0},
        {"webrtc", on_rtc, -1}, // a third name
        {"wg", on_wg2, 0},
    };
    for (const auto &r : rows) EXPECT_EQ(bus->module_regist(r.name, r.cb), r.ret) << (r.name ? r.name : "null");
    cJSON *m = cJSON_Parse(R"({"msg":{"mode":"wg","x":1}})");
    MotoMqttMessage(m);
    cJSON_Delete(m);
    // A single entry from on_wg shows that registering "wg" again neither replaced the callback
    // nor added a second delivery.
    EXPECT_EQ(g_got, (std::vector<std::string>{R"(wg {"msg":{"mode":"wg","x":1}})"}));
}

TEST_F(ModuleBus, OnlyTheExactModeIsDelivered) {
    GetMotoInstance();
    ASSERT_EQ(MotoModuleRegist("wg", on_wg2), 0);
    ASSERT_EQ(MotoModuleRegist("webrtc", on_rtc), 0);
    const struct {
        const char *json;
        const char *got; // or null: dropped
    } rows[] = {
        {R"({"msg":{"mode":"wg"}})", "wg2"},
        {R"({"msg":{"mode":"webrtc"}})", "webrtc"},
        {R"({"msg":{"mode":"wgx"}})", nullptr},
        {R"({"msg":{"mode":"w"}})", nullptr},
        {R"({"msg":{"mode":"WG"}})", nullptr},
        {R"({"msg":{"mode":""}})", nullptr},
        {R"({"msg":{"mode":12}})", nullptr},
        {R"({"msg":{"mode":null}})", nullptr},
        {R"({"msg":{"mode":["wg"]}})", nullptr},
        {R"({"msg":{}})", nullptr},
        {R"({"msg":"wg"})", nullptr},
        {R"({"msg":{"other":"wg"},"mode":"wg"})", nullptr},
        {R"({})", nullptr},
    };
    for (const auto &r : rows) {
        g_got.clear();
        cJSON *m = cJSON_Parse(r.json);
        // Without this check a typing error in a row's JSON would pass for a correctly dropped
        // message.
        ASSERT_NE(m, nullptr) << r.json;
        MotoMqttMessage(m);
        cJSON_Delete(m);
        EXPECT_EQ(g_got, r.got ? std::vector<std::string>{r.got} : std::vector<std::string>{}) << r.json;
    }
    // A null message has only to return without a crash; g_got is cleared again before the next
    // comparison.
    MotoMqttMessage(nullptr);
    // Through the protocol handler: the 312 message's "data" is the module
    // message.
    g_got.clear();
    cJSON *root = cJSON_Parse(R"({"protocol":312,"data":{"msg":{"mode":"webrtc"}}})");
    // The handler does not take over the parsed tree; the caller deletes it afterwards.
    EXPECT_EQ(kova_ipc_moto_msg_parse(root), 0);
    cJSON_Delete(root);
    EXPECT_EQ(g_got, std::vector<std::string>{"webrtc"});
}

// No connection is set up here, so -2 has to come from the argument checks. The last call has a
// good id and shows that a null payload is refused as well.
TEST_F(ModuleBus, PublishRefusesBadIdsBeforeSending) {
    const std::string id17(17, 'm');
    EXPECT_EQ(MotoPublishMqttMsg(id17.c_str(), 312, "{}"), -2);
    EXPECT_EQ(MotoPublishMqttMsg(nullptr, 312, "{}"), -2);
    EXPECT_EQ(MotoPublishMqttMsg("", 312, "{}"), -2);
    EXPECT_EQ(MotoPublishMqttMsg("wg", 312, nullptr), -2);
}

}  // namespace
