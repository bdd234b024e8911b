// Data-point engine: not built yet.
#include "iot_pending.h"
#include "uni_log.h"

extern "C" op_ret smart_frame_init(void) {
    PR_ERR("not there yet: no data-point engine");
    return OPRT_COM_ERROR;
}

extern "C" op_ret sf_obj_dp_report_async(const char *, const char *, uint32_t) {
    PR_ERR("not there yet: DP report dropped");
    return OPRT_COM_ERROR;
}

extern "C" op_ret sf_stat_dp_report_sync(const char *, const char *, const char *, uint32_t, uint32_t) {
    PR_ERR("not there yet: DP statistics report dropped");
    return OPRT_COM_ERROR;
}

extern "C" op_ret sf_raw_dp_report_sync(const char *, uint8_t, const uint8_t *, uint32_t, uint32_t) {
    PR_ERR("not there yet: raw DP report dropped");
    return OPRT_COM_ERROR;
}

extern "C" op_ret sf_raw_dp_report_sync_with_time(const char *, uint8_t, const uint8_t *, uint32_t, uint32_t,
                                                  const char *) {
    PR_ERR("not there yet: raw DP report dropped");
    return OPRT_COM_ERROR;
}
