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

// Every typed call but the two written out below only carries its block.
#define ISP_API_SG(id, size, set, get)                                                              \
    extern "C" int32_t set(uint32_t chn, void *data) { return typed(true, id, size, chn, data); } \
    extern "C" int32_t get(uint32_t chn, void *data) { return typed(false, id, size, chn, data); }
#define ISP_API_S(id, size, set) \
    extern "C" int32_t set(uint32_t chn, void *data) { return typed(true, id, size, chn, data); }
#define ISP_API_G(id, size, get) \
    extern "C" int32_t get(uint32_t chn, void *data) { return typed(false, id, size, chn, data); }
#define ISP_API_S_OWN(id, size, set)
#define ISP_API_G_OWN(id, size, get)
#include "isp_api_table.def"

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
