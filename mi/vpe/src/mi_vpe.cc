// Media interface, video processing: one request per call; creating a
// channel starts its 3A side and destroying one stops it first.
#include "mi_vpe.h"

#include "mi_frame.h"
#include "mi_payload.h"

#include <cstring>
#include <mutex>


// Drives video-processing channels and ports, with one driver request behind most calls.
// chn_record and port_record build the payload, a channel or a channel and port followed by a
// record, and copy replies out on success; ISP calls, queries and buffer calls have layouts of
// their own. The one piece of shared state is the table of 3A hooks, guarded by a mutex and run
// around channel creation and destruction. Hooks therefore need to be registered before the
// channels they should see are created.
static_assert(sizeof(MI_VPE_ChannelAttr) == 108, "channel attribute");
static_assert(sizeof(MI_VPE_ChannelPara) == 28, "channel parameter");
static_assert(sizeof(MI_VPE_PortMode) == 16, "port mode");
static_assert(sizeof(MI_VPE_Crop) == 8, "crop");
static_assert(sizeof(IspApiHeader) == 20, "ISP API header");

namespace {

// The 3A side started with each channel and stopped before it goes, as the
// image-processing side registered it. Each call takes a copy under the lock
// and runs the hook outside it, so a hook may itself use this module.
std::mutex g_3a_mu;
// Both entries are null until a table is registered, and the create and destroy calls skip a null
// hook.
MI_VPE_Cus3AHooks g_3a = {nullptr, nullptr};

MI_VPE_Cus3AHooks hooks_3a() {
    std::lock_guard<std::mutex> lk(g_3a_mu);
    return g_3a;
}

int vpe(unsigned long code, void *p) { return _MI_FrameIoctl(MI_FRAME_VPE, code, p); }

using Buf = mi_payload::Buf<112>;

// {channel, record} sent; for getters the record comes back on 0.
MI_S32 chn_record(MI_U32 nr, MI_U32 dir, MI_U32 chn, const void *in, void *out, size_t n) {
    Buf p;
    p.u32(0, chn);
    p.put(4, in, n);
    // The size counts the channel word plus the record, so n = 0 sends 4 bytes. The 108-byte
    // channel attribute gives 112, which fills Buf exactly; a longer record needs a larger Buf.
    MI_S32 r = vpe(MI_IOC(dir, nr, 4 + n), p.b);
    if (r == 0 && out) std::memcpy(out, p.b + 4, n);
    return r;
}

MI_S32 port_record(MI_U32 nr, MI_U32 dir, MI_U32 chn, MI_U32 port, const void *in, void *out, size_t n) {
    Buf p;
    p.u32(0, chn);
    p.u32(4, port);
    p.put(8, in, n);
    // Channel and port take 8 bytes, so the 16-byte port mode makes a request of 24.
    MI_S32 r = vpe(MI_IOC(dir, nr, 8 + n), p.b);
    if (r == 0 && out) std::memcpy(out, p.b + 8, n);
    return r;
}

// The ISP API call: the header's five words, then the data block's address
// (a 64-bit word on the host, after 4 bytes of padding).
MI_S32 isp_api(MI_U32 nr, const IspApiHeader *h, void *data) {
    Buf p;
    p.put(0, h, sizeof(IspApiHeader));
    // Just the address is sent, and nothing is copied back from p. Data returned by a get call can
    // therefore reach the caller only through the block that data points to, and the header's
    // result field is not updated here.
    p.u64(24, static_cast<MI_U64>(reinterpret_cast<uintptr_t>(data)));
    return vpe(MI_IOC(MI_IOC_W, nr, 32), p.b);
}

}  // namespace

// Replaces the whole table at once. A create or destroy call that already took its copy still runs
// the old hook, so the old functions must remain callable for a while after they are replaced or
// removed.
extern "C" MI_S32 MI_VPE_RegisterCus3AHooks(const MI_VPE_Cus3AHooks *hooks) {
    std::lock_guard<std::mutex> lk(g_3a_mu);
    g_3a = hooks ? *hooks : MI_VPE_Cus3AHooks{nullptr, nullptr};
    return 0;
}

extern "C" MI_S32 MI_VPE_CreateChn(MI_U32 chn, const MI_VPE_ChannelAttr *attr) {
    MI_S32 r = chn_record(0x00, MI_IOC_W, chn, attr, nullptr, sizeof(MI_VPE_ChannelAttr));
    // The 3A side starts whatever the driver said.
    MI_U32 words[2] = {attr ? attr->au32Word[1] : 0u, attr ? attr->au32Word[3] : 0u};
    MI_VPE_Cus3AHooks h = hooks_3a();
    // words lives on this stack frame, so the hook must not keep the pointer. The hook's result is
    // dropped and the caller gets the driver's status for the create request.
    if (h.pfnStartChannel) (void)h.pfnStartChannel(chn, words);
    return r;
}

