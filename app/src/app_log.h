/*
 * The application's printed log forms: each line carries the function name
 * in a colour that tells its kind, and ends by restoring the colour.
 */
#ifndef APP_LOG_H
#define APP_LOG_H

#include <stdio.h>

/* Errors. */
#define APP_ERR(fmt, ...) printf("\033[31m[%s] " fmt "\n\033[0m", __func__, ##__VA_ARGS__)
/* Thread starts. */
#define APP_THREAD(fmt, ...) printf("\033[32m[%s] " fmt "\n\033[0m", __func__, ##__VA_ARGS__)
/* Information. */
#define APP_INFO(fmt, ...) printf("\033[34m[%s] " fmt "\n\033[0m", __func__, ##__VA_ARGS__)
/* SD-card events. */
#define APP_SD(fmt, ...) printf("\033[30m[%s] " fmt "\n\033[0m", __func__, ##__VA_ARGS__)

/* The same forms with the function name given, for lines that name a step
 * other than the function printing them. */
#define APP_ERR_AS(name, fmt, ...) printf("\033[31m[%s] " fmt "\n\033[0m", name, ##__VA_ARGS__)
#define APP_INFO_AS(name, fmt, ...) printf("\033[34m[%s] " fmt "\n\033[0m", name, ##__VA_ARGS__)

#ifdef __cplusplus
extern "C" {
#endif

/* Names the calling thread (at most 15 characters are kept) and prints its
 * kernel thread id in the thread-start form ("PID = %u"). */
void AppThreadStart(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* APP_LOG_H */
