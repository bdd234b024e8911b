// The video message and the streaming-gateway client over the real MQTT
// layer and the cloud emulator's mosquitto: a gateway request arriving as
// protocol 312, doorbell answers as protocol 308 (and the "accept" echo the
// cloud sees), and a video message that reaches the cloud's object storage
// with DP 185 naming it and its key.
#include "cloud_emu_fixture.h"
#include "cloud_storage.h"
#include "cloud_storage_test_hooks.h"
#include "base64_codec.h"
#include "gw_cntl.h"
#include "kova_encryptor.h"
#include "kova_encryptor_test_hooks.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_ipc_video_msg.h"
#include "kova_ring_buffer.h"
#include "kova_tls.h"
#include "kv_storage.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "ring_buffer_test_hooks.h"
#include "smart_frame.h"
#include "test_board.h"
#include "test_media.h"
#include "tstreamer.h"
#include "tstreamer_test_hooks.h"
#include "uni_log.h"
#include "uni_time.h"
#include "ws_db.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <ctime>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace cloud_emu_test;

// The uuid and auth key under which start_emulator sets up this suite's device.
const char kUuid[] = "kova-gwlive-uuid-49";
const char kAuth[] = "authkeygwlive049";
const uint8_t kDbKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The schema declares one data point, 185, as raw; dp185() below undoes the base64 in which the
// cloud receives it.
const char kSchema[] = "[{\"id\":185,\"mode\":\"rw\",\"type\":\"raw\"}]";
// Sixteen characters, written to the store with the terminator and also passed to the gateway
// script, so both ends work with one key.
const char kMediaKey[] = "livemediakey0049";
// The gateway is started with this session id and the request carries the same one, so the two
// must stay equal.
const char kSession[] = "fedcba9876543210fedcba9876543210";

// Guards g_door, which the doorbell handler fills while the test polls it.
std::mutex g_door_lock;
std::vector<std::string> g_door;

// Copies the text into a string during the call, so nothing depends on how long the caller keeps
// the pointer.
void on_door(const char *action) {
    std::lock_guard<std::mutex> lk(g_door_lock);
    g_door.push_back(action);
}

// Counts stream starts for the whole process and is not reset between tests, so the check on it is
// "at least one".
std::atomic<int> g_started{0};
int on_event(int event, void *) {
    if (event == TSTREAMER_EVENT_STREAM_START) ++g_started;
    return 0;
}

// Describes channel 0 (video) and channel 9 (audio), the two for which SetUp makes ring buffers.
// 320x240 at 25 fps is what make_h264 encodes, and the checks on the uploaded video expect that
// size.
StreamMediaInfo media_info() {
    StreamMediaInfo m{};
    m.channel_enable[0] = m.channel_enable[9] = 1;
    m.video_fps[0] = 25;
    m.video_bitrate[0] = 1024;
    m.video_width[0] = 320;
    m.video_height[0] = 240;
    m.video_codec[0] = MEDIA_VIDEO_CODEC_H264;
    m.audio_codec[9] = MEDIA_AUDIO_CODEC_PCM;
    m.audio_sample[9] = 8000;
    m.audio_databits[9] = 16;
    return m;
}

// DP 185 values as the cloud received them.
std::vector<std::string> dp185(const std::string &watch_out) {
    std::vector<std::string> v;
    std::istringstream in(watch_out);
    for (std::string line; std::getline(in, line);) {
        // A line that is not JSON parses to null, and cJSON's lookups pass null on; the protocol
        // then reads as NaN, which never equals 4, so the line is skipped.
        cJSON *js = cJSON_Parse(line.c_str());
        cJSON *m = cJSON_GetObjectItem(js, "message");
        if (cJSON_GetNumberValue(cJSON_GetObjectItem(m, "protocol")) == 4) {
            cJSON *dps = cJSON_GetObjectItem(cJSON_GetObjectItem(m, "data"), "dps");
            cJSON *d = cJSON_GetObjectItem(dps, "185");
            if (cJSON_IsString(d)) {
                // Base64 yields three bytes for every four characters, so the text length plus 4
                // always holds the result: 8 characters give a 12-byte buffer for at most 6 bytes.
                std::string raw(std::strlen(d->valuestring) + 4, '\0');
                int n = uni_base64_decode(d->valuestring, reinterpret_cast<uint8_t *>(raw.data()));
                // A failed decode still adds an empty entry, so the number of entries counts the
                // reports received, not the readable ones.
                raw.resize(n > 0 ? n : 0);
                v.push_back(raw);
            }
        }
        cJSON_Delete(js);
    }
    return v;
}

