// The phone's RTP depacketizer: turns the RTP packets a station sends on its
// media channels back into media. Written from RFC 3550 (RTP header),
// RFC 6184 (H.264: single NAL unit packets, STAP-A, FU-A), RFC 7798 (H.265:
// single NAL unit packets, aggregation packets, FUs), RFC 3640 (AAC-hbr: AU-header section, one or more
// AUs) and RFC 3551 (G.711 mu-law / A-law; linear PCM passed through as is).
// Pure: bytes in, bytes out; no sockets, threads or files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rtp_depack {

// The fixed RTP header and where the payload lies in the packet given.
struct RtpHeader {
    uint8_t version = 0;
    bool padding = false;
    bool extension = false;
    uint8_t csrc_count = 0;
    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    size_t payload_offset = 0;  // after CSRCs and the header extension
    size_t payload_len = 0;     // padding removed
};

// Parses an RTP packet. false (with a reason in *error when given) for a
// packet that is not version 2 or whose lengths do not add up.
bool parse_rtp_header(const uint8_t *pkt, size_t len, RtpHeader *h, std::string *error = nullptr);

enum class Codec { H264, H265, AAC, G711, PCM };

enum class Status {
    kOk,       // packet taken; *out may have grown
    kRefused,  // bad packet: nothing appended, error() says why
};

// One stream's depacketizer. Video: every completed NAL unit is appended to
// *out as Annex-B (00 00 00 01 + unit). AAC: every AU is appended raw, or
// behind a 7-byte ADTS header when set_adts() was called. G.711 / PCM: the
// payload bytes as they are.
//
// Sequence numbers are followed: a jump is counted in gaps() (lost packets in
// lost_packets()); a NAL unit being reassembled from fragments when a gap
// shows is dropped (counted in dropped_units()), never passed on half.
class Depacketizer {
public:
    explicit Depacketizer(Codec codec);

    // ADTS re-wrap of AAC AUs: profile (1 = AAC LC as in the ADTS field),
    // sampling-frequency index, channel configuration.
    void set_adts(uint32_t profile, uint32_t sf_index, uint32_t channels);

    Status push(const uint8_t *pkt, size_t len, std::vector<uint8_t> *out);

    // Drops a fragmented unit that never got its end (end of stream).
    void flush();

    const std::string &error() const { return error_; }
    uint64_t packets() const { return packets_; }
    uint64_t refused() const { return refused_; }
    uint64_t gaps() const { return gaps_; }
    uint64_t lost_packets() const { return lost_; }
    uint64_t units() const { return units_; }
    uint64_t dropped_units() const { return dropped_; }
    const RtpHeader &last_header() const { return last_; }

private:
    Status refuse(const char *why);
    Status h264(const RtpHeader &h, const uint8_t *p, size_t n, std::vector<uint8_t> *out);
    Status h265(const RtpHeader &h, const uint8_t *p, size_t n, std::vector<uint8_t> *out);
    Status aac(const uint8_t *p, size_t n, std::vector<uint8_t> *out);
    Status fragment(const RtpHeader &h, bool start, bool end, const uint8_t *hdr, size_t hdr_len,
                    const uint8_t *data, size_t n, std::vector<uint8_t> *out);
    Status aggregate(const uint8_t *p, size_t n, std::vector<uint8_t> *out);
    void emit_unit(const uint8_t *p, size_t n, std::vector<uint8_t> *out);

    Codec codec_;
    bool adts_ = false;
    uint32_t adts_profile_ = 1, adts_sf_ = 4, adts_ch_ = 1;
    bool have_seq_ = false;
    uint16_t next_seq_ = 0;
    bool in_fu_ = false;
    bool skip_fu_ = false;  // fragments of a unit lost to a gap follow
    uint32_t fu_timestamp_ = 0;
    std::vector<uint8_t> fu_;
    std::string error_;
    uint64_t packets_ = 0, refused_ = 0, gaps_ = 0, lost_ = 0, units_ = 0, dropped_ = 0;
    RtpHeader last_;
};

}  // namespace rtp_depack
