// The local record database over the key-value store, and log sequences.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <string>
#include <vector>

#include "kv_storage.h"
#include "log_seq.h"
#include "mem_pool.h"
#include "platform_test_util.h"
#include "uni_time.h"
#include "ws_db.h"

namespace {

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class DbTest : public ::testing::Test {
protected:
    // The file goes under the same directory that ws_db_init is then given, so it has to be
    // written first. A failed assertion here makes gtest skip the test body.
    void SetUp() override {
        platform_test::clock();
        root_.write("/DeviceInfo/kova/.keep", "");
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kKey, 16), 0);
    }
    // TearDown runs before the fixture's members are destroyed, so the store is shut down while
    // root_ still exists.
    void TearDown() override { kvs_uninit(); }
    // Reads the value beneath the record functions, so a test sees the exact text they stored. A
    // failed read gives "", the same as an empty value. The buffer belongs to the caller and is
    // released once copied.
    static std::string stored(const char *key) {
        uint8_t *v = nullptr;
        uint32_t n = 0;
        if (kvs_read(key, &v, &n) != 0) return "";
        std::string s(reinterpret_cast<char *>(v), n);
        kvs_free_data(v);
        return s;
    }
    // Plants a record in a form the write functions would not produce. The assertion returns only
    // from this helper, so the calling test goes on after a failure.
    static void put(const char *key, const std::string &text) {
        ASSERT_EQ(kvs_write(key, reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size())), 0);
    }
    kova_test::TempBoardRoot root_;
};

// Each field gives a name, a type code, a pointer and a size. Codes 0 to 4 are int8, uint8, int16,
// uint16 and int32, 5 is a truth value held in 32 bits, 6 is text and 7 is bytes written as
// Base64.
TEST(WsDbSerialize, LayoutAndTypes) {
    int8_t i8 = -5;
    uint8_t u8 = 200;
    int16_t i16 = -300;
    uint16_t u16 = 60000;
    int32_t i32 = -70000;
    // A truth value other than 0 or 1 shows that the number is not kept: 7 is written as true.
    uint32_t b = 7;
    char text[8] = "hi";
    char empty[4] = "";
    // The zero in the middle proves that binary fields go by their size and not by a terminator:
    // FF 00 41 becomes "/wBB".
    uint8_t bin[3] = {0xFF, 0x00, 0x41};
    ws_db_field f[] = {{"a", 0, &i8, 1},   {"b", 1, &u8, 1},     {"c", 2, &i16, 2},    {"d", 3, &u16, 2},
                       {"e", 4, &i32, 4},  {"f", 5, &b, 4},      {"g", 6, text, 8},    {"h", 6, empty, 4},
                       {"i", 7, bin, 3},   {"j", 7, bin, 0}};
    char *out = nullptr;
    uint32_t len = 0;
    // Empty text and zero-length binary both become null. A record with fields ends in a space and
    // a brace, while one without fields is just "{}".
    ASSERT_EQ(__ko_serialize(f, 10, &out, &len), 0);
    EXPECT_STREQ(out,
                 "{\"a\":-5,\"b\":200,\"c\":-300,\"d\":60000,\"e\":-70000,\"f\":true,\"g\":\"hi\",\"h\":null,"
                 "\"i\":\"/wBB\",\"j\":null }");
    EXPECT_EQ(len, strlen(out));
    Free(out);
    ASSERT_EQ(__ko_serialize(f, 0, &out, &len), 0);
    EXPECT_STREQ(out, "{}");
    Free(out);
    // Code 8 is the first one past the known types and fails the whole call.
    ws_db_field bad[] = {{"x", 8, &u8, 1}};
    EXPECT_EQ(__ko_serialize(bad, 1, &out, &len), -1);
}

