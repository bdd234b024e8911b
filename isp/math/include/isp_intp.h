/*
 * Integer interpolation and comparison routines shared by the AE and AWB
 * engines. Products and quotients are taken in 64 bits.
 */
#ifndef ISP_INTP_H
#define ISP_INTP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* y on the line through (x0, y0) and (x1, y1), held at the ends: x at or
 * beyond an end gives that end's y; x0 == x1 gives y0. */
int32_t Intp_Linear(int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t x);
int32_t Intp_Linear2(int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t x);

/* Piecewise-linear y over n points whose x values are monotone (rising or
 * falling); held at the first and last point; n < 2 gives y[0]. n 0 or a
 * null table gives 0. */
int32_t Intp_Table(int32_t n, const int32_t *y, const int32_t *x, int32_t xv);
int32_t Intp_TableU16(int32_t n, const uint16_t *y, const uint16_t *x, int32_t xv);

/* y0 + (y1 - y0)(x - x0)/(x1 - x0) in unsigned 32-bit arithmetic; a zero
 * span gives y0. */
uint32_t Intp_LinearU32(uint32_t x, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1);

/* ((((x - x0) * scale) / (x1 - x0)) * (y1 - y0) + scale * y0 + bias) / scale;
 * a zero span or scale gives y0. */
int64_t Intp_Scaled(int64_t x, int64_t x0, int64_t x1, int64_t y0, int64_t y1, int64_t scale, int64_t bias);

/* qsort comparison of two int32_t: -1, 0 or 1. */
int compare(const void *a, const void *b);

/* An S-shaped step from y0 to y1 over [x0, x1] in 16 steps (mode 1, y0 != y1,
 * x inside); otherwise y1. print 1 traces the step. */
uint32_t IQ_para_inter(int print, int mode, uint32_t x, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1);

#ifdef __cplusplus
}
#endif

#endif
