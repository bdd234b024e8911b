// MP4 recordings made through the writers on a host-board card: what ffprobe
// and ffmpeg see, the names they get, the day and month queries, the card
// clean-up, playback against ffmpeg's own Annex-B, and recordings killed or
// starved of disk at any moment.
#include "test_skip.h"
#include "app_device_state.h"
#include "app_record.h"
#include "app_sd_card.h"
#include "app_sd_card_test_hooks.h"
#include "app_talk_loop.h"
#include "app_talk_loop_test_hooks.h"
#include "app_time_task.h"
#include "app_video_internal.h"
#include <kova/byte_order.h>

#include "compat_aac.h"
#include "box_walk.h"
#include "compat_media.h"
#include "compat_mp4.h"
#include "compat_mp4_file.h"
#include "compat_mp4_journal.h"
#include "fake_playback.h"
#include "journal_walk.h"
#include "record_codec.h"
#include "record_internal.h"
#include "record_test_hooks.h"
#include "test_board.h"
#include "uni_time.h"
#include "uni_time_test_hooks.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using compat_test::Bytes;
using compat_test::Nal;

constexpr int kW = 320, kH = 240;
constexpr int kFps = 25;     // the recording profile's rate: 40 ms samples
constexpr int kGop = 20;     // the test encoder's key-frame distance
constexpr int kPictures = 120;
// 2026-01-02 01:00:00 on the device clock (local time)
constexpr uint64_t kDayStartMs = 1767312000000ull;
constexpr uint64_t kOneAmMs = kDayStartMs + 3600000ull;
const char kDay[] = "/mnt/sdcard/DVR/20260102";

// Media as the capture threads hand it over, encoded once per process.
struct Media {
    std::vector<std::vector<Nal>> pictures;  // H.264 units of each picture
    std::vector<Bytes> jpegs;                // 1024 x 600
    std::vector<Bytes> pcm;                  // 640-byte capture frames
    std::vector<Bytes> aac;                  // ADTS frame due after pcm[i] (may be empty)
};

const Media &media() {
    static Media m = [] {
        Media out;
        compat_test::VideoEncoder h264("libx264", AV_PIX_FMT_YUV420P, kW, kH, kGop);
        compat_test::VideoEncoder jpeg("mjpeg", AV_PIX_FMT_YUVJ420P, 1024, 600, kFps);
        if (!h264.ok() || !jpeg.ok()) return out;
        std::vector<int16_t> tone = compat_test::tone(kPictures * 320, 440, 6000);
        unsigned long in = 0, max = 0;
        faacEncHandle enc = faacEncOpen(8000, 1, &in, &max);
        faacEncConfigurationPtr c = faacEncGetCurrentConfiguration(enc);
        c->bitRate = 48000;
        c->quantqual = 50;
        c->outputFormat = 1;
        faacEncSetConfiguration(enc, c);
        Bytes acc;
        Bytes jpeg_frames[10];
        for (int i = 0; i < 10; ++i) {
            std::vector<Bytes> j = jpeg.encode(i);
            jpeg_frames[i] = j.empty() ? Bytes() : j[0];
        }
        for (int i = 0; i < kPictures; ++i) {
            std::vector<Nal> units;
            for (const Bytes &p : h264.encode(i)) {
                std::vector<Nal> u = compat_test::split_annexb(p.data(), p.size());
                units.insert(units.end(), u.begin(), u.end());
            }
            out.pictures.push_back(units);
            out.jpegs.push_back(jpeg_frames[i % 10]);
            const uint8_t *s = reinterpret_cast<const uint8_t *>(&tone[i * 320]);
            out.pcm.emplace_back(s, s + 640);
            acc.insert(acc.end(), s, s + 640);
            Bytes frame;
            if (acc.size() >= 2048) {
                uint8_t buf[2048];
                int n = faacEncEncode(enc, reinterpret_cast<int32_t *>(acc.data()), 1024, buf, sizeof buf);
                acc.erase(acc.begin(), acc.begin() + 2048);
                if (n > 7) frame.assign(buf, buf + n);
            }
            out.aac.push_back(frame);
        }
        faacEncClose(enc);
        return out;
    }();
    return m;
}

// What a run of pictures fed to the writers should leave in the file.
struct Fed {
    std::vector<Bytes> h264;  // samples, length-prefixed
    std::vector<bool> sync;
    std::vector<Bytes> pcm;
    size_t jpeg = 0, aac_after_key = 0;
};

// Capture time (the encoder's monotonic microseconds) of picture i at the
// profile's rate.
uint64_t capture_us(int i) { return 5000000ull + uint64_t(i) * (1000000u / kFps); }

// Feeds pictures [from, to) as the encoder and audio threads would; the
// expectations count only what follows the first key frame.
void feed(int from, int to, Fed *fed) {
    const Media &m = media();
    bool keyed = !fed->h264.empty();
    for (int i = from; i < to; ++i) {
        const bool key = std::any_of(m.pictures[i].begin(), m.pictures[i].end(), [](const Nal &u) { return u.type == 5; });
        if (key) keyed = true;
        for (const Nal &u : m.pictures[i]) {
            Mp4WriteH264(u.data.data(), static_cast<uint32_t>(u.data.size()), static_cast<uint32_t>(u.type),
                         capture_us(i));
            if (keyed && (u.type == 1 || u.type == 5)) {
                Bytes s = u.data;
                kova::store_be32(s.data(), static_cast<uint32_t>(s.size() - 4));
                fed->h264.push_back(s);
                fed->sync.push_back(u.type == 5);
            }
        }
        Mp4WriteJpeg(m.jpegs[i].data(), static_cast<uint32_t>(m.jpegs[i].size()), capture_us(i));
        Mp4WritePcm(m.pcm[i].data(), 640);
        if (!m.aac[i].empty()) Mp4WriteAac(m.aac[i].data(), static_cast<uint32_t>(m.aac[i].size()));
        if (keyed) {
            ++fed->jpeg;
            fed->pcm.push_back(m.pcm[i]);
            if (!m.aac[i].empty()) ++fed->aac_after_key;
        }
    }
}

// The first picture at or after i that is a key frame.
int next_key(int i) {
    const Media &m = media();
    for (; i < kPictures; ++i)
        for (const Nal &u : m.pictures[i])
            if (u.type == 5) return i;
    return -1;
}

std::vector<std::string> names_in(const std::string &host_dir) {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(host_dir, ec)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

bool finished_name(const std::string &n) {
    record::RecordingTimes t;
    return record::ParseRecordingName(n.c_str(), ".mp4", &t);
}

bool reads_whole(const std::string &dev_path) {
    MP4FileHandle h = MP4Read(dev_path.c_str());
    if (h == MP4_INVALID_FILE_HANDLE) return false;
    MP4Close(h);
    return true;
}

std::string md5_of(const std::string &path) {
    Bytes b = compat_test::read_file(path);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(b.data(), b.size(), d, &len, EVP_md5(), nullptr);
    std::string h;
    char x[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(x, sizeof x, "%02x", d[i]);
        h += x;
    }
    return h;
}

std::map<std::string, std::string> ffprobe_streams(const std::string &file) {
    std::map<std::string, std::string> kv;
    std::string out;
    compat_test::run("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,sample_rate,channels,"
                     "time_base -of flat " + file + " 2>&1",
                     &out);
    std::istringstream is(out);
    std::string line;
    while (std::getline(is, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
        kv[line.substr(0, eq)] = v;
    }
    return kv;
}

bool decodes(const std::string &file, std::string *out) {
    return compat_test::run("ffmpeg -nostdin -v error -i " + file + " -map 0:v -map 0:a -f null - 2>&1", out) == 0 &&
           out->empty();
}

// ffmpeg reads and decodes every stream of the file, as "-map 0" asks.
bool decodes_all(const std::string &file, std::string *out) {
    return compat_test::run("ffmpeg -nostdin -v error -i " + file + " -map 0 -f null - 2>&1", out) == 0 && out->empty();
}

// Commands posted for the indoor unit since the last call ("37 1").
std::string posted_indoor() {
    std::string out;
    IndoorCmdMsg m;
    while (TakeIndoorCmd(&m) == 1) out += std::to_string(m.cmd) + " " + std::to_string(m.a1) + ";";
    return out;
}

class Record : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(media().pictures.empty()) << "no libx264 or mjpeg encoder";
        ASSERT_EQ(0, board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr));
        ASSERT_EQ(1, CheckSDCardState());
        DeviceState.sd_state.store(SD_STATE_USABLE);
        DeviceState.local_time_offset.store(0);
        plenty_of_room();
        board_set_wall_ms(kOneAmMs);
        video::g_profile.record_w.store(kW);
        video::g_profile.record_h.store(kH);
        video::g_profile.fps.store(kFps);
        fake_pb::clear();
    }
    void TearDown() override {
        StopPlayback();
        MP4RecordStop();
    }
    void plenty_of_room() { board_host_set_statfs("/mnt/sdcard", 32u << 20, 16u << 20); }
    void little_room() { board_host_set_statfs("/mnt/sdcard", 32u << 20, 1000); }

    // A recording of pictures [from, to), closed `seconds` after its start.
    std::string record(int from, int to, Fed *fed, uint32_t seconds = 30) {
        const uint64_t start = board_wall_ms();
        EXPECT_EQ(0, MP4RecordStart());
        EXPECT_EQ(1, IsMp4Recording());
        feed(from, to, fed);
        board_set_wall_ms(start + seconds * 1000u);
        MP4RecordStop();
        EXPECT_EQ(0, IsMp4Recording());
        std::vector<std::string> names = names_in(root_.host(kDay));
        return names.empty() ? std::string() : std::string(kDay) + "/" + names.back();
    }

    void touch(const std::string &dev_path) { root_.write(dev_path, ""); }

    kova_test::TempBoardRoot root_;
};

// ---- Recording ------------------------------------------------------------------

TEST_F(Record, ARecordingIsWhatPlayersRead) {
    Fed fed;
    // started between key frames: the pictures before the next one go nowhere
    const std::string path = record(3, kPictures, &fed);
    ASSERT_FALSE(path.empty());
    // named by what it holds: 100 pictures of 40 ms from the key frame on
    EXPECT_EQ("010000_010004.mp4", fs::path(path).filename().string());
    EXPECT_EQ(std::vector<std::string>{"010000_010004.mp4"}, names_in(root_.host(kDay)));
    const std::string file = root_.host(path);

    auto s = ffprobe_streams(file);
    EXPECT_EQ("video", s["streams.stream.0.codec_type"]);
    EXPECT_EQ("mjpeg", s["streams.stream.0.codec_name"]);
    EXPECT_EQ("1024", s["streams.stream.0.width"]);
    EXPECT_EQ("600", s["streams.stream.0.height"]);
    EXPECT_EQ("1/90000", s["streams.stream.0.time_base"]);
    EXPECT_EQ("aac", s["streams.stream.1.codec_name"]);
    EXPECT_EQ("8000", s["streams.stream.1.sample_rate"]);
    EXPECT_EQ("1", s["streams.stream.1.channels"]);
    EXPECT_EQ("1/8000", s["streams.stream.1.time_base"]);
    EXPECT_EQ("data", s["streams.stream.2.codec_type"]);
    EXPECT_EQ("1/8000", s["streams.stream.2.time_base"]);
    EXPECT_EQ("h264", s["streams.stream.3.codec_name"]);
    EXPECT_EQ(std::to_string(kW), s["streams.stream.3.width"]);
    EXPECT_EQ(std::to_string(kH), s["streams.stream.3.height"]);
    EXPECT_EQ("1/90000", s["streams.stream.3.time_base"]);
    std::string out;
    EXPECT_TRUE(decodes(file, &out)) << out;

    // the layout: track order, configurations, levels, the samples
    kova_mp4::Movie m;
    std::string err;
    ASSERT_TRUE(kova_mp4::read_movie(path.c_str(), &m, nullptr, &err)) << err;
    EXPECT_EQ(90000u, m.timescale);
    ASSERT_EQ(4u, m.tracks.size());
    EXPECT_STREQ("vide", m.tracks[0].handler);
    EXPECT_EQ(0x6C, m.tracks[0].object_type);
    EXPECT_STREQ("soun", m.tracks[1].handler);
    EXPECT_EQ((Bytes{0x15, 0x88}), m.tracks[1].es_config);
    EXPECT_STREQ("priv", m.tracks[2].handler);
    EXPECT_STREQ("avc1", m.tracks[3].entry_type);
    EXPECT_TRUE(m.has_iods);
    EXPECT_EQ(2, m.audio_level);
    EXPECT_EQ(15, m.visual_level);
    const kova_mp4::Track &avc = m.tracks[3];
    EXPECT_EQ(1u, avc.sps.size());
    EXPECT_EQ(1u, avc.pps.size());
    ASSERT_EQ(fed.h264.size(), avc.sizes.size());
    ASSERT_FALSE(fed.h264.empty());
    EXPECT_TRUE(fed.sync[0]);
    EXPECT_EQ(kPictures - next_key(3), static_cast<int>(fed.h264.size()));
    for (size_t i = 0; i < avc.sizes.size(); ++i) {
        EXPECT_EQ(fed.h264[i].size(), avc.sizes[i]) << i;
        EXPECT_EQ(fed.sync[i], avc.sync[i] != 0) << i;
        EXPECT_EQ(3600u, avc.durations[i]) << i;
    }
    // nothing of the other tracks before the first key frame; 4 AAC frames go
    EXPECT_EQ(fed.jpeg, m.tracks[0].sizes.size());
    EXPECT_EQ(fed.pcm.size(), m.tracks[2].sizes.size());
    ASSERT_GT(fed.aac_after_key, 4u);
    EXPECT_EQ(fed.aac_after_key - 4, m.tracks[1].sizes.size());
    for (uint32_t d : m.tracks[2].durations) EXPECT_EQ(320u, d);
    for (uint32_t d : m.tracks[1].durations) EXPECT_EQ(1024u, d);
}

// Pictures of an encoder at another size, as the main channel gives them
// after a rebuild (each run begins with a key frame and its parameter sets).
const std::vector<std::vector<Nal>> &pictures_at(int w, int h) {
    static std::map<std::pair<int, int>, std::vector<std::vector<Nal>>> cache;
    auto &out = cache[{w, h}];
    if (!out.empty()) return out;
    compat_test::VideoEncoder enc("libx264", AV_PIX_FMT_YUV420P, w, h, kGop);
    for (int i = 0; enc.ok() && i < 2 * kGop; ++i) {
        std::vector<Nal> units;
        for (const Bytes &p : enc.encode(i)) {
            std::vector<Nal> u = compat_test::split_annexb(p.data(), p.size());
            units.insert(units.end(), u.begin(), u.end());
        }
        out.push_back(units);
    }
    return out;
}

