// Audio input: devices, their public attribute, the algorithm libraries of
// an enabled device, and channels with their working buffers, queues and
// poll descriptor.
#include "mi_ai_internal.h"
#include "mi_ai_test_hooks.h"
#include "mi_sys.h"

#include <atomic>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

namespace mi_ai {

// Keeps the driver's view of audio input and this process's resources in step: requests go to the
// driver first, and a device or channel record is marked on only after it accepted. The needed
// order is attribute, device, channel, and it is undone in reverse; a device refuses to go down
// while a channel is on. Everything shared lives in g_dev. Locks nest device, then channel, then
// stage: channel calls share the device lock, while setting the attribute, enabling and disabling
// the device hold it exclusively.
Dev g_dev[MI_AI_DEV_NUM_MAX];

namespace {

// The driver's device count, 0 until it answered.
std::atomic<MI_U8> g_dev_num{0};
// Set only after _MI_AI_InitLock has run through all reported devices, so a call made while the
// driver did not answer leaves it false and the next call tries again.
bool g_locks_made = false;
// Test hook: the nth allocation from now fails (0: none).
std::atomic<int> g_alloc_fail_at{0};

struct DevPayload {
    MI_U32 dev;
};
struct DevChnPayload {
    MI_U32 dev;
    MI_U32 chn;
};
// The device number comes first in each payload that carries one. Here it takes 4 bytes and the
// attribute 44, which makes the 48 asserted below, with no padding between them.
struct AttrPayload {
    MI_U32 dev;
    MI_AudioDevAttr attr;
};
// The payload size goes into the request codes below, so a field added to the attribute would
// silently change those codes; these checks stop the build instead.
static_assert(sizeof(MI_AudioDevAttr) == 44, "device attribute");
static_assert(sizeof(AttrPayload) == 48, "attribute payload");

constexpr unsigned long kIocSetPubAttr = MI_IOC(MI_IOC_W, 0x00, sizeof(AttrPayload));
constexpr unsigned long kIocGetPubAttr = MI_IOC(MI_IOC_RW, 0x01, sizeof(AttrPayload));
constexpr unsigned long kIocEnable = MI_IOC(MI_IOC_W, 0x02, sizeof(DevPayload));
constexpr unsigned long kIocDisable = MI_IOC(MI_IOC_W, 0x03, sizeof(DevPayload));
constexpr unsigned long kIocEnableChn = MI_IOC(MI_IOC_W, 0x04, sizeof(DevChnPayload));
constexpr unsigned long kIocDisableChn = MI_IOC(MI_IOC_W, 0x05, sizeof(DevChnPayload));
// The size of 1 matches the single MI_U8 that _MI_AI_GetDevNumOfChip passes as its payload.
constexpr unsigned long kIocDevNum = MI_IOC(MI_IOC_RW, 0x0d, 1);

bool valid_rate(MI_U32 r) { return r == 8000 || r == 16000 || r == 32000 || r == 48000; }

// Releases just what make_chn_resources makes. The channel's other queues are not touched here, so
// stages still using them must be torn down separately. Clearing each pointer keeps a later pass
// from freeing a buffer twice.
void free_chn_resources(Chn &c) {
    _MI_AI_QueueDeinit(&c.q[kQChnOut]);
    _MI_AI_QueueDeinit(&c.q[kQRefSink]);
    for (MI_U8 *&w : c.apu8Work) {
        ai_free(w);
        w = nullptr;
    }
}

// Working buffers and the two chain queues of one channel; false on an
// allocation failure (what was made stays for the caller's undo).
bool make_chn_resources(Chn &c, MI_S32 queue_bytes) {
    // A failed allocation leaves a null entry and returns at once, so the later buffers and both
    // queues are not made. The caller must then run free_chn_resources over the channel.
    for (MI_U8 *&w : c.apu8Work) {
        w = static_cast<MI_U8 *>(ai_alloc(kWorkBufBytes));
        if (!w) return false;
    }
    if (_MI_AI_QueueInit(&c.q[kQChnOut], queue_bytes) != 0) return false;
    if (_MI_AI_QueueInit(&c.q[kQRefSink], queue_bytes) != 0) return false;
    return true;
}

// Undoes a half-done channel enable: resources of the range, then the
// driver's enable.
void undo_enable_chn(MI_U32 dev, MI_U32 chn, MI_U32 first, MI_U32 end) {
    Dev &d = g_dev[dev];
    // The range also covers channels the enable never reached; their empty buffer entries pass
    // through ai_free without effect.
    for (MI_U32 c = first; c < end; ++c) free_chn_resources(d.chn[c]);
    DevChnPayload p = {dev, chn};
    // A failure here is only logged, so the caller still returns the error that caused the undo.
    MI_S32 r = request(kIocDisableChn, &p);
    if (r != 0)
        AI_ERR("Dev%d Chn%d failed to disable channel in impl!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
}

}  // namespace

int request(unsigned long code, void *payload) { return _MI_FrameIoctl(MI_FRAME_AI, code, payload); }

// Gives the channels interleaved in one block, not those of the device. Queue mode counts as 1
// because every channel there has a block and queues of its own. An unknown mode gives 0, which
// also makes chain_queue_bytes 0.
MI_U32 sound_mode_channels(MI_U32 sound_mode) {
    switch (sound_mode) {
    case MI_AUDIO_SOUND_MODE_MONO:
    case MI_AUDIO_SOUND_MODE_QUEUE: return 1;
    case MI_AUDIO_SOUND_MODE_STEREO: return 2;
    default: AI_ERR("eSoundmode is illegal = %u.\n", sound_mode); return 0;
    }
}

// Takes the attribute's width code, not a number of bits: code 0 means 2 bytes a sample and code 1
// means 4. MI_AI_SetPubAttr accepts code 0 only.
MI_U32 sample_bytes(MI_U32 bit_width) {
    switch (bit_width) {
    case 0: return 2;
    case 1: return 4;
    default: AI_ERR("BitWidth is illegal = %u.\n", bit_width); return 0;
    }
}

// Room for eight frames of one channel. Stereo with width code 0 and 1024 samples a frame gives 2
// * 2 * 1024 * 8 = 32768 bytes. With the limits of MI_AI_SetPubAttr the largest result is 2 * 2 *
// 48000 * 8 = 1536000, well within MI_S32.
MI_S32 chain_queue_bytes(const MI_AudioDevAttr &a) {
    return static_cast<MI_S32>(sound_mode_channels(a.u32SoundMode) * sample_bytes(a.u32BitWidth) *
                               a.u32PtNumPerFrm * 8u);
}

// Half-open range of channel records that one call on chn works on. In queue mode with 4 channels
// it is 0 to 4, whatever chn is; in the other modes channel 3 gives 3 to 4. The count is capped so
// that a loop over the range stays inside the device record.
void chn_range(const Dev &d, MI_U32 chn, MI_U32 *first, MI_U32 *end) {
    if (d.stAttr.u32SoundMode == MI_AUDIO_SOUND_MODE_QUEUE) {
        *first = 0;
        *end = d.stAttr.u32ChnCnt < MI_AI_CHN_NUM_MAX ? d.stAttr.u32ChnCnt : MI_AI_CHN_NUM_MAX;
    } else {
        *first = chn;
        *end = chn + 1;
    }
}

// Allocates through the platform unless the test countdown has run out. With the hook set to 3,
// two calls succeed while the counter drops to 2 and then 1; the third clears it and returns null,
// and later calls succeed again.
void *ai_alloc(size_t n) {
    int at = g_alloc_fail_at.load();
    if (at > 0) {
        if (at == 1) {
            g_alloc_fail_at.store(0);
            return nullptr;
        }
        g_alloc_fail_at.store(at - 1);
    }
    return CamOsMemAlloc(static_cast<uint32_t>(n));
}

void ai_free(void *p) {
    if (p) CamOsMemRelease(p);
}

}  // namespace mi_ai

using namespace mi_ai;

void _MI_AI_TestFailAllocAt(int nth) { g_alloc_fail_at.store(nth); }

void _MI_AI_TestResetDevNum(void) { g_dev_num.store(0); }

// A stage's bit is set if even one of its handles, buffers or queues remains, so a half-finished
// build or teardown shows up too. The indexes are not checked and no lock is taken.
unsigned _MI_AI_TestBuiltStages(MI_U32 dev, MI_U32 chn) {
    const Chn &c = g_dev[dev].chn[chn];
    unsigned m = 0;
    if (c.pAecHandle || c.pAecBuf) m |= MI_AI_TEST_AEC;
    if (c.q[kQAecMic].pu8Data || c.q[kQAecRef].pu8Data) m |= MI_AI_TEST_AEC_QUEUES;
    if (c.pSrcMicHandle || c.pSrcRefHandle || c.pSrcMicBuf || c.pSrcRefBuf) m |= MI_AI_TEST_RES;
    if (c.q[kQResMic].pu8Data || c.q[kQResRef].pu8Data) m |= MI_AI_TEST_RES_QUEUES;
    if (c.pApcHandle || c.pApcBuf || c.q[kQVqe].pu8Data) m |= MI_AI_TEST_APC;
    if (c.pSrcHandle || c.pSrcBuf || c.q[kQOres].pu8Data) m |= MI_AI_TEST_ORES;
    if (c.bVqeAttrSet) m |= MI_AI_TEST_ATTR_SET;
    if (c.pG726State || c.q[kQEnc].pu8Data) m |= MI_AI_TEST_AENC;
    if (c.pAedHandle || c.q[kQAed].pu8Data) m |= MI_AI_TEST_AED;
    if (c.pSslHandle || c.pSslBuf || c.q[kQSsl].pu8Data) m |= MI_AI_TEST_SSL;
    if (c.pBfHandle || c.pBfBuf || c.q[kQBf].pu8Data) m |= MI_AI_TEST_BF;
    return m;
}

// ---- Device count and locks --------------------------------------------------------

MI_U8 _MI_AI_GetDevNumOfChip(void) {
    // Only a good, non-zero count is cached. After a failed request, a count of 0 or one above the
    // table size, the next call asks the driver again.
    MI_U8 n = g_dev_num.load();
    if (n != 0) return n;
    MI_U8 count = 0;
    MI_S32 r = request(kIocDevNum, &count);
    if (r != 0) {
        AI_ERR("Can not get AI dev num of this chip!!!\n");
        return 0;
    }
    // The device table holds six records: a larger count would overrun it.
    if (count > MI_AI_DEV_NUM_MAX) {
        AI_ERR("AI dev num %u of this chip is more than %d!!!\n", count, MI_AI_DEV_NUM_MAX);
        return 0;
    }
    g_dev_num.store(count);
    return count;
}

// Must run before a device or channel lock is first taken. Only records below the driver's count
// get locks: with a count of 2, g_dev[0] and g_dev[1] are set up and the rest stay untouched.
void _MI_AI_InitLock(void) {
    if (g_locks_made) return;
    MI_U8 n = _MI_AI_GetDevNumOfChip();
    if (n == 0) return;  // no driver: nothing to lock, every call refuses
    for (MI_U8 i = 0; i < n; ++i) {
        Dev &d = g_dev[i];
        d.u32DevId = i;
        MI_AI_ASSERT(CamOsRwsemInit(&d.lock) == CAM_OS_OK);
        for (Chn &c : d.chn) {
            MI_AI_ASSERT(CamOsRwsemInit(&c.chnLock) == CAM_OS_OK);
            MI_AI_ASSERT(CamOsRwsemInit(&c.paramLock) == CAM_OS_OK);
            MI_AI_ASSERT(CamOsRwsemInit(&c.stageLock) == CAM_OS_OK);
        }
    }
    g_locks_made = true;
}

// Returns 1 as soon as one device is on, including the very one the caller is about to enable.
MI_U8 MI_AI_USER_CHECK_DEV_ENABLE(void) {
    for (int i = 0; i < MI_AI_DEV_NUM_MAX; ++i) {
        if (g_dev[i].bEnabled && g_dev[i].bAttrSet) {
            AI_WRN("AiDevId[%d] is enable!!!", i);
            return 1;
        }
    }
    return 0;
}

// ---- Public attribute ----------------------------------------------------------------

MI_S32 MI_AI_SetPubAttr(MI_U32 dev, const MI_AudioDevAttr *attr) {
    // The locks have to exist before WriteHold below can take one, so this comes first.
    _MI_AI_InitLock();
    MI_AI_CHECK_DEV(dev);
    MI_AI_ASSERT(attr);
    Dev &d = g_dev[dev];
    WriteHold hold(&d.lock);
    if (!valid_rate(attr->u32SampleRate)) {
        AI_ERR("Invalid sample rate!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    if (attr->u32BitWidth != 0) {
        AI_ERR("Invalid bit width!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    if (attr->u32SoundMode > MI_AUDIO_SOUND_MODE_QUEUE) {
        AI_ERR("Invalid sound mode!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // A frame may hold one second of samples at most: at 8000 Hz, 8000 is accepted and 8001
    // refused.
    if (attr->u32PtNumPerFrm == 0 || attr->u32PtNumPerFrm > attr->u32SampleRate) {
        AI_ERR("Invalid PtNum!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    if ((dev == 2 || dev == 4 || dev == 5) && attr->u32I2sMode > 3) {
        AI_ERR("Invalid I2S Mode!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // The device record holds eight channels, and a queue-mode buffer is cut
    // into channel-count blocks: 0 or more than 8 channels cannot be served.
    if (attr->u32ChnCnt == 0 || attr->u32ChnCnt > MI_AI_CHN_NUM_MAX) {
        AI_ERR("Invalid channel count %u!!!\n", attr->u32ChnCnt);
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // Channel buffers, queues and ranges are sized from stAttr, so it must not change while the
    // device is on.
    if (d.bEnabled) {
        AI_ERR("Dev%d is already enable!!!\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_PERM);
    }
    AttrPayload p = {dev, *attr};
    MI_S32 r = request(kIocSetPubAttr, &p);
    // The record is written only once the driver took the attribute; after a refusal the previous
    // attribute and its set flag stay in force.
    if (r == 0) {
        d.bAttrSet = 1;
        d.stAttr = *attr;
    } else {
        AI_ERR("Dev%d failed to set pub attr!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<unsigned>(r));
    }
    return r;
}

// Asks the driver rather than copying stAttr, so it also answers before an attribute was set
// through this process. On failure the caller's structure is left as it was.
MI_S32 MI_AI_GetPubAttr(MI_U32 dev, MI_AudioDevAttr *attr) {
    _MI_AI_InitLock();
    MI_AI_CHECK_DEV(dev);
    MI_AI_ASSERT(attr);
    Dev &d = g_dev[dev];
    ReadHold hold(&d.lock);
    AttrPayload p{};
    p.dev = dev;
    MI_S32 r = request(kIocGetPubAttr, &p);
    if (r == 0)
        *attr = p.attr;
    else
        AI_ERR("Dev%d failed to get pub attr!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<unsigned>(r));
    return r;
}

// ---- Devices ---------------------------------------------------------------------------

MI_S32 MI_AI_Enable(MI_U32 dev) {
    _MI_AI_InitLock();
    MI_AI_CHECK_DEV(dev);
    Dev &d = g_dev[dev];
    WriteHold hold(&d.lock);
    // Only one device may be on at a time. Enabling the same device twice therefore gives
    // E_MI_ERR_BUSY too, unlike MI_AI_EnableChn, which returns 0 for a channel already on.
    if (MI_AI_USER_CHECK_DEV_ENABLE()) return err(E_MI_ERR_BUSY);
    if (d.bAttrSet != 1) {
        AI_ERR("Dev%d has not be set pub attribute.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_CONFIG);
    }
    DevPayload p = {dev};
    MI_S32 r = request(kIocEnable, &p);
    if (r != 0) {
        AI_ERR("Dev%d failed to enable!!! error number:0x%x!!!\n", static_cast<int>(dev), static_cast<unsigned>(r));
        return r;
    }
    // A library that cannot be loaded only leaves its table empty.
    _MI_AI_OpenAecLib(dev);
    _MI_AI_OpenVqeLib(dev);
    _MI_AI_OpenSrcLib(dev);
    _MI_AI_OpenG711Lib(dev);
    _MI_AI_OpenG726Lib(dev);
    _MI_AI_OpenAedLib(dev);
    _MI_AI_OpenSslLib(dev);
    _MI_AI_OpenBfLib(dev);
    d.bEnabled = 1;
    // MI_AI_GetFrame compares this with the driver's buffer number to notice lost frames, so
    // counting starts again at 0 with the device.
    for (MI_U32 c = 0; c < d.stAttr.u32ChnCnt && c < MI_AI_CHN_NUM_MAX; ++c) d.chn[c].u32ExpectedSeq = 0;
    return 0;
}

// Disabling a device that is already off succeeds without asking the driver. A refusal by the
// driver leaves the stages, libraries and enabled flag as they were, so the call can be repeated.
MI_S32 MI_AI_Disable(MI_U32 dev) {
    _MI_AI_InitLock();
    MI_AI_CHECK_DEV(dev);
    Dev &d = g_dev[dev];
    WriteHold hold(&d.lock);
    if (!d.bEnabled) return 0;
    // Looks at every channel record, not just the configured count. In queue mode only channel 0
    // carries the flag, and it stands for the whole range.
    for (MI_U32 c = 0; c < MI_AI_CHN_NUM_MAX; ++c) {
        if (d.chn[c].bEnabled) {
            AI_ERR("Dev%d Chn%d is enable.\n", static_cast<int>(dev), static_cast<int>(c));
            return err(E_MI_ERR_BUSY);
        }
    }
    DevPayload p = {dev};
    MI_S32 r = request(kIocDisable, &p);
    if (r != 0) {
        AI_ERR("Dev%d failed to disable!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<unsigned>(r));
        return r;
    }
    // Stage instances that outlive their channel (a voice-quality record
    // set but never enabled) are torn down before their library goes.
    for (MI_U32 c = 0; c < d.stAttr.u32ChnCnt && c < MI_AI_CHN_NUM_MAX; ++c) _MI_AI_TeardownStages(dev, c);
    _MI_AI_CloseAecLib(dev);
    _MI_AI_CloseVqeLib(dev);
    _MI_AI_CloseSrcLib(dev);
    _MI_AI_CloseG711Lib(dev);
    _MI_AI_CloseG726Lib(dev);
    _MI_AI_CloseAedLib(dev);
    _MI_AI_CloseSslLib(dev);
    _MI_AI_CloseBfLib(dev);
    for (MI_U32 c = 0; c < d.stAttr.u32ChnCnt && c < MI_AI_CHN_NUM_MAX; ++c) {
        d.chn[c].bMute = 0;
        d.chn[c].u32ExpectedSeq = 0;
    }
    d.bEnabled = 0;
    return 0;
}

// ---- Channels ----------------------------------------------------------------------------

MI_S32 MI_AI_EnableChn(MI_U32 dev, MI_U32 chn) {
    // The device lock is only shared here, so different channels can be enabled side by side,
    // while the channel's own lock keeps two calls on the same channel apart. The steps run
    // driver, buffers and queues, dumps, descriptor; a failure after the driver's enable undoes
    // what came before it.
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    WriteHold chn_hold(&ch.chnLock);
    MI_S32 queue_bytes = chain_queue_bytes(d.stAttr);
    // Channel 0 stands for all channels in queue mode: its enable makes the resources of the whole
    // range.
    if (d.stAttr.u32SoundMode == MI_AUDIO_SOUND_MODE_QUEUE && chn != 0) {
        AI_ERR("Queue mode only support channel 0!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    if (!d.bEnabled) {
        AI_ERR("Dev%d has not been enabled.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (ch.bEnabled) return 0;
    DevChnPayload p = {dev, chn};
    MI_S32 r = request(kIocEnableChn, &p);
    if (r != 0) {
        AI_ERR("Dev%d Chn%d failed to enable channel!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
        return r;
    }
    MI_U32 first, end;
    chn_range(d, chn, &first, &end);
    for (MI_U32 c = first; c < end; ++c) {
        if (!make_chn_resources(d.chn[c], queue_bytes)) {
            AI_ERR("Enable channel fail!!!\n");
            undo_enable_chn(dev, chn, first, end);
            return err(E_MI_ERR_NOMEM);
        }
    }
    _MI_AI_OpenDumpFile(dev, chn, MI_AI_DUMP_SRC, d.stAttr.u32SampleRate, d.stAttr.u32SampleRate);
    // The channel-output dump is closed with the channel; it opens with it
    // too, or its switch would never take effect.
    _MI_AI_OpenDumpFile(dev, chn, MI_AI_DUMP_CHN, d.stAttr.u32SampleRate, d.stAttr.u32SampleRate);
    // A descriptor is fetched only if the channel has none; MI_AI_DisableChn closes it and sets it
    // back to -1.
    if (ch.s32Fd < 0) {
        MI_ChnPort port = {E_MI_MODULE_ID_AI, dev, chn, 0};
        MI_S32 fd = -1;
        r = MI_SYS_GetFd(&port, &fd);
        if (r != 0 || fd < 0) {
            // The driver's failure, not the caller's: undo the enable and
            // report it instead of stopping the station.
            AI_ERR("Dev%d Chn%d failed to MI_SYS_GetFd!!!\n", static_cast<int>(dev), static_cast<int>(chn));
            _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_SRC);
            _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_CHN);
            undo_enable_chn(dev, chn, first, end);
            // A call that reports success but yields a negative descriptor still has to fail,
            // hence the substitute code when r is 0.
            return r != 0 ? r : err(E_MI_ERR_FAILED);
        }
        ch.s32Fd = fd;
    }
    // Set on the given channel alone. In queue mode channels 1 and up own buffers and queues but
    // do not carry this flag.
    ch.bEnabled = 1;
    ch.u32ChnId = chn;
    ch.bMute = 0;
    ch.u32ExpectedSeq = 0;
    ch.bHeld = false;
    return 0;
}

// Takes the channel down in the order driver, save files, stages, buffers, descriptor. A refusal
// by the driver returns before anything is released, so the channel stays usable and the call can
// be repeated. A channel already off gives 0.
MI_S32 MI_AI_DisableChn(MI_U32 dev, MI_U32 chn) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &ch = d.chn[chn];
    WriteHold chn_hold(&ch.chnLock);
    if (!d.bEnabled) {
        AI_ERR("Dev%d has not been enabled.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (!ch.bEnabled) return 0;
    DevChnPayload p = {dev, chn};
    MI_S32 r = request(kIocDisableChn, &p);
    if (r != 0) {
        AI_ERR("Dev%d Chn%d failed to disable channel!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
        return r;
    }
    MI_U32 first, end;
    chn_range(d, chn, &first, &end);
    // The flag sits on the given channel but covers the save files of its whole range.
    if (ch.bSaveOpen) {
        for (MI_U32 c = first; c < end; ++c) _MI_AI_CloseSaveFiles(dev, c);
        ch.bSaveOpen = 0;
    }
    // Stages built on the channel go before its buffers and queues (and
    // before the device's libraries can go).
    {
        // One lock is enough for the whole range, because run_channel also takes the stage lock of
        // the given channel whichever channel it works on.
        WriteHold stage_hold(&ch.stageLock);
        for (MI_U32 c = first; c < end; ++c) _MI_AI_TeardownStages(dev, c);
    }
    for (MI_U32 c = first; c < end; ++c) free_chn_resources(d.chn[c]);
    _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_SRC);
    _MI_AI_CloseDumpFile(dev, chn, MI_AI_DUMP_CHN);
    MI_SYS_CloseFd(ch.s32Fd);
    ch.s32Fd = -1;
    ch.bEnabled = 0;
    ch.u32ExpectedSeq = 0;
    ch.bHeld = false;
    return 0;
}

// Brings a channel up from any state: it fetches the attribute from the driver if none is
// recorded, then enables the device and the channel where needed. The functions it calls take the
// device and channel locks themselves, so the caller must hold neither. The first failing step's
// code is returned, and earlier steps are not undone.
MI_S32 _MI_AI_EnsureChnEnabled(MI_U32 dev, MI_U32 chn) {
    MI_AI_CHECK_DEV(dev);
    Dev &d = g_dev[dev];
    MI_S32 r = 0;
    if (!d.bAttrSet) {
        MI_AudioDevAttr a{};
        if ((r = MI_AI_GetPubAttr(dev, &a)) != 0) return r;
        d.stAttr = a;
        d.bAttrSet = 1;
    }
    if (!d.bEnabled && (r = MI_AI_Enable(dev)) != 0) return r;
    return MI_AI_EnableChn(dev, chn);
}

// ---- Library loaders -----------------------------------------------------------------------

#define MI_AI_LIB_PAIR(Name, id, field)                                                           \
    int _MI_AI_Open##Name##Lib(MI_U32 dev) { return _MI_AudioLibOpen(id, &g_dev[dev].field, __FUNCTION__); } \
    void _MI_AI_Close##Name##Lib(MI_U32 dev) { _MI_AudioLibClose(id, &g_dev[dev].field); }

// Each line makes an open and a close function that fill and empty one library table in the device
// record. The Vqe pair works on the APC library and the apc field.
MI_AI_LIB_PAIR(Aec, MI_AUDIO_LIB_AEC, aec)
MI_AI_LIB_PAIR(Vqe, MI_AUDIO_LIB_APC, apc)
MI_AI_LIB_PAIR(Src, MI_AUDIO_LIB_SRC, src)
MI_AI_LIB_PAIR(G711, MI_AUDIO_LIB_G711, g711)
MI_AI_LIB_PAIR(G726, MI_AUDIO_LIB_G726, g726)
MI_AI_LIB_PAIR(Aed, MI_AUDIO_LIB_AED, aed)
MI_AI_LIB_PAIR(Ssl, MI_AUDIO_LIB_SSL, ssl)
MI_AI_LIB_PAIR(Bf, MI_AUDIO_LIB_BF, bf)

void _MI_AI_TestReset(void) {
    for (MI_U32 i = 0; i < MI_AI_DEV_NUM_MAX; ++i) {
        Dev &d = g_dev[i];
        for (MI_U32 c = 0; c < MI_AI_CHN_NUM_MAX; ++c) {
            Chn &ch = d.chn[c];
            // Stages and dump files are handled only for channels within a recorded attribute on a
            // device the driver reported. The rest of the clean-up below runs for every record.
            if (d.bAttrSet && c < d.stAttr.u32ChnCnt && g_dev_num.load() > i) {
                _MI_AI_TeardownStages(i, c);
                _MI_AI_CloseDumpFile(i, c, MI_AI_DUMP_SRC);
                _MI_AI_CloseDumpFile(i, c, MI_AI_DUMP_CHN);
            }
            _MI_AI_CloseSaveFiles(i, c);
            for (MI_AI_Queue &q : ch.q) _MI_AI_QueueDeinit(&q);
            for (MI_U8 *&w : ch.apu8Work) {
                ai_free(w);
                w = nullptr;
            }
            if (ch.s32Fd >= 0) MI_SYS_CloseFd(ch.s32Fd);
            // Records above the driver's device count never had their locks made, so the marker is
            // checked before each lock is taken apart.
            for (CamOsRwsem *l : {&ch.chnLock, &ch.paramLock, &ch.stageLock})
                if (l->nInited == CAM_OS_INIT_MAGIC) CamOsRwsemDeinit(l);
            // Wipes the record only after its queues, buffers, descriptor and locks are released,
            // since it drops the last pointers to them.
            ch = Chn{};
        }
        if (d.lock.nInited == CAM_OS_INIT_MAGIC) CamOsRwsemDeinit(&d.lock);
        d.lock = CamOsRwsem{};
        _MI_AI_CloseAecLib(i);
        _MI_AI_CloseVqeLib(i);
        _MI_AI_CloseSrcLib(i);
        _MI_AI_CloseG711Lib(i);
        _MI_AI_CloseG726Lib(i);
        _MI_AI_CloseAedLib(i);
        _MI_AI_CloseSslLib(i);
        _MI_AI_CloseBfLib(i);
        d.bEnabled = d.bAttrSet = 0;
        d.stAttr = MI_AudioDevAttr{};
    }
    g_alloc_fail_at.store(0);
    // Forgetting the count and the lock flag together makes the next _MI_AI_InitLock ask the
    // driver again and build fresh locks.
    g_dev_num.store(0);
    g_locks_made = false;
}
