// Notifications over the real MQTT layer to the cloud emulator's mosquitto:
// the raw DPs 115, 154 and 185 as the cloud sees them, the doorbell's
// protocol-43 announcement before its picture, scripted upload failures,
// the doorbell address served by the emulator's presigned download, and
// presses made while the path to the broker is silent, down or the broker
// is stopped. Presses come the way the host board's talk loop makes them on
// the indoor unit's call (SendImageThread, its snapshot on the board's
// card); the rings and pictures the cloud keeps are counted.
// The station reaches mosquitto through a fault proxy of the test's own.
// Objects go to the emulator's object storage (S3, SigV4 checked there);
// the test fails chosen PUTs before they leave.
#include "app_sdk.h"
#include "app_sdk_test_hooks.h"
#include "cloud_emu_fixture.h"
#include "fault_proxy.h"
#include "mqtt_client_test_hooks.h"
#include "cloud_frame.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "kova_ipc_notify.h"
#include "kova_tls.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "notification.h"
#include "notification_test_hooks.h"
#include "notify_backend.h"
#include "smart_frame.h"
#include "test_board.h"
#include "base64_codec.h"
#include "cloud_storage.h"
#include "cloud_storage_test_hooks.h"
#include "uni_time.h"
#include "uni_time_test_hooks.h"
#include "ws_db.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cloud_emu_test;

const char kUuid[] = "kova-notify-uuid-01";
const char kAuth[] = "authkeynotify001";
const uint8_t kDbKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const char kSchema[] =
    "[{\"id\":115,\"mode\":\"rw\",\"type\":\"raw\"},{\"id\":154,\"mode\":\"rw\",\"type\":\"raw\"},"
    "{\"id\":185,\"mode\":\"rw\",\"type\":\"raw\"}]";

// PUTs fail as scripted before they leave; the others reach the emulator.
// While storage is silent a PUT waits, as for an answer that does not come,
// until it is back (then it goes on) or for the HTTP client's 10 s.
struct Script {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<int> fail;
    int puts = 0;
    bool silent = false;
} g_script;

void storage_silent(bool on) {
    {
        std::lock_guard<std::mutex> lk(g_script.mu);
        g_script.silent = on;
    }
    g_script.cv.notify_all();
}

op_ret scripted_put(notify_storage *st, const char *name, const char *ct, const uint8_t *data, uint32_t size) {
    {
        std::unique_lock<std::mutex> lk(g_script.mu);
        ++g_script.puts;
        if (!g_script.cv.wait_for(lk, std::chrono::seconds(10), [] { return !g_script.silent; })) return -5;
        if (!g_script.fail.empty()) {
            const int r = g_script.fail.front();
            g_script.fail.pop_front();
            if (r != 0) return r;
        }
    }
    return notify_real_backend()->put(st, name, ct, data, size);
}

// DP values as the cloud received them (protocol 4, raw values in Base64).
std::vector<std::pair<int, std::string>> cloud_dps(const std::string &watch_out) {
    std::vector<std::pair<int, std::string>> v;
    std::istringstream in(watch_out);
    for (std::string line; std::getline(in, line);) {
        cJSON *js = cJSON_Parse(line.c_str());
        cJSON *m = cJSON_GetObjectItem(js, "message");
        if (cJSON_GetNumberValue(cJSON_GetObjectItem(m, "protocol")) == 4) {
            cJSON *dps = cJSON_GetObjectItem(cJSON_GetObjectItem(m, "data"), "dps");
            for (cJSON *d = dps ? dps->child : nullptr; d; d = d->next) {
                if (!cJSON_IsString(d)) continue;
                std::string raw(std::strlen(d->valuestring) + 4, '\0');
                const int n = uni_base64_decode(d->valuestring, reinterpret_cast<uint8_t *>(raw.data()));
                raw.resize(n > 0 ? n : 0);
                v.emplace_back(std::atoi(d->string), raw);
            }
        } else if (cJSON_GetNumberValue(cJSON_GetObjectItem(m, "protocol")) == 43) {
            char *t = cJSON_PrintUnformatted(cJSON_GetObjectItem(m, "data"));
            v.emplace_back(43, t ? t : "");
            cJSON_free(t);
        }
        cJSON_Delete(js);
    }
    return v;
}

// Where the station keeps rings not out yet.
constexpr char kHeldRings[] = "/DeviceInfo/kova/held_rings";

class NotifyLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new kova_test::TempBoardRoot();
        ASSERT_TRUE(start_emulator(kUuid, kAuth, "notify"));
        emu_ = g_emu;
        open_store(*root_, kDbKey);
        // The API and broker are trusted through the test cloud's CA; the
        // storage host only through the CA the notification fetches.
        bind_station(Trust::kStorageList, api_url());
        if (::testing::Test::HasFatalFailure()) return;
        // The broker through the proxy; a keep-alive of 10 s, so that a
        // stall outlives it (and the broker's 15 s of patience) quickly.
        const std::string broker = emu_->act().mqtt_url;
        proxy_ = new kova_test::FaultProxy(static_cast<uint16_t>(std::atoi(broker.c_str() + broker.rfind(':') + 1)));
        ASSERT_NE(proxy_->port(), 0);
        set_text(get_gw_cntl()->gw_ai.mq_url, proxy_->address());
        mqc_test_set_keep_alive(kKeepAliveS);
        bind_schema(kSchema);
        if (::testing::Test::HasFatalFailure()) return;
        // The SDK clock as the cloud's answers set it.
        uni_time_set_posix(static_cast<uint32_t>(::time(nullptr)), 1);
        watch_ = new Watch(emu_->act().dev_id);
        ASSERT_TRUE(watch_->ok());
        go_online_mqtt();
        if (::testing::Test::HasFatalFailure()) return;
        const notify_backend *real = notify_real_backend();
        backend_ = *real;
        backend_.put = scripted_put;
        notify_test_set_backend(&backend_);
        kova_ipc_notify_keep_rings(kHeldRings);  // as the station's start does
    }
    static void TearDownTestSuite() {
        kova_ipc_notify_keep_rings(nullptr);
        notify_test_set_backend(nullptr);
        mqc_test_release();
        mqc_test_set_keep_alive(0);
        delete proxy_;
        proxy_ = nullptr;
        release_trust(Trust::kStorageList);
        delete watch_;
        emu_ = nullptr;
        stop_emulator();
        delete root_;
    }
    void SetUp() override {
        notify_test_reset();
        std::lock_guard<std::mutex> lk(g_script.mu);
        g_script.fail.clear();
        g_script.puts = 0;
        g_script.silent = false;
    }
    static std::string fetch(const std::string &key) {
        const std::string out = emu_->dir() + "/fetched";
        ::unlink(out.c_str());
        emu_->emu("objects --get " + key + " --out " + out);
        return slurp(out);
    }
    static std::string storage_ca() { return emu_->state() + "/storage_ca.pem"; }
    // Waits until the cloud has seen n more DPs/announcements than before.
    std::vector<std::pair<int, std::string>> wait_seen(size_t before, size_t n) {
        std::vector<std::pair<int, std::string>> v;
        wait_until([&] {
            v = cloud_dps(slurp(emu_->dir() + "/watch.out"));
            return v.size() >= before + n;
        });
        return std::vector<std::pair<int, std::string>>(v.begin() + std::min(before, v.size()), v.end());
    }
    size_t seen() { return cloud_dps(slurp(emu_->dir() + "/watch.out")).size(); }
    // What the cloud's own listener logged (it outlives the watch).
    static std::vector<std::pair<int, std::string>> served() {
        std::string lines;
        std::istringstream in(slurp(emu_->dir() + "/serve.log"));
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find("device message ");
            if (at != std::string::npos) lines += line.substr(at + std::strlen("device message ")) + "\n";
        }
        return cloud_dps(lines);
    }
    // The doorbell events the cloud keeps for the phone whose file is
    // named by that time.
    static std::vector<std::string> events_of(uint32_t pressed) {
        std::vector<std::string> v;
        std::istringstream in(emu_->emu("events " + emu_->act().dev_id));
        for (std::string line; std::getline(in, line);)
            if (line.find("\"filename\":\"" + std::to_string(pressed) + ".jpeg\"") != std::string::npos) v.push_back(line);
        return v;
    }

    // The doorbell pressed as the talk loop does on the indoor unit's call;
    // the time just before it (its ring carries that second or the next).
    static uint32_t press_bell() {
        const uint32_t t = uni_time_get_posix();
        DoorbellPressed();
        return t;
    }
    // The camera's snapshot, in place at once (renamed in whole).
    static void put_snapshot(const std::string &jpeg) {
        root_->write("/dev/demo_snapshot.part", jpeg);
        std::filesystem::rename(root_->host("/dev/demo_snapshot.part"), root_->host("/dev/demo_snapshot.jpg"));
    }
    static bool snapshot_there() {
        struct stat st;
        return ::stat(root_->host("/dev/demo_snapshot.jpg").c_str(), &st) == 0;
    }
    static std::string jpeg(const std::string &what) { return "\xff\xd8\xff\xe0 " + what + " \xff\xd9"; }
    // The doorbell rings the cloud keeps for this station, oldest first:
    // (time, whole line).
    static std::vector<std::pair<uint32_t, std::string>> rings() {
        std::vector<std::pair<uint32_t, std::string>> v;
        std::istringstream in(emu_->emu("events " + emu_->act().dev_id));
        for (std::string line; std::getline(in, line);) {
            cJSON *js = cJSON_Parse(line.c_str());
            const cJSON *d = cJSON_GetObjectItem(js, "data");
            if (json_str(d, "etype") == "doorbell") v.emplace_back(std::atoi(json_str(d, "time").c_str()), line);
            cJSON_Delete(js);
        }
        return v;
    }
    // The picture the cloud keeps under a ring's time (empty: none).
    static std::string picture_of(uint32_t time) {
        std::string key;
        std::istringstream objs(emu_->emu("objects"));
        for (std::string line; std::getline(objs, line);) {
            cJSON *o = cJSON_Parse(line.c_str());
            const char *k = cJSON_GetStringValue(cJSON_GetObjectItem(o, "key"));
            if (k && std::string(k).find("/" + std::to_string(time) + ".jpeg") != std::string::npos) key = k;
            cJSON_Delete(o);
        }
        return key.empty() ? std::string() : fetch(key);
    }
    // The picture address (DP 154) of a ring's time reached the cloud.
    static bool address_of(uint32_t time) { return addresses_of(time) > 0; }
    // How many times it reached the cloud.
    static size_t addresses_of(uint32_t time) {
        size_t n = 0;
        for (const auto &dp : served())
            if (dp.first == 154 && dp.second.find("/" + std::to_string(time) + ".jpeg?") != std::string::npos) ++n;
        return n;
    }
    // The last picture address (DP 154) of a ring's time that reached the
    // cloud (empty: none).
    static std::string last_address_of(uint32_t time) {
        std::string url;
        for (const auto &dp : served())
            if (dp.first == 154 && dp.second.find("/" + std::to_string(time) + ".jpeg?") != std::string::npos) url = dp.second;
        return url;
    }
    // The phone opens a picture address: the HTTP status and what was served.
    static std::pair<std::string, std::string> open_address(const std::string &url) {
        const size_t host_at = std::strlen("https://"), path_at = url.find('/', host_at);
        const std::string hostport = url.substr(host_at, path_at - host_at);
        const std::string host = hostport.substr(0, hostport.find(':'));
        const std::string port = hostport.substr(hostport.find(':') + 1);
        const std::string body = emu_->dir() + "/opened";
        ::unlink(body.c_str());
        const std::string code = run("curl -s -o " + body + " -w '%{http_code}' --cacert " + storage_ca() +
                                     " --resolve " + host + ":" + port + ":127.0.0.1 '" + url + "'");
        return {code, slurp(body)};
    }
    // Nothing of the presses is left to send.
    // Every connection to the broker refused until the station sees the
    // link down; it reconnects within seconds of the link's return.
    static void start_outage() {
        ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
        mqtt_test_set_backoff_divisor(4);
        proxy_->refuse();
        ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() != 1; }, 30000)) << "the station saw the outage";
    }
    static bool settled() { return !DoorbellPressRunning() && notify_test_held_count() == 0; }

    static constexpr uint16_t kKeepAliveS = 10;
    static inline kova_test::TempBoardRoot *root_ = nullptr;
    static inline kova_test::FaultProxy *proxy_ = nullptr;
    static inline Emulator *emu_ = nullptr;
    static inline Watch *watch_ = nullptr;
    static inline notify_backend backend_{};
    const std::string pic_ = std::string("\xff\xd8\xff\xe0 picture \xff\xd9", 14);
    const uint8_t *pic() const { return reinterpret_cast<const uint8_t *>(pic_.data()); }
};

