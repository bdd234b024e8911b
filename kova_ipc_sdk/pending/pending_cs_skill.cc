/*
 * Logs the announced skill's kind, ignores its value and returns success.
 */
#include "pending_cs_skill.h"

#include "uni_log.h"

extern "C" op_ret pending_cs_skill_enable(int kind, const void *) {
    PR_NOTICE("skill %d: skills report not there yet", kind);
    return OPRT_OK;
}
