// The 3A side's view of the host board's ISP, shared by the probe tool and
// the engine's board tests: one frame's statistics, histogram and exposure
// information, and the sensor's limits.
#ifndef KOVA_TOOLS_ISP_BOARD_FRAME_H
#define KOVA_TOOLS_ISP_BOARD_FRAME_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ae.h"
#include "isp_api.h"

namespace isp_board {

inline uint32_t u32_at(const uint8_t *p, size_t off) {
    uint32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
}

// One frame as the 3A side reads it from the board.
struct BoardFrame {
    std::vector<uint8_t> stats = std::vector<uint8_t>(46088);
    uint8_t info[65] = {};
    uint16_t hist[128] = {};
    uint32_t priv[2] = {1, 0};
    AeFrameInput in{};

    bool fetch() {
        IspApiHeader fi = {20, sizeof info, 0x2E05, 0, 0};
        IspApiHeader st = {20, static_cast<uint32_t>(stats.size()), 0x2E01, 0, 0};
        IspApiHeader hh = {20, sizeof hist, 0x2E02, 0, 0};
        if (MI_ISP_DispatchApiGet(&fi, info) != 0 || MI_ISP_DispatchApiGet(&st, stats.data()) != 0 ||
            MI_ISP_DispatchApiGet(&hh, hist) != 0)
            return false;
        in = AeFrameInput{};
        in.u32Size = 88;
        in.pu16Hist0 = hist;
        in.u32GridCols = u32_at(info, 12);
        in.u32GridRows = u32_at(info, 16);
        in.pu8Stats = stats.data() + 8;
        uint16_t fn;
        std::memcpy(&fn, info + 53, 2);
        in.u16FNx10 = fn;
        in.u32Shutter = u32_at(info, 24);
        in.u32SensorGain = u32_at(info, 28);
        in.u32IspGain = u32_at(info, 32);
        in.u32ShutterShort = u32_at(info, 36);
        in.u32SensorGainShort = u32_at(info, 40);
        in.u32IspGainShort = u32_at(info, 44);
        in.u8HdrMode = info[52];
        in.pu32Private = priv;
        in.u32FrameRate = u32_at(info, 57);
        return true;
    }
    // The board-measured mean Y x10 of the whole grid.
    uint32_t mean_y() const { return mean_y(0, in.u32GridRows); }
    // Mean Y x10 of grid rows [r0, r1).
    uint32_t mean_y(uint32_t r0, uint32_t r1) const {
        uint64_t s = 0;
        const uint32_t cols = in.u32GridCols;
        r1 = std::min(r1, in.u32GridRows);
        const uint64_t n = uint64_t{cols} * (r1 > r0 ? r1 - r0 : 0);
        for (uint32_t r = r0; r < r1; ++r)
            for (uint32_t c = 0; c < cols; ++c) s += stats[8 + (r * cols + c) * 4 + 3];
        return n ? static_cast<uint32_t>((s * 10 + n / 2) / n) : 0;
    }
};

inline bool board_limits(AeSensorLimits &l) {
    uint32_t w[27] = {};
    IspApiHeader si = {20, sizeof w, 0x2E04, 0, 0};
    if (MI_ISP_DispatchApiGet(&si, w) != 0) return false;
    l = AeSensorLimits{};
    l.u32ShutterStep = w[10];
    l.u16MinShutter = static_cast<uint16_t>(w[11]);
    l.u32MaxShutter = w[12];
    l.u16MinSensorGain = static_cast<uint16_t>(w[14]);
    l.u32MaxSensorGain = w[15];
    l.u32MaxIspGain = w[17];
    l.u32FNx10 = w[18];
    l.u32FrameRate = w[19];
    l.u32ShutterStepShort = w[20];
    l.u16MinShutterShort = static_cast<uint16_t>(w[21]);
    l.u32MaxShutterShort = w[22];
    l.u16MinSensorGainShort = static_cast<uint16_t>(w[23]);
    l.u32MaxSensorGainShort = w[24];
    return true;
}

}  // namespace isp_board

#endif
