// What the stand-ins of fake_iot_calls.cc answer and count.
#ifndef KOVA_TEST_FAKE_IOT_CALLS_H
#define KOVA_TEST_FAKE_IOT_CALLS_H

#include <atomic>

namespace fake_iot {
extern std::atomic<int> mqtt_online;    // get_mqc_conn_stat
extern std::atomic<int> nw_cfg_starts;  // gw_nw_cfg_start calls
extern std::atomic<int> nw_cfg_result;  // what gw_nw_cfg_start returns
extern std::atomic<int> reports;        // DP reports handed to the engine
extern std::atomic<int> unactive_type;  // the last gw_unactive type
extern std::atomic<int> router_errors;  // errors of the "router" log sequence handed to the log service
}  // namespace fake_iot

#endif
