/*
 * INI files of the station (identity "/DeviceInfo/device.conf", the card
 * upgrade descriptor "UPGRADE.txt"): lines of at most 99 characters; a
 * section starts with "[name]"; inside it, "key = value" lines, and lines
 * beginning with '#' are comments. Leading white space is ignored.
 */
#ifndef COMMON_CONFIG_FILE_PARSE_H
#define COMMON_CONFIG_FILE_PARSE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CONFIG_LINE_MAX = 99, /* longer lines are skipped whole */
    CONFIG_KEY_MAX = 31,  /* longer keys never match */
};

/* Finds `key` in `section` of the INI text and copies its value, trimmed
 * on both sides (a value of white space only is kept as it is), into
 * `value` of `capacity` bytes. 0, or -1 when the section or key is not
 * there, or the value does not fit. Pure: no files. */
int ConfigParseValue(const char *text, size_t len, const char *section, const char *key, char *value,
                     size_t capacity);

/* The same for a file at a device path. */
int ConfigGetValue(const char *file, const char *section, const char *key, char *value, size_t capacity);

/* Copy `in` to `out` without leading (l_trim), trailing (r_trim) or both
 * (a_trim) white space; `out` holds at least strlen(in) + 1 bytes. Both must
 * be given and differ. Return `out`. */
char *l_trim(char *out, const char *in);
char *r_trim(char *out, const char *in);
char *a_trim(char *out, const char *in);

#ifdef __cplusplus
}
#endif

#endif /* COMMON_CONFIG_FILE_PARSE_H */
