// P2P playback and download transfer: not built yet. Nothing reaches a
// phone, so every send fails as with no session.
#include "pending_p2p_download.h"

#include "uni_log.h"

extern "C" int kova_ipc_playback_send_fragment_end(uint32_t client, const PbFragmentEnd *) {
    PR_ERR("not there yet: fragment end for client %u not sent", client);
    return -1;
}

extern "C" int kova_ipc_4_app_download_data(uint32_t client, const MediaFrameHeader *, const uint8_t *) {
    PR_ERR("not there yet: download frame for client %u not sent", client);
    return -1;
}

extern "C" int kova_ipc_4_app_download_status(uint32_t client, int status) {
    PR_ERR("not there yet: download status %d for client %u not sent", status, client);
    return -1;
}
