// Shared between the audio files: the state AudioInit sets up and the
// capture thread it starts.
#ifndef AUDIO_INTERNAL_H
#define AUDIO_INTERNAL_H

#include "app_audio.h"

#include <atomic>
#include <mutex>

namespace audio {

// Set at the end of AudioInit; the microphone level follows the profile
// only once it is set.
extern std::atomic<bool> g_audio_ready;

// The recordings' AAC encoder: opened at recording start, closed at stop,
// used by the capture thread, all under the mutex.
extern std::mutex g_aac_mu;
extern faacEncHandle g_aac_encoder;

// Starts AiGetFrameThread (once). 0, or -1 when it cannot start.
int StartCaptureThread();
// Stops it and waits for it (the audio teardown).
void StopCaptureThread();

}  // namespace audio

#endif
