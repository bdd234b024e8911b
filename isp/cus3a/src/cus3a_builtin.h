// The built-in AE and AWB algorithms' interfaces, filled by the built-in 3A
// adaptor.
#ifndef CUS3A_BUILTIN_H
#define CUS3A_BUILTIN_H

#include "cus3a.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fill the interface of the built-in AE or AWB for a channel; slots left
 * null are skipped by the framework. Both return 0. */
int32_t Sigma3A_FillAeInterface(uint32_t u32Channel, Cus3AAlgoInterface *pIf);
int32_t Sigma3A_FillAwbInterface(uint32_t u32Channel, Cus3AAlgoInterface *pIf);

#ifdef __cplusplus
}
#endif

#endif