TEST(WsDbSerialize, HostileTextsRoundTripAsValidJson) {
    const std::string longest(64, 'q');
    const char *texts[] = {"quote\"inside", "back\\slash", "line\nbreak\ttab", "ctl\x01\x1f", "utf8 \xc3\xa9\xe2\x82\xac",
                           "\",\"evil\":1,\"x\":\"", longest.c_str()};
    for (const char *t : texts) {
        // 65 bytes hold the longest text, 64 characters, with its terminator.
        char buf[65] = {0};
        snprintf(buf, sizeof buf, "%s", t);
        uint32_t after = 42;
        ws_db_field f[] = {{"t", 6, buf, sizeof buf}, {"after", 5, &after, 4}};
        char *out = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(__ko_serialize(f, 2, &out, &len), 0);
        cJSON *j = cJSON_Parse(out);
        ASSERT_NE(j, nullptr) << out;  // valid JSON
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(j, "t")), buf);
        // The sixth text closes its own string and adds a member "evil" if its quotes are written
        // unescaped.
        EXPECT_EQ(cJSON_GetObjectItem(j, "evil"), nullptr);
        cJSON_Delete(j);
        char back[65];
        uint32_t after_back = 0;
        ws_db_field g[] = {{"t", 6, back, sizeof back}, {"after", 5, &after_back, 4}};
        ASSERT_EQ(__ko_deserialize(out, g, 2), 0);
        EXPECT_STREQ(back, buf);
        // The 42 went out as true and so comes back as 1; reading it at all shows the text before
        // it ended where it should.
        EXPECT_EQ(after_back, 1u);
        Free(out);
    }
}

// The expected results separate three failures: -1 for a value that does not fit the type or size,
// -803 for a JSON value of the wrong kind, and -802 for text that does not parse. With the size of
// 4, "AAAA" decodes to 3 bytes and fits, while "AAAAAAAA" gives 6 and does not.
TEST(WsDbSerialize, ReadTypeTable) {
    struct Row {
        const char *json;
        uint8_t type;
        int ret;
    } rows[] = {
        {"{\"v\":127}", 0, 0},   {"{\"v\":128}", 0, -1},       {"{\"v\":-129}", 0, -1},    {"{\"v\":255}", 1, 0},
        {"{\"v\":300}", 1, -1},  {"{\"v\":-1}", 1, -1},        {"{\"v\":65535}", 3, 0},    {"{\"v\":70000}", 3, -1},
        {"{\"v\":-32769}", 2, -1}, {"{\"v\":3000000000}", 4, -1}, {"{\"v\":-2147483648}", 4, 0}, {"{\"v\":\"7\"}", 1, -803},
        {"{\"v\":true}", 5, 0},  {"{\"v\":1}", 5, -803},       {"{\"v\":null}", 6, 0},     {"{\"v\":5}", 6, -803},
        {"{\"v\":\"toolongtext\"}", 6, -1}, {"{\"v\":\"AAAA\"}", 7, 0}, {"{\"v\":\"AAAAAAAA\"}", 7, -1},
        {"{\"v\":\"A*==\"}", 7, -1}, {"{\"v\":7}", 7, -803},   {"{\"v\":", 1, -802},       {"not json", 1, -802},
    };
    for (const Row &r : rows) {
        uint8_t buf[8] = {0};
        ws_db_field f[] = {{"v", r.type, buf, static_cast<uint16_t>(r.type >= 6 ? 4 : 4)}};
        EXPECT_EQ(__ko_deserialize(r.json, f, 1), r.ret) << r.json << " type " << int(r.type);
    }
    // Missing members are zeroed; null text is empty.
    uint32_t b = 9;
    // Both targets start non-empty, so that the clearing done by the read is visible.
    char t[4] = "abc";
    ws_db_field f[] = {{"b", 5, &b, 4}, {"t", 6, t, 4}};
    ASSERT_EQ(__ko_deserialize("{\"other\":1}", f, 2), 0);
    EXPECT_EQ(b, 0u);
    EXPECT_STREQ(t, "");
}

TEST_F(DbTest, BaseRecordWithEmptyCountryCode) {
    gw_bi bi{};
    snprintf(bi.uuid, sizeof bi.uuid, "uuid0123456789");
    snprintf(bi.auth_key, sizeof bi.auth_key, "k\"ey");
    bi.prod_test = 1;
    ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
    std::string s = stored("gw_bi");
    EXPECT_NE(s.find("\"country_code\":null"), std::string::npos) << s;
    EXPECT_EQ(s.back(), '}');
    EXPECT_EQ(s.substr(s.size() - 2), " }");
    gw_bi back;
    // The filler makes sure the values checked below come from the read and not from memory that
    // was already zero.
    memset(&back, 0x55, sizeof back);
    ASSERT_EQ(wd_gw_base_if_read(&back), 0);
    EXPECT_STREQ(back.uuid, bi.uuid);
    EXPECT_STREQ(back.auth_key, "k\"ey");
    EXPECT_STREQ(back.country_code, "");
    EXPECT_EQ(back.prod_test, 1u);
    EXPECT_EQ(wd_gw_base_if_write(nullptr), -2);
}

