/*
 * The AAC accumulator of the capture thread: 640-byte microphone frames in,
 * 2048-byte (1024-sample) blocks out to the encoder, the rest kept for the
 * next frame. Fixed storage; no allocation per frame.
 */
#ifndef AUDIO_ACCUMULATOR_H
#define AUDIO_ACCUMULATOR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace audio {

class AacAccumulator {
public:
    static constexpr size_t kCapacity = 4096;
    static constexpr size_t kBlock = 2048;

    // Appends len bytes; each time 2048 bytes or more are held, block(first
    // 2048 bytes) is called and the rest moves to the front. Input of any
    // length is taken piecewise, so the store never overflows.
    template <typename Block>
    void Append(const uint8_t *pcm, size_t len, Block &&block) {
        while (len > 0) {
            size_t take = kCapacity - used_ < len ? kCapacity - used_ : len;
            std::memcpy(buf_.data() + used_, pcm, take);
            used_ += take;
            pcm += take;
            len -= take;
            while (used_ >= kBlock) {
                block(buf_.data(), kBlock);
                used_ -= kBlock;
                std::memmove(buf_.data(), buf_.data() + kBlock, used_);
            }
        }
    }
    void Clear() { used_ = 0; }
    size_t size() const { return used_; }
    const uint8_t *data() const { return buf_.data(); }

private:
    std::array<uint8_t, kCapacity> buf_{};
    size_t used_ = 0;
};

}  // namespace audio

#endif