// The emulator, activation, MQTT session and encoded clip are costly, so the suite builds them
// once. Each test gets fresh ring buffers and its own writer thread, so no test reads frames left
// by the one before.
class GwLive : public ::testing::Test {
protected:
    // An ASSERT inside a helper returns only from that helper, so HasFatalFailure is checked after
    // each one; without it, setup would carry on over a broken step.
    static void SetUpTestSuite() {
        if (getenv("GW_LOG")) uni_log_init(5, 1024, [](const char *l) { fprintf(stderr, "%s", l); });
        root_ = new kova_test::TempBoardRoot();
        ASSERT_TRUE(start_emulator(kUuid, kAuth, "gwlive"));
        emu_ = g_emu;
        // Notifications may carry pictures, audio and media.
        emu_->emu("set detectMsgType 7");
        open_store(*root_, kDbKey);
        if (::testing::Test::HasFatalFailure()) return;
        // 17 is the 16 key characters plus the terminator. The store must already be open, and the
        // encryptor is reset only after the key is in place.
        ASSERT_EQ(kvs_write(ENC_KEY_RECORD, reinterpret_cast<const uint8_t *>(kMediaKey), 17), 0);
        encryptor_test_reset();
        bind_station(Trust::kStorageList, api_url());
        if (::testing::Test::HasFatalFailure()) return;
        bind_schema(kSchema);
        if (::testing::Test::HasFatalFailure()) return;
        uni_time_set_posix(static_cast<uint32_t>(::time(nullptr)), 1);
        // The watch starts before the device goes online, so that early messages are in its output
        // too.
        watch_ = new Watch(emu_->act().dev_id);
        ASSERT_TRUE(watch_->ok());
        mqc_set_camera_hooks(nullptr, iot_register_extra_mqt_cb);
        go_online_mqtt();
        if (::testing::Test::HasFatalFailure()) return;
        // 100 frames are four seconds of video; the writer loops over them for as long as a test
        // runs.
        h264_ = new std::vector<gw_test::Frame>(gw_test::make_h264(root_->dir(), 100));
    }
    // Undoes the setup from the outside in: the MQTT client goes before the emulator it talks to,
    // and the board directory goes last. emu_ only borrows g_emu, so it is cleared here and not
    // deleted.
    static void TearDownTestSuite() {
        mqc_set_camera_hooks(nullptr, nullptr);
        mqc_test_release();
        release_trust(Trust::kStorageList);
        delete watch_;
        emu_ = nullptr;
        stop_emulator();
        delete h264_;
        delete root_;
    }
    void SetUp() override {
        ring_buffer_test_reset();
        ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 4, nullptr), 0);
        ASSERT_EQ(kova_ipc_ring_buffer_init(9, 128, 25, 4, nullptr), 0);
        writer_ = std::make_unique<gw_test::Writer>(*h264_, std::vector<uint32_t>{0}, true);
        // More than 30 frames means the key frames at 0 and 25 have both been appended, so a
        // reader finds a key frame to start from. At 40 ms a frame this takes a little over a
        // second.
        ASSERT_TRUE(wait_until([&] { return writer_->appended() > 30; }, 5000));
    }
    // The readers of the ring buffers stop before the writer does. The video message is shut down
    // after every test, including the gateway test, which never starts it.
    void TearDown() override {
        kova_ipc_video_msg_uninit();
        tstreamer_test_shutdown();
        writer_.reset();
    }
    // The JSON is placed between single quotes in the emulator command, so it must not contain one
    // itself. A failed send is recorded but does not end the test.
    static std::string send(int protocol, const std::string &json) {
        int st = 0;
        std::string out = emu_->emu("send " + emu_->act().dev_id + " " + std::to_string(protocol) + " '" + json + "'",
                                    &st);
        EXPECT_EQ(st, 0) << out;
        return out;
    }

    static inline kova_test::TempBoardRoot *root_ = nullptr;
    static inline Emulator *emu_ = nullptr;
    static inline Watch *watch_ = nullptr;
    static inline std::vector<gw_test::Frame> *h264_ = nullptr;
    std::unique_ptr<gw_test::Writer> writer_;
};