extern "C" MI_S32 MI_VPE_DestroyChn(MI_U32 chn) {
    // The hook runs to its end before the destroy request is sent, so it still finds the channel
    // in place. It runs even if the destroy request then fails.
    MI_VPE_Cus3AHooks h = hooks_3a();
    if (h.pfnStopChannel) (void)h.pfnStopChannel(chn);
    return chn_record(0x01, MI_IOC_W, chn, nullptr, nullptr, 0);
}

extern "C" MI_S32 MI_VPE_GetChnAttr(MI_U32 chn, MI_VPE_ChannelAttr *attr) {
    // attr is passed as input and as output: its current contents go to the driver, and the reply
    // replaces them on success.
    return chn_record(0x02, MI_IOC_RW, chn, attr, attr, sizeof *attr);
}
extern "C" MI_S32 MI_VPE_SetChnAttr(MI_U32 chn, const MI_VPE_ChannelAttr *attr) {
    // sizeof does not evaluate its operand, so this line reads nothing through attr.
    return chn_record(0x03, MI_IOC_W, chn, attr, nullptr, sizeof *attr);
}
extern "C" MI_S32 MI_VPE_StartChn(MI_U32 chn) { return chn_record(0x04, MI_IOC_W, chn, nullptr, nullptr, 0); }
extern "C" MI_S32 MI_VPE_StopChn(MI_U32 chn) { return chn_record(0x05, MI_IOC_W, chn, nullptr, nullptr, 0); }
extern "C" MI_S32 MI_VPE_SetChnParam(MI_U32 chn, const MI_VPE_ChannelPara *p) {
    return chn_record(0x06, MI_IOC_W, chn, p, nullptr, sizeof *p);
}
extern "C" MI_S32 MI_VPE_GetChnParam(MI_U32 chn, MI_VPE_ChannelPara *p) {
    return chn_record(0x07, MI_IOC_RW, chn, p, p, sizeof *p);
}
extern "C" MI_S32 MI_VPE_SetChnParam08(MI_U32 chn, const MI_U8 rec[8]) {
    return chn_record(0x08, MI_IOC_W, chn, rec, nullptr, 8);
}
extern "C" MI_S32 MI_VPE_GetChnParam09(MI_U32 chn, MI_U8 rec[8]) { return chn_record(0x09, MI_IOC_RW, chn, rec, rec, 8); }

// Asks about up to six 8-byte items in one 84-byte request: channel at 0, items from 4 to 51,
// count at 52, results from 56 to 79, value at 80. Null items count as zero items, and the request
// is still sent.
extern "C" MI_S32 MI_VPE_QueryChnItems(MI_U32 chn, const MI_VPE_QueryItems *items, MI_U32 *results, MI_U32 value) {
    MI_U32 count = items ? items->u32Count : 0;
    // The record holds six items; more would run past it.
    if (count > MI_VPE_MAX_QUERY_ITEMS || (count && !items->pau8Item))
        return MI_DEF_ERR(E_MI_MODULE_ID_VPE, E_MI_ERR_LEVEL_VPE, E_MI_ERR_ILLEGAL_PARAM);
    Buf p;
    p.u32(0, chn);
    // Unused item slots are skipped, but later fields keep their place: item 5 starts at 4 + 40 =
    // 44 and ends just before the count at 52.
    for (MI_U32 i = 0; i < count; ++i) p.put(4 + 8 * i, items->pau8Item[i], 8);
    p.u32(52, count);
    p.u32(80, value);
    MI_S32 r = vpe(MI_IOC(MI_IOC_RW, 0x0A, 84), p.b);
    // One word is copied per item asked for, so results needs room for count words, not for six.
    // Six words end at offset 80, where value begins.
    if (r == 0 && results) std::memcpy(results, p.b + 56, 4u * count);
    return r;
}

