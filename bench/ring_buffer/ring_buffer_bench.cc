// Ring buffer speed beside plain memcpy of the same bytes.
//
//   Append/196608        one append of a 192 KiB frame (channel 0's largest)
//   Memcpy/196608        memcpy of 192 KiB into a pool of the same size
//   Writer16Readers      one frame of a 4 Mbit/s, 25 fps stream appended and
//                        read by sixteen users (one thread)
//   Memcpy17Copies       the same frame copied 17 times (the writer's copy
//                        and one per reader)
//   Paced16Readers       4 Mbit/s at 25 fps in real time, sixteen reader
//                        threads: the slowest reader's frames per second
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kova_ring_buffer.h"
#include "ring_buffer_test_hooks.h"

namespace {

constexpr uint32_t kChannel = 0;
constexpr uint32_t kFps = 25;
constexpr uint32_t kGop = 25;
constexpr uint32_t kReaders = 16;
constexpr uint32_t kStreamBytesPerSecond = 4000000 / 8;
// Channel 0 at 2048 kbit/s: the pool holds 10 s at 4 Mbit/s.
constexpr uint32_t kBitrate = 2048;

// A 4 Mbit/s, 25 fps stream: a key frame of a fifth of the GOP's bytes,
// the rest split over the P frames.
uint32_t stream_frame_size(uint64_t n) {
    const uint32_t gop_bytes = kStreamBytesPerSecond * kGop / kFps;
    const uint32_t i_size = gop_bytes / 5;
    return n % kGop == 0 ? i_size : (gop_bytes - i_size) / (kGop - 1);
}

void fresh_channel(uint32_t bitrate) {
    ring_buffer_test_reset();
    kova_ipc_ring_buffer_init(kChannel, bitrate, kFps, 10, nullptr);
}

void BM_Append(benchmark::State &state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    fresh_channel(1024);  // the default channel 0: largest frame 196608
    std::vector<uint8_t> frame(size, 0x5A);
    uint64_t n = 0;
    for (auto _ : state) {
        int ret = kova_ipc_ring_buffer_append_data(kChannel, frame.data(), size, n % kGop == 0 ? 1 : 0, n);
        ++n;
        benchmark::DoNotOptimize(ret);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    ring_buffer_test_reset();
}
BENCHMARK(BM_Append)->Arg(196608);

void BM_Memcpy(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const size_t pool_size = 2 * 1310720;  // channel 0's pool
    std::vector<uint8_t> pool(pool_size);
    std::vector<uint8_t> frame(size, 0x5A);
    size_t tail = 0;
    for (auto _ : state) {
        if (tail + size >= pool_size) tail = 0;
        std::memcpy(pool.data() + tail, frame.data(), size);
        benchmark::DoNotOptimize(pool.data());
        benchmark::ClobberMemory();
        tail += size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_Memcpy)->Arg(196608);

void BM_Writer16Readers(benchmark::State &state) {
    fresh_channel(kBitrate);
    std::vector<uint8_t> frame(stream_frame_size(0), 0x33);
    uint64_t n = 0;
    uint64_t bytes = 0;
    uint64_t misses = 0;
    for (auto _ : state) {
        uint32_t size = stream_frame_size(n);
        kova_ipc_ring_buffer_append_data(kChannel, frame.data(), size, n % kGop == 0 ? 1 : 0, n);
        ++n;
        for (uint32_t user = 0; user < kReaders; ++user) {
            RingBufferNode *node = kova_ipc_ring_buffer_get_video_frame(kChannel, user, 0);
            if (node == nullptr) ++misses;
            benchmark::DoNotOptimize(node);
        }
        bytes += size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
    state.counters["misses"] = static_cast<double>(misses);
    ring_buffer_test_reset();
}
BENCHMARK(BM_Writer16Readers);

void BM_Memcpy17Copies(benchmark::State &state) {
    std::vector<uint8_t> pool(2 * 1310720 * 2);
    std::vector<std::vector<uint8_t>> copies(kReaders, std::vector<uint8_t>(stream_frame_size(0)));
    std::vector<uint8_t> frame(stream_frame_size(0), 0x33);
    uint64_t n = 0;
    uint64_t bytes = 0;
    size_t tail = 0;
    for (auto _ : state) {
        uint32_t size = stream_frame_size(n++);
        if (tail + size >= pool.size()) tail = 0;
        std::memcpy(pool.data() + tail, frame.data(), size);
        for (uint32_t user = 0; user < kReaders; ++user) std::memcpy(copies[user].data(), pool.data() + tail, size);
        benchmark::DoNotOptimize(copies.data());
        benchmark::ClobberMemory();
        tail += size;
        bytes += size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Memcpy17Copies);

// Real time: the writer appends at 25 fps for two seconds while sixteen
// threads read; every reader must receive every frame.
void BM_Paced16Readers(benchmark::State &state) {
    for (auto _ : state) {
        fresh_channel(kBitrate);
        const uint32_t frames = 2 * kFps;
        std::atomic<bool> done{false};
        std::vector<uint64_t> got(kReaders, 0);
        std::vector<double> worst_us(kReaders, 0);
        std::vector<std::thread> readers;
        for (uint32_t user = 0; user < kReaders; ++user) {
            readers.emplace_back([&, user] {
                while (!done.load()) {
                    auto t0 = std::chrono::steady_clock::now();
                    RingBufferNode *node = kova_ipc_ring_buffer_get_video_frame(kChannel, user, 0);
                    auto t1 = std::chrono::steady_clock::now();
                    if (node == nullptr) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        continue;
                    }
                    ++got[user];
                    double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
                    if (us > worst_us[user]) worst_us[user] = us;
                }
            });
        }
        std::vector<uint8_t> frame(stream_frame_size(0), 0x44);
        auto start = std::chrono::steady_clock::now();
        for (uint32_t n = 0; n < frames; ++n) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000ull * n / kFps));
            kova_ipc_ring_buffer_append_data(kChannel, frame.data(), stream_frame_size(n), n % kGop == 0 ? 1 : 0, n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done = true;
        for (std::thread &t : readers) t.join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        uint64_t slowest = got[0];
        double worst = 0;
        for (uint32_t user = 0; user < kReaders; ++user) {
            if (got[user] < slowest) slowest = got[user];
            if (worst_us[user] > worst) worst = worst_us[user];
        }
        state.counters["frames_written"] = frames;
        state.counters["slowest_reader_frames"] = static_cast<double>(slowest);
        state.counters["slowest_reader_fps"] = static_cast<double>(slowest) / (seconds - 0.1);
        state.counters["worst_read_us"] = worst;
    }
    ring_buffer_test_reset();
}
BENCHMARK(BM_Paced16Readers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
