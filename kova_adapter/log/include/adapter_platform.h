/* Start-up of the base layer: logger, DNS cache, memory pool, JSON
 * allocation hooks and system time. */
#ifndef KOVA_ADAPTER_PLATFORM_H
#define KOVA_ADAPTER_PLATFORM_H

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs once; later calls return 0 without repeating any step. */
op_ret adapter_platform_init(void);

#ifdef __cplusplus
}
#endif

#endif
