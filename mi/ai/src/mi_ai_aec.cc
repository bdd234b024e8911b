// Audio input: the echo canceller stage. Equal amounts of microphone and
// reference signal run through libAEC in 128-sample units; the cleaned
// microphone signal goes on to the next stage.
#include "mi_ai_internal.h"

#include <algorithm>
#include <cstring>

using namespace mi_ai;

namespace {

// Samples per channel in one library call. The value is handed to the library at start-up and also
// sets the unit in which _MI_AI_DoAecAlgorithm cuts the queues, so both uses have to stay equal.
constexpr MI_U32 kUnitSamples = 128;

// Argument of the request sent by MI_AI_SetExtAecChn. Its size goes into the request code, so
// adding a member changes the code as well as the data.
struct ExtAecPayload {
    MI_U32 dev;
    MI_U32 chn;
    MI_U32 aec_chn;
};
constexpr unsigned long kIocSetExtAecChn = MI_IOC(MI_IOC_W, 0x0C, sizeof(ExtAecPayload));

// These checks pin the size and the member offsets of the record: a member inserted or resized
// ahead of a checked one stops the build instead of shifting the fields unnoticed.
static_assert(sizeof(MI_AI_VqeConfig) == 428, "voice-quality record");
static_assert(offsetof(MI_AI_VqeConfig, u8AecFlag) == 28, "AEC flag");
static_assert(offsetof(MI_AI_VqeConfig, s16AecValue) == 30, "AEC value");
static_assert(offsetof(MI_AI_VqeConfig, au32AecLevel) == 56, "AEC levels");
static_assert(offsetof(MI_AI_VqeConfig, u32AnrMode) == 88, "ANR");
static_assert(offsetof(MI_AI_VqeConfig, as32AgcParam) == 152, "AGC");
static_assert(offsetof(MI_AI_VqeConfig, as16EqGain) == 168, "EQ");

}  // namespace

// Creates the canceller of a channel inside a buffer whose size the library itself names. An error
// after the allocation leaves pAecBuf set; _MI_AI_AecDeinit releases it.
MI_S32 _MI_AI_AecInit(MI_U32 dev, MI_U32 chn, const MI_AI_VqeConfig *cfg) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX && cfg);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    // The working rate of the voice-quality settings is tested, not the capture rate of the
    // device, because the working rate is what the library is started with below.
    if (cfg->u32WorkSampleRate != 8000 && cfg->u32WorkSampleRate != 16000) {
        AI_ERR("Dev%d Chn%d Aec only support 8/16K!!!\n", di, ci);
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    if (!d.aec.IaaAec_GetBufferSize) {
        AI_ERR("Dev%d Chn%d IaaAec_GetBufferSize function pointer is NULL!!!\n", di, ci);
        return err(E_MI_ERR_NULL_PTR);
    }
    unsigned size = d.aec.IaaAec_GetBufferSize();
    if (size == 0) {
        AI_ERR("Dev%d Chn%d Aec buf size is zero!!!\n", di, ci);
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    CamOsPrintf("[%s:%d] Dev%d Chn%d Aec buffer size:%d.\n", __FUNCTION__, __LINE__, di, ci, static_cast<int>(size));
    c.pAecBuf = static_cast<char *>(ai_alloc(size));
    if (!c.pAecBuf) {
        AI_ERR("Dev%d Chn%d Malloc IaaAec_GetBuffer failed.\n", di, ci);
        return err(E_MI_ERR_NOMEM);
    }
    if (!d.aec.IaaAec_Init) {
        AI_ERR("Dev%d Chn%d IaaAec_Init function pointer is NULL!!!\n", di, ci);
        return err(E_MI_ERR_NULL_PTR);
    }
    // One channel count, from the sound mode of the device, fills both channel fields.
    // _MI_AI_DoAecAlgorithm sizes its unit from the same count, which keeps its step in line with
    // the instance.
    MI_U32 ch = sound_mode_channels(d.stAttr.u32SoundMode);
    MI_AecInitRecord init = {kUnitSamples, ch, ch, cfg->u32WorkSampleRate};
    // A null handle is caught by the configuration step.
    c.pAecHandle = d.aec.IaaAec_Init(c.pAecBuf, &init);
    return 0;
}

// Passes the tuning values to the instance made by _MI_AI_AecInit, which has to run first. A null
// handle and a nonzero library result both end as E_MI_AI_ERR_ALGO, a missing entry as
// E_MI_ERR_NULL_PTR.
MI_S32 _MI_AI_AecConfig(MI_U32 dev, MI_U32 chn, const MI_AI_VqeConfig *cfg) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX && cfg);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    // Zeroed first: no byte of the block is left unset.
    MI_AecConfigBlock b;
    std::memset(&b, 0, sizeof b);
    b.u32Flag = cfg->u8AecFlag;
    b.u16Value = static_cast<MI_U16>(cfg->s16AecValue);
    // The lengths come from the destination arrays, so the arrays in the settings must be at least
    // as long.
    std::memcpy(b.au32Band, cfg->au32AecBand, sizeof b.au32Band);
    std::memcpy(b.au32Level, cfg->au32AecLevel, sizeof b.au32Level);
    if (!c.pAecHandle) {
        AI_ERR("Dev%d Chn%d IaaAec_Init FAIL !!!!!!!!!!!!!!!!!!!\n", di, ci);
        return err(E_MI_AI_ERR_ALGO);
    }
    if (!d.aec.IaaAec_Config) {
        AI_ERR("Dev%d Chn%d IaaAec_Config function pointer is NULL!!!\n", di, ci);
        return err(E_MI_ERR_NULL_PTR);
    }
    if (d.aec.IaaAec_Config(c.pAecHandle, &b) != 0) {
        AI_ERR("Dev%d Chn%d IaaAec_Config FAIL !!!!!!!!!!!!!!!!!\n", di, ci);
        return err(E_MI_AI_ERR_ALGO);
    }
    return 0;
}

