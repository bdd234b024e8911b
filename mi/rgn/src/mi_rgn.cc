// Media interface, overlay regions: requests on "/dev/mi_rgn" and the table
// of canvases mapped into the process, guarded by the module semaphore.
#include "mi_rgn.h"

#include "board/board.h"
#include "cam_os_wrapper.h"
#include "mi_frame.h"
#include "mi_payload.h"
#include "mi_sys.h"

#include <cerrno>
#include <cstring>

namespace {

using mi_payload::port_or_zero;

// Sends overlay-region requests to the region driver, packing the arguments of a call into a
// fixed-size payload whose size is part of the request code. The canvas calls also work on
// g_canvas, which holds at most one mapping per handle and is guarded by g_sem. MI_RGN_GetCanvas
// asks the driver where the canvas is, maps it on first use and hands out the address;
// MI_RGN_UpdateCanvas flushes and unmaps it, then notifies the driver. A caller therefore draws
// between the two calls and gets the canvas again before the next change.
struct CanvasEntry {
    void *virt;
    MI_U32 size;
};

// Indexed by region handle. A null virt means the handle has no mapping; size keeps the length
// that was mapped, because the flush and the unmap need it later.
CanvasEntry g_canvas[MI_RGN_MAX_HANDLE];
CamOsTsem g_sem;

MI_S32 rgn_err(MI_U32 code) { return MI_ERR_CODE(E_MI_MODULE_ID_RGN, code); }
int request(unsigned long code, void *p) { return _MI_FrameIoctl(MI_FRAME_RGN, code, p); }

struct HandleAttr {
    MI_U32 handle;
    MI_RGN_Attr attr;
};
struct HandlePort {
    MI_U32 handle;
    MI_ChnPort port;
};
struct HandlePortParam {
    MI_U32 handle;
    MI_ChnPort port;
    MI_RGN_ChnPortParam param;
};
// The pixel address is 64 bits wide on the host.
struct BitmapPayload {
    MI_U32 handle;
    MI_U32 fmt;
    MI_U32 width;
    MI_U32 height;
    MI_U64 data;
};
// The driver's canvas record; its address slot stays the driver's.
struct CanvasPayload {
    MI_U32 handle;
    // Puts phys at offset 8 without a hidden gap: 4 + 4 + 8 + 6 * 4 = 40 bytes.
    MI_U32 reserved;
    MI_U64 phys;
    MI_U32 virt;
    MI_U32 width;
    MI_U32 height;
    MI_U32 stride;
    MI_U32 fmt;
    MI_U32 reserved2;
};
struct Req0CPayload {
    MI_ChnPort port;
    MI_U8 a[8];
    MI_U8 b[8];
};
// These sizes go into the request codes below, so a changed field would change the code as well.
// For example, HandlePortParam is handle 4 + port 16 + ten words 40 = 60 bytes.
static_assert(sizeof(HandleAttr) == 20, "attribute");
static_assert(sizeof(HandlePort) == 20, "port");
static_assert(sizeof(HandlePortParam) == 60, "display attribute");
static_assert(sizeof(BitmapPayload) == 24, "bitmap");
static_assert(sizeof(CanvasPayload) == 40, "canvas");
static_assert(sizeof(Req0CPayload) == 32, "0x0c");

// The 8 bytes are the palette's address, widened to 64 bits, not the palette itself.
const unsigned long kInit = MI_IOC(MI_IOC_W, 0x00, 8);
const unsigned long kDeinit = MI_IOC(MI_IOC_NONE, 0x01, 0);
const unsigned long kCreate = MI_IOC(MI_IOC_W, 0x02, sizeof(HandleAttr));
const unsigned long kDestroy = MI_IOC(MI_IOC_W, 0x03, 4);
const unsigned long kGetAttr = MI_IOC(MI_IOC_RW, 0x04, sizeof(HandleAttr));
const unsigned long kSetBitmap = MI_IOC(MI_IOC_W, 0x05, sizeof(BitmapPayload));
const unsigned long kAttach = MI_IOC(MI_IOC_W, 0x06, sizeof(HandlePortParam));
const unsigned long kDetach = MI_IOC(MI_IOC_W, 0x07, sizeof(HandlePort));
const unsigned long kSetDisplay = MI_IOC(MI_IOC_W, 0x08, sizeof(HandlePortParam));
const unsigned long kGetDisplay = MI_IOC(MI_IOC_RW, 0x09, sizeof(HandlePortParam));
const unsigned long kGetCanvas = MI_IOC(MI_IOC_RW, 0x0a, sizeof(CanvasPayload));
const unsigned long kUpdateCanvas = MI_IOC(MI_IOC_W, 0x0b, 4);
const unsigned long kReq0C = MI_IOC(MI_IOC_W, 0x0c, sizeof(Req0CPayload));

// The semaphore is made by the start; a canvas call before it makes it too,
// so the table is never used unguarded.
void sem_ready() {
    if (__atomic_load_n(&g_sem.nInited, __ATOMIC_ACQUIRE) != CAM_OS_INIT_MAGIC) CamOsTsemInit(&g_sem, 1);
}

}  // namespace

