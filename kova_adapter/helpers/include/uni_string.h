/* Small string helpers of the SDK. */
#ifndef KOVA_UNI_STRING_H
#define KOVA_UNI_STRING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int uni_strncasecmp(const char *a, const char *b, size_t n);
int uni_strcmp(const char *a, const char *b);
uint8_t uni_hex_char_value(char c);
/* Writes 2 x len upper-case hex characters and a NUL to out. */
void uni_hex2str(char *out, const uint8_t *bytes, uint32_t len);
int uni_strrchr_pos(const char *text, int distance, char c);
char *uni_strdup(const char *text);
int uni_is_ipv4_str(const char *text);

#ifdef __cplusplus
}
#endif

#endif
