// The MQTT layer's calls that the tests over a recording or absent layer
// answer alike: offline, no socket, no handlers. Each such test defines
// get_mqc_conn_stat (and whatever it records) itself; with these, every
// call of the layer (kova_cloud/src/mqc_app.cc) is defined, so its object
// is not linked in.
#include "kova/op_ret.h"
#include "mqc_app.h"

extern "C" {
op_ret mqc_get_wakeup_data(uint8_t *, uint32_t *) { return OPRT_MQTT_OFFLINE; }
op_ret mqc_book_wakeup_topic(void) { return OPRT_MQTT_OFFLINE; }
op_ret mqc_book_additional_topic(const char *) { return OPRT_MQTT_OFFLINE; }
int mqc_get_socket_fd(void) { return -1; }
op_ret mqc_prot_data_rept_seq(uint32_t, const char *) { return OPRT_MQTT_OFFLINE; }
op_ret mqc_send_mqtt_msg_with_topic(const char *, uint32_t, const char *) { return OPRT_MQTT_OFFLINE; }
op_ret mqc_upgd_progress_rept_v41(uint32_t, const char *, uint8_t) { return OPRT_MQTT_OFFLINE; }
op_ret mqc_app_register_cb(uint32_t, mqc_proto_cb) { return OPRT_COM_ERROR; }
}  // extern "C"
