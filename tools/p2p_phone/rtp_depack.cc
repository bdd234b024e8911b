// The phone's RTP depacketizer (RFC 3550 header; RFC 6184 H.264, RFC 7798
// H.265, RFC 3640 AAC-hbr, RFC 3551 G.711 payloads).
#include "rtp_depack.h"
#include <kova/byte_order.h>

using kova::load_be16;
using kova::load_be32;

namespace rtp_depack {

namespace {

// Turns the RTP packets of one stream back into media bytes. push parses the header, settles the
// packet's place in the sequence, then hands the payload to the branch for the codec chosen at
// construction. The video branches emit whole units at once and pass split ones to fragment, which
// gathers them in fu_ over several calls. That buffer, with in_fu_ and skip_fu_, links one packet
// to the next, so the end of a stream needs a flush to drop a unit still open.
constexpr size_t kRtpFixed = 12;
// Largest NAL unit rebuilt from fragments; anything longer is a broken stream.
constexpr size_t kMaxUnit = 8u << 20;

bool fail(std::string *error, const char *why) {
    if (error) *error = why;
    return false;
}

}  // namespace

// *h is written only after every check has passed, so a refused packet leaves the caller's header
// as it was.
bool parse_rtp_header(const uint8_t *pkt, size_t len, RtpHeader *h, std::string *error) {
    if (pkt == nullptr || h == nullptr) return fail(error, "null packet");
    if (len < kRtpFixed) return fail(error, "shorter than the RTP header");
    RtpHeader r;
    r.version = pkt[0] >> 6;
    if (r.version != 2) return fail(error, "not RTP version 2");
    r.padding = (pkt[0] & 0x20) != 0;
    r.extension = (pkt[0] & 0x10) != 0;
    r.csrc_count = pkt[0] & 0x0F;
    r.marker = (pkt[1] & 0x80) != 0;
    r.payload_type = pkt[1] & 0x7F;
    r.seq = load_be16(pkt + 2);
    r.timestamp = load_be32(pkt + 4);
    r.ssrc = load_be32(pkt + 8);
    // Each CSRC entry takes 4 bytes: a count of 2 puts the payload, or the extension, at 12 + 8 =
    // 20.
    size_t off = kRtpFixed + 4u * r.csrc_count;
    if (off > len) return fail(error, "CSRC list past the packet");
    if (r.extension) {
        if (off + 4 > len) return fail(error, "header extension past the packet");
        // The length field counts 32-bit words after the extension's own 4-byte header, so 3 words
        // move off by 4 + 12 = 16.
        const size_t words = load_be16(pkt + off + 2);
        off += 4 + 4 * words;
        if (off > len) return fail(error, "header extension past the packet");
    }
    size_t pad = 0;
    if (r.padding) {
        // The last byte of the packet counts the padding bytes, itself included, so 0 cannot be
        // right. The bound against len - off keeps payload_len from wrapping below zero; padding
        // may still fill the whole payload.
        pad = pkt[len - 1];
        if (pad == 0 || pad > len - off) return fail(error, "bad padding count");
    }
    r.payload_offset = off;
    r.payload_len = len - off - pad;
    *h = r;
    return true;
}

Depacketizer::Depacketizer(Codec codec) : codec_(codec) {}

// The masks match the ADTS field widths (2, 4 and 3 bits), so the shifts in aac() cannot spill
// into neighbouring fields.
void Depacketizer::set_adts(uint32_t profile, uint32_t sf_index, uint32_t channels) {
    adts_ = true;
    adts_profile_ = profile & 3;
    adts_sf_ = sf_index & 0xF;
    adts_ch_ = channels & 7;
}

// error_ is not cleared by later good packets, so its text belongs to the latest refusal.
Status Depacketizer::refuse(const char *why) {
    error_ = why;
    ++refused_;
    return Status::kRefused;
}

// Leaves skip_fu_ alone: only push knows whether a gap caused the drop, and sets it after this
// call.
void Depacketizer::flush() {
    if (in_fu_) ++dropped_;
    in_fu_ = false;
    fu_.clear();
}

void Depacketizer::emit_unit(const uint8_t *p, size_t n, std::vector<uint8_t> *out) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    out->insert(out->end(), kStart, kStart + 4);
    out->insert(out->end(), p, p + n);
    ++units_;
}

