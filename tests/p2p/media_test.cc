// Browser-session media: queue sizes made at session creation, the frame
// calls (key-frame gating, PCMU timestamps, drops, closed sessions) and
// received audio.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kova_p2p_ctx.h"
#include "kova_p2p_log.h"
#include "kova_p2p_media.h"
#include "p2p_log_capture.h"
#include "test_board.h"
#include <kova/byte_order.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Warnings and errors only: the per-frame trace lines would drown the output.
[[maybe_unused]] const int kLogLevel = (kova_p2p_log_set_level(KOVA_P2P_LOG_WARN), 0);

using LogCapture = kova_test::P2pLogCapture;

// In these rows most is three times per_second and min_free is half of most. per_second itself
// fits kbps * 1024 / 8 / 1200 rounded down: 1000 kbps gives 106.67, so 106, then 318 and 159.
TEST(MediaSizing, VideoListFollowsTheBitRate) {
    struct Row {
        uint32_t kbps, per_second, most;
        int32_t min_free;
    } rows[] = {{600, 64, 192, 96}, {4000, 426, 1278, 639}, {1000, 106, 318, 159}};
    for (auto &r : rows) {
        rtc_video_sizing z = rtc_media_video_sizing(r.kbps);
        EXPECT_EQ(z.per_second, r.per_second) << r.kbps;
        EXPECT_EQ(z.most, r.most) << r.kbps;
        EXPECT_EQ(z.min_free, r.min_free) << r.kbps;
    }
}

// Holds one browser session at 600 kbps, so the sizes 192 and 96 from the first sizing row come
// back in the tests below. The fake clock is a member so that it exists before SetUp creates the
// session and outlasts TearDown; time moves only when a test advances it.
struct Media : testing::Test {
    kova_test::FakeClock clock;
    kova_p2p_rtc_ctx_t *ctx = nullptr;
    rtc_session_t *s = nullptr;
    void SetUp() override {
        kova_p2p_rtc_options_t o{};
        snprintf(o.local_id, sizeof o.local_id, "dev1");
        o.max_channel_number = 2;
        o.max_session_number = 4;
        o.video_bitrate_kbps = 600;
        ctx = ctx_new(&o);
        ASSERT_NE(ctx, nullptr);
        rtc_session_param_t p{};
        p.ctx = ctx;
        p.connect_limit_time_ms = 15000;
        p.is_webrtc = 1;
        p.is_callee = 1;
        snprintf(p.remote_id, sizeof p.remote_id, "browser");
        snprintf(p.session_id, sizeof p.session_id, "sid");
        p.channel_count = 2;
        int st = -1;
        s = rtc_session_create(ctx, &p, &st);
        ASSERT_NE(s, nullptr);
        rtc_session_add(ctx, s);
    }
    // Runs even when an ASSERT in SetUp failed, hence the check of s. The session is driven
    // through FAILED while its context still exists; ctx_free has to come last.
    void TearDown() override {
        if (s) {
            s->local_close = 1;
            s->state = FAILED;
            rtc_session_run_state_machine(s);
        }
        ctx_free(ctx);
    }
    // The tests use type 0 for audio, 1 for a P frame and 2 for a key frame. pts_us is in
    // microseconds while the video list keeps milliseconds, so 120000 shows up as 120 in
    // video_pts().
    int push(uint32_t type, const Bytes &b, uint64_t pts_us = 0) {
        kova_p2p_rtc_frame_t f{};
        f.data = const_cast<uint8_t *>(b.data());
        f.length = (uint32_t)b.size();
        f.type = type;
        f.pts = pts_us;
        return rtc_media_push_frame(s, &f);
    }
    // Reads the queued frames in order without removing them. The list is circular and its head is
    // a bare link, not part of a packetized_frame, so the walk must stop there before the
    // container macro is applied.
    std::vector<uint64_t> video_pts() {
        std::vector<uint64_t> v;
        kova_p2p_rtc_frame_list_t *l = s->media->video;
        for (kova_p2p_link *p = l->frames.next; p != &l->frames; p = p->next)
            v.push_back(KOVA_P2P_CONTAINER(p, packetized_frame, link)->pts_ms);
        return v;
    }
    // Leaves local_close unset, unlike TearDown, because the tests go on using s and s->media
    // afterwards.
    void fail_session() {
        s->state = FAILED;
        s->entered = 0;
        rtc_session_run_state_machine(s);
    }
};

