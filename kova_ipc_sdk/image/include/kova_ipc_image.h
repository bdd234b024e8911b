/* Pixel routines of the camera SDK: nearest-neighbour and bicubic resize of
 * 8-bit luma or I420 images, I420 to three colour planes, and the clean-up
 * of a luma picture for QR-code recognition (centre crop, optional 2x
 * enlargement, binarisation, erosion). They work on caller-owned buffers and
 * keep no state between calls.
 *
 * I420 layout, for source and target alike: the Y plane (w x h bytes), the
 * U plane at w*h (w/2 x h/2) and the V plane at w*h*5/4. I420 sizes must be
 * even, so that every pixel has its chroma sample inside the planes.
 *
 * Results: 0, or one of the codes below. */
#ifndef KOVA_IPC_IMAGE_H
#define KOVA_IPC_IMAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_IMAGE_BAD_SIZE (-1202)  /* a side below 1, or one the routine cannot serve */
#define OPRT_IMAGE_NULL (-1203)      /* a null pointer, or no memory for the work */
#define OPRT_IMAGE_BAD_RATIO (-1205) /* unequal scale ratios */
#define OPRT_IMAGE_BAD_PARAM (-1206) /* a bad mode, threshold or flag */

#define KOVA_IMAGE_NEAREST 0
#define KOVA_IMAGE_BICUBIC 1

/* Resizes src (src_w x src_h) into dst (dst_w x dst_h); with i420 set the
 * two chroma planes are scaled too (by nearest neighbour, at half size).
 * The ratio check compares the integer quotients src_h / dst_h and
 * src_w / dst_w only: callers rely on it as it is, so enlargements (both
 * quotients 0) always pass it, whatever their aspect.
 * -1202 also for a bicubic source side below 4 (the 4 x 4 taps would leave
 * the image) and for odd I420 sides. */
int kova_ipc_image_resize(const uint8_t *src, int src_w, int src_h, int dst_w, int dst_h, int i420, int mode,
                          uint8_t *dst);

/* Full-range BT.601 (JPEG) conversion of an I420 image into three planes of
 * w x h bytes: out1 blue, out2 green, out3 red. -1202 also for odd sides. */
int kova_ipc_i420_to_rgb(const uint8_t *y, const uint8_t *u, const uint8_t *v, int w, int h, uint8_t *out1,
                         uint8_t *out2, uint8_t *out3);

/* Cleans a luma image for QR-code recognition: the centred h x h square,
 * enlarged to 2h x 2h when enlarge is 1, binarised at threshold (100..150)
 * except its outermost rows and columns, then eroded. *out is malloc'd and
 * freed by the caller; *out_w = *out_h = its side. -1202 also when the
 * image is narrower than high (no centred square), and for an enlargement
 * of a square below 4 pixels. */
int kova_ipc_qrcode_image_enhance(const uint8_t *img, int w, int h, uint8_t **out, int *out_w, int *out_h,
                                  int threshold, int enlarge);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_IPC_IMAGE_H */
