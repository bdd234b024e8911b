// Internal helpers of the OS wrapper shared by its source files.
#ifndef CAM_OS_INTERNAL_H
#define CAM_OS_INTERNAL_H

#include "cam_os_wrapper.h"

#include <stdint.h>

// The wrapper's messages name the function and end with the caller's
// return address (its low 32 bits on a 64-bit host).
#define CAM_OS_LR() static_cast<unsigned>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)))
#define CAM_OS_MSG(text) CamOsPrintf("%s " text ", LR:0x%08X\n", __FUNCTION__, CAM_OS_LR())

namespace cam_os {

// The scheduling a wrapper priority maps to: SCHED_OTHER with a nice value
// or SCHED_RR with a real-time priority. False above 100.
struct Sched {
    int policy;
    int value;
};
bool map_priority(uint32_t priority, Sched &out);

}  // namespace cam_os

#endif
