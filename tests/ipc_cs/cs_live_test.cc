// Cloud storage against the cloud emulator: slices PUT to its object
// storage (S3, SigV4 checked there with botocore) and opened as the cloud
// opens them, the group messages and the key it hands out, orders (300)
// and events (307) through its mosquitto, event reports checked by it.
#include "cloud_emu_fixture.h"
#include "cs_media.h"

#include "cloud_storage.h"
#include "cloud_storage_cs_test_hooks.h"
#include "cloud_storage_test_hooks.h"
#include "cs_codec.h"
#include "gw_cntl.h"
#include "kova_cloud_storage.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_tls.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "smart_frame.h"
#include "test_board.h"
#include "uni_time.h"
#include "ws_db.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace cloud_emu_test;
using cs_test::Feeder;
using cs_test::Frame;
using cs_test::Media;
using cs_test::Wall;
using cs_test::media_info;

const char kUuid[] = "kova-cs-uuid-0001";
const char kAuth[] = "authkeycloudst01";
const uint8_t kDbKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
const char kSchema[] = "[{\"id\":185,\"mode\":\"rw\",\"type\":\"raw\"}]";

// PUTs through the real object storage, held on request.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_hold = false;
int g_held = 0;
op_ret held_put(cloud_storage_cfg *cfg, const char *name, const char *ct, const uint8_t *data, uint32_t size) {
    {
        std::unique_lock<std::mutex> lk(g_mu);
        ++g_held;
        g_cv.notify_all();
        g_cv.wait_for(lk, std::chrono::seconds(60), [] { return !g_hold; });
        --g_held;
    }
    return kova_cs::real_backend()->put(cfg, name, ct, data, size);
}
// The cloud's API out of reach on request: group messages and reports fail
// without reaching it.
std::atomic<bool> g_api_down{false};
op_ret reachable_notify(int kind, const char *msg, cJSON **result, char *refusal, size_t refusal_size) {
    if (g_api_down) return OPRT_COM_ERROR;
    return kova_cs::real_backend()->notify(kind, msg, result, refusal, refusal_size);
}
std::atomic<int> g_triggers{0};
void counting_trigger(const char *action, int duration, const char *ext) {
    ++g_triggers;
    kova_cs::iot_event_trigger_callback(action, duration, ext);
}

std::string g_snapshot;
int snapshot(uint8_t *buf, uint32_t *size) {
    if (g_snapshot.size() > *size) return -1;
    std::memcpy(buf, g_snapshot.data(), g_snapshot.size());
    *size = static_cast<uint32_t>(g_snapshot.size());
    return 0;
}

// Feeds frames at the camera's pace on a thread of its own, until a moment
// after the one at which it sees that what it waits for has happened.
class Camera {
public:
    Camera(Feeder &f, std::function<bool()> happened) : f_(f), happened_(std::move(happened)), th_([this] {
        uint64_t until = UINT64_MAX;
        while (!quit_ && f_.vnext() < until) {
            if (until == UINT64_MAX && happened_()) until = uni_time_get_posix_ms() + 100;
            if (!f_.feed_until(std::min(f_.vnext() + 100, until), false)) {
                failed_ = true;
                return;
            }
        }
        failed_ = quit_.load();
    }) {}
    ~Camera() {
        quit_ = true;
        if (th_.joinable()) th_.join();
    }
    // Waits for its last frame; false when a frame could not be appended.
    bool done() {
        if (th_.joinable()) th_.join();
        return !failed_;
    }

private:
    Feeder &f_;
    std::function<bool()> happened_;
    std::atomic<bool> quit_{false}, failed_{false};
    std::thread th_;
};

class CsLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new kova_test::TempBoardRoot();
        ASSERT_TRUE(start_emulator(kUuid, kAuth, "cs"));
        emu_ = g_emu;
        open_store(*root_, kDbKey);
        bind_station(Trust::kStorageList, api_url());
        if (::testing::Test::HasFatalFailure()) return;
        bind_schema(kSchema);
        if (::testing::Test::HasFatalFailure()) return;
        const uint32_t now = static_cast<uint32_t>(::time(nullptr));
        // West of UTC: the device clock shows local time five hours behind.
        wall_ = new Wall(uint64_t{now} * 1000, -5 * 3600);
        uni_time_set_posix(now, 1);
        wall_->set_device();
        mqc_set_camera_hooks(nullptr, iot_register_extra_mqt_cb);
        go_online_mqtt();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(kova_ipc_ring_buffer_init(0, 256, 10, 0, nullptr), 0);
        ASSERT_EQ(kova_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
        media_ = new Media();
        ASSERT_TRUE(media_->make(emu_->dir(), 10, 10, 20));
        backend_ = *kova_cs::real_backend();
        backend_.put = held_put;
        backend_.notify = reachable_notify;
        cloud_storage_cs_set_backend(&backend_);
        g_snapshot = std::string("\xff\xd8\xff\xe0 event snapshot \xff\xd9", 21);
        kova_ipc_cloud_storage_set_snapshot_cb(snapshot);
    }
    static void TearDownTestSuite() {
        kova_ipc_cloud_storage_uninit();
        cloud_storage_cs_set_backend(nullptr);
        mqc_test_release();
        mqc_set_camera_hooks(nullptr, nullptr);
        release_trust(Trust::kStorageList);
        delete media_;
        delete wall_;
        emu_ = nullptr;
        stop_emulator();
        delete root_;
    }

    // The cloud-storage messages the emulator received, in order.
    static std::vector<std::pair<std::string, cJSON *>> media_log() {
        std::vector<std::pair<std::string, cJSON *>> v;
        cJSON *devs = cJSON_Parse(slurp(emu_->state() + "/devices.json").c_str());
        const cJSON *log = cJSON_GetObjectItem(cJSON_GetObjectItem(devs, emu_->act().dev_id.c_str()), "mediaLog");
        for (const cJSON *e = log ? log->child : nullptr; e; e = e->next)
            v.emplace_back(json_str(e, "a"), cJSON_Duplicate(cJSON_GetObjectItem(e, "params"), 1));
        cJSON_Delete(devs);
        return v;
    }
    static void free_log(std::vector<std::pair<std::string, cJSON *>> &v) {
        for (auto &e : v) cJSON_Delete(e.second);
        v.clear();
    }
    static std::vector<std::string> object_keys(const std::string &type) {
        std::vector<std::string> keys;
        std::istringstream in(emu_->emu("objects"));
        for (std::string line; std::getline(in, line);) {
            cJSON *js = cJSON_Parse(line.c_str());
            if (json_str(js, "content_type") == type || json_str(js, "contentType") == type)
                keys.push_back(json_str(js, "key"));
            cJSON_Delete(js);
        }
        return keys;
    }
    static std::string fetch(const std::string &key, const std::string &out, const std::string &extra = "") {
        emu_->emu("objects --get " + key + " --out " + out + extra);
        return slurp(out);
    }
    static void send(int protocol, const std::string &json) {
        int st = 0;
        const std::string out = emu_->emu("send " + emu_->act().dev_id + " " + std::to_string(protocol) + " '" + json + "'", &st);
        ASSERT_EQ(st, 0) << out;
    }

    // Cloud storage started (once per process) and resumed, the cloud
    // ordering storage all the time, and a group under way.
    static void store_all_the_time() {
        auto &s = kova_cs::st();
        if (!s.inited) {
            const StreamMediaInfo m = media_info();
            CloudStorageCryptoCbs cbs{};
            ASSERT_EQ(kova_ipc_cloud_storage_init(&m, &cbs), 0);
        }
        ASSERT_EQ(kova_ipc_cloud_storage_resume(), 0);
        ASSERT_EQ(emu_->emu("set storeMode '\"alltime\"'"), "");
        send(300, "{\"action\":\"store\",\"storeMode\":\"alltime\"}");
        ASSERT_TRUE(wait_until([&] { return s.storage_type.load() == 0u && s.upload_state.load() == 2u; }, 30000));
    }

    static inline kova_test::TempBoardRoot *root_ = nullptr;
    static inline Emulator *emu_ = nullptr;
    static inline Wall *wall_ = nullptr;
    static inline Media *media_ = nullptr;
    static inline kova_cs::Backend backend_{};
};

