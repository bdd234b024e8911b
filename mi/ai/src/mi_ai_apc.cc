// Audio input: the noise stage (high-pass filter, noise reduction, gain
// control, equaliser) through libAPC in 128-sample chunks of the record's
// channel count.
#include "mi_ai_internal.h"

#include <cstring>

using namespace mi_ai;

namespace {

// Samples per channel in one library call. _MI_AI_ApcInit tells the library this number and
// _MI_AI_DoVqe cuts its chunks by it, so both must go on using the same constant.
constexpr MI_U32 kChunkSamples = 128;

struct AnrBlock {
    MI_U32 on, mode, param1, param2, speed;
};
struct EqBlock {
    MI_U32 on, mode;
    MI_S16 gains[129];
    // The two words and 129 two-byte gains make 266 bytes; these two bytes bring the block to the
    // 268 asserted below.
    MI_U8 pad[2];
};
struct HpfBlock {
    MI_U32 on, mode, freq;
};
struct AgcBlock {
    MI_U32 on;
    MI_U8 record[60];  // the record from the AGC mode to the end of the AGC block
};
// IaaApc_Config gets bare pointers without lengths, so a block's layout is all that tells the
// library where a field lies.
static_assert(sizeof(AnrBlock) == 20 && sizeof(EqBlock) == 268 && sizeof(HpfBlock) == 12 && sizeof(AgcBlock) == 64,
              "library blocks");
// _MI_AI_ApcConfig copies 60 bytes in one go starting at u32AgcMode, across the fields that follow
// it. This holds that span to end exactly where u32EqMode begins, so a field added in between
// stops the build instead of shifting the copy.
static_assert(offsetof(MI_AI_VqeConfig, u32EqMode) - offsetof(MI_AI_VqeConfig, u32AgcMode) == 60, "AGC bytes");

// An unlisted frequency is logged but does not fail the configuration: 120 gives 1, while 100
// gives 3 and _MI_AI_ApcConfig passes that 3 on.
MI_U32 freq_code(MI_U32 hz) {
    switch (hz) {
    case 80: return 0;
    case 120: return 1;
    case 150: return 2;
    default: AI_ERR("eHpfFreq is illegal = %d \n", static_cast<int>(hz)); return 3;
    }
}

}  // namespace

// Asks the library for its size, allocates that much and builds the instance inside the buffer. An
// error after the allocation leaves c.pApcBuf set, and _MI_AI_ApcDeinit releases it even without a
// handle. An earlier buffer pointer is overwritten, so a deinit must come between two inits.
MI_S32 _MI_AI_ApcInit(MI_U32 dev, MI_U32 chn, const MI_AI_VqeConfig *cfg) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX && cfg);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    if (cfg->u32WorkSampleRate == 32000) {
        AI_ERR("Dev%d Chn%d Vqe not support 32K!!!\n", di, ci);
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // The chain hands the stage what the sound mode captures (two
    // interleaved channels in stereo; one after beam forming); an instance
    // for another count would take stereo for mono or the other way round.
    MI_U32 captured = c.bBf ? 1 : sound_mode_channels(d.stAttr.u32SoundMode);
    if (cfg->u32ChnNum != captured) {
        AI_ERR("Dev%d Chn%d Vqe channel number %d differs from the sound mode's %d!!!\n", di, ci,
               static_cast<int>(cfg->u32ChnNum), static_cast<int>(captured));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // The same switches go to the size query and to IaaApc_Init, so that the buffer is measured
    // for the instance that is then built in it.
    const MI_U32 sw[5] = {1, 1, 0, 0, 1};
    if (!d.apc.IaaApc_GetBufferSize) {
        AI_ERR("Dev%d Chn%d IaaApc_GetBufferSize function pointer is NULL!!!\n", di, ci);
        return err(E_MI_ERR_NULL_PTR);
    }
    unsigned size = d.apc.IaaApc_GetBufferSize(sw);
    if (size == 0) {
        AI_ERR("Dev%d Chn%d Apc buf size is zero!!!\n", di, ci);
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    CamOsPrintf("[%s:%d] Dev%d Chn%d Vqe buffer size:%d.\n", __FUNCTION__, __LINE__, di, ci, static_cast<int>(size));
    c.pApcBuf = static_cast<char *>(ai_alloc(size));
    if (!c.pApcBuf) {
        AI_ERR("Dev%d Chn%d Malloc IaaApc_GetBuffer failed\n", di, ci);
        return err(E_MI_ERR_NOMEM);
    }
    if (!d.apc.IaaApc_Init) {
        AI_ERR("Dev%d Chn%d IaaApc_Init function pointer is NULL!!!\n", di, ci);
        return err(E_MI_ERR_NULL_PTR);
    }
    // The order is fixed by position: samples per channel, channel count, rate.
    const MI_U32 init[3] = {kChunkSamples, cfg->u32ChnNum, cfg->u32WorkSampleRate};
    c.pApcHandle = d.apc.IaaApc_Init(c.pApcBuf, init, sw);
    if (!c.pApcHandle) {
        AI_ERR("Dev%d Chn%d IaaApc_Init FAIL !!!!!!!!!!!!!!!!!!!\n", di, ci);
        return err(E_MI_AI_ERR_ALGO);
    }
    return 0;
}

// Needs the handle from _MI_AI_ApcInit. Each block starts zeroed and is filled only if its stage
// is open; a closed stage reaches the library as a null pointer, not as a block with on = 0.
MI_S32 _MI_AI_ApcConfig(MI_U32 dev, MI_U32 chn, const MI_AI_VqeConfig *cfg) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX && cfg);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    AnrBlock anr{};
    EqBlock eq{};
    HpfBlock hpf{};
    AgcBlock agc{};
    if (cfg->bAnrOpen) {
        MI_U32 speed = cfg->u32AnrSpeed;
        // An out-of-range speed falls back to 0 and the configuration goes on: 2 is kept, 3
        // becomes 0.
        if (speed > 2) {
            AI_ERR("eIaaNrSpeed is illegal %d\n", static_cast<int>(speed));
            speed = 0;
        }
        anr = {1, cfg->u32AnrMode, cfg->u32AnrParam1, cfg->u32AnrParam2, speed};
    }
    if (cfg->bEqOpen) {
        eq.on = 1;
        eq.mode = cfg->u32EqMode;
        std::memcpy(eq.gains, cfg->as16EqGain, sizeof eq.gains);
    }
    if (cfg->bHpfOpen) hpf = {1, cfg->u32HpfMode, freq_code(cfg->u32HpfFreq)};
    if (cfg->bAgcOpen) {
        agc.on = 1;
        std::memcpy(agc.record, &cfg->u32AgcMode, sizeof agc.record);
    }
    if (!c.pApcHandle) {
        AI_ERR("Dev%d Chn%d hApcHandle is NULL!!!!!\n", di, ci);
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    if (!d.apc.IaaApc_Config) {
        AI_ERR("Dev%d Chn%d IaaApc_Config function pointer is NULL!!!\n", di, ci);
        return err(E_MI_ERR_NULL_PTR);
    }
    if (d.apc.IaaApc_Config(c.pApcHandle, cfg->bAnrOpen ? &anr : nullptr, cfg->bEqOpen ? &eq : nullptr,
                            cfg->bHpfOpen ? &hpf : nullptr, nullptr, nullptr, cfg->bAgcOpen ? &agc : nullptr) != 0) {
        AI_ERR("Dev%d Chn%d IaaApc_config FAIL !!!!!!!!!!!!!!!!!!!\n", di, ci);
        return err(E_MI_AI_ERR_ALGO);
    }
    return 0;
}

// The handle goes before the buffer because the instance lives inside that buffer. If the
// library's free function is missing, both are left in place and the call fails.
MI_S32 _MI_AI_ApcDeinit(MI_U32 dev, MI_U32 chn) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    if (c.pApcHandle) {
        if (!d.apc.IaaApc_Free) {
            AI_ERR("Dev%d Chn%d IaaApc_Free function pointer is NULL!!!\n", static_cast<int>(dev),
                   static_cast<int>(chn));
            return err(E_MI_ERR_NULL_PTR);
        }
        d.apc.IaaApc_Free(c.pApcHandle);
        c.pApcHandle = nullptr;
    }
    ai_free(c.pApcBuf);
    c.pApcBuf = nullptr;
    return 0;
}

