// One video writer at 4 Mbit/s (with an audio writer beside it) and sixteen
// readers that stall at random, some for longer than the pool lasts (between
// reads, and in the middle of copying a frame), anchor themselves for
// pre-recording, or are reset from another thread: every frame a reader is
// handed must be whole (its checksum holds), and every break in a reader's
// video sequence must land on a key frame.
// KOVA_RING_STRESS_SECONDS lengthens the run (3 s by default).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kova_ring_buffer.h"
#include "ring_buffer_test_hooks.h"

namespace {

constexpr uint32_t kChannel = 0;
constexpr uint32_t kAudioChannel = 9;
constexpr uint32_t kAudioFps = 25;
constexpr uint32_t kAudioFrame = 640;
constexpr uint32_t kReaders = 16;
constexpr uint32_t kFps = 100;
constexpr uint32_t kGop = 25;
constexpr uint32_t kBytesPerSecond = 4000000 / 8;

std::chrono::milliseconds run_time() {
    const char *env = getenv("KOVA_RING_STRESS_SECONDS");
    long seconds = env ? strtol(env, nullptr, 10) : 0;
    return std::chrono::milliseconds(1000 * (seconds > 0 ? seconds : 3));
}
constexpr uint32_t kMagic = 0x4B4F5641;

struct FrameHead {
    uint32_t magic, tag, type, size, crc;
};

// FNV-1a over the payload.
uint32_t payload_crc(const uint8_t *p, uint32_t n) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Readers 8..15 stall half way through every 40th copy of a video frame,
// for longer than the pool lasts at this rate, as a reader preempted in the
// middle of its copy would: the writer always laps these copies.
constexpr uint32_t kFirstCopyStaller = 8;
constexpr uint32_t kCopyStallEvery = 40;
thread_local uint32_t t_copies = 0;
thread_local bool t_stall_in_copy = false;
std::atomic<uint64_t> g_copy_stalls{0};

void stall_in_copy(uint32_t channel, void *) {
    if (channel != kChannel || !t_stall_in_copy || ++t_copies % kCopyStallEvery != 0) return;
    ++g_copy_stalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + t_copies % 200));
}

struct ReaderStats {
    uint64_t frames = 0;
    uint64_t audio_frames = 0;
    uint64_t anchors = 0;
    uint64_t corrupt = 0;
    uint64_t bad_jumps = 0;
    uint64_t jumps = 0;
    uint64_t stalls = 0;
};

bool check_frame(const RingBufferNode *n) {
    if (n->size < sizeof(FrameHead)) return false;
    FrameHead h;
    std::memcpy(&h, n->data, sizeof(h));
    return h.magic == kMagic && h.tag == n->seq_no && h.type == n->type && h.size == n->size &&
           h.crc == payload_crc(n->data + sizeof(h), n->size - sizeof(h));
}

// Builds a frame with its head and checksum in buf.
void fill_frame(std::vector<uint8_t> &buf, std::mt19937 &rng, uint32_t tag, uint32_t type, uint32_t size) {
    for (uint32_t i = sizeof(FrameHead); i < size; ++i) buf[i] = static_cast<uint8_t>(rng());
    FrameHead h{kMagic, tag, type, size, payload_crc(buf.data() + sizeof(FrameHead), size - sizeof(FrameHead))};
    std::memcpy(buf.data(), &h, sizeof(h));
}

void read_audio(uint32_t user, ReaderStats &st) {
    RingBufferNode *a = kova_ipc_ring_buffer_get_audio_frame(kAudioChannel, user, 0);
    if (a == nullptr) return;
    ++st.audio_frames;
    if (!check_frame(a) || a->type != 3) ++st.corrupt;
}

