/* The work queue: worker threads ("wk_th-0", "wk_th-1", ...) that run queued
 * callbacks. */
#ifndef KOVA_UNI_WORK_QUEUE_H
#define KOVA_UNI_WORK_QUEUE_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*work_item_cb)(void *arg);
typedef struct work_queue work_queue;

op_ret CreateWorkQueue(work_queue **que, uint32_t stack_size, uint32_t priority, uint32_t worker_cnt);
op_ret AddWorkItem(work_queue *que, work_item_cb cb, void *arg);

/* The SDK's work queue of two workers. */
op_ret ko_work_queue_init(void);
op_ret ko_work_queue_add(work_item_cb cb, void *arg);

#ifdef __cplusplus
}
#endif

#endif
