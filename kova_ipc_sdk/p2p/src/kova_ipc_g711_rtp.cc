// G.711 (mu-law, A-law) and linear PCM RTP packer.
#include <atomic>
#include <cstring>

#include "kova_ipc_rtp.h"
#include "kova_ipc_rtp_test_hooks.h"
#include "uni_log.h"

namespace {

std::atomic<uint16_t> g_pcm_seq[P2P_MAX_SESSIONS];

constexpr uint32_t kCodeG711U = 133;
constexpr uint32_t kCodeG711A = 134;

}  // namespace

extern "C" {

int kova_ipc_pack_pcm_rtp(const uint8_t *data, uint32_t len, uint32_t codec, uint32_t *packet_len, uint8_t *packet,
                          uint32_t packet_cap, uint64_t pts, uint32_t client) {
    if (data == nullptr || packet_len == nullptr || packet == nullptr) {
        PR_ERR("input param error\n");
        return -2;
    }
    *packet_len = 0;
    if (client >= P2P_MAX_SESSIONS) {
        PR_ERR("client num [%d]", static_cast<int>(client));
        return -1;
    }
    // The capacity is compared with the header length first; otherwise the unsigned subtraction
    // would wrap for a small buffer and let too long a payload through.
    if (len > KOVA_IPC_PCM_PAYLOAD_MAX || packet_cap < KOVA_IPC_RTP_HEADER_LEN ||
        len > packet_cap - KOVA_IPC_RTP_HEADER_LEN) {
        PR_ERR("data too big %u buffer %u", len, packet_cap);
        return -1;
    }
    // Codes other than 133 and 134 are not refused: they go out as linear PCM.
    uint8_t pt = KOVA_IPC_RTP_PT_PCM;  // linear PCM as the station holds it (little-endian)
    if (codec == kCodeG711U) pt = KOVA_IPC_RTP_PT_PCMU;
    if (codec == kCodeG711A) pt = KOVA_IPC_RTP_PT_PCMA;
    // One is added to the old value, so the first packet after a reset carries 1. The sum is an
    // int, so the cast is what turns 65535 + 1 into 0.
    const uint16_t seq = static_cast<uint16_t>(g_pcm_seq[client].fetch_add(1, std::memory_order_relaxed) + 1);
    // The timestamp is the low 32 bits of pts, and the marker bit stays clear.
    kova_ipc_rtp::put_rtp_header(packet, false, pt, seq, static_cast<uint32_t>(pts), KOVA_IPC_RTP_SSRC_PCM);
    memcpy(packet + KOVA_IPC_RTP_HEADER_LEN, data, len);
    *packet_len = KOVA_IPC_RTP_HEADER_LEN + len;
    return 0;
}

void kova_ipc_rtp_reset_pcm_for_test(void) {
    for (auto &c : g_pcm_seq) c = 0;
}

}  // extern "C"
