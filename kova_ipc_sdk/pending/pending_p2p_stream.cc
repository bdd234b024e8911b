/*
 * Holds a sending or receiving thread in a loop that polls keep_running(ctx) every 30 ms, and
 * refuses stream commands with -1.
 */
#include "pending_p2p_stream.h"

#include "board/board.h"
#include "uni_log.h"

// keep_running must not be null; a stop is noticed after the current sleep.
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
