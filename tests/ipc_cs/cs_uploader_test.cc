// The uploader against a cloud inside the test: slices and groups driven by
// the ring buffer's wall clock, encryption, key hand-out, pause, failed
// PUTs, the init checks, and the orders and media key.
#include "cs_fake_cloud.h"
#include "cs_media.h"

#include "kova_cloud_storage.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ring_buffer.h"
#include "openssl_aes.h"
#include "ring_buffer_test_hooks.h"
#include "test_board.h"
#include "test_decode.h"
#include "test_host_encoder.h"
#include "test_process.h"
#include "uni_time.h"
#include "ws_db.h"
#include "adapter_platform.h"
#include "uni_log.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ctime>
#include <functional>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace cs_test;

const uint8_t kDbKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr uint32_t kS0 = 1700000000u;  // 2023-11-14 22:13:20 UTC

// The media with the video clock rate given (90 kHz).
StreamMediaInfo media_info_90k() {
    StreamMediaInfo m = cs_test::media_info();
    m.video_freq[0] = 90000;
    return m;
}

std::string json_text(const std::string &msg, const char *name) {
    cJSON *js = cJSON_Parse(msg.c_str());
    const cJSON *m = cJSON_GetObjectItem(js, name);
    std::string v = cJSON_IsString(m) ? m->valuestring : cJSON_IsNumber(m) ? std::to_string(static_cast<long long>(m->valuedouble)) : "";
    cJSON_Delete(js);
    return v;
}

// A slice opened record by record: plain bytes and time stamps.
std::vector<Frame> open_slice(const std::string &bytes, const std::string &key) {
    std::vector<kova_cs::SliceRecord> recs;
    EXPECT_TRUE(kova_cs::parse_slice(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), recs));
    std::vector<Frame> out;
    for (const auto &r : recs) {
        Frame f{r.type, std::string(reinterpret_cast<const char *>(r.data), r.size), r.timestamp};
        if (r.type != 0) {
            std::string plain(r.size, '\0');
            uint32_t n = 0;
            EXPECT_EQ(OpensslAES_CBC128_decrypt(r.data, r.size, reinterpret_cast<uint8_t *>(plain.data()), &n,
                                                reinterpret_cast<const uint8_t *>(key.data()), kova_cs::kMediaIv),
                      0);
            plain.resize(n);
            f.bytes = plain;
        }
        EXPECT_EQ(r.pts, r.timestamp * 1000);
        out.push_back(f);
    }
    return out;
}

// Leaves a key record that does not check out: the next start asks the
// cloud for a key.
void forget_key() {
    int32_t zero = 0;
    const ws_db_field f[] = {{"md5_len", WS_DB_INT32, &zero, 4}, {"encrypt_key_len", WS_DB_INT32, &zero, 4}};
    ASSERT_EQ(__ko_db_serialize_save("md5_encrypt_key", f, 2), 0);
}

class CsUploader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new kova_test::TempBoardRoot();
        if (getenv("CS_DEBUG")) {
            adapter_platform_init();
            uni_log_add_output(DEF_OUTPUT_NAME, [](const char *l) { fputs(l, stderr); });
            uni_log_set_level(LOG_LEVEL_DEBUG);
        }
        root_->write("/DeviceInfo/kova/.keep", "");
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        // East of UTC: the device clock shows local time eight hours ahead.
        wall_ = new Wall(uint64_t{kS0} * 1000, 8 * 3600);
        ASSERT_EQ(__get_time_zone("+08:00"), OPRT_OK);
        ASSERT_EQ(kova_ipc_ring_buffer_init(0, 256, 10, 0, nullptr), 0);
        ASSERT_EQ(kova_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
        media_ = new Media();
        ASSERT_TRUE(media_->make(root_->dir(), 10, 10, 20));
        cloud_storage_cs_set_backend(&kFakeBackend);
    }
    static void TearDownTestSuite() {
        cloud_storage_cs_set_backend(nullptr);
        delete media_;
        delete wall_;
        delete root_;
    }
    void SetUp() override { g_cloud.reset(); }
    void TearDown() override { kova_ipc_cloud_storage_uninit(); }

    // Starts the component at posix time s (with the media given, else the
    // suite's); the first group's start time.
    uint32_t start(uint32_t s, bool group = true, const StreamMediaInfo *media = nullptr) {
        wall_->set(uint64_t{s} * 1000);
        uni_time_set_posix(s, 1);
        wall_->set_device();
        const StreamMediaInfo m = media ? *media : media_info_90k();
        CloudStorageCryptoCbs cbs{};
        EXPECT_EQ(kova_ipc_cloud_storage_init(&m, &cbs), 0);
        uint32_t g = 0;
        if (!group) return 0;
        wait_for([&] {
            const auto n = g_cloud.notes_of(0);
            if (n.empty() || json_text(n.back().msg, "enKeyMd5") == "0000") return false;
            g = static_cast<uint32_t>(std::stoul(json_text(n.back().msg, "startTime")));
            return true;
        });
        return g;
    }
    static std::vector<std::string> names(const std::vector<Put> &p) {
        std::vector<std::string> v;
        for (const Put &x : p) v.push_back(x.name);
        return v;
    }
    // Every record of the slice is a fed frame, byte for byte; the video
    // between its first and last frame is complete.
    static void expect_fed(const std::vector<Frame> &got, const Feeder &f) {
        std::map<uint64_t, const Frame *> v, a;
        for (const Frame &x : f.fed_video) v[x.ts_ms] = &x;
        for (const Frame &x : f.fed_audio) a[x.ts_ms] = &x;
        uint64_t first_v = 0, last_v = 0;
        size_t nv = 0;
        for (const Frame &x : got) {
            auto &m = x.type == 3 ? a : v;
            auto it = m.find(x.ts_ms);
            ASSERT_NE(it, m.end()) << "record at " << x.ts_ms;
            EXPECT_EQ(it->second->type, x.type) << x.ts_ms;
            EXPECT_TRUE(it->second->bytes == x.bytes) << "bytes differ at " << x.ts_ms;
            if (x.type != 3) {
                if (nv++ == 0) first_v = x.ts_ms;
                last_v = x.ts_ms;
            }
        }
        size_t want = 0;
        for (const Frame &x : f.fed_video) want += x.ts_ms >= first_v && x.ts_ms <= last_v;
        EXPECT_EQ(nv, want);
    }
    static std::vector<Frame> of_type(const std::vector<Frame> &v, bool audio) {
        std::vector<Frame> out;
        for (const Frame &x : v)
            if ((x.type == 3) == audio) out.push_back(x);
        return out;
    }

    static inline kova_test::TempBoardRoot *root_ = nullptr;
    static inline Wall *wall_ = nullptr;
    static inline Media *media_ = nullptr;
};

