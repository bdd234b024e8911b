// Media interface: the byte queue that links the user-space stages of an
// audio channel (audio input and audio output alike), C++ only. A queue
// belongs to one module: its owner record gives the module's result codes,
// log tag, allocator and fatal check, so every module keeps its own
// messages and codes with one implementation.
#ifndef MI_AUDIO_QUEUE_H
#define MI_AUDIO_QUEUE_H

#include "mi_common.h"

#include <cstddef>

// What a queue takes from the module it belongs to.
struct MI_AudioQueueOwner {
    const char *tag;  // "ai": the log tag
    MI_U32 mod_id;    // MI_ModuleId_e of the result codes
    void *(*alloc)(size_t bytes);
    void (*release)(void *p);
    // The module's fatal check (does not return).
    void (*assert_fail)(const char *expr, const char *file, const char *func, int line);
};

// A ring of bytes. Invariant: 0 <= fill <= capacity and write == (read +
// fill) mod capacity. Queues have no lock: each belongs to one channel and
// is used under that channel's locks.
struct MI_AudioQueue {
    MI_S32 s32Write = 0;
    MI_S32 s32Read = 0;
    MI_S32 s32Capacity = 0;
    MI_S32 s32Fill = 0;
    MI_U8 *pu8Data = nullptr;
    const MI_AudioQueueOwner *pOwner = nullptr;
};

// size below 1: ILLEGAL_PARAM; no memory: NOMEM. A buffer the queue held
// before is freed.
MI_S32 _MI_AudioQueueInit(MI_AudioQueue *q, MI_S32 size, const MI_AudioQueueOwner *owner);
// Empties the queue (indices and fill to 0).
MI_S32 _MI_AudioQueueClear(MI_AudioQueue *q);
// Frees the buffer and clears the record (also on a queue never made).
MI_S32 _MI_AudioQueueDeinit(MI_AudioQueue *q, const MI_AudioQueueOwner *owner);
// Appends size bytes (negative counts as 0); NOBUF and the queue unchanged
// when they do not fit.
MI_S32 _MI_AudioQueueInsert(MI_AudioQueue *q, const void *data, MI_S32 size);
// Takes size bytes from the front (negative counts as 0); BUF_EMPTY and the
// queue unchanged when it holds fewer.
MI_S32 _MI_AudioQueueDraw(MI_AudioQueue *q, void *dst, MI_S32 size);

// True when the environment switch is set to the number 1 (dump switches).
bool _MI_AudioDumpSwitchOn(const char *env);

// The resampler's conversion mode from one rate to another (8000, 16000,
// 32000, 48000): 0-11, three per input rate in output-rate order; -1 for
// equal rates or a rate outside the four.
int _MI_AudioSrcConvertMode(MI_U32 in_rate, MI_U32 out_rate);

#endif
