// The levelled logger: exact line format, level filter, truncation, sinks,
// and prints from inside a sink.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "adapter_platform.h"
#include "log_mask.h"
#include "mem_pool.h"
#include "test_board.h"
#include "uni_log.h"
#include "uni_time.h"

namespace {

// Checks the logger and its masking helpers by what comes out of them. The fixture puts capture()
// in place of the default output and fixes the wall clock, so a test prints and then compares
// whole lines, timestamp included. g_lines and g_raw hold what the sinks received; sinks, tests
// and printing threads share them, hence the mutex. The masking tests at the end compare plain
// strings and use none of this.
std::mutex g_mu;
std::vector<std::string> g_lines;
std::vector<std::string> g_raw;

void capture(const char *line) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_lines.emplace_back(line);
}
void capture_raw(const char *text) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_raw.emplace_back(text);
}

// Each test starts from the same logger state: level 4, no milliseconds, zone +08:00, a known time
// and empty captures. Tests may change these, since SetUp sets them again.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(adapter_platform_init(), 0);
        ASSERT_EQ(uni_log_add_output(DEF_OUTPUT_NAME, capture), 0);
        uni_log_set_level(LOG_LEVEL_DEBUG);
        uni_log_set_ms_flag(0);
        ASSERT_EQ(__get_time_zone("+08:00"), 0);
        uni_time_set_posix(100, 0);
        // With the +08:00 zone this is 06:13:20 on 15 November, the "11-15 06:13:20" of the
        // expected lines.
        uni_time_set_posix(1700000000, 0);  // 2023-11-14 22:13:20 UTC
        // Runs last, so that lines captured by the setup itself do not count in a test.
        clear();
    }
    void TearDown() override {
        uni_log_del_output("mqttRLog");
        uni_log_add_output(DEF_OUTPUT_NAME, uni_log_output);
        __get_time_zone("+00:00");
    }
    static void clear() {
        std::lock_guard<std::mutex> lk(g_mu);
        g_lines.clear();
        g_raw.clear();
    }
    static std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_lines;
    }
    kova_test::FakeClock clk_;
};

TEST_F(LogTest, ExactLineForEachLevel) {
    uni_log_set_level(LOG_LEVEL_TRACE);
    const char *names[] = {"Err", "Warn", "Notice", "Info", "Debug", "Trace"};
    for (uint32_t lv = 0; lv <= 5; ++lv) {
        clear();
        // A null module shows as KOVA, the path shrinks to comp.c, and the function name "fn" does
        // not appear in the line.
        ASSERT_EQ(uni_log_print(nullptr, lv, "/src/kova/dir/comp.c", 77, "fn", "value %d %s", 42, "x"), 0);
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_EQ(lines()[0], std::string("[11-15 06:13:20-- KOVA ") + names[lv] + "][comp.c:77] value 42 x\r\n");
    }
}

TEST_F(LogTest, MacrosCarryFileAndLine) {
    // PR_INFO must stay on the line directly below this one: the expected number is this line plus
    // one, and a line put in between makes the comparison fail.
    int line = __LINE__ + 1;
    PR_INFO("hello %s", "world");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "[11-15 06:13:20-- KOVA Info][log_test.cc:" + std::to_string(line) + "] hello world\r\n");
}

TEST_F(LogTest, MillisecondPrefixIsNotPadded) {
    uni_time_set_posix(0, 0);
    __get_time_zone("+00:00");
    // This is 49605 seconds, or 13 h 46 min 45 s, past the fixture's 22:13:20 UTC, so 12:00:05 on
    // the next day.
    uni_time_set_posix(1700049605, 0);  // 12:00:05 UTC
    clk_.advance_ms(7);
    uni_log_set_ms_flag(1);
    PR_ERR("x");
    ASSERT_EQ(lines().size(), 1u);
    // Seven milliseconds print as ":7", not ":007", and stand where the "--" is without the flag.
    // The first 31 characters end inside the file name, which leaves the line number out of the
    // comparison.
    EXPECT_EQ(lines()[0].substr(0, 31), "[11-15 12:00:05:7 KOVA Err][log");
}

