// Audio output: the decoding (G.711, G.726) and resampling stages of the
// playback path.
#include "mi_ao_internal.h"

#include <algorithm>
#include <cstring>

using namespace mi_ao;

namespace {

// Payload of the resampler's enable request. The disable request carries only device and channel,
// so the rate travels to the driver once, at enable.
struct DevChnRate {
    MI_U32 dev;
    MI_U32 chn;
    MI_U32 rate;
};
struct AdecPayload {
    MI_U32 dev;
    MI_U32 chn;
    MI_AO_AdecConfig cfg;
};
// The attribute goes to the driver byte for byte, so its size is fixed at build time: two 4-byte
// indices plus the 16-byte attribute make 24 bytes. A field added to MI_AO_AdecConfig stops the
// build here instead of changing the request.
static_assert(sizeof(MI_AO_AdecConfig) == 16, "decoder attribute");
static_assert(sizeof(AdecPayload) == 24, "decoder attribute payload");

// Each request number is built from the size of its payload, so changing a payload struct also
// changes the request the driver sees.
constexpr unsigned long kIocEnableReSmp = MI_IOC(MI_IOC_W, 0x1a, sizeof(DevChnRate));
constexpr unsigned long kIocDisableReSmp = MI_IOC(MI_IOC_W, 0x1b, sizeof(DevChnPayload));
constexpr unsigned long kIocSetAdecAttr = MI_IOC(MI_IOC_W, 0x1f, sizeof(AdecPayload));
constexpr unsigned long kIocEnableAdec = MI_IOC(MI_IOC_W, 0x20, sizeof(DevChnPayload));
constexpr unsigned long kIocDisableAdec = MI_IOC(MI_IOC_W, 0x21, sizeof(DevChnPayload));

// The decoders' bare failure value (without module and level bits).
constexpr MI_S32 kAdecFail = 0x121;

// Used for both ends of the conversion, the caller's input rate and the device's own rate. A rate
// outside the four, such as 44100, is refused before a mode is looked up.
bool src_rate(MI_U32 r) { return r == 8000 || r == 16000 || r == 32000 || r == 48000; }

// Releases the resampler of a channel; NULL_PTR (the handle kept) without
// the release entry.
MI_S32 release_src(Dev &d, Chn &c) {
    // The instance was set up inside pSrcBuf, so it is released before the buffer is freed. When
    // the release entry is missing, the early return leaves both handle and buffer in place;
    // _MI_AO_TeardownStages relies on that result to drop them itself.
    if (c.pSrcHandle) {
        if (!d.src.IaaSrc_Release) {
            AO_ERR("IaaSrc_Release function pointer is NULL!!!\n");
            return err(E_MI_ERR_NULL_PTR);
        }
        d.src.IaaSrc_Release(c.pSrcHandle);
        c.pSrcHandle = nullptr;
    }
    ao_free(c.pSrcBuf);
    c.pSrcBuf = nullptr;
    return 0;
}

// The enable checks the stage calls share: device, then channel.
void free_adec(Chn &c) {
    // Serves both the failed enable and the disable, so it has to cope with a state that was never
    // allocated: G.711 has none.
    ao_free(c.pG726State);
    c.pG726State = nullptr;
    queue_deinit(&c.qDec);
}

}  // namespace

// ---- Resampling --------------------------------------------------------------------

