// What a single fault may cost the cloud recording, against a cloud inside
// the test: failed, refused and hung uploads tried again within their
// bounds, an expiring credential, a clock step back, a switch to event
// storage, and a cloud order without a picture.
#include "cs_uploader_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http_inf.h"
#include "test_ports.h"

namespace {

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
        {"503, then the fresh credential revoked too",
         [] {
             g_cloud.put_fail = {-5};
             g_cloud.revoked = {"token" + std::to_string(g_cloud.tokens + 1)};
         }},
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
        const std::vector<Frame> all = open_slices(puts);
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


// The clock steps back while continuous storage runs (a cloud whose clock
// is behind sets it), 400 s, or back to the running group's own first
// second; the first frames after the step are P frames. The running group
// ends with every frame it held, its stop not before its start; the next
// group has a name no group had, its offsets never wrap, no slice is
// uploaded twice under one name, and every frame from the first key frame
// after the step on is stored, in time order.
TEST_F(CsUploader, AClockStepBackEndsTheGroupAndOverwritesNothing) {
    uint32_t at = kS0 + 40000;
    // (less than a second back, within the second of the last frame: the
    // frames' own milliseconds show the step)
    for (const uint64_t back_ms : {400000u, 2950u, 1000u, 300u}) {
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

// A cloud order records from the moment it is taken: its event is open
// while the camera is still writing the order's picture, which then goes
// with it under the event's second.
std::atomic<bool> g_event_open_at_snapshot{false};
TEST_F(CsUploader, AnOrdersRecordingStartsBeforeItsPictureIsThere) {
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.mode = "event";
    }
    g_event_open_at_snapshot.store(false);
    kova_ipc_cloud_storage_set_snapshot_cb([](uint8_t *buf, uint32_t *size) {
        // the camera takes its time; the recording does not wait for it
        g_event_open_at_snapshot.store(
            wait_for([] { return kova_ipc_cloud_storage_get_event_status(2) != 0; }, 5000));
        static const char kPicture[] = "\xff\xd8 the order's own picture \xff\xd9";
        std::memcpy(buf, kPicture, sizeof kPicture);
        *size = sizeof kPicture;
        return 0;
    });
    start(kS0 + 43000, false);
    ASSERT_EQ(trigger("record", 30, "{\"id\":\"r\"}"), 0);
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/jpeg").size() == 1; }));
    EXPECT_TRUE(g_event_open_at_snapshot.load()) << "recording while the picture was being taken";
    kova_ipc_cloud_storage_set_snapshot_cb(nullptr);
}

// While the camera takes its time over orders' pictures, the SDK's shared
// work goes on: a storage order is carried out and a further cloud order
// opens its recording at once, not after the pictures.
std::atomic<bool> g_release_pictures{false};
std::atomic<int> g_pictures_asked{0};
TEST_F(CsUploader, AnOrdersPictureHoldsUpNoOtherWork) {
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.mode = "event";
    }
    g_release_pictures.store(false);
    g_pictures_asked.store(0);
    kova_ipc_cloud_storage_set_snapshot_cb([](uint8_t *, uint32_t *size) {
        ++g_pictures_asked;
        wait_for([] { return g_release_pictures.load(); }, 15000);  // a slow camera, then none
        *size = 0;
        return -1;
    });
    start(kS0 + 44000, false);
    ASSERT_EQ(trigger("record", 30, "{\"id\":\"a\"}"), 0);
    ASSERT_EQ(trigger("record", 30, "{\"id\":\"b\"}"), 0);
    ASSERT_TRUE(wait_for([] { return g_pictures_asked.load() == 2; }));
    const uint32_t before = cloud_storage_cs_orders_done();
    ASSERT_EQ(order("{\"data\":{\"action\":\"store\",\"storeMode\":\"event\"}}"), 0);
    EXPECT_TRUE(wait_for([&] { return cloud_storage_cs_orders_done() > before; }, 3000))
        << "a storage order waited for the pictures";
    const auto open_events = [] {
        int n = 0;
        for (int id = 1; id < 1000; ++id) n += kova_ipc_cloud_storage_get_event_status_by_id(id) != 0;
        return n;
    };
    ASSERT_EQ(open_events(), 2);
    ASSERT_EQ(trigger("record", 30, "{\"id\":\"c\"}"), 0);
    EXPECT_TRUE(wait_for([&] { return open_events() == 3; }, 3000)) << "a further order's recording waited";
    g_release_pictures.store(true);
    kova_ipc_cloud_storage_set_snapshot_cb(nullptr);
}

}  // namespace

namespace {

// The seconds missing between consecutive stored video frames (spaced
// step_ms apart when nothing is missing).
uint64_t missing_ms(const std::vector<Frame> &video, uint64_t step_ms) {
    uint64_t gap = 0;
    for (size_t i = 1; i < video.size(); ++i)
        if (video[i].ts_ms > video[i - 1].ts_ms + step_ms) gap += video[i].ts_ms - video[i - 1].ts_ms - step_ms;
    return gap;
}

std::vector<std::string> timeline() {
    std::lock_guard<std::mutex> lk(g_cloud.mu);
    return g_cloud.timeline;
}
void api_down(bool down) {
    std::lock_guard<std::mutex> lk(g_cloud.mu);
    g_cloud.api_down = down;
}
size_t index_of(const std::vector<std::string> &v, const std::string &what) {
    return static_cast<size_t>(std::find(v.begin(), v.end(), what) - v.begin());
}

}  // namespace

