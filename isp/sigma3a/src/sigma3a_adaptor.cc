// The built-in 3A adaptor: the AE and AWB engines behind the framework's
// algorithm interfaces.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "drvalgo_if.h"
#include "sigma3a.h"
#include "sigma3a_iq.h"
#include <kova/byte_order.h>

using kova::load_le16;
using kova::load_le32;

// Puts the AE and AWB engines behind one callback table per algorithm and channel. The fill
// functions hand out a channel's state as pdata, and every callback casts it back. Init creates
// the engine, Run turns driver frame records into engine input and engine output into result
// words, Ctrl passes settings on, and Release destroys the engine. The last engine output stays in
// the channel state, so Run can answer from it when the engine does not run or does not exist.
static_assert(offsetof(AeOutput, u16FNx10) == 34 * 4, "AE output word 34");
// The AE output is also read by word index, so a field moved within AeOutput would silently change
// what ae_word returns. These checks stop the build instead: word 33 must start at byte 132.
static_assert(offsetof(AeOutput, u32DebandFps) == 33 * 4, "AE output word 33");

namespace {

// Static storage starts zeroed, so the engine pointers are null before any Init and the callbacks
// can test them. AE and AWB of one channel share an entry but use separate fields in it.
Sigma3AChState g_state[SIGMA3A_CHANNELS];

template <typename T>
T *rdptr(const uint8_t *p, size_t off) {
    T *v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

// Word k of the AE output (byte 4k).
uint32_t ae_word(const AeOutput &o, int k) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t *>(&o) + 4 * k, 4);
    return v;
}
// Counterpart of ae_word. Going through memcpy avoids aliasing the struct as an array of uint32_t.
void set_ae_word(AeOutput &o, int k, uint32_t v) { std::memcpy(reinterpret_cast<uint8_t *>(&o) + 4 * k, &v, 4); }

// Words 2 to 8 keep their index from engine output to result. Words 1, 9 and 11 to 13 are left to
// SigmaAeRun, because their source depends on whether the engine ran.
void write_ae_result(const AeOutput &o, uint32_t *w) {
    w[0] = ISP_CUS3A_AE_RESULT_SIZE;
    for (int k = 2; k <= 8; ++k) w[k] = ae_word(o, k);
    w[10] = 0;
}

// change is 0 when the stored gains are repeated and 1 when the engine has just processed a frame.
void write_awb_result(const AwbOutput &o, uint32_t *w, uint32_t change) {
    w[0] = ISP_CUS3A_AWB_RESULT_SIZE;
    w[1] = change;
    w[2] = o.u16R;
    w[3] = o.u16Gr;
    w[4] = o.u16B;
    w[5] = o.u16Ct;
}

// Maps the init parameter words onto the engine's limits, the long exposure first and then the
// short one. The 16-bit minimums keep only the low half of their word, so those words must stay
// below 65536.
void build_limits(const uint32_t *w, AeSensorLimits &l) {
    std::memset(&l, 0, sizeof l);
    l.u16MinShutter = static_cast<uint16_t>(w[11]);
    l.u16MinSensorGain = 1024;
    l.u32MaxShutter = w[12];
    l.u32MaxSensorGain = w[15];
    l.u32ShutterStep = w[10];
    l.u32MaxIspGain = w[17];
    l.u16MinShutterShort = static_cast<uint16_t>(w[21]);
    l.u16MinSensorGainShort = static_cast<uint16_t>(w[23]);
    l.u32MaxShutterShort = w[22];
    l.u32MaxSensorGainShort = w[24];
    l.u32ShutterStepShort = w[20];
    l.u32FNx10 = w[18];
    l.u32FrameRate = w[19];
}

// Loads IQ file number 0 for an engine's creation; NULL without one.
DbgItemsStore *load_iq() {
    DbgItemsStore *store = nullptr;
    // A failed load becomes a null store, which both Init functions still pass on to engine
    // creation. The caller owns the store and releases it once the engine exists.
    if (Sigma3A_LoadIqFile(&store, 0) != 0) return nullptr;
    return store;
}

