// The zone and summer-time table kept in the activation record, given to
// the clock services.
#include <cjson/cJSON.h>

#include "cloud_api.h"
#include "gw_active.h"
#include "kova/op_ret.h"
#include "uni_log.h"
#include "uni_time.h"

// Hands stored zone settings to the clock services: the zone as text, the summer-time table parsed
// from a JSON array of [start, end] number pairs. The loader treats the two separately, so a
// refused zone is logged and the table is still set.
extern "C" op_ret gw_sum_zone_text_set(const char *text) {
    if (!text || !text[0]) return OPRT_INVALID_PARM;
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("cJSON_Parse err:%s", text);
        return OPRT_CJSON_PARSE;
    }
    // A root that is not an array counts as -1, so one range check refuses it too.
    const int cnt = cJSON_IsArray(root) ? cJSON_GetArraySize(root) : -1;
    if (cnt < 0 || cnt > SUM_ZONE_TAB_LMT) {
        PR_ERR("count:%d", cnt);
        cJSON_Delete(root);
        return OPRT_INVALID_PARM;
    }
    sum_zone_t tbl[SUM_ZONE_TAB_LMT] = {};
    for (int i = 0; i < cnt; ++i) {
        const cJSON *e = cJSON_GetArrayItem(root, i);
        // A skipped element keeps its zeroed row and still counts: [[5,9],7] passes on two rows,
        // {5,9} and {0,0}.
        if (!cJSON_IsArray(e) || cJSON_GetArraySize(e) != 2) continue;
        const cJSON *a = cJSON_GetArrayItem(e, 0), *b = cJSON_GetArrayItem(e, 1);
        if (!cJSON_IsNumber(a) || !cJSON_IsNumber(b)) continue;
        tbl[i].start = uint32_t(a->valuedouble);
        tbl[i].end = uint32_t(b->valuedouble);
    }
    cJSON_Delete(root);
    return uni_set_sum_zone_tbl(tbl, uint32_t(cnt));
}

extern "C" void gw_load_stored_zone(const char *time_z, const char *s_time_z) {
    if (time_z && time_z[0]) {
        const op_ret r = __get_time_zone(time_z);
        if (r != OPRT_OK) PR_ERR("uni_set_time_zone error:%d zone:%s", r, time_z);
    }
    if (s_time_z && s_time_z[0]) gw_sum_zone_text_set(s_time_z);
}