// Continuous storage: the cloud hands its key at the first start, slices
// pass the object storage's signature check and give back the ring's frames
// byte for byte; their H.264 decodes cleanly. A tampered signature is
// refused.
TEST_F(CsLive, ContinuousSlicesReachTheObjectStorage) {
    ASSERT_EQ(emu_->emu("set storeMode '\"alltime\"'"), "");
    const StreamMediaInfo m = media_info();
    CloudStorageCryptoCbs cbs{};
    ASSERT_EQ(kova_ipc_cloud_storage_init(&m, &cbs), 0);
    ASSERT_TRUE(wait_until([] { return kova_cs::st().upload_state.load() == 2; }, 30000));
    auto log = media_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(json_str(log[0].second, "enKeyMd5"), "0000");
    EXPECT_NE(json_str(log[1].second, "enKeyMd5"), "0000");
    const uint32_t G = static_cast<uint32_t>(cJSON_GetNumberValue(cJSON_GetObjectItem(log[1].second, "startTime")));
    const cJSON *payload = cJSON_GetObjectItem(log[1].second, "payloadInfo");
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(payload, "vWide")), 160.0);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(payload, "aType")), "101");
    free_log(log);

    // The cloud sets the station's clock from its answers: the device clock
    // is set from it again, and frames come as a camera's do, no faster
    // than that clock runs.
    wall_->set_device();
    Feeder f(*media_, *wall_, 10);
    f.drive_sdk_clock = false;
    f.pace_sdk_clock = true;
    const uint64_t g_ms = uint64_t{G} * 1000;
    f.restart_at(g_ms + 50);
    ASSERT_TRUE(f.feed_until(g_ms + 22000));
    std::vector<std::string> keys;
    ASSERT_TRUE(wait_until([&] {
        keys = object_keys("media/av");
        return keys.size() >= 2;
    }));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], "/media/" + kova_cs::slice_name(G, 0));
    EXPECT_EQ(keys[1], "/media/" + kova_cs::slice_name(G, 10));
    std::string files;
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string p = emu_->dir() + "/s" + std::to_string(i) + ".media";
        fetch(keys[i], p);
        files += " " + p;
    }
    int st = 0;
    const std::string rec = emu_->dir() + "/out.records", h264 = emu_->dir() + "/out.h264";
    std::string out = run("KOVA_SOURCE_DIR=" + kSrc + " " + kPy + " -B " + kSrc + "/tests/ipc_cs/slice_peer.py " +
                              emu_->state() + " " + emu_->act().dev_id + " " + rec + " " + h264 + files,
                          &st);
    ASSERT_EQ(st, 0) << out;
    // Every record is the ring's frame; nothing is missing in between.
    std::map<uint64_t, const Frame *> video, audio;
    for (const Frame &x : f.fed_video) video[x.ts_ms] = &x;
    for (const Frame &x : f.fed_audio) audio[x.ts_ms] = &x;
    const std::string all = slurp(rec);
    size_t at = 0, nv = 0, na = 0;
    uint64_t last_audio = 0;
    while (at < all.size()) {
        const size_t nl = all.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        unsigned type = 0;
        unsigned long long ts = 0, pts = 0, len = 0;
        ASSERT_EQ(std::sscanf(all.substr(at, nl - at).c_str(), "%u %llu %llu %llu", &type, &ts, &pts, &len), 4);
        const std::string body = all.substr(nl + 1, len);
        at = nl + 1 + len;
        auto &mp = type == 3 ? audio : video;
        auto it = mp.find(ts);
        ASSERT_NE(it, mp.end()) << ts;
        EXPECT_EQ(it->second->type, type);
        EXPECT_TRUE(it->second->bytes == body) << "frame at " << ts;
        EXPECT_EQ(pts, ts * 1000);
        if (type == 3) {
            if (na++ > 0) {
                EXPECT_EQ(ts, last_audio + 40);
            }
            last_audio = ts;
        } else {
            ++nv;
        }
    }
    EXPECT_EQ(nv, 200u);
    EXPECT_EQ(na, 500u);
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i " + h264 + " -f null - ", &st), "");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " + h264),
              "200\n");

    // The station's own slice tool, given the key, writes the same H.264.
    cJSON *devs = cJSON_Parse(slurp(emu_->state() + "/devices.json").c_str());
    const std::string key =
        json_str(cJSON_GetObjectItem(devs, emu_->act().dev_id.c_str()), "mediaKey");
    cJSON_Delete(devs);
    const std::string dumped = emu_->dir() + "/dump.h264";
    out = run(kPy + " -B " + kSrc + "/tools/media_dump/media_dump.py --key " + key + " --h264 " + dumped + files, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(slurp(dumped) == slurp(h264));
    out = run(kPy + " -B " + kSrc + "/tools/media_dump/media_dump.py --key 0000000000000000 " + files, &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("does not decrypt"), std::string::npos) << out;

    // The same PUT with a wrong secret is refused by the object storage.
    cloud_storage_cfg bad;
    {
        std::lock_guard<std::mutex> lk(kova_cs::st().upload_lock);
        bad = kova_cs::st().cfg;
    }
    bad.sk[0] = bad.sk[0] == 'a' ? 'b' : 'a';
    EXPECT_NE(cloud_put_data_to_file(&bad, "https", CLOUD_PATH_MEDIA, "tampered.media", "media/av",
                                     reinterpret_cast<const uint8_t *>("x"), 1),
              0);
    EXPECT_EQ(emu_->emu("objects").find("tampered"), std::string::npos);
}

