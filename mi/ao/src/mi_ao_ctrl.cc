// Audio output: volume, mute, gains, the channel gain parameter, clearing
// the driver's attribute, the calls this chip does not support and the two
// module requests. Each is one driver request behind a range or enable
// check.
#include "mi_ao_internal.h"

using namespace mi_ao;

namespace {

// The volume, mute, gain, channel parameter and attribute calls check the device index first, fill
// a small payload on the stack and pass it to request(), whose result goes back to the caller
// unchanged. Getters copy the answer out of the same payload. Mute and source gain test the
// enabled flag under the device's read lock and keep that lock over the request, so a disable,
// which takes it for writing, cannot slip in between.
struct DevValue {
    MI_U32 dev;
    MI_S32 value;
};
struct ChnParamPayload {
    MI_U32 dev;
    MI_U32 chn;
    MI_AO_ChnParam param;
};
// The driver receives these bytes as they lie in memory, and the size is also an argument of the
// two channel parameter codes: 4 + 4 + 8 = 16.
static_assert(sizeof(MI_AO_ChnParam) == 8, "channel parameter");
static_assert(sizeof(ChnParamPayload) == 16, "channel parameter payload");

constexpr unsigned long kIocSetVolume = MI_IOC(MI_IOC_W, 0x0b, sizeof(DevValue));
// A getter's payload travels both ways: the device index goes in and the value comes back, hence
// RW where the setters use W.
constexpr unsigned long kIocGetVolume = MI_IOC(MI_IOC_RW, 0x0c, sizeof(DevValue));
constexpr unsigned long kIocSetMute = MI_IOC(MI_IOC_W, 0x0d, sizeof(DevValue));
constexpr unsigned long kIocGetMute = MI_IOC(MI_IOC_RW, 0x0e, sizeof(DevValue));
constexpr unsigned long kIocClrPubAttr = MI_IOC(MI_IOC_W, 0x0f, sizeof(DevPayload));
constexpr unsigned long kIocMod14 = MI_IOC(MI_IOC_NONE, 0x14, 0);
constexpr unsigned long kIocMod15 = MI_IOC(MI_IOC_NONE, 0x15, 0);
constexpr unsigned long kIocSetChnParam = MI_IOC(MI_IOC_W, 0x16, sizeof(ChnParamPayload));
constexpr unsigned long kIocGetChnParam = MI_IOC(MI_IOC_RW, 0x17, sizeof(ChnParamPayload));
constexpr unsigned long kIocSetSrcGain = MI_IOC(MI_IOC_W, 0x18, sizeof(DevValue));

constexpr MI_S32 kMinDb = -60, kMaxDb = 30;

// Both ends are allowed: -60 and 30 pass, -61 and 31 do not.
bool in_range(MI_S32 db) { return db >= kMinDb && db <= kMaxDb; }

// Hands r back so that a caller can log and return in one expression. The line must take one %d
// and then one %x.
MI_S32 failed(MI_S32 r, const char *line, MI_U32 dev) {
    if (r != 0) AO_ERR(line, static_cast<int>(dev), static_cast<unsigned>(r));
    return r;
}

// Here the line needs a second %d, for the channel, before the %x.
MI_S32 failed(MI_S32 r, const char *line, MI_U32 dev, MI_U32 chn) {
    if (r != 0) AO_ERR(line, static_cast<int>(dev), static_cast<int>(chn), static_cast<unsigned>(r));
    return r;
}

MI_S32 not_enabled(MI_U32 dev) {
    AO_ERR("Dev%d has not been enabled.\n", static_cast<int>(dev));
    return err(E_MI_ERR_NOT_ENABLE);
}

MI_S32 not_supported() {
    AO_ERR("This chip is not supported!!!\n");
    return err(E_MI_ERR_NOT_SUPPORT);
}

}  // namespace

