// Cloud HTTPS API client: not built yet. Requests fail before anything is sent.
#include "iot_pending.h"
#include "uni_log.h"

// Fails the cloud requests without sending anything. Where required pointers are checked, a null
// one gives OPRT_INVALID_PARM before any log line; otherwise a call logs and returns
// OPRT_COM_ERROR. Output arguments are left unwritten, so callers must test the result before
// reading them.
extern "C" op_ret httpc_gw_common_post(const char *api, const char *, const char *, const char *, char *, uint32_t,
                                       const char *, void **) {
    PR_ERR("not there yet: cloud API %s not called", api ? api : "");
    return OPRT_COM_ERROR;
}

extern "C" op_ret httpc_common_post(const char *api, const char *, const char *, const char *, const char *,
                                    const char *, void **) {
    PR_ERR("not there yet: cloud API %s not called", api ? api : "");
    return OPRT_COM_ERROR;
}

extern "C" op_ret gw_upgrade_start(const char *, const fw_ug *ug, ug_data_cb data_cb, void *, ug_notify_cb notify_cb,
                                   uint32_t, uint32_t) {
    // Neither callback is run or kept, so the return code is the only sign that the download
    // ended.
    if (!ug || !data_cb || !notify_cb) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: no firmware download");
    return OPRT_COM_ERROR;
}

extern "C" uint8_t gw_upgrd_tp_chg(uint8_t channel) {
    PR_ERR("not there yet: firmware channel %u has no cloud type", channel);
    // The result is a type and not an op_ret, so no error code fits; each channel gives 255.
    return 0xFF;
}

extern "C" op_ret http_gw_get_delete_status(uint32_t *status) {
    // A valid pointer is still not written through: *status keeps the caller's value.
    if (!status) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: deletion status not asked");
    return OPRT_COM_ERROR;
}

extern "C" op_ret gw_get_upgrd_if(gw_upgrd_req *req) {
    if (!req) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: no upgrade offer asked");
    return OPRT_COM_ERROR;
}

extern "C" op_ret gw_load_sum_time_zone_tbl(const char *text) {
    if (!text) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: summer-time table not loaded");
    return OPRT_COM_ERROR;
}

extern "C" op_ret http_gw_reset(void) {
    PR_ERR("not there yet: the cloud is not told of the reset");
    return OPRT_COM_ERROR;
}
