// Annex-B scanner and the H.264 (FU-A) and H.265 (FU) RTP packers.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kova/sanitizers.h"
#include "kova_ipc_rtp.h"
#include "kova_ipc_rtp_test_hooks.h"
#include "kova_ring_buffer.h"
#include "uni_log.h"

namespace {

using kova_ipc_rtp::put_rtp_header;

// Per-client state: sequence counters and the timestamp of the NAL unit
// being fragmented, remembered for its middle and last fragments. One sender
// per client; relaxed atomics keep a stray second sender free of undefined
// behaviour (it may repeat a sequence number, as two senders would anyway).
std::atomic<uint16_t> g_h264_seq[P2P_MAX_SESSIONS];
std::atomic<uint16_t> g_h265_seq[P2P_MAX_SESSIONS];
std::atomic<uint32_t> g_h264_ts[P2P_MAX_SESSIONS];
std::atomic<uint32_t> g_h265_ts[P2P_MAX_SESSIONS];

constexpr uint32_t kFrag = KOVA_IPC_RTP_FRAG_PAYLOAD;
constexpr uint32_t kHdr = KOVA_IPC_RTP_HEADER_LEN;

// Length of a start code at p (n bytes readable), 0 when none.
inline uint32_t start_code_at(const uint8_t *p, size_t n) {
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    return 0;
}

// Vector type (GCC/Clang extension): the same source gives SSE2 or AVX2 on
// x86-64 (picked at load time) and NEON on ARM.
typedef uint16_t v16u16 __attribute__((vector_size(32)));
typedef uint64_t v4u64 __attribute__((vector_size(32)));

// The load-time pick runs before a sanitizer's run time is up (ThreadSanitizer
// crashes in it), so sanitized builds take the default code alone.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(KOVA_TSAN_BUILD) && \
    !defined(KOVA_ASAN_BUILD)
#define KOVA_SCAN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KOVA_SCAN_CLONES
#endif

// A start code (00 00 01 or 00 00 00 01) beginning at p puts one of the
// 16-bit lanes counted from the block start at p or p + 1 to 00 00 or 00 01
// (first byte, second byte). Lanes whose first byte is 0 and second 0 or 1:
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr uint16_t kLaneMask = 0xFFFE;
#else
constexpr uint16_t kLaneMask = 0xFEFF;
#endif

constexpr uint32_t kBlock = 512;
constexpr uint32_t kChunk = sizeof(v16u16);

// Keeps in acc, lane by lane, the smallest masked lane of the chunk at p: a
// lane that may hold a start code is 0 after the mask.
inline void mark_candidates(v16u16 &acc, const uint8_t *p) {
    v16u16 a;
    memcpy(&a, p, sizeof a);
    a &= kLaneMask;
    acc = a < acc ? a : acc;
}

inline bool any_candidate(const v16u16 &acc) {
    const v16u16 z = (v16u16)(acc == 0);
    v4u64 w;
    memcpy(&w, &z, sizeof w);
    return (w[0] | w[1] | w[2] | w[3]) != 0;
}

// Advances i over whole blocks, then whole chunks, that hold no such lane
// (encoded slices rarely do); returns the first chunk that holds one, or
// where no more than a chunk is left before limit.
KOVA_SCAN_CLONES
uint32_t skip_plain(const uint8_t *d, uint32_t i, uint32_t limit) {
    while (i < limit && limit - i > kBlock) {
        v16u16 acc = ~v16u16{};
        for (uint32_t k = 0; k < kBlock; k += kChunk) mark_candidates(acc, d + i + k);
        if (any_candidate(acc)) break;
        i += kBlock;
    }
    while (i < limit && limit - i > kChunk) {
        v16u16 acc = ~v16u16{};
        mark_candidates(acc, d + i);
        if (any_candidate(acc)) return i;
        i += kChunk;
    }
    return i;
}

// The first start code beginning at from .. limit - 1; d holds at least
// limit + 4 bytes. At each position a 4-byte code is taken before the 3-byte
// code inside it.
bool find_start_code(const uint8_t *d, uint32_t from, uint32_t limit, uint32_t *pos, uint32_t *sc_len) {
    uint32_t i = from;
    while (i < limit) {
        const uint32_t b = skip_plain(d, i, limit);
        // A code on the last byte of the block before shows only in this one.
        uint32_t j = b > from ? b - 1 : b;
        const uint32_t stop = limit - b > kChunk ? b + kChunk : limit;
        for (; j < stop; ++j) {
            if (d[j] != 0 || d[j + 1] != 0) continue;
            if (d[j + 2] == 1) {
                *pos = j;
                *sc_len = 3;
                return true;
            }
            if (d[j + 2] == 0 && d[j + 3] == 1) {
                *pos = j;
                *sc_len = 4;
                return true;
            }
        }
        i = stop;
    }
    return false;
}

bool client_ok(uint32_t client) {
    if (client < P2P_MAX_SESSIONS) return true;
    PR_ERR("client num [%d]", static_cast<int>(client));
    return false;
}

// Checks shared by both video packers. hdr_len: NAL header bytes (1 or 2).
// Returns the payload bytes of this packet (after the NAL header and offset),
// or -1.
int check_video(const P2pNalUnit *nal, uint32_t offset, uint32_t mode, uint8_t *packet, uint32_t *len,
                uint32_t cap, uint32_t client, uint32_t hdr_len, uint32_t single_overhead) {
    if (nal == nullptr || packet == nullptr || len == nullptr) {
        PR_ERR("input param error[%p][%p][%p]\n", static_cast<const void *>(nal), static_cast<void *>(packet),
               static_cast<void *>(len));
        return -1;
    }
    *len = 0;
    if (!client_ok(client)) return -1;
    if (offset != 0 && (mode == KOVA_IPC_RTP_SINGLE || mode == KOVA_IPC_RTP_FU_START)) {
        PR_ERR("param error[%d][%d]", static_cast<int>(mode), static_cast<int>(offset));
        return -1;
    }
    if (nal->data == nullptr || nal->len < hdr_len || (hdr_len == 1 && nal->len <= 1)) {
        PR_ERR("nalu len error [%d]", static_cast<int>(nal->len));
        return -1;
    }
    // Unit types that RTP uses for its own packets (H.264 0 and 24..31,
    // H.265 48..63) would be read by the phone as aggregates or fragments.
    const uint32_t type = hdr_len == 1 ? (nal->type & 0x1Fu) : ((nal->data[0] >> 1) & 0x3Fu);
    if (hdr_len == 1 ? (type == 0 || type >= 24) : type >= 48) {
        PR_ERR("nalu type not carried [%d]", static_cast<int>(type));
        return -1;
    }
    const uint32_t body = nal->len - hdr_len;  // bytes after the NAL header
    uint32_t payload = 0, pkt = 0;
    switch (mode) {
        case KOVA_IPC_RTP_SINGLE:
            payload = nal->len;
            pkt = kHdr + single_overhead + nal->len;
            break;
        case KOVA_IPC_RTP_FU_START:
            // A unit that fits one packet never goes as a lone first fragment:
            // without an end the phone would drop it.
            if (body <= kFrag) {
                PR_ERR("param error[%d][%d]", static_cast<int>(mode), static_cast<int>(nal->len));
                return -1;
            }
            payload = kFrag;
            break;
        case KOVA_IPC_RTP_FU_MIDDLE:
            if (offset == 0 || offset >= body || body - offset <= kFrag) {
                PR_ERR("param error[%d][%d]", static_cast<int>(mode), static_cast<int>(offset));
                return -1;
            }
            payload = kFrag;
            break;
        case KOVA_IPC_RTP_FU_END:
            if (offset == 0 || offset >= body) {
                PR_ERR("param error[%d][%d]", static_cast<int>(mode), static_cast<int>(offset));
                return -1;
            }
            payload = body - offset;
            break;
        default:
            PR_ERR("param error[%d][%d]", static_cast<int>(mode), static_cast<int>(offset));
            return -1;
    }
    if (mode != KOVA_IPC_RTP_SINGLE) pkt = kHdr + hdr_len + 1 + payload;  // payload header + FU header
    if (pkt > cap) {
        PR_ERR("packet too big [%u] buffer [%u]", pkt, cap);
        return -1;
    }
    return static_cast<int>(payload);
}

// The counter after its increment. One thread sends for a client, so a plain
// load and store do (no locked read-modify-write per packet).
uint16_t next_seq(std::atomic<uint16_t> &c) {
    const uint16_t v = static_cast<uint16_t>(c.load(std::memory_order_relaxed) + 1);
    c.store(v, std::memory_order_relaxed);
    return v;
}

uint32_t timestamp_for(std::atomic<uint32_t> &remembered, uint32_t mode, uint64_t pts) {
    if (mode == KOVA_IPC_RTP_SINGLE || mode == KOVA_IPC_RTP_FU_START) {
        uint32_t ts = static_cast<uint32_t>(pts);
        remembered.store(ts, std::memory_order_relaxed);
        return ts;
    }
    return remembered.load(std::memory_order_relaxed);
}

}  // namespace