void reader(uint32_t user, const std::atomic<bool> &done, ReaderStats &st, bool audio) {
    std::mt19937 rng(1234 + user);
    std::uniform_int_distribution<int> pct(0, 99);
    // Readers 0..3 never stall; the rest stall up to 600 ms, more than the
    // 260 ms the pool holds at this rate.
    const int stall_chance = user < 4 ? 0 : 2 + static_cast<int>(user % 4) * 2;
    uint32_t prev = 0;
    t_stall_in_copy = user >= kFirstCopyStaller;
    while (!done.load()) {
        int retry = pct(rng) < 5 ? 1 : 0;
        // Readers 4 and 5 re-anchor now and then for half a second of pre-record,
        // as the recorders do when an event starts.
        if ((user == 4 || user == 5) && pct(rng) < 2 && kova_ipc_ring_buffer_anchor_user(kChannel, user, kFps / 2, 1) == 0) {
            ++st.anchors;
        }
        if (audio) read_audio(user, st);
        RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(kChannel, user, retry);
        if (n == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ++st.frames;
        if (!check_frame(n)) {
            ++st.corrupt;
            continue;
        }
        bool in_sequence = n->seq_no == prev + 1 || (retry && n->seq_no == prev);
        if (prev != 0 && !in_sequence) {
            ++st.jumps;
            if (n->type != 1) ++st.bad_jumps;
        }
        prev = n->seq_no;
        if (pct(rng) < stall_chance) {
            ++st.stalls;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(rng)));
        }
    }
}

TEST(RingStress, SixteenStallingReadersNeverSeeTornFrames) {
    ring_buffer_test_reset();
    // Declared 256 kbit/s, sent at 4 Mbit/s: the pool (131072 bytes) is
    // lapped about four times a second.
    ASSERT_EQ(kova_ipc_ring_buffer_init(kChannel, 256, kFps, 2, nullptr), 0);
    ASSERT_EQ(kova_ipc_ring_buffer_init(kAudioChannel, 125, kAudioFps, 0, nullptr), 0);
    g_copy_stalls = 0;
    ring_buffer_test_set_copy_hook(stall_in_copy, nullptr);
    const uint32_t max_frame = static_cast<uint32_t>(kova_ipc_ring_buffer_get_max_frame_size());

    std::atomic<bool> done{false};
    std::vector<ReaderStats> stats(kReaders);
    std::vector<std::thread> threads;
    for (uint32_t u = 0; u < kReaders; ++u) {
        threads.emplace_back(reader, u, std::cref(done), std::ref(stats[u]), true);
    }
    std::thread audio_writer([&done] {
        std::mt19937 rng(5);
        std::vector<uint8_t> buf(kAudioFrame);
        auto start = std::chrono::steady_clock::now();
        for (uint32_t tag = 1; !done.load(); ++tag) {
            fill_frame(buf, rng, tag, 3, kAudioFrame);
            EXPECT_EQ(kova_ipc_ring_buffer_append_data(kAudioChannel, buf.data(), kAudioFrame, 3, tag), 0);
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000ull * tag / kAudioFps));
        }
    });
    std::thread resetter([&done] {
        std::mt19937 rng(99);
        while (!done.load()) {
            kova_ipc_ring_buffer_clean_user_state(kChannel, std::uniform_int_distribution<uint32_t>(4, 15)(rng));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });

    std::mt19937 rng(7);
    const uint32_t gop_bytes = kBytesPerSecond * kGop / kFps;
    const uint32_t i_size = gop_bytes / 5;
    const uint32_t p_size = (gop_bytes - i_size) / (kGop - 1);
    std::vector<uint8_t> frame(max_frame);
    auto start = std::chrono::steady_clock::now();
    uint32_t tag = 0;
    const auto run = run_time();
    while (std::chrono::steady_clock::now() - start < run) {
        ++tag;
        uint32_t type = (tag - 1) % kGop == 0 ? 1 : 0;
        uint32_t base = type ? i_size : p_size;
        uint32_t size = std::uniform_int_distribution<uint32_t>(base * 8 / 10, base * 12 / 10)(rng);
        fill_frame(frame, rng, tag, type, size);
        int ret = kova_ipc_ring_buffer_append_data(kChannel, frame.data(), size, type, tag);
        EXPECT_EQ(ret, 0);
        if (ret != 0) break;
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000ull * tag / kFps));
    }
    done = true;
    for (std::thread &t : threads) t.join();
    resetter.join();
    audio_writer.join();

    ReaderStats total;
    for (uint32_t u = 0; u < kReaders; ++u) {
        EXPECT_GT(stats[u].frames, 0u) << "reader " << u;
        total.frames += stats[u].frames;
        total.corrupt += stats[u].corrupt;
        total.bad_jumps += stats[u].bad_jumps;
        total.jumps += stats[u].jumps;
        total.stalls += stats[u].stalls;
        total.audio_frames += stats[u].audio_frames;
        total.anchors += stats[u].anchors;
    }
    EXPECT_EQ(total.corrupt, 0u);
    EXPECT_EQ(total.bad_jumps, 0u);
    EXPECT_GT(total.jumps, 0u);  // the stalls did make readers fall behind
    EXPECT_GT(g_copy_stalls.load(), 0u);  // and copies were lapped
    EXPECT_GT(total.audio_frames, 0u);
    std::printf("stress: %u video frames written, %llu video and %llu audio frames read, %llu jumps to key frames, "
                "%llu stalls, %llu stalls inside a copy, %llu anchors, %llu corrupt\n",
                tag, (unsigned long long)total.frames, (unsigned long long)total.audio_frames,
                (unsigned long long)total.jumps, (unsigned long long)total.stalls,
                (unsigned long long)g_copy_stalls.load(), (unsigned long long)total.anchors,
                (unsigned long long)total.corrupt);
    ring_buffer_test_reset();
}

