// The module bus: one route for the camera components that talk to
// cloud-side services over MQTT (protocol 312).
#include "moto_mqtt.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "gw_cntl.h"
#include "kova_ipc_mqt_proc.h"
#include "moto_mqtt_test_hooks.h"
#include "mqc_app.h"
#include "uni_log.h"

namespace {

// Forwards an incoming message to the registered callback whose name matches, and sends outgoing
// text on a topic built from a module id and the device id. The first GetMotoInstance call hooks
// on_moto_data into the protocol handlers, which then leads to MotoMqttMessage. Registration and
// topic booking change g_bus under its mutex, while dispatch takes no lock and relies on the order
// in which a slot's fields are written. Publishing uses none of that state.
constexpr size_t kDevIdMax = 25;

struct Slot {
    // An empty name marks a free slot.
    char name[MOTO_NAME_LEN];
    // Published last, after the name: dispatch reads the slots without the
    // lock and takes a slot only once its callback is there.
    std::atomic<MotoModuleMsgCb> cb{nullptr};
};

struct Bus {
    std::mutex mu;
    std::atomic<uint32_t> topic_booked{0};
    // Built once and kept after a failed subscription, so a retry reuses it. The 6-character
    // prefix and at most 25 of id fit easily.
    char dev_topic[64] = "";
    Slot slots[MOTO_MODULE_NUM];
};

Bus g_bus;
MotoMqttInstance g_instance;
std::once_flag g_instance_once;

op_ret moto_init(void) { return OPRT_OK; }

void on_moto_data(cJSON *data) { MotoMqttMessage(data); }

}  // namespace

void moto_mqtt_test_reset(void) {
    std::lock_guard<std::mutex> lk(g_bus.mu);
    for (Slot &s : g_bus.slots) {
        // The callback goes first, the reverse of registration, so a dispatch that loads it
        // afterwards skips the slot.
        s.cb.store(nullptr);
        std::memset(s.name, 0, sizeof s.name);
    }
    g_bus.dev_topic[0] = '\0';
    g_bus.topic_booked.store(0);
}

extern "C" MotoMqttInstance *GetMotoInstance(void) {
    // Concurrent first callers wait here until the table is filled, so none gets it half written.
    std::call_once(g_instance_once, [] {
        g_instance.init = moto_init;
        g_instance.book_topic_force = MotoMqttBookTopicForce;
        g_instance.publish_msg = MotoPublishMqttMsg;
        g_instance.module_regist = MotoModuleRegist;
        kova_ipc_set_moto_msg_cb(on_moto_data);
    });
    return &g_instance;
}

extern "C" op_ret MotoModuleRegist(const char *name, MotoModuleMsgCb cb) {
    // strnlen stops at 16, so an unterminated name is not read further: 15 characters pass, 16 do
    // not.
    if (name == nullptr || cb == nullptr || name[0] == '\0' || strnlen(name, MOTO_NAME_LEN) >= MOTO_NAME_LEN) {
        PR_ERR("param err");
        return OPRT_INVALID_PARM;
    }
    std::lock_guard<std::mutex> lk(g_bus.mu);
    Slot *free_slot = nullptr;
    // All slots are scanned before a free one is used, or a name held by a later slot could be
    // added twice.
    for (Slot &s : g_bus.slots) {
        if (s.name[0] == '\0') {
            if (free_slot == nullptr) free_slot = &s;
            continue;
        }
        if (std::strcmp(s.name, name) == 0) {
            // A name already there keeps its slot and its first callback.
            if (s.cb.load() == nullptr) s.cb.store(cb);
            return OPRT_OK;
        }
    }
    if (free_slot == nullptr) {
        PR_ERR("no free module slot for %s", name);
        return OPRT_COM_ERROR;
    }
    std::memcpy(free_slot->name, name, std::strlen(name) + 1);
    free_slot->cb.store(cb);
    return OPRT_OK;
}

extern "C" op_ret MotoMqttBookTopicForce(void) {
    // Held across the subscription, so a second caller waits and then sees the flag instead of
    // subscribing again.
    std::lock_guard<std::mutex> lk(g_bus.mu);
    if (g_bus.topic_booked.load() == 1) return OPRT_OK;
    if (g_bus.dev_topic[0] == '\0') {
        gw_cntl *g = get_gw_cntl();
        const char *id = g ? g->gw_if.id : nullptr;
        const size_t n = id ? strnlen(id, sizeof g->gw_if.id) : 0;
        if (n == 0 || n > kDevIdMax) {
            PR_ERR("unlikely error");
            return OPRT_COM_ERROR;
        }
        std::snprintf(g_bus.dev_topic, sizeof g_bus.dev_topic, "%s%.*s", MOTO_DEV_TOPIC_PREFIX,
                      static_cast<int>(n), id);
    }
    PR_DEBUG("book topic start");
    const op_ret r = mqc_book_additional_topic(g_bus.dev_topic);
    if (r != OPRT_OK) {
        PR_ERR("book topic %s fail, ret %d", g_bus.dev_topic, r);
        return r;
    }
    // Set only after success; after an error the next call tries again.
    g_bus.topic_booked.store(1);
    PR_DEBUG("book topic done");
    return OPRT_OK;
}

extern "C" op_ret MotoPublishMqttMsg(const char *moto_id, uint32_t protocol, const char *json) {
    if (moto_id == nullptr || moto_id[0] == '\0' || json == nullptr) {
        PR_ERR("param err");
        return OPRT_INVALID_PARM;
    }
    if (strnlen(moto_id, MOTO_ID_MAX_LEN + 1) > MOTO_ID_MAX_LEN) {
        PR_ERR("MotoId too len, id:%.*s...", MOTO_ID_MAX_LEN, moto_id);
        return OPRT_INVALID_PARM;
    }
    const gw_cntl *g = get_gw_cntl();
    const size_t n = strnlen(g->gw_if.id, sizeof g->gw_if.id);
    // Prefix 9, module id up to 16 and "/d/" 3 make 28 characters, leaving 67 for the device id.
    char topic[96];
    std::snprintf(topic, sizeof topic, "%s%s/d/%.*s", MOTO_PUB_TOPIC_PREFIX, moto_id, static_cast<int>(n),
                  g->gw_if.id);
    PR_DEBUG("Send mqtt to topic:%s", topic);
    return mqc_send_mqtt_msg_with_topic(topic, protocol, json);
}

extern "C" void MotoMqttMessage(cJSON *message) {
    if (message == nullptr) {
        PR_ERR("null mqtt message");
        return;
    }
    // cJSON_GetObjectItem ignores the case of keys; the module name below is compared exactly.
    const cJSON *msg = cJSON_GetObjectItem(message, "msg");
    if (!cJSON_IsObject(msg)) {
        PR_ERR("No msg in message");
        return;
    }
    const cJSON *mode = cJSON_GetObjectItem(msg, "mode");
    if (!cJSON_IsString(mode) || mode->valuestring == nullptr) {
        PR_ERR("No mode in msg");
        return;
    }
    for (Slot &s : g_bus.slots) {
        // A non-null callback proves the name was written in full, so it is loaded before the name
        // is read.
        const MotoModuleMsgCb cb = s.cb.load();
        if (cb != nullptr && std::strcmp(s.name, mode->valuestring) == 0) {
            // No lock is held here, so a callback may itself register a module.
            cb(message);
            return;
        }
    }
    PR_NOTICE("no module recv the msg");
}
