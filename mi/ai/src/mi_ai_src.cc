// Audio input: resampling. The output converter brings a channel's
// processed signal to the rate the caller asked for; the two converters of
// the voice-quality input bring the microphone and the echo reference to
// the record's working rate. One routine runs all three, in 256-sample
// blocks.
#include "mi_ai_internal.h"

#include <cstring>

using namespace mi_ai;

namespace {

// Converts sample rates for a channel's output and for the microphone and reference inputs of
// voice processing, through the device's converter library. Init calls leave each converter's
// handle and buffer in the channel record, the run routine picks one of them by the input queue it
// is given, and deinit calls release them. The public enable call asks the driver first, then
// builds queues and converters for each channel in range, and undoes this if a step fails. The
// disable call also goes to the driver before it takes anything down.
constexpr MI_U32 kBlockSamples = 256;

// Payload of the enable request. Its size is part of the request code below, so a changed field
// changes the request as well.
struct DevChnRate {
    MI_U32 dev;
    MI_U32 chn;
    MI_U32 rate;
};
struct DevChn {
    MI_U32 dev;
    MI_U32 chn;
};
constexpr unsigned long kIocEnableReSmp = MI_IOC(MI_IOC_W, 0x0F, sizeof(DevChnRate));
constexpr unsigned long kIocDisableReSmp = MI_IOC(MI_IOC_W, 0x10, sizeof(DevChn));

// The callers here only test for a result of 0 or more, which makes this the list of accepted
// rates; 44100, for example, gives -1.
int rate_index(MI_U32 rate) {
    switch (rate) {
    case 8000: return 0;
    case 16000: return 1;
    case 32000: return 2;
    case 48000: return 3;
    default: return -1;
    }
}

// The output converter's channels: the sound mode's, or one after beam
// forming made the signal mono.
MI_U32 ores_channels(const Dev &d, const Chn &c) { return c.bBf ? 1 : sound_mode_channels(d.stAttr.u32SoundMode); }

// Releases one converter (handle and buffer); NULL_PTR when the release
// entry is missing (the handle is then kept).
MI_S32 release_converter(Dev &d, void *&handle, char *&buf) {
    // A null handle is not an error: the buffer is still freed, which covers a converter whose
    // setup stopped between allocation and init.
    if (handle) {
        if (!d.src.IaaSrc_Release) return err(E_MI_ERR_NULL_PTR);
        // The handle goes first because the library set the instance up with this buffer; freeing
        // the buffer earlier would pull memory from under the release call.
        d.src.IaaSrc_Release(handle);
        handle = nullptr;
    }
    ai_free(buf);
    buf = nullptr;
    return 0;
}

}  // namespace

