// Audio input: the byte queue that links the stages of a channel's
// processing chain, and the environment-switched dump files of the chain's
// intermediate signals. Private to the audio input (tests reach it through
// mi_ai_test_hooks.h).
#ifndef MI_AI_QUEUE_H
#define MI_AI_QUEUE_H

#include "mi_audio_queue.h"
#include "mi_common.h"

#include <cstdio>

// The chain's queues are the media interface's audio byte queue, owned by
// the audio input (its codes, log tag, allocator and fatal check).
using MI_AI_Queue = MI_AudioQueue;
extern const MI_AudioQueueOwner g_ai_queue_owner;

inline MI_S32 _MI_AI_QueueInit(MI_AI_Queue *q, MI_S32 size) { return _MI_AudioQueueInit(q, size, &g_ai_queue_owner); }
inline MI_S32 _MI_AI_QueueDeinit(MI_AI_Queue *q) { return _MI_AudioQueueDeinit(q, &g_ai_queue_owner); }
MI_S32 _MI_AI_QueueClear(MI_AI_Queue *q);
MI_S32 _MI_AI_QueueInsert(MI_AI_Queue *q, const void *data, MI_S32 size);
MI_S32 _MI_AI_QueueDraw(MI_AI_Queue *q, void *dst, MI_S32 size);

// Dump kinds and the files each opens.
enum MI_AI_DumpKind {
    MI_AI_DUMP_SRC = 0,
    MI_AI_DUMP_AEC = 1,
    MI_AI_DUMP_VQE = 2,
    MI_AI_DUMP_RES = 3,
    MI_AI_DUMP_ENC = 4,
    MI_AI_DUMP_CHN = 5,
    MI_AI_DUMP_AED = 6,
    MI_AI_DUMP_SSL = 7,
    MI_AI_DUMP_BF = 8,
    MI_AI_DUMP_RES_FOR_VQE = 9,
    MI_AI_DUMP_KIND_COUNT
};

enum MI_AI_DumpFile {
    MI_AI_DF_SRC = 0,
    MI_AI_DF_AEC_AI_IN,
    MI_AI_DF_AEC_AO_IN,
    MI_AI_DF_AEC_OUT,
    MI_AI_DF_VQE_IN,
    MI_AI_DF_VQE_OUT,
    MI_AI_DF_RES_IN,
    MI_AI_DF_RES_OUT,
    MI_AI_DF_ENC_IN,
    MI_AI_DF_CHN_OUT,
    MI_AI_DF_AED,
    MI_AI_DF_SSL,
    MI_AI_DF_BF_IN,
    MI_AI_DF_BF_OUT,
    MI_AI_DF_RES_IN_AI,
    MI_AI_DF_RES_OUT_AI,
    MI_AI_DF_RES_IN_AO,
    MI_AI_DF_RES_OUT_AO,
    MI_AI_DF_COUNT
};

MI_S32 _MI_AI_OpenDumpFile(MI_U32 dev, MI_U32 chn, MI_S32 kind, MI_U32 in_rate, MI_U32 out_rate);
MI_S32 _MI_AI_CloseDumpFile(MI_U32 dev, MI_U32 chn, MI_S32 kind);
FILE *__MI_AI_OpenFile(const char *dir, MI_U32 dev, MI_U32 chn, const char *name, MI_U32 rate);
// Writes len bytes to the file's slot of channel chn when it is open.
void _MI_AI_DumpWrite(MI_AI_DumpFile f, MI_U32 chn, const void *data, size_t len);
// True when the file's slot of channel chn is open.
bool _MI_AI_DumpIsOpen(MI_AI_DumpFile f, MI_U32 chn);

#endif