TEST_F(LogTest, LevelFilter) {
    // The level in force is 4. Level 5 is valid but filtered (-1002), while 6 is out of range
    // (-2).
    EXPECT_EQ(uni_log_print(nullptr, 5, "a.c", 1, "f", "x"), -1002);
    EXPECT_EQ(uni_log_print(nullptr, 6, "a.c", 1, "f", "x"), -2);
    EXPECT_EQ(uni_log_print(nullptr, 4, "a.c", 1, "f", "x"), 0);
    uni_log_set_level(0);
    EXPECT_EQ(uni_log_print(nullptr, 1, "a.c", 1, "f", "x"), -1002);
    EXPECT_EQ(uni_log_print(nullptr, 0, "a.c", 1, "f", "x"), 0);
    EXPECT_EQ(lines().size(), 2u);
    // A refused level leaves the old one in force, as the read below shows. lv starts at 9, so a
    // getter that wrote nothing would be noticed.
    EXPECT_EQ(uni_log_set_level(6), -2);
    uint32_t lv = 9;
    EXPECT_EQ(uni_log_get_level(&lv), 0);
    EXPECT_EQ(lv, 0u);
    // An empty message is a formatting failure.
    uni_log_set_level(4);
    EXPECT_EQ(uni_log_print(nullptr, 0, "a.c", 1, "f", "%s", ""), -1003);
}

TEST_F(LogTest, FileNameTable) {
    struct Row {
        const char *path;
        const char *shown;
    } rows[] = {{"/a/b/c.c", "c.c"}, {"a\\b.c", "b.c"}, {"x.c", "x.c"}, {nullptr, "Null"}, {"dir/", ""}};
    for (const Row &r : rows) {
        clear();
        uni_log_print(nullptr, 0, r.path, 3, "f", "t");
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_NE(lines()[0].find(std::string("][") + r.shown + ":3] t\r\n"), std::string::npos) << lines()[0];
    }
}

TEST_F(LogTest, LongLinesAreCut) {
    std::string msg(3000, 'm');
    ASSERT_EQ(uni_log_print(nullptr, 0, "f.c", 1, "f", "%s", msg.c_str()), 0);
    ASSERT_EQ(lines().size(), 1u);
    // 1023 characters plus the terminator make 1024. The cut takes message text, and the final
    // "\r\n" is kept.
    EXPECT_EQ(lines()[0].size(), 1023u);
    EXPECT_EQ(lines()[0].substr(1021), "\r\n");
    // A prefix that alone fills the buffer (a very long file name).
    clear();
    std::string file(2000, 'f');
    ASSERT_EQ(uni_log_print(nullptr, 0, file.c_str(), 1, "f", "text"), 0);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].size(), 1023u);
    EXPECT_EQ(lines()[0].find("text"), std::string::npos);
    EXPECT_EQ(lines()[0].substr(1021), "\r\n");
    // Exactly at the edge: prefix + text of size - 3 keeps everything.
    clear();
    std::string head = "[11-15 06:13:20-- KOVA Err][f.c:1] ";
    // The head is 35 characters, so 986 are left for the text: 35 + 986 + 2 for "\r\n" is 1023,
    // and nothing is cut.
    std::string fit(1021 - head.size(), 'k');
    uni_log_print(nullptr, 0, "f.c", 1, "f", "%s", fit.c_str());
    EXPECT_EQ(lines()[0], head + fit + "\r\n");
}

TEST_F(LogTest, ModulesChooseThresholdAndText) {
    EXPECT_EQ(uni_log_set_module_level("mod", 1), -114);
    ASSERT_EQ(uni_log_add_module("mod", 1), 0);
    // The refused level 6 does not touch the module: the next two prints still see threshold 1.
    EXPECT_EQ(uni_log_add_module("mod", 6), -2);
    EXPECT_EQ(uni_log_print("mod", 2, "a.c", 1, "f", "filtered"), -1002);
    EXPECT_EQ(uni_log_print("mod", 1, "a.c", 1, "f", "shown"), 0);
    // An unregistered name is no error. The print falls back to the global level 4 and is tagged
    // KOVA.
    EXPECT_EQ(uni_log_print("nomod", 4, "a.c", 1, "f", "global"), 0);
    auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_NE(l[0].find(" mod Warn]"), std::string::npos) << l[0];
    EXPECT_NE(l[1].find(" KOVA Debug]"), std::string::npos) << l[1];
    uint32_t lv = 0;
    EXPECT_EQ(uni_log_set_module_level("mod", 3), 0);
    EXPECT_EQ(uni_log_get_module_level("mod", &lv), 0);
    EXPECT_EQ(lv, 3u);
    EXPECT_EQ(uni_log_del_module("mod"), 0);
    EXPECT_EQ(uni_log_del_module("mod"), -114);
    EXPECT_EQ(uni_log_get_module_level("mod", &lv), -114);
    EXPECT_EQ(uni_log_add_module(nullptr, 1), -2);
}

