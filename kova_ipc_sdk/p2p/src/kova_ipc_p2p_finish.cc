// The application's end of a playback, sent to the phone. (Apart from the
// commands so that a test can stand in for this call.)
#include "kova_ipc_p2p_server.h"
#include "uni_log.h"

using namespace kova_p2p_server;

extern "C" int kova_ipc_playback_send_finish(int client) {
    if (!g_mod || !g_mod->inited) {
        PR_ERR("The Transfer Module Is Not Inited");
        return -1;
    }
    P2pSession *s = client >= 0 ? slot_of(static_cast<uint32_t>(client)) : nullptr;
    if (!s) {
        PR_ERR("client num [%d]", client);
        return -2;
    }
    int handle;
    uint32_t req;
    P2pCmdHeader pb;
    {
        std::lock_guard<std::mutex> l(s->lock);
        if (s->state == kSlotFree) {
            // A free slot stays free: there is no phone to tell.
            PR_ERR("sesion running status[%d]", s->state);
            return -1;
        }
        // The playback's bits go; live view, if any, goes on.
        s->flags &= ~(kFlagPbVideo | kFlagPbAudio | kFlagPbPaused);
        if (!(s->flags & kFlagLiveVideo)) s->state = kSlotConnected;
        handle = s->handle;
        pb = s->pb_header;
        req = s->video_req_id;
    }
    PR_NOTICE("client[%d]finish", client);
    PR_NOTICE("pb finish session[%d] client[%d] pbIndex[%d] reqId[%u]", handle, client, client, req);
    answer_words(s, &pb, {static_cast<uint32_t>(client), 3});
    return 0;
}
