// The real lower layers of the notification module.
#include "notify_backend.h"

#include "kova_iot_api.h"
#include "mqc_app.h"
#include "notification.h"
#include "notify_storage.h"

namespace {

op_ret raw_dp(uint8_t dp_id, const uint8_t *data, uint32_t len, uint32_t timeout_s, const char *time_text) {
    if (time_text == nullptr) return dev_report_dp_raw_sync(nullptr, dp_id, data, len, timeout_s);
    return dev_report_dp_raw_sync_with_time(nullptr, dp_id, data, len, timeout_s, time_text);
}

// The press is announced once the broker acknowledged it, within the time
// a data point gets.
op_ret door_bell(const char *etype, uint32_t time, const char *suffix) {
    return mqc_door_bell_press_sync(etype, time, suffix, NOTIFY_DP_TIMEOUT_S);
}

const notify_backend kReal = {notify_storage_get_config, notify_storage_require_ca, notify_storage_put,
                              notify_storage_encrypt,    raw_dp,                    door_bell};

}  // namespace

extern "C" const notify_backend *notify_real_backend(void) { return &kReal; }
