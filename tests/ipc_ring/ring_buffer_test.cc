// The media ring buffer: placement and wrap, reader states, pre-record
// anchoring, audio with video, limits. Time is the fake clock: waits inside
// the readers run in fake milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kova_ring_buffer.h"
#include "ring_buffer_test_hooks.h"
#include "test_board.h"

namespace {

using kova_test::FakeClock;

// Advances the fake clock whenever a thread sleeps on it, so that waits in
// the ring buffer pass in fake time without real delay; never while a
// sleeper it woke has not run yet, so the clock does not run ahead of a
// thread a busy machine is slow to run.
class AutoAdvance {
public:
    explicit AutoAdvance(FakeClock &clock) : clock_(clock), thread_([this] { run(); }) {}
    ~AutoAdvance() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        while (!stop_) {
            if (clock_.sleepers() > 0 && clock_.due() == 0) clock_.advance_ms(1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    FakeClock &clock_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Frames carry their own description so that a reader can tell a whole
// frame from a torn or foreign one: {seq, type, size} then bytes derived
// from seq.
std::vector<uint8_t> make_frame(uint32_t seq, uint32_t type, uint32_t size) {
    std::vector<uint8_t> f(size);
    uint32_t head[3] = {seq, type, size};
    if (size > 0) std::memcpy(f.data(), head, std::min<size_t>(size, sizeof(head)));
    for (uint32_t i = sizeof(head); i < size; ++i) f[i] = static_cast<uint8_t>(seq * 31 + i * 7);
    return f;
}

bool frame_ok(const RingBufferNode *n) {
    if (n == nullptr || n->size < 12) return false;
    uint32_t head[3];
    std::memcpy(head, n->data, sizeof(head));
    if (head[1] != n->type || head[2] != n->size) return false;
    std::vector<uint8_t> want = make_frame(head[0], head[1], head[2]);
    return std::memcmp(want.data(), n->data, n->size) == 0;
}

uint32_t frame_tag(const RingBufferNode *n) {
    uint32_t tag = 0;
    std::memcpy(&tag, n->data, sizeof(tag));
    return tag;
}

class RingBufferTest : public ::testing::Test {
protected:
    void SetUp() override { ring_buffer_test_reset(); }
    void TearDown() override { ring_buffer_test_reset(); }

    // Appends a frame tagged with the channel's next sequence number.
    int put(uint32_t ch, uint32_t type, uint32_t size) {
        std::vector<uint8_t> f = make_frame(++tags_[ch], type, size);
        return kova_ipc_ring_buffer_append_data(ch, f.data(), size, type, 1000ull * tags_[ch]);
    }
    // A GOP-shaped stream: an I frame every `gop` frames.
    void put_stream(uint32_t ch, int frames, int gop, uint32_t i_size, uint32_t p_size) {
        for (int i = 0; i < frames; ++i) {
            bool key = (tags_[ch] % gop) == 0;
            ASSERT_EQ(put(ch, key ? 1 : 0, key ? i_size : p_size), 0);
        }
    }

    FakeClock clock_;
    uint32_t tags_[16] = {};
};

TEST_F(RingBufferTest, InitChecksArguments) {
    struct Row {
        uint32_t ch, bitrate, fps, secs;
        int want;
    };
    const Row rows[] = {
        {16, 1024, 25, 0, -2}, {0, 0, 25, 0, -2},   {0, 2049, 25, 0, -2}, {0, 1024, 0, 0, -2},
        {0, 1024, 121, 0, -2}, {0, 1024, 25, 11, -2}, {0, 1024, 25, 0, 0},  {0, 1024, 25, 0, -1},
        {2, 2048, 120, 10, 0},
    };
    EXPECT_EQ(kova_ipc_ring_buffer_get_max_buf_secs(), -1);
    EXPECT_EQ(kova_ipc_ring_buffer_get_max_frame_size(), -1);
    for (const Row &r : rows) {
        EXPECT_EQ(kova_ipc_ring_buffer_init(r.ch, r.bitrate, r.fps, r.secs, nullptr), r.want)
            << r.ch << " " << r.bitrate << " " << r.fps << " " << r.secs;
    }
    EXPECT_EQ(kova_ipc_ring_buffer_get_max_buf_secs(), 10);
    EXPECT_EQ(kova_ipc_ring_buffer_get_max_frame_size(), 196608);
    EXPECT_EQ(kova_ipc_ring_buffer_get_video_num(), 2);
    // A refused init leaves the channel uninitialised.
    EXPECT_EQ(kova_ipc_ring_buffer_init(3, 1024, 25, 11, nullptr), -2);
    uint8_t b[4] = {0};
    EXPECT_EQ(kova_ipc_ring_buffer_append_data(3, b, 4, 1, 0), -1);
    EXPECT_EQ(kova_ipc_ring_buffer_append_data(16, b, 4, 1, 0), -2);
}

TEST_F(RingBufferTest, SizesFollowTheRate) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    ASSERT_EQ(kova_ipc_ring_buffer_init(1, 512, 25, 0, nullptr), 0);
    ASSERT_EQ(kova_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
    struct Row {
        uint32_t ch, max_frame, pool;
    };
    // Video pools hold twice the declared rate; audio the declared rate.
    const Row rows[] = {{0, 196608, 2 * 1310720}, {1, 98304, 2 * 655360}, {9, 23936, 160000}};
    for (const Row &r : rows) {
        EXPECT_EQ(put(r.ch, 1, r.max_frame), 0) << r.ch;
        EXPECT_EQ(put(r.ch, 1, r.max_frame + 1), -2) << r.ch;
        uint32_t offset = 0, pool = 0;
        ASSERT_EQ(ring_buffer_test_layout(r.ch, 1, &offset, &pool), 0);
        EXPECT_EQ(pool, r.pool) << r.ch;
    }
}

// 128-byte pool, 128-byte largest frame, 10 nodes.
TEST_F(RingBufferTest, PlacementAndWrap) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(9, 1, 10, 1, nullptr), 0);
    struct Row {
        uint32_t size;
        int ret;
        uint32_t offset;  // where the frame lands when accepted
    };
    const Row rows[] = {
        {50, 0, 0},   {50, 0, 50},  {28, 0, 0},   // end exactly at the pool end: start of the pool
        {27, 0, 28},  {73, 0, 0},   {1, 0, 73},   // 55 + 73 = 128 wraps too
        {128, 0, 0},  {129, -2, 0}, {127, 0, 0},  // largest frame; over size refused
        {0, 0, 127},  {1, 0, 0},
    };
    uint32_t seq = 0;
    for (const Row &r : rows) {
        std::vector<uint8_t> f = make_frame(seq + 1, 3, r.size);
        ASSERT_EQ(kova_ipc_ring_buffer_append_data(9, f.data(), r.size, 3, 0), r.ret) << r.size;
        if (r.ret != 0) continue;
        ++seq;
        uint32_t offset = 99, pool = 0;
        ASSERT_EQ(ring_buffer_test_layout(9, seq, &offset, &pool), 0) << seq;
        EXPECT_EQ(pool, 128u);
        EXPECT_EQ(offset, r.offset) << "frame " << seq << " size " << r.size;
    }
    // The node table wraps by sequence: seq 10 sits in node 0.
    RingBufferNode *n = kova_ipc_ring_buffer_find_pre_audio_by_frame(9, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, seq);
    EXPECT_EQ(n->index, seq % 10);
}

TEST_F(RingBufferTest, FramesAreCopiedWholeAcrossWraps) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(9, 8, 25, 2, nullptr), 0);  // pool 2048, max frame 1536
    AutoAdvance adv(clock_);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(put(9, 3, 100 + (i * 37) % 900), 0);
        RingBufferNode *n = kova_ipc_ring_buffer_get_audio_frame(9, 2, 0);
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(frame_ok(n));
        EXPECT_EQ(n->seq_no, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(n->type, 3u);
        EXPECT_EQ(n->pts, 1000ull * (i + 1));
        EXPECT_EQ(n->timestamp, clock_.wall() / 1000000);
    }
}

