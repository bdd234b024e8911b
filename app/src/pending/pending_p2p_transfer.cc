// The P2P media session server: not built yet.
#include "app_log.h"
#include "app_pending.h"

extern "C" int kova_ipc_tranfser_init(const P2pTransferInitParam *param) {
    APP_ERR("not there yet: no P2P session server for %u users", param ? param->max_users : 0);
    return -1;
}
