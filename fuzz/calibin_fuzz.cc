// The calibration bin loader on arbitrary bytes (the first byte picks the
// item): an accepted file reaches the stand-in device once and whole; a
// refused one not at all.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "isp_api_iq.h"
#include "isp_device_stub.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!std::freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const uint32_t item = data[0] % 7;
    std::vector<uint8_t> f(data + 1, data + size);
    const uint64_t before = isp_stub_sets();
    const int32_t r = MI_ISP_ALGO_API_CmdLoadCaliData(2, f.data(), static_cast<uint32_t>(f.size()), item);
    const uint64_t sets = isp_stub_sets() - before;
    if (r == 0 && (sets != 1 || isp_stub_last_set_size() != f.size() || item > 4)) abort();
    if (r != 0 && sets != 0) abort();
    return 0;
}