// A PUT hangs to its time-out (and fails) while continuous recording goes
// on: the reader takes every frame meanwhile, the hung slice is tried
// again, and the slices laid end to end miss nothing: one group, no gap.
TEST_F(CsUploader, AHungUploadCostsNoRecording) {
    ShortSlices three;
    const uint32_t G = start(kS0 + 60000);
    const uint64_t g_ms = uint64_t{G} * 1000;
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.hold_puts = true;
        g_cloud.put_fail = {-5};
    }
    Feeder f(*media_, *wall_, 10);
    f.restart_at(g_ms + 50);
    ASSERT_TRUE(f.feed_until(g_ms + 3100));
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        return g_cloud.held == 1;
    }));
    // fifteen seconds while the first slice's PUT hangs: each frame is
    // taken as it comes
    ASSERT_TRUE(f.feed_until(g_ms + 18000)) << "the reader waited for the hung upload";
    g_cloud.release_puts();
    ASSERT_TRUE(f.feed_until(g_ms + 21000));
    ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
    ASSERT_TRUE(wait_for([] { return g_cloud.notes_of(1).size() == 1; }));
    auto puts = g_cloud.puts_of("media/av");
    std::sort(puts.begin(), puts.end(), [](const Put &a, const Put &b) { return a.name < b.name; });
    const std::vector<Frame> all = open_slices(puts, G);
    expect_fed(all, f);
    const auto video = of_type(all, false);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.front().ts_ms, f.fed_video.front().ts_ms);
    EXPECT_EQ(video.back().ts_ms, f.fed_video.back().ts_ms);
    EXPECT_EQ(0u, missing_ms(video, 100)) << "milliseconds missing between the slices";
    EXPECT_EQ(1u, g_cloud.notes_of(1).size()) << "one group";
}

// The cloud's API unreachable while a group ends and the next starts (an
// outage), or while the station stops (a power cut: what it could not send
// is in its store): the stop of the group cut off reaches the cloud once it
// answers, or after the next start; the group whose start failed is started
// when the cloud answers, and none of its slices goes before its start.
TEST_F(CsUploader, AGroupCutOffGetsItsStopOnceTheCloudAnswers) {
    ShortSlices three;
    uint32_t at = kS0 + 70000;
    for (const bool power_cut : {false, true}) {
        SCOPED_TRACE(power_cut ? "power cut" : "outage");
        kova_ipc_cloud_storage_uninit();
        g_cloud.reset();
        const uint32_t G = start(at);
        const uint64_t g_ms = uint64_t{G} * 1000;
        Feeder f(*media_, *wall_, 10);
        f.restart_at(g_ms + 50);
        ASSERT_TRUE(f.feed_until(g_ms + 4000));
        api_down(true);
        uint32_t G2 = 0;
        if (power_cut) {
            kova_ipc_cloud_storage_uninit();
            api_down(false);
            G2 = start(at + 100);
        } else {
            // the group ends and the next one starts while nothing answers
            ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
            ASSERT_TRUE(wait_for([] { return kova_ipc_cloud_storage_recording() == 0; }));
            uni_system_sleep(400);
            ASSERT_EQ(kova_ipc_cloud_storage_resume(), 0);
            ASSERT_TRUE(f.feed_until(g_ms + 11000));
            EXPECT_EQ(index_of(timeline(), "stop " + std::to_string(G)), timeline().size()) << "heard while down";
            api_down(false);
            wall_->skip_monotonic_ms(60000);  // the next try is due
            ASSERT_TRUE(wait_for([] { return g_cloud.notes_of(0).size() >= 2; }));
            G2 = static_cast<uint32_t>(std::stoul(json_text(g_cloud.notes_of(0).back().msg, "startTime")));
            ASSERT_TRUE(f.feed_until(g_ms + 14000));
        }
        ASSERT_TRUE(wait_for([&] {
            const auto t = timeline();
            return index_of(t, "stop " + std::to_string(G)) < t.size();
        })) << "the stop of the group cut off";
        ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
        ASSERT_TRUE(wait_for([&] {
            const auto t = timeline();
            return index_of(t, "stop " + std::to_string(G2)) < t.size();
        }));
        const auto t = timeline();
        const size_t started = index_of(t, "start " + std::to_string(G2));
        ASSERT_LT(started, t.size());
        size_t slices = 0;
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i].rfind("put " + std::to_string(G2) + "_", 0) != 0) continue;
            ++slices;
            EXPECT_GT(i, started) << t[i] << " before its group's start";
        }
        if (!power_cut) {
            EXPECT_GT(slices, 0u);
        }
        for (const Note &n : g_cloud.notes_of(1)) {
            if (json_text(n.msg, "startTime") == std::to_string(G)) {
                EXPECT_GE(std::stoul(json_text(n.msg, "endTime")), G + 3u) << "ends with its last slice";
            }
        }
        at += 1000;
    }
}

