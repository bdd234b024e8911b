/*
 * Work too long for the command loop: the cloud time fetch (time-outs of
 * 10 s and more when the cloud is not reached), video pipeline rebuilds and
 * shell tools. It runs on a thread of its own, in the order posted, so that
 * the thread reading the indoor-unit line never waits for it and an unlock
 * or a call is handled at once. Data-point reports, which wait on the
 * network, have a thread of their own likewise.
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

/* Waits (at most timeout_ms of real time) until no report is queued or
 * being sent; 1 when that is so. For tests. */
int ReportWaitIdle(int timeout_ms);
/* The same for the audio work (speaker path and tones). */
int AudioWorkWaitIdle(int timeout_ms);

#ifdef __cplusplus
}

#include <functional>

/* Queues fn for the long-work thread, after what is queued there (never
 * merged with another job). Without the thread it runs on the caller's
 * thread. */
void LongWorkPostCall(std::function<void()> fn);

/* Queues an order about the card (its hand-over to the indoor unit or its
 * return) for the card work thread, in the order posted, apart from the
 * other long work: neither waits for the other. LongWorkWaitIdle waits for
 * it too. Without the thread it runs on the caller's thread. */
void CardWorkPost(std::function<void()> fn);

/* Queues a change of the speaker's path or its tone for the audio work
 * thread, in the order posted, apart from long work so that a tone is not
 * held up behind a cloud call. Without the thread it runs on the caller's
 * thread. */
void AudioWorkPost(std::function<void()> fn);

/* Queues a report (a data point to the cloud) for the report thread:
 * reports go out one after the other in the order posted, and the poster
 * never waits for the network state, the connection or the cloud. Without
 * the thread it runs on the caller's thread. */
void ReportPost(std::function<void()> fn);
#endif

#endif /* APP_LONG_WORK_H */
