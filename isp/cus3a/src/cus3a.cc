// The 3A framework's channel table: built-in switches, attach and detach,
// custom registration, control forwarding and the ISP API hooks.
#include <cstdio>
#include <cstring>

#include "cus3a_builtin.h"
#include "cus3a_internal.h"

namespace cus3a {

// Guards gCus3AChInfo. The attach and detach helpers expect the caller to hold it, and the
// algorithms' release and ctrl, as well as the AWB and AF init, run under it. It is not recursive,
// so such a callback must not call back into a Cus3A function that locks.
std::mutex gCus3AMutexLock;
// Static storage starts zeroed, which means no interface attached and both built-in states at
// CUS3A_STATE_OFF.
Cus3AChInfo gCus3AChInfo[CUS3A_MAX_CHANNELS];

namespace {

using Lock = std::lock_guard<std::mutex>;

bool valid(uint32_t chn) { return chn < CUS3A_MAX_CHANNELS; }

// Overwrites the slot without releasing what was there, so callers detach first or know the slot
// is empty. The interface struct is copied, but pdata is only a pointer and must outlive the
// attachment. u32AeState is left to the caller.
void AttachAe(uint32_t chn, const Cus3AAlgoInterface *itf) {
    if (!itf) {
        DetachAe(chn);
        return;
    }
    Cus3AChInfo &c = gCus3AChInfo[chn];
    c.stAe = *itf;
    c.bAeEnable = 1;
    // The 3A thread runs the init, after reading the sensor information.
    c.bAeInitialised = 0;
}

void AttachAwb(uint32_t chn, const Cus3AAlgoInterface *itf) {
    if (!itf) {
        DetachAwb(chn);
        return;
    }
    Cus3AChInfo &c = gCus3AChInfo[chn];
    c.stAwb = *itf;
    c.bAwbEnable = 1;
    // Unlike AE, the init runs at once, with no init record and the lock held; its result is
    // ignored, so the interface stays enabled even if the init fails.
    if (c.stAwb.init) (void)c.stAwb.init(c.stAwb.pdata, nullptr);
}

void DetachAf(uint32_t chn) {
    Cus3AChInfo &c = gCus3AChInfo[chn];
    c.bAfEnable = 0;
    if (c.stAf.release) c.stAf.release(c.stAf.pdata);
    // Clearing the slots makes a repeated detach harmless: the release pointer is then null and is
    // not called twice.
    std::memset(&c.stAf, 0, sizeof c.stAf);
}

void AttachAf(uint32_t chn, const Cus3AAlgoInterface *itf) {
    if (!itf) {
        DetachAf(chn);
        return;
    }
    Cus3AChInfo &c = gCus3AChInfo[chn];
    c.stAf = *itf;
    // The AF init record is not defined; it gets a zeroed area rather than
    // whatever the stack held.
    uint8_t param[256] = {};
    // The record lives on this stack frame, so an init must copy what it wants to keep.
    if (c.stAf.init) (void)c.stAf.init(c.stAf.pdata, param);
    c.bAfEnable = 1;
}

int32_t send_enable(uint32_t chn) {
    uint8_t b[ISP_CUS3A_ENABLE_SIZE];
    // The enable block is the start of Cus3AChInfo itself, so the enable bytes must remain its
    // first members, in this order.
    std::memcpy(b, &gCus3AChInfo[chn], sizeof b);
    return MI_ISP_CUS3A_Enable(chn, b);
}

int32_t AttachDefaultAe(uint32_t chn) {
    Cus3AAlgoInterface itf;
    std::memset(&itf, 0, sizeof itf);
    Sigma3A_FillAeInterface(chn, &itf);
    AttachAe(chn, &itf);
    // The state becomes BUILTIN whatever the filled interface holds and whether or not the send
    // below succeeds.
    gCus3AChInfo[chn].u32AeState = CUS3A_STATE_BUILTIN;
    return send_enable(chn);
}

int32_t AttachDefaultAwb(uint32_t chn) {
    Cus3AAlgoInterface itf;
    std::memset(&itf, 0, sizeof itf);
    Sigma3A_FillAwbInterface(chn, &itf);
    AttachAwb(chn, &itf);
    gCus3AChInfo[chn].u32AwbState = CUS3A_STATE_BUILTIN;
    return send_enable(chn);
}

// The built-in switch of one algorithm (AE or AWB).
struct Algo {
    uint32_t Cus3AChInfo::*state;
    uint8_t Cus3AChInfo::*enabled;
    int32_t (*attach_default)(uint32_t);
    void (*detach)(uint32_t);
};
const Algo kAe = {&Cus3AChInfo::u32AeState, &Cus3AChInfo::bAeEnable, AttachDefaultAe, DetachAe};
const Algo kAwb = {&Cus3AChInfo::u32AwbState, &Cus3AChInfo::bAwbEnable, AttachDefaultAwb, DetachAwb};

// Switching on attaches the built-in only if nothing is enabled; with a custom interface in place
// the state waits at WANTED until register_over() gets a NULL. Switching on again changes nothing,
// and a failed send is not reported.
int32_t enable_default(const Algo &a, uint32_t chn, int32_t on) {
    if (!valid(chn)) return -1;
    Lock lk(gCus3AMutexLock);
    Cus3AChInfo &c = gCus3AChInfo[chn];
    uint32_t &state = c.*a.state;
    if (state > CUS3A_STATE_BUILTIN) return -1;
    if (on) {
        if (state == CUS3A_STATE_OFF) {
            state = CUS3A_STATE_WANTED;
            if (!(c.*a.enabled)) (void)a.attach_default(chn);
        }
        return 0;
    }
    // Only the built-in is detached; in state WANTED a custom interface holds the slot and stays.
    if (state == CUS3A_STATE_BUILTIN) a.detach(chn);
    state = CUS3A_STATE_OFF;
    return 0;
}

// A custom interface over the built-in one, or NULL to bring the built-in
// one back when it is wanted.
void register_over(const Algo &a, uint32_t chn, const Cus3AAlgoInterface *itf,
                   void (*attach)(uint32_t, const Cus3AAlgoInterface *)) {
    Cus3AChInfo &c = gCus3AChInfo[chn];
    uint32_t &state = c.*a.state;
    if (itf) {
        // Stepping back to WANTED remembers that the built-in was displaced, so a later NULL
        // restores it. From OFF the state stays OFF, and a later NULL then changes nothing.
        if (state == CUS3A_STATE_BUILTIN) state = CUS3A_STATE_WANTED;
        a.detach(chn);
        attach(chn, itf);
    } else if (state == CUS3A_STATE_WANTED) {
        // The custom interface leaves with its release called.
        a.detach(chn);
        (void)a.attach_default(chn);
    }
}

// Returns -1 when no algorithm could be asked and 0 once its ctrl has run, with the outcome in
// p->stHeader.s32Ret; hook() depends on that difference. Holding the lock across the call keeps a
// detach from releasing the algorithm in the middle of it.
int32_t forward(uint32_t chn, uint32_t id, Cus3ACtrlParam *p, uint8_t Cus3AChInfo::*enabled,
                Cus3AAlgoInterface Cus3AChInfo::*itf) {
    if (!valid(chn)) return -1;
    Lock lk(gCus3AMutexLock);
    Cus3AChInfo &c = gCus3AChInfo[chn];
    const Cus3AAlgoInterface &a = c.*itf;
    if (!(c.*enabled) || !a.ctrl) return -1;
    // A ctrl that refuses without a result of its own still refused.
    if (a.ctrl(a.pdata, id, p) != 0 && p->stHeader.s32Ret == 0) p->stHeader.s32Ret = -1;
    return 0;
}

// Answered means hook() replies itself, and Device hands the request back as not handled.
enum class Route { Ae, Awb, Af, Answered, Device };

// Ids 0x1400 to 0x1FFF form three blocks of 0x400 for AE, AWB and AF. In the other ranges only
// single ids reach an algorithm: 0x240F goes to AWB while 0x2410 goes to the device, and 0x3000
// goes to AE while 0x3002 is merely answered.
Route route(uint32_t id) {
    if (id >= 0x1400 && id <= 0x17FF) return Route::Ae;
    const bool in_ctrl = (id >= 0x1400 && id <= 0x1FFF) || (id >= 0x2400 && id <= 0x27FF) ||
                         (id >= 0x2C00 && id <= 0x2DFF) || (id >= 0x2FFF && id <= 0x3100);
    if (!in_ctrl) return Route::Device;
    if (id >= 0x1800 && id <= 0x1BFF) return Route::Awb;
    if (id >= 0x1C00 && id <= 0x1FFF) return Route::Af;
    if (id >= 0x2FFF && id <= 0x3100) {
        if (id == 0x3000) return Route::Ae;
        if (id == 0x3001) return Route::Awb;
        return Route::Answered;
    }
    if (id == 0x240F || (id >= 0x2C03 && id <= 0x2C06)) return Route::Awb;
    return Route::Device;
}

uint32_t hook(uint32_t dir, IspApiHeader *h, void *data) {
    if (!h) return ISP_API_NOT_HANDLED;
    Cus3ACtrlParam p;
    std::memset(&p, 0, sizeof p);
    p.u32Dir = dir;
    // The ctrl works on a copy of the header, so the caller's own stays unchanged and the outcome
    // travels in the return value. The result is cleared first because forward() takes 0 to mean
    // that the ctrl left none. The payload is not copied: the ctrl gets the caller's pointer.
    p.stHeader = *h;
    p.stHeader.s32Ret = 0;
    p.pData = data;
    const uint32_t id = h->u32CtrlID, chn = h->u32Channel;
    int32_t r;
    switch (route(id)) {
    case Route::Ae: r = Cus3A_AeCtrl(chn, id, &p); break;
    case Route::Awb: r = Cus3A_AwbCtrl(chn, id, &p); break;
    case Route::Af: r = Cus3A_AfCtrl(chn, id, &p); break;
    case Route::Answered:
        // Reserved ids: nothing answers them, so a get gets zeros rather
        // than whatever the caller's block held.
        if (dir == CUS3A_CTRL_GET && data) std::memset(data, 0, h->u32DataLen);
        return 0;
    default: return ISP_API_NOT_HANDLED;
    }
    if (r < 0) return ISP_API_NOT_HANDLED;
    // The ctrl's own outcome (a refusal included) is the request's result.
    return static_cast<uint32_t>(p.stHeader.s32Ret);
}

}  // namespace

void DetachAe(uint32_t chn) {
    Cus3AChInfo &c = gCus3AChInfo[chn];
    c.bAeEnable = 0;
    c.bAeInitialised = 0;
    // Release needs a non-null pdata here, which AWB and AF do not ask for. bAeInitialised is not
    // consulted, so a release must cope with an init that has not run yet.
    if (c.stAe.release && c.stAe.pdata) c.stAe.release(c.stAe.pdata);
    std::memset(&c.stAe, 0, sizeof c.stAe);
}

void DetachAwb(uint32_t chn) {
    Cus3AChInfo &c = gCus3AChInfo[chn];
    c.bAwbEnable = 0;
    if (c.stAwb.release) c.stAwb.release(c.stAwb.pdata);
    std::memset(&c.stAwb, 0, sizeof c.stAwb);
}

}  // namespace cus3a