// Motion: one failed PUT then a stored one; DP 115 lists the object and the
// key under which it was stored.
TEST_F(NotifyLive, MotionReachesTheCloudAsDp115) {
    const size_t before = seen();
    g_script.fail = {-5};
    ASSERT_EQ(kova_ipc_notify_motion_detect(pic(), pic_.size(), 1), 0);
    const auto got = wait_seen(before, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 115);
    cJSON *js = cJSON_Parse(got[0].second.c_str());
    ASSERT_TRUE(cJSON_IsObject(js)) << got[0].second;
    const cJSON *file = cJSON_GetArrayItem(cJSON_GetObjectItem(js, "files"), 0);
    const std::string path = cJSON_GetStringValue(cJSON_GetArrayItem(file, 0));
    const std::string key = cJSON_GetStringValue(cJSON_GetArrayItem(file, 1));
    cJSON_Delete(js);
    EXPECT_EQ(g_script.puts, 2);
    EXPECT_EQ(path.rfind("/detect/", 0), 0u) << path;
    // The stored object is the encrypted picture; the DP's key opens it.
    const std::string enc = emu_->dir() + "/motion.enc", plain = emu_->dir() + "/motion.jpeg";
    {
        std::ofstream f(enc, std::ios::binary);
        f << fetch(path);
    }
    const std::string out = run("/usr/bin/python3 -B -c \"import sys\nsys.path.insert(0,'" + kSrc +
                                "/tools/cloud')\nfrom cloudemu.objstore import decrypt_picture\n"
                                "open(sys.argv[3],'wb').write(decrypt_picture(open(sys.argv[1],'rb').read(),sys.argv[2]))\" " +
                                enc + " " + key + " " + plain);
    EXPECT_TRUE(slurp(plain) == pic_) << out;
    EXPECT_FALSE(slurp(enc).find("picture") != std::string::npos);
}

// Doorbell: protocol 43 first, then DP 154 with an address the emulator
// serves; three failed PUTs give the error with the announcement already
// out; kind 1 is the announcement alone.
TEST_F(NotifyLive, DoorbellAnnouncesThenSendsItsAddress) {
    size_t before = seen();
    ASSERT_EQ(kova_ipc_notify_door_bell_press_generic(0, pic(), pic_.size(), 1), 0);
    auto got = wait_seen(before, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 43);
    EXPECT_NE(got[0].second.find("\"etype\":\"doorbell\""), std::string::npos) << got[0].second;
    EXPECT_EQ(got[1].first, 154);
    const std::string url = got[1].second;
    EXPECT_NE(url.find(".s3.localhost:"), std::string::npos) << url;
    EXPECT_NE(url.find("X-Amz-Expires=60"), std::string::npos) << url;
    // The phone opens the address at once: the emulator checks the SigV4
    // query and serves the picture as it was stored (plain).
    const auto opened = open_address(url);
    EXPECT_EQ(opened.first, "200");
    EXPECT_TRUE(opened.second == pic_) << opened.second;
    std::string bad = url;
    bad.insert(bad.find("X-Amz-Signature=") + 16, "0");
    EXPECT_NE(open_address(bad).first, "200");

    before = seen();
    g_script.fail = {-5, -5, -5};
    EXPECT_EQ(kova_ipc_notify_door_bell_press_generic(0, pic(), pic_.size(), 2), OPRT_NOTIFY_PUT_FAILED);
    got = wait_seen(before, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 43);

    before = seen();
    EXPECT_EQ(kova_ipc_notify_door_bell_press_generic(1, nullptr, 0, 0), 0);
    got = wait_seen(before, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 43);
    EXPECT_NE(got[0].second.find("\"etype\":\"ac_doorbell\""), std::string::npos) << got[0].second;
}

