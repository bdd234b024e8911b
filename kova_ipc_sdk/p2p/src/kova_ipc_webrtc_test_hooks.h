// Test-only access to the WebRTC session adapter.
#pragma once

#include <cstdint>

#include "kova_p2p_rtc.h"

extern "C" {
// 1 once the adapter's start-up has made its lock (however often it ran).
int kova_ipc_webrtc_audio_lock_count(void);
}

// Waits until no entry is in use and joins the ended session threads;
// false when entries are still used after timeout_ms.
bool webrtc_test_wait_idle(uint32_t timeout_ms);

struct WebRtcTestFlags {
    uint8_t used, running, video_started, speaker;
    int32_t resolution, mic, video;
    uint32_t key_frame_seen;
};
void webrtc_test_session_flags(int index, WebRtcTestFlags *out);
void webrtc_test_speaker(uint32_t *active, uint32_t *channel);
uint8_t webrtc_test_private_mode();

// The transport's calls the sessions use; null restores the real ones.
struct WebRtcTransportOps {
    int (*push_frame)(int handle, const kova_p2p_rtc_frame_t *frame);
    int (*recv_frame)(int handle, kova_p2p_rtc_frame_t *frame);
    int (*close)(int handle, int reason);
    int (*request_key_frame)(int handle);  // may be null
};
void webrtc_test_set_transport(const WebRtcTransportOps *ops);
// What the transport's key-frame callback (installed by the start-up) does
// for a session handle.
void webrtc_test_peer_key_frame(int handle);
// The station's clock less UTC, in milliseconds, as the start-up hands it
// to the transport for its sender reports.
int64_t webrtc_test_utc_offset_ms();