// A cloud order of 30 s in event storage, the clock stepped 400 s or 2000 s
// forward (past the group's length: a new group), or 400 s back, 6 s into
// it: the recording neither ends at the step nor runs on past its 30 s, and
// every frame fed while it runs is stored.
TEST_F(CsUploader, AClockStepNeitherEndsNorStretchesAnOrder) {
    uint32_t at = kS0 + 80000;
    for (const int64_t step_s : {400, 2000, -400}) {
        SCOPED_TRACE("step " + std::to_string(step_s) + " s");
        kova_ipc_cloud_storage_uninit();
        g_cloud.reset();
        {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            g_cloud.mode = "event";
        }
        start(at, false);
        const uint64_t s_ms = uint64_t{at} * 1000;
        Feeder f(*media_, *wall_, 10);
        f.soft = true;
        f.restart_at(s_ms + 50);
        f.align_to_key();
        ASSERT_TRUE(f.feed_until(s_ms + 3000, false));
        const size_t from = f.fed_video.size();
        ASSERT_EQ(trigger("record", 30, "{\"id\":\"c\"}"), 0);
        ASSERT_TRUE(wait_for([] { return kova_ipc_cloud_storage_get_event_status(2) == CS_EVENT_STARTED; }));
        ASSERT_TRUE(f.feed_until(s_ms + 9000));
        const uint64_t stepped = static_cast<uint64_t>(static_cast<int64_t>(f.vnext()) + step_s * 1000);
        f.restart_at(stepped);
        f.align_to_key();
        ASSERT_TRUE(f.feed_until(stepped + 8000));
        EXPECT_EQ(kova_ipc_cloud_storage_get_event_status(2), CS_EVENT_STARTED) << "the step ended the order";
        // its thirty seconds pass
        wall_->skip_monotonic_ms(30000);
        EXPECT_TRUE(wait_for([] { return kova_ipc_cloud_storage_get_event_status(2) == 0; }, 5000))
            << "the step stretched the order";
        // every group started is stopped, with all it held
        ASSERT_TRUE(wait_for([] { return kova_cs::st().upload_state.load() == 4u && kova_cs::uploads_idle(); }));
        std::vector<Frame> video;
        for (const Put &p : g_cloud.puts_of("media/av")) {
            const auto got = of_type(open_slice(p.bytes, g_cloud.key), false);
            video.insert(video.end(), got.begin(), got.end());
        }
        // every frame fed from the order on (the 14 s it ran) is stored
        size_t fed = 0, stored = 0;
        std::set<uint64_t> have;
        for (const Frame &x : video) have.insert(x.ts_ms);
        for (size_t i = from; i < f.fed_video.size(); ++i) {
            ++fed;
            stored += have.count(f.fed_video[i].ts_ms);
        }
        EXPECT_EQ(fed, stored);
        EXPECT_GE(fed, 130u);
        EXPECT_EQ(1u, g_cloud.notes_of(2).size()) << "the order reported";
        at += 1000;
    }
}

