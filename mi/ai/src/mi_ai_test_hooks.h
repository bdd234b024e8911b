// Test-only hooks of the audio input. Only tests include this header.
#ifndef MI_AI_TEST_HOOKS_H
#define MI_AI_TEST_HOOKS_H

#include "mi_ai_queue.h"

// The nth queue or working-buffer allocation from now fails (0: none).
void _MI_AI_TestFailAllocAt(int nth);
// Forgets the cached device count, so the next call asks the driver again.
void _MI_AI_TestResetDevNum(void);
// Returns every device and channel record to its start: stage instances,
// queues, buffers, dump and save files, libraries and poll descriptors are
// released, attributes forgotten. For test set-up only.
void _MI_AI_TestReset(void);

#endif
