/* Test-only hooks of the pixel routines. */
#ifndef KOVA_IMAGE_TEST_HOOKS_H
#define KOVA_IMAGE_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The nth allocation from now fails (0: none). */
void kova_image_test_fail_alloc(int nth);
/* The erosion step of the QR clean-up alone; src may equal dst (side x side). */
void kova_image_qr_erode(const uint8_t *src, uint8_t *dst, int side);

#ifdef __cplusplus
}
#endif

#endif