Status Depacketizer::push(const uint8_t *pkt, size_t len, std::vector<uint8_t> *out) {
    if (out == nullptr) return refuse("null output");
    RtpHeader h;
    std::string why;
    if (!parse_rtp_header(pkt, len, &h, &why)) {
        error_ = why;
        ++refused_;
        return Status::kRefused;
    }
    // Sequence numbers: a forward jump is a gap (a unit being rebuilt is lost
    // with it); a packet from behind is late or a duplicate and is refused.
    if (have_seq_ && h.seq != next_seq_) {
        // The 16-bit subtraction holds across rollover: expecting 65534 and getting 1 gives 3 lost
        // packets (65534, 65535, 0). Expecting 10 and getting 9 gives 65535, in the upper half, so
        // the packet counts as behind.
        const uint16_t ahead = static_cast<uint16_t>(h.seq - next_seq_);
        if (ahead >= 0x8000) return refuse("late or duplicate packet");
        ++gaps_;
        lost_ += ahead;
        if (in_fu_) {
            flush();
            skip_fu_ = true;
        }
    }
    have_seq_ = true;
    // Advanced before the payload is looked at, so a packet refused below for its contents does
    // not show up as a gap at the next one.
    next_seq_ = static_cast<uint16_t>(h.seq + 1);
    ++packets_;
    last_ = h;
    const uint8_t *p = pkt + h.payload_offset;
    const size_t n = h.payload_len;
    switch (codec_) {
        case Codec::H264:
            return h264(h, p, n, out);
        case Codec::H265:
            return h265(h, p, n, out);
        case Codec::AAC:
            return aac(p, n, out);
        case Codec::G711:
        case Codec::PCM:
            out->insert(out->end(), p, p + n);
            return Status::kOk;
    }
    return refuse("unknown codec");
}

// Shared by H.264 FU-A and H.265 FU: start, continue or end a unit.
// hdr: the rebuilt NAL unit header (1 or 2 bytes); data: the fragment.
Status Depacketizer::fragment(const RtpHeader &h, bool start, bool end, const uint8_t *hdr, size_t hdr_len,
                              const uint8_t *data, size_t n, std::vector<uint8_t> *out) {
    if (start && end) return refuse("fragment with both start and end bits");
    if (start) {
        if (in_fu_) flush();  // the previous unit never ended
        skip_fu_ = false;
        in_fu_ = true;
        fu_timestamp_ = h.timestamp;
        // Fragments carry the unit without its header, so the rebuilt header has to go into the
        // buffer first.
        fu_.assign(hdr, hdr + hdr_len);
        fu_.insert(fu_.end(), data, data + n);
        return Status::kOk;
    }
    if (!in_fu_) {
        // Returning kOk here keeps one lost packet from being counted as a refusal for each
        // fragment that trails it. The end bit, or a new start, closes the skipping.
        if (skip_fu_) {  // the rest of a unit already lost to a gap
            if (end) skip_fu_ = false;
            return Status::kOk;
        }
        return refuse("fragment without a start");
    }
    // All fragments of a unit share one timestamp; a different one means this data belongs
    // elsewhere and joining it would corrupt the unit.
    if (h.timestamp != fu_timestamp_) {
        flush();
        return refuse("fragment of another timestamp");
    }
    if (fu_.size() + n > kMaxUnit) {
        flush();
        return refuse("unit too large");
    }
    fu_.insert(fu_.end(), data, data + n);
    if (end) {
        emit_unit(fu_.data(), fu_.size(), out);
        in_fu_ = false;
        fu_.clear();
    }
    return Status::kOk;
}

Status Depacketizer::aggregate(const uint8_t *p, size_t n, std::vector<uint8_t> *out) {
    // (16-bit size, NAL unit) ... ; checked whole before anything is emitted.
    size_t off = 0, count = 0;
    // With n = 9 holding units of 3 and 2 bytes, off goes 0, 5, 9 and count ends at 2. The second
    // loop relies on these checks and does none itself.
    while (off < n) {
        if (off + 2 > n) return refuse("aggregation unit size past the packet");
        const size_t sz = load_be16(p + off);
        if (sz == 0 || off + 2 + sz > n) return refuse("aggregation unit past the packet");
        off += 2 + sz;
        ++count;
    }
    if (count == 0) return refuse("empty aggregation packet");
    for (off = 0; off < n;) {
        const size_t sz = load_be16(p + off);
        emit_unit(p + off + 2, sz, out);
        off += 2 + sz;
    }
    return Status::kOk;
}

