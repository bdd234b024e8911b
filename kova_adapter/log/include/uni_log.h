/* The SDK's process-wide levelled logger: one preallocated line buffer,
 * a time-stamped prefix, named output sinks. */
#ifndef KOVA_UNI_LOG_H
#define KOVA_UNI_LOG_H

#include <stdint.h>
#include <stdio.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LOG_LEVEL_ERR = 0,
    LOG_LEVEL_WARN = 1,
    LOG_LEVEL_NOTICE = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_DEBUG = 4,
    LOG_LEVEL_TRACE = 5,
} uni_log_level;

#define OPRT_LOG_MODULE_NOT_FOUND (-114)
#define OPRT_LOG_FILTERED (-1002)
#define OPRT_LOG_FORMAT_ERR (-1003)

/* Sink names the levelled print knows. */
#define DEF_OUTPUT_NAME "def_output"
#define USR_OUTPUT_NAME "usr_output"
/* Module text of lines that no module entry applies to. */
#define DEF_LOG_MODULE_NAME "KOVA"

typedef void (*log_output_fn)(const char *line);
typedef void (*log_usr_output_fn)(const char *line, FILE *stream);

op_ret uni_log_init(uint32_t level, uint32_t buf_len, log_output_fn def_output);
op_ret uni_log_add_output(const char *name, log_output_fn fn);
op_ret uni_log_add_usr_output(log_usr_output_fn fn);
void uni_log_del_output(const char *name);
op_ret uni_log_set_level(uint32_t level);
op_ret uni_log_get_level(uint32_t *level);
op_ret uni_log_set_file(FILE *stream);
op_ret uni_log_set_ms_flag(uint32_t flag);
op_ret uni_log_add_module(const char *name, uint32_t level);
op_ret uni_log_set_module_level(const char *name, uint32_t level);
op_ret uni_log_get_module_level(const char *name, uint32_t *level);
op_ret uni_log_del_module(const char *name);
/* Sinks run on the caller's thread with the logger locked. A print made from
 * inside a sink (for instance a sink whose transport logs its own failure)
 * returns -1002 at once and prints nothing, rather than deadlocking. */
op_ret uni_log_print(const char *module, uint32_t level, const char *file, int line, const char *func,
                     const char *fmt, ...) __attribute__((format(printf, 6, 7)));
op_ret uni_log_print_raw(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void uni_log_release(void);
void uni_log_output(const char *line);
void uni_usr_log_output(const char *line, FILE *stream);

/* Every SDK component logs with a null module name, so lines carry "KOVA". */
#define PR_ERR(fmt, ...) uni_log_print(NULL, LOG_LEVEL_ERR, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_WARN(fmt, ...) uni_log_print(NULL, LOG_LEVEL_WARN, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_NOTICE(fmt, ...) uni_log_print(NULL, LOG_LEVEL_NOTICE, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_INFO(fmt, ...) uni_log_print(NULL, LOG_LEVEL_INFO, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_DEBUG(fmt, ...) uni_log_print(NULL, LOG_LEVEL_DEBUG, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_TRACE(fmt, ...) uni_log_print(NULL, LOG_LEVEL_TRACE, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
