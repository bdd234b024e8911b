// Audio input: acoustic event detection, a side branch of the chain. Each
// captured frame is copied into the channel's event queue; whole 32 ms
// frames of it go through libAED (down-mixed to one channel first, as the
// library instance is started for one) and the event and loud-sound
// results of the last call are kept for MI_AI_GetAedResult.
#include "mi_ai_internal.h"

#include <cstring>

using namespace mi_ai;

namespace {

// The attribute travels with its device and channel in one block of 4 + 4 + 20 = 28 bytes, the
// size asserted below and built into the request code.
struct AedPayload {
    MI_U32 dev;
    MI_U32 chn;
    MI_AI_AedAttr attr;
};
struct DevChn {
    MI_U32 dev;
    MI_U32 chn;
};
static_assert(sizeof(MI_AI_AedAttr) == 20 && sizeof(AedPayload) == 28, "event-detection attribute");
constexpr unsigned long kIocSetAed = MI_IOC(MI_IOC_W, 0x17, sizeof(AedPayload));
constexpr unsigned long kIocEnableAed = MI_IOC(MI_IOC_W, 0x18, sizeof(DevChn));
constexpr unsigned long kIocDisableAed = MI_IOC(MI_IOC_W, 0x19, sizeof(DevChn));

// Samples per channel of one library frame (32 ms).
MI_U32 frame_samples(MI_U32 rate) { return rate / 1000 * 32; }

// Reads the flags without locking; each caller already holds the device and channel locks. chn
// must be in range, as it is used as an index unchecked.
MI_S32 check_dev_chn(MI_U32 dev, MI_U32 chn) {
    const Dev &d = g_dev[dev];
    if (!d.bEnabled) {
        AI_ERR("Dev%d has not been enable.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (!d.chn[chn].bEnabled) {
        AI_ERR("Dev%d Chn%d has not been enabled.\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    return 0;
}

// Frees the instance of a channel; NULL_PTR without the entry.
MI_S32 uninit(Dev &d, Chn &c) {
    // Having no instance counts as success, so a rollback can pass over channels that never got
    // one.
    if (!c.pAedHandle) return 0;
    if (!d.aed.MI_AED_Uninit) {
        AI_ERR("MI_AED_Uninit function pointer is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    d.aed.MI_AED_Uninit(c.pAedHandle);
    // Cleared so that a second call cannot free the same instance again and _MI_AI_DoAed can tell
    // that none is left.
    c.pAedHandle = nullptr;
    return 0;
}

// Calls one library setter. The setters share a signature, so one helper serves them, and name is
// used for the log alone. Any nonzero library result becomes E_MI_AI_ERR_AED.
MI_S32 apply(void *h, MI_AED_SetValue_fn f, const char *name, int value) {
    if (!f) {
        AI_ERR("%s function pointer is NULL!!!", name);
        return err(E_MI_ERR_NULL_PTR);
    }
    if (f(h, value) != 0) {
        AI_ERR("%s FAIL !!! Invalid handle", name);
        return err(E_MI_AI_ERR_AED);
    }
    return 0;
}

}  // namespace

// Starts the instance and then applies the tuning values of stAedAttr, which has to be filled
// beforehand. When a setter fails, the handle stays in the channel and the caller must release it,
// as the rollback in MI_AI_EnableAed does.
MI_S32 _MI_AI_AedInit(MI_U32 dev, MI_U32 chn) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    if (!d.aed.MI_AED_Init) {
        AI_ERR("MI_AED_Init function pointer is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    const MI_U32 rec[3] = {d.stAttr.u32SampleRate, 1, c.stAedAttr.bEnableNr};
    // Frame length in samples: at 16000 Hz, 16000 / 1000 * 32 = 512. _MI_AI_DoAed derives its
    // frame from the same rate with the same helper, so the library gets the length it was started
    // for.
    const MI_U32 frame = frame_samples(d.stAttr.u32SampleRate);
    c.pAedHandle = d.aed.MI_AED_Init(rec, &frame);
    if (!c.pAedHandle) {
        AI_ERR("MI_AED_Init FAIL !!!!!!!!!!!!!!!!!!");
        return err(E_MI_AI_ERR_AED);
    }
    const MI_AI_AedAttr &a = c.stAedAttr;
    struct Step {
        MI_AED_SetValue_fn f;
        const char *name;
        int value;
    } const steps[] = {
        {d.aed.MI_AED_SetSensitivity, "MI_AED_SetSensitivity", static_cast<int>(a.eSensitivity)},
        {d.aed.MI_AED_SetOperatingPoint, "MI_AED_SetOperatingPoint", a.s32OperatingPoint},
        {d.aed.MI_AED_SetVadThreshold, "MI_AED_SetVadThreshold", a.s32VadThresholdDb},
        {d.aed.MI_AED_SetLsdThreshold, "MI_AED_SetLsdThreshold", a.s32LsdThresholdDb},
    };
    // The first setter that fails ends the loop, and the values after it are not applied.
    for (const Step &s : steps) {
        MI_S32 r = apply(c.pAedHandle, s.f, s.name, s.value);
        if (r != 0) return r;
    }
    return 0;
}

// Stores the settings for a later MI_AI_EnableAed. Device and channel must be enabled and
// detection must be off. The range checks need no shared state and therefore come before the
// locks.
MI_S32 MI_AI_SetAedAttr(MI_U32 dev, MI_U32 chn, const MI_AI_AedAttr *attr) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(attr);
    if (attr->eSensitivity >= 3) {
        AI_WRN("eSensitivity is invalid!!!");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // Both bounds are inclusive: -80 and 0 pass, -81 and 1 are refused.
    auto in_db = [](MI_S32 v) { return v >= -80 && v <= 0; };
    if (!in_db(attr->s32VadThresholdDb) || !in_db(attr->s32LsdThresholdDb)) {
        AI_WRN("ThresholdDb is out of range!!!!ThresholdDb[%d,%d].\n", -80, 0);
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    if (attr->s32OperatingPoint < -10 || attr->s32OperatingPoint > 10) {
        AI_WRN("Operating point is out of range!!!!Operating point[%d,%d].\n", -10, 10);
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    Dev &d = g_dev[dev];
    // The locks are taken in the order device, channel, stage, as in the other calls here; mixing
    // the order could deadlock. The stage lock is held for writing because the stored attribute
    // changes.
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check_dev_chn(dev, chn);
    if (r != 0) return r;
    // The values reach the library only in _MI_AI_AedInit. A change during detection would be
    // stored without taking effect, so it is refused.
    if (ch.bAed) {
        AI_ERR("Dev%d Chn%d has been enabled aed.\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_PERM);
    }
    AedPayload p = {dev, chn, *attr};
    // The driver is asked first: if it refuses, the stored attribute and its mark stay as they
    // were.
    if ((r = request(kIocSetAed, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to set aed attr!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
        return r;
    }
    MI_U32 first, end;
    chn_range(d, chn, &first, &end);
    // The range is half open, so end itself is not touched. Each channel in it gets its own copy,
    // which _MI_AI_AedInit reads per channel.
    for (MI_U32 c = first; c < end; ++c) {
        d.chn[c].stAedAttr = *attr;
        d.chn[c].bAedAttrSet = 1;
    }
    return 0;
}

MI_S32 MI_AI_GetAedAttr(MI_U32 dev, MI_U32 chn, MI_AI_AedAttr *attr) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(attr);
    return read_chn_attr(dev, chn, &Chn::stAedAttr, attr, "enable");
}

// Switches the driver on, then gives each channel of the range a queue and a library instance.
// MI_AI_SetAedAttr must have succeeded before. Any failure on the way undoes the earlier steps.
MI_S32 MI_AI_EnableAed(MI_U32 dev, MI_U32 chn) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check_dev_chn(dev, chn);
    if (r != 0) return r;
    if (!ch.bAedAttrSet) {
        AI_ERR("Dev%d Chn%d has not been set aed attr.\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_PERM);
    }
    // Already running is success; queue, instance and last result are left alone.
    if (ch.bAed) return 0;
    DevChn p = {dev, chn};
    if ((r = request(kIocEnableAed, &p)) != 0) return r;
    MI_U32 first, end;
    chn_range(d, chn, &first, &end);
    // Bytes of one library frame over all channels at 2 bytes a sample: 16000 Hz stereo gives 2 *
    // 2 * 512 = 2048. _MI_AI_DoAed takes data in pieces of this size, so the queue is sized with
    // it in mind.
    const MI_U32 frame_bytes =
        sound_mode_channels(d.stAttr.u32SoundMode) * 2 * frame_samples(d.stAttr.u32SampleRate);
    for (MI_U32 c = first; c < end && r == 0; ++c) {
        r = _MI_AI_QueueInit(&d.chn[c].q[kQAed], stage_queue_bytes(d.stAttr, d.stAttr.u32SampleRate, frame_bytes));
        if (r == 0 && (r = _MI_AI_AedInit(dev, c)) != 0)
            AI_ERR("Dev%d Chn%d failed to call _MI_AI_AedInit!!!\n", static_cast<int>(dev), static_cast<int>(chn));
    }
    if (r != 0) {
        // The loop above may have stopped at any channel, so the rollback starts again from the
        // first one.
        for (MI_U32 c = first; c < end; ++c) {
            _MI_AI_QueueDeinit(&d.chn[c].q[kQAed]);
            if (uninit(d, d.chn[c]) != 0) break;
        }
        // The driver was switched on before the queues were built and has to be switched off
        // again. r keeps the first error, which is what the caller gets; a failure here is only
        // logged.
        MI_S32 r2 = request(kIocDisableAed, &p);
        if (r2 != 0)
            AI_ERR("Dev%d Chn%d failed to disable aed!!! error number:0x%x!!!\n", static_cast<int>(dev),
                   static_cast<int>(chn), static_cast<unsigned>(r2));
        return r;
    }
    _MI_AI_OpenDumpFile(dev, chn, MI_AI_DUMP_AED, d.stAttr.u32SampleRate, d.stAttr.u32SampleRate);
    // The flag is raised last, when each channel of the range has its queue and instance. Clearing
    // the result keeps flags of an earlier run from being reported before the first frame.
    for (MI_U32 c = first; c < end; ++c) {
        d.chn[c].bAed = 1;
        d.chn[c].stAedResult = MI_AI_AedResult{};
    }
    return 0;
}

// Also drops bAedAttrSet, so MI_AI_SetAedAttr has to be called again before detection can be
// enabled once more. Calling it while detection is off but an attribute is set returns 0.
MI_S32 MI_AI_DisableAed(MI_U32 dev, MI_U32 chn) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check_dev_chn(dev, chn);
    if (r != 0) return r;
    if (!ch.bAedAttrSet) {
        AI_ERR("Dev%d Chn%d has not been set aed attribute.\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_PERM);
    }
    if (!ch.bAed) return 0;
    DevChn p = {dev, chn};
    if ((r = request(kIocDisableAed, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to disable aed!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
        return r;
    }
    MI_U32 first, end;
    chn_range(d, chn, &first, &end);
    for (MI_U32 c = first; c < end; ++c) {
        Chn &cc = d.chn[c];
        _MI_AI_QueueDeinit(&cc.q[kQAed]);
        if ((r = uninit(d, cc)) != 0) return r;
        cc.bAed = 0;
        cc.bAedAttrSet = 0;
    }
    _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_AED);
    return 0;
}

// Copies the stored flags out under the stage lock. Reading does not clear them, so two calls
// between frames give the same answer. After MI_AI_DisableAed the attribute mark is gone as well,
// and the caller gets E_MI_ERR_NOT_CONFIG rather than E_MI_ERR_NOT_ENABLE.
MI_S32 MI_AI_GetAedResult(MI_U32 dev, MI_U32 chn, MI_AI_AedResult *result) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(result);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    ReadHold stage_hold(&ch.stageLock);
    MI_S32 r = check_dev_chn(dev, chn);
    if (r != 0) return r;
    if (!ch.bAedAttrSet) {
        AI_ERR("Dev%d Chn%d Aed attr is not set!!!\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_CONFIG);
    }
    if (!ch.bAed) {
        AI_ERR("Dev%d Chn%d Aed is not enable!!!\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    *result = ch.stAedResult;
    return 0;
}

// Consumes whole frames from q and leaves a shorter remainder for the next call. It takes no lock
// itself. apu8Work[0] also serves echo cancelling and encoding, so nothing kept there survives
// this call.
MI_S32 _MI_AI_DoAed(MI_U32 dev, MI_U32 chn, MI_AI_Queue *q) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX && q);
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    const MI_U32 rate = d.stAttr.u32SampleRate;
    MI_AI_ASSERT(rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000);
    MI_AI_ASSERT(d.stAttr.u32SoundMode <= MI_AUDIO_SOUND_MODE_QUEUE && c.apu8Work[0]);
    const MI_U32 n = frame_samples(rate), ch = sound_mode_channels(d.stAttr.u32SoundMode);
    const MI_S32 frame = static_cast<MI_S32>(ch * 2 * n);
    struct Entry {
        bool present;
        const char *line;
    } const entries[] = {{d.aed.MI_AED_Run != nullptr, "MI_AED_Run function pointer is NULL !!!!."},
                         {d.aed.MI_AED_GetResult != nullptr, "MI_AED_GetResult function pointer is NULL !!!!."},
                         {d.aed.MI_AED_RunLsd != nullptr, "MI_AED_RunLsd function pointer is NULL !!!!."},
                         {d.aed.MI_AED_GetLsdResult != nullptr, "MI_AED_GetLsdResult function pointer is NULL !!!!."}};
    // Tested before the first draw, so a missing entry costs no queued audio.
    for (const Entry &e : entries) {
        if (!e.present) {
            AI_ERR("%s", e.line);
            return err(E_MI_ERR_NULL_PTR);
        }
    }
    if (!c.pAedHandle) {
        AI_ERR("Aed handle is NULL !!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    // Starts at zero and only gains flags, so an event in one frame of three still shows in the
    // result. A call that finds no whole frame stores zero flags.
    MI_AI_AedResult res{};
    MI_U8 *a = c.apu8Work[0];
    auto *pcm = reinterpret_cast<int16_t *>(a);
    while (q->s32Fill >= frame) {
        std::memset(a, 0, kWorkBufBytes);
        MI_S32 r = _MI_AI_QueueDraw(q, a, frame);
        if (r != 0) {
            AI_ERR("Failed to call _MI_AI_QueueDraw!!!");
            return r;
        }
        _MI_AI_DumpWrite(MI_AI_DF_AED, chn, a, static_cast<size_t>(frame));
        // Stereo frames are averaged into the one channel the instance has.
        if (ch == 2)
            for (MI_U32 i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>((pcm[2 * i] + pcm[2 * i + 1]) / 2);
        // pcm holds one channel by now. Mixing in place works because sample i is written after 2i
        // and 2i + 1 have been read, and later reads lie further on. The sum is formed in int:
        // 32767 + 32767 = 65534 halves to 32767 without overflow.
        d.aed.MI_AED_Run(c.pAedHandle, pcm);
        if (d.aed.MI_AED_GetResult(c.pAedHandle)) res.bAcousticEventDetected = 1;
        d.aed.MI_AED_RunLsd(c.pAedHandle, pcm, 0);
        if (d.aed.MI_AED_GetLsdResult(c.pAedHandle)) res.bLoudSoundDetected = 1;
    }
    // Not reached after a failed draw, in which case the previous result stays.
    c.stAedResult = res;
    return 0;
}

// Resets one channel whether or not detection was on. Unlike MI_AI_DisableAed it sends no request
// to the driver, takes no lock, covers no range and also wipes the stored attribute and result.
void _MI_AI_TeardownAed(MI_U32 dev, MI_U32 chn) {
    Dev &d = g_dev[dev];
    Chn &c = d.chn[chn];
    _MI_AI_QueueDeinit(&c.q[kQAed]);
    uninit(d, c);
    c.bAed = 0;
    c.bAedAttrSet = 0;
    c.stAedAttr = MI_AI_AedAttr{};
    c.stAedResult = MI_AI_AedResult{};
    _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_AED);
}
