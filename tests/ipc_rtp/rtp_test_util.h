// Helpers of the RTP packer tests: a NAL unit packed the way the sender
// does it (single packet or fragments at 1250-byte offsets), a frame walked
// unit by unit; command lines, files and scratch folders come from the
// common test helpers.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kova_ipc_rtp_test_hooks.h"
#include "test_process.h"
#include <kova/byte_order.h>

namespace rtp_test {

using Bytes = std::vector<uint8_t>;

enum class Video { H264, H265 };

// The packets of one NAL unit (nal: record filled by the scanner), as the
// sender's frame loop builds them. Empty when a packer call fails.
inline std::vector<Bytes> pack_unit(Video v, const P2pNalUnit &nal, uint64_t pts, uint32_t client,
                                    uint32_t cap = KOVA_IPC_RTP_PACKET_MAX) {
    const uint32_t n = v == Video::H264 ? kova_ipc_h264_rtp_packet_count(nal.len) : kova_ipc_h265_rtp_packet_count(nal.len);
    auto pack = v == Video::H264 ? kova_ipc_pack_h264_rtp_pack : kova_ipc_pack_h265_rtp_pack;
    std::vector<Bytes> out;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t mode = KOVA_IPC_RTP_SINGLE;
        if (n > 1) mode = i == 0 ? KOVA_IPC_RTP_FU_START : (i + 1 == n ? KOVA_IPC_RTP_FU_END : KOVA_IPC_RTP_FU_MIDDLE);
        Bytes pkt(KOVA_IPC_RTP_BUF_LEN, 0xEE);
        uint32_t len = 0;
        // Later fragments are given a different pts: they must keep the first's.
        if (pack(&nal, i * KOVA_IPC_RTP_FRAG_PAYLOAD, mode, pkt.data(), &len, cap, pts + i * 7777, client) != 0)
            return {};
        pkt.resize(len);
        out.push_back(pkt);
    }
    return out;
}

// A NAL unit given without start code, as a record over a private copy.
struct Unit {
    Bytes annexb;
    P2pNalUnit nal{};
    explicit Unit(const Bytes &nal_bytes) {
        annexb = {0, 0, 0, 1};
        annexb.insert(annexb.end(), nal_bytes.begin(), nal_bytes.end());
        kova_ipc_get_annexb_nalu(&nal, annexb.data(), static_cast<int>(annexb.size()));
    }
};

// Every unit of an Annex-B buffer, start codes included, as the sender walks
// a frame: offset and length from the scanner, one unit after the other.
inline std::vector<std::pair<int, int>> walk(const Bytes &frame) {
    std::vector<std::pair<int, int>> units;
    int pos = 0;
    const int len = static_cast<int>(frame.size());
    while (pos < len) {
        int nal_len = 0;
        int off = kova_ipc_get_nal_offset(frame.data() + pos, len - pos, &nal_len);
        if (off < 0) break;
        units.emplace_back(pos + off, nal_len);
        pos += off + nal_len;
    }
    return units;
}

using kova_test::read_bytes;
using kova_test::run_status;
using kova_test::TempDir;
using kova_test::write_bytes;

inline uint16_t seq_of(const Bytes &p) { return kova::load_be16(p.data() + 2); }
inline uint32_t be32_at(const Bytes &p, size_t o) { return kova::load_be32(p.data() + o); }
inline bool marker_of(const Bytes &p) { return (p[1] & 0x80) != 0; }
inline uint8_t pt_of(const Bytes &p) { return p[1] & 0x7F; }

}  // namespace rtp_test
