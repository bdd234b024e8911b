// Type tests go through the library's own predicates: its type field is a
// bit set, not the small numbers older releases used.
#include "codec_json.h"

extern "C" void cJSON_FreeText(char *text) {
    if (text != nullptr) cJSON_free(text);
}
extern "C" int cJSON_ItemIsNumber(const cJSON *item) { return item != nullptr && cJSON_IsNumber(item); }
extern "C" int cJSON_ItemIsString(const cJSON *item) { return item != nullptr && cJSON_IsString(item); }
extern "C" int cJSON_ItemIsArray(const cJSON *item) { return item != nullptr && cJSON_IsArray(item); }
extern "C" int cJSON_ItemIsObject(const cJSON *item) { return item != nullptr && cJSON_IsObject(item); }
extern "C" cJSON *cJSON_FindObjectItem(const cJSON *object, const char *name) {
    return cJSON_GetObjectItem(object, name);
}
