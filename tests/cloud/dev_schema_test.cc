// The DP schema scanner and binder, the device list's deferred release,
// and the DP JSON composition that reads the records.
#include "fake_iot_calls.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "kova_iot_api.h"
#include "mem_pool.h"
#include "platform_test_util.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Feeds schema texts to the scanner and the binder, then reads the bound records back and composes
// DP JSON from them. The DevSchema tests share the gateway's control block, which the fixture
// resets around each one and gives the id "dev0". Records are looked up under the device lock,
// since the list can change and a replaced record is released later by a timer. One test runs a
// reader thread through such a release; the last one checks the SDK banner alone.
ddi dev_named(const char *id) {
    ddi d;
    std::memset(&d, 0, sizeof d);
    std::strncpy(d.id, id, sizeof d.id - 1);
    std::strcpy(d.s_id, "schema1");
    d.bind = 1;
    return d;
}

// The rest must be empty or begin with a comma, as it is placed right after the mode.
std::string dp_obj(int id, const std::string &rest) {
    return "{\"id\":" + std::to_string(id) + ",\"mode\":\"rw\"" + rest + "}";
}

// Seven DPs of different shapes. DP 6 has its id as text, an unknown mode and its type outside a
// property; DP 7 has braces inside a text, which must not be counted as the bounds of an object.
const std::string kSchema =
    "[" + dp_obj(1, ",\"property\":{\"type\":\"bool\"}") + "," +
    dp_obj(2, ",\"property\":{\"type\":\"value\",\"min\":-10,\"max\":100,\"scale\":1}") + "," +
    dp_obj(3, ",\"property\":{\"type\":\"string\",\"maxlen\":64}") + "," +
    dp_obj(4, ",\"property\":{\"type\":\"enum\",\"range\":[\"low\",\"mid\",\"high\"]}") + "," +
    dp_obj(5, ",\"property\":{\"type\":\"bitmap\",\"maxlen\":8}") + "," +
    "{\"id\":\"6\",\"mode\":\"wr\",\"type\":\"raw\",\"passive\":true}," +
    dp_obj(7, ",\"trigger\":\"direct\",\"stat\":\"total\",\"property\":{\"type\":\"string\",\"maxlen\":8,"
              "\"note\":\"a } and a { in text\"}") + "]";

class DevSchema : public testing::Test {
protected:
    void SetUp() override {
        platform_test::clock();
        gw_cntl_reset_for_test();
        // The tests bind a device of this same id, and their calls with a null id reach that
        // device.
        std::strcpy(get_gw_cntl()->gw_if.id, "dev0");
    }
    void TearDown() override { gw_cntl_reset_for_test(); }
};

// The scanner returns the number of top-level objects, or -929 for any text it refuses.
TEST(DpSchemaScan, Table) {
    struct Case {
        const char *name;
        std::string text;
        int want;
    };
    std::string many254 = "[", many255 = "[";
    // 253 empty objects are the common start; one more makes 254, the most accepted here, and two
    // more make 255, which is refused.
    for (int i = 0; i < 253; ++i) many254 += "{},";
    many255 = many254 + "{},{}]";
    many254 += "{\"x\":1}]";
    // The key, quotes and braces take 8 characters, so the filler brings the objects to exactly
    // 1023 and 1024 characters, either side of the length limit.
    const std::string obj1023 = "{\"a\":\"" + std::string(1023 - 8, 'x') + "\"}";
    const std::string obj1024 = "{\"a\":\"" + std::string(1024 - 8, 'x') + "\"}";
    const std::vector<Case> cases = {
        {"two", "[{\"a\":{\"b\":1}},{\"c\":2}]", 2},
        {"brace in a string", "[{\"a\":\"}{\"},{\"b\":\"\\\"}\"}]", 2},
        {"255 objects", many255, -929},
        {"254 objects", many254, 254},
        {"1023 characters", "[" + obj1023 + "]", 1},
        {"1024 characters", "[" + obj1024 + "]", -929},
        {"empty", "", -929},
        {"no object", "[1,2,3]", -929},
        {"unclosed object", "[{\"a\":1", -929},
        {"stray close", "}{", -929},
        {"unclosed string", "[{\"a\":\"}]", -929},
    };
    std::unique_ptr<size_t[][2]> spans(new size_t[DP_SCHEMA_MAX_OBJS][2]);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dp_schema_scan(c.text.data(), c.text.size(), spans.get(), DP_SCHEMA_MAX_OBJS), c.want);
    }
    // A span holds the first and the last index, both inside the object. The "x" is at 0, so the 7
    // characters of {"a":1} are 1 to 7, and a length is last minus first plus 1. Text between
    // objects is skipped, and no brackets are needed.
    const std::string two = "x{\"a\":1} {\"b\":\"}\"}";
    ASSERT_EQ(dp_schema_scan(two.data(), two.size(), spans.get(), DP_SCHEMA_MAX_OBJS), 2);
    EXPECT_EQ(spans[0][0], 1u);
    EXPECT_EQ(spans[0][1], 7u);
    EXPECT_EQ(two.substr(spans[1][0], spans[1][1] - spans[1][0] + 1), "{\"b\":\"}\"}");
}