MI_S32 _MI_AO_GetSrcConvertMode(MI_U32 in_rate, MI_U32 out_rate) {
    // The mode and the error share one return value. Codes such as 0xA005200D have the top bit set
    // and are negative as MI_S32, which is why _MI_AO_ReSmpInit can tell them apart with a test
    // for less than zero.
    int mode = _MI_AudioSrcConvertMode(in_rate, out_rate);
    if (mode < 0) {
        AO_ERR("Can't found correct mode for sample rate %d to %d\n", static_cast<int>(in_rate),
               static_cast<int>(out_rate));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    return mode;
}

// Builds the instance in steps: mode, buffer size, buffer, handle. A failure part way returns at
// once and leaves what was already allocated in the channel; MI_AO_EnableReSmp then undoes it
// through release_src.
MI_S32 _MI_AO_ReSmpInit(MI_U32 dev, MI_U32 chn, MI_U32 in_rate) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    const MI_U32 ch = d.stAttr.u32ChnCnt;
    if (ch != 1 && ch != 2) {
        AO_ERR("It can not support %d Channels.\n", static_cast<int>(ch));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    MI_S32 mode = _MI_AO_GetSrcConvertMode(in_rate, d.stAttr.u32SampleRate);
    if (mode < 0) return mode;
    if (!d.src.IaaSrc_GetBufferSize) {
        AO_ERR("IaaSrc_GetBufferSize function pointer is NULL!!!\n");
        return err(E_MI_ERR_NULL_PTR);
    }
    // The library decides how much memory an instance needs for this mode, so the mode must be
    // known first.
    unsigned size = d.src.IaaSrc_GetBufferSize(mode);
    if (size == 0) {
        AO_ERR("Src buffer size is zero!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    CamOsPrintf("[%s:%d] Src Buffer size:%d.\n", __FUNCTION__, __LINE__, static_cast<int>(size));
    c.pSrcBuf = static_cast<char *>(ao_alloc(size));
    if (!c.pSrcBuf) {
        AO_ERR("Malloc IaaSrc_GetBufferSize failed.\n");
        return err(E_MI_ERR_NOMEM);
    }
    if (!d.src.IaaSrc_Init) {
        AO_ERR("IaaSrc_Init function pointer is NILL!!!\n");
        return err(E_MI_ERR_NULL_PTR);
    }
    // The record takes the input rate in kHz, so 48000 is passed as 48. The output rate is not
    // passed as a number: it is implied by the mode.
    MI_SrcInitRecord init = {in_rate / 1000, static_cast<MI_U32>(mode), ch, kSrcBlockSamples, kSrcBlockSamples};
    c.pSrcHandle = d.src.IaaSrc_Init(c.pSrcBuf, &init);
    if (!c.pSrcHandle) {
        AO_ERR("_MI_AO_ReSmpInit Fail !!!!! \n");
        return err(E_MI_ERR_NULL_PTR);
    }
    return 0;
}

// Moves whole blocks from the input queue through the resampler to the output queue. Less than a
// block stays queued for the next call, which keeps samples and channels aligned. Only the bit
// width is taken from the frame; the channel count comes from the device attribute.
MI_S32 _MI_AO_DoSrc(MI_U32 dev, MI_U32 chn, const MI_AudioFrame *frm, MI_AudioQueue *in, MI_AudioQueue *out) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    MI_AO_ASSERT(c.pu8In && c.pu8Out);
    const MI_U32 ch = d.stAttr.u32ChnCnt;
    if (ch != 1 && ch != 2) {
        AO_ERR("It can not support %d Channels.\n", static_cast<int>(ch));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    const MI_U32 bytes = sample_bytes(frm->eBitwidth);
    // A width of zero would make the block size zero, and the loop condition below would then hold
    // even for an empty queue.
    MI_AO_ASSERT(bytes != 0);
    const auto block = static_cast<MI_S32>(kSrcBlockSamples * bytes * ch);
    // Every whole block is converted: the last block of a tone or a talk
    // burst plays too, without waiting for data that may never come.
    while (in->s32Fill >= block) {
        std::memset(c.pu8In, 0, kQueueBytes);
        std::memset(c.pu8Out, 0, kQueueBytes);
        MI_S32 r = _MI_AudioQueueDraw(in, c.pu8In, block);
        if (r != 0) return r;
        dump_write(kDfResIn, c.pu8In, static_cast<size_t>(block));
        int n = 0;
        // Without an instance the block is consumed and yields no output, and the loop goes on;
        // without the run entry the call ends with an error. In both cases the block has already
        // left the input queue.
        if (!c.pSrcHandle) {
            AO_ERR("hSrcHandle is NULL!!!!!!.\n");
        } else if (!d.src.IaaSrc_Run) {
            AO_ERR("IaaSrc_Run function pointer is NULL!!!\n");
            return err(E_MI_ERR_NULL_PTR);
        } else {
            n = d.src.IaaSrc_Run(c.pSrcHandle, reinterpret_cast<int16_t *>(c.pu8In),
                                 reinterpret_cast<int16_t *>(c.pu8Out), static_cast<int>(kSrcBlockSamples));
        }
        // A failing run gives no output for the block.
        if (n < 0) n = 0;
        // The run returns samples per channel: 320 samples of 16-bit stereo give 2 * 2 * 320 =
        // 1280 bytes. The product is formed in 64 bits so that it cannot wrap before it is
        // compared with the buffer size.
        MI_U64 out_bytes = static_cast<MI_U64>(ch) * bytes * static_cast<MI_U64>(n);
        if (out_bytes > static_cast<MI_U64>(kQueueBytes)) {
            AO_ERR("Src out size is too big:%d\n", static_cast<int>(out_bytes));
            return err(E_MI_ERR_NOBUF);
        }
        dump_write(kDfResOut, c.pu8Out, static_cast<size_t>(out_bytes));
        if ((r = _MI_AudioQueueInsert(out, c.pu8Out, static_cast<MI_S32>(out_bytes))) != 0) return r;
    }
    return 0;
}

MI_S32 MI_AO_EnableReSmp(MI_U32 dev, MI_U32 chn, MI_U32 in_rate) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    if (!src_rate(in_rate)) {
        AO_ERR("Input Sample Rate is illegal = %u.\n", in_rate);
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    Dev &d = g_dev[dev];
    // The enable, disable and attribute-setting calls here take the locks in one order: device,
    // channel state, processing. Keep that order in new code, since mixed orders can deadlock. The
    // write hold on procLock keeps other holders of that lock out while the stage's queue and
    // handle change.
    ReadHold dev_hold(&d.lock);
    Chn &c = d.chn[chn];
    ReadHold state_hold(&c.stateLock);
    WriteHold proc_hold(&c.procLock);
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    // The rates are checked before the enabled state, so an unsuitable device rate is reported
    // even when the device is off.
    if (!src_rate(d.stAttr.u32SampleRate)) {
        AO_ERR("Device Sample Rate is illegal = %u.\n", d.stAttr.u32SampleRate);
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    if (d.stAttr.u32SampleRate == in_rate) {
        AO_ERR("Don't need to resample!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    MI_S32 r = check_enabled(d, dev, chn, "Dev%d has not been enable!!!\n", "Dev%d Chn%d has not been enable!!!\n");
    if (r != 0) return r;
    // A second enable is an error here, whereas MI_AO_EnableAdec answers 0 for a decoder already
    // on. To change the input rate, disable the stage first.
    if (c.bResmp) {
        AO_ERR("Dev%d Chn%d has been enable resample!!!\n", di, ci);
        return err(E_MI_ERR_NOT_PERM);
    }
    DevChnRate p = {dev, chn, in_rate};
    // The driver is asked first; if it refuses, nothing has been allocated and there is nothing to
    // undo.
    if ((r = request(kIocEnableReSmp, &p)) != 0) {
        AO_ERR("Dev%d Chn%d failed to enable resample!!! error number:0x%x!!!\n", di, ci, static_cast<unsigned>(r));
        return r;
    }
    r = _MI_AO_ReSmpInit(dev, chn, in_rate);
    if (r == 0) r = queue_init(&c.qSrc);
    // Undoes both halves, local and driver. A failure to release the instance takes precedence
    // over the error that started the undo; a failure of the driver's disable is only logged.
    if (r != 0) {
        MI_S32 rr = release_src(d, c);
        queue_deinit(&c.qSrc);
        DevChnPayload q = {dev, chn};
        MI_S32 r2 = request(kIocDisableReSmp, &q);
        if (r2 != 0)
            AO_ERR("Dev%d Chn%d failed to disable resample!!! error number:0x%x!!!\n", di, ci,
                   static_cast<unsigned>(r2));
        return rr != 0 ? rr : r;
    }
    c.u32ResmpInRate = in_rate;
    // Set only after instance and queue both exist, so a set flag means the stage can run.
    c.bResmp = 1;
    _MI_AO_OpenDumpFile(dev, kDumpRes);
    return 0;
}

MI_S32 MI_AO_DisableReSmp(MI_U32 dev, MI_U32 chn) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &c = d.chn[chn];
    ReadHold state_hold(&c.stateLock);
    WriteHold proc_hold(&c.procLock);
    MI_S32 r = check_enabled(d, dev, chn, "Dev%d has not been enabled.\n", "Dev%d Chn%d has not been enabled.\n");
    if (r != 0) return r;
    // Disabling a stage that is off succeeds without a driver request.
    if (!c.bResmp) return 0;
    DevChnPayload p = {dev, chn};
    // If the driver refuses, queue, instance and flag are still as they were and the stage stays
    // on.
    if ((r = request(kIocDisableReSmp, &p)) != 0) {
        AO_ERR("Dev%d Chn%d failed to disable resample!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
        return r;
    }
    queue_deinit(&c.qSrc);
    if ((r = release_src(d, c)) != 0) return r;
    _MI_AO_CloseDumpFile(dev, kDumpRes);
    c.bResmp = 0;
    c.u32ResmpInRate = 0;
    return 0;
}

// ---- Decoding ------------------------------------------------------------------------

MI_S32 MI_AO_SetAdecAttr(MI_U32 dev, MI_U32 chn, const MI_AO_AdecConfig *cfg) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    MI_AO_ASSERT(0 != cfg);
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    // Only the codec type is checked here. An unknown G.726 mode is accepted now and fails later,
    // when MI_AO_EnableAdec reaches _MI_AO_AdecInit.
    if (cfg->eAdecType > MI_AO_ADEC_G726) {
        AO_ERR("Invalid AdecType[%d], Dev[%d]Chn[%d]!!!\n", static_cast<int>(cfg->eAdecType), di, ci);
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &c = d.chn[chn];
    ReadHold state_hold(&c.stateLock);
    WriteHold proc_hold(&c.procLock);
    MI_S32 r = check_enabled(d, dev, chn, "Dev%d has not been enable.\n", "Dev%d Chn%d has not been enabled.\n");
    if (r != 0) return r;
    // The G.726 state is initialised for the stored mode at enable, so the attribute must not
    // change under a running decoder.
    if (c.bAdec) {
        AO_ERR("Dev%d Chn%d has been enabled adec.\n", di, ci);
        return err(E_MI_ERR_NOT_PERM);
    }
    AdecPayload p = {dev, chn, *cfg};
    if ((r = request(kIocSetAdecAttr, &p)) != 0) {
        AO_ERR("Dev%d Chn%d failed to set adec attr!!! error number:0x%x!!!\n", di, ci, static_cast<unsigned>(r));
        return r;
    }
    // The copy is taken only after the driver has accepted the attribute, so the two agree. The
    // flag is what later lets MI_AO_EnableAdec proceed.
    c.stAdec = *cfg;
    c.bAdecAttrSet = 1;
    return 0;
}

// Answers from the module's copy without a driver request. It requires the device to be enabled
// but does not look at the channel's state or at whether an attribute was ever set.
MI_S32 MI_AO_GetAdecAttr(MI_U32 dev, MI_U32 chn, MI_AO_AdecConfig *cfg) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    MI_AO_ASSERT(0 != cfg);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    ReadHold proc_hold(&d.chn[chn].procLock);
    if (!d.bEnabled) {
        AO_ERR("Dev%d has not been enable.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    *cfg = d.chn[chn].stAdec;
    return 0;
}

// The rate is in bit/s. The caller derives it as 16000 + 8000 * mode, so mode 0 gives 16000 and
// mode 3 gives 40000.
MI_S32 _MI_AO_G726Init(MI_U32 dev, void *state, MI_S32 bitrate) {
    Dev &d = g_dev[dev];
    if (!d.g726.g726_init) {
        AO_ERR("g726_init function pointer is NULL!!!\n");
        return err(E_MI_ERR_NULL_PTR);
    }
    d.g726.g726_init(state, bitrate);
    return 0;
}

MI_S32 _MI_AO_AdecInit(MI_U32 dev, MI_U32 chn) {
    Chn &c = g_dev[dev].chn[chn];
    // G.711 decodes each byte on its own and keeps no state between calls, so there is nothing to
    // prepare.
    if (c.stAdec.eAdecType != MI_AO_ADEC_G726) return 0;
    static const char *const kLines[4] = {"_MI_AO_G726Init 16k\n", "_MI_AO_G726Init 24k\n", "_MI_AO_G726Init 32k\n",
                                          "_MI_AO_G726Init 40k\n"};
    // Guards the index into kLines as well as the bit rate computed from the mode.
    if (c.stAdec.eG726Mode > 3) {
        AO_ERR("G726 Mode is not find:%d\n", static_cast<int>(c.stAdec.eG726Mode));
        return kAdecFail;
    }
    // The state stays in the channel even if the init below fails; MI_AO_EnableAdec frees it
    // through free_adec.
    c.pG726State = ao_alloc(MI_G726_STATE_BYTES);
    MI_AO_ASSERT(0 != c.pG726State);
    std::memset(c.pG726State, 0, MI_G726_STATE_BYTES);
    CamOsPrintf("%s", kLines[c.stAdec.eG726Mode]);
    // Without g726_init the state would stay unset and every decode would
    // produce noise: the enable fails instead.
    return _MI_AO_G726Init(dev, c.pG726State, static_cast<MI_S32>(16000 + 8000 * c.stAdec.eG726Mode));
}

MI_S32 MI_AO_EnableAdec(MI_U32 dev, MI_U32 chn) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &c = d.chn[chn];
    ReadHold state_hold(&c.stateLock);
    WriteHold proc_hold(&c.procLock);
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    MI_S32 gate = check_enabled(d, dev, chn, "Dev%d has not been enable.\n", "Dev%d Chn%d is not enable\n", true);
    if (gate != 0) return gate;
    if (!c.bAdecAttrSet) {
        AO_WRN("Dev%d Chn%d Adec Attr is not set\n", di, ci);
        return err(E_MI_ERR_NOT_PERM);
    }
    // A repeated enable leaves the G.726 state alone, so the decoder's history carries on
    // undisturbed.
    if (c.bAdec) return 0;
    DevChnPayload p = {dev, chn};
    MI_S32 r = request(kIocEnableAdec, &p);
    if (r != 0) {
        AO_ERR("Dev%d Chn%d failed to enable adec!!! error number:0x%x!!!\n", di, ci, static_cast<unsigned>(r));
        return r;
    }
    r = _MI_AO_AdecInit(dev, chn);
    if (r == 0) r = queue_init(&c.qDec);
    // The first error is the one returned; a failing driver disable during the undo is only
    // logged.
    if (r != 0) {
        free_adec(c);
        MI_S32 r2 = request(kIocDisableAdec, &p);
        if (r2 != 0)
            AO_ERR("Dev%d Chn%d failed to disable adec!!! error number:0x%x!!!\n", di, ci, static_cast<unsigned>(r2));
        return r;
    }
    _MI_AO_OpenDumpFile(dev, kDumpDec);
    c.bAdec = 1;
    return 0;
}

MI_S32 MI_AO_DisableAdec(MI_U32 dev, MI_U32 chn) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &c = d.chn[chn];
    ReadHold state_hold(&c.stateLock);
    WriteHold proc_hold(&c.procLock);
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    MI_S32 gate = check_enabled(d, dev, chn, "Dev%d has not been enable.\n", "Dev%d Chn%d is not enable\n", true);
    if (gate != 0) return gate;
    // This comes before the test for a decoder that is off: without an attribute the call fails
    // with NOT_PERM, with one set but the decoder off it returns 0.
    if (!c.bAdecAttrSet) {
        AO_WRN("Dev%d Chn%d Adec Attr has not been set\n", di, ci);
        return err(E_MI_ERR_NOT_PERM);
    }
    if (!c.bAdec) return 0;
    DevChnPayload p = {dev, chn};
    MI_S32 r = request(kIocDisableAdec, &p);
    if (r != 0) {
        AO_ERR("Dev%d Chn%d failed to disable adec!!! error number:0x%x!!!\n", di, ci, static_cast<unsigned>(r));
        return r;
    }
    free_adec(c);
    _MI_AO_CloseDumpFile(dev, kDumpDec);
    c.bAdec = 0;
    return 0;
}

namespace {

// Each G.711 byte becomes one 16-bit sample, so n bytes in give 2 * n bytes out: 160 bytes become
// 320. At most kG711MaxIn bytes are taken per call, and the rest stays in the input queue.
MI_S32 g711_decode(MI_U32 dev, MI_U32 chn, MI_AudioQueue *in, MI_AudioQueue *out, MI_U32 type) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    std::memset(c.pu8In, 0, kQueueBytes);
    std::memset(c.pu8Out, 0, kQueueBytes);
    MI_S32 n = std::min<MI_S32>(in->s32Fill, static_cast<MI_S32>(kG711MaxIn));
    MI_S32 r = _MI_AudioQueueDraw(in, c.pu8In, n);
    if (r != 0) return r;
    dump_write(kDfDecIn, c.pu8In, static_cast<size_t>(n));
    if (!d.g711.G711Decoder) {
        AO_ERR("G711Decoder function pointer is NULL!!!\n");
        return err(E_MI_ERR_NULL_PTR);
    }
    // The type is handed to the library as its A-law or mu-law selector, so only the two G.711
    // values may pass.
    if (type > MI_AO_ADEC_G711U) {
        AO_ERR("G711 Decoder Type not find:%d\n", static_cast<int>(type));
        return err(E_MI_ERR_NOT_PERM);
    }
    d.g711.G711Decoder(reinterpret_cast<int16_t *>(c.pu8Out), c.pu8In, n, static_cast<int>(type));
    dump_write(kDfDecOut, c.pu8Out, static_cast<size_t>(2 * n));
    return _MI_AudioQueueInsert(out, c.pu8Out, 2 * n);
}

MI_S32 g726_decode(MI_U32 dev, MI_U32 chn, MI_AudioQueue *in, MI_AudioQueue *out) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    // Less than one group is not an error: the bytes wait in the queue until later frames complete
    // it.
    if (in->s32Fill < static_cast<MI_S32>(kG726Group)) return 0;
    // Rounds down to whole groups, then caps the amount. With 60-byte groups, 130 queued bytes
    // give 130 / 60 * 60 = 120, and 10 wait. A group is 480 bits, which divides evenly into codes
    // of 2, 3, 4 or 5 bits, so no code is split between calls in any of the four modes.
    const auto n = static_cast<MI_S32>(std::min<MI_U32>(
        static_cast<MI_U32>(in->s32Fill) / kG726Group * kG726Group, kG726MaxIn));
    std::memset(c.pu8In, 0, kQueueBytes);
    std::memset(c.pu8Out, 0, kQueueBytes);
    MI_S32 r = _MI_AudioQueueDraw(in, c.pu8In, n);
    if (r != 0) return r;
    dump_write(kDfDecIn, c.pu8In, static_cast<size_t>(n));
    // Stays 0 when there is no decoder state, which the check below turns into kAdecFail.
    int m = 0;
    if (!c.pG726State) {
        AO_ERR("hG726Handle is NULL!!!!!!\n");
    } else if (!d.g726.g726_decode) {
        AO_ERR("g726_decode function pointer is NULL!!!\n");
        return err(E_MI_ERR_NULL_PTR);
    } else {
        m = d.g726.g726_decode(c.pG726State, reinterpret_cast<int16_t *>(c.pu8Out), c.pu8In, n);
    }
    if (m <= 0) {
        AO_WRN("s32WriteSize:%d\n", m);
        return kAdecFail;
    }
    // The decoder returns a count of 16-bit samples, hence the factor of 2 for bytes: 240 samples
    // are 480 bytes.
    if (2 * static_cast<MI_U64>(m) > static_cast<MI_U64>(kQueueBytes)) {
        AO_WRN("g726 decode size is too big:%d\n", m);
        return kAdecFail;
    }
    dump_write(kDfDecOut, c.pu8Out, static_cast<size_t>(2 * m));
    return _MI_AudioQueueInsert(out, c.pu8Out, 2 * m);
}

}  // namespace

// Both decoders use the channel's pu8In and pu8Out as scratch, and so does _MI_AO_DoSrc, so the
// stages of one channel must run one after the other. For G.726 only the type is read from cfg;
// the bit rate was fixed in the state at enable.
MI_S32 _MI_AO_DoAdec(MI_U32 dev, MI_U32 chn, MI_AudioQueue *in, MI_AudioQueue *out, const MI_AO_AdecConfig *cfg) {
    MI_AO_ASSERT(0 != in && 0 != out && 0 != cfg);
    MI_AO_ASSERT(g_dev[dev].chn[chn].pu8In && g_dev[dev].chn[chn].pu8Out);
    switch (cfg->eAdecType) {
    case MI_AO_ADEC_G711A:
    case MI_AO_ADEC_G711U: return g711_decode(dev, chn, in, out, cfg->eAdecType);
    case MI_AO_ADEC_G726: return g726_decode(dev, chn, in, out);
    default: AO_ERR("AdecType is not find:%d\n", static_cast<int>(cfg->eAdecType)); return err(E_MI_ERR_NOT_PERM);
    }
}

// Frees the local side of the three stages whether or not they were enabled. It takes no lock and
// sends no driver request, so both are the caller's concern, and it returns nothing: the channel
// ends with its stage handles null and its stage flags clear.
void _MI_AO_TeardownStages(MI_U32 dev, MI_U32 chn) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    free_adec(c);
    queue_deinit(&c.qSrc);
    if (release_src(d, c) != 0) {
        // Without the release entry the instance cannot be released; its
        // buffer goes anyway.
        ao_free(c.pSrcBuf);
        c.pSrcBuf = nullptr;
        c.pSrcHandle = nullptr;
    }
    // The instance goes before its buffer. The handle is cleared even when the library has no free
    // entry, so no stale pointer outlives the buffer.
    if (c.pApcHandle && d.apc.IaaApc_Free) d.apc.IaaApc_Free(c.pApcHandle);
    c.pApcHandle = nullptr;
    ao_free(c.pApcBuf);
    c.pApcBuf = nullptr;
    queue_deinit(&c.qVqe);
    c.bAdec = c.bResmp = c.bVqe = 0;
}
