// ADTS frame headers of the ring-tone files.
#include "audio_adts.h"

namespace audio {

uint32_t AdtsPauseRate(uint32_t sampling_index) {
    // Indices 0, 1 and 2 (96, 88.2 and 64 kHz) and 12 (7350 Hz) all pause
    // as 96001 Hz: the 6 ms the station has always used for them.
    static const uint32_t kRates[13] = {96001, 96001, 96001, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  96001};
    return sampling_index < 13 ? kRates[sampling_index] : 0;
}

uint32_t AdtsPauseMs(uint32_t rate) { return rate ? (1024000u / rate) * 2u / 3u : 0; }

AdtsResult ParseAdtsHeader(const uint8_t *p, size_t n, size_t max_frame, AdtsHeader *out) {
    if (!p || n < kAdtsHeaderBytes) return AdtsResult::kShort;
    if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return AdtsResult::kNoSync;
    AdtsHeader h;
    h.sampling_index = (p[2] >> 2) & 0x0F;
    h.channels = ((p[2] & 0x01u) << 2) | (p[3] >> 6);
    h.frame_length = ((p[3] & 0x03u) << 11) | (static_cast<uint32_t>(p[4]) << 3) | (p[5] >> 5);
    if (h.frame_length < kAdtsHeaderBytes || h.frame_length > max_frame) return AdtsResult::kBadLength;
    h.sample_rate = AdtsPauseRate(h.sampling_index);
    if (h.sample_rate == 0) return AdtsResult::kReservedRate;
    h.pause_ms = AdtsPauseMs(h.sample_rate);
    if (out) *out = h;
    return AdtsResult::kOk;
}

}  // namespace audio