TEST_F(DevSchema, BindParsesEveryKind) {
    ddi d = dev_named("dev0");
    ASSERT_EQ(__gw_lc_bind_device(&d, kSchema.c_str()), 0);
    // The lookups ending in _unlock take no lock themselves; it is held until the last field has
    // been read.
    gw_dev_lock();
    dev_cntl *dev = __get_dev_cntl_unlock("dev0");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->dp_num, 7);
    // Set once a schema is bound; a device bound without one has 0 here.
    EXPECT_EQ(dev->attach, 1u);
    EXPECT_EQ(dev->passive, 1u);
    const dp_desc &v = __get_dev_dp_cntl_unlock(nullptr, 2)->desc;
    EXPECT_EQ(v.prop_tp, DP_PROP_VALUE);
    EXPECT_EQ(v.lmt_a, -10);
    EXPECT_EQ(v.lmt_b, 100);
    EXPECT_EQ(v.scale, 1);
    const dp_desc &e = __get_dev_dp_cntl_unlock("dev0", 4)->desc;
    // For an enum this limit is the number of names, so valid indexes are 0 to 2.
    EXPECT_EQ(e.lmt_a, 3);
    EXPECT_STREQ(e.enum_names[2], "high");
    const dp_desc &raw = __get_dev_dp_cntl_unlock("dev0", 6)->desc;
    // The text id "6" is found as the number 6.
    EXPECT_EQ(raw.type, DP_TYPE_RAW);
    EXPECT_EQ(raw.mode, DP_MODE_OTHER) << "\"wr\" is neither rw nor ro";
    // The schema says passive for this DP, yet its own record is expected to hold 0; the flag
    // checked above is the device's.
    EXPECT_EQ(raw.passive, 0);
    const dp_desc &s = __get_dev_dp_cntl_unlock("dev0", 7)->desc;
    // "direct" is stored as 1 and "total" as 2.
    EXPECT_EQ(s.trig_t, 1);
    EXPECT_EQ(s.stat, 2);
    // The schema says nothing about flow, so 60 and 200 are what the binder fills in.
    EXPECT_EQ(__get_dev_dp_cntl_unlock("dev0", 1)->flow_win, 60);
    EXPECT_EQ(__get_dev_dp_cntl_unlock("dev0", 1)->flow_lmt, 200);
    EXPECT_EQ(__get_dev_dp_cntl_unlock("dev0", 9), nullptr);
    gw_dev_unlock();
    // A second bind of the same id with a schema is skipped.
    ASSERT_EQ(__gw_lc_bind_device(&d, "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]"), 0);
    gw_dev_lock();
    // The call returned 0, but the record is the same one and still has seven DPs, not the single
    // one of the new text.
    EXPECT_EQ(__get_dev_cntl_unlock("dev0"), dev);
    EXPECT_EQ(dev->dp_num, 7);
    gw_dev_unlock();
}

// The code tells which step refused the text: -929 the scan, -802 the JSON parser, -803 a field
// that is missing or has a bad value, -920 an unknown property type. "{"id":1,,}" has balanced
// braces, so it passes the scan and fails only when parsed.
TEST_F(DevSchema, BadSchemasAreRefusedAndNothingIsBound) {
    struct Case {
        const char *name;
        std::string schema;
        op_ret want;
    };
    const std::vector<Case> cases = {
        {"no id", "[{\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]", -803},
        {"id of the wrong kind", "[{\"id\":true,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]", -803},
        {"id far out of range", "[{\"id\":1e300,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]", -803},
        {"id not whole", "[{\"id\":1.5,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]", -803},
        {"id text far out of range", "[{\"id\":\"99999999999999999999\",\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]",
         -803},
        {"no mode", "[{\"id\":1,\"property\":{\"type\":\"bool\"}}]", -803},
        {"object without property", "[{\"id\":1,\"mode\":\"rw\"}]", -803},
        {"value without max", "[" + dp_obj(1, ",\"property\":{\"type\":\"value\",\"min\":0}") + "]", -803},
        {"enum without names", "[" + dp_obj(1, ",\"property\":{\"type\":\"enum\",\"range\":[]}") + "]", -803},
        {"enum name not a text", "[" + dp_obj(1, ",\"property\":{\"type\":\"enum\",\"range\":[\"a\",2]}") + "]", -803},
        {"unknown property type", "[" + dp_obj(1, ",\"property\":{\"type\":\"float\"}") + "]", -920},
        {"not JSON inside", "[{\"id\":1,,}]", -802},
        {"no objects", "[]", -929},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ddi d = dev_named("bad");
        EXPECT_EQ(__gw_lc_bind_device(&d, c.schema.c_str()), c.want);
        // A failed bind must leave no half-filled record in the list.
        EXPECT_EQ(get_dev_cntl("bad"), nullptr);
    }
    EXPECT_EQ(__gw_lc_bind_device(nullptr, "[]"), -2);
    // Nor may any of the refused binds have raised the device count.
    EXPECT_EQ(get_gw_cntl()->dev_num, 0u);
}

