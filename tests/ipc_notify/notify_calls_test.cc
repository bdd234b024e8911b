// The notification calls over a scripted backend: throttle on a replaced
// clock, retries and outcomes, size limits, the error trail of the "notify"
// sequence, the configuration cache and concurrent callers.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <filesystem>
#include <map>
#include <vector>

#include "kova_ipc_notify.h"
#include "notification.h"
#include "notification_test_hooks.h"
#include "notify_backend.h"
#include "board/board.h"
#include "test_board.h"
#include "test_log.h"
#include "test_process.h"
#include "uni_time.h"
#include "uni_time_test_hooks.h"

namespace {

constexpr uint32_t kStart = 1700000000u;
// The longest a ring waits for the time, in seconds.
constexpr uint32_t kRingWaitS = 60;

struct Put {
    std::string name, content_type, data;
};
struct Dp {
    uint8_t id;
    std::string text;
    bool timed;
    std::string time;  // the event time sent with it
};

// The scripted lower layers. Results are taken from the front of each
// script; an empty script succeeds.
struct Fake {
    std::mutex mu;
    notify_storage st{};
    int config_reads = 0;
    std::deque<int> put_script, dp_script, bell_script, config_script;
    uint32_t config_time = 0;  // the time the configuration's answer carries (0: none)
    // The cloud's API away until this monotonic time (0: never away); its
    // answers then carry cloud_time_at_mono0 plus the monotonic seconds.
    uint64_t api_back_ms = 0;
    uint32_t cloud_time_at_mono0 = 0;
    // The next configuration request hangs until hang_open (a cloud that
    // takes the request and does not answer).
    std::atomic<bool> hang_next{false};
    std::mutex hang_mu;
    std::condition_variable hang_cv;
    bool hanging = false, hang_open = false;
    std::vector<Put> puts;
    std::vector<Dp> dps;
    std::vector<std::string> order;  // "bell", "put", "dp"
    std::vector<std::string> bells;
    std::vector<uint32_t> bell_times;
    std::atomic<int> active{0};
    std::atomic<bool> overlap{false};
    // Storage that answers nothing: a put waits until this is cleared.
    std::atomic<bool> put_stalled{false};
    std::atomic<int> puts_stalled{0};
    // An announcement of this time waits at the gate until it opens, then
    // fails as an unreachable broker does.
    std::atomic<uint32_t> gate_time{0};
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool at_gate = false, gate_open = false;
    // Announcements that went out and wait for the broker's acknowledgement
    // (while acks_held is set, every one that goes out waits here).
    bool acks_held = false;
    // Every PUT fails with this while it is not 0 (storage away or refusing).
    std::atomic<int> put_fail{0};
    // The data point of this time waits a while and is not acknowledged.
    std::atomic<uint32_t> dp_unacked_time{0};
    // Every data point that goes out waits for a PUBACK that does not come
    // (the broker's acknowledgements withheld) while this is set.
    std::atomic<bool> dp_acks_held{false};
    std::vector<std::pair<notify_bell_done, void *>> unacked;
    // Every announcement fails with this while it is not 0 (the broker away).
    std::atomic<int> bell_fail{0};

    static int next(std::deque<int> &q) {
        if (q.empty()) return 0;
        const int r = q.front();
        q.pop_front();
        return r;
    }
};
Fake *g_fake = nullptr;

op_ret fk_get_config(notify_storage *st) {
    if (g_fake->hang_next.exchange(false)) {
        std::unique_lock<std::mutex> hl(g_fake->hang_mu);
        g_fake->hanging = true;
        g_fake->hang_cv.notify_all();
        g_fake->hang_cv.wait(hl, [] { return g_fake->hang_open; });
        return -926;
    }
    std::lock_guard<std::mutex> lk(g_fake->mu);
    ++g_fake->config_reads;
    if (board_monotonic_ms() < g_fake->api_back_ms) return -926;
    const int r = Fake::next(g_fake->config_script);
    if (r != 0) return r;
    if (g_fake->cloud_time_at_mono0 != 0)
        uni_time_set_posix(g_fake->cloud_time_at_mono0 + static_cast<uint32_t>(board_monotonic_ms() / 1000), 1);
    *st = g_fake->st;
    // The cloud's answer carries its time, which sets the clock.
    if (g_fake->config_time != 0) uni_time_set_posix(g_fake->config_time, 1);
    return 0;
}
op_ret fk_require_ca(const char *, uint32_t) { return 0; }
op_ret fk_put(notify_storage *st, const char *name, const char *ct, const uint8_t *data, uint32_t size) {
    // The notification lock is held from allocation to release: no two
    // uploads are ever in flight together.
    if (g_fake->put_stalled.load()) {
        g_fake->puts_stalled.fetch_add(1);
        while (g_fake->put_stalled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (g_fake->active.fetch_add(1) != 0) g_fake->overlap = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::snprintf(st->object_key, sizeof st->object_key, "/detect/%s", name);
    int r;
    {
        std::lock_guard<std::mutex> lk(g_fake->mu);
        g_fake->puts.push_back({name, ct, std::string(reinterpret_cast<const char *>(data), size)});
        g_fake->order.push_back("put");
        r = Fake::next(g_fake->put_script);
        if (g_fake->put_fail.load() != 0) r = g_fake->put_fail.load();
    }
    g_fake->active.fetch_sub(1);
    return r;
}
// "Encryption": the key, then the picture.
op_ret fk_encrypt(const uint8_t *pic, uint32_t size, uint8_t **out, uint32_t *out_len, const char *key) {
    *out = static_cast<uint8_t *>(std::malloc(16 + size));
    std::memcpy(*out, key, 16);
    std::memcpy(*out + 16, pic, size);
    *out_len = 16 + size;
    return 0;
}
op_ret fk_raw_dp(uint8_t id, const uint8_t *data, uint32_t len, uint32_t, const char *time_text) {
    const uint32_t unacked = g_fake->dp_unacked_time.load();
    if (unacked != 0 && time_text != nullptr && std::to_string(unacked) == time_text) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return -926;
    }
    std::lock_guard<std::mutex> lk(g_fake->mu);
    g_fake->dps.push_back({id, std::string(reinterpret_cast<const char *>(data), len), time_text != nullptr,
                           time_text ? time_text : ""});
    g_fake->order.push_back("dp");
    const int r = Fake::next(g_fake->dp_script);
    // Published, its PUBACK withheld: the wait for it ends without one.
    if (r == 0 && g_fake->dp_acks_held.load()) return -926;
    return r;
}
// A data point published once and kept by MQTT until its PUBACK: with the
// acknowledgements withheld it is out and not acknowledged (a refused one
// never went out and is not counted as published).
op_ret fk_raw_dp_send(uint8_t id, const uint8_t *data, uint32_t len, const char *time_text, uint32_t wait_s,
                      notify_bell_done done, void *arg) {
    if (!g_fake->dp_acks_held.load()) {
        const op_ret r = fk_raw_dp(id, data, len, wait_s, time_text);
        if (r == OPRT_OK && done) done(OPRT_OK, arg);
        return r;
    }
    {
        std::lock_guard<std::mutex> lk(g_fake->mu);
        const int r = Fake::next(g_fake->dp_script);
        if (r != 0) return r;
        g_fake->dps.push_back({id, std::string(reinterpret_cast<const char *>(data), len), time_text != nullptr,
                               time_text ? time_text : ""});
        g_fake->order.push_back("dp");
        g_fake->unacked.emplace_back(done, arg);
    }
    if (wait_s != 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));  // no PUBACK comes
    return NOTIFY_BELL_SENT;
}
op_ret fk_bell(const char *etype, uint32_t time, const char *suffix, notify_bell_done done, void *arg) {
    if (time != 0 && time == g_fake->gate_time.load()) {
        std::unique_lock<std::mutex> gl(g_fake->gate_mu);
        g_fake->at_gate = true;
        g_fake->gate_cv.notify_all();
        g_fake->gate_cv.wait(gl, [] { return g_fake->gate_open; });
        return -916;
    }
    if (g_fake->bell_fail.load() != 0) return g_fake->bell_fail.load();
    op_ret r;
    {
        std::lock_guard<std::mutex> lk(g_fake->mu);
        g_fake->bells.push_back(std::string(etype) + "/" + suffix);
        g_fake->bell_times.push_back(time);
        g_fake->order.push_back("bell");
        r = Fake::next(g_fake->bell_script);
        if (r == NOTIFY_BELL_SENT || (r == OPRT_OK && g_fake->acks_held)) {
            g_fake->unacked.emplace_back(done, arg);
            return r;
        }
    }
    if (r == OPRT_OK && done) done(OPRT_OK, arg);
    return r;
}
// The outcome of every announcement still waiting for it (the MQTT
// session released); what it holds is freed.
void complete_unacked(op_ret r) {
    std::vector<std::pair<notify_bell_done, void *>> all;
    {
        std::lock_guard<std::mutex> lk(g_fake->mu);
        all.swap(g_fake->unacked);
    }
    for (const auto &u : all)
        if (u.first) u.first(r, u.second);
}
const notify_backend kFake = {fk_get_config, fk_require_ca, fk_put,  fk_encrypt, fk_raw_dp,
                              fk_bell,       nullptr,       nullptr, nullptr,    fk_raw_dp_send};

class NotifyCalls : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ = std::make_unique<Fake>();
        std::snprintf(fake_->st.provider, sizeof fake_->st.provider, "s3");
        std::snprintf(fake_->st.ak, sizeof fake_->st.ak, "AKID");
        std::snprintf(fake_->st.sk, sizeof fake_->st.sk, "secret");
        std::snprintf(fake_->st.bucket, sizeof fake_->st.bucket, "bkt");
        std::snprintf(fake_->st.endpoint, sizeof fake_->st.endpoint, "s3.localhost");
        std::snprintf(fake_->st.region, sizeof fake_->st.region, "us-east-1");
        std::snprintf(fake_->st.token, sizeof fake_->st.token, "tok");
        fake_->st.msg_type = 7;
        g_fake = fake_.get();
        clock_ = std::make_unique<kova_test::FakeClock>();
        uni_time_set_posix(kStart, 1);
        notify_test_set_backend(&kFake);
        notify_test_set_held_retry(0);  // held notifications go only when a test says so
        notify_test_reset();
        ASSERT_EQ(notify_log_seq_init(&seq_), 0);
    }
    void TearDown() override {
        complete_unacked(-926);
        fake_->put_stalled = false;
        notify_test_clear_held();
        notify_test_set_held_retry(1);
        notify_test_set_backend(nullptr);
        g_fake = nullptr;
        clock_.reset();
    }
    void advance_s(uint32_t s) { clock_->advance_ms(s * 1000ull); }
    // Moves the clock step_ms at a time, each time once a thread sleeps on
    // it and none is due (those it woke have waited again), until f holds
    // or the clock moved max_ms; 30 s of real time bound the whole. Returns
    // f(); *moved_ms (when given) is how far the clock moved.
    bool run_clock_until(const std::function<bool()> &f, uint64_t max_ms, uint64_t step_ms = 50,
                         uint64_t *moved_ms = nullptr) {
        const uint64_t start = clock_->mono();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool held = f();
        while (!held && clock_->mono() - start < max_ms * 1000000ull && std::chrono::steady_clock::now() < end) {
            if (clock_->sleepers() > 0 && clock_->due() == 0) {
                const uint64_t rests = clock_->rests();
                if (clock_->advance_ms(step_ms) > 0) {
                    const auto woke = std::chrono::steady_clock::now();
                    while (clock_->rests() == rests && !f() && std::chrono::steady_clock::now() - woke < std::chrono::seconds(2))
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            held = f();
        }
        if (moved_ms) *moved_ms = (clock_->mono() - start) / 1000000u;
        return held;
    }
    // A new fake with the same storage configuration, for a row of a table.
    void fresh_fake() {
        complete_unacked(-926);
        auto fresh = std::make_unique<Fake>();
        fresh->st = fake_->st;
        fake_ = std::move(fresh);
        g_fake = fake_.get();
    }
    // The SDK clock as a start leaves it before any time came: counting
    // from 1970, not known.
    static void clock_from_1970() {
        uni_time_test_as_at_start();
        EXPECT_EQ(uni_time_init(), OPRT_OK);
    }

    // The last error record, and that the sequence was reset after it.
    std::string last_error(bool expect_reset = true) {
        MutexLock(seq_->lock);
        std::string e = std::to_string(seq_->last_err.seq) + ":";
        if (seq_->last_err.type == LS_TP_STR) e += std::string(seq_->last_err.val.str);
        else e += std::to_string(seq_->last_err.val.i);
        const bool reset = seq_->state == 0;
        MutexUnLock(seq_->lock);
        if (expect_reset) {
            EXPECT_TRUE(reset) << "sequence not reset after " << e;
        }
        return e;
    }

    std::unique_ptr<Fake> fake_;
    std::unique_ptr<kova_test::FakeClock> clock_;
    log_seq *seq_ = nullptr;
    const std::vector<uint8_t> pic_ = std::vector<uint8_t>(1000, 0xA5);
};

cJSON *parse(const std::string &t) { return cJSON_Parse(t.c_str()); }

// Motion throttle: 30 s apart refused; the fifth refusal in a row records
// "too_fast"; 60 s after the last call (refused or not) passes. The generic
// call is throttled the same way, for name 0 only.
TEST_F(NotifyCalls, ThrottleTable) {
    struct Step {
        uint32_t after_s;
        int want;
        const char *error;  // last error record after the step, or null
    } steps[] = {
        {0, 0, nullptr},   {30, -1, nullptr},        {1, -1, nullptr}, {1, -1, nullptr},
        {1, -1, nullptr},  {1, -1, "1:too_fast"},    {59, -1, nullptr}, {60, 0, nullptr},
    };
    std::string prev = last_error(false);
    for (const Step &s : steps) {
        advance_s(s.after_s);
        EXPECT_EQ(kova_ipc_notify_motion_detect(pic_.data(), pic_.size(), 1), s.want) << s.after_s;
        const std::string e = last_error(s.error != nullptr);
        if (s.error) {
            EXPECT_EQ(e, s.error);
        } else {
            EXPECT_EQ(e, prev);
        }
        prev = e;
    }

    NotificationMessage m{};
    m.unit_count = 1;
    std::strcpy(m.type, "image");
    std::strcpy(m.with, "resources");
    m.unit[0] = {pic_.data(), static_cast<uint32_t>(pic_.size()), "", 1};
    for (uint32_t name : {1u, 1u, 5u}) {
        m.name = name;
        EXPECT_EQ(kova_ipc_notify_generic(&m), 0) << name;
    }
    m.name = 0;
    EXPECT_EQ(kova_ipc_notify_generic(&m), 0);
    advance_s(30);
    EXPECT_EQ(kova_ipc_notify_generic(&m), -1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(kova_ipc_notify_generic(&m), -1);
    EXPECT_EQ(last_error(), "20:too_fast");
    m.name = 1;
    EXPECT_EQ(kova_ipc_notify_generic(&m), 0);
    m.name = 0;
    advance_s(60);
    EXPECT_EQ(kova_ipc_notify_generic(&m), 0);
}

// A motion notice and a doorbell press in the same second, in either
// order: each picture is stored under a name of its own, so the object
// DP 115 names still holds the motion picture encrypted under its key,
// and the press's "<time>.jpeg" (the name its ring announces) its own
// plain picture.
TEST_F(NotifyCalls, AMotionNoticeAndAPressInTheSameSecondKeepTheirOwnPictures) {
    const std::vector<uint8_t> motion(300, 0x11), press(200, 0x22);
    for (const bool motion_first : {true, false}) {
        SCOPED_TRACE(motion_first);
        advance_s(61);  // past the motion hold-off
        const notify_storage st = fake_->st;
        fake_ = std::make_unique<Fake>();  // what this round stores
        fake_->st = st;
        g_fake = fake_.get();
        const uint32_t now = uni_time_get_posix();
        auto ring = [&] { EXPECT_EQ(kova_ipc_notify_door_bell_press_generic(0, press.data(), press.size(), 1), 0); };
        if (!motion_first) ring();
        EXPECT_EQ(kova_ipc_notify_motion_detect(motion.data(), motion.size(), 1), 0);
        if (motion_first) ring();
        ASSERT_EQ(uni_time_get_posix(), now) << "the same second";
        std::lock_guard<std::mutex> lk(fake_->mu);
        // What storage keeps: the last object put under each name.
        std::map<std::string, std::string> stored;
        for (const Put &p : fake_->puts) stored["/detect/" + p.name] = p.data;
        EXPECT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored["/detect/" + std::to_string(now) + ".jpeg"], std::string(press.begin(), press.end()));
        std::string path, key;
        for (const Dp &d : fake_->dps) {
            if (d.id != 115) continue;
            cJSON *js = parse(d.text);
            const cJSON *file = cJSON_GetArrayItem(cJSON_GetObjectItem(js, "files"), 0);
            path = cJSON_GetArrayItem(file, 0)->valuestring;
            key = cJSON_GetArrayItem(file, 1)->valuestring;
            cJSON_Delete(js);
        }
        EXPECT_EQ(stored[path], key + std::string(motion.begin(), motion.end())) << path;
    }
}

// Motion: the picture goes up encrypted under a fresh 16-hex key that DP 115
// lists beside its path; a failed upload is tried once more.
TEST_F(NotifyCalls, MotionRetriesAndListsKey) {
    fake_->put_script = {-943};
    ASSERT_EQ(kova_ipc_notify_motion_detect(pic_.data(), pic_.size(), 1), 0);
    ASSERT_EQ(fake_->puts.size(), 2u);
    ASSERT_EQ(fake_->dps.size(), 1u);
    const Dp &dp = fake_->dps[0];
    EXPECT_EQ(dp.id, 115);
    EXPECT_FALSE(dp.timed);
    cJSON *js = parse(dp.text);
    ASSERT_TRUE(cJSON_IsObject(js)) << dp.text;
    EXPECT_STREQ(cJSON_GetObjectItem(js, "bucket")->valuestring, "bkt");
    const cJSON *file = cJSON_GetArrayItem(cJSON_GetObjectItem(js, "files"), 0);
    const std::string path = cJSON_GetArrayItem(file, 0)->valuestring, key = cJSON_GetArrayItem(file, 1)->valuestring;
    cJSON_Delete(js);
    EXPECT_TRUE(std::regex_match(path, std::regex("/detect/" + std::to_string(kStart) + "_[0-9a-f]{8}\\.jpeg"))) << path;
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{16}"))) << key;
    const Put &p = fake_->puts[1];
    EXPECT_EQ(p.content_type, "image/jpeg");
    EXPECT_EQ(p.data.substr(0, 16), key);
    EXPECT_EQ(p.data.substr(16), std::string(pic_.begin(), pic_.end()));
    // Keys are fresh per picture.
    EXPECT_NE(fake_->puts[0].data.substr(0, 16), key);

    advance_s(60);
    fake_->put_script = {-943, -943};
    EXPECT_EQ(kova_ipc_notify_motion_detect(pic_.data(), pic_.size(), 2), OPRT_NOTIFY_PUT_FAILED);
    EXPECT_EQ(last_error(), "1:upload_err");
    EXPECT_EQ(fake_->dps.size(), 1u);
    advance_s(60);
    fake_->dp_script = {-926, -926};
    EXPECT_EQ(kova_ipc_notify_motion_detect(pic_.data(), pic_.size(), 2), -926);
    EXPECT_EQ(fake_->dps.size(), 3u);
}

// Input checks of the four calls, each with its error record.
TEST_F(NotifyCalls, RefusalTable) {
    std::vector<uint8_t> big(NOTIFY_MOTION_PIC_MAX + 1, 1);
    NotificationMessage m{};
    m.unit_count = 1;
    m.unit[0] = {pic_.data(), 10, "", 1};
    auto with = [&](auto f) {
        NotificationMessage c = m;
        f(c);
        return kova_ipc_notify_generic(&c);
    };
    struct Row {
        const char *what;
        std::function<int()> call;
        int want;
        const char *error;
    } rows[] = {
        {"motion null", [&] { return kova_ipc_notify_motion_detect(nullptr, 10, 1); }, -2, "1:snap_null"},
        {"motion 153601", [&] { return kova_ipc_notify_motion_detect(big.data(), big.size(), 1); }, -2, "1:snap_large"},
        {"motion type 3", [&] { return kova_ipc_notify_motion_detect(pic_.data(), 10, 3); }, -2, "1:3"},
        {"bell kind 2", [&] { return kova_ipc_notify_door_bell_press_generic(2, pic_.data(), 10, 1); }, -2, "10:doorbell_err"},
        {"bell type 0", [&] { return kova_ipc_notify_door_bell_press_generic(0, pic_.data(), 10, 0); }, -2, "10:type_err"},
        {"generic null", [&] { return kova_ipc_notify_generic(nullptr); }, -1, "20:notify_null"},
        {"generic 0 units", [&] { return with([](NotificationMessage &c) { c.unit_count = 0; }); }, -2, "20:count_err"},
        {"generic 3 units", [&] { return with([](NotificationMessage &c) { c.unit_count = 3; }); }, -2, "20:count_err"},
        {"generic name 23", [&] { return with([](NotificationMessage &c) { c.name = 23; }); }, -2, "20:name_err"},
        {"generic type 4", [&] { return with([](NotificationMessage &c) { c.unit[0].type = 4; }); }, -2, "20:type_err"},
        {"event null", [&] { return kova_ipc_notify_with_event(nullptr, 1, 1, 1); }, -2, "21:snap_err"},
        {"event size 0", [&] { return kova_ipc_notify_with_event(pic_.data(), 0, 1, 1); }, -2, "21:snap_err"},
        {"event type 4", [&] { return kova_ipc_notify_with_event(pic_.data(), 10, 4, 1); }, -2, "21:type_err"},
        {"event name 23", [&] { return kova_ipc_notify_with_event(pic_.data(), 10, 1, 23); }, -2, "21:name_err"},
        {"padding null msg", [&] { return kova_ipc_notify_with_padding(nullptr, nullptr); }, -2, nullptr},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.call(), r.want) << r.what;
        if (r.error) {
            EXPECT_EQ(last_error(), r.error) << r.what;
        }
    }
    EXPECT_TRUE(fake_->puts.empty());
    EXPECT_TRUE(fake_->bells.empty());
    EXPECT_TRUE(fake_->dps.empty());
    // 153600 bytes are taken.
    std::vector<uint8_t> max(NOTIFY_MOTION_PIC_MAX, 2);
    EXPECT_EQ(kova_ipc_notify_motion_detect(max.data(), max.size(), 1), 0);
}

