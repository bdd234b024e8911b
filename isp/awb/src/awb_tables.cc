// The AWB engine's exported default tables.
//
// Our light areas sit on the colour-temperature rows of the ratio plane
// (x = 100 R/G, y = 100 B/G of the raw picture): each is a rectangle around
// its row's point, touching its neighbours in x, so every
// illuminant from 10,000 K to 1,000 K falls into one area, and the ones a
// door station meets (8,000 K daylight shade to 2,300 K porch light) fall
// into the used areas 2-7. The CT curve's gains are 102,400 / ratio of each
// row's point.
#include <array>

#include "awb.h"

namespace {

// Each area is centred on its row's point: the engine recomputes a row's
// gains from its area's corners (204,800 / (x0 + x3), 204,800 / (y0 + y1)).
constexpr int32_t kEdge[AWB_LIGHT_AREAS + 1] = {48, 52, 58, 62, 72, 88, 116, 149, 181, 249, 311};
// The ranges step down as x grows, because warmer light has more red and less blue, and each
// overlaps the next, so a shared x edge has no gap in y: at x = 52, area 0 spans 56 to 80 and area
// 1 spans 52 to 76. With kYHi they fix the blue gain: 204,800 / (56 + 80) = 1,506, as in the first
// row of AwbCtCurve.
constexpr int32_t kYLo[AWB_LIGHT_AREAS] = {56, 52, 49, 45, 37, 31, 25, 19, 14, 9};
constexpr int32_t kYHi[AWB_LIGHT_AREAS] = {80, 76, 71, 65, 54, 47, 38, 31, 24, 19};

// Corners run top left, bottom left, bottom right, top right, with x at even and y at odd indices.
// The gain formula above relies on this: corners 0 and 3 must differ in x and corners 0 and 1 in
// y, or the sums would not be twice the centre.
constexpr AwbArea rect(int32_t x0, int32_t x1, int32_t ylo, int32_t yhi) {
    return AwbArea{{x0, yhi, x0, ylo, x1, ylo, x1, yhi}};
}

constexpr std::array<AwbArea, AWB_LIGHT_AREAS> light_areas() {
    std::array<AwbArea, AWB_LIGHT_AREAS> a{};
    // Area i ends at the edge where area i + 1 begins, so moving one inner edge shifts the centre,
    // and with it the red gain, of two areas.
    for (int i = 0; i < AWB_LIGHT_AREAS; ++i) a[i] = rect(kEdge[i], kEdge[i + 1], kYLo[i], kYHi[i]);
    return a;
}
constexpr std::array<AwbArea, AWB_LIGHT_AREAS> kAreas = light_areas();

// Puts a halfway area between neighbours: even k copies area k / 2, odd k averages the corners of
// areas k / 2 and k / 2 + 1. Entry 1 thus covers x 50 to 55 and y 54 to 78. The count has to stay
// 2 x AWB_LIGHT_AREAS - 1, or k / 2 + 1 could run past kAreas.
constexpr std::array<AwbArea, AWB_HIGH_PRE_AREAS> high_pre() {
    std::array<AwbArea, AWB_HIGH_PRE_AREAS> h{};
    for (int k = 0; k < AWB_HIGH_PRE_AREAS; ++k) {
        if (k % 2 == 0) {
            h[k] = kAreas[k / 2];
        } else {
            // Odd sums round down: entry 3 gets (52 + 49) / 2 = 50 as its lower y.
            for (int j = 0; j < 8; ++j) h[k].s32Pt[j] = (kAreas[k / 2].s32Pt[j] + kAreas[k / 2 + 1].s32Pt[j]) / 2;
        }
    }
    return h;
}
constexpr std::array<AwbArea, AWB_HIGH_PRE_AREAS> kHighPre = high_pre();

// Reciprocals of G scaled by 100 x 256, so a channel times t[G], shifted right by 8, is 100 x
// channel / G without a division: 64 over G = 128 gives 64 x 200 >> 8 = 50.
constexpr std::array<uint32_t, 256> div_g() {
    std::array<uint32_t, 256> t{};
    // Adding g / 2 rounds to the nearest integer: g = 6 gives 4,267, where plain division would
    // give 4,266.
    for (uint32_t g = 1; g < 256; ++g) t[g] = (25600 + g / 2) / g;
    // G = 0 has no ratio; it shares the entry of G = 1, so a lookup with any byte value is
    // defined.
    t[0] = 25600;
    return t;
}
constexpr std::array<uint32_t, 256> kDivG = div_g();

constexpr std::array<uint8_t, AWB_GRID_W> map_x() {
    std::array<uint8_t, AWB_GRID_W> m{};
    // The first 15 columns are zone 0, then each zone takes 14: column 28 is in zone 1, column 29
    // in zone 2. The cap is needed for column 127, where 1 + 112 / 14 would be 9; it stays in zone
    // 8.
    for (int c = 0; c < AWB_GRID_W; ++c) m[c] = static_cast<uint8_t>(c < 15 ? 0 : (1 + (c - 15) / 14 > 8 ? 8 : 1 + (c - 15) / 14));
    return m;
}
constexpr std::array<uint8_t, AWB_GRID_W> kMapX = map_x();

}  // namespace