TEST_F(RingBufferTest, ReadersWithoutDataOrChannel) {
    AutoAdvance adv(clock_);
    EXPECT_EQ(kova_ipc_ring_buffer_get_video_frame(0, 0, 0), nullptr);  // not initialised
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    ASSERT_EQ(kova_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
    uint64_t t0 = clock_.mono();
    EXPECT_EQ(kova_ipc_ring_buffer_get_video_frame(0, 0, 0), nullptr);  // no data yet: 100 ms
    EXPECT_GE(clock_.mono() - t0, 100000000ull);
    EXPECT_EQ(kova_ipc_ring_buffer_get_audio_frame(9, 0, 0), nullptr);
    EXPECT_EQ(kova_ipc_ring_buffer_find_pre_video_by_frame(0, 0), nullptr);
    EXPECT_EQ(kova_ipc_ring_buffer_find_pre_audio_by_frame(9, 0), nullptr);
}

TEST_F(RingBufferTest, NewVideoReaderOnKeyFrameAndFollowing) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    put_stream(0, 1, 25, 5000, 1000);  // I
    RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(0, 0, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, 1u);
    EXPECT_EQ(n->seq_no, 1u);
    EXPECT_EQ(n->index, 1u);  // the first frame goes to node 1
    EXPECT_TRUE(frame_ok(n));
    EXPECT_EQ(kova_ipc_ring_buffer_get_video_frame(0, 0, 0), nullptr);  // nothing new
    put_stream(0, 3, 25, 5000, 1000);
    for (uint32_t want = 2; want <= 4; ++want) {
        n = kova_ipc_ring_buffer_get_video_frame(0, 0, 0);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->seq_no, want);
        EXPECT_EQ(n->type, 0u);
        EXPECT_TRUE(frame_ok(n));
    }
    // retry hands out the same frame again, byte for byte
    RingBufferNode *again = kova_ipc_ring_buffer_get_video_frame(0, 0, 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->seq_no, 4u);
    EXPECT_TRUE(frame_ok(again));
    EXPECT_EQ(kova_ipc_ring_buffer_get_video_frame(0, 0, 0), nullptr);
}

// A frame's flags reach every reader with it: a stand-in key frame is told
// apart from the scene's frames, which carry none.
TEST_F(RingBufferTest, StandInFramesAreToldApart) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    std::vector<uint8_t> black(300, 0xBB);
    ASSERT_EQ(kova_ipc_ring_buffer_append_flagged(0, black.data(), 300, 1, 1000, RING_BUFFER_FRAME_STAND_IN), 0);
    RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(0, 0, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(RING_BUFFER_FRAME_STAND_IN, n->flags);
    EXPECT_TRUE(std::equal(black.begin(), black.end(), n->data));
    put_stream(0, 2, 25, 5000, 1000);
    for (uint32_t seq = 2; seq <= 3; ++seq) {
        n = kova_ipc_ring_buffer_get_video_frame(0, 0, 0);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(seq, n->seq_no);
        EXPECT_EQ(0u, n->flags) << seq;
    }
}

