// The ISP API call path: channel hook first, then the device.
#include "isp_api.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Hooks are installed and removed from the video set-up thread while the
// 3A thread dispatches: each slot is read and written whole.
std::atomic<IspApiHook> g_set_hooks[ISP_API_HOOK_CHANNELS];
std::atomic<IspApiHook> g_get_hooks[ISP_API_HOOK_CHANNELS];

int32_t dispatch(bool set, IspApiHeader *h, void *data) {
    if (!h) return -1;
    const uint32_t chn = h->u32Channel;
    IspApiHook hook = nullptr;
    if (chn < ISP_API_HOOK_CHANNELS) hook = (set ? g_set_hooks : g_get_hooks)[chn].load();
    if (hook) {
        // The hook works on its own copy, so the caller's header stays as sent.
        IspApiHeader copy = *h;
        const uint32_t r = hook(&copy, data, chn);
        if (r != ISP_API_NOT_HANDLED) return static_cast<int32_t>(r);
    }
    return set ? MI_VPE_SetIspApiParam(h, data) : MI_VPE_GetIspApiParam(h, data);
}

int32_t typed(bool set, uint32_t id, uint32_t size, uint32_t chn, void *data) {
    IspApiHeader h;
    h.u32HeadSize = sizeof(IspApiHeader);
    h.u32DataLen = size;
    h.u32CtrlID = id;
    h.u32Channel = chn;
    h.s32Ret = 0;
    return dispatch(set, &h, data);
}

}  // namespace

extern "C" int32_t MI_ISP_RegisterApiHooks(uint32_t chn, IspApiHook fp_set, IspApiHook fp_get) {
    if (chn >= ISP_API_HOOK_CHANNELS) return -1;
    g_set_hooks[chn].store(fp_set);
    g_get_hooks[chn].store(fp_get);
    return 0;
}

extern "C" int32_t MI_ISP_DispatchApiSet(IspApiHeader *h, void *data) { return dispatch(true, h, data); }
extern "C" int32_t MI_ISP_DispatchApiGet(IspApiHeader *h, void *data) { return dispatch(false, h, data); }

#define ISP_TYPED_GET(name, id, size) \
    extern "C" int32_t name(uint32_t chn, void *data) { return typed(false, id, size, chn, data); }
#define ISP_TYPED_SET(name, id, size) \
    extern "C" int32_t name(uint32_t chn, void *data) { return typed(true, id, size, chn, data); }

ISP_TYPED_GET(MI_ISP_CUS3A_GetSensorInfo, ISP_API_ID_SENSOR_INFO, ISP_CUS3A_SENSOR_INFO_SIZE)
ISP_TYPED_GET(MI_ISP_CUS3A_GetAeStats, ISP_API_ID_AE_STATS, ISP_CUS3A_AE_STATS_SIZE)
ISP_TYPED_GET(MI_ISP_CUS3A_GetHistogram0, ISP_API_ID_HISTOGRAM0, ISP_CUS3A_HISTOGRAM_SIZE)
ISP_TYPED_GET(MI_ISP_CUS3A_GetHistogram1, ISP_API_ID_HISTOGRAM1, ISP_CUS3A_HISTOGRAM_SIZE)
ISP_TYPED_GET(MI_ISP_CUS3A_GetAeExtraStats, ISP_API_ID_AE_EXTRA, ISP_CUS3A_AE_EXTRA_SIZE)
ISP_TYPED_GET(MI_ISP_CUS3A_GetAeFrameInfo, ISP_API_ID_AE_FRAME_INFO, ISP_CUS3A_AE_FRAME_INFO_SIZE)
ISP_TYPED_SET(MI_ISP_CUS3A_SetAeResult, ISP_API_ID_AE_RESULT, ISP_CUS3A_AE_RESULT_SIZE)
ISP_TYPED_GET(MI_ISP_CUS3A_GetAwbStats, ISP_API_ID_AWB_STATS, ISP_CUS3A_AWB_STATS_SIZE)
ISP_TYPED_GET(MI_ISP_CUS3A_GetAwbInfo, ISP_API_ID_AWB_INFO, ISP_CUS3A_AWB_INFO_SIZE)
ISP_TYPED_GET(MI_ISP_CUS3A_GetAwbStats2, ISP_API_ID_AWB_STATS2, ISP_CUS3A_AWB_STATS_SIZE)
ISP_TYPED_SET(MI_ISP_CUS3A_SetAwbResult, ISP_API_ID_AWB_RESULT, ISP_CUS3A_AWB_RESULT_SIZE)
ISP_TYPED_GET(MI_ISP_CUS3A_GetAfStats, ISP_API_ID_AF_STATS, ISP_CUS3A_AF_STATS_SIZE)

extern "C" int32_t MI_ISP_CUS3A_Enable(uint32_t chn, void *data) {
    const uint8_t *b = static_cast<const uint8_t *>(data);
    if (b) printf("[%s] AE = %d, AWB = %d, AF = %d\n", "MI_ISP_CUS3A_Enable", b[0], b[1], b[2]);
    return typed(true, ISP_API_ID_ENABLE, ISP_CUS3A_ENABLE_SIZE, chn, data);
}

extern "C" int32_t MI_ISP_GetIqRoot(uint32_t chn, char root[ISP_IQ_ROOT_SIZE]) {
    if (!root) return -1;
    int32_t r = typed(false, ISP_API_ID_IQ_ROOT, ISP_IQ_ROOT_SIZE, chn, root);
    // The driver's text need not be terminated within the block.
    root[ISP_IQ_ROOT_SIZE - 1] = '\0';
    return r;
}
