// Direct drive of the built-in 3A adaptor against the host board: one
// frame's AE and AWB records read from the board as the 3A framework
// reads them, the adaptor's run routines called, and their results sent
// back. Shared by the probe tool and the 3A board tests.
#ifndef KOVA_TOOLS_ISP_BOARD_3A_H
#define KOVA_TOOLS_ISP_BOARD_3A_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "board/board_simdev.h"
#include "cus3a.h"
#include "isp_api.h"
#include "sigma3a.h"

namespace isp_board {

struct Direct3A {
    uint32_t chn = 0;
    Cus3AAlgoInterface ae{}, awb{};
    Cus3AAeResult ae_res{};
    Cus3AAwbResult awb_res{};

    // Attaches both engines as the framework does; false without a sensor.
    bool start() {
        Sigma3A_FillAeInterface(chn, &ae);
        Sigma3A_FillAwbInterface(chn, &awb);
        Cus3AAeInitParam p{};
        IspApiHeader h = {20, ISP_CUS3A_SENSOR_INFO_SIZE, ISP_API_ID_SENSOR_INFO, chn, 0};
        if (MI_ISP_DispatchApiGet(&h, p.au32Word) != 0) return false;
        p.au32Word[0] = ISP_CUS3A_SENSOR_INFO_SIZE;
        p.au32Word[9] = 0;
        ae.init(ae.pdata, &p);
        awb.init(awb.pdata, nullptr);
        return true;
    }
    void stop() {
        if (ae.release) ae.release(ae.pdata);
        if (awb.release) awb.release(awb.pdata);
    }
    Sigma3AChState *state() const { return static_cast<Sigma3AChState *>(ae.pdata); }

    static bool get(uint32_t id, uint32_t chn, void *data, uint32_t size) {
        IspApiHeader h = {20, size, id, chn, 0};
        return MI_ISP_DispatchApiGet(&h, data) == 0;
    }
    static bool set(uint32_t id, uint32_t chn, void *data, uint32_t size) {
        IspApiHeader h = {20, size, id, chn, 0};
        return MI_ISP_DispatchApiSet(&h, data) == 0;
    }
    static uint32_t rd32(const uint8_t *p, size_t off) {
        uint32_t v;
        std::memcpy(&v, p + off, 4);
        return v;
    }

    // One statistics frame through both engines (the AE first, as the
    // framework runs them).
    bool frame() {
        if (board_simdev_isp_frame(1u << chn) != 0) return false;
        std::vector<uint8_t> st(ISP_CUS3A_AE_STATS_SIZE), h0(256), h1(256), ex(512);
        Cus3AAeInfo ai{};
        if (!get(ISP_API_ID_AE_STATS, chn, st.data(), ISP_CUS3A_AE_STATS_SIZE) ||
            !get(ISP_API_ID_HISTOGRAM0, chn, h0.data(), 256) ||
            !get(ISP_API_ID_AE_FRAME_INFO, chn, ai.au8FrameInfo, ISP_CUS3A_AE_FRAME_INFO_SIZE))
            return false;
        get(ISP_API_ID_HISTOGRAM1, chn, h1.data(), 256);
        get(ISP_API_ID_AE_EXTRA, chn, ex.data(), 512);
        ai.u32Size = ISP_CUS3A_AE_FRAME_INFO_SIZE;
        ai.pu8Hist0 = h0.data();
        ai.pu8Hist1 = h1.data();
        ai.pu8AeStats = st.data() + 8;
        ai.pu8Extra = ex.data();
        std::memset(&ae_res, 0, sizeof ae_res);
        for (int i = 0; i < 6; ++i) ae_res.au32Word[2 + i] = rd32(ai.au8FrameInfo, 24 + 4 * i);
        ae.run(ae.pdata, &ai, &ae_res);
        if (!set(ISP_API_ID_AE_RESULT, chn, ae_res.au32Word, ISP_CUS3A_AE_RESULT_SIZE)) return false;
        std::vector<uint8_t> ws(ISP_CUS3A_AWB_STATS_SIZE);
        Cus3AAwbInfo wi{};
        if (!get(ISP_API_ID_AWB_STATS, chn, ws.data(), ISP_CUS3A_AWB_STATS_SIZE) ||
            !get(ISP_API_ID_AWB_INFO, chn, wi.au8Info, ISP_CUS3A_AWB_INFO_SIZE))
            return false;
        wi.u32Size = ISP_CUS3A_AWB_INFO_SIZE;
        wi.pu8AwbStats = ws.data() + 8;
        std::memset(&awb_res, 0, sizeof awb_res);
        for (int i = 0; i < 3; ++i) awb_res.au32Word[2 + i] = rd32(wi.au8Info, 12 + 4 * i);
        awb.run(awb.pdata, &wi, &awb_res);
        return set(ISP_API_ID_AWB_RESULT, chn, awb_res.au32Word, ISP_CUS3A_AWB_RESULT_SIZE);
    }
};

// The raw ratios of a colour-temperature row of the AWB engine's curve.
inline bool illuminant_of(uint32_t ct, double &x, double &y) {
    for (const AwbCtRow &r : AwbCtCurve)
        if (r.u16Ct == ct) {
            x = 102400.0 / r.u16RGain;
            y = 102400.0 / r.u16BGain;
            return true;
        }
    return false;
}

}  // namespace isp_board

#endif