// A rate outside the four accepted ones stops at the assertion, while two accepted rates without a
// conversion mode are logged and give ILLEGAL_PARAM.
MI_S32 _MI_AI_GetSrcConvertMode(MI_U32 in_rate, MI_U32 out_rate) {
    MI_AI_ASSERT(rate_index(in_rate) >= 0 && rate_index(out_rate) >= 0);
    int mode = _MI_AudioSrcConvertMode(in_rate, out_rate);
    if (mode < 0) {
        AI_ERR("Can't found correct mode for sample rate %d to %d\n", static_cast<int>(in_rate),
               static_cast<int>(out_rate));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    return mode;
}

// Expects the channel to hold no output converter, since buffer and handle are overwritten. On
// failure, whatever was made stays in the record, and the caller must run _MI_AI_ReSmpDeinit to
// release it.
MI_S32 _MI_AI_ReSmpInit(MI_U32 dev, MI_U32 chn, MI_U32 out_rate) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    // The converter sits late in the chain, so its input rate is the chain's rate, which differs
    // from the device rate once voice-processing input resampling exists.
    MI_U32 in_rate = chain_rate(d, c);
    MI_S32 mode = _MI_AI_GetSrcConvertMode(in_rate, out_rate);
    MI_AI_ASSERT(mode >= 0);
    if (!d.src.IaaSrc_GetBufferSize) {
        AI_ERR("IaaSrc_GetBufferSize function pointer is NULL!!!\n");
        return err(E_MI_ERR_NULL_PTR);
    }
    unsigned size = d.src.IaaSrc_GetBufferSize(mode);
    if (size == 0) {
        AI_ERR("src buffer size is zero!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    CamOsPrintf("[%s:%d] Src buffer size:%d.\n", __FUNCTION__, __LINE__, static_cast<int>(size));
    c.pSrcBuf = static_cast<char *>(ai_alloc(size));
    if (!c.pSrcBuf) {
        AI_ERR("Malloc IaaSrc_GetBufferSize failed.\n");
        return err(E_MI_ERR_NOMEM);
    }
    if (!d.src.IaaSrc_Init) {
        AI_ERR("IaaSrc_Init function pointer is NULL!!!\n");
        return err(E_MI_ERR_NULL_PTR);
    }
    // The input rate is passed in kHz, so 48000 becomes 48; the target rate is conveyed only
    // through the mode.
    MI_SrcInitRecord init = {in_rate / 1000, static_cast<MI_U32>(mode), ores_channels(d, c), kBlockSamples,
                             kBlockSamples};
    c.pSrcHandle = d.src.IaaSrc_Init(c.pSrcBuf, &init);
    if (!c.pSrcHandle) {
        AI_ERR("_MI_AI_ReSmpInit Fail !!!!!\n");
        return err(E_MI_ERR_NULL_PTR);
    }
    return 0;
}

MI_S32 _MI_AI_ReSmpDeinit(MI_U32 dev, MI_U32 chn) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    MI_S32 r = release_converter(d, c.pSrcHandle, c.pSrcBuf);
    if (r != 0) AI_ERR("IaaSrc_Release function pointer is NULL!!!\n");
    return r;
}

// Builds two converters with equal settings, one for the microphone and one for the reference.
// They start from the device rate, because they are what brings the signal to the working rate. A
// failure leaves the finished parts in the record for _MI_AI_SrcDeinitForVqe.
MI_S32 _MI_AI_SrcInitForVqe(MI_U32 dev, MI_U32 chn, MI_U32 work_rate) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    MI_S32 mode = _MI_AI_GetSrcConvertMode(d.stAttr.u32SampleRate, work_rate);
    MI_AI_ASSERT(mode >= 0);
    if (!d.src.IaaSrc_GetBufferSize) {
        AI_ERR("Dev%d Chn%d IaaSrc_GetBufferSize function pointer is NULL!!!\n", di, ci);
        return err(E_MI_ERR_NULL_PTR);
    }
    unsigned size = d.src.IaaSrc_GetBufferSize(mode);
    if (size == 0) {
        AI_ERR("Dev%d Chn%d src buffer size is zero!!!\n", di, ci);
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    CamOsPrintf("[%s:%d] Dev%d Chn%d Src buffer size:%d.\n", __FUNCTION__, __LINE__, di, ci, static_cast<int>(size));
    c.pSrcMicBuf = static_cast<char *>(ai_alloc(size));
    // The second allocation is tried only after the first succeeded, so the one check below covers
    // both.
    c.pSrcRefBuf = c.pSrcMicBuf ? static_cast<char *>(ai_alloc(size)) : nullptr;
    if (!c.pSrcMicBuf || !c.pSrcRefBuf) {
        AI_ERR("Dev%d Chn%d Malloc IaaSrc_GetBufferSize failed.\n", di, ci);
        return err(E_MI_ERR_NOMEM);
    }
    if (!d.src.IaaSrc_Init) {
        AI_ERR("Dev%d Chn%d IaaSrc_Init function pointer is NULL!!!\n", di, ci);
        return err(E_MI_ERR_NULL_PTR);
    }
    // The channel count comes from the sound mode alone; beam forming reduces it only for the
    // output converter.
    MI_SrcInitRecord init = {d.stAttr.u32SampleRate / 1000, static_cast<MI_U32>(mode),
                             sound_mode_channels(d.stAttr.u32SoundMode), kBlockSamples, kBlockSamples};
    c.pSrcMicHandle = d.src.IaaSrc_Init(c.pSrcMicBuf, &init);
    c.pSrcRefHandle = c.pSrcMicHandle ? d.src.IaaSrc_Init(c.pSrcRefBuf, &init) : nullptr;
    if (!c.pSrcMicHandle || !c.pSrcRefHandle) {
        AI_ERR("Dev%d Chn%d IaaSrc_Init Fail !!!!!\n", di, ci);
        return err(E_MI_ERR_NULL_PTR);
    }
    return 0;
}

MI_S32 _MI_AI_SrcDeinitForVqe(MI_U32 dev, MI_U32 chn) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    // The reference converter is released only if the microphone's release succeeded. Both depend
    // on the same library entry, so when it is missing for one it is missing for the other.
    if (release_converter(d, c.pSrcMicHandle, c.pSrcMicBuf) != 0 ||
        release_converter(d, c.pSrcRefHandle, c.pSrcRefBuf) != 0) {
        AI_ERR("Dev%d Chn%d IaaSrc_Release function pointer is NULL!!!\n", static_cast<int>(dev),
               static_cast<int>(chn));
        return err(E_MI_ERR_NULL_PTR);
    }
    return 0;
}

