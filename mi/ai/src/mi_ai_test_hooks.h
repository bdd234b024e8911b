// Test-only hooks of the audio input. Only tests include this header.
#ifndef MI_AI_TEST_HOOKS_H
#define MI_AI_TEST_HOOKS_H

#include "mi_ai_queue.h"

// The resampler's conversion mode from one rate to another (0-11), or
// 0xA0042003 for equal rates.
MI_S32 _MI_AI_GetSrcConvertMode(MI_U32 in_rate, MI_U32 out_rate);

// The nth queue or working-buffer allocation from now fails (0: none).
void _MI_AI_TestFailAllocAt(int nth);
// Forgets the cached device count, so the next call asks the driver again.
void _MI_AI_TestResetDevNum(void);
// Returns every device and channel record to its start: stage instances,
// queues, buffers, dump and save files, libraries and poll descriptors are
// released, attributes forgotten. For test set-up only.
void _MI_AI_TestReset(void);

// What is built on a channel: instances, buffers and queues of each stage,
// and the voice-quality attribute flag.
#define MI_AI_TEST_AEC 0x01u
#define MI_AI_TEST_AEC_QUEUES 0x02u
#define MI_AI_TEST_RES 0x04u
#define MI_AI_TEST_RES_QUEUES 0x08u
#define MI_AI_TEST_APC 0x10u
#define MI_AI_TEST_ORES 0x20u
#define MI_AI_TEST_ATTR_SET 0x40u
#define MI_AI_TEST_AENC 0x80u
#define MI_AI_TEST_AED 0x100u
#define MI_AI_TEST_SSL 0x200u
#define MI_AI_TEST_BF 0x400u
unsigned _MI_AI_TestBuiltStages(MI_U32 dev, MI_U32 chn);

#endif
