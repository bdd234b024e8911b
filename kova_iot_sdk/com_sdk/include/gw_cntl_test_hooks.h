/* Test-only hooks of the gateway control block; only tests include this. */
#ifndef KOVA_GW_CNTL_TEST_HOOKS_H
#define KOVA_GW_CNTL_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Releases every device record (bound or waiting for release). */
void gw_dev_list_free_for_test(void);
/* Releases what the block holds and clears it, with the poll's state, so
 * that a test can run another start-up. */
void gw_cntl_reset_for_test(void);
/* Polls finished since the last reset (gw_nw_stat_poll returned). */
uint32_t gw_nw_stat_polls_for_test(void);
/* Called on the poll's thread with the status a poll found, before it is
 * reported (null: none). */
void gw_nw_stat_set_before_report_for_test(void (*hook)(uint8_t status));

#ifdef __cplusplus
}
#endif

#endif
