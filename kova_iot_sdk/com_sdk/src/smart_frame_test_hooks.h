/* Internal calls of the DP engine that tests may call directly. */
#ifndef KOVA_SMART_FRAME_TEST_HOOKS_H
#define KOVA_SMART_FRAME_TEST_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* One run of the synchronisation timer's body. */
void sf_dp_sync_run(void);
/* Stops the synchronisation timer; an expiry already queued still runs. */
void sf_dp_sync_stop_for_test(void);

#ifdef __cplusplus
}
#endif

#endif
