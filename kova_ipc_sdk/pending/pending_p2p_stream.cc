#include "pending_p2p_stream.h"

#include <mutex>

#include "board/board.h"
#include "uni_log.h"

namespace {
std::mutex g_lock;
int g_audio_locks = 0;
}  // namespace

extern "C" void p2p_pending_video_send_proc(p2p_keep_running_fn keep_running, void *ctx) {
    PR_NOTICE("p2p video sending not there yet");
    while (keep_running(ctx)) board_sleep_ms(30);
}

extern "C" void p2p_pending_speaker_proc(p2p_keep_running_fn keep_running, void *ctx) {
    PR_NOTICE("p2p talk-back receiver not there yet");
    while (keep_running(ctx)) board_sleep_ms(30);
}

extern "C" int p2p_pending_stream_cmd(int client, uint16_t cmd, const uint32_t *, uint32_t) {
    PR_NOTICE("p2p stream command %u of client %d not there yet", cmd, client);
    return -1;
}

extern "C" void p2p_pending_speaker_stop(int) {}

extern "C" int kova_ipc_webrtc_audio_init(TransferRecvAudioCb, TransferEventCb, const StreamMediaInfo *) {
    std::lock_guard<std::mutex> l(g_lock);
    // The adapter's lock is made once, whatever the number of calls.
    if (g_audio_locks == 0) g_audio_locks = 1;
    PR_NOTICE("webrtc audio not there yet");
    return 0;
}

extern "C" int kova_ipc_webrtc_create_session(int handle, const char *) {
    PR_NOTICE("webrtc session %d not there yet", handle);
    return -1;
}

extern "C" int kova_ipc_webrtc_auth(const char *, int, const char *, int) {
    PR_NOTICE("webrtc auth not there yet");
    return -1;
}

extern "C" void kova_ipc_webrtc_set_private_mode(int) { PR_NOTICE("webrtc private mode not there yet"); }

extern "C" int kova_ipc_webrtc_audio_lock_count(void) {
    std::lock_guard<std::mutex> l(g_lock);
    return g_audio_locks;
}

extern "C" void p2p_pending_streamer_setup(const StreamMediaInfo *, TransferEventCb, TransferRecvAudioCb) {
    PR_NOTICE("streaming gateway not there yet");
}
extern "C" void p2p_pending_streamer_pause(int) { PR_NOTICE("streaming gateway not there yet"); }
extern "C" void p2p_pending_skill_enable(int kind, uint32_t value) {
    PR_NOTICE("skill %d=%u not there yet", kind, value);
}
extern "C" void p2p_pending_moto_init(void) { PR_NOTICE("module bus not there yet"); }
extern "C" int p2p_pending_moto_publish(const char *, uint32_t, const char *) {
    PR_NOTICE("module bus not there yet");
    return -1;
}