// Decodes the driver's packed byte record. The one-byte HDR mode at offset 52 puts the later
// fields at odd offsets (53, 57), so they are read with the byte-order loaders and not through a
// struct.
void build_ae_input(Sigma3AChState &s, const Cus3AAeInfo &info, AeFrameInput &in) {
    const uint8_t *fi = info.au8FrameInfo;
    std::memset(&in, 0, sizeof in);
    in.u32Size = 88;
    in.pu16Hist0 = reinterpret_cast<const uint16_t *>(info.pu8Hist0);
    in.pu16Hist1 = reinterpret_cast<const uint16_t *>(info.pu8Hist1);
    in.pExtra = info.pu8Extra;
    in.u32GridCols = load_le32(fi + 12);
    in.u32GridRows = load_le32(fi + 16);
    in.pu8Stats = info.pu8AeStats;
    in.pu8Stats2 = nullptr;
    const uint16_t fn = load_le16(fi + 53);
    in.u16FNx10 = fn == 0 ? 18 : fn;  // no F-number from the driver: f/1.8
    in.u32Shutter = load_le32(fi + 24);
    in.u32SensorGain = load_le32(fi + 28);
    in.u32IspGain = load_le32(fi + 32);
    in.u32ShutterShort = load_le32(fi + 36);
    in.u32SensorGainShort = load_le32(fi + 40);
    in.u32IspGainShort = load_le32(fi + 44);
    // Feedback from the previous frame: this must be read before DoAe overwrites stAeOut. On the
    // first frame it is the 100 that Init stored.
    in.u32PrevYx10 = ae_word(s.stAeOut, 9);
    // Scaled to tenths, so 12 from the driver becomes 120.
    in.u32InfoX10 = load_le32(fi + 48) * 10;
    in.u8HdrMode = fi[52];
    // The engine receives the channel's own link array, the same one whose word 1 the debug
    // control writes.
    in.pu32Private = s.au32AeLink;
    in.u32FrameRate = load_le32(fi + 57);
}

// Combines the driver's AWB record with a fixed frame size and grid geometry. Fields not set here
// stay zero from the memset.
void build_awb_input(Sigma3AChState &s, const Cus3AAwbInfo &info, AwbFrameInput &in) {
    const uint8_t *ai = info.au8Info;
    std::memset(&in, 0, sizeof in);
    in.u32Size = 72;
    // SigmaAwbRun has already advanced the counter, so the engine sees 1, 4, 7 and so on for the
    // frames it processes.
    in.u32Frame = s.u32AwbFrames;
    in.s32BV = static_cast<int32_t>(load_le32(ai + 33));
    in.u32SpeedWord = load_le32(ai + 37);
    in.u8Second = ai[28];
    in.u32One0 = in.u32One1 = 1;
    in.u32Width = 1920;
    in.u32Height = 1080;
    in.u16GridW = AWB_GRID_W;
    in.u16GridH = AWB_GRID_H;
    in.u16StepHiX = 4;
    in.u16StepHiY = 2;
    in.u16StepLoX = 10;
    in.u16StepLoY = 8;
    in.pu8Stats = info.pu8AwbStats;
    // The second statistics buffer is passed on only when the record's flag byte is nonzero.
    in.pu8Stats2 = ai[28] ? info.pu8AwbStats2 : nullptr;
    in.pu32Link = s.au32AwbLink;
}

}  // namespace