// Generic: the first unit failing and the last passing sends DP 185; the
// last failing sends nothing.
TEST_F(NotifyLive, GenericSendsDp185UnlessTheLastUnitFails) {
    NotificationMessage m{};
    m.unit_count = 2;
    m.name = 5;
    std::strcpy(m.type, "image");
    std::strcpy(m.with, "resources");
    m.unit[0] = {pic(), static_cast<uint32_t>(pic_.size()), "", 2};
    m.unit[1] = {pic(), static_cast<uint32_t>(pic_.size()), "", 1};
    size_t before = seen();
    g_script.fail = {-5, -5, -5};
    ASSERT_EQ(kova_ipc_notify_generic(&m), 0);
    auto got = wait_seen(before, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 185);
    EXPECT_NE(got[0].second.find("\"cmd\":\"ipc_leave_msg\""), std::string::npos) << got[0].second;

    before = seen();
    g_script.fail = {0, -5, -5, -5};
    EXPECT_EQ(kova_ipc_notify_generic(&m), OPRT_NOTIFY_PUT_FAILED);
    // A motion notice after it is the next thing the cloud sees.
    ASSERT_EQ(kova_ipc_notify_with_event(pic(), pic_.size(), 1, 9), 0);
    got = wait_seen(before, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].second.find("\"cmd\":\"ipc_human\""), std::string::npos) << got[0].second;
}

std::atomic<int> g_probe{1};  // 1 while no outcome came
void probe_done(op_ret r, void *) { g_probe = r; }

// A QoS-1 message sent into a path that went silent is lost with the
// connection, which is then reset: the station sends it again on its next
// connection, and its completion reports the broker's acknowledgement.
TEST_F(NotifyLive, UnacknowledgedMessageGoesAgainOnTheNextConnection) {
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
    const uint32_t connects = mqtt_test_connects(mqc_test_hand());
    g_probe = 1;
    proxy_->stall();
    ASSERT_EQ(mqc_prot_data_rept(45, "{\"probe\":\"again\"}", 1, 60, probe_done, nullptr), 0);
    proxy_->cut();  // the bytes waiting in the path go with it
    proxy_->pass();
    ASSERT_TRUE(wait_until([] { return g_probe.load() != 1; }, 60000)) << "no outcome";
    EXPECT_EQ(g_probe.load(), 0) << "acknowledged by the broker";
    EXPECT_GT(mqtt_test_connects(mqc_test_hand()), connects) << "on a new connection";
    EXPECT_TRUE(wait_until([] { return slurp(emu_->dir() + "/serve.log").find("\"probe\":\"again\"") != std::string::npos; }))
        << "the cloud has it";
}

// The path to the broker goes silent both ways, without FIN or RST, until
// the broker has dropped the station for its silence; the bell is pressed
// meanwhile. The press is not counted as sent without the broker's
// acknowledgement, and once the path is back the ring reaches the cloud
// with the time it was pressed, followed by its picture's address.
TEST_F(NotifyLive, DoorbellPressedDuringASilentStallArrivesAfterIt) {
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
    const std::string dev = emu_->act().dev_id;
    const std::string dropped = "Client " + dev + " has exceeded timeout";
    const size_t drops_before = count_of(emu_->mosquitto_log(), dropped);
    proxy_->stall();
    const uint32_t pressed = uni_time_get_posix();
    EXPECT_NE(kova_ipc_notify_door_bell_press_generic(0, pic(), pic_.size(), 1), 0) << "not delivered yet";
    EXPECT_TRUE(wait_until([&] { return count_of(emu_->mosquitto_log(), dropped) > drops_before; }, 60000))
        << "the broker dropped the silent station";
    EXPECT_TRUE(events_of(pressed).empty());
    proxy_->pass();
    std::vector<std::string> events;
    ASSERT_TRUE(wait_until([&] {
        events = events_of(pressed);
        return !events.empty() && notify_test_held_count() == 0;
    }, 120000)) << "held: " << notify_test_held_count() << "\n" << emu_->emu("events " + dev);
    EXPECT_NE(events[0].find("\"etype\":\"doorbell\""), std::string::npos) << events[0];
    EXPECT_NE(events[0].find("\"time\":\"" + std::to_string(pressed) + "\""), std::string::npos) << "its own time: " << events[0];
    // Its picture's address went after it, and the press rang once.
    EXPECT_TRUE(wait_until([&] { return address_of(pressed); }, 30000));
    EXPECT_EQ(events_of(pressed).size(), 1u) << emu_->emu("events " + dev);
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
}

// Two calls a few seconds apart, the second while the first press is still
// being sent (it waits for its picture): both ring, in order, each once,
// each with its own picture and the time of its call.
TEST_F(NotifyLive, ASecondPressWhileTheFirstIsSentRingsToo) {
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
    const size_t before = rings().size();
    ::unlink(root_->host("/dev/demo_snapshot.jpg").c_str());
    const uint32_t first = press_bell();
    ASSERT_TRUE(wait_until([] { return DoorbellPressRunning(); }, 10000));
    ASSERT_TRUE(wait_until([&] { return uni_time_get_posix() >= first + 3; }, 10000));
    ASSERT_TRUE(DoorbellPressRunning()) << "the first press is still being sent";
    const uint32_t second = press_bell();
    const std::string pic_a = jpeg("first caller"), pic_b = jpeg("second caller");
    put_snapshot(pic_a);
    // The second call's picture comes once the first press took its own.
    ASSERT_TRUE(wait_until([] { return !snapshot_there(); }, 30000));
    put_snapshot(pic_b);
    ASSERT_TRUE(wait_until([&] { return rings().size() >= before + 2 && settled(); }, 90000))
        << "rings: " << rings().size() - before << " held: " << notify_test_held_count();
    const auto got = rings();
    ASSERT_EQ(got.size(), before + 2) << emu_->emu("events " + emu_->act().dev_id);
    const uint32_t t1 = got[before].first, t2 = got[before + 1].first;
    EXPECT_TRUE(t1 == first || t1 == first + 1) << got[before].second;
    EXPECT_TRUE(t2 == second || t2 == second + 1) << got[before + 1].second;
    EXPECT_TRUE(picture_of(t1) == pic_a);
    EXPECT_TRUE(picture_of(t2) == pic_b);
    EXPECT_TRUE(wait_until([&] { return address_of(t1) && address_of(t2); }, 30000));
}

