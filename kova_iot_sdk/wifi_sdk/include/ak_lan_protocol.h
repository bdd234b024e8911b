/*
 * AirKiss LAN messages of radio provisioning: the random-byte notify that
 * tells the phone the provisioning succeeded, the device-information
 * discovery packet, and the listener that notices a phone's discovery
 * request. All are UDP broadcasts to 255.255.255.255.
 *
 * Packet: 16-byte header, then data.
 *   0  FD 01 FE FC         magic
 *   4  00 10 00 01
 *   8  00 00
 *   10 length with header  big-endian u16
 *   12 command             00 00 10 02 device information; 00 00 00 01 or
 *                          00 00 00 02 in a phone's request
 *   16 data                {"deviceInfo":{"deviceType":..,"deviceId":..}}
 */
#ifndef KOVA_AK_LAN_PROTOCOL_H
#define KOVA_AK_LAN_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AK_LAN_NOTIFY_PORT 10000
#define AK_LAN_DISC_PORT 12476
#define AK_LAN_HEAD_LEN 16
#define AK_LAN_NOTIFY_TIMES 10
#define AK_LAN_RECV_MAX 128

#define AK_LAN_CMD_DEV_INFO 0x00001002u
#define AK_LAN_CMD_REQ_1 0x00000001u
#define AK_LAN_CMD_REQ_2 0x00000002u

/* ---- Codec (no I/O) ---- */

/* Writes a packet of the command and data into out (out_size bytes). The
 * packet length, or -2 for a null pointer or a packet above 65535 bytes or
 * the buffer. */
int ak_lan_pack_build(uint32_t cmd, const uint8_t *data, size_t len, uint8_t *out, size_t out_size);
/* 1 when the datagram is a phone's discovery request (magic and command 1
 * or 2), else 0. Shorter datagrams are not requests. */
int ak_lan_is_request(const uint8_t *buf, size_t len);

/* ---- Messages ---- */

/* Sends the random byte 10 times to port 10000. 0; -1 no socket; -701
 * broadcast refused; -909 a send failed. */
int ak_lan_nwc_fin_inform(uint8_t random);
/* Builds the device-information packet once (later calls keep the first
 * and return 0). -2 for null texts, -801 JSON not built, -3 no memory. */
int ak_lan_disc_pack_init(const char *dev_type, const char *dev_id);
/* Sends the device-information packet to port 12476. -2 before it exists,
 * -1 no socket, -701 broadcast refused, -909 the send failed. */
int ak_lan_disc_pack_send(void);
/* 1 once a phone's discovery request was seen. */
int ak_lan_is_active(void);
/* Thread body: listens on UDP port 12476 until a discovery request comes,
 * then sets the active flag and ends. */
void ak_lan_rev_active_task(void *arg);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_AK_LAN_PROTOCOL_H */