// Feeds the pictures' H.264 units with a JPEG and a PCM frame each, without
// capture times (each then lasts the profile's frame time); the number of
// slices fed.
size_t feed_pictures(const std::vector<std::vector<Nal>> &pictures) {
    const Media &m = media();
    size_t slices = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        for (const Nal &u : pictures[i]) {
            Mp4WriteH264(u.data.data(), static_cast<uint32_t>(u.data.size()), static_cast<uint32_t>(u.type), 0);
            if (u.type == 1 || u.type == 5) ++slices;
        }
        const Bytes &jpeg = m.jpegs[i % m.jpegs.size()];
        Mp4WriteJpeg(jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0);
        Mp4WritePcm(m.pcm[i % m.pcm.size()].data(), 640);
    }
    return slices;
}

TEST(SpsSize, TheEncodersSizesAndCutUnits) {
    for (const auto &wh : std::vector<std::pair<int, int>>{{176, 144}, {640, 360}, {1280, 720}, {1920, 1080}, {322, 242}}) {
        compat_test::VideoEncoder enc("libx264", AV_PIX_FMT_YUV420P, wh.first, wh.second, kGop);
        ASSERT_TRUE(enc.ok());
        Bytes sps;
        for (const Bytes &p : enc.encode(0))
            for (const Nal &u : compat_test::split_annexb(p.data(), p.size()))
                if (u.type == 7) sps.assign(u.data.begin() + 4, u.data.end());
        ASSERT_FALSE(sps.empty());
        record::PictureSize size;
        ASSERT_TRUE(record::SpsPictureSize(sps.data(), sps.size(), &size)) << wh.first;
        EXPECT_EQ(static_cast<uint32_t>(wh.first), size.width);
        EXPECT_EQ(static_cast<uint32_t>(wh.second), size.height);
        // cut anywhere before its size fields end: refused, never read past
        for (size_t n = 0; n < 6 && n < sps.size(); ++n) {
            Bytes cut(sps.begin(), sps.begin() + static_cast<long>(n));
            EXPECT_FALSE(record::SpsPictureSize(cut.data(), cut.size(), &size)) << n;
        }
        Bytes pps = sps;
        pps[0] = 0x68;  // not an SPS
        EXPECT_FALSE(record::SpsPictureSize(pps.data(), pps.size(), &size));
    }
}

TEST_F(Record, ARebuiltEncoderEndsTheFileAndTheNextDeclaresItsOwnSize) {
    struct Row {
        const char *what;
        int w, h;             // the size after the rebuild
        uint32_t cut_after;   // seconds from the start to the rebuild
        std::vector<std::string> names;
    };
    // each run is 40 pictures of 40 ms: a file of one lasts 1.6 s
    const Row rows[] = {
        {"another size", 640, 360, 10, {"010000_010002.mp4", "010010_010012.mp4"}},
        {"in the start's second: the next second's name", 176, 144, 0, {"010000_010002.mp4", "010001_010003.mp4"}},
        {"the same parameter sets: one file", kW, kH, 10, {"010000_010004.mp4"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(root_.host(kDay));
        // encoded before the clock is set: the wall clock runs on from
        // each setting, and a busy machine encodes slowly
        const auto &first = pictures_at(kW, kH), &second = pictures_at(r.w, r.h);
        board_set_wall_ms(kOneAmMs);
        ASSERT_EQ(0, MP4RecordStart());
        const size_t before = feed_pictures(first);
        board_set_wall_ms(kOneAmMs + r.cut_after * 1000u);
        const size_t after = feed_pictures(second);
        board_set_wall_ms(kOneAmMs + 20000u);
        MP4RecordStop();
        ASSERT_EQ(r.names, names_in(root_.host(kDay)));
        size_t samples = 0;
        for (size_t i = 0; i < r.names.size(); ++i) {
            const std::string file = root_.host(std::string(kDay) + "/" + r.names[i]);
            auto s = ffprobe_streams(file);
            EXPECT_EQ(std::to_string(i == 1 ? r.w : kW), s["streams.stream.3.width"]) << r.names[i];
            EXPECT_EQ(std::to_string(i == 1 ? r.h : kH), s["streams.stream.3.height"]) << r.names[i];
            std::string out;
            EXPECT_TRUE(decodes(file, &out)) << r.names[i] << ": " << out;
            kova_mp4::Movie m;
            std::string err;
            ASSERT_TRUE(kova_mp4::read_movie((std::string(kDay) + "/" + r.names[i]).c_str(), &m, nullptr, &err)) << err;
            ASSERT_EQ(4u, m.tracks.size());
            EXPECT_EQ(1u, m.tracks[3].sps.size());
            ASSERT_FALSE(m.tracks[3].sync.empty());
            EXPECT_TRUE(m.tracks[3].sync[0]) << "each file begins with a key frame";
            samples += m.tracks[3].sizes.size();
        }
        EXPECT_EQ(before + after, samples) << "no frame is lost at the rebuild";
    }
}

TEST_F(Record, OneRecordingAtATimeForAtMost65Seconds) {
    ASSERT_EQ(0, MP4RecordStart());
    EXPECT_EQ(6500, TimeTaskGet(TT_RECORD_STOP));
    EXPECT_EQ(-1, MP4RecordStart());
    MP4RecordStop();
    EXPECT_EQ(TT_STOPPED, TimeTaskGet(TT_RECORD_STOP));
    EXPECT_TRUE(names_in(root_.host(kDay)).empty()) << "a recording without a picture is not kept";
    MP4RecordStop();  // a second stop finds nothing to close
    // samples after the stop go nowhere
    Fed after;
    feed(0, 10, &after);
    EXPECT_EQ(0, IsMp4Recording());
}

TEST_F(Record, NoCardNoStart) {
    DeviceState.sd_state.store(SD_STATE_BAD);
    board_umount("/mnt/sdcard");
    EXPECT_EQ(-1, MP4RecordStart());
    EXPECT_EQ(0, IsMp4Recording());
}

TEST_F(Record, AStopWithoutCardReleasesTheWriterAndLeavesItUnfinished) {
    ASSERT_EQ(0, MP4RecordStart());
    Fed fed;
    feed(0, 30, &fed);
    DeviceState.sd_state.store(SD_STATE_BAD);
    MP4RecordStop();
    EXPECT_EQ(0, IsMp4Recording());
    EXPECT_EQ(std::vector<std::string>{"010000.mp4"}, names_in(root_.host(kDay)));
    // never listed while unfinished
    DeviceState.sd_state.store(SD_STATE_USABLE);
    DayQuery q{0, 2026, 1, 2, nullptr};
    EXPECT_EQ(-1, SeekFileInfoByDate(&q));
    ASSERT_NE(nullptr, q.result);
    EXPECT_EQ(0u, *reinterpret_cast<uint32_t *>(q.result));
    free(q.result);
    // the clean-up keeps it; the next start finishes it from its media data
    touch(std::string(kDay) + "/005900_005930.mp4");
    little_room();
    EXPECT_EQ(0, FreeSize(0));
    EXPECT_EQ(std::vector<std::string>{"010000.mp4"}, names_in(root_.host(kDay)));
    plenty_of_room();
    board_set_wall_ms(kOneAmMs + 60000);
    ASSERT_EQ(0, MP4RecordStart());
    MP4RecordStop();
    // the finished recording stays; the new one held no picture and is not kept
    const std::vector<std::string> names = names_in(root_.host(kDay));
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ("010000_", names[0].substr(0, 7));
    kova_mp4::Movie m;
    std::string err;
    ASSERT_TRUE(kova_mp4::read_movie((std::string(kDay) + "/" + names[0]).c_str(), &m, nullptr, &err)) << err;
    ASSERT_EQ(4u, m.tracks.size());
    EXPECT_EQ(fed.h264.size(), m.tracks[3].sizes.size());
}

TEST_F(Record, AMidnightRecordingIsListed) {
    // a recording from 23:59:59 holding 1.6 s stays in its start's day
    board_set_wall_ms(kDayStartMs + 86399000ull);
    Fed fed;
    ASSERT_EQ(0, MP4RecordStart());
    feed(0, 40, &fed);
    board_set_wall_ms(kDayStartMs + 86400000ull + 35000ull);
    MP4RecordStop();
    EXPECT_EQ(std::vector<std::string>{"235959_000001.mp4"}, names_in(root_.host(kDay)));
    DayQuery q{0, 2026, 1, 2, nullptr};
    ASSERT_EQ(0, SeekFileInfoByDate(&q));
    const uint32_t *r = reinterpret_cast<const uint32_t *>(q.result);
    ASSERT_EQ(1u, r[0]);
    EXPECT_EQ(kDayStartMs / 1000 + 86399, r[2]);
    EXPECT_EQ(kDayStartMs / 1000 + 86401, r[3]);
    free(q.result);
}

TEST_F(Record, FormattingStopsTheRecordingFirst) {
    ASSERT_EQ(0, MP4RecordStart());
    DeviceState.sd_state.store(SD_STATE_FORMATTING);  // as the card thread sets it
    EXPECT_EQ(0, FormatSDCard());
    EXPECT_EQ(0, IsMp4Recording());
    std::vector<std::string> lines;
    std::istringstream log(root_.commands_log());
    for (std::string l; std::getline(log, l);)
        if (l.find("mount") != std::string::npos || l.find("mkfs") != std::string::npos) lines.push_back(l);
    const std::vector<std::string> want = {"umount /mnt/sdcard", "mkfs.vfat /dev/mmcblk0p1",
                                           "mount -t vfat /dev/mmcblk0p1 /mnt/sdcard"};
    ASSERT_GE(lines.size(), want.size()) << root_.commands_log();
    EXPECT_EQ(want, std::vector<std::string>(lines.end() - 3, lines.end())) << root_.commands_log();
    EXPECT_EQ(1, CheckSDCardState());
    // mkfs.vfat fails: so does the format (the card thread answers 47/0).
    ASSERT_EQ(0, board_host_set_tool_fault("mkfs.vfat", 1));
    EXPECT_EQ(-1, FormatSDCard());
    ASSERT_EQ(0, board_host_set_tool_fault("mkfs.vfat", 0));
    // no card: its state, and nothing run
    ASSERT_EQ(0, board_host_set_sd_card(0));
    EXPECT_EQ(5, FormatSDCard());
}

// The card format ordered by the indoor unit, through the card thread and
// the real format steps: mkfs.vfat fails, and the indoor unit hears 47/0.
TEST_F(Record, FormatWhoseMkfsFailsIsAnsweredWithFailure) {
    ASSERT_EQ(0, TalkQueuesOpen());
    IndoorCmdMsg m;
    while (TakeIndoorCmd(&m) == 1) {
    }
    DeviceState.card_operation_done.store(1);
    ASSERT_EQ(0, board_host_set_tool_fault("mkfs.vfat", 1));
    ASSERT_EQ(0, PostCardEvent(CARD_ORDER_FORMAT, 0, 0));
    CardEventPass();
    ASSERT_EQ(0, board_host_set_tool_fault("mkfs.vfat", 0));
    std::vector<std::string> answers;
    while (TakeIndoorCmd(&m) == 1) answers.push_back(std::to_string(m.cmd) + " " + std::to_string(m.a1));
    EXPECT_NE(answers.end(), std::find(answers.begin(), answers.end(), "47 0")) << ::testing::PrintToString(answers);
    EXPECT_EQ(answers.end(), std::find(answers.begin(), answers.end(), "47 1"));
    TalkQueuesRemove();
}

TEST_F(Record, ReleasingTheCardEndsTheRecordingAsAStopOrderDoes) {
    posted_indoor();
    DeviceState.activity_mode.store(2);
    ASSERT_EQ(0, MP4RecordStart());
    Fed fed;
    feed(0, 30, &fed);
    board_set_wall_ms(kOneAmMs + 5000);
    Mp4ReleaseCard(1);
    EXPECT_EQ(0, IsMp4Recording());
    EXPECT_EQ(0, DeviceState.activity_mode.load());
    EXPECT_EQ("37 1;", posted_indoor());
    // 30 pictures of 40 ms
    EXPECT_EQ(std::vector<std::string>{"010000_010002.mp4"}, names_in(root_.host(kDay)));
    // nothing running: nothing told
    Mp4ReleaseCard(1);
    EXPECT_EQ("", posted_indoor());
}

TEST_F(Record, AWayOutClosesAndNamesTheRecording) {
    ASSERT_EQ(0, MP4RecordStart());
    Fed fed;
    feed(0, 30, &fed);
    board_set_wall_ms(kOneAmMs + 7000);
    EXPECT_EQ(0, MP4RecordStopForExit(MP4_EXIT_CLOSE_MS));
    EXPECT_EQ(0, IsMp4Recording());
    // 30 pictures of 40 ms
    EXPECT_EQ(std::vector<std::string>{"010000_010002.mp4"}, names_in(root_.host(kDay)));
    std::string out;
    EXPECT_TRUE(decodes(root_.host(std::string(kDay) + "/010000_010002.mp4"), &out)) << out;
    EXPECT_EQ(0, MP4RecordStopForExit(MP4_EXIT_CLOSE_MS)) << "nothing running: nothing to wait for";
}

TEST_F(Record, Mp4infoShowsTheLayout) {
    Fed fed;
    const std::string path = record(0, 30, &fed);
    const std::string tool = std::string(KOVA_BINARY_DIR) + "/tools/mp4info/mp4info";
    if (access(tool.c_str(), X_OK) != 0) KOVA_SKIP_MISSING("mp4info not built");
    std::string out;
    ASSERT_EQ(0, compat_test::run(tool + " " + root_.host(path), &out)) << out;
    EXPECT_NE(std::string::npos, out.find("movie time scale 90000, 4 tracks")) << out;
    EXPECT_NE(std::string::npos, out.find("audio level 0x02, visual level 0x0F")) << out;
    EXPECT_NE(std::string::npos, out.find("track 1: handler \"vide\", mp4v 1024x600, object type 0x6C")) << out;
    EXPECT_NE(std::string::npos, out.find("track 2: handler \"soun\", mp4a, object type 0x40, configuration 15 88"))
        << out;
    EXPECT_NE(std::string::npos, out.find("track 3: handler \"priv\", sample entry \"priv\"")) << out;
    EXPECT_NE(std::string::npos, out.find("track 4: handler \"vide\", avc1 320x240")) << out;
}

// ---- Day and month queries ---------------------------------------------------------

TEST_F(Record, TheDayQueryListsFinishedRecordingsInUtc) {
    DeviceState.local_time_offset.store(3600);
    const std::string d = kDay;
    for (const char *name : {"100000_100030.mp4", "080000_080105.mp4", "235930_000035.mp4", "110000.mp4",
                             "120000_120200.mp4", "120000_120000.mp4", "130030_130000.mp4", "abc.mp4",
                             "x140000_140030.mp4", "140000-140030.mp4", "250000_250010.mp4", "100000_100030.mp4.tmp",
                             "150000_150030.MP4", "notes.txt"})
        touch(d + "/" + name);
    fs::create_directories(root_.host(d + "/160000_160030.mp4"));  // a directory, not a recording
    DayQuery q{7, 2026, 1, 2, nullptr};
    ASSERT_EQ(0, SeekFileInfoByDate(&q));
    const uint32_t *r = reinterpret_cast<const uint32_t *>(q.result);
    const uint32_t day = kDayStartMs / 1000 - 3600;
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {day + 8 * 3600, day + 8 * 3600 + 65}, {day + 10 * 3600, day + 10 * 3600 + 30}, {day + 86370, day + 86435}};
    ASSERT_EQ(want.size(), r[0]);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(0u, r[1 + 3 * i]);
        EXPECT_EQ(want[i].first, r[2 + 3 * i]) << i;
        EXPECT_EQ(want[i].second, r[3 + 3 * i]) << i;
    }
    free(q.result);
    // an empty or missing day: count 0
    DayQuery none{7, 2026, 1, 3, nullptr};
    EXPECT_EQ(-1, SeekFileInfoByDate(&none));
    ASSERT_NE(nullptr, none.result);
    EXPECT_EQ(0u, *reinterpret_cast<uint32_t *>(none.result));
    free(none.result);
    EXPECT_TRUE(record::DayIndexForTest().empty());
}

