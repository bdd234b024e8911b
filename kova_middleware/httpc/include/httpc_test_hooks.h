/* Test-only hooks of the HTTP client; only tests include this. */
#ifndef KOVA_HTTPC_TEST_HOOKS_H
#define KOVA_HTTPC_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An exchange's base time budget for sessions opened from now on (0
 * restores 30 s). */
void httpc_test_set_exchange_base_ms(uint32_t ms);

/* Called by a session opening, once its socket has joined the thread's cut
 * and before its TCP connect (null: none). */
void httpc_test_set_before_connect(void (*hook)(void));

#ifdef __cplusplus
}
#endif

#endif
