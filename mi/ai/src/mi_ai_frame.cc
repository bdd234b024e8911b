// Audio input: frame capture. A captured buffer is described in the
// caller's frame, pushed through the channel's enabled stages in a fixed
// order over the channel's byte queues, and held until the caller gives it
// back.
#include "mi_ai_internal.h"
#include "mi_sys.h"

#include <cstring>

using namespace mi_ai;

namespace {

// Stage flags of one channel for one call.
struct Stages {
    bool aed, ssl, res, aec, bf, vqe, ores, enc;
    bool any_chain() const { return res || aec || bf || vqe || ores || enc; }
};

Stages read_stages(const Chn &c) {
    Stages s{};
    const MI_AI_VqeConfig &cfg = c.stVqeCfg;
    s.aed = c.bAed;
    s.bf = c.bBf;
    s.ssl = c.bSsl && (!c.bBf || c.bSslWithBf);
    s.res = c.bResForVqe;
    s.aec = c.bVqeEnabled && cfg.bAecOpen;
    s.vqe = c.bVqeEnabled && (cfg.bHpfOpen || cfg.bAnrOpen || cfg.bAgcOpen || cfg.bEqOpen);
    s.ores = c.bOres;
    s.enc = c.bAenc;
    return s;
}

// Layout of a captured buffer of L bytes: M microphone blocks, then R
// reference blocks, each S bytes.
struct Layout {
    MI_U32 m, r, s;
};

Layout layout_of(MI_U32 dev, const MI_AudioDevAttr &a, MI_U32 len) {
    Layout l{};
    if (a.u32SoundMode == MI_AUDIO_SOUND_MODE_QUEUE) {
        l.m = a.u32ChnCnt;
        l.r = dev == 2 ? 0 : (a.u32ChnCnt == 1 ? 1 : 2);
    } else {
        l.m = 1;
        l.r = dev == 2 ? 0 : 1;
    }
    l.s = len / (l.m + l.r);
    return l;
}

// The next stage's queue after a stage: the first of the later stages that
// is on, else the channel output.
MI_AI_Queue *next_queue(Chn &c, const Stages &s, int after) {
    // after: 0 RES, 1 AEC, 2 BF, 3 VQE, 4 ORES
    if (after < 1 && s.aec) return &c.q[kQAecMic];
    if (after < 2 && s.bf) return &c.q[kQBf];
    if (after < 3 && s.vqe) return &c.q[kQVqe];
    if (after < 4 && s.ores) return &c.q[kQOres];
    if (s.enc) return &c.q[kQEnc];
    return &c.q[kQChnOut];
}

// Gives the held buffer back once.
void put_back(Chn &c) {
    if (!c.bHeld) return;
    c.bHeld = false;
    MI_SYS_PutOutputPortBuf(c.u32HeldHandle);
}

// Runs the stages of channel c on its data d (S bytes). 0, or the failing
// step's code after its warning line.
MI_S32 run_channel(MI_U32 dev, MI_U32 chn, MI_U32 c, MI_U8 *d, MI_U8 *ref, const MI_SYS_PortBufInfo &info,
                   MI_S32 s_bytes, MI_AudioFrame *frm, MI_AudioEchoFrame *echo) {
    Dev &dv = g_dev[dev];
    Chn &ch = dv.chn[c];
    bool queue_mode = dv.stAttr.u32SoundMode == MI_AUDIO_SOUND_MODE_QUEUE;
    // The given channel's flags rule every channel of the range (queue
    // mode configures all channels through channel 0).
    WriteHold stage(&dv.chn[chn].stageLock);
    Stages s = read_stages(dv.chn[chn]);
    bool has_ref = dev != 2 && ref;
    MI_S32 r = 0;
    if (s.aed && _MI_AI_QueueInsert(&ch.q[kQAed], d, s_bytes) != 0) {
        AI_WRN("_MI_AI_QueueInsert failed\n");
        AI_WRN("Aed Queue has not enough size!!!current size[%d] max size[%d].\n", ch.q[kQAed].s32Fill,
               ch.q[kQAed].s32Capacity);
    }
    if (s.ssl && _MI_AI_QueueInsert(&ch.q[kQSsl], d, s_bytes) != 0) AI_WRN("_MI_AI_QueueInsert failed\n");

    // The chain input. The microphone and the reference go in together or
    // not at all: the echo canceller relies on both queues holding equal
    // amounts.
    MI_AI_Queue *in = nullptr, *in_ref = nullptr;
    if (s.res) {
        in = &ch.q[kQResMic];
        if (has_ref) in_ref = &ch.q[kQResRef];
    } else if (s.aec) {
        in = &ch.q[kQAecMic];
        if (has_ref) in_ref = &ch.q[kQAecRef];
    } else if (s.bf) {
        in = &ch.q[kQBf];
    } else if (s.vqe) {
        in = &ch.q[kQVqe];
    } else if (s.ores) {
        in = &ch.q[kQOres];
    } else if (s.enc) {
        in = &ch.q[kQEnc];
    }
    if (in) {
        if (in_ref && in_ref->s32Capacity - in_ref->s32Fill < s_bytes) {
            r = err(E_MI_ERR_NOBUF);
        } else if ((r = _MI_AI_QueueInsert(in, d, s_bytes)) == 0 && in_ref) {
            r = _MI_AI_QueueInsert(in_ref, ref, s_bytes);
        }
        if (r != 0) {
            AI_WRN("_MI_AI_QueueInsert failed\n");
            return r;
        }
    }
    _MI_AI_DumpWrite(MI_AI_DF_SRC, c, d, static_cast<size_t>(s_bytes));

    if (s.aed && _MI_AI_DoAed(dev, c, &ch.q[kQAed]) != 0) AI_WRN("_MI_AI_DoAed failed\n");
    if (s.ssl && (r = _MI_AI_DoSsl(dev, c, &ch.q[kQSsl])) != 0) {
        AI_WRN("_MI_AI_DoSsl failed\n");
        return r;
    }
    if (s.res) {
        if ((r = _MI_AI_DoSrc(dev, c, &ch.q[kQResMic], next_queue(ch, s, 0))) != 0) {
            AI_WRN("_MI_AI_DoSrc failed\n");
            return r;
        }
        if (has_ref) {
            MI_AI_Queue *ref_out = s.aec ? &ch.q[kQAecRef] : &ch.q[kQRefSink];
            if ((r = _MI_AI_DoSrc(dev, c, &ch.q[kQResRef], ref_out)) != 0) {
                AI_WRN("_MI_AI_DoSrc failed\n");
                return r;
            }
            if (!s.aec) _MI_AI_QueueClear(&ch.q[kQRefSink]);
        }
    }
    if (s.aec && (r = _MI_AI_New_DoAEC(dev, c, info, &ch.q[kQAecMic], next_queue(ch, s, 1))) != 0) {
        AI_WRN("_MI_AI_DoAEC failed\n");
        return r;
    }
    if (s.bf && (r = _MI_AI_DoBf(dev, c, &ch.q[kQBf], next_queue(ch, s, 2))) != 0) {
        AI_WRN("_MI_AI_DoSslAndBf failed\n");
        return r;
    }
    if (s.vqe && (r = _MI_AI_DoVqe(dev, c, &ch.q[kQVqe], next_queue(ch, s, 3))) != 0) {
        AI_WRN("_MI_AI_DoVqe failed\n");
        return r;
    }
    if (s.ores && (r = _MI_AI_DoSrc(dev, c, &ch.q[kQOres], next_queue(ch, s, 4))) != 0) {
        AI_WRN("_MI_AI_DoSrc failed\n");
        return r;
    }
    if (s.enc && (r = _MI_AI_DoAenc(dev, c, &ch.q[kQEnc], &ch.q[kQChnOut], &dv.chn[chn].stAencAttr)) != 0) {
        AI_WRN("_MI_AI_DoAenc failed\n");
        return r;
    }
    stage.release();

    if (!s.any_chain()) {
        _MI_AI_DumpWrite(MI_AI_DF_CHN_OUT, c, d, static_cast<size_t>(s_bytes));
        return 0;
    }
    r = queue_mode ? _MI_AI_SendToChnOutputPortForQueueMode(dev, c, &ch.q[kQChnOut], frm, echo)
                   : _MI_AI_SendToChnOutputPort(dev, c, &ch.q[kQChnOut], frm, echo);
    if (r != 0) AI_WRN("_MI_AI_SendToChnOutputPort failed\n");
    return r;
}

}  // namespace

