// The video-processing device's ISP API calls, stood in for (see the header).
#include "isp_device_stub.h"

#include <cstdlib>
#include <cstring>

#include "mi_vpe.h"

namespace {
uint64_t g_sets = 0;
uint32_t g_last = 0;
// Volatile, so the compiler must store the XOR and cannot drop the loop that reads the block.
volatile uint8_t g_sink;
}  // namespace

// Runs on across inputs, never reset; callers subtract a reading taken before the call.
uint64_t isp_stub_sets(void) { return g_sets; }
uint32_t isp_stub_last_set_size(void) { return g_last; }

extern "C" MI_S32 MI_VPE_SetIspApiParam(const IspApiHeader *h, void *data) {
    if (!h || !data || h->u32HeadSize != sizeof(IspApiHeader)) abort();
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint8_t x = 0;
    for (uint32_t i = 0; i < h->u32DataLen; ++i) x ^= p[i];
    g_sink = x;
    ++g_sets;
    g_last = h->u32DataLen;
    return 0;
}

extern "C" MI_S32 MI_VPE_GetIspApiParam(const IspApiHeader *h, void *data) {
    if (!h || !data || h->u32HeadSize != sizeof(IspApiHeader)) abort();
    // Clears the whole stated length, so an output buffer shorter than its header claims is
    // overrun here.
    std::memset(data, 0, h->u32DataLen);
    // Blocks under 12 bytes stay zero.
    if (h->u32CtrlID == 0x1001 && h->u32DataLen >= 12) {
        const uint32_t v[3] = {0, 1, 0};
        std::memcpy(data, v, sizeof v);
    }
    return 0;
}