// Converts as many whole blocks as the input queue holds. A remainder shorter than one block stays
// queued for the next call.
MI_S32 _MI_AI_DoSrc(MI_U32 dev, MI_U32 chn, MI_AI_Queue *in, MI_AI_Queue *out) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX && in && out);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    // Bit width 0 stands for the 16-bit samples that the factor 2 and the int16_t casts below rely
    // on.
    MI_AI_ASSERT(c.apu8Work[0] && c.apu8Work[1] && d.stAttr.u32BitWidth == 0 && d.stAttr.u32SoundMode <= 2);
    void *handle;
    MI_AI_DumpFile f_in, f_out;
    MI_U32 ch = sound_mode_channels(d.stAttr.u32SoundMode);
    // The address of the input queue selects the converter and its dump files, so callers must
    // pass the channel's own queue and not a copy. Any queue other than these three stops at the
    // assertion.
    if (in == &c.q[kQOres]) {
        handle = c.pSrcHandle;
        f_in = MI_AI_DF_RES_IN;
        f_out = MI_AI_DF_RES_OUT;
        ch = ores_channels(d, c);
    } else if (in == &c.q[kQResMic]) {
        handle = c.pSrcMicHandle;
        f_in = MI_AI_DF_RES_IN_AI;
        f_out = MI_AI_DF_RES_OUT_AI;
    } else {
        MI_AI_ASSERT(in == &c.q[kQResRef]);
        handle = c.pSrcRefHandle;
        f_in = MI_AI_DF_RES_IN_AO;
        f_out = MI_AI_DF_RES_OUT_AO;
    }
    MI_AI_ASSERT(handle);
    // Bytes per block: 512 for mono and 1024 for stereo. With 2500 bytes of stereo queued, the
    // loop runs twice and leaves 452.
    const MI_S32 block = static_cast<MI_S32>(ch * 2 * kBlockSamples);
    MI_U8 *a = c.apu8Work[0], *b = c.apu8Work[1];
    while (in->s32Fill >= block) {
        std::memset(a, 0, kWorkBufBytes);
        std::memset(b, 0, kWorkBufBytes);
        MI_S32 r = _MI_AI_QueueDraw(in, a, block);
        if (r != 0) {
            AI_ERR("Dev%d Chn%d Failed to call _MI_AI_QueueDraw!!!\n", di, ci);
            return r;
        }
        _MI_AI_DumpWrite(f_in, chn, a, static_cast<size_t>(block));
        if (!d.src.IaaSrc_Run) {
            AI_ERR("Dev%d Chn%d IaaSrc_Run function pointer is NULL!!!\n", di, ci);
            return err(E_MI_ERR_NULL_PTR);
        }
        int m = d.src.IaaSrc_Run(handle, reinterpret_cast<int16_t *>(a), reinterpret_cast<int16_t *>(b),
                                 static_cast<int>(kBlockSamples));
        // A failing run gives no output for the block.
        if (m < 0) m = 0;
        // The run's result counts samples per channel: 768 stereo samples make 2 x 2 x 768 = 3072
        // bytes. The 64-bit product cannot wrap before the size check.
        uint64_t bytes = static_cast<uint64_t>(ch) * 2u * static_cast<uint64_t>(m);
        // Keeps the dump and the insert within the work buffer; in stereo, 6400 samples per
        // channel fill its 25600 bytes exactly and still pass.
        if (bytes > kWorkBufBytes) {
            AI_ERR("Dev%d Chn%d Src out size is too big:%d\n", di, ci, 2 * m);
            return err(E_MI_ERR_NOBUF);
        }
        _MI_AI_DumpWrite(f_out, chn, b, static_cast<size_t>(bytes));
        r = _MI_AI_QueueInsert(out, b, static_cast<MI_S32>(bytes));
        if (r != 0) {
            AI_ERR("Dev%d Chn%d Failed to call _MI_AI_QueueInsert!!!\n", di, ci);
            return r;
        }
    }
    return 0;
}