// The request travels through the cloud to the device, which then connects to the Python gateway;
// the verdict comes from the gateway's exit code and report as well as from the client's start
// event.
TEST_F(GwLive, GatewayRequestedOverProtocol312Streams) {
    const Activation &a = emu_->act();
    TStreamerOps *ops = GetTStreamerInstance();
    ASSERT_NE(ops, nullptr);
    StreamMediaInfo m = media_info();
    ops->SetMediaSetting(&m);
    ops->RegisterCallBack(on_event, nullptr);
    const std::string dir = root_->dir() + "/gw312";
    run("mkdir -p " + dir);
    gw_test::Child gw({"/usr/bin/python3", std::string(KOVA_SOURCE_DIR) + "/tests/ipc_gw/gw_test_server.py",
                       "--script", "stream", "--frames", "50", "--local-key", a.local_key, "--media-key", kMediaKey,
                       "--username", "u49", "--password", "p49", "--session", kSession, "--dev-id", a.dev_id,
                       "--report", dir + "/report.json", "--h264", dir + "/out.h264"},
                      dir + "/gw.log");
    int port = 0;
    // The gateway logs its port once it listens. The wait result is not used because port stays 0
    // on a timeout and the assertion below catches that.
    wait_until(
        [&] { return std::sscanf(slurp(dir + "/gw.log").c_str(), "listening %d", &port) == 1; },
        10000);
    ASSERT_GT(port, 0);
    char req[512];
    // streamType is a bit mask: 3 asks for audio (1) and the main video (2).
    std::snprintf(req, sizeof req,
                  "{\"header\":{\"sessionId\":\"%s\",\"moto_id\":\"gw-49\"},\"msg\":{\"mode\":\"wg\",\"host\":"
                  "\"127.0.0.1\",\"port\":%d,\"username\":\"u49\",\"password\":\"p49\",\"streamType\":3}}",
                  kSession, port);
    send(312, req);
    EXPECT_EQ(gw.wait(60000), 0) << slurp(dir + "/gw.log");
    cJSON *r = cJSON_Parse(slurp(dir + "/report.json").c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(r, "ok")));
    EXPECT_GE(cJSON_GetObjectItem(r, "frames")->valuedouble, 50);
    cJSON_Delete(r);
    EXPECT_GE(g_started.load(), 1);
    int st = 0;
    // With "-v error" ffmpeg prints nothing but errors, so empty output together with status 0
    // means the received video decodes.
    EXPECT_EQ(run("ffmpeg -v error -i " + dir + "/out.h264 -f null -", &st), "");
    EXPECT_EQ(st, 0);
}

TEST_F(GwLive, DoorbellAnswersReachTheApplicationAndAcceptIsEchoed) {
    // The handler is global state, so it is set back to null at the end of the test.
    kova_ipc_set_app_doorbell_handler(on_door);
    StreamMediaInfo m = media_info();
    ASSERT_EQ(kova_ipc_video_msg_init(&m, VIDEO_MSG_VIDEO_AUDIO, 2), 0);
    send(308, R"({"type":"ac_doorbell","data":{"event":"accept_call","who":"phone"}})");
    send(308, R"({"type":"ac_doorbell","data":{"event":"reject"}})");
    ASSERT_TRUE(wait_until(
        [] {
            std::lock_guard<std::mutex> lk(g_door_lock);
            return g_door.size() >= 2;
        },
        30000));
    {
        std::lock_guard<std::mutex> lk(g_door_lock);
        // Comparing the whole list checks the order and also that neither answer was delivered
        // twice so far.
        EXPECT_EQ(g_door, (std::vector<std::string>{"accept_call", "reject"}));
    }
    // The cloud sees the accepted one's data come back as protocol 308, once.
    bool echoed = wait_until(
        [] {
            for (const std::string &msg : watch_->messages())
                if (msg.find("\"protocol\":308") != std::string::npos && msg.find("accept_call") != std::string::npos)
                    return true;
            return false;
        },
        30000);
    EXPECT_TRUE(echoed) << slurp(emu_->dir() + "/watch.out");
    // This count looks at the protocol alone, so an echo of the rejected call would raise it to 2.
    int n = 0;
    for (const std::string &msg : watch_->messages()) n += msg.find("\"protocol\":308") != std::string::npos;
    EXPECT_EQ(n, 1);
    kova_ipc_set_app_doorbell_handler(nullptr);
}

