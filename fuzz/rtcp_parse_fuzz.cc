// RTCP compound walk as the streaming state does it: one packet at a time,
// each generic NACK expanded into its lost sequence numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kova_p2p_log.h"
#include "kova_p2p_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (kova_p2p_log_set_level(KOVA_P2P_LOG_FATAL), true);
    (void)quiet;
    size_t off = 0;
    while (off < size) {
        kova_p2p_rtcp_hdr h;
        kova_p2p_rtcp_payload p;
        uint32_t pad = 0;
        int n = kova_p2p_rtcp_parse(data + off, (uint32_t)(size - off), &h, &p, &pad);
        if (n < 0) break;
        if (n < 4 || (size_t)n > size - off || p.data + p.len > data + off + n) abort();
        if (h.type == 205 && h.count == 1) {
            std::vector<uint16_t> lost(kova_p2p_rtcp_nack_list_room(p.len));
            kova_p2p_rtcp_ssrc_pair pair;
            int c = kova_p2p_rtcp_parse_nack(p.data, p.len, &pair, lost.data());
            if (c > (int)lost.size()) abort();
        }
        off += (size_t)n;
    }
    return 0;
}
