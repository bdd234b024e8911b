// Placeholder until the block pool is built: the system allocator serves.
#include "mem_pool.h"

#include <cstdlib>

extern "C" void *Malloc(size_t size) { return std::malloc(size); }
extern "C" void Free(void *ptr) { std::free(ptr); }
