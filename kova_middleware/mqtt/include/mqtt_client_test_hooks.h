/* Test-only hooks of the MQTT client; only tests include this. */
#ifndef KOVA_MQTT_CLIENT_TEST_HOOKS_H
#define KOVA_MQTT_CLIENT_TEST_HOOKS_H

#include <stdint.h>

#include "mqtt_client.h"

/* Divides every back-off pause (1 restores it). */
void mqtt_test_set_backoff_divisor(uint32_t div);
/* Called with the failure count and the pause drawn (before the divisor)
 * each time the task goes down the failure path; null removes it. */
typedef void (*mqtt_test_backoff_fn)(uint32_t fail_cnt, uint32_t pause_ms);
void mqtt_test_set_backoff_observer(mqtt_test_backoff_fn fn);
/* The broker's time to answer (0 restores 42 s). */
void mqtt_test_set_resp_timeout_ms(uint32_t ms);
/* The most a packet's send may take however the connection moves (0
 * restores 30 s). */
void mqtt_test_set_send_cap_ms(uint32_t ms);
/* The bound of the TCP connect (0 restores 12 s). */
void mqtt_test_set_connect_timeout_ms(uint32_t ms);
/* Sessions that reached the online state; the failure count. */
uint32_t mqtt_test_connects(mqtt_hand h);
uint32_t mqtt_test_fail_cnt(mqtt_hand h);

#endif
