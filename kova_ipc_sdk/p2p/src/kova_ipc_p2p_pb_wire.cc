/*
 * Encodes and decodes the little-endian layouts used for playback, download and talk-back, working
 * on buffers the caller owns. The header codecs return 0, or -1 before touching the output when a
 * pointer is null or the input too short. The code lookups turn the fields of a decoded talk
 * header into plain values. A day answer takes three steps: read the count, size the buffer, then
 * encode.
 */
#include "kova_ipc_p2p_pb_wire.h"

#include <cstring>

#include "uni_log.h"
#include <kova/byte_order.h>

using kova::load_le32;
using kova::store_le32;

namespace {

}  // namespace

extern "C" int p2p_talk_header_decode(const uint8_t *in, size_t len, P2pTalkHeader *out) {
    if (!in || !out || len < P2P_TALK_HEADER_LEN) return -1;
    uint32_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = load_le32(in + 4 * i);
    *out = P2pTalkHeader{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
    return 0;
}

extern "C" int p2p_talk_header_encode(const P2pTalkHeader *h, uint8_t out[P2P_TALK_HEADER_LEN]) {
    if (!h || !out) return -1;
    const uint32_t w[8] = {h->mark, h->req_id, h->codec, h->rate_code, h->bits_code, h->chan_code, h->time_ms,
                           h->length};
    for (int i = 0; i < 8; ++i) store_le32(out + 4 * i, w[i]);
    return 0;
}

extern "C" int p2p_dl_frame_header_encode(const MediaFrameHeader *h, uint32_t req_id,
                                          uint8_t out[P2P_DL_FRAME_HEADER_LEN]) {
    if (!h || !out) return -1;
    media_frame_header_encode(h, out);
    store_le32(out + MEDIA_FRAME_HEADER_SIZE, req_id);
    store_le32(out + MEDIA_FRAME_HEADER_SIZE + 4, 0);
    return 0;
}

extern "C" int p2p_dl_frame_header_decode(const uint8_t *in, size_t len, MediaFrameHeader *h, uint32_t *req_id) {
    if (!in || !h || !req_id || len < P2P_DL_FRAME_HEADER_LEN) return -1;
    media_frame_header_decode(in, len, h);
    *req_id = load_le32(in + MEDIA_FRAME_HEADER_SIZE);
    return 0;
}

extern "C" uint32_t p2p_talk_codec(uint32_t code) {
    // 128 to 137 become 100 to 109; any other code is logged and becomes 101, the same result as
    // 129.
    if (code >= 128 && code <= 137) return code - 28;
    PR_WARN("un likely[%d]", code);
    return 101;
}

extern "C" uint32_t p2p_talk_rate(uint32_t code) {
    static const uint32_t rates[] = {8000, 11000, 12000, 16000, 22000, 24000, 32000, 44000, 48000};
    // The code is a table index: 3 gives 16000, while 9 and above give 0.
    if (code < sizeof rates / sizeof rates[0]) return rates[code];
    PR_WARN("not support type[%d]", code);
    return 0;
}

extern "C" uint32_t p2p_talk_bits(uint32_t code) {
    if (code == 0) return 8;
    // An unknown code is logged but still yields 16.
    if (code != 1) PR_WARN("not support type[%d]", code);
    return 16;
}

extern "C" uint32_t p2p_talk_channels(uint32_t code) { return code == 1 ? 1 : 0; }

extern "C" int64_t p2p_day_list_count(const uint8_t *list) { return list ? load_le32(list) : -1; }

// Four date words, the entry count and the closing word make up the 24 bytes.
extern "C" size_t p2p_day_answer_len(uint32_t n) { return 24 + static_cast<size_t>(P2P_DAY_ENTRY_LEN) * n; }

extern "C" size_t p2p_day_answer_encode(uint32_t client, uint32_t year, uint32_t month, uint32_t day,
                                        const uint8_t *list, uint8_t *out, size_t out_len) {
    if (!list || !out) return 0;
    const uint32_t n = load_le32(list);
    const size_t total = p2p_day_answer_len(n);
    // 0 reports failure and can't be mistaken for an answer, which has at least 24 bytes.
    if (out_len < total) return 0;
    store_le32(out, client);
    store_le32(out + 4, year);
    store_le32(out + 8, month);
    store_le32(out + 12, day);
    std::memcpy(out + 16, list, 4 + static_cast<size_t>(P2P_DAY_ENTRY_LEN) * n);
    // The answer's last word has no meaning of its own: zero, never stale
    // memory.
    store_le32(out + total - 4, 0);
    return total;
}
