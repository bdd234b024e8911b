// Audio output: devices, their public attribute, the algorithm libraries of
// an enabled device, and channels with their output queue and work buffers.
#include "mi_ao_internal.h"
#include "mi_ao_test_hooks.h"

#include "board/board.h"

#include <atomic>
#include <initializer_list>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mi_ao {

// Keeps the device table and takes devices and channels through their life: set the attribute,
// enable the device, enable its channels, then undo it in reverse. Each change is asked of the
// driver first and recorded in g_dev only when the driver agrees, so a refusal leaves the record
// as it was. Device changes hold the device lock for writing; channel changes hold it for reading
// plus the channel's state lock for writing. Enabling a device also loads the algorithm libraries,
// and enabling a channel allocates its output queue and work buffers. The allocator, request and
// check helpers here serve the other sources as well.
void assert_fail(const char *cond, unsigned line, const char *function) {
    std::fprintf(stderr, "%s: ao_api:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, line, function,
                 cond);
    std::fflush(stderr);
    std::abort();
}

Dev g_dev[MI_AO_DEV_NUM_MAX];

namespace {

// The driver's device count, 0 until it answered.
std::atomic<MI_U8> g_dev_num{0};
bool g_locks_made = false;
// Test hook: the nth allocation from now fails (0: none).
std::atomic<int> g_alloc_fail_at{0};

struct AttrPayload {
    MI_U32 dev;
    MI_AudioDevAttr attr;
};
// The attribute follows the device index without padding: 4 + 44 = 48 bytes, the size given to
// both attribute codes.
static_assert(sizeof(MI_AudioDevAttr) == 44, "device attribute");
static_assert(sizeof(AttrPayload) == 48, "attribute payload");

constexpr unsigned long kIocSetPubAttr = MI_IOC(MI_IOC_W, 0x00, sizeof(AttrPayload));
constexpr unsigned long kIocGetPubAttr = MI_IOC(MI_IOC_RW, 0x01, sizeof(AttrPayload));
constexpr unsigned long kIocEnable = MI_IOC(MI_IOC_W, 0x02, sizeof(DevPayload));
constexpr unsigned long kIocDisable = MI_IOC(MI_IOC_W, 0x03, sizeof(DevPayload));
constexpr unsigned long kIocEnableChn = MI_IOC(MI_IOC_W, 0x04, sizeof(DevChnPayload));
constexpr unsigned long kIocDisableChn = MI_IOC(MI_IOC_W, 0x05, sizeof(DevChnPayload));
// The payload is a single MI_U8 that the driver fills with the count, hence size 1.
constexpr unsigned long kIocDevNum = MI_IOC(MI_IOC_RW, 0x19, 1);

bool valid_rate(MI_U32 r) {
    switch (r) {
    case 8000:
    case 11025:
    case 12000:
    case 16000:
    case 22050:
    case 24000:
    case 32000:
    case 44100:
    case 48000: return true;
    default: return false;
    }
}

// Queues allocate through ao_alloc, so the failure hook counts their memory together with the work
// buffers.
void *queue_alloc(size_t n) { return ao_alloc(n); }
void queue_release(void *p) { ao_free(p); }
// The file name the queue passes is dropped, because assert_fail prints its own fixed source name.
void queue_assert(const char *expr, const char *, const char *func, int line) {
    assert_fail(expr, static_cast<unsigned>(line), func);
}

// Also called after a half-finished enable and, by the test reset, on channels that were never
// enabled. ao_free skips null, and clearing the pointers keeps a second call from releasing the
// buffers twice.
void free_chn_buffers(Chn &c) {
    queue_deinit(&c.qOut);
    ao_free(c.pu8In);
    ao_free(c.pu8Out);
    c.pu8In = c.pu8Out = nullptr;
}

}  // namespace

const MI_AudioQueueOwner g_queue_owner = {"ao", E_MI_MODULE_ID_AO, queue_alloc, queue_release, queue_assert};

int request(unsigned long code, void *payload) { return _MI_FrameIoctl(MI_FRAME_AO, code, payload); }

