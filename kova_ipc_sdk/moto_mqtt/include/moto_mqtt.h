/*
 * The module bus: camera components that talk to cloud-side services over
 * MQTT share one route. An incoming module message (protocol 312) goes to
 * the component whose module name equals the message's msg.mode; replies
 * are published on "/av/moto/<module id>/d/<device id>".
 *
 * Two module slots; slots are only ever added. Registration and topic
 * booking are serialised; dispatch runs on the MQTT client's thread.
 */
#ifndef KOVA_MOTO_MQTT_H
#define KOVA_MOTO_MQTT_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

#define MOTO_MODULE_NUM 2
#define MOTO_NAME_LEN 16   /* a module name has at most 15 characters */
#define MOTO_ID_MAX_LEN 16 /* a reply's module id has at most 16 characters */
#define MOTO_DEV_TOPIC_PREFIX "/av/d/"
#define MOTO_PUB_TOPIC_PREFIX "/av/moto/"

/* Gets the whole module message (the protocol's "data" object, with its
 * "msg"), valid during the call only. */
typedef void (*MotoModuleMsgCb)(struct cJSON *message);

/* The bus's operation table, in this order. */
typedef struct {
    op_ret (*init)(void);               /* does nothing, 0 */
    op_ret (*book_topic_force)(void);   /* MotoMqttBookTopicForce */
    op_ret (*publish_msg)(const char *moto_id, uint32_t protocol, const char *json); /* MotoPublishMqttMsg */
    op_ret (*module_regist)(const char *name, MotoModuleMsgCb cb);                   /* MotoModuleRegist */
} MotoMqttInstance;

/* The bus; the first call also installs MotoMqttMessage as the handler of
 * module messages. */
MotoMqttInstance *GetMotoInstance(void);

/* 0 (also for a name already registered); -2 for a null, empty or too
 * long name or a null callback; -1 when both slots hold other names. */
op_ret MotoModuleRegist(const char *name, MotoModuleMsgCb cb);
/* Subscribes "/av/d/<device id>" once. 0, -1 with no device id, or the
 * subscription's error. */
op_ret MotoMqttBookTopicForce(void);
/* Publishes json with the protocol number on "/av/moto/<moto_id>/d/<device
 * id>". -2 for a missing or longer than 16-character id or a null text. */
op_ret MotoPublishMqttMsg(const char *moto_id, uint32_t protocol, const char *json);
/* Hands a module message to the module named by its msg.mode (exact
 * match); a message without an object "msg" or a text "mode" is dropped. */
void MotoMqttMessage(struct cJSON *message);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_MOTO_MQTT_H */
