/*
 * The skills report: each media component enables its capability with a
 * value when it starts; once start-up is done the application uploads them
 * all as one escaped JSON text (it travels inside another JSON string), so
 * the cloud and the phone app know what the station can do.
 */
#ifndef KOVA_IPC_SKILL_H
#define KOVA_IPC_SKILL_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Skill kinds: the value is a u32 (0 = not enabled), except the extra text. */
#define IPC_SKILL_CLOUD_STORAGE 0    /* "cloudStorage" */
#define IPC_SKILL_WEBRTC 1           /* "webrtc" */
#define IPC_SKILL_LOW_POWER 2        /* "lowPower" */
#define IPC_SKILL_AI_DETECT 3        /* "aiDetect" */
#define IPC_SKILL_LOCAL_STORAGE 4    /* "localStorage" */
#define IPC_SKILL_CLOUD_GW 5         /* "cloudGW" */
#define IPC_SKILL_EXTRA 6            /* JSON members appended as they are */
#define IPC_SKILL_DOORBELL_STORAGE 7 /* "doorbellStorage" */
#define IPC_SKILL_P2P 8              /* "p2p" */
#define IPC_SKILL_PX 9               /* "px" */
#define IPC_SKILL_KIND_NUM 10

/* Longest extra text, characters. */
#define IPC_SKILL_EXTRA_MAX 512
/* Size of the report's text buffer; a report reaching it is refused. */
#define IPC_SKILL_BUF_SIZE 1024

/* Stores the u32 value points to (the extra kind: the text; one longer
 * than IPC_SKILL_EXTRA_MAX characters makes the upload fail). An unknown
 * kind or a null value is logged. Always 0. */
op_ret kova_ipc_skill_enable(int kind, const void *value);
/* Builds the report and uploads it. 0, -2 when it does not fit (nothing is
 * sent), or the upload's error. */
op_ret kova_ipc_upload_skills(void);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_IPC_SKILL_H */