MI_S32 MI_AI_EnableReSmp(MI_U32 dev, MI_U32 chn, MI_U32 out_rate) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(rate_index(out_rate) >= 0);
    Dev &d = g_dev[dev];
    // Locks are taken in the order device, channel, stage, the same as in MI_AI_DisableReSmp; keep
    // that order in new code to avoid a deadlock. The stage lock is held for writing because
    // queues, handles and flags of the stage change.
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_U32 rate = chain_rate(d, ch);
    // Compared with the chain's rate, not the device's: if voice processing brings a 48000 device
    // down to 16000, a request for 16000 is refused and one for 48000 goes on. This check comes
    // before the enable checks, so its error wins.
    if (out_rate == rate) {
        AI_ERR("Don't need to resample!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    if (!d.bEnabled) {
        AI_ERR("Dev%d has not been enabled.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (!ch.bEnabled) {
        AI_ERR("Dev%d Chn%d has not been enabled.\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    // A running converter is not switched to another rate; the caller has to disable it first.
    if (ch.bOres) {
        AI_ERR("Dev%d Chn%d has been enable resample!!!\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_PERM);
    }
    DevChnRate p = {dev, chn, out_rate};
    // The driver goes first, so its refusal needs no cleanup here. Any later failure has to send
    // the matching disable request.
    MI_S32 r = request(kIocEnableReSmp, &p);
    if (r != 0) {
        AI_ERR("Dev%d Chn%d failed to enable resample!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
        return r;
    }
    MI_U32 first, end;
    chn_range(d, chn, &first, &end);
    // Stops at the first channel that fails, keeping its error in r for the rollback below.
    for (MI_U32 c = first; c < end && r == 0; ++c) {
        Chn &cc = d.chn[c];
        MI_U32 block = ores_channels(d, cc) * 2 * kBlockSamples;
        // The output queue takes the converted signal: sized at the output
        // rate.
        r = _MI_AI_QueueInit(&cc.q[kQOres], stage_queue_bytes(d.stAttr, rate, block));
        // The input queue above holds the signal before conversion and is sized at the chain's
        // rate; only the channel output queue needs room at the new rate.
        if (r == 0) r = ensure_capacity(&cc.q[kQChnOut], stage_queue_bytes(d.stAttr, out_rate, block));
        if (r == 0 && (r = _MI_AI_ReSmpInit(dev, c, out_rate)) != 0)
            AI_ERR("Dev%d Chn%d failed to call _MI_AI_ReSmpInit!!!\n", static_cast<int>(dev), static_cast<int>(c));
    }
    if (r != 0) {
        // Goes over the full range, including channels the loop above never reached; for those the
        // converter release finds a null handle.
        for (MI_U32 c = first; c < end; ++c) {
            _MI_AI_QueueDeinit(&d.chn[c].q[kQOres]);
            if (_MI_AI_ReSmpDeinit(dev, c) != 0) return err(E_MI_ERR_NULL_PTR);
        }
        DevChn q = {dev, chn};
        MI_S32 r2 = request(kIocDisableReSmp, &q);
        if (r2 != 0)
            AI_ERR("Dev%d Chn%d failed to disable resample!!! error number:0x%x!!!\n", static_cast<int>(dev),
                   static_cast<int>(chn), static_cast<unsigned>(r2));
        // Returns the error that caused the rollback; a failing disable request is only logged.
        return r;
    }
    _MI_AI_OpenDumpFile(dev, chn, MI_AI_DUMP_RES, rate, out_rate);
    // Set last, once every step has succeeded. Flag and rate are stored on the channel named in
    // the call, although in queue mode every channel in range got a queue and a converter.
    ch.bOres = 1;
    ch.u32OresRate = out_rate;
    return 0;
}

MI_S32 MI_AI_DisableReSmp(MI_U32 dev, MI_U32 chn) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    if (!d.bEnabled) {
        AI_ERR("Dev%d has not been enabled.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (!ch.bEnabled) {
        AI_ERR("Dev%d Chn%d has not been enabled.\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    // Disabling a stage that is not on succeeds without asking the driver, so the call can be
    // repeated.
    if (!ch.bOres) return 0;
    DevChn p = {dev, chn};
    MI_S32 r = request(kIocDisableReSmp, &p);
    // If the driver refuses, queues, converters and flag stay as they were and the stage remains
    // enabled.
    if (r != 0) return r;
    MI_U32 first, end;
    chn_range(d, chn, &first, &end);
    for (MI_U32 c = first; c < end; ++c) {
        _MI_AI_QueueDeinit(&d.chn[c].q[kQOres]);
        // A failed release ends the call before the flag is cleared, so the channel still counts
        // as resampling.
        if ((r = _MI_AI_ReSmpDeinit(dev, c)) != 0) return r;
    }
    _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_RES);
    ch.bOres = 0;
    ch.u32OresRate = 0;
    return 0;
}