// Three units, each behind its own 0, 0, 0, 1 start code, 19 bytes in all. They end up as three
// packets, which ClosedSessionRefusesFrames relies on when it counts free pool nodes.
Bytes key_frame() { return Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84}; }
Bytes p_frame() { return Bytes{0, 0, 0, 1, 0x41, 0x9A, 0x02}; }

TEST_F(Media, BrowserSessionQueues) {
    ASSERT_NE(s->media, nullptr);
    // The index has 256 slots for 192 packets, the next power of two.
    EXPECT_EQ(kova_p2p_rtc_frame_list_index_size(s->media->video), 256u);  // 192 packets
    EXPECT_EQ(kova_p2p_memory_pool_free_count(s->media->video->packet_pool), 192u);
    EXPECT_EQ(s->media->video->min_free, 96);
    EXPECT_EQ(kova_p2p_memory_pool_node_size(s->media->video->packet_pool), 1500u);
    EXPECT_EQ(kova_p2p_memory_pool_free_count(s->media->audio_recv->pool), 100u);
    EXPECT_EQ(kova_p2p_memory_pool_node_size(s->media->audio_recv->pool), 320u);
    EXPECT_EQ(kova_p2p_memory_pool_free_count(s->media->audio_send->pool), 50u);
    EXPECT_EQ(kova_p2p_memory_pool_node_size(s->media->audio_send->pool), 500u);
    EXPECT_EQ(s->media->rtp[RTC_RTP_VIDEO].out_pt, 96u);
    // Payload type 0 is the static RTP number for PCMU; 96 above is the first of the dynamic
    // range.
    EXPECT_EQ(s->media->rtp[RTC_RTP_AUDIO].out_pt, 0u);
    EXPECT_EQ(rtc_media_recv_closed(s), 0);
}

// A dropped P frame returns its own length, 7 here, while a queued frame returns 0 and a refused
// one a negative errno. The counters see only what was queued: two frames and 19 + 7 = 26 bytes.
TEST_F(Media, PFramesBeforeTheFirstKeyFrameAreDropped) {
    Bytes pf = p_frame();
    LogCapture cap;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(push(1, pf, 40000u * i), (int)pf.size());
    EXPECT_TRUE(video_pts().empty());
    EXPECT_EQ(cap.count("waiting for a key frame"), 1u);  // at most once a second
    EXPECT_EQ(s->media->first_video_ms.load(), 0u);
    EXPECT_EQ(push(2, key_frame(), 120000), 0);
    EXPECT_NE(s->media->first_video_ms.load(), 0u);
    EXPECT_EQ(push(1, pf, 160000), 0);
    EXPECT_EQ(video_pts(), (std::vector<uint64_t>{120, 160}));
    EXPECT_EQ(s->media->video->frame_counter, 2u);
    EXPECT_EQ(s->media->frames_written.load(), 2u);
    EXPECT_EQ(s->media->bytes_written.load(), key_frame().size() + pf.size());
}

// A frame that cannot be packetized still returns 0, so the caller learns nothing from the result.
// The list then behaves as it did before the first key frame: the P frame at 80 ms is dropped,
// since it could build on the lost one, and the key frame at 120 ms opens the gate again.
TEST_F(Media, PacketizingFailureWaitsForTheNextKeyFrame) {
    EXPECT_EQ(push(2, key_frame(), 0), 0);
    Bytes broken{1, 2, 3, 4, 5};  // no start code
    EXPECT_EQ(push(1, broken, 40000), 0);
    EXPECT_EQ(push(1, p_frame(), 80000), (int)p_frame().size());
    EXPECT_EQ(push(2, key_frame(), 120000), 0);
    EXPECT_EQ(push(1, p_frame(), 160000), 0);
    EXPECT_EQ(video_pts(), (std::vector<uint64_t>{0, 120, 160}));
    // Every node of the failed frame went back to the pool.
    uint32_t used = 0;
    for (kova_p2p_link *p = s->media->video->frames.next; p != &s->media->video->frames; p = p->next)
        used += KOVA_P2P_CONTAINER(p, packetized_frame, link)->packet_count;
    // Adding up packet_count over the frames still queued gives the nodes that may be in use. A
    // node leaked by the broken frame would make the free count smaller than 192 - used.
    EXPECT_EQ(kova_p2p_memory_pool_free_count(s->media->video->packet_pool), 192u - used);
}

