// RTP depacketizer (being filled in).
#include "rtp_depack.h"

namespace rtp_depack {
bool parse_rtp_header(const uint8_t *, size_t, RtpHeader *, std::string *error) {
    if (error) *error = "not there yet";
    return false;
}
Depacketizer::Depacketizer(Codec codec) : codec_(codec) {}
void Depacketizer::set_adts(uint32_t profile, uint32_t sf_index, uint32_t channels) {
    adts_ = true;
    adts_profile_ = profile;
    adts_sf_ = sf_index;
    adts_ch_ = channels;
}
Status Depacketizer::push(const uint8_t *, size_t, std::vector<uint8_t> *) { return refuse("not there yet"); }
void Depacketizer::flush() {}
Status Depacketizer::refuse(const char *why) {
    error_ = why;
    ++refused_;
    return Status::kRefused;
}
}  // namespace rtp_depack
