// The online log service end to end with the real MQTT layer and the cloud
// emulator's mosquitto: a failure text arrives on "log/log_seq/<id>",
// protocol-55 requests sent by cloud_emu reach the service, real-time lines
// arrive on "log/realtime/<id>", and what the LAN log and the log file see
// of an MQTT connection holds none of the station's secrets.
#include "cloud_frame.h"
#include "cloud_emu_fixture.h"
#include "digest_md5.h"
#include "gw_cntl.h"
#include "kova_tls.h"
#include "log_seq.h"
#include "log_serv.h"
#include "log_serv_test_hooks.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "test_board.h"
#include "uni_log.h"
#include "uni_msg_queue.h"
#include "uni_time.h"
#include "ws_db.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace cloud_emu_test;

const char kUuid[] = "kova-log-uuid-0001";
const char kAuth[] = "authkeylog000001";
const uint8_t kDbKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Guards g_status, which the status callback fills while the test is polling it.
std::mutex g_mu;
std::vector<int> g_status;
void on_status(uint8_t s) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_status.push_back(s);
}
bool mqtt_is(int s) {
    // Looks at the newest status alone, so an earlier online that was followed by another state
    // does not satisfy the wait.
    return wait_until([&] {
        std::lock_guard<std::mutex> lk(g_mu);
        return !g_status.empty() && g_status.back() == s;
    }, 60000);
}

// The log texts the watch printed for one topic.
std::vector<std::string> logs_on(const std::string &out, const std::string &topic) {
    std::vector<std::string> v;
    // The file is read again from the start on each call, because the watch process keeps adding
    // lines while the test polls.
    std::istringstream in(slurp(out));
    for (std::string line; std::getline(in, line);) {
        cJSON *js = cJSON_Parse(line.c_str());
        if (json_str(js, "topic") == topic) v.push_back(json_str(js, "log"));
        // The strings were copied into v, so the parsed tree can go.
        cJSON_Delete(js);
    }
    return v;
}
bool has_log(const std::string &out, const std::string &topic, const std::string &needle) {
    return wait_until([&] {
        for (const std::string &t : logs_on(out, topic))
            if (t.find(needle) != std::string::npos) return true;
        return false;
    });
}

// Derives the password from the security key so the test can search the logs for it: the MD5
// digest as lowercase hex, of which the middle 16 characters are kept. For the key "abc" the hex
// is 900150983cd24fb0d6963f7d28e17f72 and the result 3cd24fb0d6963f7d.
std::string broker_password(const std::string &sec_key) {
    uint8_t d[16];
    uni_md5_ctx ctx;
    uni_md5_init(&ctx);
    uni_md5_update(&ctx, reinterpret_cast<const uint8_t *>(sec_key.data()), static_cast<uint32_t>(sec_key.size()));
    uni_md5_final(&ctx, d);
    // 32 hex digits and the terminator that the last snprintf writes at index 32.
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex + 8, 16);
}