using namespace cus3a;

extern "C" int32_t Cus3A_EnableDefaultAe(uint32_t chn, int32_t on) { return enable_default(kAe, chn, on); }
extern "C" int32_t Cus3A_EnableDefaultAwb(uint32_t chn, int32_t on) { return enable_default(kAwb, chn, on); }

extern "C" int32_t Cus3A_RegisterInterfaces(uint32_t chn, const Cus3AAlgoInterface *ae,
                                            const Cus3AAlgoInterface *awb, const Cus3AAlgoInterface *af) {
    if (!valid(chn)) return -1;
    uint8_t b[ISP_CUS3A_ENABLE_SIZE];
    {
        Lock lk(gCus3AMutexLock);
        register_over(kAe, chn, ae, AttachAe);
        register_over(kAwb, chn, awb, AttachAwb);
        // AF is detached in either case, so a NULL removes it, while a NULL for AE or AWB follows
        // the built-in rule in register_over().
        DetachAf(chn);
        if (af) AttachAf(chn, af);
        // The bytes are copied under the lock and sent after it is dropped, so the ISP call does
        // not hold up other users of the table.
        std::memcpy(b, &gCus3AChInfo[chn], sizeof b);
    }
    return MI_ISP_CUS3A_Enable(chn, b) != 0 ? -1 : 0;
}

