// RTP header reader on arbitrary datagrams: the payload it reports must lie
// inside the packet, and the accessors must read only the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kova_p2p_log.h"
#include "kova_p2p_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (kova_p2p_log_set_level(KOVA_P2P_LOG_FATAL), true);
    (void)quiet;
    const uint8_t *hdr = nullptr, *payload = nullptr;
    uint32_t len = 0;
    kova_p2p_rtp_ext ext;
    kova_p2p_rtp_session ses{};
    if (kova_p2p_rtp_decode_rtp(&ses, data, (uint32_t)size, &hdr, &ext, &payload, &len) != 0) return 0;
    if (payload < data || payload + len > data + size) abort();
    if (ext.hdr && (ext.data + 4u * ext.len > payload)) abort();
    volatile uint32_t sink = 0;
    for (uint32_t i = 0; i < len; ++i) sink += payload[i];
    sink += kova_p2p_rtp_get_timestamp(hdr) + kova_p2p_rtp_get_seq(hdr);
    (void)sink;
    kova_p2p_rtp_session_update(&ses, hdr, 1);
    return 0;
}
