/*
 * The start-up order of the station program and its integrity check.
 */
#ifndef APP_STARTUP_H
#define APP_STARTUP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Checks the installed files against "/customer/StationMD5" with
 * "md5sum -c". 0 when every listed file is confirmed intact, -1 otherwise:
 * no list, the tool cannot run, a "FAILED" line, or a listed file without
 * a verdict. */
int CheckApplicationMD5(void);

/* Runs start-up steps 1 to 14 in order. Returns 0, or -1 when the integrity
 * check failed after GPIO set-up (nothing else has been started then). */
int RunStartup(void);

#ifdef __cplusplus
}
#endif

#endif /* APP_STARTUP_H */
