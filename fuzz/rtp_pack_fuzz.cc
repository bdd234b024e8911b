// The station's RTP packers and the phone's depacketizer on arbitrary bytes.
// The first byte picks what the rest is:
//   0: a video frame, walked unit by unit as the sender does and packed as
//      H.264 or H.265 (bit 0x80); every packet fits the packet buffer and
//      the depacketizer gives back each unit byte for byte;
//   1: an audio buffer scanned for ADTS frames as the sender does; every
//      frame found lies inside the buffer, is no shorter than its header, and
//      its AU comes back from the depacketizer unchanged;
//   2: received packets (2-byte length each) into a depacketizer of the codec
//      named by the next byte: packets are taken or refused, never read past.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kova_ipc_rtp_test_hooks.h"
#include "rtp_depack.h"
#include "uni_log.h"

// No ring buffer in the harness: the default largest frame applies.
extern "C" int kova_ipc_ring_buffer_get_max_frame_size(void) { return -1; }

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool ok) {
    if (!ok) abort();
}

void video(const uint8_t *data, size_t size, bool h265) {
    Bytes frame(data, data + size);  // exact size: ASan sees any over-read
    rtp_depack::Depacketizer d(h265 ? rtp_depack::Codec::H265 : rtp_depack::Codec::H264);
    const int len = static_cast<int>(frame.size());
    int pos = 0;
    while (pos < len) {
        int nal_len = 0;
        const int off = kova_ipc_get_nal_offset(frame.data() + pos, len - pos, &nal_len);
        if (off < 0) break;
        check(nal_len > 0 && pos + off + nal_len <= len);
        P2pNalUnit nal{};
        if (kova_ipc_get_annexb_nalu(&nal, frame.data() + pos + off, nal_len) == 0) {
            const uint32_t n = h265 ? kova_ipc_h265_rtp_packet_count(nal.len) : kova_ipc_h264_rtp_packet_count(nal.len);
            std::vector<uint8_t> out;
            bool packed = n > 0;
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t mode = KOVA_IPC_RTP_SINGLE;
                if (n > 1) mode = i == 0 ? KOVA_IPC_RTP_FU_START : (i + 1 == n ? KOVA_IPC_RTP_FU_END : KOVA_IPC_RTP_FU_MIDDLE);
                Bytes pkt(KOVA_IPC_RTP_PACKET_MAX);
                uint32_t plen = 0;
                auto pack = h265 ? kova_ipc_pack_h265_rtp_pack : kova_ipc_pack_h264_rtp_pack;
                if (pack(&nal, i * KOVA_IPC_RTP_FRAG_PAYLOAD, mode, pkt.data(), &plen, KOVA_IPC_RTP_PACKET_MAX, 0,
                         0) != 0) {
                    packed = false;
                    break;
                }
                check(plen <= KOVA_IPC_RTP_PACKET_MAX);
                if (d.push(pkt.data(), plen, &out) != rtp_depack::Status::kOk) packed = false;
            }
            // Units the depacketizer takes come back whole; a forbidden H.264
            // header bit is cleared by the packer, H.265 keeps the unit as it is.
            if (packed && out.size() >= 4) {
                Bytes want = {0, 0, 0, 1};
                want.insert(want.end(), nal.data, nal.data + nal.len);
                if (!h265) want[4] &= 0x7F;
                check(out == want);
            }
        }
        pos += off + nal_len;
    }
}

void audio(const uint8_t *data, size_t size) {
    Bytes buf(data, data + size);
    rtp_depack::Depacketizer d(rtp_depack::Codec::AAC);
    size_t pos = 0;
    while (pos + 7 <= buf.size()) {
        AdtsInfo info;
        if (kova_ipc_parse_adts_header(buf.data() + pos, &info) != 0) {
            ++pos;
            continue;
        }
        const uint32_t hl = kova_ipc_adts_header_len(&info);
        check(info.aac_frame_length >= hl);
        if (pos + info.aac_frame_length > buf.size()) break;
        const uint32_t au = info.aac_frame_length - hl;
        Bytes pkt(KOVA_IPC_RTP_PACKET_MAX);
        uint32_t plen = 0;
        const int rc = kova_ipc_pack_aac_rtp(buf.data() + pos + hl, au, &plen, pkt.data(), 0);
        check((rc == 0) == (au <= KOVA_IPC_AAC_PAYLOAD_MAX));
        if (rc == 0) {
            check(plen == au + 16 && plen <= KOVA_IPC_RTP_PACKET_MAX);
            std::vector<uint8_t> out;
            check(d.push(pkt.data(), plen, &out) == rtp_depack::Status::kOk);
            check(out == Bytes(buf.begin() + static_cast<long>(pos + hl), buf.begin() + static_cast<long>(pos + hl + au)));
        }
        pos += info.aac_frame_length;
    }
}

void received(const uint8_t *data, size_t size) {
    if (size < 1) return;
    static const rtp_depack::Codec codecs[] = {rtp_depack::Codec::H264, rtp_depack::Codec::H265,
                                               rtp_depack::Codec::AAC, rtp_depack::Codec::G711};
    rtp_depack::Depacketizer d(codecs[data[0] % 4]);
    if (data[0] & 0x80) d.set_adts(1, 4, 2);
    size_t off = 1;
    std::vector<uint8_t> out;
    while (off + 2 <= size) {
        const size_t n = (static_cast<size_t>(data[off]) << 8) | data[off + 1];
        off += 2;
        if (n > size - off) break;
        Bytes pkt(data + off, data + off + n);
        const size_t before = out.size();
        const auto st = d.push(pkt.data(), pkt.size(), &out);
        if (st == rtp_depack::Status::kRefused) check(out.size() == before);
        off += n;
    }
    d.flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (uni_log_set_level(0), true);
    (void)quiet;
    if (size < 1) return 0;
    kova_ipc_rtp_reset_for_test();
    switch (data[0] % 3) {
        case 0:
            video(data + 1, size - 1, (data[0] & 0x80) != 0);
            break;
        case 1:
            audio(data + 1, size - 1);
            break;
        default:
            received(data + 1, size - 1);
            break;
    }
    return 0;
}
