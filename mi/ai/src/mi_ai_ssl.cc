// Audio input: sound-source localisation on stereo devices, a side branch
// of the chain. Stereo frames of 128 samples go through libSSL; every
// direction-frame-count frames the direction is read, the instance started
// again and configured, and the last direction kept for MI_AI_GetSslDoa.
#include "mi_ai_internal.h"

#include <cstring>

using namespace mi_ai;

namespace {

// Samples per channel in one library run, also passed as the first init word. A stereo frame of
// 16-bit samples is 2 channels * 2 bytes * 128 = 512 bytes. MI_AI_EnableSsl sizes the queue with
// this figure and _MI_AI_DoSsl drains it in the same step, so both must keep using the one
// constant.
constexpr MI_U32 kFrameSamples = 128;

struct SslInitPayload {
    MI_U32 dev, chn;
    MI_AI_SslInitAttr attr;
};
struct SslConfigPayload {
    MI_U32 dev, chn;
    MI_AI_SslConfigAttr attr;
};
struct DevChn {
    MI_U32 dev, chn;
};
// The struct sizes go into the request codes below, so a grown attribute would change the code
// sent to the driver. Pinned here are 8 bytes of device and channel plus 8 of init attribute (16)
// or 12 of config attribute (20).
static_assert(sizeof(SslInitPayload) == 16 && sizeof(SslConfigPayload) == 20, "localisation payloads");
constexpr unsigned long kIocSetInit = MI_IOC(MI_IOC_W, 0x1A, sizeof(SslInitPayload));
constexpr unsigned long kIocSetConfig = MI_IOC(MI_IOC_W, 0x1B, sizeof(SslConfigPayload));
constexpr unsigned long kIocEnable = MI_IOC(MI_IOC_W, 0x1C, sizeof(DevChn));
constexpr unsigned long kIocDisable = MI_IOC(MI_IOC_W, 0x1D, sizeof(DevChn));

int di(MI_U32 v) { return static_cast<int>(v); }

// Reads shared state, so the callers take the device lock first. They run it ahead of check_chn,
// so a disabled device is reported as such and not as a disabled channel.
MI_S32 check_dev(MI_U32 dev) {
    if (!g_dev[dev].bEnabled) {
        AI_ERR("Dev%d has not been enable.\n", di(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    return 0;
}

// The line argument is used as the format string, so it must hold exactly two integer conversions,
// the device first and the channel second.
MI_S32 check_chn(MI_U32 dev, MI_U32 chn, const char *line) {
    if (!g_dev[dev].chn[chn].bEnabled) {
        AI_ERR(line, di(dev), di(chn));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    return 0;
}

// The library reads its configuration straight out of the stored attribute through this address,
// so new values must be in stSslConfig before the call that passes them on.
const MI_U32 *config_words(const Chn &c) { return &c.stSslConfig.u32Word0; }

// Frees the instance and its buffer; the first failure returns at once.
MI_S32 free_instance(Dev &d, Chn &c) {
    return free_lib_instance(c.pSslHandle, c.pSslBuf, d.ssl.IaaSsl_Free, "IaaSsl", E_MI_AI_ERR_SSL);
}

}  // namespace

// Builds the instance from the stored attributes: size query, zeroed buffer, init inside that
// buffer, then configuration. A failure returns at once and leaves whatever was made so far in the
// channel; MI_AI_EnableSsl releases it through free_instance. The caller must have both attributes
// stored already, because the set flags are not checked here.
MI_S32 _MI_AI_SslInit(MI_U32 dev, MI_U32 chn) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    // With bBfMode set the rate is taken from chain_rate; otherwise the frames are at the device's
    // own sample rate.
    MI_U32 rate = c.stSslInit.bBfMode ? chain_rate(d, c) : d.stAttr.u32SampleRate;
    if (!d.ssl.IaaSsl_GetBufferSize) {
        AI_ERR("IaaSsl_GetBufferSize function pointer is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    unsigned size = d.ssl.IaaSsl_GetBufferSize();
    if (size == 0) {
        AI_ERR("Ssl buffer size is zero!!!");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    CamOsPrintf("[%s:%d] Ssl buffer size is %d.\n", __FUNCTION__, __LINE__, static_cast<int>(size));
    c.pSslBuf = static_cast<char *>(ai_alloc(size));
    if (!c.pSslBuf) {
        AI_ERR("Malloc IaaSsl_GetBufferSize failed");
        return err(E_MI_ERR_NOMEM);
    }
    std::memset(c.pSslBuf, 0, size);
    if (!d.ssl.IaaSsl_Init) {
        AI_ERR("IaaSsl_Init function pointer is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    // The words are positional: frame length, rate, microphone distance, mode flag. The reset
    // array in _MI_AI_DoSsl follows the same order, so the two have to change together.
    const MI_U32 init[4] = {kFrameSamples, rate, c.stSslInit.u32MicDistance, c.stSslInit.bBfMode};
    c.pSslHandle = d.ssl.IaaSsl_Init(c.pSslBuf, init);
    if (!c.pSslHandle) {
        AI_ERR("IaaSsl_Init FAIL !!!!!!!!!!!!!!!!!");
        return err(E_MI_AI_ERR_SSL);
    }
    if (!d.ssl.IaaSsl_Config) {
        AI_ERR("IaaSsl_Config function pointer is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    // A nonzero answer means success here, the reverse of IaaSsl_Run and IaaSsl_Get_Config, where
    // zero does.
    if (!d.ssl.IaaSsl_Config(c.pSslHandle, config_words(c))) {
        AI_ERR("IaaSsl_Config FAIL !!!!!!!!!!!!!!!!");
        return err(E_MI_AI_ERR_SSL);
    }
    return 0;
}

// The driver is asked first and the channel's copy is written only when it agrees, so a refused
// attribute leaves the earlier one and its set flag as they were.
MI_S32 MI_AI_SetSslInitAttr(MI_U32 dev, MI_U32 chn, const MI_AI_SslInitAttr *attr) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(attr);
    if (attr->u32MicDistance == 0) {
        AI_ERR("SSL: Dev%d Chn%d mic distance is illegal!!!\n", di(dev), di(chn));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check_dev(dev);
    if (r == 0) r = check_chn(dev, chn, "Dev%d Chn%d has not been enabled.\n");
    if (r != 0) return r;
    // The library takes these values when the instance is created, and each restart in
    // _MI_AI_DoSsl reads the distance from the stored copy again. A change while the stage runs
    // would therefore reach the instance halfway through, so the stage must be disabled first.
    if (ch.bSsl) {
        AI_ERR("Dev%d Chn%d has been enabled ssl.\n", di(dev), di(chn));
        return err(E_MI_ERR_NOT_PERM);
    }
    SslInitPayload p = {dev, chn, *attr};
    if ((r = request(kIocSetInit, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to set ssl init attr!!! error number:0x%x!!!\n", di(dev), di(chn),
               static_cast<unsigned>(r));
        return r;
    }
    ch.bSslInitSet = 1;
    ch.stSslInit = *attr;
    return 0;
}

// Needs only an enabled device. Neither the channel's enable flag nor bSslInitSet is looked at, so
// success does not prove that an attribute was ever set.
MI_S32 MI_AI_GetSslInitAttr(MI_U32 dev, MI_U32 chn, MI_AI_SslInitAttr *attr) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(attr);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    ReadHold stage_hold(&d.chn[chn].stageLock);
    MI_S32 r = check_dev(dev);
    if (r == 0) *attr = d.chn[chn].stSslInit;
    return r;
}

// Unlike the init attribute, this one may change while the stage runs: it goes to the driver, then
// into the channel, then to the live instance.
MI_S32 MI_AI_SetSslConfigAttr(MI_U32 dev, MI_U32 chn, const MI_AI_SslConfigAttr *attr) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(attr);
    // Zero needs its own test because 0 % 50 is 0, and the frame counter, raised before it is
    // compared, starts at 1. So 50 and 100 pass, while 75 leaves 25 and is refused. At 16000 Hz,
    // 50 frames are 50 * 128 = 6400 samples, one direction every 0.4 seconds.
    if (attr->u32DirectionFrameNum == 0 || attr->u32DirectionFrameNum % 50 != 0) {
        AI_ERR("SSL: illeagl direction frame num!!!");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check_dev(dev);
    if (r == 0) r = check_chn(dev, chn, "Dev%d Chn%d has not been enabled.\n");
    if (r != 0) return r;
    SslConfigPayload p = {dev, chn, *attr};
    if ((r = request(kIocSetConfig, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to set ssl config attr!!! error number:0x%x!!!\n", di(dev), di(chn),
               static_cast<unsigned>(r));
        return r;
    }
    ch.bSslConfigSet = 1;
    ch.stSslConfig = *attr;
    // With the stage off there is no instance to tell; _MI_AI_SslInit passes the stored words on
    // when the stage is enabled.
    if (!ch.bSsl) return 0;
    if (!d.ssl.IaaSsl_Config) {
        AI_ERR("IaaSsl_Config function pointer is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    if (!d.ssl.IaaSsl_Config(ch.pSslHandle, config_words(ch))) {
        AI_ERR("SSL: failed to set config attr!!!");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    return 0;
}

MI_S32 MI_AI_GetSslConfigAttr(MI_U32 dev, MI_U32 chn, MI_AI_SslConfigAttr *attr) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(attr);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    ReadHold stage_hold(&ch.stageLock);
    MI_S32 r = check_dev(dev);
    if (r != 0) return r;
    if (ch.bSsl) {
        if (!d.ssl.IaaSsl_Get_Config) {
            AI_ERR("IaaSsl_Get_Config function pointer is NULL!!!");
            return err(E_MI_ERR_NULL_PTR);
        }
        // The library fills a local record, so a failed read changes neither the stored attribute
        // nor the caller's.
        MI_AI_SslConfigAttr lib{};
        if (d.ssl.IaaSsl_Get_Config(ch.pSslHandle, &lib.u32Word0) != 0) {
            AI_ERR("SSL: failed to get config attr!!!");
            return err(E_MI_AI_ERR_SSL);
        }
        ch.stSslConfig = lib;
    }
    *attr = ch.stSslConfig;
    return 0;
}

// Both attributes must be set beforehand. The driver is enabled first, then the queue and the
// instance are made, and bSsl is raised last. The write hold on stageLock keeps other holders of
// that lock from meeting a half-built stage.
MI_S32 MI_AI_EnableSsl(MI_U32 dev, MI_U32 chn) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    if (d.stAttr.u32SoundMode != MI_AUDIO_SOUND_MODE_STEREO) {
        AI_ERR("SSL: only support stereo sound mode!!!");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check_dev(dev);
    if (r == 0) r = check_chn(dev, chn, "SSL: Dev%d Chn%d has not been enabled!!!\n");
    if (r != 0) return r;
    if (!ch.bSslInitSet) {
        AI_ERR("SSL: Dev%d Chn%d has not been set ssl init attr!!!\n", di(dev), di(chn));
        return err(E_MI_ERR_NOT_CONFIG);
    }
    if (!ch.bSslConfigSet) {
        AI_ERR("SSL: Dev%d Chn%d has not been set ssl config attr!!!\n", di(dev), di(chn));
        return err(E_MI_ERR_NOT_CONFIG);
    }
    // Enabling twice succeeds without touching anything, so the frame count and the last direction
    // of a running stage survive.
    if (ch.bSsl) return 0;
    DevChn p = {dev, chn};
    if ((r = request(kIocEnable, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to enable ssl!!! error number:0x%x!!!\n", di(dev), di(chn),
               static_cast<unsigned>(r));
        return r;
    }
    const MI_U32 frame = 2 * 2 * kFrameSamples;
    r = _MI_AI_QueueInit(&ch.q[kQSsl], stage_queue_bytes(d.stAttr, d.stAttr.u32SampleRate, frame));
    if (r == 0) r = _MI_AI_SslInit(dev, chn);
    if (r != 0) {
        // The undo drops the queue, the instance and the driver's enable. When it succeeds the
        // caller gets the error that started it, and since both set flags stay up, enabling can be
        // tried again without setting the attributes anew.
        _MI_AI_QueueDeinit(&ch.q[kQSsl]);
        MI_S32 rf = free_instance(d, ch);
        if (rf != 0) return rf;
        MI_S32 r2 = request(kIocDisable, &p);
        if (r2 != 0)
            AI_ERR("Dev%d Chn%d failed to disable ssl!!! error number:0x%x!!!\n", di(dev), di(chn),
                   static_cast<unsigned>(r2));
        return r;
    }
    ch.bSsl = 1;
    // A fresh run counts from zero, and MI_AI_GetSslDoa answers 0 until the first direction has
    // been read.
    ch.u32SslFrames = 0;
    ch.s32SslDoa = 0;
    _MI_AI_OpenDumpFile(dev, chn, MI_AI_DUMP_SSL, d.stAttr.u32SampleRate, d.stAttr.u32SampleRate);
    return 0;
}

MI_S32 MI_AI_DisableSsl(MI_U32 dev, MI_U32 chn) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check_dev(dev);
    if (r == 0) r = check_chn(dev, chn, "SSL: Dev%d Chn%d has not been enabled!!!\n");
    if (r != 0) return r;
    if (!ch.bSsl) return 0;
    DevChn p = {dev, chn};
    if ((r = request(kIocDisable, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to disable ssl!!! error number:0x%x!!!\n", di(dev), di(chn),
               static_cast<unsigned>(r));
        return r;
    }
    _MI_AI_QueueDeinit(&ch.q[kQSsl]);
    if ((r = free_instance(d, ch)) != 0) return r;
    // Dropping the two set flags along with bSsl means both attributes have to be set again before
    // the next enable.
    ch.bSsl = ch.bSslInitSet = ch.bSslConfigSet = 0;
    ch.u32SslFrames = 0;
    _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_SSL);
    return 0;
}

MI_S32 MI_AI_GetSslDoa(MI_U32 dev, MI_U32 chn, MI_S32 *doa) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(doa);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check_dev(dev);
    if (r == 0) r = check_chn(dev, chn, "SSL: Dev%d Chn%d has not been enabled!!!\n");
    if (r != 0) return r;
    // The set flags are tested before bSsl, and disabling clears all three, so a caller asking
    // after a disable gets the not-configured code and not the not-enabled one.
    if (!ch.bSslInitSet) {
        AI_ERR("SSL: Dev%d Chn%d has not been set ssl init attr!!!\n", di(dev), di(chn));
        return err(E_MI_ERR_NOT_CONFIG);
    }
    if (!ch.bSslConfigSet) {
        AI_ERR("SSL: Dev%d Chn%d has not been set ssl config attr!!!\n", di(dev), di(chn));
        return err(E_MI_ERR_NOT_CONFIG);
    }
    if (!ch.bSsl) {
        AI_ERR("Dev%d Chn%d has not been enabled ssl.\n", di(dev), di(chn));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    *doa = ch.s32SslDoa;
    return 0;
}

// Drains the queue frame by frame and keeps the remainder: with 1300 bytes queued, two frames of
// 512 are run and 276 bytes wait for the next call. Nothing is passed on as audio; the only result
// is s32SslDoa. It takes no lock itself.
MI_S32 _MI_AI_DoSsl(MI_U32 dev, MI_U32 chn, MI_AI_Queue *q) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX && q);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    if (d.stAttr.u32SoundMode != MI_AUDIO_SOUND_MODE_STEREO) {
        AI_ERR("SSL only support stereo mode!!!");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    if (c.stSslInit.bBfMode) {
        AI_ERR("SSL bBfMode must be FALSE when disable Bf!!!");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // The last word is a constant 0 because the test above has already refused bBfMode, which is
    // also why the rate is the device's.
    const MI_U32 reset[4] = {kFrameSamples, d.stAttr.u32SampleRate, c.stSslInit.u32MicDistance, 0};
    const MI_S32 frame = static_cast<MI_S32>(2 * 2 * kFrameSamples);
    struct Entry {
        bool present;
        const char *line;
    } const entries[] = {{d.ssl.IaaSsl_Run != nullptr, "IaaSsl_Run function pointer is NULL!!!"},
                         {d.ssl.IaaSsl_Get_Direction != nullptr, "IaaSsl_Get_Direction function pointer is NULL!!!"},
                         {d.ssl.IaaSsl_Reset != nullptr, "IaaSsl_Reset function pointer is NULL!!!"},
                         {d.ssl.IaaSsl_Config != nullptr, "IaaSsl_Config function pointer is NULL!!!"}};
    // All four entry points are tested before the first frame is drawn, so a missing one costs no
    // queued audio.
    for (const Entry &e : entries) {
        if (!e.present) {
            AI_ERR("%s", e.line);
            return err(E_MI_ERR_NULL_PTR);
        }
    }
    if (!c.pSslHandle) {
        AI_ERR("SSL handle is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    MI_AI_ASSERT(c.apu8Work[0]);
    MI_U8 *a = c.apu8Work[0];
    while (q->s32Fill >= frame) {
        std::memset(a, 0, kWorkBufBytes);
        MI_S32 r = _MI_AI_QueueDraw(q, a, frame);
        if (r != 0) {
            AI_ERR("Failed to call _MI_AI_QueueDraw!!!");
            return r;
        }
        _MI_AI_DumpWrite(MI_AI_DF_SSL, chn, a, static_cast<size_t>(frame));
        if (d.ssl.IaaSsl_Run(c.pSslHandle, reinterpret_cast<int16_t *>(a)) != 0) {
            AI_ERR("Dev%d Chn%d failed to call IaaSsl_Run!!!\n", di(dev), di(chn));
            return err(E_MI_AI_ERR_SSL);
        }
        // The count lives in the channel, so an estimate can span several calls. With 50
        // configured, the first 49 frames go straight back to the loop and the 50th reads the
        // direction.
        if (++c.u32SslFrames != c.stSslConfig.u32DirectionFrameNum) continue;
        c.u32SslFrames = 0;
        int doa = d.ssl.IaaSsl_Get_Direction(c.pSslHandle);
        if (doa == MI_SSL_DIRECTION_FAILED) {
            AI_ERR("IaaSsl_Get_Direction FAIL !!!!!!!!!!");
            return err(E_MI_AI_ERR_SSL);
        }
        // When the library has no direction to give, the previous one stays, so readers see the
        // last known value and never the NONE marker.
        if (doa != MI_SSL_DIRECTION_NONE) c.s32SslDoa = doa;
        // The next estimate starts afresh: the instance is started again in
        // its buffer and configured. Its handle is what the reset returns;
        // the configuration's answer only says whether it took.
        void *h = d.ssl.IaaSsl_Reset(c.pSslBuf, reset);
        if (!h) {
            AI_ERR("IaaSsl_Reset FAIL !!!!!!!!!!");
            return err(E_MI_AI_ERR_SSL);
        }
        // Stored before the configuration is tried, so the channel refers to the restarted
        // instance even if that step fails.
        c.pSslHandle = h;
        if (!d.ssl.IaaSsl_Config(h, config_words(c))) {
            AI_ERR("IaaSsl_Reset FAIL !!!!!!!!!!");
            return err(E_MI_AI_ERR_SSL);
        }
    }
    return 0;
}

// Unconditional clean-up that asks the driver nothing, takes no lock and ignores the result of the
// free. Unlike MI_AI_DisableSsl it also forgets both attributes and the last direction.
void _MI_AI_TeardownSsl(MI_U32 dev, MI_U32 chn) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    _MI_AI_QueueDeinit(&c.q[kQSsl]);
    free_instance(d, c);
    c.bSsl = c.bSslInitSet = c.bSslConfigSet = 0;
    c.stSslInit = MI_AI_SslInitAttr{};
    c.stSslConfig = MI_AI_SslConfigAttr{};
    c.u32SslFrames = 0;
    c.s32SslDoa = 0;
    _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_SSL);
}
