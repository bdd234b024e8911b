// Audio output: the playback path. A frame runs through the channel's
// enabled stages into the output queue, which is pushed in chunks into the
// driver's DMA buffer of the channel; pause, resume, clear and the channel
// state.
#include "mi_ao_internal.h"

#include "board/board.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

using namespace mi_ao;

namespace {

struct PushPayload {
    MI_U32 dev;
    MI_U32 chn;
    MI_AudioFrame frame;
    MI_U8 au8Zero[8];
};
// On the device the frame's addresses are 32 bits wide and the push is 184
// bytes; here they are process pointers and the push grows with them.
static_assert(offsetof(PushPayload, frame) == 8, "push payload: the frame follows dev and chn");
static_assert(sizeof(PushPayload) == 16 + sizeof(MI_AudioFrame), "push payload: 8 zero bytes end it");

struct StatPayload {
    MI_U32 dev;
    MI_U32 chn;
    MI_U32 u32Capacity;
    MI_U32 u32Fill;
    MI_U64 u64Seconds;
    MI_U64 u64BytesSent;
};
static_assert(sizeof(StatPayload) == 32, "statistics payload");

struct StatePayload {
    MI_U32 dev;
    MI_U32 chn;
    MI_AO_ChnState state;
};
static_assert(sizeof(StatePayload) == 20, "channel state payload");

constexpr unsigned long kIocPush = MI_IOC(MI_IOC_W, 0x06, sizeof(PushPayload));
constexpr unsigned long kIocPause = MI_IOC(MI_IOC_W, 0x07, sizeof(DevChnPayload));
constexpr unsigned long kIocResume = MI_IOC(MI_IOC_W, 0x08, sizeof(DevChnPayload));
constexpr unsigned long kIocClear = MI_IOC(MI_IOC_W, 0x09, sizeof(DevChnPayload));
constexpr unsigned long kIocState = MI_IOC(MI_IOC_RW, 0x0a, sizeof(StatePayload));
constexpr unsigned long kIocStat = MI_IOC(MI_IOC_W, 0x10, sizeof(StatPayload));

constexpr MI_U32 kRetryMs = 20;

// Retries a timeout allows: -1 without limit, 0 none, 1-19 ms one, else
// one per 20 ms.
int retry_budget(MI_S32 timeout) {
    if (timeout < 0) return -1;
    if (timeout == 0) return 0;
    if (timeout < static_cast<MI_S32>(kRetryMs)) return 1;
    return timeout / static_cast<MI_S32>(kRetryMs);
}

// Waits until the DMA buffer has room for bytes of the output queue. The
// driver holds stereo: a mono chunk takes twice its size, and each side
// keeps a margin. NOBUF when the chunk can never fit, when a blocking wait
// meets a paused channel, or when the retries are spent.
MI_S32 wait_room(MI_U32 dev, MI_U32 chn, MI_U64 bytes, MI_S32 timeout) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    int retries = retry_budget(timeout);
    const MI_U64 want = d.stAttr.u32ChnCnt == 2 ? bytes + 128 : (bytes + 64) * 2;
    for (;;) {
        MI_AO_ChnState st{};
        MI_S32 r = MI_AO_QueryChnStat(dev, chn, &st);
        if (r != 0) return r;
        if (want >= st.u32ChnTotalNum) {
            AO_ERR("Need size[%d] > total Dma buffer size[%d].\n", static_cast<int>(want),
                   static_cast<int>(st.u32ChnTotalNum));
            return err(E_MI_ERR_NOBUF);
        }
        if (want < st.u32ChnFreeNum) return 0;
        if (timeout < 0) {
            ReadHold pause_hold(&c.pauseLock);
            if (c.bPaused) return err(E_MI_ERR_NOBUF);
        }
        if (retries == 0) return err(E_MI_ERR_NOBUF);
        if (retries > 0) --retries;
        _MI_AO_MsSleep(kRetryMs);
    }
}

