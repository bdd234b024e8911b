/* Placeholders for the services the P2P session server calls that are not
 * there yet: live/playback/download/talk-back sending. Each logs "not there
 * yet" and refuses as the absent service would. */
#ifndef PENDING_P2P_STREAM_H
#define PENDING_P2P_STREAM_H

#include <stdint.h>

#include "kova/media_types.h"
#include "kova_ipc_p2p.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*p2p_keep_running_fn)(void *ctx);

/* A session's video sender: waits until keep_running(ctx) is 0. */
void p2p_pending_video_send_proc(p2p_keep_running_fn keep_running, void *ctx);
/* The talk-back receiver: waits until keep_running(ctx) is 0. */
void p2p_pending_speaker_proc(p2p_keep_running_fn keep_running, void *ctx);
/* Live (6), playback (7), talk-back (8) and download (11) commands: -1,
 * refused. */
int p2p_pending_stream_cmd(int client, uint16_t cmd, const uint32_t *body, uint32_t words);
/* Stops the talk-back if this session holds it: nothing to stop yet. */
void p2p_pending_speaker_stop(int handle);

#ifdef __cplusplus
}
#endif

#endif
