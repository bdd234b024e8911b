// Test-only access to the notification module.
#ifndef KOVA_NOTIFICATION_TEST_HOOKS_H
#define KOVA_NOTIFICATION_TEST_HOOKS_H

#include "notify_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs a backend (null: the real one). */
void notify_test_set_backend(const notify_backend *b);
/* Forgets the detection configuration, the throttles and the records of
 * the "notify" sequence. */
void notify_test_reset(void);

#ifdef __cplusplus
}
#endif

#endif
