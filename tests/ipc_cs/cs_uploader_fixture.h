// The fixture of the uploader's tests: the suite's clocks, ring buffers,
// media and the cloud inside the test, the component started at a given
// time, and the helpers the tests share.
#pragma once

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

// The frames of the uploaded slices `puts`, one slice after the other;
// where a group is given, each slice is expected to be named for it.
[[maybe_unused]] std::vector<Frame> open_slices(const std::vector<Put> &puts, uint32_t group = 0) {
    std::vector<Frame> all;
    for (const Put &p : puts) {
        if (group != 0) {
            EXPECT_EQ(0u, p.name.rfind(std::to_string(group) + "_", 0)) << p.name;
        }
        const auto got = open_slice(p.bytes, g_cloud.key);
        all.insert(all.end(), got.begin(), got.end());
    }
    return all;
}

// Leaves a key record that does not check out: the next start asks the
// cloud for a key.
[[maybe_unused]] void forget_key() {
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

int cfg_calls() {
    std::lock_guard<std::mutex> lk(g_cloud.mu);
    return g_cloud.cfg_calls;
}


op_ret order(const char *json) {
    cJSON *root = cJSON_Parse(json);
    const op_ret r = kova_ipc_cloud_storage_order_request_parse(root);
    cJSON_Delete(root);
    return r;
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