// Recordings are listed at the UTC of the moment they were made, whatever
// the zone and summer time are when the phone asks: a recording made in
// summer time stays before one made just after summer ended, though its
// local name is later; after a change of zone the earlier recordings keep
// their times. Zones east and west of UTC.
TEST_F(Record, RecordingsAreListedAtTheirOwnTimesAcrossSummerTimeAndZoneChanges) {
    const int64_t day = static_cast<int64_t>(kDayStartMs / 1000);  // 2026-01-02 00:00 UTC
    constexpr int64_t h = 3600;
    struct Made {
        int64_t utc;
        int32_t offset;  // local minus UTC then, summer hour included
        const char *name;
    };
    struct Case {
        const char *what;
        int64_t summer_end;  // the summer-time interval ends here (UTC); 0: none
        std::vector<Made> made;
        int64_t asked_utc;
        int32_t asked_offset;
    } cases[] = {
        {"east: summer time (+02:00) ends, +01:00", day + 10 * h,
         {{day + 9 * h + 1800, 2 * h, "113000"}, {day + 10 * h + 600, h, "111000"}}, day + 12 * h, h},
        {"west: summer time (-04:00) ends, -05:00", day + 20 * h,
         {{day + 19 * h + 1800, -4 * h, "153000"}, {day + 20 * h + 600, -5 * h, "151000"}}, day + 22 * h, -5 * h},
        {"zone +08:00 to -05:00", 0, {{day + 2 * h, 8 * h, "100000"}, {day + 16 * h, -5 * h, "110000"}},
         day + 17 * h, -5 * h},
        {"zone -05:00 to +08:00", 0, {{day + 6 * h, -5 * h, "010000"}, {day + 8 * h, 8 * h, "160000"}},
         day + 9 * h, 8 * h},
    };
    auto set_clock = [](int64_t utc, int32_t offset) {
        // as the time frame from the cloud sets them: the SDK clock in UTC,
        // the device clock in local time
        DeviceState.local_time_offset.store(offset);
        uni_time_set_posix(static_cast<uint32_t>(utc), 1);
        ASSERT_EQ(OPRT_OK, uni_time_set_device_ms(static_cast<uint64_t>(utc + offset) * 1000u));
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_.host(kDay));
        const sum_zone_t summer{static_cast<uint32_t>(day - 30 * 86400), static_cast<uint32_t>(c.summer_end)};
        ASSERT_EQ(OPRT_OK, uni_set_sum_zone_tbl(&summer, c.summer_end ? 1 : 0));
        std::vector<int> seconds;  // each recording's length by its name
        for (const Made &m : c.made) {
            set_clock(m.utc, m.offset);
            Fed fed;
            const std::vector<std::string> before = names_in(root_.host(kDay));
            record(0, 40, &fed, 30);
            std::string made;
            for (const std::string &n : names_in(root_.host(kDay)))
                if (std::find(before.begin(), before.end(), n) == before.end()) made = n;
            const std::string prefix = std::string(m.name) + "_";
            ASSERT_EQ(prefix, made.substr(0, prefix.size()));
            seconds.push_back(std::stoi(made.substr(prefix.size() + 4, 2)) - std::stoi(std::string(m.name).substr(4)));
        }
        set_clock(c.asked_utc, c.asked_offset);
        DayQuery q{0, 2026, 1, 2, nullptr};
        ASSERT_EQ(0, SeekFileInfoByDate(&q));
        const uint32_t *r = reinterpret_cast<const uint32_t *>(q.result);
        ASSERT_EQ(c.made.size(), r[0]);
        for (size_t i = 0; i < c.made.size(); ++i) {
            EXPECT_EQ(c.made[i].utc, r[2 + 3 * i]) << c.made[i].name;
            EXPECT_EQ(c.made[i].utc + seconds[i], r[3 + 3 * i]) << c.made[i].name;
        }
        free(q.result);
    }
    // A name whose file holds no readable movie (cut, or a stranger's) is
    // placed by the zone now and the summer-time table.
    fs::remove_all(root_.host(kDay));
    const sum_zone_t summer{static_cast<uint32_t>(day - 30 * 86400), static_cast<uint32_t>(day + 10 * h)};
    ASSERT_EQ(OPRT_OK, uni_set_sum_zone_tbl(&summer, 1));
    set_clock(day + 12 * h, h);
    // (Within the hour that summer's end repeats, a name alone cannot tell.)
    root_.write(std::string(kDay) + "/083000_083030.mp4", std::string("\0\0\0\x10moovjunkjunk", 16));
    root_.write(std::string(kDay) + "/123000_123030.mp4", "");
    root_.write(std::string(kDay) + "/130000_130030.mp4", std::string("\0\0\0\x08mdat\xff\xff\xff\xffmoov", 16));
    DayQuery q{0, 2026, 1, 2, nullptr};
    ASSERT_EQ(0, SeekFileInfoByDate(&q));
    const uint32_t *r = reinterpret_cast<const uint32_t *>(q.result);
    ASSERT_EQ(3u, r[0]);
    EXPECT_EQ(day + 6 * h + 1800, r[2]);  // made in summer, +02:00
    EXPECT_EQ(day + 11 * h + 1800, r[5]);
    EXPECT_EQ(day + 12 * h, r[8]);
    free(q.result);
    ASSERT_EQ(OPRT_OK, uni_set_sum_zone_tbl(nullptr, 0));
}

TEST_F(Record, TheMonthQuerySetsTheDaysWithDirectories) {
    for (const char *dir : {"20260101", "20260131", "20260115", "20260132", "20260100", "2026011", "20260105x",
                            "20251231", "20270101", "-2026011"})
        fs::create_directories(root_.host(std::string("/mnt/sdcard/DVR/") + dir));
    touch("/mnt/sdcard/DVR/20260107");  // a file, not a day
    MonthQuery q{0, 2026, 1, 1u << 30};
    SeekFileByMonth(&q);
    EXPECT_EQ((1u << 1) | (1u << 15) | (1u << 31) | (1u << 30), q.day_bits);
}

// ---- Clean-up --------------------------------------------------------------------------

// An unfinished recording is kept: the start finishes it before and after
// the clean-up (its frames are whole; a full card only lacked room for its
// index).
TEST_F(Record, TheCleanUpDeletesTheOldestThirtyClosedAndKeepsTheUnfinished) {
    const std::string old = "/mnt/sdcard/DVR/20250101", next = "/mnt/sdcard/DVR/20250102";
    char name[32];
    for (int i = 0; i < 40; ++i) {
        std::snprintf(name, sizeof name, "/%02d%02d00_%02d%02d30.mp4", 10 + i / 60, i % 60, 10 + i / 60, i % 60);
        touch(old + name);
    }
    touch(old + "/235900.mp4");  // unfinished: kept
    touch(old + "/notes.txt");
    touch(next + "/090000_090030.mp4");
    for (const char *odd : {"lost+found", "2025ab01", "00000000", "-1000101", "20250100"})
        touch(std::string("/mnt/sdcard/DVR/") + odd + "/000000_000030.mp4");

    plenty_of_room();
    EXPECT_EQ(0, FreeSize(0));
    EXPECT_EQ(42u, names_in(root_.host(old)).size());

    little_room();
    EXPECT_EQ(0, FreeSize(0));
    std::vector<std::string> left = names_in(root_.host(old));
    ASSERT_EQ(12u, left.size());
    EXPECT_EQ("103000_103030.mp4", left[0]);  // the 30 oldest finished ones went
    EXPECT_EQ("235900.mp4", left[10]);
    EXPECT_EQ("notes.txt", left.back());
    EXPECT_EQ(1u, names_in(root_.host(next)).size());
    for (const char *odd : {"lost+found", "2025ab01", "00000000", "-1000101", "20250100"})
        EXPECT_TRUE(fs::exists(root_.host(std::string("/mnt/sdcard/DVR/") + odd + "/000000_000030.mp4"))) << odd;
}

TEST_F(Record, TheCleanUpGoesOnToTheNextDayUntilThirty) {
    touch("/mnt/sdcard/DVR/20241231/235000.mp4");  // only an unfinished recording: the day stays
    touch("/mnt/sdcard/DVR/20250101/notes.txt");  // nothing to delete: the day goes whole
    char name[32];
    for (int i = 0; i < 5; ++i) {
        std::snprintf(name, sizeof name, "/0900%02d_0901%02d.mp4", i, i);
        touch(std::string("/mnt/sdcard/DVR/20250102") + name);
    }
    for (int i = 0; i < 40; ++i) {
        std::snprintf(name, sizeof name, "/10%02d00_10%02d30.mp4", i, i);
        touch(std::string("/mnt/sdcard/DVR/20250103") + name);
    }
    little_room();
    EXPECT_EQ(0, FreeSize(0));
    EXPECT_EQ(std::vector<std::string>{"235000.mp4"}, names_in(root_.host("/mnt/sdcard/DVR/20241231")));
    EXPECT_FALSE(fs::exists(root_.host("/mnt/sdcard/DVR/20250101")));
    EXPECT_FALSE(fs::exists(root_.host("/mnt/sdcard/DVR/20250102")));
    EXPECT_EQ(10u, names_in(root_.host("/mnt/sdcard/DVR/20250103")).size());
}

TEST_F(Record, TheCleanUpRefusesWithoutCardOrMode) {
    little_room();
    EXPECT_EQ(-1, FreeSize(2));
    EXPECT_EQ(-1, FreeSize(-1));
    board_umount("/mnt/sdcard");
    EXPECT_EQ(-1, FreeSize(0));
}

// ---- Playback ------------------------------------------------------------------------------

bool wait_until(const std::function<bool()> &f, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class Playback : public Record {
protected:
    void SetUp() override {
        Record::SetUp();
        if (HasFatalFailure()) return;
        path_ = record(next_key(0), kPictures, &fed_);
        DeviceState.local_time_offset.store(-7200);
        DayQuery q{0, 2026, 1, 2, nullptr};
        ASSERT_EQ(0, SeekFileInfoByDate(&q));
        start_ = reinterpret_cast<uint32_t *>(q.result)[2];
        end_ = reinterpret_cast<uint32_t *>(q.result)[3];
        free(q.result);
        EXPECT_EQ(kOneAmMs / 1000 + 7200, start_);
        EXPECT_EQ(start_ + 5, end_);  // 120 pictures of 40 ms
    }

    std::vector<fake_pb::Frame> play(uint32_t skip) {
        fake_pb::clear();
        EXPECT_EQ(0, StartPlayback(start_ + skip, start_, end_, 3));
        EXPECT_TRUE(wait_until([] { return !record::PlaybackRunning(); }));
        // the end is told on the thread's way out, which a busy machine may
        // run just after the running flag went down
        EXPECT_TRUE(wait_until([] { return fake_pb::finishes() > 0; }));
        return fake_pb::frames();
    }

    std::string path_;
    Fed fed_;
    uint32_t start_ = 0, end_ = 0;
};

TEST_F(Playback, TheAnnexBSentIsFfmpegs) {
    std::vector<fake_pb::Frame> frames = play(0);
    EXPECT_EQ(1u, fake_pb::finishes()) << "the end of the recording is told to the phone";
    Bytes video;
    size_t nv = 0, na = 0;
    for (const fake_pb::Frame &f : frames) {
        EXPECT_EQ(3, f.client);
        EXPECT_EQ(f.pts, f.timestamp);
        if (f.video) {
            ++nv;
            EXPECT_EQ(2u, f.codec);
            // each frame at its own time in the file: 40 ms apart from 0 on
            EXPECT_EQ(uint64_t(start_) * 1000 + (nv - 1) * 40, f.pts);
            EXPECT_EQ(fed_.sync[nv - 1] ? 1u : 0u, f.frame_type) << nv;
            video.insert(video.end(), f.data.begin(), f.data.end());
        } else {
            ++na;
            EXPECT_EQ(101u, f.codec);
            EXPECT_EQ(8000u, f.sample_rate);
            EXPECT_EQ(16u, f.data_bits);
            EXPECT_EQ(0u, f.channels);
            EXPECT_EQ(uint64_t(start_) * 1000 + (na - 1) * 40, f.pts);
            ASSERT_LE(na, fed_.pcm.size());
            EXPECT_EQ(fed_.pcm[na - 1], f.data) << na;
        }
    }
    EXPECT_EQ(fed_.h264.size(), nv);
    EXPECT_EQ(fed_.pcm.size(), na);
    const std::string annexb = root_.dir() + "/ffmpeg.h264";
    std::string out;
    ASSERT_EQ(0, compat_test::run("ffmpeg -nostdin -v error -y -i " + root_.host(path_) +
                                      " -map 0:v:1 -c:v copy -bsf:v h264_mp4toannexb -f h264 " + annexb + " 2>&1",
                                  &out))
        << out;
    // the same units in the same order; ffmpeg writes a 3-byte start code
    // for a frame's unit that follows the parameter sets it put in front,
    // we write 00 00 00 01 before every unit
    const Bytes want = compat_test::read_file(annexb);
    std::vector<Nal> a = compat_test::split_annexb(want.data(), want.size());
    std::vector<Nal> b = compat_test::split_annexb(video.data(), video.size());
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].type, b[i].type) << i;
        EXPECT_TRUE(a[i].data == b[i].data) << "unit " << i;
    }
    EXPECT_EQ(3u * (fed_.h264.size() + std::count(fed_.sync.begin(), fed_.sync.end(), true) * 2),
              a.size() * 3);  // each frame, and SPS and PPS before each key frame
}