TEST_F(CsUploader, InitRefusesBadInput) {
    StreamMediaInfo m = media_info_90k();
    CloudStorageCryptoCbs cbs{};
    EXPECT_EQ(kova_ipc_cloud_storage_init(nullptr, &cbs), OPRT_INVALID_PARM);
    EXPECT_EQ(kova_ipc_cloud_storage_init(&m, nullptr), OPRT_INVALID_PARM);
    m.video_bitrate[0] = 2049;
    EXPECT_EQ(kova_ipc_cloud_storage_init(&m, &cbs), OPRT_INVALID_PARM);
    m.video_bitrate[0] = 2048;
    EXPECT_EQ(kova_ipc_cloud_storage_init(&m, &cbs), OPRT_OK);
    EXPECT_EQ(kova_ipc_cloud_storage_init(&m, &cbs), OPRT_COM_ERROR);
    EXPECT_EQ(kova_ipc_cloud_storage_set_pre_record_time(-1), OPRT_INVALID_PARM);
    EXPECT_EQ(kova_ipc_cloud_storage_set_pre_record_time(8), OPRT_INVALID_PARM);
    EXPECT_EQ(kova_ipc_cloud_storage_set_pre_record_time(3), OPRT_OK);
}

// Slices of 10 s named by the group start, a group of 1800 s started by the
// frame that closes the old one, and one new group at local 00:00:05.
TEST_F(CsUploader, ContinuousSlicesGroupsAndNewDay) {
    forget_key();
    const uint32_t G = start(kS0);
    ASSERT_NE(G, 0u);
    {
        // No key held: the start goes with "0000", the cloud's key is taken
        // and the start is sent again with its digest.
        const auto s = g_cloud.notes_of(0);
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(json_text(s[0].msg, "enKeyMd5"), "0000");
        char md5[33];
        kova_cs::key_md5_hex(reinterpret_cast<const uint8_t *>(g_cloud.key.c_str()), md5);
        EXPECT_EQ(json_text(s[1].msg, "enKeyMd5"), md5);
        EXPECT_EQ(json_text(s[1].msg, "startTime"), std::to_string(G));
        EXPECT_EQ(json_text(s[1].msg, "mtu"), "10");
    }
    Feeder f(*media_, *wall_, 10);
    const uint64_t g_ms = uint64_t{G} * 1000;
    f.restart_at(g_ms + 50);
    ASSERT_TRUE(f.feed_until(g_ms + 16000));
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/av").size() >= 2; }));
    auto puts = g_cloud.puts_of("media/av");
    ASSERT_EQ(names(puts), (std::vector<std::string>{kova_cs::slice_name(G, 0), kova_cs::slice_name(G, 10)}));
    std::vector<Frame> audio;
    for (const Put &p : puts) {
        const auto got = open_slice(p.bytes, g_cloud.key);
        expect_fed(got, f);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front().type, 1u) << p.name;
        for (const Frame &x : of_type(got, true)) audio.push_back(x);
    }
    // No audio frame is lost where one slice ends and the next begins.
    for (size_t i = 1; i < audio.size(); ++i) EXPECT_EQ(audio[i].ts_ms, audio[i - 1].ts_ms + 40) << i;
    EXPECT_EQ(audio.front().ts_ms, g_ms + 50);

    // The 1800th second.
    f.restart_at(g_ms + 1795050);
    f.align_to_key();
    ASSERT_TRUE(f.feed_until(g_ms + 1811000));
    const uint32_t G2 = G + 1800;
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/av").size() >= 5; }));
    puts = g_cloud.puts_of("media/av");
    ASSERT_EQ(names(puts), (std::vector<std::string>{kova_cs::slice_name(G, 0), kova_cs::slice_name(G, 10),
                                                     kova_cs::slice_name(G, 20), kova_cs::slice_name(G, 1795),
                                                     kova_cs::slice_name(G2, 0)}));
    const auto first = open_slice(puts[4].bytes, g_cloud.key);
    expect_fed(first, f);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().type, 1u);
    EXPECT_EQ(first.front().ts_ms, g_ms + 1800050);
    auto stops = g_cloud.notes_of(1);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(json_text(stops[0].msg, "startTime"), std::to_string(G));
    // The group ends with the last frame stored in it: the audio just before
    // the key frame that starts the next group.
    EXPECT_EQ(json_text(stops[0].msg, "endTime"), std::to_string(G + 1800));
    auto starts = g_cloud.notes_of(0);
    EXPECT_EQ(json_text(starts.back().msg, "startTime"), std::to_string(G2));

    // Local midnight of the next day, reached at 00:00:05.
    uni_posix_tm tm{};
    uni_local_time_get_custom(G2 + 20, &tm);
    const uint32_t M = G2 + 20 - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) + 86400;
    uni_local_time_get_custom(M, &tm);
    ASSERT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 0);
    const size_t starts_before = g_cloud.notes_of(0).size();
    f.restart_at(uint64_t{M} * 1000 + 5050);
    f.align_to_key();
    ASSERT_TRUE(f.feed_until(uint64_t{M} * 1000 + 16000));
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/av").size() >= 7; }));
    starts = g_cloud.notes_of(0);
    ASSERT_EQ(starts.size(), starts_before + 1);
    EXPECT_EQ(json_text(starts.back().msg, "startTime"), std::to_string(M + 5));
    puts = g_cloud.puts_of("media/av");
    EXPECT_EQ(puts[5].name, kova_cs::slice_name(G2, 10));
    EXPECT_EQ(puts[6].name, kova_cs::slice_name(M + 5, 0));
}

