// Data-point engine: not built yet.
#include <atomic>

#include "iot_pending.h"
#include "uni_time.h"
#include "uni_log.h"

// Refuses data-point reports, commands and queries with an error code, keeping no copy of what was
// passed in. The exception is sf_get_serial_no, which works fully and holds the one piece of state
// here, an atomic counter.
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

extern "C" op_ret send_gw_dev_cmd(const sf_gw_dev_cmd *cmd) {
    // cmd is tested first, so cmd_js is not read through a null pointer. The command is not freed
    // here.
    if (!cmd || !cmd->cmd_js) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: DP command from source %u dropped", cmd->tp);
    return OPRT_COM_ERROR;
}

extern "C" op_ret sf_respone_obj_dp_query(cJSON *, cJSON *dp_ids) {
    if (!dp_ids) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: DP query not answered");
    return OPRT_COM_ERROR;
}

extern "C" void sf_dp_sync_start(void) { PR_NOTICE("not there yet: no DP values to synchronise"); }

// Sequence numbers of framed publications: a counter from a random start
// below 65,536, as the engine's own will be.
extern "C" uint32_t sf_get_serial_no(void) {
    // Initialised once, on the first call, even when threads race for it. The remainder keeps the
    // start in 0..65535: a random 70000 gives 4464.
    static std::atomic<uint32_t> next{uni_system_random_u32() % 65536u};
    // Returns the value before the increment, so concurrent callers get different numbers. Only
    // the start is bounded: 65535 is followed by 65536, not 0.
    return next.fetch_add(1);
}