// Doorbell: MQTT 43 goes out first; the picture goes up plain (three
// attempts) and DP 154 is its presigned address. Kind 1 is MQTT only; a
// kind-0 press without a picture is announced, then refused. A press whose
// picture could not go up is held with it.
TEST_F(NotifyCalls, DoorbellTable) {
    struct Row {
        uint32_t kind;
        bool picture;
        std::deque<int> puts;
        int want;
        std::vector<std::string> order;
        const char *error;
    } rows[] = {
        {0, true, {}, 0, {"bell", "put", "dp"}, nullptr},
        {0, true, {-943, -943}, 0, {"bell", "put", "put", "put", "dp"}, nullptr},
        {0, true, {-943, -943, -943}, OPRT_NOTIFY_PUT_FAILED, {"bell", "put", "put", "put"}, "10:upload_err"},
        {1, false, {}, 0, {"bell"}, nullptr},
        {0, false, {}, -2, {"bell"}, "10:snap_err"},
    };
    for (const Row &r : rows) {
        fake_->order.clear();
        fake_->dps.clear();
        fake_->puts.clear();
        fake_->put_script = r.puts;
        EXPECT_EQ(kova_ipc_notify_door_bell_press_generic(r.kind, r.picture ? pic_.data() : nullptr,
                                                          r.picture ? pic_.size() : 0, 1),
                  r.want);
        EXPECT_EQ(fake_->order, r.order) << r.kind;
        if (r.error) {
            EXPECT_EQ(last_error(), r.error);
        }
        if (!fake_->puts.empty()) {
            EXPECT_EQ(fake_->puts.back().data, std::string(pic_.begin(), pic_.end()));  // plain
            EXPECT_EQ(fake_->puts.back().content_type, "image/jpeg");
        }
        if (!fake_->dps.empty()) {
            EXPECT_EQ(fake_->dps[0].id, 154);
            const std::string prefix = "https://bkt.s3.localhost/detect/" + std::to_string(kStart) + ".jpeg?";
            EXPECT_EQ(fake_->dps[0].text.rfind(prefix, 0), 0u) << fake_->dps[0].text;
            EXPECT_NE(fake_->dps[0].text.find("X-Amz-Expires=60"), std::string::npos);
        }
    }
    EXPECT_EQ(fake_->bells, (std::vector<std::string>{"doorbell/jpeg", "doorbell/jpeg", "doorbell/jpeg", "ac_doorbell/jpeg",
                                                      "doorbell/jpeg"}));
    // The announced press whose picture did not go up keeps its picture: a
    // retry stores it and sends its address, without a second ring.
    EXPECT_EQ(notify_test_held_count(), 1u);
    fake_->order.clear();
    fake_->puts.clear();
    EXPECT_EQ(notify_test_retry_held(), 0);
    EXPECT_EQ(fake_->order, (std::vector<std::string>{"put", "dp"}));
    ASSERT_EQ(fake_->puts.size(), 1u);
    EXPECT_EQ(fake_->puts[0].data, std::string(pic_.begin(), pic_.end()));
    EXPECT_EQ(fake_->bells.size(), 5u);
    fake_->bell_script = {-916};
    fake_->order.clear();
    EXPECT_EQ(kova_ipc_notify_door_bell_press_generic(0, pic_.data(), pic_.size(), 2), -916);
    EXPECT_EQ(last_error(false), "10:mq43_err");  // the picture's steps are recorded after it
    // The picture is stored all the same; the press is held for later.
    EXPECT_EQ(fake_->order, (std::vector<std::string>{"bell", "put"}));
    EXPECT_EQ(notify_test_held_count(), 1u);
    // A later press would wait behind the held ring: the link is back first.
    EXPECT_EQ(notify_test_retry_held(), 0);
    fake_->dp_script = {-926};
    EXPECT_EQ(kova_ipc_notify_door_bell_press_generic(0, pic_.data(), pic_.size(), 2), -926);
    EXPECT_EQ(last_error(), "10:up_msg_err");
}

