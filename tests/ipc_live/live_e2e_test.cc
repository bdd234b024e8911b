// Live view end to end: a phone (p2p_phone, its own process) calls the
// station over the real transport through coturn, logs in, starts live video
// (command 6) at a quality, and writes what it depacketizes from channel 1 to
// an Annex-B file and from channel 2 to an audio file. The video must decode
// without a word from ffmpeg, hold moving pictures of the quality's size, and
// its NAL units must be the ones the station's capture side put into the
// ring buffer; the audio must be the PCM of the ring.
#include "cloud_emu_fixture.h"
#include "kova_ipc_p2p_test_hooks.h"
#include "log_capture.h"
#include "p2p_station_peer.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace cloud_emu_test;
using station_peer::Bytes;
using station_peer::num;
using station_peer::Phone;
using station_peer::Station;
using station_peer::words;

class LiveE2e : public testing::Test {
protected:
    static void SetUpTestSuite() { st_ = Station::get(); }
    static void TearDownTestSuite() { Station::shutdown(); }
    void SetUp() override {
        ASSERT_TRUE(st_->error().empty()) << st_->error();
        ASSERT_TRUE(st_->start_server(2));
    }
    void TearDown() override { st_->stop_server(); }

    // The phone's stats line for a channel ("video" or "audio").
    static double stat(Phone *p, const char *ch, const char *what) {
        cJSON *s = p->stats();
        return s ? num(cJSON_GetObjectItem(s, ch), what) : -1;
    }
    static inline Station *st_ = nullptr;
};

std::string ffprobe_frames(const std::string &file) {
    return run("/usr/bin/ffprobe -v error -count_frames -select_streams v:0 -show_entries "
               "stream=width,height,nb_read_frames -of csv=p=0 " + file);
}

// The phone's units up to its last picture, written as Annex-B beside its
// file: the stop ends the stream at any packet, so a key frame's parameter
// sets may have come without its slice.
std::string write_up_to_last_picture(const std::vector<Bytes> &units, const std::string &file) {
    const auto is_slice = [](const Bytes &u) { return !u.empty() && ((u[0] & 0x1F) == 1 || (u[0] & 0x1F) == 5); };
    size_t end = units.size();
    while (end > 0 && !is_slice(units[end - 1])) --end;
    Bytes out;
    for (size_t i = 0; i < end; ++i) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), units[i].begin(), units[i].end());
    }
    const std::string whole = file + ".whole.h264";
    EXPECT_TRUE(kova_test::write_bytes(whole, out)) << whole;
    return whole;
}

// Every unit the phone wrote appears, in order, among the units fed.
bool in_order_within(const std::vector<Bytes> &got, const std::vector<Bytes> &fed, size_t *unmatched) {
    size_t j = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        while (j < fed.size() && fed[j] != got[i]) ++j;
        if (j == fed.size()) {
            *unmatched = i;
            return false;
        }
        ++j;
    }
    return true;
}