MI_S32 MI_AI_GetFrame(MI_U32 dev, MI_U32 chn, MI_AudioFrame *frm, MI_AudioEchoFrame *echo, MI_S32 ms) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(frm);
    if (ms < -1) {
        AI_ERR("Invalid paramter s32MilliSec!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    if (!d.bEnabled || !ch.bEnabled) return err(E_MI_ERR_NOT_ENABLE);
    if (ch.s32Fd == -1) {
        AI_ERR("Dev%d Chn%d Fd:%d is error!!!\n", static_cast<int>(dev), static_cast<int>(chn), ch.s32Fd);
        return err(E_MI_ERR_NOT_READY);
    }
    std::memset(frm, 0, sizeof *frm);
    // A buffer the caller never gave back would be lost to the driver.
    if (ch.bHeld) {
        AI_WRN("Dev%d Chn%d the last frame was not released, giving it back.\n", static_cast<int>(dev),
               static_cast<int>(chn));
        put_back(ch);
    }
    if (_MI_FrameWaitReadable(ch.s32Fd, ms) != 1) return err(E_MI_ERR_NOBUF);
    MI_ChnPort port = {E_MI_MODULE_ID_AI, dev, chn, 0};
    MI_SYS_PortBufInfo info{};
    MI_U32 handle = 0;
    MI_S32 r = MI_SYS_GetOutputPortBuf(&port, &info, &handle);
    if (r != 0) return r;
    ch.u32HeldHandle = handle;
    ch.bHeld = true;

    if (info.u32Seq != ch.u32ExpectedSeq) {
        AI_WRN("Dev%d Chn%d Buffer(s) is lost due to slow fetching!!!\n", static_cast<int>(dev),
               static_cast<int>(chn));
        AI_WRN("Current buf index[%d], recording buf index[%d].\n", static_cast<int>(info.u32Seq),
               static_cast<int>(ch.u32ExpectedSeq));
        ch.u32ExpectedSeq = info.u32Seq;
    }
    const MI_AudioDevAttr &a = d.stAttr;
    auto *base = reinterpret_cast<MI_U8 *>(static_cast<uintptr_t>(info.u64DataAddr));
    MI_U32 len = info.u32Len;
    Layout l = layout_of(dev, a, len);
    bool queue_mode = a.u32SoundMode == MI_AUDIO_SOUND_MODE_QUEUE;
    frm->eBitwidth = a.u32BitWidth;
    frm->eSoundmode = a.u32SoundMode;
    frm->u64TimeStamp = info.u64Pts;
    frm->u32Seq = ch.u32ExpectedSeq;
    frm->u32Len = len;
    frm->u32SrcPcmLen = len;
    frm->apVirAddr[0] = base;
    frm->apSrcPcmVirAddr[0] = base;
    bool mute;
    {
        ReadHold param(&ch.paramLock);
        mute = ch.bMute != 0;
    }
    if (queue_mode) {
        for (MI_U32 i = 1; i < l.m && i < MI_AI_CHN_NUM_MAX; ++i) {
            frm->apVirAddr[i] = base + i * l.s;
            frm->apSrcPcmVirAddr[i] = base + i * l.s;
        }
        if (mute) std::memset(base, 0, static_cast<size_t>(l.m) * l.s);
    } else if (mute) {
        std::memset(base, 0, l.s);
    }
    if (echo) {
        std::memset(echo, 0, sizeof *echo);
        MI_AudioFrame &e = echo->stRefFrame;
        e.eBitwidth = a.u32BitWidth;
        e.eSoundmode = a.u32SoundMode;
        e.u64TimeStamp = info.u64Pts;
        e.u32Seq = ch.u32ExpectedSeq;
        if (dev == 2) {
            e.u32Len = 0;
            echo->bValid = 0;
        } else {
            e.u32Len = l.r * l.s;
            echo->bValid = 1;
            for (MI_U32 i = 0; i < l.r; ++i) e.apVirAddr[i] = base + (l.m + i) * l.s;
        }
    }
    ++ch.u32ExpectedSeq;

    MI_U32 first, end;
    chn_range(d, chn, &first, &end);
    bool any_chain = false;
    for (MI_U32 c = first; c < end; ++c) {
        auto *data = static_cast<MI_U8 *>(frm->apVirAddr[queue_mode ? c : 0]);
        MI_U8 *ref = l.r ? base + l.s * (l.m + (c % l.r)) : nullptr;
        {
            // Flags only change under the stage lock; this read decides the
            // frame's final length below.
            ReadHold stage(&d.chn[chn].stageLock);
            any_chain = any_chain || read_stages(d.chn[chn]).any_chain();
        }
        r = run_channel(dev, chn, c, data, ref, info, static_cast<MI_S32>(l.s), frm, echo);
        if (r != 0) {
            put_back(ch);
            return r;
        }
    }
    if (dev != 2) {
        if (!any_chain) frm->u32Len -= l.r * l.s;
        frm->u32SrcPcmLen -= l.r * l.s;
    }
    return 0;
}

MI_S32 MI_AI_ReleaseFrame(MI_U32 dev, MI_U32 chn, MI_AudioFrame *frm, MI_AudioEchoFrame *echo) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(frm);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    if (!d.bEnabled || !ch.bEnabled) return err(E_MI_ERR_NOT_ENABLE);
    // A buffer already given back (after a failed chain, or a second
    // release) is not given back again.
    put_back(ch);
    std::memset(frm->apVirAddr, 0, sizeof frm->apVirAddr);
    frm->u32Len = 0;
    if (echo && echo->bValid == 1) {
        std::memset(echo->stRefFrame.apVirAddr, 0, sizeof echo->stRefFrame.apVirAddr);
        echo->stRefFrame.u32Len = 0;
    }
    return 0;
}
