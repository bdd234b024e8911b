// ADTS parser and the AAC RTP packer (being filled in).
#include "kova_ipc_rtp.h"

extern "C" {
int kova_ipc_parse_adts_header(const uint8_t *, AdtsInfo *) { return -2; }
uint32_t kova_ipc_adts_header_len(const AdtsInfo *) { return 7; }
int kova_ipc_show_adts_info(const AdtsInfo *) { return -2; }
int kova_ipc_comb_adts_header(uint32_t, uint32_t, uint32_t, uint32_t, uint8_t *) { return -1; }
int kova_ipc_pack_aac_rtp(const uint8_t *, uint32_t, uint32_t *, uint8_t *, uint32_t) { return -2; }
}