// While paused the group is closed; after resuming, the video frames before
// the next key frame are not stored.
TEST_F(CsUploader, ResumedGroupBeginsAtAKeyFrame) {
    const uint32_t G = start(kS0 + 5000);
    Feeder f(*media_, *wall_, 10);
    const uint64_t g_ms = uint64_t{G} * 1000;
    f.restart_at(g_ms + 50);
    ASSERT_TRUE(f.feed_until(g_ms + 3000));
    ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
    ASSERT_TRUE(wait_for([] { return g_cloud.notes_of(1).size() == 1; }));
    ASSERT_EQ(g_cloud.puts_of("media/av").size(), 1u);  // the rest at the stop
    // P frames, then key frames again.
    ASSERT_TRUE(f.feed_until(g_ms + 3500, false, 0));
    ASSERT_EQ(kova_ipc_cloud_storage_resume(), 0);
    f.align_to_key();
    f.restart_at(f.vnext());
    ASSERT_TRUE(f.feed_until(g_ms + 3500 + 15000));
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/av").size() >= 2; }));
    const auto puts = g_cloud.puts_of("media/av");
    const auto got = open_slice(puts[1].bytes, g_cloud.key);
    const auto video = of_type(got, false);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.front().type, 1u);
    EXPECT_GE(video.front().ts_ms, g_ms + 3500);
    for (const Frame &x : got) EXPECT_FALSE(x.type == 0 && x.ts_ms < g_ms + 3500) << x.ts_ms;
}

// Slices of three seconds while the test runs (stored as the cloud's
// restriction), ten again after it.
struct ShortSlices {
    ShortSlices() { store(3); }
    ~ShortSlices() { store(10); }
    static void store(int32_t v) {
        const ws_db_field f[] = {{"slice_duration", WS_DB_INT32, &v, 4}};
        EXPECT_EQ(__ko_db_serialize_save("storage_restriction", f, 1), 0);
    }
};

int cfg_calls() {
    std::lock_guard<std::mutex> lk(g_cloud.mu);
    return g_cloud.cfg_calls;
}

// Uploads that fail: the storage answering 503 twice, refusing the
// credential (403: revoked) until the station holds a fresh one, or its
// connection cut three times. Each slice that failed is tried again, in
// order, while the later ones are kept; every slice arrives under its own
// name, the frames run on with no gap across the failures, and a failure
// fetches a fresh configuration at once.
TEST_F(CsUploader, AFailedUploadIsTriedAgainAndLosesNothing) {
    ShortSlices three;
    struct Fault {
        const char *what;
        std::function<void()> make;  // under the cloud's lock
    };
    const Fault faults[] = {
        {"503 twice", [] { g_cloud.put_fail = {-5, -5}; }},
        {"the credential revoked", [] { g_cloud.revoked = {"token" + std::to_string(g_cloud.tokens)}; }},
        {"the connection cut three times", [] { g_cloud.put_fail = {-5, -5, -5}; }},
    };
    uint32_t at = kS0 + 10000;
    for (const Fault &k : faults) {
        SCOPED_TRACE(k.what);
        kova_ipc_cloud_storage_uninit();
        g_cloud.reset();
        const uint32_t G = start(at);
        const uint64_t g_ms = uint64_t{G} * 1000;
        const int calls = cfg_calls();
        {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            k.make();
        }
        Feeder f(*media_, *wall_, 10);
        f.restart_at(g_ms + 50);
        ASSERT_TRUE(f.feed_until(g_ms + 7000));
        ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
        ASSERT_TRUE(wait_for([] { return g_cloud.notes_of(1).size() == 1; }));
        ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/av").size() >= 3; }));
        const auto puts = g_cloud.puts_of("media/av");
        EXPECT_EQ(names(puts), (std::vector<std::string>{kova_cs::slice_name(G, 0), kova_cs::slice_name(G, 3),
                                                         kova_cs::slice_name(G, 6)}));
        std::vector<Frame> all;
        for (const Put &p : puts) {
            const auto got = open_slice(p.bytes, g_cloud.key);
            all.insert(all.end(), got.begin(), got.end());
        }
        expect_fed(all, f);
        const auto video = of_type(all, false);
        ASSERT_FALSE(video.empty());
        EXPECT_EQ(video.front().ts_ms, f.fed_video.front().ts_ms);
        EXPECT_EQ(video.back().ts_ms, f.fed_video.back().ts_ms);
        EXPECT_GT(cfg_calls(), calls) << "a fresh configuration after the failure";
        at += 1000;
    }
}

// A storage that keeps failing: the slices waiting stay within their
// bound, the oldest given up first with an error record; the newest arrive,
// in order, once the storage answers again.
TEST_F(CsUploader, SlicesWaitingAreBoundedAndTheNewestKept) {
    ShortSlices three;
    const uint32_t G = start(kS0 + 12000);
    const uint64_t g_ms = uint64_t{G} * 1000;
    uint8_t errors[256];
    cloud_storage_cs_error_records(errors, sizeof errors);
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.put_fail.assign(1000, -5);
    }
    Feeder f(*media_, *wall_, 10);
    f.restart_at(g_ms + 50);
    ASSERT_TRUE(f.feed_until(g_ms + 22000));
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.put_fail.clear();
    }
    ASSERT_TRUE(f.feed_until(g_ms + 25000));
    ASSERT_TRUE(wait_for([&] { return !g_cloud.puts_of("media/av").empty() &&
                                      g_cloud.puts_of("media/av").back().name == kova_cs::slice_name(G, 21); }))
        << "the newest kept";
    const auto puts = g_cloud.puts_of("media/av");
    for (size_t i = 1; i < puts.size(); ++i) EXPECT_LT(puts[i - 1].name, puts[i].name) << "in order";
    EXPECT_LT(puts.size(), 8u) << "the slices waiting are bounded";
    EXPECT_NE(puts.front().name, kova_cs::slice_name(G, 0)) << "the oldest given up";
    const size_t n = cloud_storage_cs_error_records(errors, sizeof errors);
    EXPECT_NE(std::find(errors, errors + n, 63), errors + n) << "a slice given up is an error record";
}

// A credential near its expiration is replaced by a fresh configuration
// before it is used, long before the half-hourly one.
TEST_F(CsUploader, AnExpiringCredentialFetchesAFreshConfiguration) {
    const uint32_t s = kS0 + 14000;
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        const time_t e = s + 30;
        tm t{};
        gmtime_r(&e, &t);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
        g_cloud.expiration = text;
    }
    start(s);
    const int calls = cfg_calls();
    wall_->skip_monotonic_ms(61 * 1000);
    EXPECT_TRUE(wait_for([&] { return cfg_calls() > calls; }));
}

