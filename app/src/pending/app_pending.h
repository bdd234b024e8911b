/*
 * Calls the station program makes into parts of the application and of the
 * camera services that are not built yet. Each lives in a small file of its
 * own group here; until its real implementation replaces it, it prints in
 * the error form that it is not there yet and reports failure (or does
 * nothing, where doing nothing is the truth: there is nothing queued to
 * flush, no version known yet). None of them pretends to succeed.
 */
#ifndef APP_PENDING_H
#define APP_PENDING_H

#include "app_indoor_frame.h"
#include "app_network.h" /* network bring-up is built; callers found it here */
#include "app_record.h"  /* and MP4 recording, the recording index and playback */
#include "app_sd_card.h" /* so is the SD card */
#include "app_audio.h"   /* and the audio */
#include "kova/media_types.h"
#include "kova_ipc_p2p.h"         /* the P2P session server is built */
#include "kova_ipc_video_msg.h"   /* and the video messages */
#include "kova_stream_storage.h"  /* and SD stream storage */
#include "media_feed.h"           /* and cloud storage (InitCloudStorage) */
#include "app_sdk.h"     /* the SDK start thread and callbacks are built */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif


/* ---- Cloud time of the camera services (app_sdk_time.cc) ---- */
/* Forward to kova_ipc_get_service_time_force (UTC posix seconds, zone offset
 * in seconds) and kova_ipc_check_in_dls (1 inside a daylight-saving
 * interval). 0 or the call's negative result. */
int AppSdkGetServiceTime(uint32_t *utc, int32_t *zone);
int AppSdkCheckInDls(uint32_t utc, uint32_t *in_dls);

/* ---- Data points of the cloud (sdk/sdk_dp_report.cc) ---- */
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

/* ---- SD stream storage (sdk/app_sdk_storage.cc) ---- */
/* Forward to kova_ipc_ss_set_write_mode (0 none, 1 events, 2 continuous)
 * and kova_ipc_ss_pb_stop_all (app_sdk_storage.cc). 0 or the call's
 * negative result. */
int AppSsSetWriteMode(int mode);
int AppSsPbStopAll(void);

#ifdef __cplusplus
}
#endif

#endif /* APP_PENDING_H */
