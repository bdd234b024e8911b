/*
 * Wi-Fi credential sender: on a cloud command the device helps a nearby
 * unprovisioned device join the same router. For a limited time it sends
 * one-byte UDP datagrams to multicast groups 226.a.b.c, port 30012; the
 * three lower address bytes carry the router SSID, the router password
 * (AES-128-CBC) and a binding token, which a listener in monitor mode reads
 * from the destination addresses of the radio frames.
 *
 * Transmission: a preamble of three groups sent 60 times, then five rounds
 * of the SSID, password and token fields, then the preamble again; one
 * datagram per 10 ms, a 1-s pause every 500, for time-out x 100 ticks (the
 * time-out is at least 30 s). It runs on a timer message of "cmmod".
 */
#ifndef KOVA_THING_CONFIG_H
#define KOVA_THING_CONFIG_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

#define TC_PORT 30012
#define TC_GROUP_MAX 32  /* groups of one field */
#define TC_PASSWD_MAX 47 /* its ciphertext fills at most 48 bytes */
#define TC_TOKEN_MAX 58
#define TC_SSID_MAX 32
#define TC_TIMEOUT_MIN 30

/* Field types (bits 5-6 of a group's first byte). */
#define TC_TP_PASSWD 0
#define TC_TP_TOKEN 1
#define TC_TP_SSID 2

typedef struct {
    uint8_t b[3];
} tc_group;

/* Encodes one field into groups (pure): length / 2 + length % 2 + 3
 * groups. Returns their count, or -2 when they would not fit in max. */
int thing_config_multicast_encode_data(uint8_t type, const uint8_t *data, uint32_t len, uint32_t crc,
                                       tc_group *groups, uint32_t max);

/* -2 without SSID or token, or for an SSID over 32, a password over 47 or
 * a token over 58 characters; 0 at once when a transmission runs; -3
 * without memory. */
op_ret thing_config_start(const char *ssid, const char *passwd, const char *token, uint32_t timeout_s);
op_ret thing_config_stop(void);
/* The cloud's protocol-51 request: {"data":{"stat":"start"|"stop",
 * "token":..., "timeout":...}}. The SSID and password are the stored
 * router credentials. Returns 0. */
op_ret thing_config_mqc_handle(struct cJSON *root);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_THING_CONFIG_H */