// A reader composing DP JSON while the device is re-bound: the old record
// is released by the timer only while no reader holds it.
TEST_F(DevSchema, RebindReleasesTheOldRecordByTheTimerWhileAReaderRuns) {
    ddi d = dev_named("dev0");
    // Binds without a schema. The repeat returns 0 and adds no second record.
    ASSERT_EQ(gw_lc_bind_device_pk(&d, 0), 0);
    ASSERT_EQ(gw_lc_bind_device_pk(&d, 0), 0);  // "Already In List"
    EXPECT_EQ(get_gw_cntl()->dev_num, 1u);
    dev_cntl *old = get_dev_cntl("dev0");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->attach, 0u);

    std::atomic<bool> stop{false};
    std::atomic<int> composed{0};
    std::thread reader([&] {
        obj_dp_rec r{};
        // DP 4 is the enum, and index 1 is its name "mid".
        r.dpid = 4;
        r.type = DP_PROP_ENUM;
        r.value.dp_enum = 1;
        while (!stop.load()) {
            char *json = nullptr;
            // Fails while the device has no schema yet; the reader then simply tries again, and
            // only successes are counted.
            if (__dp_data_composition(nullptr, &r, 1, &json, nullptr) == 0) {
                EXPECT_STREQ(json, "{\"4\":\"mid\"}");
                Free(json);
                ++composed;
            }
        }
    });
    // This bind does replace the record, because the one held has no schema.
    ASSERT_EQ(__gw_lc_bind_device(&d, kSchema.c_str()), 0);
    dev_cntl *now = get_dev_cntl("dev0");
    // The old record is not released yet, so its address cannot have been reused and the
    // comparison means something.
    ASSERT_NE(now, old);
    EXPECT_EQ(now->attach, 1u);
    // A record marked deleted is no longer counted, though it is still linked in the list.
    EXPECT_EQ(get_gw_cntl()->dev_num, 1u);
    {
        gw_dev_lock();
        bool in_list = false;
        for (dev_cntl *p = get_gw_cntl()->dev_list; p; p = p->next) in_list |= p == old;
        EXPECT_TRUE(in_list) << "kept until the timer runs";
        EXPECT_EQ(old->deleted, 1);
        gw_dev_unlock();
    }
    // Makes sure the reader is at work on the new record before the timer is allowed to release
    // the old one.
    ASSERT_TRUE(platform_test::wait_until([&] { return composed.load() > 10; }));
    ASSERT_TRUE(platform_test::timer_advance(2100));
    // Looks only at the new record and the list head: the old one may be freed by now and must not
    // be read.
    ASSERT_TRUE(platform_test::wait_until([&] {
        gw_dev_lock();
        bool gone = get_gw_cntl()->dev_list == now && now->next == nullptr;
        gw_dev_unlock();
        return gone;
    }));
    // The reader uses stop and composed by reference, so it must end before they go out of scope.
    stop = true;
    reader.join();
    EXPECT_GT(composed.load(), 10);
}