// Bytes a stage's input queue passes on for need new bytes: need plus its
// fill, or only its fill when that would overflow the queue.
MI_U64 stage_total(const MI_AudioQueue &q, MI_U64 need, bool *overflow) {
    MI_U64 total = need + static_cast<MI_U64>(q.s32Fill);
    if (static_cast<MI_U64>(q.s32Capacity) < total) {
        *overflow = true;
        total = static_cast<MI_U64>(q.s32Fill);
    }
    return total;
}

MI_U64 adec_growth(const MI_AO_AdecConfig &cfg, MI_U64 total) {
    if (cfg.eAdecType == MI_AO_ADEC_G711A || cfg.eAdecType == MI_AO_ADEC_G711U)
        return total >= kG711MaxIn ? static_cast<MI_U64>(kQueueBytes) : total * 2;
    if (total < kG726Group) return 0;
    MI_U64 n = std::min<MI_U64>(total / kG726Group * kG726Group, kG726MaxIn);
    if (cfg.eG726Mode > 3) return 0;
    return n / (cfg.eG726Mode + 2) * 16;
}

// The bytes this frame adds to the output queue, stage by stage.
MI_U64 estimate_need(const Dev &d, const Chn &c, MI_U32 len, bool *overflow) {
    const MI_U32 ch = d.stAttr.u32ChnCnt;
    MI_U64 need = len;
    if (c.bAdec) need = adec_growth(c.stAdec, stage_total(c.qDec, need, overflow));
    if (c.bResmp) {
        MI_U64 total = stage_total(c.qSrc, need, overflow);
        MI_U32 block = kSrcBlockSamples * 2 * ch;
        // Unsigned 32-bit arithmetic, as the driver's own estimate.
        need = block == 0 || block > total
                   ? 0
                   : static_cast<MI_U32>(d.stAttr.u32SampleRate * kSrcBlockSamples * ch * 2 *
                                         static_cast<MI_U32>(total / block)) /
                         (c.u32ResmpInRate ? c.u32ResmpInRate : 1);
    }
    if (c.bVqe) {
        MI_U64 total = stage_total(c.qVqe, need, overflow);
        MI_U32 block = kVqeBlockSamples * 2 * ch;
        need = block ? block * (total / block) : 0;
    }
    return stage_total(c.qOut, need, overflow);
}

// Runs the enabled stages, each into the next enabled stage's queue and the
// last into the output queue.
MI_S32 run_stages(MI_U32 dev, MI_U32 chn, const MI_AudioFrame *frm) {
    Chn &c = g_dev[dev].chn[chn];
    MI_AudioQueue *after_src = c.bVqe ? &c.qVqe : &c.qOut;
    MI_AudioQueue *after_dec = c.bResmp ? &c.qSrc : after_src;
    MI_S32 r;
    if (c.bAdec && (r = _MI_AO_DoAdec(dev, chn, &c.qDec, after_dec, &c.stAdec)) != 0) {
        AO_WRN("_MI_AO_DoAdec failed\n");
        return r;
    }
    if (c.bResmp && (r = _MI_AO_DoSrc(dev, chn, frm, &c.qSrc, after_src)) != 0) {
        AO_WRN("_MI_AO_DoSrc failed\n");
        return r;
    }
    if (c.bVqe && (r = _MI_AO_DoVqe(dev, chn, frm, &c.qVqe, &c.qOut)) != 0) {
        AO_WRN("_MI_AO_DoVqe failed\n");
        return r;
    }
    return 0;
}

MI_AudioQueue *first_stage_queue(Chn &c) {
    if (c.bAdec) return &c.qDec;
    if (c.bResmp) return &c.qSrc;
    if (c.bVqe) return &c.qVqe;
    return &c.qOut;
}

