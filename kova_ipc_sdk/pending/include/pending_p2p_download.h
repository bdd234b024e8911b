// The media session server's calls for SD playback and download, until the
// P2P playback and download transfer is in the tree.
#ifndef KOVA_PENDING_P2P_DOWNLOAD_H
#define KOVA_PENDING_P2P_DOWNLOAD_H

#include <stdint.h>

#include "kova_media_frame_header.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The end of a played fragment. */
typedef struct {
    uint32_t start_time;
    uint32_t end_time;
} PbFragmentEnd;

/* Download status values: 100 complete; 2 failed (the peer gets the
 * download failure message). */
#define SS_DL_STATUS_FAILED 2
#define SS_DL_STATUS_COMPLETE 100

int kova_ipc_playback_send_fragment_end(uint32_t client, const PbFragmentEnd *fragment);
/* 0, or -1/-2 when the frame could not be sent. */
int kova_ipc_4_app_download_data(uint32_t client, const MediaFrameHeader *head, const uint8_t *data);
int kova_ipc_4_app_download_status(uint32_t client, int status);

#ifdef __cplusplus
}
#endif

#endif