extern "C" {

// The table is cleared before the channel check, so a bad channel number leaves null callbacks and
// not stale ones.
int32_t Sigma3A_FillAeInterface(uint32_t chn, Cus3AAlgoInterface *pIf) {
    if (!pIf) return -1;
    std::memset(pIf, 0, sizeof *pIf);
    if (chn >= SIGMA3A_CHANNELS) return -1;
    pIf->pdata = &g_state[chn];
    pIf->init = SigmaAeInit;
    pIf->release = SigmaAeRelease;
    pIf->run = SigmaAeRun;
    pIf->ctrl = SigmaAeCtrl;
    return 0;
}

// Hands out the same state entry as the AE interface of that channel, with the AWB callbacks.
int32_t Sigma3A_FillAwbInterface(uint32_t chn, Cus3AAlgoInterface *pIf) {
    if (!pIf) return -1;
    std::memset(pIf, 0, sizeof *pIf);
    if (chn >= SIGMA3A_CHANNELS) return -1;
    pIf->pdata = &g_state[chn];
    pIf->init = SigmaAwbInit;
    pIf->release = SigmaAwbRelease;
    pIf->run = SigmaAwbRun;
    pIf->ctrl = SigmaAwbCtrl;
    return 0;
}

// Rebuilds the channel's AE state from the sensor's init words and creates the engine. It may be
// called again without a Release in between.
int32_t SigmaAeInit(void *pdata, void *init_param) {
    auto *s = static_cast<Sigma3AChState *>(pdata);
    const auto *ip = static_cast<const Cus3AAeInitParam *>(init_param);
    if (!s || !ip) {
        printf("ae_init error!!! NULL Pointer!!!\n");
        return -1;
    }
    const uint32_t *w = ip->au32Word;
    printf("[ae_init] isp_gain_max = 0x%x, sgl_min = 0x%x, sgl_max = 0x%x, sgs_min  0x%x, sgs_max = 0x%x\n", w[17],
           w[14], w[15], w[23], w[24]);
    // The sensor information gives the shutter step in nanoseconds.
    printf("[ae_init], shl_min = %d us, shl_max = %d us, shl_step = %d ns, shs_min = %d us, shs_max = %d us, "
           "shs_step = %d ns\n",
           static_cast<int>(w[11]), static_cast<int>(w[12]), static_cast<int>(w[10]), static_cast<int>(w[21]),
           static_cast<int>(w[22]), static_cast<int>(w[20]));
    printf("[ae_init], FNum = %d, fps = %d\n", static_cast<int>(w[18]), static_cast<int>(w[19]));
    // The old engine was created with pointers to the limits, creation parameters and output in
    // this state, so it goes before they are rewritten.
    if (s->pAe) {
        AE_DestroyInstance(s->pAe);
        s->pAe = nullptr;
    }
    build_limits(w, s->stAeLimits);
    std::memset(&s->stAeCreate, 0, sizeof s->stAeCreate);
    s->stAeCreate.au32Unused[0] = w[25];
    s->stAeCreate.au32Unused[1] = w[26];
    s->stAeCreate.pu32Private = s->au32AeLink;
    std::memset(&s->stAeOut, 0, sizeof s->stAeOut);
    // Starting exposure values: until the engine first runs, SigmaAeRun reports these, for example
    // 300 in result word 2.
    set_ae_word(s->stAeOut, 2, 300);
    set_ae_word(s->stAeOut, 3, 1024);
    set_ae_word(s->stAeOut, 4, 1024);
    set_ae_word(s->stAeOut, 5, 30);
    set_ae_word(s->stAeOut, 6, 1024);
    set_ae_word(s->stAeOut, 7, 1024);
    set_ae_word(s->stAeOut, 9, 100);
    s->stAeOut.u16FNx10 = 18;
    s->au32AeLink[0] = 1;
    // Clears the debug word, so a value set through the control interface does not outlive a new
    // Init.
    s->au32AeLink[1] = 0;
    DbgItemsStore *iq = load_iq();
    s->pAe = AE_CreateInstance(iq, &s->stAeLimits, &s->stAeCreate, &s->stAeOut);
    Sigma3A_ReleaseIqData(&iq);
    s->u32AeFrames = 0;
    return 0;
}

// A repeated call does nothing, since the pointer is cleared. SigmaAeRun then goes on repeating
// the last output.
void SigmaAeRelease(void *pdata) {
    auto *s = static_cast<Sigma3AChState *>(pdata);
    if (!s) {
        printf("ae_release error!!! NULL Pointer!!!\n");
        return;
    }
    if (s->pAe) AE_DestroyInstance(s->pAe);
    s->pAe = nullptr;
}

// Fills the result twice: first from the stored output, so the caller gets values even without an
// engine, then again from the fresh output after DoAe.
void SigmaAeRun(void *pdata, void *info, void *result) {
    auto *s = static_cast<Sigma3AChState *>(pdata);
    const auto *in = static_cast<const Cus3AAeInfo *>(info);
    auto *res = static_cast<Cus3AAeResult *>(result);
    if (!s || !in || !res) {
        printf("ae_run error!!! NULL Pointer!!! pdata=0x%X, info=0x%X\n",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(pdata)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(info)));
        return;
    }
    uint32_t *w = res->au32Word;
    write_ae_result(s->stAeOut, w);
    w[1] = 0;
    // Init stores 100 in word 9, so this reports 10 until an engine result replaces it from word
    // 10.
    w[9] = ae_word(s->stAeOut, 9) / 10;
    s->u32AeFrames++;
    if (!s->pAe) return;
    AeFrameInput ain;
    build_ae_input(*s, *in, ain);
    DoAe(s->pAe, &ain, &s->stAeOut);
    write_ae_result(s->stAeOut, w);
    w[1] = ae_word(s->stAeOut, 1);
    // The engine's tenths are cut to whole units: 127 gives 12.
    w[9] = ae_word(s->stAeOut, 10) / 10;
    w[11] = s->stAeOut.u16FNx10;
    w[12] = ae_word(s->stAeOut, 33);
    w[13] = ae_word(s->stAeOut, 11) / 10;
}

