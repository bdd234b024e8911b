// JSON type tests: the library's own tests, since its type codes are bit
// flags rather than small numbers.
#include "kova_p2p_misc.h"

#include <cjson/cJSON.h>

extern "C" {

int cJSON_ItemIsNumber(const cJSON *item) { return item && cJSON_IsNumber(item) ? 1 : 0; }
int cJSON_ItemIsString(const cJSON *item) { return item && cJSON_IsString(item) && item->valuestring ? 1 : 0; }
int cJSON_ItemIsObject(const cJSON *item) { return item && cJSON_IsObject(item) ? 1 : 0; }
int cJSON_ItemIsArray(const cJSON *item) { return item && cJSON_IsArray(item) ? 1 : 0; }
cJSON *cJSON_FindObjectItem(const cJSON *object, const char *name) {
    return object ? cJSON_GetObjectItem(object, name) : nullptr;
}

}  // extern "C"
