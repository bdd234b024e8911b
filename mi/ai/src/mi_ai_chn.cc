// Audio input: channel gains, mute, clearing the attribute, recording the
// voice-quality signals to files, the chain's output hand-over, and the
// queue and rate rules the stages share.
#include "board/board.h"
#include "mi_ai_internal.h"

#include <cstring>

namespace mi_ai {

// With resampling for the voice-quality stage on, a 48000 Hz device with a work rate of 16000
// gives 16000; with it off, 48000.
MI_U32 chain_rate(const Dev &d, const Chn &c) {
    return c.bResForVqe ? c.stVqeCfg.u32WorkSampleRate : d.stAttr.u32SampleRate;
}

// Gives room for eight device frames after conversion to rate, but at least two blocks. Stereo
// two-byte frames of 1024 points are 4096 bytes, so going from 16 to 48 kHz needs 4096 * 8 * 3 =
// 98304. Mono frames of 32 points at an unchanged rate come to 512, and a block of 512 lifts that
// to 1024. a.u32SampleRate is a divisor and must not be zero.
MI_S32 stage_queue_bytes(const MI_AudioDevAttr &a, MI_U32 rate, MI_U32 block) {
    // Resampling up to 48 kHz multiplies what a frame carries; frames of
    // fewer points than a stage's block would never fill eight frames' worth.
    uint64_t frame = static_cast<uint64_t>(sound_mode_channels(a.u32SoundMode)) * sample_bytes(a.u32BitWidth) *
                     a.u32PtNumPerFrm;
    // Adding the divisor less one rounds up, so a fractional ratio never loses a byte: 2048-byte
    // frames from 48000 to 44100 Hz need 15052.8 and get 15053. The 64-bit frame keeps the product
    // from wrapping before the division.
    uint64_t bytes = (frame * 8u * rate + a.u32SampleRate - 1) / a.u32SampleRate;
    // A converter's output of one block may arrive before the next stage drew.
    uint64_t floor = 2u * static_cast<uint64_t>(block);
    return static_cast<MI_S32>(bytes > floor ? bytes : floor);
}

// A queue that is already large enough is kept with its contents. One that is too small is set up
// again only while empty; with data waiting the caller gets E_MI_ERR_BUSY and the data stays.
MI_S32 ensure_capacity(MI_AI_Queue *q, MI_S32 bytes) {
    if (q->pu8Data && q->s32Capacity >= bytes) return 0;
    if (q->s32Fill != 0) return err(E_MI_ERR_BUSY);
    return _MI_AI_QueueInit(q, bytes);
}

// A size of 0 means no limit. The test looks at what has been counted so far, before the next
// chunk: with 1 KB and 512-byte chunks, counts of 0 and 512 still record and 1024 stops.
bool save_below_limit(const Chn &c) {
    return c.stSaveCfg.u32FileSizeKB == 0 || c.u32SaveBytes < c.stSaveCfg.u32FileSizeKB * 1024u;
}

// A missing file while recording is on gives a warning only, so that the audio chain carries on.
// kName is indexed by SaveFile and must keep that order.
void save_write(MI_U32 dev, Chn &c, SaveFile f, const void *data, size_t len) {
    static const char *const kName[] = {"s32FdAecAiInWr", "s32FdAecAoInWr", "s32FdVqeInWr", "s32FdVqeOutWr"};
    if (!c.bSaveOpen) return;
    FILE *fp = c.apSaveFile[f];
    if (!fp) {
        AI_WRN("Dev%dCh%d %s is error.\n", static_cast<int>(dev), static_cast<int>(c.u32ChnId), kName[f]);
        return;
    }
    std::fwrite(data, 1, len, fp);
}

}  // namespace mi_ai

using namespace mi_ai;