// Undoes _MI_AI_AecInit, also when that stopped after the allocation: without a handle the library
// call is skipped and just the buffer is released.
MI_S32 _MI_AI_AecDeinit(MI_U32 dev, MI_U32 chn) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    if (c.pAecHandle) {
        // Without this entry the instance cannot be closed, so handle and buffer both stay set.
        // Freeing the buffer alone would take the memory away from a live instance.
        if (!d.aec.IaaAec_Free) {
            AI_ERR("Dev%d Chn%d IaaAec_Free function pointer is NULL!!!\n", static_cast<int>(dev),
                   static_cast<int>(chn));
            return err(E_MI_ERR_NULL_PTR);
        }
        d.aec.IaaAec_Free(c.pAecHandle);
        c.pAecHandle = nullptr;
    }
    ai_free(c.pAecBuf);
    c.pAecBuf = nullptr;
    return 0;
}

// Draws equal byte counts from in and from the channel's reference queue into the two work buffers
// and appends the cleaned signal to out. info is tested for null and not read. A return of 0 can
// also mean that nothing was processed, because less than one unit was waiting or a draw failed.
MI_S32 _MI_AI_DoAecAlgorithm(MI_U32 dev, MI_U32 chn, const MI_SYS_PortBufInfo *info, MI_AI_Queue *in,
                             MI_AI_Queue *out) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX && info && in && out);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    MI_AI_Queue *ref = &c.q[kQAecRef];
    // Bytes of one unit over all channels: 16-bit stereo gives 2 * 2 * 128 = 512, 16-bit mono 256.
    // A result of 0 is refused next, as the modulo further down would divide by it.
    const MI_S32 unit =
        static_cast<MI_S32>(sound_mode_channels(d.stAttr.u32SoundMode) * sample_bytes(d.stAttr.u32BitWidth) *
                            kUnitSamples);
    if (unit <= 0) return err(E_MI_ERR_ILLEGAL_PARAM);
    MI_S32 n = in->s32Fill;
    // The chain fills both queues alike; should they ever differ, only what
    // both hold is processed (the rest waits) instead of stopping.
    if (dev != 2 && ref->s32Fill != n) {
        AI_WRN("Dev%d Chn%d AEC queues differ: mic %d ref %d\n", static_cast<int>(dev), static_cast<int>(chn), n,
               ref->s32Fill);
        n = std::min(n, ref->s32Fill);
    }
    if (n < unit) return 0;
    n = std::min<MI_S32>(n, kWorkBufBytes);
    // Whole units only. With 16-bit mono and n = 1300, 1300 % 256 = 20, so 1280 bytes or 5 units
    // are processed and the other 20 stay queued for the next call.
    n -= n % unit;
    MI_U8 *a = c.apu8Work[0], *b = c.apu8Work[1];
    std::memset(b, 0, kWorkBufBytes);
    // The reference is drawn before the microphone signal: if it falls short, the function returns
    // before any microphone data has been taken.
    if (_MI_AI_QueueDraw(ref, b, n) != 0) {
        AI_ERR("AEC Ref Queue have not enough data!!!!\n");
        return 0;
    }
    std::memset(a, 0, kWorkBufBytes);
    if (_MI_AI_QueueDraw(in, a, n) != 0) {
        AI_ERR("AEC Queue have not enough data!!!!\n");
        return 0;
    }
    _MI_AI_DumpWrite(MI_AI_DF_AEC_AI_IN, chn, a, static_cast<size_t>(n));
    _MI_AI_DumpWrite(MI_AI_DF_AEC_AO_IN, chn, b, static_cast<size_t>(n));
    if (c.bSaveOpen && save_below_limit(c)) {
        // Recording stops at the limit, not at the end of the frame that
        // passes it.
        size_t len = static_cast<size_t>(n);
        // With a limit of 1 KB and 900 bytes counted, 1024 - 900 = 124 bytes are still written.
        // The subtraction is unsigned and relies on save_below_limit having passed. A limit of 0
        // leaves the length uncut.
        if (c.stSaveCfg.u32FileSizeKB) len = std::min<size_t>(len, c.stSaveCfg.u32FileSizeKB * 1024u - c.u32SaveBytes);
        save_write(dev, c, kSaveAecAiIn, a, len);
        save_write(dev, c, kSaveAecAoIn, b, len);
        // The noise stage counts what is recorded; without one the echo
        // canceller counts, so the size limit holds for it as well.
        const MI_AI_VqeConfig &v = c.stVqeCfg;
        if (!(v.bHpfOpen || v.bAnrOpen || v.bAgcOpen || v.bEqOpen)) c.u32SaveBytes += static_cast<MI_U32>(len);
    }
    if (!d.aec.IaaAec_Run) {
        AI_ERR("IaaAec_Run funtion pointer is NULL!!!\n");
        return err(E_MI_ERR_NULL_PTR);
    }
    // Both buffers advance by the same offset, which keeps the two signals aligned. The cleaned
    // signal is left in a, so a is what gets dumped and queued below.
    for (MI_S32 off = 0; off < n; off += unit)
        d.aec.IaaAec_Run(c.pAecHandle, reinterpret_cast<int16_t *>(a + off), reinterpret_cast<int16_t *>(b + off));
    _MI_AI_DumpWrite(MI_AI_DF_AEC_OUT, chn, a, static_cast<size_t>(n));
    MI_S32 r = _MI_AI_QueueInsert(out, a, n);
    if (r != 0) AI_ERR("Failed to call _MI_AI_QueueInsert!!!\n");
    return r;
}

