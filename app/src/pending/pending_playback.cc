// Playback frames to a phone session: the session server is not built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int kova_ipc_playback_send_video_frame(int client, const P2pVideoFrame *frame) {
    APP_ERR("not there yet: playback video frame of %u bytes for client %d not sent", frame ? frame->size : 0,
            client);
    return -1;
}

extern "C" int kova_ipc_playback_send_audio_frame(int client, const P2pAudioFrame *frame) {
    APP_ERR("not there yet: playback audio frame of %u bytes for client %d not sent", frame ? frame->size : 0,
            client);
    return -1;
}