// One key frame is queued before the close so that the test can tell refusing new frames from
// discarding old ones. Receiving returns -EACCES as well, not the 0 that an open but empty list
// gives, so a reader can tell "closed" from "nothing yet".
TEST_F(Media, ClosedSessionRefusesFrames) {
    EXPECT_EQ(push(2, key_frame(), 0), 0);
    fail_session();
    EXPECT_EQ(s->state, FAILED);
    EXPECT_EQ(push(2, key_frame(), 40000), -EACCES);
    EXPECT_EQ(push(1, p_frame(), 80000), -EACCES);
    EXPECT_EQ(push(0, Bytes(160, 0xFF), 0), -EACCES);
    EXPECT_EQ(rtc_media_recv_closed(s), 1);
    uint8_t buf[64];
    kova_p2p_rtc_frame_t f{};
    f.data = buf;
    f.size = sizeof buf;
    EXPECT_EQ(rtc_media_recv_frame(s, &f), -EACCES);
    // The sender can still read what was queued before the close.
    ASSERT_NE(kova_p2p_rtc_frame_list_current(s->media->video), nullptr);
    // The key frame took three packets, so 189 nodes stay free: closing released none of them and
    // the refused pushes kept none.
    EXPECT_EQ(kova_p2p_memory_pool_free_count(s->media->video->packet_pool), 192u - 3u);
}

// A caller keeps pushing and taking talk-back for a while after the
// session closed (the WebRTC adapter's loop, every 10 ms until it sees the
// refusal): the closed lists say so in one line, not one per call.
TEST_F(Media, AClosedSessionLogsItsClosedListsOnce) {
    // The capture starts before the close, so a line written by the close itself would count too.
    // The loop then makes 900 refused calls over the audio send, video and audio receive paths,
    // and all of them together may add up to one line.
    LogCapture log;
    fail_session();
    uint8_t buf[64];
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(push(0, Bytes(160, 0xFF), 0), -EACCES);
        EXPECT_EQ(push(1, p_frame(), 80000), -EACCES);
        kova_p2p_rtc_frame_t f{};
        f.data = buf;
        f.size = sizeof buf;
        EXPECT_EQ(rtc_media_recv_frame(s, &f), -EACCES);
    }
    EXPECT_EQ(log.count("frame list closed"), 1u) << log.text();
}

TEST_F(Media, BadFramesAreRefused) {
    kova_p2p_rtc_frame_t f{};
    f.length = 10;  // no data
    f.type = 2;
    EXPECT_EQ(rtc_media_push_frame(s, &f), -EINVAL);
    EXPECT_EQ(rtc_media_push_frame(s, nullptr), -EINVAL);
    // The data is a valid key frame, so the unknown type alone causes the refusal. Bad arguments
    // give -EINVAL, which keeps them apart from the -EACCES of a closed session.
    EXPECT_EQ(push(7, key_frame()), -EINVAL);
}

// The RTP timestamp is the big-endian 32-bit field at bytes 4 to 7 of the header.
uint32_t ts_of(rtc_packet *p) { return kova::load_be32(p->hdr + 4); }

// What a send-pool node holds behind the packet record (header included).
constexpr uint32_t kNodeHolds = RTC_AUDIO_SEND_SIZE - (uint32_t)offsetof(rtc_packet, payload);

// PCMU has one byte per sample at 8000 Hz, so a frame moves the timestamp by its length. With T as
// the first packet's timestamp, the queued frames of 160, 320 and 80 bytes start at T, T + 160 and
// T + 480, and the last one at T + 560, because the refused row adds nothing.
TEST_F(Media, AudioTimestampsAdvanceEightPerMillisecond) {
    struct Row {
        uint32_t len;
        int result;
        bool queued;
    } rows[] = {
        {160, 0, true},   // 20 ms
        {320, 0, true},   // 40 ms
        {80, 0, true},    // 10 ms
        {kNodeHolds + 1, -EMSGSIZE, false},  // longer than a packet holds: refused
        {kNodeHolds - 100, 0, true},
    };
    std::vector<uint32_t> lens;
    for (auto &r : rows) {
        Bytes b(r.len);
        // The pattern makes byte 1 equal to 3, which the payload check below looks for; a
        // zero-filled payload would not pass.
        for (size_t i = 0; i < b.size(); ++i) b[i] = (uint8_t)(i * 3);
        EXPECT_EQ(push(0, b), r.result) << r.len;
        lens.push_back(r.len);
    }
    EXPECT_NE(s->media->first_audio_ms.load(), 0u);
    std::vector<rtc_packet *> got;
    rtc_packet *p = nullptr;
    while (kova_p2p_rtc_packet_list_pop(s->media->audio_send, &p) == 0 && p) got.push_back(p);
    ASSERT_EQ(got.size(), 4u);
    // Taken from the packet itself, so the test does not depend on the start value of the stream.
    uint32_t expected = ts_of(got[0]);
    size_t gi = 0;
    for (size_t i = 0; i < 5; ++i) {
        if (!rows[i].queued) continue;  // a refused frame takes no time
        // gi counts packets and i counts rows; they part after the refused row, so row 4 goes with
        // got[3]. gi has already moved on when the marker is checked, which is why the first
        // packet is gi == 1.
        rtc_packet *q = got[gi++];
        EXPECT_EQ(ts_of(q), expected) << i;
        EXPECT_EQ(q->marker, gi == 1 ? 1u : 0u);  // only the talk spurt's first packet
        EXPECT_EQ(q->payload_len, rows[i].len);
        EXPECT_EQ(q->total_len, rows[i].len + 12);
        EXPECT_EQ(q->payload[1], 3);
        expected += rows[i].len;  // 125 us per byte: 8 timestamp units per ms
    }
    for (rtc_packet *q : got) kova_p2p_memory_pool_free(q);
}

