/* The cloud message envelope: JSON encrypted with the local key, framed as
 * version 2.1/2.2 (MQTT) or 3.1/3.2/3.3 (LAN). */
#ifndef KOVA_CLOUD_FRAME_H
#define KOVA_CLOUD_FRAME_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLOUD_FRAME_LAN 0
#define CLOUD_FRAME_MQTT 1

#define OPRT_CRC32_CHECK_FAIL (-939)

/* Where the framing reads the stored versions and the local key: the MQTT
 * version `pv`, the LAN version `lpv` and the 16-character local key of the
 * gateway control block. The texts are read at every call (so a changed
 * stored version takes effect at once) and must outlive the framing's use. */
void cloud_frame_bind_gw(const char *pv, const char *lpv, const char *lckey);

/* from: CLOUD_FRAME_MQTT or CLOUD_FRAME_LAN. *out is a new buffer from
 * Malloc, released by the caller with Free. */
op_ret pack_data_with_cmd(uint8_t from, const char *data, uint32_t protocol, uint32_t sequence, uint8_t **out,
                          uint32_t *out_len);
/* *out is a new NUL-terminated buffer holding the plain JSON text. */
op_ret parse_data_with_cmd(uint8_t from, const uint8_t *frame, uint32_t len, char **out);

#ifdef __cplusplus
}
#endif

#endif