// The uploader falls behind the camera: a PUT hangs while frames come,
// then fails (the slice is tried again). Four seconds behind, the reader goes on with the frames it
// had not taken; fifteen behind, the ring moves it on (video to the newest
// key frame, audio to the newest frame). Either way the group that follows
// holds no frame older than the start that names its slices.
TEST_F(CsUploader, AGroupStartedBehindTheCameraHoldsNoOlderFrame) {
    uint32_t at = kS0 + 15000;
    for (const uint64_t behind_ms : {4000u, 15000u}) {
        SCOPED_TRACE("behind by " + std::to_string(behind_ms) + " ms");
        kova_ipc_cloud_storage_uninit();
        g_cloud.reset();
        at += 1000;
        const uint32_t G = start(at);
        Feeder f(*media_, *wall_, 10);
        const uint64_t g_ms = uint64_t{G} * 1000;
        {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            g_cloud.hold_puts = true;
            g_cloud.put_fail = {-5};
        }
        f.restart_at(g_ms + 50);
        ASSERT_TRUE(f.feed_until(g_ms + 10000));
        // the key frame that closes the first slice: its PUT hangs
        ASSERT_TRUE(f.feed_until(g_ms + 10100, false));
        ASSERT_TRUE(wait_for([] {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            return g_cloud.held == 1;
        }));
        ASSERT_TRUE(f.feed_until(g_ms + 10000 + behind_ms, false));
        g_cloud.release_puts();
        ASSERT_TRUE(f.feed_until(g_ms + 10000 + behind_ms + 15000));
        // the pause closes the group: its rest is uploaded
        ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
        ASSERT_TRUE(wait_for([] { return kova_cs::st().upload_state.load() == 4 && !g_cloud.notes_of(1).empty(); }));
        ASSERT_FALSE(g_cloud.puts_of("media/av").empty());
        // the slice whose PUT hung and failed was tried again
        EXPECT_EQ(g_cloud.puts_of("media/av").front().name, kova_cs::slice_name(G, 0));
        std::map<unsigned, std::vector<Frame>> by_group;
        for (const Put &p : g_cloud.puts_of("media/av")) {
            unsigned group = 0, offset = 0;
            ASSERT_EQ(2, std::sscanf(p.name.c_str(), "%u_%u.media", &group, &offset)) << p.name;
            const auto got = open_slice(p.bytes, g_cloud.key);
            for (const Frame &x : got)
                EXPECT_GE(x.ts_ms, uint64_t{group} * 1000)
                    << p.name << " holds a frame " << (uint64_t{group} * 1000 - x.ts_ms) << " ms older than its group";
            by_group[group].insert(by_group[group].end(), got.begin(), got.end());
        }
        // each group runs on with no gap (the ring moving a reader fifteen
        // seconds behind on skips frames between groups)
        for (const auto &[group, frames] : by_group) expect_fed(frames, f);
        at = static_cast<uint32_t>(f.vnext() / 1000) + 100;
    }
}

// The clock steps back while continuous storage runs (a cloud whose clock
// is behind sets it), 400 s, or back to the running group's own first
// second; the first frames after the step are P frames. The running group
// ends with every frame it held, its stop not before its start; the next
// group has a name no group had, its offsets never wrap, no slice is
// uploaded twice under one name, and every frame from the first key frame
// after the step on is stored, in time order.
TEST_F(CsUploader, AClockStepBackEndsTheGroupAndOverwritesNothing) {
    uint32_t at = kS0 + 40000;
    for (const uint64_t back_ms : {400000u, 2950u}) {
        SCOPED_TRACE("back by " + std::to_string(back_ms) + " ms");
        kova_ipc_cloud_storage_uninit();
        g_cloud.reset();
        const uint32_t G = start(at);
        const uint64_t g_ms = uint64_t{G} * 1000;
        Feeder before(*media_, *wall_, 10), after(*media_, *wall_, 10);
        before.restart_at(g_ms + 50);
        ASSERT_TRUE(before.feed_until(g_ms + 3000));
        const uint64_t step_ms = g_ms + 3000 - back_ms;
        after.restart_at(step_ms);
        ASSERT_TRUE(after.feed_until(step_ms + 300, true, 0));
        after.align_to_key();
        ASSERT_TRUE(after.feed_until(step_ms + 2500));
        ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
        ASSERT_TRUE(wait_for([] { return g_cloud.notes_of(1).size() >= 2; }));
        std::set<std::string> names;
        std::vector<Frame> old_group, new_group;
        for (const Put &p : g_cloud.puts_of("media/av")) {
            EXPECT_TRUE(names.insert(p.name).second) << p.name << " uploaded twice";
            unsigned group = 0, offset = 0;
            ASSERT_EQ(2, std::sscanf(p.name.c_str(), "%u_%u.media", &group, &offset)) << p.name;
            EXPECT_LT(offset, 10u) << p.name;
            const auto got = open_slice(p.bytes, g_cloud.key);
            for (bool audio : {false, true}) {
                const auto v = of_type(got, audio);
                for (size_t i = 0; i < v.size(); ++i) {
                    EXPECT_GE(v[i].ts_ms, uint64_t{group} * 1000) << p.name;
                    if (i > 0) {
                        EXPECT_GE(v[i].ts_ms, v[i - 1].ts_ms) << p.name << " goes back in time";
                    }
                }
            }
            (group == G ? old_group : new_group).insert((group == G ? old_group : new_group).end(), got.begin(),
                                                        got.end());
        }
        // the old group holds every frame fed before the step
        expect_fed(old_group, before);
        ASSERT_FALSE(of_type(old_group, false).empty());
        EXPECT_EQ(of_type(old_group, false).back().ts_ms, before.fed_video.back().ts_ms);
        // the new one every frame from the first key frame after it
        expect_fed(new_group, after);
        const auto video = of_type(new_group, false);
        ASSERT_FALSE(video.empty());
        uint64_t first_key = 0;
        for (const Frame &x : after.fed_video)
            if (x.type == 1) {
                first_key = x.ts_ms;
                break;
            }
        EXPECT_EQ(video.front().ts_ms, first_key);
        EXPECT_EQ(video.back().ts_ms, after.fed_video.back().ts_ms);
        std::set<std::string> starts;
        for (const Note &n : g_cloud.notes_of(0))
            if (json_text(n.msg, "enKeyMd5") != "0000") {
                EXPECT_TRUE(starts.insert(json_text(n.msg, "startTime")).second) << "a group name used twice";
            }
        EXPECT_EQ(2u, starts.size());
        for (const Note &n : g_cloud.notes_of(1))
            EXPECT_GE(std::stoul(json_text(n.msg, "endTime")), std::stoul(json_text(n.msg, "startTime"))) << n.msg;
        at += 1000;
    }
}