TEST_F(Playback, SeeksStartAtTheKeyFrameBefore) {
    // 40 ms frames, a key frame every 20 (0.8 s): a play time starts a
    // second earlier (a time past the end a second before the end, 4.8 s),
    // at the key frame at or before that time, with the sound of that time
    const struct {
        uint32_t skip;
        uint64_t key_ms;
    } rows[] = {{0, 0}, {1, 800}, {2, 800}, {3, 1600}, {4, 2400}, {100, 2400}};
    for (const auto &r : rows) {
        SCOPED_TRACE("from +" + std::to_string(r.skip) + " s");
        std::vector<fake_pb::Frame> frames = play(r.skip);
        auto first_video = std::find_if(frames.begin(), frames.end(), [](const fake_pb::Frame &f) { return f.video; });
        ASSERT_NE(frames.end(), first_video);
        EXPECT_EQ(uint64_t(start_) * 1000 + r.key_ms, first_video->pts);
        EXPECT_EQ(1u, first_video->frame_type);
        // and it begins with the parameter sets
        ASSERT_GT(first_video->data.size(), 5u);
        EXPECT_EQ(7, first_video->data[4] & 0x1F);
        auto first_audio = std::find_if(frames.begin(), frames.end(), [](const fake_pb::Frame &f) { return !f.video; });
        ASSERT_NE(frames.end(), first_audio);
        EXPECT_EQ(first_video->pts, first_audio->pts);
    }
}

TEST_F(Playback, PauseHoldsAndStopJoins) {
    fake_pb::clear();
    ASSERT_EQ(0, StartPlayback(start_, start_, end_, 1));
    PausePlayback(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t held = fake_pb::count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(held, fake_pb::count());
    EXPECT_TRUE(record::PlaybackRunning());
    ResumePlayback(1);
    EXPECT_TRUE(wait_until([] { return !record::PlaybackRunning(); }));
    // The end is told by the playback thread on its way out, which a busy
    // machine may run just after the running flag went down.
    EXPECT_TRUE(wait_until([] { return fake_pb::finishes() == 1u; }));
    EXPECT_EQ(fed_.h264.size() + fed_.pcm.size(), fake_pb::count());
    EXPECT_EQ(1u, fake_pb::finishes());

    fake_pb::clear();
    ASSERT_EQ(0, StartPlayback(start_, start_, end_, 1));
    StopPlayback();
    EXPECT_FALSE(record::PlaybackRunning());
    EXPECT_EQ(0u, fake_pb::finishes()) << "a stop ordered by the phone is not told back";
    const size_t sent = fake_pb::count();
    EXPECT_LT(sent, fed_.h264.size() + fed_.pcm.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sent, fake_pb::count());

    EXPECT_EQ(-1, StartPlayback(start_, start_, end_ + 1, 1));
    EXPECT_EQ(-1, StartPlayback(start_, start_ + 1, end_, 1));
}

std::mutex g_ends_mu;
std::vector<uint8_t> g_ends;

void note_end(uint8_t client) {
    std::lock_guard<std::mutex> lk(g_ends_mu);
    g_ends.push_back(client);
}

// The ends told from here on reach ends(); nothing was played yet.
void hear_ends_from_now() {
    {
        std::lock_guard<std::mutex> lk(g_ends_mu);
        g_ends.clear();
    }
    SetPlaybackEndCallback(note_end);
    fake_pb::clear();
}

std::vector<uint8_t> ends() {
    std::lock_guard<std::mutex> lk(g_ends_mu);
    return g_ends;
}

// However a playback ends, the callback installed at start-up hears of its
// client once: played to its end, stopped while paused, or ended by another
// start.
TEST_F(Playback, EveryEndIsToldToTheBrowsingRule) {
    hear_ends_from_now();
    ASSERT_EQ(0, StartPlayback(start_, start_, end_, 1));
    EXPECT_TRUE(wait_until([] { return ends().size() == 1; })) << "played to its end";
    EXPECT_EQ(1u, fake_pb::finishes());
    ASSERT_EQ(0, StartPlayback(start_, start_, end_, 2));
    PausePlayback(2);
    StopPlayback();
    ASSERT_EQ(0, StartPlayback(start_, start_, end_, 3));
    PausePlayback(3);
    ASSERT_EQ(0, StartPlayback(start_, start_, end_, 4));
    StopPlayback();
    StopPlayback();
    SetPlaybackEndCallback(nullptr);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), ends());
}

// Phone 1's playback ended by phone 2's start: phone 1's pause, resume and
// stop (its session ending) reach nothing; phone 2's own reach its playback.
TEST_F(Playback, APhonesOrdersReachOnlyItsOwnPlayback) {
    hear_ends_from_now();
    ASSERT_EQ(0, StartPlayback(start_, start_, end_, 1));
    ASSERT_EQ(0, StartPlayback(start_, start_, end_, 2));
    PausePlayback(2);
    PausePlayback(1);
    ResumePlayback(1);
    // At most the pass under way when the pause came: a picture and four
    // sound frames.
    const size_t held = fake_pb::count();
    const auto watch_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < watch_end && fake_pb::count() <= held + 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(fake_pb::count(), held + 5) << "paused by its phone only";
    ResumePlayback(2);
    PausePlayback(1);
    StopPlaybackOf(1);
    EXPECT_TRUE(record::PlaybackRunning()) << "another phone's stop";
    EXPECT_TRUE(wait_until([] { return fake_pb::finishes() == 1u; })) << "played to its end";
    SetPlaybackEndCallback(nullptr);
    EXPECT_EQ((std::vector<uint8_t>{1, 2}), ends());
    size_t second = 0;
    for (const fake_pb::Frame &f : fake_pb::frames()) second += f.client == 2;
    EXPECT_EQ(fed_.h264.size() + fed_.pcm.size(), second) << "the second phone's playback whole";
}

TEST_F(Playback, AFileThatDoesNotReadEndsAtOnce) {
    // the file went bad after the query
    root_.write(path_, "not an mp4 file");
    std::vector<fake_pb::Frame> frames = play(0);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(1u, fake_pb::finishes()) << "the phone is told at once";
}

// A recording whose pictures stalled for 4 s (a busy encoder): 100 frames
// of 40 ms, the last lasting until the next capture 4.04 s later, then 100
// more; a key frame every 25 frames (each second of pictures: at 0, 1, 2
// and 3 s, then at 8, 9, 10 and 11 s); the sound runs on through the
// stall. Played from +4 s, the phone gets the key frame at 3.0 s first;
// from +9 s, the one at 8.0 s; every frame stamped with its own time, the
// sound with its own, sent in the order of those times.
TEST_F(Record, PlaybackAndSeeksUseEachFramesOwnTime) {
    constexpr int kFrames = 200;
    std::vector<std::vector<Nal>> pictures;
    {
        compat_test::VideoEncoder enc("libx264", AV_PIX_FMT_YUV420P, kW, kH, 25);
        ASSERT_TRUE(enc.ok());
        for (int i = 0; i < kFrames; ++i) {
            std::vector<Nal> units;
            for (const Bytes &p : enc.encode(i)) {
                std::vector<Nal> u = compat_test::split_annexb(p.data(), p.size());
                units.insert(units.end(), u.begin(), u.end());
            }
            pictures.push_back(units);
        }
    }
    // each picture's time in the file, ms
    const auto own_ms = [](int i) { return uint64_t(i < 100 ? i * 40 : 8000 + (i - 100) * 40); };
    const Media &m = media();
    // the wall clock runs on from each setting, and a busy machine encodes slowly
    board_set_wall_ms(kOneAmMs);
    ASSERT_EQ(0, MP4RecordStart());
    size_t pcm = 0;
    for (int i = 0; i < kFrames; ++i) {
        for (const Nal &u : pictures[i])
            Mp4WriteH264(u.data.data(), static_cast<uint32_t>(u.data.size()), static_cast<uint32_t>(u.type),
                         9000000 + own_ms(i) * 1000);
        Mp4WriteJpeg(m.jpegs[i % m.jpegs.size()].data(), static_cast<uint32_t>(m.jpegs[i % m.jpegs.size()].size()),
                     9000000 + own_ms(i) * 1000);
        const uint64_t until = i + 1 < kFrames ? own_ms(i + 1) : own_ms(i) + 40;
        for (uint64_t t = own_ms(i); t < until; t += 40, ++pcm) Mp4WritePcm(m.pcm[pcm % m.pcm.size()].data(), 640);
    }
    MP4RecordStop();
    ASSERT_EQ(300u, pcm);
    const std::vector<std::string> names = names_in(root_.host(kDay));
    ASSERT_EQ(1u, names.size());
    record::RecordingTimes t;
    ASSERT_TRUE(record::ParseRecordingName(names[0].c_str(), ".mp4", &t)) << names[0];
    EXPECT_EQ(12u, t.end - t.start) << "named by what it holds: 12 s";
    DayQuery q{0, 2026, 1, 2, nullptr};
    ASSERT_EQ(0, SeekFileInfoByDate(&q));
    free(q.result);
    ASSERT_EQ(1u, record::DayIndexForTest().size());
    const record::IndexEntry e = record::DayIndexForTest()[0];
    const uint64_t base = uint64_t(e.start) * 1000;
    const struct {
        uint32_t from;
        int key;  // the first picture sent
    } rows[] = {{4, 75}, {9, 100}};
    for (const auto &r : rows) {
        SCOPED_TRACE("from +" + std::to_string(r.from) + " s");
        fake_pb::clear();
        ASSERT_EQ(0, StartPlayback(e.start + r.from, e.start, e.end, 3));
        ASSERT_TRUE(wait_until([] { return !record::PlaybackRunning() && fake_pb::finishes() > 0; }));
        const std::vector<fake_pb::Frame> frames = fake_pb::frames();
        int picture = r.key;
        uint64_t sound = own_ms(r.key), last = 0;
        for (const fake_pb::Frame &f : frames) {
            EXPECT_GE(f.pts, last) << "sent in the order of their times";
            last = f.pts;
            if (f.video) {
                EXPECT_EQ(base + own_ms(picture), f.pts) << "picture " << picture;
                if (picture == r.key) {
                    EXPECT_EQ(1u, f.frame_type) << "a key frame first";
                }
                ++picture;
            } else {
                EXPECT_EQ(base + sound, f.pts);
                sound += 40;
            }
        }
        EXPECT_EQ(kFrames, picture) << "every picture from the key frame on";
        EXPECT_EQ(12000u, sound) << "every sound frame from the key frame's time on";
    }
}

// ---- Round trips: recorded, listed, played ---------------------------------------------

// What the phone gets of the recording `name` in the day directory of
// `day` ("YYYYMMDD"): the day query must list it, and the playback of its
// start and end sends these frames (nothing when it is not listed).
std::vector<fake_pb::Frame> list_and_play(const std::string &day, const std::string &name) {
    const int y = std::stoi(day.substr(0, 4)), m = std::stoi(day.substr(4, 2)), d = std::stoi(day.substr(6, 2));
    DayQuery q{0, uint32_t(y), uint32_t(m), uint32_t(d), nullptr};
    SeekFileInfoByDate(&q);
    EXPECT_NE(nullptr, q.result);
    if (!q.result) return {};
    const uint32_t *r = reinterpret_cast<const uint32_t *>(q.result);
    std::set<std::pair<uint32_t, uint32_t>> answered;
    for (uint32_t i = 0; i < r[0]; ++i) answered.insert({r[2 + 3 * i], r[3 + 3 * i]});
    free(q.result);
    for (const record::IndexEntry &e : record::DayIndexForTest()) {
        if (e.file_name != name) continue;
        EXPECT_TRUE(answered.count({e.start, e.end})) << name;
        fake_pb::clear();
        EXPECT_EQ(0, StartPlayback(e.start, e.start, e.end, 3)) << name;
        EXPECT_TRUE(wait_until([] { return !record::PlaybackRunning() && fake_pb::finishes() > 0; })) << name;
        return fake_pb::frames();
    }
    ADD_FAILURE() << name << " not listed on " << day;
    return {};
}

size_t video_frames(const std::vector<fake_pb::Frame> &frames) {
    return size_t(std::count_if(frames.begin(), frames.end(), [](const fake_pb::Frame &f) { return f.video; }));
}

// The pictures played, length-prefixed as recorded (parameter sets left out).
std::vector<Bytes> pictures_of(const std::vector<fake_pb::Frame> &frames) {
    std::vector<Bytes> video;
    for (const fake_pb::Frame &fr : frames) {
        if (!fr.video) continue;
        for (Nal &u : compat_test::split_annexb(fr.data.data(), fr.data.size())) {
            if (u.type == 7 || u.type == 8) continue;
            kova::store_be32(u.data.data(), static_cast<uint32_t>(u.data.size() - 4));
            video.push_back(std::move(u.data));
        }
    }
    return video;
}

std::vector<Bytes> audio_of(const std::vector<fake_pb::Frame> &frames) {
    std::vector<Bytes> out;
    for (const fake_pb::Frame &f : frames)
        if (!f.video) out.push_back(f.data);
    return out;
}

// The clock steps during a recording (the time sync, an indoor unit's
// clock a little behind): the recording keeps its start's day and is named
// by what it holds, is listed and plays whole; a file begun at a rebuild
// after the step is named by the clock it began at, and is listed and
// plays whole on that day.
TEST_F(Record, AClockStepDuringARecordingKeepsItListedAndWhole) {
    struct Row {
        const char *what;
        int64_t step_ms;
        const char *day_after;  // the day directory of the clock after the step
    } rows[] = {
        {"+2 h", 7200000, "20260102"},
        {"-2 h", -7200000, "20260101"},
        {"-5 s", -5000, "20260102"},
    };
    const auto &rebuilt = pictures_at(176, 144);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(root_.host("/mnt/sdcard/DVR"));
        board_set_wall_ms(kOneAmMs);
        ASSERT_EQ(0, MP4RecordStart());
        Fed fed;
        feed(0, kPictures / 2, &fed);
        board_set_wall_ms(uint64_t(int64_t(kOneAmMs) + r.step_ms));
        feed(kPictures / 2, kPictures, &fed);
        const size_t after = feed_pictures(rebuilt);
        MP4RecordStop();

        // 120 pictures of 40 ms: 4.8 s
        const std::string first = "010000_010005.mp4";
        std::vector<std::string> names = names_in(root_.host(kDay));
        ASSERT_TRUE(std::binary_search(names.begin(), names.end(), first)) << ::testing::PrintToString(names);
        std::vector<fake_pb::Frame> played = list_and_play("20260102", first);
        EXPECT_EQ(fed.h264.size(), video_frames(played));
        EXPECT_TRUE(audio_of(played) == fed.pcm);

        // the rebuild's file: 40 pictures of 40 ms, 1.6 s
        std::vector<std::string> later = names_in(root_.host(std::string("/mnt/sdcard/DVR/") + r.day_after));
        later.erase(std::remove(later.begin(), later.end(), first), later.end());
        ASSERT_EQ(1u, later.size()) << ::testing::PrintToString(later);
        record::RecordingTimes t;
        ASSERT_TRUE(record::ParseRecordingName(later[0].c_str(), ".mp4", &t)) << later[0];
        EXPECT_EQ(2u, t.end - t.start) << later[0];
        played = list_and_play(r.day_after, later[0]);
        EXPECT_EQ(after, video_frames(played));
        EXPECT_EQ(rebuilt.size(), audio_of(played).size());
    }
}

