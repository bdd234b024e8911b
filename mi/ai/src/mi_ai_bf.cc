// Audio input: beam forming on stereo devices. Stereo frames of 128 samples
// from the beam queue go through libBF, steered by the fixed angle, else by
// the localisation run on the same frame (beam-former mode), else straight
// ahead; the mono half frame goes on to the next stage.
#include "mi_ai_internal.h"

#include <cmath>
#include <cstring>

using namespace mi_ai;

namespace {

// Samples per channel. A stereo frame of two-byte samples is therefore 512 bytes going in, and the
// mono result is 256 bytes.
constexpr MI_U32 kFrameSamples = 128;

struct BfInitPayload {
    MI_U32 dev, chn;
    MI_AI_BfInitAttr attr;
};
// The driver's form of the configuration: the first three words, 8 zero
// bytes, 100 and the gain in hundredths.
struct BfConfigPayload {
    MI_U32 dev, chn;
    MI_U32 words[3];
    MI_U8 zero[8];
    MI_U8 u8Hundred;
    // Holds 0 to 100, since MI_AI_SetBfConfigAttr refuses gains outside 0.0 to 1.0; a gain of 0.5
    // is sent as 50.
    MI_U8 u8Gain;
    MI_U8 pad[2];
};
struct DevChn {
    MI_U32 dev, chn;
};
struct AnglePayload {
    MI_U32 dev, chn;
    MI_S32 angle;
};
static_assert(sizeof(MI_AI_BfConfigAttr) == 20 && sizeof(BfInitPayload) == 16 && sizeof(BfConfigPayload) == 32 &&
                  sizeof(AnglePayload) == 12,
              "beam-forming payloads");
// The payload's size is an argument of each request code, so changing one of these structures
// changes the code as well as the data behind it.
constexpr unsigned long kIocSetInit = MI_IOC(MI_IOC_W, 0x1E, sizeof(BfInitPayload));
constexpr unsigned long kIocSetConfig = MI_IOC(MI_IOC_W, 0x1F, sizeof(BfConfigPayload));
constexpr unsigned long kIocEnable = MI_IOC(MI_IOC_W, 0x20, sizeof(DevChn));
constexpr unsigned long kIocDisable = MI_IOC(MI_IOC_W, 0x21, sizeof(DevChn));
constexpr unsigned long kIocSetAngle = MI_IOC(MI_IOC_RW, 0x22, sizeof(AnglePayload));

int di(MI_U32 v) { return static_cast<int>(v); }

// Tests the device before the channel, so a disabled device is the error reported when both are
// off. The callers hold the locks already. chn_line is used as a format string and must take two
// ints, device then channel.
MI_S32 check(MI_U32 dev, MI_U32 chn, const char *chn_line) {
    if (!g_dev[dev].bEnabled) {
        AI_ERR("Dev%d has not been enable.\n", di(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (!g_dev[dev].chn[chn].bEnabled) {
        AI_ERR(chn_line, di(dev), di(chn));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    return 0;
}

// MI_AI_EnableBf also comes here after a failed _MI_AI_BfInit, when the buffer or the handle may
// still be null.
MI_S32 free_instance(Dev &d, Chn &c) {
    return free_lib_instance(c.pBfHandle, c.pBfBuf, d.bf.IaaBf_Free, "IaaBf", E_MI_AI_ERR_BF);
}

}  // namespace

// Builds the instance from the stored c.stBfInit and c.stBfConfig, so both must have been set;
// MI_AI_EnableBf checks that first. It releases nothing when a step fails: the caller has to free
// the buffer and the handle, as MI_AI_EnableBf does.
MI_S32 _MI_AI_BfInit(MI_U32 dev, MI_U32 chn) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    // With resampling for the voice-quality stage on, the beam former sees that stage's work rate
    // and not the device's.
    MI_U32 rate = chain_rate(d, c);
    if (!d.bf.IaaBf_GetBufferSize) {
        AI_ERR("IaaBf_GetBufferSize function pointer is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    unsigned size = d.bf.IaaBf_GetBufferSize();
    if (size == 0) {
        AI_ERR("Bf buffer size is zero!!!");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    CamOsPrintf("[%s:%d] Bf buffer size is %d.\n", __FUNCTION__, __LINE__, static_cast<int>(size));
    c.pBfBuf = static_cast<char *>(ai_alloc(size));
    if (!c.pBfBuf) {
        AI_ERR("Malloc IaaBf_GetBufferSize failed");
        return err(E_MI_ERR_NOMEM);
    }
    std::memset(c.pBfBuf, 0, size);
    if (!d.bf.IaaBf_Init) {
        AI_ERR("IaaBf_Init function pointer is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    // The order is samples per channel, rate, microphone distance, channel count. The 2 agrees
    // with the only count MI_AI_SetBfInitAttr accepts.
    const MI_U32 init[4] = {kFrameSamples, rate, c.stBfInit.u32MicDistance, 2};
    c.pBfHandle = d.bf.IaaBf_Init(c.pBfBuf, init);
    if (!c.pBfHandle) {
        AI_ERR("IaaBf_Init FAIL !!!!!!!!!!!!!!!!!");
        return err(E_MI_AI_ERR_BF);
    }
    if (!d.bf.IaaBf_Config) {
        AI_ERR("IaaBf_Config function pointer is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    // Zero is taken as failure here and in MI_AI_SetBfConfigAttr, whereas for IaaBf_Run and
    // IaaBf_Get_Config zero is success. Keep the tests apart when editing.
    if (d.bf.IaaBf_Config(c.pBfHandle, &c.stBfConfig) == 0) {
        AI_ERR("IaaBf_Config FAIL !!!!!!!!!!!!!!!!");
        return err(E_MI_AI_ERR_BF);
    }
    return 0;
}

// The driver is asked first and the attribute is stored only if it agrees. No library call is made
// here, so an instance that is already running keeps its old values; the stored ones count when
// _MI_AI_BfInit next runs.
MI_S32 MI_AI_SetBfInitAttr(MI_U32 dev, MI_U32 chn, const MI_AI_BfInitAttr *attr) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(attr);
    if (attr->u32MicDistance == 0) {
        AI_ERR("BF: Dev%d Chn%d mic distance is illegal!!!\n", di(dev), di(chn));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    if (attr->u32ChanCnt != 2) {
        AI_ERR("BF: Dev%d Chn%d channel count is illegal!!!\n", di(dev), di(chn));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    Dev &d = g_dev[dev];
    // Device, then channel, then stage: the other setters and the enable and disable calls here
    // take the locks in this order too, and a different order could deadlock. The stage lock is
    // held for writing because the stage's fields change below.
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check(dev, chn, "Dev%d Chn%d has not been enabled.\n");
    if (r != 0) return r;
    BfInitPayload p = {dev, chn, *attr};
    if ((r = request(kIocSetInit, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to set bf init attr!!! error number:0x%x!!!\n", di(dev), di(chn),
               static_cast<unsigned>(r));
        return r;
    }
    ch.bBfInitSet = 1;
    ch.stBfInit = *attr;
    return 0;
}

// The member pointer tells the shared reader which stored attribute to fetch; the driver's copy is
// not asked for by this function itself.
MI_S32 MI_AI_GetBfInitAttr(MI_U32 dev, MI_U32 chn, MI_AI_BfInitAttr *attr) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(attr);
    return read_chn_attr(dev, chn, &Chn::stBfInit, attr, "enable");
}

// The values go to three places in turn: the driver, the stored copy, and the running instance if
// there is one. If the library refuses at the end, the driver and the stored copy already hold the
// new values.
MI_S32 MI_AI_SetBfConfigAttr(MI_U32 dev, MI_U32 chn, const MI_AI_BfConfigAttr *attr) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(attr);
    if (attr->u32NoiseSupressionMode > 15) {
        AI_ERR("BF: Dev%d Chn%d noise supression mode is illegal!!! It must be (0 ~ 15).\n", di(dev), di(chn));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    if (attr->u32NoiseEstimation > 1) {
        AI_ERR("BF: Dev%d Chn%d noise estimation is illegal!!! It must be (0 ~ 1).\n", di(dev), di(chn));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // Written so that a NaN fails too.
    if (!(attr->fOutputGain >= 0.0f && attr->fOutputGain <= 1.0f)) {
        AI_ERR("BF: Dev%d Chn%d output gain is illegal!!! It must be (0.0 ~ 1.0).\n", di(dev), di(chn));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check(dev, chn, "Dev%d Chn%d has not been enabled.\n");
    if (r != 0) return r;
    // Value initialisation matters here: the zero and pad bytes are never assigned below, yet they
    // are part of what the driver receives.
    BfConfigPayload p{};
    p.dev = dev;
    p.chn = chn;
    p.words[0] = attr->u32Word0;
    p.words[1] = attr->u32Word1;
    p.words[2] = attr->u32NoiseSupressionMode;
    p.u8Hundred = 100;
    // Hundredths, truncated toward zero (as the driver takes them).
    p.u8Gain = static_cast<MI_U8>(static_cast<int>(attr->fOutputGain * 100.0f));
    if ((r = request(kIocSetConfig, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to set bf config attr!!! error number:0x%x!!!\n", di(dev), di(chn),
               static_cast<unsigned>(r));
        return r;
    }
    ch.bBfConfigSet = 1;
    ch.stBfConfig = *attr;
    // With beam forming off, storing is enough, because _MI_AI_BfInit hands the stored
    // configuration to the library when the stage is enabled.
    if (!ch.bBf) return 0;
    if (!d.bf.IaaBf_Config) {
        AI_ERR("IaaBf_Config function pointer is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    if (d.bf.IaaBf_Config(ch.pBfHandle, &ch.stBfConfig) == 0) {
        AI_ERR("BF: failed to set config attr!!!");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    return 0;
}

// While the stage is on, the answer is what the library instance reports; otherwise it is the
// stored copy. Only the device has to be enabled, not the channel.
MI_S32 MI_AI_GetBfConfigAttr(MI_U32 dev, MI_U32 chn, MI_AI_BfConfigAttr *attr) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(attr);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold stage_hold(&ch.stageLock);
    if (!d.bEnabled) {
        AI_ERR("Dev%d has not been enable.\n", di(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (ch.bBf) {
        if (!d.bf.IaaBf_Get_Config) {
            AI_ERR("IaaBf_Get_Config function pointer is NULL!!!");
            return err(E_MI_ERR_NULL_PTR);
        }
        // The library fills a local record, so a failed read leaves the caller's record untouched.
        MI_AI_BfConfigAttr lib{};
        if (d.bf.IaaBf_Get_Config(ch.pBfHandle, &lib) != 0) {
            AI_ERR("BF: failed to get config attr!!!");
            return err(E_MI_AI_ERR_BF);
        }
        ch.stBfConfig = lib;
    }
    *attr = ch.stBfConfig;
    return 0;
}

// Needs a stereo device and both attributes set beforehand. The driver is switched first, then the
// queue and the library instance are made, and bBf is set only once all of them stand.
MI_S32 MI_AI_EnableBf(MI_U32 dev, MI_U32 chn) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    if (d.stAttr.u32SoundMode != MI_AUDIO_SOUND_MODE_STEREO) {
        AI_ERR("Bf: only support stereo sound mode!!!");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check(dev, chn, "BF: Dev%d Chn%d has not been enabled!!!\n");
    if (r != 0) return r;
    if (!ch.bBfInitSet) {
        AI_ERR("BF: Dev%d Chn%d has not been set bf init attr!!!\n", di(dev), di(chn));
        return err(E_MI_ERR_NOT_CONFIG);
    }
    if (!ch.bBfConfigSet) {
        AI_ERR("Bf: Dev%d Chn%d has not been set bf config attr!!!\n", di(dev), di(chn));
        return err(E_MI_ERR_NOT_CONFIG);
    }
    // A repeated enable succeeds without making a second queue or instance over the live ones.
    if (ch.bBf) return 0;
    DevChn p = {dev, chn};
    if ((r = request(kIocEnable, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to enable bf!!! error number:0x%x!!!\n", di(dev), di(chn),
               static_cast<unsigned>(r));
        return r;
    }
    const MI_U32 frame = 2 * 2 * kFrameSamples;
    // The queue is sized by the rate the chain runs at and holds at least two frames, here 1024
    // bytes.
    r = _MI_AI_QueueInit(&ch.q[kQBf], stage_queue_bytes(d.stAttr, chain_rate(d, ch), frame));
    if (r == 0) r = _MI_AI_BfInit(dev, chn);
    // Rolls back whichever step failed. _MI_AI_BfInit leaves its buffer and handle behind on
    // failure, so they are freed here together with the queue.
    if (r != 0) {
        _MI_AI_QueueDeinit(&ch.q[kQBf]);
        MI_S32 rf = free_instance(d, ch);
        if (rf != 0) return rf;
        // A refusal at this point is only logged, so that the caller gets the error that started
        // the rollback.
        MI_S32 r2 = request(kIocDisable, &p);
        if (r2 != 0)
            AI_ERR("Dev%d Chn%d failed to disable bf!!! error number:0x%x!!!\n", di(dev), di(chn),
                   static_cast<unsigned>(r2));
        return r;
    }
    ch.bBf = 1;
    MI_U32 rate = chain_rate(d, ch);
    _MI_AI_OpenDumpFile(dev, chn, MI_AI_DUMP_BF, rate, rate);
    return 0;
}

// The driver is asked first: if it refuses, the queue, the instance and the flags stay as they
// were and the stage is still on.
MI_S32 MI_AI_DisableBf(MI_U32 dev, MI_U32 chn) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check(dev, chn, "BF: Dev%d Chn%d has not been enabled!!!\n");
    if (r != 0) return r;
    if (!ch.bBf) return 0;
    DevChn p = {dev, chn};
    if ((r = request(kIocDisable, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to disable bf!!! error number:0x%x!!!\n", di(dev), di(chn),
               static_cast<unsigned>(r));
        return r;
    }
    _MI_AI_QueueDeinit(&ch.q[kQBf]);
    if ((r = free_instance(d, ch)) != 0) return r;
    // The two attribute flags fall with the stage, so both attributes must be set again before the
    // next enable. The fixed angle is dropped as well and has to be given anew.
    ch.bBf = ch.bBfInitSet = ch.bBfConfigSet = ch.bSslWithBf = 0;
    ch.s32BfAngle = 0;
    _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_BF);
    return 0;
}

// Fixes the steering angle, with beam forming on or off. The range is tested before the indices,
// so a bad angle is reported first even for a bad device.
MI_S32 MI_AI_SetBfAngle(MI_U32 dev, MI_U32 chn, MI_S32 angle) {
    if (angle < -180 || angle > 180) {
        AI_ERR("s32BfDoa[%d] only supports -180~180 currently.\n", angle);
        return err(E_MI_ERR_NOT_SUPPORT);
    }
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check(dev, chn, "Dev%d Chn%d has not been enabled!!!\n");
    if (r != 0) return r;
    AnglePayload p = {dev, chn, angle};
    if ((r = request(kIocSetAngle, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to set bf doa!!! error number:0x%x!!!\n", di(dev), di(chn),
               static_cast<unsigned>(r));
        return r;
    }
    // This flag, not the angle's value, selects fixed steering in _MI_AI_DoBf: setting 0 still
    // overrides the localisation. It stays set until the stage is disabled or torn down.
    ch.bSslWithBf = 1;
    ch.s32BfAngle = angle;
    return 0;
}

// Turns each whole stereo frame in the input queue into a mono frame of half the bytes. With 1200
// bytes waiting, two frames are drawn, 512 bytes go out and 176 stay for the next call.
MI_S32 _MI_AI_DoBf(MI_U32 dev, MI_U32 chn, MI_AI_Queue *in, MI_AI_Queue *out) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX && in && out);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    if (d.stAttr.u32SoundMode != MI_AUDIO_SOUND_MODE_STEREO) {
        AI_ERR("SSL and BF only support stereo mode!!!");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // A fixed angle wins over the localisation, which in turn needs both its stage on and its
    // beam-former mode. The choice is made once and holds for all frames of this call.
    enum { kFixed, kSsl, kNone } source = c.bSslWithBf ? kFixed : (c.bSsl && c.stSslInit.bBfMode ? kSsl : kNone);
    const MI_S32 frame = static_cast<MI_S32>(2 * 2 * kFrameSamples);
    // These checks stand before the loop so that no frame is taken from the queue when something
    // it needs is absent. The localisation's function and handle matter only if it is the source.
    if (source == kSsl) {
        if (!d.ssl.IaaSsl_Run) {
            AI_ERR("IaaSsl_Run function pointer is NULL!!!");
            return err(E_MI_ERR_NULL_PTR);
        }
        if (!c.pSslHandle) {
            AI_ERR("SSL handle is NULL!!!");
            return err(E_MI_ERR_NULL_PTR);
        }
    }
    if (!d.bf.IaaBf_Run) {
        AI_ERR("IaaBf_Run function pointer is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    if (!c.pBfHandle) {
        AI_ERR("BF handle is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    MI_AI_ASSERT(c.apu8Work[0]);
    MI_U8 *a = c.apu8Work[0];
    while (in->s32Fill >= frame) {
        std::memset(a, 0, kWorkBufBytes);
        MI_S32 r = _MI_AI_QueueDraw(in, a, frame);
        if (r != 0) {
            AI_ERR("Failed to call _MI_AI_QueueDraw!!!");
            return r;
        }
        // This dump is written only when the localisation steers; it holds the same stereo frame
        // as the beam former's input dump.
        if (source == kSsl) _MI_AI_DumpWrite(MI_AI_DF_SSL, chn, a, static_cast<size_t>(frame));
        _MI_AI_DumpWrite(MI_AI_DF_BF_IN, chn, a, static_cast<size_t>(frame));
        int angle = 0;
        if (source == kFixed) {
            angle = c.s32BfAngle;
        } else if (source == kSsl) {
            angle = d.ssl.IaaSsl_Run(c.pSslHandle, reinterpret_cast<int16_t *>(a));
            // The failure value shares the int with real angles, so it has to be caught before the
            // beam former is steered by it.
            if (angle == MI_SSL_DIRECTION_FAILED) {
                AI_ERR("Dev%d Chn%d failed to IaaSsl_Run!!!\n", di(dev), di(chn));
                return err(E_MI_AI_ERR_SSL);
            }
        }
        // Runs in place and leaves the mono result at the start of the work buffer. That is why
        // only frame / 2 bytes are queued and dumped afterwards, and why the input dumps come
        // earlier.
        if (d.bf.IaaBf_Run(c.pBfHandle, reinterpret_cast<int16_t *>(a), &angle) != 0) {
            AI_ERR("IaaBf_Run FAIL !!!!!!!!!!!!!!!");
            return err(E_MI_AI_ERR_BF);
        }
        if ((r = _MI_AI_QueueInsert(out, a, frame / 2)) != 0) {
            AI_ERR("Failed to call _MI_AI_QueueInsert!!!");
            return r;
        }
        _MI_AI_DumpWrite(MI_AI_DF_BF_OUT, chn, a, static_cast<size_t>(frame / 2));
    }
    return 0;
}

// Unlike MI_AI_DisableBf this takes no locks, sends the driver no request, ignores the result of
// the free and wipes the stored attributes too. The caller must see to it that nobody else is
// using the stage.
void _MI_AI_TeardownBf(MI_U32 dev, MI_U32 chn) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    _MI_AI_QueueDeinit(&c.q[kQBf]);
    free_instance(d, c);
    c.bBf = c.bBfInitSet = c.bBfConfigSet = c.bSslWithBf = 0;
    c.stBfInit = MI_AI_BfInitAttr{};
    c.stBfConfig = MI_AI_BfConfigAttr{};
    c.s32BfAngle = 0;
    _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_BF);
}

// Beam forming goes before the localisation because _MI_AI_DoBf may run the localisation's handle.
void _MI_AI_TeardownSideStages(MI_U32 dev, MI_U32 chn) {
    _MI_AI_TeardownAenc(dev, chn);
    _MI_AI_TeardownAed(dev, chn);
    _MI_AI_TeardownBf(dev, chn);
    _MI_AI_TeardownSsl(dev, chn);
}