Status Depacketizer::h264(const RtpHeader &h, const uint8_t *p, size_t n, std::vector<uint8_t> *out) {
    if (n < 1) return refuse("empty payload");
    const uint8_t type = p[0] & 0x1F;
    if (type >= 1 && type <= 23) {
        if (in_fu_) flush();  // a unit in fragments interrupted
        emit_unit(p, n, out);
        return Status::kOk;
    }
    if (type == 24) {  // STAP-A
        if (in_fu_) flush();
        return aggregate(p + 1, n - 1, out);
    }
    if (type == 28) {  // FU-A
        if (n < 2) return refuse("FU-A without its header");
        const uint8_t fu = p[1];
        if (fu & 0x20) return refuse("FU-A header reserved bit set");
        // The top three bits come from the FU indicator and the type from the FU header: 0x7C and
        // 0x85 give 0x60 | 0x05 = 0x65.
        const uint8_t nal_header = static_cast<uint8_t>((p[0] & 0xE0) | (fu & 0x1F));
        return fragment(h, (fu & 0x80) != 0, (fu & 0x40) != 0, &nal_header, 1, p + 2, n - 2, out);
    }
    return refuse("H.264 packet type not supported in non-interleaved mode");
}

Status Depacketizer::h265(const RtpHeader &h, const uint8_t *p, size_t n, std::vector<uint8_t> *out) {
    if (n < 2) return refuse("payload shorter than the payload header");
    const uint8_t type = (p[0] >> 1) & 0x3F;
    if ((p[1] & 0x07) == 0) return refuse("temporal id 0 in the payload header");
    if (type <= 47) {
        if (in_fu_) flush();
        emit_unit(p, n, out);
        return Status::kOk;
    }
    if (type == 48) {  // aggregation packet (no DONL)
        if (in_fu_) flush();
        return aggregate(p + 2, n - 2, out);
    }
    if (type == 49) {  // fragmentation unit
        if (n < 3) return refuse("FU without its header");
        const uint8_t fu = p[2];
        const uint8_t fu_type = fu & 0x3F;
        if (fu_type == 48 || fu_type == 49 || fu_type == 50) return refuse("FU carries a packet type");
        // Only the 6-bit type in the middle of the first byte is replaced; the outer bits and the
        // second byte are kept. With p[0] = 0x62 (type 49) and fu_type 19, the first byte becomes
        // 19 << 1 = 0x26.
        const uint8_t hdr[2] = {static_cast<uint8_t>((p[0] & 0x81) | (fu_type << 1)), p[1]};
        return fragment(h, (fu & 0x80) != 0, (fu & 0x40) != 0, hdr, 2, p + 3, n - 3, out);
    }
    return refuse("H.265 packet type not supported");
}

Status Depacketizer::aac(const uint8_t *p, size_t n, std::vector<uint8_t> *out) {
    // AU-headers-length in bits, then AU headers of 13-bit size + 3-bit
    // index (delta), then the AUs back to back.
    if (n < 2) return refuse("no AU-headers-length");
    const size_t bits = load_be16(p);
    // Each header is 16 bits: bits = 32 means 4 header bytes, 2 AUs, and data starting at offset
    // 6.
    if (bits == 0 || bits % 16 != 0) return refuse("AU-header section not a whole number of headers");
    const size_t hdr_bytes = bits / 8;
    if (2 + hdr_bytes > n) return refuse("AU-header section past the packet");
    const size_t count = hdr_bytes / 2;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint16_t v = load_be16(p + 2 + 2 * i);
        if ((v & 7) != 0) return refuse("AU index not 0 (interleaving)");
        total += v >> 3;
    }
    const size_t data_off = 2 + hdr_bytes;
    // Requiring an exact match lets the copy loop below walk the AUs without bounds checks.
    if (total != n - data_off) return refuse("AU sizes do not match the payload");
    size_t off = data_off;
    for (size_t i = 0; i < count; ++i) {
        const size_t sz = load_be16(p + 2 + 2 * i) >> 3;
        if (adts_) {
            // The ADTS frame length includes its 7 header bytes and has 13 bits, so the largest AU
            // that fits is 8184 bytes.
            const size_t fl = sz + 7;
            if (fl > 0x1FFF) return refuse("AU too large for ADTS");
            // The length is spread over three bytes as 2, 8 and 3 bits: an AU of 200 gives fl =
            // 207, stored as 0, 25 and 7. The set bits after it are the buffer fullness, all ones
            // for variable rate.
            const uint8_t a[7] = {0xFF,
                                  0xF1,  // MPEG-4, layer 0, no CRC
                                  static_cast<uint8_t>((adts_profile_ << 6) | (adts_sf_ << 2) | (adts_ch_ >> 2)),
                                  static_cast<uint8_t>(((adts_ch_ & 3) << 6) | (fl >> 11)),
                                  static_cast<uint8_t>(fl >> 3),
                                  static_cast<uint8_t>(((fl & 7) << 5) | 0x1F),
                                  0xFC};
            out->insert(out->end(), a, a + 7);
        }
        out->insert(out->end(), p + off, p + off + sz);
        off += sz;
        ++units_;
    }
    return Status::kOk;
}

}  // namespace rtp_depack