// An encoder far above its declared rate (a noisy scene at a fine
// quantiser: several times the 256 kbit/s the channel declares) for a
// minute: the slice buffer fills inside key-frame intervals, and the slices
// it cuts stay in the one group with every frame.
TEST_F(CsUploader, AStreamAboveItsDeclaredRateLosesNoFrame) {
    Media loud;
    std::filesystem::create_directories(root_->dir() + "/loud");
    ASSERT_TRUE(loud.make(root_->dir() + "/loud", 10, 100, 20, "-vf noise=alls=60:allf=t -qp 4"));
    uint64_t bytes = 0;
    for (const Frame &x : loud.video) bytes += x.bytes.size();
    ASSERT_GT(bytes * 8 / 20, 4u * 256 * 1024) << "the stream is not above the declared rate";
    const uint32_t G = start(kS0 + 20000);
    Feeder f(loud, *wall_, 10);
    const uint64_t g_ms = uint64_t{G} * 1000;
    f.restart_at(g_ms + 50);
    ASSERT_TRUE(f.feed_until(g_ms + 60000));
    const size_t groups = g_cloud.notes_of(0).size();
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/av").size() >= 6; }));
    const auto puts = g_cloud.puts_of("media/av");
    EXPECT_TRUE(g_cloud.notes_of(1).empty()) << "the group was closed";
    EXPECT_EQ(groups, g_cloud.notes_of(0).size());
    std::vector<Frame> all;
    for (const Put &p : puts) {
        EXPECT_EQ(0u, p.name.rfind(std::to_string(G) + "_", 0)) << p.name;
        const auto got = open_slice(p.bytes, g_cloud.key);
        all.insert(all.end(), got.begin(), got.end());
    }
    expect_fed(all, f);
    // the stored video runs from the first key frame on, frame after frame
    const auto video = of_type(all, false);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(1u, video.front().type);
    for (size_t i = 1; i < video.size(); ++i) ASSERT_EQ(video[i - 1].ts_ms + 100, video[i].ts_ms) << i;
}

// The host board's encoder at the station's recording rate (its profile
// allows 2048 kbit/s; the main channel declares 1024) for a minute: one
// group; every slice opens with the cloud's key; together the slices hold
// the stream from the first key frame on, frame after frame, and it decodes
// without an error.
TEST_F(CsUploader, AMinuteOfTheHostEncodersStreamIsOneWholeGroup) {
    kova_test::HostEncoderSetup hs;
    const auto stream = kova_test::busy_recording_stream(root_->dir(), 60, &hs);
    ASSERT_EQ(60u * hs.fps, stream.size());
    const uint64_t rate = kova_test::stream_bits_per_second(stream, hs.fps);
    RecordProperty("bits_per_second", std::to_string(rate));
    ASSERT_GE(rate, 2000000u) << "the stream is below 2 Mbit/s";
    Media host;
    host.audio = media_->audio;
    for (const auto &x : stream) host.video.push_back(Frame{x.key ? 1u : 0u, x.bytes});
    // the main channel as the station declares it, and its ring made from
    // that; the suite's comes back at the end
    StreamMediaInfo m = media_info_90k();
    m.video_bitrate[0] = 1024;
    m.video_fps[0] = m.video_gop[0] = hs.fps;
    m.video_width[0] = hs.width;
    m.video_height[0] = hs.height;
    struct StationRing {
        explicit StationRing(const StreamMediaInfo &m) { init(m.video_bitrate[0], m.video_fps[0]); }
        ~StationRing() {
            kova_ipc_cloud_storage_uninit();  // its reader goes first
            init(256, 10);
        }
        static void init(uint32_t kbps, uint32_t fps) {
            // a fresh ring numbers its frames from the start again
            ring_buffer_test_reset();
            g_vseq = g_aseq = 0;
            cloud_storage_cs_reset_seq();
            EXPECT_EQ(kova_ipc_ring_buffer_init(0, kbps, fps, 0, nullptr), 0);
            EXPECT_EQ(kova_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
        }
    } ring(m);
    const uint32_t G = start(kS0 + 100000, true, &m);
    ASSERT_NE(G, 0u);
    Feeder f(host, *wall_, hs.fps);
    const uint64_t g_ms = uint64_t{G} * 1000;
    f.restart_at(g_ms + 50);
    // a second at a time, as fast as the uploader takes it
    for (uint64_t t = g_ms + 1050; t <= g_ms + 60050; t += 1000) {
        ASSERT_TRUE(f.feed_until(t, false));
        ASSERT_TRUE(f.wait_taken()) << "the uploader did not take the second before " << t;
    }
    // the slices up to the minute's last full one
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/av").size() >= 5; }));
    const auto puts = g_cloud.puts_of("media/av");
    std::set<std::string> groups;
    for (const auto &n : g_cloud.notes_of(0)) groups.insert(json_text(n.msg, "startTime"));
    EXPECT_EQ((std::set<std::string>{std::to_string(G)}), groups) << "one group";
    EXPECT_TRUE(g_cloud.notes_of(1).empty()) << "the group was closed";
    // Each slice opens with the cloud's key and its frames decode, after
    // the slices before it (a slice cut by a full buffer goes on from
    // inside a key-frame interval).
    kova_test::Decoder h264("h264");
    ASSERT_TRUE(h264.ok());
    std::vector<Frame> all;
    std::string es;
    int pictures = 0;
    for (const Put &p : puts) {
        EXPECT_EQ(0u, p.name.rfind(std::to_string(G) + "_", 0)) << p.name;
        const auto got = open_slice(p.bytes, g_cloud.key);
        EXPECT_FALSE(got.empty()) << p.name;
        for (const Frame &x : of_type(got, false)) {
            const int n = h264.decode(reinterpret_cast<const uint8_t *>(x.bytes.data()), x.bytes.size());
            ASSERT_GE(n, 0) << p.name << " frame at " << x.ts_ms;
            pictures += n;
            es += x.bytes;
        }
        all.insert(all.end(), got.begin(), got.end());
    }
    const int rest = h264.flush();
    ASSERT_GE(rest, 0);
    EXPECT_EQ(0, h264.damaged());
    EXPECT_EQ(static_cast<int>(hs.width), h264.width());
    // every frame fed between the first and the last slice's is there
    expect_fed(all, f);
    const auto video = of_type(all, false);
    EXPECT_EQ(static_cast<int>(video.size()), pictures + rest);
    ASSERT_GE(video.size(), 1000u);
    EXPECT_EQ(1u, video.front().type);
    EXPECT_EQ(g_ms + 50, video.front().ts_ms);
    for (size_t i = 1; i < video.size(); ++i) ASSERT_EQ(video[i - 1].ts_ms + 40, video[i].ts_ms) << i;
    // and ffmpeg reads the whole stream without a complaint
    const std::string file = root_->dir() + "/host-minute.h264";
    {
        std::ofstream o(file, std::ios::binary);
        o << es;
    }
    int st = -1;
    EXPECT_EQ("", kova_test::run("ffmpeg -nostdin -v error -i " + file + " -f null -", &st));
    EXPECT_EQ(0, st);
}

// ---- orders and media key -------------------------------------------------

op_ret order(const char *json) {
    cJSON *root = cJSON_Parse(json);
    const op_ret r = kova_ipc_cloud_storage_order_request_parse(root);
    cJSON_Delete(root);
    return r;
}

// An order switches continuous storage to events with a group open: the
// group ends with every frame it held, uploaded, and its stop is sent.
TEST_F(CsUploader, ASwitchToEventsUploadsWhatWasBuffered) {
    const uint32_t G = start(kS0 + 45000);
    const uint64_t g_ms = uint64_t{G} * 1000;
    Feeder f(*media_, *wall_, 10);
    f.restart_at(g_ms + 50);
    ASSERT_TRUE(f.feed_until(g_ms + 3000));
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.mode = "event";
    }
    const uint32_t before = cloud_storage_cs_orders_done();
    ASSERT_EQ(order("{\"data\":{\"action\":\"store\",\"storeMode\":\"event\"}}"), 0);
    ASSERT_TRUE(wait_for([&] { return cloud_storage_cs_orders_done() > before; }));
    ASSERT_TRUE(wait_for([] { return g_cloud.notes_of(1).size() == 1; }));
    const auto puts = g_cloud.puts_of("media/av");
    ASSERT_EQ(names(puts), std::vector<std::string>{kova_cs::slice_name(G, 0)});
    const auto got = open_slice(puts[0].bytes, g_cloud.key);
    expect_fed(got, f);
    ASSERT_FALSE(of_type(got, false).empty());
    EXPECT_EQ(of_type(got, false).back().ts_ms, f.fed_video.back().ts_ms) << "every frame buffered";
    EXPECT_EQ(json_text(g_cloud.notes_of(1)[0].msg, "startTime"), std::to_string(G));
}