// Six encoder rebuilds in the recording's first second: seven files, each
// under a name of its own, none written over, every slice fed in one of
// them, each file whole, listed and played.
TEST_F(Record, SixRebuildsInOneSecondOverwriteNothing) {
    const auto &a = pictures_at(kW, kH), &b = pictures_at(176, 144);
    const std::vector<std::vector<Nal>> run_a(a.begin(), a.begin() + kGop), run_b(b.begin(), b.begin() + kGop);
    // a recording cut at an earlier rebuild, closed and named: its second
    // is taken too
    touch(std::string(kDay) + "/010003_010004.mp4");
    board_set_wall_ms(kOneAmMs);
    ASSERT_EQ(0, MP4RecordStart());
    size_t fed = 0;
    for (int run = 0; run < 7; ++run) {
        board_set_wall_ms(kOneAmMs + 100u * run);
        fed += feed_pictures(run % 2 ? run_b : run_a);
    }
    MP4RecordStop();
    std::vector<std::string> names = names_in(root_.host(kDay));
    names.erase(std::remove(names.begin(), names.end(), "010003_010004.mp4"), names.end());
    ASSERT_EQ(7u, names.size()) << ::testing::PrintToString(names);
    std::set<std::string> starts;
    size_t samples = 0;
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(finished_name(n));
        EXPECT_TRUE(starts.insert(n.substr(0, 6)).second) << "one start second per file";
        EXPECT_NE("010003", n.substr(0, 6));
        const std::string dev = std::string(kDay) + "/" + n;
        ASSERT_TRUE(reads_whole(dev));
        std::string out;
        EXPECT_TRUE(decodes(root_.host(dev), &out)) << out;
        kova_mp4::Movie m;
        std::string err;
        ASSERT_TRUE(kova_mp4::read_movie(dev.c_str(), &m, nullptr, &err)) << err;
        ASSERT_EQ(4u, m.tracks.size());
        EXPECT_EQ(size_t(kGop), m.tracks[3].sizes.size());
        samples += m.tracks[3].sizes.size();
        // listed, and played whole
        const std::vector<fake_pb::Frame> played = list_and_play("20260102", n);
        EXPECT_EQ(size_t(kGop), video_frames(played));
        EXPECT_EQ(size_t(kGop), audio_of(played).size());
    }
    EXPECT_EQ(fed, samples) << "every slice fed is in a file";
}

// The capture times ffprobe reads for a stream's packets, in seconds, and
// the stream's duration.
std::vector<double> packet_times(const std::string &file, int stream, double *duration) {
    std::string out;
    const std::string s = std::to_string(stream);
    compat_test::run("ffprobe -v error -select_streams " + s + " -show_entries stream=duration -of csv=p=0 " + file +
                         " 2>&1",
                     &out);
    *duration = std::atof(out.c_str());
    out.clear();
    compat_test::run("ffprobe -v error -select_streams " + s + " -show_entries packet=pts_time -of csv=p=0 " + file +
                         " 2>&1",
                     &out);
    std::vector<double> t;
    std::istringstream is(out);
    for (std::string line; std::getline(is, line);)
        if (!line.empty()) t.push_back(std::atof(line.c_str()));
    return t;
}

// Pictures captured at an uneven, slow rate (a dark scene): each lasts
// until the next one's capture, the last one the profile's frame time. The
// file lasts what was captured, is named by it, and plays every frame.
TEST_F(Record, EachFrameLastsUntilTheNextOnesCapture) {
    const Media &m = media();
    constexpr int kFrames = 24;
    std::vector<uint64_t> at;  // capture times, microseconds
    for (uint64_t t = 9000000; at.size() < kFrames; t += at.size() % 2 ? 400000 : 600000) at.push_back(t);
    ASSERT_EQ(0, MP4RecordStart());
    size_t pcm = 0;
    for (int i = 0; i < kFrames; ++i) {
        for (const Nal &u : m.pictures[i])
            Mp4WriteH264(u.data.data(), static_cast<uint32_t>(u.data.size()), static_cast<uint32_t>(u.type), at[i]);
        Mp4WriteJpeg(m.jpegs[i].data(), static_cast<uint32_t>(m.jpegs[i].size()), at[i]);
        // the sound of the time until the next picture, 40 ms a frame
        const uint64_t until = i + 1 < kFrames ? at[i + 1] : at[i] + 40000;
        for (uint64_t k = 0; k < (until - at[i]) / 40000; ++k, ++pcm) Mp4WritePcm(m.pcm[pcm % m.pcm.size()].data(), 640);
    }
    MP4RecordStop();
    // 11.4 s from the first capture to the last, and 40 ms of the last
    const double seconds = double(at.back() - at.front()) / 1e6 + 0.04;
    ASSERT_NEAR(11.44, seconds, 1e-9);
    const std::string name = "010000_010012.mp4";
    ASSERT_EQ(std::vector<std::string>{name}, names_in(root_.host(kDay)));
    const std::string file = root_.host(std::string(kDay) + "/" + name);
    for (const int stream : {0, 3}) {  // the JPEG and the H.264 track
        SCOPED_TRACE("stream " + std::to_string(stream));
        double duration = 0;
        const std::vector<double> t = packet_times(file, stream, &duration);
        EXPECT_NEAR(seconds, duration, 1.0 / 90000);
        ASSERT_EQ(size_t(kFrames), t.size());
        for (int i = 0; i < kFrames; ++i) EXPECT_NEAR(double(at[i] - at[0]) / 1e6, t[i] - t[0], 1.0 / 90000) << i;
    }
    double audio = 0;
    packet_times(file, 2, &audio);
    EXPECT_NEAR(seconds, audio, 1.0 / 8000);
    std::string out;
    EXPECT_TRUE(decodes(file, &out)) << out;
    const std::vector<fake_pb::Frame> played = list_and_play("20260102", name);
    EXPECT_EQ(size_t(kFrames), video_frames(played));
    EXPECT_EQ(pcm, audio_of(played).size());
}

// Capture times as a loaded encoder hands frames over: jittering around the
// frame time, a stall, then a burst a millisecond apart. Every frame of
// each track lies on its own step of the profile's frame time (a player
// stepping by it, as ffmpeg does, refuses two frames on one step), near
// its capture time, and the file lasts what was captured.
TEST_F(Record, JitteredAndBurstFramesEachKeepTheirOwnStep) {
    const Media &m = media();
    constexpr uint64_t kStep = 1000000 / kFps;
    const int64_t jitter[] = {0, 13000, -9000, 17000, -15000, 4000, 11000, -12000};
    std::vector<uint64_t> at;  // capture times, microseconds
    uint64_t t = 9000000;
    for (int i = 0; i < 40; ++i) {
        at.push_back(t + static_cast<uint64_t>(jitter[i % 8] + 20000));
        t += kStep;
        if (i == 20) t += 5 * kStep + 7000;  // a stall ...
    }
    for (int i = 21; i < 25; ++i) at[i] = at[21] + static_cast<uint64_t>(i - 21) * 1000;  // ... then a burst
    ASSERT_EQ(0, MP4RecordStart());
    for (size_t i = 0; i < at.size(); ++i) {
        for (const Nal &u : m.pictures[i])
            Mp4WriteH264(u.data.data(), static_cast<uint32_t>(u.data.size()), static_cast<uint32_t>(u.type), at[i]);
        Mp4WriteJpeg(m.jpegs[i].data(), static_cast<uint32_t>(m.jpegs[i].size()), at[i]);
        Mp4WritePcm(m.pcm[i].data(), 640);
    }
    MP4RecordStop();
    const std::vector<std::string> names = names_in(root_.host(kDay));
    ASSERT_EQ(1u, names.size());
    const std::string file = root_.host(std::string(kDay) + "/" + names[0]);
    const double step = 1.0 / kFps, seconds = double(at.back() - at.front()) / 1e6 + step;
    for (const int stream : {0, 3}) {  // the JPEG and the H.264 track
        SCOPED_TRACE("stream " + std::to_string(stream));
        double duration = 0;
        const std::vector<double> p = packet_times(file, stream, &duration);
        ASSERT_EQ(at.size(), p.size());
        // frames at the full rate that came early push the ones after them
        // to later steps: the track may end up to two steps late
        EXPECT_NEAR(seconds, duration, 2 * step);
        for (size_t i = 0; i < p.size(); ++i) {
            const double steps = (p[i] - p[0]) / step;
            EXPECT_NEAR(std::round(steps), steps, 1e-3) << i << ": off the frame-time grid";
            if (i > 0) {
                EXPECT_GE(p[i] - p[i - 1], step - 1e-6) << i;
            }
            // the burst's frames are late by at most the steps they needed
            EXPECT_NEAR(double(at[i] - at[0]) / 1e6, p[i] - p[0], 4 * step) << i;
        }
    }
    std::string out;
    EXPECT_TRUE(decodes(file, &out)) << out;
}

// ---- Power cuts and failing writes ----------------------------------------------------

std::string clock_name(uint64_t ms) {
    const time_t t = static_cast<time_t>(ms / 1000);
    struct tm tm;
    gmtime_r(&t, &tm);
    char b[8];
    std::snprintf(b, sizeof b, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
}

// Frames ffprobe reads from a file's H.264 stream (-1: none found).
int h264_frames(const std::string &file) {
    std::string out;
    compat_test::run("ffprobe -v error -count_frames -select_streams v -show_entries stream=codec_name,nb_read_frames "
                     "-of csv=p=0 " + file + " 2>&1",
                     &out);
    std::istringstream is(out);
    std::string line;
    while (std::getline(is, line))
        if (line.rfind("h264,", 0) == 0) return std::atoi(line.c_str() + 5);
    return -1;
}

// How a power cut or a crash leaves a recording on the card: the closed
// file's bytes before its "moov" (whose "mdat" size was never set), cut or
// never written from some point on. Returns the offset up to which the
// bytes are the recording's.
struct Cut {
    const char *name;
    std::function<uint64_t(Bytes &, const kova_mp4::Movie &, uint64_t moov_at)> make;
    bool playable;
};

uint64_t in_picture(const kova_mp4::Movie &m, size_t k, uint64_t into) { return m.tracks[3].offsets[k] + into; }

const Cut kCuts[] = {
    {"moov never written", [](Bytes &f, const kova_mp4::Movie &, uint64_t moov_at) {
         f.resize(moov_at);
         return moov_at;
     }, true},
    {"cut inside a picture", [](Bytes &f, const kova_mp4::Movie &m, uint64_t) {
         f.resize(in_picture(m, 61, 333));
         return uint64_t(f.size());
     }, true},
    {"cut inside a record header", [](Bytes &f, const kova_mp4::Movie &m, uint64_t) {
         f.resize(in_picture(m, 40, 0) - 9);
         return uint64_t(f.size());
     }, true},
    {"tail never written", [](Bytes &f, const kova_mp4::Movie &m, uint64_t moov_at) {
         const uint64_t from = in_picture(m, 87, 100);
         f.resize(moov_at);
         std::fill(f.begin() + static_cast<long>(from), f.end(), 0);
         return from;
     }, true},
    {"only the first picture and what came with it", [](Bytes &f, const kova_mp4::Movie &m, uint64_t) {
         f.resize(in_picture(m, 1, 0) - 28);  // before the second picture's record header
         return uint64_t(f.size());
     }, true},
    {"cut before the first picture is whole", [](Bytes &f, const kova_mp4::Movie &m, uint64_t) {
         f.resize(in_picture(m, 0, 200));
         return uint64_t(0);
     }, false},
    {"nothing but the file's head", [](Bytes &f, const kova_mp4::Movie &, uint64_t) {
         f.resize(20);
         return uint64_t(0);
     }, false},
};

TEST_F(Record, AnUnfinishedRecordingIsFinishedFromItsMediaData) {
    Fed fed;
    const std::string closed = record(next_key(0), kPictures, &fed, 5);
    ASSERT_EQ("010000_010005.mp4", fs::path(closed).filename().string());
    const Bytes whole = compat_test::read_file(root_.host(closed));
    kova_mp4::Movie movie;
    uint64_t size = 0;
    std::string err;
    ASSERT_TRUE(kova_mp4::read_movie(closed.c_str(), &movie, &size, &err)) << err;
    const std::vector<compat_test::BoxAt> boxes = compat_test::walk_boxes(whole);
    const compat_test::BoxAt *moov = compat_test::find_box(boxes, "moov");
    const compat_test::BoxAt *mdat = compat_test::find_box(boxes, "mdat");
    ASSERT_TRUE(moov && mdat);
    ASSERT_EQ(4u, movie.tracks.size());
    ASSERT_EQ(fed.h264.size(), movie.tracks[3].sizes.size());
    ASSERT_TRUE(fs::remove(root_.host(closed)));
    const std::string unfinished = std::string(kDay) + "/010000.mp4";
    for (const Cut &c : kCuts) {
        SCOPED_TRACE(c.name);
        Bytes f = whole;
        kova::store_be32(f.data() + mdat->at, 8);  // as written at the file's start
        const uint64_t kept = c.make(f, movie, moov->at);
        compat_test::write_file(root_.host(unfinished), f);

        record::Mp4RecoverUnfinished();  // what the control thread does when the card comes up
        const std::vector<std::string> names = names_in(root_.host(kDay));
        if (!c.playable) {
            EXPECT_TRUE(names.empty()) << "nothing to play: deleted";
            continue;
        }
        // every picture whose bytes are whole, and every sample beside them
        size_t pictures = 0;
        double seconds = 0;
        for (const kova_mp4::Track &t : movie.tracks) {
            size_t k = 0;
            uint64_t d = 0;
            for (; k < t.sizes.size() && t.offsets[k] + t.sizes[k] <= kept; ++k) d += t.durations[k];
            if (&t == &movie.tracks[3]) pictures = k;
            seconds = std::max(seconds, double(d) / t.timescale);
        }
        ASSERT_GT(pictures, 0u);
        const std::string name = "010000_" + clock_name(kOneAmMs + uint64_t(std::ceil(seconds)) * 1000) + ".mp4";
        ASSERT_EQ(std::vector<std::string>{name}, names);
        const std::string file = root_.host(std::string(kDay) + "/" + name);
        EXPECT_EQ(int(pictures), h264_frames(file));
        std::string out;
        EXPECT_TRUE(decodes(file, &out)) << out;
        EXPECT_TRUE(reads_whole(std::string(kDay) + "/" + name));
        // listed by the day query like any closed recording
        DayQuery q{0, 2026, 1, 2, nullptr};
        ASSERT_EQ(0, SeekFileInfoByDate(&q));
        EXPECT_EQ(1u, *reinterpret_cast<uint32_t *>(q.result));
        free(q.result);
        fs::remove(file);
    }
    // a file closed whole but never named gets only its name
    compat_test::write_file(root_.host(unfinished), whole);
    record::Mp4RecoverUnfinished();
    EXPECT_EQ(std::vector<std::string>{"010000_010005.mp4"}, names_in(root_.host(kDay)));
    EXPECT_TRUE(compat_test::read_file(root_.host(closed)) == whole) << "byte for byte as closed";
}

TEST_F(Record, TheControlThreadFinishesRecordingsEachTimeTheCardComesUp) {
    // two recordings as power cuts left them: closed ones without "moov"
    std::vector<std::string> cut;
    std::vector<Bytes> bytes;
    for (const uint64_t at : {uint64_t{kOneAmMs}, uint64_t{kOneAmMs + 3600000ull}}) {
        board_set_wall_ms(at);
        Fed fed;
        const std::string closed = record(next_key(0), kPictures, &fed, 5);
        Bytes f = compat_test::read_file(root_.host(closed));
        const std::vector<compat_test::BoxAt> boxes = compat_test::walk_boxes(f);
        ASSERT_TRUE(compat_test::find_box(boxes, "moov") && compat_test::find_box(boxes, "mdat"));
        f.resize(compat_test::find_box(boxes, "moov")->at);
        kova::store_be32(f.data() + compat_test::find_box(boxes, "mdat")->at, 8);
        ASSERT_TRUE(fs::remove(root_.host(closed)));
        cut.push_back(root_.host(closed.substr(0, closed.find('_')) + ".mp4"));
        bytes.push_back(std::move(f));
    }
    // left on the card once both are made (a start finishes what it finds)
    for (size_t i = 0; i < cut.size(); ++i) compat_test::write_file(cut[i], bytes[i]);
    const std::string day = root_.host(kDay);
    // at start the card is not up yet; the first file is there
    fs::rename(cut[1], root_.dir() + "/later.mp4");
    DeviceState.sd_state.store(SD_STATE_UNKNOWN);
    ASSERT_EQ(0, Mp4Init());
    DeviceState.sd_state.store(SD_STATE_USABLE);
    EXPECT_TRUE(wait_until([&] { return names_in(day) == std::vector<std::string>{"010000_010005.mp4"}; }))
        << names_in(day).size();
    ASSERT_TRUE(wait_until([] { return record::CardSeenUpForTest(); }));
    // the card goes and comes back with another one
    DeviceState.sd_state.store(SD_STATE_NO_DEVICE);
    ASSERT_TRUE(wait_until([] { return !record::CardSeenUpForTest(); }));
    fs::rename(root_.dir() + "/later.mp4", cut[1]);
    DeviceState.sd_state.store(SD_STATE_USABLE);
    const std::vector<std::string> both = {"010000_010005.mp4", "020000_020005.mp4"};
    EXPECT_TRUE(wait_until([&] { return names_in(day) == both; })) << names_in(day).size();
    for (const std::string &n : both) {
        std::string out;
        EXPECT_TRUE(decodes(day + "/" + n, &out)) << n << ": " << out;
        EXPECT_EQ(int(kPictures - next_key(0)), h264_frames(day + "/" + n)) << n;
    }
}

// While a recording runs, the control thread syncs its file every few
// seconds: what the kernel holds of it reaches the card in order, and a
// power cut loses at most the last seconds.
TEST_F(Record, TheRunningRecordingIsSyncedEveryFewSeconds) {
    ASSERT_EQ(0, Mp4Init());
    ASSERT_EQ(0, MP4RecordStart());
    const std::vector<std::string> names = names_in(root_.host(kDay));
    ASSERT_EQ(std::vector<std::string>{"010000.mp4"}, names);
    const std::string running = std::string(kDay) + "/" + names[0];
    Fed fed;
    uint64_t syncs = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        feed(round * 40, round * 40 + 40, &fed);
        const uint64_t written = fs::file_size(root_.host(running));
        const uint64_t fed_ms = board_monotonic_ms();
        ASSERT_TRUE(wait_until([&] {
            const record::SyncedFile s = record::SyncedForTest();
            return s.path == running && s.size >= written && s.count > syncs;
        }, 15)) << "never synced while recording";
        const record::SyncedFile s = record::SyncedForTest();
        syncs = s.count;
        EXPECT_LE(s.at_ms - fed_ms, 3000u) << "synced within a few seconds of the write";
    }
    MP4RecordStop();
}