// Works off the input queue in whole chunks and leaves the rest for the next call. In stereo a
// chunk is 2 * 2 * 128 = 512 bytes, so a fill of 1300 gives two passes and leaves 276 bytes.
MI_S32 _MI_AI_DoVqe(MI_U32 dev, MI_U32 chn, MI_AI_Queue *in, MI_AI_Queue *out) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX && in && out);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    // Width code 0 is required because the chunk size and the int16_t cast below both count two
    // bytes to a sample.
    MI_AI_ASSERT(d.stAttr.u32BitWidth == 0 && d.stAttr.u32SoundMode <= MI_AUDIO_SOUND_MODE_QUEUE);
    const MI_S32 chunk = static_cast<MI_S32>(c.stVqeCfg.u32ChnNum * 2 * kChunkSamples);
    // A channel count of zero must leave here: with a chunk of 0 the loop condition below would
    // stay true for ever.
    if (chunk <= 0 || in->s32Fill < chunk) return 0;
    MI_AI_ASSERT(c.apu8Work[0] && c.pApcHandle);
    MI_U8 *a = c.apu8Work[0];
    while (in->s32Fill >= chunk) {
        std::memset(a, 0, kWorkBufBytes);
        MI_S32 r = _MI_AI_QueueDraw(in, a, chunk);
        if (r != 0) {
            AI_ERR("Failed to call _MI_AI_QueueDraw!!!");
            return r;
        }
        _MI_AI_DumpWrite(MI_AI_DF_VQE_IN, chn, a, static_cast<size_t>(chunk));
        // Decided once per chunk, so that the input and output recordings both get this chunk or
        // both miss it, even when the limit is reached.
        bool record = c.bSaveOpen && save_below_limit(c);
        if (record) save_write(dev, c, kSaveVqeIn, a, static_cast<size_t>(chunk));
        if (!d.apc.IaaApc_Run) {
            AI_ERR("IaaApc_Run function pointer is NULL!!!");
            return err(E_MI_ERR_NULL_PTR);
        }
        // The library works in place, so the input dump and the input recording have to be written
        // before this call.
        if (d.apc.IaaApc_Run(c.pApcHandle, reinterpret_cast<int16_t *>(a)) != 0) {
            AI_WRN("IaaApc_Run failed");
            return err(E_MI_AI_ERR_ALGO);
        }
        _MI_AI_DumpWrite(MI_AI_DF_VQE_OUT, chn, a, static_cast<size_t>(chunk));
        if ((r = _MI_AI_QueueInsert(out, a, chunk)) != 0) {
            AI_ERR("Failed to call _MI_AI_QueueInsert!!!");
            return r;
        }
        if (record) {
            save_write(dev, c, kSaveVqeOut, a, static_cast<size_t>(chunk));
            // Counts the chunk once although two files grew by it, so the limit applies to each
            // file and not to their sum.
            c.u32SaveBytes += static_cast<MI_U32>(chunk);
        }
    }
    return 0;
}
