// SD playback end to end: the station-side test process plays the
// application for playback start (event 10: SD storage's playback started
// and positioned, its frames handed to the session server), a phone starts
// the playback of a recorded event (command 7) and writes what it
// depacketizes from channel 1 as Annex-B. It must decode without a word from
// ffmpeg and hold the recorded NAL units in order; the end of the recording
// comes to the phone as the fragment end.
#include "cloud_emu_fixture.h"
#include "kova_ipc_p2p.h"
#include "log_capture.h"
#include "p2p_station_peer.h"
#include "pb_sd_event.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace cloud_emu_test;
using station_peer::Bytes;
using station_peer::num;
using station_peer::Phone;
using station_peer::Station;
using station_peer::words;

// The application's playback: SD storage's frames go to the session.
void pb_end(uint32_t slot, uint32_t, uint32_t) { kova_ipc_playback_send_finish(static_cast<int>(slot)); }
void pb_video(uint32_t slot, const MediaFrame *f) {
    P2pVideoFrame v{};
    v.codec = (f->type & 0x100) ? MEDIA_VIDEO_CODEC_H265 : MEDIA_VIDEO_CODEC_H264;
    v.frame_type = (f->type & 0xFF) == MEDIA_FRAME_TYPE_I ? 1 : 0;
    v.data = f->data;
    v.size = f->size;
    v.pts = f->timestamp;
    v.timestamp = f->timestamp;
    kova_ipc_playback_send_video_frame(static_cast<int>(slot), &v);
}
void pb_audio(uint32_t, const MediaFrame *) {}

class PbPlaybackE2e : public testing::Test {
protected:
    static void SetUpTestSuite() { st_ = Station::get(); }
    static void TearDownTestSuite() { Station::shutdown(); }
    void SetUp() override {
        ASSERT_TRUE(st_->error().empty()) << st_->error();
        ASSERT_TRUE(st_->start_server(2));
    }
    void TearDown() override {
        pb_test::end_sd();
        st_->stop_server();
    }
    static inline Station *st_ = nullptr;
};

TEST_F(PbPlaybackE2e, RecordedEventPlaysBackAndDecodes) {
    pb_test::SdEvent ev;
    ASSERT_TRUE(pb_test::record_sd_event(st_->dir(), 3, &ev));
    st_->set_hook(TRANS_PLAYBACK_START_TS, [](uint32_t *a) {
        SsPbFragment frag{0, a[1], a[2]};
        if (kova_ipc_ss_pb_start(a[0], pb_end, pb_video, pb_audio) != 0 ||
            kova_ipc_ss_pb_seek(a[0], &frag, a[3]) != 0)
            kova_ipc_playback_send_finish(static_cast<int>(a[0]));
        return 0;
    });
    Phone *p = st_->phone();
    ASSERT_TRUE(p);
    ASSERT_TRUE(st_->log_in(p));
    const std::string video = st_->dir() + "/pb.h264", audio = st_->dir() + "/pb.pcm";
    p->send("media " + video + " " + audio);
    const size_t m = p->mark();
    const std::string s = std::to_string(pb_test::kStart), e = std::to_string(pb_test::kStart + 3);
    cJSON *a = p->ask("cmd 5 7 0 0 0 " + s + " " + e + " " + s);
    ASSERT_TRUE(a);
    EXPECT_EQ(words(a), (std::vector<uint32_t>{0, 1}));
    // The recording's end arrives as the fragment end (sub-command 6).
    cJSON *fe = nullptr;
    for (size_t from = m; !fe;) {
        cJSON *x = p->wait("answer", from, 60000);
        ASSERT_TRUE(x) << "no fragment end";
        if (num(x, "sub") == 6) fe = x;
        from = p->mark();
    }
    EXPECT_EQ(num(fe, "req"), 5);
    EXPECT_EQ(words(fe), (std::vector<uint32_t>{0, 6, pb_test::kStart, pb_test::kStart + 3, 0}));
    // The video has all arrived when the phone's output stops growing.
    double last = -1;
    int still = 0;
    for (int i = 0; i < 120 && still < 3; ++i) {
        cJSON *st = p->stats();
        const double out = st ? num(cJSON_GetObjectItem(st, "video"), "out_bytes") : -1;
        still = out > 0 && out == last ? still + 1 : 0;
        last = out;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_GT(last, 0);
    const std::string err = st_->dir() + "/pb.err";
    ASSERT_EQ(std::system(("ffmpeg -v error -i " + video + " -f null - 2> " + err).c_str()), 0);
    EXPECT_EQ(ss_test::read_file(err), "");
    const std::string t = ss_test::read_file(video);
    const std::vector<Bytes> got = station_peer::nal_units(Bytes(t.begin(), t.end()));
    const std::vector<Bytes> want = station_peer::nal_units(Bytes(ev.es.begin(), ev.es.end()));
    // The event holds every access unit but the last (the recording stopped
    // before it): its delimiter and its slice.
    ASSERT_EQ(got.size() + 2, want.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
}

}  // namespace