// Frames a busy writer appends late, back to back, keep the times they were
// captured at: a reader sees the camera's spacing, not a burst.
TEST_F(RingBufferTest, ABurstAppendedAtOneMomentKeepsItsCaptureSpacing) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    const uint64_t now = clock_.wall() / 1000000;
    constexpr int kBurst = 6;
    for (int i = 0; i < kBurst; ++i) {
        std::vector<uint8_t> f = make_frame(static_cast<uint32_t>(i + 1), i == 0 ? 1 : 0, 400);
        const uint64_t captured = now - 40 * (kBurst - 1) + 40 * static_cast<uint64_t>(i);
        ASSERT_EQ(kova_ipc_ring_buffer_append_captured(0, f.data(), 400, i == 0 ? 1 : 0, captured * 1000, 0, captured),
                  0);
    }
    for (int i = 0; i < kBurst; ++i) {
        RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(0, 3, 0);
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(frame_ok(n));
        EXPECT_EQ(now - 40 * (kBurst - 1 - i), n->timestamp) << "frame " << i;
    }
}

// The capture time a frame is stamped with, or the time of its append where
// the capture time cannot be right; per channel never before the previous
// frame, unless the clock was set back.
TEST_F(RingBufferTest, ACaptureTimeThatCannotBeRightGivesTheTimeOfTheAppend) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    ASSERT_EQ(kova_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
    // Appends a frame to the channel captured `back` ms before now (0: no
    // capture time, negative: ahead of now); its timestamp as read back.
    auto stamp = [&](uint32_t ch, bool none, int64_t back) -> uint64_t {
        const uint64_t now = clock_.wall() / 1000000;
        const uint64_t captured = none ? 0 : static_cast<uint64_t>(static_cast<int64_t>(now) - back);
        std::vector<uint8_t> f = make_frame(++tags_[ch], ch == 9 ? 3 : 1, 200);
        EXPECT_EQ(kova_ipc_ring_buffer_append_captured(ch, f.data(), 200, ch == 9 ? 3 : 1, 1, 0, captured), 0);
        RingBufferNode *n = ch == 9 ? kova_ipc_ring_buffer_find_pre_audio_by_frame(9, 0)
                                    : kova_ipc_ring_buffer_find_pre_video_by_frame(0, 0);
        EXPECT_NE(n, nullptr);
        return n != nullptr ? n->timestamp : 0;
    };
    struct Row {
        const char *what;
        bool none;
        int64_t back;       // ms before now the frame was captured
        int64_t want_back;  // ms before now its timestamp is
    };
    const Row rows[] = {
        {"no capture time", true, 0, 0},
        {"captured ahead of now", false, -1000, 0},
        {"captured a millisecond ahead", false, -1, 0},
        {"captured older than any queue holds", false, 2001, 0},
        {"captured 2 s ago", false, 2000, 2000},
        {"captured 40 ms ago", false, 40, 40},
        {"captured now", false, 0, 0},
    };
    for (uint32_t ch : {0u, 9u}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.what) + " on channel " + std::to_string(ch));
            clock_.advance_ms(5000);  // past the previous frame
            const uint64_t now = clock_.wall() / 1000000;
            EXPECT_EQ(now - static_cast<uint64_t>(r.want_back), stamp(ch, r.none, r.back));
        }
    }
    // Never before the channel's previous frame; the other channel keeps
    // its own times.
    clock_.advance_ms(5000);
    const uint64_t now = clock_.wall() / 1000000;
    EXPECT_EQ(now - 100, stamp(9, false, 100));
    EXPECT_EQ(now - 100, stamp(9, false, 300));
    EXPECT_EQ(now - 100, stamp(9, false, 1900));
    EXPECT_EQ(now - 300, stamp(0, false, 300));
    EXPECT_EQ(now - 60, stamp(9, false, 60));
    // The clock set back an hour: the previous frame is ahead of now, and
    // the next one takes its own capture time (or now).
    clock_.set_wall_ms(now - 3600000);
    const uint64_t back = clock_.wall() / 1000000;
    EXPECT_EQ(back - 40, stamp(9, false, 40));
    EXPECT_EQ(back, stamp(0, true, 0));
    EXPECT_EQ(back - 40, stamp(9, false, 80)) << "after the step, the new previous frame holds again";
}

TEST_F(RingBufferTest, NewVideoReaderOnPFrameTakesRecentKeyFrame) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    put_stream(0, 60, 25, 5000, 1000);  // I frames at tags 1, 26, 51; head is tag 60
    RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(0, 3, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, 1u);
    EXPECT_EQ(n->seq_no, 51u);
    EXPECT_EQ(frame_tag(n), 51u);
    n = kova_ipc_ring_buffer_get_video_frame(0, 3, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 52u);
}

std::atomic<int> g_key_requests{0};
void count_key_request(uint32_t) { ++g_key_requests; }

