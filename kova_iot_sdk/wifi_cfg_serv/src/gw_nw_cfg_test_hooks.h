/* Test-only hooks of the network configuration; only tests include this. */
#ifndef KOVA_GW_NW_CFG_TEST_HOOKS_H
#define KOVA_GW_NW_CFG_TEST_HOOKS_H

#include <stdint.h>

#include "gw_nw_cfg_reset.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stops the engine and the access-point listener, unregisters the
 * messages and releases the timer messages, so that a test can start
 * again. */
void gw_nw_cfg_release_for_test(void);
/* Starts of the URL-config timer message by the station connect. */
uint32_t gw_nw_cfg_url_starts_for_test(void);
/* 1 while a join handed to the join thread has not been finished on
 * "cmmod", or messages wait for it. */
int gw_nw_cfg_joining_for_test(void);
/* The token split into region, token and registration key. */
void gw_nw_cfg_split_token_for_test(const char *token, char region[3], char tok[9], char reg_key[5]);

#ifdef __cplusplus
}
#endif

#endif
