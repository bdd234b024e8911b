/* Test-only access to the firmware upgrade; only tests include this. */
#ifndef KOVA_GW_UPGRADE_TEST_HOOKS_H
#define KOVA_GW_UPGRADE_TEST_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets what this run knows of upgrades beyond the store, as a restart
 * does (no download may run). */
void gw_upgrade_restart_for_test(void);

#ifdef __cplusplus
}
#endif

#endif