TEST_F(DbTest, WorkStateKeepsAnyPassword) {
    gw_wsm w{};
    w.nc_tp = 4;
    w.stat = 2;
    // 32 characters is the longest ssid the read accepts, as the last check of this test shows
    // from the other side.
    snprintf(w.ssid, sizeof w.ssid, "%s", std::string(32, 'S').c_str());
    snprintf(w.passwd, sizeof w.passwd, "pa\"ss\\wo,rd}{");
    snprintf(w.token, sizeof w.token, "12345678");
    snprintf(w.region, sizeof w.region, "EU");
    ASSERT_EQ(wd_gw_wsm_write(&w), 0);
    std::string s = stored("gw_wsm");
    EXPECT_NE(s.find("\"wfb64\":1"), std::string::npos) << s;
    EXPECT_EQ(s.find("pa\"ss"), std::string::npos);  // only its Base64 form is stored
    gw_wsm back;
    ASSERT_EQ(wd_gw_wsm_read(&back), 0);
    EXPECT_STREQ(back.ssid, w.ssid);
    EXPECT_STREQ(back.passwd, w.passwd);
    EXPECT_STREQ(back.token, "12345678");
    EXPECT_EQ(back.stat, 2);
    // The older form without "wfb64" holds plain texts.
    put("gw_wsm", "{\"nc_tp\":3,\"ssid\":\"home\",\"passwd\":\"secret\",\"stat\":1 }");
    ASSERT_EQ(wd_gw_wsm_read(&back), 0);
    EXPECT_STREQ(back.ssid, "home");
    EXPECT_STREQ(back.passwd, "secret");
    EXPECT_EQ(back.nc_tp, 3);
    // A Base64 ssid that decodes to more than 32 characters is refused.
    put("gw_wsm", "{\"ssid\":\"" + std::string(56, 'Q') + "\",\"wfb64\":1 }");
    // 56 Base64 characters decode to 56 / 4 * 3 = 42 bytes, which is above the limit of 32.
    EXPECT_EQ(wd_gw_wsm_read(&back), -1);
}

TEST_F(DbTest, DescriptionAndActivation) {
    gw_if di{};
    snprintf(di.id, sizeof di.id, "dev1");
    snprintf(di.swv, sizeof di.swv, "1.0.3");
    snprintf(di.dev_swv, sizeof di.dev_swv, "2.1");
    di.attr_num = 1;
    di.attr[0].tp = 9;
    snprintf(di.attr[0].ver, sizeof di.attr[0].ver, "3.3");
    di.sync = 1;
    ASSERT_EQ(wd_gw_desc_if_write(&di), 0);
    gw_if back;
    ASSERT_EQ(wd_gw_desc_if_read(&back), 0);
    EXPECT_STREQ(back.swv, "1.0.3");
    EXPECT_EQ(back.attr[0].tp, 9);
    EXPECT_STREQ(back.attr[0].ver, "3.3");
    EXPECT_EQ(back.sync, 1u);
    // The write takes a version that is not dotted numbers; the refusal comes from the read, so
    // such a record is stored but cannot be loaded.
    snprintf(di.swv, sizeof di.swv, "v1-beta");
    ASSERT_EQ(wd_gw_desc_if_write(&di), 0);
    EXPECT_EQ(wd_gw_desc_if_read(&back), -1);

    gw_ai ai;
    // -901 reports that no such record exists yet.
    EXPECT_EQ(wd_gw_actv_if_read(&ai), -901);
    // ai was declared without a value and the read before this failed, so it is cleared before the
    // few fields set here are written.
    memset(&ai, 0, sizeof ai);
    snprintf(ai.key, sizeof ai.key, "0123456789abcdef");
    snprintf(ai.mq_url, sizeof ai.mq_url, "mqtt://broker.example:1883/\"x\"");
    // This value is JSON text itself. It is stored as a string, so its quotes must survive
    // escaping on the way out and back.
    snprintf(ai.s_time_z, sizeof ai.s_time_z, "[{\"start\":1,\"end\":2}]");
    ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);
    EXPECT_EQ(stored("gw_ai").find("dls_time"), std::string::npos);
    gw_ai aback;
    ASSERT_EQ(wd_gw_actv_if_read(&aback), 0);
    EXPECT_STREQ(aback.mq_url, ai.mq_url);
    EXPECT_STREQ(aback.s_time_z, ai.s_time_z);
    // A stored "dls_time" is accepted and dropped.
    put("gw_ai", "{\"key\":\"k\",\"s_time_z\":null,\"dls_time\":\"AAEC\",\"wx_app_id\":\"w\" }");
    ASSERT_EQ(wd_gw_actv_if_read(&aback), 0);
    EXPECT_STREQ(aback.key, "k");
    EXPECT_STREQ(aback.wx_app_id, "w");
}

