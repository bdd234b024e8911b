/*
 * Cloud storage: while the owner has a storage order, main video (ring
 * channel 0) and audio (channel 9) are cut into slices of a few seconds, key
 * frames and audio encrypted under the cloud's media key, and every slice is
 * uploaded with one PUT ("media/av"). Slices form groups, announced to the
 * cloud when they start and stop. The cloud chooses what is stored through
 * the order's store mode ("alltime", "event", anything else: nothing) and
 * changes it over MQTT protocol 300; events come from the cloud (protocol
 * 307) or from the calls below.
 *
 * All calls return op_ret values; see each call for its codes.
 */
#ifndef KOVA_CLOUD_STORAGE_PUBLIC_H
#define KOVA_CLOUD_STORAGE_PUBLIC_H

#include <stdint.h>

#include "kova/media_types.h"
#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the component. */
#define OPRT_CS_DISABLED (-2000)      /* paused, or storage off */
#define OPRT_CS_NEW_KEY (-2001)       /* the cloud handed out a new media key */
#define OPRT_CS_ORDER_EXPIRED (-2002) /* the order is gone */
#define OPRT_CS_STORAGE_OFF (-2004)   /* the configuration switched storage off */
#define OPRT_CS_REMOTE_FAILED (-2006) /* the cloud's own failure */
#define OPRT_CS_FRAME_REFUSED (-2015) /* a slice or group was just closed: offer the frame again */
#define OPRT_CS_BUFFER_FULL (-112)
#define OPRT_CS_UPLOAD_FAILED (-5)
#define OPRT_CS_THREAD_ATTR (-302)

/* Storage types. */
#define CS_STORAGE_CONTINUOUS 0
#define CS_STORAGE_EVENT 1
#define CS_STORAGE_NONE 2

/* Events. */
#define CS_EVENT_MAX 6
#define CS_EVENT_TYPE_NONE 23
#define CS_EVENT_TYPE_IOT 2 /* triggered by the cloud */
#define CS_EVENT_PIC_MAX 102400u
#define CS_TRIGGER_DURATION_MAX 1800

/* Event status. */
#define CS_EVENT_FREE 0
#define CS_EVENT_STARTED 1
#define CS_EVENT_WAITING 2

/* The application's motion picture: fills buf (capacity *size) with a JPEG
 * and sets *size to its length; 0 on success. Installed at start-up. */
typedef int (*kova_ipc_motion_snapshot_cb)(uint8_t *buf, uint32_t *size);
void kova_ipc_cloud_storage_set_snapshot_cb(kova_ipc_motion_snapshot_cb cb);

/* Starts the component once the device is online: 0; -2 null argument or a
 * main bit rate above 2048 kbit/s; -1 already initialised or no thread; -3
 * no memory; -302 thread attributes. */
op_ret kova_ipc_cloud_storage_init(const StreamMediaInfo *media, const CloudStorageCryptoCbs *cbs);
/* Stops: the open group is closed, what is queued for the cloud is sent for
 * at most 5 s, and a call still waiting for the cloud after that is cut. */
op_ret kova_ipc_cloud_storage_uninit(void);
op_ret kova_ipc_cloud_storage_pause(void);
op_ret kova_ipc_cloud_storage_resume(void);
/* -2 negative or not below the ring buffer's seconds minus 2; -1 not
 * initialised or no channel 0. */
op_ret kova_ipc_cloud_storage_set_pre_record_time(int seconds);

/* Events: see the header comment of each. Ids are positive; -1 refuses. */
/* Adds an event with a picture (1..102400 bytes, type 0..22); the duration
 * is cut to the order's event limit. The event id, or -1. */
int kova_ipc_cloud_storage_event_add(const uint8_t *pic, uint32_t size, uint32_t type, uint32_t duration_s);
/* Starts an event of type 0 (motion) or 1 (doorbell) now. */
op_ret kova_ipc_cloud_storage_event_start(const uint8_t *pic, uint32_t size, uint32_t type);
/* Ends the open motion and doorbell events and waits (about 30 s at most)
 * until the upload thread has freed them. */
op_ret kova_ipc_cloud_storage_event_stop(void);
op_ret kova_ipc_cloud_storage_event_delete(int event_id);
/* Reports an open event at once with the given type. */
op_ret kova_ipc_cloud_storage_event_notify(int event_id, uint32_t type);
op_ret kova_ipc_cloud_storage_set_event_type(int event_id, uint32_t type);
/* 1 while slices are being made from the ring buffer or are about to be:
 * running and not paused, and continuous storage or an event added and not
 * yet ended; else 0. */
int kova_ipc_cloud_storage_recording(void);
/* The status of the first event of the type; 3 when not initialised. */
int kova_ipc_cloud_storage_get_event_status(uint32_t type);
/* 3 for id -1. */
int kova_ipc_cloud_storage_get_event_status_by_id(int event_id);

#ifdef __cplusplus
}
#endif

#endif
