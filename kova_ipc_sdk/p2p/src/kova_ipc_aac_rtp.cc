// ADTS header parser and writer, and the AAC RTP packer (AAC-hbr: an
// AU-header section of one 16-bit AU header, then one access unit).
#include <atomic>
#include <cstring>

#include "kova_ipc_rtp.h"
#include "kova_ipc_rtp_test_hooks.h"
#include "uni_log.h"

namespace {

// Per-client sequence counter and SSRC-field counter; the phones read both
// as they come (the SSRC field advances by one per packet).
std::atomic<uint32_t> g_aac_seq[P2P_MAX_SESSIONS];
std::atomic<uint32_t> g_aac_ssrc[P2P_MAX_SESSIONS];

constexpr uint32_t kAdtsHeader = 7;
constexpr uint32_t kAdtsHeaderCrc = 9;

}  // namespace

extern "C" {

// Returns -2 for a null pointer, -1 for bytes that are no frame and 0 for a filled record. No
// length is passed, so the caller must have seven readable bytes at data. After a sync miss the
// record is all zero, but after a length refusal it holds the parsed fields, so go by the return
// value.
int kova_ipc_parse_adts_header(const uint8_t *data, AdtsInfo *info) {
    if (data == nullptr || info == nullptr) {
        PR_ERR("input param error[%p][%p]", static_cast<const void *>(data), static_cast<void *>(info));
        return -2;
    }
    memset(info, 0, sizeof(*info));
    if (data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) {
        PR_DEBUG("not aac data");
        return -1;
    }
    const uint8_t b1 = data[1], b2 = data[2], b3 = data[3], b4 = data[4], b5 = data[5], b6 = data[6];
    info->syncword = 0xFFF;
    info->id = (b1 >> 3) & 1;
    info->layer = (b1 >> 1) & 3;
    info->protection_absent = b1 & 1;
    info->profile = (b2 >> 6) & 3;
    info->sf_index = (b2 >> 2) & 0xF;
    info->private_bit = (b2 >> 1) & 1;
    info->channel_configuration = ((b2 & 1u) << 2) | ((b3 >> 6) & 3);
    info->original = (b3 >> 5) & 1;
    info->home = (b3 >> 4) & 1;
    info->copyright_id_bit = (b3 >> 3) & 1;
    info->copyright_id_start = (b3 >> 2) & 1;
    // Thirteen bits in pieces of 2, 8 and 3, counting the header as well as the payload. Bytes
    // 0x80, 0x2E, 0x7F give 0 + 46 * 8 + 3 = 371.
    info->aac_frame_length = ((b3 & 3u) << 11) | (static_cast<uint32_t>(b4) << 3) | (b5 >> 5);
    info->adts_buffer_fullness = ((b5 & 0x1Fu) << 6) | (b6 >> 2);
    info->number_of_raw_data_blocks = b6 & 3;
    // A frame shorter than its own header would leave a negative payload and
    // a scan that does not move: not a frame.
    if (info->aac_frame_length < kova_ipc_adts_header_len(info)) {
        PR_DEBUG("not aac data");
        return -1;
    }
    return 0;
}

// Two CRC bytes follow the seven when protection_absent is 0. A null record counts as one without
// CRC.
uint32_t kova_ipc_adts_header_len(const AdtsInfo *info) {
    return (info != nullptr && info->protection_absent == 0) ? kAdtsHeaderCrc : kAdtsHeader;
}

int kova_ipc_show_adts_info(const AdtsInfo *info) {
    if (info == nullptr) return -2;
    PR_TRACE("ADTS INFO:\nid = %d\nlayer = %d\nprotection_absent = %d\nprofile = %d\nsf_index = %d\nprivate_bit = "
             "%d\nchannel_configuration = %d\noriginal = %d\nhome = %d\naac_frame_length = %d\n",
             static_cast<int>(info->id), static_cast<int>(info->layer), static_cast<int>(info->protection_absent),
             static_cast<int>(info->profile), static_cast<int>(info->sf_index), static_cast<int>(info->private_bit),
             static_cast<int>(info->channel_configuration), static_cast<int>(info->original),
             static_cast<int>(info->home), static_cast<int>(info->aac_frame_length));
    return 0;
}

// The inverse of the parser, for frames without CRC. out takes seven bytes, and frame_length
// counts them too, so less than 7 is refused; 0x1FFF is the most the 13-bit field can hold.
// Profile 1, index 4, two channels and length 371 give FF F9 50 80 2E 7F FC.
int kova_ipc_comb_adts_header(uint32_t profile, uint32_t sf_index, uint32_t channel_configuration,
                              uint32_t frame_length, uint8_t *out) {
    if (out == nullptr || profile > 3 || sf_index > 15 || channel_configuration > 7 || frame_length < kAdtsHeader ||
        frame_length > 0x1FFF) {
        PR_ERR("input param error");
        return -1;
    }
    out[0] = 0xFF;
    out[1] = 0xF9;  // MPEG-2, layer 0, no CRC
    out[2] = static_cast<uint8_t>((profile << 6) | (sf_index << 2) | (channel_configuration >> 2));
    out[3] = static_cast<uint8_t>(((channel_configuration & 3) << 6) | (frame_length >> 11));
    out[4] = static_cast<uint8_t>(frame_length >> 3);
    out[5] = static_cast<uint8_t>(((frame_length & 7) << 5) | 0x1F);  // buffer fullness 0x7FF
    out[6] = 0xFC;
    return 0;
}

// There is no capacity argument: packet must have room for the RTP header, four bytes and
// payload_len. The payload is copied as given, so an ADTS header in front of it is not stripped.
// The refusals come before the counters move, so a refused call leaves no gap in the sequence.
int kova_ipc_pack_aac_rtp(const uint8_t *payload, uint32_t payload_len, uint32_t *packet_len, uint8_t *packet,
                          uint32_t client) {
    if (payload == nullptr || packet_len == nullptr || packet == nullptr) {
        PR_ERR("input param error\n");
        return -2;
    }
    *packet_len = 0;
    PR_DEBUG("%p %p %d", static_cast<const void *>(payload), static_cast<void *>(packet),
             static_cast<int>(payload_len));
    if (client >= P2P_MAX_SESSIONS) {
        PR_ERR("client num [%d]", static_cast<int>(client));
        return -1;
    }
    if (payload_len > KOVA_IPC_AAC_PAYLOAD_MAX) {
        PR_ERR("aac data too big [%u] [%u]", payload_len, static_cast<uint32_t>(KOVA_IPC_AAC_PAYLOAD_MAX));
        return -1;
    }
    // fetch_add hands back the old value, so the first packet after a reset carries 0. The 32-bit
    // counter is cut to 16 bits for the header, where 65535 is followed by 0.
    const uint32_t seq = g_aac_seq[client].fetch_add(1, std::memory_order_relaxed);
    const uint32_t ssrc = g_aac_ssrc[client].fetch_add(1, std::memory_order_relaxed);
    kova_ipc_rtp::put_rtp_header(packet, true, KOVA_IPC_RTP_PT_AAC, static_cast<uint16_t>(seq), 0, ssrc);
    uint8_t *p = packet + KOVA_IPC_RTP_HEADER_LEN;
    p[0] = 0x00;  // AU-headers-length: 16 bits
    p[1] = 0x10;
    // The size fills the upper 13 of the 16 bits. For 371 bytes, 371 >> 5 = 0x0B and (371 & 31) <<
    // 3 = 0x98, and 0x0B98 is 371 * 8.
    p[2] = static_cast<uint8_t>(payload_len >> 5);  // AU-size (13 bits), AU-Index 0
    p[3] = static_cast<uint8_t>((payload_len & 0x1F) << 3);
    memcpy(p + 4, payload, payload_len);
    *packet_len = KOVA_IPC_RTP_HEADER_LEN + 4 + payload_len;
    PR_DEBUG("rtp_len [%d] ", static_cast<int>(*packet_len));
    return 0;
}

void kova_ipc_rtp_reset_aac_for_test(void) {
    for (uint32_t c = 0; c < P2P_MAX_SESSIONS; ++c) {
        g_aac_seq[c] = 0;
        g_aac_ssrc[c] = 0;
    }
}

}  // extern "C"