TEST_F(DevSchema, CompositionTable) {
    ddi d = dev_named("dev0");
    ASSERT_EQ(__gw_lc_bind_device(&d, kSchema.c_str()), 0);
    // Sets the value through dp_value for bool, enum and bitmap records too. A time of 0 means
    // that the record has none.
    auto rec = [](uint8_t id, uint8_t type, int32_t v, uint32_t t = 0) {
        obj_dp_rec r{};
        r.dpid = id;
        r.type = type;
        r.value.dp_value = v;
        r.time_stamp = t;
        return r;
    };
    struct Case {
        const char *name;
        std::vector<obj_dp_rec> recs;
        op_ret want;
        const char *dp_json;
        const char *time_json;
    };
    // Built apart from the table, as rec() can only give a number and this DP needs a text.
    obj_dp_rec str = rec(3, DP_PROP_STR, 0);
    str.value.dp_str = "say \"hi\" \\ now";
    // A bool is true only for 1. In "with times" the second record has no time, so the time JSON
    // names DP 1 alone. The failing rows give -903 for enum index 3 of 3 names, -944 for an
    // unknown DP and -945 for a type that does not match. The first two of these start with a
    // valid record, to show that a late failure discards the part already composed.
    const std::vector<Case> cases = {
        {"bool 2 is false", {rec(1, DP_PROP_BOOL, 2)}, 0, "{\"1\":false}", nullptr},
        {"bool 1", {rec(1, DP_PROP_BOOL, 1)}, 0, "{\"1\":true}", nullptr},
        {"value and bitmap", {rec(2, DP_PROP_VALUE, -7), rec(5, DP_PROP_BITMAP, 9)}, 0, "{\"2\":-7,\"5\":9}", nullptr},
        {"enum", {rec(4, DP_PROP_ENUM, 2)}, 0, "{\"4\":\"high\"}", nullptr},
        {"with times", {rec(1, DP_PROP_BOOL, 1, 100), rec(2, DP_PROP_VALUE, 3)}, 0, "{\"1\":true,\"2\":3}",
         "{\"1\":100}"},
        {"enum index = count", {rec(1, DP_PROP_BOOL, 1), rec(4, DP_PROP_ENUM, 3)}, -903, nullptr, nullptr},
        {"unknown DP", {rec(1, DP_PROP_BOOL, 1), rec(99, DP_PROP_BOOL, 1)}, -944, nullptr, nullptr},
        {"wrong type", {rec(2, DP_PROP_BOOL, 1)}, -945, nullptr, nullptr},
        {"raw DP has no property type", {rec(6, DP_PROP_BOOL, 1)}, 0, "{\"6\":true}", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *json = nullptr, *times = nullptr;
        EXPECT_EQ(__dp_data_composition(nullptr, c.recs.data(), static_cast<uint32_t>(c.recs.size()), &json, &times),
                  c.want);
        if (c.want != 0) {
            EXPECT_EQ(json, nullptr) << "nothing handed out";
            EXPECT_EQ(times, nullptr);
            continue;
        }
        ASSERT_NE(json, nullptr);
        EXPECT_STREQ(json, c.dp_json);
        if (c.time_json) {
            ASSERT_NE(times, nullptr);
            EXPECT_STREQ(times, c.time_json);
            Free(times);
        } else {
            EXPECT_EQ(times, nullptr) << "no time JSON without times";
        }
        // Both texts belong to the caller and are released with Free.
        Free(json);
    }
    char *json = nullptr;
    // A null place for the time JSON is accepted.
    ASSERT_EQ(__dp_data_composition("dev0", &str, 1, &json, nullptr), 0);
    // Parsed back instead of compared as text, so the quotes and the backslash have to survive a
    // round trip.
    cJSON *o = cJSON_Parse(json);
    ASSERT_NE(o, nullptr) << json;
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(o, "3")), "say \"hi\" \\ now");
    cJSON_Delete(o);
    Free(json);
    EXPECT_EQ(__dp_data_composition(nullptr, nullptr, 1, &json, nullptr), -2);
    EXPECT_EQ(__dp_data_composition(nullptr, &str, 0, &json, nullptr), -2);
    // The counter is shared by the whole program, so it starts from 0 here.
    fake_iot::reports = 0;
    obj_dp_rec b = rec(1, DP_PROP_BOOL, 1, 5);
    EXPECT_EQ(dev_report_dp_json_async(nullptr, &b, 1, 0), 0);
    EXPECT_EQ(dev_report_dp_stat_sync(nullptr, &b, 1, 5, 0), 0);
    // One report from each of the two calls; the call below with no records is refused.
    EXPECT_EQ(fake_iot::reports.load(), 2);
    EXPECT_EQ(dev_report_dp_json_async(nullptr, &str, 0, 0), -2);
}

TEST(IotBanner, Text) {
    const std::string b = kova_iot_get_sdk_banner();
    // The fixed part must stand at the very start; the build time after it changes and is checked
    // only for its form.
    EXPECT_EQ(b.rfind("<KOVA IPC SDK V:4.8.6 >\r\n"
                      "< KOVA IOT SDK V:4.1.1 BS:30.01_PT:2.2_LAN:3.3_CAD:1.0.1_CD:1.0.0 >\r\n"
                      "IPC DEFS < ENABLE_ECHO_SHOW:0 ENABLE_CHROMECAST:0 ENABLE_CLOUD_STORAGE:1 >'\r\n"
                      "< BUILD AT:",
                      0),
              0u);
    EXPECT_NE(b.find(" FOR linux_wifi_wired AT arm-buildroot-linux-uclibcgnueabihf-soc >\r\n"), std::string::npos);
    int y, mo, d, h, mi, s;
    // The 9 skips "BUILD AT:" itself, and all six numbers of the time must be read.
    EXPECT_EQ(std::sscanf(b.c_str() + b.find("BUILD AT:") + 9, "%d_%d_%d_%d_%d_%d", &y, &mo, &d, &h, &mi, &s), 6);
    EXPECT_GE(y, 2024);
}

}  // namespace
