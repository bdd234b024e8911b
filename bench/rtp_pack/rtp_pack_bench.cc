// RTP packing of a key frame beside a plain memcpy of the same bytes.
//
//   PackH264/65536, /196608   a key frame (SPS, PPS, one IDR slice) walked
//                             unit by unit and packed, packet after packet,
//                             into one 1378-byte buffer behind a 36-byte
//                             private header, as the sender does
//   PackH265/65536, /196608   the same for an H.265 key frame (VPS, SPS, PPS,
//                             IDR slice)
//   Memcpy/65536, /196608     memcpy of the frame's bytes
//
// Target: packing costs at most twice the memcpy of the same frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "kova_ipc_rtp_test_hooks.h"

namespace {

constexpr uint32_t kClient = 0;
constexpr uint32_t kMediaHeader = 36;

// Slice bytes without start-code emulation (no 00 00 0x pattern), as an
// encoder's escaped output.
void fill_slice(uint8_t *p, size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i) {
        p[i] = static_cast<uint8_t>(rng());
        if (i >= 2 && p[i - 1] == 0 && p[i - 2] == 0 && p[i] <= 3) p[i] = 0x55;
    }
}

std::vector<uint8_t> key_frame(size_t size, bool h265) {
    std::vector<uint8_t> f;
    auto unit = [&f](std::initializer_list<uint8_t> bytes) {
        f.insert(f.end(), {0, 0, 0, 1});
        f.insert(f.end(), bytes);
    };
    if (h265) {
        unit({0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03});  // VPS
        unit({0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90});         // SPS
        unit({0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40});                          // PPS
        unit({0x26, 0x01});                                                        // IDR slice
    } else {
        unit({0x67, 0x4d, 0x00, 0x1f, 0x9d, 0xa8, 0x14, 0x01, 0x6e, 0x9b});  // SPS
        unit({0x68, 0xee, 0x3c, 0x80});                                     // PPS
        unit({0x65});                                                       // IDR slice
    }
    const size_t head = f.size();
    f.resize(size);
    fill_slice(f.data() + head, size - head, 42);
    return f;
}

void pack_frame(benchmark::State &state, bool h265) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> frame = key_frame(size, h265);
    std::vector<uint8_t> buf(KOVA_IPC_RTP_BUF_LEN);
    auto pack = h265 ? kova_ipc_pack_h265_rtp_pack : kova_ipc_pack_h264_rtp_pack;
    auto count = h265 ? kova_ipc_h265_rtp_packet_count : kova_ipc_h264_rtp_packet_count;
    uint64_t pts = 0, packets = 0;
    for (auto _ : state) {
        const int len = static_cast<int>(frame.size());
        int pos = 0;
        pts += 40000;
        while (pos < len) {
            int nal_len = 0;
            const int off = kova_ipc_get_nal_offset(frame.data() + pos, len - pos, &nal_len);
            if (off < 0) break;
            P2pNalUnit nal{};
            if (kova_ipc_get_annexb_nalu(&nal, frame.data() + pos + off, nal_len) != 0) {
                state.SkipWithError("bad unit");
                return;
            }
            const uint32_t n = count(nal.len);
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t mode = KOVA_IPC_RTP_SINGLE;
                if (n > 1) mode = i == 0 ? KOVA_IPC_RTP_FU_START : (i + 1 == n ? KOVA_IPC_RTP_FU_END : KOVA_IPC_RTP_FU_MIDDLE);
                uint32_t plen = 0;
                if (pack(&nal, i * KOVA_IPC_RTP_FRAG_PAYLOAD, mode, buf.data() + kMediaHeader, &plen,
                         KOVA_IPC_RTP_BUF_LEN - kMediaHeader, pts, kClient) != 0) {
                    state.SkipWithError("pack failed");
                    return;
                }
                benchmark::DoNotOptimize(buf.data());
                benchmark::ClobberMemory();
                ++packets;
            }
            pos += off + nal_len;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.counters["packets"] = benchmark::Counter(static_cast<double>(packets) / static_cast<double>(state.iterations()));
}

void BM_PackH264(benchmark::State &state) { pack_frame(state, false); }
void BM_PackH265(benchmark::State &state) { pack_frame(state, true); }
BENCHMARK(BM_PackH264)->Arg(65536)->Arg(196608);
BENCHMARK(BM_PackH265)->Arg(65536)->Arg(196608);

void BM_Memcpy(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> frame = key_frame(size, false);
    std::vector<uint8_t> dst(size);
    for (auto _ : state) {
        std::memcpy(dst.data(), frame.data(), size);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_Memcpy)->Arg(65536)->Arg(196608);

}  // namespace

BENCHMARK_MAIN();