// Event storage with the storage hung (every PUT waits) while eight cloud
// orders of 10 s come: each order is reported at once and its recording
// starts and ends on time; once the storage answers, every group's start
// and stop reach the cloud, every order's picture arrives, and each group
// has its slices, or their loss is an error record.
TEST_F(CsUploader, AHungStorageCostsNoOrder) {
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.mode = "event";
    }
    kova_ipc_cloud_storage_set_snapshot_cb([](uint8_t *buf, uint32_t *size) {
        static const char kPicture[] = "\xff\xd8 an order's picture \xff\xd9";
        std::memcpy(buf, kPicture, sizeof kPicture);
        *size = sizeof kPicture;
        return 0;
    });
    const uint32_t at = kS0 + 90000;
    start(at, false);
    uint8_t errors[256];
    cloud_storage_cs_error_records(errors, sizeof errors);
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.hold_puts = true;
    }
    Feeder f(*media_, *wall_, 10);
    f.soft = true;
    f.restart_at(uint64_t{at} * 1000 + 50);
    f.align_to_key();
    ASSERT_TRUE(f.feed_until(uint64_t{at} * 1000 + 3000, false));
    constexpr int kOrders = 8;
    for (int k = 0; k < kOrders; ++k) {
        SCOPED_TRACE("order " + std::to_string(k));
        ASSERT_EQ(trigger("record", 10, "{\"id\":\"o" + std::to_string(k) + "\"}"), 0);
        ASSERT_TRUE(wait_for([k] { return g_cloud.notes_of(2).size() == static_cast<size_t>(k + 1); }))
            << "reported at once";
        ASSERT_TRUE(wait_for([] { return kova_ipc_cloud_storage_get_event_status(2) == CS_EVENT_STARTED; }))
            << "recording";
        // a few seconds of its recording, then its ten seconds pass
        ASSERT_TRUE(f.feed_until(f.vnext() + 3000));
        wall_->skip_monotonic_ms(11000);
        ASSERT_TRUE(wait_for([] { return kova_ipc_cloud_storage_get_event_status(2) == 0; })) << "ended on time";
        ASSERT_TRUE(f.feed_until(f.vnext() + 3000, false));
    }
    // seven orders of a minute at once (the list holds six): the one that
    // ends first gives way, and each is reported as it comes
    constexpr int kBurst = 7;
    for (int k = 0; k < kBurst; ++k) {
        SCOPED_TRACE("order b" + std::to_string(k));
        ASSERT_EQ(trigger("record", 60, "{\"id\":\"b" + std::to_string(k) + "\"}"), 0);
        ASSERT_TRUE(f.feed_until(f.vnext() + 300, false));
        ASSERT_TRUE(wait_for([k] { return g_cloud.notes_of(2).size() == static_cast<size_t>(kOrders + k + 1); }))
            << "reported at once";
    }
    ASSERT_TRUE(f.feed_until(f.vnext() + 2000, false));
    ASSERT_TRUE(f.wait_taken()) << "the reader took every frame";
    wall_->skip_monotonic_ms(61000);
    ASSERT_TRUE(wait_for([] { return kova_cs::event_list_empty() == 1; })) << "ended on time";
    g_cloud.release_puts();
    ASSERT_TRUE(wait_for([] {
        return kova_cs::st().upload_state.load() == 4u && kova_cs::uploads_idle() &&
               g_cloud.puts_of("media/jpeg").size() == kOrders + kBurst;
    }, 30000));
    // the camera gives no new frame while an order comes and its time
    // passes: the order ends on time and is reported, and no group is
    // opened for it when frames come again
    const size_t groups = g_cloud.notes_of(0).size();
    ASSERT_EQ(trigger("record", 10, "{\"id\":\"s\"}"), 0);
    ASSERT_TRUE(wait_for([] { return kova_ipc_cloud_storage_get_event_status(2) != 0; }));
    wall_->skip_monotonic_ms(11000);
    ASSERT_TRUE(wait_for([] { return kova_cs::event_list_empty() == 1; })) << "ended on time";
    ASSERT_TRUE(f.feed_until(f.vnext() + 3000, false));
    constexpr size_t kAll = kOrders + kBurst + 1;
    ASSERT_TRUE(wait_for([] {
        return kova_cs::uploads_idle() && g_cloud.notes_of(2).size() == kAll &&
               g_cloud.puts_of("media/jpeg").size() == kAll;
    }));
    EXPECT_EQ(g_cloud.notes_of(0).size(), groups) << "a group for an order over before its first frame";
    std::set<std::string> ids;
    for (const Note &n : g_cloud.notes_of(2)) {
        cJSON *js = cJSON_Parse(n.msg.c_str());
        ids.insert(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(js, "sourceId"), "id")));
        cJSON_Delete(js);
    }
    EXPECT_EQ(ids.size(), kAll) << "every order reported";
    EXPECT_EQ(g_cloud.notes_of(2).size(), kAll) << "every order reported once";
    std::set<std::string> started, stopped, recorded;
    for (const Note &n : g_cloud.notes_of(0))
        if (json_text(n.msg, "enKeyMd5") != "0000") started.insert(json_text(n.msg, "startTime"));
    for (const Note &n : g_cloud.notes_of(1)) stopped.insert(json_text(n.msg, "startTime"));
    for (const Put &p : g_cloud.puts_of("media/av")) recorded.insert(p.name.substr(0, p.name.find('_')));
    EXPECT_EQ(started, stopped) << "every group started is stopped";
    const size_t n = cloud_storage_cs_error_records(errors, sizeof errors);
    const size_t lost = static_cast<size_t>(std::count(errors, errors + n, 63));
    size_t without = 0;
    for (const std::string &g : started) without += recorded.count(g) == 0;
    // a group whose slices were all dropped before its start was sent is
    // not announced; each loss is an error record
    // (one group per order, one for the seven at once, none for an order
    // over before its first frame)
    EXPECT_LE(started.size(), static_cast<size_t>(kOrders + 1));
    EXPECT_GE(lost, without + (kOrders + 1 - started.size())) << "slices lost and no loss logged";
    EXPECT_TRUE(recorded.count(*started.rbegin())) << "the newest order recorded";
    kova_ipc_cloud_storage_set_snapshot_cb(nullptr);
}

