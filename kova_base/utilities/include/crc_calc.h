/* CRC-32 (IEEE 802.3) and CRC-8 (Dallas/Maxim). */
#ifndef KOVA_CRC_CALC_H
#define KOVA_CRC_CALC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CRC-32 of at most 65535 bytes: the length is 16-bit, as the stored and
 * wire formats that carry this CRC were defined with it. */
uint32_t crc32_calc(const uint8_t *data, uint16_t len);
/* CRC-8 Dallas/Maxim: initial 0, no final XOR. */
uint8_t crc8_calc(const uint8_t *data, uint16_t len);

/* The CRC-32 in pieces: crc32_final(crc32_update(crc32_init(), d, n)). */
uint32_t crc32_init(void);
uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t len);
uint32_t crc32_final(uint32_t crc);

#ifdef __cplusplus
}
#endif

#endif