// Doorbell and motion notifications whose MQTT part fails are held, with
// their pictures stored; a retry while the link is still down keeps them;
// once it is back they go oldest first with their own event times.
TEST_F(NotifyCalls, HeldThroughAnOutageAndSentWithTheirTimes) {
    fake_->bell_script = {-916};
    const uint32_t pressed = uni_time_get_posix();
    EXPECT_EQ(kova_ipc_notify_door_bell_press_generic(0, pic_.data(), pic_.size(), 1), -916);
    advance_s(5);
    fake_->dp_script = {-926, -926};
    const uint32_t moved = uni_time_get_posix();
    EXPECT_EQ(kova_ipc_notify_motion_detect(pic_.data(), pic_.size(), 1), -926);
    EXPECT_EQ(notify_test_held_count(), 2u);
    EXPECT_EQ(fake_->order, (std::vector<std::string>{"bell", "put", "put", "dp", "put", "dp"}));

    advance_s(20);
    fake_->bell_script = {-916};  // still down
    EXPECT_EQ(notify_test_retry_held(), -1);
    EXPECT_EQ(notify_test_held_count(), 2u);
    fake_->order.clear();
    fake_->dps.clear();
    EXPECT_EQ(notify_test_retry_held(), 0);
    EXPECT_EQ(notify_test_held_count(), 0u);
    EXPECT_EQ(fake_->order, (std::vector<std::string>{"bell", "dp", "dp"}));
    EXPECT_EQ(fake_->bell_times, (std::vector<uint32_t>{pressed, pressed, pressed}));
    ASSERT_EQ(fake_->dps.size(), 2u);
    EXPECT_EQ(fake_->dps[0].id, 154);
    EXPECT_EQ(fake_->dps[0].text.rfind("https://bkt.s3.localhost/detect/" + std::to_string(pressed) + ".jpeg?", 0), 0u)
        << fake_->dps[0].text;
    EXPECT_EQ(fake_->dps[0].time, std::to_string(pressed));
    EXPECT_EQ(fake_->dps[1].id, 115);
    EXPECT_EQ(fake_->dps[1].time, std::to_string(moved));
    EXPECT_TRUE(std::regex_search(fake_->dps[1].text, std::regex("/" + std::to_string(moved) + "_[0-9a-f]{8}\\.jpeg")))
        << fake_->dps[1].text;
}

// Left to itself, the station sends a held notification again after a
// short pause, once the link takes it.
TEST_F(NotifyCalls, HeldNotificationGoesByItselfWhenTheLinkIsBack) {
    notify_test_set_held_retry(1);
    fake_->bell_script = {-916};
    EXPECT_EQ(kova_ipc_notify_door_bell_press_generic(1, nullptr, 0, 1), -916);
    // The first pause: 2 s and up to 1 s of spread.
    uint64_t paused = 0;
    EXPECT_TRUE(run_clock_until([] { return notify_test_held_count() == 0; }, 4000, 50, &paused));
    EXPECT_GE(paused, 2000u);
    EXPECT_LE(paused, 3100u);
    std::lock_guard<std::mutex> lk(fake_->mu);
    EXPECT_EQ(fake_->bells, (std::vector<std::string>{"ac_doorbell/jpeg", "ac_doorbell/jpeg"}));
}

// A press rung beside its upload: the call returns once the ring went, and
// a picture object storage keeps refusing is tried again by itself, never
// more than 10 s apart, until it is stored and its address sent.
TEST_F(NotifyCalls, APictureNotStoredIsTriedAgainAtLeastEveryTenSeconds) {
    notify_test_set_held_retry(1);
    fake_->put_script = {-943, -943, -943, -943};
    EXPECT_EQ(kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, 0), 0);
    {
        std::lock_guard<std::mutex> lk(fake_->mu);
        EXPECT_EQ(fake_->bells.size(), 1u) << "rung by the call";
    }
    auto puts = [&] {
        std::lock_guard<std::mutex> lk(fake_->mu);
        return fake_->puts.size();
    };
    // The pauses grow from 2 s; the fourth refusal's comes to the cap.
    ASSERT_TRUE(run_clock_until([&] { return puts() == 4; }, 40000, 100));
    uint64_t paused = 0;
    ASSERT_TRUE(run_clock_until([&] { return notify_test_held_count() == 0; }, 40000, 10, &paused));
    EXPECT_GE(paused, 9000u) << "at the cap";
    EXPECT_LE(paused, 10020u) << "tried again within 10 s (and the clock's steps)";
    std::lock_guard<std::mutex> lk(fake_->mu);
    EXPECT_EQ(fake_->order, (std::vector<std::string>{"bell", "put", "put", "put", "put", "put", "dp"}));
    EXPECT_EQ(fake_->bells.size(), 1u) << "rung once";
}

// A press rung before its picture was there (kind 0, no data): announced
// with its picture's name at once, without an error; the picture that
// follows is stored under that name, unencrypted, and its address sent,
// after the ring even when the ring had to be held.
TEST_F(NotifyCalls, APressRungBeforeItsPictureGetsThePictureAfterIt) {
    notify_test_set_held_retry(1);
    struct Row {
        std::deque<int> bell_script;
        std::vector<std::string> order;
    } rows[] = {{{}, {"bell", "put", "dp"}}, {{-916}, {"bell", "bell", "put", "dp"}}};
    constexpr uint32_t kPressed = 1760000123u;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.order.size());
        {
            std::lock_guard<std::mutex> lk(fake_->mu);
            fake_->bell_script = r.bell_script;
            fake_->order.clear();
            fake_->puts.clear();
            fake_->dps.clear();
            fake_->bells.clear();
        }
        const op_ret rung = kova_ipc_notify_door_bell_ring_at(0, nullptr, 0, 1, kPressed);
        if (r.bell_script.empty()) {
            EXPECT_EQ(rung, 0);
        }
        EXPECT_EQ(kova_ipc_notify_door_bell_picture_at(pic_.data(), pic_.size(), 1, kPressed), 0);
        ASSERT_TRUE(run_clock_until([] { return notify_test_held_count() == 0; }, 20000));
        std::lock_guard<std::mutex> lk(fake_->mu);
        EXPECT_EQ(fake_->order, r.order);
        EXPECT_EQ(fake_->bells.back(), "doorbell/jpeg");
        ASSERT_EQ(fake_->puts.size(), 1u);
        EXPECT_EQ(fake_->puts[0].name, std::to_string(kPressed) + ".jpeg");
        EXPECT_EQ(fake_->puts[0].data, std::string(pic_.begin(), pic_.end()));
        ASSERT_EQ(fake_->dps.size(), 1u);
        EXPECT_EQ(fake_->dps[0].id, 154);
    }
    EXPECT_EQ(kova_ipc_notify_door_bell_picture_at(nullptr, 0, 1, kPressed), -2);
}

// A press rung without its picture while the broker is away: the picture
// that follows goes up under the name its ring carried when it went, also
// when the clock was set meanwhile (before or after the ring went), and a
// restart before the broker is back rings it with that picture.
TEST_F(NotifyCalls, APictureThatFollowsAHeldRingGoesUnderTheNameTheRingCarried) {
    kova_test::TempBoardRoot root;
    const char *dir = "/DeviceInfo/kova/held_rings";
    kova_ipc_notify_keep_rings(dir);
    notify_test_set_held_retry(0);
    struct Row {
        const char *name;
        uint32_t clock_at_press;  // set to kStart 30 s after the press when it differs
        bool after_it_went;       // the picture comes once the ring went
        bool restart;             // the station restarts before the broker is back
    } rows[] = {
        {"held", kStart, false, false},
        {"held, clock set", kStart + 3600, false, false},
        {"went, clock set", kStart + 3600, true, false},
        {"held, restart", kStart, false, true},
        {"held, clock set, restart", kStart + 3600, false, true},
    };
    const std::string own(321, 'v');
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        auto fresh = std::make_unique<Fake>();
        fresh->st = fake_->st;
        fake_ = std::move(fresh);
        g_fake = fake_.get();
        uni_time_set_posix(r.clock_at_press, 0);
        fake_->bell_script = {-916};  // the broker is unreachable
        const uint32_t pressed = uni_time_get_posix();
        kova_ipc_notify_door_bell_ring_at(0, nullptr, 0, 1, pressed);
        EXPECT_EQ(notify_test_held_count(), 1u);
        advance_s(30);
        const bool set = r.clock_at_press != kStart;
        if (set) uni_time_set_posix(kStart, 1);
        const uint32_t rung = set ? kStart - 30 : pressed;
        if (r.after_it_went) {
            EXPECT_EQ(notify_test_retry_held(), 0);
        }
        EXPECT_EQ(kova_ipc_notify_door_bell_picture_at(reinterpret_cast<const uint8_t *>(own.data()),
                                                       static_cast<uint32_t>(own.size()), 1, pressed),
                  0);
        if (r.restart) {
            fake_->bell_script = {-916};
            EXPECT_EQ(notify_test_retry_held(), -1);
            notify_test_restart();
            kova_ipc_notify_keep_rings(dir);
        }
        EXPECT_EQ(notify_test_retry_held(), 0);
        EXPECT_EQ(notify_test_held_count(), 0u);
        std::lock_guard<std::mutex> lk(fake_->mu);
        ASSERT_FALSE(fake_->bell_times.empty());
        EXPECT_EQ(fake_->bell_times.back(), rung);
        ASSERT_EQ(fake_->puts.size(), 1u);
        EXPECT_EQ(fake_->puts[0].name, std::to_string(rung) + ".jpeg");
        EXPECT_EQ(fake_->puts[0].data, own);
        ASSERT_EQ(fake_->dps.size(), 1u);
        EXPECT_EQ(fake_->dps[0].time, std::to_string(rung));
    }
    kova_ipc_notify_keep_rings(nullptr);
}

// Storage answers nothing while the broker loses a ring: the held ring goes
// as soon as the broker takes it again, while an earlier press's picture is
// still on its way up; both pictures follow storage's return.
TEST_F(NotifyCalls, AHeldRingGoesWhileAnEarlierPictureIsStillOnItsWayUp) {
    notify_test_set_held_retry(1);
    auto wait_for = [](const std::function<bool()> &f, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!f() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return f();
    };
    auto rang = [&](uint32_t t) {
        std::lock_guard<std::mutex> lk(fake_->mu);
        return std::count(fake_->bell_times.begin(), fake_->bell_times.end(), t);
    };
    fake_->put_stalled = true;
    const uint32_t first = uni_time_get_posix();
    EXPECT_EQ(kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, first), 0);
    ASSERT_TRUE(wait_for([&] { return fake_->puts_stalled.load() == 1; }, 5000)) << "its picture goes up beside";
    advance_s(2);
    const uint32_t second = uni_time_get_posix();
    {
        std::lock_guard<std::mutex> lk(fake_->mu);
        fake_->bell_script = {-916, -916};  // the broker drops this one and its first retry
    }
    EXPECT_EQ(kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, second), -916);
    // Tried again at once, then after the first pause: 2 s and up to 1 s
    // of spread; the upload never ends while storage is silent.
    uint64_t paused = 0;
    EXPECT_TRUE(run_clock_until([&] { return rang(second) == 3; }, 8000, 50, &paused))
        << "the held ring waited for the upload";
    EXPECT_GE(paused, 2000u);
    EXPECT_LE(paused, 3100u);
    fake_->put_stalled = false;
    ASSERT_TRUE(run_clock_until([&] { return notify_test_held_count() == 0; }, 15000));
    std::lock_guard<std::mutex> lk(fake_->mu);
    EXPECT_EQ(fake_->bell_times, (std::vector<uint32_t>{first, second, second, second}));
    EXPECT_EQ(fake_->puts.size(), 2u);
    ASSERT_EQ(fake_->dps.size(), 2u);
    EXPECT_EQ(fake_->dps[0].time, std::to_string(first));
    EXPECT_EQ(fake_->dps[1].time, std::to_string(second));
}

// The broker takes the rings but its acknowledgements are lost: waiting
// for one (5 s, as the MQTT layer's wait) would hold the press thread.
// Rings of presses go without that wait: three presses 1.3 s apart each
// ring at once, in order, each with its own time and picture, and a ring
// held for the link goes without it too.
op_ret fk_bell_unacked(const char *, uint32_t, const char *, notify_bell_done done, void *arg) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::lock_guard<std::mutex> lk(g_fake->mu);
    g_fake->unacked.emplace_back(done, arg);
    return NOTIFY_BELL_SENT;
}
const notify_backend kFakeUnacked = {fk_get_config, fk_require_ca, fk_put,           fk_encrypt,
                                     fk_raw_dp,     fk_bell_unacked, nullptr, fk_bell, nullptr, fk_raw_dp_send};

