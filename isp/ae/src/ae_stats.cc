// AE statistics: the two windows over the statistics grid, their block
// means, the percentile block Y, the histogram information and the
// statistics-change detector.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ae_internal.h"
#include "cam_os_wrapper.h"
#include "isp_intp.h"

namespace {

constexpr size_t kCells = AE_GRID_MAX * AE_GRID_MAX;

// The grid of the frame in hand, between frames the one window 0 was laid
// on last; 32 x 32 before the first frame.
void grid_of(const AeInstance *p, uint32_t &cols, uint32_t &rows) {
    cols = rows = AE_GRID_MAX;
    const AeFrameInput *in = p->pIn;
    const uint32_t c = in ? in->u32GridCols : p->astWin[0].u32GridCols;
    const uint32_t r = in ? in->u32GridRows : p->astWin[0].u32GridRows;
    if (c >= 1 && c <= AE_GRID_MAX && r >= 1 && r <= AE_GRID_MAX) {
        cols = c;
        rows = r;
    }
}

// Edge i of n blocks over [lo, hi): spread evenly, the last at hi.
void lay_edges(uint8_t *edge, uint32_t n, uint32_t lo, uint32_t hi) {
    for (uint32_t i = 0; i < n; ++i)
        edge[i] = static_cast<uint8_t>(std::clamp(lo + (i * (hi - lo) + n / 2) / n, lo, hi));
    edge[n] = static_cast<uint8_t>(hi);
}

void gather_window(AeStatWindow &w, const uint8_t *stats, uint32_t grid_cols, uint32_t grid_rows) {
    for (uint32_t by = 0; by < w.u8Rows; ++by)
        for (uint32_t bx = 0; bx < w.u8Cols; ++bx) {
            const size_t b = by * AE_GRID_MAX + bx;
            const uint32_t y1 = std::min<uint32_t>(w.au8RowEdge[by + 1], grid_rows);
            const uint32_t x1 = std::min<uint32_t>(w.au8ColEdge[bx + 1], grid_cols);
            for (uint32_t y = w.au8RowEdge[by]; y < y1; ++y)
                for (uint32_t x = w.au8ColEdge[bx]; x < x1; ++x) {
                    w.pu32Count[b]++;
                    w.pu32Sum[b] += stats[(static_cast<size_t>(y) * grid_cols + x) * 4 + 3];
                }
        }
}

// Block means, the weighted and plain means and the sorted means.
void window_means(AeStatWindow &w, const uint8_t *weights) {
    uint64_t wsum = 0, wtotal = 0, sum = 0;
    const uint32_t n = uint32_t{w.u8Cols} * w.u8Rows;
    uint32_t k = 0;
    for (uint32_t by = 0; by < w.u8Rows; ++by)
        for (uint32_t bx = 0; bx < w.u8Cols; ++bx, ++k) {
            const size_t b = by * AE_GRID_MAX + bx;
            const uint32_t cnt = w.pu32Count[b] & 0xFFFF;
            if (cnt == 1)
                w.pu32MeanYx10[b] = w.pu32Sum[b] * 10;
            else if (cnt > 1)
                w.pu32MeanYx10[b] = (w.pu32Sum[b] * 10 + cnt / 2) / cnt;
            const uint32_t wt = weights ? weights[b] : 1;
            wsum += uint64_t{wt} * w.pu32MeanYx10[b];
            wtotal += wt;
            sum += w.pu32MeanYx10[b];
            w.ps32Sorted[k] = static_cast<int32_t>(w.pu32MeanYx10[b]);
        }
    w.u32MeanYx10 = n ? static_cast<uint32_t>((sum + n / 2) / n) : 0;
    // A weight table of zeros weighs nothing: the picture counts evenly
    // rather than reading as black and driving the exposure to its limit.
    w.u32WeightedYx10 = wtotal ? static_cast<uint32_t>((wsum + wtotal / 2) / wtotal) : w.u32MeanYx10;
    std::qsort(w.ps32Sorted, n, sizeof(int32_t), compare);
}

}  // namespace

