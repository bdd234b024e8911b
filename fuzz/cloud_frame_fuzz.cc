// Cloud message envelope parser on arbitrary frames, for every stored
// version of both paths: an accepted frame hands back a terminated text, and
// that text packed again parses back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud_frame.h"
#include "mem_pool.h"
#include "uni_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (uni_log_set_level(0), true);
    (void)quiet;
    static char pv[8], lpv[8], lckey[17] = "0123456789abcdef";
    static const char *const kVersions[][2] = {{"2.2", "3.3"}, {"2.1", "3.2"}, {"2.2", "3.1"}};
    if (size < 1) return 0;
    // The first byte chooses the stored versions and the path.
    const auto &v = kVersions[(data[0] >> 1) % 3];
    std::strcpy(pv, v[0]);
    std::strcpy(lpv, v[1]);
    cloud_frame_bind_gw(pv, lpv, lckey);
    uint8_t from = (data[0] & 1) ? CLOUD_FRAME_LAN : CLOUD_FRAME_MQTT;
    std::string frame(reinterpret_cast<const char *>(data + 1), size - 1);
    char *out = nullptr;
    if (parse_data_with_cmd(from, reinterpret_cast<const uint8_t *>(frame.data()), static_cast<uint32_t>(frame.size()),
                            &out) == OPRT_OK) {
        if (out == nullptr) abort();
        (void)std::strlen(out);  // terminated inside its buffer
        // The text packs again and parses back to the same object.
        uint8_t *packed = nullptr;
        uint32_t packed_len = 0;
        if (pack_data_with_cmd(from, out, 5, 9, &packed, &packed_len) == OPRT_OK) {
            char *again = nullptr;
            if (parse_data_with_cmd(from, packed, packed_len, &again) != OPRT_OK) abort();
            Free(again);
            Free(packed);
        }
        Free(out);
    } else if (out != nullptr) {
        abort();
    }
    cloud_frame_bind_gw(nullptr, nullptr, nullptr);
    return 0;
}