TEST_F(Record, TheRecoveryPassesOverTheRunningRecording) {
    ASSERT_EQ(0, MP4RecordStart());
    Fed fed;
    feed(0, 30, &fed);
    record::Mp4RecoverUnfinished();
    EXPECT_EQ(std::vector<std::string>{"010000.mp4"}, names_in(root_.host(kDay)));
    feed(30, 60, &fed);
    board_set_wall_ms(kOneAmMs + 3000);
    MP4RecordStop();
    EXPECT_EQ(std::vector<std::string>{"010000_010003.mp4"}, names_in(root_.host(kDay)));
}

// The child of a power-cut round: one short recording after another from
// `t`, each reported once it is closed, until it is killed.
[[noreturn]] void record_until_killed(int fd, uint64_t t) {
    for (;;) {
        board_set_wall_ms(t);
        if (MP4RecordStart() == 0) {
            Fed fed;
            feed(0, 25, &fed);
            board_set_wall_ms(t + 1000);
            MP4RecordStop();
            const std::string line = clock_name(t) + "_" + clock_name(t + 1000) + ".mp4\n";
            if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
        }
        t += 2000;
    }
}

// A fresh start in a child process, as after a reboot; its exit status.
int start_in_child(uint64_t t) {
    const pid_t pid = fork();
    if (pid == 0) {
        board_set_wall_ms(t);
        const int r = MP4RecordStart();  // may take a while: it finishes what a cut left
        // a recording with pictures (one without any is not kept)
        Fed fed;
        feed(0, 25, &fed);
        board_set_wall_ms(board_wall_ms() + 1000);
        MP4RecordStop();
        _exit(r == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Record, PowerCutsLoseNothingClosed) {
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::map<std::string, std::string> closed;  // name -> md5 when first seen
    const std::string dir = root_.host(kDay);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint64_t t0 = kOneAmMs + uint64_t(round) * 3600000ull;
        int p[2];
        ASSERT_EQ(0, pipe(p));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            record_until_killed(p[1], t0);
        }
        close(p[1]);
        // killed at a random moment: writing, closing, naming
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 900)(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        std::string reported;
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) reported.append(buf, static_cast<size_t>(n));
        close(p[0]);
        std::istringstream lines(reported);
        std::string name;
        std::vector<std::string> fresh;
        while (std::getline(lines, name))
            if (!closed.count(name)) fresh.push_back(name);
        for (const std::string &f : fresh) {
            ASSERT_TRUE(fs::exists(dir + "/" + f)) << f;
            closed[f] = md5_of(dir + "/" + f);
        }
        // everything closed before stays byte for byte
        for (const auto &c : closed) EXPECT_EQ(c.second, md5_of(dir + "/" + c.first)) << c.first;
        // every finished name reads whole; the newest decode
        std::vector<std::string> on_card = names_in(dir), finished, unfinished;
        for (const std::string &f : on_card) (finished_name(f) ? finished : unfinished).push_back(f);
        for (const std::string &f : finished) EXPECT_TRUE(reads_whole(std::string(kDay) + "/" + f)) << f;
        for (size_t i = fresh.size() > 2 ? fresh.size() - 2 : 0; i < fresh.size(); ++i) {
            std::string out;
            EXPECT_TRUE(decodes(dir + "/" + fresh[i], &out)) << fresh[i] << ": " << out;
        }
        // at most the one recording that was running is newly unfinished
        EXPECT_LE(unfinished.size(), 1u);
        // at most one was named but not yet reported
        EXPECT_LE(finished.size(), closed.size() + 1);
        for (const auto &c : closed)
            EXPECT_TRUE(std::binary_search(finished.begin(), finished.end(), c.first)) << c.first;

        // the day query lists exactly the finished recordings
        DayQuery q{0, 2026, 1, 2, nullptr};
        SeekFileInfoByDate(&q);
        ASSERT_NE(nullptr, q.result);
        EXPECT_EQ(finished.size(), *reinterpret_cast<uint32_t *>(q.result));
        free(q.result);
        std::set<std::string> listed;
        for (const record::IndexEntry &e : record::DayIndexForTest()) listed.insert(e.file_name);
        EXPECT_EQ(std::set<std::string>(finished.begin(), finished.end()), listed);
        for (const std::string &f : finished) closed.emplace(f, md5_of(dir + "/" + f));

        // the next start, as after a reboot, first finishes the unfinished
        // one from its media data (it then decodes) or deletes it; the
        // control thread, once the card is up, finds nothing more to do
        const uint64_t restart = t0 + 3000000ull;
        ASSERT_EQ(0, start_in_child(restart));
        for (const std::string &f : unfinished) EXPECT_FALSE(fs::exists(dir + "/" + f)) << f;
        const auto recovered = [&unfinished](const std::string &f) {
            return std::any_of(unfinished.begin(), unfinished.end(),
                               [&f](const std::string &u) { return f.compare(0, 7, u.substr(0, 6) + "_") == 0; });
        };
        for (const std::string &f : names_in(dir)) {
            EXPECT_TRUE(finished_name(f)) << f;
            if (!recovered(f) && !closed.count(f)) closed[f] = md5_of(dir + "/" + f);
        }
        record::Mp4RecoverUnfinished();
        for (const std::string &f : names_in(dir)) {
            EXPECT_TRUE(finished_name(f)) << f;
            if (closed.count(f)) continue;
            std::string out;
            EXPECT_TRUE(reads_whole(std::string(kDay) + "/" + f)) << f;
            // a recording cut right after its first picture may hold no
            // JPEG or AAC frame yet (as a closed one may): every stream it
            // has decodes
            EXPECT_TRUE(decodes_all(dir + "/" + f, &out)) << f << ": " << out;
            EXPECT_GT(h264_frames(dir + "/" + f), 0) << f;
            closed[f] = md5_of(dir + "/" + f);
        }
    }
    EXPECT_GE(closed.size(), 6u);
}

TEST_F(Record, WritesFailingAnywhereTouchNothingClosed) {
    Fed a, b;
    const std::string first = record(0, 40, &a);
    board_set_wall_ms(kOneAmMs + 60000);
    const std::string second = record(0, 40, &b);
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, second);
    const std::string dir = root_.host(kDay);
    const std::map<std::string, std::string> closed = {{first, md5_of(root_.host(first))},
                                                       {second, md5_of(root_.host(second))}};
    const uint64_t size = fs::file_size(root_.host(first));
    std::vector<uint64_t> limits = {0, 8, 24, 40, 100, 1000, 4096};
    for (uint64_t l = 8192; l < size; l += size / 12) limits.push_back(l);
    for (uint64_t l : {size - 600, size - 40, size - 8, size - 1, size, size + 1}) limits.push_back(l);
    uint64_t t = kOneAmMs + 120000;
    for (const uint64_t limit : limits) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        t += 2000;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
            board_set_wall_ms(t);
            if (MP4RecordStart() == 0) {
                Fed fed;
                feed(0, 40, &fed);
                board_set_wall_ms(t + 1000);
                MP4RecordStop();
            }
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        for (const auto &c : closed) EXPECT_EQ(c.second, md5_of(root_.host(c.first))) << c.first;
        // a recording whose writes failed never gets a finished name
        for (const std::string &f : names_in(dir)) {
            if (!finished_name(f)) continue;
            EXPECT_TRUE(reads_whole(std::string(kDay) + "/" + f)) << f;
        }
    }
    // the full-size runs finished (40 pictures of 40 ms); the starved ones did not
    const std::string whole = std::string(kDay) + "/" + clock_name(t) + "_" + clock_name(t + 2000) + ".mp4";
    EXPECT_TRUE(fs::exists(root_.host(whole))) << whole;
}