MI_S32 MI_AO_SetVolume(MI_U32 dev, MI_S32 db) {
    MI_AO_CHECK_DEV(dev);
    if (!in_range(db)) {
        AO_ERR("s32VolumeDb is out of range!!!\n Ao [-60, 30].\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    DevValue p = {dev, db};
    return failed(request(kIocSetVolume, &p), "Dev%d failed to set valume!!! error number:0x%x!!!\n", dev);
}

MI_S32 MI_AO_GetVolume(MI_U32 dev, MI_S32 *db) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_ASSERT(0 != db);
    DevValue p = {dev, 0};
    MI_S32 r = request(kIocGetVolume, &p);
    // Written on success only, so after a failure the caller's variable keeps its old value.
    if (r == 0) *db = p.value;
    return failed(r, "Dev%d failed to get valume!!! error number:0x%x!!!\n", dev);
}

MI_S32 MI_AO_SetMute(MI_U32 dev, MI_BOOL mute) {
    MI_AO_CHECK_DEV(dev);
    Dev &d = g_dev[dev];
    ReadHold hold(&d.lock);
    if (!d.bEnabled) return not_enabled(dev);
    DevValue p = {dev, static_cast<MI_S32>(mute)};
    return failed(request(kIocSetMute, &p), "Dev%d failed to set mute!!! error number:0x%x!!!\n", dev);
}

MI_S32 MI_AO_GetMute(MI_U32 dev, MI_BOOL *mute) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_ASSERT(0 != mute);
    Dev &d = g_dev[dev];
    ReadHold hold(&d.lock);
    if (!d.bEnabled) return not_enabled(dev);
    DevValue p = {dev, 0};
    MI_S32 r = request(kIocGetMute, &p);
    // The driver answers in 32 bits and only the low byte is kept: 0x101 would read as 1.
    if (r == 0) *mute = static_cast<MI_BOOL>(p.value & 0xFF);
    return failed(r, "Dev%d failed to get mute!!! error number:0x%x!!!\n", dev);
}

MI_S32 MI_AO_SetSrcGain(MI_U32 dev, MI_S32 db) {
    MI_AO_CHECK_DEV(dev);
    Dev &d = g_dev[dev];
    ReadHold hold(&d.lock);
    // Tested before the range, so a gain of 31 on a disabled device answers NOT_ENABLE.
    if (!d.bEnabled) return not_enabled(dev);
    if (!in_range(db)) {
        AO_ERR("s32VolumeDb is out of range!!!\n Ao [-60, 30].\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    DevValue p = {dev, db};
    return failed(request(kIocSetSrcGain, &p), "Dev%d failed to set src gain!!! error number:0x%x!!!\n", dev);
}

MI_S32 MI_AO_SetChnParam(MI_U32 dev, MI_U32 chn, const MI_AO_ChnParam *param) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    MI_AO_ASSERT(0 != param);
    // The gain is checked only where it is switched on; with bGainEnable 0, whatever s16Gain holds
    // goes along.
    if (param->bGainEnable == 1 && !in_range(param->s16Gain)) {
        AO_ERR("Gain only support -60~30dB!!!\n");
        return err(E_MI_ERR_ILLEGAL_PARAM);
    }
    ChnParamPayload p = {dev, chn, *param};
    return failed(request(kIocSetChnParam, &p),
                  "Dev%d Chn%d failed to set channel paramter!!! error number:0x%x!!!\n", dev, chn);
}

MI_S32 MI_AO_GetChnParam(MI_U32 dev, MI_U32 chn, MI_AO_ChnParam *param) {
    MI_AO_CHECK_DEV(dev);
    MI_AO_CHECK_CHN(chn);
    MI_AO_ASSERT(0 != param);
    ChnParamPayload p{};
    p.dev = dev;
    p.chn = chn;
    MI_S32 r = request(kIocGetChnParam, &p);
    if (r == 0) *param = p.param;
    return failed(r, "Dev%d Chn%d failed to get channel paramter!!! error number:0x%x!!!\n", dev, chn);
}

MI_S32 MI_AO_ClrPubAttr(MI_U32 dev) {
    // This can be the first call of a process, and the write hold below needs the lock to exist.
    _MI_AO_InitLock();
    MI_AO_CHECK_DEV(dev);
    Dev &d = g_dev[dev];
    // Held for writing so that no enable can come between the check and the request.
    WriteHold hold(&d.lock);
    // Not permitted on an enabled device, as the audio input answers.
    if (d.bEnabled) {
        AO_ERR("Dev%d has been enable!!!\n", static_cast<int>(dev));
        return err(E_MI_ERR_NOT_PERM);
    }
    DevPayload p = {dev};
    return failed(request(kIocClrPubAttr, &p), "Dev%d failed to clear pub attr!!! error number:0x%x!!!\n", dev);
}

// These three answer before any device check, so the result is the same without a driver.
MI_S32 MI_AO_GetAoStartPts(MI_U32, void *) { return not_supported(); }
MI_S32 MI_AO_ReadAoData(void *, void *, void *) { return not_supported(); }
MI_S32 MI_AO_LseekAoData(void *) { return not_supported(); }

// The request carries no data, hence size 0 and a null payload.
MI_S32 MI_AO_ModRequest14(void) { return request(kIocMod14, nullptr); }
MI_S32 MI_AO_ModRequest15(void) { return request(kIocMod15, nullptr); }