extern "C" MI_S32 MI_VPE_SetChnMode(MI_U32 chn, MI_U32 mode) { return chn_record(0x0B, MI_IOC_W, chn, &mode, nullptr, 4); }
extern "C" MI_S32 MI_VPE_GetChnMode(MI_U32 chn, MI_U32 *mode) { return chn_record(0x0C, MI_IOC_RW, chn, nullptr, mode, 4); }
extern "C" MI_S32 MI_VPE_EnablePort(MI_U32 chn, MI_U32 port) {
    return port_record(0x0D, MI_IOC_W, chn, port, nullptr, nullptr, 0);
}
extern "C" MI_S32 MI_VPE_DisablePort(MI_U32 chn, MI_U32 port) {
    return port_record(0x0E, MI_IOC_W, chn, port, nullptr, nullptr, 0);
}
extern "C" MI_S32 MI_VPE_SetPortMode(MI_U32 chn, MI_U32 port, const MI_VPE_PortMode *m) {
    return port_record(0x0F, MI_IOC_W, chn, port, m, nullptr, sizeof *m);
}
extern "C" MI_S32 MI_VPE_GetPortMode(MI_U32 chn, MI_U32 port, MI_VPE_PortMode *m) {
    return port_record(0x10, MI_IOC_RW, chn, port, m, m, sizeof *m);
}
extern "C" MI_S32 MI_VPE_SetPortCrop(MI_U32 chn, MI_U32 port, const MI_VPE_Crop *c) {
    return port_record(0x11, MI_IOC_W, chn, port, c, nullptr, sizeof *c);
}
extern "C" MI_S32 MI_VPE_GetPortCrop(MI_U32 chn, MI_U32 port, MI_VPE_Crop *c) {
    return port_record(0x12, MI_IOC_RW, chn, port, c, c, sizeof *c);
}
extern "C" MI_S32 MI_VPE_SetPortParam13(MI_U32 chn, MI_U32 port, const MI_U8 rec[8]) {
    return port_record(0x13, MI_IOC_W, chn, port, rec, nullptr, 8);
}
extern "C" MI_S32 MI_VPE_GetPortParam14(MI_U32 chn, MI_U32 port, MI_U8 rec[8]) {
    return port_record(0x14, MI_IOC_RW, chn, port, rec, rec, 8);
}

extern "C" MI_S32 MI_VPE_SetIspApiParam(const IspApiHeader *h, void *data) { return isp_api(0x15, h, data); }
extern "C" MI_S32 MI_VPE_GetIspApiParam(const IspApiHeader *h, void *data) { return isp_api(0x16, h, data); }
extern "C" MI_S32 MI_VPE_SetChnParam17(MI_U32 chn, MI_U32 v) { return chn_record(0x17, MI_IOC_W, chn, &v, nullptr, 4); }

extern "C" MI_S32 MI_VPE_AllocDataBuf(MI_U32 size, void **addr) {
    Buf p;
    p.u32(0, size);
    // The size goes in at offset 0 and the 64-bit address comes back at offset 8, hence 16 bytes.
    MI_S32 r = vpe(MI_IOC(MI_IOC_RW, 0x18, 16), p.b);
    MI_U64 a;
    std::memcpy(&a, p.b + 8, 8);
    if (addr) *addr = reinterpret_cast<void *>(static_cast<uintptr_t>(a));
    return r;
}

extern "C" MI_S32 MI_VPE_FreeDataBuf(void *addr) {
    MI_U64 a = static_cast<MI_U64>(reinterpret_cast<uintptr_t>(addr));
    return vpe(MI_IOC(MI_IOC_W, 0x19, 8), &a);
}

// Passes data through a buffer obtained from the driver: allocate, copy, send its address with the
// channel, free. The caller's own memory is no longer needed once this returns.
extern "C" MI_S32 MI_VPE_LoadChnData(MI_U32 chn, const void *data, MI_U32 size) {
    void *buf = nullptr;
    MI_S32 r = MI_VPE_AllocDataBuf(size, &buf);
    // No buffer: nothing is copied.
    if (r != 0) return r;
    // A status of 0 with a null address is treated as out of memory, which keeps the copy below
    // from writing through null.
    if (!buf) return MI_DEF_ERR(E_MI_MODULE_ID_VPE, E_MI_ERR_LEVEL_VPE, E_MI_ERR_NOMEM);
    if (data && size) std::memcpy(buf, data, size);
    // Packed so that the address follows the channel at offset 4; otherwise a 64-bit host would
    // pad the struct to 24 bytes and the assertion below would fail.
    struct __attribute__((packed)) {
        MI_U32 chn;
        MI_U64 addr;
        MI_U32 size;
    } p{chn, static_cast<MI_U64>(reinterpret_cast<uintptr_t>(buf)), size};
    static_assert(sizeof p == 16, "load data");
    r = vpe(MI_IOC(MI_IOC_W, 0x1C, sizeof p), &p);
    // Freed whether or not the load succeeded. Its own status is ignored so that the caller sees
    // the result of the load.
    MI_VPE_FreeDataBuf(buf);
    return r;
}

// No record follows, so the request consists of the 4-byte channel number alone.
extern "C" MI_S32 MI_VPE_ChnRequest1A(MI_U32 chn) { return chn_record(0x1A, MI_IOC_W, chn, nullptr, nullptr, 0); }
extern "C" MI_S32 MI_VPE_ChnRequest1B(MI_U32 chn) { return chn_record(0x1B, MI_IOC_W, chn, nullptr, nullptr, 0); }
