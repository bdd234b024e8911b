// Audio input: encoding. The processed PCM of a channel becomes G.711 (one
// code byte per sample, the whole queue at once) or G.726 (whole groups of
// 8 samples) through libg711 and libg726, as the last stage of the chain.
#include "mi_ai_internal.h"

#include <cstring>

using namespace mi_ai;

namespace {

constexpr MI_U32 kG726Group = 16;  // bytes: 8 samples, a whole number of code bytes at every rate

// The attribute follows its device and channel in one block of 4 + 4 + 16 = 24 bytes. That size is
// asserted below and goes into the request code.
struct AencPayload {
    MI_U32 dev;
    MI_U32 chn;
    MI_AI_AencAttr attr;
};
struct DevChn {
    MI_U32 dev;
    MI_U32 chn;
};
static_assert(sizeof(MI_AI_AencAttr) == 16 && sizeof(AencPayload) == 24, "encoder attribute");
constexpr unsigned long kIocSetAenc = MI_IOC(MI_IOC_W, 0x14, sizeof(AencPayload));
constexpr unsigned long kIocEnableAenc = MI_IOC(MI_IOC_W, 0x15, sizeof(DevChn));
constexpr unsigned long kIocDisableAenc = MI_IOC(MI_IOC_W, 0x16, sizeof(DevChn));

// The device and channel checks of enabling and disabling.
MI_S32 check_enabled(MI_U32 dev, MI_U32 chn, bool warn_chn) {
    const Dev &d = g_dev[dev];
    if (!d.bEnabled) {
        AI_ERR("Dev%d has not been enable.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (!d.chn[chn].bEnabled) {
        // warn_chn picks the log level for a disabled channel and nothing else; the returned code
        // is the same.
        if (warn_chn)
            AI_WRN("Dev%d Chn%d is not enable\n", static_cast<int>(dev), static_cast<int>(chn));
        else
            AI_ERR("Dev%d Chn%d has not been enabled.\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    return 0;
}

// The rate of the PCM reaching the encoder.
MI_U32 enc_rate(const Dev &d, const Chn &c) { return c.bOres ? c.u32OresRate : chain_rate(d, c); }

// Releases what _MI_AI_QueueInit and _MI_AI_AencInit set up for a channel. The state pointer is
// null for G.711, and clearing it keeps a later call from freeing the same block twice.
void free_coder(Chn &c) {
    _MI_AI_QueueDeinit(&c.q[kQEnc]);
    ai_free(c.pG726State);
    c.pG726State = nullptr;
}

// The channel whose encoder queue is q (queue mode), else chn.
MI_S32 coder_channel(const Dev &d, MI_U32 chn, const MI_AI_Queue *q, MI_U32 *out) {
    // Outside queue mode the caller's channel is already the right one, and q is not looked at.
    if (d.stAttr.u32SoundMode != MI_AUDIO_SOUND_MODE_QUEUE) {
        *out = chn;
        return 0;
    }
    // The queue is recognised by its address: if q is &d.chn[3].q[kQEnc], out becomes 3. A copy of
    // the queue or the queue of another stage matches nothing and ends as E_MI_ERR_ILLEGAL_PARAM.
    for (MI_U32 c = 0; c < d.stAttr.u32ChnCnt && c < MI_AI_CHN_NUM_MAX; ++c) {
        if (&d.chn[c].q[kQEnc] == q) {
            *out = c;
            return 0;
        }
    }
    AI_WRN("Can't find Aenc Channel.");
    return err(E_MI_ERR_ILLEGAL_PARAM);
}

}  // namespace

// Prepares a state block that the caller owns and keeps. bitrate is in bits per second. The one
// failure reported is a missing library entry.
MI_S32 _MI_AI_G726Init(MI_U32 dev, void *state, MI_U32 bitrate) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && state);
    Dev &d = g_dev[dev];
    if (!d.g726.g726_init) {
        AI_ERR("g726_init function pointer is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    d.g726.g726_init(state, static_cast<int>(bitrate));
    return 0;
}

// Prepares the coder of a channel from its stored attribute, so stAencAttr has to be set first.
// The old state pointer is overwritten without being freed; free_coder must have released it
// before.
MI_S32 _MI_AI_AencInit(MI_U32 dev, MI_U32 chn) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX);
    Chn &c = g_dev[dev].chn[chn];
    // Cleared up front, so that G.711 and each error return below leave no stale state behind.
    c.pG726State = nullptr;
    // Type 2 alone needs a state, because G.726 adapts to the samples before. G.711 codes each
    // sample on its own.
    if (c.stAencAttr.eAencType != 2) return 0;
    void *state = ai_alloc(MI_G726_STATE_BYTES);
    MI_AI_ASSERT(state);
    std::memset(state, 0, MI_G726_STATE_BYTES);
    static const char *const kLine[4] = {"_MI_AI_G726Init 16k", "_MI_AI_G726Init 24k", "_MI_AI_G726Init 32k",
                                         "_MI_AI_G726Init 40k"};
    MI_U32 mode = c.stAencAttr.eG726Mode;
    // MI_AI_SetAencAttr does not look at the G.726 mode, so a bad one is refused here and makes
    // MI_AI_EnableAenc fail. The test also guards the index into kLine.
    if (mode > 3) {
        AI_ERR("G726 Mode is not find:%d\n", static_cast<int>(mode));
        ai_free(state);
        return err(E_MI_AI_ERR_AENC);
    }
    MI_INFO_PRINT("ai", "%s\n", kLine[mode]);
    // A state the library could not set up is no coder: refuse rather than
    // code with a zeroed state.
    if (_MI_AI_G726Init(dev, state, 16000 + 8000 * mode) != 0) {
        ai_free(state);
        return err(E_MI_ERR_NULL_PTR);
    }
    // Stored only after the setup succeeded. The rate was 16000 + 8000 * mode, so mode 2 gives
    // 32000 and agrees with the 32k entry of kLine.
    c.pG726State = state;
    return 0;
}

// Records the codec for a later MI_AI_EnableAenc. Device and channel must be enabled and the
// encoder off, since the G.726 state is built from these values at enabling and would not follow a
// change.
MI_S32 MI_AI_SetAencAttr(MI_U32 dev, MI_U32 chn, const MI_AI_AencAttr *attr) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(attr);
    if (attr->eAencType > 2) {
        AI_ERR("Invalid AencType[%d], Dev[%d]Chn[%d]!!!\n", static_cast<int>(attr->eAencType), static_cast<int>(dev),
               static_cast<int>(chn));
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check_enabled(dev, chn, false);
    if (r != 0) return r;
    if (ch.bAenc) {
        AI_ERR("Dev%d Chn%d has been enabled aenc.\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_PERM);
    }
    AencPayload p = {dev, chn, *attr};
    // The driver decides first; when it refuses, the stored attribute is left unchanged.
    if ((r = request(kIocSetAenc, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to set aenc attr!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
        return r;
    }
    MI_U32 first, end;
    chn_range(d, chn, &first, &end);
    // The attribute goes to each channel of the range, while the mark below is set on chn alone.
    // Enabling and disabling test the mark on the channel they are given, so they should be called
    // with the same one.
    for (MI_U32 c = first; c < end; ++c) d.chn[c].stAencAttr = *attr;
    ch.bAencAttrSet = 1;
    return 0;
}

MI_S32 MI_AI_GetAencAttr(MI_U32 dev, MI_U32 chn, MI_AI_AencAttr *attr) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(attr);
    return read_chn_attr(dev, chn, &Chn::stAencAttr, attr, "enable");
}

// Switches the driver on, then builds a queue and a coder for each channel of the range. The
// attribute must have been set. On failure the earlier steps are undone and the first error is
// returned.
MI_S32 MI_AI_EnableAenc(MI_U32 dev, MI_U32 chn) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check_enabled(dev, chn, true);
    if (r != 0) return r;
    if (!ch.bAencAttrSet) {
        AI_WRN("Dev%d Chn%d Aenc Attr is not set\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_PERM);
    }
    if (ch.bAenc) return 0;
    DevChn p = {dev, chn};
    if ((r = request(kIocEnableAenc, &p)) != 0) {
        AI_ERR("Dev%d Chn%d failed to enable aenc!!!\n error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
        return r;
    }
    // The queues are sized for the rate in force at this moment: the output resampler's rate if
    // that is on, else the rate of the chain.
    const MI_U32 rate = enc_rate(d, ch);
    MI_U32 first, end;
    chn_range(d, chn, &first, &end);
    for (MI_U32 c = first; c < end && r == 0; ++c) {
        // The G.726 group serves as the unit for G.711 too, as the queue is sized the same way for
        // both codecs.
        r = _MI_AI_QueueInit(&d.chn[c].q[kQEnc], stage_queue_bytes(d.stAttr, rate, kG726Group));
        if (r == 0 && (r = _MI_AI_AencInit(dev, c)) != 0)
            AI_ERR("Dev%d Chn%d failed to call _MI_AI_AencInit!!!\n", static_cast<int>(dev), static_cast<int>(chn));
    }
    if (r != 0) {
        // Covers the whole range, as the loop above may have stopped at any channel. The driver is
        // then switched off again, and r still holds the error that started the rollback.
        for (MI_U32 c = first; c < end; ++c) free_coder(d.chn[c]);
        MI_S32 r2 = request(kIocDisableAenc, &p);
        if (r2 != 0)
            AI_ERR("Dev%d Chn%d failed to disable aenc!!! error number:0x%x!!!\n", static_cast<int>(dev),
                   static_cast<int>(chn), static_cast<unsigned>(r2));
        return r;
    }
    // Raised after the queues and coders exist, and on chn alone, not on the rest of the range.
    ch.bAenc = 1;
    _MI_AI_OpenDumpFile(dev, chn, MI_AI_DUMP_ENC, rate, rate);
    return 0;
}

// Frees the coders of the range once the driver has agreed. The attribute and its mark stay, so
// the encoder can be enabled again without another MI_AI_SetAencAttr, unlike event detection.
MI_S32 MI_AI_DisableAenc(MI_U32 dev, MI_U32 chn) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    ReadHold chn_hold(&ch.chnLock);
    WriteHold stage_hold(&ch.stageLock);
    MI_S32 r = check_enabled(dev, chn, true);
    if (r != 0) return r;
    if (!ch.bAencAttrSet) {
        AI_WRN("Dev%d Chn%d Aenc Attr is not set\n", static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_PERM);
    }
    if (!ch.bAenc) return 0;
    DevChn p = {dev, chn};
    if ((r = request(kIocDisableAenc, &p)) != 0) return r;
    MI_U32 first, end;
    chn_range(d, chn, &first, &end);
    for (MI_U32 c = first; c < end; ++c) free_coder(d.chn[c]);
    _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_ENC);
    ch.bAenc = 0;
    return 0;
}

// Codes all that is queued in one go, two PCM bytes becoming one code byte. law is 0 or 1 and goes
// to the library as it is. An empty queue returns 0 with nothing written.
MI_S32 _MI_AI_G711Encoder(MI_U32 dev, MI_U32 chn, MI_AI_Queue *in, MI_AI_Queue *out, MI_U32 law) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX && in && out);
    Dev &d = g_dev[dev];
    if (law > 1) {
        AI_ERR("Invalid G711 type!!!");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    MI_U32 c = 0;
    // From here on c, not chn, selects the work buffers and the dump channel; in queue mode the
    // two can differ.
    MI_S32 r = coder_channel(d, chn, in, &c);
    if (r != 0) return r;
    Chn &ch = d.chn[c];
    MI_AI_ASSERT(ch.apu8Work[0] && ch.apu8Work[1]);
    MI_U8 *a = ch.apu8Work[0], *b = ch.apu8Work[1];
    std::memset(a, 0, kWorkBufBytes);
    std::memset(b, 0, kWorkBufBytes);
    MI_S32 n = in->s32Fill;
    if (n == 0) return 0;
    // Input larger than the work buffer is refused rather than cut, whereas _MI_AI_G726Encoder
    // takes what fits and leaves the rest queued.
    if (n < 1 || n > static_cast<MI_S32>(kWorkBufBytes)) {
        AI_ERR("Input queue size[%d] is out of range.\n", n);
        return err(E_MI_AI_ERR_AENC);
    }
    if ((r = _MI_AI_QueueDraw(in, a, n)) != 0) {
        AI_ERR("Failed to call _MI_AI_QueueDraw!!!");
        return r;
    }
    _MI_AI_DumpWrite(MI_AI_DF_ENC_IN, c, a, static_cast<size_t>(n));
    if (!d.g711.G711Encoder) {
        AI_ERR("G711Encoder function pointer is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    // The library counts samples, the queue bytes: 640 bytes are 320 samples and give 320 code
    // bytes, hence n / 2 both here and in the insert.
    d.g711.G711Encoder(reinterpret_cast<const int16_t *>(a), b, n / 2, static_cast<int>(law));
    if ((r = _MI_AI_QueueInsert(out, b, n / 2)) != 0) AI_ERR("Failed to call _MI_AI_QueueInsert!!!");
    return r;
}

// Codes whole groups and leaves the rest queued. mode is only range-checked here; the rate in
// effect is the one pG726State was set up with in _MI_AI_AencInit, so that has to have run for
// this channel.
MI_S32 _MI_AI_G726Encoder(MI_U32 dev, MI_U32 chn, MI_AI_Queue *in, MI_AI_Queue *out, MI_U32 mode) {
    MI_AI_ASSERT(dev < MI_AI_DEV_NUM_MAX && chn < MI_AI_CHN_NUM_MAX && in && out);
    Dev &d = g_dev[dev];
    if (mode > 3) {
        AI_ERR("Invalid G726 Type!!!");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    MI_U32 c = 0;
    MI_S32 r = coder_channel(d, chn, in, &c);
    if (r != 0) return r;
    Chn &ch = d.chn[c];
    MI_S32 n = in->s32Fill;
    // Less than one group is no error; the bytes wait until more PCM arrives.
    if (n < static_cast<MI_S32>(kG726Group)) return 0;
    if (n > static_cast<MI_S32>(kWorkBufBytes)) n = kWorkBufBytes;
    // With n = 100, 100 % 16 = 4, so 96 bytes or 48 samples are coded. At 2 bits a sample that
    // makes 12 code bytes, at 5 bits 30, with no partly filled byte at either rate.
    n -= n % kG726Group;
    MI_AI_ASSERT(ch.apu8Work[0] && ch.apu8Work[1] && ch.pG726State);
    MI_U8 *a = ch.apu8Work[0], *b = ch.apu8Work[1];
    std::memset(a, 0, kWorkBufBytes);
    std::memset(b, 0, kWorkBufBytes);
    if ((r = _MI_AI_QueueDraw(in, a, n)) != 0) {
        AI_ERR("Failed to call _MI_AI_QueueDraw!!!");
        return r;
    }
    _MI_AI_DumpWrite(MI_AI_DF_ENC_IN, c, a, static_cast<size_t>(n));
    if (!d.g726.g726_encode) {
        AI_ERR("g726_encode function pointer is NULL!!!");
        return err(E_MI_ERR_NULL_PTR);
    }
    // The state carries the adaptation from one call to the next, so the PCM of a channel must
    // pass through here in order and without gaps.
    int w = d.g726.g726_encode(ch.pG726State, b, reinterpret_cast<const int16_t *>(a), n / 2);
    // At least 8 samples went in, so a count below 1 cannot be a normal result and is reported as
    // an error.
    if (w < 1) {
        AI_WRN("s32WriteSize:%d\n", w);
        return err(E_MI_AI_ERR_AENC);
    }
    if ((r = _MI_AI_QueueInsert(out, b, w)) != 0) AI_ERR("Failed to call _MI_AI_QueueInsert!!!");
    return r;
}

// Picks the encoder by type. in has to be the encoder queue of a channel when the device is in
// queue mode, because both encoders look their channel up by it.
MI_S32 _MI_AI_DoAenc(MI_U32 dev, MI_U32 chn, MI_AI_Queue *in, MI_AI_Queue *out, const MI_AI_AencAttr *attr) {
    MI_AI_ASSERT(attr);
    MI_S32 r;
    switch (attr->eAencType) {
    // Types 0 and 1 are both G.711, and the type value itself serves as the law argument.
    case 0:
    case 1:
        if ((r = _MI_AI_G711Encoder(dev, chn, in, out, attr->eAencType)) != 0)
            AI_ERR("Failed to call _MI_AI_G711Encoder!!!");
        return r;
    case 2:
        if ((r = _MI_AI_G726Encoder(dev, chn, in, out, attr->eG726Mode)) != 0)
            AI_ERR("Failed to call _MI_AI_G726Encoder!!!");
        return r;
    default: AI_ERR("AencType is not find:%d\n", static_cast<int>(attr->eAencType)); return err(E_MI_ERR_NOT_PERM);
    }
}

// Returns one channel to its unset condition, whether or not the encoder ran. In contrast to
// MI_AI_DisableAenc it sends no request to the driver, takes no lock, and clears the attribute and
// its mark, so a new attribute is needed before the next enabling.
void _MI_AI_TeardownAenc(MI_U32 dev, MI_U32 chn) {
    Chn &c = g_dev[dev].chn[chn];
    free_coder(c);
    c.bAenc = 0;
    c.bAencAttrSet = 0;
    c.stAencAttr = MI_AI_AencAttr{};
    _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_ENC);
}
