/* MQTT 3.1 ("MQIsdp", level 3): packet serialisers into the caller's
 * buffer, in-place parsers, and the client's broker record with the calls
 * that build a packet and hand it to the broker's send operation. */
#ifndef KOVA_MQTT_PACKET_H
#define KOVA_MQTT_PACKET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Packet types (high nibble of the first byte). */
#define MQ_PKT_CONNECT 1
#define MQ_PKT_CONNACK 2
#define MQ_PKT_PUBLISH 3
#define MQ_PKT_PUBACK 4
#define MQ_PKT_PUBREC 5
#define MQ_PKT_PUBREL 6
#define MQ_PKT_PUBCOMP 7
#define MQ_PKT_SUBSCRIBE 8
#define MQ_PKT_SUBACK 9
#define MQ_PKT_UNSUBSCRIBE 10
#define MQ_PKT_UNSUBACK 11
#define MQ_PKT_PINGREQ 12
#define MQ_PKT_PINGRESP 13
#define MQ_PKT_DISCONNECT 14

#define MQ_PKT_TYPE(p) ((uint8_t)((p)[0] >> 4))
/* Largest remaining length four length bytes can carry. */
#define MQ_PKT_MAX_REM_LEN 268435455u
/* Builders: an argument the packet cannot carry (null broker or send
 * operation, a packet id of 0 where one is needed, an over-long topic). */
#define MQ_PKT_ERR_PARAM (-7)
/* Serialisers: the caller's buffer is smaller than the packet. */
#define MQ_PKT_ERR_SPACE (-8)

/* Sends len bytes and returns the number of bytes sent. */
typedef int (*mq_send_fn)(void *socket_info, const uint8_t *buf, uint32_t len);

typedef struct {
    void *socket_info; /* null while not connected */
    mq_send_fn send;
    char client_id[50];
    char username[41];
    char password[17];
    uint8_t clean_session;
    uint16_t message_id; /* next packet identifier, never 0 */
    uint16_t alive;      /* keep alive, seconds */
} mq_broker;

/* Serialisers: each writes one whole packet into buf and returns its
 * length; with buf NULL it returns the length the packet needs and writes
 * nothing. MQ_PKT_ERR_PARAM for an argument the packet cannot carry (a
 * missing topic, a packet id of 0 where one is needed, an over-long topic
 * or packet), MQ_PKT_ERR_SPACE when cap is smaller than the packet (buf is
 * left as it was). Nothing is sent. */
int32_t mq_ser_connect(const mq_broker *broker, uint8_t *buf, uint32_t cap);
/* QoS above 2 is written as QoS 0, without a packet id. */
int32_t mq_ser_publish(const char *topic, const uint8_t *msg, uint32_t len, uint8_t retain, uint8_t qos,
                       uint16_t msg_id, uint8_t *buf, uint32_t cap);
int32_t mq_ser_puback(uint16_t msg_id, uint8_t *buf, uint32_t cap);
/* Every topic with requested QoS 0. */
int32_t mq_ser_subscribe(uint32_t count, const char *const *topics, uint16_t msg_id, uint8_t *buf, uint32_t cap);
int32_t mq_ser_unsubscribe(const char *topic, uint16_t msg_id, uint8_t *buf, uint32_t cap);
int32_t mq_ser_ping(uint8_t *buf, uint32_t cap);
int32_t mq_ser_disconnect(uint8_t *buf, uint32_t cap);

void mq_pkt_init(mq_broker *broker, const char *client_id);
void mq_pkt_set_auth(mq_broker *broker, const char *username, const char *password);
void mq_pkt_set_alive(mq_broker *broker, uint16_t alive);

/* The client's calls: each serialises its packet and hands it to the send
 * operation; 1 when the whole packet was sent. */
int mq_pkt_connect(mq_broker *broker);
/* A QoS above 2 is refused with MQ_PKT_ERR_PARAM. */
int mq_pkt_publish(mq_broker *broker, const char *topic, const uint8_t *msg, uint32_t len, uint8_t retain,
                   uint8_t qos, uint16_t msg_id);
int mq_pkt_puback(mq_broker *broker, uint16_t msg_id);
int mq_pkt_subscribe(mq_broker *broker, const char *topic, uint16_t *msg_id);
int mqtt_multi_topics_subscribe(mq_broker *broker, uint32_t count, const char *const *topics, uint16_t *msg_id);
int mq_pkt_unsubscribe(mq_broker *broker, const char *topic, uint16_t *msg_id);
int mq_pkt_ping(mq_broker *broker);
int mq_pkt_disconnect(mq_broker *broker);
/* QoS 1 or 2: the next packet id (1..65535, 0 is skipped after the wrap);
 * other QoS: 0. */
int mq_pkt_next_msg_id(mq_broker *broker, uint8_t qos, uint16_t *msg_id);

/* Checks the first packet of a received buffer: returns its total length
 * when it is complete and well formed, 0 when more bytes are needed, -1
 * when it is malformed (a fifth length byte, a length its type cannot have,
 * a PUBLISH topic or packet id beyond the packet). The accessors below
 * assume a packet that passed this check. */
int32_t mq_pkt_check(const uint8_t *buf, uint32_t len);
/* Number of remaining-length bytes (1..4), -1 when a fourth byte still
 * carries the continuation bit. */
int mq_pkt_rem_len_bytes(const uint8_t *packet);
/* The remaining length, -1 when its encoding is malformed. */
int32_t mq_pkt_rem_len(const uint8_t *packet);
uint16_t mq_pkt_msg_id(const uint8_t *packet);
uint16_t mq_pkt_topic_ptr(const uint8_t *packet, const uint8_t **topic);
uint16_t mq_pkt_topic(const uint8_t *packet, uint8_t *buf);
uint32_t mq_pkt_payload_ptr(const uint8_t *packet, const uint8_t **payload);
uint32_t mq_pkt_payload(const uint8_t *packet, uint8_t *buf);

#ifdef __cplusplus
}
#endif

#endif
