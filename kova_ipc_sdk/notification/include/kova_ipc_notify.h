/*
 * Event notification calls of the camera SDK: motion, doorbell presses and
 * named events become a picture (or media file) in the cloud's object
 * storage plus a raw data point naming it (115 motion, 154 the doorbell
 * picture's download address, 185 generic); a doorbell press is also
 * announced at once over MQTT (protocol 43).
 *
 * All calls are serialised by one process-wide lock held from the
 * allocation of the upload message to its release, network uploads and
 * retries included: a slow motion upload delays a doorbell picture (never
 * its MQTT announcement, which goes first).
 */
#ifndef KOVA_IPC_NOTIFY_H
#define KOVA_IPC_NOTIFY_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest motion picture, bytes (150 KB). */
#define NOTIFY_MOTION_PIC_MAX 153600u
/* Notification names: indices into NotificationName. */
#define NOTIFICATION_NAME_NUM 23
#define NOTIFICATION_NAME_LEN 32
/* Units of one message: a picture, or a media file with its picture. */
#define NOTIFICATION_UNIT_MAX 2

/* Content types of a unit. */
#define NOTIFICATION_CONTENT_MEDIA 0
#define NOTIFICATION_CONTENT_JPEG 1
#define NOTIFICATION_CONTENT_PNG 2
#define NOTIFICATION_CONTENT_PCM 3

/* 0 "ipc_motion", 1 "ipc_doorbell", ... 5 "ipc_leave_msg", ... 16 empty,
 * ... 22 "ipc_io_alarm_2". */
extern const char NotificationName[NOTIFICATION_NAME_NUM][NOTIFICATION_NAME_LEN];

typedef struct {
    const uint8_t *data;
    uint32_t size;
    /* Empty for pictures; for encrypted media the 16-character key of its
     * encryption, listed beside the object in the message. */
    char key[20];
    uint32_t type; /* NOTIFICATION_CONTENT_* */
} NotificationUnit;

/* One picture or media notification request (in memory only). */
typedef struct {
    uint32_t unit_count; /* 1, or 2 for a video message with its picture */
    uint32_t name;       /* index into NotificationName */
    const char *extra;   /* JSON members inserted into the message, or null */
    char type[16];       /* "image" (or "audio") */
    char with[16];       /* "resources" */
    NotificationUnit unit[NOTIFICATION_UNIT_MAX];
} NotificationMessage;

/* Padding keys: 0 "power", 1 "temperature"; other indices are skipped. */
typedef struct {
    uint32_t key;
    char value[16]; /* need not be terminated */
} NotificationPaddingEntry;

typedef struct {
    uint32_t count;
    const NotificationPaddingEntry *entry;
} NotificationPadding;

/* Motion picture (content type 1 jpeg or 2 png, at most 153600 bytes):
 * uploaded encrypted under a fresh key and named by DP 115; two attempts.
 * Calls less than 60 s after the previous call (refused ones count too) are
 * refused with -1. 0, -1, -2 or the last upload error. */
op_ret kova_ipc_notify_motion_detect(const uint8_t *data, uint32_t size, uint32_t type);
/* A doorbell press: announced over MQTT 43 first (published once: an
 * announcement that went out is delivered by MQTT, sent again after a
 * reconnection until the broker acknowledges it; 0 only once it did within
 * 5 s); kind 0 then uploads the picture unencrypted (three attempts) and
 * sends its 60-s download address as DP 154; kind 1 (no picture) ends after
 * the announcement. The address too is published once on a connection: one
 * that went out is MQTT's to deliver while that connection lives; it is
 * signed and published anew on the next connection when that one ended
 * before the acknowledgement, and when it never went out (0 only once it
 * was acknowledged within 5 s). A kind-0 press without a
 * picture is announced and then
 * refused (-2). What did not go, a picture not stored yet included, is held
 * (four at most: the oldest that is not a ring gives way; a ring is never
 * dropped for a later press, one beyond four is held in memory only) and sent, with the press's own
 * time, as soon as the broker connection is back. */
op_ret kova_ipc_notify_door_bell_press_generic(uint32_t kind, const uint8_t *data, uint32_t size, uint32_t type);
/* The same for a press made at the given time (UTC; 0: now): the ring and
 * its picture carry that time. */
op_ret kova_ipc_notify_door_bell_press_at(uint32_t kind, const uint8_t *data, uint32_t size, uint32_t type,
                                          uint32_t pressed);
/* The same, returning once the ring went (or was held): the picture is
 * stored and its address sent by a worker of its own once the ring went,
 * tried again at least every 10 s until it goes, so that a slow object
 * storage never holds the next press's ring, nor a held one. The ring is
 * sent without waiting for its acknowledgement (MQTT delivers it), so that
 * a broker that does not acknowledge never holds the next press. 0 once it
 * went out. Rings go in the order of the calls: one held for the link goes
 * before any later. */
op_ret kova_ipc_notify_door_bell_ring_at(uint32_t kind, const uint8_t *data, uint32_t size, uint32_t type,
                                         uint32_t pressed);
/* A kind-0 ring without a picture through kova_ipc_notify_door_bell_ring_at
 * is announced with its file name and its picture follows through this:
 * the picture of the press of the given time (UTC, not 0, as given to the
 * ring). A ring still held for the link takes it with it (and its record
 * kept for a restart too); else it is stored under the name the ring
 * carried (its time moved by a clock set while it was held) and its
 * address sent by the held queue's worker. 0 once it is queued, -2 for
 * bad input. */
op_ret kova_ipc_notify_door_bell_picture_at(const uint8_t *data, uint32_t size, uint32_t type, uint32_t pressed);
/* Keeps every ring not out yet (held through an outage), with its time and
 * picture, in the folder (a board path, made when missing; null or empty:
 * none is kept), so that it rings once after a restart, late but with its
 * own press time; its record is removed once it rang or was given up. The
 * records found there now (four at most, the newest; a damaged one is
 * dropped with a log line) are held again and ring as soon as the link
 * takes them. Called at start-up, before the first press. */
void kova_ipc_notify_keep_rings(const char *dir);
/* Before a restart: waits at most wait_ms (on the monotonic clock) until
 * nothing of a press is left in memory only or kept on storage for a ring
 * the broker may already have: held rings, pictures and addresses went
 * out, and the broker acknowledged every ring and address that went out
 * (their records removed). Held notifications go at once, not after their
 * retry pause. Ends at once while the broker connection is down (what is
 * kept on storage rings after the restart). 1 once settled, 0 otherwise. */
int kova_ipc_notify_settle(uint32_t wait_ms);
/* Uploads every unit (three attempts each) and sends DP 185 unless the last
 * unit failed. -2 for a unit count other than 1 or 2, a name above 22 or a
 * content type above 3; -1 when throttled (name 0 only). */
op_ret kova_ipc_notify_generic(const NotificationMessage *msg);
/* One unit with type "image" and with "resources" through
 * kova_ipc_notify_generic; its result, or -2/-3 for refused input. */
op_ret kova_ipc_notify_with_event(const uint8_t *data, uint32_t size, uint32_t type, uint32_t name);
/* kova_ipc_notify_generic with a "padding":{...} member added to the extra
 * fragment (the message is given back unchanged). -2 for a null message. */
op_ret kova_ipc_notify_with_padding(NotificationMessage *msg, const NotificationPadding *padding);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_IPC_NOTIFY_H */
