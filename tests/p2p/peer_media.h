// Media for a test peer's browser session through the public frame calls:
// an H.264 Annex-B clip pushed at 25 frames a second (key frames marked)
// beside 20 ms PCMU frames of a 440 Hz tone, and talk-back read with
// kova_p2p_rtc_recv_frame, counted and checked for sound.
#ifndef KOVA_TEST_PEER_MEDIA_H
#define KOVA_TEST_PEER_MEDIA_H

#include <cstdint>
#include <string>

namespace kova_test {

struct PeerMediaCounters {
    uint64_t video_frames = 0, audio_frames = 0, push_errors = 0;
    uint64_t talkback_frames = 0, talkback_bytes = 0, talkback_loud = 0;
};

// Starts pushing the clip (looped) and the tone, and reading talk-back, on
// the session handle; 0, or -1 when the clip cannot be read.
int peer_media_start(int handle, const std::string &clip);
void peer_media_stop();
PeerMediaCounters peer_media_counters();

}  // namespace kova_test

#endif