// Counts down to the failing allocation. With the hook at 3, two calls succeed (3 to 2, 2 to 1),
// the third returns null and sets it to 0, and later calls allocate normally again.
void *ao_alloc(size_t n) {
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

void ao_free(void *p) {
    if (p) CamOsMemRelease(p);
}

// The device is tested first, so a channel of a disabled device is reported as a device error. The
// chn value is used as an index and must have been checked before. The answer holds only as long
// as the caller keeps the device and state locks.
MI_S32 check_enabled(const Dev &d, MI_U32 dev, MI_U32 chn, const char *dev_line, const char *chn_line, bool chn_warns) {
    if (!d.bEnabled) {
        AO_ERR(dev_line, static_cast<int>(dev));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (!d.chn[chn].bEnabled) {
        if (chn_warns) AO_WRN(chn_line, static_cast<int>(dev), static_cast<int>(chn));
        else AO_ERR(chn_line, static_cast<int>(dev), static_cast<int>(chn));
        return err(E_MI_ERR_NOT_ENABLE);
    }
    return 0;
}

}  // namespace mi_ao

using namespace mi_ao;

// ---- Device count, locks, sleep ------------------------------------------------

MI_U8 _MI_AO_GetDevNumOfChip(void) {
    // Only a count that was accepted is cached. After a failure the value stays 0 and the next
    // call asks the driver again, so a driver that comes up late is still found.
    MI_U8 n = g_dev_num.load();
    if (n != 0) return n;
    MI_U8 count = 0;
    MI_S32 r = request(kIocDevNum, &count);
    if (r != 0) {
        AO_ERR("Can not get AO dev num of this chip!!!\n");
        return 0;
    }
    // The device table holds four records: a larger count would overrun it.
    if (count > MI_AO_DEV_NUM_MAX) {
        AO_ERR("AO dev num %u of this chip is more than %d!!!\n", count, MI_AO_DEV_NUM_MAX);
        return 0;
    }
    g_dev_num.store(count);
    return count;
}

// Creates the device's lock and three locks per channel, for the whole table and not just for the
// devices the driver reports, which is why it can run before the device check. A lock that cannot
// be made aborts the process.
void _MI_AO_InitLock(void) {
    if (g_locks_made) return;
    for (Dev &d : g_dev) {
        MI_AO_ASSERT(CamOsRwsemInit(&d.lock) == CAM_OS_OK);
        for (Chn &c : d.chn) {
            MI_AO_ASSERT(CamOsRwsemInit(&c.stateLock) == CAM_OS_OK);
            MI_AO_ASSERT(CamOsRwsemInit(&c.pauseLock) == CAM_OS_OK);
            MI_AO_ASSERT(CamOsRwsemInit(&c.procLock) == CAM_OS_OK);
        }
    }
    g_locks_made = true;
}

void _MI_AO_MsSleep(MI_U32 ms) { board_sleep_ms(ms); }

// ---- Public attribute -------------------------------------------------------------

MI_S32 MI_AO_SetPubAttr(MI_U32 dev, const MI_AudioDevAttr *attr) {
    _MI_AO_InitLock();
    MI_AO_CHECK_DEV(dev);
    MI_AO_ASSERT(0 != attr);
    Dev &d = g_dev[dev];
    // Taken for writing because stAttr and bAttrSet change below and the device must not become
    // enabled in the meantime.
    WriteHold hold(&d.lock);
    if (d.bEnabled) {
        AO_ERR("Dev%d has been already enbale device!!!\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_PERM);
    }
    if (!valid_rate(attr->u32SampleRate)) {
        // 96000 is refused like any other unlisted rate and differs only in its log line.
        if (attr->u32SampleRate == 96000)
            AO_ERR("This chip not support 96K sample rate!!!\n");
        else
            AO_ERR("Invalid sample rate!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // Only 0 is accepted, the width that sample_bytes() counts as two bytes.
    if (attr->u32BitWidth != 0) {
        AO_ERR("Invalid bit width!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // A frame holds at most one second of samples: at 8000 Hz, 1 to 8000 pass, while 0 and 8001
    // are refused.
    if (attr->u32PtNumPerFrm == 0 || attr->u32PtNumPerFrm > attr->u32SampleRate) {
        AO_ERR("Invalid PtNum!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    // The mode matters to this check on device 1 only; for other devices it goes to the driver as
    // given.
    if (dev == 1 && attr->u32I2sMode > 3) {
        AO_ERR("Invalid I2S Mode!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    AttrPayload p = {dev, *attr};
    MI_S32 r = request(kIocSetPubAttr, &p);
    // Recorded only once the driver took it, so a refused attribute leaves an earlier one in force
    // for MI_AO_Enable.
    if (r == 0) {
        d.stAttr = *attr;
        d.bAttrSet = 1;
    } else {
        AO_ERR("Dev%d failed to set pub attr!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<unsigned>(r));
    }
    return r;
}

MI_S32 MI_AO_GetPubAttr(MI_U32 dev, MI_AudioDevAttr *attr) {
    _MI_AO_InitLock();
    MI_AO_CHECK_DEV(dev);
    MI_AO_ASSERT(0 != attr);
    Dev &d = g_dev[dev];
    ReadHold hold(&d.lock);
    AttrPayload p{};
    p.dev = dev;
    // The answer comes from the driver, not from the copy in d.stAttr.
    MI_S32 r = request(kIocGetPubAttr, &p);
    if (r == 0)
        *attr = p.attr;
    else
        AO_ERR("Dev%d failed to get pub attr!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<unsigned>(r));
    return r;
}

// ---- Devices -------------------------------------------------------------------------

MI_S32 MI_AO_Enable(MI_U32 dev) {
    _MI_AO_InitLock();
    MI_AO_CHECK_DEV(dev);
    Dev &d = g_dev[dev];
    WriteHold hold(&d.lock);
    if (!d.bAttrSet) {
        AO_ERR("Dev%d has not be set pub attribute.\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_CONFIG);
    }
    // Enabling twice succeeds without a second request or another load of the libraries.
    if (d.bEnabled) return 0;
    DevPayload p = {dev};
    MI_S32 r = request(kIocEnable, &p);
    if (r != 0) {
        AO_ERR("Dev%d failed to enable!!! error number:0x%x!!!\n", static_cast<int>(dev), static_cast<unsigned>(r));
        return r;
    }
    // A library that cannot be loaded only leaves its table empty.
    _MI_AO_OpenVqeLib(dev);
    _MI_AO_OpenSrcLib(dev);
    _MI_AO_OpenG711Lib(dev);
    _MI_AO_OpenG726Lib(dev);
    // Set last, still under the write lock, so a call that finds the device enabled also finds the
    // library tables settled.
    d.bEnabled = 1;
    return 0;
}

MI_S32 MI_AO_Disable(MI_U32 dev) {
    _MI_AO_InitLock();
    MI_AO_CHECK_DEV(dev);
    Dev &d = g_dev[dev];
    WriteHold hold(&d.lock);
    if (!d.bEnabled) return 0;
    // Channels have to be disabled first. Their flags can be read here without the state locks,
    // because enabling or disabling a channel holds the device lock for reading and the write hold
    // shuts that out.
    for (MI_U32 c = 0; c < MI_AO_CHN_NUM_MAX; ++c) {
        if (d.chn[c].bEnabled) {
            AO_ERR("Dev%d Chn%d is enable.\n", static_cast<int>(dev), static_cast<int>(c));
            return err(E_MI_ERR_BUSY);
        }
    }
    DevPayload p = {dev};
    MI_S32 r = request(kIocDisable, &p);
    if (r != 0) {
        AO_ERR("Dev%d failed to disable!!! error number:0x%x!!!\n", static_cast<int>(dev),
               static_cast<unsigned>(r));
        return r;
    }
    // Unloaded only after the driver agreed; if it refuses, the device stays enabled with its
    // libraries in place.
    _MI_AO_CloseVqeLib(dev);
    _MI_AO_CloseSrcLib(dev);
    _MI_AO_CloseG711Lib(dev);
    _MI_AO_CloseG726Lib(dev);
    d.bEnabled = 0;
    return 0;
}

// ---- Channels ----------------------------------------------------------------------------

MI_S32 MI_AO_EnableChn(MI_U32 dev, MI_U32 chn) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    Dev &d = g_dev[dev];
    // Device lock first, then the channel's: the same order as in the other channel calls, which
    // keeps them from deadlocking. Reading suffices for the device, so two channels can be enabled
    // at once while a disable of the device waits.
    ReadHold dev_hold(&d.lock);
    Chn &c = d.chn[chn];
    WriteHold chn_hold(&c.stateLock);
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    if (!d.bEnabled) {
        AO_ERR("Dev%d has not been enabled.\n", di);
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (c.bEnabled) return 0;
    DevChnPayload p = {dev, chn};
    MI_S32 r = request(kIocEnableChn, &p);
    if (r != 0) {
        AO_ERR("Dev%d Chn%d failed to enable channel!!! error number:0x%x!!!\n", di, ci, static_cast<unsigned>(r));
        return r;
    }
    // Each step runs only if the one before it worked, so a failure leaves the later pointers null
    // for free_chn_buffers.
    bool ok = queue_init(&c.qOut) == 0;
    if (ok) c.pu8In = static_cast<MI_U8 *>(ao_alloc(kQueueBytes));
    if (ok && c.pu8In) c.pu8Out = static_cast<MI_U8 *>(ao_alloc(kQueueBytes));
    if (!ok || !c.pu8In || !c.pu8Out) {
        free_chn_buffers(c);
        AO_ERR("Enable chn fail!!!\n");
        // The driver already enabled the channel, so this takes it back to match the record. The
        // caller gets NOMEM even if this request fails too.
        MI_S32 r2 = request(kIocDisableChn, &p);
        if (r2 != 0)
            AO_ERR("Dev%d Chn%d failed to disable channel in impl!!! error number:0x%x!!!\n", di, ci,
                   static_cast<unsigned>(r2));
        return err(E_MI_ERR_NOMEM);
    }
    // The start time only feeds the driver's statistics; the monotonic clock
    // keeps it from jumping when the cloud sets the wall clock.
    c.u64StartNs = board_monotonic_ns();
    // The results are ignored on purpose of the call's outcome: a dump that cannot be opened does
    // not keep the channel from playing.
    _MI_AO_OpenDumpFile(dev, kDumpUser);
    _MI_AO_OpenDumpFile(dev, kDumpPcm);
    c.u64BytesSent = 0;
    c.bPaused = 0;
    c.bEnabled = 1;
    return 0;
}

MI_S32 MI_AO_DisableChn(MI_U32 dev, MI_U32 chn) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    Chn &c = d.chn[chn];
    WriteHold chn_hold(&c.stateLock);
    const int di = static_cast<int>(dev), ci = static_cast<int>(chn);
    if (!d.bEnabled) {
        AO_ERR("Dev%d has not been enabled.\n", di);
        return err(E_MI_ERR_NOT_ENABLE);
    }
    if (!c.bEnabled) return 0;
    DevChnPayload p = {dev, chn};
    // Asked before anything is released, so after a refusal the channel is still whole and the
    // call can be repeated.
    MI_S32 r = request(kIocDisableChn, &p);
    if (r != 0) {
        AO_ERR("Dev%d Chn%d failed to disable channel!!! error number:0x%x!!!\n", di, ci, static_cast<unsigned>(r));
        return r;
    }
    // MI_AO_SendFrame uses the queue and buffers under the state lock held for reading; the write
    // hold above makes sure no frame is still using them.
    free_chn_buffers(c);
    _MI_AO_CloseDumpFile(dev, kDumpUser);
    _MI_AO_CloseDumpFile(dev, kDumpPcm);
    c.bEnabled = 0;
    c.bPaused = 0;
    return 0;
}

// ---- Library loaders -----------------------------------------------------------------------

#define MI_AO_LIB_PAIR(Name, id, field)                                                           \
    int _MI_AO_Open##Name##Lib(MI_U32 dev) { return _MI_AudioLibOpen(id, &g_dev[dev].field, __FUNCTION__); } \
    void _MI_AO_Close##Name##Lib(MI_U32 dev) { _MI_AudioLibClose(id, &g_dev[dev].field); }

// Each line generates an open and a close function for one table of the device record. They index
// g_dev without a check, so dev must be valid.
MI_AO_LIB_PAIR(Vqe, MI_AUDIO_LIB_APC, apc)
MI_AO_LIB_PAIR(Src, MI_AUDIO_LIB_SRC, src)
MI_AO_LIB_PAIR(G711, MI_AUDIO_LIB_G711, g711)
MI_AO_LIB_PAIR(G726, MI_AUDIO_LIB_G726, g726)

// ---- Test hooks ------------------------------------------------------------------------------

void _MI_AO_TestFailAllocAt(int nth) { g_alloc_fail_at.store(nth); }

// Takes no locks and destroys them, so no other thread may be inside the module. Stage instances
// go before the libraries that serve them, and everything is released before a record is
// overwritten, since its pointers are lost then.
void _MI_AO_TestReset(void) {
    for (MI_U32 i = 0; i < MI_AO_DEV_NUM_MAX; ++i) {
        Dev &d = g_dev[i];
        for (MI_U32 c = 0; c < MI_AO_CHN_NUM_MAX; ++c) {
            Chn &ch = d.chn[c];
            _MI_AO_TeardownStages(i, c);
            free_chn_buffers(ch);
            // Only locks that carry the magic were ever created; the test may not have reached
            // _MI_AO_InitLock.
            for (CamOsRwsem *l : {&ch.stateLock, &ch.pauseLock, &ch.procLock})
                if (l->nInited == CAM_OS_INIT_MAGIC) CamOsRwsemDeinit(l);
            ch = Chn{};
        }
        if (d.lock.nInited == CAM_OS_INIT_MAGIC) CamOsRwsemDeinit(&d.lock);
        _MI_AO_CloseVqeLib(i);
        _MI_AO_CloseSrcLib(i);
        _MI_AO_CloseG711Lib(i);
        _MI_AO_CloseG726Lib(i);
        d = Dev{};
    }
    // The files are shared by all devices and the close ignores its device argument, so one pass
    // with 0 is enough.
    for (MI_S32 k = 0; k < kDumpKindCount; ++k) _MI_AO_CloseDumpFile(0, k);
    g_alloc_fail_at.store(0);
    // The next call asks the driver for the count again, and the next _MI_AO_InitLock builds new
    // locks.
    g_dev_num.store(0);
    g_locks_made = false;
}