namespace {

// A NULL only detaches here; unlike register_over(), it does not bring the built-in back.
int32_t register_one(uint32_t chn, const Cus3AAlgoInterface *itf, void (*detach)(uint32_t),
                     void (*attach)(uint32_t, const Cus3AAlgoInterface *)) {
    if (!valid(chn)) return -1;
    uint8_t b[ISP_CUS3A_ENABLE_SIZE];
    {
        Lock lk(gCus3AMutexLock);
        // Attaching would overwrite the old interface without its release. For a NULL, attach()
        // does the detach itself.
        if (itf) detach(chn);
        attach(chn, itf);
        std::memcpy(b, &gCus3AChInfo[chn], sizeof b);
    }
    return MI_ISP_CUS3A_Enable(chn, b) != 0 ? -1 : 0;
}

}  // namespace

extern "C" int32_t Cus3A_RegisterAeInterface(uint32_t chn, const Cus3AAlgoInterface *itf) {
    return register_one(chn, itf, DetachAe, AttachAe);
}
extern "C" int32_t Cus3A_RegisterAwbInterface(uint32_t chn, const Cus3AAlgoInterface *itf) {
    return register_one(chn, itf, DetachAwb, AttachAwb);
}
extern "C" int32_t Cus3A_RegisterAfInterface(uint32_t chn, const Cus3AAlgoInterface *itf) {
    return register_one(chn, itf, DetachAf, AttachAf);
}

