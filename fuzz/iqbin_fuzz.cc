// The IQ API bin loader on arbitrary bytes, over a stand-in device: a bin
// refused by its checks reaches the device with nothing; an accepted one
// applies only blocks of the typed calls' own sizes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "isp_api_iq.h"
#include "isp_device_stub.h"
#include "isp_iq_bin.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The loader names every record it refuses; that is not the point here.
    if (!std::freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<uint8_t> f(data, data + size);
    // Odd-sized inputs get the head a device accepts: version 1.0 and a
    // correct sum, so that the record walk and the apply run.
    if (f.size() >= ISP_BIN_HEAD_SIZE && (f.size() & 1)) {
        const uint32_t ver = 1u << 16;
        std::memcpy(f.data() + 4, &ver, 4);
        uint32_t ds;
        std::memcpy(&ds, f.data() + 8, 4);
        if (ds > f.size() - ISP_BIN_HEAD_SIZE) ds = static_cast<uint32_t>(f.size() - ISP_BIN_HEAD_SIZE);
        std::memcpy(f.data() + 8, &ds, 4);
        const uint32_t sum = MI_ISP_ByteSum(f.data() + ISP_BIN_HEAD_SIZE, ds);
        std::memcpy(f.data() + 12, &sum, 4);
    }
    const uint64_t before = isp_stub_sets();
    const int32_t r = MI_ISP_API_ParseBinData(0, f.data(), static_cast<uint32_t>(f.size()), 0);
    const uint64_t sets = isp_stub_sets() - before;
    if (r < ISP_BIN_ERR_DEVICE || r > 0) abort();  // the stub device never fails
    if (r != 0 && sets != 0) abort();              // refused: the device saw nothing
    if (r == 0 && sets == 0) abort();              // accepted: at least the resets
    // Every record alone, too.
    if (f.size() >= 4) (void)MI_ISP_API_ApplyBinRecord(0, ISP_BIN_GROUP_API, f.data(), static_cast<uint32_t>(f.size()));
    return 0;
}
