// Shared state of the 3A framework's sources.
#ifndef CUS3A_INTERNAL_H
#define CUS3A_INTERNAL_H

#include <mutex>

#include "cus3a.h"

namespace cus3a {

// Guards the channel table and every call into an algorithm.
extern std::mutex gCus3AMutexLock;
extern Cus3AChInfo gCus3AChInfo[CUS3A_MAX_CHANNELS];

// Called with the lock held.
void DetachAe(uint32_t chn);
void DetachAwb(uint32_t chn);

}  // namespace cus3a

#endif
