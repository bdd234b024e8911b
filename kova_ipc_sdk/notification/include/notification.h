/*
 * The notification module: puts an event's picture or media file into the
 * cloud's object storage (the detection path of its own storage
 * configuration, refreshed after 600 s) and tells the cloud about it with a
 * raw data point. Pictures are encrypted under a fresh 16-character key
 * that travels in the message; the doorbell picture is stored plain and its
 * download address (valid 60 s, presigned for the provider: S3 Signature
 * Version 4 query, OSS signature, Azure SAS) is the DP value.
 *
 * The module has no lock of its own: callers hold the notification lock from
 * the allocation of an upload message to its release, so the object named
 * by a message or an address is the one just uploaded.
 */
#ifndef KOVA_NOTIFICATION_H
#define KOVA_NOTIFICATION_H

#include <stdint.h>

#include "kova/op_ret.h"
#include "log_seq.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Data points of the notifications. */
#define NOTIFY_DP_MOTION 115
#define NOTIFY_DP_DOORBELL 154
#define NOTIFY_DP_GENERIC 185
/* Time-out of every notification DP, seconds. */
#define NOTIFY_DP_TIMEOUT_S 5

/* Results of the uploads. */
#define OPRT_NOTIFY_CONTENT_UNSUPPORTED (-4)
#define OPRT_NOTIFY_INIT_FAILED (-1100)
#define OPRT_NOTIFY_PUT_FAILED (-1102)
#define OPRT_NOTIFY_PACK_FAILED (-1103)

#define NOTIFY_BUCKET_LEN 64
#define NOTIFY_FILE_KEY_LEN 33
#define NOTIFY_FILE_PATH_LEN 256

typedef struct {
    char key[NOTIFY_FILE_KEY_LEN];   /* the object's AES key, empty when plain */
    char path[NOTIFY_FILE_PATH_LEN]; /* path and name in the bucket */
} NotificationUploadFile;

/* The objects a notification lists; allocated for a number of files by
 * notification_message_malloc and freed with notification_message_free. */
typedef struct {
    int32_t count;    /* files packed so far */
    int32_t capacity; /* files it was allocated for */
    char bucket[NOTIFY_BUCKET_LEN];
    NotificationUploadFile *file; /* capacity entries, same allocation */
} NotificationUploadMsg;

/* Creates the "notify" log sequence once; *handle (may be null) gets it. */
op_ret notify_log_seq_init(log_seq **handle);
/* The sequence's error callback: the rendered sequence goes to the online
 * log service. */
void log_notify_err_log_seq_cb(log_seq *ls, uint32_t err_time, uint8_t repeat);

/* Size in bytes of the zeroed message, or 0 (no memory, count 0). */
uint32_t notification_message_malloc(int32_t count, NotificationUploadMsg **msg);
op_ret notification_message_free(NotificationUploadMsg *msg);

/* One picture ("jpeg"/"png") named "<time>.<suffix>" when stored plain (the
 * doorbell's, named so by its ring), "<time>_<8 random hex>.<suffix>" when
 * encrypted under a fresh key (encrypt set), then listed in msg. 0, -2, -1100, -1102,
 * -1103 or the encryption error. */
op_ret notification_content_upload_from_buffer(uint32_t time, const char *suffix, const uint8_t *data,
                                               uint32_t size, int encrypt, NotificationUploadMsg *msg);
/* One file of any kind: pictures as above (always encrypted); "media" and
 * "pcm" arrive encrypted and are listed with the caller's 16-character key.
 * -4 for a kind the cloud does not accept or an unknown suffix. */
op_ret notification_content_upload_from_buffer_generic(uint32_t time, const char *suffix, const uint8_t *data,
                                                       uint32_t size, const char *key,
                                                       NotificationUploadMsg *msg);
/* {"v":"3.0","bucket":..,"files":[[path,key],..]} as a raw DP (time 0: no
 * time stamp). -1 no message, -2 no files, -3 no memory, or the send error. */
op_ret notification_message_upload_with_time(uint8_t dp_id, const NotificationUploadMsg *msg, uint32_t timeout_s,
                                             uint32_t time);
op_ret notification_message_upload(uint8_t dp_id, const NotificationUploadMsg *msg, uint32_t timeout_s);
/* The generic text: bucket, the extra JSON members (may be null), cmd,
 * type, with and the files; -2 also when the extra fragment does not make
 * a JSON object. */
op_ret notification_message_upload_generic(uint8_t dp_id, const NotificationUploadMsg *msg, uint32_t timeout_s,
                                           const char *cmd, const char *with, const char *type,
                                           const char *extra);
/* The presigned download address (60 s) of the object uploaded last, as a
 * raw DP. msg is not read. 0, -3 or the send error. */
op_ret notification_snapshot_message_upload(uint8_t dp_id, const NotificationUploadMsg *msg, uint32_t timeout_s);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_NOTIFICATION_H */
