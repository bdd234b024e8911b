/* Locks, counting semaphores and named SDK threads. */
#ifndef KOVA_UNI_THREAD_H
#define KOVA_UNI_THREAD_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_CR_MUTEX_ERR (-104)
#define OPRT_MUTEX_LOCK_ERR (-105)
#define OPRT_MUTEX_UNLOCK_ERR (-108)
#define OPRT_MUTEX_RELEASE_ERR (-109)
#define OPRT_INIT_SEM_FAILED (-201)
#define OPRT_WAIT_SEM_FAILED (-202)
#define OPRT_POST_SEM_FAILED (-203)
#define OPRT_THRD_CR_FAILED (-302)

typedef void *mutex_handle;
typedef void *sem_handle;
/* The address of the thread's record. */
typedef void *thrd_handle;

/* Stack size and priority are carried for the caller's documentation only:
 * threads are created with the system's default attributes. */
typedef struct {
    uint32_t stack_size;
    uint32_t priority;
    const char *name;
} thrd_param;

typedef void (*thrd_enter_cb)(void);
typedef void (*thrd_exit_cb)(void);
typedef void (*thrd_func_cb)(void *arg);

/* Thread record states. */
#define THRD_STA_CREATED 0
#define THRD_STA_RUNNING 1
#define THRD_STA_DELETE 2
#define THRD_STA_FINISHED 3

/* Longest thread name kept (the system shows at most 15 characters). */
#define THRD_NAME_LEN 10

op_ret CreateMutexAndInit(mutex_handle *mutex);
op_ret MutexLock(mutex_handle mutex);
op_ret MutexUnLock(mutex_handle mutex);
op_ret ReleaseMutex(mutex_handle mutex);

op_ret CreateAndInitSemaphore(sem_handle *sem, uint32_t init_cnt, uint32_t max_cnt);
op_ret WaitSemaphore(sem_handle sem);
op_ret PostSemaphore(sem_handle sem);
op_ret ReleaseSemaphore(sem_handle sem);

op_ret CreateAndStart(thrd_handle *thrd, thrd_enter_cb enter, thrd_exit_cb exit, thrd_func_cb func, void *arg,
                      const thrd_param *param);
/* 0..3, or -1 for a null handle. */
int GetThrdSta(thrd_handle thrd);
op_ret DeleteThrdHandle(thrd_handle thrd);

#ifdef __cplusplus
}
#endif

#endif
