// Annex-B scanner and the H.264 / H.265 RTP packers (being filled in).
#include "kova_ipc_rtp.h"

extern "C" {
int kova_ipc_get_nal_offset(const uint8_t *, int, int *) { return -1; }
int kova_ipc_get_annexb_nalu(P2pNalUnit *, uint8_t *, int) { return -1; }
int kova_ipc_pack_h264_rtp_pack(const P2pNalUnit *, uint32_t, uint32_t, uint8_t *, uint32_t *, uint32_t, uint64_t,
                                uint32_t) {
    return -1;
}
int kova_ipc_pack_h265_rtp_pack(const P2pNalUnit *, uint32_t, uint32_t, uint8_t *, uint32_t *, uint32_t, uint64_t,
                                uint32_t) {
    return -1;
}
uint32_t kova_ipc_h264_rtp_packet_count(uint32_t) { return 0; }
uint32_t kova_ipc_h265_rtp_packet_count(uint32_t) { return 0; }
P2pNalUnit *kova_ipc_nal_ctx_create(void) { return nullptr; }
void kova_ipc_nal_ctx_destroy(P2pNalUnit *) {}
}