// Orders through mosquitto: an order end stops storing; the old mode again
// reads the configuration and stores again. Then event storage: a 307
// "pic_v" opens an event whose picture decrypts to the snapshot, whose
// report carries the trigger's ext, and whose group starts about 2 s before
// it; the handler returns while the picture's PUT is still held.
TEST_F(CsLive, OrdersAndEventsThroughMosquitto) {
    auto &s = kova_cs::st();
    if (!s.inited) {
        ASSERT_EQ(emu_->emu("set storeMode '\"alltime\"'"), "");
        const StreamMediaInfo m = media_info();
        CloudStorageCryptoCbs cbs{};
        ASSERT_EQ(kova_ipc_cloud_storage_init(&m, &cbs), 0);
        ASSERT_TRUE(wait_until([&] { return s.upload_state.load() == 2; }, 30000));
    }
    // The cloud answers without an order once it has ended.
    ASSERT_EQ(emu_->emu("set storeMode '\"none\"'"), "");
    send(300, "{\"action\":\"abort\"}");
    ASSERT_TRUE(wait_until([&] { return s.storage_type.load() == 2u; }));
    ASSERT_TRUE(wait_until([&] { return s.upload_state.load() == 4u; }));
    ASSERT_EQ(emu_->emu("set storeMode '\"event\"'"), "");
    send(300, "{\"action\":\"store\",\"storeMode\":\"event\"}");
    ASSERT_TRUE(wait_until([&] { return s.storage_type.load() == 1u; }));

    // Frames flow while no event is open: nothing is read.
    Feeder f(*media_, *wall_, 10);
    // Frames as a camera's, on the station's clock (as above).
    wall_->set_device();
    f.drive_sdk_clock = false;
    f.pace_sdk_clock = true;
    const uint64_t w0 = (uint64_t{uni_time_get_posix()} + 1) * 1000;
    f.restart_at(w0 + 50);
    f.align_to_key();
    ASSERT_TRUE(f.feed_until(w0 + 5000, false));
    auto log = media_log();
    const size_t before = log.size();
    free_log(log);

    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_hold = true;
    }
    // The camera goes on while the order travels and is taken up, as a
    // camera does: the recording reaches back from the newest frame, and on
    // a loaded machine the order may take seconds to arrive.
    Camera camera(f, [] {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_held > 0;
    });
    kova_ipc_set_cloud_storage_event_cb(counting_trigger);
    const int triggers = g_triggers;
    send(307, "{\"action\":\"pic_v\",\"duration\":6,\"ext\":{\"id\":\"e-1\",\"n\":[1,2]}}");
    // The picture's PUT is held, and the MQTT thread is free for the next
    // message: a second trigger is taken in meanwhile.
    {
        std::unique_lock<std::mutex> lk(g_mu);
        ASSERT_TRUE(g_cv.wait_for(lk, std::chrono::seconds(30), [] { return g_held == 1; }));
    }
    // The event was opened before its picture was sent: the camera's
    // frames reach past its start.
    ASSERT_TRUE(camera.done());
    send(307, "{\"action\":\"bogus\",\"duration\":6,\"ext\":{}}");
    ASSERT_TRUE(wait_until([&] { return g_triggers == triggers + 2; }));
    {
        std::lock_guard<std::mutex> lk(g_mu);
        EXPECT_EQ(g_held, 1);
        g_hold = false;
    }
    g_cv.notify_all();
    const uint32_t t_event = static_cast<uint32_t>(w0 / 1000) + 5;

    // The event runs over 6 s of frame time; the group ends with it.
    // Frames go on until the event has passed (its start is the station's
    // clock when the trigger's work ran, later on a loaded machine).
    f.restart_at(f.vnext());
    f.soft = true;
    for (uint64_t until = w0 + 16000; s.upload_state.load() != 4u && until <= w0 + 60000; until += 1000) {
        ASSERT_TRUE(f.feed_until(until));
        wait_until([&] { return s.upload_state.load() == 4u; }, 200);
    }
    ASSERT_EQ(s.upload_state.load(), 4u);
    // The stop message follows the state change.
    std::vector<cJSON *> starts, reports, stops;
    wait_until([&] {
        free_log(log);
        log = media_log();
        size_t n = 0;
        for (size_t i = before; i < log.size(); ++i)
            n += log[i].first == "kova.device.ipc.media.storage.notify.upload.stop";
        return n > 0;
    });
    for (size_t i = before; i < log.size(); ++i) {
        if (log[i].first == "kova.device.ipc.media.storage.notify.upload.start") starts.push_back(log[i].second);
        if (log[i].first == "kova.device.ipc.media.storage.report.event") reports.push_back(log[i].second);
        if (log[i].first == "kova.device.ipc.media.storage.notify.upload.stop") stops.push_back(log[i].second);
    }
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(stops.size(), 1u);
    const double start = cJSON_GetNumberValue(cJSON_GetObjectItem(starts[0], "startTime"));
    const double ev_start = cJSON_GetNumberValue(cJSON_GetObjectItem(reports[0], "startTime"));
    // The group reaches back at most 2 s (20 frames, back to a key frame)
    // before the event's start, the station's clock when it was taken up.
    EXPECT_GE(ev_start, t_event - 1);
    EXPECT_LE(start, ev_start);
    EXPECT_GE(start, ev_start - 3);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(reports[0], "endTime")), ev_start + 6);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(reports[0], "eventType")), 2.0);
    const cJSON *src = cJSON_GetObjectItem(reports[0], "sourceId");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(src, "id")), "e-1");
    free_log(log);

    // The event's picture under the media path, as the snapshot.
    std::vector<std::string> pics;
    ASSERT_TRUE(wait_until([&] {
        pics = object_keys("media/jpeg");
        return !pics.empty();
    }));
    EXPECT_EQ(pics[0], "/media/" + std::to_string(static_cast<uint32_t>(ev_start)) + ".jpg");
    EXPECT_TRUE(fetch(pics[0], emu_->dir() + "/pic.jpg", " --decrypt " + emu_->act().dev_id) == g_snapshot);
    kova_ipc_set_cloud_storage_event_cb(kova_cs::iot_event_trigger_callback);
}