// Continuous storage with a PUT hung and slices waiting behind it, when the
// owner pauses storage, switches to events, or the cloud hands a new key at
// the next group's start: once the storage answers, every group started is
// stopped after its last slice, no slice goes before its group's start,
// each slice opens with its own group's key and holds the frames fed, and
// the slices waiting stayed within their bound (the rest error records).
TEST_F(CsUploader, AFullQueueSurvivesAPauseAModeSwitchAndANewKey) {
    ShortSlices three;
    uint32_t at = kS0 + 100000;
    {
        // the reader takes what an earlier test left in the ring first
        start(at - 500);
        Feeder w(*media_, *wall_, 10);
        w.restart_at(uint64_t{at - 500} * 1000 + 50);
        ASSERT_TRUE(w.feed_until(uint64_t{at - 500} * 1000 + 2000));
    }
    for (const std::string what : {"pause", "events", "new key"}) {
        SCOPED_TRACE(what);
        kova_ipc_cloud_storage_uninit();
        g_cloud.reset();
        const uint32_t G = start(at);
        const uint64_t g_ms = uint64_t{G} * 1000;
        const std::string k1 = g_cloud.key;
        uint8_t errors[256];
        cloud_storage_cs_error_records(errors, sizeof errors);
        {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            g_cloud.hold_puts = true;
        }
        Feeder f(*media_, *wall_, 10);
        f.restart_at(g_ms + 50);
        ASSERT_TRUE(f.feed_until(g_ms + 24000)) << "the reader waited";
        std::map<uint32_t, std::string> keys{{G, k1}};
        if (what == "pause") {
            ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
        } else if (what == "events") {
            {
                std::lock_guard<std::mutex> lk(g_cloud.mu);
                g_cloud.mode = "event";
            }
            const uint32_t before = cloud_storage_cs_orders_done();
            ASSERT_EQ(order("{\"data\":{\"action\":\"store\",\"storeMode\":\"event\"}}"), 0);
            ASSERT_TRUE(wait_for([&] { return cloud_storage_cs_orders_done() > before; }));
        } else {
            {
                std::lock_guard<std::mutex> lk(g_cloud.mu);
                g_cloud.key = "fakecloudkey0002";
            }
            // the clock stepped past the group's length: the next one starts
            f.restart_at(g_ms + 2000000);
            f.align_to_key();
            ASSERT_TRUE(f.feed_until(g_ms + 2008000));
        }
        g_cloud.release_puts();
        if (what != "pause") {
            ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
        }
        ASSERT_TRUE(wait_for([] { return kova_cs::st().upload_state.load() == 4u && kova_cs::uploads_idle(); },
                             30000));
        const auto t = timeline();
        std::set<uint32_t> groups;
        for (const Note &n : g_cloud.notes_of(0))
            if (json_text(n.msg, "enKeyMd5") != "0000") groups.insert(std::stoul(json_text(n.msg, "startTime")));
        EXPECT_EQ(groups.size(), what == "new key" ? 2u : 1u);
        for (uint32_t g : groups)
            if (!keys.count(g)) keys[g] = g_cloud.key;
        std::vector<Frame> all;
        for (uint32_t g : groups) {
            const std::string gs = std::to_string(g);
            const size_t started = index_of(t, "start " + gs), stopped = index_of(t, "stop " + gs);
            ASSERT_LT(stopped, t.size()) << "group " << g << " stopped";
            size_t slices = 0;
            for (size_t i = 0; i < t.size(); ++i) {
                if (t[i].rfind("put " + gs + "_", 0) != 0) continue;
                ++slices;
                EXPECT_GT(i, started) << t[i] << " before its group's start";
                EXPECT_LT(i, stopped) << t[i] << " after its group's stop";
            }
            EXPECT_GT(slices, 0u) << "group " << g;
        }
        size_t puts = 0;
        for (const Put &p : g_cloud.puts_of("media/av")) {
            const uint32_t g = static_cast<uint32_t>(std::stoul(p.name.substr(0, p.name.find('_'))));
            ASSERT_TRUE(keys.count(g)) << p.name;
            SCOPED_TRACE(p.name);
            const auto got = open_slice(p.bytes, keys[g]);
            all.insert(all.end(), got.begin(), got.end());
            puts += g == G;
        }
        // every frame stored is one fed, byte for byte
        std::map<uint64_t, const Frame *> fed;
        for (const Frame &x : f.fed_video) fed[x.ts_ms] = &x;
        for (const Frame &x : f.fed_audio) fed[x.ts_ms * 1000 + 1] = &x;
        size_t video = 0;
        for (const Frame &x : all) {
            auto it = fed.find(x.type == 3 ? x.ts_ms * 1000 + 1 : x.ts_ms);
            ASSERT_NE(it, fed.end()) << "record at " << x.ts_ms;
            EXPECT_TRUE(it->second->bytes == x.bytes) << "bytes differ at " << x.ts_ms;
            video += x.type != 3;
        }
        EXPECT_GT(video, 0u);
        // seven slices made while the first hung: six wait at most (the hung
        // one among them), and the group's rest may follow once it went
        EXPECT_LE(puts, 7u) << "slices waiting beyond their bound";
        const size_t n = cloud_storage_cs_error_records(errors, sizeof errors);
        EXPECT_GE(static_cast<size_t>(std::count(errors, errors + n, 63)), 1u) << "a slice dropped is an error record";
        at += 1000;
    }
}

