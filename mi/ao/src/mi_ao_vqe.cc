// Audio output: the voice-quality stage (high-pass filter, noise reduction,
// gain control, equaliser) on the played signal, in 128-sample blocks.
#include "mi_ao_internal.h"

#include <cstddef>
#include <cstring>

using namespace mi_ao;

namespace {

// Runs a channel's played signal through a voice library whose entry points are held per device.
// MI_AO_SetVqeAttr stores a configuration, MI_AO_EnableVqe tells the driver and builds a library
// instance from the stored copy, and _MI_AO_DoVqe then moves whole blocks from one queue through
// that instance to another. MI_AO_DisableVqe undoes the enabling but keeps the configuration. The
// public calls take the device lock before the channel locks; _MI_AO_VqeInit and _MI_AO_DoVqe take
// none and use the same channel state, so their callers must hold them.
struct VqePayload {
    MI_U32 dev;
    MI_U32 chn;
    MI_AO_VqeConfig cfg;
};
// The gains start at byte 100 and 129 of them take 258 bytes, ending at 358; the record is then
// filled up to 360, a multiple of four.
static_assert(sizeof(MI_AO_VqeConfig) == 360, "voice-quality record");
static_assert(offsetof(MI_AO_VqeConfig, u32HpfFreq) == 16 && offsetof(MI_AO_VqeConfig, au32Anr) == 20 &&
                  offsetof(MI_AO_VqeConfig, au8Agc) == 36 && offsetof(MI_AO_VqeConfig, u32EqMode) == 96 &&
                  offsetof(MI_AO_VqeConfig, as16EqGain) == 100,
              "voice-quality record layout");
// 4 + 4 + 360 = 368, so the two indexes and the configuration lie together without padding.
static_assert(sizeof(VqePayload) == 368, "voice-quality payload");

constexpr unsigned long kIocSetVqeAttr = MI_IOC(MI_IOC_W, 0x1c, sizeof(VqePayload));
constexpr unsigned long kIocEnableVqe = MI_IOC(MI_IOC_W, 0x1d, sizeof(DevChnPayload));
constexpr unsigned long kIocDisableVqe = MI_IOC(MI_IOC_W, 0x1e, sizeof(DevChnPayload));

// The library's records, built from the channel's configuration.
struct NrRecord {
    MI_U32 on;
    MI_U32 params[3];
    // 0 to 2; a larger configured speed leaves 0 here.
    MI_U32 speed;
};
// The gains take 129 * 2 = 258 bytes, so pad completes the record: 4 + 4 + 258 + 2 = 268.
struct EqRecord {
    MI_U32 on;
    MI_U32 mode;
    MI_S16 gains[129];
    MI_U8 pad[2];
};
struct HpfRecord {
    MI_U32 on;
    MI_U32 mode;
    MI_U32 freq_code;
};
struct AgcRecord {
    MI_U32 on;
    MI_U8 params[60];
};
static_assert(sizeof(NrRecord) == 20 && sizeof(EqRecord) == 268 && sizeof(HpfRecord) == 12 &&
                  sizeof(AgcRecord) == 64,
              "library records");

// Maps the frequency to the library's code, 120 to 1 for example. A frequency outside the list,
// such as 100, is logged and gives 3, which the caller passes on like the other codes.
MI_U32 hpf_code(MI_U32 freq) {
    switch (freq) {
    case 80: return 0;
    case 120: return 1;
    case 150: return 2;
    default: AO_ERR("eHpfFreq is illegal = %d \n", static_cast<int>(freq)); return 3;
    }
}

// Frees the processing instance; NULL_PTR (the handle kept) without the
// free entry.
MI_S32 free_apc(Dev &d, Chn &c) {
    // The instance was set up inside pApcBuf, so it has to go before the buffer. The early return
    // keeps both, since the buffer must outlive a live instance. Without a handle, as after a
    // failed IaaApc_Init, just the buffer is released.
    if (c.pApcHandle) {
        if (!d.apc.IaaApc_Free) {
            AO_ERR("IaaApc_Free function pointer is NULL!!!\n");
            return err(E_MI_ERR_NULL_PTR);
        }
        d.apc.IaaApc_Free(c.pApcHandle);
        c.pApcHandle = nullptr;
    }
    ao_free(c.pApcBuf);
    c.pApcBuf = nullptr;
    return 0;
}

}  // namespace