TEST_F(NotifyCalls, RingsDoNotWaitForAnAcknowledgementThatDoesNotCome) {
    notify_test_set_backend(&kFakeUnacked);
    notify_test_set_held_retry(1);
    std::vector<uint32_t> pressed;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) clock_->advance_ms(1300);
        pressed.push_back(uni_time_get_posix());
        const std::vector<uint8_t> pic(100 + i, static_cast<uint8_t>(i));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(kova_ipc_notify_door_bell_ring_at(0, pic.data(), pic.size(), 1, pressed.back()), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "press " << i;
    }
    // A ring the broker's link refused is held; it goes again without the wait.
    clock_->advance_ms(1300);
    pressed.push_back(uni_time_get_posix());
    {
        std::lock_guard<std::mutex> lk(fake_->mu);
        fake_->bell_script = {-916};
    }
    EXPECT_EQ(kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, pressed.back()), -916);
    const auto start = std::chrono::steady_clock::now();
    notify_test_set_held_retry(0);
    EXPECT_EQ(notify_test_retry_held(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the held ring";
    std::lock_guard<std::mutex> lk(fake_->mu);
    EXPECT_EQ(fake_->bell_times, (std::vector<uint32_t>{pressed[0], pressed[1], pressed[2], pressed[3], pressed[3]}));
    ASSERT_EQ(fake_->puts.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(fake_->puts[i].data.size(), 100 + i) << "press " << i << "'s own picture";
}

// Three presses 1.3 s apart while the broker acknowledges nothing; the
// second's picture is late, so it rings without it and the picture follows
// after the third press. Every ring goes at once, and every press's picture
// is stored under its own ring's name, byte for byte.
TEST_F(NotifyCalls, UnacknowledgedRingsEachKeepTheirOwnPictureWhenOneFollows) {
    notify_test_set_backend(&kFakeUnacked);
    notify_test_set_held_retry(1);
    std::vector<uint32_t> pressed;
    std::vector<std::string> pics;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) clock_->advance_ms(1300);
        pressed.push_back(uni_time_get_posix());
        pics.push_back(std::string(200, static_cast<char>('a' + i)));
        const bool late = i == 1;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(kova_ipc_notify_door_bell_ring_at(0, late ? nullptr : reinterpret_cast<const uint8_t *>(pics[i].data()),
                                                    late ? 0 : 200, 1, pressed.back()),
                  0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "press " << i;
    }
    EXPECT_EQ(kova_ipc_notify_door_bell_picture_at(reinterpret_cast<const uint8_t *>(pics[1].data()), 200, 1,
                                                   pressed[1]),
              0);
    ASSERT_TRUE(run_clock_until([] { return notify_test_held_count() == 0; }, 20000));
    std::lock_guard<std::mutex> lk(fake_->mu);
    EXPECT_EQ(fake_->bell_times, pressed);
    ASSERT_EQ(fake_->puts.size(), 3u);
    for (const Put &put : fake_->puts) {
        size_t i = 0;
        while (i < 3 && put.name != std::to_string(pressed[i]) + ".jpeg") ++i;
        ASSERT_LT(i, 3u) << put.name;
        EXPECT_EQ(put.data, pics[i]) << "press " << i << "'s own picture";
    }
}

// A press not rung when the station restarts rings once after it, late but
// with its own press time, and its picture follows; its record is gone
// then, so a second restart rings nothing. A damaged record beside it is
// dropped, never rung.
TEST_F(NotifyCalls, APressHeldThroughARestartRingsOnceWithItsTime) {
    kova_test::TempBoardRoot root;
    const std::string dir = "/DeviceInfo/kova/held_rings";
    kova_ipc_notify_keep_rings(dir.c_str());
    fake_->bell_script = {-916};  // the broker is unreachable
    const uint32_t pressed = uni_time_get_posix();
    EXPECT_EQ(kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, pressed), -916);
    EXPECT_EQ(notify_test_held_count(), 1u);
    // The indoor unit orders a reboot before the link is back; a stray file
    // and a cut record lie in the folder as a power cut may leave them.
    advance_s(20);
    notify_test_restart();
    EXPECT_EQ(notify_test_held_count(), 0u);
    // (Numbers far above any record the tests before wrote.)
    for (const char *name : {"/ring-00900007.rec", "/ring-00900009.rec"}) {
        FILE *f = board_fopen((dir + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(std::strcmp(name, "/ring-00900007.rec") == 0 ? "KHRG\x01garbage" : "junk", f);
        std::fclose(f);
    }
    {
        std::lock_guard<std::mutex> lk(fake_->mu);
        fake_->bells.clear();
        fake_->bell_times.clear();
        fake_->order.clear();
        fake_->puts.clear();
    }
    advance_s(50);
    // The station starts again with no time yet; the cloud sets the clock
    // as the link comes up.
    uni_time_set_posix(5, 0);
    kova_ipc_notify_keep_rings(dir.c_str());
    EXPECT_EQ(notify_test_held_count(), 1u) << "the damaged records are dropped";
    advance_s(2);
    uni_time_set_posix(pressed + 72, 1);
    EXPECT_EQ(notify_test_retry_held(), 0);
    EXPECT_EQ(notify_test_held_count(), 0u);
    {
        std::lock_guard<std::mutex> lk(fake_->mu);
        EXPECT_EQ(fake_->order, (std::vector<std::string>{"bell", "put", "dp"}));
        EXPECT_EQ(fake_->bells, (std::vector<std::string>{"doorbell/jpeg"}));
        EXPECT_EQ(fake_->bell_times, (std::vector<uint32_t>{pressed}));
        ASSERT_EQ(fake_->puts.size(), 1u);
        EXPECT_EQ(fake_->puts[0].data, std::string(pic_.begin(), pic_.end()));
        EXPECT_EQ(fake_->puts[0].name, std::to_string(pressed) + ".jpeg");
        ASSERT_EQ(fake_->dps.size(), 1u);
        EXPECT_EQ(fake_->dps[0].id, 154);
        EXPECT_EQ(fake_->dps[0].time, std::to_string(pressed));
    }
    // Another restart: nothing is left to ring.
    notify_test_restart();
    kova_ipc_notify_keep_rings(dir.c_str());
    EXPECT_EQ(notify_test_held_count(), 0u);
    EXPECT_EQ(notify_test_retry_held(), 0);
    std::lock_guard<std::mutex> lk(fake_->mu);
    EXPECT_EQ(fake_->bells.size(), 1u) << "rung once";
    kova_ipc_notify_keep_rings(nullptr);
}

// Presses whose rings went out into a connection that died silently (sent,
// never acknowledged), a press whose ring the broker acknowledged, then a
// power cut: after the restart the two unacknowledged presses ring, once
// each, in press order, with their own times and pictures; the
// acknowledged one does not ring again. Once the broker acknowledged them,
// a further restart rings nothing. Through both ways a press rings: the
// caller waiting for the acknowledgement, and the ring sent beside its
// picture.
TEST_F(NotifyCalls, PressesWhoseRingsWereNotAcknowledgedRingAfterAPowerCut) {
    kova_test::TempBoardRoot root;
    const std::string dir = "/DeviceInfo/kova/held_rings";
    for (const bool beside : {true, false}) {
        SCOPED_TRACE(beside ? "ring beside the picture" : "press waiting for the acknowledgement");
        fresh_fake();
        kova_ipc_notify_keep_rings(dir.c_str());
        std::vector<uint32_t> pressed;
        std::vector<std::string> pictures;
        auto press = [&](bool acked) {
            advance_s(beside ? 15 : 16);
            {
                std::lock_guard<std::mutex> lk(fake_->mu);
                fake_->acks_held = !acked;
                if (!beside && !acked) fake_->bell_script = {NOTIFY_BELL_SENT};
            }
            pressed.push_back(uni_time_get_posix());
            pictures.emplace_back(300 + pressed.size(), static_cast<char>('p' + pressed.size()));
            const auto *pic = reinterpret_cast<const uint8_t *>(pictures.back().data());
            const uint32_t n = static_cast<uint32_t>(pictures.back().size());
            if (beside) kova_ipc_notify_door_bell_ring_at(0, pic, n, 1, pressed.back());
            else kova_ipc_notify_door_bell_press_at(0, pic, n, 1, pressed.back());
        };
        press(false);
        press(false);
        press(true);
        {
            std::lock_guard<std::mutex> lk(fake_->mu);
            EXPECT_EQ(fake_->bell_times, pressed) << "every ring went out at once";
            ASSERT_EQ(fake_->unacked.size(), 2u);
        }
        advance_s(20);
        notify_test_restart();  // the power cut: MQTT's memory goes with it
        complete_unacked(-926);  // (outcomes of the run before: they change nothing now)
        fresh_fake();
        kova_ipc_notify_keep_rings(dir.c_str());
        EXPECT_EQ(notify_test_held_count(), 2u) << "the unacknowledged presses were kept on storage";
        EXPECT_EQ(notify_test_retry_held(), 0);
        EXPECT_EQ(notify_test_held_count(), 0u);
        {
            std::lock_guard<std::mutex> lk(fake_->mu);
            EXPECT_EQ(fake_->bell_times, (std::vector<uint32_t>{pressed[0], pressed[1]})) << "once each, in order";
            ASSERT_EQ(fake_->puts.size(), 2u);
            for (size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(fake_->puts[i].name, std::to_string(pressed[i]) + ".jpeg");
                EXPECT_TRUE(fake_->puts[i].data == pictures[i]) << "press " << i << "'s own picture";
            }
        }
        notify_test_restart();  // acknowledged now: nothing is left to ring
        kova_ipc_notify_keep_rings(dir.c_str());
        EXPECT_EQ(notify_test_held_count(), 0u);
        notify_test_restart();
    }
    kova_ipc_notify_keep_rings(nullptr);
}

// Three presses are kept through a power cut; after the restart two more
// come while the broker is still unreachable, and a motion notice is held
// beside them. No press is dropped for a later one, nor does a press push
// the motion notice out (only a fifth motion notice would): once the link
// is back every press rings, in order, each with its own time, and the
// motion notice goes too.
TEST_F(NotifyCalls, RingsKeptThroughARestartAreNotDroppedForNewerPresses) {
    kova_test::TempBoardRoot root;
    const std::string dir = "/DeviceInfo/kova/held_rings";
    kova_ipc_notify_keep_rings(dir.c_str());
    std::vector<uint32_t> pressed;
    auto press = [&] {
        advance_s(2);
        pressed.push_back(uni_time_get_posix());
        {
            std::lock_guard<std::mutex> lk(fake_->mu);
            fake_->bell_script = {-916};  // the broker is unreachable
        }
        EXPECT_NE(kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, pressed.back()), 0);
    };
    for (int i = 0; i < 3; ++i) press();
    EXPECT_EQ(notify_test_held_count(), 3u);
    notify_test_restart();  // the power cut
    kova_ipc_notify_keep_rings(dir.c_str());
    EXPECT_EQ(notify_test_held_count(), 3u) << "kept through the restart";
    // A motion notice whose data point did not go is held too.
    fake_->dp_script = {-916, -916};
    advance_s(61);
    EXPECT_NE(kova_ipc_notify_motion_detect(pic_.data(), pic_.size(), 1), 0);
    EXPECT_EQ(notify_test_held_count(), 4u);
    for (int i = 0; i < 2; ++i) press();
    EXPECT_EQ(notify_test_held_count(), 6u) << "every press is held, and the motion notice";
    {
        std::lock_guard<std::mutex> lk(fake_->mu);
        fake_->bells.clear();
        fake_->bell_times.clear();
        fake_->bell_script.clear();  // the link is back
        fake_->dp_script.clear();
        fake_->dps.clear();
    }
    EXPECT_EQ(notify_test_retry_held(), 0);
    EXPECT_EQ(notify_test_held_count(), 0u);
    {
        std::lock_guard<std::mutex> lk(fake_->mu);
        EXPECT_EQ(fake_->bell_times, pressed);
        EXPECT_EQ(std::count_if(fake_->dps.begin(), fake_->dps.end(), [](const Dp &d) { return d.id == 154; }),
                  static_cast<long>(pressed.size()))
            << "each press's address";
        EXPECT_EQ(std::count_if(fake_->dps.begin(), fake_->dps.end(), [](const Dp &d) { return d.id == 115; }), 1)
            << "the motion notice";
    }
    kova_ipc_notify_keep_rings(nullptr);
}

// Five presses during a 300-s cloud outage and during storage faults (PUTs
// answered 500, 507, or never until storage is back), rung at once, their
// pictures retried meanwhile: once storage is back every press's picture
// is stored under its ring's name, byte for byte, and its address sent;
// the number of pictures held is not what bounds them.
TEST_F(NotifyCalls, EveryPressKeepsItsPictureThroughAnOutageAndStorageFaults) {
    const struct {
        const char *name;
        int fail;  // 0: storage hangs
    } rows[] = {{"cloud away", -916}, {"storage answers 500", -500}, {"storage answers 507", -507}, {"storage hangs", 0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_fake();
        notify_test_set_held_retry(1);
        if (r.fail != 0) fake_->put_fail = r.fail;
        else fake_->put_stalled = true;
        std::vector<uint32_t> pressed;
        std::vector<std::string> pictures;
        for (const uint32_t gap : {10u, 30u, 60u, 80u, 90u}) {
            advance_s(gap);
            pressed.push_back(uni_time_get_posix());
            pictures.emplace_back(400 + pressed.size(), static_cast<char>('A' + pressed.size()));
            EXPECT_EQ(kova_ipc_notify_door_bell_ring_at(0, reinterpret_cast<const uint8_t *>(pictures.back().data()),
                                                        static_cast<uint32_t>(pictures.back().size()), 1,
                                                        pressed.back()),
                      0);
        }
        // Storage was tried during the outage and failed (or hangs).
        ASSERT_TRUE(run_clock_until([&] {
            std::lock_guard<std::mutex> lk(fake_->mu);
            return !fake_->puts.empty() || fake_->puts_stalled.load() > 0;
        }, 10000));
        advance_s(30);
        notify_test_set_held_retry(0);
        fake_->put_fail = 0;
        fake_->put_stalled = false;  // storage is back
        EXPECT_EQ(notify_test_retry_held(), 0);
        EXPECT_EQ(notify_test_held_count(), 0u);
        std::lock_guard<std::mutex> lk(fake_->mu);
        EXPECT_EQ(fake_->bell_times, pressed);
        for (size_t i = 0; i < pressed.size(); ++i) {
            SCOPED_TRACE(i);
            const std::string name = std::to_string(pressed[i]) + ".jpeg";
            auto last = std::find_if(fake_->puts.rbegin(), fake_->puts.rend(), [&](const Put &p) { return p.name == name; });
            ASSERT_NE(last, fake_->puts.rend()) << "press " << i << "'s picture never stored";
            EXPECT_TRUE(last->data == pictures[i]) << "press " << i << "'s own picture";
            EXPECT_EQ(std::count_if(fake_->dps.begin(), fake_->dps.end(),
                                    [&](const Dp &d) { return d.id == 154 && d.time == std::to_string(pressed[i]); }),
                      1);
        }
    }
}

// Presses during a long outage of the broker and of storage (one each ten
// minutes), each with a picture of 1 MiB: more than memory keeps, so later
// ones wait on the station's storage. Once the cloud is back every press
// rings once, in order, and every picture is stored under its ring's name,
// byte for byte, its address sent once.
TEST_F(NotifyCalls, EveryPressKeepsItsPictureThroughALongOutageWhenMemoryIsShort) {
    const int presses = 24;
    {
        kova_test::TempBoardRoot root;
        kova_test::LogCapture logs;
        kova_ipc_notify_keep_rings("/DeviceInfo/kova/held_rings");
        fake_->bell_fail = -916;
        fake_->put_fail = -916;
        std::vector<uint32_t> pressed;
        std::vector<std::string> pictures;
        for (int i = 0; i < presses; ++i) {
            advance_s(600);
            pressed.push_back(uni_time_get_posix());
            std::string pic(1u << 20, static_cast<char>('a' + i % 26));
            std::memcpy(&pic[0], &i, sizeof i);
            pictures.push_back(std::move(pic));
            kova_ipc_notify_door_bell_ring_at(0, reinterpret_cast<const uint8_t *>(pictures.back().data()),
                                              static_cast<uint32_t>(pictures.back().size()), 1, pressed.back());
        }
        EXPECT_EQ(notify_test_held_count(), static_cast<uint32_t>(presses));
        EXPECT_FALSE(logs.with("kept on storage: memory short").empty()) << "memory was short: pictures went to storage";
        const size_t given_up = logs.with("memory short and storage full").size();
        EXPECT_EQ(given_up, 0u);
        fake_->bell_fail = 0;
        fake_->put_fail = 0;  // the cloud is back
        EXPECT_EQ(notify_test_retry_held(), 0);
        EXPECT_EQ(notify_test_held_count(), 0u);
        std::lock_guard<std::mutex> lk(fake_->mu);
        EXPECT_EQ(fake_->bell_times, pressed);
        size_t stored = 0;
        for (size_t i = 0; i < pressed.size(); ++i) {
            SCOPED_TRACE(i);
            const std::string name = std::to_string(pressed[i]) + ".jpeg";
            auto last = std::find_if(fake_->puts.rbegin(), fake_->puts.rend(),
                                     [&](const Put &p) { return p.name == name && p.data.size() == pictures[i].size(); });
            const long sent = std::count_if(fake_->dps.begin(), fake_->dps.end(),
                                            [&](const Dp &d) { return d.id == 154 && d.time == std::to_string(pressed[i]); });
            if (last == fake_->puts.rend()) {
                EXPECT_EQ(sent, 0);
                continue;
            }
            ++stored;
            EXPECT_TRUE(last->data == pictures[i]) << "press " << i << "'s own picture";
            EXPECT_EQ(sent, 1);
        }
        EXPECT_EQ(stored + given_up, pressed.size()) << "each picture stored, or given up with an error";
    }
    kova_ipc_notify_keep_rings(nullptr);
}

// A press rung before its picture came, its ring out and not acknowledged
// (a connection that died silently), then its picture, then a power cut:
// after the restart it rings once, with its own picture. Both ways a ring
// goes out: at once, and from the held queue once the broker is back.
TEST_F(NotifyCalls, APictureThatComesAfterAnUnacknowledgedRingGoesWithItThroughAPowerCut) {
    kova_test::TempBoardRoot root;
    const std::string dir = "/DeviceInfo/kova/held_rings";
    for (const bool held_first : {false, true}) {
        SCOPED_TRACE(held_first ? "rung from the held queue" : "rung at once");
        fresh_fake();
        kova_ipc_notify_keep_rings(dir.c_str());
        advance_s(30);
        const uint32_t pressed = uni_time_get_posix();
        const std::string pic(700, held_first ? 'h' : 'o');
        fake_->acks_held = true;
        if (held_first) fake_->bell_fail = -916;
        kova_ipc_notify_door_bell_ring_at(0, nullptr, 0, 1, pressed);
        if (held_first) {
            fake_->bell_fail = 0;
            EXPECT_EQ(notify_test_retry_held(), 0);  // it rings (no picture yet to store)
        }
        {
            std::lock_guard<std::mutex> lk(fake_->mu);
            ASSERT_EQ(fake_->bell_times, std::vector<uint32_t>{pressed});
            ASSERT_EQ(fake_->unacked.size(), 1u);
        }
        EXPECT_EQ(kova_ipc_notify_door_bell_picture_at(reinterpret_cast<const uint8_t *>(pic.data()),
                                                       static_cast<uint32_t>(pic.size()), 1, pressed),
                  0);
        notify_test_restart();   // the power cut, before the broker acknowledged the ring
        complete_unacked(-926);  // (outcomes of the run before: they change nothing now)
        fresh_fake();
        kova_ipc_notify_keep_rings(dir.c_str());
        EXPECT_EQ(notify_test_held_count(), 1u);
        EXPECT_EQ(notify_test_retry_held(), 0);
        EXPECT_EQ(notify_test_held_count(), 0u);
        {
            std::lock_guard<std::mutex> lk(fake_->mu);
            EXPECT_EQ(fake_->bell_times, std::vector<uint32_t>{pressed}) << "once";
            ASSERT_EQ(fake_->puts.size(), 1u) << "its picture";
            EXPECT_EQ(fake_->puts[0].name, std::to_string(pressed) + ".jpeg");
            EXPECT_TRUE(fake_->puts[0].data == pic) << "its own picture";
        }
        notify_test_restart();
    }
    kova_ipc_notify_keep_rings(nullptr);
}

// The bound the README states for a picture storage keeps refusing: a day
// after its press it is given up (the ring went long before); a press made
// later keeps its picture and stores it once storage takes it.
TEST_F(NotifyCalls, APictureNotStoredWithinADayOfItsPressIsGivenUp) {
    fake_->put_fail = -500;
    const uint32_t old_press = uni_time_get_posix();
    const std::string old_pic(300, 'o'), new_pic(301, 'n');
    EXPECT_EQ(kova_ipc_notify_door_bell_ring_at(0, reinterpret_cast<const uint8_t *>(old_pic.data()), 300, 1, old_press), 0);
    advance_s(23 * 3600);
    const uint32_t new_press = uni_time_get_posix();
    EXPECT_EQ(kova_ipc_notify_door_bell_ring_at(0, reinterpret_cast<const uint8_t *>(new_pic.data()), 301, 1, new_press), 0);
    EXPECT_NE(notify_test_retry_held(), 0);
    EXPECT_EQ(notify_test_held_count(), 2u) << "both kept while storage refuses, within the day";
    advance_s(3600 + 1);
    fake_->put_fail = 0;
    EXPECT_EQ(notify_test_retry_held(), 0);
    EXPECT_EQ(notify_test_held_count(), 0u);
    EXPECT_EQ(last_error(false), "10:held_drop");
    std::lock_guard<std::mutex> lk(fake_->mu);
    ASSERT_FALSE(fake_->puts.empty());
    EXPECT_EQ(fake_->puts.back().name, std::to_string(new_press) + ".jpeg");
    EXPECT_TRUE(fake_->puts.back().data == new_pic);
    EXPECT_EQ(std::count_if(fake_->dps.begin(), fake_->dps.end(), [](const Dp &d) { return d.id == 154; }), 1);
}

// Six presses 1.3 s apart while the first press's data point is never
// acknowledged (its PUBACKs are dropped): the others' pictures are stored
// and their addresses sent within a few seconds, each its own picture; the
// first one's address follows once it is acknowledged.
TEST_F(NotifyCalls, APressWhoseDataPointIsNotAcknowledgedHoldsUpNoOtherPress) {
    notify_test_set_held_retry(1);
    std::vector<uint32_t> pressed;
    std::vector<std::string> pictures;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) clock_->advance_ms(1300);
        pressed.push_back(uni_time_get_posix());
        if (i == 0) fake_->dp_unacked_time = pressed[0];
        pictures.emplace_back(500 + i, static_cast<char>('a' + i));
        EXPECT_EQ(kova_ipc_notify_door_bell_ring_at(0, reinterpret_cast<const uint8_t *>(pictures.back().data()),
                                                    static_cast<uint32_t>(pictures.back().size()), 1, pressed.back()),
                  0);
    }
    auto sent = [&](size_t i) {
        return std::count_if(fake_->dps.begin(), fake_->dps.end(),
                             [&](const Dp &d) { return d.id == 154 && d.time == std::to_string(pressed[i]); });
    };
    EXPECT_TRUE(run_clock_until([&] {
        std::lock_guard<std::mutex> lk(fake_->mu);
        for (size_t i = 1; i < pressed.size(); ++i)
            if (sent(i) != 1) return false;
        return true;
    }, 8000)) << "the later presses waited behind the first";
    {
        std::lock_guard<std::mutex> lk(fake_->mu);
        EXPECT_EQ(sent(0), 0);
    }
    fake_->dp_unacked_time = 0;  // acknowledged from now on
    notify_test_set_held_retry(0);
    EXPECT_EQ(notify_test_retry_held(), 0);
    std::lock_guard<std::mutex> lk(fake_->mu);
    EXPECT_EQ(fake_->bell_times, pressed);
    ASSERT_EQ(fake_->puts.size(), pressed.size());
    for (size_t i = 0; i < pressed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fake_->puts[i].name, std::to_string(pressed[i]) + ".jpeg");
        EXPECT_TRUE(fake_->puts[i].data == pictures[i]) << "its own picture";
        EXPECT_EQ(sent(i), 1);
    }
}

