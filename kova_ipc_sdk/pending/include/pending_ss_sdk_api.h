// Calls of the SDK public API that stream storage makes, until that API is
// in the tree: the card state data point and the skills report.
#ifndef KOVA_PENDING_SS_SDK_API_H
#define KOVA_PENDING_SS_SDK_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reports the card state as value data point 110. 0 or -1. */
int pending_ss_report_dp110(int value);
/* Enables the local-storage skill (kind 4, value 1). */
int pending_ss_enable_local_storage_skill(void);

#ifdef __cplusplus
}
#endif

#endif
