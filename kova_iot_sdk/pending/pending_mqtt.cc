// MQTT client and application layer: not built yet. The session is offline.
#include <atomic>

#include "iot_pending.h"
#include "uni_log.h"

// Presents an MQTT session that is down: the state reads 0, and topic and publish calls end in
// offline(), which logs the refusal and supplies the error code. Nothing is queued, so a caller
// that wants delivery later must keep its data.
extern "C" int get_mqc_conn_stat(void) {
    static std::atomic<bool> said{false};  // polled every few seconds: say it once
    // exchange returns the old value, so just one caller sees false and logs, even if several
    // threads poll at once.
    if (!said.exchange(true)) PR_ERR("not there yet: no MQTT session, offline");
    return 0;
}

namespace {
op_ret offline(const char *what) {
    PR_ERR("not there yet: %s refused, MQTT offline", what);
    return OPRT_MQTT_OFFLINE;
}
}  // namespace

extern "C" op_ret mqc_get_wakeup_data(uint8_t *buf, uint32_t *size) {
    if (!buf || !size) return OPRT_INVALID_PARM;
    return offline("wake-up data");
}
extern "C" op_ret mqc_book_wakeup_topic(void) { return offline("wake-up topic"); }
extern "C" op_ret mqc_book_additional_topic(const char *topic) {
    if (!topic) return OPRT_INVALID_PARM;
    return offline("additional topic");
}
extern "C" int mqc_get_socket_fd(void) {
    // Called for its log line only; its op_ret is dropped because this function returns a
    // descriptor, and -1 is not a valid one.
    offline("socket");
    return -1;
}
extern "C" op_ret mqc_prot_data_rept_seq(uint32_t, const char *data) {
    if (!data) return OPRT_INVALID_PARM;
    return offline("report");
}
extern "C" op_ret mqc_send_mqtt_msg_with_topic(const char *topic, uint32_t, const char *data) {
    if (!topic || !data) return OPRT_INVALID_PARM;
    return offline("message");
}
extern "C" op_ret mqc_upgd_progress_rept_v41(uint32_t, const char *, uint8_t) { return offline("progress report"); }
extern "C" op_ret mqc_app_register_cb(uint32_t protocol, mqc_proto_cb handler) {
    // The handler is checked but not stored, so it is not called later.
    if (!handler) return OPRT_INVALID_PARM;
    PR_ERR("not there yet: no MQTT layer takes the handler of protocol %u", protocol);
    return OPRT_COM_ERROR;
}