// After an encoder stall the writer may append back to back. Here it does
// so without pause while readers copy: copies overlapped by the writer are
// frequent, and each must be caught and never handed out.
TEST(RingStress, BurstingWriterNeverHandsOutOverwrittenBytes) {
    ring_buffer_test_reset();
    ASSERT_EQ(kova_ipc_ring_buffer_init(kChannel, 256, kFps, 1, nullptr), 0);  // 65536-byte pool
    std::atomic<bool> done{false};
    std::vector<ReaderStats> stats(kReaders);
    std::vector<std::thread> threads;
    for (uint32_t u = 0; u < kReaders; ++u) {
        threads.emplace_back(reader, u, std::cref(done), std::ref(stats[u]), false);
    }
    std::mt19937 rng(11);
    std::vector<uint8_t> frame(49152);
    auto start = std::chrono::steady_clock::now();
    uint32_t tag = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
        ++tag;
        uint32_t type = (tag - 1) % 5 == 0 ? 1 : 0;
        uint32_t size = std::uniform_int_distribution<uint32_t>(64, type ? 30000 : 8000)(rng);
        uint8_t fill = static_cast<uint8_t>(rng());
        std::memset(frame.data() + sizeof(FrameHead), fill, size - sizeof(FrameHead));
        frame[size - 1] = static_cast<uint8_t>(tag);
        FrameHead h{kMagic, tag, type, size, payload_crc(frame.data() + sizeof(FrameHead), size - sizeof(FrameHead))};
        std::memcpy(frame.data(), &h, sizeof(h));
        int ret = kova_ipc_ring_buffer_append_data(kChannel, frame.data(), size, type, tag);
        EXPECT_EQ(ret, 0);
        if (ret != 0) break;
        if (tag % 64 == 0) std::this_thread::yield();
    }
    done = true;
    for (std::thread &t : threads) t.join();
    uint64_t frames = 0, corrupt = 0, bad_jumps = 0;
    for (const ReaderStats &st : stats) {
        frames += st.frames;
        corrupt += st.corrupt;
        bad_jumps += st.bad_jumps;
    }
    EXPECT_EQ(corrupt, 0u);
    EXPECT_EQ(bad_jumps, 0u);
    EXPECT_GT(frames, 0u);
    std::printf("burst: %u frames written, %llu read, %llu corrupt\n", tag, (unsigned long long)frames,
                (unsigned long long)corrupt);
    ring_buffer_test_reset();
}