extern "C" MI_S32 _MI_RGN_Init(const void *palette) {
    // Must come first: clearing the table below takes the semaphore.
    sem_ready();
    MI_U64 p = static_cast<MI_U64>(reinterpret_cast<uintptr_t>(palette));
    MI_S32 r = request(kInit, &p);
    // The table is cleared whatever the request returned; the caller still gets the request's
    // result.
    CamOsTsemDown(&g_sem);
    std::memset(g_canvas, 0, sizeof g_canvas);
    CamOsTsemUp(&g_sem);
    return r;
}

extern "C" MI_S32 _MI_RGN_Deinit(void) {
    int fd = _MI_RGN_GetDevFd();
    // The request carries no descriptor: its argument is null.
    int r = board_ioctl(fd, kDeinit, nullptr);
    if (r == -1) printf("[%s] failed to ioctl 0x%08x!(%s)\n", "rgn", static_cast<unsigned>(kDeinit), strerror(errno));
    // The semaphore is torn down even when the request failed.
    CamOsTsemDeinit(&g_sem);
    return r;
}

extern "C" MI_S32 MI_RGN_Init(const void *palette) { return _MI_RGN_Init(palette); }
extern "C" MI_S32 MI_RGN_Deinit(void) { return _MI_RGN_Deinit(); }

extern "C" MI_S32 _MI_RGN_InitModule(void *arg) {
    // Without a device descriptor the start ends here with 31, before any request is sent.
    if (_MI_RGN_GetDevFd() < 0) return 31;
    return _MI_RGN_Init(arg);
}

extern "C" MI_S32 _MI_RGN_ExitModule(void) {
    MI_S32 r = _MI_RGN_Deinit();
    // A negative result returns early and leaves the device open; otherwise the result of the
    // close is what the caller sees.
    if (r < 0) return r;
    return _MI_FrameCloseDev(MI_FRAME_RGN);
}

extern "C" MI_S32 MI_RGN_Create(MI_RGN_HANDLE h, const MI_RGN_Attr *attr) {
    // A null attribute is sent as zeros rather than refused here.
    HandleAttr p{h, attr ? *attr : MI_RGN_Attr{}};
    return request(kCreate, &p);
}

extern "C" MI_S32 MI_RGN_Destroy(MI_RGN_HANDLE h) {
    MI_U32 p = h;
    return request(kDestroy, &p);
}

extern "C" MI_S32 MI_RGN_GetAttr(MI_RGN_HANDLE h, MI_RGN_Attr *attr) {
    HandleAttr p{h, attr ? *attr : MI_RGN_Attr{}};
    MI_S32 r = request(kGetAttr, &p);
    // The caller's attribute changes only on 0; after a failure it still holds what was passed in.
    if (r == 0 && attr) *attr = p.attr;
    return r;
}

// Only the address of the pixels is sent, so pData must stay valid at least until the call
// returns. With a null bitmap the request carries the handle and zeros.
extern "C" MI_S32 MI_RGN_SetBitmap(MI_RGN_HANDLE h, const MI_RGN_Bitmap *bmp) {
    BitmapPayload p{};
    p.handle = h;
    if (bmp) {
        p.fmt = bmp->ePixelFmt;
        p.width = bmp->u32Width;
        p.height = bmp->u32Height;
        p.data = static_cast<MI_U64>(reinterpret_cast<uintptr_t>(bmp->pData));
    }
    return request(kSetBitmap, &p);
}

extern "C" MI_S32 MI_RGN_AttachToChnPort(MI_RGN_HANDLE h, const MI_ChnPort *port, const MI_RGN_ChnPortParam *param) {
    HandlePortParam p{h, port_or_zero(port), param ? *param : MI_RGN_ChnPortParam{}};
    return request(kAttach, &p);
}

