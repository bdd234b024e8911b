// Test-only hooks of the module bus.
#ifndef KOVA_MOTO_MQTT_TEST_HOOKS_H
#define KOVA_MOTO_MQTT_TEST_HOOKS_H

/* Frees both slots and forgets the booked topic. */
void moto_mqtt_test_reset(void);

#endif
