/*
 * Flash writes and restarts exclude each other. A reboot in the middle of a
 * partition's write (or between the kernel's and the root's) leaves a
 * station that may not boot, so every path that restarts or resets the
 * station first waits until the flash writes under way have ended, and from
 * then on no new write begins: the restart goes on as asked once the flash
 * is whole.
 */
#ifndef APP_FLASH_GUARD_H
#define APP_FLASH_GUARD_H

#ifdef __cplusplus
extern "C" {
#endif

/* A flash write (all partitions of one upgrade) begins: 1, or 0 when a
 * restart is already under way (nothing must be written then). Each 1 is
 * paired with one FlashWriteEnd. */
int FlashWriteBegin(void);
void FlashWriteEnd(void);

/* Called by a restart or reset before it does anything: waits until no
 * flash write runs (however long it takes), then keeps every later write
 * from beginning. One restart at a time goes on: a later one (from another
 * thread) waits until the first has ended the process; the thread that goes
 * on may call it again and returns at once. */
void FlashHoldForRestart(void);
/* The same for a factory reset: of those waiting for a write, a reset goes
 * on first, so that no plain restart cuts its wipe short. */
void FlashHoldForReset(void);

/* For tests: 1 while a write runs; 1 once a restart holds the flash. */
int FlashWriteRunning(void);
int FlashHeldForRestart(void);
/* For tests: how many restarts and resets wait to go on. */
int FlashRestartsWaiting(void);
/* For tests: forgets a restart's hold and lets the next waiting restart
 * go on (the process stays). */
void FlashGuardResetForTest(void);

#ifdef __cplusplus
}
#endif

#endif /* APP_FLASH_GUARD_H */