MI_S32 MI_AO_SetVqeAttr(MI_U32 dev, MI_U32 chn, const MI_AO_VqeConfig *cfg) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    MI_AO_ASSERT(0 != cfg);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &c = d.chn[chn];
    ReadHold state_hold(&c.stateLock);
    // Taken for writing because stVqe and bVqeAttrSet change below, while MI_AO_GetVqeAttr reads
    // stVqe under the same lock.
    WriteHold proc_hold(&c.procLock);
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    MI_S32 r = check_enabled(d, dev, chn);
    if (r != 0) return r;
    // A running instance was built from stVqe, so the configuration can be replaced only after
    // MI_AO_DisableVqe.
    if (c.bVqe) {
        AO_ERR("Dev%d Chn%d has been enabled vqe.\n", di, ci);
        return err(E_MI_ERR_NOT_PERM);
    }
    if (cfg->u32WorkSampleRate != d.stAttr.u32SampleRate) {
        AO_ERR("Dev%d Chn%d Vqe worKing sample rate is deifferent from device sample rate.\n", di, ci);
        return err(E_MI_ERR_NOT_PERM);
    }
    // With the device at 48000 the stage can still be configured, but only with bHpfOpen off.
    if (cfg->bHpfOpen && cfg->u32WorkSampleRate != 8000 && cfg->u32WorkSampleRate != 16000) {
        AO_ERR("Hpf only supports 8/16K sampling rate!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    VqePayload p = {dev, chn, *cfg};
    // The driver is asked first: when it refuses, the channel keeps its previous configuration and
    // bVqeAttrSet is unchanged.
    if ((r = request(kIocSetVqeAttr, &p)) != 0) {
        AO_ERR("Dev%d Chn%d failed to set vqe attr!!! error number:0x%x!!!\n", di, ci, static_cast<unsigned>(r));
        return r;
    }
    c.stVqe = *cfg;
    c.bVqeAttrSet = 1;
    return 0;
}

// Needs an enabled device but not an enabled channel or stage. It returns whatever stVqe holds,
// without looking at bVqeAttrSet.
MI_S32 MI_AO_GetVqeAttr(MI_U32 dev, MI_U32 chn, MI_AO_VqeConfig *cfg) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    MI_AO_ASSERT(0 != cfg);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    ReadHold proc_hold(&d.chn[chn].procLock);
    if (!d.bEnabled) {
        AO_ERR("Dev%d has not been enabled.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    *cfg = d.chn[chn].stVqe;
    return 0;
}

// Asks the library for a buffer size, allocates it, creates the instance in it and configures that
// instance. A failure returns with the buffer and handle left in the channel; MI_AO_EnableVqe
// releases them through free_apc.
MI_S32 _MI_AO_VqeInit(MI_U32 dev, MI_U32 chn) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    const MI_AO_VqeConfig cfg = c.stVqe;
    const MI_U32 ch = d.stAttr.u32ChnCnt;
    if (ch != 1 && ch != 2) {
        AO_ERR("It can not support %d Channels.\n", static_cast<int>(ch));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    MI_U32 rate = d.stAttr.u32SampleRate;
    if (rate != 8000 && rate != 16000 && rate != 48000) {
        AO_ERR("eIaaSampleRate is illegal %d\n", static_cast<int>(rate));
        // The run goes on with rate 0 in the init record. MI_AO_EnableVqe turns such rates away
        // before it calls here.
        rate = 0;
    }
    const MI_U32 init[3] = {kVqeBlockSamples, ch, rate};
    // The equaliser and the high-pass filter share the second switch: with bEqOpen 0 and bHpfOpen
    // 1 it is 1. The same array must go to the size query and to IaaApc_Init, so that the buffer
    // fits the parts switched on.
    const MI_U32 sw[5] = {cfg.bAnrOpen, (cfg.bEqOpen || cfg.bHpfOpen) ? 1u : 0u, 0, 0, cfg.bAgcOpen};
    if (!d.apc.IaaApc_GetBufferSize) {
        AO_ERR("IaaApc_GetBufferSize function pointer is NULL!!!\n");
        return err(E_MI_ERR_NULL_PTR);
    }
    unsigned size = d.apc.IaaApc_GetBufferSize(sw);
    if (size == 0) {
        AO_ERR("Apc buffer size is zero!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    CamOsPrintf("[%s:%d] Apc buffer size:%d.\n", __FUNCTION__, __LINE__, static_cast<int>(size));
    c.pApcBuf = static_cast<char *>(ao_alloc(size));
    if (!c.pApcBuf) {
        AO_ERR("Malloc IaaApc_GetBuffer failed\n");
        return err(E_MI_ERR_NOBUF);
    }
    if (!d.apc.IaaApc_Init) {
        AO_ERR("IaaApc_Init function pointer is NULL!!!\n");
        return err(E_MI_ERR_NULL_PTR);
    }
    c.pApcHandle = d.apc.IaaApc_Init(c.pApcBuf, init, sw);
    if (!c.pApcHandle) {
        AO_ERR("IaaApc_Init FAIL !!!!!!!!!!!!!!!!!!!\n");
        return err(E_MI_AO_ERR_ALGO);
    }
    NrRecord nr = {cfg.bAnrOpen, {cfg.au32Anr[0], cfg.au32Anr[1], cfg.au32Anr[2]}, 0};
    // Not fatal: a speed of 3 is logged and nr.speed stays 0.
    if (cfg.u32AnrSpeed <= 2)
        nr.speed = cfg.u32AnrSpeed;
    else
        AO_ERR("eIaaNrSpeed is illegal %d\n", static_cast<int>(cfg.u32AnrSpeed));
    EqRecord eq{};
    eq.on = cfg.bEqOpen;
    eq.mode = cfg.u32EqMode;
    std::memcpy(eq.gains, cfg.as16EqGain, sizeof eq.gains);
    HpfRecord hpf = {cfg.bHpfOpen, cfg.u32HpfMode, hpf_code(cfg.u32HpfFreq)};
    AgcRecord agc{};
    agc.on = cfg.bAgcOpen;
    std::memcpy(agc.params, cfg.au8Agc, sizeof agc.params);
    if (!d.apc.IaaApc_Config) {
        AO_ERR("IaaApc_Config function pointer is NULL!!!\n");
        return err(E_MI_ERR_NULL_PTR);
    }
    // The two null arguments are records this stage does not supply.
    if (d.apc.IaaApc_Config(c.pApcHandle, &nr, &eq, &hpf, nullptr, nullptr, &agc) != 0) {
        AO_ERR("IaaPac_config FAIL !!!!!!!!!!!!!!!!!!!\n");
        return err(E_MI_AO_ERR_ALGO);
    }
    return 0;
}

MI_S32 MI_AO_EnableVqe(MI_U32 dev, MI_U32 chn) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &c = d.chn[chn];
    ReadHold state_hold(&c.stateLock);
    WriteHold proc_hold(&c.procLock);
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    MI_S32 r = check_enabled(d, dev, chn);
    if (r != 0) return r;
    if (!c.bVqeAttrSet) {
        AO_ERR("Dev%d Chn%d has not been set vqe attribute.\n", di, ci);
        return err(E_MI_ERR_NOT_PERM);
    }
    // Enabling twice succeeds without building a second instance, which would overwrite the handle
    // and buffer of the first.
    if (c.bVqe) return 0;
    const MI_U32 rate = d.stAttr.u32SampleRate;
    if (rate != 8000 && rate != 16000 && rate != 48000) {
        AO_ERR("Only support 8/16/48K sample rate!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    DevChnPayload p = {dev, chn};
    if ((r = request(kIocEnableVqe, &p)) != 0) {
        AO_ERR("Dev%d Chn%d failed to enable vqe!!! error number:0x%x!!!\n", di, ci, static_cast<unsigned>(r));
        return r;
    }
    r = _MI_AO_VqeInit(dev, chn);
    if (r == 0) r = queue_init(&c.qVqe);
    // Undoes the steps in reverse, ending with the driver, which had already accepted the enable
    // request. An error from free_apc replaces the original one in the result; a failed disable
    // request is only logged.
    if (r != 0) {
        MI_S32 rf = free_apc(d, c);
        queue_deinit(&c.qVqe);
        MI_S32 r2 = request(kIocDisableVqe, &p);
        if (r2 != 0)
            AO_ERR("Dev%d Chn%d failed to disable vqe!!! error number:0x%x!!!\n", di, ci, static_cast<unsigned>(r2));
        return rf != 0 ? rf : r;
    }
    _MI_AO_OpenDumpFile(dev, kDumpVqe);
    // Set last, so a failed attempt leaves the stage marked off and can be repeated.
    c.bVqe = 1;
    return 0;
}

MI_S32 MI_AO_DisableVqe(MI_U32 dev, MI_U32 chn) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &c = d.chn[chn];
    ReadHold state_hold(&c.stateLock);
    WriteHold proc_hold(&c.procLock);
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    MI_S32 r = check_enabled(d, dev, chn);
    if (r != 0) return r;
    if (!c.bVqeAttrSet) {
        AO_ERR("Dev%d Chn%d has not been set vqe attribute.\n", di, ci);
        return err(E_MI_ERR_NOT_PERM);
    }
    if (!c.bVqe) return 0;
    DevChnPayload p = {dev, chn};
    if ((r = request(kIocDisableVqe, &p)) != 0) {
        AO_ERR("Dev%d Chn%d failed to disable vqe!!! error number:0x%x!!!\n", di, ci, static_cast<unsigned>(r));
        return r;
    }
    // The flag is still set on this return, so a later call does not take the early exit above. On
    // success bVqeAttrSet stays set, and the stage can be enabled again without a new
    // configuration.
    if ((r = free_apc(d, c)) != 0) return r;
    queue_deinit(&c.qVqe);
    _MI_AO_CloseDumpFile(dev, kDumpVqe);
    c.bVqe = 0;
    return 0;
}

// Processes as many whole blocks as the input queue holds and leaves the remainder there for the
// next call.
MI_S32 _MI_AO_DoVqe(MI_U32 dev, MI_U32 chn, const MI_AudioFrame *frm, MI_AudioQueue *in, MI_AudioQueue *out) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    MI_AO_ASSERT(c.pu8In);
    const MI_U32 bytes = sample_bytes(frm->eBitwidth);
    // A width of 0 would make block 0, and the loop below would then never run out of input.
    MI_AO_ASSERT(bytes != 0);
    const MI_U32 ch = d.stAttr.u32ChnCnt;
    if (ch != 1 && ch != 2) {
        AO_ERR("It can not support %d Channels.\n", static_cast<int>(ch));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // Two-byte samples on two channels give 128 * 2 * 2 = 512 bytes. An input fill of 1100 is then
    // two blocks, with 76 bytes left over.
    const auto block = static_cast<MI_S32>(kVqeBlockSamples * bytes * ch);
    // The first failure is the result: a block lost to a full queue or a
    // failing library run is not reported as success by a later block.
    MI_S32 result = 0;
    while (in->s32Fill >= block) {
        // Clears kQueueBytes, not just one block, so pu8In must be at least that large.
        std::memset(c.pu8In, 0, kQueueBytes);
        MI_S32 r = _MI_AudioQueueDraw(in, c.pu8In, block);
        if (r != 0) return result != 0 ? result : r;
        dump_write(kDfVqeIn, c.pu8In, static_cast<size_t>(block));
        // Without an instance the block is still queued for output, unprocessed, and the result is
        // not affected.
        if (!c.pApcHandle) {
            AO_ERR("hApcHandle is NULL!!!!!!\n");
        } else if (!d.apc.IaaApc_Run) {
            AO_ERR("IaaApc_Run function pointer is NULL!!!\n");
            return err(E_MI_ERR_NULL_PTR);
        } else if (d.apc.IaaApc_Run(c.pApcHandle, reinterpret_cast<int16_t *>(c.pu8In)) != 0) {
            AO_WRN("IaaApc_Run failed\n");
            return err(E_MI_AO_ERR_ALGO);
        }
        // The library works in place: the buffer dumped as input above now holds the processed
        // samples.
        dump_write(kDfVqeOut, c.pu8In, static_cast<size_t>(block));
        r = _MI_AudioQueueInsert(out, c.pu8In, block);
        // The loop goes on after a failed insert, so the input queue keeps draining although this
        // block is lost.
        if (r != 0 && result == 0) result = r;
    }
    return result;
}