extern "C" {

// A std::array cannot initialise a C array, so the elements are listed by hand, and a new area
// must be added here too. A namespace-scope const is local to its file unless declared extern
// earlier, and the extern "C" braces do not change that, so the tables need their declarations in
// scope.
const AwbArea AwbLightAreaTotal[AWB_LIGHT_AREAS] = {kAreas[0], kAreas[1], kAreas[2], kAreas[3], kAreas[4],
                                                    kAreas[5], kAreas[6], kAreas[7], kAreas[8], kAreas[9]};

const AwbArea AwbLightAreaHighPreTotal[AWB_HIGH_PRE_AREAS] = {
    kHighPre[0],  kHighPre[1],  kHighPre[2],  kHighPre[3],  kHighPre[4],  kHighPre[5],  kHighPre[6],
    kHighPre[7],  kHighPre[8],  kHighPre[9],  kHighPre[10], kHighPre[11], kHighPre[12], kHighPre[13],
    kHighPre[14], kHighPre[15], kHighPre[16], kHighPre[17], kHighPre[18]};

// Same corner order as rect(). The third rectangle overlaps light area 0 for x 48 to 50; the other
// real ones lie outside the light areas. The last four shrink to the single point (1, 1) and have
// no extent.
const AwbArea AwbSpecialArea[AWB_SPECIAL_AREAS] = {
    {{54, 36, 54, 28, 68, 28, 68, 36}},     {{90, 30, 90, 22, 110, 22, 110, 30}},
    {{40, 80, 40, 70, 50, 70, 50, 80}},     {{150, 45, 150, 35, 170, 35, 170, 45}},
    {{1, 1, 1, 1, 1, 1, 1, 1}},             {{1, 1, 1, 1, 1, 1, 1, 1}},
    {{1, 1, 1, 1, 1, 1, 1, 1}},             {{1, 1, 1, 1, 1, 1, 1, 1}}};

const AwbArea AwbLightUserArea[AWB_USER_AREAS] = {
    {{1, 1, 1, 1, 1, 1, 1, 1}}, {{1, 1, 1, 1, 1, 1, 1, 1}}, {{1, 1, 1, 1, 1, 1, 1, 1}}, {{1, 1, 1, 1, 1, 1, 1, 1}}};

const uint8_t AwbLightUserParam[AWB_USER_AREAS][12] = {};

// Row i belongs to light area i, so the order must match kEdge. The gains bring R and B level with
// G at 1,024 = unity: row 0 has its point at (50, 68), hence 102,400 / 50 = 2,048 and 102,400 / 68
// = 1,506.
const AwbCtRow AwbCtCurve[AWB_LIGHT_AREAS] = {
    {10000, 2048, 1024, 1024, 1506}, {9000, 1862, 1024, 1024, 1600}, {8000, 1707, 1024, 1024, 1707},
    {6500, 1530, 1024, 1024, 1864},  {5000, 1277, 1024, 1024, 2242}, {4000, 1004, 1024, 1024, 2626},
    {3000, 773, 1024, 1024, 3261},   {2300, 621, 1024, 1024, 4096},  {1500, 476, 1024, 1024, 5389},
    {1000, 366, 1024, 1024, 7314}};

const uint16_t AwbLightGain[AWB_PRESETS][2] = {{1828, 1329}, {1670, 1623}, {1468, 1891}, {1249, 2230}, {1063, 2505},
                                              {887, 2706},   {780, 2600},   {1500, 1800}, {1560, 1700}};

// Writes out ten rows, one per light area. If a dimension grows, the macro must grow with it: C++
// fills missing initialisers with 0 and reports no error.
#define AWB_ROWS_OF(v)                                                                                            \
    {                                                                                                             \
        {v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v}, {v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v}, \
            {v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v},                                               \
            {v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v},                                               \
            {v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v},                                               \
            {v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v},                                               \
            {v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v},                                               \
            {v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v},                                               \
            {v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v},                                               \
        {                                                                                                         \
            v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v                                                  \
        }                                                                                                         \
    }

const uint16_t AwbLvWeight[AWB_LIGHT_AREAS][AWB_LV_STEPS] = AWB_ROWS_OF(100);
const uint16_t AwbDefaultGainPercent[AWB_LIGHT_AREAS][AWB_LV_STEPS] = AWB_ROWS_OF(0);
const uint16_t AwbPreferenceRGain[AWB_LIGHT_AREAS][AWB_LV_STEPS] = AWB_ROWS_OF(100);
const uint16_t AwbPreferenceBGain[AWB_LIGHT_AREAS][AWB_LV_STEPS] = AWB_ROWS_OF(100);

// Indexed by light area: the peak of 200 is at index 3, the 6,500 K row, and falls off to 100, 20
// and 10 on both sides.
const uint16_t AwbDynamicCTWeight[2][AWB_LIGHT_AREAS] = {{10, 20, 100, 200, 100, 20, 10, 10, 10, 10},
                                                         {10, 20, 100, 200, 100, 20, 10, 10, 10, 10}};

#define AWB_PURE_ROW {0, 20, 100, 0, 255, 0, 170, 3, 255, 255, 255, 0}
const uint16_t AwbPureColorCfg[8][12] = {AWB_PURE_ROW, AWB_PURE_ROW, AWB_PURE_ROW, AWB_PURE_ROW,
                                         AWB_PURE_ROW, AWB_PURE_ROW, AWB_PURE_ROW, AWB_PURE_ROW};

#define AWB_DIVG8(i) kDivG[i], kDivG[i + 1], kDivG[i + 2], kDivG[i + 3], kDivG[i + 4], kDivG[i + 5], kDivG[i + 6], kDivG[i + 7]
#define AWB_DIVG64(i) AWB_DIVG8(i), AWB_DIVG8(i + 8), AWB_DIVG8(i + 16), AWB_DIVG8(i + 24), AWB_DIVG8(i + 32), \
                      AWB_DIVG8(i + 40), AWB_DIVG8(i + 48), AWB_DIVG8(i + 56)
const uint32_t DivGTbl[256] = {AWB_DIVG64(0), AWB_DIVG64(64), AWB_DIVG64(128), AWB_DIVG64(192)};

#define AWB_MX8(i) kMapX[i], kMapX[i + 1], kMapX[i + 2], kMapX[i + 3], kMapX[i + 4], kMapX[i + 5], kMapX[i + 6], kMapX[i + 7]
const uint8_t MapX_Tbl[AWB_GRID_W] = {AWB_MX8(0),  AWB_MX8(8),  AWB_MX8(16), AWB_MX8(24), AWB_MX8(32),  AWB_MX8(40),
                                      AWB_MX8(48), AWB_MX8(56), AWB_MX8(64), AWB_MX8(72), AWB_MX8(80),  AWB_MX8(88),
                                      AWB_MX8(96), AWB_MX8(104), AWB_MX8(112), AWB_MX8(120)};

#define AWB_MY10(z) z, z, z, z, z, z, z, z, z, z
// Nine zones of ten rows each, so row 37 is in zone 3. Together with MapX_Tbl this splits the grid
// into 9 x 9 zones.
const uint8_t MapY_Tbl[AWB_GRID_H] = {AWB_MY10(0), AWB_MY10(1), AWB_MY10(2), AWB_MY10(3), AWB_MY10(4),
                                      AWB_MY10(5), AWB_MY10(6), AWB_MY10(7), AWB_MY10(8)};

}  // extern "C"