TEST_F(RingBufferTest, NewVideoReaderWaitsForNextKeyFrame) {
    g_key_requests = 0;
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, count_key_request), 0);
    put_stream(0, 1, 200, 5000, 1000);  // I at tag 1
    put_stream(0, 80, 200, 5000, 1000);  // 80 P frames: no I within 75
    auto reader = std::async(std::launch::async, [] { return kova_ipc_ring_buffer_get_video_frame(0, 0, 0); });
    ASSERT_TRUE(clock_.wait_sleepers(1));
    EXPECT_EQ(g_key_requests.load(), 1);
    ASSERT_EQ(put(0, 0, 1000), 0);
    ASSERT_EQ(put(0, 1, 5000), 0);  // tag 83
    ASSERT_EQ(put(0, 0, 1000), 0);
    clock_.advance_ms(10);
    RingBufferNode *n = reader.get();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 83u);
    EXPECT_EQ(n->type, 1u);
    EXPECT_TRUE(frame_ok(n));
    EXPECT_EQ(g_key_requests.load(), 1);
}

TEST_F(RingBufferTest, NewVideoReaderGivesUpAfterTheWaitLimit) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    put_stream(0, 1, 200, 5000, 1000);
    put_stream(0, 80, 200, 5000, 1000);
    AutoAdvance adv(clock_);
    uint64_t t0 = clock_.mono();
    EXPECT_EQ(kova_ipc_ring_buffer_get_video_frame(0, 0, 0), nullptr);
    uint64_t waited_ms = (clock_.mono() - t0) / 1000000;
    EXPECT_GE(waited_ms, static_cast<uint64_t>(RING_BUFFER_WAIT_LIMIT_MS));
    EXPECT_LT(waited_ms, static_cast<uint64_t>(RING_BUFFER_WAIT_LIMIT_MS) + 100);
    // Still a new reader: once a key frame is there it is found.
    ASSERT_EQ(put(0, 1, 5000), 0);
    RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(0, 0, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 82u);
}

TEST_F(RingBufferTest, ReaderLaggingByCountJumpsToKeyFrame) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);  // 250 nodes, lag at > 238
    put_stream(0, 1, 25, 2000, 100);
    ASSERT_NE(kova_ipc_ring_buffer_get_video_frame(0, 0, 0), nullptr);  // at tag 1
    put_stream(0, 238, 25, 2000, 100);                                   // head 239: 238 behind, not lagging
    EXPECT_EQ(kova_ipc_ring_buffer_if_delay(0, 0), 0);
    RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(0, 0, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 2u);  // still in sequence
    put_stream(0, 5, 25, 2000, 100);  // head 244: 242 behind
    EXPECT_EQ(kova_ipc_ring_buffer_if_delay(0, 0), 1);
    // Head is a P frame: the reader waits for the next key frame written.
    auto reader = std::async(std::launch::async, [] { return kova_ipc_ring_buffer_get_video_frame(0, 0, 0); });
    ASSERT_TRUE(clock_.wait_sleepers(1));
    put_stream(0, 7, 25, 2000, 100);  // tag 251 is an I frame
    clock_.advance_ms(5);
    n = reader.get();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, 1u);
    EXPECT_EQ(n->seq_no, 251u);
    EXPECT_TRUE(frame_ok(n));
    EXPECT_EQ(kova_ipc_ring_buffer_if_delay(0, 0), 0);
}

TEST_F(RingBufferTest, ReaderLaggingByBytesJumpsToKeyFrameAtHead) {
    // 64 kbit/s: pool 163840, largest frame 12288.
    ASSERT_EQ(kova_ipc_ring_buffer_init(2, 64, 25, 10, nullptr), 0);
    put_stream(2, 1, 10, 12000, 12000);
    ASSERT_NE(kova_ipc_ring_buffer_get_video_frame(2, 0, 0), nullptr);
    put_stream(2, 9, 10, 12000, 12000);  // 10 frames, 120000 bytes: not lagging
    EXPECT_EQ(kova_ipc_ring_buffer_if_delay(2, 0), 0);
    put_stream(2, 1, 10, 12000, 12000);  // tag 11: an I frame at head
    put_stream(2, 3, 10, 12000, 12000);  // 14 frames: the next one could reach the reader's bytes
    ASSERT_EQ(put(2, 1, 12000), 0);      // tag 15, key frame at head
    EXPECT_EQ(kova_ipc_ring_buffer_if_delay(2, 0), 1);
    RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(2, 0, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 15u);
    EXPECT_TRUE(frame_ok(n));
}

TEST_F(RingBufferTest, RetryAfterOverwriteJumpsInsteadOfReturningStaleBytes) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(2, 64, 25, 10, nullptr), 0);
    put_stream(2, 1, 10, 12000, 12000);
    RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(2, 0, 0);
    ASSERT_NE(n, nullptr);
    put_stream(2, 19, 10, 12000, 12000);  // far past the pool; tag 11 was the last I, 20 is head
    ASSERT_EQ(put(2, 1, 12000), 0);       // tag 21 key frame at head
    n = kova_ipc_ring_buffer_get_video_frame(2, 0, 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 21u);
    EXPECT_TRUE(frame_ok(n));
}

TEST_F(RingBufferTest, CleanUserStateRestartsAtNewestKeyFrame) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    put_stream(0, 30, 25, 2000, 100);  // I at 1 and 26
    RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(0, 5, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 26u);
    n = kova_ipc_ring_buffer_get_video_frame(0, 5, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 27u);
    // Requested from another thread; applied by the reader's next call.
    std::thread([] { kova_ipc_ring_buffer_clean_user_state(0, 5); }).join();
    put_stream(0, 25, 25, 2000, 100);  // I at 51, head 55
    n = kova_ipc_ring_buffer_get_video_frame(0, 5, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 51u);
}

