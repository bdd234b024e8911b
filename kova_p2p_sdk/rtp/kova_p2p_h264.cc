/* H.264 RTP packetizer: Annex-B NAL units to STAP-A and FU-A payloads. */
#include "kova_p2p_h264.h"

#include <cstring>

#include "kova_p2p_log.h"

// Cuts an access unit into RTP payloads, each built directly in a pool node and appended to the
// caller's list in sending order. kova_p2p_h264_packetize walks the buffer: the finder isolates
// one NAL unit, the packetizer picks STAP-A or FU-A by size, and the walk resumes where that unit
// ended. The NAL header byte travels apart from the payload, because both formats rebuild it. On
// failure the packets already built stay in the list, so the caller must return them to the pool.
#define H264_SRC "src/kova_h264"

namespace {

bool start_code_at(const uint8_t *p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

/* A fresh packet record in a pool node, appended to the frame's list. The
 * record is appended before the size check so that the caller's clean-up
 * returns it with the others. */
rtc_packet *new_packet(kova_p2p_memory_pool *pool, uint32_t payload_len, kova_p2p_link *list) {
    auto *pkt = static_cast<rtc_packet *>(kova_p2p_memory_pool_allocate(pool));
    if (!pkt) return nullptr;
    // Clears only the record; the payload bytes keep old node contents until the packetizers write
    // them. The marker stays 0 here.
    memset(pkt, 0, sizeof *pkt);
    pkt->capacity = kova_p2p_memory_pool_node_size(pool);
    pkt->hdr_len = 12;
    pkt->payload_len = payload_len;
    pkt->total_len = 12 + payload_len;
    pkt->retransmit = 3;
    kova_p2p_link_init(&pkt->link);
    kova_p2p_link_add_tail(list, &pkt->link);
    return pkt;
}

// total_len already counts the 12 header bytes, and the overhead stops where hdr begins, so the
// header is counted once.
bool fits(const rtc_packet *pkt) { return pkt->capacity >= RTC_PACKET_OVERHEAD + pkt->total_len; }

}  // namespace

extern "C" {

int kova_p2p_h264_find_next_nal(const uint8_t *start, const uint8_t *end, const uint8_t **out_payload,
                                const uint8_t **out_end, uint8_t *out_header) {
    // Cleared first, so a failed search leaves null pointers and a zero header; each output may be
    // null.
    if (out_payload) *out_payload = nullptr;
    if (out_end) *out_end = nullptr;
    if (out_header) *out_header = 0;
    if (!start || !end || end - start < 3) {
        P2P_LOGE(H264_SRC, "find next nal unit failed: can find nal start\n");
        return -1;
    }
    const uint8_t *p = start;
    while (p + 3 <= end && !start_code_at(p)) ++p;
    if (p + 3 > end) {
        P2P_LOGE(H264_SRC, "find next nal unit failed: can find nal start\n");
        return -1;
    }
    // A start code that ends the buffer has no header byte to read, so it fails.
    if (p + 3 >= end) {
        P2P_LOGE(H264_SRC, "find next nal unit failed: can find nal header\n");
        return -1;
    }
    const uint8_t *payload = p + 4;
    const uint8_t *q = payload;
    while (q + 3 <= end && !start_code_at(q)) ++q;
    const uint8_t *nal_end = end;
    if (q + 3 <= end) {
        // The first zero of a 4-byte start code belongs to the next unit.
        nal_end = (q > payload && q[-1] == 0) ? q - 1 : q;
    }
    if (out_header) *out_header = p[3];
    if (out_payload) *out_payload = payload;
    if (out_end) *out_end = nal_end;
    return 0;
}

int kova_p2p_h264_packetize_stapa(kova_p2p_memory_pool *pool, const uint8_t *payload, uint32_t n, uint8_t header,
                                  kova_p2p_link *list) {
    // Four bytes precede the payload: the STAP-A header, a 16-bit size and the NAL header.
    rtc_packet *pkt = new_packet(pool, n + 4, list);
    if (!pkt) {
        P2P_LOGE(H264_SRC, "packetize nal stapa failed: allocate memory\n");
        return -1;
    }
    if (!fits(pkt)) return -1;
    uint8_t *o = pkt->payload;
    o[0] = (uint8_t)((header & 0xE0) | 24);
    // The size counts the NAL header too, hence n + 1, high byte first.
    o[1] = (uint8_t)((n + 1) >> 8);
    o[2] = (uint8_t)(n + 1);
    o[3] = header;
    if (n) memcpy(o + 4, payload, n);
    P2P_LOGT(H264_SRC, "stapa rtp payload: %02hhx %02hhx %02hhx %02hhx...[%d]\n", o[0], o[1], o[2], o[3],
             (int)pkt->payload_len);
    return 1;
}

int kova_p2p_h264_packetize_fua(kova_p2p_memory_pool *pool, const uint8_t *payload, uint32_t n, uint8_t header,
                                kova_p2p_link *list) {
    // Rounds up: 2500 bytes give 3 fragments of 1190, 1190 and 120.
    const uint32_t k = (n + KOVA_P2P_H264_MAX_PAYLOAD - 1) / KOVA_P2P_H264_MAX_PAYLOAD;
    for (uint32_t i = 0; i < k; ++i) {
        const bool last = i + 1 == k;
        const uint32_t m = last ? n - i * KOVA_P2P_H264_MAX_PAYLOAD : KOVA_P2P_H264_MAX_PAYLOAD;
        rtc_packet *pkt = new_packet(pool, m + 2, list);
        if (!pkt) {
            P2P_LOGE(H264_SRC, "packetize nal fua failed: allocate memory\n");
            return -1;
        }
        if (!fits(pkt)) return -1;
        uint8_t *o = pkt->payload;
        // The top three bits are kept and the type moves to the next byte: header 0x65 gives 0x7C,
        // then 0x85 first, 0x05 between and 0x45 last.
        o[0] = (uint8_t)((header & 0xE0) + 28);
        o[1] = (uint8_t)((header & 0x1F) | (i == 0 ? 0x80 : 0) | (last ? 0x40 : 0));
        memcpy(o + 2, payload + i * KOVA_P2P_H264_MAX_PAYLOAD, m);
    }
    return (int)k;
}

int kova_p2p_h264_packetize_nal(kova_p2p_memory_pool *pool, const uint8_t *payload, uint32_t n, uint8_t header,
                                kova_p2p_link *list) {
    P2P_LOGT(H264_SRC, "h264 packetize nal: %p:%d\n", (const void *)payload, (int)n);
    if (n > KOVA_P2P_H264_MAX_PAYLOAD) return kova_p2p_h264_packetize_fua(pool, payload, n, header, list);
    return kova_p2p_h264_packetize_stapa(pool, payload, n, header, list);
}

int kova_p2p_h264_packetize(kova_p2p_memory_pool *pool, const uint8_t *data, uint32_t length, kova_p2p_link *list) {
    if (!data || length == 0) return 0;
    const uint8_t *p = data;
    const uint8_t *end = data + length;
    int total = 0;
    while (p < end) {
        const uint8_t *payload = nullptr;
        const uint8_t *nal_end = nullptr;
        uint8_t header = 0;
        if (kova_p2p_h264_find_next_nal(p, end, &payload, &nal_end, &header) != 0) {
            P2P_LOGE(H264_SRC, "h264 packetize failed: find next nal unit failed\n");
            return -1;
        }
        int r = kova_p2p_h264_packetize_nal(pool, payload, (uint32_t)(nal_end - payload), header, list);
        if (r < 0) {
            P2P_LOGE(H264_SRC, "h264 packetize failed: packetize nal failed\n");
            return -1;
        }
        total += r;
        // nal_end lies at least four bytes past p, so the loop always advances.
        p = nal_end;
    }
    return total;
}

}  // extern "C"