extern "C" MI_S32 MI_RGN_DetachFromChnPort(MI_RGN_HANDLE h, const MI_ChnPort *port) {
    HandlePort p{h, port_or_zero(port)};
    return request(kDetach, &p);
}

extern "C" MI_S32 MI_RGN_SetDisplayAttr(MI_RGN_HANDLE h, const MI_ChnPort *port, const MI_RGN_ChnPortParam *param) {
    HandlePortParam p{h, port_or_zero(port), param ? *param : MI_RGN_ChnPortParam{}};
    return request(kSetDisplay, &p);
}

extern "C" MI_S32 MI_RGN_GetDisplayAttr(MI_RGN_HANDLE h, const MI_ChnPort *port, MI_RGN_ChnPortParam *param) {
    // Unlike MI_RGN_GetAttr, the caller's old contents are not sent: param is purely an output.
    HandlePortParam p{h, port_or_zero(port), MI_RGN_ChnPortParam{}};
    MI_S32 r = request(kGetDisplay, &p);
    if (r == 0 && param) *param = p.param;
    return r;
}

extern "C" MI_S32 MI_RGN_GetCanvas(MI_RGN_HANDLE h, MI_RGN_CanvasInfo *canvas) {
    // Handles beyond the table have no canvas entry.
    if (h >= MI_RGN_MAX_HANDLE) return rgn_err(E_MI_ERR_ILLEGAL_PARAM);
    if (!canvas) return rgn_err(E_MI_ERR_NULL_PTR);
    CanvasPayload p{};
    p.handle = h;
    // The driver is asked on every call, even when the canvas is already mapped, so the geometry
    // returned is current.
    MI_S32 r = request(kGetCanvas, &p);
    if (r != 0) return r;
    sem_ready();
    CamOsTsemDown(&g_sem);
    CanvasEntry &e = g_canvas[h];
    // A second call before MI_RGN_UpdateCanvas reuses the mapping and returns the same address.
    if (!e.virt) {
        // Whole lines are mapped, padding included: height 50 with a stride of 200 gives 10000
        // bytes.
        MI_U32 size = p.height * p.stride;
        void *va = nullptr;
        // The mapping is cached, which is why the update has to flush. The address is tested as
        // well as the result, and on failure neither the entry nor the caller's canvas is touched.
        if (MI_SYS_Mmap(p.phys, size, &va, 1) != 0 || !va) {
            CamOsTsemUp(&g_sem);
            return rgn_err(E_MI_ERR_BAD_ADDR);
        }
        e.virt = va;
        e.size = size;
    }
    canvas->phyAddr = p.phys;
    canvas->virtAddr = e.virt;
    canvas->u32Width = p.width;
    canvas->u32Height = p.height;
    canvas->u32Stride = p.stride;
    canvas->ePixelFmt = p.fmt;
    canvas->u32Reserved = p.reserved2;
    CamOsTsemUp(&g_sem);
    return 0;
}

extern "C" MI_S32 MI_RGN_UpdateCanvas(MI_RGN_HANDLE h) {
    if (h >= MI_RGN_MAX_HANDLE) return rgn_err(E_MI_ERR_ILLEGAL_PARAM);
    sem_ready();
    CamOsTsemDown(&g_sem);
    CanvasEntry &e = g_canvas[h];
    if (e.virt) {
        // The flush must precede the unmap because it works on the mapped address. If either step
        // fails, the entry is kept and the driver is not told of an update.
        if (MI_SYS_FlushCache(e.virt, e.size) != 0 || MI_SYS_Munmap(e.virt, e.size) != 0) {
            CamOsTsemUp(&g_sem);
            return rgn_err(E_MI_ERR_BAD_ADDR);
        }
        // From here on the address handed out by MI_RGN_GetCanvas is no longer valid.
        e.virt = nullptr;
        e.size = 0;
    }
    CamOsTsemUp(&g_sem);
    // The request is sent even when nothing was mapped for the handle.
    MI_U32 p = h;
    return request(kUpdateCanvas, &p);
}

extern "C" MI_S32 MI_RGN_Request0C(const MI_ChnPort *port, const MI_U8 a[8], const MI_U8 b[8]) {
    Req0CPayload p{};
    p.port = port_or_zero(port);
    if (a) std::memcpy(p.a, a, 8);
    if (b) std::memcpy(p.b, b, 8);
    return request(kReq0C, &p);
}