TEST_F(RingBufferTest, AudioReaderStates) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);  // 250 nodes
    for (int i = 0; i < 15; ++i) ASSERT_EQ(put(9, 3, 640), 0);
    RingBufferNode *n = kova_ipc_ring_buffer_get_audio_frame(9, 1, 0);  // new: head at once
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 15u);
    EXPECT_EQ(kova_ipc_ring_buffer_get_audio_frame(9, 1, 0), nullptr);
    ASSERT_EQ(put(9, 3, 640), 0);
    n = kova_ipc_ring_buffer_get_audio_frame(9, 1, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 16u);
    for (int i = 0; i < 245; ++i) ASSERT_EQ(put(9, 3, 640), 0);  // 245 behind: lagging
    n = kova_ipc_ring_buffer_get_audio_frame(9, 1, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 261u);
    EXPECT_TRUE(frame_ok(n));
}

TEST_F(RingBufferTest, SlotAndChannelLimits) {
    AutoAdvance adv(clock_);
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    ASSERT_EQ(kova_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
    put_stream(0, 1, 25, 2000, 100);
    ASSERT_EQ(put(9, 3, 640), 0);
    const uint32_t last = RING_BUFFER_MAX_USERS - 1;
    EXPECT_NE(kova_ipc_ring_buffer_get_video_frame(0, last, 0), nullptr);
    EXPECT_EQ(kova_ipc_ring_buffer_get_video_frame(0, last + 1, 0), nullptr);
    EXPECT_NE(kova_ipc_ring_buffer_get_audio_frame(9, last, 0), nullptr);
    EXPECT_EQ(kova_ipc_ring_buffer_get_audio_frame(9, last + 1, 0), nullptr);
    EXPECT_EQ(kova_ipc_ring_buffer_get_video_frame(9, 0, 0), nullptr);  // not a video channel
    EXPECT_EQ(kova_ipc_ring_buffer_get_video_frame(8, 0, 0), nullptr);
    EXPECT_EQ(kova_ipc_ring_buffer_get_audio_frame(0, 0, 0), nullptr);  // not an audio channel
    EXPECT_EQ(kova_ipc_ring_buffer_get_audio_frame(16, 0, 0), nullptr);
    EXPECT_EQ(kova_ipc_ring_buffer_anchor_user(16, 0, 0, 0), -2);
    EXPECT_EQ(kova_ipc_ring_buffer_anchor_user(0, last + 1, 0, 0), -2);
    EXPECT_EQ(kova_ipc_ring_buffer_sync_audio_channel(last + 1), -2);
    EXPECT_EQ(kova_ipc_ring_buffer_sync_audio_channel(3), -2);  // nothing to sync
    EXPECT_EQ(kova_ipc_ring_buffer_if_delay(9, 0), 0);
    EXPECT_EQ(kova_ipc_ring_buffer_find_pre_video_by_frame(9, 0), nullptr);
    EXPECT_EQ(kova_ipc_ring_buffer_find_pre_audio_by_frame(0, 0), nullptr);
    // The fixed consumers never share an index: six P2P slots and four
    // WebRTC entries included.
    std::vector<uint32_t> users = {RING_BUFFER_USER_SD_STORAGE, RING_BUFFER_USER_CLOUD_STORAGE,
                                   RING_BUFFER_USER_VIDEO_MSG, RING_BUFFER_USER_STREAMER};
    for (uint32_t i = 0; i < 6; ++i) users.push_back(RING_BUFFER_USER_P2P_LIVE_BASE + i);
    for (uint32_t i = 0; i < 4; ++i) users.push_back(RING_BUFFER_USER_WEBRTC_BASE + i);
    std::sort(users.begin(), users.end());
    EXPECT_EQ(std::adjacent_find(users.begin(), users.end()), users.end());
    EXPECT_LT(users.back(), static_cast<uint32_t>(RING_BUFFER_MAX_USERS));
}

TEST_F(RingBufferTest, SixteenReadersEachKeepTheirOwnPlace) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    put_stream(0, 40, 25, 3000, 300);  // I at 1, 26; head 40
    std::vector<const RingBufferNode *> held;
    for (uint32_t user = 0; user < 16; ++user) {
        for (uint32_t k = 0; k <= user % 5; ++k) {
            RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(0, user, 0);
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->seq_no, 26u + k);
        }
    }
    // Each reader's frame is its own copy: another reader's reads do not change it.
    for (uint32_t user = 0; user < 16; ++user) {
        RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(0, user, 1);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->seq_no, 26u + user % 5);
        held.push_back(n);
    }
    for (uint32_t user = 0; user < 16; ++user) {
        EXPECT_EQ(held[user]->seq_no, 26u + user % 5);
        EXPECT_TRUE(frame_ok(held[user]));
    }
}

