/* Test-only view of the 3A framework's state. */
#ifndef CUS3A_TEST_HOOKS_H
#define CUS3A_TEST_HOOKS_H

#include "cus3a.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A copy of a channel's entry, taken under the lock. -1 for a bad channel. */
int32_t Cus3A_TestGetChInfo(uint32_t u32Channel, Cus3AChInfo *pOut);
int32_t Cus3A_TestRefCount(void);
/* 1 while the thread exists. */
int32_t Cus3A_TestThreadAlive(void);
/* Completed passes of the thread's wait loop. */
uint64_t Cus3A_TestLoopCount(void);
/* The thread's CPU time so far (ns), 0 without a thread. */
uint64_t Cus3A_TestThreadCpuNs(void);
/* Called by the thread after each channel it served in a pass (tests use it
 * to raise the exit flag mid-loop); NULL removes it. */
void Cus3A_TestSetChannelProbe(void (*fn)(uint32_t u32Channel));
/* Asks the thread to leave without dropping references (as the last stop
 * does, minus the join). */
void Cus3A_TestRequestExit(void);
/* Opens of lost event nodes so far (failed ones included), and the wait
 * before the next one (ms) after the last, 0 once a node opened. */
uint64_t Cus3A_TestReopens(void);
int32_t Cus3A_TestReopenWaitMs(void);

#ifdef __cplusplus
}
#endif

#endif