// The cloud's API out of reach while a group ends: the stop reaches the
// cloud once it answers again, with the group's start.
TEST_F(CsLive, AStopSentIntoAnOutageReachesTheCloudLater) {
    auto &s = kova_cs::st();
    ASSERT_NO_FATAL_FAILURE(store_all_the_time());
    auto log = media_log();
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log.back().first, "kova.device.ipc.media.storage.notify.upload.start");
    const double G = cJSON_GetNumberValue(cJSON_GetObjectItem(log.back().second, "startTime"));
    const size_t before = log.size();
    free_log(log);
    g_api_down = true;
    ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
    ASSERT_TRUE(wait_until([] { return kova_ipc_cloud_storage_recording() == 0; }));
    // tried while nothing answers
    uni_system_sleep(1500);
    {
        auto heard = media_log();
        EXPECT_EQ(heard.size(), before) << "heard while down";
        free_log(heard);
    }
    g_api_down = false;
    wall_->skip_monotonic_ms(60000);  // the next try is due
    bool stopped = false;
    ASSERT_TRUE(wait_until([&] {
        auto l = media_log();
        for (size_t i = before; i < l.size(); ++i)
            stopped = stopped || (l[i].first == "kova.device.ipc.media.storage.notify.upload.stop" &&
                                  cJSON_GetNumberValue(cJSON_GetObjectItem(l[i].second, "startTime")) == G);
        free_log(l);
        return stopped;
    }, 30000)) << "the stop of group " << G;
    EXPECT_TRUE(wait_until([&] { return s.upload_state.load() == 4u; })) << "every group started is stopped";
}

