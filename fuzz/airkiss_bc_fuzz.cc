// AirKiss broadcast decoder on arbitrary frame streams. Byte 0: the guide
// base (low 7 bits) and whether the guide is sent first (bit 7), so the
// fuzzer reaches the data stage at once. Then 3 bytes per frame: b0 bits
// 0-1 choose direction 0, direction 1 or a driver record (2, 3; signal from
// the upper bits), b1 and b2 the value above the base (9 bits) and, for
// records, the type.
#include <cstddef>
#include <cstdint>

#include "airkiss_bc.h"
#include "wifi_cfg_fuzz_common.h"

using namespace wifi_cfg_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quiet();
    if (size < 1) return 0;
    g_finished = 0;
    if (ak_bc_init(on_lock, on_fin, nullptr, 0) != 0) abort();
    static const uint8_t sa[6] = {2, 0, 0, 0, 0, 1}, bssid[6] = {2, 0, 0, 0, 0, 0xA0};
    const uint16_t base = data[0] & 0x7F;
    if (data[0] & 0x80) {
        for (int k = 0; k < 2; ++k)
            for (uint16_t g = 1; g <= 4; ++g) {
                ak_bc_parse(sa, bssid, static_cast<uint16_t>(base + g), 6, 0);
                __mimo_ak_bc_hd_parse(-50, 1, 0, static_cast<uint16_t>(base + g), 6);
            }
    }
    for (size_t i = 1; i + 3 <= size; i += 3) {
        const uint8_t b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
        const uint16_t len = static_cast<uint16_t>(base + (b1 | (b2 & 1) << 8));
        if ((b0 & 3) < 2)
            ak_bc_parse(sa, bssid, len, 6, b0 & 1);
        else
            __mimo_ak_bc_hd_parse(static_cast<int8_t>(-50 + ((b0 >> 2) & 31) - 16), (b2 >> 1) & 3, 0, len, 6);
    }
    const int random = ak_bc_get_random();
    if (random < -1 || random > 255) abort();
    ak_bc_uninit();
    return 0;
}