MI_S32 _MI_AI_New_DoAEC(MI_U32 dev, MI_U32 chn, MI_SYS_PortBufInfo info, MI_AI_Queue *in, MI_AI_Queue *out) {
    MI_S32 r = _MI_AI_DoAecAlgorithm(dev, chn, &info, in, out);
    if (r != 0)
        AI_ERR("Dev%d Chn%d failed to call _MI_AI_DoAecAlgorithm!!!\n", static_cast<int>(dev), static_cast<int>(chn));
    return r;
}

// Sends the assignment to the driver and stores nothing in the channel. It is accepted only in
// mono mode with the device enabled and chn still disabled, so the call belongs between enabling
// the device and enabling the channel.
MI_S32 MI_AI_SetExtAecChn(MI_U32 dev, MI_U32 chn, MI_U32 aec_chn) {
    // The device index is checked before its locks are taken.
    MI_AI_CHECK_DEV(dev);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    MI_U32 count = d.stAttr.u32ChnCnt;
    // Two limits apply: with 4 channels 3 passes and 4 is refused, with 16 channels 7 is the
    // highest accepted.
    if (aec_chn > 7 || aec_chn >= count) {
        AI_ERR("AiAECSndChn is invalid! AiAECSndChn = %u.\n", aec_chn);
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // This test has to precede the channel lock, because chn indexes the array that holds the
    // lock.
    if (chn >= count || chn >= MI_AI_CHN_NUM_MAX) {
        AI_ERR("AiAECSndChn or AiChn is invalid!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    ReadHold chn_hold(&d.chn[chn].chnLock);
    if (d.stAttr.u32SoundMode != MI_AUDIO_SOUND_MODE_MONO) {
        AI_ERR("Ext Aec function only support mono mode!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    if (!d.bEnabled) {
        AI_ERR("Dev%d has not been enable.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (d.chn[chn].bEnabled) {
        AI_ERR("Dev%d Chn%d is enable, not support Ext Aec!!!\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    ExtAecPayload p = {dev, chn, aec_chn};
    MI_S32 r = request(kIocSetExtAecChn, &p);
    if (r != 0)
        AI_ERR("Dev%d Chn%d failed to set ext aec channel!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
    return r;
}
