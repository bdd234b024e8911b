// G.711 / PCM RTP packer (being filled in).
#include "kova_ipc_rtp.h"

extern "C" {
int kova_ipc_pack_pcm_rtp(const uint8_t *, uint32_t, uint32_t, uint32_t *, uint8_t *, uint32_t, uint64_t, uint32_t) {
    return -2;
}
}
