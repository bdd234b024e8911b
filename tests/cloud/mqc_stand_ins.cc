// Stand-ins for the parts the MQTT application layer calls (DP engine,
// network configuration, activation, cloud API, firmware upgrade): the test
// executable defines every call of each of those files, so their objects
// are not linked in. What the layer hands them is recorded.
#include "mqc_stand_ins.h"

#include <cjson/cJSON.h>

#include <mutex>

#include "cloud_api.h"
#include "gw_active.h"
#include "gw_cntl.h"
#include "gw_nw_cfg.h"
#include "gw_upgrade.h"
#include "kova/op_ret.h"
#include "mem_pool.h"
#include "smart_frame.h"

namespace stand_in {
std::mutex mu;
std::vector<std::string> dp_cmds;
std::vector<std::string> calls;
std::atomic<int> delete_status_asked{0};
std::atomic<int> delete_status{-1};
std::atomic<uint32_t> serial{1000};
std::function<void()> on_delete_status;
std::atomic<int> upgrade_info_result{0};

void record(const std::string &call) {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(call);
}
std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
}
std::vector<std::string> commands() {
    std::lock_guard<std::mutex> lk(mu);
    return dp_cmds;
}
void clear() {
    std::lock_guard<std::mutex> lk(mu);
    dp_cmds.clear();
    calls.clear();
    delete_status_asked = 0;
    delete_status = -1;
    on_delete_status = nullptr;
    upgrade_info_result = 0;
}
}  // namespace stand_in

extern "C" {

// The DP engine (com_sdk/src/smart_frame.cc)
op_ret smart_frame_init(void) { return OPRT_OK; }
op_ret sf_obj_dp_report_async(const char *, const char *, uint32_t) { return OPRT_OK; }
op_ret sf_stat_dp_report_sync(const char *, const char *, const char *, uint32_t, uint32_t) { return OPRT_OK; }
op_ret sf_raw_dp_report_sync(const char *, uint8_t, const uint8_t *, uint32_t, uint32_t) { return OPRT_OK; }
op_ret sf_raw_dp_report_sync_with_time(const char *, uint8_t, const uint8_t *, uint32_t, uint32_t, const char *) {
    return OPRT_OK;
}
// The engine's command queue: the command is kept as text and released, as
// the engine releases it after handling.
op_ret send_gw_dev_cmd(const sf_gw_dev_cmd *cmd) {
    char *t = cJSON_PrintUnformatted(cmd->cmd_js);
    {
        std::lock_guard<std::mutex> lk(stand_in::mu);
        stand_in::dp_cmds.push_back(std::to_string(cmd->tp) + " " + (t ? t : ""));
    }
    cJSON_free(t);
    cJSON_Delete(cmd->cmd_js);
    return OPRT_OK;
}
op_ret sf_respone_obj_dp_query(cJSON *cid, cJSON *ids) {
    char *t = ids ? cJSON_PrintUnformatted(ids) : nullptr;
    stand_in::record(std::string("query ") + (cid ? "cid " : "") + (t ? t : "null"));
    cJSON_free(t);
    return OPRT_OK;
}
void sf_dp_sync_start(void) { stand_in::record("sync"); }
uint32_t sf_get_serial_no(void) { return stand_in::serial++; }

// The network configuration (its own object is then not linked in)
op_ret gw_nw_cfg_start(void) { return OPRT_OK; }
op_ret gw_unactive(uint8_t type) {
    stand_in::record("unactive " + std::to_string(type));
    return OPRT_OK;
}
op_ret gw_wifi_user_cfg(const char *, const char *, const char *) { return OPRT_OK; }
op_ret gw_unregister(uint8_t type) {
    stand_in::record("unregister " + std::to_string(type));
    return OPRT_OK;
}
op_ret gw_upload_log(const char *uuid, uint32_t len) {
    stand_in::record("upload_log " + std::string(uuid, len));
    return OPRT_OK;
}
op_ret thing_config_mqc_handle(cJSON *) { return OPRT_OK; }

// The cloud API and the firmware upgrade (kova_cloud/src/cloud_api.cc,
// gw_upgrade.cc)
op_ret httpc_gw_common_post(const char *, const char *, const char *, const char *, char *, uint32_t, const char *,
                            void **) {
    return OPRT_COM_ERROR;
}
op_ret httpc_common_post(const char *, const char *, const char *, const char *, const char *, const char *, void **) {
    return OPRT_COM_ERROR;
}
op_ret gw_upgrade_start(const char *, const fw_ug *, ug_data_cb, void *, ug_notify_cb, uint32_t, uint32_t) {
    return OPRT_COM_ERROR;
}
uint8_t gw_upgrd_tp_chg(uint8_t) { return 0xFF; }
// The lock of the record's URLs, as the cloud API holds it.
static std::mutex &url_mu = *new std::mutex;
void gw_cloud_urls_lock(void) { url_mu.lock(); }
void gw_cloud_urls_unlock(void) { url_mu.unlock(); }
void gw_upgrade_not_burned(void) {}
// The timer tasks' and the online log service's cloud calls.
op_ret http_gw_get_timer_cnt(uint32_t, cJSON **) { return OPRT_COM_ERROR; }
op_ret http_gw_get_timer(uint32_t, uint32_t, cJSON **) { return OPRT_COM_ERROR; }
op_ret http_upload_timer_log(const char *) { return OPRT_COM_ERROR; }
op_ret http_gw_property_save(const char *) { return OPRT_COM_ERROR; }
op_ret http_gw_get_delete_status(uint32_t *status) {
    if (stand_in::on_delete_status) stand_in::on_delete_status();
    ++stand_in::delete_status_asked;
    const int s = stand_in::delete_status.load();
    if (s < 0) return OPRT_COM_ERROR;  // the cloud could not be asked
    *status = static_cast<uint32_t>(s);
    return OPRT_OK;
}
op_ret gw_get_upgrd_if(gw_upgrd_req *req) {
    stand_in::record("upgrade " + std::to_string(req->tp) + " '" + req->cid + "'");
    const op_ret r = stand_in::upgrade_info_result.load();
    if (r == OPRT_OK) Free(req);
    return r;
}
op_ret gw_load_sum_time_zone_tbl(const char *text) {
    stand_in::record(std::string("summer ") + text);
    return OPRT_OK;
}

}  // extern "C"
