/*
 * The LAN app agent and its frame.
 *
 * LAN frame (big-endian): prefix 00 00 55 AA | sequence u32 | type u32 |
 * length u32 (bytes after this field) | [return code u32, device frames
 * only] | payload | CRC-32 of prefix..payload | suffix 00 00 AA 55.
 * The codec below is pure (no sockets, no state).
 */
#ifndef KOVA_LAN_PROTOCOL_H
#define KOVA_LAN_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include "kova/op_ret.h"
#include "uni_msg_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LAN_TCP_PORT 6668
#define LAN_UDP_DISC_PORT 6667
#define LAN_UDP_AP_PORT 6669

/* A frame is smaller than this, whole. */
#define LAN_FRAME_LIMIT 4096
#define LAN_FRAME_HEAD 16
#define LAN_FRAME_TAIL 8

#define LAN_FR_AP_PLAIN 1
#define LAN_FR_CMD 7
#define LAN_FR_REPORT 8
#define LAN_FR_HEARTBEAT 9
#define LAN_FR_QUERY 10
#define LAN_FR_TOKEN 12
#define LAN_FR_CMD2 13
#define LAN_FR_PERMIT_JOIN 14
#define LAN_FR_WIFI 15
#define LAN_FR_QUERY2 16
#define LAN_FR_QUERY_DP 18
#define LAN_FR_DISCOVERY 19
#define LAN_FR_AP_ENC 20
#define LAN_FR_IPC 32

#define LAN_MAX_CLIENTS 3

typedef struct {
    uint32_t seq;
    uint32_t type;
    uint32_t rc; /* device frames only */
    const uint8_t *payload;
    uint32_t len;
} lan_frame;

/* Bytes of a frame with len payload bytes. */
size_t lan_frame_size(uint32_t len, int with_rc);
/* Writes a frame; returns its size, or -1 when out is too small or the
 * frame would not be smaller than LAN_FRAME_LIMIT. */
int lan_frame_encode(uint32_t seq, uint32_t type, int with_rc, uint32_t rc, const uint8_t *payload, uint32_t len,
                     uint8_t *out, size_t out_size);

#define LAN_SCAN_FRAME 0     /* *f holds a frame; drop *used bytes */
#define LAN_SCAN_MORE 1      /* no whole frame yet; drop *used bytes, keep the rest */
#define LAN_SCAN_BAD (-1)    /* a broken frame; drop *used bytes and scan again */

/* Looks for the first frame in buf: bytes before a prefix are garbage; a
 * length outside 8 (12 with a return code) .. LAN_FRAME_LIMIT - 17 or a
 * wrong suffix makes the prefix garbage. The CRC is not checked. */
int lan_frame_scan(const uint8_t *buf, size_t len, int with_rc, lan_frame *f, size_t *used);

/* ---- The agent ---- */

/* Camera signalling frames (type 32): client socket, device id, payload. */
typedef void (*lan_ipc_frm_cb)(int fd, const char *dev_id, const char *data, uint32_t len);
/* A client's socket, on the agent's thread just before it is closed (the
 * number may then be given to the next client). */
typedef void (*lan_client_close_cb)(int fd);
/* AP provisioning result: ssid, passwd or null, token; 0 ends listening. */
typedef op_ret (*lan_ap_fin_cb)(const char *ssid, const char *passwd, const char *token);

op_ret lan_pro_cntl_init(int mode);
/* The outcome of the router change last taken from the LAN: one whose
 * network the station could not join (0) is no longer refused as a replay
 * when it comes again. */
void lan_router_change_result(int joined);
/* Sends a report block (its text packed in the LAN envelope) as a type-8
 * frame to every client that has shown the key (a frame of its own passed
 * the replay rules); -940 without such clients. Takes one user of the block
 * in every case. */
op_ret lan_dp_sata_report(share_data *block, uint32_t type);
op_ret lan_ipc_frm_register_cb(lan_ipc_frm_cb cb);
op_ret lan_ipc_frm_unregister_cb(void);
/* The one receiver of client closes; null forgets it. */
void lan_client_close_set_cb(lan_client_close_cb cb);
/* A type-32 frame to every client; -940 without clients. */
op_ret lan_ipc_tcp_send(const char *data, uint32_t len);
op_ret lan_ap_nw_cfg_start(lan_ap_fin_cb cb);
op_ret lan_ap_nw_cfg_stop(void);
op_ret __mlp_gw_tcp_send(int fd, uint32_t seq, uint32_t type, uint32_t rc, const uint8_t *data, uint32_t len,
                         int encrypt);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_LAN_PROTOCOL_H */