namespace {

struct ChnParamPayload {
    MI_U32 dev;
    MI_U32 chn;
    MI_AI_ChnParam param;
};
struct DevChnValue {
    MI_U32 dev;
    MI_U32 chn;
    MI_U32 value;
};
struct DevOnly {
    MI_U32 dev;
};
static_assert(sizeof(MI_AI_ChnParam) == 12, "channel parameter");
static_assert(sizeof(ChnParamPayload) == 20, "channel parameter payload");
static_assert(sizeof(MI_AI_SaveFileCfg) == 264, "save-file record");
static_assert(offsetof(MI_AI_SaveFileCfg, u32FileSizeKB) == 260, "save-file limit");

// As the payload size is an argument of the request code, a changed structure also changes the
// code sent to the driver.
constexpr unsigned long kIocSetChnParam = MI_IOC(MI_IOC_W, 0x06, sizeof(ChnParamPayload));
constexpr unsigned long kIocGetChnParam = MI_IOC(MI_IOC_RW, 0x07, sizeof(ChnParamPayload));
constexpr unsigned long kIocClrPubAttr = MI_IOC(MI_IOC_W, 0x08, sizeof(DevOnly));
constexpr unsigned long kIocMod0A = MI_IOC(MI_IOC_NONE, 0x0A, 0);
constexpr unsigned long kIocMod0B = MI_IOC(MI_IOC_NONE, 0x0B, 0);
constexpr unsigned long kIocSetMute = MI_IOC(MI_IOC_W, 0x0E, sizeof(DevChnValue));

// MI_AI_SaveFile opens apSaveFile[i] under name i and save_write picks the file by its SaveFile
// value, so the order here decides which signal lands in which file.
const char *const kSaveNames[4] = {"aecAiIn", "aecAoIn", "vqeIn", "vqeOut"};
// File names are built in 256-byte buffers.
constexpr size_t kSaveNameMax = 255;

// Each pointer is cleared after closing, which makes a second call harmless. The recording switch
// is left to the caller.
void close_save(Chn &c) {
    for (FILE *&f : c.apSaveFile) {
        if (f) std::fclose(f);
        f = nullptr;
    }
}

// Index check of the calls that take device and channel without the
// device's locks: a clear error instead of a record outside the table.
bool bad_index(MI_U32 dev, MI_U32 chn) {
    MI_U8 n = _MI_AI_GetDevNumOfChip();
    // The order of the tests matters: g_dev[dev] is read only after dev has been found below the
    // device count.
    return n == 0 || dev >= n || chn >= MI_AI_CHN_NUM_MAX || chn >= g_dev[dev].stAttr.u32ChnCnt;
}

}  // namespace

