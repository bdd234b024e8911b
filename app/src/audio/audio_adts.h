/*
 * ADTS frame headers of the ring-tone files: the 7 fixed bytes before each
 * AAC frame (sync word 0xFFF, sampling-frequency index, 13-bit frame length
 * counting the header). A pure codec: bytes in, record out.
 */
#ifndef AUDIO_ADTS_H
#define AUDIO_ADTS_H

#include <cstddef>
#include <cstdint>

namespace audio {

constexpr size_t kAdtsHeaderBytes = 7;

struct AdtsHeader {
    uint32_t frame_length = 0;    // bytes, header included
    uint32_t sampling_index = 0;  // 0..12
    uint32_t sample_rate = 0;     // Hz, as the pause reckons it
    uint32_t channels = 0;        // channel configuration
    uint32_t pause_ms = 0;        // wait after playing one frame
};

enum class AdtsResult {
    kOk,
    kShort,         // fewer than 7 bytes
    kNoSync,        // the first 12 bits are not 0xFFF
    kBadLength,     // frame length below 7 or above the reader's buffer
    kReservedRate,  // sampling-frequency index 13, 14 or 15
};

// Reads the header at p (n bytes available). A frame longer than
// max_frame bytes is refused as kBadLength.
AdtsResult ParseAdtsHeader(const uint8_t *p, size_t n, size_t max_frame, AdtsHeader *out);

// The rate the pause after a frame is reckoned from, by sampling-frequency
// index: 3 48000 ... 11 8000, and 96001 for 0, 1, 2 and 12; 0 for the
// reserved 13..15.
uint32_t AdtsPauseRate(uint32_t sampling_index);

// (1024000 / rate) x 2 / 3 ms: two thirds of a frame's play time, so that
// the output queue never runs dry. 0 for rate 0.
uint32_t AdtsPauseMs(uint32_t rate);

}  // namespace audio

#endif