// The path to the broker is silent for 7 s around a press (less than the
// keep-alive: the connection lives on). The announcement's acknowledgement
// comes 2 s after the press's own wait for it ended: the press rings once,
// with its picture, and its address, published during the silence and
// acknowledged only after it, reaches the cloud once.
TEST_F(NotifyLive, APressDuringASevenSecondStallRingsOnce) {
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
    const uint32_t connects = mqtt_test_connects(mqc_test_hand());
    const size_t before = rings().size();
    const std::string pic = jpeg("stalled caller");
    // The stall begins as the broker has just heard the station (an
    // acknowledged message): its patience, one and a half keep-alives of
    // silence, then outlasts the stall, however long the test took to get
    // here and whenever the station's next ping falls due.
    g_probe = 1;
    ASSERT_EQ(mqc_prot_data_rept(45, "{\"probe\":\"heard\"}", 1, 60, probe_done, nullptr), 0);
    ASSERT_TRUE(wait_until([] { return g_probe.load() != 1; }, 60000)) << "no outcome";
    ASSERT_EQ(g_probe.load(), 0) << "acknowledged by the broker";
    ASSERT_EQ(mqtt_test_connects(mqc_test_hand()), connects) << "no new connection before the stall";
    proxy_->stall();
    const auto stalled = Clock::now();
    const uint32_t pressed = press_bell();
    put_snapshot(pic);  // the camera's answer to the press's order
    // The stall lasts its 7 s (its length, not a wait for an event).
    std::this_thread::sleep_until(stalled + std::chrono::seconds(7));
    proxy_->pass();
    ASSERT_TRUE(wait_until([&] { return rings().size() > before && settled(); }, 90000))
        << "held: " << notify_test_held_count();
    const auto got = rings();
    const uint32_t t = got[before].first;
    EXPECT_TRUE(t == pressed || t == pressed + 1) << got[before].second;
    EXPECT_TRUE(wait_until([&] { return address_of(t); }, 30000));
    EXPECT_EQ(rings().size(), before + 1) << "one ring: " << emu_->emu("events " + emu_->act().dev_id);
    EXPECT_TRUE(picture_of(t) == pic);
    // Nothing of the press is left to send (settled): a message published
    // now reaches the cloud's listener behind anything the press sent.
    ASSERT_EQ(mqc_prot_data_rept(45, "{\"probe\":\"after the stall\"}", 1, 60, nullptr, nullptr), 0);
    EXPECT_TRUE(wait_until([&] { return slurp(emu_->dir() + "/serve.log").find("after the stall") != std::string::npos; }));
    EXPECT_EQ(addresses_of(t), 1u) << "its address published once";
    EXPECT_EQ(mqtt_test_connects(mqc_test_hand()), connects)
        << "the connection lived through the stall; the broker's log:\n" << emu_->mosquitto_log();
}

// The link to the broker is down (every connection reset) and object
// storage fails too while the bell is pressed; 18 s later the link is
// back. The held ring goes as soon as the station is connected again, not
// on its retry timer, with the picture taken at the press and the time of
// the call.
TEST_F(NotifyLive, APressDuringAnOutageRingsWithItsPictureOnceTheLinkIsBack) {
    const size_t before = rings().size();
    const std::string pic = jpeg("caller during the outage");
    start_outage();
    if (HasFatalFailure()) return;
    {
        std::lock_guard<std::mutex> lk(g_script.mu);
        g_script.fail = {-5, -5, -5};
    }
    const uint32_t pressed = press_bell();
    put_snapshot(pic);  // the camera's answer to the press's order
    ASSERT_TRUE(wait_until([] { return notify_test_held_count() == 1 && !DoorbellPressRunning(); }, 60000));
    const auto held_at = Clock::now();
    // The outage lasts its 18 s (its length, not a wait for an event): the
    // held ring's retry timer has begun its fourth pause, 16 s long.
    std::this_thread::sleep_until(held_at + std::chrono::seconds(18));
    EXPECT_EQ(rings().size(), before);
    proxy_->pass();
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
    // The wall clock the cloud stamps what it receives with.
    const double back = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(wait_until([&] { return rings().size() > before && settled(); }, 90000))
        << "held: " << notify_test_held_count();
    mqtt_test_set_backoff_divisor(1);
    const auto got = rings();
    ASSERT_EQ(got.size(), before + 1) << emu_->emu("events " + emu_->act().dev_id);
    // When the cloud received the ring: it does not wait for the end of
    // its retry timer's pause, 8 s or more after the station is back.
    cJSON *ring = cJSON_Parse(got[before].second.c_str());
    const double received = cJSON_GetNumberValue(cJSON_GetObjectItem(ring, "received"));
    cJSON_Delete(ring);
    EXPECT_LT(received - back, 6.0) << "the ring waited for its retry timer: " << got[before].second;
    const uint32_t t = got[before].first;
    EXPECT_TRUE(t == pressed || t == pressed + 1) << "the time of the call: " << got[before].second;
    EXPECT_TRUE(picture_of(t) == pic) << "the picture taken at the press";
    EXPECT_TRUE(wait_until([&] { return address_of(t); }, 30000));
}

