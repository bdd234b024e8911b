/* Stand-in for the skills report until it is built: cloud storage announces
 * its skill through this call. */
#ifndef KOVA_PENDING_CS_SKILL_H
#define KOVA_PENDING_CS_SKILL_H

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

op_ret pending_cs_skill_enable(int kind, const void *value);

#ifdef __cplusplus
}
#endif

#endif