void send_stat(MI_U32 dev, MI_U32 chn, const Chn &c, const MI_AudioQueue *q) {
    StatPayload s{};
    s.dev = dev;
    s.chn = chn;
    s.u32Capacity = static_cast<MI_U32>(q->s32Capacity);
    s.u32Fill = static_cast<MI_U32>(q->s32Fill);
    s.u64Seconds = (board_monotonic_ns() - c.u64StartNs) / 1000000000ull;
    s.u64BytesSent = c.u64BytesSent;
    MI_S32 r = request(kIocStat, &s);
    // The statistics are the driver's; a refusal does not undo a chunk that
    // was played.
    if (r != 0)
        AO_ERR("Dev%d Chn%d failed to send statistics!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
}

// Pushes the output queue into the driver. *no_room tells a NOBUF that
// only means "no room yet" (the data stays queued) from real failures.
MI_S32 push_queue(MI_U32 dev, MI_U32 chn, MI_AudioQueue *q, MI_S32 timeout, bool *no_room) {
    Chn &c = g_dev[dev].chn[chn];
    *no_room = false;
    if (timeout < -1) {
        AO_ERR("The timeour param is illegal!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    MI_S32 result = 0;
    while (q->s32Fill >= 1) {
        MI_S32 chunk = std::min(q->s32Fill, kQueueBytes);
        MI_S32 r = wait_room(dev, chn, static_cast<MI_U64>(chunk), timeout);
        if (r != 0) {
            *no_room = r == err(E_MI_ERR_NOBUF);
            return r;
        }
        if ((r = _MI_AudioQueueDraw(q, c.pu8Out, chunk)) != 0) {
            AO_ERR("Input Queue has not enough data!!!!\n");
            return r;
        }
        dump_write(kDfDst, c.pu8Out, static_cast<size_t>(chunk));
        PushPayload p{};
        p.dev = dev;
        p.chn = chn;
        p.frame.apVirAddr[0] = c.pu8Out;
        p.frame.u32Len = static_cast<MI_U32>(chunk);
        if ((r = request(kIocPush, &p)) != 0) {
            AO_ERR("Dev%d Chn%d failed to send frame!!! error number:0x%x!!!\n", static_cast<int>(dev),
                   static_cast<int>(chn), static_cast<unsigned>(r));
            return r;
        }
        c.u64BytesSent += static_cast<MI_U64>(chunk);
        send_stat(dev, chn, c, q);
        result = r;
    }
    return result;
}

}  // namespace

MI_S32 _MI_AO_SendToChnInputPort(MI_U32 dev, MI_U32 chn, MI_AudioQueue *q, const MI_AudioFrame *, MI_S32 timeout) {
    MI_AO_ASSERT(0 != q);
    bool no_room = false;
    return push_queue(dev, chn, q, timeout, &no_room);
}

MI_S32 MI_AO_SendFrame(MI_U32 dev, MI_U32 chn, MI_AudioFrame *frm, MI_S32 timeout) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    MI_AO_ASSERT(0 != frm);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &c = d.chn[chn];
    ReadHold state_hold(&c.stateLock);
    if (!d.bEnabled) {
        AO_ERR("Dev is disable!!!\n");
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (!c.bEnabled) {
        AO_ERR("Chn is disable!!!\n");
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (frm->u32Len == 0 || frm->u32Len > static_cast<MI_U32>(kQueueBytes)) {
        AO_ERR("pstData->u32Len is error, pstData->u32Len[%d], range(0,%d].\n", static_cast<int>(frm->u32Len),
               kQueueBytes);
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    if (timeout < -1) {
        AO_ERR("The timeout param is illegal!!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    MI_AO_ASSERT(0 != frm->apVirAddr[0]);
    frm->eBitwidth = d.stAttr.u32BitWidth;
    frm->eSoundmode = d.stAttr.u32SoundMode;
    // The station sends from several threads (ring tone, talk-back) without
    // a lock of its own: one frame at a time runs through a channel's
    // queues, and a clear or a stage switch waits for the frame's push.
    WriteHold proc_hold(&c.procLock);
    bool overflow = false;
    MI_U64 need = estimate_need(d, c, frm->u32Len, &overflow);
    MI_S32 r = wait_room(dev, chn, need, timeout);
    if (r != 0) return r;
    dump_write(kDfUser, frm->apVirAddr[0], frm->u32Len);
    if (_MI_AudioQueueInsert(first_stage_queue(c), frm->apVirAddr[0], static_cast<MI_S32>(frm->u32Len)) ==
        err(E_MI_ERR_NOBUF))
        overflow = true;
    if ((r = run_stages(dev, chn, frm)) != 0) return r;
    bool no_room = false;
    r = push_queue(dev, chn, &c.qOut, 0, &no_room);
    // What the final look could not place stays queued and plays with the
    // next frame: the frame itself was taken, so a caller must not send it
    // again.
    if (r != 0 && !no_room) return r;
    return overflow ? err(E_MI_ERR_NOBUF) : 0;
}

MI_S32 MI_AO_QueryChnStat(MI_U32 dev, MI_U32 chn, MI_AO_ChnState *st) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    MI_AO_ASSERT(0 != st);
    Dev &d = g_dev[dev];
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    if (!d.bEnabled) {
        AO_ERR("Dev%d has not been enabled.\n", di);
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (!d.chn[chn].bEnabled) {
        AO_ERR("Dev%d Chn%d has not been enabled.\n", di, ci);
        return err(E_MI_ERR_NOT_ENABLE);
    }
    StatePayload p{};
    p.dev = dev;
    p.chn = chn;
    MI_S32 r = request(kIocState, &p);
    if (r == 0)
        *st = p.state;
    else
        AO_ERR("Dev%d Chn%d failed to get dma buffer info!!! error number:0x%x!!!\n", di, ci,
               static_cast<unsigned>(r));
    return r;
}

namespace {

// Pause and resume: the enable checks, the paused flag's state, the request.
MI_S32 set_paused(MI_U32 dev, MI_U32 chn, bool pause) {
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &c = d.chn[chn];
    ReadHold state_hold(&c.stateLock);
    WriteHold pause_hold(&c.pauseLock);
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    MI_S32 gate = check_enabled(d, dev, chn);
    if (gate != 0) return gate;
    if (c.bPaused == (pause ? 1 : 0)) {
        AO_ERR(pause ? "Dev%d Chn%d has been paused.\n" : "Dev%d Chn%d has been resumed.\n", di, ci);
        return err(E_MI_ERR_NOT_PERM);
    }
    DevChnPayload p = {dev, chn};
    MI_S32 r = request(pause ? kIocPause : kIocResume, &p);
    if (r != 0) {
        AO_ERR(pause ? "Dev%d Chn%d failed to pause chn!!! error number:0x%x!!!\n"
                     : "Dev%d Chn%d failed to resume chn!!! error number:0x%x!!!\n",
               di, ci, static_cast<unsigned>(r));
        return r;
    }
    c.bPaused = pause ? 1 : 0;
    return 0;
}

}  // namespace

MI_S32 MI_AO_PauseChn(MI_U32 dev, MI_U32 chn) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    return set_paused(dev, chn, true);
}

MI_S32 MI_AO_ResumeChn(MI_U32 dev, MI_U32 chn) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    return set_paused(dev, chn, false);
}

MI_S32 MI_AO_ClearChnBuf(MI_U32 dev, MI_U32 chn) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &c = d.chn[chn];
    ReadHold state_hold(&c.stateLock);
    WriteHold proc_hold(&c.procLock);
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    MI_S32 gate = check_enabled(d, dev, chn);
    if (gate != 0) return gate;
    DevChnPayload p = {dev, chn};
    MI_S32 r = request(kIocClear, &p);
    if (r != 0) {
        AO_ERR("Dev%d Chn%d failed to clear chn buffer!!! error number:0x%x!!!\n", di, ci, static_cast<unsigned>(r));
        return r;
    }
    for (MI_AudioQueue *q : {&c.qDec, &c.qOut, &c.qSrc, &c.qVqe})
        if (q->pu8Data) _MI_AudioQueueClear(q);
    return 0;
}
