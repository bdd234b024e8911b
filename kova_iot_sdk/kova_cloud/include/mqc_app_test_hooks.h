/* Test-only hooks of the cloud MQTT application layer; only tests include this. */
#ifndef KOVA_MQC_APP_TEST_HOOKS_H
#define KOVA_MQC_APP_TEST_HOOKS_H

#include <stdint.h>

#include "mqc_app.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The keep-alive the next session asks for (0: the client's 60 s). */
void mqc_test_set_keep_alive(uint16_t seconds);
/* The session's client handle, null before start-up. */
mqtt_hand mqc_test_hand(void);
/* Messages the session has received (dropped ones too). */
uint32_t mqc_test_recv_count(void);
/* Stops the session and clears the layer (rows, hooks), so that a test can
 * start it again. */
void mqc_test_release(void);

#ifdef __cplusplus
}
#endif

#endif