// All cloud ports are refused when the bell is pressed, and the station
// restarts (its notifications forgotten in memory) before the link is
// back. Once it is, the press rings once, late but with the time of the
// call, and its own picture follows.
TEST_F(NotifyLive, APressHeldThroughARestartRingsOnceTheLinkIsBack) {
    const size_t before = rings().size();
    const std::string pic = jpeg("caller before the restart");
    start_outage();
    if (HasFatalFailure()) return;
    const uint32_t pressed = press_bell();
    put_snapshot(pic);  // the camera's answer to the press's order
    ASSERT_TRUE(wait_until([] { return notify_test_held_count() == 1 && !DoorbellPressRunning(); }, 60000));
    notify_test_restart();
    EXPECT_EQ(notify_test_held_count(), 0u);
    kova_ipc_notify_keep_rings(kHeldRings);  // the station starting again
    EXPECT_EQ(notify_test_held_count(), 1u) << "the press was kept on storage";
    proxy_->pass();
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
    ASSERT_TRUE(wait_until([&] { return rings().size() > before && settled(); }, 90000))
        << "held: " << notify_test_held_count();
    mqtt_test_set_backoff_divisor(1);
    const auto got = rings();
    ASSERT_EQ(got.size(), before + 1) << "rung once: " << emu_->emu("events " + emu_->act().dev_id);
    const uint32_t t = got[before].first;
    EXPECT_TRUE(t == pressed || t == pressed + 1) << "the time of the call: " << got[before].second;
    EXPECT_TRUE(wait_until([&] { return address_of(t); }, 30000));
    EXPECT_TRUE(picture_of(t) == pic) << "the picture taken at the press";
    // Started once more: nothing is left to ring.
    notify_test_restart();
    kova_ipc_notify_keep_rings(kHeldRings);
    EXPECT_EQ(notify_test_held_count(), 0u);
}

// The bell is pressed while the path to the broker is silent for 1 s, and
// a restart is ordered at once (as the reset, reboot and upgrade paths do
// before they end the process). The restart waits, bounded, until the ring
// and the picture's address are acknowledged; then the station starts
// again from what is on storage: the press rang once, with its own
// picture and one address, and nothing of it rings again.
TEST_F(NotifyLive, APressJustBeforeARestartOrderRingsOnce) {
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
    const uint32_t connects = mqtt_test_connects(mqc_test_hand());
    const size_t before = rings().size();
    const std::string pic = jpeg("caller before the reboot");
    proxy_->stall();
    const auto stalled = Clock::now();
    const uint32_t pressed = press_bell();
    put_snapshot(pic);  // the camera's answer to the press's order
    // The silence lasts its 1 s (its length, not a wait for an event).
    std::thread path([&] {
        std::this_thread::sleep_until(stalled + std::chrono::seconds(1));
        proxy_->pass();
    });
    SdkDoorReportsSettleResetForTest();
    const auto ordered = Clock::now();
    DoorReportsSettleForRestart();
    const auto waited = Clock::now() - ordered;
    path.join();
    EXPECT_LT(waited, std::chrono::seconds(6)) << "bounded";
    EXPECT_TRUE(settled()) << "held: " << notify_test_held_count();
    // The restart: what was in memory is gone; the station starts again.
    notify_test_restart();
    kova_ipc_notify_keep_rings(kHeldRings);
    EXPECT_EQ(notify_test_held_count(), 0u) << "nothing of the press is kept to ring again";
    ASSERT_TRUE(wait_until([&] { return rings().size() > before && settled(); }, 60000));
    // Anything rung again would go at once: a message published now reaches
    // the cloud's listener behind it.
    ASSERT_EQ(mqc_prot_data_rept(45, "{\"probe\":\"after the restart\"}", 1, 60, nullptr, nullptr), 0);
    EXPECT_TRUE(wait_until([&] { return slurp(emu_->dir() + "/serve.log").find("after the restart") != std::string::npos; }));
    const auto got = rings();
    ASSERT_EQ(got.size(), before + 1) << "rung once: " << emu_->emu("events " + emu_->act().dev_id);
    const uint32_t t = got[before].first;
    EXPECT_TRUE(t == pressed || t == pressed + 1) << got[before].second;
    EXPECT_TRUE(picture_of(t) == pic) << "its own picture";
    EXPECT_EQ(addresses_of(t), 1u);
    EXPECT_EQ(mqtt_test_connects(mqc_test_hand()), connects) << "the connection lived through the silence";
}

// The path to the broker goes silent both ways just before a press, and
// stays so (new connections too) for more than the minute a picture
// address is valid: the ring and the address went into the dead
// connection. Once the path is back, the press rings once, and the
// address the phone gets last opens its own picture: the one that went
// into the dead connection is signed anew for the new one, not delivered
// with the minute it was valid for long past.
TEST_F(NotifyLive, APictureAddressThatWentIntoADeadConnectionOpensAfterALongOutage) {
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
    const size_t before = rings().size();
    const std::string pic = jpeg("caller behind a long silence");
    proxy_->stall();
    const auto stalled = Clock::now();
    const uint32_t pressed = press_bell();
    put_snapshot(pic);
    // The press took its picture and sent what it could into the silence.
    ASSERT_TRUE(wait_until([] { return !snapshot_there() && !DoorbellPressRunning(); }, 30000));
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() != 1; }, 30000)) << "the station found the connection dead";
    // The silence lasts longer than the address's minute (its length, not
    // a wait for an event).
    std::this_thread::sleep_until(stalled + std::chrono::seconds(68));
    proxy_->pass();
    ASSERT_TRUE(wait_until([&] { return rings().size() > before && settled() && address_of(rings()[before].first); }, 90000))
        << "held: " << notify_test_held_count();
    const auto got = rings();
    ASSERT_EQ(got.size(), before + 1) << "rung once: " << emu_->emu("events " + emu_->act().dev_id);
    const uint32_t t = got[before].first;
    EXPECT_TRUE(t == pressed || t == pressed + 1) << got[before].second;
    EXPECT_TRUE(picture_of(t) == pic) << "stored";
    const auto opened = open_address(last_address_of(t));
    EXPECT_EQ(opened.first, "200") << "the phone opens the address it got: " << opened.second;
    EXPECT_TRUE(opened.second == pic) << "its own picture";
    EXPECT_LE(addresses_of(t), 2u) << "one address a connection";
}

