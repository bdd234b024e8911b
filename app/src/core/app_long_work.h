/*
 * Work too long for the command loop: the cloud time fetch (time-outs of
 * 10 s and more when the cloud is not reached) and video pipeline rebuilds.
 * It runs on a thread of its own, in the order posted, so that the thread
 * reading the indoor-unit line never waits for it and an unlock or a call
 * is handled at once.
 */
#ifndef APP_LONG_WORK_H
#define APP_LONG_WORK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Queues fn for the long-work thread (started on first use). A function
 * still waiting there is not queued twice: it runs once, with the state of
 * the moment it runs. 0; -1 when the thread cannot be started (fn then runs
 * on the caller's thread). */
int LongWorkPost(void (*fn)(void));

/* Waits (at most timeout_ms of real time) until nothing is queued or
 * running; 1 when that is so. For tests and orderly hand-overs. */
int LongWorkWaitIdle(int timeout_ms);

/* The cloud time and the time frame (SendServerTime), as long work. */
void LongWorkServerTime(void);

#ifdef __cplusplus
}
#endif

#endif /* APP_LONG_WORK_H */