TEST(LogCloud, FailureTextsRequestsAndStreamsThroughTheEmulator) {
    kova_test::TempBoardRoot root;
    Emulator emu(kUuid, kAuth, "log");
    g_emu = &emu;
    ASSERT_TRUE(emu.start());
    g_ca_pem = slurp(emu.act().ca);
    const Activation &a = emu.act();

    ASSERT_EQ(uni_log_init(LOG_LEVEL_DEBUG, 1024, uni_log_output), 0);
    ASSERT_EQ(cmmod_init(), 0);
    open_store(root, kDbKey);
    bind_station(Trust::kTlsCache);
    // A fatal failure inside a helper returns from that helper alone, so the test has to stop
    // itself here.
    if (::testing::Test::HasFatalFailure()) return;
    gw_cntl *gw = get_gw_cntl();
    // Set before MQTT starts, or the change to online could be missed and mqtt_is would wait in
    // vain.
    gw->nw_stat_cb = on_status;
    ASSERT_EQ(log_serv_init(nullptr, "/DeviceInfo/kova/"), 0);

    const std::string watch_out = emu.dir() + "/logs.out";
    const std::string ready = emu.dir() + "/logs.ready";
    Child watch({kPy, "-B", kEmu, "--state", emu.state(), "watch", a.dev_id, "--logs", "--timeout", "200",
                 "--ready-file", ready},
                watch_out);
    // The watch must be ready before the station connects and publishes, as it might not see a
    // text sent earlier.
    ASSERT_TRUE(wait_until([&] { return ::access(ready.c_str(), F_OK) == 0; }, 60000));
    ASSERT_EQ(mqc_app_init(nullptr), 0);
    ASSERT_TRUE(mqtt_is(GNS_MQTT_ONLINE));

    // A failure of a log sequence reaches the cloud at once.
    log_seq *ls = nullptr;
    // The sequence gets the log service's handler as its error callback; that is the link from the
    // failing step below to the cloud.
    ASSERT_EQ(create_log_seq("cloud_storage", log_serv_handle_err_log_seq_cb, &ls), 0);
    log_seq_rec step{};
    step.seq = 1;
    ASSERT_EQ(insert_log_seq(ls, &step), 0);
    // The step before carried no value and this one carries an integer, which gives the two forms
    // in the expected text: "1" alone and "2:-2002".
    log_seq_rec fail{};
    fail.seq = 2;
    fail.type = LS_TP_INT;
    fail.val.i = -2002;
    ASSERT_EQ(insert_error_log_seq(ls, &fail), 0);
    EXPECT_TRUE(has_log(watch_out, "log/log_seq/" + a.dev_id, "cloud_storage | 30.01 | ")) << slurp(watch_out);
    EXPECT_TRUE(has_log(watch_out, "log/log_seq/" + a.dev_id, "erc:0 | [1 | 2:-2002]")) << slurp(watch_out);
    delete_log_seq(ls);

    // Protocol 55 from the cloud: a real-time log, then the local level.
    const uint32_t now = uni_time_get_posix();
    int st = 0;
    std::string out = emu.emu("send " + a.dev_id + " 55 '{\"reqType\":\"mqttRLog\",\"data\":{\"ts\":" +
                                  std::to_string(now + 120) + "}}'",
                              &st);
    ASSERT_EQ(st, 0) << out;
    // The command returning does not mean the station has acted on the request, so the line is
    // printed anew on each try until one comes back through the cloud.
    EXPECT_TRUE(wait_until([&] {
        uni_log_print_raw("realtime line %s", "one");
        for (const std::string &t : logs_on(watch_out, "log/realtime/" + a.dev_id))
            if (t == "realtime line one") return true;
        return false;
    })) << slurp(watch_out);
    uint32_t level = 0;
    uni_log_get_level(&level);
    // Confirms the level is not 5 yet; otherwise the wait after the next request would pass
    // without the request having any effect.
    ASSERT_EQ(level, 4u);
    out = emu.emu("send " + a.dev_id + " 55 '{\"reqType\":\"localLog\",\"data\":{\"level\":5,\"ts\":" +
                      std::to_string(now + 120) + "}}'",
                  &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_TRUE(wait_until([&] {
        uni_log_get_level(&level);
        return level == 5;
    }));

    // The LAN log to a loopback listener, and the log file, through a new
    // MQTT connection: neither holds the keys or the broker password.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t sl = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &sl);
    // A tenth of a second, so that recv returns when nothing arrives: the polling below goes on,
    // and the later drain loop can end.
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    out = emu.emu("send " + a.dev_id + " 55 '{\"reqType\":\"lanLog\",\"data\":{\"port\":" +
                      std::to_string(ntohs(sa.sin_port)) + ",\"ts\":" + std::to_string(now + 120) + "}}'",
                  &st);
    ASSERT_EQ(st, 0) << out;
    std::string lan;
    char buf[2048];
    // Waits until the listener really receives the log. Without this the search for secrets could
    // pass on an empty text.
    ASSERT_TRUE(wait_until([&] {
        uni_log_print_raw("lan probe");
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) lan.append(buf, static_cast<size_t>(n));
        return lan.find("lan probe") != std::string::npos;
    }));
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // The file and the LAN listener are both in place before the connection is dropped, so the
    // whole new connection is captured at level 5.
    ASSERT_EQ(uni_log_set_file(file), 0);
    mqc_test_release();
    ASSERT_EQ(mqc_app_init(nullptr), 0);
    ASSERT_TRUE(mqtt_is(GNS_MQTT_ONLINE));
    // Collects what is queued and stops after a tenth of a second without a datagram.
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        lan.append(buf, static_cast<size_t>(n));
    }
    // The log output is removed before the file is read and closed, since the test owns the file.
    uni_log_del_output(USR_OUTPUT_NAME);
    std::fflush(file);
    std::rewind(file);
    std::string lines;
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) lines.append(buf, n);
    std::fclose(file);
    ::close(fd);
    // Shows that the detailed connection lines are there to be searched; finding no secret in a
    // quiet log would prove little.
    EXPECT_NE(lines.find("Trace"), std::string::npos) << "the connection was logged at level 5";
    for (const std::string &secret : {a.sec_key, a.local_key, broker_password(a.sec_key)}) {
        // An empty string is found at position 0 of any text, so a missing key would otherwise be
        // reported as a leak.
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(lan.find(secret), std::string::npos) << "LAN log holds a secret";
        EXPECT_EQ(lines.find(secret), std::string::npos) << "log lines hold a secret";
    }

    // The log level and callbacks are process-wide, so they are put back for later tests. MQTT is
    // released while the emulator still runs, and g_emu is cleared because emu is local to this
    // test.
    log_serv_reset_for_test();
    uni_log_set_level(4);
    mqc_test_release();
    kova_tls_set_ca_cache(nullptr, nullptr);
    gw->nw_stat_cb = nullptr;
    watch.stop();
    g_emu = nullptr;
    emu.stop();
}

}  // namespace