// The key "DDIx" shares its beginning with what the scan looks for, yet it must be neither
// returned by the indexed read nor removed by the delete of all devices.
TEST_F(DbTest, DeviceRecordsByIndex) {
    put("DDIx", "{}");  // not a device record
    for (int i = 0; i < 4; ++i) {
        ddi d{};
        snprintf(d.id, sizeof d.id, "dev%d", i);
        d.uddd = -i;
        d.bind = 1;
        ASSERT_EQ(wd_dev_if_write(&d), 0);
    }
    // idx is a cursor the caller owns: each successful read returns the record at that position
    // and advances it by one. After four devices it stands at 4, where the next read gives -901.
    uint32_t idx = 0;
    ddi d;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(wd_dev_if_read(&idx, &d), 0);
        EXPECT_EQ(std::string(d.id), "dev" + std::to_string(i));
        EXPECT_EQ(d.uddd, -i);
        EXPECT_EQ(idx, static_cast<uint32_t>(i + 1));
    }
    EXPECT_EQ(wd_dev_if_read(&idx, &d), -901);
    ddi longid{};
    memset(longid.id, 'L', sizeof longid.id);  // no terminator
    // An id that fills its whole array has no end to find, so the write refuses it with -2 rather
    // than running past the field.
    EXPECT_EQ(wd_dev_if_write(&longid), -2);
    EXPECT_EQ(wd_dev_if_delete(std::string(40, 'L').c_str()), -2);
    ASSERT_EQ(wd_dev_if_delete("dev1"), 0);
    // Deleting everything has to work with dev1 already gone, that is, with a gap among the
    // records.
    ASSERT_EQ(wd_dev_if_delete_all(), 0);
    idx = 0;
    EXPECT_EQ(wd_dev_if_read(&idx, &d), -901);
    EXPECT_EQ(stored("DDIx"), "{}");
}

