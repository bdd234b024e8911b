// SD playback and download of stream storage: not built yet.
#include "app_log.h"
#include "app_pending.h"

// Each call logs the slot it was given and refuses, without range-checking or remembering it. The
// download prepare call returns -1 and the other three -2, so a test for one exact value misses
// some refusals.
extern "C" int kova_ipc_ss_pb_set_status(uint32_t slot, uint32_t status) {
    APP_ERR("not there yet: playback slot %u status %u not set", slot, status);
    return -2;
}

extern "C" int kova_ipc_ss_pb_stop(uint32_t slot) {
    APP_ERR("not there yet: no playback in slot %u to stop", slot);
    return -2;
}

extern "C" int kova_ipc_ss_donwload_pre(uint32_t slot, const uint32_t *) {
    APP_ERR("not there yet: no download for slot %u", slot);
    return -1;
}

extern "C" int kova_ipc_ss_download_set_status(uint32_t slot, uint32_t status) {
    APP_ERR("not there yet: download slot %u state %u not set", slot, status);
    return -2;
}