namespace {

size_t count_of(const uint8_t *v, size_t n, uint8_t what) { return static_cast<size_t>(std::count(v, v + n, what)); }

void refuse_starts(const std::string &refusal) {
    std::lock_guard<std::mutex> lk(g_cloud.mu);
    g_cloud.refuse_starts = refusal;
}
int starts_refused() {
    std::lock_guard<std::mutex> lk(g_cloud.mu);
    return g_cloud.starts_refused;
}
// The one group the cloud heard start (a start may go twice, for a new
// key); 0, with a failure, when it heard none or more than one.
uint32_t the_one_group() {
    std::set<std::string> starts;
    for (const Note &n : g_cloud.notes_of(0)) starts.insert(json_text(n.msg, "startTime"));
    EXPECT_EQ(1u, starts.size());
    return starts.size() == 1 ? static_cast<uint32_t>(std::stoul(*starts.begin())) : 0;
}
// The frames of the slices stored under group G, in the slices' order.
std::vector<Frame> stored_frames(uint32_t group) {
    auto puts = g_cloud.puts_of("media/av");
    EXPECT_FALSE(puts.empty());
    std::sort(puts.begin(), puts.end(), [](const Put &a, const Put &b) { return a.name < b.name; });
    return open_slices(puts, group);
}

}  // namespace

// The cloud refuses the start of the first group for a while (continuous
// recording, or a cloud order's recording), then takes starts again. A
// refusal that will not change (a request it calls malformed) gives the
// group up at once, one it answers without naming it final, or naming no
// order while its configuration names one, after a few tries; either way the next group starts once
// the cloud takes it, and every frame from its first key frame on is
// stored. A refusal on the way (5xx, a bare 4xx status that no cloud answer
// names, a clock the cloud found off, no answer) keeps the group: its start
// goes once the cloud takes it, with every slice of it.
TEST_F(CsUploader, AGroupStartRefusedForGoodIsGivenUpAndTheNextGroupIsStored) {
    ShortSlices three;
    struct Row {
        const char *refusal;
        bool given_up;
        int tries;  // starts refused before the group is given up
        bool order;  // event storage, recording a cloud order
    } rows[] = {
        // the start names no order while the configuration still names one
        {"CAMERA_STORAGE_ORDER_NOT_EXISTED", true, 5, false},
        {"SOMETHING_NEW", true, 5, false},
        {"HTTP 503", false, 0, false},
        // a bare status is not the cloud's answer (a proxy, a captive
        // portal, a balancer routing to the wrong place): a fault on the way
        {"HTTP 404", false, 0, false},
        // the order is renewed: the cloud's configuration still names one
        {"ORDER_EXPIRED", false, 0, false},
        {"PARAM_ILLEGAL", true, 1, true},
    };
    uint32_t at = kS0 + 110000;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.refusal);
        kova_ipc_cloud_storage_uninit();
        g_cloud.reset();
        uint8_t errors[4096];
        cloud_storage_cs_error_records(errors, sizeof errors);
        refuse_starts(row.refusal);
        if (row.order) {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            g_cloud.mode = "event";
        }
        start(at, false);
        Feeder f(*media_, *wall_, 10);
        f.restart_at(uint64_t{at} * 1000 + 50);
        if (row.order) {
            // frames before the order are not read, and a new group reads
            // back from the newest frame: the camera does not wait
            f.soft = true;
            ASSERT_TRUE(f.feed_until(uint64_t{at} * 1000 + 1000, false));
            ASSERT_EQ(trigger("record", 300, "{\"id\":\"r\"}"), 0);
            ASSERT_TRUE(wait_for([] { return kova_ipc_cloud_storage_get_event_status(2) == CS_EVENT_STARTED; }));
        }
        ASSERT_TRUE(f.feed_until(uint64_t{at} * 1000 + 1600 + (row.order ? 1000 : 0)));
        size_t given_up = 0;
        if (row.given_up) {
            // tries go with their back-off; the clock moves on a second at
            // a time until the group is given up
            ASSERT_TRUE(wait_for([&] {
                given_up += count_of(errors, cloud_storage_cs_error_records(errors, sizeof errors), 66);
                if (given_up == 0) wall_->skip_monotonic_ms(1000);
                return given_up > 0;
            })) << "given up";
            EXPECT_EQ(row.tries, starts_refused());
        } else {
            ASSERT_TRUE(wait_for([&] {
                if (starts_refused() < 4) wall_->skip_monotonic_ms(1000);
                return starts_refused() >= 4;
            }));
            EXPECT_EQ(0u, count_of(errors, cloud_storage_cs_error_records(errors, sizeof errors), 66))
                << "a fault on the way gives no group up";
        }
        const int refused = starts_refused();
        // the cloud takes starts again
        refuse_starts("");
        const uint64_t accepted_ms = f.vnext();
        ASSERT_TRUE(f.feed_until(f.vnext() + 2000));
        wall_->skip_monotonic_ms(61000);  // past any wait for the next start
        ASSERT_TRUE(wait_for([] { return !g_cloud.notes_of(0).empty(); })) << "a start taken";
        ASSERT_TRUE(f.feed_until(f.vnext() + 4000));
        ASSERT_TRUE(f.wait_taken()) << "every frame read";
        ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
        ASSERT_TRUE(wait_for([] { return kova_ipc_cloud_storage_recording() == 0 && !g_cloud.notes_of(1).empty(); }));
        EXPECT_EQ(refused, starts_refused());
        const uint32_t G = the_one_group();
        ASSERT_NE(0u, G);
        const auto t = timeline();
        const std::vector<Frame> all = stored_frames(G);  // every slice is of the group started
        const auto video = of_type(all, false);
        ASSERT_FALSE(video.empty());
        EXPECT_EQ(0u, missing_ms(video, 100)) << "milliseconds missing in the group";
        EXPECT_EQ(video.back().ts_ms, f.fed_video.back().ts_ms) << "stored to the last frame";
        if (row.given_up) {
            EXPECT_EQ(index_of(t, "refused " + std::to_string(G)), t.size()) << "a fresh group";
            EXPECT_EQ(0u, t.front().rfind("refused ", 0)) << "the first refused";
            EXPECT_LE(video.front().ts_ms, accepted_ms + 1000) << "from the first key frame after the cloud took starts";
            // no stop for the group the cloud never opened
            EXPECT_EQ(1u, g_cloud.notes_of(1).size());
        } else {
            EXPECT_EQ(video.front().ts_ms, f.fed_video.front().ts_ms) << "the group kept, from its first frame";
        }
        EXPECT_EQ(json_text(g_cloud.notes_of(1).front().msg, "startTime"), std::to_string(G));
        if (row.order) {
            EXPECT_GE(g_cloud.notes_of(2).size(), 1u) << "the order reported";
        }
        at += 1000;
    }
}

