/* Small additions beside the JSON library. */
#ifndef KOVA_CODEC_JSON_H
#define KOVA_CODEC_JSON_H

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Frees a text printed by the JSON library; nothing for null. */
void cJSON_FreeText(char *text);
int cJSON_ItemIsNumber(const cJSON *item);
int cJSON_ItemIsString(const cJSON *item);
int cJSON_ItemIsArray(const cJSON *item);
int cJSON_ItemIsObject(const cJSON *item);
/* The library's member lookup (names compared ignoring case). */
cJSON *cJSON_FindObjectItem(const cJSON *object, const char *name);
/* A JSON number as a whole number within [min, max], checked before any
 * conversion: 0 with *out set, or -1 (nothing written) for an item that is
 * absent, not a number, not whole or out of the range. A number from outside
 * becomes an integer only through here. */
int cJSON_GetWholeNumber(const cJSON *item, long long min, long long max, long long *out);

#ifdef __cplusplus
}
#endif

#endif
