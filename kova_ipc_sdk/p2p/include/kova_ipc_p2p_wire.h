/* The phone app's records on channel 0 of a P2P session: the 104-byte login
 * the phone sends first and the 20-byte header in front of every command and
 * answer. Pure codecs (little-endian on the wire), no I/O. */
#ifndef KOVA_IPC_P2P_WIRE_H
#define KOVA_IPC_P2P_WIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define P2P_WIRE_MARK 0x12345678u
#define P2P_LOGIN_RECORD_LEN 104
#define P2P_LOGIN_USER_LEN 32
#define P2P_LOGIN_DIGEST_LEN 64
#define P2P_CMD_HEADER_LEN 20
/* A command and its body are collected in one buffer of this size. */
#define P2P_CMD_BUFFER_LEN 256
#define P2P_CMD_BODY_MAX (P2P_CMD_BUFFER_LEN - P2P_CMD_HEADER_LEN)

typedef struct {
    uint32_t mark;
    uint32_t reserved;                  /* not examined */
    char user[P2P_LOGIN_USER_LEN];      /* NUL-terminated on the wire */
    char digest[P2P_LOGIN_DIGEST_LEN];  /* 32 lower-case hex digits, NUL */
} P2pLoginRecord;

typedef struct {
    uint32_t mark;
    uint32_t req_id;
    uint32_t answer; /* 1 in everything the device sends */
    uint16_t cmd;
    uint16_t sub_cmd;
    uint32_t body_len;
} P2pCmdHeader;

/* Both decoders take exactly their record's length of bytes: 0, or -1 for a
 * null argument or a short input. The login's texts are always terminated
 * in the record, even when the phone sent them unterminated. */
int p2p_login_decode(const uint8_t *in, size_t len, P2pLoginRecord *out);
/* Writes 104 bytes; texts longer than their fields are cut. 0 or -1. */
int p2p_login_encode(const P2pLoginRecord *rec, uint8_t out[P2P_LOGIN_RECORD_LEN]);
int p2p_cmd_header_decode(const uint8_t *in, size_t len, P2pCmdHeader *out);
int p2p_cmd_header_encode(const P2pCmdHeader *hdr, uint8_t out[P2P_CMD_HEADER_LEN]);

/* The login digest: lower-case hex of MD5(password "||" local key), into 33
 * bytes. */
void p2p_login_digest(const char *passwd, const char *local_key, char out[33]);

#ifdef __cplusplus
}
#endif

#endif
