// The context with its threads: start and stop, clamped options, the
// worker's wake-up, waiting calls answered through the result list.
#include <cjson/cJSON.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kova_p2p_ctx.h"
#include "kova_p2p_lock.h"
#include "kova_p2p_log.h"
#include "kova_p2p_rtc.h"
#include "test_threads.h"

namespace {

std::mutex g_mu;
std::vector<std::string> g_logs, g_signals;

int log_cb(const char *json, int len) {
    std::lock_guard<std::mutex> l(g_mu);
    g_logs.emplace_back(json, (size_t)len);
    return 0;
}
int sig_cb(const char *to, const char *json, int len) {
    std::lock_guard<std::mutex> l(g_mu);
    g_signals.push_back(std::string(to) + "|" + std::string(json, (size_t)len));
    return 0;
}

kova_p2p_rtc_options_t options() {
    kova_p2p_rtc_options_t o{};
    snprintf(o.local_id, sizeof o.local_id, "dev1");
    o.cb.log = log_cb;
    o.cb.signaling = sig_cb;
    o.max_channel_number = 4;
    o.max_session_number = 4;
    uint32_t snd[4] = {4096, 132422, 132422, 132422}, rcv[4] = {4096, 1024, 32768, 1024};
    for (int i = 0; i < 4; ++i) {
        o.max_send_buffer_size[i] = snd[i];
        o.max_recv_buffer_size[i] = rcv[i];
    }
    o.video_bitrate_kbps = 1000;
    return o;
}

int count_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

template <typename F>
auto within(int ms, F f) {
    auto fut = std::async(std::launch::async, f);
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(ms)), std::future_status::ready);
    return fut.get();
}

TEST(P2pCtx, ClampTable) {
    kova_p2p_rtc_options_t o = options();
    ctx_clamp_options(&o);
    const uint32_t snd[8] = {51200, 512000, 132422, 512000, 0, 0, 0, 0};
    const uint32_t rcv[8] = {51200, 512000, 51200, 512000, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(o.max_send_buffer_size[i], snd[i]) << i;
        EXPECT_EQ(o.max_recv_buffer_size[i], rcv[i]) << i;
    }
    struct Row {
        uint32_t ch, sess, kbps, big;
        uint32_t ch2, sess2, kbps2, big2;
    } rows[] = {{12, 5000, 100, 900000, 8, 1024, 600, 819200}, {8, 1024, 5000, 819200, 8, 1024, 4000, 819200},
                {0, 0, 600, 1, 0, 0, 600, 0},                    {1, 1, 4000, 1, 1, 1, 4000, 51200}};
    for (auto &r : rows) {
        kova_p2p_rtc_options_t x{};
        x.max_channel_number = r.ch;
        x.max_session_number = r.sess;
        x.video_bitrate_kbps = r.kbps;
        x.max_send_buffer_size[0] = r.big;
        ctx_clamp_options(&x);
        EXPECT_EQ(x.max_channel_number, r.ch2);
        EXPECT_EQ(x.max_session_number, r.sess2);
        EXPECT_EQ(x.video_bitrate_kbps, r.kbps2);
        EXPECT_EQ(x.max_send_buffer_size[0], r.big2);
    }
}

