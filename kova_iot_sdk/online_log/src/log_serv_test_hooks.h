/* Test-only hooks of the online log service; only tests include this. */
#ifndef KOVA_LOG_SERV_TEST_HOOKS_H
#define KOVA_LOG_SERV_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ends the remote-control settings, releases the timer messages and the
 * message id, so that a test can start the service again. */
void log_serv_reset_for_test(void);
/* The file counters as the service holds them. */
void log_serv_counters_for_test(uint32_t *max, uint32_t *first, uint32_t *last);

#ifdef __cplusplus
}
#endif

#endif