// A cloud that refuses every group start for good, for a quarter of an hour
// of continuous recording with an order in the middle: the starts it hears
// are bounded (at most one a minute after the first few), each group given
// up is one error record, the jobs waiting stay bounded, the reader takes
// every frame, and the order is reported.
TEST_F(CsUploader, ACloudRefusingEveryStartCostsBoundedCallsAndNoMemory) {
    ShortSlices three;
    const uint32_t at = kS0 + 120000;
    uint8_t errors[4096];
    cloud_storage_cs_error_records(errors, sizeof errors);
    refuse_starts("PARAM_ILLEGAL");
    start(at, false);
    Feeder f(*media_, *wall_, 10);
    f.restart_at(uint64_t{at} * 1000 + 50);
    const uint64_t mono0 = board_monotonic_ms();
    size_t given_up = 0, most_jobs = 0;
    for (int k = 0; k < 16; ++k) {
        SCOPED_TRACE("round " + std::to_string(k));
        ASSERT_TRUE(f.feed_until(f.vnext() + 2000)) << "the reader waited";
        if (k == 8) {
            ASSERT_EQ(trigger("record", 10, "{\"id\":\"during\"}"), 0);
            ASSERT_TRUE(wait_for([] { return g_cloud.notes_of(2).size() == 1; })) << "the order reported";
        }
        wall_->skip_monotonic_ms(58000);
        uni_system_sleep(20);
        const size_t n = cloud_storage_cs_error_records(errors, sizeof errors);
        given_up += count_of(errors, n, 66);
        most_jobs = std::max(most_jobs, cloud_storage_cs_upload_jobs());
    }
    const uint64_t minutes = (board_monotonic_ms() - mono0) / 60000 + 1;
    // each start refused gives its group up at once
    EXPECT_TRUE(wait_for([&] {
        given_up += count_of(errors, cloud_storage_cs_error_records(errors, sizeof errors), 66);
        return given_up == static_cast<size_t>(starts_refused());
    })) << given_up << " given up, " << starts_refused() << " refused";
    EXPECT_GE(given_up, 5u);
    EXPECT_LE(static_cast<uint64_t>(starts_refused()), 4 + minutes) << "starts heard in " << minutes << " minutes";
    EXPECT_LE(most_jobs, 10u) << "jobs waiting";
    EXPECT_TRUE(g_cloud.notes_of(0).empty());
    EXPECT_TRUE(g_cloud.notes_of(1).empty()) << "no stop for a group the cloud never opened";
    EXPECT_TRUE(g_cloud.puts_of("media/av").empty());
}

// A cloud refuses three group starts for good in a row, so that the next
// group's start waits 20 s, then takes starts again. The wait
// only spaces the starts a refusing cloud hears: once the slices behind
// the waiting start fill the queue, the start goes, and every frame from
// the first key frame after the cloud took starts again is stored.
TEST_F(CsUploader, TheWaitAfterRefusedStartsCostsNoSliceTheCloudTakes) {
    ShortSlices three;
    const uint32_t at = kS0 + 130000;
    refuse_starts("PARAM_ILLEGAL");
    start(at, false);
    Feeder f(*media_, *wall_, 10);
    f.restart_at(uint64_t{at} * 1000 + 50);
    // groups given up one after another (waits of 5 and 10 s pass)
    for (int i = 0; i < 100 && starts_refused() < 3; ++i) {
        ASSERT_TRUE(f.feed_until(f.vnext() + 300)) << "the reader waited";
        wall_->skip_monotonic_ms(3000);
    }
    ASSERT_EQ(3, starts_refused());
    refuse_starts("");
    const uint64_t accepted_ms = f.vnext();
    // the next start now waits 20 s; more than the queue holds comes
    // meanwhile
    ASSERT_TRUE(f.feed_until(f.vnext() + 25000)) << "the reader waited";
    ASSERT_TRUE(f.wait_taken()) << "every frame read";
    ASSERT_TRUE(wait_for([] { return !g_cloud.notes_of(0).empty() && cloud_storage_cs_upload_jobs() <= 2; }))
        << "the start went and what waited behind it was sent";
    wall_->skip_monotonic_ms(61000);
    ASSERT_TRUE(f.feed_until(f.vnext() + 4000));
    ASSERT_TRUE(f.wait_taken());
    ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
    ASSERT_TRUE(wait_for([] { return kova_ipc_cloud_storage_recording() == 0 && !g_cloud.notes_of(1).empty(); }));
    EXPECT_EQ(3, starts_refused());
    const uint32_t G = the_one_group();
    ASSERT_NE(0u, G);
    const auto video = of_type(stored_frames(G), false);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(0u, missing_ms(video, 100)) << "milliseconds missing in the group";
    EXPECT_LE(video.front().ts_ms, accepted_ms + 1000) << "from the first key frame after the cloud took starts";
    EXPECT_EQ(video.back().ts_ms, f.fed_video.back().ts_ms) << "stored to the last frame";
}