TEST_F(CsUploader, OrdersChangeTheStorageType) {
    start(kS0 + 20000);
    auto &s = kova_cs::st();
    EXPECT_EQ(s.storage_type.load(), 0u);
    auto set_mode = [](const char *m) {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.mode = m;
    };
    auto send = [](const char *json) {
        const uint32_t before = cloud_storage_cs_orders_done();
        ASSERT_EQ(order(json), 0);
        ASSERT_TRUE(wait_for([&] { return cloud_storage_cs_orders_done() > before; }));
    };
    int calls = cfg_calls();
    // Continuous storage records from the ring buffer (the station then
    // feeds it the scene); paused, it does not.
    EXPECT_EQ(kova_ipc_cloud_storage_recording(), 1);
    ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
    EXPECT_EQ(kova_ipc_cloud_storage_recording(), 0);
    ASSERT_EQ(kova_ipc_cloud_storage_resume(), 0);
    EXPECT_EQ(kova_ipc_cloud_storage_recording(), 1);
    // The same mode again: kept, no new configuration.
    send("{\"data\":{\"action\":\"store\",\"storeMode\":\"alltime\"}}");
    EXPECT_EQ(cfg_calls(), calls);
    // An order end: nothing stored, the mode text replaced. (The cloud now
    // answers without an order.)
    set_mode("max");
    send("{\"data\":{\"action\":\"abort\"}}");
    ASSERT_TRUE(wait_for([&] { return s.storage_type.load() == 2u && std::string(s.cfg.store_mode) == "max"; }));
    EXPECT_EQ(kova_ipc_cloud_storage_recording(), 0);
    // The old mode again is a change, not "keep going".
    set_mode("alltime");
    calls = cfg_calls();
    send("{\"data\":{\"action\":\"store\",\"storeMode\":\"alltime\"}}");
    EXPECT_EQ(s.storage_type.load(), 0u);
    EXPECT_EQ(cfg_calls(), calls + 1);
    set_mode("event");
    send("{\"data\":{\"action\":\"store\",\"storeMode\":\"event\"}}");
    EXPECT_EQ(s.storage_type.load(), 1u);
    EXPECT_EQ(kova_ipc_cloud_storage_recording(), 0);  // no event yet
    // An expired order and the cloud's own failure switch storage off.
    for (int code : {OPRT_CS_ORDER_EXPIRED, OPRT_CS_REMOTE_FAILED}) {
        {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            g_cloud.cfg_errors = {code};
        }
        EXPECT_EQ(kova_cs::update_config(), OPRT_CS_STORAGE_OFF) << code;
        EXPECT_EQ(s.storage_type.load(), 2u);
        std::lock_guard<std::mutex> lk(s.upload_lock);
        EXPECT_STREQ(s.cfg.store_mode, "max");
    }
    // Other failures leave the type as it is.
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.cfg_errors = {-716};
    }
    EXPECT_EQ(kova_cs::update_config(), -716);
    EXPECT_EQ(s.storage_type.load(), 2u);
    // The hourly retry: an hour after the failure the configuration is read
    // again and continuous storage starts a group.
    set_mode("alltime");
    const size_t starts = g_cloud.notes_of(0).size();
    wall_->skip_monotonic_ms(3600 * 1000);
    ASSERT_TRUE(wait_for([&] { return g_cloud.notes_of(0).size() > starts; }));
    EXPECT_EQ(s.storage_type.load(), 0u);
}

TEST_F(CsUploader, StartRepliesAndTheStoredKey) {
    // A stored key that checks out is used; the start carries its digest.
    const uint8_t key[17] = "storedkey0000001";
    char md5[33];
    ASSERT_EQ(kova_cs::update_md5_encrypt_key(key, md5), 0);
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.key = "storedkey0000001";
    }
    start(kS0 + 30000);
    const auto s = g_cloud.notes_of(0);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(json_text(s[0].msg, "enKeyMd5"), md5);
    kova_ipc_cloud_storage_uninit();
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.key = "fakecloudkey0001";
    }

    // Replies, as the group start sees them.
    struct Row {
        const char *reply;
        int want;
        const char *key;
    } rows[] = {
        {"{\"needUpdate\":false}", 0, ""},
        {"{\"needUpdate\":0}", 0, ""},
        {"{\"needUpdate\":true,\"encryptKey\":\"ABCDEFGHIJKLMNOPqrstuvwxyzABCDEFGHIJKLMNOPqrstuvwxyz0123456789ab\"}",
         OPRT_CS_NEW_KEY, "ABCDEFGHIJKLMNOP"},
        {"{\"needUpdate\":true,\"encryptKey\":\"ABCDEFGHIJKLMNOPqrstuvwxyzABCDEFGHIJKLMNOPqrstuvwxyz0123456789abc\"}",
         -803, ""},
        {"{\"encryptKey\":\"0123456789abcdef\"}", -803, ""},
    };
    for (const Row &r : rows) {
        {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            g_cloud.start_replies = {r.reply};
        }
        char got[17] = "";
        EXPECT_EQ(kova_cs::start_notify(kS0, 10, "0000", got), r.want) << r.reply;
        if (r.want == OPRT_CS_NEW_KEY) {
            EXPECT_STREQ(got, r.key);
        }
    }
}

