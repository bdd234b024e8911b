// The end of a playback to a phone session: the P2P playback control is not
// built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int kova_ipc_playback_send_finish(int client) {
    APP_ERR("not there yet: playback end of client %d not sent", client);
    return -1;
}
