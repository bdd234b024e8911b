// Test-only access to the audio: the teardown that the station never runs,
// a look at each captured frame, and the ring-tone thread's state.
#ifndef APP_AUDIO_TEST_HOOKS_H
#define APP_AUDIO_TEST_HOOKS_H

#include "app_audio.h"

#include <cstddef>
#include <cstdint>

namespace audio {

// Stops the capture thread and a playing tone, disables voice quality,
// input channel and device, output channel and device, closes the encoder.
void AudioDeinit();

// Called by the capture thread for every 320-sample block with the raw
// microphone samples and what went to channel 9 (echo cancelled and
// cleaned), whether or not the device is online. nullptr: none.
using CaptureObserver = void (*)(const int16_t *raw, const int16_t *clean, size_t samples, void *ctx);
void SetCaptureObserver(CaptureObserver fn, void *ctx);

// Captured lengths the channel-9 feed refused (not a whole number of
// 640-byte frames) since start.
uint64_t RefusedCaptureRemainders();

// Blocks the capture thread handed to the encoder (a recording running).
uint64_t EncodedBlocks();
// Bytes the AAC accumulator held after the last captured frame.
size_t AccumulatedBytes();

// Where the capture thread sends a recording's audio: by default the MP4
// writer (IsMp4Recording, Mp4WritePcm, Mp4WriteAac). The sink given must
// outlive its use; nullptr restores the writer.
struct RecordingSink {
    int (*recording)(void);
    void (*pcm)(const uint8_t *pcm, uint32_t len);
    void (*aac)(const uint8_t *frame, uint32_t len);
};
void SetRecordingSink(const RecordingSink *sink);

// Ring-tone threads started and not joined yet (0 or 1 when none leak).
uint32_t RingToneThreadsUnjoined();

}  // namespace audio

#endif