TEST(P2pCtx, CallsBeforeInitAndAfterDeinit) {
    EXPECT_EQ(kova_p2p_rtc_get_api_version(), 0xF4030301u);
    EXPECT_EQ(kova_p2p_rtc_get_skill(), 3);
    for (int round = 0; round < 2; ++round) {
        char buf[8];
        int len = 8;
        kova_p2p_rtc_session_info_t info;
        kova_p2p_rtc_frame_t f{};
        EXPECT_FALSE(kova_p2p_rtc_is_inited());
        EXPECT_EQ(kova_p2p_rtc_connect("r", "{}", 2, "t", 0, 1000), -1);
        EXPECT_EQ(kova_p2p_rtc_listen(), -1);
        EXPECT_EQ(kova_p2p_rtc_break_listen(), -1);
        EXPECT_EQ(kova_p2p_rtc_break_connect(), -1);
        EXPECT_EQ(kova_p2p_rtc_close(1, 0), -1);
        EXPECT_EQ(kova_p2p_rtc_set_signaling(0, "{}", 2), -1);
        EXPECT_EQ(kova_p2p_rtc_set_signaling_v2(0, "{}", 2, "u"), -1);
        EXPECT_EQ(kova_p2p_rtc_get_signaling_user_string(0, "{}", 2, buf, 8), -1);
        EXPECT_EQ(kova_p2p_rtc_reset_local_id("x"), -1);
        EXPECT_EQ(kova_p2p_rtc_set_remote_online("x"), -1);
        EXPECT_EQ(kova_p2p_rtc_get_session_info(1, &info), -1);
        EXPECT_EQ(kova_p2p_rtc_check_session(1), -1);
        EXPECT_EQ(kova_p2p_rtc_send(1, 0, "x", 1, 0), -1);
        EXPECT_EQ(kova_p2p_rtc_send_reserved_channel(1, "x", 1, 0), -1);
        EXPECT_EQ(kova_p2p_rtc_recv(1, 0, buf, &len, 0), -1);
        EXPECT_EQ(kova_p2p_rtc_recv_reserved_channel(1, buf, &len, 0), -1);
        EXPECT_EQ(kova_p2p_rtc_check_buffer(1, 0, nullptr, nullptr), -1);
        EXPECT_EQ(kova_p2p_rtc_check_send_pending(1, 0), -1);
        EXPECT_EQ(kova_p2p_rtc_push_frame(1, &f), -1);
        EXPECT_EQ(kova_p2p_rtc_recv_frame(1, &f), -1);
        EXPECT_EQ(kova_p2p_rtc_deinit(), 0);
        kova_p2p_rtc_options_t o = options();
        ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
        EXPECT_EQ(kova_p2p_rtc_init(&o), 0);
        EXPECT_TRUE(kova_p2p_rtc_is_inited());
        EXPECT_EQ(kova_p2p_rtc_deinit(), 0);
    }
}