// Three presses 1.3 s apart while the broker withholds every PUBACK, the
// picture sent beside the ring or by the pressing thread, and one row
// whose first address the MQTT layer refused: each press's address (DP
// 154) is published once (a refused one again, until it goes) and is not
// published again while its acknowledgement does not come, nor once the
// acknowledgements come back; each carries its own picture.
TEST_F(NotifyCalls, APressesAddressIsPublishedOnceWhileItsAcknowledgementIsWithheld) {
    struct Row {
        const char *name;
        bool beside;
        bool refused_first;
    } rows[] = {{"beside the ring", true, false}, {"by the pressing thread", false, false},
                {"first one refused", true, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh_fake();
        fake_->dp_acks_held = true;
        if (row.refused_first) fake_->dp_script = {-916};
        notify_test_set_held_retry(1);
        std::vector<uint32_t> pressed;
        std::vector<std::string> pictures;
        for (int i = 0; i < 3; ++i) {
            clock_->advance_ms(1300);
            pressed.push_back(uni_time_get_posix());
            pictures.emplace_back(400 + i, static_cast<char>('k' + i));
            const auto *pic = reinterpret_cast<const uint8_t *>(pictures.back().data());
            const auto size = static_cast<uint32_t>(pictures.back().size());
            if (row.beside) {
                EXPECT_EQ(kova_ipc_notify_door_bell_ring_at(0, pic, size, 1, pressed.back()), 0);
            } else {
                EXPECT_EQ(kova_ipc_notify_door_bell_press_at(0, pic, size, 1, pressed.back()), -926)
                    << "rung, its address not acknowledged yet";
            }
        }
        // Published counts the addresses that went out, by the picture they name.
        auto published = [&](size_t i) {
            const std::string name = "/" + std::to_string(pressed[i]) + ".jpeg";
            return std::count_if(fake_->dps.begin(), fake_->dps.end(),
                                 [&](const Dp &d) { return d.id == 154 && d.text.find(name) != std::string::npos; });
        };
        auto each_once = [&] {
            std::lock_guard<std::mutex> lk(fake_->mu);
            for (size_t i = 0; i < pressed.size(); ++i)
                if (published(i) != 1) return false;
            return true;
        };
        EXPECT_TRUE(run_clock_until([&] { return each_once() && notify_test_held_count() == 0; }, 8000))
            << "held: " << notify_test_held_count();
        // Whatever passes the lanes make now, nothing is published again.
        notify_test_set_held_retry(0);
        for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(notify_test_retry_held(), 0);
        EXPECT_TRUE(each_once()) << "while the PUBACKs are withheld";
        fake_->dp_acks_held = false;  // the broker acknowledges again
        complete_unacked(OPRT_OK);
        EXPECT_EQ(notify_test_retry_held(), 0);
        EXPECT_TRUE(each_once()) << "after the PUBACKs came back";
        std::lock_guard<std::mutex> lk(fake_->mu);
        EXPECT_EQ(fake_->bell_times, pressed);
        ASSERT_EQ(fake_->puts.size(), pressed.size());
        for (size_t i = 0; i < pressed.size(); ++i) EXPECT_TRUE(fake_->puts[i].data == pictures[i]) << i;
    }
}

// A restart ordered while the broker withholds the PUBACKs of a press's
// ring and address waits for them until the monotonic clock passes the
// bound it was given, not before; when they come while it waits, it ends
// at its next look, and the press's record is gone, so that the restart
// does not ring it again.
TEST_F(NotifyCalls, ARestartOrderWaitsForThePressesAcknowledgementsBounded) {
    kova_test::TempBoardRoot root;
    const std::string dir = "/DeviceInfo/kova/held_rings";
    kova_ipc_notify_keep_rings(dir.c_str());
    notify_test_set_held_retry(1);
    fake_->acks_held = true;
    fake_->dp_acks_held = true;
    const uint32_t pressed = uni_time_get_posix();
    EXPECT_EQ(kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, pressed), 0);
    ASSERT_TRUE(run_clock_until([&] {
        std::lock_guard<std::mutex> lk(fake_->mu);
        return std::any_of(fake_->dps.begin(), fake_->dps.end(), [](const Dp &d) { return d.id == 154; });
    }, 8000));
    // The settle runs on a thread of its own; the clock moves only while
    // it sleeps, and each move waits (real time, bounded) until it slept
    // again or ended.
    std::atomic<int> settled{-1};
    auto asleep_or_ended = [&](uint64_t sleeps_before) {
        return kova_test::wait_until([&] {
            return settled.load() != -1 || (clock_->sleeps() > sleeps_before && clock_->sleepers() > 0 && clock_->due() == 0);
        }, 10000);
    };
    auto advance = [&](uint64_t ms) {
        const uint64_t sleeps = clock_->sleeps();
        clock_->advance_ms(ms);
        return asleep_or_ended(sleeps);
    };
    auto settle = [&](uint32_t wait_ms) {
        settled = -1;
        const uint64_t sleeps = clock_->sleeps();
        std::thread t([&settled, wait_ms] { settled = kova_ipc_notify_settle(wait_ms); });
        EXPECT_TRUE(asleep_or_ended(sleeps));
        return t;
    };
    std::thread restart = settle(5000);
    EXPECT_TRUE(advance(4999));
    EXPECT_EQ(settled.load(), -1) << "ended before its bound";
    EXPECT_TRUE(advance(1));
    EXPECT_TRUE(kova_test::wait_until([&] { return settled.load() != -1; }, 10000));
    if (settled.load() == -1) clock_->advance_ms(10000);  // a wait that missed its bound still ends
    restart.join();
    EXPECT_EQ(settled.load(), 0) << "not acknowledged";
    restart = settle(20000);
    EXPECT_EQ(settled.load(), -1);
    {
        std::lock_guard<std::mutex> lk(fake_->mu);
        fake_->acks_held = false;
    }
    fake_->dp_acks_held = false;
    complete_unacked(OPRT_OK);  // the PUBACKs, on the MQTT client's thread
    // It looks every 20 ms; the clock moves a look on only once the
    // removal of the press's record had a moment (real time) to run: the
    // wait ends once that is done, not at its bound.
    int looks = 0;
    while (looks < 1000 && !kova_test::wait_until([&] { return settled.load() != -1; }, 20)) {
        EXPECT_TRUE(advance(20));
        ++looks;
    }
    if (settled.load() == -1) clock_->advance_ms(30000);
    restart.join();
    EXPECT_EQ(settled.load(), 1);
    EXPECT_LT(looks, 1000) << "ended once acknowledged, before its bound";
    notify_test_restart();
    kova_ipc_notify_keep_rings(dir.c_str());
    EXPECT_EQ(notify_test_held_count(), 0u) << "nothing rings again after the restart";
    std::lock_guard<std::mutex> lk(fake_->mu);
    EXPECT_EQ(fake_->bell_times, std::vector<uint32_t>{pressed});
}

