// The video-message service: not built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int kova_ipc_video_msg_init(const StreamMediaInfo *, uint32_t type, uint32_t duration) {
    APP_ERR("not there yet: no video messages (type %u, %u s)", type, duration);
    return -1;
}