TEST_F(LogTest, SinksByName) {
    // Registering "def_output" again replaces it: one line per print.
    ASSERT_EQ(uni_log_add_output(DEF_OUTPUT_NAME, capture), 0);
    ASSERT_EQ(uni_log_add_output("mqttRLog", capture_raw), 0);
    PR_ERR("levelled");
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_TRUE(g_raw.empty());  // other names get raw prints only
    // A raw print goes to both sinks as it is, with no prefix and no added line end.
    ASSERT_EQ(uni_log_print_raw("raw %d\n", 5), 0);
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[1], "raw 5\n");
    ASSERT_EQ(g_raw.size(), 1u);
    EXPECT_EQ(g_raw[0], "raw 5\n");
    uni_log_del_output("mqttRLog");
    uni_log_print_raw("again");
    EXPECT_EQ(g_raw.size(), 1u);
    EXPECT_EQ(uni_log_add_output(nullptr, capture), -2);
    EXPECT_EQ(uni_log_add_output("x", nullptr), -2);
}

TEST_F(LogTest, UserStreamSink) {
    char buf[256] = {0};
    FILE *f = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(uni_log_set_file(f), 0);
    PR_ERR("to file");
    fflush(f);
    EXPECT_NE(std::string(buf).find("] to file\r\n"), std::string::npos) << buf;
    // The stream leaves the logger before fclose, since a later print to a closed FILE would be
    // undefined behaviour.
    uni_log_set_file(nullptr);
    uni_log_del_output(USR_OUTPUT_NAME);
    fclose(f);
}

std::vector<int> g_nested_results;
// Each call adds two results, one from a levelled and one from a raw print. If nested prints
// reached the sinks, this function would call itself without end.
void logging_sink(const char *) {
    // The sink's transport reports its own failure through the logger.
    g_nested_results.push_back(uni_log_print(nullptr, 0, "s.c", 1, "f", "nested"));
    g_nested_results.push_back(uni_log_print_raw("nested raw"));
}

TEST_F(LogTest, SinkThatLogsDoesNotDeadlock) {
    g_nested_results.clear();
    ASSERT_EQ(uni_log_add_output("mqttRLog", logging_sink), 0);
    ASSERT_EQ(uni_log_add_output(DEF_OUTPUT_NAME, logging_sink), 0);
    EXPECT_EQ(uni_log_print(nullptr, 0, "a.c", 1, "f", "outer"), 0);
    EXPECT_EQ(uni_log_print_raw("outer raw"), 0);
    // The levelled print reaches only the default sink (one call) and the raw print both sinks
    // (two calls). Three calls with two results each make 6.
    ASSERT_EQ(g_nested_results.size(), 6u);
    for (int r : g_nested_results) EXPECT_EQ(r, -1002);
    // The logger still works afterwards.
    ASSERT_EQ(uni_log_add_output(DEF_OUTPUT_NAME, capture), 0);
    PR_ERR("after");
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(LogTest, ConcurrentPrintsNeverInterleave) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
        ts.emplace_back([t] {
            // The thread number is passed as the line number too, so prefix and text carry the
            // same digit. A line mixed from two prints can then be told by unequal digits.
            for (int i = 0; i < 200; ++i) uni_log_print(nullptr, 0, "c.c", t, "f", "thread %d line %d end", t, i);
        });
    }
    // Sinks and modules change while others print.
    for (int i = 0; i < 50; ++i) {
        // The printers send levelled lines with no module, so neither change alters what they
        // should produce.
        uni_log_add_output("mqttRLog", capture_raw);
        uni_log_add_module("m", 2);
        uni_log_del_output("mqttRLog");
        uni_log_del_module("m");
    }
    for (auto &th : ts) th.join();
    auto l = lines();
    ASSERT_EQ(l.size(), 1600u);
    std::regex re(R"(^\[11-15 06:13:20-- KOVA Err\]\[c\.c:(\d)\] thread (\d) line \d+ end\r\n$)");
    for (const auto &s : l) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(s, m, re)) << s;
        EXPECT_EQ(m[1], m[2]);
    }
}

TEST_F(LogTest, PlatformInitPointsJsonAllocationsAtThePool) {
    EXPECT_EQ(adapter_platform_init(), 0);  // once only: no second set of partitions
    mem_partition_info info;
    EXPECT_EQ(mem_pool_get_partition(4, &info), -2);
    cJSON *item = cJSON_CreateString("pooled");
    ASSERT_NE(item, nullptr);
    bool in_pool = false;
    for (uint32_t i = 0; mem_pool_get_partition(i, &info) == 0; ++i)
        in_pool |= static_cast<void *>(item) >= info.begin && static_cast<void *>(item) <= info.end;
    EXPECT_TRUE(in_pool);
    cJSON_Delete(item);
}