// Runs body in a child process; what it returns, or "exit <status>" when
// the child did not end normally.
std::string in_child(const std::function<std::string()> &body) {
    int p[2];
    if (pipe(p) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        close(p[0]);
        const std::string r = body();
        _exit(write(p[1], r.data(), r.size()) == static_cast<ssize_t>(r.size()) ? 0 : 3);
    }
    close(p[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : "exit " + std::to_string(status);
}

TEST_F(Record, AFailedWriteEndsTheRecordingAsAStopDoes) {
    posted_indoor();
    const std::string got = in_child([] {
        // the card fills up (a file-size limit stands in for it) during a
        // recording started by the indoor unit's order
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {};
        getrlimit(RLIMIT_FSIZE, &rl);
        const rlim_t full = rl.rlim_cur;
        rl.rlim_cur = 30000;
        setrlimit(RLIMIT_FSIZE, &rl);
        Mp4CtrlMsg start{};
        start.order = 1;
        record::Mp4HandleOrder(start);
        Fed fed;
        feed(0, kPictures, &fed);
        record::Mp4FinishFailedRecording();  // the control thread's next pass
        std::string r = "recording " + std::to_string(IsMp4Recording()) + " mode " +
                        std::to_string(DeviceState.activity_mode.load()) + " stop slot " +
                        std::to_string(TimeTaskGet(TT_RECORD_STOP)) + " posted " + posted_indoor();
        // room again: the next start order is obeyed
        rl.rlim_cur = full;
        setrlimit(RLIMIT_FSIZE, &rl);
        record::Mp4HandleOrder(start);
        r += " restarted " + std::to_string(IsMp4Recording()) + " posted " + posted_indoor();
        MP4RecordStop();
        return r;
    });
    EXPECT_EQ("recording 0 mode 0 stop slot " + std::to_string(TT_STOPPED) + " posted 35 1;37 1; restarted 1 posted 35 1;",
              got);
}

// ---- What the phone gets back -------------------------------------------------------------

// The round trip of the phone for the recording that starts at `start`
// (UTC posix seconds) on the test day: the day query lists it, its playback
// runs to the end; the H.264 samples played, parameter sets left out, each
// with its 4-byte length in place of the start code as the writer got it.
// Empty when it is not listed.
std::vector<Bytes> played_back(uint32_t start) {
    DayQuery q{0, 2026, 1, 2, nullptr};
    const int listed = SeekFileInfoByDate(&q);
    uint32_t end = 0;
    const uint32_t *r = reinterpret_cast<const uint32_t *>(q.result);
    for (uint32_t i = 0; listed == 0 && i < r[0]; ++i)
        if (r[2 + 3 * i] == start) end = r[3 + 3 * i];
    free(q.result);
    if (end == 0) return {};
    fake_pb::clear();
    if (StartPlayback(start, start, end, 2) != 0) return {};
    EXPECT_TRUE(wait_until([] { return !record::PlaybackRunning(); }));
    return pictures_of(fake_pb::frames());
}

// The start (UTC posix seconds) of a recording of the test day by its name.
uint32_t start_of(const std::string &name) {
    int h = 0, m = 0, sec = 0;
    if (std::sscanf(name.c_str(), "%2d%2d%2d", &h, &m, &sec) != 3) return 0;
    return static_cast<uint32_t>(kDayStartMs / 1000 + h * 3600 + m * 60 + sec);
}

// ---- The indoor unit's clock offline ---------------------------------------------------

// A restart with the cloud out of reach: no UTC from anywhere, and the
// offset in force not known; the zone and the summer-time table kept from
// the cloud. The indoor unit's dated order sets the clock in its local time
// (10:00 on the test day); a recording made then is named in that local
// time, listed by the day query at the UTC it was made, and played back (a
// download asks the same way) at that time. At +01:00 with summer time in
// force, and after changes of zone.
TEST_F(Record, OfflineAfterARestartTheIndoorUnitsDatedOrderDatesRecordingsInUtc) {
    const int64_t day = static_cast<int64_t>(kDayStartMs / 1000);  // 2026-01-02 00:00 UTC
    constexpr int64_t h = 3600;
    uni_time_test_set_build_time(static_cast<uint32_t>(day - 30 * 86400));  // firmware older than the test day
    const sum_zone_t summer{static_cast<uint32_t>(day - 30 * 86400), static_cast<uint32_t>(day + 30 * 86400)};
    const struct {
        const char *zone;
        bool summer;
        int64_t utc;  // of 10:00 on the unit's clock
    } rows[] = {
        {"+01:00", true, day + 8 * h},
        {"-05:00", true, day + 14 * h},
        {"+08:00", false, day + 2 * h},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.zone) + (r.summer ? " in summer time" : ""));
        fs::remove_all(root_.host(kDay));
        ASSERT_EQ(OPRT_OK, __get_time_zone(r.zone));
        ASSERT_EQ(OPRT_OK, uni_set_sum_zone_tbl(&summer, r.summer ? 1 : 0));
        uni_time_test_clear_sync();
        DeviceState.local_time_offset.store(0);
        ASSERT_EQ(0, SetSystemTime(2026, 1, 2, 10, 0, 0, 5));  // what order 34 sets
        Fed fed;
        const std::string made = record(0, 40, &fed, 30);
        ASSERT_EQ("100000_", fs::path(made).filename().string().substr(0, 7)) << made;
        DayQuery q{0, 2026, 1, 2, nullptr};
        ASSERT_EQ(0, SeekFileInfoByDate(&q));
        const uint32_t *listed = reinterpret_cast<const uint32_t *>(q.result);
        ASSERT_EQ(1u, listed[0]);
        EXPECT_EQ(r.utc, listed[2]) << "listed " << int64_t(listed[2]) - r.utc << " s off";
        free(q.result);
        EXPECT_TRUE(played_back(static_cast<uint32_t>(r.utc)) == fed.h264) << "played back at the real time";
    }
    uni_time_test_set_build_time(0);
}

// A closed recording's bytes as a power cut leaves them: cut before its
// "moov", the "mdat" size as written at the file's start.
Bytes unfinished_copy(const Bytes &whole) {
    const std::vector<compat_test::BoxAt> boxes = compat_test::walk_boxes(whole);
    const compat_test::BoxAt *moov = compat_test::find_box(boxes, "moov");
    const compat_test::BoxAt *mdat = compat_test::find_box(boxes, "mdat");
    if (!moov || !mdat) return Bytes();
    Bytes f(whole.begin(), whole.begin() + static_cast<long>(moov->at));
    kova::store_be32(f.data() + mdat->at, 8);
    return f;
}

// One flipped bit in the head of an unfinished recording: the "ftyp" box
// (bytes 0-23: size, type, major brand, minor version, two compatible
// brands) and the "mdat" header (24-31: size, type).
struct HeadFlip {
    const char *field;
    size_t byte;
    int bit;
};
const HeadFlip kHeadFlips[] = {
    {"ftyp size 24 becomes 25", 3, 0},  {"ftyp size 24 becomes 8", 3, 4},  {"ftyp size, top bit", 0, 7},
    {"ftyp type, first letter", 4, 0},  {"ftyp type, last letter", 7, 5},  {"major brand", 9, 1},
    {"minor version", 14, 3},           {"compatible brand", 21, 6},       {"mdat size 8 becomes 0", 27, 3},
    {"mdat size, top byte", 24, 0},     {"mdat type, first letter", 28, 2}, {"mdat type, last letter", 31, 7},
};

TEST_F(Record, AnUnfinishedRecordingWithAFlippedBitInItsHeadKeepsEveryPicture) {
    Fed fed;
    const std::string closed = record(next_key(0), next_key(0) + 50, &fed, 5);
    ASSERT_FALSE(closed.empty());
    const Bytes cut = unfinished_copy(compat_test::read_file(root_.host(closed)));
    ASSERT_FALSE(cut.empty());
    ASSERT_TRUE(fs::remove(root_.host(closed)));
    const std::string unfinished = std::string(kDay) + "/010000.mp4";
    const uint32_t start = static_cast<uint32_t>(kOneAmMs / 1000);
    for (const HeadFlip &k : kHeadFlips) {
        SCOPED_TRACE(k.field);
        Bytes f = cut;
        f[k.byte] ^= static_cast<uint8_t>(1u << k.bit);
        compat_test::write_file(root_.host(unfinished), f);
        record::Mp4RecoverUnfinished();
        const std::vector<std::string> names = names_in(root_.host(kDay));
        ASSERT_EQ(1u, names.size()) << "kept, not deleted";
        EXPECT_TRUE(finished_name(names[0])) << names[0];
        const std::string file = root_.host(std::string(kDay) + "/" + names[0]);
        EXPECT_EQ(int(fed.h264.size()), h264_frames(file)) << "ffprobe reads every picture";
        // listed by the day query and played back picture for picture
        EXPECT_TRUE(played_back(start) == fed.h264);
        fs::remove(file);
    }
}

// A closed recording as a power cut leaves it, taken off the card: its
// bytes before "moov", its journal's records, the movie its close wrote.
struct Unfinished {
    kova_mp4::Movie movie;
    Bytes cut;
    std::vector<compat_test::JournalRecordAt> recs;
};

Unfinished take_unfinished(const kova_test::TempBoardRoot &root, const std::string &closed) {
    Unfinished u;
    std::string err;
    EXPECT_TRUE(kova_mp4::read_movie(closed.c_str(), &u.movie, nullptr, &err)) << err;
    EXPECT_EQ(4u, u.movie.tracks.size());
    u.cut = unfinished_copy(compat_test::read_file(root.host(closed)));
    EXPECT_TRUE(fs::remove(root.host(closed)));
    if (u.movie.tracks.size() == 4 && !u.cut.empty()) u.recs = compat_test::journal_records(u.cut, 32, u.cut.size());
    return u;
}

// The picture or sound frame a lost record held, taken off what is expected.
void lose_record(const kova_mp4::Movie &m, const compat_test::JournalRecordAt &r, std::vector<Bytes> *pictures,
                 std::vector<Bytes> *sound) {
    for (const auto &[track, v] : {std::pair{size_t{3}, pictures}, std::pair{size_t{2}, sound}}) {
        const kova_mp4::Track &t = m.tracks[track];
        const auto at = std::find(t.offsets.begin(), t.offsets.end(), r.at + 28);
        if (at != t.offsets.end()) v->erase(v->begin() + (at - t.offsets.begin()));
    }
}

// The bytes f left on the card as the unfinished recording, finished as the
// control thread does when the card comes up: the phone lists it and plays
// back exactly these pictures and sound frames. decoded: ffprobe decodes
// every picture kept (else the file lists them); ffmpeg: and ffmpeg
// decodes it with no error.
void recovered_plays(const kova_test::TempBoardRoot &root, const Bytes &f, const std::vector<Bytes> &pictures,
                     const std::vector<Bytes> &sound, bool decoded, bool ffmpeg = false) {
    compat_test::write_file(root.host(std::string(kDay) + "/010000.mp4"), f);
    record::Mp4RecoverUnfinished();
    const std::vector<std::string> names = names_in(root.host(kDay));
    ASSERT_EQ(1u, names.size()) << "kept, not deleted";
    ASSERT_TRUE(finished_name(names[0])) << names[0];
    const std::string file = root.host(std::string(kDay) + "/" + names[0]);
    if (decoded) {
        EXPECT_EQ(int(pictures.size()), h264_frames(file)) << "ffprobe reads every picture kept";
        std::string out;
        if (ffmpeg) EXPECT_TRUE(decodes(file, &out)) << out;
    } else {
        kova_mp4::Movie kept;
        std::string err;
        ASSERT_TRUE(kova_mp4::read_movie((std::string(kDay) + "/" + names[0]).c_str(), &kept, nullptr, &err)) << err;
        EXPECT_EQ(pictures.size(), kept.tracks[3].sizes.size());
    }
    const std::vector<fake_pb::Frame> played = list_and_play("20260102", names[0]);
    const std::vector<Bytes> video = pictures_of(played);
    EXPECT_TRUE(video == pictures) << video.size() << " of " << pictures.size() << " pictures played";
    EXPECT_TRUE(audio_of(played) == sound) << audio_of(played).size() << " of " << sound.size() << " sound frames";
    fs::remove(file);
}

// One flipped bit in one record of a recording a power cut left
// unfinished, the first records included: the recovery keeps it with every
// other sample; the phone lists it and plays back every picture and every
// sound frame but the damaged one; ffprobe reads the pictures.
struct RecordFlip {
    const char *what;
    char kind;  // 'M' set-up, 0 any sample
    uint32_t track;
    size_t nth;
    bool in_crc;  // the CRC field, else the payload's middle
};
const RecordFlip kRecordFlips[] = {
    {"the set-up's payload", 'M', 0, 0, false},
    {"the set-up's CRC", 'M', 0, 0, true},
    {"the first PCM frame", 0, 3, 0, false},
    {"a picture mid-file", 0, 4, 22, false},
};

TEST_F(Record, AFlippedBitInAnUnfinishedRecordingLosesOnlyThatRecord) {
    Fed fed;
    const std::string closed = record(next_key(0), next_key(0) + 50, &fed, 5);
    ASSERT_FALSE(closed.empty());
    const Unfinished u = take_unfinished(root_, closed);
    ASSERT_FALSE(u.recs.empty());
    for (const RecordFlip &k : kRecordFlips) {
        SCOPED_TRACE(k.what);
        const std::vector<compat_test::JournalRecordAt> &recs = u.recs;
        size_t i = 0, nth = k.nth;
        for (; i < recs.size(); ++i)
            if ((k.kind ? recs[i].kind == k.kind : recs[i].kind != 'M') && (!k.track || recs[i].track == k.track) &&
                nth-- == 0)
                break;
        ASSERT_LT(i + 1, recs.size());
        Bytes f = u.cut;
        f[recs[i].at + (k.in_crc ? 25 : 28 + recs[i].size / 2)] ^= 0x08;
        // what the damaged record held is all that is lost
        std::vector<Bytes> pictures = fed.h264, sound = fed.pcm;
        lose_record(u.movie, recs[i], &pictures, &sound);
        recovered_plays(root_, f, pictures, sound, true);
    }
}

// Pages of a recording a power cut left unfinished that never reached the
// card (the kernel writes a file's pages in an order of its own): zeroed
// 4 KiB pages of the file, over a record boundary, inside a picture, two
// apart. The recovery keeps every record no lost page touched; the phone
// lists the recording and plays back every picture and every sound frame
// but those.
struct LostPages {
    const char *what;
    // the pages lost, from the records in file order
    std::function<std::vector<uint64_t>(const std::vector<compat_test::JournalRecordAt> &)> pages;
};

constexpr uint64_t kCardPage = 4096;

// The page holding the header of the nth record of a track (0: any sample)
// whose header does not begin a page: it takes the end of the record before.
uint64_t page_over_header(const std::vector<compat_test::JournalRecordAt> &recs, uint32_t track, size_t nth) {
    for (const compat_test::JournalRecordAt &r : recs)
        if (r.kind != 'M' && (!track || r.track == track) && r.at % kCardPage != 0 && nth-- == 0)
            return r.at / kCardPage;
    return 0;
}

const LostPages kLostPages[] = {
    {"a page over a picture's head", [](const auto &recs) { return std::vector<uint64_t>{page_over_header(recs, 4, 20)}; }},
    {"a page over a sound frame's head", [](const auto &recs) { return std::vector<uint64_t>{page_over_header(recs, 3, 30)}; }},
    {"a page inside a picture",
     [](const auto &recs) {
         for (size_t k = 5, i = 0; i < recs.size(); ++i) {
             const compat_test::JournalRecordAt &r = recs[i];
             const uint64_t first = (r.at + 28 + kCardPage - 1) / kCardPage;
             if (r.kind != 'M' && (first + 1) * kCardPage <= r.at + 28 + r.size && k-- == 0)
                 return std::vector<uint64_t>{first};
         }
         return std::vector<uint64_t>{};
     }},
    {"two pages apart", [](const auto &recs) {
         return std::vector<uint64_t>{page_over_header(recs, 4, 10), page_over_header(recs, 0, 150)};
     }},
};

TEST_F(Record, PagesLostInAnUnfinishedRecordingLoseOnlyWhatTheyHeld) {
    Fed fed;
    const std::string closed = record(next_key(0), next_key(0) + 60, &fed, 5);
    ASSERT_FALSE(closed.empty());
    const Unfinished u = take_unfinished(root_, closed);
    ASSERT_FALSE(u.recs.empty());
    for (const LostPages &k : kLostPages) {
        SCOPED_TRACE(k.what);
        const std::vector<uint64_t> pages = k.pages(u.recs);
        ASSERT_FALSE(pages.empty());
        Bytes f = u.cut;
        for (uint64_t p : pages) {
            ASSERT_GT(p, 0u);
            ASSERT_LT((p + 1) * kCardPage, f.size()) << "records follow the page";
            std::fill(f.begin() + static_cast<long>(p * kCardPage), f.begin() + static_cast<long>((p + 1) * kCardPage), 0);
        }
        // what the records a lost page touched held is all that is lost
        std::vector<Bytes> pictures = fed.h264, sound = fed.pcm;
        size_t lost_records = 0;
        for (auto r = u.recs.rbegin(); r != u.recs.rend(); ++r) {
            const uint64_t end = r->at + 28 + r->size;
            if (std::equal(f.begin() + static_cast<long>(r->at), f.begin() + static_cast<long>(end),
                           u.cut.begin() + static_cast<long>(r->at)))
                continue;
            ++lost_records;
            lose_record(u.movie, *r, &pictures, &sound);
        }
        EXPECT_GT(lost_records, 0u);
        // (a decoder may not show the pictures that refer to a lost one)
        recovered_plays(root_, f, pictures, sound, false);
    }
}