// A household's power cut with the cloud away: the station started before
// the cloud answered (its clock counts from 1970), the bell is pressed, and
// the power is cut before the cloud is back; the next start counts from
// 1970 again. Once the cloud is back and its time answer follows, the
// press rings once, never with a 1970 time: with the time that start read
// it (after the press, before the cloud's time), and its own picture is
// stored and addressed under that time.
TEST_F(NotifyLive, APressOnAnUnknownClockKeptThroughAPowerCutRingsWithNo1970Time) {
    const size_t before = rings().size();
    const std::string pic = jpeg("caller before the time was known");
    start_outage();
    if (HasFatalFailure()) return;
    // The tests after this one run on the cloud's time, whatever happens here.
    struct ClockBack {
        ~ClockBack() { uni_time_set_posix(static_cast<uint32_t>(::time(nullptr)), 1); }
    } clock_back;
    uni_time_test_as_at_start();
    ASSERT_EQ(uni_time_init(), OPRT_OK);
    const uint32_t wall_pressed = static_cast<uint32_t>(::time(nullptr));
    press_bell();
    put_snapshot(pic);  // the camera's answer to the press's order
    ASSERT_TRUE(wait_until([] { return notify_test_held_count() == 1 && !DoorbellPressRunning(); }, 60000));
    notify_test_restart();  // the power cut
    uni_time_test_as_at_start();
    ASSERT_EQ(uni_time_init(), OPRT_OK);
    const uint32_t wall_started = static_cast<uint32_t>(::time(nullptr));
    kova_ipc_notify_keep_rings(kHeldRings);
    EXPECT_EQ(notify_test_held_count(), 1u) << "the press was kept on storage";
    proxy_->pass();
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
    const uint32_t wall_known = static_cast<uint32_t>(::time(nullptr));
    uni_time_set_posix(wall_known, 1);  // the cloud's time answer, after the broker
    ASSERT_TRUE(wait_until([&] { return rings().size() > before && settled(); }, 90000))
        << "held: " << notify_test_held_count();
    mqtt_test_set_backoff_divisor(1);
    const auto got = rings();
    ASSERT_EQ(got.size(), before + 1) << "rung once: " << emu_->emu("events " + emu_->act().dev_id);
    const uint32_t t = got[before].first;
    // The clock is set in whole seconds: it may read up to a second behind.
    EXPECT_GE(t + 1, wall_pressed) << "no 1970 time, and not before the press: " << got[before].second;
    EXPECT_GE(t + 1, wall_started) << got[before].second;
    EXPECT_LE(t, wall_known) << got[before].second;
    EXPECT_TRUE(wait_until([&] { return address_of(t); }, 30000));
    EXPECT_TRUE(picture_of(t) == pic) << "the picture taken at the press";
    notify_test_restart();
    kova_ipc_notify_keep_rings(kHeldRings);
    EXPECT_EQ(notify_test_held_count(), 0u) << "rung once";
}

// Object storage is silent (no answer to a PUT) while MQTT works; three
// calls come, each with its snapshot. Each press rings within 3 s of its
// call, without waiting for an earlier press's upload; once storage is
// back every picture follows within 15 s, each press's own.
TEST_F(NotifyLive, RingsGoAtOnceWhileStorageIsSilentAndPicturesFollowItsReturn) {
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
    const size_t before = rings().size();
    ::unlink(root_->host("/dev/demo_snapshot.jpg").c_str());
    storage_silent(true);
    auto wall = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
    std::vector<uint32_t> pressed;
    std::vector<double> pressed_at;
    std::vector<std::string> pics;
    for (int i = 0; i < 3; ++i) {
        // Each call in a second of its own.
        if (!pressed.empty()) {
            ASSERT_TRUE(wait_until([&] { return uni_time_get_posix() > pressed.back(); }, 5000));
        }
        pressed_at.push_back(wall());
        pressed.push_back(press_bell());
        pics.push_back(jpeg("silent storage caller " + std::to_string(i)));
        put_snapshot(pics.back());
        ASSERT_TRUE(wait_until([] { return !snapshot_there(); }, 10000)) << "taken by its press";
    }
    ASSERT_TRUE(wait_until([&] { return rings().size() >= before + 3; }, 30000)) << emu_->emu("events " + emu_->act().dev_id);
    auto got = rings();
    ASSERT_EQ(got.size(), before + 3) << emu_->emu("events " + emu_->act().dev_id);
    for (size_t i = 0; i < 3; ++i) {
        const uint32_t t = got[before + i].first;
        EXPECT_TRUE(t == pressed[i] || t == pressed[i] + 1) << "in order, with its own time: " << got[before + i].second;
        cJSON *ring = cJSON_Parse(got[before + i].second.c_str());
        const double received = cJSON_GetNumberValue(cJSON_GetObjectItem(ring, "received"));
        cJSON_Delete(ring);
        EXPECT_LT(received - pressed_at[i], 3.0) << "press " << i << " rang late: " << got[before + i].second;
    }
    const auto back = Clock::now();
    storage_silent(false);
    ASSERT_TRUE(wait_until([&] {
        for (size_t i = 0; i < 3; ++i)
            if (!address_of(got[before + i].first)) return false;
        return true;
    }, 30000));
    EXPECT_LT(Clock::now() - back, std::chrono::seconds(15)) << "the pictures followed storage's return";
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(picture_of(got[before + i].first) == pics[i]) << "press " << i << "'s own picture";
    ASSERT_TRUE(wait_until([&] { return settled(); }, 30000));
    EXPECT_EQ(rings().size(), before + 3) << "each press rang once";
}