TEST_F(LiveE2e, LiveVideoAndAudioAtBothQualitiesDecodeAndEqualTheRing) {
    struct Row {
        uint32_t quality, ring_channel;
        const char *size;
    } rows[] = {{2, 1, "640,360"}, {4, 0, "1280,720"}};
    for (const Row &r : rows) {
        SCOPED_TRACE("quality " + std::to_string(r.quality));
        // What was fed stays listed across the rows: a new reader starts at
        // the newest key frame the ring holds, which may be older than this
        // row's live start.
        Phone *p = st_->phone();
        ASSERT_TRUE(p);
        ASSERT_TRUE(st_->log_in(p));
        const std::string video = st_->dir() + "/live_q" + std::to_string(r.quality) + ".h264";
        const std::string audio = st_->dir() + "/live_q" + std::to_string(r.quality) + ".pcm";
        p->send("media " + video + " " + audio);
        // Nothing flows before the application was asked for live video.
        EXPECT_FALSE(st_->live());
        cJSON *a = p->ask("cmd 21 6 0 " + std::to_string(r.quality) + " 0");
        ASSERT_TRUE(a);
        EXPECT_EQ(words(a), (std::vector<uint32_t>{r.quality, 1}));
        a = p->ask("cmd 22 6 0 0 4");
        ASSERT_TRUE(a);
        EXPECT_EQ(words(a), (std::vector<uint32_t>{0, 1}));
        // 70 pictures and their parameter sets.
        EXPECT_TRUE(wait_until([&] { return stat(p, "video", "units") >= 80; }, 90000))
            << ipc_test::log_text().substr(0, 3000);
        EXPECT_TRUE(wait_until([&] { return stat(p, "audio", "records") >= 20; }, 30000));
        a = p->ask("cmd 23 6 0 0 3");
        ASSERT_TRUE(a);
        EXPECT_TRUE(wait_until([&] { return !st_->live(); }, 10000));
        cJSON *s = p->stats();
        ASSERT_TRUE(s);
        cJSON *v = cJSON_GetObjectItem(s, "video");
        EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(v, "broken")));
        EXPECT_EQ(num(v, "refused"), 0);
        EXPECT_EQ(num(v, "lost"), 0);
        EXPECT_EQ(num(v, "req"), 21);
        EXPECT_GT(num(v, "key_records"), 0);
        cJSON *au = cJSON_GetObjectItem(s, "audio");
        EXPECT_EQ(num(au, "req"), 22);
        EXPECT_EQ(num(au, "pt"), 99);
        EXPECT_EQ(num(au, "kind"), 2);
        st_->drop(p);  // the phone closes its files

        // ffmpeg decodes it without a word.
        const std::vector<Bytes> got = station_peer::nal_units(kova_test::read_bytes(video));
        const std::string pictures = write_up_to_last_picture(got, video);
        EXPECT_EQ(run("/usr/bin/ffmpeg -v error -i " + pictures + " -f null -"), "");
        const std::string probe = ffprobe_frames(pictures);
        const int frames = std::atoi(probe.substr(probe.rfind(',') + 1).c_str());
        EXPECT_EQ(probe.substr(0, probe.rfind(',')), r.size) << probe;
        EXPECT_GE(frames, 50) << probe;
        // The pictures move.
        std::set<std::string> md5s;
        std::istringstream lines(run("/usr/bin/ffmpeg -v error -i " + pictures + " -f framemd5 -"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#') md5s.insert(line.substr(line.rfind(',') + 1));
        EXPECT_GE(md5s.size(), 50u);
        // The units are the ring's, in order.
        std::vector<Bytes> fed;
        for (const station_peer::Frame &f : st_->fed_video(r.ring_channel))
            for (Bytes &u : station_peer::nal_units(f.data)) fed.push_back(std::move(u));
        size_t unmatched = 0;
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(in_order_within(got, fed, &unmatched)) << "unit " << unmatched << " of " << got.size();
        // The first unit is a key frame's parameter set.
        EXPECT_EQ(got[0][0] & 0x1F, 7);
        // The audio is the ring's PCM, whole frames in order.
        const std::string pcm = slurp(audio);
        ASSERT_GE(pcm.size(), 640u * 10);
        EXPECT_EQ(pcm.size() % 640, 0u);
        std::string fed_pcm;
        for (const Bytes &b : st_->fed_audio()) fed_pcm.append(b.begin(), b.end());
        EXPECT_NE(fed_pcm.find(pcm.substr(0, 640 * 10)), std::string::npos);
    }
    const auto ev = st_->events();
    std::vector<int> kinds;
    for (const auto &e : ev) kinds.push_back(e.first);
    EXPECT_EQ(kinds, (std::vector<int>{TRANS_LIVE_VIDEO_START, TRANS_LIVE_AUDIO_START, TRANS_LIVE_VIDEO_STOP,
                                       TRANS_LIVE_AUDIO_STOP, TRANS_LIVE_VIDEO_START, TRANS_LIVE_AUDIO_START,
                                       TRANS_LIVE_VIDEO_STOP, TRANS_LIVE_AUDIO_STOP}));
}

TEST_F(LiveE2e, AStalledPhoneHoldsUpNeitherStopNorSessionEnd) {
    Phone *p = st_->phone();
    ASSERT_TRUE(p);
    ASSERT_TRUE(st_->log_in(p));
    p->send("media");
    p->send("stall 1");
    ASSERT_TRUE(p->ask("cmd 31 6 0 4 0"));
    // The phone reads nothing: the station's queue fills and its sender
    // waits for room.
    ASSERT_TRUE(wait_until([] { return ipc_test::logged("no room for") || ipc_test::logged("Check_Buffer not enough"); },
                           120000))
        << ipc_test::log_text().substr(0, 3000);
    // Still stalled, the stop is answered and carried out.
    cJSON *a = p->ask("cmd 32 6 0 0 3", 20000);
    ASSERT_TRUE(a);
    EXPECT_EQ(words(a), (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(wait_until([] { return !st_->live(); }, 20000));
    // Live again, still stalled; the phone goes: the session ends and frees
    // its slot.
    ASSERT_TRUE(p->ask("cmd 33 6 0 4 0", 20000));
    st_->drop(p);
    EXPECT_TRUE(wait_until([] { return p2p_test_online() == 0; }, 60000)) << ipc_test::log_text().substr(0, 3000);
    EXPECT_EQ(p2p_test_slot_state(0), 0u);
}

}  // namespace
