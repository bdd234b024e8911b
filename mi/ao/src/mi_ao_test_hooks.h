// Test-only hooks of the audio output. Only tests include this header.
#ifndef MI_AO_TEST_HOOKS_H
#define MI_AO_TEST_HOOKS_H

#include "mi_ao_internal.h"

// The nth queue, work-buffer or instance allocation from now fails (0:
// none).
void _MI_AO_TestFailAllocAt(int nth);
// Returns every device and channel record to its start: stage instances,
// queues, buffers, dump files and libraries are released, attributes and
// the cached device count forgotten. For test set-up only.
void _MI_AO_TestReset(void);

#endif
