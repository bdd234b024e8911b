// NAL unit search and packetizing on arbitrary bytes: every unit found lies
// inside the buffer and the search always moves forward; packetizing
// returns every pool node it took.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kova_p2p_frame_list.h"
#include "kova_p2p_h264.h"
#include "kova_p2p_log.h"

// Runs the input through two stages: the NAL search walks it unit by unit, then the same bytes go
// whole, as one frame, to the packetizer. The pool is static and shared by all runs, so each run
// must leave it full for the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (kova_p2p_log_set_level(KOVA_P2P_LOG_FATAL), true);
    static kova_p2p_memory_pool *pool = kova_p2p_memory_pool_create(64, 1500);
    (void)quiet;
    const uint8_t *end = data + size;
    const uint8_t *p = data;
    const uint8_t *payload = nullptr, *nal_end = nullptr;
    uint8_t header = 0;
    while (p < end && kova_p2p_h264_find_next_nal(p, end, &payload, &nal_end, &header) == 0) {
        // The unit may be empty after its header (nal_end equal to payload), but payload starts at
        // least 4 bytes past p.
        if (payload < p + 4 || payload > end || nal_end < payload || nal_end > end || nal_end <= p) abort();
        p = nal_end;
    }
    kova_p2p_rtc_frame_t frame{};
    // The cast only fits the field's type; libFuzzer forbids changing the input.
    frame.data = const_cast<uint8_t *>(data);
    frame.length = (uint32_t)size;
    frame.type = 1;
    packetized_frame *f = kova_p2p_rtc_packetize_frame(pool, &frame);
    if (f) {
        for (rtc_packet *pk = kova_p2p_rtc_packetized_frame_first_packet(f); pk;
             kova_p2p_rtc_packetized_frame_next_packet(f), pk = kova_p2p_rtc_packetized_frame_current_packet(f))
            if (pk->payload_len > 1194 || pk->total_len != pk->payload_len + 12) abort();
        kova_p2p_rtc_packetized_frame_destroy(nullptr, f);
    }
    // Also checked when no frame came back, so a refusal must leave all 64 nodes free too.
    if (kova_p2p_memory_pool_free_count(pool) != 64) abort();
    return 0;
}
