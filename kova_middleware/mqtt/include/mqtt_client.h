/*
 * MQTT client: one MQTT 3.1 session per handle, kept alive by a task thread
 * that resolves, connects (TCP or TLS), logs in, subscribes, answers the
 * broker's keep-alive, delivers received PUBLISH payloads to one callback
 * and tracks QoS-1 acknowledgements; any failure leads back to a fresh
 * connection after a randomised, growing pause (at most 300 s), for ever.
 */
#ifndef KOVA_MQTT_CLIENT_H
#define KOVA_MQTT_CLIENT_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_MQTT_QOS1_TIMEOUT (-926)
#define MQTT_QOS1_SLOTS 8
#define MQTT_RECV_BUF 512
#define MQTT_PKT_MAX 16384
/* A QoS-1 time-out that never ends: the message is kept until its PUBACK
 * (sent again, marked as a duplicate, after each reconnection) or until the
 * handle is released. Once it went out, MQTT itself delivers it. When the
 * broker answers what went after it on the same connection (a later PUBACK,
 * a PINGRESP), its own PUBACK was lost: it is given up (-926). */
#define MQTT_QOS1_UNTIL_ACKED 0xFFFFFFFFu
/* As MQTT_QOS1_UNTIL_ACKED while the connection it went on lives; once a
 * new connection replaces that one before its PUBACK, it is not sent again
 * (what it carries may have aged): its completion says so with
 * OPRT_MQTT_CONN_REPLACED once the new connection is up, after what goes
 * again on it, and its publisher may publish it anew. */
#define MQTT_QOS1_THIS_CONNECTION 0xFFFFFFFEu
#define OPRT_MQTT_CONN_REPLACED (-961)

/* Payload of a PUBLISH on a subscribed topic, NUL-terminated (len without). */
typedef void (*mqtt_recv_cb)(const uint8_t *payload, uint32_t len);
typedef void (*mqtt_event_cb)(void);
/* The broker refused the log-in: how many times in a row. */
typedef void (*mqtt_deny_cb)(uint8_t deny_cnt);
/* Asked before each step: 0 pause as after a failure, -1 wait a second and
 * ask again, anything else go on. */
typedef int (*mqtt_permit_cb)(void);
/* QoS-1 completion: 0 acknowledged, -926 not acknowledged within the
 * time-out (which starts again when a reconnection sends it again; for
 * MQTT_QOS1_UNTIL_ACKED and MQTT_QOS1_THIS_CONNECTION only as said there)
 * or the handle was released; -961 as MQTT_QOS1_THIS_CONNECTION says. */
typedef void (*mqtt_pub_cb)(op_ret result, void *arg);

typedef struct {
    const char *topic;
    const char *client_id;
    const char *username;
    const char *password;
} mqtt_texts;

typedef struct mqtt_hand_s *mqtt_hand;

/* hosts: host names (or "host:port", whose port then replaces port). */
op_ret create_mqtt_hand(const char *const *hosts, uint8_t host_num, uint16_t port, int tls, const mqtt_texts *texts,
                        uint16_t keep_alive_s, mqtt_recv_cb recv, mqtt_hand *out);
op_ret mqtt_client_reg_cbs(mqtt_hand h, mqtt_event_cb conn, mqtt_event_cb disconn, mqtt_deny_cb deny,
                           mqtt_permit_cb permit, mqtt_event_cb pre_conn);
op_ret mqtt_client_set_auth(mqtt_hand h, const char *username, const char *password);
op_ret mqtt_client_start(mqtt_hand h, const char *thread_name);
int mqtt_get_online(mqtt_hand h);
/* QoS 0 or 1. -2 bad arguments or QoS 2 (nothing sent); -1 not sent (also
 * when 8 QoS-1 messages with a callback are pending: a message refused so
 * never reached the broker); 0 sent. A QoS-1
 * message with a callback that is not acknowledged is sent again, marked as
 * a duplicate, after each reconnection until its PUBACK or its time-out,
 * in the order the messages were first published. One not acknowledged
 * within 3 s makes the client ping the broker; no answer within 5 s
 * closes the connection, and the client connects again. A packet the
 * connection does not take within 5 s (a broker that stopped reading)
 * closes it too: that publish fails, and the client connects again. */
op_ret mqtt_publish_async(mqtt_hand h, const char *topic, uint8_t qos, const uint8_t *data, uint32_t len,
                          uint32_t timeout_s, mqtt_pub_cb cb, void *arg);
void mq_disconnect(mqtt_hand h);
int mqtt_get_socket_fd(mqtt_hand h);
op_ret mqtt_book_wakeup_topic(mqtt_hand h, const char *topic);
op_ret mqtt_book_additional_topic(mqtt_hand h, const char *topic);
op_ret mqtt_add_topic_without_subcribe(mqtt_hand h, const char *topic);
/* Stops the task (waiting for it) and releases everything. */
void release_mqtt_hand(mqtt_hand h);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_MQTT_CLIENT_H */
