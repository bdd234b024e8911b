// What the notification module needs of the layers below: the detection
// storage configuration and its CA, one PUT per object, picture encryption,
// raw data points and the MQTT doorbell announcement. The real table calls
// object storage, the DP engine and the MQTT layer; tests install their own.
#ifndef KOVA_NOTIFY_BACKEND_H
#define KOVA_NOTIFY_BACKEND_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the module reads of the detection storage configuration. */
typedef struct {
    char provider[128];
    char ak[128];
    char sk[128];
    char bucket[128];
    char endpoint[128];
    char region[128];
    char object_key[256]; /* "<detect path>/<name>" of the object uploaded last */
    char token[2048];
    uint32_t msg_type; /* bit 0 pictures, bit 1 audio, bit 2 video */
} notify_storage;

/* CA type of the notification storage host. */
#define NOTIFY_CA_TYPE 2

/* The outcome of an announcement that went out: 0 once the broker
 * acknowledged it, -926 once it answered what went after it (it has the
 * announcement, its acknowledgement was lost) or the MQTT session was
 * released. Called once, on a thread of the layer below. */
typedef void (*notify_bell_done)(op_ret result, void *arg);

typedef struct {
    /* Reads the detection configuration into st. */
    op_ret (*get_config)(notify_storage *st);
    op_ret (*require_ca)(const char *host, uint32_t ca_type);
    /* One PUT to the detection path; sets st->object_key to the object's
     * path and name (also when the PUT fails). */
    op_ret (*put)(notify_storage *st, const char *name, const char *content_type, const uint8_t *data,
                  uint32_t size);
    /* The encrypted picture format under the given 16-character key; *out
     * is released with free(). */
    op_ret (*encrypt)(const uint8_t *pic, uint32_t size, uint8_t **out, uint32_t *out_len, const char *key);
    /* Raw DP; time_text null for none. */
    op_ret (*raw_dp)(uint8_t dp_id, const uint8_t *data, uint32_t len, uint32_t timeout_s, const char *time_text);
    /* MQTT protocol 43: OPRT_OK once the broker acknowledged it;
     * NOTIFY_BELL_SENT when it went out and no acknowledgement came within
     * the wait (MQTT sends it again after a reconnection until its PUBACK:
     * it must not be published again); an error when it never went out.
     * done (may be null) hears the outcome once when it went out (OPRT_OK
     * or NOTIFY_BELL_SENT), maybe before the call returns; never otherwise. */
    op_ret (*door_bell)(const char *etype, uint32_t time, const char *suffix, notify_bell_done done, void *arg);
    /* 1 while the broker connection is up, 0 while it is not; null when
     * that cannot be told (held notifications then go on their timer). */
    int (*online)(void);
    /* MQTT protocol 43 without waiting for the acknowledgement: OPRT_OK once
     * it went out (MQTT keeps it until its PUBACK, as for door_bell), an
     * error when it never went out. Null: door_bell is used. done as for
     * door_bell. */
    op_ret (*door_bell_send)(const char *etype, uint32_t time, const char *suffix, notify_bell_done done, void *arg);
    /* One signed request to the cloud's API whose answer carries its time
     * (which sets the clock), whatever configuration is held: OPRT_OK once
     * answered. It touches nothing the senders share, so it runs outside
     * their lock. Null: get_config into a configuration of its own. */
    op_ret (*ask_time)(void);
    /* A raw DP published once, kept by MQTT until the broker's PUBACK on
     * the connection it went on (-961 when that connection ended first: the
     * caller may publish it anew, freshly made, on the next one); waits
     * at most wait_s for the acknowledgement (0: not at all). OPRT_OK once
     * acknowledged, NOTIFY_BELL_SENT when it went out and is not
     * acknowledged yet, an error when it never went out. done (may be
     * null) hears the outcome once, as for door_bell, only when it went
     * out. Null: raw_dp is used (its time-out then counts as not sent). */
    op_ret (*raw_dp_send)(uint8_t dp_id, const uint8_t *data, uint32_t len, const char *time_text, uint32_t wait_s,
                          notify_bell_done done, void *arg);
} notify_backend;

/* door_bell, raw_dp_send: out on the connection, not acknowledged yet. */
#define NOTIFY_BELL_SENT 1

const notify_backend *notify_real_backend(void);

#ifdef __cplusplus
}
#endif

#endif
