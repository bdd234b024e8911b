// The built-in AE and AWB algorithms' interfaces, filled by the built-in 3A
// adaptor (Sigma3A_FillAeInterface, Sigma3A_FillAwbInterface).
#ifndef CUS3A_BUILTIN_H
#define CUS3A_BUILTIN_H

#include "sigma3a.h"

#endif