// Readers that sleep in the append wait between frames. The writer appends
// the next frame only once every reader has taken the last one, and the
// readers' wait limit is far beyond the test's bounds: a wake-up lost
// between a reader's empty read and its sleep stalls the lock step.
TEST(RingWait, WaitingReadersMissNoAppend) {
    ring_buffer_test_reset();
    ASSERT_EQ(kova_ipc_ring_buffer_init(kChannel, 256, 25, 2, nullptr), 0);
    constexpr uint32_t kWaitingReaders = 4;
    constexpr uint32_t kFrames = 300;
    constexpr uint32_t kNoLimitMs = 600000;
    std::mutex mu;
    std::condition_variable cv;
    uint32_t taken[kWaitingReaders] = {};
    uint32_t bad[kWaitingReaders] = {};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::mt19937 rng(7);
    std::vector<uint8_t> frame(2000);
    uint32_t tag = 1;
    fill_frame(frame, rng, tag, 1, 1000);
    ASSERT_EQ(kova_ipc_ring_buffer_append_data(kChannel, frame.data(), 1000, 1, tag), 0);
    for (uint32_t r = 0; r < kWaitingReaders; ++r) {
        threads.emplace_back([&, r] {
            const uint32_t user = RING_BUFFER_USER_P2P_LIVE_BASE + r;
            for (;;) {
                const uint32_t mark = kova_ipc_ring_buffer_append_mark();
                if (stop.load()) break;
                RingBufferNode *n = kova_ipc_ring_buffer_get_video_frame(kChannel, user, 0);
                if (n == nullptr) {
                    kova_ipc_ring_buffer_wait_append(1u << kChannel, mark, kNoLimitMs);
                    continue;
                }
                std::lock_guard<std::mutex> lk(mu);
                if (!check_frame(n) || n->seq_no != taken[r] + 1) ++bad[r];
                taken[r] = n->seq_no;
                cv.notify_all();
            }
        });
    }
    auto all_took = [&](uint32_t want) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] {
            for (uint32_t t : taken)
                if (t < want) return false;
            return true;
        });
    };
    bool in_step = all_took(1);
    for (tag = 2; in_step && tag <= kFrames; ++tag) {
        const uint32_t type = tag % 25 == 1 ? 1 : 0;
        const uint32_t size = 200 + tag % 700;
        fill_frame(frame, rng, tag, type, size);
        ASSERT_EQ(kova_ipc_ring_buffer_append_data(kChannel, frame.data(), size, type, tag), 0);
        in_step = all_took(tag);
    }
    EXPECT_TRUE(in_step) << "a reader missed the append of frame " << tag - 1;
    // Stopping: readers asleep in the wait are woken at once.
    auto joined = std::async(std::launch::async, [&] {
        stop = true;
        kova_ipc_ring_buffer_wake_readers();
        for (std::thread &t : threads) t.join();
    });
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a reader slept through the stop";
    for (uint32_t r = 0; r < kWaitingReaders; ++r) EXPECT_EQ(bad[r], 0u) << "reader " << r;
    ring_buffer_test_reset();
}

// A wait ends by its limit when nothing is appended, at once when a frame
// came after the mark or a stop woke the readers, and on an append to the
// channel it names.
TEST(RingWait, WaitEndsByItsLimitOrOnAnAppendSinceTheMark) {
    ring_buffer_test_reset();
    ASSERT_EQ(kova_ipc_ring_buffer_init(kChannel, 256, 25, 2, nullptr), 0);
    ASSERT_EQ(kova_ipc_ring_buffer_init(kAudioChannel, 128, 25, 2, nullptr), 0);
    std::mt19937 rng(3);
    std::vector<uint8_t> frame(1000);
    fill_frame(frame, rng, 1, 1, 500);
    // Nothing appended: the limit ends the wait.
    uint32_t mark = kova_ipc_ring_buffer_append_mark();
    auto idle = std::async(std::launch::async, [&] { kova_ipc_ring_buffer_wait_append(1u << kChannel, mark, 30); });
    EXPECT_EQ(idle.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // An append after the mark: no sleep at all, whatever the limit.
    mark = kova_ipc_ring_buffer_append_mark();
    ASSERT_EQ(kova_ipc_ring_buffer_append_data(kChannel, frame.data(), 500, 1, 1), 0);
    auto quick = std::async(std::launch::async, [&] { kova_ipc_ring_buffer_wait_append(1u << kChannel, mark, 600000); });
    EXPECT_EQ(quick.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A reader of the audio channel asleep is woken by an audio append.
    mark = kova_ipc_ring_buffer_append_mark();
    auto audio = std::async(std::launch::async, [&] { kova_ipc_ring_buffer_wait_append(1u << kAudioChannel, mark, 600000); });
    fill_frame(frame, rng, 1, 3, 320);
    ASSERT_EQ(kova_ipc_ring_buffer_append_data(kAudioChannel, frame.data(), 320, 3, 1), 0);
    EXPECT_EQ(audio.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A stop's wake-up between a reader's mark and its sleep ends the wait
    // like an append.
    mark = kova_ipc_ring_buffer_append_mark();
    kova_ipc_ring_buffer_wake_readers();
    auto stopped = std::async(std::launch::async, [&] { kova_ipc_ring_buffer_wait_append(1u << kChannel, mark, 600000); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stop was missed";
    ring_buffer_test_reset();
}

}  // namespace
