// EZ multicast decoder on arbitrary streams of group addresses. Byte 0 bit 0:
// the three header parts are sent first, so the fuzzer reaches the data
// stage at once. Then 4 bytes per frame: D3, D4, D5 and a byte whose low
// nibble picks the channel (0 and 15 are refused) and whose bit 4 the BSSID.
#include <cstddef>
#include <cstdint>

#include "ez_mc.h"
#include "wifi_cfg_fuzz_common.h"

using namespace wifi_cfg_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quiet();
    if (size < 1) return 0;
    g_finished = 0;
    if (ez_mc_init(on_lock, on_fin) != 0) abort();
    static const uint8_t sa[6] = {2, 0, 0, 0, 0, 1};
    static const uint8_t bssids[2][6] = {{2, 0, 0, 0, 0, 0xA0}, {2, 0, 0, 0, 0, 0xA1}};
    uint8_t da[6] = {0x01, 0x00, 0x5E, 0, 0, 0};
    if (data[0] & 1) {
        static const uint8_t header[3][3] = {{0x78, 'O', 'K'}, {0x79, 'T', 'S'}, {0x7A, '1', '0'}};
        for (const auto &h : header) {
            da[3] = h[0], da[4] = h[1], da[5] = h[2];
            __ez_mc_data_parse(da, sa, bssids[0], 100, 6);
        }
    }
    for (size_t i = 1; i + 4 <= size; i += 4) {
        da[3] = data[i] & 0x7F;
        da[4] = data[i + 1];
        da[5] = data[i + 2];
        __ez_mc_data_parse(da, sa, bssids[(data[i + 3] >> 4) & 1], 100, data[i + 3] & 15);
    }
    ez_mc_uninit();
    return 0;
}
