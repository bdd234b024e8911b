// Stand-ins for the calls the control block and the public API make into
// the MQTT layer, the DP engine, the online log service, the network
// configuration, the cloud API and the firmware upgrade: the test
// executable defines every call of each of those files, so their objects
// are not linked in. MQTT's state and the network configuration's result
// are set by the tests.
#include "fake_iot_calls.h"

#include "cloud_api.h"
#include "gw_cntl.h"
#include "gw_nw_cfg.h"
#include "gw_upgrade.h"
#include "kova/op_ret.h"
#include "log_seq.h"
#include "log_serv.h"
#include "mqc_app.h"
#include "smart_frame.h"

#include <mutex>
#include <string>

namespace fake_iot {
std::atomic<int> mqtt_online{0};
std::atomic<int> nw_cfg_starts{0};
std::atomic<int> nw_cfg_result{0};
std::atomic<int> reports{0};
std::atomic<int> unactive_type{-1};
std::atomic<int> router_errors{0};
}  // namespace fake_iot

namespace {
std::mutex &fake_url_mu() {
    static std::mutex &m = *new std::mutex;
    return m;
}
}  // namespace

extern "C" {
// The lock of the record's URLs, as the cloud API holds it.
void gw_cloud_urls_lock(void) { fake_url_mu().lock(); }
void gw_cloud_urls_unlock(void) { fake_url_mu().unlock(); }

// The MQTT layer's calls that the control block and the public API use:
// defined here so that the session state stays the test's (the layer's
// own object is then not linked in).
int get_mqc_conn_stat(void) { return fake_iot::mqtt_online.load(); }
// The rest of the layer's calls: mqc_offline.cc.

// The DP engine (com_sdk/src/smart_frame.cc)
op_ret smart_frame_init(void) { return OPRT_OK; }
op_ret sf_obj_dp_report_async(const char *, const char *, uint32_t) { return ++fake_iot::reports, OPRT_OK; }
op_ret sf_stat_dp_report_sync(const char *, const char *, const char *, uint32_t, uint32_t) {
    return ++fake_iot::reports, OPRT_OK;
}
op_ret sf_raw_dp_report_sync(const char *, uint8_t, const uint8_t *, uint32_t, uint32_t) { return OPRT_OK; }
op_ret sf_raw_dp_report_sync_with_time(const char *, uint8_t, const uint8_t *, uint32_t, uint32_t, const char *) {
    return OPRT_OK;
}

op_ret log_serv_init(const char *, const char *) { return OPRT_OK; }
// The online log service's error handler: counts the "router" sequence's.
void log_serv_handle_err_log_seq_cb(log_seq *ls, uint32_t, uint8_t) {
    if (ls && std::string(ls->name) == "router") ++fake_iot::router_errors;
}

// The network configuration (its own object is then not linked in)
op_ret gw_nw_cfg_start(void) {
    ++fake_iot::nw_cfg_starts;
    return fake_iot::nw_cfg_result.load();
}
op_ret gw_unactive(uint8_t type) {
    fake_iot::unactive_type = type;
    return OPRT_OK;
}
op_ret gw_wifi_user_cfg(const char *, const char *, const char *) { return OPRT_OK; }

// The cloud API and the firmware upgrade (kova_cloud/src/cloud_api.cc,
// gw_upgrade.cc)
op_ret gw_upgrade_start(const char *, const fw_ug *, ug_data_cb, void *, ug_notify_cb, uint32_t, uint32_t) {
    return OPRT_COM_ERROR;
}
uint8_t gw_upgrd_tp_chg(uint8_t) { return 0xFF; }
void gw_upgrade_not_burned(void) {}
op_ret httpc_gw_common_post(const char *, const char *, const char *, const char *, char *, uint32_t, const char *,
                            void **) {
    return OPRT_COM_ERROR;
}
op_ret httpc_common_post(const char *, const char *, const char *, const char *, const char *, const char *, void **) {
    return OPRT_COM_ERROR;
}

}  // extern "C"
