/* WebRTC viewers: browsers and other WebRTC peers that the P2P transport
 * accepts as WebRTC-type sessions. The transport packs, encrypts and paces
 * RTP itself; this adapter keeps up to four such sessions and gives each a
 * thread that hands it whole H.264 frames from the media ring buffer and
 * mu-law audio, passes the peer's talk-back audio to the application, and
 * answers the peer's control messages ("resolution", "mic", "video",
 * "speaker") that arrive over the module bus as module "webrtc". It also
 * checks the authentication text of every new WebRTC session for the
 * transport. */
#ifndef KOVA_IPC_WEBRTC_H
#define KOVA_IPC_WEBRTC_H

#include <stdint.h>

#include "kova/media_types.h"
#include "kova_ipc_p2p.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

#define WEBRTC_MAX_SESSIONS 4
/* The module name control messages carry in msg.mode. */
#define WEBRTC_MODULE_NAME "webrtc"
/* Protocol number of control-message answers on the module bus. */
#define WEBRTC_ANSWER_PROTOCOL 312

/* Optional hooks of kova_ipc_webrtc_init (nothing in the station sets
 * them): a session starts only when start_check(arg) answers 0; end(arg) is
 * called when a session has ended. */
typedef struct {
    void *arg;
    int (*start_check)(void *arg);
    void (*end)(void *arg);
} WebRtcInitParam;

/* Stores the talk-back callback, the event callback and a copy of the media
 * description (audio channel 9's codec and rate, the video channels'
 * codecs), and registers module "webrtc" on the module bus. 0, or the
 * registration's error. */
int kova_ipc_webrtc_audio_init(TransferRecvAudioCb recv_audio, TransferEventCb event,
                               const StreamMediaInfo *media);
/* Takes a new WebRTC session of the transport and starts its thread. 0; -1
 * in private mode, when all four entries are in use, or for a null id. */
int kova_ipc_webrtc_create_session(int handle, const char *session_id);
/* The module bus's handler of control messages. */
void kova_ipc_webrtc_parse(struct cJSON *message);
/* 1: new sessions are refused and running ones are stopped; 0: allowed. */
void kova_ipc_webrtc_private_mode(uint8_t value);
/* Asks every running session to end (asynchronous). */
void kova_ipc_webrtc_stop(void);
/* Stores the optional hooks (null clears them) and enables the "webrtc"
 * skill with 3. 0. */
int kova_ipc_webrtc_init(const WebRtcInitParam *param);
/* The application's request for key frames from the video encoders,
 * installed at start-up (null removes it). A WebRTC viewer's picture-loss
 * or full-intra request reaches it, at most once a second per session; it
 * is called from the transport's worker thread and must not wait. */
typedef void (*WebRtcKeyFrameRequest)(void);
void kova_ipc_webrtc_set_key_frame_request(WebRtcKeyFrameRequest request);
/* The number of entries in use; -2 for a null pointer. */
int kova_ipc_webrtc_alive_cnt(int *count);
/* The transport's check of a new WebRTC session: 0 when auth is the Base64
 * text (44 characters) of HMAC-SHA256 over the id's id_len bytes, keyed
 * with the P2P password, ':' and the local key; -1 otherwise. */
int kova_p2p_rtc_auth(const char *id, int id_len, const char *auth, int auth_len);

#ifdef __cplusplus
}
#endif

#endif