// The folder of held rings cannot be written when a press is held (a
// read-only card): the press is held in memory, and its record is written
// as soon as storage takes it again, so that a restart before the link is
// back still rings it, with its own time.
TEST_F(NotifyCalls, APressWhoseRecordCouldNotBeWrittenIsKeptOnceStorageTakesIt) {
    kova_test::TempBoardRoot root;
    const std::string dir = "/DeviceInfo/kova/held_rings";
    kova_ipc_notify_keep_rings(dir.c_str());
    // The folder is replaced by a file: no record can be made in it.
    std::filesystem::remove_all(root.host(dir));
    root.write(dir, "not a folder");
    fake_->bell_script = {-916};  // the broker is unreachable
    const uint32_t pressed = uni_time_get_posix();
    {
        kova_test::LogCapture log;
        EXPECT_NE(kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, pressed), 0);
        EXPECT_FALSE(log.with("held in memory only").empty()) << "said as an error";
    }
    EXPECT_EQ(notify_test_held_count(), 1u) << "held in memory";
    // A retry while storage still refuses: nothing is written, nothing lost.
    fake_->bell_script = {-916};
    EXPECT_EQ(notify_test_retry_held(), -1);
    EXPECT_EQ(notify_test_held_count(), 1u);
    // Storage takes writes again; the broker is still down at the next try.
    std::filesystem::remove(root.host(dir));
    std::filesystem::create_directories(root.host(dir));
    fake_->bell_script = {-916};
    EXPECT_EQ(notify_test_retry_held(), -1);
    advance_s(20);
    notify_test_restart();  // a power cut
    kova_ipc_notify_keep_rings(dir.c_str());
    EXPECT_EQ(notify_test_held_count(), 1u) << "kept on storage once it could be";
    {
        std::lock_guard<std::mutex> lk(fake_->mu);
        fake_->bell_times.clear();
        fake_->puts.clear();
    }
    EXPECT_EQ(notify_test_retry_held(), 0);
    {
        std::lock_guard<std::mutex> lk(fake_->mu);
        EXPECT_EQ(fake_->bell_times, (std::vector<uint32_t>{pressed}));
        ASSERT_EQ(fake_->puts.size(), 1u);
        EXPECT_EQ(fake_->puts[0].data, std::string(pic_.begin(), pic_.end()));
    }
    kova_ipc_notify_keep_rings(nullptr);
}

// A ring held for the link while the clock is set (no time yet after a
// start, or a wrong one) goes with its press's time as the clock reads it
// then, and its picture is named and sent with that time; so it does when
// the station restarts after the set, before the link is back.
TEST_F(NotifyCalls, AHeldRingTakesTheClockSetWhileItWaited) {
    kova_test::TempBoardRoot root;
    kova_ipc_notify_keep_rings("/DeviceInfo/kova/held_rings");
    struct Row {
        const char *name;
        uint32_t clock_at_press;
        bool restart;
    } rows[] = {{"no time yet", 1000, false}, {"an hour ahead", kStart + 3600, false}, {"no time, restart", 1000, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_fake();
        uni_time_set_posix(r.clock_at_press, 0);
        fake_->bell_script = {-916};  // the broker is unreachable
        EXPECT_EQ(kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, uni_time_get_posix()), -916);
        advance_s(30);
        uni_time_set_posix(kStart, 1);  // the cloud's time, as the link comes back
        advance_s(5);
        if (r.restart) {
            // Set from the indoor unit's date instead; the broker is still
            // down at the next try, and the indoor unit orders a reboot.
            fake_->bell_script = {-916};
            EXPECT_EQ(notify_test_retry_held(), -1);
            notify_test_restart();
            kova_ipc_notify_keep_rings("/DeviceInfo/kova/held_rings");
        }
        {
            std::lock_guard<std::mutex> lk(fake_->mu);
            fake_->bell_times.clear();  // the try that failed
        }
        EXPECT_EQ(notify_test_retry_held(), 0);
        const uint32_t pressed = kStart - 30;  // 30 s before the set
        std::lock_guard<std::mutex> lk(fake_->mu);
        EXPECT_EQ(fake_->bell_times, (std::vector<uint32_t>{pressed}));
        ASSERT_EQ(fake_->puts.size(), 1u);
        EXPECT_EQ(fake_->puts[0].name, std::to_string(pressed) + ".jpeg");
        ASSERT_EQ(fake_->dps.size(), 1u);
        EXPECT_EQ(fake_->dps[0].time, std::to_string(pressed));
    }
    kova_ipc_notify_keep_rings(nullptr);
}

// After a start with the cloud away the clock counts from 1970. A press
// then rings only once the time is known (the broker up or not), with its
// press's time as the known clock reads it, and its picture is named and
// sent with that time, never with the 1970 one. So does a motion notice
// (its data point would otherwise go at once, or fail and be held with
// that time). A ring or notice whose time does not come within a minute
// asks for it (the storage configuration's answer carries it) and goes once
// it is known, with its own time: never with a time counted from 1970, nor
// with a picture named by one (which another start's picture would take).
TEST_F(NotifyCalls, APressOrAMotionNoticeBeforeTheTimeIsKnownGoesWithTheKnownTime) {
    enum Call { kRingBeside, kRingThenPicture, kMotion };
    struct Row {
        const char *name;
        Call call;
        bool dp_fails;    // its first data point is not taken (held for the link)
        bool link_down;   // the broker is down too when the time comes
        bool put_fails;   // object storage refuses the first try once the time came
        bool time_comes;
    } rows[] = {
        {"rung beside its upload", kRingBeside, false, false, false, true},
        {"rung, then its picture", kRingThenPicture, false, false, false, true},
        {"the broker down as well", kRingBeside, false, true, false, true},
        {"no time within a minute", kRingBeside, false, false, false, false},
        {"motion, the broker up", kMotion, false, false, false, true},
        {"motion, its data point not taken", kMotion, true, false, false, true},
        {"motion, storage refuses the first try", kMotion, false, false, true, true},
        {"motion, no time within a minute", kMotion, false, false, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_fake();
        notify_test_reset();  // past the motion hold-off
        clock_from_1970();
        advance_s(17);
        const uint32_t seen = uni_time_get_posix();  // 17 s after 1970-01-01
        if (r.dp_fails) fake_->dp_script = {-926, -926};
        const op_ret a = r.call == kMotion      ? kova_ipc_notify_motion_detect(pic_.data(), pic_.size(), 1)
                         : r.call == kRingBeside ? kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, seen)
                                                 : kova_ipc_notify_door_bell_press_at(0, pic_.data(), pic_.size(), 1, seen);
        EXPECT_NE(a, 0) << "not out yet";
        EXPECT_EQ(notify_test_held_count(), 1u);
        {
            std::lock_guard<std::mutex> lk(fake_->mu);
            fake_->dp_script.clear();
        }
        EXPECT_EQ(notify_test_retry_held(), -1) << "it waits for the time";
        {
            std::lock_guard<std::mutex> lk(fake_->mu);
            EXPECT_TRUE(fake_->bells.empty()) << "rang with a 1970 time";
            EXPECT_TRUE(fake_->dps.empty()) << "sent on a 1970 clock";
            EXPECT_TRUE(fake_->puts.empty()) << "a picture named with a 1970 time";
        }
        advance_s(20);
        if (r.time_comes) {
            uni_time_set_posix(kStart, 1);  // the cloud's answer
        } else {
            // Past its wait with the cloud's API still away: the time is
            // asked for, and nothing goes with a time counted from the start.
            advance_s(kRingWaitS - 20);
            {
                std::lock_guard<std::mutex> lk(fake_->mu);
                fake_->config_script = {-926, -926, -926, -926};
                fake_->config_reads = 0;
            }
            EXPECT_EQ(notify_test_retry_held(), -1) << "went before the time was known";
            std::lock_guard<std::mutex> lk(fake_->mu);
            EXPECT_GT(fake_->config_reads, 0) << "the time was not asked for";
            EXPECT_TRUE(fake_->bells.empty()) << "rang with a 1970 time";
            EXPECT_TRUE(fake_->dps.empty()) << "sent on a 1970 clock";
            EXPECT_TRUE(fake_->puts.empty()) << "a picture named with a 1970 time";
            // the API is back (its answer carries the time), asked again
            // after the first pause
            fake_->config_script.clear();
            fake_->config_time = kStart + 5;
            advance_s(5);
        }
        if (r.link_down || r.put_fails) {
            {
                std::lock_guard<std::mutex> lk(fake_->mu);
                if (r.link_down) fake_->bell_script = {-916};
                if (r.put_fails) fake_->put_script = {-943};
            }
            EXPECT_EQ(notify_test_retry_held(), -1);
            std::lock_guard<std::mutex> lk(fake_->mu);
            fake_->bell_times.clear();
            fake_->bells.clear();
            fake_->puts.clear();
        }
        EXPECT_EQ(notify_test_retry_held(), 0);
        EXPECT_EQ(notify_test_held_count(), 0u);
        const uint32_t want = r.time_comes ? kStart - 20 : kStart - kRingWaitS;
        std::lock_guard<std::mutex> lk(fake_->mu);
        ASSERT_EQ(fake_->puts.size(), 1u);
        ASSERT_EQ(fake_->dps.size(), 1u);
        EXPECT_EQ(fake_->dps[0].time, std::to_string(want));
        if (r.call == kMotion) {
            EXPECT_TRUE(fake_->bell_times.empty());
            EXPECT_EQ(fake_->puts[0].name.rfind(std::to_string(want) + "_", 0), 0u) << fake_->puts[0].name;
            EXPECT_EQ(fake_->dps[0].id, 115);
        } else {
            EXPECT_EQ(fake_->bell_times, (std::vector<uint32_t>{want}));
            EXPECT_EQ(fake_->puts[0].name, std::to_string(want) + ".jpeg");
            EXPECT_EQ(fake_->dps[0].id, 154);
        }
    }
    uni_time_set_posix(kStart, 1);
}