// Key records whose stored lengths are wrong never size a buffer.
TEST_F(CsUploader, BadKeyRecordsAreRefused) {
    struct Row {
        int32_t md5_len, key_len;
        size_t md5_bytes, key_bytes;
        bool good_md5;
        bool ok;
    } rows[] = {
        {32, 16, 32, 16, true, true},     {32, 16, 32, 16, false, false}, {1000, 16, 32, 16, true, false},
        {32, 100000, 32, 16, true, false}, {-1, 16, 32, 16, true, false}, {32, 16, 64, 16, true, false},
        {32, 16, 32, 4000, true, false},  {0, 0, 0, 0, true, false},
    };
    const std::string k = "0123456789abcdef";
    for (const Row &r : rows) {
        std::string md5(r.md5_bytes, 'a');
        if (r.good_md5 && r.md5_bytes >= 32) md5.replace(0, 32, "4032af8d61035123906e58e067140cc5");
        std::string key = k;
        key.resize(r.key_bytes, 'k');
        int32_t ml = r.md5_len, kl = r.key_len;
        const ws_db_field f[] = {{"md5_value", WS_DB_BINARY, md5.data(), static_cast<uint16_t>(md5.size())},
                                 {"md5_len", WS_DB_INT32, &ml, 4},
                                 {"encrypt_key_value", WS_DB_BINARY, key.data(), static_cast<uint16_t>(key.size())},
                                 {"encrypt_key_len", WS_DB_INT32, &kl, 4}};
        ASSERT_EQ(__ko_db_serialize_save("md5_encrypt_key", f, 4), 0);
        uint8_t out[16] = {};
        char digest[33] = "x";
        const op_ret got = kova_cs::check_md5_encrypt_key(out, digest);
        EXPECT_EQ(got == OPRT_OK, r.ok) << r.md5_len << "/" << r.key_len << "/" << r.md5_bytes << "/" << r.key_bytes;
        if (r.ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 16), k);
            EXPECT_STREQ(digest, "4032af8d61035123906e58e067140cc5");
        } else {
            EXPECT_STREQ(digest, "0000");
        }
    }
}

TEST_F(CsUploader, SliceDurationSources) {
    const StreamMediaInfo m = media_info_90k();
    auto store = [](int32_t v) {
        const ws_db_field f[] = {{"slice_duration", WS_DB_INT32, &v, 4}};
        ASSERT_EQ(__ko_db_serialize_save("storage_restriction", f, 1), 0);
    };
    auto stored = []() {
        int32_t v = -1;
        ws_db_field f[] = {{"slice_duration", WS_DB_INT32, &v, 4}};
        __ko_db_deserialize_restore("storage_restriction", f, 1);
        return v;
    };
    store(20);
    EXPECT_EQ(kova_cs::get_storage_slice_duration(m), 20u);
    for (int32_t bad : {2, 61, 0}) {
        store(bad);
        {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            g_cloud.mtu = 30;
        }
        EXPECT_EQ(kova_cs::get_storage_slice_duration(m), 30u) << bad;
        EXPECT_EQ(stored(), 30);
    }
    store(0);
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.mtu = 0;
    }
    EXPECT_EQ(kova_cs::get_storage_slice_duration(m), 10u);
    EXPECT_EQ(stored(), 10);
    // Neither stored nor from the cloud: the key-frame interval decides.
    struct {
        uint32_t gop, fps, want;
    } rows[] = {{50, 25, 10}, {200, 25, 16}, {300, 25, 12}, {25, 0, 10}};
    for (auto &r : rows) {
        store(0);
        {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            g_cloud.restriction_ok = false;
        }
        StreamMediaInfo x = m;
        x.video_gop[0] = r.gop;
        x.video_fps[0] = r.fps;
        EXPECT_EQ(kova_cs::get_storage_slice_duration(x), r.want) << r.gop << "/" << r.fps;
        EXPECT_EQ(stored(), 0);
    }
    store(10);
}

}  // namespace

// ---- events -----------------------------------------------------------------

namespace {

std::string g_snap = std::string("\xff\xd8\xff\xe0 motion snapshot \xff\xd9", 21);
int snap(uint8_t *buf, uint32_t *size) {
    std::memcpy(buf, g_snap.data(), g_snap.size());
    *size = static_cast<uint32_t>(g_snap.size());
    return 0;
}

op_ret trigger(const std::string &action, int duration, const std::string &ext) {
    const std::string j = "{\"data\":{\"action\":\"" + action + "\",\"duration\":" + std::to_string(duration) +
                          ",\"ext\":" + ext + "}}";
    cJSON *root = cJSON_Parse(j.c_str());
    const op_ret r = kova_ipc_cloud_storage_event_request_parse(root);
    cJSON_Delete(root);
    return r;
}

}  // namespace