extern "C" {

int32_t AE_AllocWindows(AeInstance *p) {
    AE_FreeWindows(p);
    for (AeStatWindow &w : p->astWin) {
        w.pu32Count = static_cast<uint32_t *>(std::calloc(kCells, sizeof(uint32_t)));
        w.pu32Sum = static_cast<uint32_t *>(std::calloc(kCells, sizeof(uint32_t)));
        w.pu32MeanYx10 = static_cast<uint32_t *>(std::calloc(kCells, sizeof(uint32_t)));
        w.ps32Sorted = static_cast<int32_t *>(std::calloc(kCells, sizeof(int32_t)));
        if (!w.pu32Count || !w.pu32Sum || !w.pu32MeanYx10 || !w.ps32Sorted) return -1;
    }
    return 0;
}

void AE_FreeWindows(AeInstance *p) {
    for (AeStatWindow &w : p->astWin) {
        std::free(w.pu32Count);
        std::free(w.pu32Sum);
        std::free(w.pu32MeanYx10);
        std::free(w.ps32Sorted);
        w.pu32Count = w.pu32Sum = w.pu32MeanYx10 = nullptr;
        w.ps32Sorted = nullptr;
    }
}

int32_t pAE_SetNthWin(AeInstance *p, uint32_t win, uint32_t w_scale, uint32_t h_scale, uint32_t x_off,
                      uint32_t y_off, uint32_t blocks) {
    if (win > 1) return -1;
    AeStatWindow &w = p->astWin[win];
    uint32_t W, H;
    grid_of(p, W, H);
    w.u8WantCols = static_cast<uint8_t>(std::clamp<uint32_t>(blocks & 0xFFFF, 1, AE_GRID_MAX));
    w.u8WantRows = static_cast<uint8_t>(std::clamp<uint32_t>(blocks >> 16, 1, AE_GRID_MAX));
    // A block covers at least one cell: a grid smaller than the blocks
    // asked for gets one block per cell.
    const uint32_t cols = std::min<uint32_t>(w.u8WantCols, W), rows = std::min<uint32_t>(w.u8WantRows, H);
    w_scale = std::clamp<uint32_t>(w_scale, 4, 1024);
    h_scale = std::clamp<uint32_t>(h_scale, 4, 1024);
    const uint32_t ww = std::max(std::min((W * w_scale + 512) / 1024, W), cols);
    const uint32_t hh = std::max(std::min((H * h_scale + 512) / 1024, H), rows);
    // The window stays inside the grid whatever the offsets.
    const uint32_t left = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{x_off} + (W - ww) / 2, W - ww));
    const uint32_t top = static_cast<uint32_t>(std::min<uint64_t>((H - hh) / 2 + uint64_t{y_off} * H / 90, H - hh));
    w.u8Cols = static_cast<uint8_t>(cols);
    w.u8Rows = static_cast<uint8_t>(rows);
    w.u8Left = static_cast<uint8_t>(left);
    w.u8Right = static_cast<uint8_t>(left + ww);
    w.u8Top = static_cast<uint8_t>(top);
    w.u8Bottom = static_cast<uint8_t>(top + hh);
    lay_edges(w.au8ColEdge, cols, left, left + ww);
    lay_edges(w.au8RowEdge, rows, top, top + hh);
    w.u32WScale = w_scale;
    w.u32HScale = h_scale;
    w.u32XOff = x_off;
    w.u32YOff = y_off;
    w.u32GridCols = W;
    w.u32GridRows = H;
    return 0;
}

void AE_CalHistInfo(AeInstance *p) {
    uint32_t total = 0;
    p->u8HistMaxLevel = 0;
    for (int b = AE_HIST_BINS - 1; b >= 0; --b) {
        total += p->au32Hist[b];
        if (p->au32Hist[b] && p->u8HistMaxLevel == 0) p->u8HistMaxLevel = static_cast<uint8_t>(2 * b + 1);
    }
    p->u32HistTotal = total;
}

