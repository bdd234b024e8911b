// Integer interpolation shared by the AE and AWB engines.
#include "isp_intp.h"

#include <cstdio>

namespace {

int32_t linear(int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t x) {
    if (x0 == x1) return y0;
    // Held at the ends: below the smaller x its y, above the larger x its y.
    const bool rising = x0 < x1;
    const int32_t lo_x = rising ? x0 : x1, hi_x = rising ? x1 : x0;
    const int32_t lo_y = rising ? y0 : y1, hi_y = rising ? y1 : y0;
    if (x <= lo_x) return lo_y;
    if (x >= hi_x) return hi_y;
    // Spans of a tuning curve reach 2^32 each: their product with the
    // fraction bits needs more than 64 bits. The result lies between y0
    // and y1, so it fits again.
    const __int128 num = static_cast<__int128>(int64_t{x} - x0) * (int64_t{y1} - y0) * 1024;
    return static_cast<int32_t>(y0 + static_cast<int64_t>((num / (int64_t{x1} - x0)) >> 10));
}

template <typename T>
int32_t table(int32_t n, const T *y, const T *x, int32_t xv) {
    if (n <= 0 || !y || !x) return 0;
    if (n < 2) return y[0];
    const bool rising = x[n - 1] >= x[0];
    if (rising ? xv <= static_cast<int32_t>(x[0]) : xv >= static_cast<int32_t>(x[0])) return y[0];
    if (rising ? xv >= static_cast<int32_t>(x[n - 1]) : xv <= static_cast<int32_t>(x[n - 1])) return y[n - 1];
    for (int32_t i = 0; i + 1 < n; ++i) {
        const int32_t a = x[i], b = x[i + 1];
        const bool inside = rising ? (xv >= a && xv <= b) : (xv <= a && xv >= b);
        if (inside) return linear(a, b, y[i], y[i + 1], xv);
    }
    return y[n - 1];
}

}  // namespace

extern "C" int32_t Intp_Linear(int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t x) {
    return linear(x0, x1, y0, y1, x);
}

extern "C" int32_t Intp_Linear2(int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t x) {
    return linear(x0, x1, y0, y1, x);
}

extern "C" int32_t Intp_Table(int32_t n, const int32_t *y, const int32_t *x, int32_t xv) {
    return table(n, y, x, xv);
}

extern "C" int32_t Intp_TableU16(int32_t n, const uint16_t *y, const uint16_t *x, int32_t xv) {
    return table(n, y, x, xv);
}

extern "C" uint32_t Intp_LinearU32(uint32_t x, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    // Callers keep x0 != x1; should one not, the start value is the answer
    // rather than a trap.
    if (x1 == x0) return y0;
    return y0 + ((y1 - y0) * (x - x0)) / (x1 - x0);
}

extern "C" int64_t Intp_Scaled(int64_t x, int64_t x0, int64_t x1, int64_t y0, int64_t y1, int64_t scale,
                               int64_t bias) {
    if (x1 == x0 || scale == 0) return y0;
    return ((((x - x0) * scale) / (x1 - x0)) * (y1 - y0) + scale * y0 + bias) / scale;
}

extern "C" int compare(const void *a, const void *b) {
    const int32_t va = *static_cast<const int32_t *>(a), vb = *static_cast<const int32_t *>(b);
    return va < vb ? -1 : (va > vb ? 1 : 0);
}

extern "C" uint32_t IQ_para_inter(int print, int mode, uint32_t x, uint32_t x0, uint32_t x1, uint32_t y0,
                                  uint32_t y1) {
    if (mode != 1 || y0 == y1 || x < x0 || x > x1 || x1 == x0) return y1;
    const uint32_t step = (x1 - x0) / 16;
    uint32_t p = step ? (x - x0) / step : 16;
    if (p > 16) p = 16;
    if (print) printf("//** pos(%u)\n", p);
    const int64_t d = int64_t{y1} - y0;
    const int64_t q4 = (d + (d >= 0 ? 2 : -2)) / 4, q8 = (d + (d >= 0 ? 4 : -4)) / 8,
                  q16 = (d + (d >= 0 ? 8 : -8)) / 16;
    const int64_t mid = y0 + (d + 1) / 2;
    // Offsets from the nearer end for steps 0..8: slow near the ends, fast
    // in the middle; steps 9..16 mirror them from y1.
    const int64_t rise[9] = {0, q16 / 2, q16, q16 + q16 / 2, q8 + q16 / 2, q8 + q16, q4 + q16, q4 + q8 + q16 / 2,
                             mid - y0};
    int64_t y;
    if (p <= 8)
        y = y0 + rise[p];
    else
        y = y1 - rise[16 - p];
    if (print) {
        printf("\n//******[%s do: %u](S)******//\n", "IQ_para_inter", static_cast<unsigned>(mode));
        printf("//** x = %u->%u->%u\n", x0, x, x1);
        printf("//** y = %u->%u->%u\n", y0, static_cast<uint32_t>(y), y1);
        printf("//******[%s](E)******//\n\n", "IQ_para_inter");
    }
    return static_cast<uint32_t>(y);
}