extern "C" int32_t Cus3A_AeCtrl(uint32_t chn, uint32_t id, Cus3ACtrlParam *p) {
    return forward(chn, id, p, &Cus3AChInfo::bAeEnable, &Cus3AChInfo::stAe);
}
extern "C" int32_t Cus3A_AwbCtrl(uint32_t chn, uint32_t id, Cus3ACtrlParam *p) {
    return forward(chn, id, p, &Cus3AChInfo::bAwbEnable, &Cus3AChInfo::stAwb);
}
extern "C" int32_t Cus3A_AfCtrl(uint32_t chn, uint32_t id, Cus3ACtrlParam *p) {
    return forward(chn, id, p, &Cus3AChInfo::bAfEnable, &Cus3AChInfo::stAf);
}

extern "C" uint32_t Cus3A_SetIspApiData(IspApiHeader *h, void *data, uint32_t) { return hook(CUS3A_CTRL_SET, h, data); }
extern "C" uint32_t Cus3A_GetIspApiData(IspApiHeader *h, void *data, uint32_t) { return hook(CUS3A_CTRL_GET, h, data); }

// The hooks go in last, so requests arrive only once the built-in algorithms had their chance to
// attach. The result is 0 even if a step fails, and each start takes a thread reference that one
// stop must give back.
extern "C" int Cus3A_StartChannel(uint32_t chn, uint32_t *) {
    (void)Cus3A_StartProcThread();
    (void)Cus3A_EnableDefaultAe(chn, 1);
    (void)Cus3A_EnableDefaultAwb(chn, 1);
    (void)MI_ISP_RegisterApiHooks(chn, Cus3A_SetIspApiData, Cus3A_GetIspApiData);
    return 0;
}

// Undoes the start, but custom interfaces, AF included, stay attached, since switching a default
// off detaches only the built-in.
extern "C" int Cus3A_StopChannel(uint32_t chn) {
    (void)Cus3A_EnableDefaultAe(chn, 0);
    (void)Cus3A_EnableDefaultAwb(chn, 0);
    (void)MI_ISP_RegisterApiHooks(chn, nullptr, nullptr);
    // Called with the lock free: the last stop joins the thread, which would hang if the thread
    // were waiting for a lock held here.
    Cus3A_StopProcThread();
    return 0;
}

extern "C" int32_t Cus3A_TestGetChInfo(uint32_t chn, Cus3AChInfo *out) {
    if (!valid(chn) || !out) return -1;
    // Copying under the lock gives a consistent snapshot, but its pdata pointers still belong to
    // the attached algorithms.
    Lock lk(gCus3AMutexLock);
    *out = gCus3AChInfo[chn];
    return 0;
}