namespace {

// An object store on loopback whose first connection takes the request
// and is never answered (the later ones are answered 200); it notes when
// the station closes a connection.
class HungStore {
public:
    HungStore() {
        fd_ = kova_test::listen_loopback(8, &port_);
        EXPECT_GE(fd_, 0);
        th_ = std::thread([this] { serve(); });
    }
    ~HungStore() {
        stop_ = true;
        th_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }
    int closed() const { return closed_; }

private:
    void serve() {
        std::vector<int> conns;
        while (!stop_) {
            std::vector<pollfd> p{{fd_, POLLIN, 0}};
            for (int c : conns) p.push_back({c, POLLIN, 0});
            if (::poll(p.data(), p.size(), 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    conns.push_back(c);
                    if (++accepted_ > 1) answered_.push_back(c);
                }
            }
            for (size_t i = 1; i < p.size(); ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                if (::recv(p[i].fd, buf, sizeof buf, 0) > 0) {
                    auto a = std::find(answered_.begin(), answered_.end(), p[i].fd);
                    if (a != answered_.end()) {
                        static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
                        EXPECT_GT(::send(p[i].fd, kOk, sizeof kOk - 1, MSG_NOSIGNAL), 0);
                        answered_.erase(a);
                    }
                    continue;
                }
                ++closed_;
                ::close(p[i].fd);
                conns.erase(std::find(conns.begin(), conns.end(), p[i].fd));
            }
        }
        for (int c : conns) ::close(c);
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread th_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0}, closed_{0};
    std::vector<int> answered_;  // the server thread's
};

HungStore *g_hung = nullptr;

op_ret ignore_answer(http_inf_cb_ctx *, void *, http_session *, http_inf_read_fn) { return OPRT_OK; }
// Slices go to the hung store through the station's HTTP client.
op_ret hung_put(cloud_storage_cfg *, const char *name, const char *, const uint8_t *data, uint32_t size) {
    const std::string url = "http://127.0.0.1:" + std::to_string(g_hung->port()) + "/media/" + name;
    return http_inf_client_put_custom(url.c_str(), ignore_answer, data, size, nullptr, nullptr, nullptr);
}

}  // namespace

// Cloud storage stops while a slice's PUT hangs in an object store that
// never answers: the stop drains what is queued for its few seconds and then
// cuts the PUT, not waiting for the socket's time-out; the store sees the
// connection closed, and a start after it sends slices again.
TEST_F(CsUploader, StoppingCutsAPutThatHangs) {
    ShortSlices three;
    HungStore store;
    g_hung = &store;
    kova_cs::Backend hung = kFakeBackend;
    hung.put = hung_put;
    cloud_storage_cs_set_backend(&hung);
    const uint32_t G = start(kS0 + 130000);
    Feeder f(*media_, *wall_, 10);
    f.restart_at(uint64_t{G} * 1000 + 50);
    ASSERT_TRUE(f.feed_until(uint64_t{G} * 1000 + 3500));
    ASSERT_TRUE(wait_for([&] { return store.accepted() == 1; })) << "the PUT under way";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(kova_ipc_cloud_storage_uninit(), 0);
    const auto took_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // what is queued has five seconds; the socket would hold it ten or more
    EXPECT_LT(took_ms, 8000) << "the stop waited for the hung PUT";
    EXPECT_TRUE(wait_for([&] { return store.closed() == 1; }, 2000)) << "the connection closed";
    // started again, the station sends (the cut no longer holds), and the
    // store answers
    start(kS0 + 131000);
    f.restart_at(uint64_t{kS0 + 131000} * 1000 + 50);
    f.align_to_key();
    ASSERT_TRUE(f.feed_until(uint64_t{kS0 + 131000} * 1000 + 3500));
    EXPECT_TRUE(wait_for([&] { return store.accepted() >= 2 && store.closed() >= 2; })) << "a PUT after the restart";
    kova_ipc_cloud_storage_uninit();
    cloud_storage_cs_set_backend(&kFakeBackend);
    g_hung = nullptr;
}