TEST_F(DbTest, SchemasAndCommonValues) {
    const char *schema = "[{\"id\":1,\"type\":\"obj\"}]";
    ASSERT_EQ(wd_dev_schema_write("sch1", schema), 0);
    char *back = nullptr;
    ASSERT_EQ(wd_dev_schema_read("sch1", &back), 0);
    EXPECT_STREQ(back, schema);
    wd_common_free_data(reinterpret_cast<uint8_t *>(back));
    ASSERT_EQ(wd_dev_schema_delete("sch1"), 0);
    // A missing schema is reported as -934, not as the -901 of the device and activation records.
    EXPECT_EQ(wd_dev_schema_read("sch1", &back), -934);
    // The value begins with a zero byte, so only the returned length and a byte compare can check
    // it.
    const uint8_t raw[3] = {0, 1, 2};
    ASSERT_EQ(wd_common_write("raw", raw, 3), 0);
    uint8_t *v;
    uint32_t n;
    ASSERT_EQ(wd_common_read("raw", &v, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(memcmp(v, raw, 3), 0);
    wd_common_free_data(v);
}

/* ---- Log sequences --------------------------------------------------------- */

std::vector<std::pair<uint32_t, uint8_t>> g_errs;
// The callback keeps only the time and the repeat count. They go to a global vector, which a test
// must clear before it counts calls.
void on_err(log_seq *, uint32_t t, uint8_t repeat) { g_errs.emplace_back(t, repeat); }

// A given s fills the text value, otherwise v fills the number. Signed values are passed as their
// unsigned bit pattern, as with -5 for step 2.
log_seq_rec rec(uint8_t seq, uint8_t type, uint32_t v = 0, const char *s = nullptr) {
    log_seq_rec r{};
    r.seq = seq;
    r.type = type;
    if (s != nullptr)
        snprintf(r.val.str, sizeof r.val.str, "%s", s);
    else
        r.val.u = v;
    return r;
}

TEST(LogSeq, RendersTheLastTenWithTheFailureLast) {
    g_errs.clear();
    // The fake clock holds the time still, so the timestamp in the rendered strings can be
    // compared exactly.
    kova_test::FakeClock clk;
    uni_time_set_posix(1, 0);
    uni_time_set_posix(1710408413, 0);  // 03-14 09:26:53 UTC
    log_seq *ls = nullptr;
    EXPECT_EQ(create_log_seq("much_too_long_name", on_err, &ls), -2);
    ASSERT_EQ(create_log_seq("p2p_mod", on_err, &ls), 0);
    char *out = nullptr;
    // A sequence with no steps has nothing to render and gives -1201.
    EXPECT_EQ(make_log_seq_string(ls, &out), -1201);
    log_seq_rec r1 = rec(1, 0);
    ASSERT_EQ(insert_log_seq(ls, &r1), 0);
    // The type decides how a value is rendered: 0 prints only the step number, 1 a signed decimal,
    // 2 hexadecimal, 3 a date and time, and 4 text.
    log_seq_rec r2 = rec(2, 1, static_cast<uint32_t>(-5));
    ASSERT_EQ(insert_log_seq(ls, &r2), 0);
    log_seq_rec r3 = rec(3, 2, 0x1f);
    ASSERT_EQ(insert_log_seq(ls, &r3), 0);
    log_seq_rec r4 = rec(4, 4, 0, "text");
    // Recording the failure calls on_err once and closes the sequence: further inserts of either
    // kind return -1200 until reset_log_seq is called.
    ASSERT_EQ(insert_error_log_seq(ls, &r4), 0);
    ASSERT_EQ(g_errs.size(), 1u);
    EXPECT_EQ(g_errs[0].first, 1710408413u);
    EXPECT_EQ(g_errs[0].second, 0);
    EXPECT_EQ(insert_log_seq(ls, &r2), -1200);
    EXPECT_EQ(insert_error_log_seq(ls, &r4), -1200);
    ASSERT_EQ(make_log_seq_string(ls, &out), 0);
    EXPECT_STREQ(out, "p2p_mod | 30.01 | 03-14 09:26:53 | erc:0 | [1 | 2:-5 | 3:0x1f | 4:text]");
    Free(out);
    // Same failure again after a reset: the repeat count grows.
    ASSERT_EQ(reset_log_seq(ls), 0);
    ASSERT_EQ(insert_error_log_seq(ls, &r4), 0);
    EXPECT_EQ(g_errs.back().second, 1);
    // Twelve steps, a repeated step updating its record, then a failure.
    ASSERT_EQ(reset_log_seq(ls), 0);
    for (uint8_t i = 1; i <= 12; ++i) {
        log_seq_rec r = rec(i, 1, i);
        ASSERT_EQ(insert_log_seq(ls, &r), 0);
    }
    // Step 12 is already present, so its value changes from 12 to 99 and no second entry appears.
    log_seq_rec again = rec(12, 1, 99);
    ASSERT_EQ(insert_log_seq(ls, &again), 0);
    // 90000 seconds after the epoch is one day and one hour, which renders as 01-02 01:00:00.
    log_seq_rec t = rec(13, 3, 86400 + 3600);
    ASSERT_EQ(insert_error_log_seq(ls, &t), 0);
    // The last failure was at step 4 and this one is at step 13, so the count starts again at 0.
    EXPECT_EQ(g_errs.back().second, 0);
    // Thirteen distinct steps were inserted and ten are kept, so the string runs from 4 to 13.
    ASSERT_EQ(make_log_seq_string(ls, &out), 0);
    EXPECT_STREQ(out, "p2p_mod | 30.01 | 03-14 09:26:53 | erc:0 | [4:4 | 5:5 | 6:6 | 7:7 | 8:8 | 9:9 | 10:10 | 11:11 | "
                      "12:99 | 13:01-02 01:00:00]");
    Free(out);
    delete_log_seq(ls);
    // Provisioning sequences carry no time or repeat count.
    ASSERT_EQ(create_log_seq("ap_cfg", nullptr, &ls), 0);
    // This sequence was created with a null callback, and recording a failure must still succeed.
    ASSERT_EQ(insert_error_log_seq(ls, &r3), 0);
    ASSERT_EQ(make_log_seq_string(ls, &out), 0);
    EXPECT_STREQ(out, "ap_cfg | 30.01 | [3:0x1f]");
    Free(out);
    delete_log_seq(ls);
}

}  // namespace