TEST(LogInit, ArgumentsAndAbsentLogger) {
    // The logger of this process exists (made by another test) or not; both
    // the argument checks hold.
    EXPECT_EQ(uni_log_init(6, 1024, uni_log_output), -2);
    EXPECT_EQ(uni_log_init(4, 0, uni_log_output), -2);
    EXPECT_EQ(uni_log_init(4, 1024, nullptr), -2);
}

// What a URL or a header keeps in a log line: names, host and path, and the
// values that are never secret; every other value is "***".
TEST(LogMask, UrlTable) {
    // In these rows only a, et and t keep their values. A parameter without "=" stays as it is, an
    // empty value still becomes "***", and user info and the fragment are replaced whole.
    const struct {
        const char *url, *want;
    } rows[] = {
        {"https://a.localhost/d.json?a=kova.device.active&et=1&t=17&token=AYab12cd&sign=0f0f",
         "https://a.localhost/d.json?a=kova.device.active&et=1&t=17&token=***&sign=***"},
        {"https://b.s3.localhost/k.jpeg?X-Amz-Algorithm=AWS4&X-Amz-Security-Token=tok&X-Amz-Signature=55",
         "https://b.s3.localhost/k.jpeg?X-Amz-Algorithm=***&X-Amz-Security-Token=***&X-Amz-Signature=***"},
        {"https://acct.blob.localhost/c/o?sv=2020&sig=abc%2B&se=2030", "https://acct.blob.localhost/c/o?sv=***&sig=***&se=***"},
        {"https://user:pw@h.localhost/p?x", "https://***@h.localhost/p?x"},
        {"/path/only", "/path/only"},
        {"/r?a=1&&b=&c", "/r?a=1&&b=***&c"},
        {"https://h/p?k=v#frag", "https://h/p?k=***#***"},
    };
    for (const auto &r : rows) EXPECT_EQ(log_masked_url(r.url), r.want) << r.url;
    char small[12];
    EXPECT_STREQ(log_mask_url("https://h/p?token=x", small, sizeof small), "https://h/p");
    EXPECT_EQ(log_masked_url(nullptr), "(null)");
}

TEST(LogMask, HeaderTable) {
    const struct {
        const char *name, *value, *want;
    } rows[] = {
        {"Authorization", "AWS4-HMAC-SHA256 Credential=x", "***"},
        {"x-amz-security-token", "tok", "***"},
        {"x-oss-security-token", "tok", "***"},
        {"Cookie", "a=b", "***"},
        {"x-amz-server-side-encryption-customer-key", "k", "***"},
        {"Content-Type", "image/jpeg", "image/jpeg"},
        {"x-ms-blob-type", "BlockBlob", "BlockBlob"},
        {"Host", "h.localhost", "h.localhost"},
    };
    for (const auto &r : rows) EXPECT_STREQ(log_mask_header(r.name, r.value), r.want) << r.name;
    EXPECT_EQ(log_masked_headers("PUT /o?sig=abc HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer z\r\n\r\n"),
              "PUT /o?sig=*** HTTP/1.1\r\nHost: h\r\nAuthorization: ***\r\n\r\n");
}

}  // namespace

TEST(LogMask, OutsideTextStaysOnItsLine) {
    // Control characters, 0x7F included, become \x and two capital hex digits, while quotes and
    // UTF-8 bytes pass. A backslash is escaped too: otherwise the typed text \x0A and a real line
    // feed would give the same output.
    const struct {
        const char *text;
        const char *want;
    } rows[] = {
        {"KovaTestNet", "KovaTestNet"},
        {"my \"home\" #1 $`", "my \"home\" #1 $`"},
        {"Caf\xc3\xa9 \xe2\x98\x95", "Caf\xc3\xa9 \xe2\x98\x95"},
        {"a\nDbg:mqtt is online", "a\\x0ADbg:mqtt is online"},
        {"\r[01-01 00:00:00-- kova N][x.cc:1] forged", "\\x0D[01-01 00:00:00-- kova N][x.cc:1] forged"},
        {"tab\there\x1b[31mred\x7f", "tab\\x09here\\x1B[31mred\\x7F"},
        {"a\\x0Ab", "a\\x5Cx0Ab"},  // a backslash of its own cannot pass for an escape
        {"", ""},
    };
    for (const auto &r : rows) EXPECT_EQ(log_text(r.text), r.want) << r.text;
    EXPECT_EQ(log_text(nullptr), "(null)");
}