TEST_F(RingBufferTest, PreRecordFinders) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);  // limit 215
    put_stream(0, 110, 25, 2000, 100);  // I at 1, 26, 51, 76, 101; head 110
    EXPECT_EQ(kova_ipc_ring_buffer_find_pre_video_by_frame(0, 216), nullptr);
    struct Row {
        uint32_t frames_back, want;
    };
    // Step k looks at head - (k - 1): tag 101 is step 10, 76 step 35 ...
    const Row rows[] = {{0, 101}, {10, 101}, {11, 76}, {35, 76}, {36, 51}, {60, 51}, {61, 26}, {85, 26},
                        {86, 1},  {215, 1}};
    for (const Row &r : rows) {
        RingBufferNode *n = kova_ipc_ring_buffer_find_pre_video_by_frame(0, r.frames_back);
        ASSERT_NE(n, nullptr) << r.frames_back;
        EXPECT_EQ(n->seq_no, r.want) << r.frames_back;
        EXPECT_EQ(n->type, 1u);
        EXPECT_TRUE(frame_ok(n));
    }
    // The user is left following from the pre-record frame.
    RingBufferNode *n = kova_ipc_ring_buffer_get_pre_video_frame(0, 4, 40);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 51u);
    n = kova_ipc_ring_buffer_get_video_frame(0, 4, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 52u);
    // anchor_user_to_node: the next read returns the frame after the node.
    RingBufferNode *start = kova_ipc_ring_buffer_find_pre_video_by_frame(0, 61);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->seq_no, 26u);
    kova_ipc_ring_buffer_anchor_user_to_node(0, 6, start);
    n = kova_ipc_ring_buffer_get_video_frame(0, 6, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 27u);
    kova_ipc_ring_buffer_anchor_user_to_node(0, 6, nullptr);  // nothing happens
}

TEST_F(RingBufferTest, FoundFramesStayWholeAndGoneNodesMeanAJump) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(2, 64, 25, 10, nullptr), 0);  // pool 163840
    put_stream(2, 12, 10, 12000, 6000);                                 // I at 1, 11
    RingBufferNode *found = kova_ipc_ring_buffer_find_pre_video_by_frame(2, 12);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->seq_no, 1u);
    RingBufferNode kept = *found;
    put_stream(2, 40, 10, 12000, 6000);  // frame 1's bytes are overwritten in the pool
    EXPECT_TRUE(frame_ok(&kept));        // the finder's copy is not
    EXPECT_EQ(frame_tag(&kept), 1u);
    // Anchoring a user on a frame that is gone: its next read jumps to a key frame.
    kova_ipc_ring_buffer_anchor_user_to_node(2, 3, &kept);
    EXPECT_EQ(kova_ipc_ring_buffer_if_delay(2, 3), 1);
    ASSERT_EQ(put(2, 1, 12000), 0);  // tag 53 at head
    RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(2, 3, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 53u);
    EXPECT_TRUE(frame_ok(n));
}

TEST_F(RingBufferTest, PreRecordStopsAtFramesTooFarFromNow) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    ASSERT_EQ(kova_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
    put_stream(0, 30, 25, 2000, 100);  // I at 1, 26
    for (int i = 0; i < 30; ++i) ASSERT_EQ(put(9, 3, 640), 0);
    // Quick start: asking for more than there is gives the first frame.
    RingBufferNode *a = kova_ipc_ring_buffer_find_pre_audio_by_frame(9, 100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->seq_no, 1u);
    clock_.set_wall_ms(clock_.wall() / 1000000 + 10001ull * 1000);
    put_stream(0, 5, 25, 2000, 100);  // I at 51? no: tags 31..35, all P
    EXPECT_EQ(kova_ipc_ring_buffer_find_pre_video_by_frame(0, 100), nullptr);
    // Audio: too old a start falls back to head.
    ASSERT_EQ(put(9, 3, 640), 0);
    a = kova_ipc_ring_buffer_find_pre_audio_by_frame(9, 10);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->seq_no, 31u);
}

TEST_F(RingBufferTest, AnchorUserWithAudioSync) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    ASSERT_EQ(kova_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
    // Interleaved: video then audio, 60 of each. Video I at 1, 26, 51.
    for (int i = 0; i < 60; ++i) {
        put_stream(0, 1, 25, 2000, 100);
        ASSERT_EQ(put(9, 3, 640), 0);
    }
    ASSERT_EQ(kova_ipc_ring_buffer_anchor_user(0, 1, 20, 0), 0);  // I at 26 (step 35 >= 20)
    RingBufferNode *v = kova_ipc_ring_buffer_get_video_frame(0, 1, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->seq_no, 26u);
    EXPECT_EQ(v->type, 1u);
    RingBufferNode *a = kova_ipc_ring_buffer_get_audio_frame(9, 1, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->seq_no, 26u);  // the first audio frame appended after that video frame
    EXPECT_GT(a->global_seq, v->global_seq);
    EXPECT_EQ(a->global_seq, v->global_seq + 1);
    EXPECT_EQ(kova_ipc_ring_buffer_sync_audio_channel(1), -2);  // consumed
    a = kova_ipc_ring_buffer_get_audio_frame(9, 1, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->seq_no, 27u);
}

TEST_F(RingBufferTest, AudioSyncAcrossGlobalSequenceWrap) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    ASSERT_EQ(kova_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
    ring_buffer_test_set_global_seq(0xFFFFFFF0u);
    for (int i = 0; i < 30; ++i) {
        put_stream(0, 1, 25, 2000, 100);
        ASSERT_EQ(put(9, 3, 640), 0);
    }
    ASSERT_EQ(kova_ipc_ring_buffer_anchor_user(0, 0, 4, 0), 0);  // I at 26
    RingBufferNode *v = kova_ipc_ring_buffer_get_video_frame(0, 0, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->seq_no, 26u);
    EXPECT_NE(v->global_seq, 0u);
    RingBufferNode *a = kova_ipc_ring_buffer_get_audio_frame(9, 0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->seq_no, 26u);
}