int32_t pAE_GatherStats(AeInstance *p) {
    const AeFrameInput *in = p->pIn;
    uint32_t W, H;
    grid_of(p, W, H);
    const bool second = in && in->pu8Stats2;
    for (int i = 0; i < (second ? 2 : 1); ++i) {
        std::memset(p->astWin[i].pu32Count, 0, kCells * sizeof(uint32_t));
        std::memset(p->astWin[i].pu32Sum, 0, kCells * sizeof(uint32_t));
    }
    for (int b = 0; b < AE_HIST_BINS; ++b) p->au32Hist[b] = in && in->pu16Hist0 ? in->pu16Hist0[b] : 0;
    AE_CalHistInfo(p);
    if (in && in->pu8Stats) {
        const uint32_t type = std::min<uint32_t>(p->u32WinWgtType, 2);
        gather_window(p->astWin[0], in->pu8Stats, W, H);
        window_means(p->astWin[0], p->au8WinWgt[type]);
        if (second) {
            gather_window(p->astWin[1], in->pu8Stats2, W, H);
            window_means(p->astWin[1], nullptr);
        }
    }
    p->u32CurYx10 = p->astWin[0].u32WeightedYx10;
    p->u32AvgYx10 = p->astWin[0].u32MeanYx10;
    p->u32CurY1x10 = p->astWin[1].u32WeightedYx10;
    p->u32AvgY1x10 = p->astWin[1].u32MeanYx10;
    p->u16BrightBlkY = static_cast<uint16_t>(p->stOps.pAE_GetBlockPcentY(p, 1, 1, 35));
    return 0;
}

// The mean of the darkest or brightest per-mille share of the blocks: each
// block weighs 1000 / blocks per mille, the last one taken only the part
// still missing; a window with fewer blocks than the share needs gives the
// mean of all of them.
uint32_t pAE_GetBlockPcentY(AeInstance *p, uint32_t window, uint32_t brightest, uint32_t per_mille) {
    if (window > 1) return 0;
    const AeStatWindow &w = p->astWin[window];
    const uint32_t n = uint32_t{w.u8Cols} * w.u8Rows;
    if (n == 0 || !w.ps32Sorted) return 0;
    const uint32_t unit = std::max<uint32_t>(1000 / n, 1);
    const auto at = [&](uint32_t i) { return static_cast<int64_t>(w.ps32Sorted[brightest ? n - 1 - i : i]); };
    int64_t sum = 0;
    uint32_t used = 0;
    for (uint32_t i = 0; i < n && used < per_mille; ++i) {
        const uint32_t wt = std::min(unit, per_mille - used);
        sum += at(i) * wt;
        used += wt;
    }
    if (used == 0) return static_cast<uint32_t>(std::max<int64_t>(at(0), 0));
    return static_cast<uint32_t>(std::max<int64_t>((sum + used / 2) / used, 0));
}

// Blocks whose Y moved by more than the threshold since the snapshot of
// the last convergence; the changed flag when more than the percentage of
// the grid's cells did. A grid of another size is a changed scene.
void AE_StabilizerCheck(AeInstance *p) {
    AeStabilizer &s = p->stStab;
    const AeFrameInput *in = p->pIn;
    if (!in || !in->pu8Stats) return;
    const uint32_t cells = in->u32GridCols * in->u32GridRows;
    if (s.u32SnapCols != in->u32GridCols || s.u32SnapRows != in->u32GridRows) {
        s.u32ChangedCount = cells;
        s.u32Changed = 1;
        return;
    }
    uint32_t changed = 0;
    for (uint32_t c = 0; c < cells; ++c) {
        const int d = int{in->pu8Stats[c * 4 + 3]} - int{s.au8Snapshot[c * 4 + 3]};
        if (static_cast<uint32_t>(std::abs(d)) > s.u16YThd) ++changed;
    }
    s.u32ChangedCount = changed;
    s.u32Changed = changed > uint64_t{s.u16Percent} * cells / 100 ? 1 : 0;
}

void AE_StabilizerSnapshot(AeInstance *p) {
    AeStabilizer &s = p->stStab;
    const AeFrameInput *in = p->pIn;
    if (!in || !in->pu8Stats) return;
    uint32_t W, H;
    grid_of(p, W, H);
    std::memcpy(s.au8Snapshot, in->pu8Stats, static_cast<size_t>(W) * H * 4);
    s.u32SnapCols = W;
    s.u32SnapRows = H;
}

}  // extern "C"
