/*
 * The application's data points (DPs) of the cloud: the entries of a
 * command or a query as the application sees them, and the report of one
 * value through the camera SDK (sdk_dp_report.cc, alone in its file so
 * that tests can stand in for it).
 */
#ifndef APP_SDK_DP_H
#define APP_SDK_DP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* DP value types. */
enum { DP_TYPE_BOOL = 0, DP_TYPE_VALUE = 1, DP_TYPE_STRING = 2, DP_TYPE_ENUM = 3, DP_TYPE_BITMAP = 4 };
/* The application's view of one DP entry of a command (the DP engine's
 * records are turned into these by the SDK glue): id, type and the value (a
 * number, or the text of string entries). */
typedef struct AppDpRec {
    uint8_t dpid;
    uint8_t type;
    uint32_t value;
    const char *text;
} AppDpRec;
/* A command: its entries. */
typedef struct AppDpCmd {
    uint32_t cnt;
    const AppDpRec *dps;
} AppDpCmd;
/* A query: the ids asked for. */
typedef struct AppDpQuery {
    uint32_t cnt;
    const uint8_t *dpid;
} AppDpQuery;

/* Forward to kova_ipc_dp_report with no sub-device and a count of 1: bool
 * and value DPs carry `value`, enum and string DPs `text`. 0 or the call's
 * negative result. */
int AppSdkDpReport(uint8_t dpid, uint32_t type, uint32_t value, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* APP_SDK_DP_H */