// A control id: the private debug word here, the rest to the engines.
static int32_t ctrl(Sigma3AChState *s, uint32_t id, Cus3ACtrlParam *p, bool is_ae) {
    // The debug id is answered from the channel state, so it works even when no engine exists.
    const uint32_t own = is_ae ? SIGMA3A_API_AE_DEBUG : SIGMA3A_API_AWB_DEBUG;
    uint32_t &word = is_ae ? s->au32AeLink[1] : s->au32AwbLink[AWB_LINK_DEBUG];
    // A refusal is the request's result as well as the call's: the API's
    // caller sees it.
    if (id == own) {
        if (!p->pData) {
            p->stHeader.s32Ret = static_cast<int32_t>(DRVALGO_RES_NULL_DATA);
            return -1;
        }
        // Any direction other than SET is treated as a read. Either way pData must hold at least 4
        // bytes.
        if (p->u32Dir == CUS3A_CTRL_SET) std::memcpy(&word, p->pData, 4);
        else std::memcpy(p->pData, &word, 4);
        p->stHeader.s32Ret = 0;
        return 0;
    }
    // Init creates the engines and Release clears the pointers, so this refuses controls outside
    // that span.
    if (is_ae ? !s->pAe : !s->pAwb) {
        // The AE engine is made at the first frame: a control before it
        // has nothing to act on.
        p->stHeader.s32Ret = static_cast<int32_t>(DRVALGO_RES_NO_ENGINE);
        return -1;
    }
    // Exactly one of the two pointers is set, according to the interface the call came through.
    AeInstance *ae = is_ae ? s->pAe : nullptr;
    AwbInstance *awb = is_ae ? nullptr : s->pAwb;
    const uint32_t size = p->stHeader.u32DataLen;
    const uint32_t r = p->u32Dir == CUS3A_CTRL_SET ? DrvAlgo_IF_Set(id, ae, awb, 0, 0, size, p->pData)
                                                   : DrvAlgo_IF_Get(id, ae, awb, 0, 0, size, p->pData);
    // The dispatcher's verdict goes only into the header. The call itself returns 0 even for an
    // error code, so callers must look at s32Ret.
    p->stHeader.s32Ret = static_cast<int32_t>(r);
    return 0;
}

int32_t SigmaAeCtrl(void *pdata, uint32_t id, Cus3ACtrlParam *p) {
    if (!pdata) {
        printf("ae_ctrl pdata error!!! NULL Pointer!!!\n");
        return -1;
    }
    if (!p) {
        printf("ae_ctrl param error!!! NULL Pointer!!!\n");
        return -1;
    }
    return ctrl(static_cast<Sigma3AChState *>(pdata), id, p, true);
}

