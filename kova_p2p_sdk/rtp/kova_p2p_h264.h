/* H.264 RTP packetizer (RFC 6184): an Annex-B access unit becomes one
 * packet per small NAL unit (a STAP-A carrying that unit alone) and FU-A
 * fragments for large ones, each built straight into a pool node with the
 * 12-byte RTP header area left free for the sender. */
#ifndef KOVA_P2P_H264_H
#define KOVA_P2P_H264_H

#include <stdint.h>

#include "kova_p2p_frame_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NAL payloads up to this size go into one STAP-A; longer ones are cut
 * into FU-A fragments of this size. */
#define KOVA_P2P_H264_MAX_PAYLOAD 1190u

int kova_p2p_h264_packetize(kova_p2p_memory_pool *pool, const uint8_t *data, uint32_t length, kova_p2p_link *list);
int kova_p2p_h264_find_next_nal(const uint8_t *start, const uint8_t *end, const uint8_t **out_payload,
                                const uint8_t **out_end, uint8_t *out_header);
int kova_p2p_h264_packetize_nal(kova_p2p_memory_pool *pool, const uint8_t *payload, uint32_t n, uint8_t header,
                                kova_p2p_link *list);
int kova_p2p_h264_packetize_stapa(kova_p2p_memory_pool *pool, const uint8_t *payload, uint32_t n, uint8_t header,
                                  kova_p2p_link *list);
int kova_p2p_h264_packetize_fua(kova_p2p_memory_pool *pool, const uint8_t *payload, uint32_t n, uint8_t header,
                                kova_p2p_link *list);

#ifdef __cplusplus
}
#endif
#endif
