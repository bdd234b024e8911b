/* Test-only hooks of the MQTT client; only tests include this. */
#ifndef KOVA_MQTT_CLIENT_TEST_HOOKS_H
#define KOVA_MQTT_CLIENT_TEST_HOOKS_H

#include <stdint.h>

#include "mqtt_client.h"

/* Divides every back-off pause (1 restores it). */
void mqtt_test_set_backoff_divisor(uint32_t div);
/* Sessions that reached the online state; the failure count. */
uint32_t mqtt_test_connects(mqtt_hand h);
uint32_t mqtt_test_fail_cnt(mqtt_hand h);

#endif