// Nothing pops the list, so 50 pushes use up the 50 nodes of the send pool. The next five are
// dropped yet return 0: the first is logged and four are only counted. After one second the next
// drop logs again and reports those four.
TEST_F(Media, AudioPoolExhaustionIsLoggedOnceASecond) {
    Bytes b(160, 0x7F);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(push(0, b), 0);
    LogCapture cap;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(push(0, b), 0);
    EXPECT_EQ(cap.count("allocate audio frame packet failed"), 1u);
    clock.advance_ms(1000);
    EXPECT_EQ(push(0, b), 0);
    EXPECT_EQ(cap.count("allocate audio frame packet failed"), 2u);
    EXPECT_EQ(cap.count("4 more frames dropped"), 1u);
    EXPECT_EQ(s->media->audio_send->count, 50u);
}

TEST_F(Media, ReceivedAudioCopiesAtMostTheBuffer) {
    // Puts a packet straight into the receive list, with no network involved. The node must come
    // from the list's own pool, because reading the packet gives it back there, as the free count
    // of 100 at the end checks.
    auto inject = [&](uint32_t len, uint32_t ts) {
        auto *p = static_cast<rtc_packet *>(kova_p2p_memory_pool_allocate(s->media->audio_recv->pool));
        memset(p, 0, sizeof *p);
        p->capacity = 320;
        p->payload_len = len;
        for (uint32_t i = 0; i < len; ++i) p->payload[i] = (uint8_t)i;
        kova_p2p_rtp_set_timestamp(p->hdr, ts);
        ASSERT_EQ(kova_p2p_rtc_packet_list_push(s->media->audio_recv, p), 0);
    };
    inject(160, 8000);
    inject(40, 16000);
    uint8_t buf[100];
    kova_p2p_rtc_frame_t f{};
    f.data = buf;
    f.size = 0;
    EXPECT_EQ(rtc_media_recv_frame(s, &f), 0);  // no room: nothing taken
    EXPECT_EQ(rtc_media_recv_frame(s, nullptr), 0);
    f.size = sizeof buf;
    // The 160-byte packet is cut to the 100-byte buffer and its last 60 bytes are lost: the next
    // call returns the second packet. Timestamp 8000 at 8 units per millisecond gives pts 1000.
    EXPECT_EQ(rtc_media_recv_frame(s, &f), 100);
    EXPECT_EQ(f.length, 100u);
    EXPECT_EQ(f.pts, 1000u);
    EXPECT_EQ(f.timestamp, 1000u);
    EXPECT_EQ(f.type, 0u);
    EXPECT_EQ(buf[99], 99);
    EXPECT_EQ(rtc_media_recv_frame(s, &f), 40);
    EXPECT_EQ(f.pts, 2000u);
    EXPECT_EQ(rtc_media_recv_frame(s, &f), 0);  // empty
    EXPECT_EQ(s->media->frames_read.load(), 2u);
    // Counts the bytes copied out, 100 + 40, not the 200 that were queued.
    EXPECT_EQ(s->media->bytes_read.load(), 140u);
    EXPECT_EQ(kova_p2p_memory_pool_free_count(s->media->audio_recv->pool), 100u);
}

}  // namespace