// Checks the gains against the device's limits and hands them to the driver; nothing is stored on
// this side. With u8GainSet at 1 the rear gain has one range for every device, while the front
// gain's range depends on the device: 10 passes on device 0 and is refused on device 3.
MI_S32 MI_AI_SetChnParam(MI_U32 dev, MI_U32 chn, const MI_AI_ChnParam *param) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(param);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    WriteHold param_hold(&d.chn[chn].paramLock);
    if (!d.bEnabled) {
        AI_ERR("Device is not enable!!!\n");
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (param->u8GainSet == 1) {
        if (param->s16RearGain < -60 || param->s16RearGain > 30) {
            AI_ERR("Rear Gain only support -60 ~ 30 dB!!!\n");
            return err(E_MI_ERR_ILLEGAL_PARAM);
        }
        if ((dev == 0 || dev == 4) && (param->s16FrontGain < 0 || param->s16FrontGain > 21)) {
            AI_ERR("Amic Front Gain only support 0~21!!!\n");
            return err(E_MI_ERR_ILLEGAL_PARAM);
        }
        if (dev == 3 && (param->s16FrontGain < 0 || param->s16FrontGain > 7)) {
            AI_ERR("Linein Front Gain only support 0~7!!!\n");
            return err(E_MI_ERR_ILLEGAL_PARAM);
        }
        if (dev == 2) {
            AI_ERR("Device I2S Rx does not support gain setting!!!\n");
            return err(E_MI_ERR_ILLEGAL_PARAM);
        }
    } else if (param->u8GainSet == 0) {
        AI_ERR("No parameters need to be set!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    ChnParamPayload p = {dev, chn, *param};
    MI_S32 r = request(kIocSetChnParam, &p);
    if (r != 0)
        AI_ERR("Dev%d Chn%d failed to set channel paramter!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
    return r;
}

// The same record carries the indices to the driver and the answer back. The caller's record is
// written only on success.
MI_S32 MI_AI_GetChnParam(MI_U32 dev, MI_U32 chn, MI_AI_ChnParam *param) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(param);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    ReadHold param_hold(&d.chn[chn].paramLock);
    if (!d.bEnabled) {
        AI_ERR("Device is not enable!!!\n");
        return err(E_MI_ERR_NOT_ENABLE);
    }
    ChnParamPayload p{};
    p.dev = dev;
    p.chn = chn;
    MI_S32 r = request(kIocGetChnParam, &p);
    if (r == 0)
        *param = p.param;
    else
        AI_ERR("Dev%d Chn%d failed to get channel paramter!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<int>(chn), static_cast<unsigned>(r));
    return r;
}

// bMute follows the driver's answer, so a refused request leaves the old state for MI_AI_GetMute
// to report. The device need not be enabled.
MI_S32 MI_AI_SetMute(MI_U32 dev, MI_U32 chn, MI_BOOL mute) {
    if (bad_index(dev, chn)) return err(E_MI_ERR_ILLEGAL_PARAM);
    Chn &c = g_dev[dev].chn[chn];
    WriteHold hold(&c.paramLock);
    DevChnValue p = {dev, chn, mute};
    MI_S32 r = request(kIocSetMute, &p);
    if (r == 0) c.bMute = mute;
    return r;
}

// Answers from the flag MI_AI_SetMute stored, without asking the driver.
MI_S32 MI_AI_GetMute(MI_U32 dev, MI_U32 chn, MI_BOOL *mute) {
    if (bad_index(dev, chn) || !mute) return err(E_MI_ERR_ILLEGAL_PARAM);
    Chn &c = g_dev[dev].chn[chn];
    ReadHold hold(&c.paramLock);
    *mute = c.bMute;
    return 0;
}

MI_S32 MI_AI_ClrPubAttr(MI_U32 dev) {
    MI_AI_CHECK_DEV(dev);
    Dev &d = g_dev[dev];
    // Held for writing, while the channel parameter calls hold the same lock for reading: none of
    // them can be under way while the attribute is cleared.
    WriteHold hold(&d.lock);
    if (d.bEnabled) {
        // An enabled device refuses: not permitted now (it is enabled, not
        // "not enabled").
        AI_ERR("Dev%d has been enable!!!\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_PERM);
    }
    DevOnly p = {dev};
    MI_S32 r = request(kIocClrPubAttr, &p);
    if (r != 0)
        AI_ERR("Dev%d failed to clear pub attr!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<unsigned>(r));
    return r;
}

// These two requests carry no data, hence the size 0 in their codes and the null payload.
MI_S32 MI_AI_ModRequest0A(void) { return request(kIocMod0A, nullptr); }
MI_S32 MI_AI_ModRequest0B(void) { return request(kIocMod0B, nullptr); }

// Switches recording on or off for the whole channel range that chn belongs to, and only while its
// voice-quality stage is enabled. Turning it on opens every file first, then checks them all, and
// sets bSaveOpen last.
MI_S32 MI_AI_SaveFile(MI_U32 dev, MI_U32 chn, const MI_AI_SaveFileCfg *cfg) {
    MI_AI_CHECK_DEV(dev);
    MI_AI_CHECK_CHN(dev, chn);
    MI_AI_ASSERT(cfg);
    Dev &d = g_dev[dev];
    Chn &ch = d.chn[chn];
    if (!ch.bVqeEnabled) return err(E_MI_ERR_NOT_PERM);
    // Reduced to 0 or 1 so that the comparison with bSaveOpen holds: a caller's 2 counts as on.
    MI_BOOL on = cfg->bCfg ? 1 : 0;
    if (on == ch.bSaveOpen) {
        AI_WRN("save file info function already %s.\n", on ? "enable" : "disable");
        return 0;
    }
    // The range is half open: first belongs to it, end does not.
    MI_U32 first, end;
    chn_range(d, chn, &first, &end);
    if (!on) {
        for (MI_U32 c = first; c < end; ++c) {
            close_save(d.chn[c]);
            d.chn[c].bSaveOpen = 0;
            d.chn[c].stSaveCfg.bCfg = 0;
        }
        return 0;
    }
    // The directory is the caller's text: it must end inside its field, and
    // the longest file name built from it must fit.
    size_t dir_len = strnlen(cfg->szFilePath, sizeof cfg->szFilePath);
    if (dir_len == sizeof cfg->szFilePath || dir_len + std::strlen("/vqeOut7.pcm") > kSaveNameMax) {
        AI_ERR("Save file path is too long!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // One record for every channel of the range: each records into the
    // given directory.
    for (MI_U32 c = first; c < end; ++c) {
        Chn &cc = d.chn[c];
        cc.stSaveCfg = *cfg;
        cc.stSaveCfg.bCfg = 1;
        cc.u32SaveBytes = 0;
        for (int i = 0; i < 4; ++i) {
            // The length was checked above; the larger buffer keeps the
            // compiler's bound honest.
            char name[sizeof cfg->szFilePath + 32];
            // The channel number is part of the name, which keeps the channels apart in one
            // directory: channel 0 with the directory /tmp gives /tmp/aecAiIn0.pcm.
            std::snprintf(name, sizeof name, "%.*s/%s%d.pcm", static_cast<int>(dir_len), cfg->szFilePath,
                          kSaveNames[i], static_cast<int>(c));
            // A file left over from earlier is closed before its pointer is replaced, otherwise
            // the handle would be lost.
            if (cc.apSaveFile[i]) std::fclose(cc.apSaveFile[i]);
            // Mode w+ empties an existing file of that name. A null result is not handled here but
            // in the loop below.
            cc.apSaveFile[i] = board_fopen(name, "w+");
        }
    }
    for (MI_U32 c = first; c < end; ++c) {
        for (FILE *f : d.chn[c].apSaveFile) {
            if (f) continue;
            // Nothing half on: every file closed, the switch off.
            AI_ERR("Open files failed\n");
            for (MI_U32 k = first; k < end; ++k) {
                close_save(d.chn[k]);
                d.chn[k].bSaveOpen = 0;
                d.chn[k].stSaveCfg.bCfg = 0;
            }
            return err(E_MI_ERR_ILLEGAL_PARAM);
        }
    }
    // Set only after every file is known to be open, because save_write uses this switch to decide
    // whether to touch the files.
    for (MI_U32 c = first; c < end; ++c) d.chn[c].bSaveOpen = 1;
    return 0;
}

// Covers this one channel and not its range, and takes no lock itself.
void _MI_AI_CloseSaveFiles(MI_U32 dev, MI_U32 chn) {
    Chn &c = g_dev[dev].chn[chn];
    close_save(c);
    c.bSaveOpen = 0;
    c.stSaveCfg.bCfg = 0;
}

// ---- Output hand-over ------------------------------------------------------------

MI_S32 _MI_AI_SendToChnOutputPort(MI_U32 dev, MI_U32 chn, MI_AI_Queue *q, MI_AudioFrame *frm, MI_AudioEchoFrame *) {
    // Empties the queue into the channel's third work buffer and points the frame at it without a
    // further copy. The frame's data therefore lasts only until the next hand-over for this
    // channel clears that buffer.
    MI_AI_ASSERT(q && frm);
    Chn &c = g_dev[dev].chn[chn];
    MI_S32 fill = q->s32Fill;
    // The draw below takes the entire fill, so it must not exceed the work buffer; a fill of
    // exactly kWorkBufBytes still passes.
    if (fill < 0 || fill > static_cast<MI_S32>(kWorkBufBytes)) {
        AI_ERR("Chn queue size[%d] is out of range.\n", fill);
        return err(E_MI_ERR_BUF_FULL);
    }
    std::memset(c.apu8Work[2], 0, kWorkBufBytes);
    MI_S32 r = _MI_AI_QueueDraw(q, c.apu8Work[2], fill);
    if (r != 0) {
        AI_WRN("_MI_AI_QueueDraw failed\n");
        return r;
    }
    _MI_AI_DumpWrite(MI_AI_DF_CHN_OUT, chn, c.apu8Work[2], static_cast<size_t>(fill));
    frm->u32Len = static_cast<MI_U32>(fill);
    frm->apVirAddr[0] = c.apu8Work[2];
    // All samples leave through the first address; clearing the second keeps a pointer from an
    // earlier use out of the frame.
    frm->apVirAddr[1] = nullptr;
    return 0;
}

// Here one frame gathers several channels: each call adds one channel's address and length, and
// each channel keeps its data in its own work buffer. Those buffers must stay untouched until the
// frame has been used.
MI_S32 _MI_AI_SendToChnOutputPortForQueueMode(MI_U32 dev, MI_U32 chn, MI_AI_Queue *q, MI_AudioFrame *frm,
                                              MI_AudioEchoFrame *) {
    MI_AI_ASSERT(q && frm && chn < MI_AI_CHN_NUM_MAX);
    Chn &c = g_dev[dev].chn[chn];
    MI_S32 fill = q->s32Fill;
    if (fill < 0 || fill > static_cast<MI_S32>(kWorkBufBytes)) return 0;
    std::memset(c.apu8Work[2], 0, kWorkBufBytes);
    MI_S32 r = _MI_AI_QueueDraw(q, c.apu8Work[2], fill);
    if (r != 0) {
        AI_WRN("_MI_AI_QueueDraw failed\n");
        return r;
    }
    _MI_AI_DumpWrite(MI_AI_DF_CHN_OUT, chn, c.apu8Work[2], static_cast<size_t>(fill));
    // Channel 0 starts the sum afresh, so it has to be handed over before the others. With 512
    // bytes each, channels 0 and 1 leave u32Len at 512 and then 1024.
    if (chn == 0) frm->u32Len = 0;
    frm->u32Len += static_cast<MI_U32>(fill);
    frm->apVirAddr[chn] = c.apu8Work[2];
    return 0;
}