TEST_F(CsUploader, CloudTriggersOpenEventsAndSendPictures) {
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.mode = "event";
    }
    kova_ipc_cloud_storage_set_snapshot_cb(snap);
    start(kS0 + 40000, false);
    ASSERT_EQ(kova_cs::st().storage_type.load(), 1u);
    // "pic": the notification alone.
    ASSERT_EQ(trigger("pic", 30, "{\"id\":\"p\"}"), 0);
    ASSERT_TRUE(wait_for([] { return g_cloud.pictures_sent().size() == 1; }));
    EXPECT_EQ(g_cloud.pictures_sent()[0].first, "\"ext\":{\"id\":\"p\"}");
    EXPECT_TRUE(g_cloud.pictures_sent()[0].second == g_snap);
    EXPECT_EQ(kova_ipc_cloud_storage_get_event_status(2), 0);
    // "record": the event and its picture, no notification.
    ASSERT_EQ(trigger("record", 30, "{\"id\":\"r\"}"), 0);
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/jpeg").size() == 1; }));
    EXPECT_NE(kova_ipc_cloud_storage_get_event_status(2), 0);
    EXPECT_EQ(g_cloud.pictures_sent().size(), 1u);
    const Put pic = g_cloud.puts_of("media/jpeg")[0];
    uint8_t *plain = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(cloud_decrypt_pic_with_random_iv(reinterpret_cast<const uint8_t *>(pic.bytes.data()),
                                               static_cast<uint32_t>(pic.bytes.size()), &plain, &n, kPicKey),
              0);
    EXPECT_TRUE(std::string(reinterpret_cast<char *>(plain), n) == g_snap);
    std::free(plain);
    EXPECT_EQ(pic.name.substr(pic.name.size() - 4), ".jpg");
    // "pic_v": both; 1800 s is taken.
    ASSERT_EQ(trigger("pic_v", 1800, "{\"id\":\"v\"}"), 0);
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/jpeg").size() == 2 && g_cloud.pictures_sent().size() == 2; }));
    // Refused: 1801 s, an unknown action, an ext that does not fit a report.
    const std::string long_ext = "{\"x\":\"" + std::string(500, 'y') + "\"}";
    ASSERT_EQ(trigger("record", 1801, "{}"), 0);
    ASSERT_EQ(trigger("movie", 30, "{}"), 0);
    ASSERT_EQ(trigger("record", 30, long_ext), 0);
    // Another accepted trigger marks the end of the refused ones.
    ASSERT_EQ(trigger("pic", 30, "{\"id\":\"end\"}"), 0);
    ASSERT_TRUE(wait_for([] { return g_cloud.pictures_sent().size() == 3; }));
    EXPECT_EQ(g_cloud.puts_of("media/jpeg").size(), 2u);
}

// A cloud order with no picture to be had: "record" still opens its event
// and records (its picture and notification left out), "pic" has nothing
// to send; each missing picture and each refused order is an error record
// of the log sequence, which goes to the cloud.
TEST_F(CsUploader, AnOrderWithoutAPictureStillRecordsAndRefusalsAreReported) {
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.mode = "event";
    }
    kova_ipc_cloud_storage_set_snapshot_cb([](uint8_t *, uint32_t *size) {
        *size = 0;
        return -1;
    });
    start(kS0 + 42000, false);
    ASSERT_EQ(kova_cs::st().storage_type.load(), 1u);
    uint8_t errors[64];
    cloud_storage_cs_error_records(errors, sizeof errors);
    ASSERT_EQ(trigger("record", 30, "{\"id\":\"r\"}"), 0);
    ASSERT_TRUE(wait_for([] { return kova_ipc_cloud_storage_get_event_status(2) != 0; })) << "recorded";
    ASSERT_EQ(trigger("pic", 30, "{\"id\":\"p\"}"), 0);
    ASSERT_EQ(trigger("movie", 30, "{}"), 0);
    std::vector<uint8_t> seen;
    ASSERT_TRUE(wait_for([&] {
        const size_t n = cloud_storage_cs_error_records(errors, sizeof errors);
        seen.insert(seen.end(), errors, errors + n);
        return std::count(seen.begin(), seen.end(), 46) >= 2 && std::count(seen.begin(), seen.end(), 39) >= 1;
    })) << "no picture twice, and the unknown order, reported";
    EXPECT_TRUE(g_cloud.puts_of("media/jpeg").empty());
    EXPECT_TRUE(g_cloud.pictures_sent().empty());
    kova_ipc_cloud_storage_set_snapshot_cb(nullptr);
}

TEST_F(CsUploader, EventListCallsAndReports) {
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.mode = "event";
        g_cloud.event_limit = 300;
    }
    start(kS0 + 50000, false);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(g_snap.data());
    const uint32_t sz = static_cast<uint32_t>(g_snap.size());
    EXPECT_EQ(kova_ipc_cloud_storage_event_add(nullptr, sz, 0, 10), -1);
    EXPECT_EQ(kova_ipc_cloud_storage_event_add(p, 0, 0, 10), -1);
    EXPECT_EQ(kova_ipc_cloud_storage_event_add(p, CS_EVENT_PIC_MAX + 1, 0, 10), -1);
    EXPECT_EQ(kova_ipc_cloud_storage_event_add(p, sz, 23, 10), -1);
    std::vector<int> ids;
    for (uint32_t type : {16u, 3u, 4u, 5u, 6u, 7u}) {
        const int id = kova_ipc_cloud_storage_event_add(p, sz, type, 600);
        ASSERT_GT(id, 0);
        ids.push_back(id);
    }
    EXPECT_EQ(kova_ipc_cloud_storage_event_add(p, sz, 8, 10), -1);  // a seventh
    EXPECT_EQ(kova_ipc_cloud_storage_get_event_status_by_id(-1), 3);
    EXPECT_NE(kova_ipc_cloud_storage_get_event_status_by_id(ids[0]), 0);
    EXPECT_EQ(kova_ipc_cloud_storage_set_event_type(ids[0], 16), OPRT_INVALID_PARM);
    EXPECT_EQ(kova_ipc_cloud_storage_set_event_type(ids[0], 23), OPRT_INVALID_PARM);
    EXPECT_EQ(kova_ipc_cloud_storage_set_event_type(99999, 0), OPRT_INVALID_PARM);
    // The type-16 event is reported once it has another type.
    EXPECT_EQ(kova_ipc_cloud_storage_set_event_type(ids[0], 0), 0);
    EXPECT_EQ(kova_ipc_cloud_storage_event_notify(ids[1], 9), 0);
    auto reports = g_cloud.notes_of(2);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(json_text(reports[0].msg, "eventType"), "9");
    EXPECT_EQ(kova_ipc_cloud_storage_event_notify(ids[1], 23), OPRT_INVALID_PARM);
    kova_ipc_cloud_storage_uninit();
    // Uninit ends them all: six reports more, the retyped one with type 0.
    reports = g_cloud.notes_of(2);
    ASSERT_EQ(reports.size(), 7u);
    EXPECT_EQ(json_text(reports[1].msg, "eventType"), "0");
    for (const Note &r : reports) {
        cJSON *js = cJSON_Parse(r.msg.c_str());
        EXPECT_TRUE(cJSON_IsObject(js)) << r.msg;
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(js, "v")), 2.0);
        cJSON_Delete(js);
    }
}
