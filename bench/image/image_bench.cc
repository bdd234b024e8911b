// Pixel routines on camera-sized pictures.
//
//   Resize/0/1   1280x720 I420 to 640x360, nearest neighbour
//   Resize/1/1   the same, bicubic luma (16 multiply-adds per pixel)
//   ToRgb        1280x720 I420 to three colour planes
//   QrEnhance    the centred 720x720 square of a 1280x720 luma picture,
//                enlarged to 1440x1440, binarised and eroded
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "kova_ipc_image.h"

namespace {

constexpr int kW = 1280, kH = 720;

std::vector<uint8_t> picture(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7919u) >> 3);
    return v;
}

void Resize(benchmark::State &state) {
    const int mode = static_cast<int>(state.range(0)), i420 = static_cast<int>(state.range(1));
    const std::vector<uint8_t> src = picture(static_cast<size_t>(kW) * kH * 3 / 2);
    std::vector<uint8_t> dst(static_cast<size_t>(kW / 2) * (kH / 2) * 3 / 2);
    for (auto _ : state) {
        if (kova_ipc_image_resize(src.data(), kW, kH, kW / 2, kH / 2, i420, mode, dst.data()) != 0)
            state.SkipWithError("resize failed");
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Resize)->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);

void ToRgb(benchmark::State &state) {
    const size_t n = static_cast<size_t>(kW) * kH;
    const std::vector<uint8_t> img = picture(n * 3 / 2);
    std::vector<uint8_t> b(n), g(n), r(n);
    for (auto _ : state) {
        kova_ipc_i420_to_rgb(img.data(), img.data() + n, img.data() + n * 5 / 4, kW, kH, b.data(), g.data(),
                             r.data());
        benchmark::DoNotOptimize(r.data());
    }
}
BENCHMARK(ToRgb)->Unit(benchmark::kMillisecond);

void QrEnhance(benchmark::State &state) {
    const std::vector<uint8_t> img = picture(static_cast<size_t>(kW) * kH);
    for (auto _ : state) {
        uint8_t *out = nullptr;
        int w = 0, h = 0;
        if (kova_ipc_qrcode_image_enhance(img.data(), kW, kH, &out, &w, &h, 128, 1) != 0)
            state.SkipWithError("clean-up failed");
        std::free(out);
    }
}
BENCHMARK(QrEnhance)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
