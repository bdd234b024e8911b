/*
 * The application's printed log forms: each line carries the function name
 * and, on a terminal, a colour that tells its kind.
 */
#ifndef APP_LOG_H
#define APP_LOG_H

#include <stdio.h>

/* One line: the colour (on a terminal only), "[name] ", the text, the
 * colour reset. */
#define APP_LINE(colour, name, fmt, ...) \
    printf("%s[%s] " fmt "\n%s", AppLogColour(colour), name, ##__VA_ARGS__, AppLogColour("\033[0m"))

/* Errors. */
#define APP_ERR(fmt, ...) APP_LINE("\033[31m", __func__, fmt, ##__VA_ARGS__)
/* Thread starts. */
#define APP_THREAD(fmt, ...) APP_LINE("\033[32m", __func__, fmt, ##__VA_ARGS__)
/* Information. */
#define APP_INFO(fmt, ...) APP_LINE("\033[34m", __func__, fmt, ##__VA_ARGS__)
/* SD-card events. */
#define APP_SD(fmt, ...) APP_LINE("\033[30m", __func__, fmt, ##__VA_ARGS__)

/* The same forms with the function name given, for lines that name a step
 * other than the function printing them. */
#define APP_ERR_AS(name, fmt, ...) APP_LINE("\033[31m", name, fmt, ##__VA_ARGS__)
#define APP_INFO_AS(name, fmt, ...) APP_LINE("\033[34m", name, fmt, ##__VA_ARGS__)

#ifdef __cplusplus
extern "C" {
#endif

/* The colour escape when the output is a terminal; "" when it goes to a
 * file or a pipe, so a log file holds plain text. */
const char *AppLogColour(const char *escape);

/* Names the calling thread (at most 15 characters are kept) and prints its
 * kernel thread id in the thread-start form ("PID = %u"). */
void AppThreadStart(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* APP_LOG_H */
