// Camera cloud APIs: not built yet. The skill result is not looked at.
#include "iot_pending.h"
#include "uni_log.h"

extern "C" void iot_http_active_parse_skill_cb(const cJSON *) {
    PR_ERR("not there yet: activation skill result not taken");
}
