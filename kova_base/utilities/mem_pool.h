/* The SDK's allocation pair over a partitioned block pool. */
#ifndef KOVA_MEM_POOL_H
#define KOVA_MEM_POOL_H

#include <stddef.h>
#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

void *Malloc(size_t size);
void Free(void *ptr);

#ifdef __cplusplus
}
#endif

#endif
