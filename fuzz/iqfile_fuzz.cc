// The IQ file codec on arbitrary bytes: a store comes back only for a file
// of full length with a matching sum, and every item of it reads back. An
// accepted file then tunes both 3A engines, which run a few frames on
// statistics drawn from the input, so that values no tuning would hold
// (curve points at the ends of the 32-bit range, zero tables) show up as
// sanitizer faults in the engines.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ae.h"
#include "awb.h"
#include "sigma3a_iq.h"

// The engines' trace lines are not wanted here.
extern "C" int CamOsPrintf(const char *, ...) { return 0; }

namespace {

// A frame of uniform statistics at level y with a gradient across rows, so
// that the row and block walks see different values.
void ae_frames(const DbgItemsStore *st, uint8_t y) {
    AeSensorLimits l{};
    l.u16MinShutter = 100;
    l.u16MinSensorGain = 1024;
    l.u32MaxShutter = 40000;
    l.u32MaxSensorGain = 16 * 1024;
    l.u32ShutterStep = 35556;
    l.u32MaxIspGain = 4 * 1024;
    l.u16MinShutterShort = 100;
    l.u16MinSensorGainShort = 1024;
    l.u32MaxShutterShort = 40000;
    l.u32MaxSensorGainShort = 16 * 1024;
    l.u32ShutterStepShort = 35556;
    l.u32FNx10 = 20;
    l.u32FrameRate = 25;
    AeFrameInput create{};
    AeOutput out{};
    uint32_t link[2] = {1, 0};
    create.pu32Private = link;
    AeInstance *ae = AE_CreateInstance(st, &l, &create, &out);
    if (!ae) return;
    std::vector<uint8_t> stats(32 * 32 * 4);
    std::vector<uint16_t> hist(AE_HIST_BINS, 0);
    for (uint32_t i = 0; i < 32 * 32; ++i)
        for (int c = 0; c < 4; ++c) stats[i * 4 + c] = static_cast<uint8_t>(y + i / 32);
    hist[y >> 1] = 33909;
    uint32_t shutter = 10000, gain = 1024, isp = 1024, prev = 0;
    for (int f = 0; f < 8; ++f) {
        AeFrameInput in{};
        in.pu16Hist0 = hist.data();
        in.u32GridCols = in.u32GridRows = 32;
        in.pu8Stats = stats.data();
        in.u16FNx10 = 20;
        in.u32Shutter = shutter;
        in.u32SensorGain = gain;
        in.u32IspGain = isp;
        in.u32PrevYx10 = prev;
        in.pu32Private = link;
        in.u32FrameRate = 25;
        DoAe(ae, &in, &out);
        if (out.u32Change) shutter = out.u32Shutter, gain = out.u32SensorGain, isp = out.u32IspGain;
        prev = out.u32CurYx10;
    }
    AE_DestroyInstance(ae);
}

void awb_frames(const DbgItemsStore *st, uint8_t r, uint8_t g, uint8_t b) {
    uint32_t link[AWB_LINK_WORDS] = {};
    link[AWB_LINK_RUN] = 1;
    AwbCreateParam cp{1024, 1024, 1024, 0, link};
    AwbOutput out{};
    AwbInstance *awb = AWB_CreateInstance(st, &cp, &out);
    if (!awb) return;
    std::vector<uint8_t> stats(AWB_STATS_SIZE);
    for (uint32_t i = 0; i < AWB_BLOCKS; ++i) {
        stats[i * 3] = static_cast<uint8_t>(r + i % 7);
        stats[i * 3 + 1] = g;
        stats[i * 3 + 2] = static_cast<uint8_t>(b + i % 5);
    }
    for (uint32_t f = 0; f < 6; ++f) {
        AwbFrameInput in{};
        in.u32Size = 72;
        in.u32Frame = f;
        in.s32BV = (static_cast<int32_t>(f) - 2) * 4 * 16384;
        in.u32SpeedWord = 10;
        in.u32One0 = in.u32One1 = 1;
        in.u32Width = 1920;
        in.u32Height = 1080;
        in.u16GridW = AWB_GRID_W;
        in.u16GridH = AWB_GRID_H;
        in.u16StepHiX = 4;
        in.u16StepHiY = 2;
        in.u16StepLoX = 10;
        in.u16StepLoY = 8;
        in.pu8Stats = stats.data();
        in.pu32Link = link;
        AWB_ProcessFrame(awb, &in, &out);
    }
    AWB_DestroyInstance(awb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Half the runs (an odd last byte) get a correct sum so that the
    // accepting path and the engines are walked.
    std::vector<uint8_t> f(data, data + size);
    if (size >= SIGMA3A_IQ_HEAD_SIZE + DBG_ITEMS_DATA_SIZE && (data[size - 1] & 1)) {
        const uint32_t sum = DbgItems_SumImage(f.data() + SIGMA3A_IQ_HEAD_SIZE, DBG_ITEMS_DATA_SIZE);
        std::memcpy(f.data(), &sum, 4);
    }
    DbgItemsStore *st = nullptr;
    const int32_t r = Sigma3A_ParseIqData(&st, f.data(), f.size());
    if ((r == 0) != (st != nullptr)) abort();
    if (r == 0) {
        if (f.size() < SIGMA3A_IQ_HEAD_SIZE + DBG_ITEMS_DATA_SIZE) abort();
        std::vector<uint8_t> item(4096);
        for (uint32_t i = 0; i < DBG_ITEMS_COUNT; ++i) {
            if (DbgItems_GetItemSize(i) > item.size()) abort();
            if (DbgItems_GetItem(st, i, item.data()) != 0) abort();
        }
        if (DbgItems_GetItem(st, DBG_ITEMS_COUNT, item.data()) != -1) abort();
        // The statistics' levels come from the file's last bytes.
        ae_frames(st, data[size - 2]);
        awb_frames(st, data[size - 3], 100, data[size - 4]);
    }
    Sigma3A_ReleaseIqData(&st);
    return 0;
}