extern "C" {

int kova_ipc_get_nal_offset(const uint8_t *data, int len, int *nal_len) {
    if (data == nullptr || nal_len == nullptr || len <= 3) {
        PR_ERR("input param error [%p] [%p] [%d]", static_cast<const void *>(data), static_cast<void *>(nal_len), len);
        return -1;
    }
    const uint32_t L = static_cast<uint32_t>(len);
    const uint32_t limit = L - 4;
    uint32_t i = 0, sc = 0;
    if (limit == 0 || !find_start_code(data, 0, limit, &i, &sc)) return -1;
    uint32_t j = 0, sc2 = 0;
    if (i + sc < limit && find_start_code(data, i + sc, limit, &j, &sc2)) {
        *nal_len = static_cast<int>(j - i);
    } else {
        *nal_len = static_cast<int>(L - i);
    }
    return static_cast<int>(i);
}

int kova_ipc_get_annexb_nalu(P2pNalUnit *nal, uint8_t *data, int len) {
    if (nal == nullptr || data == nullptr || len < 4 || static_cast<uint32_t>(len) > kova_ipc_rtp_frame_max()) {
        PR_ERR("error param [%p] [%p] [%d]\n", static_cast<void *>(nal), static_cast<void *>(data), len);
        return -1;
    }
    const uint32_t sc = start_code_at(data, static_cast<size_t>(len));
    if (sc == 0) {
        PR_ERR("nalu head not 00 00 00 01 or 00 00 01");
        return -1;
    }
    // A start code with nothing behind it has no header byte to read.
    if (static_cast<uint32_t>(len) <= sc) {
        PR_ERR("error param [%p] [%p] [%d]\n", static_cast<void *>(nal), static_cast<void *>(data), len);
        return -1;
    }
    const uint8_t h = data[sc];
    nal->start_code_len = sc;
    nal->len = static_cast<uint32_t>(len) - sc;
    nal->forbidden_bit = h & 0x80;
    nal->nri = h & 0x60;
    nal->type = h & 0x1F;
    nal->data = data + sc;
    return 0;
}

int kova_ipc_pack_h264_rtp_pack(const P2pNalUnit *nal, uint32_t offset, uint32_t mode, uint8_t *packet,
                                uint32_t *packet_len, uint32_t packet_cap, uint64_t pts, uint32_t client) {
    const int payload = check_video(nal, offset, mode, packet, packet_len, packet_cap, client, 1, 0);
    if (payload < 0) return -1;
    const uint32_t ts = timestamp_for(g_h264_ts[client], mode, pts);
    const uint16_t seq = next_seq(g_h264_seq[client]);
    const bool marker = mode == KOVA_IPC_RTP_SINGLE || mode == KOVA_IPC_RTP_FU_END;
    put_rtp_header(packet, marker, KOVA_IPC_RTP_PT_H264, seq, ts, KOVA_IPC_RTP_SSRC_VIDEO);
    const uint8_t nri = static_cast<uint8_t>(nal->nri & 0x60);
    const uint8_t type = static_cast<uint8_t>(nal->type & 0x1F);
    const uint8_t *body = nal->data + 1;
    if (mode == KOVA_IPC_RTP_SINGLE) {
        packet[kHdr] = nri | type;
        memcpy(packet + kHdr + 1, body, nal->len - 1);
        *packet_len = kHdr + nal->len;
        return 0;
    }
    packet[kHdr] = nri | 28;  // FU indicator
    uint8_t fu = type;
    if (mode == KOVA_IPC_RTP_FU_START) fu |= 0x80;
    if (mode == KOVA_IPC_RTP_FU_END) fu |= 0x40;
    packet[kHdr + 1] = fu;
    memcpy(packet + kHdr + 2, body + offset, static_cast<uint32_t>(payload));
    *packet_len = kHdr + 2 + static_cast<uint32_t>(payload);
    return 0;
}

int kova_ipc_pack_h265_rtp_pack(const P2pNalUnit *nal, uint32_t offset, uint32_t mode, uint8_t *packet,
                                uint32_t *packet_len, uint32_t packet_cap, uint64_t pts, uint32_t client) {
    const int payload = check_video(nal, offset, mode, packet, packet_len, packet_cap, client, 2, 0);
    if (payload < 0) return -1;
    const uint32_t ts = timestamp_for(g_h265_ts[client], mode, pts);
    const uint16_t seq = next_seq(g_h265_seq[client]);
    const bool marker = mode == KOVA_IPC_RTP_SINGLE || mode == KOVA_IPC_RTP_FU_END;
    put_rtp_header(packet, marker, KOVA_IPC_RTP_PT_H265, seq, ts, KOVA_IPC_RTP_SSRC_VIDEO);
    const uint8_t *h = nal->data;
    if (mode == KOVA_IPC_RTP_SINGLE) {
        memcpy(packet + kHdr, h, nal->len);
        *packet_len = kHdr + nal->len;
        return 0;
    }
    // Payload header: the unit's header with type 49 (F bit and layer id kept).
    packet[kHdr] = static_cast<uint8_t>((h[0] & 0x81) | (49 << 1));
    packet[kHdr + 1] = h[1];
    uint8_t fu = static_cast<uint8_t>((h[0] >> 1) & 0x3F);
    if (mode == KOVA_IPC_RTP_FU_START) fu |= 0x80;
    if (mode == KOVA_IPC_RTP_FU_END) fu |= 0x40;
    packet[kHdr + 2] = fu;
    memcpy(packet + kHdr + 3, h + 2 + offset, static_cast<uint32_t>(payload));
    *packet_len = kHdr + 3 + static_cast<uint32_t>(payload);
    return 0;
}

uint32_t kova_ipc_h264_rtp_packet_count(uint32_t nal_len) {
    if (nal_len <= 1) return 0;
    if (nal_len <= KOVA_IPC_H264_SINGLE_MAX) return 1;
    return (nal_len - 1 + kFrag - 1) / kFrag;
}

uint32_t kova_ipc_h265_rtp_packet_count(uint32_t nal_len) {
    if (nal_len < 2) return 0;
    if (nal_len <= KOVA_IPC_H265_SINGLE_MAX) return 1;
    return (nal_len - 2 + kFrag - 1) / kFrag;
}

uint32_t kova_ipc_rtp_frame_max(void) {
    const int m = kova_ipc_ring_buffer_get_max_frame_size();
    return m > 0 ? static_cast<uint32_t>(m) : KOVA_IPC_RTP_DEFAULT_FRAME_MAX;
}

P2pNalUnit *kova_ipc_nal_ctx_create(void) {
    auto *nal = static_cast<P2pNalUnit *>(calloc(1, sizeof(P2pNalUnit)));
    if (nal == nullptr) return nullptr;
    const uint32_t size = kova_ipc_rtp_frame_max();
    nal->data = static_cast<uint8_t *>(calloc(1, size));
    if (nal->data == nullptr) {
        free(nal);
        return nullptr;
    }
    nal->len = size;
    return nal;
}

void kova_ipc_nal_ctx_destroy(P2pNalUnit *nal) {
    if (nal == nullptr) return;
    free(nal->data);
    free(nal);
}

void kova_ipc_rtp_reset_for_test(void) {
    for (uint32_t c = 0; c < P2P_MAX_SESSIONS; ++c) {
        g_h264_seq[c] = 0;
        g_h265_seq[c] = 0;
        g_h264_ts[c] = 0;
        g_h265_ts[c] = 0;
    }
    kova_ipc_rtp_reset_aac_for_test();
    kova_ipc_rtp_reset_pcm_for_test();
}

}  // extern "C"