// The head of a recording a power cut left unfinished lost: its first
// sector or its whole first page zeroed (the head is written again at the
// close), or holding an older recording's first sector or page. The
// recovery begins at whichever set-up record is intact, keeps every record
// the loss did not touch, and the recording decodes with ffmpeg.
struct LostHead {
    const char *what;
    uint64_t bytes;  // from the file's start
    bool older;      // an older recording's bytes, else zeros
    // the older recording's record that the page cuts off is continued by
    // the same bytes it held (silence, a still scene): it checks whole
    bool continued;
};
const LostHead kLostHeads[] = {
    {"the first sector zeroed", 512, false, false},
    {"the first page zeroed", kCardPage, false, false},
    {"an older recording's first sector", 512, true, false},
    {"an older recording's first page", kCardPage, true, false},
    {"an older recording's first page, its last record continued by the same bytes", kCardPage, true, true},
};

TEST_F(Record, ALostHeadSectorOrPageLosesOnlyWhatItHeld) {
    Fed fed;
    const std::string closed = record(next_key(0), next_key(0) + 60, &fed, 5);
    ASSERT_FALSE(closed.empty());
    const Unfinished u = take_unfinished(root_, closed);
    ASSERT_FALSE(u.recs.empty());
    ASSERT_EQ('M', u.recs[0].kind);
    // an older recording's head: the same writer's, its records with an id
    // of their own (a record the page cuts off fails its check)
    Bytes older(u.cut.begin(), u.cut.begin() + static_cast<long>(kCardPage));
    kova::store_be32(older.data() + 24, 0x00123456);  // its "mdat" size set at its close
    Bytes continued_older;
    for (const compat_test::JournalRecordAt &r : u.recs) {
        if (r.at + 28 > kCardPage) break;
        const uint32_t id = kova::load_be32(older.data() + r.at + 4) ^ 0x5A5A5A5Au;
        kova::store_be32(older.data() + r.at + 4, id);
        // its header with its check over its payload (past the page: the
        // bytes this file holds there)
        const Bytes h = kova_mp4::serialize_journal_header(static_cast<kova_mp4::JournalKind>(r.kind), id, r.sequence,
                                                           r.track, r.duration, u.cut.data() + r.at + 28, r.size);
        if (r.at + 28 + r.size <= kCardPage) {
            std::copy(h.begin(), h.end(), older.begin() + static_cast<long>(r.at));
        } else {
            continued_older = older;
            std::copy(h.begin(), h.end(), continued_older.begin() + static_cast<long>(r.at));
        }
    }
    ASSERT_FALSE(continued_older.empty()) << "a record header inside the first page whose record runs past it";
    for (const LostHead &k : kLostHeads) {
        SCOPED_TRACE(k.what);
        Bytes f = u.cut;
        const Bytes &head = k.continued ? continued_older : older;
        for (uint64_t i = 0; i < k.bytes; ++i) f[i] = k.older ? head[i] : 0;
        std::vector<Bytes> pictures = fed.h264, sound = fed.pcm;
        size_t lost = 0;
        for (auto r = u.recs.rbegin(); r != u.recs.rend(); ++r) {
            if (r->at >= k.bytes) continue;
            ++lost;
            lose_record(u.movie, *r, &pictures, &sound);
        }
        EXPECT_GT(lost, 0u);
        // the H.264 track begins with a key frame: pictures before the
        // first one kept are not
        const kova_mp4::Track &avc = u.movie.tracks[3];
        size_t first = 0;
        while (first < avc.offsets.size() && avc.offsets[first] < k.bytes + 28) ++first;
        for (size_t j = first; j < avc.offsets.size() && !avc.sync[j]; ++j) pictures.erase(pictures.begin());
        ASSERT_GT(pictures.size(), fed.h264.size() / 2);
        recovered_plays(root_, f, pictures, sound, true, true);
    }
}

// ---- A key frame that comes late ---------------------------------------------------------

// Feeds pictures [1, to) as an encoder whose first key frame comes late
// hands them over: the parameter sets first (those of picture 0, whose
// slice never comes), then pictures that refer to frames before the
// recording, then, from the first key frame after picture 0, a stream a
// player can decode. The JPEG pictures and the sound come from the start.
void feed_late_key(int to, Fed *fed) {
    const Media &m = media();
    for (const Nal &u : m.pictures[0])
        if (u.type == 7 || u.type == 8)
            Mp4WriteH264(u.data.data(), static_cast<uint32_t>(u.data.size()), static_cast<uint32_t>(u.type),
                         capture_us(0));
    const int key = next_key(1);
    for (int i = 1; i < to; ++i) {
        for (const Nal &u : m.pictures[i]) {
            Mp4WriteH264(u.data.data(), static_cast<uint32_t>(u.data.size()), static_cast<uint32_t>(u.type),
                         capture_us(i));
            if (i >= key && (u.type == 1 || u.type == 5)) {
                Bytes b = u.data;
                kova::store_be32(b.data(), static_cast<uint32_t>(b.size() - 4));
                fed->h264.push_back(b);
                fed->sync.push_back(u.type == 5);
            }
        }
        Mp4WriteJpeg(m.jpegs[i].data(), static_cast<uint32_t>(m.jpegs[i].size()), capture_us(i));
        Mp4WritePcm(m.pcm[i].data(), 640);
        if (!m.aac[i].empty()) Mp4WriteAac(m.aac[i].data(), static_cast<uint32_t>(m.aac[i].size()));
        ++fed->jpeg;
        fed->pcm.push_back(m.pcm[i]);
    }
}

// Frames ffprobe finds in each stream ("mjpeg" -> 19), -1 when it fails
// (decoding them is left to ffmpeg: decodes_all).
std::map<std::string, int> frames_by_codec(const std::string &file) {
    std::string out;
    if (compat_test::run("ffprobe -v error -show_entries stream=codec_name,nb_frames -of csv=p=0 " + file + " 2>&1",
                         &out) != 0)
        return {{"ffprobe failed: " + out, -1}};
    std::map<std::string, int> n;
    std::istringstream is(out);
    std::string line;
    while (std::getline(is, line)) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        n[line.substr(0, comma)] = line.substr(comma + 1) == "N/A" ? 0 : std::atoi(line.c_str() + comma + 1);
    }
    return n;
}

// A recording whose first key frame comes after its first pictures, closed
// or cut by a power cut, before or after that key frame: it is kept with
// its JPEG pictures and its sound, its H.264 track begins with the key
// frame (and is left out while there is none), ffprobe and ffmpeg read
// every stream, and the phone lists it and plays every H.264 frame and
// every sound frame.
TEST_F(Record, ARecordingWhoseFirstKeyFrameComesLateIsKept) {
    const int key = next_key(1);
    ASSERT_GT(key, 10);
    struct Row {
        const char *what;
        int to;
        bool power_cut;
    } rows[] = {
        {"stopped before its first key frame", key, false},
        {"its first key frame after its first pictures", key + 5, false},
        {"cut by a power cut before its first key frame", key, true},
        {"cut by a power cut after its first key frame", key + 5, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(root_.host(kDay));
        board_set_wall_ms(kOneAmMs);
        ASSERT_EQ(0, MP4RecordStart());
        Fed fed;
        feed_late_key(r.to, &fed);
        board_set_wall_ms(kOneAmMs + 30000);
        MP4RecordStop();
        std::vector<std::string> names = names_in(root_.host(kDay));
        ASSERT_EQ(1u, names.size()) << "kept";
        if (r.power_cut) {
            const std::string closed = root_.host(std::string(kDay) + "/" + names[0]);
            const Bytes cut = unfinished_copy(compat_test::read_file(closed));
            ASSERT_FALSE(cut.empty());
            fs::remove(closed);
            compat_test::write_file(root_.host(std::string(kDay) + "/010000.mp4"), cut);
            record::Mp4RecoverUnfinished();
            names = names_in(root_.host(kDay));
            ASSERT_EQ(1u, names.size()) << "kept";
        }
        ASSERT_TRUE(finished_name(names[0])) << names[0];
        const std::string file = root_.host(std::string(kDay) + "/" + names[0]);
        std::map<std::string, int> frames = frames_by_codec(file);
        EXPECT_EQ(int(fed.jpeg), frames["mjpeg"]) << ::testing::PrintToString(frames);
        if (fed.h264.empty()) {
            EXPECT_EQ(0u, frames.count("h264")) << "no H.264 stream without a frame";
        } else {
            EXPECT_EQ(int(fed.h264.size()), frames["h264"]);
        }
        std::string out;
        EXPECT_TRUE(decodes_all(file, &out)) << out;
        kova_mp4::Movie m;
        std::string err;
        ASSERT_TRUE(kova_mp4::read_movie((std::string(kDay) + "/" + names[0]).c_str(), &m, nullptr, &err)) << err;
        for (const kova_mp4::Track &t : m.tracks) {
            if (std::strcmp(t.entry_type, "avc1") == 0) {
                EXPECT_TRUE(!t.sync.empty() && t.sync[0]) << "begins with a key frame";
            }
        }
        const std::vector<fake_pb::Frame> played = list_and_play("20260102", names[0]);
        EXPECT_EQ(fed.h264.size(), video_frames(played));
        EXPECT_TRUE(audio_of(played) == fed.pcm) << audio_of(played).size() << " of " << fed.pcm.size();
    }
}

// ---- A full card ----------------------------------------------------------------------------

// Makes the board's card directory a real card of `kb` KiB: a tmpfs mounted
// in a user and mount namespace of this process (a forked, single-threaded
// child), never in the machine's own. "" on success, else why not.
std::string small_card(const std::string &host_dir, unsigned kb) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const auto put = [](const char *file, const std::string &text) {
        std::ofstream f(file);
        f << text;
        return static_cast<bool>(f.flush());
    };
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "no id maps for the user namespace";
    } else if (uid != 0 || unshare(CLONE_NEWNS) != 0) {
        return std::string("no mount namespace: ") + strerror(errno);
    }
    // nothing mounted here is seen outside
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts not made private: ") + strerror(errno);
    fs::create_directories(host_dir);
    const std::string opts = "size=" + std::to_string(kb) + "k";
    if (mount("kova-card", host_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
        return std::string("no tmpfs: ") + strerror(errno);
    return "";
}

// Fills what is left of the card with a file of pictures; its size.
uint64_t fill_card(const std::string &host_file) {
    fs::create_directories(fs::path(host_file).parent_path());
    FILE *f = std::fopen(host_file.c_str(), "wb");
    if (!f) return 0;
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::vector<char> chunk(4096, 'p');
    uint64_t n = 0;
    for (size_t put; (put = std::fwrite(chunk.data(), 1, chunk.size(), f)) > 0; n += put)
        if (put < chunk.size()) break;
    std::fclose(f);
    return n;
}

// The card is full: older recordings, pictures, and a recording a full
// card left unfinished (its journal whole, its index never written). The
// next start order finishes it with every picture the journal holds, makes
// room by deleting the oldest closed recordings (never the unfinished one),
// and records; the phone lists and plays back both.
TEST_F(Record, AFullCardThenANewStartKeepsTheUnfinishedRecordingsPictures) {
    const std::string got = in_child([this]() -> std::string {
        // made on the host's disk: a long recording (left unfinished
        // below) and a shorter one the day before
        Fed fed;
        const std::string today = record(next_key(0), kPictures, &fed, 5);
        if (today.empty()) return "no recording";
        const Bytes cut = unfinished_copy(compat_test::read_file(root_.host(today)));
        fs::remove(root_.host(today));
        fed = Fed();
        board_set_wall_ms(kOneAmMs);
        if (MP4RecordStart() != 0) return "no start";
        feed(next_key(0), kPictures, &fed);
        feed(0, kPictures, &fed);  // two rounds: an index larger than a page
        board_set_wall_ms(kOneAmMs + 10000);
        MP4RecordStop();
        const std::vector<std::string> made = names_in(root_.host(kDay));
        if (made.size() != 1) return "no long recording";
        const Bytes unfinished_bytes = unfinished_copy(compat_test::read_file(root_.host(kDay) + "/" + made[0]));
        fs::remove(root_.host(kDay) + "/" + made[0]);
        if (cut.empty() || unfinished_bytes.empty()) return "no media data";
        const auto kib = [](size_t n) { return (n + 4095) / 4096 * 4; };  // what a file takes of the card
        const std::string why = small_card(
            root_.host("/mnt/sdcard"), static_cast<unsigned>(2 * kib(cut.size()) + kib(unfinished_bytes.size()) + 256));
        if (!why.empty()) return "skip " + why;
        board_host_set_statfs("/mnt/sdcard", 0, 0);  // the card's own figures
        const std::string before = "/mnt/sdcard/DVR/20260101";
        fs::create_directories(root_.host(before));
        compat_test::write_file(root_.host(before + "/120000_120005.mp4"), cut);
        compat_test::write_file(root_.host(before + "/120100_120105.mp4"), cut);
        fs::create_directories(root_.host(kDay));
        compat_test::write_file(root_.host(std::string(kDay) + "/010000.mp4"), unfinished_bytes);
        if (fill_card(root_.host("/mnt/sdcard/DCIM/20260102/010500.BMP")) == 0) return "no room for pictures";
        struct statfs sf;
        if (statfs(root_.host("/mnt/sdcard").c_str(), &sf) != 0 || sf.f_bavail != 0) return "the card is not full";

        // the next start order
        board_set_wall_ms(kOneAmMs + 600000);
        Mp4CtrlMsg start{};
        start.order = 1;
        record::Mp4HandleOrder(start);
        std::string r = "recording " + std::to_string(IsMp4Recording());
        Fed next;
        feed(next_key(0), 40, &next);
        board_set_wall_ms(board_wall_ms() + 5000);
        MP4RecordStop();
        r += " day before " + std::to_string(names_in(root_.host(before)).size());
        const std::vector<std::string> names = names_in(root_.host(kDay));
        r += " today " + std::to_string(names.size());
        for (const std::string &n : names) r += " " + std::string(finished_name(n) ? "finished" : n);
        // the recovered one plays back every picture it held
        const std::vector<Bytes> played = played_back(static_cast<uint32_t>(kOneAmMs / 1000));
        r += played == fed.h264 ? " played whole"
                                : " played " + std::to_string(played.size()) + " of " + std::to_string(fed.h264.size());
        const std::vector<Bytes> second = played_back(start_of(names.back()));
        r += second == next.h264 ? " next whole" : " next " + std::to_string(second.size());
        return r;
    });
    if (got.rfind("skip ", 0) == 0) KOVA_SKIP_MISSING(got.substr(5));
    EXPECT_EQ("recording 1 day before 0 today 2 finished finished played whole next whole", got);
}
}  // namespace
