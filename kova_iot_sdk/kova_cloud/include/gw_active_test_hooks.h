/* Test-only access to the activation chain; only tests include this. */
#ifndef KOVA_GW_ACTIVE_TEST_HOOKS_H
#define KOVA_GW_ACTIVE_TEST_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;
/* Takes an activation answer's result as the chain does once the cloud
 * accepted: 0 when it was taken, -1 when it was refused. */
int gw_actv_take_answer_for_test(struct cJSON *result);

#ifdef __cplusplus
}
#endif

#endif