// Public sequence numbers run 1..0xFFFFFFFF and then start at 1 again; 0
// stays "never written". Readers, finders and waits work across the wrap.
TEST_F(RingBufferTest, SequenceNumbersAcrossTheirWrap) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    ring_buffer_test_start_seq(0, 0xFFFFFFFFull - 6);
    tags_[0] = 0xFFFFFFFFu - 6;
    std::vector<uint32_t> seen;
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(put(0, i % 5 == 0 ? 1 : 0, 1000), 0);  // I at 0xFFFFFFFA, 0xFFFFFFFF, 5; head 6
    }
    RingBufferNode *n = kova_ipc_ring_buffer_find_pre_video_by_frame(0, 8);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 0xFFFFFFFAu);
    kova_ipc_ring_buffer_anchor_user_to_node(0, 2, n);
    for (uint32_t want : {0xFFFFFFFBu, 0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu, 1u, 2u}) {
        n = kova_ipc_ring_buffer_get_video_frame(0, 2, 0);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->seq_no, want);
    }
    n = kova_ipc_ring_buffer_get_next_target_frame(0, 3, 0xFFFFFFFEu, 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 0xFFFFFFFFu);
    n = kova_ipc_ring_buffer_get_next_target_frame(0, 3, 0xFFFFFFFFu, 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 5u);
    // The user has read up to 2: the pre-record start 0xFFFFFFFF lies behind
    // it across the wrap, so newer-only anchoring takes the next key frame, 5.
    ASSERT_EQ(kova_ipc_ring_buffer_anchor_user(0, 2, 3, 1), 0);
    n = kova_ipc_ring_buffer_get_video_frame(0, 2, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 5u);
    // Without newer-only it goes back across the wrap.
    ASSERT_EQ(kova_ipc_ring_buffer_anchor_user(0, 2, 3, 0), 0);
    n = kova_ipc_ring_buffer_get_video_frame(0, 2, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 0xFFFFFFFFu);
}

TEST_F(RingBufferTest, AnchorNewerOnlyWaitsForNextKeyFrame) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    put_stream(0, 40, 25, 2000, 100);  // I at 1, 26
    // The reader has read up to 40, past the pre-record start 26.
    ASSERT_NE(kova_ipc_ring_buffer_get_video_frame(0, 0, 0), nullptr);
    for (int i = 0; i < 14; ++i) ASSERT_NE(kova_ipc_ring_buffer_get_video_frame(0, 0, 0), nullptr);
    auto anchor = std::async(std::launch::async, [] { return kova_ipc_ring_buffer_anchor_user(0, 0, 10, 1); });
    ASSERT_TRUE(clock_.wait_sleepers(1));
    put_stream(0, 12, 25, 2000, 100);  // I at 51
    clock_.advance_ms(20);
    ASSERT_EQ(anchor.get(), 0);
    RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(0, 0, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 51u);
    // Without newer_only the user goes back (head is 52).
    struct Row {
        uint32_t frames_back, want;
    };
    for (const Row &r : {Row{1, 51}, Row{10, 26}, Row{30, 1}}) {
        ASSERT_EQ(kova_ipc_ring_buffer_anchor_user(0, 0, r.frames_back, 0), 0);
        n = kova_ipc_ring_buffer_get_video_frame(0, 0, 0);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->seq_no, r.want) << r.frames_back;
    }
}

// A clean-up keeps the user's sequence number: newer-only anchoring after
// it still refuses to take the user back over frames it has read.
TEST_F(RingBufferTest, CleanUserStateKeepsTheSequenceForNewerOnlyAnchoring) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    put_stream(0, 30, 25, 2000, 100);  // I at 1, 26; head 30
    ASSERT_NE(kova_ipc_ring_buffer_get_video_frame(0, 0, 0), nullptr);  // 26
    for (int i = 0; i < 4; ++i) ASSERT_NE(kova_ipc_ring_buffer_get_video_frame(0, 0, 0), nullptr);  // .. 30
    kova_ipc_ring_buffer_clean_user_state(0, 0);
    auto anchor = std::async(std::launch::async, [] { return kova_ipc_ring_buffer_anchor_user(0, 0, 10, 1); });
    ASSERT_TRUE(clock_.wait_sleepers(1));  // 26 lies behind 30: it waits
    put_stream(0, 25, 25, 2000, 100);      // I at 51
    clock_.advance_ms(20);
    ASSERT_EQ(anchor.get(), 0);
    RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(0, 0, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 51u);
}

TEST_F(RingBufferTest, NextTargetFrameAnchorsTheUserOnIt) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 0, nullptr), 0);
    put_stream(0, 30, 25, 2000, 100);  // I at 1, 26
    RingBufferNode *n = kova_ipc_ring_buffer_get_next_target_frame(0, 4, 1, 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 26u);
    n = kova_ipc_ring_buffer_get_video_frame(0, 4, 0);  // the key frame itself comes next
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 26u);
    n = kova_ipc_ring_buffer_get_video_frame(0, 4, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 27u);
    AutoAdvance adv(clock_);
    EXPECT_EQ(kova_ipc_ring_buffer_get_next_target_frame(0, 4, 26, 1), nullptr);  // none within the limit
}

