// Face pictures against the cloud emulator: reports of recognised and new
// faces with their pictures in the emulator's object storage (S3, SigV4
// checked there), the acquaintance download from azure addresses, and
// protocol 304 through mosquitto to the data-sync callback.
#include "ai_face_codec.h"
#include "ai_face_test_hooks.h"
#include "cloud_api.h"
#include "cloud_emu_fixture.h"
#include "cloud_storage.h"
#include "cloud_storage_test_hooks.h"
#include "gw_cntl.h"
#include "ipc_cloud_api.h"
#include "kova_ipc_ai_face.h"
#include "kova_ipc_mqt_proc.h"
#include "kova_tls.h"
#include "mqc_app.h"
#include "mqc_app_test_hooks.h"
#include "test_board.h"
#include "uni_time.h"
#include "wf_basic_intf.h"
#include "ws_db.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace cloud_emu_test;

// The same uuid and auth key go to the emulator in SetUpTestSuite, so one enrolled device serves
// the whole suite.
const char kUuid[] = "kova-face-uuid-01";
const char kAuth[] = "authkeyface00001";
const uint8_t kDbKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
const char kDbPath[] = "/mnt/sdcard/faces";

// The generator depends on n and seed alone, so a test can rebuild or keep the exact bytes it
// expects back. Unsigned arithmetic wraps by definition, which makes the multiplications well
// defined for these seeds.
std::string bytes(size_t n, int seed) {
    std::string s(n, '\0');
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of a generator modulo a power of two repeat
        // after very few steps; the lowest one merely alternates.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Record of what the two callbacks received. The lock is needed because the MQTT test polls the
// record while messages are still being delivered. Pictures are keyed by face id, so a second
// picture for an id replaces the first and the map's size counts distinct faces.
struct Got {
    std::mutex mu;
    std::map<int32_t, std::string> pics;
    std::vector<std::pair<std::string, std::string>> syncs;
} g_got;

void on_pic(const AiFacePicture *p) {
    std::lock_guard<std::mutex> lk(g_got.mu);
    // The bytes are copied, so the record does not depend on how long the caller keeps its buffer.
    g_got.pics[p->face_id] = std::string(reinterpret_cast<const char *>(p->pic), p->len);
}

// Ownership of face_ids passes to the callback, which frees it once the text is copied; action is
// only read. A null for either is recorded as an empty string, since std::string must not be built
// from null.
void on_sync(const char *action, char *face_ids) {
    std::lock_guard<std::mutex> lk(g_got.mu);
    g_got.syncs.emplace_back(action ? action : "", face_ids ? face_ids : "");
    cJSON_free(face_ids);
}

class FaceLive : public ::testing::Test {
protected:
    // Runs once for the suite, as the emulator and the bound station are shared by its tests. The
    // emulator must be up before bind_station, which is given its API address.
    static void SetUpTestSuite() {
        root_ = new kova_test::TempBoardRoot();
        ASSERT_TRUE(start_emulator(kUuid, kAuth, "face"));
        emu_ = g_emu;
        root_->write("/mnt/sdcard/.keep", "");
        open_store(*root_, kDbKey);
        // The API and broker are trusted through the test cloud's CA; the
        // storage hosts only through the CAs fetched for them.
        bind_station(Trust::kStorageList, api_url());
        // A fatal assertion inside a helper returns from that helper alone, so the failure has to
        // be looked up here to stop the rest of the setup.
        if (::testing::Test::HasFatalFailure()) return;
        // SigV4 requests carry their signing time, so the device clock is set from the host's
        // before a test uploads.
        uni_time_set_posix(static_cast<uint32_t>(::time(nullptr)), 1);
    }
    // The modules under test are released while the emulator and the board directory still exist.
    // emu_ is a borrowed copy of g_emu and is only cleared, whereas root_ is owned here and
    // deleted last.
    static void TearDownTestSuite() {
        ai_face_test_reset();
        mqc_test_release();
        mqc_set_camera_hooks(nullptr, nullptr);
        release_trust(Trust::kStorageList);
        emu_ = nullptr;
        stop_emulator();
        delete root_;
    }
    // Each test starts with the face module uninitialised and must call the init itself. Emulator
    // settings are not reset here, so a test that changes the storage provider has to put it back.
    void SetUp() override {
        ai_face_test_reset();
        std::lock_guard<std::mutex> lk(g_got.mu);
        g_got.pics.clear();
        g_got.syncs.clear();
    }
    // Reads an object back out of the emulator's storage, decrypted for this device if asked. The
    // old output file is removed first, so a failed fetch cannot pass off the previous object as
    // its result.
    static std::string fetch(const std::string &key, bool decrypt) {
        const std::string out = emu_->dir() + "/fetched";
        ::unlink(out.c_str());
        emu_->emu("objects --get " + key + " --out " + out + (decrypt ? " --decrypt " + emu_->act().dev_id : ""));
        return slurp(out);
    }
    // The parameters the cloud received with the last call of an API.
    static cJSON *uploaded(const std::string &api) {
        cJSON *devs = cJSON_Parse(slurp(emu_->state() + "/devices.json").c_str());
        cJSON *dev = cJSON_GetObjectItem(devs, emu_->act().dev_id.c_str());
        // Detaching takes the entry out of the tree, so it survives the deletion of devs and the
        // caller must delete it. If the device or the call is not recorded, the cJSON functions
        // pass null along and the result is null.
        cJSON *got = cJSON_DetachItemFromObject(cJSON_GetObjectItem(dev, "uploads"), api.c_str());
        cJSON_Delete(devs);
        return got;
    }
    // Scripts the cloud's result for an API. The JSON is put between single quotes on the command
    // line, so it must not contain one itself. The assertion leaves only this helper; the calling
    // test carries on.
    static void answer(const std::string &api, const std::string &json) {
        int st = -1;
        const std::string out = emu_->emu("answer " + api + " --result '" + json + "'", &st);
        ASSERT_EQ(st, 0) << out;
    }

    static inline kova_test::TempBoardRoot *root_ = nullptr;
    static inline Emulator *emu_ = nullptr;
    // JPEG start and end markers surround the noise. The space after \xe0 matters: without it the
    // f of "face" would be read as another digit of the hex escape. Different labels, seeds and
    // lengths from scene_ make swapped pictures show up.
    const std::string face_ = "\xff\xd8\xff\xe0 face " + bytes(3000, 1) + "\xff\xd9";
    const std::string scene_ = "\xff\xd8\xff\xe0 scene " + bytes(20000, 2) + "\xff\xd9";
    // The report borrows the fixture's strings, so it must not outlive the test object.
    AiFaceReport report(int32_t id, int32_t score) const {
        AiFaceReport r{};
        r.score = score;
        r.face_id = id;
        r.face_pic = reinterpret_cast<const uint8_t *>(face_.data());
        r.face_size = static_cast<uint32_t>(face_.size());
        r.scene_pic = reinterpret_cast<const uint8_t *>(scene_.data());
        r.scene_size = static_cast<uint32_t>(scene_.size());
        return r;
    }
};

// The first three calls use a valid report, so only the missing init can explain the refusal.
TEST_F(FaceLive, CallsBeforeInitAndBadReportsAreRefused) {
    const AiFaceReport r = report(1, 1);
    int32_t id = 0;
    EXPECT_EQ(kova_ipc_ai_face_signed_report(&r), OPRT_LOCAL_AI_FACE_NOT_INIT);
    EXPECT_EQ(kova_ipc_ai_face_new_report(&r, &id), OPRT_LOCAL_AI_FACE_NOT_INIT);
    EXPECT_EQ(kova_ipc_ai_face_update_cloud_face(), OPRT_LOCAL_AI_FACE_NOT_INIT);
    ASSERT_EQ(kova_ipc_ai_face_detect_storage_init(on_sync, on_pic), 0);
    EXPECT_EQ(kova_ipc_ai_face_new_report(&r, nullptr), OPRT_COM_ERROR);
    EXPECT_EQ(kova_ipc_ai_face_signed_report(nullptr), OPRT_COM_ERROR);
    // Only the pointer is cleared and scene_size stays above zero, so the refusal has to come from
    // a check of the pointer itself.
    AiFaceReport no_scene = r;
    no_scene.scene_pic = nullptr;
    EXPECT_EQ(kova_ipc_ai_face_signed_report(&no_scene), OPRT_COM_ERROR);
}

// Both reports parse as JSON, name the objects they uploaded, and those
// objects decrypt with the device's picture key to the pictures.
TEST_F(FaceLive, ReportsNameTheUploadedPictures) {
    ASSERT_EQ(kova_ipc_ai_face_detect_storage_init(on_sync, on_pic), 0);
    const AiFaceReport r = report(31, 87);
    ASSERT_EQ(kova_ipc_ai_face_signed_report(&r), 0);
    cJSON *sig = uploaded("kova.device.ai.face.report");
    ASSERT_TRUE(cJSON_IsObject(sig));
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(sig, "faceId")), 31);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(sig, "v")), 0);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(sig, "sampleVersion")), 0);
    // The keys are copied out before sig is deleted, as they are needed for the fetches below.
    const std::string face_key = json_str(sig, "face"), scene_key = json_str(sig, "scene");
    cJSON_Delete(sig);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(face_key.rfind("/face/face_", 0), 0u) << face_key;
    ASSERT_EQ(scene_key.rfind("/face/scene_", 0), 0u) << scene_key;
    EXPECT_EQ(fetch(face_key, true), face_);
    EXPECT_EQ(fetch(scene_key, true), scene_);
    // Stored encrypted, not as the plain picture.
    EXPECT_NE(fetch(face_key, false), face_);

    int32_t id = -1;
    ASSERT_EQ(kova_ipc_ai_face_new_report(&r, &id), 0);
    EXPECT_GT(id, 1000);
    cJSON *nw = uploaded("kova.device.ai.face.new.stranger.report");
    ASSERT_TRUE(cJSON_IsObject(nw));
    // The score travels as text here, 87 becoming "87", while faceId in the other report is a
    // number.
    EXPECT_EQ(json_str(nw, "scores"), "87");
    EXPECT_EQ(json_str(nw, "feature"), "10");
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(nw, "angle")), 0);
    const std::string nface = json_str(nw, "face"), nscene = json_str(nw, "scene");
    cJSON_Delete(nw);
    EXPECT_EQ(fetch(nface, true), face_);
    EXPECT_EQ(fetch(nscene, true), scene_);
    int32_t id2 = -1;
    ASSERT_EQ(kova_ipc_ai_face_new_report(&r, &id2), 0);
    // The same pictures reported again are a new stranger to the cloud, and its next number must
    // come through unchanged.
    EXPECT_EQ(id2, id + 1);
}

