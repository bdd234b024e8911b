/* Test-only hooks of the streaming-gateway client; only tests include this. */
#ifndef KOVA_TSTREAMER_TEST_HOOKS_H
#define KOVA_TSTREAMER_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ends the thread (joined), closes the socket and forgets the instance, so
 * that the next GetTStreamerInstance starts afresh. */
void tstreamer_test_shutdown(void);
/* Reconnect back-off after a failed session: first delay and the number of
 * reconnects before the client goes idle. */
void tstreamer_test_set_backoff(uint32_t base_ms, uint32_t max_tries);
/* Caps every send at max_bytes (0: no cap), to force partial sends. */
void tstreamer_test_set_send_cap(uint32_t max_bytes);

#ifdef __cplusplus
}
#endif

#endif