// Takes no init parameters. The output is zeroed before creation, and the frame counter restarts
// so that the very next frame is processed.
int32_t SigmaAwbInit(void *pdata, void *) {
    auto *s = static_cast<Sigma3AChState *>(pdata);
    if (!s) {
        printf("awb_init error!!! NULL Pointer!!!\n");
        return -1;
    }
    if (s->pAwb) {
        AWB_DestroyInstance(s->pAwb);
        s->pAwb = nullptr;
    }
    std::memset(s->au32AwbLink, 0, sizeof s->au32AwbLink);
    s->au32AwbLink[AWB_LINK_RUN] = 1;
    s->au32AwbLink[AWB_LINK_DEBUG] = 0;
    std::memset(&s->stAwbOut, 0, sizeof s->stAwbOut);
    AwbCreateParam cp{1024, 1024, 1024, 0, s->au32AwbLink};
    DbgItemsStore *iq = load_iq();
    s->pAwb = AWB_CreateInstance(iq, &cp, &s->stAwbOut);
    Sigma3A_ReleaseIqData(&iq);
    s->u32AwbFrames = 0;
    return 0;
}

void SigmaAwbRelease(void *pdata) {
    auto *s = static_cast<Sigma3AChState *>(pdata);
    if (!s) {
        printf("awb_release error!!! NULL Pointer!!!\n");
        return;
    }
    if (s->pAwb) AWB_DestroyInstance(s->pAwb);
    s->pAwb = nullptr;
}

// Runs the engine on every third frame only: calls 0, 3 and 6 process, while 1, 2, 4 and 5 repeat
// the stored gains with the change word 0.
void SigmaAwbRun(void *pdata, void *info, void *result) {
    auto *s = static_cast<Sigma3AChState *>(pdata);
    const auto *in = static_cast<const Cus3AAwbInfo *>(info);
    auto *res = static_cast<Cus3AAwbResult *>(result);
    if (!s || !in || !res) {
        printf("awb_run error!!! NULL Pointer!!!\n");
        return;
    }
    const uint32_t n = s->u32AwbFrames++;
    write_awb_result(s->stAwbOut, res->au32Word, 0);
    if (n % 3 != 0 || !s->pAwb) return;
    AwbFrameInput win;
    build_awb_input(*s, *in, win);
    AWB_ProcessFrame(s->pAwb, &win, &s->stAwbOut);
    write_awb_result(s->stAwbOut, res->au32Word, 1);
}

int32_t SigmaAwbCtrl(void *pdata, uint32_t id, Cus3ACtrlParam *p) {
    if (!pdata) {
        printf("awb_ctrl pdata error!!! NULL Pointer!!!\n");
        return -1;
    }
    if (!p) {
        printf("awb_ctrl param error!!! NULL Pointer!!!\n");
        return -1;
    }
    return ctrl(static_cast<Sigma3AChState *>(pdata), id, p, false);
}

int32_t Sigma3A_InitDefaultAfWindows(void) {
    auto send = [](uint32_t id, void *data, uint32_t len) {
        IspApiHeader h{sizeof(IspApiHeader), len, id, 0, 0};
        return MI_ISP_DispatchApiSet(&h, data);
    };
    uint32_t mode[2] = {0, 1};
    send(0x2E11, mode, sizeof mode);
    for (uint32_t i = 0; i < 16; ++i) {
        // Tiles a 1024 by 1024 area with a 4 by 4 grid, edges inclusive so that neighbours do not
        // overlap. Window 6 is column 2, row 1: x 512 to 767, y 256 to 511.
        uint32_t win[5] = {i, (i % 4) * 256, (i / 4) * 256, (i % 4) * 256 + 255, (i / 4) * 256 + 255};
        send(0x2E0E, win, sizeof win);
    }
    // The filter set of the driver in use: opaque to this system.
    uint32_t filter[21] = {1, 0x20, 0x40, 0x20, 0x3C0, 0x20, 0x40, 0x20, 0x3C0};
    // All 21 words are sent; the 12 not listed above are zero.
    send(0x2E0F, filter, sizeof filter);
    return 0;
}

}  // extern "C"