// The open connection to the broker goes silent both ways with no FIN (a
// router restart, a NAT that forgot it), new connections pass; two calls
// come 1.5 s apart, their rings written into the dead connection. Each
// rings at the cloud within 20 s of its call, once, in call order, with
// its own picture.
TEST_F(NotifyLive, RingsIntoAConnectionThatDiedSilentlyArriveWithinSecondsInPressOrder) {
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1 && settled(); }, 60000));
    const size_t before = rings().size();
    ::unlink(root_->host("/dev/demo_snapshot.jpg").c_str());
    auto wall = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
    proxy_->hush();
    std::vector<uint32_t> pressed;
    std::vector<double> pressed_at;
    std::vector<std::string> pics;
    for (int i = 0; i < 2; ++i) {
        if (!pressed.empty()) {
            ASSERT_TRUE(wait_until([&] { return wall() >= pressed_at.back() + 1.5 && uni_time_get_posix() > pressed.back(); }, 5000));
        }
        pressed_at.push_back(wall());
        pressed.push_back(press_bell());
        pics.push_back(jpeg("caller into a dead connection " + std::to_string(i)));
        put_snapshot(pics.back());
        ASSERT_TRUE(wait_until([] { return !snapshot_there(); }, 10000)) << "taken by its press";
    }
    ASSERT_TRUE(wait_until([&] { return rings().size() >= before + 2; }, 30000)) << emu_->emu("events " + emu_->act().dev_id);
    const auto got = rings();
    ASSERT_EQ(got.size(), before + 2) << emu_->emu("events " + emu_->act().dev_id);
    for (size_t i = 0; i < 2; ++i) {
        const uint32_t t = got[before + i].first;
        EXPECT_TRUE(t == pressed[i] || t == pressed[i] + 1) << "in order, with its own time: " << got[before + i].second;
        cJSON *ring = cJSON_Parse(got[before + i].second.c_str());
        const double received = cJSON_GetNumberValue(cJSON_GetObjectItem(ring, "received"));
        cJSON_Delete(ring);
        EXPECT_LT(received - pressed_at[i], 20.0) << "press " << i << " rang late: " << got[before + i].second;
    }
    ASSERT_TRUE(wait_until([&] { return address_of(got[before].first) && address_of(got[before + 1].first) && settled(); }, 30000));
    for (size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(picture_of(got[before + i].first) == pics[i]) << "press " << i << "'s own picture";
    EXPECT_EQ(rings().size(), before + 2) << "each press rang once";
}

// The cloud's broker is stopped for 20 s and the doorbell pressed meanwhile
// (the last test: the watch does not outlive the broker): the picture is
// stored at once, and after the broker is back the station
// sends the press by itself, with the time it was pressed, and the cloud
// lists it with its picture.
TEST_F(NotifyLive, DoorbellPressedWhileTheBrokerIsDownArrivesAfterItReturns) {
    ASSERT_EQ(get_mqc_conn_stat(), 1);
    const std::string dev = emu_->act().dev_id;
    int st = 0;
    const auto stopped = Clock::now();
    emu_->emu("broker stop", &st);
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() != 1; }, 30000)) << "the station saw the outage";
    const uint32_t pressed = uni_time_get_posix();
    EXPECT_NE(kova_ipc_notify_door_bell_press_generic(0, pic(), pic_.size(), 1), 0) << "not delivered yet";
    EXPECT_EQ(notify_test_held_count(), 1u);
    // The outage lasts its 20 s (its length, not a wait for an event).
    std::this_thread::sleep_until(stopped + std::chrono::seconds(20));
    emu_->emu("broker start", &st);
    ASSERT_EQ(st, 0);
    std::string event;
    ASSERT_TRUE(wait_until([&] {
        std::istringstream in(emu_->emu("events " + dev));
        for (std::string line; std::getline(in, line);)
            if (line.find("\"filename\":\"" + std::to_string(pressed) + ".jpeg\"") != std::string::npos) event = line;
        return !event.empty() && notify_test_held_count() == 0;
    }, 150000)) << "held: " << notify_test_held_count() << "\n" << emu_->emu("events " + dev);
    EXPECT_NE(event.find("\"etype\":\"doorbell\""), std::string::npos) << event;
    EXPECT_NE(event.find("\"time\":\"" + std::to_string(pressed) + "\""), std::string::npos) << "its own time: " << event;
    // The picture it names is the one stored during the outage.
    std::string key;
    std::istringstream objs(emu_->emu("objects"));
    for (std::string line; std::getline(objs, line);) {
        cJSON *o = cJSON_Parse(line.c_str());
        const char *k = cJSON_GetStringValue(cJSON_GetObjectItem(o, "key"));
        if (k && std::string(k).find("/" + std::to_string(pressed) + ".jpeg") != std::string::npos) key = k;
        cJSON_Delete(o);
    }
    ASSERT_FALSE(key.empty());
    EXPECT_TRUE(fetch(key) == pic_);
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
}

}  // namespace