TEST(P2pCtx, UnknownHandlesAndPostingCalls) {
    kova_p2p_rtc_options_t o = options();
    ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
    char buf[8];
    int len = 8;
    kova_p2p_rtc_session_info_t info;
    kova_p2p_rtc_frame_t f{};
    EXPECT_EQ(kova_p2p_rtc_get_session_info(77, &info), -EAGAIN);
    EXPECT_EQ(kova_p2p_rtc_check_session(77), -EAGAIN);
    EXPECT_EQ(kova_p2p_rtc_send(77, 0, "x", 1, 0), -EAGAIN);
    EXPECT_EQ(kova_p2p_rtc_recv(77, 0, buf, &len, 0), -EAGAIN);
    EXPECT_EQ(kova_p2p_rtc_check_buffer(77, 0, nullptr, nullptr), -EAGAIN);
    EXPECT_EQ(kova_p2p_rtc_check_send_pending(77, 0), -EAGAIN);
    EXPECT_EQ(kova_p2p_rtc_push_frame(77, &f), -EAGAIN);
    EXPECT_EQ(kova_p2p_rtc_recv_frame(77, &f), -EAGAIN);
    EXPECT_EQ(kova_p2p_rtc_close(77, 3), 0);
    EXPECT_EQ(kova_p2p_rtc_set_remote_online("pho\"ne"), 0);
    EXPECT_EQ(kova_p2p_rtc_set_signaling(0, "not json", 8), 0);
    EXPECT_EQ(kova_p2p_rtc_set_signaling(0, "{\"header\":{\"type\":\"answer\"}}", 28), 0);
    EXPECT_EQ(kova_p2p_rtc_get_signaling_user_string(0, "{}", 2, buf, 8), 0);
    EXPECT_STREQ(buf, "");
    const std::string sig = "{\"header\":{\"sessionid\":\"S9\",\"from\":\"a\",\"type\":\"offer\"},\"msg\":{}}";
    EXPECT_EQ(kova_p2p_rtc_set_signaling_v2(0, sig.data(), (int)sig.size(), "user-7"), 0);
    char us[32];
    EXPECT_EQ(kova_p2p_rtc_get_signaling_user_string(0, sig.data(), (int)sig.size(), us, sizeof us), 0);
    EXPECT_STREQ(us, "user-7");
    EXPECT_EQ(kova_p2p_rtc_get_signaling_user_string(0, "not json", 8, us, sizeof us), 0);
    EXPECT_STREQ(us, "");
    // The async thread hands the version text to the log callback.
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        {
            std::lock_guard<std::mutex> l(g_mu);
            for (auto &s : g_logs) seen |= s.find("kova_p2p_sdk_v3.3.1, Nov 20 2020 16:00:00") != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(kova_p2p_rtc_deinit(), 0);
}

TEST(P2pCtx, ListenBreakAnswersOneListenerEach) {
    kova_p2p_rtc_options_t o = options();
    ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
    for (int i = 0; i < 2; ++i) {
        auto f = std::async(std::launch::async, [] { return kova_p2p_rtc_listen(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(kova_p2p_rtc_break_listen(), 0);
        ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(f.get(), -EBUSY);
    }
    EXPECT_EQ(kova_p2p_rtc_deinit(), 0);
}

TEST(P2pCtx, ConnectAnswersOnRejectionTimeoutAndBreak) {
    kova_p2p_rtc_options_t o = options();
    ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
    EXPECT_EQ(kova_p2p_rtc_connect("r", "[]", 2, "t", 0, 1000), -EIO);
    for (int lan : {-1, 2, INT_MIN, INT_MAX})
        EXPECT_EQ(kova_p2p_rtc_connect("r", "{\"ices\":[]}", 11, "t", lan, 1000), -EINVAL) << lan;
    EXPECT_EQ(within(5000, [] { return kova_p2p_rtc_connect("r", "{}", 2, "t", 0, 1000); }), -ESRCH);
    // A token far larger than 8 KiB is carried whole to the worker.
    std::string servers = "[";
    for (int i = 0; i < 400; ++i) servers += std::string(i ? "," : "") + "{\"urls\":\"stun:192.0.2.1:" + std::to_string(3000 + i) + "\"}";
    servers += "]";
    std::string tok = "{\"ices\":" + servers + "}";
    ASSERT_GT(tok.size(), 8192u);
    // A list longer than a session keeps leaves it no transport: it fails at once.
    EXPECT_EQ(within(10000, [&] { return kova_p2p_rtc_connect("phone", tok.data(), (int)tok.size(), "t", 0, 200); }),
              -ESRCH);
    // The failed session said "disconnect" over MQTT to its peer.
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        {
            std::lock_guard<std::mutex> l(g_mu);
            for (auto &s : g_signals) seen |= s.rfind("phone|", 0) == 0 && s.find("\"close_reason\":10") != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    auto f = std::async(std::launch::async, [] { return kova_p2p_rtc_connect("r", "{\"ices\":[]}", 11, "t", 0, 30000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(kova_p2p_rtc_break_connect(), 0);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), -ESRCH);
    EXPECT_EQ(kova_p2p_rtc_deinit(), 0);
}

// Breaks the connect in progress right after the first line the transport
// logs, once the connect began, that holds a given text: in the thread that
// wrote the line, so the break lands at that very point of the connect's
// path, whatever the machine's load. Installed as the transport's log file
// and lock until the transport is gone.
class BreakAtLine {
public:
    static BreakAtLine &get() {
        static BreakAtLine b;
        return b;
    }
    void install() {
        cookie_io_functions_t io{};
        io.write = [](void *, const char *buf, size_t n) -> ssize_t {
            get().line_.append(buf, n);  // under mu_: between the lock's two calls
            return (ssize_t)n;
        };
        fp_ = fopencookie(nullptr, "w", io);
        kova_p2p_log_set_quiet(1);
        kova_p2p_log_set_lock(lock, nullptr);
        kova_p2p_log_set_fp(fp_);
    }
    // Only once no thread of the transport is left.
    void remove() {
        kova_p2p_log_set_fp(nullptr);
        kova_p2p_log_set_lock(nullptr, nullptr);
        kova_p2p_log_set_quiet(0);
        fclose(fp_);
    }
    void arm(const char *at) {
        std::lock_guard<std::recursive_mutex> l(mu_);
        at_ = at;
        begun_ = fired_ = false;
    }
    bool fired() {
        std::lock_guard<std::recursive_mutex> l(mu_);
        return fired_;
    }

private:
    static void lock(void *, int on) {
        BreakAtLine &b = get();
        if (on) {
            b.mu_.lock();
            return;
        }
        bool now = false;
        if (b.line_.find("try connect to") != std::string::npos) b.begun_ = true;
        if (b.begun_ && !b.fired_ && !b.at_.empty() && b.line_.find(b.at_) != std::string::npos) now = b.fired_ = true;
        b.line_.clear();
        b.mu_.unlock();
        if (now) kova_p2p_rtc_break_connect();
    }
    FILE *fp_ = nullptr;
    std::recursive_mutex mu_;
    std::string line_, at_;
    bool begun_ = false, fired_ = false;
};

// A break asked for at any point of a connect's path, from the call's start
// to its session's handshake, ends it at once.
TEST(P2pCtx, ConnectBrokenAtEveryPointReturnsAtOnce) {
    kova_p2p_rtc_options_t o = options();
    BreakAtLine &b = BreakAtLine::get();
    b.install();
    ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
    const char *points[] = {
        "try connect to",             // the calling thread, before its message is posted
        "process control connect\n",  // the worker, before the session is made
        "create ice session",         // the session's first step
        "system has ipv4",            // its transports being made
        "CANDIDATE -> CHECK",         // its candidates gathered
    };
    for (int round = 0; round < 5; ++round) {
        for (const char *at : points) {
            b.arm(at);
            int r = within(5000, [] { return kova_p2p_rtc_connect("r", "{\"ices\":[]}", 11, "t", 0, 30000); });
            EXPECT_EQ(r, -ESRCH) << at;
            EXPECT_TRUE(b.fired()) << at;
        }
    }
    EXPECT_EQ(kova_p2p_rtc_deinit(), 0);
    b.remove();
}

// A connect the worker could never answer returns an error at once: a
// session id longer than the 63 characters a result keeps, and a connect
// message longer than the worker's queue takes.
TEST(P2pCtx, ConnectsThatCannotBeAnsweredFailAtOnce) {
    kova_p2p_rtc_options_t o = options();
    ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
    auto token = [](const std::string &sid, size_t servers) {
        std::string t = "{\"session\":{\"uid\":\"u\",\"devId\":\"d\",\"sessionId\":\"" + sid +
                        "\",\"iceUfrag\":\"uf\",\"icePassword\":\"pw\",\"aesKey\":"
                        "\"000102030405060708090a0b0c0d0e0f\"},\"ices\":[";
        for (size_t i = 0; i < servers; ++i)
            t += std::string(i ? "," : "") + "{\"urls\":\"stun:192.0.2.1:" + std::to_string(1000 + i % 60000) + "\"}";
        return t + "]}";
    };
    struct Row {
        const char *name;
        std::string tok;
    } rows[] = {
        {"session id of 64", token(std::string(64, 's'), 1)},
        {"session id of 200", token(std::string(200, 's'), 1)},
        {"connect text over the queue's cap", token("sid-big", 7000)},
    };
    for (const Row &r : rows) {
        auto f = std::async(std::launch::async,
                            [&] { return kova_p2p_rtc_connect("phone", r.tok.data(), (int)r.tok.size(), "t", 0, 1000); });
        bool ready = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(ready) << r.name;
        if (!ready) {
            kova_p2p_rtc_deinit();  // releases the waiting call
            f.get();
            ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
            continue;
        }
        EXPECT_LT(f.get(), 0) << r.name;
    }
    // A session id of 63 characters still connects (and fails on its empty
    // server list).
    std::string ok = token(std::string(63, 's'), 0);
    EXPECT_EQ(within(10000, [&] { return kova_p2p_rtc_connect("phone", ok.data(), (int)ok.size(), "t", 0, 1000); }),
              -ESRCH);
    EXPECT_EQ(kova_p2p_rtc_deinit(), 0);
}

// Connection logs of any length reach the log callback whole: one shorter
// than the callback takes goes as it is, a longer one in numbered parts that
// join to the text, each shorter than the callback takes. The debug log
// reaches it too.
TEST(P2pCtx, LongLogsReachTheCallbackInPartsAndNothingIsLost) {
    kova_p2p_rtc_options_t o = options();
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_logs.clear();
    }
    ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
    kova_p2p_rtc_ctx_t *ctx = ctx_acquire();
    ASSERT_NE(ctx, nullptr);
    auto log_of = [](size_t len, char tag) {
        std::string t = "{\"type\":\"connection\",\"tag\":\"";
        t += tag;
        t += "\",\"candidates\":\"";
        // Two-byte UTF-8 characters, so that a cut could split one.
        while (t.size() + 4 < len) t += (t.size() % 7) ? "a" : "\xc3\xa9";
        while (t.size() + 2 < len) t += "b";
        return t + "\"}";
    };
    // The longest text the callback takes, one byte more, past the 8 KiB
    // the async thread once dropped, and a log with some hundred candidates.
    std::vector<std::string> sent = {log_of(5119, 'a'), log_of(5120, 'b'), log_of(9000, 'c'), log_of(60000, 'd')};
    for (const std::string &t : sent) ASSERT_GT(kova_p2p_msg_queue_put(ctx->async_q, TOPIC_LOG, t.data(), (uint32_t)t.size()), 0);
    ASSERT_EQ(kova_p2p_debug_log(ctx), 0);
    ctx_leave(ctx);
    auto got_all = [&] {
        std::lock_guard<std::mutex> l(g_mu);
        return std::any_of(g_logs.begin(), g_logs.end(),
                           [](const std::string &x) { return x.find("\"debug_log\"") != std::string::npos; });
    };
    for (int i = 0; i < 500 && !got_all(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(got_all());
    std::vector<std::string> logs;
    {
        std::lock_guard<std::mutex> l(g_mu);
        logs = g_logs;
    }
    EXPECT_EQ(kova_p2p_rtc_deinit(), 0);
    // Rejoin: texts without a part head stand alone; parts join in order.
    std::vector<std::string> joined;
    std::string current;
    for (const std::string &x : logs) {
        EXPECT_LT(x.size(), 5120u);
        unsigned i = 0, n = 0;
        int used = 0;
        if (sscanf(x.c_str(), "[part %u/%u] %n", &i, &n, &used) == 2 && used > 0) {
            EXPECT_GE(n, 2u);
            current += x.substr((size_t)used);
            if (i == n) {
                joined.push_back(current);
                current.clear();
            }
        } else {
            joined.push_back(x);
        }
    }
    for (const std::string &t : sent) EXPECT_EQ(std::count(joined.begin(), joined.end(), t), 1) << t.size();
    for (const std::string &x : joined) {
        cJSON *j = cJSON_Parse(x.c_str());
        EXPECT_NE(j, nullptr) << x.substr(0, 80);
        cJSON_Delete(j);
    }
    bool debug_seen = false;
    for (const std::string &x : joined) {
        if (x.find("debug_log") == std::string::npos) continue;
        debug_seen = true;
        cJSON *j = cJSON_Parse(x.c_str());
        cJSON *t = cJSON_GetObjectItem(j, "time");
        ASSERT_TRUE(cJSON_IsString(t));
        unsigned hh, mm, ss;
        unsigned long ns;
        EXPECT_EQ(sscanf(t->valuestring, "%2u:%2u:%2u.%9lu", &hh, &mm, &ss, &ns), 4) << t->valuestring;
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(j, "error")), "err occur");
        cJSON_Delete(j);
    }
    EXPECT_TRUE(debug_seen);
}

// A session's key-frame requests reach the installed callback from the
// transport's async task, in order and with their handles, not on the
// thread that asked (the worker's stream pass goes on meanwhile).
TEST(P2pCtx, KeyFrameRequestsReachTheCallbackFromTheAsyncTask) {
    static std::mutex mu;
    static std::vector<std::pair<int, std::thread::id>> got;
    {
        std::lock_guard<std::mutex> l(mu);
        got.clear();
    }
    kova_p2p_rtc_set_key_frame_cb([](int handle) {
        std::lock_guard<std::mutex> l(mu);
        got.emplace_back(handle, std::this_thread::get_id());
    });
    kova_p2p_rtc_options_t o = options();
    ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
    kova_p2p_rtc_ctx_t *ctx = ctx_acquire();
    ASSERT_NE(ctx, nullptr);
    ctx_post_key_frame_request(ctx, 7);
    ctx_post_key_frame_request(ctx, 9);
    ctx_leave(ctx);
    auto count = [] {
        std::lock_guard<std::mutex> l(mu);
        return got.size();
    };
    for (int i = 0; i < 500 && count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(kova_p2p_rtc_deinit(), 0);
    kova_p2p_rtc_set_key_frame_cb(nullptr);
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 7);
    EXPECT_EQ(got[1].first, 9);
    for (auto &g : got) EXPECT_NE(g.second, std::this_thread::get_id());
}

TEST(P2pCtx, DeinitReleasesBlockedCallersAndCyclesCleanly) {
    kova_p2p_rtc_options_t o = options();
    ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
    ASSERT_EQ(kova_p2p_rtc_deinit(), 0);
    int fds = count_fds();
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
        if (i % 6 == 0) {
            auto l = std::async(std::launch::async, [] { return kova_p2p_rtc_listen(); });
            auto c = std::async(std::launch::async,
                                [] { return kova_p2p_rtc_connect("r", "{\"ices\":[]}", 11, "t", 0, 30000); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(kova_p2p_rtc_deinit(), 0);
            ASSERT_EQ(l.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            EXPECT_EQ(l.get(), -1);
            ASSERT_EQ(c.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            EXPECT_EQ(c.get(), -1);
        } else {
            EXPECT_EQ(kova_p2p_rtc_deinit(), 0);
        }
    }
    EXPECT_EQ(count_fds(), fds);
}

// A connect that got in just before deinit, whose message finds the
// worker's queue already closed, is released as a waiting one is.
TEST(P2pCtx, AConnectRacingDeinitPastItsStartIsReleased) {
    kova_p2p_rtc_options_t o = options();
    ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
    kova_p2p_rtc_ctx_t *ctx = ctx_acquire();
    ASSERT_NE(ctx, nullptr);
    // what deinit has done by then: stopping, the queues closed
    ctx->stopping = 1;
    kova_p2p_msg_queue_close(ctx->worker_q);
    ctx_leave(ctx);
    EXPECT_EQ(kova_p2p_rtc_connect("r", "{\"ices\":[]}", 11, "t", 0, 30000), -1);
    EXPECT_EQ(kova_p2p_rtc_deinit(), 0);
}

TEST(P2pCtx, CallFromACallbackDuringDeinitFindsTheTransportGone) {
    static std::atomic<int> entered{0}, release{0}, result{0};
    entered = 0;
    release = 0;
    result = 0;
    kova_p2p_rtc_options_t o = options();
    o.cb.signaling = [](const char *, const char *, int) {
        entered = 1;
        for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // deinit is joining this very thread now
        result = kova_p2p_rtc_close(1, 0);
        return 0;
    };
    ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
    kova_p2p_rtc_ctx_t *ctx = ctx_acquire();
    ASSERT_NE(ctx, nullptr);
    const char text[] = "{\"header\":{\"to\":\"p1\"}}";
    EXPECT_EQ(ctx_post_signaling_out(ctx, text, 1), 0);
    ctx_leave(ctx);
    for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(entered.load(), 1);
    auto d = std::async(std::launch::async, [] { return kova_p2p_rtc_deinit(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release = 1;
    ASSERT_EQ(d.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(d.get(), 0);
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(kova_p2p_rtc_is_inited(), 0);
}

std::atomic<int> g_failed_unlinked{0}, g_session_transports_destroyed{0};

/* The failure handler, which also gives the session a transport whose
 * destruction shows that the session itself was destroyed. */
int failing_with_witness(rtc_session_t *s) {
    if (!s->entered) {
        auto *t = static_cast<rtc_transport_t *>(kova_p2p_zmalloc(sizeof(rtc_transport_t)));
        t->destroy = [](rtc_transport_t *x) {
            g_session_transports_destroyed++;
            kova_p2p_free(x);
        };
        rtc_session_attach_transport(s, RTC_TRANSPORT_TCP, t);
    }
    int r = rtc_session_state_failed(s);
    if (s->local_close == 2) g_failed_unlinked = 1;
    return r;
}

// A caller holds a session while it is closed and fails; deinit stops the
// worker before the session's timer could free it, and the caller lets go
// only then. Deinit still destroys the session.
TEST(P2pCtx, DeinitWhileASessionFailsDestroysIt) {
    g_failed_unlinked = 0;
    g_session_transports_destroyed = 0;
    rtc_session_set_state_handler(FAILED, failing_with_witness);
    kova_p2p_rtc_options_t o = options();
    ASSERT_EQ(kova_p2p_rtc_init(&o), 0);
    auto c = std::async(std::launch::async,
                        [] { return kova_p2p_rtc_connect("r", "{\"ices\":[]}", 11, "t", 0, 30000); });
    kova_p2p_rtc_ctx_t *ctx = ctx_acquire();
    ASSERT_NE(ctx, nullptr);
    rtc_session_t *held = nullptr;
    for (int i = 0; i < 500 && !held; ++i) {
        int handle = 0;
        {
            kova_p2p::Lock l(&ctx->sessions_mutex);
            if (!kova_p2p_link_empty(&ctx->sessions))
                handle = KOVA_P2P_CONTAINER(ctx->sessions.next, rtc_session_t, link)->handle;
        }
        if (handle) held = rtc_session_find_by_handle(ctx, handle);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(kova_p2p_rtc_close(held->handle, 0), 0);
    for (int i = 0; i < 500 && !g_failed_unlinked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_failed_unlinked.load(), 1);
    ASSERT_EQ(c.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(c.get(), -ESRCH);
    auto d = std::async(std::launch::async, [] { return kova_p2p_rtc_deinit(); });
    // Deinit has joined the worker, and waits for this caller.
    for (int i = 0; i < 500 && kova_test::thread_named("kova_p2p") > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(kova_test::thread_named("kova_p2p"), -1);
    EXPECT_EQ(g_session_transports_destroyed.load(), 0);
    rtc_session_release(held);
    ctx_leave(ctx);
    ASSERT_EQ(d.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(d.get(), 0);
    EXPECT_EQ(g_session_transports_destroyed.load(), 1);
    rtc_session_set_state_handler(FAILED, nullptr);
}

TEST(P2pCtx, WorkerWakesOnItsLoopbackSocket) {
    kova_p2p_rtc_options_t o = options();
    kova_p2p_rtc_ctx_t *ctx = ctx_new(&o);
    ASSERT_NE(ctx, nullptr);
    ctx_worker_pass(ctx, UV_RUN_NOWAIT);  // binds the pipe
    ASSERT_NE(ctx->pipe_addr.sin_port, 0);
    EXPECT_EQ(ntohl(ctx->pipe_addr.sin_addr.s_addr), 0x7F000001u);
    uv_timer_stop(ctx->loop_timer);  // only the wake-up can end the next run
    std::thread poster([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const char *msg = "{\"cmd\":\"listen_break\",\"args\":{}}";
        ctx_post_control_msg(ctx, msg, (int)strlen(msg) + 1);
    });
    within(5000, [ctx] {
        ctx_worker_pass(ctx, UV_RUN_ONCE);  // returns once the datagram arrived
        return 0;
    });
    poster.join();
    EXPECT_EQ(ctx->wakeups, 1u);
    ctx_worker_pass(ctx, UV_RUN_NOWAIT);  // drains the queue
    ASSERT_FALSE(kova_p2p_link_empty(&ctx->results));
    // A broken pipe is rebuilt on the next pass.
    ctx->pipe_broken = 1;
    uint16_t old = ctx->pipe_addr.sin_port;
    ctx_worker_pass(ctx, UV_RUN_NOWAIT);
    EXPECT_EQ(ctx->pipe_broken.load(), 0u);
    (void)old;
    ctx_post_control_msg(ctx, "x", 1);
    ctx_worker_pass(ctx, UV_RUN_NOWAIT);
    ctx_free(ctx);
}

TEST(P2pCtx, SignallingOutDelivery) {
    kova_p2p_rtc_options_t o = options();
    static std::vector<std::string> moto, lan;
    o.cb.moto_signaling = [](const char *id, const char *json, int len) {
        moto.push_back(std::string(id) + "|" + std::string(json, (size_t)len));
        return 0;
    };
    o.cb.lan_signaling = [](const char *to, const char *json, int len) {
        lan.push_back(std::string(to) + "|" + std::string(json, (size_t)len));
        return 0;
    };
    kova_p2p_rtc_ctx_t *ctx = ctx_new(&o);
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_signals.clear();
    }
    ctx_dispatch_signaling_out(ctx, "{\"header\":{\"to\":\"p1\",\"moto_id\":\"m7\"}}", 1);
    ctx_dispatch_signaling_out(ctx, "{\"header\":{\"to\":\"p1\",\"path\":\"x\"}}", 1);
    ctx_dispatch_signaling_out(ctx, "{\"header\":{\"to\":\"p2\"}}", 2);
    ctx_dispatch_signaling_out(ctx, "{\"header\":{\"to\":\"\"}}", 2);
    EXPECT_EQ(ctx_dispatch_signaling_out(ctx, "[]", 1), -1);
    ASSERT_EQ(moto.size(), 1u);
    EXPECT_EQ(moto[0], "m7|{\"header\":{\"to\":\"p1\",\"moto_id\":\"m7\",\"path\":\"mqtt\"}}");
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_EQ(lan[0], "p2|{\"header\":{\"to\":\"p2\",\"path\":\"lan\"}}");
    {
        std::lock_guard<std::mutex> l(g_mu);
        ASSERT_EQ(g_signals.size(), 1u);
        EXPECT_EQ(g_signals[0], "p1|{\"header\":{\"to\":\"p1\",\"path\":\"mqtt\"}}");
    }
    EXPECT_EQ(ctx_post_signaling_out(ctx, "{}", 4), -1);
    ctx_free(ctx);
}

}  // namespace