// The storage configuration is held (fetched before the power cut's
// start lost the time), the clock counts from 1970 and the cloud's API is
// away for two minutes past the ring's wait. A press (or a motion notice)
// asks the cloud for the time with requests of its own, whatever
// configuration is held, paced from 5 s doubling up to 30 s; it goes within
// that bound of the API's return, with the press's real time and a picture
// named by it.
TEST_F(NotifyCalls, APressAsksTheCloudForTheTimeWhateverConfigurationIsHeld) {
    constexpr uint64_t kAwayMs = 120000;
    constexpr uint32_t kFirstPauseS = 5, kMaxPauseS = 30;
    for (const bool motion : {false, true}) {
        SCOPED_TRACE(motion ? "motion" : "press");
        fresh_fake();
        notify_test_reset();
        // a press while the time is known: the configuration is fetched and held
        kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, uni_time_get_posix());
        ASSERT_EQ(notify_test_retry_held(), 0);
        advance_s(61);  // past the motion hold-off
        {
            std::lock_guard<std::mutex> lk(fake_->mu);
            ASSERT_EQ(fake_->config_reads, 1);
            fake_->bells.clear();
            fake_->bell_times.clear();
            fake_->puts.clear();
            fake_->dps.clear();
        }
        clock_from_1970();
        advance_s(17);
        const uint64_t pressed_ms = board_monotonic_ms();
        const uint32_t real = kStart + 1000;  // the real time of the press
        {
            std::lock_guard<std::mutex> lk(fake_->mu);
            fake_->api_back_ms = pressed_ms + kRingWaitS * 1000ull + kAwayMs;
            fake_->cloud_time_at_mono0 = real - static_cast<uint32_t>(pressed_ms / 1000);
            fake_->config_reads = 0;
        }
        const op_ret a = motion ? kova_ipc_notify_motion_detect(pic_.data(), pic_.size(), 1)
                                : kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, uni_time_get_posix());
        EXPECT_NE(a, 0) << "not out yet";
        // The retries of the held notifications, a second apart (fake clock).
        int reads_away = -1;
        uint64_t went_ms = 0;
        for (int s = 0; s < static_cast<int>(kRingWaitS + kAwayMs / 1000 + kMaxPauseS + 5) && went_ms == 0; ++s) {
            advance_s(1);
            const bool done = notify_test_retry_held() == 0;
            std::lock_guard<std::mutex> lk(fake_->mu);
            if (board_monotonic_ms() < fake_->api_back_ms) {
                EXPECT_FALSE(done) << "went before the time was known";
                EXPECT_TRUE(fake_->bells.empty() && fake_->puts.empty() && fake_->dps.empty()) << "sent on a 1970 clock";
                reads_away = fake_->config_reads;
            } else if (done) {
                went_ms = board_monotonic_ms();
            }
        }
        // Asked while away at 0, 5, 15, 35, 65 and 95 s of the outage, never more.
        EXPECT_GE(reads_away, 2) << "the time was not asked for again";
        EXPECT_LE(reads_away, 6) << "a cloud that is away was asked too often";
        ASSERT_NE(went_ms, 0u) << "never went once the API was back";
        std::lock_guard<std::mutex> lk(fake_->mu);
        EXPECT_LE(went_ms - fake_->api_back_ms, (kMaxPauseS + 1) * 1000ull) << "went long after the API was back";
        (void)kFirstPauseS;
        ASSERT_EQ(fake_->puts.size(), 1u);
        ASSERT_EQ(fake_->dps.size(), 1u);
        EXPECT_EQ(fake_->dps[0].time, std::to_string(real));
        if (motion) {
            EXPECT_TRUE(fake_->bell_times.empty());
            EXPECT_EQ(fake_->puts[0].name.rfind(std::to_string(real) + "_", 0), 0u) << fake_->puts[0].name;
        } else {
            EXPECT_EQ(fake_->bell_times, (std::vector<uint32_t>{real}));
            EXPECT_EQ(fake_->puts[0].name, std::to_string(real) + ".jpeg");
        }
    }
    uni_time_set_posix(kStart, 1);
}

// A held press (or motion notice) asks the cloud for the time and the
// request hangs. Meanwhile the time becomes known (the indoor unit's date)
// and a motion notice comes: it is stored and sent at once, not behind the
// unanswered request.
TEST_F(NotifyCalls, AnUnansweredRequestForTheTimeHoldsUpNoOtherNotice) {
    for (const bool motion_held : {false, true}) {
        SCOPED_TRACE(motion_held ? "motion held" : "press held");
        fresh_fake();
        notify_test_reset();
        clock_from_1970();
        advance_s(17);
        if (motion_held) kova_ipc_notify_motion_detect(pic_.data(), pic_.size(), 1);
        else kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, uni_time_get_posix());
        ASSERT_EQ(notify_test_held_count(), 1u);
        EXPECT_EQ(notify_test_retry_held(), -1) << "it waits for the time";
        advance_s(kRingWaitS + 1);
        fake_->hang_next = true;
        std::thread retry([] { notify_test_retry_held(); });
        bool asked;
        {
            std::unique_lock<std::mutex> hl(fake_->hang_mu);
            asked = fake_->hang_cv.wait_for(hl, std::chrono::seconds(20), [&] { return fake_->hanging; });
        }
        EXPECT_TRUE(asked) << "the time was not asked for";
        uni_time_set_posix(kStart, 1);
        advance_s(61);  // past the motion hold-off
        std::atomic<bool> returned{false};
        std::thread motion([&] {
            kova_ipc_notify_motion_detect(pic_.data(), pic_.size(), 1);
            returned = true;
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!returned && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(returned) << "a new notice waited for the unanswered request";
        {
            std::lock_guard<std::mutex> hl(fake_->hang_mu);
            fake_->hang_open = true;
        }
        fake_->hang_cv.notify_all();
        motion.join();
        retry.join();
        std::lock_guard<std::mutex> lk(fake_->mu);
        EXPECT_FALSE(fake_->puts.empty());
        EXPECT_FALSE(fake_->dps.empty());
    }
}

// A press made after a start with the cloud away waits for the time; the
// power is cut before the cloud comes back (once or twice), and the clock
// counts from 1970 again after each start. The press kept on storage
// rings only once the time is known, never with the 1970 time of the run
// it was pressed in: it goes with the time the last start read it, the
// latest moment the press can have been, and its picture is named and
// sent with that time.
TEST_F(NotifyCalls, APressOnAnUnknownClockKeptThroughAPowerCutRingsWithNo1970Time) {
    kova_test::TempBoardRoot root;
    const std::string dir = "/DeviceInfo/kova/held_rings";
    struct Row {
        const char *name;
        int power_cuts;
    } rows[] = {{"one power cut", 1}, {"a second cut before the time came", 2}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_fake();
        clock_from_1970();
        kova_ipc_notify_keep_rings(dir.c_str());
        advance_s(17);
        const uint32_t pressed = uni_time_get_posix();  // 17 s after 1970-01-01
        EXPECT_NE(kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, pressed), 0);
        EXPECT_EQ(notify_test_held_count(), 1u);
        for (int cut = 0; cut < r.power_cuts; ++cut) {
            advance_s(30);
            notify_test_restart();
            clock_from_1970();  // the new start's clock counts from 1970 again
            advance_s(12);
            kova_ipc_notify_keep_rings(dir.c_str());
            EXPECT_EQ(notify_test_held_count(), 1u) << "kept through the power cut";
            EXPECT_EQ(notify_test_retry_held(), -1) << "it waits for the time";
        }
        {
            std::lock_guard<std::mutex> lk(fake_->mu);
            EXPECT_TRUE(fake_->bells.empty()) << "rang with a 1970 time";
            EXPECT_TRUE(fake_->puts.empty()) << "a picture named with a 1970 time";
        }
        advance_s(40);
        kova_test::LogCapture log;
        uni_time_set_posix(kStart, 1);  // the cloud is back
        EXPECT_EQ(notify_test_retry_held(), 0);
        EXPECT_EQ(notify_test_held_count(), 0u);
        EXPECT_FALSE(log.with("estimate").empty()) << "said to be an estimated time";
        const uint32_t want = kStart - 40;  // the last start read it 40 s before the cloud's time
        {
            std::lock_guard<std::mutex> lk(fake_->mu);
            EXPECT_EQ(fake_->bell_times, (std::vector<uint32_t>{want}));
            ASSERT_EQ(fake_->puts.size(), 1u);
            EXPECT_EQ(fake_->puts[0].name, std::to_string(want) + ".jpeg");
            ASSERT_EQ(fake_->dps.size(), 1u);
            EXPECT_EQ(fake_->dps[0].time, std::to_string(want));
        }
        // Rung once: another start finds nothing.
        notify_test_restart();
        kova_ipc_notify_keep_rings(dir.c_str());
        EXPECT_EQ(notify_test_held_count(), 0u);
    }
    kova_ipc_notify_keep_rings(nullptr);
    uni_time_set_posix(kStart, 1);
}

// Presses kept on storage through power cuts, some taken on a clock not
// known yet, some on a known one, with the cloud away until the last start.
// Every press rings exactly once, in the order of the presses, each with a
// time of its own and its own picture under the name its ring announces:
// presses whose times must be estimated by one start do not share a time
// (their pictures would take one name, the later one over the earlier).
TEST_F(NotifyCalls, PressesKeptThroughPowerCutsRingOnceEachWithTheirOwnTimeAndPicture) {
    kova_test::TempBoardRoot root;
    const std::string dir = "/DeviceInfo/kova/held_rings";
    struct Row {
        const char *name;
        // Presses made in each run before its power cut; a negative number
        // of presses: made on a known clock with the broker unreachable.
        std::vector<int> runs;
    } rows[] = {
        {"two presses in one run on an unknown clock", {2}},
        {"a press in each of two runs on an unknown clock", {1, 1}},
        {"a press on a known clock, then two on an unknown one", {-1, 2}},
        {"a press on an unknown clock, a cut with none, one more", {1, 0, 1}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_fake();
        std::vector<std::string> pictures;
        std::vector<uint32_t> known_times;  // of the presses on a known clock
        for (size_t run = 0; run < r.runs.size(); ++run) {
            if (run > 0) notify_test_restart();  // the power cut
            clock_from_1970();
            const bool known = r.runs[run] < 0;
            if (known) uni_time_set_posix(kStart - 3600, 1);
            advance_s(9);
            kova_ipc_notify_keep_rings(dir.c_str());
            for (int p = 0; p < std::abs(r.runs[run]); ++p) {
                advance_s(8);
                const std::vector<uint8_t> pic(1000, static_cast<uint8_t>(0x10 + pictures.size()));
                pictures.emplace_back(pic.begin(), pic.end());
                if (known) {
                    std::lock_guard<std::mutex> lk(fake_->mu);
                    fake_->bell_script = {-916};
                    known_times.push_back(uni_time_get_posix());
                }
                EXPECT_NE(kova_ipc_notify_door_bell_ring_at(0, pic.data(), pic.size(), 1, uni_time_get_posix()), 0);
                std::lock_guard<std::mutex> lk(fake_->mu);
                fake_->bells.clear();  // the tries the unreachable broker did not take
                fake_->bell_times.clear();
            }
            advance_s(20);
        }
        notify_test_restart();
        clock_from_1970();
        // Read as the station does, in its first second: at 1970-01-01 00:00:00.
        kova_ipc_notify_keep_rings(dir.c_str());
        EXPECT_EQ(notify_test_held_count(), pictures.size()) << "every press kept through the power cuts";
        advance_s(52);
        uni_time_set_posix(kStart, 1);  // the cloud is back
        EXPECT_EQ(notify_test_retry_held(), 0);
        EXPECT_EQ(notify_test_held_count(), 0u);
        notify_test_restart();  // rung once: another start finds nothing
        kova_ipc_notify_keep_rings(dir.c_str());
        EXPECT_EQ(notify_test_held_count(), 0u);
        std::lock_guard<std::mutex> lk(fake_->mu);
        ASSERT_EQ(fake_->bell_times.size(), pictures.size()) << "each press rings once";
        ASSERT_EQ(fake_->puts.size(), pictures.size());
        ASSERT_EQ(fake_->dps.size(), pictures.size());
        for (size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE(i);
            const uint32_t t = fake_->bell_times[i];
            EXPECT_GT(t, kStart - 7200) << "a 1970 time";
            EXPECT_LE(t, kStart);
            if (i < known_times.size()) {
                EXPECT_EQ(t, known_times[i]) << "a press on a known clock keeps its time";
            }
            if (i > 0) {
                EXPECT_GT(t, fake_->bell_times[i - 1]) << "a time of its own, in the order of the presses";
            }
            EXPECT_EQ(fake_->puts[i].name, std::to_string(t) + ".jpeg");
            EXPECT_TRUE(fake_->puts[i].data == pictures[i]) << "not its own picture";
            EXPECT_EQ(fake_->dps[i].time, std::to_string(t));
        }
    }
    kova_ipc_notify_keep_rings(nullptr);
    uni_time_set_posix(kStart, 1);
}

// A motion notice seen on a clock not known yet, with the broker up and
// the cloud's HTTPS answers missing past the wait for the time: its
// picture cannot be stored without the storage configuration, whose answer
// brings the time. The picture is named and the data point sent with the
// time as the clock reads it once that answer came, not with the 1970 one.
TEST_F(NotifyCalls, AMotionNoticeWhoseTimeComesWithItsStorageAnswerGoesWithThatTime) {
    struct Row {
        const char *name;
        uint32_t https_away_s;  // past the wait for the time
    } rows[] = {{"the answer comes at the first try past the wait", 0},
                {"no answer for two minutes past the wait", 120}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_fake();
        notify_test_reset();  // no configuration yet, past the motion hold-off
        clock_from_1970();
        advance_s(17);
        const uint32_t seen_at = 17;
        EXPECT_NE(kova_ipc_notify_motion_detect(pic_.data(), pic_.size(), 1), 0) << "held for the time";
        EXPECT_EQ(notify_test_retry_held(), -1) << "it waits for the time";
        advance_s(kRingWaitS + 1);
        uint32_t elapsed = seen_at + kRingWaitS + 1;
        if (r.https_away_s != 0) {
            {
                std::lock_guard<std::mutex> lk(fake_->mu);
                fake_->config_script = {-1};
            }
            EXPECT_EQ(notify_test_retry_held(), -1) << "no storage configuration";
            advance_s(r.https_away_s);
            elapsed += r.https_away_s;
        }
        {
            std::lock_guard<std::mutex> lk(fake_->mu);
            fake_->config_time = kStart;
        }
        EXPECT_EQ(notify_test_retry_held(), 0);
        EXPECT_EQ(notify_test_held_count(), 0u);
        const uint32_t want = kStart - (elapsed - seen_at);
        std::lock_guard<std::mutex> lk(fake_->mu);
        ASSERT_EQ(fake_->puts.size(), 1u);
        EXPECT_EQ(fake_->puts[0].name.rfind(std::to_string(want) + "_", 0), 0u) << fake_->puts[0].name;
        ASSERT_EQ(fake_->dps.size(), 1u);
        EXPECT_EQ(fake_->dps[0].time, std::to_string(want));
    }
    uni_time_set_posix(kStart, 1);
}

std::atomic<int> g_link_up{0};
int fk_online() { return g_link_up.load(); }
const notify_backend kFakeWithLink = {fk_get_config, fk_require_ca, fk_put, fk_encrypt, fk_raw_dp, fk_bell, fk_online,
                                      nullptr, nullptr, fk_raw_dp_send};

// The cloud is away for longer than a ring waits for the time: the wait
// counts only once the broker is back, so the ring still goes with the time
// the cloud then gives, not with the one counted from 1970.
TEST_F(NotifyCalls, AnOutageLongerThanTheWaitForTheTimeSendsNo1970Time) {
    notify_test_set_backend(&kFakeWithLink);
    g_link_up = 0;
    clock_from_1970();
    advance_s(17);
    const uint32_t pressed = uni_time_get_posix();
    EXPECT_NE(kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, pressed), 0);
    for (int i = 0; i < 5; ++i) {  // five minutes with the broker away
        advance_s(60);
        EXPECT_EQ(notify_test_retry_held(), -1);
    }
    g_link_up = 1;  // the broker is back; the time answer follows it
    EXPECT_EQ(notify_test_retry_held(), -1) << "rang before the time came";
    advance_s(5);
    EXPECT_EQ(notify_test_retry_held(), -1) << "rang before the time came";
    uni_time_set_posix(kStart, 1);
    EXPECT_EQ(notify_test_retry_held(), 0);
    {
        std::lock_guard<std::mutex> lk(fake_->mu);
        EXPECT_EQ(fake_->bell_times, (std::vector<uint32_t>{kStart - 305}));
    }
    notify_test_set_backend(&kFake);
    uni_time_set_posix(kStart, 1);
}

