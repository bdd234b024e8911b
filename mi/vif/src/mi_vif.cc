// Media interface, video input: one request per call, outputs copied back
// on 0.
#include "mi_frame.h"
#include "mi_payload.h"
#include "mi_vif.h"

#include <cstring>

// Sends video-input calls to the driver, one request each, and returns its status. Arguments are
// placed at fixed offsets in a payload buffer: device number or channel and port first, then the
// record. Getters copy the reply out after a status of 0, so a failed call leaves the caller's
// record as it was. Nothing is remembered between calls.
static_assert(sizeof(MI_VIF_DevAttr) == 48, "device attribute");
static_assert(sizeof(MI_VIF_ChnPortAttr) == 32, "channel-port attribute");

namespace {

int vif(unsigned long code, void *p) { return _MI_FrameIoctl(MI_FRAME_VIF, code, p); }

// {u32, bytes} payloads of any size up to 80.
using Buf = mi_payload::Buf<80>;

}  // namespace

extern "C" MI_S32 MI_VIF_SetDevAttr(MI_U32 dev, const MI_VIF_DevAttr *attr) {
    Buf p;
    p.u32(0, dev);
    p.put(4, attr, 48);
    return vif(MI_IOC(MI_IOC_W, 0x00, 52), p.b);
}

extern "C" MI_S32 MI_VIF_GetDevAttr(MI_U32 dev, MI_VIF_DevAttr *attr) {
    Buf p;
    p.u32(0, dev);
    MI_S32 r = vif(MI_IOC(MI_IOC_RW, 0x01, 52), p.b);
    // The reply starts behind the 4-byte device number. A null attr skips the copy but not the
    // request.
    if (r == 0 && attr) std::memcpy(attr, p.b + 4, 48);
    return r;
}

extern "C" MI_S32 MI_VIF_EnableDev(MI_U32 dev) { return vif(MI_IOC(MI_IOC_W, 0x02, 4), &dev); }
extern "C" MI_S32 MI_VIF_DisableDev(MI_U32 dev) { return vif(MI_IOC(MI_IOC_W, 0x03, 4), &dev); }

extern "C" MI_S32 MI_VIF_SetChnPortAttr(MI_U32 chn, MI_U32 port, const MI_VIF_ChnPortAttr *attr) {
    Buf p;
    p.u32(0, chn);
    p.u32(4, port);
    // The attribute fills offsets 8 to 39, which makes up the 40 bytes in the request code.
    p.put(8, attr, 32);
    return vif(MI_IOC(MI_IOC_W, 0x04, 40), p.b);
}

extern "C" MI_S32 MI_VIF_GetChnPortAttr(MI_U32 chn, MI_U32 port, MI_VIF_ChnPortAttr *attr) {
    Buf p;
    p.u32(0, chn);
    p.u32(4, port);
    MI_S32 r = vif(MI_IOC(MI_IOC_RW, 0x05, 40), p.b);
    if (r == 0 && attr) std::memcpy(attr, p.b + 8, 32);
    return r;
}

extern "C" MI_S32 MI_VIF_EnableChnPort(MI_U32 chn, MI_U32 port) {
    MI_U32 p[2] = {chn, port};
    return vif(MI_IOC(MI_IOC_W, 0x06, 8), p);
}

extern "C" MI_S32 MI_VIF_DisableChnPort(MI_U32 chn, MI_U32 port) {
    MI_U32 p[2] = {chn, port};
    return vif(MI_IOC(MI_IOC_W, 0x07, 8), p);
}

extern "C" MI_S32 MI_VIF_Request08(MI_U32 chn, MI_U32 port, MI_U8 rec[28]) {
    Buf p;
    p.u32(0, chn);
    p.u32(4, port);
    p.put(8, rec, 28);
    // Declared write-only, yet the driver's 28 bytes come back on 0.
    MI_S32 r = vif(MI_IOC(MI_IOC_W, 0x08, 36), p.b);
    // Overwrites the record that was sent as input, so a caller that needs the old bytes must keep
    // its own copy.
    if (r == 0 && rec) std::memcpy(rec, p.b + 8, 28);
    return r;
}

extern "C" MI_S32 MI_VIF_Request09(MI_U32 value, MI_U8 flag) {
    Buf p;
    // The flag goes first and the value at offset 4, the reverse of the parameter order.
    p.b[0] = flag;
    p.u32(4, value);
    return vif(MI_IOC(MI_IOC_W, 0x09, 8), p.b);
}

