// Media interface: the audio byte queue shared by the audio modules.
#include "mi_audio_queue.h"

#include "mi_frame.h"

#include <cstdlib>
#include <cstring>

namespace {

// Moves bytes through a ring buffer between audio stages, and also reads the dump switches and
// numbers the resampler's rate pairs. Init must come first, because it records the owner whose
// codes, log tag and fatal check the later calls use. Insert copies in at the write index and Draw
// copies out at the read index. The two indices are equal both when the ring is empty and when it
// is full, so only the fill count tells these cases apart.
MI_S32 qerr(const MI_AudioQueueOwner *o, MI_U32 code) { return MI_ERR_CODE(o->mod_id, code); }

// The code after a check uses the tested pointers directly, so it relies on assert_fail not
// returning.
#define MI_QUEUE_CHECK(owner, cond)                                                     \
    do {                                                                                \
        if (!(cond)) (owner)->assert_fail(#cond, __FILE__, __FUNCTION__, __LINE__);      \
    } while (0)

// Copies n bytes into the ring at pos, wrapping at its end.
void ring_put(MI_AudioQueue *q, MI_S32 pos, const MI_U8 *src, MI_S32 n) {
    // Bytes left before the ring's end. With capacity 10, pos 8 and n 5, first is 2: two bytes go
    // to 8 and 9, the other three to 0 to 2. One wrap is enough because callers keep n within the
    // capacity.
    MI_S32 first = q->s32Capacity - pos;
    if (n <= first) {
        std::memcpy(q->pu8Data + pos, src, static_cast<size_t>(n));
    } else {
        std::memcpy(q->pu8Data + pos, src, static_cast<size_t>(first));
        std::memcpy(q->pu8Data, src + first, static_cast<size_t>(n - first));
    }
}

// Splits the copy as ring_put does but leaves the queue untouched; Draw moves the index
// afterwards.
void ring_get(const MI_AudioQueue *q, MI_S32 pos, MI_U8 *dst, MI_S32 n) {
    MI_S32 first = q->s32Capacity - pos;
    if (n <= first) {
        std::memcpy(dst, q->pu8Data + pos, static_cast<size_t>(n));
    } else {
        std::memcpy(dst, q->pu8Data + pos, static_cast<size_t>(first));
        std::memcpy(dst + first, q->pu8Data, static_cast<size_t>(n - first));
    }
}

}  // namespace

MI_S32 _MI_AudioQueueInit(MI_AudioQueue *q, MI_S32 size, const MI_AudioQueueOwner *owner) {
    // Without an owner there is no fatal check to call, so the process aborts directly.
    if (!owner) std::abort();
    MI_QUEUE_CHECK(owner, q);
    if (size < 1) return qerr(owner, E_MI_ERR_ILLEGAL_PARAM);
    // The new buffer is obtained before the old one is released, so a failed Init leaves the queue
    // as it was.
    auto *data = static_cast<MI_U8 *>(owner->alloc(static_cast<size_t>(size)));
    // Out of memory is the caller's NOMEM, not a reason to stop the station.
    if (!data) return qerr(owner, E_MI_ERR_NOMEM);
    if (q->pu8Data) owner->release(q->pu8Data);
    q->pu8Data = data;
    q->s32Write = q->s32Read = q->s32Fill = 0;
    q->s32Capacity = size;
    q->pOwner = owner;
    return 0;
}

MI_S32 _MI_AudioQueueClear(MI_AudioQueue *q) {
    if (!q || !q->pOwner) std::abort();
    MI_QUEUE_CHECK(q->pOwner, q->pu8Data);
    // Buffer, capacity and owner stay, so the queue can be filled again without another Init.
    std::memset(q->pu8Data, 0, static_cast<size_t>(q->s32Capacity));
    q->s32Write = q->s32Read = q->s32Fill = 0;
    return 0;
}

// The owner is a parameter because a queue never made has none recorded. Afterwards Insert, Draw
// and Clear abort until Init is called again.
MI_S32 _MI_AudioQueueDeinit(MI_AudioQueue *q, const MI_AudioQueueOwner *owner) {
    if (!owner) std::abort();
    MI_QUEUE_CHECK(owner, q);
    if (q->pu8Data) owner->release(q->pu8Data);
    *q = MI_AudioQueue{};
    return 0;
}

MI_S32 _MI_AudioQueueInsert(MI_AudioQueue *q, const void *data, MI_S32 size) {
    if (!q || !q->pOwner) std::abort();
    const MI_AudioQueueOwner *o = q->pOwner;
    MI_QUEUE_CHECK(o, q->pu8Data && data);
    if (size < 0) size = 0;
    // Comparing with the free space avoids the sum of fill and size, which could overflow. A block
    // that fills the ring exactly is accepted.
    if (size > q->s32Capacity - q->s32Fill) {
        MI_WRN_PRINT(o->tag, "Queue has not enough space\n");
        MI_WRN_PRINT(o->tag, "Input Size:%d, Max Size:%d,Remain Size:%d\n", size, q->s32Capacity,
                     q->s32Capacity - q->s32Fill);
        return qerr(o, E_MI_ERR_NOBUF);
    }
    ring_put(q, q->s32Write, static_cast<const MI_U8 *>(data), size);
    // With capacity 10, a write index of 8 and 5 bytes, the next write starts at 13 % 10 = 3.
    q->s32Write = (q->s32Write + size) % q->s32Capacity;
    q->s32Fill += size;
    return 0;
}

MI_S32 _MI_AudioQueueDraw(MI_AudioQueue *q, void *dst, MI_S32 size) {
    if (!q || !q->pOwner) std::abort();
    const MI_AudioQueueOwner *o = q->pOwner;
    MI_QUEUE_CHECK(o, q->pu8Data && dst);
    if (size < 0) size = 0;
    if (q->s32Fill < size) {
        MI_WRN_PRINT(o->tag, "Queue has not enough data\n");
        MI_WRN_PRINT(o->tag, "Input Size:%d, Remain data Size:%d\n", size, q->s32Fill);
        return qerr(o, E_MI_ERR_BUF_EMPTY);
    }
    ring_get(q, q->s32Read, static_cast<MI_U8 *>(dst), size);
    q->s32Read = (q->s32Read + size) % q->s32Capacity;
    q->s32Fill -= size;
    return 0;
}

bool _MI_AudioDumpSwitchOn(const char *env) {
    const char *v = env ? std::getenv(env) : nullptr;
    if (!v || !*v) return false;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    // Text without a leading number is off. What follows the number is not looked at, so "1x" is
    // on while "10" is off.
    return end != v && n == 1;
}

int _MI_AudioSrcConvertMode(MI_U32 in_rate, MI_U32 out_rate) {
    auto index = [](MI_U32 r) {
        switch (r) {
        case 8000: return 0;
        case 16000: return 1;
        case 32000: return 2;
        case 48000: return 3;
        default: return -1;
        }
    };
    int i = index(in_rate), o = index(out_rate);
    if (i < 0 || o < 0 || i == o) return -1;
    // The equal pair has no mode, so output indices above the input's move down by one. 16000 to
    // 48000 gives 1 * 3 + 2 = 5, and 48000 to 8000 gives 3 * 3 + 0 = 9.
    return i * 3 + (o < i ? o : o - 1);
}