TEST_F(FaceLive, NewFaceIdThatIsNotAWholeNumberIsAnError) {
    ASSERT_EQ(kova_ipc_ai_face_detect_storage_init(on_sync, on_pic), 0);
    const AiFaceReport r = report(1, 50);
    // A fraction, a string that is not a number and an object are tried. The -7 set before each
    // call must still be there afterwards: a failed report does not write the caller's id.
    for (const char *bad : {"12.5", "\"x1\"", "{\"id\":3}"}) {
        answer("kova.device.ai.face.new.stranger.report", bad);
        int32_t id = -7;
        EXPECT_EQ(kova_ipc_ai_face_new_report(&r, &id), OPRT_COM_ERROR) << bad;
        EXPECT_EQ(id, -7);
    }
    // A whole number sent as a JSON string is accepted, so 4242 in quotes gives the id 4242.
    answer("kova.device.ai.face.new.stranger.report", "\"4242\"");
    int32_t id = 0;
    EXPECT_EQ(kova_ipc_ai_face_new_report(&r, &id), 0);
    EXPECT_EQ(id, 4242);
}

TEST_F(FaceLive, StorageFailuresStopTheReport) {
    ASSERT_EQ(kova_ipc_ai_face_detect_storage_init(on_sync, on_pic), 0);
    const AiFaceReport r = report(2, 50);
    int st = -1;
    emu_->emu("answer kova.device.storage.config.get --error REMOTE_API_RUN_UNKNOW_FAILED", &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(kova_ipc_ai_face_signed_report(&r), OPRT_AI_FACE_UPLOAD);
    // This time the call succeeds but its result lacks the other storage settings. Both ways of
    // failing end in the same upload error, one tried with each kind of report.
    answer("kova.device.storage.config.get", "{\"ak\":\"A\"}");
    int32_t id = 0;
    EXPECT_EQ(kova_ipc_ai_face_new_report(&r, &id), OPRT_AI_FACE_UPLOAD);
}

// Acquaintances: a plain picture is handed on unchanged, an encrypted one
// decrypted; faces with a feature file, entries of the wrong shape, a
// picture above 128 KiB and one whose stated length does not fit are not.
TEST_F(FaceLive, UpdateFetchesOnlyUnknownFacesAndDecryptsEncryptedOnes) {
    ASSERT_EQ(kova_ipc_ai_face_detect_storage_init(on_sync, on_pic), 0);
    ASSERT_EQ(kova_ipc_ai_face_db_init(kDbPath, 16), 0);
    // Face 13 now has a feature in the database, so its list entry must be skipped although its
    // address leads to a good picture.
    ASSERT_EQ(kova_ipc_ai_face_db_add("13", reinterpret_cast<const uint8_t *>("feature-of-13...")), 0);
    int st = -1;
    // The switch comes before the config is fetched, because the config decides where the objects
    // below are put and which host they get.
    emu_->emu("set storageProvider '\"azure\"'", &st);
    ASSERT_EQ(st, 0);
    cJSON *raw = nullptr;
    ASSERT_EQ(http_ipc_ai_face_storage_config_get(&raw), 0);
    cloud_storage_cfg cfg{};
    ASSERT_EQ(kova_ai_face::cfg_parse(&cfg, raw), 0);
    cJSON_Delete(raw);
    const std::string host = std::string(cfg.ak) + cfg.endpoint;
    // The uploads in this test go over https to this host, so its CA has to be in place before the
    // first of them.
    ASSERT_EQ(cloud_require_new_ca(host.c_str(), CLOUD_CA_FACE), 0);

    const std::string key = "k1k2k3k4k5k6k7k8";
    const std::string plain = "\xff\xd8 plain " + bytes(5000, 3);
    const std::string secret = "\xff\xd8 secret " + bytes(7000, 4);
    // One byte over the limit, so the check is tested right at its edge.
    const std::string huge = bytes(AI_FACE_PIC_MAX + 1, 5);
    uint8_t *enc = nullptr;
    uint32_t enc_len = 0;
    ASSERT_EQ(cloud_pic_encrypt(reinterpret_cast<const uint8_t *>(secret.data()), secret.size(), key.c_str(),
                                "0123456789abcdef", &enc, &enc_len),
              0);
    const std::string encrypted(reinterpret_cast<char *>(enc), enc_len);
    std::free(enc);
    std::string lying = encrypted;
    // The secret is 7010 bytes and fills 439 blocks of 16, or 7024 bytes. Stating 7026 therefore
    // claims more than the encrypted data can hold.
    lying[20] = static_cast<char>(lying[20] + 16);  // stated plain length one block longer
    const std::pair<const char *, const std::string *> objects[] = {
        {"p11.jpg", &plain}, {"e12.jpg", &encrypted}, {"p13.jpg", &plain}, {"h15.jpg", &huge}, {"l16.jpg", &lying}};
    std::map<std::string, std::string> address;
    for (const auto &o : objects) {
        const std::string &data = *o.second;
        ASSERT_EQ(cloud_put_data_to_file(&cfg, "https", CLOUD_PATH_FACE, o.first, "image/jpeg",
                                         reinterpret_cast<const uint8_t *>(data.data()), data.size()),
                  0)
            << o.first;
        char url[CLOUD_URL_MAX + 1];
        ASSERT_EQ(cloud_put_url(&cfg, "https", cfg.face_path, o.first, url, sizeof url), 0);
        address[o.first] = std::string(url).substr(std::strlen("https://"));
    }
    // The three malformed entries each have one fault: a text id, a numeric path, or a string for
    // encryption. Two of them use the good address of p11.jpg, so a picture for 14 would mean the
    // shape was not checked.
    const std::string list =
        "{\"acquaintance\":["
        "{\"path\":\"" + address["p11.jpg"] + "\",\"id\":11,\"encryption\":{}},"
        "{\"path\":\"" + address["e12.jpg"] + "\",\"id\":12,\"encryption\":{\"key\":\"" + key + "\"}},"
        "{\"path\":\"" + address["p13.jpg"] + "\",\"id\":13,\"encryption\":{}},"
        "{\"path\":\"" + address["p11.jpg"] + "\",\"id\":\"14\",\"encryption\":{}},"
        "{\"path\":7,\"id\":14,\"encryption\":{}},"
        "{\"path\":\"" + address["p11.jpg"] + "\",\"id\":14,\"encryption\":\"no\"},"
        "{\"path\":\"" + address["h15.jpg"] + "\",\"id\":15,\"encryption\":{}},"
        "{\"path\":\"" + address["l16.jpg"] + "\",\"id\":16,\"encryption\":{\"key\":\"" + key + "\"}},"
        "\"not an object\"]}";
    answer("kova.device.ai.face.aquaintance.sample.get", list);
    // Entries that cannot be used are passed over one by one; they do not make the whole update
    // fail.
    EXPECT_EQ(kova_ipc_ai_face_update_cloud_face(), 0);
    // The provider is put back before the checks, since a failed assertion would leave the test
    // and hand azure to the next one.
    emu_->emu("set storageProvider '\"s3\"'", &st);
    std::lock_guard<std::mutex> lk(g_got.mu);
    // The count is checked first because operator[] adds missing keys. Two pictures in all, with
    // 11 and 12 correct, rules out 13 to 16.
    ASSERT_EQ(g_got.pics.size(), 2u);
    EXPECT_EQ(g_got.pics[11], plain);
    EXPECT_EQ(g_got.pics[12], secret);
}

TEST_F(FaceLive, AnEmptyOrMissingListIsHandled) {
    ASSERT_EQ(kova_ipc_ai_face_detect_storage_init(on_sync, on_pic), 0);
    EXPECT_EQ(kova_ipc_ai_face_update_cloud_face(), 0);  // the emulator enrols nobody
    // An empty list is a normal answer, but an object in place of the array, or no such member at
    // all, is an error.
    answer("kova.device.ai.face.aquaintance.sample.get", "{\"acquaintance\":{}}");
    EXPECT_EQ(kova_ipc_ai_face_update_cloud_face(), OPRT_COM_ERROR);
    answer("kova.device.ai.face.aquaintance.sample.get", "{}");
    EXPECT_EQ(kova_ipc_ai_face_update_cloud_face(), OPRT_COM_ERROR);
    std::lock_guard<std::mutex> lk(g_got.mu);
    EXPECT_TRUE(g_got.pics.empty());
}

// Protocol 304 from the cloud, through mosquitto and the MQTT layer's
// camera handlers, reaches the installed data-sync callback.
TEST_F(FaceLive, Protocol304ReachesTheDataSyncCallback) {
    ASSERT_EQ(kova_ipc_ai_face_detect_storage_init(on_sync, on_pic), 0);
    // The hook is set before the client starts, so the handler is in place when messages begin to
    // arrive. TearDownTestSuite clears it again.
    mqc_set_camera_hooks(nullptr, iot_register_extra_mqt_cb);
    ASSERT_EQ(mqc_app_init(nullptr), 0);
    ASSERT_TRUE(wait_until([] { return get_mqc_conn_stat() == 1; }, 60000));
    const std::string dev = emu_->act().dev_id;
    int st = -1;
    emu_->emu("send " + dev + " 304 '{\"action\":\"add\",\"faceIds\":[\"5\",\"6\"]}'", &st);
    ASSERT_EQ(st, 0);
    emu_->emu("send " + dev + " 304 '{\"action\":\"update\"}'", &st);
    ASSERT_EQ(st, 0);
    // The predicate locks anew on each poll, which lets on_sync in between polls. Taking the lock
    // around the wait would block on_sync, and the predicate as well.
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> lk(g_got.mu);
        return g_got.syncs.size() >= 2;
    }));
    std::lock_guard<std::mutex> lk(g_got.mu);
    EXPECT_EQ(g_got.syncs[0].first, "add");
    // The ids arrive as JSON text and not as a parsed array, so they are parsed here to check
    // their number and order.
    cJSON *ids = cJSON_Parse(g_got.syncs[0].second.c_str());
    EXPECT_EQ(cJSON_GetArraySize(ids), 2);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetArrayItem(ids, 1)), "6");
    cJSON_Delete(ids);
    EXPECT_EQ(g_got.syncs[1].first, "update");
}

}  // namespace