// The writer sends four times the declared rate: every backward search must
// still return frames whose bytes are whole.
TEST_F(RingBufferTest, OverRateWriterNeverYieldsOverwrittenFrames) {
    ASSERT_EQ(kova_ipc_ring_buffer_init(2, 64, 25, 10, nullptr), 0);  // pool 163840
    ASSERT_EQ(kova_ipc_ring_buffer_init(10, 16, 25, 10, nullptr), 0);  // pool 20480
    for (int i = 0; i < 240; ++i) {
        put_stream(2, 1, 10, 12288, 6000);
        ASSERT_EQ(put(10, 3, 640), 0);
        if (tags_[2] % 10 != 1) continue;  // check right after each key frame
        for (uint32_t back : {0u, 20u, 100u, 215u}) {
            RingBufferNode *v = kova_ipc_ring_buffer_find_pre_video_by_frame(2, back);
            if (v != nullptr) {
                EXPECT_TRUE(frame_ok(v));
                EXPECT_EQ(v->type, 1u);
                EXPECT_EQ(frame_tag(v), v->seq_no);
            }
            RingBufferNode *a = kova_ipc_ring_buffer_find_pre_audio_by_frame(10, back);
            ASSERT_NE(a, nullptr);
            EXPECT_TRUE(frame_ok(a));
            EXPECT_EQ(frame_tag(a), a->seq_no);
        }
        // The anchored frame is far behind: the read lands on the key
        // frame at head, whole.
        if (kova_ipc_ring_buffer_anchor_user(2, 7, 215, 0) == 0) {
            RingBufferNode *v = kova_ipc_ring_buffer_get_video_frame(2, 7, 0);
            ASSERT_NE(v, nullptr);
            EXPECT_TRUE(frame_ok(v));
        }
    }
    // The oldest kept key frame is within the pool, not 215 frames back.
    RingBufferNode *v = kova_ipc_ring_buffer_find_pre_video_by_frame(2, 215);
    ASSERT_NE(v, nullptr);
    EXPECT_GT(v->seq_no, 240u - 30u);
}

// The writer laps a reader in the middle of its copy: the torn copy is
// caught by the check that follows it and never handed out. The hook runs
// half way through the copy, so the overwrite lands exactly there.
struct LapDuringCopy {
    RingBufferTest *test = nullptr;
    uint32_t channel = 0;
    int laps_left = 0;  // how many copies get lapped
    int frames = 0;     // appended per lap
    bool audio = false;
    int lapped = 0;
};

class RingBufferLapTest : public RingBufferTest {
protected:
    static void lap(uint32_t channel, void *ctx) {
        auto *l = static_cast<LapDuringCopy *>(ctx);
        if (channel != l->channel || l->laps_left == 0) return;
        --l->laps_left;
        ++l->lapped;
        auto *t = static_cast<RingBufferLapTest *>(l->test);
        if (!l->audio) {
            t->put_stream(channel, l->frames, 10, 12000, 12000);
            return;
        }
        for (int i = 0; i < l->frames; ++i) t->put(channel, 3, 12000);
    }
    void arm(LapDuringCopy &l, uint32_t channel, int laps, int frames, bool audio = false) {
        l.test = this;
        l.channel = channel;
        l.laps_left = laps;
        l.frames = frames;
        l.audio = audio;
        l.lapped = 0;
        ring_buffer_test_set_copy_hook(&RingBufferLapTest::lap, &l);
    }
};

TEST_F(RingBufferLapTest, CopyLappedByTheWriterIsNeverHandedOut) {
    // 64 kbit/s: pool 163840, largest frame 12288; 14 frames of 12000 bytes
    // more than fill the pool.
    ASSERT_EQ(kova_ipc_ring_buffer_init(2, 64, 25, 10, nullptr), 0);
    AutoAdvance adv(clock_);
    put_stream(2, 2, 10, 12000, 12000);  // I at 1, P at 2
    RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(2, 0, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 1u);
    LapDuringCopy l;
    arm(l, 2, 1, 19);  // while frame 2 is copied, tags 3..21 are written (I at 11 and 21)
    n = kova_ipc_ring_buffer_get_video_frame(2, 0, 0);
    EXPECT_EQ(l.lapped, 1);
    // Frame 2's copy is thrown away; the reader lands whole on the key frame
    // at head.
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->seq_no, 21u);
    EXPECT_EQ(n->type, 1u);
    EXPECT_TRUE(frame_ok(n));
    EXPECT_EQ(frame_tag(n), n->seq_no);

    // A retry of a frame the reader holds is its own copy: the writer
    // cannot reach it.
    uint32_t held = n->seq_no;
    arm(l, 2, 1, 2);
    RingBufferNode *again = kova_ipc_ring_buffer_get_video_frame(2, 0, 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->seq_no, held);
    EXPECT_TRUE(frame_ok(again));

    // The finders: every lapped copy is refused; what comes back is whole.
    for (uint32_t back : {0u, 10u, 30u}) {
        arm(l, 2, 1, 14);
        RingBufferNode *f = kova_ipc_ring_buffer_find_pre_video_by_frame(2, back);
        if (f != nullptr) {
            EXPECT_TRUE(frame_ok(f)) << back;
            EXPECT_EQ(frame_tag(f), f->seq_no) << back;
        }
    }
    // Audio: a new reader's head copy lapped every time gives none, never
    // the lapped bytes.
    ASSERT_EQ(kova_ipc_ring_buffer_init(11, 64, 25, 10, nullptr), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(put(11, 3, 12000), 0);
    arm(l, 11, 100, 14, true);
    EXPECT_EQ(kova_ipc_ring_buffer_get_audio_frame(11, 0, 0), nullptr);
    EXPECT_GT(l.lapped, 0);
    ring_buffer_test_set_copy_hook(nullptr, nullptr);
    RingBufferNode *a = kova_ipc_ring_buffer_get_audio_frame(11, 0, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(frame_ok(a));
    EXPECT_EQ(frame_tag(a), a->seq_no);
}

}  // namespace