// Four are held; a ring is never dropped for a later press: a fifth press
// is held too (in memory only), and all ring in order once the link is back.
TEST_F(NotifyCalls, HeldQueueNeverDropsAPress) {
    std::vector<uint32_t> times;
    for (int i = 0; i < 5; ++i) {
        fake_->bell_script = {-916};
        times.push_back(uni_time_get_posix());
        EXPECT_EQ(kova_ipc_notify_door_bell_press_generic(1, nullptr, 0, 1), -916);
        advance_s(1);
    }
    EXPECT_EQ(notify_test_held_count(), 5u);
    // Each press after the first waited behind the held ring, its own not tried.
    EXPECT_EQ(fake_->bell_times, std::vector<uint32_t>{times[0]});
    fake_->bell_times.clear();
    fake_->bell_script.clear();  // the link is back
    EXPECT_EQ(notify_test_retry_held(), 0);
    EXPECT_EQ(fake_->bell_times, times);
}

// A retry of the oldest that fails while a fifth press comes: the press just
// made is held beside the four, none is dropped; the one being sent is
// counted while it is in flight.
TEST_F(NotifyCalls, FailedRetryWhileAFifthPressComesKeepsEveryPress) {
    std::vector<uint32_t> times;
    auto press = [&] {
        fake_->bell_script = {-916};
        times.push_back(uni_time_get_posix());
        EXPECT_EQ(kova_ipc_notify_door_bell_press_generic(1, nullptr, 0, 1), -916);
        advance_s(1);
    };
    for (int i = 0; i < 4; ++i) press();
    ASSERT_EQ(notify_test_held_count(), 4u);
    fake_->gate_time = times[0];
    int retried = 0;
    std::thread retry([&] { retried = notify_test_retry_held(); });
    {
        std::unique_lock<std::mutex> gl(fake_->gate_mu);
        ASSERT_TRUE(fake_->gate_cv.wait_for(gl, std::chrono::seconds(30), [&] { return fake_->at_gate; }));
    }
    EXPECT_EQ(notify_test_held_count(), 4u) << "the one in flight is counted";
    press();
    EXPECT_EQ(notify_test_held_count(), 5u);
    {
        std::lock_guard<std::mutex> gl(fake_->gate_mu);
        fake_->gate_open = true;
    }
    fake_->gate_cv.notify_all();
    retry.join();
    EXPECT_EQ(retried, -1);
    EXPECT_EQ(notify_test_held_count(), 5u);
    fake_->gate_time = 0;
    fake_->bell_times.clear();
    fake_->bell_script.clear();  // the link is back (presses held behind the first never tried theirs)
    EXPECT_EQ(notify_test_retry_held(), 0);
    EXPECT_EQ(fake_->bell_times, times) << "every press";
}

// Generic: a first unit failing three times with the last one passing still
// sends DP 185 (listing the one stored file); a failing last unit does not.
TEST_F(NotifyCalls, GenericUnitsTable) {
    const std::string media(64, 'M');
    NotificationMessage m{};
    m.unit_count = 2;
    m.name = 5;
    std::strcpy(m.type, "image");
    std::strcpy(m.with, "resources");
    m.unit[0] = {reinterpret_cast<const uint8_t *>(media.data()), static_cast<uint32_t>(media.size()), "", 0};
    std::memcpy(m.unit[0].key, "0123456789abcdef", 16);
    m.unit[1] = {pic_.data(), static_cast<uint32_t>(pic_.size()), "", 1};
    struct Row {
        std::deque<int> puts;
        int want;
        size_t files;  // in DP 185; 0: not sent
    } rows[] = {
        {{}, 0, 2},
        {{-943, -943, -943}, 0, 1},
        {{0, -943, -943, -943}, OPRT_NOTIFY_PUT_FAILED, 0},
    };
    for (const Row &r : rows) {
        fake_->dps.clear();
        fake_->put_script = r.puts;
        EXPECT_EQ(kova_ipc_notify_generic(&m), r.want);
        if (r.files == 0) {
            EXPECT_TRUE(fake_->dps.empty());
            EXPECT_EQ(last_error(), "20:upload_err");
            continue;
        }
        ASSERT_EQ(fake_->dps.size(), 1u);
        EXPECT_EQ(fake_->dps[0].id, 185);
        cJSON *js = parse(fake_->dps[0].text);
        ASSERT_TRUE(cJSON_IsObject(js)) << fake_->dps[0].text;
        EXPECT_STREQ(cJSON_GetObjectItem(js, "cmd")->valuestring, "ipc_leave_msg");
        EXPECT_STREQ(cJSON_GetObjectItem(js, "type")->valuestring, "image");
        EXPECT_STREQ(cJSON_GetObjectItem(js, "with")->valuestring, "resources");
        const cJSON *files = cJSON_GetObjectItem(js, "files");
        EXPECT_EQ(static_cast<size_t>(cJSON_GetArraySize(files)), r.files);
        if (r.files == 2) {
            EXPECT_STREQ(cJSON_GetArrayItem(cJSON_GetArrayItem(files, 0), 1)->valuestring, "0123456789abcdef");
        }
        cJSON_Delete(js);
    }
    // Media goes up as it is, "media/av".
    EXPECT_EQ(fake_->puts[0].content_type, "media/av");
    EXPECT_EQ(fake_->puts[0].data, media);
}

// with_event returns the notification's outcome; padding with no entries
// adds "padding":{} and gives the message back unchanged.
TEST_F(NotifyCalls, WithEventAndPadding) {
    fake_->put_script = {-943, -943, -943};
    EXPECT_EQ(kova_ipc_notify_with_event(pic_.data(), pic_.size(), 1, 3), OPRT_NOTIFY_PUT_FAILED);
    EXPECT_EQ(kova_ipc_notify_with_event(pic_.data(), pic_.size(), 2, 3), 0);
    ASSERT_EQ(fake_->dps.size(), 1u);
    EXPECT_NE(fake_->dps[0].text.find("\"cmd\":\"ipc_passby\""), std::string::npos);

    NotificationMessage m{};
    m.unit_count = 1;
    m.name = 14;
    m.extra = "\"faceId\":\"7\"";
    m.unit[0] = {pic_.data(), 10, "", 1};
    const NotificationPadding none{0, nullptr};
    EXPECT_EQ(kova_ipc_notify_with_padding(&m, &none), 0);
    EXPECT_STREQ(m.extra, "\"faceId\":\"7\"");
    ASSERT_EQ(fake_->dps.size(), 2u);
    cJSON *js = parse(fake_->dps[1].text);
    ASSERT_TRUE(cJSON_IsObject(js)) << fake_->dps[1].text;
    EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItem(js, "padding")));
    EXPECT_STREQ(cJSON_GetObjectItem(js, "faceId")->valuestring, "7");
    cJSON_Delete(js);
}

// Two uploads within 600 s read the configuration once; after 600 s it is
// read again. The message type gates what may be uploaded (-4).
TEST_F(NotifyCalls, ConfigCacheAndMessageType) {
    EXPECT_EQ(kova_ipc_notify_with_event(pic_.data(), 10, 1, 1), 0);
    advance_s(599);
    EXPECT_EQ(kova_ipc_notify_with_event(pic_.data(), 10, 1, 1), 0);
    EXPECT_EQ(fake_->config_reads, 1);
    advance_s(1);
    EXPECT_EQ(kova_ipc_notify_with_event(pic_.data(), 10, 1, 1), 0);
    EXPECT_EQ(fake_->config_reads, 2);

    notify_test_reset();
    fake_->st.msg_type = 2;  // audio only
    fake_->puts.clear();
    NotificationUploadMsg *msg = nullptr;
    ASSERT_GT(notification_message_malloc(1, &msg), 0u);
    EXPECT_EQ(notification_content_upload_from_buffer_generic(kStart, "png", pic_.data(), 10, "", msg), -4);
    EXPECT_EQ(notification_content_upload_from_buffer_generic(kStart, "media", pic_.data(), 10, "k", msg), -4);
    EXPECT_EQ(notification_content_upload_from_buffer_generic(kStart, "gif", pic_.data(), 10, "", msg), -4);
    EXPECT_EQ(notification_content_upload_from_buffer_generic(kStart, "pcm", pic_.data(), 10, "0123456789abcdef", msg), 0);
    EXPECT_EQ(fake_->puts.size(), 1u);
    // An upload message without files is refused, not sent as broken JSON.
    NotificationUploadMsg *empty = nullptr;
    ASSERT_GT(notification_message_malloc(1, &empty), 0u);
    EXPECT_EQ(notification_message_upload(115, empty, 5), -2);
    EXPECT_EQ(notification_message_upload_generic(185, empty, 5, "c", "w", "t", nullptr), -2);
    EXPECT_EQ(notification_message_upload(115, nullptr, 5), -1);
    EXPECT_EQ(notification_message_malloc(0, &empty), 0u);
    notification_message_free(msg);
    notification_message_free(empty);
    EXPECT_EQ(notification_message_free(nullptr), -1);
}

// Threads notifying at once never overlap between allocation and release.
TEST_F(NotifyCalls, ConcurrentCallersAreSerialised) {
    NotificationMessage m{};
    m.unit_count = 2;
    m.name = 9;
    m.unit[0] = {pic_.data(), 100, "", 1};
    m.unit[1] = {pic_.data(), 200, "", 2};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const int r = t % 2 ? kova_ipc_notify_generic(&m)
                                    : kova_ipc_notify_door_bell_press_generic(0, pic_.data(), 50, 1);
                if (r != 0) ++failures;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(fake_->overlap.load());
    EXPECT_EQ(fake_->puts.size(), 2u * 20 + 20);
}

// The broker acknowledges a ring on the MQTT client's thread while the
// held-rings store is busy (a long record write holds it): telling the
// ring's outcome waits on no storage, the ring's record goes once the
// store is free, and a restart after that rings nothing again.
std::atomic<bool> g_store_locked{false};
void on_store_locked() { g_store_locked = true; }

TEST_F(NotifyCalls, ARingsAcknowledgementWaitsOnNoStorage) {
    kova_test::TempBoardRoot root;
    const std::string dir = "/DeviceInfo/kova/held_rings";
    kova_ipc_notify_keep_rings(dir.c_str());
    {
        std::lock_guard<std::mutex> lk(fake_->mu);
        fake_->bell_script = {NOTIFY_BELL_SENT};  // out, its acknowledgement to come
    }
    kova_ipc_notify_door_bell_ring_at(0, pic_.data(), pic_.size(), 1, uni_time_get_posix());
    {
        std::lock_guard<std::mutex> lk(fake_->mu);
        ASSERT_EQ(fake_->unacked.size(), 1u) << "the ring went out";
    }
    g_store_locked = false;
    std::atomic<bool> busy{true};
    std::thread writer([&] {
        notify_test_hold_store(5000, on_store_locked);
        busy = false;
    });
    // The write holds the store until the clock moves on.
    const bool locked = kova_test::wait_until([&] { return g_store_locked.load() && clock_->sleepers() == 1; }, 10000);
    complete_unacked(OPRT_OK);  // the PUBACK, on the MQTT client's thread
    const bool waited_on_store = !busy.load();
    clock_->advance_ms(5000);
    writer.join();
    ASSERT_TRUE(locked);
    EXPECT_FALSE(waited_on_store) << "the acknowledgement waited for the store";
    notify_test_restart();  // a power cut once the store is free
    kova_ipc_notify_keep_rings(dir.c_str());
    EXPECT_EQ(notify_test_held_count(), 0u) << "the broker has the ring: its record is gone";
    kova_ipc_notify_keep_rings(nullptr);
}

}  // namespace