// The cloud refuses a group start for good (its answer calls the request
// malformed): the group is given up at once, as an error record, and the
// next group's start, once its wait is over, is taken; the cloud hears no
// stop of the group it refused.
TEST_F(CsLive, AStartTheCloudRefusesForGoodIsGivenUpAndTheNextIsTaken) {
    auto &s = kova_cs::st();
    ASSERT_NO_FATAL_FAILURE(store_all_the_time());
    ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
    ASSERT_TRUE(wait_until([&] { return s.upload_state.load() == 4u; }, 30000)) << "the running group stopped";
    auto log = media_log();
    const size_t before = log.size();
    free_log(log);
    uint8_t errors[4096];
    cloud_storage_cs_error_records(errors, sizeof errors);
    int st = 0;
    const std::string out =
        emu_->emu("answer kova.device.ipc.media.storage.notify.upload.start --error PARAM_ILLEGAL --times 1", &st);
    ASSERT_EQ(st, 0) << out;
    ASSERT_EQ(kova_ipc_cloud_storage_resume(), 0);
    size_t given_up = 0;
    ASSERT_TRUE(wait_until([&] {
        const size_t n = cloud_storage_cs_error_records(errors, sizeof errors);
        given_up += static_cast<size_t>(std::count(errors, errors + n, uint8_t{66}));
        return given_up > 0;
    }, 30000)) << "the refused group given up";
    wall_->skip_monotonic_ms(6000);  // the next start's wait is over
    std::vector<double> starts;
    ASSERT_TRUE(wait_until([&] {
        auto l = media_log();
        starts.clear();
        for (size_t i = before; i < l.size(); ++i)
            if (l[i].first == "kova.device.ipc.media.storage.notify.upload.start")
                starts.push_back(cJSON_GetNumberValue(cJSON_GetObjectItem(l[i].second, "startTime")));
        free_log(l);
        return !starts.empty();
    }, 30000)) << "the next group's start taken";
    EXPECT_EQ(given_up, 1u);
    ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
    std::vector<double> stops;
    ASSERT_TRUE(wait_until([&] {
        auto l = media_log();
        stops.clear();
        for (size_t i = before; i < l.size(); ++i)
            if (l[i].first == "kova.device.ipc.media.storage.notify.upload.stop")
                stops.push_back(cJSON_GetNumberValue(cJSON_GetObjectItem(l[i].second, "startTime")));
        free_log(l);
        return !stops.empty();
    }, 30000)) << "the group taken is stopped";
    EXPECT_EQ(stops, std::vector<double>(starts.begin(), starts.begin() + 1)) << "a stop only for the group taken";
}

}  // namespace