TEST_F(GwLive, VideoMessageReachesObjectStorageAndDecryptsWithTheKeyOfDp185) {
    StreamMediaInfo m = media_info();
    ASSERT_EQ(kova_ipc_video_msg_init(&m, VIDEO_MSG_VIDEO_AUDIO, 2), 0);
    // The watch output grows over the whole suite, so a new report shows only as a count above
    // this one.
    const size_t before = dp185(slurp(emu_->dir() + "/watch.out")).size();
    const std::string pic("\xff\xd8\xff\xe0 door picture \xff\xd9", 19);
    ASSERT_EQ(kova_ipc_leave_video_msg(reinterpret_cast<const uint8_t *>(pic.data()), pic.size()), 0);
    std::vector<std::string> dps;
    ASSERT_TRUE(wait_until(
        [&] {
            dps = dp185(slurp(emu_->dir() + "/watch.out"));
            return dps.size() > before;
        },
        60000));
    cJSON *js = cJSON_Parse(dps.back().c_str());
    ASSERT_TRUE(cJSON_IsObject(js)) << dps.back();
    EXPECT_EQ(json_str(js, "cmd"), "ipc_leave_msg") << dps.back();
    cJSON *files = cJSON_GetObjectItem(js, "files");
    // Each entry is an array with the path first and the key second. The entry whose path contains
    // ".media" is the recording; the other one is not examined further.
    ASSERT_EQ(cJSON_GetArraySize(files), 2) << dps.back();
    std::string media_path, media_key;
    for (int i = 0; i < 2; ++i) {
        cJSON *f = cJSON_GetArrayItem(files, i);
        std::string path = cJSON_GetStringValue(cJSON_GetArrayItem(f, 0));
        if (path.find(".media") != std::string::npos) {
            media_path = path;
            media_key = cJSON_GetStringValue(cJSON_GetArrayItem(f, 1));
        }
    }
    cJSON_Delete(js);
    ASSERT_FALSE(media_path.empty()) << dps.back();
    ASSERT_EQ(media_key.size(), 16u);
    const std::string out = emu_->dir() + "/vmsg.media";
    ::unlink(out.c_str());
    // The object is first asked for without leading slashes, "/a/b.media" as "a/b.media"; if that
    // yields nothing, the next line tries the path exactly as reported.
    emu_->emu("objects --get " + media_path.substr(media_path.find_first_not_of('/')) + " --out " + out);
    if (slurp(out).empty()) emu_->emu("objects --get " + media_path + " --out " + out);
    ASSERT_FALSE(slurp(out).empty()) << emu_->emu("objects");
    int st = 0;
    // The checker receives only the key taken from DP 185, so its success shows that the reported
    // key fits the uploaded object. It also writes the video out for the ffmpeg run below.
    std::string check = run("/usr/bin/python3 " + std::string(KOVA_SOURCE_DIR) +
                                                "/tests/ipc_vmsg/vmsg_check.py " + out + " " + media_key + " --h264 " +
                                                emu_->dir() + "/vmsg.h264",
                                            &st);
    EXPECT_EQ(st, 0) << check;
    EXPECT_NE(check.find("all encrypted records decrypt"), std::string::npos) << check;
    EXPECT_NE(check.find("width=320 height=240"), std::string::npos) << check;
    EXPECT_EQ(run("ffmpeg -v error -i " + emu_->dir() + "/vmsg.h264 -f null -", &st), "");
    EXPECT_EQ(st, 0);
}

}  // namespace
